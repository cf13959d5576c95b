/*
 * Connects the Crashpad handler process to the program's logging, crash reporting, telemetry and
 * session tracking. Crash data arrives as annotations, exception codes or a snapshot and leaves as
 * a reason name, a fault address or fields set by registered extensions. Session tracking follows
 * one client process: the session start or a crash records its id, and later writes for an upload
 * result or the session's end are checked against that record. Those writes share one path that
 * takes a lock file, opens the client's storage, changes it and flushes it within the crash path's
 * deadline. Telemetry sends block for a bounded time, and most failures are logged or swallowed so
 * that crash handling carries on.
 */
#include "crashhandler/crashpad_callback.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/crash_annotation_target.h"
#include "analytics/inferred_crash.h"
#include "analytics/influx_points.h"
#include "analytics/mem_prof_storage.h"
#include "base/runtime/global_state.h"
#include "base/runtime/system_util.h"
#include "base/flags/flog.h"
#include "base/flags/log_manager.h"
#include "base/runtime/command_line.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/shared_alloc.h"
#include "crashhandler/crash_path_deadline.h"
#include "crashhandler/handler/crash_report_exception_handler.h"
#include "crashhandler/handler/handler_annotations.h"
#include "crashreport/annotation_redaction.h"
#include "crashreport/crashpad_info.h"
#include "crashreport/crashpad_info_layout.h"
#include "crashreport/process_snapshot.h"
#include "platform/process/pidfd.h"
#include "platform/process/process_info.h"
#include "telemetry/blocking_send_waiter.h"
#include "telemetry/events.h"

ZVT_FLOG(CrashpadHandlerLog, 6, 4)

