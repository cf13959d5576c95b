#include "net/http/client/http_facade.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <istream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <thread>

#include "analytics/thread_usage_label.h"
#include "base/data/file_system.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/context_info.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/memory.h"
#include "base/runtime/tvq_lock.h"
#include "base/runtime/url.h"
#include "base/tasks/profiler.h"
#include "base/tasks/shared_alloc.h"
#include "base/tasks/thread_pool.h"
#include "net/cache/http_cookie_protocol.h"
#include "net/http/transport/cert_store.h"
#include "net/http/request/context_headers.h"
#include "net/http/client/http_backend.h"
#include "net/http/client/http_client.h"
#include "net/http/client/http_cookie_access.h"
#include "net/http/transport/http_request_curl_ws.h"
#include "net/http/transport/http_request_curl.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/request/http_shared.h"
#include "net/http/request/url_trust.h"
#include "net/http/transport/zvt_curl.h"

ZVT_DFINT(ExternalHttpRequestSizeLimitKB, 1024)
ZVT_DECLARE_DFLOG(HttpTrace)

namespace ZVT {

std::string WrapperHttpBuf::str() const {
  if (!body) return {};
  body->clear();
  body->seekg(0, std::ios::beg);
  return std::string(std::istreambuf_iterator<char>(*body), std::istreambuf_iterator<char>());
}

namespace Http {

namespace {

const uint32_t g_httpDataCategory = Memory::registerCategory("http/data", 0);

// A WebSocket's transfer comes from the transport and its upgrade's cookies
// from the cookie routing, both above the socket's folder.
[[maybe_unused]] const bool g_webSocketHooks =
    (WsTransfer::setMaker(&HttpRequestCurlWs::makeTransfer),
     WebSocketCurl::setCookieSource(&buildCookieHeader), true);

// Context-information key of the job signature.
constexpr uint32_t kJobSignatureKey = 19;
// Request types above the last one are sent as the default type.
constexpr int32_t kRequestTypeCount = 37;
constexpr int32_t kCachePolicyFacade = 3;

// Set while a facade request task runs on the client's one-thread pool: a
// synchronous request made there (from a callback the pool runs) would wait
// for a task queued behind itself.
thread_local bool t_inFacadeTask = false;

// Start-up runs once, from the programs' main; the flag needs no order with
// anything else.
std::atomic<bool> g_initialized{false};

// --- CA bundle -------------------------------------------------------------------

std::atomic<bool> g_caFailureLogged{false};
// The candidates were looked at (whatever was found): every constructor
// asks, and the files do not come and go while the program runs.
std::atomic<bool> g_caSearched{false};

void locateCaBundleOnce() {
  if (g_caSearched.load(std::memory_order_acquire)) return;
  detail::locateCaBundleFrom(
      FileSystem::getUserDirectory(false, FileSystem::kUserDirectoryExecutable));
}

// --- Body streams -------------------------------------------------------------------

// Reads a shared buffer in place; the buffer lives as long as the stream.
class SharedBufferStreamBuf final : public std::streambuf {
 public:
  explicit SharedBufferStreamBuf(ReadOnlySharedBuffer::Ptr buffer) : buffer_(std::move(buffer)) {
    const std::string_view bytes = ReadOnlySharedBuffer::toStringView(buffer_);
    // The get area is never written through: std::streambuf merely wants
    // non-const pointers.
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    off_type base = 0;
    if (dir == std::ios_base::cur)
      base = gptr() - eback();
    else if (dir == std::ios_base::end)
      base = egptr() - eback();
    return seekpos(pos_type(base + offset), which);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    const off_type target = off_type(position);
    if (!(which & std::ios_base::in) || target < 0 || target > egptr() - eback())
      return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return position;
  }
  std::streamsize showmanyc() override { return egptr() - gptr(); }

 private:
  ReadOnlySharedBuffer::Ptr buffer_;
};

class SharedBufferStream final : public std::istream {
 public:
  explicit SharedBufferStream(ReadOnlySharedBuffer::Ptr buffer)
      : std::istream(nullptr), buf_(std::move(buffer)) {
    rdbuf(&buf_);
  }

