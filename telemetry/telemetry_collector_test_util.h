// The local telemetry collector as a test peer, under the names the
// telemetry tests use; the peer itself lives with the HTTP test support so
// that every sender's tests can start it.
#pragma once

#include "net/http/client/telemetry_collector_test_util.h"

namespace ZVT::Telemetry::testing {

using Http::testing::CollectedRequest;
using Http::testing::CollectorOptions;
using Http::testing::collectorScriptPath;
using Http::testing::EventRow;
using Http::testing::legacyEventRows;
using Http::testing::ScopedCollectorClient;
using Http::testing::TelemetryCollectorPeer;

}  // namespace ZVT::Telemetry::testing
