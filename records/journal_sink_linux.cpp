// The factory line's records in the systemd journal, as structured fields
// (engine/result_log.h: JournalFields), so that journalctl and whatever ships
// the journal off the machine (systemd-journal-upload, a collector reading
// `journalctl -o json`) carry every field without parsing a message.
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cstring>

#include "base/system_error_text.h"
#include "records/record_sink.h"

namespace talvox {
namespace {

// Where journald listens. sd_journal_sendv reports success when nobody
// listens there (it drops the message so that programs run the same with or
// without a journal), so the socket is looked for first: a record that
// reaches no journal must be said to reach none.
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

class JournalSink : public RecordSink {
 public:
  bool Write(const JobRecord& record, std::string* error) override {
    struct stat info {};
    if (::stat(kJournalSocket, &info) != 0 || !S_ISSOCK(info.st_mode)) {
      if (error) *error = std::string("无法写入 systemd 日志: 没有 journald (") + kJournalSocket + " 不存在)";
      return false;
    }
    std::vector<std::string> items;
    for (const auto& [name, value] : JournalFields(record)) items.push_back(name + "=" + value);
    std::vector<iovec> fields;
    for (std::string& item : items) fields.push_back(iovec{item.data(), item.size()});
    const int status = sd_journal_sendv(fields.data(), static_cast<int>(fields.size()));
    if (status < 0) {
      if (error) *error = std::string("无法写入 systemd 日志: ") + ErrnoText(-status);
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<RecordSink> CreatePlatformRecordSink() { return std::make_unique<JournalSink>(); }

}  // namespace talvox
