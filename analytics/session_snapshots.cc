/*
 * Copies a session's storage file into the local storage folder and notes the play session's id in
 * the kPendingErrors map of the storage it came from. A later pass takes the map's first entry,
 * loads the copy as a storage of its own and hands it to the caller's handlers. Files and entries
 * can part ways, since the sweep for old files goes by age and never looks at a map, so the pass
 * drops entries whose file is gone. Changes to the map are made on a copy, written back whole and
 * flushed. The last functions sort relaunch delays into buckets and send them as telemetry.
 */
#include "analytics/session_snapshots.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/mem_prof_storage.h"
#include "analytics/session_history.h"
#include "base/data/file_system.h"
#include "base/data/file_util.h"
#include "base/flags/flog.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/system_util.h"
#include "base/runtime/time.h"

namespace ZVT::SessionSnapshots {

namespace CST = ClientSessionTracker;

namespace {

constexpr auto kWarning = FLog::LogSeverity::Warning;

const Telemetry::CounterConfig kRelaunchCounter = {
    {"user_initiated_relaunch_counter", "default", nullptr}};
const Telemetry::EventConfig<Telemetry::EventIngest> kRelaunchEvent = {
    {"user_initiated_relaunch", "default", nullptr}};

// Returns a copy: edits to it reach the storage only through setValueInStorage.
ClientSessionMapFieldContainer pendingErrors(const Storage& storage) {
  return CST::getValueFromStorage(*storage, CST::kPendingErrors);
}

// Writes `bytes` as the owner-only file `target`: a new temporary beside it
// (never through a link), renamed over the target, so that a reader sees the
// old snapshot or the whole new one.
bool writeOwnerOnly(const std::string& target, const std::string& bytes) {
  // The process id keeps two processes that write the same snapshot from sharing a temporary.
  const std::string temporary = target + ".tmp" + std::to_string(SystemUtil::getProcessId());
  // A leftover from an earlier process with the same id would make the exclusive creation fail.
  FileSystem::removeIfExists(temporary);
  std::FILE* file = createFileExclusive(temporary);
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Buffered bytes may reach the disk only on closing, so a failed close counts as a failed write.
  const bool closed = std::fclose(file) == 0;
  FileSystem::ErrorCode error;
  if (written && closed) FileSystem::rename(temporary, target, error);
  if (!written || !closed || error) {
    FileSystem::removeIfExists(temporary);
    return false;
  }
  return true;
}

}  // namespace

// Letters, digits and hyphens only, so a file name built from the id can hold no slash or dot that
// would lead out of the folder.
bool isValidSnapshotId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool valid =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!valid) return false;
  }
  return true;
}

std::string snapshotFileName(std::string_view id) {
  return std::string(kSnapshotFilePrefix) + std::string(id) + ".json";
}

