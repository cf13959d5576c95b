/*
 * Keeps the settings in one record file and goes back to that file on each call instead of caching
 * values, so that changes made through another handle or process are seen. Getters go through
 * read(), which takes no lock because the file is replaced as a whole. Setters go through
 * update(), which holds the lock from reading to writing. Until Initialize() has stored a folder
 * descriptor, both paths return false.
 */
#include "crashreport/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include "crashreport/file_io.h"
#include "crashreport/logging.h"
#include "platform/files/file_open.h"

namespace crashpad {
namespace {

// An exclusive flock on the settings lock file for the life of the object.
class SettingsLock {
 public:
  // Waits without a time limit until the lock is free. If locking fails the descriptor is dropped,
  // so held() is true only when both the open and the lock succeeded. Closing the descriptor
  // releases the lock, so there is no explicit unlock.
  explicit SettingsLock(int database_fd)
      : fd_(ZVT::platform::openOwnerOnlyAt(database_fd, Settings::kLockFileName,
                                           ZVT::platform::CreateMode::kKeep)) {
    if (fd_ && ZVT::platform::retryOnEintr([&] { return ::flock(fd_.get(), LOCK_EX); }) != 0)
      fd_.reset();
  }
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
  bool held() const { return fd_.valid(); }

 private:
  ZVT::platform::ScopedFd fd_;
};

internal::SettingsData freshSettings() {
  internal::SettingsData data;
  data.client_id = UUID::GenerateRandom();
  return data;
}

}  // namespace

bool Settings::Initialize(int database_fd) {
  // The duplicate stays usable after the caller closes its own descriptor, and close-on-exec keeps
  // it out of programs started later.
  database_fd_.reset(::fcntl(database_fd, F_DUPFD_CLOEXEC, 0));
  if (!database_fd_) return false;
  // Held over both the check and the write: when two processes open a new database at once, the
  // second finds the first one's file instead of replacing its client id.
  SettingsLock lock(database_fd_.get());
  if (!lock.held()) {
    CRASHPAD_LOG(ERROR) << "cannot lock the database settings: " << std::strerror(errno);
    return false;
  }
  // Only whether the file can be read matters here; the text is not parsed.
  std::string text;
  if (internal::ReadFileAt(database_fd_.get(), kFileName, internal::kMaxRecordFileSize, &text))
    return true;
  if (errno != ENOENT) return true;  // read() reports what is wrong with it
  if (!internal::WriteFileAtomically(database_fd_.get(), kFileName,
                                     internal::SerializeSettings(freshSettings()))) {
    CRASHPAD_LOG(ERROR) << "cannot write the database settings: " << std::strerror(errno);
    return false;
  }
  return true;
}

bool Settings::read(internal::SettingsData* data) {
  if (!database_fd_) return false;
  std::string text;
  if (!internal::ReadFileAt(database_fd_.get(), kFileName, internal::kMaxRecordFileSize, &text)) {
    CRASHPAD_LOG(ERROR) << "cannot read the database settings: " << std::strerror(errno);
    return false;
  }
  std::string error;
  if (!internal::ParseSettings(text, data, &error)) {
    CRASHPAD_LOG(ERROR) << "unreadable database settings: " << error;
    return false;
  }
  return true;
}

template <typename F>
bool Settings::update(F&& change) {
  if (!database_fd_) return false;
  SettingsLock lock(database_fd_.get());
  if (!lock.held()) return false;
  internal::SettingsData data;
  // read() must stay free of locking: flock treats a second open of the lock file as another
  // holder, so it would wait here for the lock this call already has.
  if (!read(&data)) {
    CRASHPAD_LOG(WARNING) << "replacing the database settings with new ones";
    data = freshSettings();
  }
  change(data);
  if (!internal::WriteFileAtomically(database_fd_.get(), kFileName,
                                     internal::SerializeSettings(data))) {
    CRASHPAD_LOG(ERROR) << "cannot write the database settings: " << std::strerror(errno);
    return false;
  }
  return true;
}

bool Settings::GetClientID(UUID* client_id) {
  // Reading into a local keeps the caller's value untouched on failure; the other getters do the
  // same.
  internal::SettingsData data;
  if (!read(&data)) return false;
  *client_id = data.client_id;
  return true;
}

bool Settings::GetUploadsEnabled(bool* enabled) {
  internal::SettingsData data;
  if (!read(&data)) return false;
  *enabled = data.uploads_enabled;
  return true;
}

bool Settings::GetLastUploadAttemptTime(time_t* time) {
  internal::SettingsData data;
  if (!read(&data)) return false;
  *time = static_cast<time_t>(data.last_upload_attempt_time);
  return true;
}

bool Settings::SetUploadsEnabled(bool enabled) {
  return update([enabled](internal::SettingsData& data) { data.uploads_enabled = enabled; });
}

bool Settings::SetLastUploadAttemptTime(time_t time) {
  return update([time](internal::SettingsData& data) { data.last_upload_attempt_time = time; });
}

}  // namespace crashpad
