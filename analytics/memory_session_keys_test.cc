/*
 * Checks the snapshot and totals functions against an in-memory storage that is made current for
 * the length of a scope. The helpers turn stored text back into numbers, with -1 for a missing or
 * malformed value, so that a lost write fails an expectation. The tests cover the fields and keys
 * of a snapshot, snapshots from several threads at once, keys whose flags forbid writing, and the
 * two kinds of flush. Storage, key flags and tracked bytes are shared by the process, so the tests
 * put back what they change in them.
 */
#include "analytics/memory_session_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/inferred_crash.h"
#include "analytics/memory_profiling.h"
#include "base/runtime/heap.h"
#include "base/runtime/memory.h"

namespace ZVT::Memory {
namespace {

namespace Keys = ClientSessionTracker;

const uint32_t kTestCategory = registerCategory("memkeystest", 0);

// An in-memory storage as the current one for the scope; the one it
// replaced comes back at the end.
struct StorageScope {
  StorageScope()
      : storage(std::make_shared<InMemoryClientSessionMetricStorage>()),
        previous(Keys::getMetricStorage()) {
    // The members above are initialised first, in the order they are declared, so `previous`
    // already holds the old storage when the current one is replaced here.
    Keys::setMetricStorage(storage);
  }
  ~StorageScope() { Keys::setMetricStorage(previous); }
  std::shared_ptr<InMemoryClientSessionMetricStorage> storage;
  std::shared_ptr<IClientSessionMetricStorage> previous;
};

// The number of an unsigned map field ("123u"); -1 for any other text.
int64_t unsignedField(const ClientSessionMapFieldContainer& map, const std::string& key) {
  const auto at = map.getMap().find(key);
  if (at == map.getMap().end()) return -1;
  const std::string& text = at->second;
  // The size check turns away a lone "u", which would leave std::stoll an empty string and make it
  // throw. "123u" passes and gives 123; "123" and "-1u" give -1.
  if (text.size() < 2 || text.back() != 'u' ||
      !std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  return std::stoll(text.substr(0, text.size() - 1));
}

ClientSessionMapFieldContainer storedMap(InMemoryClientSessionMetricStorage& storage,
                                         const std::string& name) {
  // A local copy of the items, so the iterator stays valid for the lookup below. A missing name
  // gives an empty map, which the size and field expectations then report.
  const auto items = storage.items();
  const auto at = items.find(name);
  return at == items.end() ? ClientSessionMapFieldContainer()
                           : ClientSessionMapFieldContainer::fromText(at->second);
}

int64_t storedNumber(InMemoryClientSessionMetricStorage& storage, const std::string& name) {
  const auto items = storage.items();
  const auto at = items.find(name);
  // Stored byte counts are expected to be zero or more, so -1 stands apart as the mark of an
  // absent key.
  return at == items.end() ? -1 : Keys::fromStoredText<long long>(at->second);
}

// One row per state machine prefix: the function to call, the map it must fill and the map it must
// leave alone.
struct SnapshotCase {
  void (*take)(std::string_view);
  const char* map;
  const char* otherMap;
  const char* prefix;
};

// Each case starts from a map with foreign fields and a stale one, takes a snapshot between two
// direct samples, and then checks the map, the plain keys, the flush counts and the recorded call.
TEST(MemorySessionKeys, ASnapshotWritesItsPrefixsFieldsAndKeepsTheOthers) {
  const SnapshotCase cases[] = {
      {&recordAppMemorySnapshot, "AppMemorySnapshot", "SessionMemorySnapshot", "applaunch"},
      {&recordAppMemorySnapshot, "AppMemorySnapshot", "SessionMemorySnapshot", "appinteractive"},
      {&recordSessionMemorySnapshot, "SessionMemorySnapshot", "AppMemorySnapshot", "sessionstart"},
      {&recordSessionMemorySnapshot, "SessionMemorySnapshot", "AppMemorySnapshot", "sessionend"},
  };
  // Tracked CPU bytes come from heap walks: some in a category of ours.
  std::vector<char*> blocks;
  {
    CategoryScope category(kTestCategory);
    // Eight blocks of 1 << 20 bytes make 8388608 bytes, the least the tracked total must reach
    // below.
    for (int i = 0; i < 8; ++i) blocks.push_back(new char[1 << 20]);
  }
  // The walk must follow the allocations for their bytes to be counted. It runs once, ahead of the
  // cases, so the total can be compared exactly in each of them.
  performHeapWalk();
  for (const SnapshotCase& c : cases) {
    SCOPED_TRACE(c.prefix);
    // A new storage for each case, so the flush counts and the absence of the other map speak for
    // this snapshot alone.
    StorageScope scope;
    const std::string prefix = c.prefix;
    // A field of another prefix, and an old value of this one.
    scope.storage->setItem(c.map, "other/used=5u,other/free=6u," + prefix + "/used=1u,");
    // The list of recorded calls outlives a case; without clearing it, the expected size of 1
    // would fail from the second case on.
    clearRecordedCalls();
    OsMemorySnapshot before;
    sampleOsMemory(before);
    const uint64_t trackedBefore = getTotalForKind(kMemoryTypeHeap);
    c.take(prefix);
    OsMemorySnapshot after;
    sampleOsMemory(after);

    const ClientSessionMapFieldContainer map = storedMap(*scope.storage, c.map);
    // Two "other" fields plus four of this prefix make 6. The stale "/used=1u" must be replaced,
    // not kept beside the new one.
    EXPECT_EQ(map.getMap().size(), 6u) << map.toString();
    EXPECT_EQ(unsignedField(map, "other/used"), 5);
    EXPECT_EQ(unsignedField(map, "other/free"), 6);
    const int64_t used = unsignedField(map, prefix + "/used");
    const int64_t free = unsignedField(map, prefix + "/free");
    const int64_t highWater = unsignedField(map, prefix + "/highwater");
    const int64_t totalKnown = unsignedField(map, prefix + "/totalknown");
    // Real figures: the process uses memory, the host has some, and every
    // tracked byte is within the high-water marks the snapshot raised.
    EXPECT_GT(used, 0);
    EXPECT_GT(free, 0);
    EXPECT_GE(highWater, totalKnown);
    EXPECT_EQ(totalKnown, static_cast<int64_t>(trackedBefore)) << "no heap walk in between";
    EXPECT_GE(totalKnown, 8 << 20);
    EXPECT_FALSE(scope.storage->contains(c.otherMap));

    // The same snapshot's figures under their own keys, within what the
    // snapshots around it saw.
    EXPECT_EQ(storedNumber(*scope.storage, "UsedOsMem"), used);
    EXPECT_EQ(storedNumber(*scope.storage, "FreeOsMem"), free);
    EXPECT_EQ(storedNumber(*scope.storage, "TotalOsMem"), static_cast<int64_t>(before.total));
    EXPECT_EQ(storedNumber(*scope.storage, "TotalSwap"), static_cast<int64_t>(before.totalSwap));
    // The slack is added to the value, not taken from the lower bound, because an unsigned
    // subtraction could wrap below zero. With samples of 100 and 104 MiB and 16 MiB of slack, 84
    // to 120 MiB pass. The sign is tested first, as a -1 for a missing key would become a huge
    // number in the cast.
    const auto within = [](int64_t value, uint64_t a, uint64_t b, uint64_t slack) {
      return value >= 0 && static_cast<uint64_t>(value) + slack >= std::min(a, b) &&
             static_cast<uint64_t>(value) <= std::max(a, b) + slack;
    };
    constexpr uint64_t kSlack = 16 << 20;
    EXPECT_TRUE(within(used, before.used, after.used, kSlack)) << used;
    // No slack here: the mark must lie between the two samples around it, bounds included.
    EXPECT_TRUE(within(highWater, before.highWater, after.highWater, 0)) << highWater;
    EXPECT_GT(before.total, 0u);
    EXPECT_LE(static_cast<uint64_t>(free), before.total);
    EXPECT_TRUE(within(storedNumber(*scope.storage, "VmSize"), before.virtualSize,
                       after.virtualSize, kSlack));
    EXPECT_TRUE(within(storedNumber(*scope.storage, "PeakRss"), before.peakResident,
                       after.peakResident, kSlack));
    EXPECT_TRUE(
        within(storedNumber(*scope.storage, "FreeSwap"), before.freeSwap, after.freeSwap, kSlack));
    EXPECT_TRUE(
        within(storedNumber(*scope.storage, "UsedSwap"), before.usedSwap, after.usedSwap, kSlack));
    // A snapshot starts one flush and does not block on it.
    EXPECT_EQ(scope.storage->flushCount(), 1);
    EXPECT_EQ(scope.storage->flushBlockingCount(), 0);

    const std::vector<std::string> calls = recordedCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0],
              std::string(c.take == &recordAppMemorySnapshot ? "recordAppMemorySnapshot:"
                                                             : "recordSessionMemorySnapshot:") +
                  prefix);
  }
  for (char* block : blocks) delete[] block;
}

// Threads add fields to the same map at once. Each call reads the map, adds four fields and writes
// it back, so two overlapping calls without the lock could lose one call's fields.
TEST(MemorySessionKeys, SnapshotsFromManyThreadsKeepEveryPrefix) {
  StorageScope scope;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // The prefix joins thread and round, as in "p2-17", so no two calls share a field and each
      // must leave its own four.
      for (int round = 0; round < kRounds; ++round)
        recordSessionMemorySnapshot("p" + std::to_string(t) + "-" + std::to_string(round));
    });
  for (std::thread& thread : threads) thread.join();
  const ClientSessionMapFieldContainer map = storedMap(*scope.storage, "SessionMemorySnapshot");
  // 4 threads of 20 rounds with 4 fields each make 320.
  EXPECT_EQ(map.getMap().size(), size_t{kThreads * kRounds * 4});
  for (int t = 0; t < kThreads; ++t)
    for (int round = 0; round < kRounds; ++round)
      EXPECT_GE(
          unsignedField(map, "p" + std::to_string(t) + "-" + std::to_string(round) + "/totalknown"),
          0);
}

