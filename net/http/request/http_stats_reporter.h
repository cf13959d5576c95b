// ZVT::HttpStatsReporter: what the embedding application may install on the
// HTTP client (HttpClient::setStatsReporter) to hear of events that the
// client's own statistics window does not carry: network switches, the
// cache folders' sizes, and two stamping events of the context headers (an
// identity token went out; a job signature fell back to the process-wide
// one). The client copies the reporter under its lock and calls it without
// any client lock held, on whichever thread the event happened.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "net/http/request/http_error.h"

namespace ZVT {

class HttpStatsReporter {
 public:
  virtual ~HttpStatsReporter() = default;

  // The network thread acted on a network change.
  virtual void onNetworkSwitch(HttpNetworkChangeReason reason) = 0;
  // The sizes of the cache-related folders (label to bytes) that a
  // disk-cache cleanup measured.
  virtual void onCacheDirectorySizes(const std::map<std::string, uint64_t>& sizes) { (void)sizes; }
  // A request to the maker left carrying the identity token
  // (DFFlagReportSendSpireSvidJwt); the token itself is never passed on.
  virtual void onSvidJwtSent() {}
  // The context registry had no job signature for a request, which got the
  // process-wide one instead (DFFlagHttpReportJobSigFallback); host and
  // path of the request's URL, never its query.
  virtual void onJobSignatureFallback(std::string_view host, std::string_view path) {
    (void)host;
    (void)path;
  }
};

}  // namespace ZVT
