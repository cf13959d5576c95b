// The installer's own network requests: settings, client version, content
// length, token redemption, the self-update and the client download. They
// go through one RemoteSession, apart from the HTTP client of the base
// library (whose telemetry has its own path).
//
//   - UrlRequest: one request to build and send (URL, method, body, extra
//     headers, cache policy, idle time-out).
//   - HttpUrlResponse: what came back (status, headers, MIME type, text
//     encoding, length).
//   - SessionTask: one data or download task of a session, with its
//     description, its request, its response and its error.
//   - UrlSession: a session's serial queue, the thread "RemoteSession",
//     driving one libcurl multi handle (libcurl is loaded, never linked).
//     Sessions keep no cookies and no cache; every transfer is https alone
//     (redirects included), verified against the CA bundle of the HTTP
//     layer's set-up (the system store while there is none), and ends
//     after its time-out without progress (60 s unless the request says).
//   - RemoteResponseHandler: the six callbacks the installation flow gets,
//     on the session's thread.
//   - RemoteRequest: builds requests and logs failed tasks.
//   - RemoteSession: synchronous fetches of data and JSON with the retry
//     rule, and foreground and background downloads.
//
// Downloads are written to owner-only files in the session's private
// folder (made under the working folder) and removed once the handler's
// didFinishDownloadingTo returns, unless it moved them. A background
// session keeps "<description>.part" files, with the answer's validators
// beside them, in "<working folder>/<identifier>/": a cut transfer goes on
// from where it stopped (Range with If-Range; an answer 200 restarts it) at
// once, at most three times in a row, and a later run goes on from a part
// an earlier one left. What runs that ended left and no run will go on
// with is removed by removeLeftoverDownloads.
//
// A download answered with a status outside 200..299 never becomes a
// finished file: 403 reaches the handler as error -1000 (the flow then
// tries its fallback path), every other status as -1011.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/data/json_document.h"
#include "installer/platform_error.h"

// The idle time-out of a request that sets none, in seconds.
inline constexpr double kDefaultRequestTimeoutSeconds = 60.0;

class UrlRequest {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  explicit UrlRequest(std::string url) : url_(std::move(url)) {}

  const std::string& url() const { return url_; }
  const std::string& httpMethod() const { return method_; }
  void setHttpMethod(std::string method) { method_ = std::move(method); }
  const std::optional<std::string>& httpBody() const { return body_; }
  void setHttpBody(std::optional<std::string> body) { body_ = std::move(body); }

  // Header fields in the order they were first added; names match in any
  // case.
  const Headers& allHttpHeaderFields() const { return headers_; }
  std::optional<std::string> valueForHttpHeaderField(std::string_view name) const;
  // Adds `value` to the field: a field that is there already gets ", "
  // and the value appended.
  void addValue(const std::string& value, const std::string& name);
  // Sets the field to `value` alone.
  void setValue(const std::string& value, const std::string& name);

  // The URL-request cache-policy number, passed through (sessions keep no
  // cache, so every policy loads from the origin).
  int cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(int policy) { cachePolicy_ = policy; }
  // The idle time-out in seconds: the connection must be made, and data
  // must keep coming, within it.
  double timeoutInterval() const { return timeout_; }
  void setTimeoutInterval(double seconds) { timeout_ = seconds; }

 private:
  std::string url_;
  std::string method_ = "GET";
  std::optional<std::string> body_;
  Headers headers_;
  int cachePolicy_ = 0;
  double timeout_ = kDefaultRequestTimeoutSeconds;
};

class HttpUrlResponse {
 public:
  // The URL that answered (after redirects), its status and the headers of
  // the final answer.
  std::string url;
  long statusCode = 0;
  UrlRequest::Headers headers;
  // From Content-Type: "text/html; charset=utf-8" gives "text/html" and
  // "utf-8"; empty when not given.
  std::string mimeType;
  std::string textEncodingName;
  // Content-Length, or -1 when the answer gives none.
  int64_t expectedContentLength = -1;

  std::optional<std::string> valueForHttpHeaderField(std::string_view name) const;
  // "<HttpUrlResponse> { URL: U } { Status Code: S, Headers { ... } }", the
  // URL in its log form and secret header values (cookies, credentials)
  // redacted.
  std::string description() const;
};

class UrlSession;

class SessionTask {
 public:
  enum class Kind { kData, kDownload };
  enum class State { kRunning, kCanceling, kCompleted };

  uint64_t taskIdentifier() const { return identifier_; }
  Kind kind() const { return kind_; }
  std::string taskDescription() const;
  void setTaskDescription(std::string description);
  // The request as it is being sent.
  std::shared_ptr<const UrlRequest> currentRequest() const { return request_; }
  // The answer once its headers are in (null before, and after a failure
  // without one).
  std::shared_ptr<const HttpUrlResponse> response() const;
  std::optional<PlatformError> error() const;
  State state() const;
  // The server's address as the transfer last connected to it ("" until
  // then).
  std::string remoteAddress() const;
  // Whether any of the request went out to the server (the transfer sent
  // its request line), so a repeat might act twice.
  bool sentRequest() const;

  // Ends the task with error -999 (cancelled), unless it has ended.
  void cancel();

