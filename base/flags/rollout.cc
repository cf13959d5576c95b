/*
 * Stages flag values over time and applies whole settings updates. A staged text is parsed into a
 * schedule, two cached random fractions pick this installation's stage and its moment within it,
 * and the clock and the predicate then decide whether the target value is set. The outcome is kept
 * per full flag key in one of two maps, depending on whether the flag is reported. Public bank
 * methods that touch this state take `mutex_`, which the `Locked` variants expect to be held. The
 * free functions at the end forward to the current bank and do nothing without one.
 */
#include "base/flags/rollout.h"

#include <chrono>
#include <limits>

#include "base/flags/flag_bank.h"
#include "base/flags/flog.h"
#include "base/flags/settings_loader.h"
#include "base/runtime/date_time.h"
#include "base/runtime/random.h"
#include "base/runtime/time.h"

// Treat every rollout as active and every installation as enrolled.
ZVT_FFLAG(DebugAlwaysApplyRolloutValue, false)
// A finished schedule keeps behaving as active.
ZVT_FFLAG(NeverExpireRolloutsSetRolloutValue, false)
// Skip the expiry sweep.
ZVT_FFLAG(NeverExpireRolloutsCheckRolloutExpiration, false)
// Re-apply the filters after a rollout pass.
ZVT_FFLAG(FixCheckForRolloutsRespectFilters, false)
ZVT_FLOG(StagedRolloutParsingWarning, 0, 3)
ZVT_FLOG(RolloutWarning, 0, 3)
ZVT_DECLARE_FLOG(QmrParsingWarning)

namespace FLog {

namespace {

// The last field of `text` (after its last ";") and the text before it.
bool splitLast(std::string_view text, std::string_view* head, std::string_view* last) {
  const size_t semicolon = text.rfind(';');
  // Without a semicolon both outputs keep their old contents, so callers must test the result
  // before they use them.
  if (semicolon == std::string_view::npos) return false;
  *head = text.substr(0, semicolon);
  *last = text.substr(semicolon + 1);
  return true;
}

bool isAction(std::string_view field, RolloutAction* action) {
  if (field == "Promote") {
    *action = RolloutAction::Promote;
    return true;
  }
  if (field == "Revert") {
    *action = RolloutAction::Revert;
    return true;
  }
  return false;
}

// A decimal integer read from the start of the field (an optional "-",
// trailing characters ignored; no digits read as 0). False when it does
// not fit 64 bits.
bool leadingInteger(std::string_view field, int64_t* out) {
  size_t i = 0;
  const bool negative = !field.empty() && field[0] == '-';
  if (negative) i = 1;
  int64_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    // Both steps are checked, so a long run of digits is refused instead of wrapping round. `45x`
    // gives 45 and `x` gives 0, and it is the caller's range checks that reject such a 0.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, field[i] - '0', &value))
      return false;
  }
  *out = negative ? -value : value;
  return true;
}

// Monotonic nanoseconds, used only as a change stamp. They are not wall-clock time and bear no
// relation to the rollout time in seconds.
int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t nowOr(int64_t time) { return time != 0 ? time : ZVT::Time::nowUnixSeconds(); }

// Fresh fractions from the runtime's generator.
class RandomRolloutSequence final : public RolloutFractionSequence {
 public:
  double next() override { return random_.nextDouble(); }

 private:
  ZVT::Random random_;
};

}  // namespace

// --- Parsing -----------------------------------------------------------------------

