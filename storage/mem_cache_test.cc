/*
 * Drives MemCache, a size-limited least recently used store that can sit in front of a second one,
 * and checks what it keeps, evicts, queues and passes on. A set goes to memory and, with a second
 * level, into a queue that processPendingWrites empties into that level; a get that misses memory
 * asks the second level and keeps the answer. The tests watch the far side through doubles: a
 * plain map, a store that journals its calls, and one that can be closed to hold a call midway.
 * Capacity comes from a global flag, set before the cache is built.
 */
#include "storage/mem_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/mock_storage_interface.h"
#include "storage/storage_log.h"
#include "storage/storage_test_util.h"

namespace ZVT::ZvtStorage {
namespace {

using testutil::GateStore;
using testutil::RecordingStore;
using testutil::ScopedInt;
using Buffer = StorageInterface::Buffer;

constexpr uint32_t kKiB = 1024;

StorageKey key(const std::string& name, StorageCategory category = StorageCategory::HTTP) {
  return StorageKey(name, category);
}

// `size` bytes that start with the name, so that a read shows whose blob it is.
Buffer blob(const std::string& name, uint64_t size) {
  // The name is cut when the blob is shorter than it: blob("first", 10) gives "first" and five
  // dots, while a size of 3 would give "fir".
  std::string bytes(size, '.');
  bytes.replace(0, std::min<size_t>(name.size(), bytes.size()), name.substr(0, bytes.size()));
  return ReadOnlySharedBuffer::fromString(std::move(bytes));
}

// Tests below count on a null buffer turning into an empty string, so a miss can be compared with
// "".
std::string text(const Buffer& buffer) {
  return std::string(ReadOnlySharedBuffer::toStringView(buffer));
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Called first by the tests that look for the pending counts in the log.
void verboseLog() { DFLog::ZvtStorage.value = 6 | (6 << 8); }

// Matches whole entries, so one that merely starts with the searched text is not counted.
size_t countOf(const std::vector<std::string>& journal, const std::string& entry) {
  return static_cast<size_t>(std::count(journal.begin(), journal.end(), entry));
}

// --- Least recently used, as a table -------------------------------------------

enum class Op { kSet, kGet, kFlush, kRemove };
// One action of a table case. Only kSet uses kib; kFlush acts on the whole cache and leaves the
// name empty.
struct Step {
  Op op;
  const char* name = "";
  uint32_t kib = 0;
};
Step set(const char* name, uint32_t kib) { return {Op::kSet, name, kib}; }
Step get(const char* name) { return {Op::kGet, name, 0}; }
Step flush() { return {Op::kFlush}; }
Step remove(const char* name) { return {Op::kRemove, name, 0}; }

// The expectations describe the state after the last step. Without a second level inSecond has to
// be empty, because the runner still builds the mock but does not hand it to the cache.
struct LruCase {
  const char* what;
  bool secondLevel;
  int32_t capacityMB;
  std::vector<Step> steps;
  std::vector<std::string> inMemory;  // exactly these, in any order
  std::vector<std::string> inSecond;  // exactly these (with a second level)
  size_t pendingAfter;
};

TEST(MemCacheLru, Cases) {
  // The limit is 1024 KiB where capacity is 1. Three blobs of 400 KiB need 1200, so one must go.
  // In the case of reads among themselves the order before d is a, b, c, newest first; d and e
  // each bring the total to 1200 KiB and push out c, then b. In the flush case with four blobs of
  // 512 KiB the order is b, d, c, a; dropping a and c leaves exactly 1024 KiB, which is allowed.
  const std::vector<LruCase> cases = {
      {"without a second level the oldest goes first",
       false,
       1,
       {set("a", 400), set("b", 400), set("c", 400)},
       {"b", "c"},
       {},
       0},
      {"a read moves a blob to the front",
       false,
       1,
       {set("a", 400), set("b", 400), get("a"), set("c", 400)},
       {"a", "c"},
       {},
       0},
      {"a blob read before a later write is older than it",
       false,
       1,
       {set("a", 400), set("b", 400), get("a"), set("c", 400), set("d", 400)},
       {"c", "d"},
       {},
       0},
      {"reads order blobs among themselves",
       false,
       1,
       {set("a", 300), set("b", 300), set("c", 300), get("b"), get("a"), set("d", 300),
        set("e", 300)},
       {"a", "d", "e"},
       {},
       0},
      {"a rewrite moves a blob to the front and replaces its size",
       false,
       1,
       {set("a", 400), set("b", 400), set("a", 100), set("c", 400)},
       {"a", "b", "c"},
       {},
       0},
      {"capacity 0 never trims",
       false,
       0,
       {set("a", 1024), set("b", 1024), set("c", 1024)},
       {"a", "b", "c"},
       {},
       0},
      {"queued blobs stay until they are written",
       true,
       1,
       {set("a", 1024), set("b", 1024), set("c", 1024)},
       {"a", "b", "c"},
       {},
       3},
      {"the flush writes all three, then trims to the capacity",
       true,
       1,
       {set("a", 1024), set("b", 1024), set("c", 1024), flush()},
       {"c"},
       {"a", "b", "c"},
       0},
      {"the flush trims the least recently used first",
       true,
       1,
       {set("a", 512), set("b", 512), set("c", 512), set("d", 512), get("b"), flush()},
       {"b", "d"},
       {"a", "b", "c", "d"},
       0},
      {"a removed queued blob is neither written nor kept",
       true,
       1,
       {set("a", 100), set("b", 100), remove("a"), flush()},
       {"b"},
       {"b"},
       0},
      {"a blob written while others wait stays queued after a flush",
       true,
       1,
       {set("a", 600), flush(), set("b", 600), set("c", 600)},
       {"a", "b", "c"},
       {"a"},
       2},
  };
  for (const LruCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the cache, so the capacity is in force for the cache's whole life, its
    // destructor included.
    ScopedInt capacity(DFInt::MemCacheMaxCapacityMB, c.capacityMB);
    auto second = std::make_shared<MockStorageInterface>();
    MemCache cache(c.secondLevel ? second : nullptr);
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Op::kSet:
          ASSERT_TRUE(cache.set(key(step.name), blob(step.name, uint64_t{step.kib} * kKiB)));
          break;
        case Op::kGet:
          // Compares the first character, so names in the table must be a single letter. It also
          // proves that the blob is still held at this step.
          ASSERT_EQ(text(cache.get(key(step.name))).substr(0, 1), step.name);
          break;
        case Op::kFlush:
          cache.processPendingWrites();
          break;
        case Op::kRemove:
          cache.remove(key(step.name));
          break;
      }
    }
    // A later set of the same name overwrites its size, as the rewrite case needs: a shrinks from
    // 400 to 100 KiB, so the expected total is 100 + 400 + 400 = 900 KiB and nothing is evicted.
    std::map<std::string, uint64_t> written;
    for (const Step& step : c.steps) {
      if (step.op == Op::kSet) written[step.name] = uint64_t{step.kib} * kKiB;
    }
    StorageKeySet expected;
    uint64_t expectedBytes = 0;
    for (const std::string& name : c.inMemory) {
      expected.insert(key(name));
      expectedBytes += written[name];
      EXPECT_EQ(cache.size(key(name), false), written[name]) << name;
    }
    // Comparing whole sets also catches a blob that should have been evicted but is still there.
    EXPECT_EQ(cache.keys(), expected);
    EXPECT_EQ(cache.count(false), c.inMemory.size());
    EXPECT_EQ(cache.totalSize(false), expectedBytes);
    // Queued blobs may hold memory above the limit, as three waiting blobs of 1 MiB do, and
    // capacity 0 means no limit, so the bound is checked for neither. The literal 1 MiB fits
    // because the table uses no capacity other than 0 and 1.
    if (c.capacityMB > 0 && c.pendingAfter == 0) {
      EXPECT_LE(cache.totalSize(false), uint64_t{1} << 20);
    }
    StorageKeySet expectedSecond;
    for (const std::string& name : c.inSecond) expectedSecond.insert(key(name));
    EXPECT_EQ(second->keys(), expectedSecond);
    EXPECT_EQ(cache.pendingCount(), c.pendingAfter);
  }
}

// A long random run without a second level against a plain model of least
// recently used order: after every step memory holds exactly the model's
// blobs.
TEST(MemCacheLru, RandomRunMatchesAModel) {
  ScopedInt capacity(DFInt::MemCacheMaxCapacityMB, 1);
  MemCache cache(nullptr);
  std::list<std::pair<std::string, uint64_t>> model;  // most recent first
  uint64_t modelBytes = 0;
  uint32_t seed = 12345;
  // Unsigned arithmetic that wraps around, from a fixed seed, so each run replays the same
  // sequence and a failing step can be reproduced. Callers shift out the low 8 bits, which repeat
  // with a short period in this kind of generator.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  auto find = [&](const std::string& name) {
    return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == name; });
  };
  for (int step = 0; step < 4000; ++step) {
    const std::string name = "k" + std::to_string((next() >> 8) % 40);
    const uint32_t op = (next() >> 8) % 10;
    // Looked up before the cache call and still valid after it, since only the branches below
    // change the list.
    auto found = find(name);
    if (op < 5) {  // read
      const bool hit = cache.get(key(name)) != nullptr;
      ASSERT_EQ(hit, found != model.end()) << "step " << step;
      // A hit has to move the entry in the model too; splice relinks the node without copying it.
      // A miss changes nothing, as there is no second level to load from.
      if (found != model.end()) model.splice(model.begin(), model, found);
    } else if (op < 9) {  // write
      // Sizes run from 1 to 200 KiB. Forty names averaging about 100 KiB would need close to 4
      // MiB, so the 1 MiB limit keeps forcing evictions while no single blob can exceed it.
      const uint64_t size = (1 + (next() >> 8) % 200) * kKiB;
      ASSERT_TRUE(cache.set(key(name), blob(name, size)));
      // The old size must leave the total before the new one joins it, or a rewrite would count
      // twice and the model would evict too early.
      if (found != model.end()) {
        modelBytes -= found->second;
        model.erase(found);
      }
      model.emplace_front(name, size);
      modelBytes += size;
      // Exactly 1 MiB is still allowed. The list cannot run empty here, because the newest entry
      // is at most 200 KiB.
      while (modelBytes > (uint64_t{1} << 20)) {
        modelBytes -= model.back().second;
        model.pop_back();
      }
    } else {  // remove
      // Also runs for names that are not held, which must leave the cache unchanged.
      cache.remove(key(name));
      if (found != model.end()) {
        modelBytes -= found->second;
        model.erase(found);
      }
    }
    StorageKeySet expected;
    for (const auto& entry : model) expected.insert(key(entry.first));
    // The order itself is not compared. A wrong one shows up in a later step, when the cache
    // evicts a different blob than the model.
    ASSERT_EQ(cache.keys(), expected) << "step " << step;
    ASSERT_EQ(cache.totalSize(false), modelBytes) << "step " << step;
  }
}

