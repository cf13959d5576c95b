// Outside integer texts (settings values, header fields) through the whole-
// text parsers, checked against the consuming parsers they must agree with,
// in every radix the callers use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/runtime/string_slice.h"

namespace {

void check(ZVT::StringSlice text, unsigned radix) {
  int64_t whole = 0;
  int64_t consumed = 0;
  ZVT::StringSlice rest = text;
  const bool consumeOk = rest.consumeSignedInteger(radix, consumed) && rest.empty();
  if (ZVT::parseSignedInteger(text, radix, whole) != consumeOk) std::abort();
  if (consumeOk && whole != consumed) std::abort();

  uint64_t wholeUnsigned = 0;
  uint64_t consumedUnsigned = 0;
  ZVT::StringSlice restUnsigned = text;
  const bool unsignedOk =
      restUnsigned.consumeUnsignedInteger(radix, consumedUnsigned) && restUnsigned.empty();
  if (ZVT::parseUnsignedInteger(text, radix, wholeUnsigned) != unsignedOk) std::abort();
  if (unsignedOk && wholeUnsigned != consumedUnsigned) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ZVT::StringSlice text(reinterpret_cast<const char*>(data), size);
  for (unsigned radix : {0u, 2u, 8u, 10u, 16u, 36u}) check(text, radix);
  return 0;
}
