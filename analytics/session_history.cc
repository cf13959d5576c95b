/*
 * Keeps a session's history as a short text of letters in its metric storage and works out from
 * the stored fields how the session ended. appendTo adds a letter and also stores the latest start
 * or result letter by itself; findOpenSessionStart reads both back, and classifySessionBasic
 * builds on its answer. recordExitReasons picks one main reason and then gathers the others that
 * apply, with name tables turning codes and texts into ZVT_ names. Most functions work on the
 * storage they are given; appends to all storages share one guard.
 */
#include "analytics/session_history.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "base/data/json_document.h"
#include "base/flags/flog.h"
#include "base/runtime/time.h"
#include "base/runtime/tvq_lock.h"

// Counts letters only. The "..." in front of a cut history comes on top, so the default of 100
// allows a stored text of 103 characters.
ZVT_DFINT(SessionHistoryMaximumLength, 100)
ZVT_DFINT(CriticalThermalStatusThreshold, 10)
ZVT_DFFLAG(ReportClientUpdateShutdown, false)
ZVT_FSTRING(MetricFlagsOverride, "")

namespace ZVT::SessionHistory {

namespace CST = ClientSessionTracker;

namespace {

using NameTable = std::unordered_map<std::string_view, std::string_view>;

// Takes the table by value so that it can be resized and handed back. The keys and values are
// views, so a table may only be filled from text that outlives it, such as the string literals
// used below.
NameTable withLoadFactorOne(NameTable table) {
  table.max_load_factor(1.0f);
  table.rehash(table.size());
  return table;
}

// Error code -> name: 257 upward in this order, 289 left out.
const std::unordered_map<int64_t, std::string_view>& errorCodeNames() {
  // The table is allocated once and not freed, so the returned reference stays valid even while
  // static objects are being destroyed.
  static const auto* const table = [] {
    static constexpr std::string_view kNames[] = {
        "ZVT_ERROR_BADHASH",
        "ZVT_ERROR_SECURITY_KEY_MISMATCH",
        "ZVT_ERROR_PROTOCOL_MISMATCH",
        "ZVT_ERROR_RECEIVE_PACKET_ERROR",
        "ZVT_ERROR_RECEIVE_PACKET_STREAM_ERROR",
        "ZVT_ERROR_SEND_PACKET_ERROR",
        "ZVT_ERROR_ILLEGAL_TELEPORT",
        "ZVT_ERROR_DUPLICATE_PLAYER",
        "ZVT_ERROR_DUPLICATE_TICKET",
        "ZVT_ERROR_TIMEOUT",
        "ZVT_ERROR_LUA_KICK",
        "ZVT_ERROR_ON_REMOTE_SYS_STATS",
        "ZVT_ERROR_HASH_TIMEOUT",
        "ZVT_ERROR_CLOUD_EDIT_KICK",
        "ZVT_ERROR_PLAYERLESS",
        "ZVT_ERROR_NEW_SECURITY_KEY_MISMATCH",
        "ZVT_ERROR_EVICTED",
        "ZVT_ERROR_DEV_MAINTENANCE",
        "ZVT_ERROR_ZORVAT_MAINTENANCE",
        "ZVT_ERROR_REJOIN",
        "ZVT_ERROR_CONNECTION_LOST",
        "ZVT_ERROR_IDLE",
        "ZVT_ERROR_RAKNET_ERRORS",
        "ZVT_ERROR_WRONG_VERSION",
        "ZVT_ERROR_BY_SECURITY_POLICY",
        "ZVT_ERROR_BLOCKEDIP",
        "ZVT_ERROR_KESTRUM_REQUEST_RECONNECT",
        "ZVT_ERROR_CLIENT_FAILURE",
        "ZVT_ERROR_CLIENT_INITIATED",
        "ZVT_ERROR_PRIVATE_SERVER_KICKOUT",
        "ZVT_ERROR_MODERATED_GAME",
        "ZVT_ERROR_SERVER_SHUTDOWN",
        "ZVT_ERROR_REPLICATION_TIMEOUT",
        "ZVT_ERROR_PLAYER_REMOVED",
        "ZVT_ERROR_OUT_OF_MEMORY_KEEPPLAYING_LEAVE",
        "ZVT_ERROR_KESTRUM_END_OF_TEST",
        "ZVT_ERROR_EVICTED_COLLAB_PERMISSION_REVOKED",
        "ZVT_ERROR_EVICTED_COLLAB_UNDERAGE",
        "ZVT_ERROR_NETWORK_INTERNAL_FAILURE",
        "ZVT_ERROR_NETWORK_SEND_FAILURE",
        "ZVT_ERROR_NETWORK_TIMEOUT",
        "ZVT_ERROR_NETWORK_MISBEHAVIOR",
        "ZVT_ERROR_NETWORK_SECURITY_FAILURE",
        "ZVT_ERROR_DISCONNECT_REPLACEMENT_READY",
    };
    auto* names = new std::unordered_map<int64_t, std::string_view>();
    names->max_load_factor(1.0f);
    int64_t code = 257;
    for (std::string_view name : kNames) {
      // The first 32 names take 257 to 288. The 33rd, ZVT_ERROR_REPLICATION_TIMEOUT, would get 289
      // and moves to 290, and the later names follow on from there. A name inserted in the middle
      // shifts the code of each one after it, so new names belong at the end.
      if (code == 289) ++code;
      names->emplace(code++, name);
    }
    return names;
  }();
  return *table;
}

// A marker, not a reason to report: platformExitReasonName turns it into an empty text. Without
// these entries "ZVT_NO_MATCHING_PID" would count as an unknown reason and come out as
// "ZVT_EXIT_ZVT_NO_MATCHING_PID".
constexpr std::string_view kNoMatch = "ZVT_EXIT_REASON_NO_MATCH";

const NameTable& platformExitReasons() {
  static const NameTable* const table = new NameTable(withLoadFactorOne({
      {"REASON_ANR", "ZVT_EXIT_HANG"},
      {"ANR", "ZVT_EXIT_HANG"},
      {"APPLE_WATCHDOG", "ZVT_EXIT_HANG"},
      {"REASON_CRASH", "ZVT_EXIT_CRASH_EXCEPTION"},
      {"APP CRASH(EXCEPTION)", "ZVT_EXIT_CRASH_EXCEPTION"},
      {"REASON_CRASH_NATIVE", "ZVT_EXIT_CRASH_NATIVE"},
      {"APP CRASH(NATIVE)", "ZVT_EXIT_CRASH_NATIVE"},
      {"APPLE_CRASH", "ZVT_EXIT_CRASH_NATIVE"},
      {"REASON_DEPENDENCY_DIED", "ZVT_EXIT_KILLS_BY_SYSTEM"},
      {"REASON_OTHER", "ZVT_EXIT_KILLS_BY_SYSTEM"},
      {"REASON_PERMISSION_CHANGE", "ZVT_EXIT_KILLS_BY_SYSTEM"},
      {"REASON_SIGNALED", "ZVT_EXIT_KILLS_BY_SYSTEM"},
      {"REASON_FREEZER", "ZVT_EXIT_KILLS_BY_SYSTEM"},
      {"DEPENDENCY DIED", "ZVT_EXIT_KILLS_BY_SYSTEM"},
      {"OTHER KILLS BY SYSTEM", "ZVT_EXIT_KILLS_BY_SYSTEM"},
      {"PERMISSION CHANGE", "ZVT_EXIT_KILLS_BY_SYSTEM"},
      {"SIGNALED", "ZVT_EXIT_KILLS_BY_SYSTEM"},
      {"FREEZER", "ZVT_EXIT_KILLS_BY_SYSTEM"},
      {"APPLE_KILLED_BY_SYSTEM", "ZVT_EXIT_KILLS_BY_SYSTEM"},
      {"REASON_EXIT_SELF", "ZVT_EXIT_UNCATEGORIZED"},
      {"REASON_UNKNOWN", "ZVT_EXIT_UNCATEGORIZED"},
      {"EXIT_SELF", "ZVT_EXIT_UNCATEGORIZED"},
      {"UNKNOWN", "ZVT_EXIT_UNCATEGORIZED"},
      {"REASON_EXCESSIVE_RESOURCE_USAGE", "ZVT_EXIT_EXCESSIVE_RESOURCE_USAGE"},
      {"EXCESSIVE RESOURCEUSAGE", "ZVT_EXIT_EXCESSIVE_RESOURCE_USAGE"},
      {"APPLE_RESOURCE_LIMIT", "ZVT_EXIT_EXCESSIVE_RESOURCE_USAGE"},
      {"REASON_INITIALIZATION_FAILURE", "ZVT_EXIT_INITIALIZATION"},
      {"INITIALIZATION FAILURE", "ZVT_EXIT_INITIALIZATION"},
      {"REASON_LOW_MEMORY", "ZVT_EXIT_OOM_LMK"},
      {"LOW_MEMORY", "ZVT_EXIT_OOM_LMK"},
      {"REASON_USER_REQUESTED", "ZVT_EXIT_USER_REQUESTED"},
      {"REASON_USER_STOPPED", "ZVT_EXIT_USER_REQUESTED"},
      {"USER REQUESTED", "ZVT_EXIT_USER_REQUESTED"},
      {"USER STOPPED", "ZVT_EXIT_USER_REQUESTED"},
      {"ZVT_NO_MATCHING_EXIT_REASON", kNoMatch},
      {"ZVT_NO_MATCHING_PID", kNoMatch},
      {"ZVT_NO_MATCHING_TIMESTAMP", kNoMatch},
      {"ZVT_EMPTY_EXIT_REASON_LIST", kNoMatch},
  }));
  return *table;
}

const NameTable& crashReasons() {
  static const NameTable* const table = new NameTable(withLoadFactorOne({
      {"OutOfMemory", "ZVT_EXIT_OOM_DETECTED"},
      {"OutOfMemoryGraphics", "ZVT_EXIT_OOM_DETECTED"},
      {"HangDetected", "ZVT_EXIT_HANG"},
  }));
  return *table;
}

// Built during static initialisation, so that no reader ever builds them.
[[maybe_unused]] const bool kTablesBuilt =
    (errorCodeNames(), platformExitReasons(), crashReasons(), true);

// Reads, changes and writes a history: two appends must not interleave, or
// one letter is lost. One guard for all storages: appends are rare and short.
TVQ::Mutex& historyGuard() {
  // Not freed, so that an append made during static destruction still finds a live mutex.
  static TVQ::Mutex* const guard = new TVQ::Mutex("SessionHistoryGuard");
  return *guard;
}

std::atomic<bool> crashpadInitialized{false};

// The start and result letters are the ones appendTo also stores on their own. The same two sets
// decide where the backward search in findOpenSessionStart stops, so both uses change together.
bool isStartSymbol(char symbol) { return symbol == 'A' || symbol == 'P'; }
bool isResultSymbol(char symbol) { return symbol == 'C' || symbol == 'E' || symbol == 'S'; }

template <typename Key>
auto read(const Storage& storage, const Key& key) {
  // The return type follows the key: a text, a flag, a number or a container. The storage is
  // dereferenced unchecked, so callers must rule out null first.
  return CST::getValueFromStorage(*storage, key);
}

// A field of "PerfAggregate" as a number; false when absent or not one.
bool perfAggregateNumber(const Storage& storage, std::string_view field, double& out) {
  const ClientSessionMapFieldContainer aggregate = read(storage, CST::kPerfAggregate);
  return CST::tryGetDouble(aggregate, field, out);
}

void logBatteryLevel(const Storage& storage) {
  double level = 0;
  if (perfAggregateNumber(storage, "batteryLevel", level))
    FLOG_FMT(FLog::InferredCrash, 3, "[FLog::InferredCrash] batteryLevel: {:.2f}", level);
}

bool isThermal(const Storage& storage) {
  double status = 0;
  // A session without a thermal status does not count as thermal.
  if (!perfAggregateNumber(storage, "thermalStatus", status)) return false;
  FLOG_FMT(FLog::InferredCrash, 3, "[FLog::InferredCrash] thermalStatus: {:.0f}", status);
  // The status is rounded before it is compared: with the default threshold of 10, a status of 9.5
  // becomes 10 and counts, while 9.4 becomes 9 and does not.
  return std::round(status) >= static_cast<double>(DFInt::CriticalThermalStatusThreshold.get());
}

bool upgradeRequested(const Storage& storage) {
  // With the flag off the stored request is ignored, both for the main reason and for the list of
  // all reasons.
  return DFFlag::ReportClientUpdateShutdown.get() && read(storage, CST::kUpgradeRequested);
}

// Distinct texts in the order they were first added.
class NameSet {
 public:
  void add(std::string name) {
    // A linear search is enough here: collectAllExitReasons, the one user, adds at most 16 names.
    for (const std::string& existing : names_)
      if (existing == name) return;
    names_.push_back(std::move(name));
  }
  ClientSessionArrayFieldContainer toArray() const {
    ClientSessionArrayFieldContainer array;
    for (const std::string& name : names_) array.add(name);
    return array;
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace

// Besides filtering what appendTo accepts, this decides whether findOpenSessionStart may rely on
// the separately stored letter.
bool isHistorySymbol(char symbol) {
  switch (symbol) {
    case '$':
    case 'A':
    case 'B':
    case 'C':
    case 'E':
    case 'F':
    case 'I':
    case 'J':
    case 'P':
    case 'S':
    case 'T':
      return true;
    default:
      return false;
  }
}

void append(char symbol) { appendTo(symbol, CST::getMetricStorage()); }

void appendTo(char symbol, const Storage& storage) {
  // Only the history's own letters: a '.' would make the text's own
  // letters look like the "..." of a cut history.
  if (!storage || !isHistorySymbol(symbol)) return;
  const int32_t maximum = DFInt::SessionHistoryMaximumLength.get();
  // A maximum of zero or less turns recording off. It must be ruled out before the cast to size_t
  // below, where a negative number would become a huge limit.
  if (maximum <= 0) return;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(historyGuard());
    std::string history = read(storage, CST::kSessionHistory);
    // The marker comes off before the letter is added, so that it is neither counted against the
    // limit nor doubled. With a limit of 4, "IASP" plus 'C' is stored as "...ASPC"; adding 'I'
    // then gives "ASPCI", stored as "...SPCI".
    if (history.starts_with("...")) history.erase(0, 3);
    history.push_back(symbol);
    const auto limit = static_cast<size_t>(maximum);
    if (history.size() > limit) history = "..." + history.substr(history.size() - limit);
    CST::setValueInStorage(*storage, CST::kSessionHistory, history);
    // Kept apart from the history because cutting can drop the last start letter: an 'A' followed
    // by 100 other letters is gone from the text under the default limit, but is still found here.
    if (isStartSymbol(symbol) || isResultSymbol(symbol))
      CST::setValueInStorage(*storage, CST::kSessionHistoryLastReportingOrSessionSymbol,
                             std::string(1, symbol));
  }
  // Runs after the guard is released, so a slow flush does not hold up appends to other storages.
  storage->flush({});
}

// A code without a name keeps its number: 277 gives "ZVT_ERROR_CONNECTION_LOST", while 289 gives
// "ZVT_ERROR_289". The result is never empty.
std::string errorCodeName(int64_t code) {
  const auto& names = errorCodeNames();
  if (auto found = names.find(code); found != names.end()) return std::string(found->second);
  return "ZVT_ERROR_" + std::to_string(code);
}

// An unknown text gives an empty name, which lets determineExitReason go on to its next check. The
// match is exact, including case.
std::string crashReasonName(std::string_view text) {
  if (text.empty()) return {};
  const auto& names = crashReasons();
  if (auto found = names.find(text); found != names.end()) return std::string(found->second);
  return {};
}

// Unlike crashReasonName, this passes an unknown text on: "FOO" becomes "ZVT_EXIT_FOO". Empty
// means that there was no text or that it was one of the no-match entries; callers then look for
// another reason.
std::string platformExitReasonName(std::string_view text) {
  if (text.empty()) return {};
  const auto& names = platformExitReasons();
  if (auto found = names.find(text); found != names.end())
    return found->second == kNoMatch ? std::string() : std::string(found->second);
  return "ZVT_EXIT_" + std::string(text);
}

// The first check that applies wins, so the order of the checks is the order of precedence. A
// result of "Error" with code 277 gives "ZVT_ERROR_CONNECTION_LOST" even if a hang was detected
// too. Any result other than "Success" or "Error" goes on to the crash checks, and those end in
// "ZVT_EXIT_UNKNOWN" at the latest. Only a null storage gives an empty text.
std::string determineExitReason(const Storage& storage) {
  if (!storage) return {};
  const std::string result = read(storage, CST::kSessionResultV2);
  if (result == "Success")
    return read(storage, CST::kBackgrounded) ? "ZVT_BACKGROUNDED" : "ZVT_SUCCESS";
  if (result == "Error") return errorCodeName(read(storage, CST::kErrorCode));
  if (read(storage, CST::kAnticheatCrash)) return "ZVT_EXIT_ANTICHEAT";
  if (upgradeRequested(storage)) return "ZVT_EXIT_UPGRADE";
  if (std::string name = crashReasonName(read(storage, CST::kZvtCrashReason)); !name.empty())
    return name;
  if (std::string name = platformExitReasonName(read(storage, CST::kPlatformExitReason));
      !name.empty())
    return name;
  if (read(storage, CST::kHangDetected)) return "ZVT_EXIT_HANG";
  if (read(storage, CST::kPossibleOOM)) return "ZVT_EXIT_OOM_PREDICTED";
  logBatteryLevel(storage);
  return isThermal(storage) ? "ZVT_EXIT_THERMAL" : "ZVT_EXIT_UNKNOWN";
}

namespace {

// Goes through the same sources as determineExitReason but does not stop at the first hit. NameSet
// drops repeats, so the main reason appears once, at the front.
void collectAllExitReasons(const Storage& storage) {
  NameSet all;
  NameSet qos;
  // Relies on recordExitReasons having stored the main reason just before this call.
  all.add(read(storage, CST::kExitReason));
  if (read(storage, CST::kBackgrounded)) all.add("ZVT_BACKGROUNDED");
  // Zero means that no error code was stored; without the check it would be listed as
  // "ZVT_ERROR_0".
  if (const long long code = read(storage, CST::kErrorCode); code != 0)
    all.add(errorCodeName(code));
  if (read(storage, CST::kAnticheatCrash)) all.add("ZVT_EXIT_ANTICHEAT");
  if (upgradeRequested(storage)) all.add("ZVT_EXIT_UPGRADE");
  if (std::string name = crashReasonName(read(storage, CST::kZvtCrashReason)); !name.empty())
    all.add(std::move(name));
  if (std::string name = platformExitReasonName(read(storage, CST::kPlatformExitReason));
      !name.empty())
    all.add(std::move(name));
  if (read(storage, CST::kHangDetected)) all.add("ZVT_EXIT_HANG");
  // determineExitReason has already returned for "Success" and "Error" when it looks at this flag.
  // Nothing returns early here, so the result is tested directly, and a successful session does
  // not list an out-of-memory end.
  if (read(storage, CST::kSessionResultV2) == "Crash" && read(storage, CST::kPossibleOOM))
    all.add("ZVT_EXIT_OOM_PREDICTED");
  logBatteryLevel(storage);
  if (isThermal(storage)) all.add("ZVT_EXIT_THERMAL");
  const std::pair<const CST::KeyHandle<bool>*, const char*> qosKeys[] = {
      {&CST::kClientQosExitError01, "ZVT_EXIT_QOS01"},
      {&CST::kClientQosExitError07, "ZVT_EXIT_QOS07"},
      {&CST::kClientQosExitError08, "ZVT_EXIT_QOS08"},
      {&CST::kClientQosExitError10, "ZVT_EXIT_QOS10"},
      {&CST::kClientQosExitError11, "ZVT_EXIT_QOS11"},
      {&CST::kClientQosExitError14, "ZVT_EXIT_QOS14"},
  };
  for (const auto& [key, name] : qosKeys) {
    if (!read(storage, *key)) continue;
    all.add(name);
    // These names go into both lists: among all reasons and in a list of their own.
    qos.add(name);
  }
  // Written even when no key was set, so that an empty list replaces an earlier one.
  CST::setValueInStorage(*storage, CST::kAllQosExitErrors, qos.toArray());
  const ClientSessionArrayFieldContainer allArray = all.toArray();
  CST::setValueInStorage(*storage, CST::kAllExitReasons, allArray);
  FLOG_FMT(FLog::InferredCrash, 3, "[FLog::InferredCrash] AllExitReasons: {}", allArray.toString());
}

}  // namespace

// The main reason must be stored before collectAllExitReasons, which reads it back. For example, a
// "Crash" result with a detected hang and kClientQosExitError01 set, and nothing else, stores
// "ZVT_EXIT_HANG" as the reason and lists that name and "ZVT_EXIT_QOS01". Nothing is flushed here,
// unlike in appendTo.
void recordExitReasons(const Storage& storage) {
  if (!storage) return;
  const std::string reason = determineExitReason(storage);
  CST::setValueInStorage(*storage, CST::kExitReason, reason);
  FLOG_FMT(FLog::InferredCrash, 3, "[FLog::InferredCrash] ExitReason: {}", reason);
  collectAllExitReasons(storage);
  CST::setValueInStorage(*storage, CST::kSessionResultEvaluatorVersion, 1LL);
}

// Tells whether the latest start letter is still without a result letter after it. The symbol is
// written only when the answer is true.
bool findOpenSessionStart(IClientSessionMetricStorage& storage, char& symbol) {
  const std::string last =
      CST::getValueFromStorage(storage, CST::kSessionHistoryLastReportingOrSessionSymbol);
  // A usable stored letter settles the question without the history. An empty, longer or unknown
  // text falls through to the search.
  if (last.size() == 1 && isHistorySymbol(last[0])) {
    if (!isStartSymbol(last[0])) return false;
    symbol = last[0];
    return true;
  }
  const std::string history = CST::getValueFromStorage(storage, CST::kSessionHistory);
  // Searches from the newest letter back, passing over those that are neither start nor result,
  // including the dots of a cut history. "IASP" stops at 'P' and is open; "IASPC" stops at 'C' and
  // is not, although starts come before it.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (isStartSymbol(*it)) {
      symbol = *it;
      return true;
    }
    if (isResultSymbol(*it)) return false;
  }
  return false;
}

bool isSyncTimeTooOld(IClientSessionMetricStorage& storage) {
  const long long syncTime = CST::getValueFromStorage(storage, CST::kSyncTime);
  const long long threshold = FInt::SkipReportingOldCrashedSessionsThresholdInSeconds.get();
  // Both times are Unix seconds. At time 10000 with a threshold of 3600, a sync time of 6399 is
  // too old and 6400 is not.
  return syncTime < Time::nowUnixSeconds() - threshold;
}

bool isVersionMissing(IClientSessionMetricStorage& storage) {
  const std::string version = CST::getValueFromStorage(storage, CST::kVersion);
  if (version.empty()) return true;
  // strtoll: leading white space, an optional sign, the digits; 0 without.
  return std::strtoll(version.c_str(), nullptr, 10) <= 0;
}

bool isOutOfExperienceSession(IClientSessionMetricStorage& storage) {
  return CST::getValueFromStorage(storage, CST::kSessionType) == "out-of-experience";
}

// Returns 0 for an open 'P' start and 1 for an open 'A' start, both only for a session marked as
// backgrounded or successful. 2 stands for a session with neither mark that is recent enough and
// has a version. 3 covers the rest: already reported, no open start, too old or without a version.
// Age and version are not looked at for backgrounded or successful sessions.
int classifySessionBasic(IClientSessionMetricStorage& storage) {
  if (CST::getValueFromStorage(storage, CST::kDoubleReportingPrevention)) return 3;
  if (CST::getValueFromStorage(storage, CST::kBackgrounded) ||
      CST::getValueFromStorage(storage, CST::kSessionSuccess)) {
    char start = 0;
    if (!findOpenSessionStart(storage, start)) return 3;
    return start == 'A' ? 1 : 0;
  }
  if (isSyncTimeTooOld(storage)) return 3;
  if (isVersionMissing(storage)) return 3;
  return 2;
}

// The empty text reads as no platform reason, so a later determineExitReason goes on to the hang
// and memory checks.
void clearPlatformExitReason(IClientSessionMetricStorage& storage) {
  CST::setValueInStorage(storage, CST::kPlatformExitReason, std::string());
}

// Expects a JSON object that maps key names to integer flags, such as {"name": 3}. Any other text
// changes nothing.
void applyMetricFlagsOverride() {
  const FString::Value::Text text = FString::MetricFlagsOverride.get();
  const json::Document document(text->data(), text->size());
  if (document.hasParseError() || !document.isObject()) return;
  try {
    for (auto member = document.memberBegin(); member != document.memberEnd(); ++member) {
      const json::Value value = member->value();
      // A member that is not an integer is skipped, and the ones after it still apply.
      if (!value.isInt()) continue;
      CST::setKeyFlags(member->nameView(), value.getInt());
    }
  } catch (const std::exception&) {
    // An override is a best effort: what was set stays, the rest is left.
  }
}

void setCrashpadInitialized(bool initialized) {
  // Pairs with the acquire load in isCrashpadInitialized: a thread that reads the stored value
  // also sees what this thread wrote before storing it.
  crashpadInitialized.store(initialized, std::memory_order_release);
}

bool isCrashpadInitialized() { return crashpadInitialized.load(std::memory_order_acquire); }

// Removes one pair of enclosing quotes and leaves escapes inside alone. A text with a quote at one
// end only comes back unchanged, except a lone quote, which gives an empty view. The result points
// into the caller's text and must not outlive it.
std::string_view unquote(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    return text.substr(1, text.size() - 2);
  if (text == "\"") return {};
  return text;
}

}  // namespace ZVT::SessionHistory
