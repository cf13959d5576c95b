/*
 * Checks the per-thread log rings from the packed 64-bit entry up to live resizing under a memory
 * budget. Pure functions run against tables of worked numbers. The rest drives the process-wide
 * profiler: a thread registers, its group is activated, an enter or leave allocates the ring and
 * writes to it, and the entries between get and put are read back and compared. Because that state
 * is shared, the fixtures save the group mask, release the calling thread's log and reset the
 * memory-target gate around each case. Resizes are stepped by hand by calling what the flip calls,
 * with a busy byte or a label writer held open to stop them halfway.
 */
#include "profiler/core/thread_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/tasks/kernel.h"
#include "platform/os_thread.h"

// These flags are defined elsewhere. The first two must both be on before the memory target may be
// used, the third puts the label buffer under the same target, and the string can replace the size
// class a thread asks for.
ZVT_DECLARE_FFLAG(MicroProfilerThreadLogMemoryTarget)
ZVT_DECLARE_FFLAG(LibKzEnabledOne)
ZVT_DECLARE_FFLAG(MicroProfilerLabelBufferMemoryTarget)
ZVT_DECLARE_FSTRING(KzThreadBufferOverrides)

namespace ZVT::Profiler::Core {
namespace {

MicroProfileState& logState() { return *MicroProfileGetState(); }

// The entries of a log from get to put, oldest first.
std::vector<uint64_t> entriesOf(const MicroProfileThreadLog* log) {
  // Takes no lock and does not move get, so the same entries can be read repeatedly. The log must
  // not be written or resized meanwhile, which holds when the caller is the writer or the writers
  // have been joined.
  std::vector<uint64_t> out;
  const uint64_t* ring = log->buffer.load(std::memory_order_acquire);
  // A log has no ring until its first write, so a registered thread that recorded nothing yields
  // an empty list here rather than a null read.
  if (ring == nullptr) return out;
  MicroProfileRange ranges[2];
  // The end position comes before the start in this call. Put is loaded with acquire to pair with
  // the writer's release store, so every entry below it is complete.
  const uint32_t count = MicroProfileSplitRange(log->put.load(std::memory_order_acquire),
                                                log->get.load(), ranges, log->capacity);
  // When the ring has wrapped, the first piece runs from get to the capacity and the second from 0
  // to put, so walking them in order keeps the oldest entry first.
  for (uint32_t r = 0; r < count; ++r) {
    for (uint32_t i = ranges[r].begin; i < ranges[r].end; ++i) out.push_back(ring[i]);
  }
  return out;
}

uint32_t usedSlots() {
  uint32_t used = 0;
  // The comparison adds 0 or 1 per slot. The GPU log counts too, so with no thread registered in
  // the process the result is 1, not 0.
  for (uint32_t i = 0; i < kMaxThreadLogs; ++i) used += MicroProfileThreadLogs()[i] != nullptr;
  return used;
}

// Every test starts with no group active and the calling thread without a
// log, and leaves things so.
class ThreadLogs : public ::testing::Test {
 protected:
  // Initialisation comes first because it makes the GPU log and the state used below.
  // Unregistering only queues a ring, so the pending list is emptied as well, and memory counts
  // then start without leftovers from an earlier test.
  void SetUp() override {
    MicroProfileInit();
    // A program with the task scheduler registered its main thread at
    // start (" ZVT Main").
    MicroProfileUnregisterThread();
    MicroProfileFreePendingReleases();
    // The mask belongs to the whole process, so it is saved here and put back in TearDown. With it
    // at 0, an enter records nothing until the test activates the token's group.
    savedMask_ = logState().activeGroupMask.load();
    logState().activeGroupMask.store(0);
  }
  void TearDown() override {
    MicroProfileUnregisterThread();
    MicroProfileFreePendingReleases();
    logState().activeGroupMask.store(savedMask_);
    // Set again here because a test that pauses collecting and stops at a failed assertion would
    // otherwise leave recording off for those after it.
    logState().collecting.store(1);
  }
  // Ors the group's bit in, so a test can activate several tokens without switching off the
  // earlier ones.
  static void activate(MicroProfileTimerToken token) {
    logState().activeGroupMask.fetch_or(tokenGroupMask(token));
  }

