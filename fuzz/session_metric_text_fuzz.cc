// Stored session metric texts, which a later process reads back from a
// session file that anything may have written: the map and array texts,
// the map's typed lookups and writes, every key type's conversion, and the
// performance-control and memory collectors feeding a point, whose line
// must stay one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/influx_points.h"

namespace {

namespace CST = ZVT::ClientSessionTracker;
using ZVT::Analytics::InfluxDb::Points;

void check(bool condition) {
  if (!condition) std::abort();
}

void checkOneLine(const Points& points) {
  const std::string line = ZVT::Analytics::InfluxDb::buildLineProtocol(
      "FuzzSession", points.getFieldMap(), "", ZVT::Analytics::InfluxDb::kPointEvent, 10000);
  check(!line.empty());
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte >= 0x20 && byte != 0x7F);
  }
}

void checkArray(const std::string& text) {
  const ZVT::ClientSessionArrayFieldContainer array =
      ZVT::ClientSessionArrayFieldContainer::fromText(text);
  check(!array.values().empty());
  for (const std::string& value : array.values()) check(value.find(',') == std::string::npos);
  // Elements added one by one keep their number through the text: none is
  // empty, and none holds a comma.
  ZVT::ClientSessionArrayFieldContainer rebuilt;
  for (const std::string& value : array.values()) rebuilt.add(value + "," + value);
  check(ZVT::ClientSessionArrayFieldContainer::fromText(rebuilt.toString()) == rebuilt);
}

void checkMap(const std::string& text) {
  const ZVT::ClientSessionMapFieldContainer map =
      ZVT::ClientSessionMapFieldContainer::fromText(text);
  // What the map writes it reads back whole.
  check(ZVT::ClientSessionMapFieldContainer::fromText(map.toString()) == map);
  for (const auto& [key, value] : map.getMap()) {
    check(key.find('=') == std::string::npos);
    check(value.find(',') == std::string::npos);
    double d = 0;
    uint64_t u = 0;
    int64_t i = 0;
    bool b = false;
    std::string s;
    if (CST::tryGetUInt64(map, key, u)) check(value.back() == 'u');
    if (CST::tryGetInt64(map, key, i)) check(value.back() == 'i');
    if (CST::tryGetDouble(map, key, d))
      check(value.find_first_not_of("-0123456789.") == std::string::npos);
    if (CST::tryGetBool(map, key, b)) check(value == (b ? "true" : "false"));
    if (CST::tryGetString(map, key, s)) check(s.size() + 2 == value.size());
  }

  Points points(-1, ZVT::Analytics::InfluxDb::kPointEvent);
  CST::reportExperienceLaunchFlowEvents(points, "", map);
  CST::reportMemorySnapshot(points, "", map);
  CST::reportAndroidTrimMemoryCounters(points, "", map);
  CST::reportMemoryCategoryMap(points, "", map);
  checkOneLine(points);

  // The same text as a key and as a value of the map's own writes.
  ZVT::ClientSessionMapFieldContainer written;
  CST::setMapValue(written, text, text, true);
  CST::setMapValue(written, text, 1, false);
  check(written.getMap().size() == 1);
  const auto& [key, value] = *written.getMap().begin();
  check(key.find_first_of(",=") == std::string::npos);
  check(value.size() >= 2 && value.front() == '"' && value.back() == '"');
  check(value.size() <= 61440 * 2 + 2);
  check(value.find_first_of(",=") == std::string::npos);
  std::string inner;
  check(CST::tryGetString(written, key, inner));
}

void checkCollectors(const std::string& text) {
  Points points(-1, ZVT::Analytics::InfluxDb::kPointEvent);
  CST::reportPerfControlSecondaryMetrics(points, "", text);
  CST::reportPerfControlImpactStates(points, "", text);
  CST::reportPerfControlTunables(points, "", text);
  CST::reportPerfControlV2Tunables(points, "", text);
  CST::reportStringPairs(points, "", text);
  CST::reportMemoryCategoryTriples(points, "", text);
  checkOneLine(points);
}

// Every key type's reading of the text, through keys of the table.
void checkKeys(const std::string& text) {
  ZVT::InMemoryClientSessionMetricStorage storage(nullptr);
  for (const char* name :
       {"SessionIndex", "Teleport", "GpuMemFragmentation", "MajorFaultsRatePerSecond",
        "PlaySessionId", "PerformanceControlTunables", "PerfAggregate", "AppMemorySnapshot",
        "AllExitReasons", "AndroidLowRamDevice", "DynamicHeadUsed"})
    storage.setItem(name, text);
  Points points(-1, ZVT::Analytics::InfluxDb::kPointEvent);
  for (const char* group :
       {"Session", "MemoryStats", "Performance", "PerformanceControl", "AndroidInfo", "Avatar"})
    CST::reportGroup(storage, group, points);
  checkOneLine(points);
  (void)CST::fromStoredText<bool>(text);
  (void)CST::fromStoredText<long long>(text);
  (void)CST::fromStoredText<double>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkArray(text);
  checkMap(text);
  checkCollectors(text);
  checkKeys(text);
  return 0;
}
