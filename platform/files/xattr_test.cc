/*
 * Checks reading and writing of extended attributes on a real file: round trips, agreement with
 * Python, absent or refused values, and reads that race a writer. The fixture first tries a write
 * and skips the test where the file system takes no user attributes. Values are compared whole, so
 * a lost byte, a leftover tail or a mix of two values shows up. The racing test accepts a read
 * without a value, but needs at least one that succeeds.
 */
#include "platform/files/xattr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::platform {
namespace {

constexpr const char* kOrigin = "user.xdg.origin.url";

class ExtendedAttributes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::writeTextFile(file_, "image"));
    // A trial write of a separate attribute, so that the origin attribute is still missing when a
    // test begins.
    const int rc = writeExtendedAttribute(file_, "user.zvt.probe", "1");
    if (rc == ENOTSUP || rc == EPERM)
      GTEST_SKIP() << "the file system of " << folder_.path()
                   << " keeps no user attributes: " << std::strerror(rc);
    ASSERT_EQ(rc, 0) << std::strerror(rc);
  }

  // Has to stay above `file_`, which is built from it; members are initialized in the order of
  // their declaration.
  ZVT::test::TempFolder folder_;
  const std::string file_ = folder_.child("Setup.img");
};

TEST_F(ExtendedAttributes, AnOriginRoundTrips) {
  const std::string url = "https://downloads.example.com/get/Zorvat Setup.img?channel=beta&x=1";
  ASSERT_EQ(writeExtendedAttribute(file_, kOrigin, url), 0);
  EXPECT_EQ(readExtendedAttribute(file_, kOrigin), url);
  // Replaced, shorter; and read through a symbolic link.
  ASSERT_EQ(writeExtendedAttribute(file_, kOrigin, "https://a.example/"), 0);
  // The new value has 18 bytes; a tail of the longer first one would break the comparison.
  EXPECT_EQ(readExtendedAttribute(file_, kOrigin), "https://a.example/");
  std::filesystem::create_symlink(file_, folder_.child("link"));
  EXPECT_EQ(readExtendedAttribute(folder_.child("link"), kOrigin), "https://a.example/");
  // Any bytes, a NUL among them, and a value of some kilobytes.
  const std::string binary("a\0b\xff\n", 5);
  ASSERT_EQ(writeExtendedAttribute(file_, "user.zvt.binary", binary), 0);
  EXPECT_EQ(readExtendedAttribute(file_, "user.zvt.binary"), binary);
  // Large for an attribute, yet well under the 65536 bytes at which the reader gives up.
  const std::string large(3000, 'x');
  ASSERT_EQ(writeExtendedAttribute(file_, "user.zvt.large", large), 0);
  EXPECT_EQ(readExtendedAttribute(file_, "user.zvt.large"), large);
}

// What another reader and writer of the attributes sees (Python's os
// module calls the kernel itself); skipped without python3.
TEST_F(ExtendedAttributes, AnotherProgramAgreesOnTheValue) {
  const std::string url = "https://example.org/Setup \xc3\xa9.img";
  ASSERT_EQ(writeExtendedAttribute(file_, kOrigin, url), 0);
  // Writing through sys.stdout.buffer passes the raw bytes on, with no text encoding and no
  // newline added.
  const testing::ProgramResult read = testing::runProgram(
      {"python3", "-c",
       "import os, sys; sys.stdout.buffer.write(os.getxattr(sys.argv[1], sys.argv[2]))", file_,
       kOrigin});
  if (read.exitCode == 127 || read.exitCode == -1) GTEST_SKIP() << "python3 could not run";
  ASSERT_EQ(read.exitCode, 0) << read.errors;
  EXPECT_EQ(read.output, url);
  const testing::ProgramResult written = testing::runProgram(
      {"python3", "-c",
       "import os, sys; os.setxattr(sys.argv[1], sys.argv[2], b'https://w.example/')", file_,
       kOrigin});
  // No skip here: python3 has just run, so a failure now is a real one.
  ASSERT_EQ(written.exitCode, 0) << written.errors;
  EXPECT_EQ(readExtendedAttribute(file_, kOrigin), "https://w.example/");
}

TEST_F(ExtendedAttributes, MissingEmptyOrUnreadableGivesNone) {
  EXPECT_EQ(readExtendedAttribute(file_, kOrigin), std::nullopt);
  // The empty attribute does exist after this, but the reader treats a size of 0 like a missing
  // one.
  ASSERT_EQ(writeExtendedAttribute(file_, kOrigin, ""), 0);
  EXPECT_EQ(readExtendedAttribute(file_, kOrigin), std::nullopt);
  EXPECT_EQ(readExtendedAttribute(folder_.child("missing"), kOrigin), std::nullopt);
  EXPECT_EQ(readExtendedAttribute(file_, nullptr), std::nullopt);
  // Linux wants a namespace prefix such as "user." and refuses the name; the write below fails
  // too, with its exact errno left open.
  EXPECT_EQ(readExtendedAttribute(file_, "no-namespace"), std::nullopt);
  EXPECT_EQ(writeExtendedAttribute(folder_.child("missing"), kOrigin, "x"), ENOENT);
  EXPECT_EQ(writeExtendedAttribute(file_, nullptr, "x"), EINVAL);
  EXPECT_NE(writeExtendedAttribute(file_, "no-namespace", "x"), 0);
}

// A value that another program changes while it is read comes whole: the
// old one or the new one, never a part.
TEST_F(ExtendedAttributes, AValueThatGrowsWhileReadComesWhole) {
  const std::string small = "https://s.example/";
  // The sizes are 18 and 2018 bytes. If the value grows after the reader has asked for its size,
  // the 18-byte buffer gives ERANGE and another attempt; if it shrinks, 18 bytes land in a buffer
  // of 2018, which is then cut to 18.
  const std::string big = "https://b.example/" + std::string(2000, 'b');
  ASSERT_EQ(writeExtendedAttribute(file_, kOrigin, small), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The count bounds the writer, and `stop` ends it early when the reader finishes first.
    for (int i = 0; i < 20000 && !stop.load(); ++i)
      writeExtendedAttribute(file_, kOrigin, i % 2 ? big : small);
  });
  int whole = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::optional<std::string> value = readExtendedAttribute(file_, kOrigin);
    if (!value) continue;  // it kept changing under every attempt
    ASSERT_TRUE(*value == small || *value == big) << value->size();
    ++whole;
  }
  stop = true;
  writer.join();
  // Without this the test would pass even if no read ever returned a value.
  EXPECT_GT(whole, 0);
}

}  // namespace
}  // namespace ZVT::platform
