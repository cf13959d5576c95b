/*
 * Exercises the text functions through tables of inputs with expected results, then two hash
 * tables with text keys, one over an entry array supplied by the caller and one that holds its own
 * slots and can grow. Both tables mark a free slot with a chosen key text, so that text can be
 * neither stored nor found. Colliding keys are built once and put through both tables, which must
 * place them alike. Each test builds its own data, so the tests can run in any order.
 */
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
  // The length counts bytes, not characters: the two bytes C3 84 encode one letter and must pass
  // through both mappings unchanged. The brackets lie just outside the letter ranges and must stay
  // too.
  const std::string mixed("Zorvat-\xC3\x84pp 42 [x]", 18);
  EXPECT_EQ(ZVT::toLowerAscii(StringSlice(mixed)), std::string("zorvat-\xC3\x84pp 42 [x]", 18));
  EXPECT_EQ(ZVT::toUpperAscii(StringSlice(mixed)), std::string("ZORVAT-\xC3\x84PP 42 [X]", 18));
  EXPECT_EQ(ZVT::toLowerAscii(StringSlice("")), "");
}

TEST(StringUtil, TrimAsciiBlanksTakesTheSixBlanksOffBothEndsOnly) {
  // The texts are std::string because one case holds zero bytes, at which a C string would end;
  // that case passes its length explicitly.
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
      // Leading blanks move the start forward, so equality would be too strict: " \t a b \r\n"
      // yields a view starting at offset 3 of the text.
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
  // These are the UTF-8 forms of an upper and a lower case accented letter. Their second bytes
  // differ by 0x20, just as ASCII cases do, yet they must not fold.
  EXPECT_FALSE(equalsIgnoreCase("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(equalsIgnoreCase("abc", "ABCD"));
  // The slice ends in the middle of a longer literal, so the comparison must go by its length and
  // not look for a terminating zero.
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
  // The first and the last byte kept are both at index 2, so the length is 2 - 2 + 1 = 1.
  EXPECT_EQ(trim("xxaxx", "x"), "a");
  // With no bytes to strip, the first kept index is 0 and the last is 2, which gives all three
  // bytes back.
  EXPECT_EQ(trim("abc", ""), "abc");
  // An absent text (null data) stays absent; an all-trimmed one does not.
  EXPECT_EQ(trim(std::string_view(), " ").data(), nullptr);
  // The text is all blanks but has storage, so trim returns an empty view at its end instead of a
  // null one.
  const std::string blanks = "  ";
  EXPECT_NE(trim(blanks, " ").data(), nullptr);
}

TEST(StringUtil, TrimAsciiBlanksWorksAtCompileTime) {
  // A failure here stops the build, not the test run. It needs the function body to stay constexpr
  // in the header.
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
  // For "aaaa" with "aa" -> "a", the match at 0 leaves "aaa" and the search resumes at 1; the
  // match there leaves "aa", and the search from 2 finds nothing. An empty replacement resumes at
  // the same index, where the next "abc" has moved up.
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
    // replaceAll edits its argument in place, so each case works on its own copy.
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
  // For "ca" and "abc" the result comes from the transposition term at i = 2, j = 3: the last
  // matches are i1 = 1 and j1 = 1, so the cost is 0 + 0 + 1 + 1 = 2. For "FastLogChannel",
  // stripping the common prefix and suffix leaves "n" against nothing, and the early return gives
  // 1. The 0xff case needs bytes indexed as unsigned values.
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
    // The distance is symmetric. Swapping the arguments exchanges rows and columns and takes the
    // other early return when one text is empty.
    EXPECT_EQ(ZVT::damerauLevenshteinDistance(StringSlice(c.b), StringSlice(c.a)), c.expected);
  }
}

TEST(NameTable, FindsEveryStoredNameAndNothingElse) {
  using Table = ZVT::NameTable<int>;
  // The vector owns the entries and the table gets only their address and count, so the vector
  // must outlive the table and must not be resized.
  std::vector<Table::Entry> entries(8);
  Table table{entries.data(), entries.size(), "<empty>", 7};
  table.clear();
  // Eight names for eight entries fill the table completely. The empty name is an ordinary key
  // here because the free marker is "<empty>".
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
  // No free entry is left to stop the probe, so a miss must end after a bounded number of steps.
  // The three misses are a longer name, one in another case and the marker.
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

  // This table was given no entries, so find must report a miss without reading one.
  const Table empty{};
  EXPECT_EQ(Table::find(empty, StringSlice("key")), nullptr);
}

// Keys whose home slot in a table of `slots` slots is `home`, first `n`
// found among "k0", "k1", ...
std::vector<std::string> keysWithHome(uint64_t slots, uint64_t home, size_t n) {
  // The mask equals a remainder only when the slot count is a power of two. The home must be below
  // that count, or no key would ever match and the loop would not end.
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < n; ++i) {
    std::string key = "k" + std::to_string(i);
    if ((TVQ::StringHash()(key) & (slots - 1)) == home) keys.push_back(std::move(key));
  }
  return keys;
}

