/*
 * Holds two separate stores that telemetry lines draw on, each behind its own mutex. The process
 * state is one struct reached through state(): the plain getters and setters go through read and
 * write, which lock, copy or move one member, and unlock, while functions that touch several
 * values at once take the lock themselves. The TelemetryInformation methods guard two maps
 * instead, and turn field values into line-protocol text on the way in, so that a writer can
 * append them as they are. No function here holds both locks together.
 */
#include "analytics/telemetry_information.h"

#include <cinttypes>
#include <cstdio>
#include <unordered_set>

#include "analytics/influx_line_text.h"
#include "analytics/upward_functions.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/global_state.h"
#include "base/runtime/time.h"

// In this file the four FFlags are read through loadedAndOn, while the DFFlag is read directly in
// setPlaceId.
ZVT_FFLAG(UseContextInfoToReplaceExistingTelemetryFields, false)
ZVT_FFLAG(UseContextInfoToPopulateNewTelemetryFields, false)
ZVT_FFLAG(CheckContextInfoAgainstTelemetryGlobals, false)
ZVT_FFLAG(AnalyticsKeepSessionStartOnSameId, false)
ZVT_DFFLAG(PerfDataUseAdaptiveSampling, false)

namespace ZVT::Analytics {

namespace {

// The state behind one guard: no code of this system sets it while lines are
// written, but nothing stops an embedding program from doing so.
struct State {
  // Covers the members below; resetStateForTest restores them one by one and needs a line for any
  // member added here.
  TVQ::Mutex guard{"AnalyticsStateGuard"};
  // The ids and the place version are kept as decimal text, so an empty string can mean "not set
  // yet", which the number 0 could not.
  std::string userId;
  std::string placeId;
  std::string placeVersion = "0";
  std::string universeId;
  int32_t dataCenterId = -1;
  // The unset mark is the smallest int32_t here, not the -1 that the data center id and the port
  // start with.
  int32_t serverPartitionId = kUnsetServerValue;
  int32_t gameInstanceIsolationTag = kUnsetServerValue;
  std::string serverIp;
  int32_t serverPort = -1;
  std::string sessionId;
  // This initialiser runs whenever a State is constructed, and resetStateForTest relies on that to
  // get a fresh clock.
  double sessionStart = Time::nowPrecise();
  // Mirrored in the GlobalState byte: code that changes this member must set the byte under the
  // same lock.
  uint8_t streaming = kStreamingUnknown;
  std::string location;
  std::string appVersion;
  std::string buildVariant;
  std::string universalCoreScriptVersion;
  std::string inExperienceCoreScriptVersion;
  double httpClientValue = -1.0;
  int32_t spareInteger = -1;
  std::string spareText1;
  std::string spareText2;
  std::string spareText3;
};

// The local static is built at the first call, and by one thread even if several arrive together,
// so static initialisers of other units may call this before g_stateAtStart is set.
State& state() {
  // Never destroyed: telemetry may be sent while the process exits.
  static State* const s = new State();
  return *s;
}
// Starts the session clock at static initialisation.
[[maybe_unused]] const State& g_stateAtStart = state();

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

// The result is copied out before the lock's destructor runs, so the caller holds a value that
// later setters cannot change. Two reads in a row are two separate locks and may see different
// moments.
template <class T>
T read(T State::*member) {
  State& s = state();
  Lock lock(s.guard);
  return s.*member;
}

// T is deduced from both arguments and must agree, which is why the text setters build a
// std::string from their string_view before calling. That allocation then happens before the lock
// is taken, and only a move is left to do under it.
template <class T>
void write(T State::*member, T value) {
  State& s = state();
  Lock lock(s.guard);
  s.*member = std::move(value);
}

// The order matters: until the flags are loaded the answer is false and the flag itself is not
// read.
bool loadedAndOn(const FFlag::Value& flag) { return Flag::areFlagsLoaded() && flag.get(); }

const std::unordered_set<std::string>& pointTagAllowList() {
  // Built once at the first call and constant afterwards, so concurrent lookups need no lock.
  static const std::unordered_set<std::string> allowed = {"corescriptversion", "application",
                                                          "corescripttryout", "headless"};
  return allowed;
}

// Formats into a stack buffer first and allocates a larger one only if the text does not fit.
// Numbers of the integer types fit; "%f" may not: 1e100 has 101 digits, a point and 6 decimals, so
// n is 108 and the second path is taken.
template <class... Args>
std::string formatted(const char* format, Args... args) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  // A negative count is an encoding error; the result is then an empty text.
  if (n < 0) return std::string();
  // n leaves out the terminating null, so 63 characters still fit into the 64 bytes and 64 do not.
  if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<size_t>(n));
  // One byte more for the null that snprintf writes; the resize below takes it off again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string getUserId() { return read(&State::userId); }
std::string getPlaceId() { return read(&State::placeId); }
std::string getPlaceVersion() { return read(&State::placeVersion); }
std::string getUniverseId() { return read(&State::universeId); }
int32_t getDataCenterId() { return read(&State::dataCenterId); }
int32_t getServerPartitionId() { return read(&State::serverPartitionId); }
int32_t getGameInstanceIsolationTag() { return read(&State::gameInstanceIsolationTag); }
std::string getServerIp() { return read(&State::serverIp); }
int32_t getServerPort() { return read(&State::serverPort); }
std::string getSessionId() { return read(&State::sessionId); }
uint8_t getStreamingEnabledState() { return read(&State::streaming); }
std::string getLocation() { return read(&State::location); }
std::string getAppVersion() { return read(&State::appVersion); }
std::string getAndroidBuildVariant() { return read(&State::buildVariant); }
std::string getUniversalAppCoreScriptVersion() { return read(&State::universalCoreScriptVersion); }
std::string getInExperienceCoreScriptVersion() {
  return read(&State::inExperienceCoreScriptVersion);
}

void setUserId(uint64_t id) { write(&State::userId, std::to_string(id)); }
// The id is stored first, whatever the flag says, and write has released the guard before the
// callback runs, so a callback may call the getters and setters of this file without deadlock.
void setPlaceId(uint64_t id) {
  write(&State::placeId, std::to_string(id));
  if (!DFFlag::PerfDataUseAdaptiveSampling) return;
  // The application hears of the place only while its service is alive;
  // the state never creates it.
  const SubsystemHandle<UpwardFunctions> upward = UpwardFunctions::tryGet();
  // The handle is held in a local until the function returns, so it spans the callback.
  if (!upward) return;
  // A non-zero id goes to the first slot, the id 0 to the second.
  const UpwardFunctions::PlaceIdFunction slot = upward->callback(
      id != 0 ? &UpwardFunctions::Table::firstFunction : &UpwardFunctions::Table::secondFunction);
  if (slot) slot(id);
}
void setPlaceVersion(uint64_t version) { write(&State::placeVersion, std::to_string(version)); }
void setUniverseId(uint64_t id) { write(&State::universeId, std::to_string(id)); }
void setDataCenterId(int32_t id) { write(&State::dataCenterId, id); }

// One lock covers both values, so two concurrent calls cannot leave the ip of one beside the port
// of the other.
void setServerAddress(std::string_view ip, int32_t port) {
  State& s = state();
  Lock lock(s.guard);
  s.serverIp.assign(ip);
  s.serverPort = port;
}

// Comparing and storing happen under one lock, so two threads announcing the same new id cannot
// both see it as new. With the flag on, "s1" given twice keeps the clock of the first call; with
// it off, the second call restarts the clock. As the stored id starts empty, an empty id counts as
// the same one at first.
void updateSessionStart(std::string_view sessionId) {
  State& s = state();
  Lock lock(s.guard);
  if (loadedAndOn(FFlag::AnalyticsKeepSessionStartOnSameId) && s.sessionId == sessionId) return;
  s.sessionId.assign(sessionId);
  s.sessionStart = Time::nowPrecise();
}

void setStreamingEnabled(bool enabled) {
  const uint8_t streaming = enabled ? kStreamingEnabled : kStreamingDisabled;
  State& s = state();
  // Under the guard, so that the byte and the state never disagree once
  // two setters have both returned.
  Lock lock(s.guard);
  s.streaming = streaming;
  GlobalState::setTelemetryInfoByte(streaming);
}

// In line protocol an unescaped comma or blank ends a tag, so such characters are dropped here:
// "Springfield, IL" becomes "SpringfieldIL". Tabs and other white space stay.
std::string stripCommasAndBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != ',' && c != ' ') out.push_back(c);
  return out;
}

