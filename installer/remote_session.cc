/*
 * Runs the installer's HTTP transfers on UrlSession objects in two ways: started tasks, whose
 * events return through the delegate methods at the end and go on to a weakly held handler, and
 * synchronous calls, which block until a task's completion has run. The synchronous calls are
 * layered, JSON fetch on data fetch on request with retries. New sessions enter a process-wide
 * list, which the exit functions walk to cancel transfers and wait for them. A separate clean-up
 * deletes folders and partial downloads of earlier runs and reports how much of the wanted one can
 * be continued.
 */
#include "installer/remote_session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/data/file_util.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/redaction_mark.h"
#include "base/runtime/string_util.h"
#include "installer/download_parts.h"
#include "installer/system_services.h"
#include "installer/install_paths.h"
#include "net/http/request/header_text.h"
#include "net/http/request/url_redaction.h"
#include "platform/fd.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"
#include "platform/files/file_tree.h"
#include "platform/files/ofd_lock.h"

namespace fs = std::filesystem;
namespace pf = ZVT::platform;

namespace {

// The installer's one log-line form.

// Every remote session made, for the process's end: the installer ends
// with _Exit and never destroys them.
std::mutex liveSessionsMutex;
// Weak pointers, so that being listed does not keep a session alive after its owner has let go of
// it.
std::vector<std::weak_ptr<RemoteSession>> liveSessions;  // under liveSessionsMutex

// Logs "ERROR method [Line n] MESSAGE Target: TARGET, ERROR-INFO" when there
// is an error; says whether there was one.
bool logErrorForTarget(const char* method, int line, const std::optional<PlatformError>& error,
                       const std::string& target, const std::string& message) {
  if (!error) return false;
  logLine("ERROR", method, line,
          fmt::format("{} Target: {}, {}", message, target, MacUtil::getErrorInfo(&*error)));
  return true;
}

}  // namespace

// --- RemoteRequest ------------------------------------------------------------------

std::shared_ptr<UrlRequest> RemoteRequest::createDataRequest(
    const std::string& url, const std::optional<std::string>& verb,
    const std::optional<std::string>& body) {
  // No verb means GET. The check comes before the request is made, so an unsupported verb gives
  // null, which startDataRequest and buildFetchRequest pass on to their callers.
  const std::string method = verb.value_or("GET");
  if (!isHttpMethodSupported(method)) return nullptr;
  auto request = std::make_shared<UrlRequest>(url);
  request->setHttpMethod(method);
  // An empty string still counts as a body; only nullopt leaves the request without one.
  if (body) request->setHttpBody(*body);
  return request;
}

std::shared_ptr<UrlRequest> RemoteRequest::createDownloadRequest(const std::string& url) {
  return std::make_shared<UrlRequest>(url);
}

bool RemoteRequest::isHttpMethodSupported(const std::string& verb) {
  // The match is exact and minds case: "get" is refused and logged just as "DELETE" is.
  static const char* const kSupported[] = {"GET", "HEAD", "POST", "PUT"};
  for (const char* supported : kSupported)
    if (verb == supported) return true;
  logLine("ERROR", "RemoteRequest::isHttpMethodSupported", __LINE__,
          verb + " is NOT a supported HTTP method");
  return false;
}

// Logs one line for the failure and, when `verbose`, one before it with the headers and the size
// of the body. A task without a current request logs nothing; a missing error still logs, with
// "(null)" for its description.
void RemoteRequest::logError(const std::optional<PlatformError>& error, const SessionTask& task,
                             bool verbose) {
  static constexpr const char* kMethod = "RemoteRequest::logError";
  const std::shared_ptr<const UrlRequest> request = task.currentRequest();
  if (!request) return;
  if (verbose) {
    // Credentials and cookies never reach the log, nor does the body (the
    // token redemption's body is the token): only its length.
    std::string detail = "\nHTTP Headers:";
    for (const auto& [name, value] : request->allHttpHeaderFields()) {
      // The three names are compared without regard to case, so "cookie" is masked like "Cookie".
      // The header's name stays in the log and only its value is replaced, which still shows that
      // it was sent.
      const bool secret = ZVT::Http::namesSecret(name) || ZVT::equalsIgnoreCase(name, "Cookie") ||
                          ZVT::equalsIgnoreCase(name, "Authorization") ||
                          ZVT::equalsIgnoreCase(name, "Proxy-Authorization");
      detail += fmt::format("\n\t{} = {}", name, secret ? ZVT::kRedactionMark : value);
    }
    detail += "\nHTTP Body:";
    detail += fmt::format("\n\t<{} bytes>",
                          request->httpBody() ? request->httpBody()->size() : size_t{0});
    logLine("ERROR", kMethod, __LINE__, "Request Detail:" + detail);
  }
  logLine("ERROR", kMethod, __LINE__,
          fmt::format("Failed to {} {}. {}", request->httpMethod(),
                      ZVT::Http::redactUrlForLog(request->url()),
                      error ? error->localizedDescription() : std::string("(null)")));
}

