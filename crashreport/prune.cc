/*
 * Deletes old crash reports, either in one pass or repeatedly on a worker thread. A pass lists
 * pending and completed reports together, walks them from newest to oldest and deletes each one
 * the condition picks. Conditions may carry state from report to report, so they are reset before
 * each pass and depend on that order. The thread wrapper shares one stop flag with the pass, which
 * reads it before each report.
 */
#include "crashreport/prune.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "crashreport/logging.h"

namespace crashpad {

std::unique_ptr<PruneCondition> PruneCondition::GetDefault() {
  return std::make_unique<BinaryPruneCondition>(
      BinaryPruneCondition::OR, std::make_unique<AgePruneCondition>(kDefaultPruneMaxAgeDays),
      std::make_unique<DatabaseSizePruneCondition>(kDefaultPruneMaxSizeKiB));
}

AgePruneCondition::AgePruneCondition(int max_age_in_days) : max_age_in_days_(max_age_in_days) {
  ResetForPass();
}

// The cutoff is fixed once per pass, so all reports are judged against the same moment. The cast
// comes before the multiplication because the seconds would overflow a 32-bit int from 24856 days
// on.
void AgePruneCondition::ResetForPass() {
  oldest_kept_ = ::time(nullptr) - static_cast<time_t>(max_age_in_days_) * 24 * 60 * 60;
}

bool AgePruneCondition::ShouldPruneReport(const CrashReportDatabase::Report& report) {
  return report.creation_time < oldest_kept_;
}

DatabaseSizePruneCondition::DatabaseSizePruneCondition(uint64_t max_size_in_kb)
    : max_size_in_bytes_(max_size_in_kb * 1024) {}

void DatabaseSizePruneCondition::ResetForPass() { measured_bytes_ = 0; }

// The report's own size is added before the test. With a limit of 1 KiB and sizes 600, 400 and
// 100, the sums are 600, 1000 and 1100, so only the third goes; a sum of exactly 1024 is kept.
bool DatabaseSizePruneCondition::ShouldPruneReport(const CrashReportDatabase::Report& report) {
  measured_bytes_ += report.total_size;
  return measured_bytes_ > max_size_in_bytes_;
}

BinaryPruneCondition::BinaryPruneCondition(Operator op, std::unique_ptr<PruneCondition> lhs,
                                           std::unique_ptr<PruneCondition> rhs)
    : op_(op), lhs_(std::move(lhs)), rhs_(std::move(rhs)) {}

void BinaryPruneCondition::ResetForPass() {
  lhs_->ResetForPass();
  rhs_->ResetForPass();
}

// Short-circuiting matters for conditions that count: with OR, a report the left side already
// prunes is never added to a size total on the right.
bool BinaryPruneCondition::ShouldPruneReport(const CrashReportDatabase::Report& report) {
  if (op_ == AND) return lhs_->ShouldPruneReport(report) && rhs_->ShouldPruneReport(report);
  return lhs_->ShouldPruneReport(report) || rhs_->ShouldPruneReport(report);
}

size_t PruneCrashReportDatabase(CrashReportDatabase* database, PruneCondition* condition,
                                const std::atomic<bool>* stop) {
  std::vector<CrashReportDatabase::Report> reports;
  std::vector<CrashReportDatabase::Report> completed;
  if (database->GetPendingReports(&reports) != CrashReportDatabase::kNoError ||
      database->GetCompletedReports(&completed) != CrashReportDatabase::kNoError) {
    CRASHPAD_LOG(ERROR) << "cannot list the reports to prune";
    return 0;
  }
  reports.insert(reports.end(), completed.begin(), completed.end());
  std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
    if (a.creation_time != b.creation_time) return a.creation_time > b.creation_time;
    // The uuid breaks ties, so reports of the same second are judged in a fixed order.
    return a.uuid > b.uuid;
  });
  condition->ResetForPass();
  size_t removed = 0;
  for (const CrashReportDatabase::Report& report : reports) {
    if (stop != nullptr && stop->load()) return removed;
    if (!condition->ShouldPruneReport(report)) continue;
    const CrashReportDatabase::OperationStatus status = database->DeleteReport(report.uuid);
    // A report that is already gone is neither counted nor logged; other failures are logged and
    // the pass goes on.
    if (status == CrashReportDatabase::kNoError)
      ++removed;
    else if (status != CrashReportDatabase::kReportNotFound)
      CRASHPAD_LOG(WARNING) << "cannot prune report " << report.uuid.ToString() << " (status "
                            << status << ")";
  }
  database->CleanDatabase(kPruneCleanLockfileTtl);
  return removed;
}

PruneCrashReportThread::PruneCrashReportThread(CrashReportDatabase* database,
                                               std::unique_ptr<PruneCondition> condition,
                                               double interval, double initial_delay)
    : database_(database),
      condition_(std::move(condition)),
      initial_delay_(std::max(initial_delay, 0.0)),
      // At most 1000 passes a second, however short the interval.
      thread_(std::max(interval, 0.001), this, "PruneCrashReportThread") {}

PruneCrashReportThread::~PruneCrashReportThread() { Stop(); }

void PruneCrashReportThread::Start() {
  // A running thread keeps its stop flag untouched.
  if (thread_.is_running()) return;
  stop_.store(false);
  thread_.Start(initial_delay_);
}

void PruneCrashReportThread::Stop() {
  // Set first, so that a pass under way ends at its next report instead of working through the
  // whole list.
  stop_.store(true);
  thread_.Stop();
}

void PruneCrashReportThread::DoWork(const WorkerThread*) {
  PruneCrashReportDatabase(database_, condition_.get(), &stop_);
  // A pass during which a stop was requested is not counted.
  if (!stop_.load()) passes_.fetch_add(1);
}

}  // namespace crashpad
