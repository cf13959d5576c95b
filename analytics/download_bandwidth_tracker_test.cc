// The bandwidth tracker on a test clock: windows and ticks are driven by
// the test, the cache file is a real file, decoded by python3's struct and
// named by md5sum; the background threads are the tracker's own, held
// where a race needs them held.
#include "analytics/download_bandwidth_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/data/hash.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/time.h"
#include "base/tasks/thread.h"
#include "platform/eventually_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"

namespace ZVT {
namespace {

namespace fs = std::filesystem;
using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedInt;
using platform::testing::readTextFile;
using platform::testing::runProgram;
using platform::testing::writeTextFile;
using test::eventually;

std::atomic<double> gNow{1000.0};
std::atomic<int64_t> gUnix{1700000000};
double testNow() { return gNow.load(); }
int64_t testUnix() { return gUnix.load(); }

const std::string kKey = "httpBandwidthRecords";
const std::string kHere = Crypto::md5Hex("192.168.1.5", 11);
const std::string kOther = Crypto::md5Hex("10.0.0.7", 8);

// One record as the file holds it.
std::string recordBytes(double bandwidth, uint64_t computeTime, uint64_t bytes,
                        const std::string& id) {
  BandwidthCacheFile::Record record;
  record.bandwidth = bandwidth;
  record.computeTime = computeTime;
  record.aggregateBytesDownloaded = bytes;
  std::memcpy(record.networkId.data(), id.data(), BandwidthCacheFile::kIdBytes);
  return BandwidthCacheFile::serialize({record}).substr(BandwidthCacheFile::kHeaderBytes);
}
std::string headerBytes(uint32_t version = 1) {
  std::string header = BandwidthCacheFile::serialize({});
  std::memcpy(header.data() + 4, &version, 4);
  return header;
}

// The file decoded by python3: "MAGIC VERSION", then per record
// "bandwidth computeTime bytes id".
std::vector<std::string> decode(const std::string& path) {
  const auto result = runProgram({"python3", "-c",
                                  "import struct,sys\n"
                                  "d=open(sys.argv[1],'rb').read()\n"
                                  "print(d[:4].decode(), struct.unpack('<I',d[4:8])[0])\n"
                                  "for o in range(8, len(d) - 55, 56):\n"
                                  "  bw,t,n,i=struct.unpack('<dQQ32s',d[o:o+56])\n"
                                  "  print('%g %d %d %s' % (bw,t,n,i.decode()))\n",
                                  path});
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  std::vector<std::string> lines;
  std::string line;
  for (char c : result.output) {
    if (c != '\n') {
      line += c;
    } else {
      lines.push_back(line);
      line.clear();
    }
  }
  return lines;
}

std::string md5sumOf(const std::string& text) {
  const auto result = runProgram({"md5sum"}, text);
  EXPECT_EQ(result.exitCode, 0);
  return result.output.substr(0, 32);
}

// A gate a background thread waits at until the test opens it (bounded).
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
  }
  bool reached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reached_;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// What the callbacks heard; shared with the tracker's threads.
struct Heard {
  std::mutex mutex;
  std::vector<std::pair<uint64_t, double>> stabilized;
  std::vector<int32_t> loaded;
  std::function<void()> duringStabilized;
  size_t stabilizedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return stabilized.size();
  }
  size_t loadedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return loaded.size();
  }
};

class DownloadBandwidthTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The background threads come from the task scheduler, which starts
    // once the flags are loaded.
    Flag::setFlagsLoaded();
    gNow = 1000.0;
    gUnix = 1700000000;
    ASSERT_TRUE(fs::create_directory(directory()));
    fs::permissions(directory(), fs::perms::owner_all);
  }

  std::shared_ptr<DownloadBandwidthTracker> make(double minWindow = 3.0,
                                                 DownloadBandwidthTracker::Options options = {},
                                                 std::optional<std::string> identity = kHere,
                                                 bool withTimer = false) {
    options.monotonicNow = &testNow;
    options.unixNow = &testUnix;
    options.startTimer = withTimer;
    if (!options.networkIdentity) options.networkIdentity = std::move(identity);
    NetworkIdentity::NetworkAddressError error;
    std::shared_ptr<Heard> heard = heard_;
    return DownloadBandwidthTracker::create(
        "http", directory(), kKey, &error,
        [heard](uint64_t bytes, double mbps) {
          if (heard->duringStabilized) heard->duringStabilized();
          std::lock_guard<std::mutex> lock(heard->mutex);
          heard->stabilized.emplace_back(bytes, mbps);
        },
        minWindow,
        [heard](int32_t dropped) {
          std::lock_guard<std::mutex> lock(heard->mutex);
          heard->loaded.push_back(dropped);
        },
        std::move(options));
  }
  // A tracker whose cache load has run.
  std::shared_ptr<DownloadBandwidthTracker> makeLoaded(double minWindow = 3.0) {
    auto tracker = make(minWindow);
    EXPECT_TRUE(eventually([&] { return tracker->isCacheLoaded(); }));
    return tracker;
  }

  // `n` back-to-back downloads of `bytes` taking `seconds` each, the
  // clock at each one's end when it is added.
  static void feed(DownloadBandwidthTracker& tracker, int n, uint64_t bytes, double seconds) {
    for (int i = 0; i < n; ++i) {
      gNow = gNow + seconds;
      tracker.addBytes(bytes, seconds);
    }
  }
  // A 16 Mbit/s window followed by a lower one, with enough data: the
  // peak is published at the second tick.
  static void measureSixteen(DownloadBandwidthTracker& tracker) {
    feed(tracker, 6, 1000000, 0.5);
    tracker.tick();
    feed(tracker, 6, 500000, 0.5);
    tracker.tick();
  }

  // A 32 Mbit/s window (12000000 bytes), then a lower one.
  static void feedThirtyTwo(DownloadBandwidthTracker& tracker) {
    feed(tracker, 12, 1000000, 0.25);
    tracker.tick();
    feed(tracker, 1, 1, 3.0);
    tracker.tick();
  }

  std::string directory() const { return folder_.child("http"); }
  std::string file() const { return directory() + "/" + Crypto::md5Hex(kKey.data(), kKey.size()); }

  test::TempFolder folder_{"zvt-bandwidth"};
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  ScopedChannel log_{DFLog::BandwidthTracker, 6, 6};
};

TEST_F(DownloadBandwidthTrackerTest, APeakIsPublishedOnTheFirstLowerWindowAfterEnoughTime) {
  auto tracker = makeLoaded();
  EXPECT_EQ(tracker->getBandwidth(), -1.0);
  EXPECT_FALSE(tracker->isRecordStored());
  const uint32_t kRising = DownloadBandwidthTracker::kRising;

  // 1000000 bytes per 0.5 s: the window spans 3 s at the sixth sample.
  feed(*tracker, 5, 1000000, 0.5);
  tracker->tick();  // 2.5 s: the window keeps growing
  EXPECT_EQ(tracker->status(), 0u);
  feed(*tracker, 1, 1000000, 0.5);
  tracker->tick();  // 16 Mbit/s, a new peak
  EXPECT_EQ(tracker->status(), kRising);

  // Lower, but 7500000 bytes in all and nothing after 30 s: no value.
  feed(*tracker, 6, 250000, 0.5);
  tracker->tick();
  EXPECT_EQ(tracker->status(), kRising);
  EXPECT_EQ(tracker->getBandwidth(), -1.0);

  // A sample more than 30 s after the first: the next lower window
  // publishes the peak and stores it.
  gNow = gNow + 30.0;
  feed(*tracker, 6, 250000, 0.5);
  EXPECT_EQ(tracker->status(), kRising | DownloadBandwidthTracker::kEnoughTime);
  tracker->tick();
  EXPECT_DOUBLE_EQ(tracker->getBandwidth(), 16.0);
  ASSERT_EQ(heard_->stabilizedCount(), 1u);
  EXPECT_EQ(heard_->stabilized[0].first, 9000000u);
  EXPECT_DOUBLE_EQ(heard_->stabilized[0].second, 16.0);
  ASSERT_TRUE(eventually([&] { return tracker->isRecordStored(); }));
  EXPECT_EQ(tracker->status(),
            DownloadBandwidthTracker::kAvailable | DownloadBandwidthTracker::kEnoughTime);

  // The file: named by the key's MD5, "BTVZ", version 1, this network's
  // record.
  EXPECT_EQ(tracker->cacheFilePath(), directory() + "/" + md5sumOf(kKey));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(decode(file()), (std::vector<std::string>{"BTVZ 1", "16 1700000000 9000000 " + kHere}));
  EXPECT_EQ(heard_->loadedCount(), 0u);  // there was no file to load
}

