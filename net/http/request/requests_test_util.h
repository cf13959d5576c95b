// A request without a transfer, for tests of what reads or fills a
// request's fields: every back-end operation does nothing. Tests that need
// one operation of their own derive from it.
#pragma once

#include <cstdint>
#include <string>

#include "net/http/request/http_request.h"

namespace ZVT::Http::testing {

class BlankRequest : public HttpRequest {
 public:
  explicit BlankRequest(HttpContext context = 0) : HttpRequest(context) {}
  int32_t getTlsClass() override { return 0; }
  int32_t isNewConnection() override { return -1; }
  void prepareHandle(HttpTransportHost*, const std::string&) override {}
  void handleRedirect() override {}
  void releaseHandle() override {}
  std::string errorText() override { return {}; }
  bool isHandleMissing() override { return true; }
};

}  // namespace ZVT::Http::testing
