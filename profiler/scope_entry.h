// The profiler's side of a scope's enter and leave (base/tasks/profiler.h
// makes the inline tests and the chain; these log), of thread
// registration, and the exclusive memory accounting of scopes.
#pragma once

#include <cstdint>

#include "base/tasks/profiler.h"
#include "profiler/scope_pool.h"  // profilerMemoryCategory, which scopes charge their work to

namespace ZVT::Memory {
struct AllocationStats;
}

namespace ZVT::Profiler {

// Extended entry types the scopes log at leave.
constexpr uint32_t kExtendedTypeScopeMemory = 20;  // allocations of the scope itself
constexpr uint32_t kExtendedTypeScopeValue = 33;   // the scope's extra value, per segment
constexpr uint64_t kScopeValueFirstSegment = uint64_t{1} << 48;
constexpr uint64_t kScopeValueFinalSegment = uint64_t{1} << 49;

// A scope's enter past the inline tests: its memory accounting, the timer
// enter and its label. The enter tick, or -1 when nothing was logged.
int64_t enterScope(Scope* scope, int64_t tick);
// The leave of a scope whose enter logged: its extra value, its memory
// figures and the timer leave.
void leaveScope(Scope* scope, int64_t tick, bool keepLinked);
// Skipped on a kernel routine and under the kill switch.
void registerThreadEntry(const char* name, int sizeClass);
void unregisterThreadEntry();

// The four figures of a scope's accounting, from an allocation record.
Scope::Memory memoryFigures(const ZVT::Memory::AllocationStats& stats);
// Adds now − base to *delta, unless the base has no allocation yet or some
// figure of now is below the base's.
void accumulateMemory(const Scope::Memory& now, const Scope::Memory& base, Scope::Memory* delta);

}  // namespace ZVT::Profiler
