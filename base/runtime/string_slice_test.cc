/*
 * Checks StringSlice against tables of input and expected result, and checks three areas against
 * independent answers: find against std::string_view, integer parsing against std::to_chars, and
 * the whole-text parsers against the consuming ones. Each test stands alone and shares only
 * `npos`, `strings` and the UnsignedCase row type. Table loops put the row's text in a
 * SCOPED_TRACE, so a failure names its input. Slices borrow their bytes, so the tests build them
 * over literals or over named strings that live until the last check.
 */
#include "base/runtime/string_slice.h"

#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/runtime/small_vector.h"

namespace {

using ZVT::StringSlice;
constexpr uint64_t npos = StringSlice::npos;

// Copies each view into an owning string, so split results can be compared with the expected
// vector and a mismatch prints as text. The bytes behind the slices must still be alive at the
// call.
std::vector<std::string> strings(const std::vector<StringSlice>& pieces) {
  std::vector<std::string> out;
  for (StringSlice piece : pieces) out.push_back(piece.toString());
  return out;
}

TEST(StringSliceFind, Cases) {
  struct Case {
    const char* hay;
    const char* needle;
    uint64_t from;
    uint64_t expected;
  };
  // `from` is inclusive: "l" from 3 in "hello" is found at 3 itself, and from 4 it is absent. The
  // last long rows are built from near misses. In the run of a's, each start before 16 matches
  // "aa" and fails on the third byte. In the "abab" text, each even start before 16 matches "aba"
  // and fails on the fourth.
  const Case cases[] = {
      {"hello", "", 3, 3},  // empty needle: from itself
      {"hello", "", 5, 5},
      {"hello", "", 6, npos},
      {"hello", "l", 0, 2},
      {"hello", "l", 3, 3},
      {"hello", "l", 4, npos},
      {"hello", "lo", 0, 3},
      {"hello", "hello!", 0, npos},
      {"hello", "o", 9, npos},
      {"abcdefghijklmnopq", "pq", 0, 15},  // 17 bytes, a short needle
      {"abcdefghijklmnopq", "ab", 0, 0},
      {"abcdefghijklmnopq", "fghijklmnopq", 0, 5},  // the skip-table scan
      {"abcdefghijklmnopq", "fghijklmnopx", 0, npos},
      {"abcdefghijklmnopq", "abcdefghijkl", 1, npos},
      {"abcdefghijklmnopq", "ab", 1, npos},
      {"abcdefghijklmnopq", "qa", 0, npos},
      {"aaaaaaaaaaaaaaaaaab", "aab", 0, 16},
      {"abababababababababac", "abac", 0, 16},
      {"short", "ort", 1, 2},  // under 16 bytes: the plain scan
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hay) + " / " + c.needle + " from " + std::to_string(c.from));
    EXPECT_EQ(StringSlice(c.hay).find(StringSlice(c.needle), c.from), c.expected);
  }
}

// The three scans (memchr, skip table, plain) must agree with the standard
// library at every start position, on texts made to hold many near misses.
TEST(StringSliceFind, AgreesWithStringViewAcrossScans) {
  // A constant seed gives the same sequence on every run, so a failing length and position can be
  // reproduced.
  std::mt19937_64 random(7);
  // The lengths fall on both sides of 16 and of 256. Length 1 is here for the single-byte scan.
  const uint64_t needleLengths[] = {1, 2, 3, 5, 15, 16, 17, 64, 255, 256, 300};
  for (uint64_t m : needleLengths) {
    for (int round = 0; round < 4; ++round) {
      std::string hay(600, 'a');
      // Three letters only, so a needle's first bytes recur often and the scans must recover from
      // many partial matches.
      for (char& c : hay) c = static_cast<char>('a' + random() % 3);
      // The start is at most 599 - m, so the needle always fits. Being cut from the text, it is
      // certain to occur at least once when the search begins at 0.
      std::string needle = hay.substr(random() % (hay.size() - m), m);
      // The text holds only a, b and c, so a needle ending in z must give npos from every start,
      // after matching as far as its other bytes allow.
      if (round == 3) needle.back() = 'z';  // absent
      const std::string_view reference(hay);
      // The step grows with the needle to limit the work: 1 for lengths below 8, 38 for length
      // 300. With step 1 the loop also reaches 600, the end of the text, and 601, which is past
      // it.
      for (uint64_t from = 0; from <= hay.size() + 1; from += 1 + m / 8) {
        const size_t expected = reference.find(needle, from);
        // The standard npos has the width of size_t and StringSlice's is always 64 bits, so
        // "absent" is translated rather than compared directly. ASSERT stops at the first
        // disagreement instead of reporting thousands.
        ASSERT_EQ(StringSlice(hay).find(StringSlice(needle), from),
                  expected == std::string_view::npos ? npos : expected)
            << "needle length " << m << " from " << from;
      }
    }
  }
}