 private:
  uint64_t savedMask_ = 0;
};

TEST(ThreadLogEntries, FieldsRoundTripAndAreCutToTheirWidths) {
  struct Case {
    uint64_t type, index, payload;
    uint64_t word;
  };
  // The third case overflows both fields: index 0x2001 keeps its low 13 bits and becomes 1, and
  // payload 0x1000000000007 keeps its low 48 bits and becomes 7. Type 2 shifted by 61 gives
  // 0x4000000000000000, so the word is 0x4001000000000007 and the excess does not spill into the
  // neighbouring field.
  const Case cases[] = {
      {kEntryTypeLeave, 1, 5, 0x0001000000000005},
      {kEntryTypeEnter, 0x1FFF, 0xFFFFFFFFFFFF, 0x3FFFFFFFFFFFFFFF},
      {kEntryTypeMeta, 0x2001, 0x1000000000007, 0x4001000000000007},  // index and payload cut
      {kEntryTypeGpuTimestamp, 128, 0, 0x8080000000000000},
      {6, 0, 0, 0xC000000000000000},
  };
  for (const Case& c : cases) {
    const uint64_t word = makeLogEntry(c.type, c.index, c.payload);
    EXPECT_EQ(word, c.word) << std::hex << c.word;
    EXPECT_EQ(logEntryType(word), c.type);
    EXPECT_EQ(logEntryIndex(word), c.index & 0x1FFF);
    EXPECT_EQ(logEntryPayload(word), c.payload & 0xFFFFFFFFFFFF);
  }
}

TEST(ThreadLogEntries, SizeClassesGiveTheirCapacityAndWeight) {
  struct Case {
    int sizeClass;
    uint32_t capacity;
    uint8_t weight;
  };
  // Classes 7 and -1 lie outside the enum on either side and fall back to NORMAL. Weights do not
  // follow the default capacities: SMALL has twice the entries of MINI but four times its weight,
  // so applying a target changes the proportions between logs.
  for (const Case c : {Case{0, 16384, 1}, Case{1, 32768, 4}, Case{2, 262144, 16},
                       Case{3, 1048576, 64}, Case{7, 262144, 16}, Case{-1, 262144, 16}}) {
    EXPECT_EQ(threadLogDefaultCapacity(c.sizeClass), c.capacity) << c.sizeClass;
    EXPECT_EQ(threadLogWeight(c.sizeClass), c.weight) << c.sizeClass;
  }
}

TEST(ThreadLogEntries, SplitRangeCutsTheRingIntoLinearPieces) {
  struct Case {
    uint32_t start, end, capacity;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  };
  // From 900 to 100 in a ring of 1024 the range wraps: 124 entries up to the end, then 100 from
  // the start. Equal positions mean an empty ring, not a full one, and give no piece.
  const Case cases[] = {
      {900, 100, 1024, {{900, 1024}, {0, 100}}},
      {100, 900, 1024, {{100, 900}}},
      {0, 1023, 1024, {{0, 1023}}},
      {512, 512, 1024, {}},
  };
  for (const Case& c : cases) {
    // The pieces start as 7, a value no case expects, so a write into an unused element would show
    // up below.
    MicroProfileRange ranges[2] = {{7, 7}, {7, 7}};
    const uint32_t count = MicroProfileSplitRange(c.end, c.start, ranges, c.capacity);
    ASSERT_EQ(count, c.ranges.size()) << c.start << ".." << c.end;
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(ranges[i].begin, c.ranges[i].first);
      EXPECT_EQ(ranges[i].end, c.ranges[i].second);
    }
    if (count == 0) {
      EXPECT_EQ(ranges[0].begin, 7u) << "an empty split leaves the ranges alone";
    }
  }
}

TEST_F(ThreadLogs, TheGpuLogIsMadeAtStartAndHoldsTheFirstSlot) {
  MicroProfileThreadLog* gpu = MicroProfileGetGpuLog();
  ASSERT_NE(gpu, nullptr);
  EXPECT_STREQ(gpu->name, "GPU");
  EXPECT_EQ(gpu->isGpuLog, 1u);
  // Weight 0 keeps this log out of the sum that divides the memory budget and exempts it from
  // resizing, so its capacity stays at the LARGE default.
  EXPECT_EQ(gpu->weight, 0);
  EXPECT_EQ(gpu->threadId, 0u);
  EXPECT_EQ(gpu->capacity, 1048576u);
  EXPECT_EQ(MicroProfileThreadLogs()[gpu->slot], gpu);
}

TEST_F(ThreadLogs, EnterAndLeaveWriteTheirEntriesOnlyForActiveGroupsAndWhileCollecting) {
  const MicroProfileTimerToken token = MicroProfileGetToken("LogTest", "Work", -1, kCpu, 0);
  // Entries carry the timer index plus one, so the expected words below have to add it as well.
  const uint64_t index = tokenTimerIndex(token) + 1;
  EXPECT_EQ(MicroProfileEnter(token, 10), -1) << "no log yet";
  MicroProfileRegisterThread("Writer", kThreadLogSmall);
  MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(*MicroProfileGetThreadLogSlot(), log);
  EXPECT_STREQ(log->name, "Writer");
  EXPECT_EQ(log->threadId, static_cast<uint64_t>(ZVT::platform::currentThreadOsId()));
  EXPECT_EQ(MicroProfileGetThreadLogCapacity(log), 32768u);
  // The serial equals the running count only for the newest log, so this holds as long as no other
  // thread creates one in between.
  EXPECT_EQ(log->serial, MicroProfileThreadLogSerial());

  EXPECT_EQ(MicroProfileEnter(token, 10), -1) << "group inactive";
  // A refused enter must not allocate either: a thread whose groups are all inactive costs no ring
  // memory.
  EXPECT_EQ(log->buffer.load(), nullptr);
  activate(token);
  const uint32_t before = logState().memoryUsed.load();
  EXPECT_EQ(MicroProfileEnter(token, 10), 10);
  // SMALL has 32,768 entries of 8 bytes, so the first write adds 262,144 bytes to the counter.
  EXPECT_EQ(logState().memoryUsed.load(), before + 32768u * 8) << "the ring is counted";
  MicroProfileLeave(token, 10, 25);
  // An enter tick of -1 is what a refused enter returns. Passing it on to the leave keeps the pair
  // consistent: a leave is not written for an enter that was not.
  MicroProfileLeave(token, -1, 30);  // not entered: nothing
  logState().collecting.store(0);
  EXPECT_EQ(MicroProfileEnter(token, 40), 40) << "paused: the tick, nothing written";
  MicroProfileLeave(token, 40, 45);
  logState().collecting.store(1);
  // Tick -1 asks for the current time, and the value returned is the one stored, which lets the
  // expected entry be built from it.
  const int64_t now = MicroProfileEnter(token, -1);
  EXPECT_GE(now, 25);

  const std::vector<uint64_t> expected = {makeLogEntry(kEntryTypeEnter, index, 10),
                                          makeLogEntry(kEntryTypeLeave, index, 25),
                                          makeLogEntry(kEntryTypeEnter, index, now)};
  EXPECT_EQ(entriesOf(log), expected);
}

TEST_F(ThreadLogs, MetaEntriesFollowTheEffectiveColumnFlags) {
  MicroProfileRegisterThread("Meta", kThreadLogMini);
  MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
  const uint32_t saved = logState().effectiveColumnFlags.load();
  // Meta counter n is requested by bit 8 + n of the column flags, so bit 11 asks for counter 3
  // alone. The entry then carries index 4, again one more than the counter, and the count 9 as its
  // payload.
  logState().effectiveColumnFlags.store(1u << (8 + 3));
  MicroProfileMetaUpdate(2, 5, kCpu);  // not requested
  MicroProfileMetaUpdate(3, 9, kCpu);
  logState().effectiveColumnFlags.store(saved);
  EXPECT_EQ(entriesOf(log), std::vector<uint64_t>{makeLogEntry(kEntryTypeMeta, 4, 9)});
}

TEST_F(ThreadLogs, AFullRingDropsTheNextEntryAndRaisesTheOverflowIndicator) {
  const MicroProfileTimerToken token = MicroProfileGetToken("LogTest", "Fill", -1, kCpu, 0);
  MicroProfileRegisterThread("Full", kThreadLogMini);
  MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
  ASSERT_EQ(log->capacity, 16384u);
  activate(token);
  logState().overflowIndicator.store(0);
  // One position stays free because put equal to get has to mean empty, so a ring of 16,384 holds
  // 16,383 entries. The loop writes plain numbers since the put stores whatever word it is given.
  for (uint32_t i = 1; i <= 16383; ++i) ASSERT_TRUE(MicroProfileLogPut(log, i)) << i;
  EXPECT_EQ(logState().overflowIndicator.load(), 0u);
  EXPECT_FALSE(MicroProfileLogPut(log, 99999));
  EXPECT_EQ(logState().overflowIndicator.load(), 100u);
  const std::vector<uint64_t> kept = entriesOf(log);
  ASSERT_EQ(kept.size(), 16383u);
  EXPECT_EQ(kept.front(), 1u);
  EXPECT_EQ(kept.back(), 16383u) << "entries already written are kept";
  // A multi-word entry that does not fit goes whole or not at all.
  log->get.store(1);  // room for one word only
  logState().overflowIndicator.store(0);
  const uint64_t words[3] = {1, 2, 3};
  EXPECT_FALSE(MicroProfileLogPutWords(log, words, 3));
  // Put has not moved although one word would have fitted: a reader must not see the first part of
  // a multi-word entry without the rest.
  EXPECT_EQ(log->put.load(), 16383u);
  EXPECT_EQ(logState().overflowIndicator.load(), 100u);
}

// Until the flags have settled whether the memory target may ever be on,
// a writer respects a busy byte someone else holds; once they left it off
// for good, nobody will resize and writers skip the byte.
TEST_F(ThreadLogs, WritersSkipTheBusyByteOnlyOnceTheTargetIsOffForGood) {
  Flag::setFlagsLoaded();
  // Forgets the computed gate, so the first put below runs before anything has decided whether the
  // target can be used.
  MicroProfileResetMemoryTargetForTest();
  MicroProfileRegisterThread("Settle", kThreadLogMini);
  MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
  log->busy.store(1);
  EXPECT_FALSE(MicroProfileLogPut(log, 1)) << "not settled yet";
  // This question is what settles the gate. With the flags loaded and the target off the answer is
  // final, and the next put ignores the busy byte that is still set to 1.
  EXPECT_FALSE(MicroProfileMemoryTargetUsable());
  EXPECT_TRUE(MicroProfileLogPut(log, 2)) << "off for good";
  log->busy.store(0);
  EXPECT_EQ(entriesOf(log), std::vector<uint64_t>{2});
  MicroProfileResetMemoryTargetForTest();
}

// A writer touches its log's ring pointer, positions, busy byte, capacity
// and weight on every entry. Those lines must hold nothing another thread
// writes: not a neighbouring slot's log (its writer's put and busy byte),
// nor the flip's scratch of this log, or eight writers and the flip keep
// taking the lines from each other.
TEST_F(ThreadLogs, AWritersFieldsShareNoCacheLineWithOtherLogsOrTheFlipsScratch) {
  constexpr uintptr_t kLine = 64;
  MicroProfileRegisterThread("Layout", kThreadLogMini);
  std::vector<const MicroProfileThreadLog*> logs;
  for (uint32_t i = 0; i < kMaxThreadLogs; ++i) {
    if (MicroProfileThreadLogs()[i] != nullptr) logs.push_back(MicroProfileThreadLogs()[i]);
  }
  ASSERT_GE(logs.size(), 2u) << "the GPU log and this thread's";
  // Gives the half-open span of whole cache lines a field touches. A field of 8 bytes at address
  // 130 yields 128 to 192; one that straddles a line boundary yields both lines.
  const auto lines = [&](const void* field, size_t bytes) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(field);
    return std::pair<uintptr_t, uintptr_t>{at / kLine * kLine,
                                           (at + bytes - 1) / kLine * kLine + kLine};
  };
  // Two half-open spans meet when each starts before the other ends, so an object beginning
  // exactly at the line's end does not count as sharing it.
  const auto overlaps = [](std::pair<uintptr_t, uintptr_t> line, const void* begin, size_t bytes) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(begin);
    return at < line.second && at + bytes > line.first;
  };
  for (const MicroProfileThreadLog* log : logs) {
    const std::pair<uintptr_t, uintptr_t> hot[] = {
        lines(&log->buffer, sizeof log->buffer),     lines(&log->put, sizeof log->put),
        lines(&log->get, sizeof log->get),           lines(&log->busy, sizeof log->busy),
        lines(&log->capacity, sizeof log->capacity), lines(&log->weight, sizeof log->weight),
        lines(&log->isGpuLog, sizeof log->isGpuLog)};
    for (const auto& line : hot) {
      for (const MicroProfileThreadLog* other : logs) {
        if (other == log) continue;
        // The whole neighbouring log is compared, scratch included, since its writer and the flip
        // both store into it.
        EXPECT_FALSE(overlaps(line, other, sizeof *other)) << log->name << " / " << other->name;
      }
      EXPECT_FALSE(overlaps(line, &log->flipStack, sizeof log->flipStack)) << log->name;
      EXPECT_FALSE(overlaps(line, log->groupTotals, sizeof log->groupTotals)) << log->name;
      EXPECT_FALSE(
          overlaps(line, log->lastAggregateGroupTotals, sizeof log->lastAggregateGroupTotals))
          << log->name;
    }
  }
}

