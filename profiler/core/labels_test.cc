/*
 * Checks the path of a label or extended entry from the writer call, through the calling thread's
 * log, back to the text it stands for. LabelThread gives the current thread a log and an active
 * group, its entries() copies the raw words out, and small helpers pick the bit fields apart. For
 * extended entries, convertAndDecode then runs the raw-capture passes over those words and decodes
 * the result. The label ring, its caches, the group mask, the decoder table and the meta counters
 * are process-wide, so tests that change them put them back or reset them before the next test
 * runs.
 */
#include "profiler/core/labels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"

ZVT_DECLARE_FFLAG(MicroProfilerStoreLabelLiteralsInBuffer)
ZVT_DECLARE_FFLAG(MicroProfilerRefreshOldCachedLabels)
ZVT_DECLARE_FINT(MicroProfilerLabelCacheRefreshOldestPercent)
ZVT_DECLARE_FFLAG(MicroProfilerThreadLogMemoryTarget)
ZVT_DECLARE_FFLAG(LibKzEnabledOne)
ZVT_DECLARE_FFLAG(MicroProfilerLabelBufferMemoryTarget)

namespace ZVT::Profiler::Core {
namespace {

// The calling thread's log for the life of the object, and the group of
// its timer active.
class LabelThread {
 public:
  // `setsMask` false: the group is made active by the caller, for threads
  // that run at once.
  explicit LabelThread(const char* timer = "Work", bool setsMask = true) : setsMask_(setsMask) {
    // The log is registered before the group is switched on, so a label that passes the group test
    // finds a ring on this thread to go into.
    MicroProfileInit();
    MicroProfileRegisterThread("LabelTest", kThreadLogSmall);
    token_ = MicroProfileGetToken("LabelTest", timer, static_cast<uint32_t>(-1), kCpu, 0);
    State* s = MicroProfileGetState();
    // fetch_or returns the mask as it was before the group's bit went in, which is what the
    // destructor needs to undo the change.
    if (setsMask_) savedMask_ = s->activeGroupMask.fetch_or(tokenGroupMask(token_));
  }
  ~LabelThread() {
    // This stores the whole mask, not just the one bit, so groups switched on by others since
    // construction go off again. Two objects alive on different threads would undo each other this
    // way, hence `setsMask`.
    if (setsMask_) MicroProfileGetState()->activeGroupMask.store(savedMask_);
    MicroProfileUnregisterThread();
  }
  LabelThread(const LabelThread&) = delete;
  LabelThread& operator=(const LabelThread&) = delete;

  MicroProfileTimerToken token() const { return token_; }

  // The entries written so far.
  std::vector<uint64_t> entries() const {
    // Must run on the thread that owns the log, since it looks up the current thread's one. The
    // result is a copy: labels written afterwards need another call.
    const MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
    std::vector<uint64_t> out;
    const uint64_t* ring = log->buffer.load(std::memory_order_acquire);
    // A log without a ring yet has no entries, and callers see an empty vector.
    if (ring == nullptr) return out;
    const uint32_t put = log->put.load(std::memory_order_acquire);
    // `put` is the slot the next entry will take, so it is excluded, and get == put means empty.
    // The index wraps: with capacity 8, get 6 and put 1 the loop reads slots 6, 7 and 0.
    for (uint32_t at = log->get.load(); at != put; at = (at + 1) % log->capacity) {
      out.push_back(ring[at]);
    }
    return out;
  }

