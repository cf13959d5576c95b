// Test support of the transfer engine: a small client (HttpTransportHost)
// that owns a real ZvtCurl and drives it from a network thread of its own,
// as the HTTP client does: it starts requests there (HttpRequest::start),
// runs perform and poll rounds, and records how each transfer ended and
// what it streamed. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime/tvq_lock.h"
#include "net/http/stats/http_client_stats.h"
#include "net/http/request/http_error.h"
#include "net/http/request/http_request.h"
#include "net/http/transport/http_request_curl.h"
#include "net/http/request/http_response.h"
#include "net/http/transport/http_transport.h"
#include "net/http/transport/zvt_curl.h"

namespace ZVT::testing {

class CurlTestHost final : public HttpTransportHost {
 public:
  // What one request came to.
  struct Outcome {
    bool done = false;
    HttpError error = HttpError::Unknown;
    // Set by the start itself when it refused the request.
    std::string startError;
  };
  struct Streamed {
    std::string data;
    bool isHeaderBlock;
  };
  // Run on the network thread when a transfer ends, before handleRedirect.
  using DoneHook = std::function<void(HttpRequest&, HttpError)>;

  // Without `runNetworkThread` the test drives the engine itself.
  explicit CurlTestHost(bool runNetworkThread = true) : engine_(ZvtCurl::create(*this)) {
    if (runNetworkThread) network_ = std::thread([this] { loop(); });
  }
  ~CurlTestHost() override {
    {
      ClientLock lock(clientMutex_);
      stop_ = true;
    }
    engine_->wakeup();
    if (network_.joinable()) network_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    responses_.clear();
  }
  CurlTestHost(const CurlTestHost&) = delete;
  CurlTestHost& operator=(const CurlTestHost&) = delete;

  ZvtCurl& engine() { return *engine_; }
  const std::shared_ptr<ZvtCurl>& enginePointer() { return engine_; }

  // A new request of the curl back end.
  static std::shared_ptr<HttpRequest> makeRequest(const std::string& url, HttpContext context = 0) {
    std::shared_ptr<HttpRequest> request = HttpRequestCurl::create(context);
    request->setUrl(StringSlice(url));
    return request;
  }

  // Gives the request its response (once) and returns it.
  HttpResponseImpl& attach(const std::shared_ptr<HttpRequest>& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<HttpResponseImpl>& response = responses_[request.get()];
    if (!response) response = std::make_shared<HttpResponseImpl>(request.get());
    return *response;
  }

  // Starts the request (attached first) on the network thread.
  void start(const std::shared_ptr<HttpRequest>& request) {
    attach(request);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outcomes_[request.get()] = Outcome{};
    }
    {
      ClientLock lock(clientMutex_);
      starts_.push_back(request);
    }
    engine_->wakeup();
  }

  // Waits (bounded) until the request has ended; its outcome.
  Outcome wait(const std::shared_ptr<HttpRequest>& request, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return outcomes_[request.get()].done; });
    return outcomes_[request.get()];
  }

  Outcome run(const std::shared_ptr<HttpRequest>& request, int timeoutMs = 5000) {
    start(request);
    return wait(request, timeoutMs);
  }

  HttpResponseImpl& response(const std::shared_ptr<HttpRequest>& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    return *responses_.at(request.get());
  }

  std::vector<Streamed> streamed(const HttpRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    return streamed_[&request];
  }

  void setDoneHook(DoneHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    doneHook_ = std::move(hook);
  }
  void setProxy(std::string host, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy_ = {std::move(host), port};
  }
  void setShuttingDown(bool on) { shuttingDown_ = on; }
  // How long the network thread's polls wait at most.
  void setPollMs(int ms) { pollMs_ = ms; }
  // Runs `task` on the network thread and waits for it.
  void onNetworkThread(std::function<void()> task) {
    std::shared_ptr<bool> ran = std::make_shared<bool>(false);
    {
      ClientLock lock(clientMutex_);
      tasks_.push_back([this, task = std::move(task), ran] {
        task();
        std::lock_guard<std::mutex> done(mutex_);
        *ran = true;
        changed_.notify_all();
      });
    }
    engine_->wakeup();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return *ran; });
  }
  int notifyWakeCount() const { return wakes_.load(); }
  // The lock the engine takes as the client's (when the test drives it).
  TVQ::Mutex& clientMutex() { return clientMutex_; }

  // --- HttpTransportHost ---------------------------------------------------------

  std::shared_ptr<HttpTransport> getTransport() override { return engine_; }
  bool isShuttingDown() const override { return shuttingDown_.load(); }
  bool isDestroyed() const override { return false; }
  void onTransferDone(const std::shared_ptr<HttpRequest>& request, HttpError reason) override {
    DoneHook hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = doneHook_;
    }
    if (hook) hook(*request, reason);
    request->handleRedirect();
    finish(*request, reason, {});
  }
  void onStreamingData(HttpRequest& request, std::string data, bool isHeaderBlock) override {
    std::lock_guard<std::mutex> lock(mutex_);
    streamed_[&request].push_back(Streamed{std::move(data), isHeaderBlock});
  }
  void notifyWake() override { wakes_.fetch_add(1); }
  std::pair<std::string, uint16_t> getProxy() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxy_;
  }
  bool replaceUrl(const std::string&, std::string&) override { return false; }
  HttpClientStats& getStatistics() override { return statistics_; }
  void destroyAtExit() override {}

 private:
  using ClientLock = HttpTransport::ClientLock;

  void finish(HttpRequest& request, HttpError error, std::string startError) {
    std::lock_guard<std::mutex> lock(mutex_);
    Outcome& outcome = outcomes_[&request];
    outcome.done = true;
    outcome.error = error;
    outcome.startError = std::move(startError);
    changed_.notify_all();
  }

  void loop() {
    ClientLock lock(clientMutex_);
    while (!stop_) {
      while (!tasks_.empty() || !starts_.empty()) {
        std::vector<std::function<void()>> tasks;
        tasks.swap(tasks_);
        std::vector<std::shared_ptr<HttpRequest>> starts;
        starts.swap(starts_);
        lock.unlock();
        for (auto& task : tasks) task();
        for (const auto& request : starts) {
          request->resetCurrentUrl();
          const HttpRequest::StartResult result = request->start(this, request->getCurrentUrl());
          if (!result.started()) finish(*request, result.error, result.errorText);
        }
        lock.lock();
      }
      engine_->perform(lock);
      if (stop_ || !tasks_.empty() || !starts_.empty()) continue;
      engine_->poll(lock, pollMs_.load());
    }
  }

  std::shared_ptr<ZvtCurl> engine_;
  TVQ::Mutex clientMutex_{"CurlTestHostGuard"};
  // Under clientMutex_.
  bool stop_ = false;
  std::vector<std::shared_ptr<HttpRequest>> starts_;
  std::vector<std::function<void()>> tasks_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<HttpRequest*, std::shared_ptr<HttpResponseImpl>> responses_;
  std::map<const HttpRequest*, Outcome> outcomes_;
  std::map<const HttpRequest*, std::vector<Streamed>> streamed_;
  DoneHook doneHook_;
  std::pair<std::string, uint16_t> proxy_;
  std::atomic<bool> shuttingDown_{false};
  std::atomic<int> wakes_{0};
  std::atomic<int> pollMs_{200};
  HttpClientStats statistics_;
  std::thread network_;
};

}  // namespace ZVT::testing
