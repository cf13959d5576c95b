#include "storage/file_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/system_util.h"
#include "platform/process/process_info.h"
#include "platform/process/child_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/event_codes.h"
#include "storage/storage_log.h"
#include "storage/storage_test_util.h"

namespace ZVT::ZvtStorage {
namespace {

namespace fs = std::filesystem;
using platform::testing::forkChild;
using platform::testing::waitChild;
using testutil::contentFor;
using testutil::runProgram;

// The output of a shell command line (pipes and quoting as written).
std::string shellOutput(const std::string& command) {
  return runProgram({"sh", "-c", command}).output;
}

constexpr StorageCategory kHttp = StorageCategory::HTTP;                              // Low
constexpr StorageCategory kPermanent = StorageCategory::ZvtStorageInternalPermanent;  // 5
constexpr StorageCategory kSession = StorageCategory::LocalRuntimeContentStorage;     // 24

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

uint64_t hashOf(const std::string& bytes) { return std::hash<std::string>{}(bytes); }

// A key text whose id begins with the hexadecimal `prefix`.
std::string keyTextWithPrefix(const std::string& prefix, StorageCategory category) {
  for (int i = 0;; ++i) {
    std::string text = "prefix-key-" + std::to_string(i);
    if (StorageKey(text, category).toHex().compare(0, prefix.size(), prefix) == 0) return text;
  }
}

fs::perms modeOf(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

std::vector<fs::path> regularFilesUnder(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path());
  return files;
}

std::vector<std::string> rootTempFiles(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
  return names;
}

void loadFlags() { Flag::setFlagsLoaded(); }

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { DFLog::ZvtStorage.value = 6 | (6 << 8); }
  // A root that the store itself makes, below the test's own folder.
  std::string root() const { return folder_.child("store"); }
  std::unique_ptr<FileCache> make(const std::string& kind = "temp", bool temporary = true,
                                  bool permanent = true) {
    return std::make_unique<FileCache>(root(), kind, temporary, permanent);
  }

