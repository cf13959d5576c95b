/*
 * Keeps crash reports as folders and moves them between states by renames made relative to folder
 * handles that open() obtains once. A new report is filled under new/ through its writers, then
 * flushed, given a lock file and metadata, and renamed into reports/. Later changes run through
 * lockReport, readReport, a callback on the parsed metadata and an atomic rewrite; a report taken
 * for upload carries its lock with it, so its outcome goes straight to changeLocked. Lookups and
 * listings take no lock and rely on the metadata file being replaced whole. CleanDatabase sweeps
 * up what an interrupted write or removal left behind.
 */
#include "crashreport/database.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/runtime/random.h"
#include "crashreport/logging.h"
#include "crashreport/report_metadata.h"
#include "platform/files/file_open.h"

namespace crashpad {

using ZVT::platform::retryOnEintr;
using ZVT::platform::ScopedFd;

namespace {

// These names are the on-disk layout, so changing one cuts existing databases off:
// InitializeWithoutCreating, for instance, finds a database by its reports folder.
constexpr char kNewFolder[] = "new";
constexpr char kReportsFolder[] = "reports";
constexpr char kTrashFolder[] = "trash";
constexpr char kAttachmentsFolder[] = "attachments";
constexpr char kMetadataFile[] = "metadata";
constexpr char kLockFile[] = "lock";

// How long a change of a report waits for another holder's lock.
constexpr int kLockWaitMillis = 500;
constexpr int kLockPollMillis = 10;

using internal::ReportMetadata;
using internal::ReportState;

std::string minidumpName(const UUID& uuid) { return uuid.ToString() + ".dmp"; }

// Accepts only the exact spelling ToString() produces. Callers rebuild paths from the UUID, so a
// name that parses but is spelled differently would lead them to another path than the entry they
// found.
bool parseReportName(const std::string& name, UUID* uuid) {
  return uuid->InitializeFromString(name) && uuid->ToString() == name;
}

// Returns 0 when the entry cannot be examined, which makes it look older than nearly any limit;
// CleanDatabase relies on std::max to let a readable time win over it. A link is judged by its own
// time, not its target's.
time_t modificationTime(int folder_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mtime;
}

}  // namespace

// --- NewReport -------------------------------------------------------------

// The writers close before their report is removed; the folders close
// after, report folder first, as members go.
CrashReportDatabase::NewReport::~NewReport() {
  writer_.reset();
  attachments_.clear();
  // Without new_fd_ there is no handle to remove through; PrepareNewCrashReport cleans up itself
  // in that case. Once finished_ is set the folder lives under reports/ and must be left alone.
  if (!finished_ && new_fd_) internal::RemoveTree(new_fd_.get(), uuid_.ToString());
}

// The returned writer is borrowed: the map owns it, and it is valid until RemoveAttachment is
// called for that name or the report is released. A name enters the map only after its file was
// created, so a failed attempt is not listed in the metadata and may be repeated.
FileWriter* CrashReportDatabase::NewReport::AddAttachment(const std::string& name) {
  if (!internal::IsValidAttachmentName(name) || attachments_.count(name) != 0) {
    CRASHPAD_LOG(ERROR) << "attachment name refused: " << name;
    // Set after the log line, since logging may itself change errno and callers read the reason
    // from it.
    errno = EINVAL;
    return nullptr;
  }
  // The folder is made with the first attachment, so a report without any has none, and readers
  // open it only when the metadata lists a name.
  ScopedFd folder = internal::OpenOrCreateDirectory(report_fd_.get(), kAttachmentsFolder);
  if (!folder) {
    const int error = errno;
    CRASHPAD_LOG(ERROR) << "cannot make the attachments folder: " << std::strerror(error);
    errno = error;
    return nullptr;
  }
  auto writer = std::make_unique<FileWriter>();
  const bool created = writer->CreateAt(folder.get(), name);
  // Saved at once, because closing the folder handle below may overwrite errno.
  const int error = errno;
  folder.reset();
  if (!created) {
    CRASHPAD_LOG(ERROR) << "cannot create attachment " << name << ": " << std::strerror(error);
    errno = error;
    return nullptr;
  }
  FileWriter* result = writer.get();
  attachments_.emplace(name, std::move(writer));
  return result;
}

bool CrashReportDatabase::NewReport::RemoveAttachment(const std::string& name) {
  const auto it = attachments_.find(name);
  if (it == attachments_.end()) return false;
  // Erasing the entry destroys the writer before the file is unlinked, and it also keeps the name
  // out of the metadata, whose list is built from this map.
  attachments_.erase(it);
  const ScopedFd folder = internal::OpenDirectory(report_fd_.get(), kAttachmentsFolder);
  if (!folder || ::unlinkat(folder.get(), name.c_str(), 0) != 0) {
    // Its metadata will not list it, so it is never read; the file goes
    // with the report's folder.
    CRASHPAD_LOG(WARNING) << "cannot remove attachment " << name << ": " << std::strerror(errno);
  }
  return true;
}

bool CrashReportDatabase::NewReport::RestartMinidump() {
  // Both steps are needed: ftruncate leaves the file offset where it was. After 4096 bytes written
  // and a truncation to 0, the next write would land at 4096 and leave a hole of zeros before it.
  return writer_ && writer_->is_open() && ::ftruncate(writer_->fd(), 0) == 0 &&
         writer_->Seek(0, SEEK_SET) == 0;
}

// --- Opening ---------------------------------------------------------------

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::Initialize(const std::string& path) {
  return open(path, true);
}

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::InitializeWithoutCreating(
    const std::string& path) {
  return open(path, false);
}

namespace {

// Why the folder open as `fd` cannot hold reports: empty when it belongs to
// this process's effective user and nobody else may enter it. A report
// database holds other processes' memory; a folder another user owns or
// may read would hand that to them, or let them plant what this user (root
// included) then writes through.
std::string folderFault(int fd) {
  // describeOpenFile works on the open handle rather than a path, so the folder that was checked
  // is the very one used afterwards.
  ZVT::platform::FileInfo info;
  if (const int error = ZVT::platform::describeOpenFile(fd, &info); error != 0)
    return std::string("unreadable: ") + std::strerror(error);
  switch (ZVT::platform::checkPrivateFolderInfo(info)) {
    case 0:
      return std::string();
    case ENOTDIR:
      return "not a folder";
    case EPERM:
      return "owned by another user (uid " + std::to_string(info.owner) + ")";
    default: {
      char mode[32];
      // The mask keeps only the rwx bits, so a folder open to others reads "not private (mode
      // 0755)". The longest such text is 23 characters and fits the buffer.
      std::snprintf(mode, sizeof(mode), "not private (mode 0%o)", info.permissions & 0777);
      return mode;
    }
  }
}

// Why `name` under `folder_fd` could not be opened as a folder, from the
// errno of the failed open.
std::string openFault(int folder_fd, const char* name, int error) {
  // Looks at the entry again because errno alone is ambiguous: with O_DIRECTORY and O_NOFOLLOW
  // together, a link can fail with the same ENOTDIR as a plain file. The result only words the log
  // message; the open has already been refused.
  struct stat st;
  if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "not a folder";
  }
  return std::string("not usable: ") + std::strerror(error);
}

}  // namespace

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::open(const std::string& given,
                                                               bool create) {
  // The database folder itself is never reached through a link: a link
  // could point a handler running as root at a system folder or into
  // another user's. Folders above it are the caller's to choose. A
  // trailing "/" would make the last component resolve through a link.
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Without a "/" rfind gives npos, and npos + 1 wraps to 0, so a relative name is taken whole.
  // "/var/crash/" has become "/var/crash" by now and yields "crash"; "/var/crash/.." yields ".."
  // and is refused.
  const std::string last = path.substr(path.rfind('/') + 1);
  if (last == "." || last == "..") {
    CRASHPAD_LOG(ERROR) << "the database " << path << " is named through \"" << last
                        << "\": name its folder itself";
    return nullptr;
  }
  ZVT::platform::FileInfo existing;
  const bool exists = ZVT::platform::describePath(path.c_str(), &existing) == 0;
  // A link is refused before makePrivateFolders runs, so nothing is created through it. A path
  // that does not exist yet passes here.
  if (exists && existing.kind == ZVT::platform::FileKind::kLink) {
    CRASHPAD_LOG(ERROR) << "the database " << path << " is a symbolic link";
    return nullptr;
  }
  if (create) {
    std::string not_folder;
    // makePrivateFolders returns an error number rather than setting errno, and names in
    // not_folder the component that stood in the way, which may be a parent of the database
    // folder.
    if (const int error = ZVT::platform::makePrivateFolders(path, &not_folder); error != 0) {
      if (not_folder == path)
        CRASHPAD_LOG(ERROR) << "the database " << path << " is not a folder";
      else
        CRASHPAD_LOG(ERROR) << "cannot create the database folder " << path << ": "
                            << (not_folder.empty() ? std::strerror(error)
                                                   : not_folder + " is not a folder");
      return nullptr;
    }
  }
  std::unique_ptr<CrashReportDatabase> db(new CrashReportDatabase);
  db->path_ = path;
  // O_NOFOLLOW repeats the link check at the moment of opening, since the path may have changed
  // after describePath looked at it. From here on work goes through this handle, and path_ serves
  // for messages and for the paths given to callers.
  db->root_fd_.reset(retryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!db->root_fd_) {
    const int error = errno;
    // With create false, a missing database is an expected answer and is not logged; other
    // failures are.
    if (!create && error == ENOENT) return nullptr;
    CRASHPAD_LOG(ERROR) << "the database " << path << " is "
                        << openFault(ZVT::platform::kCurrentFolder, path.c_str(), error);
    return nullptr;
  }
  if (const std::string fault = folderFault(db->root_fd_.get()); !fault.empty()) {
    CRASHPAD_LOG(ERROR) << "the database " << path << " is " << fault;
    return nullptr;
  }
  // The loop below creates missing parts, so without this check a private folder that is no
  // database would be turned into one. An entry named reports marks a database; missing new or
  // trash folders are still added.
  if (!create) {
    struct stat st;
    if (::fstatat(db->root_fd_.get(), kReportsFolder, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return nullptr;
  }
  // Each part is opened without following a link and held open from here
  // on, so a part swapped for a link later is never followed either.
  const std::pair<const char*, ScopedFd*> parts[] = {{kNewFolder, &db->new_fd_},
                                                     {kReportsFolder, &db->reports_fd_},
                                                     {kTrashFolder, &db->trash_fd_}};
  for (const auto& [name, fd] : parts) {
    *fd = internal::OpenOrCreateDirectory(db->root_fd_.get(), name);
    // errno is read right after the failed open and passed by value, so the fstatat inside
    // openFault cannot disturb it.
    const std::string fault =
        *fd ? folderFault(fd->get()) : openFault(db->root_fd_.get(), name, errno);
    if (!fault.empty()) {
      CRASHPAD_LOG(ERROR) << "the database " << path << " is not safe: " << path << "/" << name
                          << " is " << fault;
      return nullptr;
    }
  }
  if (!db->settings_.Initialize(db->root_fd_.get())) return nullptr;
  return db;
}

std::string CrashReportDatabase::reportPath(const UUID& uuid) const {
  return path_ + "/" + kReportsFolder + "/" + uuid.ToString();
}

// --- Writing new reports ---------------------------------------------------

CrashReportDatabase::OperationStatus CrashReportDatabase::PrepareNewCrashReport(
    std::unique_ptr<NewReport>* report) {
  // Until this is handed over through the report parameter, an early return destroys it, and its
  // destructor removes the folder once new_fd_ is set.
  std::unique_ptr<NewReport> result(new NewReport);
  result->uuid_ = UUID::GenerateRandom();
  const std::string name = result->uuid_.ToString();
  // mkdirat fails on an existing name, so a report can never be written into another one's folder.
  if (::mkdirat(new_fd_.get(), name.c_str(), 0700) != 0) {
    CRASHPAD_LOG(ERROR) << "cannot create a new report: " << std::strerror(errno);
    return kFileSystemError;
  }
  // The report gets its own duplicate of the handle, so its destructor can remove the folder
  // without reaching back into the database object. The duplicate is close-on-exec as well.
  result->new_fd_.reset(::fcntl(new_fd_.get(), F_DUPFD_CLOEXEC, 0));
  result->report_fd_ = internal::OpenDirectory(new_fd_.get(), name);
  result->writer_ = std::make_unique<FileWriter>();
  if (!result->new_fd_ || !result->report_fd_ ||
      !result->writer_->CreateAt(result->report_fd_.get(), minidumpName(result->uuid_))) {
    CRASHPAD_LOG(ERROR) << "cannot create a new report: " << std::strerror(errno);
    // The destructor needs new_fd_ to clean up; when duplicating it failed, the folder is removed
    // here through the database's own handle.
    if (!result->new_fd_) internal::RemoveTree(new_fd_.get(), name);
    return kFileSystemError;
  }
  *report = std::move(result);
  return kNoError;
}

// Takes ownership, so a return on failure destroys the report while finished_ is still false, and
// its destructor removes the folder from new/. A null report gives kReportNotFound.
CrashReportDatabase::OperationStatus CrashReportDatabase::FinishedWritingCrashReport(
    std::unique_ptr<NewReport> report, UUID* uuid) {
  if (!report) return kReportNotFound;
  internal::RunStepHook("finish.begin");
  ReportMetadata metadata;
  metadata.uuid = report->uuid_;
  metadata.state = ReportState::kPending;
  metadata.creation_time = ::time(nullptr);

  // Syncs before measuring and closing, and adds each file to the total: a minidump of 1000 bytes
  // with attachments of 200 and 300 gives a total_size of 1500.
  auto flush = [&metadata](FileWriter* writer) {
    struct stat st;
    if (!writer->Sync() || ::fstat(writer->fd(), &st) != 0) return false;
    metadata.total_size += static_cast<uint64_t>(st.st_size);
    writer->Close();
    return true;
  };
  bool ok = flush(report->writer_.get());
  for (auto& [name, writer] : report->attachments_) {
    // After the first failure the remaining writers are not flushed; the destructor closes them.
    // Names are still collected, but with ok false no metadata is written.
    ok = ok && flush(writer.get());
    metadata.attachments.push_back(name);
  }
  // Syncing a file does not make its name durable; that takes a sync of the folder holding it. The
  // report's own folder is flushed with the metadata below.
  if (ok && !report->attachments_.empty()) {
    const ScopedFd folder = internal::OpenDirectory(report->report_fd_.get(), kAttachmentsFolder);
    ok = folder && internal::SyncDirectory(folder.get());
  }
  internal::RunStepHook("finish.flushed");
  // The lock file has to exist before the rename, since lockReport opens it without O_CREAT and
  // treats a report lacking it as damaged.
  if (ok) {
    ok = ZVT::platform::openOwnerOnlyAt(report->report_fd_.get(), kLockFile,
                                        ZVT::platform::CreateMode::kExclusive)
             .valid();
  }
  // Writing the metadata also flushes the report's folder, with the names of
  // the minidump and the lock file in it.
  ok = ok && internal::WriteFileAtomically(report->report_fd_.get(), kMetadataFile,
                                           internal::SerializeReportMetadata(metadata));
  internal::RunStepHook("finish.before_rename");
  const std::string name = report->uuid_.ToString();
  // This rename is the moment the report becomes visible to listings. Both names are relative to
  // held folder handles, so it works on the folders that open() checked.
  if (!ok || ::renameat(new_fd_.get(), name.c_str(), reports_fd_.get(), name.c_str()) != 0) {
    CRASHPAD_LOG(ERROR) << "cannot finish report " << name << ": " << std::strerror(errno);
    return kFileSystemError;
  }
  // Set only after the rename succeeded; set earlier, a failure would leave the folder behind in
  // new/.
  report->finished_ = true;
  internal::RunStepHook("finish.renamed");
  // The rename changed two folders, so both are synced. The results do not alter the answer,
  // because the report is already in place.
  internal::SyncDirectory(reports_fd_.get());
  internal::SyncDirectory(new_fd_.get());
  *uuid = report->uuid_;
  return kNoError;
}

// --- Reading ---------------------------------------------------------------

CrashReportDatabase::OperationStatus CrashReportDatabase::readReport(int report_fd,
                                                                     const UUID& uuid,
                                                                     Report* report,
                                                                     void* metadata_out) {
  // The checks form one chain in which the first failure sets error, and a non-empty error is the
  // single sign of failure. Comparing the UUID catches a metadata file that belongs under another
  // folder name, and the minidump must be a regular file, not a link.
  std::string text;
  std::string error;
  ReportMetadata metadata;
  struct stat st;
  if (!internal::ReadFileAt(report_fd, kMetadataFile, internal::kMaxRecordFileSize, &text)) {
    error = std::string("cannot read its metadata: ") + std::strerror(errno);
  } else if (!internal::ParseReportMetadata(text, &metadata, &error)) {
    error = "bad metadata: " + error;
  } else if (metadata.uuid != uuid) {
    error = "metadata of another report";
  } else if (::fstatat(report_fd, minidumpName(uuid).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
             !S_ISREG(st.st_mode)) {
    error = "no minidump";
  }
  if (!error.empty()) {
    CRASHPAD_LOG(WARNING) << "skipping report " << uuid.ToString() << " in " << path_ << ": "
                          << error;
    return kDatabaseError;
  }
  // Either output may be null: changeLocked wants only the metadata, listings only the report. On
  // failure neither is touched.
  if (report != nullptr) {
    report->uuid = uuid;
    report->file_path = reportPath(uuid) + "/" + minidumpName(uuid);
    report->id = metadata.id;
    report->creation_time = static_cast<time_t>(metadata.creation_time);
    report->uploaded = metadata.uploaded;
    report->last_upload_attempt_time = static_cast<time_t>(metadata.last_upload_attempt_time);
    report->upload_attempts = metadata.upload_attempts;
    report->upload_explicitly_requested = metadata.upload_explicitly_requested;
    report->skip_reason.reset();
    if (metadata.skip_reason) report->skip_reason = CrashSkippedReason(*metadata.skip_reason);
    report->total_size = metadata.total_size;
    report->completed = metadata.state == ReportState::kCompleted;
    report->attachment_names = metadata.attachments;
  }
  // metadata_out must point to a ReportMetadata, since the cast cannot check it. The move comes
  // last because the report above copies from the same object.
  if (metadata_out != nullptr) *static_cast<ReportMetadata*>(metadata_out) = std::move(metadata);
  return kNoError;
}

CrashReportDatabase::OperationStatus CrashReportDatabase::LookUpCrashReport(const UUID& uuid,
                                                                            Report* report) {
  const ScopedFd fd = internal::OpenDirectory(reports_fd_.get(), uuid.ToString());
  // errno still belongs to the failed open here. A missing entry, or one that is not a folder,
  // counts as no report; other causes are reported as file-system trouble.
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? kReportNotFound : kFileSystemError;
  return readReport(fd.get(), uuid, report, nullptr);
}

CrashReportDatabase::OperationStatus CrashReportDatabase::listReports(
    bool completed, std::vector<Report>* reports) {
  reports->clear();
  struct stat st;
  // Gives an unusable folder handle an error status instead of an empty list; the stat data itself
  // is not used.
  if (::fstat(reports_fd_.get(), &st) != 0) return kFileSystemError;
  for (const std::string& name : internal::DirectoryEntries(reports_fd_.get())) {
    UUID uuid;
    if (!parseReportName(name, &uuid)) continue;
    const ScopedFd fd = internal::OpenDirectory(reports_fd_.get(), name);
    if (!fd) continue;  // removed meanwhile
    Report report;
    const OperationStatus status = readReport(fd.get(), uuid, &report, nullptr);
    if (status == kNoError && report.completed == completed) reports->push_back(std::move(report));
  }
  // Creation times are whole seconds, so two reports may share one; comparing UUIDs then keeps the
  // order the same from one listing to the next.
  std::sort(reports->begin(), reports->end(), [](const Report& a, const Report& b) {
    if (a.creation_time != b.creation_time) return a.creation_time < b.creation_time;
    return a.uuid < b.uuid;
  });
  return kNoError;
}

CrashReportDatabase::OperationStatus CrashReportDatabase::GetPendingReports(
    std::vector<Report>* reports) {
  return listReports(false, reports);
}

CrashReportDatabase::OperationStatus CrashReportDatabase::GetCompletedReports(
    std::vector<Report>* reports) {
  return listReports(true, reports);
}

// --- Locked changes --------------------------------------------------------

CrashReportDatabase::OperationStatus CrashReportDatabase::lockReport(const UUID& uuid, bool wait,
                                                                     ScopedFd* report_fd,
                                                                     ScopedFd* lock_fd) {
  const std::string name = uuid.ToString();
  ScopedFd folder = internal::OpenDirectory(reports_fd_.get(), name);
  if (!folder) return errno == ENOENT || errno == ENOTDIR ? kReportNotFound : kFileSystemError;
  ScopedFd lock(retryOnEintr(
      [&] { return ::openat(folder.get(), kLockFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC); }));
  if (!lock) {
    const OperationStatus status = errno == ENOENT ? kDatabaseError : kFileSystemError;
    if (status == kDatabaseError) CRASHPAD_LOG(WARNING) << "report " << name << " has no lock file";
    return status;
  }
  // Tries first and sleeps after, so a free lock costs no delay. With a limit of 500 and a step of
  // 10, a waiting caller makes 51 tries, at 0, 10, ... 500 ms, before kBusyError; one that does
  // not wait makes a single try.
  for (int waited = 0;; waited += kLockPollMillis) {
    if (retryOnEintr([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) == 0) break;
    if (errno != EWOULDBLOCK) return kFileSystemError;
    if (!wait || waited >= kLockWaitMillis) return kBusyError;
    ::usleep(kLockPollMillis * 1000);
  }
  // The report may have been removed while this waited for its lock.
  struct stat held;
  struct stat current;
  // The open handle follows a folder renamed into trash/, so fstat and flock succeed on a deleted
  // report too. Only looking the name up again under reports/ tells: it must still lead to the
  // same inode on the same device.
  if (::fstat(folder.get(), &held) != 0 ||
      ::fstatat(reports_fd_.get(), name.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_ino != current.st_ino || held.st_dev != current.st_dev) {
    return kReportNotFound;
  }
  *report_fd = std::move(folder);
  *lock_fd = std::move(lock);
  return kNoError;
}

// The caller must hold the report's lock. The metadata is read afresh under it, so a change made
// before the lock was gained is not overwritten. A callback that returns anything but kNoError
// cancels the change, and the file stays as it was.
template <typename F>
CrashReportDatabase::OperationStatus CrashReportDatabase::changeLocked(int report_fd,
                                                                       const UUID& uuid,
                                                                       F&& change) {
  ReportMetadata metadata;
  OperationStatus status = readReport(report_fd, uuid, nullptr, &metadata);
  if (status != kNoError) return status;
  status = change(metadata);
  if (status != kNoError) return status;
  if (!internal::WriteFileAtomically(report_fd, kMetadataFile,
                                     internal::SerializeReportMetadata(metadata))) {
    CRASHPAD_LOG(ERROR) << "cannot update report " << uuid.ToString() << ": "
                        << std::strerror(errno);
    return kFileSystemError;
  }
  return kNoError;
}

// Both handles live until the rewrite is done, so the lock covers the whole read, change and
// write. lock_fd is declared second and therefore closes first.
template <typename F>
CrashReportDatabase::OperationStatus CrashReportDatabase::changeReport(const UUID& uuid,
                                                                       F&& change) {
  ScopedFd report_fd;
  ScopedFd lock_fd;
  const OperationStatus status = lockReport(uuid, true, &report_fd, &lock_fd);
  if (status != kNoError) return status;
  return changeLocked(report_fd.get(), uuid, std::forward<F>(change));
}

CrashReportDatabase::OperationStatus CrashReportDatabase::GetReportForUploading(
    const UUID& uuid, std::unique_ptr<const UploadReport>* report, bool record_attempt) {
  std::unique_ptr<UploadReport> result(new UploadReport);
  // Does not wait: a held lock usually means another taker is uploading, which may last far longer
  // than a short wait. The handles go straight into the result, so each early return below
  // releases the lock.
  OperationStatus status = lockReport(uuid, false, &result->report_fd_, &result->lock_fd_);
  if (status != kNoError) return status;
  ReportMetadata metadata;
  status = readReport(result->report_fd_.get(), uuid, result.get(), &metadata);
  if (status != kNoError) return status;
  // Checked under the lock, because another process may have completed the report after the caller
  // listed it as pending.
  if (metadata.state != ReportState::kPending) return kReportNotFound;

  result->reader_ = std::make_unique<FileReader>();
  if (!result->reader_->OpenAt(result->report_fd_.get(), minidumpName(uuid))) {
    CRASHPAD_LOG(ERROR) << "cannot open the minidump of " << uuid.ToString() << ": "
                        << std::strerror(errno);
    return kFileSystemError;
  }
  if (!metadata.attachments.empty()) {
    const ScopedFd folder = internal::OpenDirectory(result->report_fd_.get(), kAttachmentsFolder);
    for (const std::string& name : metadata.attachments) {
      auto reader = std::make_unique<FileReader>();
      if (!folder || !reader->OpenAt(folder.get(), name)) {
        CRASHPAD_LOG(ERROR) << "cannot open attachment " << name << " of " << uuid.ToString();
        return kFileSystemError;
      }
      // The map holds bare pointers for callers; attachment_readers_ owns the readers. Moving the
      // unique_ptr on the next line does not move the reader, so the pointer stays valid.
      result->attachment_map_[name] = reader.get();
      result->attachment_readers_.push_back(std::move(reader));
    }
  }
  if (record_attempt) {
    const time_t now = ::time(nullptr);
    // Uses changeLocked since the lock is already held. changeReport would open the lock file
    // again, and flock treats separate opens as rivals even within one process, so it would end in
    // kBusyError.
    status = changeLocked(result->report_fd_.get(), uuid, [now](ReportMetadata& m) {
      ++m.upload_attempts;
      m.last_upload_attempt_time = now;
      return kNoError;
    });
    if (status != kNoError) return status;
    // The result was filled before the attempt was counted, so its copy is brought in line: with 2
    // attempts stored, both the file and the result now say 3.
    ++result->upload_attempts;
    result->last_upload_attempt_time = now;
    result->attempt_recorded_ = true;
    if (!settings_.SetLastUploadAttemptTime(now)) return kDatabaseError;
  }
  *report = std::move(result);
  return kNoError;
}

CrashReportDatabase::OperationStatus CrashReportDatabase::RecordUploadComplete(
    std::unique_ptr<const UploadReport> report, const std::string& id) {
  if (!report) return kReportNotFound;
  const time_t now = ::time(nullptr);
  // An attempt is counted once, either when the report was taken or here; counting it in both
  // places would turn one upload into two.
  const bool count_attempt = !report->attempt_recorded_;
  const OperationStatus status =
      changeLocked(report->report_fd_.get(), report->uuid, [&](ReportMetadata& m) {
        // Nothing is written unless the report is still pending, so a completed report keeps its
        // first outcome.
        if (m.state != ReportState::kPending) return kReportNotFound;
        m.state = ReportState::kCompleted;
        m.uploaded = true;
        m.id = id.substr(0, internal::kMaxReportIdSize);
        m.skip_reason.reset();
        if (count_attempt) {
          ++m.upload_attempts;
          m.last_upload_attempt_time = now;
        }
        return kNoError;
      });
  // The settings follow only after the report's own change was written. The returned status speaks
  // for the report alone.
  if (status == kNoError && count_attempt) settings_.SetLastUploadAttemptTime(now);
  return status;
}

namespace {
// Builds the callback shared by both forms of SkipReportUpload. The reason is captured by value
// because the callback runs after this function has returned.
auto skipChange(CrashSkippedReason reason) {
  return [reason](ReportMetadata& m) {
    if (m.state != ReportState::kPending) return CrashReportDatabase::kReportNotFound;
    m.state = ReportState::kCompleted;
    m.skip_reason = static_cast<int32_t>(reason);
    return CrashReportDatabase::kNoError;
  };
}
}  // namespace

CrashReportDatabase::OperationStatus CrashReportDatabase::SkipReportUpload(
    const UUID& uuid, CrashSkippedReason reason) {
  return changeReport(uuid, skipChange(reason));
}

// The lock travels with the report argument, which is destroyed after changeLocked returns, so the
// lock is held until the new metadata is in place.
CrashReportDatabase::OperationStatus CrashReportDatabase::SkipReportUpload(
    std::unique_ptr<const UploadReport> report, CrashSkippedReason reason) {
  if (!report) return kReportNotFound;
  return changeLocked(report->report_fd_.get(), report->uuid, skipChange(reason));
}

CrashReportDatabase::OperationStatus CrashReportDatabase::RequestUpload(const UUID& uuid) {
  return changeReport(uuid, [](ReportMetadata& m) {
    // Tested before anything is altered. A skipped report is completed but not uploaded, so it
    // passes and returns to pending with its old skip reason cleared.
    if (m.uploaded) return kCannotRequestUpload;
    m.state = ReportState::kPending;
    m.upload_explicitly_requested = true;
    m.skip_reason.reset();
    return kNoError;
  });
}

CrashReportDatabase::OperationStatus CrashReportDatabase::DeleteReport(const UUID& uuid) {
  ScopedFd report_fd;
  ScopedFd lock_fd;
  const OperationStatus status = lockReport(uuid, true, &report_fd, &lock_fd);
  if (status != kNoError) return status;
  const std::string name = uuid.ToString();
  // The random suffix keeps the move from colliding with an earlier leftover of the same report in
  // trash/.
  const std::string trash_name = name + internal::RandomFileSuffix();
  internal::RunStepHook("delete.locked");
  // Holding the lock here means no upload has the report. After the rename, a caller that was
  // waiting for the lock gets it and finds in lockReport that the name is gone.
  const bool moved =
      ::renameat(reports_fd_.get(), name.c_str(), trash_fd_.get(), trash_name.c_str()) == 0;
  // Kept for the log line, as closing the two handles may change errno.
  const int saved = errno;
  // The lock goes with the move, before the report's files do.
  lock_fd.reset();
  report_fd.reset();
  if (!moved) {
    CRASHPAD_LOG(ERROR) << "cannot remove report " << name << ": " << std::strerror(saved);
    return kFileSystemError;
  }
  internal::SyncDirectory(reports_fd_.get());
  internal::SyncDirectory(trash_fd_.get());
  internal::RunStepHook("delete.renamed");
  // The report is gone for readers once the rename is done, so a partial removal does not count as
  // failure; CleanDatabase clears the rest.
  internal::RemoveTree(trash_fd_.get(), trash_name);
  return kNoError;
}

// --- Cleaning --------------------------------------------------------------

int CrashReportDatabase::CleanDatabase(time_t lockfile_ttl) {
  int removed = 0;
  // An entry is stale when its time is at or before this limit: with the clock at 1000 and a ttl
  // of 60 the limit is 940, so 940 is removed and 941 stays.
  const time_t limit = ::time(nullptr) - lockfile_ttl;
  auto removeStaleTemporaries = [&](int folder_fd) {
    for (const std::string& name : internal::DirectoryEntries(folder_fd)) {
      // rfind with position 0 tests for the prefix only at the start of the name. The age check
      // spares temporaries a running write may still be about to rename into place.
      if (name.rfind(internal::kTemporaryPrefix, 0) == 0 &&
          modificationTime(folder_fd, name) <= limit && ::unlinkat(folder_fd, name.c_str(), 0) == 0)
        ++removed;
    }
  };

  for (const std::string& name : internal::DirectoryEntries(new_fd_.get())) {
    time_t newest = modificationTime(new_fd_.get(), name);
    UUID uuid;
    if (parseReportName(name, &uuid)) {
      // Writing to a file updates the file's time, not its folder's, so a long-running dump would
      // look stale by the folder alone. The newer of the two decides.
      if (const ScopedFd fd = internal::OpenDirectory(new_fd_.get(), name))
        newest = std::max(newest, modificationTime(fd.get(), minidumpName(uuid)));
    }
    if (newest <= limit && internal::RemoveTree(new_fd_.get(), name)) ++removed;
  }
  // No age check here: whatever is in trash/ has already left reports/, and nothing reads it
  // again.
  for (const std::string& name : internal::DirectoryEntries(trash_fd_.get()))
    if (internal::RemoveTree(trash_fd_.get(), name)) ++removed;
  removeStaleTemporaries(root_fd_.get());
  for (const std::string& name : internal::DirectoryEntries(reports_fd_.get())) {
    UUID uuid;
    if (!parseReportName(name, &uuid)) continue;
    // A report removed since the names were read simply fails to open and is passed over. Only
    // temporaries inside it are touched, so no report lock is taken.
    if (const ScopedFd fd = internal::OpenDirectory(reports_fd_.get(), name))
      removeStaleTemporaries(fd.get());
  }
  return removed;
}

}  // namespace crashpad
