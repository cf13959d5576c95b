/*
 * Checks registration, look-up, renaming, switches, formatting and ticks against the live
 * process-wide record. The tests share that record and nothing unregisters a group or timer, so
 * they use their own names and compare with counts taken beforehand. Tests that change switches or
 * masks hold a SwitchesSaved, which restores them on exit. Filling the tables would spoil the
 * record for the rest, so the two limit checks run in child processes and report through stderr
 * and the exit code.
 */
#include "profiler/core/profiler_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ZVT::Profiler::Core {
namespace {

// Reads without the mutex, which suits tests while no other thread registers anything.
const State& state() { return *MicroProfileGetState(); }

TEST(ProfilerState, BuiltinTimersComeFirstInTheirGroup) {
  const MicroProfileBuiltinTimers& builtin = MicroProfileGetBuiltinTimers();
  const MicroProfileTimerToken all[] = {builtin.flip,
                                        builtin.threadLoop,
                                        builtin.clear,
                                        builtin.accumulate,
                                        builtin.cpuFreq,
                                        builtin.kzDataUpdate,
                                        builtin.contextSwitchSearch,
                                        builtin.frameCheck};
  // The group already exists by now, so this is a plain look-up.
  const uint32_t group = MicroProfileGetGroupIndex("MicroProfiler", kCpu);
  // The eight built-in timers, then the on-screen profiler's four of the
  // start-up registrations.
  EXPECT_EQ(state().groups[group].timerCount, 12u);
  for (uint32_t i = 0; i < 8; ++i) {
    const TimerInfo& timer = state().timers[tokenTimerIndex(all[i])];
    EXPECT_EQ(timer.groupIndex, group);
    EXPECT_EQ(timer.flags, 255);
    // The first six are blue and the last two orange, in the order of the array above.
    EXPECT_EQ(timer.colour, i < 6 ? 0x3355EEu : 0xDD7300u) << timer.name;
  }
  EXPECT_STREQ(state().timers[tokenTimerIndex(builtin.frameCheck)].name, "FrameCheck");
  EXPECT_STREQ(state().categories[0].name, "default");
  EXPECT_EQ(state().categoryCount, 1u);
  EXPECT_EQ(state().collecting.load(), 1u);
  EXPECT_EQ(state().requestedColumnFlags.load(), 22u);
  // At least, not equal: the counter starts at the record's own size and other parts may add to
  // it.
  EXPECT_GE(state().memoryUsed.load(), sizeof(State));
}

// What a token says, read back from the record it came from.
TEST(ProfilerState, ATokenNamesItsTimerAndItsGroupsBit) {
  const MicroProfileTimerToken token = MicroProfileGetToken("Render", "Draw", 0x123456, kCpu, 7);
  ASSERT_NE(token, 0u);
  const uint32_t group = MicroProfileGetGroupIndex("Render", kCpu);
  EXPECT_EQ(token >> 14, uint64_t{1} << group) << "exactly the group's bit above the index";
  // The lower-case spelling has to reach the same group, and the mask is the token without its
  // index bits.
  EXPECT_EQ(MicroProfileGetGroupMask("render", kCpu), uint64_t{0x4000} << group);
  const TimerInfo& timer = state().timers[token & 0x3FFF];
  EXPECT_STREQ(timer.name, "Draw");
  EXPECT_EQ(timer.token, token);
  EXPECT_EQ(timer.colour, 0x123456u);
  EXPECT_EQ(timer.flags, 7);
  EXPECT_EQ(state().timerToGroup[token & 0x3FFF], group);
  EXPECT_EQ(state().groups[group].colour, 0x88888888u);
  EXPECT_NE(state().registeredGroupMask.load() & (uint64_t{1} << group), 0u);
  // Registration alone puts a group into the default category.
  EXPECT_NE(state().categories[0].groupMask & (uint64_t{1} << group), 0u);
}

TEST(ProfilerState, LookUpsIgnoreCaseAndTheFirstMatchWins) {
  // The -1 converts to 0xFFFFFFFF, which asks for a default colour.
  const MicroProfileTimerToken token = MicroProfileGetToken("Physics", "Step", -1, kCpu, 0);
  struct Case {
    const char* group;
    const char* name;
    bool found;
  };
  // The misses cover a name cut short, a name too long and a wrong group. A prefix must not match,
  // because the comparison includes the terminator of the shorter name.
  const Case cases[] = {
      {"Physics", "Step", true}, {"PHYSICS", "step", true}, {"physics", "STEP", true},
      {"Physics", "Ste", false}, {"Physic", "Step", false}, {"Physics", "Steps", false},
      {"Audio", "Step", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group) + "/" + c.name);
    EXPECT_EQ(MicroProfileFindToken(c.group, c.name), c.found ? token : 0u);
  }
  EXPECT_EQ(MicroProfileGetToken("physics", "STEP", -1, kCpu, 0), token);
  // Timer names compare on their first 63 characters: a longer name finds
  // the timer stored under its first 63.
  const std::string longName(70, 'q');
  const MicroProfileTimerToken cut = MicroProfileGetToken("Physics", longName.c_str(), -1, kCpu, 0);
  EXPECT_EQ(state().timers[tokenTimerIndex(cut)].nameLength, 63u);
  EXPECT_EQ(MicroProfileGetToken("Physics", (longName + "zz").c_str(), -1, kCpu, 0), cut);
}

