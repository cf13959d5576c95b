// Text functions on std::string: ASCII case mapping and comparison,
// trimming, replacement, joining and the edit distance between two byte
// strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/runtime/string_slice.h"

namespace ZVT {

// A copy of `text` with A-Z mapped to a-z / a-z to A-Z; other bytes unchanged.
std::string toLowerAscii(StringSlice text);
std::string toUpperAscii(StringSlice text);

// Same length and the same bytes with A-Z folded onto a-z; no other byte
// folds. (StringSlice::startsWithInsensitive is the prefix test.)
bool equalsIgnoreCase(StringSlice a, StringSlice b);

// `text` without the space, tab, line feed, vertical tab, form feed and
// carriage return characters at either end (a view into `text`). Usable
// in constant expressions, for lists checked at compile time.
constexpr StringSlice trimAsciiBlanks(StringSlice text) {
  const auto isBlank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const char* first = text.begin();
  const char* last = text.end();
  while (first != last && isBlank(*first)) ++first;
  while (last != first && isBlank(last[-1])) --last;
  return StringSlice(first, static_cast<uint64_t>(last - first));
}
// `text` without the bytes of `characters` at either end (a view into it;
// one with null data stays so, so that an absent text stays absent).
StringSlice trim(StringSlice text, StringSlice characters);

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

namespace TVQ {

// The strings of `parts` with `separator` between each two; empty for an
// empty range. Room for the result is reserved once.
template <class Range>
std::string joinStrings(const Range& parts, std::string_view separator) {
  size_t total = 0;
  size_t n = 0;
  for (const auto& part : parts) {
    total += std::string_view(part).size();
    ++n;
  }
  std::string out;
  if (n == 0) return out;
  out.reserve(total + (n - 1) * separator.size());
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out.append(separator);
    out.append(std::string_view(part));
    first = false;
  }
  return out;
}

}  // namespace TVQ
