// The storage subsystem as callers meet it: one store for everyone, built
// once, with its start-up repairs of the database files and its teardown.
#include "storage/zvt_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/database.h"
#include "storage/database_lock.h"
#include "storage/event_codes.h"
#include "storage/file_cache.h"
#include "storage/mem_cache.h"
#include "storage/sqlite_cache.h"
#include "base/runtime/time.h"
#include "storage/storage_cleanup.h"
#include "storage/storage_log.h"
#include "storage/storage_test_util.h"
#include "storage/storage_utils.h"

namespace ZVT::ZvtStorage {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using testutil::ScopedInt;

// A fresh home for the store: base computes its folders once per process,
// so every test sets them before its first storage call.
class SubsystemTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so folder_ exists before its child
  // paths go into the two environment variables. Each test also needs a process of its own: after
  // a shutdown the subsystem hands out a store that is not good, and a start cannot be repeated.
  SubsystemTest()
      : cache_("XDG_CACHE_HOME", folder_.child("cache")),
        data_("XDG_DATA_HOME", folder_.child("data")) {}

  // Once a test has called this, the process and the children it forks afterwards work on the same
  // database path. A test whose children choose their own profile must not call it first.
  std::string dbPath() const { return getDatabaseDirectory() + "/" + kDatabaseFileName; }

  // Stays the first member: the two overrides below take their paths from it, and as members are
  // destroyed in reverse order, they are gone before the folder is.
  test::TempFolder folder_{"zvt-subsystem"};
  ScopedEnv cache_;
  ScopedEnv data_;
};

// Makes a file of `size` bytes from one written byte and a resize, so that sizes above a gigabyte
// cost little time or disk where the file system supports holes. The byte is there because
// resize_file needs an existing file; what follows it reads as zeros.
void writeSparse(const std::string& path, uint64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  { std::ofstream(path, std::ios::binary).put('x'); }
  fs::resize_file(path, size);
}

// Runs `body` in a forked copy, where the subsystem can start afresh; the
// body's result names the check that failed (0: all held).
int inChild(const std::function<int()>& body) {
  // The child inherits the parent's memory, including flags already set, but what it changes stays
  // its own. Expectations that fail in the child do not reach the parent's test result, which is
  // why bodies return a number; it has to fit the eight bits of an exit status.
  const int pid = platform::testing::forkChild(body);
  return platform::testing::exitCodeOf(platform::testing::waitChild(pid, 120000));
}

// Points a forked child's store at the profile `home`; before its first
// storage call, as the folders are computed once.
void useProfile(const std::string& home) {
  ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
}

// Process and index both go into the name, as in "entry-1-7", so two writers never share a key and
// a reader in a third process can rebuild each one.
StorageKey entryKey(int process, int i) {
  return StorageKey("entry-" + std::to_string(process) + "-" + std::to_string(i),
                    StorageCategory::HTTP);
}

// Derived from the same two numbers as the key, so a reader can recompute the expected value
// without being told it. Entry 7 of process 1 uses seed 100007; seeds stay distinct while i is
// below 100000. Lengths run from 300 to 1199 bytes: i = 950 gives 300 + 50 = 350.
std::string entryValue(int process, int i) {
  return testutil::contentFor(uint64_t(process) * 100000 + uint64_t(i), 300 + size_t(i) % 900);
}

// Has to run where nothing has marked the flags as loaded yet. The same call is made before and
// after loading: the first answers null, and the later one must still be able to build the store.
TEST_F(SubsystemTest, BeforeTheFlagsLoadTheAnswerIsNullAndNothingIsCached) {
  FLog::testing::LogCapture log;
  EXPECT_EQ(ZvtStorage::getStorageInterface("http-read"), nullptr);
  EXPECT_FALSE(ZvtStorage::isInitialized());
  EXPECT_TRUE(log.contains(
      "ZvtStorage::getStorageInterface called before fast flags are loaded by http-read"));
  // A null label is legal and shows up in the log as the word "null".
  EXPECT_EQ(ZvtStorage::getStorageInterface(nullptr), nullptr);
  EXPECT_TRUE(log.contains("loaded by null"));

  Flag::setFlagsLoaded();
  StorageInterface* store = ZvtStorage::getStorageInterface("http-read");
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->isGood());
  EXPECT_TRUE(ZvtStorage::isInitialized());
  // Compares just the ten letters of the outer store's name; the inner stores follow in
  // parentheses and depend on the flags.
  EXPECT_EQ(store->name().substr(0, 10), "MultiCache");
  ZvtStorage::shutdown();
}

