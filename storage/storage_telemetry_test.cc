// How the storage subsystem watches itself: the rolling statistics it
// hands the reporter, the self-test that judges the store handed out, the
// decorator whose figures each category reports, and the store filled to
// its capacity for debugging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/tasks/tasks_test_util.h"
#include "platform/process/child_test_util.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/event_codes.h"
#include "storage/mem_cache.h"
#include "storage/mock_storage_interface.h"
#include "storage/null_cache.h"
#include "storage/sqlite_cache.h"
#include "storage/storage_cleanup.h"
#include "storage/storage_log.h"
#include "storage/storage_test_util.h"
#include "storage/storage_utils.h"
#include "storage/telemetry_cache.h"
#include "storage/zvt_storage.h"

namespace ZVT::ZvtStorage {
namespace {

using platform::testing::ScopedEnv;
using testutil::ScopedInt;

constexpr StorageCategory kMain = StorageCategory::ZvtStorageInternalLow;
constexpr StorageCategory kPermanent = StorageCategory::ZvtStorageInternalPermanent;
constexpr StorageCategory kSelfTest = StorageCategory::ZvtStorageInternalSelfTest;

// A fresh home for the store; the cleanup thread waits out an hour, so
// that only the test drives the telemetry.
class TelemetryTest : public ::testing::Test {
 protected:
  TelemetryTest()
      : cache_("XDG_CACHE_HOME", folder_.child("cache")),
        data_("XDG_DATA_HOME", folder_.child("data")) {}

