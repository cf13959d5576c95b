/*
 * Parses experiment and filter texts and implements the flag bank operations that apply them to
 * flags. Small helpers turn text into fields and numbers and report failure through a bool;
 * parseDataFields combines them for both experiment formats. Bank methods take the mutex and then
 * do the work themselves or through variants ending in Locked, which expect it to be held.
 * Experiments use the tables of layers, assignments and static groups, while filters use the three
 * current ids and the saved values. The free functions at the end forward to the process-wide
 * bank, if there is one.
 */
#include "base/flags/filters.h"

#include <fmt/format.h>

#include <limits>

#include "base/flags/flag_bank.h"
#include "base/flags/flog.h"

// Both channels start closed: their level is 0, and warnField, for one, asks for at least 6.
ZVT_FLOG(QmrParsingWarning, 0, 3)
ZVT_FLOG(ResetFilters, 0, 3)

namespace FLog {

namespace {

// A leading decimal integer (an optional "-", at least one digit, trailing
// characters ignored) that fits 32 bits.
bool leadingInt32(std::string_view field, int32_t* out) {
  size_t i = 0;
  const bool negative = !field.empty() && field[0] == '-';
  if (negative) i = 1;
  const size_t digitsStart = i;
  int64_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    value = value * 10 + (field[i] - '0');
    // The limit is 2^31 and not 2^31 - 1 so that "-2147483648" gets through; the same digits
    // without a sign are refused by the range check below. Stopping here also keeps a long run of
    // digits from overflowing the 64-bit value.
    if (value > (int64_t{1} << 31)) return false;
  }
  // No digit was read, as for "", "-" or "x".
  if (i == digitsStart) return false;
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// The whole field is a decimal integer (an optional "-", then digits only).
bool wholeDecimal(std::string_view field, int64_t* out) {
  size_t i = 0;
  const bool negative = !field.empty() && field[0] == '-';
  if (negative) i = 1;
  // Refuses an empty field and a lone "-", so the empty id in "5;" does not count as 0.
  if (i == field.size()) return false;
  int64_t value = 0;
  for (; i < field.size(); ++i) {
    const char c = field[i];
    if (c < '0' || c > '9') return false;
    // Digits are subtracted: "-12" goes 0, -1, -12. An overflow in either operation refuses the
    // field.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
      return false;
  }
  // Accumulated as a negative number, so that the most negative id fits.
  if (!negative) {
    // "9223372036854775808" accumulates to the most negative value, which has no positive
    // counterpart in 64 bits.
    if (value == std::numeric_limits<int64_t>::min()) return false;
    value = -value;
  }
  *out = value;
  return true;
}

// The match is exact and case-sensitive, so "Flagbank" fails. On failure the output keeps its
// previous value.
bool parseExposure(std::string_view field, QmrExposure* out) {
  if (field == "flagbank")
    *out = QmrExposure::kFlagBank;
  else if (field == "dev_controlled")
    *out = QmrExposure::kDevControlled;
  else if (field == "none")
    *out = QmrExposure::kNone;
  else
    return false;
  return true;
}

size_t countSemicolons(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == ';';
  return n;
}

// Takes the last field off `text`.
std::string_view popLast(std::string_view* text) {
  // Without a semicolon rfind gives npos. Adding 1 wraps to 0, so the whole text is returned and
  // `text` stays as it was instead of becoming empty. Callers therefore count the semicolons
  // before they start taking fields.
  const size_t semicolon = text->rfind(';');
  const std::string_view field = text->substr(semicolon + 1);
  *text = text->substr(0, semicolon);
  return field;
}

void warnField(const char* what, const char* kind, std::string_view field) {
  // Read once, so that the check and the log call work with the same channel word.
  const uint64_t value = FLog::QmrParsingWarning.value;
  // The channel is tested by hand to avoid formatting the message when it is closed. The low byte
  // must be at least 6 and the next byte must admit Error.
  if ((value & 0xFF) < 6 || ((value >> 8) & 0xFF) < LogSeverity::Error) return;
  const std::string text =
      fmt::format("[FLog::QmrParsingWarning] Failed to parse {} from non-empty {} field. {}", what,
                  kind, field);
  // The finished text is passed as an argument and not as the format, so braces in a delivered
  // field are not taken for placeholders.
  logFmt(value, FLog::QmrParsingWarning.name, LogSeverity::Error, "{}", text);
}

// The five data fields, read from the end of `text`. Without `rest` the
// project id keeps whatever is left; with it the project id is one more
// field and `rest` receives what precedes it.
bool parseDataFields(std::string_view text, const char* kind, QmrData* out,
                     std::string_view* rest = nullptr) {
  // All fields are split off before the first check. For "3;1;L;E;7;none" without `rest`, four are
  // taken from the end and "3;1" remains as the project field, which then parses as 3.
  const std::string_view exposure = popLast(&text);
  const std::string_view group = popLast(&text);
  const std::string_view experiment = popLast(&text);
  const std::string_view layer = popLast(&text);
  const std::string_view project = rest != nullptr ? popLast(&text) : text;
  if (rest != nullptr) *rest = text;
  // Checks run from the last field to the first and stop at the first failure, so one text gives
  // at most one warning. Exposure and group are written as they parse, which means a failed result
  // can be partly filled and only `valid` tells whether to use it.
  if (!parseExposure(exposure, &out->exposure)) {
    warnField("exposure logging option", kind, exposure);
    return false;
  }
  if (!leadingInt32(group, &out->groupId)) {
    warnField("group ID", kind, group);
    return false;
  }
  if (experiment.empty()) {
    warnField("experiment name", kind, experiment);
    return false;
  }
  if (layer.empty()) {
    warnField("layer name", kind, layer);
    return false;
  }
  if (!leadingInt32(project, &out->projectId)) {
    warnField("project ID", kind, project);
    return false;
  }
  // The names are copied because the views point into the caller's text.
  out->experimentName = std::string(experiment);
  out->layerName = std::string(layer);
  return true;
}

void logQmr(const char* text) { FLOG_FMT(FLog::QmrParsingWarning, LogSeverity::Debug, "{}", text); }

}  // namespace

QmrData parseQmrData(std::string_view text) {
  QmrData out;
  // Five fields need at least four separators. With fewer, popLast would return the same remaining
  // text more than once.
  if (text.empty() || countSemicolons(text) < 4) return out;
  out.valid = parseDataFields(text, "QmrData", &out);
  return out;
}

QmrValue parseQmrValue(std::string_view text) {
  QmrValue out;
  // One separator more than plain data needs, for the value in front. "1;L;E;7;flagbank" has only
  // four and is refused, while ";1;L;E;7;none" is valid with an empty value.
  if (text.empty() || countSemicolons(text) < 5) return out;
  // Read from the end too: a value may itself hold ";".
  std::string_view value;
  out.valid = parseDataFields(text, "QmrValue", &out, &value);
  // The value is stored even when a data field failed, so callers check `valid` first.
  out.value = std::string(value);
  return out;
}

const char* qmrExposureName(QmrExposure exposure) {
  switch (exposure) {
    case QmrExposure::kFlagBank:
      return "flagbank";
    case QmrExposure::kDevControlled:
      return "dev_controlled";
    case QmrExposure::kNone:
      return "none";
  }
  // Reached only for a number outside the enumerators.
  return "none";
}

// --- Experiment data ------------------------------------------------------------------

void FFlagBank::addQmrLayer(const QmrData& data) {
  // Expects the mutex to be held, as rebuildQmrTables does. The first layer of a project creates
  // its list; a name already listed is not added again, which keeps listQmrLayers free of
  // duplicate pairs.
  std::vector<std::string>& layers = qmrLayers_[data.projectId];
  for (const std::string& layer : layers)
    if (layer == data.layerName) return;
  layers.push_back(data.layerName);
}

void FFlagBank::recordAssignment(std::string_view name, const QmrValue& value) {
  // A later assignment of the same flag replaces the earlier one, so hasQmrAssignment answers for
  // the latest only.
  assignments_[std::string(name)] =
      QmrAssignment{value.value, value.projectId, value.layerName, value.experimentName};
}

bool FFlagBank::applyQmrValue(std::string_view name) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return applyQmrValueLocked(name);
}

