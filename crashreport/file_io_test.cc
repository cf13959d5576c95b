#include "crashreport/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashreport/client_test_util.h"
#include "crashreport/database_test_util.h"
#include "crashreport/hold_deadline.h"

namespace crashpad {
namespace {

using ::testing::HasSubstr;

// A file far too large to copy before the deadline is cut where the copy
// stood when the deadline passed: the copy holds the bytes read until then,
// no more, and one warning says where it was cut.
TEST(ReadAttachmentTest, CopyIsCutWhereItStandsAtTheDeadline) {
  constexpr int64_t kSize = int64_t{3} << 30;
  constexpr long kDeadlineMs = 100;
  test::TempFolder folder;
  const std::string sparse = folder.path() + "/sparse";
  const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kSize), 0);
  close(fd);
  const int dir = open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  FileWriter copy;
  ASSERT_TRUE(copy.CreateAt(dir, "copy"));

  test::LogCapture log;
  const long start = test::monotonicMs();
  const AttachmentRead read =
      ReadAttachment("big", sparse, kSize, HoldDeadline::FromNow(kDeadlineMs), &copy);
  const long tookMs = test::monotonicMs() - start;
  copy.Close();

  EXPECT_EQ(read.status, AttachmentRead::Status::kDeadlinePassed);
  EXPECT_EQ(read.size, kSize);
  EXPECT_LT(read.copied, kSize);
  EXPECT_GE(tookMs, kDeadlineMs);
  EXPECT_LT(tookMs, kDeadlineMs + 5000) << "a chunk at a time, the deadline checked in between";
  struct stat st {};
  ASSERT_EQ(fstatat(dir, "copy", &st, 0), 0);
  EXPECT_EQ(st.st_size, read.copied);
  close(dir);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "attachment big: " + sparse + " cut at " + std::to_string(read.copied) +
                          " of " + std::to_string(kSize) + " bytes: the hold deadline passed\n");
}

}  // namespace
}  // namespace crashpad
