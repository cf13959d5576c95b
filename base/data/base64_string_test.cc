#include "base/data/base64_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/program_test_util.h"

namespace {

// Bytes that are not a repeating pattern of period 3, so a group written in
// the wrong place or twice shows in the text.
std::string patternBytes(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + 3 + i / 251) & 255);
  return bytes;
}

TEST(Base64String, Rfc4648Vectors) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  // RFC 4648 section 10.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = "previous content";
    ZVT::base64EncodeToString(c.bytes, std::char_traits<char>::length(c.bytes), text);
    EXPECT_EQ(text, c.text);
    std::string bytes = "previous content";
    ZVT::base64DecodeToString(text.data(), text.size(), bytes);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(Base64String, DecodingIsLenientAndSilent) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar"},  // line breaks skipped
      {" Z m 9 v ", "foo"},
      {"Zm8=Zm9v", "fo"},  // nothing after a padded group
      {"Zg==Zm9v", "f"},
      {"Zm9vYm", "foo"},  // a final group without padding adds nothing
      {"Zm9vY", "foo"},
      {"Zm9vYmE", "foo"},
      {"=Zm9v", ""},
      {"====", ""},
      {"Zm9v=Zm9v", "foo"},  // a group that begins with "=" ends the text
      {"Zm9vZ=9v", "foo"},   // "=" in second place ends it without output
      {"Zg=", "f"},          // a single "=" in third place is enough
      {"Zg=xZm9v", "f"},
      {"Zg = = Zm9v", "f"},
      {"Zm8 =", "fo"},
      {"Zm9v\xff\x80Ym\xc3\xa9"
       "Fy",
       "foobar"},  // bytes above 127 are skipped
      {"Z", ""},
      {"\r\n\t ", ""},
      {"Zm-9_v", "foo"},  // the URL-safe characters are not decoded here
      {std::string("Zm\0"
                   "9v",
                   5),
       "foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "x";
    ZVT::base64DecodeToString(c.text.data(), c.text.size(), out);
    EXPECT_EQ(out, c.bytes);
  }
}

// Every length modulo 3, across the coders' 3072-byte input blocks, against
// python3's base64 module; and python3's line-broken form (76 characters a
// line) decodes to the same bytes, its breaks falling inside groups.
TEST(Base64String, AgreesWithPython) {
  const std::vector<size_t> lengths = {1,    2,    3,    4,    5,    3070, 3071, 3072,
                                       3073, 3074, 6143, 6144, 6145, 6146, 20000};
  std::string input;
  for (size_t n : lengths) input += std::to_string(n) + "\n";
  const auto result = ZVT::platform::testing::runProgram(
      {"python3", "-c",
       "import base64,sys\n"
       "for line in sys.stdin.read().split():\n"
       "    n=int(line)\n"
       "    b=bytes(((i*7+3+i//251)&255) for i in range(n))\n"
       "    print(base64.b64encode(b).decode())\n"
       "    print(base64.encodebytes(b).decode().replace('\\n','\\r'))\n"},
      input, 20000);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = result.output.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(result.output.substr(at, end - at));
  ASSERT_EQ(lines.size(), 2 * lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE(lengths[i]);
    const std::string bytes = patternBytes(lengths[i]);
    std::string text = "previous content";
    ZVT::base64EncodeToString(bytes.data(), bytes.size(), text);
    EXPECT_EQ(text, lines[2 * i]);
    std::string decoded = "previous content";
    ZVT::base64DecodeToString(text.data(), text.size(), decoded);
    EXPECT_EQ(decoded, bytes);
    const std::string& broken = lines[2 * i + 1];
    ZVT::base64DecodeToString(broken.data(), broken.size(), decoded);
    EXPECT_EQ(decoded, bytes);
  }
}

TEST(Base64String, CharacterValues) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const size_t at = alphabet.find(ch);
    const int expected = ch == '='                           ? -1
                         : at == std::string::npos || c == 0 ? -2
                                                             : static_cast<int>(at);
    EXPECT_EQ(ZVT::base64CharValue(ch), expected) << c;
  }
  EXPECT_EQ(ZVT::base64CharValue('-'), -2);
  EXPECT_EQ(ZVT::base64CharValue('_'), -2);
}

}  // namespace
