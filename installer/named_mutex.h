// A lock identified by a name that excludes its holders across the
// processes of one user and across threads: the installer serialises every
// access to its status file with the mutex "InstallerInfo.log".
//
// Between processes it is an exclusive lock on the whole of a small lock
// file, "<cache folder>/mtx/<name>.w", created owner-only and never written.
// The lock is an open-file-description lock (platform/files/ofd_lock.h): it
// belongs to this object's own open of the file, so two NamedMutex objects
// of one name exclude each other even inside one process (two threads, each
// with an object of its own), and closing one object's descriptor never
// drops another's lock. It still conflicts with the classic record locks
// that other programs may take on the file. Inside the object a TVQ::Mutex
// keeps apart the threads that share it; it is taken first and released
// last. The lock is not recursive: a thread that holds it must not take it
// again, through this object or another of the same name.
#pragma once

#include <atomic>
#include <string>

#include "base/runtime/tvq_lock.h"
#include "platform/fd.h"

class NamedMutex {
 public:
  // Stores the name; nothing is opened yet.
  explicit NamedMutex(const char* name);
  explicit NamedMutex(const std::string& name);
  // Closes the lock file (which drops a file lock still held). A holder
  // unlocks first: the in-process lock is not released here.
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Opens (creating it when missing) the lock file unless it is open.
  // Raises std::runtime_error "NamedMutex::create failed: <reason>" when
  // the folder or the file cannot be made or opened.
  void create();
  // Blocks until the mutex is held. Raises the create error, or
  // "NamedMutex::lock failed: <reason>" when the file lock cannot be taken.
  void lock();
  // Takes the mutex when it is free, without waiting; whether it did. The
  // errors of lock are raised as there.
  bool try_lock();
  // Releases the mutex; a file lock that cannot be dropped is fatal.
  void unlock();

  bool isOpen() const { return fd_.valid(); }
  // Closes the lock file. Only for a mutex that no thread holds or waits for.
  void close();

  const std::string& name() const { return name_; }
  // Whether a lock or try-lock holds it now.
  bool isLocked() const { return locked_.load(std::memory_order_acquire); }
  // The lock file's path for `name`: "<cache folder>/mtx/<name>.w", the
  // folder made on the way. Raises the create error when it cannot be made.
  static std::string lockFilePath(const std::string& name);

 private:
  // Opens the lock file; the in-process lock is held by the caller.
  void openLocked();
  [[noreturn]] void fail(const char* what, int error);

  TVQ::Mutex mutex_{"NamedMutex"};
  std::string name_;
  std::atomic<bool> locked_{false};
  ZVT::platform::ScopedFd fd_;
};

// Holds a NamedMutex of the name for its own life: locks it when made
// (blocking), unlocks and closes it when destroyed. When the lock fails the
// error propagates from the constructor.
class NamedMutexLock {
 public:
  explicit NamedMutexLock(const char* name) : mutex_(name) { mutex_.lock(); }
  explicit NamedMutexLock(const std::string& name) : mutex_(name) { mutex_.lock(); }
  ~NamedMutexLock() { mutex_.unlock(); }
  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;

 private:
  NamedMutex mutex_;
};
