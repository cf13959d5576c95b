// The crash handler's support code around the crash-report library:
//
// - the logging set-up and the bridge that sends the library's log messages
//   into the channel FLog::CrashpadHandlerLog;
// - the test of the handler's own annotations;
// - the crash-reason names ("NATIVE-SIGSEGV", "NATIVE-EXC_BAD_ACCESS", ...)
//   derived from a crash's exception;
// - the read-only crash view and the registry of crash-handler extensions
//   that run over it while the crash attributes are collected;
// - the blocking telemetry send of the crash path and the "SentryUpload"
//   event;
// - the strip of "--crashHandler..." arguments and the process-wide client
//   holder.
//
// Nothing here throws out to its caller: crash-reason and extension code
// runs on the exception server's thread while a client is suspended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/telemetry_factory.h"
#include "crashreport/logging.h"

namespace crashpad {
class ProcessSnapshot;
}  // namespace crashpad

namespace ZVT {

class IClientSessionMetricStorage;

// What one upload to Sentry came to.
struct SentryUploadOutcome {
  std::string outcome;
  int statusCode = 0;
  int httpErrorCode = 0;
  int dumpSizeBytes = 0;
  // Each left out of the event when empty.
  std::string sentryError;
  std::string channel;
  std::string release;
};

// What a session-tracking write does with a crashed client's storage.
using SessionStorageWriter =
    std::function<void(const std::shared_ptr<IClientSessionMetricStorage>& storage)>;

}  // namespace ZVT

ZVT_DECLARE_FLOG(CrashpadHandlerLog)

namespace ZVT::CrashReport {

// --- Logging -----------------------------------------------------------------

// Once per process: the log file identifier gains "_CrashHandler", the log
// manager's paths and callbacks are installed, the library's current message
// handler is kept and the bridge takes its place, and the channel logs
// "[FLog::CrashpadHandlerLog] Crashpad handler logging initialized". A log
// folder that cannot be made is logged on the channel and the bridge is still
// installed. The crash handler itself does not call this.
void setupCrashHandlerLogging();

// The channel level of a library severity: verbose (below info) 6, info 4,
// warning 3, error 2, fatal 1, anything else 2.
uint8_t logLevelForCrashpadSeverity(crashpad::LogSeverity severity);

// The library's message handler: the whole message text, its trailing
// carriage returns and line feeds removed, goes to the channel when the
// channel admits its level; then the message goes to the handler that the
// set-up kept. Always false, so the library still writes its own line.
bool crashpadLogMessageBridge(crashpad::LogSeverity severity, const char* file, int line,
                              size_t messageStart, const std::string& text);

// --- Annotation test ---------------------------------------------------------

// True when the handler's own annotation `name` is exactly "true".
bool isHandlerAnnotationTrue(std::string_view name);

// --- Crash reasons -----------------------------------------------------------

// The families of exception codes a crash reason is named from.
inline constexpr int kCrashReasonWindowsStatus = 0;
inline constexpr int kCrashReasonSignal = 1;
inline constexpr int kCrashReasonMachException = 2;

// Mach exception types with names of their own beyond the plain table.
inline constexpr int64_t kMachExceptionSignal = 0x10003;  // a signal delivered as an exception
inline constexpr int64_t kMachExceptionNSException = 0x43506E78;
inline constexpr int64_t kMachExceptionSimulated = 0x43507378;
inline constexpr int64_t kWindowsStatusSimulated = 0x0517A7ED;
inline constexpr int64_t kSignalSimulated = -1;

// The annotations that steer derivation, and the field it fills.
inline constexpr char kDeriveCrashReasonAnnotation[] = "ShouldDeriveCrashReasonFromException";
inline constexpr char kCrashReasonKey[] = "ZvtCrashReason";
inline constexpr char kNoExceptionCrashReason[] = "NATIVE-NoException";

// "NATIVE-" and the name of `code` in `family`; `info` is the signal of a
// Mach signal exception. "Unknown" for any other family.
std::string crashReasonName(int family, int64_t code, int64_t info);

// An annotation by name, or nothing; `context` is the lookup's own.
using AnnotationLookup = std::optional<std::string> (*)(void* context, std::string_view name);

// A lookup over a report's annotations: `context` is a
// std::map<std::string, std::string> (a crashpad::CrashUploadParameters).
std::optional<std::string> mapAnnotationLookup(void* context, std::string_view name);

// The crash reason to store as "ZvtCrashReason": nothing unless the lookup
// gives exactly "True" for "ShouldDeriveCrashReasonFromException" and
// nothing for "ZvtCrashReason"; then "NATIVE-NoException" without an
// exception, else crashReasonName. A null lookup derives nothing.
std::optional<std::string> deriveCrashReason(AnnotationLookup lookup, void* context, int family,
                                             int64_t code, int64_t info, bool hasException);

// The same for a Linux snapshot: a crash is its signal (family 1).
std::optional<std::string> deriveCrashReason(AnnotationLookup lookup, void* context,
                                             const crashpad::ProcessSnapshot& snapshot);

// --- Crash view --------------------------------------------------------------

// What an extension may read of a crash. Views are handed out by reference
// and never owned through this interface.
class ICrashSnapshot {
 public:
  // The address whose access faulted, when the crash was a memory fault.
  virtual std::optional<uint64_t> faultAddress() const = 0;
  // The bytes of the first string annotation object named exactly `name`,
  // over the crashed process's modules in order.
  virtual std::optional<std::string> findStringAnnotation(std::string_view name) const = 0;

