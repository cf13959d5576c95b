/*
 * Runs queued jobs pass by pass and measures them. queueJob puts a job on the pending list of its
 * category, moveToReady shifts pending nodes to the ready lists, and Arbiter::run empties those
 * through Job::run. A job that goes on returns to pending, so it needs another moveToReady before
 * it runs again; a stopped one gives its node back. Job::run takes the arbiter's lock before the
 * job's own and passes its timings to noteJobRun, from which the next Arbiter::run judges the
 * frame.
 */
#include "base/tasks/jobs.h"

#include <algorithm>
#include <vector>

#include "base/flags/crash.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include <fmt/format.h>
#include "base/runtime/time.h"
#include "base/tasks/thread.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/worker_monitor.h"

ZVT_FINT(TaskSchedulerJobMaxStackSizeBytes, 262144)
ZVT_FINT(TaskSchedulerMaxNumOfJobs, 128)
ZVT_FLOG(TaskSchedulerInit, 0, 0)
ZVT_FLOG(TaskSchedulerRun, 0, 0)

namespace ZVT {
namespace {

// Indexed by category value, so the order here must follow the category enum.
constexpr const char* kCategoryNames[] = {
    "FrameStart",
    "EarlyRendering",
    "Network_ReceiveIncoming",
    "Network_PostReplicatorCreation",
    "Network_ProcessIncoming",
    "Network_ProcessPhysicsReceive",
    "Network_ProcessJoin",
    "Default",
    "Simulation",
    "Heartbeat",
    "Network_ObjectManager",
    "Network_StreamingSolver",
    "Network_MegaOutgoing",
    "Network_ProcessOutgoing",
    "Network_SendOutgoing",
    "Render",
    "PostRender",
    "Network_DisconnectCleanUp",
    "FrameEnd",
    "NotOrderDependent",
    "Invalid",
};

thread_local bool t_inBlockingCall = false;

double now() { return ZVT::Time::now(); }

}  // namespace

const char* TaskScheduler::getCategoryName(int32_t category) {
  if (category < 0 || category > Invalid) return "Unknown";
  return kCategoryNames[category];
}

// ---------------------------------------------------------------------------
// Job.

TaskScheduler::Job::Job(const char* name, std::shared_ptr<Arbiter> arbiter, int32_t category)
    : name_(name != nullptr ? name : ""),
      arbiter_(arbiter),
      category_(category),
      lastRunTime_(now()),
      holdCondition_("TS::Job::CV"),
      mutex_("TS::JobMutex"),
      jobCondition_("TS::JobCondition") {
  FLog::logPrintf(FLog::TaskSchedulerInit.value, FLog::TaskSchedulerInit.name,
                  "[FLog::TaskSchedulerInit] Job Created - this(%p) arbiter(%p)",
                  static_cast<void*>(this), static_cast<void*>(arbiter.get()));
  FLog::logPrintf(FLog::TaskSchedulerInit.value, FLog::TaskSchedulerInit.name,
                  "[FLog::TaskSchedulerInit] JobName(%s)", name_.c_str());
  // The category indexes the arbiter's pending and ready arrays, so a value outside them must not
  // get past construction.
  if (category_ < 0 || category_ >= kCategoryCount)
    ZVT::crash(CrashType::HardAssert, "Invalid job category");
  // Has to come before the label, which asks the arbiter for its name.
  if (!arbiter_) arbiter_ = TaskScheduler::getDefaultArbiter();
  label_ = fmt::format("{}({};{})", name_, getCategoryName(category_), arbiter_->getName());
  token_ = Profiler::getToken("Jobs", label_.c_str(), -1, 255);
}

TaskScheduler::Job::~Job() {
  FLog::logPrintf(FLog::TaskSchedulerInit.value, FLog::TaskSchedulerInit.name,
                  "[FLog::TaskSchedulerInit] Job Destroyed - this(%p)", static_cast<void*>(this));
  FLog::logPrintf(FLog::TaskSchedulerInit.value, FLog::TaskSchedulerInit.name,
                  "[FLog::TaskSchedulerInit] JobName(%s)", name_.c_str());
}

size_t TaskScheduler::Job::getStackSize() {
  const int32_t v = FInt::TaskSchedulerJobMaxStackSizeBytes;
  return v > 0 ? static_cast<size_t>(v) : 262144;
}

// Normally the mean, but once the last run lies more than two means back, the time since then, so
// a stalled job shows a growing interval. With a mean of 0.016 s, a run 0.02 s ago gives 0.016 and
// one 0.5 s ago gives 0.5.
double TaskScheduler::Job::getAverageInterval() const {
  const double mean = intervalAverage_.mean;
  const double since = now() - lastRunTime_;
  return since > 2 * mean ? since : mean;
}

double TaskScheduler::Job::getAverageDutyCycle() const {
  const double interval = getAverageInterval();
  const double duration = getAverageDuration();
  if (interval == 0) return duration > 0 ? 1 : 0;
  return duration / interval;
}

double TaskScheduler::Job::getAverageStepsPerSecond() const {
  const double interval = getAverageInterval();
  return interval > 0 ? 1 / interval : 0;
}

// Uses the mean alone, so it does not fall while a job stalls: with a mean of 0.016 s and no run
// for 0.5 s this still gives 62.5, where getAverageStepsPerSecond gives 2.
double TaskScheduler::Job::getRawStepsPerSecond() const {
  const double mean = intervalAverage_.mean;
  return mean > 0 ? 1 / mean : 0;
}

// The hold count is a plain integer, so holds must be taken and dropped under the lock that is
// handed to waitForHolds.
int32_t TaskScheduler::Job::addHold() {
  if (holdCount_ == 0) holdWaiting_ = false;
  return ++holdCount_;
}

void TaskScheduler::Job::dropHold() {
  if (--holdCount_ == 0 && holdWaiting_) {
    holdWaiting_ = false;
    holdCondition_.notifyAll();
  }
}

// The deadline is absolute, so repeated wake-ups do not lengthen the total wait. dropHold clears
// holdWaiting_ when it notifies, hence it is set again before each wait. The result comes from the
// count, so a last hold dropped right at the deadline still counts as success.
bool TaskScheduler::Job::waitForHolds(TVQ::UniqueLock<TVQ::Mutex>& lock, uint64_t micros) {
  const uint64_t deadline = TVQ::getMonotonicTimeMicros() + micros;
  while (holdCount_ > 0) {
    holdWaiting_ = true;
    if (holdCondition_.waitUntilWithLock(lock, deadline)) break;
  }
  return holdCount_ == 0;
}

// run holds mutex_ while stepping and checks stopped_ again under it. With `wait`, a step in
// progress has therefore ended on return and no new one starts; without it, a step may still be
// going. Either way the job leaves the scheduler only when run next sees the flag.
void TaskScheduler::Job::stop(bool wait) {
  if (wait) {
    mutex_.lock();
    stopped_.store(true, std::memory_order_release);
    mutex_.unlock();
  } else {
    stopped_.store(true, std::memory_order_release);
  }
}

void TaskScheduler::Job::stepOnce() {
  Profiler::ScopedTimer scope("Jobs", "TS::JobStep");
  // A previous start of 0 means no earlier run, so the first step gets 0 as its interval. Later,
  // starts at 10.000 and 10.016 give 0.016.
  StepInfo info{startTime_, previousStartTime_ != 0 ? startTime_ - previousStartTime_ : 0,
                lastDuration_};
  if (!step(info)) stopped_.store(true, std::memory_order_release);
}

bool TaskScheduler::Job::run(Arbiter* arbiter, std::shared_ptr<Job>& ref) {
  Job* job = ref.get();
  Profiler::ScopedTimer scope(job->token_);
  // Another routine may be running the job meanwhile: what this one waited
  // is kept here and becomes the job's once it runs, under the job's lock.
  double waitTime = 0;
  bool retry = false;
  for (;;) {
    if (retry) {
      Profiler::ScopedTimer waitScope("Jobs", "TS::JobWait");
      const double t0 = now();
      for (;;) {
        // Read before isBlocked: a notification arriving between that check and the wait changes
        // the generation, so the wait ends at once instead of missing it.
        const uint64_t seen = job->jobCondition_.getGeneration();
        if (!job->isBlocked()) break;
        // Bounded so that a blocked job whose owner forgets to notify is
        // still asked again.
        job->jobCondition_.waitFor(
            10000, [job, seen] { return job->jobCondition_.getGeneration() != seen; });
      }
      waitTime += now() - t0;
      retry = false;
    }
    // The wait above holds neither lock, so a blocked job does not keep other jobs of a serial
    // arbiter from running.
    arbiter->lockForRun();
    if (!job->isStopped()) {
      job->mutex_.lock();
      // stop may have set the flag while this thread waited for the job's mutex.
      if (!job->isStopped()) {
        if (job->isBlocked()) {
          job->mutex_.unlock();
          retry = true;
          arbiter->unlockForRun();
          continue;
        }
        job->running_ = true;
        job->waitTime_ = waitTime;
        FLog::logPrintf(FLog::TaskSchedulerRun.value, FLog::TaskSchedulerRun.name,
                        "[FLog::TaskSchedulerRun] JobStart. this: %p arbiter: %p time: %u",
                        static_cast<void*>(job), static_cast<void*>(arbiter),
                        static_cast<unsigned>(job->startTime_));
        FLog::logPrintf(FLog::TaskSchedulerRun.value, FLog::TaskSchedulerRun.name,
                        "[FLog::TaskSchedulerRun] JobStart %s", job->name_.c_str());
        job->onRunBegin();
        job->startTime_ = now();
        // A serial arbiter rules out parallel steps, whatever the job allows.
        int32_t n = arbiter->isSerial() ? 1 : job->getMaxParallelism();
        if (n < 2) {
          job->stepOnce();
        } else {
          // This thread takes one share itself: a job allowing 8 with a worker count of 4 gets 3
          // helpers. Each share calls step, and a single false from one of them stops the job.
          n = std::min(n, TVQ::getWorkerCount());
          std::vector<TVQ::Thread> helpers;
          helpers.reserve(static_cast<size_t>(n > 1 ? n - 1 : 0));
          for (int32_t i = 1; i < n; ++i)
            helpers.emplace_back(
                job->name_.c_str(),
                [job] {
                  Profiler::ScopedTimer inner(job->token_);
                  job->stepOnce();
                },
                job->getStackSize(), 0, nullptr, 0);
          job->stepOnce();
          helpers.clear();
        }
        job->reschedulePending_.store(false, std::memory_order_release);
        job->onRunEnd();
        job->running_ = false;
        job->previousStartTime_ = job->startTime_;
        const double t = now();
        job->stopTime_ = t;
        job->lastDuration_ = job->stopTime_ - job->startTime_;
        // Until the first run ends, lastRunTime_ is the construction time, which would distort the
        // average. Intervals go from stop to stop.
        if (job->intervalFirst_) {
          job->intervalFirst_ = false;
        } else {
          job->intervalAverage_.add(t - job->lastRunTime_);
        }
        job->lastRunTime_ = t;
        job->durationAverage_.add(job->lastDuration_);
        arbiter->noteJobRun(*job);
        FLog::logPrintf(FLog::TaskSchedulerRun.value, FLog::TaskSchedulerRun.name,
                        "[FLog::TaskSchedulerRun] JobStop. This: %p arbiter: %p time: %u",
                        static_cast<void*>(job), static_cast<void*>(arbiter),
                        static_cast<unsigned>(job->stopTime_));
        FLog::logPrintf(FLog::TaskSchedulerRun.value, FLog::TaskSchedulerRun.name,
                        "[FLog::TaskSchedulerRun] JobStop %s", job->name_.c_str());
      }
      job->mutex_.unlock();
    }
    // Done after the job's mutex is released, since dropping the reference may destroy the job
    // together with that mutex.
    if (job->isStopped()) {
      TaskScheduler::removeJob(ref, false, Task());
      ref.reset();
    }
    arbiter->unlockForRun();
    if (!retry) break;
  }
  return ref != nullptr;
}

// ---------------------------------------------------------------------------
// Arbiter.

TaskScheduler::Arbiter::Arbiter()
    : mutex_("TS::ArbiterMutex"), jobPool_(FInt::TaskSchedulerMaxNumOfJobs.get()) {}

TaskScheduler::Arbiter::~Arbiter() = default;

uint64_t TaskScheduler::Arbiter::acquire() { return TVQ::this_thread::getId(); }

// One flag per thread, not a count: a single false ends the state however often true was set.
void TaskScheduler::Arbiter::setInBlockingCall(bool inside) { t_inBlockingCall = inside; }

void TaskScheduler::Arbiter::lockForRun() {
  if (t_inBlockingCall)
    ZVT::crash(CrashType::HardAssert, "Attempting to lock a DataModel within a blockingCall");
  // onLock runs before a possible wait for the mutex, onLocked once it is held, and onUnlock while
  // it is still held. An arbiter that is not serial gets the same hooks without a mutex, so
  // isSerial must not change between lock and unlock.
  onLock();
  if (isSerial()) mutex_.lock();
  onLocked();
}

void TaskScheduler::Arbiter::unlockForRun() {
  onUnlock();
  if (isSerial()) mutex_.unlock();
}

TaskScheduler::Arbiter::Lock::Lock(Arbiter* arbiter) : arbiter_(arbiter) { arbiter_->lockForRun(); }
TaskScheduler::Arbiter::Lock::~Lock() { arbiter_->unlockForRun(); }

TaskScheduler::Arbiter::FrameCounters TaskScheduler::Arbiter::takeFrameCounters() {
  return {onTimeFrames_.exchange(0), lateFrames_.exchange(0), onTimeMs_.exchange(0),
          lateMs_.exchange(0)};
}

void TaskScheduler::Arbiter::queueJob(const std::shared_ptr<Job>& job) {
  if (job->arbiter_.get() != this) return;
  JobPool::Node* node = jobPool_.allocate();
  if (node == nullptr) {
    std::vector<std::shared_ptr<Job>> jobs;
    TaskScheduler::getJobs(jobs);
    for (const auto& j : jobs) FLOG_FMT(FLog::Output, 3, "[FLog::Output] {}", j->getName());
    ZVT::crash(CrashType::HardAssert,
               "Out of job nodes. Check for job leaks and/or increase the "
               "FInt::TaskSchedulerMaxNumOfJobs value");
  }
  node->ref = job;
  // Raises the arbiter's stack size to the largest any queued job asked for, and never lowers it.
  // A failed exchange reloads `current`, so a larger value set meanwhile ends the loop.
  const uint64_t wanted = job->getStackSize();
  uint64_t current = stackSize_.load(std::memory_order_relaxed);
  while (wanted > current &&
         !stackSize_.compare_exchange_weak(current, wanted, std::memory_order_relaxed)) {
  }
  pending_[job->category_].push(jobPool_, node);
}

// Both lists are stacks, so moving a list reverses it: A, B, C queued in that order leave pending
// as C, B, A and are then popped from ready as A, B, C. Requeued in that order, they keep it in
// the next pass.
void TaskScheduler::Arbiter::moveToReady() {
  for (int c = 0; c < kCategoryCount; ++c)
    while (JobPool::Node* node = pending_[c].pop(jobPool_)) ready_[c].push(jobPool_, node);
}

void TaskScheduler::Arbiter::runCategory(int category) {
  while (JobPool::Node* node = ready_[category].pop(jobPool_)) {
    if (Job::run(this, node->ref)) {
      // Goes to pending, not ready, so the job runs once in this pass and the loop ends.
      pending_[category].push(jobPool_, node);
    } else {
      node->ref.reset();
      jobPool_.free(node);
    }
  }
}

// Closes the frame noted since the last call. Starting at 1.000 and stopping at 1.030 with 0.005 s
// of waiting gives a span of 25 ms, late for a period of 16 ms; a stop at 1.020 gives 15 ms, on
// time.
void TaskScheduler::Arbiter::updateFrameStatistics() {
  const double periodMs = TaskScheduler::getFramePeriod() * 1000;
  TVQ::UniqueLock<TVQ::Mutex> lock(frameMutex_);
  // False if no job ran, as the reset values below are the wrong way round; such a frame counts as
  // neither on time nor late.
  if (earliestStart_ < latestStop_) {
    const double span = latestStop_ - earliestStart_ - totalJobWait_;
    spanAverage_.add(span);
    const double spanMs = std::max(span, 0.0) * 1000;
    if (periodMs >= spanMs) {
      onTimeFrames_.fetch_add(1, std::memory_order_relaxed);
      onTimeMs_.store(onTimeMs_.load(std::memory_order_relaxed) + spanMs,
                      std::memory_order_relaxed);
    } else {
      lateFrames_.fetch_add(1, std::memory_order_relaxed);
      lateMs_.store(lateMs_.load(std::memory_order_relaxed) + spanMs, std::memory_order_relaxed);
    }
  }
  earliestStart_ = std::numeric_limits<double>::max();
  latestStop_ = -std::numeric_limits<double>::max();
  totalJobWait_ = 0;
}

// Called with the job's times already set. frameStartTime_ is not reset with the others, so it
// keeps the last frame's start until a job runs again.
void TaskScheduler::Arbiter::noteJobRun(const Job& job) {
  TVQ::UniqueLock<TVQ::Mutex> lock(frameMutex_);
  earliestStart_ = std::min(earliestStart_, job.startTime_);
  latestStop_ = std::max(latestStop_, job.stopTime_);
  totalJobWait_ += job.waitTime_;
  frameStartTime_ = earliestStart_;
}

bool TaskScheduler::Arbiter::run(std::shared_ptr<Arbiter>& ref) {
  Profiler::ScopedTimer scope("Jobs", "TS::ArbiterStep");
  if (ref.use_count() == 1) {
    ref.reset();
    return false;
  }
  Arbiter* self = ref.get();
  // Comes before the jobs run, so that it closes the previous pass and not a half-finished one.
  self->updateFrameStatistics();
  self->runCategory(NotOrderDependent);
  for (int c = 0; c < NotOrderDependent; ++c) self->runCategory(c);
  return true;
}

}  // namespace ZVT
