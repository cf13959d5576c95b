#include "crashhandler/vantry_crashpad_handler.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <limits>
#include <optional>

#include "analytics/points_reporter.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/command_line.h"
#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/system_util.h"
#include "base/runtime/time.h"
#include "crashhandler/buffered_points_reporter.h"
#include "crashhandler/crash_telemetry_sources.h"
#include "crashhandler/crashpad_callback.h"
#include "crashhandler/handler/handler_main.h"
#include "crashhandler/handler/zvt_hooks.h"
#include "crashhandler/sentry_upload_parameters.h"
#include "crashhandler/vantry_instance_counter.h"
#include "crashreport/exception_server.h"
#include "crashreport/logging.h"
#include "engine/reflection/normal_id.h"
#include "net/http/client/http_facade.h"
#include "telemetry/batch_manager.h"
#include "telemetry/ephemeral_telemetry.h"
#include "telemetry/telemetry_module.h"

namespace ZVT {

const Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points>
    crashAttributesEventConfig = {{"clientcrash", "mac_vantry", nullptr}};
const Telemetry::EphemeralCounterConfig crashEphemeralCounterConfig = {
    {"DummyCrashCounter", "vantrycrashpadhandler", nullptr}};
const Telemetry::CounterConfig crashCounterConfig = {
    {"VantryCrashCounter", "TelemetryMigration", nullptr}};
const Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points> sessionLengthEventConfig =
    {{"VantrySessionLengthSummary", "mac_vantry_crashpad_handler", nullptr}};

std::string crashCounterName;

const std::string crashTelemetryUrl =
    std::string("https://") + ServiceUrlDefaults::kClientTelemetryHost;

namespace {

// The process's descriptor of NormalId is made while the program starts,
// as the last of the unit's statics, and destroyed at exit.
[[maybe_unused]] const Reflection::EnumDesc<NormalId>* const gNormalIdAtStart =
    &Reflection::EnumDesc<NormalId>::instance();

constexpr size_t kWholeOption = std::numeric_limits<size_t>::max();

// The walk shared by the text and the number forms: `take` receives each
// value that follows a match.
template <typename Take>
bool takeArgument(int* argc, char** argv, const char* option, size_t maxCompare, Take take) {
  if (option == nullptr || option[0] == '\0' || argc == nullptr || *argc <= 0 || argv == nullptr)
    return false;
  const size_t n = std::min(std::strlen(option), maxCompare);
  const int count = *argc;
  int write = 0;
  bool dropped = false;
  for (int read = 0; read < count; ++read) {
    const char* argument = argv[read];
    if (argument == nullptr || std::strncmp(option, argument, n) != 0) {
      argv[write++] = argv[read];
      continue;
    }
    dropped = true;
    if (read + 1 >= count) break;
    take(argv[++read]);
  }
  if (!dropped) return false;
  *argc = write;
  argv[write] = nullptr;
  return true;
}

bool isBlank(const std::string& text) {
  for (unsigned char c : text)
    if (!std::isspace(c)) return false;
  return true;
}

// The ephemeral-counters service's key. The handler loads no settings, so
// its client hands the key over in the environment, where only processes of
// the same user can read it; the command line would show it to everyone.
constexpr int32_t kHttpStopTimeoutMs = 5000;

constexpr char kEphemeralCountersApiKeyVariable[] = "ZORVAT_EPHEMERAL_COUNTERS_API_KEY";

void takeEphemeralCountersApiKey() {
  const char* key = std::getenv(kEphemeralCountersApiKeyVariable);
  if (key != nullptr && key[0] != '\0') Telemetry::setEphemeralCountersApiKey(key);
}

// The handler is being ended: the crash telemetry still queued or waiting
// on its host gets the exception server's bound, then its requests are
// aborted and what is left goes out unwaited.
void cutTelemetryOnEnding(int boundMs) {
  Telemetry::setTelemetryWaitCut(Time::now() * 1000.0 + boundMs);
}

}  // namespace

std::string takeArgumentValue(int* argc, char** argv, const char* option, const char* defaultValue,
                              size_t maxCompare) {
  const char* value = defaultValue;
  takeArgument(argc, argv, option, maxCompare, [&](const char* next) { value = next; });
  return value != nullptr ? std::string(value) : std::string();
}

long takeArgumentNumber(int* argc, char** argv, const char* option, long defaultValue,
                        size_t maxCompare) {
  long value = defaultValue;
  takeArgument(argc, argv, option, maxCompare, [&](const char* next) { value = std::atol(next); });
  return value;
}

void takeSentryOptions(int* argc, char** argv, SentryOptions* options) {
  static char kViaCrashpad[] = "--sentry-upload-via-crashpad";
  static char kSequential[] = "--sequential-dual-upload";

  bool viaCrashpad = false;
  bool sequential = false;
  for (int i = 0; i < *argc; ++i) {
    if (argv[i] == nullptr) continue;
    if (std::strcmp(argv[i], kViaCrashpad) == 0) viaCrashpad = true;
    if (std::strcmp(argv[i], kSequential) == 0) sequential = true;
  }
  options->sequentialDualUpload = sequential;
  removeArgumentsWithPrefix(*argc, argv, kSequential);
  options->sentryUrl = takeArgumentValue(argc, argv, "--sentryUrl", "", kWholeOption);
  removeArgumentsWithPrefix(*argc, argv, kViaCrashpad);
  options->sentryDbPath = takeArgumentValue(argc, argv, "--sentryDbPath", "", kWholeOption);
  options->sentryLogPath = takeArgumentValue(argc, argv, "--sentryLogPath", "", kWholeOption);

  // Sequential dual upload without a Sentry URL still goes on, so that the
  // handler's check refuses it instead of running without it.
  if ((!viaCrashpad && !sequential) || options->sentryUrl.empty()) {
    if (sequential) {
      argv[(*argc)++] = kSequential;
      argv[*argc] = nullptr;
    }
    return;
  }

  // Taking the URL removed two arguments and each flag present removed at
  // least one, so the appended ones fit in the vector's storage.
  options->forwardedUrlArgument = "--sentryUrl=" + options->sentryUrl;
  argv[(*argc)++] = options->forwardedUrlArgument.data();
  if (viaCrashpad) argv[(*argc)++] = kViaCrashpad;
  if (sequential) argv[(*argc)++] = kSequential;
  argv[*argc] = nullptr;
}

bool takeVantryPid(int* argc, char** argv, int* pid) {
  bool valued = false;
  std::string text;
  const bool given = takeArgument(argc, argv, "--vantryPid", kWholeOption, [&](const char* next) {
    valued = true;
    text = next;
  });
  *pid = 0;
  if (!given) return true;
  uint64_t value = 0;
  if (!valued || !parseUnsignedInteger(StringSlice(text), 10, value) || value == 0 ||
      value > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    CRASHPAD_LOG(ERROR) << "--vantryPid must be a process id, a whole number from 1, not \""
                        << text.substr(0, 64) << (text.size() > 64 ? "...\"" : "\"");
    return false;
  }
  *pid = static_cast<int>(value);
  return true;
}

bool uploadParametersHook(int destination, const crashpad::CrashUploadParameters& parameters,
                          crashpad::CrashUploadParameters* output) {
  if (destination != crashpad::kCrashUploadDestinationSentry) return false;
  return buildSentryUploadParameters(parameters, output);
}

int CrashpadHandler_Main(int argc, char** argv, bool verbose) {
  Vantry::CrashHandler::AutoInstanceCounter firstGenerationCounter;

  if (verbose)
    CRASHPAD_LOG(INFO) << "Handler executable command line:\n" << commandLineForLog(argc, argv);

  crashCounterName = takeArgumentValue(&argc, argv, "--crashCounter", "", kWholeOption);
  if (isBlank(crashCounterName)) {
    CRASHPAD_LOG(ERROR) << "--crashCounter"
                        << " must be specified\n";
    return 1;
  }

  const std::string defaultBaseUrl = std::string(ServiceUrlDefaults::kDefaultBaseUrl) + "/";
  GlobalState::setBaseUrl(
      takeArgumentValue(&argc, argv, "--baseUrl", defaultBaseUrl.c_str(), kWholeOption));
  GlobalState::setChannel(takeArgumentValue(&argc, argv, "--channel", "", kWholeOption));

  SentryOptions sentryOptions;
  takeSentryOptions(&argc, argv, &sentryOptions);

  int vantryPid = 0;
  if (!takeVantryPid(&argc, argv, &vantryPid)) return 1;
  const std::string vantryProcessName = SystemUtil::getProcessName(vantryPid);
  // Held in an optional so that an end which skips the destructors (below)
  // still gives the count back.
  std::optional<Vantry::CrashHandler::AutoVantryCrashHandlerInstanceCounter> instanceCounter;
  instanceCounter.emplace(vantryPid, vantryProcessName);

  // The handler fetches no flag values: every flag keeps its compiled-in
  // default.
  Flag::setFlagsLoaded();
  takeEphemeralCountersApiKey();
  Http::init();
  Analytics::InfluxDb::PointsReporter::set(makeBufferedPointsReporter(crashTelemetryUrl));

  if (verbose)
    CRASHPAD_LOG(INFO) << "Running the crashpad handler main function with " << argc
                       << " arguments:\n"
                       << commandLineForLog(argc, argv);

  crashpad::SetUploadParametersHook(&uploadParametersHook);
  crashpad::SetWorkAfterReleaseEndingHook(&cutTelemetryOnEnding);
  crashpad::UserStreamDataSources dataSources = makeCrashTelemetryDataSources();
  CrashReport::registerCrashHandlerExtension(&memoryCageCrashExtension);

  const int result = crashpad::HandlerMain(argc, argv, &dataSources);
  // Lines still buffered would be lost with the process.
  Analytics::InfluxDb::PointsReporter::shutdown(nullptr);
  // Telemetry still in flight ends here, bounded: a router or a completion
  // still at work on another thread while the statics are destroyed would
  // use what is already gone. When it does not end in time, nothing it may
  // still use is torn down: neither the HTTP client nor the data sources,
  // nor the statics, which the process then ends without destroying.
  const char* stillRunning = nullptr;
  if (!Telemetry::stopZorvatTelemetry(kHttpStopTimeoutMs))
    stillRunning = "the crash telemetry";
  else if (!Http::stopClient(kHttpStopTimeoutMs))
    stillRunning = "the HTTP client";

  // The instance counter's shared memory is removed only when a single
  // instance of the application runs; with none or several it stays.
  if (SystemUtil::getRunningInstances().size() == 1) {
    Vantry::CrashHandler::UnlinkInstanceCounterV2 unlink;
  }

  if (stillRunning != nullptr) {
    instanceCounter.reset();
    CRASHPAD_LOG(ERROR) << stillRunning << " did not end within " << kHttpStopTimeoutMs
                        << " ms; the handler ends with it still at work";
    std::fflush(nullptr);
    std::_Exit(result);
  }

  // The data sources go first, then the instance counters in the reverse
  // order of their making.
  dataSources.clear();
  return result;
}

}  // namespace ZVT
