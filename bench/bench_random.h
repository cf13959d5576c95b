// The benchmarks' input generator: a 64-bit xorshift, fast and the same on
// every run for a given seed.
#pragma once

#include <cstdint>

namespace zvt_bench {

struct Random {
  uint64_t state;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

}  // namespace zvt_bench