// --- Write-back to the second level ----------------------------------------------

TEST(MemCache, WritesReachTheSecondLevelOnlyThroughTheFlush) {
  auto journal = std::make_shared<std::vector<std::string>>();
  auto second = std::make_shared<RecordingStore>("l2", journal);
  MemCache cache(second);
  EXPECT_EQ(cache.name(), "MemCache+l2");
  EXPECT_TRUE(cache.isGood());

  const StorageKey k = key("k");
  ASSERT_TRUE(cache.set(k, blob("first", 10)));
  EXPECT_TRUE(cache.contains(k, false));
  EXPECT_FALSE(second->contains(k));
  // The set has returned without calling the second level, so until the flush the blob exists in
  // memory alone.
  EXPECT_EQ(countOf(*journal, "l2.set"), 0u);
  // A second write before the flush: only the newest buffer is written.
  ASSERT_TRUE(cache.set(k, blob("second", 10)));
  // Queue entries are per key: two writes of k count as one pending write.
  EXPECT_EQ(cache.pendingCount(), 1u);

  cache.processPendingWrites();
  EXPECT_EQ(countOf(*journal, "l2.set"), 1u);
  EXPECT_EQ(text(second->get(k)).substr(0, 6), "second");
  EXPECT_TRUE(cache.contains(k, true));
  EXPECT_EQ(cache.pendingCount(), 0u);
  // Nothing queued: the next flush writes nothing.
  cache.processPendingWrites();
  EXPECT_EQ(countOf(*journal, "l2.set"), 1u);
}

