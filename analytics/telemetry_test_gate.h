// The one process-wide switch that stops points once an automated test has
// ended: the test's end is a disconnection, and the points sent after it
// would only distort the run's results. Every point's report asks
// `ZVT::ConnectionStatusMonitor::instance().isTelemetryAllowed()` before it
// sends; the connection status monitor sets the switch when it sees the
// disconnection that ends the test.
//
// The switch is an atomic member of the monitor's process-wide object, read
// from any thread without a lock.
#pragma once

#include "analytics/connection_status_monitor.h"
#include "base/flags/fast_flags.h"

// Stop points once the test has ended.
ZVT_DECLARE_DFFLAG(DebugDisableTelemetryAfterTest)
