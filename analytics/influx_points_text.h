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
// The perf-run switches, read by the line writer and by telemetry.
ZVT_DECLARE_DFFLAG(DebugPerfMode)
ZVT_DECLARE_DFFLAG(EnablePerfPlaytestIdTag)
ZVT_DECLARE_DFSTRING(PerfPlaytestId)
ZVT_DECLARE_DFSTRING(PerfRunTeamCityId)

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
// before each space, comma and '='. A backslash that ends the value becomes
// '_': it would escape the separator after it.
std::string escapeLineProtocol(const std::string& value);

// Every control byte (below 0x20, and 0x7F) becomes a space.
void spaceControlBytes(std::string& text);

// The perf-run settings the line writers read (the telemetry library
// defines them; a program without it reads them as unset).
bool isDebugPerfMode();
bool isPerfPlaytestIdTagEnabled();
std::string getPerfPlaytestId();
std::string getPerfRunTeamCityId();

// Every ',' becomes '_'.
std::string replaceCommas(std::string&& text);

// The text in double quotes, whole: a backslash doubled, a double quote with
// a backslash in front, and every control byte (below 0x20, and 0x7F) a
// space, so a quoted value can never end a line.
std::string quoteStringValue(const std::string& value);

// The text when strtoll (base 10) reads a value above 0 from it, else "0".
std::string positiveIdOrZero(const std::string& id);

// Field values in line-protocol value syntax; each replaces `target`:
// "true"/"false", "%f", "%di", "%uu", "%ldi", "%luu", "%lldi", "%lluu".
void formatBool(std::string& target, bool value);
void formatDouble(std::string& target, double value);
void formatInt(std::string& target, int value);
void formatUInt(std::string& target, unsigned value);
void formatLong(std::string& target, long value);
void formatULong(std::string& target, unsigned long value);
void formatInt64(std::string& target, long long value);
void formatUInt64(std::string& target, unsigned long long value);

}  // namespace ZVT::Analytics::InfluxDb