// --- RemoteSession ------------------------------------------------------------------

namespace {

// Removes the private folder `folder` when its session is gone: nobody
// holds its lock (or, without a lock file, it is older than a session's
// set-up takes). True when it was removed.
bool removeLeftoverPrivateFolder(const std::string& folder) {
  const pf::ScopedFd lock =
      pf::openFile((folder + "/" + kPrivateFolderLockName).c_str(), pf::OpenMode::kReadWrite);
  if (lock) {
    // Held while removing, so that no other run takes the same folder.
    if (pf::lockWholeFile(lock.get(), /*exclusive=*/true, /*wait=*/false) != 0) return false;
  } else {
    // Saved at once, because the calls below may change errno. Only ENOENT shows that there is no
    // lock file; after any other failure, such as EACCES, the folder may still have an owner and
    // stays.
    const int openError = errno;
    std::error_code ec;
    // The age is taken from the folder's own modification time. When it cannot be read, `ec` is
    // set and the folder is kept.
    const auto modified = fs::last_write_time(folder, ec);
    if (openError != ENOENT || ec ||
        fs::file_time_type::clock::now() - modified < kUnlockedFolderAge)
      return false;
  }
  const int error = pf::removeTree(folder);
  if (error != 0) {
    logLine("WARNING", "RemoteSession::removeLeftoverDownloads", __LINE__,
            fmt::format("Cannot remove {}: {}", folder, std::strerror(error)));
    return false;
  }
  return true;
}

}  // namespace

// Works in two passes: first the private folders directly in the working folder, then the parts in
// the background session's folder below it. Returns the size in bytes of the part that a download
// of `keepUrl` can go on from, or 0 when there is none or the parts folder cannot be listed.
int64_t RemoteSession::removeLeftoverDownloads(const std::string& keepDescription,
                                               const std::string& keepUrl,
                                               const std::string& urlSuffix) {
  constexpr const char* kMethod = "RemoteSession::removeLeftoverDownloads";
  std::vector<pf::FolderEntry> entries;
  if (pf::listFolder(workingFolder_, &entries) == 0) {
    for (const pf::FolderEntry& entry : entries) {
      // rfind from position 0 can match only at the start, so this is a prefix test. Plain files
      // and folders with other names are passed over, as the working folder may hold more than
      // this class's own.
      if (entry.kind != pf::FileKind::kFolder || entry.name.rfind(kPrivateFolderPrefix, 0) != 0)
        continue;
      const std::string folder = workingFolder_ + "/" + entry.name;
      if (removeLeftoverPrivateFolder(folder))
        logLine("INFO", kMethod, __LINE__,
                fmt::format("Removed {}, left by a run that ended", folder));
    }
  }

  const std::string parts = workingFolder_ + "/" + kBackgroundSessionIdentifier;
  const std::string keepBase = partBaseName(keepDescription);
  entries.clear();
  if (pf::listFolder(parts, &entries) != 0) return 0;
  // A part and its validators share a base name. Collecting each base once lets the pair be judged
  // and removed together, and also finds a validators file whose part is gone.
  std::vector<std::string> bases;
  for (const pf::FolderEntry& entry : entries) {
    if (entry.kind != pf::FileKind::kRegular) continue;
    for (const std::string_view suffix :
         {std::string_view(kPartSuffix), std::string_view(kValidatorsSuffix)}) {
      if (!entry.name.ends_with(suffix)) continue;
      std::string base = entry.name.substr(0, entry.name.size() - suffix.size());
      if (std::find(bases.begin(), bases.end(), base) == bases.end())
        bases.push_back(std::move(base));
    }
  }
  int64_t kept = 0;
  for (const std::string& base : bases) {
    const std::string part = parts + "/" + base + kPartSuffix;
    const std::string validatorsPath = parts + "/" + base + kValidatorsSuffix;
    // Without readable validators there is no URL to judge by. A part other than the wanted one is
    // then removed, and not spared as another product's.
    const std::optional<std::string> text = ZVT::tryReadFile(validatorsPath.c_str());
    const PartValidators validators = text ? PartValidators::parse(*text) : PartValidators();
    pf::FileInfo info;
    const bool partThere = pf::describePath(part.c_str(), &info) == 0;
    // The wanted part stays on disk whatever its state, but it counts only when it is a regular
    // file, passes the owner-only write check, came from `keepUrl` and has a value for If-Range.
    // Without that value the server could not be asked whether the bytes still belong to the same
    // file. A part of 5000 bytes that meets all of this gives 5000, otherwise the result is 0.
    if (base == keepBase) {
      if (partThere && info.kind == pf::FileKind::kRegular &&
          pf::checkWritableByOwnerOnly(info) == 0 && validators.url == keepUrl &&
          !validators.ifRange().empty())
        kept = info.size;
      continue;
    }
    // Another product's part is that product's runs' business.
    if (text && !validators.url.ends_with(urlSuffix)) continue;
    std::error_code ec;
    // The overload with `ec` does not throw for a file that cannot be removed, so the loop goes on
    // to the next base. A file that is not there is no error, so both calls can run for a base
    // with only one of its files.
    fs::remove(part, ec);
    fs::remove(validatorsPath, ec);
    logLine("INFO", kMethod, __LINE__,
            fmt::format("Removed the part {} ({} bytes) that no download goes on from", part,
                        partThere ? info.size : 0));
  }
  return kept;
}

