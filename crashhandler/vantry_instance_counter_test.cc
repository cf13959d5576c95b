/*
 * Runs the counters against real shared memory and real processes, because their rules turn on who
 * is alive. Tests start Child processes by role name; CounterChild.DISABLED_Role reads the role
 * inside the child and does its work, reporting ready and then holding where the parent has to act
 * meanwhile. Other tests lay out the segment's bytes with writeCounter, run a counter or
 * updateCountUsingPIDs on them and read the result with viewCounter. The object is one per
 * installation and shared by all of this, so the fixture removes it around each test.
 */
#include "crashhandler/vantry_instance_counter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/data/build_info.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/global_state.h"
#include "base/runtime/system_util.h"
#include "crashhandler/counter_test_util.h"
#include "crashhandler/interprocess_rw_lock.h"
#include "platform/files/file_open.h"
#include "platform/process/process_info.h"
#include "platform/files/shared_memory.h"
#include "platform/process/descriptors_test_util.h"

namespace ZVT::Vantry::CrashHandler {
namespace {

using testing::Child;
using testing::counterObjectName;
using testing::objectExists;
using testing::SleepProcess;
using testing::viewCounter;
using testing::writeCounter;

// An unset variable reads as an empty string, since building a std::string from a null pointer is
// undefined. A numeric variable that is not set therefore becomes 0 through atoi.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// --- Child roles -------------------------------------------------------------

void holdLock(bool exclusive) {
  InterprocessReadWriteLock lock(env("ZVT_COUNTER_LOCK"));
  ASSERT_TRUE(lock.isValid());
  exclusive ? lock.lock() : lock.lock_shared();
  // Ready is reported only once the lock is held, so a parent that has waited for it can rely on
  // the lock being taken.
  testing::childReady();
  testing::childHold();
  exclusive ? lock.unlock() : lock.unlock_shared();
}

// Counting goes on without a cache folder: the lock is invalid, said once.
void countWithoutCacheFolder() {
  FLog::testing::LogCapture log;
  const std::string name = counterObjectName();
  {
    AutoValidVantryInstanceCounter self;
    ASSERT_TRUE(self.isValid());
    const int pid = static_cast<int>(platform::currentProcessId());
    AutoVantryCrashHandlerInstanceCounter handler(pid, SystemUtil::getProcessName(pid));
    // The two counts are independent: the handler raises only the ref count, and self, which
    // listed this process, accounts for the valid count.
    EXPECT_EQ(handler.getRefCount(), 1);
    EXPECT_EQ(handler.getValidCount(), 1);
    InterprocessReadWriteLock lock(name);
    EXPECT_FALSE(lock.isValid());
    // With no lock file behind it, locking must return instead of blocking, and an unlock too many
    // must do no harm, while the try variants report that nothing was acquired.
    lock.lock();
    lock.unlock();
    lock.unlock();
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
  }
  EXPECT_EQ(log.count("InterprocessReadWriteLock ctor failed with Failed to open file"), 1u)
      << "logged once";
  EXPECT_TRUE(log.contains("FileSystem unable to create"));
  // Locals end in reverse order, so the handler went first and took pid off the list; self then
  // ended with no instance left.
  EXPECT_FALSE(objectExists(name)) << "the last instance unlinked the object";
}

// With the flags loaded and the debug flag on, the crash handler's counter
// unlinks although an instance remains.
void unlinkWithDebugFlag() {
  // Stays alive and listed throughout. The handler below serves pid 0, so its end takes nobody off
  // and the valid count remains 1, which without the flag would keep the object.
  SleepProcess q;
  const std::string name = counterObjectName();
  writeCounter(name, 0, 1, {q.pid()});
  Flag::setFlagsLoaded();
  FFlag::DebugVantryUnlinkSharedMemory.word = 1;
  FLog::testing::LogCapture log;
  { AutoVantryCrashHandlerInstanceCounter handler(0, "sleep"); }
  EXPECT_TRUE(log.contains(
      "[FLog::VantryInstanceCounter] Valid count 1 after ~AutoVantryCrashHandlerInstanceCounter"));
  EXPECT_FALSE(objectExists(name));
}

// The entry point of the child processes. The DISABLED_ prefix keeps a normal run from executing
// it, as it makes sense only with a role set. An unknown role fails, so a misspelt one cannot pass
// unnoticed.
TEST(CounterChild, DISABLED_Role) {
  const std::string role = testing::currentRole();
  // The channel is part of the installation key, so the "name" role has to set it before
  // testInstallation is called and makes that call itself further down.
  if (role != "name") testing::testInstallation();
  if (role == "vantry") {
    AutoValidVantryInstanceCounter counter;
    ASSERT_TRUE(counter.isValid());
    testing::childReady();
    // The counter lives until childHold returns. A normal finish then runs its destructor and
    // takes the process off the list; a kill skips that, as a crash would.
    testing::childHold();
  } else if (role == "handler") {
    const int pid = std::atoi(env("ZVT_COUNTER_VANTRY_PID").c_str());
    AutoVantryCrashHandlerInstanceCounter counter(pid, SystemUtil::getProcessName(pid));
    ASSERT_TRUE(counter.isValid());
    testing::childReady();
    testing::childHold();
  } else if (role == "name") {
    GlobalState::setChannel(env("ZVT_COUNTER_CHANNEL"));
    testing::testInstallation();
    std::ofstream(env("ZVT_COUNTER_OUT")) << counterObjectName();
  } else if (role == "rwlock-exclusive" || role == "rwlock-shared") {
    holdLock(role == "rwlock-exclusive");
  } else if (role == "no-cache-folder") {
    countWithoutCacheFolder();
  } else if (role == "debug-unlink") {
    unlinkWithDebugFlag();
  } else {
    FAIL() << "unknown role " << role;
  }
}

// --- Tests -------------------------------------------------------------------

// The counter object of this test process's installation, absent before
// and after each test.
class InstanceCounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = counterObjectName();
    // Also clears an object left by a run that was aborted before its TearDown; its old counts
    // would otherwise leak into this test.
    platform::unlinkSharedMemory(name_.c_str());
  }
  void TearDown() override { platform::unlinkSharedMemory(name_.c_str()); }

