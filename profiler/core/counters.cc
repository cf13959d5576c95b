/*
 * Keeps a tree of named counters in one static table. Registration walks a path element by element
 * under the profiler mutex, making missing nodes, and yields an index; adding, setting and reading
 * then use that index on atomic values without a lock. A path that is too deep, or that needs a
 * new node once the table is full, lands on a shared overflow record. A separate sampling pass
 * copies the flagged counters into a ring of history rows, mapped on demand, and tracks their
 * minimum and maximum. The face functions adapt all this to the interface's table of entry points,
 * whose tokens are the index plus one.
 */
#include "profiler/core/counters.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/profiler.h"
#include "profiler/core/profiler_state.h"
#include "profiler/profiler.h"

ZVT_FFLAG(MicroProfilerLazyCounterHistoryAllocation, false)

namespace ZVT::Profiler::Core {
namespace {

// One row per sample and one column per counter: sample r of counter i lies at r * kMaxCounters +
// i.
constexpr size_t kHistoryBytes = size_t{kCounterHistorySamples} * kMaxCounters * sizeof(int64_t);
constexpr uint32_t kOverflowNameLength = sizeof(kOverflowCounterName) - 1;

constinit CounterState gCounters{};
constinit TVQ::OnceFlag gHistoryOnce{0};
// "microprofiler/memory_used_bytes", made at initialisation.
constinit std::atomic<int32_t> gMemoryCounter{-1};

// Both slashes separate, so "a/b" and "a\b" name the same counter.
bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Before the flags are loaded the answer is false, so an early reader of the history maps it at
// once.
bool lazyHistory() {
  return Flag::areFlagsLoaded() && FFlag::MicroProfilerLazyCounterHistoryAllocation.get();
}

// Whether `token` names a record: one made so far, or the overflow record,
// which exists from the start so that a path too deep for the tree has a
// counter before 4,095 others were made.
bool isCounter(int32_t token) {
  if (token < 0 || static_cast<uint32_t>(token) >= kMaxCounters) return false;
  // The acquire load pairs with the release store in makeCounter: an index below the count has a
  // completely filled record.
  return static_cast<uint32_t>(token) == kOverflowCounter ||
         static_cast<uint32_t>(token) < gCounters.count.load(std::memory_order_acquire);
}

// The extremes start reversed, so the first sample replaces both.
void resetSeen(CounterState& s, uint32_t index) {
  s.minimum[index] = std::numeric_limits<int64_t>::max();
  s.maximum[index] = std::numeric_limits<int64_t>::min();
}

// Runs at initialisation and again when the table fills up. It leaves the counter's value alone,
// so what was added to the overflow counter before then is kept.
void makeOverflowRecord(CounterState& s) {
  CounterInfo& info = s.counters[kOverflowCounter];
  info = CounterInfo{-1, -1, -1, kOverflowNameLength, 0, kOverflowCounterName, 0, 0, 0};
  resetSeen(s, kOverflowCounter);
}

struct Element {
  const char* text;
  uint32_t length;
};

// The elements of `path`, at most kMaxCounterDepth + 1 of them (one more
// than the tree may hold, to tell a path that is too deep); their number.
uint32_t splitPath(const char* path, Element (&out)[kMaxCounterDepth + 1]) {
  // Empty elements vanish: "a//b/" gives "a" and "b", a count of 2.
  uint32_t count = 0;
  const char* rest = path;
  while (rest != nullptr && count < kMaxCounterDepth + 1) {
    Element element{};
    rest = MicroProfileSplitPathElement(rest, &element.text, &element.length);
    if (rest == nullptr) break;
    out[count++] = element;
  }
  return count;
}

// Finds the child of `parent` named `element` (case-insensitively); stores
// in *reuse the stored copy of that name under any parent, when there is
// one. -1 when not found. The caller holds the mutex.
int32_t findChild(const CounterState& s, int32_t parent, const Element& element,
                  const char** reuse) {
  // A relaxed load is enough because the count only changes under the mutex held here.
  const uint32_t count = s.count.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < count; ++i) {
    const CounterInfo& info = s.counters[i];
    if (info.nameLength != element.length ||
        strncasecmp(info.name, element.text, element.length) != 0) {
      continue;
    }
    // The name matched; only the parent decides now. With "gpu/time" registered, looking for
    // "cpu/time" finds no child but hands back the stored "time" for sharing, in the spelling it
    // was first given.
    if (info.parent == parent) return static_cast<int32_t>(i);
    *reuse = info.name;
  }
  return -1;
}

// Makes the child `element` of `parent` (-1: a root). The caller holds the
// mutex and checked there is room.
int32_t makeCounter(CounterState& s, int32_t parent, const Element& element, const char* reuse) {
  const uint32_t index = s.count.load(std::memory_order_relaxed);
  // The next free slot is the overflow record's own. Raising the count to kMaxCounters marks the
  // table full, so resolvePath stops calling here.
  if (index == kOverflowCounter) {
    makeOverflowRecord(s);
    s.count.store(kMaxCounters, std::memory_order_release);
    return static_cast<int32_t>(kOverflowCounter);
  }
  CounterInfo& info = s.counters[index];
  info = CounterInfo{parent, -1, -1, 0, 0, nullptr, 0, 0, kCounterFormatPlain};
  if (reuse != nullptr) {
    // The shared text is as long as the element, since findChild compared the lengths, so no pool
    // bytes are spent.
    info.name = reuse;
    info.nameLength = static_cast<uint16_t>(element.length);
  } else if (s.namePoolFill + element.length + 1 <= kCounterNamePoolBytes) {
    char* name = s.namePool + s.namePoolFill;
    std::memcpy(name, element.text, element.length);
    name[element.length] = '\0';
    // The terminator counts too: "fps" takes 4 bytes.
    s.namePoolFill += element.length + 1;
    info.name = name;
    info.nameLength = static_cast<uint16_t>(element.length);
  } else {
    info.name = kOverflowCounterName;
    info.nameLength = kOverflowNameLength;
  }
  // The new child goes to the head of its parent's list, so siblings run from newest to oldest.
  // Roots are not linked to each other.
  if (parent >= 0) {
    CounterInfo& up = s.counters[parent];
    info.nextSibling = up.firstChild;
    info.depth = static_cast<uint8_t>(up.depth + 1);
    up.firstChild = static_cast<int32_t>(index);
  }
  resetSeen(s, index);
  s.values[index].store(0, std::memory_order_relaxed);
  // Published last: a thread that sees the new count in isCounter must also see the record, its
  // name and its zeroed value.
  s.count.store(index + 1, std::memory_order_release);
  return static_cast<int32_t>(index);
}

// The registration's walk; with `make` false it makes nothing and gives -1
// for a missing element.
int32_t resolvePath(const char* path, bool make) {
  if (path == nullptr) return -1;
  Element elements[kMaxCounterDepth + 1];
  const uint32_t depth = splitPath(path, elements);
  // A path that is empty or holds only separators names nothing.
  if (depth == 0) return -1;
  MicroProfileInit();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  CounterState& s = gCounters;
  int32_t node = -1;
  // Nothing of a path that is too deep is made, and a plain look-up gets the overflow counter as
  // well.
  if (depth > kMaxCounterDepth) {
    node = static_cast<int32_t>(kOverflowCounter);
  } else {
    for (uint32_t i = 0; i < depth; ++i) {
      const char* reuse = nullptr;
      int32_t found = findChild(s, node, elements[i], &reuse);
      if (found < 0) {
        if (!make) return -1;
        // Once the table is full, a missing element yields the overflow record. That record has no
        // children, so the remaining elements end there too.
        found = s.count.load(std::memory_order_relaxed) >= kMaxCounters
                    ? static_cast<int32_t>(kOverflowCounter)
                    : makeCounter(s, node, elements[i], reuse);
      }
      node = found;
    }
  }
  // Only the last node is marked: registering "a/b/c" makes "a" and "a/b" as mere steps, which
  // faceCounters leaves out until they are registered themselves.
  if (make) s.counters[node].flags |= kCounterFlagNamed;
  return node;
}

// The interface's tokens: index + 1.
int32_t indexOf(MicroProfileCounterToken token) {
  // Token 1 is index 0. Token 0 and those past the table become -1, which setting and adding
  // ignore and reading answers with 0.
  return token != 0 && token <= kMaxCounters ? static_cast<int32_t>(token - 1) : -1;
}

MicroProfileCounterToken faceCounterToken(const char* path) {
  const int32_t index = MicroProfileGetCounterToken(path);
  return index >= 0 ? static_cast<MicroProfileCounterToken>(index) + 1 : 0;
}

void faceSetCounter(MicroProfileCounterToken token, int64_t value) {
  if (!isKilled()) MicroProfileCounterSet(indexOf(token), value);
}

void faceAddCounter(MicroProfileCounterToken token, int64_t delta) {
  if (!isKilled()) MicroProfileCounterAdd(indexOf(token), delta);
}

int64_t faceGetCounter(MicroProfileCounterToken token) {
  return isKilled() ? 0 : MicroProfileCounterGet(indexOf(token));
}

bool faceProfilerEnabled() { return !isKilled() && MicroProfileIsEnabled(); }

bool faceReadCounter(const char* path, int64_t* value) {
  // Looks up without registering, so asking for a missing counter leaves the table unchanged and
  // *value unwritten.
  const int32_t index = MicroProfileFindCounterToken(path);
  if (index < 0) return false;
  *value = MicroProfileCounterGet(index);
  return true;
}

std::vector<std::pair<std::string, int64_t>> faceCounters() {
  std::vector<std::pair<std::string, int64_t>> out;
  {
    MicroProfileInit();
    // Held over the whole listing; MicroProfileGetCounterPath takes it again for each counter,
    // which works because the mutex is recursive.
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    const uint32_t count = gCounters.count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
      if ((gCounters.counters[i].flags & kCounterFlagNamed) == 0) continue;
      // The path must be copied into a string here, as the next call on this thread overwrites its
      // buffer.
      out.emplace_back(MicroProfileGetCounterPath(static_cast<int32_t>(i)),
                       MicroProfileCounterGet(static_cast<int32_t>(i)));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

CounterState& counterState() { return gCounters; }

void setCounterEntryPoints(detail::EntryPoints& entries) {
  entries.getCounterToken = &faceCounterToken;
  entries.setCounter = &faceSetCounter;
  entries.addCounter = &faceAddCounter;
  entries.getCounter = &faceGetCounter;
  entries.isProfilerEnabled = &faceProfilerEnabled;
  entries.readCounterForTest = &faceReadCounter;
  entries.countersForTest = &faceCounters;
}

}  // namespace ZVT::Profiler::Core

using namespace ZVT::Profiler::Core;

// Yields the next element as a pointer into `path` and a length, not terminated. The result is
// where to go on reading, or null when no element is left. After a cut it is "", so the next call
// ends the path, and names alike in their first 63 characters share a counter.
const char* MicroProfileSplitPathElement(const char* path, const char** element, uint32_t* length) {
  if (path == nullptr) return nullptr;
  while (isSeparator(*path)) ++path;
  if (*path == '\0') return nullptr;
  const char* end = path;
  while (*end != '\0' && !isSeparator(*end) && end - path < kCounterNameMaxLength) ++end;
  *element = path;
  *length = static_cast<uint32_t>(end - path);
  // Cut at 63 characters: the rest of the path is not read.
  if (*end != '\0' && !isSeparator(*end)) return "";
  return end;
}

int32_t MicroProfileGetCounterToken(const char* path) { return resolvePath(path, true); }

int32_t MicroProfileFindCounterToken(const char* path) { return resolvePath(path, false); }

void MicroProfileCounterConfig(const char* path, uint32_t format, int64_t limit, uint32_t flags) {
  const int32_t token = MicroProfileGetCounterToken(path);
  if (token < 0) return;
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  CounterInfo& info = gCounters.counters[token];
  // Format and limit replace the earlier ones, while flags only accumulate: a later call with 0
  // clears nothing, and bits outside kCounterConfigFlags are dropped.
  info.format = format;
  info.limit = limit;
  info.flags |= flags & kCounterConfigFlags;
}

void MicroProfileCounterSetLimit(int32_t token, int64_t limit) {
  if (!isCounter(token)) return;
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  gCounters.counters[token].limit = limit;
}

// A token outside the table (-1 from an empty path) is ignored rather than
// written through.
void MicroProfileCounterAdd(int32_t token, int64_t delta) {
  // The cast turns -1 into 4294967295, so one comparison rejects negative and too large tokens
  // alike.
  if (static_cast<uint32_t>(token) < kMaxCounters)
    gCounters.values[token].fetch_add(delta, std::memory_order_relaxed);
}

void MicroProfileCounterSet(int32_t token, int64_t value) {
  if (static_cast<uint32_t>(token) < kMaxCounters)
    gCounters.values[token].exchange(value, std::memory_order_relaxed);
}

int64_t MicroProfileCounterGet(int32_t token) {
  if (static_cast<uint32_t>(token) >= kMaxCounters) return 0;
  return gCounters.values[token].load(std::memory_order_relaxed);
}

const char* MicroProfileGetCounterPath(int32_t token) {
  // One buffer per thread: the result holds until the same thread asks for another path.
  thread_local char buffer[kCounterPathBufferBytes];
  buffer[0] = '\0';
  if (!isCounter(token)) return buffer;
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  const CounterState& s = gCounters;
  // Registration keeps every path within kMaxCounterDepth levels.
  int32_t chain[kMaxCounterDepth];
  uint32_t levels = 0;
  // Collected from the leaf up, then written backwards: for "gpu/mem/used" the chain is used, mem,
  // gpu, and the loop below starts at gpu.
  for (int32_t node = token; node >= 0 && levels < kMaxCounterDepth; node = s.counters[node].parent)
    chain[levels++] = node;
  size_t used = 0;
  constexpr size_t kMaxText = kCounterPathBufferBytes - 2;
  for (uint32_t i = levels; i-- > 0 && used < kMaxText;) {
    const CounterInfo& info = s.counters[chain[i]];
    // Every level but the root, which is the last in the chain, gets a slash before it. The text
    // stays within kMaxText, so the terminator fits.
    if (i + 1 != levels) buffer[used++] = '/';
    const size_t take = std::min<size_t>(info.nameLength, kMaxText - used);
    std::memcpy(buffer + used, info.name, take);
    used += take;
  }
  buffer[used] = '\0';
  return buffer;
}

int64_t* MicroProfileGetCounterHistoryBuffer() {
  TVQ::callOnce(gHistoryOnce, [] {
    void* block = TVQ::allocatePages(kHistoryBytes);
    if (block == nullptr) TVQ::panic("the profiler's counter history could not be mapped");
    MicroProfileGetState()->memoryUsed.fetch_add(static_cast<uint32_t>(kHistoryBytes),
                                                 std::memory_order_relaxed);
    // Release order, because MicroProfileCounterHistory may load the pointer without passing
    // through the once flag.
    gCounters.history.store(static_cast<int64_t*>(block), std::memory_order_release);
  });
  return gCounters.history.load(std::memory_order_acquire);
}

int64_t* MicroProfileCounterHistory() {
  // Null here until something has mapped the history, so callers must check for it when the flag
  // is on.
  if (lazyHistory()) return gCounters.history.load(std::memory_order_acquire);
  return MicroProfileGetCounterHistoryBuffer();
}

void MicroProfileEnsureCounterHistory() {
  // Needed only in lazy mode; otherwise reading the history maps it.
  if (lazyHistory()) MicroProfileGetCounterHistoryBuffer();
}

void MicroProfileInitCounters() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // Comes first, so that the overflow counter is usable before any path is registered.
  makeOverflowRecord(gCounters);
  MicroProfileGetState()->memoryUsed.fetch_add(sizeof(CounterState), std::memory_order_relaxed);
  // Registers the path as well, so the look-up after it finds the counter. Both lock the mutex
  // already held here.
  MicroProfileCounterConfig(kMemoryUsedCounterPath, kCounterFormatBytes, 0, 0);
  gMemoryCounter.store(MicroProfileFindCounterToken(kMemoryUsedCounterPath),
                       std::memory_order_relaxed);
  MicroProfileSetMemoryCounter();
}

void MicroProfileSetMemoryCounter() {
  MicroProfileInit();
  const int32_t token = gMemoryCounter.load(std::memory_order_relaxed);
  // The token is still -1 until MicroProfileInitCounters has stored it.
  if (token >= 0)
    MicroProfileCounterSet(token,
                           MicroProfileGetState()->memoryUsed.load(std::memory_order_relaxed));
}

void MicroProfileUpdateCounterHistory() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  CounterState& s = gCounters;
  // The overflow record lies beyond the count, and so is not sampled, until the table is full.
  const uint32_t count = s.count.load(std::memory_order_relaxed);
  int64_t* row = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    if ((s.counters[i].flags & kCounterFlagHistory) == 0) continue;
    // The row is fetched at the first flagged counter: with none, nothing is mapped and the index
    // stays put.
    if (row == nullptr)
      row = MicroProfileGetCounterHistoryBuffer() + size_t{s.historyIndex} * kMaxCounters;
    const int64_t value = s.values[i].load(std::memory_order_relaxed);
    row[i] = value;
    // The extremes cover sampled values only; a peak between two samples leaves no trace.
    s.minimum[i] = std::min(s.minimum[i], value);
    s.maximum[i] = std::max(s.maximum[i], value);
  }
  if (row != nullptr) s.historyIndex = (s.historyIndex + 1) % kCounterHistorySamples;
  // After the sampling, so memory mapped for the history just now is in the counter at once, but
  // in a history row only from the next sample.
  MicroProfileSetMemoryCounter();
}
