#include "installer/remote_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/data/file_util.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/random.h"
#include "base/runtime/redaction_mark.h"
#include "base/runtime/string_util.h"
#include "base/runtime/thread_names.h"
#include "installer/mac_util.h"
#include "installer/mac_util_paths.h"
#include "net/http/cert_store.h"
#include "net/http/url_redaction.h"
#include "platform/curl_library.h"
#include "platform/openssl_library.h"
#include "platform/fd.h"
#include "platform/file_io.h"
#include "platform/file_open.h"
#include "platform/file_tree.h"
#include "platform/ofd_lock.h"

namespace fs = std::filesystem;
namespace pf = ZVT::platform;

namespace {

// The installer's log line: "LEVEL method [Line n] text".
// The installer's one log-line form.

// Every remote session made, for the process's end: the installer ends
// with _Exit and never destroys them.
std::mutex liveSessionsMutex;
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

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> findHeader(const UrlRequest::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (sameNameIgnoringCase(key, name)) return value;
  return std::nullopt;
}

std::string trim(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(start, end - start + 1));
}

bool isSuccessStatus(long status) { return status >= 200 && status <= 299; }

// The error of a download answered with `status` outside 200..299: the
// content host's refusal (403) reads as -1000 without user information, so
// that the flow tries its fallback path; every other status as -1011.
PlatformError statusErrorForDownload(long status) {
  if (status == 403) return PlatformError(kUrlErrorDomain, UrlErrorCode::kBadUrl);
  return PlatformError(
      kUrlErrorDomain, UrlErrorCode::kBadServerResponse,
      {{kLocalizedDescriptionKey, fmt::format("The server answered with status {}.", status)},
       {kHttpStatusCodeKey, std::to_string(status)}});
}

PlatformError cancelledError() {
  return PlatformError(kUrlErrorDomain, UrlErrorCode::kCancelled,
                       {{kLocalizedDescriptionKey, "cancelled"}});
}

// A background task's description as a file name: only letters, digits,
// '.', '-' and '_', and never a hidden or empty name, so that no
// description reaches outside the folder of parts.
std::string partBaseName(const std::string& description) {
  std::string name;
  for (char c : description)
    name +=
        (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  if (name.empty() || name[0] == '.') name.insert(0, "_");
  return name;
}

// What a background part's validators file holds.
struct PartValidators {
  std::string url;
  std::string etag;
  std::string lastModified;

  std::string text() const {
    return "url " + url + "\netag " + etag + "\nlast-modified " + lastModified + "\n";
  }
  static PartValidators parse(const std::string& text) {
    PartValidators v;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string key = line.substr(0, space);
      const std::string value = line.substr(space + 1);
      if (key == "url") v.url = value;
      if (key == "etag") v.etag = value;
      if (key == "last-modified") v.lastModified = value;
    }
    return v;
  }
  // The If-Range value: a strong entity tag, else the modification date;
  // empty when the answer gave neither (the part cannot be resumed then).
  std::string ifRange() const {
    if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
    return lastModified;
  }
};

// "bytes FIRST-LAST/TOTAL": FIRST and TOTAL (-1 for "*"); false when the
// text has another form.
bool parseContentRange(const std::string& text, int64_t* first, int64_t* total) {
  long long a = 0, b = 0;
  char rest[32] = {};
  if (std::sscanf(text.c_str(), "bytes %lld-%lld/%31s", &a, &b, rest) != 3 || a < 0 || b < a)
    return false;
  *first = a;
  *total = std::strcmp(rest, "*") == 0 ? -1 : std::atoll(rest);
  return true;
}

constexpr const char* kPartSuffix = ".part";
constexpr const char* kValidatorsSuffix = ".part.validators";
// A session's private folder: its name's start, and the file in it whose
// lock its session holds for as long as the folder is in use. A folder
// whose lock nobody holds is a leftover of a process that is gone.
constexpr const char* kPrivateFolderPrefix = "RemoteSession-";
constexpr const char* kPrivateFolderLockName = "session.lock";
// A private folder without a lock file is taken for a leftover only once
// it is this old: a session makes the file right after the folder.
constexpr auto kUnlockedFolderAge = std::chrono::minutes(1);
// How many times in a row a cut background transfer is resumed at once.
constexpr int kMaxResumesInRow = 3;
// The most of a data task's body that is kept in memory: the services'
// answers (settings, versions, tokens, signatures) are small, and a peer
// that sends without end must not take the installer's memory.
constexpr size_t kMaxDataBodyBytes = size_t{64} << 20;

}  // namespace

// --- UrlRequest, HttpUrlResponse ---------------------------------------------------

std::optional<std::string> UrlRequest::valueForHttpHeaderField(std::string_view name) const {
  return findHeader(headers_, name);
}