// Ends in a slash unless it is empty. Callers must check for empty, or the bare file name would
// become a path relative to the working directory.
std::string localStorageDirectory() {
  std::string folder =
      FileSystem::getUserDirectory(true, FileSystem::kUserDirectoryData, "LocalStorage");
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

void createMemorySnapshot(const Storage& storage, std::string_view playSessionId) {
  if (!storage || playSessionId.empty()) return;
  if (!isValidSnapshotId(playSessionId)) {
    FLOG_FMT(FLog::InferredCrash, kWarning,
             "[FLog::InferredCrash] Failed to create snapshot file for playSessionId {}",
             playSessionId);
    return;
  }
  ClientSessionMapFieldContainer pending = pendingErrors(storage);
  const int32_t limit = FInt::SessionTrackingMaxErrorSnapshots.get();
  const size_t entries = pending.getMap().size();
  // At the limit even an id that already has an entry is turned away, and a limit of 0 or less
  // allows no snapshots.
  if (static_cast<int64_t>(entries) >= limit) {
    FLOG_FMT(FLog::InferredCrash, kWarning,
             "[FLog::InferredCrash] Snapshot limit reached ({}/{}), skipping snapshot for "
             "playSessionId {}",
             entries, limit, playSessionId);
    return;
  }
  // The copy is read from the file, so values still in memory have to be written out first. The
  // new entry is added only afterwards and is therefore not in the copy.
  storage->flushBlocking();
  const std::string source = MemProfStorage::getFilePathForProcess(storage->getProcessId());
  const std::string name = snapshotFileName(playSessionId);
  const std::string folder = localStorageDirectory();
  const std::optional<std::string> bytes = tryReadFile(source);
  if (folder.empty() || !bytes || !writeOwnerOnly(folder + name, *bytes))
    FLOG_FMT(FLog::InferredCrash, kWarning,
             "[FLog::InferredCrash] Failed to create snapshot file for playSessionId {}",
             playSessionId);
  // The entry is stored even if the copy failed; processPendingSnapshot finds no file for it later
  // and drops it.
  CST::setMapValue(pending, playSessionId, name, true);
  CST::setValueInStorage(*storage, CST::kPendingErrors, pending);
  storage->flushBlocking();
}

// The entry goes first and is flushed before the file is touched. If the process ends in between,
// what remains is a file without an entry, which the sweep by age can remove.
void removeSnapshotEntry(const Storage& storage, std::string_view playSessionId) {
  if (!storage) return;
  ClientSessionMapFieldContainer pending = pendingErrors(storage);
  pending.getMap().erase(std::string(playSessionId));
  CST::setValueInStorage(*storage, CST::kPendingErrors, pending);
  storage->flushBlocking();
  if (!isValidSnapshotId(playSessionId)) return;  // never a path from an id like that
  const std::string folder = localStorageDirectory();
  if (folder.empty()) return;
  const std::string name = snapshotFileName(playSessionId);
  FileSystem::ErrorCode error;
  FileSystem::remove(folder + name, error);
  if (error)
    FLOG_FMT(FLog::InferredCrash, kWarning,
             "[FLog::InferredCrash] Failed to remove snapshot file {}: {}", name, error.message());
}

void cleanupStaleSnapshots() {
  const std::string folder = localStorageDirectory();
  if (folder.empty()) return;
  std::vector<FileSystem::DirectoryEntry> entries;
  try {
    FileSystem::listDirectoryFiles(folder, &entries);
  } catch (const std::exception& e) {
    FLOG_FMT(FLog::InferredCrash, kWarning, "[FLog::InferredCrash] Snapshot cleanup failed: {}",
             e.what());
    return;
  }
  const int64_t cutoff = Time::nowUnixSeconds() - kStaleSnapshotSeconds;
  for (const FileSystem::DirectoryEntry& entry : entries) {
    const std::string name = FileSystem::Path(entry.path).filename().string();
    // Temporaries that writeOwnerOnly left behind begin with the same prefix, so they are swept up
    // too.
    if (name.size() <= 15 || !name.starts_with(kSnapshotFilePrefix)) continue;
    if (entry.lastWriteTime >= cutoff) continue;
    FileSystem::ErrorCode error;
    FileSystem::remove(entry.path, error);
    // A file that cannot be removed is logged and the sweep goes on with the next.
    if (error)
      FLOG_FMT(FLog::InferredCrash, kWarning,
               "[FLog::InferredCrash] Failed to remove stale snapshot {}: {}", name,
               error.message());
  }
}

// True means a load was started and settled will follow if it is set; false means nothing is under
// way. Starting a load leaves the entry in the map, so removing it is up to whoever handles the
// retry.
bool processPendingSnapshot(const Storage& storage, const PendingSnapshotHandlers& handlers) {
  if (!storage) return false;
  const auto retire = [&] {
    if (pendingErrors(storage).getMap().empty() && handlers.retire) handlers.retire(storage);
  };
  // Each further round has removed an entry whose file is missing, so the map shrinks until a file
  // is found or nothing is left.
  for (;;) {
    const ClientSessionMapFieldContainer pending = pendingErrors(storage);
    if (pending.getMap().empty()) return false;
    // These refer into the local copy, so the id stays valid while removeSnapshotEntry edits a
    // copy of its own.
    const auto& [id, stored] = *pending.getMap().begin();
    if (SessionHistory::unquote(stored).empty()) {
      removeSnapshotEntry(storage, id);
      retire();
      return false;
    }
    // The path comes from a valid id alone, never from the stored name.
    const std::string folder = localStorageDirectory();
    const std::string path = folder + snapshotFileName(id);
    FileSystem::ErrorCode error;
    if (isValidSnapshotId(id) && !folder.empty() && FileSystem::isRegularFile(path, error)) {
      const std::shared_ptr<MemProfStorage> snapshot = MemProfStorage::createWithPath(path);
      // Copied because the callback may run after this function has returned, when the caller's
      // handlers may be gone.
      const auto retry = handlers.retry;
      const auto settled = handlers.settled;
      // Capturing the snapshot keeps it alive until the load is done. The callback calls retry
      // only after a successful load, but settled in both cases.
      snapshot->whenLoaded([snapshot, storage, id = id, retry, settled](bool loaded) {
        if (loaded && retry) retry(snapshot, storage, id);
        if (settled) settled();
      });
      return true;
    }
    FLOG_FMT(FLog::InferredCrash, kWarning,
             "[FLog::InferredCrash] Snapshot file missing for playSessionId {}, removing stale "
             "entry",
             id);
    removeSnapshotEntry(storage, id);
    if (pendingErrors(storage).getMap().empty()) {
      retire();
      return false;
    }
  }
}

// Upper bounds are inclusive. For a reference of 1000, a sync at 990 gives le_10s, 989 gives
// 10s_to_60s and 939 gives gt_60s; a sync at 1000 or later, or at 0 or below, is invalid.
std::string relaunchBucket(int64_t reference, int64_t syncTime) {
  if (syncTime <= 0 || syncTime >= reference) return "invalid";
  const int64_t distance = reference - syncTime;
  if (distance <= 10) return "le_10s";
  if (distance <= 60) return "10s_to_60s";
  return "gt_60s";
}

void sendRelaunchEvents(int64_t reference, const std::vector<int64_t>& syncTimes) {
  for (const int64_t syncTime : syncTimes) {
    const std::string bucket = relaunchBucket(reference, syncTime);
    // The counter and the event are created separately, and either may be missing without holding
    // back the other.
    if (auto counter = Telemetry::ZorvatTelemetryFactory::create(kRelaunchCounter)) {
      counter->addField("time_to_relaunch", std::string_view(bucket));
      counter->setSendType(1);
      counter->send();
    }
    if (auto event = Telemetry::ZorvatTelemetryFactory::create(kRelaunchEvent)) {
      event->addField("time_to_relaunch", std::string_view(bucket));
      event->setSendType(1);
      event->send();
    }
    FLOG_FMT(FLog::Output, FLog::LogSeverity::Info,
             "[FLog::Output] Sending User Initiated Launch. time_to_relaunch={}", bucket);
  }
}

}  // namespace ZVT::SessionSnapshots
