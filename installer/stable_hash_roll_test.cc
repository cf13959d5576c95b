/*
 * Compares StableHashRoll with an independent computation of the same rule in Python, then checks
 * that answers repeat and follow the current percentage. The pairs go to one python3 process as
 * lines of hex, and its answers are read back in the same order, one digit per percentage. The
 * comparison needs a python3 that can be run.
 */
#include "installer/stable_hash_roll.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "installer/installer_flags.h"
#include "platform/process/program_test_util.h"

namespace ZVT {
namespace {

namespace pt = ZVT::platform::testing;

// Hex keeps spaces, newlines and zero bytes in the random texts from breaking the line format. The
// loop variable is unsigned because a negative char would index before the table.
std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Python's answer for each pair: the last 16 hex digits of the MD5 of
// prefix + key, as a number, modulo 100, against each percentage.
const char kOracle[] = R"(
import hashlib, sys
percents = [int(p) for p in sys.argv[1:]]
for line in sys.stdin:
    prefix, key = (bytes.fromhex(part) for part in line.rstrip('\n').split(' '))
    r = int(hashlib.md5(prefix + key).hexdigest()[-16:], 16) % 100
    print(''.join('1' if r < p else '0' for p in percents))
)";

TEST(StableHashRollTest, AgreesWithPythonsHashlibAtZeroHalfAndAll) {
  std::mt19937_64 random(20240617);
  // The random lengths run from 0 to 39, so the empty prefix and empty key are listed by hand to
  // be certain they occur.
  std::vector<std::pair<std::string, std::string>> pairs = {{"", "key"}, {"prefix", ""}, {"", ""}};
  while (pairs.size() < 1000) {
    auto text = [&random] {
      std::string s(random() % 40, '\0');
      // Any bytes, zero and high bytes included.
      for (char& c : s) c = static_cast<char>(random() & 0xFF);
      return s;
    };
    pairs.emplace_back(text(), text());
  }
  std::string input;
  // Two empty texts give a line holding a single space, which the script still splits into two
  // empty parts, as it strips only the newline.
  for (const auto& [prefix, key] : pairs) input += toHex(prefix) + " " + toHex(key) + "\n";
  // Must match the script's arguments in value and order, since expected[i] is the answer for
  // percents[i].
  const int percents[] = {0, 50, 100};
  const pt::ProgramResult python =
      pt::runProgram({"python3", "-c", kOracle, "0", "50", "100"}, input);
  ASSERT_EQ(python.exitCode, 0) << python.errors;
  std::istringstream answers(python.output);

  int selectedAtHalf = 0;
  for (const auto& [prefix, key] : pairs) {
    std::string expected;
    ASSERT_TRUE(std::getline(answers, expected));
    ASSERT_EQ(expected.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      // The override has to be in place before roll is called, which is when the percentage is
      // read. A remainder of 49 gives "011" over the three percentages, and 50 gives "001".
      FLog::testing::ScopedInt percent(DFInt::StableHashRollPercentTrue, percents[i]);
      // The constructor takes only an rvalue, so a copy is passed and prefix stays intact for the
      // failure message.
      StableHashRoll roll{std::string(prefix)};
      ASSERT_EQ(roll.roll(key), expected[i] == '1')
          << "prefix " << toHex(prefix) << " key " << toHex(key) << " at " << percents[i];
    }
    selectedAtHalf += expected[1] == '1';
  }
  // The oracle itself is not degenerate.
  EXPECT_GT(selectedAtHalf, 400);
  EXPECT_LT(selectedAtHalf, 600);
}

TEST(StableHashRollTest, SameKeySameAnswerAndThePercentageIsReadAtEachRoll) {
  StableHashRoll roll{std::string("session-1")};
  const bool first = roll.roll("SomeFlag");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(roll.roll("SomeFlag"), first);
  {
    // Remainders run from 0 to 99, so 0 selects no key and 100 selects every key, whatever the
    // digest. Using the same object for both shows that it does not cache the percentage.
    FLog::testing::ScopedInt none(DFInt::StableHashRollPercentTrue, 0);
    EXPECT_FALSE(roll.roll("SomeFlag"));
  }
  {
    FLog::testing::ScopedInt all(DFInt::StableHashRollPercentTrue, 100);
    EXPECT_TRUE(roll.roll("SomeFlag"));
  }
}

}  // namespace
}  // namespace ZVT
