// The record of every job on a factory line: one JSON object per line in an
// append-only file (written with AppendLineDurably, base/append_line.h), the same
// record in the platform's own log (the systemd journal, the Windows Event
// Log) for the collectors a line already runs, and the reading side that
// `talvox history` summarises (ResultLogReader). Portable: the platform logs are backends
// behind RecordSink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace talvox {

// What a failed job says about what to do next.
enum class FailureClass {
  None,       // passed
  Transient,  // the card went away or did not answer in time: worth a retry
  Card,       // the card's flash is unusable (never verifies, not supported)
  Package,    // refused before anything was written (does not fit the flash)
};
const char* FailureClassName(FailureClass kind);  // "", "transient", "card", "package"
bool ParseFailureClass(const std::string& name, FailureClass* kind);

// The job's log lines that tell a card fault from a transport failure (the
// result code is -1 for both).
struct JobFindings {
  int flashId = -1;             // from "Flash ID = 0x%X"; -1 not read
  bool flashUnsupported = false;  // "SPI-Flash不在支持列表中"
  bool flashNeverVerified = false;  // "SPI-Flash 读写错误,此Flash无法使用!"
  // Takes one log line of the job.
  void Observe(const std::string& line);
};
// What a job's result means for the person at the card: what happened and
// what to do next, from the one table that the dialog, the command line, the
// factory table and the records share.
struct ResultExplanation {
  FailureClass failureClass = FailureClass::None;
  std::string reason;  // short, for the record and the table ("传输失败")
  std::string advice;  // the next step ("检查USB线后再升级一次")
};
ResultExplanation ExplainResult(int32_t result, const JobFindings& findings);
FailureClass ClassifyResult(int32_t result, const JobFindings& findings);
// The reason alone.
std::string ResultText(int32_t result, const JobFindings& findings);
// The one line that ends a job in the dialog's log pane and on the command
// line: "结果 -1: 传输失败。检查USB线后再升级一次".
std::string ResultLine(int32_t result, const JobFindings& findings);
// The same line for a reason and advice given (a record read back, a
// refusal in its own words).
std::string ResultLine(int32_t result, const std::string& reason, const std::string& advice);

struct JobRecord {
  std::string time;            // UTC, ISO 8601 with milliseconds, when the job ended
  std::string station;         // the machine's name on the line
  std::string port;            // DeviceLayer::PortOf of the job's card
  std::string path;            // the interface path the job started on
  int flashId = -1;            // -1: not read
  std::string package;         // the package's file name
  uint64_t packageSize = 0;
  uint32_t packageCrc32 = 0;   // CRC-32 (the tool's JAMCRC) of the whole file
  std::string packageSha256;   // of the whole file, hex
  std::string uid;             // the chip's unique ID (16 hex digits); empty: unknown
  int32_t result = 0;
  std::string resultText;
  std::string advice;          // the next step (ExplainResult)
  FailureClass failureClass = FailureClass::None;
  uint32_t sectorsVerified = 0;
  uint32_t sectors = 0;        // of the image; 0 when the flash was not identified
  uint64_t durationMs = 0;
  std::string toolVersion;
  std::string flashloader;     // which flashloader the tool carries

  bool passed() const { return result == 0; }
};

// One line of the result log, without its line end.
std::string RecordJson(const JobRecord& record);
// False for anything that is not one whole record as the writer makes it (a
// torn line included): every field of the right type, `time` of the shape
// YYYY-MM-DDTHH:MM:SS.mmmZ, the hex fields of their length, every number
// whole and in its field's range.
bool RecordFromJson(const std::string& line, JobRecord* record);

// A record is a few hundred bytes; a longer line is two writes run together
// or not ours, and is skipped as torn without being kept.
constexpr size_t kMaxRecordLineBytes = 4096;

// Reads a result log as it comes, piece by piece: each whole line to
// RecordFromJson, the records to `take` in the file's order. What it holds is
// one line at most, never the file, so a log of any size is read in bounded
// memory.
class ResultLogReader {
 public:
  explicit ResultLogReader(std::function<void(JobRecord&&)> take) : take_(std::move(take)) {}
  void Feed(const char* data, size_t size);
  // The last line, when the file does not end with a line end.
  void Finish();
  // Lines that are not whole records: a write cut short by a crash or a full
  // disk, an overlong line. Skipped, and counted so that the reader says so.
  size_t tornLines() const { return tornLines_; }

 private:
  void EndOfLine();
  std::function<void(JobRecord&&)> take_;
  std::string line_;
  bool overlong_ = false;
  size_t tornLines_ = 0;
};

struct ResultLogContents {
  std::vector<JobRecord> records;  // in the file's order
  size_t tornLines = 0;            // as ResultLogReader counts them
};
ResultLogContents ParseResultLog(const std::string& text);

// The record as structured journal fields, NAME and value: MESSAGE (a line
// for a person), PRIORITY (6 passed, 3 failed), SYSLOG_IDENTIFIER "talvox",
// MESSAGE_ID (one per outcome, for `journalctl MESSAGE_ID=`), and every
// record field as TALVOX_NAME.
std::vector<std::pair<std::string, std::string>> JournalFields(const JobRecord& record);
// The MESSAGE_ID of passed and of failed jobs.
constexpr const char* kJournalPassedId = "8b0c2f4e6a1d4b7e9c3f5a2d1e0b7c64";
constexpr const char* kJournalFailedId = "d4e27a9b3c5f4e10a8b6c2d9f1e3a75b";


}  // namespace talvox
