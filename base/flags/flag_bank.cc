/*
 * Keeps a process-wide bank of named flags and lets callers register, read, version, visit and
 * override them. Start-up code creates the bank, then feeds it the linker-set records and the two
 * static node lists; those steps must run in that order. Each name maps to an object bound to the
 * flag's storage, and a versioned flag moves to a key made of its name and number. mutex_ guards
 * values, versions, states and captures, while shadowMutex_ guards the shadow copies. The free
 * functions at the end forward to the bank, or give a neutral result when there is none yet.
 */
#include "base/flags/flag_bank.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "base/flags/crash.h"
#include "base/flags/flog.h"
#include "base/runtime/string_slice.h"
#include "base/tasks/thread.h"

ZVT_FLOG(FastLogValueChanged, 0, 3)
ZVT_DFFLAG(GetFFlagsReportsPreOverrideDefaults, false)
// Registered for the settings service; this system never reads it (shadow
// values are off).
ZVT_FFLAG(ShadowFValuesEnabled, false)

namespace FLog {

// Heads of singly linked node chains that registerListedFlags walks once. A null head is a
// constant initialiser, so it is in place before any dynamic initialiser runs and cannot wipe
// nodes linked earlier.
BoolFlagNode* g_boolFlagList = nullptr;
IntFlagNode* g_intFlagList = nullptr;

namespace {

// constinit rules out a dynamic initialiser that could reset the pointer after createFlagBank has
// stored it. Null means that no bank exists yet, and the wrappers below test for that.
constinit std::atomic<FFlagBank*> g_bank{nullptr};
constinit std::atomic<uint8_t> g_switch{0};

using NameList = std::unordered_set<std::string, TVQ::TextHash, std::equal_to<>>;

// Names that computeOverrideValue turns to "false" in its non-zero modes. TextHash with
// std::equal_to<> allows lookup by string_view without building a std::string.
const NameList& disableListFlag() {
  static const NameList list = {
      "DisableListFlag",
      "UseVoiceAttention",
      "UnderlineGoToDeclaration1",
      "SmoothVoxels_Tooling",
      "DisableOldCookieManagementSticky",
      "ValidateUGCBodyAPIEnabled",
      "TiskaSolverV2",
      "SkyUseRGBEEncoding",
      "ImprovePluginSpeed_ManageCollaborators",
      "DevFrameworkFixMissingKeyErrors",
      "EnableVoiceUxUpdates4_ORLEN2",
      "DontRegisterCallbackToAccumulateStatsAnalytics",
      "DontReportAccumulatedStatsInHttpClientDestroy",
      "RemoveCookieProtocolStorage",
      "HttpZvtStorageMigration",
  };
  return list;
}

// Names forced to "true". This list is tested before the disable list, so a name placed in both
// would come out as "true".
const NameList& enableListFlag() {
  static const NameList list = {
      "EnableListFlag",
      "VantryReportTeamCreateTKZPings",
      "DevAssetExport",
      "WebSocketServiceEnableClientCreation",
      "StandaloneDmLoadBuilderIcon",
  };
  return list;
}

// Names whose incoming value passes through untouched. The test comes before the override table
// and before the two lists above, so it beats all three.
const NameList& ignoreListFlag() {
  static const NameList list = {
      "IgnoreListFlag",
      "ContentAllowSerialization_Migration",
      "ZvtStorageEnableDbCacheSelfTest",
      "FilterZorvatScriptWarning2",
      "EnableStateCaptureHttpTestSending",
  };
  return list;
}

// The lists are built before main, like every static of the flag core.
[[maybe_unused]] const bool g_listsBuilt =
    (disableListFlag(), enableListFlag(), ignoreListFlag(), true);

ValueOverrides& overrideTable() {
  // The table starts with one null pair, so anything that walks it has to accept a null key, as
  // findValueOverride does.
  static ValueOverrides table = {{nullptr, nullptr}};
  return table;
}
[[maybe_unused]] const bool g_overridesBuilt = (overrideTable(), true);

// Parses leading decimal digits and keeps the low 32 bits: "12abc" gives 12, text without a number
// gives 0, and "4294967297" (2^32 + 1) gives 1.
int32_t decimalOf(const std::string& text) {
  return static_cast<int32_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// A null name yields an empty view whatever length comes with it, so a string_view is never built
// over a null pointer with a non-zero size.
std::string_view nameOf(const char* name, size_t length) {
  return name != nullptr ? std::string_view(name, length) : std::string_view();
}

void noop() {}

}  // namespace

// --- Deferred initialisers ------------------------------------------------------

FFlagBank* getFlagBank() { return g_bank.load(std::memory_order_acquire); }

void createFlagBank() {
  // Zero-filled before construction, as every member's initial state is.
  void* memory = ::operator new(sizeof(FFlagBank));
  // The memory has to be cleared before the placement new; clearing it afterwards would wipe the
  // members that the constructor has just built.
  std::memset(memory, 0, sizeof(FFlagBank));
  FFlagBank* bank = new (memory) FFlagBank();
  // The release store pairs with the acquire load in getFlagBank: a thread that sees the pointer
  // also sees the fully constructed bank.
  g_bank.store(bank, std::memory_order_release);
}

// Takes no lock itself, because registerFlagArrays locks mutex_ for the whole walk.
void registerLinkerSetFlags() {
  if (FFlagBank* bank = getFlagBank()) bank->registerLinkerSets();
}

// Registers flags that sit in the node lists instead of the linker set. They are bound as plain
// bool and int storage, so they go through the bool* and int* overloads of registerValue.
void registerListedFlags() {
  FFlagBank* bank = getFlagBank();
  if (bank == nullptr) return;
  for (BoolFlagNode* node = g_boolFlagList; node != nullptr; node = node->next) {
    // registerValue does not lock, so the caller must. The lock is taken afresh for each node and
    // released between nodes.
    TVQ::UniqueLock<TVQ::Mutex> lock(bank->mutex());
    // Nodes store the scope less one, so a stored 0 registers as scope 1. A null name gets length
    // 0 and lands under the empty key.
    bank->registerValue(node->name, node->name ? std::strlen(node->name) : 0,
                        reinterpret_cast<bool*>(&node->value), node->scopeMinusOne + 1u,
                        kTypeFFlag);
  }
  for (IntFlagNode* node = g_intFlagList; node != nullptr; node = node->next) {
    TVQ::UniqueLock<TVQ::Mutex> lock(bank->mutex());
    bank->registerValue(node->name, node->name ? std::strlen(node->name) : 0,
                        reinterpret_cast<int*>(&node->value), node->scopeMinusOne + 1u, kTypeFInt);
  }
}

// The bank has to exist before the registration array below runs: both of its functions return
// silently when getFlagBank gives null, which would leave the flags unregistered.
ZVT_DYNAMIC_INITIALIZER(2, &createFlagBank)
// One array, so that the walk of the records comes before the static lists
// whatever order the linker gives the section's pieces.
__attribute__((used, retain, section("ls_zvt_dyninit3"),
               aligned(8))) static ZVT::DynamicInitializer g_registrationInitializers[] = {
    &registerLinkerSetFlags, &registerListedFlags};
ZVT_DYNAMIC_INITIALIZER(5, &noop)

// --- Bank ---------------------------------------------------------------------------

FFlagBank::FFlagBank() = default;
FFlagBank::~FFlagBank() = default;

// Turns the section bounds into pointer arrays with counts. An empty registration set is fatal,
// while the version and state sets may be absent and then count as 0.
void FFlagBank::registerLinkerSets() {
  const FlagRegistrationRecord* const* begin = registrationRecordsBegin();
  const FlagRegistrationRecord* const* end = registrationRecordsEnd();
  if (begin == nullptr || end == nullptr || begin >= end)
    ZVT::crash(ZVT::CrashType::HardAssert, "Fast flag linker set is empty");
  const FlagVersionRecord* const* versionsBegin = versionRecordsBegin();
  const FlagVersionRecord* const* versionsEnd = versionRecordsEnd();
  const FlagStateRecord* const* statesBegin = stateRecordsBegin();
  const FlagStateRecord* const* statesEnd = stateRecordsEnd();
  const size_t versionCount =
      versionsBegin != nullptr && versionsEnd > versionsBegin ? versionsEnd - versionsBegin : 0;
  const size_t stateCount =
      statesBegin != nullptr && statesEnd > statesBegin ? statesEnd - statesBegin : 0;
  registerFlagArrays(begin, static_cast<size_t>(end - begin), versionsBegin, versionCount,
                     statesBegin, stateCount);
}

// The three walks depend on their order. A version can only be attached to a name already in
// values_, and a state is stored under the versioned key, so records come first, then versions,
// then states. Null entries in the arrays are skipped.
void FFlagBank::registerFlagArrays(const FlagRegistrationRecord* const* records, size_t recordCount,
                                   const FlagVersionRecord* const* versions, size_t versionCount,
                                   const FlagStateRecord* const* states, size_t stateCount) {
  // Held across all three walks, so no other thread sees a flag under its plain name before its
  // version has been applied. The register helpers called below rely on this lock.
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Reserved once for the whole walk (load factor 1.0): no rehash inside it.
  values_.reserve(uint64_t{values_.size()} + recordCount);
  versions_.reserve(uint64_t{versions_.size()} + versionCount);
  states_.reserve(uint64_t{states_.size()} + stateCount);
  for (size_t i = 0; i < recordCount; ++i) {
    const FlagRegistrationRecord* r = records[i];
    if (r == nullptr) continue;
    const size_t length = static_cast<size_t>(r->nameLength);
    // storage is an untyped pointer, and storageType alone tells what it points to, so each case
    // must cast to the type the record was made with. A wrapped flag and a plain bool differ in
    // storage but both register as kTypeFFlag. Unknown storage types are ignored.
    switch (r->storageType) {
      case kStorageFFlag:
        registerValue(r->name, length, static_cast<FFlag::Value*>(r->storage), r->scope,
                      kTypeFFlag);
        break;
      case kStorageBool:
        registerValue(r->name, length, static_cast<bool*>(r->storage), r->scope, kTypeFFlag);
        break;
      case kStorageFInt:
        registerValue(r->name, length, static_cast<FInt::Value*>(r->storage), r->scope, kTypeFInt);
        break;
      case kStorageFString:
        registerValue(r->name, length, static_cast<FString::Value*>(r->storage), r->scope,
                      kTypeFString);
        break;
      case kStorageFLog:
        registerValue(r->name, length, static_cast<Channel*>(r->storage), r->scope, kTypeFLog);
        break;
      default:
        break;
    }
  }
  for (size_t i = 0; i < versionCount; ++i) {
    const FlagVersionRecord* v = versions[i];
    if (v == nullptr) continue;
    // The result is dropped on purpose of the walk: a version record whose name is not registered
    // returns false and changes nothing.
    registerVersion(nameOf(v->name, static_cast<size_t>(v->nameLength)),
                    static_cast<uint32_t>(v->version));
  }
  for (size_t i = 0; i < stateCount; ++i) {
    const FlagStateRecord* s = states[i];
    if (s == nullptr) continue;
    registerState(nameOf(s->name, static_cast<size_t>(s->nameLength)),
                  static_cast<uint32_t>(s->state));
  }
}

// Binds a name to its storage through a new ValueGetSet. If the name is already in the map, what
// the old object held is carried over first, so values may arrive before the flag is registered.
// The caller must hold mutex_.
template <class T>
void FFlagBank::registerTyped(const char* name, size_t length, T* storage, uint32_t scope,
                              uint32_t type) {
  std::string key(nameOf(name, length));
  auto value = std::make_unique<ValueGetSet<T>>(storage, scope, type);
  auto it = values_.find(key);
  if (it != values_.end()) {
    // A value that arrived before the flag (or an earlier registration of
    // the name) hands over its text, rollout text and filters.
    const IValueGetSet& old = *it->value;
    // Only a value that is really there is carried over; without one the new object is left as
    // constructed from its storage.
    if (old.hasValue()) value->setFromText(old.getValueText(), AllScopes, key.c_str());
    value->setRolloutText(old.getRolloutText());
    for (const std::string& f : old.getUniverseFilters()) value->addUniverseFilter(f, AllScopes);
    for (const std::string& f : old.getPlaceFilters()) value->addPlaceFilter(f, AllScopes);
    for (const std::string& f : old.getDataCenterFilters())
      value->addDataCenterFilter(f, AllScopes);
    // This assignment destroys the object that old refers to, so the text, rollout and filters
    // must all have been copied by now.
    it->value = std::move(value);
  } else {
    values_.emplace(key, std::move(value));
  }
  // Channels alone need this extra step, and it comes after the map update, so the entry is
  // already in place when the hook is called.
  if constexpr (std::is_same_v<T, Channel>) detail::noteChannelRegistered(key, storage);
}

// The overloads exist to pick T from the storage pointer's type. None of them locks, so a caller
// must hold mutex_.
void FFlagBank::registerValue(const char* name, size_t length, FFlag::Value* storage,
                              uint32_t scope, uint32_t type) {
  registerTyped(name, length, storage, scope, type);
}
void FFlagBank::registerValue(const char* name, size_t length, bool* storage, uint32_t scope,
                              uint32_t type) {
  registerTyped(name, length, storage, scope, type);
}
void FFlagBank::registerValue(const char* name, size_t length, FInt::Value* storage, uint32_t scope,
                              uint32_t type) {
  registerTyped(name, length, storage, scope, type);
}
void FFlagBank::registerValue(const char* name, size_t length, int* storage, uint32_t scope,
                              uint32_t type) {
  registerTyped(name, length, storage, scope, type);
}
void FFlagBank::registerValue(const char* name, size_t length, FString::Value* storage,
                              uint32_t scope, uint32_t type) {
  registerTyped(name, length, storage, scope, type);
}
void FFlagBank::registerValue(const char* name, size_t length, Channel* storage, uint32_t scope,
                              uint32_t type) {
  registerTyped(name, length, storage, scope, type);
}

// Moves a flag from its plain name to its versioned key. With "Foo" and version 3,
// versions_["Foo"] becomes 3 and the object moves from "Foo" to "Foo3". Asking again for "Foo"
// returns false and keeps version 3, because the plain key is gone unless it was registered anew.
// The caller must hold mutex_.
bool FFlagBank::registerVersion(std::string_view name, uint32_t version) {
  auto it = values_.find(name);
  if (it == values_.end()) return false;
  versions_[std::string(name)] = version;
  // Ownership leaves the map before the erase, which would otherwise destroy the object. The
  // iterator is not used after the erase.
  std::unique_ptr<IValueGetSet> value = std::move(it->value);
  values_.erase(it);
  values_[makeVersionedName(name, version)] = std::move(value);
  return true;
}

// Accepts a plain name or a full bank key. If "Foo" has version 3, a state given for "Foo" is
// stored under "Foo3". A name that matches no value either way is dropped without a trace. The
// caller must hold mutex_.
void FFlagBank::registerState(std::string_view name, uint32_t state) {
  std::string key(name);
  if (!values_.contains(key)) {
    auto v = versions_.find(key);
    if (v == versions_.end()) return;
    key = makeVersionedName(name, v->value);
    if (!values_.contains(key)) return;
  }
  states_[key] = state;
}

// This and the single-flag methods after it are the locking entry points for flags registered at
// run time. They return true even if the name was already present, since registerTyped then
// replaces the entry and keeps its value.
bool FFlagBank::registerChannel(const char* name, Channel* storage, uint32_t scope) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  registerValue(name, name ? std::strlen(name) : 0, storage, scope, kTypeFLog);
  return true;
}
bool FFlagBank::registerInt(const char* name, int* storage, uint32_t scope) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  registerValue(name, name ? std::strlen(name) : 0, storage, scope, kTypeFInt);
  return true;
}
bool FFlagBank::registerBool(const char* name, bool* storage, uint32_t scope) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  registerValue(name, name ? std::strlen(name) : 0, storage, scope, kTypeFFlag);
  return true;
}
bool FFlagBank::registerString(const char* name, FString::Value* storage, uint32_t scope) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  registerValue(name, name ? std::strlen(name) : 0, storage, scope, kTypeFString);
  return true;
}
// Takes the name and its length from the value object itself, so both must be filled in before the
// call.
bool FFlagBank::registerIntValue(FInt::Value* value, uint32_t scope) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  registerValue(value->name, static_cast<size_t>(value->nameLength), value, scope, kTypeFInt);
  return true;
}
bool FFlagBank::registerFlagValue(const char* name, FFlag::Value* value, uint32_t scope) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  registerValue(name, name ? std::strlen(name) : 0, value, scope, kTypeFFlag);
  return true;
}

