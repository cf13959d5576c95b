/*
 * Turns flag text into typed variable writes, and variables back into text, behind the interface
 * the flag bank calls. A set first passes the scope gate of the value object; an overload picked
 * by the variable's type then parses the text and stores the result atomically. Rejected boolean
 * or integer text leaves the variable alone, raises a process-wide marker and, when the "Warning"
 * channel is open, logs a line. Targeting data lives in a separate record that is allocated on
 * demand and released once its last part is cleared. Callers hold the bank mutex, because the
 * load-then-store sequences here are not atomic as a whole.
 */
#include "base/flags/flag_values.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/flags/crash.h"
#include "base/flags/flog.h"
#include "base/runtime/string_util.h"

ZVT_FLOG(MultiFilterWarning, 0, 3)

namespace FLog {

namespace {

// Constant initialization makes these usable from static constructors in other translation units,
// whatever order those run in.
constinit std::atomic<uint8_t> g_invalidIntMarker{0};
constinit std::atomic<uint8_t> g_invalidBoolMarker{0};
constinit std::atomic<Channel*> g_warningChannel{nullptr};
constinit std::atomic<Channel*> g_errorChannel{nullptr};

// The list getters return references, so they need an object that outlives the call when there is
// no extras record.
const FilterList& emptyFilterList() {
  static const FilterList list;
  return list;
}

// The "Warning" channel passes severity LogSeverity::Warning at a formatted level.
Channel* openWarningChannel() {
  Channel* channel = warningChannel();
  if (channel == nullptr) return nullptr;
  const uint64_t value = channel->value;
  // The low byte is the level and the next byte the severity; both must reach their threshold. A
  // word ending in 0x05 is closed whatever its severity.
  return (value & 0xFF) >= 6 && ((value >> 8) & 0xFF) >= LogSeverity::Warning ? channel : nullptr;
}

// The decimal conversion of the C library: leading blanks and a sign, then
// digits up to the first other character; no digits give 0.
int64_t leadingDecimal(std::string_view text) {
  // A string_view need not end in a null character, which strtoll relies on to stop.
  const std::string copy(text);
  return std::strtoll(copy.c_str(), nullptr, 10);
}

void reportInvalidBool(const char* flagName) {
  // The marker is raised before the channel test, so a bad text is recorded even when nothing can
  // be logged.
  markInvalidBool();
  if (Channel* channel = openWarningChannel())
    logPrintf(channel->value, channel->name,
              "[FLog::Warning] Invalid value setting FFlag variable %s",
              flagName != nullptr ? flagName : "");
}

// An optional '-' in the first position, then only the digits 0 to 9; the
// value must fit 32 bits (the empty text and a lone '-' read as 0).
bool parseFlagInt(std::string_view text, int32_t* out) {
  // Signs other than a leading '-', and blanks anywhere, fail the digit test: "+5" and " 5" are
  // rejected, while "007" gives 7.
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    i = 1;
  }
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    // Past 2^31 nothing fits, whatever the sign; stopping here also keeps
    // the arithmetic from overflowing.
    if (magnitude > (int64_t{1} << 31)) return false;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  // The loop lets a magnitude of exactly 2^31 through because "-2147483648" is valid; this test
  // then rejects the positive "2147483648".
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// Shared by both integer overloads. Parsing goes into a local first, so the variable is touched
// only after the whole text has been accepted.
bool setIntFromText(int32_t* storage, std::string_view text, const char* flagName) {
  int32_t value = 0;
  if (!parseFlagInt(text, &value)) {
    markInvalidInt();
    if (Channel* channel = openWarningChannel())
      logPrintf(channel->value, channel->name,
                "[FLog::Warning] Invalid value setting Fint variable %s: variable unchanged",
                flagName != nullptr ? flagName : "");
    return false;
  }
  std::atomic_ref<int32_t>(*storage).store(value, std::memory_order_relaxed);
  return true;
}

// Level and severity of a channel text: "Severity", "level" or
// "Severity,level".
uint16_t parseChannelText(std::string_view text) {
  // Examples: "7" has no comma and names no severity, so it keeps severity 3 and gives 0x0307.
  // "Warning" alone gives that severity with level 6, and "Warning,4" takes both from the text.
  uint8_t level = 0;
  uint8_t severity = 3;
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    const std::string_view trimmed = ZVT::trimAsciiBlanks(text);
    const uint8_t named = parseLogSeverity(trimmed.data(), trimmed.size());
    // 255 is the result for a text that names no severity; such a text is read as a level instead,
    // and one without leading digits gives level 0.
    if (named != 255) {
      level = 6;
      severity = named;
    } else {
      level = static_cast<uint8_t>(leadingDecimal(text));
    }
  } else {
    const std::string_view name = ZVT::trimAsciiBlanks(text.substr(0, comma));
    severity = parseLogSeverity(name.data(), name.size());
    level = static_cast<uint8_t>(leadingDecimal(text.substr(comma + 1)));
  }
  return static_cast<uint16_t>(level | (uint16_t{severity} << 8));
}

// The level and severity bytes go out together as one store of the word;
// its other bytes keep their contents (nothing else writes them).
void storeChannelBytes(Channel* channel, uint16_t bytes) {
  std::atomic_ref<uint64_t> word(channel->value);
  // A separate load and store, not one read-modify-write: two writers at once could lose an
  // update, so the bank mutex has to be held.
  const uint64_t old = word.load(std::memory_order_relaxed);
  word.store((old & ~uint64_t{0xFFFF}) | bytes, std::memory_order_relaxed);
}

// Only the low byte carries the boolean. The upper 56 bits are read back and written unchanged,
// under the same one-writer condition as storeChannelBytes.
void storeFlagByte(FFlag::Value* flag, bool value) {
  std::atomic_ref<uint64_t> word(flag->word);
  const uint64_t old = word.load(std::memory_order_relaxed);
  word.store((old & ~uint64_t{0xFF}) | (value ? 1u : 0u), std::memory_order_relaxed);
}

}  // namespace

