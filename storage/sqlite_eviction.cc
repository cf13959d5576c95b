// The SQLite store's cleanup-thread work: writing the hit list back and
// evicting rows by replacement policy down to a byte capacity.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/flags/flog.h"
#include "base/runtime/time.h"
#include "base/tasks/thread.h"
#include "storage/event_codes.h"
#include "storage/sqlite_cache.h"
#include "storage/statement.h"
#include "storage/storage_log.h"

// Keeps a table of cached files within a byte budget and its usage columns current. processHitList
// drains hits queued in memory into the atime, hits and score columns, which policies 2 to 5 sort
// by when rows are chosen for eviction. cleanup measures the total, asks evictByPolicy for a batch
// and measures again, until the total fits or the pass limit is reached. evictByPolicy turns the
// policy number into an ordering; evict selects candidates in that order, sets aside permanent and
// pinned ones, and deletes rows before their external files. The passes of a cleanup share the
// score floor and the cached total.
ZVT_DFINT(SQLiteCacheReplacementPolicy, 4)
ZVT_DFINT(SQLiteCacheEvictBatchSize, 100)
ZVT_DFINT(SQliteCacheCleanupMaxIterations, 500)
ZVT_DFFLAG(SQLiteCacheBatchEviction, false)
ZVT_DFFLAG(SQLiteRespectPinnedAssets, false)
ZVT_DFINT(ZvtStorageEnforceBexarVideoDataLimitMBs, 0)
ZVT_DFINT(SQLiteCacheEvictBatchSizeForBexarVideo, 2)
ZVT_DFFLAG(SQLiteCacheBatchUpdate, false)
ZVT_DFINT(ZvtStorageReportHitListOverflowMaxCount, 10)

