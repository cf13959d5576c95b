// ZVT::HttpRequestCurlWs: the connect-only transfer under a WebSocket
// (net/cache/web_socket_curl.h). The client runs it as any request; with
// its WebSocket link set, prepareHandle makes it connect-only on a fresh
// connection. When the connect phase ends the handle is kept, with its
// connection, and the socket's own upgrade and frames go over it.
//
// Threads: the connect phase end runs on the HTTP worker, as does the
// socket's use of the kept handle. release and the destructor may run on
// any thread once the worker no longer uses the socket.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/tasks/function.h"
#include "net/cache/web_socket_curl.h"
#include "net/http/transport/http_request_curl.h"

namespace ZVT {

class HttpRequestCurlWs : public HttpRequestCurl, public WsTransfer {
 public:
  // Context 0: a WebSocket shares no cookie store of a context.
  HttpRequestCurlWs();
  ~HttpRequestCurlWs() override;
  HttpRequestCurlWs(const HttpRequestCurlWs&) = delete;
  HttpRequestCurlWs& operator=(const HttpRequestCurlWs&) = delete;

  // The maker WsTransfer::setMaker takes.
  static std::shared_ptr<WsTransfer> makeTransfer();

  // The transport leaves the handle in its multi handle when the transfer
  // ends: its connection is the socket's.
  bool isWebSocket() const override { return true; }
  // The connect phase end: keeps the handle, reads the connection's socket,
  // and on a good connection (status 200, set for the connect-only answer
  // of 0) calls the connected handler; otherwise lets the handle go and
  // fails the response with ConnectFail.
  void handleRedirect() override;
  // The kept handle, when there is one, goes back into the request's slot
  // first; then the base's release.
  void releaseHandle() override;

  // WsTransfer.
  std::shared_ptr<HttpRequest> request() override { return shared_from_this(); }
  void setConnectedHandler(TVQ::function<void()> handler) override {
    connected_ = std::move(handler);
  }
  CURL* connection() const override { return kept_; }
  int socket() const override { return socket_; }
  std::string errorBuffer() const override { return errorBufferText(); }
  void release() override { releaseHandle(); }

 private:
  CURL* kept_ = nullptr;
  int socket_ = -1;
  TVQ::function<void()> connected_;
};

}  // namespace ZVT
