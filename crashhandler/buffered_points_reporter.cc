/*
 * Gathers telemetry lines in one string and sends that string as the body of an HTTP POST. A
 * reported line goes through append(); when it is refused or a flush is asked for, flushBuffer()
 * swaps the text out under guard_ and post() sends it with the lock released, so a slow endpoint
 * does not hold up other threads' appends. stopped_ is set before the final flush and read again
 * under guard_, which settles the race between a late line and shutdown. Failures while sending
 * end in the error log and do not reach the caller.
 */
#include "crashhandler/buffered_points_reporter.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "base/flags/flog.h"
#include "base/runtime/date_time.h"
#include "crashhandler/crash_path_deadline.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/request/url_redaction.h"
#include "telemetry/batch_manager.h"

namespace ZVT {
namespace {

void logSendFailure(const std::string& url, const char* what) {
  // An exception without a message still says that the lines are gone.
  if (what == nullptr || *what == '\0') what = "Evil unknown error";
  FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                  "[FLog::Error] Failed to send to %s. Error: [%s]",
                  Http::redactUrlForLog(url).c_str(), what);
}

void logFailedResponse(HttpError error, const HttpResponse& response) {
  std::string text = response.errorSummary;
  if (text.empty()) text = "HttpError: " + std::string(toString(error));
  if (!response.errorDetails.empty()) text += ", " + response.errorDetails;
  FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                  "[FLog::Error] Telemetry response status code: %d", response.status);
  FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                  "[FLog::Error] Telemetry response error message: %s", text.c_str());
}

}  // namespace

BufferedPointsReporter::BufferedPointsReporter(std::string url, uint64_t capacity)
    : url_(std::move(url)), capacity_(capacity) {
  buffer_.reserve(capacity_);
}

void BufferedPointsReporter::report(const std::string& line, bool flush) {
  if (stopped_.load(std::memory_order_acquire)) return;
  if (!append(line)) {
    // Shut down in between: the line is ignored like any later one.
    if (stopped_.load(std::memory_order_acquire)) return;
    // Older lines leave first. The refused line is then posted directly, because one too long for
    // even an empty buffer would be refused again.
    flushBuffer();
    post(line);
    return;
  }
  if (flush) flushBuffer();
}

void BufferedPointsReporter::shutdown(void*) {
  // exchange() returns false to a single caller, so concurrent shutdowns still make one final
  // flush.
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  flushBuffer();
}

bool BufferedPointsReporter::append(const std::string& line) {
  TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
  // Checked under the guard as well, so that no line is left behind in the
  // buffer after the final flush took it.
  if (stopped_.load(std::memory_order_acquire)) return false;
  // The 1 is the newline. With a capacity of 65536 and an empty buffer, 65534 bytes fit (65535 in
  // all) and 65535 bytes are refused.
  if (line.size() + buffer_.size() + 1 >= capacity_) return false;
  buffer_.append(line).push_back('\n');
  return true;
}

void BufferedPointsReporter::flushBuffer() {
  std::string taken;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
    if (buffer_.empty()) return;
    taken.swap(buffer_);
    // The swap left buffer_ with the empty string's storage, so the room is reserved again before
    // another thread can append.
    buffer_.reserve(capacity_);
  }
  post(std::move(taken));
}

void BufferedPointsReporter::post(std::string text) const {
  try {
    std::shared_ptr<HttpRequest> request = HttpRequest::create(0);
    if (!request) throw std::runtime_error("no HTTP request back end is installed");
    request->setUrl(url_);
    // A telemetry request: the kind gives it its own parallel limit.
    request->setKind(Telemetry::kTelemetryRequestKind);
    request->setMethodPost();
    request->setHeader("Content-Type", "charset=utf-8");
    request->setHeader("Date", Time::toHttpDate());
    // Bodies over 64 bytes go gzipped.
    request->setPostDataMoved(std::move(text));
    // The callback captures nothing, so it can still run after post() has returned, as happens
    // when the request is not waited for.
    request->send([](HttpError error, HttpResponse& response) {
      if (error == HttpError::OK && response.status >= 200 && response.status < 300) return;
      logFailedResponse(error, response);
    });
    // Past this thread's crash-path deadline the post goes out unwaited.
    const int32_t waitMs = crashPathWaitMs(kPostWaitMs);
    if (waitMs > 0 && !Telemetry::waitForTelemetryRequest(*request, waitMs)) {
      request->abort();
      FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                      "[FLog::Error] Telemetry post to %s not done within %d ms; aborted",
                      Http::redactUrlForLog(url_).c_str(), waitMs);
    }
  } catch (const std::exception& e) {
    logSendFailure(url_, e.what());
  } catch (...) {
    // Something other than a std::exception carries no text; null selects the fallback message.
    logSendFailure(url_, nullptr);
  }
}

std::shared_ptr<BufferedPointsReporter> makeBufferedPointsReporter(const std::string& url) {
  return std::make_shared<BufferedPointsReporter>(url, kBufferedPointsCapacity);
}

}  // namespace ZVT