void UrlRequest::addValue(const std::string& value, const std::string& name) {
  for (auto& [key, existing] : headers_) {
    if (sameNameIgnoringCase(key, name)) {
      existing += ", " + value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

void UrlRequest::setValue(const std::string& value, const std::string& name) {
  for (auto& [key, existing] : headers_) {
    if (sameNameIgnoringCase(key, name)) {
      existing = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

std::optional<std::string> HttpUrlResponse::valueForHttpHeaderField(std::string_view name) const {
  return findHeader(headers, name);
}

std::string HttpUrlResponse::description() const {
  std::string text = fmt::format("<HttpUrlResponse> {{ URL: {} }} {{ Status Code: {}, Headers {{",
                                 ZVT::Http::redactUrlForLog(url), statusCode);
  for (const auto& [name, value] : headers)
    text += fmt::format("\n\t\"{}\" = \"{}\";", name,
                        ZVT::Http::namesSecret(name) ? ZVT::kRedactionMark : value);
  return text + "\n} }";
}

// --- SessionTask --------------------------------------------------------------------

SessionTask::SessionTask(uint64_t identifier, Kind kind, std::shared_ptr<const UrlRequest> request,
                         std::weak_ptr<UrlSession> session)
    : identifier_(identifier),
      kind_(kind),
      request_(std::move(request)),
      session_(std::move(session)) {}

std::string SessionTask::taskDescription() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return description_;
}

void SessionTask::setTaskDescription(std::string description) {
  std::lock_guard<std::mutex> lock(mutex_);
  description_ = std::move(description);
}

std::shared_ptr<const HttpUrlResponse> SessionTask::response() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return response_;
}

std::optional<PlatformError> SessionTask::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

SessionTask::State SessionTask::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::string SessionTask::remoteAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remoteAddress_;
}

bool SessionTask::sentRequest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sentRequest_;
}

void SessionTask::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kRunning) return;
    state_ = State::kCanceling;
  }
  if (const std::shared_ptr<UrlSession> session = session_.lock()) session->cancelTask(identifier_);
}

// --- UrlSession ---------------------------------------------------------------------

// One attempt of a task on the multi handle.
struct Transfer {
  SessionTaskPtr task;
  UrlSession::Completion completion;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  UrlSession::Impl* impl = nullptr;

  // The answer being read; final once its header block ended and it is no
  // interim or followed redirect.
  std::shared_ptr<HttpUrlResponse> answer;
  bool answerFinal = false;
  std::string body;

  // Downloads.
  bool discardBody = false;
  bool failed = false;  // a write or file step failed; errorOverride says how
  std::optional<PlatformError> errorOverride;
  std::string filePath;
  std::FILE* file = nullptr;
  pf::ScopedFd partFd;
  int64_t rangeFrom = 0;  // the part's bytes when this attempt asked for the rest
  int64_t written = 0;
  int64_t expected = -1;
  int resumesInRow = 0;

  ~Transfer() {
    if (file) std::fclose(file);
  }
};

struct UrlSession::Impl {
  UrlSession::Configuration configuration;
  std::weak_ptr<UrlSessionDelegate> delegate;
  const pf::CurlLibrary* curl = nullptr;
  CURLM* multi = nullptr;
  std::thread::id threadId;

  std::mutex mutex;  // everything below
  std::condition_variable ended;
  bool threadEnded = false;
  bool finishing = false;  // no new tasks; end when idle
  bool cancelAll = false;
  std::deque<std::unique_ptr<Transfer>> pendingAdds;
  std::vector<uint64_t> pendingCancels;
  // Every task started, until it has ended (for tasks()).
  std::vector<std::weak_ptr<SessionTask>> started;
  std::string privateFolder;
  bool privateFolderTried = false;
  // Locked while the private folder is in use (see kPrivateFolderLockName).
  pf::ScopedFd privateFolderLock;

  // Thread only.
  std::map<CURL*, std::unique_ptr<Transfer>> running;

  ~Impl() {
    if (!privateFolder.empty()) {
      std::error_code ec;
      fs::remove_all(privateFolder, ec);
    }
  }

  void wake() {
    if (curl && multi) curl->multi_wakeup(multi);
  }

  std::string ensurePrivateFolder() {
    std::lock_guard<std::mutex> lock(mutex);
    if (privateFolderTried) return privateFolder;
    privateFolderTried = true;
    if (pf::makePrivateFolders(configuration.workingFolder) != 0) return {};
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string candidate = configuration.workingFolder + "/" + kPrivateFolderPrefix +
                                    fmt::format("{:016x}", ZVT::randomSeed64());
      const int error = pf::makePrivateFolder(candidate.c_str());
      if (error == 0) {
        // Held until the folder goes, so that another run never takes it
        // for a leftover.
        privateFolderLock = pf::openOwnerOnly((candidate + "/" + kPrivateFolderLockName).c_str(),
                                              pf::CreateMode::kExclusive);
        const int locked = privateFolderLock ? pf::lockWholeFile(privateFolderLock.get(),
                                                                 /*exclusive=*/true, /*wait=*/false)
                                             : 0;
        if (locked != 0) privateFolderLock.reset();
        // Another run's tidying took the lock between its making and ours,
        // and removes the folder as a leftover: another one then.
        if (locked == EAGAIN) continue;
        privateFolder = candidate;
        break;
      }
      if (error != EEXIST) break;
    }
    return privateFolder;
  }

  std::string partsFolder() const {
    return configuration.workingFolder + "/" + configuration.identifier;
  }

  void run(const std::shared_ptr<Impl>& self);
  void arm(std::unique_ptr<Transfer> transfer);
  bool configure(Transfer& t);
  void finish(CURL* easy, CURLcode result);
  void complete(std::unique_ptr<Transfer> t, std::optional<PlatformError> error,
                const std::optional<std::string>& location);
  void onHeaderBlockEnd(Transfer& t);
  size_t onBody(Transfer& t, const char* data, size_t size);
  bool openDownloadFile(Transfer& t);

  static size_t headerCallback(char* data, size_t size, size_t count, void* user);
  static size_t writeCallback(char* data, size_t size, size_t count, void* user);
};

std::shared_ptr<UrlSession> UrlSession::create(Configuration configuration,
                                               std::weak_ptr<UrlSessionDelegate> delegate) {
  std::shared_ptr<UrlSession> session(
      new UrlSession(std::move(configuration), std::move(delegate)));
  return session;
}