 private:
  SharedBufferStreamBuf buf_;
};

Facade::BodyStream stringStream(std::string&& text) {
  return makeSharedObject<std::istringstream>(std::move(text));
}

// The stream's length from its start; -1 when it cannot be measured
// (not seekable). Leaves it at its start.
int64_t measureStream(std::istream& stream) {
  stream.clear();
  stream.seekg(0, std::ios::end);
  const std::streamoff size = stream.tellg();
  stream.clear();
  stream.seekg(0, std::ios::beg);
  return size >= 0 && stream ? static_cast<int64_t>(size) : -1;
}

// --- Context headers ------------------------------------------------------------------

void addFacadeContextHeaders(HttpRequest& request) {
  // The URL as the request normalised it.
  const Url url(request.getUrl());
  setHeaderIfMissing(request, kGameIdHeader, getGameId());
  setHeaderIfMissing(request, kPlaceIdHeader, getPlaceId());
  setHeaderIfMissing(request, kUniverseIdHeader, getUniverseId());
  if (isCatalogUrl(request.getUrl()))
    setHeaderIfMissing(request, kInExperienceLocaleHeader, getInExperienceLocale());
  // The count goes even when it is 0.
  setHeaderIfMissing(request, kPlayerCountHeader, std::to_string(getPlayerCount()));
  setHeaderIfMissing(request, kRequesterHeader, getRequester());

  std::string signature;
  if (Flag::areFlagsLoaded() && FFlag::UseContextInfoForTkzHttpHeaders.get())
    signature = ContextInfoManager::getContextInfo(kJobSignatureKey);
  setHeaderIfMissing(request, kJobSignatureHeader,
                     signature.empty() ? getJobSignature() : signature);

  // The access key is a secret: only encrypted transfers carry it.
  if (hasAccessKey() && mayCarrySecrets(url) && !request.hasHeader(kAccessKeyHeader))
    request.setHeader(kAccessKeyHeader, getAccessKey());
  setHeaderIfMissing(request, kProxiedIpHeader, getProxiedIp());
}

std::string transportErrorText(const HttpResponse& response) {
  std::string text = response.errorSummary;
  if (text.empty()) text = fmt::format("HttpError: {}", toString(response.error));
  if (!response.errorDetails.empty()) text += ", " + response.errorDetails;
  return text;
}

// --- The client ---------------------------------------------------------------------

// The client is made on first use: start-up loads nothing.
bool scheduleOnClientPool(const TVQ::function<void()>& task) {
  SubsystemHandle<HttpClient> client = HttpClient::get();
  if (!client) return false;
  ThreadPool* pool = client->getThreadPool();
  return pool != nullptr && pool->schedule(task);
}

// For answers the facade gives itself (refused or unsent requests). A
// callback that throws on a pool thread would end the process; it is
// logged instead, as the client does for the callbacks it runs.
void deliver(const Facade::Callback& callback, Facade::BodyStream body, std::exception_ptr error) {
  try {
    callback(std::move(body), std::move(error));
  } catch (const std::exception& e) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Http request callback failed: %s", e.what());
  }
}

void performTask(detail::FacadeTask& task) {
  Memory::CategoryScope category(g_httpDataCategory);
  std::shared_ptr<HttpRequest> request;
  try {
    if (std::exception_ptr refused = detail::checkRequest(task)) {
      deliver(task.callback, nullptr, refused);
      return;
    }
    request = HttpRequest::create(task.facade->context);
    if (!request) {
      deliver(task.callback, nullptr,
              std::make_exception_ptr(std::runtime_error("HTTP client is not running")));
      return;
    }
    detail::configureRequest(task, *request);
  } catch (const std::exception&) {
    // A body stream that throws, say: the caller hears of it rather than
    // the pool thread ending the process.
    deliver(task.callback, nullptr, std::current_exception());
    return;
  }
  // The completion holds the object's copy until the response is in.
  request->send(
      [facade = task.facade, callback = task.callback](HttpError error, HttpResponse& response) {
        auto [body, failure] = detail::mapResponse(error, response);
        callback(std::move(body), std::move(failure));
      });
}

void startAsync(const Facade& object, StringSlice method, Facade::BodyStream body,
                StringSlice contentType, bool compress, Facade::Callback callback, bool external,
                bool skipTrustCheck, bool retry) {
  // Running an empty callback on a pool thread would end the process; the
  // caller hears of it instead.
  if (!callback) throw std::bad_function_call();

  auto copy = makeSharedObject<Facade>(object);
  if (Flag::areFlagsLoaded() && DFFlag::HttpCaptureTiskaApiTraceparent.get() &&
      Memory::hasThreadUsageLabelSource())
    copy->traceParent = Memory::getThreadUsageLabel();

  auto task = makeSharedObject<detail::FacadeTask>();
  task->facade = std::move(copy);
  task->method = method.toString();
  task->body = std::move(body);
  task->contentType = contentType.toString();
  task->compress = compress;
  task->callback = std::move(callback);
  task->external = external;
  task->skipTrustCheck = skipTrustCheck;
  task->retry = retry;

  const bool scheduled = scheduleOnClientPool([task] {
    static const MicroProfileTimerToken scopeToken =
        Profiler::getToken("Network", "HttpRequestAsync", -1, 255);
    Profiler::ScopedTimer scope(scopeToken);
    struct Mark {
      Mark() { t_inFacadeTask = true; }
      ~Mark() { t_inFacadeTask = false; }
    } mark;
    performTask(*task);
  });
  if (!scheduled)
    deliver(task->callback, nullptr,
            std::make_exception_ptr(std::runtime_error("HTTP client is not running")));
}

// --- Synchronous wait -------------------------------------------------------------------

// Shared by the caller and the completion, so that neither outlives the
// lock and condition the other still touches.
struct SyncState {
  TVQ::Mutex mutex{"ReqSyncGuard"};
  TVQ::Condition wake{"ReqSyncWake"};
  bool done = false;
  std::optional<http_status_error> statusError;
  std::optional<std::runtime_error> runtimeError;
  WrapperHttpBuf* out = nullptr;