namespace ZVT::ZvtStorage {

namespace {

// As a filter, Unknown means no single category: evict then excludes the permanent categories
// instead of naming one to select.
constexpr uint32_t kAllCategories = static_cast<uint32_t>(StorageCategory::Unknown);
constexpr uint32_t kBexarVideo = static_cast<uint32_t>(StorageCategory::BexarFeedVideos);

// The text is spliced in after ORDER BY, and rows that sort first are evicted first: 2 drops the
// least recently used, 5 the most recently used, 3 the fewest hits with ties broken by oldest use.
// It must stay a fixed literal because it enters the SQL as is. A policy without an ordering
// yields null, which the caller has to check.
const char* orderByOf(uint32_t policy) {
  switch (policy) {
    case 0:
    case 1:
      return "RANDOM()";
    case 2:
      return "atime ASC";
    case 3:
      return "hits ASC, atime ASC";
    case 4:
      return "score ASC";
    case 5:
      return "atime DESC";
    default:
      return nullptr;
  }
}

}  // namespace

// Writes the queued hits to the table, one UPDATE per entry. The mutex is held only while the list
// is swapped out, not during database work. After the swap the entries live only in this call, so
// an early return drops them, while a failed update loses just its own hit.
void SqliteCache::processHitList() {
  const double start = Time::now();
  const int32_t reserve = std::max(FInt::SqliteCacheBatchHitsReserve.get(), 0);
  std::vector<HitEntry> entries;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(hitListMutex_);
    if (hitList_.empty()) {
      ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] SqliteCache::processHitList [EMPTY]");
      return;
    }
    // The replacement gets its capacity before it becomes the shared list, so the next reserve
    // entries can be added without a reallocation.
    std::vector<HitEntry> fresh;
    fresh.reserve(static_cast<size_t>(reserve));
    entries.swap(hitList_);
    hitList_.swap(fresh);
  }
  const bool batch = flagOn(DFFlag::SQLiteCacheBatchUpdate);
  if (batch && !db_.beginTransaction()) return;
  Statement statement =
      db_.prepare("UPDATE files SET atime = ?, hits = hits + 1, score = ? WHERE id = ?;");
  if (!statement.isOk()) {
    ZVT_STORAGE_LOG(
        Error, "[DFLog::ZvtStorage] SqliteCache::processHitList, failed to prepare statement: {}",
        statement.getError());
    if (batch) db_.rollbackTransaction();
    return;
  }
  for (const HitEntry& entry : entries) {
    // The stored atime is the moment of write-back, not the moment of the hit.
    const int64_t now = Time::nowUnixMilliseconds();
    // The UPDATE adds one to hits, so the score is computed for the count including this hit: an
    // entry queued with 4 hits is scored as 5.
    const int64_t score = sqliteCacheScore(static_cast<StorageCategory>(entry.category), now,
                                           static_cast<int64_t>(entry.hits) + 1);
    statement.bind(1, now);
    statement.bind(2, score);
    statement.bindId(3, entry.key);
    if (!statement.stepDone())
      ZVT_STORAGE_LOG(Error,
                      "[DFLog::ZvtStorage] SqliteCache::processHitList, failed to update aTime and "
                      "hits");
    statement.reset();
  }
  statement.finalize();
  if (batch) db_.commitTransaction();
  const double elapsedMs = (Time::now() - start) * 1000.0;
  ZVT_STORAGE_LOG(
      Info, "[DFLog::ZvtStorage] SqliteCache::processHitList, processed {} items in {:.3f} ms",
      entries.size(), elapsedMs);
  if (entries.size() > static_cast<size_t>(reserve)) {
    const uint32_t counted = incrementEventCounter(kEventHitListOverflow);
    // The counter also throttles the reports: with the default of 10, a count of 10 is still
    // reported, and from 11 on only the warning below is logged. A negative flag is clamped to 0
    // first, since the cast would turn it into a huge limit.
    if (peekStatsReporter() != nullptr &&
        counted <= static_cast<uint32_t>(
                       std::max(DFInt::ZvtStorageReportHitListOverflowMaxCount.get(), 0))) {
      StorageErrorReport report;
      report.message =
          fmt::format("size: {}, reserve: {}, count: {}", entries.size(), reserve, counted);
      report.code = static_cast<int32_t>(kEventHitListOverflow);
      report.value = -2;
      report.elapsedMs = elapsedMs;
      report.count = entries.size();
      reportStorageError(std::move(report));
    }
    ZVT_STORAGE_LOG(Warning,
                    "[DFLog::ZvtStorage] SqliteCache::processHitList, size: {} is greater than "
                    "reserve: {}",
                    entries.size(), reserve);
  }
}