TEST_F(DownloadBandwidthTrackerTest, AWindowIsItsBytesOverItsDownloadTime) {
  ScopedInt enough(DFInt::DownloadBandwidthEnoughDataMarkerBytes, 1);
  struct Sample {
    double before;  // seconds the clock moves before the sample
    uint64_t bytes;
    double seconds;
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    double tickAfter;  // seconds after the last sample
    double mbps;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"back to back", {{0.5, 1000000, 0.5}, {0.5, 1000000, 0.5}}, 0, 16},
      {"a gap between downloads is no download time",
       {{0.5, 1000000, 0.5}, {2.5, 1000000, 0.5}},
       0,
       16},
      {"downloads side by side", {{1, 1000000, 1}, {0, 1000000, 1}}, 0, 16},
      {"the wait after the last download counts", {{0.5, 1000000, 0.5}}, 0.5, 8},
      {"a negative duration counts as none", {{0, 1000000, -5}}, 1, 8},
      {"so does NaN", {{0, 1000000, nan}}, 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No identity, so no file: each case starts without a value.
    auto tracker = make(1.0, {}, std::string());
    for (const Sample& s : c.samples) {
      gNow = gNow + s.before;
      tracker->addBytes(s.bytes, s.seconds);
    }
    gNow = gNow + c.tickAfter;
    tracker->tick();
    // A lower window publishes the first one's bandwidth.
    feed(*tracker, 1, 1, 1.0);
    tracker->tick();
    EXPECT_DOUBLE_EQ(tracker->getBandwidth(), c.mbps);
  }
}

TEST_F(DownloadBandwidthTrackerTest, EqualWindowsNeitherRiseNorStabilize) {
  ScopedInt enough(DFInt::DownloadBandwidthEnoughDataMarkerBytes, 1);
  auto tracker = makeLoaded(1.0);
  feed(*tracker, 2, 1000000, 0.5);
  tracker->tick();
  EXPECT_EQ(tracker->status(),
            DownloadBandwidthTracker::kRising | DownloadBandwidthTracker::kEnoughData);
  feed(*tracker, 2, 1000000, 0.5);
  tracker->tick();
  EXPECT_EQ(tracker->status(),
            DownloadBandwidthTracker::kRising | DownloadBandwidthTracker::kEnoughData);
  EXPECT_EQ(tracker->getBandwidth(), -1.0);
  EXPECT_EQ(heard_->stabilizedCount(), 0u);
}

TEST_F(DownloadBandwidthTrackerTest, AWindowOfNoTimeIsNotEvaluatedEvenWithAZeroMinimum) {
  ScopedInt enough(DFInt::DownloadBandwidthEnoughDataMarkerBytes, 1);
  auto tracker = makeLoaded(0.0);
  tracker->addBytes(1000, 0.0);
  tracker->tick();  // the same instant: no time, no bandwidth
  EXPECT_EQ(tracker->status() & DownloadBandwidthTracker::kRising, 0u);
  feed(*tracker, 1, 1000000, 1.0);
  tracker->tick();  // 1001000 bytes over 1 s
  feed(*tracker, 1, 1, 1.0);
  tracker->tick();
  EXPECT_DOUBLE_EQ(tracker->getBandwidth(), 8.008);
  ASSERT_TRUE(eventually([&] { return tracker->isRecordStored(); }));
  EXPECT_EQ(decode(file()).at(1), "8.008 1700000000 1001001 " + kHere);
}

