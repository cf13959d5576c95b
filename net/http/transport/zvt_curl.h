// ZVT::ZvtCurl: the transfer engine under the HTTP client. One multi loop of
// the transfer engine that the installer's sessions share (net/transfer/,
// over libcurl, loaded at run time through platform/curl_library.h) carries
// every transfer of the client; one share
// handle per HttpContext gives the easy handles of a context one cookie
// store; the engine's own allocation callbacks feed the library from the
// program's heap and, for its transfer buffers, from two block pools.
//
// The client (the HttpTransportHost) owns the engine and drives it from its
// network thread: perform runs the transfers and hands finished ones back
// (HttpTransportHost::onTransferDone), poll waits for socket activity.
// Requests (HttpRequestCurl) build their easy handles and add them here.
//
// Locks. "CurlmGuard" guards the multi handle, the wait descriptors, the
// connection limit, the queue of streamed data and the connection tracking
// (conn_tracker.h). It is never held together with the client's lock, and
// nothing of the host is called while it is held but the tracking's two
// reports, which take only the statistics' leaf lock and add to the
// client's atomic bandwidth counters: perform releases the client lock,
// collects what finished (and what streamed) under the guard, releases it
// and only then calls the host. The library's share guards
// (curl_share_registry.h) are innermost.
//
// One thread polls. While a poll runs, no other call reaches the multi
// handle: a thread that needs it (to remove the handle of an aborted
// request, say) wakes the poll and waits until it has returned, then makes
// its call under the guard; so the multi handle is never used by two
// threads at once, and the caller's call has happened when it returns.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/tvq_lock.h"
#include "net/http/transport/conn_tracker.h"
#include "net/http/transport/curl_share_registry.h"
#include "net/http/stats/http_client_stats.h"
#include "net/http/request/http_error.h"
#include "net/http/request/http_request.h"
#include "net/http/transport/http_transport.h"
#include "net/transfer/curl_multi.h"
#include "platform/curl_library.h"

ZVT_DECLARE_FFLAG(CurlUsePools)
ZVT_DECLARE_DFINT(HttpCurlConnectionCacheSize)
ZVT_DECLARE_FINT(HttpCurlMaxCachedHandlesPerHost)

namespace ZVT {

// The HttpError that ends a transfer with the library's result `code`; a
// write error (the engine's callbacks refused data) and a transfer whose
// callbacks ran out of memory are OutOfMemory.
HttpError httpErrorFromCurlCode(CURLcode code, bool outOfMemory = false);

// The library's HTTP version number (CURLINFO_HTTP_VERSION, CURL_HTTP_VERSION_*)
// as a version code (HttpVersionCode): 10, 11, 20, 30, 31; 0 for any other.
int32_t httpVersionCodeOf(int64_t libraryVersion);

// The result check of one object's library calls (a request, the engine):
// true when `code` is an error, which is logged on HttpTraceNew
// ("HttpRequestCurl(<object>) op:{} curl error:{} msg:{}") and, with
// `throwOnError`, thrown as std::runtime_error "HttpRequestCurl(<object>)
// curl error:%d op:%s". `message` is the library's text for the code.
bool checkCurlResultFor(const void* object, const char* op, int code, const char* message,
                        bool throwOnError);

// The allocation callbacks the engine gives the library. Every block is
// preceded by a 16-byte header whose first word names where it came from (0
// the program's heap, else a pool); the library sees the address after it.
// With CurlUsePools on (flags loaded), requests of exactly 65536 and 16384
// bytes (the library's upload and download buffers) come from two lock-free
// pools. The heap part is charged to the HTTP client's memory category.
namespace CurlAllocation {

inline constexpr size_t kHeaderBytes = 16;
inline constexpr uint64_t kHeapTag = 0;
inline constexpr uint64_t kLargePoolTag = 1;  // 65536-byte payloads
inline constexpr uint64_t kSmallPoolTag = 2;  // 16384-byte payloads

void* allocate(size_t size);
void release(void* block);
// A pooled block that still holds `size` bytes is returned as it is.
void* reallocate(void* block, size_t size);
char* duplicate(const char* text);
// Null when count x size does not fit 64 bits.
void* allocateZeroed(size_t count, size_t size);

// The five as the library's set-up takes them.
platform::CurlAllocators allocators();

// Where a block (as the library sees it) came from: its header's tag.
uint64_t tagOf(const void* block);

// A pool's bookkeeping word: blocks handed out, and the credit of frees
// that, once it exceeds the live count (and is 2 or more), hands the pool's
// cached blocks back to the default arena.
struct PoolCounts {
  uint32_t live = 0;
  uint32_t credit = 0;
};
PoolCounts poolCounts(uint64_t tag);

}  // namespace CurlAllocation

// Asks for the engine's allocators in the library's one global set-up and
// gives OpenSSL the program's allocator (charged to "openssl"). Either takes
// effect only when it comes first (before the library is loaded / before
// OpenSSL's first allocation); start-up calls this early. True when the
// engine's allocators are, or will be, the library's.
bool installCurlAllocators();

namespace Quic {
class AckPacedConnection;
}

class ZvtCurl final : public HttpTransport, public std::enable_shared_from_this<ZvtCurl> {
  struct PrivateTag {};

