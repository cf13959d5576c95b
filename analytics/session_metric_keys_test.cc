/*
 * Pins down the table of session metric keys: its size, types, groups, order and default texts,
 * and what reporting turns those defaults into. The first tests read the registry itself. The
 * later ones pass an in-memory storage through CST::reportGroup into a Points object and compare
 * the fields that come out. Because totals, positions and the full set of fields are fixed here,
 * adding, moving or retyping a key means updating several of these expectations together.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/influx_points.h"

namespace ZVT {
namespace {

namespace CST = ClientSessionTracker;
using Analytics::InfluxDb::Points;

// Finds the concrete type by trying each cast in turn, so the first match wins. Raw string keys
// are tried after string keys; the four counted below show that they are not caught by the earlier
// cast. A type not listed here gives "?", which would appear as an extra entry in the type totals.
const char* typeOf(const CST::ClientSessionMetricKeyBase& key) {
  if (dynamic_cast<const CST::BoolKey*>(&key) != nullptr) return "bool";
  if (dynamic_cast<const CST::Int64Key*>(&key) != nullptr) return "int64";
  if (dynamic_cast<const CST::DoubleKey*>(&key) != nullptr) return "double";
  if (dynamic_cast<const CST::StringKey*>(&key) != nullptr) return "string";
  if (dynamic_cast<const CST::RawStringKey*>(&key) != nullptr) return "raw string";
  if (dynamic_cast<const CST::MapKey*>(&key) != nullptr) return "map";
  if (dynamic_cast<const CST::ArrayKey*>(&key) != nullptr) return "array";
  return "?";
}

// A reference to the registry's own list in order of registration, so an index into it is a key's
// position.
const std::vector<std::shared_ptr<const CST::ClientSessionMetricKeyBase>>& table() {
  return CST::getMetricStorageRegistry().keysInOrder;
}

TEST(SessionMetricKeyTable, TotalsByTypeFlagAndGroup) {
  // Stops the test at once on a wrong size, since the totals below would then be off as well.
  ASSERT_EQ(table().size(), 270u);
  EXPECT_EQ(CST::kSessionMetricKeyCount, 270);
  EXPECT_EQ(CST::getMetricStorageRegistry().keysByName.size(), 270u);  // the names are unique
  // The snapshot of defaults has one entry for each key, including those that are not reported.
  EXPECT_EQ(getEmptySessionMetrics()->size(), 270u);

  std::map<std::string, int> byType;
  std::map<std::string, size_t> byGroup;
  int keptOnReset = 0;
  for (const auto& key : table()) {
    ++byType[typeOf(*key)];
    ++byGroup[key->group];
    // Counts keys whose flags equal KeepOnReset exactly. With 148 of them, the other 122 have no
    // flag.
    keptOnReset += key->flags() == CST::KeepOnReset ? 1 : 0;
    // Guards the count above: a key with a further flag would otherwise silently drop out of it.
    EXPECT_TRUE(key->flags() == 0 || key->flags() == CST::KeepOnReset) << key->name;
  }
  // The seven totals add up to 270. Changing a key from one type to another moves two of these
  // numbers while the size stays the same.
  EXPECT_EQ(byType, (std::map<std::string, int>{{"int64", 102},
                                                {"string", 67},
                                                {"bool", 48},
                                                {"double", 38},
                                                {"map", 9},
                                                {"raw string", 4},
                                                {"array", 2}}));
  EXPECT_EQ(keptOnReset, 148);
  // These sizes also add up to 270, so no key is without a listed group. Comparing whole maps
  // makes a new or misspelled group fail too, not just a wrong size.
  const std::map<std::string, size_t> groups = {
      {"NotReported", 12},
      {"App", 2},
      {"MemoryStats", 16},
      {"Performance", 1},
      {"Hardware", 1},
      {"TelemetrySID", 15},
      {"Relaunch", 2},
      {"Session", 103},
      {"Crash", 3},
      {"Networking", 5},
      {"Rendering", 18},
      {"Avatar", 7},
      {"Video", 9},
      {"NativeAds", 3},
      {"PerformanceControl", 12},
      {"AndroidInfo", 32},
      {"AppleInfo", 6},
      {"ExperienceLaunchFlow", 9},
      {"ClientQoS", 8},
      {"Installer", 2},
      {"Features", 1},
      {"HangInfo", 1},
      {"HttpSuccessfulPostBodySize", 2},
  };
  EXPECT_EQ(byGroup, groups);
  // The registry keeps its own index by group, which has to agree with the counts taken from the
  // keys. A group missing from the index makes at throw, which fails the test.
  for (const auto& [group, size] : groups)
    EXPECT_EQ(CST::getMetricStorageRegistry().keysByGroup.at(group).size(), size) << group;
}

TEST(SessionMetricKeyTable, RegistrationOrderFollowsTheGroups) {
  // Positions of keys where the order of the groups turns.
  const std::vector<std::pair<size_t, const char*>> marks = {
      {0, "SessionSuccess"},
      {3, "PointsDoubleReportingPrevention"},
      {4, "AppSessionStartTime"},
      {41, "Version"},
      {141, "MaxContiguousIdleTimeSeconds"},
      {142, "BacktraceUniqueID"},
      {145, "SessionReportCrashErrorEventIngestThrottleHundredthsPercent"},
      {147, "NetworkStreamingEnabled"},
      {177, "VideoRewardedAdFlowState"},
      {178, "NativeAdsGetQueryInfoFirstCallbackMs"},
      {189, "PerformanceControlSecondaryMetrics"},
      {195, "AndroidJavaTotalMem"},
      {199, "CrashMetricStorageBufferConstantReported"},
      {205, "AndroidOnTrimMemoryLevel"},
      {233, "AppleApplicationExitReason"},
      {239, "ExperienceLaunchFlowEvents"},
      {248, "ClientQosErrorType"},
      {255, "ClientQosExitError01"},
      {261, "InstallerLaunched"},
      {263, "ClientQosProvider"},
      {264, "Features"},
      {265, "HangInfo"},
      {266, "PendingErrors"},
      {267, "HttpSuccessfulPostBodySizeAll"},
      {269, "ServerAuthorityMode"},
  };
  // One key inserted early shifts every later mark by one, so the first failing index shows where
  // the order changed. The at call throws for a position past the end instead of reading beyond
  // the list.
  for (const auto& [index, name] : marks) EXPECT_EQ(table().at(index)->name, name) << index;
}

TEST(SessionMetricKeyTable, DefaultTextsInTheStoredForm) {
  // Stored texts have one form for each type: a bool is "1" or "0", an integer is plain digits,
  // and a double has six decimals, so -1 is "-1" for CpuMem but "-1.000000" for
  // GpuMemFragmentation. Maps, arrays and unset strings are empty. Some defaults are real words or
  // a true value, so an unwritten key can't be assumed to be zero or empty.
  const std::map<std::string, std::string> defaults = {
      {"CpuMem", "-1"},
      {"GpuMemFragmentation", "-1.000000"},
      {"SessionBatterySaverMode", "1"},
      {"AndroidDeviceSku", "unknown"},
      {"AndroidSocModel", "unknown"},
      {"SessionIndex", "-1"},
      {"SessionStartTimeMonotonic", "0.000000"},
      {"AndroidAdviceFreePercent", "0.000000"},
      {"ClientEngineRenderingFRMQmrLayerTreatmentName", "No Experiment"},
      {"PerfControlExperimentName", "No Experiment"},
      {"MostRecentD3D11NonOOMErrorHResultCode", "No Errors"},
      {"debugUseICSubsystem", "-1"},
      {"Teleport", "0"},
      {"PerfAggregate", ""},
      {"AllExitReasons", ""},
      {"PerformanceControlTunables", ""},
      {"PlaySessionId", ""},
  };
  for (const auto& [name, text] : defaults) {
    // The default is looked up in two ways, from the ready-made snapshot and from the key itself,
    // and both have to give the same text.
    EXPECT_EQ(getEmptySessionMetrics()->at(name), text) << name;
    EXPECT_EQ(CST::defaultText(*CST::findKey(name)), text) << name;
  }
}

// Every group of a session in which nothing was written: the fields of
// keys without a collector and of defaults the collectors let through.
TEST(SessionMetricKeyTable, AnUntouchedSessionReportsOnlyUnfilteredDefaults) {
  InMemoryClientSessionMetricStorage untouched;
  Points points(-1, Analytics::InfluxDb::kPointEvent);
  // Reports all groups into one Points object, so the result is the complete output of an empty
  // session and not that of a single group.
  for (const auto& [group, names] : CST::getMetricStorageRegistry().keysByGroup)
    CST::reportGroup(untouched, group, points);
  // Copied into an ordered map of plain strings, so the comparison doesn't depend on the order of
  // the field map and a failure prints sorted.
  std::map<std::string, std::string> fields;
  for (const auto& [key, value] : points.getFieldMap()) fields.emplace(key, value);

  // Values are in field form, which differs from the stored form: integers end in i, text is in
  // quotes and bools are words. The stored "1" of SessionBatterySaverMode becomes true, and the
  // "-1" of SessionIndex becomes -1i. Field names can differ from key names as well:
  // AndroidDeviceSku is reported as androidDeviceSku. What is absent matters equally: CpuMem has
  // the default -1 and PlaySessionId an empty text, and neither appears, although other keys with
  // the same defaults do.
  const std::map<std::string, std::string> golden = {
      {"AllExitReasons", "\"\""},
      {"AllQosExitErrors", "\"\""},
      {"AndroidAdviceEnabled", "false"},
      {"AnticheatCrash", "false"},
      {"Backgrounded", "false"},
      {"BacktraceUploadStatus", "\"\""},
      {"ClientQosCrashExpected", "false"},
      {"ClientQosErrorIntValue", "0i"},
      {"ClientQosProvider", "0i"},
      {"ClientQosTimeoutDetected", "false"},
      {"CrashHandlerStateHistory", "\"\""},
      {"CrashpadInitialized", "false"},
      {"DataCenterId", "0i"},
      {"DebugChannel", "\"\""},
      {"DebugPlayerConfigurerTeleported", "false"},
      {"DebugUserId", "0i"},
      {"DelayedReport", "false"},
      {"EndWithTeleport", "false"},
      {"FrmQmrTreatmentName", "\"No Experiment\""},
      {"HangDetected", "false"},
      {"HolisticTotalIdlePeriods", "0i"},
      {"InstallerLaunched", "false"},
      {"IsUnifiedReporter", "false"},
      {"MostRecentD3D11NonOOMErrorHResultCode", "\"No Errors\""},
      {"PartyVoiceActive", "false"},
      {"PartyVoicePerfStatus", "0i"},
      {"PerfdataEnabled", "false"},
      {"PerformanceControlExperimentExposed", "false"},
      {"PerformanceControlPredictedOOM", "false"},
      {"PossibleOOM", "false"},
      {"RealtimeMediaApiInitialized", "false"},
      {"RealtimeMediaApiUsed", "false"},
      {"RenderCachedQuality", "-1i"},
      {"RenderMeshStreamingWorstLodErrorFrames", "-1i"},
      {"RenderMeshStreamingWorstLodGapFrames", "-1i"},
      {"RenderSavedQuality", "-1i"},
      {"RenderTerrainStreamingMipsLoaded", "-1i"},
      {"RenderVSyncIsVsyncEnabled", "false"},
      {"ServerPort", "0i"},
      {"SessionBatteryEverPluggedIn", "false"},
      {"SessionBatterySaverEverOn", "false"},
      {"SessionBatterySaverMode", "true"},
      {"SessionEnd_batteryTemperature", "-1.000000"},
      {"SessionEnd_thermalStatus", "-1.000000"},
      {"SessionGfxDeviceRemoved", "false"},
      {"SessionHistory", "\"\""},
      {"SessionHistoryLastReportingOrSessionSymbol", "\"\""},
      {"SessionIndex", "-1i"},
      {"SessionResultEvaluatorVersion", "0i"},
      {"SessionStart_batteryTemperature", "-1.000000"},
      {"SessionStart_thermalStatus", "-1.000000"},
      {"ShuttingDown", "false"},
      {"SlimModelUsed", "false"},
      {"StartWithTeleport", "false"},
      {"TKZChannelName", "\"\""},
      {"Teleport", "false"},
      {"TotalBackgroundedTime", "0i"},
      {"TotalBackgroundedTimeMonotonic", "0.000000"},
      {"TotalBackgroundedTimeStickyMonotonic", "0.000000"},
      {"TotalIdleTimeAfterGrace", "0.000000"},
      {"UpgradeRequested", "false"},
      {"Version", "\"\""},
      {"WatchPageVisited", "false"},
      {"androidDeviceSku", "\"unknown\""},
      {"androidSocModel", "\"unknown\""},
      {"avatar/maxPlayers", "0i"},
      {"avatar/meshMemoryMax", "0i"},
      {"avatar/playersSessionEnd", "0i"},
      {"avatar/textureMemoryMax", "0i"},
      {"debugICInstanceCount", "0i"},
      {"debugUseICSubsystem", "-1i"},
      {"dynamicHeadUsedInSession", "false"},
      {"elf/debug_flow_ended", "false"},
      {"elf/debug_flow_stage", "-1i"},
      {"elf/debug_start_epoch_time", "-1i"},
      {"elf/debug_start_game_time", "-1i"},
      {"inPlaySession", "false"},
      {"layeredClothingUsedInSession", "false"},
      {"materialServiceInUse", "false"},
      {"networkStreamingEnabled", "false"},
      {"perfControlExperimentName", "\"No Experiment\""},
      {"perfcontrol/aggregatedTelemetryExcludedTunables", "\"\""},
      {"perfcontrol/total_normalizedBudgetToIdealRatio", "0.000000"},
      {"perfcontrol/total_normalizedCurrentToBudgetRatio", "0.000000"},
      {"placeVersion", "0i"},
      {"placeid", "0i"},
      {"sessionTrackingHealthAppSessionId", "\"\""},
      {"universeId", "0i"},
      {"vandrelRootPlaceId", "0i"},
      {"video2ActiveVPCCountInSession", "0i"},
      {"videoCaptureByDevCount", "0i"},
      {"videoCaptureByUserCount", "0i"},
      {"videoCaptureDevInitiated", "false"},
      {"videoCaptureUserInitiated", "false"},
  };
  // Exact equality works in both directions, so a default that starts to leak through a collector
  // fails just like a field that disappears.
  EXPECT_EQ(fields, golden);
  // Shows that the fields above are not short of any that Points turned away because of their key.
  EXPECT_EQ(points.getRejectedKeyCount(), 0);
}

TEST(SessionMetricKeyTable, ZeroOrOneCollectorReportsOnlyThoseTwo) {
  // Covers both accepted values and the nearest one on each side. A null field means that nothing
  // may be reported: -1 and 2 are left out, while 0 must still appear as 0i and not be taken for
  // unset.
  const struct {
    long long value;
    const char* field;
  } cases[] = {{-1, nullptr}, {0, "0i"}, {1, "1i"}, {2, nullptr}};
  for (const auto& c : cases) {
    // A fresh storage and Points for each value, so a field reported for 0 or 1 can't be found
    // again when 2 is checked.
    InMemoryClientSessionMetricStorage storage;
    CST::setValueInStorage(storage, CST::kAndroidLowRamDevice, c.value);
    Points points(-1, Analytics::InfluxDb::kPointEvent);
    CST::reportGroup(storage, "AndroidInfo", points);
    // An absent field is tested on the map itself, and only an expected one is read by name.
    if (c.field == nullptr)
      EXPECT_FALSE(points.getFieldMap().contains("AndroidLowRamDevice")) << c.value;
    else
      EXPECT_EQ(points.getField("AndroidLowRamDevice"), c.field) << c.value;
  }
}

TEST(SessionMetricKeyTable, NotReportedKeysNeverBecomeFields) {
  InMemoryClientSessionMetricStorage storage;
  // Gives each key of the group a written value first. With an untouched storage the result could
  // be empty merely because defaults were filtered out, which would prove nothing about the group.
  for (const std::string& name : CST::getMetricStorageRegistry().keysByGroup.at("NotReported"))
    storage.setItem(name, "1");
  Points points(-1, Analytics::InfluxDb::kPointEvent);
  CST::reportGroup(storage, "NotReported", points);
  // Checks the number of fields rather than particular names, so a single reported key of the
  // group is enough to fail.
  EXPECT_EQ(points.size(), 0u);
}

}  // namespace
}  // namespace ZVT
