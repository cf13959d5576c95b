#include "base/runtime/string_util.h"

#include <algorithm>
#include <vector>

namespace ZVT {

std::string toLowerAscii(StringSlice text) {
  std::string out = text.toString();
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

std::string toUpperAscii(StringSlice text) {
  std::string out = text.toString();
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  return out;
}

StringSlice trim(StringSlice text, StringSlice characters) {
  const uint64_t first = text.findFirstNotOf(characters);
  // The slice's own (pointer, length) constructor would turn null into "".
  if (first == StringSlice::npos) return std::string_view(text.end(), 0);
  return text.substr(first, text.findLastNotOf(characters) - first + 1);
}

bool equalsIgnoreCase(StringSlice a, StringSlice b) {
  return a.size() == b.size() && a.startsWithInsensitive(b);
}

void replaceAll(std::string& text, StringSlice needle, StringSlice replacement) {
  // An empty needle matches at every position, also right after each
  // replacement, so the loop would never end.
  if (needle.empty()) return;
  for (uint64_t at = StringSlice(text).find(needle, 0); at != StringSlice::npos;
       at = StringSlice(text).find(needle, at + replacement.size())) {
    text.replace(static_cast<size_t>(at), static_cast<size_t>(needle.size()), replacement.data(),
                 static_cast<size_t>(replacement.size()));
  }
}

uint64_t damerauLevenshteinDistance(StringSlice a, StringSlice b) {
  uint64_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  a = a.substr(prefix);
  b = b.substr(prefix);
  uint64_t suffix = 0;
  while (suffix < a.size() && suffix < b.size() &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  a = a.substr(0, a.size() - suffix);
  b = b.substr(0, b.size() - suffix);
  const uint64_t la = a.size();
  const uint64_t lb = b.size();
  if (la == 0) return lb;
  if (lb == 0) return la;

  // Lowrance–Wagner: row i + 1, column j + 1 holds the distance of the first
  // i bytes of a and the first j of b; row and column 0 are "infinity".
  const uint64_t infinity = la + lb;
  const uint64_t width = lb + 2;
  std::vector<uint64_t> h((la + 2) * width, infinity);
  auto at = [&](uint64_t row, uint64_t column) -> uint64_t& { return h[row * width + column]; };
  for (uint64_t i = 0; i <= la; ++i) at(i + 1, 1) = i;
  for (uint64_t j = 0; j <= lb; ++j) at(1, j + 1) = j;

  // Per byte value, the last row of a in which it occurred.
  uint64_t lastRow[256] = {};
  for (uint64_t i = 1; i <= la; ++i) {
    uint64_t lastMatchColumn = 0;
    const auto ca = static_cast<unsigned char>(a[i - 1]);
    for (uint64_t j = 1; j <= lb; ++j) {
      const auto cb = static_cast<unsigned char>(b[j - 1]);
      const uint64_t i1 = lastRow[cb];
      const uint64_t j1 = lastMatchColumn;
      uint64_t cost = 1;
      if (ca == cb) {
        cost = 0;
        lastMatchColumn = j;
      }
      at(i + 1, j + 1) = std::min({at(i, j) + cost, at(i + 1, j) + 1, at(i, j + 1) + 1,
                                   at(i1, j1) + (i - i1 - 1) + 1 + (j - j1 - 1)});
    }
    lastRow[ca] = i;
  }
  return at(la + 1, lb + 1);
}

}  // namespace ZVT
