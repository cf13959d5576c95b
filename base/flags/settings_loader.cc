/*
 * Turns settings JSON into flag changes. SimpleJSON walks an object's members, renders each value
 * as text and passes it to a registered handler or to the virtual setValue. FastLogJSON splits the
 * key into scope, type and name and calls the virtual applyValue, where two routes part: by
 * default the value goes into a bank at once, while UpdateProc files it in a SettingsUpdate. In
 * the bank, the name's suffix decides whether the flag's value, rollout, filters or experiment
 * data change. For an "applicationSettings" document the override table is replayed after the
 * served members.
 */
#include "base/flags/settings_loader.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "base/data/json_document.h"
#include "base/flags/flog.h"

ZVT_DECLARE_FLOG(FastLogValueChanged)

namespace FLog {

namespace {

struct TypeWord {
  std::string_view word;
  uint32_t type;
  uint32_t scope;  // 0: the scope letter's
};

// No word here is the beginning of another, so at most one can match and the order of the entries
// does not matter.
constexpr TypeWord kStaticWords[] = {{"FInt", kTypeFInt, 0},
                                     {"FLog", kTypeFLog, 0},
                                     {"FFlag", kTypeFFlag, 0},
                                     {"FString", kTypeFString, 0}};
constexpr TypeWord kSynchronisedWords[] = {{"FFlag", kTypeFFlag, 0}, {"FString", kTypeFString, 0}};
// These keys have no scope letter, so the word itself brings the scope: "ABAllUsersTrial" gives
// ABAllUsers and the name "Trial".
constexpr TypeWord kAbWords[] = {{"ABNewUsers", kTypeNone, ABNewUsers},
                                 {"ABNewVantryUsers", kTypeNone, ABNewVantryUsers},
                                 {"ABAllUsers", kTypeNone, ABAllUsers}};

// The scope letter: "D" and "S" are consumed, "F" starts the type word.
uint32_t scopeLetter(std::string_view key, size_t* consumed) {
  *consumed = 0;
  if (key.empty()) return 0;
  switch (key[0]) {
    case 'D':
      *consumed = 1;
      return DF;
    case 'S':
      *consumed = 1;
      return SF;
    case 'F':
      // The F is not consumed because the type words begin with it: "FIntX" is matched as it
      // stands, "DFIntX" after losing its D.
      return F;
    default:
      return 0;
  }
}

// Matches the first word of `words` at the start of `rest` and consumes it
// with a directly following "::".
template <size_t N>
const TypeWord* matchWord(const TypeWord (&words)[N], std::string_view* rest) {
  // The view changes only on a match, so a caller that gets null still holds its text. At most one
  // "::" is dropped.
  for (const TypeWord& w : words) {
    if (!rest->starts_with(w.word)) continue;
    rest->remove_prefix(w.word.size());
    if (rest->starts_with("::")) rest->remove_prefix(2);
    return &w;
  }
  return nullptr;
}

struct ParsedKey {
  uint32_t scope;
  uint32_t type;
  std::string_view name;
};

// Writes `out` only on success; the name is a view into `key` and keeps its suffix.
// "DFInt::Bar_Staged" loses "D", "FInt" and "::" in turn, giving DF, kTypeFInt and "Bar_Staged".
// The first letter commits the key: "SomeName" is read as SF followed by "omeName" and fails
// without a try at the other word lists.
bool parseFlagKey(std::string_view key, ParsedKey* out) {
  size_t consumed = 0;
  const uint32_t scope = scopeLetter(key, &consumed);
  std::string_view rest = key.substr(consumed);
  const TypeWord* word = nullptr;
  if (scope == F || scope == DF)
    word = matchWord(kStaticWords, &rest);
  else if (scope == SF)
    word = matchWord(kSynchronisedWords, &rest);
  else if (!key.empty())
    word = matchWord(kAbWords, &rest);
  // A key without a name has no flag to reach.
  if (word == nullptr || rest.empty()) return false;
  *out = ParsedKey{word->scope != 0 ? word->scope : scope, word->type, rest};
  return true;
}

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// The settings loader's channel for failures.
Channel* openErrorChannel() {
  // The low byte of the channel's value must be at least 6 and the next byte at least Warning;
  // otherwise the caller gets null and logs nothing, as with no channel.
  Channel* channel = errorChannel();
  if (channel == nullptr) return nullptr;
  const uint64_t value = channel->value;
  return (value & 0xFF) >= 6 && ((value >> 8) & 0xFF) >= LogSeverity::Warning ? channel : nullptr;
}

enum class NumberForm {
  kInt32,      // only numbers that fit 32 bits, in decimal
  kTruncated,  // any number representable as a 64-bit integer, fractions cut
};

// The member's value as text; false for kinds that are skipped.
bool valueText(const ZVT::json::Value& v, NumberForm form, std::string* out) {
  if (v.isString()) {
    *out = std::string(v.getStringView());
    return true;
  }
  if (v.isBool()) {
    *out = v.isTrue() ? "True" : "False";
    return true;
  }
  if (!v.isNumber()) return false;
  if (form == NumberForm::kInt32) {
    if (!v.isInt()) return false;
    *out = fmt::format_int(v.getInt()).str();
    return true;
  }
  // Integers are taken before the double path because a double cannot hold every integer above
  // 2^53 exactly.
  if (v.isInt64()) {
    *out = fmt::format_int(v.getInt64()).str();
    return true;
  }
  if (v.isUint64()) return false;  // beyond the 64-bit signed range
  // The lower limit, -2^63, is itself a valid int64_t and passes; the upper limit, 2^63, is one
  // too many and is refused. The cast then cuts toward zero: 10.7 gives 10 and -1.9 gives -1.
  const double d = v.getDouble();
  // A number a 64-bit integer cannot hold would come out as a made-up
  // value; it is skipped like a value of the wrong kind.
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  *out = fmt::format_int(static_cast<int64_t>(d)).str();
  return true;
}

// The 34-character head of parseFiltered's error line, kept scrambled in
// the image.
constexpr uint8_t kFilteredMask = 0x5A;
constexpr uint8_t kFilteredText[] = {0x1c, 0x33, 0x36, 0x2e, 0x3f, 0x28, 0x3f, 0x3e, 0x7a,
                                     0x29, 0x3f, 0x2e, 0x2e, 0x33, 0x34, 0x3d, 0x29, 0x7a,
                                     0x3c, 0x3b, 0x33, 0x36, 0x3f, 0x3e, 0x7a, 0x2e, 0x35,
                                     0x7a, 0x2a, 0x3b, 0x28, 0x29, 0x3f, 0x60};
static_assert(sizeof(kFilteredText) == 34);

std::string filteredErrorHead() {
  std::string text(sizeof(kFilteredText), '\0');
  for (size_t i = 0; i < sizeof(kFilteredText); ++i)
    text[i] = static_cast<char>(kFilteredText[i] ^ kFilteredMask);
  return text;
}

// Compared with the whole override key, so "Channel" is held back while "FLogChannel" is not.
constexpr std::string_view kSkippedOverrides[] = {"BaseUrl", "PlaceId", "UniverseId", "Channel",
                                                  "EventId"};

}  // namespace

KeySuffix splitKeySuffix(std::string_view name, std::string_view* stripped) {
  *stripped = name;
  if (name.size() < 4) return KeySuffix::kNone;
  struct Rule {
    std::string_view suffix;
    KeySuffix kind;
  };
  // No suffix is the ending of another ("_QmrValue" does not end in "_Qmr"), so the order of the
  // rules has no effect. Only the last suffix comes off: "Foo_Staged_Qmr" is kQmr with
  // "Foo_Staged" left.
  static constexpr Rule kRules[] = {
      {"_Qmr", KeySuffix::kQmr},
      {"_QmrValue", KeySuffix::kQmrValue},
      {"_Staged", KeySuffix::kStaged},
      {"_UniverseFilter", KeySuffix::kUniverseFilter},
      {"_PlaceFilter", KeySuffix::kPlaceFilter},
      {"_DataCenterFilter", KeySuffix::kDataCenterFilter},
  };
  for (const Rule& rule : kRules) {
    if (!endsWith(name, rule.suffix)) continue;
    *stripped = name.substr(0, name.size() - rule.suffix.size());
    return rule.kind;
  }
  return KeySuffix::kNone;
}

// Differs from parseFlagKey in two ways: "SFString" is no prefix here, and a bare prefix such as
// "FFlag" counts as found with an empty name. `found` may be null.
std::string_view stripFlagKeyPrefix(std::string_view key, bool keepUnrecognised, bool* found) {
  static constexpr TypeWord kPrefixWords[] = {{"FInt", kTypeFInt, 0},
                                              {"FString", kTypeFString, 0},
                                              {"FLog", kTypeFLog, 0},
                                              {"FFlag", kTypeFFlag, 0}};
  static constexpr TypeWord kSynchronisedPrefix[] = {{"FFlag", kTypeFFlag, 0}};
  size_t consumed = 0;
  const uint32_t scope = scopeLetter(key, &consumed);
  std::string_view rest = key.substr(consumed);
  const TypeWord* word = nullptr;
  if (scope == F || scope == DF)
    word = matchWord(kPrefixWords, &rest);
  else if (scope == SF)
    word = matchWord(kSynchronisedPrefix, &rest);
  else
    word = matchWord(kAbWords, &rest);
  if (found) *found = word != nullptr;
  if (word != nullptr) return rest;
  // Returns `key`, not `rest`, which may already have lost its scope letter: "SFStringFoo" comes
  // back whole.
  return keepUnrecognised ? key : std::string_view();
}

// --- Bank: the settings setter ------------------------------------------------------

bool FFlagBank::setValue(std::string_view name, std::string_view value, uint32_t scope,
                         uint32_t type, bool isOverride) {
  // The mutex is held for one value at a time, so a document is not applied as one unit; other
  // users of the bank can get in between two members.
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return applyValueLocked(name, value, scope, type, isOverride);
}

// The caller must hold mutex_. The result tells whether the flag was known before the call, not
// whether it accepted the value.
bool FFlagBank::applyValueLocked(std::string_view name, std::string_view value, uint32_t scope,
                                 uint32_t type, bool isOverride) {
  std::string_view strippedView;
  const KeySuffix suffix = splitKeySuffix(name, &strippedView);
  const std::string flagName(strippedView);
  FLOG_FMT(FLog::FastLogValueChanged, LogSeverity::Debug,
           "[FLog::FastLogValueChanged] Setting variable {}", flagName);

  IValueGetSet* flag = findLocked(flagName);
  const bool existed = flag != nullptr;
  if (!existed) {
    // The placeholder is stored under the name without its suffix, so "DFIntNew_Staged" creates
    // "New" and a later "DFIntNew" finds the same entry. Moving the unique_ptr leaves the object
    // in place, so `flag` stays valid.
    auto placeholder = std::make_unique<UnregisteredValueGetSet>(scope, type);
    flag = placeholder.get();
    values_.emplace(flagName, std::move(placeholder));
    FLOG_FMT(FLog::FastLogValueChanged, LogSeverity::Debug,
             "[FLog::FastLogValueChanged] Setting variable {} (previously unknown)", flagName);
  }

  switch (suffix) {
    case KeySuffix::kQmr:
      FLOG_FMT(FLog::FastLogValueChanged, LogSeverity::Debug,
               "[FLog::FastLogValueChanged] Setting variable {} (Qmr Data) to value {}", flagName,
               value);
      flag->setQmrData(value);
      break;
    case KeySuffix::kQmrValue:
      FLOG_FMT(FLog::FastLogValueChanged, LogSeverity::Debug,
               "[FLog::FastLogValueChanged] Setting variable {} (Qmr) to value {}", flagName,
               value);
      flag->setQmrValue(value);
      break;
    case KeySuffix::kStaged:
      FLOG_FMT(FLog::FastLogValueChanged, LogSeverity::Debug,
               "[FLog::FastLogValueChanged] Setting variable {} (rollout) to value {}", flagName,
               value);
      flag->setRolloutText(value);
      break;
    case KeySuffix::kUniverseFilter:
      FLOG_FMT(FLog::FastLogValueChanged, LogSeverity::Debug,
               "[FLog::FastLogValueChanged] Setting variable {} (universe filter) to value {}",
               flagName, value);
      flag->addUniverseFilter(value, scope);
      break;
    case KeySuffix::kPlaceFilter:
      FLOG_FMT(FLog::FastLogValueChanged, LogSeverity::Debug,
               "[FLog::FastLogValueChanged] Setting variable {} (place filter) to value {}",
               flagName, value);
      flag->addPlaceFilter(value, scope);
      break;
    case KeySuffix::kDataCenterFilter:
      FLOG_FMT(FLog::FastLogValueChanged, LogSeverity::Debug,
               "[FLog::FastLogValueChanged] Setting variable {} (datacenter filter) to value {}",
               flagName, value);
      flag->addDataCenterFilter(value, scope);
      break;
    case KeySuffix::kNone:
      FLOG_FMT(FLog::FastLogValueChanged, LogSeverity::Debug,
               "[FLog::FastLogValueChanged] Setting variable {} to value {}", flagName, value);
      flag->setFromText(value, scope, flagName.c_str());
      // A plain override also drops the flag's extras, so a staged rollout cannot later replace
      // the overridden value. An override whose key has a suffix does not get here and keeps them.
      if (isOverride) flag->clearExtras();
      break;
  }
  return existed;
}

bool FFlagBank::loadLocalSettings(const char* text) {
  // The flat form does not replay the override table. Valid JSON that is not an object applies
  // nothing and still gives true.
  LocalProc processor(*this);
  processor.parse(text);
  return !processor.hasError();
}

// On failure `update` is untouched, because both kinds of error are found before the first member
// is fed. On success it also holds the replayed overrides of dynamic flags, after the served
// values, so a flag that was both served and overridden is listed twice.
bool FFlagBank::loadSettingsUpdate(const char* text, size_t size, SettingsUpdate& update) {
  UpdateProc processor(update);
  processor.parseApplicationSettings(text, size);
  if (processor.hasError()) return false;
  setStoredByteC(0);
  return true;
}

bool loadSettingsUpdate(const char* text, size_t size, SettingsUpdate& update) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr && bank->loadSettingsUpdate(text, size, update);
}

