/*
 * Decides what becomes of a failed assert and builds the hash that names it. assertionFailed marks
 * the thread as busy and hands over to handleAssertion, which either returns a verdict to the call
 * site or crashes. The crash text carries the same decimal hash that the ignore list is matched
 * against, so it can be copied from one to the other. The hook pointer is shared by all threads,
 * while the busy mark is per thread.
 */
#include "base/flags/zvt_assert.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "base/flags/crash.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/flags/process_util.h"

namespace ZVT {
namespace {

// Added for each byte and once more at the end, so an empty text hashes to 2654435769 and not to
// 0.
constexpr uint64_t kGolden = 0x9E3779B9u;

constinit std::atomic<AssertCallback> g_assertCallback{nullptr};
// What a failed assert returns to its call site under a debugger; nothing in
// the system changes it.
constinit bool g_breakOnAssert = true;
// Set while this thread handles a failed assert.
thread_local bool t_assertInProgress = false;

std::string_view textOf(const char* text) { return text != nullptr ? text : std::string_view(); }

std::string_view fileNameOf(const char* path) {
  if (path == nullptr) return "<nullptr>";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

uint64_t textHash(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    // Sign-extended explicitly, so the hash does not depend on whether plain char is signed: byte
    // 0xC3 becomes -61 and is added as 0xFFFFFFFFFFFFFFC3.
    const uint64_t widened =
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    v ^= (v << 6) + kGolden + (v >> 2) + widened;
  }
  return v + kGolden;
}

// Not symmetric in h and v, so swapping function and expression gives another hash.
uint64_t combine(uint64_t h, uint64_t v) { return h ^ (v + (h << 6) + (h >> 2)); }

uint64_t hashOf(std::string_view fileName, std::string_view function, std::string_view expression) {
  uint64_t h = 0;
  h = combine(h, textHash(fileName));
  h = combine(h, textHash(function));
  h = combine(h, textHash(expression));
  return h;
}

// Whether `decimal` is one of the comma-separated tokens, taken exactly.
bool listed(std::string_view list, std::string_view decimal) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string_view token = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // "1,2," splits into 1, 2 and an empty token, which no decimal number equals.
    if (token == decimal) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

AssertCallback setAssertCallback(AssertCallback callback) {
  return g_assertCallback.exchange(callback, std::memory_order_acq_rel);
}

AssertCallback getAssertCallback() { return g_assertCallback.load(std::memory_order_acquire); }

uint64_t assertionHash(const char* file, const char* function, const char* expression) {
  return hashOf(fileNameOf(file), textOf(function), textOf(expression));
}

bool handleAssertion(const char* expression, const char* file, uint32_t line, const char* function,
                     const char* message) {
  const std::string_view fileName = fileNameOf(file);
  const std::string_view functionText = textOf(function);
  const std::string_view expressionText = textOf(expression);
  const bool flagsLoaded = Flag::areFlagsLoaded();
  const uint64_t hash = hashOf(fileName, functionText, expressionText);

  if (flagsLoaded && listed(*FString::DisabledAsserts.get(), fmt::format_int(hash).str()))
    return false;
  // The hook gets the caller's raw pointers, so it may see a full path or null where the crash
  // text shows a shortened or substituted name.
  if (AssertCallback hook = g_assertCallback.load(std::memory_order_acquire))
    if (hook(expression, file, line, function)) return false;
  if (isDebuggerAttached()) return g_breakOnAssert;

  const std::string text = fmt::format(
      "Assert: file: {}:{}, expression: {}, function: {}, hash: {}, Flag::areFlagsLoaded(): {} "
      "-- {}",
      fileName, line, expressionText, functionText, hash, flagsLoaded, textOf(message));
  crash(CrashType::SoftAssert, text.c_str());
}

bool assertionFailed(const char* expression, const char* file, uint32_t line,
                     const char* function) {
  if (t_assertInProgress) return false;
  t_assertInProgress = true;
  // Clears the mark on every way out, including an exception thrown by the hook; otherwise later
  // asserts on this thread would be ignored.
  struct Clear {
    ~Clear() { t_assertInProgress = false; }
  } clear;
  return handleAssertion(expression, file, line, function, "");
}

void logAssertionFailed(uint64_t channel, const char* name, const char* message) {
  // The level is the low byte and the threshold the next one: 6 | (1 << 8) passes, while 5 | (3 <<
  // 8) returns here.
  if ((channel & 0xFF) < 6 || ((channel >> 8) & 0xFF) == 0) return;
  // fmt::make_format_args keeps references, so its arguments are named locals that outlive the
  // logging call.
  const std::string_view nameText = textOf(name);
  const std::string_view messageText = textOf(message);
  FLog::vlogFmt(channel, name, FLog::LogSeverity::Critical, "[{}] ASSERTION FAILED: {}", true,
                fmt::make_format_args(nameText, messageText));
}

}  // namespace ZVT
