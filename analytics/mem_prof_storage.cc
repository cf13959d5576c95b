/*
 * Keeps a JSON record of session metrics per process id and finds the records that earlier
 * processes left behind. Free functions build and parse the file names; discovery sorts a folder
 * listing into records to report, locked ones and ones moved aside, and `getPreviousSessions`
 * turns the result into storages that load in the background. Writes go through the base
 * LocalStorage or through a memory-mapped file, a choice made once per process. On the mapped way
 * `flush` queues its callback, a background task writes the record, and the callbacks run once
 * `guard_`, which covers the mapping and its bookkeeping, is released.
 */
#include "analytics/mem_prof_storage.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "analytics/client_session_tracker.h"
#include "analytics/local_storage.h"
#include "base/data/file_system.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/global_state.h"
#include "base/runtime/random.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/system_util.h"
#include "base/runtime/time.h"
#include "base/tasks/profiler.h"
#include "platform/files/file_open.h"

ZVT_DECLARE_FLOG(LocalStorage)
ZVT_DECLARE_FLOG(Warning)
ZVT_DECLARE_FLOG(Error)

ZVT_FFLAG(FixMemProfStorageEnvironmentPrefix, false)
ZVT_FINT(SkipReportingOldCrashedSessionsThresholdInSeconds, 2592000)
ZVT_FINT(MmapForMemProfStorageThrottle, 0)
ZVT_FINT(InitialMmapSizeForMemProfStorageKB, 100)

namespace ZVT {
namespace {

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

// Digits in canonical decimal form (no sign, blank or leading zero, not
// empty) of a number at most `largest`.
std::optional<uint64_t> parseCanonical(std::string_view digits, uint64_t largest) {
  uint64_t value = 0;
  if (!parseUnsignedInteger(StringSlice(digits.data(), digits.size()), 10, value))
    return std::nullopt;
  if (value > largest) return std::nullopt;
  // Formatted again, the number must give exactly the digits: this refuses
  // signs, blanks and leading zeros whatever the parser lets through.
  char text[24];
  // The largest 64-bit number has 20 digits, so the 24 characters suffice and the conversion
  // cannot fail.
  const auto written = std::to_chars(text, text + sizeof(text), value);
  // For example "007" parses to 7, is formatted as "7" and is refused; an empty text can never
  // match either.
  if (std::string_view(text, static_cast<size_t>(written.ptr - text)) != digits)
    return std::nullopt;
  return value;
}

// The last write time in milliseconds since 1970; 0 when it cannot be read.
int64_t lastWriteMilliseconds(const std::string& path) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(path, error);
  if (error) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::file_clock::to_sys(time).time_since_epoch())
      .count();
}

bool removeIfThere(const std::string& path) {
  return FileSystem::removeIfExists(FileSystem::Path(path));
}

// Does not follow links, so a dangling link counts as there. A status that cannot be read counts
// as not there.
bool isThere(const std::string& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() !=
             std::filesystem::file_type::not_found &&
         !error;
}

// Builds the name that `parseProcessFileName` reads back when given the same prefixes; the two
// must change together.
std::string sessionPath(const std::string& directory, std::string_view prefix, int32_t id) {
  std::string path = directory;
  path += '/';
  path += prefix;
  path += kMemProfSessionFilePrefix;
  path += std::to_string(id);
  path += ".json";
  return path;
}

// The names in `directory`, read without a stat per entry: a folder of
// thousands of sessions costs one listing. A missing folder has none.
std::vector<std::string> listNames(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // An error ends the loop and the names read so far are returned, so a failed listing looks like
  // a shorter folder.
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error))
    names.push_back(it->path().filename().string());
  return names;
}

// The last write time in whole seconds since 1970; 0 when it cannot be
// read, so that a file whose age is unknown counts as old.
int64_t lastWriteSeconds(const std::string& path) { return lastWriteMilliseconds(path) / 1000; }

