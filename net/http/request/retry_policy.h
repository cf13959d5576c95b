// Retry policies of the HTTP client and the override rules that pick one for
// a response.
//
// A policy says how often a failed request may be sent again and how long to
// wait before each attempt: exponential, linear or none. It never changes
// after it is made and is always held by a shared pointer, so the rule tables
// and a retry decision may share it; an interval or maximum of -1 means the
// fast flag's default, read when it is asked for.
//
// RetryPolicyOverrides parses rule strings ("|"-separated rules of seven
// ":"-separated fields: code or low-high range, method, host, endpoint
// pattern, strategy, interval, max retries) into lookup tables and answers
// which policy applies to a status code, method and URL. Built-in defaults
// cover 429 and 503. setRules and findPolicy may run on different threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/tasks/function.h"
#include "base/tasks/thread.h"

ZVT_DECLARE_DFINT(HttpMaxRetries)
ZVT_DECLARE_DFINT(HttpExponetialRetryBaseInterval)
ZVT_DECLARE_DFINT(HttpLinearRetryStartingInterval)
ZVT_DECLARE_DFLOG(HttpRetryOverrides)

namespace ZVT {

class HttpRetryPolicy : public std::enable_shared_from_this<HttpRetryPolicy> {
 public:
  // Seconds before attempt `attempt` (1 = the first retry); -1 = no retry.
  using DelayFunction = TVQ::function<double(const HttpRetryPolicy&, int32_t)>;

  // "linear" and "exponential" (exactly) make those policies; anything else
  // the none policy, logged on FLog::Error unless it is "none". Never empty.
  // Made in the default arena once the flags are loaded.
  static std::shared_ptr<HttpRetryPolicy> create(std::string_view strategy, int32_t maxRetries,
                                                 double interval);

  // maxRetries, or DFIntHttpMaxRetries when it is -1.
  int32_t getMaxRetries() const;
  // The delay function's answer; throws std::bad_function_call when there
  // is none (every policy that create makes has one).
  double getDelay(int32_t attempt) const { return delayFunction_(*this, attempt); }

  // As given to the constructor: -1 stands for the flag default.
  double getInterval() const { return interval_; }
  int32_t getConfiguredMaxRetries() const { return maxRetries_; }

  HttpRetryPolicy(const HttpRetryPolicy&) = delete;
  HttpRetryPolicy& operator=(const HttpRetryPolicy&) = delete;

 protected:
  // `delay` is a callable (or nullptr) the delay function is made from in
  // place.
  template <typename Delay>
  HttpRetryPolicy(double interval, int32_t maxRetries, Delay&& delay)
      : interval_(interval), maxRetries_(maxRetries), delayFunction_(std::forward<Delay>(delay)) {}

 private:
  const double interval_;
  const int32_t maxRetries_;
  const DelayFunction delayFunction_;
};

// Waits base^(max(n, 2) - 1): attempts 1 and 2 wait base, 3 waits base^2;
// base is the interval, or DFIntHttpExponetialRetryBaseInterval for -1.
class HttpExponentialRetryPolicy : public HttpRetryPolicy {
 public:
  HttpExponentialRetryPolicy(int32_t maxRetries, double interval);
};

// Waits the interval (DFIntHttpLinearRetryStartingInterval for -1) before
// every attempt.
class HttpLinearRetryPolicy : public HttpRetryPolicy {
 public:
  HttpLinearRetryPolicy(int32_t maxRetries, double interval);
};

// No retry: 0 retries, delay -1.
class HttpNoRetryPolicy : public HttpRetryPolicy {
 public:
  HttpNoRetryPolicy();
};

class RetryPolicyOverrides {
 public:
  using PolicyPointer = std::shared_ptr<HttpRetryPolicy>;
  // Per host (the empty host: any), the (endpoint pattern, policy) pairs in
  // rule order; the empty pattern stands for any path.
  using EndpointList = std::vector<std::pair<std::string, PolicyPointer>>;
  using DomainMap = std::map<std::string, EndpointList, std::less<>>;

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Method (the empty method: any) -> its hosts.
  using MethodTable = std::unordered_map<std::string, DomainMap, StringHash, std::equal_to<>>;

  // Empty rules and the built-in defaults.
  RetryPolicyOverrides();
  RetryPolicyOverrides(const RetryPolicyOverrides&) = delete;
  RetryPolicyOverrides& operator=(const RetryPolicyOverrides&) = delete;

  // Replaces every rule with those of `rules`; the same string as last time
  // changes nothing. Bad rules are logged and skipped.
  void setRules(std::string_view rules);

  // The policy for a response with `code` to a request of `method` for
  // `url`; empty when none applies. Precedence: method, host and matching
  // endpoint (first in rule order); method and host; method alone; a
  // code-only range; a single-code rule or built-in default.
  PolicyPointer findPolicy(int32_t code, std::string_view method, std::string_view url) const;

  // The rule string applied last (empty at construction).
  std::string getRuleString() const;

  // Set once by the retry manager when it has applied the static rules.
  std::atomic<bool> staticRulesApplied{false};

 private:
  // Range rules collected while a rule string is parsed, in rule order: the
  // order in which different ranges covering one code are tried.
  struct RangeTable {
    std::unordered_map<uint64_t, size_t> indexOfKey;
    std::vector<std::pair<uint64_t, std::shared_ptr<MethodTable>>> entries;
  };

  // What one rule string makes. Never changed once published: setRules
  // builds a new one, so a lookup reads a set without taking a lock.
  struct Tables {
    std::unordered_map<int32_t, std::vector<std::shared_ptr<MethodTable>>> codeOverrides;
    std::map<int32_t, PolicyPointer> defaults;
  };

  static void insertDefaults(Tables& tables);
  static void parseRule(std::string_view rule, Tables& tables, RangeTable& ranges);
  static void insertRangeRule(RangeTable& ranges, int32_t low, int32_t high,
                              std::string_view method, std::string_view domain,
                              std::string_view endpoint, PolicyPointer policy);
  static void expandRanges(Tables& tables, const RangeTable& ranges);
  // Publishes `tables` under a generation no set of any instance had before.
  void publish(std::shared_ptr<const Tables> tables);
  // The set published last, as this thread last took it while its
  // generation is still the current one: a lookup then costs no atomic
  // read-modify-write. The reference lasts until this thread's next call,
  // so a lookup calls nothing that could look up again.
  const Tables& currentTables() const;

  // The set published last, under its own lock: taken only when a thread
  // meets a new generation. (The standard library's atomic shared pointer
  // lets go of its inner lock with relaxed order after a read, which leaves
  // that read unordered with the next store.)
  mutable std::mutex tablesMutex_;
  std::shared_ptr<const Tables> tables_;
  std::atomic<uint64_t> generation_{0};
  // Serialises setRules and guards ruleString_.
  mutable TVQ::SharedMutex guard_{"OverridesMapGuard"};
  std::string ruleString_;
};

}  // namespace ZVT