UrlSession::UrlSession(Configuration configuration, std::weak_ptr<UrlSessionDelegate> delegate)
    : configuration_(std::move(configuration)), impl_(std::make_shared<Impl>()) {
  impl_->configuration = configuration_;
  impl_->delegate = std::move(delegate);
  impl_->curl = pf::getCurlLibrary();
  if (impl_->curl) impl_->multi = impl_->curl->multi_init();
  if (!impl_->multi) {
    // Without libcurl every task fails at once; the thread still runs so
    // that completions arrive on it as always.
    logLine("ERROR", "UrlSession::UrlSession", __LINE__,
            "libcurl is not available: " + pf::getCurlLibraryError());
  }
  std::thread thread([self = impl_] { self->run(self); });
  impl_->threadId = thread.get_id();
  thread.detach();
}

UrlSession::~UrlSession() { finishTasksAndInvalidate(); }

bool UrlSession::isSessionThread() const { return std::this_thread::get_id() == impl_->threadId; }

std::string UrlSession::privateFolder() { return impl_->ensurePrivateFolder(); }

std::string UrlSession::partsFolder() const { return impl_->partsFolder(); }

SessionTaskPtr UrlSession::startDataTask(std::shared_ptr<const UrlRequest> request,
                                         Completion completion, const std::string& description) {
  return start(SessionTask::Kind::kData, std::move(request), std::move(completion), description);
}

SessionTaskPtr UrlSession::startDownloadTask(std::shared_ptr<const UrlRequest> request,
                                             Completion completion,
                                             const std::string& description) {
  return start(SessionTask::Kind::kDownload, std::move(request), std::move(completion),
               description);
}

SessionTaskPtr UrlSession::start(SessionTask::Kind kind, std::shared_ptr<const UrlRequest> request,
                                 Completion completion, const std::string& description) {
  if (!request) return nullptr;
  static std::atomic<uint64_t> nextIdentifier{1};
  auto task = std::make_shared<SessionTask>(nextIdentifier.fetch_add(1), kind, std::move(request),
                                            weak_from_this());
  task->setTaskDescription(description);
  auto transfer = std::make_unique<Transfer>();
  transfer->task = task;
  transfer->completion = std::move(completion);
  transfer->impl = impl_.get();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->finishing) return nullptr;
    impl_->pendingAdds.push_back(std::move(transfer));
    impl_->started.push_back(task);
  }
  impl_->wake();
  return task;
}

std::vector<SessionTaskPtr> UrlSession::tasks() const {
  std::vector<SessionTaskPtr> live;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<std::weak_ptr<SessionTask>>& started = impl_->started;
  size_t kept = 0;
  for (const std::weak_ptr<SessionTask>& entry : started) {
    SessionTaskPtr task = entry.lock();
    if (!task || task->state() == SessionTask::State::kCompleted) continue;
    started[kept++] = task;
    live.push_back(std::move(task));
  }
  started.resize(kept);
  return live;
}

void UrlSession::cancelTask(uint64_t identifier) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pendingCancels.push_back(identifier);
  }
  impl_->wake();
}

void UrlSession::invalidateAndCancel() {
  invalidated_ = true;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->finishing = true;
    impl_->cancelAll = true;
  }
  impl_->wake();
}

void UrlSession::finishTasksAndInvalidate() {
  invalidated_ = true;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->finishing = true;
  }
  impl_->wake();
}

bool UrlSession::waitUntilInvalidated(int timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return impl_->threadEnded; });
}

bool UrlSession::waitUntilInvalidatedUnless(
    int timeoutMs, const std::function<bool(std::thread::id)>& waitsOnCaller) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(impl_->mutex);
  for (;;) {
    if (impl_->threadEnded) return true;
    // Asked under the lock is fine: the main queue's own lock is never
    // taken with this one held the other way round.
    if (waitsOnCaller && waitsOnCaller(impl_->threadId)) break;
    if (Clock::now() >= deadline) return false;
    // Short steps: the thread may start waiting on the caller at any time
    // (a task's end that quits the run).
    impl_->ended.wait_for(lock, std::chrono::milliseconds(10));
  }
  // The thread waits for the caller, which ends the process: nothing of
  // the session runs any more, and its folder goes now.
  if (!impl_->privateFolder.empty()) {
    std::error_code ec;
    fs::remove_all(impl_->privateFolder, ec);
    impl_->privateFolder.clear();
  }
  impl_->privateFolderTried = true;
  return false;
}

void UrlSession::Impl::run(const std::shared_ptr<Impl>& self) {
  ZVT::setCurrentThreadName("RemoteSession");
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> adds;
    std::vector<uint64_t> cancels;
    bool cancelEverything = false;
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      adds.swap(pendingAdds);
      cancels.swap(pendingCancels);
      cancelEverything = cancelAll;
      stop = finishing;
    }
    for (auto& transfer : adds) {
      if (cancelEverything)
        complete(std::move(transfer), cancelledError(), std::nullopt);
      else
        arm(std::move(transfer));
    }
    if (cancelEverything || !cancels.empty()) {
      for (auto it = running.begin(); it != running.end();) {
        const uint64_t id = it->second->task->taskIdentifier();
        if (cancelEverything || std::find(cancels.begin(), cancels.end(), id) != cancels.end()) {
          std::unique_ptr<Transfer> t = std::move(it->second);
          it = running.erase(it);
          curl->multi_remove_handle(multi, t->easy);
          complete(std::move(t), cancelledError(), std::nullopt);
        } else {
          ++it;
        }
      }
    }
    if (stop && running.empty()) {
      std::lock_guard<std::mutex> lock(mutex);
      if (pendingAdds.empty()) break;
      continue;
    }
    if (!multi) {
      // Nothing can run; wait for commands.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int active = 0;
    curl->multi_perform(multi, &active);
    int queued = 0;
    while (CURLMsg* message = curl->multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    }
    curl->multi_poll(multi, nullptr, 0, 200, nullptr);
  }
  if (multi) curl->multi_cleanup(multi);
  multi = nullptr;
  // OpenSSL keeps per-thread state (its random generators among it) that it
  // would free only as the thread exits, after the end is reported: freed
  // here, none of it outlives the session, even when the process ends
  // right after the wait.
  if (curl) pf::openSsl().OPENSSL_thread_stop();
  std::lock_guard<std::mutex> lock(mutex);
  // Nothing runs any more and every download's file was handed over or
  // removed: the folder goes now, not with the object, which a process that
  // ends right after the wait never destroys.
  if (!privateFolder.empty()) {
    std::error_code ec;
    fs::remove_all(privateFolder, ec);
    privateFolder.clear();
  }
  threadEnded = true;
  ended.notify_all();
  (void)self;
}

