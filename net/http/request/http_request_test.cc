#include "net/http/request/http_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analytics/thread_usage_label.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "base/runtime/string_util.h"
#include "base/runtime/time.h"
#include "net/http/request/header_text.h"
#include "net/http/client/http_backend.h"
#include "net/http/client/http_client.h"
#include "net/http/request/http_request_msxml.h"
#include "net/http/stats/http_client_stats.h"
#include "net/http/request/http_request_observer.h"
#include "net/http/request/http_response.h"
#include "net/http/request/http_shared.h"
#include "net/http/request/bodies_test_util.h"
#include "testsupport/peers.h"
#include "net/http/request/zstd.h"

namespace ZVT {
namespace {

using Http::testing::runProgram;

// A back end that carries nothing: it records the transfers it was asked
// to prepare, and fails them when told to.
class NullRequest : public HttpRequest {
 public:
  explicit NullRequest(HttpContext context = 0) : HttpRequest(context) {}

  int32_t getTlsClass() override { return 0; }
  int32_t isNewConnection() override { return -1; }
  void prepareHandle(HttpTransportHost* client, const std::string& url) override {
    preparedClient = client;
    preparedUrls.push_back(url);
    if (!throwText.empty()) throw std::runtime_error(throwText);
  }
  void handleRedirect() override {}
  void releaseHandle() override {}
  std::string errorText() override { return {}; }
  bool isHandleMissing() override { return true; }

  HttpTransportHost* preparedClient = nullptr;
  std::vector<std::string> preparedUrls;
  std::string throwText;
};

std::shared_ptr<NullRequest> makeRequest(HttpContext context = 0) {
  return std::make_shared<NullRequest>(context);
}

// The memory category the create function last ran in.
uint32_t g_createCategory = 0;

std::shared_ptr<HttpRequest> createNull(HttpContext context) {
  g_createCategory = Memory::getCurrentCategory();
  return std::make_shared<NullRequest>(context);
}

using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;

// Keeps every report it hears of.
class RecordingObserver : public HttpRequestObserver {
 public:
  struct HeaderReport {
    std::string url, name, value;
    bool nameRefused, valueRefused, external;
  };
  void onDotSegmentUrl(const std::string& url, bool external) override {
    dotSegments.emplace_back(url, external);
  }
  void onHeaderNewline(const std::string& url, const std::string& name, const std::string& value,
                       bool nameRefused, bool valueRefused, bool external) override {
    headers.push_back({url, name, value, nameRefused, valueRefused, external});
  }
  std::vector<std::pair<std::string, bool>> dotSegments;
  std::vector<HeaderReport> headers;
};

// A request sent the way the client sends it: with its response and the
// client's statistics and observer.
struct Sent {
  explicit Sent(const std::string& url) : request(makeRequest()) {
    request->setUrl(url);
    response = std::make_unique<HttpResponseImpl>(request.get());
  }
  HttpRequest::StartResult start() {
    return request->start(nullptr, request->getUrl(), {&stats, observer});
  }
  std::shared_ptr<NullRequest> request;
  std::unique_ptr<HttpResponseImpl> response;
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  HttpClientStats stats{
      [observer = observer]() -> std::shared_ptr<HttpRequestObserver> { return observer; }};
};

std::string headerNames(const HttpRequest& request) {
  std::string names;
  for (const auto& [name, value] : request.headers()) names += name + "=" + value + ";";
  return names;
}

// --- Construction and headers ----------------------------------------------------

TEST(HttpRequestTest, NewRequestHasThreeDefaultHeadersInOrder) {
  const auto request = makeRequest(7);
  const HttpRequest::Headers headers = request->getHeaders();
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], HttpRequest::Header("Cache-Control", "no-cache"));
  EXPECT_EQ(headers[1], HttpRequest::Header("Connection", "keep-alive"));
  EXPECT_EQ(headers[2], HttpRequest::Header("User-Agent", Http::getUserAgent()));
  EXPECT_EQ(request->getMethod(), "GET");
  EXPECT_EQ(request->getPriority(), std::numeric_limits<float>::max());
  EXPECT_EQ(request->getCacheCategory(), 10u);
  EXPECT_EQ(request->getContext(), 7);
  EXPECT_EQ(request->getStreamingMode(), HttpStreamingMode::NoStreaming);
  EXPECT_EQ(request->getConnectTimeout(), 60000);
  EXPECT_EQ(request->getResponseTimeout(), 60000);
  EXPECT_EQ(request->getMaxRedirects(), 10);
  EXPECT_EQ(request->bodySize, -2);
  EXPECT_TRUE(request->getRetry());
  EXPECT_FALSE(request->hasBody());
  EXPECT_FALSE(request->isWebSocket());
  EXPECT_FALSE(request->usesPlatformHttpStack());
  EXPECT_EQ(request->getState(), HttpRequestState::New);
}

TEST(HttpRequestTest, SetHeaderReplacesInPlaceAndRemoveKeepsOrder) {
  const auto request = makeRequest();
  request->setHeader("cache-control", "max-age=0");
  request->setHeader("X-One", "1");
  request->setHeader("X-Two", "2");
  request->setHeader("x-ONE", "one");
  EXPECT_EQ(headerNames(*request), "Cache-Control=max-age=0;Connection=keep-alive;User-Agent=" +
                                       Http::getUserAgent() + ";X-One=one;X-Two=2;");

  request->appendHeader("x-one", "again");
  request->removeHeader("X-ONE");
  EXPECT_EQ(request->getHeader("X-One"), "again");
  request->removeHeader("Connection");
  request->removeHeader("Not-There");
  EXPECT_EQ(headerNames(*request),
            "Cache-Control=max-age=0;User-Agent=" + Http::getUserAgent() + ";X-Two=2;x-one=again;");

  // Absent and empty differ: an absent header has no data at all.
  EXPECT_EQ(request->getHeader("Missing").data(), nullptr);
  request->setHeader("X-Empty", static_cast<const char*>(nullptr));
  EXPECT_NE(request->getHeader("x-empty").data(), nullptr);
  EXPECT_TRUE(request->getHeader("x-empty").empty());
  // Names differing in more than letter case are different names.
  EXPECT_EQ(request->getHeader("X-Two ").data(), nullptr);
}