 private:
  bool setsMask_;
  MicroProfileTimerToken token_ = 0;
  uint64_t savedMask_ = 0;
};

uint64_t entryType(uint64_t entry) { return entry >> 61; }
// The low 48 bits hold the payload: a ring position for type 3, an address for type 5.
uint64_t entryLow48(uint64_t entry) { return entry & 0xFFFFFFFFFFFF; }
// Bits 60-48, 13 bits wide. Labels store the timer index plus one here, while the user-token
// writer stores a plain 1.
uint32_t entryTimer(uint64_t entry) { return static_cast<uint32_t>((entry >> 48) & 0x1FFF); }

std::string resolved(uint64_t position) {
  // Null turns into a marker text, because building a std::string from a null pointer is
  // undefined; a comparison with the expected text then simply fails.
  const char* text = MicroProfileResolveLabel(static_cast<uint32_t>(kEntryTypeLabel), position);
  return text != nullptr ? text : "(overwritten)";
}

// A small ring in place of the 16 MiB one while alive.
class SmallLabelRing {
 public:
  explicit SmallLabelRing(uint32_t bytes) {
    // Allocation comes first and installation second. Installing also resets the write position
    // and the caches, so a text stored next lands at position 1 whatever ran before.
    char* ring = MicroProfileAllocateLabelBuffer(bytes);
    EXPECT_NE(ring, nullptr);
    MicroProfileReplaceLabelBuffer(ring, bytes);
  }
  // Null and 0 free the small ring and leave no buffer at all; the next stored text allocates one
  // of the default 16 MiB.
  ~SmallLabelRing() { MicroProfileReplaceLabelBuffer(nullptr, 0); }
  SmallLabelRing(const SmallLabelRing&) = delete;
  SmallLabelRing& operator=(const SmallLabelRing&) = delete;
};

TEST(Labels, ARepeatedLabelHasOnePosition) {
  LabelThread thread;
  MicroProfileLabel(thread.token(), "hello");
  // Taken after the first "hello", so the final check sees just what the three later labels add to
  // the ring.
  const uint64_t written = MicroProfileGetLabelWritePosition();
  MicroProfileLabel(thread.token(), "hello");
  MicroProfileLabel(thread.token(), "other");
  MicroProfileLabel(thread.token(), "hello");

  const std::vector<uint64_t> entries = thread.entries();
  ASSERT_EQ(entries.size(), 4u);
  for (const uint64_t entry : entries) {
    EXPECT_EQ(entryType(entry), kEntryTypeLabel);
    // The field is the timer index plus one, so timer 0 is logged as 1.
    EXPECT_EQ(entryTimer(entry), tokenTimerIndex(thread.token()) + 1);
  }
  EXPECT_EQ(entryLow48(entries[0]), entryLow48(entries[1]));
  EXPECT_EQ(entryLow48(entries[0]), entryLow48(entries[3]));
  EXPECT_NE(entryLow48(entries[0]), entryLow48(entries[2]));
  EXPECT_EQ(resolved(entryLow48(entries[0])), "hello");
  EXPECT_EQ(resolved(entryLow48(entries[2])), "other");
  // Only "other" was new after the first "hello".
  EXPECT_EQ(MicroProfileGetLabelWritePosition(), written + std::strlen("other") + 1);
}

// A shorter text that falls into the slot of a cached longer one with the
// same beginning is stored on its own.
TEST(Labels, ACacheHitMatchesTheWholeTextNotItsBeginning) {
  const char* shorter = "hello";
  // The slot depends on the text and on its length, so a longer text sharing this slot has to be
  // searched for.
  const uint32_t slot = labelCacheSlot(shorter, 5);
  std::string longer;
  // Tries "hello world 0", "hello world 1" and so on until one hashes to the slot of "hello". With
  // 8192 slots this takes some thousands of tries on average.
  for (int suffix = 0; longer.empty(); ++suffix) {
    const std::string candidate = "hello world " + std::to_string(suffix);
    if (labelCacheSlot(candidate.c_str(), static_cast<uint32_t>(candidate.size())) == slot) {
      longer = candidate;
    }
  }
  // The longer text goes in first and occupies the slot. A lookup that compared just the 5 bytes
  // of "hello" would then take it for a hit and return `cached`.
  const uint64_t cached = MicroProfileStoreLabelText(longer.c_str());
  const uint64_t position = MicroProfileStoreLabelText(shorter);
  EXPECT_NE(position, cached);
  EXPECT_EQ(resolved(position), "hello");
  // The miss has put "hello" into the shared slot, replacing the longer text, so the repeat is a
  // hit.
  EXPECT_EQ(MicroProfileStoreLabelText(shorter), position) << "now cached itself";
}

TEST(Labels, TextsAreCutTo255Bytes) {
  LabelThread thread;
  const std::string text(300, 'x');
  MicroProfileLabel(thread.token(), text.c_str());
  // The full result would be 302 characters ending in "-7". Cutting at 255 drops the last 45 x's
  // and the suffix, which leaves the same text as the plain label and so the same position.
  MicroProfileLabelFormat(thread.token(), "%s-%d", text.c_str(), 7);
  MicroProfileLabelFormat(thread.token(), "%d items", 12);
  const std::vector<uint64_t> entries = thread.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(resolved(entryLow48(entries[0])), std::string(255, 'x'));
  EXPECT_EQ(resolved(entryLow48(entries[1])), std::string(255, 'x'));
  EXPECT_EQ(entryLow48(entries[0]), entryLow48(entries[1])) << "the same 255 bytes";
  EXPECT_EQ(resolved(entryLow48(entries[2])), "12 items");
}

TEST(Labels, LiteralsAreLoggedByAddressWhenItFitsIn48Bits) {
  LabelThread thread;
  static const char kLiteral[] = "literal";
  struct Case {
    const char* text;
    uint64_t logged;
  };
  // The second address is the smallest that needs 49 bits and the third has its top bits set.
  // Neither fits the 48-bit field, and both are logged as 0 rather than as a truncated address
  // that would point elsewhere.
  const Case cases[] = {
      {kLiteral, reinterpret_cast<uintptr_t>(kLiteral)},
      {reinterpret_cast<const char*>(uint64_t{1} << 48), 0},
      {reinterpret_cast<const char*>(uint64_t{0xFFFF800000001000}), 0},
  };
  // The last two pointers refer to no text. They can be passed because the type-5 form logs the
  // address without reading what it points to.
  for (const Case& c : cases) MicroProfileLabelLiteral(thread.token(), c.text);
  const std::vector<uint64_t> entries = thread.entries();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entryType(entries[i]), kEntryTypeLabelLiteral);
    EXPECT_EQ(entryTimer(entries[i]), tokenTimerIndex(thread.token()) + 1);
    EXPECT_EQ(entryLow48(entries[i]), cases[i].logged) << i;
  }
  EXPECT_STREQ(MicroProfileResolveLabel(5, entryLow48(entries[0])), "literal");

  Flag::setFlagsLoaded();
  // With the flag on, the same call takes the type-3 path: the entry holds a ring position, and
  // the text is copied like that of any other label.
  FLog::testing::ScopedFlag copy(FFlag::MicroProfilerStoreLabelLiteralsInBuffer, true);
  MicroProfileLabelLiteral(thread.token(), kLiteral);
  const uint64_t copied = thread.entries().back();
  EXPECT_EQ(entryType(copied), kEntryTypeLabel);
  EXPECT_EQ(resolved(entryLow48(copied)), "literal");
}

TEST(Labels, NothingIsLoggedForAnInactiveGroupOrAThreadWithoutLog) {
  MicroProfileInit();
  const MicroProfileTimerToken idle =
      MicroProfileGetToken("LabelIdle", "Idle", static_cast<uint32_t>(-1), kCpu, 0);
  {
    // This object activates the group "LabelTest" only, so the token of "LabelIdle" stays inactive
    // although the thread has a log.
    LabelThread thread;
    MicroProfileLabel(idle, "idle");
    MicroProfileLabelLiteral(idle, "idle");
    MicroProfileLabelFormat(idle, "%s", "idle");
    EXPECT_TRUE(thread.entries().empty());
  }
  {
    // Paused: neither an entry nor the text.
    LabelThread thread;
    State* s = MicroProfileGetState();
    // The group is active and the log exists, so `collecting` is the one condition that fails
    // here. The write position shows that the text is dropped before it reaches the ring, not just
    // its entry.
    const uint64_t written = MicroProfileGetLabelWritePosition();
    s->collecting.store(0);
    MicroProfileLabel(thread.token(), "while paused");
    MicroProfileLabelLiteral(thread.token(), "while paused");
    s->collecting.store(1);
    EXPECT_TRUE(thread.entries().empty());
    EXPECT_EQ(MicroProfileGetLabelWritePosition(), written);
  }
  // No log on this thread now: a label of an active group is dropped.
  State* s = MicroProfileGetState();
  // The group is switched on so that the missing log is the only reason left for dropping the two
  // labels.
  const uint64_t saved = s->activeGroupMask.fetch_or(tokenGroupMask(idle));
  MicroProfileLabel(idle, "no log");
  MicroProfileLabelLiteral(idle, "no log");
  s->activeGroupMask.store(saved);
  EXPECT_EQ(MicroProfileGetCurrentThreadLog(), nullptr);
}