void SqliteCache::cleanup(uint64_t capacityBytes, CleanupStats& stats) {
  const double start = Time::now();
  const auto policy = static_cast<uint32_t>(DFInt::SQLiteCacheReplacementPolicy.get());
  stats.storeName = name_;
  stats.policyName = std::string(getCachePolicyName(policy));
  stats.firstCleanup = firstCleanup_;
  // Has to be computed before the two assignments below overwrite its inputs. Times are in
  // seconds, so a gap of 1.5 becomes 1500 ms.
  stats.msSinceLastCleanup = firstCleanup_ ? 0.0 : (start - lastCleanupTime_) * 1000.0;
  firstCleanup_ = false;
  lastCleanupTime_ = start;
  // The capacity is the caller's to report; this store was given the
  // target to trim down to.
  stats.targetBytes = capacityBytes;
  stats.maxIterations = DFInt::SQliteCacheCleanupMaxIterations.get();
  stats.batchSize = DFInt::SQLiteCacheEvictBatchSize.get();
  stats.totalBytesBefore = currentTotalSize();
  stats.entryCountBefore = static_cast<int32_t>(db_.execInt("SELECT COUNT(id) FROM files;"));
  // Starts again from the lowest scores. A floor left by the previous cleanup would hide the rows
  // below it, including those unpinned since.
  if (flagOn(DFFlag::SQLiteRespectPinnedAssets)) scoreFloor_ = 0;
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] SqliteCache::cleanup, capacity bytes: {}",
                  capacityBytes);
  ZVT_STORAGE_LOG(Verbose,
                  "[DFLog::ZvtStorage] SqliteCache::cleanup, policy: {}, priorityScalar: {}, "
                  "aTimeScalar: {}, hitsScalar: {}",
                  getCachePolicyName(policy),
                  DFInt::SQLiteCacheReplacementPolicyPriorityScalar.get(),
                  DFInt::SQLiteCacheReplacementPolicyATimeScalar.get(),
                  DFInt::SQLiteCacheReplacementPolicyHitsScalar.get());

  const int32_t limit = std::max(DFInt::SQliteCacheCleanupMaxIterations.get(), 0);
  uint64_t startTotal = 0;
  uint64_t total = 0;
  // With a limit of 2 and a store that stays too large, the loop measures, evicts, measures,
  // evicts, measures and stops with iterations = 3. A run that reached its target reports at most
  // the limit, so limit + 1 marks one that gave up. The bound is needed because a pass can remove
  // nothing, for instance when its candidates are all pinned.
  for (int32_t i = 0;;) {
    const int32_t videoLimitMb = DFInt::ZvtStorageEnforceBexarVideoDataLimitMBs.get();
    // Video is trimmed before the total is measured, so what it frees counts towards the capacity.
    // This happens once per round: when the total fits, the loop ends even if video is still over
    // its own limit.
    if (videoLimitMb > 0) {
      const int64_t videoBytes =
          db_.execInt("SELECT SUM(size) FROM files WHERE size > 0 AND category = " +
                      std::to_string(static_cast<uint32_t>(toValidStorageCategory(kBexarVideo))));
      // The limit is widened before multiplying, because 4096 MB is already 4294967296 bytes and
      // overflows 32 bits.
      if (videoBytes > static_cast<int64_t>(videoLimitMb) * 1048576)
        evictByPolicy(policy, stats, DFInt::SQLiteCacheEvictBatchSizeForBexarVideo.get(),
                      StorageCategory::BexarFeedVideos);
    }
    total = currentTotalSize();
    if (i == 0) {
      ZVT_STORAGE_LOG(
          Info, "[DFLog::ZvtStorage] SqliteCache::cleanup, total bytes: {} - capacity: {} = {}",
          total, capacityBytes, static_cast<int64_t>(total) - static_cast<int64_t>(capacityBytes));
      // Taken after the first video pass, so the byte difference logged at the end leaves out what
      // that pass freed, whereas stats.bytesRemoved includes it.
      startTotal = total;
    }
    if (total <= capacityBytes) {
      stats.iterations = i;
      break;
    }
    if (i == limit) {
      ZVT_STORAGE_LOG(Warning, "[DFLog::ZvtStorage] SqliteCache::cleanup, too many iterations");
      stats.iterations = limit + 1;
      break;
    }
    ++i;
    evictByPolicy(policy, stats, DFInt::SQLiteCacheEvictBatchSize.get(), StorageCategory::Unknown);
    TVQ::this_thread::yield();
  }
  stats.entryCountAfter = static_cast<int32_t>(db_.execInt("SELECT COUNT(id) FROM files;"));
  stats.totalBytesAfter = currentTotalSize();
  stats.bytesRemoved = stats.totalBytesBefore - stats.totalBytesAfter;
  const double elapsedMs = (Time::now() - start) * 1000.0;
  ZVT_STORAGE_LOG(
      Info, "[DFLog::ZvtStorage] SqliteCache::cleanup removed items: {}, bytes: {}, in {:.3f} ms",
      stats.iterations, static_cast<int64_t>(startTotal) - static_cast<int64_t>(total), elapsedMs);
  stats.durationMs = elapsedMs;
  // The insert counters restart on either way out of the loop, including when the iteration limit
  // stopped it above capacity.
  insertedCount_.store(0);
  insertedBytes_.store(0);
  externalInsertedCount_.store(0);
}

