#include "net/http/transport/zvt_curl.h"

#include "net/transfer/curl_easy.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/flags/format.h"
#include "base/runtime/arena.h"
#include "base/runtime/memory.h"
#include "base/runtime/system_util.h"
#include "base/runtime/time.h"
#include "net/http/transport/ack_pacer.h"
#include "net/http/transport/http_client_handler.h"
#include "net/http/transport/http_request_curl.h"
#include "net/http/request/url_trust.h"
#include "platform/openssl_library.h"

ZVT_FFLAG(CurlUsePools, false)
ZVT_DFINT(HttpCurlConnectionCacheSize, -1)
ZVT_DECLARE_FINT(HttpCurlMaxCachedHandlesPerHost)
ZVT_DECLARE_DFLOG(HttpTraceNew)
ZVT_DECLARE_DFLOG(HttpTraceError)
ZVT_DECLARE_DFLOG(HttpTrace)

namespace ZVT {

namespace {

// OpenSSL's allocations, charged to a category of their own.
const uint32_t g_opensslCategory = Memory::registerCategory("openssl", 0);

// Engines made while this is set track their connections.
std::atomic<bool> g_trackConnections{true};

// The library's version number of a transfer; 0 while unknown.
long transferHttpVersion(CURL* easy) {
  long version = 0;
  if (curlLibrary().easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return 0;
  return version;
}

// 0 the FTS host, 1 the content-delivery host, 2 anything else.
uint8_t trafficClassOf(std::string_view host) {
  if (Http::isFtsHost(StringSlice(host))) return 0;
  if (Http::isContentDeliveryHost(StringSlice(host))) return 1;
  return 2;
}

// --- Allocation ---------------------------------------------------------------------------

using CurlAllocation::kHeaderBytes;

constexpr size_t kLargePayload = 65536;
constexpr size_t kSmallPayload = 16384;

// One pool of fixed blocks (payload plus header) with its bookkeeping word:
// live blocks in the low half, the free credit in the high half.
struct Pool {
  Pool(size_t payloadBytes, uint64_t poolTag)
      : payload(payloadBytes),
        tag(poolTag),
        layout{payloadBytes + kHeaderBytes, 16},
        arena(layout, std::numeric_limits<uint64_t>::max()) {}

  const size_t payload;
  const uint64_t tag;
  const TVQ::Layout layout;
  TVQ::AtomicPoolArena arena;
  std::atomic<uint64_t> counts{0};
};

struct Pools {
  Pool large{kLargePayload, CurlAllocation::kLargePoolTag};
  Pool small{kSmallPayload, CurlAllocation::kSmallPoolTag};
};

// Made on first use; never destroyed, since the library may free a block
// during the program's exit.
Pools& pools() {
  static Pools* const instance = new Pools;
  return *instance;
}

Pool* poolForTag(uint64_t tag) {
  if (tag == CurlAllocation::kLargePoolTag) return &pools().large;
  if (tag == CurlAllocation::kSmallPoolTag) return &pools().small;
  return nullptr;
}

bool poolsOn() { return Flag::areFlagsLoaded() && FFlag::CurlUsePools.get(); }

uint64_t& headerOf(void* block) {
  return *reinterpret_cast<uint64_t*>(static_cast<char*>(block) - kHeaderBytes);
}

void* payloadOf(void* start, uint64_t tag) {
  *static_cast<uint64_t*>(start) = tag;
  return static_cast<char*>(start) + kHeaderBytes;
}

void* takeFromPool(Pool& pool) {
  void* start = nullptr;
  if (pool.arena.resize(&start, {0, 0}, pool.layout, TVQ::Detail::getMemmoveRelocator()) !=
      TVQ::kArenaOk)
    return nullptr;
  uint64_t observed = pool.counts.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t live = (observed & 0xFFFFFFFFu) + 1;
    const uint64_t credit = observed >> 32;
    const uint64_t desired = ((credit > 0 ? credit - 1 : 0) << 32) | (live & 0xFFFFFFFFu);
    if (pool.counts.compare_exchange_weak(observed, desired, std::memory_order_relaxed)) break;
  }
  return payloadOf(start, pool.tag);
}

void giveToPool(Pool& pool, void* start) {
  void* slot = start;
  const uint32_t error =
      pool.arena.resize(&slot, pool.layout, {0, 0}, TVQ::Detail::getMemmoveRelocator());
  if (error != TVQ::kArenaOk) {
    FLOG_FMT(FLog::Output, FLog::LogSeverity::Error, "[FLog::Output] free err: {}",
             pool.arena.getErrorName(error));
  }
  bool flush = false;
  uint64_t observed = pool.counts.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t oldLive = observed & 0xFFFFFFFFu;
    const uint64_t live = oldLive > 0 ? oldLive - 1 : 0;
    uint64_t credit = (observed >> 32) + 1;
    flush = credit > live && credit >= 2;
    if (flush) credit = 0;
    const uint64_t desired = ((credit & 0xFFFFFFFFu) << 32) | live;
    if (pool.counts.compare_exchange_weak(observed, desired, std::memory_order_relaxed)) break;
  }
  // More frees than blocks in use: the transfers are winding down, so the
  // cached blocks go back rather than sit idle.
  if (flush) pool.arena.releaseAll();
}

void* heapAllocate(size_t size) {
  if (size > std::numeric_limits<size_t>::max() - kHeaderBytes) return nullptr;
  void* start = Memory::allocate(size + kHeaderBytes);
  return start != nullptr ? payloadOf(start, CurlAllocation::kHeapTag) : nullptr;
}

// --- OpenSSL's allocator ---------------------------------------------------------------------

void* opensslAllocate(size_t size, const char*, int) {
  const Memory::CategoryScope category(g_opensslCategory);
  return Memory::allocate(size);
}

void* opensslReallocate(void* block, size_t size, const char*, int) {
  const Memory::CategoryScope category(g_opensslCategory);
  return Memory::reallocate(block, size);
}

void opensslRelease(void* block, const char*, int) { Memory::deallocate(block); }

// --- The engines that run ----------------------------------------------------------------------

// Every engine alive, oldest first: the newest is the running one, and all
// of them are told when OpenSSL is torn down at exit.
std::mutex& enginesGuard() {
  static std::mutex* const guard = new std::mutex;
  return *guard;
}
std::vector<std::weak_ptr<ZvtCurl>>& engines() {
  static auto* const list = new std::vector<std::weak_ptr<ZvtCurl>>;
  return *list;
}

void registerEngine(const std::shared_ptr<ZvtCurl>& engine) {
  std::lock_guard<std::mutex> lock(enginesGuard());
  auto& list = engines();
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& e) { return e.expired(); }),
             list.end());
  list.push_back(engine);
}