 protected:
  ICrashSnapshot() = default;
  ICrashSnapshot(const ICrashSnapshot&) = default;
  ICrashSnapshot& operator=(const ICrashSnapshot&) = default;
  ~ICrashSnapshot() = default;
};

// The fault address of a Mach exception (type, code list, exception
// address): a bad access (type 1) gives its third code when that is not 0
// and the second (its low 20 bits when the first code is 10) is 1 or 2; a
// signal exception (0x10003) with a non-zero address gives the address for
// signal 11 with code 1 or 2 and for signal 10 with code 2.
std::optional<uint64_t> machFaultAddress(int64_t type, const std::vector<uint64_t>& codes,
                                         uint64_t exceptionAddress);

// The fault address of a Linux signal, the counterpart of the Mach rules: a
// non-zero address for SIGSEGV with SEGV_MAPERR or SEGV_ACCERR and for SIGBUS
// with BUS_ADRERR (crashpad::IsBadAccessSignal). A signal another process
// sent (kill's SI_USER) names no fault, whatever its address field holds.
std::optional<uint64_t> signalFaultAddress(uint32_t signo, int32_t code, uint64_t address);

// The view over a crash-report snapshot (which must outlive it).
class ProcessSnapshotView final : public ICrashSnapshot {
 public:
  explicit ProcessSnapshotView(const crashpad::ProcessSnapshot& snapshot) : snapshot_(snapshot) {}

  std::optional<uint64_t> faultAddress() const override;
  std::optional<std::string> findStringAnnotation(std::string_view name) const override;

 private:
  const crashpad::ProcessSnapshot& snapshot_;
};

// --- Extensions --------------------------------------------------------------

// Receives one attribute (name, value) for the crash being reported.
using CrashFieldSetter = void (*)(void* context, std::string_view key, std::string_view value);
// Adds attributes about a crash through the setter.
using CrashHandlerExtension = void (*)(const ICrashSnapshot& view, CrashFieldSetter setter,
                                       void* context);

// Appends `extension`; a null one or one already registered is ignored.
void registerCrashHandlerExtension(CrashHandlerExtension extension);
// Calls every extension in registration order. One that throws is logged on
// FLog::Error and the next one runs.
void runCrashHandlerExtensions(const ICrashSnapshot& view, CrashFieldSetter setter, void* context);

// --- Blocking sends ----------------------------------------------------------

// Sends `event` with one completion callback per destination enabled on it
// (event ingest, then points) and waits until all ran, at most `seconds`
// (cut at the crash path's deadline). True when all completed and none
// reported a failed send.
bool sendEventBlocking(Telemetry::IZorvatTelemetryEvent& event, int seconds);

// --- Arguments ---------------------------------------------------------------

// Removes every argument that begins with "--crashHandler" (argc and argv
// are rewritten); true when any was removed.
bool removeCrashHandlerArguments(int& argc, char** argv);

// --- Client holder -----------------------------------------------------------

// The operations a crash-handler client forwards to: the session machine's
// event and the session-tracking entries (ZVT::Detail, below, and the
// "SentryUpload" event), with the same arguments and results.
class ICrashHandlerClientImpl {
 public:
  virtual ~ICrashHandlerClientImpl() = default;
  // An event of the client's session (`code`) with its text.
  virtual bool onSessionEvent(int code, std::string_view text) = 0;
  virtual void addToCrashHandlerStateHistory(int state) = 0;
  virtual bool openSessionTrackingForWrite(std::string_view processId,
                                           const SessionStorageWriter& write, bool force) = 0;
  virtual bool recordCrashHandlerState(std::string_view processId, int state, bool force) = 0;
  virtual void startSessionTracking(std::string_view processId) = 0;
  virtual void recordMinidumpWriteStarted() = 0;
  virtual void recordMinidumpWritten() = 0;
  virtual void recordSessionEnded() = 0;
  virtual void processUploadResultForSessionTracking(unsigned long result) = 0;
  virtual bool sendSessionTrackingReport(
      unsigned long result, const std::shared_ptr<IClientSessionMetricStorage>& storage) = 0;
  // The field lands in the caller's `event`.
  virtual bool addSessionTrackingField(Telemetry::IFieldsContainer& event, std::string_view key,
                                       std::string_view valueText) = 0;
  virtual void reportSentryUploadTelemetry(const SentryUploadOutcome& outcome) = 0;
};

// Forwards each operation unchanged to its implementation (not owned).
class CrashHandlerClient {
 public:
  explicit CrashHandlerClient(ICrashHandlerClientImpl* impl) : impl_(impl) {}
  virtual ~CrashHandlerClient() = default;
  CrashHandlerClient(const CrashHandlerClient&) = delete;
  CrashHandlerClient& operator=(const CrashHandlerClient&) = delete;

