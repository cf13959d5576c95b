#include "profiler/profiler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/tasks/profiler.h"
#include "profiler/core/profiler_state.h"

ZVT_DECLARE_FFLAG(DebugDisableOnScreenProfiler)

namespace ZVT::Profiler {
namespace {

// Puts the category selection back and republishes it.
struct CategoriesSaved {
  MicroProfileState& s = *MicroProfileGetState();
  uint64_t category = s.categoryGroupMask.load();
  ~CategoriesSaved() {
    s.categoryGroupMask = category;
    publishActiveGroups();
  }
};

TEST(ProfilerInterface, TokensAreTheProfilersAndOnlyGpuIsAGpuGroup) {
  const MicroProfileTimerToken draw = getToken("Render", "Draw", -1, 0);
  EXPECT_EQ(draw, MicroProfileFindToken("Render", "Draw"));
  EXPECT_STREQ(getTimerName(draw & 0x3FFF), "Draw");
  EXPECT_STREQ(getTimerGroupName(draw & 0x3FFF), "Render");
  EXPECT_EQ(getGroupMask("Render"), MicroProfileGetGroupMask("Render", 0));

  struct Case {
    const char* group;
    bool gpu;
  };
  for (const Case c : {Case{"GPU", true}, Case{"GpuWork", false}, Case{"GPU2", false}}) {
    const MicroProfileTimerToken token = getToken(c.group, "Pass", -1, 0);
    const MicroProfileState* s = MicroProfileGetState();
    EXPECT_EQ(s->groups[s->timerToGroup[token & 0x3FFF]].type, c.gpu ? 1u : 0u) << c.group;
    EXPECT_EQ(isGpuGroup(c.group), c.gpu);
  }
}

TEST(ProfilerInterface, AScopeWithoutATokenIsRuntimeUnknown) {
  Scope scope;
  Scope::enter(&scope, 0, -1, 0, false);
  EXPECT_EQ(scope.token, MicroProfileFindToken("Runtime", "UNKNOWN"));
  EXPECT_NE(scope.token, 0u);
  Scope::leave(&scope, -1, false);
  EXPECT_EQ(scope.token, 0u);
  EXPECT_EQ(currentScope(), nullptr);
}

// What the interface's inline word says after a frame update, by the
// profiler's switches and the kill switch.
TEST(ProfilerInterface, TheFrameUpdatePublishesWhetherAnyGroupRecords) {
  CategoriesSaved saved;
  MicroProfileState& s = saved.s;
  const uint64_t defaultGroups = s.categories[0].groupMask;
  struct Case {
    const char* what;
    bool categoryOn;
    bool killed;
    bool active;
  };
  const Case cases[] = {
      {"no category selected: idle", false, false, false},
      {"the default category: every group records", true, false, true},
      {"the kill switch silences it", true, true, false},
      {"and lets go again", true, false, true},
  };
  Flag::setFlagsLoaded();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FLog::testing::ScopedFlag kill(FFlag::DebugDisableOnScreenProfiler, c.killed);
    s.categoryGroupMask = c.categoryOn ? defaultGroups : 0;
    frameUpdate();
    EXPECT_EQ(isActive(), c.active);
    EXPECT_EQ(isKilled(), c.killed);
    EXPECT_EQ(s.activeGroupMask.load() != 0, c.categoryOn);
  }
}

TEST(ProfilerInterface, TheGpuScopesOfTheChainAreNamedInnermostFirst) {
  const char* names[4] = {};
  EXPECT_EQ(getGpuScopeNames(names, 4), 0u) << "no open scope";
  Scope frame, pass, cpu, blit;
  Scope::enter(&frame, getToken("GPU", "Frame", -1, 0), -1, 0, false);
  Scope::enter(&pass, getToken("GPU", "Pass", -1, 0), -1, 0, false);
  Scope::enter(&cpu, getToken("Render", "Submit", -1, 0), -1, 0, false);
  Scope::enter(&blit, getToken("GPU", "Blit", -1, 0), -1, 0, false);
  struct Case {
    uint32_t capacity;
    std::vector<std::string> names;
  };
  for (const Case& c :
       {Case{0, {}}, Case{2, {"Blit", "Pass"}}, Case{4, {"Blit", "Pass", "Frame"}}}) {
    const uint32_t count = getGpuScopeNames(names, c.capacity);
    EXPECT_EQ(std::vector<std::string>(names, names + count), c.names) << c.capacity;
  }
}

TEST(ProfilerInterface, TicksAreTheProfilers) {
  const int64_t first = getTick();
  const int64_t second = getTick();
  EXPECT_GE(second, first);
  EXPECT_LE(static_cast<uint64_t>(second), MicroProfileTick());
}

}  // namespace
}  // namespace ZVT::Profiler
