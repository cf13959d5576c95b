/*
 * Checks that identifiers survive the trips between text, bytes and encoded minidump annotations.
 * The first three tests share one fixed value whose sixteen bytes all differ, so a swapped or
 * shifted byte shows up as a mismatch. The last test draws random values and looks at their
 * version bits, their round trip and their distinctness.
 */
#include "crashreport/uuid.h"

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "base/runtime/guid.h"
#include "crashreport/minidump_annotations.h"

namespace crashpad {
namespace {

constexpr char kFixedText[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr ZVT::Guid::Bytes kFixedBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

TEST(UUID, AFixedValueReadsAndWritesTheSameAsTheRuntimeGuid) {
  UUID id;
  // Upper-case input checked against the lower-case constant shows that reading takes either case
  // while writing gives lower case.
  ASSERT_TRUE(id.InitializeFromString("00112233-4455-6677-8899-AABBCCDDEEFF"));
  EXPECT_EQ(id.bytes, kFixedBytes);
  EXPECT_EQ(id.ToString(), kFixedText);
  EXPECT_EQ(id.ToStringWithoutDashes(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(id.FirstGroup(), 0x00112233u);
  EXPECT_FALSE(id.IsZero());

  // Both directions between the two types give the same text and bytes.
  EXPECT_EQ(ZVT::Guid::format(id.bytes, false), kFixedText);
  ZVT::Guid::Bytes parsed;
  ASSERT_TRUE(ZVT::Guid::parse(id.ToString(), parsed));
  EXPECT_EQ(parsed, id.bytes);
  UUID back;
  ASSERT_TRUE(back.InitializeFromString(ZVT::Guid::format(kFixedBytes, false)));
  EXPECT_EQ(back, id);
}

TEST(UUID, AMinidumpStoresTheBytesInTextOrder) {
  MinidumpAnnotations annotations;
  ASSERT_TRUE(annotations.clientId.InitializeFromString(kFixedText));
  ASSERT_TRUE(annotations.reportId.InitializeFromString("f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f"));
  const std::string encoded = EncodeAnnotations(annotations);
  // After the version and a reserved word: the client id, then the report id.
  ASSERT_GE(encoded.size(), 40u);
  // The first id fills bytes 8 to 23 and the second 24 to 39, hence the size check of 40. The
  // fixed value starts with a zero byte, which would end a C string, so it is compared as raw
  // memory.
  EXPECT_EQ(std::memcmp(encoded.data() + 8, kFixedBytes.data(), 16), 0);
  EXPECT_EQ(encoded.substr(24, 16),
            "\xf0\xe1\xd2\xc3\xb4\xa5\x96\x87\x78\x69\x5a\x4b\x3c\x2d\x1e\x0f");

  MinidumpAnnotations decoded;
  ASSERT_TRUE(DecodeAnnotations(encoded, &decoded));
  EXPECT_EQ(decoded.clientId.ToString(), kFixedText);
  EXPECT_EQ(decoded.reportId, annotations.reportId);
}

TEST(UUID, OnlyTheDashedFormIsRead) {
  // The runtime's parser skips braces and dashes anywhere; a UUID does not.
  for (const char* bad :
       {"", "00112233-4455-6677-8899-aabbccddeef", "00112233x4455-6677-8899-aabbccddeeff",
        "0011223g-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeeff0",
        "{00112233-4455-6677-8899-aabbccddeeff}", "00112233445566778899aabbccddeeff",
        "0011223-34455-6677-8899-aabbccddeeff"}) {
    SCOPED_TRACE(bad);
    UUID id;
    // A good value is loaded first so that a failed read which cleared or partly overwrote it
    // would be noticed.
    ASSERT_TRUE(id.InitializeFromString(kFixedText));
    EXPECT_FALSE(id.InitializeFromString(bad));
    EXPECT_EQ(id.ToString(), kFixedText);  // unchanged
  }
  EXPECT_TRUE(UUID{}.IsZero());
  EXPECT_EQ(UUID{}.ToString(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUID, RandomOnesAreVersion4AndReadBackFromTheirText) {
  std::set<UUID> seen;
  for (int i = 0; i < 64; ++i) {
    const UUID id = UUID::GenerateRandom();
    // The high four bits of byte 6 carry the version, and the top two bits of byte 8 carry the
    // variant, binary 10.
    EXPECT_EQ(id.bytes[6] >> 4, 4);
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
    UUID back;
    ASSERT_TRUE(back.InitializeFromString(id.ToString()));
    EXPECT_EQ(back, id);
    // The set orders by the defaulted comparison of the bytes, so a repeated value would leave
    // fewer than 64 entries.
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace crashpad
