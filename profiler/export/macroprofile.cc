/*
 * Records profiler frames to disk in two ways: a continuous stream file, and separate captures
 * made at intervals, on schedule or by a toggle. For the stream, the hand-over copies the newest
 * processed frame into a queue, a processing thread serialises queued frames into one of two
 * buffers, and a writer thread puts the other buffer in the file. The stream lock and three
 * counters (processed, handed, written) keep these apart; where the profiler mutex is needed too,
 * it is taken inside the stream lock. The captures share one state object and must keep their
 * raises and drops of the profiler's enable count in balance.
 */
#include "profiler/export/macroprofile.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/date_time.h"
#include "base/runtime/tvq_lock.h"
#include "platform/fd.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/export/csv_export.h"
#include "profiler/export/raw_capture.h"
#include "profiler/export/viewer_page.h"
#include "profiler/profiler.h"

ZVT_FLOG(Macroprofile, 17, 3)
ZVT_FINT(DebugMicroProfilerAutoCaptureRawInterval, 512)
ZVT_FINT(DebugMicroProfilerAutoCaptureRawNumFrames, 32)
ZVT_DFFLAG(DebugMicroProfilerAutoCaptureUseCustomDir, false)
ZVT_FSTRING(DebugMicroProfilerAutoCaptureBaseDir, "")
ZVT_DFINT(DebugMicroProfilerAutoCaptureSelectSubDirN, 0)
ZVT_FSTRING(DebugMicroProfilerAutoCaptureSubDir0, "")
ZVT_FSTRING(DebugMicroProfilerAutoCaptureSubDir1, "")
ZVT_FSTRING(DebugMicroProfilerAutoCaptureEnabledGroups, "")
ZVT_DFINT(ToggleCaptureDelayFrames, 5)
ZVT_DECLARE_FFLAG(DebugDurationLoggerKZMilestones)

using ZVT::Profiler::Core::kCpu;
using ZVT::Profiler::Core::kFrameLogSlots;
using ZVT::Profiler::Core::kMaxFrames;
using ZVT::Profiler::Core::kMaxThreadLogs;
using ZVT::Profiler::Core::kNameMaxLength;

namespace {

// The frame step blocks while this many frames wait: the ring of frame
// records holds 512, and a queued frame must stay distinct from the ones
// the flip is about to reuse.
constexpr uint32_t kMaxQueuedFrames = 507;

// Lines of the channel "Macroprofile"; they pass at any level but 0, as
// printf-style lines do.
template <typename... Args>
void logLine(fmt::format_string<Args...> format, Args&&... args) {
  // The channel word is read once, so the level test and the print use the same value even if it
  // changes in between. A low byte of 0 returns before any formatting is paid for.
  const uint64_t channel = __atomic_load_n(&FLog::Macroprofile.value, __ATOMIC_RELAXED);
  if ((channel & 0xFF) == 0) return;
  const std::string line = fmt::format(format, std::forward<Args>(args)...);
  FLog::logPrintf(channel, FLog::Macroprofile.name, "%s", line.c_str());
}

// A profiler scope on the calling thread (recorded only when it has a log).
class TimerScope {
 public:
  explicit TimerScope(MicroProfileTimerToken token)
      : token_(token), enter_(MicroProfileEnter(token, -1)) {}
  ~TimerScope() { MicroProfileLeave(token_, enter_, -1); }
  // A copy would leave the same scope a second time in its destructor.
  TimerScope(const TimerScope&) = delete;
  TimerScope& operator=(const TimerScope&) = delete;

 private:
  MicroProfileTimerToken token_;
  int64_t enter_;
};

struct StreamTimers {
  MicroProfileTimerToken dumpFrameData;
  MicroProfileTimerToken findNewThreads;
  MicroProfileTimerToken writeNewTokens;
  MicroProfileTimerToken writeNewThreads;
  MicroProfileTimerToken writeEvents;
  MicroProfileTimerToken fwriteBuffer;
};

// The static is initialised once, by whichever thread calls first; later calls only return the
// reference, which keeps it cheap enough to use per block and per write.
const StreamTimers& streamTimers() {
  static const StreamTimers timers = [] {
    StreamTimers t;
    t.dumpFrameData = MicroProfileGetToken("Profile", "dumpFrameData", 0x3355EE, kCpu, 0);
    t.findNewThreads = MicroProfileGetToken("Profile", "find new threads", -1, kCpu, 0);
    t.writeNewTokens = MicroProfileGetToken("Profile", "write new tokens", -1, kCpu, 0);
    t.writeNewThreads = MicroProfileGetToken("Profile", "write new threads", -1, kCpu, 0);
    t.writeEvents = MicroProfileGetToken("Profile", "write events", -1, kCpu, 0);
    t.fwriteBuffer = MicroProfileGetToken("Profile", "fwrite(buffer)", -1, kCpu, 0);
    return t;
  }();
  return timers;
}

// One occupied thread-log slot of a handed frame: its identity as it was
// at the hand-over and where its entries sit in the frame's entry copy.
struct SlotCopy {
  uint8_t slot;
  uint64_t threadId;
  // Always terminated: the hand-over forces a NUL into the last byte, so strcmp and strlen may be
  // used on it.
  char name[kNameMaxLength + 1];
  uint32_t first;  // index into QueuedFrame::entries
  // Counts 64-bit entries, not bytes; a count of 3 becomes 24 bytes in the block.
  uint32_t count;
};

// A frame handed over: the record's index and serial, and everything the
// block needs of the logs, copied while the profiler mutex was held so
// that writers reusing the ring later cannot change what is written.
struct QueuedFrame {
  uint32_t frameIndex;
  uint32_t serial;
  uint64_t startTick;
  std::vector<SlotCopy> slots;
  std::vector<uint64_t> entries;
};

// The frame queue: a ring whose entries keep their vectors' capacity when
// reused, so that a steady stream allocates nothing per frame. It grows
// to 4 entries, then by half of its capacity.
class MacroprofileFrameQueue {
 public:
  uint32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Needs a queue that is not empty. The reference dies when pushBack grows the ring, so it must
  // not outlive the stream lock.
  QueuedFrame& front() { return ring_[head_]; }
  // The entry to fill at the back (the caller fills it, then it counts).
  QueuedFrame& pushBack() {
    // Growing must come before the index is computed: an empty ring would mean a division by zero
    // below, and a full one would hand out the oldest waiting frame.
    if (count_ == ring_.size()) grow();
    // The back lies count_ entries after the head, wrapped: with head 3, count 2 and 4 entries it
    // is (3 + 2) % 4 = 1.
    QueuedFrame& frame = ring_[(head_ + count_) % ring_.size()];
    // The entry counts before the caller has filled it, so the caller must hold the stream lock
    // until it is complete.
    ++count_;
    return frame;
  }
  void popFront() {
    // The popped entry keeps its old slots and entries, which is why the hand-over clears both
    // vectors before refilling it.
    head_ = (head_ + 1) % static_cast<uint32_t>(ring_.size());
    --count_;
  }
  void clear() {
    head_ = 0;
    count_ = 0;
  }

