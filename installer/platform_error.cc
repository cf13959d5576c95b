/*
 * Turns failures of three kinds, libcurl results, plain errno values and errno values from file
 * steps, into one value with a domain, a code and a string dictionary. A curl failure passes
 * through two tables: the first gives the URL-loading code, the second a fixed text for that code,
 * to which libcurl's own message is added. The factories store the readable text in the dictionary
 * when the error is made, so the two readers at the end look it up and build one only for an error
 * made without it.
 */
#include "installer/platform_error.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "net/transfer/curl_easy.h"

namespace {

// A readable text for each URL-loading code this system produces.
const char* urlErrorText(long code) {
  // Codes without a case, kUnknown among them, get the default text, so the result is never null
  // and can go straight into a std::string.
  switch (code) {
    case UrlErrorCode::kCancelled:
      return "cancelled";
    case UrlErrorCode::kBadUrl:
      return "unsupported URL";
    case UrlErrorCode::kTimedOut:
      return "The request timed out.";
    case UrlErrorCode::kCannotFindHost:
      return "A server with the specified hostname could not be found.";
    case UrlErrorCode::kCannotConnectToHost:
      return "Could not connect to the server.";
    case UrlErrorCode::kNetworkConnectionLost:
      return "The network connection was lost.";
    case UrlErrorCode::kHttpTooManyRedirects:
      return "too many HTTP redirects";
    case UrlErrorCode::kBadServerResponse:
      return "The server returned an unexpected response.";
    case UrlErrorCode::kCannotDecodeContentData:
      return "cannot decode raw data";
    case UrlErrorCode::kAppTransportSecurityRequiresSecureConnection:
      return "The resource could not be loaded because only secure (https) connections are "
             "allowed.";
    case UrlErrorCode::kServerCertificateUntrusted:
      return "The certificate for this server is invalid.";
    case UrlErrorCode::kCannotCreateFile:
      return "The download could not create its file.";
    case UrlErrorCode::kCannotWriteToFile:
      return "The download could not write its file.";
    default:
      return "An unknown error occurred.";
  }
}

}  // namespace

PlatformError::PlatformError(std::string domain, long code, UserInfo userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

// Works on the transfer layer's Failure classes and not on raw CURLcodes, so several results share
// one code: a host and a proxy that cannot be found both give -1003. The switch has no default;
// the three classes without a match break out of it to kUnknown, -1.
long urlErrorCodeForCurlCode(int curlCode) {
  using ZVT::Transfer::Failure;
  switch (ZVT::Transfer::classifyResult(static_cast<CURLcode>(curlCode))) {
    case Failure::kAborted:
      return UrlErrorCode::kCancelled;
    case Failure::kUnsupportedProtocol:
      // Every transfer allows https alone, for itself and its redirects.
      return UrlErrorCode::kAppTransportSecurityRequiresSecureConnection;
    case Failure::kMalformedUrl:
      return UrlErrorCode::kBadUrl;
    case Failure::kTimedOut:
      return UrlErrorCode::kTimedOut;
    case Failure::kHostNotFound:
    case Failure::kProxyNotFound:
      return UrlErrorCode::kCannotFindHost;
    case Failure::kConnectFailed:
      return UrlErrorCode::kCannotConnectToHost;
    case Failure::kSendReceive:
    case Failure::kClosedEarly:
    case Failure::kHttp2:
      return UrlErrorCode::kNetworkConnectionLost;
    case Failure::kTooManyRedirects:
      return UrlErrorCode::kHttpTooManyRedirects;
    case Failure::kWeirdReply:
    case Failure::kRangeRefused:
      return UrlErrorCode::kBadServerResponse;
    case Failure::kBadContentEncoding:
      return UrlErrorCode::kCannotDecodeContentData;
    // The three TLS classes share -1202; what tells them apart in a log is libcurl's message,
    // which fromCurlCode appends.
    case Failure::kTlsConnect:
    case Failure::kTlsVerify:
    case Failure::kTlsSetup:
      return UrlErrorCode::kServerCertificateUntrusted;
    case Failure::kWriteRefused:
      return UrlErrorCode::kCannotWriteToFile;
    case Failure::kNone:
    case Failure::kOutOfMemory:
    case Failure::kOther:
      break;
  }
  return UrlErrorCode::kUnknown;
}

PlatformError PlatformError::fromCurlCode(int curlCode, const std::string& curlMessage,
                                          const std::string& failingUrl) {
  const long code = urlErrorCodeForCurlCode(curlCode);
  std::string description = urlErrorText(code);
  // The fixed text comes first and libcurl's follows in brackets: a time-out with the message "no
  // reply" reads "The request timed out. (no reply)". An empty message adds no brackets.
  if (!curlMessage.empty()) description += " (" + curlMessage + ")";
  UserInfo info{{kLocalizedDescriptionKey, std::move(description)}};
  // An empty URL leaves the key out, so a reader that finds the key has a URL to show.
  if (!failingUrl.empty()) info.emplace(kFailingUrlStringKey, failingUrl);
  return PlatformError(kUrlErrorDomain, code, std::move(info));
}

PlatformError PlatformError::fromErrno(int error) {
  return PlatformError(kPosixErrorDomain, error,
                       {{kLocalizedDescriptionKey, std::strerror(error)}});
}

PlatformError PlatformError::fromFileErrno(int error, const std::string& path) {
  long code = 0;
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      code = CocoaErrorCode::kFileWriteNoPermission;
      break;
    case ENOENT:
      code = CocoaErrorCode::kFileNoSuchFile;
      break;
    case ENOSPC:
      code = CocoaErrorCode::kFileWriteOutOfSpace;
      break;
    default:
      // EIO, for example, becomes a POSIX-domain error with strerror's text alone; the path is
      // added only for the values mapped above.
      return fromErrno(error);
  }
  std::string description = std::strerror(error);
  if (!path.empty()) description += ": " + path;
  return PlatformError(kCocoaErrorDomain, code, {{kLocalizedDescriptionKey, description}});
}

std::string PlatformError::localizedDescription() const {
  const auto found = userInfo_.find(kLocalizedDescriptionKey);
  if (found != userInfo_.end()) return found->second;
  // Reached by an error made without a description: the URL domain with kBadUrl alone reads
  // "unsupported URL". kUnknown goes on to the general form, which at least shows the domain and
  // the code.
  if (domain_ == kUrlErrorDomain && code_ != UrlErrorCode::kUnknown) return urlErrorText(code_);
  return fmt::format("The operation couldn't be completed. ({} error {}.)", domain_, code_);
}

std::string PlatformError::describe() const {
  return fmt::format("[{}] Domain={} Message={}", code_, domain_, localizedDescription());
}