bool FFlagBank::applyQmrValueLocked(std::string_view name) {
  IValueGetSet* flag = findLocked(name);
  if (flag == nullptr) {
    logQmr("[FLog::QmrParsingWarning] Couldn't find variable to apply Qmr value to.");
    return false;
  }
  // Flags of scope F are turned away before their experiment value is even parsed.
  if (flag->getScope() == F) return false;
  const QmrValue value = parseQmrValue(flag->getQmrValue());
  if (!value.valid) {
    logQmr("[FLog::QmrParsingWarning] Invalid or missing Qmr value.");
    return false;
  }
  // A group not seen before is entered as not static; an existing entry keeps its mark, which
  // rebuildQmrTables sets to true for groups found on flags of scope F.
  const bool isStatic = staticGroups_.emplace(value.groupId, false).iterator->value;
  // A value of a static group applies without data on this flag. Otherwise the flag needs valid
  // data of the same group: a value for group 7 is refused while the data names group 8.
  if (!isStatic) {
    const QmrData data = parseQmrData(flag->getQmrData());
    if (!data.valid) {
      logQmr("[FLog::QmrParsingWarning] Invalid or missing Qmr data.");
      return false;
    }
    if (data.groupId != value.groupId) return false;
  }
  // Only the "flagbank" exposure leaves a record for hasQmrAssignment.
  if (value.exposure == QmrExposure::kFlagBank) recordAssignment(name, value);
  return applyValueLocked(name, value.value, AllScopes, kTypeNone, false);
}