  bool onSessionEvent(int code, std::string_view text) { return impl_->onSessionEvent(code, text); }
  void addToCrashHandlerStateHistory(int state) { impl_->addToCrashHandlerStateHistory(state); }
  bool openSessionTrackingForWrite(std::string_view processId, const SessionStorageWriter& write,
                                   bool force) {
    return impl_->openSessionTrackingForWrite(processId, write, force);
  }
  bool recordCrashHandlerState(std::string_view processId, int state, bool force) {
    return impl_->recordCrashHandlerState(processId, state, force);
  }
  void startSessionTracking(std::string_view processId) { impl_->startSessionTracking(processId); }
  void recordMinidumpWriteStarted() { impl_->recordMinidumpWriteStarted(); }
  void recordMinidumpWritten() { impl_->recordMinidumpWritten(); }
  void recordSessionEnded() { impl_->recordSessionEnded(); }
  void processUploadResultForSessionTracking(unsigned long result) {
    impl_->processUploadResultForSessionTracking(result);
  }
  bool sendSessionTrackingReport(unsigned long result,
                                 const std::shared_ptr<IClientSessionMetricStorage>& storage) {
    return impl_->sendSessionTrackingReport(result, storage);
  }
  bool addSessionTrackingField(Telemetry::IFieldsContainer& event, std::string_view key,
                               std::string_view valueText) {
    return impl_->addSessionTrackingField(event, key, valueText);
  }
  void reportSentryUploadTelemetry(const SentryUploadOutcome& outcome) {
    impl_->reportSentryUploadTelemetry(outcome);
  }

 private:
  ICrashHandlerClientImpl* impl_;
};

// The session event code the session state machine sends when it starts.
inline constexpr int kClientSessionInitEvent = 8;

// The client held process-wide, or null. The holder is released at process
// exit; nothing in the crash handler sets it. This unit installs the session
// analytics' crash annotation target (analytics/crash_annotation_target.h)
// at static initialisation: an annotation goes to the held client's
// onSessionEvent, and is dropped while none is held.
CrashHandlerClient* getCrashHandlerClient();
// Replaces the held client (destroying the previous one).
void setCrashHandlerClient(std::unique_ptr<CrashHandlerClient> client);

}  // namespace ZVT::CrashReport

namespace ZVT {

// --- Sentry upload event -----------------------------------------------------

// The points-only event "SentryUpload" (target "default") and its
// configuration.
extern const Telemetry::EventConfig<Telemetry::Points> sentryUploadEventConfig;

// Sends the "SentryUpload" event for `outcome` and waits for it (5 s at
// most); a send that does not complete is logged as "Blocking send on
// Sentry upload telemetry failed". Nothing in the crash handler calls it.
void reportSentryUploadTelemetry(const SentryUploadOutcome& outcome);

}  // namespace ZVT

