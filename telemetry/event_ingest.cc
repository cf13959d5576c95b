/*
 * Turns one event into a proto row, a URL-encoded legacy body or both, and hands them to the batch
 * manager. sendEventIngest drives this: buildEventIngestForms checks the target, picks the forms
 * by event name, adds reliability counters and flattens the fields, then each form is backed up
 * and reported. The batch side is separate: makeLegacyEventBatchRequest wraps collected bodies in
 * a JSON array, and legacyEventBatchCompletion supplies the callback to post it with. Both
 * flattenings share the helpers below but treat a repeated key differently: the first value wins
 * in the legacy map, the last in the proto row.
 */
#include "telemetry/event_ingest.h"

#include <fmt/format.h>

#include <utility>

#include "base/data/json_writer.h"
#include "base/flags/flog.h"
#include "base/runtime/date_time.h"
#include "base/runtime/global_state.h"
#include "base/runtime/memory.h"
#include "base/runtime/time.h"
#include "base/runtime/url.h"
#include "telemetry/events.h"
#include "telemetry/reliability_counters.h"
#include "telemetry/telemetry_common.h"
#include "telemetry/telemetry_router.h"
#include "telemetry/zorvat_telemetry_impl.h"

ZVT_FSTRING(TelemetryProtoSerializationForEventIngestRolloutDenylist, "")
ZVT_FFLAG(TelemetryLocaleIndependentEventIngestDoubles, false)
ZVT_DFFLAG(TelemetryEventIngestUseZstdCompression, false)
ZVT_DFINT(TelemetryEventIngestZstdCompressionLevel, 1)
ZVT_DFFLAG(TelemetryEventIngestCompressBodyData, false)
ZVT_DFSTRING(AnalyticsEventStreamUrlEndpoint, "vira2")

namespace ZVT::Telemetry {

namespace {

constexpr uint32_t kEventIngestBackend = 1;
// A sizing hint, not a limit: the map grows when an event has more pairs.
constexpr size_t kLegacyPairReserve = 19;

// Explicit ASCII ranges, so the answer does not depend on the locale and a non-ASCII byte is
// refused. '/', '?' and '%' are outside the set, which keeps a target within one path segment.
bool isTargetChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// One overload per value type lets the flattening templates call a single name; text passes
// through by reference, unchanged.
std::string valueText(int64_t value) { return eventValueText(value); }
std::string valueText(uint64_t value) { return eventValueText(value); }
std::string valueText(double value) { return eventValueText(value); }
std::string valueText(bool value) { return eventValueText(value); }
const std::string& valueText(const std::string& value) { return value; }

// The JSON member of one map entry, typed as the map's values are.
void writeMember(json::Writer& writer, const std::string& key, int64_t value) {
  writer.keyValue(key, static_cast<long>(value));
}
void writeMember(json::Writer& writer, const std::string& key, uint64_t value) {
  // Unsigned: a value above the largest signed one must not turn negative.
  writer.keyValue(key, static_cast<unsigned long>(value));
}
void writeMember(json::Writer& writer, const std::string& key, double value) {
  writer.keyValue(key, value);
}
void writeMember(json::Writer& writer, const std::string& key, bool value) {
  writer.keyValue(key, value);
}
void writeMember(json::Writer& writer, const std::string& key, const std::string& value) {
  writer.keyValue(key, std::string_view(value));
}

// An empty map gives "{}", not an empty string, so its summary pair is not among those
// makeLegacyEventBody skips.
template <class T>
std::string mapSummary(const FieldMap<T>& map) {
  json::Writer writer;
  writer.startObject();
  for (const auto& [key, value] : map) writeMember(writer, key, value);
  writer.endObject();
  return writer.toString();
}

// Each map field as its summary pair (key + suffix, the whole map as JSON)
// and one "map/key" pair per entry.
template <class T, class Emit>
void flattenMaps(const MapFields<T>& maps, std::string_view suffix, Emit&& emit) {
  // For an int64 map "m" holding a = 1 and the suffix "_int64s", this emits "m_int64s" with
  // {"a":1} and then "m/a" with "1".
  for (const auto& [mapName, entries] : maps) {
    std::string summaryKey = mapName;
    summaryKey.append(suffix);
    emit(std::move(summaryKey), mapSummary(entries));
    for (const auto& [key, value] : entries) {
      std::string entryKey = mapName;
      entryKey.push_back('/');
      entryKey.append(key);
      emit(std::move(entryKey), std::string(valueText(value)));
    }
  }
}

template <class T, class Emit>
void flattenList(const FieldList<T>& fields, Emit&& emit) {
  // Key and value are copied because emit moves from what it gets, while the event must stay
  // intact: a dual write flattens it twice.
  for (const auto& [key, value] : fields) emit(std::string(key), std::string(valueText(value)));
}

template <class Emit>
void flattenStringLists(const StringListFields& lists, Emit&& emit) {
  // A whole list becomes one pair, its values joined under the list's key.
  for (const auto& [key, values] : lists) emit(std::string(key), joinWithCommas(values));
}

// `copy` names which form was backed up: "", " (proto)" or " (legacy)".
void backUp(const EventIngestBackup& backup, const std::string& name, std::string_view copy) {
  // Returns when there is no backup function or when the store worked. A failed store is only
  // logged, and the send goes on.
  if (!backup || backup(name)) return;
  FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug,
           "[FLog::ZorvatTelemetry] failed to back up event '{}'{} to disk", name, copy);
}

}  // namespace

