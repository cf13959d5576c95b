// What a session's metric storage records of how the session went, so that
// a later process can tell how it ended: the history of event letters
// ("SessionHistory", bounded, newest last), the last start-or-result letter,
// the exit reason and every applicable one, the stored-state queries the
// previous-session evaluation builds on, the crash-reporter-initialised
// flag and the override of key flags by a configuration text.
//
// The letters: A app session entered, P play session entered, E error,
// J teleport, B background, F foreground, I inferred-crash start-up done,
// T tear-down, S success recorded, C crash recorded, $ the result just
// recorded was reported.
//
// No operation fails: a value the storage does not hold reads as the empty
// text, 0 or false. Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_DFINT(SessionHistoryMaximumLength)
ZVT_DECLARE_DFINT(CriticalThermalStatusThreshold)
ZVT_DECLARE_DFFLAG(ReportClientUpdateShutdown)
ZVT_DECLARE_FINT(SkipReportingOldCrashedSessionsThresholdInSeconds)
ZVT_DECLARE_FSTRING(MetricFlagsOverride)
ZVT_DECLARE_FLOG(InferredCrash)

namespace ZVT {

class IClientSessionMetricStorage;

namespace SessionHistory {

using Storage = std::shared_ptr<IClientSessionMetricStorage>;

// Whether `symbol` is one of the eleven history letters.
bool isHistorySymbol(char symbol);

// Appends `symbol` to "SessionHistory" of the registry's current storage.
void append(char symbol);
// Appends `symbol` to the history of `storage` (a null one, or a character
// that is no history letter, changes nothing):
// the text keeps its newest DFInt::SessionHistoryMaximumLength letters,
// "..." in front once it was cut; A, C, E, P and S also go to
// "SessionHistoryLastReportingOrSessionSymbol"; the storage is asked to
// flush without waiting. With a maximum of 0 or less nothing is written.
// Appends are serialised process-wide, so that two at once keep both
// letters.
void appendTo(char symbol, const Storage& storage);

// The exit reason of the stored state (the first check that holds).
std::string determineExitReason(const Storage& storage);
// Stores "ExitReason", then "AllQosExitErrors" and "AllExitReasons", then
// 1 under "SessionResultEvaluatorVersion".
void recordExitReasons(const Storage& storage);

// The name of an error code: its table name, else "ZVT_ERROR_" and the
// code in signed decimal.
std::string errorCodeName(int64_t code);
// The names a stored crash reason and a stored platform exit reason give;
// empty when they give none.
std::string crashReasonName(std::string_view text);
std::string platformExitReasonName(std::string_view text);

// The start letter (P or A) of the newest session of the history that has
// no result after it; false when there is none.
bool findOpenSessionStart(IClientSessionMetricStorage& storage, char& symbol);

// "SyncTime" is older than FInt::SkipReportingOldCrashedSessionsThreshold-
// InSeconds (a missing one is).
bool isSyncTimeTooOld(IClientSessionMetricStorage& storage);
// "Version" is empty or its leading integer is 0 or less.
bool isVersionMissing(IClientSessionMetricStorage& storage);
// "SessionType" is "out-of-experience".
bool isOutOfExperienceSession(IClientSessionMetricStorage& storage);

// 0 play session ended well, 1 app session ended well, 2 a crash, 3 not
// to be reported.
int classifySessionBasic(IClientSessionMetricStorage& storage);

// Stores the empty text under "PlatformExitReason".
void clearPlatformExitReason(IClientSessionMetricStorage& storage);

// Sets the flag word of each key that FString::MetricFlagsOverride's JSON
// object names with an integer member; anything else changes nothing.
void applyMetricFlagsOverride();

// The process-wide crash-reporter-initialised flag, false at start.
void setCrashpadInitialized(bool initialized);
bool isCrashpadInitialized();

// A text in double quotes without them (a lone quote gives the empty text);
// any other text as it is.
std::string_view unquote(std::string_view text);

}  // namespace SessionHistory
}  // namespace ZVT
