// Loading a shared library on first use (libcurl, OpenSSL), so that a
// program maps it only when it needs it.
#pragma once

#include <mutex>
#include <string>

namespace ZVT::platform {

// Loads `soname` (RTLD_NOW | RTLD_LOCAL) for the rest of the process: the
// handle is never closed, since the library's functions and objects are
// handed out. A process whose descriptors are all taken (a crash handler
// whose clients hold them) still loads it: a descriptor held back since
// start-up is let go for the load and taken back after it. Null with the
// loader's reason in `error` when it cannot be loaded.
void* loadSharedLibrary(const char* soname, std::string* error);

// The address of `name` in a loaded library, or null; then, unless `error`
// holds a reason already, it becomes "<library> lacks <name>", so that a
// loader looking up every entry names the first one missing.
void* findLibrarySymbol(void* handle, const char* library, const char* name, std::string& error);

// The same, stored into the function pointer *into; false when missing.
template <typename F>
bool resolveLibrarySymbol(void* handle, const char* library, const char* name, F* into,
                          std::string& error) {
  void* symbol = findLibrarySymbol(handle, library, name, error);
  if (symbol == nullptr) return false;
  *into = reinterpret_cast<F>(symbol);
  return true;
}

// Why a library could not be loaded, kept for the rest of the process: a
// user may ask from any thread while another is loading, and at exit.
class LibraryLoadError {
 public:
  void set(std::string why) {
    std::lock_guard<std::mutex> lock(guard_);
    text_ = std::move(why);
  }
  std::string get() const {
    std::lock_guard<std::mutex> lock(guard_);
    return text_;
  }

 private:
  mutable std::mutex guard_;
  std::string text_;
};

}  // namespace ZVT::platform
