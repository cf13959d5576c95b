/*
 * Builds the two attribute sets of a telemetry point: makePointAttributes extends the caller's own
 * fields, and makeCommonAttributes fills a new set with tags describing the process and its build.
 * Both first parse a comma-separated static text into pairs, then write named values taken from
 * analytics state, context information and flags. The order of the steps matters, because some of
 * them look at what is already present before they write. The context switches are read once per
 * point and passed to the helpers, so that all of them work from the same choice.
 */
#include "telemetry/point_attributes.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "analytics/context_info_mismatch.h"
#include "analytics/influx_points_text.h"
#include "analytics/static_analytics_attributes.h"
#include "analytics/telemetry_information.h"
#include "base/data/build_info.h"
#include "base/data/game_identity.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/context_info.h"
#include "base/runtime/date_time.h"
#include "base/runtime/global_state.h"
#include "base/runtime/system_util.h"
#include "base/runtime/time.h"
#include "telemetry/fields_container.h"
#include "telemetry/telemetry_common.h"

ZVT_DFSTRING(SkipFieldOverwriteWhitelist, "")
ZVT_DFFLAG(TelemetryMultAsDouble, false)
ZVT_DECLARE_DFFLAG(EnablePerfPlaytestIdTag)
ZVT_FFLAG(ZorvatTelemetryTagAsStagingSourceEnvironment, false)
ZVT_FFLAG(AddZvtTransportServerPortToAnalytics, false)
ZVT_DECLARE_DFSTRING(PerfPlaytestId)
ZVT_DECLARE_DFSTRING(PerfRunTeamCityId)

