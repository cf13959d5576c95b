// CacheEntry: one stored response of the HTTP cache, as it lives in the
// content store under its key's id: a fixed 56-byte head, then the URL, the
// header block and the body.
//
//   0  "ZHC1"            24 stored at (int64, Unix seconds)
//   4  status (uint32)   32 fresh until (int64, Unix seconds; 0 = never)
//   8  check version     40 body length (uint64)
//  12  URL length        48 CRC-32 of bytes 0-47, the URL and the headers
//  16  header length     52 zero
//  20  CRC-32 of the body
//
// All numbers little-endian. An entry whose lengths, magic or checksums do
// not hold is removed from the store when it is opened and reads as absent,
// so a torn or damaged blob is never served.
//
// Writes queued on the front's asynchronous writer count as done for every
// reader: open sees a queued entry, and a queued removal as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/data/shared_buffer.h"
#include "base/flags/fast_flags.h"
#include "net/cache/http_cache_key.h"

ZVT_DECLARE_FFLAG(HttpCacheEntryUseSharedPtr)
ZVT_DECLARE_DFINT(HttpCacheCheckVersion)
// The chance (per 10000) that a read counts an entry of an older check
// version as missing, so that it is fetched again.
ZVT_DECLARE_DFINT(HttpCacheRefreshHundredthsPercent)
// Stored redirects carry "x-zvt-uncompressed-size-bytes" to the redirect
// cache.
ZVT_DECLARE_DFFLAG(HttpUncompressedSize)

namespace ZVT::HttpCache {

class HttpCacheFront;

class CacheEntry {
 public:
  using Buffer = ReadOnlySharedBuffer::Ptr;
  static constexpr size_t kHeadSize = 56;

  // The stored entry of the key; with `headersOnly` the body is not read
  // (getBody is then empty). None when there is none, or it was damaged.
  static std::optional<CacheEntry> open(const HttpCacheKey& key, bool headersOnly,
                                        HttpCacheFront& front);
  // Stores an entry for the key now, whose URL is `url` (the key's when
  // empty; a redirect's target for a stored redirect); its freshness comes from the headers
  // (freshUntilFromHeaders), its check version from HttpCacheCheckVersion.
  // A write queued for the key on the asynchronous writer is dropped first,
  // so that it cannot later replace this newer one; the key's
  // forced-eviction mark is cleared once the entry is stored. False when
  // the store refuses it or it is too large to store.
  static bool write(const HttpCacheKey& key, std::string_view url, uint32_t status,
                    const Buffer& headerBuffer, const Buffer& bodyBuffer, HttpCacheFront& front);

  // The stored form of an entry (what write stores and what the
  // asynchronous writer is handed); null when a part is too large.
  static Buffer serialize(std::string_view url, uint32_t status, std::string_view headers,
                          std::string_view body, int64_t storedAt, int64_t freshUntil,
                          int32_t checkVersion);
  // Reads a stored form: the whole of it, or with `headersOnly` at least
  // its head, URL and headers. None when it does not hold together.
  static std::optional<CacheEntry> parse(const Buffer& blob, bool headersOnly);

  // Until when (Unix seconds) a response with this header block may be
  // served without asking the network: from "Cache-Control: max-age" or
  // else "Expires" (against "Date" when given), less its "Age". 0 when it
  // may never be: "no-store", "no-cache", no lifetime, or one already
  // over.
  static int64_t freshUntilFromHeaders(std::string_view headers, int64_t now);

  uint32_t getStatus() const { return status_; }
  int32_t getCheckVersion() const { return checkVersion_; }
  const std::string& getUrl() const { return url_; }
  int64_t getStoredAt() const { return storedAt_; }
  int64_t getFreshUntil() const { return freshUntil_; }
  bool isFresh(int64_t now) const { return now < freshUntil_; }
  bool hasBody() const { return body_ != nullptr; }
  uint64_t getBodySize() const { return bodySize_; }

  // Views of the stored bytes, valid while the entry lives.
  std::string_view getHeaders() const { return ReadOnlySharedBuffer::toStringView(headers_); }
  std::string_view getBody() const { return ReadOnlySharedBuffer::toStringView(body_); }
  // The same bytes as shared buffers that keep the stored blob alive; the
  // empty buffer for a part that was not read.
  Buffer getHeadersBuffer() const;
  Buffer getBodyBuffer() const;

 private:
  CacheEntry() = default;

  uint32_t status_ = 0;
  int32_t checkVersion_ = 0;
  int64_t storedAt_ = 0;
  int64_t freshUntil_ = 0;
  uint64_t bodySize_ = 0;
  std::string url_;
  Buffer headers_;
  Buffer body_;
};

}  // namespace ZVT::HttpCache