// The type number is the index into the names, so their order must follow the numbers: 0 is
// "Default", 2 is "Ephemeral", and 3 gives nullopt, which newRemoteSession takes as an invalid
// type.
std::optional<std::string> RemoteSession::getSessionTypeName(unsigned long type) {
  static const char* const kNames[] = {"Default", "Background", "Ephemeral"};
  if (type >= 3) return std::nullopt;
  return std::string(kNames[type]);
}

RemoteSession::RemoteSession(std::string workingFolder)
    : workingFolder_(std::move(workingFolder)) {}

RemoteSession::~RemoteSession() {
  // The foreground session finishes its tasks, then ends; callbacks for
  // this object go nowhere from now on.
  if (foregroundSession_) foregroundSession_->finishTasksAndInvalidate();
}

// The delegate goes in as a weak pointer because the RemoteSession owns the session made here; a
// strong one would close a cycle and keep both alive for good. The identifier is used for the
// background type and dropped for the others.
std::shared_ptr<UrlSession> RemoteSession::makeSession(
    const std::shared_ptr<RemoteSession>& delegate, unsigned long type,
    const std::string& identifier, const std::string& userAgent, const std::string& workingFolder) {
  UrlSession::Configuration configuration;
  configuration.kind = getSessionTypeName(type).value_or("");
  configuration.background = type == kBackground;
  configuration.identifier = configuration.background ? identifier : std::string();
  configuration.userAgent = userAgent;
  configuration.workingFolder = workingFolder;
  return UrlSession::create(
      std::move(configuration),
      std::weak_ptr<UrlSessionDelegate>(std::static_pointer_cast<UrlSessionDelegate>(delegate)));
}

// The object has to exist in a shared pointer before its foreground session can be made, since
// that session refers back to it as its delegate. Returns null for an unknown type. An empty
// `workingFolder` stands for the user's data folder.
std::shared_ptr<RemoteSession> RemoteSession::newRemoteSession(const std::string& userAgent,
                                                               unsigned long type,
                                                               const std::string& workingFolder) {
  if (!getSessionTypeName(type)) {
    logLine("ERROR", "RemoteSession::newRemoteSession", __LINE__,
            fmt::format("Invalid type of remote session: {}", type));
    return nullptr;
  }
  const std::string folder = installer_paths::withoutTrailingSlashes(
      workingFolder.empty()
          ? ZVT::FileSystem::getUserDirectory(false, ZVT::FileSystem::kUserDirectoryData)
          : workingFolder);
  std::shared_ptr<RemoteSession> session(new RemoteSession(folder));
  // Set without mutex_, as the object is neither listed nor returned yet. The user agent is passed
  // as the identifier too, which makeSession keeps only for the background type.
  session->foregroundSession_ = makeSession(session, type, userAgent, userAgent, folder);
  std::lock_guard<std::mutex> lock(liveSessionsMutex);
  // Sweeping on each addition keeps the list from growing with sessions that have ended, without
  // any work in the destructor.
  std::erase_if(liveSessions,
                [](const std::weak_ptr<RemoteSession>& entry) { return entry.expired(); });
  liveSessions.push_back(session);
  return session;
}