  test::TempFolder folder_{"zvt-telemetry"};
  ScopedEnv cache_;
  ScopedEnv data_;
  ScopedInt period_{DFInt::ZvtStoragePeriodicCleanupIntervalSec, 3600};
};

// Runs `body` in a forked copy, where the subsystem can start afresh; the
// body's result names the check that failed (0: all held).
int inChild(const std::function<int()>& body) {
  const int pid = platform::testing::forkChild(body);
  return platform::testing::exitCodeOf(platform::testing::waitChild(pid, 120000));
}

TEST_F(TelemetryTest, WithoutAReporterOnlyTheTriggerIsLogged) {
  Flag::setFlagsLoaded();
  testutil::ScopedChannel verbose(DFLog::ZvtStorage, 6 | (6 << 8));
  FLog::testing::LogCapture log;
  ASSERT_NE(ZvtStorage::getStorageInterface("http-read"), nullptr);
  SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
  ASSERT_TRUE(handle);
  // The cleanup thread's first line, then it waits out the hour.
  ASSERT_TRUE(test::waitFor([&] { return log.contains("ZvtStorage cleanup thread started"); }, 30))
      << "no cleanup thread within 30 s";
  const uint32_t failedBefore = getEventCount(kEventSelfTestFailed);
  log.clear();
  handle->rollingTelemetry();
  // The self-test's write and the file stores' reloads would log too.
  const std::vector<std::string> lines = log.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[DFLog::ZvtStorage] ZvtStorage::rollingTelemetry [TRIGGERED]"),
            std::string::npos);
  EXPECT_EQ(getEventCount(kEventSelfTestFailed), failedBefore);
  handle.reset();
  ZvtStorage::shutdown();
}

TEST_F(TelemetryTest, RecordCarriesTheStoresFigures) {
  Flag::setFlagsLoaded();
  DFFlag::ZvtStorageFixCacheNameTelemetry.word = 1;
  // Else the SQLite store's statistics put its own name over the routing
  // store's.
  DFFlag::SQLiteDontReportCacheName.word = 1;
  DFFlag::ZvtStorageQueryNumExternal.word = 1;
  auto reporter = std::make_shared<testutil::RecordingReporter>();
  setStatsReporter(reporter);
  StorageInterface* store = ZvtStorage::getStorageInterface("http-write");
  ASSERT_NE(store, nullptr);
  SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
  ASSERT_TRUE(handle && handle->sqliteCache());

  // Inline and external content in a main category, a permanent blob, one
  // hit and one miss.
  const std::string small(1024, 's');
  const std::string large(200 * 1024, 'l');
  const std::string permanent(3000, 'p');
  ASSERT_TRUE(store->set(StorageKey("small", kMain), small.data(), uint32_t(small.size())));
  ASSERT_TRUE(store->set(StorageKey("large", kMain), large.data(), uint32_t(large.size())));
  ASSERT_TRUE(
      store->set(StorageKey("kept", kPermanent), permanent.data(), uint32_t(permanent.size())));
  ASSERT_EQ(ReadOnlySharedBuffer::toStringView(store->get(StorageKey("small", kMain))), small);
  EXPECT_EQ(store->get(StorageKey("missing", kMain)), nullptr);

  handle->rollingTelemetry();
  const auto records = reporter->rollingStats();
  ASSERT_EQ(records.size(), 1u);
  const RollingStats& r = *records.front();

  EXPECT_EQ(r.name, handle->current()->name());
  EXPECT_EQ(r.maxCapacityBytes, ZvtStorage::maxCapacityBytes());
  EXPECT_EQ(r.cleanTargetPercent, DFInt::ZvtStorageDBCleanTargetPercentMaxCapacity.get());
  EXPECT_EQ(r.desiredAvailableBytes, uint64_t(DFInt::ZvtStorageAvailableDiskSpaceTriggerMB.get())
                                         << 20);
  EXPECT_TRUE(r.databaseGood);
  EXPECT_EQ(r.selfTestResult, 0);
  EXPECT_FALSE(r.selfTestFailedBefore);
  EXPECT_EQ(r.storageId, getOrCreateStorageId());

  // The SQLite decorator is the main one; the temporary file store's
  // decorator beneath it does not count the external blob a second time.
  const uint64_t selfTestBytes = r.bytesWrittenByCategory[static_cast<int>(kSelfTest)];
  EXPECT_GT(selfTestBytes, std::string("selftest-value-").size());
  EXPECT_EQ(r.bytesWrittenByCategory[static_cast<int>(kMain)], small.size() + large.size());
  EXPECT_EQ(r.bytesWrittenByCategory[static_cast<int>(kPermanent)], permanent.size());
  EXPECT_EQ(r.bytesWritten, small.size() + large.size() + permanent.size() + selfTestBytes);
  EXPECT_EQ(r.writeCount, 4u);
  EXPECT_EQ(r.bytesReadByCategory[static_cast<int>(kMain)], small.size());
  EXPECT_EQ(r.bytesReadByCategory[static_cast<int>(kPermanent)], 0u);
  EXPECT_EQ(r.slowReadPercent, 0.0);
  EXPECT_EQ(r.overallHitRatio, r.sqliteHitRatio);
  // A percentage: the hits of the test and of the self-test, one miss.
  EXPECT_GT(r.overallHitRatio, 0.0);
  EXPECT_LT(r.overallHitRatio, 100.0);
  EXPECT_EQ(r.memHitRatio, -1.0);

  EXPECT_EQ(r.tempFileCount, 1);
  EXPECT_EQ(r.permFileCount, 1);
  EXPECT_EQ(r.externalEntryCount, 1u);
  EXPECT_EQ(r.orphanEstimate, 0);
  EXPECT_GT(r.dbFileSize, 0);
  EXPECT_GT(r.totalPhysicalMemory, 0u);
  for (uint32_t code = 0; code < kStorageEventCodeCount; ++code)
    EXPECT_EQ(r.eventCounts[code], getEventCount(code)) << code;
  EXPECT_EQ(r.totalEventCount, getTotalEventCount());
  EXPECT_GE(r.totalMs, r.selfTestMs);

  // The sizes are taken before the permanent store's first count, so the
  // first record has its total as 0 and the next one the blob.
  EXPECT_EQ(r.permTotalBytes, 0u);
  handle->rollingTelemetry();
  const auto next = reporter->rollingStats();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[1]->permTotalBytes, permanent.size());
  EXPECT_EQ(next[1]->selfTestResult, 0);
  handle.reset();
  ZvtStorage::shutdown();
}

TEST_F(TelemetryTest, RefusedWritesFailTheSelfTestOncePerCollection) {
  // An instance that never started: its store is the one the test hands it.
  auto reporter = std::make_shared<testutil::RecordingReporter>();
  setStatsReporter(reporter);
  ZvtStorage storage;
  storage.setCurrentForTesting(std::make_shared<NullCache>(true));
  const uint32_t before = getEventCount(kEventSelfTestFailed);
  storage.rollingTelemetry();
  storage.rollingTelemetry();
  const auto records = reporter->rollingStats();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->selfTestResult, 3);
  EXPECT_FALSE(records[0]->selfTestFailedBefore);
  EXPECT_EQ(records[1]->selfTestResult, 3);
  EXPECT_TRUE(records[1]->selfTestFailedBefore);
  EXPECT_EQ(getEventCount(kEventSelfTestFailed), before + 2);
}

