#include "analytics/influx_points_text.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/runtime/random.h"

ZVT_DFSTRING(InfluxUniversalIDList, "")

// The perf-run switches: the telemetry library's events and points read
// them too.
ZVT_DFFLAG(DebugPerfMode, false)
ZVT_DFFLAG(EnablePerfPlaytestIdTag, false)
ZVT_DFSTRING(PerfPlaytestId, "")
ZVT_DFSTRING(PerfRunTeamCityId, "")

namespace ZVT::Analytics::InfluxDb {

namespace {

// -1 until drawn. The first draw to be stored wins (compare-and-swap from
// -1): threads racing on the first need all use that one value, so no point
// is decided against a draw that was later replaced.
std::atomic<int32_t> g_sampleValue{-1};

}  // namespace

int32_t getSampleValue() {
  int32_t value = g_sampleValue.load(std::memory_order_acquire);
  if (value < 0) {
    value = static_cast<int32_t>(Random::getGlobalUInt32() % 10000u);
    int32_t expected = -1;
    if (!g_sampleValue.compare_exchange_strong(expected, value, std::memory_order_acq_rel))
      value = expected;
  }
  return value;
}

bool isSampledIn(int32_t rate) { return getSampleValue() < rate; }

bool isListed(const std::string& name, const std::string& list) {
  if (list.empty()) return true;
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t end = list.find(';', start);
    const std::string_view item = std::string_view(list).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (item == name) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

std::string escapeLineProtocol(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
    if (c == ' ' || c == ',' || c == '=') out.push_back('\\');
    out.push_back(c);
  }
  // A backslash at the end would escape the separator that follows the
  // value, and the server would refuse the line.
  if (!out.empty() && out.back() == '\\') out.back() = '_';
  return out;
}

std::string replaceCommas(std::string&& text) {
  std::string out = std::move(text);
  for (char& c : out)
    if (c == ',') c = '_';
  return out;
}

void spaceControlBytes(std::string& text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
}

bool isDebugPerfMode() { return DFFlag::DebugPerfMode.get(); }
bool isPerfPlaytestIdTagEnabled() { return DFFlag::EnablePerfPlaytestIdTag.get(); }
std::string getPerfPlaytestId() { return DFString::PerfPlaytestId.value(); }
std::string getPerfRunTeamCityId() { return DFString::PerfRunTeamCityId.value(); }

std::string quoteStringValue(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 10);
  out.push_back('"');
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string positiveIdOrZero(const std::string& id) {
  // The number read, not the text: a tail after the digits ("12 x", a line
  // break) would break the line the id is written into.
  const long long value = std::strtoll(id.c_str(), nullptr, 10);
  return value > 0 ? std::to_string(value) : std::string("0");
}

namespace {

template <class T>
void formatInto(std::string& target, const char* format, T value) {
  // The longest of these ("%f" of DBL_MAX) is 316 characters.
  char buffer[400];
  const int n = std::snprintf(buffer, sizeof buffer, format, value);
  target.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

void formatBool(std::string& target, bool value) { target.assign(value ? "true" : "false"); }
void formatDouble(std::string& target, double value) { formatInto(target, "%f", value); }
void formatInt(std::string& target, int value) { formatInto(target, "%di", value); }
void formatUInt(std::string& target, unsigned value) { formatInto(target, "%uu", value); }
void formatLong(std::string& target, long value) { formatInto(target, "%ldi", value); }
void formatULong(std::string& target, unsigned long value) { formatInto(target, "%luu", value); }
void formatInt64(std::string& target, long long value) { formatInto(target, "%lldi", value); }
void formatUInt64(std::string& target, unsigned long long value) {
  formatInto(target, "%lluu", value);
}

}  // namespace ZVT::Analytics::InfluxDb
