#include "profiler/scope_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/allocation_stats.h"
#include "base/runtime/memory.h"
#include "base/tasks/kernel.h"
#include "base/tasks/profiler.h"
#include "base/tasks/thread.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/profiler.h"

ZVT_DECLARE_FFLAG(DebugDisableOnScreenProfiler)
ZVT_DECLARE_DFFLAG(MicroProfilerMemoryScope)

namespace ZVT::Profiler {
namespace {

using Core::logEntryIndex;
using Core::logEntryPayload;
using Core::logEntryType;

// One decoded log entry: a timer enter ('E') or leave ('L') with its timer
// index, or an extended entry ('X') with its type, value and payload.
struct Entry {
  char kind;
  uint32_t what;  // timer index, or extended type
  uint64_t value;
  std::vector<uint8_t> payload;
  uint64_t tick;  // an extended entry takes the tick of the timer entry after it
  bool operator==(const Entry& o) const {
    return kind == o.kind && what == o.what && value == o.value && payload == o.payload;
  }
};
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << e.kind << e.what << ":" << std::hex << e.value << std::dec;
}

Entry timer(char kind, MicroProfileTimerToken token) {
  return {kind, static_cast<uint32_t>(token & 0x3FFF), 0, {}, 0};
}
Entry extended(uint32_t type, uint64_t value, std::vector<uint8_t> payload = {}) {
  return {'X', type, value, std::move(payload), 0};
}

// The entries of every log that concern `timers` (and every extended
// entry of those logs), in tick order; entries of one log keep their order.
std::vector<Entry> decodeAll(std::initializer_list<MicroProfileTimerToken> timers) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  std::vector<Entry> all;
  for (uint32_t slot = 0; slot < Core::kMaxThreadLogs; ++slot) {
    const MicroProfileThreadLog* log = MicroProfileThreadLogs()[slot];
    if (log == nullptr || log->buffer.load() == nullptr) continue;
    const uint64_t* ring = log->buffer.load();
    std::vector<uint64_t> words;
    for (uint32_t i = log->get.load(); i != log->put.load(); i = (i + 1) % log->capacity)
      words.push_back(ring[i]);
    std::vector<Entry> mine;
    for (size_t i = 0; i < words.size();) {
      const uint64_t word = words[i];
      if (Core::isExtendedHeader(word)) {
        Entry e = extended(Core::extendedType(word), Core::extendedValue(word));
        for (uint32_t w = 1; w <= 2 * Core::extendedPayloadGroups(word); ++w) {
          for (uint32_t b = 0; b < 5; ++b)
            e.payload.push_back(static_cast<uint8_t>(words[i + w] >> (8 * b)));
        }
        mine.push_back(e);
        i += Core::extendedWordCount(word);
        continue;
      }
      ++i;
      const uint64_t type = logEntryType(word);
      if (type > Core::kEntryTypeEnter) continue;
      for (MicroProfileTimerToken t : timers) {
        if (logEntryIndex(word) == (t & 0x3FFF) + 1) {
          Entry e = timer(type == Core::kEntryTypeEnter ? 'E' : 'L', t);
          e.tick = logEntryPayload(word);
          for (auto it = mine.rbegin(); it != mine.rend() && it->kind == 'X' && it->tick == 0; ++it)
            it->tick = e.tick;
          mine.push_back(e);
        }
      }
    }
    // Extended entries of other timers' scopes are not this test's.
    mine.erase(std::remove_if(mine.begin(), mine.end(),
                              [](const Entry& e) { return e.kind == 'X' && e.tick == 0; }),
               mine.end());
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Entry& a, const Entry& b) { return a.tick < b.tick; });
  return all;
}

// What decodeAll gives beyond `before`.
std::vector<Entry> since(const std::vector<Entry>& before,
                         std::initializer_list<MicroProfileTimerToken> timers) {
  std::vector<Entry> after = decodeAll(timers);
  if (after.size() < before.size()) return after;
  after.erase(after.begin(), after.begin() + static_cast<ptrdiff_t>(before.size()));
  return after;
}

