// The CDN metadata cache: a process-wide service that remembers one number
// per content-delivery URL, the asset's uncompressed size, so that a later
// request for the URL can announce it ("x-zvt-uncompressed-size-bytes").
//
// Records are keyed by hashUrl, a hash of the URL before its query, so two
// URLs that differ only in their query share one. The table is bounded: a
// put into a table of DFIntCdnMetadataCacheHardLimit records first erases
// all but the newest DFIntCdnMetadataCacheSoftLimit puts.
//
// The cache starts disabled: until enable() ran (after the flags are
// loaded), every lookup finds nothing and every put is dropped. Nothing in
// the shipped programs enables it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/flags/fast_flags.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"

ZVT_DECLARE_DFINT(CdnMetadataCacheSoftLimit)
ZVT_DECLARE_DFINT(CdnMetadataCacheHardLimit)
ZVT_DECLARE_DFFLAG(HttpUncompressedSizeKeepEntry)

namespace ZVT::json {
class Value;
}

namespace ZVT::HttpCache {

// The response header that carries an asset's uncompressed size.
inline constexpr std::string_view kUncompressedSizeHeader = "x-zvt-uncompressed-size-bytes";

class CdnMetadataCache : public Subsystem<CdnMetadataCache, true> {
 public:
  CdnMetadataCache();
  ~CdnMetadataCache();

  // TVQ::StringHash of the text before the first "?".
  static uint64_t hashUrl(std::string_view url);

  // Enables the cache once the flags are loaded; before, does nothing.
  void enable();
  bool isEnabled() const { return enabled_.load(std::memory_order_acquire); }

  void put(std::string_view url, uint64_t value);
  // Puts a value that is not negative.
  void putIfValid(std::string_view url, int64_t value);
  // Puts the header block's uncompressed size when it reads as a number
  // that is not negative.
  void putFromHeaders(std::string_view url, std::string_view headers);
  // The first element of "assetMetadatas" of metadataType 1 with a string
  // "value", for "location".
  void putFromAssetMetadata(const json::Value& document);

  // The URL's value; `erase` consumes the record.
  bool lookup(std::string_view url, uint64_t* value, bool erase);
  // The URL's value, or -1; consumes it unless HttpUncompressedSizeKeepEntry.
  int64_t take(std::string_view url);
  // Appends the uncompressed-size header line of the URL's value, when one
  // is known (consumed as by take).
  void appendRequestHeader(std::string_view url, std::string& headers);

  size_t size() const;

 private:
  struct Record {
    uint64_t value = 0;
    uint64_t sequence = 0;
  };

  void evictLocked(uint64_t softLimit);

  std::atomic<bool> enabled_{false};
  mutable TVQ::Mutex mutex_{"CdnMetadataCacheGuard"};
  TVQ::HashMap<uint64_t, Record> records_;
  uint64_t nextSequence_ = 0;
};

}  // namespace ZVT::HttpCache