// Runs `body` on a new thread and waits for it.
template <typename F>
void onThread(F body) {
  std::thread thread(body);
  thread.join();
}

TEST_F(ThreadLogs, ThreadBufferOverridesChooseTheClassByName) {
  struct Case {
    const char* overrides;
    const char* name;
    int found;  // -1: none
  };
  // A trailing star makes the name a prefix that also matches itself, so "Render" fits "Render*"
  // while "Rend" is too short. Without a star the name must be equal, which is why "AudioMixer"
  // does not match "Audio". An unknown class word still counts as a match and gives NORMAL.
  const Case cases[] = {
      {"Render*,LARGE;Audio,MINI", "RenderWorker3", kThreadLogLarge},
      {"Render*,LARGE;Audio,MINI", "Audio", kThreadLogMini},
      {"Render*,LARGE;Audio,MINI", "AudioMixer", -1},
      {"Render*,LARGE;Audio,MINI", "Render", kThreadLogLarge},
      {"Render*,LARGE;Audio,MINI", "Rend", -1},
      {"Render*LARGE", "Render", -1},                         // no "," at all: ignored
      {"Audio,MINI;Render;Video,LARGE", "Video", -1},         // stops at "Render"
      {"Audio,large", "Audio", kThreadLogNormal},             // class words are exact
      {"Audio,SMALL;Audio,LARGE", "Audio", kThreadLogSmall},  // the first match wins
      {"", "Audio", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MicroProfileMatchThreadBufferOverride(c.overrides, c.name), c.found)
        << c.overrides << " / " << c.name;
  }

  // And through registration, once the flags are loaded.
  Flag::setFlagsLoaded();
  FLog::testing::ScopedString text(FString::KzThreadBufferOverrides, "Render*,LARGE;Audio,MINI");
  // The override text is parsed once and kept, so the parsed form has to be dropped after the flag
  // changes or registration would go on using the earlier text.
  MicroProfileResetThreadBufferOverrides();
  struct Thread {
    const char* name;
    uint32_t capacity;
  };
  // All three threads ask for SMALL. Two are overridden, to LARGE and MINI, and "AudioMixer"
  // matches no entry and keeps the 32,768 entries of its request.
  for (const Thread t :
       {Thread{"RenderWorker3", 1048576}, Thread{"Audio", 16384}, Thread{"AudioMixer", 32768}}) {
    onThread([&] {
      MicroProfileRegisterThread(t.name, kThreadLogSmall);
      ASSERT_NE(MicroProfileGetCurrentThreadLog(), nullptr);
      EXPECT_EQ(MicroProfileGetCurrentThreadLog()->capacity, t.capacity) << t.name;
      MicroProfileUnregisterThread();
    });
  }
  MicroProfileResetThreadBufferOverrides();
}