  void finish(Facade::BodyStream body, std::exception_ptr error) {
    std::optional<http_status_error> status;
    std::optional<std::runtime_error> runtime;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const http_status_error& e) {
        status.emplace(e);
      } catch (const std::runtime_error& e) {
        runtime.emplace(e);
      } catch (const std::exception& e) {
        runtime.emplace(e.what());
      } catch (...) {
        runtime.emplace("Unknown error");
      }
    }
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex);
    if (done) return;
    if (body && out != nullptr) out->body = std::move(body);
    statusError = std::move(status);
    runtimeError = std::move(runtime);
    done = true;
    wake.notifyAll();
  }
};

// Completes the wait when the completion is dropped without being run (the
// client gone, or shutting down): the caller would otherwise block for good.
struct SyncCompletion {
  std::shared_ptr<SyncState> state;
  ~SyncCompletion() {
    state->finish(nullptr,
                  std::make_exception_ptr(std::runtime_error("Request ended without a response")));
  }
};

// How the platform cookie bridge, below the client, reads the client's
// transport: its back end and its default context's cookie store.
constexpr HttpCookieProtocol::TransportAccess kCookieTransport{
    &HttpBackend::usesCurlBackend, [](std::string& out) { getAllCookies(StringSlice(), out, 0); }};

}  // namespace

// --- Start-up ------------------------------------------------------------------------------

std::string findCaBundle(const std::string& base) {
  const FileSystem::Path root(base);
  const FileSystem::Path shipped = root / "ssl" / "cacert.pem";
  if (FileSystem::exists(shipped)) return shipped.string();
  const FileSystem::Path resources = root / ".." / "Resources" / "ssl" / "cacert.pem";
  if (FileSystem::exists(resources)) return resources.string();
  return {};
}

void init() {
  if (g_initialized.load(std::memory_order_acquire)) return;
  FLog::logPrintf(DFLog::HttpTrace.value, DFLog::HttpTrace.name,
                  "[DFLog::HttpTrace] Http initialization");
  locateCaBundleOnce();
  HttpCookieProtocol::setTransportAccess(&kCookieTransport);
  // The transfer engine under the client, unless one was chosen already;
  // installing it loads nothing: the library comes with the first client.
  if (getHttpTransportFactory() == nullptr) setHttpTransportFactory(&ZvtCurl::createZvtCurl);
  if (const HttpRequest::CreateFunction chosen =
          HttpRequest::setCreateFunction(&HttpRequestCurl::create))
    HttpRequest::setCreateFunction(chosen);
  g_initialized.store(true, std::memory_order_release);
}