TEST_F(DownloadBandwidthTrackerTest, ACachedValueAnswersAtStartAndYieldsOnlyToMoreBytes) {
  // Records of another network and of this one.
  ASSERT_TRUE(writeTextFile(file(), headerBytes() +
                                        recordBytes(30.0, 1699990000, 50000000, kOther) +
                                        recordBytes(50.0, 1699990000, 12000000, kHere)));
  auto tracker = makeLoaded();
  EXPECT_DOUBLE_EQ(tracker->getBandwidth(), 50.0);
  EXPECT_EQ(heard_->loaded, std::vector<int32_t>{0});
  EXPECT_FALSE(tracker->isRecordStored());

  // 9000000 bytes measured: fewer than the record's, so nothing changes.
  ScopedInt enough(DFInt::DownloadBandwidthEnoughDataMarkerBytes, 1);
  measureSixteen(*tracker);
  EXPECT_DOUBLE_EQ(tracker->getBandwidth(), 50.0);
  EXPECT_EQ(heard_->stabilizedCount(), 0u);

  // More bytes at a higher peak: published, and this network's record
  // replaced in place.
  feedThirtyTwo(*tracker);
  EXPECT_DOUBLE_EQ(tracker->getBandwidth(), 32.0);
  ASSERT_TRUE(eventually([&] { return tracker->isRecordStored(); }));
  EXPECT_EQ(decode(file()), (std::vector<std::string>{"BTVZ 1", "30 1699990000 50000000 " + kOther,
                                                      "32 1700000000 21000001 " + kHere}));
}

TEST_F(DownloadBandwidthTrackerTest, AFileThatIsNotWholeGivesNoValueAndTheNextStoreRewritesIt) {
  ScopedInt enough(DFInt::DownloadBandwidthEnoughDataMarkerBytes, 1);
  const std::string mine = recordBytes(40.0, 1699990000, 100, kHere);
  const std::string other = recordBytes(30.0, 1699990000, 100, kOther);
  struct Case {
    const char* name;
    std::string bytes;
    double loaded;                   // the value at start, -1 for none
    std::string logged;              // a line the load logs, if any
    std::vector<std::string> after;  // the records after the next store
  };
  const std::string stored = "16 1700000000 9000000 " + kHere;
  const std::vector<Case> cases = {
      {"63 bytes", (headerBytes() + mine).substr(0, 63), -1, "", {stored}},
      {"64 bytes", headerBytes() + mine, 40, "read 1 record", {stored}},
      {"64 + 55 bytes", headerBytes() + mine + other.substr(0, 55), 40, "read 1 record", {stored}},
      {"a cut record of this network",
       headerBytes() + other + mine.substr(0, 55),
       -1,
       "read 1 record",
       {"30 1699990000 100 " + kOther, stored}},
      {"version 2",
       headerBytes(2) + mine,
       -1,
       "magic number(1515607106) or version(2) mismatch",
       {stored}},
      {"another magic",
       "ZVTB" + headerBytes().substr(4) + mine,
       -1,
       "magic number(1112823386) or version(1) mismatch",
       {stored}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeTextFile(file(), c.bytes));
    LogCapture log;
    auto tracker = makeLoaded();
    EXPECT_EQ(tracker->getBandwidth(), c.loaded);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    // A loaded 40 has fewer bytes behind it: 16 replaces it.
    measureSixteen(*tracker);
    EXPECT_DOUBLE_EQ(tracker->getBandwidth(), 16.0);
    ASSERT_TRUE(eventually([&] { return tracker->isRecordStored(); }));
    std::vector<std::string> expected = {"BTVZ 1"};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(decode(file()), expected);
    heard_ = std::make_shared<Heard>();
  }
}

