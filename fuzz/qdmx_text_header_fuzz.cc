// Outside capture-container headers and footers through the readers of
// every form: the hex text headers (the first header of the HTML-comment
// and bare forms, and every later one), the text and binary footers, and
// the position-checked readers at positions the input picks, including
// ones past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "profiler/capture/container_format.h"
#include "profiler/capture/container_library.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

uint64_t load64(const uint8_t* data, size_t size) {
  uint64_t value = 0;
  std::memcpy(&value, data, size < 8 ? size : 8);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace QDMX;
  LibKZ::Initialize();
  const char* text = reinterpret_cast<const char*>(data);
  (void)DetectForm(data, size);

  for (Form form : {Form::kBinary, Form::kHtmlComment, Form::kBareText}) {
    for (bool first : {true, false}) {
      ChunkHeader header{};
      if (IsTextForm(form) && ReadTextHeader(text, size, form, first, &header)) {
        check(size >= HeaderLength(form, first));
        // What was read writes back to a header that reads the same, unless
        // it is a later header of the file-header class, whose raw magic is
        // no hexadecimal.
        if (first || !IsFileHeaderClass(header.kind)) {
          char again[kTextHeaderSize];
          WriteTextHeader(header, form, first, again);
          ChunkHeader reread{};
          check(ReadTextHeader(again, HeaderLength(form, first), form, first, &reread));
          check(std::memcmp(&reread, &header, sizeof header) == 0);
        }
        (void)IsHeaderValid(header);
      }

      // Position-checked reads at the start, at a position the input picks
      // (anywhere in 64 bits) and just before the end.
      const uint64_t positions[] = {0, load64(data, size), size >= 8 ? size - 8 : 0, size,
                                    UINT64_MAX - (size & 0xFF)};
      for (uint64_t position : positions) {
        if (ReadHeaderAt(data, size, position, form, first, &header)) {
          check(position <= size && size - position >= HeaderLength(form, first));
        }
      }
    }

    ContainerFooter footer{};
    if (ReadFooter(data, size, form, &footer)) {
      check(size >= FooterLength(form));
      uint8_t again[kTextFooterSize];
      WriteFooter(footer.storedSize, footer.paddedSize, form, again);
      ContainerFooter reread{};
      check(ReadFooter(again, FooterLength(form), form, &reread));
      check(reread.storedSize == footer.storedSize && reread.paddedSize == footer.paddedSize);
      (void)IsFooterConsistent(footer, form);
    }
    if (ReadFooterEndingAt(data, size, size, form, &footer)) check(size >= FooterLength(form));
    if (ReadFooterAt(data, size, load64(data, size), form, &footer)) {
      check(load64(data, size) <= size - FooterLength(form));
    }

    // Layout arithmetic on sizes the input picks never wraps.
    uint64_t next = 0;
    const uint64_t start = load64(data, size);
    const uint64_t stored = size > 8 ? load64(data + 8, size - 8) : 0;
    for (bool streamed : {false, true}) {
      if (NextHeaderPosition(start, stored, streamed, form, &next))
        check(next > start || stored == 0);
    }
  }
  return 0;
}