TEST(Labels, TextsNeverStraddleTheRingsEndAndOverwrittenOnesResolveToNothing) {
  SmallLabelRing ring(4096);
  EXPECT_EQ(MicroProfileGetLabelBufferSize(), 4096u);
  const uint64_t first = MicroProfileStoreLabelText("first");
  EXPECT_EQ(first, 1u) << "position 0 is never used";
  std::vector<std::pair<uint64_t, std::string>> stored;
  // Runs until the write position has passed `first` by more than the capacity, which is the point
  // where `first` stops resolving. The dots vary the lengths, so the texts meet the ring's end
  // with different remainders.
  for (int i = 0; MicroProfileGetLabelWritePosition() - first <= 4096; ++i) {
    const std::string text = "text number " + std::to_string(i) + std::string(i % 40, '.');
    const uint64_t position = MicroProfileStoreLabelText(text.c_str());
    // Offset, text and terminator must end at or before byte 4096. A text crossing that point
    // could not be read back as one C string.
    EXPECT_LE(position % 4096 + text.size() + 1, 4096u) << text;
    stored.emplace_back(position, text);
  }
  EXPECT_EQ(MicroProfileResolveLabel(3, first), nullptr);
  // The texts of the last lap are whole.
  for (auto it = stored.rbegin(); it != stored.rend() && it->first > first + 4096; ++it) {
    EXPECT_EQ(resolved(it->first), it->second);
  }
}

TEST(Labels, ReplacingTheBufferMovesTheMemoryCounterAndForgetsTheCache) {
  // Stored first so that `before` already counts a buffer; without one the differences below would
  // not hold.
  MicroProfileStoreLabelText("before");  // the buffer exists
  State* s = MicroProfileGetState();
  const uint32_t before = s->memoryUsed.load();
  const uint32_t oldBytes = MicroProfileLabelBufferBytes();
  {
    SmallLabelRing ring(8192);
    // The 256 bytes of slack belong to the old and to the new buffer alike, so they cancel out and
    // just the capacities differ.
    EXPECT_EQ(s->memoryUsed.load(), before - oldBytes + 8192);
    EXPECT_EQ(MicroProfileGetLabelWritePosition(), 0u);
    // The write position is 0 after the replacement, but the first text goes to 1, as 0 is the
    // value that reports a failed allocation.
    EXPECT_EQ(MicroProfileStoreLabelText("before"), 1u) << "stored anew";
  }
  EXPECT_FALSE(MicroProfileLabelBufferExists());
  // With no buffer left, both the old capacity and its slack are off the counter.
  EXPECT_EQ(s->memoryUsed.load(), before - oldBytes - kLabelBufferSlack);
  EXPECT_EQ(MicroProfileGetLabelBufferSize(), kLabelBufferDefaultBytes);
  MicroProfileStoreLabelText("after");
  EXPECT_EQ(MicroProfileLabelBufferBytes(), kLabelBufferDefaultBytes) << "allocated again";
  // Equality needs the buffer at the start to have had the default capacity, which holds as long
  // as earlier tests leave either no buffer or a default one.
  EXPECT_EQ(s->memoryUsed.load(), before);
}

TEST(Labels, RingPlacement) {
  struct Case {
    uint64_t position, length, capacity, start;
  };
  // From 94, exactly 6 bytes remain before 100, so a length of 6 stays; from 95 only 5 remain and
  // the text moves to 100. Length 100 from 0 first becomes position 1, where 99 bytes remain, and
  // so moves to 100. Length 101 fits nowhere and gives 0.
  const Case cases[] = {
      {0, 6, 100, 1},     {1, 6, 100, 1},     {94, 6, 100, 94}, {95, 6, 100, 100},
      {195, 6, 100, 200}, {0, 100, 100, 100}, {0, 101, 100, 0}, {250, 1, 100, 250},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MicroProfileRingAlign(c.position, c.length, c.capacity), c.start)
        << c.position << " " << c.length;
  }
}