std::vector<std::shared_ptr<ZvtCurl>> liveEngines() {
  std::vector<std::shared_ptr<ZvtCurl>> live;
  std::lock_guard<std::mutex> lock(enginesGuard());
  for (const auto& weak : engines()) {
    if (std::shared_ptr<ZvtCurl> engine = weak.lock()) live.push_back(std::move(engine));
  }
  return live;
}

// Held while an engine's multi handle is cleaned up, which lets go of the
// easy handles still in it, and while such a handle is cleaned up.
std::mutex& teardownGuard() {
  static std::mutex* const guard = new std::mutex;
  return *guard;
}

// OpenSSL tears itself down at exit: a client still running is destroyed
// first, so that no transfer outlives the library under it.
void onOpensslExit() {
  for (const std::shared_ptr<ZvtCurl>& engine : liveEngines()) {
    if (!engine->host().isDestroyed()) engine->host().destroyAtExit();
  }
}

}  // namespace

// --- Result codes --------------------------------------------------------------------------------

int32_t httpVersionCodeOf(int64_t libraryVersion) {
  switch (libraryVersion) {
    case CURL_HTTP_VERSION_1_0:
      return 10;
    case CURL_HTTP_VERSION_1_1:
      return 11;
    case CURL_HTTP_VERSION_2_0:
      return 20;
    case CURL_HTTP_VERSION_3:
      return 30;
    case CURL_HTTP_VERSION_3ONLY:
      return 31;
    default:
      return 0;
  }
}

HttpError httpErrorFromCurlCode(CURLcode code, bool outOfMemory) {
  using Transfer::Failure;
  const Failure failure = Transfer::classifyResult(code);
  if (outOfMemory || failure == Failure::kWriteRefused) return HttpError::OutOfMemory;
  switch (failure) {
    case Failure::kNone:
      return HttpError::OK;
    case Failure::kUnsupportedProtocol:
    case Failure::kMalformedUrl:
      return HttpError::InvalidUrl;
    case Failure::kHostNotFound:
      return HttpError::DnsResolve;
    case Failure::kConnectFailed:
      return HttpError::ConnectFail;
    case Failure::kOutOfMemory:
      return HttpError::OutOfMemory;
    case Failure::kTimedOut:
      return HttpError::Timedout;
    case Failure::kTooManyRedirects:
      return HttpError::TooManyRedirects;
    case Failure::kSendReceive:
      return HttpError::NetFail;
    case Failure::kTlsConnect:
      return HttpError::SslConnectFail;
    case Failure::kTlsVerify:
      return HttpError::TlsVerificationFail;
    case Failure::kClosedEarly:
      return HttpError::ConnectionClosed;
    case Failure::kHttp2:
      return HttpError::ServerProtocolError;
    default:
      return HttpError::Unknown;
  }
}

