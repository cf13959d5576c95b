#include "net/http/transport/curl_share_registry.h"

#include <mutex>
#include <string>

#include "base/flags/flog.h"
#include "base/flags/format.h"

// HttpTraceNew is the client core's channel (declared in the header), and
// HttpTrace the retry manager's.
ZVT_DECLARE_DFLOG(HttpTrace)

namespace ZVT {

namespace {

// The common part of the checks: `text` is the library's message for the
// code.
bool checkCode(const char* op, int code, const char* text, bool throwOnError) {
  if (code == 0) {
    FLOG_FMT(DFLog::HttpTraceNew, FLog::LogSeverity::Verbose,
             "[DFLog::HttpTraceNew] HttpRequestCurl curl op:{}", op);
    return false;
  }
  FLOG_FMT(DFLog::HttpTraceNew, FLog::LogSeverity::Critical,
           "[DFLog::HttpTraceNew] HttpRequestCurl op:{} curl error:{} msg:{}", op, code,
           text != nullptr ? text : "");
  if (throwOnError) throwRuntimeError("HttpRequestCurl curl error:%d op:%s", code, op);
  return true;
}

}  // namespace

const platform::CurlLibrary& curlLibrary() {
  const platform::CurlLibrary* curl = platform::getCurlLibrary();
  if (curl == nullptr)
    throwRuntimeError("libcurl is not available: %s", platform::getCurlLibraryError().c_str());
  return *curl;
}

bool checkCurlCode(const char* op, CURLcode code, bool throwOnError) {
  return checkCode(op, code, code != CURLE_OK ? curlLibrary().easy_strerror(code) : nullptr,
                   throwOnError);
}

bool checkCurlShareCode(const char* op, CURLSHcode code, bool throwOnError) {
  return checkCode(op, code, code != CURLSHE_OK ? curlLibrary().share_strerror(code) : nullptr,
                   throwOnError);
}

bool checkCurlMultiCode(const char* op, CURLMcode code, bool throwOnError) {
  return checkCode(op, code, code != CURLM_OK ? curlLibrary().multi_strerror(code) : nullptr,
                   throwOnError);
}

TVQ::Mutex* CurlShareRegistry::Guards::of(curl_lock_data data) {
  switch (data) {
    // The share's own record of the handles attached to it: every easy
    // handle changes it when it is attached or cleaned up, on any thread.
    case CURL_LOCK_DATA_SHARE:
      return &share;
    case CURL_LOCK_DATA_COOKIE:
      return &cookie;
    case CURL_LOCK_DATA_DNS:
      return &dns;
    case CURL_LOCK_DATA_SSL_SESSION:
      return &sslSession;
    case CURL_LOCK_DATA_CONNECT:
      return &connect;
    default:
      return nullptr;
  }
}

void CurlShareRegistry::lockData(CURL* handle, curl_lock_data data, curl_lock_access,
                                 void* guards) {
  if (guards == nullptr) return;
  TVQ::Mutex* guard = static_cast<Guards*>(guards)->of(data);
  if (guard == nullptr) return;
  if (channelOn(DFLog::HttpTrace))
    FLog::logPrintf(DFLog::HttpTrace.value, DFLog::HttpTrace.name,
                    "[DFLog::HttpTrace] Locking mutex for data(%d) on CURL handle %p",
                    static_cast<int>(data), handle);
  guard->lock();
}

void CurlShareRegistry::unlockData(CURL* handle, curl_lock_data data, void* guards) {
  if (guards == nullptr) return;
  TVQ::Mutex* guard = static_cast<Guards*>(guards)->of(data);
  if (guard == nullptr) return;
  if (channelOn(DFLog::HttpTrace))
    FLog::logPrintf(DFLog::HttpTrace.value, DFLog::HttpTrace.name,
                    "[DFLog::HttpTrace] Unlocking mutex for data(%d) on CURL handle %p",
                    static_cast<int>(data), handle);
  guard->unlock();
}

CurlShareRegistry::CurlShareRegistry()
    : curl_(curlLibrary()), guards_(std::make_unique<Guards>()) {}

CurlShareRegistry::~CurlShareRegistry() {
  bool guardsInUse = false;
  for (const auto& [context, share] : shares_) {
    // The library takes the share guard around its own check that no
    // handle uses the share any more, so the callbacks stay in place.
    const CURLSHcode code = curl_.share_cleanup(share);
    if (code != CURLSHE_OK) {
      checkCurlShareCode("curl_share_cleanup", code, false);
      guardsInUse = true;
    }
  }
  // A share left behind may still call its lock callbacks: its guards are
  // left to it.
  if (guardsInUse) static_cast<void>(guards_.release());
}

CURLSH* CurlShareRegistry::createShare(HttpContext) {
  CURLSH* share = curl_.share_init();
  if (share == nullptr) throwRuntimeError("HttpRequestCurl curl error:%d op:%s", 0, "share_init");
  try {
    checkCurlShareCode("CURLSHOPT_USERDATA", curl_.share_setopt(share, CURLSHOPT_USERDATA,
                                                                static_cast<void*>(guards_.get())));
    checkCurlShareCode("CURLSHOPT_LOCKFUNC",
                       curl_.share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlShareRegistry::lockData));
    checkCurlShareCode("CURLSHOPT_UNLOCKFUNC", curl_.share_setopt(share, CURLSHOPT_UNLOCKFUNC,
                                                                  &CurlShareRegistry::unlockData));
    checkCurlShareCode("CURLSHOPT_SHARE",
                       curl_.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE));
  } catch (...) {
    curl_.share_cleanup(share);
    throw;
  }
  return share;
}

CURLSH* CurlShareRegistry::getShare(HttpContext context) {
  std::lock_guard<TVQ::Mutex> lock(sharesGuard_);
  auto it = shares_.find(context);
  if (it != shares_.end()) return it->second;
  CURLSH* share = createShare(context);
  try {
    shares_.emplace(context, share);
  } catch (...) {
    curl_.share_cleanup(share);
    throw;
  }
  return share;
}

CurlShareRegistry& processShareRegistry() {
  // Never destroyed: easy handles made from its shares may live until the
  // process ends.
  static CurlShareRegistry* const registry = new CurlShareRegistry;
  return *registry;
}

}  // namespace ZVT
