// Text functions on std::string: ASCII case mapping, replacement and the
// edit distance between two byte strings.
#pragma once

#include <cstdint>
#include <string>

#include "base/runtime/string_slice.h"

namespace ZVT {

// A copy of `text` with A-Z mapped to a-z / a-z to A-Z; other bytes unchanged.
std::string toLowerAscii(StringSlice text);
std::string toUpperAscii(StringSlice text);

// `text` without the space, tab, line feed, vertical tab, form feed and
// carriage return characters at either end (a view into `text`).
StringSlice trimAsciiBlanks(StringSlice text);

// Replaces every occurrence of `needle` in `text`, left to right; the search
// goes on after each inserted replacement, so a replacement that contains the
// needle is not replaced again. An empty needle changes nothing.
void replaceAll(std::string& text, StringSlice needle, StringSlice replacement);

// The unrestricted Damerau–Levenshtein distance of two byte strings: the
// fewest insertions, deletions, substitutions and transpositions of adjacent
// bytes (each costing 1) that turn `a` into `b`. Uses O(|a| × |b|) memory
// after the common prefix and suffix are stripped.
uint64_t damerauLevenshteinDistance(StringSlice a, StringSlice b);

}  // namespace ZVT
