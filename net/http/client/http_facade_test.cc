#include "net/http/client/http_facade.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "base/runtime/file_system_helpers.h"
#include "net/http/transport/cert_store.h"
#include "net/http/request/context_headers.h"
#include "net/http/client/http_client.h"
#include "net/http/transport/http_request_curl.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/request/http_shared.h"
#include "testsupport/peers.h"
#include "net/http/transport/zvt_curl.h"
#include "net/http/request/requests_test_util.h"
#include "platform/files/temp_folder_test_util.h"

ZVT_DECLARE_DFLOG(HttpTrace)

namespace ZVT::Http {
namespace {

namespace fs = std::filesystem;
using detail::FacadeTask;

// A request whose transfer never happens: building needs only its options.
using BuiltRequest = ::ZVT::Http::testing::BlankRequest;

// A stream that can only be read forward: tellg answers -1.
class ForwardOnlyBuf final : public std::streambuf {
 public:
  // The get area covers the whole string, so reading needs no underflow. The seek functions are
  // not overridden, and the base class answers -1 for them, which is what makes the stream
  // unmeasurable. The area points into bytes_, so that string must not change afterwards.
  explicit ForwardOnlyBuf(std::string bytes) : bytes_(std::move(bytes)) {
    setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
  }

 private:
  std::string bytes_;
};

// The istream base is built before buf_ exists, so it starts with a null buffer. The rdbuf call in
// the body attaches the real one and clears the badbit that the null buffer had set; without it
// every read would fail.
class ForwardOnlyStream final : public std::istream {
 public:
  explicit ForwardOnlyStream(std::string bytes) : std::istream(nullptr), buf_(std::move(bytes)) {
    rdbuf(&buf_);
  }

 private:
  ForwardOnlyBuf buf_;
};

// A forward-only stream that makes `total` bytes as they are read, a block
// at a time, and counts what it has made.
class GeneratedBuf final : public std::streambuf {
 public:
  explicit GeneratedBuf(uint64_t total) : left_(total), block_(4096, 'g') {}
  uint64_t made() const { return made_; }

 private:
  // Runs when the current block is used up and hands out the same block again, cut to what is
  // left: a total of 5000 gives 4096 and then 904 bytes. made_ grows by the whole block at once,
  // so it may run ahead of what the reader has taken by up to one block.
  int_type underflow() override {
    if (left_ == 0) return traits_type::eof();
    const size_t size = static_cast<size_t>(std::min<uint64_t>(left_, block_.size()));
    left_ -= size;
    made_ += size;
    setg(block_.data(), block_.data(), block_.data() + size);
    return traits_type::to_int_type(block_[0]);
  }

  // left_ and made_ add up to the constructor's total at all times. The total costs no memory, as
  // only the one block is stored.
  uint64_t left_;
  uint64_t made_ = 0;
  std::string block_;
};

class GeneratedStream final : public std::istream {
 public:
  explicit GeneratedStream(uint64_t total) : std::istream(nullptr), buf_(total) { rdbuf(&buf_); }
  uint64_t made() const { return buf_.made(); }

