#include "crashreport/worker_thread.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "crashreport/logging.h"
#include "platform/os_thread.h"

namespace crashpad {
namespace {

// Seconds as kernel-clock microseconds; 0 for "no wait" and for the
// indefinite wait, which callers tell apart by the sign of the seconds.
uint64_t toMicros(double seconds) {
  if (!(seconds > 0)) return 0;
  return static_cast<uint64_t>(std::min(seconds, 1e12) * 1e6);
}

}  // namespace

WorkerThread::WorkerThread(double work_interval, Delegate* delegate, const char* name)
    : work_interval_(work_interval), delegate_(delegate), name_(name ? name : "WorkerThread") {}

WorkerThread::~WorkerThread() { Stop(); }

void WorkerThread::Start(double initial_work_delay) {
  TVQ::UniqueLock<TVQ::Mutex> lock(start_mutex_);
  if (running_.load()) return;
  // A thread left by an earlier Stop made from DoWork ends on its own.
  join();
  stop_.store(false);
  work_now_.store(false);
  initial_work_delay_ = initial_work_delay;
  running_.store(true, std::memory_order_release);
  const int error = ZVT::platform::startThread(1 << 20, &WorkerThread::entry, this, &thread_);
  if (error != 0) {
    running_.store(false);
    CRASHPAD_LOG(ERROR) << "cannot start the thread " << name_ << ": " << std::strerror(error);
    return;
  }
  joinable_ = true;
}

void WorkerThread::join() {
  if (!joinable_) return;
  ZVT::platform::joinThread(thread_);
  joinable_ = false;
}

void* WorkerThread::entry(void* self) {
  auto* worker = static_cast<WorkerThread*>(self);
  ZVT::platform::setCurrentThreadSystemName(worker->name_.c_str());
  worker->run();
  return nullptr;
}

void WorkerThread::Stop() {
  // From DoWork, joining would wait for ourselves: the thread ends after
  // its pass.
  const bool on_worker = thread_id_.load() == ZVT::platform::currentThread();
  TVQ::UniqueLock<TVQ::Mutex> lock(start_mutex_, on_worker ? TVQ::UniqueLock<TVQ::Mutex>::kDefer
                                                           : TVQ::UniqueLock<TVQ::Mutex>::kLock);
  stop_.store(true);
  running_.store(false, std::memory_order_release);
  wake_.notifyAll();
  if (!on_worker) join();
}

void WorkerThread::DoWorkNow() {
  if (!is_running()) return;
  work_now_.store(true);
  wake_.notifyAll();
}

bool WorkerThread::waitForWork(uint64_t deadline) {
  auto due = [this] { return stop_.load() || work_now_.load(); };
  if (deadline == 0) {
    wake_.wait(due);
  } else {
    wake_.waitUntil(deadline, due);
  }
  return !stop_.load();
}

void WorkerThread::run() {
  thread_id_.store(ZVT::platform::currentThread());
  const double initial_work_delay = initial_work_delay_;
  const bool periodic = work_interval_ >= 0;
  uint64_t deadline = 0;
  if (initial_work_delay >= 0) {
    // At least one microsecond keeps "at once" apart from "without deadline".
    deadline = TVQ::getMonotonicTimeMicros() + std::max<uint64_t>(toMicros(initial_work_delay), 1);
  }
  for (;;) {
    if (!waitForWork(deadline)) break;
    const uint64_t started = TVQ::getMonotonicTimeMicros();
    // Requests until here are served by this pass; later ones by the next.
    work_now_.store(false);
    delegate_->DoWork(this);
    passes_.fetch_add(1, std::memory_order_acq_rel);
    if (stop_.load()) break;
    deadline = periodic ? started + std::max<uint64_t>(toMicros(work_interval_), 1) : 0;
  }
  thread_id_.store(0);
}

}  // namespace crashpad
