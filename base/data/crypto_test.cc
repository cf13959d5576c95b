/*
 * Compares blake2bHex with known digests, then checks how the digest length enters the hash and
 * which arguments are refused. A refusal shows as an empty string, which no valid digest can
 * equal.
 */
#include "base/data/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Blake2bHex, MatchesReferenceDigests) {
  // The 64-byte digest of "abc" is the example of RFC 7693; the others were
  // computed with Python's hashlib.blake2b(digest_size=n).
  std::string block;
  // 5 x 256 = 1280 bytes, ten of BLAKE2b's 128-byte blocks, so the hash has to carry its state
  // from block to block.
  for (int round = 0; round < 5; ++round)
    for (int b = 0; b < 256; ++b) block.push_back(static_cast<char>(b));
  struct Case {
    std::string data;
    size_t digestLength;
    const char* hex;
  };
  const Case cases[] = {
      {"", 16, "cae66941d9efbd404e4d88758ea67670"},
      {"hello world", 32, "256c83b297114d201b30179f3f0ef0cace9783622da5974326b436178aeef610"},
      {"abc", 1, "6b"},
      {"abc", 64,
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de"
       "4533cc9518d38aa8dbf1925ab92386edd4009923"},
      {block, 16, "825c7cfa8fc12c18f57b6046a548db9f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(ZVT::Crypto::blake2bHex(c.data.data(), c.data.size(), c.digestLength), c.hex);
  }
}

TEST(Blake2bHex, ShortDigestIsNotAPrefixOfALongOne) {
  // BLAKE2b mixes the digest length into its starting state, so a short digest cannot be had by
  // cutting a longer one.
  const std::string eight = ZVT::Crypto::blake2bHex("abc", 3, 8);
  EXPECT_EQ(eight.size(), 16u);
  EXPECT_NE(ZVT::Crypto::blake2bHex("abc", 3, 16).substr(0, 16), eight);
}

TEST(Blake2bHex, RefusesBadArguments) {
  EXPECT_EQ(ZVT::Crypto::blake2bHex("abc", 3, 0), "");
  EXPECT_EQ(ZVT::Crypto::blake2bHex("abc", 3, 65), "");
  EXPECT_EQ(ZVT::Crypto::blake2bHex(nullptr, 3, 16), "");
  // A null pointer with length 0 counts as empty input and gives the digest of "" from the first
  // test.
  EXPECT_EQ(ZVT::Crypto::blake2bHex(nullptr, 0, 16), "cae66941d9efbd404e4d88758ea67670");
}

}  // namespace
