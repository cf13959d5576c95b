// FLog::FFlagBank: the process-wide registry of flag values, and the flag
// API over it.
//
// The bank maps each flag key (the flag's name, or name + decimal version
// for a versioned flag) to its value object (flag_values.h) and keeps the
// bookkeeping of versions, states, staged rollouts, filters, experiment
// data, captured pre-override texts and shadow copies. The deferred
// initialisers create it (list 2) and walk the linker-section records into
// it (list 3); it is never destroyed. Code outside the flag core uses the
// free functions below, which work on that bank; flag reads never enter it:
// the variables are globals read inline.
//
// Flag::setFlagsLoaded / Flag::areFlagsLoaded (flags_loaded.h) belong to
// this API: the program marks the flags as loaded once its settings are in
// (or once it accepts the compiled-in defaults); the loader does not.
//
// One mutex, "FFlagBankGuard", serialises every bank operation, value
// objects included. It is not recursive: a caller must not hold it already.
// Visitors release it before they call back, so a callback may use the flag
// API. The shadow tables have their own mutex, "ShadowGuard"; when both are
// needed they are taken together by a deadlock-free two-lock acquisition.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/filters.h"
#include "base/flags/flag_values.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/rollout.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/tvq_lock.h"

namespace FLog {

struct SettingsUpdate;

// The visitor callbacks; `user` is the caller's data.
using FlagFilterVisitor = void (*)(const std::string& key, const std::string& value,
                                   const FilterList& universeFilters,
                                   const FilterList& placeFilters,
                                   const FilterList& dataCenterFilters, void* user);
using FlagTypeVisitor = void (*)(const std::string& key, const std::string& value, uint32_t scope,
                                 uint32_t type, void* user);
using FlagStateVisitor = void (*)(const std::string& key, const std::string& value, uint32_t state,
                                  void* user);
using RolloutFlagVisitor = void (*)(const std::string& key, const std::string& value,
                                    const std::string& rolloutText, uint32_t scope, void* user);

// One entry of getShadowMismatches: the flag's name pointer, its shadow and
// current values, and its type code (4 boolean, 3 integer).
struct ShadowMismatch {
  const char* name;
  int32_t shadow;
  int32_t current;
  uint32_t type;
};

// The process's override table: (name, value) pairs of C texts that the
// table does not copy (the texts must outlive their entries).
using ValueOverrides = std::vector<std::pair<const char*, const char*>>;

class FFlagBank {
 public:
  template <class V>
  using TextKeyMap = TVQ::HashMap<std::string, V, TVQ::TextHash, std::equal_to<>>;
  using ValueMap = TextKeyMap<std::unique_ptr<IValueGetSet>>;
  using TextMap = TextKeyMap<std::string>;

  FFlagBank();
  ~FFlagBank();
  FFlagBank(const FFlagBank&) = delete;
  FFlagBank& operator=(const FFlagBank&) = delete;

  // --- Registration ---------------------------------------------------------

  // Walks the three record sections of the program. Fatal ("Fast flag
  // linker set is empty") when the flag-record section is empty.
  void registerLinkerSets();
  // Registers record arrays under the mutex: null records and storage types
  // above 4 are skipped; versions re-key their flags, states are recorded.
  void registerFlagArrays(const FlagRegistrationRecord* const* records, size_t recordCount,
                          const FlagVersionRecord* const* versions, size_t versionCount,
                          const FlagStateRecord* const* states, size_t stateCount);
  // One variable; the caller holds the mutex. A pending placeholder (or an
  // earlier value) under the name is merged in: its current text, rollout
  // text and filters carry over, and it is destroyed.
  void registerValue(const char* name, size_t length, FFlag::Value* storage, uint32_t scope,
                     uint32_t type);
  void registerValue(const char* name, size_t length, bool* storage, uint32_t scope, uint32_t type);
  void registerValue(const char* name, size_t length, FInt::Value* storage, uint32_t scope,
                     uint32_t type);
  void registerValue(const char* name, size_t length, int* storage, uint32_t scope, uint32_t type);
  void registerValue(const char* name, size_t length, FString::Value* storage, uint32_t scope,
                     uint32_t type);
  void registerValue(const char* name, size_t length, Channel* storage, uint32_t scope,
                     uint32_t type);
  // Re-keys a registered flag as name + version; false when the name is not
  // in the bank. The caller holds the mutex.
  bool registerVersion(std::string_view name, uint32_t version);
  // Records a state for the key (or the versioned key of a plain name). The
  // caller holds the mutex.
  void registerState(std::string_view name, uint32_t state);

