// libcurl, loaded the first time a transfer needs it rather than at start:
// the library and the dozens it pulls in (TLS, Kerberos, LDAP, SSH, ...)
// would otherwise be mapped and relocated in every process for its whole
// life, although most crash handlers never upload anything. The program is
// never linked against it; only its headers are needed to build.
//
// The library's global set-up (curl_global_init_mem) happens once, at the
// load, with the allocators that the first user asked for before it; every
// later user gets that same set-up. The loaded library is never unloaded.
#pragma once

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace ZVT::platform {

// The entry points of the library that this system calls, with libcurl's
// own signatures.
struct CurlLibrary {
  // Global. The load has made one curl_global_init_mem call, which is never
  // undone; a user that wants a clean-up of its own pairs a further
  // global_init_mem (libcurl only counts it, keeping the first allocators)
  // with global_cleanup.
  CURLcode (*global_init_mem)(long flags, curl_malloc_callback m, curl_free_callback f,
                              curl_realloc_callback r, curl_strdup_callback s,
                              curl_calloc_callback c);
  void (*global_cleanup)();
  curl_version_info_data* (*version_info)(CURLversion age);

  // Easy handles.
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* curl);
  void (*easy_reset)(CURL* curl);
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  CURLcode (*easy_perform)(CURL* curl);
  CURLcode (*easy_pause)(CURL* curl, int bitmask);
  CURLcode (*easy_send)(CURL* curl, const void* buffer, size_t length, size_t* sent);
  CURLcode (*easy_recv)(CURL* curl, void* buffer, size_t length, size_t* received);
  CURLHcode (*easy_header)(CURL* curl, const char* name, size_t index, unsigned int origin,
                           int request, curl_header** header);
  const char* (*easy_strerror)(CURLcode code);

  // The multi handle.
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMcode (*multi_setopt)(CURLM* multi, CURLMoption option, ...);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* curl);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* curl);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeoutMs,
                          int* ready);
  CURLMcode (*multi_wakeup)(CURLM* multi);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued);
  const char* (*multi_strerror)(CURLMcode code);

  // Share handles.
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH* share, CURLSHoption option, ...);
  CURLSHcode (*share_cleanup)(CURLSH* share);
  const char* (*share_strerror)(CURLSHcode code);

  // String lists.
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);

  // What the loaded build offers, read from version_info once at the load:
  // its feature bits, and whether HTTP/3 (Debian 12's build has none) and
  // zstd content decoding are among them.
  int features;
  bool hasHttp3;
  bool hasZstd;
};

// The allocation callbacks handed to curl_global_init_mem. By default the C
// library's own functions, which is what libcurl uses without them.
struct CurlAllocators {
  curl_malloc_callback malloc = ::malloc;
  curl_free_callback free = ::free;
  curl_realloc_callback realloc = ::realloc;
  curl_strdup_callback strdup = ::strdup;
  curl_calloc_callback calloc = ::calloc;

  bool operator==(const CurlAllocators&) const = default;
};

// Asks for `allocators` in the global set-up. The first set-up wins: true
// when these are the allocators that are, or will be, in force; false, and
// nothing changes, when the library was loaded already with others (its
// default ones included) or another user asked for others first. Any
// thread; any number of times with the same allocators.
bool setCurlAllocators(const CurlAllocators& allocators);

// The allocators in force once the library is loaded; before that, those
// that the load will use.
CurlAllocators getCurlAllocators();

// The loaded library, set up; the first call loads it, on any thread, and
// every later one returns the same table at once. Null when libcurl cannot
// be loaded or set up, for the rest of the process (getCurlLibraryError
// says why).
const CurlLibrary* getCurlLibrary();

// True once some call has loaded it; for tests and diagnostics. Loads
// nothing.
bool isCurlLibraryLoaded();

// Why the load failed; empty while it has not failed.
std::string getCurlLibraryError();

// Owners of the library's easy, multi and string-list objects: each frees
// its object through the loaded library. Only a loaded library makes such
// objects, so a non-null owner always finds it.
struct CurlEasyDeleter {
  void operator()(CURL* easy) const { getCurlLibrary()->easy_cleanup(easy); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { getCurlLibrary()->multi_cleanup(multi); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { getCurlLibrary()->slist_free_all(list); }
};
using CurlEasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMultiHandle = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlListHandle = std::unique_ptr<curl_slist, CurlListDeleter>;

// Appends `line` to the list (the library loaded); false, and the list as
// it was, when the library cannot.
bool appendCurlList(CurlListHandle& list, const char* line);

}  // namespace ZVT::platform