// --- Update record --------------------------------------------------------------------

void UpdateProc::applyValue(std::string_view name, std::string_view value, uint32_t scope, uint32_t,
                            bool) {
  // Tested before the scope, so experiment data is kept for every scope while everything else is
  // limited to DF. "FIntFoo_Qmr" files its text under "Foo".
  if (endsWith(name, "_Qmr")) {
    update_.qmrData[std::string(name.substr(0, name.size() - 4))] = std::string(value);
    return;
  }
  if (scope != DF) return;
  // The name keeps its suffix here, so "Foo_Staged" lands in `values` unchanged and also in
  // `staged` under "Foo".
  update_.values.emplace_back(std::string(name), std::string(value));
  if (endsWith(name, "_Staged"))
    update_.staged[std::string(name.substr(0, name.size() - 7))] = std::string(value);
}

}  // namespace FLog

// --- SimpleJSON ----------------------------------------------------------------------------

SimpleJSON::SimpleJSON() = default;
SimpleJSON::~SimpleJSON() = default;

bool SimpleJSON::setValue(const char*, size_t, const char*, size_t, bool, bool) { return false; }

bool SimpleJSON::registerHandler(const char* key, Handler handler) {
  if (key == nullptr) return false;
  if (!handlerEntries_) {
    handlerEntries_ = std::make_unique<ZVT::NameTable<Handler>::Entry[]>(kHandlerSlots);
    handlers_.entries = handlerEntries_.get();
    handlers_.count = kHandlerSlots;
    handlers_.clear();
  }
  return ZVT::NameTable<Handler>::insert(handlers_, ZVT::StringSlice(key, std::strlen(key)),
                                         handler);
}

