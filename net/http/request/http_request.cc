#include "net/http/request/http_request.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <istream>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "analytics/thread_usage_label.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "base/runtime/string_util.h"
#include "base/runtime/time.h"
#include "base/runtime/url.h"
#include "net/http/request/context_headers.h"
#include "net/http/request/gzip.h"
#include "net/http/request/header_text.h"
#include "net/http/request/http_request_msxml.h"
#include "net/http/request/http_request_observer.h"
#include "net/http/request/http_response.h"
#include "net/http/request/http_shared.h"
#include "net/http/request/url_redaction.h"
#include "net/http/request/url_trust.h"
#include "net/http/request/zstd.h"
#include "storage/storage_category.h"

// The client core's channel and the back-end choice's flag (http_client.cc,
// http_backend.cc), declared here so that the request model includes
// nothing of either.
ZVT_DECLARE_DFLOG(HttpTraceNew)
ZVT_DECLARE_DFFLAG(DebugHttpRequestSecondaryImpl)

ZVT_DFINT(HttpConnectDefaultTimeoutMillis, 60000)
ZVT_DFINT(HttpResponseDefaultTimeoutMillis, 60000)
ZVT_DFINT(HttpMaxRedirects, 10)
ZVT_DFINT(HttpMinimumIndividualResponseTimeoutMs, 0)
ZVT_DFFLAG(HttpRequestRequireApiKey, false)
ZVT_DFFLAG(HttpCaptureTiskaApiTraceparent, false)
ZVT_DFLOG(HttpTraceError, 6, 3)
ZVT_DFLOG(TrackHttpRequest, 0, 3)
ZVT_DFLOG(DebugHttpTrace, 0, 5)

namespace ZVT {

namespace {

const uint32_t g_httpCurlCategory = Memory::registerCategory("http/curl", 0);

std::atomic<HttpRequest::CreateFunction> g_createFunction{nullptr};

// The channel writes its detailed lines (level 6 and above).
bool detailed(const FLog::Channel& channel) { return (channel.value & 0xFF) >= 6; }

// The headers that carry the identity, signatures and tokens of the running
// session: a request authorised by an API key must not carry them as well,
// and none may follow a redirect off the platform or down to plain http.
constexpr const char* kCredentialHeaders[] = {
    "Zorvat-Job-Signature",  "accesskey",
    "X-Zorvat-SVID-JWT",     "X-EnforceGameServerBypass",
    "Authorization",         "ZVT-ExperienceAuthorization",
    "x-grants-token",        "x-is-vexnor",
    "x-vexnor-save-user-id", "TKZ-Committer-User-Id",
    "TKZ-Save-User-Id",      "TKZ-Autosave-User-Id",
};

// A byte that would end or cut a header line: the transfer library writes
// names and values as they are, so a lone LF or CR starts a new header for
// most servers and a NUL cuts the line short.
bool isLineBreakByte(char c) { return c == '\r' || c == '\n' || c == '\0'; }

bool hasLineBreakByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), isLineBreakByte);
}

// A name that could not be read back as this one header's name: one with a
// line-break byte, a colon (the name would end there) or a blank or tab.
bool isRefusedName(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    return isLineBreakByte(c) || c == ':' || c == ' ' || c == '\t';
  });
}

// A path with ".." as a segment: what a server resolves against its own
// tree differs from what the request's URL names.
bool hasDotSegment(std::string_view path) {
  constexpr std::string_view kInner = "/../";
  constexpr std::string_view kLast = "/..";
  if (path.find(kInner) != std::string_view::npos) return true;
  return path.size() >= kLast.size() && path.substr(path.size() - kLast.size()) == kLast;
}

// A time stamp: 0 means "not yet", and the monotonic clock reads 0 (or a
// hair below) at its very first use, so such a reading is moved just above.
double stampNow() {
  const double now = Time::now();
  return now > 0 ? now : std::numeric_limits<double>::min();
}

}  // namespace

namespace Http {
uint32_t curlMemoryCategory() { return g_httpCurlCategory; }
}  // namespace Http