// Policies 6 to 8 are logged as bad, while larger values, including a negative flag after its
// cast, return silently. In both cases nothing is evicted and cleanup ends through its iteration
// limit.
void SqliteCache::evictByPolicy(uint32_t policy, CleanupStats& stats, int32_t limit,
                                StorageCategory category) {
  if (policy > 8) return;
  const char* orderBy = orderByOf(policy);
  if (orderBy == nullptr) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::cleanup bad policy {}",
                    getCachePolicyName(policy));
    return;
  }
  evict(orderBy, stats, limit, category);
}

// Selects up to limit rows in the given order and deletes those that may go. The limit applies
// before pins are checked, so fewer rows than that may be removed.
void SqliteCache::evict(const char* orderBy, CleanupStats& stats, int32_t limit,
                        StorageCategory category) {
  std::vector<EvictionCandidate> candidates;
  candidates.reserve(static_cast<size_t>(std::max(DFInt::SQLiteCacheEvictBatchSize.get(), 0)));
  std::string filter;
  // The video flag is read again here: if it is no longer positive, a request for one category
  // falls back to the general filter.
  if (static_cast<uint32_t>(category) == kAllCategories ||
      DFInt::ZvtStorageEnforceBexarVideoDataLimitMBs.get() <= 0) {
    filter.reserve(256);
    // Permanent categories are excluded in the SQL so that they don't use up the LIMIT. If value 3
    // were permanent, the filter would gain "AND category != 3 ".
    for (uint32_t v = 0; v <= kMaxStorageCategory; ++v) {
      if (getStoragePriority(safeIntToStorageCategory(v)) == StoragePriority::Permanent)
        filter += "AND category != " + std::to_string(v) + " ";
    }
  } else {
    filter = "AND category = " + std::to_string(static_cast<uint32_t>(
                                     toValidStorageCategory(static_cast<uint32_t>(category))));
  }
  const bool respectPins = flagOn(DFFlag::SQLiteRespectPinnedAssets);
  const bool pinAware = respectPins && pinned_;
  // The floor applies only when pins are respected and pinned_ is set. If the last candidate of
  // one pass scored 700, the next pass asks for score > 700.
  const std::string sql =
      pinAware ? fmt::format(
                     "SELECT rowid, id, size, CASE WHEN content IS NULL THEN TRUE ELSE FALSE END "
                     "AS external, hits, category FROM files WHERE category != 1 {} AND "
                     "score > {} ORDER BY {} LIMIT {};",
                     filter, scoreFloor_, orderBy, limit)
               : fmt::format(
                     "SELECT rowid, id, size, CASE WHEN content IS NULL THEN TRUE ELSE FALSE END "
                     "AS external, hits, category FROM files WHERE category != 1 {} "
                     "ORDER BY {} LIMIT {};",
                     filter, orderBy, limit);
  {
    // The inner scope ends the read before any row is deleted.
    Statement statement = db_.prepare(sql);
    if (!statement.isOk()) {
      ZVT_STORAGE_LOG(Error,
                      "[DFLog::ZvtStorage] SqliteCache::evict, failed to prepare statement: {}",
                      statement.getError());
      return;
    }
    while (statement.stepRow()) {
      EvictionCandidate candidate;
      candidate.rowId = statement.getInt64(0);
      candidate.size = statement.getInt64(2);
      candidate.external = statement.getBool(3);
      candidate.hits = statement.getInt(4);
      const StorageCategory rowCategory =
          safeIntToStorageCategory(static_cast<uint32_t>(statement.getInt(5)));
      candidate.category = static_cast<uint32_t>(rowCategory);
      // The SQL compares the raw column, while this tests the category it maps to. For a
      // single-category request it is the only check for permanence.
      if (getStoragePriority(rowCategory) == StoragePriority::Permanent) continue;
      candidate.key =
          StorageKey::fromId(statement.getBlob(1),
                             static_cast<size_t>(std::max(statement.getBytes(1), 0)), rowCategory);
      candidates.push_back(candidate);
    }
    statement.finalize();
  }
  if (respectPins && !candidates.empty()) {
    // The next pass starts after this score, so that rows kept because they
    // are pinned are not selected again and again.
    Statement floor = db_.prepare("SELECT score FROM files WHERE rowid = ?;");
    floor.bind(1, candidates.back().rowId);
    // If that row has vanished since the select, the floor returns to 0 and the next pass starts
    // from the bottom.
    scoreFloor_ = floor.stepRow() ? floor.getInt64(0) : 0;
    floor.finalize();
  }
  // These pointers refer into candidates, which must not grow or be reordered from here on.
  std::vector<const EvictionCandidate*> unpinned;
  unpinned.reserve(candidates.size());
  for (const EvictionCandidate& candidate : candidates)
    if (!isPinned(candidate.key)) unpinned.push_back(&candidate);

  if (!flagOn(DFFlag::SQLiteCacheBatchEviction)) {
    for (const EvictionCandidate* candidate : unpinned) evictKey(*candidate, stats);
    return;
  }
  // The rows go first, in one transaction; their external content only once
  // the commit succeeded, so that a failed pass leaves every row with its
  // content (a crash in between leaves orphan files, which the orphan scan
  // removes, rather than rows without content). The transaction holds the
  // connection: no other thread's write runs inside it, to be undone by a
  // refused commit. The total drops by what the commit removed, before any
  // other thread can count the rows.
  if (!db_.beginTransaction()) return;
  Database::ConnectionLock connection(db_);
  Statement statement = db_.prepare("DELETE FROM files WHERE rowid = ? RETURNING size;");
  if (!statement.isOk()) {
    db_.rollbackTransaction();
    return;
  }
  int64_t removedBytes = 0;
  std::vector<const EvictionCandidate*> deleted;
  deleted.reserve(unpinned.size());
  for (const EvictionCandidate* candidate : unpinned) {
    statement.bind(1, candidate->rowId);
    int64_t rows = 0;
    // The bytes come from the rows actually deleted, not from the sizes read earlier. A row that
    // has already gone gives rows = 0 and is left out of deleted, so its file is not touched
    // below.
    const int64_t bytes = deleteReturningSize(statement, &rows);
    // A failed step leaves the statement's error set: the rest of the
    // batch waits for the next pass.
    if (bytes < 0) break;
    removedBytes += bytes;
    if (rows > 0) deleted.push_back(candidate);
    statement.reset();
  }
  // Finalized first because SQLite refuses to commit while a writing statement is in progress, and
  // leaving the loop early skips the reset. Rows deleted before a failure are still committed.
  statement.finalize();
  if (!db_.commitTransaction()) return;
  adjustCachedTotal(-removedBytes);
  // Released before the file work, so that other threads need not wait for the disk to use the
  // connection.
  connection.unlock();
  for (const EvictionCandidate* candidate : deleted) {
    if (candidate->hits == 0) ++stats.zeroHitEvictions;
    if (candidate->external) removeFileIfRowGone(candidate->key);
  }
}

// Evicts one candidate without the batch transaction. If the delete fails or the row has already
// gone, neither the statistics nor the file are touched.
void SqliteCache::evictKey(const EvictionCandidate& candidate, CleanupStats& stats) {
  ZVT_STORAGE_LOG(Verbose,
                  "[DFLog::ZvtStorage] SqliteCache::evictKey, key: {}, size: {}, external: {}, "
                  "hits: {}, category: {}",
                  candidate.key.toHex(), candidate.size, candidate.external, candidate.hits,
                  candidate.category);
  // The row first, then the file, as in a batch.
  bool deleted = false;
  if (!deleteRowById(candidate.rowId, &deleted) || !deleted) return;
  if (candidate.hits == 0) ++stats.zeroHitEvictions;
  if (candidate.external) removeFileIfRowGone(candidate.key);
}

}  // namespace ZVT::ZvtStorage