 public:
  using MultiLock = TVQ::UniqueLock<TVQ::Mutex>;

  // The factory the client installs (setHttpTransportFactory). Loads and
  // sets up the library; throws std::runtime_error when it cannot.
  static std::shared_ptr<HttpTransport> createZvtCurl(HttpTransportHost& client);
  static std::shared_ptr<ZvtCurl> create(HttpTransportHost& client);
  // The client's transport when it is this engine; null otherwise.
  static std::shared_ptr<ZvtCurl> of(HttpTransportHost* client);
  // The share of `context` of the running engine (the newest one still
  // alive), made on first use; the pointer keeps the context's cookie
  // store alive for as long as it is held. Null when no engine runs.
  static std::shared_ptr<CURLSH> getRunningShare(HttpContext context);

  ZvtCurl(PrivateTag, HttpTransportHost& client);
  ~ZvtCurl() override;
  ZvtCurl(const ZvtCurl&) = delete;
  ZvtCurl& operator=(const ZvtCurl&) = delete;

  // --- HttpTransport ------------------------------------------------------------

  // Nothing once the client's shutdown has begun.
  void perform(ClientLock& clientLock) override;
  void poll(ClientLock& clientLock, int64_t timeoutMs) override;
  void wakeup() override;
  // Connections made before now are not reused: every handle added later
  // limits the connections it may reuse to those younger than the change
  // (CURLOPT_MAXLIFETIME_CONN), and the first of them opens a new one.
  void networkChanged() override;
  void setAckPacingRate(uint64_t bytesPerSecond) override;
  // The connections still open go to the statistics with what they carried
  // so far, each once: its later DISCONNECT reports it no more.
  void reportOpenConnections() override;

  // --- Connection tracking -------------------------------------------------------

  // Whether engines made from now on track their connections (the
  // default); a benchmark turns it off to weigh what tracking costs.
  static void setConnectionTrackingEnabled(bool on);
  bool tracksConnections() const { return tracksConnections_; }
  // The tracker's events (conn_tracker.h); `transport` is the engine. Under
  // the guard, from inside the library's calls or the perform round.
  static void onConnTrack(CURLM* multi, int32_t event, const ConnTrackRecord* record,
                          void* transport);
  static void onConnXfer(CURLM* multi, const ConnXferRecord* record, void* transport);
  static void onConnVersion(CURLM* multi, int64_t connectionId, int64_t httpVersion,
                            void* transport);
  // A request's pre-request callback (under the guard, inside perform).
  void notePrerequest(CURL* easy, const ConnTracker::Prerequest& call);
  // The connections between their CONNECT and DISCONNECT, with the bytes
  // counted so far; for tests and diagnostics.
  std::vector<HttpConnectionRecord> getOpenConnections();

