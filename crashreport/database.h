// The crash-report database: a folder of reports, each a minidump with its
// metadata and named attachments, and the database's settings.
//
// Layout (folders 0700, files 0600):
//   settings, settings.lock       the settings (settings.h)
//   new/<uuid>/                   a report being written
//   reports/<uuid>/               a finished report: "metadata", "lock",
//                                 "<uuid>.dmp" and attachments/<name>
//   trash/                        reports being removed
//
// A report appears under reports/ by one rename of its whole folder, made
// after every file in it was flushed, and it leaves by one rename into
// trash/; every later change of its state replaces its metadata file
// atomically. A process killed at any moment therefore leaves each report
// either absent or whole; what it leaves in new/ and trash/ is never listed
// and is removed by CleanDatabase. A report whose metadata cannot be read is
// skipped with a log line and never breaks a listing.
//
// A report taken for upload holds an exclusive flock on its lock file until
// the upload report is released, so that across processes one taker at a
// time gets it and every other one is told it is busy. Other changes of a
// report take the same lock for their read-modify-write. All operations may
// be called from any thread and any number of processes.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashreport/file_io.h"
#include "crashreport/settings.h"
#include "crashreport/uuid.h"
#include "platform/fd.h"

namespace crashpad {

// Why a report was not uploaded; stored with the report as its number.
enum class CrashSkippedReason : int {
  kUploadsDisabled = 0,
  kUploadThrottled = 1,
  kUnexpectedTime = 2,
  kDatabaseError = 3,
  kUploadFailed = 4,
  kPrepareForUploadFailed = 5,
};

class CrashReportDatabase {
 public:
  enum OperationStatus {
    kNoError = 0,
    kReportNotFound,
    kFileSystemError,
    kDatabaseError,
    kBusyError,
    kCannotRequestUpload,
  };

  // What the database knows of one finished report.
  struct Report {
    UUID uuid;
    // The minidump's path.
    std::string file_path;
    // The server's answer to the successful upload.
    std::string id;
    time_t creation_time = 0;
    bool uploaded = false;
    time_t last_upload_attempt_time = 0;
    int upload_attempts = 0;
    bool upload_explicitly_requested = false;
    // Set once the report was skipped.
    std::optional<CrashSkippedReason> skip_reason;
    // The minidump's and the attachments' bytes together.
    uint64_t total_size = 0;
    // False while the report waits for upload.
    bool completed = false;
    std::vector<std::string> attachment_names;
  };

  // A report being written. Releasing it without FinishedWritingCrashReport
  // removes everything written for it.
  class NewReport {
   public:
    ~NewReport();
    NewReport(const NewReport&) = delete;
    NewReport& operator=(const NewReport&) = delete;

    // The minidump's writer.
    FileWriter* Writer() const { return writer_.get(); }
    const UUID& ReportID() const { return uuid_; }
    // A writer for the attachment `name`; null for a name that cannot be
    // stored (empty, "." or "..", holding "/" or NUL, over 255 bytes), one
    // added already, or a file-system failure, with errno telling why.
    FileWriter* AddAttachment(const std::string& name);
    // Removes the attachment `name` added before, with what was written of
    // it, so that its space goes back to the rest of the report (an
    // attachment that did not fit a full disk). False when there is none.
    bool RemoveAttachment(const std::string& name);
    // Empties the minidump and puts its writer back at the start, for a
    // minidump written anew.
    bool RestartMinidump();

   private:
    friend class CrashReportDatabase;
    NewReport() = default;

    ZVT::platform::ScopedFd new_fd_;     // new/
    ZVT::platform::ScopedFd report_fd_;  // new/<uuid>/
    UUID uuid_;
    std::unique_ptr<FileWriter> writer_;
    std::map<std::string, std::unique_ptr<FileWriter>> attachments_;
    bool finished_ = false;
  };

  // A report taken for upload. While it exists no other taker, in this or
  // any other process, gets the same report. Releasing it without recording
  // an outcome leaves the report pending.
  class UploadReport : public Report {
   public:
    UploadReport(const UploadReport&) = delete;
    UploadReport& operator=(const UploadReport&) = delete;

    // The minidump, opened for reading at its start.
    FileReader* Reader() const { return reader_.get(); }
    // The attachments by name, each opened at its start.
    const std::map<std::string, FileReader*>& GetAttachments() const { return attachment_map_; }

   private:
    friend class CrashReportDatabase;
    UploadReport() = default;

