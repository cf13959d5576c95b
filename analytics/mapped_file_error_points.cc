/*
 * Turns one mapped file failure into one analytics event, and hooks itself in as the failure
 * reporter during static initialisation.
 */
#include "analytics/mapped_file_error_points.h"

#include "analytics/influx_points.h"
#include "base/data/mapped_file_errors.h"

ZVT_DFINT(MappedFileThrottleHundrethPercent, 0)

namespace ZVT::Memory {

void reportMappedFileErrorPoint(const char* errorName, const char* reason,
                                std::optional<uint64_t> mappedFileSize) {
  // Sampled in here: the one sample decision is the report's.
  Analytics::InfluxDb::Points point(-1, Analytics::InfluxDb::kPointEvent);
  point.addPoint("errorName", errorName);
  point.addPoint("errorReason", reason);
  // A size of 0 is sent as 0; only an absent size leaves the field out.
  if (mappedFileSize)
    point.addPoint("mappedFileSize", static_cast<unsigned long long>(*mappedFileSize));
  point.report("mappedFileErrors", DFInt::MappedFileThrottleHundrethPercent.get());
}

namespace {

// The comma operator drops the installer's result; the constant exists only to make the call.
[[maybe_unused]] const bool g_reporterInstalled =
    (setMappedFileErrorReporter(&reportMappedFileErrorPoint), true);

}  // namespace

}  // namespace ZVT::Memory