TEST(MemCache, SecondLevelAnswersCountsAndSizesWhenAsked) {
  auto second = std::make_shared<MockStorageInterface>();
  const StorageKey only = key("only-in-l2");
  // Put straight into the mock, so the cache has to find it there by itself.
  ASSERT_TRUE(second->set(only, blob("l2", 300)));
  MemCache cache(second);
  ASSERT_TRUE(cache.set(key("m"), blob("m", 100)));

  EXPECT_EQ(cache.totalSize(false), 100u);
  // The second level's figure replaces the one for memory instead of adding to it: 300, not 400,
  // even though the 100 bytes of m are not written back yet.
  EXPECT_EQ(cache.totalSize(true), 300u);
  EXPECT_EQ(cache.count(false), 1u);
  EXPECT_EQ(cache.count(true), 1u);
  EXPECT_EQ(cache.size(only, false), 0u);
  EXPECT_EQ(cache.size(only, true), 300u);
  EXPECT_EQ(cache.size(StorageCategory::HTTP, false), 100u);
  EXPECT_FALSE(cache.contains(only, false));
  EXPECT_TRUE(cache.contains(only, true));
  // Lists memory only; the blob that exists just in the second level is missing.
  EXPECT_EQ(cache.keys(), StorageKeySet{key("m")});

  // A read-through keeps the blob without queueing it.
  EXPECT_EQ(text(cache.get(only)).substr(0, 2), "l2");
  EXPECT_TRUE(cache.contains(only, false));
  // 100 bytes of m plus the 300 just read through.
  EXPECT_EQ(cache.totalSize(false), 400u);
  // The one pending write is still m.
  EXPECT_EQ(cache.pendingCount(), 1u);

  // Drops m together with its queued write, so m never reaches the second level, whose own content
  // stays.
  cache.clear(false);
  EXPECT_EQ(cache.count(false), 0u);
  EXPECT_EQ(cache.pendingCount(), 0u);
  EXPECT_TRUE(second->contains(only));
  cache.clear(true);
  EXPECT_FALSE(second->contains(only));
}