namespace ZVT::CrashReport {

// --- Logging -----------------------------------------------------------------

namespace {

// The handler that was in place before the bridge, null when there was none. The bridge forwards
// each message to it.
std::atomic<crashpad::LogMessageHandler> g_keptLogHandler{nullptr};
TVQ::OnceFlag g_loggingOnce{0};

}  // namespace

// The result is the program's log level. A severity above the named ones falls through the switch
// and counts as Error, so an unknown value is not hidden among the informational lines.
uint8_t logLevelForCrashpadSeverity(crashpad::LogSeverity severity) {
  // The verbose levels lie below INFO, so one comparison covers them without a case for each.
  if (severity < crashpad::LOG_SEVERITY_INFO) return FLog::LogSeverity::Verbose;
  switch (severity) {
    case crashpad::LOG_SEVERITY_INFO:
      return FLog::LogSeverity::Info;
    case crashpad::LOG_SEVERITY_WARNING:
      return FLog::LogSeverity::Warning;
    case crashpad::LOG_SEVERITY_ERROR:
      return FLog::LogSeverity::Error;
    case crashpad::LOG_SEVERITY_FATAL:
      return FLog::LogSeverity::Critical;
  }
  return FLog::LogSeverity::Error;
}

// Returning false tells the library that the message was not consumed, so its own output still
// happens. The kept handler's return value is ignored for the same reason.
bool crashpadLogMessageBridge(crashpad::LogSeverity severity, const char* file, int line,
                              size_t messageStart, const std::string& text) {
  const uint8_t level = logLevelForCrashpadSeverity(severity);
  std::string_view message(text);
  // Only the view gets shorter: "x\r\n" is logged on the channel as "x". The kept handler receives
  // the untouched text, for which messageStart is still the right offset.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
    message.remove_suffix(1);
  try {
    FLOG_FMT(FLog::CrashpadHandlerLog, level, "[FLog::CrashpadHandlerLog] {}", message);
  } catch (...) {
    // A message that cannot be logged on the channel still reaches the
    // library's own output below.
  }
  // One load serves both the test and the call, so a concurrent store cannot change the pointer
  // between them.
  if (const crashpad::LogMessageHandler kept = g_keptLogHandler.load())
    kept(severity, file, line, messageStart, text);
  return false;
}

void setupCrashHandlerLogging() {
  // A second run would get the bridge back as the previous handler and keep it, after which the
  // bridge would call itself without end. It would also append the suffix to the log file id
  // again.
  TVQ::callOnce(g_loggingOnce, [] {
    // The id changes before the observers are installed, so they start with the suffixed one: an
    // id "abc" becomes "abc_CrashHandler".
    const std::string id = std::string(Log::getLogFileId()) + "_CrashHandler";
    Log::setLogFileId(id.data(), id.size());
    try {
      Log::installNativeLogObservers();
    } catch (const std::exception& error) {
      // Without a log folder the lines still go to the other sinks; the
      // bridge matters more than the file.
      FLOG_FMT(FLog::CrashpadHandlerLog, FLog::LogSeverity::Warning,
               "[FLog::CrashpadHandlerLog] Log files unavailable: {}", error.what());
    }
    g_keptLogHandler.store(crashpad::SetLogMessageHandler(&crashpadLogMessageBridge));
    FLOG_FMT(FLog::CrashpadHandlerLog, FLog::LogSeverity::Info,
             "[FLog::CrashpadHandlerLog] Crashpad handler logging initialized");
  });
}

// --- Annotation test ---------------------------------------------------------

bool isHandlerAnnotationTrue(std::string_view name) {
  // An absent annotation reads as false. The match is exact and in lower case, so "True" and "1"
  // are false too; deriveCrashReason tests its own switch against "True" instead.
  const std::optional<std::string> value =
      crashpad::CrashpadInfo::instance()->simpleAnnotation(name);
  return value && *value == "true";
}

// --- Crash reasons -----------------------------------------------------------

namespace {

constexpr char kPrefix[] = "NATIVE-";
constexpr char kSimulated[] = "NATIVE-Simulated";

// The code is 64 bits wide so that Windows status values stay positive: 0xC0000005 is 3221225477
// here. A caller that sign-extends a 32-bit status passes -1073741819 instead and finds no entry.
struct CodeName {
  int64_t code;
  const char* name;
};

// crashReasonName tests its special Mach codes before it searches this table, so a special code
// wins over an entry with the same number. Codes 0 and 10 share one name and cannot be told apart
// in the reason.
constexpr CodeName kMachNames[] = {
    {0, "EXC_CRASH"},     {1, "EXC_BAD_ACCESS"}, {2, "EXC_BAD_INSTRUCTION"}, {3, "EXC_ARITHMETIC"},
    {4, "EXC_EMULATION"}, {5, "EXC_SOFTWARE"},   {6, "EXC_BREAKPOINT"},      {10, "EXC_CRASH"},
    {11, "EXC_RESOURCE"}, {12, "EXC_GUARD"},
};

// The signal numbers of the platform whose exceptions carry them (14 has no
// name there).
constexpr CodeName kMachSignalNames[] = {
    {1, "SIGHUP"},   {2, "SIGINT"},  {3, "SIGQUIT"},  {4, "SIGILL"},   {5, "SIGTRAP"},
    {6, "SIGABRT"},  {7, "SIGEMT"},  {8, "SIGFPE"},   {9, "SIGKILL"},  {10, "SIGBUS"},
    {11, "SIGSEGV"}, {12, "SIGSYS"}, {13, "SIGPIPE"}, {15, "SIGTERM"},
};

// These numbers differ from the Mach table's: SIGBUS is 7 here and 10 there, SIGSYS is 31 here and
// 12 there. The two tables therefore cannot be merged.
constexpr CodeName kSignalNames[] = {
    {1, "SIGHUP"},   {2, "SIGINT"},   {3, "SIGQUIT"}, {4, "SIGILL"},  {5, "SIGTRAP"},
    {6, "SIGABRT"},  {7, "SIGBUS"},   {8, "SIGFPE"},  {9, "SIGKILL"}, {11, "SIGSEGV"},
    {13, "SIGPIPE"}, {15, "SIGTERM"}, {31, "SIGSYS"},
};

// Codes are written as unsigned 32-bit values, and crashReasonName prints one that is not listed
// in hexadecimal.
constexpr CodeName kWindowsNames[] = {
    {0x40000015, "STATUS_FATAL_APP_EXIT"},
    {0x80000003, "EXCEPTION_BREAKPOINT"},
    {0x80000004, "EXCEPTION_SINGLE_STEP"},
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
    {0xC0000417, "STATUS_INVALID_CRUNTIME_PARAMETER"},
    {0xC0000420, "STATUS_ASSERTION_FAILURE"},
    {0xC0000602, "STATUS_FAIL_FAST_EXCEPTION"},
    {0xE06D7363, "EXCEPTION_THROWN_FROM_CPP"},
};

// Scans in table order and returns the first match, or null when the code is not listed. The
// tables are short enough for a linear search, and they need not be sorted.
template <size_t N>
const char* findName(const CodeName (&table)[N], int64_t code) {
  for (const CodeName& entry : table)
    if (entry.code == code) return entry.name;
  return nullptr;
}

// The name must not be null, so callers test the result of findName first.
std::string named(const char* name) { return std::string(kPrefix) + name; }

// With kSignalNames, 11 gives "NATIVE-SIGSEGV" and the unlisted 12 gives "NATIVE-SIG12", so an
// unknown signal still yields a distinct reason.
template <size_t N>
std::string signalName(const CodeName (&table)[N], int64_t number) {
  if (const char* name = findName(table, number)) return named(name);
  return fmt::format("{}SIG{}", kPrefix, number);
}

}  // namespace

// The family decides how the code is read, since the same number means different things in each.
// The info value matters for just one Mach code and is ignored elsewhere.
std::string crashReasonName(int family, int64_t code, int64_t info) {
  switch (family) {
    case kCrashReasonMachException:
      // For this code the signal number travels in info and belongs to the Mach platform: 10
      // becomes "NATIVE-SIGBUS", while 10 in the signal family has no name.
      if (code == kMachExceptionSignal) return signalName(kMachSignalNames, info);
      if (code == kMachExceptionNSException) return named("NSException");
      if (code == kMachExceptionSimulated) return kSimulated;
      if (const char* name = findName(kMachNames, code)) return named(name);
      return fmt::format("{}MACH-0x{:X}", kPrefix, code);
    case kCrashReasonSignal:
      if (code == kSignalSimulated) return kSimulated;
      return signalName(kSignalNames, code);
    case kCrashReasonWindowsStatus:
      if (code == kWindowsStatusSimulated) return kSimulated;
      if (const char* name = findName(kWindowsNames, code)) return named(name);
      // Padded to eight digits, so 0x1234 gives "NATIVE-0x00001234".
      return fmt::format("{}0x{:08X}", kPrefix, code);
    default:
      return "Unknown";
  }
}

// Adapts a map to the AnnotationLookup signature. The context must point to a map of exactly this
// type, because the cast cannot check it; a null context behaves like an empty map. The value is
// returned as a copy, so it does not depend on the map's lifetime.
std::optional<std::string> mapAnnotationLookup(void* context, std::string_view name) {
  if (context == nullptr) return std::nullopt;
  const auto& annotations = *static_cast<const std::map<std::string, std::string>*>(context);
  // The map's default comparison takes std::string keys, hence the temporary built from the view.
  const auto it = annotations.find(std::string(name));
  if (it == annotations.end()) return std::nullopt;
  return it->second;
}

// Returns a reason only when the feature is switched on and no reason has been set yet. An empty
// result means that the caller has nothing to add, and failures end the same way.
std::optional<std::string> deriveCrashReason(AnnotationLookup lookup, void* context, int family,
                                             int64_t code, int64_t info, bool hasException) {
  if (lookup == nullptr) return std::nullopt;
  try {
    const std::optional<std::string> enabled = lookup(context, kDeriveCrashReasonAnnotation);
    if (!enabled || *enabled != "True") return std::nullopt;
    // Presence alone counts, so even an empty existing reason is left in place.
    if (lookup(context, kCrashReasonKey)) return std::nullopt;
    // A report without an exception gets its own fixed reason; its code and info are not looked
    // at.
    if (!hasException) return std::string(kNoExceptionCrashReason);
    return crashReasonName(family, code, info);
  } catch (...) {
    // A lookup that fails, or no memory for the name: the crash is reported
    // without a derived reason.
    return std::nullopt;
  }
}

std::optional<std::string> deriveCrashReason(AnnotationLookup lookup, void* context,
                                             const crashpad::ProcessSnapshot& snapshot) {
  const std::optional<crashpad::ExceptionSnapshot>& exception = snapshot.Exception();
  // The family and the zeros are placeholders, since hasException is false and crashReasonName is
  // not reached.
  if (!exception) return deriveCrashReason(lookup, context, kCrashReasonSignal, 0, 0, false);
  // The signal number goes in as the code and the signal's own code as info, which the signal
  // family does not use.
  return deriveCrashReason(lookup, context, kCrashReasonSignal, exception->signo, exception->code,
                           true);
}

// --- Crash view --------------------------------------------------------------

std::optional<uint64_t> machFaultAddress(int64_t type, const std::vector<uint64_t>& codes,
                                         uint64_t exceptionAddress) {
  // The codes hold the exception type first, then its code, then its subcode. For a bad access the
  // address is the third element, while for a signal it comes from exceptionAddress and the codes
  // merely decide whether it can be believed.
  constexpr int64_t kBadAccess = 1;
  if (type == kBadAccess) {
    // An address of zero is treated as not known, as is a list too short to hold one.
    if (codes.size() < 3 || codes[2] == 0) return std::nullopt;
    // When the first code is 10, listed above as EXC_CRASH, the second packs other data above the
    // kind, which sits in the low 20 bits: 0xB100001 masked with 0xFFFFF gives 1.
    const uint64_t kind = codes[0] == 10 ? (codes[1] & 0xFFFFF) : codes[1];
    if (kind == 1 || kind == 2) return codes[2];
    return std::nullopt;
  }
  if (type == kMachExceptionSignal) {
    if (exceptionAddress == 0 || codes.size() < 3) return std::nullopt;
    const uint64_t signal = codes[1];
    const uint64_t signalCode = codes[2];
    // Signal 11 qualifies with code 1 or 2, signal 10 with code 2 alone. Signal 10 with code 1
    // gives no address even though exceptionAddress is set.
    if ((signal == 11 && (signalCode == 1 || signalCode == 2)) || (signal == 10 && signalCode == 2))
      return exceptionAddress;
  }
  return std::nullopt;
}

// The signal and its code must denote a bad memory access, because for other signals the address
// field need not be an address that was touched. Zero counts as no address.
std::optional<uint64_t> signalFaultAddress(uint32_t signo, int32_t code, uint64_t address) {
  if (address == 0 || !crashpad::IsBadAccessSignal(signo, code)) return std::nullopt;
  return address;
}

// Empty when the snapshot holds no exception, and otherwise subject to the rules of
// signalFaultAddress.
std::optional<uint64_t> ProcessSnapshotView::faultAddress() const {
  const std::optional<crashpad::ExceptionSnapshot>& exception = snapshot_.Exception();
  if (!exception) return std::nullopt;
  return signalFaultAddress(exception->signo, static_cast<int32_t>(exception->code),
                            exception->address);
}

// Modules are searched in snapshot order and the first match wins, so a later module's annotation
// of the same name is not seen. Objects of another type are passed over even if the name fits.
std::optional<std::string> ProcessSnapshotView::findStringAnnotation(std::string_view name) const {
  for (const crashpad::ModuleSnapshot& module : snapshot_.Modules())
    for (const crashpad::AnnotationObjectSnapshot& object : module.annotationObjects)
      if (object.type == crashpad::kAnnotationTypeString && object.name == name)
        return object.value;
  return std::nullopt;
}

// --- Extensions --------------------------------------------------------------

namespace {

using ExtensionList =
    std::vector<CrashHandlerExtension, DefaultArenaAllocator<CrashHandlerExtension>>;

// The mutex guards the list, whose order is the order in which extensions run.
struct ExtensionRegistry {
  TVQ::Mutex mutex{"CrashHandlerExtensions"};
  ExtensionList extensions;
};

// Created on first use, so registration works from static initializers whatever their order. It is
// not destroyed at exit, so it stays usable while other static objects go away.
ExtensionRegistry& extensionRegistry() {
  static ExtensionRegistry* registry = new ExtensionRegistry;
  return *registry;
}

}  // namespace

// Null and repeated registrations are ignored, so each extension runs once per crash however often
// it is registered.
void registerCrashHandlerExtension(CrashHandlerExtension extension) {
  if (extension == nullptr) return;
  ExtensionRegistry& registry = extensionRegistry();
  std::lock_guard<TVQ::Mutex> lock(registry.mutex);
  if (std::find(registry.extensions.begin(), registry.extensions.end(), extension) ==
      registry.extensions.end())
    registry.extensions.push_back(extension);
}

// One extension that throws does not keep the others from running. The mutex is released before
// the first call; an extension registered during the run is not in the copy and first runs the
// next time.
void runCrashHandlerExtensions(const ICrashSnapshot& view, CrashFieldSetter setter, void* context) {
  std::vector<CrashHandlerExtension> extensions;
  try {
    ExtensionRegistry& registry = extensionRegistry();
    std::lock_guard<TVQ::Mutex> lock(registry.mutex);
    // Run on a copy, so that an extension may register another.
    extensions.assign(registry.extensions.begin(), registry.extensions.end());
  } catch (...) {
    // Without a copy, for instance when memory is short, no extension runs and the crash report
    // goes on without their fields.
    return;
  }
  for (const CrashHandlerExtension extension : extensions) {
    try {
      extension(view, setter, context);
    } catch (...) {
      try {
        FLOG_FMT(FLog::Error, FLog::LogSeverity::Error,
                 "[FLog::Error] Crash handler extension threw, continuing with the remaining "
                 "extensions");
      } catch (...) {
        // A sink that fails must not stop the remaining extensions either.
      }
    }
  }
}

// --- Blocking sends ----------------------------------------------------------

bool sendEventBlocking(Telemetry::IZorvatTelemetryEvent& event, int seconds) {
  // The waiter's completions are attached before send, so a backend that finishes at once is still
  // counted. A backend that is not enabled gets no callback, since nothing would ever complete it.
  Telemetry::BlockingSendWaiter waiter("CrashpadHookGuard", "CrashpadCallback");
  if (event.isBackendEnabled(Telemetry::EventIngest))
    event.setEventIngestCallback(waiter.completion());
  if (event.isBackendEnabled(Telemetry::Points)) event.setPointsCallback(waiter.completion());
  event.send();
  // The wait is asked for in milliseconds, so 5 seconds becomes 5000, and is bounded by the crash
  // path's deadline. The seconds must not exceed 2147483, or the product leaves the range of int.
  return waiter.wait(crashPathWaitMs(seconds * 1000));
}

// --- Arguments ---------------------------------------------------------------

bool removeCrashHandlerArguments(int& argc, char** argv) {
  // The array is edited in place and argc is passed by reference so that the caller sees the new
  // count. The result tells whether such an argument was present.
  return removeArgumentsWithPrefix(argc, argv, "--crashHandler") != nullptr;
}

// --- Client holder -----------------------------------------------------------

namespace {

// Owns the client through a raw pointer, because ownership changes by atomic exchange. Whoever
// takes a pointer out by exchange must delete it.
std::atomic<CrashHandlerClient*> g_client{nullptr};

// The pointer is cleared before the delete, so the client's destructor already sees no held client
// and a second call deletes null, which does nothing.
void releaseCrashHandlerClient() { delete g_client.exchange(nullptr); }

// The holder is released at exit whether or not anything ever set it.
[[maybe_unused]] const int g_clientRelease = std::atexit(&releaseCrashHandlerClient);

// The session analytics' annotations reach the held client, while one is
// held; without one they are dropped.
void annotateHeldClient(int code, std::string_view text) {
  if (CrashHandlerClient* client = getCrashHandlerClient()) client->onSessionEvent(code, text);
}

// Runs during static initialization, so the target is in place without a setup call. The variable
// exists to trigger that.
[[maybe_unused]] const bool g_annotationTargetInstalled = [] {
  setCrashAnnotationTarget(&annotateHeldClient);
  return true;
}();

}  // namespace

// The pointer is borrowed: it stays valid until the next setCrashHandlerClient or the release at
// exit. Callers must not delete it or keep it across either.
CrashHandlerClient* getCrashHandlerClient() { return g_client.load(); }

void setCrashHandlerClient(std::unique_ptr<CrashHandlerClient> client) {
  // The new client is visible before the old one is destroyed. Passing null drops the current
  // client and leaves none.
  delete g_client.exchange(client.release());
}

}  // namespace ZVT::CrashReport