// One thread wins the start-up lock and builds the store while the other seven wait. The test then
// checks the pointer, the log and the wait counter, and finally what a caller gets after shutdown.
TEST_F(SubsystemTest, EightThreadsAskingAtOnceGetOnePointerAndOneInit) {
  Flag::setFlagsLoaded();
  // A slow start keeps every other caller waiting on the lock.
  ScopedInt slow(FInt::ZvtStorageSlowInitDelayMS, 300);
  FLog::testing::LogCapture log;
  constexpr int kThreads = 8;
  // Releases the threads together, so that all of them ask well within the 300 ms of the slowed
  // start.
  std::barrier start(kThreads);
  // Sized up front: each thread writes its own element, so no lock is needed, and the joins make
  // the results visible here.
  std::vector<StorageInterface*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = ZvtStorage::getStorageInterface("http-write");
    });
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(std::set<StorageInterface*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(log.count("ZvtStorage::init [DONE]"), 1u);
  // Eight callers less the one that initialises leaves 7 that waited. Without the slow start a
  // late thread could find the store ready and not be counted.
  EXPECT_EQ(getEventCount(kEventWaitedForInit), uint32_t{kThreads - 1});
  EXPECT_TRUE(seen[0]->isGood());

  const StorageKey key("one-store", StorageCategory::ZvtStorageInternalLow);
  // Written through one thread's pointer and read through another's, which shows a shared store
  // and not merely equal addresses.
  EXPECT_TRUE(seen[3]->set(key, "abc", uint32_t{3}));
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(seen[5]->get(key)), "abc");

  ZvtStorage::shutdown();
  // After shutdown a caller gets a different, non-null store that reports itself as not good, so
  // callers need no null check for this case. The old pointer is compared but no longer
  // dereferenced.
  StorageInterface* after = ZvtStorage::getStorageInterface("http-read");
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, seen[0]);
  EXPECT_FALSE(after->isGood());
  EXPECT_TRUE(ZvtStorage::isDestroyed());
}

// Each half runs in a child because the store is chosen once per process, at the first request.
TEST_F(SubsystemTest, DebugFlagsHandOutTheNullOrTheMockStore) {
  Flag::setFlagsLoaded();
  EXPECT_EQ(
      inChild([] {
        // Both flags are set on purpose: the null store must win over the mock. It calls itself
        // good and yet refuses the write.
        FFlag::DebugZvtStorageNullCache.word = 1;
        FFlag::DebugZvtStorageMockCache.word = 1;
        StorageInterface* store = ZvtStorage::getStorageInterface("http-write");
        if (store == nullptr || store->name() != "NullCache") return 1;
        if (!store->isGood()) return 2;
        if (store->set(StorageKey("k", StorageCategory::ZvtStorageInternalLow), "v", uint32_t{1}))
          return 3;
        return 0;
      }),
      0);
  // The flags set in the first child ended with it, so here the mock flag stands alone.
  EXPECT_EQ(inChild([] {
              FFlag::DebugZvtStorageMockCache.word = 1;
              StorageInterface* store = ZvtStorage::getStorageInterface("http-write");
              if (store == nullptr || store->name() != "MockStorageInterface") return 1;
              const StorageKey key("k", StorageCategory::ZvtStorageInternalLow);
              if (!store->set(key, "v", uint32_t{1}) || !store->contains(key)) return 2;
              return 0;
            }),
            0);
}

// One start on prepared files. `removed` is compared with storageReset() and decides which size
// the database must have afterwards; `counter` names the one event that may have been counted.
struct DatabaseFilesCase {
  const char* name;
  uint64_t dbBytes;   // 0: no database file
  uint64_t walBytes;  // 0: no log file
  bool removed;
  uint32_t counter;  // the event counted, 0 for none
};

