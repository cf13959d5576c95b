#include "storage/telemetry_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/destroyed_flag.h"
#include "storage/event_codes.h"
#include "storage/mock_storage_interface.h"
#include "storage/null_cache.h"
#include "storage/storage_log.h"
#include "storage/storage_test_util.h"

namespace ZVT::ZvtStorage {
namespace {

using testutil::GateStore;
using testutil::RecordingReporter;
using testutil::RecordingStore;
using testutil::ScopedInt;
using Buffer = StorageInterface::Buffer;

// Only the length matters to the byte counters; the content is filler.
Buffer bytes(size_t n, char fill = 'x') {
  return ReadOnlySharedBuffer::fromString(std::string(n, fill));
}

// The HTTP default matters to the counter table, which expects the HTTP slot to equal the total
// over all categories.
StorageKey key(const std::string& name, StorageCategory category = StorageCategory::HTTP) {
  return StorageKey(name, category);
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// store measures or takes it.
void writeFile(const std::string& path, size_t n) {
  std::ofstream(path, std::ios::binary) << std::string(n, 'f');
}

// A clock that moves only when a store call moves it, so that a call takes
// exactly the time a test says. Starts at a value whose sums stay exact.
double g_now = 1024.0;
// Passed to the decorator as its time source. The value is not reset between tests, so only
// differences between two readings mean anything.
double fakeClock() { return g_now; }

// Takes `seconds` of the fake clock in every set, setFromFile and read.
class TimedStore : public MockStorageInterface {
 public:
  using MockStorageInterface::getInternal;
  using MockStorageInterface::set;

  // The clock moves before the call is forwarded, so the time passes between the decorator's two
  // clock readings and shows up as the duration of the call.
  bool set(const StorageKey& k, const Buffer& buffer) override {
    g_now += seconds;
    return MockStorageInterface::set(k, buffer);
  }
  bool setFromFile(const StorageKey& k, const std::string& path) override {
    g_now += seconds;
    return MockStorageInterface::setFromFile(k, path);
  }
  Buffer getInternal(const StorageKey& k) override {
    g_now += seconds;
    return MockStorageInterface::getInternal(k);
  }

  // Zero until a test sets it, so that a store can be filled first without taking time.
  double seconds = 0;
};

// --- Counters ---------------------------------------------------------------------

TEST(TelemetryCache, NameGoodFlagAndMissingReporterLine) {
  // The capture has to exist before the decorator, because the line about the missing reporter is
  // logged while the decorator is constructed.
  FLog::testing::LogCapture log;
  auto inner = std::make_shared<MockStorageInterface>();
  TelemetryCache timed(inner, nullptr);
  EXPECT_EQ(timed.name(), "TelemetryCache(MockStorageInterface)");
  EXPECT_TRUE(timed.isGood());
  EXPECT_TRUE(log.contains(
      "[DFLog::ZvtStorage] TelemetryCache created without statsReporter for MockStorageInterface"));
  // The decorator has no state of its own for this: a wrapped store that is not good makes it not
  // good, even with a reporter present.
  TelemetryCache overNotGood(std::make_shared<NullCache>(false),
                             std::make_shared<RecordingReporter>());
  EXPECT_FALSE(overNotGood.isGood());
}

// Without a store to wrap, a store that keeps nothing stands in: every call
// answers and a file handed over is still consumed.
TEST(TelemetryCache, WithoutAStoreEveryCallAnswersAndAFileIsStillConsumed) {
  TelemetryCache timed(nullptr, nullptr, &fakeClock);
  EXPECT_FALSE(timed.isGood());
  EXPECT_EQ(timed.name(), "TelemetryCache(NullCache)");
  EXPECT_FALSE(timed.set(key("k"), bytes(3)));
  test::TempFolder folder;
  const std::string path = folder.child("source");
  writeFile(path, 5);
  // The call fails and the source file is gone all the same: handing over a file gives it up
  // whatever the result.
  EXPECT_FALSE(timed.setFromFile(key("k"), path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(timed.get(key("k")), nullptr);
  EXPECT_EQ(timed.count(), 0u);
  // The lookup above found nothing but still counts as a read; the count() query does not.
  EXPECT_EQ(timed.readCount(), 1);
}

// One row of the counter table: a single call made on a new decorator, and the values its counters
// must show afterwards.
struct CounterCase {
  const char* what;
  bool overNullCache;  // a store that refuses writes and finds nothing
  // Value given to the native-methods flag for this row. It decides whether ranged, raw and buffer
  // calls go straight to the wrapped store or through the decorator's own whole-buffer calls.
  bool nativeMethods;
  // Makes the call and checks its direct result. The folder is new for each row, for rows that
  // need a source file.
  std::function<void(TelemetryCache&, const std::string& folder)> call;
  // Numbers of calls, counted whether the call succeeded or not.
  int64_t reads, writes, fileWrites;
  uint64_t bytesRead, bytesWritten, bytesFromFiles;
  // Percentage from 0 to 100. Rows that only write expect 0, since there were no reads to divide
  // by.
  double hitRatio;
};

TEST(TelemetryCache, CountsOperationsBytesHitsAndMisses) {
  Flag::setFlagsLoaded();
  const StorageKey stored = key("stored");
  // The stored value has 100 bytes. A read of 5 bytes at offset 10 therefore counts 100 when it is
  // served by a whole-key read, and 5 when the range goes to the wrapped store directly.
  const std::vector<CounterCase> cases = {
      {"a hit counts its bytes", false, false,
       [&](TelemetryCache& t, const std::string&) { EXPECT_NE(t.get(stored), nullptr); }, 1, 0, 0,
       100, 0, 0, 100.0},
      {"a miss counts no bytes", false, false,
       [&](TelemetryCache& t, const std::string&) { EXPECT_EQ(t.get(key("absent")), nullptr); }, 1,
       0, 0, 0, 0, 0, 0.0},
      {"a ranged read without native methods is one whole-key read", false, false,
       [&](TelemetryCache& t, const std::string&) { EXPECT_EQ(t.get(stored, 10, 5)->size(), 5u); },
       1, 0, 0, 100, 0, 0, 100.0},
      {"a ranged read with native methods counts the range", false, true,
       [&](TelemetryCache& t, const std::string&) { EXPECT_EQ(t.get(stored, 10, 5)->size(), 5u); },
       1, 0, 0, 5, 0, 0, 100.0},
      {"a buffer read with native methods counts the bytes copied", false, true,
       [&](TelemetryCache& t, const std::string&) {
         // Shorter than the stored 100 bytes, so the row tells the bytes copied (30) from the size
         // of the value.
         char out[30];
         EXPECT_EQ(t.getBuffer(stored, out, sizeof out), 30u);
       },
       1, 0, 0, 30, 0, 0, 100.0},
      {"a buffer read of nothing with native methods is a miss", false, true,
       [&](TelemetryCache& t, const std::string&) {
         char out[30];
         EXPECT_EQ(t.getBuffer(key("absent"), out, sizeof out), 0u);
       },
       1, 0, 0, 0, 0, 0, 0.0},
      {"a buffer write counts its bytes", false, false,
       [&](TelemetryCache& t, const std::string&) { EXPECT_TRUE(t.set(key("w"), bytes(7))); }, 0, 1,
       0, 0, 7, 0, 0.0},
      {"a failed buffer write counts its bytes too", true, false,
       [&](TelemetryCache& t, const std::string&) { EXPECT_FALSE(t.set(key("w"), bytes(7))); }, 0,
       1, 0, 0, 7, 0, 0.0},
      {"a raw write without native methods is timed as its buffer write", false, false,
       [&](TelemetryCache& t, const std::string&) {
         EXPECT_TRUE(t.set(key("w"), "abcdef", uint32_t{6}));
       },
       0, 1, 0, 0, 6, 0, 0.0},
      {"a raw write with native methods counts its size", false, true,
       [&](TelemetryCache& t, const std::string&) {
         EXPECT_TRUE(t.set(key("w"), "abcdef", uint64_t{6}));
       },
       0, 1, 0, 0, 6, 0, 0.0},
      {"a failed raw write with native methods counts nothing", true, true,
       [&](TelemetryCache& t, const std::string&) {
         // Unlike the failed buffer write above, which still counts its 7 bytes, this path adds
         // one write and no bytes.
         EXPECT_FALSE(t.set(key("w"), "abcdef", uint32_t{6}));
       },
       0, 1, 0, 0, 0, 0, 0.0},
      {"a file write counts the file's size", false, false,
       [&](TelemetryCache& t, const std::string& folder) {
         writeFile(folder + "/f", 33);
         EXPECT_TRUE(t.setFromFile(key("f"), folder + "/f"));
       },
       0, 0, 1, 0, 0, 33, 0.0},
      {"a failed file write counts the file's size too", true, false,
       [&](TelemetryCache& t, const std::string& folder) {
         // A refused file no longer exists after the call, so its 33 bytes have to be measured
         // before it is handed over.
         writeFile(folder + "/f", 33);
         EXPECT_FALSE(t.setFromFile(key("f"), folder + "/f"));
       },
       0, 0, 1, 0, 0, 33, 0.0},
  };
  for (const CounterCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the decorator is built and the call is made, so both see the same value.
    DFFlag::ZvtStorageUseNativeMethodsInTelemetryCache.word = c.nativeMethods ? 1 : 0;
    test::TempFolder folder;
    std::shared_ptr<StorageInterface> inner;
    if (c.overNullCache) {
      inner = std::make_shared<NullCache>(true);
    } else {
      inner = std::make_shared<MockStorageInterface>();
      // Written to the wrapped store directly, behind the decorator, so that filling it does not
      // show up as a write in the counters.
      ASSERT_TRUE(inner->set(stored, bytes(100)));
    }
    TelemetryCache timed(inner, std::make_shared<RecordingReporter>());
    c.call(timed, folder.path());
    EXPECT_EQ(timed.readCount(), c.reads);
    EXPECT_EQ(timed.writeCount(), c.writes);
    EXPECT_EQ(timed.fileWriteCount(), c.fileWrites);
    EXPECT_EQ(timed.bytesRead(), c.bytesRead);
    EXPECT_EQ(timed.bytesRead(StorageCategory::HTTP), c.bytesRead);
    EXPECT_EQ(timed.bytesWritten(), c.bytesWritten);
    EXPECT_EQ(timed.bytesWritten(StorageCategory::HTTP), c.bytesWritten);
    EXPECT_EQ(timed.bytesWrittenFromFiles(), c.bytesFromFiles);
    EXPECT_EQ(timed.bytesWrittenFromFiles(StorageCategory::HTTP), c.bytesFromFiles);
    EXPECT_DOUBLE_EQ(timed.hitRatio(), c.hitRatio);
    // Both gauges must be back at zero after each row, including rows whose call failed.
    EXPECT_EQ(timed.readsInFlight(), 0);
    EXPECT_EQ(timed.writesInFlight(), 0);
  }
  // Later tests in the same process expect the flag to be off.
  DFFlag::ZvtStorageUseNativeMethodsInTelemetryCache.word = 0;
}

TEST(TelemetryCache, PerCategorySlotsAndHitRatios) {
  auto inner = std::make_shared<MockStorageInterface>();
  TelemetryCache timed(inner, std::make_shared<RecordingReporter>());
  const StorageKey http = key("h", StorageCategory::HTTP);
  const StorageKey avatar = key("a", StorageCategory::LocalAvatar);
  // An out-of-range category is counted in slot 0.
  const StorageKey odd = key("o", static_cast<StorageCategory>(99));
  ASSERT_TRUE(timed.set(http, bytes(10)));
  ASSERT_TRUE(timed.set(avatar, bytes(20)));
  ASSERT_TRUE(timed.set(odd, bytes(40)));
  // HTTP gets two hits and two misses, LocalAvatar one of each. The ratios are 2 of 4 and 1 of 2,
  // and the total is 3 of 6, so all three come to 50 %.
  timed.get(http);
  timed.get(http);
  timed.get(avatar);
  timed.get(key("missing", StorageCategory::LocalAvatar));
  timed.get(key("missing", StorageCategory::HTTP));
  timed.get(key("missing", StorageCategory::HTTP));

  EXPECT_EQ(timed.bytesWritten(StorageCategory::HTTP), 10u);
  EXPECT_EQ(timed.bytesWritten(StorageCategory::LocalAvatar), 20u);
  // The 40 bytes written under category 99 turn up here, because Invalid reads slot 0. They are
  // part of the total too: 10 + 20 + 40 = 70.
  EXPECT_EQ(timed.bytesWritten(StorageCategory::Invalid), 40u);
  EXPECT_EQ(timed.bytesWritten(), 70u);
  // Two hits on the 10-byte value; the 20 below is one hit on the 20-byte value. Misses add
  // nothing.
  EXPECT_EQ(timed.bytesRead(StorageCategory::HTTP), 20u);
  EXPECT_EQ(timed.bytesRead(StorageCategory::LocalAvatar), 20u);
  EXPECT_DOUBLE_EQ(timed.hitRatio(StorageCategory::HTTP), 50.0);
  EXPECT_DOUBLE_EQ(timed.hitRatio(StorageCategory::LocalAvatar), 50.0);
  // This slot was written but never read, and a ratio without reads is 0.
  EXPECT_DOUBLE_EQ(timed.hitRatio(StorageCategory::Invalid), 0.0);
  EXPECT_DOUBLE_EQ(timed.hitRatio(), 50.0);

  timed.resetStats();
  EXPECT_EQ(timed.bytesWritten(), 0u);
  EXPECT_EQ(timed.bytesRead(StorageCategory::HTTP), 0u);
  EXPECT_EQ(timed.readCount(), 0);
  EXPECT_DOUBLE_EQ(timed.hitRatio(), 0.0);
  // Misses only: no hits, a ratio of 0.
  timed.get(key("missing"));
  EXPECT_DOUBLE_EQ(timed.hitRatio(), 0.0);
}

// --- Thresholds and reports ------------------------------------------------------------

enum class Kind { kRead, kWrite, kFileWrite };

// One duration for one kind of call. slow means the call is counted and raises its event; reported
// means the reporter hears of it as well, which takes longer.
struct ThresholdCase {
  Kind kind;
  double seconds;
  bool slow;
  bool reported;
};

// A duration equal to a limit stays on the lower side. A call of 0.5 s is not slow and one of
// 0.500001 s is; a call of 1.0 s is slow but not reported and one of 1.000001 s is both.
TEST(TelemetryCache, ThresholdsAreStrict) {
  const std::vector<ThresholdCase> cases = {
      {Kind::kRead, 0.5, false, false},      {Kind::kRead, 0.500001, true, false},
      {Kind::kRead, 1.0, true, false},       {Kind::kRead, 1.000001, true, true},
      {Kind::kWrite, 0.5, false, false},     {Kind::kWrite, 0.500001, true, false},
      {Kind::kWrite, 1.0, true, false},      {Kind::kWrite, 1.000001, true, true},
      {Kind::kFileWrite, 0.5, false, false}, {Kind::kFileWrite, 0.500001, true, false},
      {Kind::kFileWrite, 1.0, true, false},  {Kind::kFileWrite, 1.000001, true, true},
  };
  // Indexed by the value of the enumerator, so the order must follow Kind.
  const char* const kindNames[] = {"read", "write", "file write"};
  for (const ThresholdCase& c : cases) {
    SCOPED_TRACE(std::string(kindNames[static_cast<int>(c.kind)]) + " of " +
                 std::to_string(c.seconds) + " s");
    test::TempFolder folder;
    auto inner = std::make_shared<TimedStore>();
    // A category other than the helper's default, so that the report has to carry the one from the
    // key.
    const StorageKey k = key("k", StorageCategory::LocalAvatar);
    // Stored while the store still takes no time, and not through the decorator, so it neither
    // counts nor raises an event.
    ASSERT_TRUE(inner->set(k, bytes(64)));
    inner->seconds = c.seconds;
    auto reporter = std::make_shared<RecordingReporter>();
    TelemetryCache timed(inner, reporter, &fakeClock);
    // Event counts run on across cases and tests, so each case compares with the values from
    // before its call. The array must keep the order of the three event codes, because it is
    // indexed below by the distance from kEventSlowRead.
    const uint32_t eventsBefore[] = {getEventCount(kEventSlowRead), getEventCount(kEventSlowWrite),
                                     getEventCount(kEventSlowFileWrite)};
    const uint32_t code = c.kind == Kind::kRead    ? kEventSlowRead
                          : c.kind == Kind::kWrite ? kEventSlowWrite
                                                   : kEventSlowFileWrite;
    int64_t slowCount = 0;
    switch (c.kind) {
      case Kind::kRead:
        ASSERT_NE(timed.get(k), nullptr);
        slowCount = timed.slowReadCount();
        break;
      case Kind::kWrite:
        ASSERT_TRUE(timed.set(k, bytes(64)));
        slowCount = timed.slowWriteCount();
        break;
      case Kind::kFileWrite:
        writeFile(folder.path() + "/f", 64);
        ASSERT_TRUE(timed.setFromFile(k, folder.path() + "/f"));
        slowCount = timed.slowFileWriteCount();
        break;
    }
    EXPECT_EQ(slowCount, c.slow ? 1 : 0);
    // Looks at all three events, so that a slow call raising the event of another kind is caught
    // too.
    for (uint32_t other : {kEventSlowRead, kEventSlowWrite, kEventSlowFileWrite}) {
      const uint32_t expected =
          eventsBefore[other - kEventSlowRead] + (other == code && c.slow ? 1 : 0);
      EXPECT_EQ(getEventCount(other), expected) << "event " << other;
    }
    // Buffer writes and file writes arrive in the same list of the reporter and are told apart by
    // fromFile.
    const std::vector<SlowOperation> reports =
        c.kind == Kind::kRead ? reporter->slowReads() : reporter->slowWrites();
    // If the sum equals the size of the chosen list, the other list is empty.
    EXPECT_EQ(reporter->slowReads().size() + reporter->slowWrites().size(), reports.size());
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    const SlowOperation& r = reports.front();
    // The report names the decorator, which includes the name of the wrapped store.
    EXPECT_EQ(r.storeName, "TelemetryCache(MockStorageInterface)");
    EXPECT_EQ(r.category, static_cast<int32_t>(StorageCategory::LocalAvatar));
    EXPECT_EQ(r.bytes, 64u);
    EXPECT_EQ(r.fromFile, c.kind == Kind::kFileWrite);
    // Needs a tolerance: 1.000001 s has no exact binary value, so the difference of two clock
    // readings is slightly off 1000.001 ms.
    EXPECT_NEAR(r.elapsedMs, c.seconds * 1000, 1e-6);
    // The one call so far is slow: 100 % of its kind, 0 of the others.
    EXPECT_DOUBLE_EQ(r.slowReadPercent, c.kind == Kind::kRead ? 100.0 : 0.0);
    EXPECT_DOUBLE_EQ(r.slowWritePercent, c.kind == Kind::kWrite ? 100.0 : 0.0);
    EXPECT_DOUBLE_EQ(r.slowFileWritePercent, c.kind == Kind::kFileWrite ? 100.0 : 0.0);
  }
}

// Each call takes 2 s, beyond both limits. A miss is reported like any slow read, with 0 bytes;
// without a reporter the slow counters still go up.
TEST(TelemetryCache, SlowMissIsReportedWithNoBytesAndCountedWithoutReporter) {
  auto inner = std::make_shared<TimedStore>();
  inner->seconds = 2.0;
  auto reporter = std::make_shared<RecordingReporter>();
  TelemetryCache reported(inner, reporter, &fakeClock);
  EXPECT_EQ(reported.get(key("absent")), nullptr);
  ASSERT_EQ(reporter->slowReads().size(), 1u);
  EXPECT_EQ(reporter->slowReads().front().bytes, 0u);
  EXPECT_DOUBLE_EQ(reported.hitRatio(), 0.0);

  TelemetryCache silent(inner, nullptr, &fakeClock);
  silent.get(key("absent"));
  ASSERT_TRUE(silent.set(key("w"), bytes(1)));
  EXPECT_EQ(silent.slowReadCount(), 1);
  EXPECT_EQ(silent.slowWriteCount(), 1);
}

TEST(TelemetryCache, AveragesAreSmoothedOnlyWhileRecordingIsOn) {
  Flag::setFlagsLoaded();
  ScopedInt weight(DFInt::ZvtStorageAvgTimeSmoothingPercent, 50);
  auto inner = std::make_shared<TimedStore>();
  const StorageKey k = key("k");
  // The wrapped store is shared by both passes but the decorator is new in each, so the averages
  // start empty.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    DFFlag::ZvtStorageAvgTimeRecordingReporting.word = on ? 1 : 0;
    TelemetryCache timed(inner, nullptr, &fakeClock);
    inner->seconds = 0.010;
    timed.set(k, bytes(1));
    timed.get(k);
    inner->seconds = 0.020;
    timed.set(k, bytes(1));
    timed.get(k);
    // First sample taken as it is, then half old and half new: 15 ms.
    EXPECT_NEAR(timed.averageWriteMs(), on ? 15.0 : 0.0, 1e-9);
    EXPECT_NEAR(timed.averageReadMs(), on ? 15.0 : 0.0, 1e-9);
    // No file was written, so this average stays exactly 0 in both passes.
    EXPECT_EQ(timed.averageFileWriteMs(), 0.0);
  }
  DFFlag::ZvtStorageAvgTimeRecordingReporting.word = 0;
}

TEST(TelemetryCache, DebugDelaySlowsReadsAndSaysSo) {
  DFLog::ZvtStorage.value = 6 | (6 << 8);
  ScopedInt delay(DFInt::DebugZvtStorageSlowReadDelayMS, 1);
  auto inner = std::make_shared<MockStorageInterface>();
  TelemetryCache timed(inner, nullptr);
  FLog::testing::LogCapture log;
  // The key is never stored: the delay applies to misses as well, and each of the three reads logs
  // its own line.
  for (int i = 0; i < 3; ++i) timed.get(key("k"));
  EXPECT_EQ(log.count("[DFLog::ZvtStorage] TelemetryCache::getInternal artificially slowing down "
                      "read by "),
            3u);
}

// --- Calls in flight --------------------------------------------------------------

TEST(TelemetryCache, InFlightMaximaSeeCallsHeldInsideTheInnerStore) {
  auto inner = std::make_shared<GateStore>();
  TelemetryCache timed(inner, nullptr);
  // Closed before the threads start; otherwise a call could finish before the gauges are read.
  inner->close();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { timed.get(key("r")); });
  // The index is captured by value because the loop changes it while the threads run. Each writer
  // gets a key of its own.
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { timed.set(key("w" + std::to_string(i)), bytes(4)); });
  // Returns once all five calls are inside the wrapped store. From then until the gate opens the
  // gauges cannot change, so they can be compared exactly without sleeping.
  inner->waitForArrivals(5);
  EXPECT_EQ(timed.readsInFlight(), 3);
  EXPECT_EQ(timed.writesInFlight(), 2);
  EXPECT_EQ(timed.maxReadsInFlight(), 3);
  EXPECT_EQ(timed.maxWritesInFlight(), 2);
  // A reset keeps the calls in flight and forgets the maxima.
  timed.resetStats();
  EXPECT_EQ(timed.readsInFlight(), 3);
  EXPECT_EQ(timed.maxReadsInFlight(), 0);
  inner->open();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(timed.readsInFlight(), 0);
  EXPECT_EQ(timed.writesInFlight(), 0);
  // Calls are counted when they end, not when they begin: the reset came while all five were held,
  // and they are all in these totals.
  EXPECT_EQ(timed.readCount(), 3);
  EXPECT_EQ(timed.writeCount(), 2);
  // One call alone reaches 1 again after the reset.
  timed.get(key("r"));
  EXPECT_EQ(timed.maxReadsInFlight(), 1);
}

// Without native methods a ranged read calls the decorator's own whole-key read, and a raw write
// its own buffer write. Outer and inner call both raise the gauge, so the maximum is 2, but only
// the inner one is counted.
TEST(TelemetryCache, CallRoutedBackThroughTheDecoratorIsBracketedTwice) {
  Flag::setFlagsLoaded();
  DFFlag::ZvtStorageUseNativeMethodsInTelemetryCache.word = 0;
  auto inner = std::make_shared<MockStorageInterface>();
  ASSERT_TRUE(inner->set(key("k"), bytes(10)));
  TelemetryCache timed(inner, nullptr);
  timed.get(key("k"), 2, 3);
  EXPECT_EQ(timed.maxReadsInFlight(), 2);
  EXPECT_EQ(timed.readCount(), 1);
  timed.set(key("w"), "abc", uint32_t{3});
  EXPECT_EQ(timed.maxWritesInFlight(), 2);
  EXPECT_EQ(timed.writeCount(), 1);
}

// Throws from every read, as an allocation failure would.
class ThrowingStore : public MockStorageInterface {
 public:
  using MockStorageInterface::getInternal;
  Buffer getInternal(const StorageKey&) override { throw std::runtime_error("inner failed"); }
};

// The gauge is lowered while the exception unwinds. The maximum of 1 shows the call had been
// entered, and the read count of 0 that a call is counted only after the wrapped store returns.
TEST(TelemetryCache, ExceptionPassesThroughAndLeavesNothingInFlight) {
  TelemetryCache timed(std::make_shared<ThrowingStore>(), nullptr);
  EXPECT_THROW(timed.get(key("k")), std::runtime_error);
  EXPECT_EQ(timed.readsInFlight(), 0);
  EXPECT_EQ(timed.maxReadsInFlight(), 1);
  EXPECT_EQ(timed.readCount(), 0);
}

// --- Forwarding ----------------------------------------------------------------------

TEST(TelemetryCache, ForwardsUntimedCallsAndStopsAskingSizesOnceDestroyed) {
  // Shared with the store, which appends an entry per forwarded call. The number at the end of an
  // entry is the bool argument that was passed on.
  auto journal = std::make_shared<std::vector<std::string>>();
  auto inner = std::make_shared<RecordingStore>("inner", journal);
  TelemetryCache timed(inner, nullptr);
  ASSERT_TRUE(timed.set(key("k"), bytes(12)));
  EXPECT_TRUE(timed.contains(key("k"), false));
  EXPECT_EQ(timed.totalSize(false), 12u);
  EXPECT_EQ(timed.size(key("k"), true), 12u);
  EXPECT_EQ(timed.size(StorageCategory::HTTP, false), 12u);
  EXPECT_EQ(timed.count(true), 1u);
  EXPECT_EQ(timed.getFilePath(key("k")), "inner/" + key("k").toHex());
  // The entries must match the order of the calls above. getFilePath is forwarded without leaving
  // an entry here.
  EXPECT_EQ(*journal, (std::vector<std::string>{"inner.set", "inner.contains(0)",
                                                "inner.totalSize(0)", "inner.size(key)(1)",
                                                "inner.size(10)(0)", "inner.count(1)"}));
  journal->clear();

  // With the flag set, the three size queries answer 0 without reaching the wrapped store, which
  // the empty journal proves. count() is not covered by this and still returns 1, so it is asked
  // only after the journal check.
  setDestroyed(true);
  EXPECT_EQ(timed.totalSize(true), 0u);
  EXPECT_EQ(timed.size(key("k"), true), 0u);
  EXPECT_EQ(timed.size(StorageCategory::HTTP, true), 0u);
  EXPECT_TRUE(journal->empty());
  EXPECT_EQ(timed.count(true), 1u);
  // Put back before going on, since the flag is seen by the whole process.
  setDestroyed(false);

  timed.remove(key("k"));
  // Asks the wrapped store directly, so the check does not depend on the decorator.
  EXPECT_FALSE(inner->contains(key("k")));
  timed.clear(true);
  EXPECT_EQ(journal->back(), "inner.clear(1)");
}

}  // namespace
}  // namespace ZVT::ZvtStorage