// Labels from many threads at once: every entry resolves to its text.
TEST(Labels, LabelsFromEightThreadsDecode) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  // One vector per thread, written by that thread alone and read after the joins, so no lock is
  // needed.
  std::vector<std::string> failures[kThreads];
  MicroProfileInit();
  State* s = MicroProfileGetState();
  // The group is activated once around all threads. If each thread saved and restored the mask,
  // the first to finish could switch the group off for the others.
  const uint64_t saved = s->activeGroupMask.fetch_or(tokenGroupMask(
      MicroProfileGetToken("LabelTest", "Work", static_cast<uint32_t>(-1), kCpu, 0)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      LabelThread thread("Work", false);
      std::vector<std::string> texts;
      for (int i = 0; i < kRounds; ++i) {
        // Even rounds cycle through 32 texts common to all threads, so the threads race on the
        // same cache slots. Odd rounds use texts unique to the thread, which keep the ring growing
        // meanwhile.
        texts.push_back(i % 2 == 0 ? "shared " + std::to_string(i % 64)
                                   : "thread " + std::to_string(t) + " item " + std::to_string(i));
        MicroProfileLabel(thread.token(), texts.back().c_str());
      }
      const std::vector<uint64_t> entries = thread.entries();
      // A lost entry would shift the ones after it, so the count is checked on its own, and the
      // loop below stops at the shorter of the two lists.
      if (entries.size() != texts.size()) failures[t].push_back("entry count");
      for (size_t i = 0; i < entries.size() && i < texts.size(); ++i) {
        if (resolved(entryLow48(entries[i])) != texts[i]) failures[t].push_back(texts[i]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  s->activeGroupMask.store(saved);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[t].empty()) << failures[t].front();
}

// Labels of GPU groups go into the "GPU" log, beside the GPU timers.
TEST(Labels, LabelsOfGpuGroupsGoIntoTheGpuLog) {
  LabelThread thread;
  const MicroProfileTimerToken gpu =
      MicroProfileGetToken("GPU", "Pass", static_cast<uint32_t>(-1), kGpu, 0);
  State* s = MicroProfileGetState();
  const uint64_t saved = s->activeGroupMask.fetch_or(tokenGroupMask(gpu));
  MicroProfileThreadLog* log = MicroProfileGetGpuLog();
  // The log is shared by the process and may hold earlier entries; this slot is where the first
  // label below will land.
  const uint32_t before = log->put.load();
  MicroProfileLabel(gpu, "gpu label");
  MicroProfileLabelLiteral(gpu, "gpu literal");
  s->activeGroupMask.store(saved);
  EXPECT_TRUE(thread.entries().empty());
  // The capacity is added before subtracting so that a wrapped `put` still gives the distance:
  // with capacity 1000, before 999 and put 1, (1 + 1000 - 999) % 1000 is 2.
  ASSERT_EQ((log->put.load() + log->capacity - before) % log->capacity, 2u);
  const uint64_t* ring = log->buffer.load();
  EXPECT_EQ(resolved(entryLow48(ring[before])), "gpu label");
  EXPECT_STREQ(MicroProfileResolveLabel(5, entryLow48(ring[(before + 1) % log->capacity])),
               "gpu literal");
}

// With the refresh flag, a cached text in the oldest part of the ring is
// stored again, so that a text in use does not fall out of it.
TEST(Labels, OldCachedCopiesAreStoredAgainWithTheRefreshFlag) {
  Flag::setFlagsLoaded();
  struct Case {
    bool refresh;
    int32_t percent;
    bool storedAgain;
  };
  // The text ends up slightly more than 8,000 bytes old in a ring of 10,000. The oldest 25 %
  // begins at age 7,500 and the oldest 60 % at 4,000, so both refresh it; the oldest 10 % begins
  // at 9,000 and does not. A percent of 0 does not turn the refresh off.
  for (const Case c : {Case{false, 25, false}, Case{true, 25, true}, Case{true, 0, true},
                       Case{true, 60, true}, Case{true, 10, false}}) {
    SCOPED_TRACE(std::to_string(c.refresh) + " " + std::to_string(c.percent));
    FLog::testing::ScopedFlag refresh(FFlag::MicroProfilerRefreshOldCachedLabels, c.refresh);
    FLog::testing::ScopedInt percent(FInt::MicroProfilerLabelCacheRefreshOldestPercent, c.percent);
    // A new ring for each case empties the cache and restarts the positions, so a case does not
    // inherit the copy of the one before.
    SmallLabelRing ring(10000);
    const uint64_t first = MicroProfileStoreLabelText("kept in use");
    // The text falls 8,000 bytes behind the write position: into the oldest
    // 25 % (or 60 %) of the ring, not into the oldest 10 %. The fillers
    // keep out of its cache slot.
    const uint32_t slot = labelCacheSlot("kept in use", 11);
    for (int i = 0; MicroProfileGetLabelWritePosition() < first + 8000; ++i) {
      const std::string filler = "filler text of some length " + std::to_string(i);
      // A filler in that slot would evict the text from the cache, and the last store would then
      // return a new position whatever the flag says.
      if (labelCacheSlot(filler.c_str(), static_cast<uint32_t>(filler.size())) != slot) {
        MicroProfileStoreLabelText(filler.c_str());
      }
    }
    const uint64_t again = MicroProfileStoreLabelText("kept in use");
    EXPECT_EQ(again != first, c.storedAgain);
    // Whether stored again or not, the text must be readable: the old copy is less than 10,000
    // bytes behind the write position.
    EXPECT_EQ(resolved(again), "kept in use");
  }
}

// While the memory target replaces the label buffer, label writers keep
// off it: a writer in flight holds the resize back, and texts written
// during it are dropped, not stored into the buffer being replaced.
TEST(Labels, TextsAreDroppedWhileTheMemoryTargetReplacesTheLabelBuffer) {
  Flag::setFlagsLoaded();
  FLog::testing::ScopedFlag logs(FFlag::MicroProfilerThreadLogMemoryTarget, true);
  FLog::testing::ScopedFlag capture(FFlag::LibKzEnabledOne, true);
  FLog::testing::ScopedFlag labels(FFlag::MicroProfilerLabelBufferMemoryTarget, true);
  // Declared after the flags, so its destructor runs before they are restored and the target is
  // reset while the three features are still on.
  struct TargetReset {
    TargetReset() { MicroProfileResetMemoryTargetForTest(); }
    ~TargetReset() { MicroProfileResetMemoryTargetForTest(); }
  } reset;
  LabelThread thread;
  MicroProfileLabel(thread.token(), "before the resize");
  ASSERT_TRUE(MicroProfileLabelBufferExists());
  // Setting the target only requests the change and leaves the gate at 1;
  // MicroProfileApplyMemoryTarget does the work, under the profiler mutex.
  ASSERT_TRUE(MicroProfileSetMemoryTarget(0));  // buffers exist: the next flip applies it
  EXPECT_EQ(MicroProfileMemoryTargetGate(), 1);

  // Stands in for another thread in the middle of storing a text. It must be paired with the Leave
  // below, or the second apply would be held back as well.
  ASSERT_TRUE(MicroProfileLabelWriterEnter());  // a writer in flight
  {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    EXPECT_TRUE(MicroProfileApplyMemoryTarget());
  }
  // The first apply has closed the gate to new writers but has not replaced the buffer, because
  // one writer is still inside.
  EXPECT_EQ(MicroProfileMemoryTargetGate(), 2) << "held back by the writer";
  const uint64_t written = MicroProfileGetLabelWritePosition();
  MicroProfileLabel(thread.token(), "during the resize");
  uint64_t key = kExtendedKeyCopy;
  // The copying key takes the extended entry's text through the label buffer too, so this second
  // way in has to respect the gate as well.
  MicroProfileLogExtended(50, 1, nullptr, 0, "during the resize", &key);
  EXPECT_EQ(MicroProfileGetLabelWritePosition(), written) << "no text stored";
  MicroProfileLabelWriterLeave();

  {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    EXPECT_TRUE(MicroProfileApplyMemoryTarget());
  }
  // With the writer gone, the second apply finishes the replacement and opens the gate again.
  EXPECT_EQ(MicroProfileMemoryTargetGate(), 1);
  EXPECT_FALSE(MicroProfileLabelBufferExists()) << "released, allocated again on use";
  MicroProfileLabel(thread.token(), "after the resize");
  const std::vector<uint64_t> entries = thread.entries();
  // back() on an empty vector is undefined, so the test stops here if no entry is left.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(resolved(entryLow48(entries.back())), "after the resize");
}

TEST(Labels, AUserTokenTakesTheLabelsTextAsItsName) {
  LabelThread thread("$UserToken_3");
  MicroProfileSetUserTokenName(thread.token(), "Loading level");
  const std::vector<uint64_t> entries = thread.entries();
  ASSERT_EQ(entries.size(), 1u);
  // The timer field is a fixed 1 here, not the timer index plus one as with ordinary labels.
  EXPECT_EQ(entryTimer(entries[0]), 1u);
  EXPECT_EQ(resolved(entryLow48(entries[0])), "Loading level");
  // A reference into the shared timer table, so the last check sees what the second call did to
  // the same record.
  const TimerInfo& timer = MicroProfileGetState()->timers[tokenTimerIndex(thread.token())];
  EXPECT_STREQ(timer.name, "Loading level");
  EXPECT_EQ(timer.placeholder, 0);
  MicroProfileSetUserTokenName(thread.token(), "Renamed again");
  EXPECT_STREQ(timer.name, "Loading level") << "only a placeholder name is replaced";
}

// --- Extended entries --------------------------------------------------------------

struct ExtendedCase {
  const char* what;
  uint32_t type;
  uint64_t value;
  uint32_t length;  // payload bytes given
  const char* text;
  // Copied into a local before each call, since the writer may store a computed key back through
  // the pointer.
  uint64_t key;
  // Expected size: one header, two words per started group of 10 payload bytes and one word for a
  // text. With 20 bytes and a text that is 1 + 4 + 1 = 6, the maximum.
  uint32_t words;
};

// The round-trip test refers to the rows "computed key" and "caller's key" by index, 7 and 8, so a
// row added above them shifts those checks. The second row's value has the bits above 49 set, and
// 0x123 is what remains of it.
const ExtendedCase kExtendedCases[] = {
    {"value only", 7, 0x3FFFFFFFFFFFF, 0, nullptr, kExtendedKeyCopy, 1},
    {"high value bits dropped", 8, 0xFFFC000000000123, 0, nullptr, kExtendedKeyCopy, 1},
    {"10 bytes: one group", 9, 42, 10, nullptr, kExtendedKeyCopy, 3},
    {"11 bytes: two groups", 10, 43, 11, nullptr, kExtendedKeyCopy, 5},
    {"25 bytes keep 20", 11, 44, 25, nullptr, kExtendedKeyCopy, 5},
    {"copied text", 12, 45, 3, "copied", kExtendedKeyCopy, 4},
    {"text by address", 13, 46, 0, "static text", kExtendedKeyAddress, 2},
    {"computed key", 14, 47, 20, "keyed text", kExtendedKeyCompute, 6},
    {"caller's key", 15, 48, 1, "mine", 0x1234, 4},
};

// Decodes the converted form of every extended entry of `words` the way
// the raw capture's reader does, with the texts laid out in one blob.
std::vector<ConvertedExtended> convertAndDecode(std::vector<uint64_t> words, std::string* blob) {
  // Starts with an empty list of interned texts, so that the references made below count from this
  // call.
  MicroProfileResetExtendedConversion();
  // One spare slot keeps the end distinct from the start. Five words get capacity 6 and end 5;
  // with capacity 5 the position after the last word would wrap to 0, and the loop would not meet
  // its end.
  const uint32_t capacity = static_cast<uint32_t>(words.size()) + 1;
  words.push_back(0);
  const uint32_t end = capacity - 1;
  std::vector<uint8_t> kinds(64);
  std::vector<uint64_t> converted(64);
  std::vector<uint16_t> shorts(64);
  std::vector<int64_t> plainOffsets;
  std::vector<uint32_t> firstWord, firstShort;
  uint32_t kindCount = 0, wordCount = 0, shortCount = 0, plainCounter = 0;
  // The leading terminator makes the offsets of real texts start at 1. The decoded records point
  // into this blob, so the caller must keep it alive and unchanged while using them.
  blob->assign(1, '\0');
  for (uint32_t at = 0; at != end;) {
    uint32_t next = at;
    // Goes before the other passes because a decoder may change the value, payload or text that
    // they read. It moves `next` to the following entry, while `at` still marks this one.
    if (!MicroProfileRewriteExtended(words.data(), capacity, &next, end, kinds.data(),
                                     &kindCount)) {
      ADD_FAILURE() << "no whole entry at " << at;
      break;
    }
    uint64_t plain = 0;
    bool found = false;
    EXPECT_TRUE(MicroProfileExtendedPlainText(words.data(), capacity, at, end, &plain, &found));
    if (found) {
      // The text word is the last word of its entry. Its top byte tells an address (0xDF) from a
      // ring position, which decides how `plain` is resolved.
      const uint64_t textWord = words[(at + extendedWordCount(words[at]) - 1) % capacity];
      // Pushed in entry order, the same order in which `plainCounter` numbers the plain texts in
      // the shorts pass, so that number can serve as an index here.
      plainOffsets.push_back(static_cast<int64_t>(blob->size()));
      *blob += MicroProfileResolveLabel((textWord >> 56) == 0xDF ? 5 : 3, plain);
      *blob += '\0';
    }
    uint32_t position = at;
    // Noted before the pass advances the count, so the decoder can be pointed at this entry's own
    // words; the shorts below are treated alike.
    firstWord.push_back(wordCount);
    EXPECT_TRUE(MicroProfileConvertExtended(words.data(), capacity, &position, end,
                                            converted.data(), &wordCount, 0));
    // The previous pass has moved `position` past the entry, so it is set back for the next one.
    position = at;
    firstShort.push_back(shortCount);
    EXPECT_TRUE(MicroProfileConvertExtendedShorts(words.data(), capacity, &position, end,
                                                  shorts.data(), &shortCount, &plainCounter));
    at = next;
  }
  std::vector<int64_t> internedOffsets;
  // This loop waits until all entries are converted, as conversion can add to the list. It also
  // completes the blob before decoding takes its address, since a later append could reallocate
  // it.
  for (const char* text : MicroProfileGetExtendedStringList()) {
    internedOffsets.push_back(static_cast<int64_t>(blob->size()));
    *blob += text;
    *blob += '\0';
  }
  std::vector<ConvertedExtended> out;
  // Two indices run side by side: `k` moves over the kind bytes by groups + 1 and `entry` by one.
  // An entry with one payload group has two kind bytes, so `k` goes from 0 to 2 while `entry` goes
  // to 1.
  for (uint32_t k = 0, entry = 0; k < kindCount; ++entry) {
    ConvertedExtended record{};
    const uint32_t used = MicroProfileDecodeConvertedExtended(
        kinds[k], &converted[firstWord[entry]], &shorts[firstShort[entry]], plainOffsets.data(),
        internedOffsets.data(), blob->data(), &record);
    EXPECT_GT(used, 0u);
    // A result of 0 would leave `k` where it is and repeat the loop forever.
    if (used == 0) break;
    k += used;
    out.push_back(record);
  }
  return out;
}

TEST(ExtendedEntries, RoundTripThroughTheLogAndTheRawConversion) {
  LabelThread thread;
  uint8_t payload[25];
  // The bytes run from 0xA0 up and none is zero, so payload can be told from the zero padding
  // checked below.
  for (uint8_t i = 0; i < 25; ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint64_t> keys;
  for (const ExtendedCase& c : kExtendedCases) {
    uint64_t key = c.key;
    MicroProfileLogExtended(c.type, c.value, payload, c.length, c.text, &key);
    keys.push_back(key);
  }
  const std::vector<uint64_t> words = thread.entries();
  uint32_t at = 0;
  for (size_t i = 0; i < std::size(kExtendedCases); ++i) {
    const ExtendedCase& c = kExtendedCases[i];
    SCOPED_TRACE(c.what);
    ASSERT_LT(at, words.size());
    EXPECT_TRUE(isExtendedHeader(words[at]));
    EXPECT_EQ(extendedWordCount(words[at]), c.words);
    for (uint32_t w = 1; w < c.words; ++w) EXPECT_TRUE(isExtendedContinuation(words[at + w]));
    // Steps by the expected size, so one entry of the wrong length also makes the header checks of
    // the following ones fail.
    at += c.words;
  }
  EXPECT_EQ(at, words.size());
  EXPECT_EQ(keys[7], MicroProfileExtendedStringKey("keyed text")) << "computed key stored back";
  EXPECT_EQ(keys[8], 0x1234u) << "the caller's key kept";

  std::string blob;
  const std::vector<ConvertedExtended> decoded = convertAndDecode(words, &blob);
  ASSERT_EQ(decoded.size(), std::size(kExtendedCases));
  for (size_t i = 0; i < decoded.size(); ++i) {
    const ExtendedCase& c = kExtendedCases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decoded[i].type, c.type);
    EXPECT_EQ(decoded[i].value, c.value & 0x3FFFFFFFFFFFF);
    const uint32_t kept = c.length < kExtendedMaxPayload ? c.length : kExtendedMaxPayload;
    // The log keeps the number of 10-byte groups, not the exact length: 3 bytes come back as 10,
    // 11 as 20, and 25 are first cut to 20.
    EXPECT_EQ(decoded[i].payloadLength, kept == 0 ? 0 : (kept <= 10 ? 10 : 20));
    EXPECT_EQ(std::vector<uint8_t>(decoded[i].payload, decoded[i].payload + kept),
              std::vector<uint8_t>(payload, payload + kept));
    // The rest of the last group must be zero and not leftover data, since a reader cannot tell
    // where the payload ended.
    for (uint32_t b = kept; b < decoded[i].payloadLength; ++b) EXPECT_EQ(decoded[i].payload[b], 0);
    if (c.text == nullptr) {
      EXPECT_EQ(decoded[i].text, nullptr);
    } else {
      ASSERT_NE(decoded[i].text, nullptr);
      EXPECT_STREQ(decoded[i].text, c.text);
    }
  }
}

TEST(ExtendedEntries, TickTypesConvertToTheDifferenceFromTheBase) {
  struct Case {
    uint32_t type;
    uint64_t value, base, converted;
  };
  // A tick earlier than the base wraps within the 50-bit value field: 400 - 1000 is kept as 2^50 -
  // 600. Type 31 is not a tick type and ignores the base.
  const Case cases[] = {
      {29, 1000, 400, 600},
      {30, 400, 1000, (uint64_t{0} - 600) & 0x3FFFFFFFFFFFF},
      {31, 1000, 400, 1000},
  };
  for (const Case& c : cases) {
    uint64_t words[2];
    MicroProfileEncodeExtended(words, c.type, c.value, nullptr, 0, nullptr, nullptr, 0);
    uint64_t out[2];
    uint32_t count = 0, position = 0;
    ASSERT_TRUE(MicroProfileConvertExtended(words, 2, &position, 1, out, &count, c.base));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out[0] & 0x3FFFFFFFFFFFF, c.converted) << c.type;
  }
}

TEST(ExtendedEntries, AnEntryCutByTheEndOrAContinuationWordIsNotConverted) {
  uint64_t words[6];
  const uint8_t payload[4] = {1, 2, 3, 4};
  const uint32_t n = MicroProfileEncodeExtended(words, 5, 1, payload, 4, nullptr, nullptr, 0);
  ASSERT_EQ(n, 3u);
  uint8_t kinds[4];
  uint32_t kindCount = 0;
  uint32_t position = 0;
  // The entry needs words 0 to 2, but end 2 leaves just two of them. The refusal moves neither the
  // position nor the kind count, so a caller can try again from the same place.
  EXPECT_FALSE(MicroProfileRewriteExtended(words, 6, &position, 2, kinds, &kindCount));
  EXPECT_EQ(position, 0u);
  // Word 1 holds payload, so starting there must be refused although the words up to the end are
  // all present.
  position = 1;
  EXPECT_FALSE(MicroProfileRewriteExtended(words, 6, &position, 3, kinds, &kindCount));
  EXPECT_EQ(kindCount, 0u);
  position = 0;
  EXPECT_TRUE(MicroProfileRewriteExtended(words, 6, &position, 3, kinds, &kindCount));
  EXPECT_EQ(position, 3u);
  // One kind byte for the entry and one for its single payload group; the top bit marks both.
  EXPECT_EQ(kindCount, 2u);
  EXPECT_EQ(kinds[0], 5 | 0x80);
  EXPECT_EQ(kinds[1], 0x80);
}

// A damaged word of type 6 that claims three payload groups (and so more
// words than any entry has) is no entry: readers neither convert it nor
// decode its converted form.
TEST(ExtendedEntries, AWordClaimingThreePayloadGroupsIsNoEntry) {
  // The top byte 0xDC sets type 6 and bits 60-58, so the filler words are all valid continuations.
  // The refusals below therefore come from the first word and not from what follows it.
  std::vector<uint64_t> ring(16, uint64_t{0xDC} << 56);
  // Three groups and the text bit would claim 1 + 6 + 1 = 8 words, two more than the longest
  // entry. They also set bits 60-58 together, so the word reads as a continuation.
  ring[0] = (kEntryTypeExtended << 61) | (uint64_t{1} << 60) | (uint64_t{3} << 58) | 7;
  // The damaged word's type field is 0, so a decoder for type 0 is in place in case the rewrite
  // takes the word for an entry.
  MicroProfileRegisterExtendedHandler(
      0, [](void*, uint32_t, uint64_t*, uint8_t*, uint32_t, const char**, bool) {}, nullptr);
  uint8_t kinds[16];
  uint32_t kindCount = 0, position = 0, count = 0, plain = 0;
  uint64_t out[16];
  uint16_t shorts[16];
  bool found = false;
  uint64_t text = 0;
  EXPECT_FALSE(MicroProfileRewriteExtended(ring.data(), 16, &position, 15, kinds, &kindCount));
  EXPECT_FALSE(MicroProfileConvertExtended(ring.data(), 16, &position, 15, out, &count, 0));
  EXPECT_FALSE(
      MicroProfileConvertExtendedShorts(ring.data(), 16, &position, 15, shorts, &count, &plain));
  EXPECT_FALSE(MicroProfileExtendedPlainText(ring.data(), 16, 0, 15, &text, &found));
  MicroProfileResetExtendedHandlers();
  EXPECT_EQ(count, 0u);

  // The converted form carries the same impossible group count. The kind byte 0x85 alone would
  // pass as an entry of type 5, so the count in the header has to be what stops the decoder.
  const uint64_t converted[4] = {uint64_t{3} << 58, 0, 0, 0};
  const uint16_t shortsIn[4] = {};
  ConvertedExtended record{};
  EXPECT_EQ(MicroProfileDecodeConvertedExtended(0x85, converted, shortsIn, nullptr, nullptr,
                                                nullptr, &record),
            0u);
}

// Decoders rewrite their entries in place; one that gives a text to an
// entry that had none cannot make it longer over the entry after it.
TEST(ExtendedEntries, DecodersRewriteEntriesWithinTheirOwnWords) {
  static const char kRenamed[] = "renamed";
  MicroProfileRegisterExtendedHandler(
      40,
      [](void* user, uint32_t type, uint64_t* value, uint8_t* payload, uint32_t length,
         const char** text, bool) {
        EXPECT_EQ(user, reinterpret_cast<void*>(0x40));
        EXPECT_EQ(type, 40u);
        // The decoder is given the padded length: 3 bytes were encoded, but a whole group of 10
        // arrives and may be changed.
        EXPECT_EQ(length, 10u);
        *value *= 2;
        payload[0] = 0x77;
        *text = kRenamed;
      },
      reinterpret_cast<void*>(0x40));
  MicroProfileRegisterExtendedHandler(
      41,
      [](void*, uint32_t, uint64_t* value, uint8_t*, uint32_t, const char** text, bool) {
        *value += 1;
        *text = "a text for an entry without one";
      },
      nullptr);

  std::vector<uint64_t> words(20);
  const uint8_t payload[3] = {1, 2, 3};
  // The three entries take 4, 1 and 2 words. The second has no text word, so its decoder's text
  // could only be written over the header of the third.
  uint32_t n = MicroProfileEncodeExtended(words.data(), 40, 21, payload, 3, "original", nullptr, 0);
  n += MicroProfileEncodeExtended(words.data() + n, 41, 5, nullptr, 0, nullptr, nullptr, 0);
  n += MicroProfileEncodeExtended(words.data() + n, 42, 9, nullptr, 0, "after", nullptr, 0);
  // Cuts the unused words off, because convertAndDecode treats the whole vector as entries.
  words.resize(n);
  std::string blob;
  const std::vector<ConvertedExtended> decoded = convertAndDecode(words, &blob);
  // Comes after the conversion, which is what runs the decoders. The table is process-wide, so
  // they would otherwise stay in force for later tests.
  MicroProfileResetExtendedHandlers();
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[0].value, 42u);
  EXPECT_EQ(decoded[0].payload[0], 0x77);
  EXPECT_EQ(decoded[0].payload[1], 2);
  EXPECT_STREQ(decoded[0].text, "renamed");
  EXPECT_EQ(decoded[1].value, 6u);
  EXPECT_EQ(decoded[1].text, nullptr) << "no word to hold it";
  EXPECT_EQ(decoded[2].type, 42u);
  EXPECT_EQ(decoded[2].value, 9u);
  EXPECT_STREQ(decoded[2].text, "after");
}

