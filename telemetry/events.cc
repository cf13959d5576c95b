/*
 * Builds a telemetry event, logs it and hands it to the router for up to two backends, event
 * ingest and points. The setters and field calls fill the event. A send then works on a copy,
 * which takes the dual-write marker and the well-known fields, so the caller's event does not
 * gather them send after send. Completion callbacks are moved out to the router, so each serves
 * one send and has to be set again for the next. Most methods open a memory category scope first,
 * so that what they allocate is counted under telemetry.
 */
#include "telemetry/events.h"

#include "analytics/telemetry_information.h"
#include "base/data/build_info.h"
#include "base/data/game_identity.h"
#include "base/flags/flog.h"
#include "base/runtime/global_state.h"
#include "base/runtime/guid.h"
#include "base/runtime/memory.h"
#include "base/runtime/system_util.h"
#include "telemetry/telemetry_router.h"

ZVT_FSTRING(DebugZorvatTelemetryFieldsLoggingEventFilter, "")
ZVT_FFLAG(TelemetryProtoSerializationForEventIngestDualWrite, false)
ZVT_FSTRING(TelemetryProtoSerializationForEventIngestDualWriteAllowlist, "")
ZVT_DECLARE_DFSTRING(PerfPlaytestId)
ZVT_DECLARE_DFSTRING(PerfRunTeamCityId)
ZVT_FFLAG(AddBuildVariantToGlobalTags, false)