// Counts registered entries whose scope includes the SF bit. Placeholders, which hold a value for
// a name that no code has registered, are left out.
uint16_t FFlagBank::countRegisteredFlags() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  uint16_t count = 0;
  for (const auto& entry : values_)
    if (entry.value->registrationState() == kRegistered && (entry.value->getScope() & SF) != 0)
      ++count;
  return count;
}

// --- Keys, versions, states -------------------------------------------------------

IValueGetSet* FFlagBank::findLocked(std::string_view key) {
  auto it = values_.find(key);
  return it != values_.end() ? it->value.get() : nullptr;
}

// Gives the key under which a flag is stored: "Foo" with version 3 gives "Foo3". A name without a
// version comes back unchanged, whether or not it is registered.
std::string FFlagBank::getBankKey(std::string_view name) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  auto v = versions_.find(name);
  return v != versions_.end() ? makeVersionedName(name, v->value) : std::string(name);
}

std::optional<uint32_t> FFlagBank::getFlagVersion(std::string_view name) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  auto v = versions_.find(name);
  if (v == versions_.end()) return std::nullopt;
  return v->value;
}

bool FFlagBank::registerFlagVersion(std::string_view name, uint32_t version) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return registerVersion(name, version);
}

void FFlagBank::setFlagState(std::string_view key, uint32_t state) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  registerState(key, state);
}

