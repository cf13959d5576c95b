/*
 * Checks the status file from the outside: what is written, how lines are read back, and what
 * happens when the file or its folder is missing or cannot be made. The fixture points the data
 * and cache folders into a temporary folder before building its manager, and most tests drive that
 * manager and then read the raw file or the parsed last record. The closing tests have two
 * processes and then two threads write at once, and look for torn, lost or misplaced lines.
 */
#include "installer/status_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "base/runtime/system_util.h"
#include "base/runtime/time.h"
#include "platform/files/file_open.h"
#include "platform/process/child_test_util.h"
#include "platform/env_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace pt = ZVT::platform::testing;

// The status files and the named mutex's lock file live under the test's
// own folder.
class StatusFileTest : public ::testing::Test {
 protected:
  StatusFileTest()
      : data_("XDG_DATA_HOME", folder_.child("data")),
        cache_("XDG_CACHE_HOME", folder_.child("cache")),
        manager_(StatusFileManager::kPlayerFolder) {}

  std::string content() const { return pt::readTextFile(manager_.filePath()); }
  // Splits the raw file without taking the named lock, so writers must have finished before it is
  // called. A tail without a line feed is kept as an entry and marked, so that a failed comparison
  // shows it.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = content();
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    if (start < text.size()) out.push_back(text.substr(start) + " (unterminated)");
    return out;
  }

  // Members are built in this order, and it matters: the folder must exist before the variables
  // name it, and the variables must be set before the manager works out its path in its
  // constructor.
  ZVT::test::TempFolder folder_{"zvt-status-file"};
  pt::ScopedEnv data_;
  pt::ScopedEnv cache_;
  StatusFileManager manager_;
};

TEST_F(StatusFileTest, EachProductHasOneInstanceWithItsOwnFile) {
  StatusFileManager& player = StatusFileManager::instance(true);
  EXPECT_EQ(&player, &StatusFileManager::instance(true));
  EXPECT_NE(&player, &StatusFileManager::instance(false));
  // Only the end of the path is compared, because the shared instances keep the path of their
  // first use for the whole process. The fixture's own manager is new for each test, so its full
  // path can be checked.
  const std::string suffix = "/Zorvat/ZorvatPlayerInstaller/InstallerInfo.log";
  ASSERT_GT(player.filePath().size(), suffix.size());
  EXPECT_EQ(player.filePath().substr(player.filePath().size() - suffix.size()), suffix);
  EXPECT_EQ(player.folderPath() + "InstallerInfo.log", player.filePath());
  const std::string& vantry = StatusFileManager::instance(false).filePath();
  EXPECT_NE(vantry.find("/Zorvat/ZorvatVantryInstaller/InstallerInfo.log"), std::string::npos);
  EXPECT_EQ(manager_.filePath(),
            folder_.child("data/Zorvat/ZorvatPlayerInstaller/InstallerInfo.log"));
}