// Pins the limits from both sides: a database of 1024 MiB stays and one of 1025 MiB goes, so the
// limit itself is still allowed. A log can condemn the database by its own size, or by having no
// database beside it.
TEST_F(SubsystemTest, OversizedAndStrayDatabaseFilesAreRemovedAtStart) {
  Flag::setFlagsLoaded();
  const std::string db = dbPath();
  const DatabaseFilesCase cases[] = {
      {"database over the limit", 1025 * kMiB, 0, true, kEventOversizedDatabaseDeleted},
      {"database at the limit", 1024 * kMiB, 0, false, 0},
      {"log over the limit", kMiB, 129 * kMiB, true, kEventOversizedDatabaseDeleted},
      {"log without its database", 0, 10 * kMiB, true, kEventStrayWalDeleted},
  };
  for (const DatabaseFilesCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so what the previous one left has to go first.
    removeDatabaseFiles(getDatabaseDirectory());
    fs::create_directories(getDatabaseDirectory());
    if (c.dbBytes != 0) {
      // A real database, grown sparsely to its size, so that a kept one opens.
      ASSERT_EQ(std::system(("sqlite3 '" + db + "' 'CREATE TABLE t(x);'").c_str()), 0);
      fs::resize_file(db, c.dbBytes);
    }
    if (c.walBytes != 0) writeSparse(db + "-wal", c.walBytes);
    const int result = inChild([&] {
      auto reporter = std::make_shared<testutil::RecordingReporter>();
      setStatsReporter(reporter);
      // Set explicitly, as the case is meaningless if the start skips the database.
      FFlag::DebugZvtStorageNoDB.word = 0;
      if (ZvtStorage::getStorageInterface("http-read") == nullptr) return 1;
      SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
      if (!handle || handle->storageReset() != c.removed) return 2;
      if (c.counter != 0 && getEventCount(c.counter) != 1) return 3;
      // When nothing is to be removed, neither of the two removal events may have been counted.
      if (c.counter == 0 &&
          getEventCount(kEventOversizedDatabaseDeleted) + getEventCount(kEventStrayWalDeleted) != 0)
        return 4;
      const std::vector<InitStats> inits = reporter->inits();
      if (inits.size() != 1) return 5;
      // A stray log also resets the storage, but it is not reported as a large file; only the
      // oversize cases set this.
      if (inits[0].largeFilesRemoved != (c.counter == kEventOversizedDatabaseDeleted)) return 6;
      // The report carries the size found before any removal: the 1025 MiB case reports 1025 MiB
      // although that file is gone by now. Without a database file it is -1.
      if (inits[0].dbFileSize != (c.dbBytes != 0 ? int64_t(c.dbBytes) : -1)) return 7;
      return 0;
    });
    EXPECT_EQ(result, 0);
    // A removed database is made afresh, small.
    if (c.removed)
      EXPECT_LT(fs::file_size(db), kMiB);
    else
      EXPECT_EQ(fs::file_size(db), c.dbBytes);
  }
}

struct TeardownCase {
  const char* name;
  std::vector<uint32_t> codes;  // each counted 10 times
  bool dropped;
};

