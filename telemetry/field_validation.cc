/*
 * Judges telemetry keys and values against rules that are switched on by flags, and logs a verbose
 * line for each rule broken. The validators only return a verdict: the caller asks
 * isFieldValidationOn before running them and isDropInvalidFieldsOn after a failure, then stores
 * or drops the field itself. Until the flags are loaded, the validators pass everything. Keys are
 * matched against one pattern shared by the whole process, while text values are checked as UTF-8.
 */
#include "telemetry/field_validation.h"

#include <boost/regex.hpp>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "base/flags/flog.h"
#include "base/runtime/url.h"
#include "telemetry/telemetry_common.h"

ZVT_DFFLAG(TelemetryValidateFields, false)
ZVT_DFFLAG(TelemetryDropInvalidFields, false)
ZVT_DFFLAG(TelemetryPreventEmptyFields, false)
ZVT_DFFLAG(TelemetryPreventInvalidKeyStrings, false)
ZVT_FSTRING(TelemetryValidKeyStringRegex, "^[ -~]*$")
ZVT_DFFLAG(TelemetryPreventLongKeys, false)
ZVT_DFINT(TelemetryMaxKeyLength, 128)
ZVT_DFFLAG(TelemetryPreventInvalidValueStrings, false)
ZVT_DFFLAG(TelemetryPreventLongValues, false)
ZVT_DFINT(TelemetryMaxValueLength, 256)
ZVT_DFFLAG(TelemetryPreventNaNAndInf, false)

namespace ZVT::Telemetry {

namespace {

constexpr auto kVerbose = FLog::LogSeverity::Verbose;

bool loadedAndOn(const FFlag::Value& flag) { return isLoadedFlagOn(flag); }

}  // namespace

bool isWellFormedUtf8(std::string_view text) {
  return Utf8::isValid(StringSlice(text.data(), text.size()));
}

bool isFieldValidationOn() { return loadedAndOn(DFFlag::TelemetryValidateFields); }
bool isDropInvalidFieldsOn() { return loadedAndOn(DFFlag::TelemetryDropInvalidFields); }

const KeyPattern* getKeyPattern() {
  // The initializer of a function static runs once even if several threads arrive together. A null
  // result is kept too, so a pattern that does not compile is logged once and not tried again.
  static const std::unique_ptr<const KeyPattern> pattern =
      []() -> std::unique_ptr<const KeyPattern> {
    const std::string text = FString::TelemetryValidKeyStringRegex.value();
    // With a null pattern, validateKey skips the character check instead of failing the key.
    if (text.empty()) return nullptr;
    try {
      return std::make_unique<const KeyPattern>(text, boost::regex::ECMAScript);
    } catch (const std::exception& error) {
      FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Warning,
               "[FLog::ZorvatTelemetry] Invalid string validation regex: {}", error.what());
      return nullptr;
    }
  }();
  return pattern.get();
}

bool matchesKeyPattern(const KeyPattern& pattern, std::string_view key) {
  try {
    return boost::regex_match(key.begin(), key.end(), pattern, boost::match_default);
  } catch (const std::exception&) {
    // The engine's complexity or memory bound was reached: the key is not
    // shown to match.
    return false;
  }
}

bool validateKey(std::string_view key) {
  if (!Flag::areFlagsLoaded()) return true;
  // The verdict is collected instead of returned early, so one key can log several reasons: with
  // both flags on, a 200-byte key holding a tab reports its characters and its length.
  bool ok = true;
  if (DFFlag::TelemetryPreventEmptyFields.get() && key.empty()) {
    FLOG_FMT(FLog::ZorvatTelemetry, kVerbose,
             "[FLog::ZorvatTelemetry] Invalid telemetry field: empty key");
    ok = false;
  }
  if (DFFlag::TelemetryPreventInvalidKeyStrings.get()) {
    const KeyPattern* pattern = getKeyPattern();
    if (pattern != nullptr && !matchesKeyPattern(*pattern, key)) {
      FLOG_FMT(FLog::ZorvatTelemetry, kVerbose,
               "[FLog::ZorvatTelemetry] Invalid telemetry field: key '{}' contains invalid "
               "characters",
               key);
      ok = false;
    }
  }
  if (DFFlag::TelemetryPreventLongKeys.get()) {
    const int32_t limit = DFInt::TelemetryMaxKeyLength.get();
    // The sign is tested first because -1 cast to size_t becomes the largest value and would let
    // any key through; a negative limit fails every key instead. Sizes are in bytes: with 128, a
    // 128-byte key passes and a 129-byte key fails.
    if (limit < 0 || key.size() > static_cast<size_t>(limit)) {
      FLOG_FMT(FLog::ZorvatTelemetry, kVerbose,
               "[FLog::ZorvatTelemetry] Invalid telemetry field: key '{}' exceeds max length of {}",
               key, limit);
      ok = false;
    }
  }
  return ok;
}

bool validateTextValue(std::string_view key, std::string_view value) {
  if (!Flag::areFlagsLoaded()) return true;
  if (DFFlag::TelemetryPreventEmptyFields.get() && value.empty()) {
    FLOG_FMT(FLog::ZorvatTelemetry, kVerbose,
             "[FLog::ZorvatTelemetry] Invalid telemetry field: empty value for key '{}'", key);
    return false;
  }
  if (DFFlag::TelemetryPreventInvalidValueStrings.get() && !value.empty() &&
      !isWellFormedUtf8(value)) {
    FLOG_FMT(FLog::ZorvatTelemetry, kVerbose,
             "[FLog::ZorvatTelemetry] Invalid telemetry field: value '{}' contains invalid UTF-8 "
             "for key '{}'",
             value, key);
    return false;
  }
  if (DFFlag::TelemetryPreventLongValues.get()) {
    const int32_t limit = DFInt::TelemetryMaxValueLength.get();
    // Same rule as for keys, again in bytes, not characters: a two-byte UTF-8 letter uses up two
    // of the 256.
    if (limit < 0 || value.size() > static_cast<size_t>(limit)) {
      FLOG_FMT(FLog::ZorvatTelemetry, kVerbose,
               "[FLog::ZorvatTelemetry] Invalid telemetry field: value exceeding max length of {} "
               "for key '{}' and value '{}', length {}",
               limit, key, value, value.size());
      return false;
    }
  }
  return true;
}

bool validateDoubleValue(std::string_view key, double value) {
  if (!loadedAndOn(DFFlag::TelemetryPreventNaNAndInf)) return true;
  if (std::isnan(value) || std::isinf(value)) {
    // Both infinities are reported as Inf, so the sign does not show in this message.
    FLOG_FMT(FLog::ZorvatTelemetry, kVerbose,
             "[FLog::ZorvatTelemetry] Invalid telemetry field: double value is {} for key {}",
             std::isnan(value) ? "NaN" : "Inf", key);
    return false;
  }
  return true;
}

}  // namespace ZVT::Telemetry