std::string FFlagBank::composeLocked(std::string_view, IValueGetSet* flag, const QmrData& data,
                                     std::string text) {
  // Uses find and not emplace, so composing a value adds no group to the table.
  auto group = staticGroups_.find(data.groupId);
  const bool isStatic = group != staticGroups_.end() && group->value;
  // The text is only stored here; applyQmrValue is what puts it into effect. For a flag of scope F
  // or a static group the caller still gets the text, but the flag is left alone.
  if (flag->getScope() != F && !isStatic) flag->setQmrValue(text);
  return text;
}

std::string FFlagBank::composeQmrValue(std::string_view name, std::string_view value) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  IValueGetSet* flag = findLocked(name);
  if (flag == nullptr) return {};
  const std::string dataText = flag->getQmrData();
  const QmrData data = parseQmrData(dataText);
  if (!data.valid) return {};
  std::string text(value);
  // The data text is appended as delivered: "3" with "1;L;E;7;flagbank" gives
  // "3;1;L;E;7;flagbank", the form parseQmrValue reads.
  text += ';';
  text += dataText;
  return composeLocked(name, flag, data, std::move(text));
}

std::string FFlagBank::composeQmrValueWith(std::string_view name, std::string_view value,
                                           int32_t projectId, std::string_view layerName,
                                           std::string_view experimentName) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  IValueGetSet* flag = findLocked(name);
  if (flag == nullptr) return {};
  const QmrData data = parseQmrData(flag->getQmrData());
  if (!data.valid) return {};
  // Group and exposure come from the flag's own data, so the result passes the group check in
  // applyQmrValueLocked. With group 7, the value "4" for project 2 becomes "4;2;L2;E2;7;flagbank".
  return composeLocked(name, flag, data,
                       fmt::format("{};{};{};{};{};{}", value, projectId, layerName, experimentName,
                                   data.groupId, qmrExposureName(data.exposure)));
}

bool FFlagBank::isQmrValueActive(std::string_view name, std::string_view value) {
  if (name.ends_with("_Qmr")) name.remove_suffix(4);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  IValueGetSet* flag = findLocked(name);
  if (flag == nullptr) return false;
  const QmrValue qmr = parseQmrValue(flag->getQmrValue());
  // Both the current value and the stored experiment value must equal `value`. A flag that holds
  // the same text for another reason, or whose experiment value has not been applied, does not
  // count.
  return qmr.valid && qmr.exposure == QmrExposure::kFlagBank && flag->getValueText() == value &&
         qmr.value == value;
}