void SimpleJSON::feed(const char* key, size_t keyLength, const std::string& value,
                      bool isOverride) {
  // A handler keeps the member from setValue, and a null handler drops it. The callers reuse the
  // string for the next member, so a handler must copy what it wants to keep.
  if (const auto* entry =
          ZVT::NameTable<Handler>::find(handlers_, ZVT::StringSlice(key, keyLength))) {
    if (entry->value != nullptr) entry->value(value.c_str());
    return;
  }
  setValue(key, keyLength, value.data(), value.size(), isOverride, false);
}

void SimpleJSON::recordError(std::string text, size_t inputLength) {
  errorText_ = std::move(text);
  // Nothing in the class resets this: after one failure hasError() stays true, even if a later
  // parse applies its members.
  error_ = true;
  if (FLog::Channel* channel = FLog::openErrorChannel())
    FLog::logPrintf(channel->value, channel->name,
                    "[FLog::Error] Error loading settings: [%s] settings size = %d",
                    errorText_.c_str(), static_cast<int>(inputLength));
}

void SimpleJSON::parse(const char* text) {
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  // Null is read as empty text, which is a parse error and not an empty settings object.
  ZVT::json::Document document(text != nullptr ? text : "", length);
  if (document.hasParseError()) {
    recordError(fmt::format("SimpleJson, @{}: {}", document.getErrorOffset(),
                            document.getParseErrorMessage()),
                length);
    return;
  }
  // Valid JSON of another kind, such as "[]", ends here without an error, unlike in
  // parseApplicationSettings.
  if (!document.isObject()) return;
  std::string value;
  for (auto it = document.memberBegin(); it != document.memberEnd(); ++it) {
    if (!FLog::valueText(it->value(), FLog::NumberForm::kInt32, &value)) continue;
    const std::string_view name = it->nameView();
    feed(name.data(), name.size(), value, false);
  }
}

