// What every point and telemetry record of the process shares: the analytics
// state (ids, session, server address, streaming state, texts about the
// application) with its setters, the switches that let context information
// replace or complete that state, and the TelemetryInformation service with
// the global point tags and point fields.
//
// The state starts with its initial values at static initialisation (the
// session clock starts then too) and keeps the last value set. Setters and
// readers may run on any thread; texts are read as copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/flags/fast_flags.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"

ZVT_DECLARE_FFLAG(UseContextInfoToReplaceExistingTelemetryFields)
ZVT_DECLARE_FFLAG(UseContextInfoToPopulateNewTelemetryFields)
ZVT_DECLARE_FFLAG(CheckContextInfoAgainstTelemetryGlobals)
ZVT_DECLARE_FFLAG(AnalyticsKeepSessionStartOnSameId)
ZVT_DECLARE_DFFLAG(PerfDataUseAdaptiveSampling)

namespace ZVT::Analytics {

// The unset mark of the server partition id and the isolation tag.
inline constexpr int32_t kUnsetServerValue = -2147483647 - 1;

// Streaming states.
inline constexpr uint8_t kStreamingUnknown = 0;
inline constexpr uint8_t kStreamingEnabled = 1;
inline constexpr uint8_t kStreamingDisabled = 2;

// --- State -------------------------------------------------------------------------

std::string getUserId();
std::string getPlaceId();
std::string getPlaceVersion();
std::string getUniverseId();
int32_t getDataCenterId();
int32_t getServerPartitionId();
int32_t getGameInstanceIsolationTag();
std::string getServerIp();
int32_t getServerPort();
std::string getSessionId();
uint8_t getStreamingEnabledState();
std::string getLocation();
std::string getAppVersion();
std::string getAndroidBuildVariant();
std::string getUniversalAppCoreScriptVersion();
std::string getInExperienceCoreScriptVersion();

// The number setters store the decimal text. setPlaceId also tells the
// application (UpwardFunctions' place-id slots, when its service is alive)
// while PerfDataUseAdaptiveSampling is on.
void setUserId(uint64_t id);
void setPlaceId(uint64_t id);
void setPlaceVersion(uint64_t version);
void setUniverseId(uint64_t id);
void setDataCenterId(int32_t id);
void setServerAddress(std::string_view ip, int32_t port);
// Stores the id and restarts the session clock, unless the flags are loaded,
// AnalyticsKeepSessionStartOnSameId is on and the id is the stored one.
void updateSessionStart(std::string_view sessionId);
// true: enabled (1), false: disabled (2). The state is also copied into the
// process-global byte (GlobalState::setTelemetryInfoByte), where a crash
// report finds it without calling into this unit.
void setStreamingEnabled(bool enabled);
// These three store the text without its commas and blanks.
void setLocation(std::string_view location);
void setAppVersion(std::string_view version);
void setAndroidBuildVariant(std::string_view variant);
void setUniversalAppCoreScriptVersion(std::string_view version);
void setInExperienceCoreScriptVersion(std::string_view version);

// A figure the HTTP client hands over (-1.0 until it does); kept for
// readers outside this library.
void recordHttpClientValue(double value);
double getHttpClientValue();

// An integer (-1 until set) and three texts (empty until set) that the
// state keeps for an embedding program; nothing here reads them.
void setSpareInteger(int32_t value);
int32_t getSpareInteger();
void setSpareText1(std::string_view text);
void setSpareText2(std::string_view text);
void setSpareText3(std::string_view text);
std::string getSpareText1();
std::string getSpareText2();
std::string getSpareText3();

// The text with every ',' and ' ' removed.
std::string stripCommasAndBlanks(std::string_view text);

// Seconds since the session clock started.
double getSecondsSinceStart();

// Puts every value above back to its initial one (the streaming byte too)
// and restarts the session clock: a test that set the state leaves none of
// it to the next.
void resetStateForTest();

// 0 "unknown", 1 "enabled", 2 "disabled", any other value "".
const char* streamingEnabledName(uint8_t state);
// 1 "Deferred", 2 "AncestryDeferred", 3 "Immediate", any other "Unknown".
const char* streamingModeName(int mode);

// --- Context switches ------------------------------------------------------------
// Each is false until the flags are loaded.

bool useContextInfoToReplaceExistingTelemetryFields();
bool useContextInfoToPopulateNewTelemetryFields();
bool checkContextInfoAgainstTelemetryGlobals();
// Any of the three on.
bool isContextInfoTelemetryEnabled();

// --- Global point tags and fields ------------------------------------------------

// Kept from its first use until the process ends (not destroyed at its last
// release): tags and fields set through a passing handle must stay for the
// lines written later.
class TelemetryInformation : public Subsystem<TelemetryInformation, false> {
 public:
  using TextMap = std::unordered_map<std::string, std::string>;

  TelemetryInformation();
  static TelemetryInformation* create() { return new TelemetryInformation(); }

  // Copies, taken under the guard. Tag values are raw texts; field values
  // are in line-protocol value syntax.
  TextMap getPointTags() const;
  TextMap getPointFields() const;

  // Only keys that are valid and on the allow-list ("corescriptversion",
  // "application", "corescripttryout", "headless"); others are ignored.
  void setPointTag(const std::string& key, const std::string& value);
  // Invalid keys are ignored; a value replaces the key's earlier one.
  void setPointField(const std::string& key, const char* value);
  void setPointField(const std::string& key, const std::string& value);
  void setPointField(const std::string& key, bool value);
  void setPointField(const std::string& key, double value);
  void setPointField(const std::string& key, int value);
  void setPointField(const std::string& key, unsigned value);
  void setPointField(const std::string& key, long value);
  void setPointField(const std::string& key, unsigned long value);
  void setPointField(const std::string& key, long long value);
  void setPointField(const std::string& key, unsigned long long value);
  void removePointTag(const std::string& key);
  void removePointField(const std::string& key);

 private:
  void storeField(const std::string& key, std::string formatted);

  mutable TVQ::Mutex guard_{"PointFieldsGuard"};
  TextMap pointTags_;
  TextMap pointFields_;
};

}  // namespace ZVT::Analytics

namespace ZVT {
template <>
struct SubsystemDefaultFactory<Analytics::TelemetryInformation> {
  static Analytics::TelemetryInformation* create() {
    return Analytics::TelemetryInformation::create();
  }
  static void destroy(Analytics::TelemetryInformation* instance) { delete instance; }
};
}  // namespace ZVT