std::optional<StagedRollout> FFlagBank::parseStagedRollout(std::string_view text) {
  // The text is read from its right end, because the optional lock and key sit between the action
  // and the start time: `on;Rollout;10;60;Promote;TIME` or
  // `on;Rollout;10;60;Promote;LOCK;KEY;TIME`. A part that does not fit makes the whole text
  // invalid; nothing is returned half filled.
  StagedRollout out;
  std::string_view rest;
  std::string_view field;
  if (!splitLast(text, &rest, &field)) return std::nullopt;
  out.startTime = ZVT::Time::parseDateTime(field);
  if (out.startTime < 0) return std::nullopt;

  if (!splitLast(rest, &rest, &field)) return std::nullopt;
  // The field before the time is a key unless it spells an action, so a key cannot be named
  // `Promote` or `Revert`.
  if (!isAction(field, &out.action)) {
    out.hasKey = true;
    out.key = std::string(field);
    if (!splitLast(rest, &rest, &field)) return std::nullopt;
    out.hasLock = true;
    out.lock = isTrueText(field);
    if (!splitLast(rest, &rest, &field) || !isAction(field, &out.action)) return std::nullopt;
  }

  const size_t first = rest.find(';');
  if (first == std::string_view::npos) return std::nullopt;
  out.targetValue = std::string(rest.substr(0, first));
  std::vector<std::string_view> fields;
  std::string_view stages = rest.substr(first + 1);
  for (;;) {
    const size_t semicolon = stages.find(';');
    fields.push_back(stages.substr(0, semicolon));
    if (semicolon == std::string_view::npos) break;
    stages.remove_prefix(semicolon + 1);
  }
  // A stage takes three fields. A text that ends right after the target's semicolon yields one
  // empty field, and a count of 1 fails here.
  if (fields.empty() || fields.size() % 3 != 0) return std::nullopt;

  int64_t start = out.startTime;
  int32_t previousPercent = 0;
  for (size_t i = 0; i < fields.size(); i += 3) {
    RolloutStage stage;
    if (fields[i] == "Rollout")
      stage.kind = RolloutStageKind::Rollout;
    else if (fields[i] == "SteadyState")
      stage.kind = RolloutStageKind::SteadyState;
    else
      return std::nullopt;
    int64_t percent = 0;
    int64_t minutes = 0;
    // Percentages are cumulative and may stay level but not fall: 10, 10, 50 is accepted, 50, 10
    // is not. This order lets the search in applyStagedRolloutLocked stop at the first stage that
    // is large enough.
    if (!leadingInteger(fields[i + 1], &percent) || percent < 1 || percent > 100 ||
        percent < previousPercent)
      return std::nullopt;
    if (!leadingInteger(fields[i + 2], &minutes) || minutes <= 0) return std::nullopt;
    stage.percent = static_cast<int32_t>(percent);
    // A schedule that does not fit the clock's range is no schedule.
    if (__builtin_mul_overflow(minutes, int64_t{60}, &stage.duration)) return std::nullopt;
    // Stages lie end to end, in seconds. With minutes 60 and 30, the first starts at startTime and
    // lasts 3600, and the second starts at startTime + 3600 and lasts 1800.
    stage.start = start;
    if (__builtin_add_overflow(start, stage.duration, &start)) return std::nullopt;
    previousPercent = stage.percent;
    out.stages.push_back(stage);
  }
  return out;
}

// --- State maps ----------------------------------------------------------------------

void FFlagBank::touchRolloutTimestamp() { rolloutTimestamp_ = steadyNanos(); }

double FFlagBank::fractionFor(FractionMap& cache, const std::string& key,
                              RolloutFractionSequence& fractions) {
  // A fraction is drawn once per key and then kept, so repeated passes place this installation at
  // the same point of the rollout. A new draw each time would move it in and out of stages.
  auto it = cache.find(key);
  if (it != cache.end()) return it->value;
  const double fraction = fractions.next();
  cache.emplace(key, fraction);
  return fraction;
}

// Keeps a key in one map at a time: storing it in one erases it from the other. Here the timestamp
// moves only when the reported map gains, loses or changes an entry, so recording the same state
// again leaves it alone.
void FFlagBank::recordRolloutState(const std::string& fullKey, bool reported, uint32_t state) {
  if (reported) {
    unreportedStates_.erase(fullKey);
    auto result = reportedStates_.emplace(fullKey, state);
    if (result.inserted || result.iterator->value != state) {
      result.iterator->value = state;
      touchRolloutTimestamp();
    }
  } else {
    if (reportedStates_.erase(fullKey)) touchRolloutTimestamp();
    unreportedStates_[fullKey] = state;
  }
}

