#include "base/data/crypto.h"

#include <sodium.h>

#include <cstdint>

namespace ZVT::Crypto {
namespace {

// sodium_init only selects the fastest compression function for this
// processor; hashing is correct without it, so its result is not checked.
void initSodiumOnce() {
  static const int result = sodium_init();
  (void)result;
}

std::string toLowerHex(const unsigned char* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(count * 2, '\0');
  for (size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace

std::string blake2bHex(const void* data, size_t length, size_t digestLength) {
  if (digestLength < kBlake2bMinDigestLength || digestLength > kBlake2bMaxDigestLength)
    return std::string();
  if (data == nullptr && length != 0) return std::string();
  initSodiumOnce();
  static const unsigned char kNothing = 0;
  const auto* in = data != nullptr ? static_cast<const unsigned char*>(data) : &kNothing;
  unsigned char digest[kBlake2bMaxDigestLength];
  // The library takes every length from 1 to 64; its BYTES_MIN of 16 is a
  // recommendation, not a limit.
  if (crypto_generichash_blake2b(digest, digestLength, in, static_cast<unsigned long long>(length),
                                 nullptr, 0) != 0)
    return std::string();
  return toLowerHex(digest, digestLength);
}

}  // namespace ZVT::Crypto
