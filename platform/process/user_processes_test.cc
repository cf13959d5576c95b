#include "platform/process/user_processes.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <string>

#include "platform/files/file_open.h"
#include "platform/files/ofd_lock.h"
#include "platform/process/system_info.h"
#include "platform/process/child_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::platform {
namespace {

constexpr uid_t kNobody = 65534;

bool listed(const std::vector<int64_t>& pids, int64_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The owner of /proc/PID, or -1 when the process is gone.
int64_t entryOwner(int64_t pid) {
  struct stat info {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return -1;
  return info.st_uid;
}

TEST(UserProcesses, AChildOfOursIsListedAndEveryListedProcessIsOurs) {
  const int child = testing::startProcess({"sleep", "30"});
  ASSERT_GT(child, 0);
  const std::vector<int64_t> pids = processesOfCurrentUser();
  const std::vector<int64_t> withSelf = processesOfCurrentUser(/*excludeSelf=*/false);
  ::kill(child, SIGKILL);
  testing::waitChild(child, 5000);

  EXPECT_TRUE(listed(pids, child));
  EXPECT_FALSE(listed(pids, ::getpid()));
  EXPECT_TRUE(listed(withSelf, ::getpid()));
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end()), pids.end());
  for (const int64_t pid : pids) {
    const int64_t owner = entryOwner(pid);
    if (owner >= 0) {
      EXPECT_EQ(owner, ::geteuid()) << pid;
    }
  }
}

// Root owns every process of its own, so the test makes one of another
// user; any other user checks against a process it does not own, which in
// a process namespace of its own (a container) need not be pid 1.
TEST(UserProcesses, AnotherUsersProcessIsNotListed) {
  if (::geteuid() != 0) {
    int64_t other = -1;
    for (const int64_t pid : listProcessIds()) {
      const int64_t owner = entryOwner(pid);
      if (owner >= 0 && owner != ::geteuid()) {
        other = pid;
        break;
      }
    }
    if (other < 0) GTEST_SKIP() << "every process here is this user's";
    EXPECT_FALSE(listed(processesOfCurrentUser(), other));
    return;
  }
  const int child = testing::forkChild([] {
    // Raw calls: only the calling thread changes, which in a forked copy is
    // the only one. A process that changed its user is not dumpable, and
    // root would own its /proc entry; it is made dumpable again.
    if (::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0 ||
        ::prctl(PR_SET_DUMPABLE, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
      return 1;
    for (;;) ::pause();
  });
  ASSERT_GT(child, 0);
  const bool changed = ZVT::test::eventually([&] { return entryOwner(child) == kNobody; }, 10.0);
  const std::vector<int64_t> pids = processesOfCurrentUser();
  ::kill(child, SIGKILL);
  testing::waitChild(child, 5000);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(listed(pids, child));
}

// A process holds the lock it took, not one it only has the file open for,
// and never a lock on another file.
TEST(UserProcesses, OnlyTheProcessThatTookTheLockHoldsIt) {
  const ZVT::test::TempFolder folder("zvt-lock-holder");
  const std::string path = folder.child("the.lock");
  const std::string other = folder.child("other.lock");
  for (const std::string& made : {path, other}) ASSERT_TRUE(testing::writeTextFile(made, ""));
  const auto holding = [](const std::string& file, bool lock) {
    return testing::forkChild([file, lock] {
      const ScopedFd fd = openOwnerOnly(file.c_str(), CreateMode::kKeep);
      if (!fd || (lock && lockWholeFile(fd.get(), true, false) != 0)) return 2;
      for (;;) ::pause();
    });
  };
  const int holder = holding(path, true);
  const int opener = holding(path, false);
  const int otherHolder = holding(other, true);
  ASSERT_GT(holder, 0);
  ASSERT_GT(opener, 0);
  ASSERT_GT(otherHolder, 0);
  EXPECT_TRUE(ZVT::test::eventually([&] { return processHoldsLockOn(holder, path); }));
  EXPECT_TRUE(ZVT::test::eventually([&] { return processHoldsLockOn(otherHolder, other); }));
  EXPECT_FALSE(processHoldsLockOn(opener, path));
  EXPECT_FALSE(processHoldsLockOn(otherHolder, path));
  EXPECT_FALSE(processHoldsLockOn(::getpid(), path));
  for (const int pid : {holder, opener, otherHolder}) {
    ::kill(pid, SIGKILL);
    testing::waitChild(pid, 5000);
  }
  // A holder that ended holds nothing.
  EXPECT_FALSE(processHoldsLockOn(holder, path));
}

}  // namespace
}  // namespace ZVT::platform
