/*
 * Pins down which URL paths an endpoint pattern accepts and which pattern is derived from a path.
 * One table of pairs runs twice, with the prefix wildcard off and on, and holds a verdict for each
 * state. Further tests cover the flag before loading, the log lines, and the round trip from a
 * path to its pattern and back. The tests share process-wide flag state: the wildcard's value is
 * put back after use, the loaded mark is not.
 */
#include "net/http/request/endpoint_pattern.h"

#include <gtest/gtest.h>

#include <string>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"

namespace ZVT {
namespace {

// The prefix wildcard is a dynamic flag, read at each match and only once
// the flags are loaded.
class ScopedWildcard {
 public:
  explicit ScopedWildcard(bool on) : saved_(DFFlag::EnableHttpThrottlingPrefixWildcard.word) {
    // Nothing here undoes this call, so later tests in the same process find the flags loaded;
    // FlagCountsOnlyOnceLoaded skips itself in that case.
    Flag::setFlagsLoaded();
    DFFlag::EnableHttpThrottlingPrefixWildcard.word = on ? 1 : 0;
  }
  ~ScopedWildcard() { DFFlag::EnableHttpThrottlingPrefixWildcard.word = saved_; }

 private:
  uint64_t saved_;
};

struct MatchCase {
  const char* pattern;
  const char* path;
  bool withoutFlag;
  bool withFlag;
};

// The rows whose verdicts differ all have "{*}" as the last segment, at times with one "/" after
// it. For "/shop/{*}" and "/shop/x/y" the plain placeholder takes "x" and leaves "y" over, while
// the wildcard takes both.
const MatchCase kMatchCases[] = {
    {"/shop/items/{id}", "/shop/items/77", true, true},
    {"/shop/items/{id}", "/shop/items/77/", true, true},
    {"/shop/items/{id}", "/shop/items", false, false},
    {"/shop/items/{id}", "/shop/items/77/x", false, false},
    {"/shop/items/{id}", "/shop/items/", false, false},
    {"/shop/{*}", "/shop/x", true, true},
    {"/shop/{*}", "/shop/x/y", false, true},
    {"/shop/{*}", "/shop", false, true},
    {"/shop/{*}", "/shop/", false, true},
    {"/shop/{*}/", "/shop", false, true},    // one trailing "/" after the wildcard
    {"/shop/{*}//", "/shop", false, false},  // two are too many
    {"{*}", "/shop/x/y", false, true},
    {"{*}", "", true, true},  // a placeholder meets the empty segment
    {"{*}", "/", true, true},
    {"/shop/{*}/x", "/shop/a/x", true, true},  // not the last segment: a plain placeholder
    {"/shop/{*}/x", "/shop/a/b/x", false, false},
    {"/shop/{a}/{b}", "/shop/x", true, true},  // the second placeholder meets nothing
    {"/shop/{a}", "/shop", false, false},
    {"/shop/{}", "/shop/1", true, true},
    {"/Shop", "/shop", false, false},
    {"/shop", "/shop/", true, true},
    {"/shop/", "/shop", true, true},
    {"/shop", "/shop//", false, false},
    {"", "", true, true},
    {"/a", "", false, false},
    {"", "/a", false, false},
    {"/", "/", true, true},
    {"/", "", true, true},  // both give one empty segment
    {"/a/b", "/a/b", true, true},
    {"/a/b", "/a/c", false, false},
    {"/a//b", "/a//b", true, true},
    {"/a//b", "/a/b", false, false},
    {"a/{x}", "a/1", true, true},
};

TEST(EndpointPatternMatch, TableWithoutWildcard) {
  ScopedWildcard flag(false);
  for (const MatchCase& c : kMatchCases) {
    // The path goes first although the table lists the pattern first; both are plain strings, so a
    // swap would still compile.
    EXPECT_EQ(BackPressureThrottling::matchesEndpoint(c.path, c.pattern), c.withoutFlag)
        << c.path << " against " << c.pattern;
  }
}

TEST(EndpointPatternMatch, TableWithWildcard) {
  ScopedWildcard flag(true);
  for (const MatchCase& c : kMatchCases) {
    EXPECT_EQ(BackPressureThrottling::matchesEndpoint(c.path, c.pattern), c.withFlag)
        << c.path << " against " << c.pattern;
  }
}

TEST(EndpointPatternMatch, FlagCountsOnlyOnceLoaded) {
  // Before the flags are loaded a boolean counts as off: this test runs in
  // a process of its own and loads nothing.
  if (Flag::areFlagsLoaded()) GTEST_SKIP() << "flags already loaded in this process";
  const uint64_t saved = DFFlag::EnableHttpThrottlingPrefixWildcard.word;
  // Set by hand because ScopedWildcard would also mark the flags as loaded and defeat the test.
  DFFlag::EnableHttpThrottlingPrefixWildcard.word = 1;
  EXPECT_FALSE(BackPressureThrottling::matchesEndpoint("/shop/x/y", "/shop/{*}"));
  // EXPECT_FALSE lets the test go on after a failure, so the old value is restored either way; an
  // ASSERT would return first.
  DFFlag::EnableHttpThrottlingPrefixWildcard.word = saved;
}

TEST(EndpointPatternMatch, LogsThePathAndTheVerdict) {
  ScopedWildcard flag(true);
  FLog::testing::ScopedChannel channel(DFLog::BackPressureThrottling, 6, 3);
  FLog::testing::LogCapture capture;
  EXPECT_TRUE(BackPressureThrottling::matchesEndpoint("/shop/items/7", "/shop/items/{id}"));
  EXPECT_FALSE(BackPressureThrottling::matchesEndpoint("/shop/items", "/shop/items/{id}"));
  EXPECT_FALSE(BackPressureThrottling::matchesEndpoint("/a/x", "/a/y"));
  EXPECT_TRUE(BackPressureThrottling::matchesEndpoint("/a/b/c", "/a/{*}"));
  EXPECT_TRUE(BackPressureThrottling::matchesEndpoint("", ""));  // logs nothing
  EXPECT_TRUE(
      capture.contains("[DFLog::BackPressureThrottling] url /shop/items/7 is matched with endpoint "
                       "/shop/items/{id}"));
  EXPECT_TRUE(capture.contains(
      "[DFLog::BackPressureThrottling] url /shop/items is not matched with endpoint "
      "/shop/items/{id}"));
  EXPECT_TRUE(capture.contains(
      "[DFLog::BackPressureThrottling] url /a/x is not matched with endpoint /a/y"));
  EXPECT_TRUE(capture.contains(
      "[DFLog::BackPressureThrottling] url /a/b/c is matched with endpoint /a/{*}"));
  // Five calls leave four lines: this count, not the contains checks, is what shows the empty pair
  // to be silent.
  EXPECT_EQ(capture.count("[DFLog::BackPressureThrottling]"), 4u);
}

TEST(EndpointPatternGenerate, Table) {
  struct Case {
    const char* path;
    const char* pattern;
  };
  // Segments of digits alone and empty segments in the middle become "{}", while "12a" stays. One
  // empty segment at the end is dropped, so "//" keeps a placeholder for only the first of the two
  // after its leading slash.
  const Case cases[] = {
      {"/shop/users/12345/items", "/shop/users/{}/items"},
      {"/shop/users/", "/shop/users"},
      {"/a//b", "/a/{}/b"},
      {"/", "/"},
      {"", "/"},
      {"/2024", "/{}"},
      {"no-slash", "/"},
      {"prefix/x/1", "/x/{}"},  // up to the first "/" is dropped
      {"//", "/{}"},
      {"/v1/12a/0", "/v1/12a/{}"},
      {"/caf\xc3\xa9/9", "/caf\xc3\xa9/{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackPressureThrottling::generateEndpointPattern(c.path), c.pattern) << c.path;
  }
}

TEST(EndpointPatternGenerate, PatternMatchesItsPath) {
  // The table's patterns use "{}" and not "{*}", so the verdict has to be the same in both flag
  // states.
  for (bool wildcard : {false, true}) {
    ScopedWildcard flag(wildcard);
    for (const char* path : {"/shop/users/12345/items", "/shop/users/", "/a//b", "/", "/2024",
                             "/x/1/2/3/", "/a/b/c", "/1//2"}) {
      const std::string pattern = BackPressureThrottling::generateEndpointPattern(path);
      EXPECT_TRUE(BackPressureThrottling::matchesEndpoint(path, pattern))
          << path << " against " << pattern;
    }
  }
}

}  // namespace
}  // namespace ZVT
