// The free space of a file system.
#pragma once

#include <cstdint>

namespace ZVT::platform {

// The bytes that an unprivileged user may still write on the file system
// that holds `path` (statvfs: the available blocks times the fragment
// size). 0, or the errno; *bytes is set only on success.
int availableDiskSpace(const char* path, uint64_t* bytes);

}  // namespace ZVT::platform
