// The transfer library as the HTTP client reaches it: the loaded libcurl
// (platform/curl_library.h), the checks of its result codes, and one share
// handle per `ZVT::HttpContext`, which gives every easy handle of a context
// the same cookie store.
//
// A share handle shares cookies only; name resolution, TLS sessions and
// connections are shared through the transport's one multi handle. The
// library asks for locks around the shared data through callbacks: each
// kind of data has a guard of its own ("CurlCookieGuard" for cookies), and
// the share's own bookkeeping (the handles attached to it, which easy
// handles on any thread change) has "CurlShareGuard". These guards are
// always the innermost locks: the library takes them inside its own calls
// and calls nothing of ours while holding them.
#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>

#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"
#include "net/http/request/http_request.h"
#include "platform/curl_library.h"

ZVT_DECLARE_DFLOG(HttpTraceNew)

namespace ZVT {

// The loaded library (loading it on first use); throws std::runtime_error
// saying why when libcurl cannot be loaded.
const platform::CurlLibrary& curlLibrary();

// Result checks: true when `code` is an error, which is logged on
// HttpTraceNew ("HttpRequestCurl op:{} curl error:{} msg:{}") and, with
// `throwOnError`, thrown as std::runtime_error "HttpRequestCurl curl
// error:%d op:%s". A success is logged at the verbose level only.
bool checkCurlCode(const char* op, CURLcode code, bool throwOnError = true);
bool checkCurlShareCode(const char* op, CURLSHcode code, bool throwOnError = true);
bool checkCurlMultiCode(const char* op, CURLMcode code, bool throwOnError = true);

// The share handles of the contexts, each made on first use and kept until
// the registry goes.
class CurlShareRegistry {
 public:
  // Loads the library (throws when it cannot).
  CurlShareRegistry();
  // Cleans up every share in context order. A share that an easy handle
  // still uses cannot be cleaned up: it is logged and left, and so are the
  // guards its callbacks lock, so that the handle stays safe.
  ~CurlShareRegistry();
  CurlShareRegistry(const CurlShareRegistry&) = delete;
  CurlShareRegistry& operator=(const CurlShareRegistry&) = delete;

  // The share of `context`, made (cookies shared, lock callbacks set) when
  // there is none yet; a failing set-up throws through checkCurlShareCode
  // and leaves no share behind. Any thread.
  CURLSH* getShare(HttpContext context);

 private:
  // The guards the lock callbacks take, apart from the registry so that
  // they can outlive it (see the destructor).
  struct Guards {
    TVQ::Mutex share{"CurlShareGuard"};
    TVQ::Mutex cookie{"CurlCookieGuard"};
    TVQ::Mutex dns{"CurlDnsGuard"};
    TVQ::Mutex sslSession{"CurlSslSessionGuard"};
    TVQ::Mutex connect{"CurlConnectGuard"};

    // The guard of a kind of data; null for kinds that have none.
    TVQ::Mutex* of(curl_lock_data data);
  };

  static void lockData(CURL* handle, curl_lock_data data, curl_lock_access access, void* guards);
  static void unlockData(CURL* handle, curl_lock_data data, void* guards);
  CURLSH* createShare(HttpContext context);

  const platform::CurlLibrary& curl_;
  std::unique_ptr<Guards> guards_;
  TVQ::Mutex sharesGuard_{"CurlShareMapGuard"};
  std::map<HttpContext, CURLSH*> shares_;
};

// The process's own registry, for cookie calls made while no engine runs
// (made on first use, kept for the life of the process).
CurlShareRegistry& processShareRegistry();

// The share of `context` that requests use: the running engine's (the
// pointer keeps its cookie store alive while held) or, with no engine, the
// process registry's (never freed). Any thread; throws as getShare does.
std::shared_ptr<CURLSH> getCurlShare(HttpContext context);

}  // namespace ZVT
