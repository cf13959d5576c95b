/*
 * Drives the profiler's interface against the real profiler state and checks what comes out:
 * tokens, the scope chain, the published active word, ticks, and the raw entries in a thread's
 * log. That state belongs to the process, so two guards put parts of it back: CategoriesSaved the
 * category selection, LoggingThread the active groups and the network verbosity. LoggingThread
 * also gives the calling thread a fresh log, and its take() returns just what was written since
 * the last call. The kill switch is set through a scoped flag inside a loop, so killed and live
 * rounds go through the same calls.
 */
#include "profiler/profiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/tasks/profiler.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"

ZVT_DECLARE_FFLAG(DebugDisableOnScreenProfiler)

namespace ZVT::Profiler {
namespace {

// Puts the category selection back and republishes it.
struct CategoriesSaved {
  // Declared before category, whose initializer reads through it: members are initialized in
  // declaration order.
  MicroProfileState& s = *MicroProfileGetState();
  uint64_t category = s.categoryGroupMask.load();
  ~CategoriesSaved() {
    s.categoryGroupMask = category;
    // Writing the mask back is not enough: the groups published for the last case would stay in
    // force for the next test.
    publishActiveGroups();
  }
};

TEST(ProfilerInterface, TokensAreTheProfilersAndOnlyGpuIsAGpuGroup) {
  const MicroProfileTimerToken draw = getToken("Render", "Draw", -1, 0);
  EXPECT_EQ(draw, MicroProfileFindToken("Render", "Draw"));
  // The low 14 bits of a token (0x3FFF) are its timer index, which the name lookups and
  // timerToGroup take, so the bits above are masked off first.
  EXPECT_STREQ(getTimerName(draw & 0x3FFF), "Draw");
  EXPECT_STREQ(getTimerGroupName(draw & 0x3FFF), "Render");
  EXPECT_EQ(getGroupMask("Render"), MicroProfileGetGroupMask("Render", 0));

  struct Case {
    const char* group;
    bool gpu;
  };
  // Only the exact name GPU gives a group of type 1. GpuWork differs in case and GPU2 merely
  // starts with it, and both get type 0.
  for (const Case c : {Case{"GPU", true}, Case{"GpuWork", false}, Case{"GPU2", false}}) {
    const MicroProfileTimerToken token = getToken(c.group, "Pass", -1, 0);
    const MicroProfileState* s = MicroProfileGetState();
    EXPECT_EQ(s->groups[s->timerToGroup[token & 0x3FFF]].type, c.gpu ? 1u : 0u) << c.group;
    EXPECT_EQ(isGpuGroup(c.group), c.gpu);
  }
}

// Token 0 is replaced on enter by the Runtime/UNKNOWN timer. Leaving sets the scope's token back
// to 0 and takes the scope off the thread's chain, which is then empty.
TEST(ProfilerInterface, AScopeWithoutATokenIsRuntimeUnknown) {
  Scope scope;
  Scope::enter(&scope, 0, -1, 0, false);
  EXPECT_EQ(scope.token, MicroProfileFindToken("Runtime", "UNKNOWN"));
  EXPECT_NE(scope.token, 0u);
  Scope::leave(&scope, -1, false);
  EXPECT_EQ(scope.token, 0u);
  EXPECT_EQ(currentScope(), nullptr);
}

// What the interface's inline word says after a frame update, by the
// profiler's switches and the kill switch.
TEST(ProfilerInterface, TheFrameUpdatePublishesWhetherAnyGroupRecords) {
  CategoriesSaved saved;
  MicroProfileState& s = saved.s;
  const uint64_t defaultGroups = s.categories[0].groupMask;
  struct Case {
    const char* what;
    bool categoryOn;
    bool killed;
    bool active;
  };
  // The order matters: the last case repeats the second after the killed one, which shows that the
  // switch leaves nothing behind.
  const Case cases[] = {
      {"no category selected: idle", false, false, false},
      {"the default category: every group records", true, false, true},
      {"the kill switch silences it", true, true, false},
      {"and lets go again", true, false, true},
  };
  Flag::setFlagsLoaded();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FLog::testing::ScopedFlag kill(FFlag::DebugDisableOnScreenProfiler, c.killed);
    s.categoryGroupMask = c.categoryOn ? defaultGroups : 0;
    frameUpdate();
    EXPECT_EQ(isActive(), c.active);
    EXPECT_EQ(isKilled(), c.killed);
    // The group mask follows the categories alone. In the killed case it stays nonzero while
    // isActive() is false, so the kill switch acts on the published word and not on the mask.
    EXPECT_EQ(s.activeGroupMask.load() != 0, c.categoryOn);
  }
}

TEST(ProfilerInterface, TheGpuScopesOfTheChainAreNamedInnermostFirst) {
  const char* names[4] = {};
  EXPECT_EQ(getGpuScopeNames(names, 4), 0u) << "no open scope";
  Scope frame, pass, cpu, blit;
  Scope::enter(&frame, getToken("GPU", "Frame", -1, 0), -1, 0, false);
  Scope::enter(&pass, getToken("GPU", "Pass", -1, 0), -1, 0, false);
  Scope::enter(&cpu, getToken("Render", "Submit", -1, 0), -1, 0, false);
  Scope::enter(&blit, getToken("GPU", "Blit", -1, 0), -1, 0, false);
  // From the outside in, the chain is Frame, Pass, Submit, Blit. Submit belongs to Render and is
  // passed over without using up a place, so capacity 4 gives three names, and capacity 2 keeps
  // the two innermost, Blit and Pass.
  struct Case {
    uint32_t capacity;
    std::vector<std::string> names;
  };
  for (const Case& c :
       {Case{0, {}}, Case{2, {"Blit", "Pass"}}, Case{4, {"Blit", "Pass", "Frame"}}}) {
    const uint32_t count = getGpuScopeNames(names, c.capacity);
    EXPECT_EQ(std::vector<std::string>(names, names + count), c.names) << c.capacity;
  }
}

TEST(ProfilerInterface, TicksAreTheProfilers) {
  const int64_t first = getTick();
  const int64_t second = getTick();
  EXPECT_GE(second, first);
  // This tick is read after second, so it can't be smaller. The cast is there because the
  // interface's ticks are signed and the profiler's are not.
  EXPECT_LE(static_cast<uint64_t>(second), MicroProfileTick());
}

// The calling thread's log and one active group while alive.
class LoggingThread {
 public:
  // The order counts: the thread is registered before anything is logged, and the token must exist
  // before its group's bit can be set. The previous masks and the verbosity are kept for the
  // destructor.
  LoggingThread() {
    MicroProfileInit();
    // A fresh log, also where the task scheduler registered the main thread.
    MicroProfileUnregisterThread();
    MicroProfileRegisterThread("FaceTest", Core::kThreadLogSmall);
    token_ = getToken("FaceTest", "Work", -1, 0);
    saved_ = state().activeGroupMask.fetch_or(Core::tokenGroupMask(token_));
    // The interface's own word gets the same mask here directly, since no frame update runs in
    // these tests to publish it.
    savedWord_ = detail::g_activeWord.exchange(state().activeGroupMask.load());
    verbosity_ = state().networkVerbosity.load();
  }
  ~LoggingThread() {
    state().activeGroupMask.store(saved_);
    detail::g_activeWord.store(savedWord_);
    state().networkVerbosity.store(verbosity_);
    MicroProfileUnregisterThread();
  }
  LoggingThread(const LoggingThread&) = delete;
  LoggingThread& operator=(const LoggingThread&) = delete;

