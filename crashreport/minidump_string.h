// MINIDUMP_STRING texts are UTF-16; the rest of the library keeps UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace crashpad {

// Malformed UTF-8 becomes U+FFFD, one per bad byte.
std::u16string Utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace crashpad