 private:
  void grow() {
    const size_t capacity = ring_.size();
    // The capacities run 4, 6, 9, 13, 19 and so on. The hand-over's limit on waiting frames bounds
    // this growth.
    const size_t grown = capacity < 4 ? 4 : capacity + capacity / 2;
    if (grown > UINT32_MAX) throw std::bad_alloc();
    std::vector<QueuedFrame> next(grown);
    // Unrolls the ring so that the oldest frame lands at index 0. With capacity 4 and head 3, the
    // old entries 3, 0, 1, 2 move to 0, 1, 2, 3, and the head can restart at 0.
    for (uint32_t i = 0; i < count_; ++i) next[i] = std::move(ring_[(head_ + i) % capacity]);
    ring_ = std::move(next);
    head_ = 0;
  }

  std::vector<QueuedFrame> ring_;
  uint32_t head_ = 0;
  uint32_t count_ = 0;
};

struct MacroprofileStreamState {
  // Timers with an index below this are already described in the file.
  uint32_t timersWritten = 0;
  // The name last written for each slot. A block describes a thread only when its name differs
  // from this, so a slot reused by another thread is described anew once the name changes.
  char threadNames[kMaxThreadLogs][64] = {};
  ZVT::platform::ScopedFd file;  // empty while no stream runs
  uint64_t completeLength = 0;   // bytes of whole buffers in the file (the writer's)
  // Index of the buffer the processing thread appends to; the other one, active ^ 1, belongs to
  // the writer while handed and written differ.
  uint32_t active = 0;
  std::vector<uint8_t> buffers[2];
  MacroprofileFrameQueue queue;
  // Frames serialised so far. The next two fields hold values of this counter: handed is its value
  // at the last buffer hand-over, written the last handed value the writer has finished. With
  // processed 5, handed 3 and written 3 the writer is idle and two frames sit in the active
  // buffer.
  uint32_t processed = 0;
  uint32_t handed = 0;
  uint32_t written = 0;
  std::thread processThread;
  std::thread writerThread;
  // Guards the fields that the stream's threads share. Code that also needs the profiler mutex
  // takes this lock first; the reverse order could deadlock with the hand-over.
  TVQ::Mutex lock{"LocalGuard"};
  TVQ::Condition processWake{"ProcessWake"};
  TVQ::Condition writerWake{"WriterWake"};
  TVQ::Condition frameSpaceWake{"FrameSpaceWake"};
  uint8_t stop = 0;
  // Set by the processing thread once every handed buffer is written; it is the writer's signal to
  // return.
  uint8_t processingFinished = 0;
  bool writeFailed = false;     // the writer's own
  bool holdProcessing = false;  // tests: the processing thread waits
  // The serial of the last frame handed over (valid when anyHanded).
  uint32_t lastHandedSerial = 0;
  bool anyHanded = false;
  // Lets the per-frame call and the query see without the lock whether a stream runs.
  std::atomic<bool> running{false};
  // A copy of processed that can be read without the stream lock, which the processing thread
  // holds while it serialises.
  std::atomic<uint32_t> processedPublic{0};
};

MacroprofileStreamState& streamState() {
  static MacroprofileStreamState* state = new MacroprofileStreamState;  // lives with the process
  return *state;
}

// --- Serialising ------------------------------------------------------------------

void put8(std::vector<uint8_t>& out, uint8_t value) { out.push_back(value); }
void putBytes(std::vector<uint8_t>& out, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}
template <typename T>
void putLe(std::vector<uint8_t>& out, T value) {
  uint8_t bytes[sizeof(T)];
  // Shifts the low byte out first, so the result does not depend on the machine's byte order: the
  // 32-bit value 0x3355EE becomes EE 55 33 00.
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  putBytes(out, bytes, sizeof(T));
}

// Appends one frame block for `frame` to `out`. The caller holds the stream
// lock; the timer section is read under the profiler mutex.
void appendFrameBlock(MacroprofileStreamState& s, const QueuedFrame& frame,
                      std::vector<uint8_t>& out) {
  const StreamTimers& timers = streamTimers();
  const TimerScope whole(timers.dumpFrameData);
  // A block has no length field or end mark. After this tick come new timers, renamed threads and
  // events, each section led by its own count, so a reader must walk them in exactly this order.
  putLe<uint64_t>(out, frame.startTick);

  // Holds indexes into frame.slots, not slot numbers. These indexes, the slot numbers and the two
  // slot counts are stored as single bytes, so kMaxThreadLogs must not exceed 255.
  uint8_t renamed[kMaxThreadLogs];
  uint32_t renamedCount = 0;
  {
    const TimerScope part(timers.findNewThreads);
    for (uint32_t i = 0; i < frame.slots.size(); ++i) {
      const SlotCopy& slot = frame.slots[i];
      char* cached = s.threadNames[slot.slot];
      if (std::strcmp(cached, slot.name) != 0) {
        renamed[renamedCount++] = static_cast<uint8_t>(i);
        // Copies the whole array, so kNameMaxLength + 1 must fit the 64 bytes of the cache entry.
        // Updating it here keeps the next block from describing the same thread again.
        std::memcpy(cached, slot.name, sizeof(slot.name));
      }
    }
  }
  {
    const TimerScope part(timers.writeNewTokens);
    TVQ::RecursiveMutex& mutex = MicroProfileGetMutex();
    // Timers and groups are read live rather than from the frame copy, so the mutex stays held
    // until their names are in the buffer.
    mutex.lock();
    const MicroProfileState* state = MicroProfileGetState();
    const uint32_t timerCount = state->timerCount;
    // With 120 timers registered and 118 written, fresh is 2 and the loop covers indexes 118 and
    // 119. The comparison keeps the unsigned subtraction from wrapping.
    const uint32_t fresh = timerCount > s.timersWritten ? timerCount - s.timersWritten : 0;
    putLe<uint16_t>(out, static_cast<uint16_t>(fresh));
    // No index is stored. Timers are written in index order without gaps across the whole file, so
    // a timer's position among the descriptions is its index.
    for (uint32_t index = s.timersWritten; index < s.timersWritten + fresh; ++index) {
      const auto& timer = state->timers[index];
      const auto& group = state->groups[state->timerToGroup[index]];
      putLe<uint32_t>(out, timer.colour & 0xFFFFFF);
      putLe<uint32_t>(out, timer.nameLength);
      putBytes(out, timer.name, timer.nameLength);
      // The group is spelled out again for each timer, so a description can be read without a
      // separate group table.
      putLe<uint32_t>(out, group.nameLength);
      putBytes(out, group.name, group.nameLength);
    }
    s.timersWritten = s.timersWritten + fresh;
    mutex.unlock();
  }
  {
    const TimerScope part(timers.writeNewThreads);
    put8(out, static_cast<uint8_t>(renamedCount));
    for (uint32_t i = 0; i < renamedCount; ++i) {
      const SlotCopy& slot = frame.slots[renamed[i]];
      const size_t length = std::strlen(slot.name);
      put8(out, slot.slot);
      putLe<uint64_t>(out, slot.threadId);
      put8(out, static_cast<uint8_t>(length));
      putBytes(out, slot.name, length);
    }
  }
  {
    const TimerScope part(timers.writeEvents);
    // Counts slots without entries too; those are written with a count of 0 and no data.
    put8(out, static_cast<uint8_t>(frame.slots.size()));
    for (const SlotCopy& slot : frame.slots) {
      put8(out, slot.slot);
      putLe<uint32_t>(out, slot.count);
      const size_t at = out.size();
      // The destination pointer is taken only after this resize, because the resize may move the
      // storage.
      out.resize(at + size_t{slot.count} * 8);
      // The log entries as they are, little-endian like the rest: one copy
      // where that is the machine's order.
      uint8_t* dst = out.data() + at;
      if constexpr (std::endian::native == std::endian::little) {
        // An empty copy is skipped since the entries vector may have no storage at all, and memcpy
        // must not be given a null pointer even for zero bytes.
        if (slot.count != 0)
          std::memcpy(dst, frame.entries.data() + slot.first, size_t{slot.count} * 8);
      } else {
        for (uint32_t i = 0; i < slot.count; ++i) {
          const uint64_t entry = frame.entries[slot.first + i];
          for (int b = 0; b < 8; ++b) dst[i * 8 + b] = static_cast<uint8_t>(entry >> (8 * b));
        }
      }
    }
  }
}

// Hands the active buffer to the writer. Under the stream lock, with the
// writer idle.
void handOverBuffer(MacroprofileStreamState& s) {
  // The writer takes active ^ 1, so this flip gives it the filled buffer. The new active one is
  // empty, because the writer clears a buffer before it reports it written.
  s.active ^= 1;
  // Callers have serialised at least one frame since the last hand-over, so handed now differs
  // from written, and that difference is what the writer waits for.
  s.handed = s.processed;
  s.writerWake.notifyAll();
}

// Serialises queued frames and passes buffers to the writer. The lock is held while the queue is
// drained and given up only in the waits, so a hand-over arriving meanwhile blocks until the drain
// ends.
void MacroprofileProcessThread() {
  MacroprofileStreamState& s = streamState();
  TVQ::UniqueLock<TVQ::Mutex> lock(s.lock);
  for (;;) {
    s.processWake.waitUntilLocked(lock, TVQ::getInfiniteDeadline(), [&] {
      // A stop ends a test's hold: a stopping stream never waits for it.
      return s.stop != 0 || (!s.holdProcessing && !s.queue.empty());
    });
    // Runs to the end even when a stop is set, so frames queued before the stop still reach the
    // file.
    while (!s.queue.empty()) {
      appendFrameBlock(s, s.queue.front(), s.buffers[s.active]);
      s.queue.popFront();
      ++s.processed;
      s.processedPublic.store(s.processed, std::memory_order_release);
      s.frameSpaceWake.notifyAll();
      // While the writer is busy, blocks gather in the active buffer. With three frames queued and
      // an idle writer, the first is handed over at once and the other two share the second
      // buffer, which goes out after a later frame finds the writer idle, or at the stop.
      if (s.handed == s.written) handOverBuffer(s);
    }
    if (s.stop != 0) break;
  }
  // Whatever was collected since the last hand-over is written before the
  // writer is told to finish.
  s.processWake.waitUntilLocked(lock, TVQ::getInfiniteDeadline(),
                                [&] { return s.written == s.handed; });
  // A block holds at least its 8-byte start tick, so an empty buffer means that no frame was
  // serialised since the last hand-over.
  if (!s.buffers[s.active].empty()) {
    handOverBuffer(s);
    s.processWake.waitUntilLocked(lock, TVQ::getInfiniteDeadline(),
                                  [&] { return s.written == s.handed; });
  }
  // Set only after written has caught up with handed, so the writer finds nothing left and
  // returns.
  s.processingFinished = 1;
  s.writerWake.notifyAll();
}

// Writes handed buffers with the lock released, so slow disk writes do not hold up the other
// threads. The buffer needs no lock meanwhile: the processing thread does not flip again until
// written equals handed.
void MacroprofileWriterThread() {
  MacroprofileStreamState& s = streamState();
  TVQ::UniqueLock<TVQ::Mutex> lock(s.lock);
  for (;;) {
    s.writerWake.waitUntilLocked(lock, TVQ::getInfiniteDeadline(), [&] {
      return s.processingFinished != 0 || s.handed != s.written;
    });
    const uint32_t handed = s.handed;
    if (s.processingFinished != 0 && handed == s.written) return;
    std::vector<uint8_t>& buffer = s.buffers[s.active ^ 1];
    // The descriptor stays open through the unlocked write, because a stop joins this thread
    // before it closes the file.
    const int fd = s.file.get();
    lock.unlock();
    {
      const TimerScope scope(streamTimers().fwriteBuffer);
      // After a failure later buffers are dropped, but still cleared and reported as written;
      // otherwise the processing thread would wait for them forever at the stop.
      if (!s.writeFailed && !buffer.empty()) {
        if (ZVT::platform::writeAll(fd, buffer.data(), buffer.size())) {
          // Counts only whole buffers: 4 bytes of magic and a buffer of 1000 give 1004, and if the
          // next write fails the file is cut back to 1004.
          s.completeLength += buffer.size();
        } else {
          // The part of the buffer that reached the file is cut off again,
          // so that the file ends with the last whole buffer.
          logLine(
              "[FLog::Macroprofile] Failed to write macroprofile buffer data (disk full?); dump "
              "will be truncated");
          s.writeFailed = true;
          (void)ZVT::platform::setFileLength(fd, s.completeLength);
        }
      }
      // Must come before written is advanced, since the next flip makes this the buffer that new
      // blocks are appended to.
      buffer.clear();
    }
    lock.lock();
    s.written = handed;
    s.processWake.notifyAll();
  }
}

// The entries of `log` between two ring positions, appended to `out`.
uint32_t copyLogRange(const MicroProfileThreadLog* log, uint32_t begin, uint32_t end,
                      std::vector<uint64_t>& out) {
  const uint64_t* buffer = log->buffer.load(std::memory_order_acquire);
  const uint32_t capacity = log->capacity;
  // Without storage, or with a position outside the ring, nothing is copied; the slot then appears
  // in the block with a count of 0.
  if (buffer == nullptr || capacity == 0 || begin >= capacity || end >= capacity) return 0;
  MicroProfileRange ranges[2];
  // The end position is passed before the begin. A range that wraps, say from 6 to 2 in a ring of
  // 8, comes as 6 to 8 and 0 to 2, which gives 4 entries in recorded order.
  const uint32_t pieces = MicroProfileSplitRange(end, begin, ranges, capacity);
  uint32_t copied = 0;
  for (uint32_t i = 0; i < pieces; ++i) {
    out.insert(out.end(), buffer + ranges[i].begin, buffer + ranges[i].end);
    copied += ranges[i].end - ranges[i].begin;
  }
  return copied;
}

}  // namespace

