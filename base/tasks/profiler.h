// The profiler interface every library calls: timer tokens, scopes with
// their per-thread chain, labels, counters, thread registration and the
// per-frame update. base/ links no profiler: its entry points are a table
// that the profiler library fills at static initialisation, ahead of the
// other initialisers; a program without it (base's own tests) keeps the
// table's defaults, which do nothing. Whether any group records, with the
// kill switch folded in, is one word tested inline, so that a scope of an
// idle profiler links itself into its thread's chain and makes no call.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/signal.h"
#include "base/runtime/subsystem.h"

using MicroProfileTimerToken = uint64_t;
// A counter of the profiler, named by a "/"-separated path ("memory/total").
using MicroProfileCounterToken = uint64_t;
// A decoder of one extended-entry type, run before a raw capture: it may
// change the value, the payload bytes (of `payloadLength`) and the text
// (`interned`: the text was stored under a key).
using MicroProfileExtendedDecoder = void (*)(void* userData, uint32_t type, uint64_t* value,
                                             uint8_t* payload, uint32_t payloadLength,
                                             const char** text, bool interned);

namespace ZVT::Memory {
struct AllocationStats;
}

// While the profiler is enabled or collecting, adds the allocation figures
// of the frame before the one being recorded to `stats`; nothing without a
// profiler.
void MicroProfileAddLastFrameAllocationStats(ZVT::Memory::AllocationStats* stats);