void setLocation(std::string_view location) {
  write(&State::location, stripCommasAndBlanks(location));
}
void setAppVersion(std::string_view version) {
  write(&State::appVersion, stripCommasAndBlanks(version));
}
void setAndroidBuildVariant(std::string_view variant) {
  write(&State::buildVariant, stripCommasAndBlanks(variant));
}
void setUniversalAppCoreScriptVersion(std::string_view version) {
  write(&State::universalCoreScriptVersion, std::string(version));
}
void setInExperienceCoreScriptVersion(std::string_view version) {
  write(&State::inExperienceCoreScriptVersion, std::string(version));
}

void recordHttpClientValue(double value) { write(&State::httpClientValue, value); }
double getHttpClientValue() { return read(&State::httpClientValue); }

void setSpareInteger(int32_t value) { write(&State::spareInteger, value); }
int32_t getSpareInteger() { return read(&State::spareInteger); }
void setSpareText1(std::string_view text) { write(&State::spareText1, std::string(text)); }
void setSpareText2(std::string_view text) { write(&State::spareText2, std::string(text)); }
void setSpareText3(std::string_view text) { write(&State::spareText3, std::string(text)); }
std::string getSpareText1() { return read(&State::spareText1); }
std::string getSpareText2() { return read(&State::spareText2); }
std::string getSpareText3() { return read(&State::spareText3); }