namespace ZVT::Telemetry {

namespace {

constexpr int32_t kFlag = 1;

// The static is filled on the first call and reused after that, so later sends do not ask the
// system again.
uint64_t cachedMemoryMB() {
  static const uint64_t megabytes = SystemUtil::getTotalPhysicalMemoryMB();
  return megabytes;
}

// The fields of a container on a channel, list by list.
template <class Log>
void forEachFieldLine(const FieldsContainer& fields, Log log) {
  for (const auto& [name, value] : fields.getInt64Fields())
    log(fmt::format("{}: {:d}", name, value));
  for (const auto& [name, value] : fields.getUInt64Fields())
    log(fmt::format("{}: {:d}", name, value));
  // Three significant digits, not three decimals: 0.123456 prints as 0.123 and 1234.5 as 1.23e+03.
  for (const auto& [name, value] : fields.getDoubleFields())
    log(fmt::format("{}: {:.3}", name, value));
  for (const auto& [name, value] : fields.getStringFields())
    log(fmt::format("{}: {}", name, value));
  for (const auto& [name, value] : fields.getBoolFields()) log(fmt::format("{}: {}", name, value));
}

}  // namespace

// The mask drops any other backend bit without notice, so this event can be sent only to event
// ingest and points.
ZorvatTelemetryEvent::ZorvatTelemetryEvent(const TelemetryRecord& config, uint32_t backends)
    : ZorvatTelemetryCommon(config, backends & (EventIngest | Points)) {}

// The two base copies carry the common part and the fields, and pointType is copied by hand. A new
// member of this class must be added both here and in operator=, or the copies made for sending
// will lack it.
ZorvatTelemetryEvent::ZorvatTelemetryEvent(const ZorvatTelemetryEvent& other)
    : IZorvatTelemetryCommon(),
      IFieldsContainer(),
      IZorvatTelemetryEvent(),
      ZorvatTelemetryCommon(other),
      FieldsContainer(other),
      pointType(other.pointType) {}

ZorvatTelemetryEvent& ZorvatTelemetryEvent::operator=(const ZorvatTelemetryEvent& other) {
  if (this == &other) return *this;
  Memory::CategoryScope category(telemetryCategory());
  ZorvatTelemetryCommon::operator=(other);
  FieldsContainer::operator=(other);
  pointType = other.pointType;
  return *this;
}

ZorvatTelemetryEvent::~ZorvatTelemetryEvent() {
  eventIngestCallback = nullptr;
  pointsCallback = nullptr;
}

// A callback for a backend that is not enabled is ignored and stays with the caller, as nothing is
// moved from it.
void ZorvatTelemetryEvent::setPointsCallback(TelemetryCompletion&& callback) {
  if (isBackendEnabled(Points)) pointsCallback = std::move(callback);
}

void ZorvatTelemetryEvent::setEventIngestCallback(TelemetryCompletion&& callback) {
  if (isBackendEnabled(EventIngest)) eventIngestCallback = std::move(callback);
}

// A view without data is stored as an empty text. Either way emplace marks the context as set,
// replacing an earlier one.
void ZorvatTelemetryEvent::setContext(std::string_view context) {
  Memory::CategoryScope category(eventCategory());
  eventContext.emplace(context.data() != nullptr ? context : std::string_view());
}

void ZorvatTelemetryEvent::setEventTarget(std::string_view target) {
  Memory::CategoryScope category(eventCategory());
  eventTarget.emplace(target.data() != nullptr ? target : std::string_view());
}

void ZorvatTelemetryEvent::setPointType(int32_t type) {
  Memory::CategoryScope category(eventCategory());
  pointType = type;
}

void ZorvatTelemetryEvent::setName(std::string_view name) {
  Memory::CategoryScope category(eventCategory());
  ZorvatTelemetryCommon::setName(name);
}

// Copies the five plain kinds of field and gives them all the same flag, whatever flag they had in
// other. String lists are not copied.
void ZorvatTelemetryEvent::addFields(const IFieldsContainer& other, int32_t flag) {
  Memory::CategoryScope category(eventCategory());
  for (const auto& [name, value] : other.getInt64Fields()) addField(name, value, flag);
  for (const auto& [name, value] : other.getUInt64Fields()) addField(name, value, flag);
  for (const auto& [name, value] : other.getDoubleFields()) addField(name, value, flag);
  for (const auto& [name, value] : other.getStringFields())
    addField(name, std::string_view(value), flag);
  for (const auto& [name, value] : other.getBoolFields()) addField(name, value, flag);
}

bool ZorvatTelemetryEvent::isPointsThrottled() {
  Memory::CategoryScope category(eventCategory());
  TelemetryRouterHandle router = IZorvatTelemetryImpl::get();
  return router->isThrottled(*this, Points);
}

bool ZorvatTelemetryEvent::isEventIngestThrottled() {
  Memory::CategoryScope category(eventCategory());
  TelemetryRouterHandle router = IZorvatTelemetryImpl::get();
  return router->isThrottled(*this, EventIngest);
}

// Sends to event ingest alone. The well-known fields go on the copy, and the callback is moved out
// of this event. The dual-write marker is added only by send.
void ZorvatTelemetryEvent::sendEventIngest() {
  if (!isBackendEnabled(EventIngest)) return;
  Memory::CategoryScope category(eventCategory());
  ZorvatTelemetryEvent outgoing(*this);
  outgoing.addWellKnownFields();
  TelemetryRouterHandle router = IZorvatTelemetryImpl::get();
  router->sendEventIngest(outgoing, std::move(eventIngestCallback));
}

void ZorvatTelemetryEvent::sendPoint() {
  if (!isBackendEnabled(Points)) return;
  Memory::CategoryScope category(eventCategory());
  ZorvatTelemetryEvent outgoing(*this);
  TelemetryRouterHandle router = IZorvatTelemetryImpl::get();
  router->sendPoint(outgoing, std::move(pointsCallback));
}

// Writes the fields at Verbose level. An empty filter lets every event through; otherwise only the
// names listed in it are logged.
void ZorvatTelemetryEvent::logFields() const {
  if (FLog::ZorvatTelemetry.threshold() < FLog::LogSeverity::Verbose) return;
  const FString::Value::Text filter = FString::DebugZorvatTelemetryFieldsLoggingEventFilter.get();
  if (!filter->empty() && !isNameInList(*filter, name())) return;
  forEachFieldLine(*this, [](const std::string& line) {
    FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Verbose, "[FLog::ZorvatTelemetry] {}", line);
  });
}

// Tags a listed event with a fresh GUID. It runs on the one copy that send makes, so everything
// built from that copy carries the same value and the two written forms can be matched.
void ZorvatTelemetryEvent::addDualWriteMarker() {
  if (!isLoadedFlagOn(FFlag::TelemetryProtoSerializationForEventIngestDualWrite) || name().empty())
    return;
  const FString::Value::Text allowlist =
      FString::TelemetryProtoSerializationForEventIngestDualWriteAllowlist.get();
  if (!isNameInList(*allowlist, name())) return;
  addField("telemetry-testing.uuid", std::string_view(Guid::generateString()), kFlag);
}

