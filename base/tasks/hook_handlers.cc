#include "base/tasks/hook_handlers.h"

#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/flags/crash.h"
#include "base/runtime/memory.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/hooks.h"
#include "base/tasks/profiler.h"
#include "base/tasks/thread.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/worker_monitor.h"

namespace {

using ZVT::Profiler::Scope;

// The Runtime tokens, created once.
struct RuntimeTokens {
  MicroProfileTimerToken threadBg, threadFg, spawnBg, spawnFg, yieldBg, yieldFg, awaitBg, awaitFg,
      closeBg, closeFg, sleep, sched, split;
  uint64_t groupMask;
};

const RuntimeTokens& tokens() {
  static const RuntimeTokens t = [] {
    using ZVT::Profiler::getToken;
    RuntimeTokens r;
    r.threadBg = getToken("Runtime", "Thread (BG)", 0x5F9F9F, 255);
    r.threadFg = getToken("Runtime", "Thread (FG)", 0xCC3299, 255);
    r.spawnBg = getToken("Runtime", "Spawn (BG)", 0x5F9F9F, 255);
    r.spawnFg = getToken("Runtime", "Spawn (FG)", 0xCC3299, 255);
    r.yieldBg = getToken("Runtime", "Yield (BG)", 0x5F9F9F, 255);
    r.yieldFg = getToken("Runtime", "Yield (FG)", 0xCC3299, 255);
    r.awaitBg = getToken("Runtime", "Await (BG)", 0x5F9F9F, 255);
    r.awaitFg = getToken("Runtime", "Await (FG)", 0xCC3299, 255);
    r.closeBg = getToken("Runtime", "Close (BG)", 0x5F9F9F, 255);
    r.closeFg = getToken("Runtime", "Close (FG)", 0xCC3299, 255);
    r.sleep = getToken("Runtime", "Sleep", 0x238E68, 51);
    r.sched = getToken("Runtime", "Sched", 0x238E68, 255);
    r.split = getToken("Runtime", "Split", 0x238E68, 255);
    r.groupMask = ZVT::Profiler::getGroupMask("Runtime");
    return r;
  }();
  return t;
}

// Per OS thread, not per routine: the handlers always run for the hosting
// thread.
//
// A routine's scopes form a chain of their own, apart from the scopes of
// the OS thread hosting it: while a routine runs, the host's chain is held
// in `host`, and it is current again whenever the routine parks or ends.
// A routine's chain hanging off its host's scopes would outlive them when
// the routine moves to another thread, and then lead into a dead stack.
struct ThreadEvents {
  Scope spawn, yield, await, close, sleep, sched;
  void* suspended = nullptr;
  void* host = nullptr;
  bool inRoutine = false;  // a routine's chain is current, the host's is in `host`
};
thread_local ThreadEvents t_events;
thread_local uint64_t t_counters[2] = {0, 0};
thread_local int32_t t_callbackDepth = 0;

// What the kernel keeps for a switched-out routine.
struct SwitchHolder {
  void* scopes;
  uint32_t categoryWord;
};
static_assert(sizeof(SwitchHolder) <= 7 * sizeof(void*));
static_assert(sizeof(Scope) <= STM::kHookScratchBytes);

class Guard {
 public:
  // The panic guard leaves the context's lock count alone: the panic never
  // returns, and the kernel state it reports (say, no thread record left)
  // may be exactly what taking the count needs.
  explicit Guard(int kind) : counter_(t_counters[kind == 1 ? 0 : 1]), pins_(kind != 1) {
    ++t_callbackDepth;
    const uint64_t old = counter_++;
    if (old == 0) {
      if (pins_) TVQ::adjustContextLockCount(true);
    } else {
      nested_ = true;
      switch (kind) {
        case 0:
        case 4:
        case 5:
        case 10:
        case 11:
        case 12:
        case 13:
          break;
        case 1:
          std::_Exit(1000);
        default:
          ZVT::crash(ZVT::CrashType::FatalRuntimeError, "ZVT_on* callback re-entrancy violation");
      }
    }
  }
  ~Guard() {
    --t_callbackDepth;
    if (--counter_ == 0 && pins_) TVQ::adjustContextLockCount(false);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // Another handler of this thread was already running.
  bool nested() const { return nested_; }

 private:
  uint64_t& counter_;
  bool pins_;
  bool nested_ = false;
};

bool isBackground() { return TVQ::this_thread::isBackground(); }

Scope* initScope(void* memory, uint64_t value) {
  Scope* s = new (memory) Scope();
  s->labelToken = tokens().groupMask;
  s->extra = value;
  return s;
}

// The thread's own event scopes (sched, spawn, yield, await, close, sleep)
// time what the kernel does between routines. They stay out of every
// chain: entered detached and left keeping the chain as it is, so that no
// routine's scopes ever point at them and they point at nothing.
void leaveEvent(Scope& scope, int64_t tick) {
  if (!scope.isLinked()) return;
  Scope::leave(&scope, tick, true);
  scope.token = 0;
}

// An event scope still open is left first: entering it over its own open
// enter would leave that enter without a leave in the thread's log, and
// the flip, pairing the log's enters and leaves on a stack, would then
// count none of the thread's scopes once the stack is full of them.
void enterFresh(Scope& scope, MicroProfileTimerToken token, int64_t tick, uint64_t value) {
  leaveEvent(scope, tick);
  Scope* fresh = initScope(&scope, value);
  Scope::enter(fresh, token, tick, value, true);
}

// A routine's chain becomes current: the host's is put aside.
void enterRoutineChain(int64_t tick) {
  if (t_events.inRoutine) return;
  ZVT::Profiler::suspendScopes(&t_events.host, tick);
  t_events.inRoutine = true;
}

// The routine's chain goes into its holder (or, with none, is let go: its
// scopes stay linked to one another and are left when the routine runs
// again), and the host's chain is current again.
void leaveRoutineChain(void** holder, int64_t tick) {
  if (!t_events.inRoutine) return;
  void* dropped = nullptr;
  ZVT::Profiler::suspendScopes(holder != nullptr ? holder : &dropped, tick);
  ZVT::Profiler::resumeScopes(&t_events.host, tick);
  t_events.inRoutine = false;
}

// The tick for a handler's scopes: read only while a group records, so
// that an idle profiler costs a switch no clock; -1 (now) otherwise.
int64_t handlerTick() { return ZVT::Profiler::isActive() ? ZVT::Profiler::getTick() : -1; }

}  // namespace

extern "C" void ZVT_onPanic(const char* message) {
  Guard guard(1);
  const char* text = message != nullptr ? message : "";
  ZVT::CrashType kind = std::strstr(text, "out of memory") != nullptr
                            ? ZVT::CrashType::OutOfMemory
                            : ZVT::CrashType::FatalRuntimeError;
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "TVQ - panic: %s", text);
  t_callbackDepth = 0;
  ZVT::crash(kind, buffer);
}