void FFlagBank::dropRolloutState(const std::string& fullKey) {
  if (reportedStates_.erase(fullKey)) touchRolloutTimestamp();
  unreportedStates_.erase(fullKey);
}

std::optional<uint32_t> FFlagBank::reportedState(const std::string& fullKey) const {
  auto it = reportedStates_.find(fullKey);
  if (it == reportedStates_.end()) return std::nullopt;
  return it->value;
}

// --- Applying ----------------------------------------------------------------------------

bool FFlagBank::applyStagedRollout(std::string_view name, std::string_view text, int64_t time,
                                   RolloutFractionSequence& fractions,
                                   VariantGroupChooser& predicate, uint32_t mask) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return applyStagedRolloutLocked(name, text, time, fractions, predicate, mask);
}

// Expects `mutex_` to be held, also while the predicate runs. True means that the target value
// counts as set; on false a settings update falls back to the plain value or the default. The
// recorded states are 0 for scheduled, 1 for control and 2 for variant.
bool FFlagBank::applyStagedRolloutLocked(std::string_view name, std::string_view text, int64_t time,
                                         RolloutFractionSequence& fractions,
                                         VariantGroupChooser& predicate, uint32_t mask) {
  const int64_t now = nowOr(time);
  if (text.empty()) return false;
  const std::optional<StagedRollout> rollout = parseStagedRollout(text);
  if (!rollout) {
    FLOG_FMT(FLog::StagedRolloutParsingWarning, LogSeverity::Warning,
             "[FLog::StagedRolloutParsingWarning] Failed to parse staged rollout flag {} with "
             "value {}",
             name, text);
    return false;
  }

  // Flags that name the same key share both draws and the predicate's roll key, so one
  // installation sits at the same point in each of their rollouts. Without a key, a flag draws
  // under its own name.
  const std::string drawKey = rollout->hasKey ? rollout->key : std::string(name);
  const double stageFraction = fractionFor(stageFractions_, drawKey, fractions);
  const double timingFraction = fractionFor(timingFractions_, drawKey, fractions);
  // The first stage whose percentage exceeds p is the one that takes this installation in. With
  // stages of 10, 50 and 100, a fraction of 0.37 gives p = 37 and the 50 stage; p = 10 is already
  // past the 10 stage, which covers 0 to 9.
  const int64_t p = static_cast<int64_t>(stageFraction * 100.0);
  const RolloutStage* stage = nullptr;
  for (const RolloutStage& s : rollout->stages) {
    if (s.percent > p) {
      stage = &s;
      break;
    }
  }
  if (stage == nullptr) return false;  // this installation is outside the rollout
  // A Rollout stage spreads its installations over its length, while a SteadyState stage admits
  // them at its start. For a Rollout stage of 3600 seconds, a timing fraction of 0.25 gives the
  // stage's start + 900.
  const int64_t activation =
      stage->kind == RolloutStageKind::SteadyState
          ? stage->start
          : stage->start +
                static_cast<int64_t>(static_cast<double>(stage->duration) * timingFraction);

  IValueGetSet* flag = findLocked(name);
  const uint32_t flagScope = flag != nullptr ? flag->getScope() : AllScopes;
  const uint32_t flagType = flag != nullptr ? flag->getType() : kTypeNone;
  const std::string fullKey = getFullFlagKey(flagScope, flagType, name);
  const bool lockWanted = flag != nullptr && flagScope == DF && rollout->hasLock && rollout->lock;
  // In a pass limited to some scopes, a locking rollout only locks its flag and returns false; its
  // target value is left to a pass over AllScopes.
  if (lockWanted && mask != AllScopes) {
    flag->lockRollout();
    return false;
  }
  if (mask != AllScopes && (mask & flagScope) == 0) {
    FLOG_FMT(FLog::RolloutWarning, LogSeverity::Warning,
             "[FLog::RolloutWarning] setRolloutValue called on flag {} with type {}", name,
             flagScope);
    return false;
  }

  auto count = reporterCounts_.find(fullKey);
  const bool reported = (flag != nullptr && flag->registrationState() == kRegistered) ||
                        (count != reporterCounts_.end() && count->value > 0);
  const bool debugAlways = FFlag::DebugAlwaysApplyRolloutValue.get();
  bool result = false;
  if (now < activation && !debugAlways) {
    recordRolloutState(fullKey, reported, 0);
    // State 0 remains only between the schedule's start and this installation's activation; before
    // the start the key has no state.
    if (now < rollout->startTime) dropRolloutState(fullKey);
  } else if (now < rollout->endTime() || FFlag::NeverExpireRolloutsSetRolloutValue.get()) {
    if (debugAlways || predicate.roll(drawKey)) {
      result = applyValueLocked(name, rollout->targetValue, flagScope, flagType, false);
      recordRolloutState(fullKey, reported, 2);
    } else {
      recordRolloutState(fullKey, reported, 1);
    }
  } else {
    // The schedule is over. Promote sets the target value without asking the predicate. Revert
    // sets nothing and returns false, so a settings update goes on to the plain value or the
    // default.
    if (rollout->action == RolloutAction::Promote) {
      applyValueLocked(name, rollout->targetValue, flagScope, flagType, false);
      result = true;
    }
    dropRolloutState(fullKey);
  }
  // Value objects are owned through pointers: `flag` outlives the set above.
  if (lockWanted) flag->lockRollout();
  return result;
}

