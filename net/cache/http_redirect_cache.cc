/*
 * Keeps redirect records in one hash table under one mutex. Public calls that take a key first
 * join its texts into a single string, then lock, then work on the table. Lookups go through
 * getLocked, which also drops expired records, so there is no separate sweep. Writes go through
 * findOrCreateLocked, which keeps the table within its bound. The clock is read and replaced under
 * the same mutex.
 */
#include "net/cache/http_redirect_cache.h"

#include <utility>

#include "base/runtime/time.h"

ZVT_FINT(HttpCacheRedirectsTimeoutMs, -1)

namespace ZVT::HttpCache {
namespace {

int64_t systemMilliseconds() { return Time::nowUnixMilliseconds(); }

}  // namespace

HttpRedirectCache::HttpRedirectCache()
    : Subsystem("HttpRedirectCache"), records_(makeTable(true)), clock_(&systemMilliseconds) {}

HttpRedirectCache::~HttpRedirectCache() = default;

HttpRedirectCache::Table HttpRedirectCache::makeTable(bool sized) {
  Table table;
  // Set before the reserve, which works out the number of buckets from the load factor.
  table.max_load_factor(1.0f);
  if (sized) table.reserve(kInitialRecords);
  return table;
}

// The separators keep different splits apart: without them "ab" with "c" and "a" with "bc" would
// give the same key. The 3 in the reserve is for those three bytes.
std::string HttpRedirectCache::makeKey(std::string_view url, std::string_view assetType,
                                       std::string_view accept,
                                       std::string_view moderationAccessKey) {
  std::string key;
  key.reserve(url.size() + assetType.size() + accept.size() + moderationAccessKey.size() + 3);
  key.append(url).push_back('\0');
  key.append(assetType).push_back('\0');
  key.append(accept).push_back('\0');
  key.append(moderationAccessKey);
  return key;
}

std::string HttpRedirectCache::makeKey(const HttpCacheKey& key) {
  return makeKey(key.url, key.assetType, key.accept, key.moderationAccessKey);
}

// The caller must hold `mutex_`. A lookup may erase, so it needs the lock as much as a write does.
// `record` may be null to ask only whether the key is there, and it is left alone when the result
// is false.
bool HttpRedirectCache::getLocked(const std::string& key, RedirectRecord* record) {
  const auto found = records_.find(key);
  if (found == records_.end()) return false;
  const int64_t timeout = FInt::HttpCacheRedirectsTimeoutMs.get();
  const int64_t recordedAt = found->second.recordedAtMs;
  // With a timeout of 5000, a record made at 1000 is still good at 6000 and goes at 6001. With -1
  // the limit is 999, so it goes even when looked up at 1000.
  if (timeout != 0 && recordedAt != 0 && clock_() > recordedAt + timeout) {
    records_.erase(found);
    return false;
  }
  if (record != nullptr) *record = found->second;
  return true;
}

// The caller must hold `mutex_` for as long as it uses the reference, since another call could
// erase the record. With 4096 records, updating a known key keeps them all, while a new key leaves
// just itself.
RedirectRecord& HttpRedirectCache::findOrCreateLocked(std::string key) {
  // The bound: a full table starts over rather than growing.
  if (records_.size() >= kMaxRecords && records_.find(key) == records_.end()) records_.clear();
  return records_[std::move(key)];
}

bool HttpRedirectCache::get(const HttpCacheKey& key, RedirectRecord* record) {
  // Built before the lock, so that the allocation does not hold up other threads.
  const std::string text = makeKey(key);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return getLocked(text, record);
}

bool HttpRedirectCache::get(std::string_view url, std::string_view assetType,
                            std::string_view accept, std::string_view moderationAccessKey,
                            RedirectRecord* record) {
  const std::string text = makeKey(url, assetType, accept, moderationAccessKey);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return getLocked(text, record);
}

bool HttpRedirectCache::set(const HttpCacheKey& key, std::string_view location, int64_t assetTypeId,
                            int64_t recordedAtMs) {
  return set(key.url, key.assetType, key.accept, key.moderationAccessKey, location, assetTypeId,
             recordedAtMs);
}

bool HttpRedirectCache::set(std::string_view url, std::string_view assetType,
                            std::string_view accept, std::string_view moderationAccessKey,
                            std::string_view location, int64_t assetTypeId, int64_t recordedAtMs) {
  std::string text = makeKey(url, assetType, accept, moderationAccessKey);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  RedirectRecord& record = findOrCreateLocked(std::move(text));
  // Compared before the fields are overwritten. A new time alone is no change, and a new key set
  // with an empty location and id 0 also gives false, as a fresh record already holds those
  // values.
  const bool changed = record.location != location || record.assetTypeId != assetTypeId;
  record.location.assign(location);
  record.recordedAtMs = recordedAtMs;
  record.assetTypeId = assetTypeId;
  record.empty = location.empty();
  return changed;
}

bool HttpRedirectCache::markEmpty(const HttpCacheKey& key) {
  return markEmpty(key.url, key.assetType, key.accept, key.moderationAccessKey);
}

bool HttpRedirectCache::markEmpty(std::string_view url, std::string_view assetType,
                                  std::string_view accept, std::string_view moderationAccessKey) {
  std::string text = makeKey(url, assetType, accept, moderationAccessKey);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  RedirectRecord& record = findOrCreateLocked(std::move(text));
  // A record just created has `empty` false, so marking an unknown key returns true.
  const bool wasMarker = record.empty;
  record.location.clear();
  record.empty = true;
  // Clears the time of an earlier network redirect, which would otherwise let the marker expire.
  record.recordedAtMs = 0;
  record.assetTypeId = 0;
  return !wasMarker;
}

void HttpRedirectCache::remove(const HttpCacheKey& key) {
  remove(key.url, key.assetType, key.accept, key.moderationAccessKey);
}

void HttpRedirectCache::remove(std::string_view url, std::string_view assetType,
                               std::string_view accept, std::string_view moderationAccessKey) {
  const std::string text = makeKey(url, assetType, accept, moderationAccessKey);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  records_.erase(text);
}

void HttpRedirectCache::clear(bool sized) {
  // The new table is allocated before the lock is taken, so other threads wait just for the swap.
  Table old = makeTable(sized);
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    records_.swap(old);
  }
}

size_t HttpRedirectCache::size() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Includes expired records that no lookup has dropped yet.
  return records_.size();
}

int64_t HttpRedirectCache::nowMs() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return clock_();
}

void HttpRedirectCache::setClockForTesting(Clock clock) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Null brings the system clock back, so `clock_` can be called without a check.
  clock_ = clock != nullptr ? clock : &systemMilliseconds;
}

}  // namespace ZVT::HttpCache