  std::string name_;
};

TEST_F(InstanceCounterTest, TheFirstStartCreatesAZeroedValidObject) {
  {
    InstanceCounterV2 counter;
    ASSERT_TRUE(counter.isValid());
    EXPECT_EQ(counter.getName(), name_);
    EXPECT_EQ(name_.size(), 30u);
    EXPECT_EQ(testing::objectBytes(name_), std::vector<uint8_t>(124, 0));
    platform::FileInfo status;
    ASSERT_EQ(platform::describePath(testing::shmPath(name_).c_str(), &status), 0);
    EXPECT_EQ(status.permissions & 0777, 0600u);
  }
  AutoVantryCrashHandlerInstanceCounter handler(0, "");
  EXPECT_EQ(handler.getRefCount(), 1);
  EXPECT_EQ(handler.getValidCount(), 0);
  // The lock file is named after the object.
  InterprocessReadWriteLock lock(name_);
  EXPECT_TRUE(lock.lockFilePath().ends_with("/rwlock/" + name_ + ".w")) << lock.lockFilePath();
}

TEST_F(InstanceCounterTest, ProcessesStartAndEndInAnyOrder) {
  // Steps: "v<i>" starts Vantry i, "h<i>" a crash handler for Vantry i,
  // "kv<i>" kills Vantry i as a crash would, "ev<i>" / "eh<i>" end them
  // normally. After each step: ref count, listed Vantry indices, and whether
  // the object exists (-1 ref: absent).
  struct Step {
    std::string action;
    int refCount;
    // In list order, since the ids are compared as a sequence: a new instance is appended, so
    // Vantry 1 started after Vantry 0 gives {0, 1}.
    std::vector<int> listed;
  };
  // In the first sequence kv0 changes nothing, as a killed process runs no destructor. eh0 then
  // lowers the ref count from 2 to 1 and rebuilds the list to {1}. ev1 empties the list and
  // removes the object although handler 1 is still attached, and eh1 must not bring it back. In
  // the third, eh1 takes Vantry 1 off while it still runs: a handler's end drops its own process
  // whether or not it is alive.
  struct Sequence {
    const char* what;
    std::vector<Step> steps;
  } sequences[] = {
      {"a crash of one of two instances",
       {{"v0", 0, {0}},
        {"h0", 1, {0}},
        {"v1", 1, {0, 1}},
        {"h1", 2, {0, 1}},
        {"kv0", 2, {0, 1}},
        {"eh0", 1, {1}},
        {"ev1", -1, {}},
        {"eh1", -1, {}}}},
      {"an instance ends normally, the other crashes",
       {{"v0", 0, {0}},
        {"h0", 1, {0}},
        {"v1", 1, {0, 1}},
        {"h1", 2, {0, 1}},
        {"ev0", 2, {1}},
        {"eh0", 1, {1}},
        {"kv1", 1, {1}},
        {"eh1", -1, {}}}},
      {"handlers end in the reverse order of their instances",
       {{"v0", 0, {0}},
        {"v1", 0, {0, 1}},
        {"h1", 1, {0, 1}},
        {"h0", 2, {0, 1}},
        {"eh1", 1, {0}},
        {"kv0", 1, {0}},
        {"eh0", -1, {}}}},
      {"a crashed instance whose handler ends last",
       {{"v0", 0, {0}}, {"h0", 1, {0}}, {"kv0", 1, {0}}, {"eh0", -1, {}}}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.what);
    // SetUp cleared the object only once for the whole test, and each sequence counts from an
    // absent object.
    platform::unlinkSharedMemory(name_.c_str());
    std::unique_ptr<Child> vantry[2], handler[2];
    for (const Step& step : sequence.steps) {
      SCOPED_TRACE(step.action);
      // The last character is the index and the rest the kind: "kv0" gives 0 and "kv". Indices
      // must stay 0 or 1 to fit the arrays above.
      const int i = step.action.back() - '0';
      const std::string kind = step.action.substr(0, step.action.size() - 1);
      if (kind == "v") {
        vantry[i] = std::make_unique<Child>();
        ASSERT_TRUE(vantry[i]->start("vantry"));
      } else if (kind == "h") {
        handler[i] = std::make_unique<Child>();
        ASSERT_TRUE(handler[i]->start(
            "handler",
            {{"ZVT_COUNTER_VANTRY_PID", std::to_string(vantry[i] ? vantry[i]->pid() : 0)}}));
      } else if (kind == "kv") {
        vantry[i]->kill();
      } else if (kind == "ev") {
        EXPECT_EQ(vantry[i]->finish(), 0);
      } else if (kind == "eh") {
        EXPECT_EQ(handler[i]->finish(), 0);
      }
      const testing::CounterView view = viewCounter(name_);
      if (step.refCount < 0) {
        EXPECT_FALSE(objectExists(name_));
        continue;
      }
      ASSERT_TRUE(objectExists(name_));
      // Checked after a kill as well, where both counts must still be those of the step before.
      EXPECT_EQ(view.refCount, step.refCount);
      EXPECT_EQ(view.validCount, static_cast<int>(step.listed.size()));
      std::vector<int32_t> expected;
      for (const int v : step.listed) expected.push_back(vantry[v] ? vantry[v]->pid() : -1);
      // A killed instance's id stays listed until someone rebuilds the list.
      if (step.action.starts_with("kv")) continue;
      EXPECT_EQ(view.pids, expected);
    }
  }
}