// Needs a name, the loaded flag and an entry in the allowlist. buildEventIngestForms lets this
// answer override useProtoForEventIngest.
bool isEventIngestDualWrite(std::string_view name) {
  if (name.empty() || !isLoadedFlagOn(FFlag::TelemetryProtoSerializationForEventIngestDualWrite))
    return false;
  return isNameInList(*FString::TelemetryProtoSerializationForEventIngestDualWriteAllowlist.get(),
                      name);
}

// Works the other way round from the dual-write check: once the flag is on, each named event uses
// proto unless the denylist holds it.
bool useProtoForEventIngest(std::string_view name) {
  if (name.empty() || !isLoadedFlagOn(FFlag::TelemetryProtoSerializationForEventIngest))
    return false;
  return !isNameInList(*FString::TelemetryProtoSerializationForEventIngestRolloutDenylist.get(),
                       name);
}

bool isValidEventTarget(std::string_view target) {
  // 64 characters pass and 65 are refused.
  if (target.empty() || target.size() > 64) return false;
  for (char c : target)
    if (!isTargetChar(c)) return false;
  return true;
}

bool isDnsLabel(std::string_view label) {
  // The empty test must come first, since front() and back() are undefined on an empty view.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  for (char c : label) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
  }
  return true;
}

std::string eventValueText(int64_t value) { return fmt::format("{}", value); }
std::string eventValueText(uint64_t value) { return fmt::format("{}", value); }
// Both branches write six decimals, so 2.5 becomes "2.500000"; under a C locale with a decimal
// comma the second one gives "2,500000".
std::string eventValueText(double value) {
  // fmt never consults the locale unless asked; to_string follows the C
  // locale's decimal separator, which the old receivers still expect.
  if (isLoadedFlagOn(FFlag::TelemetryLocaleIndependentEventIngestDoubles))
    return fmt::format("{:f}", value);
  return std::to_string(value);
}
std::string eventValueText(bool value) { return value ? "true" : "false"; }