// Gives out a strong pointer, so a handler stays alive while an event is being passed to it even
// if its owner drops it meanwhile. Null when none was set or it is gone.
std::shared_ptr<RemoteResponseHandler> RemoteSession::responseHandler() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return responseHandler_.lock();
}

// The handler is held weakly, so the caller must keep it alive for as long as it wants events.
void RemoteSession::setResponseHandler(const std::shared_ptr<RemoteResponseHandler>& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  responseHandler_ = handler;
}

// Returns a copy made under the lock. Callers use the session after the lock is released, and it
// stays valid for them even when setForegroundSession replaces it.
std::shared_ptr<UrlSession> RemoteSession::foregroundSession() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return foregroundSession_;
}

void RemoteSession::setForegroundSession(std::shared_ptr<UrlSession> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  foregroundSession_ = std::move(session);
}

std::shared_ptr<UrlSession> RemoteSession::backgroundSession() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return backgroundSession_;
}

void RemoteSession::setBackgroundSession(std::shared_ptr<UrlSession> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  backgroundSession_ = std::move(session);
}

// Makes the background session on first use, while backgroundSession() only reads it and may give
// null. mutex_ is held while it is made, so that two first callers get the same session. The mutex
// is not recursive: nothing called from here may use this object's other locking methods.
std::shared_ptr<UrlSession> RemoteSession::getBackgroundSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!backgroundSession_)
    backgroundSession_ = makeSession(shared_from_this(), kBackground, kBackgroundSessionIdentifier,
                                     MacUtil::getUserAgentName(), workingFolder_);
  return backgroundSession_;
}

// No completion is passed, unlike in the synchronous calls, so the outcome is left to the delegate
// methods below. Null when there is no foreground session.
SessionTaskPtr RemoteSession::startDownload(const std::string& url,
                                            const std::string& description) {
  const std::shared_ptr<UrlSession> session = foregroundSession();
  if (!session) return nullptr;
  return session->startDownloadTask(RemoteRequest::createDownloadRequest(url), nullptr,
                                    description);
}

// Does not make the session itself: until getBackgroundSession() or setBackgroundSession() has
// provided one, the result is null.
SessionTaskPtr RemoteSession::startDownloadInBackground(const std::string& url,
                                                        const std::string& description) {
  const std::shared_ptr<UrlSession> session = backgroundSession();
  if (!session) return nullptr;
  return session->startDownloadTask(RemoteRequest::createDownloadRequest(url), nullptr,
                                    description);
}

SessionTaskPtr RemoteSession::startDataRequest(const std::string& url,
                                               const std::optional<std::string>& verb,
                                               const std::optional<std::string>& body,
                                               const std::string& description) {
  const std::shared_ptr<UrlSession> session = foregroundSession();
  const std::shared_ptr<UrlRequest> request = RemoteRequest::createDataRequest(url, verb, body);
  // Null has two causes here, a missing session and a verb that createDataRequest refused; of
  // these, this class logs only the second.
  if (!session || !request) return nullptr;
  return session->startDataTask(request, nullptr, description);
}

namespace {

// A completion's outcome, handed from the session's thread to the waiter.
struct Outcome {
  // Guards the fields below while the completion fills them in. Once wait() has returned, the
  // completion has released the lock after its last write, so the waiter reads them without it.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::string data;
  std::optional<std::string> location;
  std::shared_ptr<const HttpUrlResponse> response;
  std::optional<PlatformError> error;