TEST(StringSliceFind, BytesAboveAsciiAndEmbeddedNul) {
  // The length is passed explicitly because the text holds NUL bytes: built from the pointer
  // alone, the string would end after two bytes. The needles below carry their length 3 for the
  // same reason. The pattern sits at 1 and again at 4, so a search from 2 must skip the first.
  const std::string hay("\x01\xff\x00\xfe\xff\x00\xfe tail of sixteen bytes", 30);
  EXPECT_EQ(StringSlice(hay).find(StringSlice("\xff\x00\xfe", 3)), 1u);
  EXPECT_EQ(StringSlice(hay).find(StringSlice("\xff\x00\xfe", 3), 2), 4u);
  EXPECT_EQ(StringSlice(hay).find('\xfe'), 3u);
}

TEST(StringSliceFind, InsensitiveAndBackward) {
  const StringSlice text("Content-Type: TEXT/html; charset=UTF-8");
  EXPECT_EQ(text.findInsensitive(StringSlice("content-type")), 0u);
  EXPECT_EQ(text.findInsensitive(StringSlice("text/HTML")), 14u);
  EXPECT_EQ(text.findInsensitive(StringSlice("utf-8"), 30), 33u);
  EXPECT_EQ(text.findInsensitive(StringSlice("utf-9")), npos);
  EXPECT_EQ(text.findInsensitive(StringSlice(""), 4), 4u);
  EXPECT_EQ(text.findInsensitive('t'), 3u);
  // Both sides are folded: an upper-case needle finds the lower-case t at 6, the one at 3 being
  // before the start.
  EXPECT_EQ(text.findInsensitive('T', 4), 6u);
  EXPECT_EQ(text.findInsensitive('x', 100), npos);

  struct Case {
    const char* hay;
    const char* needle;
    uint64_t expected;
  };
  // The last start that still fits wins, even if it overlaps earlier matches: "aa" in "aaaa" is at
  // 2. An empty needle matches at the very end, so it gives the length, which is 0 for an empty
  // text.
  const Case backward[] = {
      {"abcabc", "abc", 3}, {"abcabc", "", 6}, {"abc", "abcd", npos},
      {"abc", "x", npos},   {"aaaa", "aa", 2}, {"", "", 0},
  };
  for (const Case& c : backward) {
    SCOPED_TRACE(std::string(c.hay) + " / " + c.needle);
    EXPECT_EQ(StringSlice(c.hay).rfind(StringSlice(c.needle)), c.expected);
  }
  EXPECT_EQ(StringSlice("abcABC").rfindInsensitive(StringSlice("abc")), 3u);
  EXPECT_EQ(StringSlice("abcABC").rfindInsensitive(StringSlice("")), 6u);
  EXPECT_EQ(StringSlice("abcABC").rfindInsensitive(StringSlice("abcd")), npos);
  EXPECT_EQ(StringSlice("abcABC").rfindInsensitive('a'), 3u);
  EXPECT_EQ(StringSlice("abcABC").rfindInsensitive('a', 3), 0u);   // before position 3
  EXPECT_EQ(StringSlice("abcABC").rfindInsensitive('C', 99), 5u);  // clamped to the length
  EXPECT_EQ(StringSlice("abcABC").rfindInsensitive('a', 0), npos);
}

