// libFuzzer target for the result log's reader: a log is a file anyone with
// write access to it may have edited, and a torn write leaves anything in it.
// Whatever the bytes and however they arrive, the reader takes only records
// whose every field it checked, and what it takes writes back as one line
// that reads back the same.
//
//   fuzz_result_log fuzz/corpus/result_log
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/result_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvox;
  const char* text = reinterpret_cast<const char*>(data);
  auto check = [](JobRecord&& record) {
    const std::string line = RecordJson(record);
    JobRecord again;
    if (line.find('\n') != std::string::npos || !RecordFromJson(line, &again) ||
        RecordJson(again) != line) {
      std::abort();
    }
  };
  // The same bytes whole and cut in two where the first byte says: the
  // pieces a file is read in make no difference.
  size_t wholeRecords = 0, cutRecords = 0;
  ResultLogReader whole([&](JobRecord&& r) { ++wholeRecords; check(std::move(r)); });
  whole.Feed(text, size);
  whole.Finish();
  const size_t at = size ? data[0] % (size + 1) : 0;
  ResultLogReader cut([&](JobRecord&& r) { ++cutRecords; check(std::move(r)); });
  cut.Feed(text, at);
  cut.Feed(text + at, size - at);
  cut.Finish();
  if (wholeRecords != cutRecords || whole.tornLines() != cut.tornLines()) std::abort();
  return 0;
}
