/*
 * Keeps a ring of 64-bit entries per registered thread, plus one shared GPU ring, and resizes the
 * weighted rings to fit a memory budget. A thread registers to get a slot in the table; timer
 * enters and leaves then append through putWords(), which allocates the ring at its first entry
 * and drops entries instead of blocking on a resize. Budget changes are recorded as a request with
 * a generation number, applied at once if no buffer exists, otherwise by repeated calls to
 * MicroProfileApplyMemoryTarget(). Writers and the resizer meet only through atomics: a busy byte
 * per log, a label writer count and a three-valued gate; the rest of the target state changes
 * under the recursive profiler mutex.
 */
#include "profiler/core/thread_log.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/tvq_lock.h"
#include "platform/os_thread.h"
#include "profiler/core/labels.h"

ZVT_FSTRING(KzThreadBufferOverrides, "")
ZVT_FFLAG(MicroProfilerThreadLogMemoryTarget, false)
ZVT_FFLAG(MicroProfilerLabelBufferMemoryTarget, false)
ZVT_FFLAG(MicroProfilerStreamDefaultMemoryBudget, false)
ZVT_FFLAG(LibKzEnabledOne, false)
ZVT_FINT(MicroProfilerMemoryTargetMaximumMB, 0)
ZVT_FINT(MicroProfilerThreadLogMinimumBaseBufferKB, 64)