// --- Stream file -------------------------------------------------------------

bool MicroProfileStartMacroprofile(const char* path) {
  MacroprofileStreamState& s = streamState();
  (void)streamTimers();  // registered before the first block describes the timers
  TVQ::UniqueLock<TVQ::Mutex> lock(s.lock);
  // A stream that already runs counts as success; the new path is then ignored.
  if (s.file) return true;
  // The state outlives each stream, so everything the last one left is reset. The cleared timer
  // count and names make the first block of the new file describe them from the start, as the file
  // must be readable on its own.
  s.timersWritten = 0;
  std::memset(s.threadNames, 0, sizeof(s.threadNames));
  s.buffers[0].clear();
  s.buffers[1].clear();
  s.queue.clear();
  s.active = 0;
  s.processed = s.handed = s.written = 0;
  s.processedPublic.store(0, std::memory_order_relaxed);
  s.stop = 0;
  s.processingFinished = 0;
  s.writeFailed = false;
  s.anyHanded = false;
  s.holdProcessing = false;  // each stream starts unheld, whatever the last one was left

  ZVT::platform::ScopedFd fd =
      ZVT::platform::openOwnerOnly(path, ZVT::platform::CreateMode::kTruncate);
  if (!fd) {
    logLine("[FLog::Macroprofile] Couldn't open {} for writing: {}", path, std::strerror(errno));
    return false;
  }
  static const char kMagic[4] = {'M', 'A', 'D', '5'};
  if (!ZVT::platform::writeAll(fd.get(), kMagic, sizeof(kMagic))) {
    logLine("[FLog::Macroprofile] Couldn't write magic to {}", path);
    return false;
  }
  // The file is stored only once the magic is written. On the earlier returns the local descriptor
  // closes itself and the state still says that no stream runs.
  s.file = std::move(fd);
  s.completeLength = sizeof(kMagic);
  // Both threads begin by taking the stream lock, which is held here, so they do nothing until
  // this function returns.
  s.processThread = std::thread(MacroprofileProcessThread);
  s.writerThread = std::thread(MacroprofileWriterThread);
  s.running.store(true, std::memory_order_release);
  return true;
}

