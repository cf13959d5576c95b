// CacheEntry: one cached HTTP response (status, raw header block, body) and
// its persisted record, held by shared pointer and never changed once built.
//
// The persisted record, version 2 (little-endian 32-bit numbers):
//
//   0       "ZVTH"             13 + n  status
//   4       version = 2        17 + n  header length H, then its XXH32
//   8       URL length n       25 + n  body length B, then its XXH32
//   12      URL, one zero      33 + n  check version
//   37 + n  header block, then the body
//
// Version 1 records (read from files only) hold the 1060-byte in-memory head
// as it is (the URL in a zero-padded 1024-byte field), then the header block
// and the body. A record whose magic, URL length, version or size does not
// hold reads as absent; one whose hashes do not match its bytes is refused
// by open with the hash's message, so a torn or damaged record is never
// served.
//
// Writes go through the client's asynchronous writer (HttpCacheAsyncWriter):
// open sees a queued entry as if stored, and a queued removal as absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/data/shared_buffer.h"
#include "base/flags/fast_flags.h"
#include "net/cache/http_cache_key.h"

ZVT_DECLARE_FFLAG(HttpCacheEntryUseSharedPtr)
ZVT_DECLARE_FFLAG(HttpCacheEntryUseMmap)
ZVT_DECLARE_DFINT(HttpCacheEntryUseMmapSizeThresholdBytes)
ZVT_DECLARE_DFINT(HttpCacheCheckVersion)
// The chance (per 10000) that a read counts an entry of an older check
// version as missing, so that it is fetched again.
ZVT_DECLARE_DFINT(HttpCacheRefreshHundredthsPercent)
// Stored redirects carry "x-zvt-uncompressed-size-bytes" to the redirect
// cache.
ZVT_DECLARE_DFFLAG(HttpUncompressedSize)
ZVT_DECLARE_DFLOG(HttpTrace)
ZVT_DECLARE_DFLOG(HttpTraceError)

namespace ZVT::HttpCache {

class ICacheClient;

// The seed of every entry hash.
inline constexpr uint32_t kHashSeed = 12903780;
// XXH32 with kHashSeed; 0 for an empty range. Unaligned bytes are hashed
// through an aligned copy, 4096 bytes at a time, with the same result.
uint32_t hashBytes(const void* data, size_t length);

// The fixed part of an entry as held in memory (and as a version-1 file
// holds it).
struct CacheEntryHeader {
  static constexpr size_t kUrlField = 1024;
  static constexpr uint32_t kMaxUrlLength = kUrlField - 1;

  char magic[4] = {'Z', 'V', 'T', 'H'};
  uint32_t version = 2;
  uint32_t urlLength = 0;
  char url[kUrlField] = {};
  uint32_t status = 0;
  uint32_t headerLength = 0;
  uint32_t headerHash = 0;
  uint32_t bodyLength = 0;
  uint32_t bodyHash = 0;
  uint32_t checkVersion = 0;
};
static_assert(sizeof(CacheEntryHeader) == 1060);

class CacheEntry {
 public:
  using Buffer = ReadOnlySharedBuffer::Ptr;
  using Ptr = std::shared_ptr<const CacheEntry>;

  static constexpr char kMagic[4] = {'Z', 'V', 'T', 'H'};
  // The version-2 record's bytes besides the URL and the payload.
  static constexpr uint64_t kRecordOverhead = 37;
  // The version-1 record's head.
  static constexpr uint64_t kVersion1HeadSize = sizeof(CacheEntryHeader);

  struct OpenResult {
    Ptr entry;          // empty on failure
    std::string error;  // empty on success
  };

  // Builds the entry of a response and hands it to the client's writer.
  // `url` is what the entry records: the request URL for a 200 (cut to 1023
  // bytes), the target for a redirect (301, 302, 303, 307, 308), which must
  // differ from the key's URL and fit in 1023 bytes (a longer one would
  // come back cut as the Location). A 200 needs a body; no other status is
  // cached, nor a part of 4 GiB or more. False when nothing was handed over.
  static bool write(const HttpCacheKey& key, std::string_view url, uint32_t status,
                    const Buffer& headers, const Buffer& body, ICacheClient& client);

  // The entry of the key, queued or stored. With `expectedUrl`, its URL must
  // match; with `headerOnly` the payload is not read and nothing is checked.
  // The error texts: "no file", "CacheEntry::open: url match failed",
  // "CacheEntry::open: header hash failed", "CacheEntry::open: body hash
  // failed", "CacheEntry::open: 200 response cannot have empty body",
  // "CacheEntry::open: Non 200/301/302/303/307/308 Responses are not
  // opened", or a storage exception's text.
  static OpenResult open(const HttpCacheKey& key, std::optional<std::string_view> expectedUrl,
                         bool headerOnly, ICacheClient& client);

  // The back ends' readers, with no pending-table check and no validation
  // beyond the record's layout: a store record (its version not examined)
  // and a file (version 1 or 2). Null when absent. With `share` the payload
  // stays in the store's buffer, or is read (or, with `mapAtLeast` bytes of
  // payload or more, mapped) as one shared buffer; otherwise it is copied
  // into one owned block.
  static Ptr decodeStoreRecord(const Buffer& record, bool headerOnly, bool share);
  static Ptr readFile(const std::string& path, bool headerOnly, bool share,
                      std::optional<uint64_t> mapAtLeast);

  // An entry from its parts, as write builds it (no checks): for tests and
  // tools that make records.
  static Ptr make(std::string_view url, uint32_t status, const Buffer& headers, const Buffer& body,
                  bool share, uint32_t checkVersion, uint32_t version = 2);

  // The persisted record of a version-2 entry (or the version-1 form for a
  // version-1 entry).
  std::string serialize() const;

  const CacheEntryHeader& header() const { return header_; }
  uint32_t getStatus() const { return header_.status; }
  uint32_t getCheckVersion() const { return header_.checkVersion; }
  uint32_t getVersion() const { return header_.version; }
  std::string_view getUrl() const { return std::string_view(header_.url, header_.urlLength); }
  uint32_t getCategory() const { return category_; }
  bool isRedirect() const;

  // Views valid while the entry lives: the shared buffer when held, else the
  // owned block, else empty.
  std::string_view getHeaders() const;
  std::string_view getBody() const;
  // The held buffer, else a new copy out of the owned block, else the
  // shared empty buffer.
  Buffer getHeadersBuffer() const;
  Buffer getBodyBuffer() const;
  // The record's size: n + 37 + H + B for version 2, 1060 + H + B else.
  uint64_t serializedSize() const;

  // Public for the shared-pointer maker alone; build entries with make.
  struct Token {};
  explicit CacheEntry(Token) {}
  CacheEntry(const CacheEntry&) = delete;
  CacheEntry& operator=(const CacheEntry&) = delete;

 private:
  friend struct EntryBuilder;

  CacheEntryHeader header_;
  uint32_t category_ = 0;
  std::unique_ptr<uint8_t[]> block_;  // headers, then body; or null
  Buffer headersBuffer_;
  Buffer bodyBuffer_;
};

bool isRedirectStatus(uint32_t status);

}  // namespace ZVT::HttpCache
