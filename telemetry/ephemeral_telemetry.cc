/*
 * Prepares the requests for two legacy services, one taking summed counters and one taking single
 * stat records, and decides by flags whether an ephemeral counter is handed on at all. Counts
 * gather in a locked map until buildRequest takes them out, while stat records arrive as a
 * finished vector. Both become JSON, pass through the same request factory and leave paired with
 * their completion. An empty PreparedRequest means that there is nothing to send.
 */
#include "telemetry/ephemeral_telemetry.h"

#include <limits>
#include <utility>

#include "base/data/json_writer.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "base/runtime/service_urls.h"
#include "base/runtime/url.h"
#include "telemetry/counters.h"
#include "telemetry/events.h"
#include "telemetry/telemetry_common.h"
#include "telemetry/telemetry_router.h"

ZVT_DFFLAG(DeprecateLegacyTelemetryCounters, false)
// The ephemeral-counters service's key: a setting of the deployment, with
// no built-in value (without one nothing is sent).
ZVT_FSTRING(TelemetryEphemeralCountersApiKey, "")
ZVT_DFSTRING(DeprecateLegacyTelemetryCountersDenyListAM, "")
ZVT_DFSTRING(DeprecateLegacyTelemetryCountersDenyListNZ, "")
ZVT_DFFLAG(DeprecateLegacyTelemetryCountersReporting, false)