bool checkCurlResultFor(const void* object, const char* op, int code, const char* message,
                        bool throwOnError) {
  if (code == 0) {
    FLOG_FMT(DFLog::HttpTraceNew, FLog::LogSeverity::Verbose,
             "[DFLog::HttpTraceNew] HttpRequestCurl({}) curl op:{}", fmt::ptr(object), op);
    return false;
  }
  FLOG_FMT(DFLog::HttpTraceNew, FLog::LogSeverity::Critical,
           "[DFLog::HttpTraceNew] HttpRequestCurl({}) op:{} curl error:{} msg:{}", fmt::ptr(object),
           op, code, message != nullptr ? message : "");
  if (throwOnError) throwRuntimeError("HttpRequestCurl(%p) curl error:%d op:%s", object, code, op);
  return true;
}

// --- Allocation
// ------------------------------------------------------------------------------------

namespace CurlAllocation {

void* allocate(size_t size) {
  const Memory::CategoryScope category(httpClientMemoryCategory());
  if ((size == kLargePayload || size == kSmallPayload) && poolsOn())
    return takeFromPool(size == kLargePayload ? pools().large : pools().small);
  return heapAllocate(size);
}

void release(void* block) {
  if (block == nullptr) return;
  void* start = static_cast<char*>(block) - kHeaderBytes;
  if (Pool* pool = poolForTag(headerOf(block))) {
    giveToPool(*pool, start);
    return;
  }
  Memory::deallocate(start);
}

void* reallocate(void* block, size_t size) {
  if (block == nullptr) return allocate(size);
  const Memory::CategoryScope category(httpClientMemoryCategory());
  if (Pool* pool = poolForTag(headerOf(block))) {
    if (pool->payload >= size) return block;
    void* moved = allocate(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, pool->payload);
    giveToPool(*pool, static_cast<char*>(block) - kHeaderBytes);
    return moved;
  }
  if (size > std::numeric_limits<size_t>::max() - kHeaderBytes) return nullptr;
  void* start = Memory::reallocate(static_cast<char*>(block) - kHeaderBytes, size + kHeaderBytes);
  return start != nullptr ? payloadOf(start, kHeapTag) : nullptr;
}

char* duplicate(const char* text) {
  const size_t length = std::strlen(text);
  char* copy = static_cast<char*>(allocate(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

void* allocateZeroed(size_t count, size_t size) {
  if ((count > kSmallPayload || size > kSmallPayload) &&
      static_cast<unsigned __int128>(count) * size > std::numeric_limits<uint64_t>::max())
    return nullptr;
  void* block = allocate(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

platform::CurlAllocators allocators() {
  platform::CurlAllocators result;
  result.malloc = &allocate;
  result.free = &release;
  result.realloc = &reallocate;
  result.strdup = &duplicate;
  result.calloc = &allocateZeroed;
  return result;
}

uint64_t tagOf(const void* block) {
  return *reinterpret_cast<const uint64_t*>(static_cast<const char*>(block) - kHeaderBytes);
}

PoolCounts poolCounts(uint64_t tag) {
  Pool* pool = poolForTag(tag);
  if (pool == nullptr) return {};
  const uint64_t word = pool->counts.load(std::memory_order_relaxed);
  return {static_cast<uint32_t>(word & 0xFFFFFFFFu), static_cast<uint32_t>(word >> 32)};
}

}  // namespace CurlAllocation

bool installCurlAllocators() {
  // Refused (and harmless) once OpenSSL has allocated: its blocks then all
  // stay with the C library.
  platform::openSsl().CRYPTO_set_mem_functions(&opensslAllocate, &opensslReallocate,
                                               &opensslRelease);
  return platform::setCurlAllocators(CurlAllocation::allocators());
}

// --- Construction
// ----------------------------------------------------------------------------------

std::shared_ptr<HttpTransport> ZvtCurl::createZvtCurl(HttpTransportHost& client) {
  return create(client);
}

std::shared_ptr<ZvtCurl> ZvtCurl::create(HttpTransportHost& client) {
  // Not make_shared: the memory goes with the engine, whatever weak
  // references remain.
  std::shared_ptr<ZvtCurl> engine(new ZvtCurl(PrivateTag{}, client));
  registerEngine(engine);
  return engine;
}

std::shared_ptr<ZvtCurl> ZvtCurl::of(HttpTransportHost* client) {
  if (client == nullptr) return nullptr;
  return std::dynamic_pointer_cast<ZvtCurl>(client->getTransport());
}

std::shared_ptr<CURLSH> ZvtCurl::getRunningShare(HttpContext context) {
  std::shared_ptr<ZvtCurl> running;
  {
    std::lock_guard<std::mutex> lock(enginesGuard());
    for (auto it = engines().rbegin(); it != engines().rend() && !running; ++it)
      running = it->lock();
  }
  if (!running) return nullptr;
  return std::shared_ptr<CURLSH>(running->shares_, running->getShare(context));
}

std::shared_ptr<CURLSH> getCurlShare(HttpContext context) {
  if (std::shared_ptr<CURLSH> share = ZvtCurl::getRunningShare(context)) return share;
  return std::shared_ptr<CURLSH>(std::shared_ptr<CURLSH>(),
                                 processShareRegistry().getShare(context));
}

ZvtCurl::ZvtCurl(PrivateTag, HttpTransportHost& client)
    : host_(client),
      curl_((installCurlAllocators(), curlLibrary())),
      multi_(curl_),
      tracksConnections_(g_trackConnections.load(std::memory_order_relaxed)),
      tracker_(&transferHttpVersion) {
  static std::once_flag atExitOnce;
  std::call_once(atExitOnce, [] { platform::openSsl().OPENSSL_atexit(&onOpensslExit); });

  shares_ = std::make_shared<CurlShareRegistry>();
  shares_->getShare(0);

  if (!multi_.isOpen())
    throwRuntimeError("HttpRequestCurl(%p) curl error:%d op:%s", this, 0, "multi_init");
  if (tracksConnections_) {
    ConnTracker::Callbacks callbacks;
    callbacks.multi = multi_.handle();
    callbacks.track = &ZvtCurl::onConnTrack;
    callbacks.trackData = this;
    callbacks.xfer = &ZvtCurl::onConnXfer;
    callbacks.xferData = this;
    callbacks.version = &ZvtCurl::onConnVersion;
    callbacks.versionData = this;
    tracker_.setCallbacks(callbacks);
  }
}

ZvtCurl::~ZvtCurl() {
  {
    std::lock_guard<std::mutex> teardown(teardownGuard());
    std::lock_guard<std::mutex> lock(spareGuard_);
    for (CURL* easy : spareEasy_) curl_.easy_cleanup(easy);
    spareEasy_.clear();
  }
  try {
    if (multi_.isOpen()) {
      std::lock_guard<std::mutex> teardown(teardownGuard());
      MultiLock guard(multiGuard_);
      // The clean-up closes the connections still open; the client that
      // would hear of them may be half torn down by now, and its destroy
      // has reported them already.
      tracker_.dropCallbacks();
      checkCurlMultiCode("curl_multi_cleanup", multi_.close(), false);
    }
  } catch (const std::exception& error) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Failed in ZvtCurl dtor. Error:%s", error.what());
  }
  // The shares go with the last of their holders (the registry cleans them
  // up); the library's global set-up is the loader's and stays.
}

// --- Checks
// ------------------------------------------------------------------------------------------

bool ZvtCurl::checkCurlMultiCode(const char* op, CURLMcode code, bool throwOnError) {
  return checkCurlResultFor(this, op, code, code != CURLM_OK ? curl_.multi_strerror(code) : nullptr,
                            throwOnError);
}

// --- The guard
// -------------------------------------------------------------------------------------

ZvtCurl::MultiLock ZvtCurl::acquireMulti() {
  MultiLock guard(multiGuard_);
  while (polling_) {
    // The poll returns at once; the slices only bound a wake-up that
    // crossed the poll's start.
    multi_.wakeup();
    pollEnded_.waitUntilWithLock(guard, TVQ::getMonotonicTimeMicros() + 50'000);
  }
  return guard;
}

ZvtCurl::MultiLock ZvtCurl::lockState() { return acquireMulti(); }

void ZvtCurl::addWaitFd(const MultiLock&, int fd, short events) {
  extraWaitFds_.push_back(curl_waitfd{fd, events, 0});
}

void ZvtCurl::clearWaitFds(const MultiLock&) { extraWaitFds_.clear(); }

// --- Shares
// ------------------------------------------------------------------------------------------

CURLSH* ZvtCurl::getShare(HttpContext context) { return shares_->getShare(context); }

std::shared_ptr<CURLSH> ZvtCurl::attachShare(CURL* easy, HttpContext context) {
  std::shared_ptr<CURLSH> share(shares_, getShare(context));
  // Attaching changes only the share's own list of handles, which the
  // library guards through the share's lock callbacks.
  checkCurlCode("CURLOPT_SHARE", curl_.easy_setopt(easy, CURLOPT_SHARE, share.get()));
  return share;
}

// --- Handles
// -----------------------------------------------------------------------------------------

void ZvtCurl::updateMaxConnects(const MultiLock&, int32_t value) {
  if (value < 0) value = FInt::HttpCurlMaxCachedHandlesPerHost.get() * 8;
  if (value == maxConnects_) return;
  maxConnects_ = value;
  ++maxConnectsSets_;
  checkCurlMultiCode("CURLMOPT_MAXCONNECTS", multi_.setMaxConnects(static_cast<long>(value)));
}

int32_t ZvtCurl::getMaxConnects() {
  MultiLock guard(multiGuard_);
  return maxConnects_;
}

uint32_t ZvtCurl::getMaxConnectsSets() {
  MultiLock guard(multiGuard_);
  return maxConnectsSets_;
}

size_t ZvtCurl::getHandleCount() {
  MultiLock guard(multiGuard_);
  return handles_.size();
}

void ZvtCurl::applyNetworkChange(CURL* easy) {
  if (networkChangedAt_ == 0) return;
  // The library reuses a connection only while its age in whole seconds is
  // at most this, so those made before the change are dropped. A limit of
  // 0 would mean none, hence at least 1 (a connection of the second before
  // the change may then still serve).
  const double age = Time::now() - networkChangedAt_;
  const long limit = std::max<long>(1, static_cast<long>(std::floor(std::max(0.0, age))));
  checkCurlCode("CURLOPT_MAXLIFETIME_CONN",
                curl_.easy_setopt(easy, CURLOPT_MAXLIFETIME_CONN, limit));
  if (freshConnectPending_) {
    checkCurlCode("CURLOPT_FRESH_CONNECT", curl_.easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L));
    freshConnectPending_ = false;
  }
}

void ZvtCurl::addHandle(CURL* easy) {
  MultiLock guard = acquireMulti();
  applyNetworkChange(easy);
  updateMaxConnects(guard, DFInt::HttpCurlConnectionCacheSize.get());
  checkCurlMultiCode("multi_add", multi_.add(easy));
  handles_.insert(easy);
}

void ZvtCurl::removeHandle(CURL* easy) {
  MultiLock guard = acquireMulti();
  checkCurlMultiCode("multi_remove", multi_.remove(easy), false);
  forgetHandle(easy);
}

CURL* ZvtCurl::takeEasy(bool& reused) {
  {
    std::lock_guard<std::mutex> lock(spareGuard_);
    if (!spareEasy_.empty()) {
      CURL* easy = spareEasy_.back();
      spareEasy_.pop_back();
      reused = true;
      return easy;
    }
  }
  reused = false;
  return curl_.easy_init();
}

void ZvtCurl::cleanupEasy(CURL* easy, bool reusable) {
  MultiLock guard = acquireMulti();
  const bool inMulti = handles_.count(easy) != 0;
  // Before the clean-up: the tracker may still ask the handle.
  forgetHandle(easy);
  // Its cookies are its share's: once it lets go of the share, and the
  // reset has dropped every option, nothing of this request is left in it
  // for the next one (its connection stays in the multi handle's cache).
  // The list of cookie files goes first, while the share still holds the
  // cookies (the library keeps that list past a reset, and would clear a
  // handle's own cookies), then the share.
  if (reusable && !inMulti &&
      curl_.easy_setopt(easy, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr)) == CURLE_OK &&
      curl_.easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr)) == CURLE_OK) {
    curl_.easy_reset(easy);
    // A transfer that ended before its end keeps its receive buffer past
    // the reset, and the library then refuses a buffer size: such a handle
    // is no new one's equal. The size set is the default a reset left.
    const bool likeNew = curl_.easy_setopt(easy, CURLOPT_BUFFERSIZE,
                                           static_cast<long>(CURL_MAX_WRITE_SIZE)) == CURLE_OK;
    std::lock_guard<std::mutex> lock(spareGuard_);
    if (likeNew && spareEasy_.size() < kMaxSpareEasy) {
      spareEasy_.push_back(easy);
      return;
    }
  }
  // The library takes a handle still in the multi handle out itself.
  curl_.easy_cleanup(easy);
}

void ZvtCurl::cleanupOrphanEasy(CURL* easy) {
  std::lock_guard<std::mutex> teardown(teardownGuard());
  curlLibrary().easy_cleanup(easy);
}

void ZvtCurl::forgetHandle(CURL* easy) {
  handles_.erase(easy);
  if (tracksConnections_) tracker_.transferEnded(easy);
}

int ZvtCurl::onCloseSocket(void* engine, curl_socket_t fd) {
  if (engine != nullptr) {
    auto* self = static_cast<ZvtCurl*>(engine);
    self->openSockets_.fetch_sub(1, std::memory_order_relaxed);
    if (self->tracksConnections_) self->tracker_.socketClosing(fd);
  }
  return HttpRequestCurl::closeSocket(fd);
}

void ZvtCurl::noteSocketOpened(int fd, std::string_view host, int32_t port) {
  openSockets_.fetch_add(1, std::memory_order_relaxed);
  if (tracksConnections_) tracker_.socketOpened(fd, host, port);
}

void ZvtCurl::notePrerequest(CURL* easy, const ConnTracker::Prerequest& call) {
  if (tracksConnections_) tracker_.prerequest(easy, call);
}

void ZvtCurl::queueStreamingData(HttpRequest& request, std::string data, bool isHeaderBlock) {
  // A request being destroyed meanwhile (its clean-up waits for the guard)
  // has nobody to deliver to.
  std::shared_ptr<HttpRequest> owner = request.weak_from_this().lock();
  if (!owner) return;
  streamed_.push_back(StreamedData{std::move(owner), std::move(data), isHeaderBlock});
}

// --- The loop
// ------------------------------------------------------------------------------------------

namespace {

// The transfer reached a peer (an unknown scheme fails before any).
bool reachedPeer(const platform::CurlLibrary& curl, CURL* easy) {
  char* address = nullptr;
  return curl.easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address != nullptr &&
         address[0] != 0;
}

// The connection answered in a protocol the transfer had not asked for:
// libcurl 7.88 may give a transfer that wants HTTP/1.1 a connection still
// negotiating HTTP/2 and read its frames as an HTTP/0.9 answer; the other
// codes are the same mix-up the other way round.
bool answeredInAnotherProtocol(const platform::CurlLibrary& curl, CURL* easy, CURLcode code) {
  switch (Transfer::classifyResult(code)) {
    case Transfer::Failure::kUnsupportedProtocol:
      return reachedPeer(curl, easy);
    case Transfer::Failure::kWeirdReply:
    case Transfer::Failure::kHttp2:
      return true;
    default:
      return false;
  }
}

}  // namespace

void ZvtCurl::collectFinished(std::vector<Finished>& finished) {
  multi_.takeEnded([&](CURL* easy, CURLcode code) {
    char* privateData = nullptr;
    if (checkCurlCode("CURLINFO_PRIVATE", curl_.easy_getinfo(easy, CURLINFO_PRIVATE, &privateData),
                      false) ||
        privateData == nullptr) {
      checkCurlMultiCode("remove_handle", multi_.remove(easy), false);
      forgetHandle(easy);
      return;
    }
    auto* request = reinterpret_cast<HttpRequestCurl*>(privateData);
    // A WebSocket keeps its connection: the handle stays for its frames.
    if (!request->isWebSocket()) {
      checkCurlMultiCode("remove_handle", multi_.remove(easy), false);
      forgetHandle(easy);
    }
    // Nothing of an answer has come, so nothing was delivered: once, the
    // transfer starts again on a connection of its own instead of failing
    // because of one it was given.
    if (!request->isWebSocket() && answeredInAnotherProtocol(curl_, easy, code) &&
        request->restartOnFreshConnection()) {
      if (!checkCurlMultiCode("multi_add_restarted", multi_.add(easy), false)) {
        handles_.insert(easy);
        freshConnectionRetries_.fetch_add(1, std::memory_order_relaxed);
        FLOG_FMT(DFLog::HttpTraceError, FLog::LogSeverity::Warning,
                 "[DFLog::HttpTraceError] HttpRequestCurl({}) curl error:{} before any answer, "
                 "sent again on a fresh connection",
                 fmt::ptr(request), static_cast<int>(code));
        return;
      }
    }
    std::string osError;
    if (code != CURLE_OK) {
      long osErrno = 0;
      if (curl_.easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0) {
        osError = systemErrorMessage(static_cast<int>(osErrno));
        FLOG_FMT(DFLog::HttpTraceError, FLog::LogSeverity::Warning,
                 "[DFLog::HttpTraceError] CURLINFO_OS_ERRNO: {} {}", osErrno, osError);
      }
      const size_t bufferLength = strnlen(request->errorBufferText(), CURL_ERROR_SIZE);
      if (bufferLength >= 1 && bufferLength <= 255 && channelOn(DFLog::HttpTraceError)) {
        // The library's text may quote the URL, whose query may hold a token.
        const std::string text =
            Transfer::redactedErrorText(request->errorBufferText(), request->getUrl());
        FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                        "[DFLog::HttpTraceError] CURLOPT_ERRORBUFFER: %.*s",
                        static_cast<int>(text.size()), text.c_str());
      }
    }
    // A reply no parser took is the server's fault, not the URL's.
    HttpError error = httpErrorFromCurlCode(code, request->isOutOfMemory());
    if (request->isBodyTooLarge()) {
      error = HttpError::BodyTooLarge;
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL && reachedPeer(curl_, easy)) {
      error = HttpError::ServerProtocolError;
    }
    request->setTransferResult(code, std::move(osError));
    if (error == HttpError::ConnectFail) {
      const int64_t usage = SystemUtil::getFileDescriptorUsage();
      const int64_t open = static_cast<int32_t>(usage & 0xFFFFFFFF);
      const int64_t limit = static_cast<int32_t>(usage >> 32);
      if (open > 1023 || (limit > 0 && open >= limit))
        FLOG_FMT(DFLog::HttpTraceError, FLog::LogSeverity::Error,
                 "[DFLog::HttpTraceError] Curl connect failed. Current file descriptor count is "
                 "{}, limit {}",
                 open, limit);
    }
    finished.push_back(Finished{request->weak_from_this().lock(), request, error});
  });
}