SimpleJSON::ParseResult SimpleJSON::parse(const char* text, size_t length) {
  // The copy supplies the NUL the other overload needs. That overload measures the text again, so
  // a NUL inside the range ends the document there. Ask hasError() for the outcome.
  const std::string copy = text != nullptr ? std::string(text, length) : std::string();
  parse(copy.c_str());
  return ParseResult{};
}

bool SimpleJSON::parseApplicationSettings(const char* text, size_t size) {
  if (text == nullptr) size = 0;
  ZVT::json::Document document(text != nullptr ? text : "", size);
  if (document.hasParseError()) {
    recordError(fmt::format("SimpleJson, @{}: {}", document.getErrorOffset(),
                            document.getParseErrorMessage()),
                size);
    return false;
  }
  const ZVT::json::Value settings = document["applicationSettings"];
  // Leaves before the replay below, so a failed load applies no overrides either.
  if (!settings.isObject()) {
    recordError("Does not contain application settings table", size);
    return false;
  }
  std::string value;
  for (auto it = settings.memberBegin(); it != settings.memberEnd(); ++it) {
    if (!FLog::valueText(it->value(), FLog::NumberForm::kTruncated, &value)) continue;
    const std::string_view name = it->nameView();
    feed(name.data(), name.size(), value, false);
  }
  applyOverrides();
  return !error_;
}