TEST(StringSliceFind, CharacterSets) {
  enum class Op { kFirstOf, kFirstNotOf, kLastOf, kLastNotOf };
  struct Case {
    Op op;
    const char* text;
    const char* set;
    uint64_t from;
    uint64_t expected;
  };
  // Forward searches include `from`, backward ones stop before it. In "a/b/c" the slashes are at 1
  // and 3, so kLastOf with 3 gives 1, and with 1 gives npos. An empty set contains no byte, so
  // kFirstOf finds nothing while kFirstNotOf accepts the byte at `from` itself, if there is one.
  // The literal with \xff is written in two pieces because a hex escape swallows every hex digit
  // after it, and b is one.
  const Case cases[] = {
      {Op::kFirstOf, "key=value;x", "=;", 0, 3},
      {Op::kFirstOf, "key=value;x", "=;", 4, 9},
      {Op::kFirstOf, "key=value;x", "=;", 11, npos},
      {Op::kFirstOf, "key=value;x", "", 0, npos},
      {Op::kFirstOf,
       "a\xff"
       "b",
       "\xff", 0, 1},  // the bitmap covers bytes above 127
      {Op::kFirstNotOf, "  \t x", " \t", 0, 4},
      {Op::kFirstNotOf, "   ", " ", 0, npos},
      {Op::kFirstNotOf, "abc", "", 1, 1},
      {Op::kFirstNotOf, "abc", "", 3, npos},
      {Op::kLastOf, "a/b/c", "/", npos, 3},
      {Op::kLastOf, "a/b/c", "/", 3, 1},  // searches before position 3
      {Op::kLastOf, "a/b/c", "/", 1, npos},
      {Op::kLastOf, "a/b/c", "/", 100, 3},
      {Op::kLastNotOf, "path///", "/", npos, 3},
      {Op::kLastNotOf, "///", "/", npos, npos},
      {Op::kLastNotOf, "ab\x80\x80", "\x80", npos, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " set [" + c.set + "] op " +
                 std::to_string(static_cast<int>(c.op)) + " from " + std::to_string(c.from));
    const StringSlice text(c.text);
    const StringSlice set(c.set);
    uint64_t got = 0;
    switch (c.op) {
      case Op::kFirstOf:
        got = text.findFirstOf(set, c.from);
        break;
      case Op::kFirstNotOf:
        got = text.findFirstNotOf(set, c.from);
        break;
      case Op::kLastOf:
        got = text.findLastOf(set, c.from);
        break;
      case Op::kLastNotOf:
        got = text.findLastNotOf(set, c.from);
        break;
    }
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_EQ(StringSlice("xxay").findFirstNot('x'), 2u);
  EXPECT_EQ(StringSlice("xxay").findFirstNot('x', 3), 3u);
  EXPECT_EQ(StringSlice("xxx").findFirstNot('x'), npos);
  EXPECT_EQ(StringSlice("axxx").findLastNot('x'), 0u);
  // The limit 1 is exclusive, so b at position 1 is not looked at and the answer is a at 0.
  EXPECT_EQ(StringSlice("abxx").findLastNot('x', 1), 0u);
  EXPECT_EQ(StringSlice("").findLastNot('x'), npos);
}

TEST(StringSliceFind, CountAndTokens) {
  struct CountCase {
    const char* text;
    const char* needle;
    uint64_t expected;
  };
  // A match is consumed whole before the search goes on. The 24 x's therefore hold "xxx" 8 times,
  // where overlapping matches would give 22. The trailing "ab" of "abcabcab" is incomplete and
  // adds nothing.
  const CountCase counts[] = {
      {"aaaa", "aa", 2},  // non-overlapping
      {"abcabcab", "abc", 2},
      {"abc", "", 0},
      {"", "a", 0},
      {"a,b,,c", ",", 3},
      {"xxxxxxxxxxxxxxxxxxxxxxxx", "xxx", 8},
  };
  for (const CountCase& c : counts) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.needle);
    EXPECT_EQ(StringSlice(c.text).count(StringSlice(c.needle)), c.expected);
  }

  struct TokenCase {
    const char* list;
    const char* text;
    const char* separators;
    bool expected;
  };
  // `separators` is a set of bytes, not one string: with ", " the list is cut at the comma and
  // again at the space, leaving an empty piece between them. A text that itself contains a
  // separator can therefore never match, as "gzip,deflate" shows.
  const TokenCase tokens[] = {
      {"gzip, deflate, br", "deflate", ", ", true},
      {"gzip, deflate, br", "br", ", ", true},
      {"gzip, deflate, br", "gzip", ", ", true},
      {"gzip, deflate, br", "def", ", ", false},  // a piece must match whole
      {"gzip,deflate", "gzip,deflate", ",", false},
      {"a;b", "a;b", ",", true},  // no separator in the list: the whole list is a piece
      {"", "a", ",", false},
      {"a", "", ",", false},
      {"a", "a", "", false},
      {",,a,,", "a", ",", true},
  };
  for (const TokenCase& c : tokens) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.text + " / [" + c.separators + "]");
    EXPECT_EQ(StringSlice(c.list).containsToken(StringSlice(c.text), StringSlice(c.separators)),
              c.expected);
  }
}

