// ZVT::WsClient: the HTTP client's WebSocket registry, made with the client
// and asked by the client's worker on every pass whether WebSocket traffic
// needs it. This system opens no WebSocket connections, so the registry
// never holds one and never asks for another pass.
#pragma once

namespace ZVT {

class HttpClient;

class WsClient {
 public:
  explicit WsClient(HttpClient* client) : client_(client) {}
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  HttpClient* client() const { return client_; }

  // One worker pass over the WebSocket connections: true when more work is
  // pending at once; may lower `sleepSeconds`, the time the worker means to
  // wait. With no connections: false, the sleep left as it is.
  bool workerThreadProcess(double& sleepSeconds) {
    (void)sleepSeconds;
    return false;
  }

 private:
  HttpClient* const client_;
};

}  // namespace ZVT