TEST_F(DownloadBandwidthTrackerTest, StaleRecordsAreDroppedOnLoadAndCounted) {
  ScopedInt stale(DFInt::DownloadBandwidthNetworkIdMarkStaleTimeInSec, 3600);
  ScopedInt enough(DFInt::DownloadBandwidthEnoughDataMarkerBytes, 1);
  const uint64_t now = 1700000000;
  ASSERT_TRUE(
      writeTextFile(file(), headerBytes() + recordBytes(30.0, now - 7200, 1, kOther) +
                                recordBytes(20.0, now - 3600, 1, Crypto::md5Hex("fd00::2", 7)) +
                                recordBytes(50.0, now - 7200, 1, kHere)));
  LogCapture log;
  auto tracker = makeLoaded();
  // Both two-hour-old records went: this network's with its value.
  EXPECT_EQ(heard_->loaded, std::vector<int32_t>{2});
  EXPECT_EQ(log.count("dropping stale bwDataRecord"), 2u);
  EXPECT_EQ(tracker->getBandwidth(), -1.0);
  // The drop reaches the file with the next store.
  measureSixteen(*tracker);
  ASSERT_TRUE(eventually([&] { return tracker->isRecordStored(); }));
  EXPECT_EQ(decode(file()),
            (std::vector<std::string>{"BTVZ 1", "20 1699996400 1 " + Crypto::md5Hex("fd00::2", 7),
                                      "16 1700000000 9000000 " + kHere}));
}

TEST_F(DownloadBandwidthTrackerTest, PublishingTheStoredValueAgainWritesNothing) {
  ScopedInt enough(DFInt::DownloadBandwidthEnoughDataMarkerBytes, 1);
  const std::string bytes = headerBytes() + recordBytes(16.0, 1699990000, 5, kHere);
  ASSERT_TRUE(writeTextFile(file(), bytes));
  // A second name for the file as it is: a replacement would part them.
  const std::string kept = folder_.child("kept");
  fs::create_hard_link(file(), kept);
  auto tracker = makeLoaded();
  measureSixteen(*tracker);
  ASSERT_EQ(heard_->stabilizedCount(), 1u);
  ASSERT_TRUE(eventually([&] { return tracker->isRecordStored(); }));
  EXPECT_TRUE(fs::equivalent(file(), kept));
  EXPECT_EQ(readTextFile(file()), bytes);
}

TEST_F(DownloadBandwidthTrackerTest, WithoutANetworkIdentityNothingIsReadOrWritten) {
  ScopedInt enough(DFInt::DownloadBandwidthEnoughDataMarkerBytes, 1);
  ASSERT_TRUE(writeTextFile(file(), headerBytes() + recordBytes(50.0, 1699990000, 1, kHere)));
  auto tracker = make(3.0, {}, std::string());
  ASSERT_TRUE(eventually([&] { return tracker->isCacheLoaded(); }));
  EXPECT_EQ(tracker->cacheFilePath(), "");
  EXPECT_EQ(tracker->getBandwidth(), -1.0);
  measureSixteen(*tracker);
  EXPECT_DOUBLE_EQ(tracker->getBandwidth(), 16.0);
  // The update thread ran and found nowhere to store.
  ASSERT_TRUE(eventually(
      [&] { return (tracker->status() & DownloadBandwidthTracker::kCacheUpdatePending) == 0; }));
  EXPECT_FALSE(tracker->isRecordStored());
  EXPECT_EQ(heard_->loadedCount(), 0u);
  EXPECT_EQ(fs::file_size(file()), 64u);
}

TEST_F(DownloadBandwidthTrackerTest, AFailedStoreLeavesTheRecordUnstored) {
  ScopedInt enough(DFInt::DownloadBandwidthEnoughDataMarkerBytes, 1);
  auto tracker = makeLoaded();
  // A folder where the file goes: the rename fails.
  ASSERT_TRUE(fs::create_directory(file()));
  measureSixteen(*tracker);
  ASSERT_TRUE(eventually(
      [&] { return (tracker->status() & DownloadBandwidthTracker::kCacheUpdatePending) == 0; }));
  EXPECT_FALSE(tracker->isRecordStored());
  EXPECT_TRUE(fs::is_directory(file()));
  // Nothing of the temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory()), fs::directory_iterator()), 1);
}

