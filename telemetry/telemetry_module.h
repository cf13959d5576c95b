// The telemetry module's entry points: the factory's default creators and
// their once-only installation, start-up and shutdown (the module's own
// reference to the router, held from one to the other), and the hooks for
// the end of flag loading and for dynamic flag updates.
//
// A program that starts the module keeps one router (and one batch
// manager) across all its sends; one that does not has a router made and
// destroyed around each send. The hooks never create a router.
#pragma once

#include <cstdint>

#include "base/flags/fast_flags.h"
#include "base/flags/telemetry_factory.h"

// Whether dynamic flag updates reach the router at all.
ZVT_DECLARE_FFLAG(TelemetryEnableOnDynamicFlagsUpdated)

namespace ZVT::Telemetry {

// Assigns the six default creators (a new counter, stat, event over 1, 2 or
// 3, or empty fields container, each in one allocation with its count) to
// the factory's slots, replacing whatever they held.
void installDefaultFactoryCallbacks();
// The six default creators, in slot order.
TelemetryFactorySlots defaultFactorySlots();

// Acquires the router (creating it) and keeps that reference until
// shutdownZorvatTelemetry.
void startupZorvatTelemetry();
// Gives up the reference start-up took; without one it only logs.
void shutdownZorvatTelemetry();
// Ends a router that exists without the module's start-up (one a send
// made that a completion still holds): shuts it down on this thread, which
// sends what is batched within its bounded waits, then waits at most
// `timeoutMs` until the last holder let it go. A program calls it before it
// returns from main. False when a router was still there at the end.
bool stopZorvatTelemetry(int32_t timeoutMs);
// Tells an existing router that the flags are loaded.
void onFlagsLoaded();
// With FFlag TelemetryEnableOnDynamicFlagsUpdated on: tells an existing
// router, on a detached thread "DynamicFlagsUpdate", that dynamic flags
// changed. The caller does not wait.
void onDynamicFlagsUpdated();

}  // namespace ZVT::Telemetry
