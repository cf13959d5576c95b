/*
 * Reports events whose context information disagrees with the values analytics holds.
 * reportContextInfoMismatch takes a bit mask of the differing fields, mismatchFields expands it
 * into pairs of values with details of the event and its context, and one flag chooses whether
 * they go out as a telemetry event or through reportMismatchPoint. contextValueDiffers makes the
 * comparison for a single field.
 */
#include "analytics/context_info_mismatch.h"

#include <memory>

#include "analytics/influx_points.h"
#include "analytics/influx_points_text.h"
#include "analytics/telemetry_information.h"
#include "base/flags/flog.h"
#include "base/runtime/context_info.h"
#include "base/runtime/random.h"

ZVT_FFLAG(MigrateAnalyticsSharedTelemetryToV2, false)
ZVT_DFINT(TelemetryContextInfoMismatchThrottleHundredthPercent, 0)
ZVT_FLOG(ContextInfoMismatch, 6, 4)

namespace ZVT::Analytics {

namespace {

constexpr const char kReportName[] = "ContextInfoMismatch";

// Context-information keys.
constexpr uint32_t kContextIdKey = 0;
constexpr uint32_t kPlaceIdKey = 1;
constexpr uint32_t kUniverseIdKey = 2;
constexpr uint32_t kDataCenterIdKey = 3;
constexpr uint32_t kPlaceVersionKey = 8;
constexpr uint32_t kServerIpKey = 9;
constexpr uint32_t kServerPortKey = 10;
constexpr uint32_t kStreamingEnabledKey = 11;

// The static record is built once, on the first call, and holds the address of the throttle value
// and not a copy.
const Telemetry::EventConfig<Telemetry::Points>& mismatchEventRecord() {
  static const Telemetry::EventConfig<Telemetry::Points> record{
      {kReportName, "TelemetryMigration",
       &DFInt::TelemetryContextInfoMismatchThrottleHundredthPercent.value}};
  return record;
}

std::string context(uint32_t key) { return ContextInfoManager::getContextInfo(key); }

// Each set bit adds two fields and the last four are added for any mask, so two set bits give 2 *
// 2 + 4 = 8 fields.
MismatchFields mismatchFields(const std::string& eventName, int mask) {
  MismatchFields fields;
  // The arguments are evaluated before the bit is tested, so every context value and getter is
  // read even if its field is left out.
  const auto pair = [&fields](int bit, int mask, const char* fromContext, std::string contextValue,
                              const char* fromAnalytics,
                              std::variant<std::string, int64_t> analyticsValue) {
    if ((mask & bit) == 0) return;
    fields.push_back({fromContext, std::move(contextValue)});
    fields.push_back({fromAnalytics, std::move(analyticsValue)});
  };
  pair(kMismatchPlaceId, mask, "PlaceIdFromContextInfo", context(kPlaceIdKey),
       "PlaceIdFromAnalytics", getPlaceId());
  pair(kMismatchPlaceVersion, mask, "PlaceVersionFromContextInfo", context(kPlaceVersionKey),
       "PlaceVersionFromAnalytics", getPlaceVersion());
  pair(kMismatchUniverseId, mask, "UniverseIdFromContextInfo", context(kUniverseIdKey),
       "UniverseIdFromAnalytics", getUniverseId());
  pair(kMismatchDataCenterId, mask, "DatacenterIdFromContextInfo", context(kDataCenterIdKey),
       "DatacenterIdFromAnalytics", int64_t{getDataCenterId()});
  pair(kMismatchServerIp, mask, "ServerIpFromContextInfo", context(kServerIpKey),
       "ServerIpFromAnalytics", getServerIp());
  pair(kMismatchServerPort, mask, "ServerPortFromContextInfo", context(kServerPortKey),
       "ServerPortFromAnalytics", int64_t{getServerPort()});
  pair(kMismatchStreamingEnabled, mask, "StreamingEnabledFromContextInfo",
       context(kStreamingEnabledKey), "StreamingEnabledFromAnalytics",
       std::string(streamingEnabledName(getStreamingEnabledState())));
  fields.push_back({"EventName", eventName});
  fields.push_back({"PrimaryContext", ContextInfoManager::getGlobalContextInfo(kContextIdKey)});
  fields.push_back({"CurrentContext", context(kContextIdKey)});
  fields.push_back({"MismatchedFields", int64_t{mask}});
  return fields;
}

}  // namespace

void addMismatchFields(Telemetry::IFieldsContainer& out, const MismatchFields& fields) {
  for (const MismatchField& field : fields) {
    if (const auto* text = std::get_if<std::string>(&field.value))
      out.addField(field.key, std::string_view(*text));
    else
      out.addField(field.key, std::get<int64_t>(field.value));
  }
}

// Returns the logged text, or an empty string when the throttle drops the point.
std::string reportMismatchPoint(const MismatchFields& fields, int32_t throttle) {
  // The draw is 0 to 9999, so a throttle of 250 lets 0 to 249 through, about 2.5 %, and 0 lets
  // nothing through. Widening to int64_t keeps the comparison signed; as unsigned, a throttle of
  // -1 would become huge and pass every draw.
  if (static_cast<int64_t>(Random::getGlobalUInt32() % 10000) >= throttle) return std::string();
  InfluxDb::Points point(-1, InfluxDb::kPointEvent);
  for (const MismatchField& field : fields) {
    if (const auto* text = std::get_if<std::string>(&field.value))
      point.addPoint(field.key.c_str(), *text);
    else
      point.addPoint(field.key.c_str(), static_cast<long long>(std::get<int64_t>(field.value)));
  }
  std::string logged;
  // Commas separate the pairs in the log text, so those inside a value are replaced; the last pair
  // keeps its trailing comma.
  for (const auto& [key, value] : point.getFieldMap()) {
    logged += key;
    logged += '=';
    logged += InfluxDb::replaceCommas(std::string(value));
    logged += ',';
  }
  FLOG_FMT(FLog::ContextInfoMismatch, FLog::LogSeverity::Info,
           "[FLog::ContextInfoMismatch] Context Info Mismatch Detected: {}", logged);
  point.report(kReportName, 10000, false);
  return logged;
}

// An empty taken value means the global context decides: with a global value of "12" and an
// analytics value of "15" the result is true.
bool contextValueDiffers(const std::string& taken, uint32_t key, std::string_view analyticsValue) {
  if (!taken.empty()) return taken != analyticsValue;
  return ContextInfoManager::getGlobalContextInfo(key) != analyticsValue;
}

void reportContextInfoMismatch(const std::string& eventName, int mask) {
  // An event with this report's own name is skipped, so a mismatch report does not lead to another
  // one about itself.
  if (mask == 0 || eventName == kReportName) return;
  if (FFlag::MigrateAnalyticsSharedTelemetryToV2) {
    const std::shared_ptr<Telemetry::IZorvatTelemetryEvent> event =
        Telemetry::ZorvatTelemetryFactory::create(mismatchEventRecord());
    // Without an event nothing is logged or sent, and there is no fallback to the points path.
    if (!event) return;
    addMismatchFields(*event, mismatchFields(eventName, mask));
    FLOG_FMT(FLog::ContextInfoMismatch, FLog::LogSeverity::Info,
             "[FLog::ContextInfoMismatch] Context Info Mismatch Detected");
    event->send();
    return;
  }
  reportMismatchPoint(mismatchFields(eventName, mask),
                      DFInt::TelemetryContextInfoMismatchThrottleHundredthPercent);
}

}  // namespace ZVT::Analytics