TEST_F(DownloadBandwidthTrackerTest, AnUpdateAheadOfTheLoadKeepsTheOtherNetworksRecords) {
  ScopedInt enough(DFInt::DownloadBandwidthEnoughDataMarkerBytes, 1);
  ASSERT_TRUE(writeTextFile(file(), headerBytes() + recordBytes(30.0, 1699990000, 7, kOther) +
                                        recordBytes(12.0, 1699990000, 7, kHere)));
  auto gate = std::make_shared<Gate>();
  auto name = std::make_shared<std::string>();
  DownloadBandwidthTracker::Options options;
  options.beforeLoad = [gate, name] {
    const char* own = TVQ::this_thread::getName();
    *name = own != nullptr ? own : "";
    gate->wait();
  };
  auto tracker = make(3.0, std::move(options));
  ASSERT_TRUE(eventually([&] { return gate->reached(); }));
  EXPECT_EQ(*name, "DownloadBandwidthTra");

  measureSixteen(*tracker);
  ASSERT_TRUE(eventually([&] { return tracker->isRecordStored(); }));
  EXPECT_EQ(decode(file()), (std::vector<std::string>{"BTVZ 1", "30 1699990000 7 " + kOther,
                                                      "16 1700000000 9000000 " + kHere}));
  // The update read the file; the load then finds it read.
  gate->open();
  EXPECT_TRUE(eventually([&] { return heard_->loadedCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(heard_->loaded, std::vector<int32_t>{0});
  EXPECT_DOUBLE_EQ(tracker->getBandwidth(), 16.0);

  // A later value still lands in this network's own record.
  feedThirtyTwo(*tracker);
  ASSERT_TRUE(eventually([&] { return heard_->stabilizedCount() == 2; }));
  const std::vector<std::string> later = {"BTVZ 1", "30 1699990000 7 " + kOther,
                                          "32 1700000000 21000001 " + kHere};
  EXPECT_TRUE(eventually([&] { return decode(file()) == later; }, 5.0, 20));
}

TEST_F(DownloadBandwidthTrackerTest, ResetWaitsForATickUnderWayAndLeavesNothingPublished) {
  ScopedInt enough(DFInt::DownloadBandwidthEnoughDataMarkerBytes, 1);
  auto tracker = makeLoaded();
  auto gate = std::make_shared<Gate>();
  heard_->duringStabilized = [gate] { gate->wait(); };
  std::thread ticker([&] { measureSixteen(*tracker); });
  ASSERT_TRUE(eventually([&] { return gate->reached(); }));
  std::atomic<bool> resetDone{false};
  std::thread resetter([&] {
    tracker->reset();
    resetDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(resetDone.load());  // the tick holds the tracker
  gate->open();
  ticker.join();
  resetter.join();
  EXPECT_EQ(tracker->status(), 0u);
  EXPECT_EQ(tracker->getBandwidth(), -1.0);
  EXPECT_FALSE(tracker->isRecordStored());
  // Measuring starts again from nothing.
  heard_->duringStabilized = nullptr;
  measureSixteen(*tracker);
  EXPECT_DOUBLE_EQ(tracker->getBandwidth(), 16.0);
  ASSERT_EQ(heard_->stabilizedCount(), 2u);
  EXPECT_EQ(heard_->stabilized[1].first, 9000000u);
}

TEST_F(DownloadBandwidthTrackerTest, TheEpisodeTimerTicksUntilResetOrStopped) {
  ScopedInt frequency(DFInt::DownloadEpisodeTimerFreqeuncyInMs, 10);
  ScopedInt enough(DFInt::DownloadBandwidthEnoughDataMarkerBytes, 1);
  for (const bool useReset : {true, false}) {
    SCOPED_TRACE(useReset ? "reset" : "stopTimer");
    auto tracker = make(1.0, {}, std::string(), /*withTimer=*/true);
    feed(*tracker, 2, 1000000, 0.5);
    ASSERT_TRUE(
        eventually([&] { return (tracker->status() & DownloadBandwidthTracker::kRising) != 0; }));
    if (useReset) {
      tracker->reset();
    } else {
      EXPECT_FALSE(tracker->stopTimer());  // it had fired
    }
    // A window a tick would take: a new peak after the reset, the
    // stabilizing lower one without it.
    feed(*tracker, 2, 1, 0.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(tracker->status() & DownloadBandwidthTracker::kRising,
              useReset ? 0u : DownloadBandwidthTracker::kRising);
    EXPECT_EQ(tracker->getBandwidth(), -1.0);
    tracker->tick();
    if (useReset) {
      EXPECT_NE(tracker->status() & DownloadBandwidthTracker::kRising, 0u);
    } else {
      EXPECT_DOUBLE_EQ(tracker->getBandwidth(), 16.0);
    }
  }
}

TEST_F(DownloadBandwidthTrackerTest, AnIntervalOfNoTimeTicksOnceASecond) {
  ScopedInt frequency(DFInt::DownloadEpisodeTimerFreqeuncyInMs, 0);
  auto tracker = make(1.0, {}, std::string(), /*withTimer=*/true);
  const double start = Time::now();
  feed(*tracker, 2, 1000000, 0.5);
  ASSERT_TRUE(eventually(
      [&] { return (tracker->status() & DownloadBandwidthTracker::kRising) != 0; }, 5.0));
  // Not at the scheduler's next step: a second after the start.
  EXPECT_GT(Time::now() - start, 0.9);
}

TEST_F(DownloadBandwidthTrackerTest, ADroppedTrackerLeavesItsThreadsNothingToDo) {
  ASSERT_TRUE(writeTextFile(file(), headerBytes() + recordBytes(50.0, 1699990000, 1, kHere)));
  auto gate = std::make_shared<Gate>();
  DownloadBandwidthTracker::Options options;
  options.beforeLoad = [gate] { gate->wait(); };
  auto tracker = make(3.0, std::move(options));
  ASSERT_TRUE(eventually([&] { return gate->reached(); }));
  std::weak_ptr<DownloadBandwidthTracker> weak = tracker;
  tracker.reset();
  gate->open();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(heard_->loadedCount(), 0u);
}

TEST(BandwidthCacheFileTest, ParseTakesWholeRecordsAfterAGoodHeader) {
  std::vector<BandwidthCacheFile::Record> records(3);
  const std::string one = recordBytes(1.5, 2, 3, kHere);
  struct Case {
    std::string bytes;
    BandwidthCacheFile::ParseResult result;
    size_t records;
  };
  const std::vector<Case> cases = {
      {"", BandwidthCacheFile::ParseResult::kTooShort, 0},
      {(headerBytes() + one).substr(0, 63), BandwidthCacheFile::ParseResult::kTooShort, 0},
      {headerBytes() + one, BandwidthCacheFile::ParseResult::kOk, 1},
      {headerBytes() + one + one + one.substr(0, 55), BandwidthCacheFile::ParseResult::kOk, 2},
      {headerBytes(0) + one, BandwidthCacheFile::ParseResult::kBadHeader, 0},
      {"VZTB" + headerBytes().substr(4) + one, BandwidthCacheFile::ParseResult::kBadHeader, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(BandwidthCacheFile::parse(c.bytes, &records), c.result);
    EXPECT_EQ(records.size(), c.records);
  }
  ASSERT_EQ(BandwidthCacheFile::parse(headerBytes() + one, &records),
            BandwidthCacheFile::ParseResult::kOk);
  EXPECT_EQ(BandwidthCacheFile::serialize(records), headerBytes() + one);
  EXPECT_EQ(headerBytes().substr(0, 4), "BTVZ");
}

}  // namespace
}  // namespace ZVT