  // --- Handles -------------------------------------------------------------------

  // Adds a prepared easy handle (the connection limit first); throws
  // ("multi_add") when the library refuses it.
  void addHandle(CURL* easy);
  // Takes the handle out of the multi handle; a failure is logged.
  void removeHandle(CURL* easy);
  // An easy handle for a request: a spare one when the engine keeps one
  // (`reused` set then), else a new one; null when the library can make
  // none.
  CURL* takeEasy(bool& reused);
  // curl_easy_cleanup, the handle taken out first. `reusable`: a handle
  // whose only tie is its share (no WebSocket's connection) is let go of
  // by its share, reset and kept as a spare for the next request instead,
  // as long as fewer than kMaxSpareEasy are kept; a handle still in the
  // multi handle never is.
  void cleanupEasy(CURL* easy, bool reusable = false);
  static constexpr size_t kMaxSpareEasy = 64;
  // curl_easy_cleanup of a handle whose engine is gone (its multi handle
  // let go of it), never while an engine is being torn down.
  static void cleanupOrphanEasy(CURL* easy);
  // Attaches the easy handle to the share of `context` (throws when the
  // library refuses); the result keeps that share alive and must be held
  // as long as the handle.
  std::shared_ptr<CURLSH> attachShare(CURL* easy, HttpContext context);
  // The share of `context`, made on first use (throws when the library
  // refuses).
  CURLSH* getShare(HttpContext context);

  // CURLMOPT_MAXCONNECTS: a negative value means HttpCurlMaxCachedHandlesPerHost
  // x 8. The library is called only when the limit changes; throws when it
  // refuses. The caller holds the guard (lockState).
  void updateMaxConnects(const MultiLock& guard, int32_t value);
  int32_t getMaxConnects();
  // How many times the limit was handed to the library.
  uint32_t getMaxConnectsSets();

  // --- WebSocket descriptors -----------------------------------------------------

  // The guard for the calls below (it guards the multi handle as well: hold
  // it briefly, and call nothing of the client while holding it).
  MultiLock lockState();
  // A socket to watch in the next poll; cleared once that poll has started.
  void addWaitFd(const MultiLock& guard, int fd, short events);
  void clearWaitFds(const MultiLock& guard);

  // --- For requests --------------------------------------------------------------

  HttpTransportHost& host() { return host_; }
  const platform::CurlLibrary& library() const { return curl_; }
  // Sockets the library opened through the requests and has not closed.
  int32_t getOpenSockets() const { return openSockets_.load(std::memory_order_relaxed); }
  // The open-socket callback made `fd` for a transfer to `host`:`port`.
  void noteSocketOpened(int fd, std::string_view host, int32_t port);
  // The library's close-socket callback; its data is the engine, which
  // outlives every connection of its multi handle.
  static int onCloseSocket(void* engine, curl_socket_t fd);
  // HTTP/3 attempts that lost to TCP since the last network change.
  int32_t getHttp3RaceLost() const { return http3RaceLost_.load(std::memory_order_relaxed); }
  void noteHttp3RaceLost() { http3RaceLost_.fetch_add(1, std::memory_order_relaxed); }
  // Transfers started again on a fresh connection after their connection
  // answered in a protocol they had not asked for (see collectFinished).
  uint32_t getFreshConnectionRetries() const {
    return freshConnectionRetries_.load(std::memory_order_relaxed);
  }
  // Streamed data of a transfer (from inside perform, under the guard), for
  // the host once the guard is released.
  void queueStreamingData(HttpRequest& request, std::string data, bool isHeaderBlock);
  // Easy handles in the multi handle.
  size_t getHandleCount();
  uint64_t getAckPacingRate() const { return ackPacingRate_.load(std::memory_order_relaxed); }
  // The one QUIC connection whose ACK pacer follows the pacing rate: set, it
  // gets the current rate at once. The caller holds the guard (lockState);
  // the connection outlives its being set, and the pacer runs on the
  // network thread only.
  void setPacedConnection(const MultiLock& guard, Quic::AckPacedConnection* connection,
                          int64_t connectionId);
  // Clears the paced connection when it is `connectionId` (it is closing).
  void clearPacedConnection(const MultiLock& guard, int64_t connectionId);
  // -1 while no connection is paced.
  int64_t getPacedConnectionId(const MultiLock&) const { return pacedConnectionId_; }

