// ZVT::HttpRequest: the one request type of the HTTP client. A caller makes
// it with create, fills it through setters (URL, method, headers, body,
// time-outs, priority, cache policy, callbacks) and sends it with send or
// sendFuture, which hand it to the running client (net/http/client/http_client.h);
// the client queues it and its network thread starts it; a
// transfer back end derived from this class carries it on the wire. The same
// object keeps the transfer's state, its time stamps and measurements and a
// link to its response until the caller's callback has run.
//
// The class is abstract: the back-end operations are pure virtual. It is
// always owned through a shared pointer (the factory makes it so), because
// its response and the client's tables hold it too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <iosfwd>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/data/shared_buffer.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/string_slice.h"
#include "base/tasks/function.h"
#include "net/http/request/http_error.h"
#include "net/http/request/http_response.h"

ZVT_DECLARE_DFINT(HttpConnectDefaultTimeoutMillis)
ZVT_DECLARE_DFINT(HttpResponseDefaultTimeoutMillis)
ZVT_DECLARE_DFINT(HttpMaxRedirects)
ZVT_DECLARE_DFINT(HttpMinimumIndividualResponseTimeoutMs)
ZVT_DECLARE_DFFLAG(HttpRequestRequireApiKey)
ZVT_DECLARE_DFFLAG(HttpCaptureTiskaApiTraceparent)
ZVT_DECLARE_DFLOG(HttpTraceError)
ZVT_DECLARE_DFLOG(TrackHttpRequest)
ZVT_DECLARE_DFLOG(DebugHttpTrace)

namespace ZVT {

class HttpClient;
class HttpTransportHost;
class HttpClientStats;
class HttpRequestObserver;
class HttpResponse;
class HttpResponseImpl;
class HttpRetrySchedule;
struct HttpCacheKey;

// Hands a URL that start refused for its ".." segment (its log form, and the
// request's external mark) to the client's statistics store. Defined with
// the store (http_client_stats.cc), so that the request model includes
// nothing of the statistics.
void reportDotSegmentUrl(HttpClientStats& statistics, const std::string& url, bool external);

// Chosen when a request is made; selects the transport's shared cookie
// store.
using HttpContext = int32_t;

// Where a request is in its life. The client decides the transitions:
// New -> Queued when sent, Queued -> TransferRunning when its transfer
// starts, -> TransferEnded when that ends, then WaitingForRetry -> Queued for
// every retry, or Completing -> Complete.
struct HttpRequestState {
  enum Value : uint32_t {
    New = 0,
    Queued = 1,
    TransferRunning = 2,
    TransferEnded = 3,
    WaitingForRetry = 4,
    Completing = 5,
    Complete = 6,
  };
};

// How setPostDataCompressed codes a body: the low 32 bits give the kind
// (0 none, 1 gzip, any other value zstd), the high 32 bits the zstd level.
using HttpBodyCompression = uint64_t;
inline constexpr uint32_t kHttpBodyCompressionNone = 0;
inline constexpr uint32_t kHttpBodyCompressionGzip = 1;
inline constexpr uint32_t kHttpBodyCompressionZstd = 2;
constexpr HttpBodyCompression makeHttpBodyCompression(uint32_t kind, int32_t zstdLevel = 0) {
  return static_cast<uint64_t>(kind) |
         (static_cast<uint64_t>(static_cast<uint32_t>(zstdLevel)) << 32);
}

namespace Http {
// The memory category "http/curl" that request set-up is charged to.
uint32_t curlMemoryCategory();
}  // namespace Http

class HttpRequest : public std::enable_shared_from_this<HttpRequest> {
 public:
  // Request headers in order; names compare ignoring ASCII letter case.
  using Header = std::pair<std::string, std::string>;
  using Headers = std::vector<Header>;
  // Called with the key when the HTTP cache computes it for this request.
  using CacheKeyCallback = TVQ::function<void(const HttpCacheKey&)>;
  // Receives a streaming request's header block (with the status) or a
  // chunk of its body (with status 0); the other buffer is empty.
  using StreamingCallback = TVQ::function<void(ReadOnlySharedBuffer::Ptr headerBlock,
                                               ReadOnlySharedBuffer::Ptr body, int32_t status)>;
  // How create, clone and createMoved make the new request for a context:
  // the client's back-end choice. None is installed until the client
  // installs it; the previous one is returned.
  using CreateFunction = std::shared_ptr<HttpRequest> (*)(HttpContext context);
  static CreateFunction setCreateFunction(CreateFunction function);
  // Makes the request of one attempt of a send-with-retry chain.
  using RequestFactory =
      TVQ::function<std::shared_ptr<HttpRequest>(uint32_t attempt, double argument)>;

