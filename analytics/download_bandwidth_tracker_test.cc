#include "analytics/download_bandwidth_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT {
namespace {

namespace fs = std::filesystem;

std::atomic<double> gNow{100.0};
double testClock() { return gNow.load(); }

constexpr double kEpisode = 3.0;
const std::string kFile = "bandwidth.json";
const std::string kKey = "httpBandwidthRecords";

std::string readAll(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}
void writeAll(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class DownloadBandwidthTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { gNow = 100.0; }

  std::shared_ptr<DownloadBandwidthTracker> make(const std::string& network = "http") {
    DownloadBandwidthTracker::Created created = DownloadBandwidthTracker::create(
        network, directory(), kFile, kKey,
        [this](uint64_t episodes, double estimate) { estimates.emplace_back(episodes, estimate); },
        [this](int32_t bytes) {
          std::lock_guard<std::mutex> lock(reportsMutex);
          byteReports.push_back(bytes);
        },
        kEpisode, &testClock);
    EXPECT_EQ(created.error, "");
    return created.tracker;
  }
  std::string directory() const { return folder_.child("cache/http"); }
  std::string file() const { return directory() + "/" + kFile; }

  test::TempFolder folder_{"zvt-bandwidth"};
  std::vector<std::pair<uint64_t, double>> estimates;
  // Samples may come from several threads at once.
  std::mutex reportsMutex;
  std::vector<int32_t> byteReports;
};

TEST_F(DownloadBandwidthTrackerTest, CreationRefusesWhatItCannotWorkWith) {
  const std::string blocker = folder_.child("blocker");
  writeAll(blocker, "a file where a folder should go");
  struct Case {
    std::string network, directory, fileName, key;
    double episode;
    std::string error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"", directory(), kFile, kKey, 3, "empty network name"},
      {"http", directory(), kFile, "", 3, "empty store key"},
      {"http", "", kFile, kKey, 3, "empty cache directory"},
      {"http", directory(), "", kKey, 3, "invalid file name"},
      {"http", directory(), "..", kKey, 3, "invalid file name"},
      {"http", directory(), "../escape.json", kKey, 3, "invalid file name"},
      {"http", directory(), kFile, kKey, 0, "invalid episode length"},
      {"http", directory(), kFile, kKey, -1, "invalid episode length"},
      {"http", directory(), kFile, kKey, nan, "invalid episode length"},
      {"http", blocker + "/sub", kFile, kKey, 3, "could not create the cache directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const DownloadBandwidthTracker::Created created = DownloadBandwidthTracker::create(
        c.network, c.directory, c.fileName, c.key, {}, {}, c.episode);
    EXPECT_EQ(created.tracker, nullptr);
    EXPECT_EQ(created.error, c.error);
  }
  const auto notFolder =
      DownloadBandwidthTracker::create("http", blocker + "/sub", kFile, kKey, {}, {}, 3);
  EXPECT_EQ(notFolder.errorCode, ENOTDIR);
  EXPECT_EQ(notFolder.errorDetail, blocker + "/sub");