  // The callback holds a shared pointer to the Outcome, so the object lasts until both the
  // session's thread and the waiter are finished with it, whichever comes last.
  static UrlSession::Completion completion(const std::shared_ptr<Outcome>& self) {
    return [self](std::string body, const std::optional<std::string>& location,
                  std::shared_ptr<const HttpUrlResponse> response,
                  const std::optional<PlatformError>& error) {
      std::optional<std::string> kept;
      if (location) {
        // The session removes its file when the completion returns: keep it
        // under a name of its own in the session's folder.
        const std::string target = *location + ".kept";
        std::error_code ec;
        // A file at "/w/a" becomes "/w/a.kept", a rename within one folder and so no copy. It
        // happens before the lock is taken and the waiter woken, so the path handed over already
        // exists.
        fs::rename(*location, target, ec);
        if (!ec) kept = target;
      }
      std::lock_guard<std::mutex> lock(self->mutex);
      self->data = std::move(body);
      self->location = kept;
      self->response = std::move(response);
      self->error = error;
      // When the rename failed, the waiter would otherwise get neither a file nor a reason. This
      // error replaces the one the session passed, if there was one.
      if (location && !kept)
        self->error =
            PlatformError(kUrlErrorDomain, UrlErrorCode::kCannotCreateFile,
                          {{kLocalizedDescriptionKey, "The downloaded file could not be kept."}});
      self->finished = true;
      self->done.notify_all();
    };
  }
  // Testing `finished` covers a completion that ran before the wait began, whose notification
  // nobody heard, and also spurious wake-ups. There is no time limit here: the wait ends only once
  // the completion has been called.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return finished; });
  }
};

// Completions run on the session's thread, so a wait on that thread would block the very call that
// ends it. The synchronous calls test isSessionThread() first and give this error instead.
PlatformError ownThreadError() {
  return PlatformError(kUrlErrorDomain, UrlErrorCode::kUnknown,
                       {{kLocalizedDescriptionKey,
                         "A synchronous request cannot wait on the session's own thread."}});
}

}  // namespace

// Returns the path of the ".kept" file. Nothing here deletes that file later, so this falls to the
// caller. When given, `errorOut` is overwritten on each call, with nullopt after a success, so no
// earlier error lingers in it.
std::optional<std::string> RemoteSession::synchronousDownload(
    const std::string& url, std::optional<PlatformError>* errorOut) {
  const std::shared_ptr<UrlSession> session = foregroundSession();
  std::optional<PlatformError> error;
  std::optional<std::string> location;
  if (!session || session->isSessionThread()) {
    // A missing session gives the same error as a session that refuses the task further down, so
    // callers handle both as a cancellation.
    error = session ? ownThreadError() : cancelledError();
  } else {
    auto outcome = std::make_shared<Outcome>();
    if (session->startDownloadTask(RemoteRequest::createDownloadRequest(url),
                                   Outcome::completion(outcome))) {
      outcome->wait();
      location = outcome->location;
      error = outcome->error;
    } else {
      error = cancelledError();
    }
  }
  if (errorOut) *errorOut = error;
  return location;
}

std::string RemoteSession::synchronousRequest(const std::shared_ptr<const UrlRequest>& request,
                                              std::shared_ptr<const HttpUrlResponse>* response,
                                              std::optional<PlatformError>* error) {
  // Three retries come after the first try, so one call makes up to four attempts.
  return synchronousRequestWithRetries(request, response, 3, error);
}

