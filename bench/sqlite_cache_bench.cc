// The SQLite store against what a user would write with the sqlite3 library
// directly on the same schema and the same connection settings: set and get
// of inline blobs (1 KiB, 96 KiB) and of external ones (1 MiB, the row plus
// a file of its own), and eviction of 200,000 rows against one DELETE of the
// lowest scores.
//
// Our SQLite set-up is process-wide (memory methods, mutexes, default VFS)
// and must come before any other SQLite call, so a reference is only clean
// in a process where none of ours ran: scripts/bench.sh runs the "ref_"
// variants and ours in two invocations of this program and joins their
// results before it pairs them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "bench/bench_process_util.h"
#include "storage/database.h"
#include "storage/file_cache.h"
#include "storage/sqlite_cache.h"
#include "storage/statement.h"

namespace {

using ZVT::ZvtStorage::CleanupStats;
using ZVT::ZvtStorage::Database;
using ZVT::ZvtStorage::FileCache;
using ZVT::ZvtStorage::SqliteCache;
using ZVT::ZvtStorage::Statement;
using ZVT::ZvtStorage::StorageCategory;
using ZVT::ZvtStorage::StorageKey;

constexpr int kKeys = 64;
constexpr int64_t kEvictRows = 200000;

// The store's schema text, as the reference would paste it.
const char* kSchema =
    "BEGIN EXCLUSIVE TRANSACTION; CREATE TABLE IF NOT EXISTS files (id BLOB PRIMARY KEY NOT "
    "NULL, content BLOB, size INTEGER DEFAULT 0 NOT NULL,hits INTEGER DEFAULT 0 NOT NULL, atime "
    "INTEGER DEFAULT 0 NOT NULL, category INTEGER DEFAULT 0 NOT NULL, score INTEGER DEFAULT 0 NOT "
    "NULL, ttl INTEGER DEFAULT 0 NOT NULL); CREATE INDEX IF NOT EXISTS files_atime_idx ON files "
    "(atime);CREATE INDEX IF NOT EXISTS files_size_idx ON files (size);CREATE INDEX IF NOT EXISTS "
    "files_category_idx ON files (category);CREATE INDEX IF NOT EXISTS files_score_idx ON files "
    "(score); COMMIT TRANSACTION; PRAGMA optimize;";

// The pragmas of our connection with its default flags.
const char* kPragmas =
    "PRAGMA page_size = 4096; PRAGMA cache_size = 1024; PRAGMA journal_mode = WAL; PRAGMA "
    "synchronous = 1;";

std::vector<uint8_t> payload(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// A 16-byte id of a number, for rows that only the reference writes.
void idOf(int64_t n, uint8_t (&id)[16]) {
  std::memset(id, 0, sizeof(id));
  const uint64_t mixed = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull;
  std::memcpy(id, &mixed, sizeof(mixed));
  std::memcpy(id + 8, &n, sizeof(n));
}

sqlite3* openRaw(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
    std::abort();
  if (sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    std::abort();
  return db;
}

sqlite3_stmt* prepareRaw(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) std::abort();
  return statement;
}

// --- Set and get -------------------------------------------------------------

struct OursFixture {
  std::string root = zvt_bench::memoryFolder("zvt-sqlite-bench");
  std::unique_ptr<SqliteCache> cache;
  std::vector<StorageKey> keys;
  OursFixture() {
    cache = std::make_unique<SqliteCache>(
        root + "/cache.db", std::make_shared<FileCache>(root + "/files", "temp", true, false),
        nullptr);
    if (!cache->isGood()) std::abort();
    for (int i = 0; i < kKeys; ++i)
      keys.emplace_back("bench-key-" + std::to_string(i), StorageCategory::HTTP);
  }
  ~OursFixture() {
    cache.reset();
    zvt_bench::removeFolder(root);
  }
};

OursFixture& ours() {
  static OursFixture instance;
  return instance;
}

// The reference: one connection, statements prepared once and reset after
// each use, external blobs in files named by the id under one folder.
struct RawFixture {
  std::string root = zvt_bench::memoryFolder("zvt-sqlite-bench-ref");
  std::string files = root + "/files";
  sqlite3* db = openRaw(root + "/cache.db");
  sqlite3_stmt* insert = prepareRaw(
      db,
      "INSERT OR REPLACE INTO files(id, content, size, atime, category, score, ttl) VALUES(?, ?, "
      "?, ?, ?, ?, ?);");
  sqlite3_stmt* select = prepareRaw(
      db,
      "SELECT CASE WHEN content IS NULL THEN TRUE ELSE FALSE END AS external, category, content, "
      "hits, size FROM files WHERE id = ? AND (ttl = 0 OR ttl >= ?);");
  uint64_t serial = 0;
  RawFixture() { mkdir(files.c_str(), 0700); }
  ~RawFixture() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
    zvt_bench::removeFolder(root);
  }
  std::string pathOf(int key) const { return files + "/" + std::to_string(key); }

  bool writeFile(int key, const std::vector<uint8_t>& bytes) {
    const std::string temporary = files + "/tmp-" + std::to_string(++serial) + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written =
        write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return close(fd) == 0 && written && rename(temporary.c_str(), pathOf(key).c_str()) == 0;
  }

  bool set(int key, const std::vector<uint8_t>& bytes, bool external) {
    uint8_t id[16];
    idOf(key, id);
    const int64_t now = nowMs();
    sqlite3_bind_blob(insert, 1, id, sizeof(id), SQLITE_TRANSIENT);
    if (external)
      sqlite3_bind_null(insert, 2);
    else
      sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, static_cast<int64_t>(bytes.size()));
    sqlite3_bind_int64(insert, 4, now);
    sqlite3_bind_int(insert, 5, 10);
    sqlite3_bind_int64(insert, 6, 1 + now);
    sqlite3_bind_int64(insert, 7, 0);
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return done && (!external || writeFile(key, bytes));
  }