// --- Markers and channels ---------------------------------------------------

void markInvalidInt() { g_invalidIntMarker.store(1, std::memory_order_relaxed); }
void markInvalidBool() { g_invalidBoolMarker.store(1, std::memory_order_relaxed); }
bool takeInvalidIntMarker() {
  // Reading and clearing in one exchange means a mark set by another thread is either returned now
  // or left for the next call, never wiped unseen.
  return g_invalidIntMarker.exchange(0, std::memory_order_relaxed) != 0;
}
bool takeInvalidBoolMarker() {
  return g_invalidBoolMarker.exchange(0, std::memory_order_relaxed) != 0;
}

// The acquire load pairs with the release store in noteChannelRegistered, so whatever was written
// to the channel before it was noted is visible to the caller.
Channel* warningChannel() { return g_warningChannel.load(std::memory_order_acquire); }
Channel* errorChannel() { return g_errorChannel.load(std::memory_order_acquire); }

namespace detail {
void noteChannelRegistered(std::string_view name, Channel* storage) {
  // A later registration under the same name replaces the pointer. Names are compared exactly,
  // including case.
  if (name == "Warning") g_warningChannel.store(storage, std::memory_order_release);
  if (name == "Error") g_errorChannel.store(storage, std::memory_order_release);
}
}  // namespace detail

FFlag::Value makeFlagValueFromText(std::string_view text) {
  // Unlike setStorageFromText, a text that is no boolean word is not reported here; it simply
  // reads as false.
  return FFlag::Value{isTrueText(text) ? 1u : 0u, "<unknown>", 9};
}