void ZvtCurl::perform(ClientLock& clientLock) {
  if (host_.isShuttingDown()) return;
  const Memory::CategoryScope category(httpClientMemoryCategory());
  clientLock.unlock();
  std::vector<Finished> finished;
  std::vector<StreamedData> streamed;
  {
    MultiLock guard = acquireMulti();
    int running = 0;
    checkCurlMultiCode("perform", multi_.perform(&running), false);
    collectFinished(finished);
    if (tracksConnections_) tracker_.afterPerform();
    streamed.swap(streamed_);
  }
  // The host takes its own lock: called with none of ours held. A request's
  // streamed data comes before its end.
  for (StreamedData& item : streamed)
    host_.onStreamingData(*item.request, std::move(item.data), item.isHeaderBlock);
  streamed.clear();
  for (Finished& item : finished) {
    // Gone meanwhile: its own destructor has released the transfer.
    if (!item.request) continue;
    static_cast<HttpRequestCurl*>(item.address)->deliverReceived();
    host_.onTransferDone(item.request, item.error);
  }
  finished.clear();
  clientLock.lock();
}

void ZvtCurl::poll(ClientLock& clientLock, int64_t timeoutMs) {
  clientLock.unlock();
  std::vector<curl_waitfd> waitFds;
  {
    MultiLock guard = acquireMulti();
    // Copied and cleared under the guard: the WebSocket layer adds its
    // sockets for each poll while this one may run.
    waitFds.swap(extraWaitFds_);
    polling_ = true;
  }
  const int timeout =
      static_cast<int>(std::clamp<int64_t>(timeoutMs, 0, std::numeric_limits<int32_t>::max()));
  int ready = 0;
  checkCurlMultiCode(
      "poll",
      multi_.poll(timeout, waitFds.data(), static_cast<unsigned int>(waitFds.size()), &ready),
      false);
  {
    MultiLock guard(multiGuard_);
    polling_ = false;
  }
  pollEnded_.notifyAll();
  clientLock.lock();
}