// The threshold is 5 and each code is counted 10 times. The five notices add up to 50 events and
// must still leave the file, while 10 counts of one failure code are enough to drop it.
TEST_F(SubsystemTest, TeardownDropsTheDatabaseOnlyForFailures) {
  Flag::setFlagsLoaded();
  const std::string db = dbPath();
  const TeardownCase cases[] = {
      // Waits, slow operations, recovered logs and removed orphans are no
      // sign of a broken database.
      {"notices only",
       {kEventWaitedForInit, kEventSlowStatement, kEventSqliteWalRecovered, kEventOrphansRemoved,
        kEventDirectoryCreatedBySpaceQuery},
       false},
      {"failures", {kEventSqliteCorrupt}, true},
  };
  for (const TeardownCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int result = inChild([&] {
      DFInt::ZvtStorageDropCacheErrorsThreshold.value = 5;
      // Without an open database the file at its path can be a plain stand-alone one, and its
      // presence afterwards shows what the teardown decided.
      FFlag::DebugZvtStorageNoDB.word = 1;
      if (ZvtStorage::getStorageInterface("http-read") == nullptr) return 1;
      // Written after the start, so that only the teardown is left to remove it.
      writeSparse(db, 4096);
      for (uint32_t code : c.codes)
        for (int i = 0; i < 10; ++i) incrementEventCounter(code);
      ZvtStorage::shutdown();
      return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(fs::exists(db), !c.dropped);
  }
}

// The set lists the codes that are not failures. The loop runs two codes past the last valid one,
// since an unknown code must not count as a failure either.
TEST(StorageFailureCodes, OnlyFailuresCountTowardsDroppingTheDatabase) {
  const std::set<uint32_t> notFailures = {0,  7,  10, 17, 18, 21, 22, 23, 24, 32, 33,
                                          36, 37, 38, 40, 41, 46, 62, 65, 66, 67, 68};
  for (uint32_t code = 0; code < kStorageEventCodeCount + 2; ++code)
    EXPECT_EQ(isFailureEventCode(code), code < kStorageEventCodeCount && !notFailures.count(code))
        << code;
}

TEST_F(SubsystemTest, RequestCleanupIsRefusedWithoutFlagOrInstance) {
  Flag::setFlagsLoaded();
  EXPECT_FALSE(ZvtStorage::requestCleanup());
  DFFlag::ZvtStorageReleaseMemoryOnRequest.word = 1;
  // The flag is on now, so the missing instance alone is the reason for the refusal.
  EXPECT_FALSE(ZvtStorage::requestCleanup());
  ASSERT_NE(ZvtStorage::getStorageInterface("http-read"), nullptr);
  // The other way round: the instance is there and just the flag is missing.
  DFFlag::ZvtStorageReleaseMemoryOnRequest.word = 0;
  EXPECT_FALSE(ZvtStorage::requestCleanup());
  ZvtStorage::shutdown();
}

}  // namespace
}  // namespace ZVT::ZvtStorage

namespace ZVT::ZvtStorage {
namespace {

// The first start happens in a child, as a process can start the subsystem only once; the parent
// then makes the second start on the same files.
TEST_F(SubsystemTest, RestartKeepsContentAndCountsTheSecondOpen) {
  Flag::setFlagsLoaded();
  const StorageKey key("kept-over-restart", StorageCategory::ZvtStorageInternalLow);
  EXPECT_EQ(inChild([&] {
              StorageInterface* store = ZvtStorage::getStorageInterface("http-write");
              if (store == nullptr || !store->set(key, "persisted", uint32_t{9})) return 1;
              ZvtStorage::shutdown();
              return 0;
            }),
            0);
  StorageInterface* store = ZvtStorage::getStorageInterface("http-read");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(store->get(key)), "persisted");
  SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
  ASSERT_TRUE(handle && handle->sqliteCache());
  // The count is kept with the database, so 2 shows that this is the file the child opened, not a
  // fresh one.
  EXPECT_EQ(handle->sqliteCache()->getOpenCount(), 2u);
  EXPECT_FALSE(handle->storageReset());
  // The handle keeps the subsystem alive as well; it is dropped first so that the shutdown really
  // destroys it.
  handle.reset();
  ZvtStorage::shutdown();
}

// Two processes started at once on a profile that has no store yet both
// open the one database: the second waits while the first sets it up,
// never takes it for broken, and every entry either stored is there
// afterwards.
TEST_F(SubsystemTest, TwoProcessesStartingTogetherOnAnEmptyProfileLoseNoEntry) {
  Flag::setFlagsLoaded();
  constexpr int kTrials = 50;
  constexpr int kEntries = 50;
  int trialsWithLoss = 0;
  int entriesLost = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    // A new profile for each trial, so that both processes always race to create the database.
    const std::string home = folder_.child("profile-" + std::to_string(trial));
    // The pipe is a starting gate: no byte is ever written, and the children block in read until
    // the last write end is closed.
    platform::testing::Pipe gate = platform::testing::makePipe();
    ASSERT_TRUE(gate.read && gate.write);
    int pids[2];
    for (int process = 0; process < 2; ++process) {
      pids[process] = platform::testing::forkChild([&, process] {
        // The child inherited a write end too; if it kept it, its own read would never see the end
        // of the file.
        gate.write.reset();
        char byte;
        if (::read(gate.read.get(), &byte, 1) != 0) return 10;
        useProfile(home);
        // The pin database is opened at once too.
        FFlag::ZvtStorageOfflineStorage.word = 1;
        StorageInterface* store = ZvtStorage::getStorageInterface("http-write");
        if (store == nullptr) return 11;
        if (getEventCount(kEventPinDatabaseOpenFailed) != 0) return 13;
        for (int i = 0; i < kEntries; ++i) {
          const std::string value = entryValue(process, i);
          // A refused write ends the child with 12, so anything missing later is an entry whose
          // set had returned true.
          if (!store->set(entryKey(process, i), value.data(), uint32_t(value.size()))) return 12;
        }
        ZvtStorage::shutdown();
        return 0;
      });
      ASSERT_GT(pids[process], 0);
    }
    // Both children read the end of the file at the same moment.
    gate.write.reset();
    gate.read.reset();
    for (int pid : pids)
      ASSERT_EQ(platform::testing::exitCodeOf(platform::testing::waitChild(pid, 120000)), 0)
          << "trial " << trial << ": every set returned true";
    // A third process reads, after both writers have ended. It returns the number of missing
    // entries, at most 2 * 50 = 100, which leaves 254 and 255 free for a failed start.
    const int lost = inChild([&] {
      useProfile(home);
      StorageInterface* store = ZvtStorage::getStorageInterface("http-read");
      if (store == nullptr) return 255;
      // Each of the three opens was counted.
      SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
      if (!handle || !handle->sqliteCache() || handle->sqliteCache()->getOpenCount() != 3)
        return 254;
      int missing = 0;
      for (int process = 0; process < 2; ++process)
        for (int i = 0; i < kEntries; ++i)
          missing += ReadOnlySharedBuffer::toStringView(store->get(entryKey(process, i))) !=
                     entryValue(process, i);
      return missing;
    });
    ASSERT_NE(lost, -1) << "trial " << trial;
    if (lost != 0) ++trialsWithLoss;
    entriesLost += lost;
  }
  EXPECT_EQ(trialsWithLoss, 0) << entriesLost << " of " << kTrials * 2 * kEntries
                               << " entries lost";
}

