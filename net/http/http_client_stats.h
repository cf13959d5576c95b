// ZVT::HttpClientStats: the HTTP client's statistics store, a member of the
// client. Besides its records it passes single events (URLs with dot
// segments, among others) on to the client's request observer.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/tasks/function.h"
#include "net/http/http_request_observer.h"

namespace ZVT {

class HttpClientStats {
 public:
  // Gives the client's current request observer (empty when none); the
  // store asks it at each report, so a replaced observer takes effect at
  // once.
  using ObserverSource = TVQ::function<std::shared_ptr<HttpRequestObserver>()>;

  explicit HttpClientStats(ObserverSource observers = {}) : observers_(std::move(observers)) {}
  HttpClientStats(const HttpClientStats&) = delete;
  HttpClientStats& operator=(const HttpClientStats&) = delete;

  // A request was started with ".." as a path segment; `url` is its log
  // form, `external` the request's mark.
  void reportDotSegmentUrl(const std::string& url, bool external) {
    if (const std::shared_ptr<HttpRequestObserver> observer = getRequestObserver())
      observer->onDotSegmentUrl(url, external);
  }

  std::shared_ptr<HttpRequestObserver> getRequestObserver() const {
    return observers_ ? observers_() : nullptr;
  }

 private:
  ObserverSource observers_;
};

}  // namespace ZVT