TEST_F(InstanceCounterTest, AHandlerEndingForPKeepsOnlyLiveInstancesNamedLikeP) {
  // Spans both rounds, which is harmless because they look for different texts, "Valid count 1"
  // and "Valid count 0".
  FLog::testing::LogCapture log;
  for (const bool qAlive : {true, false}) {
    SCOPED_TRACE(qAlive ? "Q alive" : "Q dead");
    SleepProcess p, q;
    const int pid = p.pid(), qid = q.pid();
    ASSERT_GT(pid, 0);
    ASSERT_GT(qid, 0);
    writeCounter(name_, 0, 2, {pid, qid});
    {
      // The name is looked up while p still runs. Once p has ended there is no executable to ask,
      // yet the handler's end needs the name to decide whether q belongs to the list.
      AutoVantryCrashHandlerInstanceCounter handler(pid, SystemUtil::getProcessName(pid));
      EXPECT_EQ(handler.getRefCount(), 1);
      p.stop();
      if (!qAlive) q.stop();
    }
    if (qAlive) {
      ASSERT_TRUE(objectExists(name_));
      const testing::CounterView view = viewCounter(name_);
      EXPECT_EQ(view.refCount, 0);
      EXPECT_EQ(view.validCount, 1);
      EXPECT_EQ(view.pids, std::vector<int32_t>{qid});
      EXPECT_TRUE(log.contains("Valid count 1 after ~AutoVantryCrashHandlerInstanceCounter"));
    } else {
      EXPECT_FALSE(objectExists(name_));
      EXPECT_TRUE(log.contains("Valid count 0 after ~AutoVantryCrashHandlerInstanceCounter"));
    }
  }
}

