// Unicode simple case folding (the C and S mappings of the Unicode Character
// Database), for comparing texts without regard to case.
#pragma once

#include <cstdint>
#include <string>

#include "base/runtime/string_slice.h"

namespace ZVT::Unicode {

// The simple case folding of a code point: A-Z to a-z below 128, the folding
// table above; a code point without a folding is returned as it is.
uint32_t foldCase(uint32_t codePoint);

// Folds every well-formed UTF-8 character of `bytes` (the encoded length may
// change). A byte that does not start a valid sequence (a stray continuation
// byte, 0xF8-0xFF, a truncated, overlong or surrogate sequence, a value above
// U+10FFFF) is copied as it is and decoding resumes at the next byte.
std::string foldCaseUtf8(StringSlice bytes);

}  // namespace ZVT::Unicode