namespace ZVT::Profiler::Core {

// Capacities count 8-byte entries, not bytes: 16384 entries are a 128 KiB ring and 262144 are 2
// MiB. The normal class and unknown values share the default branch.
uint32_t threadLogDefaultCapacity(int sizeClass) {
  switch (sizeClass) {
    case kThreadLogMini:
      return 16384;
    case kThreadLogSmall:
      return 32768;
    case kThreadLogLarge:
      return 1048576;
    default:
      return 262144;
  }
}

// Shares of the memory budget, relative to 16 for a normal log: a large log weighs as much as four
// normal ones, a mini log a sixteenth of one. Weight 0 is not given here; it marks the GPU log,
// which the memory target leaves alone.
uint8_t threadLogWeight(int sizeClass) {
  switch (sizeClass) {
    case kThreadLogMini:
      return 1;
    case kThreadLogSmall:
      return 4;
    case kThreadLogLarge:
      return 64;
    default:
      return 16;
  }
}

namespace {

// Matches the default capacity of a normal log, so with no budget in force the computed unit
// equals the built-in size.
constexpr uint32_t kNormalEntries = 262144;
// A multiple of 16 just below 2^30. The heaviest weight, 64, turns it into 4294967232 entries,
// which still fits the 32-bit capacity.
constexpr uint32_t kLargestUnit = 1073741808;
constexpr uint32_t kDefaultBudgetMB = 20;
constexpr uint32_t kLabelSmallBytes = 4u << 20;
constexpr uint32_t kLabelGrowthBytes = 12u << 20;

struct PendingRelease {
  void* block;
  size_t bytes;
};

struct BufferOverride {
  const char* name;  // into the kept flag text
  uint32_t length;
  int sizeClass;
  bool prefix;
};

// The budget request and the progress of the resize that carries it out. A resize can span several
// calls, so the locks gathered so far live here and not on a stack. The plain fields belong to the
// profiler mutex; the atomics are also read by writers that do not hold it.
struct TargetState {
  MemoryTargetRequest request;
  bool requested;
  bool streamBudget;
  bool resizing;
  bool applied;
  // Set by a request and cleared once that request is dealt with, including when a resize gives up
  // for lack of memory.
  bool changePending;
  bool computed;  // whether the gate was worked out from the flags
  // Goes up by one per request. Work is outstanding exactly while it differs from
  // appliedGeneration.
  uint64_t requestGeneration;
  uint64_t appliedGeneration;
  // Meaningful only while `applied` is set; new logs take their capacity from it.
  uint32_t appliedUnit;
  uint32_t appliedLabelBytes;
  // Logs whose busy byte the resizer holds, in no particular order. These are slot addresses, so a
  // log that unregisters must be removed before its slot is used again.
  MicroProfileThreadLog* locked[kMaxThreadLogs];
  uint32_t lockedCount;
  std::atomic<uint8_t> gate;     // 0 off, 1 in force, 2 resizing
  std::atomic<bool> offForGood;  // worked out, and the gate stays 0
  std::atomic<bool> labelTarget;
  std::atomic<uint32_t> labelWriters;
};

// The logs, their table and what belongs to them. Slots and the table
// change only under the profiler mutex.
struct ThreadLogs {
  MicroProfileThreadLog logs[kMaxThreadLogs];
  MicroProfileThreadLog* table[kMaxThreadLogs];
  std::atomic<MicroProfileThreadLog*> gpuLog;
  std::atomic<uint32_t> serial;
  PendingRelease pending[kPendingReleases];
  uint32_t pendingCount;
  bool overridesParsed;  // see bufferOverrides()
  TargetState target;
  // These hooks are null until MicroProfileSetGpuHooks() stores them, so each use loads the
  // pointer once and tests that copy.
  std::atomic<int32_t (*)(void*)> gpuInsert;
  std::atomic<uint64_t (*)(int32_t)> gpuGetTimeStamp;
  std::atomic<int32_t (*)()> gpuFlip;
  std::atomic<bool (*)(int64_t*, int64_t*)> gpuTickReference;
  std::atomic<void (*)(void*, void*)> gpuShutdown;
  // The GPU log has a writer per thread issuing GPU timers: they take
  // turns on this byte for the few words of one entry.
  std::atomic<uint8_t> gpuWriter;
};

constinit ThreadLogs gLogs{};

// The hosting OS thread's log: a plain thread-local is the OS thread's, so
// kernel routines running on it share it.
constinit thread_local MicroProfileThreadLog* t_threadLog = nullptr;

MicroProfileState& logsState() { return *MicroProfileGetState(); }

// The thread-buffer overrides, parsed once the flags are loaded; the names
// point into the kept text. Under the profiler mutex; kept for the exit,
// when threads may still register.
struct BufferOverrides {
  std::string text;
  std::vector<BufferOverride> entries;
};
BufferOverrides& bufferOverrides() {
  static BufferOverrides* const parsed = new BufferOverrides;
  return *parsed;
}

void addMemoryUsed(size_t bytes) {
  logsState().memoryUsed.fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
}
// Must be given the same byte count that was added for the block, which is why a ring's capacity
// and its buffer change together.
void subtractMemoryUsed(size_t bytes) {
  logsState().memoryUsed.fetch_sub(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
}

size_t ringBytes(uint32_t capacity) { return size_t{capacity} * sizeof(uint64_t); }

// Takes the right to write `log` for one entry: false when the entry must
// be dropped. `taken` says whether the busy byte is to be released.
bool beginWrite(MicroProfileThreadLog* log, bool* taken) {
  *taken = false;
  if (log->isGpuLog) {
    while (gLogs.gpuWriter.exchange(1, std::memory_order_acquire) != 0) {
    }
    // `taken` stays false here because the GPU log uses the shared byte; endWrite() recognises
    // that case by isGpuLog.
    return true;
  }
  if (log->weight == 0) return true;
  // Once the flags have left the target off for good, no resize will ever
  // run. Until then the byte is taken even while the gate is 0: it turns
  // on under the mutex while writers are in flight, and the first resize
  // must find every one of them.
  if (gLogs.target.offForGood.load(std::memory_order_relaxed)) return true;
  // A byte that is already set, as lockLogs() leaves it during a resize, costs the entry. Waiting
  // would stall the timed thread for as long as the resize takes.
  if (log->busy.exchange(1, std::memory_order_acquire) != 0) return false;
  // The byte may have been won before the resizer came round to this log. Backing out once the
  // gate reads 2 keeps a busy thread from taking the byte again and again while the resizer tries
  // for it.
  if (gLogs.target.gate.load(std::memory_order_seq_cst) == 2) {
    log->busy.store(0, std::memory_order_release);
    return false;
  }
  *taken = true;
  return true;
}

void endWrite(MicroProfileThreadLog* log, bool taken) {
  if (log->isGpuLog) gLogs.gpuWriter.store(0, std::memory_order_release);
  if (taken) log->busy.store(0, std::memory_order_release);
}

// Allocates the ring on the first write, so a registered thread that logs nothing costs no ring.
// Call it only between beginWrite() and endWrite(): the capacity read here must not change before
// the buffer is stored. Returns null if no pages are to be had, and the next write tries again.
uint64_t* ringOf(MicroProfileThreadLog* log) {
  uint64_t* ring = log->buffer.load(std::memory_order_relaxed);
  if (ring != nullptr) return ring;
  const size_t bytes = ringBytes(log->capacity);
  ring = static_cast<uint64_t*>(TVQ::allocatePages(bytes));  // fresh pages are zero
  if (ring == nullptr) return nullptr;
  addMemoryUsed(bytes);
  log->buffer.store(ring, std::memory_order_release);
  return ring;
}

// Appends all `count` words or none, so a multi-word entry is never cut short. The room check
// comes before ringOf(), and both early exits must still release the write right.
bool putWords(MicroProfileThreadLog* log, const uint64_t* words, uint32_t count) {
  bool taken = false;
  if (!beginWrite(log, &taken)) return false;
  const uint32_t capacity = log->capacity;
  const uint32_t get = log->get.load(std::memory_order_relaxed);
  const uint32_t put = log->put.load(std::memory_order_relaxed);
  // Both positions are below the capacity, so the ring's use and the wrap
  // need no division: a scope writes an entry at its enter and its leave.
  const uint32_t used = put >= get ? put - get : put + capacity - get;
  // One slot always stays free, so equal positions can only mean an empty ring. With capacity 16,
  // get 10 and put 4, 4 + 16 - 10 = 10 slots are used and 6 remain: five words fit, six are
  // refused.
  if (count >= capacity - used) {
    // Every dropping writer would otherwise store to the line the enters
    // read their group mask from.
    std::atomic<uint32_t>& overflow = logsState().overflowIndicator;
    if (overflow.load(std::memory_order_relaxed) != 100)
      overflow.store(100, std::memory_order_relaxed);
    endWrite(log, taken);
    return false;
  }
  uint64_t* ring = ringOf(log);
  if (ring == nullptr) {
    endWrite(log, taken);
    return false;
  }
  uint32_t position = put;
  for (uint32_t i = 0; i < count; ++i) {
    ring[position] = words[i];
    if (++position == capacity) position = 0;
  }
  // Published with release after the words are stored, so a reader that acquires this position
  // also sees the entries before it.
  log->put.store(position, std::memory_order_release);
  endWrite(log, taken);
  return true;
}

// --- BufferOverrides ---------------------------------------------------------------------

int classOfWord(const char* word, size_t length) {
  static const struct {
    const char* word;
    int sizeClass;
  } kWords[] = {{"MINI", kThreadLogMini},
                {"SMALL", kThreadLogSmall},
                {"NORMAL", kThreadLogNormal},
                {"LARGE", kThreadLogLarge}};
  for (const auto& w : kWords) {
    if (std::strlen(w.word) == length && std::memcmp(w.word, word, length) == 0) return w.sizeClass;
  }
  return kThreadLogNormal;
}

// Reads "name,CLASS" pairs separated by semicolons, where a trailing '*' makes the name a prefix:
// "Net*,SMALL;Main,LARGE" gives the prefix "Net" and the exact name "Main". The entries point into
// `text`, which must outlive them unchanged.
void parseOverrides(const char* text, std::vector<BufferOverride>* out) {
  const char* p = text;
  while (*p != '\0') {
    const char* end = std::strchr(p, ';');
    if (end == nullptr) end = p + std::strlen(p);
    const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    // An item without a comma ends the parse: items before it are kept, and everything after it is
    // ignored.
    if (comma == nullptr) break;
    BufferOverride entry{p, static_cast<uint32_t>(comma - p),
                         classOfWord(comma + 1, static_cast<size_t>(end - comma - 1)), false};
    if (entry.length > 0 && entry.name[entry.length - 1] == '*') {
      entry.prefix = true;
      // The star is cut from the length, so a bare "*" becomes an empty prefix that matches every
      // name.
      entry.length -= 1;
    }
    out->push_back(entry);
    if (*end == '\0') break;
    p = end + 1;
  }
}

// The first matching entry wins, so a specific name has to stand before a prefix that also covers
// it. Returns -1 when none matches, which leaves the caller's class in place.
int matchOverride(const std::vector<BufferOverride>& overrides, const char* name) {
  const size_t length = std::strlen(name);
  for (const BufferOverride& entry : overrides) {
    const bool match =
        entry.prefix ? length >= entry.length && std::memcmp(name, entry.name, entry.length) == 0
                     : length == entry.length && std::memcmp(name, entry.name, entry.length) == 0;
    if (match) return entry.sizeClass;
  }
  return -1;
}

// --- Memory target -----------------------------------------------------------------

TargetState& targetState() { return gLogs.target; }

// Works the gate out from the flags once, under the mutex. Before the flags are loaded it answers
// false without latching, so a later call can still turn the target on. It stays true during a
// resize, since gate value 2 also counts as on.
bool targetUsable() {
  TargetState& t = targetState();
  if (!t.computed) {
    if (!Flag::areFlagsLoaded()) return false;
    t.computed = true;
    if (FFlag::MicroProfilerThreadLogMemoryTarget.get() && FFlag::LibKzEnabledOne.get()) {
      t.labelTarget.store(FFlag::MicroProfilerLabelBufferMemoryTarget.get(),
                          std::memory_order_relaxed);
      t.gate.store(1, std::memory_order_seq_cst);
    } else {
      t.offForGood.store(true, std::memory_order_relaxed);
    }
  }
  return t.gate.load(std::memory_order_relaxed) != 0;
}

uint32_t minimumEntries() {
  return memoryTargetMinimum(FInt::MicroProfilerThreadLogMinimumBaseBufferKB.get());
}

// The GPU log adds nothing because its weight is 0. The sum follows the registered threads, so the
// same budget gives a different unit after a thread comes or goes.
uint32_t weightSum() {
  uint32_t sum = 0;
  for (MicroProfileThreadLog* log : gLogs.table) {
    if (log != nullptr) sum += log->weight;
  }
  return sum;
}

uint32_t currentUnit() {
  return memoryTargetNormalCapacity(targetState().request, weightSum(), minimumEntries());
}

bool labelTargetOn() { return targetState().labelTarget.load(std::memory_order_relaxed); }

bool anyWeightedBuffer() {
  for (MicroProfileThreadLog* log : gLogs.table) {
    if (log != nullptr && log->weight != 0 && log->buffer.load(std::memory_order_relaxed))
      return true;
  }
  return false;
}

// Tells the resizer's own busy byte from one held by a writer; the byte itself looks the same in
// both cases.
bool isLocked(const MicroProfileThreadLog* log) {
  const TargetState& t = targetState();
  return std::find(t.locked, t.locked + t.lockedCount, log) != t.locked + t.lockedCount;
}

// Takes the busy byte of every weighted log not locked yet; false when some
// writer holds one.
bool lockLogs() {
  TargetState& t = targetState();
  bool all = true;
  for (MicroProfileThreadLog* log : gLogs.table) {
    if (log == nullptr || log->weight == 0 || isLocked(log)) continue;
    if (log->busy.exchange(1, std::memory_order_acquire) == 0) {
      t.locked[t.lockedCount++] = log;
    } else {
      all = false;
    }
  }
  return all;
}

// Ends a resize, whether it was carried out or given up. Bytes are released before the gate
// reopens; a writer that slips in between sees 2 and backs out.
void finishResize() {
  TargetState& t = targetState();
  for (uint32_t i = 0; i < t.lockedCount; ++i)
    t.locked[i]->busy.store(0, std::memory_order_release);
  t.lockedCount = 0;
  t.resizing = false;
  t.gate.store(1, std::memory_order_seq_cst);
  // Covers requests that arrived while the resize was waiting too, because the unit is worked out
  // from the latest request after the locks are won.
  t.appliedGeneration = t.requestGeneration;
  // Dropping the buffers is a one-time order; left set, it would make the next request throw away
  // its rings as well.
  t.request.force = 0;
  t.changePending = false;
}

void recordApplied(uint32_t unit, uint32_t labelBytes) {
  TargetState& t = targetState();
  t.appliedUnit = unit;
  t.appliedLabelBytes = labelBytes;
  t.applied = true;
}

uint32_t labelBytesFor(uint32_t unit) {
  return labelTargetOn() ? memoryTargetLabelBytes(unit, minimumEntries())
                         : kLabelBufferDefaultBytes;
}

void clearFlipScratch(MicroProfileThreadLog* log) {
  log->flipStack = FlipStack{};
  std::memset(log->groupTotals, 0, sizeof log->groupTotals);
}

}  // namespace

// --- Request rules and formulas ----------------------------------------------------

void memoryTargetSet(MemoryTargetRequest* request, int32_t megabytes, int32_t maximumMB) {
  const uint32_t maximum = maximumMB <= 0 ? 1024u : static_cast<uint32_t>(maximumMB);
  if (megabytes < 0) {
    request->mode = 3;
    request->megabytes = 0;
  } else if (megabytes > 0) {
    request->mode = 2;
    request->megabytes = std::min(static_cast<uint32_t>(megabytes), maximum);
  } else {
    request->mode = 0;
    request->megabytes = 0;
  }
  request->force = megabytes == 0 ? !request->floor : 0;
}

void memoryTargetUseDefault(MemoryTargetRequest* request) {
  request->mode = 1;
  request->megabytes = kDefaultBudgetMB;
  request->force = 0;
}

// Keeps the unit from going below the normal size. Neither setting nor clearing a target removes
// the floor again.
void memoryTargetSetFloor(MemoryTargetRequest* request) { request->floor = 1; }

void memoryTargetClear(MemoryTargetRequest* request) {
  request->mode = 0;
  request->megabytes = 0;
  request->force = !request->floor;
}

// Converts kilobytes to 8-byte entries, 128 to the kilobyte: 64 KB gives 8192 entries. Negative
// input counts as 0, and the 64-bit product keeps large values from wrapping before the cap.
uint32_t memoryTargetMinimum(int32_t minimumKB) {
  const uint64_t kb = minimumKB < 0 ? 0 : static_cast<uint64_t>(minimumKB);
  return static_cast<uint32_t>(std::min<uint64_t>(kb * 128, kLargestUnit));
}

// Computes the capacity of a weight-16 log, from which the others are scaled. For 20 MB and one
// normal plus one small log, the weights sum to 20 and 20971520 * 2 / 20 gives 2097152 entries, or
// 16 MiB; the small log's quarter of that is the remaining 4 MiB.
uint32_t memoryTargetNormalCapacity(const MemoryTargetRequest& request, uint32_t weightSum,
                                    uint32_t minimum) {
  if (request.mode == 0 || request.mode == 3) return kNormalEntries;
  // With no weighted log yet, the budget is worked out as if for one normal log, which also avoids
  // a division by zero.
  const uint64_t sum = weightSum == 0 ? 16 : weightSum;
  const uint64_t bytes =
      std::min<uint64_t>(uint64_t{request.megabytes} * 1048576, 4294967295u) & ~uint64_t{7};
  // Bytes / 8 entries times 16 / sum shortens to bytes * 2 / sum. The result is rounded down to a
  // multiple of 16, so that even weight 1 divides it without a remainder.
  uint64_t unit = std::max<uint64_t>(bytes * 2 / sum, 32) & ~uint64_t{15};
  // The minimum wins over the budget, so many threads under a small budget can together use more
  // than was asked for.
  unit = std::max<uint64_t>(unit, minimum);
  if (request.floor && unit <= kNormalEntries) unit = kNormalEntries;
  return static_cast<uint32_t>(std::min<uint64_t>(unit, kLargestUnit));
}

// Scales the unit by weight / 16: with a unit of 262144, weight 1 gets 16384 entries and weight 64
// gets 1048576. At least 2 entries are needed, because one slot of a ring stays free.
uint32_t memoryTargetLogCapacity(uint8_t weight, uint32_t unit) {
  return static_cast<uint32_t>(std::max<uint64_t>(uint64_t{weight} * unit / 16, 2));
}

// Grows the label buffer in a straight line from 4 MiB at the minimum unit towards 16 MiB at the
// normal one. With a minimum of 8192, a unit of 135168 lies halfway and gives 4 + 6 = 10 MiB. The
// first test also keeps the divisor above zero.
uint32_t memoryTargetLabelBytes(uint32_t unit, uint32_t minimum) {
  if (unit > kNormalEntries - 1 || minimum > kNormalEntries - 1) return kLabelBufferDefaultBytes;
  if (unit <= minimum) return kLabelSmallBytes;
  return kLabelSmallBytes + static_cast<uint32_t>(uint64_t{unit - minimum} * kLabelGrowthBytes /
                                                  (kNormalEntries - minimum));
}

}  // namespace ZVT::Profiler::Core

using namespace ZVT::Profiler::Core;

// --- Writing ---------------------------------------------------------------------------

bool MicroProfileLogPut(MicroProfileThreadLog* log, uint64_t entry) {
  return putWords(log, &entry, 1);
}

bool MicroProfileLogPutWords(MicroProfileThreadLog* log, const uint64_t* words, uint32_t count) {
  return count != 0 && putWords(log, words, count);
}

// --- The calling thread's log ----------------------------------------------------------

MicroProfileThreadLog** MicroProfileGetThreadLogSlot() { return &t_threadLog; }
MicroProfileThreadLog* MicroProfileGetCurrentThreadLog() { return t_threadLog; }
void MicroProfileSetCurrentThreadLog(MicroProfileThreadLog* log) { t_threadLog = log; }

// The first load is the fast path without the mutex. Before initialisation it finds null, runs the
// initialisation that makes the log, and loads again.
MicroProfileThreadLog* MicroProfileGetGpuLog() {
  MicroProfileThreadLog* log = gLogs.gpuLog.load(std::memory_order_acquire);
  if (log != nullptr) return log;
  MicroProfileInit();
  return gLogs.gpuLog.load(std::memory_order_acquire);
}

// Hands out the live table, not a copy. Slots change under the profiler mutex, so hold it while
// walking them.
MicroProfileThreadLog* const* MicroProfileThreadLogs() { return gLogs.table; }

uint32_t MicroProfileThreadLogSerial() { return gLogs.serial.load(std::memory_order_relaxed); }

// --- Registration ------------------------------------------------------------------------

MicroProfileThreadLog* MicroProfileCreateThreadLog(const char* name, int sizeClass) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  uint32_t slot = 0;
  while (slot < kMaxThreadLogs && gLogs.table[slot] != nullptr) ++slot;
  if (slot == kMaxThreadLogs) return nullptr;
  // Building the log afresh in place clears what an earlier owner of the slot left behind:
  // positions, buffer pointer and busy byte.
  MicroProfileThreadLog* log = new (&gLogs.logs[slot]) MicroProfileThreadLog{};
  log->slot = slot;
  std::snprintf(log->name, sizeof log->name, "%s", name != nullptr ? name : "");
  log->threadId = static_cast<uint64_t>(ZVT::platform::currentThreadOsId());
  log->serial = gLogs.serial.fetch_add(1, std::memory_order_relaxed) + 1;
  log->gpuTimersAllowed = 1;
  log->weight = threadLogWeight(sizeClass);
  const TargetState& t = targetState();
  // Once a target has been applied, a new log starts at its scaled size. It is not fitted into the
  // budget by shrinking the others; that waits for the next request.
  log->capacity = t.gate.load(std::memory_order_relaxed) != 0 && t.applied
                      ? memoryTargetLogCapacity(log->weight, t.appliedUnit)
                      : threadLogDefaultCapacity(sizeClass);
  gLogs.table[slot] = log;
  return log;
}