// --- URL ---------------------------------------------------------------------------

TEST(HttpRequestUrlTest, TrimsAndEncodesOnlyThePath) {
  struct Case {
    std::string given, url;
  };
  const Case cases[] = {
      {" \t http://example.com/a b\t \t", "http://example.com/a%20b"},
      {"  https://example.com\t", "https://example.com"},
      {"https://exa mple.com", "https://exa mple.com"},
      {"http://exa mple.com/x\ty", "http://exa mple.com/x%09y"},
      {"example.com/p q", "example.com/p%20q"},
      {"http://h.example.com?q= v", "http://h.example.com?q= v"},
      {"http://h.example.com/p\xC3\xA9\x01\x7F%41?a=b c#f g",
       "http://h.example.com/p%C3%A9%01%7F%41?a=b%20c#f%20g"},
      {"ht\x01tp://ho\xFFst/\x80", "ht\x01tp://ho\xFFst/%80"},
      {"", ""},
      {" \t ", ""},
  };
  for (const Case& c : cases) {
    const auto request = makeRequest();
    request->setUrl(c.given);
    EXPECT_EQ(request->getUrl(), c.url) << c.given;
    EXPECT_EQ(request->getRawUrl(), c.given);
  }
}

// The path's bytes are encoded as python's quote encodes them with every
// printable character but the blank kept: 200 random byte strings, each
// behind a scheme and an authority that stay as they are.
TEST(HttpRequestUrlTest, PathEncodingMatchesPythonQuote) {
  uint64_t state = 0x243F6A8885A308D3ull;
  auto next = [&state]() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint8_t>(state >> 56);
  };
  std::vector<std::string> paths;
  std::vector<std::string> argv = {
      "python3", "-c",
      "import sys, urllib.parse\n"
      "safe = ''.join(chr(c) for c in range(0x21, 0x7f))\n"
      "for h in sys.argv[1:]:\n"
      "    print(urllib.parse.quote(bytes.fromhex(h[1:]), safe=safe))\n"};
  for (int i = 0; i < 200; ++i) {
    std::string path = "/";
    const size_t length = next() % 40;
    for (size_t j = 0; j < length; ++j) {
      uint8_t byte = next();
      // Leave the trimmed ends alone: the path's last byte is no blank or tab.
      if (j + 1 == length && (byte == ' ' || byte == '\t')) byte = 'z';
      path.push_back(static_cast<char>(byte));
    }
    std::string hex = "x";  // so that an argument never reads as an option
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char c : path) {
      hex.push_back(kDigits[c >> 4]);
      hex.push_back(kDigits[c & 15]);
    }
    argv.push_back(hex);
    paths.push_back(path);
  }
  const auto result = runProgram(argv, "", 20000);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  std::istringstream lines(result.output);
  for (const std::string& path : paths) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    const auto request = makeRequest();
    const std::string prefix = "https://u\x01s\xC3\xA9r@Host.example.com:8443";
    request->setUrl(prefix + path);
    EXPECT_EQ(request->getUrl(), prefix + expected);
  }
}