// Wants the full bank key. For "Foo" with version 3 the state sits under "Foo3", so asking for
// "Foo" gives 0, as does a flag without a recorded state.
uint32_t FFlagBank::getFlagStateLocked(std::string_view key) {
  if (!values_.contains(key)) return 0;
  auto s = states_.find(key);
  return s != states_.end() ? s->value : 0;
}

uint32_t FFlagBank::getFlagState(std::string_view key) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return getFlagStateLocked(key);
}

bool FFlagBank::isFlagStateTwo(std::string_view name) { return getFlagState(name) == 2; }

// An empty result can mean an unknown flag, no override, or an override with empty text; the
// caller cannot tell these apart.
std::string FFlagBank::findFlagOverride(std::string_view name) {
  std::string fullKey;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    IValueGetSet* value = findLocked(name);
    if (value == nullptr) return {};
    // The full key is built as an independent string, so the override table can be searched after
    // the lock is gone and value is no longer usable.
    fullKey = getFullFlagKey(value->getScope(), value->getType(), name);
  }
  const char* text = findValueOverride(fullKey.c_str());
  return text != nullptr ? std::string(text) : std::string();
}

// Decides which text a flag should get under an override mode. The first match wins, in this
// order: exempt names, the ignore list, the override table, non-boolean text, the enable list, the
// disable list, and last the mode itself.
std::string FFlagBank::computeOverrideValue(int mode, std::string_view name, uint32_t type,
                                            std::string_view value) {
  // Mode 0 switches overriding off. The three prefixes are matched without regard to case, so
  // "DebugFoo" and "debugFoo" are both exempt in every mode.
  if (mode == 0 || ZVT::StringSlice(name).startsWithInsensitive("clb") ||
      ZVT::StringSlice(name).startsWithInsensitive("debug") ||
      ZVT::StringSlice(name).startsWithInsensitive("test"))
    return std::string(value);
  if (ignoreListFlag().contains(name)) return std::string(value);
  {
    // The inner scope releases mutex_ before the mode 3 branch below takes it again.
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    if (IValueGetSet* flag = findLocked(name)) {
      const std::string fullKey = getFullFlagKey(flag->getScope(), flag->getType(), name);
      if (const char* text = findValueOverride(fullKey.c_str())) return text;
    }
  }
  // From here on only boolean text is replaced, so numbers and free text keep their value in every
  // mode.
  if (!detail::isBooleanText(value)) return std::string(value);
  if (enableListFlag().contains(name)) return "true";
  if (disableListFlag().contains(name)) return "false";
  // Such a flag counts in hundredths of a percent, so "on" is 10000 (10000 x 0.01% = 100%) and
  // "off" is 0. It applies only when the caller passes kTypeFInt; otherwise the plain words "true"
  // and "false" are used.
  const bool hundredth =
      type == kTypeFInt && name.find("HundredthPercent") != std::string_view::npos;
  if (mode == 1) return hundredth ? "10000" : "true";
  if (mode == 2) return hundredth ? "0" : "false";
  // Mode 3 turns on only flags whose state is 1. Others fall through to the log line and keep
  // their value, as does any mode outside 0 to 3.
  if (mode == 3) {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    if (findLocked(name) != nullptr && getFlagStateLocked(name) == 1) return "true";
  }
  FLOG_FMT(FLog::FastLogValueChanged, LogSeverity::Error,
           "[FLog::FastLogValueChanged] Failed to apply any override!");
  return std::string(value);
}

