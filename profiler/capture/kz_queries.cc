// Name queries over a session's records: groups, timers and threads by
// name, timers by their group's name or id, and counters by path.
#include <flatbuffers/flatbuffers.h>

#include <cstring>
#include <vector>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/kz_name_pattern.h"
#include "profiler/capture/kz_session.h"
#include "profiler/capture/libkz.h"

namespace LibKZ::query {
namespace {

// The getters hand out verified tables (or null).
template <typename Table>
const Table* As(const void* data) {
  // A null record stays null, so callers chain the getters without a check in between.
  return data == nullptr ? nullptr : flatbuffers::GetRoot<Table>(data);
}

// Folds a missing record and a missing name into one null. The matcher rejects a null name, so
// such a record is not listed even for "*".
template <typename Table>
const char* TableName(const Table* table) {
  if (table == nullptr) return nullptr;
  const flatbuffers::String* name = table->name();
  return name == nullptr ? nullptr : name->c_str();
}

// Borrows one of the session's id arrays for the length of a search.
class BorrowedIds {
 public:
  // Takes over the reference the id getter handed out and gives it back on destruction. Copying is
  // deleted because a copy would release the same reference twice.
  explicit BorrowedIds(KzArray* array) : array_(array) {}
  ~BorrowedIds() { KzReleaseArray(array_); }
  BorrowedIds(const BorrowedIds&) = delete;
  BorrowedIds& operator=(const BorrowedIds&) = delete;
  // The smaller of the declared count and the stored words, so the unchecked At() stays in bounds
  // below it. A null array, or one with wider elements, counts as empty.
  uint32_t Count() const {
    if (array_ == nullptr || array_->wordsPerElement != 1) return 0;
    return array_->count < array_->words.size() ? array_->count
                                                : static_cast<uint32_t>(array_->words.size());
  }
  // Requires i < Count().
  uint32_t At(uint32_t i) const { return array_->words[i]; }

 private:
  KzArray* array_;
};

class GroupSource : public PatternMatcher::Source {
 public:
  explicit GroupSource(KzSession* session) : session_(session) {}
  PatternMatcher::Entry Get(uint32_t index) override {
    // Groups are searched without an id array: ids run from 1 to the group count, so index 0 is id
    // 1.
    const uint32_t id = index + 1;
    return {TableName(As<GroupTable>(KzGetGroup(session_, id))), id};
  }

 private:
  KzSession* session_;
};

// Timers or threads by their own names, or timers by their group's name.
class RecordSource : public PatternMatcher::Source {
 public:
  enum class Kind { kTimer, kThread, kTimerByGroup };
  // Keeps a reference to `ids`, which must therefore outlive the source. Callers declare the ids
  // first, so the source is destroyed before them.
  RecordSource(KzSession* session, const BorrowedIds& ids, Kind kind)
      : session_(session), ids_(ids), kind_(kind) {}
  PatternMatcher::Entry Get(uint32_t index) override {
    const uint32_t id = ids_.At(index);
    switch (kind_) {
      case Kind::kTimer:
        return {TableName(As<TimerTable>(KzGetTimer(session_, id))), id};
      case Kind::kThread:
        return {TableName(As<ThreadTable>(KzGetThread(session_, id))), id};
      // Pairs the group's name with the timer's id, so a match on the group lists the timer. A
      // timer that cannot be read gets a null name and drops out.
      case Kind::kTimerByGroup: {
        const TimerTable* timer = As<TimerTable>(KzGetTimer(session_, id));
        if (timer == nullptr) return {nullptr, id};
        return {TableName(As<GroupTable>(KzGetGroup(session_, timer->groupId()))), id};
      }
    }
    return {nullptr, id};
  }