extern "C" void ZVT_onThreadStart(const char* name) {
  Guard guard(2);
  // Flush-to-zero on, denormals-are-zero off.
  _mm_setcsr((_mm_getcsr() | 0x8000u) & ~0x0040u);
  ZVT::setCurrentThreadName(name);
  // Quality-of-service classes have no Linux counterpart: nothing to set.
  ZVT::WorkerMonitor::markBusy(ZVT::WorkerMonitor::registerCurrentThread());
  ZVT::Profiler::registerThread(name, 3);
  enterFresh(t_events.sched, tokens().sched, handlerTick(), 0);
}

extern "C" void ZVT_onThreadStop(const char*) {
  Guard guard(3);
  leaveEvent(t_events.sched, handlerTick());
  ZVT::Profiler::unregisterThread();
  ZVT::WorkerMonitor::Record* record = ZVT::WorkerMonitor::getThreadRecord();
  ZVT::WorkerMonitor::markIdle(record);
  ZVT::WorkerMonitor::unregisterThread(record);
}

extern "C" void ZVT_onParkBegin(bool worker, STM::Context*) {
  if (!worker) return;
  Guard guard(4);
  if (guard.nested()) return;
  const int64_t tick = handlerTick();
  ZVT::Profiler::suspendScopes(&t_events.suspended, tick);
  enterFresh(t_events.sleep, tokens().sleep, tick, 0);
  ZVT::WorkerMonitor::markIdle(ZVT::WorkerMonitor::getThreadRecord());
}