  static constexpr float kDefaultPriority = std::numeric_limits<float>::max();

  // How start ended. OK: the transfer was handed to the back end. Any other
  // error: the request did not start, and the client completes it with this
  // code. errorText is the text start appended to the response's error
  // details for that failure (already there; empty when none), for the
  // client's log line.
  struct StartResult {
    HttpError error = HttpError::OK;
    std::string errorText;
    bool started() const { return error == HttpError::OK; }
  };

  // The running client's statistics store and request observer, which
  // start reports refused URLs and headers to; either may be absent.
  struct StartServices {
    HttpClientStats* statistics = nullptr;
    std::shared_ptr<HttpRequestObserver> observer;
  };

  virtual ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // --- Sending ------------------------------------------------------------------
  //
  // The request's way into the running HTTP client (made by send when there
  // is none); the client does the work (HttpClient::sendRequest and its
  // siblings). The request must be owned by a shared pointer.

  // Hands the request and its callback to the client; the callback runs
  // once, on one of the client's workers (or inside this call when the
  // client refuses the request: a request sent before and not yet complete
  // is refused with TooManyOutstandingRequests, its earlier send going on
  // untouched). In API-key mode the request is neither cached nor
  // redirected.
  virtual void send(HttpCompletionCallback callback);
  // send with a callback that fulfils the future with the response; a
  // request the client never completes leaves a broken promise.
  virtual std::future<std::shared_ptr<HttpResponse>> sendFuture();
  // Completes the request with Aborted now (nothing once it is complete or
  // without a client).
  virtual void abort();
  // True once the callback has run; waits up to timeoutMs (below 0: without
  // limit; 0: not at all). False without a client.
  virtual bool wait(int32_t timeoutMs);
  // Queues the request again for another attempt (the retry machinery's
  // re-send); nothing unless it is waiting for its retry.
  void resend();
  // Ends a challenge's pause: complete delivers the answer that met the
  // challenge, otherwise the request is queued again with its response
  // time-out lengthened by the pause (HttpClient::endPause).
  void endPause(bool complete);
  // One-call senders: a new request (create) for the context, with the URL,
  // the method ("GET", "POST" or the one given) and, for the body forms, the
  // body (compressed when longer than 64 bytes), sent with the callback.
  // They return the request. While no back end is installed they return
  // null and run the callback at once with Aborted and an empty response,
  // so that a caller waiting for it is answered all the same.
  static std::shared_ptr<HttpRequest> sendGet(StringSlice url, HttpCompletionCallback callback,
                                              HttpContext context = 0);
  static std::shared_ptr<HttpRequest> sendWithMethod(StringSlice method, StringSlice url,
                                                     HttpCompletionCallback callback,
                                                     HttpContext context = 0);
  static std::shared_ptr<HttpRequest> sendPost(StringSlice url, std::string_view body,
                                               HttpCompletionCallback callback,
                                               HttpContext context = 0);
  static std::shared_ptr<HttpRequest> sendWithBody(StringSlice method, StringSlice url,
                                                   std::string_view body,
                                                   HttpCompletionCallback callback,
                                                   HttpContext context = 0);
  // A chain of requests from the factory, one per attempt, paced by the
  // schedule (HttpClient::sendWithRetry).
  static void sendWithRetry(RequestFactory factory, const HttpRetrySchedule& schedule,
                            HttpCompletionCallback completion, double argument);

  // --- Back-end operations ----------------------------------------------------

  // 1 when the transfer used TLS 1.3 or later, 2 otherwise, 0 when the back
  // end cannot tell.
  virtual int32_t getTlsClass() = 0;
  // 1 new connection, 0 reused, -1 unknown (HttpConnectionReuse).
  virtual int32_t isNewConnection() = 0;
  // The body is then handed over as received, still encoded.
  virtual void disableContentDecoding();
  virtual bool isWebSocket() const;
  // Builds the transfer for `url` and hands it to the transport; may throw.
  virtual void prepareHandle(HttpTransportHost* client, const std::string& url) = 0;
  // End-of-transfer step that records a redirect location in the response.
  virtual void handleRedirect() = 0;
  // Takes the transfer out of the transport and frees it.
  virtual void releaseHandle() = 0;
  // Stops a running transfer writing into the request and its response
  // (it ends with an error, the transport's thread writing nothing more),
  // so that another thread may finish the response. Any thread; the handle
  // stays for releaseHandle, which still records the transfer's timings.
  virtual void detachTransfer();
  // The back end's diagnostic text for the last failure.
  virtual std::string errorText() = 0;
  // True when the back end follows redirects itself.
  virtual bool usesPlatformHttpStack() const;
  virtual bool isHandleMissing() = 0;