// What else has the database when the store starts.
enum class Peer {
  // The value also decides how the case is set up below: a forked holder, a sqlite3 process, or
  // nobody.
  kNone,
  kStoreProcess,    // another process of the store, holding its files
  kLockingCommand,  // the sqlite3 command line inside BEGIN EXCLUSIVE
};

enum class Content {
  kGarbage,                 // bytes that are no database
  kDamagedAfterUncleanEnd,  // an interior page overwritten, then a process
                            // wrote and ended without closing
  kSound,
};

// `movedAside` stands for several results at once: the storage was reset, a new database is in
// use, and the old file lies beside it with ".corrupt" added. When false, the old file stays and
// the process runs without a database.
struct UnreadableDatabaseCase {
  const char* name;
  Content content;
  Peer peer;
  bool movedAside;
};

// Only a file SQLite itself calls no database is moved aside, and only
// when no other process of the store has it open; a database locked past
// the busy timeout is in use, and stays as it is with its content.
TEST_F(SubsystemTest, OnlyAnUnreadableDatabaseNobodyHoldsIsMovedAside) {
  Flag::setFlagsLoaded();
  const std::string db = dbPath();
  const std::string garbage(8192, 'G');
  const UnreadableDatabaseCase cases[] = {
      {"garbage, alone", Content::kGarbage, Peer::kNone, true},
      {"garbage, another store process", Content::kGarbage, Peer::kStoreProcess, false},
      {"damaged page after an unclean end, alone", Content::kDamagedAfterUncleanEnd, Peer::kNone,
       true},
      {"locked past the busy timeout", Content::kSound, Peer::kLockingCommand, false},
  };
  for (const UnreadableDatabaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    removeDatabaseFiles(getDatabaseDirectory());
    // Left from an earlier case, such a file would satisfy the check for a moved database at the
    // end.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + ".corrupt" + suffix);
    fs::create_directories(getDatabaseDirectory());
    if (c.content == Content::kGarbage) {
      std::ofstream(db, std::ios::binary) << garbage;
    } else if (c.content == Content::kDamagedAfterUncleanEnd) {
      {
        // Enough entries for the table's tree to need interior pages. The inner scope closes the
        // cache before the page is overwritten, so nothing is written back over the damage.
        SqliteCache cache(db, nullptr, {});
        for (int i = 0; i < 2000; ++i) {
          const std::string value = entryValue(0, i);
          ASSERT_TRUE(cache.set(entryKey(0, i), value.data(), uint32_t(value.size())));
        }
      }
      ASSERT_GT(testutil::overwriteFirstInteriorPage(db, "files"), 1);
      ASSERT_EQ(inChild([&] {
                  // Never closed: the process ends with its log in place.
                  auto* writer = new Database(db);
                  // user_version lives in the file's header, so the write succeeds without reading
                  // the damaged page and still leaves something in the log.
                  return writer->exec("PRAGMA user_version = 5;") ? 0 : 1;
                }),
                0);
    } else {
      ASSERT_EQ(
          std::system(
              ("sqlite3 '" + db + "' 'CREATE TABLE t(x); INSERT INTO t VALUES (7);'").c_str()),
          0);
    }
    namespace pt = platform::testing;
    // `in` keeps the peer running until the parent closes its write end; `out` carries the one
    // byte with which the peer says that it holds the database.
    pt::Pipe in = pt::makePipe();
    pt::Pipe out = pt::makePipe();
    int peer = -1;
    if (c.peer == Peer::kStoreProcess) {
      peer = pt::forkChild([&] {
        in.write.reset();
        // Takes the lock by which store processes know of each other, without opening the database
        // file.
        DatabaseUseLock lock(getDatabaseDirectory(), 10);
        if (!lock.held()) return 1;
        ::write(out.write.get(), "h", 1);
        char byte;
        return ::read(in.read.get(), &byte, 1) == 0 ? 0 : 2;
      });
    } else if (c.peer == Peer::kLockingCommand) {
      pt::ChildOptions options;
      options.stdinFd = in.read.get();
      options.stdoutFd = out.write.get();
      options.killWithParent = true;
      peer = pt::startProcess({"sqlite3", db}, options);
      // sqlite3 runs the statements in order, so the 'h' comes out only once the exclusive lock is
      // held. As its input stays open, it then waits inside the transaction.
      const std::string script = "BEGIN EXCLUSIVE;\nSELECT 'h';\n";
      ASSERT_EQ(::write(in.write.get(), script.data(), script.size()), ssize_t(script.size()));
    }
    // The parent gives up the peer's ends. If the peer dies early, the read below then returns 0
    // instead of blocking.
    in.read.reset();
    out.write.reset();
    if (peer != -1) {
      ASSERT_GT(peer, 0);
      char byte = 0;
      ASSERT_EQ(::read(out.read.get(), &byte, 1), 1) << "the peer holds the database";
    }
    const int64_t unreadableSize = getFileSize(db);
    const int result = inChild([&] {
      // Shortens the wait in the locked case; SQLite gives up after 300 ms and reports the
      // database as busy.
      ScopedInt busyTimeout(FInt::SQLiteBusyTimeoutMs, 300);
      StorageInterface* store = ZvtStorage::getStorageInterface("http-write");
      if (store == nullptr) return 1;
      SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
      if (!handle || handle->storageReset() != c.movedAside) return 2;
      if ((handle->sqliteCache() != nullptr) != c.movedAside) return 3;
      const StorageKey key("after-start", StorageCategory::HTTP);
      // Holds in every case: without a database the entry has to go to the file stores.
      if (!store->set(key, "kept", uint32_t{4})) return 4;
      return 0;
    });
    EXPECT_EQ(result, 0);
    // Ends the peer by closing its input. This works because inChild has already waited for its
    // child, which had inherited a copy of this write end.
    in.write.reset();
    if (peer != -1) {
      EXPECT_EQ(pt::exitCodeOf(pt::waitChild(peer, 10000)), 0);
    }
    EXPECT_EQ(fs::exists(db + ".corrupt"), c.movedAside);
    if (c.movedAside) {
      // Equal size shows that the old file was moved as it was, not truncated or rebuilt.
      EXPECT_EQ(getFileSize(db + ".corrupt"), unreadableSize);
      EXPECT_EQ(testutil::runSqliteCli(db, "PRAGMA quick_check;").output, "ok\n");
    } else if (c.content == Content::kGarbage) {
      EXPECT_EQ(getFileSize(db), unreadableSize) << "left as it was";
    } else {
      // Read after the peer has let go of its lock: the row written before the start is still
      // there.
      EXPECT_EQ(testutil::runSqliteCli(db, "SELECT x FROM t;").output, "7\n");
    }
  }
}

