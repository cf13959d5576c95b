// The stored reliability-counter document on arbitrary bytes: reading it
// never fails, keeps only listed events, and what a send then writes reads
// back (in a new instance) to the same persisted pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/data/json_document.h"
#include "base/data/shared_buffer.h"
#include "base/flags/flags_loaded.h"
#include "storage/mock_storage_interface.h"
#include "telemetry/reliability_counters.h"

namespace {

using ZVT::ReadOnlySharedBuffer;
using ZVT::Telemetry::ReliabilityCounterRecord;
using ZVT::Telemetry::TelemetryReliabilityCounters;
using ZVT::ZvtStorage::MockStorageInterface;

const char* const kListed[] = {"Ev", "a_b", ""};

void check(bool condition) {
  if (!condition) std::abort();
}

bool setUp() {
  Flag::setFlagsLoaded();
  DFString::ZorvatTelemetryReliabilityCountAllowList.set("Ev,a_b,");
  FLog::TelemetryReliabilityCounters.value = 0;  // quiet
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  const auto key = ZVT::Telemetry::storageKey();

  MockStorageInterface store;
  store.set(key, ReadOnlySharedBuffer::fromBytes(data, size));
  TelemetryReliabilityCounters counters(&store);
  counters.readFromStorage();
  // Only listed event names survive; each backend text is kept as read.
  const size_t loaded = counters.size();
  if (!counters.readDone()) check(loaded == 0);

  // A send with storing on writes the whole map; a fresh reader of that
  // document finds every persisted pair as it was.
  FFlag::TelemetryShouldStoreReliabilityCounters.word = 1;
  counters.addReliabilityCounters("Ev", 1, {});
  FFlag::TelemetryShouldStoreReliabilityCounters.word = 0;
  const std::string written(ReadOnlySharedBuffer::toStringView(store.get(key)));
  const ZVT::json::Document document(written.data(), written.size());
  check(!document.hasParseError() && document.isObject());
  check(document.memberCount() == counters.size());
  check(counters.find("Ev_1").has_value());
  check(counters.size() == loaded || counters.size() == loaded + 1);

  MockStorageInterface second;
  second.set(key, ReadOnlySharedBuffer::fromBytes(written.data(), written.size()));
  TelemetryReliabilityCounters reader(&second);
  reader.readFromStorage();
  check(reader.readDone());
  check(reader.size() == counters.size());
  for (auto member = document.memberBegin(); member != document.memberEnd(); ++member) {
    const std::string name = member->name();
    const auto original = counters.find(name);
    const auto reread = reader.find(name);
    check(original.has_value() && reread.has_value());
    check(original->persistedGuid == reread->persistedGuid);
    check(original->persistedCount == reread->persistedCount);
    bool listed = false;
    for (const char* item : kListed) listed |= ZVT::Telemetry::eventNameFromKey(name) == item;
    check(listed);
  }
  return 0;
}