// --- Reads ------------------------------------------------------------------------

namespace {
// The versioned key of a plain name, else the key itself.
std::string translated(const FFlagBank::TextKeyMap<uint32_t>& versions, std::string_view key) {
  // Must run under mutex_, as it reads versions_. A key that is already versioned, such as "Foo3",
  // normally has no entry of its own here and passes through unchanged.
  auto v = versions.find(key);
  return v != versions.end() ? makeVersionedName(key, v->value) : std::string(key);
}
}  // namespace

// Accepts a plain or versioned key, and null for outputs the caller does not want. When it returns
// false no output has been written. The stored type is not checked: text that is not a number
// reads as 0, so callers who care should look at *type.
bool FFlagBank::getIntFlag(std::string_view key, int32_t* value, int32_t* defaultValue,
                           uint32_t* type, uint32_t* scope) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  IValueGetSet* flag = findLocked(translated(versions_, key));
  if (flag == nullptr || !flag->hasValue()) return false;
  if (value) *value = decimalOf(flag->getValueText());
  // A placeholder has a value but no type, scope or default. Type and scope are set to 0 and
  // *defaultValue is left alone, so the caller should initialise it.
  if (flag->registrationState() != kRegistered) {
    if (type) *type = 0;
    if (scope) *scope = 0;
    return true;
  }
  if (type) *type = flag->getType();
  if (scope) *scope = flag->getScope();
  if (defaultValue) *defaultValue = decimalOf(flag->getDefaultText());
  return true;
}

