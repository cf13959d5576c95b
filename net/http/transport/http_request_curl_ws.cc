/*
 * Settles a WebSocket's connect-only transfer when its connect phase ends. handleRedirect takes
 * the easy handle out of the request's slot into kept_ and looks for a live socket on it. Either
 * the connected handler runs with kept_ and socket_ both set, or releaseHandle clears both; the
 * destructor takes that same release path.
 */
#include "net/http/transport/http_request_curl_ws.h"

#include <fmt/format.h>

#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "net/http/request/http_error.h"
#include "net/http/request/http_response.h"
#include "net/http/transport/http_transport.h"
#include "net/http/transport/zvt_curl.h"
#include "platform/curl_library.h"

ZVT_DECLARE_DFLOG(TrackHttpRequest)

namespace ZVT {

HttpRequestCurlWs::HttpRequestCurlWs() : HttpRequestCurl(0) {}

std::shared_ptr<WsTransfer> HttpRequestCurlWs::makeTransfer() {
  const Memory::CategoryScope category(Http::curlMemoryCategory());
  return std::make_shared<HttpRequestCurlWs>();
}

HttpRequestCurlWs::~HttpRequestCurlWs() {
  FLOG_FMT(DFLog::TrackHttpRequest, FLog::LogSeverity::Verbose,
           "[DFLog::TrackHttpRequest] ~HttpRequestCurlWs({}): calling reAbort()", fmt::ptr(this));
  // In a destructor this runs this class's override, which puts kept_ back; the base destructor
  // can no longer reach that field.
  releaseHandle();
}

void HttpRequestCurlWs::handleRedirect() {
  kept_ = takeEasyHandle();
  HttpResponseImpl* response = getResponse();
  const bool transferOk = response != nullptr && response->error == HttpError::OK;
  bool good = false;
  if (transferOk && kept_ != nullptr) {
    const std::shared_ptr<ZvtCurl> engine = currentEngine();
    const platform::CurlLibrary* curl = platform::getCurlLibrary();
    if (engine && curl != nullptr) {
      // The handle is still in the engine's multi handle, so it is read under the guard that
      // perform also takes.
      const ZvtCurl::MultiLock guard = engine->lockState();
      curl_socket_t fd = CURL_SOCKET_BAD;
      if (curl->easy_getinfo(kept_, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK &&
          fd != CURL_SOCKET_BAD) {
        socket_ = static_cast<int>(fd);
        // A connect-only transfer gets no HTTP answer: the library says 0.
        if (response->status == 0 || response->status == -1) {
          long code = 0;
          // A real answer such as 403 leaves the status at 0 or -1, so the check below fails.
          if (curl->easy_getinfo(kept_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 0)
            response->status = 200;
        }
      }
    }
    good = socket_ != -1 && response->status == 200;
  }
  if (good) {
    if (connected_) connected_();
    return;
  }
  releaseHandle();
  // Only OK is overwritten: a transfer that already failed, say with Timedout, keeps its own
  // error.
  if (response != nullptr && response->error == HttpError::OK)
    response->error = HttpError::ConnectFail;
}

void HttpRequestCurlWs::releaseHandle() {
  if (kept_ != nullptr && getEasyHandle() == nullptr) {
    restoreEasyHandle(kept_);
  }
  kept_ = nullptr;
  socket_ = -1;
  HttpRequestCurl::releaseHandle();
}

}  // namespace ZVT