    ZVT::platform::ScopedFd report_fd_;
    // Holds the report's flock; closed after the readers, before the folder.
    ZVT::platform::ScopedFd lock_fd_;
    bool attempt_recorded_ = false;
    std::unique_ptr<FileReader> reader_;
    std::vector<std::unique_ptr<FileReader>> attachment_readers_;
    std::map<std::string, FileReader*> attachment_map_;
  };

  CrashReportDatabase(const CrashReportDatabase&) = delete;
  CrashReportDatabase& operator=(const CrashReportDatabase&) = delete;

  // Opens the database at `path`, creating the folder and its parts (0700)
  // and the settings as needed. The folder and each of its parts must be a
  // folder of this process's effective user that nobody else may enter,
  // reached without a symbolic link as its last component; otherwise, or
  // when anything else fails, null with a line "the database <path> is ..."
  // saying why (logged).
  static std::unique_ptr<CrashReportDatabase> Initialize(const std::string& path);
  // Opens an existing database; null when there is none at `path`.
  static std::unique_ptr<CrashReportDatabase> InitializeWithoutCreating(const std::string& path);

  const std::string& DatabasePath() const { return path_; }
  Settings* GetSettings() { return &settings_; }

  // A new report with a new UUID, its minidump writer open.
  OperationStatus PrepareNewCrashReport(std::unique_ptr<NewReport>* report);
  // Flushes the report's files and moves it in among the pending reports;
  // `uuid` receives its id. On failure nothing of the report is left.
  OperationStatus FinishedWritingCrashReport(std::unique_ptr<NewReport> report, UUID* uuid);

  // kReportNotFound for an unknown UUID, kDatabaseError for a report whose
  // metadata cannot be read.
  OperationStatus LookUpCrashReport(const UUID& uuid, Report* report);
  // The reports waiting for upload, and the uploaded or skipped ones, oldest
  // first (by creation time, then UUID).
  OperationStatus GetPendingReports(std::vector<Report>* reports);
  OperationStatus GetCompletedReports(std::vector<Report>* reports);

  // Takes a pending report for upload: kBusyError while another holder has
  // it, kReportNotFound when it is unknown or no longer pending. With
  // `record_attempt` the attempt is counted now, in the report (attempts,
  // last attempt time) and in the settings (last upload attempt time).
  OperationStatus GetReportForUploading(const UUID& uuid,
                                        std::unique_ptr<const UploadReport>* report,
                                        bool record_attempt = true);
  // Marks the report uploaded with the server's answer `id` (its first 64
  // KiB), completes it and releases it.
  OperationStatus RecordUploadComplete(std::unique_ptr<const UploadReport> report,
                                       const std::string& id);
  // Completes a pending report without upload, keeping the reason. The
  // first form takes the report's lock itself (kBusyError when it stays
  // held for half a second); the second uses the lock of the taken report
  // and releases it.
  OperationStatus SkipReportUpload(const UUID& uuid, CrashSkippedReason reason);
  OperationStatus SkipReportUpload(std::unique_ptr<const UploadReport> report,
                                   CrashSkippedReason reason);
  // Asks for the upload of a report even where the upload rules would skip
  // it: a pending report is marked, a skipped one goes back to pending;
  // kCannotRequestUpload for one already uploaded.
  OperationStatus RequestUpload(const UUID& uuid);
  // Removes the report: kBusyError while another holder has it.
  OperationStatus DeleteReport(const UUID& uuid);

  // Removes what interrupted writers and removals left: reports in new/
  // untouched for `lockfile_ttl` seconds, everything in trash/, and
  // temporary files older than `lockfile_ttl`. Returns how many were removed.
  int CleanDatabase(time_t lockfile_ttl);

 private:
  CrashReportDatabase() = default;
  static std::unique_ptr<CrashReportDatabase> open(const std::string& path, bool create);

  class ReportLock;
  OperationStatus lockReport(const UUID& uuid, bool wait, ZVT::platform::ScopedFd* report_fd,
                             ZVT::platform::ScopedFd* lock_fd);
  OperationStatus readReport(int report_fd, const UUID& uuid, Report* report, void* metadata_out);
  OperationStatus listReports(bool completed, std::vector<Report>* reports);
  template <typename F>
  OperationStatus changeLocked(int report_fd, const UUID& uuid, F&& change);
  template <typename F>
  OperationStatus changeReport(const UUID& uuid, F&& change);
  std::string reportPath(const UUID& uuid) const;

  std::string path_;
  ZVT::platform::ScopedFd root_fd_;
  ZVT::platform::ScopedFd new_fd_;
  ZVT::platform::ScopedFd reports_fd_;
  ZVT::platform::ScopedFd trash_fd_;
  Settings settings_;
};

}  // namespace crashpad
