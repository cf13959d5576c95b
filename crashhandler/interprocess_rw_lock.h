// InterprocessReadWriteLock: a reader/writer lock that excludes both the
// threads of one process and other processes.
//
// Within the process it is a TVQ::SharedMutex ("InterprocessGuard"); across
// processes a whole-file lock on "<name>.w" in the cache sub-folder
// "rwlock" (created 0600, used only when it belongs to the user, never
// deleted). The in-process mutex is always taken first and released last.
// Both exist once per name per process: every lock object of one name
// shares them, so two objects of one name exclude each other and one
// object's unlock never drops another's hold; shared holders share one file
// lock, released by the last of them.
//
// A lock file that cannot be opened (or a cache folder that cannot be made)
// is logged once per name and leaves the lock invalid: every operation then
// does nothing and the try forms return false. A waiting file lock that
// fails is logged and the in-process hold is kept, so the lock still counts
// as held and the matching unlock stays valid. Misuse (locking twice,
// mismatched or missing unlocks, destroying while held) is fatal.
//
// One object is meant for one holder at a time, used like a shared mutex
// with scoped lock holders.
#pragma once

#include <cstdint>
#include <string>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_FLOG(InterprocessReadWriteLock)

namespace ZVT::Vantry {

class InterprocessReadWriteLock {
 public:
  enum class HeldKind : int { kNone = 0, kShared = 1, kExclusive = 2 };

  explicit InterprocessReadWriteLock(std::string name);
  // Fatal when a lock is still held.
  ~InterprocessReadWriteLock();
  InterprocessReadWriteLock(const InterprocessReadWriteLock&) = delete;
  InterprocessReadWriteLock& operator=(const InterprocessReadWriteLock&) = delete;

  void lock();
  bool try_lock();
  void lock_shared();
  bool try_lock_shared();
  void unlock();
  void unlock_shared();

  const std::string& name() const { return name_; }
  // Whether the lock file was opened.
  bool isValid() const;
  HeldKind heldKind() const { return held_; }
  // Whether this object's current hold includes the file lock.
  bool holdsFileLock() const { return fileLocked_; }
  // The lock file's path (empty when the cache folder was not available)
  // and its descriptor (-1 when not open), shared by the objects of this
  // name.
  const std::string& lockFilePath() const;
  int lockFileDescriptor() const;

 private:
  struct State;
  // The state of the name, made on its first use.
  static State* stateFor(const std::string& name);

  // The file lock: waiting or not, exclusive or shared. False, logged, on
  // failure (a busy file without waiting included).
  bool lockImpl(bool wait, bool exclusive);
  void unlockImpl();
  // The shared file lock taken once for all shared holders of this name.
  bool acquireSharedFileLock(bool wait);
  void releaseSharedFileLock();
  // Fatal when this holder, on this thread, already holds the lock: any
  // hold for an exclusive request, an exclusive one for a shared request.
  void checkExclusiveRequest() const;
  void checkSharedRequest() const;
  // This holder's record of what it holds.
  void setHeld(HeldKind kind, bool fileLocked);
  void clearHeld();

  std::string name_;
  State* state_;
  HeldKind held_ = HeldKind::kNone;
  bool fileLocked_ = false;
  uint64_t owner_ = 0;
};

}  // namespace ZVT::Vantry
