/*
 * Turns an HTTP answer into one checksummed blob and back. write works out how long the answer
 * stays fresh, has serialize build the blob and hands it to the store behind the front; open
 * fetches a blob and has parse check and split it. Writes and removals still queued in the async
 * writer take precedence over the store, so open asks the writer first and write drops what is
 * queued for its key.
 */
#include "net/cache/cache_entry.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "base/flags/flog.h"
#include "base/runtime/date_time.h"
#include "base/runtime/string_util.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/cache/http_cache_front.h"
#include "net/http/request/header_text.h"
#include "net/http/request/http_response.h"

ZVT_FFLAG(HttpCacheEntryUseSharedPtr, false)
ZVT_DFINT(HttpCacheCheckVersion, 0)
ZVT_DFINT(HttpCacheRefreshHundredthsPercent, 0)
ZVT_DFFLAG(HttpUncompressedSize, false)

namespace ZVT::HttpCache {
namespace {

constexpr char kMagic[4] = {'Z', 'H', 'C', '1'};
// The fields before the meta checksum: 4 bytes of magic, five 32-bit numbers (20) and three 64-bit
// ones (24), 48 in all. It moves with any field added before it.
constexpr size_t kMetaCrcOffset = 48;
// Lifetimes and ages beyond this many seconds count as this many: far more
// than any entry lives, and small enough that no sum of them overflows.
constexpr int64_t kMaxDeltaSeconds = int64_t{1} << 31;

void putU32(std::string& out, uint32_t value) {
  // Lowest byte first whatever the machine's own order, so 0x01020304 is stored as 04 03 02 01;
  // getU32 reads it back the same way.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
void putU64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
uint32_t getU32(const uint8_t* p) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}
uint64_t getU64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// zlib answers a null buffer with the initial value, which would restart
// the running checksum at an empty part.
uint32_t crcOf(uint32_t crc, const void* data, size_t length) {
  if (length == 0) return crc;
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), length));
}

// The meta checksum: the head before its own field, then URL and headers.
uint32_t metaCrc(const uint8_t* head, std::string_view url, std::string_view headers) {
  // The three parts run through one checksum as if they were joined. That alone would not notice a
  // byte moving from the end of the URL to the start of the headers, but both lengths are in the
  // head and so are covered too.
  uint32_t crc = crcOf(0, head, kMetaCrcOffset);
  crc = crcOf(crc, url.data(), url.size());
  return crcOf(crc, headers.data(), headers.size());
}

// Unsigned decimal delta-seconds; quotes around it are tolerated. Larger
// values count as kMaxDeltaSeconds; -1 when it is no number.
int64_t parseDeltaSeconds(std::string_view text) {
  text = trim(text, " \t\"");
  if (text.empty()) return -1;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    // Capping at every digit keeps the product far inside 64 bits however long the text is:
    // "99999999999" ends as 2147483648.
    value = std::min(kMaxDeltaSeconds, value * 10 + (c - '0'));
  }
  return value;
}

struct CacheControl {
  bool noStore = false;
  bool noCache = false;
  int64_t maxAge = -1;  // -1: not given
};

// Gathers the directives of every Cache-Control header into one result, so it does not matter
// whether they share a line. "max-age=60, max-age=30" gives 30, and "max-age=60, max-age=x" gives
// 0.
CacheControl parseCacheControl(std::string_view headers) {
  CacheControl control;
  for (std::string_view value : Http::findHeaderValues(headers, "Cache-Control")) {
    while (!value.empty()) {
      const size_t comma = value.find(',');
      std::string_view item = trim(value.substr(0, comma), " \t");
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      const size_t equals = item.find('=');
      const std::string_view name = trim(item.substr(0, equals), " \t");
      if (equalsIgnoreCase(name, "no-store")) {
        control.noStore = true;
      } else if (equalsIgnoreCase(name, "no-cache")) {
        control.noCache = true;
      } else if (equalsIgnoreCase(name, "max-age")) {
        // A malformed or repeated max-age: the shortest reading wins, a
        // malformed one being none at all.
        const int64_t seconds =
            equals == std::string_view::npos ? -1 : parseDeltaSeconds(item.substr(equals + 1));
        const int64_t lifetime = seconds < 0 ? 0 : seconds;
        control.maxAge = control.maxAge < 0 ? lifetime : std::min(control.maxAge, lifetime);
      }
    }
  }
  return control;
}

}  // namespace

