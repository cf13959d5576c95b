/*
 * Checks the GUID functions through their public interface. Random GUIDs are tested by shape,
 * version and variant digits and distinctness, since their values cannot be predicted, while
 * name-based ones are compared with fixed digests. Formatting and the two readers are checked by
 * round trips and by tables of accepted and rejected texts. The tables pre-fill the output, so
 * that what a reader writes or leaves alone can be seen.
 */
#include "base/runtime/guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using ZVT::Guid::Bytes;

// True for an empty string as well, so the tests assert the shape or length before they call it.
bool isLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Guid, RandomGuidsAreVersion4InLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string plain = ZVT::Guid::generateString();
    ASSERT_TRUE(ZVT::Guid::isGuidText(plain)) << plain;
    std::string digits = plain;
    // The dashes have to go first, because isLowerHex would reject them.
    std::erase(digits, '-');
    ASSERT_TRUE(isLowerHex(digits)) << plain;
    // Position 14 is the high digit of byte 6 (the version) and position 19 that of byte 8 (the
    // variant).
    EXPECT_EQ(plain[14], '4');
    EXPECT_NE(std::string("89ab").find(plain[19]), std::string::npos) << plain;
    seen.insert(plain);
  }
  // A repeated GUID would leave the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 500u);
  const std::string braced = ZVT::Guid::generateBraced();
  EXPECT_TRUE(ZVT::Guid::isBracedGuidText(braced)) << braced;
  EXPECT_TRUE(ZVT::Guid::isGuidText(ZVT::Guid::generate(false)));
}

TEST(Guid, PrefixedIdHasThirtyTwoDigits) {
  const std::string id = ZVT::Guid::generatePrefixedId();
  ASSERT_EQ(id.size(), 35u);
  EXPECT_EQ(id.substr(0, 3), "ZVT");
  EXPECT_TRUE(isLowerHex(id.substr(3))) << id;
  EXPECT_NE(id, ZVT::Guid::generatePrefixedId());
}

// The digest digits are laid in unchanged, with no version forced: the third group for "hello" is
// 8522, which does not start with 4.
TEST(Guid, NameBasedGuidsFollowTheDigest) {
  // Digests from Python's hashlib.blake2b(text, digest_size=16).
  EXPECT_EQ(ZVT::Guid::generateFromText("hello"), "{46fb7408-d4f2-8522-8f4a-f516ea25851b}");
  EXPECT_EQ(ZVT::Guid::generateFromText(""), "{cae66941-d9ef-bd40-4e4d-88758ea67670}");
  EXPECT_EQ(ZVT::Guid::generateFromText("Vantry"), "{b3496db0-0f88-9848-03cb-c9308b2e6638}");
  EXPECT_TRUE(ZVT::Guid::isBracedGuidText(ZVT::Guid::generateFromText("x")));
}

TEST(Guid, FormatAndParseRoundTrip) {
  Bytes bytes;
  // Gives 15 * (i + 1), from 0x0F, 0x1E up to 0xF0. The two digits of a byte always differ, so
  // swapped nibbles would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x10 * i + 0x0F - i);
  const std::string plain = ZVT::Guid::format(bytes, false);
  EXPECT_EQ(plain, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(ZVT::Guid::format(bytes, true), "{" + plain + "}");
  Bytes back{};
  ASSERT_TRUE(ZVT::Guid::parse(plain, back));
  EXPECT_EQ(back, bytes);
}

TEST(Guid, ParseAcceptsDigitsWithOrWithoutDecoration) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Dashes and braces may stand anywhere, but a space is not skipped and fails like any other
  // non-digit.
  const Case cases[] = {
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", true},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", true},
      {"--0f1e{2d3c4b5a6978}8796a5b4c3d2e1f0--", true},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},    // 31 digits
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", false},  // 33 digits
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0", false},
      {"0f1e2d3c 4b5a-6978-8796-a5b4c3d2e1f0", false},
      {"", false},
  };
  Bytes expected;
  ASSERT_TRUE(ZVT::Guid::parse("0f1e2d3c4b5a69788796a5b4c3d2e1f0", expected));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes bytes;
    // parse must clear this filler itself, or its bits would remain in the result through the OR.
    bytes.fill(0xEE);
    EXPECT_EQ(ZVT::Guid::parse(c.text, bytes), c.ok);
    // After a failure the array may hold the digits read so far, so it is compared only on
    // success.
    if (c.ok) {
      EXPECT_EQ(bytes, expected);
    }
  }
}

TEST(Guid, PrefixedIdConversions) {
  Bytes bytes;
  // The bytes 0xA0 to 0xAF put a letter in each high digit, which makes the upper case of
  // toPrefixedId visible.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  const std::string id = ZVT::Guid::toPrefixedId(bytes);
  EXPECT_EQ(id, "ZVTA0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  Bytes back{};
  ASSERT_TRUE(ZVT::Guid::fromPrefixedId(id, back));
  EXPECT_EQ(back, bytes);

  struct Case {
    std::string text;
    bool ok;
  };
  // The text ending in G fails only at its last digit, after fifteen good bytes, so it shows that
  // a partial result never reaches the output.
  const Case cases[] = {
      {"ZVTa0a1a2a3a4a5a6a7a8a9aaabacadaeaf", true},
      {"XYZA0A1A2A3A4A5A6A7A8A9AAABACADAEAF", true},        // the prefix is not checked
      {"ZVTA0A1A2A3A4A5A6A7A8A9AAABACADAEAF-extra", true},  // after the 35th: ignored
      {"ZVTA0A1A2A3A4A5A6A7A8A9AAABACADAEA", false},        // 34 characters
      {"", false},
      {"ZVTA0A1A2A3A4A5A6A7A8A9AAABACADAEAG", false},
      {"ZVTA0A1A2A3A4A5A6A7A8A9AAABACADAE-F", false},
      {"ZVT  A1A2A3A4A5A6A7A8A9AAABACADAEAF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes out;
    // The filler differs from the first expected byte, 0xA0, so an early write would be noticed.
    out.fill(0x11);
    EXPECT_EQ(ZVT::Guid::fromPrefixedId(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, bytes);
    } else {
      EXPECT_EQ(out[0], 0x11);  // left alone
    }
  }
}

TEST(Guid, TextShapes) {
  struct Case {
    const char* text;
    bool plain;
    bool braced;
  };
  // No text can have both shapes, since one needs 36 characters and the other 38. The
  // parenthesised text has the braced length and fails on its outer characters alone.
  const Case cases[] = {
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true, false},
      {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", false, true},
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", false, true},
      {"0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0--", false, false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", false, false},
      {"(0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0)", false, false},
      {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", false, false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ZVT::Guid::isGuidText(c.text), c.plain);
    EXPECT_EQ(ZVT::Guid::isBracedGuidText(c.text), c.braced);
  }
}

}  // namespace
