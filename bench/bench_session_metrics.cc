// Session metrics reported from a session's storage:
//   SessionGroup: the 103 keys of the group "Session", each holding a value
//                 its collector lets through, added to a point with
//                 reportGroup from an in-memory storage (each key found,
//                 its text read and converted, its collector run), against
//                 adding the same values, already converted, to a point
//                 with its typed addPoint: what a caller that kept the
//                 values itself would do.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/influx_points.h"

namespace {

namespace CST = ZVT::ClientSessionTracker;
using ZVT::Analytics::InfluxDb::Points;

using Value = std::variant<bool, long long, double, std::string>;

// A value for every key of the group, of the key's type, that its
// collector reports.
struct Session {
  std::shared_ptr<ZVT::InMemoryClientSessionMetricStorage> storage =
      std::make_shared<ZVT::InMemoryClientSessionMetricStorage>();
  // Report name and converted value, as the reference adds them.
  std::vector<std::pair<std::string, Value>> converted;

  Session() {
    const CST::MetricStorageRegistry& registry = CST::getMetricStorageRegistry();
    int i = 0;
    for (const std::string& name : registry.keysByGroup.at("Session")) {
      const CST::ClientSessionMetricKeyBase& key = *registry.keysByName.at(name);
      ++i;
      if (dynamic_cast<const CST::BoolKey*>(&key) != nullptr) {
        storage->setItem(name, "1");
        converted.emplace_back(key.reportName, true);
      } else if (dynamic_cast<const CST::Int64Key*>(&key) != nullptr) {
        storage->setItem(name, std::to_string(1000000 + i));
        converted.emplace_back(key.reportName, static_cast<long long>(1000000 + i));
      } else if (dynamic_cast<const CST::DoubleKey*>(&key) != nullptr) {
        const double value = 1000.25 + i;
        storage->setItem(name, CST::toStoredText(value));
        converted.emplace_back(key.reportName, value);
      } else if (dynamic_cast<const CST::StringKey*>(&key) != nullptr) {
        const std::string value = "value-" + std::to_string(i);
        storage->setItem(name, value);
        converted.emplace_back(key.reportName, value);
      } else if (dynamic_cast<const CST::ArrayKey*>(&key) != nullptr) {
        storage->setItem(name, "a,b");
        converted.emplace_back(key.reportName, std::string("a,b"));
      }
      // The one map, "PendingErrors", adds its entries: none here.
    }
  }
};

const Session& session() {
  static const Session* const instance = new Session();
  return *instance;
}

// Both ways give the same fields, or the pair compares nothing.
bool sameFields(const Session& s) {
  Points ours(-1, ZVT::Analytics::InfluxDb::kPointEvent);
  CST::reportGroup(*s.storage, "Session", ours);
  Points reference(-1, ZVT::Analytics::InfluxDb::kPointEvent);
  for (const auto& [name, value] : s.converted)
    std::visit([&, &name = name](const auto& v) { reference.addPoint(name.c_str(), v); }, value);
  if (ours.size() != reference.size() || ours.size() != s.converted.size()) return false;
  for (const auto& [key, value] : reference.getFieldMap())
    if (ours.getField(key.c_str()) != value) return false;
  return true;
}

void SessionGroup_zvt(benchmark::State& state) {
  const Session& s = session();
  if (!sameFields(s)) {
    state.SkipWithError("reportGroup and the reference give different fields");
    return;
  }
  for (auto _ : state) {
    Points points(-1, ZVT::Analytics::InfluxDb::kPointEvent);
    CST::reportGroup(*s.storage, "Session", points);
    benchmark::DoNotOptimize(points.size());
  }
  state.counters["fields"] = static_cast<double>(s.converted.size());
}

void SessionGroup_ref_points_direct(benchmark::State& state) {
  const Session& s = session();
  for (auto _ : state) {
    Points points(-1, ZVT::Analytics::InfluxDb::kPointEvent);
    for (const auto& [name, value] : s.converted)
      std::visit([&, &name = name](const auto& v) { points.addPoint(name.c_str(), v); }, value);
    benchmark::DoNotOptimize(points.size());
  }
}

}  // namespace

BENCHMARK(SessionGroup_zvt)->Name("SessionGroup/zvt");
BENCHMARK(SessionGroup_ref_points_direct)->Name("SessionGroup/ref_points_direct");

BENCHMARK_MAIN();
