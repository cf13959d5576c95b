// What the hash units share: the hex form of a digest, the variable
// digest lengths, and the one-shot digest of a range. The digests that need
// OpenSSL (MD5, SHA-1 and HMAC) and libsodium (BLAKE2b) are units of their
// own, so that a program that uses only BLAKE3 loads neither library.
#pragma once

#include <string>

#include "base/data/hash.h"
#include "base/data/hex_base64.h"

namespace ZVT::Crypto::detail {

inline std::string toLowerHex(const std::string& bytes) {
  return Crypto::toHex(bytes.data(), bytes.size(), true);
}

inline bool validVariableLength(size_t digestLength) {
  return digestLength >= static_cast<size_t>(kMinVariableDigestLength) &&
         digestLength <= static_cast<size_t>(kMaxVariableDigestLength);
}

// Creates a state, hashes the range once and returns the digest bytes; the
// handle destroys the state on every path.
template <typename Create>
std::string oneShot(const void* data, size_t length, Create create) {
  if (data == nullptr && length != 0) return std::string();
  Hash hash;
  create(hash);
  hash.update(data, length);
  return hash.digest();
}

}  // namespace ZVT::Crypto::detail
