// Reading what the local telemetry collector received as the ingestion
// service would: the engine batches of single-event requests decoded by
// protoc over the schema tree, their stats and points entries and the
// values in them; and the telemetry module's own creators, for tests that
// send through the real batch path.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/telemetry_factory.h"
#include "net/http/client/telemetry_collector_test_util.h"
#include "platform/eventually_test_util.h"

namespace ZVT::Http::testing {

inline constexpr char kSinglePath[] = "/experience-signals-ingest/public/v1/events/single";

// protoc over the schema tree: `bytes` read as the message `type` of
// `file`, in protoc's text form.
inline std::string protocDecode(const std::string& type, const std::string& file,
                                const std::string& bytes) {
  const auto result =
      runProgram({"protoc", "-I", std::string(ZVT_SOURCE_DIR) + "/telemetry/schemas", "-I",
                  "/usr/share/gocode/src/github.com/gogo/googleapis", "-I", "/usr/include",
                  "--decode=" + type, file},
                 bytes, 20000);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  return result.output;
}

// The bytes of a quoted text of protoc's text form (`text` starts after the
// opening quote): its C escapes undone, up to the closing quote.
inline std::string unquote(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c >= '0' && c <= '7') {
      int value = 0;
      for (int digits = 0; digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7';
           ++digits, ++i)
        value = value * 8 + (text[i] - '0');
      --i;
      out += static_cast<char>(value);
    } else if (c == 'x') {
      int value = 0;
      while (i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
        const char h = text[++i];
        value = value * 16 +
                (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      out += static_cast<char>(value);
    } else {
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        default:
          out += c;  // \" \' \\ and ?
      }
    }
  }
  return out;
}

// The engine batch a single-event request carries, as protoc reads it: the
// request first, then its payload.
inline std::string engineBatchText(const CollectedRequest& request) {
  const std::string outer =
      protocDecode("zorvat.experiencesignalsingest.experiencesignalsingest.v1.SendEventRequest",
                   "zorvat/experiencesignalsingest/experiencesignalsingest/v1/"
                   "experience_signals_ingest_api.proto",
                   request.body);
  EXPECT_NE(outer.find("source: \"eventstream.enginetelemetry.EngineTelemetryBatchEvent\""),
            std::string::npos)
      << outer;
  const size_t payload = outer.find("payload: \"");
  if (payload == std::string::npos) {
    ADD_FAILURE() << "no payload: " << outer;
    return {};
  }
  return protocDecode("eventstream.enginetelemetry.EngineTelemetryBatchEvent",
                      "eventstream/enginetelemetry/engine_telemetry_batch_event.proto",
                      unquote(std::string_view(outer).substr(payload + 10)));
}

// The engine batches of every single-event request that came so far.
inline std::vector<std::string> engineBatches(const TelemetryCollectorPeer& collector) {
  std::vector<std::string> out;
  for (const CollectedRequest& r : collector.requests())
    if (r.path == kSinglePath) out.push_back(engineBatchText(r));
  return out;
}

// The top-level entry of `kind` ("stats", "points") named `name` in a
// batch's text, from its opening line to its closing brace; empty when
// there is none.
inline std::string entryNamed(const std::string& batch, const std::string& kind,
                              const std::string& name) {
  const std::string opening = kind + " {\n  name: \"" + name + "\"\n";
  for (size_t at = batch.find(opening); at != std::string::npos; at = batch.find(opening, at + 1)) {
    if (at != 0 && batch[at - 1] != '\n') continue;
    const size_t end = batch.find("\n}\n", at);
    return batch.substr(at, end == std::string::npos ? std::string::npos : end - at + 2);
  }
  return {};
}

