#include "base/runtime/case_folding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using ZVT::Unicode::foldCase;
using ZVT::Unicode::foldCaseUtf8;

TEST(CaseFolding, ChosenCodePoints) {
  struct Case {
    uint32_t codePoint;
    uint32_t folded;
  };
  const Case cases[] = {
      {'A', 'a'},         {'Z', 'z'},           {'a', 'a'},
      {'@', '@'},         {'[', '['},           {0x00B5, 0x03BC},  // micro sign → Greek mu
      {0x00C0, 0x00E0},   {0x00DF, 0x00DF},                        // sharp s has no simple folding
      {0x1E9E, 0x00DF},                                            // capital sharp s
      {0x0130, 0x0130},  // dotted capital I folds only in the full and Turkic forms
      {0x03A3, 0x03C3},   {0x03C2, 0x03C3},    // final sigma
      {0x212A, 'k'},                           // Kelvin sign
      {0x2126, 0x03C9},                        // Ohm sign
      {0x0400, 0x0450},   {0x10400, 0x10428},  // Deseret
      {0x1E921, 0x1E943},                      // the last folding of the table
      {0x1E922, 0x1E922}, {0x10FFFF, 0x10FFFF}, {0x110000, 0x110000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePoint);
    EXPECT_EQ(foldCase(c.codePoint), c.folded);
  }
}

// The committed table must fold exactly as the Unicode data installed on the
// machine says (statuses C and S), and fold nothing else.
TEST(CaseFolding, MatchesTheSystemUnicodeData) {
  std::ifstream file("/usr/share/unicode/CaseFolding.txt");
  if (!file) GTEST_SKIP() << "unicode-data is not installed";
  std::string line;
  std::vector<bool> listed(0x110000);
  int checked = 0;
  while (std::getline(file, line)) {
    unsigned code = 0;
    char status = 0;
    unsigned folded = 0;
    if (std::sscanf(line.c_str(), "%x; %c; %x;", &code, &status, &folded) != 3) continue;
    if (status != 'C' && status != 'S') continue;
    listed[code] = true;
    ++checked;
    ASSERT_EQ(foldCase(code), folded) << std::hex << "U+" << code;
  }
  ASSERT_GT(checked, 1000);
  for (uint32_t c = 0; c < 0x110000; ++c) {
    if (!listed[c]) {
      ASSERT_EQ(foldCase(c), c) << std::hex << "U+" << c;
    }
  }
}

TEST(CaseFolding, Utf8Texts) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"Hello, World", "hello, world"},
      {"", ""},
      {"\xE1\xBA\x9E", "\xC3\x9F"},  // U+1E9E → U+00DF
      {"\xC2\xB5", "\xCE\xBC"},      // U+00B5 → U+03BC
      {"STRA\xE1\xBA\x9E"
       "E \xC3\x84\xC3\x96\xC3\x9C",
       "stra\xC3\x9F"
       "e \xC3\xA4\xC3\xB6\xC3\xBC"},
      {"\xC8\xBA", "\xE2\xB1\xA5"},              // U+023A → U+2C65: two bytes become three
      {"\xE2\x84\xAA", "k"},                     // Kelvin sign: three bytes become one
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // U+10400 → U+10428
      {"\xC0\xAF", "\xC0\xAF"},                  // overlong slash: copied byte by byte
      {"\xE0\x80\xC1", "\xE0\x80\xC1"},          // overlong and truncated
      {"\xED\xA0\x80", "\xED\xA0\x80"},          // a surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", "\xF8\x88\x80\x80\x80"},
      {"\x80"
       "A",
       "\x80"
       "a"},  // a stray continuation byte, then ASCII
      {"\xC3"
       "A",
       "\xC3"
       "a"},  // a lead byte whose sequence is cut short
      {"\xC3", "\xC3"},
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(foldCaseUtf8(ZVT::StringSlice(c.input)), c.expected);
  }
}

// Every scalar value survives decoding and encoding: folding it alone gives
// the UTF-8 form of its folded code point.
TEST(CaseFolding, Utf8AgreesWithCodePointFolding) {
  auto encode = [](uint32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  for (uint32_t c = 0; c < 0x110000; c += (c < 0x20000 ? 1 : 97)) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    ASSERT_EQ(foldCaseUtf8(ZVT::StringSlice(encode(c))), encode(foldCase(c))) << std::hex << c;
  }
}

}  // namespace