  static MicroProfileState& state() { return *MicroProfileGetState(); }
  MicroProfileTimerToken token() const { return token_; }
  // The entries written since the last call.
  std::vector<uint64_t> take() {
    // Relies on the constructor having registered this thread, as the log is used without a null
    // check.
    MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
    std::vector<uint64_t> out;
    const uint64_t* ring = log->buffer.load();
    const uint32_t put = log->put.load();
    // Reads from where the last call stopped up to the put position, wrapping at the capacity. A
    // log without a buffer yet gives an empty result. Equal positions mean nothing new, so a test
    // must take its entries before they fill the ring.
    for (; ring != nullptr && read_ != put; read_ = (read_ + 1) % log->capacity) {
      out.push_back(ring[read_]);
    }
    return out;
  }

 private:
  MicroProfileTimerToken token_ = 0;
  uint64_t saved_ = 0;
  uint64_t savedWord_ = 0;
  uint8_t verbosity_ = 0;
  // Starts at 0 because the log is fresh; take() moves it on.
  uint32_t read_ = 0;
};

TEST(ProfilerInterface, LabelsAndExtendedEntriesReachTheLogUnlessKilled) {
  LoggingThread thread;
  Flag::setFlagsLoaded();
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "live");
    FLog::testing::ScopedFlag kill(FFlag::DebugDisableOnScreenProfiler, killed);
    label(thread.token(), "face label");
    labelFormat(thread.token(), "%s %d", "formatted", 3);
    labelLiteral(thread.token(), "literal");
    logExtended(60, 1, "by value", kStringKeyCompute);
    // Passed by address below, so that the call can store the computed key back. When killed, the
    // variable must keep this value.
    uint64_t key = kStringKeyCompute;
    logExtended(61, 2, "by pointer", &key);
    const uint8_t payload[2] = {9, 8};
    logExtended(62, 3, payload, 2, nullptr, kStringKeyCopy);
    // At verbosity 2 logPackedD writes its entry; below that it writes nothing.
    thread.state().networkVerbosity.store(2);
    logPackedC(1, 63, 1, 1, 1);
    logPackedD(64, true, 5);
    const std::vector<uint64_t> entries = thread.take();
    if (killed) {
      EXPECT_TRUE(entries.empty());
      EXPECT_EQ(key, kStringKeyCompute);
      continue;
    }
    // Three labels of one entry each; types 60 and 61 with a head and a text; type 62 with head,
    // payload and text; type 63 as a bare head; type 64 with a head and two payload words. That
    // makes 14 entries, with the heads of the extended ones at 3, 5, 7, 10 and 11.
    ASSERT_EQ(entries.size(), 3u + 2 + 2 + 3 + 1 + 3);
    // The low 48 bits of a label entry are the payload that the label is resolved from. Type 3 is
    // a label whose text was stored, type 5 a literal.
    EXPECT_STREQ(MicroProfileResolveLabel(3, entries[0] & 0xFFFFFFFFFFFF), "face label");
    EXPECT_STREQ(MicroProfileResolveLabel(3, entries[1] & 0xFFFFFFFFFFFF), "formatted 3");
    EXPECT_STREQ(MicroProfileResolveLabel(5, entries[2] & 0xFFFFFFFFFFFF), "literal");
    EXPECT_EQ(Core::extendedType(entries[3]), 60u);
    EXPECT_EQ(entries[4] >> 56, 0xDEu) << "interned under its computed key";
    EXPECT_EQ(Core::extendedType(entries[5]), 61u);
    EXPECT_EQ(key, MicroProfileExtendedStringKey("by pointer")) << "stored back";
    EXPECT_EQ(Core::extendedType(entries[7]), 62u);
    // The payload bytes 9 and 8 sit from the lowest byte up, hence 0x0809.
    EXPECT_EQ(entries[8] & 0xFFFF, 0x0809u);
    EXPECT_EQ(Core::extendedType(entries[10]), 63u);
    EXPECT_EQ(Core::extendedType(entries[11]), 64u);
  }
}

