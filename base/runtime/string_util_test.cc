#include "base/runtime/string_util.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/string_name_table.h"

namespace {

using ZVT::equalsIgnoreCase;
using ZVT::StringSlice;
using ZVT::trim;
using ZVT::trimAsciiBlanks;

TEST(StringUtil, AsciiCaseMapping) {
  const std::string mixed("Zorvat-\xC3\x84pp 42 [x]", 18);
  EXPECT_EQ(ZVT::toLowerAscii(StringSlice(mixed)), std::string("zorvat-\xC3\x84pp 42 [x]", 18));
  EXPECT_EQ(ZVT::toUpperAscii(StringSlice(mixed)), std::string("ZORVAT-\xC3\x84PP 42 [X]", 18));
  EXPECT_EQ(ZVT::toLowerAscii(StringSlice("")), "");
}

TEST(StringUtil, TrimAsciiBlanksTakesTheSixBlanksOffBothEndsOnly) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t a b \r\n", "a b"},
      {"x", "x"},
      // A zero byte and a no-break space are no blanks.
      {std::string(" \0x\0 ", 5), std::string("\0x\0", 3)},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  for (const auto& c : cases) {
    const StringSlice trimmed = ZVT::trimAsciiBlanks(c.text);
    EXPECT_EQ(trimmed.toString(), c.trimmed);
    // A view into the text, never a copy.
    if (!trimmed.empty()) {
      EXPECT_GE(trimmed.data(), c.text.data());
    }
  }
}

