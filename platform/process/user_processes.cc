/*
 * Reads /proc to tell which processes belong to the effective user and whether a process holds a
 * lock on a given file. Processes and descriptors can vanish between two steps, so a failed lookup
 * skips that entry or gives false instead of an error.
 */
#include "platform/process/user_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/process/system_info.h"

namespace ZVT::platform {

std::vector<int64_t> processesOfCurrentUser(bool excludeSelf) {
  const uid_t user = geteuid();
  const int64_t self = getpid();
  std::vector<int64_t> ours;
  for (const int64_t pid : listProcessIds()) {
    if (excludeSelf && pid == self) continue;
    const std::string entry = "/proc/" + std::to_string(pid);
    struct stat info {};
    if (stat(entry.c_str(), &info) != 0) continue;  // ended meanwhile
    if (info.st_uid == user) ours.push_back(pid);
  }
  return ours;
}

bool processHoldsLockOn(int64_t pid, const std::string& path) {
  struct stat target {};
  if (pid <= 0 || ::stat(path.c_str(), &target) != 0) return false;
  const std::string base = "/proc/" + std::to_string(pid);
  DIR* folder = ::opendir((base + "/fd").c_str());
  if (folder == nullptr) return false;
  bool holds = false;
  // A found lock ends the loop through this condition, so the folder is still closed below.
  while (!holds) {
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    struct stat named {};
    // stat follows the link to the open file itself. Device and inode together identify it, so a
    // descriptor opened through another hard link matches too.
    if (::stat((base + "/fd/" + entry->d_name).c_str(), &named) != 0) continue;
    if (named.st_dev != target.st_dev || named.st_ino != target.st_ino) continue;
    // The kernel lists there the locks that belong to the descriptor's open
    // file, one "lock:" line each.
    std::ifstream info(base + "/fdinfo/" + entry->d_name);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("lock:", 0) == 0) {
        holds = true;
        break;
      }
    }
  }
  ::closedir(folder);
  return holds;
}

}  // namespace ZVT::platform
