/*
 * Runs one HTTP request on a libcurl easy handle. prepareHandle takes a handle from the engine,
 * sets its options from the request, the flags and the cookies, and adds it to the engine, which
 * starts the transfer. libcurl then calls back here for sockets, certificate checks, header lines
 * and body data, and what arrives collects in the request until deliverReceived moves it into the
 * response. handleRedirect and releaseHandle both end in cleanupHandle, which reads the timings
 * before it gives the handle back. transferGuard_ and detached_ are shared by the callbacks and
 * the methods around them: once detached, a transfer may still run, but its data and result are
 * dropped.
 */
#include "net/http/transport/http_request_curl.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "base/data/write_only_buffer.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/flags/format.h"
#include "base/runtime/directories.h"
#include "base/runtime/memory.h"
#include "base/runtime/redaction_mark.h"
#include "base/runtime/string_util.h"
#include "base/runtime/time.h"
#include "base/runtime/url.h"
#include "net/cache/cookie_jar.h"
#include "net/http/transport/address_admission.h"
#include "net/http/transport/cert_store.h"
#include "net/http/transport/conn_tracker.h"
#include "net/cache/http_cookie_protocol.h"
#include "net/http/transport/curl_cookie_store.h"
#include "net/http/request/header_text.h"
#include "net/http/request/http_response.h"
#include "net/http/request/http_shared.h"
#include "net/http/request/url_redaction.h"
#include "net/http/request/url_trust.h"
#include "net/http/transport/zvt_curl.h"
#include "platform/network/socket_address.h"
#include "platform/network/socket_calls.h"
#include "platform/openssl_library.h"

// The units follow from the uses below: the decompression multiplier is in hundredths, the
// connection age in seconds, the sizes in bytes. A socket buffer size of 0 leaves the system's own
// size in place.
ZVT_FFLAG(DebugHttpForceIpv6Only, false)
ZVT_DFFLAG(Http3CdnReqs, false)
ZVT_DFFLAG(Http3FtsReqs, false)
ZVT_DFFLAG(Http3FtsReqsAndroid32, false)
ZVT_DFINT(Http3ConnectionRaceLostLimit, 2)
ZVT_DFINT(Http3ConnMaxAgeSec, 118)
ZVT_DFFLAG(TestHttp3Reqs, false)
ZVT_DFSTRING(HttpCurlProxyHostAndPortForExternalUrl, "")
ZVT_DFSTRING(HttpCurlProxyHostAndPort, "")
ZVT_DFSTRING(HttpCurlAcceptEncoding, "")
ZVT_DFFLAG(HttpSslDistrust102026, false)
ZVT_DFFLAG(HttpSslDistrust112026, false)
ZVT_DFINT(CurlBufferSize, 16384)
ZVT_DFFLAG(HttpUncompressedSizeCommon, false)
ZVT_FFLAG(EstimateUncompressedContentLength2, false)
ZVT_DFINT(HttpDecompressionMultiplierHundredth, 152)
ZVT_DFINT(CurlFtsSoRcvBuf, 0)
ZVT_DFINT(CurlFtsSoSndBuf, 0)
ZVT_DECLARE_DFFLAG(HttpClientCookieStoreMetrics)
ZVT_DECLARE_DFLOG(HttpTrace)
ZVT_DECLARE_DFLOG(HttpTraceNew)
ZVT_DECLARE_DFLOG(HttpTraceLight)
ZVT_DECLARE_DFLOG(HttpTraceError)

namespace ZVT {

namespace {

// The largest body reserved on a size hint alone.
constexpr size_t kMaxHintedReserve = 10000000;

// Reads as off until the flags are loaded, whatever the flag's default, so code that runs early
// gets the plain behaviour.
bool isOn(const FFlag::Value& flag) { return Flag::areFlagsLoaded() && flag.get(); }

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// --- Distrust lists
// --------------------------------------------------------------------------------

// The distrusted authorities of this build: none are configured yet.
const std::vector<Sha256Digest>& builtInDistrustedCertificates() {
  // Built on first use and not changed afterwards, so the reference can be handed out without a
  // lock.
  static const std::vector<Sha256Digest> list;
  return list;
}
const std::vector<Sha256Digest>& builtInDistrustedKeys() {
  static const std::vector<Sha256Digest> list;
  return list;
}

// Replaces the built-in lists, each kind on its own. An empty vector means no override for that
// kind, so an override cannot express an empty list. The guard covers both vectors.
struct DistrustOverride {
  std::mutex guard;
  std::vector<Sha256Digest> certificates;
  std::vector<Sha256Digest> keys;
};
DistrustOverride& distrustOverride() {
  // Allocated once and not freed, so a certificate check that runs while static objects are being
  // destroyed still finds a live mutex and lists.
  static DistrustOverride* const state = new DistrustOverride;
  return *state;
}

// The choice between override and built-in list is made per kind. The lock is held through the
// search, because the list may be the override vector itself, which setDistrustListsForTesting can
// replace from another thread.
bool listed(const Sha256Digest& digest, bool keys) {
  DistrustOverride& state = distrustOverride();
  std::lock_guard<std::mutex> lock(state.guard);
  const std::vector<Sha256Digest>& overridden = keys ? state.keys : state.certificates;
  const std::vector<Sha256Digest>& list =
      !overridden.empty() ? overridden
                          : (keys ? builtInDistrustedKeys() : builtInDistrustedCertificates());
  return std::find(list.begin(), list.end(), digest) != list.end();
}

// True only when the digest call succeeded and filled the whole array. On false the contents of
// out mean nothing and must not be looked up.
bool sha256(const unsigned char* bytes, size_t length, Sha256Digest& out) {
  unsigned int written = 0;
  return platform::openSsl().EVP_Digest(bytes, length, out.data(), &written,
                                        platform::openSsl().EVP_sha256(), nullptr) == 1 &&
         written == out.size();
}

// IPv4-mapped IPv6 (::ffff:0:0/96).
bool isIpv4Mapped(const uint8_t* bytes) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(bytes, kPrefix, sizeof(kPrefix)) == 0;
}

// A proxy setting can hold a user name and a password, so it passes through the URL redaction
// before a log line shows it.
std::string logFormOfProxy(const std::string& proxy) {
  return Http::redactUrlForLog(StringSlice(proxy), true);
}

}  // namespace

// --- Module functions
// ------------------------------------------------------------------------------

int64_t estimateDecodedLength(bool headerFound, std::string_view header, int64_t length) {
  // Without a Content-Encoding the length stands as it is, and a negative, unknown length becomes
  // 0 with or without one: 500 gives 500, -1 gives 0.
  if (!headerFound || length < 0) return std::max<int64_t>(length, 0);
  // A null library is allowed here: gzip is still estimated, while zstd then counts as an encoding
  // that will not be decoded.
  const platform::CurlLibrary* curl = platform::getCurlLibrary();
  const bool zstd = curl != nullptr && curl->hasZstd;
  if (equalsIgnoreCase(header, "gzip") || (zstd && equalsIgnoreCase(header, "zstd"))) {
    // The multiplier is held at 100 or more, so the estimate does not fall below the announced
    // length. With the default of 152, 1000 gzip bytes give 152 * 1000 / 100 = 1520.
    const int64_t multiplier =
        std::max<int64_t>(100, DFInt::HttpDecompressionMultiplierHundredth.get());
    return multiplier * length / 100;
  }
  // The header value is compared as a whole, so another encoding or a list such as "gzip, br"
  // falls through to the announced length.
  return length;
}