TEST(HttpRequestUrlTest, HostHttpAndLogForms) {
  struct Case {
    std::string given;
    bool urlIsHttp;
    std::string host;
  };
  const Case cases[] = {
      {"https://Api.Zorvat.com/v1/x", true, "api.zorvat.com"},
      {"http://example.com:8080/", true, "example.com:8080"},
      {"HTTP://example.com/", true, "example.com"},
      {"ftp://example.com/file", false, "example.com"},
      {"ws://example.com/socket", false, "example.com"},
      {"https://example.com/%zz", false, "example.com"},
      {"https://exa mple.com/", false, "exa mple.com"},
      {"example.com/path", false, "example.com"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    const auto request = makeRequest();
    request->setUrl(c.given);
    EXPECT_EQ(request->isUrlHttp(), c.urlIsHttp) << c.given;
    EXPECT_EQ(request->getHost(), c.host) << c.given;
  }

  const auto request = makeRequest();
  request->setUrl("https://user:pw@api.zorvat.com/v1?token=abc&x=1#frag");
  EXPECT_EQ(request->getLogUrl(),
            "https://<redacted>@api.zorvat.com/v1?token=<redacted>&x=<redacted>#<redacted>");
  // A text that does not parse as a URL still has its query hidden.
  request->setUrl("not a url?secret=abc");
  EXPECT_EQ(request->getLogUrl().find("abc"), std::string::npos);
  // Full log URLs from the next setUrl on.
  request->setLogFullUrl();
  EXPECT_EQ(request->getLogUrl().find("abc"), std::string::npos);
  request->setUrl("https://api.zorvat.com/v1?token=abc");
  EXPECT_EQ(request->getLogUrl(), "https://api.zorvat.com/v1?token=abc");
  // A full log URL keeps the query, never a password in the user part.
  request->setUrl("https://user:pw@api.zorvat.com/v1?token=abc");
  EXPECT_EQ(request->getLogUrl(), "https://<redacted>@api.zorvat.com/v1?token=abc");
  request->setRedirectUrl("https://user:pw@b.example.com/x?k=v");
  EXPECT_EQ(request->getCurrentLogUrl(), "https://<redacted>@b.example.com/x?k=v");
}

TEST(HttpRequestStartTest, FullLogUrlStillHidesTheUserPart) {
  FLog::testing::LogCapture log;
  const auto request = makeRequest();
  request->setLogFullUrl();
  request->setUrl("https://user:hunter2@api.zorvat.com/v1?x=1");
  ASSERT_FALSE(request->isUrlHttp());
  EXPECT_EQ(request->start(nullptr, request->getUrl()).error, HttpError::InvalidUrl);
  EXPECT_TRUE(
      log.contains("[DFLog::HttpTraceError] Request url is invalid or not http: "
                   "'https://<redacted>@api.zorvat.com/v1?x=1'"));
  EXPECT_EQ(log.count("hunter2"), 0u);
}

TEST(HttpRequestUrlTest, RedirectWritesTheCurrentUrlOnly) {
  const auto request = makeRequest();
  request->setUrl("https://a.example.com/first?k=v");
  request->resetCurrentUrl();
  EXPECT_EQ(request->getCurrentUrl(), "https://a.example.com/first?k=v");
  EXPECT_EQ(request->getCurrentHost(), "a.example.com");
  EXPECT_EQ(request->getCurrentLogUrl(), "https://a.example.com/first?k=<redacted>");

  request->setRedirectUrl(" ftp://b.example.com/sec ond ");
  EXPECT_EQ(request->getCurrentRawUrl(), " ftp://b.example.com/sec ond ");
  EXPECT_EQ(request->getCurrentUrl(), "ftp://b.example.com/sec%20ond");
  EXPECT_EQ(request->getCurrentHost(), "b.example.com");
  EXPECT_FALSE(request->isUrlHttp());
  EXPECT_EQ(request->getUrl(), "https://a.example.com/first?k=v");
  EXPECT_EQ(request->getHost(), "a.example.com");

  request->resetCurrentUrl();
  EXPECT_EQ(request->getCurrentUrl(), request->getUrl());
  EXPECT_EQ(request->getCurrentRawUrl(), request->getRawUrl());
}

// --- Priority, redirects, state --------------------------------------------------------

TEST(HttpRequestTest, PriorityReplacesNegativeInfiniteAndNaN) {
  constexpr float kMax = std::numeric_limits<float>::max();
  const std::pair<float, float> cases[] = {
      {-1.0f, kMax},
      {-0.001f, kMax},
      {std::numeric_limits<float>::infinity(), kMax},
      {-std::numeric_limits<float>::infinity(), kMax},
      {std::numeric_limits<float>::quiet_NaN(), kMax},
      {0.0f, 0.0f},
      {2.5f, 2.5f},
      {kMax, kMax},
  };
  for (const auto& [given, stored] : cases) {
    const auto request = makeRequest();
    request->setPriority(1.0f);
    request->setPriority(given);
    EXPECT_EQ(request->getPriority(), stored) << given;
  }
  const auto request = makeRequest();
  request->setPriorityZero();
  EXPECT_EQ(request->getPriority(), 0.0f);
}

TEST(HttpRequestTest, RedirectLimit) {
  struct Case {
    int32_t own, global, effective;
  };
  const Case cases[] = {
      {3, 10, 3}, {20, 10, 10}, {-1, 10, 10}, {10, 10, 10},
      {0, 10, 0}, {-1, -1, -1}, {5, -1, 5},   {-7, 4, 4},
  };
  for (const Case& c : cases) {
    const ScopedInt global(DFInt::HttpMaxRedirects, c.global);
    const auto request = makeRequest();
    request->setMaxRedirects(c.own);
    EXPECT_EQ(request->getMaxRedirects(), c.effective) << c.own << " " << c.global;
    if (c.effective < 0) {
      EXPECT_TRUE(request->isRedirectAllowed(1000000));
    } else {
      if (c.effective > 0) {
        EXPECT_TRUE(request->isRedirectAllowed(c.effective - 1));
      }
      EXPECT_FALSE(request->isRedirectAllowed(c.effective));
    }
  }
}

TEST(HttpRequestTest, SetStateStampsTimes) {
  const auto request = makeRequest();
  auto tick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  request->setState(HttpRequestState::Queued);
  const double firstQueued = request->firstQueuedTime;
  EXPECT_GT(firstQueued, 0);
  EXPECT_EQ(request->lastQueuedTime, firstQueued);
  tick();
  request->setState(HttpRequestState::TransferRunning);
  const double firstStart = request->firstStartTime;
  EXPECT_GT(firstStart, firstQueued);
  EXPECT_EQ(request->startTime, firstStart);
  tick();
  request->setState(HttpRequestState::TransferEnded);
  EXPECT_GT(request->endTime, firstStart);
  const double ended = request->endTime;
  // Completing keeps an end time that is there.
  request->setState(HttpRequestState::Completing);
  EXPECT_EQ(request->endTime, ended);
  EXPECT_GE(request->completingTime, ended);
  request->setState(HttpRequestState::Complete);
  EXPECT_GE(request->completeTime, request->completingTime);

  // Queued again after completion: the attempt's times start over, the
  // first ones stay.
  tick();
  request->setState(HttpRequestState::Queued);
  EXPECT_EQ(request->completeTime, 0);
  EXPECT_EQ(request->startTime, 0);
  EXPECT_EQ(request->endTime, 0);
  EXPECT_EQ(request->completingTime, 0);
  EXPECT_EQ(request->firstQueuedTime, firstQueued);
  EXPECT_EQ(request->firstStartTime, firstStart);
  EXPECT_GT(request->lastQueuedTime, firstQueued);

  request->setState(HttpRequestState::TransferRunning);
  EXPECT_EQ(request->firstStartTime, firstStart);
  EXPECT_GT(request->startTime, firstStart);
  request->setState(HttpRequestState::WaitingForRetry);
  EXPECT_GT(request->retryWaitTime, 0);
  const double started = request->startTime;
  // From a transfer that ended (not a retry wait or completion) nothing is cleared.
  request->setState(HttpRequestState::TransferEnded);
  request->setState(HttpRequestState::Queued);
  EXPECT_EQ(request->startTime, started);

  // Completing without an end time stamps one.
  const auto fresh = makeRequest();
  fresh->setState(HttpRequestState::Completing);
  EXPECT_EQ(fresh->endTime, fresh->completingTime);
  EXPECT_GT(fresh->endTime, 0);
  // Unknown states stamp nothing but are stored.
  const auto odd = makeRequest();
  odd->setState(99);
  EXPECT_EQ(odd->getState(), 99u);
  EXPECT_EQ(odd->firstQueuedTime + odd->startTime + odd->endTime + odd->retryWaitTime +
                odd->completingTime + odd->completeTime + odd->firstStartTime,
            0);
}

// --- Options ---------------------------------------------------------------------------

TEST(HttpRequestTest, CloneCopiesCallerOptionsAndMoveEmptiesThem) {
  const auto request = makeRequest(5);
  // No back end to make it yet.
  EXPECT_EQ(HttpRequest::create(5), nullptr);
  EXPECT_EQ(request->clone(), nullptr);

  const HttpRequest::CreateFunction previous = HttpRequest::setCreateFunction(&createNull);
  const std::shared_ptr<HttpRequest> made = HttpRequest::create(7);
  ASSERT_NE(std::dynamic_pointer_cast<NullRequest>(made), nullptr);
  EXPECT_EQ(made->getContext(), 7);
  EXPECT_EQ(g_createCategory, Http::curlMemoryCategory());
  request->setUrl("https://api.zorvat.com/a b?x=1");
  request->setRedirectUrl("https://cdn.example.com/r");
  request->setMethodPost();
  request->setHeader("X-Mine", "1");
  request->setBearerToken("bearer");
  request->setGrantsToken("grants");
  request->setPriority(4.0f);
  request->setPostData(std::string(500, 'a'), true);
  request->setCachePolicy(6);
  request->setResponseTimeout(1234);
  request->setExpectedBodySize(99);
  request->setExternal(true);
  request->setKind(23);
  request->setMaxRedirects(2);
  request->setProxy("http://proxy:3128");
  int keyCalls = 0;
  request->setCacheKeyCallback([&keyCalls](const HttpCacheKey&) { ++keyCalls; });
  request->setRetry(false);
  request->setCacheCategory(12);
  request->disableContentDecoding();

  const auto copy = std::dynamic_pointer_cast<NullRequest>(request->clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getContext(), 5);
  EXPECT_EQ(copy->getHeaders(), request->getHeaders());
  EXPECT_EQ(copy->getUrl(), "https://api.zorvat.com/a%20b?x=1");
  EXPECT_EQ(copy->getRawUrl(), request->getRawUrl());
  EXPECT_EQ(copy->getLogUrl(), request->getLogUrl());
  EXPECT_EQ(copy->getCurrentUrl(), "https://cdn.example.com/r");
  EXPECT_EQ(copy->getMethod(), "POST");
  EXPECT_EQ(copy->getBearerToken(), "bearer");
  EXPECT_EQ(copy->getGrantsToken(), "grants");
  EXPECT_EQ(copy->getPriority(), 4.0f);
  EXPECT_EQ(copy->getBody(), request->getBody());
  EXPECT_TRUE(copy->hasBody());
  EXPECT_TRUE(copy->isBodyCompressed());
  EXPECT_TRUE(copy->isUrlHttp());
  EXPECT_EQ(copy->getCachePolicy(), 6);
  EXPECT_EQ(copy->getResponseTimeout(), 1234);
  EXPECT_EQ(copy->getExpectedBodySize(), 99);
  EXPECT_TRUE(copy->isExternal());
  EXPECT_EQ(copy->getKind(), 23u);
  EXPECT_EQ(copy->getMaxRedirects(), 2);
  EXPECT_EQ(copy->getProxy(), "http://proxy:3128");
  EXPECT_TRUE(copy->isContentDecodingDisabled());
  // Not options of the caller's request: they start over.
  EXPECT_TRUE(copy->getRetry());
  EXPECT_EQ(copy->getCacheCategory(), 10u);
  // The key is only handed on; any object stands in for it.
  const int keyStandIn = 0;
  copy->notifyCacheKey(*reinterpret_cast<const HttpCacheKey*>(&keyStandIn));
  EXPECT_EQ(keyCalls, 1);

  const std::string body = request->getBody();
  const auto moved = request->createMoved();
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->getBody(), body);
  EXPECT_EQ(moved->getUrl(), "https://api.zorvat.com/a%20b?x=1");
  EXPECT_TRUE(request->getBody().empty());
  EXPECT_TRUE(request->getUrl().empty());
  HttpRequest::setCreateFunction(previous);
}