// --- Session tracking ----------------------------------------------------------
//
// What the crash handler did for a crashed client, recorded in that client's
// session metric file (MemProfStorage::openForProcess of its "PID"
// annotation) under the inferred-crash lock file, so that the client's next
// start reports the crash with it. The crash handler installs none of these
// as hooks; a handler that does sets them before its threads start:
// startSessionTracking as the session-start hook, the three parameterless
// entries around the minidump write and at the session's end, and
// processUploadResultForSessionTracking as the upload-result hook.
//
// Every entry returns at once while GlobalState::getProcessFlag is set, and
// every failure (no "PID", a lock held elsewhere, a storage that did not
// load, throttling, a send that does not complete) is logged and swallowed.
//
// A "PID" is taken only for a process this handler serves: at the session
// start the client that started the handler (its parent), at a crash the
// crashed process (crashpad::CurrentCrashProcessId). An upload result or a
// session end afterwards writes only for that process, and not once it has
// ended and another process carries its id (a pid namespace gives a
// relaunched client its predecessor's id): the file is then the new
// client's. Work on the exception server's thread ends by the crash path's
// deadline (crash_path_deadline.h).
namespace ZVT::Detail {

// The crash handler's states, recorded in "CrashHandlerStateHistory".
inline constexpr int kCrashHandlerSessionStart = 0;     // 'S'
inline constexpr int kCrashHandlerMinidumpStarted = 1;  // 'D'
inline constexpr int kCrashHandlerMinidumpWritten = 2;  // 'U'
inline constexpr int kCrashHandlerUploadRecorded = 5;   // 'R'
inline constexpr int kCrashHandlerSessionEnded = 6;     // 'E'

// The event "SessionTracking" (target "inferred_crash_crashpad").
extern const Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points>
    sessionTrackingEventConfig;

// The upload result's name: "Success", "Failure", "Retry", "Skipped", else
// "Unknown".
const char* uploadResultName(unsigned long result);

// Appends `state` for the client of the "PID" annotation, with
// "ShouldAddCrashHandlerStateToSessionTracking" on; only into a storage
// that loaded.
void addToCrashHandlerStateHistory(int state);
// Under the lock file, opens the storage of `processId` (decimal; anything
// else counts as 0, which is refused) and, when it loaded or with `force`,
// runs `write` on it and flushes it. True when `write` ran. It takes
// `processId` as given: the entries below check whose id it is.
bool openSessionTrackingForWrite(std::string_view processId, const SessionStorageWriter& write,
                                 bool force);
// Appends `state` to the history of `processId` through the above.
bool recordCrashHandlerState(std::string_view processId, int state, bool force);
// The session start: state 0, forced, for the client that started this
// handler.
void startSessionTracking(std::string_view processId);
// States 1, 2 and 6 for the "PID" annotation's client.
void recordMinidumpWriteStarted();
void recordMinidumpWritten();
void recordSessionEnded();
// Records one upload's result (the upload-result hook's code) in the
// client's storage: "BacktraceUploadStatus", "CrashUniqueId" after a
// success, state 5, "FreeOsMemCrashHandler", each as the handler's
// annotations switch them; then the report, with
// "ShouldSendSessionTrackingReport".
void processUploadResultForSessionTracking(unsigned long result);
// Sends the crashed client's session as "SessionTracking" (unless the
// storage's two throttle keys throttle both destinations) and retires the
// storage. True when the event was sent and completed.
bool sendSessionTrackingReport(unsigned long result,
                               const std::shared_ptr<IClientSessionMetricStorage>& storage);
// One session field, typed by its value text: only digits, "-" and "." a
// double; digits and "u" an unsigned; an optional "-", digits and "i" a
// signed integer; "true"/"false" a boolean; a text in double quotes a
// string (its "=" and "&" become "_"). In the key "&", "-" and "=" become
// "_" and ":" becomes "."; a "/" inside it splits a group (before) from the
// name. False, nothing added, for any other value.
bool addSessionTrackingField(Telemetry::IFieldsContainer& event, std::string_view key,
                             std::string_view valueText);

// Forgets the client this handler tracks, or makes `pid` that client, as a
// session start or a crash of it would (tests).
void resetTrackedClientForTest();
void trackClientForTest(int64_t pid);

}  // namespace ZVT::Detail
