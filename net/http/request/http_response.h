// ZVT::HttpResponse: what a request's callback or future receives: status,
// reason phrase, raw header block, body, how the transfer ended
// (ZVT::HttpError) with its texts, the URL chain and redirect counters, and
// the fields that the HTTP cache uses while it serves or re-validates an
// entry.
//
// The client makes one ZVT::HttpResponseImpl per sent request. It lives for
// the request's whole life across attempts and is reset at the start of
// every attempt, so status, texts and buffers describe the latest attempt
// while errorDetails, the counters and urlChain accumulate.
//
// The response and its request point at each other: the Impl owns a strong
// reference to the request, and the request holds a plain pointer to the
// Impl that the Impl clears when it goes. Plain copies (clone) carry neither
// the callback nor the owning reference; they keep the plain request pointer.
//
// The few operations that read the request (its URL, its back end's error
// text, its ownership and response link) are templates over the request
// type, so that this header needs only a declaration of ZVT::HttpRequest;
// they are instantiated where the request's own header is included.
//
// Not thread-safe: the client and its worker hand a response from thread to
// thread, one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/data/shared_buffer.h"
#include "base/tasks/function.h"
#include "net/http/request/http_error.h"

namespace ZVT {

class HttpRequest;
class HttpResponse;

// The statuses whose Location is followed: 301, 302, 303, 307 and 308.
inline bool isRedirectStatus(int32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The response header that names a redirect's asset type (a decimal id).
inline constexpr std::string_view kAssetTypeIdHeader = "zorvat-assettypeid";

// The caller's completion callback: the request's final error and its
// response.
using HttpCompletionCallback = TVQ::function<void(HttpError, HttpResponse&)>;

// A short description of a response for logs and reports. The views point
// into the response and its request and live as long as they do unchanged.
struct HttpResponseSummary {
  std::string_view body;
  int32_t status = -1;
  std::string_view url;
  std::string_view error;
  std::string_view headers;
};

class HttpResponse : public std::enable_shared_from_this<HttpResponse> {
 public:
  explicit HttpResponse(HttpRequest* owner);
  // Copies every field, the plain request pointer included; used to keep
  // the response of an attempt that is retried.
  HttpResponse(const HttpResponse& other);
  HttpResponse& operator=(const HttpResponse&) = delete;
  virtual ~HttpResponse();

  // A plain copy in a new shared pointer.
  std::shared_ptr<HttpResponse> clone() const;

  std::string_view getHeaders() const { return ReadOnlySharedBuffer::toStringView(headerBlock); }
  // The first value of the named header (case-insensitive); empty with null
  // data when there is none.
  std::string_view getHeader(std::string_view name) const;
  // The values of the named header in order; maxCount 0 = all of them.
  std::vector<std::string_view> getHeaderValues(std::string_view name, uint8_t maxCount = 0) const;

  std::string_view getBody() const { return ReadOnlySharedBuffer::toStringView(body); }
  // Moves the body out; the response is left with the shared empty buffer.
  ReadOnlySharedBuffer::Ptr takeBody();

  const std::string& getEffectiveUrl() const { return effectiveUrl; }
  void setEffectiveUrl(std::string_view url) { effectiveUrl.assign(url); }
  void clearEffectiveUrl() { effectiveUrl.clear(); }

  void addRedirect() { ++redirectCount; }
  void addCachedRedirectFollow() { ++cachedRedirectFollows; }
  void addRedirectCacheHit() { ++redirectCacheHits; }
  int32_t getRedirectCount() const { return redirectCount; }
  int32_t getCachedRedirectFollows() const { return cachedRedirectFollows; }
  int32_t getRedirectCacheHits() const { return redirectCacheHits; }

  // Appends an attempt's URL; a null text counts as empty.
  void addUrl(const char* url);
  void addUrl(std::string_view url) { urlChain.emplace_back(url); }
  const std::vector<std::string>& getUrlChain() const { return urlChain; }
  // The last URL of the chain, or an empty view.
  std::string_view getLastUrl() const;
  // The first URL of the chain, or the request's URL when the chain is
  // empty (an empty view when there is no request).
  template <class Request = HttpRequest>
  std::string_view getFirstUrl() const;

  // Appends to errorDetails, with ", " between two non-empty texts.
  void appendError(std::string_view text);

  // Back to the state before an attempt: no status, no headers or body, no
  // reason or effective URL. Accumulated fields stay.
  virtual void reset();

  // Run when the request completes: maps an error outside the named ones to
  // Unknown, builds errorSummary and appends the request's back-end error
  // text to errorDetails.
  template <class Request = HttpRequest>
  void finish();
  // The same with the back end's text given.
  void finish(std::string_view backEndText);

  void buildErrorSummary();

  template <class Request = HttpRequest>
  HttpResponseSummary getSummary() const;

  // A 403 carrying non-empty "zvtl-challenge-id", "zvtl-challenge-metadata"
  // and "zvtl-challenge-type" headers.
  bool isChallengeResponse() const;

  // Fields, read and written directly by the HTTP layer.
  int32_t status = -1;  // -1: none received
  std::string reasonPhrase;
  ReadOnlySharedBuffer::Ptr headerBlock;  // "name: value\r\n" lines
  ReadOnlySharedBuffer::Ptr body;
  std::string remoteAddress;
  std::string attemptedAddresses;  // separated by ","
  HttpError error = HttpError::Unknown;
  std::string errorSummary;
  bool fromCache = false;
  bool localAnswer = false;  // made by the client without a transfer
  HttpRequest* request;      // not owning
  uint64_t cacheEntryStamp = 0;
  int32_t cachedStatus = 0;
  ReadOnlySharedBuffer::Ptr cachedHeaders;
  ReadOnlySharedBuffer::Ptr cachedBody;
  bool revalidated = false;
  bool revalidationRequested = false;
  std::string effectiveUrl;
  int32_t redirectCount = 0;
  int32_t cachedRedirectFollows = 0;
  int32_t redirectCacheHits = 0;  // answers served from the cache
  // "zorvat-assettypeid" of the redirect answered last, 0 without.
  int64_t assetTypeId = 0;
  std::vector<std::string> urlChain;
  std::string errorDetails;  // texts of appendError, separated by ", "
};

// The response the client makes for a sent request: adds the caller's
// callback, the owning reference to the request and the cache's per-request
// counters.
class HttpResponseImpl : public HttpResponse {
 public:
  // Takes a strong reference through the request's enable_shared_from_this
  // part (std::bad_weak_ptr when no shared pointer owns the request) and
  // becomes the request's response.
  template <class Request>
  explicit HttpResponseImpl(Request* owner);
  HttpResponseImpl(const HttpResponseImpl&) = delete;
  HttpResponseImpl& operator=(const HttpResponseImpl&) = delete;
  // Unlinks itself from the request (when the request still points at it),
  // then releases the request, the callback and the cached redirect
  // targets, in this order.
  ~HttpResponseImpl() override;

  void reset() override;

  int32_t csrfRetries = 0;
  int32_t cachedRedirectHops = 0;     // redirects served from stored entries
  int32_t minCacheCheckVersion = -1;  // reset at every attempt
  // The URLs whose stored redirect was followed: fetched again in the
  // background once the request has completed.
  std::vector<std::string> cachedRedirectTargets;
  HttpCompletionCallback callback;
  // Keeps the request alive as long as the response; released first.
  std::shared_ptr<HttpRequest> requestRef;

 private:
  // The request's own pointer to this response, cleared on destruction, and
  // a weak reference that tells whether the request is still there to be
  // told (requestRef may have been dropped by then).
  HttpResponseImpl** requestLink_;
  std::weak_ptr<HttpRequest> linkedRequest_;
};

// --- Operations that read the request ------------------------------------------

template <class Request>
std::string_view HttpResponse::getFirstUrl() const {
  if (!urlChain.empty()) return urlChain.front();
  const auto* owner = static_cast<const Request*>(request);
  if (owner == nullptr) return {};
  static_assert(std::is_lvalue_reference_v<decltype(owner->getUrl())>,
                "the view must not outlive a temporary");
  return owner->getUrl();
}

template <class Request>
void HttpResponse::finish() {
  auto* owner = static_cast<Request*>(request);
  finish(owner != nullptr ? owner->errorText() : std::string());
}

template <class Request>
HttpResponseSummary HttpResponse::getSummary() const {
  const auto* owner = static_cast<const Request*>(request);
  HttpResponseSummary summary;
  summary.body = getBody();
  summary.status = status;
  if (owner != nullptr) {
    static_assert(std::is_lvalue_reference_v<decltype(owner->getUrl())>,
                  "the view must not outlive a temporary");
    summary.url = owner->getUrl();
  }
  summary.error = toString(error);
  summary.headers = getHeaders();
  return summary;
}

template <class Request>
HttpResponseImpl::HttpResponseImpl(Request* owner)
    : HttpResponse(owner),
      requestRef(owner->shared_from_this()),
      requestLink_(&owner->response),
      linkedRequest_(requestRef) {
  static_assert(std::is_base_of_v<HttpRequest, Request>);
  *requestLink_ = this;
  reset();
}

}  // namespace ZVT