TEST(ExtendedEntries, ATextIsInternedOncePerKey) {
  uint64_t key = kExtendedKeyCompute;
  const uint64_t first = MicroProfileInternExtendedString("interned once", &key);
  EXPECT_EQ(key, MicroProfileExtendedStringKey("interned once"));
  // The key computed by the first call is handed in like a caller's own, which is how a call site
  // avoids hashing its text again.
  uint64_t again = key;
  EXPECT_EQ(MicroProfileInternExtendedString("interned once", &again), first);
  uint64_t address = kExtendedKeyAddress;
  static const char kStatic[] = "static";
  EXPECT_EQ(MicroProfileInternExtendedString(kStatic, &address),
            reinterpret_cast<uintptr_t>(kStatic));
  EXPECT_EQ(MicroProfileExtendedStringKey(nullptr), 0u);
  // Computed keys stay below 2^60 and so cannot equal the two special keys that have bits set from
  // there up.
  EXPECT_EQ(MicroProfileExtendedStringKey("a") >> 60, 0u);
}

// The interned texts keep at most 65,535 keys: a new key beyond them
// evicts the oldest, whose text is stored again when it comes back.
TEST(ExtendedEntries, InternedTextsEvictTheOldestKeyBeyond65535) {
  MicroProfileReplaceLabelBuffer(nullptr, 0);  // an empty cache
  std::vector<uint64_t> positions;
  // One key more than fits, so exactly one is evicted, the first (0x100). The texts take at most
  // 12 bytes each, under 800 KB together, so the 16 MiB ring does not wrap and the old positions
  // stay valid.
  for (uint64_t k = 0; k < kInternedTextCapacity + 1; ++k) {
    uint64_t key = 0x100 + k;
    const std::string text = "keyed " + std::to_string(k);
    positions.push_back(MicroProfileInternExtendedString(text.c_str(), &key));
  }
  uint64_t newest = 0x100 + kInternedTextCapacity;
  // A known key returns its stored position without looking at the text passed with it.
  EXPECT_EQ(MicroProfileInternExtendedString("ignored: cached", &newest), positions.back());
  // Asked before 0x100 comes back, because storing that one again needs room and evicts another
  // key.
  uint64_t second = 0x101;
  EXPECT_EQ(MicroProfileInternExtendedString("ignored: cached", &second), positions[1]);
  uint64_t oldest = 0x100;
  const uint64_t back = MicroProfileInternExtendedString("keyed 0", &oldest);
  EXPECT_NE(back, positions[0]) << "evicted, stored again";
  EXPECT_EQ(resolved(back), "keyed 0");
  MicroProfileReplaceLabelBuffer(nullptr, 0);
}