  // For the session: a new task (not started).
  SessionTask(uint64_t identifier, Kind kind, std::shared_ptr<const UrlRequest> request,
              std::weak_ptr<UrlSession> session);

 private:
  friend class UrlSession;

  const uint64_t identifier_;
  const Kind kind_;
  const std::shared_ptr<const UrlRequest> request_;
  const std::weak_ptr<UrlSession> session_;
  mutable std::mutex mutex_;
  std::string description_;
  std::shared_ptr<const HttpUrlResponse> response_;
  std::optional<PlatformError> error_;
  State state_ = State::kRunning;
  std::string remoteAddress_;
  bool sentRequest_ = false;
};

using SessionTaskPtr = std::shared_ptr<SessionTask>;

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

// What a session tells its delegate, on the session's thread.
class UrlSessionDelegate {
 public:
  virtual ~UrlSessionDelegate() = default;
  virtual void dataTaskDidReceiveResponse(
      const SessionTaskPtr& task, const std::shared_ptr<const HttpUrlResponse>& response) = 0;
  virtual void dataTaskDidReceiveData(const SessionTaskPtr& task, std::string_view data) = 0;
  virtual void taskDidComplete(const SessionTaskPtr& task,
                               const std::optional<PlatformError>& error) = 0;
  virtual void downloadTaskDidFinishDownloadingTo(const SessionTaskPtr& task,
                                                  const std::string& location) = 0;
  virtual void downloadTaskDidWriteData(const SessionTaskPtr& task, int64_t bytesWritten,
                                        int64_t totalBytesWritten,
                                        int64_t totalBytesExpectedToWrite) = 0;
  virtual void taskDidFinishCollectingMetrics(const SessionTaskPtr& task,
                                              const std::string& remoteAddress) = 0;
};

// A session: its configuration, its private folder, its tasks and the
// thread that runs them.
class UrlSession : public std::enable_shared_from_this<UrlSession> {
 public:
  struct Configuration {
    // The kind's name: "Default", "Background" or "Ephemeral".
    std::string kind;
    // A background session's identifier: the name of its folder of parts.
    std::string identifier;
    bool background = false;
    std::string userAgent;
    // Where the session's folders are made.
    std::string workingFolder;
  };

  // The completion of a task made with one: (body, null location) for data
  // tasks, (empty body, location) for downloads; the response and the
  // error. A download's file is removed when the completion returns.
  using Completion = std::function<void(
      std::string body, const std::optional<std::string>& location,
      std::shared_ptr<const HttpUrlResponse> response, const std::optional<PlatformError>& error)>;

  // A session whose delegate is `delegate` (held weakly: callbacks for a
  // delegate that is gone go nowhere). Starts its thread.
  static std::shared_ptr<UrlSession> create(Configuration configuration,
                                            std::weak_ptr<UrlSessionDelegate> delegate);
  ~UrlSession();
  UrlSession(const UrlSession&) = delete;
  UrlSession& operator=(const UrlSession&) = delete;

  const Configuration& configuration() const { return configuration_; }

  // New tasks, started at once. With a completion, the task's body, file
  // and end go to the completion instead of the delegate (which still gets
  // the metrics). Null once the session is invalidated.
  SessionTaskPtr startDataTask(std::shared_ptr<const UrlRequest> request,
                               Completion completion = nullptr,
                               const std::string& description = std::string());
  SessionTaskPtr startDownloadTask(std::shared_ptr<const UrlRequest> request,
                                   Completion completion = nullptr,
                                   const std::string& description = std::string());

  // The tasks started on this session that have not ended yet, in the
  // order they were started.
  std::vector<SessionTaskPtr> tasks() const;

  // Cancels every task (each ends with -999) and takes no new ones.
  void invalidateAndCancel();
  // Takes no new tasks; the running ones finish, then the thread ends.
  void finishTasksAndInvalidate();
  bool isInvalidated() const { return invalidated_.load(); }
  // Waits at most `timeoutMs` until the thread has ended after an
  // invalidation; true when it has.
  bool waitUntilInvalidated(int timeoutMs);
  // The same wait, for the process's end, given up as soon as
  // `waitsOnCaller` says the session's thread waits on the caller (it can
  // then never end): the session's private folder is removed here instead
  // of by the thread. True when the thread ended.
  bool waitUntilInvalidatedUnless(int timeoutMs,
                                  const std::function<bool(std::thread::id)>& waitsOnCaller);

  // The session's private folder (made on first use; empty when it could
  // not be made, and once the session's thread has ended, which removes
  // it) and a background session's folder of parts.
  std::string privateFolder();
  std::string partsFolder() const;

  // Whether the calling thread is this session's own.
  bool isSessionThread() const;

  struct Impl;

 private:
  friend class SessionTask;
  UrlSession(Configuration configuration, std::weak_ptr<UrlSessionDelegate> delegate);
  SessionTaskPtr start(SessionTask::Kind kind, std::shared_ptr<const UrlRequest> request,
                       Completion completion, const std::string& description);
  void cancelTask(uint64_t identifier);

  const Configuration configuration_;
  std::atomic<bool> invalidated_{false};
  std::shared_ptr<Impl> impl_;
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
