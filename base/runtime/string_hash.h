// TVQ::StringHash, the runtime's string hash, and its combining step: the
// hash of the split hash map's text keys, of the name tables and of the
// string-keyed containers across the system (telemetry metric keys among
// them). Kept apart from the map so that the tables below the flags can
// use it.
#pragma once

#include <cstdint>
#include <string_view>

namespace TVQ {

// The combining step of the runtime's key hashes, in 64-bit arithmetic.
constexpr uint64_t hashCombine(uint64_t seed, uint64_t part) noexcept {
  return seed ^ (part + 0x9E3779B9u + (seed << 6) + (seed >> 2));
}

// 64 bits: an accumulator that starts at 0 and combines every byte taken as
// a signed char. The empty text hashes to 0.
struct StringHash {
  using is_transparent = void;
  constexpr uint64_t operator()(std::string_view text) const noexcept {
    uint64_t acc = 0;
    for (char c : text)
      acc = hashCombine(acc,
                        static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c))));
    return acc;
  }
};

}  // namespace TVQ
