// The routing store: every call goes, by the key's or the category's
// priority, to one of three stores: the permanent one, the session-scoped
// one, or the main one for everything else (the invalid category and
// unknown values included). It adds no lock of its own; each target
// protects itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/flags/fast_flags.h"
#include "storage/storage_interface.h"

// On: ranged reads and buffer copies go to the target's own operations (a
// file store then reads only the bytes asked for). Off: they slice or copy
// the whole blob read through the routed getInternal.
ZVT_DECLARE_DFFLAG(ZvtStorageUseNativeOffsetAndBuffers)

namespace ZVT::ZvtStorage {

class MultiCache final : public StorageInterface {
 public:
  // Good only when all three are there and good at this moment; the flag
  // is not revisited later. A missing store is stood in for by a store that
  // keeps nothing, so that a store that is not good is still safe to call.
  MultiCache(std::shared_ptr<StorageInterface> main, std::shared_ptr<StorageInterface> permanent,
             std::shared_ptr<StorageInterface> sessionScoped);
  ~MultiCache() override;

  using StorageInterface::set;

  std::string_view name() const override { return name_; }
  bool set(const StorageKey& key, const Buffer& buffer) override;
  bool setFromFile(const StorageKey& key, const std::string& path) override;
  void remove(const StorageKey& key) override;
  void remove(StorageCategory category) override;
  // Main's keys, and those of the other two except keys of category 0 (a
  // file store's temporary part).
  StorageKeySet keys() override;
  StorageKeySet keys(StorageCategory category) override;
  bool contains(const StorageKey& key, bool includeSecondLevel = true) override;
  uint64_t totalSize(bool includeSecondLevel = true) override;
  uint64_t size(const StorageKey& key, bool includeSecondLevel = true) override;
  uint64_t size(StorageCategory category, bool includeSecondLevel = true) override;
  uint32_t count(bool includeSecondLevel = true) override;
  // Permanent first, then main, then session-scoped.
  void clear(bool includeSecondLevel = true) override;
  std::string getFilePath(const StorageKey& key) override;
  Buffer getInternal(const StorageKey& key) override;
  Buffer getInternal(const StorageKey& key, uint32_t offset, uint32_t length) override;
  uint32_t getBufferInternal(const StorageKey& key, void* destination,
                             uint32_t destinationSize) override;
  uint32_t getBufferInternal(const StorageKey& key, void* destination, uint32_t destinationSize,
                             uint32_t offset, uint32_t length) override;

 private:
  StorageInterface& target(StorageCategory category) const;
  StorageInterface& target(const StorageKey& key) const { return target(key.getCategory()); }

  std::string name_;
  std::shared_ptr<StorageInterface> main_;
  std::shared_ptr<StorageInterface> permanent_;
  std::shared_ptr<StorageInterface> sessionScoped_;
};

}  // namespace ZVT::ZvtStorage
