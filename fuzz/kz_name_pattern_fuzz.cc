// Any pattern against any names, through the capture library's name
// matching: one alternative at a time and the whole search over a list of
// candidates. For names without wildcard characters the matcher must agree
// with a plain dynamic-programming glob ('*' any run, '?' and '#' one
// character); the search must list only candidates' ids, at most once per
// alternative, and never more than the maximum asked for.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "profiler/capture/kz_name_pattern.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool Glob(const std::string& name, const std::string& pattern) {
  // match[j]: pattern[0, i) matches name[0, j).
  std::vector<char> match(name.size() + 1, 0), next(name.size() + 1, 0);
  match[0] = 1;
  for (char p : pattern) {
    next.assign(name.size() + 1, 0);
    for (size_t j = 0; j <= name.size(); ++j) {
      if (p == '*') {
        next[j] = match[j] || (j > 0 && next[j - 1]);
      } else if (j > 0 && match[j - 1] && (p == '?' || p == '#' || p == name[j - 1])) {
        next[j] = 1;
      }
    }
    match.swap(next);
  }
  return match[name.size()] != 0;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class Names : public LibKZ::PatternMatcher::Source {
 public:
  explicit Names(const std::vector<std::string>& names) : names_(names) {}
  LibKZ::PatternMatcher::Entry Get(uint32_t index) override {
    // Every third candidate has no name.
    return {index % 3 == 2 ? nullptr : names_[index].c_str(), index + 1};
  }

 private:
  const std::vector<std::string>& names_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool matchCase = data[0] & 1;
  const uint32_t maximum = data[1] % 5;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  // The pattern runs to the first NUL; names follow, one per line.
  const size_t cut = text.find('\0');
  const std::string pattern = text.substr(0, cut);
  std::vector<std::string> names;
  if (cut != std::string::npos) {
    size_t start = cut + 1;
    while (start <= text.size() && names.size() < 64) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string name = text.substr(start, end - start);
      name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
      names.push_back(name);
      start = end + 1;
    }
  }

  // One alternative: the whole pattern up to its first '|'.
  const std::string first = pattern.substr(0, pattern.find('|'));
  const std::string prepared = matchCase ? first : Lower(first);
  for (const std::string& name : names) {
    const bool matched = LibKZ::PatternMatcher::Match(name.c_str(), prepared.data(),
                                                      prepared.data() + prepared.size(), matchCase);
    if (name.find_first_of("*?#") == std::string::npos) {
      check(matched == Glob(matchCase ? name : Lower(name), prepared));
    }
  }

  Names source(names);
  const uint32_t count = static_cast<uint32_t>(names.size());
  const std::vector<uint32_t> all =
      LibKZ::PatternMatcher::FindMatchingIds(source, count, pattern.c_str(), matchCase, 0);
  size_t alternatives = 1;
  for (char c : pattern) alternatives += c == '|';
  check(pattern.size() < LibKZ::PatternMatcher::kMaxPatternLength || all.empty());
  check(all.size() <= alternatives * count);
  for (uint32_t id : all) check(id >= 1 && id <= count && id % 3 != 0);
  if (maximum != 0) {
    const std::vector<uint32_t> some =
        LibKZ::PatternMatcher::FindMatchingIds(source, count, pattern.c_str(), matchCase, maximum);
    check(some.size() <= maximum);
    check(std::equal(some.begin(), some.end(), all.begin(),
                     all.begin() + std::min(some.size(), all.size())));
  }
  return 0;
}
