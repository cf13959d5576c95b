// Flag values: the typed objects through which the flag bank, which knows
// no variable types, sets, renders and resets each registered variable and
// keeps its rollout and targeting data (staged-rollout text, universe, place
// and data-centre filters, experiment data and experiment value).
//
// One object per registered flag (FLog::ValueGetSet<T> for the six variable
// types), or a placeholder (FLog::UnregisteredValueGetSet) for a value that
// arrived before its flag registered. A value object never owns its
// variable. All operations run under the bank mutex ("FFlagBankGuard"); the
// variables themselves are read inline by other threads, so every write of
// a boolean, integer or channel is one relaxed atomic store of the natural
// width and a string flag swaps in a new immutable text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/flags/fast_flags.h"

namespace FLog {

// The type code that registration gives each value object (it differs from
// the record's storage-type byte).
enum ValueType : uint32_t {
  kTypeNone = 0,
  kTypeFLog = 1,
  kTypeFString = 2,
  kTypeFInt = 3,
  kTypeFFlag = 4,
};

// registrationState() of a typed value and of a placeholder.
inline constexpr int kRegistered = 2;
inline constexpr int kPlaceholder = 1;

using FilterList = std::vector<std::string>;

// The interface of every value object; the slot order is that of
// detail::BaseValueGetSet below. A mask is a scope mask; AllScopes (127)
// passes every gate.
class IValueGetSet {
 public:
  IValueGetSet() = default;
  IValueGetSet(const IValueGetSet&) = delete;
  IValueGetSet& operator=(const IValueGetSet&) = delete;
  virtual ~IValueGetSet() = default;

  // 2 for a typed value, 1 for a placeholder.
  virtual int registrationState() const = 0;
  // The boolean / integer variable, or null for every other kind.
  virtual FFlag::Value* asFFlag() const = 0;
  virtual FInt::Value* asFInt() const = 0;
  // Sets the variable from text when the scope gate lets `mask` through:
  // mask 127 always, any other mask only when the rollout lock is clear and
  // the mask equals the value's scope. True when the variable took the text
  // (or already held it); false when the gate refused or the text is
  // invalid for the type (then reported, and the variable is unchanged).
  virtual bool setFromText(std::string_view text, uint32_t mask, const char* flagName) = 0;
  // Ignored while the rollout lock is set; an empty text clears.
  virtual void setRolloutText(std::string_view text) = 0;
  // Appends a filter (duplicates kept) when the mask is 127 or equals the
  // scope; the rollout lock is not consulted.
  virtual void addUniverseFilter(std::string_view filter, uint32_t mask) = 0;
  virtual void addPlaceFilter(std::string_view filter, uint32_t mask) = 0;
  virtual void addDataCenterFilter(std::string_view filter, uint32_t mask) = 0;
  // Experiment data / value text; an empty text clears. No lock check.
  virtual void setQmrData(std::string_view text) = 0;
  virtual void setQmrValue(std::string_view text) = 0;
  // True for every typed value; for a placeholder, whether a value arrived.
  virtual bool hasValue() const = 0;
  virtual std::string getValueText() const = 0;
  virtual std::string getDefaultText() const = 0;
  virtual std::string getRolloutText() const = 0;
  // The lists; a shared, process-wide empty list while there are no extras.
  virtual const FilterList& getUniverseFilters() const = 0;
  virtual const FilterList& getPlaceFilters() const = 0;
  virtual const FilterList& getDataCenterFilters() const = 0;
  virtual std::string getQmrData() const = 0;
  virtual std::string getQmrValue() const = 0;
  virtual uint32_t getScope() const = 0;
  // DF becomes DFDetached (64); other scopes stay.
  virtual void detachDynamic() = 0;
  // Sets the rollout lock of a DF value; nothing for other scopes. Never
  // cleared again.
  virtual void lockRollout() = 0;
  virtual bool isRolloutLocked() const = 0;
  virtual uint32_t getType() const = 0;
  // Drops rollout text, filters and experiment texts at once.
  virtual void clearExtras() = 0;
  // Writes the compiled-in default back into the variable.
  virtual void resetToDefault() = 0;
  // Ignored while the rollout lock is set.
  virtual void clearRolloutText() = 0;
  virtual void clearUniverseFilters() = 0;
  virtual void clearPlaceFilters() = 0;
  virtual void clearDataCenterFilters() = 0;
  virtual void clearQmrData() = 0;
  virtual void clearQmrValue() = 0;
  // The text reported for the current value; the same as getValueText().
  virtual std::string getReportedValueText() const = 0;
};

namespace detail {

// Whether a flag text is one of the boolean words a flag value is set with.
inline bool isBooleanText(std::string_view text) {
  return text == "true" || text == "True" || text == "false" || text == "False";
}

// The rollout and targeting data of one flag. Allocated on the first write
// of any part and freed again as soon as every part is empty.
struct ValueExtras {
  std::string rolloutText;
  FilterList universeFilters;
  FilterList placeFilters;
  FilterList dataCenterFilters;
  std::string qmrData;
  std::string qmrValue;