TEST(MemorySessionKeys, KeysMarkedNotToBeWrittenAreSkipped) {
  StorageScope scope;
  // The flags belong to the process-wide keys, not to the scoped storage, so they are saved here
  // and put back by hand before the expectations.
  const int32_t usedFlags = Keys::findKey("UsedOsMem")->flags();
  const int32_t mapFlags = Keys::findKey("AppMemorySnapshot")->flags();
  const int32_t cpuFlags = Keys::findKey("CpuMem")->flags();
  Keys::setKeyFlags("UsedOsMem", usedFlags | Keys::SkipWrites);
  Keys::setKeyFlags("AppMemorySnapshot", mapFlags | Keys::SkipWrites);
  Keys::setKeyFlags("CpuMem", cpuFlags | Keys::SkipWrites);
  recordAppMemorySnapshot("applaunch");
  recordMemoryTotals(true);
  Keys::setKeyFlags("UsedOsMem", usedFlags);
  Keys::setKeyFlags("AppMemorySnapshot", mapFlags);
  Keys::setKeyFlags("CpuMem", cpuFlags);
  EXPECT_FALSE(scope.storage->contains("UsedOsMem"));
  EXPECT_FALSE(scope.storage->contains("AppMemorySnapshot"));
  EXPECT_FALSE(scope.storage->contains("CpuMem"));
  // Keys left unmarked are still written by the same two calls, which shows that skipping works
  // key by key.
  EXPECT_TRUE(scope.storage->contains("FreeOsMem"));
  EXPECT_TRUE(scope.storage->contains("GpuMem"));
}