// A group name longer than what is stored of it finds its group again
// rather than taking a new group each time.
TEST(ProfilerState, ALongGroupNameIsOneGroup) {
  // The name has 85 characters, 22 more than are stored.
  const std::string longGroup = "Group" + std::string(80, 'g');
  const uint32_t before = state().groupCount;
  const uint64_t first = MicroProfileGetGroupMask(longGroup.c_str(), kCpu);
  EXPECT_EQ(MicroProfileGetGroupMask(longGroup.c_str(), kCpu), first);
  const MicroProfileTimerToken token = MicroProfileGetToken(longGroup.c_str(), "t", -1, kCpu, 0);
  EXPECT_EQ(MicroProfileFindToken(longGroup.c_str(), "t"), token);
  // Two mask requests, a registration and a look-up together add one group.
  EXPECT_EQ(state().groupCount, before + 1);
}

TEST(ProfilerState, TheDefaultColourComesFromTheNames) {
  // 5381, then (hash * 33) ^ byte for "a" and then "b".
  const uint32_t hash = ((((5381u * 33u) ^ 'a') * 33u) ^ 'b');
  // Traced: 5381 * 33 = 177573, XOR 97 gives 177604; times 33 is 5860932, XOR 98 gives 5860902,
  // whose low five bits are 6.
  const MicroProfileTimerToken token = MicroProfileGetToken("a", "b", -1, kCpu, 0);
  EXPECT_EQ(state().timers[tokenTimerIndex(token)].colour, kDefaultTimerColours[hash & 31]);
  EXPECT_EQ(kDefaultTimerColours[hash & 31], 0x871F78u);  // entry 6 of the table
}

TEST(ProfilerState, TheCallerDecidesAGroupsType) {
  const uint32_t gpu = MicroProfileGetGroupIndex("GPU", kGpu);
  // Asking with the other type neither changes the group nor makes a second one.
  EXPECT_EQ(MicroProfileGetGroupIndex("gpu", kCpu), gpu) << "one group, whatever its case";
  EXPECT_EQ(state().groups[gpu].type, static_cast<uint32_t>(kGpu));
  EXPECT_NE(state().gpuGroupMask.load() & (uint64_t{1} << gpu), 0u);
  // The name begins with "Gpu" on purpose: the type comes from the argument, not from the name.
  const uint32_t cpu = MicroProfileGetGroupIndex("Gpulike", kCpu);
  EXPECT_EQ(state().gpuGroupMask.load() & (uint64_t{1} << cpu), 0u);
}