bool FFlagBank::applyStagedRollouts(int64_t time, RolloutFractionSequence& fractions,
                                    VariantGroupChooser& predicate, uint32_t mask,
                                    bool reportChange) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Names and texts are copied out first, so values_ is not being iterated while flags are set.
  std::vector<std::pair<std::string, std::string>> work;
  for (const auto& entry : values_) {
    if (!inMask(entry.value->getScope(), mask)) continue;
    std::string text = entry.value->getRolloutText();
    if (!text.empty()) work.emplace_back(entry.key, std::move(text));
  }
  bool changed = false;
  for (const auto& [key, text] : work) {
    IValueGetSet* flag = findLocked(key);
    if (flag == nullptr) continue;
    const std::string fullKey = getFullFlagKey(flag->getScope(), flag->getType(), key);
    const std::string before = flag->getReportedValueText();
    const std::optional<uint32_t> stateBefore = reportedState(fullKey);
    applyStagedRolloutLocked(key, text, time, fractions, predicate, mask);
    flag = findLocked(key);
    // Comparing value texts counts real changes only: a pass that sets the value the flag already
    // has reports nothing. State changes count only if the caller asks for them.
    if (flag != nullptr && flag->getReportedValueText() != before) changed = true;
    if (reportChange && reportedState(fullKey) != stateBefore) changed = true;
  }
  // Runs after `changed` is settled, so what the filters do is not part of the result.
  if (FFlag::FixCheckForRolloutsRespectFilters.get())
    applyFilteredVariablesLocked(universeId_, placeId_, dataCenterId_, mask);
  return changed;
}

bool FFlagBank::expireRollouts(int64_t time) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return expireRolloutsLocked(time);
}

