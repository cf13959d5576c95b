// The asynchronous writer against real files: one newest item per name,
// name order, the byte limit and its synchronous write, removals, a write
// queued during a persist, persists held back by a blocking hook while a
// newer write races them, shutdown and destruction.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "net/cache/cache_entry.h"
#include "net/cache/cache_files.h"
#include "net/cache/cache_test_util.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/cache/http_cache_key.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::HttpCache::writer_tests {
namespace {

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedInt;

// 26 bytes, which the byte counts and limits in the tests below include on top of each body.
const std::string kHeaders = "Content-Type: text/plain\r\n";

HttpCacheKey keyOf(const std::string& path) {
  return HttpCacheKey{"https://cdn.example.com/" + path, "", "", "", 0};
}
CacheEntry::Ptr entryOf(const HttpCacheKey& key, const std::string& body) {
  return CacheEntry::make(key.url, 200, ReadOnlySharedBuffer::fromString(std::string(kHeaders)),
                          ReadOnlySharedBuffer::fromString(std::string(body)), false, 0);
}

// Holds persists back until released, telling which name each one was for.
class PersistGate {
 public:
  void hold(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before the wait, so once waitEntered(1) returns true a persist is known to be
    // inside the hook.
    entered_.push_back(name);
    changed_.notify_all();
    // Gives up after ten seconds, so a test that never gets to release ends instead of hanging.
    // The gate stays open once released: later persists record their name and pass straight
    // through.
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
  }
  bool waitEntered(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // False on timeout, which the tests turn into a failure with ASSERT_TRUE before they go on to
    // race anything.
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return entered_.size() >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entered_;
  bool open_ = false;
};

class HttpCacheAsyncWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    // The tests count on items staying queued until they call processOne or drain themselves.
    client_.drainLater = true;
  }

  HttpCacheAsyncWriter& writer() { return client_.writer(); }
  std::string path(const HttpCacheKey& key) { return folder_.child(cacheFileName(key)); }
  // The body of the entry file of the key; empty when there is none.
  std::string storedBody(const HttpCacheKey& key) {
    // A missing file and a stored empty body look the same here, so the tests check absence
    // through std::filesystem::exists.
    const CacheEntry::Ptr entry = CacheEntry::readFile(path(key), false, false, std::nullopt);
    return entry != nullptr ? std::string(entry->getBody()) : std::string();
  }

  // Declared before client_, which is built from its path and is destroyed first, while the folder
  // object still exists.
  test::TempFolder folder_{"zvt-cachewriter"};
  testing::TestCacheClient client_{folder_.path()};
};

TEST_F(HttpCacheAsyncWriterTest, OnlyTheNewestItemOfANameIsPerformedAndCountedOnce) {
  const HttpCacheKey key = keyOf("twice");
  writer().writeCache(key, entryOf(key, "first"));
  writer().writeCache(key, entryOf(key, "second!"));
  EXPECT_EQ(writer().pendingCount(), 1u);
  // "second!" is 7 bytes, so 33 with the headers; had "first" stayed counted, its 31 bytes would
  // make it 64.
  EXPECT_EQ(writer().pendingBytes(), kHeaders.size() + 7);
  EXPECT_TRUE(writer().processOne());
  // An empty queue here shows that the second write replaced the first item rather than joining
  // it.
  EXPECT_FALSE(writer().processOne());
  EXPECT_EQ(storedBody(key), "second!");
  EXPECT_EQ(writer().pendingBytes(), 0u);

  // A removal after a write: the write never happens, the stored entry goes.
  writer().writeCache(key, entryOf(key, "third"));
  writer().remove(key);
  // A removal holds no entry, so replacing the queued write takes its 31 bytes off the count.
  EXPECT_EQ(writer().pendingBytes(), 0u);
  // Starts out non-null, so the null check below proves that readPending cleared it.
  CacheEntry::Ptr pending = entryOf(key, "x");
  ASSERT_TRUE(writer().readPending(key, &pending));
  EXPECT_EQ(pending, nullptr);
  EXPECT_TRUE(writer().processOne());
  // The file of "second!" was still on disk from the earlier persist, so the removal had something
  // to delete.
  EXPECT_FALSE(std::filesystem::exists(path(key)));
  EXPECT_FALSE(writer().readPending(key, nullptr));
}

TEST_F(HttpCacheAsyncWriterTest, ItemsArePerformedInTheOrderOfTheirNames) {
  // Keys whose names begin with b and with a, queued in that order.
  HttpCacheKey a;
  HttpCacheKey b;
  // File names cannot be picked directly, so order/0, order/1 and so on are tried until a name
  // with each first letter turns up. With b queued first, performing items in order of arrival
  // would give b, a and fail the check.
  for (int i = 0; a.url.empty() || b.url.empty(); ++i) {
    const HttpCacheKey key = keyOf("order/" + std::to_string(i));
    const char first = cacheFileName(key)[0];
    if (first == 'a' && a.url.empty()) a = key;
    if (first == 'b' && b.url.empty()) b = key;
  }
  std::vector<std::string> order;
  writer().setPersistHookForTesting([&order](const std::string& name) { order.push_back(name); });
  writer().writeCache(b, entryOf(b, "b"));
  writer().writeCache(a, entryOf(a, "a"));
  EXPECT_EQ(client_.drain(), 2);
  EXPECT_EQ(order, (std::vector<std::string>{cacheFileName(a), cacheFileName(b)}));
}

