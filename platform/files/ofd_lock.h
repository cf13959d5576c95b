// Whole-file locks on an open file description (Linux "OFD" locks).
//
// Unlike classic record locks, which belong to the process and are dropped
// when the process closes any descriptor of the file, these belong to the
// open file description: every open() of the file gets its own, so two
// opens in one process exclude each other like two processes do, and the
// lock goes only when the last descriptor of that open is closed. The lock
// covers the whole file (start 0, length 0, from SEEK_SET).
#pragma once

namespace ZVT::platform {

// Who holds a lock that conflicts with a probe.
enum class FileLockHolder { kNone, kShared, kExclusive };

// Takes a shared or exclusive lock on the file open as `fd`; with `wait`
// it blocks until the lock is granted, else it fails at once when another
// open file holds a conflicting lock. Interrupted waits are retried.
// 0 on success, else the errno (EAGAIN for a busy file without `wait`).
// Asking again on the same open file converts the lock it holds.
int lockWholeFile(int fd, bool exclusive, bool wait);

// Drops whatever lock the open file `fd` holds. 0 or the errno.
int unlockWholeFile(int fd);

// Whether another open file holds a lock that would conflict with a lock of
// the given kind: *holder becomes kNone, kShared or kExclusive. Locks of
// this same open file never conflict. 0 or the errno.
int probeWholeFileLock(int fd, bool exclusive, FileLockHolder* holder);

}  // namespace ZVT::platform
