/*
 * Keeps timers in one set ordered by due time and runs them from a scheduler job. Each step of
 * that job takes the due entries out under the mutex, gives repeating ones their next due time and
 * puts them back, then runs the callbacks with the mutex released. The due time is the sort key,
 * so it changes only while an entry is outside the set. Non-empty handles share their data with
 * the set and ask or cancel through the manager, under the same mutex.
 */
#include "base/tasks/timers.h"

#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "base/runtime/random.h"
#include "base/runtime/time.h"
#include "base/tasks/shared_alloc.h"

ZVT_FFLAG(EnableFloatingPointBaseMultiplier, false)

namespace ZVT {

// ---------------------------------------------------------------------------
// Back-off.

uint32_t RetryBackoff::nextDelay() {
  uint32_t d;
  // The spread comes from the process-wide generator, so that processes
  // started together do not retry in step.
  if (FFlag::EnableFloatingPointBaseMultiplier.get()) {
    // attempt is tested before it is counted, so flatAttempts + 1 delays keep the base factor:
    // with flatAttempts 2 the factor first grows on the fourth call.
    if (attempt > flatAttempts) factorF = multiplierF * factorF;
    attempt += 1;
    if (elapsedMs >= totalBudgetMs) return 0;
    const double spreadF = jitterMs * factorF;
    const uint32_t spread = static_cast<uint32_t>(static_cast<uint64_t>(
        std::isfinite(spreadF) && spreadF >= 0 && spreadF < 1.8e19 ? spreadF : 0));
    const double centre = baseDelayMs * factorF;
    const uint32_t r = Random::getGlobalUInt32();
    const uint64_t modulus = 2 * static_cast<uint64_t>(spread) + 1;
    const double value = static_cast<double>(r % modulus) + centre - spread;
    // A spread above the centre can make the value negative, and casting a double outside the
    // uint32_t range is undefined, hence the clamp first.
    const double clamped =
        std::isfinite(value) ? std::clamp(value, 0.0, 4294967295.0) : 4294967295.0;
    d = static_cast<uint32_t>(clamped);
    if (d > maxDelayMs) d = maxDelayMs;
  } else {
    if (attempt > flatAttempts) factor = factor * multiplier;
    attempt += 1;
    if (elapsedMs >= totalBudgetMs) return 0;
    // With the default policy the third call has factor 4: spread 1000, modulus 2001, so the delay
    // falls between 1000 and 3000 ms.
    const uint32_t spread = jitterMs * factor;
    const uint32_t r = Random::getGlobalUInt32();
    const uint32_t modulus = 2 * spread + 1;
    d = baseDelayMs * factor - spread + (modulus != 0 ? r % modulus : r);
    if (d >= maxDelayMs) d = maxDelayMs;
  }
  // Trims the last delay to what is left: with 27500 of 30000 ms spent, 5000 becomes 2500. The
  // second comparison catches a 32-bit sum that wrapped.
  const uint32_t result =
      elapsedMs + d <= totalBudgetMs && elapsedMs + d >= elapsedMs ? d : totalBudgetMs - elapsedMs;
  elapsedMs += result;
  return result;
}

void RetryBackoff::restart() {
  attempt = 0;
  elapsedMs = 0;
  if (FFlag::EnableFloatingPointBaseMultiplier.get())
    factorF = 1.0;
  else
    factor = 1;
}

// ---------------------------------------------------------------------------
// Handles.

Timer::Timer(Callback callback, double intervalSeconds) : data_(makeSharedObject<TimerData>()) {
  data_->callback = std::move(callback);
  data_->interval = intervalSeconds;
}

Timer::Timer(Callback callback, const RetryBackoff& policy) : data_(makeSharedObject<TimerData>()) {
  data_->callback = std::move(callback);
  data_->hasBackoff = 1;
  // Copies the running state as well, so each timer uses up its own budget.
  data_->backoff = policy;
}

Timer Timer::createOneShot(Callback callback, double intervalSeconds) {
  Timer t(std::move(callback), intervalSeconds);
  TimerManager::instance().schedule(t.data_, false, 0);
  return t;
}

Timer Timer::createRepeating(Callback callback, double intervalSeconds, int startImmediately) {
  Timer t(std::move(callback), intervalSeconds);
  TimerManager::instance().schedule(t.data_, true, startImmediately);
  return t;
}

Timer Timer::createRepeating(Callback callback, const RetryBackoff& policy, int startImmediately) {
  Timer t(std::move(callback), policy);
  TimerManager::instance().schedule(t.data_, true, startImmediately);
  return t;
}

bool Timer::isIdle() const { return !data_ || TimerManager::instance().isIdle(data_); }
bool Timer::hasFired() const { return data_ && TimerManager::instance().hasFired(data_); }
bool Timer::cancel() { return !data_ || TimerManager::instance().cancel(data_); }

// ---------------------------------------------------------------------------
// Ticker.

TimerTickerJob::TimerTickerJob() : Job("TimerTickerJob", nullptr, TaskScheduler::Default) {}

bool TimerTickerJob::step(StepInfo&) {
  TimerManager::instance().processExpired();
  return true;
}

// ---------------------------------------------------------------------------
// Manager.

TimerManager& TimerManager::instance() {
  static TimerManager* manager = new TimerManager;
  return *manager;
}

TimerManager::TimerManager() {
  ticker_ = makeSharedObject<TimerTickerJob>();
  TaskScheduler::addJob(ticker_);
}

TimerManager::~TimerManager() {
  TaskScheduler::removeJobAndWait(ticker_);
  ticker_.reset();
  schedule_.clear();
}

double TimerManager::now() { return ZVT::Time::now(); }

void TimerManager::schedule(const std::shared_ptr<TimerData>& timer, bool repeating,
                            int startImmediately) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Must come before due changes, because the set finds an entry by its due time. It also makes
  // scheduling a timer again move it rather than add it twice.
  schedule_.erase(timer);
  const double t = now();
  // A back-off timer keeps interval 0, so its first run is due at once even when startImmediately
  // is 0.
  timer->due = startImmediately != 0 ? t : t + timer->interval;
  timer->fired = 0;
  timer->repeating = repeating ? 1 : 0;
  schedule_.insert(timer);
}