TEST(ProfilerState, APlaceholderNameWaitsForItsLabel) {
  const MicroProfileTimerToken token = MicroProfileGetToken("Jobs", "$UserToken_17", -1, kCpu, 0);
  // The record's slots do not move, so this reference stays valid and shows each rename below.
  TimerInfo& timer = MicroProfileGetState()->timers[tokenTimerIndex(token)];
  EXPECT_EQ(timer.placeholder, 1);
  const uint32_t generation = state().timerNameGeneration.load();
  MicroProfileSetTimerName(token, "LoadTerrain");
  EXPECT_STREQ(timer.name, "LoadTerrain");
  EXPECT_EQ(timer.placeholder, 0);
  // The dynamic variant marks the name as a placeholder again, although it lacks the prefix.
  MicroProfileSetTimerNameDynamic(token, "Dynamic");
  EXPECT_EQ(timer.placeholder, 1);
  // One step for each of the two renames.
  EXPECT_EQ(state().timerNameGeneration.load(), generation + 2);
  MicroProfileSetTimerUserFlag(token, 3);
  EXPECT_EQ(timer.userMark, 3);
  // The name matches the first ten characters of the prefix and differs at the eleventh, X instead
  // of the underscore.
  EXPECT_EQ(MicroProfileGetToken("Jobs", "$UserTokenX", -1, kCpu, 0) != 0, true);
  EXPECT_EQ(
      state().timers[tokenTimerIndex(MicroProfileFindToken("Jobs", "$UserTokenX"))].placeholder, 0)
      << "the prefix is all eleven characters";
}

TEST(ProfilerState, RacingRegistrationsAgreeOnEveryToken) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // to its own element alone.
  std::vector<std::vector<MicroProfileTimerToken>> seen(8);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string name = "Race" + std::to_string(i);
        seen[t].push_back(MicroProfileGetToken("Racing", name.c_str(), -1, kCpu, 0));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
  // 320 requests must end in 40 different tokens: no name is registered twice and no two names
  // share a token.
  EXPECT_EQ(std::set<MicroProfileTimerToken>(seen[0].begin(), seen[0].end()).size(), 40u);
}

// Puts the switches and masks back after a test changed them.
struct SwitchesSaved {
  // Must stay the first member: members are initialised in declaration order and the ones below
  // read through it.
  State& s = *MicroProfileGetState();
  uint32_t enabled = s.enabled.load(), collecting = s.collecting.load(),
           allGroups = s.allGroups.load();
  uint64_t forced = s.forcedGroupMask.load(), excluded = s.excludedGroupMask.load(),
           category = s.categoryGroupMask.load(), custom = s.customGroupMask.load();
  // A destructor also runs when a failed ASSERT leaves the test early.
  ~SwitchesSaved() {
    s.enabled = enabled;
    s.collecting = collecting;
    s.allGroups = allGroups;
    s.forcedGroupMask = forced;
    s.excludedGroupMask = excluded;
    s.categoryGroupMask = category;
    s.customGroupMask = custom;
  }
};

TEST(ProfilerState, TheActiveMaskFollowsSwitchesAndMasks) {
  SwitchesSaved saved;
  State& s = saved.s;
  // Taken once, before the cases; none of them registers a group, so it holds throughout.
  const uint64_t all = s.registeredGroupMask.load();
  struct Case {
    const char* what;
    uint32_t enabled, collecting, allGroups;
    // The masks are plain bit patterns and need not belong to registered groups, since the
    // computation only combines bits.
    uint64_t category, forced, custom, excluded;
    uint64_t active;
  };
  // In the last case 0110 | 1000 | 0001 is 1111, and removing 1100 leaves 0011: the forced bit
  // goes, and so does one of the category's bits.
  const Case cases[] = {
      {"off: nothing", 0, 0, 0, 0b0110, 0, 0, 0, 0},
      {"off: all groups counts for nothing", 0, 0, 1, 0b0110, 0, 0, 0, 0},
      {"collecting: the categories' groups", 0, 1, 0, 0b0110, 0, 0, 0, 0b0110},
      {"enabled: the categories' groups", 1, 0, 0, 0b0110, 0, 0, 0, 0b0110},
      {"all groups: every registered group", 1, 1, 1, 0b0110, 0, 0, 0, all},
      {"forced and custom act while off", 0, 0, 0, 0, 0b1000, 0b0001, 0, 0b1001},
      {"excluded wins over everything", 1, 0, 0, 0b0110, 0b1000, 0b0001, 0b1100, 0b0011},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.enabled = c.enabled;
    s.collecting = c.collecting;
    s.allGroups = c.allGroups;
    s.categoryGroupMask = c.category;
    s.forcedGroupMask = c.forced;
    s.customGroupMask = c.custom;
    s.excludedGroupMask = c.excluded;
    EXPECT_EQ(MicroProfileComputeActiveGroupMask(), c.active);
    EXPECT_EQ(MicroProfileIsActive(), c.enabled || c.collecting);
  }
}