bool UrlSession::Impl::configure(Transfer& t) {
  const UrlRequest& request = *t.task->currentRequest();
  const auto set = [&](CURLoption option, auto value) {
    return curl->easy_setopt(t.easy, option, value) == CURLE_OK;
  };
  bool ok = set(CURLOPT_URL, request.url().c_str());
  // https alone, for the request and every redirect: settings and tokens
  // never go in the clear.
  ok = ok && set(CURLOPT_PROTOCOLS_STR, "https") && set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  ok = ok && set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, 16L);
  ok = ok && set(CURLOPT_NOSIGNAL, 1L);
  ok = ok && set(CURLOPT_ERRORBUFFER, t.errorBuffer);
  ok = ok && set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  ok = ok && set(CURLOPT_HEADERFUNCTION, &Impl::headerCallback) && set(CURLOPT_HEADERDATA, &t);
  ok = ok && set(CURLOPT_WRITEFUNCTION, &Impl::writeCallback) && set(CURLOPT_WRITEDATA, &t);
  ok = ok && set(CURLOPT_USERAGENT, configuration.userAgent.c_str());
  // Peers are always verified: against the bundle of the HTTP layer's
  // set-up, or the system's store while there is none.
  ok = ok && set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string caBundle = ZVT::Http::getCaCertPemPath();
  if (!caBundle.empty()) ok = ok && set(CURLOPT_CAINFO, caBundle.c_str());
  // Idle time-outs: the connection within the time-out, then at least a
  // byte within every stretch of it.
  const double timeout =
      request.timeoutInterval() > 0 ? request.timeoutInterval() : kDefaultRequestTimeoutSeconds;
  ok = ok && set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout * 1000));
  ok = ok && set(CURLOPT_LOW_SPEED_LIMIT, 1L) &&
       set(CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeout))));
  if (t.task->kind() == SessionTask::Kind::kData) ok = ok && set(CURLOPT_ACCEPT_ENCODING, "");

  const std::string& method = request.httpMethod();
  const std::string body = request.httpBody().value_or(std::string());
  if (method == "HEAD") {
    ok = ok && set(CURLOPT_NOBODY, 1L);
  } else if (method == "POST" || method == "PUT") {
    ok = ok && set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) &&
         set(CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (method == "PUT") ok = ok && set(CURLOPT_CUSTOMREQUEST, "PUT");
    // A POST never goes on a kept connection: libcurl would send it again
    // by itself when such a connection turns out dead, and the server may
    // have acted on it.
    if (method == "POST") ok = ok && set(CURLOPT_FRESH_CONNECT, 1L);
  } else {
    ok = ok && set(CURLOPT_HTTPGET, 1L);
  }

  for (const auto& [name, value] : request.allHttpHeaderFields())
    t.headerList = curl->slist_append(t.headerList, (name + ": " + value).c_str());
  t.headerList = curl->slist_append(t.headerList, "Expect:");

  // A background download goes on from its part when the part's answer
  // gave a validator; If-Range makes the server send it whole (200) when
  // the content changed since.
  t.rangeFrom = 0;
  if (t.task->kind() == SessionTask::Kind::kDownload && configuration.background) {
    const std::string base = partsFolder() + "/" + partBaseName(t.task->taskDescription());
    t.filePath = base + kPartSuffix;
    pf::FileInfo info;
    const std::optional<std::string> text = ZVT::tryReadFile((base + kValidatorsSuffix).c_str());
    const PartValidators validators = text ? PartValidators::parse(*text) : PartValidators();
    if (pf::describePath(t.filePath.c_str(), &info) == 0 &&
        pf::checkWritableByOwnerOnly(info) == 0 && info.size > 0 &&
        validators.url == request.url() && !validators.ifRange().empty()) {
      t.rangeFrom = info.size;
      t.headerList =
          curl->slist_append(t.headerList, fmt::format("Range: bytes={}-", t.rangeFrom).c_str());
      t.headerList =
          curl->slist_append(t.headerList, ("If-Range: " + validators.ifRange()).c_str());
    }
  }
  ok = ok && t.headerList && set(CURLOPT_HTTPHEADER, t.headerList);
  return ok;
}

void UrlSession::Impl::arm(std::unique_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  t.answer.reset();
  t.answerFinal = false;
  t.body.clear();
  t.discardBody = false;
  t.failed = false;
  t.errorOverride.reset();
  t.written = 0;
  t.expected = -1;
  std::memset(t.errorBuffer, 0, sizeof(t.errorBuffer));
  if (!multi) {
    complete(std::move(transfer),
             PlatformError(kUrlErrorDomain, UrlErrorCode::kUnknown,
                           {{kLocalizedDescriptionKey, "libcurl is not available"}}),
             std::nullopt);
    return;
  }
  if (t.task->kind() == SessionTask::Kind::kDownload && configuration.background) {
    if (pf::makePrivateFolders(partsFolder()) != 0 ||
        pf::checkPrivateFolder(partsFolder().c_str(), /*tighten=*/true) != 0) {
      complete(std::move(transfer),
               PlatformError(kUrlErrorDomain, UrlErrorCode::kCannotCreateFile,
                             {{kLocalizedDescriptionKey,
                               "The folder of background downloads cannot be used."}}),
               std::nullopt);
      return;
    }
  }
  t.easy = curl->easy_init();
  if (!t.easy || !configure(t) || curl->multi_add_handle(multi, t.easy) != CURLM_OK) {
    complete(std::move(transfer),
             PlatformError(kUrlErrorDomain, UrlErrorCode::kUnknown,
                           {{kLocalizedDescriptionKey, "The transfer could not be set up."}}),
             std::nullopt);
    return;
  }
  CURL* easy = t.easy;
  running.emplace(easy, std::move(transfer));
}