namespace ZVT::Telemetry {

namespace {

using Analytics::InfluxDb::escapeLineProtocol;
using Analytics::InfluxDb::replaceCommas;

// Context-information keys.
constexpr uint32_t kContextPlaceId = 1;
constexpr uint32_t kContextPlaySessionId = 6;
constexpr uint32_t kContextPlaceVersion = 8;
constexpr uint32_t kContextServerIp = 9;
constexpr uint32_t kContextServerPort = 10;
constexpr uint32_t kContextTransportServerPort = 21;

// The setters take a pointer and a length, so the key need not end in a null character.
void setString(Attributes& a, std::string_view key, std::string_view value) {
  a.setString(key.data(), key.size(), value);
}
void setDouble(Attributes& a, std::string_view key, double value) {
  a.setDouble(key.data(), key.size(), value);
}
void setUint64(Attributes& a, std::string_view key, uint64_t value) {
  a.setUint64(key.data(), key.size(), value);
}
void setInt64(Attributes& a, std::string_view key, int64_t value) {
  a.setInt64(key.data(), key.size(), value);
}
void setInt32(Attributes& a, std::string_view key, int32_t value) {
  a.setInt32(key.data(), key.size(), value);
}

// Looks at text values only: a key held as a number or a bool does not count as present.
bool hasString(const Attributes& a, std::string_view key) {
  return a.strings().find(key) != a.strings().end();
}
bool hasAnyType(const Attributes& a, std::string_view key) {
  return hasString(a, key) || a.bools().find(key) != a.bools().end() ||
         a.doubles().find(key) != a.doubles().end() || a.int64s().find(key) != a.int64s().end() ||
         a.uint64s().find(key) != a.uint64s().end();
}

// The leading decimal number of a text (strtoll's reading: blanks, a sign,
// digits), 0 when there is none.
int64_t leadingNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

std::string decimal(int64_t value) { return std::to_string(value); }

// The size is asked for on the first call and kept for the life of the process; initialisation of
// a function-local static is thread-safe.
uint64_t totalMemoryMB() {
  static const uint64_t megabytes = SystemUtil::getTotalPhysicalMemoryMB();
  return megabytes;
}

// Returns the text by value, so it stays valid after the handle is released at the end of the
// function.
std::string staticFieldText() {
  SubsystemHandle<Analytics::AnalyticsStaticAttributes> attributes =
      Analytics::AnalyticsStaticAttributes::get();
  return attributes->staticFields();
}

std::string staticTagText() {
  SubsystemHandle<Analytics::AnalyticsStaticAttributes> attributes =
      Analytics::AnalyticsStaticAttributes::get();
  return attributes->staticTags();
}

// "placeid"; true when the checked place id (the one taken from the context,
// else the global context's) differs from the analytics place id.
bool addPlaceId(Attributes& a, bool contextOn, bool replace, bool populate, bool check) {
  // A place id supplied by the caller wins, whatever its type, and is not compared with the
  // analytics one.
  if (hasAnyType(a, "placeid")) return false;
  if (!contextOn) {
    std::string text = Analytics::getPlaceId();
    // Without context use the id is text ending in "i", the line protocol's integer mark: "123"
    // gives "123i", while "-5", "abc" and an empty text give "0i".
    if (text.empty() || leadingNumber(text) <= 0) text = "0";
    setString(a, "placeid", text + "i");
    return false;
  }
  const auto placeIdOf = [](const std::string& t) -> uint64_t {
    const int64_t n = leadingNumber(t);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
  };
  // With replace off, t starts empty and the id is first written as 0; populate then reads the
  // context and writes again. With a context value of "42" that gives 0, then 42. A value already
  // found by replace is not read a second time.
  std::string t = replace ? ContextInfoManager::getContextInfo(kContextPlaceId) : std::string();
  setUint64(a, "placeid", placeIdOf(t));
  if (populate && t.empty()) {
    t = ContextInfoManager::getContextInfo(kContextPlaceId);
    setUint64(a, "placeid", placeIdOf(t));
  }
  return check && Analytics::contextValueDiffers(t, kContextPlaceId, Analytics::getPlaceId());
}

// Step 7.
void addPlaceVersion(Attributes& a, bool contextOn, bool replace, bool populate) {
  std::string version;
  if (contextOn && replace) {
    version = ContextInfoManager::getContextInfo(kContextPlaceVersion);
  } else {
    version = Analytics::getPlaceVersion();
  }
  // An empty version adds no field, as the suffix alone would not be a number.
  if (!version.empty()) setString(a, "placeversion", version + "i");
  // This copy does not depend on replace. With both switches on and a context version of "12",
  // placeversion and placeversion_fromcontext are both "12i".
  if (contextOn && populate) {
    const std::string fromContext = ContextInfoManager::getContextInfo(kContextPlaceVersion);
    if (!fromContext.empty()) setString(a, "placeversion_fromcontext", fromContext + "i");
  }
}

// Step 8: only for performance play tests.
void addUserId(Attributes& a, std::string_view userId) {
  if (!Flag::areFlagsLoaded() || DFString::PerfPlaytestId.empty()) return;
  std::string text(userId);
  // The caller's id comes first, then the analytics one, then "0". The result is normalised by its
  // leading number: "-37" becomes "-1i", "abc" becomes "0i" and "42" becomes "42i".
  if (text.empty()) text = Analytics::getUserId();
  if (text.empty()) text = "0";
  const int64_t number = leadingNumber(text);
  if (number < 0) text = "-1";
  if (number == 0) text = "0";
  setString(a, "userid", text + "i");
}

// Step 12. The key is "serverip" in the context cases and "serverIp" without
// context use: both are what the receiving side reads.
void addServerAddress(Attributes& a, bool contextOn, bool replace, bool populate) {
  const std::string analyticsIp = Analytics::getServerIp();
  const int32_t analyticsPort = Analytics::getServerPort();
  if (!contextOn) {
    // A port of -1 means that none is set. Address and port are written as a pair or not at all.
    if (!analyticsIp.empty() && analyticsPort != -1) {
      setString(a, "serverIp", replaceCommas(std::string(analyticsIp)));
      setString(a, "port", replaceCommas(decimal(analyticsPort)));
    }
    return;
  }
  std::string ip;
  std::string port;
  if (replace) {
    ip = ContextInfoManager::getContextInfo(kContextServerIp);
    port = ContextInfoManager::getContextInfo(kContextServerPort);
    if (!ip.empty() && port != "-1") {
      // Copies are passed here because the populate step below still needs ip and port; there they
      // are moved, being used for the last time.
      setString(a, "serverip", replaceCommas(std::string(ip)));
      setString(a, "port", replaceCommas(std::string(port)));
    }
  } else if (!analyticsIp.empty() && analyticsPort != -1) {
    setString(a, "serverip", replaceCommas(std::string(analyticsIp)));
    setString(a, "port", replaceCommas(decimal(analyticsPort)));
  }
  if (populate) {
    // With replace off both texts are still empty and are read from the context now; with it on,
    // the values found above are reused.
    if (ip.empty()) ip = ContextInfoManager::getContextInfo(kContextServerIp);
    if (port.empty()) port = ContextInfoManager::getContextInfo(kContextServerPort);
    if (!ip.empty() && port != "-1") {
      setString(a, "serverip_fromcontext", replaceCommas(std::move(ip)));
      setString(a, "port_fromcontext", replaceCommas(std::move(port)));
    }
  }
}

// Step 14: the sampling multiplier, 10000 / throttle.
void addMultiplier(Attributes& a, int32_t throttle) {
  // The flag changes the type as well as the precision: a throttle of 100 gives the number 100.0
  // here and the text "100.000000" below.
  if (Flag::areFlagsLoaded() && DFFlag::TelemetryMultAsDouble.get()) {
    setDouble(a, "mult", 10000.0 / static_cast<double>(throttle));
    return;
  }
  // The division is done in float, so a throttle of 3 gives "3333.333252" and not "3333.333333".
  // For a nonzero throttle the longest text is "-10000.000000", which fits the buffer easily.
  const float quotient = 10000.0f / static_cast<float>(throttle);
  char text[64];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(quotient));
  setString(a, "mult", text);
}

}  // namespace

