// Records of the HTTP cache as the disk hands them back: store buffers (whose
// version field is not examined) and entry files (version 1 or 2), in the
// copied, shared and mapped payload modes, whole or headers only. A record
// that decodes must account for every byte it claims and write back as the
// same bytes; none may be read outside its buffer.
//
// The asset refetch list's text (FStringHttpCacheAssetIdRefetchList) is the
// cache's other text from outside: its ids must be exactly the pieces that
// read as 64-bit numbers, and none when the text breaks the character rule.
//
// The first input byte picks the reader and its modes (its top bit: the
// refetch-list text); the rest is the record or the text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data/shared_buffer.h"
#include "net/cache/asset_refetch_list.h"
#include "net/cache/cache_entry.h"

using ZVT::ReadOnlySharedBuffer;
using ZVT::HttpCache::CacheEntry;
using ZVT::HttpCache::hashBytes;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// What every decoded entry must hold to.
void checkEntry(const CacheEntry& entry, std::string_view record, bool headerOnly) {
  const auto& header = entry.header();
  check(header.urlLength <= ZVT::HttpCache::CacheEntryHeader::kMaxUrlLength);
  check(entry.getUrl().size() == header.urlLength);
  check(entry.getHeaders().size() == header.headerLength);
  check(entry.getBody().size() == header.bodyLength);
  // Hashing the views touches every byte they claim.
  (void)hashBytes(entry.getHeaders().data(), entry.getHeaders().size());
  (void)hashBytes(entry.getBody().data(), entry.getBody().size());
  check(ReadOnlySharedBuffer::toStringView(entry.getBodyBuffer()) == entry.getBody());
  if (headerOnly) {
    check(header.headerLength == 0 && header.bodyLength == 0);
    return;
  }
  check(entry.serializedSize() == record.size());
  const std::string payload = std::string(entry.getHeaders()) + std::string(entry.getBody());
  check(record.substr(record.size() - payload.size()) == payload);
}

// The ids of a list text, read the plain way: digits and commas ending in a
// digit, each non-empty piece of at most 64 bits one id, in order.
std::vector<uint64_t> expectedIds(std::string_view text) {
  std::vector<uint64_t> ids;
  if (text.empty() || text.back() < '0' || text.back() > '9') return ids;
  for (const char c : text)
    if ((c < '0' || c > '9') && c != ',') return ids;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    unsigned __int128 value = 0;
    bool fits = end > start;
    for (size_t i = start; i < end && fits; ++i) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      fits = value <= UINT64_MAX;
    }
    if (fits) ids.push_back(static_cast<uint64_t>(value));
    start = end + 1;
  }
  return ids;
}

std::string tempPath() {
  static const std::string path = "/tmp/zvt-http-cache-entry-fuzz-" + std::to_string(getpid());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view record(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((mode & 0x80) != 0) {
    check(ZVT::HttpCache::AssetRefetchList::parseIds(record) == expectedIds(record));
    return 0;
  }
  const bool headerOnly = (mode & 1) != 0;
  const bool share = (mode & 2) != 0;
  switch ((mode >> 2) % 2) {
    case 0: {
      const CacheEntry::Ptr entry = CacheEntry::decodeStoreRecord(
          ReadOnlySharedBuffer::fromBytes(record.data(), record.size()), headerOnly, share);
      if (entry != nullptr) checkEntry(*entry, record, headerOnly);
      break;
    }
    case 1: {
      FILE* file = std::fopen(tempPath().c_str(), "wb");
      if (file == nullptr) return 0;
      std::fwrite(record.data(), 1, record.size(), file);
      std::fclose(file);
      // Mapping from the first payload byte on when asked for.
      const std::optional<uint64_t> mapAtLeast =
          (mode & 8) != 0 ? std::optional<uint64_t>(1) : std::nullopt;
      const CacheEntry::Ptr entry = CacheEntry::readFile(tempPath(), headerOnly, share, mapAtLeast);
      if (entry != nullptr) {
        checkEntry(*entry, record, headerOnly);
        check(entry->getVersion() == 1 || entry->getVersion() == 2);
      }
      std::remove(tempPath().c_str());
      break;
    }
  }
  return 0;
}