// In a process of its own (the warning is written once per process); exits
// with 0, or the number of the check that failed.
[[noreturn]] void checkSecondaryBackEndChoice() {
  const auto check = [&]() -> int {
    const ScopedChannel channel(DFLog::HttpTraceNew, 6 | (6 << 8));
    FLog::testing::LogCapture log;
    HttpRequest::setCreateFunction(&createNull);
    const char* warning =
        "[DFLog::HttpTraceNew] Warning: impl \"msxml\" unavailable for HttpRequest, will use "
        "default \"curl\"";
    // Not asked for (flag off, or flags not loaded): no warning.
    DFFlag::DebugHttpRequestSecondaryImpl.word = 1;
    if (!std::dynamic_pointer_cast<NullRequest>(HttpRequest::create(1))) return 1;
    Flag::setFlagsLoaded();
    DFFlag::DebugHttpRequestSecondaryImpl.word = 0;
    if (!std::dynamic_pointer_cast<NullRequest>(HttpRequest::create(1))) return 2;
    if (log.contains("Warning: impl")) return 3;
    // Asked for: it is not there, the default back end makes every request
    // and the warning comes once.
    DFFlag::DebugHttpRequestSecondaryImpl.word = 1;
    for (int i = 0; i < 3; ++i) {
      const std::shared_ptr<HttpRequest> made = HttpRequest::create(4);
      if (!std::dynamic_pointer_cast<NullRequest>(made) || made->getContext() != 4) return 4;
    }
    if (log.count(warning) != 1) return 5;
    if (HttpBackend::usesSecondaryBackend() || !HttpBackend::usesCurlBackend()) return 6;
    return 0;
  };
  std::_Exit(check());
}

TEST(HttpRequestTest, TheSecondaryBackEndIsNeverAvailableAndCreateWarnsOnceWhenAskedForIt) {
  EXPECT_FALSE(HttpRequestMsxml::isAvailable());
  try {
    HttpRequestMsxml made(0);
    ADD_FAILURE() << "made a request of the secondary back end";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "IXMLHTTPRequest2 is not available");
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(checkSecondaryBackEndChoice(), ::testing::ExitedWithCode(0), "");
}

