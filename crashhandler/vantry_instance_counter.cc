/*
 * Keeps a tally of running instances in a named shared memory segment that several processes open.
 * Byte 0 holds a plain reference count, byte 1 the number of valid entries, and a list of process
 * ids starts at kPidListOffset. The InstanceCounterV2 constructor creates or opens the segment and
 * sets valid_, which the other constructors, destructors and getters check before they touch the
 * memory. Updates read the whole segment, change the copy and write it back, so they run under an
 * exclusive ScopedCounterLock, while the getters take a shared one. On the way out, the two Auto
 * classes prune the list and unlink the memory if shouldUnlink agrees.
 */
#include "crashhandler/vantry_instance_counter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/system_util.h"
#include "base/runtime/time.h"
#include "crashhandler/interprocess_rw_lock.h"

ZVT_FLOG(VantryInstanceCounter, 6, 4)
ZVT_FFLAG(DebugVantryUnlinkSharedMemory, false)

namespace ZVT::Vantry::CrashHandler {

namespace {

using Segment = std::array<uint8_t, kInstanceCounterSegmentSize>;

// The installation's lock, held for the holder's scope, with the time it
// took to get.
class ScopedCounterLock {
 public:
  ScopedCounterLock(const std::string& name, bool exclusive) : lock_(name), exclusive_(exclusive) {
    const double start = ZVT::Time::now();
    if (exclusive)
      lock_.lock();
    else
      lock_.lock_shared();
    // The clock is in seconds, so a wait of 0.0126 is logged as 13 ms.
    const auto ms = static_cast<int64_t>(std::llround((ZVT::Time::now() - start) * 1000.0));
    if (exclusive)
      FLOG_FMT(FLog::InterprocessReadWriteLock, FLog::LogSeverity::Debug,
               "[FLog::InterprocessReadWriteLock] Took {} ms to take the exclusive lock {}", ms,
               name);
    else
      FLOG_FMT(FLog::InterprocessReadWriteLock, FLog::LogSeverity::Debug,
               "[FLog::InterprocessReadWriteLock] Took {} ms to take the shared lock {}", ms, name);
  }
  // The release must match the mode taken in the constructor, which is why exclusive_ is stored.
  ~ScopedCounterLock() {
    if (exclusive_)
      lock_.unlock();
    else
      lock_.unlock_shared();
  }
  // A copy would release the same hold a second time when destroyed.
  ScopedCounterLock(const ScopedCounterLock&) = delete;
  ScopedCounterLock& operator=(const ScopedCounterLock&) = delete;