TEST(ProfilerState, CategoriesAndGroupSwitches) {
  SwitchesSaved saved;
  State& s = saved.s;
  // Cleared first, so that enabling the category must yield exactly its own mask.
  s.categoryGroupMask = 0;
  MicroProfileEnableCategory("DEFAULT");
  EXPECT_EQ(s.categoryGroupMask.load(), s.categories[0].groupMask);
  // An unknown name is ignored rather than created.
  MicroProfileEnableCategory("nonesuch");
  MicroProfileDisableCategory("default");
  EXPECT_EQ(s.categoryGroupMask.load(), 0u);

  MicroProfileForceEnableGroup("Forced", kCpu);
  MicroProfileExcludeGroup("Excluded", kCpu);
  // The 0 is kCpu; the group exists by now, so the type has no effect.
  EXPECT_NE(s.forcedGroupMask.load() & (uint64_t{1} << MicroProfileGetGroupIndex("Forced", 0)), 0u);
  EXPECT_NE(s.excludedGroupMask.load() & (uint64_t{1} << MicroProfileGetGroupIndex("Excluded", 0)),
            0u);

  // With all groups on while collecting, a new group is active at once.
  s.allGroups = 1;
  s.collecting = 1;
  // The name must be new, as the bit is set during registration and not when an existing group is
  // found.
  const uint32_t fresh = MicroProfileGetGroupIndex("FreshWhileAll", kCpu);
  EXPECT_NE(s.activeGroupMask.load() & (uint64_t{1} << fresh), 0u);
}

// Relies on the size passed rather than on a terminator, so the tests below see the exact length
// handed over.
void appendTo(void* handle, size_t size, const char* data) {
  static_cast<std::string*>(handle)->append(data, size);
}

TEST(ProfilerState, PrintfCutsAt4094Characters) {
  struct Case {
    size_t length;
    size_t written;
  };
  // 4,094 is the longest text that fits beside the terminator and 4,095 the first to lose a
  // character. With length 0 the writer is not called and the string stays empty.
  for (const Case c :
       {Case{0, 0}, Case{10, 10}, Case{4094, 4094}, Case{4095, 4094}, Case{9000, 4094}}) {
    std::string out;
    const std::string text(c.length, 'x');
    MicroProfilePrintf(&appendTo, &out, "%s", text.c_str());
    EXPECT_EQ(out.size(), c.written) << c.length;
  }
  std::string out;
  MicroProfilePrintf(&appendTo, &out, "%d:%s", 42, "ok");
  EXPECT_EQ(out, "42:ok");
}

TEST(ProfilerState, TicksStartAtInitialisationAndMoveOn) {
  const uint64_t first = MicroProfileTick();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const uint64_t second = MicroProfileTick();
  // A sleep of 2 ms is 1/500 of a second, so at least that share of a second's ticks must have
  // passed.
  EXPECT_GE(second - first, MicroProfileTicksPerSecondCpu() / 500);
  EXPECT_LT(first, uint64_t{1} << 48) << "the profiler's ticks fit a log entry for hours";
  // The default rate, used as long as no GPU hook is registered.
  EXPECT_EQ(MicroProfileTicksPerSecondGpu(), 1000000000u);
  EXPECT_EQ(MicroProfileGetTime("NoSuchGroup", "NoSuchTimer"), 0.0f);
}