bool stopClient(int32_t timeoutMs) {
  subsysDetail::SubsystemHandleImpl* handle = HttpClient::getCurrentHandle();
  if (handle == nullptr) return true;
  const uint64_t deadline =
      TVQ::getMonotonicTimeMicros() + static_cast<uint64_t>(std::max(timeoutMs, 0)) * 1000;
  while (handle->notifyShutdown(), handle->instanceAlive()) {
    if (TVQ::getMonotonicTimeMicros() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// --- Facade ---------------------------------------------------------------------------------

Facade::Facade(const char* text, int32_t type, HttpContext ctx)
    : requestType(type), context(ctx), url(text != nullptr ? text : "") {
  locateCaBundleOnce();
}

Facade::Facade(std::string text, int32_t type, HttpContext ctx)
    : requestType(type), context(ctx), url(std::move(text)) {
  locateCaBundleOnce();
}

Facade::Facade(int32_t type, HttpContext ctx) : requestType(type), context(ctx) {
  locateCaBundleOnce();
}

void Facade::setHeaders(const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [name, value] : pairs) headers[name] = value;
}

void Facade::requestSync(StringSlice method, std::istream* body, StringSlice contentType,
                         bool compress, WrapperHttpBuf& out, bool external, bool skipTrustCheck,
                         bool retry) const {
  // On the client's own threads the wait could never end: the request needs
  // that very thread to run.
  if (t_inFacadeTask) throw std::runtime_error("Synchronous HTTP request on the HTTP thread pool");
  if (SubsystemHandle<HttpClient> client = HttpClient::tryGet(); client && client->isWorkerThread())
    throw std::runtime_error("Synchronous HTTP request on the HTTP client's network thread");

  auto state = makeSharedObject<SyncState>();
  state->out = &out;
  // The caller's stream stays the caller's: nothing deletes it.
  BodyStream stream;
  if (body != nullptr) stream = BodyStream(body, [](std::istream*) {});

  auto completion = makeSharedObject<SyncCompletion>();
  completion->state = state;
  startAsync(
      *this, method, std::move(stream), contentType, compress,
      [completion](BodyStream received, std::exception_ptr error) {
        completion->state->finish(std::move(received), std::move(error));
      },
      external, skipTrustCheck, retry);
  completion.reset();

  TVQ::UniqueLock<TVQ::Mutex> lock(state->mutex);
  state->wake.waitUntilLocked(lock, TVQ::getInfiniteDeadline(), [&] { return state->done; });
  state->out = nullptr;
  if (state->statusError) throw *state->statusError;
  if (state->runtimeError) throw *state->runtimeError;
}

void Facade::get(WrapperHttpBuf& out, bool external, bool skipTrustCheck, bool retry) const {
  requestSync("GET", nullptr, {}, false, out, external, skipTrustCheck, retry);
}

void Facade::post(std::istream& body, StringSlice contentType, bool compress, WrapperHttpBuf& out,
                  bool external, bool skipTrustCheck, bool retry) const {
  requestSync("POST", &body, contentType, compress, out, external, skipTrustCheck, retry);
}

void Facade::getAsync(Callback callback, bool external, bool retry) const {
  startAsync(*this, "GET", nullptr, {}, false, std::move(callback), external, false, retry);
}

void Facade::postAsync(std::string body, StringSlice contentType, bool compress, Callback callback,
                       bool external, bool retry) const {
  startAsync(*this, "POST", stringStream(std::move(body)), contentType, compress,
             std::move(callback), external, false, retry);
}

void Facade::postAsync(BodyStream body, StringSlice contentType, bool compress, Callback callback,
                       bool external, bool retry) const {
  startAsync(*this, "POST", std::move(body), contentType, compress, std::move(callback), external,
             false, retry);
}

void Facade::requestAsync(StringSlice method, std::optional<std::string> body,
                          StringSlice contentType, bool compress, Callback callback, bool external,
                          bool retry) const {
  BodyStream stream = body ? stringStream(std::move(*body)) : nullptr;
  startAsync(*this, method, std::move(stream), contentType, compress, std::move(callback), external,
             false, retry);
}

// --- Steps of a request ------------------------------------------------------------------

namespace detail {

std::exception_ptr checkRequest(FacadeTask& task) {
  const std::string& url = task.facade->url;
  if (!task.skipTrustCheck && !trustCheck(url, task.external, false, false))
    return std::make_exception_ptr(
        std::runtime_error(fmt::format("{}: {}", url, "Trust check failed")));

  if (task.external && task.body) {
    const int64_t limitKb = DFInt::ExternalHttpRequestSizeLimitKB.get();
    int64_t size = measureStream(*task.body);
    if (size < 0) {
      // A stream that cannot say its length is read here and measured, but
      // no further than the limit: reaching it decides, and a stream
      // without end must not take the memory. The request is then built
      // from what was read.
      const uint64_t cap = limitKb > 0 ? static_cast<uint64_t>(limitKb) * 1000 : 0;
      // From the buffer itself: the failed seek left the stream's state bad.
      std::streambuf* const source = task.body->rdbuf();
      std::string bytes;
      char chunk[16384];
      while (source != nullptr && bytes.size() < cap) {
        const auto want =
            static_cast<std::streamsize>(std::min<uint64_t>(sizeof(chunk), cap - bytes.size()));
        const std::streamsize got = source->sgetn(chunk, want);
        if (got <= 0) break;
        bytes.append(chunk, static_cast<size_t>(got));
      }
      size = static_cast<int64_t>(bytes.size());
      task.body = stringStream(std::move(bytes));
    }
    if (size >= limitKb * 1000)
      return std::make_exception_ptr(std::runtime_error(fmt::format(
          "Post data too large. Limit: {} KB. Post size: {} KB", limitKb, size / 1000)));
  }
  return nullptr;
}

void configureRequest(const FacadeTask& task, HttpRequest& request) {
  const Facade& object = *task.facade;
  if (Flag::areFlagsLoaded() && DFFlag::HttpCaptureTiskaApiTraceparent.get() &&
      !object.traceParent.empty())
    request.traceLabel = object.traceParent;
  request.setUrl(object.url);
  request.setKind(static_cast<uint32_t>(
      object.requestType >= 0 && object.requestType < kRequestTypeCount ? object.requestType : 0));
  if (!task.method.empty())
    request.setMethod(task.method);
  else if (task.body)
    request.setMethodPost();
  if (object.cache != 0) request.setCachePolicy(kCachePolicyFacade);
  for (const auto& [name, value] : object.headers) request.setHeader(name, value);
  if (!task.external) addFacadeContextHeaders(request);
  if (!task.contentType.empty()) request.setHeader(kContentTypeHeader, task.contentType);
  if (task.body) request.setPostDataFromStream(*task.body, task.compress);
  if (object.addressCheck == 1) request.setFacadeMark(true);
  if (task.external) request.setExternal(true);
  request.setRetry(task.retry);
}

std::pair<Facade::BodyStream, std::exception_ptr> mapResponse(HttpError error,
                                                              HttpResponse& response) {
  if (error != HttpError::OK || response.error != HttpError::OK) {
    if (response.error == HttpError::OK) response.error = error;
    return {nullptr, std::make_exception_ptr(std::runtime_error(transportErrorText(response)))};
  }
  const int32_t status = response.status;
  if (status < 200 || status > 299 || status == 202)
    return {nullptr, std::make_exception_ptr(
                         http_status_error(status, response.reasonPhrase, response.takeBody()))};
  return {makeBodyStream(response.takeBody()), nullptr};
}

Facade::BodyStream makeBodyStream(ReadOnlySharedBuffer::Ptr buffer) {
  if (!buffer) buffer = ReadOnlySharedBuffer::emptyBuffer();
  return makeSharedObject<SharedBufferStream>(std::move(buffer));
}

void locateCaBundleFrom(const std::string& base) {
  try {
    locateCaCertPemPath([&base] { return findCaBundle(base); });
    g_caSearched.store(true, std::memory_order_release);
  } catch (const std::exception& e) {
    if (!g_caFailureLogged.exchange(true))
      FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                      "[FLog::Error] Failed to get certs path: %s", e.what());
  }
}

void resetInitForTesting() {
  g_initialized.store(false, std::memory_order_release);
  g_caFailureLogged.store(false, std::memory_order_release);
  g_caSearched.store(false, std::memory_order_release);
}

}  // namespace detail

}  // namespace Http
}  // namespace ZVT
