// A router for the tests: it keeps a copy of what every object handed it,
// with the memory category current at the hand-over, and completes each
// callback with 0. Installed as the handle's creator for a test's scope.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime/memory.h"
#include "telemetry/counters.h"
#include "telemetry/events.h"
#include "telemetry/stats.h"
#include "telemetry/telemetry_router.h"

namespace ZVT::Telemetry::testing {

// Filled by position in keep() and sendStat(), so a reordered or inserted field must be matched in
// both.
struct Handover {
  std::string operation;  // "counter", "stat", "point", "eventIngest", "ephemeral"
  std::string name;
  double value = 0;
  // Set by sendStat() alone; 0 for the other operations.
  int32_t valueKind = 0;
  std::vector<int32_t> counts;
  FieldsContainer fields;
  uint32_t category = 0;
};

// The records are static, so they outlive the router itself, which the last handle release
// deletes, and a test can read them afterwards.
class RecordingRouter final : public IZorvatTelemetryImpl {
 public:
  // Guards handovers() only; onCounter() is read without it.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Handover>& handovers() {
    static std::vector<Handover> h;
    return h;
  }
  static std::atomic<int>& created() {
    static std::atomic<int> n{0};
    return n;
  }
  // Called inside each counter hand-over (after it is recorded).
  static std::function<void()>& onCounter() {
    static std::function<void()> f;
    return f;
  }
  // Copies under the lock, so the caller can walk the result while other threads still record.
  static std::vector<Handover> taken() {
    std::lock_guard<std::mutex> lock(mutex());
    return handovers();
  }

  RecordingRouter() { created().fetch_add(1); }

  void sendEventIngest(ZorvatTelemetryEvent& event, TelemetryCompletion callback) override {
    keep("eventIngest", event.name(), 0, event);
    complete(callback);
  }
  void sendEphemeralCounter(ZorvatTelemetryEphemeralCounter& counter) override {
    keep("ephemeral", counter.name(), counter.value, FieldsContainer());
  }
  void sendEphemeralStat(ZorvatTelemetryStat& stat) override {
    keep("ephemeralStat", stat.name(), stat.getValue(), stat);
  }
  void sendCounter(ZorvatTelemetryCounter& counter, TelemetryCompletion callback) override {
    keep("counter", counter.name(), counter.getValue(), counter);
    // Runs with the mutex free, since keep() has returned, so the hook may call taken() or send
    // again without deadlock; the producer's callback has not fired yet.
    if (onCounter()) onCounter()();
    complete(callback);
  }
  void sendStat(ZorvatTelemetryStat& stat, TelemetryCompletion callback) override {
    // Built here rather than through keep(), which has no room for the value kind and bucket
    // counts.
    Handover h{"stat",
               stat.name(),
               stat.getValue(),
               stat.getValueKind(),
               {},
               stat,
               Memory::getCurrentCategory()};
    // A null pointer leaves the counts empty; otherwise exactly kBucketCount entries are copied.
    if (const int32_t* counts = stat.getBucketCounts())
      h.counts.assign(counts, counts + ZorvatTelemetryStat::kBucketCount);
    {
      // The inner scope frees the mutex before the callback runs, so a callback may read the
      // records.
      std::lock_guard<std::mutex> lock(mutex());
      handovers().push_back(std::move(h));
    }
    complete(callback);
  }
  void sendPoint(ZorvatTelemetryEvent& event, TelemetryCompletion callback) override {
    keep("point", event.name(), 0, event);
    complete(callback);
  }
  bool isThrottled(IZorvatTelemetryCommon&, uint32_t) override { return false; }
  void shutdown(int64_t) override {}
  void flush(bool) override {}
  void onFlagsLoaded() override {}
  void onDynamicFlagsUpdated() override {}

 private:
  void keep(const char* operation, const std::string& name, double value,
            const FieldsContainer& fields) {
    Handover h{operation, name, value, 0, {}, fields, Memory::getCurrentCategory()};
    std::lock_guard<std::mutex> lock(mutex());
    handovers().push_back(std::move(h));
  }
  static void complete(TelemetryCompletion& callback) {
    // Runs on the sending thread before the send returns; an empty callback is skipped, as calling
    // it would throw.
    if (callback) callback(kTelemetrySent);
  }
};

// Installs the recording router as the creator for the scope.
class ScopedRecordingRouter {
 public:
  ScopedRecordingRouter() {
    {
      std::lock_guard<std::mutex> lock(RecordingRouter::mutex());
      RecordingRouter::handovers().clear();
    }
    RecordingRouter::created() = 0;
    // Affects only routers made from now on: one that is still alive stays in use, so open the
    // scope before the first acquire.
    setTelemetryRouterCreator([]() -> IZorvatTelemetryImpl* { return new RecordingRouter(); });
  }
  ~ScopedRecordingRouter() {
    setTelemetryRouterCreator(nullptr);
    // The hook is static and would otherwise outlast whatever test locals it captured. The records
    // stay until the next scope clears them.
    RecordingRouter::onCounter() = nullptr;
  }
  ScopedRecordingRouter(const ScopedRecordingRouter&) = delete;
  ScopedRecordingRouter& operator=(const ScopedRecordingRouter&) = delete;
};

// The index of a registered memory category, 0 when there is none.
inline uint32_t categoryIndex(const char* name) {
  // Starts at 1 because 0 is the answer for an unknown name.
  for (uint32_t i = 1; i < Memory::getCategoryCount(); ++i)
    if (std::string(Memory::getCategoryName(i)) == name) return i;
  return 0;
}

}  // namespace ZVT::Telemetry::testing
