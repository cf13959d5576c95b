/*
 * Combines two layers into one reader/writer lock: an in-process mutex and a whole-file lock, both
 * kept in a per-name State that stateFor hands to the lock objects. An acquire takes the mutex,
 * then the file lock through lockImpl, and then records the hold with setHeld. A release checks
 * that record, drops the file lock if one was taken, clears the record and frees the mutex last.
 * Readers go through a counter, so that the first takes the file lock and the last drops it.
 */
#include "crashhandler/interprocess_rw_lock.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>

#include "base/flags/crash.h"
#include "base/flags/flog.h"
#include "base/runtime/directories.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/thread.h"
#include "platform/fd.h"
#include "platform/files/file_open.h"
#include "platform/files/ofd_lock.h"

ZVT_FLOG(InterprocessReadWriteLock, 6, 3)

namespace ZVT::Vantry {

namespace {

constexpr const char kLockFolder[] = "rwlock";
constexpr const char kLockFileSuffix[] = ".w";

// Being noreturn, it lets the misuse checks stand as bare ifs: nothing after a failed check runs.
[[noreturn]] void fatal(const char* message) { ZVT::crash(CrashType::HardAssert, message); }

}  // namespace

// What every lock object of one name shares in this process. Made on the
// first use of the name and kept until exit, so that the open file (whose
// closing would drop its locks) outlives every holder.
struct InterprocessReadWriteLock::State {
  explicit State(const std::string& name);

