// The container's well-known field groups: identity, device, HTTP, rollout
// and application fields, each drawn from the process at call time.
#include <cerrno>
#include <cstdlib>
#include <map>

#include "analytics/telemetry_information.h"
#include "base/data/build_info.h"
#include "base/data/game_identity.h"
#include "base/flags/process_util.h"
#include "base/flags/rollout.h"
#include "base/runtime/context_info.h"
#include "base/runtime/global_state.h"
#include "base/runtime/guid.h"
#include "base/runtime/identifiers.h"
#include "base/runtime/memory.h"
#include "base/runtime/redaction_mark.h"
#include "base/runtime/system_util.h"
#include "net/http/request/http_error.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/request/http_shared.h"
#include "net/http/request/url_redaction.h"
#include "telemetry/fields_container.h"

// addAppFields reads both flags: the first drops the location tag when on, the second adds the
// streamingenabled tag when on.
ZVT_DFFLAG(DisableAutoTagLocationToV2CounterStats, false)
ZVT_DFFLAG(TelemetryAddStreamingEnabledToCountersAndStats, false)

namespace ZVT::Telemetry {

namespace {

// The last argument of the addField calls here, except in addDataCenterIdField, which passes 0.
constexpr int32_t kFlag = 1;

// Context-information keys.
constexpr uint32_t kCurrentContextKey = 0;
constexpr uint32_t kPlaceIdKey = 1;
constexpr uint32_t kUniverseIdKey = 2;
constexpr uint32_t kGameInstanceIdKey = 5;
constexpr uint32_t kPlaySessionIdKey = 6;

// A decimal id; anything but a positive number gives 0.
uint64_t parsePlaceId(const std::string& text) {
  if (text.empty()) return 0;
  // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would reject a good id.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // No digits, overflow, zero and negative numbers all give 0. Text after the digits is ignored,
  // so "12x" gives 12.
  if (end == text.c_str() || errno == ERANGE || value <= 0) return 0;
  return static_cast<uint64_t>(value);
}

// Asked once, on the first call, and kept for the life of the process; C++ makes the
// initialisation of a local static thread-safe.
int cachedHostArchitecture() {
  static const int code = SystemUtil::getHostArchitecture();
  return code;
}

}  // namespace

// Returns a reference to a local static, so the system is queried once and callers can use the
// text without copying it.
const std::string& cachedOsVersion() {
  static const std::string version = SystemUtil::getOSVersion();
  return version;
}

const std::string& cachedOsName() {
  static const std::string name = SystemUtil::getOSName();
  return name;
}

// The id is made on the first call and stays the same for the process. The view refers to the
// static string, so it does not dangle when the call returns. The category scope sits inside the
// lambda and so covers only that one generation.
std::string_view getTelemetrySessionId() {
  static const std::string id = [] {
    Memory::CategoryScope category(telemetryCategory());
    return Guid::generateString();
  }();
  return id;
}

std::string makePrefixedName(std::string_view prefix, std::string_view name) {
  Memory::CategoryScope category(telemetryCategory());
  std::string out;
  // Room for both parts at once, so neither append has to grow the string.
  out.reserve(prefix.size() + name.size());
  out.append(prefix).append(name);
  return out;
}

std::string makePointTagName(std::string_view name) { return makePrefixedName("tag.", name); }

// Copies the text line by line and replaces the value of each header whose name Http::namesSecret
// accepts. Such a line keeps its name and line ending, so the number and order of the lines do not
// change; a line without a colon is copied whole.
std::string redactCredentialHeaders(std::string_view headers) {
  std::string out;
  out.reserve(headers.size());
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find('\n', start);
    // The line includes its '\n'; a last line without one runs to the end of the text. Either way
    // next is greater than start, so the loop ends.
    const size_t next = end == std::string_view::npos ? headers.size() : end + 1;
    std::string_view line = headers.substr(start, next - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && Http::namesSecret(StringSlice(line.substr(0, colon)))) {
      std::string_view ending;
      // The two-character ending is tested first, because a line ending in "\r\n" also ends in
      // '\n' and would lose its '\r'.
      if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n")
        ending = "\r\n";
      else if (!line.empty() && line.back() == '\n')
        ending = "\n";
      out.append(line.substr(0, colon)).append(": ").append(ZVT::kRedactionMark).append(ending);
    } else {
      out.append(line);
    }
    start = next;
  }
  return out;
}

