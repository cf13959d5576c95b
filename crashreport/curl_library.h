// libcurl, loaded the first time an upload needs it rather than at start:
// the library and the dozens it pulls in (TLS, Kerberos, LDAP, SSH, ...)
// would otherwise be mapped and relocated in every handler for its whole
// life, although most handlers never upload anything.
#pragma once

#include <curl/curl.h>

namespace crashpad {

// The entry points the transport uses, with libcurl's own signatures.
struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  curl_version_info_data* (*version_info)(CURLversion age);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* curl);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  void (*easy_cleanup)(CURL* curl);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// The loaded library, curl_global_init done; the first call loads it, on
// any thread. Null, logged once, when libcurl cannot be loaded or set up.
const CurlLibrary* GetCurlLibrary();

// True once some call has loaded it; for tests and diagnostics.
bool IsCurlLibraryLoaded();

}  // namespace crashpad
