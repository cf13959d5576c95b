// The memory figures kept in the session metric storage, for the session
// reports (and a later process's out-of-memory inference) to read back:
// the app and session memory snapshots, taken at fixed points of the
// session state machine, and the tracked memory totals, stored whenever the
// inferred-crash service syncs its session metrics.
//
// Every write goes to the current storage of the session metric registry
// through the keys' own accessors, so keys marked not to be written are
// skipped. Safe from any thread.
#pragma once

#include <string_view>

namespace ZVT::Memory {

// A fresh operating-system snapshot: its figures go to "UsedOsMem",
// "FreeOsMem", "TotalOsMem", "UsedSwap", "FreeSwap", "TotalSwap", "VmSize"
// and "PeakRss", and the fields `prefix` + "/used", "/free", "/highwater"
// and "/totalknown" (the tracked CPU bytes of every category) of the map
// "AppMemorySnapshot" (or "SessionMemorySnapshot") are set, the fields of
// other prefixes kept; then the storage is flushed. The state machine's
// prefixes are "applaunch" and "appinteractive" (app), "sessionstart" and
// "sessionend" (session).
void recordAppMemorySnapshot(std::string_view prefix);
void recordSessionMemorySnapshot(std::string_view prefix);

// Stores "CpuMem" and "GpuMem", the tracked CPU and GPU bytes of every
// category, and flushes the current storage: with `blockingFlush` written
// out before the call returns, else started.
void recordMemoryTotals(bool blockingFlush);

}  // namespace ZVT::Memory
