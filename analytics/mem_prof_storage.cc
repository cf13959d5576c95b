#include "analytics/mem_prof_storage.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "analytics/local_storage.h"
#include "base/data/file_system.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/time.h"
#include "platform/files/file_open.h"

namespace ZVT {
namespace {

bool removeIfThere(const std::string& path) {
  return FileSystem::removeIfExists(FileSystem::Path(path));
}

bool isThere(const std::string& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() !=
             std::filesystem::file_type::not_found &&
         !error;
}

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
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error))
    names.push_back(it->path().filename().string());
  return names;
}

// The last write time in seconds since 1970; 0 when it cannot be read, so
// that a file whose age is unknown counts as old.
int64_t lastWriteSeconds(const std::string& path) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(path, error);
  if (error) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::file_clock::to_sys(time).time_since_epoch())
      .count();
}

std::unordered_set<int32_t> discoverPlain(const std::string& directory,
                                          const std::vector<std::string>& names,
                                          const std::vector<int>& running,
                                          std::unordered_set<int32_t>& lockIds) {
  removeIfThere(directory + "/" + std::string(kMemProfSessionFilePrefix) + ".json");
  std::unordered_set<int32_t> sessions;
  for (const std::string& name : names) {
    if (auto id = parseProcessFileName(name, kMemProfSessionFilePrefix)) sessions.insert(*id);
    if (auto id = parseProcessFileName(name, kMemProfLockFilePrefix)) lockIds.insert(*id);
  }
  for (const int32_t id : lockIds) {
    sessions.erase(id);
    if (removeIfThere(sessionPath(directory, "", id))) removeMemProfLockFile(directory, "", id);
  }
  for (const int id : running) sessions.erase(id);
  return sessions;
}

std::unordered_set<int32_t> discoverInEnvironment(const std::string& directory,
                                                  const std::vector<std::string>& names,
                                                  std::string_view prefix,
                                                  const std::vector<int>& running,
                                                  int64_t cutoffUnixSeconds) {
  const std::string sessionPrefix = std::string(prefix) + std::string(kMemProfSessionFilePrefix);
  const std::string lockPrefix = std::string(prefix) + std::string(kMemProfLockFilePrefix);
  removeIfThere(directory + "/" + sessionPrefix + ".json");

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
      candidates.push_back({path, *lock, false});
    } else if (auto legacy = parseProcessFileName(name, kMemProfLockFilePrefix)) {
      legacyLocks.push_back({path, *legacy, true});
    }
  }
  for (LockCandidate& legacy : legacyLocks)
    if (sessions.count(legacy.id) != 0 || stale.count(legacy.id) != 0)
      candidates.push_back(std::move(legacy));
  const std::unordered_set<int32_t> runningIds(running.begin(), running.end());
  for (const int32_t id : runningIds) {
    sessions.erase(id);
    stale.erase(id);
  }
  for (const LockCandidate& candidate : candidates) {
    sessions.erase(candidate.id);
    if (runningIds.count(candidate.id) != 0) continue;
    if (!removeIfThere(sessionPath(directory, prefix, candidate.id))) continue;
    if (candidate.legacy && isThere(sessionPath(directory, "", candidate.id))) continue;
    removeIfThere(candidate.path);
  }
  for (const int32_t id : stale) removeIfThere(sessionPath(directory, prefix, id));
  return sessions;
}

}  // namespace

std::optional<int32_t> parseProcessFileName(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".json";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  if (rest.size() < kSuffix.size() || !rest.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = rest.substr(0, rest.size() - kSuffix.size());
  uint64_t value = 0;
  if (!parseUnsignedInteger(StringSlice(digits.data(), digits.size()), 10, value))
    return std::nullopt;
  if (value > 2147483647u) return std::nullopt;
  // Formatted again, the number must give exactly the digits: this refuses
  // signs, blanks and leading zeros whatever the parser lets through.
  char text[16];
  const auto written = std::to_chars(text, text + sizeof(text), value);
  if (std::string_view(text, static_cast<size_t>(written.ptr - text)) != digits)
    return std::nullopt;
  return static_cast<int32_t>(value);
}

std::string getMemProfLockFileName(std::string_view environmentPrefix, int32_t id) {
  std::string name(environmentPrefix);
  name += kMemProfLockFilePrefix;
  name += std::to_string(id);
  name += ".json";
  return name;
}

void createMemProfLockFile(const std::string& directory, std::string_view environmentPrefix,
                           int32_t id) {
  const std::string path = directory + "/" + getMemProfLockFileName(environmentPrefix, id);
  // Exclusive creation is the existence test: whatever holds the name stays.
  std::FILE* file = platform::createFileExclusive(path.c_str());
  if (file == nullptr) return;
  const uint64_t millis = static_cast<uint64_t>(Time::nowUnixMilliseconds());
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(millis >> (8 * i));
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

std::unordered_set<int32_t> discoverMemProfSessions(const std::string& directory,
                                                    std::string_view environmentPrefix,
                                                    bool environmentNaming,
                                                    const std::vector<int>& running,
                                                    int64_t cutoffUnixSeconds,
                                                    std::unordered_set<int32_t>& lockIds) {
  // A writer killed between writing its temporary and renaming it over the
  // record leaves the temporary behind; nobody else will remove it.
  // The sweep lists the folder again, with a stat per entry: only when
  // there is a temporary to sweep.
  const std::vector<std::string> names = listNames(directory);
  if (std::any_of(names.begin(), names.end(),
                  [](const std::string& name) { return name.ends_with(".tmp"); }))
    LocalStorage::removeStaleTemporaries(directory, running);
  if (!environmentNaming) return discoverPlain(directory, names, running, lockIds);
  return discoverInEnvironment(directory, names, environmentPrefix, running, cutoffUnixSeconds);
}

}  // namespace ZVT
