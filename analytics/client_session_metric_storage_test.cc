/*
 * Checks what the two storages answer and how the process-wide registry hands them out. The first
 * tests drive a memory storage directly, covering defaults, overwrites, flush results and call
 * counts. The others go through the registry, whose current storage is shared by the whole test
 * program, so a test that installs its own storage sets null again at the end to bring back the
 * one that keeps nothing. The last two use threads: one for the making of the registry, one for
 * how long a replaced storage lives.
 */
#include "analytics/client_session_metric_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/client_session_tracker.h"

namespace ZVT {
namespace {

namespace CST = ClientSessionTracker;

TEST(InMemoryClientSessionMetricStorage, UnwrittenNamesReadAsTheirDefaults) {
  InMemoryClientSessionMetricStorage storage;
  EXPECT_EQ(storage.getDefaults(), getEmptySessionMetrics());
  // The text comes from the registered defaults, as nothing has been written yet; a name without a
  // default reads as empty.
  EXPECT_EQ(storage.getItem("CpuMem"), "-1");
  EXPECT_EQ(storage.getItem("NoSuchName"), "");
  storage.setItem("CpuMem", "5");
  storage.setItem("NoSuchName", "x");
  storage.setItem("CpuMem", "6");
  EXPECT_EQ(storage.getItem("CpuMem"), "6");
  EXPECT_EQ(storage.getItem("NoSuchName"), "x");
  // Two entries from three writes, as the second CpuMem text replaced the first.
  EXPECT_EQ(storage.items(), (SessionMetricTexts{{"CpuMem", "6"}, {"NoSuchName", "x"}}));
  EXPECT_EQ(storage.writeCount(), 3);

  // Defaults of its own, or none.
  auto own = std::make_shared<const SessionMetricTexts>(SessionMetricTexts{{"A", "1"}});
  InMemoryClientSessionMetricStorage withOwn(own);
  EXPECT_EQ(withOwn.getItem("A"), "1");
  // Defaults passed in take the place of the registered ones and are not merged with them, so
  // CpuMem has no default here.
  EXPECT_EQ(withOwn.getItem("CpuMem"), "");
  InMemoryClientSessionMetricStorage withNone(nullptr);
  EXPECT_EQ(withNone.getItem("CpuMem"), "");
  // The constructor turned the null into an empty map, so the result can be dereferenced.
  EXPECT_TRUE(withNone.getDefaults()->empty());
}

TEST(InMemoryClientSessionMetricStorage, FlushesCompleteAtOnceAndAreCounted) {
  using FlushResult = IClientSessionMetricStorage::FlushResult;
  InMemoryClientSessionMetricStorage storage(getEmptySessionMetrics(), 4242);
  EXPECT_EQ(storage.getProcessId(), 4242);
  EXPECT_EQ(storage.getLoadState(), IClientSessionMetricStorage::LoadState::Loaded);
  int loaded = 0;
  // Success adds 1 and failure 100, so a total of 1 means exactly one call, and that it reported
  // success.
  storage.whenLoaded([&](bool ok) { loaded += ok ? 1 : 100; });
  EXPECT_EQ(loaded, 1);

  std::vector<FlushResult> results;
  storage.flush([&](FlushResult result) { results.push_back(result); });
  // An empty callback is allowed: the flush is still counted, but no result is recorded.
  storage.flush(nullptr);
  EXPECT_EQ(storage.flushBlocking(), FlushResult::Written);
  storage.disableFlush();
  storage.flush([&](FlushResult result) { results.push_back(result); });
  EXPECT_EQ(storage.flushBlocking(), FlushResult::Disabled);
  storage.enableFlush();
  EXPECT_EQ(storage.flushBlocking(), FlushResult::Written);
  // A discard keeps the texts in memory but stops the flushes.
  storage.setItem("CpuMem", "5");
  storage.discard();
  EXPECT_EQ(storage.flushBlocking(), FlushResult::Disabled);
  EXPECT_EQ(storage.getItem("CpuMem"), "5");

  // Three flushes were started but one had no callback, which leaves two results: one from before
  // disableFlush and one from after it.
  EXPECT_EQ(results, (std::vector<FlushResult>{FlushResult::Written, FlushResult::Disabled}));
  EXPECT_EQ(storage.flushCount(), 3);
  // The four blocking flushes ran at the start, after disableFlush, after enableFlush and after
  // the discard.
  EXPECT_EQ(storage.flushBlockingCount(), 4);
  EXPECT_EQ(storage.enableFlushCount(), 1);
  EXPECT_EQ(storage.discardCount(), 1);
  EXPECT_TRUE(storage.getPreviousSessions().empty());
}

TEST(NullClientSessionMetricStorage, KeepsNothingAndRunsNoCallback) {
  // Relies on the registry still holding the storage that keeps nothing, so other tests must not
  // leave theirs installed.
  auto storage = CST::getMetricStorage(CST::getMetricStorageRegistry());
  ASSERT_NE(dynamic_cast<NullClientSessionMetricStorage*>(storage.get()), nullptr);
  int callbacks = 0;
  storage->setItem("CpuMem", "5");
  storage->flush([&](IClientSessionMetricStorage::FlushResult) { ++callbacks; });
  storage->whenLoaded([&](bool) { ++callbacks; });
  storage->disableFlush();
  storage->enableFlush();
  storage->discard();

  EXPECT_EQ(callbacks, 0) << "a waiter on the storage that keeps nothing must not count on it";
  EXPECT_EQ(storage->getItem("CpuMem"), "");
  EXPECT_TRUE(storage->getPreviousSessions().empty());
  EXPECT_EQ(storage->getProcessId(), 0);
  EXPECT_EQ(storage->getLoadState(), IClientSessionMetricStorage::LoadState::Pending);
  EXPECT_EQ(static_cast<int>(storage->flushBlocking()), 0);
  // The defaults remain available here, although getItem does not fall back to them and reads
  // CpuMem as empty.
  EXPECT_EQ(storage->getDefaults(), getEmptySessionMetrics());
  // Typed reads of a storage that keeps nothing give their zero values.
  EXPECT_EQ(CST::getValueFromStorage(*storage, CST::kCpuMem), 0);
}

TEST(MetricStorageRegistry, OneRegistryWhoseStorageIsNeverNull) {
  CST::MetricStorageRegistry& registry = CST::getMetricStorageRegistry();
  EXPECT_EQ(&registry, &CST::getMetricStorageRegistry());
  auto storage = std::make_shared<InMemoryClientSessionMetricStorage>();
  CST::setMetricStorage(registry, storage);
  EXPECT_EQ(CST::getMetricStorage(registry), storage);
  // The overload without an argument gives the storage of the same process-wide registry.
  EXPECT_EQ(CST::getMetricStorage(), storage);
  // Null is not stored as such: the registry gets a storage that keeps nothing, and lets go of the
  // one installed above.
  CST::setMetricStorage(nullptr);
  ASSERT_NE(CST::getMetricStorage(), nullptr);
  EXPECT_NE(dynamic_cast<NullClientSessionMetricStorage*>(CST::getMetricStorage().get()), nullptr);
  // The registry holds the only other reference the storage had.
  EXPECT_EQ(storage.use_count(), 1);
}

// The child exits with 1 if any thread saw a null registry or one unlike the first thread's, with
// 2 if the registry has no storage, and with 0 otherwise, the only code accepted.
TEST(MetricStorageRegistry, ThreadsAskingAtOnceGetOneRegistry) {
  // Run in a child so that the registry is made here, by the threads, and
  // not by the keys' static initialisers of this test program.
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::vector<CST::MetricStorageRegistry*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
          threads.emplace_back([&, i] {
            // Each thread counts itself in and spins until all eight have arrived, so that their
            // requests come as close together as possible.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            // Each thread writes only its own element, so the vector needs no lock; the elements
            // are read after the joins.
            seen[i] = &CST::getMetricStorageRegistry();
          });
        for (auto& thread : threads) thread.join();
        for (auto* registry : seen)
          if (registry != seen[0] || registry == nullptr) std::_Exit(1);
        std::_Exit(CST::getMetricStorage(*seen[0]) ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MetricStorageRegistry, AReplacedStorageLivesWhileAThreadHoldsItsCopy) {
  CST::MetricStorageRegistry& registry = CST::getMetricStorageRegistry();
  auto first = std::make_shared<InMemoryClientSessionMetricStorage>();
  // A weak pointer watches the storage without keeping it alive.
  std::weak_ptr<InMemoryClientSessionMetricStorage> firstWatch = first;
  // Moved in, so that this thread keeps no reference that would hide when the storage is
  // destroyed.
  CST::setMetricStorage(registry, std::move(first));

  std::atomic<int> stage{0};
  std::atomic<bool> wroteToOld{false};
  std::thread holder([&] {
    const auto copy = CST::getMetricStorage(registry);
    stage.store(1);
    // Bounded: the main thread replaces the storage within moments.
    for (int i = 0; i < 5000 && stage.load() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    copy->setItem("CpuMem", "7");
    // The outcome goes through an atomic and is checked on the main thread after the join.
    wroteToOld.store(copy->getItem("CpuMem") == "7");
  });
  // Waits until the holder has its copy; if the storage were replaced earlier, the holder would be
  // given the second one.
  for (int i = 0; i < 5000 && stage.load() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(stage.load(), 1);
  auto second = std::make_shared<InMemoryClientSessionMetricStorage>();
  CST::setMetricStorage(registry, second);
  EXPECT_FALSE(firstWatch.expired()) << "the holder's copy keeps the old storage";
  // Set only after the check above, because the holder keeps its copy while it waits for stage 2.
  stage.store(2);
  holder.join();

  EXPECT_TRUE(wroteToOld.load());
  EXPECT_TRUE(firstWatch.expired()) << "the old storage goes with the holder's copy";
  // Shows that the holder's write went to the storage it had copied and not to the one now
  // current.
  EXPECT_FALSE(second->contains("CpuMem"));
  CST::setMetricStorage(registry, nullptr);
}

}  // namespace
}  // namespace ZVT