void MicroProfileStopMacroprofile() {
  MacroprofileStreamState& s = streamState();
  {
    // The lock is released before the joins below, because both threads need it to finish.
    TVQ::UniqueLock<TVQ::Mutex> lock(s.lock);
    if (!s.file) return;
    s.stop = 1;
  }
  s.processWake.notifyOne();
  // Wakes a hand-over that is blocked on a full queue; it sees the stop and returns false.
  s.frameSpaceWake.notifyAll();
  // A writer that could not be started leaves only the processing thread.
  if (s.processThread.joinable()) s.processThread.join();
  if (s.writerThread.joinable()) s.writerThread.join();
  TVQ::UniqueLock<TVQ::Mutex> lock(s.lock);
  // A write error may surface only at the close, so its result is checked too. When the writer has
  // already failed, the message was logged then.
  if (s.file.close() != 0 && !s.writeFailed) {
    logLine(
        "[FLog::Macroprofile] Failed to write macroprofile buffer data (disk full?); dump will "
        "be truncated");
  }
  s.running.store(false, std::memory_order_release);
}

// A hold lets a test fill the queue while nothing is taken from it.
void MicroProfileMacroprofileHoldProcessingForTest(bool hold) {
  MacroprofileStreamState& s = streamState();
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(s.lock);
    s.holdProcessing = hold;
  }
  s.processWake.notifyAll();
}

