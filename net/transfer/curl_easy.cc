/*
 * Prepares libcurl easy handles and turns what comes back from them into types a driver can act
 * on. applyEasyOptions and attachSink configure a handle before its transfer runs, and both stop
 * at the first option the library refuses. During the transfer the two callbacks pass head lines
 * and body bytes to the Sink stored on the handle, and parseHeaderLine can read each head line.
 * Afterwards classifyResult and isCut judge the result code, while redactedErrorText prepares the
 * error buffer for logging.
 */
#include "net/transfer/curl_easy.h"

#include <cstdlib>
#include <cstring>

#include "base/runtime/redaction_mark.h"
#include "base/runtime/string_util.h"

namespace ZVT::Transfer {

// Several codes can share a class: a short body (CURLE_PARTIAL_FILE) and an empty answer
// (CURLE_GOT_NOTHING) both give kClosedEarly. A code without a case here, such as
// CURLE_FAILED_INIT, becomes kOther.
Failure classifyResult(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return Failure::kNone;
    case CURLE_ABORTED_BY_CALLBACK:
      return Failure::kAborted;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Failure::kUnsupportedProtocol;
    case CURLE_URL_MALFORMAT:
      return Failure::kMalformedUrl;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Failure::kHostNotFound;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::kProxyNotFound;
    case CURLE_COULDNT_CONNECT:
      return Failure::kConnectFailed;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return Failure::kSendReceive;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return Failure::kClosedEarly;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Failure::kHttp2;
    case CURLE_TOO_MANY_REDIRECTS:
      return Failure::kTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
      return Failure::kWeirdReply;
    case CURLE_RANGE_ERROR:
      return Failure::kRangeRefused;
    case CURLE_BAD_CONTENT_ENCODING:
      return Failure::kBadContentEncoding;
    case CURLE_SSL_CONNECT_ERROR:
      return Failure::kTlsConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
      return Failure::kTlsVerify;
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Failure::kTlsSetup;
    case CURLE_WRITE_ERROR:
      return Failure::kWriteRefused;
    case CURLE_OUT_OF_MEMORY:
      return Failure::kOutOfMemory;
    default:
      return Failure::kOther;
  }
}

bool isCut(Failure failure) {
  switch (failure) {
    case Failure::kSendReceive:
    case Failure::kClosedEarly:
    case Failure::kHttp2:
    case Failure::kTimedOut:
      return true;
    default:
      return false;
  }
}

std::string redactedErrorText(const char* buffer, std::string_view url) {
  std::string text =
      buffer != nullptr ? std::string(buffer, strnlen(buffer, CURL_ERROR_SIZE)) : std::string();
  // The query ends where the fragment starts; a query of nothing is no
  // secret.
  const size_t question = url.find('?');
  if (question == std::string_view::npos) return text;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  // An empty string is found at every position, so the loop below would scatter marks through the
  // text.
  if (query.empty()) return text;
  constexpr std::string_view kMark = kRedactionMark;
  // The search resumes behind the inserted mark; from the same position, a query that is itself
  // part of the mark would be replaced without end.
  for (size_t at = text.find(query); at != std::string::npos;
       at = text.find(query, at + kMark.size()))
    text.replace(at, query.size(), kMark);
  return text;
}

CURLcode applyEasyOptions(const platform::CurlLibrary& curl, CURL* easy,
                          const EasyOptions& options) {
  CURLcode failed = CURLE_OK;
  // Keeps the first refusal and turns later calls into no-ops, so the lines below need no checks.
  // libcurl reads numeric options as long, hence 1L and 2L.
  const auto set = [&](CURLoption option, auto value) {
    if (failed == CURLE_OK) failed = curl.easy_setopt(easy, option, value);
  };
  if (options.url != nullptr) set(CURLOPT_URL, options.url);
  if (options.protocols != nullptr) set(CURLOPT_PROTOCOLS_STR, options.protocols);
  if (options.redirectProtocols != nullptr)
    set(CURLOPT_REDIR_PROTOCOLS_STR, options.redirectProtocols);
  set(CURLOPT_NOSIGNAL, 1L);
  if (options.errorBuffer != nullptr) {
    // libcurl keeps this pointer and writes through it later, so the buffer must live as long as
    // the handle may use it. Emptying it first makes a transfer without a message read as empty
    // text.
    options.errorBuffer[0] = 0;
    set(CURLOPT_ERRORBUFFER, options.errorBuffer);
  }
  if (options.userAgent != nullptr) set(CURLOPT_USERAGENT, options.userAgent);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caBundle.empty()) set(CURLOPT_CAINFO, options.caBundle.c_str());
  if (options.connectTimeoutMs >= 0) set(CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
  if (options.totalTimeoutMs >= 0) set(CURLOPT_TIMEOUT_MS, options.totalTimeoutMs);
  if (options.idleSeconds > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, options.idleSeconds);
  }
  return failed;
}

namespace {

// The view covers the library's own buffer and is good only during the call; a sink that needs the
// bytes later must copy them.
size_t headerCallback(char* data, size_t size, size_t count, void* sink) {
  return static_cast<Sink*>(sink)->onHeaderLine(std::string_view(data, size * count));
}

size_t bodyCallback(char* data, size_t size, size_t count, void* sink) {
  return static_cast<Sink*>(sink)->onBodyData(std::string_view(data, size * count));
}

std::string_view trimmed(std::string_view text) {
  const StringSlice slice = trim(StringSlice(text), StringSlice(" \t\r\n"));
  return std::string_view(slice.data(), slice.size());
}

}  // namespace

CURLcode attachSink(const platform::CurlLibrary& curl, CURL* easy, Sink* sink) {
  CURLcode code = curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &headerCallback);
  if (code == CURLE_OK) code = curl.easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(sink));
  if (code == CURLE_OK) code = curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &bodyCallback);
  if (code == CURLE_OK) code = curl.easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(sink));
  return code;
}

HeaderLine parseHeaderLine(std::string_view line) {
  HeaderLine parsed;
  // Tested before the split at a colon, because a reason phrase may contain one.
  if (line.substr(0, 5) == "HTTP/") {
    parsed.kind = HeaderLine::Kind::kStatus;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      // At most three characters after the first space count: "HTTP/2 404" gives 404. The copy
      // supplies the NUL that atol needs.
      const std::string digits(line.substr(space + 1, 3));
      parsed.status = std::atol(digits.c_str());
    }
    return parsed;
  }
  const std::string_view text = trimmed(line);
  if (text.empty()) {
    parsed.kind = HeaderLine::Kind::kEnd;
    return parsed;
  }
  // Only the first colon separates, so ETag:"x:y" keeps "x:y" whole as its value.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return parsed;
  parsed.kind = HeaderLine::Kind::kField;
  parsed.name = trimmed(text.substr(0, colon));
  parsed.value = trimmed(text.substr(colon + 1));
  return parsed;
}

}  // namespace ZVT::Transfer