void ZorvatTelemetryEvent::send() {
  static const MicroProfileTimerToken token = TelemetryProfilerScope::token("Event::send");
  TelemetryProfilerScope scope(token, "%s (Event)", name());
  Memory::CategoryScope category(eventCategory());
  // Returns before any callback is moved, so with telemetry disabled the callbacks stay on the
  // event and are not called by this send.
  if (isTelemetryDisabled()) return;
  if (FLog::ZorvatTelemetry.threshold() >= FLog::LogSeverity::Debug) {
    // With both backends enabled the text becomes "EventIngest and AnalyticsPoints".
    std::string backends;
    if (isBackendEnabled(EventIngest)) backends = "EventIngest";
    if (isBackendEnabled(EventIngest) && isBackendEnabled(Points)) backends += " and ";
    if (isBackendEnabled(Points)) backends += "AnalyticsPoints";
    FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug,
             "[FLog::ZorvatTelemetry] Sending {} to {}", name(), backends);
  }
  logFields();
  // One copy per send carries what this send adds (the dual-write marker,
  // then the well-known fields for event ingest): added to the event itself,
  // every later send would carry them once more, and the two hand-overs of
  // one send could disagree.
  ZorvatTelemetryEvent outgoing(*this);
  outgoing.addDualWriteMarker();
  TelemetryRouterHandle router = IZorvatTelemetryImpl::get();
  // Points go first, while the copy has only the marker. Were the two steps swapped, the points
  // backend would receive the well-known fields as well.
  if (isBackendEnabled(Points)) router->sendPoint(outgoing, std::move(pointsCallback));
  if (isBackendEnabled(EventIngest)) {
    outgoing.addWellKnownFields();
    router->sendEventIngest(outgoing, std::move(eventIngestCallback));
  }
}

void ZorvatTelemetryEvent::logSending(const FLog::Channel& channel, std::string_view introMessage) {
  if (channel.threshold() < FLog::LogSeverity::Warning) return;
  Memory::CategoryScope category(eventCategory());
  ZorvatTelemetryCommon::logSending(channel, introMessage);
  // Below level 6 only the introduction from the common part is logged; the fields follow from 6
  // upwards.
  if (channel.level() < 6) return;
  constexpr auto kWarning = FLog::LogSeverity::Warning;
  FLOG_FMT(channel, kWarning, "[telemetryLog] '{}' fields logging starts.", name());
  forEachFieldLine(*this, [&](const std::string& line) {
    FLOG_FMT(channel, kWarning, "[telemetryLog] {}", line);
  });
  for (const auto& [key, list] : getStringListFields()) {
    std::string joined;
    // A comma follows every element, the last one included, so a and b are written as "a,b,".
    for (const std::string& element : list) joined.append(element).push_back(',');
    FLOG_FMT(channel, kWarning, "[telemetryLog] {}: {}", key, joined);
  }
  FLOG_FMT(channel, kWarning, "[telemetryLog] '{}' fields logging ends.", name());
}

void ZorvatTelemetryEvent::addRamInstalledField() {
  // Shifting right by 20 divides by 1048576: 8589934592 bytes become 8192. The cast comes first so
  // that the shift works on an unsigned number.
  addField("ramInstalledTotalMb",
           static_cast<uint64_t>(SystemUtil::getTotalPhysicalMemoryBytes()) >> 20, kFlag);
}

