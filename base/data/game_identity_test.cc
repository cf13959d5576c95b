/*
 * Drives the process-wide identity values through their setters and the flag, and checks which
 * flag texts give an id, are ignored or end the process. As this state outlives a test, the
 * fixture puts it back each time.
 */
#include "base/data/game_identity.h"

#include <gtest/gtest.h>

#include <string>

namespace ZVT {
namespace {

// Restores the mode and the flag after each test.
class VandrelIdentityTest : public ::testing::Test {
 protected:
  // Also runs after a failed assertion, so the next test still starts from the defaults.
  void TearDown() override {
    setVandrelMode(0);
    setVandrelRootPlaceId(0);
    FString::DebugVandrelGameId.set("");
  }
};

TEST_F(VandrelIdentityTest, ValuesStartUnsetAndKeepWhatIsStored) {
  EXPECT_EQ(getVandrelMode(), 0);
  EXPECT_EQ(getVandrelRootPlaceId(), 0);
  // Negative and extreme values come back as stored: nothing is clamped or reduced to a boolean.
  setVandrelMode(-3);
  setVandrelRootPlaceId(INT64_MIN);
  EXPECT_EQ(getVandrelMode(), -3);
  EXPECT_EQ(getVandrelRootPlaceId(), INT64_MIN);
}

TEST_F(VandrelIdentityTest, ModeOffIgnoresTheFlag) {
  for (const char* text : {"", "0", "12x", "1234"}) {
    FString::DebugVandrelGameId.set(text);
    EXPECT_EQ(getDebugVandrelGameId(), 0) << text;
  }
}

TEST_F(VandrelIdentityTest, ModeOnReadsTheWholeDecimalText) {
  setVandrelMode(1);
  const struct {
    const char* text;
    int64_t id;
  } cases[] = {{"1234", 1234}, {"-7", -7}, {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) {
    FString::DebugVandrelGameId.set(c.text);
    EXPECT_EQ(getDebugVandrelGameId(), c.id) << c.text;
  }
}

TEST_F(VandrelIdentityTest, ModeOnWithoutAUsableIdIsFatal) {
  setVandrelMode(1);
  // The last text is INT64_MAX + 1 and does not fit.
  for (const char* text : {"", "0", "1234abc", " 12", "+5", "9223372036854775808"}) {
    FString::DebugVandrelGameId.set(text);
    // The call runs in a child process, so the loop goes on after the crash.
    EXPECT_DEATH(getDebugVandrelGameId(),
                 "Invalid Vandrel GameId\\. Did you forget to set FString::DebugVandrelGameId\\?")
        << text;
  }
}

}  // namespace
}  // namespace ZVT