// Only an error leads to another attempt; an answer that comes without one ends the loop whatever
// its HTTP status is. Attempts follow each other without a pause. `response` and `error` may be
// null, and when given they are written on every path.
std::string RemoteSession::synchronousRequestWithRetries(
    const std::shared_ptr<const UrlRequest>& request,
    std::shared_ptr<const HttpUrlResponse>* response, unsigned retryCount,
    std::optional<PlatformError>* error) {
  const std::shared_ptr<UrlSession> session = foregroundSession();
  std::string data;
  std::shared_ptr<const HttpUrlResponse> answer;
  std::optional<PlatformError> failure;
  if (!request) {
    failure = PlatformError(kUrlErrorDomain, UrlErrorCode::kBadUrl);
  } else if (!session || session->isSessionThread()) {
    failure = session ? ownThreadError() : cancelledError();
  } else {
    // Attempts count from 0, so with a `retryCount` of 3 the numbers 0 to 3 run and the test after
    // the fourth stops the loop. A count of 0 means a single try.
    for (unsigned attempt = 0;; ++attempt) {
      // Each attempt needs its own Outcome: `finished` stays true once set, so a reused one would
      // end the next wait at once with the old result.
      auto outcome = std::make_shared<Outcome>();
      const SessionTaskPtr task = session->startDataTask(request, Outcome::completion(outcome));
      if (!task) {
        failure = cancelledError();
        break;
      }
      outcome->wait();
      // Each finished attempt replaces all three values, so nothing of an earlier body is joined
      // to a later one.
      data = std::move(outcome->data);
      answer = outcome->response;
      failure = outcome->error;
      if (!failure || attempt >= retryCount) break;
      // A cancelled request was stopped on purpose, and repeating it would undo that. Comparing
      // the code without its domain is enough, since errno values and the file codes are positive
      // and this one is -999.
      if (failure->code() == UrlErrorCode::kCancelled) break;
      // A POST that reached the server may have been acted on (a token
      // redeemed); it is repeated only when nothing of it was sent.
      if (request->httpMethod() == "POST" && task->sentRequest()) break;
    }
  }
  if (response) *response = answer;
  if (error) *error = failure;
  return data;
}

// Null for an unsupported verb. A `timeout` of 2.9 sets 2 seconds, while 0.9, 0 and negative
// values set nothing.
std::shared_ptr<UrlRequest> RemoteSession::buildFetchRequest(
    const std::string& url, int cachePolicy, double timeout, const std::optional<std::string>& verb,
    const std::optional<std::string>& body, const UrlRequest::Headers& addHeaders) {
  std::shared_ptr<UrlRequest> request = RemoteRequest::createDataRequest(url, verb, body);
  if (!request) return nullptr;
  // addValue takes the value first and the name second, the reverse of the order in the map's
  // pair.
  for (const auto& [name, value] : addHeaders) request->addValue(value, name);
  request->setCachePolicy(cachePolicy);
  // Whole seconds only: 0 and fractions below one keep the default.
  if (static_cast<long long>(timeout) > 0) request->setTimeoutInterval(std::trunc(timeout));
  return request;
}

// Returns whatever body the last attempt left, even next to an error, so an answer is judged by
// `errorOut` and not by its content. `errorOut` is written only on failure; a caller that reuses
// one has to clear it first.
std::string RemoteSession::synchronousFetchData(const std::string& url, int cachePolicy,
                                                double timeout,
                                                const std::optional<std::string>& verb,
                                                const std::optional<std::string>& body,
                                                const UrlRequest::Headers& addHeaders,
                                                std::optional<PlatformError>* errorOut) {
  const std::shared_ptr<UrlRequest> request =
      buildFetchRequest(url, cachePolicy, timeout, verb, body, addHeaders);
  if (!request) return {};
  std::shared_ptr<const HttpUrlResponse> response;
  std::optional<PlatformError> error;
  std::string data = synchronousRequest(request, &response, &error);
  // Built before it is known whether there is an error, because logErrorForTarget decides that;
  // after a success the text is dropped. The "(null)" forms cover a request that got no response
  // at all.
  const std::string message = fmt::format(
      "Response MIME {}, Encoding {}:\n{}\n Failed to access",
      response && !response->mimeType.empty() ? response->mimeType : "(null)",
      response && !response->textEncodingName.empty() ? response->textEncodingName : "(null)",
      response ? response->description() : "(null)");
  // The log call must stay the first operand: it writes the line as a side effect, so a failure is
  // logged even when the caller passed no `errorOut`.
  if (logErrorForTarget("RemoteSession::synchronousFetchData", __LINE__, error,
                        ZVT::Http::redactUrlForLog(url), message) &&
      errorOut)
    *errorOut = error;
  return data;
}

std::string RemoteSession::synchronousFetchData(const std::string& url, int cachePolicy,
                                                double timeout,
                                                std::optional<PlatformError>* errorOut) {
  return synchronousFetchData(url, cachePolicy, timeout, std::nullopt, std::nullopt, {}, errorOut);
}

std::string RemoteSession::synchronousFetchData(const std::string& url) {
  // Without an error pointer a failure shows only in the log; to the caller it can look the same
  // as an empty answer.
  return synchronousFetchData(url, 0, 0, nullptr);
}

