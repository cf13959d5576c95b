/*
 * Keeps per-category totals of live memory and drives the allocator beneath them. Heap totals are
 * refreshed in bulk: a walk sums live bytes into g_scratch and performHeapWalk publishes the sums,
 * while GPU totals move with each recorded external allocation or free. Walks started through
 * requestHeapWalk and heapWalkAndWait share one in-progress flag, so only one of those runs at a
 * time. External frees can also be queued per category and reach the totals only when flushed. The
 * rest applies option flags to mimalloc, passes on collection requests through a generation
 * counter and tracks thread cache state.
 */
#include "base/runtime/heap.h"

#include <atomic>
#include <vector>

#include "base/flags/crash.h"
#include "base/flags/flog.h"
#include "base/runtime/time.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/thread.h"
#include "platform/mimalloc_category.h"
#include "platform/os_thread.h"
#include "platform/pages.h"

ZVT_DECLARE_DFFLAG(DisableMemoryHeapWalkForTelemetry)
ZVT_DFINT(MemoryHeapSnapshotMaxAgeMs, 0)
ZVT_DFINT(MemoryHeapWalkCooldownMs, 250)
ZVT_DFINT(MemoryHeapWalkCooldownMsDuringExperienceLaunch, 10000)
ZVT_FFLAG(MiCollectOnThreadIdle, false)

ZVT_DFLOG(MemoryLifetime, 0, 3)
ZVT_FLOG(Memory, 6, 3)
ZVT_DFLOG(MemoryHeapWalk, 0, 4)
ZVT_DFLOG(Mimalloc, 0, 4)

// Allocator options: -1 keeps the allocator's own value.
// clang-format off
#define ZVT_MI_OPTIONS(X)                                                                  \
  X(show_errors, 0) X(show_stats, 1) X(verbose, 2) X(eager_commit, 3)                      \
  X(arena_eager_commit, -1) X(purge_decommits, -1) X(allow_large_os_pages, 6)              \
  X(reserve_huge_os_pages, 7) X(reserve_huge_os_pages_at, 8) X(reserve_os_memory, 9)       \
  X(deprecated_segment_cache, 10) X(deprecated_page_reset, 11) X(abandoned_page_purge, 12) \
  X(purge_delay, 15) X(deprecated_segment_reset, 13) X(eager_commit_delay, 14)             \
  X(use_numa_nodes, 16) X(disallow_os_alloc, 17) X(os_tag, 18) X(max_errors, 19)           \
  X(max_warnings, 20) X(deprecated_max_segment_reclaim, 21) X(destroy_on_exit, 25)         \
  X(arena_reserve, -1) X(arena_reserve_max, -1) X(commit_retry_on_oom, -1)                 \
  X(page_retire_cycles, -1) X(page_retire_max_size, -1) X(arena_purge_mult, -1)            \
  X(deprecated_purge_extend_delay, 24) X(disallow_arena_alloc, -1) X(retry_on_oom, -1)     \
  X(visit_abandoned, -1) X(guarded_min, -1) X(guarded_max, -1) X(guarded_precise, -1)      \
  X(guarded_sample_rate, -1) X(guarded_sample_seed, -1) X(generic_collect, -1)             \
  X(page_reclaim_on_free, -1) X(page_full_retain, -1) X(page_max_candidates, -1)           \
  X(max_vabits, -1) X(pagemap_commit, -1) X(page_commit_on_demand, -1)                     \
  X(page_max_reclaim, -1) X(page_cross_thread_max_reclaim, -1) X(palette_drain_budget, -1)
// clang-format on

#define ZVT_MI_OPTION_FLAG(name, index) ZVT_FINT(mi_option_##name, -1)
ZVT_MI_OPTIONS(ZVT_MI_OPTION_FLAG)
#undef ZVT_MI_OPTION_FLAG