void flattenLegacyFields(const ZorvatTelemetryEvent& event, LegacyPairMap& pairs) {
  // emplace leaves an existing key alone, so pairs already in the map, such as the reliability
  // counters, keep their values.
  auto emit = [&pairs](std::string key, std::string value) {
    pairs.emplace(std::move(key), std::move(value));
  };
  // The order of these calls decides who wins a shared key: an int64 field "k" beats a string
  // field "k". Reordering them changes what is sent.
  flattenList(event.getInt64Fields(), emit);
  flattenList(event.getUInt64Fields(), emit);
  flattenList(event.getDoubleFields(), emit);
  flattenList(event.getBoolFields(), emit);
  flattenStringLists(event.getStringListFields(), emit);
  flattenList(event.getStringFields(), emit);
  flattenMaps(event.getInt64MapFields(), "_int64s", emit);
  flattenMaps(event.getUInt64MapFields(), "_uint64s", emit);
  flattenMaps(event.getDoubleMapFields(), "_doubles", emit);
  flattenMaps(event.getBoolMapFields(), "_bools", emit);
  flattenMaps(event.getStringMapFields(), "_strings", emit);
}

eventstream::eventingest::EventsParquet makeEventsParquet(const ZorvatTelemetryEvent& event) {
  eventstream::eventingest::EventsParquet row;
  const std::string& name = event.name();
  row.set_event_type(name);
  // Stamped when the row is built, not when its batch is posted.
  row.set_event_time(Time::toIso8601(Time::nowUnixMilliseconds()));
  const std::optional<std::string>& target = event.getEventTarget();
  row.set_target(target ? *target : std::string(kDefaultEventTarget));
  auto& parameters = *row.mutable_parameters();
  const std::optional<std::string>& context = event.getEventContext();
  // Written before the fields, so an event field named "ctx" replaces it.
  if (context && !context->empty()) parameters["ctx"] = *context;
  // Assignment replaces an existing key, so here the later group wins: a string field "k" beats an
  // int64 field "k", the reverse of the legacy flattening.
  auto assign = [&parameters](std::string key, std::string value) {
    parameters[key] = std::move(value);
  };
  flattenList(event.getBoolFields(), assign);
  flattenList(event.getInt64Fields(), assign);
  flattenList(event.getUInt64Fields(), assign);
  flattenList(event.getDoubleFields(), assign);
  flattenList(event.getStringFields(), assign);
  flattenStringLists(event.getStringListFields(), assign);
  // Comes after the plain fields and so overrides one of the same name. The map pairs below cannot
  // replace it, as their keys contain '/' or end in a type suffix.
  if (isEventIngestDualWrite(name)) parameters["serialization"] = "proto";
  flattenMaps(event.getBoolMapFields(), "_bools", assign);
  flattenMaps(event.getInt64MapFields(), "_int64s", assign);
  flattenMaps(event.getUInt64MapFields(), "_uint64s", assign);
  flattenMaps(event.getDoubleMapFields(), "_doubles", assign);
  flattenMaps(event.getStringMapFields(), "_strings", assign);
  return row;
}

// Context "c", name "n" and a pair a = 1 give "ctx=c&evt=n&a=1&lt=" plus the time. ctx and evt are
// present even when empty. The pairs come from an unordered map, so their order among themselves
// is not fixed.
std::string makeLegacyEventBody(std::string_view context, std::string_view name,
                                const LegacyPairMap& pairs) {
  std::string body = "ctx=";
  body += Url::encodeStrict(context);
  body += "&evt=";
  body += Url::encodeStrict(name);
  for (const auto& [key, value] : pairs) {
    if (key.empty() || value.empty()) continue;
    body += '&';
    body += Url::encodeStrict(key);
    body += '=';
    body += Url::encodeStrict(value);
  }
  body += "&lt=";
  // A clock reading of its own, so the two copies of a dual write can carry slightly different
  // times.
  body += Url::encodeStrict(Time::toIso8601(Time::nowUnixMilliseconds()));
  return body;
}

