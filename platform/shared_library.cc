#include "platform/shared_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace ZVT::platform {
namespace {

// The descriptor a load may use when the process has none left: opening
// the library takes one for a moment, and without it the load fails the
// same way however often it is tried.
struct Reserve {
  std::mutex guard;
  int fd = -1;
  void take() {
    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Never in place of a closed standard stream, which the program may
    // fill itself and must not lose when the reserve is let go.
    if (fd >= 0 && fd <= 2) {
      const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = high;
    }
  }
};

Reserve& reserve() {
  static Reserve held;
  return held;
}

// Held from start-up, before anything can have taken every descriptor.
[[maybe_unused]] const bool g_reserveHeld = [] {
  Reserve& held = reserve();
  std::lock_guard<std::mutex> lock(held.guard);
  held.take();
  return held.fd >= 0;
}();

}  // namespace

void* loadSharedLibrary(const char* soname, std::string* error) {
  Reserve& held = reserve();
  std::lock_guard<std::mutex> lock(held.guard);
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && held.fd >= 0) {
    // Whatever the reason, once more with the reserve free: a library that
    // is not there fails again, one that found no descriptor loads now.
    ::close(held.fd);
    held.fd = -1;
    handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    held.take();
  }
  if (handle == nullptr && error != nullptr) {
    const char* why = dlerror();
    *error = std::string(soname) + ": " + (why != nullptr ? why : "unknown");
  }
  return handle;
}

void* findLibrarySymbol(void* handle, const char* library, const char* name, std::string& error) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr && error.empty()) error = std::string(library) + " lacks " + name;
  return symbol;
}

}  // namespace ZVT::platform
