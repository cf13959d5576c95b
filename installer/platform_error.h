// PlatformError: an error as the failure panels and the telemetry read it,
// a domain, a code and a dictionary of user information. The domains are
// the ones the panels choose by:
//   - "NSURLErrorDomain": transfers (codes below, from the CURLcode of the
//     transfer or from its HTTP status);
//   - "NSPOSIXErrorDomain": an errno as it stands;
//   - "NSCocoaErrorDomain": file steps (permission 513, no such file 4, out
//     of space 640, JSON that does not parse 3840).
#pragma once

#include <map>
#include <string>

inline constexpr char kUrlErrorDomain[] = "NSURLErrorDomain";
inline constexpr char kPosixErrorDomain[] = "NSPOSIXErrorDomain";
inline constexpr char kCocoaErrorDomain[] = "NSCocoaErrorDomain";

// User-information keys.
inline constexpr char kLocalizedDescriptionKey[] = "NSLocalizedDescription";
inline constexpr char kFailingUrlStringKey[] = "NSErrorFailingURLStringKey";
inline constexpr char kHttpStatusCodeKey[] = "HTTPStatusCode";

// Codes of the URL-loading domain.
namespace UrlErrorCode {
inline constexpr long kUnknown = -1;
inline constexpr long kCancelled = -999;
inline constexpr long kBadUrl = -1000;
inline constexpr long kTimedOut = -1001;
inline constexpr long kCannotFindHost = -1003;
inline constexpr long kCannotConnectToHost = -1004;
inline constexpr long kNetworkConnectionLost = -1005;
inline constexpr long kHttpTooManyRedirects = -1007;
inline constexpr long kBadServerResponse = -1011;
inline constexpr long kCannotDecodeContentData = -1016;
inline constexpr long kAppTransportSecurityRequiresSecureConnection = -1022;
inline constexpr long kServerCertificateUntrusted = -1202;
inline constexpr long kCannotCreateFile = -3000;
inline constexpr long kCannotWriteToFile = -3003;
inline constexpr long kDataLengthExceedsMaximum = -1103;
}  // namespace UrlErrorCode

// Codes of the file domain.
namespace CocoaErrorCode {
inline constexpr long kFileNoSuchFile = 4;
inline constexpr long kFileWriteNoPermission = 513;
inline constexpr long kFileWriteOutOfSpace = 640;
inline constexpr long kPropertyListReadCorrupt = 3840;
}  // namespace CocoaErrorCode

class PlatformError {
 public:
  using UserInfo = std::map<std::string, std::string>;

  PlatformError(std::string domain, long code, UserInfo userInfo = UserInfo());

  // The URL-loading error of a failed transfer: `curlMessage` is libcurl's
  // own text (its error buffer), `failingUrl` the URL in its log form.
  static PlatformError fromCurlCode(int curlCode, const std::string& curlMessage,
                                    const std::string& failingUrl);
  // The POSIX-domain error of an errno.
  static PlatformError fromErrno(int error);
  // The file-domain error of an errno as a file step saw it: EACCES, EPERM
  // and EROFS are 513, ENOENT 4, ENOSPC 640; any other keeps its errno in
  // the POSIX domain.
  static PlatformError fromFileErrno(int error, const std::string& path = std::string());

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  const UserInfo& userInfo() const { return userInfo_; }

  // The user information's description, or "The operation couldn't be
  // completed. (DOMAIN error CODE.)" when it has none.
  std::string localizedDescription() const;
  // "[CODE] Domain=DOMAIN Message=DESCRIPTION", the form of the log lines.
  std::string describe() const;

  bool operator==(const PlatformError& other) const = default;

 private:
  std::string domain_;
  long code_;
  UserInfo userInfo_;
};

// The URL-loading code of a CURLcode `curlCode` (kUnknown for one without a closer
// match). CURLE_ABORTED_BY_CALLBACK reads as a cancellation: a transfer is
// only ever aborted from its callbacks when its task was cancelled.
long urlErrorCodeForCurlCode(int curlCode);
