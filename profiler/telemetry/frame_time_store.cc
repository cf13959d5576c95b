/*
 * Collects how long the profiler's timers run and writes the averages and maxima into telemetry
 * records; it also keeps the frame clock. At static initialisation the store installs its
 * functions in base's entry point table, through which scopes reach it. Ending scopes add ticks to
 * the current write slot without a lock, and each report rotates the slots, takes the ticks of the
 * read slot into running sums and appends values from them. Composite values are then combined
 * from those sums. The clock measures the time between updates and takes out time spent in the
 * background.
 */
#include "profiler/telemetry/frame_time_store.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "analytics/profile_telemetry_record.h"
#include "analytics/session_transition_fsm.h"
#include "analytics/upward_functions.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/memory.h"
#include "base/runtime/time.h"
#include "base/tasks/thread.h"
#include "profiler/core/counters.h"
#include "profiler/core/profiler_state.h"

ZVT_DECLARE_DFFLAG(EnablePerfDataGatherTelemetry2)
ZVT_DFFLAG(EnablePerfDataCountersCollection, false)
ZVT_DFFLAG(PerfDataExcludeDoubleCountedTimers, false)
ZVT_DFFLAG(DebugOverrideProfileFrameTimeNow, false)
ZVT_DFFLAG(TelemetryFpsFromHeartbeat, false)

