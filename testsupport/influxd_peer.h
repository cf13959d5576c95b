// Test support of the points senders: a time-series database server
// (Debian's influxd) as a peer on free ports of 127.0.0.1, speaking HTTPS
// with a leaf of a test authority, with its own configuration and storage
// in a folder of its own; and its command-line client (influx) to read back
// what landed.
//
// The configuration turns off everything but the HTTP service: no usage
// reporting, no self-monitoring store, no subscriptions or continuous
// queries, no UDP, Graphite, collectd or OpenTSDB listeners. The HTTP
// service and the RPC service (which cannot be turned off) each get a free
// port; a start that loses a port to another process is tried again.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/peers.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::testing {

inline constexpr const char kInfluxdPath[] = "/usr/bin/influxd";
inline constexpr const char kInfluxPath[] = "/usr/bin/influx";

// Whether the server and its client are installed.
inline bool influxdInstalled() {
  namespace fs = std::filesystem;
  std::error_code error;
  const auto executable = [&error](const char* path) {
    return (fs::status(path, error).permissions() & fs::perms::owner_exec) != fs::perms::none;
  };
  return executable(kInfluxdPath) && executable(kInfluxPath);
}

class InfluxdPeer : public Http::testing::ProcessPeer {
 public:
  // Presents a leaf of `certs` (made here); the caller keeps `certs` alive
  // for the peer's life. Waits at most `timeoutMs` in all for the server to
  // answer its ping; ok() tells whether it did.
  explicit InfluxdPeer(Http::testing::TestCertificates& certs, int timeoutMs = 15000)
      : caCert_(certs.caCert()) {
    leaf_ = certs.makeLeaf("influxd");
    if (leaf_.cert.empty()) {
      ADD_FAILURE() << "no leaf for influxd: " << certs.error();
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    startOnFreePort([this](int port) { return arguments(port); }, "address already in use",
                    timeoutMs);
    if (port() <= 0) return;
    // The port accepts before the HTTP handler serves: ping until it does.
    for (;;) {
      const auto result =
          Http::testing::runProgram({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--max-time", "2", "--cacert", caCert_, url("/ping")},
                                    "", 5000);
      if (result.exitCode == 0 && result.output == "204") {
        pinged_ = true;
        return;
      }
      if (!running() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "influxd did not answer its ping; it said:\n" << output();
  }
  ~InfluxdPeer() { stop(); }

  bool ok() const { return ProcessPeer::ok() && pinged_; }
  // "https://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + path;
  }
  // The line-protocol write endpoint of database `name`.
  std::string writeUrl(const std::string& name) const { return url("/write?db=" + name); }

  // Runs `statement` through the HTTP query endpoint; its JSON answer, or
  // an empty text when the call failed.
  std::string httpQuery(const std::string& statement) const {
    const auto result =
        Http::testing::runProgram({"curl", "-sS", "--max-time", "5", "--cacert", caCert_, "-XPOST",
                                   url("/query"), "--data-urlencode", "q=" + statement},
                                  "", 10000);
    EXPECT_EQ(result.exitCode, 0) << statement << ": " << result.errors;
    return result.exitCode == 0 ? result.output : std::string();
  }
  bool createDatabase(const std::string& name) const {
    const std::string answer = httpQuery("CREATE DATABASE " + name);
    EXPECT_NE(answer.find("\"statement_id\":0"), std::string::npos) << answer;
    return !answer.empty() && answer.find("\"error\"") == std::string::npos;
  }

  // Runs `statement` with the command-line client against `database`;
  // `format` is "json", "csv" or "column".
  Http::testing::ProgramResult query(const std::string& database, const std::string& statement,
                                     const std::string& format = "json") const {
    return Http::testing::runProgram(
        {kInfluxPath, "-ssl", "-unsafeSsl", "-host", "127.0.0.1", "-port", std::to_string(port()),
         "-database", database, "-format", format, "-execute", statement},
        "", 10000);
  }

 private:
  static std::string quoted(const std::string& text) { return "\"" + text + "\""; }

  // Writes the configuration for HTTP port `port` (and a free RPC port);
  // the command line, or none when it could not be written.
  std::vector<std::string> arguments(int port) const {
    const int rpcPort = platform::testing::closedLoopbackPort();
    if (rpcPort <= 0) return {};
    const std::string config = folder_.child("influxd.conf");
    std::string text;
    const auto add = [&](const std::string& line) { text += line + "\n"; };
    add("reporting-disabled = true");
    add("bind-address = " + quoted("127.0.0.1:" + std::to_string(rpcPort)));
    add("[meta]");
    add("  dir = " + quoted(folder_.child("meta")));
    add("[data]");
    add("  dir = " + quoted(folder_.child("data")));
    add("  wal-dir = " + quoted(folder_.child("wal")));
    add("  query-log-enabled = false");
    add("[monitor]");
    add("  store-enabled = false");
    add("[subscriber]");
    add("  enabled = false");
    add("[continuous_queries]");
    add("  enabled = false");
    add("[http]");
    add("  enabled = true");
    add("  bind-address = " + quoted("127.0.0.1:" + std::to_string(port)));
    add("  https-enabled = true");
    add("  https-certificate = " + quoted(leaf_.cert));
    add("  https-private-key = " + quoted(leaf_.key));
    add("  log-enabled = false");
    add("  pprof-enabled = false");
    for (const char* service : {"udp", "graphite", "collectd", "opentsdb"}) {
      add(std::string("[[") + service + "]]");
      add("  enabled = false");
    }
    if (!Http::testing::writeTextFile(config, text)) return {};
    return {kInfluxdPath, "-config", config};
  }

  test::TempFolder folder_{"zvt-influxd"};
  std::string caCert_;
  Http::testing::TestCertificates::Leaf leaf_;
  bool pinged_ = false;
};

}  // namespace ZVT::testing