  test::TempFolder folder_{"zvt-filecache"};
};

TEST_F(FileCacheTest, LayoutNamesFilesByTheirIdAndKeepsThemOwnerOnly) {
  auto store = make("perm", false, true);
  const std::string httpText = keyTextWithPrefix("ab", kHttp);
  const StorageKey http(httpText, kHttp);
  const StorageKey permanent("a permanent blob", kPermanent);
  const StorageKey session("a session blob", kSession);

  // The name is what BLAKE3 gives for the text and the fixed suffix.
  const std::string b3 = shellOutput("printf '%s%s' '" + httpText +
                                     "' Zaziva-1987-1999 | /usr/bin/b3sum --length 16 --no-names");
  EXPECT_EQ(b3.substr(0, 32), http.toHex());

  EXPECT_FALSE(fs::exists(root() + "/p24"));  // "perm" makes the Permanent folders only
  const uint32_t renameFailures = getEventCount(kEventRenameFailedFirstAttempt);
  ASSERT_TRUE(store->set(http, "http", uint32_t{4}));
  ASSERT_TRUE(store->set(permanent, "perm", uint32_t{4}));
  EXPECT_EQ(getEventCount(kEventRenameFailedFirstAttempt), renameFailures + 1);  // ab missing
  ASSERT_TRUE(store->set(session, "session", uint32_t{7}));
  EXPECT_EQ(getEventCount(kEventRenameFailedFirstAttempt), renameFailures + 2);  // p24 missing

  const std::string httpPath = root() + "/ab/" + http.toHex();
  const std::string permPath = root() + "/p5/" + permanent.toHex();
  const std::string sessionPath = root() + "/p24/" + session.toHex();
  EXPECT_EQ(store->getFilePath(http), httpPath);
  EXPECT_EQ(store->getFilePath(permanent), permPath);
  EXPECT_EQ(store->getFilePath(session), sessionPath);
  EXPECT_EQ(readAll(httpPath), "http");
  EXPECT_EQ(readAll(permPath), "perm");
  EXPECT_EQ(readAll(sessionPath), "session");

  for (const std::string& folder : {root(), root() + "/ab", root() + "/p5", root() + "/p24"})
    EXPECT_EQ(modeOf(folder), fs::perms::owner_all) << folder;
  for (const std::string& file : {httpPath, permPath, sessionPath})
    EXPECT_EQ(modeOf(file), fs::perms::owner_read | fs::perms::owner_write) << file;
  EXPECT_TRUE(rootTempFiles(root()).empty());

  // The temporary part has no category in its names; the category folders
  // give theirs.
  const StorageKeySet all = store->keys();
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, StorageCategory> categories;
  for (const StorageKey& key : all) categories[key.toHex()] = key.getCategory();
  EXPECT_EQ(categories[http.toHex()], StorageCategory::Invalid);
  EXPECT_EQ(categories[permanent.toHex()], kPermanent);
  EXPECT_EQ(categories[session.toHex()], kSession);

  FLog::testing::LogCapture log;
  EXPECT_TRUE(store->keys(kHttp).empty());
  EXPECT_TRUE(
      log.contains("keys(StorageCategory) not supported for non-permanent category: 10 - "));
  EXPECT_EQ(store->keys(kPermanent).size(), 1u);
}

TEST_F(FileCacheTest, ReadsBackByteEqualWholeAndByRange) {
  auto store = make();
  const std::vector<size_t> sizes = {0, 1, 12, 4095, 4096, 65537, 2 * 1024 * 1024};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const StorageKey key("blob-" + std::to_string(i), kHttp);
    const std::string bytes = contentFor(i, sizes[i]);
    ASSERT_TRUE(store->set(key, bytes.data(), static_cast<uint32_t>(bytes.size())));
    const auto whole = store->get(key);
    ASSERT_NE(whole, nullptr) << sizes[i];
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(whole), bytes) << sizes[i];
    EXPECT_EQ(store->size(key), sizes[i]);
    EXPECT_TRUE(store->contains(key));
    if (sizes[i] < 3) continue;
    const uint32_t offset = static_cast<uint32_t>(sizes[i] / 3);
    const uint32_t length = static_cast<uint32_t>(sizes[i] - offset);
    const auto range = store->get(key, offset, length);
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(range), bytes.substr(offset, length));
    EXPECT_EQ(store->get(key, offset, length + 1), nullptr);  // one byte past the end
    std::string copy(length, '\0');
    EXPECT_EQ(store->getBuffer(key, copy.data(), length, offset, length), length);
    EXPECT_EQ(copy, bytes.substr(offset, length));
  }

  // The 12-byte blob: a range past the end gives nothing, a copy what is
  // there; offsets near 2^32 do not wrap.
  const StorageKey twelve("blob-2", kHttp);
  EXPECT_EQ(store->get(twelve, 10, 5), nullptr);
  EXPECT_EQ(store->get(twelve, 0, 0), nullptr);
  EXPECT_EQ(store->get(twelve, std::numeric_limits<uint32_t>::max(), 2), nullptr);
  char destination[8] = {};
  EXPECT_EQ(store->getBuffer(twelve, destination, 8, 10, 5), 2u);
  EXPECT_EQ(std::string(destination, 2), contentFor(2, 12).substr(10, 2));
  EXPECT_EQ(store->getBuffer(twelve, destination, 8), 8u);
  EXPECT_EQ(std::string(destination, 8), contentFor(2, 12).substr(0, 8));

  // The empty blob is present and empty, not absent.
  const StorageKey empty("blob-0", kHttp);
  const auto got = store->get(empty);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->size(), 0u);
  EXPECT_TRUE(store->contains(empty));

  const StorageKey missing("never written", kHttp);
  EXPECT_EQ(store->get(missing), nullptr);
  EXPECT_EQ(store->get(missing, 0, 1), nullptr);
  EXPECT_EQ(store->getBuffer(missing, destination, 8), 0u);
  EXPECT_EQ(store->size(missing), 0u);

  // Parts are joined; an empty part among several is refused, one empty
  // part alone is an empty blob.
  const StorageKey joined("joined", kHttp);
  ASSERT_TRUE(store->set(
      joined, std::vector<StorageInterface::Buffer>{ReadOnlySharedBuffer::fromString("ab"),
                                                    ReadOnlySharedBuffer::fromString("cde")}));
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(store->get(joined)), "abcde");
  EXPECT_FALSE(store->set(StorageKey("refused", kHttp), std::vector<StorageInterface::Buffer>{
                                                            ReadOnlySharedBuffer::fromString("ab"),
                                                            ReadOnlySharedBuffer::emptyBuffer()}));
  EXPECT_FALSE(store->contains(StorageKey("refused", kHttp)));
  ASSERT_TRUE(store->set(StorageKey("one empty", kHttp), std::vector<StorageInterface::Buffer>{
                                                             ReadOnlySharedBuffer::emptyBuffer()}));
  EXPECT_TRUE(store->contains(StorageKey("one empty", kHttp)));
}