namespace ZVT::Memory {
namespace {

namespace mi = ZVT::platform;

// The option table. Library indices are those of the mimalloc in use
// (Debian's 2.0.9): an option is mapped where that mimalloc has the same
// setting, possibly under an older name, and -1 where it has none.
#define ZVT_MI_OPTION_ENTRY(name, index) {#name, index, &FInt::mi_option_##name},
constexpr MimallocOption kOptions[] = {ZVT_MI_OPTIONS(ZVT_MI_OPTION_ENTRY)};
#undef ZVT_MI_OPTION_ENTRY
// describeMimallocSettings tells the last entry apart by its position, so appending or reordering
// options changes which one gets the special rule.
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];
static_assert(kOptionCount == 48);

// --- Heap-walk state ---------------------------------------------------------------

constinit std::atomic<int64_t> g_lastWalkMs{0};
// 0 when idle, 1 while a walk is claimed. A claimant moves it from 0 to 1 by compare-exchange and
// must end with finishWalk, or later requests are refused and waiters stay blocked.
constinit std::atomic<uint8_t> g_walkInProgress{0};
constinit std::atomic<uint64_t> g_waiters{0};
// Time of the last finished walk in seconds; 0 means there is no snapshot.
constinit std::atomic<double> g_lastSnapshot{0.0};
// Running sums of the current walk, indexed by category. The elements are not atomic, so two walks
// must not overlap.
constinit uint64_t g_scratch[kMaxCategories] = {};
constinit std::atomic<uint8_t> g_experienceLaunch{0};
constinit std::atomic<uint64_t> g_collectGeneration{0};

// The condition is never deleted, so it stays usable while static objects are being destroyed.
TVQ::Condition& snapshotWake() {
  static TVQ::Condition* condition = new TVQ::Condition("HeapSnapshotWake");
  return *condition;
}

// --- Deferred external frees --------------------------------------------------------

struct DeferredFree {
  uint64_t tag;
  uint64_t size;
  MemoryType type;
};

// The outer vector is indexed by category and grows on demand past its first 100 lists. The guard
// covers both the outer vector and the lists in it.
struct DeferredFrees {
  TVQ::Mutex guard{"DeferredMemoryGuard"};
  std::vector<std::vector<DeferredFree>> lists = std::vector<std::vector<DeferredFree>>(100);
};

DeferredFrees& deferredFrees() {
  static DeferredFrees* frees = new DeferredFrees();
  return *frees;
}

// --- Integration check ---------------------------------------------------------------

// The program's global operators reach the allocator's category layer. (The
// C library's malloc is deliberately left alone, so it is not tested.)
bool checkIntegration() {
  void* block = ::operator new[](32);
  const bool detected = mi::mi_owns_block(block) && mi::mi_malloc_usable_size(block) >= 32;
  ZVT::Memory::deallocate(block);
  return detected;
}

// Computed during static initialization; an initializer that runs earlier would still read false
// here.
const bool g_integrationDetected = checkIntegration();
[[maybe_unused]] const uint32_t g_staticInitCategory = registerCategory("staticinit", 0);

// --- Helpers --------------------------------------------------------------------------

void accumulateLiveBytes(uint32_t, uint32_t, uint32_t category, uint64_t bytes, void*) {
  // The visitor can report an id beyond the array, and such bytes are dropped instead of being
  // written past its end.
  if (category < kMaxCategories) g_scratch[category] += bytes;
}

// Carries the visitor and its user pointer through the single context pointer of the allocator
// callback. It lives on the stack of visitLiveBytes, so it must not be kept after that call.
struct VisitContext {
  LiveBytesVisitor visitor;
  void* user;
};

void visitAdapter(uint32_t word, size_t bytes, void* context) {
  auto* c = static_cast<VisitContext*>(context);
  // The word packs three fields. For 0x8C05, bits 10 to 14 give 3, bit 15 gives 1, and the mask
  // selects the category from the same word.
  c->visitor((word >> 10) & 0x1F, (word >> 15) & 1, word & kCategoryMask, bytes, c->user);
}

// The flag is cleared before the wake-up because waiters test it in their predicate; notified
// first, they could see 1 and go back to sleep.
void finishWalk() {
  g_walkInProgress.exchange(0, std::memory_order_acq_rel);
  if (g_waiters.load(std::memory_order_acquire) != 0) snapshotWake().notifyAll();
}

// The caller must already have claimed g_walkInProgress. The time is taken after the walk, so the
// cooldown counts from its end: a 400 ms walk is still followed by the full 250 ms pause.
void walkAndStamp() {
  performHeapWalk();
  g_lastWalkMs.store(ZVT::Time::nowUnixMilliseconds(), std::memory_order_relaxed);
  finishWalk();
}

void allocatorMessage(const char* message, void*) {
  CategoryScope scope(0);
  InlineCharBuffer<1024> text;
  const size_t length = message != nullptr ? std::strlen(message) : 0;
  // At most 1023 characters are copied, leaving room for the terminator in the 1024 inline bytes.
  // A null message has length 0 and is dropped below as an empty line.
  text.append(message, message + (length >= 1024 ? 1023 : length));
  const char zero = '\0';
  text.append(&zero, &zero + 1);
  const char* line = text.data();
  if (line[0] == '\0' || line[0] == '\n' || std::strncmp(line, "mimalloc:", 9) == 0) return;
  FLOG_FMT(DFLog::Mimalloc, FLog::LogSeverity::Critical, "[DFLog::Mimalloc] {}", line);
}

ThreadCacheState* threadCacheState() {
  static TVQ::LocalValue<ThreadCacheState>* slot = new TVQ::LocalValue<ThreadCacheState>();
  return &slot->getScoped(0);
}

}  // namespace

