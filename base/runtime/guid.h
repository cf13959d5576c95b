// GUID texts and the "ZVT"-prefixed identifiers.
//
// A GUID is 16 bytes; its text is 8-4-4-4-12 hexadecimal digits with dashes
// after bytes 3, 5, 7 and 9, optionally in braces. Random GUIDs are version-4
// UUIDs from the system's cryptographic random source; name-based ones are
// built from a BLAKE2b digest of the name. A prefixed identifier is "ZVT"
// followed by 32 hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ZVT::Guid {

using Bytes = std::array<uint8_t, 16>;

// A new random GUID text in lower case, in braces when `braces` is true.
std::string generate(bool braces);
// generate(false) and generate(true).
std::string generateString();
std::string generateBraced();

// "ZVT" followed by the 32 lower-case digits of a new random GUID.
std::string generatePrefixedId();

// A braced GUID text derived from `text`: the same text always gives the
// same GUID (the 16-byte BLAKE2b digest of the text, laid into the GUID's
// digit positions in order).
std::string generateFromText(std::string_view text);

// The bytes as a GUID text with lower-case digits, optionally in braces.
std::string format(const Bytes& bytes, bool braces);
// Reads a GUID text: "-", "{" and "}" are skipped anywhere, every other
// character must be a hexadecimal digit of either case; true only when
// exactly 32 digits were read. `bytes` is zeroed first and holds the digits
// read so far, high nibble first.
bool parse(std::string_view text, Bytes& bytes);

// "ZVT" followed by the bytes as 32 upper-case digits.
std::string toPrefixedId(const Bytes& bytes);
// Reads the 32 digits after a 3-character prefix (the prefix itself is not
// checked; characters after the 35th are ignored). False, leaving `bytes`
// alone, for a text of 34 characters or fewer or a non-hexadecimal
// character among the 32.
bool fromPrefixedId(std::string_view text, Bytes& bytes);

// Exactly 36 characters: 8 hex digits, "-", 4, "-", 4, "-", 4, "-", 12.
bool isGuidText(std::string_view text);
// Exactly 38 characters: "{", the pattern above, "}".
bool isBracedGuidText(std::string_view text);

}  // namespace ZVT::Guid
