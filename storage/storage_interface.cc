/*
 * Builds the derived store operations on top of the primitives that a concrete store supplies.
 * Writes of parts, raw bytes or a write-only buffer end in the single-buffer set or, when the
 * content already sits in a file, in setFromFile. Ranged reads and copies into caller memory are
 * cut from what getInternal returns, and removing a category goes through keys and the single-key
 * remove.
 */
#include "storage/storage_interface.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "base/data/append_only_buffer.h"
#include "base/data/write_only_buffer.h"
#include "base/runtime/memory.h"
#include "base/runtime/time.h"
#include "storage/storage_log.h"

namespace ZVT::ZvtStorage {

StorageInterface::~StorageInterface() = default;

std::string StorageInterface::getLastError() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(errorMutex_);
  return lastError_;
}

void StorageInterface::setLastError(std::string text) {
  TVQ::UniqueLock<TVQ::Mutex> lock(errorMutex_);
  lastError_ = std::move(text);
}

bool StorageInterface::set(const StorageKey& key, const std::vector<Buffer>& parts) {
  // A single part skips the checks below, so one empty part is stored as an empty blob while two
  // empty parts are refused.
  if (parts.size() == 1) return set(key, parts.front());
  if (parts.empty()) return false;
  uint64_t total = 0;
  for (const Buffer& part : parts) total += part ? part->size() : 0;
  if (total == 0) return false;

  std::unique_ptr<AppendOnlyBuffer> joined =
      AppendOnlyBuffer::create(AppendOnlyBuffer::Backend::Auto, total, nullptr);
  if (!joined) return false;
  for (const Buffer& part : parts) {
    // For "abc" and an empty part the total is 3, which passes the sum check, so the refusal
    // happens here. The store has not been called yet, and the key keeps what it had.
    if (!part || part->size() == 0 || !joined->append(part->data(), part->size())) return false;
  }
  if (joined->backend() == AppendOnlyBuffer::Backend::File) {
    const std::string path = joined->extractFilePath().string();
    return !path.empty() && setFromFile(key, path);
  }
  Buffer content = joined->extractReadOnlySharedBuffer();
  return content && set(key, content);
}

bool StorageInterface::set(const StorageKey& key, const void* data, uint32_t size) {
  if (size == 0) return set(key, ReadOnlySharedBuffer::emptyBuffer());
  void* block = Memory::allocateNothrow(size);
  if (block == nullptr) return false;
  std::memcpy(block, data, size);
  // The new buffer takes the block together with its release function, so nothing is freed here.
  return set(
      key, ReadOnlySharedBuffer::fromMemory(block, size, &ReadOnlySharedBuffer::releaseAllocated));
}

bool StorageInterface::set(const StorageKey& key, const void* data, uint64_t size) {
  // The 32-bit form would cut the size and store a short blob under the key.
  if (size > std::numeric_limits<uint32_t>::max()) return false;
  return set(key, data, static_cast<uint32_t>(size));
}

bool StorageInterface::set(const StorageKey& key, WriteOnlyBuffer&& buffer) {
  const std::string path = buffer.extractFilePath().string();
  if (!path.empty()) return setFromFile(key, path);
  Buffer content = buffer.extractReadOnlySharedBuffer();
  return content && set(key, content);
}

void StorageInterface::remove(StorageCategory category) {
  const auto value = static_cast<uint32_t>(category);
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] StorageInterface::remove, category: {}", value);
  const double start = Time::now();
  // The keys are collected before the first removal, so removing does not disturb the loop. The
  // logged count is the number found.
  const StorageKeySet found = keys(category);
  for (const StorageKey& key : found) remove(key);
  ZVT_STORAGE_LOG(Verbose,
                  "[DFLog::ZvtStorage] StorageInterface::remove, category: {}, count: {}, "
                  "duration: {:.3f} ms",
                  value, found.size(), (Time::now() - start) * 1000.0);
}

std::string StorageInterface::getFilePath(const StorageKey&) { return std::string(); }

StorageInterface::Buffer StorageInterface::getInternal(const StorageKey& key, uint32_t offset,
                                                       uint32_t length) {
  Buffer whole = getInternal(key);
  // An empty blob has no offset inside it, not even 0, so a ranged read of one gives null although
  // the key exists.
  if (!whole || offset >= whole->size()) return nullptr;
  if (offset == 0 && length >= whole->size()) return whole;
  // Worked out before the move below, which may leave `whole` null. A 10-byte blob read at offset
  // 8 has 2 bytes available, so a length of 10 is cut to 2.
  const uint64_t available = whole->size() - offset;
  return ReadOnlySharedBuffer::slice(std::move(whole), offset,
                                     std::min<uint64_t>(available, length));
}

uint32_t StorageInterface::getBufferInternal(const StorageKey& key, void* destination,
                                             uint32_t destinationSize) {
  const Buffer whole = getInternal(key);
  if (!whole) return 0;
  // The minimum is taken in 64 bits and cannot exceed destinationSize, so the cast loses nothing.
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(whole->size(), destinationSize));
  if (n > 0) std::memcpy(destination, whole->data(), n);
  return n;
}

uint32_t StorageInterface::getBufferInternal(const StorageKey& key, void* destination,
                                             uint32_t destinationSize, uint32_t offset,
                                             uint32_t length) {
  const Buffer range = getInternal(key, offset, length);
  if (!range) return 0;
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(range->size(), destinationSize));
  if (n > 0) std::memcpy(destination, range->data(), n);
  return n;
}

}  // namespace ZVT::ZvtStorage
