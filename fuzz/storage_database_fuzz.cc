// The content store's database files: outside input, since another program
// or a damaged disk may have changed them. Each input is written as a
// database file and opened the way the store opens it, then read through
// the store's own queries: the connection's set-up and size queries and an
// integrity check, the SQLite store (no second level) with its key, count,
// size and read queries, its hit write-back and an eviction pass, and the
// pin manager over a second copy. SQLite errors are results; nothing may
// crash, hang or leak.
//
// Byte 0 chooses the mode, the rest is the file:
//   bit 0  FFlagSQLiteChecksumExt on, so that new files reserve the page
//          checksum (files that already reserve it are verified either way);
//   bit 1  every whole page of a file that reserves the checksum gets its
//          correct checksum first, so that the readers behind the
//          verification are reached too, not only the mismatch path;
//   bit 2  batched eviction and batched hit write-back;
//   bit 3  the store's optional schema: the partial index of external rows,
//          the checksum and flags columns, the index of external keys.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "storage/checksum_vfs.h"
#include "storage/database.h"
#include "storage/pin_manager.h"
#include "storage/sqlite_cache.h"
#include "storage/stats_reporter.h"
#include "storage/statement.h"
#include "storage/storage_key.h"

using ZVT::ZvtStorage::Database;
using ZVT::ZvtStorage::PinManager;
using ZVT::ZvtStorage::SqliteCache;
using ZVT::ZvtStorage::StorageCategory;
using ZVT::ZvtStorage::StorageKey;
using ZVT::ZvtStorage::StorageKeySet;

namespace {

// Enough keys to reach every read path, few enough to keep a run short.
constexpr size_t kKeysRead = 8;

std::string g_folder;
uint64_t g_run = 0;

void check(bool condition) {
  if (!condition) std::abort();
}

// Store failures are logged at Error; the lines are formatted, then dropped.
void dropLine(uint64_t, const char*, const char*) {}

void removeFolder() {
  if (!g_folder.empty()) ::rmdir(g_folder.c_str());
}

void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr);
  check(size == 0 || std::fwrite(data, 1, size, file) == size);
  check(std::fclose(file) == 0);
}

// The page size of a database header, or 0 when it names none SQLite takes.
uint32_t headerPageSize(const std::vector<uint8_t>& file) {
  if (file.size() < 100) return 0;
  const uint32_t raw = (uint32_t{file[16]} << 8) | file[17];
  const uint32_t pageSize = raw == 1 ? 65536 : raw;
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) return 0;
  return pageSize;
}

void sealPages(std::vector<uint8_t>& file) {
  const uint32_t pageSize = headerPageSize(file);
  if (pageSize == 0 || file[20] != 8) return;
  for (size_t offset = 0; offset + pageSize <= file.size(); offset += pageSize) {
    const uint64_t sum = ZVT::ZvtStorage::computePageChecksum(file.data() + offset, pageSize);
    for (int i = 0; i < 8; ++i)
      file[offset + pageSize - 8 + i] = static_cast<uint8_t>(sum >> (8 * i));
  }
}

// The connection itself: its set-up, its size and settings queries and an
// integrity check, whose rows are read whole.
void readConnection(const std::string& path) {
  Database db(path);
  if (!db.isOpen()) {
    check(!db.getLastError().empty());
    return;
  }
  (void)db.getDatabaseSize();
  (void)db.getPageSize();
  (void)db.getUserVersion();
  (void)db.isChecksumVerificationEnabled();
  (void)db.getSettings();
  ZVT::ZvtStorage::Statement statement = db.prepare("PRAGMA integrity_check(20);");
  for (int rows = 0; rows < 32 && statement.stepRow(); ++rows) (void)statement.getText(0);
  statement.finalize();
  (void)db.execInt("SELECT COUNT(*) FROM sqlite_master;");
}

