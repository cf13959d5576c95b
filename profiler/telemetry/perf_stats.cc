/*
 * Turns the fields of a finished performance report into separate stats. sendPerfDataStats reads
 * the total memory from the event, derives a group label from it, and passes that label with one
 * value at a time to sendCategoryStat or sendMetricStat. The grouping flag picks between the two,
 * so a report yields one kind of stat or the other. Both senders ask the factory for a new stat
 * per value, fill in its fields and send it; no state is kept between reports.
 */
#include "profiler/telemetry/perf_stats.h"

#include <cmath>
#include <string>

#include "analytics/telemetry_information.h"
#include "base/flags/flog.h"
#include "profiler/telemetry/perf_sampling.h"
#include "profiler/telemetry/telemetry_data.h"

// Largest value a category stat may carry, the limit itself included. Larger values are dropped,
// not clamped, and the metric stats do not consult it.
ZVT_DFINT(PerfDataValueMax, 1000000)

namespace ZVT::Profiler {

// The first string is the event field to look up, so it must match the name the report was written
// with. The second is the same name with dashes for slashes, and the third is the category it is
// counted under. Rows are sent in this order. The bound of 26 is repeated in the header: with
// fewer rows the rest would hold null pointers, with more the code does not compile.
const PerfDataCategoryRow kPerfDataCategoryRows[26] = {
    {"prof/Physics/stepAnimation", "prof-Physics-stepAnimation", "animation"},
    {"prof/Physics/stepHumanoid", "prof-Physics-stepHumanoid", "animation"},
    {"prof/Physics/stepIK", "prof-Physics-stepIK", "animation"},
    {"prof/Physics/stepLegacy", "prof-Physics-stepLegacy", "animation"},
    {"prof/Jobs/NavigationJob", "prof-Jobs-NavigationJob", "misc"},
    {"prof/Physics/handleFallenParts", "prof-Physics-handleFallenParts", "misc"},
    {"prof/Physics/Simulation_other", "prof-Physics-Simulation_other", "misc"},
    {"prof/UI/Layout", "prof-UI-Layout", "misc"},
    {"prof/UI/TweenService", "prof-UI-TweenService", "misc"},
    {"prof/Jobs/Allocate_Bandwidth_and_Run_Senders", "prof-Jobs-Allocate_Bandwidth_and_Run_Senders",
     "networking"},
    {"prof/Jobs/Network_Disconnect_Clean_Up", "prof-Jobs-Network_Disconnect_Clean_Up",
     "networking"},
    {"prof/Jobs/Replicator_ProcessPackets", "prof-Jobs-Replicator_ProcessPackets", "networking"},
    {"prof/Physics/assemble", "prof-Physics-assemble", "physics"},
    {"prof/Physics/frameStep", "prof-Physics-frameStep", "physics"},
    {"prof/Physics/interpolateNetworkedAssemblies", "prof-Physics-interpolateNetworkedAssemblies",
     "physics"},
    {"prof/Physics/notifyMovingAssembliesAndPrimMovementCallbacks",
     "prof-Physics-notifyMovingAssembliesAndPrimMovementCallbacks", "physics"},
    {"prof/Physics/physicsStepped_other", "prof-Physics-physicsStepped_other", "physics"},
    {"prof/Physics/worldStep", "prof-Physics-worldStep", "physics"},
    {"prof/Heartbeat/RunService.Heartbeat", "prof-Heartbeat-RunService.Heartbeat", "scripts"},
    {"prof/Jobs/WaitingHybridScriptsJob", "prof-Jobs-WaitingHybridScriptsJob", "scripts"},
    {"prof/Physics/gameStepped_other", "prof-Physics-gameStepped_other", "scripts"},
    {"prof/Physics/RunService.PostSimulation", "prof-Physics-RunService.PostSimulation", "scripts"},
    {"prof/Physics/RunService.PreAnimation", "prof-Physics-RunService.PreAnimation", "scripts"},
    {"prof/Physics/RunService.PreSimulation", "prof-Physics-RunService.PreSimulation", "scripts"},
    {"prof/Physics/RunService.Stepped", "prof-Physics-RunService.Stepped", "scripts"},
    {"prof/Script/GC", "prof-Script-GC", "scripts"},
};

namespace {

const Telemetry::StatConfig kPerfDataStat{{"PerfDataStat", "default", nullptr}};
const Telemetry::StatConfig kPerfDataMetric{{"PerfDataMetric", "default", nullptr}};

constexpr const char* kStatFailed =
    "[FLog::ProfileTelemetry] Failed to create PerfData Stat, this is expected in unit tests but "
    "not in full builds of the client";

// Sends one table row's value as a stat of its own, so a value that is dropped here does not hold
// back the other rows.
void sendCategoryStat(const PerfDataCategoryRow& row, std::string_view group, double value) {
  FLOG_FMT(FLog::ProfileTelemetry, 5,
           "[FLog::ProfileTelemetry] Sending PerfData Stat: {}/{} = {} (Memory Group: {})",
           row.category, row.subCategory, value, group);
  // Zero and the maximum both pass. The log line above is written before this test, so it also
  // appears for values that go no further.
  if (value < 0 || value > static_cast<double>(DFInt::PerfDataValueMax.get())) return;
  std::shared_ptr<Telemetry::IZorvatTelemetryStat> stat =
      Telemetry::ZorvatTelemetryFactory::create(kPerfDataStat);
  // The factory may return no stat. The value is then given up with a log line, and the caller
  // goes on to the next one.
  if (!stat) {
    FLOG_FMT(FLog::ProfileTelemetry, 3, "{}", kStatFailed);
    return;
  }
  stat->addUniverseIdField();
  stat->addPlaceIdField("");
  stat->addField("place_version", std::string_view(Analytics::getPlaceVersion()), 1);
  stat->addField("memory_group", group, 1);
  stat->addField("category", std::string_view(row.category), 1);
  stat->addField("sub_category", std::string_view(row.subCategory), 1);
  stat->setValue(value);
  stat->send();
}

// Unlike sendCategoryStat this has no range check: negative values and values above
// PerfDataValueMax are sent as they are.
void sendMetricStat(const char* name, std::string_view group, double value) {
  FLOG_FMT(FLog::ProfileTelemetry, 5,
           "[FLog::ProfileTelemetry] Sending PerfData Stat: {} = {} (Memory Group: {})", name,
           value, group);
  std::shared_ptr<Telemetry::IZorvatTelemetryStat> stat =
      Telemetry::ZorvatTelemetryFactory::create(kPerfDataMetric);
  if (!stat) {
    FLOG_FMT(FLog::ProfileTelemetry, 3, "{}", kStatFailed);
    return;
  }
  stat->addField("memory_group", group, 1);
  FLOG_FMT(FLog::ProfileTelemetry, 5,
           "[FLog::ProfileTelemetry] Adding high cardinality fields to PerfData Stat");
  stat->addUniverseIdField();
  stat->addPlaceIdField("");
  stat->addField("place_version", std::string_view(Analytics::getPlaceVersion()), 1);
  stat->addField("metric_name", std::string_view(name), 1);
  stat->setValue(value);
  stat->send();
}

}  // namespace

// Lower bounds belong to the higher group: exactly 2 GiB is "2G-4G", one byte less is "-2G". The
// tests run from the top down, so the first match is the right one; 6 GiB becomes 6.0, fails 8 and
// stops at 4. The returned views point to string literals and stay valid for the whole run.
std::string_view memoryGroupOf(uint64_t bytes) {
  const double gib = std::ldexp(static_cast<double>(bytes), -30);
  if (gib >= 8) return "Over8G";
  if (gib >= 4) return "4G-8G";
  if (gib >= 2) return "2G-4G";
  return "-2G";
}

void sendPerfDataStats(const Telemetry::IZorvatTelemetryEvent& event) {
  FLOG_FMT(FLog::ProfileTelemetry, 6, "[FLog::ProfileTelemetry] Sending PerfData Stats");
  // The test below is for presence, not for zero: a total of 0 still gives the group "-2G", while
  // an absent field stops the whole report, because both kinds of stat carry the group.
  const std::optional<uint64_t> total = event.findUInt64Field("memory/os/total");
  if (!total) {
    FLOG_FMT(FLog::ProfileTelemetry, 4,
             "[FLog::ProfileTelemetry] Skipping PerfData stats report due to missing total OS "
             "memory field");
    return;
  }
  const std::string_view group = memoryGroupOf(*total);
  // A missing field costs just its own stat; the loops below carry on after the log line.
  const auto missing = [](const char* metric) {
    FLOG_FMT(FLog::ProfileTelemetry, 4,
             "[FLog::ProfileTelemetry] Skipping PerfData stat '{}' due to missing field", metric);
  };
  if (DFFlag::PerfDataCategoryGrouping.get()) {
    for (const PerfDataCategoryRow& row : kPerfDataCategoryRows) {
      if (const std::optional<double> value = event.findDoubleField(row.metric))
        sendCategoryStat(row, group, *value);
      else
        missing(row.metric);
    }
    // Keeps the two modes apart: with grouping on, the script totals below are not sent.
    return;
  }
  // The same string serves as the field to look up and as the stat's "metric_name".
  for (const char* metric : {"prof/total/scripts", "prof/total/scripts_max"}) {
    if (const std::optional<double> value = event.findDoubleField(metric))
      sendMetricStat(metric, group, *value);
    else
      missing(metric);
  }
}

}  // namespace ZVT::Profiler