// Returns a document only when the transfer ended without an error and the text parses to an
// object or an array. Transfer and parse failures both fill in `errorOut`, in different domains,
// so the caller can tell them apart.
std::unique_ptr<ZVT::json::Document> RemoteSession::synchronousFetchJson(
    const std::string& url, int cachePolicy, double timeout, const std::optional<std::string>& verb,
    const std::optional<std::string>& body, std::optional<PlatformError>* errorOut) {
  static constexpr const char* kMethod = "RemoteSession::synchronousFetchJson";
  // Nothing is sent, and nothing parsed, for an unsupported verb.
  if (!RemoteRequest::isHttpMethodSupported(verb.value_or("GET"))) return nullptr;
  // Must start out empty, because synchronousFetchData leaves it untouched when all goes well and
  // the test below reads it as the result.
  std::optional<PlatformError> error;
  const std::string data = synchronousFetchData(url, cachePolicy, timeout, verb, body,
                                                {{"Content-Type", "application/json"}}, &error);
  const std::string target = ZVT::Http::redactUrlForLog(url);
  // The same failure has already been logged one layer down with the response's details; this
  // second line adds that it was JSON that was wanted.
  if (logErrorForTarget(kMethod, __LINE__, error, target,
                        "Failed to get json data from url: " + target)) {
    if (errorOut) *errorOut = error;
    return nullptr;
  }
  auto document = std::make_unique<ZVT::json::Document>(data.data(), data.size());
  // A bare value such as 42 parses but is refused too, so callers can rely on an object or an
  // array at the root. The two cases get different texts because only a parse error has an offset
  // to show.
  if (document->hasParseError() || !(document->isObject() || document->isArray())) {
    const std::string description =
        document->hasParseError()
            ? fmt::format(
                  "The data couldn't be read because it isn't in the correct format: {} "
                  "at offset {}.",
                  document->getParseErrorMessage(), document->getErrorOffset())
            : std::string(
                  "The data couldn't be read: JSON text did not start with an array or "
                  "object.");
    const PlatformError parseError(kCocoaErrorDomain, CocoaErrorCode::kPropertyListReadCorrupt,
                                   {{kLocalizedDescriptionKey, description}});
    // The answer's length only: an answer may carry a ticket or a token
    // (the token redemption's does), which must never reach the log.
    logErrorForTarget(kMethod, __LINE__, parseError, target,
                      fmt::format("Failed to parse json from data of {} bytes", data.size()));
    if (errorOut) *errorOut = parseError;
    return nullptr;
  }
  return document;
}

std::unique_ptr<ZVT::json::Document> RemoteSession::synchronousFetchJson(
    const std::string& url, int cachePolicy, double timeout,
    std::optional<PlatformError>* errorOut) {
  return synchronousFetchJson(url, cachePolicy, timeout, std::nullopt, std::nullopt, errorOut);
}

std::unique_ptr<ZVT::json::Document> RemoteSession::synchronousFetchJson(const std::string& url) {
  return synchronousFetchJson(url, 0, 0, nullptr);
}

// Tests and reports in one call: for an unsuccessful status it also tells the handler, so the
// caller must not report the same failure again. A missing task or response counts as no error.
// True is returned even when no handler is there to hear of it.
bool RemoteSession::httpUrlResponseHasError(const SessionTaskPtr& task) {
  const std::shared_ptr<const HttpUrlResponse> response = task ? task->response() : nullptr;
  if (!response || isSuccessStatus(response->statusCode)) return false;
  if (const auto handler = responseHandler())
    handler->didHaveError(statusErrorForDownload(response->statusCode), task);
  return true;
}

// Stops the foreground session's transfers only; those of the background session go on. The
// session pointer stays set, so later calls still find the cancelled session.
void RemoteSession::cancel() {
  if (const std::shared_ptr<UrlSession> session = foregroundSession())
    session->invalidateAndCancel();
}

namespace {

// Takes strong pointers under the lock and lets the callers work without it, since waiting for a
// session with liveSessionsMutex held would block newRemoteSession for as long. The pointers also
// keep the sessions from being destroyed during the walk.
std::vector<std::shared_ptr<RemoteSession>> liveRemoteSessions() {
  std::vector<std::shared_ptr<RemoteSession>> sessions;
  std::lock_guard<std::mutex> lock(liveSessionsMutex);
  for (const std::weak_ptr<RemoteSession>& entry : liveSessions)
    if (std::shared_ptr<RemoteSession> session = entry.lock()) sessions.push_back(session);
  return sessions;
}

}  // namespace