// Follows the same steps as getIntFlag, but reads the text with isTrueText; text that it does not
// accept as true comes back as false, not as a failure.
bool FFlagBank::getBoolFlag(std::string_view key, bool* value, bool* defaultValue, uint32_t* type,
                            uint32_t* scope) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  IValueGetSet* flag = findLocked(translated(versions_, key));
  if (flag == nullptr || !flag->hasValue()) return false;
  if (value) *value = isTrueText(flag->getValueText());
  if (flag->registrationState() != kRegistered) {
    if (type) *type = 0;
    if (scope) *scope = 0;
    return true;
  }
  if (type) *type = flag->getType();
  if (scope) *scope = flag->getScope();
  if (defaultValue) *defaultValue = isTrueText(flag->getDefaultText());
  return true;
}

// Returns the raw text, so it works for a flag of any type, with the same placeholder handling as
// the other two getters.
bool FFlagBank::getStringFlag(std::string_view key, std::string* value, std::string* defaultValue,
                              uint32_t* type, uint32_t* scope) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  IValueGetSet* flag = findLocked(translated(versions_, key));
  if (flag == nullptr || !flag->hasValue()) return false;
  if (value) *value = flag->getValueText();
  if (flag->registrationState() != kRegistered) {
    if (type) *type = 0;
    if (scope) *scope = 0;
    return true;
  }
  if (type) *type = flag->getType();
  if (scope) *scope = flag->getScope();
  if (defaultValue) *defaultValue = flag->getDefaultText();
  return true;
}

bool FFlagBank::getFlagValueText(std::string_view key, std::string* text,
                                 bool includePlaceholders) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Unlike the typed getters, this does not translate the key: a versioned flag must be asked for
  // by its full bank key.
  IValueGetSet* flag = findLocked(key);
  if (flag == nullptr || !flag->hasValue()) return false;
  if (flag->registrationState() != kRegistered && !includePlaceholders) return false;
  if (text) *text = flag->getValueText();
  return true;
}

// The function runs while mutex_ is held, so a group of steps is not interleaved with other
// threads' locked calls, which wait until it returns.
void FFlagBank::runLocked(void (*function)(void*), void* user) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  if (function) function(user);
}

// --- Visitors --------------------------------------------------------------------------