namespace ZVT::Profiler {

namespace {

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

uint32_t frameTimeReportCategory() {
  static const uint32_t index = Memory::registerCategory("telemetry/analytics", 0);
  return index;
}
// Registered by name at static initialisation, before any report.
[[maybe_unused]] const uint32_t kFrameTimeReportCategoryAtStart = frameTimeReportCategory();

// Null gives an empty string; other characters than spaces are kept.
std::string withUnderscores(const char* text) {
  std::string out = text != nullptr ? text : "";
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

// One part of a composite: the key of a timer entry, and whether its value is subtracted.
struct TermSpec {
  const char* name;
  bool negate;
};

// Positions start at -1, meaning not looked up yet, because the timers may be added after the
// composites. The names must equal the keys that `addTimer` builds, underscores included.
CompositeTimer makeComposite(const char* key, const char* maxKey,
                             std::initializer_list<TermSpec> terms,
                             std::initializer_list<const char*> excluded = {}) {
  CompositeTimer timer{key, maxKey, {}, {}};
  for (const TermSpec& t : terms) timer.terms.push_back({t.name, -1, t.negate ? 1 : 0});
  for (const char* name : excluded) timer.excludedTerms.push_back({name, -1, 0});
  return timer;
}

// Builds the table in report order. The `_other` rows start from a parent timer and subtract its
// listed parts, leaving the time not covered by them. The second list of a row is subtracted only
// while the flag for double counted timers is on.
std::vector<CompositeTimer> theCompositeTimers() {
  std::vector<CompositeTimer> all;
  all.push_back(makeComposite("prof/total/physics", "prof/total/physics_max",
                              {{"prof/Jobs/Simulation", false}}));
  all.push_back(
      makeComposite("prof/Physics/Simulation_other", "prof/Physics/Simulation_other_max",
                    {{"prof/Jobs/Simulation", false},
                     {"prof/Physics/gameStepped", true},
                     {"prof/Physics/physicsStepped", true}},
                    {"prof/Physics/RunService.PostSimulation", "prof/Physics/handleFallenParts"}));
  all.push_back(makeComposite("prof/Physics/gameStepped_other",
                              "prof/Physics/gameStepped_other_max",
                              {{"prof/Physics/gameStepped", false},
                               {"prof/Physics/RunService.PreAnimation", true},
                               {"prof/Physics/stepLegacy", true},
                               {"prof/Physics/stepAnimation", true},
                               {"prof/Physics/stepHumanoid", true},
                               {"prof/Physics/RunService.Stepped", true}},
                              {"prof/Physics/RunService.PreSimulation", "prof/Physics/stepIK"}));
  all.push_back(
      makeComposite("prof/Physics/physicsStepped_other", "prof/Physics/physicsStepped_other_max",
                    {{"prof/Physics/physicsStepped", false},
                     {"prof/Physics/frameStep", true},
                     {"prof/Physics/worldStep", true},
                     {"prof/Physics/interpolateNetworkedAssemblies", true},
                     {"prof/Physics/notifyMovingAssembliesAndPrimMovementCallbacks", true}}));
  all.push_back(makeComposite("prof/total/networking", "prof/total/networking_max",
                              {{"prof/Jobs/Net_PacketReceive", false},
                               {"prof/Jobs/Replicator_ProcessPackets", false},
                               {"prof/Jobs/Net_Peer_Send", false},
                               {"prof/Jobs/Allocate_Bandwidth_and_Run_Senders", false}}));
  all.push_back(makeComposite("prof/total/scripts", "prof/total/scripts_max",
                              {{"prof/Input/ProcessInput", false},
                               {"prof/Render/fireBindToRenderStepCallbacks", false},
                               {"prof/Render/RunService.RenderStepped", false},
                               {"prof/UI/TweenService", false},
                               {"prof/UI/Layout", false},
                               {"prof/Jobs/WaitingHybridScriptsJob", false},
                               {"prof/Physics/RunService.Stepped", false},
                               {"prof/Heartbeat/RunService.Heartbeat", false},
                               {"prof/deferredThreads", false}}));
  all.push_back(
      makeComposite("prof/total/animation", "prof/total/animation_max",
                    {{"prof/Physics/stepLegacy", false}, {"prof/Physics/stepAnimation", false}}));
  all.push_back(makeComposite("prof/total/misc", "prof/total/misc_max",
                              {{"prof/Script/GC", false}, {"prof/Jobs/NavigationJob", false}}));
  all.push_back(makeComposite("prof/total/render", "prof/total/render_max",
                              {{"prof/Render/Prepare", false}, {"prof/Render/Perform", false}}));
  // Sums the listed timers but subtracts `prof/Render/Present`.
  all.push_back(makeComposite("prof/job_cpu", "prof/job_cpu_max",
                              {{"prof/Jobs/Net_PacketReceive", false},
                               {"prof/Jobs/Replicator_ProcessPackets", false},
                               {"prof/Jobs/Sound", false},
                               {"prof/Script/GC", false},
                               {"prof/Jobs/WaitingHybridScriptsJob", false},
                               {"prof/Jobs/Simulation", false},
                               {"prof/Jobs/Heartbeat", false},
                               {"prof/Jobs/Allocate_Bandwidth_and_Run_Senders", false},
                               {"prof/Jobs/Write_Marshalled", false},
                               {"prof/Network/deserializePacket", false},
                               {"prof/Jobs/NavigationJob", false},
                               {"prof/Jobs/Net_Peer_Send", false},
                               {"prof/Jobs/RenderJob", false},
                               {"prof/Render/Prepare", false},
                               {"prof/Render/Perform", false},
                               {"prof/Render/Present", true}}));
  all.push_back(makeComposite("prof/UI", "prof/UI_max",
                              {{"prof/UI/TweenService", false},
                               {"prof/Render/UpdateUILayouts", false},
                               {"prof/Render/Pass3dAdorn", false},
                               {"prof/Render/Pass2d", false},
                               {"prof/UI/fillGuiVertices", false},
                               {"prof/UI/Path2D_Rebuild", false}}));
  all.push_back(makeComposite("prof/Input", "prof/Input_max",
                              {{"prof/Input/HapticMixer.run", false},
                               {"prof/Input/HapticService.getNextHapticIntensities", false},
                               {"prof/Input/ProcessActions", false},
                               {"prof/Input/ProcessUIActions", false},
                               {"prof/Input/ProcessActionsInternal", false}}));
  return all;
}

// The table this library puts in base's place.
const detail::FrameTimeEntryPoints kStoreEntryPoints = {
    /*isEnabled=*/[] { return FrameTimeStore::instance().isEnabled(); },
    /*enable=*/[] { FrameTimeStore::instance().enable(); },
    /*enterScope=*/
    [](ProfileFrameTimeScope* scope, MicroProfileTimerToken token) {
      FrameTimeStore::instance().enterScope(scope, token);
    },
    /*exitScope=*/[](ProfileFrameTimeScope* scope) { FrameTimeStore::instance().exitScope(scope); },
    /*addTimer=*/[](MicroProfileTimerToken token) { FrameTimeStore::instance().addTimer(token); },
    /*addCounter=*/
    [](const char* name, uint32_t index) { FrameTimeStore::instance().addCounter(name, index); },
    /*registerCompositeTimers=*/[] { FrameTimeStore::instance().registerCompositeTimers(); },
    /*report=*/[](ProfileTelemetryRecord& record) { FrameTimeStore::instance().report(record); },
    /*timerCount=*/
    []() -> uint64_t { return FrameTimeStore::instance().timerEntries().size(); },
    /*scopeCount=*/
    [](MicroProfileTimerToken token) -> uint64_t {
      return FrameTimeStore::instance().scopeCount(
          static_cast<uint32_t>(token & FrameTimeStore::kIndexMask));
    },
};

// Installs the table from its constructor, so linking this file in is enough to switch base over.
struct FrameTimeStoreInstaller {
  FrameTimeStoreInstaller() { detail::installFrameTimeEntryPoints(kStoreEntryPoints); }
};
// Must stay below the table: objects of one file are initialised in the order of their definition,
// and this constructor reads it.
const FrameTimeStoreInstaller kFrameTimeStoreInstaller;

}  // namespace

FrameTimeStore& FrameTimeStore::instance() {
  // Never destroyed: scopes may end on threads that outlive static teardown.
  static FrameTimeStore* store = new FrameTimeStore();
  return *store;
}

void FrameTimeStore::enterScope(ProfileFrameTimeScope* scope, MicroProfileTimerToken token) {
  // A scope entered by hand ends with its destructor too.
  scope->active = 1;
  scope->token = token;
  if (!isEnabled()) {
    // These values mark a scope that is not being measured, and `exitScope` returns at once when
    // it sees the all-ones tick.
    scope->scope.enterTick = -1;
    scope->enterTick = ~uint64_t{0};
    return;
  }
  const int64_t t = getTick();
  scope->enterTick = static_cast<uint64_t>(t);
  Scope::enter(&scope->scope, token, t, 0, false);
}

// Adds the elapsed ticks to the timer and counts the scope. It does not ask whether the store is
// enabled, so a scope that was entered with a tick is always closed.
void FrameTimeStore::exitScope(ProfileFrameTimeScope* scope) {
  if (scope->enterTick == ~uint64_t{0}) return;
  const int64_t t = getTick();
  const auto index = static_cast<uint32_t>(scope->token & kIndexMask);
  addTicks(index, static_cast<uint64_t>(t) - scope->enterTick);
  if (index < kTimerCapacity) scopeCounts_[index].fetch_add(1, std::memory_order_relaxed);
  // Marked as ended, so a second call, such as the destructor's after an exit by hand, adds
  // nothing.
  scope->enterTick = ~uint64_t{0};
  Scope::leave(&scope->scope, t, false);
}

void FrameTimeStore::addTicks(uint32_t timerIndex, uint64_t ticks) {
  if (timerIndex >= kTimerCapacity) return;
  // A thread may load the slot just before a report rotates. Its ticks then land in the former
  // write slot and are taken when that slot is next read, so they come late but are not lost.
  const int32_t slot = writeSlot_.load(std::memory_order_acquire);
  tickSums_[slot][timerIndex].fetch_add(ticks, std::memory_order_relaxed);
}

uint64_t FrameTimeStore::scopeCount(uint32_t timerIndex) const {
  return timerIndex < kTimerCapacity ? scopeCounts_[timerIndex].load(std::memory_order_relaxed) : 0;
}

// Ticks of a timer that no report has taken yet, over all slots. The slots are read one by one, so
// the sum is not a single moment's picture while scopes are ending.
uint64_t FrameTimeStore::pendingTicks(uint32_t timerIndex) const {
  if (timerIndex >= kTimerCapacity) return 0;
  uint64_t total = 0;
  for (int s = 0; s < kSlots; ++s)
    total += tickSums_[s][timerIndex].load(std::memory_order_relaxed);
  return total;
}

// Lists a timer for reporting; adding one that is already listed changes nothing. A timer `Net
// PacketReceive` in group `Jobs` gets the key `prof/Jobs/Net_PacketReceive` and a second key
// ending in `_max`.
void FrameTimeStore::addTimer(MicroProfileTimerToken token) {
  const auto index = static_cast<int32_t>(token & kIndexMask);
  std::string key;
  {
    // The timer table is the profiler's, written under its mutex; taken
    // before the entries' lock, never inside it.
    std::lock_guard<TVQ::RecursiveMutex> names(MicroProfileGetMutex());
    key = "prof/" + withUnderscores(getTimerGroupName(static_cast<uint32_t>(index))) + "/" +
          withUnderscores(getTimerName(static_cast<uint32_t>(index)));
  }
  Lock lock(timerDataGuard_);
  for (const FrameTimeEntry& entry : timerEntries_)
    if (entry.index == index) return;
  FrameTimeEntry entry;
  entry.index = index;
  entry.key = std::move(key);
  entry.maxKey = entry.key + "_max";
  timerEntries_.push_back(std::move(entry));
}

// Should be called once per counter: unlike `addTimer`, it does not look for an existing entry.
void FrameTimeStore::addCounter(const char* name, uint32_t counterIndex) {
  {
    Lock lock(counterDataGuard_);
    FrameTimeEntry entry;
    entry.index = static_cast<int32_t>(counterIndex);
    entry.key = "prof/cnt/" + withUnderscores(name);
    entry.maxKey = entry.key + "_max";
    counterEntries_.push_back(std::move(entry));
  }
  // Starts the counter from zero, so the first report does not include what was counted before.
  MicroProfileCounterSet(static_cast<int32_t>(counterIndex), 0);
}

// Also restarts the measuring: pending ticks are dropped and the next two reports only rotate. The
// timer entries and their running sums stay.
void FrameTimeStore::registerCompositeTimers() {
  std::vector<CompositeTimer> twelve = theCompositeTimers();
  // The lock keeps a concurrent report whole; the order of the table is
  // the order of the report.
  Lock lock(timerDataGuard_);
  // The slots go back to their starting positions together. Each report moves both by one, so
  // their distance never changes; resetting just one would break that.
  reportCount_ = 0;
  writeSlot_.store(0, std::memory_order_release);
  readSlot_ = 2;
  for (auto& slot : tickSums_)
    for (auto& sum : slot) sum.exchange(0, std::memory_order_relaxed);
  // Every service made in the process calls this: the twelve replace the
  // earlier ones, else each composite pair would go out once more per
  // service made before.
  compositeTimers_ = std::move(twelve);
}

// The tick rate is read once and kept. A rate of 0 is replaced by 1000000000 per second, at which
// 2500000 ticks give 2.5 ms.
double FrameTimeStore::ticksToMs(uint64_t ticks) {
  static const uint64_t ticksPerSecond = [] {
    const uint64_t t = MicroProfileTicksPerSecondCpu();
    return t != 0 ? t : uint64_t{1000000000};
  }();
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(ticksPerSecond);
}

// Takes and clears in one atomic step, so ticks added meanwhile are either in this value or left
// for the slot's next turn. The slot is thus empty when it becomes the write slot again, apart
// from late additions.
double FrameTimeStore::takeTimerMs(int32_t timerIndex) {
  if (timerIndex < 0 || static_cast<uint32_t>(timerIndex) >= kTimerCapacity) return 0;
  const uint64_t x = tickSums_[readSlot_][timerIndex].exchange(0, std::memory_order_relaxed);
  return ticksToMs(x);
}

// Linear search, for callers that hold `timerDataGuard_`; -1 when no entry has the key.
int32_t FrameTimeStore::findEntry(const char* key) const {
  for (size_t i = 0; i < timerEntries_.size(); ++i)
    if (timerEntries_[i].key == key) return static_cast<int32_t>(i);
  return -1;
}

// Combines the averages or the maxima of the terms; the caller holds `timerDataGuard_`. With
// averages of 8 for the simulation job, 3 for `gameStepped` and 4 for `physicsStepped`,
// `Simulation_other` is 8 - 3 - 4 = 1. The maximum variant combines each term's own maximum, and
// these may come from different reports.
double FrameTimeStore::composite(CompositeTimer& timer, bool useMax) {
  const auto valueOf = [&](CompositeTerm& term, double* out) {
    // A found position is kept, which works because entries are only appended. A missing one stays
    // at -1 and is looked up again next time, so a timer added later is picked up; until then its
    // term counts as nothing.
    if (term.cachedPosition < 0) term.cachedPosition = findEntry(term.name);
    const int32_t position = term.cachedPosition;
    if (position < 0 || static_cast<size_t>(position) >= timerEntries_.size()) return false;
    const FrameTimeEntry& entry = timerEntries_[static_cast<size_t>(position)];
    if (useMax)
      *out = entry.max;
    else
      *out = entry.count >= 1 ? entry.sum / entry.count : 0;
    return true;
  };
  double total = 0;
  for (CompositeTerm& term : timer.terms) {
    double v = 0;
    if (valueOf(term, &v)) total += term.negate == 1 ? -v : v;
  }
  // With the values above and 0.25 for each of the two excluded timers, the result drops from 1 to
  // 0.5.
  if (DFFlag::PerfDataExcludeDoubleCountedTimers.get()) {
    for (CompositeTerm& term : timer.excludedTerms) {
      double v = 0;
      if (valueOf(term, &v)) total -= v;
    }
  }
  return total;
}

void FrameTimeStore::report(ProfileTelemetryRecord& r) {
  // Returns before the rotation, so a disabled store keeps its slots where they are.
  if (!isEnabled()) return;
  const Memory::CategoryScope category(frameTimeReportCategory());
  static const MicroProfileTimerToken ownToken = ProfileFrameTime::getTrackedToken(
      "telem", "prof_v2", DFFlag::EnablePerfDataGatherTelemetry2.get(), -1);
  // Ends with the report, so that its own time lands in the new write slot.
  const ProfileFrameTimeScope own(ownToken, DFFlag::EnablePerfDataGatherTelemetry2.get());

  // The rotation is under the entries' lock too: reports are meant for one
  // thread, but a second one (a service made while another still runs)
  // must not tear the slots.
  Lock lock(timerDataGuard_);
  // From here on new scopes write into the next slot, while this report reads one that the same
  // step has moved to.
  const int32_t previous = writeSlot_.load(std::memory_order_relaxed);
  writeSlot_.exchange((previous + 1) % kSlots, std::memory_order_acq_rel);
  readSlot_ = (readSlot_ + 1) % kSlots;
  const int32_t p = reportCount_;
  reportCount_ = p + 1;

  // The first two reports after registration only rotate; values are taken from the third on.
  if (p >= 2) {
    // Single timers also need `sampledIn`; the composites below do not.
    const bool appendTimers = r.sendNow == 1 && r.includeTimers == 1 && r.sampledIn == 1;
    for (FrameTimeEntry& entry : timerEntries_) {
      // Taken on every report, sent or not, so each report counts as one sample and the average is
      // the mean time per report. Two reports of 4 ms and 6 ms give an average of 5 and a maximum
      // of 6.
      const double ms = takeTimerMs(entry.index);
      entry.sum += ms;
      entry.count += 1;
      entry.max = std::max(ms, entry.max);
      if (appendTimers) {
        r.appendDouble(entry.key, entry.sum / entry.count);
        r.appendDouble(entry.maxKey, entry.max);
      }
    }
    // Has to come after the loop above and before the reset below, because composites are worked
    // out from the entries' sums and maxima.
    for (CompositeTimer& timer : compositeTimers_) {
      if (r.sendNow == 0 && r.periodComplete == 0) continue;
      const double a = composite(timer, false);
      const double m = composite(timer, true);
      if (r.sendNow != 0 && r.includeTimers == 1) {
        r.appendDouble(timer.key, a);
        r.appendDouble(timer.maxKey, m);
      }
    }
    // The sums run until the period is complete; sending alone does not clear them.
    if (r.periodComplete != 0) {
      for (FrameTimeEntry& entry : timerEntries_) {
        entry.sum = 0;
        entry.count = 0;
        entry.max = 0;
      }
    }
  }
  // Released before the counters, so the two guards are never held together here.
  lock.unlock();

  // A report that is not sampled in leaves the counters untouched, so they keep counting until one
  // that is.
  if (DFFlag::EnablePerfDataCountersCollection.get() && r.sampledIn == 1) {
    Lock counterLock(counterDataGuard_);
    for (FrameTimeEntry& entry : counterEntries_) {
      const auto v = static_cast<double>(MicroProfileCounterGet(entry.index));
      entry.sum += v;
      entry.count += 1;
      entry.max = std::max(v, entry.max);
      // Set back to zero after reading, so the next report sees just what was counted since.
      MicroProfileCounterSet(entry.index, 0);
      // Counters start over with each record sent, not with the period as the timers do.
      if (r.sendNow == 1) {
        r.appendDouble(entry.key, entry.sum / entry.count);
        r.appendDouble(entry.maxKey, entry.max);
        entry.sum = 0;
        entry.count = 0;
        entry.max = 0;
      }
    }
  }
}

// Returns a copy made under the lock, so the caller can walk it while timers are added; changing
// it has no effect on the store.
std::vector<FrameTimeEntry> FrameTimeStore::timerEntries() {
  Lock lock(timerDataGuard_);
  return timerEntries_;
}

std::vector<FrameTimeEntry> FrameTimeStore::counterEntries() {
  Lock lock(counterDataGuard_);
  return counterEntries_;
}

std::vector<CompositeTimer> FrameTimeStore::compositeTimers() {
  Lock lock(timerDataGuard_);
  return compositeTimers_;
}

// --- The frame clock ---------------------------------------------------------

ProfileFrameTime::ProfileFrameTime() : Subsystem("ProfileFrameTime") {}

// The handlers capture `this`, so they are disconnected before the object goes.
ProfileFrameTime::~ProfileFrameTime() {
  foregroundConnection_.disconnect();
  backgroundConnection_.disconnect();
}

// All times of the clock come from here, so with the override flag on a test controls each of
// them.
double ProfileFrameTime::now() const {
  if (DFFlag::DebugOverrideProfileFrameTimeNow.get())
    return overrideNow_.load(std::memory_order_relaxed);
  return Time::nowPrecise();
}

// Sets every time to the same moment, so the first update measures from the start and finds no
// background gap. `started_` is released last; until then `update` does nothing.
void ProfileFrameTime::start() {
  const double t = now();
  lastUpdateTime_.store(t, std::memory_order_release);
  backgroundStart_.store(t, std::memory_order_release);
  foregroundTime_.store(t, std::memory_order_release);
  foregroundPending_.store(0, std::memory_order_release);
  SubsystemHandle<SessionTransitionFSM> fsm = SessionTransitionFSM::tryGet();
  if (fsm) {
    // Old connections go first, so a second start does not make each event arrive twice.
    foregroundConnection_.disconnect();
    backgroundConnection_.disconnect();
    foregroundConnection_ = fsm->onForegrounded.connect([this] { onForegrounded(); });
    backgroundConnection_ = fsm->onBackgrounded.connect([this] { onBackgrounded(); });
  }
  started_.store(1, std::memory_order_release);
}

// Both ends are set to the same moment, so the background interval is empty until the return to
// the foreground moves its end.
void ProfileFrameTime::onBackgrounded() {
  const double t = now();
  backgroundStart_.store(t, std::memory_order_release);
  foregroundTime_.store(t, std::memory_order_release);
}

// Closes the interval and leaves a mark for the next update, which does the subtraction. The time
// is stored before the mark is released, so an update that sees the mark sees the time.
void ProfileFrameTime::onForegrounded() {
  foregroundTime_.store(now(), std::memory_order_release);
  foregroundPending_.store(1, std::memory_order_release);
  if (DFFlag::TelemetryFpsFromHeartbeat.get())
    foregroundCount_.fetch_add(1, std::memory_order_acq_rel);
}

// Stores the time since the last update, less the part spent in the background. With the last
// update at 100.0, background from 100.5 to 130.5 and this update at 131.0, the raw 31.0 loses
// 30.0 and the frame time is 1.0.
void ProfileFrameTime::update() {
  if (started_.load(std::memory_order_acquire) == 0) return;
  const double t = now();
  const double a = lastUpdateTime_.load(std::memory_order_acquire);
  double frameTime = t - a;
  uint8_t interrupted = 0;
  uint8_t pending = 1;
  // The exchange lets one update alone consume the mark, so a gap is not subtracted twice; the
  // plain load spares ordinary frames the exchange.
  if (foregroundPending_.load(std::memory_order_acquire) == 1 &&
      foregroundPending_.compare_exchange_strong(pending, 0, std::memory_order_acq_rel)) {
    // The part of the background interval that lies between the last update and now. If updates
    // also ran in the background, their share has been measured already and is not taken out here.
    const double overlap = std::min(t, foregroundTime_.load(std::memory_order_acquire)) -
                           std::max(a, backgroundStart_.load(std::memory_order_acquire));
    if (overlap >= 0) {
      frameTime -= overlap;
    } else if (SubsystemHandle<UpwardFunctions> upward = UpwardFunctions::tryGet()) {
      // A negative overlap means the two intervals do not meet. The frame time is left as it is
      // and the value goes to the hook, if there is one.
      if (auto adjust = upward->callback(&UpwardFunctions::Table::adjustTimeGap)) adjust(overlap);
    }
    // Marks this update alone; the next one starts from 0 again.
    interrupted = 1;
  }
  frameTime_.store(frameTime, std::memory_order_release);
  interrupted_.store(interrupted, std::memory_order_release);
  lastUpdateTime_.store(t, std::memory_order_release);
}

}  // namespace ZVT::Profiler
