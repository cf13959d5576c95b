// Outside number texts (settings values, installer arguments, property
// values) through every converter. A text that parses must print back to a
// text that parses to the same value, and the narrow integer forms must agree
// with the wide ones.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/data/string_converters.h"

namespace {

template <class T>
void expectRoundTrip(const T& value) {
  T back{};
  if (!ZVT::StringConverter<T>::fromString(ZVT::StringConverter<T>::toString(value), back))
    __builtin_trap();
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(value) != std::isnan(back)) __builtin_trap();
    if (std::isnan(value)) return;
    if (std::memcmp(&value, &back, sizeof value) != 0) __builtin_trap();
  } else {
    if (!(back == value)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ZVT::StringSlice text(reinterpret_cast<const char*>(data), size);
  using ZVT::StringConverter;

  int i = 0;
  int64_t wide = 0;
  const bool wideOk = StringConverter<int64_t>::fromString(text, wide);
  if (StringConverter<int>::fromString(text, i)) {
    if (!wideOk || wide != i) __builtin_trap();
    expectRoundTrip(i);
  }
  if (wideOk) expectRoundTrip(wide);

  unsigned u = 0;
  uint64_t uwide = 0;
  const bool uwideOk = StringConverter<uint64_t>::fromString(text, uwide);
  if (StringConverter<unsigned>::fromString(text, u)) {
    if (!uwideOk || uwide != u) __builtin_trap();
    expectRoundTrip(u);
  }
  if (uwideOk) expectRoundTrip(uwide);

  bool b = false;
  if (StringConverter<bool>::fromString(text, b)) expectRoundTrip(b);

  double d = 0;
  if (StringConverter<double>::fromString(text, d)) expectRoundTrip(d);
  float f = 0;
  if (StringConverter<float>::fromString(text, f)) expectRoundTrip(f);
  return 0;
}