// A store that works but for one step of the self-test.
enum class Fault {
  None,
  RefusesWrites,
  ForgetsKeys,
  ReadsNothing,
  ReadsShort,
  ReadsOther,
  KeepsRemoved
};

class FaultyStore : public MockStorageInterface {
 public:
  using MockStorageInterface::getInternal;
  using MockStorageInterface::remove;
  using MockStorageInterface::set;

  explicit FaultyStore(Fault fault) : fault_(fault) {}
  bool set(const StorageKey& key, const Buffer& buffer) override {
    return fault_ != Fault::RefusesWrites && MockStorageInterface::set(key, buffer);
  }
  bool contains(const StorageKey& key, bool includeSecondLevel = true) override {
    return fault_ != Fault::ForgetsKeys && MockStorageInterface::contains(key, includeSecondLevel);
  }
  Buffer getInternal(const StorageKey& key) override {
    Buffer content = MockStorageInterface::getInternal(key);
    if (!content) return content;
    std::string text(ReadOnlySharedBuffer::toStringView(content));
    switch (fault_) {
      case Fault::ReadsNothing:
        return nullptr;
      case Fault::ReadsShort:
        text.pop_back();
        break;
      case Fault::ReadsOther:
        text.back() = text.back() == '0' ? '1' : '0';
        break;
      default:
        return content;
    }
    return ReadOnlySharedBuffer::fromString(std::move(text));
  }
  void remove(const StorageKey& key) override {
    if (fault_ != Fault::KeepsRemoved) MockStorageInterface::remove(key);
  }

 private:
  Fault fault_;
};

TEST_F(TelemetryTest, SelfTestResultNamesTheStepThatFailed) {
  struct Case {
    const char* name;
    std::shared_ptr<StorageInterface> store;
    int32_t expected;
  };
  const Case cases[] = {
      {"no store", nullptr, 1},
      {"store not good", std::make_shared<NullCache>(false), 2},
      {"keeps nothing", std::make_shared<NullCache>(true), 3},
      {"refuses writes", std::make_shared<FaultyStore>(Fault::RefusesWrites), 3},
      {"forgets keys", std::make_shared<FaultyStore>(Fault::ForgetsKeys), 4},
      {"reads nothing", std::make_shared<FaultyStore>(Fault::ReadsNothing), 5},
      {"reads short", std::make_shared<FaultyStore>(Fault::ReadsShort), 6},
      {"reads other bytes", std::make_shared<FaultyStore>(Fault::ReadsOther), 7},
      {"keeps removed", std::make_shared<FaultyStore>(Fault::KeepsRemoved), 8},
      {"works", std::make_shared<FaultyStore>(Fault::None), 0},
  };
  ZvtStorage storage;
  for (const Case& c : cases) {
    storage.setCurrentForTesting(c.store);
    EXPECT_EQ(storage.selfTest(), c.expected) << c.name;
  }
  // A passing self-test leaves nothing behind.
  EXPECT_EQ(cases[9].store->count(true), 0u);
}

// Which decorator a category's figures come from, for each way the main
// store is built.
TEST_F(TelemetryTest, EachCategoryIsServedByItsDecorator) {
  struct Case {
    const char* name;
    bool memCache, memTelemetry, noDatabase;
    const char* main;
  };
  const Case cases[] = {
      {"database", false, false, false, "TelemetryCache(SqliteCache"},
      {"memory level without decorator", true, false, false, "TelemetryCache(SqliteCache"},
      {"memory level with decorator", true, true, false, "TelemetryCache(MemCache"},
      {"no database", false, false, true, "TelemetryCache(FileCache(temp))"},
  };
  for (const Case& c : cases) {
    const int result = inChild([&] {
      Flag::setFlagsLoaded();
      FFlag::ZvtStorageUseMemCache.word = c.memCache;
      FFlag::ZvtStorageUseTelemetryOnMemCache.word = c.memTelemetry;
      FFlag::DebugZvtStorageNoDB.word = c.noDatabase;
      StorageInterface* store = ZvtStorage::getStorageInterface("http-write");
      if (store == nullptr) return 1;
      SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
      if (!handle) return 2;
      const TelemetryCache* main = handle->mainDecorator();
      if (main == nullptr || main->name().find(c.main) != 0) return 3;
      if (handle->decoratorFor(kMain) != main || handle->decoratorFor(kSelfTest) != main) return 4;
      if (handle->decoratorFor(kPermanent)->name() != "TelemetryCache(FileCache(perm))") return 5;
      if (handle->decoratorFor(StorageCategory::LocalRuntimeContentStorage)->name() !=
          "TelemetryCache(FileCache(session_scoped))")
        return 6;
      // The accessors read the same decorators.
      const std::string bytes(5000, 'b');
      if (!store->set(StorageKey("main", kMain), bytes.data(), uint32_t{100})) return 7;
      if (!store->set(StorageKey("perm", kPermanent), bytes.data(), uint32_t{300})) return 8;
      if (!store->set(StorageKey("session", StorageCategory::LocalRuntimeContentStorage),
                      bytes.data(), uint32_t{5000}))
        return 9;
      // The memory level's queued write reaches the database's decorator
      // only now; a decorator over the memory level counted it already,
      // and the one beneath it must not count it again.
      if (handle->memCache()) handle->memCache()->processPendingWrites();
      if (ZvtStorage::getBytesWritten(kMain) != 100) return 10;
      if (ZvtStorage::getBytesWritten(kPermanent) != 300) return 11;
      if (ZvtStorage::getBytesWritten(StorageCategory::LocalRuntimeContentStorage) != 5000)
        return 12;
      if (ZvtStorage::getBytesWritten() != 5400 || ZvtStorage::getWriteCount() != 3) return 13;
      handle.reset();
      ZvtStorage::shutdown();
      return 0;
    });
    EXPECT_EQ(result, 0) << c.name;
  }
}