TEST(MemorySessionKeys, MemoryTotalsStoreTheTrackedBytesAndFlushAsAsked) {
  constexpr uint64_t kGpuBytes = 3 << 20;
  // Gives the GPU total a known floor of 3145728 bytes.
  recordExternalAllocation(kTestCategory, kMemoryTypeGpu, 0x5eed, kGpuBytes);
  for (const bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "started");
    StorageScope scope;
    recordMemoryTotals(blocking);
    // Written out (or started) by the time the call returns.
    EXPECT_EQ(scope.storage->flushBlockingCount(), blocking ? 1 : 0);
    EXPECT_EQ(scope.storage->flushCount(), blocking ? 0 : 1);
    // The total is read again after the call, so this relies on it not changing in between.
    EXPECT_EQ(storedNumber(*scope.storage, "CpuMem"),
              static_cast<int64_t>(getTotalForKind(kMemoryTypeHeap)));
    EXPECT_EQ(storedNumber(*scope.storage, "GpuMem"),
              static_cast<int64_t>(getTotalForKind(kMemoryTypeGpu)));
    // A lower bound, since other GPU bytes may be tracked in the process as well.
    EXPECT_GE(storedNumber(*scope.storage, "GpuMem"), static_cast<int64_t>(kGpuBytes));
    // Just "CpuMem" and "GpuMem": the totals must not touch the snapshot keys.
    EXPECT_EQ(scope.storage->items().size(), 2u);
  }
  // Matches the allocation above in category, kind, address and size, so the bytes do not stay in
  // the totals for later tests.
  recordExternalFree(kTestCategory, kMemoryTypeGpu, 0x5eed, kGpuBytes);
}

}  // namespace
}  // namespace ZVT::Memory