  bool empty() const {
    return rolloutText.empty() && universeFilters.empty() && placeFilters.empty() &&
           dataCenterFilters.empty() && qmrData.empty() && qmrValue.empty();
  }
};

// The state shared by every value object: extras, scope, type code and the
// rollout lock, with every operation that does not depend on the variable.
class BaseValueGetSet : public IValueGetSet {
 public:
  BaseValueGetSet(uint32_t scope, uint32_t type) : scope_(scope), type_(type) {}
  ~BaseValueGetSet() override = default;

  FFlag::Value* asFFlag() const override { return nullptr; }
  FInt::Value* asFInt() const override { return nullptr; }
  void setRolloutText(std::string_view text) override;
  void addUniverseFilter(std::string_view filter, uint32_t mask) override;
  void addPlaceFilter(std::string_view filter, uint32_t mask) override;
  void addDataCenterFilter(std::string_view filter, uint32_t mask) override;
  void setQmrData(std::string_view text) override;
  void setQmrValue(std::string_view text) override;
  std::string getRolloutText() const override;
  const FilterList& getUniverseFilters() const override;
  const FilterList& getPlaceFilters() const override;
  const FilterList& getDataCenterFilters() const override;
  std::string getQmrData() const override;
  std::string getQmrValue() const override;
  uint32_t getScope() const override { return scope_; }
  void detachDynamic() override;
  void lockRollout() override;
  bool isRolloutLocked() const override { return rolloutLocked_; }
  uint32_t getType() const override { return type_; }
  void clearExtras() override { extras_.reset(); }
  void clearRolloutText() override;
  void clearUniverseFilters() override;
  void clearPlaceFilters() override;
  void clearDataCenterFilters() override;
  void clearQmrData() override;
  void clearQmrValue() override;
  std::string getReportedValueText() const override { return getValueText(); }

  // Whether the extras record exists (it is freed once empty).
  bool hasExtras() const { return extras_ != nullptr; }

 protected:
  // The scope gate of setFromText.
  bool gatePasses(uint32_t mask) const {
    return mask == AllScopes || (!rolloutLocked_ && mask == scope_);
  }

 private:
  ValueExtras& extras();
  // Frees the record when every part is empty.
  void trimExtras();
  void addFilter(FilterList ValueExtras::*list, std::string_view filter, uint32_t mask,
                 const char* warning);

