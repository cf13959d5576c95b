// The settings JSON loader: flag values arrive as a flat JSON object of
// settings, or as the settings service's answer, an object whose
// "applicationSettings" member holds them.
//
// A key is a scope letter, a type word and the flag name with an optional
// suffix:
//   [D|S] F-type [::] Name [suffix]
// "D" gives DF, "S" gives SF, a leading "F" gives F (and starts the type
// word). Type words for F and DF: "FInt", "FLog", "FFlag", "FString"; for
// SF only "FFlag" and "FString". Without a scope letter the A/B words
// "ABNewUsers", "ABNewVantryUsers", "ABAllUsers" give those scopes (type 0).
// Suffixes route the value: "_Qmr" experiment data, "_QmrValue" experiment
// value, "_Staged" staged rollout, "_UniverseFilter", "_PlaceFilter",
// "_DataCenterFilter" filters; none the flag's value.
//
// Values: strings as they are, true/false as "True"/"False", numbers as
// decimal 64-bit integers (the flat form takes only numbers that fit 32
// bits; the "applicationSettings" form cuts fractions toward zero); null,
// arrays and objects are skipped. A bad document, a missing settings table,
// unknown keys and rejected values never stop a load: the rest still
// applies, and the loader reports whether an error was recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flags/flag_bank.h"
#include "base/runtime/string_name_table.h"

namespace FLog {

// A settings update collected by UpdateProc and applied by
// applySettingsUpdate: the dynamic flags' (name, value) pairs in document
// order, the staged-rollout texts and the experiment data by flag name (the
// suffix removed).
struct SettingsUpdate {
  std::vector<std::pair<std::string, std::string>> values;
  FFlagBank::TextMap staged;
  FFlagBank::TextMap qmrData;
};

// Where a key's suffix sends its value.
enum class KeySuffix : uint32_t {
  kNone = 0,
  kQmr,
  kQmrValue,
  kStaged,
  kUniverseFilter,
  kPlaceFilter,
  kDataCenterFilter,
};

// The suffix of a flag name and the name without it.
KeySuffix splitKeySuffix(std::string_view name, std::string_view* stripped);

// "true" or "True" exactly; false for null.
inline bool isTrueText(const char* text) {
  return text != nullptr && isTrueText(std::string_view(text));
}

// The name part of a key and whether a scope/type prefix was found. Without
// a prefix the result is the whole key when `keepUnrecognised` is set, else
// empty.
std::string_view stripFlagKeyPrefix(std::string_view key, bool keepUnrecognised, bool* found);

// Collects an "applicationSettings" document into `update` (the process's
// bank); true when no error was recorded.
bool loadSettingsUpdate(const char* text, size_t size, SettingsUpdate& update);

}  // namespace FLog

// The settings processor base: walks the members of a settings object and
// hands each, as text, to setValue or to a handler registered for its key.
class SimpleJSON {
 public:
  // A handler gets the member's value as a NUL-terminated text.
  using Handler = void (*)(const char* value);
  // The result record of parse(text, length); always all zero.
  struct ParseResult {
    uint64_t offset = 0;
    uint32_t code = 0;
  };

  SimpleJSON();
  virtual ~SimpleJSON();
  SimpleJSON(const SimpleJSON&) = delete;
  SimpleJSON& operator=(const SimpleJSON&) = delete;

  // One member; the base ignores it and returns false. `isOverride` marks a
  // value from the override table; with `acceptUnrecognised` a key that fits
  // no form is taken whole as a name.
  virtual bool setValue(const char* key, size_t keyLength, const char* value, size_t valueLength,
                        bool isOverride, bool acceptUnrecognised);

  // Parses a flat JSON object (NUL-terminated) and feeds its members;
  // numbers only when they fit 32 bits.
  void parse(const char* text);
  // The same over (pointer, length); a null pointer is the empty text.
  ParseResult parse(const char* text, size_t length);
  // Parses an object, requires its "applicationSettings" member to be an
  // object and feeds that object's members (any number, fractions cut),
  // then replays the override table. True when no error was recorded.
  bool parseApplicationSettings(const char* text, size_t size);
  // Like parse, but a member is applied only when the predicate (key, value
  // text) agrees.
  void parseFiltered(const char* text, size_t size,
                     const std::function<bool(const std::string&, const std::string&)>& predicate);
  // Replays the process's override table through setValue (override flag
  // set), skipping "BaseUrl", "PlaceId", "UniverseId", "Channel" and
  // "EventId".
  void applyOverrides();
  // setValue (override flag set) for each pair whose two texts are present.
  void applyPairs(const std::vector<std::pair<const char*, const char*>>& pairs);

  // Routes the member `key` to `handler` instead of setValue. The key text
  // must outlive the processor. False when the table is full.
  bool registerHandler(const char* key, Handler handler);

  bool hasError() const { return error_; }
  const std::string& errorText() const { return errorText_; }
  bool isApplyingOverrides() const { return applyingOverrides_; }

 protected:
  // Feeds one member: a handler registered for the key, else setValue.
  void feed(const char* key, size_t keyLength, const std::string& value, bool isOverride);
  void recordError(std::string text, size_t inputLength);

 private:
  static constexpr uint64_t kHandlerSlots = 16;

  ZVT::NameTable<Handler> handlers_;
  std::unique_ptr<ZVT::NameTable<Handler>::Entry[]> handlerEntries_;
  std::string errorText_;
  bool error_ = false;
  bool applyingOverrides_ = false;
};

namespace ZVT {

// Reads each key as scope, type and name and hands the value to
// applyValue, which by default sets the flag in its bank (the process's
// bank unless one is given).
class FastLogJSON : public SimpleJSON {
 public:
  explicit FastLogJSON(FLog::FFlagBank* bank = nullptr) : bank_(bank) {}
  ~FastLogJSON() override = default;

  bool setValue(const char* key, size_t keyLength, const char* value, size_t valueLength,
                bool isOverride, bool acceptUnrecognised) override;
  // Sets the flag; while overrides are replayed the flag's text before the
  // override is captured and a dynamic flag is detached from later
  // scope-restricted updates.
  virtual void applyValue(std::string_view name, std::string_view value, uint32_t scope,
                          uint32_t type, bool isOverride);

 protected:
  FLog::FFlagBank* bank() const { return bank_ != nullptr ? bank_ : FLog::getFlagBank(); }

 private:
  FLog::FFlagBank* bank_;
};

}  // namespace ZVT

namespace FLog {

// Writes every value into the bank it targets at once.
class LocalProc final : public ZVT::FastLogJSON {
 public:
  explicit LocalProc(FFlagBank& bank) : FastLogJSON(&bank) {}
};

// Files every value into an update record for later application.
class UpdateProc final : public ZVT::FastLogJSON {
 public:
  explicit UpdateProc(SettingsUpdate& update) : update_(update) {}
  void applyValue(std::string_view name, std::string_view value, uint32_t scope, uint32_t type,
                  bool isOverride) override;

 private:
  SettingsUpdate& update_;
};

}  // namespace FLog