void ZvtCurl::wakeup() {
  multi_.wakeup();
  host_.notifyWake();
}

void ZvtCurl::networkChanged() {
  {
    MultiLock guard(multiGuard_);
    networkChangedAt_ = Time::now();
    freshConnectPending_ = true;
  }
  http3RaceLost_.store(0, std::memory_order_relaxed);
}

namespace {

void applyAckPacingRate(Quic::AckPacedConnection& connection, int64_t connectionId,
                        uint64_t bytesPerSecond) {
  if (connection.setAckPaceRate(bytesPerSecond) != 0) {
    FLOG_FMT(DFLog::HttpTraceError, FLog::LogSeverity::Error,
             "[DFLog::HttpTraceError] ZvtCurl::setAckPacingRate conn_id={} rate={} no memory",
             connectionId, bytesPerSecond);
  }
}

}  // namespace

void ZvtCurl::setAckPacingRate(uint64_t bytesPerSecond) {
  ackPacingRate_.store(bytesPerSecond, std::memory_order_relaxed);
  // Only an HTTP/3 connection is paced; the library here has none, so there
  // is usually nothing to apply the rate to.
  MultiLock guard(multiGuard_);
  if (pacedConnection_ != nullptr) {
    applyAckPacingRate(*pacedConnection_, pacedConnectionId_, bytesPerSecond);
  }
}