 private:
  GeneratedBuf buf_;
};

FacadeTask makeTask(std::string url, bool external, Facade::BodyStream body = nullptr,
                    bool skipTrustCheck = false) {
  FacadeTask task;
  task.facade = std::make_shared<Facade>(std::move(url));
  // The method must be chosen before the body is moved into the task. After the move the parameter
  // is null, and every task would become a GET.
  task.method = body ? "POST" : "GET";
  task.body = std::move(body);
  task.external = external;
  task.skipTrustCheck = skipTrustCheck;
  return task;
}

Facade::BodyStream bodyOf(size_t size) {
  return std::make_shared<std::istringstream>(std::string(size, 'b'));
}

// The message of the exception, "" when there is none.
std::string messageOf(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<not a std::exception>";
}

std::string header(const HttpRequest& request, StringSlice name) {
  const std::string_view value = request.getHeader(name);
  return value.data() == nullptr ? "<none>" : std::string(value);
}

// Window bits of 31 are 15 for the largest window plus 16 for the gzip wrapper, so a bare deflate
// or zlib stream is rejected. The output is inflated in one call into 65536 bytes; a longer text
// does not reach Z_STREAM_END and is reported as failed.
std::string gunzip(const std::string& bytes) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return "<inflateInit2 failed>";
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return status == Z_STREAM_END ? out : "<inflate failed>";
}

// Reads from the current position and leaves the stream at its end, unlike WrapperHttpBuf::str,
// which goes back to the start.
std::string readAll(std::istream& stream) {
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// --- CA bundle ---------------------------------------------------------------------

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "-----BEGIN CERTIFICATE-----\n";
}

// The base is a "bin" folder one level down, so that the second candidate, reached through "..",
// still lies inside the temporary folder. The candidates are added in reverse order of preference,
// so each step shows the newly added one taking over.
TEST(HttpFacadeCaBundle, CandidatesInOrderAndNoneWhenMissing) {
  ZVT::test::TempFolder folder("zvt-facade-ca");
  const fs::path base = fs::path(folder.path()) / "bin";
  fs::create_directories(base);
  // Neither candidate: no path at all, so the transport keeps the system's
  // CA store rather than a file that is not there.
  EXPECT_EQ(findCaBundle(base.string()), "");
  std::ofstream(base / "cacert.pem") << "x";
  EXPECT_EQ(findCaBundle(base.string()), "") << "a bundle beside the program is no candidate";

  const fs::path resources = fs::path(folder.path()) / "Resources" / "ssl" / "cacert.pem";
  touch(resources);
  const std::string second = findCaBundle(base.string());
  // Compared as files and not as text, because the returned path goes through ".." while the
  // expected one does not.
  EXPECT_TRUE(fs::equivalent(second, resources)) << second;

  touch(base / "ssl" / "cacert.pem");
  EXPECT_EQ(findCaBundle(base.string()), (base / "ssl" / "cacert.pem").string());
}

// Runs init from a clean state: no CA path, no init mark, no transport factory and no create
// function. The last two must be null because init leaves already installed ones alone, and the
// check that it installs the engine would then prove nothing.
TEST(HttpFacadeCaBundle, InitWithoutShippedBundleLeavesPathUnset) {
  const std::string exeDir =
      FileSystem::getUserDirectory(false, FileSystem::kUserDirectoryExecutable);
  ASSERT_FALSE(exeDir.empty());
  ASSERT_EQ(findCaBundle(exeDir), "") << "the test program's folder ships no bundle";
  detail::resetCertStoreForTesting();
  detail::resetInitForTesting();
  const HttpTransportFactory savedFactory = setHttpTransportFactory(nullptr);
  const HttpRequest::CreateFunction savedCreate = HttpRequest::setCreateFunction(nullptr);
  FLog::testing::ScopedChannel trace(DFLog::HttpTrace, 6, 6);
  FLog::testing::LogCapture log;
  init();
  EXPECT_EQ(getCaCertPemPath(), "");
  EXPECT_EQ(getHttpTransportFactory(), &ZvtCurl::createZvtCurl) << "the engine is installed";
  // The setter returns the function it replaces, so this one call both reads what init installed
  // and puts the saved one back.
  EXPECT_EQ(HttpRequest::setCreateFunction(savedCreate), &HttpRequestCurl::create);
  setHttpTransportFactory(savedFactory);
  EXPECT_EQ(log.count("[DFLog::HttpTrace] Http initialization"), 1u);
  init();
  EXPECT_EQ(log.count("[DFLog::HttpTrace] Http initialization"), 1u) << "init runs once";
  Facade object("https://www.zorvat.com/");
  EXPECT_EQ(getCaCertPemPath(), "");
}

TEST(HttpFacadeCaBundle, FailureLeavesThePathUnsetAndIsLoggedOnce) {
  ZVT::test::TempFolder folder("zvt-facade-ca");
  // A looping link makes looking at the candidates fail (for root too).
  fs::create_symlink("ssl", fs::path(folder.path()) / "ssl");
  detail::resetCertStoreForTesting();
  detail::resetInitForTesting();
  FLog::testing::ScopedChannel errors(FLog::testing::testErrorChannel(), 6, 3);
  FLog::testing::ScopedChannel realErrors(FLog::Error, 6, 3);
  FLog::testing::LogCapture log;
  detail::locateCaBundleFrom(folder.path());
  // The first failure leaves the path unset, so this second call searches and fails again. The
  // single log entry expected below therefore shows that the message is held back, not that the
  // search was skipped.
  detail::locateCaBundleFrom(folder.path());
  EXPECT_EQ(getCaCertPemPath(), "");
  EXPECT_EQ(log.count("[FLog::Error] Failed to get certs path: "), 1u);
  // Clears the mark of the logged failure, so that a later failure in this process is logged
  // again.
  detail::resetInitForTesting();
}

// The chosen file is never created: the path is kept as it was set, and the constructor neither
// replaces it nor looks for another. The reset at the end keeps later tests from verifying against
// a missing bundle.
TEST(HttpFacadeCaBundle, ConstructorKeepsAPathAlreadySet) {
  ZVT::test::TempFolder folder("zvt-facade-ca");
  const std::string chosen = (fs::path(folder.path()) / "chosen.pem").string();
  detail::resetCertStoreForTesting();
  locateCaCertPemPath([&] { return chosen; });
  Facade object(1, 0);
  EXPECT_EQ(getCaCertPemPath(), chosen);
  detail::resetCertStoreForTesting();
}

// --- Checks before sending ----------------------------------------------------------------

TEST(HttpFacadeChecks, TrustCheckByOption) {
  struct Case {
    const char* url;
    bool external;
    bool skip;
    bool passes;
  };
  const Case cases[] = {
      {"https://www.zorvat.com/v1/x", false, false, true},
      {"https://example.com/", false, false, false},
      {"https://example.com/", true, false, true},
      // Outside code may not reach the maker's own services.
      {"https://apis.zorvat.com/", true, false, false},
      {"http://127.0.0.1:1/", false, false, false},
      {"http://127.0.0.1:1/", false, true, true},
      {"javascript:alert(1)", false, false, false},
  };
  for (const Case& c : cases) {
    FacadeTask task = makeTask(c.url, c.external, nullptr, c.skip);
    const std::exception_ptr error = detail::checkRequest(task);
    EXPECT_EQ(error == nullptr, c.passes) << c.url << " external=" << c.external;
    if (!c.passes) {
      EXPECT_EQ(messageOf(error), std::string(c.url) + ": Trust check failed");
    }
  }
}

// With the limit at 1024 KB, 1024 x 1000 = 1024000 bytes are already refused and 1023999 are the
// most that pass. A changed default of the flag changes these numbers.
TEST(HttpFacadeChecks, ExternalBodySizeLimit) {
  FacadeTask atLimit = makeTask("https://example.com/upload", true, bodyOf(1024000));
  EXPECT_EQ(messageOf(detail::checkRequest(atLimit)),
            "Post data too large. Limit: 1024 KB. Post size: 1024 KB");

  FacadeTask below = makeTask("https://example.com/upload", true, bodyOf(1023999));
  EXPECT_EQ(detail::checkRequest(below), nullptr);
  EXPECT_EQ(below.body->tellg(), 0) << "measuring leaves the stream at its start";

  FacadeTask internal = makeTask("https://www.zorvat.com/upload", false, bodyOf(3000000));
  EXPECT_EQ(detail::checkRequest(internal), nullptr) << "only external requests are limited";

  // The limit is now 2000 bytes, so 2500 are refused. The message gives whole KB, 2500 / 1000 cut
  // down to 2, which is why size and limit read the same.
  FLog::testing::ScopedInt limit(DFInt::ExternalHttpRequestSizeLimitKB, 2);
  FacadeTask small = makeTask("https://example.com/upload", true, bodyOf(2500));
  EXPECT_EQ(messageOf(detail::checkRequest(small)),
            "Post data too large. Limit: 2 KB. Post size: 2 KB");
}

TEST(HttpFacadeChecks, UnseekableBodyIsMeasuredAndStillSent) {
  FacadeTask big = makeTask("https://example.com/upload", true,
                            std::make_shared<ForwardOnlyStream>(std::string(1024000, 'u')));
  EXPECT_EQ(messageOf(detail::checkRequest(big)),
            "Post data too large. Limit: 1024 KB. Post size: 1024 KB");

  // The limit holds while the stream is read: of a body far past it, no
  // more than the limit (and the stream's one block) is ever taken.
  const auto endless = std::make_shared<GeneratedStream>(uint64_t{1} << 28);
  FacadeTask past = makeTask("https://example.com/upload", true, endless);
  // The reported size is what was read before giving up, not the stream's real length, which is
  // unknown at that point.
  EXPECT_EQ(messageOf(detail::checkRequest(past)),
            "Post data too large. Limit: 1024 KB. Post size: 1024 KB");
  // 1024000 bytes are exactly 250 blocks of 4096. One block more is allowed, since the buffer
  // counts a block as made as soon as its first byte is asked for.
  EXPECT_LE(endless->made(), 1024000u + 4096u);

  FacadeTask fits = makeTask("https://example.com/upload", true,
                             std::make_shared<ForwardOnlyStream>(std::string(5000, 'u')));
  ASSERT_EQ(detail::checkRequest(fits), nullptr);
  BuiltRequest request;
  // The same task has to be used for both steps: checkRequest has used up the forward-only stream
  // and left a readable copy in the task's body.
  detail::configureRequest(fits, request);
  EXPECT_EQ(request.getBody(), std::string(5000, 'u'));
}

// --- Building the request ------------------------------------------------------------

class HttpFacadeBuild : public ::testing::Test {
 protected:
  // The context values are shared by the whole process, so each test starts with them empty and
  // the player count at 0.
  void SetUp() override {
    setGameId("");
    setPlaceId("");
    setUniverseId("");
    setPlayerCount(0);
    setAccessKey("");
    setProxiedIp("");
  }
  // Cleared again afterwards, or a value would leak into other tests; the wire test that expects a
  // PlayerCount of "0" depends on this.
  void TearDown() override { SetUp(); }
};

TEST_F(HttpFacadeBuild, InternalRequestCarriesContextHeaders) {
  setGameId("g-1");
  setPlaceId("42");
  setAccessKey("secret-key");
  setProxiedIp("10.1.2.3");
  FacadeTask task = makeTask("https://www.zorvat.com/v1/items", false);
  BuiltRequest request;
  detail::configureRequest(task, request);
  EXPECT_EQ(header(request, kGameIdHeader), "g-1");
  EXPECT_EQ(header(request, kPlaceIdHeader), "42");
  EXPECT_EQ(header(request, kUniverseIdHeader), "<none>") << "empty values are not sent";
  EXPECT_EQ(header(request, kPlayerCountHeader), "0") << "a count of 0 is sent";
  EXPECT_EQ(header(request, kRequesterHeader), "Client");
  EXPECT_EQ(header(request, kAccessKeyHeader), "secret-key");
  EXPECT_EQ(header(request, kProxiedIpHeader), "10.1.2.3");
  EXPECT_EQ(request.getMethod(), "GET");
}

// PlayerCount is the most telling header here: an internal request sends it even when it is 0, so
// its absence with a count of 7 shows that the context headers were left out altogether.
TEST_F(HttpFacadeBuild, ExternalRequestCarriesNone) {
  setGameId("g-1");
  setPlayerCount(7);
  setAccessKey("secret-key");
  FacadeTask task = makeTask("https://example.com/", true);
  BuiltRequest request;
  detail::configureRequest(task, request);
  for (const char* name :
       {kGameIdHeader, kPlaceIdHeader, kUniverseIdHeader, kPlayerCountHeader, kRequesterHeader,
        kJobSignatureHeader, kAccessKeyHeader, kProxiedIpHeader})
    EXPECT_EQ(header(request, name), "<none>") << name;
  EXPECT_TRUE(request.isExternal());
}

// Differs from the internal case above in the scheme: over plain http the key is withheld, while
// the headers that merely identify the caller are still sent.
TEST_F(HttpFacadeBuild, AccessKeyOnlyOverEncryptedTransfers) {
  setAccessKey("secret-key");
  FacadeTask task = makeTask("http://www.zorvat.com/v1/items", false);
  BuiltRequest request;
  detail::configureRequest(task, request);
  EXPECT_EQ(header(request, kAccessKeyHeader), "<none>");
  EXPECT_EQ(header(request, kPlayerCountHeader), "0") << "the identity still goes";
}

TEST_F(HttpFacadeBuild, ObjectHeadersWinOverContextHeaders) {
  setPlayerCount(3);
  setProxiedIp("10.1.2.3");
  FacadeTask task = makeTask("https://www.zorvat.com/", false);
  // The task holds its facade as const, so the headers go into a copy, which then takes the place
  // of the task's own.
  auto object = std::make_shared<Facade>(*task.facade);
  object->setHeaders({{"PlayerCount", "99"}, {"zorvat-proxied-ip", "mine"}, {"X-Extra", "1"}});
  object->setHeaders({{"X-Extra", "2"}});
  task.facade = object;
  BuiltRequest request;
  detail::configureRequest(task, request);
  EXPECT_EQ(header(request, kPlayerCountHeader), "99");
  EXPECT_EQ(header(request, kProxiedIpHeader), "mine") << "names compare ignoring case";
  EXPECT_EQ(header(request, "X-Extra"), "2");
}

TEST_F(HttpFacadeBuild, OptionsReachTheRequest) {
  FacadeTask task = makeTask("https://www.zorvat.com/upload", false, bodyOf(4000));
  // Type 40 lies above the last valid one, 36, and so arrives as 0. The second request below uses
  // 36 itself, which passes unchanged, and leaves cache and addressCheck at 0 to show the
  // defaults.
  auto object = std::make_shared<Facade>("https://www.zorvat.com/upload", 40, 0);
  object->cache = 1;
  object->addressCheck = 1;
  task.facade = object;
  task.method.clear();
  task.contentType = "application/json";
  task.compress = true;
  task.retry = false;
  BuiltRequest request;
  detail::configureRequest(task, request);
  EXPECT_EQ(request.getUrl(), "https://www.zorvat.com/upload");
  EXPECT_EQ(request.getMethod(), "POST") << "a body without a method is a POST";
  EXPECT_EQ(request.getKind(), 0u) << "request types above the last are the default";
  EXPECT_EQ(request.getCachePolicy(), 3);
  EXPECT_TRUE(request.hasFacadeMark());
  EXPECT_FALSE(request.isExternal());
  EXPECT_FALSE(request.getRetry());
  EXPECT_EQ(header(request, "Content-Type"), "application/json");
  EXPECT_EQ(header(request, "Content-Encoding"), "gzip");
  // Compared after unpacking, because the compressed bytes may differ between zlib builds.
  EXPECT_EQ(gunzip(request.getBody()), std::string(4000, 'b'));

  FacadeTask typed = makeTask("https://www.zorvat.com/", false);
  typed.facade = std::make_shared<Facade>("https://www.zorvat.com/", 36, 0);
  BuiltRequest second;
  detail::configureRequest(typed, second);
  EXPECT_EQ(second.getKind(), 36u);
  EXPECT_EQ(second.getCachePolicy(), 0);
  EXPECT_FALSE(second.hasFacadeMark());
}

// --- Delivery ---------------------------------------------------------------------------

TEST(HttpFacadeDelivery, StatusMapping) {
  struct Case {
    int32_t status;
    bool ok;
  };
  // Covers both sides of each edge, 199/200 and 299/300, and 202, which lies inside the range but
  // counts as a failure.
  const Case cases[] = {{200, true},  {201, true},  {202, false}, {204, true}, {299, true},
                        {199, false}, {300, false}, {404, false}, {503, false}};
  for (const Case& c : cases) {
    HttpResponse response(nullptr);
    response.error = HttpError::OK;
    response.status = c.status;
    response.reasonPhrase = std::string(statusReasonText(c.status));
    // A 204 has no buffer at all, yet it must still be delivered as a non-null, empty stream, so
    // that a callback can read the body whenever there is no exception.
    response.body = c.status == 204 ? nullptr : ReadOnlySharedBuffer::fromString("payload");
    auto [body, error] = detail::mapResponse(HttpError::OK, response);
    if (c.ok) {
      ASSERT_NE(body, nullptr) << c.status;
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(readAll(*body), c.status == 204 ? "" : "payload") << c.status;
      continue;
    }
    EXPECT_EQ(body, nullptr) << c.status;
    try {
      std::rethrow_exception(error);
    } catch (const http_status_error& e) {
      EXPECT_EQ(e.status, c.status);
      EXPECT_EQ(std::string(e.what()),
                "HTTP " + std::to_string(c.status) + " (" + response.reasonPhrase + ")");
      EXPECT_EQ(ReadOnlySharedBuffer::toStringView(e.body), "payload");
    } catch (...) {
      ADD_FAILURE() << c.status << " is not an http_status_error";
    }
  }
}

TEST(HttpFacadeDelivery, TransportErrorIsARuntimeError) {
  HttpResponse response(nullptr);
  response.error = HttpError::Timedout;
  response.status = -1;
  // The order matters: the summary supplies "HttpError: Timedout" and appendError adds the detail
  // after a comma. The exception's text is expected to be exactly the two together.
  response.buildErrorSummary();
  response.appendError("Operation timed out after 5000 milliseconds");
  auto [body, error] = detail::mapResponse(HttpError::Timedout, response);
  EXPECT_EQ(body, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const http_status_error&) {
    ADD_FAILURE() << "a transfer failure is no status failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "HttpError: Timedout, Operation timed out after 5000 milliseconds");
  }
}

TEST(HttpFacadeDelivery, BodyStreamSeeks) {
  auto buffer = ReadOnlySharedBuffer::fromString("0123456789");
  Facade::BodyStream stream = detail::makeBodyStream(buffer);
  buffer.reset();  // the stream keeps the buffer
  stream->seekg(0, std::ios::end);
  EXPECT_EQ(stream->tellg(), 10);
  stream->seekg(4);
  char c = 0;
  stream->get(c);
  EXPECT_EQ(c, '4');
  // The position must count what was already read from the get area: one byte taken after seeking
  // to 4 gives 5. The str call below then has to rewind, or it would return only "56789".
  EXPECT_EQ(stream->rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in), 5);
  WrapperHttpBuf out;
  out.body = stream;
  EXPECT_EQ(out.str(), "0123456789");
  EXPECT_EQ(WrapperHttpBuf{}.str(), "");
}

