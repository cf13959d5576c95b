// Opening files with guarantees that the C library's fopen modes do not give.
#pragma once

#include <cstdio>

namespace ZVT::platform {

// Creates `path` for writing in binary mode, owner-only (0600): fails with
// EEXIST when anything is there already, including a symbolic link
// (dangling or not), which is never followed. The descriptor is closed on
// exec. Null with errno set on failure.
std::FILE* createFileExclusive(const char* path);

}  // namespace ZVT::platform
