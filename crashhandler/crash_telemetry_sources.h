// The crash handler's crash telemetry: user-stream data sources that add no
// stream to a minidump but, while it is written, send what the crash was
// about through the telemetry objects:
//
//   1. the crash attributes ("clientcrash"): every annotation of the crash,
//      the rollout blocks, the crash reason and the extensions' fields;
//   2. the session-length summary ("VantrySessionLengthSummary");
//   3. the ephemeral crash counters (the --crashCounter name and its
//      "-Tainted", "-<AppVersion>" and "-Channel-<channel>" forms);
//   4. the crash counter ("VantryCrashCounter") with its fields.
//
// The crash's annotations are read from the handler's own annotation
// dictionary, which holds this crash's client annotations while its
// minidump is written. In the handler the sources are asked while the
// client is suspended, but they only take what they need of the crash
// then (its annotations and its snapshot) and send once the client is
// answered and resumed, on the exception server's thread for that
// (crashpad::RunAfterClientRelease): no client waits for the telemetry,
// nor for another client's. Elsewhere they send at once. Every blocking
// wait here is bounded by the crash path's deadline (crash_path_deadline.h),
// and nothing throws out to the crash-report library.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/telemetry_factory.h"
#include "crashhandler/crash_path_deadline.h"
#include "crashhandler/handler/handler_main.h"
#include "crashreport/exception_server.h"
#include "crashreport/hold_deadline.h"
#include "crashreport/user_stream_data_source.h"
#include "telemetry/counters.h"
#include "telemetry/events.h"

ZVT_DECLARE_FLOG(ErrorReporterImpl)

namespace crashpad {
class ProcessSnapshot;
}  // namespace crashpad

namespace ZVT {

// The crash's annotations, key to value: the handler's own dictionary.
using CrashAnnotations = std::map<std::string, std::string>;

// The handler's annotations as the sources read them; on a thread where a
// ScopedCrashAnnotations lives, its annotations.
CrashAnnotations readCrashAnnotations();

// While it lives, the sources on this thread read `annotations` as the
// crash's, in place of the handler's own dictionary, which by then may hold
// another crash's.
class ScopedCrashAnnotations {
 public:
  explicit ScopedCrashAnnotations(const CrashAnnotations* annotations);
  ~ScopedCrashAnnotations();
  ScopedCrashAnnotations(const ScopedCrashAnnotations&) = delete;
  ScopedCrashAnnotations& operator=(const ScopedCrashAnnotations&) = delete;

 private:
  const CrashAnnotations* previous_;
};

// A crash as its telemetry needs it once its client runs again: its
// annotations, its snapshot without the threads' stacks, and what the
// crash path's deadline counts from: the report's hold deadline and the
// moment its first data source was asked.
struct CrashForTelemetry {
  CrashAnnotations annotations;
  std::shared_ptr<const crashpad::ProcessSnapshot> snapshot;
  crashpad::HoldDeadline holdDeadline = crashpad::HoldDeadline::Never();
  long firstSourceAtMs = 0;
};

// What the sources of the report being written on this thread keep of it;
// the sources of one report share one.
std::shared_ptr<const CrashForTelemetry> keepCrashForTelemetry(
    const crashpad::ProcessSnapshot* snapshot);

// While it lives, the sources on this thread produce for `crash`: its
// annotations are the crash's, and its deadline that of the data sources.
class ScopedCrashForTelemetry {
 public:
  explicit ScopedCrashForTelemetry(const CrashForTelemetry& crash);
  ScopedCrashForTelemetry(const ScopedCrashForTelemetry&) = delete;
  ScopedCrashForTelemetry& operator=(const ScopedCrashForTelemetry&) = delete;

