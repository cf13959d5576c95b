#include "net/cache/cache_entry.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/vfs.h"
#include "base/tasks/shared_alloc.h"
#include "net/cache/cache_files.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/http/request/url_redaction.h"

ZVT_FFLAG(HttpCacheEntryUseSharedPtr, false)
ZVT_FFLAG(HttpCacheEntryUseMmap, false)
ZVT_DFINT(HttpCacheEntryUseMmapSizeThresholdBytes, 16384)
ZVT_DFINT(HttpCacheCheckVersion, 0)
ZVT_DFINT(HttpCacheRefreshHundredthsPercent, 0)
ZVT_DFFLAG(HttpUncompressedSize, false)

namespace ZVT::HttpCache {
namespace {

constexpr size_t kHashChunk = 4096;
// The 12 bytes every record starts with: magic, version, URL length.
constexpr size_t kLeadSize = 12;
// Status, header length and hash, body length and hash, check version.
constexpr size_t kTrailSize = 24;

uint32_t recordU32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof(value));  // little-endian host
  return value;
}

void appendRecordU32(std::string& out, uint32_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

bool sharedBuffersWanted() { return Flag::areFlagsLoaded() && FFlag::HttpCacheEntryUseSharedPtr; }

std::string_view viewOf(const ReadOnlySharedBuffer::Ptr& buffer) {
  return ReadOnlySharedBuffer::toStringView(buffer);
}

// The 24 bytes from status to check version, as the records hold them.
void readTrail(const uint8_t* p, CacheEntryHeader& header) {
  header.status = recordU32(p);
  header.headerLength = recordU32(p + 4);
  header.headerHash = recordU32(p + 8);
  header.bodyLength = recordU32(p + 12);
  header.bodyHash = recordU32(p + 16);
  header.checkVersion = recordU32(p + 20);
}

void appendTrail(std::string& out, const CacheEntryHeader& header) {
  appendRecordU32(out, header.status);
  appendRecordU32(out, header.headerLength);
  appendRecordU32(out, header.headerHash);
  appendRecordU32(out, header.bodyLength);
  appendRecordU32(out, header.bodyHash);
  appendRecordU32(out, header.checkVersion);
}

}  // namespace

uint32_t hashBytes(const void* data, size_t length) {
  if (length == 0) return 0;
  if (reinterpret_cast<uintptr_t>(data) % 4 == 0) return XXH32(data, length, kHashSeed);
  XXH32_state_t state;
  XXH32_reset(&state, kHashSeed);
  alignas(4) uint8_t chunk[kHashChunk];
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < length;) {
    const size_t piece = std::min(kHashChunk, length - done);
    std::memcpy(chunk, bytes + done, piece);
    XXH32_update(&state, chunk, piece);
    done += piece;
  }
  return XXH32_digest(&state);
}

