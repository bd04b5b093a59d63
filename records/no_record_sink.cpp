// Hosts without a platform log: the result log file holds the records.
#include "records/record_sink.h"

namespace talvox {

std::unique_ptr<RecordSink> CreatePlatformRecordSink() { return nullptr; }

}  // namespace talvox