 private:
  InterprocessReadWriteLock lock_;
  bool exclusive_;
};

// The whole segment; false, with the error logged, when it cannot be read.
bool readSegment(ISharedMemory& sharedMemory, Segment* out) {
  auto [bytes, error] = sharedMemory.read(kInstanceCounterSegment, 0, kInstanceCounterSegmentSize);
  // A short read without an error becomes one here, so the fixed-size copy below never runs past
  // the bytes received.
  if (!error && bytes.size() != kInstanceCounterSegmentSize)
    error = SharedMemoryError{
        SharedMemoryError::kReadLengthOutOfBounds,
        fmt::format("Read {} bytes of {}", bytes.size(), kInstanceCounterSegment)};
  if (error) {
    FLOG_FMT(FLog::VantryInstanceCounter, FLog::LogSeverity::Error,
             "[FLog::VantryInstanceCounter] Failed to get valid count: {}", error->toString());
    return false;
  }
  std::memcpy(out->data(), bytes.data(), kInstanceCounterSegmentSize);
  return true;
}

// Goes through memcpy because the segment is a plain byte array with no alignment promise for
// int32_t. Slot 3, for example, starts 12 bytes after kPidListOffset. The caller must keep slot
// below kMaxInstances.
int32_t pidAt(const Segment& segment, size_t slot) {
  int32_t pid;
  std::memcpy(&pid, segment.data() + kPidListOffset + slot * sizeof(int32_t), sizeof(pid));
  return pid;
}

// The loaded check comes first so that the flag is not consulted before flags are available; a
// count of 0 is enough without it.
bool shouldUnlink(int validCount) {
  return validCount == 0 || (Flag::areFlagsLoaded() && FFlag::DebugVantryUnlinkSharedMemory.get());
}

// Returns 0 both for a real zero and when the memory is invalid or unreadable, so callers can't
// tell these apart.
int readByte(const std::string& name, ISharedMemory* sharedMemory, bool valid, size_t index) {
  if (!valid) return 0;
  ScopedCounterLock hold(name, false);
  Segment segment;
  if (!readSegment(*sharedMemory, &segment)) return 0;
  return segment[index];
}

}  // namespace

// The caller must hold the exclusive lock: another process writing between the read and the write
// would have its change overwritten, pid list included.
void changeRefCount(bool increment, ISharedMemory& sharedMemory) {
  Segment segment;
  if (!readSegment(sharedMemory, &segment)) {
    FLOG_FMT(
        FLog::VantryInstanceCounter, FLog::LogSeverity::Error,
        "[FLog::VantryInstanceCounter] Failed to change ref count because we failed to get the "
        "data");
    return;
  }
  // Adding 255 and cutting to a byte subtracts one: 3 + 255 = 258, which is stored as 2.
  segment[0] = static_cast<uint8_t>(segment[0] + (increment ? 1 : 255));
  const auto [written, error] =
      sharedMemory.write(kInstanceCounterSegment, segment.data(), segment.size(), 0);
  if (error)
    FLOG_FMT(FLog::VantryInstanceCounter, FLog::LogSeverity::Error,
             "[FLog::VantryInstanceCounter] Failed to change ref count {}", error->toString());
}

// Rebuilds the pid list from the entries that still check out, then adds or leaves out pid, and
// returns the new length. With 100, 200 and 300 listed and 200 dead, adding 400 stores 100, 300,
// 400 and returns 3. The caller must hold the exclusive lock for the whole read and write.
int updateCountUsingPIDs(bool add, ISharedMemory& sharedMemory, int pid, const std::string& name) {
  Segment segment;
  if (!readSegment(sharedMemory, &segment)) {
    FLOG_FMT(FLog::VantryInstanceCounter, FLog::LogSeverity::Error,
             "[FLog::VantryInstanceCounter] Failed to change valid count because we failed to get "
             "the data");
    return 0;
  }
  size_t count = segment[1];
  if (count == 0 && !add) {
    FLOG_FMT(
        FLog::VantryInstanceCounter, FLog::LogSeverity::Debug,
        "[FLog::VantryInstanceCounter] Don't need to decrement valid count as it is already 0");
    return 0;
  }
  if (count > kMaxInstances) {
    FLOG_FMT(FLog::VantryInstanceCounter, FLog::LogSeverity::Error,
             "[FLog::VantryInstanceCounter] Read count {} over max allowed instances count", count);
    // The count byte can hold up to 255, so it is capped to keep the loop inside the pid list.
    count = kMaxInstances;
  }

  std::vector<int32_t> live;
  for (size_t slot = 0; slot < count; ++slot) {
    const int32_t listed = pidAt(segment, slot);
    // Zero marks an empty slot. When removing, the caller's own pid is dropped here although its
    // process is still running.
    if (listed == 0 || (listed == pid && !add)) continue;
    // isProcessAlive is kill(pid, 0) for positive ids only: a negative
    // entry would otherwise probe a whole process group.
    if (!SystemUtil::isProcessAlive(listed)) continue;
    // A pid can be reused by an unrelated program after its owner exits, so being alive is not
    // enough.
    if (SystemUtil::getProcessName(listed) != name) continue;
    live.push_back(listed);
  }
  // A pid that survived the loop is not listed twice.
  if (add && std::find(live.begin(), live.end(), pid) == live.end()) live.push_back(pid);
  if (live.size() > kMaxInstances) {
    FLOG_FMT(
        FLog::VantryInstanceCounter, FLog::LogSeverity::Error,
        "[FLog::VantryInstanceCounter] Trying to add more than max allowed instances count: {}",
        live.size());
    // At most kMaxInstances entries come out of the loop, so the one cut off is the pid just
    // appended.
    live.resize(kMaxInstances);
  }

  // Clears every slot first, so a list that shrinks from 5 to 3 leaves no old pids behind.
  std::memset(segment.data() + kPidListOffset, 0, kMaxInstances * sizeof(int32_t));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!live.empty())
    std::memcpy(segment.data() + kPidListOffset, live.data(), live.size() * sizeof(int32_t));
  segment[1] = static_cast<uint8_t>(live.size());
  const auto [written, error] =
      sharedMemory.write(kInstanceCounterSegment, segment.data(), segment.size(), 0);
  if (error)
    FLOG_FMT(FLog::VantryInstanceCounter, FLog::LogSeverity::Error,
             "[FLog::VantryInstanceCounter] Failed to write data for updateCountUsingPIDs: {}",
             error->toString());
  return static_cast<int>(live.size());
}

