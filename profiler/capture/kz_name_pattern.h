// Name patterns: the wildcard matching behind every name query of a capture
// session. A pattern is one or more alternatives separated by '|'; in an
// alternative '*' stands for any run of characters (also none), '?' and '#'
// for exactly one character of any kind, and every other character for
// itself. Matching without case lower-cases the pattern once and each name
// character as it is compared.
//
// Nothing here allocates beyond the result list, and nothing reads past a
// name's terminator or an alternative's end.
#pragma once

#include <cstdint>
#include <vector>

namespace LibKZ {

class PatternMatcher {
 public:
  // Patterns of this many characters or more match nothing.
  static constexpr uint32_t kMaxPatternLength = 4096;

  // One candidate of a search: a name (NUL-terminated, or null for none)
  // and its id.
  struct Entry {
    const char* name = nullptr;
    uint32_t id = 0;
  };

  // Hands out candidate `index` (0..count-1) of a search.
  class Source {
   public:
    virtual ~Source() = default;
    virtual Entry Get(uint32_t index) = 0;
  };

  // Whether `name` matches the alternative [start, end). With `matchCase`
  // false the alternative must already be lower-case. A null name matches
  // nothing.
  static bool Match(const char* name, const char* start, const char* end, bool matchCase);

  // The ids of the candidates whose names match `pattern`, alternative by
  // alternative, each in the source's order; an id matching several
  // alternatives is listed once per alternative. `maximum` 0 sets no limit.
  static std::vector<uint32_t> FindMatchingIds(Source& source, uint32_t count, const char* pattern,
                                               bool matchCase, uint32_t maximum);

  // The length of `pattern` up to kMaxPatternLength (which it returns for
  // a pattern that long or longer).
  static uint32_t BoundedLength(const char* pattern);

  // Copies `length` pattern characters into `out` (kMaxPatternLength
  // bytes), lower-cased unless `matchCase`.
  static void Prepare(const char* pattern, uint32_t length, bool matchCase, char* out);
};

}  // namespace LibKZ