// Splits at commas, then at the first equals sign of each piece. "a=1,b,c=,d=x=y" gives a=1 and
// d=x=y: b has no equals sign and c has no value. A repeated key keeps its last non-empty value.
std::unordered_map<std::string, std::string> parseStaticAttributeText(std::string_view text) {
  std::unordered_map<std::string, std::string> pairs;
  if (text.empty()) return pairs;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (const size_t equals = piece.find('='); equals != std::string_view::npos) {
      std::string_view value = piece.substr(equals + 1);
      // A value ends at its first line feed, and the rest of that piece is dropped: "a=1\nb=2"
      // gives only a=1.
      if (const size_t lf = value.find('\n'); lf != std::string_view::npos)
        value = value.substr(0, lf);
      if (!value.empty()) pairs[std::string(piece.substr(0, equals))] = std::string(value);
    }
    // The check comes after the piece is handled, so the last piece, or a text without commas, is
    // parsed too. After a trailing comma the last piece is empty and adds nothing.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pairs;
}

// Takes the fields by value and builds on them. The static fields come before the location and
// place id steps, which both check for an existing value.
Attributes makePointAttributes(std::string_view eventName, Attributes fields,
                               std::string_view userId, int32_t throttle) {
  Attributes a = std::move(fields);

  const std::string skipList = DFString::SkipFieldOverwriteWhitelist.value();
  // The parsed pairs own their strings, so the loop does not depend on the temporary text they
  // were cut from.
  for (const auto& [key, value] : parseStaticAttributeText(staticFieldText())) {
    // The caller's value survives only if it is a string and its key is on the skip list;
    // otherwise the static value is written.
    if (hasString(a, key) && isNameInList(skipList, key)) continue;
    setString(a, key, value);
  }

  // The analytics location is a fallback for when neither the caller nor the static text gave one.
  if (!hasString(a, "location")) setString(a, "location", replaceCommas(Analytics::getLocation()));

  {
    // The inner block releases the handle before the remaining steps run.
    SubsystemHandle<Analytics::TelemetryInformation> information =
        Analytics::TelemetryInformation::get();
    for (const auto& [key, value] : information->getPointFields()) setString(a, key, value);
  }

  if (const std::string playSession = ContextInfoManager::getContextInfo(kContextPlaySessionId);
      !playSession.empty())
    setString(a, "playSessionId", playSession);

  const bool replace = Analytics::useContextInfoToReplaceExistingTelemetryFields();
  const bool populate = Analytics::useContextInfoToPopulateNewTelemetryFields();
  const bool check = Analytics::checkContextInfoAgainstTelemetryGlobals();
  const bool contextOn = Analytics::isContextInfoTelemetryEnabled();

  const bool placeMismatch = addPlaceId(a, contextOn, replace, populate, check);
  addPlaceVersion(a, contextOn, replace, populate);
  addUserId(a, userId);

  // A session "abc" gives "0/abc_last.log"; without a session there is no logguid.
  if (const std::string session = Analytics::getSessionId(); !session.empty())
    setString(a, "logguid", replaceCommas("0/" + session + "_last.log"));
  setDouble(a, "sessionDuration", Analytics::getSecondsSinceStart());
  setString(a, "clientTimestamp", replaceCommas(Time::toIso8601(Time::nowUnixMilliseconds())));

  addServerAddress(a, contextOn, replace, populate);

  // The number and the tier name come from the same reading, so they cannot disagree.
  const uint64_t megabytes = totalMemoryMB();
  setUint64(a, "deviceram", megabytes);
  setString(a, "devicetier", getRamTierName(megabytes));

  addMultiplier(a, throttle);

  // While checking is on, a report is made for every point, with 0 when the place ids agree or
  // were not compared.
  if (check)
    Analytics::reportContextInfoMismatch(std::string(eventName),
                                         placeMismatch ? Analytics::kMismatchPlaceId : 0);

  setString(a, "sessionid", getTelemetrySessionId());
  return a;
}