  // Run-time registration by C text (null reads as empty); each takes the
  // mutex and returns true.
  bool registerChannel(const char* name, Channel* storage, uint32_t scope);
  bool registerInt(const char* name, int* storage, uint32_t scope);
  bool registerBool(const char* name, bool* storage, uint32_t scope);
  bool registerString(const char* name, FString::Value* storage, uint32_t scope);
  // The name is taken from the variable.
  bool registerIntValue(FInt::Value* value, uint32_t scope);
  bool registerFlagValue(const char* name, FFlag::Value* value, uint32_t scope);
  // Registered values whose scope includes SF.
  uint16_t countRegisteredFlags();

  // --- Settings -------------------------------------------------------------

  // Routes one settings value by the name's suffix to the flag's value,
  // rollout text, filters or experiment data; an unknown name gets a
  // placeholder. True when the flag was known before. Takes the mutex.
  bool setValue(std::string_view name, std::string_view value, uint32_t scope, uint32_t type,
                bool isOverride);
  // Applies a flat settings object; true when no error was recorded.
  bool loadLocalSettings(const char* text);
  // Collects an "applicationSettings" document into `update`; true when no
  // error was recorded.
  bool loadSettingsUpdate(const char* text, size_t size, SettingsUpdate& update);
  // The override-table text under the flag's full key, or "".
  std::string findFlagOverride(std::string_view name);
  // Whether the flag's state is 2.
  bool isFlagStateTwo(std::string_view name);

  // --- Keys, versions, states, overrides -------------------------------------

  std::string getBankKey(std::string_view name);
  std::optional<uint32_t> getFlagVersion(std::string_view name);
  bool registerFlagVersion(std::string_view name, uint32_t version);
  void setFlagState(std::string_view key, uint32_t state);
  uint32_t getFlagState(std::string_view key);
  std::string computeOverrideValue(int mode, std::string_view name, uint32_t type,
                                   std::string_view value);

  // --- Reads ------------------------------------------------------------------

  bool getIntFlag(std::string_view key, int32_t* value, int32_t* defaultValue, uint32_t* type,
                  uint32_t* scope);
  bool getBoolFlag(std::string_view key, bool* value, bool* defaultValue, uint32_t* type,
                   uint32_t* scope);
  bool getStringFlag(std::string_view key, std::string* value, std::string* defaultValue,
                     uint32_t* type, uint32_t* scope);
  bool getFlagValueText(std::string_view key, std::string* text, bool includePlaceholders);
  void runLocked(void (*function)(void*), void* user);

  // --- Visitors ---------------------------------------------------------------

  void visitFlagFilters(FlagFilterVisitor callback, void* user, uint32_t mask);
  void visitFlagTypes(FlagTypeVisitor callback, void* user, uint32_t mask);
  void visitFlagStates(FlagStateVisitor callback, void* user, uint32_t mask);
  void visitRolloutFlags(RolloutFlagVisitor callback, void* user, uint32_t mask);

  // --- Captured pre-override texts and detaching ----------------------------

  void startCapturingDefaults();
  void stopCapturingDefaults();
  void captureDefault(std::string_view key);
  TextMap getCapturedDefaults();
  void resetCapturedDefaults();
  void detachDynamicFlag(std::string_view key);
  void detachAllDynamicFlags();

  // --- Shadows ----------------------------------------------------------------

  void setFlagValueShadowed(FFlag::Value& flag, bool value);
  void setIntValueShadowed(FInt::Value& flag, int32_t value);
  std::vector<ShadowMismatch> getShadowMismatches();
  void rebuildShadows();

  // --- Staged rollouts and settings updates ------------------------------------