TEST(StringUtil, EqualsIgnoreCaseFoldsAsciiLettersOnly) {
  EXPECT_TRUE(equalsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equalsIgnoreCase("Content-Length", "Content-Lengt"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  // Only A-Z fold: "@" (0x40) and "`" (0x60) differ by the case bit too.
  EXPECT_FALSE(equalsIgnoreCase("@", "`"));
  EXPECT_FALSE(equalsIgnoreCase("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(equalsIgnoreCase("abc", "ABCD"));
  EXPECT_TRUE(equalsIgnoreCase(std::string_view("Content-Type").substr(0, 8), "CONTENT-"));

  // The prefix form that replaces a comparison of the first n bytes.
  EXPECT_TRUE(StringSlice("Content-Type").startsWithInsensitive("CONTENT-"));
  EXPECT_FALSE(StringSlice("Content-Type").startsWithInsensitive("CONTENT-l"));
  EXPECT_FALSE(StringSlice("abc").startsWithInsensitive("ABCD"));
}

TEST(StringUtil, TrimTakesTheGivenBytesOffBothEnds) {
  EXPECT_EQ(trim(" \t a b \t", " \t"), "a b");
  EXPECT_EQ(trim("   ", " "), "");
  EXPECT_EQ(trim("", " "), "");
  EXPECT_EQ(trim("xxaxx", "x"), "a");
  EXPECT_EQ(trim("abc", ""), "abc");
  // An absent text (null data) stays absent; an all-trimmed one does not.
  EXPECT_EQ(trim(std::string_view(), " ").data(), nullptr);
  const std::string blanks = "  ";
  EXPECT_NE(trim(blanks, " ").data(), nullptr);
}

TEST(StringUtil, TrimAsciiBlanksWorksAtCompileTime) {
  static_assert(std::string_view(trimAsciiBlanks(std::string_view(" \t10.0.0.0/8\r\n"))) ==
                "10.0.0.0/8");
  static_assert(trimAsciiBlanks(std::string_view(" \v\f ")).empty());
}

TEST(StringUtil, ReplaceAll) {
  struct Case {
    const char* text;
    const char* needle;
    const char* replacement;
    const char* expected;
  };
  const Case cases[] = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaa", "a", "aa", "aaaaaa"},  // the search resumes after each replacement
      {"aaaa", "aa", "a", "aa"},
      {"abcabc", "abc", "", ""},
      {"hello", "xyz", "!", "hello"},
      {"", "a", "b", ""},
      {"abc", "", "x", "abc"},  // an empty needle changes nothing
      {"%s and %s", "%s", "%s%s", "%s%s and %s%s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.needle + " -> " + c.replacement);
    std::string text = c.text;
    ZVT::replaceAll(text, StringSlice(c.needle), StringSlice(c.replacement));
    EXPECT_EQ(text, c.expected);
  }
}

TEST(StringUtil, DamerauLevenshteinDistance) {
  struct Case {
    const char* a;
    const char* b;
    uint64_t expected;
  };
  const Case cases[] = {
      {"ca", "abc", 2},  // unrestricted: the transposition may be edited across
      {"abcd", "acbd", 1},
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"kitten", "sitting", 3},
      {"same", "same", 0},
      {"prefixXsuffix", "prefixYsuffix", 1},
      {"FastLogChannel", "FastLogChanel", 1},
      {"abcdef", "badcfe", 3},
      {"a", "b", 1},
      {"\xff\x01", "\x01\xff", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(ZVT::damerauLevenshteinDistance(StringSlice(c.a), StringSlice(c.b)), c.expected);
    EXPECT_EQ(ZVT::damerauLevenshteinDistance(StringSlice(c.b), StringSlice(c.a)), c.expected);
  }
}

TEST(NameTable, Hash) {
  EXPECT_EQ(ZVT::nameTableHash(StringSlice("")), 0u);
  EXPECT_EQ(ZVT::nameTableHash(StringSlice("a")), 0x9E3779B9u + 'a');
  // Bytes are taken as signed values.
  EXPECT_EQ(ZVT::nameTableHash(StringSlice("\xff")), 0x9E3779B9u - 1);
  const uint64_t h = 0x9E3779B9u + 'a';
  EXPECT_EQ(ZVT::nameTableHash(StringSlice("ab")), h ^ ((h << 6) + (h >> 2) + 0x9E3779B9u + 'b'));
}

TEST(NameTable, FindsEveryStoredNameAndNothingElse) {
  using Table = ZVT::NameTable<int>;
  std::vector<Table::Entry> entries(8);
  Table table{entries.data(), entries.size(), "<empty>", 7};
  table.clear();
  const std::vector<std::string> names = {"FFlag",  "FInt",  "FLog",   "FString",
                                          "DFFlag", "DFInt", "SFFlag", ""};
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_TRUE(Table::insert(table, StringSlice(names[i]), static_cast<int>(i)));
  // Full: every probe ends at a stored name, and a new name has no room.
  EXPECT_FALSE(Table::insert(table, StringSlice("ABAllUsers"), 99));

  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const Table::Entry* e = Table::find(table, StringSlice(names[i]));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, static_cast<int>(i));
  }
  EXPECT_EQ(Table::find(table, StringSlice("FFlagX")), nullptr);
  EXPECT_EQ(Table::find(table, StringSlice("fflag")), nullptr);
  EXPECT_EQ(Table::find(table, StringSlice("<empty>")), nullptr);
}

TEST(NameTable, EmptyKeyMarkerAndEmptyTable) {
  using Table = ZVT::NameTable<const char*>;
  std::vector<Table::Entry> entries(4);
  Table table{entries.data(), entries.size(), "", 0};
  table.clear();
  ASSERT_TRUE(Table::insert(table, StringSlice("key"), "value"));
  EXPECT_STREQ(Table::find(table, StringSlice("key"))->value, "value");
  EXPECT_EQ(Table::find(table, StringSlice("")), nullptr);  // the marker itself
  EXPECT_FALSE(Table::insert(table, StringSlice(""), "x"));
  EXPECT_EQ(Table::find(table, StringSlice("other")), nullptr);

  const Table empty{};
  EXPECT_EQ(Table::find(empty, StringSlice("key")), nullptr);
}

}  // namespace