// A decoder registered through the interface runs when the raw capture
// rewrites its entries; under the kill switch nothing is registered.
TEST(ProfilerInterface, ExtendedHandlersRegisterUnlessKilled) {
  // Static because the decoder is a lambda converted to a function pointer, which can't capture a
  // local.
  static int calls = 0;
  const MicroProfileExtendedDecoder decoder = [](void* user, uint32_t, uint64_t* value, uint8_t*,
                                                 uint32_t, const char**, bool) {
    ++calls;
    *value = reinterpret_cast<uintptr_t>(user);
  };
  Flag::setFlagsLoaded();
  // Killed comes first: a handler registered by a live round would still be there afterwards and
  // would decode the killed one too.
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "live");
    FLog::testing::ScopedFlag kill(FFlag::DebugDisableOnScreenProfiler, killed);
    calls = 0;
    registerExtendedHandler(77, decoder, reinterpret_cast<void*>(uintptr_t{99}));
    uint64_t words[2] = {};
    MicroProfileEncodeExtended(words, 77, 5, nullptr, 0, nullptr, nullptr, 0);
    uint8_t kinds[2];
    uint32_t kindCount = 0, position = 0;
    {
      std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
      EXPECT_TRUE(MicroProfileRewriteExtended(words, 2, &position, 1, kinds, &kindCount));
    }
    EXPECT_EQ(calls, killed ? 0 : 1);
    // The decoder replaces the value with its user pointer, 99. Without a handler the encoded 5
    // stays.
    EXPECT_EQ(Core::extendedValue(words[0]), killed ? 5u : 99u);
  }
  // Takes the decoder out again, so that later tests don't run it.
  MicroProfileResetExtendedHandlers();
}