  // Nullopt for an invalid text.
  static std::optional<StagedRollout> parseStagedRollout(std::string_view text);
  // Applies one rollout text (time 0: now); true when the flag's value was
  // set.
  bool applyStagedRollout(std::string_view name, std::string_view text, int64_t time,
                          RolloutFractionSequence& fractions, VariantGroupChooser& predicate,
                          uint32_t mask);
  bool applyStagedRollouts(int64_t time, RolloutFractionSequence& fractions,
                           VariantGroupChooser& predicate, uint32_t mask, bool reportChange);
  bool expireRollouts(int64_t time);
  void clearRollouts(uint32_t mask);
  uint32_t newRolloutReporterId();
  void addRolloutReporter(uint32_t reporterId, std::string_view name, uint32_t scope,
                          uint32_t type);
  void removeRolloutReporter(uint32_t reporterId);
  void applySettingsUpdate(const SettingsUpdate& update, int64_t time,
                           RolloutFractionSequence& fractions, VariantGroupChooser& predicate,
                           uint32_t mask);
  void applySettingsUpdate(int64_t time, const SettingsUpdate& update,
                           RolloutFractionSequence& fractions, VariantGroupChooser& predicate,
                           uint32_t mask);
  void getRolloutFlags(std::vector<std::string>* variant, std::vector<std::string>* control,
                       std::vector<std::string>* scheduled);
  int64_t getRolloutFlagsTimestamp();
  void setRolloutTime(int64_t seconds);
  int64_t getRolloutTime();

  // --- Experiment data and filters --------------------------------------------

  bool applyQmrValue(std::string_view name);
  std::string composeQmrValue(std::string_view name, std::string_view value);
  std::string composeQmrValueWith(std::string_view name, std::string_view value, int32_t projectId,
                                  std::string_view layerName, std::string_view experimentName);
  bool isQmrValueActive(std::string_view name, std::string_view value);
  bool hasQmrAssignment(std::string_view name, std::string_view value, int32_t projectId,
                        std::string_view layerName, std::string_view experimentName);
  std::vector<std::pair<int32_t, std::string>> listQmrLayers();
  void clearAllQmrData();
  void rebuildQmrTables();
  bool parseAndSetFilterValue(std::string_view name, std::string_view filterText, int64_t id);
  void applyFilteredVariables(int64_t universeId, int64_t placeId, int64_t dataCenterId,
                              uint32_t mask);
  void setUniverseId(int64_t universeId);
  void setPlaceId(int64_t placeId);
  void resetFilteredVariables();
  void clearFilters(uint32_t mask);
  bool clearFlagExtras(std::string_view name, bool reset, bool clearUniverseFilters,
                       bool clearPlaceFilters, bool clearDataCenterFilters);
  void removePlaceholders();

  // --- Stored settings ----------------------------------------------------------

  void setSettingsFileName(std::string name);
  std::string getSettingsFileName();
  void setStoredIntA(int32_t value) { storedIntA_.store(value, std::memory_order_relaxed); }
  int32_t getStoredIntA() const { return storedIntA_.load(std::memory_order_relaxed); }
  void setStoredIntB(int32_t value) {
    storedIntB_.store(value, std::memory_order_relaxed);
    storedIntBSet_.store(true, std::memory_order_relaxed);
  }
  void setStoredByteC(uint8_t value) { storedByteC_.store(value, std::memory_order_relaxed); }
  uint8_t getStoredByteC() const { return storedByteC_.load(std::memory_order_relaxed); }

  // --- Under the mutex ----------------------------------------------------------
  // For the settings loader, rollouts and filters, which hold the mutex
  // already.

  TVQ::Mutex& mutex() { return mutex_; }
  // The settings setter behind setValue.
  bool applyValueLocked(std::string_view name, std::string_view value, uint32_t scope,
                        uint32_t type, bool isOverride);
  IValueGetSet* findLocked(std::string_view key);
  uint32_t getFlagStateLocked(std::string_view key);

 private:
  struct QmrAssignment {
    std::string value;
    int32_t projectId;
    std::string layerName;
    std::string experimentName;
  };
  struct BoolShadow {
    FFlag::Value* flag;
    uint8_t shadow;
  };
  struct IntShadow {
    FInt::Value* flag;
    int32_t shadow;
  };
  struct Snapshot {
    std::string key;
    std::string value;
    std::string rolloutText;
    uint32_t scope;
    uint32_t type;
    FilterList universeFilters;
    FilterList placeFilters;
    FilterList dataCenterFilters;
    uint32_t state;
  };
  using StateMap = TextKeyMap<uint32_t>;
  using FractionMap = TextKeyMap<double>;