extern "C" void ZVT_onParkEnd(bool worker, STM::Context*) {
  if (!worker) return;
  Guard guard(5);
  if (guard.nested()) return;
  const int64_t tick = handlerTick();
  ZVT::WorkerMonitor::markBusy(ZVT::WorkerMonitor::getThreadRecord());
  leaveEvent(t_events.sleep, tick);
  ZVT::Profiler::resumeScopes(&t_events.suspended, tick);
}

extern "C" void ZVT_onRoutineStart(uint64_t thread, void* scope, bool background, const char*) {
  Guard guard(6);
  const int64_t tick = handlerTick();
  leaveEvent(t_events.spawn, tick);
  ZVT::Memory::exchangeCurrentCategoryWord(0);
  if (scope == nullptr) return;
  enterRoutineChain(tick);
  int marker = 0;
  Scope* s = initScope(scope, thread);
  Scope::enter(s, background ? tokens().threadBg : tokens().threadFg, tick,
               static_cast<uint64_t>(tick) ^ reinterpret_cast<uintptr_t>(&marker), false);
}

extern "C" void ZVT_onRoutineEnd(uint64_t, void* scope) {
  Guard guard(7);
  const int64_t tick = handlerTick();
  if (scope != nullptr) Scope::leave(static_cast<Scope*>(scope), tick, false);
  enterFresh(t_events.close, isBackground() ? tokens().closeBg : tokens().closeFg, tick, 0);
}

extern "C" void ZVT_onRoutineSwitch(uint64_t thread, int suspending, void* holder, STM::Context*,
                                    const char* awaited) {
  Guard guard(9);
  const int64_t tick = handlerTick();
  const bool bg = isBackground();
  SwitchHolder* h = static_cast<SwitchHolder*>(holder);
  if (suspending != 0) {
    // A context switched in fresh may leave again before any routine
    // starts in it (the host's own context, thread 0, always does): the
    // spawn it entered ends here.
    leaveEvent(t_events.spawn, tick);
    // A routine leaving the thread (thread 0 is the host's own context).
    if (thread != 0) leaveRoutineChain(h != nullptr ? &h->scopes : nullptr, tick);
    if (h != nullptr) {
      h->categoryWord = ZVT::Memory::getCurrentCategoryWord();
    } else {
      leaveEvent(t_events.close, tick);
    }
    if (awaited != nullptr)
      enterFresh(t_events.await, bg ? tokens().awaitBg : tokens().awaitFg, tick,
                 reinterpret_cast<uintptr_t>(awaited));
    else
      enterFresh(t_events.yield, bg ? tokens().yieldBg : tokens().yieldFg, tick, 0);
  } else {
    if (t_events.yield.isLinked())
      leaveEvent(t_events.yield, tick);
    else
      leaveEvent(t_events.await, tick);
    if (thread != 0) enterRoutineChain(tick);
    if (h != nullptr) {
      ZVT::Profiler::resumeScopes(&h->scopes, tick);
      ZVT::Memory::exchangeCurrentCategoryWord(h->categoryWord);
    } else {
      enterFresh(t_events.spawn, bg ? tokens().spawnBg : tokens().spawnFg, tick, 0);
    }
  }
}

extern "C" void ZVT_onSplit(int enter, void* scope, const char* label) {
  Guard guard(8);
  const int64_t tick = handlerTick();
  if (scope == nullptr) return;
  if (enter != 0) {
    Scope* s = initScope(scope, reinterpret_cast<uintptr_t>(label));
    Scope::enter(s, tokens().split, tick, s->extra, false);
  } else {
    Scope::leave(static_cast<Scope*>(scope), tick, false);
  }
}

namespace ZVT {
namespace HookHandlers {
int32_t callbackDepth() { return t_callbackDepth; }
}  // namespace HookHandlers
}  // namespace ZVT

namespace STM {

HookTable g_hooks = {
    &ZVT_onPanic,        &ZVT_onThreadStart, &ZVT_onThreadStop,    &ZVT_onParkBegin, &ZVT_onParkEnd,
    &ZVT_onRoutineStart, &ZVT_onRoutineEnd,  &ZVT_onRoutineSwitch, &ZVT_onSplit,
};

}  // namespace STM
