/*
 * Exercises the lock between objects and threads of one process, between two processes, with file
 * errors and under fatal misuse. fileHolder probes the lock file through a second open, which
 * shows the file layer's state apart from the lock object's own record. The tests take fresh names
 * from uniqueLockName, because the state of a name lasts as long as the process and a reused one
 * would bring an earlier test's descriptor along. File errors are produced by putting a descriptor
 * with the wrong access mode under the lock's own descriptor number.
 */
#include "crashhandler/interprocess_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/flags/flags_test_util.h"
#include "base/runtime/directories.h"
#include "crashhandler/counter_test_util.h"
#include "platform/fd.h"
#include "platform/files/file_open.h"
#include "platform/files/ofd_lock.h"
#include "platform/process/process_info.h"
#include "platform/process/descriptors_test_util.h"

namespace ZVT::Vantry {
namespace {

using platform::testing::Access;
using platform::testing::openExisting;
using testing::Child;

// A lock name of this test alone.
std::string uniqueLockName(const char* what) {
  static std::atomic<int> serial{0};
  testing::testInstallation();
  // The process id keeps apart test processes that share a cache folder, and the serial keeps
  // apart the names within one process: "zvt-lock-file-123-0" may be followed by
  // "zvt-lock-owner-123-1".
  return std::string("zvt-lock-") + what + "-" + std::to_string(platform::currentProcessId()) +
         "-" + std::to_string(serial++);
}

// What another open of the lock file sees.
platform::FileLockHolder fileHolder(const InterprocessReadWriteLock& lock) {
  // The separate open matters: these locks belong to the open file, so a probe through the lock's
  // own descriptor would meet no conflict.
  const platform::ScopedFd fd = openExisting(lock.lockFilePath(), Access::kReadWrite);
  // Starts as kExclusive so that a probe which leaves it unset cannot pass for a free file.
  platform::FileLockHolder holder = platform::FileLockHolder::kExclusive;
  EXPECT_TRUE(fd.valid());
  // Asks about an exclusive lock, since that conflicts with readers as well as writers; a shared
  // probe would not notice a shared holder.
  EXPECT_EQ(platform::probeWholeFileLock(fd.get(), true, &holder), 0);
  return holder;
}

TEST(InterprocessReadWriteLock, TheLockFileIsPrivateInTheRwlockFolder) {
  const std::string name = uniqueLockName("file");
  InterprocessReadWriteLock lock(name);
  ASSERT_TRUE(lock.isValid());
  EXPECT_EQ(lock.lockFilePath(),
            FileSystem::getCacheDirectory(false, "rwlock") + "/" + name + ".w");
  platform::FileInfo status;
  ASSERT_EQ(platform::describePath(lock.lockFilePath().c_str(), &status), 0);
  EXPECT_EQ(status.permissions & 0777, 0600u);
  EXPECT_EQ(status.owner, platform::effectiveUserId());

  lock.lock();
  EXPECT_EQ(lock.heldKind(), InterprocessReadWriteLock::HeldKind::kExclusive);
  EXPECT_TRUE(lock.holdsFileLock());
  EXPECT_EQ(fileHolder(lock), platform::FileLockHolder::kExclusive);
  lock.unlock();
  EXPECT_EQ(fileHolder(lock), platform::FileLockHolder::kNone);
  lock.lock_shared();
  EXPECT_EQ(fileHolder(lock), platform::FileLockHolder::kShared);
  lock.unlock_shared();
  EXPECT_EQ(lock.heldKind(), InterprocessReadWriteLock::HeldKind::kNone);

  // The standard scoped holders drive it like any shared mutex.
  {
    // unique_lock drives lock and unlock, shared_lock drives lock_shared and unlock_shared. The
    // probe after both blocks shows that the scopes let go of the file too.
    std::unique_lock<InterprocessReadWriteLock> writer(lock);
    EXPECT_EQ(lock.heldKind(), InterprocessReadWriteLock::HeldKind::kExclusive);
  }
  {
    std::shared_lock<InterprocessReadWriteLock> reader(lock);
    EXPECT_EQ(lock.heldKind(), InterprocessReadWriteLock::HeldKind::kShared);
  }
  EXPECT_EQ(fileHolder(lock), platform::FileLockHolder::kNone);
}

TEST(InterprocessReadWriteLock, AnotherUsersLockFileLeavesTheLockInvalid) {
  if (platform::effectiveUserId() != 0)
    GTEST_SKIP() << "needs root to give the file to another user";
  const std::string name = uniqueLockName("owner");
  const std::string path = FileSystem::getCacheDirectory(true, "rwlock") + "/" + name + ".w";
  // The file has to exist and change owner before a lock object uses the name, because State opens
  // and checks it once, on first use.
  ASSERT_TRUE(platform::openOwnerOnly(path.c_str(), platform::CreateMode::kKeep).valid());
  ASSERT_TRUE(platform::testing::changeOwner(path, 65534, 65534));

  // Capturing starts before the constructor, which is where the failure is logged.
  FLog::testing::LogCapture log;
  InterprocessReadWriteLock lock(name);
  EXPECT_FALSE(lock.isValid());
  EXPECT_TRUE(
      log.contains("[FLog::InterprocessReadWriteLock] InterprocessReadWriteLock ctor failed "
                   "with Failed to open file " +
                   path + " with error"));
  lock.lock();
  EXPECT_EQ(lock.heldKind(), InterprocessReadWriteLock::HeldKind::kNone);
  // Nothing is held at this point, yet the call is not fatal: the validity check comes before the
  // misuse checks.
  lock.unlock();
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  std::error_code ignored;
  // The error_code form does not throw, so a failed clean-up does not fail the test.
  std::filesystem::remove(path, ignored);
}

TEST(InterprocessReadWriteLock, ObjectsOfOneNameShareOneLockInTheProcess) {
  const std::string name = uniqueLockName("registry");
  InterprocessReadWriteLock a(name), b(name), c(name);
  a.lock();
  // Both refusals come from the shared in-process mutex, before the file is tried.
  EXPECT_FALSE(b.try_lock());
  EXPECT_FALSE(b.try_lock_shared());
  a.unlock();

  // Here b takes the file lock and the holder count becomes 1; c raises it to 2 without touching
  // the file. Releasing b brings it back to 1, and releasing c to 0, which frees the file.
  ASSERT_TRUE(b.try_lock_shared());
  c.lock_shared();
  EXPECT_FALSE(a.try_lock());
  // Releasing one reader never drops the other's file lock.
  b.unlock_shared();
  EXPECT_EQ(fileHolder(c), platform::FileLockHolder::kShared);
  EXPECT_FALSE(a.try_lock());
  c.unlock_shared();
  EXPECT_EQ(fileHolder(c), platform::FileLockHolder::kNone);
  ASSERT_TRUE(a.try_lock());
  a.unlock();

  // Threads of one process: a waiting writer gets the lock once the reader
  // lets go.
  b.lock_shared();
  std::atomic<bool> got{false};
  std::thread writer([&] {
    // The thread has an object of its own, which meets b's hold through the State they share.
    InterprocessReadWriteLock w(name);
    w.lock();
    got = true;
    w.unlock();
  });
  // Gives the writer time to reach the lock. If the thread starts late, got is still false, so a
  // slow machine cannot make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  b.unlock_shared();
  writer.join();
  EXPECT_TRUE(got.load());
}

TEST(InterprocessReadWriteLock, AFailedWaitingFileLockKeepsTheInProcessHold) {
  const std::string name = uniqueLockName("failing");
  InterprocessReadWriteLock lock(name), other(name);
  ASSERT_TRUE(lock.isValid());
  // A read-only descriptor in place of the lock file's makes an exclusive
  // file lock fail (EBADF).
  platform::ScopedFd saved = platform::testing::duplicateFd(lock.lockFileDescriptor());
  ASSERT_TRUE(saved.valid());
  {
    const platform::ScopedFd readOnly = openExisting(lock.lockFilePath(), Access::kRead);
    ASSERT_TRUE(readOnly.valid());
    // This changes what the descriptor number refers to, not the number, so State's fd stays valid
    // and lock does not return early. The duplicate stays open after readOnly closes.
    ASSERT_TRUE(platform::testing::duplicateOnto(readOnly.get(), lock.lockFileDescriptor()));
  }

  FLog::testing::LogCapture log;
  // The call returns as if it had worked; the log, holdsFileLock and the refused tries below show
  // what really happened.
  lock.lock();
  EXPECT_TRUE(
      log.contains("[FLog::InterprocessReadWriteLock] InterprocessReadWriteLock::lockImpl "
                   "failed with Failed to lock file for " +
                   name + " with error Bad file descriptor"));
  EXPECT_EQ(lock.heldKind(), InterprocessReadWriteLock::HeldKind::kExclusive);
  EXPECT_FALSE(lock.holdsFileLock());
  EXPECT_FALSE(other.try_lock()) << "the in-process hold is kept";
  EXPECT_FALSE(other.try_lock_shared());
  lock.unlock();
  EXPECT_FALSE(log.contains("unlockImpl failed"));
  EXPECT_EQ(lock.heldKind(), InterprocessReadWriteLock::HeldKind::kNone);

  // Puts the original open file back under the same number, after which the exclusive file lock
  // works again.
  ASSERT_TRUE(platform::testing::duplicateOnto(saved.get(), lock.lockFileDescriptor()));
  ASSERT_TRUE(other.try_lock());
  EXPECT_TRUE(other.holdsFileLock());
  other.unlock();

  // A reader whose file lock failed leaves the file lock that a later reader
  // takes alone when it lets go.
  {
    // A shared file lock needs a descriptor that is open for reading, so a write-only one makes
    // the reader fail as the read-only one made the writer fail.
    const platform::ScopedFd writeOnly = openExisting(lock.lockFilePath(), Access::kWrite);
    ASSERT_TRUE(writeOnly.valid());
    ASSERT_TRUE(platform::testing::duplicateOnto(writeOnly.get(), lock.lockFileDescriptor()));
  }
  // This reader gets in without being counted, so sharedFileHolders stays 0. Then other finds 0,
  // takes the file lock and makes it 1. The release of lock must skip the counter: going from 1 to
  // 0 would drop the file lock that other relies on.
  lock.lock_shared();
  EXPECT_EQ(lock.heldKind(), InterprocessReadWriteLock::HeldKind::kShared);
  EXPECT_FALSE(lock.holdsFileLock());
  ASSERT_TRUE(platform::testing::duplicateOnto(saved.get(), lock.lockFileDescriptor()));
  saved.reset();
  other.lock_shared();
  EXPECT_TRUE(other.holdsFileLock());
  lock.unlock_shared();
  EXPECT_EQ(fileHolder(other), platform::FileLockHolder::kShared);
  other.unlock_shared();
  EXPECT_EQ(fileHolder(other), platform::FileLockHolder::kNone);
}

TEST(InterprocessReadWriteLock, TwoProcessesContend) {
  const std::string name = uniqueLockName("procs");
  InterprocessReadWriteLock lock(name);
  {
    Child holder;
    // The variable passes the name on, so that the child locks the same file. The checks below
    // need the child to hold the lock by the time start returns.
    ASSERT_TRUE(holder.start("rwlock-exclusive", {{"ZVT_COUNTER_LOCK", name}}));
    FLog::testing::LogCapture log;
    // No one in this process holds the name, so the mutex is free and the refusal comes from the
    // file lock.
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    // A busy file is reported like any other failure, and the in-process
    // hold goes back.
    EXPECT_TRUE(log.contains("lockImpl failed with Failed to lock file for " + name +
                             " with error Resource temporarily unavailable"));
    EXPECT_EQ(lock.heldKind(), InterprocessReadWriteLock::HeldKind::kNone);

    std::atomic<bool> got{false};
    std::thread waiter([&] {
      // The waiter passes the in-process mutex at once and then waits inside the file lock for the
      // child.
      lock.lock_shared();
      got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got.load()) << "a reader got in beside another process's writer";
    // The child is finished before the join, since the waiter cannot return while the child still
    // holds the file.
    EXPECT_EQ(holder.finish(), 0);
    waiter.join();
    EXPECT_TRUE(got.load());
    // Releases the hold that the waiter thread took: unlock_shared checks the kind of hold, not
    // the thread that made it.
    lock.unlock_shared();
  }
  {
    Child reader;
    ASSERT_TRUE(reader.start("rwlock-shared", {{"ZVT_COUNTER_LOCK", name}}));
    ASSERT_TRUE(lock.try_lock_shared()) << "readers share across processes";
    lock.unlock_shared();
    // The mutex is free again, so it is the child's shared file lock that refuses the writer. The
    // same call succeeds below once the child has ended.
    EXPECT_FALSE(lock.try_lock());
    EXPECT_EQ(reader.finish(), 0);
    ASSERT_TRUE(lock.try_lock());
    lock.unlock();
  }
}

TEST(InterprocessReadWriteLock, MisuseIsFatal) {
  // In this style the death test's child runs the test binary again instead of going on from a
  // fork, so the name is made anew there with the child's own process id.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string name = uniqueLockName("misuse");
  // The last call of a sequence is the one that must be fatal. The message is matched as a regular
  // expression, hence the escaped dots.
  struct Case {
    std::function<void(InterprocessReadWriteLock&)> misuse;
    const char* message;
  } cases[] = {
      {[](auto& l) { l.unlock(); }, "Unlock requested while we are not holding any lock"},
      {[](auto& l) { l.unlock_shared(); }, "Unlock requested while we are not holding any lock"},
      {[](auto& l) { l.lock(), l.lock(); },
       "Lock requested while we are holding an exclusive lock"},
      {[](auto& l) { l.lock_shared(), l.lock(); },
       "Exclusive requested while we are holding a shared lock"},
      {[](auto& l) { l.lock(), l.lock_shared(); },
       "Lock requested while we are holding an exclusive lock"},
      {[](auto& l) { l.lock_shared(), l.unlock(); },
       "Mismatched lock type\\. We are holding a shared lock"},
      {[](auto& l) { l.lock(), l.unlock_shared(); },
       "Mismatched lock type\\. We are holding an exclusive lock"},
      // The try forms report the same misuse rather than a busy lock.
      {[](auto& l) { l.lock(), (void)l.try_lock(); },
       "Lock requested while we are holding an exclusive lock"},
      {[](auto& l) { l.lock_shared(), (void)l.try_lock(); },
       "Exclusive requested while we are holding a shared lock"},
      {[](auto& l) { l.lock(), (void)l.try_lock_shared(); },
       "Lock requested while we are holding an exclusive lock"},
      {[](auto& l) { (void)l.try_lock(), (void)l.try_lock(); },
       "Lock requested while we are holding an exclusive lock"},
      {[](auto& l) { (void)l.try_lock_shared(), (void)l.try_lock(); },
       "Exclusive requested while we are holding a shared lock"},
      {[](auto& l) { (void)l.try_lock(), (void)l.try_lock_shared(); },
       "Lock requested while we are holding an exclusive lock"},
  };
  for (const Case& c : cases) {
    // The misuse happens in a child process, so the hold it leaves behind ends with that process
    // and does not reach the next case.
    EXPECT_DEATH(
        {
          InterprocessReadWriteLock lock(name);
          c.misuse(lock);
        },
        c.message);
  }
  // No wrong call is made here: the object goes out of scope with its shared hold still in place,
  // and the destructor reports it.
  EXPECT_DEATH(
      {
        InterprocessReadWriteLock lock(name);
        lock.lock_shared();
      },
      "Destructing without unlocking first");
}

}  // namespace
}  // namespace ZVT::Vantry