bool isRedirectStatus(uint32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Buffer = CacheEntry::Buffer;

// Builds entries for the makers and readers below.
struct EntryBuilder {
  static std::shared_ptr<CacheEntry> blank() {
    return makeSharedObject<CacheEntry>(CacheEntry::Token{});
  }

  // An owned block of H + B bytes; false when it cannot be had.
  static bool allocateBlock(CacheEntry& entry) {
    const uint64_t total = uint64_t{entry.header_.headerLength} + entry.header_.bodyLength;
    if (total == 0) return true;
    entry.block_.reset(new (std::nothrow) uint8_t[total]);
    return entry.block_ != nullptr;
  }

  static uint8_t* block(CacheEntry& entry) { return entry.block_.get(); }

  static void share(CacheEntry& entry, Buffer headers, Buffer body) {
    entry.headersBuffer_ = std::move(headers);
    entry.bodyBuffer_ = std::move(body);
  }

  static CacheEntryHeader& header(CacheEntry& entry) { return entry.header_; }
  static void setCategory(CacheEntry& entry, uint32_t category) { entry.category_ = category; }

  // Headers and body as slices of one payload buffer.
  static void sharePayload(CacheEntry& entry, Buffer payload) {
    const uint64_t h = entry.header_.headerLength;
    const uint64_t b = entry.header_.bodyLength;
    if (h + b == 0 || payload == nullptr) {
      share(entry, ReadOnlySharedBuffer::emptyBuffer(), ReadOnlySharedBuffer::emptyBuffer());
      return;
    }
    Buffer copy = payload;
    share(entry, ReadOnlySharedBuffer::slice(std::move(copy), 0, h),
          ReadOnlySharedBuffer::slice(std::move(payload), h, b));
  }
};

namespace {

std::shared_ptr<CacheEntry> build(std::string_view url, uint32_t status, const Buffer& headers,
                                  const Buffer& body, bool share, uint32_t checkVersion,
                                  uint32_t version) {
  const std::string_view headerView = viewOf(headers);
  const std::string_view bodyView = viewOf(body);
  if (headerView.size() > std::numeric_limits<uint32_t>::max() ||
      bodyView.size() > std::numeric_limits<uint32_t>::max())
    return nullptr;
  std::shared_ptr<CacheEntry> entry = EntryBuilder::blank();
  CacheEntryHeader& header = EntryBuilder::header(*entry);
  header.version = version;
  header.urlLength =
      static_cast<uint32_t>(std::min<size_t>(url.size(), CacheEntryHeader::kMaxUrlLength));
  std::memcpy(header.url, url.data(), header.urlLength);
  header.status = status;
  header.headerLength = static_cast<uint32_t>(headerView.size());
  header.headerHash = hashBytes(headerView.data(), headerView.size());
  header.bodyLength = static_cast<uint32_t>(bodyView.size());
  header.bodyHash = hashBytes(bodyView.data(), bodyView.size());
  header.checkVersion = checkVersion;
  if (share) {
    EntryBuilder::share(*entry, headers != nullptr ? headers : ReadOnlySharedBuffer::emptyBuffer(),
                        body != nullptr ? body : ReadOnlySharedBuffer::emptyBuffer());
  } else {
    if (!EntryBuilder::allocateBlock(*entry)) return nullptr;
    if (!headerView.empty())
      std::memcpy(EntryBuilder::block(*entry), headerView.data(), headerView.size());
    if (!bodyView.empty())
      std::memcpy(EntryBuilder::block(*entry) + headerView.size(), bodyView.data(),
                  bodyView.size());
  }
  return entry;
}

}  // namespace

CacheEntry::Ptr CacheEntry::make(std::string_view url, uint32_t status, const Buffer& headers,
                                 const Buffer& body, bool share, uint32_t checkVersion,
                                 uint32_t version) {
  return build(url, status, headers, body, share, checkVersion, version);
}

bool CacheEntry::write(const HttpCacheKey& key, std::string_view url, uint32_t status,
                       const Buffer& headers, const Buffer& body, ICacheClient& client) {
  if (isRedirectStatus(status)) {
    // A target of our own URL would loop; one too long for the record
    // would come back cut short as the Location.
    if (url.empty() || url == key.url || url.size() > CacheEntryHeader::kMaxUrlLength) return false;
  } else if (status != 200 || body == nullptr || body->size() == 0) {
    return false;
  }
  // Every length of the record is 32 bits.
  constexpr uint64_t kMaxPart = std::numeric_limits<uint32_t>::max();
  if ((headers != nullptr && headers->size() > kMaxPart) ||
      (body != nullptr && body->size() > kMaxPart))
    return false;

  // The entry is complete before the lock: readers wait only for its
  // hand-over, so that none sees it half queued.
  std::shared_ptr<CacheEntry> entry =
      build(url, status, headers, body, sharedBuffersWanted(),
            static_cast<uint32_t>(DFInt::HttpCacheCheckVersion.get()), 2);
  if (entry == nullptr) return false;
  EntryBuilder::setCategory(*entry, key.category);
  TVQ::UniqueLock<TVQ::SharedMutex> hold(client.cacheLock());
  if (client.isShuttingDown()) return false;
  client.writeCacheAsync(key, std::move(entry));
  return true;
}

CacheEntry::Ptr CacheEntry::decodeStoreRecord(const Buffer& record, bool headerOnly, bool share) {
  if (record == nullptr || record->size() < kLeadSize) return nullptr;
  const uint8_t* p = record->data();
  if (std::memcmp(p, kMagic, sizeof(kMagic)) != 0) return nullptr;
  const uint32_t urlLength = recordU32(p + 8);
  if (urlLength >= CacheEntryHeader::kUrlField) return nullptr;
  const uint64_t payloadStart = kRecordOverhead + urlLength;
  if (record->size() < payloadStart) return nullptr;

  std::shared_ptr<CacheEntry> entry = EntryBuilder::blank();
  CacheEntryHeader& header = EntryBuilder::header(*entry);
  // The store holds version-2 records alone: the field is not examined, and
  // the entry is what was read, whatever the field says.
  header.version = 2;
  header.urlLength = urlLength;
  std::memcpy(header.url, p + kLeadSize, urlLength);
  readTrail(p + kLeadSize + urlLength + 1, header);
  // In 64 bits: a damaged record's lengths must not wrap past the check.
  if (record->size() != payloadStart + header.headerLength + header.bodyLength) return nullptr;
  if (headerOnly) header.headerLength = header.bodyLength = 0;
  if (urlLength == 0 && (header.bodyLength == 0 || headerOnly)) return nullptr;

  if (share) {
    Buffer copy = record;
    EntryBuilder::sharePayload(
        *entry, ReadOnlySharedBuffer::slice(std::move(copy), payloadStart,
                                            uint64_t{header.headerLength} + header.bodyLength));
  } else {
    if (!EntryBuilder::allocateBlock(*entry)) return nullptr;
    const uint64_t total = uint64_t{header.headerLength} + header.bodyLength;
    if (total != 0) std::memcpy(EntryBuilder::block(*entry), p + payloadStart, total);
  }
  return entry;
}

CacheEntry::Ptr CacheEntry::readFile(const std::string& path, bool headerOnly, bool share,
                                     std::optional<uint64_t> mapAtLeast) {
  std::unique_ptr<VFS::Vfs> vfs;
  VFS::createDefaultVfs(vfs, 0);
  std::unique_ptr<VFS::VfsFd> file = vfs->openForReading(path);
  if (file == nullptr) return nullptr;
  const int64_t fileSize = file->size();
  if (fileSize < 0) return nullptr;

  std::shared_ptr<CacheEntry> entry = EntryBuilder::blank();
  CacheEntryHeader& header = EntryBuilder::header(*entry);
  uint8_t lead[kLeadSize];
  if (file->read(lead, kLeadSize) != kLeadSize) return nullptr;
  if (std::memcmp(lead, kMagic, sizeof(kMagic)) != 0) return nullptr;
  header.version = recordU32(lead + 4);
  header.urlLength = recordU32(lead + 8);
  if (header.urlLength < 1 || header.urlLength > CacheEntryHeader::kMaxUrlLength) return nullptr;

  uint64_t payloadStart = 0;
  if (header.version == 2) {
    uint8_t rest[CacheEntryHeader::kUrlField + kTrailSize];
    const size_t wanted = header.urlLength + 1 + kTrailSize;
    if (file->read(rest, wanted) != wanted) return nullptr;
    std::memcpy(header.url, rest, header.urlLength);
    readTrail(rest + header.urlLength + 1, header);
    payloadStart = kRecordOverhead + header.urlLength;
  } else if (header.version == 1) {
    uint8_t rest[kVersion1HeadSize - kLeadSize];
    if (file->read(rest, sizeof(rest)) != sizeof(rest)) return nullptr;
    std::memcpy(header.url, rest, header.urlLength);
    readTrail(rest + CacheEntryHeader::kUrlField, header);
    payloadStart = kVersion1HeadSize;
  } else {
    return nullptr;
  }
  if (static_cast<uint64_t>(fileSize) != payloadStart + header.headerLength + header.bodyLength)
    return nullptr;
  if (headerOnly) header.headerLength = header.bodyLength = 0;

  const uint64_t payload = uint64_t{header.headerLength} + header.bodyLength;
  if (share && payload != 0) {
    Buffer buffer;
    if (mapAtLeast && payload >= *mapAtLeast) {
      void* base = file->map(static_cast<size_t>(fileSize));
      // A mapping that fails is a miss: reading instead would only hide a
      // file that changed under us.
      if (base == nullptr) return nullptr;
      buffer = ReadOnlySharedBuffer::fromMmap(base, payloadStart, payload);
    } else {
      std::string bytes;
      try {
        bytes.resize(payload);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      if (file->read(bytes.data(), payload) != payload) return nullptr;
      buffer = ReadOnlySharedBuffer::fromString(std::move(bytes));
    }
    EntryBuilder::sharePayload(*entry, std::move(buffer));
  } else if (share) {
    EntryBuilder::sharePayload(*entry, nullptr);
  } else {
    if (!EntryBuilder::allocateBlock(*entry)) return nullptr;
    if (payload != 0 && file->read(EntryBuilder::block(*entry), payload) != payload) return nullptr;
  }
  file->close();
  // Age-based cleaning keeps the entries that are still read.
  vfs->touch(path);
  return entry;
}

namespace {

// The queued item of the name, when there is one: a queued entry, or
// (removal) an empty pointer. Counts the lookup either way.
bool findPending(ICacheClient& client, const HttpCacheKey& key, const std::string& name,
                 CacheEntry::Ptr& entry) {
  const std::shared_ptr<HttpCacheAsyncWriter> writer = client.getCacheAsyncWriter();
  const bool pending = writer != nullptr && writer->readPending(name, &entry);
  (void)key;
  client.countCacheLookup(pending);
  return pending;
}

CacheEntry::Ptr readFromStore(ICacheClient& client, const HttpCacheKey& key,
                              const std::string& name, bool headerOnly) {
  CacheEntry::Ptr pending;
  if (findPending(client, key, name, pending)) return pending;
  ZvtStorage::StorageInterface* store = client.getCacheStore(kStoreReadCaller);
  if (store == nullptr || !store->isGood()) return nullptr;
  return CacheEntry::decodeStoreRecord(store->get(storageKeyFor(name, key.category)), headerOnly,
                                       sharedBuffersWanted());
}

CacheEntry::Ptr readFromFile(ICacheClient& client, const HttpCacheKey& key, const std::string& name,
                             bool headerOnly) {
  CacheEntry::Ptr pending;
  if (findPending(client, key, name, pending)) return pending;
  const std::string path = entryFilePath(client, name);
  if (path.empty()) return nullptr;
  std::optional<uint64_t> mapAtLeast;
  if (Flag::areFlagsLoaded() && FFlag::HttpCacheEntryUseMmap)
    mapAtLeast = static_cast<uint64_t>(
        std::max<int64_t>(0, DFInt::HttpCacheEntryUseMmapSizeThresholdBytes.get()));
  return CacheEntry::readFile(path, headerOnly, sharedBuffersWanted(), mapAtLeast);
}

}  // namespace

CacheEntry::OpenResult CacheEntry::open(const HttpCacheKey& key,
                                        std::optional<std::string_view> expectedUrl,
                                        bool headerOnly, ICacheClient& client) {
  const std::string name = cacheFileName(key);
  TVQ::SharedLock hold(client.cacheLock());
  OpenResult result;
  Ptr entry;
  bool storeAvailable = false;
  try {
    storeAvailable = isStoreAvailable(client);
    entry = storeAvailable ? readFromStore(client, key, name, headerOnly)
                           : readFromFile(client, key, name, headerOnly);
  } catch (const std::runtime_error& error) {
    const uint64_t channel = __atomic_load_n(&DFLog::HttpTraceError.value, __ATOMIC_RELAXED);
    if ((channel & 0xFF) >= 6)
      FLog::logFmt(channel, DFLog::HttpTraceError.name, FLog::LogSeverity::Error,
                   "[DFLog::HttpTraceError] ExceptionMessage: {}, ZvtStorageEnabled: {}, "
                   "TargetUrl: {}",
                   error.what(), storeAvailable, Http::redactUrlForLog(StringSlice(key.url)));
    result.error = error.what();
    return result;
  }
  if (entry == nullptr) {
    result.error = "no file";
    return result;
  }
  if (!headerOnly) {
    if (expectedUrl && *expectedUrl != entry->getUrl()) {
      result.error = "CacheEntry::open: url match failed";
      return result;
    }
    const std::string_view headers = entry->getHeaders();
    if (hashBytes(headers.data(), headers.size()) != entry->header().headerHash) {
      result.error = "CacheEntry::open: header hash failed";
      return result;
    }
    const std::string_view body = entry->getBody();
    if (hashBytes(body.data(), body.size()) != entry->header().bodyHash) {
      result.error = "CacheEntry::open: body hash failed";
      return result;
    }
    if (entry->getStatus() == 200 && entry->header().bodyLength == 0) {
      result.error = "CacheEntry::open: 200 response cannot have empty body";
      return result;
    }
    if (entry->getStatus() != 200 && !entry->isRedirect()) {
      result.error = "CacheEntry::open: Non 200/301/302/303/307/308 Responses are not opened";
      return result;
    }
  }
  result.entry = std::move(entry);
  return result;
}

std::string CacheEntry::serialize() const {
  const std::string_view headers = getHeaders();
  const std::string_view body = getBody();
  std::string out;
  out.reserve(static_cast<size_t>(serializedSize()));
  if (header_.version == 1) {
    out.append(reinterpret_cast<const char*>(&header_), sizeof(header_));
  } else {
    out.append(header_.magic, sizeof(header_.magic));
    appendRecordU32(out, header_.version);
    appendRecordU32(out, header_.urlLength);
    out.append(header_.url, header_.urlLength);
    out.push_back('\0');
    appendTrail(out, header_);
  }
  out.append(headers);
  out.append(body);
  return out;
}

bool CacheEntry::isRedirect() const { return isRedirectStatus(header_.status); }

std::string_view CacheEntry::getHeaders() const {
  if (headersBuffer_ != nullptr) return viewOf(headersBuffer_);
  if (block_ != nullptr)
    return std::string_view(reinterpret_cast<const char*>(block_.get()), header_.headerLength);
  return {};
}

std::string_view CacheEntry::getBody() const {
  if (bodyBuffer_ != nullptr) return viewOf(bodyBuffer_);
  if (block_ != nullptr)
    return std::string_view(reinterpret_cast<const char*>(block_.get()) + header_.headerLength,
                            header_.bodyLength);
  return {};
}

Buffer CacheEntry::getHeadersBuffer() const {
  if (headersBuffer_ != nullptr) return headersBuffer_;
  if (block_ != nullptr) return ReadOnlySharedBuffer::fromBytes(block_.get(), header_.headerLength);
  return ReadOnlySharedBuffer::emptyBuffer();
}

Buffer CacheEntry::getBodyBuffer() const {
  if (bodyBuffer_ != nullptr) return bodyBuffer_;
  if (block_ != nullptr)
    return ReadOnlySharedBuffer::fromBytes(block_.get() + header_.headerLength, header_.bodyLength);
  return ReadOnlySharedBuffer::emptyBuffer();
}

uint64_t CacheEntry::serializedSize() const {
  const uint64_t payload = uint64_t{header_.headerLength} + header_.bodyLength;
  if (header_.version == 2) return header_.urlLength + kRecordOverhead + payload;
  return kVersion1HeadSize + payload;
}

}  // namespace ZVT::HttpCache
