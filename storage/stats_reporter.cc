#include "storage/stats_reporter.h"

#include <atomic>
#include <utility>

namespace ZVT::ZvtStorage {

namespace {

// The slot, and its raw pointer beside it for the checks that only ask
// whether a reporter is there. Set once by a host before storage is used.
struct ReporterSlot {
  std::atomic<std::shared_ptr<StatsReporter>> reporter;
  std::atomic<StatsReporter*> raw{nullptr};
};

ReporterSlot& slot() {
  static ReporterSlot instance;  // destroyed at exit, with the reporter it holds
  return instance;
}

}  // namespace

void setStatsReporter(std::shared_ptr<StatsReporter> reporter) {
  if (!reporter) return;
  ReporterSlot& s = slot();
  std::shared_ptr<StatsReporter> empty;
  StatsReporter* raw = reporter.get();
  if (s.reporter.compare_exchange_strong(empty, std::move(reporter)))
    s.raw.store(raw, std::memory_order_release);
}

std::shared_ptr<StatsReporter> getStatsReporter() { return slot().reporter.load(); }

StatsReporter* peekStatsReporter() { return slot().raw.load(std::memory_order_acquire); }

void resetStatsReporter() {
  ReporterSlot& s = slot();
  s.raw.store(nullptr, std::memory_order_release);
  s.reporter.store(nullptr);
}

void reportStorageError(StorageErrorReport&& report) {
  if (peekStatsReporter() == nullptr) return;
  if (std::shared_ptr<StatsReporter> reporter = getStatsReporter()) reporter->reportError(report);
}

}  // namespace ZVT::ZvtStorage