// Makes the "GPU" log; the profiler's initialisation calls it once.
void MicroProfileInitThreadLogs() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  if (gLogs.gpuLog.load(std::memory_order_relaxed) != nullptr) return;
  MicroProfileThreadLog* log = MicroProfileCreateThreadLog("GPU", kThreadLogLarge);
  // Weight 0 takes the log out of the budget, the busy-byte protocol and resizing, so its capacity
  // stays as created.
  log->weight = 0;
  log->threadId = 0;
  log->isGpuLog = 1;
  // Stored last and with release, because MicroProfileGetGpuLog() reads it without the mutex and
  // must find the fields above already set.
  gLogs.gpuLog.store(log, std::memory_order_release);
}

// Gives the calling thread a log, with a matching override taking precedence over the class passed
// in. A thread that already has one keeps it, whatever the new name or class. If the table is full
// the thread stays without a log, and its timer calls then do nothing.
void MicroProfileRegisterThread(const char* name, int sizeClass) {
  MicroProfileInit();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  if (name == nullptr) {
    name = "<Unknown>";
    sizeClass = kThreadLogMini;
  }
  // Parsing waits for the flags; latching overridesParsed any earlier would fix the overrides at
  // their value before loading.
  if (Flag::areFlagsLoaded()) {
    BufferOverrides& parsed = bufferOverrides();
    if (!gLogs.overridesParsed) {
      gLogs.overridesParsed = true;
      parsed.text = FString::KzThreadBufferOverrides.value();
      parseOverrides(parsed.text.c_str(), &parsed.entries);
    }
    const int chosen = matchOverride(parsed.entries, name);
    if (chosen >= 0) sizeClass = chosen;
  }
  if (t_threadLog == nullptr) t_threadLog = MicroProfileCreateThreadLog(name, sizeClass);
}