  // --- Creation -------------------------------------------------------------

  // A new request of the installed back end for the context (memory
  // category "http/curl"); null while no create function is installed.
  static std::shared_ptr<HttpRequest> create(HttpContext context);
  // A new request (as create, for this request's context) with the caller
  // options copied (clone) or moved out of this
  // request (createMoved): headers, bearer token, priority, the eight URL
  // texts, method, body, cache policy, both callbacks, streaming mode,
  // expected size, the time-outs, every flag of the group (hasBody,
  // bodyCompressed and urlIsHttp with them), proxy, grants token, API-key
  // mode, kind and redirect limit. retryAllowed and cacheCategory keep their
  // defaults. Null while no create function is installed.
  std::shared_ptr<HttpRequest> clone() const;
  std::shared_ptr<HttpRequest> createMoved();
  // The option copy and move behind them, into an existing request.
  void copyOptionsTo(HttpRequest& target) const;
  void moveOptionsTo(HttpRequest& target);

  // --- URL ------------------------------------------------------------------

  // Trims blanks and tabs, percent-encodes the path (every byte outside
  // "!" to "~"; scheme and authority as given), parses it; urlIsHttp tells
  // whether it is a valid http(s) URL; the log form redacts query values
  // unless setLogFullUrl was called before, and a user part always.
  void setUrl(StringSlice text);
  // The same into the current (attempt's) URL texts.
  void setRedirectUrl(StringSlice text);
  void setLogFullUrl() { options_.logFullUrl = true; }
  // currentRawUrl, currentUrl, currentHost, currentLogUrl := the request's own.
  void resetCurrentUrl();

  const std::string& getRawUrl() const { return options_.rawUrl; }
  const std::string& getUrl() const { return options_.url; }
  const std::string& getHost() const { return options_.host; }
  // The log form, or url when there is none.
  const std::string& getLogUrl() const;
  const std::string& getCurrentRawUrl() const { return options_.currentRawUrl; }
  std::string getCurrentUrl() const { return options_.currentUrl; }
  std::string getCurrentHost() const { return options_.currentHost; }
  const std::string& getCurrentLogUrl() const;
  bool isUrlHttp() const { return options_.urlIsHttp; }
  // Http::isExternalUrl(url): for the request's URL and its current one
  // the answer worked out when they were set, so that the several steps of
  // a request that ask it parse the URL once; any other text is parsed.
  bool isUrlExternal(std::string_view url) const;
  // The form a URL is logged in by this request: its query values redacted,
  // or kept with logFullUrl; a user part reads "<redacted>@" either way.
  std::string logFormOf(StringSlice url) const;

  // --- Method and headers ---------------------------------------------------

  void setMethod(StringSlice method) { options_.method = method.toString(); }
  void setMethodGet() { options_.method = "GET"; }
  void setMethodPost() { options_.method = "POST"; }
  void setMethodPatch() { options_.method = "PATCH"; }
  void setMethodPut() { options_.method = "PUT"; }
  void setMethodDelete() { options_.method = "DELETE"; }
  const std::string& getMethod() const { return options_.method; }

  // Gives the first entry of that name (ASCII case ignored) the value, its
  // name and position unchanged; else appends the pair. Null texts count as
  // empty.
  void setHeader(StringSlice name, StringSlice value);
  // Appends the pair without looking for an entry of that name (a header
  // sent more than once).
  void appendHeader(StringSlice name, StringSlice value) {
    options_.headers.emplace_back(name.toString(), value.toString());
  }
  // The value of the first entry of that name; an empty view with null
  // data when there is none.
  std::string_view getHeader(StringSlice name) const;
  bool hasHeader(StringSlice name) const { return getHeader(name).data() != nullptr; }
  // Removes the first entry of that name, keeping the others' order.
  void removeHeader(StringSlice name);
  // Removes every entry of that name.
  void removeAllHeaders(StringSlice name);
  Headers getHeaders() const { return options_.headers; }
  const Headers& headers() const { return options_.headers; }

