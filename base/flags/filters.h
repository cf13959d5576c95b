// Experiment data and filters: per-flag configuration that arrives through
// key suffixes of the settings JSON.
//
// Experiment data ("_Qmr") ties a flag to an experiment: five fields joined
// by ";" and read from the end,
//   projectId;layerName;experimentName;groupId;exposure
// (any further ";" stay in the project-id field). Ids are leading decimal
// integers that fit 32 bits; exposure is "flagbank", "dev_controlled" or
// "none". An experiment value ("_QmrValue") is the flag's value in that
// experiment followed by the same five fields.
//
// Filters ("_UniverseFilter", "_PlaceFilter", "_DataCenterFilter") give a
// flag another value while the current universe, place or data centre is
// one of a listed set: "value;id;id...". Data-centre filters win over place
// filters, place filters over universe filters; the flag's own value is
// saved while a filter holds it and restored when none applies any more.
//
// The bank operations behind these functions live in flag_bank.h; every one
// of them runs under the bank mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace FLog {

enum class QmrExposure : uint32_t { kFlagBank = 0, kDevControlled = 1, kNone = 2 };

struct QmrData {
  int32_t projectId = 0;
  std::string layerName;
  std::string experimentName;
  int32_t groupId = 0;
  QmrExposure exposure = QmrExposure::kFlagBank;
  bool valid = false;
};

struct QmrValue : QmrData {
  std::string value;
};

// Parse an experiment data or value text. A non-empty text that fails
// reports the first failing field (checked from the end) on
// FLog::QmrParsingWarning; an empty text, or one with too few ";", fails
// silently. The result's `valid` tells the outcome.
QmrData parseQmrData(std::string_view text);
QmrValue parseQmrValue(std::string_view text);

// "flagbank", "dev_controlled", "none".
const char* qmrExposureName(QmrExposure exposure);

// --- Flag API over the process-wide bank -------------------------------------

// Re-reads every flag's experiment data and value into the bank's tables
// and applies the experiment values that belong to their flag's data.
void rebuildQmrTables();
// Every (project id, layer name) seen in delivered experiment data.
std::vector<std::pair<int32_t, std::string>> listQmrLayers();
// The value text joined with the flag's experiment data ("" when the flag
// has no valid data); stored as the flag's experiment value for a flag not
// of scope F unless its group is a static one.
std::string composeQmrValue(const std::string& name, const std::string& value);
// The same built from the given value, project, layer and experiment and the
// group and exposure of the flag's experiment data.
std::string composeQmrValueWith(const std::string& name, const std::string& value,
                                int32_t projectId, const std::string& layerName,
                                const std::string& experimentName);
// Whether the flag currently holds `value` through a "flagbank" experiment
// value (a trailing "_Qmr" on the name is ignored).
bool isQmrValueActive(const std::string& name, const std::string& value);
// Whether the recorded experiment assignment of the flag matches exactly.
bool hasQmrAssignment(const std::string& name, const std::string& value, int32_t projectId,
                      const std::string& layerName, const std::string& experimentName);

// Stores the given ids (-1 leaves an id as it is) and re-evaluates every
// flag's filters.
void applyFilteredVariables(int64_t universeId, int64_t placeId, int64_t dataCenterId);
void setUniverseId(int64_t universeId);
void setPlaceId(int64_t placeId);
// Restores every flag a filter holds, forgets the ids (-1).
void resetFilteredVariables();
// Applies one filter text for `id`; true when one of its ids matched.
bool parseAndSetFilterValue(const std::string& name, const std::string& filterText, int64_t id);
// On one flag: optionally resets it to its default and clears the chosen
// filter lists; false when the bank does not hold the flag.
bool clearFlagExtras(const std::string& name, bool reset, bool clearUniverseFilters,
                     bool clearPlaceFilters, bool clearDataCenterFilters);
// Erases every placeholder (value for a name nobody registered).
void removePlaceholders();

}  // namespace FLog