  TVQ::SharedMutex guard{"InterprocessGuard"};
  // Serialises the shared holders' file lock bookkeeping.
  TVQ::Mutex fileGuard;
  // Counts the shared holds that include the file lock, not all shared holds: a reader whose file
  // lock failed is left out. It is used under fileGuard, because several readers can be inside
  // guard at once.
  uint32_t sharedFileHolders = 0;
  std::string path;
  platform::ScopedFd fd;
};

// Any failure ends with an invalid fd and one log line. The registry keeps the State even then, so
// the open is not tried again for that name in this process.
InterprocessReadWriteLock::State::State(const std::string& name) {
  std::string error;
  try {
    const std::string folder = FileSystem::getCacheDirectory(true, kLockFolder);
    // With the folder "/c/rwlock" and the name "a", the path becomes "/c/rwlock/a.w".
    if (!folder.empty()) path = folder + "/" + name + kLockFileSuffix;
    if (path.empty()) error = "the cache folder is missing";
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.empty()) {
    fd = platform::openOwnerOnly(path.c_str(), platform::CreateMode::kKeep);
    platform::FileInfo status;
    if (!fd) {
      // The open leaves its reason in errno, while describeOpenFile returns its own error number,
      // so the two branches take their text from different places.
      error = std::strerror(errno);
    } else if (const int failed = platform::describeOpenFile(fd.get(), &status); failed != 0) {
      error = std::strerror(failed);
    } else if (status.kind != platform::FileKind::kRegular ||
               !platform::ownedByEffectiveUser(status)) {
      // Another user's file could be held against us for ever.
      error = fmt::format("the lock file is not a regular file of user {}",
                          platform::effectiveUserId());
    }
    // A file that opened but did not pass the checks is closed again, which leaves an invalid fd
    // as the single sign of failure for the log below and for isValid.
    if (!error.empty()) fd.reset();
  }
  if (!fd) {
    // The path is still empty when the folder was missing or its lookup threw. The log then shows
    // the relative form, such as "rwlock/a.w".
    const std::string shown =
        path.empty() ? std::string(kLockFolder) + "/" + name + kLockFileSuffix : path;
    const std::string message = fmt::format("Failed to open file {} with error {}", shown, error);
    FLOG_FMT(FLog::InterprocessReadWriteLock, FLog::LogSeverity::Error,
             "[FLog::InterprocessReadWriteLock] InterprocessReadWriteLock ctor failed with {}",
             message);
  }
}

InterprocessReadWriteLock::State* InterprocessReadWriteLock::stateFor(const std::string& name) {
  struct Registry {
    TVQ::Mutex guard;
    std::map<std::string, State*> states;
  };
  // Allocated and not deleted, so no static destructor takes the registry away at exit while a
  // thread still uses it.
  static Registry* registry = new Registry;
  TVQ::UniqueLock<TVQ::Mutex> hold(registry->guard);
  // A new name gets a null slot, which the reference lets the next line fill. State is built under
  // the registry mutex, so two threads that ask for one new name at the same time get the same
  // State.
  State*& slot = registry->states[name];
  if (slot == nullptr) slot = new State(name);
  return slot;
}

// name_ is declared before state_ and so is initialised first: stateFor must read the member,
// because the parameter has been moved from.
InterprocessReadWriteLock::InterprocessReadWriteLock(std::string name)
    : name_(std::move(name)), state_(stateFor(name_)) {}

InterprocessReadWriteLock::~InterprocessReadWriteLock() {
  // An invalid lock records no hold, so it can be destroyed quietly even after calls to lock.
  if (held_ == HeldKind::kNone) return;
  if (held_ == HeldKind::kExclusive)
    state_->guard.unlock();
  else
    state_->guard.unlockShared();
  fatal("Destructing without unlocking first");
}

// The answer does not change once State is built, so a lock call and its matching unlock take the
// same early return.
bool InterprocessReadWriteLock::isValid() const { return state_->fd.valid(); }
const std::string& InterprocessReadWriteLock::lockFilePath() const { return state_->path; }
int InterprocessReadWriteLock::lockFileDescriptor() const { return state_->fd.get(); }

// lock and lock_shared make the misuse checks before they wait for the
// in-process mutex: waiting for it while this holder has it would never
// end. Once it is taken, nothing is held here by anyone else.
void InterprocessReadWriteLock::lock() {
  if (!isValid()) return;
  checkExclusiveRequest();
  state_->guard.lock();
  // There is no return value to report a failed file lock, so the result goes into the record,
  // where unlock and holdsFileLock read it.
  setHeld(HeldKind::kExclusive, lockImpl(true, true));
}

// The try forms try the in-process mutex first. This holder's own hold is
// what makes the attempt fail, so the checks follow it: misuse is fatal,
// never reported as a busy lock.
bool InterprocessReadWriteLock::try_lock() {
  if (!isValid()) return false;
  const bool taken = state_->guard.tryLock();
  checkExclusiveRequest();
  if (!taken) return false;
  if (!lockImpl(false, true)) {
    // Unlike in lock, a failed file lock undoes the mutex here, so a false result leaves nothing
    // held.
    state_->guard.unlock();
    return false;
  }
  setHeld(HeldKind::kExclusive, true);
  return true;
}

void InterprocessReadWriteLock::lock_shared() {
  if (!isValid()) return;
  checkSharedRequest();
  state_->guard.lockShared();
  setHeld(HeldKind::kShared, acquireSharedFileLock(true));
}

bool InterprocessReadWriteLock::try_lock_shared() {
  if (!isValid()) return false;
  const bool taken = state_->guard.tryLockShared();
  checkSharedRequest();
  if (!taken) return false;
  if (!acquireSharedFileLock(false)) {
    state_->guard.unlockShared();
    return false;
  }
  setHeld(HeldKind::kShared, true);
  return true;
}

void InterprocessReadWriteLock::checkExclusiveRequest() const {
  // The thread is compared because a request from another thread is no misuse: it waits for the
  // mutex, or gets false from a try form.
  if (held_ == HeldKind::kNone || owner_ != TVQ::this_thread::getId()) return;
  fatal(held_ == HeldKind::kShared ? "Exclusive requested while we are holding a shared lock"
                                   : "Lock requested while we are holding an exclusive lock");
}

void InterprocessReadWriteLock::checkSharedRequest() const {
  if (held_ == HeldKind::kExclusive && owner_ == TVQ::this_thread::getId())
    fatal("Lock requested while we are holding an exclusive lock");
}

void InterprocessReadWriteLock::unlock() {
  if (!isValid()) return;
  if (held_ == HeldKind::kShared) fatal("Mismatched lock type. We are holding a shared lock");
  if (held_ == HeldKind::kNone) fatal("Unlock requested while we are not holding any lock");
  // A waiting lock that failed took no file lock, so there is none to drop.
  if (fileLocked_) unlockImpl();
  // The record is cleared while guard is still held. Once guard is free, another thread may lock
  // through this same object, and a late clear would wipe out its record.
  clearHeld();
  state_->guard.unlock();
}

void InterprocessReadWriteLock::unlock_shared() {
  if (!isValid()) return;
  if (held_ == HeldKind::kExclusive)
    fatal("Mismatched lock type. We are holding an exclusive lock");
  if (held_ == HeldKind::kNone) fatal("Unlock requested while we are not holding any lock");
  if (fileLocked_) releaseSharedFileLock();
  clearHeld();
  state_->guard.unlockShared();
}

void InterprocessReadWriteLock::setHeld(HeldKind kind, bool fileLocked) {
  fileLocked_ = fileLocked;
  held_ = kind;
  owner_ = TVQ::this_thread::getId();
}

void InterprocessReadWriteLock::clearHeld() {
  fileLocked_ = false;
  held_ = HeldKind::kNone;
  owner_ = 0;
}

bool InterprocessReadWriteLock::acquireSharedFileLock(bool wait) {
  TVQ::UniqueLock<TVQ::Mutex> hold(state_->fileGuard);
  // The first reader takes the count from 0 to 1 with a file lock, the second from 1 to 2 without
  // one. After a failure the count stays 0, so the next reader tries the file again.
  if (state_->sharedFileHolders == 0 && !lockImpl(wait, false)) return false;
  ++state_->sharedFileHolders;
  return true;
}

void InterprocessReadWriteLock::releaseSharedFileLock() {
  TVQ::UniqueLock<TVQ::Mutex> hold(state_->fileGuard);
  // With two counted readers, the first release goes from 2 to 1 and leaves the file locked; the
  // second goes from 1 to 0 and unlocks it. The test for zero keeps the unsigned count from
  // wrapping.
  if (state_->sharedFileHolders > 0 && --state_->sharedFileHolders == 0) unlockImpl();
}

bool InterprocessReadWriteLock::lockImpl(bool wait, bool exclusive) {
  const int error = platform::lockWholeFile(state_->fd.get(), exclusive, wait);
  if (error == 0) return true;
  const std::string message =
      fmt::format("Failed to lock file for {} with error {}", name_, std::strerror(error));
  FLOG_FMT(FLog::InterprocessReadWriteLock, FLog::LogSeverity::Error,
           "[FLog::InterprocessReadWriteLock] InterprocessReadWriteLock::lockImpl failed with {}",
           message);
  return false;
}

// A failure is logged and not returned: the callers still clear the record and free the mutex, so
// the in-process side is released either way.
void InterprocessReadWriteLock::unlockImpl() {
  const int error = platform::unlockWholeFile(state_->fd.get());
  if (error == 0) return;
  const std::string message =
      fmt::format("Unlock failed for {} with error {}", name_, std::strerror(error));
  FLOG_FMT(FLog::InterprocessReadWriteLock, FLog::LogSeverity::Error,
           "[FLog::InterprocessReadWriteLock] InterprocessReadWriteLock::unlockImpl failed with {}",
           message);
}

}  // namespace ZVT::Vantry
