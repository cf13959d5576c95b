/*
 * Looks up headers, collects error texts and URLs, clears a response between attempts and settles
 * its final error and summary. The fields are public and filled in directly; reset runs before an
 * attempt and finish after the last one. A finish overwrites errorSummary but appends to
 * errorDetails, so a second run with the same text repeats it.
 */
#include "net/http/request/http_response.h"

#include <fmt/format.h>

#include <utility>

#include "net/http/request/header_text.h"

namespace ZVT {

HttpResponse::HttpResponse(HttpRequest* owner)
    : headerBlock(ReadOnlySharedBuffer::emptyBuffer()),
      body(ReadOnlySharedBuffer::emptyBuffer()),
      request(owner),
      cachedHeaders(ReadOnlySharedBuffer::emptyBuffer()),
      cachedBody(ReadOnlySharedBuffer::emptyBuffer()) {}

HttpResponse::HttpResponse(const HttpResponse& other) = default;

HttpResponse::~HttpResponse() = default;

std::shared_ptr<HttpResponse> HttpResponse::clone() const {
  // Copying as the base type slices an HttpResponseImpl down to its plain part. The copied request
  // pointer does not own, so getFirstUrl, getSummary and finish without arguments need the request
  // still alive.
  return std::make_shared<HttpResponse>(*this);
}

std::string_view HttpResponse::getHeader(std::string_view name) const {
  return Http::findHeaderValue(getHeaders(), name);
}

std::vector<std::string_view> HttpResponse::getHeaderValues(std::string_view name,
                                                            uint8_t maxCount) const {
  return Http::findHeaderValues(getHeaders(), name, maxCount);
}

ReadOnlySharedBuffer::Ptr HttpResponse::takeBody() {
  return std::exchange(body, ReadOnlySharedBuffer::emptyBuffer());
}

void HttpResponse::addUrl(const char* url) { urlChain.emplace_back(url != nullptr ? url : ""); }

std::string_view HttpResponse::getLastUrl() const {
  return urlChain.empty() ? std::string_view() : std::string_view(urlChain.back());
}

void HttpResponse::appendError(std::string_view text) {
  if (!errorDetails.empty() && !text.empty()) errorDetails += ", ";
  errorDetails += text;
}

// error, errorSummary and the cache fields are left alone and keep their old values until
// something overwrites them.
void HttpResponse::reset() {
  status = -1;
  localAnswer = false;
  headerBlock = ReadOnlySharedBuffer::emptyBuffer();
  body = ReadOnlySharedBuffer::emptyBuffer();
  reasonPhrase.clear();
  effectiveUrl.clear();
}

void HttpResponse::buildErrorSummary() {
  // The error is tested first, so a status counts only after an OK transfer. Only 200 gives an
  // empty summary: 206 with its reason gives "HTTP 206 (Partial Content)".
  if (error != HttpError::OK) {
    errorSummary = fmt::format("HttpError: {}", toString(error));
  } else if (status == 200) {
    errorSummary.clear();
  } else if (!reasonPhrase.empty()) {
    errorSummary = fmt::format("HTTP {} ({})", status, reasonPhrase);
  } else {
    errorSummary = fmt::format("HTTP {}", status);
  }
}

void HttpResponse::finish(std::string_view backEndText) {
  // A back end may hand over any int32; what reaches a callback is named.
  if (static_cast<uint32_t>(error) >= static_cast<uint32_t>(kHttpErrorCount)) {
    // The unsigned cast turns -1 into 4294967295, so one comparison catches both ends. This must
    // precede buildErrorSummary, which prints the error's name.
    error = HttpError::Unknown;
  }
  buildErrorSummary();
  appendError(backEndText);
}

bool HttpResponse::isChallengeResponse() const {
  if (status != 403) return false;
  for (std::string_view name :
       {"zvtl-challenge-id", "zvtl-challenge-metadata", "zvtl-challenge-type"}) {
    if (getHeader(name).empty()) return false;
  }
  return true;
}

HttpResponseImpl::~HttpResponseImpl() {
  // Only while the request is alive and still points here: a newer response
  // of the same request keeps its link.
  if (auto owner = linkedRequest_.lock(); owner != nullptr && *requestLink_ == this) {
    *requestLink_ = nullptr;
  }
  // Released explicitly so that the order does not hang on declarations.
  requestRef.reset();
  // If requestRef was the last reference, the request is already destroyed here, while the
  // callback's captures still existed.
  callback = nullptr;
  cachedRedirectTargets.clear();
}

void HttpResponseImpl::reset() {
  HttpResponse::reset();
  minCacheCheckVersion = -1;
}

}  // namespace ZVT