// Discovery under plain names, which carry no environment and are not checked for age. `lockIds`
// is both input and output: ids found here are added to those the caller already holds, and all of
// them are kept out of the result.
std::unordered_set<int32_t> discoverPlain(const std::string& directory,
                                          const std::vector<std::string>& names,
                                          const std::vector<int>& running,
                                          std::unordered_set<int32_t>& lockIds,
                                          std::vector<std::string>* moved) {
  // A record name without an id is refused by the parser, so this file would never be listed as a
  // session; it is removed by name.
  removeIfThere(directory + "/" + std::string(kMemProfSessionFilePrefix) + ".json");
  std::unordered_set<int32_t> sessions;
  for (const std::string& name : names) {
    if (auto id = parseProcessFileName(name, kMemProfSessionFilePrefix)) sessions.insert(*id);
    if (auto id = parseProcessFileName(name, kMemProfLockFilePrefix)) lockIds.insert(*id);
    if (moved != nullptr && parseMovedSessionFileName(name, ""))
      moved->push_back(directory + "/" + name);
  }
  for (const int32_t id : lockIds) {
    sessions.erase(id);
    // The record goes first and the lock only if that succeeded. A record that could not be
    // removed keeps its lock and is held back again next time.
    if (removeIfThere(sessionPath(directory, "", id))) removeMemProfLockFile(directory, "", id);
  }
  // The record of a running process is still being written and is not a previous session.
  for (const int id : running) sessions.erase(id);
  return sessions;
}

// Discovery under names with an environment prefix. One pass sorts the listing; deletions of
// locked and stale records wait until the running processes have been taken out. Records last
// written before the cutoff are removed instead of returned.
std::unordered_set<int32_t> discoverInEnvironment(
    const std::string& directory, const std::vector<std::string>& names, std::string_view prefix,
    const std::vector<int>& running, int64_t cutoffUnixSeconds, std::vector<std::string>* moved) {
  const std::string sessionPrefix = std::string(prefix) + std::string(kMemProfSessionFilePrefix);
  const std::string lockPrefix = std::string(prefix) + std::string(kMemProfLockFilePrefix);
  removeIfThere(directory + "/" + sessionPrefix + ".json");

  // `legacy` marks a lock whose name has no environment prefix and which may therefore belong to a
  // record of either naming.
  struct LockCandidate {
    std::string path;
    int32_t id;
    bool legacy;
  };
  std::unordered_set<int32_t> sessions;
  std::unordered_set<int32_t> stale;
  std::vector<LockCandidate> candidates;
  std::vector<LockCandidate> legacyLocks;
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    if (auto id = parseProcessFileName(name, sessionPrefix)) {
      (lastWriteSeconds(path) >= cutoffUnixSeconds ? sessions : stale).insert(*id);
    } else if (auto lock = parseProcessFileName(name, lockPrefix)) {
      // With an empty prefix both lock names are the same and this branch takes them all, so the
      // legacy list stays empty.
      candidates.push_back({path, *lock, false});
    } else if (auto legacy = parseProcessFileName(name, kMemProfLockFilePrefix)) {
      legacyLocks.push_back({path, *legacy, true});
    } else if (moved != nullptr && parseMovedSessionFileName(name, prefix)) {
      if (lastWriteSeconds(path) >= cutoffUnixSeconds)
        moved->push_back(path);
      else
        removeIfThere(path);
    }
  }
  // Runs after the listing because a lock may be listed before its record. A legacy lock counts
  // here only if this environment has a record with its id; otherwise it is left alone.
  for (LockCandidate& legacy : legacyLocks)
    if (sessions.count(legacy.id) != 0 || stale.count(legacy.id) != 0)
      candidates.push_back(std::move(legacy));
  const std::unordered_set<int32_t> runningIds(running.begin(), running.end());
  // Taken out of both sets, so the record of a running process is neither reported nor deleted as
  // stale.
  for (const int32_t id : runningIds) {
    sessions.erase(id);
    stale.erase(id);
  }
  for (const LockCandidate& candidate : candidates) {
    sessions.erase(candidate.id);
    // The lock of a running process is left in place together with its record.
    if (runningIds.count(candidate.id) != 0) continue;
    // If the record cannot be removed the lock must stay, or the next discovery would report the
    // session.
    if (!removeIfThere(sessionPath(directory, prefix, candidate.id))) continue;
    // A record with the same id under the plain name still needs this legacy lock.
    if (candidate.legacy && isThere(sessionPath(directory, "", candidate.id))) continue;
    removeIfThere(candidate.path);
  }
  for (const int32_t id : stale) removeIfThere(sessionPath(directory, prefix, id));
  return sessions;
}

}  // namespace

