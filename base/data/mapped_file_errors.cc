/*
 * Turns each mapped-file failure into one error point and passes it to the installed reporter, or
 * writes it as a log line when there is none. The two reporting functions both go through
 * report(), which differs only in whether a size is present. The process-wide atomic pointer is
 * the one piece of shared state.
 */
#include "base/data/mapped_file_errors.h"

#include <atomic>

#include "base/data/mapped_file.h"
#include "base/flags/flog.h"

namespace ZVT::Memory {

namespace {

// Constant-initialised, so that a reporter installed by another unit's
// static initialiser is never overwritten by this one's.
constinit std::atomic<MappedFileErrorReporter> g_reporter{nullptr};

// Keeps the promise that a reporter gets non-null strings; the log line prints nothing for a null.
const char* text(const char* value) { return value != nullptr ? value : ""; }

void report(const char* errorName, const char* reason, std::optional<uint64_t> size) {
  // Loaded once into a local, because a second load could return null after a concurrent swap.
  if (const MappedFileErrorReporter reporter = g_reporter.load(std::memory_order_acquire)) {
    reporter(text(errorName), text(reason), size);
    return;
  }
  if (size) {
    FLOG_FMT(FLog::Output, FLog::LogSeverity::Warning,
             "[FLog::Output] mappedFileErrors errorName={} errorReason={} mappedFileSize={}",
             text(errorName), text(reason), *size);
  } else {
    FLOG_FMT(FLog::Output, FLog::LogSeverity::Warning,
             "[FLog::Output] mappedFileErrors errorName={} errorReason={}", text(errorName),
             text(reason));
  }
}

}  // namespace

void reportMappedFileError(const char* errorName, const char* reason) {
  report(errorName, reason, std::nullopt);
}

void reportMappedFileErrorWithSize(const MappedFileUnix& file, const char* errorName,
                                   const char* reason) {
  report(errorName, reason, file.mappedSize());
}

MappedFileErrorReporter setMappedFileErrorReporter(MappedFileErrorReporter reporter) {
  return g_reporter.exchange(reporter, std::memory_order_acq_rel);
}

}  // namespace ZVT::Memory