TEST(HttpRequestTest, OneCallSendersWithoutABackEndAnswerAbortedAtOnce) {
  const HttpRequest::CreateFunction previous = HttpRequest::setCreateFunction(nullptr);
  using Sender = std::shared_ptr<HttpRequest> (*)(HttpCompletionCallback);
  const Sender senders[] = {
      [](HttpCompletionCallback done) {
        return HttpRequest::sendGet("https://api.zorvat.com/", std::move(done));
      },
      [](HttpCompletionCallback done) {
        return HttpRequest::sendWithMethod("PUT", "https://api.zorvat.com/", std::move(done));
      },
      [](HttpCompletionCallback done) {
        return HttpRequest::sendPost("https://api.zorvat.com/", "body", std::move(done));
      },
      [](HttpCompletionCallback done) {
        return HttpRequest::sendWithBody("PATCH", "https://api.zorvat.com/", "body",
                                         std::move(done));
      },
  };
  for (const Sender send : senders) {
    int calls = 0;
    HttpError error = HttpError::OK;
    int32_t status = 0;
    EXPECT_EQ(send([&](HttpError given, HttpResponse& response) {
                ++calls;
                error = given;
                status = response.status;
              }),
              nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, HttpError::Aborted);
    EXPECT_EQ(status, -1);
  }
  HttpRequest::setCreateFunction(previous);
}

TEST(HttpRequestTest, StreamingCallbackNeedsAStreamingMode) {
  const auto request = makeRequest();
  int calls = 0;
  HttpRequest::StreamingCallback callback =
      [&calls](ReadOnlySharedBuffer::Ptr, ReadOnlySharedBuffer::Ptr, int32_t) { ++calls; };
  request->setStreamingCallback(callback, HttpStreamingMode::NoStreaming);
  EXPECT_FALSE(request->getStreamingCallback());
  EXPECT_EQ(request->getStreamingMode(), HttpStreamingMode::NoStreaming);
  request->setStreamingCallback(callback, HttpStreamingMode::Finite);
  ASSERT_TRUE(request->getStreamingCallback());
  EXPECT_EQ(request->getStreamingMode(), HttpStreamingMode::Finite);
  request->setStreamingCallback(nullptr, HttpStreamingMode::NoStreaming);
  ASSERT_TRUE(request->getStreamingCallback());
  request->getStreamingCallback()(nullptr, nullptr, 200);
  EXPECT_EQ(calls, 1);
}

TEST(HttpRequestTest, BodySizeIsCapturedOnce) {
  const auto request = makeRequest();
  HttpResponse response(request.get());
  response.body = ReadOnlySharedBuffer::fromString("abc");
  request->captureBodySize(response);
  EXPECT_EQ(request->bodySize, 3);
  response.body = ReadOnlySharedBuffer::fromString("abcdef");
  request->captureBodySize(response);
  EXPECT_EQ(request->bodySize, 3);
  EXPECT_EQ(request->ensureFirstStartTime(), request->firstStartTime);
  EXPECT_GT(request->firstStartTime, 0);
}

TEST(HttpRequestTest, TraceLabelOnlyWhileALabelSourceIsInstalled) {
  Flag::setFlagsLoaded();
  const ScopedFlag capture(DFFlag::HttpCaptureTiskaApiTraceparent, true);
  Memory::setThreadUsageLabel("checkout");
  EXPECT_EQ(makeRequest()->traceLabel, "");
  static const int kSource = 0;
  Memory::setThreadUsageLabelSource(&kSource);
  EXPECT_EQ(makeRequest()->traceLabel, "checkout");
  {
    const ScopedFlag off(DFFlag::HttpCaptureTiskaApiTraceparent, false);
    EXPECT_EQ(makeRequest()->traceLabel, "");
  }
  Memory::setThreadUsageLabelSource(nullptr);
  Memory::setThreadUsageLabel("");
}

// --- Start -----------------------------------------------------------------------------

TEST(HttpRequestStartTest, StartsAValidRequest) {
  Sent sent("https://api.zorvat.com/v1/things");
  sent.response->status = 200;
  sent.response->reasonPhrase = "OK";
  sent.request->setResponseTimeout(30000);
  int clientStandIn = 0;
  auto* client = reinterpret_cast<HttpTransportHost*>(&clientStandIn);
  const auto result = sent.request->start(client, sent.request->getUrl(), {&sent.stats, nullptr});
  EXPECT_TRUE(result.started());
  EXPECT_TRUE(result.errorText.empty());
  EXPECT_EQ(sent.request->preparedClient, client);
  EXPECT_EQ(sent.request->preparedUrls,
            std::vector<std::string>{"https://api.zorvat.com/v1/things"});
  // The response describes the new attempt.
  EXPECT_EQ(sent.response->status, -1);
  EXPECT_TRUE(sent.response->reasonPhrase.empty());
  EXPECT_EQ(sent.response->getUrlChain(),
            std::vector<std::string>{"https://api.zorvat.com/v1/things"});
  EXPECT_FALSE(sent.request->urlIsExternal);
  EXPECT_GT(sent.request->getAttemptTimeout(), 29000);
  EXPECT_LE(sent.request->getAttemptTimeout(), 30000);

  Sent outside("https://example.com/x");
  EXPECT_TRUE(outside.start().started());
  EXPECT_TRUE(outside.request->urlIsExternal);
}

TEST(HttpRequestStartTest, InvalidUrlFailsAndLogsItsLogForm) {
  FLog::testing::LogCapture log;
  Sent sent("ftp://example.com/file?token=hunter2");
  const auto result = sent.start();
  EXPECT_EQ(result.error, HttpError::InvalidUrl);
  EXPECT_TRUE(sent.request->preparedUrls.empty());
  EXPECT_TRUE(sent.response->getUrlChain().empty());
  EXPECT_TRUE(
      log.contains("[DFLog::HttpTraceError] Request url is invalid or not http: "
                   "'ftp://example.com/file?token=<redacted>'"));
  EXPECT_EQ(log.count("hunter2"), 0u);
}