bool FFlagBank::expireRolloutsLocked(int64_t time) {
  if (FFlag::NeverExpireRolloutsCheckRolloutExpiration.get()) return false;
  const int64_t now = nowOr(time);
  std::vector<std::string> ended;
  for (const auto& entry : values_) {
    const std::string text = entry.value->getRolloutText();
    if (text.empty()) continue;
    // A text that does not parse keeps an end of 0, which lies before any normal time, so its
    // state is swept too. The rollout text itself stays on the flag; only the recorded state goes.
    int64_t end = 0;
    if (const std::optional<StagedRollout> rollout = parseStagedRollout(text)) {
      end = rollout->endTime();
    } else {
      FLOG_FMT(FLog::StagedRolloutParsingWarning, LogSeverity::Warning,
               "[FLog::StagedRolloutParsingWarning] Failed to parse staged rollout flag {} with "
               "value {}",
               entry.key, text);
    }
    if (end < now)
      ended.push_back(getFullFlagKey(entry.value->getScope(), entry.value->getType(), entry.key));
  }
  bool dropped = false;
  for (const std::string& fullKey : ended) {
    if (reportedStates_.contains(fullKey) || unreportedStates_.contains(fullKey)) dropped = true;
    dropRolloutState(fullKey);
  }
  return dropped;
}

void FFlagBank::clearRollouts(uint32_t mask) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  for (auto& entry : values_) {
    IValueGetSet& v = *entry.value;
    // A locked rollout keeps both its text and its state.
    if (!inMask(v.getScope(), mask) || v.isRolloutLocked()) continue;
    v.clearRolloutText();
    dropRolloutState(getFullFlagKey(v.getScope(), v.getType(), entry.key));
  }
}

// --- Reporters ----------------------------------------------------------------------------

uint32_t FFlagBank::newRolloutReporterId() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const uint32_t id = nextReporterId_++;
  reporters_.emplace(id);
  return id;
}

void FFlagBank::addRolloutReporter(uint32_t reporterId, std::string_view name, uint32_t scope,
                                   uint32_t type) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const std::string fullKey = getFullFlagKey(scope, type, name);
  std::vector<std::string>& keys = reporters_[reporterId];
  // A repeated add changes nothing, so each key in the list stands for one count in
  // reporterCounts_, which removal takes back.
  for (const std::string& k : keys)
    if (k == fullKey) return;
  keys.push_back(fullKey);
  ++reporterCounts_[fullKey];
  // A new reporter brings in a state recorded while the flag was not reported. A scheduled state
  // moves over without touching the timestamp.
  auto pending = unreportedStates_.find(fullKey);
  if (pending != unreportedStates_.end()) {
    const uint32_t state = pending->value;
    unreportedStates_.erase(pending);
    reportedStates_[fullKey] = state;
    if (state != 0) touchRolloutTimestamp();
  }
}

void FFlagBank::removeRolloutReporter(uint32_t reporterId) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  auto it = reporters_.find(reporterId);
  if (it == reporters_.end()) return;
  const std::vector<std::string> keys = std::move(it->value);
  reporters_.erase(it);
  for (const std::string& key : keys) {
    auto count = reporterCounts_.find(key);
    if (count == reporterCounts_.end()) continue;
    // With two reporters on one flag, the first removal leaves 1 and the state stays reported; the
    // second reaches 0 and moves it back to unreportedStates_, where a later reporter finds it
    // again.
    if (--count->value > 0) continue;
    reporterCounts_.erase(count);
    auto state = reportedStates_.find(key);
    if (state != reportedStates_.end()) {
      const uint32_t value = state->value;
      reportedStates_.erase(state);
      touchRolloutTimestamp();
      unreportedStates_[key] = value;
    }
  }
}

void FFlagBank::getRolloutFlags(std::vector<std::string>* variant,
                                std::vector<std::string>* control,
                                std::vector<std::string>* scheduled) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  for (const auto& entry : reportedStates_) {
    std::vector<std::string>* list = entry.value == 2   ? variant
                                     : entry.value == 1 ? control
                                     : entry.value == 0 ? scheduled
                                                        : nullptr;
    if (list != nullptr) list->push_back(entry.key);
  }
}

int64_t FFlagBank::getRolloutFlagsTimestamp() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return rolloutTimestamp_;
}

