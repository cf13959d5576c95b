/*
 * Writes the facts of a session as key and value pairs into a metric storage: the current one
 * through CST::setValue, or the one passed in through CST::setValueInStorage. The last argument of
 * CST::setValue asks for a flush, so a run of related writes can pass false and let a later write
 * or an explicit flush carry them out together. A play-session start is the longest path: it
 * stores place and ids, calls the server and sync-time helpers, tells the caller, stores the user,
 * then reads the ids back to send them as a telemetry event. The order of the calls therefore
 * decides what each flush, callback and event can see.
 */
#include "analytics/session_hooks.h"

#include <string>
#include <utility>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/session_history.h"
#include "analytics/telemetry_information.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/global_state.h"
#include "base/runtime/network_monitor.h"
#include "base/runtime/system_util.h"
#include "base/runtime/time.h"
#include "base/runtime/tvq_lock.h"

namespace ZVT::SessionHooks {

namespace CST = ClientSessionTracker;

namespace {

// The throttle is given as the address of the flag's value, not as a copy of the percentage.
const Telemetry::EventConfig<Telemetry::EventIngest> kHealthStartEvent = {
    {"SessionTrackingHealthStart", "default",
     &DFInt::SessionTrackingHealthStartEventThrottleHundredthsPercent.value}};

// The source map is unordered, so the order in which fields reach the container is unspecified.
// Values may change on the way in: the text Intel, UHD comes back from storage quoted and with an
// underscore for the comma.
ClientSessionMapFieldContainer toMap(const TextMap& values) {
  ClientSessionMapFieldContainer map;
  for (const auto& [key, value] : values) CST::setMapValue(map, key, value, true);
  return map;
}

// Stores the same moment on two clocks. Only the second write asks for a flush, so that one
// request covers both values; swapping the lines without moving the flag would leave the last one
// waiting.
void storeSyncTimes() {
  CST::setValue(CST::kSyncTimeMonotonic, Time::now(), false);
  CST::setValue(CST::kSyncTime, static_cast<long long>(Time::nowUnixSeconds()), true);
}

}  // namespace

void recordSessionIds() {
  const std::shared_ptr<Telemetry::IZorvatTelemetryEvent> event =
      Telemetry::ZorvatTelemetryFactory::create(kHealthStartEvent);
  if (!event) return;
  event->addField("clientTimeMs", static_cast<int64_t>(Time::nowUnixMilliseconds()));
  // Pairs each event field with the key it is read from. The values come from the current storage
  // at the time of the call, so an id has to be stored before this runs to appear in the event.
  const std::pair<const char*, const CST::KeyHandle<std::string>*> ids[] = {
      {"playSessionId", &CST::kPlaySessionId},
      {"appSessionIdL0", &CST::kAppSessionIdL0},
      {"appSessionIdL1", &CST::kAppSessionIdL1},
      {"appSessionIdL2a", &CST::kAppSessionIdL2a},
      {"appSessionIdL2b", &CST::kAppSessionIdL2b},
      {"sessionTrackingHealthAppSessionId", &CST::kSessionTrackingHealthAppSessionId},
  };
  // The view points into a temporary string that lives only until the end of this statement, so it
  // is valid just for the duration of addField.
  for (const auto& [field, key] : ids)
    event->addField(field, std::string_view(CST::getValue(*key)));
  event->send();
}

void recordPlaySessionInfo() {
  CST::setValue(CST::kOSType, SystemUtil::getPlatformName(), false);
  CST::setValue(CST::kLocation, Analytics::getLocation(), false);
  CST::setValue(CST::kDevice, SystemUtil::getDeviceModel(), false);
  // This flush comes in the middle of the list; the keys written after it depend on the closing
  // flush below. One call therefore counts as two flushes.
  CST::setValue(CST::kOSVersion, SystemUtil::getOSVersion(), true);
  CST::setValue(CST::kChannel, GlobalState::getChannel(), false);
  CST::setValue(CST::kBaseUrl, GlobalState::getBaseDomain(), false);
  CST::setValue(CST::kTotalOsMem, static_cast<long long>(SystemUtil::getTotalPhysicalMemory()),
                false);
  CST::setValue(CST::kNetworkType, NetworkMonitor::getNetworkType(), false);
  // Without telemetry information, or without the tag, the key is not touched and keeps any
  // earlier value.
  if (auto information = Analytics::TelemetryInformation::tryGet()) {
    const auto tags = information->getPointTags();
    if (auto found = tags.find("corescriptversion"); found != tags.end())
      CST::setValue(CST::kCoreScriptVersion, found->second, false);
  }
  CST::getMetricStorage()->flush({});
}

void recordPlaySessionStart(const PlaySessionStart& start,
                            const std::function<void(const std::string&)>& started) {
  CST::setValue(CST::kLastPlaceId, static_cast<long long>(start.placeId), false);
  CST::setValue(CST::kLastPlaceVersion, static_cast<long long>(start.placeVersion), false);
  CST::setValue(CST::kPlaySessionId, start.playSessionId, false);
  CST::setValue(CST::kUniverseId, static_cast<long long>(start.universeId), false);
  // Its flush also carries the place, play-session and universe values written just above.
  storeSyncTimes();
  recordServerInfo();
  // The callback runs before the user is stored, so code inside it that reads UserId still sees
  // the previous or default value. An empty function is skipped, as calling it would throw.
  if (started) started(start.playSessionId);
  CST::setValue(CST::kUserId, static_cast<long long>(start.userId), false);
  CST::setValue(CST::kDebugUserId, static_cast<long long>(start.userId), false);
  // Last write of the group: its flush takes along the server values and both user ids, which were
  // stored without one.
  CST::setValue(CST::kGameInstanceId, start.gameInstanceId, true);
  // Has to come after PlaySessionId is stored, because the event takes that id from the storage
  // and not from start.
  recordSessionIds();
}

void recordServerInfo() {
  CST::setValue(CST::kDataCenterId, static_cast<long long>(Analytics::getDataCenterId()), false);
  std::string address = Analytics::getServerIp();
  const int32_t port = Analytics::getServerPort();
  // Address and port are stored as a pair or not at all. With an empty address or port -1 both
  // keys keep what they had, while the data center and version are still updated.
  if (!address.empty() && port != -1) {
    CST::setValue(CST::kServerIp, std::move(address), false);
    CST::setValue(CST::kServerPort, static_cast<long long>(port), false);
  }
  CST::setValue(CST::kAppVersion, Analytics::getAppVersion(), false);
}

// Overwrites the four keys with zero or empty text instead of removing them, and does so
// unconditionally. Without a flush here, the cleared values go out with a later one.
void clearServerInfo() {
  CST::setValue(CST::kDataCenterId, 0LL, false);
  CST::setValue(CST::kServerPort, 0LL, false);
  CST::setValue(CST::kServerIp, std::string(), false);
  CST::setValue(CST::kAppVersion, std::string(), false);
}

void setAppSessionIdL0(std::string_view id, std::string_view tag) {
  CST::setValue(CST::kAppSessionIdL0, std::string(id), false);
  CST::setValue(CST::kAppSessionTagL0, std::string(tag), false);
}

void setAppSessionIdL1(std::string_view id, std::string_view tag) {
  CST::setValue(CST::kAppSessionIdL1, std::string(id), false);
  CST::setValue(CST::kAppSessionTagL1, std::string(tag), false);
}

void setAppSessionIdL2b(std::string_view id, std::string_view tag) {
  CST::setValue(CST::kAppSessionIdL2b, std::string(id), false);
  CST::setValue(CST::kAppSessionTagL2b, std::string(tag), false);
}

void setHardwareInfo(const TextMap& values) {
  CST::setValue(CST::kHardwareInfo, toMap(values), true);
}

void setHangInfo(const TextMap& values) { CST::setValue(CST::kHangInfo, toMap(values), true); }

void markShuttingDown() {
  CST::setValue(CST::kShuttingDown, true, false);
  // The write above asks for no flush of its own because this blocking one follows at once.
  CST::getMetricStorage()->flushBlocking();
}

void markAnticheatCrash() { CST::setValue(CST::kAnticheatCrash, true, true); }

bool recordSessionError(const Storage& storage,
                        void (*setResult)(const Storage& storage, std::string_view result)) {
  if (!storage) return false;
  // A missing start time reads as a value that is not positive, so a storage without a started
  // session is left untouched and setResult is not called.
  if (CST::getValueFromStorage(*storage, CST::kSessionStartTime) <= 0) return false;
  CST::setValueInStorage(*storage, CST::kSessionResult, std::string("Error"));
  // Runs before the flush below, so whatever it stores on this storage goes out in the same
  // request.
  if (setResult != nullptr) setResult(storage, "Error");
  // Written out here because storeSyncTimes works on the current storage, and this one may be
  // another.
  CST::setValueInStorage(*storage, CST::kSyncTimeMonotonic, Time::now());
  CST::setValueInStorage(*storage, CST::kSyncTime, static_cast<long long>(Time::nowUnixSeconds()));
  storage->flush({});
  return true;
}

void recordTearDown() {
  CST::setValue(CST::kSessionSuccess, true, false);
  SessionHistory::append('T');
}

char crashHandlerStateSymbol(int state) {
  static constexpr char kSymbols[] = {'S', 'D', 'U', 'P', 'C', 'R', 'E'};
  // Both bounds are checked before indexing: 6 gives 'E', while 7 and -1 give '?'. The 7 is the
  // length of kSymbols and has to change with it.
  return state >= 0 && state < 7 ? kSymbols[state] : '?';
}

void appendCrashHandlerStateHistory(const Storage& storage, int state) {
  if (!storage) return;
  // A read and a write: the crash handler's threads (the exception server's
  // and the upload's) report their states at once, and neither letter may
  // be lost.
  static TVQ::Mutex* const guard = new TVQ::Mutex("CrashHandlerStateHistoryGuard");
  // The mutex is created once and never deleted, so a thread that reports while the process exits
  // still finds it. It is shared by all storages and held until return, covering both the read and
  // the write back.
  TVQ::UniqueLock<TVQ::Mutex> lock(*guard);
  std::string history = CST::getValueFromStorage(*storage, CST::kCrashHandlerStateHistory);
  history.push_back(crashHandlerStateSymbol(state));
  CST::setValueInStorage(*storage, CST::kCrashHandlerStateHistory, std::move(history));
}

}  // namespace ZVT::SessionHooks
