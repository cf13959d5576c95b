#include "installer/named_mutex.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/runtime/directories.h"
#include "platform/files/file_open.h"
#include "platform/files/ofd_lock.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/env_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace pt = ZVT::platform::testing;

constexpr const char* kName = "InstallerInfo.log";

// Every test keeps its lock files in a cache folder of its own. The cache
// root is computed once per process, so this holds for the first test that
// asks for it (ctest runs each test alone).
class NamedMutexTest : public ::testing::Test {
 protected:
  NamedMutexTest() : cache_("XDG_CACHE_HOME", folder_.child("cache")) {}

  bool rootIsOurs() const {
    return ZVT::FileSystem::getTempRoot().rfind(folder_.path() + "/", 0) == 0;
  }

  ZVT::test::TempFolder folder_{"zvt-named-mutex"};
  pt::ScopedEnv cache_;
};

// Whether another open of the lock file would find it locked.
bool lockedElsewhere(const std::string& path) {
  const ZVT::platform::ScopedFd probe = pt::openExisting(path, pt::Access::kWrite);
  ZVT::platform::FileLockHolder holder = ZVT::platform::FileLockHolder::kNone;
  EXPECT_EQ(ZVT::platform::probeWholeFileLock(probe.get(), true, &holder), 0);
  return holder != ZVT::platform::FileLockHolder::kNone;
}

// python3 holding a classic record lock (fcntl.lockf) on the file until its
// standard input is closed.
class PythonHolder {
 public:
  explicit PythonHolder(const std::string& path) {
    pt::Pipe in = pt::makePipe();
    pt::Pipe out = pt::makePipe();
    pt::ChildOptions options;
    options.stdinFd = in.read.get();
    options.stdoutFd = out.write.get();
    options.killWithParent = true;
    pid_ = pt::startProcess({"python3", "-c",
                             "import fcntl, os, sys\n"
                             "os.makedirs(os.path.dirname(sys.argv[1]), 0o700, True)\n"
                             "f = open(sys.argv[1], 'a')\n"
                             "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                             "print('held', flush=True)\n"
                             "sys.stdin.read()\n",
                             path},
                            options);
    release_ = std::move(in.write);
    out_ = std::move(out.read);
  }
  ~PythonHolder() { release(); }

  // Whether the lock was taken within the bound.
  bool waitHeld() { return pid_ >= 0 && pt::readLineWithin(out_.get(), 10000) == "held\n"; }
  // Ends python, which drops its lock; its exit code.
  int release() {
    if (pid_ < 0) return -1;
    release_.reset();
    const int status = pt::waitChild(pid_, 10000);
    pid_ = -1;
    return pt::exitCodeOf(status);
  }

 private:
  int pid_ = -1;
  ZVT::platform::ScopedFd release_;
  ZVT::platform::ScopedFd out_;
};

TEST_F(NamedMutexTest, LockFileIsMadeOwnerOnlyOnFirstUseAndLeftInPlace) {
  const std::string path = NamedMutex::lockFilePath(kName);
  EXPECT_EQ(path.substr(path.size() - std::string("/mtx/InstallerInfo.log.w").size()),
            "/mtx/InstallerInfo.log.w");
  {
    NamedMutex mutex(kName);
    EXPECT_FALSE(mutex.isOpen());
    ZVT::platform::FileInfo info;
    EXPECT_NE(ZVT::platform::describePath(path.c_str(), &info), 0);  // nothing made yet
    {
      NamedMutexLock hold(kName);
      EXPECT_TRUE(lockedElsewhere(path));
    }
    EXPECT_FALSE(lockedElsewhere(path));
    ASSERT_EQ(ZVT::platform::describePath(path.c_str(), &info), 0);
    EXPECT_EQ(info.kind, ZVT::platform::FileKind::kRegular);
    EXPECT_EQ(info.permissions, 0600u);
    EXPECT_EQ(info.size, 0);

    mutex.create();
    EXPECT_TRUE(mutex.isOpen());
    EXPECT_TRUE(mutex.try_lock());
    EXPECT_TRUE(mutex.isLocked());
    mutex.unlock();
    EXPECT_FALSE(mutex.isLocked());
    mutex.close();
    EXPECT_FALSE(mutex.isOpen());
  }
  EXPECT_EQ(pt::readTextFile(path), "");
}

TEST_F(NamedMutexTest, ALinkPlantedAtTheLockFileIsNeverFollowed) {
  const std::string path = NamedMutex::lockFilePath(kName);
  const std::string target = folder_.child("elsewhere");
  ASSERT_EQ(pt::runProgram({"ln", "-s", target, path}).exitCode, 0);
  NamedMutex mutex(kName);
  try {
    mutex.lock();
    FAIL() << "locked through a link";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("NamedMutex::create failed: ", 0), 0u) << e.what();
  }
  ZVT::platform::FileInfo info;
  EXPECT_NE(ZVT::platform::describePath(target.c_str(), &info), 0);
  // The cache root may outlive this test's folder (it is fixed per process).
  EXPECT_EQ(std::remove(path.c_str()), 0);
}