TEST(ExtendedEntries, NothingIsWrittenWhileNotCollecting) {
  LabelThread thread;
  State* s = MicroProfileGetState();
  s->collecting.store(0);
  // Emptied along with `collecting`, so that the first call fails both conditions that would let
  // it start.
  const uint64_t saved = s->activeGroupMask.exchange(0);
  MicroProfileLogExtended(3, 1, nullptr, 0, nullptr, nullptr);
  s->activeGroupMask.store(saved);
  // The group is active again but nothing is collected, and that must still leave the log empty.
  MicroProfileLogExtended(3, 2, nullptr, 0, nullptr, nullptr);
  s->collecting.store(1);
  EXPECT_TRUE(thread.entries().empty());
  MicroProfileLogExtended(3, 3, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(thread.entries().size(), 1u);
}

// --- Meta counters -----------------------------------------------------------------

TEST(MetaCounters, EightNamesAtMostAndSelectionByColumnFlags) {
  // The slots keep the pointers they are given, so the names need static storage to outlive this
  // test.
  static const char* const kNames[] = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"};
  int registered = 0;
  for (const char* name : kNames) registered += MicroProfileMetaRegister(name) >= 0;
  const MetaCounter* meta = MicroProfileGetMetaCounters();
  int named = 0;
  for (uint32_t i = 0; i < kMaxMetaCounters; ++i) named += meta[i].name != nullptr;
  EXPECT_EQ(named, 8);
  // May be fewer than 8 when other code has already registered counters; the full table is what
  // the check above asserts.
  EXPECT_LE(registered, 8);
  EXPECT_EQ(MicroProfileMetaRegister("m8"), -1) << "a ninth name";

  const int32_t slot = MicroProfileMetaRegister("M1");
  ASSERT_GE(slot, 0) << "names compare case-insensitively";
  EXPECT_EQ(slot, MicroProfileMetaRegister("m1"));
  State* s = MicroProfileGetState();
  const uint32_t saved = s->requestedColumnFlags.load();
  MicroProfileEnableMeta("m1");
  // Slots 0-7 map to bits 8-15 of the requested column flags, so slot 2 is bit 10.
  EXPECT_NE(s->requestedColumnFlags.load() & (1u << (8 + slot)), 0u);
  MicroProfileDisableMeta("m1");
  EXPECT_EQ(s->requestedColumnFlags.load() & (1u << (8 + slot)), 0u);
  MicroProfileEnableMeta("unknown");
  // An unknown name changes nothing. The slot's bit is masked out of `saved` because the disable
  // call cleared it even if it was set at the start.
  EXPECT_EQ(s->requestedColumnFlags.load(), saved & ~(1u << (8 + slot)));
  s->requestedColumnFlags.store(saved);

  MicroProfileSetEnableAllMeta(true);
  EXPECT_TRUE(MicroProfileGetEnableAllMeta());
  MicroProfileSetEnableAllMeta(false);
  EXPECT_FALSE(MicroProfileGetEnableAllMeta());
}

}  // namespace
}  // namespace ZVT::Profiler::Core