TEST(MemCache, NullBufferIsRefusedAndChangesNothing) {
  auto second = std::make_shared<MockStorageInterface>();
  MemCache cache(second);
  FLog::testing::LogCapture log;
  // The mock would accept a null buffer as an entry, so this refusal is the cache's own.
  EXPECT_FALSE(cache.set(key("k"), Buffer()));
  EXPECT_TRUE(log.contains("[DFLog::ZvtStorage] MemCache::set [ERROR] value is null"));
  EXPECT_EQ(cache.count(false), 0u);
  EXPECT_EQ(cache.pendingCount(), 0u);
}

TEST(MemCache, FailedWriteBackIsGivenUpOrRetriedByFlag) {
  Flag::setFlagsLoaded();
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "retry on" : "retry off");
    DFFlag::MemCacheRetryPending.word = retry ? 1 : 0;
    ScopedInt capacity(DFInt::MemCacheMaxCapacityMB, 1);
    auto second = std::make_shared<GateStore>();
    // Makes the second level refuse the write-back until the flag is turned on again below.
    second->setResult = false;
    MemCache cache(second);
    // 2 MiB against a capacity of 1 MiB: the blob can stay in memory only as long as it is waiting
    // to be written.
    ASSERT_TRUE(cache.set(key("big"), blob("big", 2 << 20)));
    FLog::testing::LogCapture log;
    cache.processPendingWrites();
    EXPECT_EQ(log.count("MemCache::processPendingWrites [L2 SET FAILED] " + key("big").toHex()),
              1u);
    // Given up, the blob is clean and trimmed away; requeued it stays.
    EXPECT_EQ(cache.pendingCount(), retry ? 1u : 0u);
    EXPECT_EQ(cache.contains(key("big"), false), retry);
    second->setResult = true;
    // The second level accepts writes now. With retry the requeued blob arrives; without it the
    // queue is empty and the blob is gone from both levels.
    cache.processPendingWrites();
    EXPECT_EQ(second->contains(key("big")), retry);
  }
  // Switched off by hand, since the flag was set directly and not through a scoped guard.
  DFFlag::MemCacheRetryPending.word = 0;
}