TEST_F(StatusFileTest, StartMakesAPrivateFileOfOneLineAndRecordsReadBack) {
  EXPECT_FALSE(manager_.exists());
  std::string error;
  ASSERT_TRUE(manager_.start(&error)) << error;
  ASSERT_TRUE(manager_.start(&error)) << error;  // starting again replaces the file
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(manager_.exists());

  // The permissions are compared exactly: the file is open to its owner alone, and so is the
  // folder.
  ZVT::platform::FileInfo info;
  ASSERT_EQ(ZVT::platform::describePath(manager_.filePath().c_str(), &info), 0);
  EXPECT_EQ(info.permissions, 0600u);
  ASSERT_EQ(ZVT::platform::describePath(manager_.folderPath().c_str(), &info), 0);
  EXPECT_EQ(info.permissions, 0700u);

  StatusFileManager::Record started = manager_.readLast(&error);
  EXPECT_EQ(started.status, InstallerStatus::InProgress);
  EXPECT_EQ(started.message, "Installer started");

  // The clock is read on both sides of the call because a second may pass during it; the recorded
  // time must lie between the two readings.
  const int64_t before = ZVT::Time::nowUnixSeconds();
  ASSERT_TRUE(manager_.record(InstallerStatus::Success, "0.748.0.7481526  zbeta", &error)) << error;
  const int64_t after = ZVT::Time::nowUnixSeconds();
  const StatusFileManager::Record last = manager_.readLast(&error);
  EXPECT_EQ(last.status, InstallerStatus::Success);
  EXPECT_EQ(last.pid, ZVT::SystemUtil::getProcessId());
  EXPECT_EQ(last.message, "0.748.0.7481526  zbeta");  // spaces kept as written
  EXPECT_GE(last.time, static_cast<double>(before));
  EXPECT_LE(last.time, static_cast<double>(after));
  // Casting to an integer and back changes nothing only if the time is a whole number of seconds.
  EXPECT_EQ(last.time, static_cast<double>(static_cast<int64_t>(last.time)));
  // One line from the start and one from the record; reading back adds nothing.
  EXPECT_EQ(lines().size(), 2u);

  EXPECT_TRUE(manager_.remove());
  EXPECT_FALSE(manager_.exists());
  // A second removal finds no file, which is reported as false.
  EXPECT_FALSE(manager_.remove());
}

TEST_F(StatusFileTest, LastLinesReadAsTheirFields) {
  struct Case {
    const char* text;
    double time;
    InstallerStatus status;
    int32_t pid;
    const char* message;
  };
  // Each text becomes the whole file, and only its last line counts. "100 DONE 7 all done" keeps
  // its time, process id and message, though the unknown word reads as Failed. Two closing breaks
  // leave an empty last line, hence all defaults. "4x" gives 4, and 99999999999 is held to
  // INT32_MAX.
  const Case cases[] = {
      {"1 IN_PROGRESS 5 Installer started\n100 DONE 7 all done\n", 100, InstallerStatus::Failed, 7,
       "all done"},
      {"12 SUCCESS 3 Install success", 12, InstallerStatus::Success, 3, "Install success"},
      {"12 FAILED 3 Installer failed\n\n", 0, InstallerStatus::Failed, 0, ""},
      {"5 IN_PROGRESS 9\n", 5, InstallerStatus::InProgress, 9, ""},
      {"7 SUCCESS\n", 7, InstallerStatus::Success, 0, ""},
      {"", 0, InstallerStatus::Failed, 0, ""},
      {"1.5 success 3 x\n", 1.5, InstallerStatus::Failed, 3, "x"},
      {"9 FAILED -3 a\tb  c\n", 9, InstallerStatus::Failed, -3, "a b  c"},
      {"9 SUCCESS 99999999999 m\n", 9, InstallerStatus::Success, INT32_MAX, "m"},
      {"12abc IN_PROGRESS 4x y\n", 12, InstallerStatus::InProgress, 4, "y"},
  };
  std::string error;
  // Starting first makes the folder, which the plain writes below need.
  ASSERT_TRUE(manager_.start(&error));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(pt::writeTextFile(manager_.filePath(), c.text));
    error.clear();
    const StatusFileManager::Record record = manager_.readLast(&error);
    // Odd content is no error: the reason is filled in only when the file cannot be read.
    EXPECT_EQ(error, "");
    EXPECT_EQ(record.time, c.time);
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.pid, c.pid);
    EXPECT_EQ(record.message, c.message);
  }
}

// The log names the message the caller gave, not the whole line with its
// time and process.
TEST_F(StatusFileTest, TheRecordingLineCarriesTheMessage) {
  ASSERT_TRUE(manager_.start(nullptr));
  FLog::testing::LogCapture log;
  // Null error pointers are allowed, here and in the start above.
  ASSERT_TRUE(manager_.record(InstallerStatus::Failed, "Installer failed", nullptr));
  EXPECT_TRUE(log.contains("[FLog::StatusFileManagerLogV2] Recording " +
                           std::string(installerStatusName(InstallerStatus::Failed)) +
                           " status with message Installer failed in status file at " +
                           manager_.filePath()))
      << ::testing::PrintToString(log.all());
}

