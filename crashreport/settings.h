// The report database's settings: the client id sent with every report,
// whether uploads are enabled, and the time of the last upload attempt.
//
// One small record file in the database folder, replaced atomically; changes
// are read-modify-write under an exclusive lock on a lock file beside it, so
// that processes sharing the database never lose each other's changes.
#pragma once

#include <ctime>
#include <string>

#include "crashreport/report_metadata.h"
#include "crashreport/uuid.h"
#include "platform/fd.h"

namespace crashpad {

class Settings {
 public:
  // The names of the settings file and its lock file in the database folder.
  static constexpr char kFileName[] = "settings";
  static constexpr char kLockFileName[] = "settings.lock";

  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Binds to the database folder (the descriptor is duplicated) and, when no
  // settings exist yet, writes new ones: a random client id, uploads
  // disabled, no upload attempt. False when the folder cannot be used.
  bool Initialize(int database_fd);

  // Each getter is false when the settings cannot be read (logged); the out
  // value is then unchanged.
  bool GetClientID(UUID* client_id);
  bool GetUploadsEnabled(bool* enabled);
  // Seconds since 1970; 0 when no attempt was recorded.
  bool GetLastUploadAttemptTime(time_t* time);

  // Each setter is false when the change could not be stored. Settings that
  // cannot be read are replaced by new ones (with a new client id) that
  // carry the change.
  bool SetUploadsEnabled(bool enabled);
  bool SetLastUploadAttemptTime(time_t time);

 private:
  bool read(internal::SettingsData* data);
  template <typename F>
  bool update(F&& change);

  ZVT::platform::ScopedFd database_fd_;
};

}  // namespace crashpad
