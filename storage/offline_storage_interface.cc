/*
 * Wraps a store and records in a PinManager, under one owner id, which keys that owner uses.
 * Writes that succeed and whole-blob reads that find something pin the key, and removing the key
 * unpins it. pinsFor() decides which categories take part, while clear, verify and the unpin calls
 * go by the owner id without asking it. With no PinManager the calls are simply forwarded.
 */
#include "storage/offline_storage_interface.h"

#include <utility>

#include "storage/storage_log.h"

namespace ZVT::ZvtStorage {

// A 64-bit FNV-1a hash over the owner's words. Shifting takes each word lowest byte first, so
// 0x0102 feeds 02, then 01, then six zero bytes, whatever the machine's byte order. Any change
// here gives owners new ids, and pins recorded under the old ones no longer match.
int64_t ownerIdOf(const OwnerKey& owner) {
  constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t hash = kOffsetBasis;
  for (uint64_t word : owner.words) {
    for (int byte = 0; byte < 8; ++byte) {
      hash ^= (word >> (8 * byte)) & 0xFF;
      hash *= kPrime;
    }
  }
  return static_cast<int64_t>(hash);
}

OfflineStorageInterface::OfflineStorageInterface(std::shared_ptr<StorageInterface> inner,
                                                 std::shared_ptr<PinManager> pins,
                                                 const OwnerKey& owner)
    : ForwardingStorage(inner, "OfflineStorageInterface"),
      ownerId_(ownerIdOf(owner)),
      pins_(std::move(pins)) {
  // The base was given a copy of inner, so the parameter can still be tested here; pins was moved
  // from, so its member is tested instead.
  const bool good = inner && inner->isGood() && pins_ && pins_->isGood();
  setGood(good);
  if (good) setName(nameAround("OfflineStorageInterface"));
}

// The pins go first, then (in the base) the wrapped store and the name.
OfflineStorageInterface::~OfflineStorageInterface() = default;

PinManager* OfflineStorageInterface::pinsFor(StorageCategory category) const {
  // Values that are no valid category are turned away first, whatever priority they would be
  // given. Permanent and session-scoped categories then end in the default below and are not
  // pinned either.
  if (!pins_ || toValidStorageCategory(static_cast<uint32_t>(category)) == StorageCategory::Invalid)
    return nullptr;
  switch (getStoragePriority(category)) {
    case StoragePriority::Low:
    case StoragePriority::Medium:
    case StoragePriority::High:
      return pins_.get();
    default:
      return nullptr;
  }
}

bool OfflineStorageInterface::set(const StorageKey& key, const Buffer& buffer) {
  const bool stored = inner().set(key, buffer);
  // Pinning waits for the write to succeed. A pin for a key that was never stored would be
  // reported as missing by verify().
  if (PinManager* pins = stored ? pinsFor(key.getCategory()) : nullptr)
    pins->pinAsset(key, ownerId_);
  return stored;
}

bool OfflineStorageInterface::set(const StorageKey& key, const void* data, uint32_t size) {
  const bool stored = inner().set(key, data, size);
  if (PinManager* pins = stored ? pinsFor(key.getCategory()) : nullptr)
    pins->pinAsset(key, ownerId_);
  return stored;
}

bool OfflineStorageInterface::set(const StorageKey& key, const void* data, uint64_t size) {
  const bool stored = inner().set(key, data, size);
  if (PinManager* pins = stored ? pinsFor(key.getCategory()) : nullptr)
    pins->pinAsset(key, ownerId_);
  return stored;
}

bool OfflineStorageInterface::setFromFile(const StorageKey& key, const std::string& path) {
  const bool stored = inner().setFromFile(key, path);
  if (PinManager* pins = stored ? pinsFor(key.getCategory()) : nullptr)
    pins->pinAsset(key, ownerId_);
  return stored;
}

void OfflineStorageInterface::remove(const StorageKey& key) {
  inner().remove(key);
  if (PinManager* pins = pinsFor(key.getCategory())) pins->unpinAsset(key, ownerId_);
}

void OfflineStorageInterface::remove(StorageCategory category) {
  // Unlike the removal of one key, this passes no owner id and drops the pins before the blobs.
  if (PinManager* pins = pinsFor(category)) pins->unpinCategory(category);
  inner().remove(category);
}

void OfflineStorageInterface::clear(bool includeSecondLevel) {
  inner().clear(includeSecondLevel);
  if (pins_) pins_->unpinOwner(ownerId_);
}

StorageInterface::Buffer OfflineStorageInterface::getInternal(const StorageKey& key) {
  Buffer buffer = inner().getInternal(key);
  // A read pins as well, so a blob that was stored without this wrapper becomes pinned once it is
  // read through it. A miss pins nothing.
  if (PinManager* pins = buffer ? pinsFor(key.getCategory()) : nullptr)
    pins->pinAsset(key, ownerId_);
  return buffer;
}

StorageKeySet OfflineStorageInterface::verify() {
  if (!pins_) return {};
  StorageKeySet missing;
  for (const StorageKey& key : pins_->pinnedKeys(ownerId_)) {
    // The second level is included, so a blob found only there does not count as missing. Missing
    // keys are logged and returned but stay pinned.
    if (inner().contains(key, true)) continue;
    ZVT_STORAGE_LOG(Warning,
                    "[DFLog::ZvtStorage] OfflineStorageInterface::verify, pinned key: {}, cat: {} "
                    "does not exist in storage",
                    key.toHex(), getStorageCategoryName(key.getCategory()));
    missing.insert(key);
  }
  return missing;
}

void OfflineStorageInterface::unpin(const StorageKey& key) {
  if (pins_) pins_->unpinAsset(key, ownerId_);
}

void OfflineStorageInterface::unpinAll() {
  if (pins_) pins_->unpinOwner(ownerId_);
}

bool OfflineStorageInterface::isPinned(const StorageKey& key) {
  PinManager* pins = pinsFor(key.getCategory());
  // Asked by key alone, without the owner id. Categories that pinsFor() turns away give false
  // without a lookup.
  return pins != nullptr && pins->isPinned(key);
}

}  // namespace ZVT::ZvtStorage
