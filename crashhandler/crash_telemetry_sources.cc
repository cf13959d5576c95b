/*
 * Turns one crash's annotations and snapshot into telemetry: an event with the crash's attributes,
 * a session-length summary, ephemeral counters and a single crash counter. The
 * produceCrashTelemetry overloads decide per reporter type what is sent, and
 * makeCrashTelemetryDataSources builds the sources around those reporters. Annotations come from a
 * thread-local copy when one is installed and from the handler's dictionary otherwise, so the same
 * code serves a held client and a released one. Fields gather in the reporter until send() hands
 * them off, and blocking sends wait no longer than crashPathWaitMs allows.
 */
#include "crashhandler/crash_telemetry_sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <exception>

#include "base/flags/flog.h"
#include "base/runtime/string_util.h"
#include "crashhandler/crashpad_callback.h"
#include "telemetry/blocking_send_waiter.h"
#include "crashhandler/handler/handler_annotations.h"
#include "crashhandler/handler/log_redaction.h"
#include "crashhandler/vantry_crashpad_handler.h"
#include "crashreport/crashpad_info.h"
#include "crashreport/logging.h"
#include "crashreport/process_snapshot.h"
#include "platform/clock.h"

ZVT_FLOG(ErrorReporterImpl, 6, 3)

namespace ZVT {

namespace {

// The process test looks for this text word for word in the handler's log, so a change here needs
// the same change there.
constexpr char kHangMessageCounters[] =
    "This event is a hang, not a crash. We skip reporting counters as they are needed only for "
    "crashes";
constexpr char kSimulatedMessageCounters[] =
    "This event is a simulated crash, not incrementing counter";

// Null means the key is absent, which stays distinct from a present but empty value. The pointer
// refers into the map, so it must not outlive the map or the entry.
const std::string* find(const CrashAnnotations& annotations, std::string_view key) {
  const auto it = annotations.find(std::string(key));
  return it == annotations.end() ? nullptr : &it->second;
}

// The comparison is exact, case included: "True" does not match "true". An absent key matches
// nothing, not even an empty `want`.
bool valueIs(const CrashAnnotations& annotations, std::string_view key, std::string_view want) {
  const std::string* value = find(annotations, key);
  return value != nullptr && *value == want;
}

bool isHang(const CrashAnnotations& annotations) {
  return valueIs(annotations, "ANRDetected", "true");
}
bool isSimulated(const CrashAnnotations& annotations) {
  return valueIs(annotations, "IsSimulated", "True");
}

// The two skips the counters share; true when the crash is not counted.
bool skipsCounters(const CrashAnnotations& annotations) {
  // Without annotations nothing marks the crash as a hang or as simulated, so it is counted.
  if (annotations.empty()) return false;
  if (isHang(annotations)) {
    CRASHPAD_LOG(INFO) << kHangMessageCounters;
    return true;
  }
  if (isSimulated(annotations)) {
    CRASHPAD_LOG(INFO) << kSimulatedMessageCounters;
    return true;
  }
  return false;
}

// The annotations of the crash whose telemetry is produced on this thread
// after its client's release; null while the handler's dictionary holds
// them.
thread_local const CrashAnnotations* t_crashAnnotations = nullptr;

// The crash's annotations (the handler's dictionary, or those kept for its
// telemetry) through the crash-reason lookup's shape.
std::optional<std::string> handlerAnnotationLookup(void*, std::string_view name) {
  // An installed copy is the only source: a key it lacks is reported absent instead of being
  // looked up in the dictionary, which may by then hold the next crash's values.
  if (t_crashAnnotations != nullptr) {
    const std::string* value = find(*t_crashAnnotations, name);
    if (value == nullptr) return std::nullopt;
    return *value;
  }
  return crashpad::CrashpadInfo::instance()->simpleAnnotation(name);
}

// A crash's snapshot as its telemetry reads it: modules, annotations, the
// exception and the memory around it, without the threads' stacks, which
// would only make every crash that waits its turn heavier.
class TelemetrySnapshot final : public crashpad::ProcessSnapshot {
 public:
  explicit TelemetrySnapshot(const crashpad::ProcessSnapshot& crash) : ProcessSnapshot(crash) {
    for (crashpad::ThreadSnapshot& thread : threads_) thread.stack.clear();
  }
};

// The crash the sources of this thread's report keep, shared by them: the
// report is told by its snapshot and its id.
struct KeptCrash {
  // Only ever compared as an address, never read through, since the snapshot may be gone by the
  // next call. The report id beside it tells apart a later snapshot that happens to land at the
  // same address.
  const crashpad::ProcessSnapshot* original = nullptr;
  crashpad::UUID reportId;
  // Weak, so this entry does not keep a crash alive: once the last holder lets go, the lock fails
  // and the next call makes a new record.
  std::weak_ptr<const CrashForTelemetry> crash;
};
thread_local KeptCrash t_keptCrash;

// The cast is unchecked: `context` has to be the TelemetryEventReporter that
// sendAllCrashAttributes passes along with this function.
void setReporterField(void* context, std::string_view key, std::string_view value) {
  static_cast<TelemetryEventReporter*>(context)->setStringField(key, value);
}

// A decimal 64-bit number, as "user_id" is sent; a value that is none
// reads as its readable prefix (0 without one).
int64_t decimalValue(std::string_view text) { return crashpad::ParseAnnotationInteger(text); }

}  // namespace

// Returns a copy, so a caller's map stays as it was read even if the source changes while the
// telemetry is being sent.
CrashAnnotations readCrashAnnotations() {
  if (t_crashAnnotations != nullptr) return *t_crashAnnotations;
  return crashpad::CrashpadInfo::instance()->simpleAnnotations();
}

// Only the pointer is installed, so the map must outlive this scope. Scopes nest: the destructor
// puts back the pointer found here, and a null argument turns reads back to the handler's
// dictionary for the while.
ScopedCrashAnnotations::ScopedCrashAnnotations(const CrashAnnotations* annotations)
    : previous_(t_crashAnnotations) {
  t_crashAnnotations = annotations;
}

ScopedCrashAnnotations::~ScopedCrashAnnotations() { t_crashAnnotations = previous_; }

// The first call for a report copies what its telemetry needs; later calls on the same thread get
// that same record as long as someone still holds it.
std::shared_ptr<const CrashForTelemetry> keepCrashForTelemetry(
    const crashpad::ProcessSnapshot* snapshot) {
  // Locking first keeps the record alive through the comparison and the return. A null snapshot
  // never matches, so such a call makes a record of its own.
  if (std::shared_ptr<const CrashForTelemetry> kept = t_keptCrash.crash.lock())
    if (snapshot != nullptr && t_keptCrash.original == snapshot &&
        t_keptCrash.reportId == snapshot->ReportID())
      return kept;
  auto crash = std::make_shared<CrashForTelemetry>();
  // Copied now, while the source still holds this crash's values.
  crash->annotations = readCrashAnnotations();
  if (snapshot != nullptr) crash->snapshot = std::make_shared<TelemetrySnapshot>(*snapshot);
  const crashpad::UserStreamPhase* phase = crashpad::CurrentUserStreamPhase();
  if (phase != nullptr) crash->holdDeadline = phase->deadline;
  // The start is the moment the report's first source was asked, not this call, so a late source
  // gains no extra time. Without a phase the count starts here, on the same raw monotonic clock
  // that crashPathLeftMs reads.
  crash->firstSourceAtMs = phase ? phase->startedAtMs : platform::rawMonotonicMillis();
  t_keptCrash = {snapshot, snapshot ? snapshot->ReportID() : crashpad::UUID(), crash};
  return crash;
}

namespace {

// What is left of the crash path's deadline for `crash`.
long crashPathLeftMs(const CrashForTelemetry& crash) {
  // With the first source asked 3000 ms ago, 7000 is left; a hold deadline with 2000 to go lowers
  // that to 2000, and after 12000 ms the result is 0. std::clamp requires remainingMs() to be at
  // least 0. ScopedCrashForTelemetry makes the result the hold deadline of a new phase, so time
  // already spent is not granted again.
  const long elapsed = platform::rawMonotonicMillis() - crash.firstSourceAtMs;
  return std::clamp(static_cast<long>(kCrashPathDeadlineMs) - elapsed, 0L,
                    crash.holdDeadline.remainingMs());
}

}  // namespace

// Its client released, a crash's telemetry keeps the crash path's deadline
// it had while the client was held.
ScopedCrashForTelemetry::ScopedCrashForTelemetry(const CrashForTelemetry& crash)
    : annotations_(&crash.annotations),
      phase_(crashpad::HoldDeadline::FromNow(crashPathLeftMs(crash))) {}

// An empty result makes sendAllCrashAttributes leave the attribute out.
std::string trimCrashAttributeKey(std::string_view key) {
  return ZVT::trimAsciiBlanks(key).toString();
}

bool isWithheldCrashAttribute(std::string_view key) {
  return crashpad::IsSecretAnnotationKey(key) || key == "HttpProxy";
}

// --- TelemetryEventReporter --------------------------------------------------

TelemetryEventReporter::TelemetryEventReporter(const Telemetry::TelemetryRecord& config,
                                               uint32_t backends, int32_t sendType, bool blocking)
    : config_(config), backends_(backends), sendType_(sendType), blocking_(blocking) {}

// A copy is a reporter of the same configuration; an event under way stays
// with its crash.
TelemetryEventReporter::TelemetryEventReporter(const TelemetryEventReporter& other)
    : config_(other.config_),
      backends_(other.backends_),
      sendType_(other.sendType_),
      blocking_(other.blocking_) {}

// The event under way is dropped because it was built from the old configuration. The
// self-assignment test keeps that from discarding a reporter's own pending fields.
TelemetryEventReporter& TelemetryEventReporter::operator=(const TelemetryEventReporter& other) {
  if (this != &other) {
    config_ = other.config_;
    backends_ = other.backends_;
    sendType_ = other.sendType_;
    blocking_ = other.blocking_;
    event_.reset();
  }
  return *this;
}

TelemetryEventReporter::~TelemetryEventReporter() = default;

// The event comes into being with the first field, which is how send() can tell that there is
// nothing to send.
Telemetry::ZorvatTelemetryEvent& TelemetryEventReporter::event() {
  if (!event_) {
    auto event = std::make_unique<Telemetry::ZorvatTelemetryEvent>(config_, backends_);
    event->setSendType(sendType_);
    // Event ingest posts to "/<target>/pbe": the configuration's label.
    if (config_.label != nullptr) event->setEventTarget(config_.label);
    // Stored only once it is fully set up: if a step above throws, event_ stays empty and the next
    // field starts over.
    event_ = std::move(event);
  }
  return *event_;
}

void TelemetryEventReporter::setStringField(std::string_view key, std::string_view value) {
  event().addField(key, value);
}

void TelemetryEventReporter::setIntegerField(std::string_view key, int64_t value) {
  event().addField(key, value);
}

// False only when a blocking send did not complete in time. With no event there is nothing to do,
// and that counts as success.
bool TelemetryEventReporter::send() {
  if (!event_) return true;
  // The next crash starts a fresh event, whatever happens to this one.
  std::unique_ptr<Telemetry::ZorvatTelemetryEvent> event = std::move(event_);
  // Here true says that the send was started, not that it arrived.
  if (!blocking_) {
    event->send();
    return true;
  }
  Telemetry::BlockingSendWaiter waiter("TelemReporterGuard", "TelemetryReporter");
  // The callbacks go in before the send, so a completion that comes at once is not missed. Only
  // enabled backends are given one.
  if (event->isBackendEnabled(Telemetry::EventIngest))
    event->setEventIngestCallback(waiter.completion());
  if (event->isBackendEnabled(Telemetry::Points)) event->setPointsCallback(waiter.completion());
  event->send();
  // The budget of 5000 ms shrinks with the crash's deadline: with 2000 left the wait is at most
  // 2000, and with none left it is 0 although the event has already been handed off.
  if (waiter.wait(crashPathWaitMs(5000))) return true;
  FLOG_FMT(FLog::ErrorReporterImpl, FLog::LogSeverity::Warning,
           "[FLog::ErrorReporterImpl] Blocking send in ZorvatTelemetryReporter failed");
  return false;
}

// --- Counters ----------------------------------------------------------------

ZorvatCrashCounter::ZorvatCrashCounter(const Telemetry::CounterConfig& config, int32_t sendType,
                                       bool blocking)
    : counter_(config), blocking_(blocking) {
  counter_.setSendType(sendType);
}

// The text is meant for the log, so field values pass through the redaction; the counter's name
// and value are printed as they are.
std::string ZorvatCrashCounter::describe() const {
  std::string text = fmt::format("{} value={}", counter_.name(), counter_.getValue());
  for (const auto& [key, value] : counter_.getStringFields())
    fmt::format_to(std::back_inserter(text), " {}={}", key,
                   crashpad::RedactAnnotationValue(key, value));
  return text;
}

// ProduceStreamData calls this once for each module that has annotations, so modules sharing a key
// each pass their value to addField, in module order.
void ZorvatCrashCounter::addAnnotations(const CrashAnnotations& annotations) {
  if (isSimulated(annotations)) return;
  if (valueIs(annotations, "IsProcessTainted", "True"))
    counter_.addField("IsProcessTainted", std::string_view("True"));
  // A key that is absent adds no field, while one present with an empty value is still added.
  static constexpr std::array<std::string_view, 5> kCopied = {"RolloutSessionId", "ZvtCrashReason",
                                                              "ServerType", "TKZaaSApplication",
                                                              "TKZaaSApplicationIsInternal"};
  for (const std::string_view key : kCopied)
    if (const std::string* value = find(annotations, key))
      counter_.addField(key, std::string_view(*value));
}

void ZorvatCrashCounter::setField(std::string_view key, std::string_view value) {
  counter_.addField(key, value);
}

bool ZorvatCrashCounter::send() {
  if (!blocking_) {
    counter_.send();
    return true;
  }
  Telemetry::BlockingSendWaiter waiter("CrashCounterGuard", "CrashCounterSend");
  counter_.send(waiter.completion());
  // The wait draws on the same deadline as the crash's other sends, so a stalled send before this
  // one leaves it less time, or none.
  if (!waiter.wait(crashPathWaitMs(5000)))
    FLOG_FMT(FLog::ErrorReporterImpl, FLog::LogSeverity::Warning,
             "[FLog::ErrorReporterImpl] Blocking send in ZorvatCrashCounter failed");
  return true;
}

// --- Sources -----------------------------------------------------------------

void produceCrashTelemetry(TelemetryEventReporter& reporter,
                           const crashpad::ProcessSnapshot* snapshot) {
  CRASHPAD_LOG(INFO) << "User callback reports event : " << reporter.eventName();
  // The event name alone picks the branch: every name but this one gets the full set of
  // attributes.
  if (std::string_view(reporter.eventName()) == "VantrySessionLengthSummary")
    reportSessionLength(reporter, readCrashAnnotations());
  else
    sendAllCrashAttributes(reporter, snapshot, &trimCrashAttributeKey);
}

void reportSessionLength(TelemetryEventReporter& reporter, const CrashAnnotations& annotations) {
  if (annotations.empty()) return;
  if (isHang(annotations)) {
    CRASHPAD_LOG(INFO) << "This event is a hang, not a crash. We skip reporting session end as "
                          "the session may continue.";
    return;
  }
  // Each name is struck off once found, so the loop can stop early when all four are in. Fields
  // are added in the order of the annotations, not of this list.
  std::vector<std::string_view> wanted = {"TotalSessionTime", "ActiveSessionTime", "vantrySid",
                                          "clientId"};
  for (const auto& [key, value] : annotations) {
    if (wanted.empty()) break;
    const auto it = std::find(wanted.begin(), wanted.end(), key);
    if (key.empty() || it == wanted.end()) continue;
    CRASHPAD_LOG(INFO) << "add " << key << "=" << crashpad::RedactAnnotationValue(key, value);
    reporter.setStringField(key, value);
    // Comes last in the loop body because erasing invalidates `it`.
    wanted.erase(it);
  }
  // If none of the wanted keys was there and no event was pending, this sends nothing.
  reporter.send();
}

void sendAllCrashAttributes(TelemetryEventReporter& reporter,
                            const crashpad::ProcessSnapshot* snapshot,
                            const CrashAttributeFilter& filter) {
  const CrashAnnotations annotations = readCrashAnnotations();
  // Empty annotations do not end the report: the snapshot below can still supply rollout blocks, a
  // crash reason and extension fields.
  if (annotations.empty()) {
    CRASHPAD_LOG(WARNING)
        << "The crashpad::SimpleStringDictionary is empty. No attributes to send.";
  } else {
    CRASHPAD_LOG(INFO) << "User callback gets Module attributes:";
    for (const auto& [key, value] : annotations) {
      if (key.empty()) continue;
      // Without a filter the key is its own name. The withholding test below looks at both, since
      // a key such as "HttpProxy " with a trailing blank matches only after trimming.
      const std::string name = filter ? filter(key) : key;
      if (name.empty()) {
        CRASHPAD_LOG(INFO) << "!Filtered out: " << key;
        continue;
      }
      // Secrets and the proxy never leave the handler; the line shows that
      // the key was there, not what it held.
      if (isWithheldCrashAttribute(key) || isWithheldCrashAttribute(name)) {
        CRASHPAD_LOG(INFO) << "!Filtered out: " << key << "=" << ZVT::kRedactionMark;
        continue;
      }
      CRASHPAD_LOG(INFO) << "Add attribute: " << key << " as " << name << "=" << value;
      // The test is on the key as stored, while the number goes out under the filtered name.
      if (key == "user_id")
        reporter.setIntegerField(name, decimalValue(value));
      else
        reporter.setStringField(name, value);
    }
  }

  if (snapshot != nullptr) {
    for (const crashpad::ModuleSnapshot& module : snapshot->Modules()) {
      for (const crashpad::AnnotationObjectSnapshot& object : module.annotationObjects) {
        // Other annotation types are passed over before their value is used, as the field is sent
        // as text.
        if (object.type != crashpad::kAnnotationTypeString) continue;
        if (object.name != "RolloutFlagsInControl" && object.name != "RolloutFlagsInVariant")
          continue;
        CRASHPAD_LOG(INFO) << "User callback gets string block: " << object.name;
        reporter.setStringField(object.name, object.value);
      }
    }
    // The lookup reads the same source as readCrashAnnotations, so the reason belongs to the crash
    // whose attributes were just added. It ignores its context, hence the null.
    if (const std::optional<std::string> reason =
            CrashReport::deriveCrashReason(&handlerAnnotationLookup, nullptr, *snapshot))
      reporter.setStringField(CrashReport::kCrashReasonKey, *reason);
    const CrashReport::ProcessSnapshotView view(*snapshot);
    // Extensions write into the same event through setReporterField, so they have to run before
    // the send below.
    CrashReport::runCrashHandlerExtensions(view, &setReporterField, &reporter);
  }

  reporter.send();
}

// The snapshot parameter is unnamed because these counters depend on the annotations alone.
void produceCrashTelemetry(ZorvatEphemeralCounter<Telemetry::EphemeralCounter>& counter,
                           const crashpad::ProcessSnapshot*) {
  const CrashAnnotations annotations = readCrashAnnotations();
  if (skipsCounters(annotations)) return;
  sendCommonCrashCounters(counter, annotations);
}

void sendCommonCrashCounters(ZorvatEphemeralCounter<Telemetry::EphemeralCounter>& counter,
                             const CrashAnnotations& annotations) {
  // Tested here as well, since this function can be called directly with annotations that have not
  // been through skipsCounters.
  if (isSimulated(annotations)) {
    CRASHPAD_LOG(INFO) << "Crash is simulated, not sending counter";
    return;
  }
  // One counter object is renamed and sent again for each variant, so the caller's counter ends up
  // with the last name reported.
  const auto report = [&counter](const std::string& name) {
    counter.setName(name);
    CRASHPAD_LOG(INFO) << "ZorvatEphemeralCounter report : " << counter.describe();
    counter.send();
  };
  const std::string base = crashCounterName;
  // The base name goes out for every crash that gets this far, the variants only when their
  // annotation is there. With the base "TestCrashCounter", a tainted process, AppVersion 1.2 and
  // channel beta, the names are "TestCrashCounter", "TestCrashCounter-Tainted",
  // "TestCrashCounter-1.2" and "TestCrashCounter-Channel-beta".
  report(base);
  if (valueIs(annotations, "IsProcessTainted", "true")) report(base + "-Tainted");
  if (const std::string* version = find(annotations, "AppVersion")) report(base + "-" + *version);
  if (const std::string* channel = find(annotations, "ZorvatChannel"))
    report(base + "-Channel-" + *channel);
}

void produceCrashTelemetry(ZorvatCrashCounter& prototype, const crashpad::ProcessSnapshot*) {
  const CrashAnnotations annotations = readCrashAnnotations();
  if (skipsCounters(annotations)) return;
  // Fields are added to a copy, so one crash's version or channel does not linger in the prototype
  // for the next.
  ZorvatCrashCounter counter = prototype;
  // The counter keeps its configured name and carries crashCounterName as a field value, where the
  // ephemeral counters use it as their name.
  counter.setField("crashCounter", crashCounterName);
  if (valueIs(annotations, "IsProcessTainted", "true"))
    counter.setField("IsProcessTainted", "true");
  if (const std::string* version = find(annotations, "AppVersion"))
    counter.setField("AppVersion", *version);
  if (const std::string* channel = find(annotations, "ZorvatChannel"))
    counter.setField("ZorvatChannel", *channel);
  CRASHPAD_LOG(INFO) << "ZorvatCrashCounter report : " << counter.describe();
  counter.send();
}

// Works in two passes, first adding the annotations of all modules to the reporters and then
// sending, so a counter leaves with the fields of every module. The null result adds no stream to
// the minidump.
std::unique_ptr<crashpad::MinidumpUserExtensionStreamDataSource>
TelemetryProducer::ProduceStreamData(crashpad::ProcessSnapshot* processSnapshot) {
  // Declared outside the try block so that it bounds every send below and the former deadline
  // returns on each way out.
  ScopedCrashPathDeadline deadline;
  try {
    if (processSnapshot != nullptr)
      for (const crashpad::ModuleSnapshot& module : processSnapshot->Modules()) {
        if (module.simpleAnnotations.empty()) continue;
        for (const auto& reporter : reporters_)
          if (reporter) reporter->addAnnotations(module.simpleAnnotations);
      }
    // An exception from one reporter ends the loop, so those after it are not sent for this crash.
    for (const auto& reporter : reporters_) {
      if (!reporter) continue;
      CRASHPAD_LOG(INFO) << "ZorvatCrashCounter reports " << reporter->describe();
      reporter->send();
    }
  } catch (...) {
    // Telemetry never stops the minidump.
  }
  return nullptr;
}

// Each call builds new sources, owned by the returned list. The final `true` makes the two event
// reporters and the crash counter wait for their sends; the ephemeral counter is built from its
// configuration alone.
crashpad::UserStreamDataSources makeCrashTelemetryDataSources() {
  using EventReporter = ZorvatTelemetryReporter<Telemetry::EventIngest | Telemetry::Points>;
  using EphemeralCounter = ZorvatEphemeralCounter<Telemetry::EphemeralCounter>;
  crashpad::UserStreamDataSources sources;
  sources.push_back(std::make_unique<UserDataCB<Producer<EventReporter>>>(Producer<EventReporter>(
      EventReporter(crashAttributesEventConfig, kCrashTelemetrySendType, true))));
  sources.push_back(std::make_unique<UserDataCB<Producer<EventReporter>>>(Producer<EventReporter>(
      EventReporter(sessionLengthEventConfig, kCrashTelemetrySendType, true))));
  sources.push_back(std::make_unique<UserDataCB<Producer<EphemeralCounter>>>(
      Producer<EphemeralCounter>(EphemeralCounter(crashEphemeralCounterConfig))));
  sources.push_back(
      std::make_unique<UserDataCB<Producer<ZorvatCrashCounter>>>(Producer<ZorvatCrashCounter>(
          ZorvatCrashCounter(crashCounterConfig, kCrashTelemetrySendType, true))));
  return sources;
}

}  // namespace ZVT