namespace {

// Takes ownership of the block. It leaves the memory count at once, though its pages may stay
// mapped until MicroProfileFreePendingReleases(). Null is normal here: the thread never wrote.
void releaseBuffer(void* block, size_t bytes) {
  if (block == nullptr) return;
  subtractMemoryUsed(bytes);
  if (gLogs.pendingCount < kPendingReleases) {
    gLogs.pending[gLogs.pendingCount++] = PendingRelease{block, bytes};
  } else {
    // No room to wait for the flip: nobody reads a released log's buffer
    // outside the mutex, which the caller holds, so it goes now rather
    // than leaking.
    TVQ::freePages(block, bytes);
  }
}

}  // namespace

void MicroProfileUnregisterThread() {
  MicroProfileInit();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  MicroProfileThreadLog* log = t_threadLog;
  if (log == nullptr) return;
  TargetState& t = targetState();
  MicroProfileThreadLog** lockedEnd = t.locked + t.lockedCount;
  MicroProfileThreadLog** found = std::find(t.locked, lockedEnd, log);
  // A resize in progress holds this log. The next thread's log may be built at the same address,
  // and with the stale entry left in, isLocked() would report it as locked although its busy byte
  // is free.
  if (found != lockedEnd) {
    *found = t.locked[--t.lockedCount];
    log->busy.store(0, std::memory_order_relaxed);
  }
  gLogs.table[log->slot] = nullptr;
  MicroProfileResetFramePositions(log->slot);
  // The capacity still describes the buffer here, because a resize changes both in one step under
  // this mutex.
  releaseBuffer(log->buffer.exchange(nullptr, std::memory_order_relaxed), ringBytes(log->capacity));
  releaseBuffer(std::exchange(log->gpuBuffer, nullptr), kGpuStagingBytes);
  t_threadLog = nullptr;
}