std::vector<FFlagBank::Snapshot> FFlagBank::snapshots(uint32_t mask, bool withFilters,
                                                      bool withState) {
  // Copies what the visitors need while the lock is held and returns after releasing it. Callbacks
  // then run unlocked and may call back into the bank, but they see values as they were at the
  // time of the copy.
  std::vector<Snapshot> out;
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  out.reserve(values_.size());
  for (const auto& entry : values_) {
    const IValueGetSet& v = *entry.value;
    // Placeholders are skipped, as is any flag whose scope falls outside the mask.
    if (v.registrationState() != kRegistered || !inMask(v.getScope(), mask)) continue;
    Snapshot s{
        entry.key, v.getValueText(), v.getRolloutText(), v.getScope(), v.getType(), {}, {}, {}, 0};
    // Filters and states cost extra copies and lookups, so they are filled in only for the
    // visitors that pass them on.
    if (withFilters) {
      s.universeFilters = v.getUniverseFilters();
      s.placeFilters = v.getPlaceFilters();
      s.dataCenterFilters = v.getDataCenterFilters();
    }
    if (withState) {
      auto st = states_.find(entry.key);
      s.state = st != states_.end() ? st->value : 0;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The arguments belong to the temporary snapshots, which are destroyed when the loop ends, so a
// callback that keeps references or views must copy the data instead.
void FFlagBank::visitFlagFilters(FlagFilterVisitor callback, void* user, uint32_t mask) {
  for (const Snapshot& s : snapshots(mask, true, false))
    callback(s.key, s.value, s.universeFilters, s.placeFilters, s.dataCenterFilters, user);
}

void FFlagBank::visitFlagTypes(FlagTypeVisitor callback, void* user, uint32_t mask) {
  for (const Snapshot& s : snapshots(mask, false, false))
    callback(s.key, s.value, s.scope, s.type, user);
}

void FFlagBank::visitFlagStates(FlagStateVisitor callback, void* user, uint32_t mask) {
  for (const Snapshot& s : snapshots(mask, false, true)) callback(s.key, s.value, s.state, user);
}

void FFlagBank::visitRolloutFlags(RolloutFlagVisitor callback, void* user, uint32_t mask) {
  // A flag without rollout text is not reported at all.
  for (const Snapshot& s : snapshots(mask, false, false))
    if (!s.rolloutText.empty()) callback(s.key, s.value, s.rolloutText, s.scope, user);
}

// --- Captures and detaching ---------------------------------------------------------

void FFlagBank::startCapturingDefaults() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Once stopCapturingDefaults has closed the capture, starting again has no effect until
  // resetCapturedDefaults clears captureDone_.
  capturing_ = !captureDone_;
}

void FFlagBank::stopCapturingDefaults() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  capturing_ = false;
  // With the flag off, the captured texts are dropped and capturing is closed for good until a
  // reset. With it on, they are kept for getCapturedDefaults, and a later start can add to them.
  if (!DFFlag::GetFFlagsReportsPreOverrideDefaults.get()) {
    captured_.clear();
    captureDone_ = true;
  }
}

// Records what the flag reports at this moment, so it has to be called before the new value is
// written. Outside a capture, or for an unregistered key, it does nothing.
void FFlagBank::captureDefault(std::string_view key) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  if (!capturing_) return;
  IValueGetSet* value = findLocked(key);
  if (value == nullptr || value->registrationState() != kRegistered) return;
  // The first capture of a key wins; a second override of the same flag does not replace the
  // recorded text.
  if (!captured_.contains(key)) captured_.emplace(std::string(key), value->getReportedValueText());
}

FFlagBank::TextMap FFlagBank::getCapturedDefaults() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return captured_;
}

void FFlagBank::resetCapturedDefaults() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  capturing_ = false;
  captured_.clear();
  captureDone_ = false;
}

void FFlagBank::detachDynamicFlag(std::string_view key) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Takes the exact bank key; an unknown key is ignored.
  if (IValueGetSet* value = findLocked(key)) value->detachDynamic();
}

void FFlagBank::detachAllDynamicFlags() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  for (auto& entry : values_) entry.value->detachDynamic();
}

// --- Shadows ------------------------------------------------------------------------

void FFlagBank::lockBoth() {
  // Takes both mutexes without ever blocking on one while holding the other, so it cannot deadlock
  // with a thread that takes them in the opposite order. On return both are held, whichever was
  // locked first.
  TVQ::Mutex* first = &mutex_;
  TVQ::Mutex* second = &shadowMutex_;
  for (;;) {
    first->lock();
    if (second->tryLock()) return;
    first->unlock();
    TVQ::this_thread::yield();
    // The next round blocks on the mutex that was busy. If shadowMutex_ was taken, the loop waits
    // for it first and then tries mutex_, instead of spinning on the failed tryLock.
    std::swap(first, second);
  }
}

void FFlagBank::unlockBoth() {
  shadowMutex_.unlock();
  mutex_.unlock();
}

// Writes the flag and its shadow under one lock, so getShadowMismatches never sees one changed
// without the other. A flag that has no shadow yet is still written.
void FFlagBank::setFlagValueShadowed(FFlag::Value& flag, bool value) {
  TVQ::UniqueLock<TVQ::Mutex> lock(shadowMutex_);
  std::atomic_ref<uint64_t> word(flag.word);
  // The value lives in the low byte and the other bits must survive: 0x1201 set to false becomes
  // 0x1200. The load and the store are separate steps, and shadowMutex_ keeps two callers of this
  // method from interleaving them.
  word.store((word.load(std::memory_order_relaxed) & ~uint64_t{0xFF}) | (value ? 1u : 0u),
             std::memory_order_relaxed);
  auto it = boolShadows_.find(flag.name);
  if (it != boolShadows_.end()) it->value.shadow = value ? 1 : 0;
}

void FFlagBank::setIntValueShadowed(FInt::Value& flag, int32_t value) {
  TVQ::UniqueLock<TVQ::Mutex> lock(shadowMutex_);
  std::atomic_ref<int32_t>(flag.value).store(value, std::memory_order_relaxed);
  auto it = intShadows_.find(flag.name);
  if (it != intShadows_.end()) it->value.shadow = value;
}

// Reports flags that were changed without going through the shadowed setters. If the shadow is 0
// and the flag's low byte is 1, the entry carries 0 as the shadow and 1 as the current value.
std::vector<ShadowMismatch> FFlagBank::getShadowMismatches() {
  TVQ::UniqueLock<TVQ::Mutex> lock(shadowMutex_);
  std::vector<ShadowMismatch> out;
  for (const auto& entry : boolShadows_) {
    const int32_t current = static_cast<int32_t>(entry.value.flag->word & 0xFF);
    if (current != entry.value.shadow)
      out.push_back({entry.key, entry.value.shadow, current, kTypeFFlag});
  }
  for (const auto& entry : intShadows_) {
    const int32_t current = entry.value.flag->value;
    if (current != entry.value.shadow)
      out.push_back({entry.key, entry.value.shadow, current, kTypeFInt});
  }
  return out;
}

