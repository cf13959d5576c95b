/*
 * Puts three stores behind one interface. A call that carries a key or a category goes through
 * target(), which picks one store from the category's priority, and that store answers it. Calls
 * about the whole content (keys, count, totalSize, clear) visit all three. The constructor swaps
 * each null store for a NullCache, so the three pointers are set from then on and the methods use
 * them without a check. The ranged read and the two buffer copies choose at each call, by a flag,
 * between the target's own operation and the one of the base class.
 */
#include "storage/multi_cache.h"

#include <utility>

#include "storage/null_cache.h"
#include "storage/storage_log.h"

ZVT_DFFLAG(ZvtStorageUseNativeOffsetAndBuffers, false)

namespace ZVT::ZvtStorage {

namespace {

bool useNative() { return flagOn(DFFlag::ZvtStorageUseNativeOffsetAndBuffers); }

std::shared_ptr<StorageInterface> orNullCache(std::shared_ptr<StorageInterface> store) {
  if (store) return store;
  return std::make_shared<NullCache>(false);
}

}  // namespace

MultiCache::MultiCache(std::shared_ptr<StorageInterface> main,
                       std::shared_ptr<StorageInterface> permanent,
                       std::shared_ptr<StorageInterface> sessionScoped) {
  // This has to run before the moves below, which leave the parameters empty. Each pointer is
  // tested ahead of the call made through it, so a null store gives false and is not followed.
  const bool allGood = main && main->isGood() && permanent && permanent->isGood() &&
                       sessionScoped && sessionScoped->isGood();
  main_ = orNullCache(std::move(main));
  permanent_ = orNullCache(std::move(permanent));
  sessionScoped_ = orNullCache(std::move(sessionScoped));
  setGood(allGood);
  // Built from the members and not the parameters, which are moved from by now. A replaced store
  // therefore shows up under the name NullCache.
  name_ = "MultiCache(";
  name_ += main_->name();
  name_ += ", ";
  name_ += permanent_->name();
  name_ += ", ";
  name_ += sessionScoped_->name();
  name_ += ")";
}

MultiCache::~MultiCache() = default;

StorageInterface& MultiCache::target(StorageCategory category) const {
  switch (getStoragePriority(category)) {
    case StoragePriority::Permanent:
      return *permanent_;
    case StoragePriority::SessionScoped:
      return *sessionScoped_;
    default:
      return *main_;
  }
}

bool MultiCache::set(const StorageKey& key, const Buffer& buffer) {
  return target(key).set(key, buffer);
}

bool MultiCache::setFromFile(const StorageKey& key, const std::string& path) {
  return target(key).setFromFile(key, path);
}

void MultiCache::remove(const StorageKey& key) { target(key).remove(key); }

void MultiCache::remove(StorageCategory category) { target(category).remove(category); }

StorageKeySet MultiCache::keys() {
  // Main's set is taken whole and only the other two are filtered. A key held by two stores
  // appears once here, while count() adds the stores up and counts it twice.
  StorageKeySet result = main_->keys();
  for (StorageInterface* other : {permanent_.get(), sessionScoped_.get()}) {
    for (const StorageKey& key : other->keys()) {
      if (key.getCategory() != StorageCategory::Invalid) result.insert(key);
    }
  }
  return result;
}

StorageKeySet MultiCache::keys(StorageCategory category) { return target(category).keys(category); }

bool MultiCache::contains(const StorageKey& key, bool includeSecondLevel) {
  return target(key).contains(key, includeSecondLevel);
}

uint64_t MultiCache::totalSize(bool includeSecondLevel) {
  return main_->totalSize(includeSecondLevel) + permanent_->totalSize(includeSecondLevel) +
         sessionScoped_->totalSize(includeSecondLevel);
}

uint64_t MultiCache::size(const StorageKey& key, bool includeSecondLevel) {
  return target(key).size(key, includeSecondLevel);
}

uint64_t MultiCache::size(StorageCategory category, bool includeSecondLevel) {
  return target(category).size(category, includeSecondLevel);
}

uint32_t MultiCache::count(bool includeSecondLevel) {
  return main_->count(includeSecondLevel) + permanent_->count(includeSecondLevel) +
         sessionScoped_->count(includeSecondLevel);
}

void MultiCache::clear(bool includeSecondLevel) {
  permanent_->clear(includeSecondLevel);
  main_->clear(includeSecondLevel);
  sessionScoped_->clear(includeSecondLevel);
}

std::string MultiCache::getFilePath(const StorageKey& key) { return target(key).getFilePath(key); }

MultiCache::Buffer MultiCache::getInternal(const StorageKey& key) {
  return target(key).getInternal(key);
}

MultiCache::Buffer MultiCache::getInternal(const StorageKey& key, uint32_t offset,
                                           uint32_t length) {
  // The two ways need not agree when a range runs past the end of the blob: the base returns the
  // bytes that are left, while a target may return null.
  if (useNative()) return target(key).getInternal(key, offset, length);
  // The class name in front is needed: a plain call with the same arguments would land in this
  // override again and recurse without end.
  return StorageInterface::getInternal(key, offset, length);
}

uint32_t MultiCache::getBufferInternal(const StorageKey& key, void* destination,
                                       uint32_t destinationSize) {
  if (useNative()) return target(key).getBufferInternal(key, destination, destinationSize);
  return StorageInterface::getBufferInternal(key, destination, destinationSize);
}

uint32_t MultiCache::getBufferInternal(const StorageKey& key, void* destination,
                                       uint32_t destinationSize, uint32_t offset, uint32_t length) {
  if (useNative())
    return target(key).getBufferInternal(key, destination, destinationSize, offset, length);
  return StorageInterface::getBufferInternal(key, destination, destinationSize, offset, length);
}

}  // namespace ZVT::ZvtStorage