// What each packed form writes at each network verbosity: its value, and
// its payload (8 bytes) when attached.
TEST(ProfilerInterface, PackedEntriesByVerbosity) {
  LoggingThread thread;
  struct Written {
    uint64_t value;
    std::optional<uint64_t> payload;
  };
  struct Case {
    const char* what;
    std::function<void()> log;
    uint8_t type;
    // An empty optional means that no entry is written at that verbosity. A Written without a
    // payload means a head entry alone.
    std::optional<Written> off, low, high;
  };
  // For form A the 5 lands at bit 40, and the flag of the second case at bit 32.
  const uint64_t a = 0x11223344 | uint64_t{5} << 40;
  const uint64_t b = 7 | uint64_t{1} << 32 | uint64_t{1} << 47;
  // The three arguments of form C carry 4 + 8 + 8 one bits, but only 18 arrive, filling bits 32 to
  // 49.
  const uint64_t c = 9 | uint64_t{0x3FFFF} << 32;
  // The value that stands for no payload differs by form: all ones for A, zero for B. Form D with
  // a zero payload writes nothing at all. Its flag shows inverted in bit 47: 5 << 47 when false, 4
  // << 47 when true.
  const Case cases[] = {
      {"A",
       [] { logPackedA(0x11223344, 70, 0, 5, 0xAB); },
       70,
       {},
       Written{a, {}},
       Written{a, 0xAB}},
      {"A flagged",
       [] { logPackedA(0x11223344, 70, 1, 5, 0xAB); },
       70,
       {},
       {},
       Written{a | uint64_t{1} << 32, 0xAB}},
      {"A all ones",
       [] { logPackedA(0x11223344, 70, 0, 5, ~uint64_t{0}); },
       70,
       {},
       Written{a, {}},
       Written{a, {}}},
      {"B", [] { logPackedB(7, 71, 9, 0x18001, 0); }, 71, {}, Written{b, {}}, Written{b, {}}},
      {"B payload",
       [] { logPackedB(7, 71, 9, 0x18001, 5); },
       71,
       {},
       Written{b, {}},
       Written{b, 5}},
      {"C", [] { logPackedC(9, 72, 0xF, 0xFF, 0xFF); }, 72, {}, Written{c, {}}, Written{c, {}}},
      {"D", [] { logPackedD(73, false, 0x99); }, 73, {}, {}, Written{uint64_t{5} << 47, 0x99}},
      {"D flag", [] { logPackedD(73, true, 0x99); }, 73, {}, {}, Written{uint64_t{4} << 47, 0x99}},
      {"D no payload", [] { logPackedD(73, true, 0); }, 73, {}, {}, {}},
  };
  for (const Case& k : cases) {
    for (const uint8_t verbosity : {0, 1, 2}) {
      SCOPED_TRACE(std::string(k.what) + " at verbosity " + std::to_string(verbosity));
      thread.state().networkVerbosity.store(verbosity);
      k.log();
      // Taken after each call, so the entries belong to this form and this verbosity alone.
      const std::vector<uint64_t> entries = thread.take();
      const std::optional<Written>& expected =
          verbosity == 0 ? k.off : (verbosity == 1 ? k.low : k.high);
      if (!expected) {
        EXPECT_TRUE(entries.empty());
        continue;
      }
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(Core::extendedType(entries[0]), k.type);
      EXPECT_EQ(Core::extendedValue(entries[0]), expected->value);
      EXPECT_FALSE(Core::extendedHasText(entries[0]));
      ASSERT_EQ(entries.size(), expected->payload ? 3u : 1u);
      if (expected->payload) {
        // The 8 payload bytes are split over two entries: the low five (40 bits) in the first, the
        // other three (24 bits) in the second.
        const uint64_t bytes = (entries[1] & 0xFFFFFFFFFF) | (entries[2] & 0xFFFFFF) << 40;
        EXPECT_EQ(bytes, *expected->payload);
      }
    }
  }
  // No group active: nothing, whatever the verbosity.
  thread.state().networkVerbosity.store(2);
  // Only the profiler's mask is cleared; the interface's word stays set. The packed forms must
  // therefore look at the mask itself.
  const uint64_t active = thread.state().activeGroupMask.exchange(0);
  logPackedC(9, 72, 1, 1, 1);
  logPackedD(73, true, 1);
  thread.state().activeGroupMask.store(active);
  EXPECT_TRUE(thread.take().empty());
}

}  // namespace
}  // namespace ZVT::Profiler