namespace ZVT {

// --- Sentry upload event -----------------------------------------------------

const Telemetry::EventConfig<Telemetry::Points> sentryUploadEventConfig{
    {"SentryUpload", "default", nullptr}};

// Blocks the calling thread for up to 5 seconds. The numbers are sent each time, while the
// optional texts are left out when empty, so a missing field means that the value was not known.
void reportSentryUploadTelemetry(const SentryUploadOutcome& outcome) {
  bool completed = false;
  try {
    Telemetry::ZorvatTelemetryEvent event(sentryUploadEventConfig);
    event.setEventTarget(sentryUploadEventConfig.label);
    event.addField("outcome", std::string_view(outcome.outcome));
    event.addField("statusCode", int64_t{outcome.statusCode});
    event.addField("httpErrorCode", int64_t{outcome.httpErrorCode});
    event.addField("dumpSizeBytes", int64_t{outcome.dumpSizeBytes});
    if (!outcome.sentryError.empty())
      event.addField("sentryError", std::string_view(outcome.sentryError));
    if (!outcome.channel.empty()) event.addField("channel", std::string_view(outcome.channel));
    if (!outcome.release.empty()) event.addField("release", std::string_view(outcome.release));
    completed = CrashReport::sendEventBlocking(event, 5);
  } catch (...) {
    // Telemetry never stops an upload: a failure reads as a send that did
    // not complete.
  }
  // Stands outside the try block, so a thrown exception and a send that timed out lead to the same
  // warning.
  if (!completed) CRASHPAD_LOG(WARNING) << "Blocking send on Sentry upload telemetry failed";
}

}  // namespace ZVT