  // --- Body -----------------------------------------------------------------

  // The body as it goes on the wire. With `compress`, the bytes are gzipped
  // and "Content-Encoding: gzip" is set when that made them no larger;
  // otherwise they are stored as given.
  void setPostData(const void* bytes, size_t length, bool compress);
  // Compresses bodies of more than 64 bytes.
  void setPostData(const char* bytes, size_t length);
  void setPostData(const std::string& bytes, bool compress);
  // Without compression the string itself becomes the body (it is left
  // empty); with it, as setPostData. The one-argument form compresses
  // bodies of more than 64 bytes.
  void setPostDataMoved(std::string&& bytes, bool compress);
  void setPostDataMoved(std::string&& bytes);
  // Kind 0: stored as given; 1: gzip as setPostData; others: zstd at the
  // given level, kept only when no larger ("Content-Encoding: zstd").
  void setPostDataCompressed(const void* bytes, size_t length, HttpBodyCompression compression);
  // The stream's bytes from its start to its end, then as setPostDataMoved.
  void setPostDataFromStream(std::istream& stream, bool compress);
  const std::string& getBody() const { return options_.body; }
  bool hasBody() const { return options_.hasBody; }
  bool isBodyCompressed() const { return options_.bodyCompressed; }

  // --- Other options --------------------------------------------------------

  // Negative, infinite and NaN priorities become kDefaultPriority.
  void setPriority(float priority);
  void setPriorityZero() { setPriority(0.0f); }
  // Relaxed atomic: a producer may lower it while the client's threads read it.
  float getPriority() const {
    return std::atomic_ref<float>(const_cast<float&>(options_.priority))
        .load(std::memory_order_relaxed);
  }

  void setCachePolicy(int32_t policy) { options_.cachePolicy = policy; }
  int32_t getCachePolicy() const { return options_.cachePolicy; }
  void setCacheCategory(uint32_t category) { cacheCategory_ = category; }
  uint32_t getCacheCategory() const { return cacheCategory_; }
  void setCacheKeyCallback(CacheKeyCallback callback) {
    options_.cacheKeyCallback = std::move(callback);
  }
  void notifyCacheKey(const HttpCacheKey& key) const {
    if (options_.cacheKeyCallback) options_.cacheKeyCallback(key);
  }
  // NoStreaming leaves both the callback and the mode unchanged.
  void setStreamingCallback(StreamingCallback callback, HttpStreamingMode mode);
  const StreamingCallback& getStreamingCallback() const { return options_.streamingCallback; }
  HttpStreamingMode getStreamingMode() const {
    return static_cast<HttpStreamingMode>(options_.streamingMode);
  }

  void setRetry(bool allowed) { retryAllowed_ = allowed; }
  bool getRetry() const { return retryAllowed_; }
  void setResponseTimeout(int64_t ms) { options_.responseTimeoutMs = ms; }
  int64_t getResponseTimeout() const { return options_.responseTimeoutMs; }
  void setConnectTimeout(int64_t ms) { options_.connectTimeoutMs = ms; }
  int64_t getConnectTimeout() const { return options_.connectTimeoutMs; }
  // The time-out of the current attempt, set by start.
  int64_t getAttemptTimeout() const { return options_.attemptTimeoutMs; }
  void setExpectedBodySize(int64_t size) { options_.expectedBodySize = size; }
  int64_t getExpectedBodySize() const { return options_.expectedBodySize; }
  // The most of an answer's body (as decoded) that is held for the
  // response: a body that grows past it, or whose announced length is
  // past it, fails the request as BodyTooLarge, and no more than it is
  // ever reserved on the peer's word. A streamed body (setStreamingCallback)
  // is handed on as it arrives and has no limit: a caller that wants a
  // larger body streams it to a file or raises the limit.
  static constexpr uint64_t kDefaultMaxBodySize = uint64_t{64} << 20;
  void setMaxBodySize(uint64_t bytes) { options_.maxBodySize = bytes; }
  uint64_t getMaxBodySize() const { return options_.maxBodySize; }

