/*
 * Makes, formats and reads 16-byte GUIDs and their ZVT-prefixed form. Random bytes get their
 * version and variant bits in generate, pass through format, and the other random forms reuse that
 * text. Name-based GUIDs skip the byte form: digest digits go straight into a braced template. The
 * readers and shape checks share hexValue, so they accept digits of either case.
 */
#include "base/runtime/guid.h"

#include <cctype>
#include <locale>
#include <random>

#include "base/data/crypto.h"

namespace ZVT::Guid {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDash(size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

// The 36-character dashed pattern.
bool matchesPattern(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isDash(i) ? text[i] != '-' : hexValue(text[i]) < 0) return false;
  }
  return true;
}

// 16 bytes of the kernel's cryptographic random source.
Bytes randomBytes() {
  Bytes bytes{};
  std::random_device device("getentropy");
  for (size_t i = 0; i < bytes.size(); i += 4) {
    const uint32_t word = device();
    // Each 32-bit word fills four bytes, lowest first: 0x04030201 is stored as 01 02 03 04.
    for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  return bytes;
}

}  // namespace

std::string generate(bool braces) {
  Bytes bytes = randomBytes();
  // A random (version 4) UUID of the RFC 4122 variant.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  // Byte 6 is now 0x40 to 0x4F and byte 8 is 0x80 to 0xBF, so the unbraced text has 4 at position
  // 14 and 8, 9, a or b at position 19.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text = format(bytes, braces);
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  ctype.tolower(text.data(), text.data() + text.size());
  return text;
}

std::string generateString() { return generate(false); }

std::string generateBraced() { return generate(true); }

std::string generatePrefixedId() {
  // The 3 + 38 characters lose 6 and leave 35; erasing from the back keeps the smaller positions
  // valid.
  std::string id = "ZVT" + generate(true);
  // The closing brace, the four dashes and the opening brace, from the back.
  for (size_t position : {40, 27, 22, 17, 12, 3}) id.erase(position, 1);
  return id;
}

std::string generateFromText(std::string_view text) {
  const std::string h = Crypto::blake2bHex(text.data(), text.size(), 16);
  std::string guid = "{01020304-0506-0708-0910-111213141516}";
  size_t digit = 0;
  // The opening brace shifts the pattern by one, so guid[9] is tested as dash position 8.
  for (size_t i = 1; i <= 36 && digit < h.size(); ++i) {
    if (!isDash(i - 1)) guid[i] = h[digit++];
  }
  return guid;
}

std::string format(const Bytes& bytes, bool braces) {
  std::string text;
  text.reserve(38);
  if (braces) text += '{';
  for (size_t i = 0; i < bytes.size(); ++i) {
    text += kLowerDigits[bytes[i] >> 4];
    text += kLowerDigits[bytes[i] & 0x0F];
    if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
  }
  if (braces) text += '}';
  return text;
}

bool parse(std::string_view text, Bytes& bytes) {
  bytes.fill(0);
  size_t digits = 0;
  for (char c : text) {
    if (c == '-' || c == '{' || c == '}') continue;
    const int v = hexValue(c);
    // A 33rd digit is refused here, before it could index bytes[16].
    if (v < 0 || digits == 32) return false;
    // The OR needs the zeroed array: for "0f", 0x00 is stored first, then 0x0F.
    bytes[digits / 2] = static_cast<uint8_t>(bytes[digits / 2] | (digits % 2 == 0 ? v << 4 : v));
    ++digits;
  }
  return digits == 32;
}

std::string toPrefixedId(const Bytes& bytes) {
  std::string text = "ZVT";
  for (uint8_t b : bytes) {
    text += kUpperDigits[b >> 4];
    text += kUpperDigits[b & 0x0F];
  }
  return text;
}

bool fromPrefixedId(std::string_view text, Bytes& bytes) {
  // The last digit read is at 4 + 2 * 15 = 34, so 35 characters are needed.
  if (text.size() <= 34) return false;
  Bytes read{};
  for (size_t i = 0; i < read.size(); ++i) {
    const int high = hexValue(text[3 + 2 * i]);
    const int low = hexValue(text[4 + 2 * i]);
    if (high < 0 || low < 0) return false;
    read[i] = static_cast<uint8_t>((high << 4) | low);
  }
  bytes = read;
  return true;
}

bool isGuidText(std::string_view text) { return matchesPattern(text); }

bool isBracedGuidText(std::string_view text) {
  // The length test comes first because front() and back() need a non-empty view.
  return text.size() == 38 && text.front() == '{' && text.back() == '}' &&
         matchesPattern(text.substr(1, 36));
}

}  // namespace ZVT::Guid