TEST_F(ThreadLogs, ANullNameIsAnUnknownMiniThreadAndASecondRegistrationKeepsTheLog) {
  MicroProfileRegisterThread(nullptr, kThreadLogLarge);
  MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
  ASSERT_NE(log, nullptr);
  EXPECT_STREQ(log->name, "<Unknown>");
  // The caller asked for LARGE, yet a null name forces MINI and its 16,384 entries. The requested
  // class counts only when a name comes with it.
  EXPECT_EQ(log->capacity, 16384u);
  MicroProfileRegisterThread("Again", kThreadLogLarge);
  EXPECT_EQ(MicroProfileGetCurrentThreadLog(), log);
}

// With the GPU log in the first of the 128 slots, the 128th thread to
// register takes the last slot and the 129th log asked for is refused.
TEST_F(ThreadLogs, WhenAllSlotsAreTakenAThreadGetsNoLogAndRecordsNothing) {
  const MicroProfileTimerToken token = MicroProfileGetToken("LogTest", "Crowd", -1, kCpu, 0);
  activate(token);
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  uint32_t registered = 0;
  std::vector<std::thread> threads;
  std::vector<int> gotLog(kMaxThreadLogs, -1);
  // One slot is taken by the GPU log, leaving 127. The loop starts one thread more than that, so
  // indexes 0 to 126 get a log and index 127 is refused.
  const uint32_t free = kMaxThreadLogs - usedSlots();
  ASSERT_EQ(free, kMaxThreadLogs - 1) << "only the GPU log holds a slot";
  for (uint32_t i = 0; i < free + 1; ++i) {
    threads.emplace_back([&, i] {
      MicroProfileRegisterThread(("Crowd" + std::to_string(i)).c_str(), kThreadLogMini);
      const bool has = MicroProfileGetCurrentThreadLog() != nullptr;
      const int64_t entered = MicroProfileEnter(token, 5);
      std::unique_lock<std::mutex> lock(mutex);
      // Results are 1 for a log, 0 for no log with a refused enter, and 2 for no log with an enter
      // that still claimed a tick. An entry left at -1 belongs to a thread that never reported.
      gotLog[i] = has ? 1 : (entered == -1 ? 0 : 2);
      ++registered;
      cv.notify_all();
      // Each thread keeps its log until all have registered. Leaving early would free its slot for
      // a later thread, and the table would never fill.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; }));
      // Dropped before unregistering so that the other woken threads, which need this mutex to
      // return from their wait, are not held up.
      lock.unlock();
      MicroProfileUnregisterThread();
    });
    // One at a time, so that the last one started is the one refused.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return registered == i + 1; }));
  }
  EXPECT_EQ(usedSlots(), kMaxThreadLogs);
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (uint32_t i = 0; i < free; ++i) EXPECT_EQ(gotLog[i], 1) << i;
    EXPECT_EQ(gotLog[free], 0) << "no log, and its enter returned -1";
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(usedSlots(), 1u);
}

// Buffers released between two flips wait for the flip; past the 256 the
// list holds they are freed at once, so that the memory counter and the
// mapped pages agree.
TEST_F(ThreadLogs, ReleasedBuffersAreFreedByTheFlipOrAtOncePastThePendingList) {
  const MicroProfileTimerToken token = MicroProfileGetToken("LogTest", "Short", -1, kCpu, 0);
  activate(token);
  MicroProfileFreePendingReleases();
  const uint32_t used = logState().memoryUsed.load();
  const uint64_t mapped = STM::KernelApi::mappedBytes();
  const uint64_t ring = 16384 * 8;
  // Four threads more than the list holds: 256 rings of 131,072 bytes stay queued and mapped,
  // while the last four are unmapped as they are released.
  const uint32_t threads = kPendingReleases + 4;
  for (uint32_t i = 0; i < threads; ++i) {
    onThread([&] {
      MicroProfileRegisterThread("Short", kThreadLogMini);
      MicroProfileEnter(token, 1);
      MicroProfileUnregisterThread();
    });
  }
  // The counter drops when a ring is released, not when its pages are unmapped, so it is already
  // back at its start while the queued rings are still mapped.
  EXPECT_EQ(logState().memoryUsed.load(), used) << "every released ring left the counter";
  EXPECT_EQ(MicroProfilePendingReleaseCount(), kPendingReleases);
  EXPECT_EQ(STM::KernelApi::mappedBytes(), mapped + kPendingReleases * ring)
      << "only the queued rings are still mapped";
  MicroProfileFreePendingReleases();
  EXPECT_EQ(MicroProfilePendingReleaseCount(), 0u);
  EXPECT_EQ(STM::KernelApi::mappedBytes(), mapped) << "nothing leaked";
}