TEST(HttpRequestStartTest, DotSegmentsAreRefusedUnlessExternal) {
  struct Case {
    std::string path;
    bool dotSegment;
  };
  const Case cases[] = {
      {"/a/../b", true},   {"/a/..", true},   {"/..", true},         {"/a/%2e%2E/b", true},
      {"/a/./../b", true}, {"/..a/b", false}, {"/a/..b/c", false},   {"/a../b", false},
      {"/a/...", false},   {"/a/b", false},   {"/a?x=/../y", false}, {"/a#/../", false},
  };
  for (const Case& c : cases) {
    for (const bool external : {false, true}) {
      Sent sent("https://api.zorvat.com" + c.path + "?token=t0p");
      sent.request->setExternal(external);
      const auto result = sent.start();
      const bool refused = c.dotSegment && !external;
      EXPECT_EQ(result.error, refused ? HttpError::InvalidUrl : HttpError::OK) << c.path;
      EXPECT_EQ(sent.request->preparedUrls.size(), refused ? 0u : 1u);
      if (c.dotSegment) {
        ASSERT_EQ(sent.observer->dotSegments.size(), 1u) << c.path;
        EXPECT_EQ(sent.observer->dotSegments[0].second, external);
        EXPECT_EQ(sent.observer->dotSegments[0].first.find("t0p"), std::string::npos);
      } else {
        EXPECT_TRUE(sent.observer->dotSegments.empty()) << c.path;
      }
    }
  }
  // Without a statistics store the refusal still happens.
  const auto request = makeRequest();
  request->setUrl("https://api.zorvat.com/a/../b");
  EXPECT_EQ(request->start(nullptr, request->getUrl()).error, HttpError::InvalidUrl);
}

TEST(HttpRequestStartTest, HeadersThatCouldSplitALineAreRefused) {
  struct Case {
    std::string name, value;
    bool nameRefused, valueRefused;
    std::string reportedName, reportedValue;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"X-Test", "a\r\nInjected: 1", false, true, "X-Test", "a\\r\\nInjected: 1"},
      {"X-Test", "a\nInjected: 1", false, true, "X-Test", "a\\nInjected: 1"},
      {"X-Test", "a\rb", false, true, "X-Test", "a\\rb"},
      {"X-Test", "a\0b"s, false, true, "X-Test", "a\0b"s},
      {"X-Te\nst", "v", true, false, "X-Te\\nst", "v"},
      {"X-Te\r\nst", "v\n", true, true, "X-Te\\r\\nst", "v\\n"},
      {"X-Te\0st"s, "v", true, false, "X-Te\0st"s, "v"},
      {"X-Test: injected", "v", true, false, "X-Test: injected", "v"},
      {"X-Test:", "v", true, false, "X-Test:", "v"},
      {"X Test", "v", true, false, "X Test", "v"},
      {"X-Test\t", "v", true, false, "X-Test\t", "v"},
  };
  for (const Case& c : cases) {
    Sent sent("https://api.zorvat.com/v1?token=abc");
    sent.request->setHeader(c.name, c.value);
    sent.request->setExternal(true);
    const auto result = sent.start();
    EXPECT_EQ(result.error, HttpError::InvalidUrl) << c.name;
    EXPECT_EQ(result.errorText, "invalid newline in request header");
    EXPECT_EQ(sent.response->errorDetails, "invalid newline in request header");
    EXPECT_TRUE(sent.request->preparedUrls.empty());
    ASSERT_EQ(sent.observer->headers.size(), 1u);
    const auto& report = sent.observer->headers[0];
    EXPECT_EQ(report.url, "https://api.zorvat.com/v1?token=<redacted>");
    EXPECT_EQ(report.name, c.reportedName);
    EXPECT_EQ(report.value, c.reportedValue);
    EXPECT_EQ(report.nameRefused, c.nameRefused) << c.name;
    EXPECT_EQ(report.valueRefused, c.valueRefused) << c.name;
    EXPECT_TRUE(report.external);
  }

  // Colons, blanks and tabs belong in values; without an observer only the
  // refusal happens.
  Sent fine("https://api.zorvat.com/v1");
  fine.request->setHeader("X-Fine", "a: b\tc  ");
  EXPECT_TRUE(fine.start().started());
  const auto request = makeRequest();
  request->setUrl("https://api.zorvat.com/v1");
  request->setHeader("X-Bad", "a\nb");
  EXPECT_EQ(request->start(nullptr, request->getUrl()).error, HttpError::InvalidUrl);
}

TEST(HttpRequestStartTest, ApiKeyModeStripsSessionSecretsAndDuplicates) {
  Flag::setFlagsLoaded();
  const ScopedFlag requireKey(DFFlag::HttpRequestRequireApiKey, true);
  {
    Sent sent("https://apis.zorvat.com/v1");
    sent.request->setRequireApiKey(true);
    sent.request->setRequireApiKey(false);  // never turned off again
    EXPECT_TRUE(sent.request->getRequireApiKey());
    const auto result = sent.start();
    EXPECT_EQ(result.error, HttpError::Aborted);
    EXPECT_EQ(sent.response->errorDetails, "Required API key is missing");
    EXPECT_TRUE(sent.request->preparedUrls.empty());
  }
  Sent sent("https://apis.zorvat.com/v1");
  sent.request->setRequireApiKey(true);
  sent.request->setHeader("x-api-key", "key");
  const char* stripped[] = {"Zorvat-Job-Signature",  "accesskey",
                            "X-Zorvat-SVID-JWT",     "X-EnforceGameServerBypass",
                            "Authorization",         "ZVT-ExperienceAuthorization",
                            "x-grants-token",        "x-is-vexnor",
                            "x-vexnor-save-user-id", "TKZ-Committer-User-Id",
                            "TKZ-Save-User-Id",      "TKZ-Autosave-User-Id"};
  for (const char* name : stripped) {
    sent.request->appendHeader(name, "1");
    sent.request->appendHeader(ZVT::toLowerAscii(name), "2");
  }
  sent.request->appendHeader("X-Kept", "k");
  sent.request->setBearerToken("bearer");
  sent.request->setGrantsToken("grants");
  EXPECT_TRUE(sent.start().started());
  EXPECT_EQ(headerNames(*sent.request), "Cache-Control=no-cache;Connection=keep-alive;User-Agent=" +
                                            Http::getUserAgent() + ";x-api-key=key;X-Kept=k;");
  EXPECT_TRUE(sent.request->getBearerToken().empty());
  EXPECT_TRUE(sent.request->getGrantsToken().empty());

  const ScopedFlag off(DFFlag::HttpRequestRequireApiKey, false);
  const auto plain = makeRequest();
  plain->setRequireApiKey(true);
  EXPECT_FALSE(plain->getRequireApiKey());
}

