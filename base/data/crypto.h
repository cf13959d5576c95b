// Digests of byte ranges as lower-case hexadecimal text.
//
// BLAKE2b comes from libsodium's generic hash (no key). The unit is the
// start of the base library's hash layer; every digest it returns is two
// characters per byte, lower case.
#pragma once

#include <cstddef>
#include <string>

namespace ZVT::Crypto {

// The smallest and largest BLAKE2b digest lengths in bytes.
inline constexpr size_t kBlake2bMinDigestLength = 1;
inline constexpr size_t kBlake2bMaxDigestLength = 64;

// The unkeyed BLAKE2b digest of `length` bytes at `data`, computed for a
// digest of `digestLength` bytes (the length is part of the hash, so a short
// digest is not a prefix of a long one), as 2 x digestLength lower-case hex
// characters. A digest length outside 1..64, or a null `data` with a
// non-zero `length`, gives the empty text.
std::string blake2bHex(const void* data, size_t length, size_t digestLength);

}  // namespace ZVT::Crypto