  void setBearerToken(StringSlice token) { options_.bearerToken = token.toString(); }
  const std::string& getBearerToken() const { return options_.bearerToken; }
  void setGrantsToken(StringSlice token) { options_.grantsToken = token.toString(); }
  const std::string& getGrantsToken() const { return options_.grantsToken; }
  // Turns API-key mode on (never off), only while the flags are loaded and
  // HttpRequestRequireApiKey is on.
  void setRequireApiKey(bool require);
  bool getRequireApiKey() const { return options_.requireApiKey; }
  void setProxy(StringSlice proxy) { options_.proxy = proxy.toString(); }
  const std::string& getProxy() const { return options_.proxy; }
  // Removes every header that carries the sender's identity or
  // credentials (every entry of each name) and the bearer and grants
  // tokens; with `csrfToken` the CSRF token header too. API-key mode does
  // it at the start of every attempt, the client when a redirect leaves
  // the platform or its encryption.
  void removeCredentials(bool csrfToken);

  // A request to a URL outside the platform's own services.
  void setExternal(bool external) { options_.external = external; }
  bool isExternal() const { return options_.external; }
  void setWebSocketMark(bool mark) { options_.webSocketMark = mark; }
  bool hasWebSocketMark() const { return options_.webSocketMark; }
  void setNoUrlRewrite(bool no) { options_.noUrlRewrite = no; }
  bool allowsUrlRewrite() const { return !options_.noUrlRewrite; }
  void setFacadeMark(bool mark) { options_.facadeMark = mark; }
  bool hasFacadeMark() const { return options_.facadeMark; }
  void setNoStatistics(bool no) { options_.noStatistics = no; }
  bool hasNoStatistics() const { return options_.noStatistics; }
  bool isContentDecodingDisabled() const { return options_.contentDecodingDisabled; }
  void setKind(uint32_t kind) { options_.kind = kind; }
  uint32_t getKind() const { return options_.kind; }

  void setTestForceHttp2() { testForceHttp2 = true; }
  void setTestForceHttp3() { testForceHttp3 = true; }
  void setTestForceHttp3Only() { testForceHttp3Only = true; }
  void setTestFreshConnection() { testFreshConnection = true; }

  // -1: the global limit (HttpMaxRedirects).
  void setMaxRedirects(int32_t limit) { options_.maxRedirects = limit; }
  // The limit in force: this request's when it is 0 or more and below the
  // global one (or the global one is negative), else the global one. A
  // negative limit means unlimited.
  int32_t getMaxRedirects() const;
  bool isRedirectAllowed(int32_t count) const;

  HttpContext getContext() const { return context_; }

  // --- State ----------------------------------------------------------------

  // Stamps the state's time (seconds of Time::now) and stores the state.
  // Queueing again after a retry wait or a completion clears the start,
  // end, completing and complete times first.
  void setState(uint32_t state);
  uint32_t getState() const { return state_.load(std::memory_order_acquire); }
  // Sets firstStartTime to now when it is 0; returns it.
  double ensureFirstStartTime();
  // bodySize := the response body's size, once (while it is negative).
  void captureBodySize(const HttpResponse& response);

  // The request's response: set by the response's constructor, cleared by
  // its destructor.
  HttpResponseImpl* getResponse() const { return response; }

  // Starts the attempt for `url` (the current URL): checks the URL, resets
  // the response and adds the URL to its chain, applies API-key mode,
  // refuses dot segments and header names or values that could split a
  // header line, adds the CSRF token to a state-changing request that may
  // carry secrets, sets the attempt's time-out and prepares the transfer.
  // Never throws; a failure is the result (see StartResult).
  StartResult start(HttpTransportHost* client, const std::string& url,
                    const StartServices& services);
  StartResult start(HttpTransportHost* client, const std::string& url);

  // --- Fields the client and the back end keep in the request ---------------

  HttpResponseImpl* response = nullptr;

