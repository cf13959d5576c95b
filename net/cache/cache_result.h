// CacheResult: the two steps through which the HTTP client uses its cache
// around a request: before the transfer, serve the request from a fresh
// stored entry; after it, store the response when it may be reused.
//
// What is cached: a GET without a body, a "Range", an "Authorization"
// header, a bearer or grants token, with content decoding on and a cache
// policy other than 0; of its responses only a 200 without transfer error
// and without "Set-Cookie", whose "Vary" names no request header beyond the
// key's three (and "Accept-Encoding", since bodies are stored decoded), and
// whose headers give it a freshness lifetime (CacheEntry). A stored entry
// is served only while fresh and while the key carries no forced-eviction
// mark; stale ones are left for the network's answer to replace.
#pragma once

#include <cstdint>
#include <string_view>

namespace ZVT {
class HttpRequest;
class HttpResponse;
}  // namespace ZVT

namespace ZVT::HttpCache {

class HttpCacheFront;

class CacheResult {
 public:
  // Until when (Unix seconds) a response with this header block may be
  // reused: from "Cache-Control: max-age" or else "Expires" (against
  // "Date" when given), less its "Age". 0 when it may never be:
  // "no-store", "no-cache", no lifetime, or one already over.
  static int64_t freshUntilFromHeaders(std::string_view headers, int64_t now);

  // Whether the request's responses may be served from or stored in the
  // cache at all.
  static bool isCacheableRequest(const HttpRequest& request);

  // Computes the request's key for `url` (its current URL) and hands it to
  // the request's cache-key callback; when a fresh entry is stored, fills
  // the record from it (status, reason, headers, body, the entry's
  // bytes) and marks it served from cache. With
  // HttpCacheEntryUseSharedPtr the record shares the stored bytes, without
  // it they are copied. True when served.
  static bool prepare(HttpCacheFront& front, HttpRequest& request, HttpResponse& record,
                      std::string_view url);

  // Stores the record's response for the request's key at `url` when it
  // qualifies: queued on the front's asynchronous writer when it has one
  // (through the front's client, HttpClient::writeCacheAsync, when it has
  // one), else written now. True when stored or queued.
  static bool updateCache(HttpCacheFront& front, const HttpRequest& request,
                          const HttpResponse& record, std::string_view url);
};

}  // namespace ZVT::HttpCache
