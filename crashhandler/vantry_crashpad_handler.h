// The entry of ZorvatCrashHandler: takes the crash handler's own options out
// of the command line, sets up the process-wide state its crash telemetry
// needs, installs the upload-parameter hook and hands the remaining
// arguments to the crash-report handler's main function.
#pragma once

#include <cstddef>
#include <string>

#include "base/flags/telemetry_factory.h"
#include "crashhandler/handler/crash_upload_parameters.h"
#include "crashhandler/handler/log_redaction.h"

namespace ZVT {

// The value of --crashCounter: the name of the crash counters the crash
// telemetry sends. Empty until the entry has taken the option.
extern std::string crashCounterName;

// The Sentry options of one run of the entry.
struct SentryOptions {
  // --sentryUrl, empty when absent.
  std::string sentryUrl;
  // --sentryDbPath and --sentryLogPath: taken out, not used further.
  std::string sentryDbPath;
  std::string sentryLogPath;
  // "--sentryUrl=" + sentryUrl: the characters of the argument appended for
  // the crash-report handler, so it must outlive the handler's main
  // function.
  std::string forwardedUrlArgument;
  // "--sequential-dual-upload" was present.
  bool sequentialDualUpload = false;
};

// The telemetry configurations of the crash telemetry sources.
extern const Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points>
    crashAttributesEventConfig;
extern const Telemetry::EphemeralCounterConfig crashEphemeralCounterConfig;
extern const Telemetry::CounterConfig crashCounterConfig;
extern const Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points>
    sessionLengthEventConfig;
// The https URL of the client-telemetry ingestion host, without a trailing
// slash.
extern const std::string crashTelemetryUrl;

// Takes `option` and the argument after it out of the vector and returns
// that argument, or `defaultValue` when no occurrence has one. An argument
// matches when its first min(length of option, maxCompare) characters are
// the option's: a prefix test, so "--channelX" matches "--channel". Every
// occurrence is removed and the last value wins; an occurrence that is the
// last argument is removed and gives no value. The rest keep their order;
// when anything was removed, *argc is the new count and argv[*argc] null.
// Nothing changes for a null or empty option, a count of 0 or a null
// vector.
std::string takeArgumentValue(int* argc, char** argv, const char* option, const char* defaultValue,
                              size_t maxCompare);
// The same walk; each value is converted with atol.
long takeArgumentNumber(int* argc, char** argv, const char* option, long defaultValue,
                        size_t maxCompare);

// Takes --sentry-upload-via-crashpad, --sequential-dual-upload, --sentryUrl,
// --sentryDbPath and --sentryLogPath out of the vector. When a URL was given
// with either flag, appends "--sentryUrl=URL" and the flags that were
// present at the end, for the crash-report handler; otherwise it sees only
// --sequential-dual-upload, when present, which it then refuses.
void takeSentryOptions(int* argc, char** argv, SentryOptions* options);

// Takes --vantryPid and its value out of the vector as takeArgumentValue
// does. *pid is 0 when the option is absent; given, its (last) value must
// be a whole decimal number from 1 that fits an int, else false (logged at
// error level), also for an option with no value after it.
bool takeVantryPid(int* argc, char** argv, int* pid);

// The upload-parameter hook: the Sentry fields for destination 1 (Sentry);
// false, adding nothing, for any other destination.
bool uploadParametersHook(int destination, const crashpad::CrashUploadParameters& parameters,
                          crashpad::CrashUploadParameters* output);

// The arguments argv[0] to argv[argc - 1] joined by single spaces, as a
// log line may show them: the crash handler's one redaction rule
// (crashpad::RedactCommandLine), which both command-line lines use.
inline std::string commandLineForLog(int argc, const char* const* argv) {
  return crashpad::RedactCommandLine(argc, argv);
}

// Runs the crash handler: returns 1 when --crashCounter is missing or
// blank, otherwise the crash-report handler's result. Rewrites the vector
// in place.
int CrashpadHandler_Main(int argc, char** argv, bool verbose);

}  // namespace ZVT
