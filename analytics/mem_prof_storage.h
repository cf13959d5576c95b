// The per-process session metric files: one JSON file per client process in
// the user's "LocalStorage" folder, named after the process id, beside the
// lock files that mark a discarded session whose file could not be removed.
//
// ZVT::MemProfStorage is that file as a session metric storage: a local
// storage of the registered session keys whose file carries its process id,
// and which finds, loads and discards the files earlier processes left.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/local_storage.h"
#include "base/data/mapped_file.h"
#include "base/flags/fast_flags.h"

ZVT_DECLARE_FFLAG(FixMemProfStorageEnvironmentPrefix)
ZVT_DECLARE_FINT(SkipReportingOldCrashedSessionsThresholdInSeconds)
ZVT_DECLARE_FINT(MmapForMemProfStorageThrottle)
ZVT_DECLARE_FINT(InitialMmapSizeForMemProfStorageKB)

namespace ZVT {

// "memProfStorageVantry" + id + ".json": a process's session file.
inline constexpr std::string_view kMemProfSessionFilePrefix = "memProfStorageVantry";
// "memProfStorageVantryLock" + id + ".json": its lock file.
inline constexpr std::string_view kMemProfLockFilePrefix = "memProfStorageVantryLock";
// "memProfStorageVantryPrev" + id + "-" + milliseconds + ".json": the file
// a new process found at its own name (a process id used again, as in a
// pid namespace, where every run is the same small pid) and moved aside:
// an earlier session, reported like the others.
inline constexpr std::string_view kMemProfMovedFilePrefix = "memProfStorageVantryPrev";

// The process id of a file named `prefix` + digits + ".json", where the
// digits are a process id in canonical decimal form: no sign, no leading
// zero, not empty, at most 2147483647. Any other name gives nothing, so a
// name whose digits overflow 32 bits ("4294967308") never stands for
// another process's id (12).
std::optional<int32_t> parseProcessFileName(std::string_view name, std::string_view prefix);
// The process id of a moved file's name, `prefix` + "memProfStorageVantryPrev"
// + canonical id + "-" + canonical milliseconds + ".json"; else nothing.
std::optional<int32_t> parseMovedSessionFileName(std::string_view name, std::string_view prefix);

// Finds the previous sessions in `directory`: the ids of session files of
// processes not in `running` that carry no lock file. Removes on the way
// the legacy file without an id, the session files of lock files (then
// the lock files), and with environment naming the session files last
// written before `cutoffUnixSeconds`. Without environment naming the names
// are the unprefixed ones and every lock id seen is added to `lockIds`
// (which a storage keeps across discoveries); with it they carry
// `environmentPrefix`, and an unprefixed lock file counts only for an id
// that has a session file of this environment. Ids are taken by
// parseProcessFileName under both namings. Files that cannot be removed are
// left for the next discovery. The writing temporaries of processes not in
// `running` (which holds the caller) are removed too. When `moved` is
// given, it gets the paths of the moved files (with environment naming:
// of this environment, recent ones; older ones are removed).
std::unordered_set<int32_t> discoverMemProfSessions(
    const std::string& directory, std::string_view environmentPrefix, bool environmentNaming,
    const std::vector<int>& running, int64_t cutoffUnixSeconds,
    std::unordered_set<int32_t>& lockIds, std::vector<std::string>* moved = nullptr);

// The lock file name of a process: `environmentPrefix` (empty on
// production) + "memProfStorageVantryLock" + id + ".json".
std::string getMemProfLockFileName(std::string_view environmentPrefix, int32_t id);

// Marks the session of `id` in `directory` as discarded: a new lock file,
// owner-only (0600), holding the time of its creation in milliseconds since
// 1970 as 8 little-endian bytes. An existing lock file (or anything else at
// its name, a symbolic link included) is left as it is and never written
// through; failures are not reported.
void createMemProfLockFile(const std::string& directory, std::string_view environmentPrefix,
                           int32_t id);
// Removes the lock file of `id` (a link is removed, not what it names).
// False only when something was there and could not be removed.
bool removeMemProfLockFile(const std::string& directory, std::string_view environmentPrefix,
                           int32_t id);

// The session metric file of one process. Always owned by a shared
// pointer (the construction functions make one); loads start in the
// background unless told otherwise. The folder is the user data folder's
// "LocalStorage" (0700).
//
// Environment naming (flags loaded and FFlag::FixMemProfStorageEnvironmentPrefix
// on) makes discovery and getFilePathForProcess look for the names with the
// environment prefix, which the file's own name carries on every
// non-production environment.
//
// The mapped form (decided once per process: a draw below
// FInt::MmapForMemProfStorageThrottle out of 10000) keeps the file as a
// shared mapping of FInt::InitialMmapSizeForMemProfStorageKB KiB at first,
// growing at least twofold: a flush copies the JSON into it, and what was
// written stays in the file however the process ends.
class MemProfStorage final : public LocalStorage, public IClientSessionMetricStorage {
  struct Private {};