TEST_F(FileCacheTest, ReloadedTotalsMatchTheFilesOnDisk) {
  auto store = make();
  uint64_t written = 0;
  for (int i = 0; i < 60; ++i) {
    const StorageCategory category = i % 3 == 0 ? kPermanent : i % 3 == 1 ? kSession : kHttp;
    const std::string bytes = contentFor(i, static_cast<size_t>(i) * 997);
    ASSERT_TRUE(store->set(StorageKey("total-" + std::to_string(i), category), bytes.data(),
                           static_cast<uint32_t>(bytes.size())));
    written += bytes.size();
  }
  // Overwriting and removing adjust the running totals.
  ASSERT_TRUE(store->set(StorageKey("total-2", kHttp), "xy", uint32_t{2}));
  store->remove(StorageKey("total-5", kHttp));
  EXPECT_EQ(store->totalSize(), 0u);  // not trusted before the first reload
  EXPECT_EQ(store->count(), 0u);

  store->reloadStats(true, true, true, true);
  const std::string sizes = shellOutput("find '" + root() + "' -type f -printf '%s\\n'");
  std::istringstream lines(sizes);
  uint64_t files = 0, bytes = 0, size = 0;
  while (lines >> size) {
    ++files;
    bytes += size;
  }
  EXPECT_EQ(files, 59u);
  EXPECT_EQ(store->count(), files);
  EXPECT_EQ(store->totalSize(), bytes);
  EXPECT_LT(bytes, written);

  // Later writes continue from the reloaded figures.
  ASSERT_TRUE(store->set(StorageKey("after", kHttp), "12345", uint32_t{5}));
  EXPECT_EQ(store->count(), files + 1);
  EXPECT_EQ(store->totalSize(), bytes + 5);

  // Within the interval a reload is skipped unless forced.
  writeAll(root() + "/00/" + std::string(32, '0'), "zzz");
  store->reloadStats(false, true, true, true);
  EXPECT_EQ(store->count(), files + 1);
  store->reloadStats(true, true, false, false);  // the temporary part only
  const std::string tempSizes = shellOutput("find '" + root() + "' -path '" + root() +
                                            "/p*' -prune -o -type f -printf '%s\\n' | wc -l");
  EXPECT_EQ(store->count(), std::stoul(tempSizes));

  RollingStats rolling;
  store->collectCategoryStats(rolling);
  const auto index5 = static_cast<size_t>(kPermanent), index24 = static_cast<size_t>(kSession);
  EXPECT_EQ(rolling.entryCountByCategory[index5], 20);
  EXPECT_EQ(rolling.externalCountByCategory[index24], 20);
  EXPECT_EQ(static_cast<uint64_t>(rolling.totalBytesByCategory[index5]), store->size(kPermanent));
  RollingStats sessionOnly;
  sessionOnly.entryCountByCategory[index5] = 77;
  store->collectSessionScopedCategoryStats(sessionOnly);
  EXPECT_EQ(sessionOnly.entryCountByCategory[index5], 77);
  EXPECT_EQ(sessionOnly.entryCountByCategory[index24], 20);
}

TEST_F(FileCacheTest, ClearKeepsTheCategoryFoldersUnlessAskedToEmptyThem) {
  auto store = make();
  const StorageKey http("http", kHttp), permanent("perm", kPermanent), session("sess", kSession);
  ASSERT_TRUE(store->set(http, "1", uint32_t{1}));
  ASSERT_TRUE(store->set(permanent, "2", uint32_t{1}));
  ASSERT_TRUE(store->set(session, "3", uint32_t{1}));
  for (const std::string folder : {"", "/00", "/ff", "/p5"})
    EXPECT_EQ(modeOf(root() + folder), fs::perms::owner_all) << folder;
  writeAll(root() + "/stray", "stray");
  store->reloadStats(true, true, true, true);
  ASSERT_EQ(store->count(), 3u);

  store->clear(false);
  EXPECT_EQ(store->count(), 0u);
  EXPECT_FALSE(store->contains(http));
  EXPECT_FALSE(fs::exists(root() + "/stray"));
  EXPECT_TRUE(fs::is_directory(root() + "/" + http.toHex().substr(0, 2)));
  EXPECT_TRUE(store->contains(permanent));
  EXPECT_TRUE(store->contains(session));

  store->clear(true);
  EXPECT_FALSE(store->contains(permanent));
  EXPECT_FALSE(store->contains(session));
  EXPECT_TRUE(fs::is_directory(root() + "/p5"));
  EXPECT_TRUE(fs::is_directory(root() + "/p24"));
  EXPECT_EQ(modeOf(root() + "/p24"), fs::perms::owner_all);
  EXPECT_TRUE(regularFilesUnder(root()).empty());
}

