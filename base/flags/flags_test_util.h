// Helpers shared by the tests of every layer that reads flags: a log-line
// capture, scoped channel levels and flag values, fixed rollout fractions
// and a chooser over a function.
#pragma once

#include <atomic>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flag_bank.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"

namespace FLog::testing {

// Collects every log line while alive.
class LogCapture {
 public:
  LogCapture() {
    previous_ = setLogCallback(&LogCapture::onLine);
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();  // the legal notice of a fresh sink
  }
  ~LogCapture() { setLogCallback(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines that contain `text`.
  size_t count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex());
    size_t n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mutex());
    return lines();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void onLine(uint64_t, const char*, const char* line) {
    std::lock_guard<std::mutex> lock(mutex());
    lines().emplace_back(line != nullptr ? line : "");
  }

  LogLineCallback previous_;
};

// Sets a channel's level and severity bytes for the scope, or its whole
// value (level byte, severity byte) with the two-argument form.
class ScopedChannel {
 public:
  ScopedChannel(Channel& channel, uint8_t level, uint8_t severity)
      : channel_(channel), saved_(channel.value) {
    set(channel, (saved_ & ~uint64_t{0xFFFF}) | level | (uint64_t{severity} << 8));
  }
  ScopedChannel(Channel& channel, uint64_t value) : channel_(channel), saved_(channel.value) {
    set(channel, value);
  }
  ~ScopedChannel() { set(channel_, saved_); }
  ScopedChannel(const ScopedChannel&) = delete;
  ScopedChannel& operator=(const ScopedChannel&) = delete;

 private:
  // Threads the test started may still log on the channel when the scope
  // ends; the log macros read it atomically.
  static void set(Channel& channel, uint64_t value) {
    std::atomic_ref<uint64_t>(channel.value).store(value, std::memory_order_relaxed);
  }

  Channel& channel_;
  uint64_t saved_;
};

// Sets the process's "flags loaded" marker for the scope: a test of the
// behaviour before settings are known must not depend on whether an
// earlier test of the process loaded them.
class ScopedFlagsLoaded {
 public:
  explicit ScopedFlagsLoaded(bool loaded) : saved_(Flag::detail::g_flagsLoaded.load()) {
    Flag::detail::g_flagsLoaded.store(loaded);
  }
  ~ScopedFlagsLoaded() { Flag::detail::g_flagsLoaded.store(saved_); }
  ScopedFlagsLoaded(const ScopedFlagsLoaded&) = delete;
  ScopedFlagsLoaded& operator=(const ScopedFlagsLoaded&) = delete;

 private:
  bool saved_;
};

// Sets a boolean flag (static or dynamic) for the scope.
class ScopedFlag {
 public:
  // Stored as the flag bank stores: threads the test started may still read
  // the flag when the scope ends.
  ScopedFlag(FFlag::Value& flag, bool on) : flag_(flag), saved_(flag.word) {
    std::atomic_ref<uint64_t>(flag.word).store(on ? 1 : 0, std::memory_order_relaxed);
  }
  ~ScopedFlag() { std::atomic_ref<uint64_t>(flag_.word).store(saved_, std::memory_order_relaxed); }
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;

 private:
  FFlag::Value& flag_;
  uint64_t saved_;
};

// Sets an integer flag (static or dynamic) for the scope.
class ScopedInt {
 public:
  ScopedInt(FInt::Value& flag, int32_t value) : flag_(flag), saved_(flag.value) {
    std::atomic_ref<int32_t>(flag.value).store(value, std::memory_order_relaxed);
  }
  ~ScopedInt() { std::atomic_ref<int32_t>(flag_.value).store(saved_, std::memory_order_relaxed); }
  ScopedInt(const ScopedInt&) = delete;
  ScopedInt& operator=(const ScopedInt&) = delete;

 private:
  FInt::Value& flag_;
  int32_t saved_;
};

// Sets a string flag for the scope.
class ScopedString {
 public:
  ScopedString(FString::Value& flag, std::string text) : flag_(flag), saved_(flag.value()) {
    flag.set(std::move(text));
  }
  ~ScopedString() { flag_.set(saved_); }
  ScopedString(const ScopedString&) = delete;
  ScopedString& operator=(const ScopedString&) = delete;

 private:
  FString::Value& flag_;
  std::string saved_;
};

// The channel registered under the name "Warning" (the channel that value
// objects warn on), open at level 6 with threshold 3; also "Error".
inline Channel& testWarningChannel() {
  static Channel channel{6 | (3u << 8), "Warning"};
  static const bool registered = [] {
    static FFlagBank bank;
    return bank.registerChannel("Warning", &channel, F);
  }();
  (void)registered;
  return channel;
}
inline Channel& testErrorChannel() {
  static Channel channel{6 | (3u << 8), "Error"};
  static const bool registered = [] {
    static FFlagBank bank;
    return bank.registerChannel("Error", &channel, F);
  }();
  (void)registered;
  return channel;
}

// Hands out the given fractions in order, then repeats the last one.
class FixedFractions final : public RolloutFractionSequence {
 public:
  explicit FixedFractions(std::vector<double> fractions) : fractions_(std::move(fractions)) {}
  double next() override {
    ++calls_;
    if (fractions_.empty()) return 0.0;
    const double f = fractions_[index_];
    if (index_ + 1 < fractions_.size()) ++index_;
    return f;
  }
  int calls() const { return calls_; }

 private:
  std::vector<double> fractions_;
  size_t index_ = 0;
  int calls_ = 0;
};

// An enrolment predicate over a function; records the keys it was asked.
class FunctionChooser final : public VariantGroupChooser {
 public:
  explicit FunctionChooser(std::function<bool(const std::string&)> f) : f_(std::move(f)) {}
  bool roll(const std::string& key) override {
    asked.push_back(key);
    return f_(key);
  }
  std::vector<std::string> asked;

 private:
  std::function<bool(const std::string&)> f_;
};

}  // namespace FLog::testing
