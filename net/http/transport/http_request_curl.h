// ZVT::HttpRequestCurl: the request that carries every HTTP transfer of the
// system on the wire, as one easy handle of the transfer library added to
// the engine's multi handle (zvt_curl.h). prepareHandle turns the request's
// attributes (URL, headers, method, body, time-outs, streaming mode, context,
// test overrides) into the handle's options; the callbacks collect the
// status line, headers and body for the response, queue streamed data for
// the client, open and close sockets through the address admission
// (address_admission.h) and check server certificates against the distrust
// lists.
//
// Threads: prepareHandle, the callbacks and handleRedirect run on the
// client's network thread; the callbacks inside the engine's library calls,
// under its guard. releaseHandle and the destructor may run on any thread:
// they go through the engine, which keeps them off a running poll. So may
// detachTransfer, which stops the transfer's writes under the request's own
// transfer guard.
//
// The WebSocket request derives from this class.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/url.h"
#include "net/http/request/http_request.h"
#include "net/transfer/curl_easy.h"

ZVT_DECLARE_FFLAG(DebugHttpForceIpv6Only)
ZVT_DECLARE_DFFLAG(Http3CdnReqs)
ZVT_DECLARE_DFFLAG(Http3FtsReqs)
ZVT_DECLARE_DFFLAG(Http3FtsReqsAndroid32)
ZVT_DECLARE_DFINT(Http3ConnectionRaceLostLimit)
ZVT_DECLARE_DFINT(Http3ConnMaxAgeSec)
ZVT_DECLARE_DFFLAG(TestHttp3Reqs)
ZVT_DECLARE_DFSTRING(HttpCurlProxyHostAndPortForExternalUrl)
ZVT_DECLARE_DFSTRING(HttpCurlProxyHostAndPort)
ZVT_DECLARE_DFSTRING(HttpCurlAcceptEncoding)
ZVT_DECLARE_DFFLAG(HttpSslDistrust102026)
ZVT_DECLARE_DFFLAG(HttpSslDistrust112026)
ZVT_DECLARE_DFINT(CurlBufferSize)
ZVT_DECLARE_DFFLAG(HttpUncompressedSizeCommon)
ZVT_DECLARE_FFLAG(EstimateUncompressedContentLength2)
ZVT_DECLARE_DFINT(HttpDecompressionMultiplierHundredth)
ZVT_DECLARE_DFINT(CurlFtsSoRcvBuf)
ZVT_DECLARE_DFINT(CurlFtsSoSndBuf)

namespace ZVT {

class WriteOnlyBuffer;
class ZvtCurl;

// A decoded-size estimate: `length` (negative read as 0) grown by
// HttpDecompressionMultiplierHundredth percent (at least 100, default 152)
// when `header` names gzip, or zstd while the library decodes zstd;
// unchanged for any other coding. `headerFound` false: no header.
int64_t estimateDecodedLength(bool headerFound, std::string_view header, int64_t length);
// The same for the handle's Content-Length and Content-Encoding.
int64_t estimateDecodedContentLength(CURL* easy);

// The certificates that are never trusted, whatever signed them: SHA-256
// digests of whole DER certificates (HttpSslDistrust112026) and of DER
// SubjectPublicKeyInfo (HttpSslDistrust102026). Built into the program.
using Sha256Digest = std::array<uint8_t, 32>;
bool isCertificateDistrusted(X509* cert);
// The TLS library's verify callback: a certificate of the chain that is
// distrusted (or missing) fails the handshake.
int verifyCertificateCallback(int preverifyOk, X509_STORE_CTX* storeContext);

namespace detail {
// Replaces the built-in distrust lists, for tests; empty lists restore them.
void setDistrustListsForTesting(std::vector<Sha256Digest> certificates,
                                std::vector<Sha256Digest> keys);
}  // namespace detail

// Its header and body callbacks come through the transfer engine's sink
// (net/transfer/curl_easy.h).
class HttpRequestCurl : public HttpRequest, private Transfer::Sink {
 public:
  // The create function the client installs (HttpRequest::setCreateFunction).
  static std::shared_ptr<HttpRequest> create(HttpContext context);

  explicit HttpRequestCurl(HttpContext context);
  ~HttpRequestCurl() override;

  // 1 for TLS 1.3 or later, else 2 (also when unknown).
  int32_t getTlsClass() override;
  // From CURLINFO_NUM_CONNECTS: 1 new, 0 reused, -1 unknown (no handle).
  int32_t isNewConnection() override;
  // Builds the easy handle for `url` and adds it to the client's engine.
  // Throws std::runtime_error (the request then fails) when the client has
  // no engine or the library refuses an option.
  void prepareHandle(HttpTransportHost* client, const std::string& url) override;
  // After the transfer: the redirect location and the peer's address into
  // the response, the measurements into the request; frees the handle.
  void handleRedirect() override;
  void releaseHandle() override;
  void detachTransfer() override;
  std::string errorText() override;
  bool isHandleMissing() override { return easy_ == nullptr; }

