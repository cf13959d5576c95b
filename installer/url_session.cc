#include "installer/url_session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/data/file_util.h"
#include "base/runtime/random.h"
#include "base/runtime/string_util.h"
#include "base/runtime/thread_names.h"
#include "installer/download_parts.h"
#include "installer/system_services.h"
#include "net/http/transport/cert_store.h"
#include "net/http/request/header_text.h"
#include "net/http/request/url_redaction.h"
#include "net/transfer/curl_easy.h"
#include "net/transfer/curl_multi.h"
#include "platform/curl_library.h"
#include "platform/fd.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"
#include "platform/files/file_tree.h"
#include "platform/files/ofd_lock.h"
#include "platform/openssl_library.h"

namespace fs = std::filesystem;
namespace pf = ZVT::platform;

namespace {

// How many times in a row a cut background transfer is resumed at once.
constexpr int kMaxResumesInRow = 3;
// The most of a data task's body that is kept in memory: the services'
// answers (settings, versions, tokens, signatures) are small, and a peer
// that sends without end must not take the installer's memory.
constexpr size_t kMaxDataBodyBytes = size_t{64} << 20;

std::string trim(std::string_view text) { return std::string(ZVT::trim(text, " \t\r\n")); }

}  // namespace

bool isSuccessStatus(long status) { return status >= 200 && status <= 299; }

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

// One attempt of a task on the session's multi loop; it takes its
// transfer's header lines and body.
struct Transfer final : ZVT::Transfer::Sink {
  SessionTaskPtr task;
  UrlSession::Completion completion;
  pf::CurlEasyHandle easy;
  pf::CurlListHandle headerList;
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

  ~Transfer() override {
    if (file) std::fclose(file);
  }

  size_t onHeaderLine(std::string_view line) override;
  size_t onBodyData(std::string_view data) override;
};

struct UrlSession::Impl {
  UrlSession::Configuration configuration;
  std::weak_ptr<UrlSessionDelegate> delegate;
  const pf::CurlLibrary* curl = nullptr;
  // Null when the library is not there; the thread alone uses it, but for
  // wake.
  std::unique_ptr<ZVT::Transfer::MultiLoop> loop;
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
    if (loop) loop->wakeup();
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
  if (impl_->curl) {
    impl_->loop = std::make_unique<ZVT::Transfer::MultiLoop>(*impl_->curl);
    if (!impl_->loop->isOpen()) impl_->loop.reset();
  }
  if (!impl_->loop) {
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
          loop->remove(t->easy.get());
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
    if (!loop) {
      // Nothing can run; wait for commands.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    loop->perform();
    loop->takeEnded([this](CURL* easy, CURLcode result) { finish(easy, result); });
    loop->poll(200);
  }
  if (loop) loop->close();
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
  CURL* const easy = t.easy.get();
  const auto set = [&](CURLoption option, auto value) {
    return curl->easy_setopt(easy, option, value) == CURLE_OK;
  };
  ZVT::Transfer::EasyOptions options;
  options.url = request.url().c_str();
  // https alone, for the request and every redirect: settings and tokens
  // never go in the clear.
  options.protocols = "https";
  options.redirectProtocols = "https";
  options.errorBuffer = t.errorBuffer;
  options.userAgent = configuration.userAgent.c_str();
  // Peers are always verified: against the bundle of the HTTP layer's
  // set-up, or the system's store while there is none.
  options.caBundle = ZVT::Http::getCaCertPemPath();
  // Idle time-outs: the connection within the time-out, then at least a
  // byte within every stretch of it.
  const double timeout =
      request.timeoutInterval() > 0 ? request.timeoutInterval() : kDefaultRequestTimeoutSeconds;
  options.connectTimeoutMs = static_cast<long>(timeout * 1000);
  options.idleSeconds = std::max(1L, static_cast<long>(std::ceil(timeout)));
  bool ok = ZVT::Transfer::applyEasyOptions(*curl, easy, options) == CURLE_OK &&
            ZVT::Transfer::attachSink(*curl, easy, &t) == CURLE_OK;
  ok = ok && set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, 16L);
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
    ok = ok && pf::appendCurlList(t.headerList, (name + ": " + value).c_str());
  ok = ok && pf::appendCurlList(t.headerList, "Expect:");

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
      ok = ok &&
           pf::appendCurlList(t.headerList, fmt::format("Range: bytes={}-", t.rangeFrom).c_str());
      ok = ok && pf::appendCurlList(t.headerList, ("If-Range: " + validators.ifRange()).c_str());
    }
  }
  ok = ok && t.headerList && set(CURLOPT_HTTPHEADER, t.headerList.get());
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
  if (!loop) {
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
  t.easy.reset(curl->easy_init());
  if (!t.easy || !configure(t) || loop->add(t.easy.get()) != CURLM_OK) {
    complete(std::move(transfer),
             PlatformError(kUrlErrorDomain, UrlErrorCode::kUnknown,
                           {{kLocalizedDescriptionKey, "The transfer could not be set up."}}),
             std::nullopt);
    return;
  }
  CURL* easy = t.easy.get();
  running.emplace(easy, std::move(transfer));
}

size_t Transfer::onHeaderLine(std::string_view line) {
  const size_t length = line.size();
  const ZVT::Transfer::HeaderLine parsed = ZVT::Transfer::parseHeaderLine(line);
  using Kind = ZVT::Transfer::HeaderLine::Kind;
  if (parsed.kind == Kind::kStatus) {
    answer = std::make_shared<HttpUrlResponse>();
    answerFinal = false;
    answer->statusCode = parsed.status;
    return length;
  }
  if (!answer) return length;
  if (parsed.kind == Kind::kField) {
    answer->headers.emplace_back(std::string(parsed.name), std::string(parsed.value));
    return length;
  }
  if (parsed.kind != Kind::kEnd) return length;
  // The header block ended: interim answers and redirects that libcurl
  // follows are not the task's answer.
  const long status = answer->statusCode;
  if (status < 200) return length;
  if (status >= 300 && status < 400 && answer->valueForHttpHeaderField("Location")) {
    return length;
  }
  answerFinal = true;
  impl->onHeaderBlockEnd(*this);
  return failed ? 0 : length;
}

void UrlSession::Impl::onHeaderBlockEnd(Transfer& t) {
  HttpUrlResponse& answer = *t.answer;
  char* effective = nullptr;
  if (curl->easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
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
    const auto range = answer.valueForHttpHeaderField("Content-Range");
    const ZVT::Http::ContentRange parsed =
        range ? ZVT::Http::parseContentRange(*range) : ZVT::Http::ContentRange();
    if (!parsed.valid || parsed.first != static_cast<uint64_t>(t.rangeFrom)) {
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
    const int64_t total = parsed.hasTotal ? static_cast<int64_t>(parsed.total) : -1;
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

size_t Transfer::onBodyData(std::string_view data) {
  return impl->onBody(*this, data.data(), data.size());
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
  loop->remove(easy);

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
  const bool cut = ZVT::Transfer::isCut(ZVT::Transfer::classifyResult(result));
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
    t->easy.reset();
    t->headerList.reset();
    arm(std::move(t));
    return;
  }

  std::optional<PlatformError> error;
  if (t->errorOverride) {
    error = t->errorOverride;
  } else if (result != CURLE_OK) {
    const std::string& url = t->task->currentRequest()->url();
    error =
        PlatformError::fromCurlCode(result, ZVT::Transfer::redactedErrorText(t->errorBuffer, url),
                                    ZVT::Http::redactUrlForLog(url));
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
  t->easy.reset();
  t->headerList.reset();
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
