/*
 * Checks the shared request values: how they start, how the access key and tokens are replaced,
 * and the two helpers for URLs and the cookie store. Because the values belong to the whole
 * process, tests that need an untouched state, or that change flags, run their checks in a child
 * process and report through its exit code. The others work in the test process and empty the key
 * and tokens before they end.
 */
#include "net/http/request/http_shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"

namespace ZVT::Http {
namespace {

// The values are process-wide and other tests set them, so their starting
// state is checked in a fresh process.
TEST(HttpShared, StartingValues) {
  // The "threadsafe" style starts the test binary again for the child, instead of only forking, so
  // the child does not inherit values that earlier tests set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool ok = getRequester() == "Client" && getUserAgent() == "Zorvat/Linux" &&
                        getPlayerCount() == 0 && !hasAccessKey() && getAccessKey().empty() &&
                        getGameId().empty() && getPlaceId().empty() && getUniverseId().empty() &&
                        getInExperienceLocale().empty() && getJobSignature().empty() &&
                        getProxiedIp().empty() && getMatchmakingContext().empty() &&
                        getCsrfToken().empty() && getSvidToken().empty() && !isCookieStoreEnabled();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpShared, AccessKeyIsKeptReplacedAndCleared) {
  setAccessKey("first-key");
  EXPECT_TRUE(hasAccessKey());
  EXPECT_EQ(getAccessKey(), "first-key");
  const std::string longKey(10000, 'k');  // more than a page
  setAccessKey(longKey);
  EXPECT_EQ(getAccessKey(), longKey);
  // The explicit length 8 counts four letters, the NUL and three more letters. Without it the
  // literal would end at "with", and the test would not show that the NUL is kept.
  setAccessKey(std::string("with\0nul", 8));
  EXPECT_EQ(getAccessKey(), std::string("with\0nul", 8));
  setAccessKey("");
  EXPECT_FALSE(hasAccessKey());
  EXPECT_EQ(getAccessKey(), "");
}

TEST(HttpShared, TokensAreReadWholeWhileOtherThreadsWriteThem) {
  // The lengths differ widely, so a read that mixed two writes would match no entry. The empty
  // entry also covers a reader that runs before the first write.
  const std::vector<std::string> tokens = {"", "short", std::string(300, 'a'),
                                           std::string(5000, 'b')};
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs. It also shifts
    // the writers: at i = 0 the first stores entry 0 as the CSRF token, the second entry 1.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        setCsrfToken(tokens[(i + t) % tokens.size()]);
        setSvidToken(tokens[(i + t + 1) % tokens.size()]);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const std::string csrf = getCsrfToken();
        const std::string svid = getSvidToken();
        bool known = false, knownSvid = false;
        for (const std::string& token : tokens) {
          known = known || csrf == token;
          knownSvid = knownSvid || svid == token;
        }
        // The threads only set a flag, which is checked once after all of them have been joined.
        if (!known || !knownSvid) torn = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(torn.load());
  setCsrfToken("csrf");
  setSvidToken("svid");
  EXPECT_EQ(getCsrfToken(), "csrf");
  EXPECT_EQ(getSvidToken(), "svid");
  setCsrfToken("");
  setSvidToken("");
}

TEST(HttpShared, UpgradeToHttps) {
  struct Case {
    const char* text;
    const char* upgraded;
  } cases[] = {
      {"http://www.zorvat.com/x", "https://www.zorvat.com/x"},
      {"http://", "https://"},
      {"HTTP://www.zorvat.com/", "HTTP://www.zorvat.com/"},
      {"https://www.zorvat.com/", "https://www.zorvat.com/"},
      {"see http://www.zorvat.com/", "see http://www.zorvat.com/"},
      {"http:/www.zorvat.com/", "http:/www.zorvat.com/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(upgradeToHttps(c.text), c.upgraded) << c.text;
}

// Both flags are on at first, yet the answer is false until setFlagsLoaded runs. Afterwards,
// turning the sticky flag off makes it false again. The child process keeps these changes away
// from other tests.
TEST(HttpShared, CookieStoreSwitchNeedsLoadedFlags) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DFFlag::CookieStoreEnabledMac.word = 1;
        FFlag::CookieStoreMacStickyEnabled.word = 1;
        bool ok = !isCookieStoreEnabled();
        Flag::setFlagsLoaded();
        ok = ok && isCookieStoreEnabled();
        FFlag::CookieStoreMacStickyEnabled.word = 0;
        ok = ok && !isCookieStoreEnabled();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ZVT::Http