void FFlagBank::rebuildShadows() {
  // Both locks are needed: the loop reads values_, which mutex_ guards, and refills the maps that
  // shadowMutex_ guards.
  lockBoth();
  boolShadows_.clear();
  intShadows_.clear();
  for (const auto& entry : values_) {
    // Shadows are keyed by the flag's own name, not by the map key, because the setters look them
    // up by flag.name. A versioned flag is thus found under "Foo", not "Foo3". Entries that are
    // neither kind get no shadow.
    if (FFlag::Value* flag = entry.value->asFFlag())
      boolShadows_[flag->name] = BoolShadow{flag, static_cast<uint8_t>(flag->word & 0xFF)};
    else if (FInt::Value* value = entry.value->asFInt())
      intShadows_[value->name] = IntShadow{value, value->value};
  }
  unlockBoth();
}

// --- Stored settings -------------------------------------------------------------------

void FFlagBank::setSettingsFileName(std::string name) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  settingsFileName_ = std::move(name);
}

std::string FFlagBank::getSettingsFileName() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return settingsFileName_;
}

// --- Free functions ----------------------------------------------------------------------

std::string getFlagPrefix(uint32_t scope, uint32_t type) {
  // Joins the scope and type parts: DF with kTypeFInt gives "DFInt". The scope must be exactly one
  // of the three; a combined mask gives an empty string. An unknown type leaves the scope part
  // alone, such as "DF".
  const char* prefix = nullptr;
  switch (scope) {
    case F:
      prefix = "F";
      break;
    case DF:
      prefix = "DF";
      break;
    case SF:
      prefix = "SF";
      break;
    default:
      return {};
  }
  std::string out(prefix);
  switch (type) {
    case kTypeFLog:
      out += "Log";
      break;
    case kTypeFString:
      out += "String";
      break;
    case kTypeFInt:
      out += "Int";
      break;
    case kTypeFFlag:
      out += "Flag";
      break;
    default:
      break;
  }
  return out;
}

std::string makeVersionedName(std::string_view name, uint32_t version) {
  std::string out(name);
  // "Foo" and 3 become "Foo3", with no separator, so versions_ is what links a plain name to its
  // key. The text lives in the temporary format_int, so it must be appended within this one
  // expression.
  out += fmt::format_int(version).c_str();
  return out;
}

// The wrappers from here on load the bank pointer once and test it, so they can be called before
// start-up has created the bank; the ones returning bool then give false.
bool registerFlagArrays(const FlagRegistrationRecord* const* records, size_t recordCount,
                        const FlagVersionRecord* const* versions, size_t versionCount,
                        const FlagStateRecord* const* states, size_t stateCount) {
  FFlagBank* bank = getFlagBank();
  if (bank == nullptr) return false;
  bank->registerFlagArrays(records, recordCount, versions, versionCount, states, stateCount);
  return true;
}

bool registerChannel(const char* name, Channel* storage, uint32_t scope) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr && bank->registerChannel(name, storage, scope);
}
bool registerInt(const char* name, int* storage, uint32_t scope) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr && bank->registerInt(name, storage, scope);
}
bool registerBool(const char* name, bool* storage, uint32_t scope) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr && bank->registerBool(name, storage, scope);
}
uint16_t countRegisteredFlags() {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr ? bank->countRegisteredFlags() : 0;
}

bool setValue(std::string_view key, std::string_view value, uint32_t scope, uint32_t type,
              bool isOverride) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr && bank->setValue(key, value, scope, type, isOverride);
}

// An ordinary set that is narrowed to scope SF, names no type and is not marked as an override.
bool setSynchronizedFlagValue(std::string_view key, std::string_view value) {
  return setValue(key, value, SF, kTypeNone, false);
}

// Without a bank no version can be known, so the plain name serves as the key.
std::string getBankKey(const FFlag::Value& flag) {
  const std::string_view name = nameOf(flag.name, static_cast<size_t>(flag.nameLength));
  FFlagBank* bank = getFlagBank();
  return bank != nullptr ? bank->getBankKey(name) : std::string(name);
}

std::string getBankKey(const FInt::Value& flag) {
  const std::string_view name = nameOf(flag.name, static_cast<size_t>(flag.nameLength));
  FFlagBank* bank = getFlagBank();
  return bank != nullptr ? bank->getBankKey(name) : std::string(name);
}

std::optional<uint32_t> getFlagVersion(std::string_view name) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr ? bank->getFlagVersion(name) : std::nullopt;
}

bool registerFlagVersion(std::string_view name, uint32_t version) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr && bank->registerFlagVersion(name, version);
}

void setFlagState(std::string_view key, uint32_t state) {
  if (FFlagBank* bank = getFlagBank()) bank->setFlagState(key, state);
}

uint32_t getFlagState(std::string_view key) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr ? bank->getFlagState(key) : 0;
}

// Without a bank the value passes through unchanged, just as in mode 0.
std::string computeOverrideValue(int mode, std::string_view name, uint32_t type,
                                 std::string_view value) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr ? bank->computeOverrideValue(mode, name, type, value) : std::string(value);
}

// A constant answer that does not depend on the shadow maps; the shadow functions below still work
// on them when called.
bool areShadowValuesEnabled() { return false; }