bool FFlagBank::hasQmrAssignment(std::string_view name, std::string_view value, int32_t projectId,
                                 std::string_view layerName, std::string_view experimentName) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  auto it = assignments_.find(name);
  if (it == assignments_.end()) return false;
  const QmrAssignment& a = it->value;
  return a.value == value && a.projectId == projectId && a.layerName == layerName &&
         a.experimentName == experimentName;
}

std::vector<std::pair<int32_t, std::string>> FFlagBank::listQmrLayers() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  std::vector<std::pair<int32_t, std::string>> out;
  for (const auto& entry : qmrLayers_)
    for (const std::string& layer : entry.value) out.emplace_back(entry.key, layer);
  return out;
}

void FFlagBank::clearAllQmrData() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Works on the flags only; the layer, assignment and group tables are not touched here.
  for (auto& entry : values_) entry.value->clearQmrData();
}

void FFlagBank::rebuildQmrTables() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // The keys are copied first because applying a value may add entries to the map, which must not
  // happen while it is being iterated. Each flag is then looked up again by name.
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  for (const auto& entry : values_) keys.push_back(entry.key);
  for (const std::string& key : keys) {
    IValueGetSet* flag = findLocked(key);
    if (flag == nullptr) continue;
    const QmrData data = parseQmrData(flag->getQmrData());
    if (!data.valid) continue;
    // The layer and the static mark are recorded before the checks below, so a flag that gets no
    // value in this pass still contributes to both tables. Neither table is emptied at the start.
    addQmrLayer(data);
    if (flag->getScope() == F) staticGroups_[data.groupId] = true;
    // A flag with a rollout text does not get its experiment value from this pass.
    if (!flag->getRolloutText().empty()) continue;
    const QmrValue value = parseQmrValue(flag->getQmrValue());
    if (!value.valid || value.groupId != data.groupId) continue;
    if (value.exposure == QmrExposure::kFlagBank) recordAssignment(key, value);
    applyValueLocked(key, value.value, AllScopes, kTypeNone, false);
  }
}

// --- Filters ------------------------------------------------------------------------------

bool FFlagBank::parseAndSetFilterValue(std::string_view name, std::string_view filterText,
                                       int64_t id) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return parseAndSetFilterValueLocked(name, filterText, id);
}

bool FFlagBank::parseAndSetFilterValueLocked(std::string_view name, std::string_view filterText,
                                             int64_t id) {
  std::vector<std::string_view> fields;
  // Splits at every semicolon. For "5;100;200" the fields are "5", "100" and "200"; the value is
  // the first, so unlike an experiment value it cannot contain a semicolon.
  for (std::string_view rest = filterText;;) {
    const size_t semicolon = rest.find(';');
    fields.push_back(rest.substr(0, semicolon));
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  // A value without ids can match nothing.
  if (fields.size() < 2) return false;
  for (size_t i = 1; i < fields.size(); ++i) {
    int64_t fieldId = 0;
    // A field that is not a whole number is passed over and does not spoil the text: "5;abc;200"
    // still matches 200.
    if (!wholeDecimal(fields[i], &fieldId) || fieldId != id) continue;
    // Saved only when the filter first takes hold. When the flag moves from one matching id to
    // another, its current value is the filter's, and saving that would lose the flag's own.
    if (!savedFilterValues_.contains(name)) {
      IValueGetSet* flag = findLocked(name);
      if (flag != nullptr && flag->hasValue()) {
        const std::string saved = flag->getValueText();
        savedFilterValues_.emplace(std::string(name), saved);
        FLOG_FMT(FLog::ResetFilters, LogSeverity::Debug,
                 "[FLog::ResetFilters] ParseAndSetFilterValue saving {} = {} for {}", name, saved,
                 id);
      }
    }
    applyValueLocked(name, fields[0], AllScopes, kTypeNone, false);
    // True means that an id matched; the result of applying the value is not passed on.
    return true;
  }
  return false;
}

void FFlagBank::applyFilteredVariables(int64_t universeId, int64_t placeId, int64_t dataCenterId,
                                       uint32_t mask) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  applyFilteredVariablesLocked(universeId, placeId, dataCenterId, mask);
}