// One exclusive hold covers creating, initializing and zeroing, so another process taking this
// lock can't find the segment half set up.
InstanceCounterV2::InstanceCounterV2() : name_(makeSharedMemoryName(kInstanceCounterBaseName)) {
  ScopedCounterLock hold(name_, true);
  sharedMemory_ = createSharedMemory(name_);
  sharedMemory_->registerSegments({{kInstanceCounterSegment, kInstanceCounterSegmentSize}});
  const auto [outcome, error] = sharedMemory_->initialize();
  if (error || outcome == ISharedMemory::InitializeOutcome::kFailed) {
    FLOG_FMT(FLog::VantryInstanceCounter, FLog::LogSeverity::Error,
             "[FLog::VantryInstanceCounter] Failed to initialize shared memory");
    return;
  }
  // An existing segment may already carry other processes' counts, so it is used as found and not
  // zeroed.
  if (outcome == ISharedMemory::InitializeOutcome::kOpened) {
    valid_ = true;
    return;
  }
  const Segment zeros{};
  const auto [written, writeError] =
      sharedMemory_->write(kInstanceCounterSegment, zeros.data(), zeros.size(), 0);
  if (writeError || !written) {
    FLOG_FMT(FLog::VantryInstanceCounter, FLog::LogSeverity::Error,
             "[FLog::VantryInstanceCounter] Failed to initialize the data: {}",
             writeError ? writeError->toString() : std::string("not written"));
    // Removes the name so that a later process doesn't open a segment whose zeroing failed and
    // take its contents for counts.
    sharedMemory_->unlink();
    return;
  }
  valid_ = true;
}

InstanceCounterV2::~InstanceCounterV2() = default;

int InstanceCounterV2::getRefCount() { return readByte(name_, sharedMemory_.get(), valid_, 0); }

int InstanceCounterV2::getValidCount() { return readByte(name_, sharedMemory_.get(), valid_, 1); }

// Raises only the reference count; the pid is not put in the list here.
AutoVantryCrashHandlerInstanceCounter::AutoVantryCrashHandlerInstanceCounter(int pid,
                                                                             std::string name)
    : pid_(pid), processName_(std::move(name)) {
  if (!valid_) return;
  ScopedCounterLock hold(name_, true);
  changeRefCount(true, *sharedMemory_);
}

AutoVantryCrashHandlerInstanceCounter::~AutoVantryCrashHandlerInstanceCounter() {
  if (!valid_) return;
  {
    // Both counts change under one hold, and the unlink decision is made before another process
    // can add itself. The block ends the hold before the memory object is released.
    ScopedCounterLock hold(name_, true);
    changeRefCount(false, *sharedMemory_);
    const int n = updateCountUsingPIDs(false, *sharedMemory_, pid_, processName_);
    FLOG_FMT(
        FLog::VantryInstanceCounter, FLog::LogSeverity::Info,
        "[FLog::VantryInstanceCounter] Valid count {} after ~AutoVantryCrashHandlerInstanceCounter",
        n);
    if (shouldUnlink(n)) sharedMemory_->unlink();
  }
  sharedMemory_.reset();
}

// processName_ is looked up from pid_, so pid_ must stay declared before it in the class, as
// members are initialized in declaration order.
AutoValidVantryInstanceCounter::AutoValidVantryInstanceCounter()
    : pid_(SystemUtil::getProcessId()), processName_(SystemUtil::getProcessName(pid_)) {
  if (!valid_) return;
  ScopedCounterLock hold(name_, true);
  updateCountUsingPIDs(true, *sharedMemory_, pid_, processName_);
}

AutoValidVantryInstanceCounter::~AutoValidVantryInstanceCounter() {
  if (!valid_) return;
  {
    ScopedCounterLock hold(name_, true);
    // Only the pid list and its count are updated, matching the constructor, which leaves the
    // reference count alone.
    const int n = updateCountUsingPIDs(false, *sharedMemory_, pid_, processName_);
    FLOG_FMT(FLog::VantryInstanceCounter, FLog::LogSeverity::Info,
             "[FLog::VantryInstanceCounter] Valid count {} after ~AutoValidVantryInstanceCounter",
             n);
    if (shouldUnlink(n)) sharedMemory_->unlink();
  }
  sharedMemory_.reset();
}

UnlinkInstanceCounterV2::UnlinkInstanceCounterV2() = default;

// Unlinks whatever the counts say, without consulting shouldUnlink.
UnlinkInstanceCounterV2::~UnlinkInstanceCounterV2() {
  if (!valid_) return;
  ScopedCounterLock hold(name_, true);
  sharedMemory_->unlink();
}

}  // namespace ZVT::Vantry::CrashHandler
