// The profiler interface the scheduler, the pools and the kernel hooks call.
// The profiler itself lives elsewhere; until it is linked in, these do the
// least they can: tokens are stable numbers per (group, name), scopes only
// record whether they are open, and frame updates and thread registrations
// are counted, so that callers behave exactly as they will with a profiler.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using MicroProfileTimerToken = uint64_t;
// A counter of the profiler, named by a "/"-separated path ("memory/total").
using MicroProfileCounterToken = uint64_t;

namespace ZVT::Memory {
struct AllocationStats;
}

// Adds the last completed profiler frame's allocation figures to `stats`.
// No profiler runs in these programs, so there is no frame: it does nothing.
void MicroProfileAddLastFrameAllocationStats(ZVT::Memory::AllocationStats* stats);

namespace ZVT {
namespace Profiler {

void frameUpdate();
// How often frameUpdate ran (a test aid of this stand-in).
uint64_t frameUpdateCount();

int64_t getTick();
// Leaves the calling thread's open scopes and keeps them in *holder;
// resumeScopes re-enters them.
void suspendScopes(void** holder, int64_t tick);
void resumeScopes(void** holder, int64_t tick);

MicroProfileTimerToken getToken(const char* group, const char* name, int32_t colour,
                                uint32_t fourth);
uint64_t getGroupMask(const char* group);

// Labels the calling thread's current scope (at most 255 characters). The
// stand-in keeps no labels: it formats nothing.
void labelFormat(uint64_t groupMask, const char* format, ...) __attribute__((format(printf, 2, 3)));

// --- Counters ------------------------------------------------------------------
// A counter per path, made on the first look-up and kept for the process;
// the same path always gives the same token (never 0). Any thread.
MicroProfileCounterToken getCounterToken(const char* path);
// Stores the counter's value (the stand-in keeps it, so callers can be
// checked; an unknown token is ignored).
void setCounter(MicroProfileCounterToken token, int64_t value);
// The counter as the on-screen profiler shows it: 0 while the profiler is
// off, which it always is here.
int64_t getCounter(MicroProfileCounterToken token);
// Whether the on-screen profiler is on (never, in this stand-in).
bool isProfilerEnabled();

// Test aids of this stand-in: the value last set on the counter of `path`
// whatever the profiler's state (false when no counter of that path was
// made), and every counter made so far with its value, sorted by path.
bool readCounterForTest(const char* path, int64_t* value);
std::vector<std::pair<std::string, int64_t>> countersForTest();

void registerThread(const char* name, int sizeClass);
void unregisterThread();

struct Scope {
  MicroProfileTimerToken token = 0;
  uint64_t group = 0;
  uint64_t extra = 0;
  int64_t enterTick = 0;
  bool entered = false;

  static void enter(Scope* scope, MicroProfileTimerToken token, int64_t tick, uint64_t extra,
                    bool flag);
  static void leave(Scope* scope, int64_t tick, bool flag);
  ~Scope() {
    if (entered) leave(this, -1, false);
  }
};

// A scope of (group, name) for the life of the object.
class ScopedTimer {
 public:
  ScopedTimer(const char* group, const char* name);
  explicit ScopedTimer(MicroProfileTimerToken token);
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Scope scope_;
};

// Frame-time telemetry of registered timers. The stand-in only counts: how
// many timers were registered and how many of their scopes ran, with the
// ticks they spent, so that callers are measured as they will be.
class ProfileFrameTimeScope;

class ProfileFrameTime {
 public:
  // Registers `token` for frame-time telemetry; registering it again
  // changes nothing.
  static void addTimer(MicroProfileTimerToken token);
  // Starts `scope` for `token`; the scope's destructor ends it.
  static void enterScope(ProfileFrameTimeScope* scope, MicroProfileTimerToken token);

  // Test aids of this stand-in.
  static uint64_t timerCount();
  static uint64_t scopeCount(MicroProfileTimerToken token);
};

class ProfileFrameTimeScope {
 public:
  ProfileFrameTimeScope() = default;
  explicit ProfileFrameTimeScope(MicroProfileTimerToken token) {
    ProfileFrameTime::enterScope(this, token);
  }
  ProfileFrameTimeScope(const ProfileFrameTimeScope&) = delete;
  ProfileFrameTimeScope& operator=(const ProfileFrameTimeScope&) = delete;
  // Adds the elapsed ticks to the timer of an entered scope.
  ~ProfileFrameTimeScope();

 private:
  friend class ProfileFrameTime;
  MicroProfileTimerToken token_ = 0;
  int64_t enterTick_ = 0;
  bool entered_ = false;
};

}  // namespace Profiler
}  // namespace ZVT