  // The folder is made, owner-only; nothing is written before an estimate.
  ASSERT_NE(make(), nullptr);
  EXPECT_EQ(fs::status(directory()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DownloadBandwidthTrackerTest, EpisodesFeedAWeightedAverage) {
  auto tracker = make();
  EXPECT_EQ(tracker->estimate(), -1.0);
  // Episode 1: 3 MB in 2 s of transfers, whatever the wall time between.
  tracker->record(1000000, 1.0);
  gNow = 101.0;
  tracker->record(2000000, 1.0);
  tracker->record(500, 0.0);  // reported, but not timed
  EXPECT_EQ(tracker->estimate(), -1.0);
  EXPECT_EQ(byteReports, (std::vector<int32_t>{1000000, 2000000, 500}));
  gNow = 103.0;
  EXPECT_DOUBLE_EQ(tracker->estimate(), 1.5e6);
  ASSERT_EQ(estimates.size(), 1u);
  EXPECT_EQ(estimates[0].first, 1u);
  EXPECT_DOUBLE_EQ(estimates[0].second, 1.5e6);
  // Saved when the episode ended.
  EXPECT_NE(readAll(file()).find("\"http\""), std::string::npos);

  // Episode 2 at 0.5 MB/s: 0.7 * 1.5e6 + 0.3 * 0.5e6.
  tracker->record(1000000, 2.0);
  gNow = 110.0;
  tracker->record(100, 1.0);  // ends episode 2, opens episode 3
  ASSERT_EQ(estimates.size(), 2u);
  EXPECT_EQ(estimates[1].first, 2u);
  EXPECT_DOUBLE_EQ(estimates[1].second, 0.7 * 1.5e6 + 0.3 * 0.5e6);

  // An episode of time without bytes says nothing.
  auto quiet = make("quiet");
  quiet->record(0, 5.0);
  gNow = 120.0;
  EXPECT_EQ(quiet->estimate(), -1.0);

  // Byte reports are clamped to what the callback takes. (This sample
  // ends episode 3 and opens episode 4.)
  tracker->record(uint64_t{1} << 40, 1.0);
  EXPECT_EQ(byteReports.back(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(estimates.size(), 3u);

  // finish ends the open episode early, saves, and stops the tracker.
  estimates.clear();
  tracker->finish();
  ASSERT_EQ(estimates.size(), 1u);
  EXPECT_EQ(estimates[0].first, 4u);
  const double finished = tracker->estimate();
  tracker->record(1, 1.0);
  tracker->finish();
  EXPECT_EQ(tracker->estimate(), finished);
  EXPECT_EQ(estimates.size(), 1u);
}

TEST_F(DownloadBandwidthTrackerTest, TheEstimateOutlivesTheTrackerBesideOtherEntries) {
  fs::create_directories(directory());
  writeAll(file(),
           R"({"other":[1,2],"httpBandwidthRecords":{"wifi":{"estimate":42,"episodes":1}}})");
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  {
    auto tracker = make();
    EXPECT_EQ(tracker->estimate(), -1.0);
    tracker->record(4000, 2.0);
  }  // the destructor finishes: one episode of 2000 B/s
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(directory()))
    EXPECT_EQ(entry.path().filename(), kFile) << "left behind: " << entry.path();

  // Python reads the same numbers, and the other entries are still there.
  const platform::testing::ProgramResult result = platform::testing::runProgram(
      {"python3", "-c",
       "import json, sys\n"
       "d = json.load(open(sys.argv[1]))\n"
       "r = d['httpBandwidthRecords']\n"
       "print(d['other'], r['wifi']['estimate'], r['http']['estimate'], r['http']['episodes'])\n",
       file()},
      "", 30000);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.output, "[1, 2] 42 2000 1\n");

  auto again = make();
  EXPECT_EQ(again->estimate(), 2000.0);
  EXPECT_EQ(again->episodeCount(), 1u);
  EXPECT_EQ(make("wifi")->estimate(), 42.0);
  // The next episode weighs in against the saved estimate.
  again->record(1000, 1.0);
  gNow = 200.0;
  EXPECT_DOUBLE_EQ(again->estimate(), 0.7 * 2000 + 0.3 * 1000);
  EXPECT_EQ(again->episodeCount(), 2u);

  // A cache clean-up that took the whole folder does not lose the save.
  fs::remove_all(directory());
  again->finish();
  EXPECT_DOUBLE_EQ(make()->estimate(), 0.7 * 2000 + 0.3 * 1000);
}

TEST_F(DownloadBandwidthTrackerTest, AnUnusableFileGivesNoEstimateAndIsReplaced) {
  fs::create_directories(directory());
  const std::string elsewhere = folder_.child("elsewhere.json");
  writeAll(elsewhere, R"({"httpBandwidthRecords":{"http":{"estimate":5,"episodes":1}}})");
  struct Case {
    const char* name;
    std::string content;
    int mode;
    bool link;
  };
  const std::vector<Case> cases = {
      {"garbage", "not json at all \x01\xff", 0600, false},
      {"truncated", R"({"httpBandwidthRecords":{"http":{"estim)", 0600, false},
      {"array root", "[1,2,3]", 0600, false},
      {"wrong types", R"({"httpBandwidthRecords":{"http":{"estimate":"fast"}}})", 0600, false},
      {"records not an object", R"({"httpBandwidthRecords":7})", 0600, false},
      {"negative", R"({"httpBandwidthRecords":{"http":{"estimate":-3}}})", 0600, false},
      {"zero", R"({"httpBandwidthRecords":{"http":{"estimate":0}}})", 0600, false},
      {"writable by others", R"({"httpBandwidthRecords":{"http":{"estimate":5,"episodes":1}}})",
       0666, false},
      {"a link", "", 0600, true},
      {"huge", std::string(2 << 20, ' '), 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    if (c.link) {
      fs::create_symlink(elsewhere, file());
    } else {
      writeAll(file(), c.content);
      fs::permissions(file(), static_cast<fs::perms>(c.mode), fs::perm_options::replace);
    }
    estimates.clear();
    auto tracker = make();
    EXPECT_EQ(tracker->estimate(), -1.0);
    tracker->record(3000, 1.0);
    tracker->finish();
    ASSERT_EQ(estimates.size(), 1u);
    EXPECT_EQ(estimates[0].second, 3000.0);
    // Replaced by a file of our own with this tracker's estimate alone.
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(make()->estimate(), 3000.0);
  }
  EXPECT_EQ(readAll(elsewhere), R"({"httpBandwidthRecords":{"http":{"estimate":5,"episodes":1}}})");
}

TEST_F(DownloadBandwidthTrackerTest, SamplesFromSeveralThreads) {
  auto tracker = make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&tracker] {
      for (int i = 0; i < 500; ++i) {
        tracker->record(1000, 0.001);
        (void)tracker->estimate();
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(byteReports.size(), 2000u);
  tracker->finish();
  EXPECT_NEAR(tracker->estimate(), 1e6, 1.0);
  EXPECT_EQ(make()->estimate(), tracker->estimate());
}

}  // namespace
}  // namespace ZVT
