// Tests of JSON documents and value views.
#include "base/data/json_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/data/json_test_util.h"
#include "base/data/json_writer.h"
#include "base/data/page_arena.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"

// Checks which texts the JSON reader accepts, with what code and offset it rejects the others, and
// how the finished tree is read, edited, moved and released. The usual route is parse(), then
// chained lookups and typed getters on the Document it returns. Table rows hold one input with its
// expected results, so a new case is normally a new row. Arenas that count live blocks show
// whether trees give their memory back. The two flags declared here are process-wide state, so the
// test that changes them does so in a child process and leaves the defaults for the rest.
ZVT_DECLARE_DFFLAG(JsonParserUsesDepthLimit)
ZVT_DECLARE_DFINT(JsonParserMaxDepth)

namespace ZVT::json {
namespace {

using ZVT::testing::TrackingArena;

// The explicit length keeps NUL bytes inside the text, which some rows need. The reader asks the
// document to copy strings, so a temporary text may be gone before the returned Document is read.
Document parse(const std::string& text, ParseMode mode = ParseMode::Strict) {
  return Document(text.data(), text.size(), mode);
}

// nested(2, "1") gives "[[1]]". With no inner text the innermost array is empty, which matters for
// depth counts because an empty array holds no value.
std::string nested(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Turns a subtree into one string, so a test can compare values and member order in a single
// expectation.
std::string compact(const Value& value) {
  Writer writer;
  writer.setNonFiniteNames().setQuoteNonFinite();
  writer.value(value);
  return writer.toString();
}

// The order must match the strict, nonFinite and relaxed columns of the error table, because that
// test pairs the two by index.
constexpr ParseMode kModes[] = {ParseMode::Strict, ParseMode::NonFinite, ParseMode::Relaxed};

// The three columns show where the modes part. In "[1,]" the comma is at offset 2: the stricter
// modes then want a value and report error 3 at offset 3, while Relaxed lets the bracket close the
// array.
TEST(JsonDocument, ErrorCodesAndOffsets) {
  // Expected (code, offset) per mode: Strict, NonFinite, Relaxed. Code 0
  // means the text parses.
  struct Expect {
    // Up to 17 these are rapidjson's own code numbers, so a changed number here is a change
    // visible to callers.
    uint32_t code;
    size_t offset;
  };
  const struct {
    // A std::string rather than a char pointer, because the last two rows contain a NUL byte that
    // has to reach the reader as text.
    std::string text;
    Expect strict, nonFinite, relaxed;
  } cases[] = {
      {"", {1, 0}, {1, 0}, {1, 0}},
      {"  \n\t", {1, 4}, {1, 4}, {1, 4}},
      {"1 2", {2, 2}, {2, 2}, {2, 2}},
      {"[1] x", {2, 4}, {2, 4}, {2, 4}},
      {"01", {2, 1}, {2, 1}, {2, 1}},
      {"[1,]", {3, 3}, {3, 3}, {0, 0}},
      {R"({"a":1,})", {4, 7}, {4, 7}, {0, 0}},
      {"nul", {3, 3}, {17, 3}, {17, 3}},
      {"nux", {3, 2}, {17, 2}, {17, 2}},
      {"nan", {3, 1}, {0, 0}, {0, 0}},
      {"tru", {3, 3}, {3, 3}, {3, 3}},
      {"fals", {3, 4}, {3, 4}, {3, 4}},
      {"[1,,2]", {3, 3}, {3, 3}, {3, 3}},
      {"x", {3, 0}, {3, 0}, {3, 0}},
      {"-", {3, 1}, {3, 1}, {3, 1}},
      {"-x", {3, 1}, {3, 1}, {3, 1}},
      {"+1", {3, 0}, {3, 0}, {3, 0}},
      {".5", {3, 0}, {3, 0}, {3, 0}},
      {"{1:2}", {4, 1}, {4, 1}, {4, 1}},
      {"{,}", {4, 1}, {4, 1}, {4, 1}},
      {R"({"a" 1})", {5, 5}, {5, 5}, {5, 5}},
      {R"({"a":1 "b":2})", {6, 7}, {6, 7}, {6, 7}},
      {"[1 2]", {7, 3}, {7, 3}, {7, 3}},
      {"[1", {7, 2}, {7, 2}, {7, 2}},
      {R"("\u12G4")", {8, 1}, {8, 1}, {8, 1}},
      {R"("a\ud800")", {9, 2}, {9, 2}, {9, 2}},
      {R"("\ud800\u0041")", {9, 1}, {9, 1}, {9, 1}},
      {R"("\x")", {10, 1}, {10, 1}, {10, 1}},
      {"\"a\tb\"", {10, 2}, {10, 2}, {10, 2}},
      {"\"abc", {11, 4}, {11, 4}, {11, 4}},
      {"1e400", {13, 0}, {13, 0}, {13, 0}},
      {"[1e309]", {13, 1}, {13, 1}, {13, 1}},
      {"1.", {14, 2}, {14, 2}, {14, 2}},
      {"1.e5", {14, 2}, {14, 2}, {14, 2}},
      {"1e", {15, 2}, {15, 2}, {15, 2}},
      {"1e+", {15, 3}, {15, 3}, {15, 3}},
      {"/* c */ 1", {3, 0}, {3, 0}, {0, 0}},
      {"[1, // c\n 2]", {3, 4}, {3, 4}, {0, 0}},
      {"[1]//", {2, 3}, {2, 3}, {0, 0}},
      {"/x", {3, 0}, {3, 0}, {17, 1}},
      {"1 /* open", {2, 2}, {2, 2}, {17, 9}},
      {"Infinity", {3, 0}, {0, 0}, {0, 0}},
      {"-inf", {3, 1}, {0, 0}, {0, 0}},
      {"-infx", {3, 1}, {2, 4}, {2, 4}},
      {"-infin", {3, 1}, {3, 6}, {3, 6}},
      {"-nope", {3, 1}, {3, 2}, {3, 2}},
      {"nan(ind", {3, 1}, {17, 7}, {17, 7}},
      {"1.#IND", {14, 2}, {0, 0}, {0, 0}},
      {"1.#INF", {14, 2}, {14, 2}, {14, 2}},
      {std::string("1\0x", 3), {2, 1}, {2, 1}, {2, 1}},
      {std::string("\"a\0\"", 4), {11, 2}, {11, 2}, {11, 2}},
  };
  for (const auto& c : cases) {
    const Expect expected[] = {c.strict, c.nonFinite, c.relaxed};
    for (int m = 0; m < 3; ++m) {
      Document doc = parse(c.text, kModes[m]);
      EXPECT_EQ(doc.getParseErrorCode(), expected[m].code) << "'" << c.text << "' mode " << m;
      EXPECT_EQ(doc.getErrorOffset(), expected[m].offset) << "'" << c.text << "' mode " << m;
      // A failed parse must leave no value behind, so exists() and isValid() both follow the code.
      EXPECT_EQ(doc.hasParseError(), expected[m].code != 0);
      EXPECT_EQ(doc.isValid(), expected[m].code == 0);
      EXPECT_EQ(doc.exists(), expected[m].code == 0);
    }
  }
}

// Code 0 yields a null pointer rather than an empty text, so callers must test for it before
// printing. Code 18, the depth error, follows directly after rapidjson's last code.
TEST(JsonDocument, ErrorMessages) {
  EXPECT_EQ(Document::getParseErrorMessage(0), nullptr);
  EXPECT_STREQ(Document::getParseErrorMessage(1), "The document is empty.");
  EXPECT_STREQ(Document::getParseErrorMessage(2),
               "The document root must not be followed by other values.");
  EXPECT_STREQ(Document::getParseErrorMessage(17), "Unspecific syntax error.");
  EXPECT_STREQ(Document::getParseErrorMessage(18), "Stack overflow in parsing.");
  EXPECT_STREQ(Document::getParseErrorMessage(19), "Unknown error.");
  // A code far beyond the known ones must still give a usable message.
  EXPECT_STREQ(Document::getParseErrorMessage(1000), "Unknown error.");
  Document empty = parse("");
  EXPECT_STREQ(empty.getParseErrorMessage(), "The document is empty.");
  Document fine = parse("[]");
  EXPECT_EQ(fine.getParseErrorMessage(), nullptr);
}

// The mark is dropped at the start of a text passed with a length; the zero-terminated constructor
// leaves it in place, so the same bytes fail there.
TEST(JsonDocument, ByteOrderMarkIsSkippedOnlyWithALength) {
  const std::string bom = "\xEF\xBB\xBF";
  Document withMark = parse(bom + "[1,2]");
  ASSERT_TRUE(withMark.isValid());
  EXPECT_EQ(withMark.size(), 2u);
  // Each mark byte is skipped on its own.
  EXPECT_TRUE(parse("\xBB\xBF"
                    "3")
                  .isValid());
  // The literal is split in two because a hex escape takes as many hex digits as follow: written
  // together, the 3 would become part of the escape.
  EXPECT_TRUE(parse("\xEF"
                    "3")
                  .isValid());
  // Offsets count the mark.
  Document bad = parse(bom + "[1 2]");
  EXPECT_EQ(bad.getParseErrorCode(), 7u);
  // In "[1 2]" the missing comma is noticed at index 3, and the three mark bytes in front make
  // that 6.
  EXPECT_EQ(bad.getErrorOffset(), 6u);
  // The zero-terminated form reads the mark as text.
  Document zero((bom + "[1]").c_str());
  // The first mark byte, 0xEF, starts no JSON value, hence an invalid value at offset 0.
  EXPECT_EQ(zero.getParseErrorCode(), 3u);
  EXPECT_EQ(zero.getErrorOffset(), 0u);
}

// One text combines both comment styles, a trailing comma in an array and in an object, and nan. A
// stricter mode would reject it, so success shows that this constructor parses as Relaxed.
TEST(JsonDocument, ZeroTerminatedTextIsRelaxed) {
  Document doc("/* settings */ {\"a\": [1, 2,], // trailing\n \"b\": nan,}");
  ASSERT_TRUE(doc.isValid());
  EXPECT_EQ(doc["a"].size(), 2u);
  EXPECT_TRUE(std::isnan(doc["b"].getDouble()));
}

TEST(JsonDocument, NonFiniteNumberForms) {
  const struct {
    const char* text;
    int kind;  // 0 NaN, 1 +inf, -1 -inf
  } cases[] = {
      {"nan", 0},        {"-nan", 0},       {"nan(ind)", 0},  {"-nan(ind)", 0},
      {"NaN", 0},        {"-NaN", 0},       {"inf", 1},       {"-inf", -1},
      {"infinity", 1},   {"-infinity", -1}, {"Inf", 1},       {"Infinity", 1},
      {"-Infinity", -1}, {"1.#IND", 0},     {"-1.#IND00", 0}, {"123.#IND7", 0},
  };
  for (const auto& c : cases) {
    // The brackets also check where the word ends: after "-1.#IND00" the reader must have taken
    // the trailing digits and stopped right before ']'.
    const std::string text = std::string("[") + c.text + "]";
    EXPECT_TRUE(parse(text).hasParseError()) << c.text;
    for (ParseMode mode : {ParseMode::NonFinite, ParseMode::Relaxed}) {
      Document doc = parse(text, mode);
      ASSERT_TRUE(doc.isValid()) << c.text;
      // The default 1.0 is neither NaN nor infinite, so a getter that fell back to it would fail
      // the checks below.
      const double d = doc[0].getDouble(1.0);
      EXPECT_TRUE(doc[0].isDouble());
      if (c.kind == 0) {
        // NaN compares unequal even to itself, so EXPECT_EQ cannot be used here. The sign check
        // covers "-nan", whose minus must be dropped.
        EXPECT_TRUE(std::isnan(d)) << c.text;
        EXPECT_FALSE(std::signbit(d)) << c.text;
      } else {
        // Multiplying by 1 or -1 gives the expected infinity its sign.
        EXPECT_EQ(d, c.kind * std::numeric_limits<double>::infinity()) << c.text;
      }
    }
  }
  // null stays null in the non-finite modes.
  EXPECT_TRUE(parse("null", ParseMode::NonFinite).isNull());
}

// The first table checks which integer types a number fits, the second that conversion to double
// is correctly rounded. Note the zeros: "-0" is stored as an integer and loses its sign, "-0.0" is
// a double and keeps it.
TEST(JsonDocument, NumbersKeepRapidjsonFlagsAndFullPrecision) {
  const struct {
    const char* text;
    // A number has the flag of each integer type that can hold it. 2147483648 is one above the
    // int32 maximum, so it loses isInt and keeps the other three. isDouble needs a fraction, an
    // exponent or a magnitude beyond the 64-bit ranges.
    bool isInt, isUint, isInt64, isUint64, isDouble;
  } flags[] = {
      {"0", true, true, true, true, false},
      {"-0", true, true, true, true, false},
      {"2147483647", true, true, true, true, false},
      {"2147483648", false, true, true, true, false},
      {"-2147483648", true, false, true, false, false},
      {"-2147483649", false, false, true, false, false},
      {"4294967296", false, false, true, true, false},
      {"9223372036854775808", false, false, false, true, false},
      {"-9223372036854775808", false, false, true, false, false},
      {"-9223372036854775809", false, false, false, false, true},
      {"18446744073709551615", false, false, false, true, false},
      {"18446744073709551616", false, false, false, false, true},
      {"1.0", false, false, false, false, true},
      {"1e2", false, false, false, false, true},
  };
  for (const auto& f : flags) {
    Document doc = parse(f.text);
    ASSERT_TRUE(doc.isValid()) << f.text;
    EXPECT_EQ(doc.isInt(), f.isInt) << f.text;
    EXPECT_EQ(doc.isUint(), f.isUint) << f.text;
    EXPECT_EQ(doc.isInt64(), f.isInt64) << f.text;
    EXPECT_EQ(doc.isUint64(), f.isUint64) << f.text;
    EXPECT_EQ(doc.isDouble(), f.isDouble) << f.text;
    EXPECT_TRUE(doc.isNumber());
  }
  const struct {
    const char* text;
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one,
    // 9007199254740992. "2e308" gives infinity instead of error 13, because the exponent 308
    // passes the reader's limit and the overflow shows up only in the conversion.
    double value;
  } doubles[] = {
      {"0.1", 0.1},
      {"-0.0", -0.0},
      {"1e2", 100.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"2e308", std::numeric_limits<double>::infinity()},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.30000000000000004441", 0.30000000000000004},
      {"9007199254740993.0", 9007199254740992.0},
      {"3.141592653589793238462643383279", 3.141592653589793},
      // 1 + 2^-53 is a tie: it rounds to even; a hair above rounds up.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
  };
  for (const auto& d : doubles) {
    Document doc = parse(d.text);
    ASSERT_TRUE(doc.isValid()) << d.text;
    EXPECT_EQ(doc.getDouble(), d.value) << d.text;
    // -0.0 == 0.0 is true, so the comparison above cannot see a lost sign.
    EXPECT_EQ(std::signbit(doc.getDouble()), std::signbit(d.value)) << d.text;
  }
}

// The getters convert when the value fits and otherwise return the caller's default. Most checks
// pass an unusual default such as 42 or -3, so that a fallback cannot be mistaken for a real
// result.
TEST(JsonValue, TypedGettersNeverFail) {
  Document doc =
      parse(R"({"pi":3.9,"neg":-3.9,"s":"str","t":true,"f":false,"n":null,"big":1e10,)"
            R"("u64":18446744073709551615,"neg1":-1,"huge":1e19,"two64":18446744073709551616,)"
            R"("half":-0.5,"i":7,"umax":4294967295.5})");
  ASSERT_TRUE(doc.isValid());
  Document nanDoc = parse("[nan, inf, -inf]", ParseMode::NonFinite);
  // Doubles are cut toward zero, so 3.9 gives 3 and -3.9 gives -3, not -4.
  EXPECT_EQ(doc["pi"].getInt(), 3);
  EXPECT_EQ(doc["neg"].getInt(), -3);
  EXPECT_EQ(doc["s"].getInt(42), 42);
  EXPECT_EQ(doc["i"].getInt(), 7);
  // Doubles outside the target range, and NaN, give the default.
  EXPECT_EQ(doc["big"].getInt(-1), -1);
  EXPECT_EQ(doc["big"].getUint(9), 9u);
  EXPECT_EQ(doc["big"].getInt64(), 10000000000);
  // The maximum uint64 does not fit int64. It has to give the default rather than wrap around to
  // -1.
  EXPECT_EQ(doc["u64"].getInt64(-2), -2);
  EXPECT_EQ(doc["u64"].getUint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(doc["u64"].getInt(-3), -3);
  EXPECT_EQ(doc["neg1"].getUint64(5), 5u);
  EXPECT_EQ(doc["neg1"].getUint(5), 5u);
  EXPECT_EQ(doc["neg"].getUint(6), 6u);
  // The range test must allow for truncation: -0.5 is negative but cuts to 0, which fits, while
  // -3.9 above cuts to -3 and does not.
  EXPECT_EQ(doc["half"].getUint(6), 0u);
  EXPECT_EQ(doc["huge"].getInt64(-4), -4);
  // 1e19 lies between the int64 maximum, about 9.2e18, and the uint64 maximum, about 1.8e19, so
  // one getter succeeds and the other falls back.
  EXPECT_EQ(doc["huge"].getUint64(), 10000000000000000000u);
  // This is exactly 2^64, the smallest double that is too big for uint64. A check against the
  // uint64 maximum converted to double would compare with 2^64 itself, so the bound must be
  // exclusive.
  EXPECT_EQ(doc["two64"].getUint64(8), 8u);
  // 4294967295.5 is above the uint32 maximum yet cuts to exactly that maximum, so it still counts
  // as in range.
  EXPECT_EQ(doc["umax"].getUint(), 4294967295u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(nanDoc[i].getInt(11), 11);
    EXPECT_EQ(nanDoc[i].getUint(12), 12u);
    EXPECT_EQ(nanDoc[i].getInt64(13), 13);
    EXPECT_EQ(nanDoc[i].getUint64(14), 14u);
  }
  // A float can represent infinity, so it passes through here although the integer getters refuse
  // it.
  EXPECT_EQ(nanDoc[1].getFloat(), std::numeric_limits<float>::infinity());

  EXPECT_EQ(doc["i"].getDouble(), 7.0);
  // Neither side is exact: 2^64 - 1 has no double of its own and rounds to 2^64 on both.
  EXPECT_EQ(doc["u64"].getDouble(), 18446744073709551615.0);
  EXPECT_EQ(doc["s"].getDouble(2.5), 2.5);
  EXPECT_EQ(doc["pi"].getFloat(), 3.9f);
  EXPECT_EQ(doc["big"].getFloat(), 1e10f);
  EXPECT_TRUE(doc["pi"].isFloat());
  EXPECT_FALSE(doc["i"].isFloat());
  EXPECT_FALSE(parse("1e39").isFloat());
  // 1e39 is above the float maximum of about 3.4e38. isFloat() denies it, but getFloat() returns a
  // signed infinity and not the default.
  EXPECT_EQ(parse("1e39").getFloat(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(parse("-1e39").getFloat(), -std::numeric_limits<float>::infinity());

  EXPECT_TRUE(doc["t"].getBool(false));
  EXPECT_FALSE(doc["f"].getBool(true));
  // null is not a bool, so the default comes back.
  EXPECT_TRUE(doc["n"].getBool(true));
  EXPECT_TRUE(doc["t"].isTrue());
  EXPECT_FALSE(doc["f"].isTrue());
  EXPECT_TRUE(doc["f"].isBool());
  EXPECT_TRUE(doc["n"].isNull());
  EXPECT_EQ(doc["s"].getString(), "str");
  EXPECT_EQ(doc["i"].getString("dflt"), "dflt");
  EXPECT_EQ(doc["i"].getString(std::string("d2")), "d2");
  EXPECT_EQ(doc["s"].getStringView(), "str");
  // The default is taken by pointer and length, hence two of its three characters.
  EXPECT_EQ(doc["i"].getStringView("xyz", 2), "xy");
  EXPECT_TRUE(doc["s"].isString());

  // An escaped zero is an ordinary character of the string, so lengths must come from the value
  // and not from a search for the terminator.
  Document zeros = parse(R"("a\u0000b")");
  EXPECT_EQ(zeros.getStringView().size(), 3u);
  EXPECT_EQ(zeros.getString(), std::string("a\0b", 3));
}

// A lookup that finds nothing returns a value that does not exist but can be queried further, so
// callers may write a whole path and check once at the end.
TEST(JsonValue, LookupsOnMissingAndWrongTypesChainSafely) {
  Document failed = parse("{broken");
  ASSERT_TRUE(failed.hasParseError());
  EXPECT_FALSE(failed.exists());
  EXPECT_FALSE(failed["a"]["b"][3]["c"].exists());
  EXPECT_EQ(failed["a"].getInt(5), 5);
  // Missing and null are different states: code that looks for an explicit null must not get a
  // match from a failed parse.
  EXPECT_FALSE(failed.isNull());
  EXPECT_FALSE(failed.isObject());
  EXPECT_EQ(failed.size(), 0u);
  EXPECT_EQ(failed.memberCount(), 0u);
  // On a missing value or one of the wrong type, asObject() and asArray() give an empty container,
  // so loops over them run zero times.
  EXPECT_TRUE(failed.asObject().exists());
  EXPECT_TRUE(failed.asObject().isObject());
  EXPECT_TRUE(failed.asArray().isArray());
  EXPECT_FALSE(failed.arrayBegin() != failed.arrayEnd());
  EXPECT_FALSE(failed.memberBegin() != failed.memberEnd());

  Document doc = parse(R"({"a":1,"a":2,"ab":3,"list":[10,20]})");
  EXPECT_EQ(doc["a"].getInt(), 1);  // first match
  EXPECT_EQ(doc["ab"].getInt(), 3);
  EXPECT_FALSE(doc["A"].exists());
  // Names are compared over their full length: this key is 'a' plus a NUL byte and must not match
  // "a".
  EXPECT_FALSE(doc[std::string_view("a\0", 2)].exists());
  // An index applied to an object finds nothing; it does not pick a member by position.
  EXPECT_FALSE(doc[0].exists());
  EXPECT_EQ(doc["list"][1].getInt(), 20);
  EXPECT_FALSE(doc["list"][2].exists());
  EXPECT_FALSE(doc["list"]["x"].exists());
  EXPECT_EQ(doc["list"].asObject().memberCount(), 0u);
  EXPECT_EQ(doc["list"].asArray().size(), 2u);
  Document empty;
  EXPECT_FALSE(empty.exists());
  // A default-made document has no value, yet nothing was parsed, so there is no error to report
  // either.
  EXPECT_FALSE(empty.hasParseError());
  EXPECT_FALSE(empty["x"].exists());
}

TEST(JsonValue, Iterators) {
  Document doc = parse(R"({"x":[1,"two",null],"y":{"k":true}})");
  std::vector<std::string> names;
  for (auto it = doc.memberBegin(); it != doc.memberEnd(); ++it) {
    names.push_back((*it).name());
    // Uses the arrow operator where the line before dereferences with a star, so both forms are
    // covered.
    EXPECT_EQ(it->nameView(), names.back());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(doc.memberBegin()->value().isArray());
  std::vector<std::string> items;
  for (auto it = doc["x"].arrayBegin(); it != doc["x"].arrayEnd(); ++it)
    items.push_back(compact(*it));
  EXPECT_EQ(items, (std::vector<std::string>{"1", "\"two\"", "null"}));
  EXPECT_FALSE(doc["y"].arrayBegin() != doc["y"].arrayEnd());
}

// Edits go through views into the tree, and the arena's block count shows that replaced parts are
// released at once rather than with the document.
TEST(JsonValue, EditingInPlace) {
  // The raw pointer is kept so that the counters can still be read after the arena has been given
  // to the allocator.
  auto* tracked = new TrackingArena();
  DocumentAllocator allocator(tracked);
  {
    const std::string text = R"({"first":1,"second":{"deep":[["a long string value"]]},"third":3})";
    Document doc(text.data(), text.size(), allocator);
    ASSERT_TRUE(doc.isValid());
    const size_t liveBefore = tracked->liveBlocks();
    // setBool releases the subtree it replaces.
    Value second = doc["second"];
    // second is a view, not a copy: the change made through it is visible when the member is
    // looked up again.
    second.setBool(true);
    EXPECT_TRUE(doc["second"].isTrue());
    // The four blocks are the member storage of the replaced object, the element storage of the
    // two nested arrays, and the string, which is too long to sit inside its value. The short name
    // "deep" needs no block.
    EXPECT_EQ(tracked->liveBlocks(), liveBefore - 4);
    // Writing to a missing member does nothing; in particular it does not create the member.
    doc["missing"].setBool(true);
    doc["first"].asArray().setBool(true);  // the shared empty array stays an array
    EXPECT_TRUE(doc["x"].asArray().isArray());

    // removeMember moves the last member into the removed one's place.
    doc.removeMember("first");
    EXPECT_EQ(compact(doc), R"({"third":3,"second":true})");
    doc.removeMember("absent");
    EXPECT_EQ(doc.memberCount(), 2u);

    doc.addMember("added", "value");
    for (int i = 0; i < 40; ++i)
      doc.addMember(("k" + std::to_string(i)).c_str(), std::to_string(i));
    // Two members were left, then one and forty more were added. That many additions also make the
    // member storage grow.
    EXPECT_EQ(doc.memberCount(), 43u);
    EXPECT_EQ(doc["added"].getString(), "value");
    // The name and text passed to addMember were temporaries of the loop, so finding them here
    // shows that the document made its own copies.
    EXPECT_EQ(doc["k39"].getString(), "39");
  }
  // The caller's allocator held the whole tree and got every block back.
  EXPECT_EQ(tracked->liveBlocks(), 0u);

  Document array = parse("[1]");
  // Adding a member to something that is not an object is ignored and must not turn it into one.
  array.addMember("x", "y");
  EXPECT_EQ(compact(array), "[1]");
  Document failed = parse("{");
  failed.addMember("x", "y");
  EXPECT_FALSE(failed.exists());
  Document dupes = parse(R"({"a":1,"b":2,"a":3})");
  // Of two equal names the first is removed, and the last member, here the second "a", moves into
  // its place. The name can therefore still be found afterwards.
  dupes.removeMember("a");
  EXPECT_EQ(compact(dupes), R"({"a":3,"b":2})");
}

TEST(JsonDocument, TreesLiveInPagesAndFailedParsesReleaseTheirPartialTree) {
  TrackingArena parent;
  {
    // The pages come from the counting parent, so a live block there stands for a page and not for
    // a single value.
    DocumentAllocator allocator(new TVQ::PageArena(16384, &parent));
    std::string text = "[";
    for (int i = 0; i < 2000; ++i) {
      text += R"({"name":"a string long enough to be copied","n":)" + std::to_string(i) + "},";
    }
    text += "1]";
    {
      Document doc(text.data(), text.size(), allocator);
      ASSERT_TRUE(doc.isValid());
      // The tree must span several pages, or the release check after this scope would show
      // nothing.
      EXPECT_GT(parent.liveBlocks(), 4u);
    }
    // Every page but the current one went back with its last block.
    EXPECT_EQ(parent.liveBlocks(), 1u);

    // A failure deep inside leaves nothing behind, dangling keys included.
    const std::string broken =
        R"({"a":[1,2,{"b":"long enough to need its own block","c":{"d":[true, @]}}]})";
    for (ParseMode mode : kModes) {
      Document doc(broken.data(), broken.size(), allocator, mode);
      // These checks run while doc is still alive, so the partial tree must have been released by
      // the failed parse itself and not by the destructor.
      EXPECT_EQ(doc.getParseErrorCode(), 3u);
      EXPECT_EQ(parent.liveBlocks(), 1u);
      EXPECT_EQ(static_cast<TVQ::PageArena*>(allocator.getArena())->currentPage()->bytesInUse, 0u);
    }
    // Ends where the value of "c" should begin: the name is already stored but has no partner,
    // which the reader has to complete before the object can be closed and released.
    const std::string dangling = R"({"a":{"b":"long enough to need its own block","c": )";
    Document doc(dangling.data(), dangling.size(), allocator);
    EXPECT_EQ(doc.getParseErrorCode(), 3u);
    EXPECT_EQ(static_cast<TVQ::PageArena*>(allocator.getArena())->currentPage()->bytesInUse, 0u);
  }
  EXPECT_EQ(parent.liveBlocks(), 0u);
}

// The limit concerns how many containers are open around a value. With 3, the number in "[[[1]]]"
// has three around it and is refused at its own offset, 3. An empty container holds no value, so
// "[]" passes with a limit of 1.
TEST(JsonDocument, ExplicitDepthLimit) {
  const struct {
    // In this constructor 0 and -5 act like 1, unlike the flag, where a value of 0 means no limit.
    int32_t maxDepth;
    std::string text;
    uint32_t code;
    size_t offset;
  } cases[] = {
      {3, "[[[1]]]", 18, 3},
      {3, "[[ [ 1]]]", 18, 5},
      {3, "[[1]]", 0, 0},
      {3, R"({"a":{"b":{"c":1}}})", 18, 15},
      {3, R"({"a":{"b":1}})", 0, 0},
      {1, "7", 0, 0},
      {1, "[]", 0, 0},
      {1, "{}", 0, 0},
      {1, "[1]", 18, 1},
      {0, "[1]", 18, 1},
      {-5, "[1]", 18, 1},
      {2, "[1]", 0, 0},
  };
  for (const auto& c : cases) {
    Document doc(c.text.data(), c.text.size(), c.maxDepth);
    EXPECT_EQ(doc.getParseErrorCode(), c.code) << c.text << " max " << c.maxDepth;
    EXPECT_EQ(doc.getErrorOffset(), c.offset) << c.text << " max " << c.maxDepth;
  }
  // The explicit form is strict.
  Document relaxedText("[1,]", 4, 10);
  // The depth of 10 is far from reached; the error comes from the trailing comma.
  EXPECT_EQ(relaxedText.getParseErrorCode(), 3u);
}

TEST(JsonDocument, NoDepthLimitUnlessTheLoadedFlagsSetOne) {
  // The number counts only when both booleans are true; otherwise the result is kNoDepthLimit.
  EXPECT_EQ(detail::resolveMaxDepth(false, false, 3), kNoDepthLimit);
  EXPECT_EQ(detail::resolveMaxDepth(false, true, 3), kNoDepthLimit);
  EXPECT_EQ(detail::resolveMaxDepth(true, false, 3), kNoDepthLimit);
  EXPECT_EQ(detail::resolveMaxDepth(true, true, 3), 3);
  // -1 is passed on unchanged. The reader enforces limits from 1 upward, so this too means no
  // limit.
  EXPECT_EQ(detail::resolveMaxDepth(true, true, -1), -1);
  EXPECT_EQ(DFInt::JsonParserMaxDepth.get(), 1000000);
  EXPECT_FALSE(DFFlag::JsonParserUsesDepthLimit.get());
  for (ParseMode mode : kModes) {
    // 100000 levels would be likely to exhaust the call stack if parsing, or destroying the tree
    // afterwards, used one call per level.
    Document deep = parse(nested(100000, "1"), mode);
    ASSERT_TRUE(deep.isValid()) << deep.getParseErrorCode();
    Value inner = deep;
    for (int i = 0; i < 100000; ++i) inner = inner[size_t{0}];
    EXPECT_EQ(inner.getInt(), 1);
  }
}

// With the flag on, a limit of 3 stops "[[[1]]]" and lets "[[1]]" through, and a value of 0 lifts
// the limit. With the flag off, the 3 is ignored. The child reports through its exit status and a
// line on stderr, because expectations that fail in a child process do not reach the parent.
TEST(JsonDocumentDeathTest, LoadedFlagsSetTheDepthLimit) {
  // Flags cannot be unloaded: the check runs in a child process.
  EXPECT_EXIT(
      {
        Flag::setFlagsLoaded();
        DFFlag::JsonParserUsesDepthLimit.word = 1;
        DFInt::JsonParserMaxDepth.value = 3;
        Document three = parse("[[[1]]]");
        Document two = parse("[[1]]");
        DFInt::JsonParserMaxDepth.value = 0;
        Document unlimited = parse(nested(100010));
        DFInt::JsonParserMaxDepth.value = 3;
        DFFlag::JsonParserUsesDepthLimit.word = 0;
        Document flagOff = parse(nested(100010));
        const bool ok = three.getParseErrorCode() == 18 && three.getErrorOffset() == 3 &&
                        two.isValid() && unlimited.isValid() && flagOff.isValid();
        std::fprintf(stderr, ok ? "depth rules hold\n" : "depth rules broken\n");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "depth rules hold");
}

TEST(JsonDocument, AdoptionAndMoves) {
  auto* allocator = new DocumentAllocator();
  RapidDocument raw(allocator);
  raw.Parse(R"({"adopted":[1,2,3]})");
  // The tree's memory comes from this allocator, so it is handed over together with the raw
  // document.
  Document adopted(std::move(raw), allocator);
  ASSERT_TRUE(adopted.isValid());
  EXPECT_EQ(adopted["adopted"][2].getInt(), 3);

  RapidDocument bad;
  bad.Parse("[1,");
  // An error found by rapidjson's own parser must survive adoption and show like one from this
  // reader.
  Document adoptedError(std::move(bad));
  EXPECT_TRUE(adoptedError.hasParseError());
  EXPECT_FALSE(adoptedError.exists());

  Document moved(std::move(adopted));
  // Reading the source after the move is intended: it must act like an empty document, with no
  // value, no error and no raw document.
  EXPECT_FALSE(adopted.exists());
  EXPECT_FALSE(adopted.hasParseError());
  EXPECT_EQ(adopted.getRapidDocument(), nullptr);
  EXPECT_EQ(moved["adopted"].size(), 3u);

  Document target = parse("[\"old\"]");
  // The target already holds a tree, which the assignment has to replace.
  target = std::move(moved);
  EXPECT_EQ(target["adopted"][0].getInt(), 1);
  EXPECT_FALSE(moved.exists());
  Document failedSource = parse("[");
  target = std::move(failedSource);
  EXPECT_TRUE(target.hasParseError());
  // The error moves with the document, so the source is left without one.
  EXPECT_FALSE(failedSource.hasParseError());
}

TEST(JsonDocument, StringsAndEscapes) {
  const struct {
    const char* text;
    std::string value;
  } cases[] = {
      {R"("")", ""},
      {R"("plain text")", "plain text"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\udc00")", "\xed\xb0\x80"},
      {"\"raw \xc3\xa9 bytes\"", "raw \xc3\xa9 bytes"},
      {R"("a long string with one escape at the end: \n")",
       "a long string with one escape at the end: \n"},
  };
  for (const auto& c : cases) {
    Document doc = parse(c.text);
    ASSERT_TRUE(doc.isValid()) << c.text;
    EXPECT_EQ(doc.getString(), c.value) << c.text;
    // Names take the same decoding path but are handed to the document by a different call, so
    // each text is tried as a name too.
    Document key = parse(std::string("{") + c.text + ":1}");
    ASSERT_TRUE(key.isValid()) << c.text;
    EXPECT_EQ(key.memberBegin()->name(), c.value);
  }
}

}  // namespace
}  // namespace ZVT::json
