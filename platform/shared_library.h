// Loading a shared library on first use (libcurl, OpenSSL), so that a
// program maps it only when it needs it.
#pragma once

#include <string>

namespace ZVT::platform {

// Loads `soname` (RTLD_NOW | RTLD_LOCAL) for the rest of the process: the
// handle is never closed, since the library's functions and objects are
// handed out. A process whose descriptors are all taken (a crash handler
// whose clients hold them) still loads it: a descriptor held back since
// start-up is let go for the load and taken back after it. Null with the
// loader's reason in `error` when it cannot be loaded.
void* loadSharedLibrary(const char* soname, std::string* error);

}  // namespace ZVT::platform
