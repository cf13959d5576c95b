// The per-process session metric files: one JSON file per client process in
// the user's "LocalStorage" folder, named after the process id, beside the
// lock files that mark a discarded session whose file could not be removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ZVT {

// "memProfStorageVantry" + id + ".json": a process's session file.
inline constexpr std::string_view kMemProfSessionFilePrefix = "memProfStorageVantry";
// "memProfStorageVantryLock" + id + ".json": its lock file.
inline constexpr std::string_view kMemProfLockFilePrefix = "memProfStorageVantryLock";

// The process id of a file named `prefix` + digits + ".json", where the
// digits are a process id in canonical decimal form: no sign, no leading
// zero, not empty, at most 2147483647. Any other name gives nothing, so a
// name whose digits overflow 32 bits ("4294967308") never stands for
// another process's id (12).
std::optional<int32_t> parseProcessFileName(std::string_view name, std::string_view prefix);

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
// `running` (which holds the caller) are removed too.
std::unordered_set<int32_t> discoverMemProfSessions(const std::string& directory,
                                                    std::string_view environmentPrefix,
                                                    bool environmentNaming,
                                                    const std::vector<int>& running,
                                                    int64_t cutoffUnixSeconds,
                                                    std::unordered_set<int32_t>& lockIds);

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

}  // namespace ZVT