 private:
  KzSession* session_;
  const BorrowedIds& ids_;
  Kind kind_;
};

// No ids give an empty array, not null, so callers can tell "nothing found" from bad arguments.
// The array's count is 32 bits wide, which limits the size.
KzArray* ToArray(const std::vector<uint32_t>& ids) {
  if (ids.size() > UINT32_MAX) return nullptr;
  KzArray* array = NewArray(1);
  array->words = ids;
  array->count = static_cast<uint32_t>(ids.size());
  return array;
}

// ---- counter paths

struct PathSegment {
  // The half-open range [start, end) points into the text buffer of FindCounters and is valid only
  // as long as that buffer.
  const char* start;
  const char* end;
  int kind;  // 0 a name pattern, 1 exactly "*", 2 exactly "**"
};

// `found` tells an unreadable counter from one whose fields hold their defaults. `name` still
// points into the record. Depth starts at 1 for a root.
struct CounterView {
  bool found = false;
  const char* name = nullptr;
  uint32_t parentId = 0;
  uint32_t firstChildId = 0;
  uint32_t depth = 1;
};

CounterView ReadCounter(KzSession* session, uint32_t id) {
  CounterView view;
  const CounterTable* table = As<CounterTable>(KzGetCounter(session, id));
  if (table == nullptr) return view;
  view.found = true;
  view.name = TableName(table);
  view.parentId = table->parentId();
  view.firstChildId = table->firstChildId();
  // A record without a level sits at depth 1.
  view.depth = static_cast<uint32_t>(table->level()) + 1;
  return view;
}

// Both wildcard kinds accept a counter with a name; only kind 0 needs the character matcher.
bool SegmentMatches(const PathSegment& segment, const char* name, bool matchCase) {
  if (segment.kind != 0) return name != nullptr;
  return PatternMatcher::Match(name, segment.start, segment.end, matchCase);
}

// Whether counter `id` (already read as `counter`) answers the parsed
// alternative.
bool CounterMatches(KzSession* session, const CounterView& counter,
                    const std::vector<PathSegment>& segments, bool rooted, bool matchCase,
                    uint32_t counterCount) {
  // Needs at least one segment. The caller has already matched a last segment that is a name
  // pattern, so the climb begins one before it; a trailing "**" still has to be handled here. For
  // "Memory/Heap/Used" on Used, index starts at 1, Heap is compared with the parent and Memory
  // with the grandparent.
  const int last = static_cast<int>(segments.size()) - 1;
  CounterView current = counter;
  int index = segments[last].kind == 2 ? last : last - 1;
  while (index >= 0) {
    const PathSegment& segment = segments[index];
    if (segment.kind != 2) {
      // Each segment other than "**" uses up exactly one level, so running out of parents early is
      // a mismatch.
      if (current.parentId == 0) return false;
      const CounterView parent = ReadCounter(session, current.parentId);
      if (!parent.found || parent.name == nullptr) return false;
      if (segment.kind == 0 && !SegmentMatches(segment, parent.name, matchCase)) return false;
      current = parent;
      --index;
      continue;
    }
    // A leading "**" accepts whatever lies above, including nothing, so the root check below is
    // skipped.
    if (index == 0) return true;
    if (current.parentId == 0) return false;
    const PathSegment& before = segments[index - 1];
    CounterView ancestor = ReadCounter(session, current.parentId);
    bool matched = false;
    // Looks upward from the parent for the first ancestor that fits the segment before "**". The
    // step limit ends the climb when damaged records name each other as parents.
    for (uint32_t steps = 0; steps < counterCount; ++steps) {
      if (!ancestor.found || ancestor.name == nullptr) return false;
      if (before.kind != 0 || SegmentMatches(before, ancestor.name, matchCase)) {
        matched = true;
        break;
      }
      if (ancestor.parentId == 0) return false;
      ancestor = ReadCounter(session, ancestor.parentId);
    }
    if (!matched) return false;
    current = ancestor;
    // The "**" and the segment before it were both settled by this ancestor.
    index -= 2;
  }
  if (rooted && segments[0].kind != 2 && current.parentId != 0) return false;
  return true;
}

// One alternative of a counter path pattern, cut in place at [start, end).
void FindCountersOf(KzSession* session, char* start, char* end, bool matchCase, uint32_t allowed,
                    const BorrowedIds& ids, std::vector<uint32_t>& result) {
  if (start == end) return;
  bool anchored = false;
  if (*start == '/' || *start == '\\') {
    anchored = true;
    ++start;
  }
  std::vector<PathSegment> segments;
  char* piece = start;
  // Empty pieces are dropped, so "Memory//Heap" has two segments. The test for `end` comes first,
  // because the character there belongs to the next alternative or lies past the text.
  for (char* p = start;; ++p) {
    if (p == end || *p == '/' || *p == '\\') {
      if (p > piece) segments.push_back({piece, p, 0});
      if (p == end) break;
      piece = p + 1;
    }
  }
  if (segments.empty()) return;
  bool leavesOnly = false;
  PathSegment& tail = segments.back();
  // A closing '$' limits the hits to counters without children. Segments are not empty, so end[-1]
  // is readable. The '$' has to go before the kinds are set below, or "**$" would be taken for a
  // name pattern.
  if (tail.end[-1] == '$') {
    leavesOnly = true;
    if (tail.end - tail.start == 1) {
      // A last segment of "$" alone stands for "*".
      *const_cast<char*>(tail.start) = '*';
    } else {
      --tail.end;
    }
  }
  uint32_t minimumDepth = 0;
  for (PathSegment& segment : segments) {
    const ptrdiff_t length = segment.end - segment.start;
    if (length == 1 && segment.start[0] == '*') {
      segment.kind = 1;
    } else if (length == 2 && segment.start[0] == '*' && segment.start[1] == '*') {
      segment.kind = 2;
    }
    if (segment.kind != 2) ++minimumDepth;
  }
  // A single segment without a leading separator matches at any depth: "Used" finds the nested
  // counter, "/Used" only a root of that name.
  const bool rooted = anchored || segments.size() > 1;
  const PathSegment& lastSegment = segments.back();
  const uint32_t counterCount = ids.Count();
  uint32_t found = 0;
  for (uint32_t i = 0; i < counterCount; ++i) {
    const CounterView counter = ReadCounter(session, ids.At(i));
    if (!counter.found) continue;
    if (leavesOnly && counter.firstChildId != 0) continue;
    if (counter.depth < minimumDepth) continue;
    if (counter.name == nullptr) continue;
    if (lastSegment.kind == 0 && !SegmentMatches(lastSegment, counter.name, matchCase)) continue;
    if (!CounterMatches(session, counter, segments, rooted, matchCase, counterCount)) continue;
    if (result.size() >= UINT32_MAX) return;
    result.push_back(ids.At(i));
    ++found;
    // `found` counts the hits of this alternative alone, and an `allowed` of 0 means no limit.
    if (allowed != 0 && found >= allowed) return;
  }
}

// A `maximum` of 0 means no limit. The refresh comes first so that the count and the records
// belong to the same state of the container.
std::vector<uint32_t> FindGroups(KzSession* session, const char* pattern, bool matchCase,
                                 uint32_t maximum) {
  if (session == nullptr || pattern == nullptr) return {};
  RefreshIfStale(*session);
  GroupSource source(session);
  return PatternMatcher::FindMatchingIds(source, KzGetGroupCount(session), pattern, matchCase,
                                         maximum);
}

std::vector<uint32_t> FindTimers(KzSession* session, const char* pattern, bool matchCase,
                                 uint32_t maximum) {
  if (session == nullptr || pattern == nullptr) return {};
  RefreshIfStale(*session);
  BorrowedIds ids(KzGetTimerIds(session));
  RecordSource source(session, ids, RecordSource::Kind::kTimer);
  return PatternMatcher::FindMatchingIds(source, ids.Count(), pattern, matchCase, maximum);
}

std::vector<uint32_t> FindThreads(KzSession* session, const char* pattern, bool matchCase,
                                  uint32_t maximum) {
  if (session == nullptr || pattern == nullptr) return {};
  RefreshIfStale(*session);
  BorrowedIds ids(KzGetThreadIds(session));
  RecordSource source(session, ids, RecordSource::Kind::kThread);
  return PatternMatcher::FindMatchingIds(source, ids.Count(), pattern, matchCase, maximum);
}

// Splits the alternatives itself, because a path has to look at parents and not only at one name.
// A counter that answers two alternatives is listed twice: "Used|Stack|Used" gives 3, 4, 3.
std::vector<uint32_t> FindCounters(KzSession* session, const char* pattern, bool matchCase,
                                   uint32_t maximum) {
  std::vector<uint32_t> result;
  if (session == nullptr || pattern == nullptr) return result;
  RefreshIfStale(*session);
  const uint32_t length = PatternMatcher::BoundedLength(pattern);
  // The buffer below has a fixed size, so a pattern of kMaxPatternLength characters or more finds
  // nothing.
  if (length == 0 || length >= PatternMatcher::kMaxPatternLength) return result;
  char text[PatternMatcher::kMaxPatternLength];
  PatternMatcher::Prepare(pattern, length, matchCase, text);
  BorrowedIds ids(KzGetCounterIds(session));
  char* const textEnd = text + length;
  char* start = text;
  while (true) {
    // The search is bounded by textEnd. After a closing '|' it covers no characters, and the empty
    // alternative then finds nothing.
    char* end = static_cast<char*>(memchr(start, '|', textEnd - start));
    if (end == nullptr) end = textEnd;
    uint32_t allowed = 0;
    if (maximum != 0) {
      // Must stop before `allowed` is worked out: at the maximum the difference would be 0, which
      // FindCountersOf takes as no limit.
      if (result.size() >= maximum) break;
      allowed = maximum - static_cast<uint32_t>(result.size());
    }
    FindCountersOf(session, start, end, matchCase, allowed, ids, result);
    if (end == textEnd) break;
    start = end + 1;
  }
  return result;
}

}  // namespace
}  // namespace LibKZ::query

