// Loading a shared library on first use (libcurl, OpenSSL), so that a
// program maps it only when it needs it.
#pragma once

#include <atomic>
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

// A library's table of entries, loaded at the first get() on any thread
// and kept for the rest of the process; null for good when the library
// cannot be loaded or lacks an entry (error() says why). Made once and
// never destroyed, since a user may ask at exit.
template <typename Table>
class LazyLibrary {
 public:
  using Resolver = bool (*)(void* handle, Table& table, std::string& error);
  LazyLibrary(const char* soname, Resolver resolveAll) : soname_(soname), resolveAll_(resolveAll) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  const Table* get() {
    std::call_once(once_, [this] { load(); });
    return loaded_.load(std::memory_order_acquire) ? &table_ : nullptr;
  }
  // Loads nothing.
  bool isLoaded() const { return loaded_.load(std::memory_order_acquire); }
  std::string error() const { return error_.get(); }

 private:
  void load() {
    std::string why;
    // Never closed: a library whose functions were handed out stays mapped.
    void* handle = loadSharedLibrary(soname_, &why);
    if (handle == nullptr) {
      error_.set("cannot load " + why);
    } else if (!resolveAll_(handle, table_, why)) {
      error_.set(why);
    } else {
      loaded_.store(true, std::memory_order_release);
    }
  }

  const char* const soname_;
  const Resolver resolveAll_;
  std::once_flag once_;
  std::atomic<bool> loaded_{false};
  LibraryLoadError error_;
  Table table_{};
};

}  // namespace ZVT::platform