size_t UrlSession::Impl::headerCallback(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    t.answer = std::make_shared<HttpUrlResponse>();
    t.answerFinal = false;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos)
      t.answer->statusCode = std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return length;
  }
  if (!t.answer) return length;
  const std::string text = trim(line);
  if (!text.empty()) {
    const size_t colon = text.find(':');
    if (colon != std::string::npos)
      t.answer->headers.emplace_back(trim(text.substr(0, colon)), trim(text.substr(colon + 1)));
    return length;
  }
  // The header block ended: interim answers and redirects that libcurl
  // follows are not the task's answer.
  const long status = t.answer->statusCode;
  if (status < 200) return length;
  if (status >= 300 && status < 400 && t.answer->valueForHttpHeaderField("Location")) {
    return length;
  }
  t.answerFinal = true;
  t.impl->onHeaderBlockEnd(t);
  return t.failed ? 0 : length;
}

void UrlSession::Impl::onHeaderBlockEnd(Transfer& t) {
  HttpUrlResponse& answer = *t.answer;
  char* effective = nullptr;
  if (curl->easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    answer.url = effective;
  else
    answer.url = t.task->currentRequest()->url();
  if (const auto type = answer.valueForHttpHeaderField("Content-Type")) {
    const size_t semicolon = type->find(';');
    answer.mimeType = ZVT::toLowerAscii(trim(type->substr(0, semicolon)));
    if (semicolon != std::string::npos) {
      const std::string params = ZVT::toLowerAscii(type->substr(semicolon + 1));
      const size_t charset = params.find("charset=");
      if (charset != std::string::npos) {
        std::string value = trim(params.substr(charset + 8));
        value = value.substr(0, value.find(';'));
        value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        answer.textEncodingName = value;
      }
    }
  }
  if (const auto length = answer.valueForHttpHeaderField("Content-Length")) {
    char* end = nullptr;
    const long long value = std::strtoll(length->c_str(), &end, 10);
    if (end && *end == '\0' && value >= 0) answer.expectedContentLength = value;
  }
  {
    std::lock_guard<std::mutex> lock(t.task->mutex_);
    t.task->response_ = t.answer;
  }

  if (t.task->kind() == SessionTask::Kind::kData) {
    if (!t.completion) {
      if (const auto d = delegate.lock()) d->dataTaskDidReceiveResponse(t.task, t.answer);
    }
    return;
  }
  if (!isSuccessStatus(answer.statusCode)) {
    // No file comes of an error page; the body is read and dropped.
    t.discardBody = true;
    if (configuration.background && t.rangeFrom > 0) {
      // The part cannot be continued (416: the server has no such range):
      // the next try starts over.
      const std::string base = partsFolder() + "/" + partBaseName(t.task->taskDescription());
      std::error_code ec;
      fs::remove(t.filePath, ec);
      fs::remove(base + kValidatorsSuffix, ec);
    }
    return;
  }
  if (!openDownloadFile(t)) t.failed = true;
}

bool UrlSession::Impl::openDownloadFile(Transfer& t) {
  const HttpUrlResponse& answer = *t.answer;
  const auto fileError = [&](int error, const std::string& what) {
    t.errorOverride =
        PlatformError(kUrlErrorDomain, UrlErrorCode::kCannotCreateFile,
                      {{kLocalizedDescriptionKey, what + ": " + std::strerror(error)}});
    return false;
  };
  if (!configuration.background) {
    const std::string folder = ensurePrivateFolder();
    if (folder.empty()) return fileError(EACCES, "The session's folder cannot be made");
    t.filePath = fmt::format("{}/download-{}-{:08x}.tmp", folder, t.task->taskIdentifier(),
                             static_cast<uint32_t>(ZVT::randomSeed64()));
    t.file = pf::createFileExclusive(t.filePath.c_str());
    if (!t.file) return fileError(errno, "The download file cannot be made");
    t.expected = answer.expectedContentLength;
    return true;
  }

  const std::string base = partsFolder() + "/" + partBaseName(t.task->taskDescription());
  const bool resumes = answer.statusCode == 206 && t.rangeFrom > 0;
  if (resumes) {
    int64_t first = -1, total = -1;
    const auto range = answer.valueForHttpHeaderField("Content-Range");
    if (!range || !parseContentRange(*range, &first, &total) || first != t.rangeFrom) {
      // Not the rest of our part: drop the part, so that the next try
      // starts over.
      std::error_code ec;
      fs::remove(t.filePath, ec);
      fs::remove(base + kValidatorsSuffix, ec);
      t.errorOverride = statusErrorForDownload(answer.statusCode);
      return false;
    }
    t.partFd = pf::openOwnerOnly(t.filePath.c_str(), pf::CreateMode::kAppend);
    pf::FileInfo info;
    if (!t.partFd) return fileError(errno, "The part cannot be opened");
    if (pf::describeOpenFile(t.partFd.get(), &info) != 0 ||
        pf::checkWritableByOwnerOnly(info) != 0 || info.size != t.rangeFrom)
      return fileError(EPERM, "The part changed");
    t.written = t.rangeFrom;
    t.expected = total >= 0                          ? total
                 : answer.expectedContentLength >= 0 ? t.rangeFrom + answer.expectedContentLength
                                                     : -1;
  } else if (answer.statusCode == 206) {
    t.errorOverride = statusErrorForDownload(answer.statusCode);
    return false;
  }
  PartValidators validators;
  validators.url = t.task->currentRequest()->url();
  validators.etag = answer.valueForHttpHeaderField("ETag").value_or("");
  validators.lastModified = answer.valueForHttpHeaderField("Last-Modified").value_or("");
  const std::string text = validators.text();
  // Written before a new part is made: a part is never without them, and
  // they name its product to another product's run that tidies the folder
  // of parts (see RemoteSession::removeLeftoverDownloads).
  if (const int error = pf::replaceOwnerOnly(base + kValidatorsSuffix, text.data(), text.size()))
    return fileError(error, "The part's validators cannot be written");
  if (!resumes) {
    // The whole content: a new part.
    std::error_code ec;
    fs::remove(t.filePath, ec);
    t.file = pf::createFileExclusive(t.filePath.c_str());
    if (!t.file) return fileError(errno, "The part cannot be made");
    t.rangeFrom = 0;
    t.expected = answer.expectedContentLength;
  }
  return true;
}

size_t UrlSession::Impl::writeCallback(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  return t.impl->onBody(t, data, size * count);
}

size_t UrlSession::Impl::onBody(Transfer& t, const char* data, size_t size) {
  if (!t.answerFinal) return size;
  if (t.task->kind() == SessionTask::Kind::kData) {
    if (t.completion) {
      if (size > kMaxDataBodyBytes - t.body.size()) {
        t.failed = true;
        t.errorOverride =
            PlatformError(kUrlErrorDomain, UrlErrorCode::kDataLengthExceedsMaximum,
                          {{kLocalizedDescriptionKey,
                            fmt::format("The answer is longer than the {} bytes a request keeps",
                                        kMaxDataBodyBytes)}});
        return 0;
      }
      t.body.append(data, size);
    } else if (const auto d = delegate.lock()) {
      d->dataTaskDidReceiveData(t.task, std::string_view(data, size));
    }
    return size;
  }
  if (t.discardBody) return size;
  bool wrote = false;
  if (t.file)
    wrote = std::fwrite(data, 1, size, t.file) == size;
  else if (t.partFd)
    wrote = pf::writeAll(t.partFd.get(), data, size);
  if (!wrote) {
    t.failed = true;
    t.errorOverride = PlatformError(
        kUrlErrorDomain, UrlErrorCode::kCannotWriteToFile,
        {{kLocalizedDescriptionKey,
          std::string("The download could not write its file: ") + std::strerror(errno)}});
    return 0;
  }
  t.written += static_cast<int64_t>(size);
  if (!t.completion) {
    if (const auto d = delegate.lock())
      d->downloadTaskDidWriteData(t.task, static_cast<int64_t>(size), t.written, t.expected);
  }
  return size;
}

void UrlSession::Impl::finish(CURL* easy, CURLcode result) {
  const auto found = running.find(easy);
  if (found == running.end()) return;
  std::unique_ptr<Transfer> t = std::move(found->second);
  running.erase(found);
  curl->multi_remove_handle(multi, easy);

  char* ip = nullptr;
  if (curl->easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
    std::lock_guard<std::mutex> lock(t->task->mutex_);
    t->task->remoteAddress_ = ip;
  }
  long requestSize = 0;
  if (curl->easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestSize) == CURLE_OK &&
      requestSize > 0) {
    std::lock_guard<std::mutex> lock(t->task->mutex_);
    t->task->sentRequest_ = true;
  }
  bool closedOk = true;
  if (t->file) {
    closedOk = std::fclose(t->file) == 0;
    t->file = nullptr;
  }
  t->partFd.reset();

  const bool download = t->task->kind() == SessionTask::Kind::kDownload;
  const bool cut = result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR ||
                   result == CURLE_GOT_NOTHING || result == CURLE_SEND_ERROR ||
                   result == CURLE_OPERATION_TIMEDOUT || result == CURLE_HTTP2 ||
                   result == CURLE_HTTP2_STREAM;
  const bool rangeRefused =
      result == CURLE_OK && t->answer && t->answer->statusCode == 416 && t->rangeFrom > 0;
  if (download && configuration.background && (cut || rangeRefused) && !t->failed &&
      t->resumesInRow < kMaxResumesInRow) {
    // As a background session does: go on at once from what came.
    ++t->resumesInRow;
    logLine("WARNING", "UrlSession::finish", __LINE__,
            fmt::format("Download {} was cut after {} bytes ({}); resuming ({} of {})",
                        t->task->taskDescription(), t->written, curl->easy_strerror(result),
                        t->resumesInRow, kMaxResumesInRow));
    curl->easy_cleanup(easy);
    curl->slist_free_all(t->headerList);
    t->easy = nullptr;
    t->headerList = nullptr;
    arm(std::move(t));
    return;
  }

  std::optional<PlatformError> error;
  if (t->errorOverride) {
    error = t->errorOverride;
  } else if (result != CURLE_OK) {
    error = PlatformError::fromCurlCode(
        result, t->errorBuffer, ZVT::Http::redactUrlForLog(t->task->currentRequest()->url()));
  } else if (download && (!t->answer || !isSuccessStatus(t->answer->statusCode))) {
    error = statusErrorForDownload(t->answer ? t->answer->statusCode : 0);
  } else if (download && !closedOk) {
    error = PlatformError(kUrlErrorDomain, UrlErrorCode::kCannotWriteToFile,
                          {{kLocalizedDescriptionKey, "The download could not write its file."}});
  }
  std::optional<std::string> location;
  if (download && !error) location = t->filePath;
  complete(std::move(t), std::move(error), location);
}

