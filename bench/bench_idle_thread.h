// A second thread that sleeps for as long as the object lives. glibc takes a
// shortcut without atomic instructions while a process has a single thread;
// the programs of this system always run several, so lock benchmarks keep
// one of these alive while they run.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zvt_bench {

class IdleThread {
 public:
  IdleThread()
      : thread_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          cv_.wait(lock, [this] { return done_; });
        }) {}
  ~IdleThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  IdleThread(const IdleThread&) = delete;
  IdleThread& operator=(const IdleThread&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace zvt_bench
