// A store that keeps content for one owner's offline use: it wraps the
// store callers use and pins, in the shared PinManager, every key of a
// low, medium or high priority category that it writes or reads
// successfully. Removing a key or clearing the store takes the matching
// pins away; verify() lists this owner's pins whose content has gone.
//
// Pins never change the answer of a storage call: a pin that cannot be
// written is only logged by the manager, and without a manager (or with
// one that is not good) every call still reaches the wrapped store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/forwarding_storage.h"
#include "storage/pin_manager.h"

namespace ZVT::ZvtStorage {

// Who pins: three words of the caller's choosing; only their bytes matter.
struct OwnerKey {
  uint64_t words[3] = {0, 0, 0};

  friend bool operator==(const OwnerKey& a, const OwnerKey& b) {
    return a.words[0] == b.words[0] && a.words[1] == b.words[1] && a.words[2] == b.words[2];
  }
};
static_assert(sizeof(OwnerKey) == 24);

// For maps of owners: the three words combined from seed 0 as
// h ^= word + 0x9e3779b9 + (h << 6) + (h >> 2).
struct OwnerKeyHash {
  size_t operator()(const OwnerKey& owner) const {
    uint64_t h = 0;
    for (uint64_t word : owner.words) h ^= word + 0x9e3779b9 + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

// The owner's id in the pins table: FNV-1a 64 over the 24 bytes of the
// three words, each word from its least significant byte, first word first.
int64_t ownerIdOf(const OwnerKey& owner);

class OfflineStorageInterface : public ForwardingStorage {
 public:
  // Good when both the wrapped store and the manager are present and good;
  // decided here once.
  OfflineStorageInterface(std::shared_ptr<StorageInterface> inner, std::shared_ptr<PinManager> pins,
                          const OwnerKey& owner);
  ~OfflineStorageInterface() override;

  using ForwardingStorage::getInternal;
  using ForwardingStorage::remove;
  using ForwardingStorage::set;

  // The writes and reads that find content pin; removals and clearing
  // unpin. Everything else is forwarded as it is.
  bool set(const StorageKey& key, const Buffer& buffer) override;
  bool set(const StorageKey& key, const void* data, uint32_t size) override;
  bool set(const StorageKey& key, const void* data, uint64_t size) override;
  bool setFromFile(const StorageKey& key, const std::string& path) override;
  void remove(const StorageKey& key) override;
  // Every owner's pins of the category go first, then the content.
  void remove(StorageCategory category) override;
  // Clears the wrapped store, then this owner's pins only.
  void clear(bool includeSecondLevel = true) override;
  // A read that finds content pins the key.
  Buffer getInternal(const StorageKey& key) override;

  // This owner's pinned keys that the wrapped store no longer holds (in
  // either of its levels). The pins stay.
  StorageKeySet verify();
  void unpin(const StorageKey& key);
  void unpinAll();
  // Whether any owner pins the key; false for categories that are never
  // pinned and without a manager.
  bool isPinned(const StorageKey& key);

  int64_t getOwnerId() const { return ownerId_; }

 private:
  // The manager to pin through, or null when the key's category is not
  // pinned or there is no manager.
  PinManager* pinsFor(StorageCategory category) const;

  int64_t ownerId_;
  std::shared_ptr<PinManager> pins_;
};

}  // namespace ZVT::ZvtStorage
