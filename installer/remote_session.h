// The installer's own network requests: settings, client version, content
// length, token redemption, the self-update and the client download. They
// go through one RemoteSession, apart from the HTTP client of the base
// library (whose telemetry has its own path), on URL sessions
// (installer/url_session.h) of requests and answers
// (installer/url_request.h).
//
//   - RemoteResponseHandler: the six callbacks the installation flow gets,
//     on the session's thread.
//   - RemoteRequest: builds requests and logs failed tasks.
//   - RemoteSession: synchronous fetches of data and JSON with the retry
//     rule, and foreground and background downloads.
//
// Downloads are removed once the handler's didFinishDownloadingTo returns,
// unless it moved them; what runs that ended left and no run will go on
// with is removed by removeLeftoverDownloads.
//
// A download answered with a status outside 200..299 never becomes a
// finished file: 403 reaches the handler as error -1000 (the flow then
// tries its fallback path), every other status as -1011.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/data/json_document.h"
#include "installer/platform_error.h"
#include "installer/url_request.h"
#include "installer/url_session.h"

// The six callbacks, each a no-op unless the handler implements it. They
// arrive on the session's thread; a handler that touches the interface
// hops to the interface's thread itself.
class RemoteResponseHandler {
 public:
  virtual ~RemoteResponseHandler() = default;

  // A delegate-driven data task received its answer's headers.
  virtual void didReceiveResponse(const std::shared_ptr<const HttpUrlResponse>& /*response*/,
                                  const SessionTaskPtr& /*dataTask*/) {}
  // A delegate-driven data task received a piece of its body.
  virtual void didReceiveData(std::string_view /*data*/, const SessionTaskPtr& /*dataTask*/) {}
  // A task ended with an error, or a download was answered with a status
  // outside 200..299 (-1000 for 403, -1011 otherwise).
  virtual void didHaveError(const PlatformError& /*error*/, const SessionTaskPtr& /*task*/) {}
  // A download finished; the file at `location` is removed when this
  // returns unless the handler moved it.
  virtual void didFinishDownloadingTo(const std::string& /*location*/,
                                      const SessionTaskPtr& /*downloadTask*/) {}
  // Download progress: bytes written now, so far (a resumed part's bytes
  // included), and expected in all (-1 when unknown).
  virtual void didWrite(int64_t /*bytesWritten*/, int64_t /*totalBytesWritten*/,
                        int64_t /*totalBytesExpectedToWrite*/,
                        const SessionTaskPtr& /*downloadTask*/) {}
  // The address of the server the task's transfer talked to.
  virtual void didReceiveIPAddress(const std::string& /*address*/, const SessionTaskPtr& /*task*/) {
  }
};

class RemoteRequest {
 public:
  RemoteRequest() = delete;

  // A request for `url` with `verb` ("GET" when none) and, when given, the
  // body; null when the verb is not supported.
  static std::shared_ptr<UrlRequest> createDataRequest(const std::string& url,
                                                       const std::optional<std::string>& verb,
                                                       const std::optional<std::string>& body);
  static std::shared_ptr<UrlRequest> createDownloadRequest(const std::string& url);
  // "GET", "HEAD", "POST" and "PUT", exactly; anything else is logged.
  static bool isHttpMethodSupported(const std::string& verb);
  // Logs a failed task from its current request; verbose adds its headers
  // (secret values shown as "<redacted>") and its body's length.
  static void logError(const std::optional<PlatformError>& error, const SessionTask& task,
                       bool verbose);
};

