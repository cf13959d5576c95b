// The scheduling-event callback (which turns switches, blocks and wakes into
// hook calls and statistics), the statistics blocks and their snapshot, and
// the kernel-wide slots (the stack budgets of routine starts).
#include <algorithm>
#include <cstring>

#include "base/tasks/internal/kernel_internal.h"
#include "base/tasks/pal.h"

namespace STM {

// Bucket b above 0 holds the values from 2^(b-1) + 1 to 2^b: 4 gives 64 - clz(3) = 2, and 5 gives
// 64 - clz(4) = 3. Values 0 and 1 return early because __builtin_clzll is undefined for 0. Values
// above 2^63 would need index 64 and share bucket 63.
int latenessBucket(uint64_t value) {
  if (value < 2) return 0;
  int bits = 64 - __builtin_clzll(value - 1);
  return bits > 63 ? 63 : bits;
}

// A value of 0 adds 1 to the sum, while the maximum keeps the true value. The three fields are
// updated one by one with relaxed order, so a concurrent reader can see a sum whose count has not
// been raised yet.
void addLateness(LatenessBucket* buckets, uint64_t value) {
  LatenessBucket& b = buckets[latenessBucket(value)];
  b.sum.fetch_add(value > 0 ? value : 1, std::memory_order_relaxed);
  uint64_t old = b.maximum.load(std::memory_order_relaxed);
  // A failed exchange reloads old, so the loop ends as soon as another thread has stored a maximum
  // at least as large.
  while (old < value && !b.maximum.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
  }
  b.count.fetch_add(1, std::memory_order_relaxed);
}

uint64_t workerStateOf(const StatsBlock* block) {
  return block->state.load(std::memory_order_relaxed) & 3;
}

// The state word holds the state in bits 0 and 1, a change-in-progress mark in bit 2 and the start
// time in microseconds from bit 3 up. Leaving state 1 at 130 after a start at 100 adds 30 to
// stateTimes[1] and stores 130 << 3 with the new state.
void setWorkerState(StatsBlock* block, uint64_t state) {
  uint64_t word = block->state.load(std::memory_order_relaxed);
  // Staying in the state (a switch from one routine straight to another)
  // changes no time: the interval goes on, and closing it here would add to
  // the same state what the next change adds anyway. Whole microseconds are
  // kept on both sides, so the sums are exactly those of closing it.
  if ((word & 3) == state) return;
  // Without state timing only the low three bits change; the clock is not read and the old start
  // time stays in the word.
  if (!(block->mode.load(std::memory_order_relaxed) & kModeStateTime)) {
    block->state.store((word & ~uint64_t{7}) | state, std::memory_order_release);
    return;
  }
  // The mark makes getStatistics retry while the time sum and the word disagree. Otherwise it
  // could count the closing interval both in stateTimes and as the running interval.
  block->state.store(word | 4, std::memory_order_release);
  const uint64_t now = PAL::monotonicMicros();
  const uint64_t start = word >> 3;
  block->stateTimes[word & 3].fetch_add(now > start ? now - start : 0, std::memory_order_relaxed);
  block->state.store((now << 3) | state, std::memory_order_release);
}

// Uses a locked add, so it also suits the kernel-wide block, which threads that are not workers
// share. For a worker's own block countOwnEvent does the same without the lock.
void countEvent(StatsBlock* block, int counter) {
  if (block->mode.load(std::memory_order_relaxed) & kModeCounters)
    block->counters[counter].fetch_add(1, std::memory_order_relaxed);
}

void countOwnEvent(StatsBlock* block, int counter) {
  if (!(block->mode.load(std::memory_order_relaxed) & kModeCounters)) return;
  // Only the worker's own OS thread writes its block, so no locked add is
  // needed; the snapshot reads the word whole either way.
  std::atomic<uint64_t>& c = block->counters[counter];
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

namespace {

bool noYield(Object* thread) {
  return thread != nullptr && (thread->state.load(std::memory_order_relaxed) & Thread::kNoYield);
}

// Packs the object's address word and the tag from the link word at byte 56 into one value, with
// the tag starting at bit 48. The hooks get this value, or 0 when there is no thread.
uint64_t handleOf(Object* thread) {
  if (thread == nullptr) return 0;
  const uint64_t link =
      reinterpret_cast<std::atomic<uint64_t>*>(reinterpret_cast<char*>(thread) + 56)
          ->load(std::memory_order_relaxed);
  return wordOf(thread) | (tagOf(link) << 48);
}

void* holderOf(SwitchRecord* record) { return record != nullptr ? record->holder : nullptr; }

}  // namespace

void schedulingEvent(void* data, Context* context, Object* a, Object* b, int kind,
                     SwitchRecord* record, const char* label) {
  Kernel* kernel = static_cast<Kernel*>(data);
  if (kind > kEventWake) {
    diagnose(DiagTag::kEventKindUnknown);
    return;
  }
  // Workers write to their own block and other threads to the kernel-wide one. This choice is what
  // permits countOwnEvent below, so the two must change together.
  const bool worker = onWorker(context);
  StatsBlock* stats = worker ? &context->host->worker->stats : &kernel->statistics;
  switch (kind) {
    case kEventSwitchOut:
      // Only switches without a record are counted. With a record, a thread marked no-yield is
      // reported instead, but the switch still goes on to the hook.
      if (record == nullptr && worker)
        countOwnEvent(stats, kCounterSwitchOut);
      else if (record == nullptr)
        countEvent(stats, kCounterSwitchOut);
      else if (noYield(a))
        diagnose(DiagTag::kNoYieldSwitchesOut);
      if (g_hooks.routineSwitch != nullptr)
        g_hooks.routineSwitch(handleOf(a), 1, holderOf(record), context, label);
      break;
    case kEventSwitchIn: {
      // Set before the hook runs, so a hook that looks up the current context through the host's
      // record finds the one being entered.
      recordOf(context->host)->current = context;
      // A null b means that no thread is being entered, so the worker's time goes to scheduling
      // rather than running.
      if (worker) setWorkerState(stats, b == nullptr ? kStateScheduling : kStateRunning);
      if (g_hooks.routineSwitch != nullptr)
        g_hooks.routineSwitch(handleOf(b), 0, holderOf(record), context, label);
      break;
    }
    case kEventBlockBegin:
      if (noYield(a)) diagnose(DiagTag::kNoYieldBlocks);
      if (g_hooks.blockBegin != nullptr) g_hooks.blockBegin(worker, context);
      if (worker) {
        // The state is saved for the matching block end. Only running and scheduling turn into
        // blocked; a worker that is already idle stays idle, so its time is not charged to
        // blocking.
        uint64_t state = workerStateOf(stats);
        stats->savedState = static_cast<uint32_t>(state);
        if (state == kStateRunning || state == kStateScheduling)
          setWorkerState(stats, kStateBlocked);
        countOwnEvent(stats, kCounterBlocks);
      }
      break;
    case kEventBlockEnd:
      if (worker) {
        uint64_t state = workerStateOf(stats);
        // Restores the saved state, for example blocked back to running. A worker that is idle now
        // but had blocked saved is left idle, and an unchanged state needs no call.
        if (!(state == kStateIdle && stats->savedState == kStateBlocked) &&
            state != stats->savedState)
          setWorkerState(stats, stats->savedState);
      }
      if (g_hooks.blockEnd != nullptr) g_hooks.blockEnd(worker, context);
      break;
    case kEventWake:
      if (worker) countOwnEvent(stats, kCounterWakes);
      break;
  }
}

// The created and destroyed counts are kept in every mode; only the label table depends on
// kModeLabels, and only creations feed it. An empty label is counted but gets no entry, whereas a
// null one is also reported.
void recordObject(StatsBlock* block, int type, const char* label, bool created) {
  if (type < 0 || type >= kObjectTypeCount) return;
  (created ? block->created : block->destroyed)[type].fetch_add(1, std::memory_order_relaxed);
  if (!created || !(block->mode.load(std::memory_order_relaxed) & kModeLabels)) return;
  if (label == nullptr) {
    diagnose(DiagTag::kLabelMissing);
    return;
  }
  if (label[0] == '\0') return;
  LabelEntry* entries = block->labels[type];
  // One pass both looks for the label and remembers the first entry with the smallest count. A
  // free entry has count 0, so it is chosen before an occupied one is replaced.
  LabelEntry* lowest = nullptr;
  uint64_t lowestCount = ~uint64_t{0};
  for (int i = 0; i < 8; ++i) {
    LabelEntry& e = entries[i];
    uint64_t count = e.count.load(std::memory_order_relaxed);
    if (count != 0 && std::strncmp(e.label, label, 21) == 0) {
      e.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (count < lowestCount) {
      lowestCount = count;
      lowest = &e;
    }
  }
  // Space-saving sketch: the least-counted entry gives way; an odd update
  // counter tells readers that it is being replaced.
  lowest->updates.fetch_add(1, std::memory_order_acq_rel);
  std::memset(lowest->label, 0, sizeof lowest->label);
  std::strncpy(lowest->label, label, 20);
  // The newcomer inherits the evicted count as its possible error. If the lowest count was 5, the
  // entry starts with error 5 and count 6: at least 1 and at most 6 creations. A free entry starts
  // with error 0 and count 1.
  lowest->error.store(lowestCount, std::memory_order_relaxed);
  lowest->count.store(lowestCount + 1, std::memory_order_relaxed);
  lowest->updates.fetch_add(1, std::memory_order_acq_rel);
}

// The budget is stored before the wake, so that a woken waiter that checks again can find the new
// value. An index above 3 is reported and returns 0 without waking.
uint64_t KernelApi::setSlot(uint32_t index, int64_t value) {
  if (index > 3) {
    diagnose(DiagTag::kSetSlotIndex);
    return 0;
  }
  Kernel* kernel = Kernel::instance();
  kernel->stackBudgets[index].store(value, std::memory_order_release);
  return wake(kernel, kernel->stackWaitLists[index].lists, currentContext(), 1);
}

int64_t KernelApi::getSlot(uint32_t index) {
  if (index > 3) {
    diagnose(DiagTag::kGetSlotIndex);
    return 0;
  }
  return Kernel::instance()->stackBudgets[index].load(std::memory_order_acquire);
}

// Writes the mode of the kernel-wide block only. Each worker block has a mode word of its own,
// which setWorkerState and the counting functions read and which this call leaves alone.
void KernelApi::setStatisticsMode(uint32_t mode) {
  Kernel::instance()->statistics.mode.store(mode, std::memory_order_relaxed);
}

uint32_t KernelApi::getStatisticsMode() {
  return Kernel::instance()->statistics.mode.load(std::memory_order_relaxed);
}

namespace {

// A plain copy of a label entry, used to merge the tables of the workers. A count of 0 marks a
// free place.
struct LabelOut {
  char label[32];
  uint64_t count;
  uint64_t error;
};

// Adds one worker's entry to the merged table of its type. Equal labels add up both count and
// error. Otherwise the smallest place is replaced only by a larger count: with a lowest count of
// 4, an incoming 5 takes the place and an incoming 4 is dropped.
void mergeLabel(LabelOut* out, const char* label, uint64_t count, uint64_t error) {
  for (int i = 0; i < 8; ++i) {
    if (out[i].count != 0 && std::strncmp(out[i].label, label, 21) == 0) {
      out[i].count += count;
      out[i].error += error;
      return;
    }
  }
  LabelOut* lowest = &out[0];
  for (int i = 1; i < 8; ++i)
    if (out[i].count < lowest->count) lowest = &out[i];
  if (count > lowest->count) {
    std::memset(lowest->label, 0, sizeof lowest->label);
    // The 21 bytes are the 20 characters that recordObject keeps plus the terminator.
    std::memcpy(lowest->label, label, 21);
    lowest->count = count;
    lowest->error = error;
  }
}

// Writes count, sum and maximum for each of 64 buckets, 192 words in all. Called once per block on
// the same output, it adds counts and sums but takes the larger maximum.
void addBuckets(uint64_t* out, const LatenessBucket* buckets) {
  for (int j = 0; j < 64; ++j) {
    out[3 * j] += buckets[j].count.load(std::memory_order_relaxed);
    out[3 * j + 1] += buckets[j].sum.load(std::memory_order_relaxed);
    out[3 * j + 2] = std::max(out[3 * j + 2], buckets[j].maximum.load(std::memory_order_relaxed));
  }
}

}  // namespace

// The caller provides room for kStatisticsWords words. Workers go on running meanwhile, so each
// state word and label entry is read consistently, but the snapshot as a whole is not one moment
// in time.
int32_t KernelApi::getStatistics(uint64_t* out) {
  Kernel* kernel = Kernel::instance();
  std::memset(out, 0, kStatisticsWords * sizeof(uint64_t));
  const int32_t started = kernel->workerStarted.load(std::memory_order_acquire);
  const uint64_t now = PAL::monotonicMicros();
  LabelOut labels[kObjectTypeCount][8] = {};

  for (int32_t i = 0; i < started && i < 16; ++i) {
    StatsBlock& b = kernel->workers[i].stats;
    uint64_t state, times[4];
    // Repeats until the mark bit is clear and the word is the same before and after reading the
    // times, so the sums belong to the state and start time used below.
    for (;;) {
      state = b.state.load(std::memory_order_acquire);
      for (int s = 0; s < 4; ++s) times[s] = b.stateTimes[s].load(std::memory_order_relaxed);
      if (!(state & 4) && b.state.load(std::memory_order_acquire) == state) break;
    }
    for (int s = 0; s < 4; ++s) out[s] += times[s];
    // Adds the interval still running; a word below 8 has no start time. The clock was read before
    // the loop, so a start may lie after now, and the comparison prevents an unsigned wrap. Start
    // 100 and now 130 add 29.
    if (state >= 8) {
      uint64_t start = state >> 3;
      if (now > start + 1) out[state & 3] += now - start - 1;
    }
    for (int c = 0; c < 7; ++c) out[4 + c] += b.counters[c].load(std::memory_order_relaxed);
    for (int p = 0; p < 3; ++p)
      out[11 + p] = std::max(out[11 + p], b.poolPeaks[p].load(std::memory_order_relaxed));
    for (int t = 0; t < kObjectTypeCount; ++t) {
      for (int e = 0; e < 8; ++e) {
        LabelEntry& entry = b.labels[t][e];
        char label[32];
        uint64_t count, error;
        uint32_t before;
        // An odd counter, or one that changed during the copy, means that the label was being
        // replaced, so the copy is taken again. Plain count increments do not touch the counter
        // and cause no retry.
        do {
          before = entry.updates.load(std::memory_order_acquire);
          std::memcpy(label, entry.label, sizeof label);
          count = entry.count.load(std::memory_order_relaxed);
          error = entry.error.load(std::memory_order_relaxed);
        } while ((before & 1) || entry.updates.load(std::memory_order_acquire) != before);
        label[31] = '\0';
        if (count != 0) mergeLabel(labels[t], label, count, error);
      }
    }
    addBuckets(out + 17, b.timerLateness);
    addBuckets(out + 209, b.parkLateness);
  }
  StatsBlock& k = kernel->statistics;
  // Kernel-wide events are added to the workers' sums, but pool peaks are combined by maximum, as
  // above.
  for (int c = 0; c < 7; ++c) out[4 + c] += k.counters[c].load(std::memory_order_relaxed);
  for (int p = 0; p < 3; ++p)
    out[11 + p] = std::max(out[11 + p], k.poolPeaks[p].load(std::memory_order_relaxed));
  out[14] = std::min<uint64_t>(kernel->localSlots.count.load(std::memory_order_relaxed), 128);
  out[15] = kernel->localSlots.nextOffset.load(std::memory_order_relaxed);
  out[16] = kernel->mappedBytes.load(std::memory_order_relaxed) + sizeof(Kernel);
  addBuckets(out + 17, k.timerLateness);
  addBuckets(out + 209, k.parkLateness);
  for (int t = 0; t < kObjectTypeCount; ++t) {
    std::sort(labels[t], labels[t] + 8,
              [](const LabelOut& a, const LabelOut& b) { return a.count > b.count; });
    // Each entry takes six words: four of label, then count and error. Type 2, entry 3 starts at
    // 402 + 96 + 18 = 516. Free places sort to the end and come out as zeros.
    for (int e = 0; e < 8; ++e) {
      uint64_t* w = out + 402 + 48 * t + 6 * e;
      std::memcpy(w, labels[t][e].label, 32);
      w[4] = labels[t][e].count;
      w[5] = labels[t][e].error;
    }
  }
  // Goes over the whole worker array, not just the started ones. Only the totals are meaningful as
  // a pair, since creation and destruction of one object may be recorded in different blocks.
  for (int t = 0; t < kObjectTypeCount; ++t) {
    uint64_t created = k.created[t].load(std::memory_order_relaxed);
    uint64_t destroyed = k.destroyed[t].load(std::memory_order_relaxed);
    for (const Worker& w : kernel->workers) {
      created += w.stats.created[t].load(std::memory_order_relaxed);
      destroyed += w.stats.destroyed[t].load(std::memory_order_relaxed);
    }
    out[738 + t] = created;
    out[745 + t] = destroyed;
  }
  for (int c = 0; c < 4; ++c) {
    uint64_t live = 0;
    // The live word counts in steps of four above two low bits, which are masked off: a word of 23
    // stands for 20 / 4 = 5.
    for (uint32_t i = 0; i < kShardCount; ++i)
      live += (kernel->shard(i)->live[c].load(std::memory_order_relaxed) & ~uint64_t{3}) / 4;
    out[752 + c] = live;
  }
  const int32_t current = kernel->workerCurrent.load(std::memory_order_acquire);
  // workerCurrent is read last and may have grown since started was read; the minimum keeps the
  // result within that earlier number.
  return std::min(current, started);
}

}  // namespace STM
