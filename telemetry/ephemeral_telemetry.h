// Ephemeral counters and stats: named numbers summed (counters) or collected
// (stats) in the batch manager and posted as small JSON bodies to the two
// legacy endpoints of the ephemeral-counters service, and the per-send
// deprecation switch that keeps chosen counters from that service.
//
// The service's API key is a setting of the telemetry module without a
// default: whoever deploys the programs supplies it. While none is set no
// request is made. The key travels in the URL's query, so a URL is logged
// only without its query.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/tvq_lock.h"
#include "net/http/request/http_request.h"
#include "telemetry/batch_manager.h"

ZVT_DECLARE_DFFLAG(DeprecateLegacyTelemetryCounters)
ZVT_DECLARE_DFSTRING(DeprecateLegacyTelemetryCountersDenyListAM)
ZVT_DECLARE_DFSTRING(DeprecateLegacyTelemetryCountersDenyListNZ)
ZVT_DECLARE_DFFLAG(DeprecateLegacyTelemetryCountersReporting)

namespace ZVT::Telemetry {

class ZorvatTelemetryEphemeralCounter;

class EphemeralCounterBatch final : public IBatchSender,
                                    public std::enable_shared_from_this<EphemeralCounterBatch> {
 public:
  // Adds `increment` to the count of `name`; a count stays within the
  // 32-bit range (it saturates instead of overflowing).
  void add(std::string_view name, int32_t increment);
  size_t size() const;
  // The counts leave as one JSON object; the batch is left empty. While
  // telemetry is disabled the counts are dropped and nothing is built.
  PreparedRequest buildRequest(RequestCompletion completion) override;

 private:
  TVQ::HashMap<std::string, int32_t> counts_;
  mutable TVQ::Mutex lock_{"BatchEphemeralEGuard"};
};

// The request of an ephemeral stat batch (not posted): a JSON array of
// {"Key","Value"} objects in record order. Null when there is nothing to
// send, telemetry is disabled or no API key is set.
std::shared_ptr<HttpRequest> makeEphemeralStatRequest(
    const std::vector<EphemeralStatBatchEvent>& records);
// The request of a counters body (not posted); null as above.
std::shared_ptr<HttpRequest> makeEphemeralCounterRequest(const std::string& body);

// The legacy endpoints on the ephemeral-counters host, with
// "apiKey=<key, strictly encoded>" as their query.
std::string getEphemeralStatsUrl();
std::string getEphemeralCountersUrl();
// A URL as it may be logged: without its query and fragment.
std::string urlWithoutQuery(std::string_view url);

// The API key of the ephemeral-counters service, FString
// TelemetryEphemeralCountersApiKey (no default); empty clears it.
void setEphemeralCountersApiKey(std::string key);
std::string getEphemeralCountersApiKey();

// The deprecation switch: true when the flags are loaded, the switch is on
// and the counter's name is denied (both lists "*" deny every name).
bool isDeprecatedLegacyCounter(std::string_view name);
// An ephemeral counter's send: the switch, the hand-over to the router when
// the counter is kept, and the optional report of what was done.
void sendEphemeralCounterWithDeprecation(ZorvatTelemetryEphemeralCounter& counter);

}  // namespace ZVT::Telemetry