TEST(StringSliceCompare, Insensitive) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // The results are compared exactly, so the method must return -1, 0 or 1 and not just a value of
  // the right sign. The '[' row fixes the direction of the folding: 0x5B is below 'a' (0x61) but
  // above 'A' (0x41), so folding to upper case would reverse the answer.
  const Case cases[] = {
      {"Hello", "hELLO", 0}, {"abc", "ABD", -1}, {"abd", "ABC", 1},
      {"ab", "ABC", -1},     {"abc", "AB", 1},   {"", "", 0},
      {"", "a", -1},         {"\xe9", "a", 1},  // bytes compare unsigned
      {"[", "a", -1},                           // '[' (0x5B) is below 'a' once 'A'-'Z' fold down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(StringSlice(c.a).compareInsensitive(StringSlice(c.b)), c.expected);
  }
  EXPECT_TRUE(StringSlice("HTTP/1.1 200").startsWithInsensitive(StringSlice("http/")));
  EXPECT_TRUE(StringSlice("abc").startsWithInsensitive(StringSlice("")));
  EXPECT_FALSE(StringSlice("ab").startsWithInsensitive(StringSlice("abc")));
  EXPECT_TRUE(StringSlice("image.PNG").endsWithInsensitive(StringSlice(".png")));
  EXPECT_FALSE(StringSlice("png").endsWithInsensitive(StringSlice(".png")));
}

TEST(StringSliceCompare, Numeric) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // A run of digits is decided by its length before its value: "a10" beats "a9" because 2 digits
  // beat 1, and "007" beats "8" because 3 beat 1. Only runs of equal length, such as "09" and
  // "10", are compared digit by digit.
  const Case cases[] = {
      {"a10", "a9", 1},  // the longer number is larger
      {"a9", "a10", -1},
      {"a09", "a10", -1},  // runs of equal length compare digit by digit
      {"007", "8", 1},     // leading zeros count as length
      {"file2.txt", "file10.txt", -1},
      {"v1.2.10", "v1.2.9", 1},
      {"abc", "abd", -1},
      {"abc", "abc", 0},
      {"12", "12", 0},
      {"ab", "abc", -1},  // a prefix is smaller
      {"x12", "x12a", -1},
      {"a\xff", "a1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(StringSlice(c.a).compareNumeric(StringSlice(c.b)), c.expected);
    // Swapping the operands must negate the result exactly. Sorting depends on this symmetry, and
    // it also tests each row with the longer run on the other side.
    EXPECT_EQ(StringSlice(c.b).compareNumeric(StringSlice(c.a)), -c.expected);
  }
}