// Strips prefix and suffix and accepts only a canonical id from 0 to 2147483647, so the cast to
// int32_t cannot overflow. With the prefix "s_", "s_42.json" gives 42, while "s_042.json" and
// "s_42-9.json" give nothing.
std::optional<int32_t> parseProcessFileName(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".json";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  if (rest.size() < kSuffix.size() || !rest.ends_with(kSuffix)) return std::nullopt;
  const std::optional<uint64_t> id =
      parseCanonical(rest.substr(0, rest.size() - kSuffix.size()), 2147483647u);
  if (!id) return std::nullopt;
  return static_cast<int32_t>(*id);
}

// Reads names of the form environment prefix, moved prefix, id, dash, milliseconds, ".json". With
// both prefixes cut off, "12-1700000000000.json" gives 12. The time must be a canonical number
// too, but it is only checked and not returned.
std::optional<int32_t> parseMovedSessionFileName(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".json";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  if (!rest.starts_with(kMemProfMovedFilePrefix)) return std::nullopt;
  rest.remove_prefix(kMemProfMovedFilePrefix.size());
  if (!rest.ends_with(kSuffix)) return std::nullopt;
  rest.remove_suffix(kSuffix.size());
  // Splits at the first dash; a second one ends up in the time part and makes that part fail to
  // parse.
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> id = parseCanonical(rest.substr(0, dash), 2147483647u);
  if (!id || !parseCanonical(rest.substr(dash + 1), INT64_MAX)) return std::nullopt;
  return static_cast<int32_t>(*id);
}

std::string getMemProfLockFileName(std::string_view environmentPrefix, int32_t id) {
  std::string name(environmentPrefix);
  name += kMemProfLockFilePrefix;
  name += std::to_string(id);
  name += ".json";
  return name;
}

// Leaves a lock file holding the current time as eight bytes, or no new file at all. A lock that
// already exists keeps its old time.
void createMemProfLockFile(const std::string& directory, std::string_view environmentPrefix,
                           int32_t id) {
  const std::string path = directory + "/" + getMemProfLockFileName(environmentPrefix, id);
  // Exclusive creation is the existence test: whatever holds the name stays.
  std::FILE* file = platform::createFileExclusive(path.c_str());
  if (file == nullptr) return;
  const uint64_t millis = static_cast<uint64_t>(Time::nowUnixMilliseconds());
  unsigned char bytes[8];
  // Lowest byte first, whatever the machine's byte order: 258 is stored as 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(millis >> (8 * i));
  // `fwrite` may only have filled the buffer, so the result of `fclose` counts as well. It stands
  // first in the test below so that the file is closed even after a short write.
  const bool written = std::fwrite(bytes, 1, sizeof(bytes), file) == sizeof(bytes);
  // A short lock file would read as another time: better none at all.
  if ((std::fclose(file) != 0 || !written)) {
    removeIfThere(path);
  }
}

bool removeMemProfLockFile(const std::string& directory, std::string_view environmentPrefix,
                           int32_t id) {
  return removeIfThere(directory + "/" + getMemProfLockFileName(environmentPrefix, id));
}

std::unordered_set<int32_t> discoverMemProfSessions(
    const std::string& directory, std::string_view environmentPrefix, bool environmentNaming,
    const std::vector<int>& running, int64_t cutoffUnixSeconds,
    std::unordered_set<int32_t>& lockIds, std::vector<std::string>* moved) {
  // A writer killed between writing its temporary and renaming it over the
  // record leaves the temporary behind; nobody else will remove it.
  // The sweep lists the folder again, with a stat per entry: only when
  // there is a temporary to sweep.
  const std::vector<std::string> names = listNames(directory);
  // The listing made before the sweep stays usable: names ending in ".tmp" lack the ".json" ending
  // that the parsers require.
  if (std::any_of(names.begin(), names.end(),
                  [](const std::string& name) { return name.ends_with(".tmp"); }))
    LocalStorage::removeStaleTemporaries(directory, running);
  // Plain naming ignores the prefix and the cutoff; environment naming leaves `lockIds` untouched.
  if (!environmentNaming) return discoverPlain(directory, names, running, lockIds, moved);
  return discoverInEnvironment(directory, names, environmentPrefix, running, cutoffUnixSeconds,
                               moved);
}