// The exception comes on the calling thread and no request is started, so the plain test needs
// neither a peer nor a client shutdown.
TEST(HttpFacadeAsync, EmptyCallbackThrowsAtOnce) {
  Facade object("https://www.zorvat.com/");
  EXPECT_THROW(object.getAsync(Facade::Callback()), std::bad_function_call);
  EXPECT_THROW(object.postAsync(std::string("x"), "text/plain", false, Facade::Callback()),
               std::bad_function_call);
}

// --- Over the wire ----------------------------------------------------------------------
//
// The client with the transfer engine under it, against python3's
// http.server on 127.0.0.1.

using Http::testing::ScriptedAnswer;
using Http::testing::ScriptedPeer;

// Passes the trust check for internal requests, so the test that uses it sees the thread check and
// not a trust failure.
constexpr const char kPlatformUrl[] = "https://www.zorvat.com/v1/things";

// Runs a blocking call on a thread of its own and waits for it, bounded.
template <typename F>
void withinBound(F&& call) {
  // The async policy forces a separate thread. The future's destructor would wait for that thread,
  // so a failed assertion could not end a hung test; that is why the time-out leaves through
  // _Exit, which runs no destructors.
  auto done = std::async(std::launch::async, std::forward<F>(call));
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "a synchronous request did not return\n");
    std::_Exit(1);
  }
  // Rethrows on the test's thread whatever the call threw and did not catch itself.
  done.get();
}

class HttpFacadeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed explicitly rather than through init, which acts once per process and may have run
    // before other tests changed the transport.
    previousFactory_ = setHttpTransportFactory(&ZvtCurl::createZvtCurl);
    previousCreate_ = HttpRequest::setCreateFunction(&HttpRequestCurl::create);
  }
  void TearDown() override {
    // The client goes first, so that no request is still running when the transport is switched
    // back. If it does not stop in time, the assertion leaves this method and nothing is restored.
    ASSERT_TRUE(Http::stopClient(10000)) << "the client did not go";
    setHttpTransportFactory(previousFactory_);
    HttpRequest::setCreateFunction(previousCreate_);
  }

  HttpTransportFactory previousFactory_ = nullptr;
  HttpRequest::CreateFunction previousCreate_ = nullptr;
};

TEST_F(HttpFacadeWire, AcceptedIsAStatusErrorAndOkDeliversTheBody) {
  ScriptedPeer peer(
      {ScriptedAnswer(202, "queued"), ScriptedAnswer(200, "done"), ScriptedAnswer(204)});
  ASSERT_TRUE(peer.ok()) << peer.output();
  // 127.0.0.1 is no trusted host: the check is skipped, as its callers may.
  const Facade object(peer.url("/job"));
  // Filled in on the helper thread and read here only after withinBound has waited for it, so no
  // lock is needed.
  int32_t status = 0;
  std::string body;
  withinBound([&] {
    WrapperHttpBuf out;
    try {
      object.get(out, false, true);
    } catch (const http_status_error& e) {
      status = e.status;
      body = std::string(ReadOnlySharedBuffer::toStringView(e.body));
    }
  });
  EXPECT_EQ(status, 202);
  EXPECT_EQ(body, "queued");

  WrapperHttpBuf out;
  withinBound([&] { object.get(out, false, true); });
  EXPECT_EQ(out.str(), "done");
  WrapperHttpBuf empty;
  withinBound([&] { object.get(empty, false, true); });
  EXPECT_EQ(empty.str(), "");
  ASSERT_TRUE(peer.waitForRequests(3, 2000));
  EXPECT_EQ(peer.requests()[0].header("PlayerCount"), "0");
}