// --- Session tracking ----------------------------------------------------------

namespace ZVT::Detail {

namespace {

// The switches name annotations that must read "true" for their part of the tracking to run. Each
// is tested where it is used, so one can be on without the others.
constexpr char kStateSwitch[] = "ShouldAddCrashHandlerStateToSessionTracking";
constexpr char kMemorySwitch[] = "ShouldAddCrashHandlerMemoryStatsToSessionTracking";
constexpr char kReportSwitch[] = "ShouldSendSessionTrackingReport";
constexpr char kPidAnnotation[] = "PID";
constexpr char kUniqueIdAnnotation[] = "UniqueId";
constexpr char kEmptyPidForState[] = "The PID attribute is empty. Cannot add to session state.";
constexpr char kEmptyPidForUpload[] =
    "The PID attribute is empty. Cannot send session tracking data.";

// The budget of one session-tracking write on the exception server's
// thread: the lock, the load and the flush start only while it lasts.
constexpr int32_t kTrackingBudgetMs = 5000;

// The client this handler tracks: the process whose id the session start
// or a crash confirmed, and a handle on it that tells whether that very
// process has ended since.
struct TrackedClient {
  // Id and handle change together under this mutex. An id of 0 means that no client is tracked.
  TVQ::Mutex mutex{"SessionTrackingClientGuard"};
  int64_t pid = 0;                 // under mutex
  platform::ProcessHandle handle;  // under mutex
};

TrackedClient& trackedClient() {
  static TrackedClient* client = new TrackedClient;
  return *client;
}

void trackClient(int64_t pid) {
  TrackedClient& client = trackedClient();
  std::lock_guard<TVQ::Mutex> lock(client.mutex);
  // A valid handle for the same id is kept. Opening again could attach to a newer process that has
  // taken over the id, and mayWriteLater could then no longer tell that the client had ended.
  if (client.pid == pid && client.handle.valid()) return;
  client.pid = pid;
  // If the open fails the id is still recorded, and the next call for it tries again because the
  // handle is not valid.
  client.handle = platform::ProcessHandle::open(pid);
}

// The "PID" decimal text as a process id; 0 for anything unreadable.
int64_t parseProcessId(std::string_view text) {
  // INT32_MAX has ten digits, so longer texts cannot fit. Ten digits reach at most 9999999999,
  // which cannot overflow the 64-bit sum below.
  if (text.empty() || text.size() > 10) return 0;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  // Rejects ten-digit values beyond the process id range: 4294967295 gives 0, the same result as
  // unreadable text.
  return value <= INT32_MAX ? value : 0;
}

// Whether a write for `pid` after the crash (an upload result, the
// session's end) may go to the session file of that id.
bool mayWriteLater(int64_t pid) {
  // The answer rests on two checks: the id must be the tracked one, and it must not have passed to
  // another process. A client that has ended is still accepted, since its upload result usually
  // comes after its death.
  TrackedClient& client = trackedClient();
  std::lock_guard<TVQ::Mutex> lock(client.mutex);
  if (client.pid != pid) {
    CRASHPAD_LOG(WARNING) << "Session tracking: pid " << pid
                          << " is not a client of this handler; nothing written";
    return false;
  }
  // A timeout of 0 asks without waiting.
  if (client.handle.valid() && client.handle.waitExited(0)) {
    // Opening by number finds whoever holds the id now. If nobody does, or that process has ended
    // as well, the session file is still the client's and may be written.
    platform::ProcessHandle now = platform::ProcessHandle::open(pid);
    if (now.valid() && !now.waitExited(0)) {
      CRASHPAD_LOG(WARNING) << "Session tracking: client " << pid
                            << " has ended and another process has its id; its session file is "
                               "not ours, nothing written";
      return false;
    }
  }
  return true;
}

bool deadlinePassed() {
  // A positive answer means that part of the budget is left. Callers ask again before each slow
  // step, because the previous one may have used it up.
  if (crashPathWaitMs(kTrackingBudgetMs) > 0) return false;
  CRASHPAD_LOG(WARNING) << "Session tracking: the crash path's deadline has passed; skipped";
  return true;
}

// The lock file, held for one write.
class ScopedTrackingLock {
 public:
  // A single attempt: when another process has the lock, this write is skipped, and held() says
  // so.
  ScopedTrackingLock() : held_(InferredCrash::tryAcquireLockFile()) {}
  ~ScopedTrackingLock() {
    // Releasing a lock that was not acquired here would free the other holder's.
    if (held_) InferredCrash::releaseLockFile();
  }
  ScopedTrackingLock(const ScopedTrackingLock&) = delete;
  ScopedTrackingLock& operator=(const ScopedTrackingLock&) = delete;
  bool held() const { return held_; }