void MicroProfileFreePendingReleases() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  for (uint32_t i = 0; i < gLogs.pendingCount; ++i)
    TVQ::freePages(gLogs.pending[i].block, gLogs.pending[i].bytes);
  gLogs.pendingCount = 0;
}

uint32_t MicroProfilePendingReleaseCount() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  return gLogs.pendingCount;
}

// Parses the given text on its own, without touching the kept overrides. Returns the size class,
// or -1 if no entry matches.
int MicroProfileMatchThreadBufferOverride(const char* overrides, const char* name) {
  std::vector<BufferOverride> parsed;
  parseOverrides(overrides, &parsed);
  return matchOverride(parsed, name);
}

// Makes the next registration read the flag again; existing logs keep their size. The entries go
// first, since they point into the text.
void MicroProfileResetThreadBufferOverrides() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  bufferOverrides().entries.clear();
  bufferOverrides().text.clear();
  gLogs.overridesParsed = false;
}

// --- Writers -------------------------------------------------------------------------------

int64_t MicroProfileEnter(MicroProfileTimerToken token, int64_t tick) {
  MicroProfileState& s = logsState();
  const uint64_t groupBit = tokenGroupMask(token);
  if ((groupBit & s.activeGroupMask.load(std::memory_order_relaxed)) == 0) return -1;
  MicroProfileThreadLog* log = t_threadLog;
  if (log == nullptr) return -1;
  if (tick == -1) tick = static_cast<int64_t>(MicroProfileTick());
  const uint64_t index = tokenTimerIndex(token) + 1;
  if ((groupBit & s.gpuGroupMask.load(std::memory_order_relaxed)) == 0) {
    if (s.collecting.load(std::memory_order_relaxed) != 0)
      MicroProfileLogPut(log, makeLogEntry(kEntryTypeEnter, index, static_cast<uint64_t>(tick)));
    // Returned even when nothing was logged, so the scope still counts as entered and its leave
    // runs.
    return tick;
  }
  if (!log->gpuTimersAllowed) return -1;
  auto insert = gLogs.gpuInsert.load(std::memory_order_acquire);
  if (insert == nullptr) return -1;
  const int32_t query = insert(log->gpuContext);
  if (query == -1) return -1;
  if (s.collecting.load(std::memory_order_relaxed) == 0) return 0;
  const uint64_t words[2] = {
      makeLogEntry(kEntryTypeEnter, index, static_cast<uint32_t>(query)),
      makeLogEntry(kEntryTypeGpuTimestamp, log->slot + 1, static_cast<uint64_t>(tick))};
  // Both words go in one call. Written separately, another thread's GPU entry could land between
  // the timer and the CPU tick that belongs to it.
  MicroProfileLogPutWords(MicroProfileGetGpuLog(), words, 2);
  return 0;
}

// Does nothing after an enter that returned -1. The active groups are deliberately not tested
// again: a group switched off inside the scope still gets the leave that closes its enter.
void MicroProfileLeave(MicroProfileTimerToken token, int64_t enterTick, int64_t tick) {
  if (enterTick == -1) return;
  MicroProfileThreadLog* log = t_threadLog;
  if (log == nullptr) return;
  MicroProfileState& s = logsState();
  if (tick == -1) tick = static_cast<int64_t>(MicroProfileTick());
  const uint64_t index = tokenTimerIndex(token) + 1;
  const bool collecting = s.collecting.load(std::memory_order_relaxed) != 0;
  if ((tokenGroupMask(token) & s.gpuGroupMask.load(std::memory_order_relaxed)) == 0) {
    if (collecting)
      MicroProfileLogPut(log, makeLogEntry(kEntryTypeLeave, index, static_cast<uint64_t>(tick)));
    return;
  }
  if (!log->gpuTimersAllowed) return;
  auto insert = gLogs.gpuInsert.load(std::memory_order_acquire);
  // Unlike in the enter, a failed query does not stop the entry; -1 is logged, so that an enter
  // already in the log keeps its partner.
  const int32_t query = insert != nullptr ? insert(log->gpuContext) : -1;
  if (!collecting) return;
  const uint64_t words[2] = {
      makeLogEntry(kEntryTypeLeave, index, static_cast<uint64_t>(static_cast<int64_t>(query))),
      makeLogEntry(kEntryTypeGpuTimestamp, log->slot + 1, static_cast<uint64_t>(tick))};
  MicroProfileLogPutWords(MicroProfileGetGpuLog(), words, 2);
}