void FieldsContainer::addUserIdField() {
  Memory::CategoryScope category(fieldsContainerCategory());
  addField("userid", std::string_view(Analytics::getUserId()), kFlag);
}

void FieldsContainer::addDataCenterIdField() {
  Memory::CategoryScope category(fieldsContainerCategory());
  addField(makePrefixedName(kTagPrefix, "datacenterid"),
           static_cast<int64_t>(Analytics::getDataCenterId()), 0);
}

void FieldsContainer::addPlaceIdField(std::string_view placeId) {
  Memory::CategoryScope category(fieldsContainerCategory());
  std::string source;
  // One source is used, in this order: the caller's id, the context information if it replaces the
  // existing fields, then Analytics. An empty context value does not fall back to Analytics; it
  // becomes 0.
  if (!placeId.empty())
    source.assign(placeId);
  else if (Analytics::useContextInfoToReplaceExistingTelemetryFields())
    source = ContextInfoManager::getContextInfo(kPlaceIdKey);
  else
    source = Analytics::getPlaceId();
  // The field is added even when the text is no valid id, with the value 0.
  addField("placeid", parsePlaceId(source), kFlag);
  // An id given by the caller suppresses the context field, whatever the setting says.
  if (placeId.empty() && Analytics::useContextInfoToPopulateNewTelemetryFields())
    addField("placeid_fromcontext", parsePlaceId(ContextInfoManager::getContextInfo(kPlaceIdKey)),
             kFlag);
}

// The id goes out as text, not parsed into a number like the place id. The two settings are read
// independently, so with both on the context value is added under both names.
void FieldsContainer::addUniverseIdField() {
  Memory::CategoryScope category(fieldsContainerCategory());
  const std::string value = Analytics::useContextInfoToReplaceExistingTelemetryFields()
                                ? ContextInfoManager::getContextInfo(kUniverseIdKey)
                                : Analytics::getUniverseId();
  addField("universeid", std::string_view(value), kFlag);
  if (Analytics::useContextInfoToPopulateNewTelemetryFields())
    addField("universeid_fromcontext",
             std::string_view(ContextInfoManager::getContextInfo(kUniverseIdKey)), kFlag);
}

// Works like addUniverseIdField, with Http::getGameId as the source when the context does not
// replace it.
void FieldsContainer::addPlaceInstanceIdField() {
  Memory::CategoryScope category(fieldsContainerCategory());
  const std::string value = Analytics::useContextInfoToReplaceExistingTelemetryFields()
                                ? ContextInfoManager::getContextInfo(kGameInstanceIdKey)
                                : Http::getGameId();
  addField("placeinstanceid", std::string_view(value), kFlag);
  if (Analytics::useContextInfoToPopulateNewTelemetryFields())
    addField("placeinstanceid_fromcontext",
             std::string_view(ContextInfoManager::getContextInfo(kGameInstanceIdKey)), kFlag);
}

void FieldsContainer::addPlaySessionIdField() {
  Memory::CategoryScope category(fieldsContainerCategory());
  const std::string value = ContextInfoManager::getContextInfo(kPlaySessionIdKey);
  // An empty id adds no field, unlike the universe and place instance ids, which are passed on
  // even when empty.
  if (!value.empty()) addField("playsessionid", std::string_view(value), kFlag);
}

void FieldsContainer::addCurrentContextField() {
  Memory::CategoryScope category(fieldsContainerCategory());
  addField("current_context",
           std::string_view(ContextInfoManager::getContextInfo(kCurrentContextKey)), kFlag);
}

