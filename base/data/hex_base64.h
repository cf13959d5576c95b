// Text encodings of byte strings: hexadecimal, standard Base64 (RFC 4648
// section 4, "=" padding, no line breaks), its URL-safe variant, and the two
// stream coders every Base64 text of the library goes through.
//
// The stream coders write through a std::streambuf's put area (overflow when
// it is full); once the buffer refuses a character nothing more is written,
// but the input is still consumed to its end. A null buffer takes nothing.
//
// The decoder is lenient where the library's stored texts need it: bytes
// outside the alphabet are skipped wherever they stand, decoding ends after
// a padded group, and a final group without padding gives no bytes. It
// reports through the two state bits only (see base64DecodeToStream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <streambuf>
#include <string>
#include <vector>

namespace ZVT {

// Encodes `groups` whole groups of three bytes at `in` as their 4 x groups
// Base64 characters at `out` (no padding); returns the end of the
// characters. For stages that own their output room.
char* base64EncodeGroups(const uint8_t* in, size_t groups, char* out);

// Encodes [begin, end) as Base64 into `out`; returns `end`.
const uint8_t* base64EncodeToStream(const uint8_t* begin, const uint8_t* end, std::streambuf* out);

// Decodes Base64 text [begin, end) into `out` group by group and returns
// where it stopped. `state` gains:
//  - eofbit and failbit when the text ends inside the first three
//    characters of a group (a final newline after whole groups counts);
//  - eofbit alone when it ends before a group's fourth character, or right
//    after a single "=" in third place;
//  - failbit when a group's first or second character is "=" (decoding stops
//    at that "=").
// A group whose third or fourth character is "=" gives its one or two bytes
// and ends the decoding after the padding. Nothing is set when the text ends
// on a group boundary.
const char* base64DecodeToStream(const char* begin, const char* end, std::streambuf* out,
                                 std::ios_base::iostate& state);

}  // namespace ZVT

namespace ZVT::Crypto {

// Two characters per byte, high nibble first, lower case when `lowerCase` is
// non-zero; nothing for a length of zero or less. No terminating zero.
void toHex(const void* data, int length, char* out, int lowerCase);
// The same as a string of 2 x length characters.
std::string toHex(const void* data, size_t length, bool lowerCase);

// Standard Base64 text; empty for a null pointer or a zero length.
std::string base64Encode(const void* data, size_t length);
// The bytes the stream decoder gives for the text (its state bits are not
// reported): whatever was decoded before it stopped.
std::vector<uint8_t> base64Decode(const char* text, size_t length);

// Base64 with "-" for "+" and "_" for "/", without "=" padding.
std::string base64UrlEncode(const void* data, size_t length);
// Decodes the URL-safe alphabet (the standard one is accepted too). Missing
// padding is restored first, so every output of base64UrlEncode decodes back
// to its bytes; a null text is the empty text.
std::vector<uint8_t> base64UrlDecode(const char* text, size_t length);

// ROT13 of the ASCII letters; every other byte is copied.
std::string rot13(const char* text, size_t length);

// For each of `count` pairs writes the low byte of a, then of b; then
// a = (a >> 8) + b and b = (b << 8) + a (the new a), modulo 2^32.
void fillBytePairs(uint8_t* out, uint32_t a, uint32_t b, size_t count);

}  // namespace ZVT::Crypto
