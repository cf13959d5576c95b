// The HTTP disk-cache cleanup: the pass over real files (the count rule, the
// space rule against a given and the real free space, a failed space query,
// removals that fail, a shutdown mid-pass), the scheduling rule, the folder
// size labels and sums, and the client's side in a forked copy whose cache
// root is a temporary folder: the pass on its own thread after the first
// send, rescheduling after many requests or many cached bytes, and a destroy
// that comes while a pass runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/directories.h"
#include "base/runtime/system_util.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/time.h"
#include "net/cache/cache_entry.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/cache/http_cache_key.h"
#include "net/http/client/http_cache_cleanup.h"
#include "net/http/client/http_client.h"
#include "net/http/client/http_client_backend_test_util.h"
#include "net/http/request/http_request_observer.h"
#include "platform/process/child_test_util.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/mock_storage_interface.h"
#include "platform/eventually_test_util.h"

namespace ZVT {
namespace {

namespace fs = std::filesystem;
using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr int64_t kBaseTime = 1600000000;

std::string fileName(int i) {
  char name[16];
  std::snprintf(name, sizeof(name), "f%05d", i);
  return name;
}

// `count` files "f00000"... of `size` bytes (sparse beyond the first
// byte), file i last written at kBaseTime + i: f00000 is the oldest.
void makeFiles(const std::string& folder, int count, uint64_t size = 1, int first = 0) {
  for (int i = first; i < first + count; ++i) {
    const std::string path = folder + "/" + fileName(i);
    {
      std::ofstream out(path, std::ios::binary);
      if (size > 0) out.put('x');
    }
    if (size > 1) fs::resize_file(path, size);
    const auto when = std::chrono::system_clock::from_time_t(kBaseTime + i);
    fs::last_write_time(
        path, fs::file_time_type::clock::now() + (when - std::chrono::system_clock::now()));
  }
}

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

std::set<std::string> range(int first, int end) {
  std::set<std::string> names;
  for (int i = first; i < end; ++i) names.insert(fileName(i));
  return names;
}

HttpCacheCleanupConfig config(int64_t minFiles, int64_t keep, int64_t triggerMiB = 0,
                              int64_t upToMiB = 0) {
  HttpCacheCleanupConfig made;
  made.minFilesRequired = minFiles;
  made.maxFilesToKeep = keep;
  made.triggerAvailableSpaceMiB = triggerMiB;
  made.upToAvailableSpaceMiB = upToMiB;
  return made;
}

// A volume that reports `bytes` free.
HttpCacheCleanupHooks spaceOf(uint64_t bytes) {
  HttpCacheCleanupHooks hooks;
  hooks.availableSpace = [bytes](const std::string&, FileSystem::ErrorCode&) { return bytes; };
  return hooks;
}

// --- The pass ------------------------------------------------------------------------------

TEST(HttpCacheCleanupPassTest, TheCountRuleKeepsTheNewestFilesOnceEnoughAreThere) {
  struct Case {
    const char* name;
    int files;
    bool triggered;
    int kept;  // the newest `kept` files stay
  };
  const Case cases[] = {
      {"2999 files: below the 3000 needed", 2999, false, 2999},
      {"4000 files: cut to the 1500 newest", 4000, true, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder folder("zvt-cachecleanup");
    makeFiles(folder.path(), c.files, 3);
    const ScopedChannel cacheLog(DFLog::HttpCache, 6, 6);
    LogCapture log;
    HttpCacheCleanupStats stats;
    ASSERT_TRUE(runHttpCacheCleanupPass(folder.path(), config(3000, 1500),
                                        spaceOf(uint64_t{1} << 40), Time::now(), &stats));
    EXPECT_EQ(namesIn(folder.path()), range(c.files - c.kept, c.files));
    EXPECT_EQ(stats.reason, "FileCount");
    EXPECT_EQ(stats.fileCount, c.files);
    EXPECT_EQ(stats.filesDeleted, c.files - c.kept);
    EXPECT_EQ(stats.bytesDeleted, 3 * (c.files - c.kept));
    EXPECT_EQ(stats.availableSpace, int64_t{1} << 40);
    EXPECT_GE(stats.durationMs, 0.0);
    EXPECT_EQ(log.contains("[DFLog::HttpCache] Triggered cache clean: availableSpace=1048576MiB "
                           "trigger=0MiB, entries=4000 trigger=3000"),
              c.triggered);
    EXPECT_EQ(log.contains("Triggered cache clean"), c.triggered);
  }
}

TEST(HttpCacheCleanupPassTest, TheSpaceRuleDeletesOldestFirstUntilTheTargetIsFree) {
  // 800 MiB free, trigger 1024 MiB, up to 2048 MiB: ten 200 MiB files
  // (sparse), of which the seven oldest free 1400 MiB.
  test::TempFolder folder("zvt-cachecleanup");
  makeFiles(folder.path(), 10, 200 * kMiB);
  const ScopedChannel trace(DFLog::HttpCacheTrace, 6, 6);
  LogCapture log;
  HttpCacheCleanupStats stats;
  ASSERT_TRUE(runHttpCacheCleanupPass(folder.path(), config(3000, 1500, 1024, 2048),
                                      spaceOf(800 * kMiB), Time::now(), &stats));
  EXPECT_EQ(namesIn(folder.path()), range(7, 10));
  EXPECT_EQ(stats.reason, "Space");
  EXPECT_EQ(stats.filesDeleted, 7);
  EXPECT_EQ(stats.bytesDeleted, static_cast<int64_t>(1400 * kMiB));
  EXPECT_EQ(stats.totalBytes, static_cast<int64_t>(2000 * kMiB));
  EXPECT_EQ(stats.availableSpace, static_cast<int64_t>(800 * kMiB));
  EXPECT_EQ(log.count("[DFLog::HttpCacheTrace] Unlinking "), 7u);
  EXPECT_TRUE(log.contains("/f00000 size=209715200 (left: count=0 size=1248MiB)"));

  // Enough files and too little space: both reasons at once.
  test::TempFolder many("zvt-cachecleanup");
  makeFiles(many.path(), 20, 1);
  ASSERT_TRUE(runHttpCacheCleanupPass(many.path(), config(10, 15, 1024), spaceOf(1000 * kMiB),
                                      Time::now(), &stats));
  EXPECT_EQ(stats.reason, "FileCountAndSpace");
  // 24 bytes never free 24 MiB: every file goes.
  EXPECT_EQ(stats.filesDeleted, 20);
}

TEST(HttpCacheCleanupPassTest, ATriggerAboveTheRealFreeSpaceDeletesOldestFirst) {
  constexpr uint64_t kFileSize = 256 * 1024;
  constexpr int kFiles = 40;
  // Other programs write and delete on the same volume: when the free space
  // moved past the pass's margin (one MiB up, or all the files' size down)
  // between our look and the pass's, the round says nothing and is run
  // again on a fresh folder.
  for (int round = 0; round < 5; ++round) {
    test::TempFolder folder("zvt-cachecleanup");
    makeFiles(folder.path(), kFiles, kFileSize);
    FileSystem::ErrorCode ec;
    const uint64_t free = FileSystem::availableSpaceBytes(FileSystem::Path(folder.path()), ec);
    ASSERT_FALSE(ec);
    // One MiB above what is free now: a few files must go.
    const int64_t triggerMiB = static_cast<int64_t>(free >> 20) + 1;
    HttpCacheCleanupStats stats;
    ASSERT_TRUE(runHttpCacheCleanupPass(folder.path(), config(3000, 1500, triggerMiB),
                                        HttpCacheCleanupHooks{}, Time::now(), &stats));
    ASSERT_GT(stats.availableSpace, 0);
    // The free space the pass itself saw decides how many go.
    const uint64_t target = static_cast<uint64_t>(triggerMiB) * kMiB;
    const uint64_t seen = static_cast<uint64_t>(stats.availableSpace);
    const int64_t needed =
        seen >= target ? 0 : static_cast<int64_t>((target - seen + kFileSize - 1) / kFileSize);
    if (needed < 1 || needed > kFiles) continue;
    EXPECT_EQ(stats.reason, "Space");
    EXPECT_EQ(stats.filesDeleted, needed);
    EXPECT_EQ(namesIn(folder.path()), range(static_cast<int>(needed), kFiles));
    return;
  }
  FAIL() << "the volume's free space moved past the margin in every round";
}

TEST(HttpCacheCleanupPassTest, AFailedSpaceQueryLeavesTheCountRuleAloneAndReportsMinusOne) {
  test::TempFolder folder("zvt-cachecleanup");
  makeFiles(folder.path(), 30);
  HttpCacheCleanupHooks hooks;
  hooks.availableSpace = [](const std::string&, FileSystem::ErrorCode& ec) {
    ec = FileSystem::ErrorCode(EIO, boost::system::system_category());
    return ~uint64_t{0};
  };
  LogCapture log;
  HttpCacheCleanupStats stats;
  // A trigger far above any volume would clean by space if it counted.
  ASSERT_TRUE(runHttpCacheCleanupPass(folder.path(), config(25, 20, int64_t{1} << 30), hooks,
                                      Time::now(), &stats));
  EXPECT_EQ(stats.availableSpace, -1);
  EXPECT_EQ(stats.reason, "FileCount");
  EXPECT_EQ(stats.filesDeleted, 10);
  EXPECT_EQ(namesIn(folder.path()), range(10, 30));
  EXPECT_TRUE(log.contains("[FLog::Error] Cache clean process failed to get available space: "));

  // Below the count and with no space known, nothing is touched.
  test::TempFolder few("zvt-cachecleanup");
  makeFiles(few.path(), 5);
  ASSERT_TRUE(runHttpCacheCleanupPass(few.path(), config(25, 1, int64_t{1} << 30), hooks,
                                      Time::now(), &stats));
  EXPECT_EQ(stats.filesDeleted, 0);
  EXPECT_EQ(namesIn(few.path()).size(), 5u);
}

TEST(HttpCacheCleanupPassTest, FoldersAndFilesThatStayFreeNothing) {
  test::TempFolder folder("zvt-cachecleanup");
  makeFiles(folder.path(), 6, kMiB);
  fs::create_directory(folder.child("sub"));
  makeFiles(folder.child("sub"), 2, kMiB);
  HttpCacheCleanupHooks hooks = spaceOf(10 * kMiB);
  // The oldest file cannot be removed: it must not count as freed.
  hooks.removeFile = [](const std::string& path) {
    if (path.ends_with("/" + fileName(0))) return false;
    return fs::remove(path);
  };
  HttpCacheCleanupStats stats;
  // 10 MiB free, 13 MiB wanted: three removals must really happen.
  ASSERT_TRUE(runHttpCacheCleanupPass(folder.path(), config(3000, 1500, 12, 13), hooks, Time::now(),
                                      &stats));
  std::set<std::string> left = range(4, 6);
  left.insert(fileName(0));
  left.insert("sub");
  EXPECT_EQ(namesIn(folder.path()), left);
  EXPECT_EQ(namesIn(folder.child("sub")).size(), 2u);
  EXPECT_EQ(stats.filesDeleted, 3);
  EXPECT_EQ(stats.bytesDeleted, static_cast<int64_t>(3 * kMiB));
  // The folder is no file of the cache.
  EXPECT_EQ(stats.fileCount, 6);
}

TEST(HttpCacheCleanupPassTest, AShutdownStopsThePassBeforeItsNextFileWithNothingReported) {
  test::TempFolder folder("zvt-cachecleanup");
  makeFiles(folder.path(), 40);
  HttpCacheCleanupHooks hooks = spaceOf(uint64_t{1} << 40);
  int asked = 0;
  hooks.stopRequested = [&asked] { return ++asked > 5; };
  HttpCacheCleanupStats stats;
  stats.reason = "untouched";
  EXPECT_FALSE(runHttpCacheCleanupPass(folder.path(), config(10, 0), hooks, Time::now(), &stats));
  EXPECT_EQ(namesIn(folder.path()), range(5, 40));
  EXPECT_EQ(stats.reason, "untouched");
}

TEST(HttpCacheCleanupPassTest, WithoutACacheFolderThereIsNothingToDoOrToAsk) {
  bool asked = false;
  HttpCacheCleanupHooks hooks;
  hooks.availableSpace = [&asked](const std::string&, FileSystem::ErrorCode&) {
    asked = true;
    return uint64_t{0};
  };
  LogCapture log;
  HttpCacheCleanupStats stats;
  ASSERT_TRUE(runHttpCacheCleanupPass("", config(0, 0, 1024), hooks, Time::now(), &stats));
  EXPECT_FALSE(asked);
  EXPECT_EQ(stats.fileCount, 0);
  EXPECT_EQ(stats.availableSpace, -1);
  EXPECT_FALSE(log.contains("failed to get available space"));
}

// --- Scheduling --------------------------------------------------------------------------------

TEST(HttpCacheCleanupScheduleTest, DueWhenNeverRunOrAfterManyRequestsOrManyCachedBytes) {
  Flag::setFlagsLoaded();
  using State = HttpCacheCleanupState;
  struct Case {
    const char* name;
    State state;
    uint32_t counter;
    uint32_t mark;
    uint64_t bytes;
    bool byBytes;
    bool due;
  };
  constexpr uint64_t kLimit = 1048576ull * 1024;
  const Case cases[] = {
      {"never scheduled", State::NeverScheduled, 0, 0, 0, false, true},
      {"scheduled", State::Scheduled, 900000, 0, kLimit, true, false},
      {"running", State::Running, 900000, 0, kLimit, true, false},
      {"finished, 50000 since", State::Finished, 50010, 10, 0, false, false},
      {"finished, 50001 since", State::Finished, 50011, 10, 0, false, true},
      {"finished, counter wrapped", State::Finished, 50000, 0xFFFFFF00u, 0, false, true},
      {"bytes reached, rule off", State::Finished, 5, 0, kLimit, false, false},
      {"bytes reached, rule on", State::Finished, 5, 0, kLimit, true, true},
      {"bytes short, rule on", State::Finished, 5, 0, kLimit - 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedFlag byBytes(DFFlag::HttpCacheCleanScheduleBasedOnBytes, c.byBytes);
    EXPECT_EQ(isHttpCacheCleanupDue(c.state, c.counter, c.mark, c.bytes), c.due);
  }
}

// --- Folder sizes --------------------------------------------------------------------------

TEST(HttpCacheCleanupSizesTest, LabelsNameTheFolderOrItsContentProvider) {
  const std::string current = "ContentProvider_" + std::to_string(SystemUtil::getProcessId());
  struct Case {
    std::string folder;
    std::string label;
  };
  const Case cases[] = {
      {"/home/u/.cache/Zorvat-x.1", "dir_home_u__cache_Zorvat_x_1"},
      {"/tmp/" + current, "Cur_ContentProvider"},
      {"/tmp/" + current + "/", "Cur_ContentProvider"},
      {"/tmp/ContentProvider_1", "Old_ContentProvider"},
      {"/tmp/ContentProviderCache", "Old_ContentProvider"},
      {"/tmp/" + current + "/inner", "dir_tmp_" + current + "_inner"},
  };
  for (const Case& c : cases) EXPECT_EQ(cacheDirectorySizeLabel(c.folder), c.label) << c.folder;
}

TEST(HttpCacheCleanupSizesTest, SumsCoverEverySubfolderUnderItsOwnLabelWithoutFollowingLinks) {
  test::TempFolder folder("zvt-cachesizes");
  const std::string root = folder.child("root");
  fs::create_directories(root + "/a/b");
  fs::create_directories(root + "/ContentProvider_1");
  std::ofstream(root + "/top", std::ios::binary) << std::string(100, 'x');
  std::ofstream(root + "/a/one", std::ios::binary) << std::string(20, 'x');
  std::ofstream(root + "/a/b/two", std::ios::binary) << std::string(3, 'x');
  std::ofstream(root + "/ContentProvider_1/old", std::ios::binary) << std::string(7, 'x');
  // A link back up would loop if it were walked.
  fs::create_directory_symlink(root, root + "/a/loop");

  std::map<std::string, uint64_t> sizes;
  EXPECT_EQ(sumCacheDirectorySizes(root, sizes), 130u);
  const std::map<std::string, uint64_t> expected = {
      {cacheDirectorySizeLabel(root), 130},
      {cacheDirectorySizeLabel(root + "/a"), 23},
      {cacheDirectorySizeLabel(root + "/a/b"), 3},
      {"Old_ContentProvider", 7},
  };
  EXPECT_EQ(sizes, expected);

  // A label met twice adds up.
  sumCacheDirectorySizes(root + "/a/b", sizes);
  EXPECT_EQ(sizes[cacheDirectorySizeLabel(root + "/a/b")], 6u);
  std::map<std::string, uint64_t> none;
  EXPECT_EQ(sumCacheDirectorySizes(folder.child("missing"), none), 0u);
  // A shutdown ends the walk at once.
  std::map<std::string, uint64_t> stopped;
  EXPECT_EQ(sumCacheDirectorySizes(root, stopped, [] { return true; }), 0u);
  EXPECT_EQ(stopped.size(), 1u);
}

// --- The client's side, in a forked copy ----------------------------------------------------

// The code a child returns when its temporary root was fixed before the
// fork (a test earlier in the same process asked for it).
constexpr int kRootTaken = 77;

class CleanupObserver : public HttpRequestObserver {
 public:
  void onCacheCleanup(const HttpCacheCleanupStats& stats) override {
    std::lock_guard<std::mutex> hold(mutex_);
    passes_.push_back(stats);
  }
  std::vector<HttpCacheCleanupStats> passes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return passes_;
  }

 private:
  std::mutex mutex_;
  std::vector<HttpCacheCleanupStats> passes_;
};

class DirectorySizesReporter : public HttpClient::StatsReporter {
 public:
  void onNetworkSwitch(HttpNetworkChangeReason) override {}
  void onCacheDirectorySizes(const std::map<std::string, uint64_t>& sizes) override {
    std::lock_guard<std::mutex> hold(mutex_);
    sizes_ = sizes;
    ++reports_;
  }
  int reports() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reports_;
  }
  std::map<std::string, uint64_t> sizes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sizes_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, uint64_t> sizes_;
  int reports_ = 0;
};

using test::eventually;

// Runs `body` in a forked copy whose temporary root lies in `folder`, with
// a client over the scripted transport (made after the flags the body set
// up); `body` gets the client and its cache folder and returns 0 or the
// number of the check that failed.
int inClientChild(const test::TempFolder& folder,
                  const std::function<int(HttpClient&, const std::string&)>& body,
                  const std::function<void(const std::string&)>& before = {}) {
  platform::testing::ScopedEnv cache("XDG_CACHE_HOME", folder.child("cache"));
  // The logs folder that a size report measures is made where it is asked.
  platform::testing::ScopedEnv state("XDG_STATE_HOME", folder.child("state"));
  const int status = platform::testing::waitChild(
      platform::testing::forkChild([&] {
        if (FileSystem::getTempRoot().rfind(folder.path(), 0) != 0) return kRootTaken;
        const std::string http = FileSystem::getCacheDirectory(true, "http");
        if (before) before(http);
        Flag::setFlagsLoaded();
        setHttpTransportFactory(&testing::ScriptTransport::make);
        HttpRequest::setCreateFunction(&testing::ScriptRequest::create);
        // The disk cache's entries stay in memory.
        ZvtStorage::MockStorageInterface store;
        auto client = std::make_unique<HttpClient>(&store);
        if (client->getCacheDirectory() != http) return 90;
        const int result = body(*client, http);
        client.reset();
        return result;
      }),
      120000);
  return platform::testing::exitCodeOf(status);
}

// A thread of this process has the system name `name`.
bool threadNamed(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

std::shared_ptr<HttpRequest> get(const std::string& url) {
  std::shared_ptr<HttpRequest> made = testing::ScriptRequest::create(0);
  made->setUrl(StringSlice(url));
  return made;
}

bool sendAndWait(HttpClient& client, int n = 1) {
  for (int i = 0; i < n; ++i) {
    auto request = get("https://apis.zorvat.com/v1/cleanup/" + std::to_string(i));
    client.send(request, [](HttpError, HttpResponse&) {});
    if (!client.waitForRequest(request, 5000)) return false;
  }
  return true;
}

#define CHECK_OR_RETURN(condition, code) \
  do {                                   \
    if (!(condition)) return (code);     \
  } while (0)

TEST(HttpClientCacheCleanupTest, TheClientMakesItsCacheFolderPrivateOnFirstUse) {
  test::TempFolder folder("zvt-clientcleanup");
  platform::testing::ScopedEnv cache("XDG_CACHE_HOME", folder.child("cache"));
  const int failed = platform::testing::exitCodeOf(platform::testing::waitChild(
      platform::testing::forkChild([&] {
        const std::string root = FileSystem::getTempRoot();
        if (root.rfind(folder.path(), 0) != 0) return kRootTaken;
        if (fs::exists(root + "/http")) return 1;
        ZvtStorage::MockStorageInterface store;
        HttpClient client(&store);
        const std::string http = client.getCacheDirectory();
        if (!fs::equivalent(http, root + "/http")) return 2;
        if ((fs::status(http).permissions() & fs::perms::all) != fs::perms::owner_all) return 3;
        return 0;
      }),
      60000));
  if (failed == kRootTaken) GTEST_SKIP() << "the temporary root was fixed before this test";
  EXPECT_EQ(failed, 0);
}

TEST(HttpClientCacheCleanupTest, TheFirstSendStartsAPassOnItsOwnThread) {
  test::TempFolder folder("zvt-clientcleanup");
  const int failed = inClientChild(folder, [](HttpClient& client, const std::string& http) {
    const ScopedInt delay(DFInt::HttpCacheCleanScheduleAfterMs, 0);
    const ScopedInt minFiles(DFInt::HttpCacheCleanMinFilesRequired, 10);
    const ScopedInt keep(DFInt::HttpCacheCleanMaxFilesToKeep, 5);
    const ScopedFlag sizes(DFFlag::ReportCacheDirSizes, true);
    const ScopedInt always(DFInt::ReportCacheDirSizesHundredthsPercent, 10000);
    const ScopedFlag crossPlatform(FFlag::ReportCacheDirSizesCrossPlatform, true);
    const ScopedChannel cacheLog(DFLog::HttpCache, 6, 6);
    LogCapture log;
    auto observer = std::make_shared<CleanupObserver>();
    client.setRequestObserver(observer);
    auto reporter = std::make_shared<DirectorySizesReporter>();
    client.setStatsReporter(reporter);
    makeFiles(http, 20, 10);

    CHECK_OR_RETURN(client.getCacheCleanupState() == HttpCacheCleanupState::NeverScheduled, 1);
    CHECK_OR_RETURN(sendAndWait(client), 2);
    CHECK_OR_RETURN(
        eventually([&] { return client.getCacheCleanupState() == HttpCacheCleanupState::Finished; },
                   10.0),
        3);
    CHECK_OR_RETURN(namesIn(http) == range(15, 20), 4);
    // The pass reports its time after it says it has finished.
    CHECK_OR_RETURN(
        eventually([&] { return log.contains("[DFLog::HttpCache] Http cache cleanup time: "); },
                   10.0),
        5);
    CHECK_OR_RETURN(log.contains("Triggered cache clean"), 6);
    CHECK_OR_RETURN(dumpThreadNames().find(":HttpClientCacheCleanup") != std::string::npos, 7);
    const std::vector<HttpCacheCleanupStats> passes = observer->passes();
    CHECK_OR_RETURN(passes.size() == 1, 8);
    CHECK_OR_RETURN(passes[0].filesDeleted == 15 && passes[0].fileCount == 20, 9);
    CHECK_OR_RETURN(passes[0].bytesDeleted == 150 && passes[0].reason == "FileCount", 10);
    // The folder sizes under the cache root: the five files left.
    CHECK_OR_RETURN(reporter->reports() == 1, 11);
    CHECK_OR_RETURN(reporter->sizes()[cacheDirectorySizeLabel(http)] == 50, 12);
    // The state is back to finished: the next send schedules nothing.
    CHECK_OR_RETURN(sendAndWait(client), 13);
    CHECK_OR_RETURN(client.getCacheCleanupState() == HttpCacheCleanupState::Finished, 14);
    return 0;
  });
  if (failed == kRootTaken) GTEST_SKIP() << "the temporary root was fixed before this test";
  EXPECT_EQ(failed, 0);
}

TEST(HttpClientCacheCleanupTest, PassesComeAgainAfterManyRequestsOrManyCachedBytes) {
  test::TempFolder folder("zvt-clientcleanup");
  const int failed = inClientChild(folder, [](HttpClient& client, const std::string& http) {
    const ScopedInt delay(DFInt::HttpCacheCleanScheduleAfterMs, 0);
    const ScopedInt minFiles(DFInt::HttpCacheCleanMinFilesRequired, 10);
    const ScopedInt keep(DFInt::HttpCacheCleanMaxFilesToKeep, 5);
    const ScopedInt retryCount(DFInt::HttpCacheRetryCount, 3);
    const auto finished = [&] {
      return eventually(
          [&] { return client.getCacheCleanupState() == HttpCacheCleanupState::Finished; }, 10.0);
    };
    makeFiles(http, 20);
    CHECK_OR_RETURN(sendAndWait(client), 1);
    CHECK_OR_RETURN(finished(), 2);
    CHECK_OR_RETURN(namesIn(http) == range(15, 20), 3);

    // Marked at request counter 1: the sends at counters 1 to 4 come at
    // most 3 requests after it; the one at 5 schedules.
    makeFiles(http, 20, 1, 100);
    CHECK_OR_RETURN(sendAndWait(client, 4), 4);
    CHECK_OR_RETURN(client.getCacheCleanupState() == HttpCacheCleanupState::Finished, 5);
    CHECK_OR_RETURN(sendAndWait(client), 6);
    CHECK_OR_RETURN(finished(), 7);
    CHECK_OR_RETURN(namesIn(http) == range(115, 120), 8);

    // The bytes of answers stored in the cache count only with their rule
    // on.
    const ScopedInt longDelay(DFInt::HttpCacheCleanScheduleAfterMs, 600000);
    const ScopedInt manyRequests(DFInt::HttpCacheRetryCount, 1000000);
    const ScopedInt oneKiB(DFInt::HttpCacheCleanCheckAfterKB, 1);
    testing::ScriptTransport::current()->setResponder(
        [](const std::string& url, const HttpRequest&) {
          if (url.find("/cached/") == std::string::npos) return testing::Answer{};
          return testing::Answer{200, "Cache-Control: max-age=100\r\n", std::string(2048, 'b')};
        });
    const auto storeAnAnswer = [&](const std::string& url) {
      auto request = get(url);
      request->setCachePolicy(1);
      client.send(request, [](HttpError, HttpResponse&) {});
      return client.waitForRequest(request, 5000) &&
             eventually([&] { return client.getCacheAsyncWriter()->pendingCount() == 0; }, 10.0);
    };
    CHECK_OR_RETURN(storeAnAnswer("https://cdn.example.com/cached/off"), 9);
    CHECK_OR_RETURN(sendAndWait(client), 10);
    CHECK_OR_RETURN(client.getCacheCleanupState() == HttpCacheCleanupState::Finished, 11);
    const ScopedFlag byBytes(DFFlag::HttpCacheCleanScheduleBasedOnBytes, true);
    CHECK_OR_RETURN(sendAndWait(client), 12);
    CHECK_OR_RETURN(client.getCacheCleanupState() == HttpCacheCleanupState::Finished, 13);
    CHECK_OR_RETURN(storeAnAnswer("https://cdn.example.com/cached/on"), 14);
    CHECK_OR_RETURN(sendAndWait(client), 15);
    CHECK_OR_RETURN(client.getCacheCleanupState() == HttpCacheCleanupState::Scheduled, 16);
    return 0;
  });
  if (failed == kRootTaken) GTEST_SKIP() << "the temporary root was fixed before this test";
  EXPECT_EQ(failed, 0);
}

TEST(HttpClientCacheCleanupTest, DestroyReturnsPromptlyWhileAPassRuns) {
  struct Case {
    const char* name;
    bool waitForDeletions;
  };
  const Case cases[] = {
      {"right after the pass starts", false},
      {"while the pass deletes files", true},
  };
  constexpr int kFiles = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder folder("zvt-clientcleanup");
    const bool waitForDeletions = c.waitForDeletions;
    const int failed = inClientChild(
        folder,
        [waitForDeletions](HttpClient& client, const std::string& http) {
          const ScopedInt delay(DFInt::HttpCacheCleanScheduleAfterMs, 0);
          const ScopedInt minFiles(DFInt::HttpCacheCleanMinFilesRequired, 100);
          const ScopedInt keep(DFInt::HttpCacheCleanMaxFilesToKeep, 0);
          CHECK_OR_RETURN(sendAndWait(client), 1);
          CHECK_OR_RETURN(
              eventually(
                  [&] { return client.getCacheCleanupState() == HttpCacheCleanupState::Running; },
                  10.0, 0),
              2);
          if (waitForDeletions) {
            CHECK_OR_RETURN(
                eventually([&] { return !fs::exists(http + "/" + fileName(0)); }, 10.0, 0), 3);
            // The system's name of the thread, cut to its 15 characters.
            CHECK_OR_RETURN(threadNamed("HttpClientCache"), 7);
          }
          const double start = Time::now();
          client.destroy();
          const double seconds = Time::now() - start;
          CHECK_OR_RETURN(seconds < 2.0, 4);
          // Joined: the thread has set its last state.
          CHECK_OR_RETURN(client.getCacheCleanupState() == HttpCacheCleanupState::Finished, 5);
          // The pass stopped short of its end.
          CHECK_OR_RETURN(fs::exists(http + "/" + fileName(kFiles - 1)), 6);
          return 0;
        },
        [](const std::string& http) { makeFiles(http, kFiles); });
    if (failed == kRootTaken) GTEST_SKIP() << "the temporary root was fixed before this test";
    EXPECT_EQ(failed, 0);
  }
}

}  // namespace
}  // namespace ZVT
