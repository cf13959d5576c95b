/*
 * Hands storage calls to one wrapped store and returns its answers unchanged, with no locking
 * here, so concurrent calls rely on the wrapped store's own. The wrapped pointer is set once, at
 * construction, and is non-null from then on, which is why the methods use it unchecked.
 */
#include "storage/forwarding_storage.h"

#include <utility>

#include "storage/null_cache.h"

namespace ZVT::ZvtStorage {

// The null test runs before the move. nameAround reads inner_, so a derived class can call it only
// once this constructor has finished, then pass the result to setName.
ForwardingStorage::ForwardingStorage(std::shared_ptr<StorageInterface> inner, std::string name)
    : inner_(inner ? std::move(inner) : std::make_shared<NullCache>(false)),
      name_(std::move(name)) {}

ForwardingStorage::~ForwardingStorage() = default;

// Label "Timed" around a store named "MemCache" gives "Timed(MemCache)".
std::string ForwardingStorage::nameAround(std::string_view label) const {
  std::string text(label);
  text += '(';
  text += inner_->name();
  text += ')';
  return text;
}

bool ForwardingStorage::set(const StorageKey& key, const Buffer& buffer) {
  return inner_->set(key, buffer);
}

bool ForwardingStorage::setFromFile(const StorageKey& key, const std::string& path) {
  return inner_->setFromFile(key, path);
}

void ForwardingStorage::remove(const StorageKey& key) { inner_->remove(key); }

StorageKeySet ForwardingStorage::keys() { return inner_->keys(); }

StorageKeySet ForwardingStorage::keys(StorageCategory category) { return inner_->keys(category); }

// The flag is passed explicitly; left out, the wrapped store's default of true would override a
// caller's false.
bool ForwardingStorage::contains(const StorageKey& key, bool includeSecondLevel) {
  return inner_->contains(key, includeSecondLevel);
}

uint64_t ForwardingStorage::totalSize(bool includeSecondLevel) {
  return inner_->totalSize(includeSecondLevel);
}

uint64_t ForwardingStorage::size(const StorageKey& key, bool includeSecondLevel) {
  return inner_->size(key, includeSecondLevel);
}

uint64_t ForwardingStorage::size(StorageCategory category, bool includeSecondLevel) {
  return inner_->size(category, includeSecondLevel);
}

uint32_t ForwardingStorage::count(bool includeSecondLevel) {
  return inner_->count(includeSecondLevel);
}

void ForwardingStorage::clear(bool includeSecondLevel) { inner_->clear(includeSecondLevel); }

std::string ForwardingStorage::getFilePath(const StorageKey& key) {
  return inner_->getFilePath(key);
}

StorageInterface::Buffer ForwardingStorage::getInternal(const StorageKey& key) {
  return inner_->getInternal(key);
}

}  // namespace ZVT::ZvtStorage
