/*
 * Passes cache reads, writes and removals to a store that storage picks on each call: the one
 * given at construction or, when that is null, whatever getStorageInterface returns. With no
 * store, reads give null, writes give false and removals do nothing. It also keeps a non-owning
 * reference to the asynchronous writer and a replaceable clock, both guarded by mutex_, which is
 * not held during store calls.
 */
#include "net/cache/http_cache_front.h"

#include "base/flags/flags_loaded.h"
#include "base/runtime/time.h"
#include "storage/zvt_storage.h"

ZVT_DFLOG(HttpCache, 6, 3)

namespace ZVT::HttpCache {
namespace {

int64_t systemUnixSeconds() { return Time::nowUnixSeconds(); }

}  // namespace

HttpCacheFront::HttpCacheFront(HttpClient* owner, ZvtStorage::StorageInterface* store)
    : owner_(owner), store_(store), clock_(&systemUnixSeconds) {}

HttpCacheFront::~HttpCacheFront() = default;

void HttpCacheFront::setAsyncWriter(const std::shared_ptr<HttpCacheAsyncWriter>& writer) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  writer_ = writer;
}

std::shared_ptr<HttpCacheAsyncWriter> HttpCacheFront::asyncWriter() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Null once the writer's last owner has let go; otherwise the result keeps it alive while the
  // caller uses it.
  return writer_.lock();
}

ZvtStorage::StorageInterface* HttpCacheFront::storage(const char* caller) const {
  return store_ != nullptr ? store_ : ZvtStorage::ZvtStorage::getStorageInterface(caller);
}

HttpCacheFront::Buffer HttpCacheFront::read(const ZvtStorage::StorageKey& key) {
  ZvtStorage::StorageInterface* store = storage(kReadCaller);
  return store != nullptr ? store->get(key) : nullptr;
}

HttpCacheFront::Buffer HttpCacheFront::read(const ZvtStorage::StorageKey& key, uint32_t offset,
                                            uint32_t length) {
  ZvtStorage::StorageInterface* store = storage(kReadCaller);
  return store != nullptr ? store->get(key, offset, length) : nullptr;
}

bool HttpCacheFront::write(const ZvtStorage::StorageKey& key, const Buffer& content) {
  ZvtStorage::StorageInterface* store = storage(kWriteCaller);
  // Null content fails here, before set is called.
  return store != nullptr && content != nullptr && store->set(key, content);
}

void HttpCacheFront::remove(const ZvtStorage::StorageKey& key) {
  if (ZvtStorage::StorageInterface* store = storage(kRemoveCaller)) store->remove(key);
}

int64_t HttpCacheFront::nowUnixSeconds() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return clock_();
}

void HttpCacheFront::setClockForTesting(UnixClock clock) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Null brings back the system clock, so nowUnixSeconds can call clock_ without a check.
  clock_ = clock != nullptr ? clock : &systemUnixSeconds;
}

}  // namespace ZVT::HttpCache