  template <class T>
  void registerTyped(const char* name, size_t length, T* storage, uint32_t scope, uint32_t type);
  std::vector<Snapshot> snapshots(uint32_t mask, bool withFilters, bool withState);
  void lockBoth();
  void unlockBoth();

  // Rollouts.
  bool applyStagedRolloutLocked(std::string_view name, std::string_view text, int64_t time,
                                RolloutFractionSequence& fractions, VariantGroupChooser& predicate,
                                uint32_t mask);
  bool expireRolloutsLocked(int64_t time);
  void applySettingsUpdateLocked(const SettingsUpdate& update, int64_t time,
                                 RolloutFractionSequence& fractions, VariantGroupChooser& predicate,
                                 uint32_t mask);
  double fractionFor(FractionMap& cache, const std::string& key,
                     RolloutFractionSequence& fractions);
  // Records state for the full key in the reported or the unreported map.
  void recordRolloutState(const std::string& fullKey, bool reported, uint32_t state);
  void dropRolloutState(const std::string& fullKey);
  std::optional<uint32_t> reportedState(const std::string& fullKey) const;
  void touchRolloutTimestamp();

  // Experiment data and filters.
  bool applyQmrValueLocked(std::string_view name);
  void recordAssignment(std::string_view name, const QmrValue& value);
  void addQmrLayer(const QmrData& data);
  bool parseAndSetFilterValueLocked(std::string_view name, std::string_view filterText, int64_t id);
  void applyFilteredVariablesLocked(int64_t universeId, int64_t placeId, int64_t dataCenterId,
                                    uint32_t mask);
  std::string composeLocked(std::string_view name, IValueGetSet* flag, const QmrData& data,
                            std::string text);