// A GPU layer of the test's: queries count up from 0.
std::atomic<int32_t> gNextQuery{0};
// Handing out consecutive query numbers lets the expected entries name the exact query each enter
// and leave received.
int32_t fakeInsert(void*) { return gNextQuery.fetch_add(1); }
uint64_t fakeTimeStamp(int32_t query) { return 1000u + static_cast<uint64_t>(query); }
uint64_t fakeRate() { return 5000; }
int32_t fakeFlip() { return 77; }
bool fakeReference(int64_t* cpu, int64_t* gpu) {
  *cpu = 1;
  *gpu = 2;
  return true;
}
std::atomic<int> gShutdowns{0};
void fakeShutdown(void*, void*) { gShutdowns.fetch_add(1); }

TEST_F(ThreadLogs, GpuTimersGoToTheGpuLogThroughTheHooksUnlessDisallowed) {
  const MicroProfileTimerToken token = MicroProfileGetToken("GPU", "Pass", -1, kGpu, 0);
  MicroProfileRegisterThread("Render", kThreadLogSmall);
  MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
  MicroProfileThreadLog* gpu = MicroProfileGetGpuLog();
  activate(token);
  EXPECT_EQ(MicroProfileEnter(token, 5), -1) << "no hooks: GPU tokens never record";
  MicroProfileSetGpuHooks(
      {&fakeInsert, &fakeTimeStamp, &fakeRate, &fakeFlip, &fakeReference, &fakeShutdown});
  EXPECT_EQ(MicroProfileTicksPerSecondGpu(), 5000u);
  EXPECT_EQ(MicroProfileGpuGetTimeStamp(3), 1003u);
  EXPECT_EQ(MicroProfileGpuGetTimeStamp(-1), ~uint64_t{0});
  EXPECT_EQ(MicroProfileGpuFlip(), 77);

  gShutdowns = 0;
  // Other tests may have written to this shared log and nothing here moves its get, so the
  // expected list begins with whatever it already holds.
  const std::vector<uint64_t> earlier = entriesOf(gpu);
  const uint32_t gpuBefore = gpu->put.load();
  MicroProfileSetThreadGpuTimers(false);
  EXPECT_EQ(MicroProfileEnter(token, 5), -1);
  EXPECT_EQ(gpu->put.load(), gpuBefore) << "disallowed: no entry";
  MicroProfileSetThreadGpuTimers(true);
  // The enter takes query 4 and the leave query 5. Each writes two entries: the timer with its
  // query number, then a timestamp entry with the writing thread's slot plus one and the CPU tick,
  // so a reader can tell who issued it and when.
  gNextQuery = 4;
  // For a GPU token 0 means written, and the leave must accept that 0 as a valid enter. Only -1
  // suppresses it.
  EXPECT_EQ(MicroProfileEnter(token, 50), 0);
  MicroProfileLeave(token, 0, 60);
  const uint64_t index = tokenTimerIndex(token) + 1;
  std::vector<uint64_t> expected = earlier;
  expected.insert(expected.end(), {makeLogEntry(kEntryTypeEnter, index, 4),
                                   makeLogEntry(kEntryTypeGpuTimestamp, log->slot + 1, 50),
                                   makeLogEntry(kEntryTypeLeave, index, 5),
                                   makeLogEntry(kEntryTypeGpuTimestamp, log->slot + 1, 60)});
  EXPECT_EQ(entriesOf(gpu), expected);
  EXPECT_EQ(entriesOf(log), std::vector<uint64_t>{}) << "the thread's own log holds none";

  MicroProfileGpuBegin(reinterpret_cast<void*>(0x10));
  EXPECT_EQ(log->gpuContext, reinterpret_cast<void*>(0x10));
  log->gpuPut = 3;
  // The packed submission holds the end position in its low 24 bits, the start from bit 24 and the
  // slot from bit 48. Here the end is 3 and the start 0.
  EXPECT_EQ(MicroProfileGpuEnd(), 3u | (0u << 24) | (uint64_t{log->slot} << 48));
  EXPECT_EQ(log->gpuContext, nullptr);
  // Ending a submission moves the start up to the current position, so the next one does not send
  // the same entries again.
  EXPECT_EQ(log->gpuSubmitStart, 3u);
  MicroProfileGpuSubmit(MicroProfileGpuEnd());  // no GPU buffer: nothing
  EXPECT_EQ(entriesOf(gpu).size(), expected.size());
  // A GPU layer staged three entries of a submission, from position 1.
  std::vector<uint64_t> staged(kGpuStagingBytes / 8, 0);
  // Position 4 is filled as well to prove that the end is exclusive: the submission covers 1 up to
  // 4, so 11, 12 and 13 are copied and 14 is not.
  staged[1] = 11, staged[2] = 12, staged[3] = 13, staged[4] = 14;
  log->gpuBuffer = staged.data();
  log->gpuPut = 1;
  MicroProfileGpuBegin(nullptr);
  log->gpuPut = 4;
  const uint64_t submission = MicroProfileGpuEnd();
  EXPECT_EQ(submission, 4u | (1u << 24) | (uint64_t{log->slot} << 48));
  MicroProfileGpuSubmit(submission);
  MicroProfileGpuSubmit(0);  // nothing
  log->gpuBuffer = nullptr;  // the test's, not to be released
  expected.insert(expected.end(), {11, 12, 13});
  EXPECT_EQ(entriesOf(gpu), expected);

  MicroProfileShutdown(nullptr, nullptr);
  EXPECT_EQ(gShutdowns.load(), 1);
  EXPECT_EQ(MicroProfileGpuFlip(), -1) << "all hooks cleared";
  // Without a rate hook the GPU clock falls back to 1,000,000,000 ticks per second. Clearing the
  // hooks also leaves later tests without a GPU layer.
  EXPECT_EQ(MicroProfileTicksPerSecondGpu(), 1000000000u);
  MicroProfileShutdown(nullptr, nullptr);
  EXPECT_EQ(gShutdowns.load(), 1) << "no shutdown hook: nothing";
}