namespace ZVT {
namespace Profiler {

struct Scope;

namespace detail {

// The entry points of the profiler library. Every slot is set: the
// defaults do nothing and return 0 (or -1 for an enter tick).
struct EntryPoints {
  MicroProfileTimerToken (*getToken)(const char* group, const char* name, int32_t colour,
                                     uint32_t flags);
  uint64_t (*getGroupMask)(const char* group);
  int64_t (*getTick)();
  // The part of Scope::enter past the inline tests: the enter tick it
  // returns, or -1 when nothing was logged.
  int64_t (*enterScope)(Scope* scope, int64_t tick);
  // The part of Scope::leave that logs, for a scope whose enter logged.
  void (*leaveScope)(Scope* scope, int64_t tick, bool keepLinked);
  void (*label)(MicroProfileTimerToken token, const char* text);
  void (*labelFormatV)(MicroProfileTimerToken token, const char* format, va_list args);
  void (*labelLiteral)(MicroProfileTimerToken token, const char* text);
  const char* (*getTimerName)(uint32_t timerIndex);
  const char* (*getTimerGroupName)(uint32_t timerIndex);
  void (*setTimerName)(MicroProfileTimerToken token, const char* text);
  void (*setTimerNameDynamic)(MicroProfileTimerToken token, const char* text);
  void (*setUserTokenName)(MicroProfileTimerToken token, const char* text);
  void (*registerThread)(const char* name, int sizeClass);
  void (*unregisterThread)();
  void (*frameUpdate)();
  void (*setFrameValue)(float value);
  uint64_t (*ticksPerSecond)();
  bool (*isGpuTimer)(MicroProfileTimerToken token);
  void (*logExtended)(uint8_t type, uint64_t value, const void* payload, uint32_t length,
                      const char* text, uint64_t* key);
  void (*registerExtendedHandler)(uint8_t type, MicroProfileExtendedDecoder decoder,
                                  void* userData);
  void (*logPackedA)(uint32_t id, uint8_t type, uint8_t flag, uint8_t extra, uint64_t payload);
  void (*logPackedB)(uint32_t id, uint8_t type, uint8_t kind, uint32_t count, uint64_t payload);
  void (*logPackedC)(uint32_t id, uint8_t type, uint8_t kind, uint8_t a, uint8_t b);
  void (*logPackedD)(uint8_t type, bool flag, uint64_t payload);
  void (*addLastFrameAllocationStats)(ZVT::Memory::AllocationStats* stats);
  // Counters. Without a profiler the defaults keep each path's value in a
  // map of their own, so that base's tests can read what callers set.
  MicroProfileCounterToken (*getCounterToken)(const char* path);
  void (*setCounter)(MicroProfileCounterToken token, int64_t value);
  void (*addCounter)(MicroProfileCounterToken token, int64_t delta);
  int64_t (*getCounter)(MicroProfileCounterToken token);
  bool (*isProfilerEnabled)();
  bool (*readCounterForTest)(const char* path, int64_t* value);
  std::vector<std::pair<std::string, int64_t>> (*countersForTest)();
  // Scope::create past its inline test: a pool scope entered now.
  Scope* (*createScope)(MicroProfileTimerToken token);
  // Scope::destroy of a scope create made: leaves it and returns its record.
  void (*destroyScope)(MicroProfileTimerToken token, Scope* scope);
};

// The table (constant-initialised with the defaults).
extern EntryPoints g_entryPoints;
// Replaces the table; the profiler library calls it once, at static
// initialisation, before any other initialiser may use the interface.
void installEntryPoints(const EntryPoints& entries);
// The defaults, for tests that install a table of their own and put the
// defaults back.
const EntryPoints& defaultEntryPoints();

// The active group mask while the kill switch is off, else 0. The profiler
// publishes it whenever it recomputes the mask; relaxed, as a switch.
extern std::atomic<uint64_t> g_activeWord;

// The calling OS thread's innermost open scope.
inline thread_local Scope* t_currentScope = nullptr;

// The token a scope entered with token 0 takes: ("Runtime", "UNKNOWN"), or
// a placeholder of that shape when no profiler is linked, so that a linked
// scope's token is never 0.
MicroProfileTimerToken defaultToken();

}  // namespace detail

// Whether any group records now (and the kill switch is off).
inline bool isActive() { return detail::g_activeWord.load(std::memory_order_relaxed) != 0; }

// Runs the per-frame update (the task scheduler's frame step calls it).
void frameUpdate();

// The profiler's tick (its raw clock less its start); 0 without a profiler.
int64_t getTick();
// Leaves the calling thread's open scopes, innermost first, keeping them
// linked, stores the outermost in *holder and clears the thread's current
// scope; resumeScopes re-enters them outermost first and makes the
// innermost current again. A null *holder resumes nothing.
void suspendScopes(void** holder, int64_t tick);
void resumeScopes(void** holder, int64_t tick);

// Tokens; a group named exactly "GPU" is a GPU group. 0 without a profiler.
MicroProfileTimerToken getToken(const char* group, const char* name, int32_t colour,
                                uint32_t flags);
uint64_t getGroupMask(const char* group);
bool isGpuGroup(const char* group);
const char* getTimerName(uint32_t timerIndex);
const char* getTimerGroupName(uint32_t timerIndex);
void setTimerName(MicroProfileTimerToken token, const char* text);
void setTimerNameDynamic(MicroProfileTimerToken token, const char* text);
void setUserTokenName(MicroProfileTimerToken token, const char* text);

// Stores, innermost first, the names of the calling thread's open scopes
// whose timers are of GPU groups; returns how many (at most `capacity`).
uint32_t getGpuScopeNames(const char** out, uint32_t capacity);

// Labels the scope of `token` on the calling thread: a text, a formatted
// text (at most 255 characters) or a literal that outlives every capture.
void label(MicroProfileTimerToken token, const char* text);
void labelFormat(MicroProfileTimerToken token, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void labelLiteral(MicroProfileTimerToken token, const char* text);

// Extended entries: a typed 50-bit value with up to 20 payload bytes and an
// optional text. The string key says how the text is kept: copied into the
// profiler's label buffer (kStringKeyCopy), by address for a text that
// outlives every capture (kStringKeyAddress), stored once under a key
// computed from the text (kStringKeyCompute, which the pointer forms store
// back) or under the caller's own key. The forms taking the key by value
// leave the caller's key alone; pass it as a uint64_t (a literal 0 would
// fit the pointer forms as well).
inline constexpr uint64_t kStringKeyCopy = 0;
inline constexpr uint64_t kStringKeyAddress = 0x1000000000000000;
inline constexpr uint64_t kStringKeyCompute = 0xF000000000000000;
void logExtended(uint8_t type, uint64_t value, const char* text, uint64_t key);
void logExtended(uint8_t type, uint64_t value, const void* payload, uint32_t length,
                 const char* text, uint64_t key);
void logExtended(uint8_t type, uint64_t value, const char* text, uint64_t* key);
void logExtended(uint8_t type, uint64_t value, const void* payload, uint32_t length,
                 const char* text, uint64_t* key);
// Sets the decoder of extended type `type`, replacing an earlier one.
void registerExtendedHandler(uint8_t type, MicroProfileExtendedDecoder decoder, void* userData);
// Packed extended entries for an embedding application's instrumented
// code, written only while some group is active and the network verbosity
// is not off; see each for its value layout.
// value = id | flag << 32 | extra << 40; flag != 0 only at high verbosity;
// the payload (8 bytes) only at high verbosity and when not all ones.
void logPackedA(uint32_t id, uint8_t type, uint8_t flag, uint8_t extra, uint64_t payload);
// value = id | (count & 0x7FFF) << 32 | (kind & 7) << 47; the payload only
// at high verbosity and when not 0.
void logPackedB(uint32_t id, uint8_t type, uint8_t kind, uint32_t count, uint64_t payload);
// value = id | ((kind & 7) << 15 | a << 7 | (b & 0x7F)) << 32; no payload.
void logPackedC(uint32_t id, uint8_t type, uint8_t kind, uint8_t a, uint8_t b);
// Only at high verbosity with a non-zero payload: value 4 << 47 (flag) or
// 5 << 47, with the payload.
void logPackedD(uint8_t type, bool flag, uint64_t payload);

// Stores a value in the current frame record while the profiler is active.
void setFrameValue(float value);

// --- Counters ------------------------------------------------------------------
// A counter per path: elements separated by "/" (or "\\", empty ones
// skipped), each cut at 63 characters and compared case-insensitively, made
// on the first look-up and kept for the process. The same path always gives
// the same token, never 0; 0 is an empty path's, which names no counter and
// is ignored below. Any thread; callers keep the token.
MicroProfileCounterToken getCounterToken(const char* path);
// Store or add to the counter's value: one atomic instruction, skipped
// under the kill switch (an unknown token is ignored).
void setCounter(MicroProfileCounterToken token, int64_t value);
void addCounter(MicroProfileCounterToken token, int64_t delta);
// The counter's value; 0 under the kill switch or without a profiler.
int64_t getCounter(MicroProfileCounterToken token);
// Whether the on-screen profiler is on (never without a profiler).
bool isProfilerEnabled();

// Test aids: the value of the counter at `path` whatever the kill switch
// (false when no counter of that path was made), and every counter named
// by a look-up so far with its value, sorted by path.
bool readCounterForTest(const char* path, int64_t* value);
std::vector<std::pair<std::string, int64_t>> countersForTest();

// Registers the calling OS thread with the profiler (size class 0 mini,
// 1 small, larger ones bigger logs); nothing on a kernel routine.
void registerThread(const char* name, int sizeClass);
void registerThread(const char* name);
void unregisterThread();

// A timer scope: a record callers embed on the stack or in objects. It
// links itself into its thread's chain at enter and unlinks at its final
// leave; scopes of a thread are left in the reverse order of entering.
struct Scope {
  Scope* inner = nullptr;
  Scope* outer = nullptr;
  MicroProfileTimerToken token = 0;  // 0 once left and unlinked
  MicroProfileTimerToken labelToken = 0;
  const char* labelText = nullptr;  // logged once after an enter that logged
  int64_t enterTick = -1;           // -1: not entered
  // Allocations made by this scope itself, children excluded.
  struct Memory {
    uint64_t firstBytes = 0;
    uint64_t secondBytes = 0;
    uint32_t allocations = 0;
    uint32_t frees = 0;
  };
  Memory memoryDelta;
  Memory memoryBase;      // the thread's figures when this scope last resumed accounting
  uint64_t extra = 0;     // a 48-bit value reported at each leave when not 0
  uint64_t segments = 0;  // with an extra value: the enters so far

  Scope() = default;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() { leave(this, -1, false); }

  // A scope on the heap, entered now (tick -1), for work whose scope
  // outlives a block: its record comes from the profiler's lock-free pool
  // (the general allocator once the pool is used up). Without an active
  // group it is noScope(), for which destroy does nothing.
  static Scope* create(MicroProfileTimerToken token) {
    if (!isActive()) return noScope();
    return detail::g_entryPoints.createScope(token);
  }
  // Leaves a scope of create under `token` (now, unlinking) and returns its
  // record; noScope() does nothing.
  static void destroy(MicroProfileTimerToken token, Scope* scope) {
    if (scope == noScope()) return;
    detail::g_entryPoints.destroyScope(token, scope);
  }
  // What create returns when no group is active (an address no scope has).
  static Scope* noScope() { return reinterpret_cast<Scope*>(~uintptr_t{0}); }

  // Links the scope as the thread's innermost (unless `detached`, which
  // re-enters a scope still linked) and, while a group is active, enters
  // its timer at `tick` (-1: now). Token 0 stands for ("Runtime",
  // "UNKNOWN").
  static void enter(Scope* scope, MicroProfileTimerToken token, int64_t tick, uint64_t extra,
                    bool detached) {
    if (token == 0) token = detail::defaultToken();
    if (!detached) {
      scope->outer = detail::t_currentScope;
      if (scope->outer != nullptr) scope->outer->inner = scope;
      detail::t_currentScope = scope;
    }
    scope->token = token;
    scope->extra = extra;
    scope->segments = extra != 0 ? scope->segments + 1 : 0;
    if (!isActive()) return;
    scope->enterTick = detail::g_entryPoints.enterScope(scope, tick);
  }
  // Leaves the timer of an entered scope at `tick` (-1: now) and, unless
  // `keepLinked`, unlinks it. A scope that is not linked (never entered, or
  // left already) is left alone, so that it cannot cut its thread's chain.
  static void leave(Scope* scope, int64_t tick, bool keepLinked) {
    if (scope->token == 0) return;
    if (scope->enterTick != -1) detail::g_entryPoints.leaveScope(scope, tick, keepLinked);
    if (!keepLinked) unlink(scope, false);
  }
  // Unless `keepLinked`: the outer scope becomes the thread's current one
  // and this scope's token 0.
  static void unlink(Scope* scope, bool keepLinked) {
    if (keepLinked) return;
    detail::t_currentScope = scope->outer;
    if (scope->outer != nullptr) scope->outer->inner = nullptr;
    scope->token = 0;
  }
  bool isLinked() const { return token != 0; }
};

// --- Frame categories ------------------------------------------------------------
// Eleven categories whose time per frame is summed without a lock into the
// current of three buffers. Rotating at a frame's end makes the buffer of
// the frame before the last one readable, while late writers of the frame
// just ended still add into a buffer nobody reads or clears. Nothing is
// summed until enableFrameCategories and while DFFlag
// EnablePerFrameSampling is off.
inline constexpr uint32_t kFrameCategoryCount = 11;

// Turns the summing on for the process (never off again).
void enableFrameCategories();
// Adds now - startTick (profiler ticks) to `category` (below 11).
void addFrameCategoryTime(uint64_t startTick, uint32_t category);
// Current -> readable, readable -> late, late -> current.
void rotateFrameCategories();
// The readable buffer's time of `category` in milliseconds; its slot is
// zeroed.
float takeFrameCategoryTime(uint32_t category);
// Zeroes every slot of the readable buffer.
void clearFrameCategories();

// Adds the time of its own life to a frame category.
struct FrameCategoryTimer {
  uint64_t startTick;
  uint32_t category;

  explicit FrameCategoryTimer(uint32_t category)
      : startTick(static_cast<uint64_t>(getTick())), category(category) {}
  FrameCategoryTimer(const FrameCategoryTimer&) = delete;
  FrameCategoryTimer& operator=(const FrameCategoryTimer&) = delete;
  ~FrameCategoryTimer() { addFrameCategoryTime(startTick, category); }
};

// The calling thread's innermost open scope (null when none).
inline Scope* currentScope() { return detail::t_currentScope; }

// A scope of (group, name) for the life of the object.
class ScopedTimer {
 public:
  // Looks the token up on every construction that names another timer than
  // the thread's last: sites entered often take their token once and use
  // the other constructor.
  ScopedTimer(const char* group, const char* name);
  explicit ScopedTimer(MicroProfileTimerToken token);
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Scope scope_;
};

// --- Frame-time telemetry ---------------------------------------------------------
// Two halves of one class. The class-wide store: a frame-time scope both
// profiles its work and adds its profiler ticks to its timer's sum in the
// current of three slots; each statistics collection of profile telemetry
// rotates the slots, turns the sums of registered timers into milliseconds
// with a running average and maximum, derives the composite values and
// appends them ("prof/...") to its record. And the service instance, the
// frame clock: seconds between two frames with the time spent in the
// background left out.
//
// base/ keeps the store's entry points in a table; the profile telemetry of
// profiler/telemetry installs the real store at static initialisation. The
// defaults, for programs without it, only count registered timers and the
// scopes and ticks of each, so that callers are measured as they will be.
// The frame clock's bodies live with the store.

class ProfileFrameTimeScope;
class ProfileTelemetryRecord;

namespace detail {

struct FrameTimeEntryPoints {
  bool (*isEnabled)();
  void (*enable)();
  void (*enterScope)(ProfileFrameTimeScope* scope, MicroProfileTimerToken token);
  void (*exitScope)(ProfileFrameTimeScope* scope);
  void (*addTimer)(MicroProfileTimerToken token);
  void (*addCounter)(const char* name, uint32_t counterIndex);
  void (*registerCompositeTimers)();
  void (*report)(ProfileTelemetryRecord& record);
  uint64_t (*timerCount)();
  uint64_t (*scopeCount)(MicroProfileTimerToken token);
};

extern FrameTimeEntryPoints g_frameTimeEntryPoints;
// Replaces the table (the profile telemetry, at static initialisation).
void installFrameTimeEntryPoints(const FrameTimeEntryPoints& entries);
const FrameTimeEntryPoints& defaultFrameTimeEntryPoints();

}  // namespace detail

class ProfileFrameTime : public Subsystem<ProfileFrameTime, true> {
 public:
  // --- The store (class-wide) ---
  // Collection is on; switched on once (`enable`), never off.
  static bool isEnabled() { return detail::g_frameTimeEntryPoints.isEnabled(); }
  static void enable() { detail::g_frameTimeEntryPoints.enable(); }
  // While collection is on: the scope enters the profiler at the tick it
  // keeps; otherwise it stays not entered (-1) and adds nothing at its end.
  static void enterScope(ProfileFrameTimeScope* scope, MicroProfileTimerToken token) {
    detail::g_frameTimeEntryPoints.enterScope(scope, token);
  }
  // Adds an entered scope's ticks to its timer's sum and leaves the
  // profiler scope; nothing for a scope that was not entered.
  static void exitScope(ProfileFrameTimeScope* scope) {
    detail::g_frameTimeEntryPoints.exitScope(scope);
  }
  // Registers `token` for the reports ("prof/" group "/" name); registering
  // it again changes nothing.
  static void addTimer(MicroProfileTimerToken token) {
    detail::g_frameTimeEntryPoints.addTimer(token);
  }
  // The token of (group, name), registered when `track` is set.
  static MicroProfileTimerToken getTrackedToken(const char* group, const char* name, bool track,
                                                int32_t colour);
  // Registers profiler counter `counterIndex` as "prof/cnt/" + name and
  // sets it to 0.
  static void addCounter(const char* name, uint32_t counterIndex) {
    detail::g_frameTimeEntryPoints.addCounter(name, counterIndex);
  }
  // Resets the store and gives it the twelve composite timers (in place of
  // any given before); every profile telemetry service's constructor calls
  // it.
  static void registerCompositeTimers() {
    detail::g_frameTimeEntryPoints.registerCompositeTimers();
  }
  // The statistics signal's slot: closes the interval and appends the
  // values the record asks for (nothing before collection is on).
  static void report(ProfileTelemetryRecord& record) {
    detail::g_frameTimeEntryPoints.report(record);
  }
  // Registered timers, and the scopes of a timer that ended after entering
  // (the defaults measure every scope of a registered timer; the store only
  // while collection is on).
  static uint64_t timerCount() { return detail::g_frameTimeEntryPoints.timerCount(); }
  static uint64_t scopeCount(MicroProfileTimerToken token) {
    return detail::g_frameTimeEntryPoints.scopeCount(token);
  }

  // --- The frame clock (the service instance) ---
  ProfileFrameTime();
  ~ProfileFrameTime();
  ProfileFrameTime(const ProfileFrameTime&) = delete;
  ProfileFrameTime& operator=(const ProfileFrameTime&) = delete;

  // The clock's time now, and connects the session state machine's
  // background signals; the state machine's initialisation calls it.
  void start();
  // The per-frame step: the frame's interval, less a background period
  // that a foregrounding since the last step closed.
  void update();
  double getFrameTime() const { return frameTime_.load(std::memory_order_acquire); }
  double getLastUpdateTime() const { return lastUpdateTime_.load(std::memory_order_acquire); }
  // Seconds: the fixed time while DFFlagDebugOverrideProfileFrameTimeNow is
  // on, else the precise clock.
  double now() const;
  void setOverrideNow(double t) { overrideNow_.store(t, std::memory_order_relaxed); }
  // The background signals' slots.
  void onBackgrounded();
  void onForegrounded();
  // Foregroundings counted while DFFlagTelemetryFpsFromHeartbeat is on.
  uint32_t getForegroundCount() const { return foregroundCount_.load(std::memory_order_acquire); }
  // The latest interval closed a background period.
  bool wasInterrupted() const { return interrupted_.load(std::memory_order_acquire) != 0; }
  bool isStarted() const { return started_.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<double> backgroundStart_{0};
  std::atomic<double> foregroundTime_{0};
  // Atomic: `start` runs on the session state machine's thread, `update`
  // on the frame thread, and the data objects read both.
  std::atomic<double> lastUpdateTime_{0};
  std::atomic<double> frameTime_{0};
  Signals::Connection foregroundConnection_;
  Signals::Connection backgroundConnection_;
  std::atomic<uint32_t> foregroundCount_{0};
  std::atomic<uint8_t> started_{0};
  std::atomic<uint8_t> foregroundPending_{0};
  std::atomic<uint8_t> interrupted_{0};
  std::atomic<double> overrideNow_{0};
};

// A frame-time scope on the stack of instrumented code. The plain form
// always enters and ends; the conditional form only when `active`. A scope
// made empty and entered by hand (`enterScope`) ends with its destructor.
class ProfileFrameTimeScope {
 public:
  ProfileFrameTimeScope() = default;
  explicit ProfileFrameTimeScope(MicroProfileTimerToken token) : token(token), active(1) {
    ProfileFrameTime::enterScope(this, token);
  }
  ProfileFrameTimeScope(MicroProfileTimerToken token, bool active)
      : token(token), active(active ? 1 : 0) {
    if (this->active != 0) ProfileFrameTime::enterScope(this, token);
  }
  ProfileFrameTimeScope(const ProfileFrameTimeScope&) = delete;
  ProfileFrameTimeScope& operator=(const ProfileFrameTimeScope&) = delete;
  ~ProfileFrameTimeScope() {
    if (active != 0) ProfileFrameTime::exitScope(this);
  }

  // The profiler scope (its entered tick -1 until entered).
  Scope scope;
  // The timer; the profiler scope forgets its token when it leaves.
  MicroProfileTimerToken token = 0;
  // Profiler tick at entry; all ones when not entered.
  uint64_t enterTick = ~uint64_t{0};
  uint8_t active = 0;
};

}  // namespace Profiler
}  // namespace ZVT