// Records the test's groups for the length of a test, with the calling
// thread registered through the interface.
class Scopes : public ::testing::Test {
 protected:
  void SetUp() override {
    MicroProfileInit();
    Flag::setFlagsLoaded();
    a_ = getToken("ScopeTest", "A", -1, 0);
    b_ = getToken("ScopeTest", "B", -1, 0);
    c_ = getToken("ScopeTest", "C", -1, 0);
    registerThread("ScopeTest");
  }
  void TearDown() override {
    record(0);
    unregisterThread();
    MicroProfileFreePendingReleases();
  }
  // Makes exactly `groups` record (and publishes them to the interface).
  static void record(uint64_t groups) {
    MicroProfileGetState()->activeGroupMask.store(groups);
    detail::g_activeWord.store(isKilled() ? 0 : groups);
  }
  MicroProfileTimerToken a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(Scopes, AScopeEnteredWithTokenZeroLogsRuntimeUnknown) {
  const MicroProfileTimerToken unknown = detail::defaultToken();
  ASSERT_EQ(unknown, MicroProfileFindToken("Runtime", "UNKNOWN"));
  record(Core::tokenGroupMask(unknown));
  const std::vector<Entry> before = decodeAll({unknown});
  {
    Scope scope;
    Scope::enter(&scope, 0, -1, 0, false);
  }
  EXPECT_EQ(since(before, {unknown}),
            (std::vector<Entry>{timer('E', unknown), timer('L', unknown)}));
}

// A routine that parks inside A ⊃ B ⊃ C, A with an extra value: the
// kernel's switch hooks leave C, B, A as it parks and enter A, B, C as it
// resumes, and A reports its value once per segment, the first and the
// last marked. Under the kill switch the scopes link but nothing is logged.
TEST_F(Scopes, ARoutineSwitchSplitsItsScopesThroughTheKernelsHooks) {
  struct Case {
    const char* what;
    bool killed;
    std::vector<Entry> expected;
  };
  const uint64_t first = kScopeValueFirstSegment, last = kScopeValueFinalSegment;
  const Case cases[] = {
      {"recording",
       false,
       {timer('E', a_), timer('E', b_), timer('E', c_), timer('L', c_), timer('L', b_),
        extended(kExtendedTypeScopeValue, 7 | first), timer('L', a_), timer('E', a_),
        timer('E', b_), timer('E', c_), timer('L', c_), timer('L', b_),
        extended(kExtendedTypeScopeValue, 7 | last), timer('L', a_)}},
      {"the kill switch", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FLog::testing::ScopedFlag kill(FFlag::DebugDisableOnScreenProfiler, c.killed);
    record(Core::tokenGroupMask(a_));
    const std::vector<Entry> before = decodeAll({a_, b_, c_});
    static MicroProfileTimerToken tokens[3];
    tokens[0] = a_, tokens[1] = b_, tokens[2] = c_;
    static bool linked;
    linked = false;
    STM::Callable body;
    STM::Callable::make(&body, [] {
      Scope a, b, c;
      Scope::enter(&a, tokens[0], -1, 7, false);
      Scope::enter(&b, tokens[1], -1, 0, false);
      Scope::enter(&c, tokens[2], -1, 0, false);
      TVQ::this_thread::sleepFor(2000);
      linked = currentScope() == &c && c.outer == &b && b.outer == &a;
    });
    STM::Handle routine = 0;
    STM::Thread::start(&routine, "scoped", body, 65536, 0, nullptr, STM::Thread::kFlagNoAutoPlace);
    STM::Thread::join(&routine);
    EXPECT_TRUE(linked) << "the chain is whole again after the resume";
    EXPECT_EQ(since(before, {a_, b_, c_}), c.expected);
  }
}

// With memory accounting on, a scope's type-20 entry counts its own
// allocations: the child's are in the child's entry, not the parent's.
TEST_F(Scopes, MemoryAccountingIsExclusiveOfChildScopes) {
  FLog::testing::ScopedFlag accounting(DFFlag::MicroProfilerMemoryScope, true);
  record(Core::tokenGroupMask(a_));
  const std::vector<Entry> before = decodeAll({a_, b_});
  std::vector<void*> blocks;
  blocks.reserve(8);  // no allocation of the test's own inside the scopes
  const auto figures = [] { return memoryFigures(*ZVT::Memory::getCurrentAllocationStats()); };
  blocks.push_back(ZVT::Memory::allocate(64));  // the thread has allocated before
  Scope::Memory parent{}, child{};
  {
    Scope outer;
    Scope::enter(&outer, a_, -1, 0, false);
    Scope::Memory start = figures();
    for (size_t size : {100, 200, 300}) blocks.push_back(ZVT::Memory::allocate(size));
    accumulateMemory(figures(), start, &parent);
    {
      Scope inner;
      Scope::enter(&inner, b_, -1, 0, false);
      start = figures();
      void* brief = ZVT::Memory::allocate(5000);
      blocks.push_back(ZVT::Memory::allocate(7000));
      ZVT::Memory::deallocate(brief);
      accumulateMemory(figures(), start, &child);
    }
    start = figures();
    blocks.push_back(ZVT::Memory::allocate(400));
    accumulateMemory(figures(), start, &parent);
  }
  for (void* block : blocks) ZVT::Memory::deallocate(block);
  ASSERT_EQ(parent.allocations, 4u);
  ASSERT_EQ(child.allocations, 2u);
  ASSERT_EQ(child.frees, 1u);
  const auto entryOf = [](const Scope::Memory& m) {
    const uint64_t payload = (uint64_t{static_cast<uint32_t>(m.firstBytes)} << 32) |
                             static_cast<uint32_t>(m.secondBytes);
    std::vector<uint8_t> bytes(10, 0);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(payload >> (8 * i));
    return extended(kExtendedTypeScopeMemory, (uint64_t{m.allocations} << 24) | m.frees, bytes);
  };
  EXPECT_EQ(since(before, {a_, b_}),
            (std::vector<Entry>{timer('E', a_), timer('E', b_), entryOf(child), timer('L', b_),
                                entryOf(parent), timer('L', a_)}));
}

TEST(ScopeMemory, ADifferenceCountsOnlyFromABaseWithAllocationsAndForward) {
  struct Case {
    const char* what;
    Scope::Memory now, base;
    bool counted;
  };
  const Case cases[] = {
      {"forward", {500, 100, 9, 4}, {300, 50, 5, 2}, true},
      {"a base without allocations", {500, 100, 9, 4}, {0, 0, 0, 0}, false},
      {"fewer first bytes", {200, 100, 9, 4}, {300, 50, 5, 2}, false},
      {"fewer second bytes", {500, 10, 9, 4}, {300, 50, 5, 2}, false},
      {"fewer allocations", {500, 100, 4, 4}, {300, 50, 5, 2}, false},
      {"fewer frees", {500, 100, 9, 1}, {300, 50, 5, 2}, false},
  };
  for (const Case& c : cases) {
    Scope::Memory delta{1, 1, 1, 1};
    accumulateMemory(c.now, c.base, &delta);
    const Scope::Memory expected =
        c.counted ? Scope::Memory{201, 51, 5, 3} : Scope::Memory{1, 1, 1, 1};
    EXPECT_EQ(delta.firstBytes, expected.firstBytes) << c.what;
    EXPECT_EQ(delta.secondBytes, expected.secondBytes) << c.what;
    EXPECT_EQ(delta.allocations, expected.allocations) << c.what;
    EXPECT_EQ(delta.frees, expected.frees) << c.what;
  }
}

// Registration through the interface is skipped on a kernel routine and
// under the kill switch.
TEST_F(Scopes, ThreadsRegisterOnlyOffRoutinesAndWithoutTheKillSwitch) {
  struct Case {
    const char* what;
    bool killed;
    bool routine;
    bool registered;
  };
  for (const Case c :
       {Case{"an OS thread", false, false, true}, Case{"under the kill switch", true, false, false},
        Case{"a routine", false, true, false}}) {
    FLog::testing::ScopedFlag kill(FFlag::DebugDisableOnScreenProfiler, c.killed);
    static bool had;
    had = false;
    if (c.routine) {
      STM::Callable body;
      STM::Callable::make(&body, [] {
        // The routine's host thread may have a log of its own: compare.
        MicroProfileThreadLog* host = MicroProfileGetCurrentThreadLog();
        registerThread("Routine", 0);
        had = MicroProfileGetCurrentThreadLog() != host;
      });
      STM::Handle routine = 0;
      STM::Thread::start(&routine, "register", body, 65536, 0, nullptr,
                         STM::Thread::kFlagNoAutoPlace);
      STM::Thread::join(&routine);
    } else {
      std::thread([] {
        registerThread("Plain", 0);
        had = MicroProfileGetCurrentThreadLog() != nullptr;
        unregisterThread();
        if (had) {
          EXPECT_EQ(MicroProfileGetCurrentThreadLog(), nullptr) << "unregistered";
        }
        MicroProfileUnregisterThread();
      }).join();
    }
    EXPECT_EQ(had, c.registered) << c.what;
  }
}

}  // namespace
}  // namespace ZVT::Profiler