TEST_F(FileCacheTest, ConcurrentWritersNeverShareATemporaryFile) {
  auto store = make();
  constexpr int kThreads = 4, kPerThread = 150;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t seed = static_cast<uint64_t>(t) * 1000 + static_cast<uint64_t>(i);
        const std::string bytes = contentFor(seed, 1000 + seed);
        failures[t] += !store->set(StorageKey("thread-" + std::to_string(seed), kHttp),
                                   bytes.data(), static_cast<uint32_t>(bytes.size()));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const uint64_t seed = static_cast<uint64_t>(t) * 1000 + static_cast<uint64_t>(i);
      ASSERT_EQ(ReadOnlySharedBuffer::toStringView(
                    store->get(StorageKey("thread-" + std::to_string(seed), kHttp))),
                contentFor(seed, 1000 + seed))
          << seed;
    }
  }
  EXPECT_TRUE(rootTempFiles(root()).empty());
  store->reloadStats(true, true, true, true);
  EXPECT_EQ(store->count(), static_cast<uint32_t>(kThreads * kPerThread));
}

TEST_F(FileCacheTest, ClearUnlinksALinkToAFolderWithoutWalkingIntoIt) {
  auto store = make();
  const std::string outside = folder_.child("outside");
  fs::create_directory(outside);
  writeAll(outside + "/keep", "keep");
  fs::create_directory_symlink(outside, root() + "/00/link");
  store->clear(false);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() + "/00/link")));
  EXPECT_EQ(readAll(outside + "/keep"), "keep");
}

TEST_F(FileCacheTest, NoDirectoryAttemptsStillWritesThroughTheFallbacks) {
  FInt::FileCacheDirAttemptCount.value = 0;
  fs::create_directory(root());
  {
    auto store = make();
    EXPECT_TRUE(store->isGood());
    EXPECT_FALSE(fs::exists(root() + "/00"));
    const StorageKey http("fallback", kHttp), permanent("fallback-perm", kPermanent);
    ASSERT_TRUE(store->set(http, "abc", uint32_t{3}));
    ASSERT_TRUE(store->set(permanent, "def", uint32_t{3}));
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(store->get(http)), "abc");
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(store->get(permanent)), "def");
    EXPECT_EQ(modeOf(root() + "/" + http.toHex().substr(0, 2)), fs::perms::owner_all);
  }
  // Without a root only a SessionScoped write makes it.
  const std::string missing = folder_.child("missing");
  FileCache store(missing, "session_scoped", false, false);
  EXPECT_TRUE(store.isGood());
  EXPECT_FALSE(store.set(StorageKey("no root", kHttp), "x", uint32_t{1}));
  EXPECT_EQ(store.getLastError(), "Failed to create tmp file");
  ASSERT_TRUE(store.set(StorageKey("session", kSession), "x", uint32_t{1}));
  EXPECT_EQ(modeOf(missing), fs::perms::owner_all);
  EXPECT_TRUE(store.contains(StorageKey("session", kSession)));
  FInt::FileCacheDirAttemptCount.value = 3;
}

TEST_F(FileCacheTest, LowDiskGuardRefusesOrdinaryWritesAndCachesItsAnswer) {
  loadFlags();
  auto store = make();
  const StorageKey http("guarded", kHttp), permanent("guarded-perm", kPermanent);
  EXPECT_FALSE(store->isLowDiskSpace());  // guard off

  DFFlag::FileCacheGuardLowDiskSpace.word = 1;
  // More than any disk has free: the volume counts as low.
  DFInt::FileCacheMinDiskSpaceForWriteMB.value = std::numeric_limits<int32_t>::max();
  const uint32_t refused = getEventCount(kEventWriteSkippedLowDisk);
  FLog::testing::LogCapture log;
  EXPECT_FALSE(store->set(http, "x", uint32_t{1}));
  EXPECT_EQ(getEventCount(kEventWriteSkippedLowDisk), refused + 1);
  EXPECT_TRUE(log.contains("FileCache::set [BLOCKED] low disk space, skipping write for key " +
                           http.toHex()));
  EXPECT_FALSE(store->contains(http));
  EXPECT_TRUE(store->set(permanent, "x", uint32_t{1}));  // Permanent blobs are written anyway
  EXPECT_TRUE(store->contains(permanent));

  // Within 30 seconds the first answer stands, for every instance.
  DFInt::FileCacheMinDiskSpaceForWriteMB.value = 0;
  FileCache other(folder_.child("other"), "temp", true, false);
  EXPECT_TRUE(other.isLowDiskSpace());
  EXPECT_FALSE(store->set(http, "x", uint32_t{1}));
  // A new check then finds enough space.
  DFInt::FileCacheGuardCheckIntervalSec.value = 0;
  EXPECT_TRUE(store->set(http, "x", uint32_t{1}));
  EXPECT_FALSE(store->isLowDiskSpace());

  DFInt::FileCacheGuardCheckIntervalSec.value = 30;
  DFInt::FileCacheMinDiskSpaceForWriteMB.value = 50;
}

