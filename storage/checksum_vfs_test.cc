/*
 * Checks the page checksum on three levels: the bare function, the bytes that reach the disk, and
 * the errors a damaged page causes. The database tests work on real files in a temporary folder
 * and look at them from outside, so some need the sqlite3 and python3 programs. A Database is
 * confined to an inner scope when its file is examined afterwards, because closing the last
 * connection moves the write-ahead log into the main file.
 */
#include "storage/checksum_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/database.h"
#include "storage/event_codes.h"
#include "storage/stats_reporter.h"
#include "storage/storage_test_util.h"

namespace ZVT::ZvtStorage {
namespace {

using testutil::RecordingReporter;
using testutil::runProgram;

// 200 rows of 300 random bytes are about 60,000 bytes, more than 14 pages of 4096, which covers
// both the ten-page minimum and the damage to page 6 below.
constexpr const char* kFill =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
    " INSERT INTO t SELECT i, randomblob(300) FROM n;";

std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::string sqliteCli(const std::string& path, const std::string& sql) {
  // A separate process, so the file is judged without the shim. The output keeps its newline,
  // hence the "ok\n" in the comparisons.
  return runProgram({"sqlite3", path, sql}).output;
}

// Flips one byte of a page with python3, as a failing disk would.
void flipByte(const std::string& path, long offset) {
  // The read moves the file position, so the script seeks again before writing. XOR with 0x40
  // changes the byte whatever its value. The path stands in single quotes and must not contain
  // one.
  const std::string script = "with open('" + path + "', 'r+b') as f:\n  f.seek(" +
                             std::to_string(offset) + ")\n  b = f.read(1)\n  f.seek(" +
                             std::to_string(offset) + ")\n  f.write(bytes([b[0] ^ 0x40]))\n";
  ASSERT_EQ(runProgram({"python3", "-c", script}).exitCode, 0);
}

TEST(ChecksumVfs, ChecksumCoversAllButTheLastEightBytes) {
  std::vector<unsigned char> page(4096, 0x5a);
  const uint64_t base = computePageChecksum(page.data(), page.size());
  page[4095] ^= 1;  // in the reserved bytes
  EXPECT_EQ(computePageChecksum(page.data(), page.size()), base);
  // The first byte, the header's reserved-bytes field, one in the middle, and 4087, the last
  // covered byte (4096 - 8 - 1).
  for (size_t at : {size_t{0}, size_t{20}, size_t{2047}, size_t{4087}}) {
    std::vector<unsigned char> flipped(4096, 0x5a);
    flipped[at] ^= 0x40;
    EXPECT_NE(computePageChecksum(flipped.data(), flipped.size()), base) << at;
  }
  std::vector<unsigned char> zeros(4096, 0);
  EXPECT_NE(computePageChecksum(zeros.data(), zeros.size()), 0u)
      << "a zeroed page does not match zero reserved bytes";
}

// With the flag off (the default) nothing is reserved: the file is plain
// SQLite, and verification answers 0.
TEST(ChecksumVfs, WithoutTheFlagFilesStayPlain) {
  test::TempFolder folder;
  const std::string path = folder.child("plain.db");
  {
    Database db(path);
    ASSERT_TRUE(db.exec(kFill));
    EXPECT_FALSE(db.isChecksumVerificationEnabled());
  }
  const auto bytes = readFile(path);
  // Guards the index 20 below.
  ASSERT_GT(bytes.size(), 100u);
  EXPECT_EQ(bytes[20], 0) << "no reserved bytes";
  EXPECT_EQ(sqliteCli(path, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(sqliteCli(path, "SELECT count(*) FROM t;"), "200\n");
}

TEST(ChecksumVfs, OneFlippedByteInADataPageFailsItsReadWith8202) {
  Flag::setFlagsLoaded();
  // Must be set before the Database is built: setupDatabase reads it while opening, before the new
  // file has its first page.
  FFlag::SQLiteChecksumExt.word = 1;
  auto reporter = std::make_shared<RecordingReporter>();
  setStatsReporter(reporter);
  test::TempFolder folder;
  const std::string path = folder.child("sum.db");
  {
    Database db(path);
    ASSERT_TRUE(db.isOpen()) << db.getLastError();
    ASSERT_TRUE(db.exec(kFill));
    EXPECT_TRUE(db.isChecksumVerificationEnabled());
  }
  const auto bytes = readFile(path);
  ASSERT_GE(bytes.size(), 4096u * 10);
  EXPECT_EQ(bytes[20], 8) << "8 bytes reserved per page";
  for (size_t page = 0; page < bytes.size() / 4096; ++page) {
    uint64_t stored = 0;
    // Decodes the little-endian value by hand, so the stored format is checked apart from the
    // shim's own helper. 4088 is 4096 - 8.
    for (int i = 7; i >= 0; --i) stored = (stored << 8) | bytes[page * 4096 + 4088 + i];
    ASSERT_EQ(stored, computePageChecksum(&bytes[page * 4096], 4096)) << "page " << page + 1;
  }
  // Other readers see a valid SQLite file.
  EXPECT_EQ(sqliteCli(path, "PRAGMA integrity_check;"), "ok\n");

  {
    Database db(path);
    EXPECT_EQ(db.execInt("SELECT count(*) FROM t;"), 200) << "an intact file reads";
  }
  // Offset 21480 is byte 1000 of page 6: inside the covered 4088 bytes, and away from page 1, so
  // the database still opens.
  flipByte(path, 4096 * 5 + 1000);
  Database db(path);
  ASSERT_TRUE(db.isOpen()) << db.getLastError();
  // Taken beforehand so that only the growth counts, whatever was recorded earlier.
  const uint32_t corrupt = getEventCount(kEventSqliteCorrupt);
  // The sum needs each row, so the scan cannot finish without reaching the damaged page.
  Statement scan = db.prepare("SELECT sum(length(b)) FROM t;");
  EXPECT_FALSE(scan.stepRow());
  EXPECT_EQ(sqlite3_extended_errcode(db.handle()), SQLITE_IOERR_DATA);
  scan.finalize();
  EXPECT_GT(getEventCount(kEventSqliteCorrupt), corrupt);
  bool reported = false;
  for (const auto& report : reporter->errorsNamed("sqlite3_error_log"))
    reported |= report.resultCode == SQLITE_IOERR_DATA &&
                report.message.find("corruptCounter: 1") != std::string::npos;
  EXPECT_TRUE(reported);

  // Verification off: the same page reads (as stored).
  EXPECT_EQ(db.execInt("PRAGMA checksum_verification = off;"), 0);
  EXPECT_FALSE(db.isChecksumVerificationEnabled());
  EXPECT_EQ(db.execInt("SELECT count(*) FROM t;"), 200);
  EXPECT_EQ(db.execInt("PRAGMA checksum_verification = on;"), 1);
  EXPECT_FALSE(db.exec("PRAGMA checksum_verification = maybe;"));
}

// Pages rewritten through the shim carry fresh checksums: a checkpoint
// after updates leaves a file that verifies page by page.
TEST(ChecksumVfs, RewrittenPagesVerifyAfterUpdatesAndVacuum) {
  Flag::setFlagsLoaded();
  FFlag::SQLiteChecksumExt.word = 1;
  test::TempFolder folder;
  const std::string path = folder.child("rewrite.db");
  {
    Database db(path);
    ASSERT_TRUE(db.exec(kFill));
    // Puts the first version of the pages into the main file, so that the next checkpoint has to
    // overwrite checksummed pages rather than just add new ones.
    db.walCheckpoint();
    ASSERT_TRUE(
        db.exec("UPDATE t SET b = randomblob(100) WHERE a % 3 = 0; DELETE FROM t WHERE a > 150;"));
    db.walCheckpoint();
    db.vacuum();
  }
  // A new connection starts with an empty cache, so the pages come from the file and are verified.
  Database db(path);
  // Deleting a > 150 removes 50 of the 200 rows.
  EXPECT_EQ(db.execInt("SELECT count(*) FROM t;"), 150);
  Statement check = db.prepare("PRAGMA integrity_check;");
  ASSERT_TRUE(check.stepRow());
  EXPECT_EQ(check.getText(0), "ok");
}

}  // namespace
}  // namespace ZVT::ZvtStorage