  std::unique_ptr<ValueExtras> extras_;
  uint32_t scope_;
  uint32_t type_;
  bool rolloutLocked_ = false;
};

// The compiled-in default kept for each variable type.
template <class T>
struct DefaultOf {
  using Type = T;
};
template <>
struct DefaultOf<FString::Value> {
  using Type = std::string;
};

// Per-type behaviour of ValueGetSet<T>; defined in flag_values.cc.
bool setStorageFromText(FFlag::Value* storage, std::string_view text, const char* flagName);
bool setStorageFromText(bool* storage, std::string_view text, const char* flagName);
bool setStorageFromText(FInt::Value* storage, std::string_view text, const char* flagName);
bool setStorageFromText(int* storage, std::string_view text, const char* flagName);
bool setStorageFromText(FString::Value* storage, std::string_view text, const char* flagName);
bool setStorageFromText(Channel* storage, std::string_view text, const char* flagName);

std::string storageText(const FFlag::Value& value);
std::string storageText(const bool& value);
std::string storageText(const FInt::Value& value);
std::string storageText(const int& value);
std::string storageText(const FString::Value& value);
std::string storageText(const std::string& value);
std::string storageText(const Channel& value);

FFlag::Value defaultOf(const FFlag::Value* storage);
bool defaultOf(const bool* storage);
FInt::Value defaultOf(const FInt::Value* storage);
int defaultOf(const int* storage);
std::string defaultOf(const FString::Value* storage);
Channel defaultOf(const Channel* storage);

void resetStorage(FFlag::Value* storage, const FFlag::Value& value);
void resetStorage(bool* storage, const bool& value);
void resetStorage(FInt::Value* storage, const FInt::Value& value);
void resetStorage(int* storage, const int& value);
void resetStorage(FString::Value* storage, const std::string& value);
void resetStorage(Channel* storage, const Channel& value);

// Ends the process: the flag's storage pointer is null.
[[noreturn]] void nullStorage(const char* flagName);

}  // namespace detail

// The value object of a registered variable of type T: FFlag::Value, bool,
// FInt::Value, int, FString::Value or FLog::Channel. The default is a copy
// of the variable taken at registration.
template <class T>
class ValueGetSet final : public detail::BaseValueGetSet {
 public:
  using Default = typename detail::DefaultOf<T>::Type;

  ValueGetSet(T* storage, uint32_t scope, uint32_t type)
      : BaseValueGetSet(scope, type), storage_(storage), default_(detail::defaultOf(storage)) {}

  int registrationState() const override { return kRegistered; }
  FFlag::Value* asFFlag() const override {
    if constexpr (std::is_same_v<T, FFlag::Value>)
      return storage_;
    else
      return nullptr;
  }
  FInt::Value* asFInt() const override {
    if constexpr (std::is_same_v<T, FInt::Value>)
      return storage_;
    else
      return nullptr;
  }
  bool setFromText(std::string_view text, uint32_t mask, const char* flagName) override {
    if (!gatePasses(mask)) return false;
    if (storage_ == nullptr) detail::nullStorage(flagName);
    return detail::setStorageFromText(storage_, text, flagName);
  }
  bool hasValue() const override { return true; }
  // A null storage pointer reads as the default.
  std::string getValueText() const override {
    return storage_ != nullptr ? detail::storageText(*storage_) : detail::storageText(default_);
  }
  std::string getDefaultText() const override { return detail::storageText(default_); }
  void resetToDefault() override {
    if (storage_ != nullptr) detail::resetStorage(storage_, default_);
  }

  T* storage() const { return storage_; }

 private:
  T* storage_;
  Default default_;
};

// A value that arrived for a name nobody registered (yet): it keeps the
// current text and the first text it was given.
class UnregisteredValueGetSet final : public detail::BaseValueGetSet {
 public:
  UnregisteredValueGetSet(uint32_t scope, uint32_t type) : BaseValueGetSet(scope, type) {}

  int registrationState() const override { return kPlaceholder; }
  bool setFromText(std::string_view text, uint32_t mask, const char* flagName) override;
  bool hasValue() const override { return hasValue_; }
  std::string getValueText() const override { return current_; }
  std::string getDefaultText() const override { return first_; }
  void resetToDefault() override { current_ = first_; }

 private:
  std::string current_;
  std::string first_;
  bool hasValue_ = false;
};

// A temporary boolean flag for a text: true for "true" or "True", else
// false; named "<unknown>".
FFlag::Value makeFlagValueFromText(std::string_view text);

// "true" or "True" exactly.
inline bool isTrueText(std::string_view text) { return text == "true" || text == "True"; }

// The channel text of a level and severity: "{severity name},{level}", as
// Warning,6.
std::string channelText(const Channel& channel);

// Process-wide error markers, set by setFromText: an integer flag was given
// text that is not a 32-bit integer; a boolean flag was given text that is
// not a boolean. The take functions return the marker and clear it.
void markInvalidInt();
void markInvalidBool();
bool takeInvalidIntMarker();
bool takeInvalidBoolMarker();

// The channels that value objects and the settings loader report on, by
// registered name ("Warning", "Error"); null until a channel of that name is
// registered. The logging core owns those channels; the bank records them
// as they register.
Channel* warningChannel();
Channel* errorChannel();
namespace detail {
void noteChannelRegistered(std::string_view name, Channel* storage);
}  // namespace detail

}  // namespace FLog
