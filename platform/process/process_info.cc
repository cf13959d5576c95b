#include "platform/process/process_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fd.h"

namespace ZVT::platform {

int64_t currentProcessId() { return static_cast<int64_t>(getpid()); }

int64_t parentProcessId() { return static_cast<int64_t>(getppid()); }

int64_t parseTracerPid(const char* status, std::size_t length) {
  static constexpr char kField[] = "TracerPid:";
  constexpr std::size_t kFieldLength = sizeof(kField) - 1;
  // The field starts a line; scan line starts only, so that a process name
  // holding the text cannot fake it.
  std::size_t at = 0;
  while (at < length) {
    if (length - at >= kFieldLength && std::memcmp(status + at, kField, kFieldLength) == 0) {
      std::size_t i = at + kFieldLength;
      while (i < length && (status[i] == ' ' || status[i] == '\t')) ++i;
      int64_t pid = 0;
      bool digits = false;
      while (i < length && status[i] >= '0' && status[i] <= '9') {
        if (pid > (INT64_MAX - 9) / 10) return 0;
        pid = pid * 10 + (status[i] - '0');
        digits = true;
        ++i;
      }
      if (!digits || (i < length && status[i] != '\n')) return 0;
      return pid;
    }
    const void* newline = std::memchr(status + at, '\n', length - at);
    if (newline == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(newline) - status) + 1;
  }
  return 0;
}

namespace {

// Reads up to `size` bytes of the start of the /proc file `path`; the
// bytes read, or -1 when it cannot be opened.
ssize_t readProcStart(const char* path, char* buffer, std::size_t size) {
  ScopedFd fd(retryOnEintr([&] { return open(path, O_RDONLY | O_CLOEXEC); }));
  if (!fd) return -1;
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = retryOnEintr([&] { return read(fd.get(), buffer + filled, size - filled); });
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(filled);
}

}  // namespace

bool isBeingTraced() {
  // The status file is a few KiB at most; the field sits in its first half.
  char buffer[4096];
  const ssize_t filled = readProcStart("/proc/self/status", buffer, sizeof buffer);
  return filled >= 0 && parseTracerPid(buffer, static_cast<std::size_t>(filled)) != 0;
}

std::vector<pid_t> listProcessThreads(pid_t pid) {
  std::vector<pid_t> tids;
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/task", static_cast<int>(pid));
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return tids;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(dir);
  std::sort(tids.begin(), tids.end(), [pid](pid_t a, pid_t b) {
    if ((a == pid) != (b == pid)) return a == pid;
    return a < b;
  });
  return tids;
}

int64_t parseProcessStartTime(const char* stat, std::size_t length) {
  // The command name in parentheses may hold anything, ")" and spaces
  // included: the fields are counted from after its last ")", which ends
  // field 2.
  std::size_t at = length;
  while (at > 0 && stat[at - 1] != ')') --at;
  if (at == 0) return -1;
  int field = 2;
  while (at < length) {
    while (at < length && stat[at] == ' ') ++at;
    if (at == length) break;
    ++field;
    // An ended process that is not yet reaped will never run again.
    if (field == 3 && (stat[at] == 'Z' || stat[at] == 'X' || stat[at] == 'x')) return -1;
    if (field == 22) {
      int64_t ticks = 0;
      bool digits = false;
      while (at < length && stat[at] >= '0' && stat[at] <= '9') {
        if (ticks > (INT64_MAX - 9) / 10) return -1;
        ticks = ticks * 10 + (stat[at] - '0');
        digits = true;
        ++at;
      }
      if (!digits || (at < length && stat[at] != ' ' && stat[at] != '\n')) return -1;
      return ticks;
    }
    while (at < length && stat[at] != ' ') ++at;
  }
  return -1;
}

int64_t processStartTime(int64_t pid) {
  if (pid <= 0) return -1;
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%lld/stat", static_cast<long long>(pid));
  // The fields up to the start time fit well within this even with a
  // command name of the longest kind.
  char buffer[1024];
  const ssize_t filled = readProcStart(path, buffer, sizeof buffer);
  if (filled < 0) return -1;
  return parseProcessStartTime(buffer, static_cast<std::size_t>(filled));
}

}  // namespace ZVT::platform
