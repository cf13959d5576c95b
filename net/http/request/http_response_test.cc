/*
 * Checks the response first on its own and then tied to a request. The plain tests mostly use a
 * stack object with a null request and set its public fields by hand, in place of a transfer. The
 * others use QuietRequest in a shared pointer, because HttpResponseImpl takes its owning reference
 * from there. They follow link, owner and callback through weak pointers and through flags written
 * by destructors. The order in which these tests drop their pointers is often the very thing
 * checked, so their reset calls cannot be moved freely.
 */
#include "net/http/request/http_response.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "net/http/request/http_request.h"
#include "net/http/request/requests_test_util.h"

namespace ZVT {
namespace {

ReadOnlySharedBuffer::Ptr bytes(std::string text) {
  return ReadOnlySharedBuffer::fromString(std::move(text));
}

// A request without a transfer: only the back end's error text is its own.
class QuietRequest final : public ::ZVT::Http::testing::BlankRequest {
 public:
  // The finish overload without arguments gets its text from here, so a test sets backEndText to
  // choose what lands in errorDetails.
  std::string errorText() override { return backEndText; }
  // Records whether the link was already null when the request died. The flag belongs to the test
  // and must outlive the request; a null pointer turns the recording off.
  ~QuietRequest() override {
    if (responseClearedAtDestruction != nullptr) {
      *responseClearedAtDestruction = response == nullptr;
    }
  }