// --- Destruction and the shutdown flush -------------------------------------------

TEST(MemCache, DestroyedWithQueuedWritesLogsTheirNumberAndWritesNone) {
  verboseLog();
  auto journal = std::make_shared<std::vector<std::string>>();
  auto second = std::make_shared<RecordingStore>("l2", journal);
  // Held by pointer so that the destructor can be run while the log capture is alive.
  auto cache = std::make_unique<MemCache>(second);
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(cache->set(key(name), blob(name, 8)));
  FLog::testing::LogCapture log;
  cache.reset();
  EXPECT_TRUE(log.contains("[DFLog::ZvtStorage] MemCache::~MemCache, pending: 3"));
  EXPECT_EQ(countOf(*journal, "l2.set"), 0u);
  EXPECT_EQ(second->count(), 0u);
  // The second level is released with the store.
  EXPECT_EQ(second.use_count(), 1);
}

TEST(MemCache, FlushBeforeDestructionKeepsEveryAcceptedWrite) {
  verboseLog();
  auto second = std::make_shared<MockStorageInterface>();
  // Outlives the block below, so it also catches the line logged by the cache's destructor.
  FLog::testing::LogCapture log;
  {
    MemCache cache(second);
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(cache.set(key(name), blob(name, 8)));
    // What the storage subsystem's shutdown does before it drops the store.
    cache.processPendingWrites();
  }
  EXPECT_TRUE(log.contains("MemCache::processPendingWrites, pending: 3"));
  EXPECT_TRUE(log.contains("[DFLog::ZvtStorage] MemCache::~MemCache, pending: 0"));
  for (const char* name : {"a", "b", "c"})
    EXPECT_EQ(text(second->get(key(name))).substr(0, 1), name);
}

// --- Files ------------------------------------------------------------------------

