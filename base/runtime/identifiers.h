// Small process identifiers and the hex-text decoder: the short log-file
// identifier, the build's architecture code and hexadecimal text to bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ZVT {

// The environment variable whose value joins the log-file identifier.
inline constexpr const char kLogFileIdentifierVariable[] = "ZVT_VANTRY_LOG_FILE_IDENTIFIER";

// The process's log-file identifier, made once: five lower-case hexadecimal
// digits of a new random identifier; when ZVT_VANTRY_LOG_FILE_IDENTIFIER is
// set, followed by its value, the whole cut to 50 characters (counting a
// "_" between the two) and stripped of every character that is not an ASCII
// letter or digit. Every call returns the same text.
std::string getLogFileIdentifier();

// Decodes hexadecimal text (0-9, a-f, A-F) into (length + 1) / 2 bytes, high
// nibble first; for an odd length the first character alone gives the first
// byte. False on any other character; `out` then holds the bytes decoded so
// far, the rest zero.
bool hexToBytes(std::string_view text, std::vector<uint8_t>& out);
// The bytes, or none when the text is not hexadecimal.
std::vector<uint8_t> hexToBytesOrEmpty(std::string_view text);

namespace SystemUtil {
// The architecture code of this build: 2, x86_64.
int getBinaryArchitecture();
}  // namespace SystemUtil

}  // namespace ZVT