TEST_F(InstanceCounterTest, AReusedIdOfAnotherProgramIsDropped) {
  SleepProcess other;
  const int self = static_cast<int>(platform::currentProcessId());
  writeCounter(name_, 0, 2, {other.pid(), self});
  InstanceCounterV2 counter;
  ASSERT_TRUE(counter.isValid());
  // A second mapping of the same object, because the counter keeps its own protected and
  // updateCountUsingPIDs needs one passed in. The kOpened check below proves that it joined the
  // existing object.
  SharedMemory memory(name_);
  memory.registerSegments({{kInstanceCounterSegment, kInstanceCounterSegmentSize}});
  ASSERT_EQ(memory.initialize().first, ISharedMemory::InitializeOutcome::kOpened);
  // Listed under the test program's name, the `sleep` process is not ours;
  // nor are negative or zero entries.
  EXPECT_EQ(updateCountUsingPIDs(true, memory, self, SystemUtil::getProcessName(self)), 1);
  // Self was listed before and has been added again, yet it appears once; the sleep process went
  // because its name differs.
  EXPECT_EQ(viewCounter(name_).pids, std::vector<int32_t>{self});
  writeCounter(name_, 0, 3, {-1, 0, self});
  // Pid 0 matches no instance, so this call only rebuilds the list: -1 and 0 fall out and self
  // stays, taking the count from 3 to 1.
  EXPECT_EQ(updateCountUsingPIDs(false, memory, 0, SystemUtil::getProcessName(self)), 1);
  EXPECT_EQ(viewCounter(name_).pids, std::vector<int32_t>{self});
}

TEST_F(InstanceCounterTest, TheListHoldsAtMostThirtyInstances) {
  FLog::testing::LogCapture log;
  std::vector<std::unique_ptr<SleepProcess>> sleeps;
  std::vector<int32_t> pids;
  for (int i = 0; i < 31; ++i) {
    sleeps.push_back(std::make_unique<SleepProcess>());
    ASSERT_GT(sleeps.back()->pid(), 0);
    pids.push_back(sleeps.back()->pid());
  }
  writeCounter(name_, 7, 30, std::vector<int32_t>(pids.begin(), pids.begin() + 30));
  InstanceCounterV2 counter;
  SharedMemory memory(name_);
  memory.registerSegments({{kInstanceCounterSegment, kInstanceCounterSegmentSize}});
  ASSERT_EQ(memory.initialize().first, ISharedMemory::InitializeOutcome::kOpened);

  // All 30 listed processes are alive, so adding one makes 31 and the list is cut back to 30. The
  // newcomer is appended last and is therefore the one left out.
  EXPECT_EQ(updateCountUsingPIDs(true, memory, pids[30], "sleep"), 30);
  EXPECT_TRUE(log.contains(
      "[FLog::VantryInstanceCounter] Trying to add more than max allowed instances count: 31"));
  testing::CounterView view = viewCounter(name_);
  EXPECT_EQ(view.refCount, 7) << "byte 0 is left as read";
  EXPECT_EQ(view.validCount, 30);
  EXPECT_EQ(view.pids, std::vector<int32_t>(pids.begin(), pids.begin() + 30));

  // A stored count over 30 reads as it is and is walked as 30.
  writeCounter(name_, 0, 200, {pids[0], pids[1]});
  EXPECT_EQ(counter.getValidCount(), 200);
  // Only the 30 slots that exist are walked. pids[0] is the one being taken off and pids[1] is
  // alive, so the count drops from 200 to 1.
  EXPECT_EQ(updateCountUsingPIDs(false, memory, pids[0], "sleep"), 1);
  EXPECT_TRUE(log.contains(
      "[FLog::VantryInstanceCounter] Read count 200 over max allowed instances count"));
  view = viewCounter(name_);
  EXPECT_EQ(view.validCount, 1);
  EXPECT_EQ(view.pids, std::vector<int32_t>{pids[1]});
}