TEST(StringTable, SlotCountIsThePowerOfTwoAtLeastTheHint) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 0},   {1, 1},   {2, 2},      {3, 4},
                                                 {16, 16}, {17, 32}, {1000, 1024}};
  for (const auto& [hint, slots] : cases) {
    SCOPED_TRACE(hint);
    const TVQ::StringTable table(hint, "<free>");
    EXPECT_EQ(table.slotCount(), slots);
    EXPECT_EQ(table.used(), 0u);
    // With nothing stored, firstUsed returns the slot count, which serves as the end position for
    // walks.
    EXPECT_EQ(table.firstUsed(), slots);
    for (uint64_t i = 0; i < slots; ++i) {
      EXPECT_TRUE(table.isFree(i));
      EXPECT_EQ(table.slotAt(i).key, "<free>");
      EXPECT_EQ(table.slotAt(i).value, 0u);
    }
  }
}

TEST(StringTable, TheEmptyKeyIsNeverFoundNorInserted) {
  TVQ::StringTable table(8, "");
  EXPECT_EQ(table.find(""), nullptr);  // every slot holds it, none is a key
  // Inserting the marker must return null and leave the count alone, since a slot holding it would
  // still look free.
  EXPECT_EQ(table.insertOrFind(std::string()), nullptr);
  EXPECT_EQ(table.used(), 0u);
  TVQ::StringTable marked(8, "-");
  ASSERT_NE(marked.insertOrFind(std::string()), nullptr);  // here "" is a key
  EXPECT_EQ(marked.find("-"), nullptr);
  EXPECT_NE(marked.find(""), nullptr);

  const TVQ::StringTable none(0, "");
  EXPECT_EQ(none.find("key"), nullptr);
  // insertOrFind does not grow a table, so one without slots has no room for any key. getOrInsert
  // is the call that grows.
  TVQ::StringTable noSlots(0, "");
  EXPECT_EQ(noSlots.insertOrFind("key"), nullptr);
}

TEST(StringTable, CollidingKeysFollowTheTriangularProbe) {
  constexpr uint64_t kSlots = 16;
  constexpr uint64_t kHome = 5;
  const std::vector<std::string> keys = keysWithHome(kSlots, kHome, kSlots);
  TVQ::StringTable table(kSlots, "");
  uint64_t expected = kHome;
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    // A copy is passed because the keys are needed again for the lookups below.
    TVQ::StringTable::Slot* slot = table.insertOrFind(std::string(keys[i]));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot - &table.slotAt(0), static_cast<ptrdiff_t>(expected));
    slot->value = i + 100;
    // The step grows by one each time, so from home 5 the slots are 5, 6, 8, 11, 15, then 20 % 16
    // = 4. With a power of two as the slot count, this visits each slot once before repeating.
    expected = (expected + i + 1) % kSlots;
  }
  // Sixteen keys on one home filled all sixteen slots.
  EXPECT_EQ(table.used(), kSlots);
  for (uint64_t i = 0; i < kSlots; ++i) EXPECT_FALSE(table.isFree(i));
  // Every slot is taken, so a new key is refused, while the keys already stored must still be
  // found.
  EXPECT_EQ(table.insertOrFind("one more"), nullptr);
  EXPECT_EQ(table.used(), kSlots);
  for (size_t i = 0; i < keys.size(); ++i) {
    const TVQ::StringTable::Slot* slot = table.find(keys[i]);
    ASSERT_NE(slot, nullptr) << keys[i];
    EXPECT_EQ(slot->value, i + 100);
    // Found again, not inserted twice.
    EXPECT_EQ(table.insertOrFind(std::string(keys[i])), slot);
  }
  EXPECT_EQ(table.find("absent"), nullptr);

  // The fixed table walks the same probe: every key lands where it did.
  using Names = ZVT::NameTable<size_t>;
  std::vector<Names::Entry> entries(kSlots);
  Names names{entries.data(), entries.size(), "", 0};
  names.clear();
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(Names::insert(names, StringSlice(keys[i]), i));
    EXPECT_EQ(Names::find(names, StringSlice(keys[i])) - entries.data(),
              table.find(keys[i]) - &table.slotAt(0))
        << keys[i];
  }
}