// Returns the Unix second until which the answer is fresh, or 0 when it is not fresh at all. With
// now = 1000, "max-age=60" and "Age: 10" give 1050; with "Age: 60" nothing is left and the result
// is 0. A max-age, even 0, means Expires is not looked at.
int64_t CacheEntry::freshUntilFromHeaders(std::string_view headers, int64_t now) {
  const CacheControl control = parseCacheControl(headers);
  if (control.noStore || control.noCache) return 0;
  int64_t lifetime = 0;
  if (control.maxAge >= 0) {
    lifetime = control.maxAge;
  } else {
    const std::string_view expiresText = Http::findHeaderValue(headers, "Expires");
    if (expiresText.data() == nullptr) return 0;
    // An Expires that does not parse means "already expired".
    const int64_t expires = Time::parseHttpDate(trim(expiresText, " \t"));
    if (expires < 0) return 0;
    const std::string_view dateText = Http::findHeaderValue(headers, "Date");
    const int64_t date =
        dateText.data() != nullptr ? Time::parseHttpDate(trim(dateText, " \t")) : -1;
    // Expires is measured against the server's own Date, so a wrong clock on either side does not
    // change the lifetime; now stands in when Date is absent or unreadable. Any date already past
    // becomes at least -1 and ends as 0 below.
    lifetime = std::clamp<int64_t>(expires - (date >= 0 ? date : now), -1, kMaxDeltaSeconds);
  }
  const std::string_view ageText = Http::findHeaderValue(headers, "Age");
  const int64_t age =
      ageText.data() != nullptr ? std::max<int64_t>(0, parseDeltaSeconds(ageText)) : 0;
  if (lifetime - age <= 0) return 0;
  return now + (lifetime - age);
}

// Lays out the head, URL, headers and body in that order. parse reads the fields at fixed offsets,
// so the order and widths of the writes below have to match it. Null when the blob would be too
// large.
CacheEntry::Buffer CacheEntry::serialize(std::string_view url, uint32_t status,
                                         std::string_view headers, std::string_view body,
                                         int64_t storedAt, int64_t freshUntil,
                                         int32_t checkVersion) {
  // The store reads ranges with 32-bit offsets and lengths.
  constexpr uint64_t kMaxTotal = std::numeric_limits<uint32_t>::max();
  // Summed in 64 bits, so that an oversized total is seen instead of wrapping round to a small
  // one.
  const uint64_t total = uint64_t{kHeadSize} + url.size() + headers.size() + body.size();
  if (total > kMaxTotal) return nullptr;

  std::string out;
  out.reserve(static_cast<size_t>(total));
  out.append(kMagic, sizeof(kMagic));
  putU32(out, status);
  putU32(out, static_cast<uint32_t>(checkVersion));
  putU32(out, static_cast<uint32_t>(url.size()));
  putU32(out, static_cast<uint32_t>(headers.size()));
  putU32(out, crcOf(0, body.data(), body.size()));
  putU64(out, static_cast<uint64_t>(storedAt));
  putU64(out, static_cast<uint64_t>(freshUntil));
  putU64(out, body.size());
  // Has to come after the other fields: it covers the 48 bytes already in the text, among them the
  // body's length and checksum.
  putU32(out, metaCrc(reinterpret_cast<const uint8_t*>(out.data()), url, headers));
  putU32(out, 0);
  out.append(url);
  out.append(headers);
  out.append(body);
  return ReadOnlySharedBuffer::fromString(std::move(out));
}

std::optional<CacheEntry> CacheEntry::parse(const Buffer& blob, bool headersOnly) {
  if (blob == nullptr || blob->size() < kHeadSize) return std::nullopt;
  const uint8_t* head = blob->data();
  if (std::memcmp(head, kMagic, sizeof(kMagic)) != 0) return std::nullopt;
  const uint64_t urlLength = getU32(head + 12);
  const uint64_t headerLength = getU32(head + 16);
  const uint64_t bodyLength = getU64(head + 40);
  // The lengths are not yet verified here. Widened to 64 bits their sum cannot wrap, and the size
  // check that follows keeps both views inside the blob before the checksum reads them.
  const uint64_t metaEnd = kHeadSize + urlLength + headerLength;
  if (blob->size() < metaEnd) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(head);
  const std::string_view url(text + kHeadSize, urlLength);
  const std::string_view headers(text + kHeadSize + urlLength, headerLength);
  if (metaCrc(head, url, headers) != getU32(head + kMetaCrcOffset)) return std::nullopt;

  CacheEntry entry;
  // With headersOnly the blob may stop after the headers or carry the body as well; neither the
  // body's length nor its checksum is checked, and body_ stays null while bodySize_ is still
  // filled in.
  if (!headersOnly) {
    // Refuses a blob cut short as well as one with extra bytes at the end. The subtraction cannot
    // wrap, as the size is at least metaEnd by now.
    if (blob->size() - metaEnd != bodyLength) return std::nullopt;
    if (crcOf(0, text + metaEnd, bodyLength) != getU32(head + 20)) return std::nullopt;
    entry.body_ = ReadOnlySharedBuffer::slice(Buffer(blob), metaEnd, bodyLength);
  }
  entry.status_ = getU32(head + 4);
  entry.checkVersion_ = static_cast<int32_t>(getU32(head + 8));
  entry.storedAt_ = static_cast<int64_t>(getU64(head + 24));
  entry.freshUntil_ = static_cast<int64_t>(getU64(head + 32));
  entry.bodySize_ = bodyLength;
  entry.url_.assign(url);
  entry.headers_ = ReadOnlySharedBuffer::slice(Buffer(blob), kHeadSize + urlLength, headerLength);
  return entry;
}