class RemoteSession : public UrlSessionDelegate,
                      public std::enable_shared_from_this<RemoteSession> {
 public:
  enum SessionType : unsigned long { kDefault = 0, kBackground = 1, kEphemeral = 2 };
  static constexpr const char* kBackgroundSessionIdentifier = "com.zorvat.background.download";

  // The synchronous request's answer.
  struct Result {
    std::string data;
    std::shared_ptr<const HttpUrlResponse> response;
    std::optional<PlatformError> error;
  };

  // "Default", "Background", "Ephemeral"; none for 3 or more.
  static std::optional<std::string> getSessionTypeName(unsigned long type);
  // A session of the kind whose requests carry `userAgent`; its folders go
  // under `workingFolder` (the installer's working folder when empty).
  // Null, after a log line, for an unknown kind.
  static std::shared_ptr<RemoteSession> newRemoteSession(const std::string& userAgent,
                                                         unsigned long type,
                                                         const std::string& workingFolder = "");
  ~RemoteSession() override;

  std::shared_ptr<RemoteResponseHandler> responseHandler() const;
  void setResponseHandler(const std::shared_ptr<RemoteResponseHandler>& handler);
  std::shared_ptr<UrlSession> foregroundSession() const;
  void setForegroundSession(std::shared_ptr<UrlSession> session);
  std::shared_ptr<UrlSession> backgroundSession() const;
  void setBackgroundSession(std::shared_ptr<UrlSession> session);

  // The background download session ("com.zorvat.background.download",
  // this session's User-Agent), made on the first call.
  std::shared_ptr<UrlSession> getBackgroundSession();

  SessionTaskPtr startDownload(const std::string& url, const std::string& description);
  // On the current background session; call getBackgroundSession first.
  SessionTaskPtr startDownloadInBackground(const std::string& url, const std::string& description);
  SessionTaskPtr startDataRequest(const std::string& url, const std::optional<std::string>& verb,
                                  const std::optional<std::string>& body,
                                  const std::string& description);

  // Blocks until the download ends. The file then lies in the session's
  // private folder, the caller's to move or remove (the folder goes when
  // the invalidated session's thread ends). None on failure; the error (or
  // none) is always handed back when asked for.
  std::optional<std::string> synchronousDownload(const std::string& url,
                                                 std::optional<PlatformError>* errorOut);

  // The request's body, tried up to four times (three retries) while a
  // transfer fails. A POST is tried again only when nothing of it was sent,
  // so a one-time token is never redeemed twice. HTTP statuses are answers,
  // not failures. Never call these on the session's own thread.
  std::string synchronousRequest(const std::shared_ptr<const UrlRequest>& request,
                                 std::shared_ptr<const HttpUrlResponse>* response,
                                 std::optional<PlatformError>* error);
  std::string synchronousRequestWithRetries(const std::shared_ptr<const UrlRequest>& request,
                                            std::shared_ptr<const HttpUrlResponse>* response,
                                            unsigned retryCount,
                                            std::optional<PlatformError>* error);

  // The fetch request: the verb's request with the extra headers added, the
  // cache policy, and the time-out when its whole seconds are above 0 (so
  // 0.5 keeps the default). Null for an unsupported verb.
  static std::shared_ptr<UrlRequest> buildFetchRequest(const std::string& url, int cachePolicy,
                                                       double timeout,
                                                       const std::optional<std::string>& verb,
                                                       const std::optional<std::string>& body,
                                                       const UrlRequest::Headers& addHeaders);

  // The body (also when there was an error, then logged and handed back);
  // empty and nothing sent for an unsupported verb.
  std::string synchronousFetchData(const std::string& url, int cachePolicy, double timeout,
                                   const std::optional<std::string>& verb,
                                   const std::optional<std::string>& body,
                                   const UrlRequest::Headers& addHeaders,
                                   std::optional<PlatformError>* errorOut);
  std::string synchronousFetchData(const std::string& url, int cachePolicy, double timeout,
                                   std::optional<PlatformError>* errorOut);
  std::string synchronousFetchData(const std::string& url);

  // The parsed object or array; none on a failed fetch (nothing is parsed
  // then) or a body that is no JSON object or array (the parse error, in
  // the file domain as 3840, is handed back).
  std::unique_ptr<ZVT::json::Document> synchronousFetchJson(const std::string& url, int cachePolicy,
                                                            double timeout,
                                                            const std::optional<std::string>& verb,
                                                            const std::optional<std::string>& body,
                                                            std::optional<PlatformError>* errorOut);
  std::unique_ptr<ZVT::json::Document> synchronousFetchJson(const std::string& url, int cachePolicy,
                                                            double timeout,
                                                            std::optional<PlatformError>* errorOut);
  std::unique_ptr<ZVT::json::Document> synchronousFetchJson(const std::string& url);

  // The status rule of downloads: a response outside 200..299 reaches the
  // handler as didHaveError (-1000 for 403, -1011 otherwise); true when it
  // fired.
  bool httpUrlResponseHasError(const SessionTaskPtr& task);

  // Removes what ended runs left of their downloads in this session's
  // working folder: the private folders whose session is gone (a session
  // holds a lock in its folder while it lives), with the downloads in
  // them, and the background session's parts (with their validators) of
  // answers from URLs that end in `urlSuffix`, one product's archives, but
  // the part of `keepDescription`, which stays. Parts whose validators are
  // gone cannot go on and are removed too. Answers the bytes of the kept
  // part that a background download of `keepUrl` goes on from (0 when it
  // would start over).
  int64_t removeLeftoverDownloads(const std::string& keepDescription, const std::string& keepUrl,
                                  const std::string& urlSuffix);

  // Cancels the foreground session's tasks and invalidates it; the
  // background session goes on.
  void cancel();
  // Cancels the tasks of every remote session's foreground session and
  // takes no new ones: a synchronous request waiting for one ends at once
  // as cancelled.
  static void cancelAllForExit();
  // The end of every remote session of the process as the process ends:
  // cancels each foreground session and waits for their threads, at most
  // `timeoutMs` in all, but never for a thread that waits on the caller
  // (see UrlSession::waitUntilInvalidatedUnless); an ended thread and one
  // that waits on the caller leave no session folder of downloads. A thread
  // still busy at the bound keeps its folder, and the process's end lets go
  // of its lock: the next run's removeLeftoverDownloads removes it.
  static void endAllForExit(int timeoutMs,
                            const std::function<bool(std::thread::id)>& waitsOnCaller);

  // UrlSessionDelegate.
  void dataTaskDidReceiveResponse(const SessionTaskPtr& task,
                                  const std::shared_ptr<const HttpUrlResponse>& response) override;
  void dataTaskDidReceiveData(const SessionTaskPtr& task, std::string_view data) override;
  void taskDidComplete(const SessionTaskPtr& task,
                       const std::optional<PlatformError>& error) override;
  void downloadTaskDidFinishDownloadingTo(const SessionTaskPtr& task,
                                          const std::string& location) override;
  void downloadTaskDidWriteData(const SessionTaskPtr& task, int64_t bytesWritten,
                                int64_t totalBytesWritten,
                                int64_t totalBytesExpectedToWrite) override;
  void taskDidFinishCollectingMetrics(const SessionTaskPtr& task,
                                      const std::string& remoteAddress) override;

 private:
  explicit RemoteSession(std::string workingFolder);
  static std::shared_ptr<UrlSession> makeSession(const std::shared_ptr<RemoteSession>& delegate,
                                                 unsigned long type, const std::string& identifier,
                                                 const std::string& userAgent,
                                                 const std::string& workingFolder);

  const std::string workingFolder_;
  mutable std::mutex mutex_;
  std::weak_ptr<RemoteResponseHandler> responseHandler_;
  std::shared_ptr<UrlSession> foregroundSession_;
  std::shared_ptr<UrlSession> backgroundSession_;
};
