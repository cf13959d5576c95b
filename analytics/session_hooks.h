// The facts a running session writes into its metric storage for a later
// evaluation (identifiers, the host, results, times), as the session state
// machine, the inferred-crash service and the crash handler's session
// tracking record them. Each works on the registry's current storage
// unless one is given; with the storage that keeps nothing every write is
// dropped. "With flush" below asks the storage to write itself out without
// waiting. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_DFINT(SessionTrackingHealthStartEventThrottleHundredthsPercent)

namespace ZVT {

class IClientSessionMetricStorage;

namespace SessionHooks {

using Storage = std::shared_ptr<IClientSessionMetricStorage>;
using TextMap = std::unordered_map<std::string, std::string>;

// Sends "SessionTrackingHealthStart" with "clientTimeMs" and the session's
// six identifiers as stored; nothing when the factory gives no event.
void recordSessionIds();

// The host and connection: "OSType" ("Linux"), "Location", "Device" (the
// DMI product name, "PC" without one), "OSVersion" (the kernel's
// "major.minor.patch", with flush), "Channel", "BaseUrl", "TotalOsMem"
// (bytes), "NetworkType" (of the default route) and, when the global point
// tags hold one, "CoreScriptVersion"; then flushes.
void recordPlaySessionInfo();

struct PlaySessionStart {
  std::string gameInstanceId;
  int64_t userId = 0;
  int64_t universeId = 0;
  int64_t placeId = 0;
  int64_t placeVersion = 0;
  std::string playSessionId;
};
// The play session's place, ids and sync times (with flush), the server,
// then `started` (may be empty) with the play-session id, then "UserId",
// "DebugUserId" and "GameInstanceId" (with flush), then recordSessionIds.
void recordPlaySessionStart(const PlaySessionStart& start,
                            const std::function<void(const std::string&)>& started);

// "DataCenterId", "ServerIp" and "ServerPort" (only with an address and a
// port other than -1), "AppVersion"; no flush.
void recordServerInfo();
void clearServerInfo();

void setAppSessionIdL0(std::string_view id, std::string_view tag);
void setAppSessionIdL1(std::string_view id, std::string_view tag);
void setAppSessionIdL2b(std::string_view id, std::string_view tag);
// A copy of the map under "HardwareInfo" / "HangInfo", with flush.
void setHardwareInfo(const TextMap& values);
void setHangInfo(const TextMap& values);
// "ShuttingDown" true, then a blocking flush.
void markShuttingDown();
// "AnticheatCrash" true, with flush.
void markAnticheatCrash();

// The stored part of a session error on `storage`: false, nothing written,
// before any "SessionStartTime"; else "SessionResult" "Error", the result
// through `setResult` (which stores "SessionResultV2" and the exit
// reasons), the sync times (with flush), and true. The caller then
// reports the error.
bool recordSessionError(const Storage& storage,
                        void (*setResult)(const Storage& storage, std::string_view result));

// The stored part of a tear-down on the current storage: "SessionSuccess"
// true and 'T' in the history.
void recordTearDown();

// The letter of a crash handler state: 0..6 are S, D, U, P, C, R, E; any
// other state is '?'.
char crashHandlerStateSymbol(int state);
// Appends that letter to "CrashHandlerStateHistory" of `storage`; no
// flush (the crash handler flushes the storage itself).
void appendCrashHandlerStateHistory(const Storage& storage, int state);

}  // namespace SessionHooks
}  // namespace ZVT