HttpRequest::Options::Options()
    : connectTimeoutMs(DFInt::HttpConnectDefaultTimeoutMillis.get()),
      responseTimeoutMs(DFInt::HttpResponseDefaultTimeoutMillis.get()) {}

HttpRequest::HttpRequest(HttpContext context)
    : flagsLoadedAtCreation(Flag::areFlagsLoaded()),
      context_(context),
      cacheCategory_(static_cast<uint32_t>(ZvtStorage::StorageCategory::HTTP)) {
  setHeader("Cache-Control", "no-cache");
  setHeader("Connection", "keep-alive");
  setHeader("User-Agent", Http::getUserAgent());
  if (flagsLoadedAtCreation && DFFlag::HttpCaptureTiskaApiTraceparent.get() &&
      Memory::hasThreadUsageLabelSource())
    traceLabel = Memory::getThreadUsageLabel();
}

HttpRequest::~HttpRequest() {
  if (detailed(DFLog::TrackHttpRequest))
    FLog::logPrintf(DFLog::TrackHttpRequest.value, DFLog::TrackHttpRequest.name,
                    "[DFLog::TrackHttpRequest] [httptrack] ~HttpRequest(%p)",
                    static_cast<void*>(this));
  traceLabel.clear();
  traceHook.reset();
  previousResponse.reset();
}

void HttpRequest::disableContentDecoding() { options_.contentDecodingDisabled = true; }

bool HttpRequest::isWebSocket() const { return false; }

void HttpRequest::detachTransfer() {}

bool HttpRequest::usesPlatformHttpStack() const { return false; }

// --- Creation ------------------------------------------------------------------

HttpRequest::CreateFunction HttpRequest::setCreateFunction(CreateFunction function) {
  return g_createFunction.exchange(function, std::memory_order_acq_rel);
}

std::shared_ptr<HttpRequest> HttpRequest::create(HttpContext context) {
  const CreateFunction function = g_createFunction.load(std::memory_order_acquire);
  if (function == nullptr) return nullptr;
  const Memory::CategoryScope category(g_httpCurlCategory);
  if (Flag::areFlagsLoaded() && DFFlag::DebugHttpRequestSecondaryImpl.get()) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      FLog::logPrintf(DFLog::HttpTraceNew.value, DFLog::HttpTraceNew.name,
                      HttpRequestMsxml::isAvailable()
                          ? "[DFLog::HttpTraceNew] Warning: will use \"%s\" for HttpRequest, while "
                            "default is \"%s\""
                          : "[DFLog::HttpTraceNew] Warning: impl \"%s\" unavailable for "
                            "HttpRequest, will use default \"%s\"",
                      HttpRequestMsxml::kName, HttpRequestMsxml::kDefaultName);
    });
    if constexpr (HttpRequestMsxml::isAvailable()) {
      // A back end that fails to come up must not cost the caller its
      // request: the default one carries it instead.
      try {
        return std::make_shared<HttpRequestMsxml>(context);
      } catch (const std::runtime_error&) {
      }
    }
  }
  return function(context);
}

std::shared_ptr<HttpRequest> HttpRequest::clone() const {
  std::shared_ptr<HttpRequest> copy = create(context_);
  if (copy) copyOptionsTo(*copy);
  return copy;
}

std::shared_ptr<HttpRequest> HttpRequest::createMoved() {
  std::shared_ptr<HttpRequest> moved = create(context_);
  if (moved) moveOptionsTo(*moved);
  return moved;
}

// --- Sending ---------------------------------------------------------------------

// send, sendFuture, abort, wait, resend, endPause and sendWithRetry are the
// client's work: http_client.cc defines them, so that the request model
// includes nothing of the client.