TEST_F(NamedMutexTest, AnotherProcessHoldingARecordLockMakesTryLockFailAndLockWait) {
  const std::string path = NamedMutex::lockFilePath(kName);
  NamedMutex mutex(kName);
  mutex.create();
  PythonHolder python(path);
  ASSERT_TRUE(python.waitHeld());

  EXPECT_FALSE(mutex.try_lock());
  EXPECT_FALSE(mutex.isLocked());

  std::atomic<bool> locked{false};
  std::thread waiter([&] {
    mutex.lock();
    locked.store(true);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(locked.load());
  EXPECT_EQ(python.release(), 0);
  EXPECT_TRUE(ZVT::test::eventually([&] { return locked.load(); }, 10.0));
  waiter.join();
  EXPECT_TRUE(mutex.isLocked());
  mutex.unlock();
  EXPECT_FALSE(lockedElsewhere(path));
}

std::atomic<int> signalsSeen{0};
void countSignal(int) { signalsSeen.fetch_add(1); }

TEST_F(NamedMutexTest, ASignalDuringTheWaitIsRetriedNotReported) {
  struct sigaction action = {};
  action.sa_handler = &countSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait itself comes back with EINTR
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const std::string path = NamedMutex::lockFilePath(kName);
  PythonHolder python(path);
  ASSERT_TRUE(python.waitHeld());

  std::atomic<bool> locked{false};
  std::string error;
  NamedMutex mutex(kName);
  std::thread waiter([&] {
    try {
      mutex.lock();
      locked.store(true);
    } catch (const std::exception& e) {
      error = e.what();
      locked.store(true);
    }
  });
  std::this_thread::sleep_for(100ms);
  const int before = signalsSeen.load();
  for (int i = 0; i < 20 && !locked.load(); ++i) {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(signalsSeen.load(), before);
  EXPECT_FALSE(locked.load()) << error;
  EXPECT_EQ(python.release(), 0);
  EXPECT_TRUE(ZVT::test::eventually([&] { return locked.load(); }, 10.0));
  waiter.join();
  EXPECT_EQ(error, "");
  EXPECT_TRUE(mutex.isLocked());
  if (mutex.isLocked()) mutex.unlock();
  sigaction(SIGUSR1, &previous, nullptr);
}

// Each thread has its own object of the one name: the file lock alone keeps
// them apart, and closing one object's file never frees the other.
TEST_F(NamedMutexTest, TwoObjectsOfOneNameExcludeEachOtherAcrossThreads) {
  const std::string path = NamedMutex::lockFilePath(kName);
  {
    NamedMutex first(kName);
    NamedMutex second(kName);
    first.lock();
    EXPECT_FALSE(second.try_lock());
    // A third object opened and closed while the lock is held.
    {
      NamedMutex third(kName);
      third.create();
    }
    EXPECT_FALSE(second.try_lock());
    EXPECT_TRUE(lockedElsewhere(path));
    first.unlock();
    EXPECT_TRUE(second.try_lock());
    second.unlock();
  }

  // The lock passes from one thread's object to the other's and back: each
  // waits while the other holds it and gets it once the other lets go.
  NamedMutex first(kName);
  NamedMutex second(kName);
  first.lock();
  std::atomic<int> step{0};
  std::thread other([&] {
    second.lock();
    step.store(1);
    while (step.load() != 2) std::this_thread::sleep_for(1ms);
    second.unlock();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(step.load(), 0);
  first.unlock();
  EXPECT_TRUE(ZVT::test::eventually([&] { return step.load() == 1; }, 10.0));
  EXPECT_FALSE(first.try_lock());
  std::atomic<bool> back{false};
  std::thread waiter([&] {
    first.lock();
    back.store(true);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(back.load());
  step.store(2);
  other.join();
  EXPECT_TRUE(ZVT::test::eventually([&] { return back.load(); }, 10.0));
  waiter.join();
  first.unlock();

  // Many rounds from two threads never overlap.
  constexpr int kRounds = 200;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto body = [&] {
    NamedMutex mutex(kName);
    for (int i = 0; i < kRounds; ++i) {
      mutex.lock();
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      inside.fetch_sub(1);
      mutex.unlock();
    }
  };
  std::thread a(body);
  std::thread b(body);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
}

// Threads sharing one object wait on its in-process lock.
TEST_F(NamedMutexTest, ThreadsSharingOneObjectTakeTurns) {
  NamedMutex mutex(kName);
  constexpr int kRounds = 500;
  int counter = 0;  // guarded by the mutex alone
  auto body = [&] {
    for (int i = 0; i < kRounds; ++i) {
      mutex.lock();
      counter = counter + 1;
      mutex.unlock();
    }
  };
  std::thread a(body);
  std::thread b(body);
  a.join();
  b.join();
  EXPECT_EQ(counter, 2 * kRounds);
  mutex.lock();
  std::atomic<bool> got{true};
  std::thread c([&] { got.store(mutex.try_lock()); });
  c.join();
  EXPECT_FALSE(got.load());
  mutex.unlock();
}

TEST_F(NamedMutexTest, AnMtxFolderThatCannotBeMadeRaisesAtTheFirstLock) {
  if (!rootIsOurs()) GTEST_SKIP() << "the cache root was fixed by an earlier test in this process";
  const std::string root = ZVT::FileSystem::getCacheDirectory(true);
  ASSERT_TRUE(pt::writeTextFile(root + "/mtx", "not a folder"));

  NamedMutex mutex(kName);  // constructing touches nothing
  EXPECT_FALSE(mutex.isOpen());
  for (int round = 0; round < 2; ++round) {
    try {
      if (round == 0)
        mutex.lock();
      else
        (void)mutex.try_lock();
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("NamedMutex::create failed: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(mutex.isLocked());
  }
  // The scoped holder lets the error through.
  EXPECT_THROW({ NamedMutexLock hold(kName); }, std::runtime_error);

  // The in-process lock was given back: once the folder can be made, the
  // same object locks.
  ASSERT_EQ(std::remove((root + "/mtx").c_str()), 0);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