 public:
  using FlushResult = LocalStorage::FlushResult;
  using LoadState = LocalStorage::LoadState;

  // This process's storage, loading. A regular file already at its name is
  // an earlier process's of the same id: it is moved aside first (kept
  // for discovery) and the new record starts at the defaults.
  static std::shared_ptr<MemProfStorage> create();
  // The storage of process `id`, loading.
  static std::shared_ptr<MemProfStorage> createForProcess(int32_t id);
  // The storage of process `id`, loaded on this thread; it cannot flush
  // while the runtime's process flag is set.
  static std::shared_ptr<MemProfStorage> openForProcess(int32_t id);
  // A storage of the file at `path` exactly, for this process, loading. It
  // never makes or removes a lock file: those mark process ids, and the
  // file at `path` is not the one its id names.
  static std::shared_ptr<MemProfStorage> createWithPath(const std::string& path);
  // Where discovery looks for the session file of `id`.
  static std::string getFilePathForProcess(int32_t id);

  static bool isEnvironmentNaming();
  // Whether this process keeps its storages mapped (decided on first call).
  static bool useMappedFile();
  // Makes the next useMappedFile() decide again.
  static void resetMappedFileDecisionForTest();

  MemProfStorage(Private, int32_t processId);
  ~MemProfStorage() override;

  // The local storage's choices.
  std::string getFileName() override;
  std::string getFilePath() override;
  // getEmptySessionMetrics(): exactly the registered session keys.
  std::shared_ptr<const ItemMap> getDefaults() override;

  // The session storage's operations.
  // Removes the file and stops flushing (the items stay in memory); a file
  // that cannot be removed is logged and marked by a lock file.
  void discard() override;
  // Runs a new discovery; one loading storage per previous session.
  std::vector<std::shared_ptr<IClientSessionMetricStorage>> getPreviousSessions() override;
  int32_t getProcessId() override;
  LoadState getLoadState() override;
  void setItem(const std::string& name, std::string text) override;
  // Plain: the local storage's profiled flush. Mapped: a background write
  // into the mapping; `done` gets Disabled at once when flushing is off,
  // else the write's result.
  void flush(const TVQ::function<void(FlushResult)>& done) override;
  std::string getItem(const std::string& name) override;
  void getItemTexts(std::span<const std::string_view> names,
                    std::vector<std::string>& texts) override;
  void whenLoaded(const TVQ::function<void(bool)>& callback) override;
  FlushResult flushBlocking() override;
  void enableFlush() override;
  void disableFlush() override;

  // The lock file name of `id` for the current naming.
  static std::string getLockFileName(int32_t id);
  void createLockFile(int32_t id);
  bool removeLockFile(int32_t id);

  // Hands a mapped write to a background task "MemoryProfilingStora";
  // requests made before it starts share it. Throws std::bad_weak_ptr on a
  // storage no shared pointer owns.
  void scheduleMappedFlush();
  // Writes the items into the mapping now: Written, Disabled when flushing
  // is off, Failed when the mapping cannot be opened or cannot hold them.
  FlushResult flushMappedFile();

  // Test access: the ids the last discovery reported and the lock ids seen.
  const std::unordered_set<int32_t>& sessionProcessIds() const { return sessionIds_; }
  const std::unordered_set<int32_t>& lockProcessIds() const { return lockIds_; }
  uint64_t mappedSize();

 private:
  static std::shared_ptr<MemProfStorage> make(int32_t processId);
  // The folder of the storage's files; empty when it cannot be made.
  static std::string storageFolder();
  // Moves an earlier process's regular file at this storage's name aside.
  void moveEarlierRecordAside();

  // Not guarded: one thread at a time runs discoveries on a storage.
  std::unordered_set<int32_t> sessionIds_;
  std::unordered_set<int32_t> lockIds_;
  const int32_t processId_;

  // Under guard_ ("LocalStorageGuard").
  MappedFileUnix mappedFile_;
  std::string mappedFilePath_;
  uint64_t mappedSize_ = 0;
  bool mappedWritePending_ = false;
  std::vector<TVQ::function<void(FlushResult)>> mappedCallbacks_;

  // Set once by createWithPath, before the storage is shared.
  std::optional<std::string> fileNameOverride_;
  std::optional<std::string> filePathOverride_;
};

}  // namespace ZVT
