/*
 * Checks the curl-backed engine at three levels: how library result codes become client errors,
 * how the allocators place and return blocks, and how whole transfers behave. Most transfer tests
 * queue a request on CurlTestHost, whose network thread starts and performs it, then wait for an
 * outcome that is recorded after the done hook has run. Tests that build the host with false have
 * no such thread and call poll themselves while holding the client's lock. The pool tests read
 * counters that other work in the process can also move, so they skip or compare with an earlier
 * reading.
 */
#include "net/http/transport/zvt_curl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "net/http/transport/http_request_curl.h"
#include "testsupport/peers.h"
#include "net/http/transport/zvt_curl_host_test_util.h"
#include "platform/process/descriptors_test_util.h"

namespace ZVT {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using Http::testing::NginxPeer;
using Http::testing::ScriptedAnswer;
using Http::testing::ScriptedPeer;
using testing::CurlTestHost;

namespace pt = platform::testing;

TEST(ZvtCurlErrors, LibraryCodesMapToHttpErrors) {
  struct Case {
    CURLcode code;
    HttpError error;
  };
  const Case cases[] = {
      {CURLE_OK, HttpError::OK},
      {CURLE_UNSUPPORTED_PROTOCOL, HttpError::InvalidUrl},
      {CURLE_URL_MALFORMAT, HttpError::InvalidUrl},
      {CURLE_COULDNT_RESOLVE_HOST, HttpError::DnsResolve},
      {CURLE_COULDNT_CONNECT, HttpError::ConnectFail},
      {CURLE_OUT_OF_MEMORY, HttpError::OutOfMemory},
      // The engine's callbacks refused data: never a network failure.
      {CURLE_WRITE_ERROR, HttpError::OutOfMemory},
      {CURLE_OPERATION_TIMEDOUT, HttpError::Timedout},
      {CURLE_TOO_MANY_REDIRECTS, HttpError::TooManyRedirects},
      {CURLE_SEND_ERROR, HttpError::NetFail},
      {CURLE_RECV_ERROR, HttpError::NetFail},
      {CURLE_SSL_CONNECT_ERROR, HttpError::SslConnectFail},
      {CURLE_PEER_FAILED_VERIFICATION, HttpError::TlsVerificationFail},
      {CURLE_SSL_ISSUER_ERROR, HttpError::TlsVerificationFail},
      {CURLE_PARTIAL_FILE, HttpError::ConnectionClosed},
      {CURLE_GOT_NOTHING, HttpError::ConnectionClosed},
      {CURLE_HTTP2, HttpError::ServerProtocolError},
      {CURLE_HTTP2_STREAM, HttpError::ServerProtocolError},
      {CURLE_ABORTED_BY_CALLBACK, HttpError::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(httpErrorFromCurlCode(c.code), c.error) << c.code;
  // The second argument overrides the code: with it set, even CURLE_OK is reported as OutOfMemory.
  EXPECT_EQ(httpErrorFromCurlCode(CURLE_OK, true), HttpError::OutOfMemory);
  EXPECT_EQ(httpErrorFromCurlCode(CURLE_RECV_ERROR, true), HttpError::OutOfMemory);
}

TEST(ZvtCurlErrors, ObjectCheckThrowsWithTheObjectAndTheOp) {
  // Only the address of this variable matters; it is what the error text prints.
  int object = 0;
  // Code 0 returns false even though throwing is on, so a true result means that the call failed.
  EXPECT_FALSE(checkCurlResultFor(&object, "CURLOPT_URL", 0, nullptr, true));
  try {
    checkCurlResultFor(&object, "CURLOPT_URL", 43, "bad", true);
    FAIL() << "no throw";
  } catch (const std::runtime_error& error) {
    std::ostringstream expected;
    // The pointer goes through the same kind of stream formatting as the expected message, because
    // its printed form differs between platforms. The detail text "bad" does not appear in what().
    expected << "HttpRequestCurl(" << static_cast<void*>(&object)
             << ") curl error:43 op:CURLOPT_URL";
    EXPECT_EQ(error.what(), expected.str());
  }
  // With the last argument false, the same failure comes back as true instead of an exception, so
  // such a caller has to look at the result.
  EXPECT_TRUE(checkCurlResultFor(&object, "CURLOPT_URL", 43, "bad", false));
}

// --- Allocation -------------------------------------------------------------------------

namespace ca = CurlAllocation;

// As start-up does it: before anything in the process loads the library
// (other tests in this binary load it too), so that the pool tests see the
// engine's allocators in force whatever the order the tests run in.
[[maybe_unused]] const bool kAllocatorsInstalled = installCurlAllocators();

TEST(ZvtCurlAllocation, HeapBlocksCarryAHeaderAndKeepTheirBytes) {
  char* block = static_cast<char*>(ca::allocate(100));
  ASSERT_NE(block, nullptr);
  // The caller gets the address behind the header, so the header must not spoil the 16-byte
  // alignment of the payload.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  EXPECT_EQ(ca::tagOf(block), ca::kHeapTag);
  std::memset(block, 'x', 100);
  char* grown = static_cast<char*>(ca::reallocate(block, 100000));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(ca::tagOf(grown), ca::kHeapTag);
  // Only the first 100 bytes were ever written; the rest of the grown block has no defined content
  // to compare.
  EXPECT_EQ(std::string(grown, 100), std::string(100, 'x'));
  ca::release(grown);
  // Null has to be accepted and ignored, as free does.
  ca::release(nullptr);

  char* copy = ca::duplicate("text");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "text");
  EXPECT_EQ(ca::tagOf(copy), ca::kHeapTag);
  ca::release(copy);

  // With a null block, reallocate acts as a plain allocation, as realloc does.
  void* fresh = ca::reallocate(nullptr, 32);
  ASSERT_NE(fresh, nullptr);
  ca::release(fresh);
}

TEST(ZvtCurlAllocation, CallocZeroesAndRefusesOverflow) {
  auto* zeroed = static_cast<unsigned char*>(ca::allocateZeroed(3000, 7));
  ASSERT_NE(zeroed, nullptr);
  // 3000 items of 7 bytes make 21000 bytes, and each of them must be zero.
  for (size_t i = 0; i < 21000; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  ca::release(zeroed);
  // The product is 2^66, which wraps to 0 in 64 bits; without an overflow check this would turn
  // into a request for no bytes.
  EXPECT_EQ(ca::allocateZeroed(uint64_t{1} << 33, uint64_t{1} << 33), nullptr);
  // Here the product is 2^64 + 2 and wraps to 2, so an unchecked multiplication would hand out a
  // tiny block for a huge request.
  EXPECT_EQ(ca::allocateZeroed(2, (uint64_t{1} << 63) + 1), nullptr);
}

TEST(ZvtCurlAllocation, BufferSizesComeFromPoolsOnlyWithTheFlag) {
  Flag::setFlagsLoaded();
  {
    ScopedFlag off(FFlag::CurlUsePools, false);
    // This size gets a pool block further down; with the flag off it must come from the heap.
    void* block = ca::allocate(65536);
    EXPECT_EQ(ca::tagOf(block), ca::kHeapTag);
    ca::release(block);
  }
  ScopedFlag on(FFlag::CurlUsePools, true);
  void* large = ca::allocate(65536);
  void* small = ca::allocate(16384);
  // One byte more than the small pool's blocks. It would fit a 65536-byte block, yet it goes to
  // the heap rather than to the next larger pool.
  void* other = ca::allocate(16385);
  EXPECT_EQ(ca::tagOf(large), ca::kLargePoolTag);
  EXPECT_EQ(ca::tagOf(small), ca::kSmallPoolTag);
  EXPECT_EQ(ca::tagOf(other), ca::kHeapTag);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 16, 0u);
  std::memset(large, 1, 65536);
  std::memset(small, 2, 16384);
  // Release is given no size, so all three kinds of block are returned through the same call.
  ca::release(large);
  ca::release(small);
  ca::release(other);
}

TEST(ZvtCurlAllocation, ReallocKeepsAPooledBlockWhileItFits) {
  Flag::setFlagsLoaded();
  ScopedFlag on(FFlag::CurlUsePools, true);
  char* block = static_cast<char*>(ca::allocate(16384));
  ASSERT_EQ(ca::tagOf(block), ca::kSmallPoolTag);
  std::memset(block, 'p', 16384);
  // Shrinking leaves the block where it is and does not lower its capacity: the next call asks for
  // the full 16384 bytes again and still gets the same address.
  EXPECT_EQ(ca::reallocate(block, 100), block);
  EXPECT_EQ(ca::reallocate(block, 16384), block);
  // Beyond the pool's blocks: a heap block with the whole payload moved.
  char* moved = static_cast<char*>(ca::reallocate(block, 20000));
  ASSERT_NE(moved, block);
  EXPECT_EQ(ca::tagOf(moved), ca::kHeapTag);
  // The old block holds 16384 bytes, so that is how much must be copied; the remaining 3616 bytes
  // of the new one are undefined. The old block now belongs to reallocate, and only the new one is
  // released.
  EXPECT_EQ(std::string(moved, 16384), std::string(16384, 'p'));
  ca::release(moved);
}

TEST(ZvtCurlAllocation, FreeCreditAboveTheLiveCountFlushesThePool) {
  Flag::setFlagsLoaded();
  ScopedFlag on(FFlag::CurlUsePools, true);
  const ca::PoolCounts start = ca::poolCounts(ca::kLargePoolTag);
  // The steps below need exact counts. No block may be live, and since each allocation takes at
  // most one from the credit, four of them reach 0 only from a credit of 4 or less.
  if (start.live != 0 || start.credit > 4) GTEST_SKIP() << "pool blocks live elsewhere";
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(ca::allocate(65536));
  // Each block takes from the credit.
  EXPECT_EQ(ca::poolCounts(ca::kLargePoolTag).live, 4u);
  EXPECT_EQ(ca::poolCounts(ca::kLargePoolTag).credit, 0u);

  struct Step {
    uint32_t live;
    uint32_t credit;
  };
  // Frees add credit; once it exceeds the live count (and is 2 or more)
  // the pool hands its cached blocks back and the credit starts over.
  const Step after[] = {{3, 1}, {2, 2}, {1, 0}, {0, 1}};
  // Starting from 4 live and credit 0, the first free gives 3 and 1. The second gives 2 and 2,
  // which is equal and so not yet a flush. The third would give 1 and 3, so the pool flushes and
  // credit returns to 0. The last gives 0 and 1: above the live count, but below the minimum of 2.
  for (const Step& step : after) {
    ca::release(blocks.back());
    blocks.pop_back();
    const ca::PoolCounts counts = ca::poolCounts(ca::kLargePoolTag);
    EXPECT_EQ(counts.live, step.live);
    EXPECT_EQ(counts.credit, step.credit);
  }
  // A new block takes from the credit.
  void* again = ca::allocate(65536);
  EXPECT_EQ(ca::poolCounts(ca::kLargePoolTag).credit, 0u);
  ca::release(again);
}

// --- The engine ----------------------------------------------------------------------------

class ZvtCurlTest : public ::testing::Test {
 protected:
  // Finds the connection that served a target, as the text of the log's first field; empty if no
  // line names the target. The target is compared whole, query included, which lets requests for
  // one file be told apart.
  static std::string connectionOf(const std::string& log, const std::string& target) {
    // "CONNECTION REQUEST_NUMBER PROTOCOL STATUS METHOD TARGET" per line.
    std::istringstream lines(log);
    std::string line;
    std::string found;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string connection, number, protocol, status, method, uri;
      fields >> connection >> number >> protocol >> status >> method >> uri;
      // The search goes on after a match, so the last request for the target decides.
      if (uri == target) found = connection;
    }
    return found;
  }
};

TEST_F(ZvtCurlTest, ConnectionLimitIsSetOnceForEachValue) {
  ScriptedPeer peer({ScriptedAnswer(200, "ok").repeated()});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  ASSERT_EQ(host.run(CurlTestHost::makeRequest(peer.url("/a"))).error, HttpError::OK);
  EXPECT_EQ(host.engine().getMaxConnects(), 128);
  EXPECT_EQ(host.engine().getMaxConnectsSets(), 1u);
  // The same limit applies to this request, so the counter of sets must not move.
  ASSERT_EQ(host.run(CurlTestHost::makeRequest(peer.url("/b"))).error, HttpError::OK);
  EXPECT_EQ(host.engine().getMaxConnectsSets(), 1u);
  {
    ScopedInt cache(DFInt::HttpCurlConnectionCacheSize, 5);
    ASSERT_EQ(host.run(CurlTestHost::makeRequest(peer.url("/c"))).error, HttpError::OK);
    EXPECT_EQ(host.engine().getMaxConnects(), 5);
    EXPECT_EQ(host.engine().getMaxConnectsSets(), 2u);
  }
  // The engine still has 5 from the last request, while the scoped cache size has ended and a
  // per-host value is now in force, so the direct update below has to set the limit a third time.
  ScopedInt perHost(FInt::HttpCurlMaxCachedHandlesPerHost, 3);
  {
    const ZvtCurl::MultiLock guard = host.engine().lockState();
    host.engine().updateMaxConnects(guard, -1);
  }
  EXPECT_EQ(host.engine().getMaxConnectsSets(), 3u);
}

TEST_F(ZvtCurlTest, FinishedHandlesLeaveTheMultiHandleBeforeTheHostHearsOfThem) {
  ScriptedPeer peer({ScriptedAnswer(200, "ok").repeated()});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  // A value that a correct run cannot produce, so the test also fails if the hook is never called.
  size_t inMultiAtDone = 99;
  bool clientLockFree = false;
  // The hook runs on the network thread. Reading its results after run returns is sound because
  // the outcome is marked done, under the host's mutex, only after the hook has finished.
  host.setDoneHook([&](HttpRequest&, HttpError) {
    // Neither the engine's guard (this would wait forever) nor the
    // client's lock is held while the host hears of it.
    inMultiAtDone = host.engine().getHandleCount();
    // A try-lock, since a blocking one would hang the network thread if that thread still held the
    // lock. Not owning it afterwards means that it was taken.
    TVQ::UniqueLock<TVQ::Mutex> probe(host.clientMutex(), TVQ::UniqueLock<TVQ::Mutex>::kTry);
    clientLockFree = probe.owns();
  });
  const auto request = CurlTestHost::makeRequest(peer.url());
  ASSERT_EQ(host.run(request).error, HttpError::OK);
  EXPECT_EQ(inMultiAtDone, 0u);
  EXPECT_TRUE(clientLockFree);
  EXPECT_TRUE(request->isHandleMissing());
}

// A WebSocket keeps its handle (and connection) once the upgrade is done.
class KeptHandleRequest final : public HttpRequestCurl {
 public:
  KeptHandleRequest() : HttpRequestCurl(0) {}
  // This override alone selects the behaviour under test; the transfer is an ordinary one answered
  // with 200, and no upgrade takes place.
  bool isWebSocket() const override { return true; }
};

TEST_F(ZvtCurlTest, WebSocketTransferKeepsItsHandleAfterDone) {
  ScriptedPeer peer({ScriptedAnswer(200, "ok").repeated()});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  size_t inMultiAtDone = 99;
  host.setDoneHook(
      [&](HttpRequest&, HttpError) { inMultiAtDone = host.engine().getHandleCount(); });
  const auto request = std::make_shared<KeptHandleRequest>();
  request->setUrl(StringSlice(peer.url()));
  ASSERT_EQ(host.run(request).error, HttpError::OK);
  // Seen from the hook, which the host runs before handleRedirect. The count below is read once
  // run has returned, when handleRedirect has run too.
  EXPECT_EQ(inMultiAtDone, 1u);
  // Its own release takes it out.
  EXPECT_EQ(host.engine().getHandleCount(), 0u);
}

TEST_F(ZvtCurlTest, NothingIsPerformedOnceShutdownHasBegun) {
  ScriptedPeer peer({ScriptedAnswer(200, "ok").repeated()});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  host.setShuttingDown(true);
  const auto request = CurlTestHost::makeRequest(peer.url());
  host.start(request);
  // Not done also shows that the start was not refused, since a refusal would have recorded an
  // outcome at once. The 400 ms cover about two of the network thread's 200 ms polls.
  EXPECT_FALSE(host.wait(request, 400).done);
  EXPECT_EQ(peer.requests().size(), 0u);
  host.setShuttingDown(false);
  // Ends the current poll so that the held request goes on without waiting for the timeout; it was
  // kept, not dropped.
  host.engine().wakeup();
  EXPECT_EQ(host.wait(request).error, HttpError::OK);
}

TEST_F(ZvtCurlTest, ReleaseFromAnotherThreadEndsThePollFirst) {
  // The answer comes late: the network thread sits in its poll meanwhile.
  ScriptedPeer peer({ScriptedAnswer(200, "late").delay(3000)});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  // Much longer than the time allowed for the release below, so the release cannot pass by simply
  // waiting for the poll to run out.
  host.setPollMs(5000);
  const auto request = CurlTestHost::makeRequest(peer.url());
  host.start(request);
  ASSERT_TRUE(peer.waitForRequests(1, 3000));
  ASSERT_EQ(host.engine().getHandleCount(), 1u);
  const auto before = std::chrono::steady_clock::now();
  request->releaseHandle();
  const auto took = std::chrono::steady_clock::now() - before;
  // The limit lies well below both the 3000 ms answer delay and the 5000 ms poll, so only a poll
  // that was cut short can meet it.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_EQ(host.engine().getHandleCount(), 0u);
  EXPECT_TRUE(request->isHandleMissing());
  // A handle released by its owner is not reported as a finished transfer: onTransferDone is not
  // called and the outcome stays open.
  EXPECT_FALSE(host.wait(request, 200).done);
}

TEST_F(ZvtCurlTest, WaitDescriptorsServeOnePollEach) {
  CurlTestHost host(false);
  pt::Pipe pipe = pt::makePipe();
  ASSERT_TRUE(pipe.read && pipe.write);
  // Written before the poll, so the read end is ready from the start and the poll should return at
  // once.
  ASSERT_TRUE(pt::writeAll(pipe.write.get(), "x", 1));
  HttpTransport::ClientLock lock(host.clientMutex());
  {
    const ZvtCurl::MultiLock guard = host.engine().lockState();
    host.engine().addWaitFd(guard, pipe.read.get(), CURL_WAIT_POLLIN);
  }
  auto start = std::chrono::steady_clock::now();
  host.engine().poll(lock, 3000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_TRUE(lock.owns());
  // The descriptor was for that poll only: the next one waits its time.
  start = std::chrono::steady_clock::now();
  // The byte is still unread, so a descriptor left registered would end this poll immediately. The
  // check allows 10 ms less than the timeout for timer rounding.
  host.engine().poll(lock, 150);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
}

TEST_F(ZvtCurlTest, WakeupEndsAPollAndNotifiesTheHost) {
  CurlTestHost host(false);
  HttpTransport::ClientLock lock(host.clientMutex());
  const int wakes = host.notifyWakeCount();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    host.engine().wakeup();
  });
  const auto start = std::chrono::steady_clock::now();
  host.engine().poll(lock, 5000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // Joined before the counter is read, because the poll may return before wakeup has got as far as
  // notifying the host.
  waker.join();
  EXPECT_EQ(host.notifyWakeCount(), wakes + 1);
}

TEST_F(ZvtCurlTest, AfterANetworkChangeEarlierConnectionsAreNotReused) {
  NginxPeer nginx;
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("f.txt", "file"));
  CurlTestHost host;
  // Uses EXPECT inside because the fatal ASSERT macros cannot be used in a function that returns a
  // value.
  const auto get = [&](const std::string& path) {
    const auto request = CurlTestHost::makeRequest(nginx.url(path));
    EXPECT_EQ(host.run(request).error, HttpError::OK) << path;
    return request->connectionReuse;
  };
  // Despite the field's name, 1 goes with a newly opened connection and 0 with a reused one; the
  // server's log confirms this below.
  EXPECT_EQ(get("/f.txt?a"), 1);
  EXPECT_EQ(get("/f.txt?b"), 0);
  // Older than the limit the next handles get (at least a second).
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  host.engine().networkChanged();
  EXPECT_EQ(host.engine().getHttp3RaceLost(), 0);
  EXPECT_EQ(get("/f.txt?c"), 1);
  EXPECT_EQ(get("/f.txt?d"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // The connection opened for c is now more than a second old and is still reused, so the age
  // limit must shut out connections from before the change without retiring later ones.
  EXPECT_EQ(get("/f.txt?e"), 0);

  const std::string log = nginx.accessLog(5);
  EXPECT_EQ(connectionOf(log, "/f.txt?a"), connectionOf(log, "/f.txt?b")) << log;
  EXPECT_NE(connectionOf(log, "/f.txt?c"), connectionOf(log, "/f.txt?a")) << log;
  EXPECT_EQ(connectionOf(log, "/f.txt?d"), connectionOf(log, "/f.txt?c")) << log;
  EXPECT_EQ(connectionOf(log, "/f.txt?e"), connectionOf(log, "/f.txt?c")) << log;
}

TEST_F(ZvtCurlTest, ContextsNeverShareCookies) {
  ScriptedPeer peer({ScriptedAnswer(200, "set").header("Set-Cookie", "flavour=oat; Path=/"),
                     ScriptedAnswer(200, "other"), ScriptedAnswer(200, "same")});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  ASSERT_EQ(host.run(CurlTestHost::makeRequest(peer.url("/set"), 7)).error, HttpError::OK);
  // Same server and a path the cookie covers, so only the different context can keep the cookie
  // back.
  ASSERT_EQ(host.run(CurlTestHost::makeRequest(peer.url("/other"), 8)).error, HttpError::OK);
  ASSERT_EQ(host.run(CurlTestHost::makeRequest(peer.url("/same"), 7)).error, HttpError::OK);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[1].hasHeader("Cookie"));
  EXPECT_EQ(requests[2].header("Cookie"), "flavour=oat");
  // The running engine's shares are the ones the cookie store reaches.
  const std::shared_ptr<CURLSH> running = ZvtCurl::getRunningShare(7);
  EXPECT_EQ(running.get(), host.engine().getShare(7));
}

TEST_F(ZvtCurlTest, SocketsAreCountedUntilTheirConnectionCloses) {
  ScriptedPeer peer({ScriptedAnswer(200, "ok").repeated()});
  ASSERT_TRUE(peer.ok());
  {
    CurlTestHost host;
    const auto request = CurlTestHost::makeRequest(peer.url());
    ASSERT_EQ(host.run(request).error, HttpError::OK);
    // Kept for reuse.
    EXPECT_EQ(host.engine().getOpenSockets(), 1);
    const auto second = CurlTestHost::makeRequest(peer.url());
    ASSERT_EQ(host.run(second).error, HttpError::OK);
    // The one socket open at the start is the one kept from the first request; the count staying
    // at 1 afterwards shows that no second one was opened.
    EXPECT_EQ(static_cast<HttpRequestCurl&>(*second).getOpenSocketsAtStart(), 1);
    EXPECT_EQ(host.engine().getOpenSockets(), 1);
  }
  // The host and its engine ended with the block, so no running share is left for context 0, the
  // one makeRequest uses by default.
  EXPECT_EQ(ZvtCurl::getRunningShare(0), nullptr);
}

TEST_F(ZvtCurlTest, PoolsServeTheLibrarysUploadBuffer) {
  Flag::setFlagsLoaded();
  ScopedFlag pools(FFlag::CurlUsePools, true);
  ScriptedPeer peer({ScriptedAnswer(200, "ok").delay(500)});
  ASSERT_TRUE(peer.ok());
  // The library's allocators are set for the whole process; under any others its buffers would not
  // show up in the pool counts.
  if (platform::getCurlAllocators() != ca::allocators())
    GTEST_SKIP() << "the library was set up with other allocators in this process";
  CurlTestHost host;
  // Taken as a baseline, since blocks from elsewhere may be live already.
  const uint32_t before = ca::poolCounts(ca::kLargePoolTag).live;
  const auto request = CurlTestHost::makeRequest(peer.url());
  request->setMethodPost();
  request->setPostData(std::string(300000, 'u'), false);
  host.start(request);
  // Sent, the answer pending: the handle holds its 64 KiB upload buffer.
  ASSERT_TRUE(peer.waitForRequests(1, 3000));
  EXPECT_EQ(ca::poolCounts(ca::kLargePoolTag).live, before + 1);
  ASSERT_EQ(host.wait(request).error, HttpError::OK);
  EXPECT_EQ(peer.requests().at(0).body.size(), 300000u);
  // The request object still exists here, so the buffer goes back when the transfer ends, not when
  // the request is destroyed.
  EXPECT_EQ(ca::poolCounts(ca::kLargePoolTag).live, before);
}

}  // namespace
}  // namespace ZVT