namespace {

// 0 stands for "not found".
uint32_t QueryFirst(const std::vector<uint32_t>& ids) { return ids.empty() ? 0 : ids[0]; }

}  // namespace

extern "C" {

// A maximum of 1 ends the search at the first hit, which is the first id under the earliest
// alternative that matches.
uint32_t KzFindGroupId(KzSession* session, const char* pattern, bool matchCase) {
  return QueryFirst(LibKZ::query::FindGroups(session, pattern, matchCase, 1));
}

// Checks the arguments here because the search answers null ones with an empty list, which would
// become an empty array instead of null.
KzArray* KzFindGroupIds(KzSession* session, const char* pattern, bool matchCase) {
  if (session == nullptr || pattern == nullptr) return nullptr;
  return LibKZ::query::ToArray(LibKZ::query::FindGroups(session, pattern, matchCase, 0));
}

uint32_t KzFindTimerId(KzSession* session, const char* pattern, bool matchCase) {
  return QueryFirst(LibKZ::query::FindTimers(session, pattern, matchCase, 1));
}

KzArray* KzFindTimerIds(KzSession* session, const char* pattern, bool matchCase) {
  if (session == nullptr || pattern == nullptr) return nullptr;
  return LibKZ::query::ToArray(LibKZ::query::FindTimers(session, pattern, matchCase, 0));
}

uint32_t KzFindThreadId(KzSession* session, const char* pattern, bool matchCase) {
  return QueryFirst(LibKZ::query::FindThreads(session, pattern, matchCase, 1));
}

KzArray* KzFindThreadIds(KzSession* session, const char* pattern, bool matchCase) {
  if (session == nullptr || pattern == nullptr) return nullptr;
  return LibKZ::query::ToArray(LibKZ::query::FindThreads(session, pattern, matchCase, 0));
}

uint32_t KzFindCounterId(KzSession* session, const char* pattern, bool matchCase) {
  return QueryFirst(LibKZ::query::FindCounters(session, pattern, matchCase, 1));
}

KzArray* KzFindCounterIds(KzSession* session, const char* pattern, bool matchCase) {
  if (session == nullptr || pattern == nullptr) return nullptr;
  return LibKZ::query::ToArray(LibKZ::query::FindCounters(session, pattern, matchCase, 0));
}

// The order follows the alternatives of the pattern first, then the timer ids. The refresh must
// come before the ids are borrowed, or they could describe the old state.
KzArray* KzGetTimerIdsByGroupNames(KzSession* session, const char* pattern, bool matchCase) {
  if (session == nullptr || pattern == nullptr) return nullptr;
  LibKZ::RefreshIfStale(*session);
  LibKZ::query::BorrowedIds ids(KzGetTimerIds(session));
  LibKZ::query::RecordSource source(session, ids, LibKZ::query::RecordSource::Kind::kTimerByGroup);
  return LibKZ::query::ToArray(
      LibKZ::PatternMatcher::FindMatchingIds(source, ids.Count(), pattern, matchCase, 0));
}

// The group itself is not looked up, so an id that no timer refers to gives an empty array.
KzArray* KzGetTimerIdsByGroup(KzSession* session, uint32_t groupId) {
  if (session == nullptr) return nullptr;
  LibKZ::RefreshIfStale(*session);
  LibKZ::query::BorrowedIds ids(KzGetTimerIds(session));
  std::vector<uint32_t> result;
  for (uint32_t i = 0; i < ids.Count(); ++i) {
    const auto* timer = LibKZ::query::As<LibKZ::TimerTable>(KzGetTimer(session, ids.At(i)));
    if (timer != nullptr && timer->groupId() == groupId) result.push_back(ids.At(i));
  }
  return LibKZ::query::ToArray(result);
}

}  // extern "C"