  ValueMap values_;
  TVQ::Mutex mutex_{"FFlagBankGuard"};
  TextMap captured_;
  bool captureDone_ = false;
  bool capturing_ = false;
  int64_t universeId_ = -1;
  int64_t placeId_ = -1;
  int64_t dataCenterId_ = -1;
  TextMap savedFilterValues_;
  FractionMap stageFractions_;
  FractionMap timingFractions_;
  StateMap reportedStates_;
  StateMap unreportedStates_;
  StateMap versions_;
  StateMap states_;
  TVQ::HashMap<int32_t, bool> staticGroups_;
  TVQ::HashMap<int32_t, std::vector<std::string>> qmrLayers_;
  TextKeyMap<QmrAssignment> assignments_;
  TVQ::HashMap<uint32_t, std::vector<std::string>> reporters_;
  StateMap reporterCounts_;
  uint32_t nextReporterId_ = 0;
  int64_t rolloutTimestamp_ = 0;
  std::atomic<int64_t> rolloutTime_{0};
  std::atomic<int32_t> storedIntA_{0};
  std::atomic<int32_t> storedIntB_{0};
  std::atomic<bool> storedIntBSet_{false};
  std::atomic<uint8_t> storedByteC_{1};
  std::string settingsFileName_ = "FlagsSet.json";
  TVQ::HashMap<const char*, BoolShadow> boolShadows_;
  TVQ::HashMap<const char*, IntShadow> intShadows_;
  TVQ::Mutex shadowMutex_{"ShadowGuard"};
};

// The process-wide bank; null until the deferred initialisers ran.
FFlagBank* getFlagBank();

// The deferred initialisers (lists 2 and 3).
void createFlagBank();
void registerLinkerSetFlags();
void registerListedFlags();

// The full-key prefix of a scope and type code: "F", "DF" or "SF" followed
// by "Log", "String", "Int" or "Flag" ("DF" + "Flag" for a dynamic
// boolean); other scopes give no prefix and no type word.
std::string getFlagPrefix(uint32_t scope, uint32_t type);
inline std::string getFullFlagKey(uint32_t scope, uint32_t type, std::string_view name) {
  std::string key = getFlagPrefix(scope, type);
  key.append(name);
  return key;
}

// --- Static lists of plain flags ----------------------------------------------

// Nodes of the two lists of plain (unrecorded) flags; `scopeMinusOne` is the
// scope less one.
struct BoolFlagNode {
  uint8_t value;
  uint8_t scopeMinusOne;
  const char* name;
  BoolFlagNode* next;
};
struct IntFlagNode {
  int32_t value;
  uint8_t scopeMinusOne;
  const char* name;
  IntFlagNode* next;
};
// Heads of the lists; null at load.
extern BoolFlagNode* g_boolFlagList;
extern IntFlagNode* g_intFlagList;

// --- Flag API over the process-wide bank ---------------------------------------
// Each returns an empty result when the bank does not exist.

bool registerFlagArrays(const FlagRegistrationRecord* const* records, size_t recordCount,
                        const FlagVersionRecord* const* versions, size_t versionCount,
                        const FlagStateRecord* const* states, size_t stateCount);
bool registerChannel(const char* name, Channel* storage, uint32_t scope);
bool registerInt(const char* name, int* storage, uint32_t scope);
bool registerBool(const char* name, bool* storage, uint32_t scope);
uint16_t countRegisteredFlags();

// The settings setter (locked); true when the flag was known before.
bool setValue(std::string_view key, std::string_view value, uint32_t scope, uint32_t type,
              bool isOverride);
// setValue with scope SF, type 0, no override.
bool setSynchronizedFlagValue(std::string_view key, std::string_view value);

// A variable's bank key: its name, or name + version when it has one.
std::string getBankKey(const FFlag::Value& flag);
std::string getBankKey(const FInt::Value& flag);
std::optional<uint32_t> getFlagVersion(std::string_view name);
std::string makeVersionedName(std::string_view name, uint32_t version);
bool registerFlagVersion(std::string_view name, uint32_t version);
void setFlagState(std::string_view key, uint32_t state);
uint32_t getFlagState(std::string_view key);
// The text an override mode makes of a flag's value: mode 0 leaves it; the
// names' lists, the override table, and by mode 1 "true"/"10000", 2
// "false"/"0", 3 "true" for state 1.
std::string computeOverrideValue(int mode, std::string_view name, uint32_t type,
                                 std::string_view value);
// Always false here: setters write variables directly.
bool areShadowValuesEnabled();

void visitFlagFilters(FlagFilterVisitor callback, void* user, uint32_t mask);
void visitFlagTypes(FlagTypeVisitor callback, void* user, uint32_t mask);
void visitFlagStates(FlagStateVisitor callback, void* user, uint32_t mask);

void startCapturingDefaults();
void stopCapturingDefaults();
void captureDefault(std::string_view key);
FFlagBank::TextMap getCapturedDefaults();
void resetCapturedDefaults();
void detachDynamicFlag(std::string_view key);
void detachAllDynamicFlags();

void setFlagValueShadowed(FFlag::Value& flag, bool value);
void setIntValueShadowed(FInt::Value& flag, int32_t value);
std::vector<ShadowMismatch> getShadowMismatches();

// Value reads by key (locked). The three typed reads translate the plain
// name of a versioned flag; false when the key is not held or holds a
// placeholder without a value.
bool getIntFlag(std::string_view key, int32_t* value, int32_t* defaultValue, uint32_t* type,
                uint32_t* scope);
bool getBoolFlag(std::string_view key, bool* value, bool* defaultValue, uint32_t* type,
                 uint32_t* scope);
bool getStringFlag(std::string_view key, std::string* value, std::string* defaultValue,
                   uint32_t* type, uint32_t* scope);
bool getFlagValueText(std::string_view key, std::string* text, bool includePlaceholders);
void runLocked(void (*function)(void*), void* user);

// Stored settings (no lock).
void setSettingsFileName(const std::string& name);
void setStoredIntA(int32_t value);
int32_t getStoredIntA();
void setStoredIntB(int32_t value);
void setStoredByteC(uint8_t value);
void setSwitch();
void clearSwitch();
bool isSwitchSet();

// The override table. It has no lock of its own: fill and clear it only
// while no settings load runs.
void addValueOverride(const char* name, const char* value);
void clearValueOverrides();
ValueOverrides& getValueOverrides();
// The value of the last pair with this name, or null.
const char* findValueOverride(const char* name);
// That value as a base-10 integer; 0 when there is none.
int64_t findValueOverrideInt(const char* name);

}  // namespace FLog
