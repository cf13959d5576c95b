/*
 * Writes the profiler's current state as one packed byte run: the group and timer names, the
 * registered thread logs, the header of the frame ring, then the closed frames with the entries
 * that each log gained in them. It reads the state in place, under the profiler mutex, and keeps
 * no copy. The frames name no thread: they hold one count per log, in slot order, so a reader has
 * to match them to the thread list by position. The range function decides which ring records make
 * up the walk.
 */
#include "profiler/export/snapshot_dump.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"

using namespace ZVT::Profiler::Core;

namespace {

constexpr uint64_t kSnapshotMarker = 0x200000;

// The type argument fixes the width in the output, so callers spell it out: a bare 0 would go out
// as an int. The bytes are those in memory, in the byte order of the machine.
template <typename T>
void snapshotField(MicroProfileWriteCallback write, void* handle, T value) {
  write(handle, sizeof(T), reinterpret_cast<const char*>(&value));
}

// The length goes first and no NUL follows. An empty text is four zero bytes, and its pointer is
// not touched.
void snapshotText(MicroProfileWriteCallback write, void* handle, const char* name,
                  uint32_t length) {
  snapshotField<uint32_t>(write, handle, length);
  if (length != 0) write(handle, length, name);
}

}  // namespace

MicroProfileSnapshotFrames MicroProfileSnapshotFrameRange(uint64_t flipCount, uint32_t current) {
  // The frame being recorded has no closing record yet: the walk ends at
  // the frame before it, so that each frame runs from its own record to
  // the next one in time and the oldest is never paired with the newest.
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(flipCount, kMaxFrames - 1));
  // Adding the ring size before subtracting keeps the unsigned value from wrapping. With 512
  // records, flip count 1000 and current 5, count is 511 and first is 6, so the walk runs 6 to
  // 511, then 0 to 4.
  return {(current % kMaxFrames + kMaxFrames - count) % kMaxFrames, count};
}

void MicroProfileWriteSnapshot(MicroProfileWriteCallback write, void* handle) {
  // The mutex is recursive, so a caller that already holds it can enter.
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  const MicroProfileState& state = *MicroProfileGetState();
  const FrameState& frames = MicroProfileFrames();
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();

  snapshotField<uint32_t>(write, handle, state.groupCount);
  for (uint32_t g = 0; g < state.groupCount; ++g)
    snapshotText(write, handle, state.groups[g].name, state.groups[g].nameLength);
  snapshotField<uint32_t>(write, handle, state.timerCount);
  for (uint32_t t = 0; t < state.timerCount; ++t)
    snapshotText(write, handle, state.timers[t].name, state.timers[t].nameLength);

  for (uint32_t slot = 0; slot < kMaxThreadLogs; ++slot) {
    const MicroProfileThreadLog* log = logs[slot];
    if (log == nullptr) continue;
    snapshotField<uint64_t>(write, handle, log->threadId);
    snapshotText(write, handle, log->name, static_cast<uint32_t>(std::strlen(log->name)));
    snapshotField<uint32_t>(write, handle, log->capacity);
  }
  snapshotField<uint32_t>(write, handle, 0);

  // Read once, so that the header and the walk below agree on the same position.
  const uint32_t current = frames.current.load(std::memory_order_acquire);
  const uint64_t flipCount = frames.flipCount.load(std::memory_order_relaxed);
  snapshotField<uint64_t>(write, handle, kSnapshotMarker);
  snapshotField<uint64_t>(write, handle, kMaxFrames);
  snapshotField<uint64_t>(write, handle, frames.lastProcessed.load(std::memory_order_acquire));
  snapshotField<uint64_t>(write, handle, frames.frameCount.load(std::memory_order_relaxed));
  snapshotField<uint64_t>(write, handle, current);
  snapshotField<uint64_t>(write, handle, flipCount);

  const MicroProfileSnapshotFrames walk = MicroProfileSnapshotFrameRange(flipCount, current);
  for (uint32_t i = 0; i < walk.count; ++i) {
    const uint32_t r = (walk.first + i) % kMaxFrames;
    // For the last frame of the walk this is the current record, whose start positions close the
    // frame before it.
    const uint32_t q = (r + 1) % kMaxFrames;
    snapshotField<uint64_t>(write, handle, frames.frames[r].startTick);
    for (uint32_t slot = 0; slot < kMaxThreadLogs; ++slot) {
      const MicroProfileThreadLog* log = logs[slot];
      if (log == nullptr) continue;
      const uint64_t* ring = log->buffer.load(std::memory_order_acquire);
      const uint32_t capacity = log->capacity;
      if (ring == nullptr || capacity == 0) {
        // A log without a ring still writes its count, which keeps one count per listed log in
        // each frame.
        snapshotField<uint32_t>(write, handle, 0);
        continue;
      }
      const uint32_t start = frames.frames[r].logPositions[slot] % capacity;
      const uint32_t end = frames.frames[q].logPositions[slot] % capacity;
      MicroProfileRange ranges[2];
      const uint32_t pieces = MicroProfileSplitRange(end, start, ranges, capacity);
      // The count precedes the entries, so the pieces are summed first. In a ring of 100,
      // positions 90 to 10 wrap: 10 entries at the end and 10 at the start, 20 in all.
      uint32_t count = 0;
      for (uint32_t p = 0; p < pieces; ++p) count += ranges[p].end - ranges[p].begin;
      snapshotField<uint32_t>(write, handle, count);
      for (uint32_t p = 0; p < pieces; ++p) {
        const uint32_t length = ranges[p].end - ranges[p].begin;
        if (length != 0)
          write(handle, size_t{length} * 8, reinterpret_cast<const char*>(ring + ranges[p].begin));
      }
    }
  }
}
