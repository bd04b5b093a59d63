// The factory line's records in the host's own log, beside the result log
// file: the systemd journal on Linux (journal_sink_linux.cpp), the Event Log
// on Windows (event_log_win32.cpp), none elsewhere (no_record_sink.cpp). The
// build picks one file by platform. These sit above the engine because they
// format its records; the device backends know nothing of them.
#pragma once

#include <memory>
#include <string>

#include "engine/result_log.h"

namespace talvox {

// The platform's own log. Writing must not hold up the line: a log that
// cannot be reached is noted once by the caller, never a failed job.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // False when the record could not be handed to the log (with *error).
  virtual bool Write(const JobRecord& record, std::string* error) = 0;
};
// The host's log: the systemd journal on Linux, the Event Log on Windows,
// null where there is none. Defined by the platform backend.
std::unique_ptr<RecordSink> CreatePlatformRecordSink();

}  // namespace talvox
