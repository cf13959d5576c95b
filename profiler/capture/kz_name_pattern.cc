/*
 * Matches names against wildcard patterns and collects the ids of those that fit. FindMatchingIds
 * folds the whole pattern once if case is ignored, splits it at '|' and runs Match over the
 * candidates for each alternative in turn. Match folds only the name, so a direct caller that
 * ignores case must pass an alternative already folded; Prepare does that with the same table.
 */
#include "profiler/capture/kz_name_pattern.h"

#include <array>
#include <cctype>
#include <cstring>

namespace LibKZ {
namespace {

// The system's tolower as a table, taken once: a lookup per name character
// instead of a call.
const unsigned char* LowerTable() {
  static const auto table = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(std::tolower(c));
    return t;
  }();
  return table.data();
}

}  // namespace

bool PatternMatcher::Match(const char* name, const char* start, const char* end, bool matchCase) {
  if (name == nullptr || start == nullptr || end < start) return false;
  const char* n = name;
  const char* p = start;
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  const unsigned char* lower = LowerTable();
  while (*n != '\0') {
    if (p < end) {
      const char pc = *p;
      char nc = *n;
      if (!matchCase) nc = static_cast<char>(lower[static_cast<unsigned char>(nc)]);
      if (nc == pc || pc == '?' || pc == '#') {
        ++n;
        ++p;
        continue;
      }
      if (pc == '*') {
        starPattern = p;
        starName = n;
        ++p;
        continue;
      }
    }
    if (starPattern == nullptr) return false;
    // After a mismatch the last '*' takes one more name character and matching resumes behind it;
    // earlier stars need no retry. For aab against *ab, the first a fits but b does not, so the
    // star takes that a, and ab then fits.
    ++starName;
    n = starName;
    p = starPattern + 1;
  }
  while (p < end && *p == '*') ++p;
  return p == end;
}

uint32_t PatternMatcher::BoundedLength(const char* pattern) {
  if (pattern == nullptr) return 0;
  return static_cast<uint32_t>(strnlen(pattern, kMaxPatternLength));
}

void PatternMatcher::Prepare(const char* pattern, uint32_t length, bool matchCase, char* out) {
  const unsigned char* lower = LowerTable();
  for (uint32_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(pattern[i]);
    out[i] = static_cast<char>(matchCase ? c : lower[c]);
  }
}

std::vector<uint32_t> PatternMatcher::FindMatchingIds(Source& source, uint32_t count,
                                                      const char* pattern, bool matchCase,
                                                      uint32_t maximum) {
  std::vector<uint32_t> result;
  if (pattern == nullptr) return result;
  if (maximum != 0) result.reserve(maximum < count ? maximum : count);
  const uint32_t length = BoundedLength(pattern);
  // An empty pattern gives no result, and a length of kMaxPatternLength means too long, so the
  // copy into `folded` below always fits.
  if (length == 0 || length >= kMaxPatternLength) return result;
  char folded[kMaxPatternLength];
  const char* text = pattern;
  if (!matchCase) {
    Prepare(pattern, length, false, folded);
    text = folded;
  }
  const char* const textEnd = text + length;
  const char* start = text;
  while (true) {
    const char* end = static_cast<const char*>(memchr(start, '|', textEnd - start));
    if (end == nullptr) end = textEnd;
    if (maximum != 0 && result.size() >= maximum) break;
    for (uint32_t i = 0; i < count; ++i) {
      const Entry entry = source.Get(i);
      if (entry.name == nullptr) continue;
      if (!Match(entry.name, start, end, matchCase)) continue;
      if (result.size() >= UINT32_MAX) return result;
      result.push_back(entry.id);
      // The limit counts hits over all alternatives together, so an id listed twice uses two
      // places.
      if (maximum != 0 && result.size() >= maximum) return result;
    }
    if (end == textEnd) break;
    // A trailing '|' leaves `start` at `textEnd`, so one last empty alternative runs; it matches
    // only an empty name.
    start = end + 1;
  }
  return result;
}

}  // namespace LibKZ