void ZvtCurl::setPacedConnection(const MultiLock&, Quic::AckPacedConnection* connection,
                                 int64_t connectionId) {
  pacedConnection_ = connection;
  pacedConnectionId_ = connection != nullptr ? connectionId : -1;
  if (connection != nullptr) {
    applyAckPacingRate(*connection, connectionId, ackPacingRate_.load(std::memory_order_relaxed));
  }
}

void ZvtCurl::clearPacedConnection(const MultiLock&, int64_t connectionId) {
  forgetPacedConnection(connectionId);
}

void ZvtCurl::forgetPacedConnection(int64_t connectionId) {
  if (pacedConnection_ == nullptr || connectionId != pacedConnectionId_) return;
  pacedConnection_ = nullptr;
  pacedConnectionId_ = -1;
}

// --- Connection tracking
// ---------------------------------------------------------------------------------

void ZvtCurl::setConnectionTrackingEnabled(bool on) {
  g_trackConnections.store(on, std::memory_order_relaxed);
}

void ZvtCurl::onConnTrack(CURLM*, int32_t event, const ConnTrackRecord* record, void* transport) {
  if (record == nullptr || transport == nullptr) return;
  auto* self = static_cast<ZvtCurl*>(transport);
  if (event == kConnTrackConnect) {
    self->connectionOpened(*record);
  } else if (event == kConnTrackDisconnect) {
    self->connectionClosed(record->connectionId);
  }
}

