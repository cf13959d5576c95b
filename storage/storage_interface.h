// The content store's interface: a key/value store of immutable blobs that
// every store implements (files, SQLite, memory, routing, wrappers) and
// every caller uses. A store implements the primitive operations; the base
// supplies the rest on top of them.
//
// Failures are results, not exceptions: false, 0, null or an empty set,
// with lastError, a log line and an event counter where a store says so.
// A store handed a file through setFromFile consumes it: the file is moved
// into the store or removed, also when the store keeps nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/data/shared_buffer.h"
#include "base/runtime/tvq_lock.h"
#include "storage/storage_key.h"

namespace ZVT {
class WriteOnlyBuffer;
}

namespace ZVT::ZvtStorage {

class StorageInterface {
 public:
  using Buffer = ReadOnlySharedBuffer::Ptr;

  StorageInterface() = default;
  StorageInterface(const StorageInterface&) = delete;
  StorageInterface& operator=(const StorageInterface&) = delete;
  virtual ~StorageInterface();

  // The operations, in their fixed dispatch order. `includeSecondLevel`
  // makes a store that keeps part of its content in a second store consult,
  // count or clear that one too; other stores ignore it and wrappers pass it
  // on.

  virtual std::string_view name() const = 0;
  // Stores the buffer (an empty one is a blob of 0 bytes).
  virtual bool set(const StorageKey& key, const Buffer& buffer) = 0;
  // One part is stored as it is; several are joined first. No parts, a sum
  // of 0, or (with several) a null or empty part store nothing: false.
  virtual bool set(const StorageKey& key, const std::vector<Buffer>& parts);
  // A copy of the bytes; a size of 0 stores an empty blob.
  virtual bool set(const StorageKey& key, const void* data, uint32_t size);
  // The same bytes by a 64-bit size; a size beyond 32 bits is refused.
  virtual bool set(const StorageKey& key, const void* data, uint64_t size);
  // The buffer's file when it has one (setFromFile), else its content.
  virtual bool set(const StorageKey& key, WriteOnlyBuffer&& buffer);
  // Takes the file's content; the file at `path` is gone afterwards.
  virtual bool setFromFile(const StorageKey& key, const std::string& path) = 0;
  virtual void remove(const StorageKey& key) = 0;
  // Removes every key of the category, one by one.
  virtual void remove(StorageCategory category);
  virtual StorageKeySet keys() = 0;
  virtual StorageKeySet keys(StorageCategory category) = 0;
  virtual bool contains(const StorageKey& key, bool includeSecondLevel = true) = 0;
  virtual uint64_t totalSize(bool includeSecondLevel = true) = 0;
  // 0 when absent.
  virtual uint64_t size(const StorageKey& key, bool includeSecondLevel = true) = 0;
  virtual uint64_t size(StorageCategory category, bool includeSecondLevel = true) = 0;
  virtual uint32_t count(bool includeSecondLevel = true) = 0;
  virtual void clear(bool includeSecondLevel = true) = 0;
  // The file holding the blob; empty when the store keeps none for it.
  virtual std::string getFilePath(const StorageKey& key);
  // The whole blob; null when absent.
  virtual Buffer getInternal(const StorageKey& key) = 0;
  // The bytes from `offset`, at most `length` of them (the whole buffer
  // itself for offset 0 and a length that covers it); null when absent or
  // when the offset is not inside the blob.
  virtual Buffer getInternal(const StorageKey& key, uint32_t offset, uint32_t length);
  // Copies the blob's first bytes; the number copied, 0 when absent.
  virtual uint32_t getBufferInternal(const StorageKey& key, void* destination,
                                     uint32_t destinationSize);
  // Copies from the ranged read; the number copied, 0 when absent.
  virtual uint32_t getBufferInternal(const StorageKey& key, void* destination,
                                     uint32_t destinationSize, uint32_t offset, uint32_t length);

  // --- Callers' entry points ------------------------------------------------

  Buffer get(const StorageKey& key) { return getInternal(key); }
  Buffer get(const StorageKey& key, uint32_t offset, uint32_t length) {
    return getInternal(key, offset, length);
  }
  uint32_t getBuffer(const StorageKey& key, void* destination, uint32_t destinationSize) {
    return getBufferInternal(key, destination, destinationSize);
  }
  uint32_t getBuffer(const StorageKey& key, void* destination, uint32_t destinationSize,
                     uint32_t offset, uint32_t length) {
    return getBufferInternal(key, destination, destinationSize, offset, length);
  }

  // Whether the store's own set-up succeeded; false at construction.
  bool isGood() const { return good_.load(std::memory_order_acquire); }
  void setGood(bool value) { good_.exchange(value, std::memory_order_acq_rel); }
  std::string getLastError() const;

 protected:
  void setLastError(std::string text);
  void clearLastError() { setLastError(std::string()); }

 private:
  std::atomic<bool> good_{false};
  // Written by whichever thread failed last; guarded so that a reader never
  // sees a string half replaced.
  mutable TVQ::Mutex errorMutex_{"ZvtStorageLastError"};
  std::string lastError_;
};

}  // namespace ZVT::ZvtStorage
