/*
 * Exercises the settings through real databases in temporary folders: the values of a new one,
 * persistence after reopening, recovery from a damaged or removed file, and waiting for the lock.
 * The tests damage, delete or lock the files directly to create states that the setters would not.
 * Settings keeps no values in memory, so a change made through one handle reaches another by way
 * of the file.
 */
#include "crashreport/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "crashreport/database.h"
#include "crashreport/database_test_util.h"

namespace crashpad {
namespace {

using test::TempFolder;

TEST(SettingsTest, NewDatabaseSettings) {
  TempFolder folder;
  auto db = CrashReportDatabase::Initialize(folder.child("db"));
  auto other = CrashReportDatabase::Initialize(folder.child("other"));
  ASSERT_TRUE(db && other);
  UUID id;
  UUID other_id;
  ASSERT_TRUE(db->GetSettings()->GetClientID(&id));
  ASSERT_TRUE(other->GetSettings()->GetClientID(&other_id));
  EXPECT_FALSE(id.IsZero());
  EXPECT_NE(id, other_id);
  // Preset to the opposite of the expected value, like the -1 below, so that a getter returning
  // true without storing a result is noticed.
  bool enabled = true;
  ASSERT_TRUE(db->GetSettings()->GetUploadsEnabled(&enabled));
  EXPECT_FALSE(enabled);
  time_t last = -1;
  ASSERT_TRUE(db->GetSettings()->GetLastUploadAttemptTime(&last));
  EXPECT_EQ(last, 0);
}

TEST(SettingsTest, ChangesPersistAndKeepTheClientId) {
  TempFolder folder;
  const std::string path = folder.child("db");
  UUID id;
  {
    // This handle is gone at the end of the block, so the values read afterwards must have come
    // from the folder.
    auto db = CrashReportDatabase::Initialize(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->GetSettings()->GetClientID(&id));
    ASSERT_TRUE(db->GetSettings()->SetUploadsEnabled(true));
    ASSERT_TRUE(db->GetSettings()->SetLastUploadAttemptTime(1234567890));
  }
  auto db = CrashReportDatabase::Initialize(path);
  auto second = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(db && second);
  UUID again;
  // Each setter rewrites the whole record, so an unchanged id shows that they carry over the
  // fields they do not set.
  ASSERT_TRUE(db->GetSettings()->GetClientID(&again));
  EXPECT_EQ(again, id);
  bool enabled = false;
  ASSERT_TRUE(db->GetSettings()->GetUploadsEnabled(&enabled));
  EXPECT_TRUE(enabled);
  time_t last = 0;
  ASSERT_TRUE(db->GetSettings()->GetLastUploadAttemptTime(&last));
  EXPECT_EQ(last, 1234567890);
  // Another handle on the same database sees the change at once.
  ASSERT_TRUE(second->GetSettings()->SetUploadsEnabled(false));
  ASSERT_TRUE(db->GetSettings()->GetUploadsEnabled(&enabled));
  EXPECT_FALSE(enabled);
  ASSERT_TRUE(db->GetSettings()->GetLastUploadAttemptTime(&last));
  EXPECT_EQ(last, 1234567890);
}

TEST(SettingsTest, UnreadableSettingsAreReportedAndReplacedOnChange) {
  TempFolder folder;
  const std::string path = folder.child("db");
  auto db = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(db);
  UUID id;
  ASSERT_TRUE(db->GetSettings()->GetClientID(&id));
  const std::string text = test::readWholeFile(path + "/settings");
  // One text is a real record short of its last three bytes, the other was never a record. Both
  // are built before the loop, so the second pass does not depend on what the first one stored.
  for (const std::string& damaged : {text.substr(0, text.size() - 3), std::string("junk")}) {
    // The temporary stream is closed at the end of this statement, which puts the bytes into the
    // file before the next read.
    std::ofstream(path + "/settings", std::ios::trunc) << damaged;
    test::LogCapture log;
    bool enabled = true;
    EXPECT_FALSE(db->GetSettings()->GetUploadsEnabled(&enabled));
    EXPECT_TRUE(enabled) << "the out value stays";
    UUID unchanged = id;
    EXPECT_FALSE(db->GetSettings()->GetClientID(&unchanged));
    EXPECT_TRUE(log.contains("unreadable database settings"));
    // Opening keeps a damaged file as it is; the next change replaces it.
    EXPECT_TRUE(CrashReportDatabase::Initialize(path));
    ASSERT_TRUE(db->GetSettings()->SetUploadsEnabled(true));
    EXPECT_TRUE(log.contains("replacing the database settings"));
    ASSERT_TRUE(db->GetSettings()->GetUploadsEnabled(&enabled));
    EXPECT_TRUE(enabled);
    UUID replaced;
    ASSERT_TRUE(db->GetSettings()->GetClientID(&replaced));
    EXPECT_NE(replaced, id);
    // The replacement has a new random id, and the next pass has to compare with that one to
    // notice a further replacement.
    id = replaced;
  }
  // A settings file removed under a running database.
  ASSERT_EQ(::unlink((path + "/settings").c_str()), 0);
  // A missing file fails at reading rather than at parsing, but read() returns false either way,
  // so the setter starts from new settings here too.
  test::LogCapture log;
  time_t last = 0;
  EXPECT_FALSE(db->GetSettings()->GetLastUploadAttemptTime(&last));
  EXPECT_TRUE(db->GetSettings()->SetLastUploadAttemptTime(77));
  ASSERT_TRUE(db->GetSettings()->GetLastUploadAttemptTime(&last));
  EXPECT_EQ(last, 77);
}

TEST(SettingsTest, ChangesWaitForTheLockFile) {
  TempFolder folder;
  const std::string path = folder.child("db");
  auto db = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(db);
  // An flock belongs to the open file, not to the process, so this separate open blocks the setter
  // just as another process would.
  const int fd = ::open((path + "/" + Settings::kLockFileName).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    db->GetSettings()->SetUploadsEnabled(true);
    done = true;
  });
  // A setter that ignored the lock would normally finish well within 200 ms. A slow machine cannot
  // make correct code fail here, as the writer cannot finish while the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  bool enabled = true;
  // Readers never wait: the file is only ever replaced whole.
  ASSERT_TRUE(db->GetSettings()->GetUploadsEnabled(&enabled));
  EXPECT_FALSE(enabled);
  ::close(fd);
  // Closing `fd` released the lock, so the writer can go on; joining it first makes the checks
  // below see its finished change.
  writer.join();
  EXPECT_TRUE(done.load());
  ASSERT_TRUE(db->GetSettings()->GetUploadsEnabled(&enabled));
  EXPECT_TRUE(enabled);
}

}  // namespace
}  // namespace crashpad