namespace {

// The answer of a one-call sender that could not make its request.
void answerUnmade(HttpCompletionCallback& callback) {
  if (!callback) return;
  const auto response = std::make_shared<HttpResponse>(nullptr);
  response->error = HttpError::Aborted;
  response->finish(std::string_view());
  callback(HttpError::Aborted, *response);
}

// Makes and sends a request of `method` to `url`, with `body` when given.
std::shared_ptr<HttpRequest> makeAndSend(StringSlice method, StringSlice url,
                                         const std::string_view* body,
                                         HttpCompletionCallback callback, HttpContext context) {
  std::shared_ptr<HttpRequest> request = HttpRequest::create(context);
  if (!request) {
    answerUnmade(callback);
    return nullptr;
  }
  request->setUrl(url);
  request->setMethod(method);
  if (body != nullptr) request->setPostData(body->data(), body->size());
  request->send(std::move(callback));
  return request;
}

}  // namespace

std::shared_ptr<HttpRequest> HttpRequest::sendWithMethod(StringSlice method, StringSlice url,
                                                         HttpCompletionCallback callback,
                                                         HttpContext context) {
  return makeAndSend(method, url, nullptr, std::move(callback), context);
}

std::shared_ptr<HttpRequest> HttpRequest::sendGet(StringSlice url, HttpCompletionCallback callback,
                                                  HttpContext context) {
  return sendWithMethod("GET", url, std::move(callback), context);
}

std::shared_ptr<HttpRequest> HttpRequest::sendWithBody(StringSlice method, StringSlice url,
                                                       std::string_view body,
                                                       HttpCompletionCallback callback,
                                                       HttpContext context) {
  return makeAndSend(method, url, &body, std::move(callback), context);
}

std::shared_ptr<HttpRequest> HttpRequest::sendPost(StringSlice url, std::string_view body,
                                                   HttpCompletionCallback callback,
                                                   HttpContext context) {
  return sendWithBody("POST", url, body, std::move(callback), context);
}

void HttpRequest::copyOptionsTo(HttpRequest& target) const {
  if (&target != this) target.options_ = options_;
}

void HttpRequest::moveOptionsTo(HttpRequest& target) {
  if (&target != this) target.options_ = std::move(options_);
}

// --- URL -----------------------------------------------------------------------

void HttpRequest::normaliseInto(StringSlice text, std::string& raw, std::string& url,
                                std::string& host, std::string& logUrl, bool& urlIsHttp,
                                bool& external) const {
  Memory::CategoryScope category(g_httpCurlCategory);
  // The text may be one of the strings written below.
  std::string given = text.toString();

  const std::string_view trimmed = trim(given, " \t");
  const size_t schemeEnd = trimmed.find("://");
  const size_t authority = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const size_t pathStart = trimmed.find('/', authority);
  std::string normalised;
  if (pathStart == std::string_view::npos) {
    normalised.assign(trimmed);
  } else {
    normalised.reserve(trimmed.size() + 16);
    normalised.assign(trimmed.substr(0, pathStart));
    Http::appendPercentEncoded(normalised, trimmed.substr(pathStart));
  }

  const Url parsed(normalised);
  urlIsHttp = parsed.isHttp() && parsed.isValid();
  external = Http::isExternalUrl(parsed);
  host = parsed.host();
  // The log form is made from the text rather than the parsed URL, so that
  // a URL that does not parse still has its query redacted. A full log URL
  // keeps the query, never a password in the user part.
  logUrl = Http::redactUrlForLog(StringSlice(normalised), options_.logFullUrl);
  url = std::move(normalised);
  raw = std::move(given);
}

void HttpRequest::setUrl(StringSlice text) {
  normaliseInto(text, options_.rawUrl, options_.url, options_.host, options_.logUrl,
                options_.urlIsHttp, options_.urlExternal);
}

void HttpRequest::setRedirectUrl(StringSlice text) {
  normaliseInto(text, options_.currentRawUrl, options_.currentUrl, options_.currentHost,
                options_.currentLogUrl, options_.urlIsHttp, options_.currentUrlExternal);
}

void HttpRequest::resetCurrentUrl() {
  options_.currentRawUrl = options_.rawUrl;
  options_.currentUrl = options_.url;
  options_.currentHost = options_.host;
  options_.currentLogUrl = options_.logUrl;
  options_.currentUrlExternal = options_.urlExternal;
}

