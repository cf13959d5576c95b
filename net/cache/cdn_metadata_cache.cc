/*
 * Remembers a size per URL, learned from response headers or asset metadata, until a later request
 * for that URL takes it along as a header. The put functions all end in put, which numbers each
 * write and thins out the oldest when the table is full; take and appendRequestHeader go through
 * lookup. Both ends do nothing until enable has succeeded, and mutex_ guards the records and the
 * counter.
 */
#include "net/cache/cdn_metadata_cache.h"

#include <cstdlib>
#include <vector>

#include "base/data/json_document.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/string_slice.h"
#include <fmt/format.h>
#include "net/http/request/header_text.h"

ZVT_DFINT(CdnMetadataCacheSoftLimit, 512)
ZVT_DFINT(CdnMetadataCacheHardLimit, 1024)
ZVT_DFFLAG(HttpUncompressedSizeKeepEntry, false)

namespace ZVT::HttpCache {

CdnMetadataCache::CdnMetadataCache() : Subsystem("CdnMetadataCache") {}

CdnMetadataCache::~CdnMetadataCache() = default;

// The query is cut off, so "/a?x=1" and "/a?x=2" share a record. Only the hash is kept.
uint64_t CdnMetadataCache::hashUrl(std::string_view url) {
  return TVQ::StringHash()(url.substr(0, url.find('?')));
}

// Has no effect before the flags are loaded, so a call made too early must be repeated.
void CdnMetadataCache::enable() {
  if (!Flag::areFlagsLoaded()) return;
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  enabled_.store(true, std::memory_order_release);
}

// The caller holds mutex_. With the counter at 1024 and a limit of 512, sequences below 512 go.
// The early return keeps the unsigned subtraction from wrapping.
void CdnMetadataCache::evictLocked(uint64_t softLimit) {
  if (nextSequence_ < softLimit) return;
  const uint64_t oldestKept = nextSequence_ - softLimit;
  std::vector<uint64_t> old;
  for (const auto& entry : records_)
    if (entry.value.sequence < oldestKept) old.push_back(entry.key);
  // Erased in a second pass, so the table does not change while it is being walked.
  for (const uint64_t key : old) records_.erase(key);
}

void CdnMetadataCache::put(std::string_view url, uint64_t value) {
  if (!isEnabled()) return;
  const uint64_t hash = hashUrl(url);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  if (records_.size() >= static_cast<uint32_t>(DFInt::CdnMetadataCacheHardLimit.get()))
    evictLocked(static_cast<uint32_t>(DFInt::CdnMetadataCacheSoftLimit.get()));
  Record& record = records_.emplace(hash).iterator->value;
  record.value = value;
  // Rewriting a URL makes it young again and leaves a gap in the numbers, so an eviction may keep
  // fewer records than the soft limit.
  record.sequence = nextSequence_++;
}

void CdnMetadataCache::putIfValid(std::string_view url, int64_t value) {
  if (value >= 0) put(url, static_cast<uint64_t>(value));
}

void CdnMetadataCache::putFromHeaders(std::string_view url, std::string_view headers) {
  const std::string_view text = Http::findHeaderValue(headers, kUncompressedSizeHeader);
  int64_t value = 0;
  if (text.data() != nullptr && parseSignedInteger(StringSlice(text), 10, value))
    putIfValid(url, value);
}

void CdnMetadataCache::putFromAssetMetadata(const json::Value& document) {
  const json::Value location = document["location"];
  const json::Value metadatas = document["assetMetadatas"];
  if (!location.isString() || !metadatas.isArray()) return;
  for (size_t i = 0; i < metadatas.size(); ++i) {
    const json::Value element = metadatas[i];
    if (!element.isObject()) continue;
    const json::Value value = element["value"];
    if (element["metadataType"].getInt(0) != 1 || !value.isString()) continue;
    // The C library's reading: a text that is no number gives 0.
    const long long number = std::strtoll(value.getString().c_str(), nullptr, 10);
    if (number >= 0) put(location.getStringView(), static_cast<uint64_t>(number));
    // The first element of type 1 with a string value decides, even when its number is negative
    // and nothing is put.
    return;
  }
}

// Reading and erasing share one lock, so of two threads taking the same URL only one gets the
// value.
bool CdnMetadataCache::lookup(std::string_view url, uint64_t* value, bool erase) {
  if (!isEnabled()) return false;
  const uint64_t hash = hashUrl(url);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const auto found = records_.find(hash);
  if (found == records_.end()) return false;
  if (value != nullptr) *value = found->value.value;
  if (erase) records_.erase(found);
  return true;
}

// Gives -1 when nothing is known. A hit uses up the record unless the keep flag is on.
int64_t CdnMetadataCache::take(std::string_view url) {
  uint64_t value = 0;
  const bool keep = Flag::areFlagsLoaded() && DFFlag::HttpUncompressedSizeKeepEntry.get();
  if (!lookup(url, &value, !keep)) return -1;
  return static_cast<int64_t>(value);
}

void CdnMetadataCache::appendRequestHeader(std::string_view url, std::string& headers) {
  const int64_t value = take(url);
  // A known size of 0 is sent too; only -1 adds no line.
  if (value >= 0) headers += fmt::format("{}: {}\r\n", kUncompressedSizeHeader, value);
}

size_t CdnMetadataCache::size() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return records_.size();
}

}  // namespace ZVT::HttpCache