std::string makeLegacyEventBatchBody(const std::vector<EventIngestBatchEvent>& records) {
  // Our own bodies hold only the percent-encoded alphabet, for which this
  // is the plain quoted text; a string writer keeps the array valid JSON
  // whatever a record carries.
  json::Writer writer(64 + records.size() * 256, json::Writer::Type::kCompact);
  writer.startArray();
  // Only the body is written. The target appears solely in the request's URL, so the records of
  // one batch must share it.
  for (const EventIngestBatchEvent& record : records) writer.string(record.body);
  writer.endArray();
  return writer.toString();
}

std::string getLegacyEventIngestUrl(std::string_view target) {
  if (!isValidEventTarget(target)) {
    FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Warning,
             "[FLog::ZorvatTelemetry] refused event-ingest target '{}': not 1 to 64 of "
             "[A-Za-z0-9._-]",
             target);
    // The empty string is the refusal that makeLegacyEventBatchRequest tests for.
    return {};
  }
  const std::string label = DFString::AnalyticsEventStreamUrlEndpoint.value();
  // The label becomes part of the host name, so a setting with a dot, a slash or a space is
  // refused before any URL is put together.
  if (!isDnsLabel(label)) {
    FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Warning,
             "[FLog::ZorvatTelemetry] AnalyticsEventStreamUrlEndpoint '{}' is not a host label; "
             "no event-ingest request is made",
             label);
    return {};
  }
  // Only the host is taken from the base URL; the scheme is https whatever the base has.
  const Url base(GlobalState::getBaseUrl());
  const std::string host = Url::replaceWwwLabel(base.host(), label);
  const std::string path = fmt::format("/{}/pbe", target);
  return Url::fromParts("https", host, path).toString();
}

std::shared_ptr<HttpRequest> makeLegacyEventBatchRequest(std::string_view target,
                                                         std::vector<EventIngestBatchEvent> records,
                                                         RequestCompletion completion,
                                                         BatchCompletionSignal signal) {
  (void)completion;  // httpCallback drops the pending record itself
  // With no records no producer is waiting, so the signal is left alone, unlike in the refusals
  // below.
  if (records.empty()) return nullptr;
  // Every failure after this point leaves through here, so that a non-empty batch always gets its
  // answer.
  auto refuse = [&signal]() -> std::shared_ptr<HttpRequest> {
    if (signal) (*signal)(2);
    return nullptr;
  };
  if (isTelemetryDisabled()) return refuse();
  // Checked before the body is built, so a refused target costs no serialising.
  const std::string url = getLegacyEventIngestUrl(target);
  if (url.empty()) return refuse();
  std::string body = makeLegacyEventBatchBody(records);

  std::shared_ptr<HttpRequest> request = HttpRequest::create(0);
  if (!request) return refuse();
  if (isLoadedFlagOn(FFlag::BatchedReporterSetTimeout)) {
    request->setResponseTimeout(DFInt::BatchedReporterTimeoutValue.get());
    request->setRetry(true);
  }
  request->setUrl(url);
  request->setKind(kTelemetryRequestKind);
  request->setMethodPost();
  request->setHeader("Content-Type", "application/json");
  // Zstd takes precedence; the plain compression flag is read only when zstd is off.
  if (DFFlag::TelemetryEventIngestUseZstdCompression.get()) {
    request->setPostDataCompressed(
        body.data(), body.size(),
        makeHttpBodyCompression(kHttpBodyCompressionZstd,
                                DFInt::TelemetryEventIngestZstdCompressionLevel.get()));
  } else {
    request->setPostDataMoved(std::move(body), DFFlag::TelemetryEventIngestCompressBodyData.get());
  }
  // On success the signal has not been served. The caller must pass it to
  // legacyEventBatchCompletion, or the producers get no outcome.
  return request;
}