// Each of the eight meta counters has its own column flag from bit 8 up: index 3 is logged only if
// bit 11 is set, and as index 4. GPU counts go to the shared log, others to the calling thread's.
void MicroProfileMetaUpdate(uint32_t index, uint32_t count, uint32_t tokenType) {
  if (index >= 8) return;
  const uint32_t flags = logsState().effectiveColumnFlags.load(std::memory_order_relaxed);
  if ((flags & (1u << (8 + index))) == 0) return;
  MicroProfileThreadLog* log = tokenType == kGpu ? MicroProfileGetGpuLog() : t_threadLog;
  if (log == nullptr) return;
  MicroProfileLogPut(log, makeLogEntry(kEntryTypeMeta, index + 1, count));
}

uint32_t MicroProfileGetThreadLogCapacity(const MicroProfileThreadLog* log) {
  return log->capacity;
}

// Cuts the span from start to end into pieces that do not wrap; note that `end` is the first
// argument. With capacity 16, start 12 and end 3 it gives 12 to 16 and 0 to 3, ends excluded.
// Equal positions give 0 ranges, in line with the ring never being completely full.
uint32_t MicroProfileSplitRange(uint32_t end, uint32_t start, MicroProfileRange ranges[2],
                                uint32_t capacity) {
  if (start < end) {
    ranges[0] = {start, end};
    return 1;
  }
  if (start > end) {
    ranges[0] = {start, capacity};
    ranges[1] = {0, end};
    return 2;
  }
  return 0;
}

// --- GPU -------------------------------------------------------------------------------------

void MicroProfileSetThreadGpuTimers(bool value) {
  if (MicroProfileThreadLog* log = t_threadLog) log->gpuTimersAllowed = value ? 1 : 0;
}

void MicroProfileSetThreadGpuContext(void* context) {
  if (MicroProfileThreadLog* log = t_threadLog) log->gpuContext = context;
}

void MicroProfileGpuBegin(void* context) {
  MicroProfileThreadLog* log = t_threadLog;
  if (log == nullptr) return;
  log->gpuContext = context;
  log->gpuSubmitStart = log->gpuPut;
  log->gpuOpen = 1;
}

// Packs the span staged since MicroProfileGpuBegin(): the end in bits 0 to 23, the start in 24 to
// 47, the slot from 48 up. Slot 2 with start 5 and put 9 gives (2 << 48) | (5 << 24) | 9. Without
// a log it returns 0, which MicroProfileGpuSubmit() ignores.
uint64_t MicroProfileGpuEnd() {
  MicroProfileThreadLog* log = t_threadLog;
  if (log == nullptr) return 0;
  const uint64_t packed =
      uint64_t{log->gpuPut} | (uint64_t{log->gpuSubmitStart} << 24) | (uint64_t{log->slot} << 48);
  log->gpuContext = nullptr;
  log->gpuSubmitStart = log->gpuPut;
  log->gpuOpen = 0;
  return packed;
}

// Copies a staged span into the GPU log. The slot travels inside the value, so the submitting
// thread need not be the one that recorded. The end is excluded: start 5 and end 9 copy entries 5
// to 8.
void MicroProfileGpuSubmit(uint64_t packed) {
  if (packed == 0) return;
  const uint32_t slot = static_cast<uint32_t>(packed >> 48);
  const uint32_t start = static_cast<uint32_t>((packed >> 24) & 0xFFFFFF);
  const uint32_t end = static_cast<uint32_t>(packed & 0xFFFFFF);
  if (slot >= kMaxThreadLogs) return;
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  MicroProfileThreadLog* log = gLogs.table[slot];
  // The recording thread may have unregistered since, and its staging buffer went with it.
  if (log == nullptr || log->gpuBuffer == nullptr) return;
  const uint32_t staged = kGpuStagingBytes / sizeof(uint64_t);
  MicroProfileThreadLog* gpu = MicroProfileGetGpuLog();
  for (uint32_t i = start; i < end && i < staged; ++i) MicroProfileLogPut(gpu, log->gpuBuffer[i]);
}

void MicroProfileSetGpuHooks(const MicroProfileGpuHooks& hooks) {
  gLogs.gpuInsert.store(hooks.insertTimeStamp, std::memory_order_release);
  gLogs.gpuGetTimeStamp.store(hooks.getTimeStamp, std::memory_order_release);
  gLogs.gpuFlip.store(hooks.flip, std::memory_order_release);
  gLogs.gpuTickReference.store(hooks.tickReference, std::memory_order_release);
  gLogs.gpuShutdown.store(hooks.shutdown, std::memory_order_release);
  logsState().gpuTicksPerSecondHook.store(hooks.ticksPerSecond, std::memory_order_release);
}

int32_t MicroProfileGpuInsertTimeStamp(void* context) {
  auto hook = gLogs.gpuInsert.load(std::memory_order_acquire);
  return hook != nullptr ? hook(context) : -1;
}

// Returns all ones when there is no answer: no hook is set, or the query is -1, the value a failed
// insert leaves in the log.
uint64_t MicroProfileGpuGetTimeStamp(int32_t query) {
  auto hook = gLogs.gpuGetTimeStamp.load(std::memory_order_acquire);
  return query != -1 && hook != nullptr ? hook(query) : ~uint64_t{0};
}

int32_t MicroProfileGpuFlip() {
  auto hook = gLogs.gpuFlip.load(std::memory_order_acquire);
  return hook != nullptr ? hook() : -1;
}