bool MicroProfileIsMacroprofileRunning() {
  return streamState().running.load(std::memory_order_acquire);
}

// Counts frames serialised, not frames in the file. The value stays after a stop until the next
// start resets it.
uint32_t MicroProfileMacroprofileProcessedFrames() {
  return streamState().processedPublic.load(std::memory_order_acquire);
}

// Queues the newest processed frame. It returns false when no stream runs, when the stream is
// stopping, or when that frame went out before.
bool MicroProfileMacroprofileHandOver() {
  MacroprofileStreamState& s = streamState();
  // Spares callers the lock while no stream runs. The stream may end before the lock is taken,
  // hence the second test of the file below.
  if (!s.running.load(std::memory_order_acquire)) return false;
  TVQ::UniqueLock<TVQ::Mutex> lock(s.lock);
  if (!s.file) return false;
  // A full queue makes the caller wait rather than lose a frame, so a slow disk can in the end
  // slow the frame step.
  s.frameSpaceWake.waitUntilLocked(lock, TVQ::getInfiniteDeadline(), [&] {
    return s.stop != 0 || s.queue.size() < kMaxQueuedFrames;
  });
  if (s.stop != 0) return false;
  TVQ::RecursiveMutex& mutex = MicroProfileGetMutex();
  // Held until the copy is complete, so that the frame record, the logs and their names are read
  // under one hold.
  mutex.lock();
  const uint32_t index = MicroProfileGetLastProcessedFrameIndex();
  const ZVT::Profiler::Core::FrameRecord& frame = MicroProfileGetFrame(index);
  if (s.anyHanded && frame.serial == s.lastHandedSerial) {
    // The flip did not advance: this record went out already.
    mutex.unlock();
    return false;
  }
  // Adding kMaxFrames first keeps the subtraction from wrapping below zero: in a ring of 512,
  // index 0 gives 511.
  const ZVT::Profiler::Core::FrameRecord& previous =
      MicroProfileGetFrame((index + kMaxFrames - 1) % kMaxFrames);
  QueuedFrame& queued = s.queue.pushBack();
  queued.frameIndex = index;
  queued.serial = frame.serial;
  queued.startTick = frame.startTick;
  queued.slots.clear();
  queued.entries.clear();
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  for (uint32_t slot = 0; slot < kMaxThreadLogs && slot < kFrameLogSlots; ++slot) {
    const MicroProfileThreadLog* log = logs[slot];
    if (log == nullptr) continue;
    SlotCopy copy;
    copy.slot = static_cast<uint8_t>(slot);
    copy.threadId = log->threadId;
    std::memcpy(copy.name, log->name, sizeof(copy.name));
    copy.name[kNameMaxLength] = '\0';
    // Kept as an index rather than a pointer, because appending the next slots may move the
    // entries.
    copy.first = static_cast<uint32_t>(queued.entries.size());
    // A frame's events are those between the log position stored in the previous record and the
    // one stored in its own.
    copy.count =
        copyLogRange(log, previous.logPositions[slot], frame.logPositions[slot], queued.entries);
    queued.slots.push_back(copy);
  }
  s.lastHandedSerial = frame.serial;
  s.anyHanded = true;
  s.processWake.notifyOne();
  mutex.unlock();
  return true;
}

// --- Auto-capture, scheduled dumps, toggle -----------------------------------

namespace ZVT::Profiler::Export {

// UINT32_MAX as scheduledEnd means that no end is set. In delayed mode with state 1 that yields
// kScheduleEnd, while an end such as 1205 yields kEndScheduled. With state 0 the result is kStart
// in either mode.
ToggleAction toggleCaptureAction(bool delayedMode, uint8_t toggleState, uint32_t scheduledEnd) {
  if (delayedMode && toggleState == 1)
    return scheduledEnd == UINT32_MAX ? ToggleAction::kScheduleEnd : ToggleAction::kEndScheduled;
  return toggleState == 1 ? ToggleAction::kEnd : ToggleAction::kStart;
}

std::string captureFileSuffix(uint32_t frameCount, uint32_t frames) {
  char text[32];
  // Both ends are inclusive: frame count 100 with 32 frames gives "_68_99". The casts turn a
  // wrapped start into a negative number, so 10 and 32 give "_-22_9"; even the longest result, 24
  // characters, fits.
  std::snprintf(text, sizeof(text), "_%d_%d", static_cast<int>(frameCount - frames),
                static_cast<int>(frameCount - 1));
  return text;
}

}  // namespace ZVT::Profiler::Export