TEST(ThreadLogMemoryTarget, TheRequestRulesAndFormulas) {
  struct SetCase {
    int32_t megabytes, maximum;
    uint8_t floor;
    MemoryTargetRequest after;
  };
  // The expected fields are megabytes, mode, floor and force. A maximum of 0 stands for 1,024, so
  // 5,000 is cut to that, while an explicit 2,048 cuts it there. Asking for 0 forces release only
  // when no floor was requested.
  const SetCase sets[] = {
      {64, 0, 0, {64, 2, 0, 0}},   {5000, 0, 0, {1024, 2, 0, 0}}, {5000, 2048, 0, {2048, 2, 0, 0}},
      {100, 50, 0, {50, 2, 0, 0}}, {-1, 0, 0, {0, 3, 0, 0}},      {0, 0, 0, {0, 0, 0, 1}},
      {0, 0, 1, {0, 0, 1, 0}},
  };
  for (const SetCase& c : sets) {
    // Starts from values that differ from most results, so a field the function should have set
    // but left alone is noticed.
    MemoryTargetRequest request{7, 1, c.floor, 1};
    memoryTargetSet(&request, c.megabytes, c.maximum);
    EXPECT_EQ(request.megabytes, c.after.megabytes) << c.megabytes;
    EXPECT_EQ(request.mode, c.after.mode) << c.megabytes;
    EXPECT_EQ(request.floor, c.after.floor) << c.megabytes;
    EXPECT_EQ(request.force, c.after.force) << c.megabytes;
  }
  MemoryTargetRequest request{};
  memoryTargetUseDefault(&request);
  EXPECT_EQ(request.mode, 1);
  EXPECT_EQ(request.megabytes, 20u);
  memoryTargetClear(&request);
  EXPECT_EQ(request.mode, 0);
  EXPECT_EQ(request.force, 1);

  // 64 KB hold 8,192 entries of 8 bytes. Negative input counts as 0, and huge input stops at
  // 1,073,741,808, which is 2 to the 30th less 16 and so still a multiple of 16.
  const uint32_t minimum = memoryTargetMinimum(64);
  EXPECT_EQ(minimum, 8192u);
  EXPECT_EQ(memoryTargetMinimum(-5), 0u);
  EXPECT_EQ(memoryTargetMinimum(1 << 30), 1073741808u);
  struct UnitCase {
    MemoryTargetRequest request;
    uint32_t weights;
    uint32_t unit;
  };
  // The unit is megabytes × 2^21 divided by the weights and rounded down to a multiple of 16: 64
  // MB give 134,217,728, over 81 that is 1,657,008. One megabyte over 16 gives 131,072, which the
  // floor lifts to 262,144; over 16,000 it gives 131, which the minimum lifts to 8,192.
  const UnitCase units[] = {
      {{64, 2, 0, 0}, 81, 1657008},      // the worked example
      {{64, 0, 0, 0}, 81, 262144},       // no target
      {{64, 3, 0, 0}, 81, 262144},       // explicitly none
      {{1, 2, 0, 0}, 0, 131072},         // no weights count as 16
      {{1, 2, 0, 0}, 16000, 8192},       // never below the minimum
      {{1, 2, 1, 0}, 16, 262144},        // the floor
      {{8192, 2, 0, 0}, 1, 1073741808},  // the largest unit
  };
  for (const UnitCase& c : units) {
    EXPECT_EQ(memoryTargetNormalCapacity(c.request, c.weights, minimum), c.unit) << c.weights;
  }
  EXPECT_EQ(memoryTargetLogCapacity(1, 1657008), 103563u);
  EXPECT_EQ(memoryTargetLogCapacity(16, 1657008), 1657008u);
  EXPECT_EQ(memoryTargetLogCapacity(64, 1657008), 6628032u);
  EXPECT_EQ(memoryTargetLogCapacity(1, 16), 2u) << "at least 2";
  EXPECT_EQ(memoryTargetLabelBytes(262144, minimum), 16u << 20);
  EXPECT_EQ(memoryTargetLabelBytes(8192, minimum), 4u << 20);
  // The label size runs linearly from 4 MB at the minimum to 16 MB at 262,144 entries. 135,168 is
  // halfway between 8,192 and 262,144 and gives 10 MB. With a minimum of 300,000, above that upper
  // end, the result is 16 MB.
  EXPECT_EQ(memoryTargetLabelBytes(135168, minimum), 10u << 20);
  EXPECT_EQ(memoryTargetLabelBytes(135168, 300000), 16u << 20);
}

// The flags that put the memory target in force, for one test.
class MemoryTarget : public ThreadLogs {
 protected:
  void SetUp() override {
    ThreadLogs::SetUp();
    Flag::setFlagsLoaded();
    // The gate may have been computed with the flags off. Dropping it makes the next query read
    // the values set by the two members below, which are constructed before SetUp runs.
    MicroProfileResetMemoryTargetForTest();
  }
  void TearDown() override {
    MicroProfileResetMemoryTargetForTest();
    ThreadLogs::TearDown();
  }
  FLog::testing::ScopedFlag target_{FFlag::MicroProfilerThreadLogMemoryTarget, true};
  FLog::testing::ScopedFlag capture_{FFlag::LibKzEnabledOne, true};
};

// Threads that wait, registered, until told to go.
class Parked {
 public:
  void start(const char* name, int sizeClass) {
    // The name is captured as a pointer, so the text must live until the thread has registered;
    // the callers pass literals.
    threads_.emplace_back([this, name, sizeClass] {
      MicroProfileRegisterThread(name, sizeClass);
      std::unique_lock<std::mutex> lock(mutex_);
      logs_.push_back(MicroProfileGetCurrentThreadLog());
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; });
      lock.unlock();
      MicroProfileUnregisterThread();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting for each thread before the next start keeps the logs in start order, so log(0)
    // belongs to the first thread started.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return logs_.size() == threads_.size(); });
  }
  MicroProfileThreadLog* log(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_.at(i);
  }
  ~Parked() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that a thread between checking the flag and going to sleep cannot
      // miss the wake-up. The joins that follow must finish before the mutex and the condition
      // variable are destroyed, since the threads still use them.
      done_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<MicroProfileThreadLog*> logs_;
  std::vector<std::thread> threads_;
};