TEST_F(HttpFacadeWire, ExternalPostAtTheLimitNeverLeavesOneByteLessIsSent) {
  // The answer repeats, so a wrongly sent first body would also be served and show up as a second
  // request in the count below.
  ScriptedPeer peer({ScriptedAnswer(200, "stored").repeated()});
  ASSERT_TRUE(peer.ok()) << peer.output();
  const Facade object(peer.url("/upload"));
  std::string refusal;
  withinBound([&] {
    std::istringstream body(std::string(1024000, 'p'));
    WrapperHttpBuf out;
    try {
      object.post(body, "application/octet-stream", false, out, true);
    } catch (const std::runtime_error& e) {
      refusal = e.what();
    }
  });
  EXPECT_EQ(refusal, "Post data too large. Limit: 1024 KB. Post size: 1024 KB");

  WrapperHttpBuf out;
  withinBound([&] {
    std::istringstream body(std::string(1023999, 'p'));
    object.post(body, "application/octet-stream", false, out, true);
  });
  EXPECT_EQ(out.str(), "stored");
  ASSERT_TRUE(peer.waitForRequests(1, 2000));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u) << "the refused body went out";
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body.size(), 1023999u);
  EXPECT_FALSE(requests[0].hasHeader("PlayerCount")) << "no context headers for outside code";
}