void UrlSession::Impl::complete(std::unique_ptr<Transfer> t, std::optional<PlatformError> error,
                                const std::optional<std::string>& location) {
  if (t->easy) {
    curl->easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  if (t->headerList) {
    curl->slist_free_all(t->headerList);
    t->headerList = nullptr;
  }
  if (t->file) {
    std::fclose(t->file);
    t->file = nullptr;
  }
  t->partFd.reset();
  // A foreground download that failed leaves nothing; a background part
  // stays for the next try.
  if (!location && !configuration.background && !t->filePath.empty()) {
    std::error_code ec;
    fs::remove(t->filePath, ec);
  }
  const SessionTaskPtr task = t->task;
  {
    std::lock_guard<std::mutex> lock(task->mutex_);
    task->state_ = SessionTask::State::kCompleted;
    task->error_ = error;
  }
  const std::shared_ptr<UrlSessionDelegate> d = delegate.lock();
  const std::string address = task->remoteAddress();
  if (d && !address.empty()) d->taskDidFinishCollectingMetrics(task, address);

  const std::shared_ptr<const HttpUrlResponse> response = task->response();
  if (location) {
    if (t->completion)
      t->completion(std::string(), location, response, std::nullopt);
    else if (d)
      d->downloadTaskDidFinishDownloadingTo(task, *location);
    // The file is gone once the handler is done with it, unless it moved it.
    std::error_code ec;
    fs::remove(*location, ec);
    if (configuration.background)
      fs::remove(partsFolder() + "/" + partBaseName(task->taskDescription()) + kValidatorsSuffix,
                 ec);
    if (t->completion) return;
  } else if (t->completion) {
    t->completion(std::move(t->body), std::nullopt, response, error);
    return;
  }
  if (d) d->taskDidComplete(task, error);
}

// --- RemoteRequest ------------------------------------------------------------------

std::shared_ptr<UrlRequest> RemoteRequest::createDataRequest(
    const std::string& url, const std::optional<std::string>& verb,
    const std::optional<std::string>& body) {
  const std::string method = verb.value_or("GET");
  if (!isHttpMethodSupported(method)) return nullptr;
  auto request = std::make_shared<UrlRequest>(url);
  request->setHttpMethod(method);
  if (body) request->setHttpBody(*body);
  return request;
}

std::shared_ptr<UrlRequest> RemoteRequest::createDownloadRequest(const std::string& url) {
  return std::make_shared<UrlRequest>(url);
}

bool RemoteRequest::isHttpMethodSupported(const std::string& verb) {
  static const char* const kSupported[] = {"GET", "HEAD", "POST", "PUT"};
  for (const char* supported : kSupported)
    if (verb == supported) return true;
  logLine("ERROR", "RemoteRequest::isHttpMethodSupported", __LINE__,
          verb + " is NOT a supported HTTP method");
  return false;
}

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
      const bool secret = ZVT::Http::namesSecret(name) || sameNameIgnoringCase(name, "Cookie") ||
                          sameNameIgnoringCase(name, "Authorization") ||
                          sameNameIgnoringCase(name, "Proxy-Authorization");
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
    const int openError = errno;
    std::error_code ec;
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

int64_t RemoteSession::removeLeftoverDownloads(const std::string& keepDescription,
                                               const std::string& keepUrl,
                                               const std::string& urlSuffix) {
  constexpr const char* kMethod = "RemoteSession::removeLeftoverDownloads";
  std::vector<pf::FolderEntry> entries;
  if (pf::listFolder(workingFolder_, &entries) == 0) {
    for (const pf::FolderEntry& entry : entries) {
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
    const std::optional<std::string> text = ZVT::tryReadFile(validatorsPath.c_str());
    const PartValidators validators = text ? PartValidators::parse(*text) : PartValidators();
    pf::FileInfo info;
    const bool partThere = pf::describePath(part.c_str(), &info) == 0;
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
    fs::remove(part, ec);
    fs::remove(validatorsPath, ec);
    logLine("INFO", kMethod, __LINE__,
            fmt::format("Removed the part {} ({} bytes) that no download goes on from", part,
                        partThere ? info.size : 0));
  }
  return kept;
}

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
  session->foregroundSession_ = makeSession(session, type, userAgent, userAgent, folder);
  std::lock_guard<std::mutex> lock(liveSessionsMutex);
  std::erase_if(liveSessions,
                [](const std::weak_ptr<RemoteSession>& entry) { return entry.expired(); });
  liveSessions.push_back(session);
  return session;
}

std::shared_ptr<RemoteResponseHandler> RemoteSession::responseHandler() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return responseHandler_.lock();
}