namespace ZVT::Profiler::Export {

namespace {

bool isSafeComponent(std::string_view name) {
  // These two dot names would pass the character test below, yet they name a folder itself and its
  // parent. A slash fails that test, so a component cannot add levels.
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// `path` with empty and "." components dropped; false when it is relative
// or holds "..", which could climb out of the folder it names.
bool normaliseAbsolute(std::string_view path, std::string* out) {
  // "/var//log/./x/" becomes "/var/log/x", and "/" stays "/". When the result is false, *out may
  // be untouched or partly filled.
  if (path.empty() || path.front() != '/') return false;
  out->clear();
  size_t at = 0;
  while (at < path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view piece = path.substr(at, end - at);
    at = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return false;
    out->push_back('/');
    out->append(piece);
  }
  if (out->empty()) out->push_back('/');
  return true;
}

}  // namespace

std::string autoCaptureDirectory(const std::string& logsDirectory, bool useCustom,
                                 std::string_view base, int64_t select, std::string_view subDir0,
                                 std::string_view subDir1, bool* refused) {
  if (refused != nullptr) *refused = false;
  std::string logs;
  // A logs folder that cannot be normalised is used as given.
  if (!normaliseAbsolute(logsDirectory, &logs)) logs = logsDirectory;
  const std::string fallback = logs + "/ProfilerCaptures";
  if (!useCustom) return fallback;
  // With the custom switch on but no base and no sub-folder, files go straight into the logs
  // folder, not into ProfilerCaptures.
  std::string folder = logs;
  if (!base.empty()) {
    // The slash test makes the match end at a folder boundary. With logs "/data/logs", the base
    // "/data/logs/a" passes, while "/data/logs2" is refused because its character at index 10 is
    // '2'. Both sides are normalised first, so doubled slashes make no difference.
    if (!normaliseAbsolute(base, &folder) ||
        !(folder == logs ||
          (folder.size() > logs.size() && folder.compare(0, logs.size(), logs) == 0 &&
           folder[logs.size()] == '/'))) {
      if (refused != nullptr) *refused = true;
      return fallback;
    }
  }
  // A selector other than 0 or 1 means no sub-folder, which is not a refusal.
  const std::string_view sub = select == 0 ? subDir0 : select == 1 ? subDir1 : std::string_view();
  if (!sub.empty()) {
    if (!isSafeComponent(sub)) {
      if (refused != nullptr) *refused = true;
      return fallback;
    }
    folder.push_back('/');
    folder.append(sub);
  }
  return folder;
}

}  // namespace ZVT::Profiler::Export

namespace {

// Marks an unset start or end frame; it must stay equal to the UINT32_MAX that toggleCaptureAction
// tests for.
constexpr uint32_t kNone = 0xFFFFFFFF;

// The auto-capture, scheduled-dump and toggle state. The per-frame step's
// thread drives it; the toggle's fields are atomics so that a host may
// also toggle from a key handler.
struct AutoCaptureState {
  std::string directory;
  bool setUp = false;
  // This and the other last* fields hold the settings seen by the previous call, so the folder is
  // worked out again only after a change.
  bool lastUseCustom = false;
  int32_t lastSelect = 0;
  std::string lastBase, lastSub0, lastSub1;
  // Calls of the auto-capture step since the last dump.
  uint32_t frameCounter = 0;
  std::atomic<uint8_t> toggleState{0};
  std::atomic<uint32_t> toggleStartFrame{kNone};
  std::atomic<uint32_t> toggleEndFrame{kNone};
};

AutoCaptureState& autoCapture() {
  static auto* state = new AutoCaptureState;  // lives with the process
  return *state;
}

// The UTC time as toIso8601 writes it, without the ':' that some file
// systems and tools refuse in names.
std::string compactUtcTime() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string text = ZVT::Time::toIso8601(now);
  std::erase(text, ':');
  return text;
}

// The capture-file time stamp: one per process.
const std::string& captureTimeStamp() {
  static const std::string stamp = compactUtcTime();
  return stamp;
}

bool isAvailable() {
  const MicroProfileState* state = MicroProfileGetState();
  return state != nullptr && state->initialised && !ZVT::Profiler::isKilled();
}

bool endToggledCapture() {
  AutoCaptureState& a = autoCapture();
  const uint32_t start = a.toggleStartFrame.load(std::memory_order_relaxed);
  // With no capture running nothing is dumped and the enable count stays as it is, so a repeated
  // end cannot drop it twice.
  if (start == kNone) return false;
  // A start at frame 1000 and a count of 1120 dump the last 120 frames. The profiler stays enabled
  // until the files are done, and the result only says that a capture was ended, not that its
  // files were written.
  MicroProfileDumpCaptureFiles(MicroProfileGetFrameCount() - start);
  a.toggleStartFrame.store(kNone, std::memory_order_relaxed);
  MicroProfileDecrementEnableCount();
  logLine("[FLog::Macroprofile] End profiler capture");
  return true;
}

bool startToggledCapture() {
  AutoCaptureState& a = autoCapture();
  // A second start is refused, so one capture raises the enable count exactly once.
  if (a.toggleStartFrame.load(std::memory_order_relaxed) != kNone) return false;
  a.toggleStartFrame.store(MicroProfileGetFrameCount(), std::memory_order_relaxed);
  MicroProfileIncrementEnableCount(false);
  logLine("[FLog::Macroprofile] Start profiler capturing...");
  return true;
}

}  // namespace