 private:
  const bool held_;
};

// Opens the storage of `pid` under the lock and, when it loaded (or with
// `force`), runs `write` and flushes it; the storage goes to `after` (with
// the lock still held) when given.
bool withStorage(int64_t pid, bool force, const SessionStorageWriter& write,
                 const std::function<void(const std::shared_ptr<IClientSessionMetricStorage>&)>&
                     after = nullptr) {
  // Declared first, so it is in force for the checks below and ends after the lock has been
  // released.
  const ScopedCrashPathDeadline scope;
  if (deadlinePassed()) return false;
  const ScopedTrackingLock lock;
  if (!lock.held()) {
    CRASHPAD_LOG(INFO) << "Session tracking: the lock file is held elsewhere; nothing written";
    return false;
  }
  // Taking the lock may have cost time, so the deadline is checked again before the file is
  // loaded.
  if (deadlinePassed()) return false;
  std::shared_ptr<IClientSessionMetricStorage> storage =
      MemProfStorage::openForProcess(static_cast<int32_t>(pid));
  if (!storage) return false;
  // The forced case is the session start, where no file exists yet and an empty storage is what
  // gets filled. Other writers must not create a session that never started.
  if (storage->getLoadState() != LocalStorage::LoadState::Loaded && !force) {
    CRASHPAD_LOG(INFO) << "Session tracking: no session file of pid " << pid << " loaded";
    return false;
  }
  write(storage);
  // The result is true from here on because the change was made in the storage, even if the
  // deadline leaves no time for the flush and the follow-up. It does not promise that the data is
  // on disk.
  if (deadlinePassed()) return true;
  // Flushed before the follow-up, so what was recorded is stored before a slow send can use up the
  // remaining time.
  storage->flushBlocking();
  if (after) after(storage);
  return true;
}

// The state is captured by value, since the returned function outlives this call.
SessionStorageWriter appendState(int state) {
  return [state](const std::shared_ptr<IClientSessionMetricStorage>& storage) {
    InferredCrash::appendCrashHandlerStateHistory(storage, state);
  };
}

bool isValueChar(char c, bool withDot) {
  return (c >= '0' && c <= '9') || c == '-' || (withDot && c == '.');
}

// Empty text is not a number, which makes the callers reject "-i".
bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points> sessionTrackingEventConfig{
    {"SessionTracking", "inferred_crash_crashpad", nullptr}};

// The names are stored in the session and "Success" is compared as text by
// processUploadResultForSessionTracking, so changing it here alone would stop the unique id from
// being recorded.
const char* uploadResultName(unsigned long result) {
  switch (result) {
    case 0:
      return "Success";
    case 1:
      return "Failure";
    case 2:
      return "Retry";
    case 3:
      return "Skipped";
    default:
      return "Unknown";
  }
}

// Checks the process id text, then hands over to withStorage. False covers a set process flag, an
// unreadable id, a lock held elsewhere, a file that did not load, a passed deadline and an
// exception.
bool openSessionTrackingForWrite(std::string_view processId, const SessionStorageWriter& write,
                                 bool force) {
  if (GlobalState::getProcessFlag()) return false;
  const int64_t pid = parseProcessId(processId);
  if (pid == 0) {
    CRASHPAD_LOG(WARNING) << kEmptyPidForState;
    return false;
  }
  try {
    return withStorage(pid, force, write);
  } catch (const std::exception& error) {
    CRASHPAD_LOG(WARNING) << "Session tracking failed: " << error.what();
    return false;
  }
}

bool recordCrashHandlerState(std::string_view processId, int state, bool force) {
  return openSessionTrackingForWrite(processId, appendState(state), force);
}

// An unreadable id is not rejected here; it reaches openSessionTrackingForWrite, which logs the
// warning and writes nothing.
void startSessionTracking(std::string_view processId) {
  if (GlobalState::getProcessFlag()) return;
  const int64_t pid = parseProcessId(processId);
  // Only the client that started this handler: a "PID" that names another
  // process would make and write that process's session file.
  if (pid != 0 && pid != platform::parentProcessId()) {
    CRASHPAD_LOG(WARNING) << "Session tracking: the PID attribute " << pid
                          << " is not the client that started this handler; nothing written";
    return;
  }
  // Tracked before the write, so later events are accepted even if this write fails or is skipped.
  if (pid != 0) trackClient(pid);
  // Forced, because a new session has no file to load yet.
  recordCrashHandlerState(processId, kCrashHandlerSessionStart, true);
}

// Serves two situations. While a crash is handled, the annotated id must equal the crashed
// process; at other times, when no crashed process is known, mayWriteLater decides.
void addToCrashHandlerStateHistory(int state) {
  if (GlobalState::getProcessFlag()) return;
  const std::string pidText = crashpad::HandlerAnnotationString(kPidAnnotation);
  const int64_t pid = parseProcessId(pidText);
  // A crash of the process "PID" names makes it the client whose upload
  // result and end this handler records later.
  const pid_t crashed = crashpad::CurrentCrashProcessId();
  // Comes before the switch test, because the upload result relies on the tracked client even when
  // state history is off.
  if (crashed > 0 && pid == crashed) trackClient(pid);
  if (!CrashReport::isHandlerAnnotationTrue(kStateSwitch)) {
    CRASHPAD_LOG(INFO) << "Will not add to session state";
    return;
  }
  if (pid == 0) {
    CRASHPAD_LOG(WARNING) << kEmptyPidForState;
    return;
  }
  if (crashed > 0 && pid != crashed) {
    CRASHPAD_LOG(WARNING) << "Session tracking: the PID attribute " << pid
                          << " is not the crashed process " << crashed << "; nothing written";
    return;
  }
  if (crashed <= 0 && !mayWriteLater(pid)) return;
  recordCrashHandlerState(pidText, state, false);
}

void recordMinidumpWriteStarted() { addToCrashHandlerStateHistory(kCrashHandlerMinidumpStarted); }
void recordMinidumpWritten() { addToCrashHandlerStateHistory(kCrashHandlerMinidumpWritten); }
void recordSessionEnded() { addToCrashHandlerStateHistory(kCrashHandlerSessionEnded); }

// Runs after the crash itself, so the client must already be tracked. The result is stored and
// flushed first, and the report is built from the same storage afterwards.
void processUploadResultForSessionTracking(unsigned long result) {
  if (GlobalState::getProcessFlag()) return;
  const std::string pidText = crashpad::HandlerAnnotationString(kPidAnnotation);
  const int64_t pid = parseProcessId(pidText);
  if (pid == 0) {
    CRASHPAD_LOG(WARNING) << kEmptyPidForUpload;
    return;
  }
  if (!mayWriteLater(pid)) return;
  try {
    const char* name = uploadResultName(result);
    // Both functions capture by reference, which works because withStorage runs them before it
    // returns. The report is sent with the lock file still held, so other writers are kept out
    // until then.
    withStorage(
        pid, false,
        [&](const std::shared_ptr<IClientSessionMetricStorage>& storage) {
          using namespace ClientSessionTracker;
          setValueInStorage(*storage, kBacktraceUploadStatus, std::string(name));
          if (std::string_view(name) == "Success")
            setValueInStorage(*storage, kCrashUniqueId,
                              crashpad::HandlerAnnotationString(kUniqueIdAnnotation));
          if (CrashReport::isHandlerAnnotationTrue(kStateSwitch))
            InferredCrash::appendCrashHandlerStateHistory(storage, kCrashHandlerUploadRecorded);
          if (CrashReport::isHandlerAnnotationTrue(kMemorySwitch))
            setValueInStorage(*storage, kFreeOsMemCrashHandler,
                              static_cast<long long>(SystemUtil::getAvailablePhysicalMemory()));
        },
        [&](const std::shared_ptr<IClientSessionMetricStorage>& storage) {
          if (CrashReport::isHandlerAnnotationTrue(kReportSwitch))
            sendSessionTrackingReport(result, storage);
          else
            CRASHPAD_LOG(INFO) << "Will not send session tracking report";
        });
  } catch (const std::exception& error) {
    CRASHPAD_LOG(WARNING) << "Session tracking failed: " << error.what();
  }
}

// The value text carries its type in its form: 42 becomes a double, 42u an unsigned and -7i a
// signed integer, true and false become booleans, and quoted text a string. Anything else, empty
// text included, returns false and adds nothing.
bool addSessionTrackingField(Telemetry::IFieldsContainer& event, std::string_view key,
                             std::string_view valueText) {
  std::string name(key);
  for (char& c : name) {
    if (c == '&' || c == '-' || c == '=') c = '_';
    if (c == ':') c = '.';
  }
  std::string group;
  // Splits at the first slash: "mem/free" is field "free" in group "mem", and "a/b/c" is "b/c" in
  // group "a". A slash at the very start or end leaves the name whole, since one part would be
  // empty.
  const size_t slash = name.find('/');
  if (slash != std::string::npos && slash != 0 && slash + 1 != name.size()) {
    group = name.substr(0, slash);
    name = name.substr(slash + 1);
  }
  const auto add = [&](auto value) {
    if (group.empty())
      event.addField(name, value);
    else
      event.addMapField(group, name, value);
    return true;
  };
  const std::string_view v = valueText;
  // Integers with a suffix do not pass this test, because neither letter is a value character.
  // Signs other than minus and exponents do not pass either.
  if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return isValueChar(c, true); })) {
    char* end = nullptr;
    const std::string text(v);
    const double number = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return false;  // "-", "1.2.3": not a number
    return add(number);
  }
  if (v.size() >= 2 && v.back() == 'u' && allDigits(v.substr(0, v.size() - 1))) {
    const std::string text(v.substr(0, v.size() - 1));
    // strtoull reports overflow through errno and does not clear it on success, so an older error
    // would be mistaken for one. 18446744073709551616u is one too large and is dropped.
    errno = 0;
    const unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    return add(static_cast<uint64_t>(number));
  }
  if (v.size() >= 2 && v.back() == 'i') {
    const std::string_view body = v.substr(0, v.size() - 1);
    // One leading minus is skipped for the digit test but kept in the text to convert.
    if (allDigits(body.substr(!body.empty() && body[0] == '-' ? 1 : 0))) {
      const std::string text(body);
      errno = 0;
      const long long number = std::strtoll(text.c_str(), nullptr, 10);
      if (errno == ERANGE) return false;
      return add(static_cast<int64_t>(number));
    }
    return false;
  }
  if (v == "true") return add(true);
  if (v == "false") return add(false);
  // The length test keeps a lone quote from serving as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string text(v.substr(1, v.size() - 2));
    for (char& c : text)
      if (c == '=' || c == '&') c = '_';
    return add(std::string_view(text));
  }
  return false;
}