void RemoteSession::setResponseHandler(const std::shared_ptr<RemoteResponseHandler>& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  responseHandler_ = handler;
}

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

std::shared_ptr<UrlSession> RemoteSession::getBackgroundSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!backgroundSession_)
    backgroundSession_ = makeSession(shared_from_this(), kBackground, kBackgroundSessionIdentifier,
                                     MacUtil::getUserAgentName(), workingFolder_);
  return backgroundSession_;
}

SessionTaskPtr RemoteSession::startDownload(const std::string& url,
                                            const std::string& description) {
  const std::shared_ptr<UrlSession> session = foregroundSession();
  if (!session) return nullptr;
  return session->startDownloadTask(RemoteRequest::createDownloadRequest(url), nullptr,
                                    description);
}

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
  if (!session || !request) return nullptr;
  return session->startDataTask(request, nullptr, description);
}

namespace {

// A completion's outcome, handed from the session's thread to the waiter.
struct Outcome {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::string data;
  std::optional<std::string> location;
  std::shared_ptr<const HttpUrlResponse> response;
  std::optional<PlatformError> error;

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
        fs::rename(*location, target, ec);
        if (!ec) kept = target;
      }
      std::lock_guard<std::mutex> lock(self->mutex);
      self->data = std::move(body);
      self->location = kept;
      self->response = std::move(response);
      self->error = error;
      if (location && !kept)
        self->error =
            PlatformError(kUrlErrorDomain, UrlErrorCode::kCannotCreateFile,
                          {{kLocalizedDescriptionKey, "The downloaded file could not be kept."}});
      self->finished = true;
      self->done.notify_all();
    };
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return finished; });
  }
};

