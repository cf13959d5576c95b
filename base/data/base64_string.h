// Base64 text held in a string: the whole-string forms of the stream coders
// in hex_base64.h, and the character classes of the decoder.
#pragma once

#include <cstddef>
#include <string>

namespace ZVT {

// Replaces `out` by the standard Base64 text of `length` bytes at `bytes`
// ("=" padding to a multiple of four characters, no line breaks); the empty
// text for a length of 0. The previous content of `out` is released.
void base64EncodeToString(const void* bytes, size_t length, std::string& out);

// Replaces `out` by the bytes that the stream decoder gives for the text.
// Problems are not reported: characters outside the alphabet are skipped,
// decoding ends after a padded group or at a leading "=", and a final group
// of one to three characters without padding adds nothing.
void base64DecodeToString(const char* text, size_t length, std::string& out);

// 0-25 for "A"-"Z", 26-51 for "a"-"z", 52-61 for "0"-"9", 62 for "+", 63 for
// "/", -1 for "=", -2 for every other byte ("-" and "_" included).
constexpr int base64CharValue(char c) noexcept {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u >= 'A' && u <= 'Z') return u - 'A';
  if (u >= 'a' && u <= 'z') return u - 'a' + 26;
  if (u >= '0' && u <= '9') return u - '0' + 52;
  if (u == '+') return 62;
  if (u == '/') return 63;
  if (u == '=') return -1;
  return -2;
}

}  // namespace ZVT