// Meant to run once per frame. It returns the frames counted so far, or 0 on the call that dumps.
// The settings are read afresh each time, so changes take effect without a restart.
uint32_t MicroProfileAutoCaptureRaw() {
  AutoCaptureState& a = autoCapture();
  const int32_t interval = FInt::DebugMicroProfilerAutoCaptureRawInterval.get();
  const int32_t frames = FInt::DebugMicroProfilerAutoCaptureRawNumFrames.get();
  const bool useCustom = DFFlag::DebugMicroProfilerAutoCaptureUseCustomDir.get();
  const int32_t select = DFInt::DebugMicroProfilerAutoCaptureSelectSubDirN.get();
  const std::string base = FString::DebugMicroProfilerAutoCaptureBaseDir.value();
  const std::string sub0 = FString::DebugMicroProfilerAutoCaptureSubDir0.value();
  const std::string sub1 = FString::DebugMicroProfilerAutoCaptureSubDir1.value();
  const bool changed = useCustom != a.lastUseCustom || select != a.lastSelect ||
                       base != a.lastBase || sub0 != a.lastSub0 || sub1 != a.lastSub1;
  if (changed) {
    a.lastUseCustom = useCustom;
    a.lastSelect = select;
    a.lastBase = base;
    a.lastSub0 = sub0;
    a.lastSub1 = sub1;
  }
  if (changed || !a.setUp) {
    if (!a.setUp) {
      MicroProfileState* state = MicroProfileGetState();
      // The call toggles, so it may be made only while collecting is off; otherwise it would pause
      // a running profiler.
      if (state->collecting.load(std::memory_order_relaxed) == 0) MicroProfileTogglePause();
      MicroProfileIncrementEnableCount(false);
      MicroProfileApplyAutoCaptureGroups();
      a.frameCounter = 0;
      a.setUp = true;
    }
    bool refused = false;
    a.directory = ZVT::Profiler::Export::autoCaptureDirectory(
        ZVT::FileSystem::getLogsDirectory(), useCustom, base, select, sub0, sub1, &refused);
    if (refused) {
      FLOG_FMT(FLog::Macroprofile, FLog::LogSeverity::Warning,
               "[FLog::Macroprofile] Auto-capture folder settings refused (the base must lie in "
               "the logs folder, a sub-folder be one plain name); writing to {}",
               a.directory);
    }
    // Owner-only, like the logs folder above it.
    ZVT::platform::makePrivateFolders(a.directory);
  }
  // With an interval of 512, calls 1 to 512 return 1 to 512 and call 513 dumps. An interval of 0
  // or less dumps on every call, as negative values are raised to 0 before the unsigned cast.
  if (a.frameCounter < static_cast<uint32_t>(std::max(interval, 0))) return ++a.frameCounter;

  // Groups are switched off and this step's own enable is given back for the time of the dump. The
  // last two calls of the function undo both, so the enable count balances over a cycle.
  MicroProfileSetAllGroupsEnabled(0);
  MicroProfileDecrementEnableCount();
  const uint32_t dumpFrames = static_cast<uint32_t>(std::max(frames, 0));
  {
    const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    const uint32_t frameCount = MicroProfileGetFrameCount();
    // Here the end is the frame count itself: 513 with 32 frames gives "Frames-481-513", whereas
    // captureFileSuffix would end at 512.
    const std::string path = a.directory + "/" +
                             fmt::format("AutoCapture_{}_Frames-{}-{}.raw", captureTimeStamp(),
                                         frameCount - dumpFrames, frameCount);
    const auto begin = std::chrono::steady_clock::now();
    const bool written = MicroProfileWriteCaptureToPath(path, dumpFrames, true);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    // Reset whether or not the write succeeds, so a failed dump is tried again after a full
    // interval and not on the next frame.
    a.frameCounter = 0;
    if (written) {
      logLine(
          "[FLog::Macroprofile] Profiler raw dump of last {} frames is dumped to {}, took "
          "{:.2f} ms",
          dumpFrames, path, ms);
    } else {
      logLine("[FLog::Macroprofile] Profiler raw dump of last {} frames could not be written to {}",
              dumpFrames, path);
    }
  }
  MicroProfileIncrementEnableCount(false);
  MicroProfileApplyAutoCaptureGroups();
  return a.frameCounter;
}

void MicroProfileResetAutoCaptureForTest() {
  AutoCaptureState& a = autoCapture();
  a.frameCounter = 0;
  if (!a.setUp) return;
  a.setUp = false;
  // Gives back the enable raised at set-up; the next auto-capture call sets up and raises it
  // again.
  MicroProfileDecrementEnableCount();
}

void MicroProfileServeScheduledDumps() {
  TVQ::RecursiveMutex& mutex = MicroProfileGetMutex();
  mutex.lock();
  std::unordered_map<uint32_t, uint32_t>& dumps = MicroProfileScheduledDumps();
  // The key is the frame count at which a dump is due and the value is how many frames it covers.
  // The match is exact, so this must run at every frame count that may have an entry.
  const auto found = dumps.find(MicroProfileGetFrameCount());
  if (found == dumps.end()) {
    mutex.unlock();
    return;
  }
  const uint32_t frames = found->second;
  // Erased before the mutex is released, so an entry is served once. The dump itself runs after
  // the release.
  dumps.erase(found);
  mutex.unlock();
  MicroProfileDumpCaptureFiles(frames);
  // Each served entry drops the enable count by one, so whoever adds an entry must have raised it.
  MicroProfileDecrementEnableCount();
}