TEST_F(FileCacheTest, SetFromFileConsumesTheFileWhetherOrNotItIsKept) {
  auto store = make();
  store->reloadStats(true, true, true, true);
  const StorageKey key("from-file", kHttp);

  // A missing file changes nothing.
  EXPECT_FALSE(store->setFromFile(key, folder_.child("nothing")));
  EXPECT_EQ(store->count(), 0u);

  const std::string source = folder_.child("source");
  writeAll(source, "content");
  ASSERT_TRUE(store->setFromFile(key, source));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(store->get(key)), "content");
  EXPECT_EQ(store->count(), 1u);
  EXPECT_EQ(store->totalSize(), 7u);

  // A source whose size cannot be read goes too, and the totals are as
  // before.
  const std::string folderSource = folder_.child("a-folder");
  fs::create_directory(folderSource);
  EXPECT_FALSE(store->setFromFile(StorageKey("unreadable", kHttp), folderSource));
  EXPECT_FALSE(fs::exists(folderSource));
  EXPECT_EQ(store->count(), 1u);
  EXPECT_EQ(store->totalSize(), 7u);

  // A destination that cannot be made: rename and copy fail, the source
  // still goes.
  const StorageKey blocked(keyTextWithPrefix("c7", kHttp), kHttp);
  fs::remove(root() + "/c7");
  writeAll(root() + "/c7", "a file where the folder should be");
  writeAll(source, "again");
  const uint32_t bothFailed = getEventCount(kEventRenameAndCopyFailed);
  EXPECT_FALSE(store->setFromFile(blocked, source));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(getEventCount(kEventRenameAndCopyFailed), bothFailed + 1);
  // The same failure through a write leaves no temporary file.
  EXPECT_FALSE(store->set(blocked, "x", uint32_t{1}));
  EXPECT_TRUE(rootTempFiles(root()).empty());
}

TEST_F(FileCacheTest, SelfTestLeavesNothingBehind) {
  auto store = make();
  EXPECT_TRUE(store->selfTest());
  EXPECT_EQ(store->getLastError(), "");
  EXPECT_TRUE(regularFilesUnder(root()).empty());
}

TEST_F(FileCacheTest, InvalidNamesAreCountedAndSkippedOrRemovedByTheFlag) {
  loadFlags();
  auto store = make();
  const std::string odd = root() + "/00/abcdef";
  ASSERT_TRUE(store->set(StorageKey(keyTextWithPrefix("01", kHttp), kHttp), "v", uint32_t{1}));
  writeAll(odd, "123456");

  FLog::testing::LogCapture log;
  EXPECT_EQ(store->getSubDirSize(root() + "/00"), std::make_pair(int32_t{1}, int64_t{6}));
  EXPECT_EQ(store->keys().size(), 1u);
  EXPECT_TRUE(log.contains("getSubDirFileNames, found file with invalid hash: " + odd));
  EXPECT_TRUE(fs::exists(odd));

  DFFlag::FileCacheRemoveInvalidFiles.word = 1;
  EXPECT_EQ(store->getSubDirSize(root() + "/00"), std::make_pair(int32_t{0}, int64_t{0}));
  EXPECT_FALSE(fs::exists(odd));
  writeAll(odd, "123456");
  EXPECT_EQ(store->keys().size(), 1u);
  EXPECT_FALSE(fs::exists(odd));
  DFFlag::FileCacheRemoveInvalidFiles.word = 0;
}

TEST_F(FileCacheTest, CleanupTrimsTheTemporaryPartToTheCapacity) {
  auto store = make();
  for (int i = 0; i < 40; ++i) {
    const std::string bytes = contentFor(i, 10000);
    ASSERT_TRUE(store->set(StorageKey("c-" + std::to_string(i), kHttp), bytes.data(),
                           static_cast<uint32_t>(bytes.size())));
  }
  ASSERT_TRUE(store->set(StorageKey("kept", kPermanent), "p", uint32_t{1}));

  FLog::testing::LogCapture log;
  CleanupStats under;
  store->cleanup(1000000, under);
  EXPECT_EQ(under.totalBytesBefore, 400000u);
  EXPECT_EQ(under.bytesRemoved, 0u);
  EXPECT_EQ(under.totalBytesAfter, 400000u);
  EXPECT_TRUE(log.contains("capacity: 1000000 bytes, diff: 600000"));

  CleanupStats over;
  store->cleanup(200000, over);
  EXPECT_GE(over.bytesRemoved, 200000u);
  EXPECT_LE(over.totalBytesAfter, 200000u);
  EXPECT_EQ(over.totalBytesAfter, 400000u - over.bytesRemoved);
  EXPECT_EQ(static_cast<uint64_t>(over.fileCountAfter), over.totalBytesAfter / 10000);
  EXPECT_TRUE(store->contains(StorageKey("kept", kPermanent)));
}

