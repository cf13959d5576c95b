// The store that keeps nothing: handed out in place of real storage (for
// instance with caching switched off). Writes fail, reads find nothing, and
// a file handed to it is removed all the same.
#pragma once

#include <string>
#include <string_view>

#include "storage/storage_interface.h"

namespace ZVT::ZvtStorage {

class NullCache final : public StorageInterface {
 public:
  explicit NullCache(bool good) { setGood(good); }

  using StorageInterface::getInternal;
  using StorageInterface::remove;
  using StorageInterface::set;

  std::string_view name() const override { return "NullCache"; }
  bool set(const StorageKey&, const Buffer&) override { return false; }
  // Removes the file; false.
  bool setFromFile(const StorageKey& key, const std::string& path) override;
  void remove(const StorageKey&) override {}
  StorageKeySet keys() override { return {}; }
  StorageKeySet keys(StorageCategory) override { return {}; }
  bool contains(const StorageKey&, bool = true) override { return false; }
  uint64_t totalSize(bool = true) override { return 0; }
  uint64_t size(const StorageKey&, bool = true) override { return 0; }
  uint64_t size(StorageCategory, bool = true) override { return 0; }
  uint32_t count(bool = true) override { return 0; }
  void clear(bool = true) override {}
  Buffer getInternal(const StorageKey&) override { return nullptr; }
};

}  // namespace ZVT::ZvtStorage
