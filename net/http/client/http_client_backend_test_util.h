// A scripted transfer back end for the client's tests: a transport and a
// request type that answer each transfer in-process from a script (status,
// headers, body, error, delay) instead of a network. It stands in for the
// real engine while the client's own logic is tested; it keeps a record of
// every transfer it was given (URL and headers) and of how many ran at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/time.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/transport/http_transport.h"

namespace ZVT::testing {

// How one transfer is answered. delayMs < 0: never (until aborted).
struct Answer {
  // The chunks are not a parameter and must be set on the finished object. A default Answer is a
  // 200 with no headers or body, due at the next perform().
  Answer(int32_t status_ = 200, std::string headers_ = {}, std::string body_ = {},
         HttpError error_ = HttpError::OK, int32_t delayMs_ = 0)
      : status(status_),
        headers(std::move(headers_)),
        body(std::move(body_)),
        error(error_),
        delayMs(delayMs_) {}
  int32_t status = 200;
  std::string headers;  // "name: value\r\n" lines
  std::string body;
  HttpError error = HttpError::OK;
  int32_t delayMs = 0;
  // For streaming requests: the body in chunks, delivered before the end.
  std::vector<std::string> chunks;
};

// What the transport was handed for one transfer.
struct Attempt {
  std::string url;
  std::string host;
  HttpRequest::Headers headers;
  // In seconds, read from Time::now() when the transfer is added.
  double startedAt = 0;
};

class ScriptTransport;

class ScriptRequest final : public HttpRequest {
 public:
  explicit ScriptRequest(HttpContext context) : HttpRequest(context) {}
  // Requests must be owned by a shared_ptr, because prepareHandle() calls shared_from_this().
  static std::shared_ptr<HttpRequest> create(HttpContext context) {
    return std::make_shared<ScriptRequest>(context);
  }
  int32_t getTlsClass() override { return 1; }
  int32_t isNewConnection() override { return 0; }
  void prepareHandle(HttpTransportHost* host, const std::string& url) override;
  void handleRedirect() override {}
  void releaseHandle() override;
  std::string errorText() override { return {}; }
  bool isHandleMissing() override { return true; }

  // Weak because the transport's pending list owns the request; a strong pointer back would form a
  // cycle.
  std::weak_ptr<ScriptTransport> transport;
};

class ScriptTransport final : public HttpTransport {
 public:
  using Responder = std::function<Answer(const std::string& url, const HttpRequest& request)>;

  explicit ScriptTransport(HttpTransportHost& host) : host_(host) {}

  // Gives tests the concrete type behind the pointer make() returns. It is a strong reference to
  // the latest transport made, which stays alive until another make() replaces it or the pointer
  // is reset.
  static std::shared_ptr<ScriptTransport>& current() {
    static std::shared_ptr<ScriptTransport> transport;
    return transport;
  }
  static std::shared_ptr<HttpTransport> make(HttpTransportHost& host) {
    auto transport = std::make_shared<ScriptTransport>(host);
    current() = transport;
    return transport;
  }

  // Affects later transfers only: add() picks the answer, so those already pending keep theirs.
  void setResponder(Responder responder) {
    std::lock_guard<std::mutex> hold(mutex_);
    responder_ = std::move(responder);
  }

  // The responder runs with mutex_ held, so it must not call back into this transport's locking
  // methods. Without a responder, the default Answer is used.
  void add(const std::shared_ptr<HttpRequest>& request, const std::string& url) {
    std::lock_guard<std::mutex> hold(mutex_);
    Answer answer = responder_ ? responder_(url, *request) : Answer{};
    Attempt attempt{url, request->getCurrentHost(), request->headers(), Time::now()};
    attempts_.push_back(attempt);
    // A host not seen before starts from 0. With two transfers running the peak is 2; if one ends
    // and another starts, running is 2 again and the peak stays 2.
    const int running = ++inFlightByHost_[attempt.host];
    maxInFlightByHost_[attempt.host] = std::max(maxInFlightByHost_[attempt.host], running);
    // Worked out before the answer is moved away below. A delay of 250 gives now + 0.25 s; a
    // negative one gives -1.0, which perform() passes over.
    const double due =
        answer.delayMs < 0 ? -1.0 : Time::now() + static_cast<double>(answer.delayMs) / 1000.0;
    pending_.push_back(Pending{request, attempt.host, std::move(answer), due});
    wake_.notify_all();
  }

