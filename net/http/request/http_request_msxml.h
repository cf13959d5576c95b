// ZVT::HttpRequestMsxml: the secondary request back end, which exists only
// on another platform. HttpRequest::create asks it whether it is available
// when DFFlagDebugHttpRequestSecondaryImpl is on; here it never is, so
// create warns once and makes the default back end instead. The class is
// kept so that code written against both back ends builds: making one
// throws std::runtime_error "IXMLHTTPRequest2 is not available", and its
// operations answer as a back end that has no transfer.
#pragma once

#include <memory>
#include <string>

#include "net/http/request/http_request.h"

namespace ZVT {

class HttpRequestMsxml final : public HttpRequest {
 public:
  // Always false on this platform.
  static constexpr bool isAvailable() { return false; }
  // The name create's warnings use for this back end, and for the default.
  static constexpr const char* kName = "msxml";
  static constexpr const char* kDefaultName = "curl";

  // Throws std::runtime_error("IXMLHTTPRequest2 is not available").
  explicit HttpRequestMsxml(HttpContext context);
  ~HttpRequestMsxml() override;

  int32_t getTlsClass() override { return 0; }
  int32_t isNewConnection() override { return -1; }
  void prepareHandle(HttpTransportHost*, const std::string&) override {}
  void handleRedirect() override {}
  void releaseHandle() override {}
  std::string errorText() override { return {}; }
  bool usesPlatformHttpStack() const override { return true; }
  bool isHandleMissing() override { return true; }
};

}  // namespace ZVT
