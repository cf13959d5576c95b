// Outside bytes as a raw capture image (a .raw file, or the image a loaded
// page gave) through the viewer-page writer in both forms, into a callback
// that only counts: every position, count and string reference the image
// claims is checked by the reader before the writer follows it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "profiler/export/raw_capture_reader.h"
#include "profiler/export/viewer_page.h"

namespace {

void Discard(void* handle, size_t size, const char* data) {
  // Touch every byte, so that a write from outside the image shows.
  uint64_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += static_cast<unsigned char>(data[i]);
  *static_cast<uint64_t*>(handle) += size + (sum & 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> image(data, size);
  ZVT::Profiler::Export::RawCaptureReader reader;
  reader.open(image);
  uint64_t written = 0;
  MicroProfileWriteViewerPage(image, false, &Discard, &written);
  MicroProfileWriteViewerPage(image, true, &Discard, &written);
  if (written == 0) std::abort();  // both forms write their frame at least
  return 0;
}
