#include "profiler/profiler.h"

#include <cstring>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/tasks/profiler.h"
#include "base/tasks/thread.h"
#include "profiler/core/counters.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/frame_update.h"
#include "profiler/scope_entry.h"
#include "profiler/scope_pool.h"

ZVT_FFLAG(DebugDisableOnScreenProfiler, false)

namespace ZVT::Profiler {
namespace {

using Core::kCpu;
using Core::kGpu;

uint32_t typeOf(const char* group) { return isGpuGroup(group) ? kGpu : kCpu; }

MicroProfileTimerToken tokenFor(const char* group, const char* name, int32_t colour,
                                uint32_t flags) {
  return MicroProfileGetToken(group, name, static_cast<uint32_t>(colour), typeOf(group),
                              static_cast<uint8_t>(flags));
}

uint64_t groupMaskFor(const char* group) { return MicroProfileGetGroupMask(group, typeOf(group)); }

int64_t tick() { return static_cast<int64_t>(MicroProfileTick()); }

const char* timerName(uint32_t index) {
  const MicroProfileState* s = MicroProfileGetState();
  return index < s->timerCount ? s->timers[index].name : "";
}

const char* timerGroupName(uint32_t index) {
  const MicroProfileState* s = MicroProfileGetState();
  return index < s->timerCount ? s->groups[s->timerToGroup[index]].name : "";
}

void setName(MicroProfileTimerToken token, const char* text) {
  if (!isKilled()) MicroProfileSetTimerName(token, text);
}
void setNameDynamic(MicroProfileTimerToken token, const char* text) {
  if (!isKilled()) MicroProfileSetTimerNameDynamic(token, text);
}

uint64_t ticksPerSecond() { return MicroProfileTicksPerSecondCpu(); }

bool isGpuTimer(MicroProfileTimerToken token) {
  return (Core::tokenGroupMask(token) &
          MicroProfileGetState()->gpuGroupMask.load(std::memory_order_relaxed)) != 0;
}

detail::EntryPoints entryPoints() {
  detail::EntryPoints entries = detail::defaultEntryPoints();
  entries.getToken = &tokenFor;
  entries.getGroupMask = &groupMaskFor;
  entries.getTick = &tick;
  entries.enterScope = &enterScope;
  entries.leaveScope = &leaveScope;
  entries.registerThread = &registerThreadEntry;
  entries.unregisterThread = &unregisterThreadEntry;
  entries.getTimerName = &timerName;
  entries.getTimerGroupName = &timerGroupName;
  entries.setTimerName = &setName;
  entries.setTimerNameDynamic = &setNameDynamic;
  entries.frameUpdate = &frameUpdateEntry;
  entries.setFrameValue = &MicroProfileSetFrameValue;
  entries.addLastFrameAllocationStats = &MicroProfileAddFrameAllocationStats;
  entries.ticksPerSecond = &ticksPerSecond;
  entries.isGpuTimer = &isGpuTimer;
  Core::setCounterEntryPoints(entries);
  entries.label = &Core::faceLabel;
  entries.labelFormatV = &Core::faceLabelFormatV;
  entries.labelLiteral = &Core::faceLabelLiteral;
  entries.setUserTokenName = &Core::faceSetUserTokenName;
  entries.logExtended = &Core::faceLogExtended;
  entries.registerExtendedHandler = &Core::faceRegisterExtendedHandler;
  entries.logPackedA = &Core::faceLogPackedA;
  entries.logPackedB = &Core::faceLogPackedB;
  entries.logPackedC = &Core::faceLogPackedC;
  entries.logPackedD = &Core::faceLogPackedD;
  entries.createScope = &createPoolScope;
  entries.destroyScope = &destroyPoolScope;
  return entries;
}

// Installed ahead of every other initialiser of the program, so that the
// tokens other units take at their static initialisation are the
// profiler's.
struct Installer {
  Installer() { detail::installEntryPoints(entryPoints()); }
};
Installer gInstaller __attribute__((init_priority(102)));

}  // namespace

bool isKilled() { return Flag::areFlagsLoaded() && FFlag::DebugDisableOnScreenProfiler.get(); }

uint64_t publishActiveGroups() {
  MicroProfileState* s = MicroProfileGetState();
  const uint64_t mask = MicroProfileComputeActiveGroupMask();
  s->activeGroupMask.store(mask, std::memory_order_relaxed);
  detail::g_activeWord.store(isKilled() ? 0 : mask, std::memory_order_relaxed);
  return mask;
}

}  // namespace ZVT::Profiler