// The limits are checked in a child process, whose registrations leave
// this process's record as it was. The child prints what went wrong.
std::string checkGroupLimit() {
  std::string failures;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  State& s = *MicroProfileGetState();
  std::vector<uint32_t> regular;
  // Runs on the group count, not on `i`, since start-up registrations already hold some indexes.
  // `i` just makes the names differ.
  for (int i = 0; s.groupCount < kMaxRegularGroups; ++i) {
    regular.push_back(MicroProfileGetGroupIndex(("Limit" + std::to_string(i)).c_str(), kCpu));
  }
  const uint32_t cpuOverflow = MicroProfileGetGroupIndex("Group49", kCpu);
  expect(cpuOverflow == 48,
         "the 49th group gets the CPU overflow group 48: " + std::to_string(cpuOverflow));
  // The CPU request above registered both overflow groups, so the GPU one is waiting at the next
  // index.
  expect(MicroProfileGetGroupIndex("Group50", kGpu) == 49, "a GPU group gets overflow group 49");
  expect(MicroProfileGetGroupIndex("Group51", kCpu) == 48, "later new groups too");
  expect(s.groupCount == 50, "the group count is 50");
  expect(std::string(s.groups[48].name) == "(OverflowGroup)", "overflow group name");
  expect(std::string(s.groups[49].name) == "(OverflowGroupGpu)", "GPU overflow group name");
  // Look-up comes before the limit test, so full tables must not disturb groups that already
  // exist.
  for (size_t i = 0; i < regular.size(); ++i) {
    expect(MicroProfileGetGroupIndex(("Limit" + std::to_string(i)).c_str(), kCpu) == regular[i],
           "the first 48 keep their indexes");
  }
  // A timer of a refused group lands once in the overflow group.
  const MicroProfileTimerToken step = MicroProfileGetToken("PhysicsLate", "Step", -1, kCpu, 0);
  expect(s.timers[tokenTimerIndex(step)].groupIndex == 48, "Step lands in the overflow group");
  expect(std::string(s.timers[tokenTimerIndex(step)].name) == "PhysicsLate::Step",
         "under the name group::timer");
  const uint32_t timers = s.timerCount;
  // The plain look-up misses, as the timer is stored under the overflow group; the second search
  // by "PhysicsLate::Step" finds it.
  expect(MicroProfileGetToken("PhysicsLate", "Step", -1, kCpu, 0) == step, "the same token again");
  expect(s.timerCount == timers, "registered once");
  return failures;
}

std::string checkTimerLimit() {
  std::string failures;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  State& s = *MicroProfileGetState();
  std::set<MicroProfileTimerToken> regular;
  // Spreading the timers over eight groups keeps the group count well under its own limit, so the
  // timer limit is met first.
  for (int i = 0; s.timerCount < kMaxRegularTimers; ++i) {
    const std::string name = "Timer" + std::to_string(i);
    regular.insert(MicroProfileGetToken(("Spread" + std::to_string(i % 8)).c_str(), name.c_str(),
                                        -1, kCpu, 0));
  }
  const MicroProfileTimerToken overflow =
      MicroProfileGetToken("Spread0", "OneTooMany", -1, kCpu, 0);
  // One request adds two timers, CPU at 2,686 and GPU at 2,687, taking the count from 2,686 to
  // 2,688.
  expect(s.timerCount == 2688, "2,688 timers after the 2,687th request");
  expect(overflow == s.overflowTimerTokens[kCpu], "the 2,687th timer is the overflow timer");
  expect(std::string(s.timers[tokenTimerIndex(overflow)].name) == "(OverflowTimer)",
         "named (OverflowTimer)");
  expect(tokenTimerIndex(overflow) == 2686, "at index 2,686");
  expect(s.timers[tokenTimerIndex(overflow)].colour == 0xFF0000, "in red");
  // Returns at the timer limit, before the group name is looked at, so no "GPU" group is
  // registered for it.
  const MicroProfileTimerToken gpu = MicroProfileGetToken("GPU", "Late", -1, kGpu, 0);
  expect(gpu == s.overflowTimerTokens[kGpu] && tokenTimerIndex(gpu) == 2687,
         "a GPU timer gets the GPU overflow timer");
  expect(MicroProfileGetToken("Spread1", "Later", -1, kCpu, 0) == overflow, "and later ones too");
  expect(s.timerCount == 2688, "the count stays");
  expect(regular.count(overflow) == 0, "no regular timer has the overflow token");
  return failures;
}

// _Exit skips static destructors and exit handlers and need not flush streams, hence the explicit
// fflush.
void runInChild(std::string (*check)()) {
  const std::string failures = check();
  std::fputs(failures.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(failures.empty() ? 0 : 1);
}

TEST(ProfilerStateDeathTest, The49thGroupIsTheOverflowGroup) {
  // This style starts the test binary afresh for the child, so its record holds the start-up
  // registrations and not those of tests that ran earlier in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern accepts only empty stderr, so a failure shows the child's messages in the test
  // output.
  EXPECT_EXIT(runInChild(&checkGroupLimit), ::testing::ExitedWithCode(0), "^$");
}

TEST(ProfilerStateDeathTest, The2687thTimerIsTheOverflowTimer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Needs its own child: the check fills the timer table, and nothing empties it again.
  EXPECT_EXIT(runInChild(&checkTimerLimit), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace ZVT::Profiler::Core