bool HttpRequest::isUrlExternal(std::string_view url) const {
  if (url == options_.currentUrl) return options_.currentUrlExternal;
  if (url == options_.url) return options_.urlExternal;
  return Http::isExternalUrl(StringSlice(url.data(), url.size()));
}

const std::string& HttpRequest::getLogUrl() const {
  return options_.logUrl.empty() ? options_.url : options_.logUrl;
}

const std::string& HttpRequest::getCurrentLogUrl() const {
  return options_.currentLogUrl.empty() ? options_.currentUrl : options_.currentLogUrl;
}

std::string HttpRequest::logFormOf(StringSlice url) const {
  return Http::redactUrlForLog(url, options_.logFullUrl);
}

// --- Headers -------------------------------------------------------------------

void HttpRequest::setHeader(StringSlice name, StringSlice value) {
  for (Header& header : options_.headers) {
    if (equalsIgnoreCase(header.first, name)) {
      header.second.assign(value.data(), value.size());
      return;
    }
  }
  options_.headers.emplace_back(name.toString(), value.toString());
}

std::string_view HttpRequest::getHeader(StringSlice name) const {
  for (const Header& header : options_.headers)
    if (equalsIgnoreCase(header.first, name)) return header.second;
  return {};
}

void HttpRequest::removeHeader(StringSlice name) {
  Headers& headers = options_.headers;
  const auto found = std::find_if(headers.begin(), headers.end(), [&](const Header& header) {
    return equalsIgnoreCase(header.first, name);
  });
  if (found != headers.end()) headers.erase(found);
}

void HttpRequest::removeAllHeaders(StringSlice name) {
  std::erase_if(options_.headers,
                [&](const Header& header) { return equalsIgnoreCase(header.first, name); });
}

// --- Body ----------------------------------------------------------------------

void HttpRequest::storeUncompressed(const void* bytes, size_t length) {
  options_.body.assign(static_cast<const char*>(bytes), length);
  // A body stored as given must not keep the coding of an earlier one.
  if (options_.bodyCompressed) {
    removeAllHeaders("Content-Encoding");
    options_.bodyCompressed = false;
  }
}

void HttpRequest::markCompressed(const char* encoding) {
  setHeader("Content-Encoding", encoding);
  options_.bodyCompressed = true;
}

void HttpRequest::setPostData(const void* bytes, size_t length, bool compress) {
  options_.hasBody = true;
  if (!compress) {
    storeUncompressed(bytes, length);
    return;
  }
  // The body may hold crash annotations or one-time codes: only its length
  // goes to the log.
  FLOG_FMT(DFLog::DebugHttpTrace, FLog::LogSeverity::Debug,
           "[DFLog::DebugHttpTrace] HttpRequestCurl({}): Uncompressed post data: {} bytes",
           fmt::ptr(this), length);
  std::string compressed;
  const int32_t status = Http::gzipCompress(bytes, length, compressed);
  if (status == 0 && compressed.size() <= length) {
    options_.body = std::move(compressed);
    markCompressed("gzip");
  } else {
    storeUncompressed(bytes, length);
  }
}

void HttpRequest::setPostData(const char* bytes, size_t length) {
  setPostData(bytes, length, length > 64);
}

void HttpRequest::setPostData(const std::string& bytes, bool compress) {
  setPostData(bytes.data(), bytes.size(), compress);
}

void HttpRequest::setPostDataMoved(std::string&& bytes, bool compress) {
  if (compress) {
    setPostData(bytes.data(), bytes.size(), true);
    return;
  }
  options_.hasBody = true;
  options_.body = std::move(bytes);
  bytes.clear();
  if (options_.bodyCompressed) {
    removeAllHeaders("Content-Encoding");
    options_.bodyCompressed = false;
  }
}

void HttpRequest::setPostDataMoved(std::string&& bytes) {
  const bool compress = bytes.size() > 64;
  setPostDataMoved(std::move(bytes), compress);
}

