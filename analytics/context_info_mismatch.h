// The "ContextInfoMismatch" report: sent when the context information of a
// point (or a request) disagrees with the process-wide values it was checked
// against. While the report's migration flag is on it is a telemetry event;
// otherwise, when a fresh draw passes its throttle, a point reported at the
// full rate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/telemetry_factory.h"

ZVT_DECLARE_FFLAG(MigrateAnalyticsSharedTelemetryToV2)
ZVT_DECLARE_DFINT(TelemetryContextInfoMismatchThrottleHundredthPercent)
ZVT_DECLARE_FLOG(ContextInfoMismatch)

namespace ZVT::Analytics {

// Mismatch bits.
inline constexpr int kMismatchPlaceId = 0x01;
inline constexpr int kMismatchUniverseId = 0x02;
inline constexpr int kMismatchDataCenterId = 0x04;
inline constexpr int kMismatchPlaceVersion = 0x08;
inline constexpr int kMismatchServerIp = 0x10;
inline constexpr int kMismatchServerPort = 0x20;
inline constexpr int kMismatchStreamingEnabled = 0x40;

// The check of one value of a point against the process-wide analytics
// value: `taken` is what the point took from the context (by replacing or
// completing its fields), empty when it took nothing; then the global
// context's value of `key` stands in for it. True when that value differs
// (length or bytes) from `analyticsValue`. Every writer of points decides
// its mismatch bits by this one rule, whatever filled the value.
bool contextValueDiffers(const std::string& taken, uint32_t key, std::string_view analyticsValue);

// Reports the mismatch `mask` found while building the point `eventName`:
// the differing values from the context and from the analytics state, then
// "EventName", "PrimaryContext", "CurrentContext" and "MismatchedFields".
// Nothing happens for a mask of 0 or for the report's own name
// "ContextInfoMismatch".
void reportContextInfoMismatch(const std::string& eventName, int mask);

// --- The two forms, shared by every reporter of mismatches -------------------------

// One field of the report: a text or an integer.
struct MismatchField {
  std::string key;
  std::variant<std::string, int64_t> value;
};
using MismatchFields = std::vector<MismatchField>;

// Adds the fields to a telemetry object, in order.
void addMismatchFields(Telemetry::IFieldsContainer& out, const MismatchFields& fields);

// The points form: when a fresh draw (Random::getGlobalUInt32 modulo 10000,
// not the process's sample value) is below `throttle`, a point of the fields
// reported as "ContextInfoMismatch" at rate 10000. Returns the point's
// fields as logged ("key=value," each, commas in values as '_'), or empty
// when the draw kept it back.
std::string reportMismatchPoint(const MismatchFields& fields, int32_t throttle);

}  // namespace ZVT::Analytics
