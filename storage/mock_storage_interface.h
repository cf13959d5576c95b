// An in-memory store behind one lock, for runs that must not touch the disk
// and for tests. Its content vanishes with the process.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/runtime/tvq_lock.h"
#include "storage/storage_interface.h"

namespace ZVT::ZvtStorage {

class MockStorageInterface : public StorageInterface {
 public:
  MockStorageInterface();
  ~MockStorageInterface() override;

  using StorageInterface::getInternal;
  using StorageInterface::remove;
  using StorageInterface::set;

  std::string_view name() const override { return "MockStorageInterface"; }
  // Stores or replaces the buffer, a null one too; true.
  bool set(const StorageKey& key, const Buffer& buffer) override;
  // The file's content, read outside the lock; the file is removed
  // afterwards, also when it could not be read.
  bool setFromFile(const StorageKey& key, const std::string& path) override;
  void remove(const StorageKey& key) override;
  StorageKeySet keys() override;
  StorageKeySet keys(StorageCategory category) override;
  // True for an entry whose buffer is null too.
  bool contains(const StorageKey& key, bool includeSecondLevel = true) override;
  uint64_t totalSize(bool includeSecondLevel = true) override;
  uint64_t size(const StorageKey& key, bool includeSecondLevel = true) override;
  uint64_t size(StorageCategory category, bool includeSecondLevel = true) override;
  uint32_t count(bool includeSecondLevel = true) override;
  void clear(bool includeSecondLevel = true) override;
  Buffer getInternal(const StorageKey& key) override;

  // Replaces the buffer of the first entry in the map's order by null; the
  // key stays. Lets a test see how callers handle a listed key whose
  // content is gone.
  void dropFirstValue();

 private:
  TVQ::Mutex mutex_{"ZvtStorageMockMutex"};
  std::unordered_map<StorageKey, Buffer, StorageKeyHash> entries_;
};

}  // namespace ZVT::ZvtStorage