void FFlagBank::applyFilteredVariablesLocked(int64_t universeId, int64_t placeId,
                                             int64_t dataCenterId, uint32_t mask) {
  // The ids are stored whatever the mask is, so a call limited to some scopes also affects later
  // evaluations.
  if (universeId != -1) universeId_ = universeId;
  if (placeId != -1) placeId_ = placeId;
  if (dataCenterId != -1) dataCenterId_ = dataCenterId;
  std::vector<std::string> keys;
  for (const auto& entry : values_)
    if (inMask(entry.value->getScope(), mask)) keys.push_back(entry.key);
  for (const std::string& key : keys) {
    IValueGetSet* flag = findLocked(key);
    if (flag == nullptr) continue;
    // Copies: applying a filter goes through the setter, which may add to
    // the map.
    const FilterList dataCenter = flag->getDataCenterFilters();
    const FilterList place = flag->getPlaceFilters();
    const FilterList universe = flag->getUniverseFilters();
    bool applied = false;
    // The first matching text ends the search, and a weaker kind of filter is tried only when no
    // stronger one matched. With universe filter "3;1" and place filter "5;200", universe 1 and
    // place 200 give 5.
    for (const std::string& f : dataCenter)
      if ((applied = parseAndSetFilterValueLocked(key, f, dataCenterId_))) break;
    if (!applied)
      for (const std::string& f : place)
        if ((applied = parseAndSetFilterValueLocked(key, f, placeId_))) break;
    if (!applied)
      for (const std::string& f : universe)
        if ((applied = parseAndSetFilterValueLocked(key, f, universeId_))) break;
    // A filter still holds the flag, so the saved value has to stay for later.
    if (applied) continue;
    auto saved = savedFilterValues_.find(key);
    if (saved == savedFilterValues_.end()) continue;
    // Copied out because the entry is erased before the value is applied. Once the entry is gone,
    // the next matching filter saves the flag's value afresh.
    const std::string value = saved->value;
    savedFilterValues_.erase(saved);
    applyValueLocked(key, value, AllScopes, kTypeNone, false);
    FLOG_FMT(FLog::ResetFilters, LogSeverity::Debug,
             "[FLog::ResetFilters] ApplyFilteredVariables resetting {} to {}", key, value);
  }
}

void FFlagBank::setUniverseId(int64_t universeId) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Stored directly, so passing -1 forgets the id here, whereas applyFilteredVariables would keep
  // the old one. The three -1 in the call below then mean "use the ids as stored".
  universeId_ = universeId;
  applyFilteredVariablesLocked(-1, -1, -1, AllScopes);
}

void FFlagBank::setPlaceId(int64_t placeId) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // As in setUniverseId, -1 is stored like any other id.
  placeId_ = placeId;
  applyFilteredVariablesLocked(-1, -1, -1, AllScopes);
}

void FFlagBank::resetFilteredVariables() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Copied so that the loop does not iterate over the bank's own table while values are being
  // applied.
  std::vector<std::pair<std::string, std::string>> saved;
  for (const auto& entry : savedFilterValues_) saved.emplace_back(entry.key, entry.value);
  for (const auto& [name, value] : saved) {
    applyValueLocked(name, value, AllScopes, kTypeNone, false);
    FLOG_FMT(FLog::ResetFilters, LogSeverity::Debug,
             "[FLog::ResetFilters] ResetFilteredVariables resetting {} to {}", name, value);
  }
  // Without this, a later pass would find the old entries and restore values that may be out of
  // date by then.
  savedFilterValues_.clear();
  universeId_ = placeId_ = dataCenterId_ = -1;
}

