// Test support of every sender to the telemetry services: the local
// telemetry collector (tools/telemetry-collector) as a peer on a free port
// of 127.0.0.1, over TLS with a leaf of a test authority, and the requests
// it logged.
//
//   - TelemetryCollectorPeer: starts the collector, waits (bounded) for its
//     ready line, drives its failure modes through its control path (with
//     the curl command line, so that nothing of ours sits between the test
//     and the collector), and reads back its JSON-lines log;
//   - CollectedRequest: one logged request, its body with its content
//     encoding undone by the collector;
//   - ScopedCollectorClient: the process's HTTP client on the real transfer
//     engine, trusting the test authority, with the base URL pointing every
//     service host at the collector, for the length of a test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/data/hex_base64.h"
#include "base/data/json_document.h"
#include "base/runtime/global_state.h"
#include "base/runtime/url.h"
#include "net/http/transport/cert_store.h"
#include "net/http/client/http_client.h"
#include "net/http/client/http_facade.h"
#include "net/http/request/http_request.h"
#include "net/http/transport/http_request_curl.h"
#include "net/http/transport/http_transport.h"
#include "testsupport/peers.h"
#include "net/http/transport/zvt_curl.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::Http::testing {

// One request as the collector logged it.
struct CollectedRequest {
  int64_t index = -1;
  std::string method;
  std::string target;  // the request line's target, query included
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentEncoding;
  uint64_t rawLength = 0;  // the body's length as it came
  std::string body;        // content encoding undone
  std::string decodeError;
  std::string answer;  // "200", "503", "429", "501", "stall" or "close"
  double receivedUnixMs = 0;
  // CLOCK_MONOTONIC, the clock of std::chrono::steady_clock.
  int64_t receivedMonotonicNs = 0;

  // The first value of header `name` (any case); empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (detail::sameName(key, std::string(name))) return value;
    return {};
  }
};

// One row of a legacy event-ingest request ("/<target>/pbe"): its pairs, in
// the order sent, split and decoded as Url::parseQuery does.
using EventRow = ZVT::Url::QueryParameters;

// The rows of a legacy event-ingest request (none when its body is no JSON
// array of texts).
inline std::vector<EventRow> legacyEventRows(const CollectedRequest& request) {
  std::vector<EventRow> out;
  const ZVT::json::Document body(request.body.data(), request.body.size());
  if (!body.isArray()) return out;
  for (size_t i = 0; i < body.size(); ++i)
    out.push_back(ZVT::Url::parseQuery(ZVT::StringSlice(body[i].getString()), /*decode=*/true));
  return out;
}

struct CollectorOptions {
  std::string failMode = "none";  // none, 503, 429, 501, stall, close
  int failCount = 0;              // only the next N fail; 0: all
  std::string failPath;           // only paths starting with this fail
  int stallSeconds = 600;
  // A file of scripted answers (the collector's --script): other web
  // services that the collector stands in for. Empty: none.
  std::string scriptPath;
};

inline std::string collectorScriptPath() {
  return std::string(ZVT_SOURCE_DIR) + "/tools/telemetry-collector/telemetry_collector.py";
}

class TelemetryCollectorPeer : public ProcessPeer {
 public:
  // Presents a leaf of `certs` (made here); the caller keeps `certs` alive
  // for the peer's life.
  explicit TelemetryCollectorPeer(TestCertificates& certs, const CollectorOptions& options = {})
      : caCert_(certs.caCert()), log_(folder_.child("requests.jsonl")) {
    const TestCertificates::Leaf leaf = certs.makeLeaf("collector");
    if (leaf.cert.empty()) {
      ADD_FAILURE() << "no leaf for the collector: " << certs.error();
      return;
    }
    std::vector<std::string> argv = {"python3",         collectorScriptPath(),
                                     "--log",           log_,
                                     "--cert",          leaf.cert,
                                     "--key",           leaf.key,
                                     "--fail-mode",     options.failMode,
                                     "--fail-count",    std::to_string(options.failCount),
                                     "--stall-seconds", std::to_string(options.stallSeconds)};
    if (!options.failPath.empty()) argv.insert(argv.end(), {"--fail-path", options.failPath});
    if (!options.scriptPath.empty()) argv.insert(argv.end(), {"--script", options.scriptPath});
    startWithReadyLine(argv, "telemetry-collector listening on", 15000);
  }
  ~TelemetryCollectorPeer() { stop(); }

  // "127.0.0.1:PORT", and "https://127.0.0.1:PORT/": the base URL that makes
  // every service host the collector.
  std::string authority() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string baseUrl() const { return "https://" + authority() + "/"; }
  std::string url(const std::string& path) const { return "https://" + authority() + path; }
  const std::string& caCert() const { return caCert_; }

