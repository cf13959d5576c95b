// The redirect cache: a process-wide service that remembers where a cache
// key redirects to, so that a redirect is answered without reading the
// stored entry or asking the server, and which keys are known to have no
// stored entry (a record with an empty location: a marker).
//
// Records of network redirects carry the time they were recorded and live
// FIntHttpCacheRedirectsTimeoutMs (0: no expiry; the default -1 drops them
// at their first lookup); records taken from stored entries and markers
// carry none and never expire. The table is bounded: once it holds
// kMaxRecords, it is emptied before a new key goes in, so a long session
// never grows it without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/unordered_map.hpp>

#include "base/flags/fast_flags.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"
#include "net/cache/http_cache_key.h"

ZVT_DECLARE_FINT(HttpCacheRedirectsTimeoutMs)

namespace ZVT::HttpCache {

struct RedirectRecord {
  std::string location;      // empty in a marker
  int64_t recordedAtMs = 0;  // wall-clock ms of a network redirect; 0 otherwise
  int64_t assetTypeId = 0;   // "zorvat-assettypeid" of the redirect, 0 without
  bool empty = false;        // the location is empty

  friend bool operator==(const RedirectRecord&, const RedirectRecord&) = default;
};

class HttpRedirectCache : public Subsystem<HttpRedirectCache, true> {
 public:
  static constexpr size_t kMaxRecords = 4096;
  static constexpr size_t kInitialRecords = 512;
  using Clock = int64_t (*)();

  using Subsystem::get;

  HttpRedirectCache();
  ~HttpRedirectCache();

  // The four texts of a cache key joined with a zero byte between them;
  // the category is no part of it.
  static std::string makeKey(std::string_view url, std::string_view assetType,
                             std::string_view accept, std::string_view moderationAccessKey);
  static std::string makeKey(const HttpCacheKey& key);

  // The key's record; an expired one is erased and reads as absent.
  bool get(const HttpCacheKey& key, RedirectRecord* record);
  bool get(std::string_view url, std::string_view assetType, std::string_view accept,
           std::string_view moderationAccessKey, RedirectRecord* record);
  // True when the location, or else the asset type id, changed.
  bool set(const HttpCacheKey& key, std::string_view location, int64_t assetTypeId,
           int64_t recordedAtMs);
  bool set(std::string_view url, std::string_view assetType, std::string_view accept,
           std::string_view moderationAccessKey, std::string_view location, int64_t assetTypeId,
           int64_t recordedAtMs);
  // Makes the key's record a marker; true when it was not one already.
  bool markEmpty(const HttpCacheKey& key);
  bool markEmpty(std::string_view url, std::string_view assetType, std::string_view accept,
                 std::string_view moderationAccessKey);
  void remove(const HttpCacheKey& key);
  void remove(std::string_view url, std::string_view assetType, std::string_view accept,
              std::string_view moderationAccessKey);
  // Swaps in an empty table (room for kInitialRecords when `sized`); the old
  // one is destroyed after the lock is released.
  void clear(bool sized);
  size_t size() const;

  // The wall clock in milliseconds that records are stamped and expire by
  // (Time::nowUnixMilliseconds unless a test set its own).
  int64_t nowMs() const;
  void setClockForTesting(Clock clock);

 private:
  using Table = boost::unordered_map<std::string, RedirectRecord>;

  static Table makeTable(bool sized);
  bool getLocked(const std::string& key, RedirectRecord* record);
  RedirectRecord& findOrCreateLocked(std::string key);

  mutable TVQ::Mutex mutex_{"HttpRedirectGuard"};
  Table records_;
  Clock clock_;
};

}  // namespace ZVT::HttpCache
