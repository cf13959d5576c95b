// Test support: a request of the curl back end whose connections follow a
// connect-to list ("HOST:PORT:127.0.0.1:PEERPORT" lines), so that the
// platform's and the content-delivery names reach the local test peers.
// The list is set once the handle is built, before the network thread runs
// the transfer; the caller keeps it alive for the request's life.
#pragma once

#include <string>

#include "net/http/transport/http_request_curl.h"
#include "net/http/transport/curl_share_registry.h"

namespace ZVT::testing {

class RoutedRequest final : public HttpRequestCurl {
 public:
  RoutedRequest(HttpContext context, curl_slist* routes)
      : HttpRequestCurl(context), routes_(routes) {}

  void prepareHandle(HttpTransportHost* client, const std::string& url) override {
    HttpRequestCurl::prepareHandle(client, url);
    if (routes_ != nullptr)
      checkCurlCode("CURLOPT_CONNECT_TO",
                    curlLibrary().easy_setopt(getEasyHandle(), CURLOPT_CONNECT_TO, routes_));
  }

 private:
  curl_slist* const routes_;
};

}  // namespace ZVT::testing
