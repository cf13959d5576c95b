// The base of the stores that wrap another store and pass calls on to it
// (the timing decorator, the offline owner's view): every primitive
// operation is forwarded to the wrapped store as it is, so that a decorator
// overrides only the calls it changes. The composite operations (a set of
// parts, of bytes or of a write-only buffer, the removal of a category, the
// ranged and copying reads) keep the base's composition over this object's
// own primitives, so that a decorator's change to set or getInternal is
// seen through them too; a decorator forwards one of them directly where it
// wants the wrapped store's own version.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "storage/storage_interface.h"

namespace ZVT::ZvtStorage {

class ForwardingStorage : public StorageInterface {
 public:
  ~ForwardingStorage() override;

  using StorageInterface::getInternal;
  using StorageInterface::remove;
  using StorageInterface::set;

  std::string_view name() const override { return name_; }
  bool set(const StorageKey& key, const Buffer& buffer) override;
  bool setFromFile(const StorageKey& key, const std::string& path) override;
  void remove(const StorageKey& key) override;
  StorageKeySet keys() override;
  StorageKeySet keys(StorageCategory category) override;
  bool contains(const StorageKey& key, bool includeSecondLevel = true) override;
  uint64_t totalSize(bool includeSecondLevel = true) override;
  uint64_t size(const StorageKey& key, bool includeSecondLevel = true) override;
  uint64_t size(StorageCategory category, bool includeSecondLevel = true) override;
  uint32_t count(bool includeSecondLevel = true) override;
  void clear(bool includeSecondLevel = true) override;
  std::string getFilePath(const StorageKey& key) override;
  Buffer getInternal(const StorageKey& key) override;

 protected:
  // Without a store to wrap, a store that keeps nothing stands in, so that
  // every call still gets an answer (and a file handed over is still
  // consumed) instead of a null dereference.
  ForwardingStorage(std::shared_ptr<StorageInterface> inner, std::string name);

  StorageInterface& inner() const { return *inner_; }
  // "label(wrapped store's name)".
  std::string nameAround(std::string_view label) const;
  void setName(std::string name) { name_ = std::move(name); }

 private:
  std::shared_ptr<StorageInterface> inner_;
  std::string name_;
};

}  // namespace ZVT::ZvtStorage