AllocatorType externalAllocatorType(MemoryType type) {
  switch (type) {
    case kMemoryTypeHeap:
      return kAllocatorExternalAllocateHeap;
    case kMemoryTypeGpu:
      return kAllocatorExternalAllocateGpu;
  }
  // The switch has no default, so a value without a case ends here. A new MemoryType needs its own
  // case above.
  ZVT::crash(ZVT::CrashType::HardAssert, "Unhandled MemoryType value in externalAllocatorType()");
}

// --- External memory ---------------------------------------------------------------------

void recordExternalAllocation(uint32_t category, MemoryType type, uint64_t tag, uint64_t size) {
  (void)tag;
  if (category >= kMaxCategories) return detail::invalidCategory();
  CategoryScope scope(category);
  const AllocationEvent event(externalAllocatorType(type), size, type, true);
  recordAllocationUntimed(event, size);
  uint64_t old = 0;
  // Only GPU sizes are added to the total. The heap total is overwritten by each walk, so an
  // addition here would last only until the next one.
  if (type == kMemoryTypeGpu) old = detail::fetchAddTotal(category, type, size);
  detail::addAllocationCount(category, type);
  if (type == kMemoryTypeGpu && isAllocationSamplingActive()) {
    // The peak is raised to the total including this block: with 4096 before and a size of 1024,
    // the candidate is 5120.
    detail::raisePeak(category, type, old + size);
  }
  detail::noteAllocated(size);
}

void recordExternalFree(uint32_t category, MemoryType type, uint64_t tag, uint64_t size) {
  (void)tag;
  if (category >= kMaxCategories) return detail::invalidCategory();
  const AllocationEvent event(externalAllocatorType(type), size, type, true);
  if (type == kMemoryTypeGpu) {
    const uint64_t old = detail::fetchSubTotal(category, type, size);
    // The subtraction has already happened, so this only reports. The first test catches a free
    // larger than the total, such as 150 from 100; the second catches a total that had already
    // wrapped below zero.
    if (old < size || static_cast<int64_t>(old) < 0) {
      FLOG_FMT(FLog::Memory, FLog::LogSeverity::Warning,
               "[FLog::Memory] Deallocate: category total error. category {} total {} size {}",
               getCategoryName(category), old, size);
    }
  }
  detail::noteFreed(size);
  recordFreeUntimed(event, size);
}