  // Member form of the multi handle's result check.
  bool checkCurlMultiCode(const char* op, CURLMcode code, bool throwOnError = true);

 private:
  struct StreamedData {
    std::shared_ptr<HttpRequest> request;
    std::string data;
    bool isHeaderBlock;
  };
  struct Finished {
    std::shared_ptr<HttpRequest> request;
    HttpRequest* address;
    HttpError error;
  };

  // The guard, with no poll running (a running one is woken and waited for).
  MultiLock acquireMulti();
  // The handle left the multi handle or was cleaned up (under the guard).
  void forgetHandle(CURL* easy);
  void connectionOpened(const ConnTrackRecord& record);
  void connectionClosed(int64_t connectionId);
  // The ended transfers, each removed from the multi handle; one that its
  // connection answered in another protocol before any byte of an answer
  // reached its callbacks is added again instead, once, on a fresh
  // connection (HttpRequestCurl::restartOnFreshConnection).
  void collectFinished(std::vector<Finished>& finished);
  void applyNetworkChange(CURL* easy);

  HttpTransportHost& host_;
  const platform::CurlLibrary& curl_;
  TVQ::Mutex multiGuard_{"CurlmGuard"};
  TVQ::Condition pollEnded_{"CurlmPollEnded"};
  // The shares and the guards their callbacks take; shared with whoever
  // holds a share (easy handles of the cookie store, requests' handles).
  std::shared_ptr<CurlShareRegistry> shares_;
  // The engine's one multi loop (net/transfer/curl_multi.h).
  Transfer::MultiLoop multi_;

  // Under multiGuard_.
  std::vector<curl_waitfd> extraWaitFds_;
  int32_t maxConnects_ = 0;
  uint32_t maxConnectsSets_ = 0;
  bool polling_ = false;
  std::set<CURL*> handles_;
  // Reset easy handles for the next requests (a new one costs the library
  // a zeroed handle of several kilobytes and its set-up), cleaned up with
  // the engine.
  std::mutex spareGuard_;
  std::vector<CURL*> spareEasy_;  // under spareGuard_
  std::vector<StreamedData> streamed_;
  double networkChangedAt_ = 0;  // Time::now seconds; 0 = no change yet

  // Connection tracking, under multiGuard_. A connection is in both tables
  // from its CONNECT to its DISCONNECT.
  struct ConnectionClass {
    uint8_t trafficClass = 2;
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    // Already handed to the statistics (reportOpenConnections).
    bool reported = false;
  };
  const bool tracksConnections_;
  ConnTracker tracker_;
  TVQ::HashMap<int64_t, ConnectionClass> connectionClasses_;
  TVQ::HashMap<int64_t, HttpConnectionRecord> openConnections_;
  bool freshConnectPending_ = false;

  std::atomic<int32_t> openSockets_{0};
  std::atomic<int32_t> http3RaceLost_{0};
  std::atomic<uint32_t> freshConnectionRetries_{0};
  std::atomic<uint64_t> ackPacingRate_{0};
  // Under multiGuard_.
  // Under the guard: the tracking callbacks run inside it already.
  void forgetPacedConnection(int64_t connectionId);
  Quic::AckPacedConnection* pacedConnection_ = nullptr;
  int64_t pacedConnectionId_ = -1;
};

}  // namespace ZVT