TEST_F(FileCacheTest, ConstructionRemovesOnlyStaleTemporaryFiles) {
  fs::create_directory(root());
  const int ended = forkChild([] { return 0; });
  ASSERT_GT(ended, 0);
  waitChild(ended);
  const int64_t self = SystemUtil::getProcessId();
  const int64_t selfStart = platform::processStartTime(self);
  ASSERT_GT(selfStart, 0);
  const std::string live = FileCache::tempFileName(self, selfStart, 17);
  const std::string old = FileCache::tempFileName(self, selfStart, 18);
  // An earlier process that had this process's id.
  const std::string earlier = FileCache::tempFileName(self, selfStart - 1, 19);
  const std::string dead = FileCache::tempFileName(ended, selfStart, 3);
  // An earlier release's names go by their age alone.
  const std::string legacy = "tmp-" + std::to_string(ended) + "000003.tmp";
  const std::string oldLegacy = "tmp-" + std::to_string(ended) + "000004.tmp";
  const std::vector<std::string> notOurs = {"someone-else.tmp", "tmp-12ab.tmp", "tmp-1-2-xyz.tmp",
                                            "tmp-1-2-0123456789abcdeF.tmp", "tmp--1-.tmp"};
  std::vector<std::string> planted = {live, old, earlier, dead, legacy, oldLegacy};
  planted.insert(planted.end(), notOurs.begin(), notOurs.end());
  for (const std::string& name : planted) writeAll(root() + "/" + name, "partial");
  for (const std::string& name : {old, oldLegacy})
    fs::last_write_time(root() + "/" + name,
                        fs::file_time_type::clock::now() - std::chrono::hours(2));

  auto store = make();
  std::vector<std::string> left = rootTempFiles(root());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {live, legacy};
  expected.insert(expected.end(), notOurs.begin(), notOurs.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// Whatever is at a temporary name that this process's writes would take
// (a file, a link planted there) is passed over and left as it is: it may
// be another writer's file in flight.
TEST_F(FileCacheTest, WritesPassOverWhatIsAtTheirTemporaryNames) {
  auto store = make();
  const int64_t self = SystemUtil::getProcessId();
  const int64_t selfStart = platform::processStartTime(self);
  const std::string outside = folder_.child("outside");
  writeAll(outside, "not the store's");
  constexpr uint64_t kFirst = 0xfffffffffffffff0u;  // the numbers wrap on
  std::vector<std::string> taken;
  for (uint64_t n = 0; n < 64; ++n) {
    // Every other name, and a run longer than the attempts of one write.
    if (n % 2 == 1 && (n < 40 || n > 40 + FileCache::kTempNameAttempts)) continue;
    taken.push_back(FileCache::tempFileName(self, selfStart, kFirst + n));
    const std::string path = root() + "/" + taken.back();
    if (n % 4 == 0)
      writeAll(path, "in flight");
    else
      fs::create_symlink(outside, path);
  }
  FileCache::setNextTempFileNumberForTest(kFirst);
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string bytes = "blob " + std::to_string(i);
    const StorageKey key("left-behind-" + std::to_string(i), kHttp);
    if (!store->set(key, bytes.data(), static_cast<uint32_t>(bytes.size()))) {
      ++refused;
      EXPECT_EQ(store->getLastError(), "Failed to create tmp file");
      continue;
    }
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(store->get(key)), bytes);
  }
  // Only the write that met more taken names in a row than it tries.
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(readAll(outside), "not the store's");
  std::vector<std::string> left = rootTempFiles(root());
  std::sort(left.begin(), left.end());
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(left, taken);
  for (const std::string& name : taken) {
    if (!fs::is_symlink(root() + "/" + name)) {
      EXPECT_EQ(readAll(root() + "/" + name), "in flight");
    }
  }
}

// The crash proof's blob sizes: 20 of up to 1 MiB, then 32 MiB ones, whose
// writes last long enough for the kill to land inside one.
size_t crashBlobSize(uint64_t i) {
  return i < 20 ? 1 + (i * 7919) % (1024 * 1024) : (32u << 20) + i;
}

// The writer of the crash proof: blobs under keys "crash-N", each recorded
// (N and its hash) only once set returned true.
int crashWriter(const std::string& root, const std::string& record) {
  FileCache store(root, "temp", true, false);
  std::FILE* out = std::fopen(record.c_str(), "w");
  if (out == nullptr) return 2;
  for (uint64_t i = 0;; ++i) {
    const std::string bytes = contentFor(i, crashBlobSize(i));
    if (!store.set(StorageKey("crash-" + std::to_string(i), kHttp), bytes.data(),
                   static_cast<uint32_t>(bytes.size())))
      return 3;
    std::fprintf(out, "%llu %llu\n", static_cast<unsigned long long>(i),
                 static_cast<unsigned long long>(hashOf(bytes)));
    std::fflush(out);
  }
}

