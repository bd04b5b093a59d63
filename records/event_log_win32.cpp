// The factory line's records in the Windows Event Log (Application log,
// source "talvox"), where Windows Event Forwarding, wevtutil or any agent
// that reads the Event Log picks them up. The record travels as the event's
// one insertion string, the JSON line of the result log, so a collector
// parses it as it parses the file; the event ID says passed (1) or failed (2)
// and the type is information or error.
#include <windows.h>

#include "base/wide_win32.h"
#include "records/record_sink.h"

namespace talvox {
namespace {

constexpr DWORD kEventPassed = 1;
constexpr DWORD kEventFailed = 2;

class EventLogSink : public RecordSink {
 public:
  EventLogSink() : source_(RegisterEventSourceW(nullptr, L"talvox")) {}
  ~EventLogSink() override {
    if (source_) DeregisterEventSource(source_);
  }

  bool Write(const JobRecord& record, std::string* error) override {
    if (!source_) {
      if (error) *error = "Event Log: RegisterEventSource " + std::to_string(GetLastError());
      return false;
    }
    const std::wstring text = win32::Widen(RecordJson(record));
    LPCWSTR strings[] = {text.c_str()};
    if (!ReportEventW(source_,
                      record.passed() ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_ERROR_TYPE, 0,
                      record.passed() ? kEventPassed : kEventFailed, nullptr, 1, 0, strings,
                      nullptr)) {
      if (error) *error = "Event Log: ReportEvent " + std::to_string(GetLastError());
      return false;
    }
    return true;
  }

 private:
  HANDLE source_;
};

}  // namespace

std::unique_ptr<RecordSink> CreatePlatformRecordSink() { return std::make_unique<EventLogSink>(); }

}  // namespace talvox
