// The process-wide sample decision of InfluxDB-style points and the text
// helpers that every point writer shares: list membership, tag-value
// escaping and comma replacement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/flags/fast_flags.h"

// Universe ids that get the "selecteduniverseid" tag (';'-separated).
ZVT_DECLARE_DFSTRING(InfluxUniversalIDList)

namespace ZVT::Analytics::InfluxDb {

// The process's sample value in 0..9999, drawn on first need
// (ZVT::Random::getGlobalUInt32 modulo 10000) and kept: one process is in or
// out of a given rate for every point.
int32_t getSampleValue();

// True when the sample value is below `rate` (per 10000): -1 and 0 are never
// in, 10000 always.
bool isSampledIn(int32_t rate);

// True when `name` equals one item of the ';'-separated `list`. An empty list
// matches every name; an empty name matches no non-empty list.
bool isListed(const std::string& name, const std::string& list);

// A tag value for line protocol: every control byte (below 0x20, and 0x7F)
// becomes a space, so a value can never end a line; then a backslash goes
// before each space, comma and '='.
std::string escapeLineProtocol(const std::string& value);

// Every ',' becomes '_'.
std::string replaceCommas(std::string&& text);

}  // namespace ZVT::Analytics::InfluxDb