int64_t estimateDecodedContentLength(CURL* easy) {
  const platform::CurlLibrary& curl = curlLibrary();
  // libcurl reports -1 for a length the server did not announce; the clamp in the last line turns
  // that into 0, which callers take as no hint.
  curl_off_t length = 0;
  if (curl.easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = 0;
  // Index 0 and request -1 select the first such header of the latest response. The header's
  // memory belongs to the handle, so the view made from it is used at once and not kept.
  curl_header* header = nullptr;
  const bool found =
      curl.easy_header(easy, "Content-Encoding", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
      header != nullptr && header->value != nullptr;
  return estimateDecodedLength(found, found ? std::string_view(header->value) : std::string_view(),
                               std::max<int64_t>(length, 0));
}

// --- Certificates
// ----------------------------------------------------------------------------------

namespace detail {
// Swaps both lists under one lock, so no lookup sees a half-replaced list. Passing an empty vector
// returns that kind to the built-in list.
void setDistrustListsForTesting(std::vector<Sha256Digest> certificates,
                                std::vector<Sha256Digest> keys) {
  DistrustOverride& state = distrustOverride();
  std::lock_guard<std::mutex> lock(state.guard);
  state.certificates = std::move(certificates);
  state.keys = std::move(keys);
}
}  // namespace detail

// Two independent checks, each behind its own flag: one on the hash of the whole certificate, one
// on the hash of its public key. The key check also matches a certificate issued anew for the same
// key. A null certificate counts as not distrusted here, so verifyCertificateCallback tests for
// null first.
bool isCertificateDistrusted(X509* cert) {
  if (cert == nullptr) return false;
  Sha256Digest digest;
  if (isOn(DFFlag::HttpSslDistrust112026)) {
    unsigned int written = 0;
    if (platform::openSsl().X509_digest(cert, platform::openSsl().EVP_sha256(), digest.data(),
                                        &written) == 1 &&
        written == digest.size() && listed(digest, false))
      return true;
  }
  if (isOn(DFFlag::HttpSslDistrust102026)) {
    // Given a null pointer, i2d_X509_PUBKEY allocates the buffer, which is freed below before
    // either return. The bytes are the whole DER key structure, algorithm included, so the entries
    // in the key list must be hashes of that form.
    unsigned char* der = nullptr;
    const int length =
        platform::openSsl().i2d_X509_PUBKEY(platform::openSsl().X509_get_X509_PUBKEY(cert), &der);
    const bool hashed = length > 0 && sha256(der, static_cast<size_t>(length), digest);
    platform::openSsl().free(der);
    if (hashed && listed(digest, true)) return true;
  }
  return false;
}

// OpenSSL calls this for the certificates of the chain it is verifying. It can only turn a pass
// into a refusal: a certificate that already failed stays failed with OpenSSL's own error code.
int verifyCertificateCallback(int preverifyOk, X509_STORE_CTX* storeContext) {
  if (preverifyOk == 0) return 0;
  X509* cert = platform::openSsl().X509_STORE_CTX_get_current_cert(storeContext);
  if (cert == nullptr) {
    FLOG_FMT(DFLog::HttpTraceError, FLog::LogSeverity::Error,
             "[DFLog::HttpTraceError] verifyCb: SSL certificate is null");
  } else if (isCertificateDistrusted(cert)) {
    FLOG_FMT(DFLog::HttpTraceError, FLog::LogSeverity::Error,
             "[DFLog::HttpTraceError] verifyCb: SSL certificate is distrusted");
  } else {
    return preverifyOk;
  }
  // OpenSSL's own checks passed, so without this the stored error would not tell why the handshake
  // stopped.
  platform::openSsl().X509_STORE_CTX_set_error(storeContext, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// --- Life
// --------------------------------------------------------------------------------------------

std::shared_ptr<HttpRequest> HttpRequestCurl::create(HttpContext context) {
  // The scope must be alive while make_shared runs, so that the request object itself is counted
  // under curl's memory category.
  const Memory::CategoryScope category(Http::curlMemoryCategory());
  return std::make_shared<HttpRequestCurl>(context);
}

// Takes no handle yet: that is left to prepareHandle, so a request that is never sent costs the
// engine nothing.
HttpRequestCurl::HttpRequestCurl(HttpContext context) : HttpRequest(context) {
  if (channelOn(DFLog::HttpTrace))
    FLog::logPrintf(DFLog::HttpTrace.value, DFLog::HttpTrace.name,
                    "[DFLog::HttpTrace] HttpRequestCurl(%p, %d, %d)", static_cast<void*>(this),
                    urlIsExternal ? 1 : 0, getCachePolicy());
}

HttpRequestCurl::~HttpRequestCurl() {
  if (channelOn(DFLog::HttpTrace))
    FLog::logPrintf(DFLog::HttpTrace.value, DFLog::HttpTrace.name,
                    "[DFLog::HttpTrace] ~HttpRequestCurl(%p)", static_cast<void*>(this));
  // A request dropped in the middle of its life still gives back its handle, header list and share
  // here; after an earlier clean-up this finds nothing left to free.
  cleanupHandle();
}

// --- Back-end operations
// -------------------------------------------------------------------------------

int32_t HttpRequestCurl::getTlsClass() { return tlsVersion >= 772 ? 1 : 2; }

// Gives 1 when the transfer opened a connection, 0 when it used an existing one and -1 when that
// is not known. recordTimings stores the result in connectionReuse, where 1 therefore stands for a
// new connection.
int32_t HttpRequestCurl::isNewConnection() {
  if (easy_ == nullptr) return -1;
  long connects = 0;
  if (curlLibrary().easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK) return -1;
  return connects != 0 ? 1 : 0;
}

// The error text is looked up only for a failure. headerLine passes false for throwOnError and
// reads a true result as failure, so that it can answer libcurl with a refusal instead of an
// exception.
bool HttpRequestCurl::checkCurlCode(const char* op, CURLcode code, bool throwOnError) {
  return checkCurlResultFor(
      this, op, code, code != CURLE_OK ? curlLibrary().easy_strerror(code) : nullptr, throwOnError);
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// reads: long for numbers, curl_off_t for the _LARGE ones. That is why the callers write 1L or
// cast; a plain int would be read wrongly where long is wider.
template <typename T>
void HttpRequestCurl::setOption(CURLoption option, const char* name, T value) {
  checkCurlCode(name, curlLibrary().easy_setopt(easy_, option, value));
}

void HttpRequestCurl::addHeader(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name).append(": ").append(value);
  if (channelOn(DFLog::HttpTrace)) {
    // Credentials never reach a log.
    const std::string shown = Http::namesSecret(StringSlice(name))
                                  ? std::string(name).append(": ").append(ZVT::kRedactionMark)
                                  : line;
    FLog::logPrintf(DFLog::HttpTrace.value, DFLog::HttpTrace.name,
                    "[DFLog::HttpTrace] Adding CURL header: %s", shown.c_str());
  }
  // slist_append copies the line and returns null on failure with the old list intact. The member
  // is therefore assigned only after the test, and cleanupHandle can still free what was built so
  // far.
  curl_slist* appended = curlLibrary().slist_append(headerList_, line.c_str());
  if (appended == nullptr) throw std::runtime_error("Error adding header");
  headerList_ = appended;
}

bool HttpRequestCurl::secureAuthCookie(CURL* easy) { return secureAuthCookieOnHandle(easy); }

// The code is the request's own number for the version: 11, 20, 30, or 31 for HTTP/3 with no
// fallback. With pipewait false the option is left as it stands rather than switched off.
void HttpRequestCurl::setVersion(long version, int32_t code, bool pipewait) {
  setOption(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", version);
  if (pipewait) setOption(CURLOPT_PIPEWAIT, "CURLOPT_PIPEWAIT", 1L);
  httpVersionRequested = code;
}

// Later choices override earlier ones, because each call of setVersion replaces the version and
// the recorded code. First comes the ordinary choice, then the test switches, and forceHttp11 has
// the last word.
void HttpRequestCurl::chooseHttpVersion(const Url& url, const ZvtCurl& engine) {
  // Debian's libcurl speaks no HTTP/3: what would ask for it asks for
  // HTTP/2 over TLS instead.
  const bool http3 = engine.library().hasHttp3;
  // Waiting for a multiplexed connection only makes sense where HTTP/2 can
  // be had, over TLS: over plain http libcurl would hold every other
  // request to the host until the first answer's headers arrived.
  const bool tls = Http::mayCarrySecrets(url);
  // The fallback records 20, so httpVersionRequested tells what was really asked for, and
  // handleRedirect does not count a lost HTTP/3 race where none was run.
  const auto askHttp3 = [&](long version, int32_t code) {
    if (http3) {
      setVersion(version, code, tls);
    } else {
      setVersion(CURL_HTTP_VERSION_2TLS, 20, tls);
    }
  };
  // This test also shields the branches below, which read flags directly and so need them loaded.
  // A WebSocket starts with an HTTP/1.1 upgrade, so it asks for that version.
  if (!Flag::areFlagsLoaded() || webSocket != nullptr) {
    setVersion(CURL_HTTP_VERSION_1_1, 11, false);
  } else if (isExternal() && hasWebSocketMark()) {
    setVersion(CURL_HTTP_VERSION_2TLS, 20, tls);
  } else {
    // A request with a body asks for what those without one ask for: one
    // version for every request to a host. libcurl 7.88 may hand a request
    // that wants HTTP/1.1 a connection still negotiating HTTP/2 (and reads
    // the frames as an HTTP/0.9 answer), and the two versions could never
    // share a connection anyway.
    bool candidate = false;
    // The CDN flag takes precedence: while it is on, the two FTS flags are not consulted and only
    // CDN URLs are candidates.
    if (DFFlag::Http3CdnReqs.get()) {
      candidate = Http::isCdnUrl(url);
    } else if (DFFlag::Http3FtsReqs.get() || DFFlag::Http3FtsReqsAndroid32.get()) {
      candidate = Http::isFtsHost(StringSlice(url.host()));
    }
    // With the default limit of 2, HTTP/3 is asked for while the engine's count of lost races is 0
    // or 1; from 2 on, candidates go straight to HTTP/2.
    if (candidate && engine.getHttp3RaceLost() < DFInt::Http3ConnectionRaceLostLimit.get()) {
      askHttp3(CURL_HTTP_VERSION_3, 30);
      // The limit is on how long a kept connection may have been idle and still be reused. It is
      // skipped where askHttp3 fell back to HTTP/2.
      if (http3)
        setOption(CURLOPT_MAXAGE_CONN, "CURLOPT_MAXAGE_CONN",
                  static_cast<long>(DFInt::Http3ConnMaxAgeSec.get()));
    } else {
      setVersion(CURL_HTTP_VERSION_2TLS, 20, tls);
    }
  }
  if (isOn(DFFlag::TestHttp3Reqs)) {
    if (testForceHttp3) {
      askHttp3(CURL_HTTP_VERSION_3, 30);
    } else if (testForceHttp2) {
      setVersion(CURL_HTTP_VERSION_2TLS, 20, false);
    } else if (testForceHttp3Only) {
      askHttp3(CURL_HTTP_VERSION_3ONLY, 31);
    }
  }
  if (forceHttp11) setVersion(CURL_HTTP_VERSION_1_1, 11, false);
}

// Can be called again for the same request, for instance for the next attempt; every run starts
// from a clean state. From takeEasy on the handle is held in easy_, so an exception thrown further
// down leaves it for cleanupHandle to return.
void HttpRequestCurl::prepareHandle(HttpTransportHost* client, const std::string& url) {
  const bool metrics = isOn(DFFlag::HttpClientCookieStoreMetrics);
  if (metrics) {
    cookieStoreSticky_ = Http::isCookieStoreEnabled();
    prepareStart_ = Time::now();
  }
  std::shared_ptr<ZvtCurl> engine = ZvtCurl::of(client);
  // Without an engine the request could never end: it fails instead.
  if (!engine) throwRuntimeError("HttpRequestCurl(%p) has no transport", static_cast<void*>(this));
  const platform::CurlLibrary& curl = engine->library();
  const Url parsed{StringSlice(url)};
  // The host may still have its port attached, as the splitting here and in onOpenSocket shows.
  // Port 0 means that the URL names none, and the scheme decides: 443 for https and wss, 80
  // otherwise.
  connectHost_ = parsed.host();
  connectPort_ = Url::splitAuthority(connectHost_).port;
  if (connectPort_ == 0)
    connectPort_ = parsed.scheme() == "https" || parsed.scheme() == "wss" ? 443 : 80;
  openSocketsAtStart_ = engine->getOpenSockets();

  // Must come before takeEasy, or it would give back the new handle. It also reads the timings of
  // the previous transfer and clears detached_, so the callbacks of the new one are let through.
  cleanupHandle();
  outOfMemory_ = false;
  lastCurlCode_ = 0;
  errorText_.clear();
  clearReceived();
  bodyTooLarge_ = false;
  answerStarted_ = false;
  restartedOnFreshConnection_ = false;
  tlsVersion = 0;

  bool reused = false;
  easy_ = engine->takeEasy(reused);
  if (easy_ == nullptr) throw std::runtime_error("Error initializing CURL handle.");
  // engine_ is a weak reference, so a request does not keep its engine alive. The callbacks use
  // the plain pointer beside it; cleanupHandle resets both together.
  engine_ = engine;
  engineAddress_ = engine.get();
  host_ = client;
  if (channelOn(DFLog::HttpTrace))
    FLog::logPrintf(DFLog::HttpTrace.value, DFLog::HttpTrace.name,
                    "[DFLog::HttpTrace] HttpRequestCurl(%p) init using curl easy handle %p",
                    static_cast<void*>(this), static_cast<void*>(easy_));

  for (const Header& header : headers()) addHeader(header.first, header.second);
  // A WebSocket request gets no share. cleanupHandle later tells the engine whether one was
  // attached, and keeps the hold until the handle has been given back.
  if (webSocket == nullptr) shareHold_ = engine->attachShare(easy_, getContext());

  setOption(CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION", static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // A reset keeps the TLS sessions the handle cached for earlier requests:
  // a reused handle resumes none of them, so that every connection it opens
  // is verified in full as a new handle's first one is.
  if (reused) setOption(CURLOPT_SSL_SESSIONID_CACHE, "CURLOPT_SSL_SESSIONID_CACHE", 0L);
  if (isOn(FFlag::DebugHttpForceIpv6Only)) {
    setOption(CURLOPT_IPRESOLVE, "CURLOPT_IPRESOLVE", static_cast<long>(CURL_IPRESOLVE_V6));
    setOption(CURLOPT_SOCKOPTFUNCTION, "CURLOPT_SOCKOPTFUNCTION", &HttpRequestCurl::onSockopt);
    setOption(CURLOPT_SOCKOPTDATA, "CURLOPT_SOCKOPTDATA", static_cast<void*>(this));
  }
  // The engine's common set-up: peers and host names verified (against our
  // bundle, or the system's store without one), no signals, the error
  // buffer and the time-outs.
  Transfer::EasyOptions common;
  common.errorBuffer = errorBuffer_;
  common.caBundle = Http::getCaCertPemPath();
  common.connectTimeoutMs = static_cast<long>(getConnectTimeout());
  // 0 means no limit on the whole transfer, since an indefinite stream may run for as long as it
  // likes. The connect time-out still applies to it.
  common.totalTimeoutMs = getStreamingMode() == HttpStreamingMode::Indefinite
                              ? 0L
                              : static_cast<long>(getAttemptTimeout());
  checkCurlCode("CURLOPT_SSL_VERIFYPEER", Transfer::applyEasyOptions(curl, easy_, common));
  setOption(CURLOPT_OPENSOCKETFUNCTION, "CURLOPT_OPENSOCKETFUNCTION",
            &HttpRequestCurl::onOpenSocket);
  setOption(CURLOPT_OPENSOCKETDATA, "CURLOPT_OPENSOCKETDATA", static_cast<void*>(this));

  chooseHttpVersion(parsed, *engine);

  // Connections outlive the request that opened them; their closing is
  // counted by the engine, which outlives every connection.
  setOption(CURLOPT_CLOSESOCKETFUNCTION, "CURLOPT_CLOSESOCKETFUNCTION", &ZvtCurl::onCloseSocket);
  setOption(CURLOPT_CLOSESOCKETDATA, "CURLOPT_CLOSESOCKETDATA", static_cast<void*>(engine.get()));
  // The first call for a connection is its CONNECT (conn_tracker.h).
  if (engine->tracksConnections()) {
    setOption(CURLOPT_PREREQFUNCTION, "CURLOPT_PREREQFUNCTION", &HttpRequestCurl::onPrerequest);
    setOption(CURLOPT_PREREQDATA, "CURLOPT_PREREQDATA", static_cast<void*>(this));
  }

  // The first proxy source that applies wins: the flag for external traffic, then the flag for all
  // traffic, then the host's own setting. For the first, either the request or the URL being
  // external is enough.
  const bool urlExternal = isUrlExternal(url);
  const std::string proxyForExternal = DFString::HttpCurlProxyHostAndPortForExternalUrl.value();
  const std::string proxyForAll = DFString::HttpCurlProxyHostAndPort.value();
  // Stays 0 unless the host's setting supplies a separate port; the two flags hold host and port
  // in one string.
  proxyPort_ = 0;
  if (!proxyForExternal.empty() && (isExternal() || urlExternal)) {
    setProxy(StringSlice(proxyForExternal));
    if (channelOn(DFLog::HttpTraceLight))
      FLog::logPrintf(DFLog::HttpTraceLight.value, DFLog::HttpTraceLight.name,
                      "[DFLog::HttpTraceLight] HttpRequestCurl(%p) [isExternalRequest=%d, "
                      "isExternalUrl=%d] using proxy: %s",
                      static_cast<void*>(this), isExternal() ? 1 : 0, urlExternal ? 1 : 0,
                      logFormOfProxy(proxyForExternal).c_str());
    setOption(CURLOPT_PROXY, "CURLOPT_PROXY", getProxy().c_str());
  } else if (!proxyForAll.empty()) {
    setProxy(StringSlice(proxyForAll));
    setOption(CURLOPT_PROXY, "CURLOPT_PROXY", getProxy().c_str());
  } else {
    const auto [proxyHost, proxyPort] = client->getProxy();
    // Called for an empty host too, so that a proxy left from an earlier preparation does not
    // linger in getProxy, which onPrerequest reports.
    setProxy(StringSlice(proxyHost));
    if (!proxyHost.empty()) {
      setOption(CURLOPT_PROXY, "CURLOPT_PROXY", getProxy().c_str());
      proxyPort_ = proxyPort;
      if (proxyPort != 0)
        setOption(CURLOPT_PROXYPORT, "CURLOPT_PROXYPORT", static_cast<long>(proxyPort));
    }
  }

  const std::string acceptEncoding = DFString::HttpCurlAcceptEncoding.value();
  setOption(CURLOPT_ACCEPT_ENCODING, "CURLOPT_ACCEPT_ENCODING", acceptEncoding.c_str());
  if (isContentDecodingDisabled())
    setOption(CURLOPT_HTTP_CONTENT_DECODING, "CURLOPT_HTTP_CONTENT_DECODING", 0L);

  checkCurlCode("CURLOPT_HEADERFUNCTION",
                Transfer::attachSink(curl, easy_, static_cast<Transfer::Sink*>(this)));

  setOption(CURLOPT_AUTOREFERER, "CURLOPT_AUTOREFERER", 1L);
  setOption(CURLOPT_TCP_KEEPALIVE, "CURLOPT_TCP_KEEPALIVE", 1L);
  setOption(CURLOPT_TCP_KEEPIDLE, "CURLOPT_TCP_KEEPIDLE", 60L);
  setOption(CURLOPT_TCP_KEEPINTVL, "CURLOPT_TCP_KEEPINTVL", 60L);

  // No platform certificate store here: the context callback only adds the
  // distrust check.
  const bool distrust = isOn(DFFlag::HttpSslDistrust102026) || isOn(DFFlag::HttpSslDistrust112026);
  // With both flags off no callback is installed and OpenSSL's own verification stands alone. The
  // 2 passed as data is not an address but a bit mask, which onSslContext reads back.
  if (distrust) {
    setOption(CURLOPT_SSL_CTX_FUNCTION, "CURLOPT_SSL_CTX_FUNCTION", &HttpRequestCurl::onSslContext);
    setOption(CURLOPT_SSL_CTX_DATA, "CURLOPT_SSL_CTX_DATA", reinterpret_cast<void*>(uintptr_t{2}));
  }
  // A chain must reach a self-signed root: an intermediate certificate in the trusted bundle is
  // not enough to end it.
  setOption(CURLOPT_SSL_OPTIONS, "CURLOPT_SSL_OPTIONS",
            static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
  setOption(CURLOPT_COOKIESESSION, "CURLOPT_COOKIESESSION", 1L);
  // libcurl keeps the pointer and does not copy the list, so headerList_ must live until the
  // handle is cleaned up.
  if (headerList_ != nullptr) setOption(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headerList_);

  // A bearer token is a credential: only to the platform, and only over an
  // encrypted transfer.
  if (!isExternal() && !urlExternal && !hasWebSocketMark() && !getBearerToken().empty() &&
      Http::mayCarrySecrets(parsed)) {
    setOption(CURLOPT_HTTPAUTH, "CURLOPT_HTTPAUTH", static_cast<unsigned long>(CURLAUTH_BEARER));
    setOption(CURLOPT_XOAUTH2_BEARER, "CURLOPT_XOAUTH2_BEARER", getBearerToken().c_str());
  }

  // The body is not copied either: getBody's memory must stay in place and unchanged for the whole
  // transfer. The explicit size lets it contain zero bytes. POSTFIELDS alone would make every such
  // request a POST; CUSTOMREQUEST below supplies the real method.
  if (hasBody()) {
    setOption(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", getBody().data());
    setOption(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE",
              static_cast<curl_off_t>(getBody().size()));
  } else {
    setOption(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
  }
  // Has to follow CURLOPT_HTTPGET, which switches NOBODY off again: in the other order a HEAD
  // request would wait for a body that does not come.
  setOption(CURLOPT_NOBODY, "CURLOPT_NOBODY", getMethod() == "HEAD" ? 1L : 0L);
  setOption(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST",
            getMethod().empty() ? static_cast<const char*>(nullptr) : getMethod().c_str());
  // libcurl must not follow redirects itself: handleRedirect reads the target from
  // CURLINFO_REDIRECT_URL and hands it on through the response.
  setOption(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L);

  // With the platform cookie bridge in use the bridge's store holds the
  // cookies: the URL's go into the library's store, which the transfer
  // reads.
  if (getContext() == 0 && webSocket == nullptr && HttpCookieProtocol::isEnabled())
    syncPlatformCookiesToCurl(StringSlice(url));
  secureAuthCookie(easy_);
  // Only the URL given to libcurl is rewritten. The version, proxy, token and cookie choices all
  // go by the original one.
  std::string target = url;
  std::string replacement;
  if (allowsUrlRewrite() && client->replaceUrl(url, replacement)) target = std::move(replacement);
  setOption(CURLOPT_URL, "CURLOPT_URL", target.c_str());
  // While the process's cookie jar keeps context 0's cookies, the jar's
  // selection is the Cookie header and the library's engine is off for the
  // transfer: it would also send Secure cookies over plain HTTP to
  // localhost, and keep Set-Cookie answers of its own beside the jar's. A
  // reused handle keeps an engine that an earlier transfer started; no
  // cookie file detaches it from the share's store (which stays whole).
  const SubsystemHandle<CookieJar> jar =
      getContext() == 0 ? CookieJar::tryGet() : SubsystemHandle<CookieJar>();
  if (jar && jar->enabled.load(std::memory_order_acquire)) {
    setOption(CURLOPT_COOKIEFILE, "CURLOPT_COOKIEFILE", static_cast<const char*>(nullptr));
    const std::string cookies = jar->getCookieHeader(url);
    // A Cookie header set on the request itself takes precedence, and the jar's selection is then
    // left out.
    if (!cookies.empty() && getHeader("Cookie").empty())
      setOption(CURLOPT_COOKIE, "CURLOPT_COOKIE", cookies.c_str());
  } else {
    setOption(CURLOPT_COOKIEFILE, "CURLOPT_COOKIEFILE", "");
  }

  // Stored as a pointer to HttpRequestCurl, so a reader must cast it back to exactly this type: a
  // base class may sit at another address in the object.
  setOption(CURLOPT_PRIVATE, "CURLOPT_PRIVATE", static_cast<void*>(this));
  if (webSocket != nullptr) {
    // libcurl stops once the connection and its TLS handshake stand and sends no request of its
    // own; the WebSocket side goes on from there. The fresh connection keeps it away from pooled
    // ones that carry ordinary requests.
    setOption(CURLOPT_CONNECT_ONLY, "CURLOPT_CONNECT_ONLY", 1L);
    setOption(CURLOPT_MAXCONNECTS, "CURLOPT_MAXCONNECTS", 1L);
    setOption(CURLOPT_FRESH_CONNECT, "CURLOPT_FRESH_CONNECT", 1L);
  }
  // An address-checked request opens its own connection (a reused one was
  // never checked) and leaves it to nobody else.
  if (hasFacadeMark() || (isOn(DFFlag::TestHttp3Reqs) && testFreshConnection)) {
    setOption(CURLOPT_FRESH_CONNECT, "CURLOPT_FRESH_CONNECT", 1L);
    setOption(CURLOPT_FORBID_REUSE, "CURLOPT_FORBID_REUSE", 1L);
  }
  if (isOn(FFlag::CurlUsePools))
    setOption(CURLOPT_UPLOAD_BUFFERSIZE, "CURLOPT_UPLOAD_BUFFERSIZE", 65536L);
  setOption(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE",
            static_cast<long>(DFInt::CurlBufferSize.get()));
  if (metrics) prepareTimeMs_ = (Time::now() - prepareStart_) * 1000.0;

  // Last on purpose: from here on the callbacks may run, so every option and every member they
  // read must be set before this call.
  engine->addHandle(easy_);
}

// --- Callbacks
// -------------------------------------------------------------------------------------------

size_t HttpRequestCurl::onHeaderLine(std::string_view line) {
  // Held for the whole callback, so when detachTransfer returns, no header or body callback is
  // still working on the request, and later ones are turned away.
  const std::lock_guard<std::mutex> guard(transferGuard_);
  // Refused: the transfer then ends with a write error.
  if (detached_) return 0;
  return headerLine(line.data(), line.size());
}

size_t HttpRequestCurl::onBodyData(std::string_view data) {
  const std::lock_guard<std::mutex> guard(transferGuard_);
  if (detached_) return 0;
  // Memory taken for the body counts under the sub-category of the request's sender; the previous
  // value is put back for whatever the thread does next.
  const uint32_t previous = Memory::setCurrentSubCategory(senderSubCategory);
  const size_t taken = bodyData(data.data(), data.size());
  Memory::setCurrentSubCategory(previous);
  return taken;
}

size_t HttpRequestCurl::headerLine(const char* line, size_t length) {
  // libcurl ends the transfer when the returned count differs from the one it passed. This value
  // cannot equal a real length, so it refuses even an empty piece, for which 0 would mean success.
  constexpr size_t kRefuse = static_cast<size_t>(-1);
  // Set before anything can fail: from the first line on, restartOnFreshConnection no longer
  // repeats the request.
  answerStarted_ = true;
  if (outOfMemory_) return kRefuse;
  HttpResponseImpl* response = getResponse();
  try {
    const std::string_view text(line, length);
    if (startsWith(text, "HTTP/")) {
      // A new status line (an interim answer's too): the headers start over.
      headerBlock_.clear();
      headerBlock_.reserve(128);
      std::string_view status = text;
      while (!status.empty() && (status.back() == '\n' || status.back() == '\r'))
        status.remove_suffix(1);
      // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason is "Not Found".
      // "HTTP/2 200 " with its trailing space gives an empty reason; with no second space the
      // whole line is taken. The status line itself does not go into headerBlock_.
      const size_t first = status.find(' ');
      const size_t second = first == std::string_view::npos ? first : status.find(' ', first + 1);
      const std::string_view reason =
          second == std::string_view::npos ? status : status.substr(second + 1);
      if (response != nullptr) response->reasonPhrase.assign(reason);
      curl_tlssessioninfo* session = nullptr;
      if (curlLibrary().easy_getinfo(easy_, CURLINFO_TLS_SSL_PTR, &session) == CURLE_OK &&
          session != nullptr && session->backend == CURLSSLBACKEND_OPENSSL &&
          session->internals != nullptr) {
        // SSL_version gives the protocol's wire number: 0x0304, which is 772, for TLS 1.3 and 771
        // for TLS 1.2. getTlsClass splits at 772, so -1 for a connection without a readable
        // session falls in with the older versions.
        tlsVersion = platform::openSsl().SSL_version(static_cast<SSL*>(session->internals));
      } else {
        tlsVersion = -1;
      }
      return length;
    }
    if (text == "\r\n") {
      long code = 0;
      if (checkCurlCode("CURLINFO_RESPONSE_CODE",
                        curlLibrary().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code), false))
        return kRefuse;
      if (response != nullptr) response->status = static_cast<int32_t>(code);
      // The blank line that ends the headers is not appended, so the block normally ends with the
      // break of its last header. Should it end with two, one is cut off.
      if (headerBlock_.size() >= 4 &&
          headerBlock_.compare(headerBlock_.size() - 4, 4, "\r\n\r\n") == 0)
        headerBlock_.resize(headerBlock_.size() - 2);
      // A streaming consumer gets the header block as a piece of its own, marked by true, ahead of
      // the body data, which bodyData queues with false.
      if (getStreamingCallback() && engineAddress_ != nullptr)
        engineAddress_->queueStreamingData(*this, headerBlock_, true);
      return length;
    }
    headerBlock_.append(text);
    return length;
  } catch (const std::bad_alloc&) {
    // The exception must not travel through libcurl's C code, so it becomes a flag. The flag stays
    // set until the next prepareHandle, and later lines and chunks are refused at once.
    outOfMemory_ = true;
    headerBlock_ = std::string();
    return kRefuse;
  }
}

// Decides before storage whether a chunk may be kept. A refusal is final for the transfer:
// bodyTooLarge_ stays set, so a later, smaller chunk does not slip in.
bool HttpRequestCurl::admitBody(size_t length) {
  const uint64_t limit = getMaxBodySize();
  if (bodyReceived_ == 0 && !bodyTooLarge_) {
    // An announced length past the limit fails before any of it is taken.
    curl_off_t announced = 0;
    if (curlLibrary().easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
            CURLE_OK &&
        announced > 0 && static_cast<uint64_t>(announced) > limit)
      bodyTooLarge_ = true;
  }
  // Written as a subtraction because bodyReceived_ + length could wrap; the first test keeps limit
  // - length from going below zero. With a limit of 1000 and 900 received, a chunk of 200 is
  // refused since 900 > 800, and one of 100 just fits.
  if (length > limit || bodyReceived_ > limit - length) bodyTooLarge_ = true;
  if (bodyTooLarge_) {
    if (bodyReceived_ != std::numeric_limits<uint64_t>::max())
      FLOG_FMT(DFLog::HttpTraceError, FLog::LogSeverity::Error,
               "[DFLog::HttpTraceError] HttpRequestCurl({}) body past its limit of {} bytes",
               fmt::ptr(this), limit);
    // Logged once.
    bodyReceived_ = std::numeric_limits<uint64_t>::max();
    // The part already stored is of no use without the rest, so its memory or file is given up now
    // and not at clean-up.
    body_ = std::string();
    bodyFile_.reset();
    return false;
  }
  bodyReceived_ += length;
  return true;
}

// Runs once per transfer, on the first chunk, and takes the first source that applies: the
// caller's expected size, the estimate, or the announced length. bodyReserve_ records the result;
// 0 means the string simply grows as data arrives.
void HttpRequestCurl::reserveBody(size_t chunk) {
  // Never more than the body may grow to.
  const size_t limit =
      static_cast<size_t>(std::min<uint64_t>(getMaxBodySize(), std::numeric_limits<size_t>::max()));
  size_t reserve = 0;
  const int64_t expected = getExpectedBodySize();
  // An expected size outranks what the server says, but the hint is capped: 25000000 reserves
  // 10000000, or less if the request's own limit is lower.
  if (isOn(DFFlag::HttpUncompressedSizeCommon) && expected >= 0) {
    reserve =
        std::min<size_t>(std::max<size_t>(chunk, static_cast<size_t>(expected)), kMaxHintedReserve);
  } else if (isOn(FFlag::EstimateUncompressedContentLength2)) {
    const int64_t estimate = estimateDecodedContentLength(easy_);
    reserve =
        std::min<size_t>(std::max<size_t>(chunk, static_cast<size_t>(estimate)), kMaxHintedReserve);
  } else {
    curl_off_t length = 0;
    if (curlLibrary().easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length >= 1) {
      // A null data pointer tells a missing header from one with an empty value. The lookup works
      // because headerBlock_ is complete before the first body chunk arrives.
      const std::string_view encoding = Http::findHeaderValue(headerBlock_, "Content-Encoding");
      const int64_t estimate =
          estimateDecodedLength(encoding.data() != nullptr, encoding, static_cast<int64_t>(length));
      // A large announced body is reserved too, once: grown by doubling it
      // would touch twice its size in fresh pages and copy it on the way.
      // The request's limit caps what the announcement is trusted with.
      if (length <= 9999999) {
        // The 9999999 bound is on the announced length, not on the estimate: 9000000 gzip bytes
        // reserve 13680000 at the default multiplier, with only the request's limit, applied
        // below, as a cap.
        reserve = std::max<size_t>(chunk, static_cast<size_t>(estimate));
      } else {
        // Only the peer's word: when the memory is not there the body grows
        // as it arrives instead of failing the transfer at once.
        const size_t wanted =
            std::min(limit, std::max<size_t>(chunk, static_cast<size_t>(estimate)));
        try {
          body_.reserve(wanted);
          bodyReserve_ = wanted;
        } catch (const std::bad_alloc&) {
          bodyReserve_ = 0;
        }
        return;
      }
    }
  }
  reserve = std::min(reserve, limit);
  // Unlike the branch for large bodies, a failure here is not caught: bad_alloc reaches bodyData,
  // which ends the transfer as out of memory.
  if (reserve > 0) body_.reserve(reserve);
  bodyReserve_ = reserve;
}

bool HttpRequestCurl::writeBodyToFile(const char* data, size_t length) {
  if (!bodyFile_) {
    // Looked up once for the whole process, by the first body that needs a file. A failed lookup
    // is not tried again: later bodies use the same empty result.
    static const std::string directory = [] {
      try {
        return FileSystem::getCacheDirectory(true, "wob");
      } catch (const std::exception&) {
        return std::string();
      }
    }();
    // Starts at the first chunk's size and is only raised by the hints. The cap below uses the
    // body limit and the largest int64_t, so the casts between signed and unsigned keep the value.
    int64_t capacity = static_cast<int64_t>(length);
    const int64_t expected = getExpectedBodySize();
    if (isOn(DFFlag::HttpUncompressedSizeCommon) && expected >= 0) {
      capacity = std::max(capacity, expected);
    } else if (isOn(FFlag::EstimateUncompressedContentLength2)) {
      capacity = std::max(capacity, estimateDecodedContentLength(easy_));
    }
    capacity = static_cast<int64_t>(std::min<uint64_t>(
        static_cast<uint64_t>(capacity),
        std::min<uint64_t>(getMaxBodySize(), std::numeric_limits<int64_t>::max())));
    try {
      bodyFile_ = std::make_unique<WriteOnlyBuffer>(static_cast<uint64_t>(capacity),
                                                    FileSystem::Path(directory), true);
    } catch (const std::exception&) {
      bodyFile_.reset();
    }
  }
  // A file that cannot be created and one that cannot be appended to end alike: the transfer is
  // marked out of memory and later chunks are refused, because a body with a gap must not be
  // delivered.
  if (!bodyFile_ || !bodyFile_->append(data, length)) {
    outOfMemory_ = true;
    bodyFile_.reset();
    return false;
  }
  return true;
}

size_t HttpRequestCurl::bodyData(const char* data, size_t length) {
  constexpr size_t kRefuse = static_cast<size_t>(-1);
  answerStarted_ = true;
  if (outOfMemory_) return kRefuse;
  // A streamed answer is passed on piece by piece and not stored, so neither the body limit nor
  // the reservation below applies to it.
  if (getStreamingCallback()) {
    try {
      if (engineAddress_ != nullptr)
        engineAddress_->queueStreamingData(*this, std::string(data, length), false);
      return length;
    } catch (const std::bad_alloc&) {
      outOfMemory_ = true;
      return kRefuse;
    }
  }
  if (!admitBody(length)) return kRefuse;
  if (isOn(FFlag::WriteBodyToFile)) return writeBodyToFile(data, length) ? length : kRefuse;
  try {
    if (!bodyStarted_) {
      bodyStarted_ = true;
      reserveBody(length);
    }
    // Counts how often growth moved the text to other memory. If the reservation covered the whole
    // body, the count does not rise after the first chunk.
    const char* const before = body_.data();
    body_.append(data, length);
    if (body_.data() != before) ++bodyMoves_;
    return length;
  } catch (const std::bad_alloc&) {
    outOfMemory_ = true;
    body_ = std::string();
    return kRefuse;
  }
}

// Installed only while DebugHttpForceIpv6Only is on, and called for a new socket before it
// connects. An error makes libcurl drop the socket, so no connection goes out without the
// restriction.
int HttpRequestCurl::onSockopt(void* self, curl_socket_t fd, curlsocktype) {
  if (platform::setIpv6Only(fd, true)) return CURL_SOCKOPT_OK;
  FLOG_FMT(DFLog::HttpTraceError, FLog::LogSeverity::Error,
           "[DFLog::HttpTraceError] DebugHttpForceIpv6Only: IPV6_V6ONLY failed, refusing socket "
           "for {}",
           static_cast<HttpRequestCurl*>(self)->connectHost_);
  return CURL_SOCKOPT_ERROR;
}

// libcurl calls this once for each address it tries, before connecting. CURL_SOCKET_BAD fails only
// that attempt, and libcurl may go on to another address of the host.
curl_socket_t HttpRequestCurl::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* request = static_cast<HttpRequestCurl*>(self);
  const std::lock_guard<std::mutex> guard(request->transferGuard_);
  if (request->detached_) return CURL_SOCKET_BAD;
  const platform::SocketAddress peer =
      platform::decodeSocketAddress(&address->addr, address->addrlen);
  if (isOn(FFlag::DebugHttpForceIpv6Only) && peer.family == platform::AddressFamily::kIpv6 &&
      isIpv4Mapped(peer.bytes))
    FLOG_FMT(DFLog::HttpTraceError, FLog::LogSeverity::Warning,
             "[DFLog::HttpTraceError] DebugHttpForceIpv6Only: IPv4-mapped candidate for {} will "
             "be refused by IPV6_V6ONLY",
             request->connectHost_);
  // The check is on the resolved address that libcurl is about to connect to, not on the name, and
  // it comes before a socket exists. A refused peer is therefore never contacted.
  if (!admitSocketAddress(*request, peer)) return CURL_SOCKET_BAD;

  const int fd = platform::openSocket(address->family, address->socktype, address->protocol);
  if (fd < 0) {
    // Saved first, because the logging that follows may itself change errno.
    const int error = errno;
    FLOG_FMT(DFLog::HttpTraceNew, FLog::LogSeverity::Error,
             "[DFLog::HttpTraceNew] socket open failed, result: {}, error: {}", fd,
             systemErrorMessage(error));
    if (fd < -1)
      FLOG_FMT(DFLog::HttpTraceNew, FLog::LogSeverity::Error,
               "[DFLog::HttpTraceNew] rewriting non-posix return code {} to CURL_SOCKET_BAD", fd);
    return CURL_SOCKET_BAD;
  }
  if (Http::isFtsHost(StringSlice(request->connectHost_))) {
    const std::pair<platform::SocketBuffer, int32_t> sizes[] = {
        {platform::SocketBuffer::kReceive, DFInt::CurlFtsSoRcvBuf.get()},
        {platform::SocketBuffer::kSend, DFInt::CurlFtsSoSndBuf.get()}};
    for (const auto& [which, bytes] : sizes) {
      // 0 leaves the system's size alone. A size that cannot be set is logged and recorded in the
      // statistics, but the socket is used all the same.
      if (bytes == 0) continue;
      const bool set = platform::setSocketBufferSize(fd, which, bytes);
      const int error = set ? 0 : errno;
      FLOG_FMT(DFLog::HttpTraceNew, FLog::LogSeverity::Info,
               "[DFLog::HttpTraceNew] setSocketBufferSize {} {} ok:{} errno:{}",
               platform::socketBufferName(which), bytes, set, error);
      if (request->engineAddress_ != nullptr)
        request->engineAddress_->host().getStatistics().recordSocketBufferResult(
            set, platform::socketBufferName(which), bytes, error);
    }
  }
  // The counterpart of ZvtCurl::onCloseSocket: the engine hears only of sockets that were really
  // opened, so openings and closings match.
  if (request->engineAddress_ != nullptr)
    request->engineAddress_->noteSocketOpened(fd, Url::splitAuthority(request->connectHost_).host,
                                              request->connectPort_);
  return fd;
}

// Runs once the connection stands and before the request is sent. It only reports to the engine
// and lets every request go on. A proxy port of 0 means that there is no proxy or that its port is
// part of the proxy string.
int HttpRequestCurl::onPrerequest(void* self, char* remoteIp, char* localIp, int remotePort,
                                  int localPort) {
  auto* request = static_cast<HttpRequestCurl*>(self);
  if (request->engineAddress_ != nullptr) {
    ConnTracker::Prerequest call;
    call.remoteIp = remoteIp;
    call.localIp = localIp;
    call.remotePort = remotePort;
    call.localPort = localPort;
    call.proxy = request->getProxy();
    call.proxyPort = request->proxyPort_;
    request->engineAddress_->notePrerequest(request->easy_, call);
  }
  return CURL_PREREQFUNC_OK;
}

int HttpRequestCurl::closeSocket(curl_socket_t fd) { return platform::closeSocket(fd); }

CURLcode HttpRequestCurl::onSslContext(CURL*, void* sslContext, void* bits) {
  // The data pointer is a set of bits, and bit 2 asks for the distrust check. SSL_CTX_set_verify
  // sets mode and callback together, so the current mode is read and passed back; any other value
  // could switch verification off.
  const auto mask = reinterpret_cast<uintptr_t>(bits);
  auto* context = static_cast<SSL_CTX*>(sslContext);
  if ((mask & 2) != 0)
    platform::openSsl().SSL_CTX_set_verify(
        context, platform::openSsl().SSL_CTX_get_verify_mode(context), &verifyCertificateCallback);
  return CURLE_OK;
}

// --- After the transfer
// ----------------------------------------------------------------------------------

void HttpRequestCurl::setTransferResult(CURLcode code, std::string osErrorText) {
  // The result of a detached transfer is dropped, so errorText goes on reporting what was known
  // before the detachment.
  const std::lock_guard<std::mutex> guard(transferGuard_);
  if (detached_) return;
  lastCurlCode_ = code;
  errorText_ = std::move(osErrorText);
}

// Readies the same handle for a second try on a new connection; the caller still has to run it. It
// is allowed once per preparation and only before any of the answer has arrived, so no part of a
// response can be taken twice.
bool HttpRequestCurl::restartOnFreshConnection() {
  const std::lock_guard<std::mutex> guard(transferGuard_);
  if (easy_ == nullptr || detached_ || answerStarted_ || restartedOnFreshConnection_ ||
      outOfMemory_)
    return false;
  if (curlLibrary().easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L) != CURLE_OK) return false;
  restartedOnFreshConnection_ = true;
  clearReceived();
  tlsVersion = 0;
  errorBuffer_[0] = 0;
  return true;
}

// Moves the received headers and body into the response, so a second call would deliver empty
// ones. Without a response, or once detached, everything stays where it is.
void HttpRequestCurl::deliverReceived() {
  const std::lock_guard<std::mutex> guard(transferGuard_);
  HttpResponseImpl* response = getResponse();
  if (response == nullptr || detached_) return;
  response->headerBlock = ReadOnlySharedBuffer::fromString(std::move(headerBlock_));
  // A moved-from string has an unspecified value, so it is replaced by an empty one before
  // anything reads it again.
  headerBlock_ = std::string();
  ReadOnlySharedBuffer::Ptr body;
  if (bodyFile_) {
    body = bodyFile_->extractReadOnlySharedBuffer();
    bodyFile_.reset();
  } else {
    body = ReadOnlySharedBuffer::fromString(std::move(body_));
    body_ = std::string();
  }
  // A null result is replaced by the shared empty buffer, so readers of the response need no null
  // check for an empty body.
  response->body = body ? std::move(body) : ReadOnlySharedBuffer::emptyBuffer();
}

int32_t HttpRequestCurl::getHttpVersionUsed() {
  long version = 0;
  if (easy_ == nullptr ||
      curlLibrary().easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version) != CURLE_OK)
    return -1;
  return httpVersionCodeOf(version);
}

void HttpRequestCurl::recordTimings() {
  // The figures live in the handle, so this must run before the handle is given back;
  // cleanupHandle calls it first for that reason.
  if (easy_ == nullptr) return;
  const platform::CurlLibrary& curl = curlLibrary();
  const auto seconds = [&](CURLINFO info) {
    double value = 0;
    return curl.easy_getinfo(easy_, info, &value) == CURLE_OK ? value : 0.0;
  };
  const double total = seconds(CURLINFO_TOTAL_TIME);
  const double lookup = seconds(CURLINFO_NAMELOOKUP_TIME);
  const double connect = seconds(CURLINFO_CONNECT_TIME);
  double tls = seconds(CURLINFO_APPCONNECT_TIME);
  const double pretransfer = seconds(CURLINFO_PRETRANSFER_TIME);
  const double firstByte = seconds(CURLINFO_STARTTRANSFER_TIME);
  // Without TLS the library reports its handshake as ending at 0: it took
  // no time, after the connect.
  if (tls == 0) tls = connect;
  curl_off_t length = -1;
  if (curl.easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
    length = -1;

  connectionReuse = isNewConnection();
  // The length the server announced, not a count of what arrived, and -1 when it announced none.
  bodySize = length >= 0 ? static_cast<int64_t>(length) : -1;
  httpVersionUsed = getHttpVersionUsed();
  // libcurl's times are all counted from the start, so each phase is a difference. For lookup
  // 0.02, connect 0.05, TLS 0.12, pretransfer 0.13, first byte 0.20 and total 0.30, the entries
  // are 0.02, 0.03, 0.07, 0.01, 0.17, 0.20, 0.07 and 0.30.
  transferTimings[0] = lookup;
  transferTimings[1] = connect - lookup;
  transferTimings[2] = tls - connect;
  transferTimings[3] = pretransfer - tls;
  transferTimings[4] = total - pretransfer;
  transferTimings[5] = firstByte;
  transferTimings[6] = firstByte - pretransfer;
  transferTimings[7] = total;
}

// Drops the data but not the verdicts: outOfMemory_, bodyTooLarge_ and answerStarted_ are left for
// prepareHandle to reset.
void HttpRequestCurl::clearReceived() {
  headerBlock_.clear();
  body_ = std::string();
  bodyFile_.reset();
  bodyReserve_ = 0;
  bodyMoves_ = 0;
  bodyStarted_ = false;
  bodyReceived_ = 0;
}

// May be called at any time and more than once, since each part is cleared as it is released. If
// the engine is already gone, the handle is freed without it.
void HttpRequestCurl::cleanupHandle() {
  if (easy_ != nullptr) {
    recordTimings();
    if (const std::shared_ptr<ZvtCurl> engine = engine_.lock()) {
      engine->cleanupEasy(easy_, webSocket == nullptr && shareHold_ != nullptr);
    } else {
      ZvtCurl::cleanupOrphanEasy(easy_);
    }
    easy_ = nullptr;
  }
  // Only after the handle, which refers to this list until its own clean-up.
  if (headerList_ != nullptr) {
    curlLibrary().slist_free_all(headerList_);
    headerList_ = nullptr;
  }
  // After the handle: it used the share until its clean-up.
  shareHold_.reset();
  engine_.reset();
  engineAddress_ = nullptr;
  // The flag falls only now that the handle is gone: cleared earlier, it would let a late callback
  // of the detached transfer write into the request again.
  const std::lock_guard<std::mutex> guard(transferGuard_);
  detached_ = false;
}

void HttpRequestCurl::detachTransfer() {
  // Not the engine's guard, which a slow library call may hold for long,
  // and the handle stays in the multi handle until releaseHandle: taking it
  // out could wait for a name resolution to end.
  const std::lock_guard<std::mutex> guard(transferGuard_);
  detached_ = true;
}

void HttpRequestCurl::releaseHandle() {
  if (easy_ == nullptr) return;
  // libcurl wants an easy handle out of its multi handle before it is cleaned up, so the removal
  // comes first.
  if (const std::shared_ptr<ZvtCurl> engine = engine_.lock()) engine->removeHandle(easy_);
  cleanupHandle();
}

// Follows nothing itself: it stores the redirect target and the peer's address in the response and
// gives the handle back. Both strings belong to the handle, so they are handed over before
// cleanupHandle.
void HttpRequestCurl::handleRedirect() {
  if (easy_ == nullptr) return;
  const platform::CurlLibrary& curl = curlLibrary();
  if (HttpResponseImpl* response = getResponse()) {
    const int32_t status = response->status;
    char* location = nullptr;
    if (isRedirectStatus(status) &&
        curl.easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      response->setEffectiveUrl(location);
    } else {
      response->clearEffectiveUrl();
    }
    char* address = nullptr;
    if (curl.easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address != nullptr)
      response->remoteAddress = address;
  }
  // Locked before the clean-up, which resets engine_ and would leave nobody to tell about the
  // race.
  const std::shared_ptr<ZvtCurl> engine = engine_.lock();
  cleanupHandle();
  // Must follow cleanupHandle, which fills connectionReuse and httpVersionUsed through
  // recordTimings. The race counts as lost when HTTP/3 was asked for, a new connection was opened
  // and a lower version carried the answer: 20 counts, 30 and the unknown -1 do not. An
  // HTTP/3-only request, 31, runs no race.
  if (engine && connectionReuse == 1 && httpVersionRequested == 30 && httpVersionUsed >= 10 &&
      httpVersionUsed <= 29)
    engine->noteHttp3RaceLost();
}

std::string HttpRequestCurl::errorText() {
  const std::lock_guard<std::mutex> guard(transferGuard_);
  const platform::CurlLibrary* curl = platform::getCurlLibrary();
  // The library may be missing, and its absence is often the very failure being described, so the
  // text is built without it.
  const char* message =
      curl != nullptr ? curl->easy_strerror(static_cast<CURLcode>(lastCurlCode_)) : "";
  // A detached transfer's library may still be writing its buffer.
  const std::string_view buffer =
      detached_ ? std::string_view()
                : std::string_view(errorBuffer_, strnlen(errorBuffer_, sizeof(errorBuffer_)));
  // The precision argument cuts libcurl's own message to at most 256 characters, which bounds the
  // length of the log line.
  return fmt::format("curlCode:{}, curlMsg:{}, OsErrno:{}, curlErrBuf:{:.{}}", lastCurlCode_,
                     message != nullptr ? message : "", errorText_, buffer, 256);
}

}  // namespace ZVT