// Finds the entry for a key, or nothing on a miss, a damaged blob or another URL. Freshness is not
// judged here: an entry past its freshUntil_ is still returned.
std::optional<CacheEntry> CacheEntry::open(const HttpCacheKey& key, bool headersOnly,
                                           HttpCacheFront& front) {
  const ZvtStorage::StorageKey storageKey = key.storageKey();
  std::optional<CacheEntry> entry;
  Buffer queued;
  const std::shared_ptr<HttpCacheAsyncWriter> writer = front.asyncWriter();
  const HttpCacheAsyncWriter::Pending pending = writer != nullptr
                                                    ? writer->pending(storageKey, &queued)
                                                    : HttpCacheAsyncWriter::Pending::None;
  // A queued removal counts as done, even if the store still holds the blob.
  if (pending == HttpCacheAsyncWriter::Pending::Remove) return std::nullopt;
  if (pending == HttpCacheAsyncWriter::Pending::Write) {
    entry = parse(queued, headersOnly);
  } else if (headersOnly) {
    // Two reads spare loading the body: the first gets the lengths, the second everything up to
    // the end of the headers. With a 56-byte head, a 40-byte URL and 200 bytes of headers the
    // second read asks for 296 bytes.
    const Buffer head = front.read(storageKey, 0, kHeadSize);
    if (head == nullptr || head->size() < kHeadSize) return std::nullopt;
    const uint64_t metaEnd =
        kHeadSize + uint64_t{getU32(head->data() + 12)} + getU32(head->data() + 16);
    if (metaEnd > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    entry = parse(front.read(storageKey, 0, static_cast<uint32_t>(metaEnd)), true);
    if (!entry) {
      FLOG_FMT(DFLog::HttpCache, FLog::LogSeverity::Warning,
               "[DFLog::HttpCache] CacheEntry::open removed a damaged entry for {}", key.url);
      front.remove(storageKey);
    }
  } else {
    const Buffer blob = front.read(storageKey);
    // Nothing stored is a plain miss; only a blob that fails parse is logged and removed.
    if (blob == nullptr) return std::nullopt;
    entry = parse(blob, false);
    if (!entry) {
      FLOG_FMT(DFLog::HttpCache, FLog::LogSeverity::Warning,
               "[DFLog::HttpCache] CacheEntry::open removed a damaged entry for {}", key.url);
      front.remove(storageKey);
    }
  }
  // The id stands for the whole key; an entry of another URL is no hit. A
  // stored redirect keeps its target as its URL.
  if (entry && !isRedirectStatus(static_cast<int32_t>(entry->status_)) && entry->url_ != key.url)
    return std::nullopt;
  return entry;
}

bool CacheEntry::write(const HttpCacheKey& key, std::string_view url, uint32_t status,
                       const Buffer& headerBuffer, const Buffer& bodyBuffer,
                       HttpCacheFront& front) {
  const std::string_view body = ReadOnlySharedBuffer::toStringView(bodyBuffer);
  const std::string_view headers = ReadOnlySharedBuffer::toStringView(headerBuffer);
  // Read once, so that storedAt and freshUntil count from the same moment.
  const int64_t now = front.nowUnixSeconds();
  const Buffer blob =
      serialize(url.empty() ? std::string_view(key.url) : url, status, headers, body, now,
                freshUntilFromHeaders(headers, now), DFInt::HttpCacheCheckVersion);
  // Too large to store: the queue and any earlier entry are left as they were.
  if (blob == nullptr) return false;
  const ZvtStorage::StorageKey storageKey = key.storageKey();
  // open prefers a queued operation to the store, so an older one left in the queue would hide the
  // blob written below.
  if (const std::shared_ptr<HttpCacheAsyncWriter> writer = front.asyncWriter())
    writer->discard(storageKey);
  if (!front.write(storageKey, blob)) return false;
  return true;
}

CacheEntry::Buffer CacheEntry::getHeadersBuffer() const {
  return headers_ != nullptr ? headers_ : ReadOnlySharedBuffer::emptyBuffer();
}

// An entry opened with headersOnly also gives the empty buffer here, so an empty result does not
// prove that the stored body is empty; bodySize_ tells the two apart.
CacheEntry::Buffer CacheEntry::getBodyBuffer() const {
  return body_ != nullptr ? body_ : ReadOnlySharedBuffer::emptyBuffer();
}

}  // namespace ZVT::HttpCache
