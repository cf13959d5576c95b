// Staged rollout: a flag's "_Staged" text names a target value, a schedule
// of stages with percentages, an end action and a start time. At rollout
// time the bank draws, once per rollout key, two fractions: the first places
// this installation in a stage, the second spreads its moment of activation
// across a growing stage. When the moment has come and the caller's
// enrolment predicate agrees, the flag takes the target value; once the
// schedule has run out, "Promote" keeps the value and "Revert" lets the flag
// fall back.
//
// Text, fields joined by ";" and read from the end:
//   target;kind;percent;minutes[;kind;percent;minutes...];action[;lock;key];start
// kind "Rollout" or "SteadyState"; percent 1 to 100, never below the
// previous stage's; minutes above 0; action "Promote" or "Revert"; lock
// "true"/"True" or anything else; start "Y-M-D H:M:S" (UTC).
//
// The bank keeps per flag whether it is in the variant (state 2), the
// control group (1) or not yet decided (0), in a reported map (registered
// flags and flags a reporter subscribed to) and an unreported map.
//
// The bank operations behind these functions live in flag_bank.h; every
// one of them runs under the bank mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace FLog {

struct SettingsUpdate;

enum class RolloutStageKind : uint32_t { Rollout = 0, SteadyState = 1 };
enum class RolloutAction : uint32_t { Promote = 0, Revert = 1 };

struct RolloutStage {
  RolloutStageKind kind = RolloutStageKind::Rollout;
  int32_t percent = 0;
  int64_t duration = 0;  // seconds
  int64_t start = 0;     // seconds since 1970
};

// A parsed staged-rollout text.
struct StagedRollout {
  std::string targetValue;
  std::vector<RolloutStage> stages;
  RolloutAction action = RolloutAction::Promote;
  bool hasLock = false;
  bool lock = false;
  bool hasKey = false;
  std::string key;
  int64_t startTime = 0;  // seconds since 1970

  // The end of the schedule: the last stage's start plus its duration.
  int64_t endTime() const {
    return stages.empty() ? startTime : stages.back().start + stages.back().duration;
  }
};

// A source of rollout fractions in [0, 1].
class RolloutFractionSequence {
 public:
  RolloutFractionSequence() = default;
  RolloutFractionSequence(const RolloutFractionSequence&) = delete;
  RolloutFractionSequence& operator=(const RolloutFractionSequence&) = delete;
  virtual ~RolloutFractionSequence() = default;
  virtual double next() = 0;
};

// The caller's enrolment predicate: given the rollout key (or the flag's
// name), whether this installation takes part. Called with the bank mutex
// held: it must not call back into the flag API.
class VariantGroupChooser {
 public:
  VariantGroupChooser() = default;
  VariantGroupChooser(const VariantGroupChooser&) = delete;
  VariantGroupChooser& operator=(const VariantGroupChooser&) = delete;
  virtual ~VariantGroupChooser() = default;
  virtual bool roll(const std::string& key) = 0;
};

// --- Flag API over the process-wide bank -------------------------------------

// The time the public rollout functions use, in seconds since 1970; 0 (the
// initial value) means "now".
void setRolloutTime(int64_t seconds);
int64_t getRolloutTime();

// Applies the rollout text of every flag (every scope), at the rollout time
// or now, with fresh random draws for keys not drawn before. True when any
// flag's reported value text changed.
bool applyStagedRollouts(VariantGroupChooser& predicate);
// The same for the flags whose scope meets `mask`; with `reportChange` a
// change of a reported state also counts.
bool applyStagedRolloutsInScope(uint32_t mask, VariantGroupChooser& predicate, bool reportChange);
// Drops the states of flags whose schedule ended before the rollout time.
bool expireRollouts();

// Reporter subscriptions: a reporter lists flags whose rollout states are
// reported even when the flag is not registered.
uint32_t newRolloutReporterId();
void addRolloutReporter(uint32_t reporterId, const std::string& name, uint32_t scope,
                        uint32_t type);
void removeRolloutReporter(uint32_t reporterId);

// Applies a settings update (filled by loadSettingsUpdate) to the flags in
// `mask`: dynamic flags are replaced as a whole, rollouts, experiment data
// and filters re-evaluated; what the update leaves out returns to its
// default. Both argument orders do the same.
void applySettingsUpdate(const SettingsUpdate& update, VariantGroupChooser& predicate,
                         uint32_t mask);
void applySettingsUpdate(VariantGroupChooser& predicate, const SettingsUpdate& update,
                         uint32_t mask);

// Full keys of the reported rollout states: variant (2), control (1) and
// scheduled (0).
void getRolloutFlags(std::vector<std::string>* variant, std::vector<std::string>* control,
                     std::vector<std::string>* scheduled);
bool hasRolloutFlags();
// The steady-clock time (nanoseconds) of the last change of the reported
// states; 0 before any.
int64_t getRolloutFlagsTimestamp();

}  // namespace FLog
