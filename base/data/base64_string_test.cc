#include "base/data/base64_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
