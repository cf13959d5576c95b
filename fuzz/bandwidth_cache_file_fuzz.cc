// The bandwidth cache file's bytes, as another process (or damage) may
// leave them, through its parser: a file is read whole or not at all, a
// read one holds every whole record after a good header, and writing the
// records back gives those bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "analytics/download_bandwidth_tracker.h"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace File = ZVT::BandwidthCacheFile;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<File::Record> records(2);
  uint32_t magic = 0;
  uint32_t version = 0;
  const File::ParseResult result = File::parse(bytes, &records, &magic, &version);
  if (result != File::ParseResult::kOk) {
    check(records.empty());
    check(result == File::ParseResult::kBadHeader ? size >= File::kHeaderBytes + File::kRecordBytes
                                                  : size < File::kHeaderBytes + File::kRecordBytes);
    return 0;
  }
  check(magic == File::kMagic && version == File::kVersion);
  check(records.size() == (size - File::kHeaderBytes) / File::kRecordBytes);
  const std::string written = File::serialize(records);
  check(written == bytes.substr(0, File::kHeaderBytes + File::kRecordBytes * records.size()));
  return 0;
}