void HttpRequest::compressZstd(const void* bytes, size_t length, int32_t level) {
  const size_t capacity = Zstd::compressBound(length);
  if (capacity != 0) {
    std::string compressed(capacity, '\0');
    const Zstd::Result result =
        Zstd::compress(compressed.data(), capacity, bytes, length, level, 1);
    if (!result.failed && result.value <= length) {
      compressed.resize(static_cast<size_t>(result.value));
      options_.body = std::move(compressed);
      markCompressed("zstd");
      return;
    }
  }
  storeUncompressed(bytes, length);
}

void HttpRequest::setPostDataCompressed(const void* bytes, size_t length,
                                        HttpBodyCompression compression) {
  options_.hasBody = true;
  const uint32_t kind = static_cast<uint32_t>(compression & 0xFFFFFFFFu);
  const int32_t level = static_cast<int32_t>(static_cast<uint32_t>(compression >> 32));
  if (kind == kHttpBodyCompressionNone)
    storeUncompressed(bytes, length);
  else if (kind == kHttpBodyCompressionGzip)
    setPostData(bytes, length, true);
  else
    compressZstd(bytes, length, level);
}

void HttpRequest::setPostDataFromStream(std::istream& stream, bool compress) {
  std::string bytes;
  stream.seekg(0, std::ios::end);
  const std::streamoff size = stream.tellg();
  stream.seekg(0, std::ios::beg);
  if (size >= 0 && stream) {
    bytes.resize(static_cast<size_t>(size));
    stream.read(bytes.data(), size);
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(stream.gcount(), 0)));
  } else {
    // Not seekable: read what it gives.
    stream.clear();
    bytes.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  }
  setPostDataMoved(std::move(bytes), compress);
}

// --- Other options -------------------------------------------------------------

void HttpRequest::setPriority(float priority) {
  if (std::isnan(priority) || std::isinf(priority) || priority < 0.0f) priority = kDefaultPriority;
  std::atomic_ref<float>(options_.priority).store(priority, std::memory_order_relaxed);
}

void HttpRequest::setStreamingCallback(StreamingCallback callback, HttpStreamingMode mode) {
  if (mode == HttpStreamingMode::NoStreaming) return;
  options_.streamingMode = static_cast<uint32_t>(mode);
  options_.streamingCallback = std::move(callback);
}

void HttpRequest::removeCredentials(bool csrfToken) {
  for (const char* name : kCredentialHeaders) removeAllHeaders(name);
  if (csrfToken) removeAllHeaders(Http::kCsrfTokenHeader);
  options_.bearerToken.clear();
  options_.grantsToken.clear();
}

void HttpRequest::setRequireApiKey(bool require) {
  if (Flag::areFlagsLoaded() && DFFlag::HttpRequestRequireApiKey.get())
    options_.requireApiKey = options_.requireApiKey || require;
}

int32_t HttpRequest::getMaxRedirects() const {
  const int32_t global = DFInt::HttpMaxRedirects.get();
  const int32_t own = options_.maxRedirects;
  if (own >= 0 && (global < 0 || own < global)) return own;
  return global;
}

bool HttpRequest::isRedirectAllowed(int32_t count) const {
  const int32_t limit = getMaxRedirects();
  return limit < 0 || count < limit;
}

// --- State ---------------------------------------------------------------------

void HttpRequest::setState(uint32_t state) {
  const double now = stampNow();
  const uint32_t old = state_.load(std::memory_order_relaxed);
  switch (state) {
    case HttpRequestState::Queued:
      if (old == HttpRequestState::WaitingForRetry || old == HttpRequestState::Complete) {
        completeTime = 0;
        startTime = 0;
        endTime = 0;
        completingTime = 0;
      }
      lastQueuedTime = now;
      if (firstQueuedTime == 0) firstQueuedTime = now;
      break;
    case HttpRequestState::TransferRunning:
      startTime = now;
      if (firstStartTime == 0) firstStartTime = now;
      break;
    case HttpRequestState::TransferEnded:
      endTime = now;
      break;
    case HttpRequestState::WaitingForRetry:
      retryWaitTime = now;
      break;
    case HttpRequestState::Completing:
      completingTime = now;
      if (endTime == 0) endTime = now;
      break;
    case HttpRequestState::Complete:
      completeTime = now;
      break;
    default:
      break;
  }
  // Released: a thread that reads the new state sees the times stamped.
  state_.store(state, std::memory_order_release);
}

