// Outside bytes as a saved capture page: the loader either refuses them or
// gives an image of at most the cap with the magic in place, and never
// reads past the page or allocates what the page merely claims.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "profiler/export/viewer_page.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string page(reinterpret_cast<const char*>(data), size);
  std::string buffer = page;
  const bool isPage = MicroProfileIsViewerPage(buffer.data(), buffer.size());
  const bool loaded = MicroProfileLoadViewerPage(buffer);
  if (!isPage) {
    check(!loaded);
    check(buffer == page);  // not a page: untouched
  }
  if (loaded) {
    check(buffer.size() >= 8 && buffer.size() <= size_t{kMicroProfileViewerPageMaxImage} + 8);
    check(std::memcmp(buffer.data(), "\0\0\0\0P3LM", 8) == 0);
  } else if (isPage) {
    check(buffer.empty());
  }
  // The decoder alone agrees with the loader on a page.
  if (isPage) {
    std::string again;
    check(MicroProfileDecodeViewerPage(page, again) == loaded);
    if (loaded) check(again == buffer);
  }
  return 0;
}