TEST_F(FileCacheTest, AKilledWriterLeavesOnlyCompleteBlobsAndItsTemporaryFilesGo) {
  DFLog::ZvtStorage.value = 6 | (3 << 8);
  const std::string record = folder_.child("record");
  writeAll(record, "");
  const std::string storeRoot = root();
  const int child = forkChild([&] { return crashWriter(storeRoot, record); });
  ASSERT_GT(child, 0);
  // Let it publish some blobs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto recordedLines = [&] {
    const std::string text = readAll(record);
    return std::count(text.begin(), text.end(), '\n');
  };
  while (recordedLines() < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Kill it mid-write: as soon as a temporary file of its shows.
  while (rootTempFiles(storeRoot).empty() && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(SystemUtil::killProcess(child));
  const int status = waitChild(child, 10000);
  ASSERT_TRUE(platform::testing::killedBySignal(status)) << status;

  std::map<uint64_t, uint64_t> recorded;
  std::istringstream lines(readAll(record));
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long long i = 0, hash = 0;
    if (std::sscanf(line.c_str(), "%llu %llu", &i, &hash) == 2) recorded[i] = hash;
  }
  ASSERT_GE(recorded.size(), 20u);
  const uint64_t last = recorded.rbegin()->first;
  std::map<std::string, uint64_t> indexOfName;
  for (uint64_t i = 0; i <= last + 2; ++i)
    indexOfName[StorageKey("crash-" + std::to_string(i), kHttp).toHex()] = i;

  // Every blob under a name is complete: recorded ones match their record,
  // the one in flight (if it got published) matches what it was to hold.
  size_t published = 0;
  for (const fs::path& file : regularFilesUnder(storeRoot)) {
    const std::string name = file.filename().string();
    if (name.size() != 32) continue;
    ++published;
    ASSERT_TRUE(indexOfName.count(name)) << name;
    const uint64_t i = indexOfName[name];
    const std::string bytes = readAll(file);
    EXPECT_EQ(bytes, contentFor(i, crashBlobSize(i))) << i;
    if (recorded.count(i)) {
      EXPECT_EQ(hashOf(bytes), recorded[i]) << i;
    }
  }
  EXPECT_GE(published, recorded.size());
  EXPECT_LE(published, recorded.size() + 1);

  // The dead writer's temporary files go with the next construction; one is
  // planted under its process id in case the kill fell between writes.
  writeAll(storeRoot + "/" + FileCache::tempFileName(child, 1, 999999), "partial");
  FileCache next(storeRoot, "temp", true, false);
  EXPECT_TRUE(rootTempFiles(storeRoot).empty());
}

// The blobs of the in-flight tests: long enough in writing to be caught
// there.
constexpr size_t kInFlightBlobSize = 16u << 20;

// Writes blobs of kInFlightBlobSize under one key until the file `stop`
// exists (at most 64); the count of writes that failed.
int inFlightWriter(const std::string& root, const std::string& stop) {
  FileCache store(root, "temp", true, false);
  int failures = 0;
  for (uint64_t i = 0; i < 64 && !fs::exists(stop); ++i) {
    const std::string bytes = contentFor(i, kInFlightBlobSize);
    failures += !store.set(StorageKey("in-flight", kHttp), bytes.data(),
                           static_cast<uint32_t>(bytes.size()));
  }
  return std::min(failures, 100);
}

// Stops the process `pid` while a temporary file of a write is in the root:
// the names of the root's temporary files then. Empty when none showed
// before the deadline; the process then runs on.
std::vector<std::string> stopMidWrite(int pid, const std::string& root,
                                      std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (rootTempFiles(root).empty()) continue;
    if (!platform::testing::stopProcess(pid)) return {};
    std::vector<std::string> names = rootTempFiles(root);
    if (!names.empty()) return names;
    platform::testing::continueProcess(pid);
  }
  return {};
}