void FFlagBank::setRolloutTime(int64_t seconds) {
  // The time is atomic and read without `mutex_`; relaxed order is enough, since no other data is
  // published through it.
  rolloutTime_.store(seconds, std::memory_order_relaxed);
}
int64_t FFlagBank::getRolloutTime() { return rolloutTime_.load(std::memory_order_relaxed); }

// --- Settings updates ---------------------------------------------------------------------

void FFlagBank::applySettingsUpdate(const SettingsUpdate& update, int64_t time,
                                    RolloutFractionSequence& fractions,
                                    VariantGroupChooser& predicate, uint32_t mask) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  applySettingsUpdateLocked(update, time, fractions, predicate, mask);
}

void FFlagBank::applySettingsUpdate(int64_t time, const SettingsUpdate& update,
                                    RolloutFractionSequence& fractions,
                                    VariantGroupChooser& predicate, uint32_t mask) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  applySettingsUpdateLocked(update, time, fractions, predicate, mask);
}

// Expects `mutex_` to be held. The steps depend on their order: old texts go before new values
// arrive, experiment data is stored before values look it up, and `handled` gathers the names that
// the reset in step 6 must leave alone.
void FFlagBank::applySettingsUpdateLocked(const SettingsUpdate& update, int64_t time,
                                          RolloutFractionSequence& fractions,
                                          VariantGroupChooser& predicate, uint32_t mask) {
  // 1. A clean slate: no experiment data anywhere, no filters or (unlocked)
  // rollout texts in the mask. A rollout text that goes takes its state
  // with it; the update records it again if it still stages the flag.
  for (auto& entry : values_) {
    IValueGetSet& v = *entry.value;
    v.clearQmrData();
    if (!inMask(v.getScope(), mask)) continue;
    v.clearUniverseFilters();
    v.clearPlaceFilters();
    v.clearDataCenterFilters();
    if (v.isRolloutLocked() || v.getRolloutText().empty()) continue;
    v.clearRolloutText();
    dropRolloutState(getFullFlagKey(v.getScope(), v.getType(), entry.key));
  }

  // 2. Delivered experiment data.
  for (const auto& entry : update.qmrData) {
    const QmrData data = parseQmrData(entry.value);
    if (!data.valid) {
      FLOG_FMT(FLog::QmrParsingWarning, LogSeverity::Warning,
               "[FLog::QmrParsingWarning] Failed to parse Qmr data update for flag {}.", entry.key);
      continue;
    }
    addQmrLayer(data);
    IValueGetSet* flag = findLocked(entry.key);
    if (flag != nullptr && flag->getScope() == F) staticGroups_[data.groupId] = true;
    applyValueLocked(entry.key + "_Qmr", entry.value, AllScopes, kTypeNone, false);
  }

  // 3. The update's own values: a staged text decides first, then an
  // experiment value, and the plain value is the fallback.
  TextKeyMap<bool> handled;
  for (const auto& [name, value] : update.values) {
    bool set = false;
    auto staged = update.staged.find(name);
    // If a staged text is present, the experiment value is not tried, even when the rollout
    // returns false; the plain value then applies. For example, a flag still waiting for its
    // activation gets the update's plain value.
    if (staged != update.staged.end())
      set = applyStagedRolloutLocked(name, staged->value, time, fractions, predicate, DF);
    else
      set = applyQmrValueLocked(name);
    if (!set) applyValueLocked(name, value, DF, kTypeNone, false);
    handled[name] = true;
  }

  // 4. Experiment values of flags the update does not name.
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  for (const auto& entry : values_) keys.push_back(entry.key);
  for (const std::string& key : keys) {
    if (handled.contains(key) || update.staged.contains(key)) continue;
    if (applyQmrValueLocked(key)) handled[key] = true;
  }

  // 5. Staged texts of flags the update names only through "_Staged".
  for (const auto& entry : update.staged) {
    if (handled.contains(entry.key)) continue;
    // A rollout that does not set its flag leaves the name unhandled, and step 6 then resets that
    // flag to its default if it is in the mask.
    if (applyStagedRolloutLocked(entry.key, entry.value, time, fractions, predicate, DF))
      handled[entry.key] = true;
  }

  // 6. Everything else in the mask returns to its default.
  for (auto& entry : values_)
    if (inMask(entry.value->getScope(), mask) && !handled.contains(entry.key))
      entry.value->resetToDefault();

  // 7. Filters with the current ids, then the expiry sweep.
  applyFilteredVariablesLocked(universeId_, placeId_, dataCenterId_, DF);
  expireRolloutsLocked(time);
}

