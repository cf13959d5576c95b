/*
 * Logs the enter and leave of scopes, and thread registration, under the profiler's own memory
 * category. With memory accounting on, a scope and its outer scope share snapshots: entering
 * closes the outer scope's span and opens the inner one, and leaving does the reverse, so each is
 * charged only for its own allocations. A leave must follow an enter on the same scope, which
 * stored the base it subtracts.
 */
#include "profiler/scope_entry.h"

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/allocation_stats.h"
#include "base/runtime/memory.h"
#include "base/tasks/thread.h"
#include "profiler/core/labels.h"
#include "profiler/core/thread_log.h"
#include "profiler/profiler.h"
#include "profiler/scope_pool.h"

ZVT_DFFLAG(MicroProfilerMemoryScope, false)

namespace ZVT::Profiler {
namespace {

// The flag's value is not consulted until the flags are loaded.
bool memoryScopes() { return Flag::areFlagsLoaded() && DFFlag::MicroProfilerMemoryScope.get(); }

Scope::Memory snapshot() { return memoryFigures(*ZVT::Memory::getCurrentAllocationStats()); }

bool anyFigure(const Scope::Memory& m) {
  return m.firstBytes != 0 || m.secondBytes != 0 || m.allocations != 0 || m.frees != 0;
}

}  // namespace

Scope::Memory memoryFigures(const ZVT::Memory::AllocationStats& stats) {
  return Scope::Memory{stats.allocatedBytes, stats.freedBytes, stats.allocations, stats.frees};
}

// All four figures count or none do: now {500, 100, 9, 4} over base {300, 50, 5, 2} adds 200, 50,
// 4 and 2, but a single figure below its base drops the whole span.
void accumulateMemory(const Scope::Memory& now, const Scope::Memory& base, Scope::Memory* delta) {
  if (base.allocations == 0) return;
  if (now.firstBytes < base.firstBytes || now.secondBytes < base.secondBytes ||
      now.allocations < base.allocations || now.frees < base.frees)
    return;
  delta->firstBytes += now.firstBytes - base.firstBytes;
  delta->secondBytes += now.secondBytes - base.secondBytes;
  delta->allocations += now.allocations - base.allocations;
  delta->frees += now.frees - base.frees;
}

int64_t enterScope(Scope* scope, int64_t tick) {
  ZVT::Memory::CategoryScope category(profilerMemoryCategory());
  if (memoryScopes()) {
    const Scope::Memory now = snapshot();
    scope->memoryBase = now;
    scope->memoryDelta = Scope::Memory{};
    // The outer scope stops accounting while this one runs.
    if (scope->outer != nullptr)
      accumulateMemory(now, scope->outer->memoryBase, &scope->outer->memoryDelta);
  }
  const int64_t enterTick = MicroProfileEnter(scope->token, tick);
  // A label is logged only behind an enter that was itself logged.
  if (enterTick != -1 && scope->labelText != nullptr && !isKilled()) {
    MicroProfileLabel(scope->labelToken,
                      *scope->labelText != '\0' ? scope->labelText : "anonymous");
  }
  return enterTick;
}

void leaveScope(Scope* scope, int64_t tick, bool keepLinked) {
  ZVT::Memory::CategoryScope category(profilerMemoryCategory());
  if (scope->extra != 0) {
    uint64_t value = scope->extra & Core::kEntryPayloadMask;
    // A scope that is never split carries both marks. One with extra 7 that is split once logs 7
    // with bit 48 set, then 7 with bit 49 set.
    if (scope->segments == 1) value |= kScopeValueFirstSegment;
    if (!keepLinked) value |= kScopeValueFinalSegment;
    MicroProfileLogExtended(kExtendedTypeScopeValue, value, nullptr, 0, nullptr, nullptr);
    if (!keepLinked) scope->segments = 0;
  }
  if (memoryScopes()) {
    const Scope::Memory now = snapshot();
    accumulateMemory(now, scope->memoryBase, &scope->memoryDelta);
    // The outer scope resumes accounting from here.
    if (scope->outer != nullptr) scope->outer->memoryBase = now;
    const Scope::Memory& d = scope->memoryDelta;
    if (anyFigure(d)) {
      // Allocations take bits 24 to 47 and frees bits 0 to 23, so 4 and 2 give 0x4000002. Counts
      // are cut to 24 bits and byte totals to 32.
      const uint64_t value = (uint64_t{d.allocations & 0xFFFFFF} << 24) | (d.frees & 0xFFFFFF);
      const uint64_t payload = (uint64_t{static_cast<uint32_t>(d.firstBytes)} << 32) |
                               static_cast<uint32_t>(d.secondBytes);
      MicroProfileLogExtended(kExtendedTypeScopeMemory, value, &payload, sizeof payload, nullptr,
                              nullptr);
    }
  }
  // Logged last, so the extended entries above stand ahead of the leave they belong to.
  MicroProfileLeave(scope->token, scope->enterTick, tick);
}

void registerThreadEntry(const char* name, int sizeClass) {
  if (TVQ::this_thread::isRoutine() || isKilled()) return;
  ZVT::Memory::CategoryScope category(profilerMemoryCategory());
  MicroProfileRegisterThread(name, sizeClass);
}

void unregisterThreadEntry() {
  if (TVQ::this_thread::isRoutine() || isKilled()) return;
  ZVT::Memory::CategoryScope category(profilerMemoryCategory());
  MicroProfileUnregisterThread();
}

}  // namespace ZVT::Profiler