  std::string backEndText;
  bool* responseClearedAtDestruction = nullptr;
};

// The shared pointer matters for HttpResponseImpl, whose constructor calls shared_from_this on the
// request. A plain HttpResponse only gets the raw pointer, so the test must hold the request for
// as long as the response reads it.
std::shared_ptr<QuietRequest> makeRequest(std::string_view url) {
  auto request = std::make_shared<QuietRequest>();
  request->setUrl(url);
  return request;
}

// The buffers are compared as pointers: a new response must hold the shared empty buffer itself
// and not null, so that the views can be read before any attempt has run.
TEST(HttpResponse, FreshResponseHasNothingYet) {
  HttpResponse response(nullptr);
  EXPECT_EQ(response.status, -1);
  EXPECT_EQ(response.error, HttpError::Unknown);
  EXPECT_EQ(response.headerBlock, ReadOnlySharedBuffer::emptyBuffer());
  EXPECT_EQ(response.body, ReadOnlySharedBuffer::emptyBuffer());
  EXPECT_EQ(response.cachedHeaders, ReadOnlySharedBuffer::emptyBuffer());
  EXPECT_EQ(response.cachedBody, ReadOnlySharedBuffer::emptyBuffer());
  EXPECT_TRUE(response.getHeaders().empty());
  EXPECT_TRUE(response.getBody().empty());
  EXPECT_TRUE(response.reasonPhrase.empty());
  EXPECT_TRUE(response.errorSummary.empty());
  EXPECT_TRUE(response.errorDetails.empty());
  EXPECT_TRUE(response.urlChain.empty());
  EXPECT_FALSE(response.fromCache);
  EXPECT_FALSE(response.localAnswer);
  EXPECT_EQ(response.cacheEntryStamp, 0u);
  EXPECT_EQ(response.cachedStatus, 0);
  EXPECT_EQ(response.getRedirectCount(), 0);
  EXPECT_EQ(response.request, nullptr);
}

TEST(HttpResponse, FinishBuildsTheSummary) {
  // error is a raw integer so that the table can also hold values that HttpError does not name.
  struct Case {
    int32_t error;
    int32_t status;
    std::string reason;
    std::string summary;
    HttpError finalError;
  };
  // The first four rows have no transfer error and show the status branches; -1 gets no special
  // text and prints as "HTTP -1". Further down, 19 keeps its own name while 20, -1 and INT32_MAX
  // are mapped to Unknown, and their summaries show that the mapping happens before the text is
  // built.
  const Case cases[] = {
      {0, 200, "OK", "", HttpError::OK},
      {0, 404, "Not Found", "HTTP 404 (Not Found)", HttpError::OK},
      {0, 404, "", "HTTP 404", HttpError::OK},
      {0, -1, "", "HTTP -1", HttpError::OK},
      // A transfer error wins over any status.
      {5, 200, "OK", "HttpError: Timedout", HttpError::Timedout},
      {18, 416, "", "HttpError: InvalidRangeResponse", HttpError::InvalidRangeResponse},
      {19, 200, "OK", "HttpError: BodyTooLarge", HttpError::BodyTooLarge},
      // Values no callback may see become Unknown.
      {20, 200, "", "HttpError: Unknown", HttpError::Unknown},
      {-1, 200, "", "HttpError: Unknown", HttpError::Unknown},
      {INT32_MAX, 500, "", "HttpError: Unknown", HttpError::Unknown},
  };
  for (const Case& c : cases) {
    HttpResponse response(nullptr);
    response.error = static_cast<HttpError>(c.error);
    response.status = c.status;
    response.reasonPhrase = c.reason;
    // The old text makes the 200 row meaningful: its summary must be cleared, not just left as it
    // was.
    response.errorSummary = "stale";
    response.finish(std::string_view());
    EXPECT_EQ(response.errorSummary, c.summary) << c.error << " " << c.status;
    EXPECT_EQ(response.error, c.finalError) << c.error;
  }
}

TEST(HttpResponse, FinishAppendsTheBackEndText) {
  HttpResponse response(nullptr);
  response.error = HttpError::ConnectFail;
  // Stands for a text noted before the transfer ended; finish has to add to it with a separator,
  // not replace it.
  response.appendError("start: invalid url");
  response.finish("curlCode:7, curlMsg:Couldn't connect to server");
  EXPECT_EQ(response.errorDetails,
            "start: invalid url, curlCode:7, curlMsg:Couldn't connect to server");
  response.finish("");  // an empty back-end text adds no separator
  EXPECT_EQ(response.errorDetails,
            "start: invalid url, curlCode:7, curlMsg:Couldn't connect to server");
}

TEST(HttpResponse, AppendErrorJoinsNonEmptyTexts) {
  HttpResponse response(nullptr);
  // Both sides decide about the separator. An empty text on an empty string adds nothing, and the
  // empty one between "first" and "second" must not leave a doubled ", ".
  response.appendError("");
  EXPECT_EQ(response.errorDetails, "");
  response.appendError("first");
  response.appendError("");
  response.appendError("second");
  EXPECT_EQ(response.errorDetails, "first, second");
}

TEST(HttpResponse, HeaderLookups) {
  HttpResponse response(nullptr);
  // The block mixes the cases a lookup must handle: two spaces before a value, one name in two
  // spellings, a name without a value, a repeat after an unrelated line, and a last line without
  // its line end.
  response.headerBlock = bytes(
      "Content-Length:  12\r\n"
      "Set-Cookie: a=1\r\n"
      "set-cookie: b=2\r\n"
      "Empty:\r\n"
      "Set-Cookie: c=3\r\n"
      "Trailing: no line end");
  EXPECT_EQ(response.getHeader("content-length"), "12");
  EXPECT_EQ(response.getHeader("SET-COOKIE"), "a=1");
  EXPECT_EQ(response.getHeader("Trailing").data(), nullptr) << "a line counts once it ends";
  EXPECT_EQ(response.getHeader("Missing").data(), nullptr);
  // Only the data pointer tells a present but empty header from a missing one, since both views
  // have length zero.
  const std::string_view empty = response.getHeader("Empty");
  EXPECT_TRUE(empty.empty());
  EXPECT_NE(empty.data(), nullptr) << "present but empty";

  using Views = std::vector<std::string_view>;
  // The limit counts matches, not lines: 0 returns all three cookies, while 2 stops after "b=2"
  // although another match follows.
  EXPECT_EQ(response.getHeaderValues("Set-Cookie", 0), (Views{"a=1", "b=2", "c=3"}));
  EXPECT_EQ(response.getHeaderValues("Set-Cookie", 2), (Views{"a=1", "b=2"}));
  EXPECT_TRUE(response.getHeaderValues("Missing", 0).empty());
}

TEST(HttpResponse, ChallengeNeedsA403AndAllThreeHeaders) {
  const std::string all =
      "zvtl-challenge-id: 5f1c\r\n"
      "zvtl-challenge-metadata: eyJ9\r\n"
      "zvtl-challenge-type: captcha\r\n";
  struct Case {
    int32_t status;
    std::string headers;
    bool challenge;
  };
  // The second row changes only the letter case of the names. The next three each leave out one
  // header, and the one after them keeps the metadata name with no value, which counts the same as
  // leaving it out. The last three carry all the headers under another status.
  const Case cases[] = {
      {403, all, true},
      {403, "ZVTL-Challenge-Id: 1\r\nzvtl-challenge-metadata: 2\r\nZvtl-Challenge-Type: 3\r\n",
       true},
      {403, "zvtl-challenge-metadata: eyJ9\r\nzvtl-challenge-type: captcha\r\n", false},
      {403, "zvtl-challenge-id: 5f1c\r\nzvtl-challenge-type: captcha\r\n", false},
      {403, "zvtl-challenge-id: 5f1c\r\nzvtl-challenge-metadata: eyJ9\r\n", false},
      {403, "zvtl-challenge-id: 5f1c\r\nzvtl-challenge-metadata:\r\nzvtl-challenge-type: c\r\n",
       false},
      {403, "", false},
      {401, all, false},
      {200, all, false},
      {-1, all, false},
  };
  for (const Case& c : cases) {
    HttpResponse response(nullptr);
    response.status = c.status;
    response.headerBlock = bytes(c.headers);
    EXPECT_EQ(response.isChallengeResponse(), c.challenge) << c.status << "\n" << c.headers;
  }
}

TEST(HttpResponse, BodyAndTakeBody) {
  HttpResponse response(nullptr);
  response.body = bytes("payload");
  // The address is kept so that the test can tell a handed-over buffer from a copy with equal
  // content.
  const ReadOnlySharedBuffer* raw = response.body.get();
  EXPECT_EQ(response.getBody(), "payload");
  ReadOnlySharedBuffer::Ptr taken = response.takeBody();
  EXPECT_EQ(taken.get(), raw);
  EXPECT_EQ(response.body, ReadOnlySharedBuffer::emptyBuffer());
  EXPECT_TRUE(response.getBody().empty());
  // Taking the body twice is allowed: the second call returns the shared empty buffer, not null.
  EXPECT_EQ(response.takeBody(), ReadOnlySharedBuffer::emptyBuffer());
}

TEST(HttpResponse, UrlChainAndCounters) {
  HttpResponse response(nullptr);
  EXPECT_TRUE(response.getLastUrl().empty());
  response.addUrl("https://a.example/1");
  // A null text still adds an entry, so the chain has three elements with "" in the middle and
  // keeps one entry per call.
  response.addUrl(static_cast<const char*>(nullptr));
  response.addUrl(std::string_view("https://b.example/2"));
  ASSERT_EQ(response.getUrlChain().size(), 3u);
  EXPECT_EQ(response.getUrlChain()[1], "");
  EXPECT_EQ(response.getLastUrl(), "https://b.example/2");

  // The three counters get different totals, 2, 1 and 3, so a method that raised the wrong one
  // would show up.
  response.addRedirect();
  response.addRedirect();
  response.addCachedRedirectFollow();
  response.addRedirectCacheHit();
  response.addRedirectCacheHit();
  response.addRedirectCacheHit();
  EXPECT_EQ(response.getRedirectCount(), 2);
  EXPECT_EQ(response.getCachedRedirectFollows(), 1);
  EXPECT_EQ(response.getRedirectCacheHits(), 3);

  response.setEffectiveUrl("https://c.example/");
  EXPECT_EQ(response.getEffectiveUrl(), "https://c.example/");
  response.clearEffectiveUrl();
  EXPECT_TRUE(response.getEffectiveUrl().empty());
}

// Fills fields of both kinds before one reset. Those of a single attempt fall back, such as status
// from 503 to -1, while the error text, the chain and the redirect count have to survive into the
// next attempt.
TEST(HttpResponse, ResetClearsTheAttemptAndKeepsTheHistory) {
  HttpResponse response(nullptr);
  response.status = 503;
  response.localAnswer = true;
  response.reasonPhrase = "Service Unavailable";
  response.headerBlock = bytes("Retry-After: 1\r\n");
  response.body = bytes("busy");
  response.setEffectiveUrl("https://x.example/");
  response.error = HttpError::NetFail;
  response.appendError("first attempt");
  response.addUrl("https://x.example/a");
  response.addRedirect();
  response.remoteAddress = "127.0.0.1";
  response.reset();

  EXPECT_EQ(response.status, -1);
  EXPECT_FALSE(response.localAnswer);
  EXPECT_TRUE(response.reasonPhrase.empty());
  EXPECT_EQ(response.headerBlock, ReadOnlySharedBuffer::emptyBuffer());
  EXPECT_EQ(response.body, ReadOnlySharedBuffer::emptyBuffer());
  EXPECT_TRUE(response.getEffectiveUrl().empty());
  // What accumulates across attempts stays.
  EXPECT_EQ(response.errorDetails, "first attempt");
  EXPECT_EQ(response.getUrlChain().size(), 1u);
  EXPECT_EQ(response.getRedirectCount(), 1);
}

TEST(HttpResponse, CloneIsAPlainCopy) {
  auto original = std::make_shared<HttpResponse>(nullptr);
  original->status = 206;
  original->reasonPhrase = "Partial Content";
  original->headerBlock = bytes("Content-Range: bytes 0-3/10\r\n");
  original->body = bytes("abcd");
  original->error = HttpError::OK;
  // Every byte differs, so a stamp cut to 32 bits would come out as 0x05060708 and fail the
  // comparison below.
  original->cacheEntryStamp = 0x0102030405060708u;
  original->revalidated = true;
  original->addUrl("https://a.example/");
  original->appendError("note");
  original->addCachedRedirectFollow();

  std::shared_ptr<HttpResponse> copy = original->clone();
  ASSERT_NE(copy, original);
  EXPECT_EQ(copy->status, 206);
  EXPECT_EQ(copy->reasonPhrase, "Partial Content");
  EXPECT_EQ(copy->headerBlock, original->headerBlock) << "buffers are shared, not copied";
  EXPECT_EQ(copy->getBody(), "abcd");
  EXPECT_EQ(copy->error, HttpError::OK);
  EXPECT_EQ(copy->cacheEntryStamp, 0x0102030405060708u);
  EXPECT_TRUE(copy->revalidated);
  EXPECT_EQ(copy->getUrlChain(), original->getUrlChain());
  EXPECT_EQ(copy->errorDetails, "note");
  EXPECT_EQ(copy->getCachedRedirectFollows(), 1);
  // The copy has its own shared ownership.
  EXPECT_EQ(copy->shared_from_this(), copy);

  // Later attempts do not reach the copy.
  original->reset();
  // reset gave the original other buffer pointers and this call changes the original's own string.
  // The copy shares only the old buffers, so neither step can reach it.
  original->appendError("later");
  EXPECT_EQ(copy->status, 206);
  EXPECT_EQ(copy->errorDetails, "note");
}

TEST(HttpResponse, CloneOfAnUnownedResponse) {
  HttpResponse onStack(nullptr);
  onStack.status = 201;
  // clone copies from *this and never asks for shared ownership of the source, so it also works on
  // a stack object. shared_from_this does need an owner and throws on the same object.
  std::shared_ptr<HttpResponse> copy = onStack.clone();
  EXPECT_EQ(copy->status, 201);
  EXPECT_THROW((void)onStack.shared_from_this(), std::bad_weak_ptr);
}

TEST(HttpResponseRequest, FirstUrlFallsBackToTheRequestUrl) {
  auto request = makeRequest("https://www.zorvat.com/games?id=1");
  // The response keeps only a plain pointer here. The request is declared first and is therefore
  // destroyed last.
  HttpResponse response(request.get());
  EXPECT_EQ(response.getFirstUrl(), "https://www.zorvat.com/games?id=1")
      << "an empty chain names the request's URL";
  // Unlike getFirstUrl, getLastUrl has no fallback to the request and stays empty until a URL is
  // added.
  EXPECT_TRUE(response.getLastUrl().empty());
  response.addUrl("https://a.example/first");
  response.addUrl("https://a.example/second");
  EXPECT_EQ(response.getFirstUrl(), "https://a.example/first");
  EXPECT_EQ(response.getLastUrl(), "https://a.example/second");

  const HttpResponse orphan(nullptr);
  EXPECT_TRUE(orphan.getFirstUrl().empty());
}

TEST(HttpResponseRequest, FinishAppendsTheRequestsBackEndText) {
  auto request = makeRequest("https://a.example/");
  HttpResponse response(request.get());
  // 42 is no named error. The overload without arguments passes its text on to the other one, so
  // the same mapping to Unknown applies.
  response.error = static_cast<HttpError>(42);
  response.appendError("start text");
  // Set after the response was built: errorText is asked only when finish runs, so the latest text
  // is the one that counts.
  request->backEndText = "curlCode:28, curlMsg:Timeout was reached";
  response.finish();
  EXPECT_EQ(response.error, HttpError::Unknown);
  EXPECT_EQ(response.errorSummary, "HttpError: Unknown");
  EXPECT_EQ(response.errorDetails, "start text, curlCode:28, curlMsg:Timeout was reached");

  // Without a request the back-end text is an empty string, so nothing is appended, and OK with
  // 200 leaves the summary empty too.
  HttpResponse orphan(nullptr);
  orphan.error = HttpError::OK;
  orphan.status = 200;
  orphan.finish();
  EXPECT_TRUE(orphan.errorDetails.empty());
  EXPECT_TRUE(orphan.errorSummary.empty());
}

TEST(HttpResponseRequest, Summary) {
  auto request = makeRequest("https://a.example/path");
  HttpResponse response(request.get());
  response.status = 404;
  response.error = HttpError::OK;
  response.headerBlock = bytes("Content-Type: text/plain\r\n");
  response.body = bytes("missing");
  // The summary holds views into the response and the request, so neither may change or go away
  // before the checks below.
  const HttpResponseSummary summary = response.getSummary();
  EXPECT_EQ(summary.body, "missing");
  EXPECT_EQ(summary.status, 404);
  EXPECT_EQ(summary.url, "https://a.example/path");
  EXPECT_EQ(summary.error, "OK");
  EXPECT_EQ(summary.headers, "Content-Type: text/plain\r\n");

  // A summary is a snapshot: the one above still says "OK", so the new error needs a fresh call.
  response.error = HttpError::DnsResolve;
  EXPECT_EQ(response.getSummary().error, "DnsResolve");
  EXPECT_TRUE(HttpResponse(nullptr).getSummary().url.empty());
}

TEST(HttpResponseImpl, LinksAndUnlinksItsRequest) {
  auto request = makeRequest("https://a.example/");
  // A weak pointer lets the test see when the request dies without keeping it alive itself.
  std::weak_ptr<HttpRequest> watch = request;
  {
    auto impl = std::make_unique<HttpResponseImpl>(request.get());
    EXPECT_EQ(request->response, impl.get());
    EXPECT_EQ(impl->request, request.get());
    EXPECT_EQ(impl->requestRef, request);
    EXPECT_EQ(impl->status, -1);
    EXPECT_EQ(impl->minCacheCheckVersion, -1);
    EXPECT_EQ(impl->error, HttpError::Unknown);
    EXPECT_FALSE(static_cast<bool>(impl->callback));

    // The response keeps the request alive on its own.
    request.reset();
    // requestRef inside the response is now the only strong reference, so an expired watch here
    // would mean that the constructor did not take ownership.
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(watch.lock()->response, impl.get());
  }
  EXPECT_TRUE(watch.expired()) << "released with the response";
}

TEST(HttpResponseImpl, DestructorUnlinksThenReleasesRequestThenCallback) {
  auto request = makeRequest("https://a.example/");
  bool linkClearedWhenRequestWent = false;
  request->responseClearedAtDestruction = &linkClearedWhenRequestWent;

  // Destroyed with the callback; notes whether the request had gone before.
  auto requestGoneFirst = std::make_shared<bool>(false);
  // Holds the request weakly, since a strong reference captured in the callback would keep the
  // request alive and defeat the check.
  struct Recorder {
    std::weak_ptr<HttpRequest> request;
    std::shared_ptr<bool> requestGoneFirst;
    // The temporary handed to make_shared runs this destructor as well. The request is still alive
    // then, so it writes false, and the later write by the callback's own Recorder decides the
    // result.
    ~Recorder() {
      if (requestGoneFirst) *requestGoneFirst = request.expired();
    }
  };
  {
    auto impl = std::make_unique<HttpResponseImpl>(request.get());
    auto recorder = std::make_shared<Recorder>(Recorder{request, requestGoneFirst});
    impl->callback = [recorder](HttpError, HttpResponse&) {};
    // Leaves the callback's capture as the last owner, so the Recorder dies exactly when the
    // callback is cleared.
    recorder.reset();
    request.reset();  // the response holds the last reference
  }
  EXPECT_TRUE(linkClearedWhenRequestWent) << "the request never sees a dangling response";
  EXPECT_TRUE(*requestGoneFirst) << "the request goes before the callback";
}

TEST(HttpResponseImpl, ResetAlsoResetsTheCacheCheckVersion) {
  auto request = makeRequest("https://a.example/");
  HttpResponseImpl impl(request.get());
  impl.minCacheCheckVersion = 3;
  impl.status = 200;
  // Set to show the limit of reset: this count must survive, while minCacheCheckVersion goes from
  // 3 back to -1.
  impl.csrfRetries = 1;
  HttpResponse& base = impl;
  base.reset();  // through the base, as start does
  EXPECT_EQ(impl.minCacheCheckVersion, -1);
  EXPECT_EQ(impl.status, -1);
  EXPECT_EQ(impl.csrfRetries, 1);
}

TEST(HttpResponseImpl, UnownedRequestThrowsBadWeakPtr) {
  QuietRequest unowned;
  // shared_from_this throws while the members are being initialized, before the constructor body
  // writes the link. The destructor does not run for a half-built object either, so the request
  // stays as it was.
  EXPECT_THROW(HttpResponseImpl impl(&unowned), std::bad_weak_ptr);
  EXPECT_EQ(unowned.response, nullptr) << "a failed construction leaves no link";
}

TEST(HttpResponseImpl, AnOlderResponseLeavesANewerLinkAlone) {
  auto request = makeRequest("https://a.example/");
  auto first = std::make_unique<HttpResponseImpl>(request.get());
  // The second constructor overwrites the link, so the first response is no longer the one its
  // request points at.
  auto second = std::make_unique<HttpResponseImpl>(request.get());
  EXPECT_EQ(request->response, second.get());
  // The destructor compares the link with its own address, finds the second response there and
  // leaves it. Without that comparison the request would lose its current response.
  first.reset();
  EXPECT_EQ(request->response, second.get());
  second.reset();
  EXPECT_EQ(request->response, nullptr);
}

TEST(HttpResponseImpl, DroppedOwningReferenceIsNotTouched) {
  // When requestRef has been given away and the request is gone, the
  // response must not write into the freed request.
  // Its own allocation, apart from the control block, so that the memory
  // is freed with the request.
  std::shared_ptr<QuietRequest> request(new QuietRequest());
  auto impl = std::make_unique<HttpResponseImpl>(request.get());
  // From here on the response has only its weak reference. Once the request is gone, lock returns
  // null and the destructor stops before it reads requestLink_, which would point into freed
  // memory.
  impl->requestRef.reset();
  request.reset();  // the request is destroyed here
  impl.reset();     // and the response must not reach into it (ASan)
  SUCCEED();
}

TEST(HttpResponseImpl, CloneIsAPlainResponseWithTheRequestPointer) {
  auto request = makeRequest("https://a.example/");
  auto impl = std::make_shared<HttpResponseImpl>(request.get());
  impl->status = 503;
  impl->callback = [](HttpError, HttpResponse&) {};
  std::shared_ptr<HttpResponse> copy = impl->clone();
  // clone creates the base type, so the cast back fails. The copy therefore has no destructor code
  // that could clear the link, as the last check confirms after the copy is dropped.
  EXPECT_EQ(dynamic_cast<HttpResponseImpl*>(copy.get()), nullptr);
  EXPECT_EQ(copy->request, request.get());
  EXPECT_EQ(copy->status, 503);
  EXPECT_EQ(request->response, impl.get()) << "a copy does not take the link";
  copy.reset();
  EXPECT_EQ(request->response, impl.get());
}

TEST(HttpResponseImpl, CallbackReceivesTheResponse) {
  auto request = makeRequest("https://a.example/");
  auto impl = std::make_shared<HttpResponseImpl>(request.get());
  HttpError seenError = HttpError::Unknown;
  std::shared_ptr<HttpResponse> seen;
  impl->callback = [&](HttpError error, HttpResponse& response) {
    seenError = error;
    // Works because a shared pointer owns the response; this is how a callback can keep it beyond
    // the call.
    seen = response.shared_from_this();
  };
  impl->error = HttpError::OK;
  // Moved into a local first, so the function that runs does not live inside the response it is
  // given.
  HttpCompletionCallback callback = std::move(impl->callback);
  callback(impl->error, *impl);
  EXPECT_EQ(seenError, HttpError::OK);
  EXPECT_EQ(seen, impl);
}

}  // namespace
}  // namespace ZVT