// Adds what describes the process, device and session to an outgoing copy. Called twice on one
// event it would add the fields twice, so callers use a fresh copy for each send.
void ZorvatTelemetryEvent::addWellKnownFields() {
  Memory::CategoryScope category(eventCategory());
  const auto tag = [](std::string_view name) { return makePointTagName(name); };
  const auto prefixed = [](std::string_view prefix, std::string_view name) {
    return makePrefixedName(prefix, name);
  };
  addField(tag("application"), "Vantry", kFlag);
  // The data center id travels as text, while the partition id and isolation tag below travel as
  // integers and are left out when they hold the unset value.
  addField(tag("datacenterid"), std::string_view(std::to_string(Analytics::getDataCenterId())),
           kFlag);
  if (const int32_t id = Analytics::getServerPartitionId(); id != Analytics::kUnsetServerValue)
    addField(tag("serverPartitionId"), static_cast<int64_t>(id), kFlag);
  if (const int32_t tagValue = Analytics::getGameInstanceIsolationTag();
      tagValue != Analytics::kUnsetServerValue)
    addField(tag("GameInstanceIsolationTag"), static_cast<int64_t>(tagValue), kFlag);
  addField(tag("osversion"), std::string_view(cachedOsVersion()), kFlag);
  addField(tag("universal_app_core_script_version"),
           std::string_view(Analytics::getUniversalAppCoreScriptVersion()), kFlag);
  addField(tag("in_exp_core_script_version"),
           std::string_view(Analytics::getInExperienceCoreScriptVersion()), kFlag);
  addField(tag("ostype"), std::string_view(SystemUtil::getPlatformName()), kFlag);
  addField(tag("osname"), std::string_view(cachedOsName()), kFlag);
  addField(tag("appversion"), std::string_view(Analytics::getAppVersion()), kFlag);
  addField(tag("location"), std::string_view(Analytics::getLocation()), kFlag);
  addField(tag("channel"), std::string_view(GlobalState::getChannel()), kFlag);
  addField(tag("streamingenabled"),
           Analytics::streamingEnabledName(Analytics::getStreamingEnabledState()), kFlag);
  // The local string keeps the text alive while the view into it is handed to addField. An empty
  // id adds no field.
  if (const std::string id = DFString::PerfPlaytestId.value(); !id.empty())
    addField(prefixed("kestrum.", "playtestid"), std::string_view(id), kFlag);
  if (const std::string id = DFString::PerfRunTeamCityId.value(); !id.empty())
    addField(prefixed("kestrum.", "runteamcityid"), std::string_view(id), kFlag);
  addField(prefixed("label.", "process_duration"), Analytics::getSecondsSinceStart(), kFlag);
  // The handle may be empty, and the phase name may be missing from the fields; in both cases the
  // event goes out without a phasename.
  if (SubsystemHandle<Analytics::TelemetryInformation> information =
          Analytics::TelemetryInformation::tryGet()) {
    const auto fields = information->getPointFields();
    if (const auto phase = fields.find("performance/phasename"); phase != fields.end())
      addField(prefixed("kestrum.", "phasename"), std::string_view(phase->second), kFlag);
  }
  if (isLoadedFlagOn(FFlag::AddBuildVariantToGlobalTags)) {
    if (const std::string variant = Analytics::getAndroidBuildVariant(); !variant.empty())
      addField(tag("androidBuildVariant"), std::string_view(variant), kFlag);
  }
  // The floating-point division keeps fractions: a throttling of 10000 gives 1, 100 gives 100 and
  // 3000 gives about 3.33.
  addField(prefixed("label.", "mult"), 10000.0 / getThrottling(EventIngest), kFlag);
  addField(prefixed("label.", "sessionid"), std::string_view(Analytics::getSessionId()), kFlag);
  if (const int64_t root = getVandrelRootPlaceId(); root != 0)
    addField(prefixed("label.", "vandrelRootPlaceId"), root, kFlag);
  const uint64_t memory = cachedMemoryMB();
  addField(prefixed("label.", "deviceram"), memory, kFlag);
  addField(prefixed("label.", "devicetier"), getRamTierName(memory), kFlag);
  // The category is left out of events sent before the flags are loaded, while the tier above is
  // always added.
  if (Flag::areFlagsLoaded())
    addField(prefixed("label.", "devicetiercategory"), getDeviceTierName(memory), kFlag);
  addField(prefixed("label.", "engineversion"), kProgramVersion, kFlag);
  // This plain key holds the telemetry session id, apart from the prefixed sessionid above, which
  // comes from Analytics.
  addField("sessionid", getTelemetrySessionId(), kFlag);
}

}  // namespace ZVT::Telemetry