uint32_t weightOfAllLogs() {
  // Slots are read under the profiler mutex because other threads may register or leave meanwhile.
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kMaxThreadLogs; ++i) {
    if (const MicroProfileThreadLog* log = MicroProfileThreadLogs()[i]) sum += log->weight;
  }
  return sum;
}

// The worked example in a running process: 64 MB over MINI + NORMAL +
// LARGE (weights 1 + 16 + 64), beside whatever logs the process already
// has (the kernel's threads register LARGE logs).
TEST_F(MemoryTarget, SixtyFourMegabytesOverMiniNormalAndLargeSizeEachLog) {
  // Measured before the three threads start, so the expected unit is right whether or not the
  // process has other weighted logs.
  const uint32_t others = weightOfAllLogs();
  Parked threads;
  threads.start("Mini", kThreadLogMini);
  threads.start("Normal", kThreadLogNormal);
  threads.start("Large", kThreadLogLarge);
  EXPECT_EQ(threads.log(0)->capacity, 16384u) << "default until a target is applied";
  ASSERT_EQ(weightOfAllLogs(), others + 81);
  ASSERT_TRUE(MicroProfileSetMemoryTarget(64));
  EXPECT_TRUE(MicroProfileIsMemoryTargetRequested());
  EXPECT_FALSE(MicroProfileIsMemoryTargetChangePending()) << "no ring yet: applied at once";
  const uint32_t unit = MicroProfileAppliedNormalCapacity();
  // Shifting by 21 turns megabytes into entries of 8 bytes times the reference weight 16. Rounding
  // down to a multiple of 16 lets a log of weight 1 take exactly a sixteenth of the unit.
  EXPECT_EQ(unit, (uint64_t{64} << 21) / (others + 81) / 16 * 16);
  if (others == 0) {
    EXPECT_EQ(unit, 1657008u);
  }
  EXPECT_EQ(threads.log(0)->capacity, unit / 16);
  EXPECT_EQ(threads.log(1)->capacity, unit);
  EXPECT_EQ(threads.log(2)->capacity, unit * 4);
  EXPECT_EQ(MicroProfileGetGpuLog()->capacity, 1048576u) << "the GPU log has no weight";
  EXPECT_EQ(MicroProfileMemoryTargetGate(), 1);
  // A log made now takes the applied capacity for its weight.
  onThread([unit] {
    MicroProfileRegisterThread("Late", kThreadLogSmall);
    // SMALL has weight 4, so it gets a quarter of the unit already applied: 414,252 entries when
    // the unit is 1,657,008. Registering does not recompute the unit.
    EXPECT_EQ(MicroProfileGetCurrentThreadLog()->capacity, 4 * unit / 16);
    MicroProfileUnregisterThread();
  });
}

TEST_F(MemoryTarget, ATargetChangeWithRingsInUseWaitsForTheFlipAndResizesThem) {
  const MicroProfileTimerToken token = MicroProfileGetToken("LogTest", "Resize", -1, kCpu, 0);
  activate(token);
  MicroProfileRegisterThread("Main", kThreadLogNormal);
  MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
  // Writes one entry so that the ring exists. Without a ring the new target would be applied at
  // once and there would be no pending change to look at.
  MicroProfileEnter(token, 1);
  ASSERT_NE(log->buffer.load(), nullptr);
  const uint32_t used = logState().memoryUsed.load();
  ASSERT_TRUE(MicroProfileSetMemoryTarget(64));
  EXPECT_TRUE(MicroProfileIsMemoryTargetChangePending());
  EXPECT_EQ(log->capacity, 262144u) << "a ring in use is resized only by the flip";
  EXPECT_TRUE(MicroProfileApplyMemoryTarget());
  EXPECT_FALSE(MicroProfileIsMemoryTargetChangePending());
  const uint32_t capacity = memoryTargetLogCapacity(
      16, memoryTargetNormalCapacity({64, 2, 0, 0}, weightOfAllLogs(), memoryTargetMinimum(64)));
  EXPECT_EQ(log->capacity, capacity);
  // A resized ring starts empty: the entry written above is not carried over.
  EXPECT_EQ(log->put.load(), 0u);
  EXPECT_EQ(logState().memoryUsed.load(), used - 262144u * 8 + capacity * 8);
  EXPECT_FALSE(MicroProfileApplyMemoryTarget()) << "nothing more to apply";
  // Clearing releases the rings (force): they come back lazily.
  MicroProfileClearMemoryTarget();
  EXPECT_TRUE(MicroProfileApplyMemoryTarget());
  EXPECT_EQ(log->buffer.load(), nullptr);
  // With no target in force the log returns to the default NORMAL capacity, and the counter
  // returns to its value before the first ring was allocated.
  EXPECT_EQ(log->capacity, 262144u);
  EXPECT_EQ(logState().memoryUsed.load(), used - 262144u * 8);
  MicroProfileEnter(token, 2);
  EXPECT_EQ(entriesOf(log),
            std::vector<uint64_t>{makeLogEntry(kEntryTypeEnter, tokenTimerIndex(token) + 1, 2)});
}