TEST(StringTable, GrowsByTheCallersRuleAndKeepsEveryValue) {
  TVQ::StringTable table(0, "");
  std::vector<uint64_t> slotCounts;
  for (int i = 0; i < 200; ++i) {
    TVQ::StringTable::Slot* slot = table.getOrInsert("stat" + std::to_string(i));
    ASSERT_NE(slot, nullptr);
    // Quarters are exact in a double, so the values can be compared for equality after the table
    // has grown.
    slot->set(static_cast<double>(i) / 4);
    // Only changes are recorded, so the list holds each size once. Growth at three quarters full
    // means 16 slots take 12 keys and the 13th moves the table to 32.
    if (slotCounts.empty() || slotCounts.back() != table.slotCount())
      slotCounts.push_back(table.slotCount());
    // Grown before three quarters of the slots are used.
    EXPECT_LE(table.used() * 4, table.slotCount() * 3 + 4);
  }
  // 192 used of 256 slots: the 193rd key grows the table first.
  EXPECT_EQ(slotCounts, (std::vector<uint64_t>{16, 32, 64, 128, 256, 512}));
  EXPECT_EQ(table.used(), 200u);
  for (int i = 0; i < 200; ++i) {
    const TVQ::StringTable::Slot* slot = table.find("stat" + std::to_string(i));
    ASSERT_NE(slot, nullptr) << i;
    EXPECT_EQ(slot->as<double>(), static_cast<double>(i) / 4);
  }
  // Every used slot is met once walking from firstUsed.
  uint64_t walked = 0;
  // The walk resumes at p + 1 because slot p is itself in use and would otherwise be returned
  // again.
  for (uint64_t p = table.firstUsed(); p < table.slotCount(); p = table.nextUsed(p + 1)) {
    EXPECT_FALSE(table.isFree(p));
    ++walked;
  }
  EXPECT_EQ(walked, 200u);
  // Growing a table keeps its empty key and the values of an explicit grow.
  TVQ::StringTable small(2, "<free>");
  small.insertOrFind("x")->value = 7;
  small.grow();
  EXPECT_EQ(small.slotCount(), 4u);
  // The key is looked up afresh instead of keeping the slot pointer from before the grow.
  EXPECT_EQ(small.find("x")->value, 7u);
  EXPECT_EQ(small.emptyKey(), "<free>");
  EXPECT_EQ(small.used(), 1u);
}

TEST(JoinStrings, SeparatorBetweenEachTwo) {
  EXPECT_EQ(TVQ::joinStrings(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(TVQ::joinStrings(std::vector<std::string>{"only"}, ", "), "only");
  // An empty range returns before the size is reserved; otherwise n - 1 would wrap around to a
  // huge number.
  EXPECT_EQ(TVQ::joinStrings(std::vector<std::string>{}, ", "), "");
  // Empty parts still count, so three parts always give two separators.
  EXPECT_EQ(TVQ::joinStrings(std::vector<std::string_view>{"", "x", ""}, ";"), ";x;");
}

}  // namespace
