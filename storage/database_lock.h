// Who has the content store's database files of a folder open. Every
// process that opens them holds a shared lock on a file beside them for as
// long as it does; the files are moved aside or removed only under the
// exclusive lock, which is refused while another process holds its shared
// one. The lock file itself is never removed: a new one would lock nothing
// that the processes holding the old one see.
#pragma once

#include <functional>
#include <string>

#include "platform/fd.h"

namespace ZVT::ZvtStorage {

// The lock file's name beside the database.
inline constexpr const char* kDatabaseLockFileName = "zvt-storage.db.lock";

class DatabaseUseLock {
 public:
  // Opens (making the folder and the file when missing) the lock file of
  // `directory` and takes the shared lock, trying again for up to
  // `timeoutSeconds` while another process holds the exclusive one.
  DatabaseUseLock(const std::string& directory, double timeoutSeconds);
  DatabaseUseLock(const DatabaseUseLock&) = delete;
  DatabaseUseLock& operator=(const DatabaseUseLock&) = delete;

  bool held() const { return held_; }
  // Runs `work` under the exclusive lock and returns true, when no other
  // process holds the files; false, without running it, when another does
  // or the shared lock is not held. The lock is shared again afterwards.
  bool whileAlone(const std::function<void()>& work);

 private:
  platform::ScopedFd fd_;
  bool held_ = false;
};

// Moves the database and its side files in `directory` aside, each to its
// name with ".corrupt" after the database's part ("zvt-storage.db.corrupt",
// "zvt-storage.db.corrupt-wal", ...), replacing an earlier such copy. True
// when no database file is left at its name.
bool moveDatabaseFilesAside(const std::string& directory);

}  // namespace ZVT::ZvtStorage