TEST_F(StatusFileTest, AMissingFileReadsFailedWithAReason) {
  std::string error;
  const StatusFileManager::Record record = manager_.readLast(&error);
  EXPECT_EQ(record.status, InstallerStatus::Failed);
  // The reader's own process id tells an unreadable file from a line without an id, which would
  // give 0.
  EXPECT_EQ(record.pid, ZVT::SystemUtil::getProcessId());
  EXPECT_EQ(record.message, "");
  EXPECT_NE(error, "");
}

TEST_F(StatusFileTest, RecordingAfterTheFileWasDeletedStartsItAfresh) {
  std::string error;
  ASSERT_TRUE(manager_.start(&error));
  ASSERT_TRUE(manager_.record(InstallerStatus::InProgress, "Download started", &error));
  // The folder stays, so the next record's open makes an empty file, and the size check then adds
  // the opening line.
  ASSERT_EQ(std::remove(manager_.filePath().c_str()), 0);
  ASSERT_TRUE(manager_.record(InstallerStatus::InProgress, "Unzip Finished", &error)) << error;
  std::vector<std::string> now = lines();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_NE(now[0].find(" IN_PROGRESS "), std::string::npos);
  EXPECT_NE(now[0].find(" Installer started"), std::string::npos);
  EXPECT_NE(now[1].find(" Unzip Finished"), std::string::npos);

  // The folder too.
  std::filesystem::remove_all(manager_.folderPath());
  // With the folder gone, opening for append fails, so this record takes the other route: it makes
  // the folder and file through startLocked and then opens the file again.
  ASSERT_TRUE(manager_.record(InstallerStatus::Failed, "Installer failed", &error)) << error;
  now = lines();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_NE(now[0].find(" Installer started"), std::string::npos);
  EXPECT_EQ(manager_.readLast(&error).message, "Installer failed");
}

TEST_F(StatusFileTest, ALineBreakInAMessageCannotForgeALine) {
  std::string error;
  ASSERT_TRUE(manager_.start(&error));
  // The text after the line feed has the shape of a complete SUCCESS line. If the break were
  // written as it is, the last line would read as a success.
  const std::string message = "0.1.2\n1700000000 SUCCESS 1 Install success\r";
  ASSERT_TRUE(manager_.record(InstallerStatus::Failed, message, &error));
  EXPECT_EQ(lines().size(), 2u);
  const StatusFileManager::Record last = manager_.readLast(&error);
  EXPECT_EQ(last.status, InstallerStatus::Failed);
  // The line feed and the closing carriage return have each become a space, so the message keeps
  // its length.
  EXPECT_EQ(last.message, "0.1.2 1700000000 SUCCESS 1 Install success ");
  const std::string line = StatusFileManager::formatLine(InstallerStatus::InProgress, "a\r\nb");
  // The comparison begins at the first space, which skips the time, since that cannot be known
  // beforehand.
  EXPECT_EQ(line.substr(line.find(' ')),
            " IN_PROGRESS " + std::to_string(ZVT::SystemUtil::getProcessId()) + " a  b\n");
}

TEST_F(StatusFileTest, AFolderThatCannotBeMadeFailsStartAndRecord) {
  // A file where the product's folder would be.
  std::filesystem::create_directories(folder_.child("data/Zorvat"));
  // A regular file with the folder's name makes creating the folder fail, whatever rights the test
  // runs with.
  ASSERT_TRUE(pt::writeTextFile(folder_.child("data/Zorvat/ZorvatPlayerInstaller"), "x"));
  std::string error;
  EXPECT_FALSE(manager_.start(&error));
  EXPECT_NE(error, "");
  EXPECT_FALSE(manager_.record(InstallerStatus::InProgress, "Download started", &error));
  // Recording gives its own text with the path; the reason from the failed start inside it is
  // dropped.
  EXPECT_EQ(error, "Status file does not exist and cannot be created at " + manager_.filePath());
  EXPECT_FALSE(manager_.exists());
}