// Counts from the last restart by updateSessionStart or resetStateForTest, otherwise from the
// construction of the state.
double getSecondsSinceStart() { return Time::nowPrecise() - read(&State::sessionStart); }

// Values are copied one by one instead of replacing the whole State, because the guard is part of
// it and is locked meanwhile.
void resetStateForTest() {
  State& s = state();
  Lock lock(s.guard);
  // Constructed now, so its sessionStart is the present time and copying it restarts the clock.
  const State initial;
  s.userId = initial.userId;
  s.placeId = initial.placeId;
  s.placeVersion = initial.placeVersion;
  s.universeId = initial.universeId;
  s.dataCenterId = initial.dataCenterId;
  s.serverPartitionId = initial.serverPartitionId;
  s.gameInstanceIsolationTag = initial.gameInstanceIsolationTag;
  s.serverIp = initial.serverIp;
  s.serverPort = initial.serverPort;
  s.sessionId = initial.sessionId;
  s.sessionStart = initial.sessionStart;
  s.streaming = initial.streaming;
  s.location = initial.location;
  s.appVersion = initial.appVersion;
  s.buildVariant = initial.buildVariant;
  s.universalCoreScriptVersion = initial.universalCoreScriptVersion;
  s.inExperienceCoreScriptVersion = initial.inExperienceCoreScriptVersion;
  s.httpClientValue = initial.httpClientValue;
  s.spareInteger = initial.spareInteger;
  s.spareText1 = initial.spareText1;
  s.spareText2 = initial.spareText2;
  s.spareText3 = initial.spareText3;
  // Still under the guard, as in setStreamingEnabled, so that the byte and the member change
  // together.
  GlobalState::setTelemetryInfoByte(initial.streaming);
}

// Takes the raw number rather than an enum, so a byte read from the global slot can be passed
// directly. The results are string literals and need no freeing.
const char* streamingEnabledName(uint8_t state) {
  switch (state) {
    case kStreamingUnknown:
      return "unknown";
    case kStreamingEnabled:
      return "enabled";
    case kStreamingDisabled:
      return "disabled";
    default:
      return "";
  }
}

const char* streamingModeName(int mode) {
  switch (mode) {
    case 1:
      return "Deferred";
    case 2:
      return "AncestryDeferred";
    case 3:
      return "Immediate";
    default:
      return "Unknown";
  }
}