TEST_F(HttpFacadeWire, UntrustedUrlFailsUnconnected) {
  ScriptedPeer peer({ScriptedAnswer(200, "never").repeated()});
  ASSERT_TRUE(peer.ok()) << peer.output();
  std::string refusal;
  withinBound([&] {
    WrapperHttpBuf out;
    try {
      Facade(peer.url("/page")).get(out);
    } catch (const std::runtime_error& e) {
      refusal = e.what();
    }
  });
  EXPECT_EQ(refusal, peer.url("/page") + ": Trust check failed");
  EXPECT_FALSE(peer.waitForRequests(1, 300));
}

TEST_F(HttpFacadeWire, RefusedConnectionIsATransferError) {
  // A port nobody listens on: the peer is stopped once its port is known.
  std::string url;
  {
    // The inner block ends the peer's life and with it the listener; the URL is copied out before,
    // so its port is known but closed.
    ScriptedPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.output();
    url = peer.url("/gone");
  }
  std::string thrown;
  withinBound([&] {
    WrapperHttpBuf out;
    try {
      Facade(url).get(out, false, true);
    } catch (const http_status_error&) {
      thrown = "status";
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
  });
  // Tests only the start of the text, as the detail after it comes from the transport and may
  // vary.
  EXPECT_EQ(thrown.rfind("HttpError: ConnectFail", 0), 0u) << thrown;
}

TEST_F(HttpFacadeWire, AsyncCallbackGetsBodyOrException) {
  ScriptedPeer peer({ScriptedAnswer(201, "async-body")});
  ASSERT_TRUE(peer.ok()) << peer.output();
  // Captured by reference in the callback, so it has to live until the callback has run; the wait
  // on its future sees to that. The facade itself may be a temporary, since the request works on a
  // copy.
  std::promise<std::string> got;
  // Outside code may reach any outside host, 127.0.0.1 included.
  Facade(peer.url("/made"))
      .postAsync(
          std::string("payload"), "text/plain", false,
          [&got](Facade::BodyStream body, std::exception_ptr error) {
            got.set_value(error ? "error: " + messageOf(error) : readAll(*body));
          },
          true);
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), "async-body");
  ASSERT_TRUE(peer.waitForRequests(1, 2000));
  EXPECT_EQ(peer.requests()[0].body, "payload");

  std::promise<std::string> refused;
  // The asynchronous calls have no option to skip the trust check. The refusal arrives through the
  // callback with a null body instead of being thrown here.
  Facade(peer.url("/inside"))
      .getAsync([&refused](Facade::BodyStream body, std::exception_ptr error) {
        refused.set_value(body ? "body" : messageOf(error));
      });
  auto second = refused.get_future();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), peer.url("/inside") + ": Trust check failed");
}