TEST_F(HttpCacheAsyncWriterTest, PastTheLimitTheEntryIsWrittenAtOnceAndTheBytesWaitingAreLogged) {
  // The small entry takes 26 + 40 = 66 bytes and may wait; the large one would bring 226 more,
  // past the limit of 100.
  const ScopedInt limit(DFInt::HttpCacheAsyncWriterMaxPendingSize, 100);
  const ScopedChannel verbose(DFLog::HttpTraceLight, 6, 6);
  const HttpCacheKey small = keyOf("small");
  const HttpCacheKey large = keyOf("large");
  writer().writeCache(small, entryOf(small, std::string(40, 's')));
  const uint32_t waiting = writer().pendingBytes();
  EXPECT_EQ(waiting, kHeaders.size() + 40);

  LogCapture log;
  std::thread::id persistedOn;
  // Set only after the small entry was queued, so the thread it records can only be the one that
  // persisted the large entry.
  writer().setPersistHookForTesting(
      [&persistedOn](const std::string&) { persistedOn = std::this_thread::get_id(); });
  writer().writeCache(large, entryOf(large, std::string(200, 'l')));
  EXPECT_EQ(persistedOn, std::this_thread::get_id());
  // No processOne has run: the file must be there by the time writeCache returns.
  EXPECT_EQ(storedBody(large), std::string(200, 'l'));
  // The number logged is the 66 bytes already waiting, without the 226 of the entry that was
  // turned away.
  EXPECT_TRUE(log.contains("[DFLog::HttpTraceLight] async writeCache skipped (accumulated " +
                           std::to_string(waiting) + " bytes)"));
  // The large entry leaves neither an item nor bytes behind, and the small one goes on waiting.
  EXPECT_FALSE(writer().readPending(large, nullptr));
  EXPECT_EQ(writer().pendingBytes(), waiting);
  EXPECT_EQ(writer().pendingCount(), 1u);
}

TEST_F(HttpCacheAsyncWriterTest, AWriteQueuedDuringAPersistStaysForTheNextFlush) {
  const HttpCacheKey key = keyOf("during");
  PersistGate gate;
  writer().setPersistHookForTesting([&gate](const std::string& name) { gate.hold(name); });
  writer().writeCache(key, entryOf(key, "older"));
  // The hook blocks the persisting thread, so the flush gets its own and the test thread stays
  // free to queue the newer entry.
  std::thread flush([this] { EXPECT_TRUE(writer().processOne()); });
  // Without this wait the newer entry could replace the older one before the flush took it, and
  // "older" would never reach the disk.
  ASSERT_TRUE(gate.waitEntered(1));
  writer().writeCache(key, entryOf(key, "newer"));
  gate.release();
  flush.join();
  // The flush writes the entry it had already taken, and must not drop the newer item queued under
  // the same name meanwhile.
  EXPECT_EQ(storedBody(key), "older");
  CacheEntry::Ptr pending;
  ASSERT_TRUE(writer().readPending(key, &pending));
  EXPECT_EQ(pending->getBody(), "newer");
  EXPECT_TRUE(writer().processOne());
  EXPECT_EQ(storedBody(key), "newer");
  EXPECT_EQ(writer().pendingCount(), 0u);
}

TEST_F(HttpCacheAsyncWriterTest, AnOverLimitWriteRacingAPersistOfItsNameLandsLast) {
  // The older entry, 26 + 5 = 31 bytes, fits and is queued; the newer one, 226 bytes, does not.
  const ScopedInt limit(DFInt::HttpCacheAsyncWriterMaxPendingSize, 100);
  const HttpCacheKey key = keyOf("race");
  PersistGate gate;
  writer().setPersistHookForTesting([&gate](const std::string& name) { gate.hold(name); });
  writer().writeCache(key, entryOf(key, "older"));
  // The flush holds the older entry, past the point where it decided to
  // write it...
  std::thread flush([this] { EXPECT_TRUE(writer().processOne()); });
  ASSERT_TRUE(gate.waitEntered(1));
  // ...when a newer one of the same name comes, too large to wait.
  std::thread newer([&] { writer().writeCache(key, entryOf(key, std::string(200, 'n'))); });
  // Give the newer write every chance to land first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Persists are serialised, so the newer write waits for the held one. On the test thread it
  // would block before this release could run, hence its own thread.
  gate.release();
  flush.join();
  newer.join();
  EXPECT_EQ(storedBody(key), std::string(200, 'n'));
  EXPECT_EQ(writer().pendingCount(), 0u);
  EXPECT_EQ(writer().pendingBytes(), 0u);
}

TEST_F(HttpCacheAsyncWriterTest, WhileShuttingDownItemsAreDroppedAndDestructionPerformsNone) {
  const HttpCacheKey key = keyOf("late");
  writer().writeCache(key, entryOf(key, "late"));
  client_.shuttingDown = true;
  // Dropping an item still counts as processing it, so the result is true although no file
  // appears.
  EXPECT_TRUE(writer().processOne());
  EXPECT_EQ(writer().pendingCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path(key)));

  // Switched back off, so that a missing file at the end is down to the writer's destruction and
  // not to the shutdown path.
  client_.shuttingDown = false;
  writer().writeCache(key, entryOf(key, "dropped"));
  client_.dropWriter();
  EXPECT_FALSE(std::filesystem::exists(path(key)));
}

}  // namespace
}  // namespace ZVT::HttpCache::writer_tests