TEST_F(InstanceCounterTest, TheRefCountWrapsAtEightBits) {
  // Has to come first: it creates the zeroed object that the second mapping then opens.
  InstanceCounterV2 counter;
  SharedMemory memory(name_);
  memory.registerSegments({{kInstanceCounterSegment, kInstanceCounterSegmentSize}});
  ASSERT_EQ(memory.initialize().first, ISharedMemory::InitializeOutcome::kOpened);
  // Taking 1 from 0 gives 255, and adding 1 to that gives 0 again. The counter sees both through
  // its own mapping.
  changeRefCount(false, memory);
  EXPECT_EQ(counter.getRefCount(), 255);
  changeRefCount(true, memory);
  EXPECT_EQ(counter.getRefCount(), 0);

  FLog::testing::ScopedChannel debug(FLog::VantryInstanceCounter, 6, 5);
  FLog::testing::LogCapture log;
  // Unlike the ref count, the valid count does not wrap: taking an instance off an empty list
  // leaves 0.
  EXPECT_EQ(updateCountUsingPIDs(false, memory, 1, "x"), 0);
  EXPECT_TRUE(log.contains(
      "[FLog::VantryInstanceCounter] Don't need to decrement valid count as it is already 0"));
}

TEST_F(InstanceCounterTest, TheDebugFlagUnlinksOnlyOnceFlagsAreLoaded) {
  ASSERT_FALSE(Flag::areFlagsLoaded());
  SleepProcess q;
  writeCounter(name_, 0, 1, {q.pid()});
  // The flag is global to the process, so its value is put back before later tests run.
  const uint64_t saved = FFlag::DebugVantryUnlinkSharedMemory.word;
  FFlag::DebugVantryUnlinkSharedMemory.word = 1;
  { AutoVantryCrashHandlerInstanceCounter handler(0, "sleep"); }
  FFlag::DebugVantryUnlinkSharedMemory.word = saved;
  EXPECT_TRUE(objectExists(name_)) << "before the flags are loaded only a count of 0 unlinks";

  // Loading the flags cannot be undone: a process of its own.
  Child child;
  ASSERT_TRUE(child.start("debug-unlink", {}, false));
  EXPECT_EQ(child.finish(), 0);
}

TEST_F(InstanceCounterTest, UnlinkCounterRemovesTheObject) {
  { UnlinkInstanceCounterV2 unlink; }
  EXPECT_FALSE(objectExists(name_)) << "created, then removed";
  AutoValidVantryInstanceCounter self;
  EXPECT_EQ(self.getValidCount(), 1);
  { UnlinkInstanceCounterV2 unlink; }
  EXPECT_FALSE(objectExists(name_));
  // Unlinking takes away only the name. Self keeps reading the old memory, while a process that
  // starts now creates a new object in which self is not listed.
  EXPECT_EQ(self.getValidCount(), 1) << "the mapping stays";
}