// The word is copied once so that severity and level come from the same value. The result has the
// "Severity,level" form that parseChannelText reads.
std::string channelText(const Channel& channel) {
  const uint64_t value = channel.value;
  return fmt::format("{},{:d}", logSeverityName(static_cast<uint8_t>((value >> 8) & 0xFF)),
                     static_cast<unsigned>(value & 0xFF));
}

// --- Base -------------------------------------------------------------------

namespace detail {

// Allocates on first use, so call it only when something is about to be stored; the clear
// functions test extras_ directly to avoid creating a record just to empty it.
ValueExtras& BaseValueGetSet::extras() {
  if (!extras_) extras_ = std::make_unique<ValueExtras>();
  return *extras_;
}

// Must follow each removal of a single part, otherwise hasExtras() would stay true for an empty
// record. Freeing the record also ends the life of any list reference handed out earlier.
void BaseValueGetSet::trimExtras() {
  if (extras_ && extras_->empty()) extras_.reset();
}

void BaseValueGetSet::setRolloutText(std::string_view text) {
  if (rolloutLocked_) return;
  // Empty text goes through the clear path, which may free the record; assigning it would instead
  // allocate a record with nothing in it.
  if (text.empty()) {
    clearRolloutText();
    return;
  }
  extras().rolloutText.assign(text);
}

void BaseValueGetSet::addFilter(FilterList ValueExtras::*list, std::string_view filter,
                                uint32_t mask, const char* warning) {
  // Tested before extras() is called, so a refused filter allocates nothing.
  if (mask != AllScopes && mask != scope_) return;
  FilterList& filters = extras().*list;
  filters.emplace_back(filter);
  // The size is taken after appending, so the first filter is silent and the second and each later
  // one warn again until the list is cleared.
  if (filters.size() >= 2) {
    const uint64_t value = FLog::MultiFilterWarning.value;
    if ((value & 0xFF) >= 6 && ((value >> 8) & 0xFF) >= LogSeverity::Warning)
      logFmt(value, FLog::MultiFilterWarning.name, LogSeverity::Warning, "{}", warning);
  }
}

void BaseValueGetSet::addUniverseFilter(std::string_view filter, uint32_t mask) {
  addFilter(&ValueExtras::universeFilters, filter, mask,
            "[FLog::MultiFilterWarning] Anomalous configuration: multiple universe filters set");
}

void BaseValueGetSet::addPlaceFilter(std::string_view filter, uint32_t mask) {
  addFilter(&ValueExtras::placeFilters, filter, mask,
            "[FLog::MultiFilterWarning] Anomalous configuration: multiple placefilters set");
}

void BaseValueGetSet::addDataCenterFilter(std::string_view filter, uint32_t mask) {
  addFilter(&ValueExtras::dataCenterFilters, filter, mask,
            "[FLog::MultiFilterWarning] Anomalous configuration: multiple DC filters set");
}

void BaseValueGetSet::setQmrData(std::string_view text) {
  if (text.empty()) {
    clearQmrData();
    return;
  }
  extras().qmrData.assign(text);
}

void BaseValueGetSet::setQmrValue(std::string_view text) {
  if (text.empty()) {
    clearQmrValue();
    return;
  }
  extras().qmrValue.assign(text);
}

std::string BaseValueGetSet::getRolloutText() const {
  return extras_ ? extras_->rolloutText : std::string();
}
// Returns a reference into the record, valid only until the list changes or the record is freed;
// copy it to keep it beyond the bank mutex.
const FilterList& BaseValueGetSet::getUniverseFilters() const {
  return extras_ ? extras_->universeFilters : emptyFilterList();
}
const FilterList& BaseValueGetSet::getPlaceFilters() const {
  return extras_ ? extras_->placeFilters : emptyFilterList();
}
const FilterList& BaseValueGetSet::getDataCenterFilters() const {
  return extras_ ? extras_->dataCenterFilters : emptyFilterList();
}
std::string BaseValueGetSet::getQmrData() const {
  return extras_ ? extras_->qmrData : std::string();
}
std::string BaseValueGetSet::getQmrValue() const {
  return extras_ ? extras_->qmrValue : std::string();
}

void BaseValueGetSet::detachDynamic() {
  // After this a set with mask DF no longer matches the scope and is refused, while AllScopes
  // still passes.
  if (scope_ == DF) scope_ = DFDetached;
}

void BaseValueGetSet::lockRollout() {
  // Depends on the scope at the time of the call: after detachDynamic it does nothing, but a lock
  // set before detaching remains.
  if (scope_ == DF) rolloutLocked_ = true;
}

void BaseValueGetSet::clearRolloutText() {
  // The lock protects the rollout text only against this call and setRolloutText; clearExtras
  // drops the record regardless.
  if (rolloutLocked_ || !extras_) return;
  extras_->rolloutText.clear();
  trimExtras();
}

void BaseValueGetSet::clearUniverseFilters() {
  if (!extras_) return;
  extras_->universeFilters.clear();
  trimExtras();
}
void BaseValueGetSet::clearPlaceFilters() {
  if (!extras_) return;
  extras_->placeFilters.clear();
  trimExtras();
}
void BaseValueGetSet::clearDataCenterFilters() {
  if (!extras_) return;
  extras_->dataCenterFilters.clear();
  trimExtras();
}
void BaseValueGetSet::clearQmrData() {
  if (!extras_) return;
  extras_->qmrData.clear();
  trimExtras();
}
void BaseValueGetSet::clearQmrValue() {
  if (!extras_) return;
  extras_->qmrValue.clear();
  trimExtras();
}

// --- Per-type behaviour -----------------------------------------------------

// Only the four boolean texts are values; anything else is reported and
// leaves the variable as it was (writing false for a typo like "TRUE"
// would silently turn a feature off).
bool setStorageFromText(FFlag::Value* storage, std::string_view text, const char* flagName) {
  if (!isBooleanText(text)) {
    reportInvalidBool(flagName);
    return false;
  }
  storeFlagByte(storage, isTrueText(text));
  return true;
}

// A plain bool has no neighbouring bytes to preserve, so the whole variable is stored directly.
bool setStorageFromText(bool* storage, std::string_view text, const char* flagName) {
  if (!isBooleanText(text)) {
    reportInvalidBool(flagName);
    return false;
  }
  std::atomic_ref<bool>(*storage).store(isTrueText(text), std::memory_order_relaxed);
  return true;
}

bool setStorageFromText(FInt::Value* storage, std::string_view text, const char* flagName) {
  return setIntFromText(&storage->value, text, flagName);
}

bool setStorageFromText(int* storage, std::string_view text, const char* flagName) {
  // The cast below treats the int as an int32_t, which needs both to have the same width.
  static_assert(sizeof(int) == sizeof(int32_t));
  return setIntFromText(reinterpret_cast<int32_t*>(storage), text, flagName);
}

bool setStorageFromText(FString::Value* storage, std::string_view text, const char*) {
  // An unchanged text counts as success without swapping in a new copy. Every text is valid for a
  // string, so nothing is reported.
  if (*storage == text) return true;
  storage->set(std::string(text));
  return true;
}

bool setStorageFromText(Channel* storage, std::string_view text, const char*) {
  // Cannot fail: parseChannelText yields a level and severity for any text, so no marker is
  // raised.
  storeChannelBytes(storage, parseChannelText(text));
  return true;
}

std::string storageText(const FFlag::Value& value) {
  // atomic_ref needs a non-const object, hence the cast; the value is only loaded. Any non-zero
  // low byte reads as "true".
  return (std::atomic_ref<uint64_t>(const_cast<uint64_t&>(value.word))
              .load(std::memory_order_relaxed) &
          0xFF) != 0
             ? "true"
             : "false";
}
std::string storageText(const bool& value) {
  return std::atomic_ref<bool>(const_cast<bool&>(value)).load(std::memory_order_relaxed) ? "true"
                                                                                         : "false";
}
std::string storageText(const FInt::Value& value) {
  return fmt::format_int(std::atomic_ref<int32_t>(const_cast<int32_t&>(value.value))
                             .load(std::memory_order_relaxed))
      .str();
}
std::string storageText(const int& value) {
  return fmt::format_int(
             std::atomic_ref<int>(const_cast<int&>(value)).load(std::memory_order_relaxed))
      .str();
}
std::string storageText(const FString::Value& value) { return value.value(); }
std::string storageText(const std::string& value) { return value; }
std::string storageText(const Channel& value) {
  Channel copy = value;
  // The word to render is loaded atomically, so level and severity come from the same store even
  // if the channel is being changed.
  copy.value =
      std::atomic_ref<uint64_t>(const_cast<uint64_t&>(value.value)).load(std::memory_order_relaxed);
  return channelText(copy);
}

// Runs while a ValueGetSet is constructed, before any set through that object. A null pointer
// gives a zero value, so the object can still be built and report a default.
FFlag::Value defaultOf(const FFlag::Value* storage) {
  return storage != nullptr ? *storage : FFlag::Value{0, nullptr, 0};
}
bool defaultOf(const bool* storage) { return storage != nullptr && *storage; }
FInt::Value defaultOf(const FInt::Value* storage) {
  return storage != nullptr ? *storage : FInt::Value{0, 0, nullptr, 0};
}
int defaultOf(const int* storage) { return storage != nullptr ? *storage : 0; }
std::string defaultOf(const FString::Value* storage) {
  // Kept as a separate std::string, so later sets of the variable do not alter the default.
  return storage != nullptr ? storage->value() : std::string();
}
Channel defaultOf(const Channel* storage) {
  return storage != nullptr ? *storage : Channel{0, nullptr};
}

void resetStorage(FFlag::Value* storage, const FFlag::Value& value) {
  // Restores the boolean alone; the other bytes of the variable's word stay as they are now, not
  // as they were when the default was copied.
  storeFlagByte(storage, (value.word & 0xFF) != 0);
}
void resetStorage(bool* storage, const bool& value) {
  std::atomic_ref<bool>(*storage).store(value, std::memory_order_relaxed);
}
void resetStorage(FInt::Value* storage, const FInt::Value& value) {
  std::atomic_ref<int32_t>(storage->value).store(value.value, std::memory_order_relaxed);
}
void resetStorage(int* storage, const int& value) {
  std::atomic_ref<int>(*storage).store(value, std::memory_order_relaxed);
}
void resetStorage(FString::Value* storage, const std::string& value) {
  // Skips the swap when the variable already holds the default.
  if (!(*storage == value)) storage->set(value);
}
void resetStorage(Channel* storage, const Channel& value) {
  // Only the level and severity bytes of the saved word are written back.
  storeChannelBytes(storage, static_cast<uint16_t>(value.value & 0xFFFF));
}

// Reached when a set passes the gate on a value without a variable. Reading and resetting tolerate
// the null pointer, but a set has nowhere to put the text.
void nullStorage(const char* flagName) {
  const std::string text =
      fmt::format("Flag pointer backing flag \"{}\" is null", flagName != nullptr ? flagName : "");
  ZVT::crashWithName(text.c_str(), "");
}

}  // namespace detail

// --- Placeholder --------------------------------------------------------------

bool UnregisteredValueGetSet::setFromText(std::string_view text, uint32_t mask, const char*) {
  // With no variable type known, any text that passes the gate is accepted unparsed and never
  // reported as invalid.
  if (!gatePasses(mask)) return false;
  current_.assign(text);
  // A separate flag is needed because an empty text is a legitimate first value. Setting "5" and
  // then "7" leaves 7 as current and 5 as first, and resetToDefault returns to 5.
  if (!hasValue_) {
    first_.assign(text);
    hasValue_ = true;
  }
  return true;
}

}  // namespace FLog