TEST_F(SubsystemTest, DirectoryAtTheDatabasePathLeavesTheFileOnlyStore) {
  Flag::setFlagsLoaded();
  // SQLite cannot open a folder, which says nothing of a broken database:
  // it is left as it is, and the process does without the database.
  fs::create_directories(dbPath() + "/inside");
  { std::ofstream(dbPath() + "/inside/file") << "x"; }
  StorageInterface* store = ZvtStorage::getStorageInterface("http-write");
  ASSERT_NE(store, nullptr);
  // One failed open and no failure after a reset: the start did not clear the path and try again.
  EXPECT_EQ(getEventCount(kEventSqliteOpenFailed), 1u);
  EXPECT_EQ(getEventCount(kEventSqliteOpenFailedAfterReset), 0u);
  EXPECT_TRUE(fs::exists(dbPath() + "/inside/file"));
  SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->sqliteCache(), nullptr);
  // The full name lists the layers: three file stores, each in its timing decorator, and no SQLite
  // store among them.
  EXPECT_EQ(store->name(),
            "MultiCache(TelemetryCache(FileCache(temp)), TelemetryCache(FileCache(perm)), "
            "TelemetryCache(FileCache(session_scoped)))");
  const StorageKey key("still-stored", StorageCategory::ZvtStorageInternalLow);
  EXPECT_TRUE(store->set(key, "file", uint32_t{4}));
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(store->get(key)), "file");
  handle.reset();
  ZvtStorage::shutdown();
}