void FieldsContainer::addOsFields() {
  Memory::CategoryScope category(fieldsContainerCategory());
  addField("osversion", std::string_view(cachedOsVersion()), kFlag);
  addField("osname", std::string_view(cachedOsName()), kFlag);
}

void FieldsContainer::addArchitectureFields() {
  Memory::CategoryScope category(fieldsContainerCategory());
  // The binary's architecture is asked for on each call, the host's only once through the cache.
  addField("app_arch", getArchitectureName(SystemUtil::getBinaryArchitecture()), kFlag);
  addField("host_arch", getArchitectureName(cachedHostArchitecture()), kFlag);
}

void FieldsContainer::addCpuFields() {
  Memory::CategoryScope category(fieldsContainerCategory());
  // Negative readings become 0; a plain cast to uint64_t would turn -1 into 18446744073709551615.
  const auto unsignedOf = [](int value) { return static_cast<uint64_t>(value < 0 ? 0 : value); };
  addField("cpuCoreCount", unsignedOf(SystemUtil::getPhysicalCpuCount()), kFlag);
  addField("cpuMaxFreq", unsignedOf(SystemUtil::getCpuFrequencyMax()), kFlag);
  addField("cpuMinFreq", unsignedOf(SystemUtil::getCpuFrequencyMin()), kFlag);
  // Added as the number 1 or 0, so it lands among the int64 fields and not the bool ones.
  addField("cpuIs64Bit", static_cast<int64_t>(SystemUtil::is64BitCapable() ? 1 : 0), kFlag);
  addField("cpuSupportedAdvancedVectorExtensions", std::string_view(getCapabilityList()), kFlag);
}

void FieldsContainer::addRamFields() {
  Memory::CategoryScope category(fieldsContainerCategory());
  addField("ramTotalMb", SystemUtil::getTotalPhysicalMemoryMB(), kFlag);
  // Read anew on each call, so the value belongs to the moment the fields are gathered.
  addField("ramAvailableMb", SystemUtil::getAvailableMemoryMB(), kFlag);
}

void FieldsContainer::addVantryInstanceCountField() {
  Memory::CategoryScope category(fieldsContainerCategory());
  addField("vantryInstancesCountOS",
           static_cast<uint64_t>(SystemUtil::getRunningInstances().size()), kFlag);
}

// Each bit of mask selects one field by itself, and a mask of 0 adds none. The URL and the
// response headers pass through redaction here, so callers hand over the raw text.
void FieldsContainer::addHttpFields(const HttpFieldValues& values, uint32_t mask) {
  Memory::CategoryScope category(fieldsContainerCategory());
  if ((mask & kHttpFieldResponseBody) != 0)
    addField("httpresponsebody", values.responseBody, kFlag);
  if ((mask & kHttpFieldStatusCode) != 0)
    addField("httpresponsestatuscode", static_cast<int64_t>(values.statusCode), kFlag);
  // Query tokens and user information never leave the host.
  if ((mask & kHttpFieldRequestUrl) != 0)
    addField("httprequesturl",
             std::string_view(Http::redactUrlForLog(StringSlice(values.requestUrl))), kFlag);
  if ((mask & kHttpFieldErrorCode) != 0) addField("httpresponseerrorcode", values.errorCode, kFlag);
  if ((mask & kHttpFieldResponseHeaders) != 0)
    addField("httpresponseheaders",
             std::string_view(redactCredentialHeaders(values.responseHeaders)), kFlag);
}

void FieldsContainer::addHttpFields(const HttpResponse& response, uint32_t mask) {
  // body and url are locals so that their text lives until addHttpFields below has used it.
  const std::string body(response.getBody());
  const HttpRequest* request = response.request;
  // A response without a request gives an empty URL instead of a null dereference.
  const std::string url = request != nullptr ? request->getUrl() : std::string();
  HttpFieldValues values;
  values.responseBody = body;
  values.statusCode = response.status;
  values.requestUrl = url;
  values.errorCode = toString(response.error);
  values.responseHeaders = response.getHeaders();
  // Going through the other overload applies the same mask and the same redaction to a response
  // object.
  addHttpFields(values, mask);
}

