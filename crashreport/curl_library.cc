#include "crashreport/curl_library.h"

#include <dlfcn.h>

#include <atomic>

#include "crashreport/logging.h"

namespace crashpad {
namespace {

// The runtime name of the library that Debian's libcurl4-openssl-dev links
// against; its ABI has kept this soname since 2006.
constexpr char kCurlSoname[] = "libcurl.so.4";

std::atomic<bool> g_loaded{false};

template <typename F>
bool resolve(void* handle, const char* name, F* into) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    CRASHPAD_LOG(ERROR) << "libcurl lacks " << name;
    return false;
  }
  *into = reinterpret_cast<F>(symbol);
  return true;
}

const CurlLibrary* load() {
  void* handle = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    CRASHPAD_LOG(ERROR) << "cannot load " << kCurlSoname << ": " << (error ? error : "unknown");
    return nullptr;
  }
  static CurlLibrary library;
  const bool complete = resolve(handle, "curl_global_init", &library.global_init) &&
                        resolve(handle, "curl_version_info", &library.version_info) &&
                        resolve(handle, "curl_easy_init", &library.easy_init) &&
                        resolve(handle, "curl_easy_setopt", &library.easy_setopt) &&
                        resolve(handle, "curl_easy_perform", &library.easy_perform) &&
                        resolve(handle, "curl_easy_getinfo", &library.easy_getinfo) &&
                        resolve(handle, "curl_easy_strerror", &library.easy_strerror) &&
                        resolve(handle, "curl_easy_cleanup", &library.easy_cleanup) &&
                        resolve(handle, "curl_slist_append", &library.slist_append) &&
                        resolve(handle, "curl_slist_free_all", &library.slist_free_all);
  // The handle stays open for the rest of the process either way: a
  // library whose symbols were handed out is never unloaded.
  if (!complete) return nullptr;
  // curl_global_init is not thread-safe itself; running it here, under the
  // caller's static guard, runs it exactly once.
  const CURLcode code = library.global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    CRASHPAD_LOG(ERROR) << "curl_global_init: " << library.easy_strerror(code);
    return nullptr;
  }
  g_loaded.store(true, std::memory_order_release);
  return &library;
}

}  // namespace

const CurlLibrary* GetCurlLibrary() {
  static const CurlLibrary* const library = load();
  return library;
}

bool IsCurlLibraryLoaded() { return g_loaded.load(std::memory_order_acquire); }

}  // namespace crashpad
