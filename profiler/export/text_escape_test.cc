/*
 * Checks the text routines against tables of bytes and expected results, then against real
 * parsers. The tables cover the lenient decoder, the escaper built on it and the strict
 * truncation, which disagree on purpose about overlong forms and surrogates. The last two tests
 * hand the escaped text to python3 and node and compare what these read back with the original
 * bytes, so both programs have to be installed where the tests run.
 */
#include "profiler/export/text_escape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/process/program_test_util.h"

namespace {

// The expected length matters as much as the code point: the overlong pair C0 80 gives code point
// 0 with length 2, while the end of the text gives 0 with length 0. For C3 A9 the value is 3
// shifted left by 6, plus 0x29, which is 0xE9.
TEST(TextEscapeTest, DecodesOneCodePointPerSequence) {
  struct Case {
    std::string bytes;
    size_t position;
    uint32_t codePoint;
    uint32_t length;
  };
  // Some literals are split before an 'a' because a hex escape takes in as many hex digits as
  // follow it.
  const Case cases[] = {
      {"", 0, 0, 0},
      {"a", 0, 'a', 1},
      {"\x7F", 0, 0x7F, 1},
      {"\xC3\xA9", 0, 0xE9, 2},
      {"x\xC3\xA9", 1, 0xE9, 2},
      {"\xE2\x80\xA8", 0, 0x2028, 3},
      {"\xEF\xBF\xBF", 0, 0xFFFF, 3},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      // Overlong forms and surrogates decode as they stand.
      {"\xC0\x80", 0, 0, 2},
      {"\xE0\x80\xAF", 0, 0x2F, 3},
      {"\xED\xA0\x80", 0, 0xD800, 3},
      {"\xF7\xBF\xBF\xBF", 0, 0x1FFFFF, 4},
      // No lead byte, or a continuation missing: U+FFFD for one byte.
      {"\x80", 0, 0xFFFD, 1},
      {"\xBF"
       "a",
       0, 0xFFFD, 1},
      {"\xF8\x80\x80\x80", 0, 0xFFFD, 1},
      {"\xFF", 0, 0xFFFD, 1},
      {"\xC3", 0, 0xFFFD, 1},
      {"\xC3"
       "a",
       0, 0xFFFD, 1},
      {"\xE2\x80", 0, 0xFFFD, 1},
      {"\xF0\x9F\x98", 0, 0xFFFD, 1},
      {"\xF0\x9F\x98"
       "a",
       0, 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    // The low half of the result is the code point, the high half the bytes consumed.
    const uint64_t value = MicroProfileDecodeUtf8(c.bytes.c_str(), c.position);
    EXPECT_EQ(static_cast<uint32_t>(value), c.codePoint) << testing::PrintToString(c.bytes);
    EXPECT_EQ(static_cast<uint32_t>(value >> 32), c.length) << testing::PrintToString(c.bytes);
  }
}

TEST(TextEscapeTest, EscapesCodePointsAndTexts) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text 09 ~", "plain text 09 ~"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x01\x0B\x1F\x7F", "\\u0001\\u000B\\u001F\\u007F"},
      {"\"'\\", "\\\"\\'\\\\"},
      {"\xC3\xA9", "\\u00E9"},
      {"\xC2\x9F\xC2\xA0", "\\u009F\\u00A0"},
      {"\xEF\xBF\xBF", "\\uFFFF"},
      {"\xF0\x9F\x98\x80", "\\u{1F600}"},
      // Nothing can end the script element, start an entity or a line.
      {"</script><script>alert(1)</script>",
       "\\u003C/script\\u003E\\u003Cscript\\u003Ealert(1)\\u003C/script\\u003E"},
      {"a&amp;b", "a\\u0026amp;b"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      // Every invalid byte is one U+FFFD, and the next byte stands alone.
      {"\x80"
       "a",
       "\\uFFFDa"},
      {"\xC3"
       "a",
       "\\uFFFDa"},
      {"\xE2\x80", "\\uFFFD\\uFFFD"},
      {"\xFF\xFE", "\\uFFFD\\uFFFD"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MicroProfileJsEscapeUtf8(c.text.c_str()), c.escaped)
        << testing::PrintToString(c.text);
  EXPECT_EQ(MicroProfileJsEscapeUtf8(nullptr), "");
  EXPECT_EQ(MicroProfileJsEscapeChar(0x10FFFF), "\\u{10FFFF}");
  // Within a text, code point 0 reaches the escaper through an overlong form such as C0 80, since
  // a plain NUL ends the walk.
  EXPECT_EQ(MicroProfileJsEscapeChar(0), "\\u0000");
}

TEST(TextEscapeTest, TruncatesAtFirstInvalidSequence) {
  struct Case {
    std::string bytes;
    std::string kept;
  };
  // Cases sit on both sides of each limit: F4 8F BF BF is U+10FFFF and stays, F4 90 80 80 is one
  // above and goes. E0 9F BF is an overlong U+07FF, and ED A0 80 is the first surrogate.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEE\x80\x80", "\xEE\x80\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a\xC0\x80"
       "b",
       "a"},
      {"a\xC1\xBF", "a"},
      {"ab\xE0\x9F\xBF", "ab"},
      {"\xED\xA0\x80", ""},
      {"x\xED\xBF\xBF", "x"},
      {"a\xF0\x8F\xBF\xBF", "a"},
      {"a\xF4\x90\x80\x80", "a"},
      {"a\xF5\x80\x80\x80", "a"},
      {"a\x80", "a"},
      {"a\xF8", "a"},
      {"a\xC3"
       "b",
       "a"},
      {"a\xE2\x82", "a"},
      {"ab\xF0\x9F\x98", "ab"},
  };
  for (const Case& c : cases) {
    // The routine writes into its argument, so it gets a copy. The string's own size does not
    // change, hence the comparison through c_str().
    std::string text = c.bytes;
    MicroProfileTruncateInvalidUtf8(text.data());
    EXPECT_EQ(std::string(text.c_str()), c.kept) << testing::PrintToString(c.bytes);
  }
  MicroProfileTruncateInvalidUtf8(nullptr);
}

