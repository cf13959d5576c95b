#include "base/runtime/string_name_table.h"

namespace ZVT {

uint64_t nameTableHash(StringSlice name) {
  uint64_t h = 0;
  for (char c : name) {
    const auto b = static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    h ^= (h << 6) + (h >> 2) + 0x9E3779B9u + b;
  }
  return h;
}

}  // namespace ZVT