// --- MemProfStorage ------------------------------------------------------------

namespace {

MicroProfileTimerToken mappedFlushTimer() {
  // A function-local static is initialised once even if several threads arrive together, so the
  // timer is registered a single time.
  static const MicroProfileTimerToken token = [] {
    const MicroProfileTimerToken made =
        Profiler::getToken("MemProfStorage", "mappedFileFlush", -1, 255);
    Profiler::ProfileFrameTime::addTimer(made);
    return made;
  }();
  return token;
}

// -1 undecided, else whether this process maps its storages.
std::atomic<int> g_mappedDecision{-1};

// "/data/a.json" gives "/data"; a path without a slash gives an empty string.
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string lastComponentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

MemProfStorage::MemProfStorage(Private, int32_t processId) : processId_(processId) {}

MemProfStorage::~MemProfStorage() = default;

// Storages must be owned by a shared_ptr, because `scheduleMappedFlush` calls `shared_from_this`.
std::shared_ptr<MemProfStorage> MemProfStorage::make(int32_t processId) {
  return std::make_shared<MemProfStorage>(Private{}, processId);
}

// Process ids are reused, so a record under this id may come from an earlier process. It has to be
// moved before the load starts, or its items would be taken for this session's.
std::shared_ptr<MemProfStorage> MemProfStorage::create() {
  std::shared_ptr<MemProfStorage> storage = make(SystemUtil::getProcessId());
  storage->moveEarlierRecordAside();
  storage->loadAsync();
  return storage;
}

// Unlike `create` this moves nothing aside: the record already on disk is the one wanted.
std::shared_ptr<MemProfStorage> MemProfStorage::createForProcess(int32_t id) {
  std::shared_ptr<MemProfStorage> storage = make(id);
  storage->loadAsync();
  return storage;
}

std::shared_ptr<MemProfStorage> MemProfStorage::openForProcess(int32_t id) {
  std::shared_ptr<MemProfStorage> storage = make(id);
  storage->loadIfNotStarted();
  if (GlobalState::getProcessFlag()) storage->disableFlush();
  return storage;
}

std::shared_ptr<MemProfStorage> MemProfStorage::createWithPath(const std::string& path) {
  std::shared_ptr<MemProfStorage> storage = make(SystemUtil::getProcessId());
  // Both overrides are set before the load starts, so that it cannot pick up the path derived from
  // the process id.
  storage->fileNameOverride_ = lastComponentOf(path);
  // The path as given under either naming: the base rule would prefix the
  // name on a non-production environment and load another file.
  storage->filePathOverride_ = path;
  storage->loadAsync();
  return storage;
}

// Until the flags are loaded the answer is false, which means plain names, and the flag itself is
// not read.
bool MemProfStorage::isEnvironmentNaming() {
  return Flag::areFlagsLoaded() && FFlag::FixMemProfStorageEnvironmentPrefix.get();
}

std::string MemProfStorage::storageFolder() {
  return FileSystem::getUserDirectory(true, FileSystem::kUserDirectoryData, "LocalStorage");
}

// Returns an empty path when there is no storage folder; callers must check for it.
std::string MemProfStorage::getFilePathForProcess(int32_t id) {
  std::string folder = storageFolder();
  if (folder.empty()) return {};
  return sessionPath(folder, isEnvironmentNaming() ? getEnvironmentPrefix() : std::string(), id);
}

// Decides on first use and then keeps the answer, so all storages of the process write the same
// way. The draw lies in 0 to 9999: a throttle of 2500 maps about a quarter of the processes, 0
// none, and 10000 every one that supports mapping. A negative throttle is raised to 0 because the
// unsigned cast would make it huge.
bool MemProfStorage::useMappedFile() {
  int decided = g_mappedDecision.load(std::memory_order_acquire);
  if (decided < 0) {
    const bool mapped =
        Random::getGlobalUInt32() % 10000 <
            static_cast<uint32_t>(std::max(0, FInt::MmapForMemProfStorageThrottle.get())) &&
        MappedFileUnix::isSupported();
    int expected = -1;
    // Two threads may both draw. Only the first result is stored, and reading it back makes the
    // loser follow the winner.
    g_mappedDecision.compare_exchange_strong(expected, mapped ? 1 : 0, std::memory_order_acq_rel);
    decided = g_mappedDecision.load(std::memory_order_acquire);
  }
  return decided == 1;
}

void MemProfStorage::resetMappedFileDecisionForTest() {
  g_mappedDecision.store(-1, std::memory_order_release);
}

std::string MemProfStorage::getFileName() {
  if (fileNameOverride_) return *fileNameOverride_;
  std::string name(kMemProfSessionFilePrefix);
  name += std::to_string(processId_);
  name += ".json";
  return name;
}

std::string MemProfStorage::getFilePath() {
  if (filePathOverride_) return *filePathOverride_;
  return LocalStorage::getFilePath();
}

std::shared_ptr<const LocalStorage::ItemMap> MemProfStorage::getDefaults() {
  return getEmptySessionMetrics();
}

// Renames a record left under this process id to a name that holds its last write time, so that a
// later discovery can report it.
void MemProfStorage::moveEarlierRecordAside() {
  const std::string path = getFilePath();
  if (path.empty()) return;
  std::error_code error;
  // A link or a folder is not a record: the load refuses it and a flush
  // replaces it.
  if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::regular)
    return;
  const std::string folder = parentOf(path);
  int64_t millis = lastWriteMilliseconds(path);
  // A name already taken moves the time on by one millisecond: 1000, then 1001, up to 1015. After
  // sixteen tries the record stays where it is.
  for (int attempt = 0; attempt < 16; ++attempt, ++millis) {
    const std::string aside = folder + "/" + getEnvironmentPrefix() +
                              std::string(kMemProfMovedFilePrefix) + std::to_string(processId_) +
                              "-" + std::to_string(millis) + ".json";
    // Returns 0 or an errno value, and never overwrites a record that was moved aside before.
    const int failed = platform::renameNoReplace(path.c_str(), aside.c_str());
    if (failed == 0) {
      FLOG_FMT(FLog::LocalStorage, 3,
               "[FLog::LocalStorage] MemProfStorage moved an earlier session of process {} to {}",
               processId_, aside);
      return;
    }
    // Only a taken name is worth another try; any other error would not depend on the name's last
    // digits.
    if (failed != EEXIST) {
      FLOG_FMT(FLog::Warning, 3, "[FLog::Warning] MemProfStorage could not move {} aside: {}", path,
               std::error_code(failed, std::generic_category()).message());
      return;
    }
  }
}

