#include "analytics/influx_points_text.h"

#include <atomic>

#include "base/runtime/random.h"

ZVT_DFSTRING(InfluxUniversalIDList, "")

namespace ZVT::Analytics::InfluxDb {

namespace {

// -1 until drawn. Two threads drawing at the same first moment may each
// store a draw; either is a valid sample value, and all later readers agree.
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
  return out;
}

std::string replaceCommas(std::string&& text) {
  std::string out = std::move(text);
  for (char& c : out)
    if (c == ',') c = '_';
  return out;
}

}  // namespace ZVT::Analytics::InfluxDb