void FFlagBank::clearFilters(uint32_t mask) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Only the lists are cleared. A flag that a filter holds gets its saved value back in the next
  // evaluation that covers its scope.
  for (auto& entry : values_) {
    if (!inMask(entry.value->getScope(), mask)) continue;
    entry.value->clearUniverseFilters();
    entry.value->clearPlaceFilters();
    entry.value->clearDataCenterFilters();
  }
}

bool FFlagBank::clearFlagExtras(std::string_view name, bool reset, bool clearUniverseFilters,
                                bool clearPlaceFilters, bool clearDataCenterFilters) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  IValueGetSet* flag = findLocked(name);
  if (flag == nullptr) return false;
  if (reset) flag->resetToDefault();
  if (clearUniverseFilters) flag->clearUniverseFilters();
  if (clearPlaceFilters) flag->clearPlaceFilters();
  if (clearDataCenterFilters) flag->clearDataCenterFilters();
  return true;
}

void FFlagBank::removePlaceholders() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  for (auto it = values_.begin(); it != values_.end();) {
    // erase returns the entry that follows, so the iterator advances by hand only when nothing was
    // removed.
    if (it->value->registrationState() == kPlaceholder)
      it = values_.erase(it);
    else
      ++it;
  }
}

// --- Flag API ------------------------------------------------------------------------------

void rebuildQmrTables() {
  // The bank pointer can be null, in which case the call has no effect. The other functions here
  // make the same check.
  if (FFlagBank* bank = getFlagBank()) bank->rebuildQmrTables();
}

std::vector<std::pair<int32_t, std::string>> listQmrLayers() {
  FFlagBank* bank = getFlagBank();
  // An empty list can mean that there is no bank or that no layer was recorded.
  return bank != nullptr ? bank->listQmrLayers() : std::vector<std::pair<int32_t, std::string>>();
}

std::string composeQmrValue(const std::string& name, const std::string& value) {
  FFlagBank* bank = getFlagBank();
  // An empty string stands for a missing bank as well as for an unknown flag or one without valid
  // data.
  return bank != nullptr ? bank->composeQmrValue(name, value) : std::string();
}

std::string composeQmrValueWith(const std::string& name, const std::string& value,
                                int32_t projectId, const std::string& layerName,
                                const std::string& experimentName) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr
             ? bank->composeQmrValueWith(name, value, projectId, layerName, experimentName)
             : std::string();
}

bool isQmrValueActive(const std::string& name, const std::string& value) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr && bank->isQmrValueActive(name, value);
}

bool hasQmrAssignment(const std::string& name, const std::string& value, int32_t projectId,
                      const std::string& layerName, const std::string& experimentName) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr &&
         bank->hasQmrAssignment(name, value, projectId, layerName, experimentName);
}

void applyFilteredVariables(int64_t universeId, int64_t placeId, int64_t dataCenterId) {
  // Covers all scopes; evaluating only some of them is possible on the bank itself.
  if (FFlagBank* bank = getFlagBank())
    bank->applyFilteredVariables(universeId, placeId, dataCenterId, AllScopes);
}

void setUniverseId(int64_t universeId) {
  if (FFlagBank* bank = getFlagBank()) bank->setUniverseId(universeId);
}

void setPlaceId(int64_t placeId) {
  if (FFlagBank* bank = getFlagBank()) bank->setPlaceId(placeId);
}

void resetFilteredVariables() {
  if (FFlagBank* bank = getFlagBank()) bank->resetFilteredVariables();
}

bool parseAndSetFilterValue(const std::string& name, const std::string& filterText, int64_t id) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr && bank->parseAndSetFilterValue(name, filterText, id);
}

bool clearFlagExtras(const std::string& name, bool reset, bool clearUniverseFilters,
                     bool clearPlaceFilters, bool clearDataCenterFilters) {
  FFlagBank* bank = getFlagBank();
  return bank != nullptr && bank->clearFlagExtras(name, reset, clearUniverseFilters,
                                                  clearPlaceFilters, clearDataCenterFilters);
}

void removePlaceholders() {
  if (FFlagBank* bank = getFlagBank()) bank->removePlaceholders();
}

}  // namespace FLog
