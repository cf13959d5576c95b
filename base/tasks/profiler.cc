#include "base/tasks/profiler.h"

#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ZVT {
namespace Profiler {
namespace {

std::atomic<uint64_t> g_frames{0};

std::mutex& tokenMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::unordered_map<std::string, uint64_t>& tokens() {
  static auto* map = new std::unordered_map<std::string, uint64_t>;
  return *map;
}

uint64_t numberOf(const std::string& key) {
  std::lock_guard<std::mutex> lock(tokenMutex());
  auto& map = tokens();
  auto it = map.find(key);
  if (it != map.end()) return it->second;
  const uint64_t value = map.size() + 1;
  map.emplace(key, value);
  return value;
}

}  // namespace

void frameUpdate() { g_frames.fetch_add(1, std::memory_order_relaxed); }
uint64_t frameUpdateCount() { return g_frames.load(std::memory_order_relaxed); }

// The time-stamp counter: monotonic per core and cheap enough for every
// routine switch.
int64_t getTick() { return static_cast<int64_t>(__rdtsc()); }

void suspendScopes(void** holder, int64_t) {
  if (holder != nullptr) *holder = nullptr;
}
void resumeScopes(void** holder, int64_t) {
  if (holder != nullptr) *holder = nullptr;
}

MicroProfileTimerToken getToken(const char* group, const char* name, int32_t, uint32_t) {
  return numberOf(std::string(group != nullptr ? group : "") + '\x1f' +
                  (name != nullptr ? name : ""));
}

uint64_t getGroupMask(const char* group) {
  const uint64_t n = numberOf(std::string("group\x1f") + (group != nullptr ? group : ""));
  return uint64_t{1} << (n % 64);
}

void labelFormat(uint64_t, const char*, ...) {}

void registerThread(const char*, int) {}
void unregisterThread() {}

void Scope::enter(Scope* scope, MicroProfileTimerToken token, int64_t tick, uint64_t extra, bool) {
  scope->token = token;
  scope->extra = extra;
  scope->enterTick = tick;
  scope->entered = true;
}

void Scope::leave(Scope* scope, int64_t, bool) { scope->entered = false; }

ScopedTimer::ScopedTimer(const char* group, const char* name) {
  static thread_local const char* lastGroup = nullptr;
  static thread_local const char* lastName = nullptr;
  static thread_local MicroProfileTimerToken lastToken = 0;
  if (group != lastGroup || name != lastName) {
    lastToken = getToken(group, name, -1, 255);
    lastGroup = group;
    lastName = name;
  }
  Scope::enter(&scope_, lastToken, -1, 0, false);
}

ScopedTimer::ScopedTimer(MicroProfileTimerToken token) {
  if (token != 0) Scope::enter(&scope_, token, -1, 0, false);
}

namespace {

// A timer's counts; entries are never removed, so a reference stays valid.
struct FrameTimer {
  std::atomic<uint64_t> scopes{0};
  std::atomic<int64_t> ticks{0};
};

struct FrameTimers {
  std::mutex mutex;
  std::unordered_map<MicroProfileTimerToken, std::unique_ptr<FrameTimer>> timers;  // under mutex
};

FrameTimers& frameTimers() {
  // Never destroyed: scopes may end on threads that outlive static teardown.
  static auto* timers = new FrameTimers;
  return *timers;
}

FrameTimer* findFrameTimer(MicroProfileTimerToken token) {
  FrameTimers& all = frameTimers();
  std::lock_guard<std::mutex> lock(all.mutex);
  const auto found = all.timers.find(token);
  return found != all.timers.end() ? found->second.get() : nullptr;
}

}  // namespace

void ProfileFrameTime::addTimer(MicroProfileTimerToken token) {
  FrameTimers& all = frameTimers();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.timers.try_emplace(token, std::make_unique<FrameTimer>());
}

void ProfileFrameTime::enterScope(ProfileFrameTimeScope* scope, MicroProfileTimerToken token) {
  scope->token_ = token;
  scope->enterTick_ = getTick();
  scope->entered_ = true;
}

uint64_t ProfileFrameTime::timerCount() {
  FrameTimers& all = frameTimers();
  std::lock_guard<std::mutex> lock(all.mutex);
  return all.timers.size();
}

uint64_t ProfileFrameTime::scopeCount(MicroProfileTimerToken token) {
  const FrameTimer* timer = findFrameTimer(token);
  return timer != nullptr ? timer->scopes.load(std::memory_order_relaxed) : 0;
}

ProfileFrameTimeScope::~ProfileFrameTimeScope() {
  if (!entered_) return;
  // A scope of a timer never registered is not measured.
  if (FrameTimer* timer = findFrameTimer(token_)) {
    timer->scopes.fetch_add(1, std::memory_order_relaxed);
    timer->ticks.fetch_add(getTick() - enterTick_, std::memory_order_relaxed);
  }
}

namespace {

// Counter values live in chunks that are never moved or freed, so setting a
// counter takes no lock: only making a new one does.
constexpr uint64_t kCounterChunkBits = 10;
constexpr uint64_t kCounterChunkSize = uint64_t{1} << kCounterChunkBits;
constexpr uint64_t kCounterChunks = 1024;

struct CounterChunk {
  std::atomic<int64_t> values[kCounterChunkSize] = {};
};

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

std::atomic<int64_t>* counterCell(uint64_t token) {
  if (token == 0) return nullptr;
  const uint64_t index = token - 1;
  const uint64_t chunk = index >> kCounterChunkBits;
  if (chunk >= kCounterChunks) return nullptr;
  CounterChunk* cells = counters().chunks[chunk].load(std::memory_order_acquire);
  if (cells == nullptr) return nullptr;
  return &cells->values[index & (kCounterChunkSize - 1)];
}

}  // namespace

MicroProfileCounterToken getCounterToken(const char* path) {
  Counters& all = counters();
  std::lock_guard<std::mutex> lock(all.mutex);
  const std::string key = path != nullptr ? path : "";
  const auto found = all.byPath.find(key);
  if (found != all.byPath.end()) return found->second;
  const uint64_t index = all.byPath.size();
  const uint64_t chunk = index >> kCounterChunkBits;
  // A million counters: far beyond any set of paths this system names.
  if (chunk >= kCounterChunks) return 0;
  if (all.chunks[chunk].load(std::memory_order_relaxed) == nullptr)
    all.chunks[chunk].store(new CounterChunk, std::memory_order_release);
  all.byPath.emplace(key, index + 1);
  return index + 1;
}

void setCounter(MicroProfileCounterToken token, int64_t value) {
  if (std::atomic<int64_t>* cell = counterCell(token))
    cell->store(value, std::memory_order_relaxed);
}

int64_t getCounter(MicroProfileCounterToken) { return 0; }

bool isProfilerEnabled() { return false; }

bool readCounterForTest(const char* path, int64_t* value) {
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

std::vector<std::pair<std::string, int64_t>> countersForTest() {
  std::vector<std::pair<std::string, uint64_t>> tokens;
  {
    Counters& all = counters();
    std::lock_guard<std::mutex> lock(all.mutex);
    tokens.assign(all.byPath.begin(), all.byPath.end());
  }
  std::sort(tokens.begin(), tokens.end());
  std::vector<std::pair<std::string, int64_t>> out;
  out.reserve(tokens.size());
  for (auto& [path, token] : tokens)
    out.emplace_back(std::move(path), counterCell(token)->load(std::memory_order_relaxed));
  return out;
}

}  // namespace Profiler
}  // namespace ZVT

void MicroProfileAddLastFrameAllocationStats(ZVT::Memory::AllocationStats*) {}