PlatformError ownThreadError() {
  return PlatformError(kUrlErrorDomain, UrlErrorCode::kUnknown,
                       {{kLocalizedDescriptionKey,
                         "A synchronous request cannot wait on the session's own thread."}});
}

}  // namespace

std::optional<std::string> RemoteSession::synchronousDownload(
    const std::string& url, std::optional<PlatformError>* errorOut) {
  const std::shared_ptr<UrlSession> session = foregroundSession();
  std::optional<PlatformError> error;
  std::optional<std::string> location;
  if (!session || session->isSessionThread()) {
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
  return synchronousRequestWithRetries(request, response, 3, error);
}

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
    for (unsigned attempt = 0;; ++attempt) {
      auto outcome = std::make_shared<Outcome>();
      const SessionTaskPtr task = session->startDataTask(request, Outcome::completion(outcome));
      if (!task) {
        failure = cancelledError();
        break;
      }
      outcome->wait();
      data = std::move(outcome->data);
      answer = outcome->response;
      failure = outcome->error;
      if (!failure || attempt >= retryCount) break;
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

std::shared_ptr<UrlRequest> RemoteSession::buildFetchRequest(
    const std::string& url, int cachePolicy, double timeout, const std::optional<std::string>& verb,
    const std::optional<std::string>& body, const UrlRequest::Headers& addHeaders) {
  std::shared_ptr<UrlRequest> request = RemoteRequest::createDataRequest(url, verb, body);
  if (!request) return nullptr;
  for (const auto& [name, value] : addHeaders) request->addValue(value, name);
  request->setCachePolicy(cachePolicy);
  // Whole seconds only: 0 and fractions below one keep the default.
  if (static_cast<long long>(timeout) > 0) request->setTimeoutInterval(std::trunc(timeout));
  return request;
}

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
  const std::string message = fmt::format(
      "Response MIME {}, Encoding {}:\n{}\n Failed to access",
      response && !response->mimeType.empty() ? response->mimeType : "(null)",
      response && !response->textEncodingName.empty() ? response->textEncodingName : "(null)",
      response ? response->description() : "(null)");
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
  return synchronousFetchData(url, 0, 0, nullptr);
}

std::unique_ptr<ZVT::json::Document> RemoteSession::synchronousFetchJson(
    const std::string& url, int cachePolicy, double timeout, const std::optional<std::string>& verb,
    const std::optional<std::string>& body, std::optional<PlatformError>* errorOut) {
  static constexpr const char* kMethod = "RemoteSession::synchronousFetchJson";
  // Nothing is sent, and nothing parsed, for an unsupported verb.
  if (!RemoteRequest::isHttpMethodSupported(verb.value_or("GET"))) return nullptr;
  std::optional<PlatformError> error;
  const std::string data = synchronousFetchData(url, cachePolicy, timeout, verb, body,
                                                {{"Content-Type", "application/json"}}, &error);
  const std::string target = ZVT::Http::redactUrlForLog(url);
  if (logErrorForTarget(kMethod, __LINE__, error, target,
                        "Failed to get json data from url: " + target)) {
    if (errorOut) *errorOut = error;
    return nullptr;
  }
  auto document = std::make_unique<ZVT::json::Document>(data.data(), data.size());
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

bool RemoteSession::httpUrlResponseHasError(const SessionTaskPtr& task) {
  const std::shared_ptr<const HttpUrlResponse> response = task ? task->response() : nullptr;
  if (!response || isSuccessStatus(response->statusCode)) return false;
  if (const auto handler = responseHandler())
    handler->didHaveError(statusErrorForDownload(response->statusCode), task);
  return true;
}

void RemoteSession::cancel() {
  if (const std::shared_ptr<UrlSession> session = foregroundSession())
    session->invalidateAndCancel();
}

namespace {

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

void RemoteSession::endAllForExit(int timeoutMs,
                                  const std::function<bool(std::thread::id)>& waitsOnCaller) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto left = [&] {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
               .count()));
  };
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

void RemoteSession::dataTaskDidReceiveResponse(
    const SessionTaskPtr& task, const std::shared_ptr<const HttpUrlResponse>& response) {
  if (const auto handler = responseHandler()) handler->didReceiveResponse(response, task);
}

void RemoteSession::dataTaskDidReceiveData(const SessionTaskPtr& task, std::string_view data) {
  if (const auto handler = responseHandler()) handler->didReceiveData(data, task);
}

void RemoteSession::taskDidComplete(const SessionTaskPtr& task,
                                    const std::optional<PlatformError>& error) {
  const std::shared_ptr<const HttpUrlResponse> response = task->response();
  const std::shared_ptr<const UrlRequest> request = task->currentRequest();
  const std::string message =
      fmt::format("Task {} got respsonse {}, Failed to {}", task->taskDescription(),
                  response ? response->description() : "(null)", request->httpMethod());
  if (logErrorForTarget("RemoteSession::taskDidComplete", __LINE__, error,
                        ZVT::Http::redactUrlForLog(request->url()), message)) {
    if (const auto handler = responseHandler()) handler->didHaveError(*error, task);
  }
}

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