bool MicroProfileGpuTickReference(int64_t* cpu, int64_t* gpu) {
  auto hook = gLogs.gpuTickReference.load(std::memory_order_acquire);
  return hook != nullptr && hook(cpu, gpu);
}

void MicroProfileGpuShutdown(void* a, void* b) {
  auto hook = gLogs.gpuShutdown.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  hook(a, b);
  MicroProfileSetGpuHooks(MicroProfileGpuHooks{});
}

void MicroProfileShutdown(void* a, void* b) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  MicroProfileGpuShutdown(a, b);
}

// --- Memory target ---------------------------------------------------------------------------

bool MicroProfileMemoryTargetUsable() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  return targetUsable();
}

// Records that the request changed and applies it on the spot if no weighted ring or targeted
// label buffer exists. Otherwise, or when a writer interferes, changePending stays set and
// MicroProfileApplyMemoryTarget() does the work later.
void MicroProfileRequestMemoryTarget() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // Without the target no resize may ever shut the gate.
  if (!targetUsable()) return;
  TargetState& t = targetState();
  t.requestGeneration += 1;
  t.changePending = true;
  if (t.resizing || anyWeightedBuffer() || (labelTargetOn() && MicroProfileLabelBufferExists()))
    return;
  // Nothing holds a buffer yet: sizes change now, with the logs locked
  // against a writer that would allocate one meanwhile.
  t.gate.store(2, std::memory_order_seq_cst);
  // A label writer in flight may be making the label buffer right now.
  const bool locked =
      lockLogs() && !(labelTargetOn() && t.labelWriters.load(std::memory_order_seq_cst) != 0);
  // The buffers are checked again because a writer may have allocated its ring between the first
  // check and the closing of the gate.
  if (locked && !anyWeightedBuffer()) {
    const uint32_t unit = currentUnit();
    for (MicroProfileThreadLog* log : gLogs.table) {
      if (log != nullptr && log->weight != 0)
        log->capacity = memoryTargetLogCapacity(log->weight, unit);
    }
    const uint32_t labelBytes = labelBytesFor(unit);
    if (labelTargetOn() && !MicroProfileLabelBufferExists())
      MicroProfileReplaceLabelBuffer(nullptr, labelBytes);
    recordApplied(unit, labelBytes);
    finishResize();
    return;
  }
  // A writer got in first: the next flip applies it.
  for (uint32_t i = 0; i < t.lockedCount; ++i)
    t.locked[i]->busy.store(0, std::memory_order_release);
  t.lockedCount = 0;
  t.gate.store(1, std::memory_order_seq_cst);
}

// Returns false and stores nothing while the target is unusable, so a caller that asks before the
// flags are loaded has to ask again.
bool MicroProfileSetMemoryTarget(int32_t megabytes) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  if (!targetUsable()) return false;
  memoryTargetSet(&targetState().request, megabytes,
                  FInt::MicroProfilerMemoryTargetMaximumMB.get());
  targetState().requested = true;
  MicroProfileRequestMemoryTarget();
  return true;
}

// Applies the default budget only if no other target was chosen and the profiler is idle. True
// means the target is usable, not that the budget was set by this call.
bool MicroProfileSetDefaultMemoryTarget() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  if (!targetUsable()) return false;
  const MicroProfileState& s = logsState();
  // No capture stream runs in this system yet, so none is ever busy.
  if (targetState().request.mode == 0 && s.displayMode.load(std::memory_order_relaxed) == 0 &&
      s.activeGroupMask.load(std::memory_order_relaxed) == 0 &&
      s.enabled.load(std::memory_order_relaxed) == 0) {
    memoryTargetUseDefault(&targetState().request);
    targetState().requested = true;
    MicroProfileRequestMemoryTarget();
  }
  return true;
}

// Sets the floor even while no target is in force, so that a later one respects it. In mode 0 no
// resize is requested, since the unit is the normal size already.
bool MicroProfileUseStreamMemoryBudget() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  if (!Flag::areFlagsLoaded() || !FFlag::MicroProfilerStreamDefaultMemoryBudget.get()) return false;
  TargetState& t = targetState();
  t.requested = true;
  t.streamBudget = true;
  memoryTargetSetFloor(&t.request);
  if (t.request.mode != 0) MicroProfileRequestMemoryTarget();
  return true;
}

void MicroProfileClearMemoryTarget() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  memoryTargetClear(&targetState().request);
  targetState().requested = false;
  if (targetUsable()) MicroProfileRequestMemoryTarget();
}

bool MicroProfileIsMemoryTargetRequested() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  return targetState().requested;
}

bool MicroProfileIsMemoryTargetChangePending() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  return targetState().changePending;
}

bool MicroProfileIsStreamMemoryBudgetOn() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  return targetState().streamBudget;
}

