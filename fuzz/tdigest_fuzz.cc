// Outside t-digest records: the input is tried both as the serialised text
// and as the record bytes themselves; a digest that was read is then used
// as its owners use it (quantiles, statistics, adds, merges, serialising).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "base/data/base64_string.h"
#include "base/data/tdigest.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void exercise(ZVT::TDigest& d) {
  const double qs[] = {0, 0.001, 0.25, 0.5, 0.99, 0.999, 1};
  (void)d.quantiles(qs, sizeof qs / sizeof qs[0]);
  (void)d.getMean();
  (void)d.getStandardDeviation();
  bool valid;
  (void)d.getPercentile(50, valid);
  // The text written for a digest reads back to the same text.
  const std::string text = d.serialize();
  ZVT::TDigest again(text);
  check(again.serialize() == text);
  try {
    ZVT::TDigest fresh;
    for (int i = 0; i < 50; ++i) fresh.add(i * 0.5);
    (void)fresh.merge(d);
    (void)fresh.quantile(0.9);
    ZVT::TDigest copy(d);
    (void)copy.merge(fresh);
    for (int i = 0; i < 20; ++i) copy.add(i);
    (void)copy.quantile(0.5);
    (void)copy.equals(d);
  } catch (const std::bad_alloc&) {
    // Allocation is the one failure a digest raises.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    ZVT::TDigest d;
    if (d.deserialize(input))
      exercise(d);
    else
      check(d.getCentroidCount() == 0);
  }
  std::string text;
  ZVT::base64EncodeToString(data, size, text);
  ZVT::TDigest d;
  if (d.deserialize(text))
    exercise(d);
  else
    check(d.getCentroidCount() == 0 && d.getTotalWeight() == 0);
  ZVT::ThreadSafeTDigest wrapped;
  (void)wrapped.deserialize(text);
  (void)wrapped.getPercentile(99);
  return 0;
}
