/*
 * Stores and removes cache records, in the client's store when the flags are loaded and the store
 * is good, and otherwise as one file per entry in the client's cache directory. The back end is
 * chosen anew on each call. Both writers lay down the same bytes: the head built from the entry's
 * header, then the headers, then the body. Files are written under a temporary name and renamed
 * once complete, and a removal covers both places.
 */
#include "net/cache/cache_files.h"

#include <stdexcept>
#include <string>

#include "base/data/file_system.h"
#include "base/data/file_util.h"
#include "base/data/write_only_buffer.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/directories.h"
#include "base/runtime/guid.h"
#include "base/runtime/tvq_lock.h"
#include "base/runtime/vfs.h"
#include "net/cache/cache_entry.h"

namespace ZVT::HttpCache {
namespace {

// The record's head as persisted: the 12 leading bytes, the URL with its
// zero byte and the 24 bytes from status on (version 2), or the whole
// in-memory head (version 1).
std::string recordHead(const CacheEntry& entry) {
  const CacheEntryHeader& header = entry.header();
  if (header.version == 1)
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
  std::string head;
  head.reserve(CacheEntry::kRecordOverhead + header.urlLength);
  // Numbers are copied in the machine's own byte order, which gives the little-endian record only
  // on a little-endian machine.
  auto put = [&head](uint32_t value) {
    head.append(reinterpret_cast<const char*>(&value), sizeof(value));
  };
  head.append(header.magic, sizeof(header.magic));
  put(header.version);
  put(header.urlLength);
  // Only the used part of the URL is written, so a 35-byte URL gives a head of 12 + 35 + 1 + 24 =
  // 72 bytes.
  head.append(header.url, header.urlLength);
  head.push_back('\0');
  for (const uint32_t value : {header.status, header.headerLength, header.headerHash,
                               header.bodyLength, header.bodyHash, header.checkVersion})
    put(value);
  return head;
}

// The spill folder of store records, made once; empty when it cannot be.
const FileSystem::Path& spillFolder() {
  static TVQ::OnceFlag once{0};
  static FileSystem::Path folder;
  TVQ::callOnce(once, [] {
    try {
      folder = FileSystem::Path(FileSystem::getCacheDirectory(true, kStoreSpillFolder));
    } catch (const std::runtime_error&) {
      // The exception is caught inside the callback, so the attempt counts as made and later calls
      // get the empty path without trying again.
      folder = FileSystem::Path();
    }
  });
  return folder;
}

ZvtStorage::StorageInterface* goodStore(ICacheClient& client, const char* caller) {
  ZvtStorage::StorageInterface* store = client.getCacheStore(caller);
  return store != nullptr && store->isGood() ? store : nullptr;
}

}  // namespace

bool isStoreAvailable(ICacheClient& client) {
  // The flags are tested first, so the client is not asked for its store before they are loaded.
  return Flag::areFlagsLoaded() && goodStore(client, kStoreAvailableCaller) != nullptr;
}

std::string entryFilePath(ICacheClient& client, const std::string& name) {
  const std::string& folder = client.getCacheDirectory();
  if (folder.empty() || name.empty()) return std::string();
  return (FileSystem::Path(folder) / name).string();
}

// `headers` and `body` must be the parts that the entry's header describes: its lengths and hashes
// are written as they stand and not checked against the bytes. A failed store write returns false
// and does not fall back to a file.
bool persistEntry(ICacheClient& client, const std::string& name, const CacheEntry& entry,
                  std::string_view headers, std::string_view body, uint32_t category) {
  // Brings the store up when it is not yet; the interface itself is not used.
  if (Flag::areFlagsLoaded()) (void)client.getCacheStore(kStoreWriteInitCaller);
  if (isStoreAvailable(client))
    return writeEntryToStore(client, name, entry, headers, body, category);
  return writeEntryToFile(client, name, entry, headers, body);
}

void removeEntry(ICacheClient& client, const std::string& name, uint32_t category) {
  if (isStoreAvailable(client)) {
    // The store is fetched again and tested, as it may have stopped being good since the check
    // above.
    if (ZvtStorage::StorageInterface* store = goodStore(client, kStoreRemoveCaller))
      store->remove(storageKeyFor(name, category));
  }
  const std::string path = entryFilePath(client, name);
  if (path.empty()) return;
  FileSystem::ErrorCode error;
  removeFile(FileSystem::Path(path), error);
}

bool writeEntryToStore(ICacheClient& client, const std::string& name, const CacheEntry& entry,
                       std::string_view headers, std::string_view body, uint32_t category) {
  ZvtStorage::StorageInterface* store = goodStore(client, kStoreWriteCaller);
  if (store == nullptr) return false;
  const std::string head = recordHead(entry);
  WriteOnlyBuffer record(head.size() + headers.size() + body.size(), spillFolder(), false);
  // A failed append returns before set, so a partial record never reaches the store.
  if (!record.append(head) || !record.append(headers) || !record.append(body)) return false;
  store->set(storageKeyFor(name, category), std::move(record));
  return true;
}

bool writeEntryToFile(ICacheClient& client, const std::string& name, const CacheEntry& entry,
                      std::string_view headers, std::string_view body) {
  const std::string finalPath = entryFilePath(client, name);
  if (finalPath.empty()) return false;
  // The temporary file lies in the same folder as the final one, so the rename does not have to
  // cross file systems.
  const std::string temporaryPath =
      (FileSystem::Path(client.getCacheDirectory()) / Guid::generatePrefixedId()).string();
  std::unique_ptr<VFS::Vfs> vfs;
  VFS::createDefaultVfs(vfs, 0);
  std::unique_ptr<VFS::VfsFd> file = vfs->openForWriting(temporaryPath);
  if (file == nullptr) return false;
  const std::string head = recordHead(entry);
  bool complete = file->write(head.data(), head.size()) == head.size() &&
                  file->write(headers.data(), headers.size()) == headers.size() &&
                  file->write(body.data(), body.size()) == body.size();
  // close is called first so that it runs even after a short write; its own failure also makes the
  // record incomplete.
  complete = file->close() && complete;
  FileSystem::ErrorCode error;
  if (complete) {
    FileSystem::rename(FileSystem::Path(temporaryPath), FileSystem::Path(finalPath), error);
    complete = !error;
  }
  if (!complete) removeFile(FileSystem::Path(temporaryPath), error);
  return complete;
}

}  // namespace ZVT::HttpCache