void ZvtCurl::connectionOpened(const ConnTrackRecord& record) {
  const std::string_view host = record.host != nullptr ? record.host : "";
  const uint8_t trafficClass = trafficClassOf(host);
  connectionClasses_[record.connectionId].trafficClass = trafficClass;

  HttpConnectionRecord opened;
  opened.connectionId = record.connectionId;
  opened.host = record.host != nullptr ? record.host : "<null>";
  opened.remoteIp = record.remoteIp != nullptr ? record.remoteIp : "<null>";
  opened.remotePort = record.remotePort;
  opened.isIpv6 = record.isIpv6 != 0;
  opened.trafficClass = trafficClass;
  opened.httpVersion = httpVersionCodeOf(record.httpVersion);
  if (record.proxyHost != nullptr) {
    opened.hasProxy = true;
    opened.proxyHost = record.proxyHost;
    opened.proxyPort = record.proxyPort;
    opened.proxyHttpVersion = static_cast<uint8_t>(httpVersionCodeOf(record.proxyHttpVersion));
  }
  opened.quicBackend = record.quicBackend == 1   ? "ngtcp2"
                       : record.quicBackend == 2 ? "quiche"
                                                 : "none";
  opened.hasHttp2Session = record.http2Session != nullptr;
  opened.hasHttp3Connection = record.http3Connection != nullptr;
  opened.hasQuicConnection = record.quicConnection != nullptr;
  FLOG_FMT(DFLog::HttpTraceNew, FLog::LogSeverity::Verbose,
           "[DFLog::HttpTraceNew] conntrack CONNECT conn_id={} host={} http_version={}",
           opened.connectionId, opened.host,
           toString(static_cast<HttpVersionCode>(opened.httpVersion)));
  host_.getStatistics().recordConnectionOpened(opened);
  openConnections_[record.connectionId] = std::move(opened);
}

