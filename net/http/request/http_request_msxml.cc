#include "net/http/request/http_request_msxml.h"

#include <stdexcept>

namespace ZVT {

HttpRequestMsxml::HttpRequestMsxml(HttpContext context) : HttpRequest(context) {
  throw std::runtime_error("IXMLHTTPRequest2 is not available");
}

HttpRequestMsxml::~HttpRequestMsxml() = default;

}  // namespace ZVT
