/*
 * Routes profiling calls made anywhere in the program through two tables of function pointers, so
 * the same callers work with or without a real profiler. Until installEntryPoints replaces it,
 * g_entryPoints holds defaults that mostly do nothing, except that counters are kept in an
 * in-process table. The public functions are thin forwarders, while suspending, resuming and
 * listing scopes walks the thread's linked list of scopes directly. Frame timers have a table of
 * their own, whose defaults count and time scopes per token. Both tables are called without null
 * checks, so whatever is installed must fill in the entries that get used.
 */
#include "base/tasks/profiler.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ZVT {
namespace Profiler {
namespace detail {
namespace {

MicroProfileTimerToken noToken(const char*, const char*, int32_t, uint32_t) { return 0; }
uint64_t noGroupMask(const char*) { return 0; }
int64_t noTick() { return 0; }
int64_t noEnter(Scope*, int64_t) { return -1; }
void noLeave(Scope*, int64_t, bool) {}
void noLabel(MicroProfileTimerToken, const char*) {}
void noLabelFormat(MicroProfileTimerToken, const char*, va_list) {}
const char* noName(uint32_t) { return ""; }
void noRegister(const char*, int) {}
void noCall() {}
void noFrameValue(float) {}
// Nonzero, so a caller that divides ticks by the rate does not divide by zero.
uint64_t noRate() { return 1000000000u; }
bool noGpuTimer(MicroProfileTimerToken) { return false; }
void noExtended(uint8_t, uint64_t, const void*, uint32_t, const char*, uint64_t*) {}
void noHandler(uint8_t, MicroProfileExtendedDecoder, void*) {}
void noPackedA(uint32_t, uint8_t, uint8_t, uint8_t, uint64_t) {}
void noPackedB(uint32_t, uint8_t, uint8_t, uint32_t, uint64_t) {}
void noPackedC(uint32_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
void noPackedD(uint8_t, bool, uint64_t) {}
void noAllocationStats(ZVT::Memory::AllocationStats*) {}

// Without a profiler, counters keep their values here, so that base's own
// tests can read what callers set. Values live in chunks that are never
// moved or freed, so setting a counter takes no lock: only making a new one
// does.
constexpr uint64_t kCounterChunkBits = 10;
// Must stay a power of two: counterCell splits an index with a shift and a mask instead of a
// division.
constexpr uint64_t kCounterChunkSize = uint64_t{1} << kCounterChunkBits;
constexpr uint64_t kCounterChunks = 1024;

struct CounterChunk {
  std::atomic<int64_t> values[kCounterChunkSize] = {};
};

// Storage behind the default counter functions. The mutex guards the map and the creation of
// chunks; the chunk pointers are atomic because counterCell reads them without the lock.
struct Counters {
  std::mutex mutex;
  std::unordered_map<std::string, uint64_t> byPath;  // under mutex; token = index + 1
  std::atomic<CounterChunk*> chunks[kCounterChunks] = {};
};

Counters& counters() {
  // Never destroyed: counters may be set on threads that outlive teardown.
  static auto* all = new Counters;
  return *all;
}

// Turns a token into its cell, or null for token 0, an index past the last chunk, or a chunk not
// yet created. Token 1025 is index 1024, hence chunk 1, cell 0; token 1048577 would need chunk
// 1024 and is refused.
std::atomic<int64_t>* counterCell(uint64_t token) {
  if (token == 0) return nullptr;
  const uint64_t index = token - 1;
  const uint64_t chunk = index >> kCounterChunkBits;
  if (chunk >= kCounterChunks) return nullptr;
  // Acquire pairs with the release store in noCounterToken, so a thread that sees the pointer also
  // sees the chunk's zeroed values.
  CounterChunk* cells = counters().chunks[chunk].load(std::memory_order_acquire);
  if (cells == nullptr) return nullptr;
  return &cells->values[index & (kCounterChunkSize - 1)];
}

// Returns the existing token for a known path, otherwise gives out the next index plus one, which
// leaves 0 free to mean "no counter". When the table is full it returns 0 and records nothing, and
// setting or adding to that token is then ignored.
MicroProfileCounterToken noCounterToken(const char* path) {
  Counters& all = counters();
  std::lock_guard<std::mutex> lock(all.mutex);
  // A std::string cannot be built from null. noReadCounter makes the same substitution, so a null
  // path finds the same entry in both.
  const std::string key = path != nullptr ? path : "";
  const auto found = all.byPath.find(key);
  if (found != all.byPath.end()) return found->second;
  // The map's size serves as the next free index, which holds only because entries are never
  // erased.
  const uint64_t index = all.byPath.size();
  const uint64_t chunk = index >> kCounterChunkBits;
  // A million counters: far beyond any set of paths this system names.
  if (chunk >= kCounterChunks) return 0;
  // Relaxed is enough for this check, since chunks are only stored while the mutex is held.
  if (all.chunks[chunk].load(std::memory_order_relaxed) == nullptr)
    all.chunks[chunk].store(new CounterChunk, std::memory_order_release);
  // Recorded only after the chunk exists, so every token in the map has a cell. noReadCounter and
  // noCounters rely on this when they use counterCell's result without a null check.
  all.byPath.emplace(key, index + 1);
  return index + 1;
}

void noSetCounter(MicroProfileCounterToken token, int64_t value) {
  if (std::atomic<int64_t>* cell = counterCell(token))
    cell->store(value, std::memory_order_relaxed);
}

void noAddCounter(MicroProfileCounterToken token, int64_t delta) {
  if (std::atomic<int64_t>* cell = counterCell(token))
    cell->fetch_add(delta, std::memory_order_relaxed);
}

// Does not consult the table; stored values are read by path through noReadCounter or all together
// through noCounters.
int64_t noGetCounter(MicroProfileCounterToken) { return 0; }

bool noProfilerEnabled() { return false; }

// Looks a counter up without creating it. For an unknown path it returns false and leaves *value
// untouched.
bool noReadCounter(const char* path, int64_t* value) {
  Counters& all = counters();
  uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lock(all.mutex);
    const auto found = all.byPath.find(path != nullptr ? path : "");
    if (found == all.byPath.end()) return false;
    token = found->second;
  }
  *value = counterCell(token)->load(std::memory_order_relaxed);
  return true;
}

// Copies the path and token pairs under the lock, then sorts and reads values after releasing it.
// Counters being changed meanwhile may therefore show values from slightly different moments.
std::vector<std::pair<std::string, int64_t>> noCounters() {
  std::vector<std::pair<std::string, uint64_t>> tokens;
  {
    Counters& all = counters();
    std::lock_guard<std::mutex> lock(all.mutex);
    tokens.assign(all.byPath.begin(), all.byPath.end());
  }
  // Gives callers an order that does not depend on hashing. Paths are unique, so the token never
  // decides a comparison.
  std::sort(tokens.begin(), tokens.end());
  std::vector<std::pair<std::string, int64_t>> out;
  out.reserve(tokens.size());
  for (auto& [path, token] : tokens)
    out.emplace_back(std::move(path), counterCell(token)->load(std::memory_order_relaxed));
  return out;
}
Scope* noCreate(MicroProfileTimerToken) { return Scope::noScope(); }
void noDestroy(MicroProfileTimerToken, Scope*) {}

// A member left out here would be a null pointer, and the forwarders below would call it; a new
// entry point needs a default as well.
constexpr EntryPoints kDefaults = {
    .getToken = &noToken,
    .getGroupMask = &noGroupMask,
    .getTick = &noTick,
    .enterScope = &noEnter,
    .leaveScope = &noLeave,
    .label = &noLabel,
    .labelFormatV = &noLabelFormat,
    .labelLiteral = &noLabel,
    .getTimerName = &noName,
    .getTimerGroupName = &noName,
    .setTimerName = &noLabel,
    .setTimerNameDynamic = &noLabel,
    .setUserTokenName = &noLabel,
    .registerThread = &noRegister,
    .unregisterThread = &noCall,
    .frameUpdate = &noCall,
    .setFrameValue = &noFrameValue,
    .ticksPerSecond = &noRate,
    .isGpuTimer = &noGpuTimer,
    .logExtended = &noExtended,
    .registerExtendedHandler = &noHandler,
    .logPackedA = &noPackedA,
    .logPackedB = &noPackedB,
    .logPackedC = &noPackedC,
    .logPackedD = &noPackedD,
    .addLastFrameAllocationStats = &noAllocationStats,
    .getCounterToken = &noCounterToken,
    .setCounter = &noSetCounter,
    .addCounter = &noAddCounter,
    .getCounter = &noGetCounter,
    .isProfilerEnabled = &noProfilerEnabled,
    .readCounterForTest = &noReadCounter,
    .countersForTest = &noCounters,
    .createScope = &noCreate,
    .destroyScope = &noDestroy,
};

// A token of the shape the profiler's have (a group bit above the index),
// for scopes entered with token 0 while no profiler is linked.
constexpr MicroProfileTimerToken kPlaceholderToken = uint64_t{0x4000};

}  // namespace

// Constant initialisation puts the defaults in place before any dynamic initialiser runs, so
// static constructors may already make profiler calls.
constinit EntryPoints g_entryPoints = kDefaults;
constinit std::atomic<uint64_t> g_activeWord{0};

// Copies the whole table with a plain assignment and no synchronisation, so call it while no other
// thread is using the entry points. Passing defaultEntryPoints() restores the defaults.
void installEntryPoints(const EntryPoints& entries) { g_entryPoints = entries; }
const EntryPoints& defaultEntryPoints() { return kDefaults; }

// The token is resolved once, on the first call, and kept for the life of the process. A first
// call made before a profiler is installed therefore fixes the placeholder.
MicroProfileTimerToken defaultToken() {
  static const MicroProfileTimerToken token = [] {
    const MicroProfileTimerToken real = g_entryPoints.getToken("Runtime", "UNKNOWN", -1, 255);
    return real != 0 ? real : kPlaceholderToken;
  }();
  return token;
}

}  // namespace detail

using detail::g_entryPoints;

void frameUpdate() { g_entryPoints.frameUpdate(); }

int64_t getTick() { return g_entryPoints.getTick(); }

// Leaves every scope open on this thread, innermost first, and hands back the outermost through
// holder. With A containing B containing C, it leaves C, B, A and stores A. With a null holder the
// scopes are still left, but the caller gets nothing to resume from; with no open scope the holder
// receives null.
void suspendScopes(void** holder, int64_t tick) {
  Scope* outermost = nullptr;
  for (Scope* scope = detail::t_currentScope; scope != nullptr; scope = scope->outer) {
    // The step to scope->outer comes after this call, and resumeScopes later follows scope->inner,
    // so a leave made with this last argument true must keep both links intact.
    Scope::leave(scope, tick, true);
    outermost = scope;
  }
  detail::t_currentScope = nullptr;
  if (holder != nullptr) *holder = outermost;
}

// Reverses suspendScopes: starts at the stored outermost scope and follows the inner links, so
// parents are entered before children. The scopes must still be alive. Clearing the holder makes a
// second call do nothing.
void resumeScopes(void** holder, int64_t tick) {
  if (holder == nullptr || *holder == nullptr) return;
  Scope* innermost = nullptr;
  for (Scope* scope = static_cast<Scope*>(*holder); scope != nullptr; scope = scope->inner) {
    Scope::enter(scope, scope->token, tick, scope->extra, true);
    innermost = scope;
  }
  // Overwrites the thread's current scope instead of linking to it, so resume on a thread that has
  // no scopes of its own open.
  detail::t_currentScope = innermost;
  *holder = nullptr;
}

MicroProfileTimerToken getToken(const char* group, const char* name, int32_t colour,
                                uint32_t flags) {
  return g_entryPoints.getToken(group, name, colour, flags);
}

uint64_t getGroupMask(const char* group) { return g_entryPoints.getGroupMask(group); }

// Exact, case-sensitive match; null counts as not GPU.
bool isGpuGroup(const char* group) { return group != nullptr && std::strcmp(group, "GPU") == 0; }

const char* getTimerName(uint32_t timerIndex) { return g_entryPoints.getTimerName(timerIndex); }
const char* getTimerGroupName(uint32_t timerIndex) {
  return g_entryPoints.getTimerGroupName(timerIndex);
}
void setTimerName(MicroProfileTimerToken token, const char* text) {
  g_entryPoints.setTimerName(token, text);
}
void setTimerNameDynamic(MicroProfileTimerToken token, const char* text) {
  g_entryPoints.setTimerNameDynamic(token, text);
}
void setUserTokenName(MicroProfileTimerToken token, const char* text) {
  g_entryPoints.setUserTokenName(token, text);
}

// Fills out with the names of this thread's open GPU scopes, innermost first, and returns how many
// were written. Once capacity is reached, the remaining outer scopes are dropped.
uint32_t getGpuScopeNames(const char** out, uint32_t capacity) {
  uint32_t count = 0;
  for (Scope* scope = detail::t_currentScope; scope != nullptr && count < capacity;
       scope = scope->outer) {
    if (g_entryPoints.isGpuTimer(scope->token)) {
      // The low 14 bits of a token are the timer index; the bits above them are masked off. Token
      // 0x4005 gives index 5.
      out[count++] = g_entryPoints.getTimerName(static_cast<uint32_t>(scope->token & 0x3FFF));
    }
  }
  return count;
}

void label(MicroProfileTimerToken token, const char* text) { g_entryPoints.label(token, text); }

// Returns before touching the arguments when profiling is inactive, which saves the formatting
// work.
void labelFormat(MicroProfileTimerToken token, const char* format, ...) {
  if (!isActive()) return;
  va_list args;
  va_start(args, format);
  g_entryPoints.labelFormatV(token, format, args);
  va_end(args);
}

void labelLiteral(MicroProfileTimerToken token, const char* text) {
  g_entryPoints.labelLiteral(token, text);
}

// Passes the address of its own copy of key, so that pointer is valid only during the call and
// anything written through it is lost. The overloads taking a pointer let the caller see such a
// write.
void logExtended(uint8_t type, uint64_t value, const char* text, uint64_t key) {
  g_entryPoints.logExtended(type, value, nullptr, 0, text, &key);
}
void logExtended(uint8_t type, uint64_t value, const void* payload, uint32_t length,
                 const char* text, uint64_t key) {
  g_entryPoints.logExtended(type, value, payload, length, text, &key);
}
void logExtended(uint8_t type, uint64_t value, const char* text, uint64_t* key) {
  g_entryPoints.logExtended(type, value, nullptr, 0, text, key);
}
void logExtended(uint8_t type, uint64_t value, const void* payload, uint32_t length,
                 const char* text, uint64_t* key) {
  g_entryPoints.logExtended(type, value, payload, length, text, key);
}
void registerExtendedHandler(uint8_t type, MicroProfileExtendedDecoder decoder, void* userData) {
  g_entryPoints.registerExtendedHandler(type, decoder, userData);
}
void logPackedA(uint32_t id, uint8_t type, uint8_t flag, uint8_t extra, uint64_t payload) {
  g_entryPoints.logPackedA(id, type, flag, extra, payload);
}
void logPackedB(uint32_t id, uint8_t type, uint8_t kind, uint32_t count, uint64_t payload) {
  g_entryPoints.logPackedB(id, type, kind, count, payload);
}
void logPackedC(uint32_t id, uint8_t type, uint8_t kind, uint8_t a, uint8_t b) {
  g_entryPoints.logPackedC(id, type, kind, a, b);
}
void logPackedD(uint8_t type, bool flag, uint64_t payload) {
  g_entryPoints.logPackedD(type, flag, payload);
}

void setFrameValue(float value) { g_entryPoints.setFrameValue(value); }

void registerThread(const char* name, int sizeClass) {
  g_entryPoints.registerThread(name, sizeClass);
}
void registerThread(const char* name) { registerThread(name, 1); }
void unregisterThread() { g_entryPoints.unregisterThread(); }

// Remembers the last group and name on each thread, so a timer hit repeatedly skips the token
// lookup. The cache is shared by all call sites on the thread, and alternating between two names
// looks up each time.
ScopedTimer::ScopedTimer(const char* group, const char* name) {
  static thread_local const char* lastGroup = nullptr;
  static thread_local const char* lastName = nullptr;
  static thread_local MicroProfileTimerToken lastToken = 0;
  // Compares addresses, not text. Pass string literals or other strings whose contents stay fixed,
  // since a reused buffer would get the earlier token.
  if (group != lastGroup || name != lastName) {
    lastToken = getToken(group, name, -1, 255);
    lastGroup = group;
    lastName = name;
  }
  Scope::enter(&scope_, lastToken, -1, 0, false);
}

// Token 0 enters no scope here, whereas the constructor taking names calls enter even when its
// lookup gave 0.
ScopedTimer::ScopedTimer(MicroProfileTimerToken token) {
  if (token != 0) Scope::enter(&scope_, token, -1, 0, false);
}

namespace {

// The defaults' counts per timer; entries are never removed, so a
// reference stays valid.
struct StandInFrameTimer {
  std::atomic<uint64_t> scopes{0};
  std::atomic<int64_t> ticks{0};
};

struct StandInFrameTimers {
  std::mutex mutex;
  std::unordered_map<MicroProfileTimerToken, std::unique_ptr<StandInFrameTimer>>
      timers;  // under mutex
  std::atomic<bool> enabled{false};
};

StandInFrameTimers& standInFrameTimers() {
  // Never destroyed: scopes may end on threads that outlive static teardown.
  static auto* timers = new StandInFrameTimers;
  return *timers;
}

// Holds the lock only for the lookup. The caller goes on to use the timer's atomics without it,
// since the map itself may be rehashed by addTimer but the timer stays put.
StandInFrameTimer* findStandInFrameTimer(MicroProfileTimerToken token) {
  StandInFrameTimers& all = standInFrameTimers();
  std::lock_guard<std::mutex> lock(all.mutex);
  const auto found = all.timers.find(token);
  return found != all.timers.end() ? found->second.get() : nullptr;
}

constexpr detail::FrameTimeEntryPoints kDefaultFrameTimeEntryPoints = {
    /*isEnabled=*/[] { return standInFrameTimers().enabled.load(std::memory_order_relaxed); },
    /*enable=*/[] { standInFrameTimers().enabled.store(true, std::memory_order_relaxed); },
    /*enterScope=*/
    [](ProfileFrameTimeScope* scope, MicroProfileTimerToken token) {
      // Only measured: the stand-in enters no profiler scope. A scope
      // entered by hand ends with its destructor too.
      scope->active = 1;
      scope->token = token;
      scope->enterTick = static_cast<uint64_t>(getTick());
    },
    /*exitScope=*/
    [](ProfileFrameTimeScope* scope) {
      // All bits set marks a scope that is not running. It is written back below, so a scope ended
      // by hand and then by its destructor is counted once.
      if (scope->enterTick == ~uint64_t{0}) return;
      // A scope of a timer never registered is not measured.
      if (StandInFrameTimer* timer = findStandInFrameTimer(scope->token)) {
        timer->scopes.fetch_add(1, std::memory_order_relaxed);
        // Entered at tick 100 and left at 130, a scope adds 30. With the default getTick, which
        // gives 0, only the scope count moves.
        timer->ticks.fetch_add(getTick() - static_cast<int64_t>(scope->enterTick),
                               std::memory_order_relaxed);
      }
      scope->enterTick = ~uint64_t{0};
    },
    /*addTimer=*/
    [](MicroProfileTimerToken token) {
      StandInFrameTimers& all = standInFrameTimers();
      std::lock_guard<std::mutex> lock(all.mutex);
      // Registering a token again keeps the existing timer and its counts; the newly allocated one
      // is discarded.
      all.timers.try_emplace(token, std::make_unique<StandInFrameTimer>());
    },
    /*addCounter=*/[](const char*, uint32_t) {},
    /*registerCompositeTimers=*/[] {},
    /*report=*/[](ProfileTelemetryRecord&) {},
    /*timerCount=*/
    []() -> uint64_t {
      StandInFrameTimers& all = standInFrameTimers();
      std::lock_guard<std::mutex> lock(all.mutex);
      return all.timers.size();
    },
    /*scopeCount=*/
    [](MicroProfileTimerToken token) -> uint64_t {
      const StandInFrameTimer* timer = findStandInFrameTimer(token);
      // Zero covers both an unregistered timer and a registered one with no finished scope.
      return timer != nullptr ? timer->scopes.load(std::memory_order_relaxed) : 0;
    },
};

}  // namespace

namespace detail {

FrameTimeEntryPoints g_frameTimeEntryPoints = kDefaultFrameTimeEntryPoints;

// Independent of installEntryPoints, so each table is installed separately. This is also an
// unsynchronised copy, to be made before other threads use frame timers.
void installFrameTimeEntryPoints(const FrameTimeEntryPoints& entries) {
  g_frameTimeEntryPoints = entries;
}

const FrameTimeEntryPoints& defaultFrameTimeEntryPoints() { return kDefaultFrameTimeEntryPoints; }

}  // namespace detail

// Registers the timer for frame measurement only when track is set. With both default tables, each
// name yields token 0, so all tracked names share one entry.
MicroProfileTimerToken ProfileFrameTime::getTrackedToken(const char* group, const char* name,
                                                         bool track, int32_t colour) {
  const MicroProfileTimerToken token = getToken(group, name, colour, 255);
  if (track) addTimer(token);
  return token;
}

MicroProfileCounterToken getCounterToken(const char* path) {
  return g_entryPoints.getCounterToken(path);
}
void setCounter(MicroProfileCounterToken token, int64_t value) {
  g_entryPoints.setCounter(token, value);
}
void addCounter(MicroProfileCounterToken token, int64_t delta) {
  g_entryPoints.addCounter(token, delta);
}
int64_t getCounter(MicroProfileCounterToken token) { return g_entryPoints.getCounter(token); }
bool isProfilerEnabled() { return g_entryPoints.isProfilerEnabled(); }
bool readCounterForTest(const char* path, int64_t* value) {
  return g_entryPoints.readCounterForTest(path, value);
}
std::vector<std::pair<std::string, int64_t>> countersForTest() {
  return g_entryPoints.countersForTest();
}

}  // namespace Profiler
}  // namespace ZVT

// Lives in the global namespace, outside ZVT, and forwards to the same table; the default entry
// leaves stats unchanged.
void MicroProfileAddLastFrameAllocationStats(ZVT::Memory::AllocationStats* stats) {
  ZVT::Profiler::detail::g_entryPoints.addLastFrameAllocationStats(stats);
}