void ZvtCurl::connectionClosed(int64_t connectionId) {
  // A closing paced connection takes the pacing target with it.
  forgetPacedConnection(connectionId);
  const auto classEntry = connectionClasses_.find(connectionId);
  const auto openEntry = openConnections_.find(connectionId);
  if (classEntry == connectionClasses_.end() || openEntry == openConnections_.end()) return;
  const HttpConnectionRecord& open = openEntry->value;
  FLOG_FMT(DFLog::HttpTraceNew, FLog::LogSeverity::Verbose,
           "[DFLog::HttpTraceNew] conntrack DISCONNECT conn_id={} host={} http_version={}",
           connectionId, open.host, toString(static_cast<HttpVersionCode>(open.httpVersion)));
  if (!classEntry->value.reported) {
    HttpConnectionRecord closed = open;
    closed.bytesSent = classEntry->value.bytesSent;
    closed.bytesReceived = classEntry->value.bytesReceived;
    host_.getStatistics().recordConnectionClosed(closed);
  }
  connectionClasses_.erase(classEntry);
  openConnections_.erase(openEntry);
}

void ZvtCurl::onConnXfer(CURLM*, const ConnXferRecord* record, void* transport) {
  if (record == nullptr || transport == nullptr) return;
  auto* self = static_cast<ZvtCurl*>(transport);
  const auto entry = self->connectionClasses_.find(record->connectionId);
  if (entry == self->connectionClasses_.end()) return;
  const auto sent = static_cast<uint64_t>(std::max<int64_t>(record->bytesSent, 0));
  const auto received = static_cast<uint64_t>(std::max<int64_t>(record->bytesReceived, 0));
  entry->value.bytesSent += sent;
  entry->value.bytesReceived += received;
  self->host_.recordBandwidth(entry->value.trafficClass, sent, received);
}

void ZvtCurl::onConnVersion(CURLM*, int64_t connectionId, int64_t httpVersion, void* transport) {
  if (transport == nullptr) return;
  auto* self = static_cast<ZvtCurl*>(transport);
  const auto entry = self->openConnections_.find(connectionId);
  if (entry != self->openConnections_.end())
    entry->value.httpVersion = httpVersionCodeOf(httpVersion);
}

void ZvtCurl::reportOpenConnections() {
  MultiLock guard = acquireMulti();
  if (!tracksConnections_) return;
  // What they carried since the last round goes with them.
  tracker_.reportAll();
  for (auto& entry : connectionClasses_) {
    ConnectionClass& counts = entry.value;
    if (counts.reported) continue;
    const auto open = openConnections_.find(entry.key);
    if (open == openConnections_.end()) continue;
    counts.reported = true;
    HttpConnectionRecord closed = open->value;
    closed.bytesSent = counts.bytesSent;
    closed.bytesReceived = counts.bytesReceived;
    host_.getStatistics().recordConnectionClosed(closed);
  }
}

std::vector<HttpConnectionRecord> ZvtCurl::getOpenConnections() {
  MultiLock guard = acquireMulti();
  std::vector<HttpConnectionRecord> records;
  for (const auto& entry : openConnections_) {
    HttpConnectionRecord record = entry.value;
    const auto counts = connectionClasses_.find(entry.key);
    if (counts != connectionClasses_.end()) {
      record.bytesSent = counts->value.bytesSent;
      record.bytesReceived = counts->value.bytesReceived;
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace ZVT