// --- Flag API ------------------------------------------------------------------------------

void setRolloutTime(int64_t seconds) {
  if (FFlagBank* bank = getFlagBank()) bank->setRolloutTime(seconds);
}

int64_t getRolloutTime() {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr ? bank->getRolloutTime() : 0;
}

bool applyStagedRollouts(VariantGroupChooser& predicate) {
  FFlagBank* bank = getFlagBank();
  if (bank == nullptr) return false;
  // A new generator per call is enough, since the bank keeps the fractions it drew and asks only
  // for keys it has not met.
  RandomRolloutSequence fractions;
  // The time is resolved here, so the whole pass uses one moment. applyStagedRolloutsInScope
  // passes a 0 on, and the clock is then read for each flag.
  return bank->applyStagedRollouts(nowOr(bank->getRolloutTime()), fractions, predicate, AllScopes,
                                   false);
}

bool applyStagedRolloutsInScope(uint32_t mask, VariantGroupChooser& predicate, bool reportChange) {
  FFlagBank* bank = getFlagBank();
  if (bank == nullptr) return false;
  RandomRolloutSequence fractions;
  return bank->applyStagedRollouts(bank->getRolloutTime(), fractions, predicate, mask,
                                   reportChange);
}

bool expireRollouts() {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr && bank->expireRollouts(bank->getRolloutTime());
}

uint32_t newRolloutReporterId() {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr ? bank->newRolloutReporterId() : 0;
}

void addRolloutReporter(uint32_t reporterId, const std::string& name, uint32_t scope,
                        uint32_t type) {
  if (FFlagBank* bank = getFlagBank()) bank->addRolloutReporter(reporterId, name, scope, type);
}

void removeRolloutReporter(uint32_t reporterId) {
  if (FFlagBank* bank = getFlagBank()) bank->removeRolloutReporter(reporterId);
}

void applySettingsUpdate(const SettingsUpdate& update, VariantGroupChooser& predicate,
                         uint32_t mask) {
  FFlagBank* bank = getFlagBank();
  if (bank == nullptr) return;
  // The generator lives across calls and is shared by them; it is drawn from only inside the bank,
  // under its `mutex_`.
  static RandomRolloutSequence fractions;
  bank->applySettingsUpdate(update, bank->getRolloutTime(), fractions, predicate, mask);
}

void applySettingsUpdate(VariantGroupChooser& predicate, const SettingsUpdate& update,
                         uint32_t mask) {
  FFlagBank* bank = getFlagBank();
  if (bank == nullptr) return;
  static RandomRolloutSequence fractions;
  bank->applySettingsUpdate(bank->getRolloutTime(), update, fractions, predicate, mask);
}

void getRolloutFlags(std::vector<std::string>* variant, std::vector<std::string>* control,
                     std::vector<std::string>* scheduled) {
  if (FFlagBank* bank = getFlagBank()) bank->getRolloutFlags(variant, control, scheduled);
}

bool hasRolloutFlags() {
  std::vector<std::string> variant;
  std::vector<std::string> control;
  std::vector<std::string> scheduled;
  getRolloutFlags(&variant, &control, &scheduled);
  // Scheduled flags do not count: they are still waiting for their activation.
  return !variant.empty() || !control.empty();
}

int64_t getRolloutFlagsTimestamp() {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr ? bank->getRolloutFlagsTimestamp() : 0;
}

}  // namespace FLog
