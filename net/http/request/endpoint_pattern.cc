#include "net/http/request/endpoint_pattern.h"

#include <climits>
#include <cstring>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"

ZVT_DFLOG(BackPressureThrottling, 0, 3)
ZVT_DFFLAG(EnableHttpThrottlingPrefixWildcard, false)

namespace ZVT {

namespace {

constexpr std::string_view kRestWildcard = "{*}";

struct Cut {
  std::string_view segment;
  std::string_view rest;
};

// The text up to the next "/" and the text after it; the whole text and an
// empty rest when there is no "/" (so an empty text gives two empty views).
// Segments are short: a plain loop beats a call into memchr.
Cut cutSegment(std::string_view text) {
  const char* data = text.data();
  const size_t size = text.size();
  for (size_t i = 0; i < size; ++i)
    if (data[i] == '/')
      return {std::string_view(data, i), std::string_view(data + i + 1, size - i - 1)};
  return {text, {}};
}

int printLength(std::string_view text) {
  return text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
}

void logMatch(std::string_view path, std::string_view pattern, bool matched) {
  // The channel is off by default; a match costs no call then.
  if ((DFLog::BackPressureThrottling.value & 0xFF) == 0) return;
  FLog::logPrintf(DFLog::BackPressureThrottling.value, DFLog::BackPressureThrottling.name,
                  "[DFLog::BackPressureThrottling] url %.*s %s matched with endpoint %.*s",
                  printLength(path), path.data(), matched ? "is" : "is not", printLength(pattern),
                  pattern.data());
}

bool isDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool BackPressureThrottling::matchesEndpoint(std::string_view path, std::string_view pattern) {
  if (path.empty() && pattern.empty()) return true;
  const bool wildcard = Flag::areFlagsLoaded() && DFFlag::EnableHttpThrottlingPrefixWildcard.get();
  std::string_view pathLeft = path;
  std::string_view patternLeft = pattern;
  for (;;) {
    if (!patternLeft.empty() && patternLeft.front() == '{') {
      const Cut p = cutSegment(pathLeft);
      const Cut e = cutSegment(patternLeft);
      if (wildcard && e.segment == kRestWildcard && e.rest.empty()) {
        logMatch(path, pattern, true);
        return true;
      }
      // A placeholder takes the path's segment, whatever it is, and the
      // rests are not compared here: a run-out path meets the next
      // placeholder with an empty segment.
      pathLeft = p.rest;
      patternLeft = e.rest;
      continue;
    }
    // A literal segment, which holds no "/": the path's segment is the same
    // when the path starts with its bytes and a "/" or the end follows.
    const char* pathData = pathLeft.data();
    const char* patternData = patternLeft.data();
    const size_t pathSize = pathLeft.size();
    const size_t patternSize = patternLeft.size();
    size_t i = 0;
    while (i < patternSize && patternData[i] != '/') ++i;
    const bool same = i <= pathSize && (i == 0 || std::memcmp(pathData, patternData, i) == 0) &&
                      (i == pathSize || pathData[i] == '/');
    if (!same) {
      logMatch(path, pattern, false);
      return false;
    }
    // The texts after the "/" that ended the segments (empty at the end).
    const std::string_view pathRest =
        i < pathSize ? std::string_view(pathData + i + 1, pathSize - i - 1) : std::string_view();
    const std::string_view patternRest =
        i < patternSize ? std::string_view(patternData + i + 1, patternSize - i - 1)
                        : std::string_view();
    if (!pathRest.empty() && !patternRest.empty()) {
      pathLeft = pathRest;
      patternLeft = patternRest;
      continue;
    }
    if (wildcard && pathRest.empty() && !patternRest.empty()) {
      const Cut last = cutSegment(patternRest);
      // The cut took the one "/" a final wildcard may have after it.
      if (last.segment == kRestWildcard && last.rest.empty()) {
        logMatch(path, pattern, true);
        return true;
      }
    }
    const bool matched = pathRest.empty() && patternRest.empty();
    logMatch(path, pattern, matched);
    return matched;
  }
}

std::string BackPressureThrottling::generateEndpointPattern(std::string_view path) {
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return "/";
  std::string pattern;
  pattern.reserve(path.size() - slash);
  std::string_view rest = path.substr(slash + 1);
  while (!rest.empty()) {
    const Cut cut = cutSegment(rest);
    if (isDigits(cut.segment)) {
      // Numbers are the ids of one resource; an empty segment ("//") is
      // kept as a placeholder so the segment count stays.
      pattern += "/{}";
    } else {
      pattern += '/';
      pattern += cut.segment;
    }
    rest = cut.rest;
  }
  return pattern.empty() ? std::string("/") : pattern;
}

}  // namespace ZVT
