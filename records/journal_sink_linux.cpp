// The factory line's records in the systemd journal, as structured fields
// (engine/result_log.h: JournalFields), so that journalctl and whatever ships
// the journal off the machine (systemd-journal-upload, a collector reading
// `journalctl -o json`) carry every field without parsing a message.
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cstring>

#include "records/record_sink.h"

namespace talvox {
namespace {

class JournalSink : public RecordSink {
 public:
  bool Write(const JobRecord& record, std::string* error) override {
    std::vector<std::string> items;
    for (const auto& [name, value] : JournalFields(record)) items.push_back(name + "=" + value);
    std::vector<iovec> fields;
    for (std::string& item : items) fields.push_back(iovec{item.data(), item.size()});
    const int status = sd_journal_sendv(fields.data(), static_cast<int>(fields.size()));
    if (status < 0) {
      if (error) *error = std::string("systemd journal: ") + std::strerror(-status);
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<RecordSink> CreatePlatformRecordSink() { return std::make_unique<JournalSink>(); }

}  // namespace talvox
