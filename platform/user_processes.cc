/*
 * Picks from the listed process ids those whose /proc entry is owned by this process's effective
 * user, with one stat for each id, and keeps them in the order the list gave.
 */
#include "platform/user_processes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/system_info.h"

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

}  // namespace ZVT::platform