// Returns true when the send completed in time. The previous session is retired after a send
// whether or not it completed, and also when throttling stops it.
bool sendSessionTrackingReport(unsigned long result,
                               const std::shared_ptr<IClientSessionMetricStorage>& storage) {
  if (GlobalState::getProcessFlag() || !storage) return false;
  (void)result;
  bool completed = false;
  try {
    using namespace ClientSessionTracker;
    Telemetry::ZorvatTelemetryEvent event(sessionTrackingEventConfig);
    event.setEventTarget(sessionTrackingEventConfig.label);
    // The rates come from the session's storage and must be set before the throttle tests below,
    // which depend on them.
    event.setThrottling(
        Telemetry::EventIngest,
        static_cast<int32_t>(getValueFromStorage(
            *storage, kSessionReportCrashErrorEventIngestThrottleHundredthsPercent)));
    event.setThrottling(Telemetry::Points,
                        static_cast<int32_t>(getValueFromStorage(
                            *storage, kSessionReportCrashErrorPointsThrottleHundredthsPercent)));
    // Stops only when both backends are throttled; with one left the event is still built and
    // sent.
    if (event.isEventIngestThrottled() && event.isPointsThrottled()) {
      CRASHPAD_LOG(WARNING) << "Session tracking telemetry throttled. Aborting.";
      InferredCrash::retirePreviousSession(storage);
      return false;
    }
    Analytics::InfluxDb::Points points(-1, Analytics::InfluxDb::kPointEvent);
    InferredCrash::recordCrashResult(storage, points);
    for (const auto& [key, value] : points.getFieldMap()) {
      // Redaction applies to the log line. The event below receives the unredacted value.
      CRASHPAD_LOG(INFO) << "Add session tracking field: " << key << " as " << key << "="
                         << crashpad::RedactAnnotationValue(key, value);
      // The result is ignored, so a value that cannot be read costs its own field and not the
      // report.
      addSessionTrackingField(event, key, value);
    }
    completed = CrashReport::sendEventBlocking(event, 5);
    if (!completed) CRASHPAD_LOG(WARNING) << "Blocking send on Session_Tracking_Event failed";
    InferredCrash::retirePreviousSession(storage);
  } catch (const std::exception& error) {
    // Since completed is set before the session is retired, a failure while retiring still returns
    // the outcome of the send.
    CRASHPAD_LOG(WARNING) << "Session tracking report failed: " << error.what();
  }
  return completed;
}

void trackClientForTest(int64_t pid) { trackClient(pid); }

// Brings the tracking back to its initial state, in which mayWriteLater refuses every real process
// id.
void resetTrackedClientForTest() {
  TrackedClient& client = trackedClient();
  std::lock_guard<TVQ::Mutex> lock(client.mutex);
  client.pid = 0;
  client.handle = platform::ProcessHandle();
}

}  // namespace ZVT::Detail
