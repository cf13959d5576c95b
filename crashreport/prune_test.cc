/*
 * Runs pruning passes over real databases in temporary folders and compares the reports that
 * remain with those expected. Ages are made by moving the creation time in a report's metadata
 * file back, so no test has to wait for them. Where exact sizes matter, the conditions are asked
 * directly with hand-made reports. The last two tests drive the periodic thread and watch it
 * through its count of finished passes.
 */
#include "crashreport/prune.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "crashreport/database_test_util.h"
#include "crashreport/report_metadata.h"

namespace crashpad {
namespace {

using test::TempFolder;
constexpr time_t kDay = 24 * 60 * 60;

// Moves a report's creation time back by rewriting its metadata.
void backDate(const std::string& db_path, const UUID& uuid, time_t seconds) {
  const std::string path = db_path + "/reports/" + uuid.ToString() + "/metadata";
  internal::ReportMetadata metadata;
  std::string error;
  // A failed ASSERT returns from this helper alone; the calling test goes on with the report's age
  // unchanged.
  ASSERT_TRUE(internal::ParseReportMetadata(test::readWholeFile(path), &metadata, &error)) << error;
  metadata.creation_time -= seconds;
  // The temporary stream is flushed and closed at the end of the statement, so the whole file is
  // there before the next pass reads it.
  std::ofstream(path, std::ios::trunc) << internal::SerializeReportMetadata(metadata);
}

// Pending and completed reports together, since a pass covers both. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::set<UUID> allReports(CrashReportDatabase* db) {
  std::vector<CrashReportDatabase::Report> pending;
  std::vector<CrashReportDatabase::Report> completed;
  EXPECT_EQ(db->GetPendingReports(&pending), CrashReportDatabase::kNoError);
  EXPECT_EQ(db->GetCompletedReports(&completed), CrashReportDatabase::kNoError);
  std::set<UUID> uuids;
  for (const auto& r : pending) uuids.insert(r.uuid);
  for (const auto& r : completed) uuids.insert(r.uuid);
  return uuids;
}

TEST(PruneTest, ByAge) {
  TempFolder folder;
  const std::string path = folder.child("db");
  auto db = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(db);
  const UUID fresh = test::writeReport(db.get());
  const UUID young = test::writeReport(db.get());
  const UUID old_pending = test::writeReport(db.get());
  const UUID old_completed = test::writeReport(db.get());
  // 364 and 366 days lie on either side of the default limit of 365, so a cutoff wrong by more
  // than a day would show.
  backDate(path, young, 364 * kDay);
  backDate(path, old_pending, 366 * kDay);
  backDate(path, old_completed, 400 * kDay);
  ASSERT_EQ(db->SkipReportUpload(old_completed, CrashSkippedReason::kUploadsDisabled),
            CrashReportDatabase::kNoError);

  auto condition = PruneCondition::GetDefault();
  EXPECT_EQ(PruneCrashReportDatabase(db.get(), condition.get()), 2u);
  EXPECT_EQ(allReports(db.get()), (std::set<UUID>{fresh, young}));

  AgePruneCondition one_day(1);
  backDate(path, young, 0);
  EXPECT_EQ(PruneCrashReportDatabase(db.get(), &one_day), 1u);
  EXPECT_EQ(allReports(db.get()), (std::set<UUID>{fresh}));
}

TEST(PruneTest, BySizeKeepsTheNewest) {
  TempFolder folder;
  const std::string path = folder.child("db");
  auto db = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(db);
  std::vector<UUID> uuids;
  uint64_t sizes[6] = {};
  for (int i = 0; i < 6; ++i) {
    uuids.push_back(test::writeReport(db.get(), {"b.bin"}));
    // Report i is i days old: the newest come first in a pass.
    backDate(path, uuids.back(), i * kDay);
    CrashReportDatabase::Report report;
    ASSERT_EQ(db->LookUpCrashReport(uuids.back(), &report), CrashReportDatabase::kNoError);
    sizes[i] = report.total_size;
  }
  // A budget that holds the three newest and not the fourth.
  const uint64_t budget_kb = (sizes[0] + sizes[1] + sizes[2] + sizes[3] / 2) / 1024;
  // Dividing by 1024 rounds the budget down, so these checks make sure it still falls between
  // three and four reports. With reports of 10240 bytes it is 35840 / 1024 = 35 KiB, which is
  // between 30720 and 40960 bytes; with reports of 100 bytes it would be 0 and the second check
  // would fail.
  ASSERT_LT(budget_kb * 1024, sizes[0] + sizes[1] + sizes[2] + sizes[3]);
  ASSERT_GE(budget_kb * 1024, sizes[0] + sizes[1] + sizes[2]);
  DatabaseSizePruneCondition condition(budget_kb);
  EXPECT_EQ(PruneCrashReportDatabase(db.get(), &condition), 3u);
  EXPECT_EQ(allReports(db.get()), (std::set<UUID>{uuids[0], uuids[1], uuids[2]}));
  // The running total starts again with each pass.
  EXPECT_EQ(PruneCrashReportDatabase(db.get(), &condition), 0u);
  EXPECT_EQ(allReports(db.get()).size(), 3u);
}

// The limits are 5 days and 4 KiB. With OR, the first report goes for its 10 days and the second
// for its 10 KiB. With AND, the first is old but its 1 KiB fits, and the second is too new, so
// both stay.
TEST(PruneTest, ConditionsCombine) {
  CrashReportDatabase::Report small_old;
  small_old.creation_time = ::time(nullptr) - 10 * kDay;
  small_old.total_size = 1024;
  CrashReportDatabase::Report big_new;
  big_new.creation_time = ::time(nullptr);
  big_new.total_size = 10 * 1024;
  struct Case {
    BinaryPruneCondition::Operator op;
    bool small_old_pruned;
    bool big_new_pruned;
  } cases[] = {{BinaryPruneCondition::OR, true, true}, {BinaryPruneCondition::AND, false, false}};
  for (const Case& c : cases) {
    BinaryPruneCondition condition(c.op, std::make_unique<AgePruneCondition>(5),
                                   std::make_unique<DatabaseSizePruneCondition>(4));
    // No pass runs here, so the test has to do the reset that a pass does first; the age
    // condition's cutoff is 0 before that.
    condition.ResetForPass();
    EXPECT_EQ(condition.ShouldPruneReport(small_old), c.small_old_pruned);
    EXPECT_EQ(condition.ShouldPruneReport(big_new), c.big_new_pruned);
  }
  // Under OR a report the age removes does not count towards the size.
  BinaryPruneCondition both(BinaryPruneCondition::OR, std::make_unique<AgePruneCondition>(5),
                            std::make_unique<DatabaseSizePruneCondition>(4));
  both.ResetForPass();
  CrashReportDatabase::Report big_old = big_new;
  big_old.creation_time = small_old.creation_time;
  CrashReportDatabase::Report three_kb = big_new;
  three_kb.total_size = 3 * 1024;
  // Were these 10 KiB counted, the next 3 KiB would bring the total to 13 KiB, over the limit of
  // 4.
  EXPECT_TRUE(both.ShouldPruneReport(big_old));
  EXPECT_FALSE(both.ShouldPruneReport(three_kb));
}

TEST(PruneTest, ReportsHeldForUploadAreLeftForTheNextPass) {
  TempFolder folder;
  const std::string path = folder.child("db");
  auto db = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(db);
  const UUID held = test::writeReport(db.get());
  backDate(path, held, 400 * kDay);
  std::unique_ptr<const CrashReportDatabase::UploadReport> upload;
  // While `upload` lives, the database holds this report for it, and the pass can only log that it
  // was not removed.
  ASSERT_EQ(db->GetReportForUploading(held, &upload), CrashReportDatabase::kNoError);
  auto condition = PruneCondition::GetDefault();
  test::LogCapture log;
  EXPECT_EQ(PruneCrashReportDatabase(db.get(), condition.get()), 0u);
  EXPECT_TRUE(log.contains("cannot prune report " + held.ToString()));
  upload.reset();
  EXPECT_EQ(PruneCrashReportDatabase(db.get(), condition.get()), 1u);
}

TEST(PruneTest, ThreadRunsPassesAndStops) {
  TempFolder folder;
  const std::string path = folder.child("db");
  auto db = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(db);
  const UUID old_report = test::writeReport(db.get());
  backDate(path, old_report, 400 * kDay);

  PruneCrashReportThread thread(db.get(), PruneCondition::GetDefault(), 0.02, 0);
  thread.Start();
  for (int i = 0; i < 1000 && thread.passes() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(thread.passes(), 3u);
  EXPECT_TRUE(allReports(db.get()).empty());
  // Reports written while it runs are pruned by a later pass.
  const UUID later = test::writeReport(db.get());
  // Until this back-dating the report is new, and a pass that runs in between leaves it alone.
  backDate(path, later, 400 * kDay);
  for (int i = 0; i < 1000 && !allReports(db.get()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(allReports(db.get()).empty());
  thread.Stop();
  // Stop has joined the thread, so the count is final; the 100 ms that follow would have room for
  // about five more passes.
  const uint64_t passes = thread.passes();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(thread.passes(), passes);
  thread.Stop();
}

TEST(PruneTest, StopEndsALongWait) {
  TempFolder folder;
  auto db = CrashReportDatabase::Initialize(folder.child("db"));
  ASSERT_TRUE(db);
  // With the default first delay of 600 seconds the thread is still waiting when Stop is called,
  // so a return within 30 seconds shows that the wait was cut short.
  PruneCrashReportThread thread(db.get(), PruneCondition::GetDefault());
  thread.Start();
  const auto start = std::chrono::steady_clock::now();
  thread.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(thread.passes(), 0u);
  // A thread never started stops too.
  PruneCrashReportThread idle(db.get(), PruneCondition::GetDefault());
  idle.Stop();
}

}  // namespace
}  // namespace crashpad