TEST(HttpRequestStartTest, CsrfTokenOnlyForStateChangingRequestsOverHttps) {
  struct Case {
    std::string method, url, token, existing, expected;
  };
  const Case cases[] = {
      {"POST", "https://apis.zorvat.com/v1", "tok", "", "tok"},
      {"DELETE", "https://apis.zorvat.com/v1", "tok", "", "tok"},
      {"post", "https://apis.zorvat.com/v1", "tok", "", "tok"},
      {"GET", "https://apis.zorvat.com/v1", "tok", "", ""},
      {"POST", "http://apis.zorvat.com/v1", "tok", "", ""},
      {"POST", "https://example.com/v1", "tok", "", ""},
      {"POST", "https://apis.zorvat.com/v1", "", "", ""},
      {"POST", "https://apis.zorvat.com/v1", "tok", "mine", "mine"},
      {"POST", "https://apis.zorvat.com/v1", "t\nk", "", ""},
  };
  for (const Case& c : cases) {
    Http::setCsrfToken(c.token);
    Sent sent(c.url);
    sent.request->setMethod(c.method);
    if (!c.existing.empty()) sent.request->setHeader("x-csrf-token", c.existing);
    EXPECT_TRUE(sent.start().started()) << c.method << " " << c.url;
    EXPECT_EQ(std::string(sent.request->getHeader("X-CSRF-TOKEN")), c.expected)
        << c.method << " " << c.url;
  }
  Http::setCsrfToken("");
}

TEST(HttpRequestStartTest, ElapsedResponseTimeoutEndsTheRequest) {
  {
    Sent sent("https://api.zorvat.com/v1");
    sent.request->setResponseTimeout(500);
    sent.request->firstStartTime = Time::now() - 1.0;
    EXPECT_EQ(sent.start().error, HttpError::Timedout);
    EXPECT_TRUE(sent.request->preparedUrls.empty());
  }
  {
    // What is left of the time-out is the attempt's.
    Sent sent("https://api.zorvat.com/v1");
    sent.request->setResponseTimeout(5000);
    sent.request->firstStartTime = Time::now() - 1.0;
    EXPECT_TRUE(sent.start().started());
    EXPECT_GT(sent.request->getAttemptTimeout(), 3000);
    EXPECT_LE(sent.request->getAttemptTimeout(), 4000);
  }
  {
    const ScopedInt minimum(DFInt::HttpMinimumIndividualResponseTimeoutMs, 1);
    Sent sent("https://api.zorvat.com/v1");
    sent.request->setResponseTimeout(500);
    sent.request->firstStartTime = Time::now() - 1.0;
    EXPECT_TRUE(sent.start().started());
    EXPECT_EQ(sent.request->getAttemptTimeout(), 1);
  }
  {
    Sent sent("https://api.zorvat.com/v1");
    sent.request->setResponseTimeout(0);
    EXPECT_EQ(sent.start().error, HttpError::Timedout);
  }
  {
    // A first start that was never stamped counts from now.
    Sent sent("https://api.zorvat.com/v1");
    sent.request->setResponseTimeout(2000);
    EXPECT_TRUE(sent.start().started());
    EXPECT_GT(sent.request->firstStartTime, 0);
  }
}

TEST(HttpRequestStartTest, ABackEndFailureBecomesUnknownWithItsText) {
  Sent sent("https://api.zorvat.com/v1");
  sent.response->appendError("earlier");
  sent.request->throwText = "no handle today";
  const auto result = sent.start();
  EXPECT_EQ(result.error, HttpError::Unknown);
  EXPECT_EQ(result.errorText, "no handle today");
  EXPECT_EQ(sent.response->errorDetails, "earlier, no handle today");
}

// --- Body ------------------------------------------------------------------------------

using Http::testing::randomBytes;

std::string textBody(size_t size) {
  std::string body;
  while (body.size() < size)
    body += "{\"event\":\"crash\",\"count\":" + std::to_string(body.size()) + "}";
  body.resize(size);
  return body;
}

std::string decodeWith(const std::string& program, const std::string& coded) {
  const auto result = runProgram({program, "-dc"}, coded, 20000);
  EXPECT_EQ(result.exitCode, 0) << program << ": " << result.errors;
  return result.output;
}

size_t countHeaders(const HttpRequest& request, const std::string& name) {
  size_t n = 0;
  for (const auto& header : request.headers()) n += equalsIgnoreCase(header.first, name);
  return n;
}

TEST(HttpRequestBodyTest, BodiesAboveSixtyFourBytesAreGzippedWhenThatHelps) {
  const std::string sixtyFour(64, 'a');
  const auto small = makeRequest();
  small->setPostData(sixtyFour.data(), sixtyFour.size());
  EXPECT_EQ(small->getBody(), sixtyFour);
  EXPECT_TRUE(small->hasBody());
  EXPECT_FALSE(small->isBodyCompressed());
  EXPECT_EQ(small->getHeader("Content-Encoding").data(), nullptr);

  for (const size_t size : {65, 1024, 1024 * 1024}) {
    const std::string body = textBody(size);
    const auto request = makeRequest();
    request->setPostData(body.data(), body.size());
    ASSERT_TRUE(request->isBodyCompressed()) << size;
    EXPECT_EQ(request->getHeader("Content-Encoding"), "gzip");
    EXPECT_LE(request->getBody().size(), body.size());
    ASSERT_GT(request->getBody().size(), 9u);
    EXPECT_EQ(static_cast<uint8_t>(request->getBody()[9]), 255);
    EXPECT_EQ(decodeWith("gzip", request->getBody()), body) << size;
  }

  const std::string noise = randomBytes(4096, 11);
  const auto random = makeRequest();
  random->setPostData(noise.data(), noise.size());
  EXPECT_EQ(random->getBody(), noise);
  EXPECT_FALSE(random->isBodyCompressed());
  EXPECT_EQ(random->getHeader("Content-Encoding").data(), nullptr);
}