void deferExternalFree(uint32_t category, MemoryType type, uint64_t tag, uint64_t size) {
  if (category >= kMaxCategories) return detail::invalidCategory();
  DeferredFrees& frees = deferredFrees();
  TVQ::UniqueLock<> lock(frees.guard);
  // Category 120 grows the outer vector from 100 to 121 lists. The range check above bounds this
  // growth by kMaxCategories.
  if (frees.lists.size() < category + 1) frees.lists.resize(category + 1);
  frees.lists[category].push_back({tag, size, type});
}

void flushDeferredFrees(uint32_t category) {
  if (category >= kMaxCategories) return detail::invalidCategory();
  DeferredFrees& frees = deferredFrees();
  TVQ::UniqueLock<> lock(frees.guard);
  if (category >= frees.lists.size()) return;
  // The guard stays held during the replay, so no other thread can add an entry that the clear
  // below would discard unrecorded.
  for (const DeferredFree& entry : frees.lists[category]) {
    recordExternalFree(category, entry.type, 0, entry.size);
  }
  frees.lists[category].clear();
}

void flushAllDeferredFrees() {
  DeferredFrees& frees = deferredFrees();
  TVQ::UniqueLock<> lock(frees.guard);
  // Both limits are needed: the lists may extend past the highest category, and that category may
  // lie past the lists. With a highest category of 40 and 100 lists, indices 0 to 40 are flushed.
  const size_t end = std::min<size_t>(detail::highestCategory() + 1, frees.lists.size());
  for (size_t category = 0; category < end; ++category) {
    for (const DeferredFree& entry : frees.lists[category]) {
      recordExternalFree(static_cast<uint32_t>(category), entry.type, 0, entry.size);
    }
    frees.lists[category].clear();
  }
}

// --- Heap walks ------------------------------------------------------------------------------

void visitLiveBytes(LiveBytesVisitor visitor, void* user) {
  if (visitor == nullptr) return;
  const double start = ZVT::Time::now();
  VisitContext context{visitor, user};
  mi::mi_category_visit_live_bytes_fast(&visitAdapter, &context);
  const double end = ZVT::Time::now();
  FLOG_FMT(DFLog::MemoryHeapWalk, FLog::LogSeverity::Info,
           "[DFLog::MemoryHeapWalk] heap walk: inLaunch={} durationMs={:.2f}",
           g_experienceLaunch.load(std::memory_order_relaxed) != 0, (end - start) * 1000);
}

void performHeapWalk() {
  // Taken before the walk, so bytes of a category above this count are not published until a later
  // walk.
  const uint32_t count = detail::highestCategory() + 1;
  for (uint64_t& bytes : g_scratch) bytes = 0;
  visitLiveBytes(&accumulateLiveBytes, nullptr);
  const bool trackPeaks = isAllocationSamplingActive();
  // Zero sums are stored too, so a category whose blocks are all gone drops to 0. Heap peaks are
  // sampled only here, and a spike between two walks goes unseen.
  for (uint32_t i = 0; i < count; ++i) {
    detail::storeTotal(i, kMemoryTypeHeap, g_scratch[i]);
    if (trackPeaks) detail::raisePeak(i, kMemoryTypeHeap, g_scratch[i]);
  }
  // Stored last and with release order, so a reader that acquires this time also sees the totals
  // written before it.
  g_lastSnapshot.store(ZVT::Time::now(), std::memory_order_release);
}