HttpCompletionCallback legacyEventBatchCompletion(std::shared_ptr<HttpRequest> request,
                                                  BatchCompletionSignal signal) {
  // The callback shares ownership of the request and so keeps it alive until the answer is
  // handled. It is mutable because the signal is moved out when it runs, which makes it good for
  // one call.
  return [request = std::move(request), signal = std::move(signal)](
             HttpError error, HttpResponse& response) mutable {
    BatchManager::httpCallback(error, response, request, kEventIngestBatchType, std::move(signal));
  };
}

EventIngestForms buildEventIngestForms(ZorvatTelemetryEvent& event) {
  Memory::CategoryScope category(eventSerializeCategory());
  EventIngestForms forms;
  const std::string& name = event.name();
  const std::optional<std::string>& eventTarget = event.getEventTarget();
  const std::string target = eventTarget ? *eventTarget : std::string(kDefaultEventTarget);
  // Comes before the reliability counting, so a refused event is neither counted nor changed.
  if (!isValidEventTarget(target)) {
    FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Warning,
             "[FLog::ZorvatTelemetry] sendEventIngest refused event '{}': target '{}' is not 1 "
             "to 64 of [A-Za-z0-9._-]",
             name, target);
    forms.refused = true;
    return forms;
  }
  // Dual write gives both forms, proto without dual write gives the row alone, and anything else
  // gives the legacy body alone. An event that is not refused therefore has at least one form.
  const bool dualWrite = isEventIngestDualWrite(name);
  const bool protoOnly = useProtoForEventIngest(name) && !dualWrite;
  const bool legacy = !protoOnly;

  LegacyPairMap pairs;
  if (legacy) pairs.reserve(kLegacyPairReserve);
  if (isReliabilityCounted(name)) {
    // The counters go where the event is serialised: the event's fields
    // for the proto row, the pair map (inserted first, so they win) for the
    // legacy body, both for a dual write.
    FieldsContainer* fields = (protoOnly || dualWrite) ? &event : nullptr;
    LegacyPairMap* legacyPairs = legacy ? &pairs : nullptr;
    addReliabilityCounters(
        name, kEventIngestBackend,
        [fields, legacyPairs](const std::string& persistedGuid, uint64_t persistedCount,
                              const std::string& sessionGuid, uint64_t sessionCount) {
          addReliabilityFieldsToEvent(fields, legacyPairs, persistedGuid, persistedCount,
                                      sessionGuid, sessionCount);
        });
  }
  // Must follow the counting, because the row takes the counters from the event's fields.
  if (protoOnly || dualWrite) forms.proto = makeEventsParquet(event);
  if (legacy) {
    // In a dual write the event now holds the counters as fields too; the copies already in the
    // pair map are kept.
    flattenLegacyFields(event, pairs);
    const std::optional<std::string>& context = event.getEventContext();
    forms.legacy = EventIngestBatchEvent{
        makeLegacyEventBody(context ? *context : std::string(), name, pairs), target};
  }
  return forms;
}

void sendEventIngest(ZorvatTelemetryEvent& event, TelemetryCompletion callback,
                     BatchManager& manager, const EventIngestBackup& backup) {
  EventIngestForms forms = buildEventIngestForms(event);
  if (forms.refused) {
    if (callback) callback(2);
    return;
  }
  const std::string& name = event.name();
  const int32_t sendType = event.getSendType();
  // Without a legacy form the proto row is set, so it can be dereferenced without a test.
  if (!forms.legacy) {
    backUp(backup, name, "");
    manager.reportToEventIngest(*forms.proto, sendType, std::move(callback));
    return;
  }
  if (forms.proto) {
    // Dual write: only the legacy copy reports to the producer.
    backUp(backup, name, " (proto)");
    // The empty completion keeps the producer from being answered twice for one event.
    manager.reportToEventIngest(*forms.proto, sendType, TelemetryCompletion());
  }
  backUp(backup, name, " (legacy)");
  // The last use of both the record and the callback, so they can be moved.
  manager.reportToEventIngest(std::move(*forms.legacy), sendType, std::move(callback));
}

}  // namespace ZVT::Telemetry