  // Withdraws a transfer that is still pending. One that perform() has already taken is not found,
  // so neither its host's count nor released_ changes a second time.
  void remove(HttpRequest* request) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->request.get() != request) continue;
      --inFlightByHost_[it->host];
      pending_.erase(it);
      ++released_;
      return;
    }
  }

  // Entered and left with the client's lock held, but host callbacks run with neither that lock
  // nor mutex_, so they can start or release transfers here. Due transfers finish in the order
  // they were added, not by due time.
  void perform(ClientLock& clientLock) override {
    clientLock.unlock();
    std::vector<Pending> due;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const double now = Time::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due >= 0 && it->due <= now) {
          // Must precede the move, which takes the host string out of the element.
          --inFlightByHost_[it->host];
          due.push_back(std::move(*it));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (Pending& transfer : due) finish(transfer);
    clientLock.lock();
  }

  // Waits without looking at due times: a delayed answer is delivered by the first perform() after
  // it falls due.
  void poll(ClientLock& clientLock, int64_t timeoutMs) override {
    clientLock.unlock();
    {
      std::unique_lock<std::mutex> hold(mutex_);
      // woken_ keeps a wakeup() that came before the wait from being lost; several such calls
      // merge into one.
      if (!woken_) wake_.wait_for(hold, std::chrono::milliseconds(timeoutMs));
      woken_ = false;
    }
    clientLock.lock();
  }

  void wakeup() override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      woken_ = true;
    }
    wake_.notify_all();
  }
  void networkChanged() override { ++networkChanges; }
  void setAckPacingRate(uint64_t) override {}
  void reportOpenConnections() override { ++connectionReports; }

  std::vector<Attempt> attempts() {
    std::lock_guard<std::mutex> hold(mutex_);
    return attempts_;
  }
  // The highest count so far, never reset; 0 for a host without transfers.
  int maxInFlight(const std::string& host) {
    std::lock_guard<std::mutex> hold(mutex_);
    return maxInFlightByHost_[host];
  }
  int released() {
    std::lock_guard<std::mutex> hold(mutex_);
    return released_;
  }
  size_t pendingCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    return pending_.size();
  }

  std::atomic<int> networkChanges{0};
  std::atomic<int> connectionReports{0};

 private:
  struct Pending {
    std::shared_ptr<HttpRequest> request;
    // Kept from the time of adding, so the decrement hits the counter that was incremented.
    std::string host;
    Answer answer;
    double due;
  };

  // Completion is reported last, once the response is filled in. An answer with an error still
  // delivers its status, headers and body.
  void finish(Pending& transfer) {
    HttpRequest& request = *transfer.request;
    HttpResponseImpl* response = request.getResponse();
    const Answer& answer = transfer.answer;
    // The status is known before the head is handed on, as a real transfer
    // has it: the client's delivery of the head may run at once.
    if (response != nullptr) {
      response->status = answer.status;
      response->reasonPhrase = std::string(Http::statusReasonText(answer.status));
    }
    if (request.getStreamingMode() != HttpStreamingMode::NoStreaming) {
      // The streamed head is the status line alone, such as "HTTP/1.1 404"; the scripted headers
      // reach only headerBlock. Chunks are ignored for requests that don't stream.
      host_.onStreamingData(request, "HTTP/1.1 " + std::to_string(answer.status) + "\r\n", true);
      for (const std::string& chunk : answer.chunks) host_.onStreamingData(request, chunk, false);
    }
    if (response != nullptr) {
      response->headerBlock = ReadOnlySharedBuffer::fromString(std::string(answer.headers));
      response->body = ReadOnlySharedBuffer::fromString(std::string(answer.body));
    }
    host_.onTransferDone(transfer.request, answer.error);
  }

  HttpTransportHost& host_;
  // Guards the script, the pending list, the records and woken_; the two public counters are
  // atomic instead.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  Responder responder_;
  std::vector<Pending> pending_;
  std::vector<Attempt> attempts_;
  std::map<std::string, int> inFlightByHost_;
  std::map<std::string, int> maxInFlightByHost_;
  int released_ = 0;
};

// Defined here because it needs the complete ScriptTransport. The host's transport must be a
// scripted one, otherwise this throws.
inline void ScriptRequest::prepareHandle(HttpTransportHost* host, const std::string& url) {
  const std::shared_ptr<HttpTransport> base = host->getTransport();
  auto script = std::dynamic_pointer_cast<ScriptTransport>(base);
  if (!script) throw std::runtime_error("no scripted transport");
  transport = script;
  script->add(shared_from_this(), url);
}

// Does nothing if the request was never prepared or its transport is gone.
inline void ScriptRequest::releaseHandle() {
  if (const std::shared_ptr<ScriptTransport> script = transport.lock()) script->remove(this);
}

}  // namespace ZVT::testing