void FieldsContainer::addProviderFields(const std::shared_ptr<IFieldsProvider>& provider) {
  // A null provider adds nothing.
  if (provider == nullptr) return;
  Memory::CategoryScope category(fieldsContainerCategory());
  const FieldMap<std::string> fields = provider->getFields();
  for (const auto& [name, value] : fields) addField(name, std::string_view(value), kFlag);
}

void FieldsContainer::addRolloutFlagsFields() {
  Memory::CategoryScope category(fieldsContainerCategory());
  std::vector<std::string> variant;
  std::vector<std::string> control;
  std::vector<std::string> scheduled;
  FLog::getRolloutFlags(&variant, &control, &scheduled);
  FieldMap<const char*> states;
  // Control names go in first, and emplace leaves an existing key alone, as in the standard maps,
  // so a name in both lists is reported as control.
  for (const std::string& name : control) states.emplace(name, "control");
  for (const std::string& name : variant) states.emplace(name, "variant");
  std::string inVariant;
  std::string inControl;
  for (const auto& [name, state] : states) {
    // The string_view makes this a comparison of text; comparing the const char* values would
    // compare addresses.
    std::string& list = std::string_view(state) == "variant" ? inVariant : inControl;
    // The separator goes in only before a second or later name: with a and c in variant and b in
    // control, the lists are "a|c" and "b".
    if (!list.empty()) list.push_back('|');
    list.append(name);
  }
  // A list without names adds no field at all, so an absent field means that no flag was in that
  // state.
  if (!inVariant.empty()) addField("RolloutFlagsInVariant", std::string_view(inVariant), kFlag);
  if (!inControl.empty()) addField("RolloutFlagsInControl", std::string_view(inControl), kFlag);
}

void FieldsContainer::addAppFields() {
  Memory::CategoryScope category(fieldsContainerCategory());
  const auto tag = [](std::string_view name) { return makePrefixedName(kTagPrefix, name); };
  addField(tag("application"), "Vantry", kFlag);
  addField(tag("os_type"), std::string_view(SystemUtil::getPlatformName()), kFlag);
  addField(tag("os_name"), std::string_view(cachedOsName()), kFlag);
  addField(tag("app_version"), std::string_view(Analytics::getAppVersion()), kFlag);
  addField(tag("universal_app_core_script_version"),
           std::string_view(Analytics::getUniversalAppCoreScriptVersion()), kFlag);
  addField(tag("in_exp_core_script_version"),
           std::string_view(Analytics::getInExperienceCoreScriptVersion()), kFlag);
  // The order matters: && stops at areFlagsLoaded, so the flag is not read before the flags are
  // loaded. Until then the location tag is left out.
  if (Flag::areFlagsLoaded() && !DFFlag::DisableAutoTagLocationToV2CounterStats.get())
    addField(tag("location"), std::string_view(Analytics::getLocation()), kFlag);
  addField(tag("channel"), std::string_view(GlobalState::getChannel()), kFlag);
  // The tier is derived from total physical memory, but only once the flags are loaded; earlier
  // calls produce no device_tier tag.
  if (Flag::areFlagsLoaded())
    addField(tag("device_tier"), getDeviceTierName(SystemUtil::getTotalPhysicalMemoryMB()), kFlag);
  // The flag defaults to false, so this tag is absent unless the flag is turned on.
  if (isLoadedFlagOn(DFFlag::TelemetryAddStreamingEnabledToCountersAndStats))
    addField(tag("streamingenabled"),
             Analytics::streamingEnabledName(Analytics::getStreamingEnabledState()), kFlag);
}

}  // namespace ZVT::Telemetry