void TimerManager::advance(TimerData& timer, double now) {
  if (timer.hasBackoff == 0) {
    if (timer.interval == 0) return;
    const double periods = (now - timer.due) / timer.interval;
    const double bounded =
        std::isfinite(periods) ? std::clamp(periods, -2147483648.0, 2147483647.0) : 0;
    // Skips missed periods but keeps the phase: due 10.0, interval 0.1 and now 10.25 give 2.5
    // periods, k = 2 and a new due time of 10.3.
    const int32_t k = static_cast<int32_t>(bounded);
    timer.due = timer.due + timer.interval * (static_cast<double>(k) + 1);
    return;
  }
  uint32_t d = timer.backoff.nextDelay();
  // A 0 is taken as a spent budget, and the sequence starts over from the base delay.
  if (d == 0) {
    timer.backoff.restart();
    d = timer.backoff.nextDelay();
  }
  timer.due = timer.due + d / 1000.0;
}

void TimerManager::processExpired() {
  // Outlives the locked block, so callbacks run and one-shot data is released without the mutex.
  std::vector<std::shared_ptr<TimerData>> fired;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    const double t = now();
    std::vector<std::shared_ptr<TimerData>> again;
    while (!schedule_.empty()) {
      auto it = schedule_.begin();
      const std::shared_ptr<TimerData>& timer = *it;
      if (!(t >= timer->due)) break;
      std::shared_ptr<TimerData> ref = timer;
      schedule_.erase(it);
      ref->fired = 1;
      if (ref->repeating == 1) {
        advance(*ref, t);
        // Held back until the loop ends: a zero-interval timer put straight back would still be
        // due and the loop would not finish.
        again.push_back(ref);
      }
      fired.push_back(std::move(ref));
    }
    // Repeating timers return before their callbacks run, so a callback that cancels itself finds
    // an entry to remove.
    for (auto& timer : again) schedule_.insert(timer);
  }
  // Each callback on its own: one that throws, or is empty, is logged and
  // the rest of the tick still runs.
  for (auto& ref : fired) {
    std::shared_ptr<TimerData> keep = ref;
    Timer handle(keep);
    try {
      if (!keep->callback) throw std::bad_function_call();
      keep->callback(handle);
    } catch (const std::exception& e) {
      failed_.fetch_add(1, std::memory_order_relaxed);
      FLOG_FMT(FLog::Output, FLog::LogSeverity::Error, "[FLog::Output] Timer callback failed: {}",
               e.what());
    } catch (...) {
      failed_.fetch_add(1, std::memory_order_relaxed);
      FLOG_FMT(FLog::Output, FLog::LogSeverity::Error,
               "[FLog::Output] Timer callback failed: unknown exception");
    }
  }
}

bool TimerManager::isScheduleOrdered() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  double previous = 0;
  for (const auto& timer : schedule_) {
    if (timer->due < previous) return false;
    previous = timer->due;
  }
  return true;
}

bool TimerManager::isIdle(const std::shared_ptr<TimerData>& timer) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // A one-shot is idle as soon as it is collected, even while its callback is still running.
  return schedule_.find(timer) == schedule_.end();
}

bool TimerManager::hasFired(const std::shared_ptr<TimerData>& timer) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return timer->fired != 0;
}

bool TimerManager::cancel(const std::shared_ptr<TimerData>& timer) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // fired stays set between the runs of a repeating timer, so cancelling it after the first run
  // removes it but returns false.
  const bool notFired = timer->fired == 0;
  schedule_.erase(timer);
  return notFired;
}

}  // namespace ZVT
