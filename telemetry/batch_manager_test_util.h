// The batch manager's tests run against the running HTTP client over the
// in-process scripted transport, with the recording router standing in for
// the router (it keeps the result counters and stats the manager sends).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/subsystem.h"
#include "net/http/client/http_client.h"
#include "net/http/client/http_client_backend_test_util.h"
#include "net/http/transport/http_transport.h"
#include "net/http/request/base_url_test_util.h"
#include "platform/eventually_test_util.h"
#include "telemetry/batch_manager.h"
#include "telemetry/ephemeral_telemetry.h"
#include "telemetry/telemetry_router.h"
#include "telemetry/telemetry_router_test_util.h"

namespace ZVT::Telemetry::testing {

// The results the producers' callbacks received.
class Results {
 public:
  TelemetryCompletion callback() {
    return [self = state_](int result) {
      std::lock_guard<std::mutex> hold(self->mutex);
      self->codes.push_back(result);
    };
  }
  std::vector<int> codes() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->codes;
  }
  size_t count() const { return codes().size(); }

 private:
  struct State {
    std::mutex mutex;
    std::vector<int> codes;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What the transport was given: URL, body and when.
struct Sent {
  std::string url;
  std::string body;
  double at = 0;
};

class BatchManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (loadFlags_) Flag::setFlagsLoaded();
    previousFactory_ = setHttpTransportFactory(&ZVT::testing::ScriptTransport::make);
    previousCreate_ = HttpRequest::setCreateFunction(&ZVT::testing::ScriptRequest::create);
    client_ = HttpClient::get();
    transport_ = ZVT::testing::ScriptTransport::current();
    ASSERT_TRUE(transport_);
    answer(ZVT::testing::Answer{200});
    router_ = IZorvatTelemetryImpl::get();
    setEphemeralCountersApiKey("B1D39F27-64A8-4C5E-8E02-F3A9B716C4D0");
    manager_ = BatchManager::get();
  }
  void TearDown() override {
    manager_.reset();
    router_.reset();
    client_.reset();
    if (subsysDetail::SubsystemHandleImpl* handle = HttpClient::getCurrentHandle()) {
      EXPECT_TRUE(ZVT::test::eventually([&] {
        handle->notifyShutdown();
        return !handle->instanceAlive();
      }));
    }
    ZVT::testing::ScriptTransport::current().reset();
    setHttpTransportFactory(previousFactory_);
    HttpRequest::setCreateFunction(previousCreate_);
    setEphemeralCountersApiKey("");
  }

  // Every transfer gets `a` (the answer of each attempt can be scripted
  // with respond instead).
  void answer(ZVT::testing::Answer a) {
    respond([a](const std::string&, int) { return a; });
  }
  // `f` (url, attempt index of that URL's transfers) -> answer.
  template <class F>
  void respond(F f) {
    auto state = sent_;
    transport_->setResponder([state, f](const std::string& url, const HttpRequest& request) {
      int index = 0;
      {
        std::lock_guard<std::mutex> hold(state->mutex);
        for (const Sent& s : state->all) index += s.url == url;
        state->all.push_back(Sent{url, request.getBody(), Time::now()});
      }
      return f(url, index);
    });
  }
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> hold(sent_->mutex);
    return sent_->all;
  }
  // Transfers whose URL contains `part`.
  std::vector<Sent> sentTo(const std::string& part) const {
    std::vector<Sent> out;
    for (const Sent& s : sent())
      if (s.url.find(part) != std::string::npos) out.push_back(s);
    return out;
  }

  // The recorded counters of that name.
  static std::vector<Handover> counters(const std::string& name) {
    std::vector<Handover> out;
    for (Handover& h : RecordingRouter::taken())
      if (h.operation == "counter" && h.name == name) out.push_back(std::move(h));
    return out;
  }
  // An unsigned field, whichever way the container keeps it.
  static std::optional<uint64_t> unsignedField(const Handover& h, const char* name) {
    if (auto value = h.fields.findUInt64Field(name)) return value;
    if (auto value = h.fields.findInt64Field(name)) return static_cast<uint64_t>(*value);
    return std::nullopt;
  }

  // A legacy event-ingest record for the default target.
  static EventIngestBatchEvent legacyRecord(std::string body = "ctx=&evt=Test",
                                            std::string target = "vantry") {
    return EventIngestBatchEvent{std::move(body), std::move(target)};
  }

  // Cleared by a test that runs before the flags load.
  bool loadFlags_ = true;
  Http::testing::ScopedBaseUrl baseUrl_;
  ScopedRecordingRouter recorder_;
  // Every message of the manager's channel reaches the log.
  FLog::testing::ScopedChannel channel_{FLog::TelemetryBatchManager, 6, 6};
  HttpTransportFactory previousFactory_ = nullptr;
  HttpRequest::CreateFunction previousCreate_ = nullptr;
  SubsystemHandle<HttpClient> client_;
  std::shared_ptr<ZVT::testing::ScriptTransport> transport_;
  TelemetryRouterHandle router_;
  BatchManagerHandle manager_;

 private:
  struct SentLog {
    std::mutex mutex;
    std::vector<Sent> all;
  };
  std::shared_ptr<SentLog> sent_ = std::make_shared<SentLog>();
};

}  // namespace ZVT::Telemetry::testing
