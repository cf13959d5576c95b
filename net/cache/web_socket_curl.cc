#include "net/cache/web_socket_curl.h"

#include "base/data/base64_string.h"
#include "base/data/hash.h"
#include "base/runtime/string_util.h"
#include "net/http/request/header_text.h"

namespace ZVT {

namespace WsUpgrade {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kAnswerEnd = "\r\n\r\n";

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

// A comma-separated token list (RFC 7230 section 7) holds `token`, case
// ignored.
bool listHolds(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = comma == list.npos ? list : list.substr(0, comma);
    if (equalsIgnoreCase(trimAsciiBlanks(StringSlice(item)), StringSlice(token))) return true;
    if (comma == list.npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string httpFormOf(std::string_view url) {
  const size_t first = url.find_first_not_of(" \t");
  if (first == url.npos) return std::string();
  url.remove_prefix(first);
  if (url.starts_with("ws://") || url.starts_with("wss://"))
    return std::string("http").append(url.substr(2));
  return std::string();
}

std::string requestTarget(const Url& url) {
  // An empty path would give "GET  HTTP/1.1", which no server reads.
  std::string target = url.path().empty() ? std::string("/") : url.path();
  if (url.hasQuery()) target.append("?").append(url.query());
  return target;
}

std::string computeAccept(std::string_view key) {
  std::string text(key);
  text.append(kAcceptGuid);
  const std::string digest = Crypto::sha1(text.data(), text.size());
  std::string accept;
  base64EncodeToString(digest.data(), digest.size(), accept);
  return accept;
}

std::string buildRequest(std::string_view target, const HttpRequest::Headers& headers,
                         std::string cookies) {
  std::string text;
  text.reserve(512);
  text.append("GET ").append(target).append(" HTTP/1.1\r\n");
  for (const HttpRequest::Header& header : headers) {
    if (hasLineBreak(header.first) || hasLineBreak(header.second)) continue;
    if (equalsIgnoreCase(StringSlice(header.first), "Cookie")) {
      if (!cookies.empty() && !header.second.empty()) cookies.append("; ");
      cookies.append(header.second);
      continue;
    }
    text.append(header.first).append(": ").append(header.second).append("\r\n");
  }
  if (!cookies.empty() && !hasLineBreak(cookies))
    text.append("Cookie: ").append(cookies).append("\r\n");
  text.append("\r\n");
  return text;
}

Answer readAnswer(std::string_view received, std::string_view key) {
  Answer answer;
  const size_t end = received.find(kAnswerEnd);
  if (end == received.npos) {
    if (received.size() > kMaxAnswerBytes) {
      answer.status = Answer::Status::kFailed;
      answer.failure = "Failed ws recv upgrade";
    }
    return answer;
  }
  answer.length = end + kAnswerEnd.size();
  const std::string_view head = received.substr(0, end + 2);
  const size_t lineEnd = head.find("\r\n");
  const std::string_view status = head.substr(0, lineEnd);
  // The header lines, each with its line break.
  const std::string_view block = head.substr(lineEnd + 2);

  constexpr std::string_view kSwitching = "HTTP/1.1 101";
  // Any reason phrase, none included (RFC 7230 section 3.1.2).
  const bool switching = status.starts_with(kSwitching) &&
                         (status.size() == kSwitching.size() || status[kSwitching.size()] == ' ');
  if (!switching) {
    answer.status = Answer::Status::kFailed;
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    answer.failure =
        std::string(status.starts_with(kVersion) ? status.substr(kVersion.size()) : status);
    return answer;
  }
  const std::string_view upgrade = Http::findHeaderValue(block, "Upgrade");
  bool connectionUpgrade = false;
  for (std::string_view connection : Http::findHeaderValues(block, "Connection"))
    connectionUpgrade = connectionUpgrade || listHolds(connection, "upgrade");
  if (!connectionUpgrade || !equalsIgnoreCase(StringSlice(upgrade), "websocket")) {
    answer.status = Answer::Status::kFailed;
    answer.failure = "Failed ws upgrade";
    return answer;
  }
  const std::string_view accept = Http::findHeaderValue(block, "Sec-WebSocket-Accept");
  if (accept.data() == nullptr || accept != computeAccept(key)) {
    answer.status = Answer::Status::kFailed;
    answer.failure = "Failed ws accept";
    return answer;
  }
  answer.status = Answer::Status::kOpen;
  return answer;
}

}  // namespace WsUpgrade

}  // namespace ZVT
