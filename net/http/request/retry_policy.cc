/*
 * Picks a retry policy for a code, method and URL from a rule text whose rules are separated by
 * "|". setRules parses the text into a fresh set of tables: a rule for one code without a method
 * becomes a default, and the others pass through a scratch RangeTable into lists of overrides by
 * code. publish then swaps in the finished set, which is not changed afterwards. findPolicy reads
 * the set cached by its thread, renewed when the generation has moved, and prefers the most
 * specific override to a default.
 */
#include "net/http/request/retry_policy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "base/data/string_converters.h"
#include "base/flags/flog.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/url.h"
#include "base/tasks/shared_alloc.h"
#include "net/http/request/endpoint_pattern.h"

// The three numbers stand in where a policy holds -1 for its retry limit or, if linear or
// exponential, its interval.
ZVT_DFINT(HttpMaxRetries, 1)
ZVT_DFINT(HttpExponetialRetryBaseInterval, 2)
ZVT_DFINT(HttpLinearRetryStartingInterval, 1)
ZVT_DFLOG(HttpRetryOverrides, 0, 3)

namespace ZVT {

namespace {

constexpr int32_t kLowestCode = 1;
// Bounds both ends of a written range, so one rule expands to at most 599 codes. A single code may
// be larger, up to INT32_MAX.
constexpr int32_t kHighestRangeCode = 599;

// Ranks of the candidates of findPolicy; a matching endpoint is returned at
// once and needs none.
constexpr int kRankCodeOnly = 0;
// Ranks are compared with "<", so between candidates of equal rank the one met first stays.
constexpr int kRankMethod = 4;
constexpr int kRankMethodAndHost = 6;

#define ZVT_RETRY_ERROR(...) FLog::logPrintf(FLog::Error.value, FLog::Error.name, __VA_ARGS__)
#define ZVT_RETRY_TRACE(...) \
  FLog::logPrintf(DFLog::HttpRetryOverrides.value, DFLog::HttpRetryOverrides.name, __VA_ARGS__)

// A whole decimal int32 (an optional "-", digits, nothing else).
bool parseInt32(StringSlice text, int32_t& out) {
  // Parsed as 64 bits first, so that a value such as 3000000000 is refused here instead of being
  // cut down by the cast. `out` is written only on success.
  int64_t value = 0;
  if (!parseSignedInteger(text, 10, value) || value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

bool parseCode(StringSlice text, int32_t highest, int32_t& out) {
  int32_t code = 0;
  if (!parseInt32(text, code) || code < kLowestCode || code > highest) return false;
  out = code;
  return true;
}

// The leading number of the text as the C library reads it (blanks, hex,
// exponents). No number, and a value that a double cannot hold (or an
// infinity or NaN written out), fall back to -1, the flag default: a
// non-finite wait would never end or never compare.
double parseInterval(StringSlice text) {
  double value = 0;
  if (!StringConverter<double>::fromString(text, value) || !std::isfinite(value)) return -1;
  return value;
}

// The log calls use "%s", which needs a terminating NUL, and a slice of a longer text has none at
// its end.
std::string text(StringSlice slice) { return slice.toString(); }

// Generations of published rule sets, unique across every instance, so that
// a thread's cached set is never taken for another instance's.
std::atomic<uint64_t> g_lastGeneration{0};

}  // namespace

// --- Policies ------------------------------------------------------------------

std::shared_ptr<HttpRetryPolicy> HttpRetryPolicy::create(std::string_view strategy,
                                                         int32_t maxRetries, double interval) {
  if (strategy == "linear") return makeSharedObject<HttpLinearRetryPolicy>(maxRetries, interval);
  if (strategy == "exponential")
    return makeSharedObject<HttpExponentialRetryPolicy>(maxRetries, interval);
  if (strategy != "none") {
    const std::string name(strategy);
    ZVT_RETRY_ERROR("[FLog::Error] RetryPolicyOverrides: Unknown retry strategy '%s'",
                    name.c_str());
  }
  // Reached for "none" and, after the log line, for an unknown name: a misspelt strategy turns
  // retries off for whatever its rule matches.
  return makeSharedObject<HttpNoRetryPolicy>();
}

int32_t HttpRetryPolicy::getMaxRetries() const {
  // The flag is read at each call and not stored, so a policy built earlier follows a later change
  // of the flag.
  return maxRetries_ == -1 ? DFInt::HttpMaxRetries.get() : maxRetries_;
}

HttpExponentialRetryPolicy::HttpExponentialRetryPolicy(int32_t maxRetries, double interval)
    : HttpRetryPolicy(interval, maxRetries, [](const HttpRetryPolicy& policy, int32_t attempt) {
        const double base = policy.getInterval() == -1
                                ? static_cast<double>(DFInt::HttpExponetialRetryBaseInterval.get())
                                : policy.getInterval();
        // Attempts 1 and 2 both wait base to the power 1, and each later one multiplies by base
        // again. With base 2, attempts 1, 2, 3 and 4 give 2, 2, 4 and 8.
        return std::pow(base, static_cast<double>(std::max(attempt, 2) - 1));
      }) {}

HttpLinearRetryPolicy::HttpLinearRetryPolicy(int32_t maxRetries, double interval)
    : HttpRetryPolicy(interval, maxRetries, [](const HttpRetryPolicy& policy, int32_t) {
        // The attempt number is not used: the wait is the same before every retry.
        return policy.getInterval() == -1
                   ? static_cast<double>(DFInt::HttpLinearRetryStartingInterval.get())
                   : policy.getInterval();
      }) {}

// The limit is 0 and not -1, since -1 would make getMaxRetries fall back to the flag and allow
// retries.
HttpNoRetryPolicy::HttpNoRetryPolicy()
    : HttpRetryPolicy(-1, 0, [](const HttpRetryPolicy&, int32_t) { return -1.0; }) {}

// --- Override rules ------------------------------------------------------------

RetryPolicyOverrides::RetryPolicyOverrides() {
  // Publishing here, before any rules arrive, gives currentTables a set to return from the first
  // lookup on. That set holds just the built-in defaults.
  auto tables = std::make_shared<Tables>();
  insertDefaults(*tables);
  publish(std::move(tables));
}

void RetryPolicyOverrides::insertDefaults(Tables& tables) {
  // Fills in only codes that have no default yet, so it must run after the rules are parsed: a
  // rule for 429 then keeps its place.
  for (int32_t code : {429, 503})
    if (tables.defaults.find(code) == tables.defaults.end())
      tables.defaults.emplace(code, HttpRetryPolicy::create("exponential", -1, -1));
}

void RetryPolicyOverrides::publish(std::shared_ptr<const Tables> tables) {
  {
    // Guards the pointer alone. Threads that cached the old set go on reading it, and it is freed
    // when the last of them lets go.
    std::lock_guard<std::mutex> lock(tablesMutex_);
    tables_ = std::move(tables);
  }
  // After the set: a reader that sees the new generation reads this set or
  // a later one.
  generation_.store(g_lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1,
                    std::memory_order_release);
}

const RetryPolicyOverrides::Tables& RetryPolicyOverrides::currentTables() const {
  struct Cache {
    uint64_t generation = 0;
    std::shared_ptr<const Tables> tables;
  };
  // One set per thread: the one of the instance it looked up last. It is
  // held until the thread looks up a newer one or ends.
  static thread_local Cache cache;
  // While the generation is unchanged, a lookup costs this one atomic load and no lock. The cache
  // starts at 0 and published generations start at 1, so a thread's first lookup always loads a
  // set.
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (cache.generation != generation) {
    // A set published since the generation was read is newer still: the
    // next lookup meets its generation and takes it again.
    std::lock_guard<std::mutex> lock(tablesMutex_);
    cache.tables = tables_;
    cache.generation = generation;
  }
  // The reference is good until this thread's next lookup, which may replace the cached set.
  return *cache.tables;
}

std::string RetryPolicyOverrides::getRuleString() const {
  TVQ::SharedLock lock(guard_);
  return ruleString_;
}

void RetryPolicyOverrides::setRules(std::string_view rules) {
  // Held through parsing and publishing, so that two callers cannot leave the text of one with the
  // tables of the other.
  TVQ::UniqueLock<TVQ::SharedMutex> lock(guard_);
  // An unchanged text keeps its generation too, so no thread has to reload its set.
  if (rules == ruleString_) return;
  ruleString_.assign(rules);
  auto tables = std::make_shared<Tables>();
  RangeTable ranges;
  std::vector<StringSlice> pieces;
  StringSlice(rules).splitAt(pieces, '|', -1, false);
  for (StringSlice piece : pieces) parseRule(piece, *tables, ranges);
  expandRanges(*tables, ranges);
  insertDefaults(*tables);
  publish(std::move(tables));
}

// A rule has seven fields: codes, method, host, endpoint, strategy, interval, retry limit.
// "500-599:GET:::linear:2:3" makes GET requests with those codes wait 2 between attempts, at most
// 3 times, on any host. A rule that fails a check is logged and dropped, and the rest of the text
// still counts.
void RetryPolicyOverrides::parseRule(std::string_view ruleText, Tables& tables,
                                     RangeTable& ranges) {
  const StringSlice rule(ruleText);
  const std::string ruleCopy = text(rule);
  ZVT_RETRY_TRACE("[DFLog::HttpRetryOverrides] parsing rule string '%s'", ruleCopy.c_str());

  // Text after a seventh ":" is ignored.
  std::vector<StringSlice> fields;
  rule.splitAt(fields, ':', 7, true);
  if (fields.size() < 7) {
    ZVT_RETRY_ERROR(
        "[FLog::Error] RetryPolicyOverrides: insufficient fields %zu in rule string: '%s'",
        fields.size(), ruleCopy.c_str());
    return;
  }

  std::vector<StringSlice> codes;
  fields[0].splitAt(codes, '-', 2, false);
  int32_t low = 0;
  int32_t high = 0;
  if (codes.size() == 2) {
    if (!parseCode(codes[0], kHighestRangeCode, low) ||
        !parseCode(codes[1], kHighestRangeCode, high)) {
      ZVT_RETRY_ERROR(
          "[FLog::Error] RetryPolicyOverrides: invalid code range '%s' in rule string: '%s'",
          text(fields[0]).c_str(), ruleCopy.c_str());
      return;
    }
  } else if (codes.size() == 1) {
    if (!parseCode(codes[0], INT32_MAX, low)) {
      ZVT_RETRY_ERROR(
          "[FLog::Error] RetryPolicyOverrides: invalid single code '%s' in rule string: '%s'",
          text(codes[0]).c_str(), ruleCopy.c_str());
      return;
    }
    high = low;
  } else {
    ZVT_RETRY_ERROR(
        "[FLog::Error] RetryPolicyOverrides: invalid code range vec size %zu in rule string: '%s'",
        codes.size(), ruleCopy.c_str());
    return;
  }

  int32_t maxRetries = -1;
  // Unlike a bad code, an unreadable limit does not drop the rule: -1 leaves the choice to the
  // flag.
  if (!parseInt32(fields[6], maxRetries)) maxRetries = -1;
  const double interval = parseInterval(fields[5]);

  const StringSlice method = fields[1];
  const StringSlice domain = fields[2];
  const StringSlice endpoint = fields[3];
  // A host narrows a method and an endpoint narrows a host: each needs the
  // field before it.
  if ((method.empty() && (!domain.empty() || !endpoint.empty())) ||
      (domain.empty() && !endpoint.empty())) {
    ZVT_RETRY_ERROR(
        "[FLog::Error] RetryPolicyOverrides: invalid order of defaults in rule string: '%s'",
        ruleCopy.c_str());
    return;
  }

  const std::string strategy = text(fields[4]);
  PolicyPointer policy = HttpRetryPolicy::create(strategy, maxRetries, interval);

  // Also true for a range such as "500-500". These defaults are consulted last, so a rule for
  // 500-599 without a method beats a rule for 503 alone, in whatever order they are written.
  if (low == high && method.empty()) {
    ZVT_RETRY_TRACE(
        "[DFLog::HttpRetryOverrides] insert code: %d, strategy: '%s' interval: %02f max retries: "
        "%d",
        low, strategy.c_str(), interval, maxRetries);
    // The first rule for a code wins.
    tables.defaults.emplace(low, std::move(policy));
    return;
  }
  ZVT_RETRY_TRACE(
      "[DFLog::HttpRetryOverrides] insert code range: %d-%d, strategy: '%s' interval: %02f max "
      "retries: %d, method: '%s' domain: '%s', endpoint '%s'",
      low, high, strategy.c_str(), interval, maxRetries, text(method).c_str(), text(domain).c_str(),
      text(endpoint).c_str());
  insertRangeRule(ranges, low, high, method, domain, endpoint, std::move(policy));
}

void RetryPolicyOverrides::insertRangeRule(RangeTable& ranges, int32_t low, int32_t high,
                                           std::string_view method, std::string_view domain,
                                           std::string_view endpoint, PolicyPointer policy) {
  // Packs both ends into one key, high in the upper half: 500-599 becomes 599 * 2^32 + 500. Rules
  // with the same two ends share one table; overlapping ranges with other ends keep their own.
  const uint64_t key =
      (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | static_cast<uint32_t>(low);
  // The index stored is the position the new entry is about to take. `entries` keeps the order in
  // which ranges first appear, which the map need not do, and findPolicy's ties depend on that
  // order.
  auto [slot, added] = ranges.indexOfKey.try_emplace(key, ranges.entries.size());
  if (added) ranges.entries.emplace_back(key, std::make_shared<MethodTable>());
  MethodTable& methods = *ranges.entries[slot->second].second;
  auto methodEntry = methods.find(method);
  if (methodEntry == methods.end())
    methodEntry = methods.emplace(std::string(method), DomainMap()).first;
  DomainMap& domains = methodEntry->second;
  auto domainEntry = domains.find(domain);
  if (domainEntry == domains.end())
    domainEntry = domains.emplace(std::string(domain), EndpointList()).first;
  // Appended, never replaced: rules with equal fields all stay in the list, in the order written.
  domainEntry->second.emplace_back(std::string(endpoint), std::move(policy));
}

void RetryPolicyOverrides::expandRanges(Tables& tables, const RangeTable& ranges) {
  for (const auto& [key, table] : ranges.entries) {
    // Undoes the packing of insertRangeRule. If low is above high, as in "599-500", the loop below
    // adds nothing.
    const auto low = static_cast<int32_t>(key & 0xFFFFFFFFu);
    const auto high = static_cast<int32_t>(key >> 32);
    // Widened, so that a range ending at INT32_MAX still ends.
    for (int64_t code = low; code <= high; ++code)
      tables.codeOverrides[static_cast<int32_t>(code)].push_back(table);
  }
}

RetryPolicyOverrides::PolicyPointer RetryPolicyOverrides::findPolicy(int32_t code,
                                                                     std::string_view method,
                                                                     std::string_view url) const {
  const Tables& tables = currentTables();
  const auto overrides = tables.codeOverrides.find(code);
  if (overrides != tables.codeOverrides.end()) {
    // The URL is split only when a rule for the method needs its host, and
    // parsed only when it is not written as Url would normalise it.
    std::optional<Url> parsed;
    std::string_view host;
    std::string_view path;
    bool split = false;
    // `host` and `path` may point into `parsed`, which is therefore declared outside the lambda
    // and lives as long as they do. `split` keeps later tables from repeating the work.
    auto splitUrl = [&] {
      if (split) return;
      split = true;
      if (Url::splitPlain(url, host, path)) return;
      parsed.emplace(StringSlice(url));
      host = parsed->host();
      path = parsed->path();
    };
    // Points into the cached set, which stays in place during this call. Returning by value then
    // copies the shared pointer, so the policy outlives a later change of rules.
    const PolicyPointer* best = nullptr;
    int bestRank = -1;
    for (const std::shared_ptr<MethodTable>& table : overrides->second) {
      const auto forMethod = table->find(method);
      if (forMethod != table->end()) {
        const DomainMap& domains = forMethod->second;
        splitUrl();
        const auto forHost = domains.find(host);
        if (forHost != domains.end()) {
          for (const auto& [endpoint, policy] : forHost->second) {
            if (endpoint.empty()) {
              // The loop goes on after this, since a later rule for the same host may name an
              // endpoint that matches, and that one wins outright.
              if (bestRank < kRankMethodAndHost) {
                best = &policy;
                bestRank = kRankMethodAndHost;
              }
            } else if (BackPressureThrottling::matchesEndpoint(path, endpoint)) {
              return policy;
            }
          }
        }
        const auto anyHost = domains.find(std::string_view());
        if (anyHost != domains.end()) {
          // A host match has rank 6 and stays. The first entry is enough here, because parseRule
          // refuses an endpoint without a host, so later ones are only repeats.
          if (bestRank < kRankMethod && !anyHost->second.empty()) {
            best = &anyHost->second.front().second;
            bestRank = kRankMethod;
          }
          // A rule for this method on any host outranks one for any method, so the check below is
          // skipped for this table.
          continue;
        }
      }
      // Reached when the table lacks the method, or has it only for named hosts. It counts only
      // while nothing else was found, but a later table with a rule for the method still replaces
      // it.
      const auto anyMethod = table->find(std::string_view());
      if (anyMethod != table->end() && best == nullptr) {
        const auto anyHost = anyMethod->second.find(std::string_view());
        if (anyHost != anyMethod->second.end() && !anyHost->second.empty()) {
          best = &anyHost->second.front().second;
          bestRank = kRankCodeOnly;
        }
      }
    }
    if (best != nullptr) return *best;
  }
  // Used when no override fits, even if the code has some. A null result means that neither the
  // rules nor the built-in defaults cover the code.
  const auto fallback = tables.defaults.find(code);
  return fallback == tables.defaults.end() ? nullptr : fallback->second;
}

}  // namespace ZVT