  // The control path with `query` (e.g. "fail-mode=503&fail-count=1"); the
  // state text it answered, empty when the call failed.
  std::string control(const std::string& query) const {
    const auto result = runProgram(
        {"curl", "-sS", "--max-time", "5", "--cacert", caCert_, url("/__control?" + query)}, "",
        10000);
    EXPECT_EQ(result.exitCode, 0) << "control " << query << ": " << result.errors;
    return result.exitCode == 0 ? result.output : std::string();
  }
  bool setFailMode(const std::string& mode, int count = 0, const std::string& path = "") const {
    return !control("fail-mode=" + mode + "&fail-count=" + std::to_string(count) +
                    "&fail-path=" + path)
                .empty();
  }
  // Answers every stalled request now.
  bool release() const { return !control("release=1").empty(); }

  // Every request logged so far, in the order they were read.
  std::vector<CollectedRequest> requests() const {
    std::vector<CollectedRequest> out;
    const std::string text = readTextFile(log_);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const json::Document line(text.data() + start, end - start);
      if (!line.isObject()) {
        ADD_FAILURE() << "a log line that is no JSON object: " << text.substr(start, end - start);
        continue;
      }
      CollectedRequest request;
      request.index = line["index"].getInt64(-1);
      request.method = line["method"].getString();
      request.target = line["target"].getString();
      request.path = line["path"].getString();
      request.query = line["query"].getString();
      const json::Value headers = line["headers"];
      for (size_t i = 0; i < headers.size(); ++i)
        request.headers.emplace_back(headers[i][size_t{0}].getString(),
                                     headers[i][size_t{1}].getString());
      request.contentEncoding = line["content_encoding"].getString();
      request.rawLength = line["body_raw_length"].getUint64();
      const std::string encoded = line["body_b64"].getString();
      const std::vector<uint8_t> bytes = Crypto::base64Decode(encoded.data(), encoded.size());
      request.body.assign(bytes.begin(), bytes.end());
      request.decodeError = line["decode_error"].getString();
      request.answer = line["answer"].getString();
      request.receivedUnixMs = line["received_unix_ms"].getDouble();
      request.receivedMonotonicNs = line["received_monotonic_ns"].getInt64();
      out.push_back(std::move(request));
    }
    return out;
  }

  // The requests once at least `count` have come, waiting at most
  // `timeoutMs`; fewer when the wait ran out (the caller checks the size).
  std::vector<CollectedRequest> waitForRequests(size_t count, int timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::vector<CollectedRequest> got = requests();
      if (got.size() >= count || std::chrono::steady_clock::now() >= end) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The requests on a path that starts with `prefix`.
  std::vector<CollectedRequest> requestsUnder(const std::string& prefix) const {
    std::vector<CollectedRequest> out;
    for (CollectedRequest& request : requests())
      if (request.path.rfind(prefix, 0) == 0) out.push_back(std::move(request));
    return out;
  }

 private:
  test::TempFolder folder_{"zvt-telemetry-collector"};
  std::string caCert_;
  std::string log_;
};

// For the length of a test: requests made with HttpRequest::create go out
// through the real transfer engine, which trusts the test authority only,
// and the base URL is the collector's, so that every service host (the
// apis host, the ephemeral-counters host, the legacy event-ingest host) is
// 127.0.0.1 and its port. The running HTTP client is shut down at the end,
// so that the next test starts with a fresh one.
class ScopedCollectorClient {
 public:
  ScopedCollectorClient(const std::string& caCert, const std::string& baseUrl)
      : savedBaseUrl_(GlobalState::getBaseUrl()) {
    Http::detail::resetCertStoreForTesting();
    Http::locateCaCertPemPath([caCert] { return caCert; });
    savedFactory_ = setHttpTransportFactory(&ZvtCurl::createZvtCurl);
    savedCreate_ = HttpRequest::setCreateFunction(&HttpRequestCurl::create);
    GlobalState::setBaseUrl(baseUrl);
  }
  ~ScopedCollectorClient() {
    stopClient();
    setHttpTransportFactory(savedFactory_);
    HttpRequest::setCreateFunction(savedCreate_);
    Http::detail::resetCertStoreForTesting();
    GlobalState::setBaseUrl(savedBaseUrl_);
  }
  ScopedCollectorClient(const ScopedCollectorClient&) = delete;
  ScopedCollectorClient& operator=(const ScopedCollectorClient&) = delete;

  // Shuts the running client down and waits (bounded) until it is gone.
  static void stopClient() {
    if (!Http::stopClient(10000)) ADD_FAILURE() << "the HTTP client did not go";
  }

 private:
  std::string savedBaseUrl_;
  HttpTransportFactory savedFactory_ = nullptr;
  HttpRequest::CreateFunction savedCreate_ = nullptr;
};

}  // namespace ZVT::Http::testing
