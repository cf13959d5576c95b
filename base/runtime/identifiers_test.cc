/*
 * Checks the log-file identifier from outside, through the text a child process prints, and the
 * hexadecimal decoder in place, against a table of inputs. The architecture code is compared with
 * its constant.
 */
#include "base/runtime/identifiers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Each case runs in a fresh child process: the identifier is made once per
// process, from the environment of that moment.
void printIdentifierWith(const char* value) {
  if (value != nullptr) {
    setenv(ZVT::kLogFileIdentifierVariable, value, 1);
  } else {
    unsetenv(ZVT::kLogFileIdentifierVariable);
  }
  const std::string first = ZVT::getLogFileIdentifier();
  const bool stable = ZVT::getLogFileIdentifier() == first;
  std::fprintf(stderr, "id=[%s] stable=%d\n", first.c_str(), stable ? 1 : 0);
  // EXPECT_EXIT needs the child to end by itself; its pattern is matched against the line just
  // written to stderr.
  std::exit(0);
}

TEST(LogFileIdentifier, FiveDigitsAndTheCleanedVariable) {
  // In this style the child runs the test program anew, so no identifier made earlier can be
  // inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(printIdentifierWith(nullptr), testing::ExitedWithCode(0),
              "id=\\[[0-9a-f]{5}\\] stable=1");
  EXPECT_EXIT(printIdentifierWith("Studio_7-beta"), testing::ExitedWithCode(0),
              "id=\\[[0-9a-f]{5}Studio7beta\\] stable=1");
  // 60 characters: the whole is cut to 50 (5 digits, "_", 44 of the value)
  // before the cleaning.
  const std::string value = "abcdefghij-klmnopqrst.uvwxyz0123_456789ABCDEFGHIJKLMNOPQRSTU";
  ASSERT_EQ(value.size(), 60u);
  EXPECT_EXIT(printIdentifierWith(value.c_str()), testing::ExitedWithCode(0),
              "id=\\[[0-9a-f]{5}abcdefghijklmnopqrstuvwxyz0123456789ABCDE\\] stable=1");
  EXPECT_EXIT(printIdentifierWith(""), testing::ExitedWithCode(0), "id=\\[[0-9a-f]{5}\\] stable=1");
}

TEST(HexToBytes, DecodesPairsAndALeadingSingleDigit) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"", true, {}},
      {"00", true, {0x00}},
      {"0AfF", true, {0x0A, 0xFF}},
      {"abc", true, {0x0A, 0xBC}},
      {"7", true, {0x07}},
      {"deadBEEF01", true, {0xDE, 0xAD, 0xBE, 0xEF, 0x01}},
      {"12zz", false, {0x12, 0x00}},
      {"g12", false, {0x00, 0x00}},
      {"1 2", false, {0x01, 0x00}},
      {"0x12", false, {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Seven nines beforehand show that the decoder replaces both the old contents and the old
    // size, on failure too: "12zz" leaves 0x12 and a zero.
    std::vector<uint8_t> out = {9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(ZVT::hexToBytes(c.text, out), c.ok);
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(ZVT::hexToBytesOrEmpty(c.text), c.ok ? c.bytes : std::vector<uint8_t>{});
  }
}

TEST(SystemUtil, BinaryArchitectureIsX86_64) {
  EXPECT_EQ(ZVT::SystemUtil::getBinaryArchitecture(), 2);
}

}  // namespace