// The value text of a field or attribute `key` within an entry (quotes
// and escapes undone); empty when it is absent.
inline std::string valueOf(const std::string& entry, const std::string& key) {
  const std::string keyLine = "key: \"" + key + "\"\n";
  const size_t at = entry.find(keyLine);
  if (at == std::string::npos) return {};
  const size_t value = entry.find("value: ", at + keyLine.size());
  if (value == std::string::npos) return {};
  const size_t start = value + 7;
  const size_t end = entry.find('\n', start);
  const std::string text = entry.substr(start, end - start);
  return !text.empty() && text[0] == '"' ? unquote(std::string_view(text).substr(1)) : text;
}

// The sum line of a stat entry, or -1 when it has none.
inline double sumOf(const std::string& entry) {
  const size_t at = entry.find("\n  sum: ");
  return at == std::string::npos ? -1 : std::stod(entry.substr(at + 8));
}

// Every entry of `kind` named `name` among the batches that came so far.
inline std::vector<std::string> entriesArrived(const TelemetryCollectorPeer& collector,
                                               const std::string& kind, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& batch : engineBatches(collector))
    if (std::string entry = entryNamed(batch, kind, name); !entry.empty())
      out.push_back(std::move(entry));
  return out;
}

// Waits (bounded) until `count` entries of `kind` named `name` came.
inline std::vector<std::string> waitForEntries(const TelemetryCollectorPeer& collector,
                                               const std::string& kind, const std::string& name,
                                               size_t count, int timeoutMs = 15000) {
  std::vector<std::string> got;
  test::eventually(
      [&] {
        got = entriesArrived(collector, kind, name);
        return got.size() >= count;
      },
      timeoutMs / 1000.0, 50);
  return got;
}

// The telemetry module's own creators, taken once: its install works once
// per process, and every test puts back the slots it found.
inline const Telemetry::TelemetryFactorySlots& moduleCreators() {
  static const Telemetry::TelemetryFactorySlots creators = [] {
    const Telemetry::TelemetryFactorySlots before = Telemetry::ZorvatTelemetryFactory::getSlots();
    Telemetry::ZorvatTelemetryFactory::install();
    Telemetry::TelemetryFactorySlots made = Telemetry::ZorvatTelemetryFactory::getSlots();
    Telemetry::ZorvatTelemetryFactory::setSlots(before);
    return made;
  }();
  return creators;
}

// What a test needs to send through the real batch path: a collector over
// TLS, this process's client pointed at it and the telemetry module's
// creators in the factory's slots. The slots found are put back when it
// goes, before the client and the collector.
class ModuleCollectorSession {
 public:
  explicit ModuleCollectorSession(const CollectorOptions& options = {}) {
    if (!certs_.ok()) {
      error_ = certs_.error();
      return;
    }
    collector_ = std::make_unique<TelemetryCollectorPeer>(certs_, options);
    if (!collector_->ok()) {
      error_ = collector_->output();
      return;
    }
    client_ = std::make_unique<ScopedCollectorClient>(collector_->caCert(), collector_->baseUrl());
    if (!moduleCreators().stat) {
      error_ = "the telemetry module made no stat creator";
      return;
    }
    Telemetry::ZorvatTelemetryFactory::setSlots(moduleCreators());
  }
  ~ModuleCollectorSession() {
    Telemetry::ZorvatTelemetryFactory::setSlots(saved_);
    client_.reset();
    collector_.reset();
  }
  ModuleCollectorSession(const ModuleCollectorSession&) = delete;
  ModuleCollectorSession& operator=(const ModuleCollectorSession&) = delete;

  // Empty when everything came up; else what did not.
  const std::string& error() const { return error_; }
  TelemetryCollectorPeer& collector() { return *collector_; }

 private:
  const Telemetry::TelemetryFactorySlots saved_ = Telemetry::ZorvatTelemetryFactory::getSlots();
  TestCertificates certs_;
  std::unique_ptr<TelemetryCollectorPeer> collector_;
  std::unique_ptr<ScopedCollectorClient> client_;
  std::string error_;
};

}  // namespace ZVT::Http::testing