void SimpleJSON::parseFiltered(
    const char* text, size_t size,
    const std::function<bool(const std::string&, const std::string&)>& predicate) {
  if (text == nullptr) size = 0;
  ZVT::json::Document document(text != nullptr ? text : "", size);
  if (document.hasParseError()) {
    errorText_ = fmt::format("SimpleJson, @{}: {}", document.getErrorOffset(),
                             document.getParseErrorMessage());
    error_ = true;
    if (FLog::Channel* channel = FLog::errorChannel())
      FLOG_FMT(*channel, FLog::LogSeverity::Warning, "[FLog::Error] {}[{}]",
               FLog::filteredErrorHead(), errorText_);
    return;
  }
  if (!document.isObject()) return;
  std::string value;
  for (auto it = document.memberBegin(); it != document.memberEnd(); ++it) {
    const ZVT::json::Value v = it->value();
    if (v.isNumber()) {
      if (!v.isInt()) continue;
      value = fmt::format("{}", v.getInt());
    } else if (!FLog::valueText(v, FLog::NumberForm::kInt32, &value)) {
      continue;
    }
    const std::string name = it->name();
    // The predicate sees the whole key, with prefix and suffix, and is not asked about members
    // whose value was skipped above. An empty predicate lets the rest through.
    if (predicate && !predicate(name, value)) continue;
    feed(name.data(), name.size(), value, false);
  }
}

