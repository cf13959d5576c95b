/*
 * Pins the texts that the error layer hands to logs and callers, together with the numbers behind
 * them. Enumerators are mostly reached by casting integers, so a renumbered value fails here as
 * well as a renamed one. The exception tests then follow a status, a message and a body from the
 * constructor to the catch site, including the cases where text or body is absent.
 */
#include "net/http/request/http_error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace ZVT {
namespace {

TEST(HttpErrorNames, EveryValueHasItsName) {
  // Written as plain numbers, so reordering the enumeration breaks a row even if the names move
  // along with it.
  const std::pair<int32_t, std::string_view> cases[] = {
      {0, "OK"},
      {1, "InvalidUrl"},
      {2, "DnsResolve"},
      {3, "ConnectFail"},
      {4, "OutOfMemory"},
      {5, "Timedout"},
      {6, "TooManyRedirects"},
      {7, "InvalidRedirect"},
      {8, "NetFail"},
      {9, "Aborted"},
      {10, "SslConnectFail"},
      {11, "TlsVerificationFail"},
      {12, "Unknown"},
      {13, "ConnectionClosed"},
      {14, "ServerProtocolError"},
      {15, "CreatorEnvironmentsNotSupportedByService"},
      {16, "InactivityTimeout"},
      {17, "TooManyOutstandingRequests"},
      {18, "InvalidRangeResponse"},
      {19, "BodyTooLarge"},
      // Outside the table, negative ones included.
      {20, "Unknown"},
      {1000, "Unknown"},
      {-1, "Unknown"},
      {INT32_MIN, "Unknown"},
  };
  for (const auto& [value, name] : cases) {
    // The cast is well defined even for INT32_MIN, since the enumeration has int32_t as its fixed
    // underlying type. The number is streamed because a failed comparison of names would not show
    // which value was tried.
    EXPECT_EQ(toString(static_cast<HttpError>(value)), name) << value;
  }
}

TEST(HttpErrorNames, SmallEnumerations) {
  EXPECT_EQ(toString(HttpStreamingMode::Indefinite), "Indefinite");
  EXPECT_EQ(toString(HttpStreamingMode::Finite), "Finite");
  EXPECT_EQ(toString(HttpStreamingMode::NoStreaming), "NoStreaming");
  // 3 is the first value past the last enumerator, so it has to leave the switch and reach the
  // fallback.
  EXPECT_EQ(toString(static_cast<HttpStreamingMode>(3)), "Unknown");

  EXPECT_EQ(toString(HttpConnectionReuse::CachedOrNonCurl), "CachedOrNonCurl");
  EXPECT_EQ(toString(HttpConnectionReuse::ReusedConnection), "ReusedConnection");
  EXPECT_EQ(toString(HttpConnectionReuse::NewConnection), "NewConnection");
  EXPECT_EQ(toString(static_cast<HttpConnectionReuse>(2)), "Unknown");
  EXPECT_EQ(toString(static_cast<HttpConnectionReuse>(-2)), "Unknown");

  EXPECT_EQ(toString(HttpNetworkChangeReason::None), "None");
  EXPECT_EQ(toString(HttpNetworkChangeReason::RakNetDisconnect), "RakNetDisconnect");
  EXPECT_EQ(toString(HttpNetworkChangeReason::ConnectivitySignal), "ConnectivitySignal");
  EXPECT_EQ(toString(static_cast<HttpNetworkChangeReason>(2)), "Unknown");
}

TEST(HttpErrorNames, VersionCodes) {
  // Numbers between the named versions, such as 12 and 21, must give "err" and not be rounded to a
  // neighbour.
  const std::pair<int32_t, std::string_view> cases[] = {
      {0, "unk"},    {10, "1"},  {11, "1.1"}, {20, "2"},   {30, "3"},
      {31, "3Only"}, {1, "err"}, {12, "err"}, {21, "err"}, {-1, "err"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(toString(static_cast<HttpVersionCode>(value)), name) << value;
  }
  EXPECT_FALSE(isHttp2OrLater(HttpVersionCode::Http1_1));
  EXPECT_FALSE(isHttp2OrLater(0));
  // The limit is 20 exactly: 19 is the highest number that still counts as older. Both the integer
  // and the enumeration overload are exercised here.
  EXPECT_FALSE(isHttp2OrLater(19));
  EXPECT_TRUE(isHttp2OrLater(HttpVersionCode::Http2));
  EXPECT_TRUE(isHttp2OrLater(HttpVersionCode::Http3Only));
}

TEST(HttpStatusReason, KnownAndUnknownCodes) {
  // The rows cover the ways a binary search can go wrong: both ends of the table, gaps inside it
  // such as 418 and 509, and values beyond either end up to the limits of int32_t.
  const std::pair<int32_t, std::string_view> cases[] = {
      {100, "Continue"},  // first entry
      {200, "OK"},
      {226, "IM Used"},
      {304, "Not Modified"},
      {404, "Not Found"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {511, "Network Authentication Required"},  // last entry
      // Not in the table: between entries, below the first, past the last.
      {418, "Unknown Message"},
      {0, "Unknown Message"},
      {-1, "Unknown Message"},
      {99, "Unknown Message"},
      {209, "Unknown Message"},
      {509, "Unknown Message"},
      {512, "Unknown Message"},
      {INT32_MAX, "Unknown Message"},
      {INT32_MIN, "Unknown Message"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(Http::statusReasonText(code), text) << code;
  }
  // "Unknown Message" has 15 characters; the size check would expose a view that also counted the
  // terminating NUL.
  EXPECT_EQ(Http::statusReasonText(418).size(), 15u);
}

TEST(HttpStatusError, Messages) {
  struct Case {
    int32_t status;
    std::string text;
    std::string message;
  };
  // Only 0 gets the "unknown error" wording. A negative status is printed as a plain number, so -1
  // gives "HTTP -1".
  const Case cases[] = {
      {0, "", "HTTP unknown error"},
      {0, "no answer", "HTTP unknown error (no answer)"},
      {404, "", "HTTP 404"},
      {500, "Internal Server Error", "HTTP 500 (Internal Server Error)"},
      {-1, "", "HTTP -1"},
      // The text is copied as it stands, format characters included.
      {503, "%s %d {}", "HTTP 503 (%s %d {})"},
  };
  for (const Case& c : cases) {
    const http_status_error withText(c.status, c.text);
    EXPECT_STREQ(withText.what(), c.message.c_str());
    EXPECT_EQ(withText.status, c.status);
    // No buffer was passed, yet body must point at a real, empty one. The assertion stops the test
    // before the next line would dereference null.
    ASSERT_NE(withText.body, nullptr);
    EXPECT_EQ(withText.body->size(), 0u);
  }
  const http_status_error bare(0);
  EXPECT_STREQ(bare.what(), "HTTP unknown error");
  // Compares pointers, not contents: the exception has to share the one empty buffer instead of
  // making its own.
  EXPECT_EQ(bare.body, ReadOnlySharedBuffer::emptyBuffer());
  // The temporary exception lives until the end of the full expression, so the pointer from what()
  // is still valid during the comparison.
  EXPECT_STREQ(http_status_error(403).what(), "HTTP 403");
}

TEST(HttpStatusError, CarriesTheBodyToTheCatcher) {
  auto body = ReadOnlySharedBuffer::fromString(std::string("{\"errors\":[]}"));
  // Remembered before the move, because body no longer points at the buffer afterwards.
  const ReadOnlySharedBuffer* raw = body.get();
  try {
    throw http_status_error(429, "Too Many Requests", std::move(body));
  } catch (const std::runtime_error& caught) {
    EXPECT_STREQ(caught.what(), "HTTP 429 (Too Many Requests)");
    // The handler catches the base class by reference, which keeps the whole object; catching by
    // value would slice off status and body. If the type were wrong, this cast would throw and
    // fail the test.
    const auto& error = dynamic_cast<const http_status_error&>(caught);
    EXPECT_EQ(error.status, 429);
    EXPECT_EQ(error.body.get(), raw) << "moved, not copied";
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(error.body), "{\"errors\":[]}");
  }
  // The constructor took over the caller's reference, so the local pointer is left null.
  EXPECT_EQ(body, nullptr);

  // An absent buffer leaves the catcher a readable empty body.
  const http_status_error noBody(500, "", nullptr);
  EXPECT_STREQ(noBody.what(), "HTTP 500");
  ASSERT_NE(noBody.body, nullptr);
  EXPECT_EQ(noBody.body->size(), 0u);
}

}  // namespace
}  // namespace ZVT