double HttpRequest::ensureFirstStartTime() {
  if (firstStartTime == 0) firstStartTime = stampNow();
  return firstStartTime;
}

void HttpRequest::captureBodySize(const HttpResponse& response) {
  if (bodySize < 0) bodySize = static_cast<int64_t>(response.getBody().size());
}

// --- Start ---------------------------------------------------------------------

HttpRequest::StartResult HttpRequest::fail(HttpError error, std::string text) {
  if (response != nullptr && !text.empty()) response->appendError(text);
  return StartResult{error, std::move(text)};
}

HttpRequest::StartResult HttpRequest::start(HttpTransportHost* client, const std::string& url) {
  return start(client, url, StartServices());
}

HttpRequest::StartResult HttpRequest::start(HttpTransportHost* client, const std::string& url,
                                            const StartServices& services) {
  if (!options_.urlIsHttp) {
    FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                    "[DFLog::HttpTraceError] Request url is invalid or not http: '%s'",
                    logFormOf(url).c_str());
    return fail(HttpError::InvalidUrl, {});
  }

  if (response != nullptr) {
    response->reset();
    response->addUrl(std::string_view(url));
  }
  urlIsExternal = isUrlExternal(url);

  if (options_.requireApiKey) {
    if (!hasHeader("x-api-key")) return fail(HttpError::Aborted, "Required API key is missing");
    removeCredentials(false);
  }

  const Url parsed{StringSlice(url)};
  if (hasDotSegment(parsed.path())) {
    if (services.statistics != nullptr)
      reportDotSegmentUrl(*services.statistics, logFormOf(url), options_.external);
    if (!options_.external) return fail(HttpError::InvalidUrl, {});
  }

  for (const Header& header : options_.headers) {
    const bool nameRefused = isRefusedName(header.first);
    const bool valueRefused = hasLineBreakByte(header.second);
    if (!nameRefused && !valueRefused) continue;
    if (services.observer)
      services.observer->onHeaderNewline(logFormOf(url), Http::escapeNewlines(header.first),
                                         Http::escapeNewlines(header.second), nameRefused,
                                         valueRefused, options_.external);
    return fail(HttpError::InvalidUrl, "invalid newline in request header");
  }

  // The CSRF token is a secret: only a state-changing request to the
  // platform over an encrypted transfer gets it.
  if (!urlIsExternal && options_.method != "GET" && !hasHeader(Http::kCsrfTokenHeader) &&
      Http::mayCarrySecrets(StringSlice(url))) {
    const std::string token = Http::getCsrfToken();
    // The token was checked by nobody on its way in; one that would split
    // the header line is not sent.
    if (!token.empty() && !hasLineBreakByte(token)) setHeader(Http::kCsrfTokenHeader, token);
  }

  // Counted from the first start; the client stamps it when the first
  // transfer begins, and a start before that counts from now.
  const double elapsedMs = (Time::now() - ensureFirstStartTime()) * 1000.0;
  const double remaining = std::trunc(static_cast<double>(options_.responseTimeoutMs) - elapsedMs);
  constexpr double kLimit = 9.0e18;
  int64_t attempt = static_cast<int64_t>(std::clamp(remaining, -kLimit, kLimit));
  attempt = std::max<int64_t>(attempt, DFInt::HttpMinimumIndividualResponseTimeoutMs.get());
  if (attempt < 1) return fail(HttpError::Timedout, {});

  options_.attemptTimeoutMs = attempt;
  try {
    prepareHandle(client, url);
  } catch (const std::exception& error) {
    return fail(HttpError::Unknown, error.what());
  }
  return {};
}

}  // namespace ZVT
