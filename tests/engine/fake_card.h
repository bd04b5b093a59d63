// A small scripted card for the engine's tests. It has two ways to answer:
//  - a queue of input reports, each with the way it arrives (at once, after a
//    wait, never, or short), for the transport's edge cases;
//  - a model that answers the commands as the boot ROM or the flashloader do,
//    with a flash array and knobs for the faults the programming procedure
//    must survive, for sequencing tests.
// Every written report and every CancelIo is recorded. Time passes only on the
// VirtualClock: a report that never comes costs the full time-out there.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/hid_device.h"
#include "engine/job_reporter.h"

namespace talvox::test {

enum class Arrival {
  Immediate,       // completes at once, whole report
  AfterWait,       // completes within the wait, whole report
  Never,           // does not complete within the time-out
  ShortImmediate,  // completes at once with fewer bytes
  ShortAfterWait,  // completes within the wait with fewer bytes
};

struct ScriptedInput {
  std::vector<uint8_t> report;  // 65 bytes, id first
  Arrival arrival = Arrival::Immediate;
};

// One command block as the card reads it.
struct SeenCommand {
  uint16_t code = 0;  // as the card reads bytes 1-2: big-endian (0xA015 ...)
  uint32_t address = 0;
  uint8_t format = 0;
  uint32_t count = 0;
  uint32_t data = 0;  // little-endian field
};

// Codes as the card sees them on the wire.
constexpr uint16_t kWireReadRegister = 0x0101;
constexpr uint16_t kWireWriteFile = 0x0404;
constexpr uint16_t kWireErrorStatus = 0x0505;
constexpr uint16_t kWireJump = 0x0B0B;
constexpr uint16_t kWireSkipDcdOrRestart = 0x0C0C;
constexpr uint16_t kWireReadId = 0xA015;
constexpr uint16_t kWireReadStatus = 0xA215;
constexpr uint16_t kWireErase = 0xA315;
constexpr uint16_t kWireProgram = 0xA515;
constexpr uint16_t kWireRead = 0xA615;
constexpr uint16_t kWireWriteStatus = 0xA715;
constexpr uint16_t kWireFuse = 0xA735;

std::vector<uint8_t> InputReport(uint8_t id, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> SecurityReport(uint32_t habWireBigEndian = 0x56787856);
std::vector<uint8_t> StatusReport(uint32_t status, const std::vector<uint8_t>& extra = {});
// The first `size` bytes of a report, for short transfers.
inline std::vector<uint8_t> Truncated(std::vector<uint8_t> report, size_t size) {
  report.resize(size);
  return report;
}

class FakeCard {
 public:
  explicit FakeCard(VirtualClock* clock) : clock_(clock) {}

  // --- Scripted answers (used when no model is set) ---
  void Queue(std::vector<uint8_t> report, Arrival arrival = Arrival::Immediate) {
    inputs.push_back({std::move(report), arrival});
  }
  std::deque<ScriptedInput> inputs;
  // How each write ends, in order; once empty, writes complete at once.
  std::deque<TransferOutcome> writeOutcomes;

  // --- Model ---
  enum class Model { None, BootRom, Flashloader };
  Model model = Model::None;

  // Boot ROM: what it answers.
  uint32_t habState = 0x56787856;
  uint32_t writeFileStatus = 0x88888888;
  uint32_t skipDcdStatus = 0x900DD009;
  uint32_t errorStatus = 0xF0F0F0F0;
  // What READ_REGISTER reads at these addresses, in either mode (elsewhere:
  // the mode register's value of the card's mode).
  std::map<uint32_t, uint32_t> registers;
  // Probes after the jump before the flashloader answers; -1: never.
  int probesUntilFlashloader = 0;
  std::vector<uint8_t> ramImage;  // what WRITE_FILE delivered

  // Flashloader.
  uint16_t flashId = 0x16EF;
  uint32_t readIdStatus = 0;
  std::vector<uint8_t> flash;        // erased to 0xFF by Reset
  uint8_t statusRegisters[3] = {0, 0x02, 0};
  bool statusWritesTakeEffect = true;
  // Read-backs of a sector that come back corrupted before one is clean
  // (-1: every one).
  std::map<uint32_t, int> badReads;
  std::map<uint32_t, uint32_t> programStatus;  // sector -> status word
  // Stop answering (as if unplugged) after this many commands; -1: never.
  int answerCommands = -1;
  // Commands (wire codes) that get no answer at all.
  std::set<uint16_t> silentCodes;
  std::map<uint32_t, uint32_t> fuses;
  bool restarted = false;

  void ResetFlash(uint32_t capacity) { flash.assign(capacity, 0xFF); }

  // --- What happened ---
  std::vector<std::vector<uint8_t>> written;  // every output report
  std::vector<SeenCommand> commands;         // every command block
  int cancels = 0;
  int opens = 0;
  bool openFails = false;
  bool present = true;

  // The report channel of an opened device.
  TransferOutcome Write(const uint8_t* report, size_t length, int timeoutMs);
  TransferOutcome Read(uint8_t* report, size_t length, int timeoutMs);
  void Cancel() { ++cancels; }

  // Count of commands with this wire code.
  int CountOf(uint16_t code) const;
  // Whether an enumeration sees the card now (after the jump it is away for
  // probesUntilFlashloader enumerations, then back as the flashloader).
  bool Enumerable();

 private:
  void OnCommand(const SeenCommand& command);
  void OnDataComplete();
  void Answer(std::vector<uint8_t> report) { inputs.push_back({std::move(report), Arrival::Immediate}); }
  void AnswerStatus(uint32_t status, const std::vector<uint8_t>& extra = {});

  VirtualClock* clock_;
  SeenCommand pending_;  // command whose data phase is under way
  std::vector<uint8_t> data_;
  bool inDataPhase_ = false;
  int probes_ = 0;
  int commandsSeen_ = 0;
  bool jumped_ = false;
};

class FakeDevice : public HidDevice {
 public:
  explicit FakeDevice(FakeCard* card) : card_(card) {}
  bool GetAttributes(HidAttributes* attributes) override;
  bool GetCaps(HidCaps* caps) override;
  bool GetManufacturerString(std::string* text) override;
  bool GetProductString(std::string* text) override;
  TransferOutcome WriteReport(const uint8_t* report, size_t length, int timeoutMs) override {
    return card_->Write(report, length, timeoutMs);
  }
  TransferOutcome ReadReport(uint8_t* report, size_t length, int timeoutMs) override {
    return card_->Read(report, length, timeoutMs);
  }
  void CancelIo() override { card_->Cancel(); }

 private:
  FakeCard* card_;
};

// One card, path "fake:card", present while card.present is set.
class FakeLayer : public DeviceLayer {
 public:
  explicit FakeLayer(FakeCard* card) : card_(card) {}
  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override;
  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override;

 private:
  FakeCard* card_;
};

constexpr const char* kFakePath = "fake:card";

// Keeps every log line and progress position.
class RecordingReporter : public JobReporter {
 public:
  void AppendLog(const std::string& text) override { lines.push_back(text); }
  void SetPos(int pos) override { positions.push_back(pos); }
  void CardChosen(const std::string& path, const std::string& port,
                  const std::string& uid) override {
    chosen.push_back(path + " @ " + port);
    uids.push_back(uid);
  }
  std::vector<std::string> lines;
  std::vector<int> positions;
  std::vector<std::string> chosen;  // "path @ port"
  std::vector<std::string> uids;    // the chip ID each CardChosen gave
};

}  // namespace talvox::test
