// The installer's URL sessions, on the transfer engine that net/http shares
// (net/transfer/).
//
//   - SessionTask: one data or download task of a session, with its
//     description, its request, its response and its error.
//   - UrlSessionDelegate: what a session tells its delegate.
//   - UrlSession: a session's serial queue, the thread "RemoteSession",
//     driving one multi loop of the engine (libcurl is loaded, never
//     linked). Sessions keep no cookies and no cache; every transfer is
//     https alone (redirects included), verified against the CA bundle of
//     the HTTP layer's set-up (the system store while there is none), and
//     ends after its time-out without progress (60 s unless the request
//     says).
//
// Downloads are written to owner-only files in the session's private
// folder (made under the working folder) and removed once the delegate's
// downloadTaskDidFinishDownloadingTo returns, unless it moved them. A
// background session keeps "<description>.part" files, with the answer's
// validators beside them, in "<working folder>/<identifier>/": a cut
// transfer goes on from where it stopped (Range with If-Range; an answer
// 200 restarts it) at once, at most three times in a row, and a later run
// goes on from a part an earlier one left (installer/download_parts.h).
//
// A download answered with a status outside 200..299 never becomes a
// finished file: 403 ends it as error -1000, every other status as -1011.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "installer/platform_error.h"
#include "installer/url_request.h"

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

// Statuses 200..299.
bool isSuccessStatus(long status);
// The error of a download answered with `status` outside 200..299: the
// content host's refusal (403) reads as -1000 without user information, so
// that the flow tries its fallback path; every other status as -1011.
PlatformError statusErrorForDownload(long status);
// A cancelled task's error (-999).
PlatformError cancelledError();