// The SQLite store over the file: the keys it lists, then the reads of a
// few of them, which also fill the hit list that is written back.
StorageKeySet readStore(const std::string& path, uint8_t selector) {
  StorageKeySet listed;
  SqliteCache cache(path, nullptr, {});
  if (!cache.isGood()) return listed;
  listed = cache.keys();
  const auto category = static_cast<StorageCategory>(selector % 47);
  (void)cache.keys(category);
  (void)cache.keysExternal();
  (void)cache.countExternal();
  (void)cache.count();
  const uint64_t total = cache.totalSize();
  (void)cache.size(category);
  (void)cache.getOpenCount();

  size_t read = 0;
  for (const StorageKey& key : listed) {
    if (read++ == kKeysRead) break;
    (void)cache.contains(key);
    (void)cache.size(key);
    const SqliteCache::Buffer whole = cache.get(key);
    if (whole) check(whole->size() == 0 || whole->data() != nullptr);
    const SqliteCache::Buffer part = cache.get(key, 1, 7);
    if (part) check(part->size() <= 7);
    uint8_t small[5];
    check(cache.getBuffer(key, small, sizeof(small)) <= sizeof(small));
  }
  (void)cache.get(StorageKey("absent", 6, category));
  cache.processHitList();

  // An eviction pass down to half of what the rows claim.
  ZVT::ZvtStorage::CleanupStats stats;
  cache.cleanup(total / 2, stats);
  (void)cache.count();
  return listed;
}

// The pin manager over its own copy: its table is created when missing,
// then each lookup and a pin round trip run on whatever the file holds.
void readPins(const std::string& path, const StorageKeySet& keys, int64_t owner) {
  PinManager pins(path);
  if (!pins.isGood()) return;
  (void)pins.pinnedKeys(owner);
  (void)pins.pinnedKeys(0);
  StorageKeySet asked;
  for (const StorageKey& key : keys) {
    if (asked.size() == kKeysRead) break;
    (void)pins.isPinned(key);
    asked.insert(key);
  }
  const StorageKey mine("fuzz", 4, static_cast<StorageCategory>(3));
  asked.insert(mine);
  const StorageKeySet pinned = pins.pinnedList(asked);
  check(pinned.size() <= asked.size());
  (void)pins.pinAsset(mine, owner);
  (void)pins.isPinned(mine);
  (void)pins.unpinAsset(mine, owner);
  (void)pins.unpinCategory(static_cast<StorageCategory>(3), owner);
  (void)pins.unpinOwner(owner);
  (void)pins.selfTest();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLog::setLogCallback(&dropLine);
  // The boolean flags take their compiled-in defaults, as in the program.
  Flag::setFlagsLoaded();
  // A damaged file can hold rows no pass removes (an id of the wrong
  // length); a few passes reach every step of the loop, the default 500 only
  // repeat them.
  DFInt::SQliteCacheCleanupMaxIterations.value = 4;
  char folder[] = "/dev/shm/zvt-storage-database-fuzz-XXXXXX";
  check(::mkdtemp(folder) != nullptr);
  g_folder = folder;
  std::atexit(&removeFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t mode = size > 0 ? data[0] : 0;
  std::vector<uint8_t> file(data + (size > 0 ? 1 : 0), data + size);
  FFlag::SQLiteChecksumExt.word = (mode & 1) != 0 ? 1 : 0;
  DFFlag::SQLiteCacheBatchEviction.word = (mode & 4) != 0 ? 1 : 0;
  DFFlag::SQLiteCacheBatchUpdate.word = (mode & 4) != 0 ? 1 : 0;
  FFlag::SQLiteCacheContentNullIndex.word = (mode & 8) != 0 ? 1 : 0;
  FFlag::SQLiteNewChecksumAndFlagsColumns.word = (mode & 8) != 0 ? 1 : 0;
  DFFlag::SQLiteCacheCreateIndexForExternalKeys.word = (mode & 8) != 0 ? 1 : 0;
  if ((mode & 2) != 0) sealPages(file);

  const std::string base = g_folder + "/" + std::to_string(g_run++);
  const std::string storePath = base + ".db";
  const std::string pinsPath = base + "-pins.db";
  writeFile(storePath, file.data(), file.size());
  writeFile(pinsPath, file.data(), file.size());

  readConnection(storePath);
  const uint8_t selector = file.size() > 60 ? file[60] : 0;
  const StorageKeySet keys = readStore(storePath, selector);
  int64_t owner = 0;
  if (file.size() >= 8) std::memcpy(&owner, file.data() + file.size() - 8, 8);
  readPins(pinsPath, keys, owner);

  removeDatabase(storePath);
  removeDatabase(pinsPath);
  return 0;
}