TEST_F(SubsystemTest, ShutdownWritesTheQueuedMemoryWritesThroughTheLastIteration) {
  Flag::setFlagsLoaded();
  FFlag::ZvtStorageUseMemCache.word = 1;
  // With an hour between periodic passes, none falls into the test, so the write to disk has to
  // come from the shutdown.
  testutil::ScopedInt period(DFInt::ZvtStoragePeriodicCleanupIntervalSec, 3600);
  const StorageKey key("queued", StorageCategory::ZvtStorageInternalLow);
  StorageInterface* store = ZvtStorage::getStorageInterface("http-write");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->set(key, "written late", uint32_t{12}));
  {
    SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
    ASSERT_TRUE(handle && handle->memCache());
    // The write has returned true but is still queued in memory. Without this check the test would
    // also pass if it had been written through at once.
    EXPECT_GT(handle->memCache()->pendingCount(), 0u);
  }
  const std::string path = dbPath();
  ZvtStorage::shutdown();
  // Opens the file directly, as the subsystem cannot be started again in this process.
  SqliteCache reopened(path, nullptr, nullptr);
  ASSERT_TRUE(reopened.isGood());
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(reopened.get(key)), "written late");
}

TEST_F(SubsystemTest, RequestCleanupEndsTheWaitEarly) {
  Flag::setFlagsLoaded();
  DFFlag::ZvtStorageReleaseMemoryOnRequest.word = 1;
  testutil::ScopedInt period(DFInt::ZvtStoragePeriodicCleanupIntervalSec, 3600);
  ASSERT_NE(ZvtStorage::getStorageInterface("http-read"), nullptr);
  SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
  ASSERT_TRUE(handle);
  // The cleanup thread waits before its first pass, so nothing has been counted yet.
  EXPECT_EQ(handle->iterationCount(), 0u);
  EXPECT_TRUE(ZvtStorage::requestCleanup());
  // Thirty seconds is far below the 3600 of the period, so a pass seen within it was caused by the
  // request.
  const double deadline = Time::now() + 30;
  while (handle->iterationCount() == 0 && Time::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Exactly one: after the requested pass the thread has gone back to waiting and does not run on.
  EXPECT_EQ(handle->iterationCount(), 1u);
  handle.reset();
  ZvtStorage::shutdown();
}

}  // namespace
}  // namespace ZVT::ZvtStorage