  // Times stamped by setState; seconds of Time::now, 0 = not yet.
  double firstQueuedTime = 0;
  double lastQueuedTime = 0;
  double startTime = 0;
  double endTime = 0;
  double retryWaitTime = 0;
  double completingTime = 0;
  double completeTime = 0;
  double firstStartTime = 0;
  double sentTime = 0;
  // Measurements of the transfer library; -1 = not measured.
  double transferTimings[8] = {-1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0};
  int32_t httpVersionUsed = 0;       // HttpVersionCode
  int32_t httpVersionRequested = 0;  // HttpVersionCode
  int32_t connectionReuse = -1;      // HttpConnectionReuse
  int32_t tlsVersion = 0;            // 772 = TLS 1.3
  int32_t retryAttempt = 0;
  int32_t policyRetries = 0;
  double totalRetryWait = 0;
  bool resumedFromPause = false;
  int64_t bodySize = -2;
  int32_t firstQueuePosition = -1;
  int32_t firstKindQueuePosition = -1;
  uint32_t id = 0;
  bool urlIsExternal = false;
  bool flagsLoadedAtCreation = false;
  uint32_t senderSubCategory = 0;
  bool testForceHttp2 = false;
  bool testForceHttp3 = false;
  bool testForceHttp3Only = false;
  bool testFreshConnection = false;
  bool forceHttp11 = false;
  void* webSocket = nullptr;
  bool wasQvcChallenged = false;
  // Seconds the request spent paused by its challenge (stale-queue ages
  // leave them out).
  double challengeTime = 0;
  // Paused by a challenge: its ended transfer waits in the client's
  // pausedRequests until endPause decides.
  bool paused = false;
  bool pauseEnded = false;
  double pauseStartTime = 0;
  double pauseEndTime = 0;
  // Set by the client under its mutex, read by the retry queue under its own.
  std::atomic<bool> abortRequested{false};
  // Taken by the client's send before it touches the request, given back
  // when the request is complete (or when send did not keep it): a send
  // while it is taken is refused, so that one request is never in the
  // client twice.
  std::atomic<bool> inClient{false};
  bool aborted = false;
  bool staleQueued = false;
  bool cacheCheck = false;
  // Sent by the client on its own, to refresh what its cache holds (the
  // redirects a completed request followed from the cache); nobody waits
  // for its answer.
  bool backgroundFetch = false;
  std::shared_ptr<HttpResponse> previousResponse;
  int32_t previousStatus = 0;
  bool noTraceHook = false;
  // Told of the outcome; made by the client from traceLabel at send.
  struct TraceHook {
    virtual ~TraceHook() = default;
    // The request is being handed to the client.
    virtual void onSend(const HttpRequest& request) { (void)request; }
    // Its callback is about to run with this outcome.
    virtual void onComplete(HttpError error, int32_t status) {
      (void)error;
      (void)status;
    }
  };
  std::unique_ptr<TraceHook> traceHook;
  // The creating thread's usage label, while a label source is installed.
  std::string traceLabel;

 protected:
  explicit HttpRequest(HttpContext context);

 private:
  // The caller options: what clone copies.
  struct Options {
    Options();
    Headers headers;
    std::string bearerToken;
    float priority = kDefaultPriority;
    std::string rawUrl;
    std::string url;
    std::string host;
    std::string logUrl;
    std::string currentRawUrl;
    std::string currentUrl;
    std::string currentHost;
    std::string currentLogUrl;
    std::string method = "GET";
    std::string body;
    int32_t cachePolicy = 0;
    CacheKeyCallback cacheKeyCallback;
    StreamingCallback streamingCallback;
    uint32_t streamingMode = static_cast<uint32_t>(HttpStreamingMode::NoStreaming);
    int64_t expectedBodySize = -1;
    uint64_t maxBodySize = kDefaultMaxBodySize;
    int64_t connectTimeoutMs;
    int64_t responseTimeoutMs;
    int64_t attemptTimeoutMs = 0;
    bool external = false;
    bool webSocketMark = false;
    bool logFullUrl = false;
    bool noUrlRewrite = false;
    bool facadeMark = false;
    bool noStatistics = false;
    bool contentDecodingDisabled = false;
    bool hasBody = false;
    bool bodyCompressed = false;
    bool urlIsHttp = false;
    // Http::isExternalUrl of url and of currentUrl.
    bool urlExternal = false;
    bool currentUrlExternal = false;
    std::string proxy;
    std::string grantsToken;
    bool requireApiKey = false;
    uint32_t kind = 0;
    int32_t maxRedirects = -1;
  };

  void normaliseInto(StringSlice text, std::string& raw, std::string& url, std::string& host,
                     std::string& logUrl, bool& urlIsHttp, bool& external) const;
  void storeUncompressed(const void* bytes, size_t length);
  void compressZstd(const void* bytes, size_t length, int32_t level);
  void markCompressed(const char* encoding);
  StartResult fail(HttpError error, std::string text);

  Options options_;
  HttpContext context_;
  bool retryAllowed_ = true;
  uint32_t cacheCategory_;
  // Written by the client under its mutex; read anywhere (a caller's wait,
  // an abort's first check) without it.
  std::atomic<uint32_t> state_{HttpRequestState::New};
};

}  // namespace ZVT