// Writers on four threads record while the flip resizes their rings again
// and again: writers never wait, entries of a resized ring start afresh,
// and the memory counter ends equal to the rings that exist.
TEST_F(MemoryTarget, WritersOnThreadsAndTheResizerExcludeEachOther) {
  const MicroProfileTimerToken token = MicroProfileGetToken("LogTest", "Busy", -1, kCpu, 0);
  activate(token);
  MicroProfileFreePendingReleases();
  const uint32_t baseline = logState().memoryUsed.load();
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> ready{0};
  std::vector<std::thread> writers;
  std::vector<MicroProfileThreadLog*> logs(4, nullptr);
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      MicroProfileRegisterThread("Busy", kThreadLogNormal);
      // Each thread stores into its own element and only then counts itself ready, so the vector
      // needs no lock. The main thread reads it after joining the writers.
      logs[i] = MicroProfileGetCurrentThreadLog();
      ready.fetch_add(1);
      int64_t tick = 1;
      while (!stop.load(std::memory_order_relaxed)) {
        MicroProfileEnter(token, tick);
        MicroProfileLeave(token, tick, tick + 1);
        tick += 2;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ready.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(ready.load(), 4u);
  // Grows and shrinks the rings in turn, so positions near the end of a large ring would fall
  // outside the next smaller one if a resize did not start them afresh.
  const int32_t targets[] = {64, 8, 200, 16, 64};
  uint32_t resizes = 0;
  for (int32_t megabytes : targets) {
    ASSERT_TRUE(MicroProfileSetMemoryTarget(megabytes));
    // Each flip either resizes, or finds a writer in its ring and tries again.
    for (int flip = 0; flip < 100000 && MicroProfileIsMemoryTargetChangePending(); ++flip) {
      resizes += MicroProfileApplyMemoryTarget();
      // Gives a writer found inside its ring a chance to finish its entry and clear the busy byte
      // before the next attempt.
      std::this_thread::yield();
    }
    EXPECT_FALSE(MicroProfileIsMemoryTargetChangePending()) << megabytes;
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_GE(resizes, 1u);
  const uint32_t unit = MicroProfileAppliedNormalCapacity();
  uint64_t rings = 0;
  for (MicroProfileThreadLog* log : logs) {
    EXPECT_EQ(log->capacity, memoryTargetLogCapacity(16, unit));
    // A ring is allocated by the first write after a release, so a log may have none at the end.
    // Only existing rings may be counted against the memory counter.
    if (log->buffer.load() != nullptr) rings += uint64_t{log->capacity} * 8;
    // Whatever a ring holds is whole entries of the writers'.
    for (uint64_t entry : entriesOf(log)) {
      // The writers produce nothing but enters and leaves of one timer, so a higher type or
      // another index would mean a damaged word or a read outside the written range.
      ASSERT_LE(logEntryType(entry), kEntryTypeEnter);
      ASSERT_EQ(logEntryIndex(entry), tokenTimerIndex(token) + 1);
    }
  }
  EXPECT_EQ(logState().memoryUsed.load(), baseline + rings);
  // The writer threads ended without unregistering: release their logs.
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  for (MicroProfileThreadLog* log : logs) {
    // Unregistering acts on the calling thread's log, so each orphaned log is first made the
    // current one. The calling thread has none of its own here, and nothing is lost by overwriting
    // its pointer.
    MicroProfileSetCurrentThreadLog(log);
    MicroProfileUnregisterThread();
  }
}

// Label writers announce themselves while the label target is on: none
// gets in while a resize holds the gate shut, and a resize waits for the
// ones in flight.
TEST_F(MemoryTarget, LabelWritersAndTheResizerWaitForEachOther) {
  ASSERT_TRUE(MicroProfileLabelWriterEnter());
  EXPECT_EQ(MicroProfileLabelWritersInFlight(), 1u);
  MicroProfileLabelWriterLeave();
  EXPECT_EQ(MicroProfileLabelWritersInFlight(), 0u);

  FLog::testing::ScopedFlag labels(FFlag::MicroProfilerLabelBufferMemoryTarget, true);
  // The gate was already computed with the label flag off, so it has to be forgotten before the
  // new flag value can take effect.
  MicroProfileResetMemoryTargetForTest();
  ASSERT_TRUE(MicroProfileMemoryTargetUsable());
  EXPECT_TRUE(MicroProfileLabelTargetOn());
  const MicroProfileTimerToken token = MicroProfileGetToken("LogTest", "Labels", -1, kCpu, 0);
  activate(token);
  MicroProfileRegisterThread("Main", kThreadLogNormal);
  MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();

  // No ring yet, but a label writer in flight: not applied at once.
  ASSERT_TRUE(MicroProfileLabelWriterEnter());
  ASSERT_TRUE(MicroProfileSetMemoryTarget(48));
  EXPECT_TRUE(MicroProfileIsMemoryTargetChangePending());
  EXPECT_EQ(log->capacity, 262144u);
  MicroProfileLabelWriterLeave();
  MicroProfileApplyMemoryTarget();
  EXPECT_FALSE(MicroProfileIsMemoryTargetChangePending());
  EXPECT_NE(log->capacity, 262144u);
  // Allocates the ring again, so the next target has to go through the stepped resize instead of
  // being applied at once.
  MicroProfileEnter(token, 1);

  // A writer holds the ring: the resize starts, shuts the gate and waits.
  log->busy.store(1);
  ASSERT_TRUE(MicroProfileSetMemoryTarget(32));
  // Returns true although no ring has been resized yet: the resize has begun, and the flip must
  // skip its frame work from this point on. Gate 2 persists between the two calls, so later
  // writers are turned away while the one inside finishes.
  EXPECT_TRUE(MicroProfileApplyMemoryTarget());
  EXPECT_EQ(MicroProfileMemoryTargetGate(), 2);
  EXPECT_FALSE(MicroProfileLabelWriterEnter()) << "turned away during the resize";
  EXPECT_FALSE(MicroProfileLogPut(log, 5)) << "and so is every entry";
  log->busy.store(0);
  EXPECT_TRUE(MicroProfileApplyMemoryTarget());
  EXPECT_EQ(MicroProfileMemoryTargetGate(), 1);
  EXPECT_FALSE(MicroProfileIsMemoryTargetChangePending());

  // A label writer in flight holds the next resize off until it leaves.
  ASSERT_TRUE(MicroProfileLabelWriterEnter());
  EXPECT_EQ(MicroProfileLabelWritersInFlight(), 1u);
  ASSERT_TRUE(MicroProfileSetMemoryTarget(8));
  EXPECT_TRUE(MicroProfileApplyMemoryTarget());
  EXPECT_TRUE(MicroProfileIsMemoryTargetChangePending());
  // Read while the label writer is still inside. The change stays pending until it leaves, and
  // only the apply after that alters the capacity.
  const uint32_t unchanged = log->capacity;
  MicroProfileLabelWriterLeave();
  EXPECT_TRUE(MicroProfileApplyMemoryTarget());
  EXPECT_FALSE(MicroProfileIsMemoryTargetChangePending());
  EXPECT_NE(log->capacity, unchanged);
  EXPECT_EQ(MicroProfileAppliedLabelBytes(),
            memoryTargetLabelBytes(MicroProfileAppliedNormalCapacity(), memoryTargetMinimum(64)));
}

}  // namespace
}  // namespace ZVT::Profiler::Core