void visitFlagFilters(FlagFilterVisitor callback, void* user, uint32_t mask) {
  if (FFlagBank* bank = getFlagBank()) bank->visitFlagFilters(callback, user, mask);
}
void visitFlagTypes(FlagTypeVisitor callback, void* user, uint32_t mask) {
  if (FFlagBank* bank = getFlagBank()) bank->visitFlagTypes(callback, user, mask);
}
void visitFlagStates(FlagStateVisitor callback, void* user, uint32_t mask) {
  if (FFlagBank* bank = getFlagBank()) bank->visitFlagStates(callback, user, mask);
}

void startCapturingDefaults() {
  if (FFlagBank* bank = getFlagBank()) bank->startCapturingDefaults();
}
void stopCapturingDefaults() {
  if (FFlagBank* bank = getFlagBank()) bank->stopCapturingDefaults();
}
void captureDefault(std::string_view key) {
  if (FFlagBank* bank = getFlagBank()) bank->captureDefault(key);
}
FFlagBank::TextMap getCapturedDefaults() {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr ? bank->getCapturedDefaults() : FFlagBank::TextMap();
}
void resetCapturedDefaults() {
  if (FFlagBank* bank = getFlagBank()) bank->resetCapturedDefaults();
}
void detachDynamicFlag(std::string_view key) {
  if (FFlagBank* bank = getFlagBank()) bank->detachDynamicFlag(key);
}
void detachAllDynamicFlags() {
  if (FFlagBank* bank = getFlagBank()) bank->detachAllDynamicFlags();
}

// Without a bank the flag itself is not written either, since the write happens inside the bank's
// method.
void setFlagValueShadowed(FFlag::Value& flag, bool value) {
  if (FFlagBank* bank = getFlagBank()) bank->setFlagValueShadowed(flag, value);
}
void setIntValueShadowed(FInt::Value& flag, int32_t value) {
  if (FFlagBank* bank = getFlagBank()) bank->setIntValueShadowed(flag, value);
}
std::vector<ShadowMismatch> getShadowMismatches() {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr ? bank->getShadowMismatches() : std::vector<ShadowMismatch>();
}

// As in the bank's method, outputs stay untouched when the result is false, which here also covers
// a bank that does not exist yet.
bool getIntFlag(std::string_view key, int32_t* value, int32_t* defaultValue, uint32_t* type,
                uint32_t* scope) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr && bank->getIntFlag(key, value, defaultValue, type, scope);
}
bool getBoolFlag(std::string_view key, bool* value, bool* defaultValue, uint32_t* type,
                 uint32_t* scope) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr && bank->getBoolFlag(key, value, defaultValue, type, scope);
}
bool getStringFlag(std::string_view key, std::string* value, std::string* defaultValue,
                   uint32_t* type, uint32_t* scope) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr && bank->getStringFlag(key, value, defaultValue, type, scope);
}
bool getFlagValueText(std::string_view key, std::string* text, bool includePlaceholders) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr && bank->getFlagValueText(key, text, includePlaceholders);
}
// Without a bank the function is not called at all, so callers must not rely on its side effects.
void runLocked(void (*function)(void*), void* user) {
  if (FFlagBank* bank = getFlagBank()) bank->runLocked(function, user);
}

void setSettingsFileName(const std::string& name) {
  if (FFlagBank* bank = getFlagBank()) bank->setSettingsFileName(name);
}
void setStoredIntA(int32_t value) {
  if (FFlagBank* bank = getFlagBank()) bank->setStoredIntA(value);
}
int32_t getStoredIntA() {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr ? bank->getStoredIntA() : 0;
}
void setStoredIntB(int32_t value) {
  if (FFlagBank* bank = getFlagBank()) bank->setStoredIntB(value);
}
void setStoredByteC(uint8_t value) {
  if (FFlagBank* bank = getFlagBank()) bank->setStoredByteC(value);
}
// The switch lives outside the bank and works before the bank exists. Relaxed order makes the flag
// itself atomic but does not publish any other data written before it.
void setSwitch() { g_switch.store(1, std::memory_order_relaxed); }
void clearSwitch() { g_switch.store(0, std::memory_order_relaxed); }
bool isSwitchSet() { return g_switch.load(std::memory_order_relaxed) != 0; }

// Only the two pointers are stored, so both strings must stay alive as long as the table may be
// searched. The same name can be added again; the newer entry then takes precedence.
void addValueOverride(const char* name, const char* value) {
  overrideTable().emplace_back(name, value);
}
// Also removes the initial null pair, leaving the table empty, which the search handles like any
// other table without a match.
void clearValueOverrides() { overrideTable().clear(); }
// Hands out the live table and takes no lock, so changes through this reference must not overlap
// with lookups on other threads.
ValueOverrides& getValueOverrides() { return overrideTable(); }

// Scans to the end instead of stopping at the first match, so the last entry wins: "true" followed
// by "false" for one name gives "false". A later match with a null value cancels an earlier one.
// The name must match the full key exactly, including case.
const char* findValueOverride(const char* name) {
  if (name == nullptr) return nullptr;
  const char* found = nullptr;
  for (const auto& [key, value] : overrideTable())
    if (key != nullptr && std::strcmp(key, name) == 0) found = value;
  return found;
}

// Gives 0 for a missing override, for text that is not a number and for "0" itself; callers that
// need to tell these apart should use findValueOverride.
int64_t findValueOverrideInt(const char* name) {
  const char* value = findValueOverride(name);
  return value != nullptr ? std::strtoll(value, nullptr, 10) : 0;
}

}  // namespace FLog