TEST(MemCache, SetFromFileWithoutSecondLevelKeepsTheContentAndConsumesTheFile) {
  test::TempFolder folder;
  MemCache cache(nullptr);
  const std::string path = folder.path() + "/blob";
  writeFile(path, "file content");
  EXPECT_TRUE(cache.setFromFile(key("f"), path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(text(cache.get(key("f"))), "file content");
  // With no second level there is nowhere to write to, so the blob is not queued.
  EXPECT_EQ(cache.pendingCount(), 0u);
  EXPECT_EQ(cache.getFilePath(key("f")), "");
}

TEST(MemCache, SetFromFileWithoutSecondLevelConsumesAnUnreadableSource) {
  test::TempFolder folder;
  MemCache cache(nullptr);
  // A link to nothing cannot be read, but it is there and must not be left.
  const std::string path = folder.path() + "/dangling";
  std::filesystem::create_symlink(folder.path() + "/missing", path);
  FLog::testing::LogCapture log;
  EXPECT_FALSE(cache.setFromFile(key("f"), path));
  EXPECT_TRUE(log.contains(
      "[DFLog::ZvtStorage] MemCache::setFromFile [ERROR] failed to read file: " + path));
  std::error_code ec;
  // symlink_status looks at the link itself. exists would follow it and report false for a
  // dangling link even if the link had been left behind.
  EXPECT_FALSE(std::filesystem::symlink_status(path, ec).type() ==
               std::filesystem::file_type::symlink);
  EXPECT_EQ(cache.count(false), 0u);
}

// Refuses every file, consuming it, as a full disk would make a store do.
class RefusingStore : public MockStorageInterface {
 public:
  using MockStorageInterface::set;
  // Removes the source before refusing, because setFromFile consumes its file on failure too; the
  // test checks that for both outcomes.
  bool setFromFile(const StorageKey&, const std::string& path) override {
    std::filesystem::remove(path);
    return false;
  }
};

TEST(MemCache, SetFromFileWithSecondLevelDropsTheMemoryCopyWhateverTheResult) {
  test::TempFolder folder;
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    std::shared_ptr<MockStorageInterface> second =
        refused ? std::make_shared<RefusingStore>() : std::make_shared<MockStorageInterface>();
    MemCache cache(second);
    const StorageKey k = key("k");
    // Leaves a memory copy and a queued write, both of which the file has to supersede.
    ASSERT_TRUE(cache.set(k, blob("memory", 16)));
    const std::string path = folder.path() + "/blob";
    writeFile(path, "from file");
    // The second level's answer is passed on as the result, while the checks after it are the same
    // for both answers as far as memory and the queue are concerned.
    EXPECT_EQ(cache.setFromFile(k, path), !refused);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(cache.contains(k, false));
    EXPECT_EQ(cache.pendingCount(), 0u);
    EXPECT_EQ(cache.totalSize(false), 0u);
    // The next read asks the second level: the file's content, or nothing.
    EXPECT_EQ(text(cache.get(k)), refused ? "" : "from file");
    // The dropped queued write does not come back with a flush.
    cache.processPendingWrites();
    EXPECT_EQ(text(second->get(k)), refused ? "" : "from file");
  }
}

// --- Races with the second level ----------------------------------------------------

TEST(MemCache, ReadThroughOvertakenByARemoveIsAnsweredButNotKept) {
  auto second = std::make_shared<GateStore>();
  const StorageKey k = key("k");
  ASSERT_TRUE(second->set(k, blob("old", 8)));
  MemCache cache(second);
  // Closed only after the set above, which would otherwise be held in this very thread.
  second->close();
  Buffer read;
  std::thread reader([&] { read = cache.get(k); });
  second->waitForArrivals(2);  // the set above and the read
  // Has to return while the read is still held in the second level, because the gate is opened by
  // this same thread afterwards. A cache that made remove wait for the read would hang here.
  cache.remove(k);
  second->open();
  reader.join();
  EXPECT_EQ(text(read).substr(0, 3), "old");
  // Memory must not serve the removed blob.
  EXPECT_FALSE(cache.contains(k, false));
  // Now both levels are asked, so the blob must be gone from the second one as well.
  EXPECT_EQ(cache.get(k), nullptr);
}

TEST(MemCache, WriteBackUnderWayIsNotOvertakenByANewerFile) {
  test::TempFolder folder;
  auto second = std::make_shared<GateStore>();
  MemCache cache(second);
  const StorageKey k = key("k");
  ASSERT_TRUE(cache.set(k, blob("queued", 8)));
  // The cache's set did not call the second level, so the flush's write is the first arrival
  // counted below.
  second->close();
  std::thread flusher([&] { cache.processPendingWrites(); });
  second->waitForArrivals(1);  // the write-back is inside the second level
  const std::string path = folder.path() + "/newer";
  writeFile(path, "newer file");
  // Runs in its own thread because it may have to wait for the held write-back, and the gate is
  // opened only later by this one.
  std::thread writer([&] { EXPECT_TRUE(cache.setFromFile(k, path)); });
  // Give the file write every chance to land first if it could.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  second->open();
  flusher.join();
  writer.join();
  // Had the file landed first, the held write-back would have replaced it with the older queued
  // blob.
  EXPECT_EQ(text(second->get(k)), "newer file");
  EXPECT_EQ(text(cache.get(k)), "newer file");
}

TEST(MemCache, ConcurrentReadersWritersAndFlushesKeepContentAndTotals) {
  ScopedInt capacity(DFInt::MemCacheMaxCapacityMB, 1);
  auto second = std::make_shared<MockStorageInterface>();
  MemCache cache(second);
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kKeysPerWriter = 64;
  constexpr int kRounds = 300;
  // Each writer owns its keys, so the last version of each is known.
  auto name = [](int writer, int index) {
    // The closing colon keeps one name from being a prefix of another: without it w1k1 would match
    // the content of w1k12 in the readers' check.
    return "w" + std::to_string(writer) + "k" + std::to_string(index) + ":";
  };
  std::atomic<bool> stop{false};
  std::atomic<int> crossed{0};
  std::vector<std::thread> threads;
  // Sized up front, and each writer touches only its own map, so the maps need no lock; they are
  // read here after the join.
  std::vector<std::map<std::string, std::string>> last(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        // 7 and 64 share no factor, so 64 rounds in a row visit all 64 keys, and 300 rounds return
        // to each at least four times.
        const int index = (round * 7 + w) % kKeysPerWriter;
        const std::string n = name(w, index);
        if (round % 11 == 10) {
          cache.remove(key(n));
          last[w].erase(n);
          continue;
        }
        const std::string content = n + std::to_string(round);
        // The 256 keys at 4 KiB come to exactly 1 MiB, the capacity, and the round adds up to 299
        // bytes to each, which keeps the total near the limit. The round also makes the size
        // differ between versions.
        ASSERT_TRUE(cache.set(key(n), blob(content, 4 * kKiB + round)));
        last[w][n] = content;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      uint32_t i = static_cast<uint32_t>(r);
      while (!stop.load()) {
        const std::string n =
            name(static_cast<int>(i % kWriters), static_cast<int>((i / kWriters) % kKeysPerWriter));
        const std::string got = text(cache.get(key(n)));
        // An empty result is legal, since the key may be removed or not written yet. Content that
        // starts with another key's name means blobs were mixed up.
        if (!got.empty() && got.compare(0, n.size(), n) != 0) crossed.fetch_add(1);
        // The result is ignored; the call is there to run against the writers and the flush.
        cache.size(key(n), false);
        i = i * 1103515245u + 12345u;
      }
    });
  }
  std::thread flusher([&] {
    while (!stop.load()) cache.processPendingWrites();
  });
  // The writers were started first, so they are the first kWriters threads. They end by
  // themselves; readers and flusher run until stop is set.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  flusher.join();
  // The flusher may have stopped with writes still queued, so one last flush is needed before the
  // checks.
  cache.processPendingWrites();

  EXPECT_EQ(crossed.load(), 0);
  EXPECT_EQ(cache.pendingCount(), 0u);
  uint64_t sum = 0;
  // The running total must equal the sum over the blobs really held; a lost or doubled update
  // under the race would leave a difference.
  for (const StorageKey& k : cache.keys()) sum += cache.size(k, false);
  EXPECT_EQ(cache.totalSize(false), sum);
  EXPECT_LE(cache.totalSize(false), uint64_t{1} << 20);
  // Every last write is in the second level, and every removal held.
  for (int w = 0; w < kWriters; ++w) {
    for (int index = 0; index < kKeysPerWriter; ++index) {
      const std::string n = name(w, index);
      const auto found = last[w].find(n);
      const std::string stored = text(second->get(key(n)));
      // No entry means the writer's last action on this key was a remove, which a late write-back
      // must not undo.
      if (found == last[w].end()) {
        EXPECT_EQ(stored, "") << n;
      } else {
        // The filler after the content tells version 12 from version 120.
        const std::string expected = found->second + ".";
        EXPECT_EQ(stored.substr(0, expected.size()), expected) << n;
        // The blob may have been trimmed from memory, in which case this read goes through to the
        // second level.
        EXPECT_EQ(text(cache.get(key(n))).substr(0, expected.size()), expected) << n;
      }
    }
  }
}

}  // namespace
}  // namespace ZVT::ZvtStorage