// Stops flushing, drops the mapping and removes the record. `guard_` is taken before `fileGuard_`;
// code that needs both must keep this order, or two threads can block each other.
void MemProfStorage::discard() {
  Lock lock(guard_);
  const std::string path = getFilePath();
  // The unlocked form, because `guard_` is already held here.
  disableFlushUnlocked();
  resetLoad();
  // A write that passed its check before flushing was disabled would put
  // the file back after its removal.
  Lock file(fileGuard_);
  // Comes before the check for an empty path, so the mapping is released even when there is no
  // file to remove.
  mappedFile_.unmap();
  if (path.empty()) return;
  std::error_code error;
  // Removing a file that does not exist is no error, so a record that was never written also
  // counts as removed.
  std::filesystem::remove(path, error);
  // A lock file marks a process id: a storage of a file given by path has
  // none of its own (this process's id would hide its live session later).
  const bool ownsLockFile = !filePathOverride_;
  // A record that could not be removed gets a lock, which makes the next discovery hold it back
  // and try to delete it again. Once it is gone the lock has no purpose.
  if (error) {
    FLOG_FMT(FLog::Error, 3, "[FLog::Error] Unable to remove {} - ec {}", lastComponentOf(path),
             error.message());
    if (ownsLockFile) createLockFile(processId_);
  } else if (ownsLockFile) {
    removeLockFile(processId_);
  }
}

