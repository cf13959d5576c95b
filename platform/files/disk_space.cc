#include "platform/files/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace ZVT::platform {

int availableDiskSpace(const char* path, uint64_t* bytes) {
  struct statvfs info;
  if (::statvfs(path, &info) != 0) return errno;
  // Block counts of statvfs are in fragment units.
  const uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
  *bytes = unit * static_cast<uint64_t>(info.f_bavail);
  return 0;
}

}  // namespace ZVT::platform
