#include "platform/curl_library.h"

#include <atomic>
#include <mutex>

#include "platform/shared_library.h"

namespace ZVT::platform {
namespace {

// The runtime name of the library that Debian's libcurl4-openssl-dev links
// against; its ABI has kept this soname since 2006.
constexpr char kCurlSoname[] = "libcurl.so.4";

// CURL_GLOBAL_ALL, and waits that a signal interrupts end early instead of
// being resumed behind the caller's back.
constexpr long kGlobalFlags = CURL_GLOBAL_ALL | CURL_GLOBAL_ACK_EINTR;

// The global set-up: which allocators, and whether they are fixed (asked
// for by a user, or taken by the load).
struct SetUp {
  std::mutex guard;
  CurlAllocators allocators;
  bool fixed = false;
  std::string error;
};

SetUp& setUp() {
  // Never destroyed: the library keeps the allocators until the process
  // ends, and a user may ask at exit.
  static SetUp* const state = new SetUp;
  return *state;
}

std::atomic<bool> g_loaded{false};

template <typename F>
bool resolve(void* handle, const char* name, F* into, std::string& error) {
  return resolveLibrarySymbol(handle, "libcurl", name, into, error);
}

bool resolveAll(void* handle, CurlLibrary& l, std::string& e) {
  bool ok = true;
  // Every entry is looked up, so that the error names the first missing one
  // and the table is never half filled by accident of order.
  ok &= resolve(handle, "curl_global_init_mem", &l.global_init_mem, e);
  ok &= resolve(handle, "curl_global_cleanup", &l.global_cleanup, e);
  ok &= resolve(handle, "curl_version_info", &l.version_info, e);
  ok &= resolve(handle, "curl_easy_init", &l.easy_init, e);
  ok &= resolve(handle, "curl_easy_cleanup", &l.easy_cleanup, e);
  ok &= resolve(handle, "curl_easy_reset", &l.easy_reset, e);
  ok &= resolve(handle, "curl_easy_setopt", &l.easy_setopt, e);
  ok &= resolve(handle, "curl_easy_getinfo", &l.easy_getinfo, e);
  ok &= resolve(handle, "curl_easy_perform", &l.easy_perform, e);
  ok &= resolve(handle, "curl_easy_pause", &l.easy_pause, e);
  ok &= resolve(handle, "curl_easy_send", &l.easy_send, e);
  ok &= resolve(handle, "curl_easy_recv", &l.easy_recv, e);
  ok &= resolve(handle, "curl_easy_header", &l.easy_header, e);
  ok &= resolve(handle, "curl_easy_strerror", &l.easy_strerror, e);
  ok &= resolve(handle, "curl_multi_init", &l.multi_init, e);
  ok &= resolve(handle, "curl_multi_cleanup", &l.multi_cleanup, e);
  ok &= resolve(handle, "curl_multi_setopt", &l.multi_setopt, e);
  ok &= resolve(handle, "curl_multi_add_handle", &l.multi_add_handle, e);
  ok &= resolve(handle, "curl_multi_remove_handle", &l.multi_remove_handle, e);
  ok &= resolve(handle, "curl_multi_perform", &l.multi_perform, e);
  ok &= resolve(handle, "curl_multi_poll", &l.multi_poll, e);
  ok &= resolve(handle, "curl_multi_wakeup", &l.multi_wakeup, e);
  ok &= resolve(handle, "curl_multi_info_read", &l.multi_info_read, e);
  ok &= resolve(handle, "curl_multi_strerror", &l.multi_strerror, e);
  ok &= resolve(handle, "curl_share_init", &l.share_init, e);
  ok &= resolve(handle, "curl_share_setopt", &l.share_setopt, e);
  ok &= resolve(handle, "curl_share_cleanup", &l.share_cleanup, e);
  ok &= resolve(handle, "curl_share_strerror", &l.share_strerror, e);
  ok &= resolve(handle, "curl_slist_append", &l.slist_append, e);
  ok &= resolve(handle, "curl_slist_free_all", &l.slist_free_all, e);
  return ok;
}

const CurlLibrary* load() {
  SetUp& state = setUp();
  // From here on the allocators are those of the load, whatever a later
  // user asks for.
  CurlAllocators allocators;
  {
    std::lock_guard<std::mutex> lock(state.guard);
    state.fixed = true;
    allocators = state.allocators;
  }
  auto fail = [&state](std::string why) -> const CurlLibrary* {
    std::lock_guard<std::mutex> lock(state.guard);
    state.error = std::move(why);
    return nullptr;
  };

  std::string loadError;
  void* handle = loadSharedLibrary(kCurlSoname, &loadError);
  if (handle == nullptr) return fail("cannot load " + loadError);
  // The handle stays open for the rest of the process either way: a
  // library whose symbols were handed out is never unloaded.
  static CurlLibrary library;
  std::string error;
  if (!resolveAll(handle, library, error)) return fail(error);

  // curl_global_init_mem runs here, under the caller's static guard, so it
  // runs exactly once and before any other call into the library.
  const CURLcode code =
      library.global_init_mem(kGlobalFlags, allocators.malloc, allocators.free, allocators.realloc,
                              allocators.strdup, allocators.calloc);
  if (code != CURLE_OK)
    return fail(std::string("curl_global_init_mem: ") + library.easy_strerror(code));

  const curl_version_info_data* info = library.version_info(CURLVERSION_NOW);
  library.features = info != nullptr ? info->features : 0;
  library.hasHttp3 = (library.features & CURL_VERSION_HTTP3) != 0;
  library.hasZstd = (library.features & CURL_VERSION_ZSTD) != 0;
  g_loaded.store(true, std::memory_order_release);
  return &library;
}

}  // namespace

bool setCurlAllocators(const CurlAllocators& allocators) {
  SetUp& state = setUp();
  std::lock_guard<std::mutex> lock(state.guard);
  if (state.fixed) return state.allocators == allocators;
  state.allocators = allocators;
  state.fixed = true;
  return true;
}

CurlAllocators getCurlAllocators() {
  SetUp& state = setUp();
  std::lock_guard<std::mutex> lock(state.guard);
  return state.allocators;
}

const CurlLibrary* getCurlLibrary() {
  static const CurlLibrary* const library = load();
  return library;
}

bool isCurlLibraryLoaded() { return g_loaded.load(std::memory_order_acquire); }

bool appendCurlList(CurlListHandle& list, const char* line) {
  curl_slist* next = getCurlLibrary()->slist_append(list.get(), line);
  if (next == nullptr) return false;
  // The library returns the same list with the line appended, or a new one
  // when the list was empty.
  (void)list.release();
  list.reset(next);
  return true;
}

std::string getCurlLibraryError() {
  SetUp& state = setUp();
  std::lock_guard<std::mutex> lock(state.guard);
  return state.error;
}

}  // namespace ZVT::platform
