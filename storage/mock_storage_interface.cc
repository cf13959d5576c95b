/*
 * Keeps blobs in one hash map and answers storage calls from it, each method that touches the map
 * taking the same mutex. Writes replace the whole entry, key included, because keys compare equal
 * across categories while the stored key's category decides the lists and sizes per category. A
 * null buffer is a legal entry: it is listed and counted but weighs 0 bytes. The flags for a
 * second level are ignored, as there is none below.
 */
#include "storage/mock_storage_interface.h"

#include <utility>

#include "base/data/file_util.h"
#include "base/runtime/read_whole_file.h"
#include "storage/storage_log.h"

namespace ZVT::ZvtStorage {

namespace {

// A failure is only logged: the result of setFromFile does not depend on whether the source could
// be removed.
void removeSourceLoggingFailure(const std::string& path) {
  FileSystem::ErrorCode ec;
  removeFile(path, ec);
  if (ec)
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] MockStorageInterface::setFromFile, failed to remove file: "
                    "{}, error code: {}",
                    path, ec.message());
}

}  // namespace

MockStorageInterface::MockStorageInterface() { setGood(true); }

MockStorageInterface::~MockStorageInterface() = default;

bool MockStorageInterface::set(const StorageKey& key, const Buffer& buffer) {
  // One lock spans the erase and the emplace, so no other thread can see the key missing in
  // between.
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Erased first so that the entry carries the category of this write, as
  // a store that files blobs by category would.
  entries_.erase(key);
  entries_.emplace(key, buffer);
  return true;
}

bool MockStorageInterface::setFromFile(const StorageKey& key, const std::string& path) {
  Buffer content = readWholeFile(path, 0);
  // Null means the read failed. An empty file gives a buffer of 0 bytes, which is stored.
  if (!content) {
    ZVT_STORAGE_LOG(
        Error, "[DFLog::ZvtStorage] MockStorageInterface::setFromFile, failed to read file: {}",
        path);
    // The source is consumed whatever happens; a kept file would be leaked.
    removeSourceLoggingFailure(path);
    return false;
  }
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    entries_.erase(key);
    entries_.emplace(key, std::move(content));
  }
  // Runs after the lock is released, so other callers need not wait for the file system.
  removeSourceLoggingFailure(path);
  return true;
}

void MockStorageInterface::remove(const StorageKey& key) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  entries_.erase(key);
}

StorageKeySet MockStorageInterface::keys() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  StorageKeySet result;
  result.reserve(entries_.size());
  for (const auto& entry : entries_) result.insert(entry.first);
  return result;
}

StorageKeySet MockStorageInterface::keys(StorageCategory category) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  StorageKeySet result;
  for (const auto& entry : entries_) {
    if (entry.first.getCategory() == category) result.insert(entry.first);
  }
  return result;
}

bool MockStorageInterface::contains(const StorageKey& key, bool) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return entries_.find(key) != entries_.end();
}

uint64_t MockStorageInterface::totalSize(bool) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  uint64_t total = 0;
  for (const auto& entry : entries_) total += entry.second ? entry.second->size() : 0;
  return total;
}

uint64_t MockStorageInterface::size(const StorageKey& key, bool) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const auto it = entries_.find(key);
  // An absent key and a null buffer both give 0; contains tells them apart.
  return it != entries_.end() && it->second ? it->second->size() : 0;
}

uint64_t MockStorageInterface::size(StorageCategory category, bool) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  uint64_t total = 0;
  for (const auto& entry : entries_) {
    if (entry.first.getCategory() == category && entry.second) total += entry.second->size();
  }
  return total;
}

uint32_t MockStorageInterface::count(bool) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return static_cast<uint32_t>(entries_.size());
}

void MockStorageInterface::clear(bool) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  entries_.clear();
}

MockStorageInterface::Buffer MockStorageInterface::getInternal(const StorageKey& key) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const auto it = entries_.find(key);
  // Null for an absent key as well as for an entry without content.
  return it != entries_.end() ? it->second : nullptr;
}

void MockStorageInterface::dropFirstValue() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Hash order decides which entry is first, so callers cannot count on a particular key.
  if (!entries_.empty()) entries_.begin()->second = nullptr;
}

}  // namespace ZVT::ZvtStorage