// A text with every kind of character the escaper treats apart.
const char kMixedText[] =
    "timer \"a\\b\"\t\r\n\x01\x1F\x7F \xC3\xA9 \xE2\x80\xA8\xE2\x80\xA9 \xEF\xBF\xBF "
    "</script><b>x & y";

// JSON reads the double-quoted form back to the original text (JSON has no
// \' and no \u{...}; the text holds neither).
TEST(TextEscapeTest, JsonReadsTheEscapedTextBack) {
  const std::string quoted = "\"" + MicroProfileJsEscapeUtf8(kMixedText) + "\"";
  // Decoding the input as ASCII makes the program fail on an unescaped byte above 0x7F. Output
  // goes through the byte buffer, so the carriage return and newline in the text are not
  // translated.
  const ZVT::platform::testing::ProgramResult result = ZVT::platform::testing::runProgram(
      {"python3", "-c",
       "import json, sys\n"
       "text = json.loads(sys.stdin.buffer.read().decode('ascii'))\n"
       "sys.stdout.buffer.write(text.encode('utf-8'))\n"},
      quoted, 30000);
  // Stops here on failure and shows the program's own error text, as its output would mean
  // nothing.
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.output, kMixedText);
}

// In a page's script, either quote, with a single quote and a character
// above U+FFFF inside, the literal is the original text and ends nothing.
TEST(TextEscapeTest, ScriptLiteralIsTheOriginalText) {
  // Adds the two things that the JSON test has to leave out: a single quote and a character above
  // U+FFFF.
  const std::string text = std::string(kMixedText) + " it's \xF0\x9F\x98\x80";
  const std::string escaped = MicroProfileJsEscapeUtf8(text.c_str());
  EXPECT_EQ(escaped.find('<'), std::string::npos);
  EXPECT_EQ(escaped.find('>'), std::string::npos);
  EXPECT_EQ(escaped.find('&'), std::string::npos);
  // The same escaped text stands in both kinds of quotes, so a quote left bare would break one of
  // the literals.
  const std::string script = "const a = \"" + escaped + "\"; const b = '" + escaped +
                             "';\n"
                             "if (a !== b) throw new Error('quotes differ');\n"
                             "process.stdout.write(Buffer.from(a, 'utf8'));\n";
  const ZVT::platform::testing::ProgramResult result =
      ZVT::platform::testing::runProgram({"node", "-e", script}, "", 30000);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.output, text);
}

}  // namespace