void RemoteSession::cancelAllForExit() {
  for (const std::shared_ptr<RemoteSession>& session : liveRemoteSessions())
    if (const std::shared_ptr<UrlSession> foreground = session->foregroundSession())
      foreground->invalidateAndCancel();
}

// `timeoutMs` is one budget for all sessions together, not for each: of 3000 ms, a first session
// that takes 2000 leaves 1000 for the next.
void RemoteSession::endAllForExit(int timeoutMs,
                                  const std::function<bool(std::thread::id)>& waitsOnCaller) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto left = [&] {
    // Cut off at 0, so that once the deadline has passed the sessions still to come get a wait of
    // zero and not a negative one.
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
               .count()));
  };
  // All sessions are cancelled before the first is waited for, so they wind down side by side and
  // the time spent on one also serves the others.
  cancelAllForExit();
  const std::vector<std::shared_ptr<RemoteSession>> sessions = liveRemoteSessions();
  for (const std::shared_ptr<RemoteSession>& session : sessions) {
    if (const std::shared_ptr<UrlSession> foreground = session->foregroundSession())
      foreground->waitUntilInvalidatedUnless(left(), waitsOnCaller);
    // The background session's transfers go on until the process ends
    // (its parts stay for the next run): it is not waited for, only
    // relieved of its folder when its thread is stuck on the caller.
    if (const std::shared_ptr<UrlSession> background = session->backgroundSession())
      background->waitUntilInvalidatedUnless(0, waitsOnCaller);
  }
}

// This and the methods below pass the session's events on to the handler. Each asks for the
// handler anew, so a change takes effect with the next event, and an event without a handler is
// dropped.
void RemoteSession::dataTaskDidReceiveResponse(
    const SessionTaskPtr& task, const std::shared_ptr<const HttpUrlResponse>& response) {
  if (const auto handler = responseHandler()) handler->didReceiveResponse(response, task);
}

void RemoteSession::dataTaskDidReceiveData(const SessionTaskPtr& task, std::string_view data) {
  if (const auto handler = responseHandler()) handler->didReceiveData(data, task);
}

// Runs for tasks that succeeded too: the message is then built, but nothing is logged and the
// handler hears nothing from here.
void RemoteSession::taskDidComplete(const SessionTaskPtr& task,
                                    const std::optional<PlatformError>& error) {
  const std::shared_ptr<const HttpUrlResponse> response = task->response();
  const std::shared_ptr<const UrlRequest> request = task->currentRequest();
  const std::string message =
      fmt::format("Task {} got respsonse {}, Failed to {}", task->taskDescription(),
                  response ? response->description() : "(null)", request->httpMethod());
  if (logErrorForTarget("RemoteSession::taskDidComplete", __LINE__, error,
                        ZVT::Http::redactUrlForLog(request->url()), message)) {
    // `error` is sure to hold a value here, because logErrorForTarget returns true only when it
    // does.
    if (const auto handler = responseHandler()) handler->didHaveError(*error, task);
  }
}

// After an unsuccessful status the file holds the server's error answer and not the wanted
// content. The handler then gets didHaveError from httpUrlResponseHasError, and the file's
// location is not passed on.
void RemoteSession::downloadTaskDidFinishDownloadingTo(const SessionTaskPtr& task,
                                                       const std::string& location) {
  const auto handler = responseHandler();
  if (handler && !httpUrlResponseHasError(task)) handler->didFinishDownloadingTo(location, task);
}

void RemoteSession::downloadTaskDidWriteData(const SessionTaskPtr& task, int64_t bytesWritten,
                                             int64_t totalBytesWritten,
                                             int64_t totalBytesExpectedToWrite) {
  if (const auto handler = responseHandler())
    handler->didWrite(bytesWritten, totalBytesWritten, totalBytesExpectedToWrite, task);
}

void RemoteSession::taskDidFinishCollectingMetrics(const SessionTaskPtr& task,
                                                   const std::string& remoteAddress) {
  if (const auto handler = responseHandler()) handler->didReceiveIPAddress(remoteAddress, task);
}
