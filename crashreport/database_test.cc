/*
 * Exercises CrashReportDatabase on real temporary folders: the life cycle of a report,
 * permissions, exclusive taking for upload, damaged files, killed writers and cleaning. Tests that
 * need a second process spawn a child, which enters through DatabaseChildProcess.Run, reads its
 * orders with test::childVar and reports back through its exit code or small files. The kill tests
 * first build a database with prepareDatabase, let children change it through runScenario until
 * SIGKILL ends them, then have checkAfterKill reopen it and compare it with the Fixture taken
 * beforehand. A child has to be reaped before that check, since a live one could still hold a
 * report or be writing.
 */
#include "crashreport/database.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "crashreport/database_test_util.h"
#include "crashreport/report_metadata.h"

namespace crashpad {
namespace {

using test::TempFolder;
using Status = CrashReportDatabase::OperationStatus;

// --- Child process modes -----------------------------------------------------

std::atomic<long> g_steps{0};
// Zero means no kill: countStep increments before it compares, so the first value compared is 1.
long g_kill_at = 0;

// Installed as the step hook in "scenario" mode. With g_kill_at at 3, the third call raises
// SIGKILL before the hook returns. SIGKILL cannot be caught, so no destructor or buffer flush runs
// and the folder stays exactly as that step found it.
void countStep(const char*) {
  if (++g_steps == g_kill_at) ::raise(SIGKILL);
}

// One round of every kind of change on a database that holds the pending
// report `p1`: a report written, uploaded and completed; `p1` skipped or
// asked for again; a report written and removed; the settings changed; a
// report abandoned half-written.
void runScenario(CrashReportDatabase* db, const UUID& p1, int round) {
  // The statuses in this function are not checked. In "loop" mode several processes work on the
  // same database, so a call on p1 may be refused because another one got there first, and the
  // round has to go on regardless.
  const UUID r = test::writeReport(db, {"a.txt", "b.bin"});
  std::unique_ptr<const CrashReportDatabase::UploadReport> upload;
  if (db->GetReportForUploading(r, &upload) == CrashReportDatabase::kNoError)
    db->RecordUploadComplete(std::move(upload), "server-id-" + r.ToString());
  CrashReportDatabase::Report report;
  if (db->LookUpCrashReport(p1, &report) == CrashReportDatabase::kNoError) {
    // Flips p1 between its two states, so repeated rounds keep finding work to do. Alone, round 0
    // finds it pending and skips it, round 1 finds it completed and asks for it again.
    if (report.completed)
      db->RequestUpload(p1);
    else
      db->SkipReportUpload(p1, CrashSkippedReason::kUploadFailed);
  }
  const UUID r2 = test::writeReport(db, {"a.txt"});
  db->DeleteReport(r2);
  db->GetSettings()->SetUploadsEnabled(round % 2 == 0);
  db->GetSettings()->SetLastUploadAttemptTime(1000 + round);
  // Goes out of scope without FinishedWritingCrashReport, so the round ends with the destruction
  // of an unfinished report.
  std::unique_ptr<CrashReportDatabase::NewReport> abandoned;
  if (db->PrepareNewCrashReport(&abandoned) == CrashReportDatabase::kNoError)
    abandoned->Writer()->Write(test::minidumpBytes(abandoned->ReportID()));
}

// The return value becomes the exit code of the child. "take" returns the Status itself so that
// the parent can compare it with the enumerators; 100 means the database did not open and 101 an
// unknown mode, which works as long as no status uses those numbers.
int runChild(const std::string& mode) {
  auto db = CrashReportDatabase::Initialize(test::childVar("DB"));
  if (!db) return 100;
  UUID uuid;
  uuid.InitializeFromString(test::childVar("UUID"));
  if (mode == "take") {
    // Takes the report, tells the parent through a marker file, holds it.
    std::unique_ptr<const CrashReportDatabase::UploadReport> upload;
    const Status status = db->GetReportForUploading(uuid, &upload);
    // Written only once the report is held, so a parent that sees the file knows that the hold has
    // begun.
    if (status == CrashReportDatabase::kNoError && !test::childVar("MARKER").empty()) {
      std::ofstream(test::childVar("MARKER")) << "held";
    }
    // Held for HOLD_MS, or until the RELEASE file appears.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::atoi(test::childVar("HOLD_MS").c_str()));
    // An empty HOLD_MS is read by atoi as 0, which puts the deadline at the present moment: the
    // child then takes the report, skips the wait and lets go on return.
    const std::string release = test::childVar("RELEASE");
    struct stat st;
    // The wait ends at whichever comes first, the deadline or the release file; with no release
    // path only the deadline counts. A child that failed to take the report does not wait at all,
    // so its exit code reaches the parent quickly.
    while (status == CrashReportDatabase::kNoError && std::chrono::steady_clock::now() < end &&
           (release.empty() || ::stat(release.c_str(), &st) != 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The upload goes out of scope here, which ends the hold just before the process exits.
    return status;
  }
  if (mode == "scenario") {
    // An empty KILL_AT gives 0, which turns this into the counting run that goes through to the
    // end.
    g_kill_at = std::atol(test::childVar("KILL_AT").c_str());
    // Set after Initialize, so opening the database adds no steps and step 1 is the first one
    // inside runScenario.
    internal::SetStepHookForTesting(&countStep);
    runScenario(db.get(), uuid, 0);
    // Reached only by a child that was not killed; the parent uses this total as the upper end of
    // its kill points.
    std::ofstream(test::childVar("COUNT_FILE")) << g_steps.load();
    return 0;
  }
  if (mode == "loop") {
    // Has no exit of its own: the child runs until the parent kills it. The rising round number
    // makes SetUploadsEnabled alternate and the stored attempt time change.
    for (int round = 0;; ++round) runScenario(db.get(), uuid, round);
  }
  return 101;
}

// Entry point of the child processes. An ordinary test run finds CHILD_MODE empty and skips it. A
// child leaves through _exit, so the result of runChild becomes the exit code without the test
// framework finishing its own run.
TEST(DatabaseChildProcess, Run) {
  const std::string mode = test::childVar("CHILD_MODE");
  if (mode.empty()) GTEST_SKIP() << "runs only as a child of the database tests";
  // _exit does not flush stdio buffers, so output still waiting would be lost without this.
  std::fflush(stdout);
  ::_exit(runChild(mode));
}

// Gives -1 for a child that a signal ended. WEXITSTATUS lies between 0 and 255, so this cannot be
// mistaken for a real exit code.
int childExitCode(pid_t pid) {
  const int status = test::waitChild(pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- Life cycle --------------------------------------------------------------

TEST(CrashReportDatabaseTest, ReportLifeCycle) {
  TempFolder folder;
  const std::string path = folder.child("db");
  auto db = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(db);

  std::vector<CrashReportDatabase::Report> pending;
  std::vector<CrashReportDatabase::Report> completed;
  ASSERT_EQ(db->GetPendingReports(&pending), CrashReportDatabase::kNoError);
  EXPECT_TRUE(pending.empty());

  // Lower bound for the times checked below. The bounds are inclusive because time() counts whole
  // seconds and the report is usually written within the same one.
  const time_t before = ::time(nullptr);
  // The names are passed out of order on purpose: attachment_names is expected sorted, as "a.txt"
  // then "b.bin".
  const UUID a = test::writeReport(db.get(), {"b.bin", "a.txt"});
  const UUID b = test::writeReport(db.get());
  ASSERT_FALSE(a.IsZero());
  ASSERT_FALSE(b.IsZero());
  ASSERT_NE(a, b);

  CrashReportDatabase::Report report;
  ASSERT_EQ(db->LookUpCrashReport(a, &report), CrashReportDatabase::kNoError);
  EXPECT_EQ(report.uuid, a);
  EXPECT_EQ(report.file_path, path + "/reports/" + a.ToString() + "/" + a.ToString() + ".dmp");
  EXPECT_GE(report.creation_time, before);
  EXPECT_LE(report.creation_time, ::time(nullptr));
  EXPECT_FALSE(report.uploaded);
  EXPECT_FALSE(report.completed);
  EXPECT_EQ(report.upload_attempts, 0);
  EXPECT_EQ(report.last_upload_attempt_time, 0);
  EXPECT_FALSE(report.skip_reason.has_value());
  EXPECT_EQ(report.attachment_names, (std::vector<std::string>{"a.txt", "b.bin"}));
  test::expectWhole(path, report);

  ASSERT_EQ(db->GetPendingReports(&pending), CrashReportDatabase::kNoError);
  ASSERT_EQ(pending.size(), 2u);

  // Upload of a: the attempt is counted when it is taken.
  std::unique_ptr<const CrashReportDatabase::UploadReport> upload;
  ASSERT_EQ(db->GetReportForUploading(a, &upload), CrashReportDatabase::kNoError);
  EXPECT_EQ(upload->upload_attempts, 1);
  std::string dump(static_cast<size_t>(upload->Reader()->Size()), '\0');
  ASSERT_TRUE(upload->Reader()->ReadExactly(dump.data(), dump.size()));
  EXPECT_TRUE(dump == test::minidumpBytes(a));
  // A seek by 0 from the current position returns the offset, which after a full read must equal
  // the size.
  EXPECT_EQ(upload->Reader()->Seek(0, SEEK_CUR), static_cast<FileOffset>(dump.size()));
  EXPECT_EQ(upload->Reader()->Seek(4, SEEK_SET), 4);
  ASSERT_EQ(upload->GetAttachments().size(), 2u);
  FileReader* attachment = upload->GetAttachments().at("a.txt");
  std::string text(static_cast<size_t>(attachment->Size()), '\0');
  ASSERT_TRUE(attachment->ReadExactly(text.data(), text.size()));
  EXPECT_EQ(text, test::attachmentBytes(a, "a.txt"));
  // Read while the upload is still held, so it shows that taking a report already stamps the
  // attempt time in the settings, before any result is recorded.
  time_t last = 0;
  ASSERT_TRUE(db->GetSettings()->GetLastUploadAttemptTime(&last));
  EXPECT_GE(last, before);
  // Moving the upload in hands over the hold, so the calls on this report below find it free and
  // answer from its state, not with kBusyError.
  ASSERT_EQ(db->RecordUploadComplete(std::move(upload), "report-7"), CrashReportDatabase::kNoError);

  ASSERT_EQ(db->LookUpCrashReport(a, &report), CrashReportDatabase::kNoError);
  EXPECT_TRUE(report.uploaded);
  EXPECT_TRUE(report.completed);
  EXPECT_EQ(report.id, "report-7");
  EXPECT_EQ(report.upload_attempts, 1);
  EXPECT_GE(report.last_upload_attempt_time, before);
  // Only pending reports are taken; an uploaded one cannot be asked for.
  EXPECT_EQ(db->GetReportForUploading(a, &upload), CrashReportDatabase::kReportNotFound);
  EXPECT_EQ(db->RequestUpload(a), CrashReportDatabase::kCannotRequestUpload);
  EXPECT_EQ(db->SkipReportUpload(a, CrashSkippedReason::kUploadThrottled),
            CrashReportDatabase::kReportNotFound);

  // b is skipped, then asked for again, then uploaded after a released
  // attempt that left it pending.
  ASSERT_EQ(db->SkipReportUpload(b, CrashSkippedReason::kUploadThrottled),
            CrashReportDatabase::kNoError);
  ASSERT_EQ(db->LookUpCrashReport(b, &report), CrashReportDatabase::kNoError);
  EXPECT_TRUE(report.completed);
  EXPECT_FALSE(report.uploaded);
  ASSERT_TRUE(report.skip_reason.has_value());
  EXPECT_EQ(*report.skip_reason, CrashSkippedReason::kUploadThrottled);
  ASSERT_EQ(db->GetCompletedReports(&completed), CrashReportDatabase::kNoError);
  // Completed covers both outcomes: one report was uploaded, the other only skipped.
  EXPECT_EQ(completed.size(), 2u);
  ASSERT_EQ(db->GetPendingReports(&pending), CrashReportDatabase::kNoError);
  EXPECT_TRUE(pending.empty());

  ASSERT_EQ(db->RequestUpload(b), CrashReportDatabase::kNoError);
  ASSERT_EQ(db->LookUpCrashReport(b, &report), CrashReportDatabase::kNoError);
  EXPECT_FALSE(report.completed);
  EXPECT_TRUE(report.upload_explicitly_requested);
  // Asking again puts the report back to pending and clears the old skip reason, so a pending
  // report does not carry one.
  EXPECT_FALSE(report.skip_reason.has_value());
  ASSERT_EQ(db->GetReportForUploading(b, &upload), CrashReportDatabase::kNoError);
  EXPECT_TRUE(upload->GetAttachments().empty());
  // Letting go without a result leaves the report pending, but the attempt counted when it was
  // taken stays, hence the 1 below.
  upload.reset();
  ASSERT_EQ(db->LookUpCrashReport(b, &report), CrashReportDatabase::kNoError);
  EXPECT_FALSE(report.completed);
  EXPECT_EQ(report.upload_attempts, 1);
  // Taken without counting, the attempt is counted when it completes.
  ASSERT_EQ(db->GetReportForUploading(b, &upload, false), CrashReportDatabase::kNoError);
  // This overload consumes the held upload. The one that takes a UUID has to wait for the holder,
  // which here would be this same thread.
  ASSERT_EQ(db->SkipReportUpload(std::move(upload), CrashSkippedReason::kPrepareForUploadFailed),
            CrashReportDatabase::kNoError);
  ASSERT_EQ(db->LookUpCrashReport(b, &report), CrashReportDatabase::kNoError);
  EXPECT_EQ(*report.skip_reason, CrashSkippedReason::kPrepareForUploadFailed);
  // Still the 1 from the released attempt: a report taken without counting and then skipped adds
  // nothing.
  EXPECT_EQ(report.upload_attempts, 1);

  // The state survives reopening.
  db.reset();
  db = CrashReportDatabase::InitializeWithoutCreating(path);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->GetCompletedReports(&completed), CrashReportDatabase::kNoError);
  ASSERT_EQ(completed.size(), 2u);
  // Holds for both ways of completing, read back by an instance that shares no memory with the one
  // that wrote them.
  for (const auto& r : completed) test::expectWhole(path, r);

  ASSERT_EQ(db->DeleteReport(a), CrashReportDatabase::kNoError);
  EXPECT_EQ(db->LookUpCrashReport(a, &report), CrashReportDatabase::kReportNotFound);
  EXPECT_EQ(db->DeleteReport(a), CrashReportDatabase::kReportNotFound);
  EXPECT_EQ(db->RequestUpload(a), CrashReportDatabase::kReportNotFound);
  EXPECT_EQ(db->GetReportForUploading(a, &upload), CrashReportDatabase::kReportNotFound);
  ASSERT_EQ(db->GetCompletedReports(&completed), CrashReportDatabase::kNoError);
  EXPECT_EQ(completed.size(), 1u);
}

TEST(CrashReportDatabaseTest, OpeningWithoutCreating) {
  TempFolder folder;
  EXPECT_FALSE(CrashReportDatabase::InitializeWithoutCreating(folder.child("none")));
  // The folder exists but holds no database, which is refused just like a missing one.
  EXPECT_FALSE(CrashReportDatabase::InitializeWithoutCreating(folder.path()));
  // A file where the folder should be.
  std::ofstream(folder.child("file")) << "x";
  test::LogCapture log;
  EXPECT_FALSE(CrashReportDatabase::Initialize(folder.child("file")));
  // A path below a regular file cannot be created, so this one fails while making the parents.
  EXPECT_FALSE(CrashReportDatabase::Initialize(folder.child("file/db")));
  // Missing parents are made.
  EXPECT_TRUE(CrashReportDatabase::Initialize(folder.child("a/b/c")));
  // The instance from the line above is already destroyed, so this finds the database purely from
  // what it left on disk.
  EXPECT_TRUE(CrashReportDatabase::InitializeWithoutCreating(folder.child("a/b/c")));
}

// A report under construction lives in new/ and is not listed. Destroying the NewReport
// unfinished, at the end of the inner scope, has to remove its folder along with the dump and the
// attachment.
TEST(CrashReportDatabaseTest, UnfinishedReportsLeaveNothing) {
  TempFolder folder;
  auto db = CrashReportDatabase::Initialize(folder.child("db"));
  ASSERT_TRUE(db);
  {
    std::unique_ptr<CrashReportDatabase::NewReport> report;
    ASSERT_EQ(db->PrepareNewCrashReport(&report), CrashReportDatabase::kNoError);
    ASSERT_TRUE(report->Writer()->Write("partial"));
    ASSERT_NE(report->AddAttachment("x"), nullptr);
    std::map<std::string, mode_t> tree;
    test::walkTree(folder.child("db/new"), "", &tree);
    // Shows that there was something on disk, without which the empty folder at the end would
    // prove nothing.
    EXPECT_FALSE(tree.empty());
    std::vector<CrashReportDatabase::Report> pending;
    ASSERT_EQ(db->GetPendingReports(&pending), CrashReportDatabase::kNoError);
    EXPECT_TRUE(pending.empty());
  }
  std::map<std::string, mode_t> tree;
  test::walkTree(folder.child("db/new"), "", &tree);
  EXPECT_TRUE(tree.empty());
}

TEST(CrashReportDatabaseTest, AttachmentNamesAreChecked) {
  TempFolder folder;
  auto db = CrashReportDatabase::Initialize(folder.child("db"));
  ASSERT_TRUE(db);
  test::LogCapture log;
  std::unique_ptr<CrashReportDatabase::NewReport> report;
  ASSERT_EQ(db->PrepareNewCrashReport(&report), CrashReportDatabase::kNoError);
  // The empty name and the dot names cannot name a file of their own, a slash would lead into
  // another folder, and 300 characters exceed the usual limit of 255 bytes for a file name.
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string(".."), std::string("../escape"),
        std::string("a/b"), std::string(300, 'n')})
    EXPECT_EQ(report->AddAttachment(bad), nullptr) << bad;
  ASSERT_NE(report->AddAttachment("ok"), nullptr);
  // A second attachment of the same name is refused, so that it cannot overwrite or share the
  // first one's file.
  EXPECT_EQ(report->AddAttachment("ok"), nullptr);
  EXPECT_TRUE(log.contains("attachment name refused: .."));
  struct stat st;
  EXPECT_NE(::stat(folder.child("escape").c_str(), &st), 0);
}

// --- Permissions ---------------------------------------------------------------

TEST(CrashReportDatabaseTest, FilesAreOwnerOnly) {
  TempFolder folder;
  // With a umask of 0 nothing is masked off, so the modes found below are those the database asked
  // for itself. The umask belongs to the whole process, so it is put back at the end.
  const mode_t old_umask = ::umask(0);
  {
    auto db = CrashReportDatabase::Initialize(folder.child("db"));
    ASSERT_TRUE(db);
    const UUID a = test::writeReport(db.get(), {"a.txt", "b.bin"});
    const UUID b = test::writeReport(db.get(), {"a.txt"});
    std::unique_ptr<const CrashReportDatabase::UploadReport> upload;
    ASSERT_EQ(db->GetReportForUploading(a, &upload), CrashReportDatabase::kNoError);
    ASSERT_EQ(db->RecordUploadComplete(std::move(upload), "id"), CrashReportDatabase::kNoError);
    ASSERT_EQ(db->SkipReportUpload(b, CrashSkippedReason::kUploadsDisabled),
              CrashReportDatabase::kNoError);
    ASSERT_TRUE(db->GetSettings()->SetUploadsEnabled(true));
    // Kept open during the walk so that the files of a half-written report are checked too, next
    // to an uploaded and a skipped one.
    std::unique_ptr<CrashReportDatabase::NewReport> open_report;
    ASSERT_EQ(db->PrepareNewCrashReport(&open_report), CrashReportDatabase::kNoError);
    ASSERT_NE(open_report->AddAttachment("c"), nullptr);

    std::map<std::string, mode_t> tree;
    // walkTree lists only what lies below the folder it is given, so the database folder itself is
    // added by hand.
    tree["."] = [&] {
      struct stat st;
      ::stat(folder.child("db").c_str(), &st);
      return st.st_mode;
    }();
    test::walkTree(folder.child("db"), "", &tree);
    // Guards against a walk that found little or nothing, for which the loop below would pass
    // without checking much.
    EXPECT_GT(tree.size(), 15u);
    for (const auto& [name, mode] : tree) {
      // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so these
      // must be clear as well.
      if (S_ISDIR(mode))
        EXPECT_EQ(mode & 07777, 0700u) << name;
      else if (S_ISREG(mode))
        EXPECT_EQ(mode & 07777, 0600u) << name;
      else
        ADD_FAILURE() << name << " is neither a file nor a folder";
    }
  }
  ::umask(old_umask);
}

// --- Taking reports for upload -------------------------------------------------

TEST(CrashReportDatabaseTest, OneTakerAtATimeInOneProcess) {
  TempFolder folder;
  auto db = CrashReportDatabase::Initialize(folder.child("db"));
  // A second instance on the same folder in the same process: the hold must keep out both the
  // instance that took the report and an independent one. A lock owned by the process as a whole,
  // such as a classic fcntl lock, would not do that.
  auto other = CrashReportDatabase::Initialize(folder.child("db"));
  ASSERT_TRUE(db && other);
  const UUID a = test::writeReport(db.get());
  std::unique_ptr<const CrashReportDatabase::UploadReport> first;
  std::unique_ptr<const CrashReportDatabase::UploadReport> second;
  ASSERT_EQ(db->GetReportForUploading(a, &first), CrashReportDatabase::kNoError);
  EXPECT_EQ(db->GetReportForUploading(a, &second), CrashReportDatabase::kBusyError);
  EXPECT_EQ(other->GetReportForUploading(a, &second), CrashReportDatabase::kBusyError);
  // Changes by others wait for the holder, briefly, and then give up.
  EXPECT_EQ(other->SkipReportUpload(a, CrashSkippedReason::kUploadFailed),
            CrashReportDatabase::kBusyError);
  EXPECT_EQ(other->DeleteReport(a), CrashReportDatabase::kBusyError);
  EXPECT_EQ(other->RequestUpload(a), CrashReportDatabase::kBusyError);
  // A change that the holder's release ends the wait for goes through.
  std::thread releaser([&] {
    // Must stay shorter than the time a change is willing to wait, or DeleteReport below would
    // give up with kBusyError.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first.reset();
  });
  EXPECT_EQ(other->DeleteReport(a), CrashReportDatabase::kNoError);
  releaser.join();
  EXPECT_EQ(db->GetReportForUploading(a, &second), CrashReportDatabase::kReportNotFound);
}

// Covers the gap between finding a report and getting its lock. A rename does not end a hold on
// files already open, so a waiter can obtain the lock of a folder that has meanwhile left
// reports/; it then has to answer kReportNotFound and not treat the moved folder as the report.
TEST(CrashReportDatabaseTest, AWaiterFindsAReportRemovedWhileItWaitedGone) {
  TempFolder folder;
  const std::string path = folder.child("db");
  auto db = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(db);
  const UUID a = test::writeReport(db.get());
  std::unique_ptr<const CrashReportDatabase::UploadReport> held;
  ASSERT_EQ(db->GetReportForUploading(a, &held), CrashReportDatabase::kNoError);
  std::atomic<int> status{-1};
  std::thread waiter([&] { status = db->SkipReportUpload(a, CrashSkippedReason::kUploadFailed); });
  // Gives the waiter time to find the report and start waiting before the folder is moved from
  // under it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // What a remover in another process does while it holds the lock.
  ASSERT_EQ(::rename((path + "/reports/" + a.ToString()).c_str(), (path + "/trash/gone").c_str()),
            0);
  held.reset();
  waiter.join();
  EXPECT_EQ(status.load(), CrashReportDatabase::kReportNotFound);
  struct stat st;
  EXPECT_EQ(::stat((path + "/trash/gone/metadata").c_str(), &st), 0);
}

TEST(CrashReportDatabaseTest, OneTakerAtATimeAcrossProcesses) {
  TempFolder folder;
  const std::string path = folder.child("db");
  auto db = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(db);
  const UUID a = test::writeReport(db.get());

  // The parent holds the report: a child is told it is busy.
  {
    std::unique_ptr<const CrashReportDatabase::UploadReport> held;
    ASSERT_EQ(db->GetReportForUploading(a, &held), CrashReportDatabase::kNoError);
    const pid_t child = test::spawnChild("take", {{"DB", path}, {"UUID", a.ToString()}});
    ASSERT_GT(child, 0);
    // Works because a "take" child exits with its status as the code.
    EXPECT_EQ(childExitCode(child), CrashReportDatabase::kBusyError);
  }

  // A child holds it: the parent is told it is busy until the child ends.
  const std::string marker = folder.child("held");
  const pid_t holder = test::spawnChild(
      "take", {{"DB", path}, {"UUID", a.ToString()}, {"MARKER", marker}, {"HOLD_MS", "60000"}});
  ASSERT_GT(holder, 0);
  struct stat st;
  // Polls for about 30 seconds (3000 times 10 ms), half the 60 seconds the child holds on, so a
  // marker seen late still means that the report is held.
  for (int i = 0; i < 3000 && ::stat(marker.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::stat(marker.c_str(), &st), 0) << "the child never took the report";
  std::unique_ptr<const CrashReportDatabase::UploadReport> upload;
  EXPECT_EQ(db->GetReportForUploading(a, &upload), CrashReportDatabase::kBusyError);
  // A holder that dies releases the report.
  ::kill(holder, SIGKILL);
  // Reaping the child makes sure it is really gone, and its locks with it, before the report is
  // tried again.
  test::waitChild(holder);
  EXPECT_EQ(db->GetReportForUploading(a, &upload), CrashReportDatabase::kNoError);
  upload.reset();

  // Racing children: exactly one gets the report. The one that has it holds
  // it until every other has tried, however late a loaded machine starts
  // them.
  const std::string release = folder.child("release");
  std::vector<pid_t> racers;
  for (int i = 0; i < 4; ++i)
    racers.push_back(test::spawnChild(
        "take",
        {{"DB", path}, {"UUID", a.ToString()}, {"HOLD_MS", "90000"}, {"RELEASE", release}}));
  for (pid_t racer : racers) ASSERT_GT(racer, 0);
  std::map<pid_t, int> codes;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Runs until all racers but one have ended: with 4 racers it stops at 3 recorded codes. The last
  // one is the holder, which waits for the release file, so waiting here for all four would only
  // run into the deadline.
  while (codes.size() + 1 < racers.size() && std::chrono::steady_clock::now() < end) {
    for (pid_t racer : racers) {
      int status = 0;
      // WNOHANG returns 0 for a racer still running. Those already recorded are passed over,
      // because waiting again for a reaped child fails.
      if (!codes.count(racer) && ::waitpid(racer, &status, WNOHANG) == racer)
        codes[racer] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Written after a timeout too, so that a remaining holder ends and the blocking waits below
  // return.
  std::ofstream(release) << "go";
  for (pid_t racer : racers)
    if (!codes.count(racer)) codes[racer] = childExitCode(racer);
  int taken = 0;
  int busy = 0;
  for (const auto& [racer, code] : codes) {
    taken += code == CrashReportDatabase::kNoError;
    busy += code == CrashReportDatabase::kBusyError;
  }
  EXPECT_EQ(taken, 1);
  // Together with the one taker this accounts for all four racers, so none ended with another
  // status or by a signal.
  EXPECT_EQ(busy, 3);
}

// Four threads each write a report and then try to upload whatever is pending, ten times over.
// Every thread competes for the same reports, so exclusive taking is what keeps the number of
// uploads equal to the 40 reports.
TEST(CrashReportDatabaseTest, ThreadsShareOneDatabase) {
  TempFolder folder;
  const std::string path = folder.child("db");
  auto db = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(db);
  constexpr int kThreads = 4;
  constexpr int kReportsEach = 10;
  std::atomic<int> uploaded{0};
  std::atomic<int> busy{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kReportsEach; ++i) {
        if (test::writeReport(db.get(), {"a.txt"}).IsZero()) ADD_FAILURE() << "write failed";
        // Every thread tries to upload whatever is pending.
        std::vector<CrashReportDatabase::Report> pending;
        if (db->GetPendingReports(&pending) != CrashReportDatabase::kNoError) continue;
        for (const auto& report : pending) {
          std::unique_ptr<const CrashReportDatabase::UploadReport> upload;
          const Status status = db->GetReportForUploading(report.uuid, &upload);
          if (status == CrashReportDatabase::kBusyError) ++busy;
          // The listing can be out of date by now: another thread may hold the report, or have
          // completed it already. Both are normal here and the report is simply left to that
          // thread.
          if (status != CrashReportDatabase::kNoError) continue;
          if (db->RecordUploadComplete(std::move(upload), "id") == CrashReportDatabase::kNoError)
            ++uploaded;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<CrashReportDatabase::Report> pending;
  std::vector<CrashReportDatabase::Report> completed;
  ASSERT_EQ(db->GetPendingReports(&pending), CrashReportDatabase::kNoError);
  ASSERT_EQ(db->GetCompletedReports(&completed), CrashReportDatabase::kNoError);
  // Nothing can be left over. A thread lists after writing, so its own report is either completed
  // by itself or in the hands of another thread, which completes it before it is joined.
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(completed.size(), size_t{kThreads * kReportsEach});
  // Each report was uploaded exactly once, however the threads met.
  EXPECT_EQ(uploaded.load(), kThreads * kReportsEach);
  for (const auto& report : completed) {
    // A report taken twice would show 2, since taking it counts the attempt.
    EXPECT_EQ(report.upload_attempts, 1);
    test::expectWhole(path, report);
  }
}

// --- Damaged files -------------------------------------------------------------

TEST(CrashReportDatabaseTest, DamagedMetadataIsSkippedWithALogLine) {
  TempFolder folder;
  const std::string path = folder.child("db");
  auto db = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(db);
  // The control: it stays intact, and has to be listed although its neighbours are damaged. Each
  // of the others gets one kind of damage.
  const UUID good = test::writeReport(db.get());
  const UUID truncated = test::writeReport(db.get());
  const UUID garbage = test::writeReport(db.get());
  const UUID empty = test::writeReport(db.get());
  const UUID missing = test::writeReport(db.get());
  const UUID other = test::writeReport(db.get());
  const UUID no_dump = test::writeReport(db.get());
  const UUID fifo = test::writeReport(db.get());
  auto metadataPath = [&](const UUID& u) {
    return path + "/reports/" + u.ToString() + "/metadata";
  };
  const std::string text = test::readWholeFile(metadataPath(truncated));
  std::ofstream(metadataPath(truncated), std::ios::trunc) << text.substr(0, text.size() / 2);
  // The literal is split because a hex escape takes in every hex digit that follows: joined up,
  // the E of ELF would become part of it.
  std::ofstream(metadataPath(garbage), std::ios::trunc) << "\x7f"
                                                           "ELF garbage\n";
  // Opening with trunc and writing nothing leaves a file of zero length.
  std::ofstream(metadataPath(empty), std::ios::trunc);
  ASSERT_EQ(::unlink(metadataPath(missing).c_str()), 0);
  // Another report's metadata under this report's name.
  std::ofstream(metadataPath(other), std::ios::trunc) << test::readWholeFile(metadataPath(good));
  // Only the dump goes; the metadata stays whole, so reading it alone would not reveal the damage.
  ASSERT_EQ(
      ::unlink(
          (path + "/reports/" + no_dump.ToString() + "/" + no_dump.ToString() + ".dmp").c_str()),
      0);
  // A FIFO in the metadata's place: refused at once, never waited on.
  ASSERT_EQ(::unlink(metadataPath(fifo).c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo(metadataPath(fifo).c_str(), 0600), 0);
  // Names that are no reports are passed over silently.
  ::mkdir((path + "/reports/not-a-uuid").c_str(), 0700);
  std::ofstream(path + "/reports/stray-file") << "x";

  test::LogCapture log;
  std::vector<CrashReportDatabase::Report> pending;
  ASSERT_EQ(db->GetPendingReports(&pending), CrashReportDatabase::kNoError);
  // Seven damaged reports do not make the listing fail; it returns kNoError with the one that is
  // left.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].uuid, good);
  for (const UUID& bad : {truncated, garbage, empty, missing, other, no_dump, fifo}) {
    EXPECT_TRUE(log.contains("skipping report " + bad.ToString())) << bad.ToString();
    CrashReportDatabase::Report report;
    // Asked for by UUID, a damaged report gives kDatabaseError, not kReportNotFound: its folder
    // exists but cannot be used.
    EXPECT_EQ(db->LookUpCrashReport(bad, &report), CrashReportDatabase::kDatabaseError);
    std::unique_ptr<const CrashReportDatabase::UploadReport> upload;
    EXPECT_EQ(db->GetReportForUploading(bad, &upload), CrashReportDatabase::kDatabaseError);
    EXPECT_EQ(db->SkipReportUpload(bad, CrashSkippedReason::kDatabaseError),
              CrashReportDatabase::kDatabaseError);
  }
  EXPECT_TRUE(log.contains("checksum"));
  EXPECT_TRUE(log.contains("no minidump"));
  EXPECT_TRUE(log.contains("metadata of another report"));
  // A damaged report can still be removed.
  EXPECT_EQ(db->DeleteReport(garbage), CrashReportDatabase::kNoError);
  std::vector<CrashReportDatabase::Report> completed;
  ASSERT_EQ(db->GetCompletedReports(&completed), CrashReportDatabase::kNoError);
  EXPECT_TRUE(completed.empty());
}

// --- Killed writers ------------------------------------------------------------

struct Fixture {
  // Must read the same after each kill, which shows that the settings were neither lost nor made
  // anew.
  UUID client_id;
  // The report handed to the children, which skip it and ask for it again.
  UUID p1;
  // Left alone by the children, so it must still be there, pending and free to take, whatever the
  // moment of the kill.
  UUID p2;
};

// The database is closed again on return, so the children start from what is on disk. The checks
// are EXPECT, because the ASSERT macros need a function returning void.
Fixture prepareDatabase(const std::string& path) {
  Fixture f;
  auto db = CrashReportDatabase::Initialize(path);
  EXPECT_TRUE(db);
  f.p1 = test::writeReport(db.get(), {"a.txt"});
  f.p2 = test::writeReport(db.get(), {"b.bin"});
  EXPECT_TRUE(db->GetSettings()->GetClientID(&f.client_id));
  return f;
}

// After a killed writer: every listed report is whole and listed once, the
// untouched ones are all there, nothing is held, and cleaning removes every
// leftover.
void checkAfterKill(const std::string& path, const Fixture& f) {
  auto db = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(db);
  UUID client_id;
  ASSERT_TRUE(db->GetSettings()->GetClientID(&client_id));
  EXPECT_EQ(client_id, f.client_id);
  bool enabled = false;
  // Only that it can be read is checked. The value depends on how far the child got, so either
  // answer is right.
  EXPECT_TRUE(db->GetSettings()->GetUploadsEnabled(&enabled));

  test::LogCapture log;
  std::vector<CrashReportDatabase::Report> pending;
  std::vector<CrashReportDatabase::Report> completed;
  ASSERT_EQ(db->GetPendingReports(&pending), CrashReportDatabase::kNoError);
  ASSERT_EQ(db->GetCompletedReports(&completed), CrashReportDatabase::kNoError);
  // The message is evaluated only on failure, so the first element is not touched when there are
  // no lines.
  EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
  std::set<UUID> seen;
  // One set for both lists, so a report that appears as pending and as completed is caught as well
  // as one repeated within a list.
  for (const auto* list : {&pending, &completed}) {
    for (const auto& report : *list) {
      EXPECT_TRUE(seen.insert(report.uuid).second) << "listed twice";
      test::expectWhole(path, report);
      if (report.uploaded) {
        // The id is built from the UUID in runScenario, so a report marked as uploaded with a
        // missing or foreign id shows up here.
        EXPECT_EQ(report.id, "server-id-" + report.uuid.ToString());
      }
    }
  }
  EXPECT_EQ(seen.count(f.p1), 1u);
  EXPECT_EQ(seen.count(f.p2), 1u);
  std::unique_ptr<const CrashReportDatabase::UploadReport> upload;
  // Succeeds only if no lock outlived the killed process.
  EXPECT_EQ(db->GetReportForUploading(f.p2, &upload), CrashReportDatabase::kNoError);
  upload.reset();

  // An age of 0 makes every leftover old enough to go, even one from a moment ago. This is why no
  // writer may still be running.
  db->CleanDatabase(0);
  std::map<std::string, mode_t> tree;
  test::walkTree(path, "", &tree);
  for (const auto& [name, mode] : tree) {
    // rfind with position 0 matches only at the start of the name, so this is a test for a prefix.
    // The folder "new" itself has no slash and is allowed.
    EXPECT_NE(name.rfind("new/", 0), 0u) << name;
    EXPECT_NE(name.rfind("trash/", 0), 0u) << name;
    EXPECT_EQ(name.find(internal::kTemporaryPrefix), std::string::npos) << name;
  }
}

// A first child runs the scenario to its end and counts the steps; then one child per step is
// killed exactly there. Each run gets a fresh database and round 0, so that step k means the same
// point in every run.
TEST(CrashReportDatabaseTest, KilledAtEveryStepLeavesReportsAbsentOrWhole) {
  TempFolder folder;
  const std::string count_file = folder.child("count");
  long steps = 0;
  {
    const std::string path = folder.child("db-count");
    const Fixture f = prepareDatabase(path);
    const pid_t child = test::spawnChild(
        "scenario", {{"DB", path}, {"UUID", f.p1.ToString()}, {"COUNT_FILE", count_file}});
    ASSERT_EQ(childExitCode(child), 0);
    std::ifstream(count_file) >> steps;
    checkAfterKill(path, f);
  }
  // A hook that was called rarely or not at all would leave the loop below with little to do and
  // let the test pass for nothing.
  ASSERT_GT(steps, 20);
  for (long k = 1; k <= steps; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    const std::string path = folder.child("db-" + std::to_string(k));
    const Fixture f = prepareDatabase(path);
    const pid_t child = test::spawnChild("scenario", {{"DB", path},
                                                      {"UUID", f.p1.ToString()},
                                                      {"KILL_AT", std::to_string(k)},
                                                      {"COUNT_FILE", count_file}});
    const int status = test::waitChild(child);
    // A child that ended normally would mean that it took fewer than k steps, so the kill point
    // was not reached.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    checkAfterKill(path, f);
    // A failed ASSERT inside checkAfterKill only leaves that function, so the loop has to look for
    // failures itself.
    if (HasFailure()) break;
    // Done per step so that the folder does not collect one database for each kill point.
    internal::RemoveTree(AT_FDCWD, path);
  }
}

TEST(CrashReportDatabaseTest, KilledAtRandomMomentsLeavesReportsAbsentOrWhole) {
  TempFolder folder;
  const std::string path = folder.child("db");
  // One database serves all rounds, so each round starts from what the kills and the cleaning
  // before it left behind.
  const Fixture f = prepareDatabase(path);
  // The fixed seed repeats the delays from run to run, but not the point each child has reached
  // when it is killed.
  std::mt19937 random(12345);
  // Three writers at once, all changing the shared report and the settings
  // under their locks, killed together.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
      children.push_back(test::spawnChild("loop", {{"DB", path}, {"UUID", f.p1.ToString()}}));
      ASSERT_GT(children.back(), 0);
    }
    // Waits 200 to 599 ms; a draw of 1234, for example, gives 200 + 34 = 234.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 400));
    // All are killed before the first is waited for, so that they stop at nearly the same moment.
    // All are then reaped, because the cleaning in checkAfterKill would remove the work of a live
    // writer.
    for (pid_t child : children) ::kill(child, SIGKILL);
    for (pid_t child : children) test::waitChild(child);
    checkAfterKill(path, f);
    if (HasFailure()) break;
  }
}

// --- Cleaning ------------------------------------------------------------------

TEST(CrashReportDatabaseTest, CleanRemovesOnlyStaleLeftovers) {
  TempFolder folder;
  const std::string path = folder.child("db");
  auto db = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(db);
  const UUID kept = test::writeReport(db.get());
  // Stays open across the cleaning with its current times, as a writer at work would be.
  std::unique_ptr<CrashReportDatabase::NewReport> fresh;
  ASSERT_EQ(db->PrepareNewCrashReport(&fresh), CrashReportDatabase::kNoError);
  std::unique_ptr<CrashReportDatabase::NewReport> stale;
  ASSERT_EQ(db->PrepareNewCrashReport(&stale), CrashReportDatabase::kNoError);
  ASSERT_TRUE(stale->Writer()->Write("old"));
  const std::string stale_folder = path + "/new/" + stale->ReportID().ToString();
  const std::string stale_dump = stale_folder + "/" + stale->ReportID().ToString() + ".dmp";
  // A leftover temporary file inside a finished report: it has to go while the report around it
  // stays.
  const std::string stale_temp = path + "/reports/" + kept.ToString() + "/.tmp-metadata-1";
  std::ofstream(stale_temp) << "x";
  const std::string fresh_temp = path + "/.tmp-settings-2";
  std::ofstream(fresh_temp) << "x";
  ::mkdir((path + "/trash/leftover").c_str(), 0700);
  std::ofstream(path + "/trash/leftover/metadata") << "x";
  // Two hours back for both access and modification time, well beyond the limit of 3600 seconds
  // passed below.
  const timespec old_times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  // The entry in trash/ is not aged here and is still expected to go: what lies in trash is
  // removed whatever its age.
  for (const std::string& p : {stale_folder, stale_dump, stale_temp})
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old_times, 0), 0) << p;

  // The three are the stale report folder, the stale temporary file and the trash entry. A folder
  // counts once, not once per file in it.
  EXPECT_EQ(db->CleanDatabase(3600), 3);
  struct stat st;
  EXPECT_NE(::stat(stale_folder.c_str(), &st), 0);
  EXPECT_NE(::stat(stale_temp.c_str(), &st), 0);
  EXPECT_NE(::stat((path + "/trash/leftover").c_str(), &st), 0);
  // Also a temporary file, but made just now, so it may belong to a writer still at work and is
  // kept.
  EXPECT_EQ(::stat(fresh_temp.c_str(), &st), 0);
  EXPECT_EQ(::stat((path + "/new/" + fresh->ReportID().ToString()).c_str(), &st), 0);
  // The fresh report still finishes.
  ASSERT_TRUE(fresh->Writer()->Write(test::minidumpBytes(fresh->ReportID())));
  UUID finished;
  EXPECT_EQ(db->FinishedWritingCrashReport(std::move(fresh), &finished),
            CrashReportDatabase::kNoError);
  CrashReportDatabase::Report report;
  // The report that contained the stale temporary file is still readable after the cleaning.
  EXPECT_EQ(db->LookUpCrashReport(kept, &report), CrashReportDatabase::kNoError);
  EXPECT_EQ(db->LookUpCrashReport(finished, &report), CrashReportDatabase::kNoError);
}

}  // namespace
}  // namespace crashpad