// The map has no lock of its own; users must hold the profiler mutex, as the serving step does.
std::unordered_map<uint32_t, uint32_t>& MicroProfileScheduledDumps() {
  static auto* dumps = [] {
    auto* map = new std::unordered_map<uint32_t, uint32_t>;
    map->max_load_factor(1.0f);
    return map;
  }();
  return *dumps;
}

bool MicroProfileToggleCapture() {
  using ZVT::Profiler::Export::ToggleAction;
  AutoCaptureState& a = autoCapture();
  const int32_t delay = DFInt::ToggleCaptureDelayFrames.get();
  const bool delayed = isAvailable() && Flag::areFlagsLoaded() &&
                       FFlag::DebugDurationLoggerKZMilestones.get() && delay > 0;
  switch (ZVT::Profiler::Export::toggleCaptureAction(
      delayed, a.toggleState.load(std::memory_order_relaxed),
      a.toggleEndFrame.load(std::memory_order_relaxed))) {
    case ToggleAction::kScheduleEnd:
      // Nothing ends yet: with a delay of 5 at frame 1200 the end becomes 1205, and the state
      // stays 1. A later call made while an end is set takes the kEndScheduled branch.
      a.toggleEndFrame.store(MicroProfileGetFrameCount() + static_cast<uint32_t>(delay),
                             std::memory_order_relaxed);
      return true;
    case ToggleAction::kEndScheduled:
      // The capture is over, so the next toggle starts a new one (a state
      // left at 1 would only ever schedule ends of nothing).
      endToggledCapture();
      a.toggleState.store(0, std::memory_order_relaxed);
      return true;
    case ToggleAction::kEnd:
      // The state changes only after the step succeeded, so a refused end or start leaves it as it
      // was.
      if (!endToggledCapture()) return false;
      a.toggleState.store(0, std::memory_order_relaxed);
      return true;
    case ToggleAction::kStart:
      if (!startToggledCapture()) return false;
      a.toggleState.store(1, std::memory_order_relaxed);
      return true;
  }
  return false;
}

uint8_t MicroProfileGetToggleState() {
  return autoCapture().toggleState.load(std::memory_order_relaxed);
}
uint32_t MicroProfileGetToggleEndFrame() {
  return autoCapture().toggleEndFrame.load(std::memory_order_relaxed);
}
void MicroProfileSetToggleEndFrame(uint32_t frame) {
  autoCapture().toggleEndFrame.store(frame, std::memory_order_relaxed);
}

bool MicroProfileDumpCaptureFiles(uint32_t frames) {
  // Read once, so that both files carry the same frame range in their names.
  const uint32_t frameCount = MicroProfileGetFrameCount();
  const std::string suffix = ZVT::Profiler::Export::captureFileSuffix(frameCount, frames);
  (void)MicroProfileCaptureDirectory();  // made here: the path alone does not make it
  const std::string htmlPath = MicroProfileCaptureFilePath(".html", suffix.c_str());
  const std::string csvPath = MicroProfileCaptureFilePath(".csv", suffix.c_str());
  // Both files are attempted whatever happens to the first, so a failed page still leaves the
  // table.
  const bool html = MicroProfileWriteCaptureToPath(htmlPath, frames, false);
  const bool csv = MicroProfileWriteCaptureFile(csvPath, [frames](std::FILE* file) {
    const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    MicroProfileDumpCsv(&MicroProfileWriteToFile, file, static_cast<int>(frames), 1);
    // The rows go out through a callback, so the stream's error flag is how a failed write shows
    // up here.
    return std::ferror(file) == 0;
  });
  // Only files written whole are named as dumped.
  if (html && csv) {
    logLine("[FLog::Macroprofile] Profiler dump of last {} frames is dumped to {} and {}", frames,
            htmlPath, csvPath);
  } else {
    if (html) {
      logLine("[FLog::Macroprofile] Profiler dump of last {} frames is dumped to {}", frames,
              htmlPath);
    }
    if (csv) {
      logLine("[FLog::Macroprofile] Profiler dump of last {} frames is dumped to {}", frames,
              csvPath);
    }
    logLine("[FLog::Macroprofile] Profiler dump of last {} frames could not be written to {}",
            frames,
            html  ? csvPath
            : csv ? htmlPath
                  : htmlPath + " and " + csvPath);
  }
  return html && csv;
}

// Takes the current time on each call, unlike the fixed stamp of the auto-captures. A null suffix
// or extension adds nothing.
std::string MicroProfileCaptureFilePath(const char* extension, const char* suffix) {
  return ZVT::FileSystem::getLogsDirectory() + "/ProfilerCaptures/Capture-" + compactUtcTime() +
         (suffix != nullptr ? suffix : "") + (extension != nullptr ? extension : "");
}

void MicroProfileApplyAutoCaptureGroups() {
  // The list is split once per process, so later changes of the setting have no effect. Names are
  // not trimmed and empty pieces are kept: "a,,b" gives "a", "" and "b".
  static const std::vector<std::string> groups = [] {
    std::vector<std::string> names;
    const std::string text = FString::DebugMicroProfilerAutoCaptureEnabledGroups.value();
    if (text.empty()) return names;
    size_t at = 0;
    for (;;) {
      const size_t comma = text.find(',', at);
      names.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    return names;
  }();
  // An empty setting means every group except LuaBridge, not none.
  if (groups.empty()) {
    MicroProfileSetAllGroupsEnabled(1);
    MicroProfileExcludeGroup("LuaBridge", kCpu);
    return;
  }
  // Clearing must come first, or it would undo the groups enabled by name.
  MicroProfileSetAllGroupsEnabled(0);
  for (const std::string& group : groups) MicroProfileForceEnableGroup(group.c_str(), kCpu);
}