 private:
  ScopedCrashAnnotations annotations_;
  crashpad::ScopedUserStreamPhase phase_;
};

// From an annotation key to the attribute name it is sent as; an empty name
// leaves the attribute out.
using CrashAttributeFilter = std::function<std::string(std::string_view key)>;

// The crash handler's filter: the key without the space, tab, newline,
// vertical tab, form feed and carriage return characters at both ends.
std::string trimCrashAttributeKey(std::string_view key);

// True for an annotation that is never sent with the crash attributes and
// whose value log lines show as "<redacted>": a secret key
// (crashpad::IsSecretAnnotationKey) and "HttpProxy".
bool isWithheldCrashAttribute(std::string_view key);

// --- Reporters ---------------------------------------------------------------

// An event made on its first field and sent once per crash.
class TelemetryEventReporter {
 public:
  TelemetryEventReporter(const Telemetry::TelemetryRecord& config, uint32_t backends,
                         int32_t sendType, bool blocking);
  TelemetryEventReporter(const TelemetryEventReporter& other);
  TelemetryEventReporter& operator=(const TelemetryEventReporter& other);
  TelemetryEventReporter(TelemetryEventReporter&&) noexcept = default;
  TelemetryEventReporter& operator=(TelemetryEventReporter&&) noexcept = default;
  ~TelemetryEventReporter();

  const char* eventName() const { return config_.name; }
  const char* eventTarget() const { return config_.label; }
  bool hasEvent() const { return event_ != nullptr; }

  void setStringField(std::string_view key, std::string_view value);
  void setIntegerField(std::string_view key, int64_t value);

  // Sends the event when a field was set, and discards it. Blocking: waits
  // for every destination's completion, at most 5 s (cut at the crash
  // path's deadline); a wait that runs out, or a destination that reports
  // a failed send, is logged on ErrorReporterImpl. False then.
  bool send();

 private:
  Telemetry::ZorvatTelemetryEvent& event();

  Telemetry::TelemetryRecord config_;
  uint32_t backends_;
  int32_t sendType_;
  bool blocking_;
  std::unique_ptr<Telemetry::ZorvatTelemetryEvent> event_;
};

// The reporter of an event whose configuration fixes its backends (here 3,
// event ingest and points).
template <uint32_t Backends>
class ZorvatTelemetryReporter : public TelemetryEventReporter {
 public:
  ZorvatTelemetryReporter(const Telemetry::EventConfig<Backends>& config, int32_t sendType,
                          bool blocking)
      : TelemetryEventReporter(config, Backends, sendType, blocking) {}
};

// The ephemeral counter, renamed before every send.
template <uint32_t Backend>
class ZorvatEphemeralCounter {
  static_assert(Backend == Telemetry::EphemeralCounter);

 public:
  explicit ZorvatEphemeralCounter(const Telemetry::EphemeralCounterConfig& config)
      : counter_(config) {}

  void setName(std::string_view name) { counter_.setName(name); }
  // "<name> value=<count>".
  std::string describe() const {
    return counter_.name() + " value=" + std::to_string(counter_.value);
  }
  void send() { counter_.send(); }

 private:
  Telemetry::ZorvatTelemetryEphemeralCounter counter_;
};

// A reporter that receives a crash's annotations and sends one record.
class IEventReporter {
 public:
  virtual ~IEventReporter() = default;
  // The record's text form, as log lines show it.
  virtual std::string describe() const = 0;
  virtual void addAnnotations(const CrashAnnotations& annotations) = 0;
  virtual void setField(std::string_view key, std::string_view value) = 0;
  virtual void noop() {}
  // True when the record went out (or was handed on, when not blocking).
  virtual bool send() = 0;
};

// The crash counter: a counter (backend 4) with string fields.
class ZorvatCrashCounter : public IEventReporter {
 public:
  ZorvatCrashCounter(const Telemetry::CounterConfig& config, int32_t sendType, bool blocking);

  std::string describe() const override;
  // Nothing for a simulated crash ("IsSimulated" "True"); "IsProcessTainted"
  // "True" when the map says "True"; then the map's "RolloutSessionId",
  // "ZvtCrashReason", "ServerType", "TKZaaSApplication" and
  // "TKZaaSApplicationIsInternal".
  void addAnnotations(const CrashAnnotations& annotations) override;
  void setField(std::string_view key, std::string_view value) override;
  // Blocking: waits for the completion, at most 5 s (cut at the crash
  // path's deadline), and logs on ErrorReporterImpl when it did not come or
  // reported a failed send. Reports success either way.
  bool send() override;