// python3 reads every line as "time STATUS pid message".
constexpr const char* kCheckLines = R"(
import re, sys, collections
text = open(sys.argv[1], encoding='utf-8').read()
assert text.endswith('\n'), 'unterminated last line'
lines = text.split('\n')[:-1]
pattern = re.compile(r'^(\d+) (SUCCESS|IN_PROGRESS|FAILED) (\d+) (.*)$')
seen = collections.defaultdict(list)
for line in lines:
    m = pattern.match(line)
    assert m, 'bad line: %r' % line
    if m.group(4) != 'Installer started':
        writer, number = m.group(4).split(' record ')
        seen[writer].append(int(number))
assert lines[0].endswith(' Installer started'), lines[0]
for writer, numbers in seen.items():
    assert numbers == list(range(len(numbers))), writer + ' out of order'
print(len(lines), sorted(len(n) for n in seen.values()))
)";

TEST_F(StatusFileTest, TwoProcessesRecordingAtOnceLeaveWholeLines) {
  std::string error;
  ASSERT_TRUE(manager_.start(&error));
  constexpr int kRecords = 1000;
  // Makes the body of one child process. A child cannot report a failed expectation to the
  // parent's test, so it stops at its first failed record and returns 1, which the parent reads as
  // the exit code.
  auto writer = [this](const char* name) {
    return [this, name] {
      for (int i = 0; i < kRecords; ++i) {
        std::string error;
        const std::string message = std::string(name) + " record " + std::to_string(i);
        if (!manager_.record(InstallerStatus::InProgress, message, &error)) return 1;
      }
      return 0;
    };
  };
  // Each child gets its own copy of the manager with the same paths, so the two meet only at the
  // status file and the lock file.
  const int first = pt::forkChild(writer("first writer"));
  const int second = pt::forkChild(writer("second writer"));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(pt::exitCodeOf(pt::waitChild(first, 120000)), 0);
  EXPECT_EQ(pt::exitCodeOf(pt::waitChild(second, 120000)), 0);

  const pt::ProgramResult check =
      pt::runProgram({"python3", "-c", kCheckLines, manager_.filePath()});
  EXPECT_EQ(check.exitCode, 0) << check.errors;
  // 2001 lines are the opening line plus 1000 from each writer. The script also asserts that each
  // writer's numbers run from 0 without gaps, so a lost or torn line makes it exit with an error.
  EXPECT_EQ(check.output, "2001 [1000, 1000]\n");
}

// Each operation's lock is its own open of the lock file, so two threads of
// one process are kept apart as two processes are.
TEST_F(StatusFileTest, TwoThreadsRecordingAtOnceLeaveWholeLines) {
  std::string error;
  ASSERT_TRUE(manager_.start(&error));
  constexpr int kRecords = 300;
  auto writer = [this](const std::string& name) {
    for (int i = 0; i < kRecords; ++i) {
      // Each thread deletes the file now and then: a record must never
      // land between another's deletion and its fresh start.
      if (i % 50 == 49) manager_.remove();
      std::string ignored;
      manager_.record(InstallerStatus::InProgress, name + " record " + std::to_string(i), &ignored);
    }
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  // The number of lines is not fixed, as it depends on when the deletions fell. There must be
  // some, though, because each thread ends with a record.
  const std::vector<std::string> now = lines();
  ASSERT_FALSE(now.empty());
  EXPECT_NE(now[0].find(" Installer started"), std::string::npos) << now[0];
  // Past the first line only records may stand. A second opening line in the same file would fail
  // here, as it does not contain " record ".
  for (size_t i = 1; i < now.size(); ++i) {
    EXPECT_NE(now[i].find(" IN_PROGRESS "), std::string::npos) << now[i];
    EXPECT_NE(now[i].find(" record "), std::string::npos) << now[i];
  }
}

}  // namespace