std::vector<std::shared_ptr<IClientSessionMetricStorage>> MemProfStorage::getPreviousSessions() {
  // Read once, so that the folder, the prefix and the parsing below all follow the same naming.
  const bool environment = isEnvironmentNaming();
  std::string directory;
  if (environment) {
    directory = storageFolder();
  } else {
    Lock lock(guard_);
    directory = parentOf(getFilePath());
  }
  // Cleared before the early return, so no ids from a previous call remain when there is no
  // folder.
  sessionIds_.clear();
  if (directory.empty()) return {};
  std::vector<int> running = SystemUtil::getRunningInstances();
  // This process must count as running even if the list lacks it, or its own live record could be
  // reported or deleted.
  if (std::find(running.begin(), running.end(), SystemUtil::getProcessId()) == running.end())
    running.push_back(SystemUtil::getProcessId());
  // The default of 2592000 seconds is 30 days: under environment naming a record last written 31
  // days ago is deleted, one of 29 days is returned.
  const int64_t cutoff =
      Time::nowUnixSeconds() - FInt::SkipReportingOldCrashedSessionsThresholdInSeconds.get();
  std::vector<std::string> moved;
  sessionIds_ =
      discoverMemProfSessions(directory, environment ? getEnvironmentPrefix() : std::string(),
                              environment, running, cutoff, lockIds_, &moved);
  std::vector<std::shared_ptr<IClientSessionMetricStorage>> sessions;
  sessions.reserve(sessionIds_.size() + moved.size());
  // The loads run in the background, so a returned storage may not be loaded yet; `whenLoaded`
  // tells when it is.
  for (const int32_t id : sessionIds_) sessions.push_back(createForProcess(id));
  for (const std::string& path : moved) {
    const std::string name = lastComponentOf(path);
    const std::optional<int32_t> id = parseMovedSessionFileName(
        name, environment ? std::string_view(getEnvironmentPrefix()) : std::string_view());
    // The names were accepted by the same parser during discovery, so 0 is only a fallback.
    std::shared_ptr<MemProfStorage> storage = make(id.value_or(0));
    storage->fileNameOverride_ = name;
    // A moved record does not lie at the path derived from its id, and several may share one id,
    // so each storage is tied to its own file.
    storage->filePathOverride_ = path;
    storage->loadAsync();
    sessions.push_back(std::move(storage));
  }
  return sessions;
}

int32_t MemProfStorage::getProcessId() { return processId_; }

MemProfStorage::LoadState MemProfStorage::getLoadState() { return LocalStorage::getLoadState(); }

void MemProfStorage::setItem(const std::string& name, std::string text) {
  LocalStorage::setItem(name, text);
}

std::string MemProfStorage::getItem(const std::string& name) { return LocalStorage::getItem(name); }

void MemProfStorage::getItemTexts(std::span<const std::string_view> names,
                                  std::vector<std::string>& texts) {
  LocalStorage::getItems(names, texts);
}

void MemProfStorage::whenLoaded(const TVQ::function<void(bool)>& callback) {
  LocalStorage::whenLoaded(callback);
}

void MemProfStorage::enableFlush() { LocalStorage::enableFlush(); }

void MemProfStorage::disableFlush() { LocalStorage::disableFlush(); }

// On the mapped way this only queues the callback and schedules a task. A request without a
// callback still causes the task to run.
void MemProfStorage::flush(const TVQ::function<void(FlushResult)>& done) {
  if (!useMappedFile()) {
    LocalStorage::flush(done, true);
    return;
  }
  {
    Lock lock(guard_);
    if (flushDisabled_) {
      // The lock is released before the callback runs, so the callback may use the storage again
      // without blocking on `guard_`.
      lock.unlock();
      if (done) done(FlushResult::Disabled);
      return;
    }
    if (done) mappedCallbacks_.push_back(done);
  }
  scheduleMappedFlush();
}

// The mapped write runs on the calling thread and also answers the callbacks that `flush` has
// queued so far.
MemProfStorage::FlushResult MemProfStorage::flushBlocking() {
  if (!useMappedFile()) return LocalStorage::flushBlocking();
  return flushMappedFile();
}

