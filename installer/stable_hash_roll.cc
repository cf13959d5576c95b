#include "installer/stable_hash_roll.h"

#include <cstdint>

#include "base/data/hash.h"
#include "installer/installer_flags.h"

namespace ZVT {

namespace {

// The value of the hexadecimal digits, which a digest always has; 0 for a
// text with anything else.
uint64_t readHex(const std::string& digits) {
  uint64_t value = 0;
  for (const char c : digits) {
    uint64_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint64_t>(c - 'A' + 10);
    else
      return 0;
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace

bool StableHashRoll::roll(const std::string& key) {
  const std::string text = prefix_ + key;
  std::string digest = Crypto::md5Hex(text.data(), text.size());
  if (digest.size() > 16) digest.erase(0, digest.size() - 16);
  const uint64_t percent =
      static_cast<uint64_t>(static_cast<int64_t>(DFInt::StableHashRollPercentTrue.get()));
  return readHex(digest) % 100 < percent;
}

}  // namespace ZVT