  // The blob copied out (the row's memory is gone at the reset), or read
  // from its file.
  size_t get(int key) {
    uint8_t id[16];
    idOf(key, id);
    sqlite3_bind_blob(select, 1, id, sizeof(id), SQLITE_TRANSIENT);
    sqlite3_bind_int64(select, 2, 0);
    size_t got = 0;
    if (sqlite3_step(select) == SQLITE_ROW) {
      if (sqlite3_column_int(select, 0) != 0) {
        sqlite3_reset(select);
        const int fd = open(pathOf(key).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || fstat(fd, &info) != 0) return 0;
        void* block = std::malloc(static_cast<size_t>(info.st_size));
        while (got < static_cast<size_t>(info.st_size)) {
          const ssize_t n = read(fd, static_cast<char*>(block) + got, info.st_size - got);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        close(fd);
        benchmark::DoNotOptimize(block);
        std::free(block);
        return got;
      }
      const void* blob = sqlite3_column_blob(select, 2);
      got = static_cast<size_t>(sqlite3_column_bytes(select, 2));
      void* block = std::malloc(got);
      std::memcpy(block, blob, got);
      benchmark::DoNotOptimize(block);
      std::free(block);
    }
    sqlite3_reset(select);
    return got;
  }
};

RawFixture& raw() {
  static RawFixture instance;
  return instance;
}

bool isExternal(size_t size) { return size > 98304; }

void SqliteCacheSet_ours(benchmark::State& state) {
  OursFixture& f = ours();
  const std::vector<uint8_t> bytes = payload(static_cast<size_t>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    if (!f.cache->set(f.keys[i++ & (kKeys - 1)], bytes.data(),
                      static_cast<uint32_t>(bytes.size()))) {
      state.SkipWithError("set failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void SqliteCacheSet_ref_sqlite(benchmark::State& state) {
  RawFixture& f = raw();
  const std::vector<uint8_t> bytes = payload(static_cast<size_t>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    if (!f.set(i++ & (kKeys - 1), bytes, isExternal(bytes.size()))) {
      state.SkipWithError("raw set failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void SqliteCacheGet_ours(benchmark::State& state) {
  OursFixture& f = ours();
  const std::vector<uint8_t> bytes = payload(static_cast<size_t>(state.range(0)));
  for (const StorageKey& key : f.keys)
    f.cache->set(key, bytes.data(), static_cast<uint32_t>(bytes.size()));
  f.cache->processHitList();
  int i = 0;
  for (auto _ : state) {
    auto buffer = f.cache->get(f.keys[i++ & (kKeys - 1)]);
    if (!buffer || buffer->size() != bytes.size()) {
      state.SkipWithError("get failed");
      break;
    }
    benchmark::DoNotOptimize(buffer->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void SqliteCacheGet_ref_sqlite(benchmark::State& state) {
  RawFixture& f = raw();
  const std::vector<uint8_t> bytes = payload(static_cast<size_t>(state.range(0)));
  for (int key = 0; key < kKeys; ++key) f.set(key, bytes, isExternal(bytes.size()));
  int i = 0;
  for (auto _ : state) {
    if (f.get(i++ & (kKeys - 1)) != bytes.size()) {
      state.SkipWithError("raw get failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void setGetSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(96 << 10)->Arg(1 << 20);
}

BENCHMARK(SqliteCacheSet_ours)->Name("SqliteCacheSet/ours")->Apply(setGetSizes);
BENCHMARK(SqliteCacheSet_ref_sqlite)->Name("SqliteCacheSet/ref_sqlite")->Apply(setGetSizes);
BENCHMARK(SqliteCacheGet_ours)->Name("SqliteCacheGet/ours")->Apply(setGetSizes);
BENCHMARK(SqliteCacheGet_ref_sqlite)->Name("SqliteCacheGet/ref_sqlite")->Apply(setGetSizes);

// --- Eviction ----------------------------------------------------------------

// 200,000 rows of 100 bytes with distinct scores, written once into a
// template file; each iteration works on a fresh copy of it. The scores
// follow the rows' order of writing, as access times do, with every fifth
// row read again later (with scores in random order to the rows, every
// pass's commit rewrites pages all over the file: batch 2.2x, single 2.7x).
// Its folder, with the last copy, goes when the program ends.
struct EvictTemplate {
  EvictTemplate() = default;
  EvictTemplate(EvictTemplate&& other) noexcept
      : root(std::exchange(other.root, {})), path(std::move(other.path)) {}
  EvictTemplate& operator=(EvictTemplate&&) = delete;
  ~EvictTemplate() {
    if (!root.empty()) zvt_bench::removeFolder(root);
  }
  std::string root;
  std::string path;
};

void fillRows(sqlite3* db) {
  const std::vector<uint8_t> bytes = payload(100);
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = prepareRaw(
      db,
      "INSERT INTO files(id, content, size, atime, category, score) VALUES(?, ?, ?, ?, 10, ?);");
  for (int64_t n = 0; n < kEvictRows; ++n) {
    uint8_t id[16];
    idOf(n, id);
    sqlite3_bind_blob(insert, 1, id, sizeof(id), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, bytes.data(), 100, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, 100);
    // As the store scores them: by the time of the write, and for every
    // fifth row by a read after all the writes.
    sqlite3_bind_int64(insert, 4, n);
    sqlite3_bind_int64(insert, 5, n % 5 == 0 ? kEvictRows + n : n);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
}

// Ours makes its template through our connection, so that our library
// set-up comes first in the process; the reference through sqlite3 alone.
const EvictTemplate& evictTemplate(bool withOurs) {
  static EvictTemplate made = [withOurs] {
    EvictTemplate t;
    t.root = zvt_bench::memoryFolder("zvt-sqlite-evict");
    t.path = t.root + "/template.db";
    if (withOurs) {
      SqliteCache cache(t.path, nullptr, nullptr);
      if (!cache.isGood()) std::abort();
      fillRows(cache.database().handle());
    } else {
      sqlite3* db = openRaw(t.path);
      fillRows(db);
      sqlite3_close(db);
    }
    return t;
  }();
  return made;
}

std::string freshCopy(const EvictTemplate& t) {
  const std::string copy = t.root + "/work.db";
  std::filesystem::remove(copy + "-wal");
  std::filesystem::remove(copy + "-shm");
  std::filesystem::copy_file(t.path, copy, std::filesystem::copy_options::overwrite_existing);
  return copy;
}

void evictOurs(benchmark::State& state, bool batch) {
  const EvictTemplate& t = evictTemplate(true);
  Flag::setFlagsLoaded();
  DFFlag::SQLiteCacheBatchEviction.word = batch ? 1 : 0;
  const int32_t passes = DFInt::SQliteCacheCleanupMaxIterations.value;
  DFInt::SQliteCacheCleanupMaxIterations.value =
      static_cast<int32_t>(kEvictRows / DFInt::SQLiteCacheEvictBatchSize.value) + 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = freshCopy(t);
    auto cache = std::make_unique<SqliteCache>(path, nullptr, nullptr);
    cache->currentTotalSize();
    state.ResumeTiming();
    CleanupStats stats;
    cache->cleanup(0, stats);
    state.PauseTiming();
    if (cache->count() != 0) state.SkipWithError("rows left");
    cache.reset();
    state.ResumeTiming();
  }
  DFInt::SQliteCacheCleanupMaxIterations.value = passes;
  DFFlag::SQLiteCacheBatchEviction.word = 0;
  state.SetItemsProcessed(state.iterations() * kEvictRows);
}

void SqliteEvict_batch(benchmark::State& state) { evictOurs(state, true); }
void SqliteEvict_single(benchmark::State& state) { evictOurs(state, false); }

// One statement does the whole selection and deletion.
void SqliteEvict_ref_delete(benchmark::State& state) {
  const EvictTemplate& t = evictTemplate(false);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = freshCopy(t);
    sqlite3* db = openRaw(path);
    state.ResumeTiming();
    const std::string sql =
        "DELETE FROM files WHERE id IN (SELECT id FROM files WHERE category != 1 ORDER BY score "
        "LIMIT " +
        std::to_string(kEvictRows) + ");";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      state.SkipWithError("delete failed");
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvictRows);
}

BENCHMARK(SqliteEvict_batch)
    ->Name("SqliteEvict/batch")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(SqliteEvict_single)
    ->Name("SqliteEvict/single")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(SqliteEvict_ref_delete)
    ->Name("SqliteEvict/ref_delete")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
