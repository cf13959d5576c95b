// The Vantry instance counter: a 124-byte segment in shared memory that the
// running Vantry processes of one installation and the crash handlers that
// serve them keep together.
//
//   byte 0      ref count: crash-handler counters attached (wraps at 8 bits)
//   byte 1      valid count: process ids in use at the start of the list
//   bytes 2-3   zero
//   bytes 4-123 30 process ids (signed 32-bit, host order); the unused ones 0
//
// A crash handler registers itself for the Vantry process it serves and, at
// its end, takes that process off the list (a crashed process cannot), and
// the object is removed once no live instance is left. A process counts as
// live while it exists and its executable has the name it was listed with,
// so a reused process id of another program drops out.
//
// Every read holds the installation's InterprocessReadWriteLock shared,
// every change exclusively. A counter whose shared memory cannot be set up
// is not valid and does nothing; one whose lock file cannot be opened counts
// without interprocess exclusion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/flags/fast_flags.h"
#include "crashhandler/shared_memory.h"

ZVT_DECLARE_FLOG(VantryInstanceCounter)
// On (once the flags are loaded), the crash handler's counter removes the
// object at its end even while live instances remain.
ZVT_DECLARE_FFLAG(DebugVantryUnlinkSharedMemory)

namespace ZVT::Vantry::CrashHandler {

inline constexpr const char kInstanceCounterBaseName[] = "InstanceCounterSharedMemory";
inline constexpr const char kInstanceCounterSegment[] = "InstanceCounterSegment";
inline constexpr size_t kInstanceCounterSegmentSize = 124;
inline constexpr size_t kMaxInstances = 30;
inline constexpr size_t kPidListOffset = 4;

// Opens or creates the installation's counter object (zero-filled when
// created), under the exclusive lock.
class InstanceCounterV2 {
 public:
  InstanceCounterV2();
  virtual ~InstanceCounterV2();
  InstanceCounterV2(const InstanceCounterV2&) = delete;
  InstanceCounterV2& operator=(const InstanceCounterV2&) = delete;

  // Byte 0 / byte 1 of the segment, read under the shared lock; 0 when the
  // counter is not valid or the read fails.
  int getRefCount();
  int getValidCount();

  bool isValid() const { return valid_; }
  // The object's name (also the lock's).
  const std::string& getName() const { return name_; }

 protected:
  std::string name_;
  std::unique_ptr<ISharedMemory> sharedMemory_;
  bool valid_ = false;
};

// The crash handler's counter for the Vantry process it serves: attached
// (ref count + 1) while it lives; at its end it detaches, takes the process
// off the list and removes the object when no live instance is left.
class AutoVantryCrashHandlerInstanceCounter : public InstanceCounterV2 {
 public:
  AutoVantryCrashHandlerInstanceCounter(int pid, std::string name);
  ~AutoVantryCrashHandlerInstanceCounter() override;

 private:
  int pid_;
  std::string processName_;
};

// The counter a Vantry process keeps for itself: listed while it lives.
class AutoValidVantryInstanceCounter : public InstanceCounterV2 {
 public:
  AutoValidVantryInstanceCounter();
  ~AutoValidVantryInstanceCounter() override;

 private:
  int pid_;
  std::string processName_;
};

// Its end removes the object (creating it first when it does not exist).
class UnlinkInstanceCounterV2 : public InstanceCounterV2 {
 public:
  UnlinkInstanceCounterV2();
  ~UnlinkInstanceCounterV2() override;
};

// The first-generation counter: nothing to count on this platform.
class InstanceCounter {
 public:
  void increment() {}
  void decrement() {}

 private:
  [[maybe_unused]] void* slot_ = nullptr;
};

// Holds an InstanceCounter incremented for its lifetime.
class AutoInstanceCounter {
 public:
  AutoInstanceCounter() { counter_.increment(); }
  ~AutoInstanceCounter() { counter_.decrement(); }
  AutoInstanceCounter(const AutoInstanceCounter&) = delete;
  AutoInstanceCounter& operator=(const AutoInstanceCounter&) = delete;

 private:
  InstanceCounter counter_;
};

// Adds 1 to, or takes 1 from, the ref count (mod 256). The caller holds the
// exclusive lock.
void changeRefCount(bool increment, ISharedMemory& sharedMemory);

// Rebuilds the list from its live entries named `name` (not counting `pid`
// unless adding), appends `pid` when adding, keeps at most 30 and returns
// the new valid count (0 on failure). The caller holds the exclusive lock.
int updateCountUsingPIDs(bool add, ISharedMemory& sharedMemory, int pid, const std::string& name);

}  // namespace ZVT::Vantry::CrashHandler