bool useContextInfoToReplaceExistingTelemetryFields() {
  return loadedAndOn(FFlag::UseContextInfoToReplaceExistingTelemetryFields);
}
bool useContextInfoToPopulateNewTelemetryFields() {
  return loadedAndOn(FFlag::UseContextInfoToPopulateNewTelemetryFields);
}
bool checkContextInfoAgainstTelemetryGlobals() {
  return loadedAndOn(FFlag::CheckContextInfoAgainstTelemetryGlobals);
}
bool isContextInfoTelemetryEnabled() {
  return useContextInfoToReplaceExistingTelemetryFields() ||
         useContextInfoToPopulateNewTelemetryFields() || checkContextInfoAgainstTelemetryGlobals();
}

// --- TelemetryInformation ----------------------------------------------------------

TelemetryInformation::TelemetryInformation() : Subsystem("TelemetryInformation") {
  // 1.0 is also the standard's default: a map grows once it would hold more than one entry per
  // bucket on average.
  pointTags_.max_load_factor(1.0f);
  pointFields_.max_load_factor(1.0f);
}

// The whole map is copied so that the caller can walk it without the lock while other threads set
// or remove entries. Tags and fields are fetched under separate locks and need not stem from the
// same moment.
TelemetryInformation::TextMap TelemetryInformation::getPointTags() const {
  Lock lock(guard_);
  return pointTags_;
}

TelemetryInformation::TextMap TelemetryInformation::getPointFields() const {
  Lock lock(guard_);
  return pointFields_;
}

// A refused key leaves the map untouched and gives the caller no sign. The value is stored
// unescaped, unlike the text fields, which are quoted when set.
void TelemetryInformation::setPointTag(const std::string& key, const std::string& value) {
  if (!InfluxDb::isValidKeyName(key.c_str()) || pointTagAllowList().count(key) == 0) return;
  Lock lock(guard_);
  pointTags_[key] = value;
}

// The common end of the setPointField overloads. The value must already be in line-protocol
// syntax, since nothing later in this class checks or quotes it; only the key is checked here.
void TelemetryInformation::storeField(const std::string& key, std::string formatted) {
  if (!InfluxDb::isValidKeyName(key.c_str())) return;
  Lock lock(guard_);
  pointFields_[key] = std::move(formatted);
}

// Needed beside the std::string overload: without it a string literal would convert to bool, which
// C++ prefers to a user-defined conversion, and be stored as true.
void TelemetryInformation::setPointField(const std::string& key, const char* value) {
  std::string quoted;
  InfluxDb::appendQuoted(quoted, value);
  storeField(key, std::move(quoted));
}
void TelemetryInformation::setPointField(const std::string& key, const std::string& value) {
  std::string quoted;
  InfluxDb::appendQuoted(quoted, std::string_view(value));
  storeField(key, std::move(quoted));
}
// Stored without quotes, which makes it a boolean in line protocol and not a text.
void TelemetryInformation::setPointField(const std::string& key, bool value) {
  storeField(key, value ? "true" : "false");
}
// "%f" gives six decimals, so 2.5 is stored as 2.500000; with no suffix, line protocol reads it as
// a float.
void TelemetryInformation::setPointField(const std::string& key, double value) {
  storeField(key, formatted("%f", value));
}
// The suffix i marks a signed integer and u an unsigned one: 3 becomes 3i, 5u stays 5u. There is
// an overload for each width from int up, so that int64_t and uint64_t match one exactly whichever
// type the platform maps them to.
void TelemetryInformation::setPointField(const std::string& key, int value) {
  storeField(key, formatted("%di", value));
}
void TelemetryInformation::setPointField(const std::string& key, unsigned value) {
  storeField(key, formatted("%uu", value));
}
void TelemetryInformation::setPointField(const std::string& key, long value) {
  storeField(key, formatted("%ldi", value));
}
void TelemetryInformation::setPointField(const std::string& key, unsigned long value) {
  storeField(key, formatted("%luu", value));
}
void TelemetryInformation::setPointField(const std::string& key, long long value) {
  storeField(key, formatted("%lldi", value));
}
void TelemetryInformation::setPointField(const std::string& key, unsigned long long value) {
  storeField(key, formatted("%lluu", value));
}

// Removing a key that is not there does nothing, so the key needs no check.
void TelemetryInformation::removePointTag(const std::string& key) {
  Lock lock(guard_);
  pointTags_.erase(key);
}

void TelemetryInformation::removePointField(const std::string& key) {
  Lock lock(guard_);
  pointFields_.erase(key);
}

}  // namespace ZVT::Analytics
