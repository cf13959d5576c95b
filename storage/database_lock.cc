/*
 * Holds a folder's lock file shared for as long as a DatabaseUseLock lives and, for one callback,
 * exclusively. The constructor either ends with the shared lock or leaves held_ false, and
 * whileAlone refuses to start from that state. moveDatabaseFilesAside takes no lock itself, so it
 * belongs inside the work given to whileAlone.
 */
#include "storage/database_lock.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/data/file_system.h"
#include "base/runtime/time.h"
#include "platform/files/file_open.h"
#include "platform/files/ofd_lock.h"
#include "storage/storage_log.h"
#include "storage/storage_utils.h"

namespace ZVT::ZvtStorage {

DatabaseUseLock::DatabaseUseLock(const std::string& directory, double timeoutSeconds) {
  if (directory.empty() || platform::makePrivateFolders(directory) != 0) return;
  const std::string path = directory + "/" + kDatabaseLockFileName;
  fd_ = platform::openOwnerOnly(path.c_str(), platform::CreateMode::kKeep);
  if (!fd_.valid()) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] DatabaseUseLock cannot open {}: {}", path, errno);
    return;
  }
  // The exclusive lock is held only while files are moved: a bounded wait.
  const double deadline = Time::now() + timeoutSeconds;
  // Pauses double up to a ceiling: 1, 2, 4, 8, 16, 32, then 50 ms.
  double pause = 0.001;
  for (;;) {
    const int rc = platform::lockWholeFile(fd_.get(), false, false);
    if (rc == 0) {
      held_ = true;
      return;
    }
    // Only EAGAIN is worth another try. The clock is read after the attempt, so a timeout of 0
    // still tries once.
    if (rc != EAGAIN || Time::now() >= deadline) {
      ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] DatabaseUseLock cannot lock {}: {}", path, rc);
      return;
    }
    Time::sleep(pause);
    pause = std::min(pause * 2, 0.05);
  }
}

bool DatabaseUseLock::whileAlone(const std::function<void()>& work) {
  if (!held_) return false;
  // Tried once, without the constructor's retries.
  if (platform::lockWholeFile(fd_.get(), true, false) != 0) return false;
  work();
  // Going back to shared is never refused.
  platform::lockWholeFile(fd_.get(), false, false);
  return true;
}

bool moveDatabaseFilesAside(const std::string& directory) {
  if (directory.empty()) return false;
  const FileSystem::Path folder(directory);
  const std::string base = kDatabaseFileName;
  bool moved = true;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const FileSystem::Path from = folder / (base + suffix);
    FileSystem::ErrorCode ec;
    if (!FileSystem::exists(from, ec)) continue;
    FileSystem::rename(from, folder / (base + ".corrupt" + suffix), ec);
    if (ec) {
      ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Cannot move {} aside: {}", from.string(),
                      ec.message());
      // A side file that stays would be taken for the new database's.
      FileSystem::remove(from, ec);
      // ec now holds the removal's outcome, not the rename's. Only the main file, with the empty
      // suffix, decides the result.
      if (ec && *suffix == '\0') moved = false;
    }
  }
  return moved;
}

}  // namespace ZVT::ZvtStorage