// Point types 4 and 5 are named statistic and counter; every other value is an event.
Attributes makeCommonAttributes(int32_t pointType) {
  Attributes a;
  for (const auto& [key, value] : parseStaticAttributeText(staticTagText()))
    setString(a, key, value);

  if (const std::string& domain = GlobalState::getBaseDomain(); !domain.empty())
    setString(a, "baseurl", escapeLineProtocol(domain));
  setString(a, "channel", escapeLineProtocol(GlobalState::getChannel()));
  setString(a, "datacenterid", escapeLineProtocol(decimal(Analytics::getDataCenterId())));
  setString(a, "osversion", cachedOsVersion());
  // An unset partition or isolation value leaves its tag out instead of sending the marker as if
  // it were real.
  if (const int32_t partition = Analytics::getServerPartitionId();
      partition != Analytics::kUnsetServerValue)
    setString(a, "serverpartitionid", escapeLineProtocol(decimal(partition)));
  if (const int32_t isolation = Analytics::getGameInstanceIsolationTag();
      isolation != Analytics::kUnsetServerValue)
    setString(a, "gameinstanceisolationtag", escapeLineProtocol(decimal(isolation)));

  const std::string universe = Analytics::getUniverseId();
  const std::string universeList = DFString::InfluxUniversalIDList.value();
  // The universe id becomes a tag only when it is on the configured list; both texts must be
  // non-empty before the list is searched.
  if (!universe.empty() && !universeList.empty() &&
      Analytics::InfluxDb::isListed(universe, universeList))
    setString(a, "selecteduniverseid", escapeLineProtocol(universe));

  setString(a, "universal_app_core_script_version", Analytics::getUniversalAppCoreScriptVersion());
  setString(a, "in_exp_core_script_version", Analytics::getInExperienceCoreScriptVersion());
  setString(a, "type", pointType == 4 ? "statistic" : pointType == 5 ? "counter" : "event");

  // The flags must be loaded before these settings are used, so earlier points carry neither
  // test-run tag.
  if (Flag::areFlagsLoaded() && DFFlag::EnablePerfPlaytestIdTag.get()) {
    if (const std::string id = DFString::PerfPlaytestId.value(); !id.empty())
      setString(a, "playtestid", escapeLineProtocol(id));
    if (const std::string id = DFString::PerfRunTeamCityId.value(); !id.empty())
      setString(a, "runteamcityid", escapeLineProtocol(id));
  }

  setString(a, "streamingenabled",
            Analytics::streamingEnabledName(Analytics::getStreamingEnabledState()));

  {
    SubsystemHandle<Analytics::TelemetryInformation> information =
        Analytics::TelemetryInformation::get();
    // The "application" entry is skipped here, so it does not replace one given by the static
    // tags.
    for (const auto& [key, value] : information->getPointTags())
      if (key != "application") setString(a, key, escapeLineProtocol(value));
  }

  setString(a, "engineversion", escapeLineProtocol(kProgramVersion));
  setInt32(a, "engineversionmajor", kProgramVersionMajor);
  setString(
      a, "source_env",
      isLoadedFlagOn(FFlag::ZorvatTelemetryTagAsStagingSourceEnvironment) ? "staging" : "prod");

  if (isLoadedFlagOn(FFlag::AddZvtTransportServerPortToAnalytics)) {
    // There may be no current context manager, in which case the tag is left out, as it is for a
    // port of "-1".
    if (const ContextInfoManager* current = ContextInfoManager::getCurrent()) {
      if (const std::string port = current->get(kContextTransportServerPort); port != "-1")
        setString(a, "zvtTransportServerPort", escapeLineProtocol(port));
    }
  }

  // A root place id of 0 means there is none to send.
  if (const int64_t root = getVandrelRootPlaceId(); root != 0)
    setInt64(a, "vandrelRootPlaceId", root);
  return a;
}

}  // namespace ZVT::Telemetry