void SimpleJSON::applyOverrides() {
  // While this is set, FastLogJSON::applyValue captures and detaches the flags it sets. The loop
  // calls setValue directly, so registered handlers do not see overrides.
  applyingOverrides_ = true;
  for (const auto& [name, value] : FLog::getValueOverrides()) {
    if (name == nullptr || value == nullptr) continue;
    const std::string_view key(name);
    bool skipped = false;
    for (std::string_view s : FLog::kSkippedOverrides) skipped = skipped || key == s;
    if (skipped) continue;
    setValue(name, key.size(), value, std::strlen(value), true, false);
  }
  applyingOverrides_ = false;
}

// Leaves applyingOverrides_ alone, so unlike applyOverrides it makes FastLogJSON neither capture
// nor detach anything.
void SimpleJSON::applyPairs(const std::vector<std::pair<const char*, const char*>>& pairs) {
  for (const auto& [name, value] : pairs) {
    if (name == nullptr || value == nullptr) continue;
    setValue(name, std::strlen(name), value, std::strlen(value), true, false);
  }
}

// --- FastLogJSON --------------------------------------------------------------------------

namespace ZVT {

bool FastLogJSON::setValue(const char* key, size_t keyLength, const char* value, size_t valueLength,
                           bool isOverride, bool acceptUnrecognised) {
  const std::string_view keyText =
      key != nullptr ? std::string_view(key, keyLength) : std::string_view();
  const std::string_view valueText =
      value != nullptr ? std::string_view(value, valueLength) : std::string_view();
  if (keyText.empty()) return false;
  FLog::ParsedKey parsed{};
  if (!FLog::parseFlagKey(keyText, &parsed)) {
    if (!acceptUnrecognised) return false;
    parsed = FLog::ParsedKey{FLog::AllScopes, FLog::kTypeNone, keyText};
  }
  // From here on the result is true: it says that the key was read, not that a bank was there or
  // took the value.
  applyValue(parsed.name, valueText, parsed.scope, parsed.type, isOverride);
  return true;
}

void FastLogJSON::applyValue(std::string_view name, std::string_view value, uint32_t scope,
                             uint32_t type, bool isOverride) {
  FLog::FFlagBank* target = bank();
  if (target == nullptr) return;
  const bool replaying = isApplyingOverrides();
  // The order matters. The capture must read the flag before setValue overwrites it, and the
  // detach must come last, because a detached flag ignores scope-restricted values and the
  // override itself arrives with a scope.
  if (replaying) target->captureDefault(name);
  target->setValue(name, value, scope, type, isOverride);
  if (replaying) target->detachDynamicFlag(name);
}

}  // namespace ZVT