TEST(HttpRequestBodyTest, ASecondBodyLeavesOneRightContentEncoding) {
  const auto request = makeRequest();
  const std::string first = textBody(2000), second = textBody(3000);
  request->setPostData(first, true);
  request->setPostData(second, true);
  EXPECT_EQ(countHeaders(*request, "Content-Encoding"), 1u);
  EXPECT_EQ(decodeWith("gzip", request->getBody()), second);

  request->setPostDataCompressed(first.data(), first.size(), makeHttpBodyCompression(7, 3));
  EXPECT_EQ(countHeaders(*request, "Content-Encoding"), 1u);
  EXPECT_EQ(request->getHeader("Content-Encoding"), "zstd");

  // A body stored as given after a coded one goes without the old coding.
  const std::string noise = randomBytes(512, 5);
  request->setPostData(noise, true);
  EXPECT_EQ(request->getBody(), noise);
  EXPECT_EQ(countHeaders(*request, "Content-Encoding"), 0u);
  EXPECT_FALSE(request->isBodyCompressed());
  request->setPostData(first, true);
  request->setPostDataMoved(std::string(second), false);
  EXPECT_EQ(request->getBody(), second);
  EXPECT_EQ(countHeaders(*request, "Content-Encoding"), 0u);

  // A coding the caller set for bytes it coded itself stays.
  const auto own = makeRequest();
  own->setHeader("Content-Encoding", "br");
  own->setPostData(noise, false);
  EXPECT_EQ(own->getHeader("Content-Encoding"), "br");
}

TEST(HttpRequestBodyTest, CompressionKinds) {
  const std::string body = textBody(10000);
  const auto zstd = makeRequest();
  zstd->setPostDataCompressed(body.data(), body.size(), makeHttpBodyCompression(7, 3));
  ASSERT_TRUE(zstd->isBodyCompressed());
  EXPECT_EQ(zstd->getHeader("Content-Encoding"), "zstd");
  EXPECT_EQ(decodeWith("zstd", zstd->getBody()), body);
  // Level 3, one worker: the same frame as zstd's own call makes.
  std::string expected(Zstd::compressBound(body.size()), '\0');
  const Zstd::Result made =
      Zstd::compress(expected.data(), expected.size(), body.data(), body.size(), 3, 1);
  ASSERT_FALSE(made.failed);
  expected.resize(made.value);
  EXPECT_EQ(zstd->getBody(), expected);
  const auto level19 = makeRequest();
  level19->setPostDataCompressed(body.data(), body.size(), makeHttpBodyCompression(2, 19));
  EXPECT_NE(level19->getBody(), expected);
  EXPECT_EQ(decodeWith("zstd", level19->getBody()), body);

  const auto none = makeRequest();
  none->setPostDataCompressed(body.data(), body.size(), makeHttpBodyCompression(0, 3));
  EXPECT_EQ(none->getBody(), body);
  EXPECT_TRUE(none->hasBody());
  EXPECT_FALSE(none->isBodyCompressed());
  EXPECT_EQ(none->getHeader("Content-Encoding").data(), nullptr);

  const auto gzip = makeRequest();
  gzip->setPostDataCompressed(body.data(), body.size(), makeHttpBodyCompression(1));
  EXPECT_EQ(gzip->getHeader("Content-Encoding"), "gzip");
  EXPECT_EQ(decodeWith("gzip", gzip->getBody()), body);

  const std::string noise = randomBytes(3000, 3);
  const auto incompressible = makeRequest();
  incompressible->setPostDataCompressed(noise.data(), noise.size(), makeHttpBodyCompression(2, 3));
  EXPECT_EQ(incompressible->getBody(), noise);
  EXPECT_FALSE(incompressible->isBodyCompressed());

  const auto empty = makeRequest();
  empty->setPostDataCompressed("", 0, makeHttpBodyCompression(2, 3));
  EXPECT_TRUE(empty->hasBody());
  EXPECT_TRUE(empty->getBody().empty());
  EXPECT_FALSE(empty->isBodyCompressed());
}

TEST(HttpRequestBodyTest, MovedAndStreamedBodies) {
  std::string text = textBody(5000);
  const std::string copy = text;
  const auto moved = makeRequest();
  moved->setPostDataMoved(std::move(text), false);
  EXPECT_EQ(moved->getBody(), copy);
  EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): the contract says so
  EXPECT_FALSE(moved->isBodyCompressed());

  const auto automatic = makeRequest();
  automatic->setPostDataMoved(std::string(copy));
  EXPECT_TRUE(automatic->isBodyCompressed());
  EXPECT_EQ(decodeWith("gzip", automatic->getBody()), copy);
  const auto shortOne = makeRequest();
  shortOne->setPostDataMoved(std::string(64, 'b'));
  EXPECT_FALSE(shortOne->isBodyCompressed());

  std::istringstream stream(copy);
  stream.seekg(100);  // read from the start wherever the stream stands
  const auto streamed = makeRequest();
  streamed->setPostDataFromStream(stream, true);
  EXPECT_EQ(decodeWith("gzip", streamed->getBody()), copy);
  std::istringstream plain(copy);
  const auto asGiven = makeRequest();
  asGiven->setPostDataFromStream(plain, false);
  EXPECT_EQ(asGiven->getBody(), copy);

  // A body handed in from the request's own body.
  const auto self = makeRequest();
  self->setPostDataMoved(std::string(copy), false);
  self->setPostData(self->getBody(), true);
  EXPECT_EQ(decodeWith("gzip", self->getBody()), copy);
}

TEST(HttpRequestBodyTest, DebugLineShowsTheLengthOnly) {
  FLog::testing::LogCapture log;
  const ScopedChannel channel(DFLog::DebugHttpTrace, 6 | (6 << 8));
  const std::string body = "one-time-code=918273&" + textBody(200);
  const auto request = makeRequest();
  request->setPostData(body, true);
  EXPECT_TRUE(log.contains("Uncompressed post data: " + std::to_string(body.size()) + " bytes"));
  EXPECT_EQ(log.count("918273"), 0u);
}

}  // namespace
}  // namespace ZVT