// A forked copy of a process that has written goes on naming its
// temporary files apart from the process it was copied from: writes of the
// one never take over the other's file in flight.
TEST_F(FileCacheTest, AForkedWriterAndItsParentNeverShareATemporaryFile) {
  DFLog::ZvtStorage.value = 6 | (3 << 8);
  const std::string storeRoot = root();
  const std::string stop = folder_.child("stop");
  FileCache store(storeRoot, "temp", true, false);
  ASSERT_TRUE(store.set(StorageKey("before-fork", kHttp), "first", uint32_t{5}));
  const int child = forkChild([&] { return inFlightWriter(storeRoot, stop); });
  ASSERT_GT(child, 0);
  const std::vector<std::string> inFlight =
      stopMidWrite(child, storeRoot, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_FALSE(inFlight.empty());

  // Whatever the child had written before, its next names are not among
  // the parent's next ones.
  for (int i = 0; i < 200; ++i) {
    const std::string bytes = "parent " + std::to_string(i);
    ASSERT_TRUE(store.set(StorageKey("parent-" + std::to_string(i), kHttp), bytes.data(),
                          static_cast<uint32_t>(bytes.size())))
        << i;
  }
  for (const std::string& name : inFlight) EXPECT_TRUE(fs::exists(storeRoot + "/" + name)) << name;

  writeAll(stop, "");
  ASSERT_TRUE(platform::testing::continueProcess(child));
  const int status = waitChild(child, 120000);
  ASSERT_TRUE(platform::testing::exitedNormally(status)) << status;
  EXPECT_EQ(platform::testing::exitCodeOf(status), 0) << "writes of the child that failed";
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(
                  store.get(StorageKey("parent-" + std::to_string(i), kHttp))),
              "parent " + std::to_string(i));
  EXPECT_EQ(store.size(StorageKey("in-flight", kHttp)), kInFlightBlobSize);
  EXPECT_TRUE(rootTempFiles(storeRoot).empty());
}

// A new instance keeps the temporary file of a writer that runs, whichever
// process the writer was copied from and whether that one still runs, and
// however many writes the writer has made, and removes it once the writer
// is gone.
TEST_F(FileCacheTest, ANewInstanceKeepsARunningWritersTemporaryFileAndRemovesItOnceItIsGone) {
  DFLog::ZvtStorage.value = 6 | (3 << 8);
  const std::string storeRoot = root();
  const std::string stop = folder_.child("stop");
  const std::string writerPid = folder_.child("writer-pid");
  fs::create_directories(storeRoot);
  // A process that writes once, starts the writer as a copy of itself and
  // ends: the writer runs on with no parent of its own.
  const int middle = forkChild([&] {
    FileCache store(storeRoot, "temp", true, false);
    if (!store.set(StorageKey("middle", kHttp), "middle", uint32_t{6})) return 2;
    const int writer = forkChild([&] {
      // Its writes go on past a million.
      FileCache::setNextTempFileNumberForTest(999999);
      return inFlightWriter(storeRoot, stop);
    });
    if (writer <= 0) return 3;
    writeAll(writerPid, std::to_string(writer));
    return 0;
  });
  ASSERT_GT(middle, 0);
  ASSERT_EQ(platform::testing::exitCodeOf(waitChild(middle, 30000)), 0);
  const int writer = std::stoi(readAll(writerPid));
  ASSERT_GT(writer, 0);
  struct KillAtEnd {
    int pid;
    ~KillAtEnd() { SystemUtil::killProcess(pid); }
  } killAtEnd{writer};

  const std::vector<std::string> inFlight =
      stopMidWrite(writer, storeRoot, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_FALSE(inFlight.empty());
  { FileCache again(storeRoot, "temp", true, false); }
  for (const std::string& name : inFlight) EXPECT_TRUE(fs::exists(storeRoot + "/" + name)) << name;

  // Killed mid-write, its temporary file goes with the next instance.
  ASSERT_TRUE(SystemUtil::killProcess(writer));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (platform::processStartTime(writer) >= 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  { FileCache after(storeRoot, "temp", true, false); }
  EXPECT_TRUE(rootTempFiles(storeRoot).empty());
}

TEST_F(FileCacheTest, AnotherInstanceStartingOverTheRootDoesNotBreakRunningWrites) {
  DFLog::ZvtStorage.value = 6 | (3 << 8);
  const std::string storeRoot = root();
  FileCache first(storeRoot, "temp", true, false);
  const int writer = forkChild([&] {
    FileCache store(storeRoot, "temp", true, false);
    int failures = 0;
    for (uint64_t i = 0; i < 400; ++i) {
      const std::string bytes = contentFor(i, 64 * 1024 + i);
      failures += !store.set(StorageKey("shared-" + std::to_string(i), kHttp), bytes.data(),
                             static_cast<uint32_t>(bytes.size()));
    }
    return std::min(failures, 100);
  });
  ASSERT_GT(writer, 0);
  int status = 0, constructions = 0;
  while (platform::testing::reapIfEnded(writer, &status) == 0) {
    FileCache again(storeRoot, "temp", true, false);
    ++constructions;
  }
  EXPECT_GT(constructions, 0);
  ASSERT_TRUE(platform::testing::exitedNormally(status));
  EXPECT_EQ(platform::testing::exitCodeOf(status), 0);
  for (uint64_t i = 0; i < 400; ++i)
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(
                  first.get(StorageKey("shared-" + std::to_string(i), kHttp))),
              contentFor(i, 64 * 1024 + i))
        << i;
}

}  // namespace
}  // namespace ZVT::ZvtStorage
