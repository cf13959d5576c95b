#include "installer/platform_error.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace {

// A readable text for each URL-loading code this system produces.
const char* urlErrorText(long code) {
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

long urlErrorCodeForCurlCode(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_ABORTED_BY_CALLBACK:
      return UrlErrorCode::kCancelled;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Every transfer allows https alone, for itself and its redirects.
      return UrlErrorCode::kAppTransportSecurityRequiresSecureConnection;
    case CURLE_URL_MALFORMAT:
      return UrlErrorCode::kBadUrl;
    case CURLE_OPERATION_TIMEDOUT:
      return UrlErrorCode::kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return UrlErrorCode::kCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return UrlErrorCode::kCannotConnectToHost;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return UrlErrorCode::kNetworkConnectionLost;
    case CURLE_TOO_MANY_REDIRECTS:
      return UrlErrorCode::kHttpTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_RANGE_ERROR:
      return UrlErrorCode::kBadServerResponse;
    case CURLE_BAD_CONTENT_ENCODING:
      return UrlErrorCode::kCannotDecodeContentData;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return UrlErrorCode::kServerCertificateUntrusted;
    case CURLE_WRITE_ERROR:
      return UrlErrorCode::kCannotWriteToFile;
    default:
      return UrlErrorCode::kUnknown;
  }
}

PlatformError PlatformError::fromCurlCode(int curlCode, const std::string& curlMessage,
                                          const std::string& failingUrl) {
  const long code = urlErrorCodeForCurlCode(curlCode);
  std::string description = urlErrorText(code);
  if (!curlMessage.empty()) description += " (" + curlMessage + ")";
  UserInfo info{{kLocalizedDescriptionKey, std::move(description)}};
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
      return fromErrno(error);
  }
  std::string description = std::strerror(error);
  if (!path.empty()) description += ": " + path;
  return PlatformError(kCocoaErrorDomain, code, {{kLocalizedDescriptionKey, description}});
}

std::string PlatformError::localizedDescription() const {
  const auto found = userInfo_.find(kLocalizedDescriptionKey);
  if (found != userInfo_.end()) return found->second;
  if (domain_ == kUrlErrorDomain && code_ != UrlErrorCode::kUnknown) return urlErrorText(code_);
  return fmt::format("The operation couldn't be completed. ({} error {}.)", domain_, code_);
}

std::string PlatformError::describe() const {
  return fmt::format("[{}] Domain={} Message={}", code_, domain_, localizedDescription());
}