TEST_F(InstanceCounterTest, AnUnusableObjectLeavesTheCounterInvalid) {
  // Too small for the segment.
  SharedMemory small(name_);
  // The object exists first with 16 bytes, so the counter opens it instead of creating its own and
  // finds no room for 124.
  small.registerSegments({{"S", 16}});
  ASSERT_EQ(small.initialize().first, ISharedMemory::InitializeOutcome::kCreated);
  FLog::testing::LogCapture log;
  {
    AutoVantryCrashHandlerInstanceCounter handler(1, "x");
    EXPECT_FALSE(handler.isValid());
    EXPECT_EQ(handler.getRefCount(), 0);
  }
  EXPECT_TRUE(log.contains("[FLog::VantryInstanceCounter] Failed to initialize shared memory"));
  EXPECT_TRUE(objectExists(name_)) << "an invalid counter changes nothing";

  // Giving a file to another user takes root, so for other users the test ends here.
  if (platform::effectiveUserId() != 0) return;
  // Of another user.
  platform::unlinkSharedMemory(name_.c_str());
  writeCounter(name_, 0, 0, {});
  ASSERT_TRUE(platform::testing::changeOwner(testing::shmPath(name_), 65534, 65534));
  AutoValidVantryInstanceCounter self;
  EXPECT_FALSE(self.isValid());
  EXPECT_EQ(testing::objectBytes(name_), std::vector<uint8_t>(124, 0));
}

TEST_F(InstanceCounterTest, WithoutACacheFolderCountingGoesOn) {
  ZVT::test::TempFolder scratch("zvt-scratch");
  // Nothing can be created below a regular file, not even by root, whom a folder without write
  // permission would not stop.
  const std::string notAFolder = scratch.child("cache-home-is-a-file");
  ZVT::testing::writeFile(notAFolder, "x");
  Child child;
  ASSERT_TRUE(child.start("no-cache-folder", {{"XDG_CACHE_HOME", notAFolder}}, false));
  EXPECT_EQ(child.finish(), 0);
}

TEST(InstanceCounterName, ProcessesOfOneInstallationMeet) {
  ZVT::test::TempFolder scratch("zvt-scratch");
  // Each name comes from a child of its own, because the channel is set process-wide and must be
  // in place before the installation is.
  const auto nameIn = [&](const std::string& channel) {
    const std::string out = scratch.child("name-" + std::to_string(std::rand()));
    Child child;
    // ASSERT_ macros return without a value and cannot be used in a lambda that returns a string.
    // If the child fails, the name may stay empty, which the length check on the production name
    // catches.
    EXPECT_TRUE(
        child.start("name", {{"ZVT_COUNTER_CHANNEL", channel}, {"ZVT_COUNTER_OUT", out}}, false));
    EXPECT_EQ(child.finish(), 0);
    std::ifstream in(out);
    std::string name;
    in >> name;
    return name;
  };
  const std::string production = nameIn("");
  ASSERT_EQ(production.size(), 30u);
  EXPECT_EQ(nameIn(""), production);
  EXPECT_EQ(nameIn("production"), production);
  const std::string beta = nameIn("beta");
  EXPECT_NE(beta, production);
  EXPECT_EQ(nameIn("beta"), beta);

  // Rebuilds the beta name from its inputs, which pins what separates installations: the
  // executable's folder (its path up to the last slash), the program version, the installation and
  // the channel.
  const std::string exe = testing::selfPath();
  const std::string key = makeInstallationKey(exe.substr(0, exe.rfind('/')), ZVT::kProgramVersion,
                                              testing::testInstallation(), "beta");
  EXPECT_EQ(makeSharedMemoryName(key, kInstanceCounterBaseName), beta);
}

// The first generation keeps no state: no object of this installation
// appears while counters of it live.
TEST(InstanceCounterV1, DoesNothing) {
  const std::string name = testing::counterObjectName();
  // This test does not use the fixture, so it first makes sure that no object is there; one found
  // later would then come from the counters below.
  ASSERT_FALSE(testing::objectExists(name));
  {
    AutoInstanceCounter counter;
    InstanceCounter plain;
    plain.increment();
    plain.decrement();
    EXPECT_FALSE(testing::objectExists(name));
  }
  EXPECT_FALSE(testing::objectExists(name));
}

}  // namespace
}  // namespace ZVT::Vantry::CrashHandler
