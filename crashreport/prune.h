// Pruning of the report database: conditions that pick the reports to
// remove, one pruning pass, and the thread that runs a pass periodically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "crashreport/database.h"
#include "crashreport/worker_thread.h"

namespace crashpad {

// Decides, report by report, which reports a pass removes. A pass asks about
// every report once, newest first, so that conditions may keep a running
// state over the pass.
class PruneCondition {
 public:
  virtual ~PruneCondition() = default;

  // The default: reports older than 365 days, or beyond 128 MiB in all.
  static std::unique_ptr<PruneCondition> GetDefault();

  // Called once before each pass.
  virtual void ResetForPass() {}
  // True when the report is to be removed.
  virtual bool ShouldPruneReport(const CrashReportDatabase::Report& report) = 0;
};

// Reports created more than `max_age_in_days` days before the pass began.
class AgePruneCondition final : public PruneCondition {
 public:
  explicit AgePruneCondition(int max_age_in_days);
  void ResetForPass() override;
  bool ShouldPruneReport(const CrashReportDatabase::Report& report) override;

 private:
  const int max_age_in_days_;
  time_t oldest_kept_ = 0;
};

// Keeps the newest reports while their sizes add up to at most
// `max_size_in_kb` KiB; every report after that is removed.
class DatabaseSizePruneCondition final : public PruneCondition {
 public:
  explicit DatabaseSizePruneCondition(uint64_t max_size_in_kb);
  void ResetForPass() override;
  bool ShouldPruneReport(const CrashReportDatabase::Report& report) override;

 private:
  const uint64_t max_size_in_bytes_;
  uint64_t measured_bytes_ = 0;
};

// Two conditions joined by AND or OR; the right one is asked only when the
// left one does not decide (so a report removed by the left one does not
// count towards a size on the right).
class BinaryPruneCondition final : public PruneCondition {
 public:
  enum Operator { AND, OR };
  BinaryPruneCondition(Operator op, std::unique_ptr<PruneCondition> lhs,
                       std::unique_ptr<PruneCondition> rhs);
  void ResetForPass() override;
  bool ShouldPruneReport(const CrashReportDatabase::Report& report) override;

 private:
  const Operator op_;
  std::unique_ptr<PruneCondition> lhs_;
  std::unique_ptr<PruneCondition> rhs_;
};

inline constexpr int kDefaultPruneMaxAgeDays = 365;
inline constexpr uint64_t kDefaultPruneMaxSizeKiB = 128 * 1024;
// What a pass also cleans: writes abandoned for this long.
inline constexpr time_t kPruneCleanLockfileTtl = 3 * 24 * 60 * 60;

// One pass over the pending and completed reports, newest first: removes
// every report the condition picks (a report held for upload elsewhere is
// left for the next pass), then cleans what interrupted writes left. Returns
// how many reports were removed. A pass ends early, between two reports,
// once `stop` is set.
size_t PruneCrashReportDatabase(CrashReportDatabase* database, PruneCondition* condition,
                                const std::atomic<bool>* stop = nullptr);

// Runs a pass after `initial_delay` seconds, then every `interval` seconds
// (from the start of one pass to the start of the next), on the OS thread
// "PruneCrashReportThread" (its system name cut to 15 bytes), until
// stopped. A pass blocks in file calls, so it runs on a thread of its own,
// never on a task-kernel worker.
class PruneCrashReportThread : private WorkerThread::Delegate {
 public:
  static constexpr double kDefaultInterval = 24 * 60 * 60;
  static constexpr double kDefaultInitialDelay = 10 * 60;

  PruneCrashReportThread(CrashReportDatabase* database, std::unique_ptr<PruneCondition> condition,
                         double interval = kDefaultInterval,
                         double initial_delay = kDefaultInitialDelay);
  // Stops the thread.
  ~PruneCrashReportThread() override;
  PruneCrashReportThread(const PruneCrashReportThread&) = delete;
  PruneCrashReportThread& operator=(const PruneCrashReportThread&) = delete;

  void Start();
  // Ends the wait at once, lets a running pass finish its current report
  // and joins the thread. Calling it again does nothing.
  void Stop();

  // How many passes ran to the end.
  uint64_t passes() const { return passes_.load(); }

 private:
  void DoWork(const WorkerThread* thread) override;

  CrashReportDatabase* database_;
  std::unique_ptr<PruneCondition> condition_;
  const double initial_delay_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> passes_{0};
  WorkerThread thread_;
};

}  // namespace crashpad