TEST(StringSliceSplit, Cases) {
  struct Case {
    const char* text;
    const char* separator;
    int maxSplits;
    bool keepEmpty;
    std::vector<std::string> expected;
  };
  // The limit counts cuts, not pieces: "a,,b" with 1 gives "a" and ",b", the rest keeping its
  // separator. A limit of -1 becomes the largest 32-bit unsigned value. An empty text is still one
  // empty piece, so it yields {""} when empty pieces are kept and nothing when they are dropped.
  const Case cases[] = {
      {"a,,b", ",", -1, false, {"a", "b"}},
      {"a,,b", ",", -1, true, {"a", "", "b"}},
      {"a,,b", ",", 1, true, {"a", ",b"}},
      {"a,,b", ",", 0, true, {"a,,b"}},
      {",a,", ",", -1, true, {"", "a", ""}},
      {",a,", ",", -1, false, {"a"}},
      {"", ",", -1, true, {""}},
      {"", ",", -1, false, {}},
      {"k1::v1::k2", "::", -1, true, {"k1", "v1", "k2"}},
      {"k1::v1::k2", "::", 1, true, {"k1", "v1::k2"}},
      {"abc", "", -1, true, {"abc"}},  // an empty separator cuts nothing
      {"a b c d", " ", 2, false, {"a", "b", "c d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at [" + c.separator + "] max " +
                 std::to_string(c.maxSplits) + (c.keepEmpty ? " keep" : " drop"));
    std::vector<StringSlice> pieces;
    StringSlice(c.text).split(pieces, StringSlice(c.separator), c.maxSplits, c.keepEmpty);
    EXPECT_EQ(strings(pieces), c.expected);
    // splitAt takes a single byte, so the rows with "::" and with the empty separator cannot be
    // expressed through it. The others must give the same pieces both ways.
    if (std::string(c.separator).size() == 1) {
      std::vector<StringSlice> atPieces;
      StringSlice(c.text).splitAt(atPieces, c.separator[0], c.maxSplits, c.keepEmpty);
      EXPECT_EQ(strings(atPieces), c.expected);
    }
  }
}

TEST(StringSliceSplit, AppendsToSmallVectorAndKeepsEarlierPieces) {
  // split needs only push_back from its container, so a type other than std::vector is used here.
  // The seven elements also exceed the 2 in its type.
  TVQ::SmallVector<StringSlice, 2> pieces;
  pieces.push_back(StringSlice("first"));
  StringSlice("Sun, 06 Nov 1994 08:49:37 GMT").splitAt(pieces, ' ');
  // One earlier element plus the six pieces between five spaces. The split appends and must not
  // clear what is already there.
  ASSERT_EQ(pieces.size(), 7u);
  EXPECT_EQ(pieces[0], StringSlice("first"));
  EXPECT_EQ(pieces[1], StringSlice("Sun,"));
  EXPECT_EQ(pieces[6], StringSlice("GMT"));
}

// One row for consumeUnsignedInteger; `rest` is what the slice must still hold afterwards, on
// failure as well as on success.
struct UnsignedCase {
  const char* text;
  unsigned radix;
  bool ok;
  uint64_t value;  // checked on success
  const char* rest;
};

TEST(StringSliceNumbers, ConsumeUnsigned) {
  // Rows with radix 0 show how detection affects `rest`. For "017" the zero is removed and 1 × 8 +
  // 7 = 15. For "08" the zero also selects radix 8, then 8 is no octal digit, so the call fails
  // and leaves "8". A lone "0" has no digit after it and is read as decimal. On overflow the
  // digits are put back but the prefix is not, as the 17-digit hexadecimal row shows.
  const UnsignedCase cases[] = {
      {"0x1F", 0, true, 31, ""},
      {"0X1f", 0, true, 31, ""},
      {"0O17", 0, true, 0, "O17"},  // upper-case O is no prefix: radix 10 reads the zero
      {"0o17", 0, true, 15, ""},
      {"017", 0, true, 15, ""},
      {"0", 0, true, 0, ""},
      {"0x", 0, false, 0, ""},  // the prefix stays removed
      {"0xg", 0, false, 0, "g"},
      {"0b101", 0, true, 5, ""},
      {"0B11x", 0, true, 3, "x"},
      {"08", 0, false, 0, "8"},
      {"123abc", 0, true, 123, "abc"},
      {"ff", 16, true, 255, ""},
      {"FFg", 16, true, 255, "g"},
      {"zz", 36, true, 35 * 36 + 35, ""},
      {"0x10", 16, true, 0, "x10"},  // no prefix detection for an explicit radix
      {"777", 8, true, 511, ""},
      {"8", 8, false, 0, "8"},
      {"", 10, false, 0, ""},
      {"-1", 10, false, 0, "-1"},
      {" 1", 10, false, 0, " 1"},
      {"18446744073709551615", 10, true, UINT64_MAX, ""},
      {"18446744073709551616", 10, false, 0, "18446744073709551616"},  // 2^64
      {"99999999999999999999", 10, false, 0, "99999999999999999999"},
      {"0xffffffffffffffff", 0, true, UINT64_MAX, ""},
      {"0x10000000000000000", 0, false, 0, "10000000000000000"},
      {"1111111111111111111111111111111111111111111111111111111111111111", 2, true, UINT64_MAX, ""},
  };
  for (const UnsignedCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " radix " + std::to_string(c.radix));
    StringSlice s(c.text);
    uint64_t value = 12345;
    ASSERT_EQ(s.consumeUnsignedInteger(c.radix, value), c.ok);
    // The value is compared only on success, because an overflow leaves a partial, wrapped number
    // in it.
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(s.toString(), c.rest);
  }
}

