// Small text routines of the capture exports: decoding one UTF-8 code point,
// escaping text for a JavaScript string literal inside an HTML page, and
// cutting a string read out of a raw capture at its first invalid UTF-8
// sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Decodes the code point at text[position]: the code point in the low 32
// bits, the bytes consumed in the high 32 bits. A NUL gives 0 (length 0). A
// byte that starts no sequence, or a sequence missing a continuation byte,
// gives U+FFFD with length 1. Overlong forms and surrogates decode as they
// are. Reads stop at the first byte that is not a continuation, so a
// NUL-terminated text is never read past its end.
uint64_t MicroProfileDecodeUtf8(const char* text, size_t position);

// The escaped form of one code point for a JavaScript string literal, quoted
// with either quote. Besides the quotes, backslash and control characters,
// '<', '>' and '&' are written as \u escapes, so that no text can close the
// page's <script> element or start an entity, and so is everything from
// U+007F up (U+2028 and U+2029 end a line in older script engines). Code
// points above U+FFFF are written as \u{X}.
std::string MicroProfileJsEscapeChar(uint32_t codePoint);

// The escaped form (without surrounding quotes) of the NUL-terminated UTF-8
// text; every byte that starts no valid sequence comes out as the escape of
// U+FFFD. A null text gives the empty string.
std::string MicroProfileJsEscapeUtf8(const char* text);

// Writes a NUL at the first byte that does not start a well-formed UTF-8
// sequence (overlong forms, surrogates, values above U+10FFFF and sequences
// cut by the end are not well-formed); a null pointer is ignored.
void MicroProfileTruncateInvalidUtf8(char* text);
