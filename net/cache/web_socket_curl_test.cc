// The WebSocket upgrade's text: the URL forms, the request, and every kind
// of answer a server may give.
#include "net/cache/web_socket_curl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ZVT {
namespace {

using WsUpgrade::Answer;

// RFC 6455 section 1.3's example.
constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr char kAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(WsUpgrade, AcceptIsTheRfcValue) { EXPECT_EQ(WsUpgrade::computeAccept(kKey), kAccept); }

TEST(WsUpgrade, UrlFormsAndRequestTargets) {
  struct Case {
    const char* url;
    const char* httpForm;
  } cases[] = {
      {"ws://h/p", "http://h/p"},
      {"wss://h/p?x=1", "https://h/p?x=1"},
      {" \twss://h:8443/", "https://h:8443/"},
      {"ws:/h/p", ""},
      {"WS://h/p", ""},
      {"https://h/p", ""},
      {"ws:/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WsUpgrade::httpFormOf(c.url), c.httpForm) << c.url;

  struct Target {
    const char* url;
    const char* target;
  } targets[] = {
      {"https://h/p?x=1", "/p?x=1"},
      {"http://h", "/"},
      {"http://h:8080", "/"},
      {"http://h/a/b", "/a/b"},
  };
  for (const Target& t : targets)
    EXPECT_EQ(WsUpgrade::requestTarget(Url(StringSlice(t.url))), t.target) << t.url;
}

TEST(WsUpgrade, RequestCarriesHeadersInOrderAndOneCookieLineLast) {
  const HttpRequest::Headers headers = {{"Host", "h:8080"},
                                        {"Cookie", "a=1"},
                                        {"Upgrade", "websocket"},
                                        {"X-Bad", "v\r\nInjected: 1"},
                                        {"Connection", "Upgrade"}};
  EXPECT_EQ(WsUpgrade::buildRequest("/p?x=1", headers, "b=2"),
            "GET /p?x=1 HTTP/1.1\r\nHost: h:8080\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nCookie: b=2; a=1\r\n\r\n");
  EXPECT_EQ(WsUpgrade::buildRequest("/", {{"Cookie", "a=1"}}, ""),
            "GET / HTTP/1.1\r\nCookie: a=1\r\n\r\n");
  EXPECT_EQ(WsUpgrade::buildRequest("/", {}, ""), "GET / HTTP/1.1\r\n\r\n");
}

std::string answerWith(const std::string& status, const std::string& connection,
                       const std::string& upgrade, const std::string& accept) {
  std::string text = status + "\r\n";
  if (!upgrade.empty()) text += "Upgrade: " + upgrade + "\r\n";
  if (!connection.empty()) text += "Connection: " + connection + "\r\n";
  if (!accept.empty()) text += "Sec-WebSocket-Accept: " + accept + "\r\n";
  return text + "\r\n";
}

TEST(WsUpgrade, AnswersTable) {
  struct Case {
    std::string answer;
    Answer::Status status;
    const char* failure;
  } cases[] = {
      {answerWith("HTTP/1.1 101 Switching Protocols", "Upgrade", "websocket", kAccept),
       Answer::Status::kOpen, ""},
      // Any reason phrase, or none; a token list; case ignored.
      {answerWith("HTTP/1.1 101 Web Socket Protocol Handshake", "keep-alive, Upgrade", "WebSocket",
                  kAccept),
       Answer::Status::kOpen, ""},
      {answerWith("HTTP/1.1 101", "upgrade", "websocket", kAccept), Answer::Status::kOpen, ""},
      {answerWith("HTTP/1.1 101 Switching Protocols", "keep-alive", "websocket", kAccept),
       Answer::Status::kFailed, "Failed ws upgrade"},
      {answerWith("HTTP/1.1 101 Switching Protocols", "Upgrade", "h2c", kAccept),
       Answer::Status::kFailed, "Failed ws upgrade"},
      {answerWith("HTTP/1.1 101 Switching Protocols", "", "websocket", kAccept),
       Answer::Status::kFailed, "Failed ws upgrade"},
      {answerWith("HTTP/1.1 101 Switching Protocols", "Upgrade", "websocket", "AAAA"),
       Answer::Status::kFailed, "Failed ws accept"},
      {answerWith("HTTP/1.1 101 Switching Protocols", "Upgrade", "websocket", ""),
       Answer::Status::kFailed, "Failed ws accept"},
      {answerWith("HTTP/1.1 404 Not Found", "", "", ""), Answer::Status::kFailed, "404 Not Found"},
      {answerWith("HTTP/1.1 1010 Odd", "Upgrade", "websocket", kAccept), Answer::Status::kFailed,
       "1010 Odd"},
      {answerWith("HTTP/1.0 101 Switching Protocols", "Upgrade", "websocket", kAccept),
       Answer::Status::kFailed, "HTTP/1.0 101 Switching Protocols"},
      {"garbage\r\n\r\n", Answer::Status::kFailed, "garbage"},
      // No status to show: the failure still says what it is.
      {"\r\n\r\n", Answer::Status::kFailed, "Failed ws upgrade"},
      {"HTTP/1.1 \r\nUpgrade: websocket\r\n\r\n", Answer::Status::kFailed, "Failed ws upgrade"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", Answer::Status::kIncomplete,
       ""},
  };
  for (const Case& c : cases) {
    const Answer answer = WsUpgrade::readAnswer(c.answer, kKey);
    EXPECT_EQ(answer.status, c.status) << c.answer;
    EXPECT_EQ(answer.failure, c.failure) << c.answer;
    if (c.status != Answer::Status::kIncomplete) {
      EXPECT_EQ(answer.length, c.answer.size());
    }
  }
}

TEST(WsUpgrade, FramesAfterTheAnswerAreLeftForTheFraming) {
  const std::string head =
      answerWith("HTTP/1.1 101 Switching Protocols", "Upgrade", "websocket", kAccept);
  const Answer answer = WsUpgrade::readAnswer(head + "\x81\x02hi", kKey);
  EXPECT_EQ(answer.status, Answer::Status::kOpen);
  EXPECT_EQ(answer.length, head.size());
}

TEST(WsUpgrade, AnAnswerWithoutEndIsRefusedOnlyPastItsBound) {
  const std::string start = "HTTP/1.1 101 Switching Protocols\r\nX-Pad: ";
  std::string at = start + std::string(WsUpgrade::kMaxAnswerBytes - start.size(), 'a');
  ASSERT_EQ(at.size(), 64000u);
  EXPECT_EQ(WsUpgrade::readAnswer(at, kKey).status, Answer::Status::kIncomplete);
  at += 'a';
  const Answer past = WsUpgrade::readAnswer(at, kKey);
  EXPECT_EQ(past.status, Answer::Status::kFailed);
  EXPECT_EQ(past.failure, "Failed ws recv upgrade");
}

}  // namespace
}  // namespace ZVT