TEST(StringSliceNumbers, OverflowLeavesThePartialValue) {
  StringSlice s("18446744073709551616");
  uint64_t value = 0;
  ASSERT_FALSE(s.consumeUnsignedInteger(10, value));
  EXPECT_EQ(value, 0u);  // 1844674407370955161 × 10 + 6 wraps to 0
}

TEST(StringSliceNumbers, RoundTripsEveryRadix) {
  std::mt19937_64 random(11);
  for (unsigned radix = 2; radix <= 36; ++radix) {
    for (int i = 0; i < 200; ++i) {
      // The second draw picks a shift of 0 to 63, below the 64 that would be undefined, so values
      // of every bit length occur. Without it nearly all values would be close to 2^64 and short
      // texts would hardly be tested.
      const uint64_t value = random() >> (random() % 64);
      // The longest text is 64 digits, in radix 2. std::to_chars writes no terminating NUL, so the
      // slice below is built from the returned end.
      char text[80];
      auto [end, error] = std::to_chars(text, text + sizeof text, value, static_cast<int>(radix));
      ASSERT_EQ(error, std::errc());
      uint64_t parsed = 0;
      // In radix 10, texts of up to 8 digits take the inline loop of the whole-text parser and
      // longer ones its out-of-line path, so both are exercised.
      ASSERT_TRUE(ZVT::parseUnsignedInteger(StringSlice(text, end - text), radix, parsed));
      ASSERT_EQ(parsed, value) << std::string(text, end) << " radix " << radix;
    }
  }
}