// The process-wide figures may be asked from any thread at any time, while
// the first start builds the stores they are read from included: until it
// has ended they are 0, and afterwards they count the store's traffic.
TEST_F(TelemetryTest, FiguresAskedWhileTheFirstStartRunsReadNothingHalfBuilt) {
  Flag::setFlagsLoaded();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> asked{0};
  std::atomic<uint64_t> seenDuringStart{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const uint64_t sum = ZvtStorage::getBytesRead() + ZvtStorage::getBytesWritten() +
                             ZvtStorage::getReadCount() + ZvtStorage::getMaxReadsInFlight() +
                             ZvtStorage::getWritesInFlight() + ZvtStorage::getBytesRead(kMain) +
                             ZvtStorage::getBytesWrittenFromFiles(kPermanent) +
                             ZvtStorage::getBytesWritten(kMain);
        if (!ZvtStorage::isInitialized()) seenDuringStart.fetch_add(sum);
        asked.fetch_add(1);
      }
    });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (asked.load() < 100 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  StorageInterface* store = ZvtStorage::getStorageInterface("http-write");
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(seenDuringStart.load(), 0u);
  const StorageKey key("counted", kMain);
  ASSERT_TRUE(store->set(key, "abcd", uint32_t{4}));
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(store->get(key)), "abcd");
  EXPECT_EQ(ZvtStorage::getBytesWritten(kMain), 4u);
  EXPECT_EQ(ZvtStorage::getBytesRead(kMain), 4u);
  EXPECT_EQ(ZvtStorage::getWriteCount(), 1u);
  ZvtStorage::shutdown();
}

TEST_F(TelemetryTest, FillCacheWritesDistinctEntriesUpToTheCapacity) {
  Flag::setFlagsLoaded();
  ScopedInt capacity(DFInt::ZvtStorageCapacityFixedMB, 1);
  FFlag::DebugZvtStorageFillCache.word = 1;
  testutil::ScopedChannel verbose(DFLog::ZvtStorage, 6 | (6 << 8));
  FLog::testing::LogCapture log;
  ASSERT_NE(ZvtStorage::getStorageInterface("http-write"), nullptr);
  SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
  ASSERT_TRUE(handle && handle->sqliteCache());

  uint64_t items = 0;
  const std::regex done(R"(ZvtStorage::fillCache \[DONE\] items: (\d+), elapsed: )");
  for (const std::string& line : log.all()) {
    std::smatch match;
    if (std::regex_search(line, match, done)) items = std::stoull(match[1]);
  }
  ASSERT_GE(items, 1u);
  // Every item under its own key, 128 bytes to 1 MiB each, the last one
  // reaching the capacity.
  EXPECT_EQ(handle->sqliteCache()->keys(kMain).size(), items);
  const uint64_t total = handle->sqliteCache()->size(kMain, true);
  EXPECT_GE(total, uint64_t{1} << 20);
  EXPECT_GE(total, items * 128);
  EXPECT_LE(total, (uint64_t{1} << 20) - 1 + (uint64_t{1} << 20));
  handle.reset();
  ZvtStorage::shutdown();
}

}  // namespace
}  // namespace ZVT::ZvtStorage