 private:
  Telemetry::ZorvatTelemetryCounter counter_;
  bool blocking_;
};

// --- What each source does ---------------------------------------------------

// Sources 1 and 2: the crash attributes, or for "VantrySessionLengthSummary"
// the session length.
void produceCrashTelemetry(TelemetryEventReporter& reporter,
                           const crashpad::ProcessSnapshot* snapshot);
// Source 3: the ephemeral crash counters.
void produceCrashTelemetry(ZorvatEphemeralCounter<Telemetry::EphemeralCounter>& counter,
                           const crashpad::ProcessSnapshot* snapshot);
// Source 4: the crash counter. The held counter is the prototype: each
// crash fills and sends a fresh copy of it, so that one crash's fields never
// go out with the next.
void produceCrashTelemetry(ZorvatCrashCounter& counter, const crashpad::ProcessSnapshot* snapshot);

// The session-length fields ("TotalSessionTime", "ActiveSessionTime",
// "vantrySid", "clientId"), then the send; nothing without annotations or
// for a hang ("ANRDetected" "true").
void reportSessionLength(TelemetryEventReporter& reporter, const CrashAnnotations& annotations);

// Every annotation as a field (under its filtered name; "user_id" as an
// integer), the snapshot's rollout blocks, the crash reason and the
// extensions' fields, then the send. `snapshot` may be null.
void sendAllCrashAttributes(TelemetryEventReporter& reporter,
                            const crashpad::ProcessSnapshot* snapshot,
                            const CrashAttributeFilter& filter);

// Increments the --crashCounter counter and its "-Tainted", "-<AppVersion>"
// and "-Channel-<channel>" forms as the annotations call for them.
void sendCommonCrashCounters(ZorvatEphemeralCounter<Telemetry::EphemeralCounter>& counter,
                             const CrashAnnotations& annotations);

// Runs its producer over each snapshot and adds no stream.
template <class Reporter>
class Producer {
 public:
  explicit Producer(Reporter reporter) : reporter_(std::move(reporter)) {}
  void produceStreamData(const crashpad::ProcessSnapshot* snapshot) {
    produceCrashTelemetry(reporter_, snapshot);
  }
  Reporter& reporter() { return reporter_; }

 private:
  Reporter reporter_;
};

template <class P>
class UserDataCB final : public crashpad::UserStreamDataSource {
 public:
  explicit UserDataCB(P producer) : producer_(std::move(producer)) {}

  std::unique_ptr<crashpad::MinidumpUserExtensionStreamDataSource> ProduceStreamData(
      crashpad::ProcessSnapshot* processSnapshot) override {
    if (!crashpad::WorkAfterClientReleaseAccepted()) {
      produce(processSnapshot);
      return nullptr;
    }
    try {
      std::shared_ptr<const CrashForTelemetry> crash = keepCrashForTelemetry(processSnapshot);
      crashpad::RunAfterClientRelease([this, crash] {
        const ScopedCrashForTelemetry scope(*crash);
        produce(crash->snapshot.get());
      });
    } catch (...) {
      // Telemetry never stops the minidump.
    }
    return nullptr;
  }

  P& producer() { return producer_; }

 private:
  void produce(const crashpad::ProcessSnapshot* snapshot) {
    ScopedCrashPathDeadline deadline;
    try {
      producer_.produceStreamData(snapshot);
    } catch (...) {
      // Telemetry never stops the minidump.
    }
  }

  P producer_;
};

// A source over a list of reporters: each receives every module's simple
// annotations, then is sent. The crash handler registers none.
class TelemetryProducer final : public crashpad::UserStreamDataSource {
 public:
  explicit TelemetryProducer(std::vector<std::shared_ptr<IEventReporter>> reporters)
      : reporters_(std::move(reporters)) {}

  std::unique_ptr<crashpad::MinidumpUserExtensionStreamDataSource> ProduceStreamData(
      crashpad::ProcessSnapshot* processSnapshot) override;

 private:
  std::vector<std::shared_ptr<IEventReporter>> reporters_;
};

// The send type of the crash handler's reporters and crash counter.
inline constexpr int32_t kCrashTelemetrySendType = 1;

// The four sources in registration order, over the crash handler's
// configurations and ZVT::crashCounterName.
crashpad::UserStreamDataSources makeCrashTelemetryDataSources();

}  // namespace ZVT
