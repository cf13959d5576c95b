/*
 * Checks the header text functions by feeding them fixed strings and comparing the exact result:
 * looking up names in a raw block, turning a block into a HeaderMap and back, reading range
 * headers, escaping bytes and splitting cookies. Most tests walk a table of cases, and
 * SCOPED_TRACE puts the failing row's input into the message. The tests share no state beyond one
 * constant block, so they can run in any order. Several results are views into the input text,
 * which is why inputs are held in named strings wherever a result outlives the call.
 */
#include "net/http/request/header_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace ZVT::Http {
namespace {

using Values = std::vector<std::string_view>;

// Both HeaderTextFind tests read this block. It holds one name in three spellings, values after no
// blank, two blanks or a tab, a blank before a colon, an empty value and an unterminated last
// line. Changing a line shifts the expectations in both tests.
constexpr std::string_view kBlock =
    "Content-Type: text/html\r\n"
    "Set-Cookie: a=1\r\n"
    "Content-Length:  12\r\n"
    "Bad :x\r\n"
    "set-cookie:\tb=2\r\n"
    "Empty:\r\n"
    "SET-COOKIE: c=3\r\n"
    "Last: unterminated";

TEST(HeaderTextFind, Table) {
  struct Case {
    std::string_view name;
    const char* expected;  // null: not found
  };
  const Case cases[] = {
      {"content-length", "12"},  // two blanks skipped, case ignored
      {"CONTENT-TYPE", "text/html"},
      {"set-cookie", "a=1"},  // the first of three
      {"Bad", nullptr},       // a blank before the colon does not match
      {"Bad ", "x"},
      {"Empty", ""},
      {"Last", nullptr},  // the last line has no "\r\n"
      {"Content", nullptr},
      {"", nullptr},
  };
  // An absent header and an empty one compare equal as string_views, so the data pointer is tested
  // first: null means not found, while "Empty" must give a non-null view of length 0.
  const auto expect = [](const Case& c, std::string_view value) {
    if (c.expected == nullptr) {
      EXPECT_EQ(value.data(), nullptr);
    } else {
      ASSERT_NE(value.data(), nullptr);
      EXPECT_EQ(value, c.expected);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    expect(c, findHeaderValue(kBlock, c.name));
  }
  // All the names in one pass, in table order and reversed, give the same.
  std::vector<std::string_view> names;
  for (const Case& c : cases) names.push_back(c.name);
  for (const bool reversed : {false, true}) {
    // The reversed pass shows that a name's result does not depend on its neighbours. "Bad" and
    // "Bad " sit next to each other in the table, one a prefix of the other, and each must keep
    // its own answer in both orders.
    std::vector<std::string_view> ordered = names;
    if (reversed) std::reverse(ordered.begin(), ordered.end());
    // Filled with a non-null marker, so a slot that the call leaves unwritten for a missing name
    // fails the null check instead of passing by luck.
    std::vector<std::string_view> values(ordered.size(), "stale");
    findFirstHeaderValues(kBlock, ordered, values);
    for (size_t k = 0; k < ordered.size(); ++k) {
      // Maps a result back to its table row: with nine names reversed, k = 0 belongs to cases[8]
      // and k = 8 to cases[0].
      const Case& c = cases[reversed ? ordered.size() - 1 - k : k];
      SCOPED_TRACE(std::string(c.name) + (reversed ? " (reversed)" : ""));
      expect(c, values[k]);
    }
  }
  EXPECT_EQ(findHeaderValue("", "a").data(), nullptr);
  // A name not shorter than the block finds nothing.
  EXPECT_EQ(findHeaderValue("ab:\r\n", "ab:\r\n").data(), nullptr);
  EXPECT_EQ(findHeaderValue("a:1\r\n", "a"), "1");
  // A lone LF or CR does not end a line.
  EXPECT_EQ(findHeaderValue("X: 1\nY: 2\r\nZ: 3\r\n", "Y").data(), nullptr);
  // The value runs to the first full "\r\n", so the lone CR and the text after it stay part of X's
  // value.
  EXPECT_EQ(findHeaderValue("X: 1\rY: 2\r\nZ: 3\r\n", "X"), "1\rY: 2");
  EXPECT_EQ(findHeaderValue("X: 1\rY: 2\r\nZ: 3\r\n", "Z"), "3");
  // A line shorter than the name: its colon is not taken from the next line.
  EXPECT_EQ(findHeaderValue("ab\r\n:x\r\n", "ab\r\n").data(), nullptr);
  // These names hold line ends or a colon, or are only a prefix of a line's text. In
  // "ab\r\n:x\r\n" the first line has no colon and the second has nothing before its colon, so
  // none of the four may match.
  const std::string_view edgeNames[] = {"ab\r\n", "ab:\r\n", ":x", "a"};
  std::string_view edgeValues[std::size(edgeNames)];
  findFirstHeaderValues("ab\r\n:x\r\n", edgeNames, edgeValues);
  for (const std::string_view value : edgeValues) EXPECT_EQ(value.data(), nullptr);
  findFirstHeaderValues("a:1\r\n", edgeNames, edgeValues);
  EXPECT_EQ(edgeValues[3], "1");
  // The previous call left "1" in slot 3. An empty block must still overwrite it with a null view,
  // not return early and keep the old answer.
  findFirstHeaderValues("", edgeNames, edgeValues);
  EXPECT_EQ(edgeValues[3].data(), nullptr);
}

TEST(HeaderTextFind, AllValuesInOrderWithLimit) {
  EXPECT_EQ(findHeaderValues(kBlock, "Set-Cookie"), (Values{"a=1", "b=2", "c=3"}));
  // The third argument caps the number of values, taken from the front of the block; without it
  // all three come back.
  EXPECT_EQ(findHeaderValues(kBlock, "Set-Cookie", 2), (Values{"a=1", "b=2"}));
  EXPECT_EQ(findHeaderValues(kBlock, "Set-Cookie", 1), (Values{"a=1"}));
  EXPECT_TRUE(findHeaderValues(kBlock, "Last").empty());
  EXPECT_TRUE(findHeaderValues(kBlock, "").empty());
}

TEST(HeaderTextBlock, ParseMergesCaseAndKeepsFirstSpelling) {
  // Four lines give three entries because "A" and "a" fall together. The block is a named string
  // since the map's values are views into it and would dangle after a temporary.
  const std::string block = "A: 1\r\nContent-Type:text/plain\r\na: 2\r\nX-Empty: \r\n";
  const HeaderMap map = parseHeaderBlock(block);
  ASSERT_EQ(map.size(), 3u);
  auto a = map.find("A");
  ASSERT_NE(a, map.end());
  EXPECT_EQ(a->first, "A");  // the spelling met first
  EXPECT_EQ(a->second, (Values{"1", "2"}));
  EXPECT_EQ(map.at("content-type"), (Values{"text/plain"}));
  // The blank after the colon is skipped and nothing is left, yet the entry stays, with one empty
  // value.
  EXPECT_EQ(map.at("x-empty"), (Values{""}));
  // Entries come in case-insensitive name order.
  std::vector<std::string_view> names;
  for (const auto& entry : map) names.push_back(entry.first);
  EXPECT_EQ(names, (Values{"A", "Content-Type", "X-Empty"}));
  // The views point into the block.
  EXPECT_GE(a->second[0].data(), block.data());
  EXPECT_LT(a->second[0].data(), block.data() + block.size());
}

TEST(HeaderTextBlock, MalformedBlocksGiveAnEmptyMap) {
  // One bad line discards the whole block, including good lines before it: "A: 1" is lost in each
  // case that starts with it.
  const char* cases[] = {
      "A: 1\r\nB: 2",                 // final line without "\r\n"
      "A: 1\r\nnocolon\r\nB: 2\r\n",  // a line without a colon, whatever follows
      "nocolon\r\n",
      "A: 1\r\n\r\n",  // an empty line has no colon either
      "A: 1\nB: 2\r\nno colon\r\n",
  };
  for (const char* block : cases) {
    SCOPED_TRACE(block);
    EXPECT_TRUE(parseHeaderBlock(block).empty());
  }
  // An empty block gives an empty map too, so emptiness alone does not tell a caller that the
  // block was malformed.
  EXPECT_TRUE(parseHeaderBlock("").empty());
  // A lone LF stays inside its line; the line still has its colon.
  const HeaderMap map = parseHeaderBlock("A: 1\nB: 2\r\n");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("A"), (Values{"1\nB: 2"}));
}

TEST(HeaderTextBlock, SerializeRoundTrip) {
  // Covers what serializing evens out: entries are sorted by name, "b" and "B" share the first
  // spelling, and a tab or missing blank after the colon becomes one blank. Only the first colon
  // splits a line, so c keeps the value "x: y".
  const std::string block = "b: 2\r\nA:1\r\nB:\t3\r\nc: x: y\r\n";
  const HeaderMap map = parseHeaderBlock(block);
  const std::string text = serializeHeaderMap(map);
  EXPECT_EQ(text, "A: 1\r\nb: 2\r\nb: 3\r\nc: x: y\r\n");
  const HeaderMap again = parseHeaderBlock(text);
  // The serialized text is already in its normal form, so a second trip must reproduce it byte for
  // byte.
  EXPECT_EQ(serializeHeaderMap(again), text);
  EXPECT_EQ(serializeHeaderMap(HeaderMap()), "");
}

TEST(HeaderTextRange, Table) {
  // The has flags tell which numbers carry meaning: "bytes=100-" sets only first, and "bytes=-500"
  // only the suffix length.
  struct Case {
    const char* text;
    bool valid;
    bool hasFirst;
    uint64_t first;
    bool hasLast;
    uint64_t last;
    bool hasSuffix;
    uint64_t suffix;
  };
  // The limits come in pairs: "5-5" is a one-byte range while "5-4" is refused, and
  // 18446744073709551615, the largest uint64_t, is accepted while one more is refused instead of
  // wrapping to 0. Blanks are allowed around the whole text but not after "=".
  const Case cases[] = {
      {"bytes=0-99", true, true, 0, true, 99, false, 0},
      {"bytes=100-", true, true, 100, false, 0, false, 0},
      {"bytes=-500", true, false, 0, false, 0, true, 500},
      {" \tbytes=5-5\t ", true, true, 5, true, 5, false, 0},
      {"bytes=18446744073709551615-", true, true, 18446744073709551615ull, false, 0, false, 0},
      {"bytes=-0", false, false, 0, false, 0, false, 0},
      {"bytes=5-4", false, false, 0, false, 0, false, 0},
      {"bytes=0-1,5-6", false, false, 0, false, 0, false, 0},
      {"Bytes=0-1", false, false, 0, false, 0, false, 0},
      {"bytes=", false, false, 0, false, 0, false, 0},
      {"bytes=-", false, false, 0, false, 0, false, 0},
      {"bytes=5", false, false, 0, false, 0, false, 0},
      {"bytes=a-5", false, false, 0, false, 0, false, 0},
      {"bytes=1-b", false, false, 0, false, 0, false, 0},
      {"bytes= 1-2", false, false, 0, false, 0, false, 0},
      {"bytes=1-2-3", false, false, 0, false, 0, false, 0},
      {"bytes=18446744073709551616-", false, false, 0, false, 0, false, 0},
      {"bytes:0-1", false, false, 0, false, 0, false, 0},
      {"", false, false, 0, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ByteRange r = parseRangeHeader(c.text);
    EXPECT_EQ(r.valid, c.valid);
    // For a refused text only the valid flag is checked; the other fields are left open.
    if (!c.valid) continue;
    EXPECT_EQ(r.hasFirst, c.hasFirst);
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.hasLast, c.hasLast);
    EXPECT_EQ(r.last, c.last);
    EXPECT_EQ(r.hasSuffix, c.hasSuffix);
    EXPECT_EQ(r.suffixLength, c.suffix);
  }
}

TEST(HeaderTextContentRange, Table) {
  struct Case {
    const char* text;
    bool valid;
    uint64_t first;
    uint64_t last;
    bool hasTotal;
    uint64_t total;
  };
  // Blanks are allowed between the parts here, unlike in the range header: "  bytes  7 - 7 / 8  "
  // is valid. A "*" may stand for the total, which clears hasTotal, but not for the range itself.
  const Case cases[] = {
      {"bytes 0-99/1000", true, 0, 99, true, 1000},  {"bytes 0-99/*", true, 0, 99, false, 0},
      {"bytes\t0-99/1000", true, 0, 99, true, 1000}, {"  bytes  7 - 7 / 8  ", true, 7, 7, true, 8},
      {"bytes */1000", false, 0, 0, false, 0},       {"bytes * /1000", false, 0, 0, false, 0},
      {"bytes 5-4/10", false, 0, 0, false, 0},       {"bytes 0-99", false, 0, 0, false, 0},
      {"bytes 0-99/x", false, 0, 0, false, 0},       {"bytes /10", false, 0, 0, false, 0},
      {"bytes 099/10", false, 0, 0, false, 0},       {"bytes=0-99/10", false, 0, 0, false, 0},
      {"Bytes 0-99/10", false, 0, 0, false, 0},      {"bytes", false, 0, 0, false, 0},
      {"bytes 0-99/10/", false, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ContentRange r = parseContentRange(c.text);
    EXPECT_EQ(r.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.last, c.last);
    EXPECT_EQ(r.hasTotal, c.hasTotal);
    EXPECT_EQ(r.total, c.total);
  }
}

TEST(HeaderTextPercent, PrintableKeptOthersEscaped) {
  std::string out = "x?";
  // The function appends, so the "x?" already in the string must survive untouched.
  appendPercentEncoded(out, std::string_view("a b", 3));
  EXPECT_EQ(out, "x?a%20b");
  out.clear();
  // Where char is signed this byte is negative; it must still come out as exactly two upper-case
  // hex digits.
  appendPercentEncoded(out, "\xc3");
  EXPECT_EQ(out, "%C3");
  out.clear();
  // The length is passed because the literal contains a NUL that would otherwise end the view. The
  // bytes sit on both edges of the kept range: 0x21 and 0x7E stay, 0x20 and 0x7F are escaped.
  appendPercentEncoded(out, std::string_view("!~\x7f\x20\x00\x21", 6));
  EXPECT_EQ(out, "!~%7F%20%00!");
}

TEST(HeaderTextPercent, LongInputsAgreeWithShortOnes) {
  // Across the 4,097-byte boundary where the output is measured first.
  for (size_t size : {4095u, 4096u, 4097u, 10000u}) {
    std::string input;
    // 7 and 256 share no factor, so every run of 256 bytes contains each byte value once.
    for (size_t i = 0; i < size; ++i) input.push_back(static_cast<char>(i * 7 % 256));
    std::string whole;
    appendPercentEncoded(whole, input);
    std::string pieces;
    // Pieces of 100 bytes stay far below the boundary, so the short path supplies the expected
    // text for the long one: 4097 bytes make 40 full pieces and one of 97.
    for (size_t i = 0; i < size; i += 100)
      appendPercentEncoded(pieces, std::string_view(input).substr(i, 100));
    EXPECT_EQ(whole, pieces) << size;
  }
}

TEST(HeaderTextEscape, LineBreaks) {
  // Each CR or LF turns into two characters, a backslash and a letter, so these 8 input characters
  // give 12.
  EXPECT_EQ(escapeNewlines("a\r\nb\nc\rd"), "a\\r\\nb\\nc\\rd");
  EXPECT_EQ(escapeNewlines(""), "");
  EXPECT_EQ(escapeNewlines("plain"), "plain");
}

TEST(HeaderTextCookie, Pairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Text is cut at ";" and then at the first "=", so a piece without "=" becomes a name with an
  // empty value.
  EXPECT_EQ(parseCookieHeader("a=1; b=2;c"), (Pairs{{"a", "1"}, {"b", "2"}, {"c", ""}}));
  EXPECT_EQ(parseCookieHeader("a=b=c"), (Pairs{{"a", "b=c"}}));
  // Only one blank after ";" is skipped; nothing else is trimmed.
  EXPECT_EQ(parseCookieHeader("a=1;  b =2 "), (Pairs{{"a", "1"}, {" b ", "2 "}}));
  // Entries without a name are skipped.
  EXPECT_EQ(parseCookieHeader("=1; ;x=;;y"), (Pairs{{"x", ""}, {"y", ""}}));
  EXPECT_EQ(parseCookieHeader("a=1;"), (Pairs{{"a", "1"}}));
  EXPECT_TRUE(parseCookieHeader("").empty());
  EXPECT_EQ(parseCookieHeader("k=v;w"), (Pairs{{"k", "v"}, {"w", ""}}));
}

TEST(HeaderTextCookieDomain, Normalize) {
  struct Case {
    const char* host;
    const char* expected;
  };
  const Case cases[] = {
      {"www.example.test:8080", "example.test"},
      {"*.example.test", "example.test"},
      {"*.www.example.test", "www.example.test"},  // only one prefix goes
      {"x", "x"},
      {"", ""},
      {"www.", ""},
      {"www", "www"},
      {"example.test:", "example.test:"},  // no digits after the colon
      {"example.test:8a", "example.test:8a"},
      {":80", ":80"},  // the colon is the first byte
      {"a:1", "a"},
      {"[::1]:443", "[::1]"},
      {"WWW.example.test", "WWW.example.test"},  // exact prefix; the URL form lower-cases
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(normalizeCookieDomain(c.host), c.expected);
  }
}

TEST(HeaderTextCookieDomain, FromUrl) {
  EXPECT_EQ(cookieDomainFromUrl("https://WWW.Example.TEST:8443/Path?q=1"), "example.test");
  EXPECT_EQ(cookieDomainFromUrl("http://*.apis.example.test/"), "apis.example.test");
  EXPECT_EQ(cookieDomainFromUrl("https://shop.example.test"), "shop.example.test");
  EXPECT_EQ(cookieDomainFromUrl(""), "");
}

}  // namespace
}  // namespace ZVT::Http
