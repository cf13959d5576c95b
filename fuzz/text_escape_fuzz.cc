// Outside bytes (strings read out of a raw capture, labels) through the
// capture exports' UTF-8 decoder, script-literal escaper and truncation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/runtime/url.h"
#include "profiler/export/text_escape.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The routines read NUL-terminated texts; the text ends at the first NUL.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t length = std::strlen(text.c_str());

  // The decoder walks the text to its end and never past it.
  size_t position = 0;
  while (true) {
    const uint64_t value = MicroProfileDecodeUtf8(text.c_str(), position);
    const uint32_t consumed = static_cast<uint32_t>(value >> 32);
    check(consumed <= 4);
    if (consumed == 0) break;
    position += consumed;
    check(position <= length);
  }
  check(position == length);

  // The escaped text is printable ASCII that can neither end a script
  // element nor start an entity, nor end a line.
  const std::string escaped = MicroProfileJsEscapeUtf8(text.c_str());
  for (const char c : escaped) {
    check(c >= 0x20 && c <= 0x7E);
    check(c != '<' && c != '>' && c != '&');
  }

  // Truncation keeps a well-formed prefix, and all of a well-formed text.
  std::string cut = text;
  MicroProfileTruncateInvalidUtf8(cut.data());
  const size_t kept = std::strlen(cut.c_str());
  check(kept <= length);
  check(std::memcmp(cut.c_str(), text.c_str(), kept) == 0);
  check(ZVT::Utf8::isValid(ZVT::StringSlice(cut.c_str(), kept)));
  if (ZVT::Utf8::isValid(ZVT::StringSlice(text.c_str(), length))) check(kept == length);
  return 0;
}