// A blocking call from a pool thread would hold the very thread its own request may need, so it
// must be refused at once. The callback catches the exception and passes its text out through the
// promise.
TEST_F(HttpFacadeWire, SyncRequestOnThePoolThreadFailsInsteadOfHanging) {
  std::promise<std::string> seen;
  // A refused request's callback runs on the pool thread itself.
  Facade("https://example.com/").getAsync([&seen](Facade::BodyStream, std::exception_ptr) {
    WrapperHttpBuf out;
    try {
      Facade(kPlatformUrl).get(out);
      seen.set_value("returned");
    } catch (const std::runtime_error& e) {
      seen.set_value(e.what());
    }
  });
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), "Synchronous HTTP request on the HTTP thread pool");
}

TEST_F(HttpFacadeWire, ABodyStreamThatThrowsReachesTheCaller) {
  ScriptedPeer peer({ScriptedAnswer(200, "ok").repeated()});
  ASSERT_TRUE(peer.ok()) << peer.output();
  ForwardOnlyStream body("abc");
  // From here on a failed seek or a read past the end throws std::ios_base::failure, which derives
  // from std::runtime_error and so lands in the handler below. Its text depends on the standard
  // library, so the test asks only that there is one.
  body.exceptions(std::ios::failbit | std::ios::badbit);
  std::string thrown;
  withinBound([&] {
    WrapperHttpBuf out;
    try {
      Facade(peer.url("/upload")).post(body, "text/plain", false, out, false, true);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
  });
  EXPECT_FALSE(thrown.empty());
  EXPECT_FALSE(peer.waitForRequests(1, 200));
}

}  // namespace
}  // namespace ZVT::Http