// Returns true only if this call ran a walk. It never waits: a running cooldown or another claimed
// walk gives false at once.
bool requestHeapWalk(bool useNormalCooldown) {
  int64_t cooldown = DFInt::MemoryHeapWalkCooldownMs.get();
  if (!useNormalCooldown && g_experienceLaunch.load(std::memory_order_relaxed) != 0) {
    cooldown = DFInt::MemoryHeapWalkCooldownMsDuringExperienceLaunch.get();
  }
  // With the 250 ms cooldown, a request 200 ms after the last walk is refused and one at 250 ms
  // goes ahead. A cooldown of 0 or less turns the check off.
  const int64_t sinceLast =
      ZVT::Time::nowUnixMilliseconds() - g_lastWalkMs.load(std::memory_order_relaxed);
  // A negative difference (the clock went back) does not block.
  if (cooldown > 0 && sinceLast >= 0 && sinceLast < cooldown) return false;
  uint8_t expected = 0;
  if (!g_walkInProgress.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
    return false;
  walkAndStamp();
  return true;
}

// Ignores the cooldown. If another walk is already running, the caller waits for that one instead
// of starting its own, so the totals may come from a walk begun before this call.
void heapWalkAndWait() {
  mi::mi_collect(true);
  uint8_t expected = 0;
  if (g_walkInProgress.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    walkAndStamp();
    return;
  }
  // Counted before waiting, because finishWalk skips the notification when the count is 0.
  g_waiters.fetch_add(1, std::memory_order_acq_rel);
  snapshotWake().wait([] { return g_walkInProgress.load(std::memory_order_acquire) == 0; });
  g_waiters.fetch_sub(1, std::memory_order_acq_rel);
}

bool isHeapSnapshotFresh(bool useConfiguredAge) {
  double maxAgeMs = 30000;
  if (useConfiguredAge) {
    // A negative setting makes every snapshot stale, 0 keeps the 30000 ms limit, and a positive
    // value replaces it: with 5000, a snapshot 6 seconds old is stale.
    const int32_t configured = DFInt::MemoryHeapSnapshotMaxAgeMs.get();
    if (configured < 0) return false;
    if (configured > 0) maxAgeMs = configured;
  }
  const double snapshot = g_lastSnapshot.load(std::memory_order_acquire);
  if (snapshot == 0) return false;
  const double ageMs = (ZVT::Time::now() - snapshot) * 1000;
  // A negative age, after the clock went back, counts as stale.
  return ageMs >= 0 && ageMs <= maxAgeMs;
}

bool isHeapSnapshotFreshForTelemetry() {
  // The flag only selects the age limit: off means the fixed 30000 ms, on means the configured
  // value.
  return isHeapSnapshotFresh(DFFlag::DisableMemoryHeapWalkForTelemetry.get());
}

void setExperienceLaunchActive(bool active) {
  g_experienceLaunch.store(active ? 1 : 0, std::memory_order_relaxed);
}

// --- Collection --------------------------------------------------------------------------------

void requestCollect() {
  // Each holder of an older generation will collect once at its next collect call; this thread
  // collects right away.
  g_collectGeneration.fetch_add(1, std::memory_order_acq_rel);
  mi::mi_collect(true);
}

uint64_t getCollectGeneration(uint64_t* out) {
  const uint64_t generation = g_collectGeneration.load(std::memory_order_acquire);
  if (out != nullptr) *out = generation;
  return generation;
}

void collect(uint64_t& lastSeen) {
  const uint64_t generation = g_collectGeneration.load(std::memory_order_acquire);
  if (lastSeen == generation) return;
  // Several requests collapse into one collection: with lastSeen 3 and generation 6, it runs once
  // and stores 6. A request arriving during the collection raises the counter again and is picked
  // up by the next call.
  lastSeen = generation;
  FLOG_FMT(FLog::Output, FLog::LogSeverity::Critical, "[FLog::Output] Calling mi_collect");
  mi::mi_collect(true);
}

void collectNoexcept(uint64_t& lastSeen) noexcept {
  try {
    collect(lastSeen);
  } catch (...) {
    // Only the log line can throw; the collection itself cannot fail.
  }
}

void collectIfEnabled() {
  if (detail::flagsLoaded() && FFlag::MiCollectOnThreadIdle.get()) mi::mi_collect(false);
}

// --- Allocator set-up ----------------------------------------------------------------------------

bool isMimallocIntegrationDetected() { return g_integrationDetected; }

const MimallocOption* getMimallocOptions(size_t* count) {
  if (count != nullptr) *count = kOptionCount;
  return kOptions;
}

void describeMimallocSettings() {
  // Registered before any option is touched, so allocator messages caused by the steps below go to
  // the log.
  mi::mi_register_output(&allocatorMessage, nullptr);
  if (!g_integrationDetected) {
    FLOG_FMT(DFLog::Mimalloc, FLog::LogSeverity::Critical,
             "[DFLog::Mimalloc] Mimalloc integration is NOT detected");
    ZVT::crash(ZVT::CrashType::HardAssert,
               "Expect to have mimalloc working, but it was not detected!");
  }
  FLOG_FMT(DFLog::Mimalloc, FLog::LogSeverity::Critical,
           "[DFLog::Mimalloc] Mimalloc integration detected, settings:");
  for (size_t i = 0; i < kOptionCount; ++i) {
    const MimallocOption& option = kOptions[i];
    // Options the mimalloc in use does not have are neither set nor shown.
    if (option.libraryIndex < 0 || option.libraryIndex >= mi::mi_option_count()) continue;
    // A value of -1 leaves the option alone and logs the allocator's current value; other values,
    // including negatives such as -2, are applied, except for the last option.
    const int32_t value = option.flag->get();
    // The last option is set for every non-negative value.
    const bool set = i + 1 == kOptionCount ? value >= 0 : value != -1;
    if (set) {
      FLOG_FMT(DFLog::Mimalloc, FLog::LogSeverity::Critical, "[DFLog::Mimalloc] mi_option_{}={}",
               option.name, value);
      mi::mi_option_set(option.libraryIndex, value);
    } else {
      FLOG_FMT(DFLog::Mimalloc, FLog::LogSeverity::Info, "[DFLog::Mimalloc] mi_option_{}={}",
               option.name, mi::mi_option_get(option.libraryIndex));
    }
  }
}

// --- Thread caches
// --------------------------------------------------------------------------------

void initializeThreadCache(std::string name) {
  if (TVQ::this_thread::isRoutine()) return;
  ThreadCacheState* state = getThreadCacheState();
  // Logged before the store, so init shows the earlier state; a 1 here means the thread was
  // already initialized.
  FLOG_FMT(DFLog::MemoryLifetime, FLog::LogSeverity::Warning,
           "[DFLog::MemoryLifetime] initializeThreadCache ({}): {}, init={}", name,
           detail::lifetimeThreadId(), static_cast<int>(state->initialized));
  state->initialized = 1;
  if (detail::flagsLoaded() && FFlag::MiCollectOnThreadIdle.get())
    mi::mi_thread_set_in_threadpool();
}

void destroyThreadCache(std::string name) {
  if (TVQ::this_thread::isRoutine()) return;
  ThreadCacheState* state = getThreadCacheState();
  FLOG_FMT(DFLog::MemoryLifetime, FLog::LogSeverity::Warning,
           "[DFLog::MemoryLifetime] destroyThreadCache ({}): id={}, init={}", name,
           detail::lifetimeThreadId(), static_cast<int>(state->initialized));
  // Only the marker is reset; the thread-pool setting made by initializeThreadCache stays in
  // place.
  state->initialized = 0;
}

// Unlike initializeThreadCache, this has no routine check and never marks the thread as part of a
// thread pool.
void initializeThreadCacheMainThread() {
  ThreadCacheState* state = getThreadCacheState();
  FLOG_FMT(DFLog::MemoryLifetime, FLog::LogSeverity::Warning,
           "[DFLog::MemoryLifetime] initializeThreadCacheMainThread: id={}, init={}",
           detail::lifetimeThreadId(), static_cast<int>(state->initialized));
  state->initialized = 1;
}

ThreadCacheState* getThreadCacheState() { return threadCacheState(); }

size_t getPageSize() {
  static const size_t pageSize = platform::pageSize();
  return pageSize;
}

namespace detail {

uint64_t lifetimeThreadId() {
  const uint64_t h = platform::currentThread();
  // Folding the high half into the low one and multiplying by an odd constant modulo 2^64 are both
  // reversible, so different thread values give different ids.
  return (h ^ (h >> 32)) * 0x9E3779B97F4A7C15ull;
}

// With both times at 0, the next request is not held back by a recent walk and no snapshot counts
// as fresh. The stored totals and the in-progress flag are left as they are.
void resetHeapWalkState() {
  g_lastWalkMs.store(0, std::memory_order_relaxed);
  g_lastSnapshot.store(0.0, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace ZVT::Memory