std::string MemProfStorage::getLockFileName(int32_t id) {
  return getMemProfLockFileName(isEnvironmentNaming() ? getEnvironmentPrefix() : std::string(), id);
}

void MemProfStorage::createLockFile(int32_t id) {
  const std::string folder = storageFolder();
  if (folder.empty()) return;
  createMemProfLockFile(folder, isEnvironmentNaming() ? getEnvironmentPrefix() : std::string(), id);
}

bool MemProfStorage::removeLockFile(int32_t id) {
  const std::string folder = storageFolder();
  // Without a folder there is no lock to remove, which counts as success.
  if (folder.empty()) return true;
  return removeMemProfLockFile(folder,
                               isEnvironmentNaming() ? getEnvironmentPrefix() : std::string(), id);
}

void MemProfStorage::scheduleMappedFlush() {
  const std::shared_ptr<MemProfStorage> self =
      std::static_pointer_cast<MemProfStorage>(shared_from_this());
  // The task holds only a weak reference, so a scheduled flush does not keep the storage alive; if
  // the storage is gone, the task does nothing.
  std::weak_ptr<MemProfStorage> weak = self;
  runBackgroundTask("MemoryProfilingStora", [weak] {
    const std::shared_ptr<MemProfStorage> storage = weak.lock();
    if (!storage) return;
    {
      Lock lock(storage->guard_);
      // Several requests can share one write: callbacks queued before the pending write collects
      // them are answered by it.
      if (storage->mappedWritePending_) return;
      storage->mappedWritePending_ = true;
    }
    storage->flushMappedFile();
  });
}

MemProfStorage::FlushResult MemProfStorage::flushMappedFile() {
  Profiler::ProfileFrameTimeScope scope(mappedFlushTimer());
  const json::Writer json = serializeItems();
  const uint64_t length = json.size();
  FlushResult result = FlushResult::Failed;
  std::vector<TVQ::function<void(FlushResult)>> callbacks;
  {
    Lock lock(guard_);
    // A request from here on causes another write.
    mappedWritePending_ = false;
    // Emptying the member under the lock hands each callback to exactly one write.
    callbacks.swap(mappedCallbacks_);
    if (flushDisabled_) {
      result = FlushResult::Disabled;
    } else {
      // Set on the first write only. The flag is in KB and at least 1 is used: the default of 100
      // gives 102400 bytes.
      if (mappedSize_ == 0)
        mappedSize_ =
            static_cast<uint64_t>(std::max(1, FInt::InitialMmapSizeForMemProfStorageKB.get())) *
            1024;
      // The path is fixed on the first write, so a naming that changes when the flags load does
      // not move the record to another file.
      if (mappedFilePath_.empty()) mappedFilePath_ = getFilePath();
      // While nothing is mapped, each flush tries to open the file again.
      if (mappedFile_.data() == MappedFileUnix::kUnmapped && !mappedFilePath_.empty())
        mappedFile_.open(mappedFilePath_, mappedSize_);
      if (mappedFile_.data() != MappedFileUnix::kUnmapped) {
        if (mappedSize_ < length) {
          // Doubling keeps resizes rare, and the length wins when doubling is not enough. From
          // 102400 bytes, a record of 150000 grows the file to 204800 and one of 250000 to exactly
          // 250000.
          const uint64_t grown = std::max(mappedSize_ * 2, length);
          // The remembered size changes only when the resize succeeded, so a failed one is tried
          // again by the next flush that needs the room.
          if (mappedFile_.resize(grown)) mappedSize_ = grown;
        }
        // A mapping that could not grow keeps the previous record whole.
        if (length <= mappedFile_.mappedSize()) {
          mappedFile_.write(json.getString(), length);
          result = FlushResult::Written;
        }
      }
    }
  }
  // Run after `guard_` is released, so a callback may call back into the storage. They are also
  // called when flushing is disabled or the write failed, with that result.
  for (auto& callback : callbacks) callback(result);
  return result;
}

uint64_t MemProfStorage::mappedSize() {
  // The lock is needed because a background flush may be opening or resizing the mapping.
  Lock lock(guard_);
  return mappedFile_.mappedSize();
}

}  // namespace ZVT