  // Appends "name: value" to the header list; throws when it cannot.
  void addHeader(std::string_view name, std::string_view value);
  // Records the measurements and frees the handle and the header list.
  void cleanupHandle();
  // Forgets the headers and body received so far.
  void clearReceived();
  void recordTimings();
  // CURLINFO_HTTP_VERSION as a version code (-1 when the query fails).
  int32_t getHttpVersionUsed();
  // The request's result check (see checkCurlResultFor).
  bool checkCurlCode(const char* op, CURLcode code, bool throwOnError = true);
  // Makes the handle's auth cookie secure (curl_cookie_store.h).
  bool secureAuthCookie(CURL* easy);

  // --- For the engine --------------------------------------------------------------

  CURL* getEasyHandle() const { return easy_; }
  bool isOutOfMemory() const { return outOfMemory_; }
  // The body grew past the request's limit (getMaxBodySize), or announced
  // a length past it: the callback refused it and the transfer ended.
  bool isBodyTooLarge() const { return bodyTooLarge_; }
  const char* errorBufferText() const { return errorBuffer_; }
  int32_t getLastCurlCode() const { return lastCurlCode_; }
  // The transfer ended: its result code and the OS error's text.
  void setTransferResult(CURLcode code, std::string osErrorText);
  // Hands the received headers and body to the response.
  void deliverReceived();
  // A line of an answer's head or a byte of its body reached the callbacks
  // in this attempt.
  bool hasAnswerStarted() const { return answerStarted_; }
  // Once per attempt, and only while no answer has started: clears what the
  // transfer received and sets its handle to open a connection of its own;
  // the engine then adds the handle again. False when it may not.
  bool restartOnFreshConnection();
  // close(2) of a socket the library opened through this class.
  static int closeSocket(curl_socket_t fd);

  // --- Observations (statistics, tests) ---------------------------------------------

  // What the body string was reserved for at the first chunk (0: nothing).
  size_t getBodyReserve() const { return bodyReserve_; }
  // Times the body string moved to a larger allocation while it grew.
  uint32_t getBodyMoves() const { return bodyMoves_; }
  // The engine's open sockets when the handle was built.
  int32_t getOpenSocketsAtStart() const { return openSocketsAtStart_; }
  // Preparation time (ms) while cookie-store metrics are on; -1 otherwise.
  double getPrepareTimeMs() const { return prepareTimeMs_; }

 protected:
  // As a callback that could not allocate: the library aborts the
  // transfer, which ends as OutOfMemory.
  void markOutOfMemory() { outOfMemory_ = true; }
  // The WebSocket request keeps its handle, and so its connection, past the
  // transfer's end: it takes the handle out of this slot, where the end of
  // the transfer would free it, and puts it back for releaseHandle.
  CURL* takeEasyHandle() {
    CURL* easy = easy_;
    easy_ = nullptr;
    return easy;
  }
  void restoreEasyHandle(CURL* easy) { easy_ = easy; }
  // The engine and the client of the current (or kept) handle.
  std::shared_ptr<ZvtCurl> currentEngine() const { return engine_.lock(); }
  HttpTransportHost* transportHost() const { return host_; }

 private:
  // Transfer::Sink: under the transfer guard, refused once detached.
  size_t onHeaderLine(std::string_view line) override;
  size_t onBodyData(std::string_view data) override;
  static int onSockopt(void* self, curl_socket_t fd, curlsocktype purpose);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int onPrerequest(void* self, char* remoteIp, char* localIp, int remotePort, int localPort);
  static CURLcode onSslContext(CURL* easy, void* sslContext, void* bits);

  size_t headerLine(const char* line, size_t length);
  size_t bodyData(const char* data, size_t length);
  // Counts `length` more bytes of the body against the request's limit;
  // false (and what was held dropped) once it is past it.
  bool admitBody(size_t length);
  void reserveBody(size_t chunk);
  bool writeBodyToFile(const char* data, size_t length);
  void chooseHttpVersion(const Url& url, const ZvtCurl& engine);
  void setVersion(long version, int32_t code, bool pipewait);

  template <typename T>
  void setOption(CURLoption option, const char* name, T value);

  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  bool outOfMemory_ = false;
  int32_t lastCurlCode_ = 0;
  std::string errorText_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::string connectHost_;
  // The URL's port (its scheme's default when it names none) and the
  // proxy port given apart from the proxy text (0: none), for connection
  // tracking.
  int32_t connectPort_ = 0;
  int32_t proxyPort_ = 0;

  // The engine of the current handle and what keeps its share alive.
  std::weak_ptr<ZvtCurl> engine_;
  ZvtCurl* engineAddress_ = nullptr;
  HttpTransportHost* host_ = nullptr;
  std::shared_ptr<void> shareHold_;

  // Received data of the current attempt.
  std::string headerBlock_;
  std::string body_;
  std::unique_ptr<WriteOnlyBuffer> bodyFile_;
  size_t bodyReserve_ = 0;
  uint32_t bodyMoves_ = 0;
  bool bodyStarted_ = false;
  uint64_t bodyReceived_ = 0;
  bool bodyTooLarge_ = false;
  bool answerStarted_ = false;
  bool restartedOnFreshConnection_ = false;
  // Taken by the callbacks that write into the request or its response and
  // by the engine's end-of-transfer steps; set by detachTransfer, they then
  // write nothing more, as another thread is finishing the response.
  std::mutex transferGuard_;
  bool detached_ = false;

  int32_t openSocketsAtStart_ = 0;
  double prepareStart_ = 0;
  double prepareTimeMs_ = -1;
  bool cookieStoreSticky_ = false;
};

}  // namespace ZVT