// Carries a pending request through, over as many calls as it takes to win every writer's lock.
// True means a resize is waiting for writers or ended in this call, failure included; false means
// nothing needed resizing or the work was put off.
bool MicroProfileApplyMemoryTarget() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  TargetState& t = targetState();
  if (!targetUsable()) return false;
  const MicroProfileState& s = logsState();
  if (s.displayMode.load(std::memory_order_relaxed) != 0 && !t.request.floor) {
    memoryTargetSetFloor(&t.request);
    if (t.request.mode != 0) MicroProfileRequestMemoryTarget();
  }
  if (t.appliedGeneration == t.requestGeneration) return false;
  // A forced drop would throw away the entries, so it waits until the pending pause toggle has
  // gone. A resize already under way is not held up.
  if (!t.resizing && s.pauseToggleRequest.load(std::memory_order_relaxed) != 0 && t.request.force)
    return false;
  const bool force = t.request.force != 0;
  if (!t.resizing) {
    const uint32_t unit = currentUnit();
    const uint32_t labelBytes = labelBytesFor(unit);
    bool fits = true;
    for (MicroProfileThreadLog* log : gLogs.table) {
      if (log == nullptr || log->weight == 0) continue;
      // With force, a matching capacity is not enough: a log that still has a ring must go through
      // the resize to lose it.
      fits = fits && log->capacity == memoryTargetLogCapacity(log->weight, unit) &&
             (!force || log->buffer.load(std::memory_order_relaxed) == nullptr);
    }
    const bool labelFits = !labelTargetOn() || !MicroProfileLabelBufferExists() ||
                           MicroProfileLabelBufferBytes() == labelBytes;
    if (fits && labelFits) {
      recordApplied(unit, labelBytes);
      t.appliedGeneration = t.requestGeneration;
      t.request.force = 0;
      t.changePending = false;
      return false;
    }
    t.resizing = true;
    t.lockedCount = 0;
    t.gate.store(2, std::memory_order_seq_cst);
  }
  // Returning here leaves the gate at 2 and keeps the bytes already won. Writers drop entries
  // until a later call finishes.
  if (!lockLogs()) return true;
  if (labelTargetOn() && t.labelWriters.load(std::memory_order_seq_cst) != 0) return true;

  // Worked out again, because the request or the set of registered threads may have changed since
  // the call that shut the gate.
  const uint32_t unit = currentUnit();
  const uint32_t labelBytes = labelBytesFor(unit);
  const bool labelChanges = labelTargetOn() && MicroProfileLabelBufferExists() &&
                            (force || MicroProfileLabelBufferBytes() != labelBytes);
  // All new blocks are allocated before any old one is touched, so running out of memory part-way
  // can be undone. With force nothing is allocated: the pointers stay null, and the next write
  // makes a ring of the new size.
  char* newLabel = nullptr;
  uint64_t* newRings[kMaxThreadLogs] = {};
  bool failed = false;
  if (labelChanges && !force) {
    newLabel = MicroProfileAllocateLabelBuffer(labelBytes);
    failed = newLabel == nullptr;
  }
  for (uint32_t i = 0; i < kMaxThreadLogs && !failed && !force; ++i) {
    MicroProfileThreadLog* log = gLogs.table[i];
    if (log == nullptr || log->weight == 0 ||
        log->buffer.load(std::memory_order_relaxed) == nullptr)
      continue;
    const uint32_t capacity = memoryTargetLogCapacity(log->weight, unit);
    if (capacity == log->capacity) continue;
    newRings[i] = static_cast<uint64_t*>(TVQ::allocatePages(ringBytes(capacity)));
    failed = newRings[i] == nullptr;
  }
  if (failed) {
    for (uint32_t i = 0; i < kMaxThreadLogs; ++i) {
      // The table entry cannot be null here, because a new ring was made only for a registered log
      // and the mutex has been held since.
      if (newRings[i] != nullptr)
        TVQ::freePages(newRings[i],
                       ringBytes(memoryTargetLogCapacity(gLogs.table[i]->weight, unit)));
    }
    if (newLabel != nullptr) MicroProfileFreeLabelBuffer(newLabel);
    // The old buffers and capacities stay in use. The request counts as dealt with, so it is not
    // tried again until someone makes a new one.
    finishResize();
    return true;
  }
  for (uint32_t i = 0; i < kMaxThreadLogs; ++i) {
    MicroProfileThreadLog* log = gLogs.table[i];
    if (log == nullptr || log->weight == 0) continue;
    const uint32_t capacity = memoryTargetLogCapacity(log->weight, unit);
    uint64_t* old = log->buffer.load(std::memory_order_relaxed);
    if (old != nullptr && (force || capacity != log->capacity)) {
      log->buffer.store(newRings[i], std::memory_order_release);
      if (newRings[i] != nullptr) addMemoryUsed(ringBytes(capacity));
      subtractMemoryUsed(ringBytes(log->capacity));
      // Freed with the old capacity, so this has to come before the new one is stored below.
      TVQ::freePages(old, ringBytes(log->capacity));
    }
    log->capacity = capacity;
    // Logs whose size did not change are emptied too: unread entries in all weighted logs are
    // discarded together.
    log->put.store(0, std::memory_order_relaxed);
    log->get.store(0, std::memory_order_relaxed);
    clearFlipScratch(log);
  }
  if (labelChanges || (labelTargetOn() && !MicroProfileLabelBufferExists()))
    MicroProfileReplaceLabelBuffer(newLabel, labelBytes);
  recordApplied(unit, labelBytes);
  // Saved frame positions refer to the rings as they were before the reset to zero.
  MicroProfileResetFrameLogPositions();
  finishResize();
  return true;
}

// Zero means that no target has been applied yet.
uint32_t MicroProfileAppliedNormalCapacity() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  return targetState().applied ? targetState().appliedUnit : 0;
}

uint32_t MicroProfileAppliedLabelBytes() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  return targetState().applied ? targetState().appliedLabelBytes : 0;
}

uint8_t MicroProfileMemoryTargetGate() {
  return targetState().gate.load(std::memory_order_relaxed);
}

bool MicroProfileLabelTargetOn() { return labelTargetOn(); }

// Announces a label writer; false means a resize is running and the label must be dropped. The
// count has then already been taken back, so MicroProfileLabelWriterLeave() may follow only a true
// result.
bool MicroProfileLabelWriterEnter() {
  // Counted even while the label target is off, for the same reason as
  // the busy bytes: the target may turn on while a writer is in flight.
  TargetState& t = targetState();
  t.labelWriters.fetch_add(1, std::memory_order_seq_cst);
  if (t.gate.load(std::memory_order_seq_cst) == 2) {
    t.labelWriters.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }
  return true;
}

void MicroProfileLabelWriterLeave() {
  targetState().labelWriters.fetch_sub(1, std::memory_order_seq_cst);
}

uint32_t MicroProfileLabelWritersInFlight() {
  return targetState().labelWriters.load(std::memory_order_relaxed);
}

// Puts the target back to its state before the flags were read, so the next use works the gate out
// again. Held busy bytes are released first, or those logs would drop their entries for good.
// labelWriters is left alone, since writers in flight will still count themselves out; buffers and
// capacities stay as they are.
void MicroProfileResetMemoryTargetForTest() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  TargetState& t = targetState();
  for (uint32_t i = 0; i < t.lockedCount; ++i)
    t.locked[i]->busy.store(0, std::memory_order_release);
  t.request = MemoryTargetRequest{};
  t.requested = t.streamBudget = t.resizing = t.applied = t.changePending = t.computed = false;
  t.requestGeneration = t.appliedGeneration = 0;
  t.appliedUnit = t.appliedLabelBytes = 0;
  t.lockedCount = 0;
  t.gate.store(0, std::memory_order_seq_cst);
  t.offForGood.store(false, std::memory_order_relaxed);
  t.labelTarget.store(false, std::memory_order_relaxed);
}