TEST(StringSliceNumbers, ConsumeSigned) {
  struct Case {
    const char* text;
    unsigned radix;
    bool ok;
    int64_t value;
    const char* rest;
  };
  // The limits are not symmetric: 2^63 is accepted with a minus and refused without. The last row
  // has a magnitude that fits 64 unsigned bits and whose negation wraps to 1, so the range must be
  // checked before negating. In "-0x10" the sign comes off first and the radix is detected after
  // it. Any failure restores the whole text, including the sign.
  const Case cases[] = {
      {"-9223372036854775808", 10, true, INT64_MIN, ""},
      {"-9223372036854775809", 10, false, 0, "-9223372036854775809"},
      {"9223372036854775808", 10, false, 0, "9223372036854775808"},
      {"9223372036854775807", 10, true, INT64_MAX, ""},
      {"-0", 10, true, 0, ""},
      {"-", 10, false, 0, "-"},
      {"--1", 10, false, 0, "--1"},
      {"-12x", 10, true, -12, "x"},
      {"-0x10", 0, true, -16, ""},
      {"42 ", 0, true, 42, " "},
      {"-18446744073709551615", 10, false, 0, "-18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StringSlice s(c.text);
    int64_t value = 777;
    ASSERT_EQ(s.consumeSignedInteger(c.radix, value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(s.toString(), c.rest);
  }
}

TEST(StringSliceNumbers, ParseWholeText) {
  struct Case {
    const char* text;
    unsigned radix;
    bool ok;
    int64_t value;
  };
  // "123 " and "12a" start with a valid number and must still fail, since the whole text has to be
  // consumed. 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
  const Case cases[] = {
      {"123", 10, true, 123},
      {"123 ", 10, false, 0},
      {"", 10, false, 0},
      {"-5", 10, true, -5},
      {"0x20", 0, true, 32},
      {"12a", 10, false, 0},
      {"2147483648", 10, true, 2147483648LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t value = 0;
    ASSERT_EQ(ZVT::parseSignedInteger(StringSlice(c.text), c.radix, value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
    // The unsigned parser refuses a minus, so the -5 row is left out. Failing rows carry the value
    // 0 and do go through, which checks that both parsers reject them.
    if (c.value >= 0) {
      uint64_t unsignedValue = 0;
      EXPECT_EQ(ZVT::parseUnsignedInteger(StringSlice(c.text), c.radix, unsignedValue), c.ok);
      if (c.ok) {
        EXPECT_EQ(unsignedValue, static_cast<uint64_t>(c.value));
      }
    }
  }
}

// The whole-text parsers have their own decimal loop; it must agree with the
// consuming parsers on every text, near the limits and on junk.
TEST(StringSliceNumbers, WholeTextDecimalAgreesWithConsuming) {
  // The final five texts surround the 8-byte limit of the inline loop, where the sign counts as a
  // byte: "-9999999" has 8 bytes and stays inline, "-99999999" has 9 and does not. The empty text
  // also leaves the inline path, because its length minus 1 wraps to a huge number.
  std::vector<std::string> texts = {"",
                                    "-",
                                    "0",
                                    "-0",
                                    "007",
                                    "+1",
                                    "1-",
                                    "9223372036854775807",
                                    "9223372036854775808",
                                    "-9223372036854775808",
                                    "-9223372036854775809",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "99999999999999999999",
                                    "000000000000000000000000000001",
                                    "12a",
                                    "1 2",
                                    "99999999",
                                    "-9999999",
                                    "-99999999",
                                    "123456789",
                                    "1234567a"};
  std::mt19937_64 random(5);
  const char alphabet[] = "0123456789-a ";
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    // The first byte may be any of the 13 characters, later ones only digits. Most texts thus stay
    // well formed or fail at once, and lengths up to 23 go beyond the 19 or 20 digits at which
    // overflow begins.
    for (int k = 0; k < length; ++k) text += alphabet[random() % (k == 0 ? 13 : 10)];
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    int64_t whole = 11;
    int64_t consumed = 11;
    StringSlice rest(text);
    // A consuming parse succeeds on "12a" and leaves "a", so the emptiness of the rest must be
    // added to make it equivalent to a whole-text parse.
    const bool consumeOk = rest.consumeSignedInteger(10, consumed) && rest.empty();
    ASSERT_EQ(ZVT::parseSignedInteger(StringSlice(text), 10, whole), consumeOk);
    if (consumeOk) {
      ASSERT_EQ(whole, consumed);
    }
    uint64_t wholeUnsigned = 11;
    uint64_t consumedUnsigned = 11;
    StringSlice restUnsigned(text);
    const bool unsignedOk =
        restUnsigned.consumeUnsignedInteger(10, consumedUnsigned) && restUnsigned.empty();
    ASSERT_EQ(ZVT::parseUnsignedInteger(StringSlice(text), 10, wholeUnsigned), unsignedOk);
    if (unsignedOk) {
      ASSERT_EQ(wholeUnsigned, consumedUnsigned);
    }
  }
}

TEST(StringSliceNumbers, ConsumeLongDouble) {
  struct Case {
    const char* text;
    unsigned radix;
    bool ok;
    long double value;
    const char* rest;
  };
  // The expected values are exact in binary, so they can be compared with ==: "ff.8" is 255 + 8/16
  // and "101.1" is 5 + 1/2. Digits may be missing on one side of the point, as in "7." and ".5",
  // but not on both.
  const Case cases[] = {
      {"3.25", 0, true, 3.25L, ""}, {"-0.5x", 10, true, -0.5L, "x"}, {"42", 10, true, 42.0L, ""},
      {"7.", 10, true, 7.0L, ""},   {".5", 10, true, 0.5L, ""},      {"ff.8", 16, true, 255.5L, ""},
      {"101.1", 2, true, 5.5L, ""}, {"1e5", 10, true, 1.0L, "e5"},  // no exponent syntax
      {"-", 10, false, 0, "-"},     {".", 10, false, 0, "."},        {"", 10, false, 0, ""},
      {"abc", 10, false, 0, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StringSlice s(c.text);
    long double value = 99.0L;
    ASSERT_EQ(s.consumeLongDouble(c.radix, value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 99.0L);  // unchanged on failure
    EXPECT_EQ(s.toString(), c.rest);
  }
  // Too many digits for a long double: the value is not finite.
  const std::string huge(5000, '9');
  // 5000 nines is about 10^5000, beyond even the widest common long double, whose largest value is
  // about 10^4932. The slice refers to `huge`, which therefore has to be a named string.
  StringSlice s(huge);
  long double value = 1.0L;
  EXPECT_FALSE(s.consumeLongDouble(10, value));
  EXPECT_EQ(s.size(), huge.size());
  EXPECT_EQ(value, 1.0L);
}

TEST(StringSliceNumbers, ConsumeFrontAndHexDigits) {
  StringSlice s("--crashCounter");
  EXPECT_TRUE(s.consumeFront(StringSlice("--")));
  EXPECT_EQ(s, StringSlice("crashCounter"));
  // A prefix that does not match leaves the slice alone, and the empty prefix on the next line
  // matches and removes nothing. The check after them would expose a change made by either.
  EXPECT_FALSE(s.consumeFront(StringSlice("counter")));
  EXPECT_TRUE(s.consumeFront(StringSlice("")));
  EXPECT_EQ(s, StringSlice("crashCounter"));
  EXPECT_FALSE(StringSlice("ab").consumeFront(StringSlice("abc")));

  std::string hex;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop. Trying all 256 values also covers the bytes just outside each range.
  for (int c = 0; c < 256; ++c)
    if (ZVT::isHexDigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(c));
  // The digits come out in byte order: 0-9, then upper case, then lower case.
  EXPECT_EQ(hex, "0123456789ABCDEFabcdef");
}

TEST(StringSliceBasics, ViewsAndSubranges) {
  const std::string text = "abcdef";
  const StringSlice s(text);
  EXPECT_EQ(s.data(), text.data());  // never copies
  EXPECT_EQ(s.substr(2, 3), StringSlice("cde"));
  EXPECT_EQ(s.substr(4), StringSlice("ef"));
  // A start of 9 is clamped to the length 6, which leaves zero bytes and never forms a pointer
  // past the end.
  EXPECT_TRUE(s.substr(9).empty());
  EXPECT_TRUE(StringSlice(nullptr).empty());
  // A null pointer discards the given length, so the 5 cannot lead to a read through null.
  EXPECT_TRUE(StringSlice(nullptr, 5).empty());
  EXPECT_LT(StringSlice("ab"), StringSlice("abc"));
  // Holds only when bytes compare unsigned: as a signed char, \xff would be -1 and sort before
  // \x01.
  EXPECT_LT(StringSlice("ab\x01"), StringSlice("ab\xff"));
  EXPECT_EQ(std::string_view(s), "abcdef");
}

}  // namespace