namespace ZVT::Telemetry {

namespace {

using FLog::LogSeverity;

constexpr char kStatsPath[] = "/v1.0/SequenceStatistics/BatchAddToSequencesV2";
constexpr char kCountersPath[] = "/v1.1/Counters/BatchIncrement";

// The result carries the API key in its query; urlWithoutQuery gives the form without it. The key
// is read on each call, so a new one applies from the next request.
std::string legacyUrl(const char* path) {
  // The query is appended as text: the URL type's normalisation would turn
  // the key's escaped hyphens back into plain ones.
  std::string url = Url::fromParts("https", ServiceUrls::ephemeralCountersApi(), path).toString();
  url += "?apiKey=";
  url += Url::encodeStrict(getEphemeralCountersApiKey());
  return url;
}

// Two numbers can only overflow when their signs agree, so the sign of b tells which limit was
// passed: 2147483000 + 1000 gives 2147483647. With b at zero there is no overflow.
int32_t saturatingAdd(int32_t a, int32_t b) {
  int32_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
}

// The request both legacy endpoints share: JSON, uncompressed, the
// telemetry kind. Null while no API key is set: the service refuses every
// request without one.
std::shared_ptr<HttpRequest> makeLegacyRequest(const std::string& url, const std::string& body) {
  if (getEphemeralCountersApiKey().empty()) {
    static std::once_flag logged;
    std::call_once(logged, [] {
      FLOG_FMT(FLog::TelemetryBatchManager, LogSeverity::Warning,
               "[FLog::TelemetryBatchManager] No ephemeral counters API key is set; ephemeral "
               "counters and stats are not sent");
    });
    return nullptr;
  }
  std::shared_ptr<HttpRequest> request = HttpRequest::create(0);
  if (!request) return nullptr;
  // The flag switches timeout and retry together; without it no timeout is set here and the
  // request is not retried.
  if (isLoadedFlagOn(FFlag::BatchedReporterSetTimeout)) {
    request->setResponseTimeout(DFInt::BatchedReporterTimeoutValue.get());
    request->setRetry(true);
  } else {
    request->setRetry(false);
  }
  request->setUrl(url);
  request->setKind(kTelemetryRequestKind);
  request->setMethodPost();
  request->setHeader("Content-Type", "application/json");
  request->setPostData(body, false);
  return request;
}

PreparedRequest prepare(std::shared_ptr<HttpRequest> request, RequestCompletion completion) {
  // With no request the completion is dropped without being called, so a caller must not wait for
  // it after getting an empty result.
  if (!request) return {};
  PreparedRequest prepared;
  // The closure holds the request until it completes.
  prepared.completion = [request, completion = std::move(completion)](HttpError, HttpResponse&) {
    if (completion) completion(request);
  };
  // Must follow the lambda above, which copies the pointer; moved earlier, the closure would
  // capture null and hand that to the completion.
  prepared.request = std::move(request);
  return prepared;
}

}  // namespace

// --- Settings and endpoints ---------------------------------------------------------------

void setEphemeralCountersApiKey(std::string key) {
  FString::TelemetryEphemeralCountersApiKey.set(std::move(key));
}

std::string getEphemeralCountersApiKey() {
  return *FString::TelemetryEphemeralCountersApiKey.get();
}

std::string getEphemeralStatsUrl() { return legacyUrl(kStatsPath); }
std::string getEphemeralCountersUrl() { return legacyUrl(kCountersPath); }

std::string urlWithoutQuery(std::string_view url) {
  // Without a question mark or hash the search gives npos and the whole text is kept;
  // host/path?apiKey=k becomes host/path.
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// --- Counter batch -------------------------------------------------------------------------

void EphemeralCounterBatch::add(std::string_view name, int32_t increment) {
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  // A new name starts at 0 and a known one keeps its count, so both cases go on to the same
  // addition. The reference points into the map and is used only while the lock is held.
  int32_t& count = counts_.emplace(std::string(name), 0).iterator->value;
  count = saturatingAdd(count, increment);
}

size_t EphemeralCounterBatch::size() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  return counts_.size();
}

PreparedRequest EphemeralCounterBatch::buildRequest(RequestCompletion completion) {
  TVQ::HashMap<std::string, int32_t> taken;
  {
    // The lock covers just the taking of the counts, so add() is not held up while the JSON is
    // written.
    TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
    if (counts_.empty()) return {};
    if (isTelemetryDisabled()) {
      // Counts gathered before telemetry was disabled are discarded, so they cannot go out later
      // if it is enabled again.
      counts_.clear();
      return {};
    }
    taken = std::move(counts_);
    // A moved-from map is in an unspecified state; clearing it makes sure that the next counts
    // start from an empty one.
    counts_.clear();
  }
  // Asks again because telemetry may have been disabled since the lock was released. From here on
  // the counts live only in this local map and are not put back if no request results.
  if (taken.empty() || isTelemetryDisabled()) return {};
  json::Writer writer;
  writer.startObject();
  for (const auto& entry : taken) writer.keyValue(entry.key, static_cast<int>(entry.value));
  writer.endObject();
  return prepare(makeEphemeralCounterRequest(writer.toString()), std::move(completion));
}

std::shared_ptr<HttpRequest> makeEphemeralCounterRequest(const std::string& body) {
  return makeLegacyRequest(getEphemeralCountersUrl(), body);
}

// --- Stat batch ------------------------------------------------------------------------------

std::shared_ptr<HttpRequest> makeEphemeralStatRequest(
    const std::vector<EphemeralStatBatchEvent>& records) {
  // The null result passes through prepare as an empty PreparedRequest, so an empty batch makes no
  // request.
  if (records.empty() || isTelemetryDisabled()) return nullptr;
  json::Writer writer;
  // One object per record, in the given order. Records with the same name stay separate, unlike
  // the counters, which are summed under one key.
  writer.startArray();
  for (const EphemeralStatBatchEvent& record : records) {
    writer.startObject();
    writer.keyValue("Key", record.name);
    writer.keyValue("Value", record.value);
    writer.endObject();
  }
  writer.endArray();
  return makeLegacyRequest(getEphemeralStatsUrl(), writer.toString());
}

template <>
PreparedRequest GenericBatchSender<EphemeralStatBatchEvent>::build(
    const std::string& /*name*/, std::vector<EphemeralStatBatchEvent> elements,
    RequestCompletion completion, BatchCompletionSignal /*signal*/) {
  return prepare(makeEphemeralStatRequest(elements), std::move(completion));
}

// --- Deprecation switch -------------------------------------------------------------------------

bool isDeprecatedLegacyCounter(std::string_view name) {
  // The switch alone excludes nothing: a name must also be covered by a list. The shortcut for all
  // names needs a star in both lists; a star in just one goes to isNameInList like other text.
  if (!isLoadedFlagOn(DFFlag::DeprecateLegacyTelemetryCounters)) return false;
  const FString::Value::Text first = DFString::DeprecateLegacyTelemetryCountersDenyListAM.get();
  const FString::Value::Text second = DFString::DeprecateLegacyTelemetryCountersDenyListNZ.get();
  if (first->empty() && second->empty()) return false;
  if (*first == "*" && *second == "*") return true;
  return isNameInList(*first, name) || isNameInList(*second, name);
}

void sendEphemeralCounterWithDeprecation(ZorvatTelemetryEphemeralCounter& counter) {
  // Comes first, so with telemetry disabled there is neither a send nor a report.
  if (isTelemetryDisabled()) return;
  static const MicroProfileTimerToken token =
      TelemetryProfilerScope::token("EphemeralCounter::send");
  TelemetryProfilerScope scope(token, "%s (EphemeralCounter)", counter.name());
  Memory::CategoryScope category(telemetryCategory());
  const char* action;
  if (isDeprecatedLegacyCounter(counter.name())) {
    FLOG_FMT(FLog::ZorvatTelemetry, LogSeverity::Verbose,
             "[FLog::ZorvatTelemetry] Excluding EphemeralCounter from legacy ECS: {}",
             counter.name());
    action = "Dropped";
  } else {
    FLOG_FMT(FLog::ZorvatTelemetry, LogSeverity::Debug,
             "[FLog::ZorvatTelemetry] Sending EphemeralCounter ({}:{})", counter.name(),
             counter.value);
    TelemetryRouterHandle router = IZorvatTelemetryImpl::get();
    router->sendEphemeralCounter(counter);
    action = "Sent";
  }
  // Reports both outcomes under a flag of its own. The report is an event; as an ephemeral counter
  // it would come back into this function and report itself.
  if (isLoadedFlagOn(DFFlag::DeprecateLegacyTelemetryCountersReporting)) {
    ZorvatTelemetryEvent report(legacyTelemetryCountersActionConfig);
    report.addField("action", std::string_view(action));
    report.addField("name", std::string_view(counter.name()));
    report.send();
  }
}

}  // namespace ZVT::Telemetry
