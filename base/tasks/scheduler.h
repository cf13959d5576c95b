// ZVT::TaskScheduler: the process-wide frame loop. One thread, "TS::Step",
// runs steps back to back; a step at or after the next frame time starts a
// new frame and launches every scheduled arbiter on a thread of its own,
// which runs its jobs once. Exclusive tasks run while no arbiter runs. The
// scheduler is created on first use (the fast flags must be loaded) and never
// destroyed. Jobs and arbiters are in jobs.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/arena.h"
#include "base/runtime/tvq_lock.h"
#include "base/runtime/unique_function.h"

namespace ZVT {

class TaskQueue;
struct TaskQueueConfig;
class TaskSchedulerImpl;

class TaskScheduler {
 public:
  using Task = unique_function<void(), 24, 8, true>;

  enum JobCategory : int32_t {
    FrameStart = 0,
    EarlyRendering = 1,
    Network_ReceiveIncoming = 2,
    Network_PostReplicatorCreation = 3,
    Network_ProcessIncoming = 4,
    Network_ProcessPhysicsReceive = 5,
    Network_ProcessJoin = 6,
    Default = 7,
    Simulation = 8,
    Heartbeat = 9,
    Network_ObjectManager = 10,
    Network_StreamingSolver = 11,
    Network_MegaOutgoing = 12,
    Network_ProcessOutgoing = 13,
    Network_SendOutgoing = 14,
    Render = 15,
    PostRender = 16,
    Network_DisconnectCleanUp = 17,
    FrameEnd = 18,
    NotOrderDependent = 19,
    Invalid = 20,
  };
  static constexpr int kCategoryCount = 20;
  // "Unknown" above 20.
  static const char* getCategoryName(int32_t category);

  // Exponential moving average with variance; non-finite samples are ignored.
  struct MovingAverage {
    double alpha = 0.05;
    double last = 0;
    double mean = 0;
    double variance = 0;
    bool first = true;

    void add(double x) {
      if (!std::isfinite(x)) return;
      mean = first ? x : alpha * x + (1 - alpha) * mean;
      last = x;
      first = false;
      variance = alpha * (x - mean) * (x - mean) + (1 - alpha) * variance;
    }
  };

  template <typename T>
  class NodePool;
  template <typename T>
  class NodeList;
  class Job;
  class Arbiter;
  class DefaultArbiter;
  struct FrameArena;

  static void addJob(const std::shared_ptr<Job>& job);
  static void removeJob(const std::shared_ptr<Job>& job, bool wait, Task completion);
  static void removeJobAndWait(const std::shared_ptr<Job>& job);
  static void addExclusiveTask(Task task);
  static void ensureStarted();
  static uint64_t getFrameCount();
  static int32_t getTargetFrameRate();
  static int32_t getWorkerCount();
  static std::shared_ptr<Arbiter> getDefaultArbiter();
  static TVQ::Arena* getFrameArena();

  static void getJobs(std::vector<std::shared_ptr<Job>>& out);
  static void getJobsByName(const std::string& name, std::vector<std::shared_ptr<Job>>& out);
  static std::string describeJobs();
  static void logJobs();

  static double getFramePeriod();
  static void setFramePeriod(double seconds);
  static bool setUseFramePeriod(bool use);
  static bool getUseFramePeriod();
  static void runFrameNow();
  static void setBackground(bool background);
  static bool isBackground();
  static void setProfilerFrameUpdate(bool update);
  static bool getProfilerFrameUpdate();
  static void setClientFlag(bool flag);
  static bool getClientFlag();

  static double getAverageStepTimeMs();
  static double getLastStepTimeMs();
  static double takeMaxStepTimeMs();
  static double getTimeInCycleMs();
  static void getCycleTimes(double* previous, double* expected);
  static double getAverageLatenessMs();
  static double getLastLatenessMs();
  static double getPlannedSleepMs();
  static double getLastCycleTime();

  static void shutdown();
  static bool isShuttingDown();

  static void rescheduleJob(const std::shared_ptr<Job>& job);
  static double getLongestBackgroundRunTime();
  static void beginCycleOverride(TVQ::UniqueLock<TVQ::Mutex>& lock);
  static bool stepCycleOverride(TVQ::UniqueLock<TVQ::Mutex>& lock);
  static void endCycleOverride(TVQ::UniqueLock<TVQ::Mutex>& lock);
  static void setArbiterMode(int32_t mode);
  static int32_t getArbiterMode();

  static std::shared_ptr<TaskQueue> createTaskQueue(const char* name,
                                                    const std::shared_ptr<Arbiter>& arbiter,
                                                    JobCategory category,
                                                    const TaskQueueConfig& config);

  // Starts a detached background thread; false (and nothing started) after
  // shutdown. `counter`, when given, is 1 higher while the thread runs.
  static bool runInBackground(const char* name, Task function, int32_t* counter);
  static void runInBackground(const char* name, Task function);

  // The first frame time after `now` on the grid of `period` seconds through
  // `frameTime` (µs): a late step skips the frames it missed and keeps the
  // phase.
  static uint64_t nextFrameTimeAfter(uint64_t frameTime, uint64_t now, double period);

  // The scheduler's memory category ("internal/TaskScheduler").
  static uint32_t memoryCategory();

  // A handle that holds the implementation and offers the client flag.
  class Handle {
   public:
    Handle();
    void setClientFlag(bool flag);
    bool getClientFlag() const;

   private:
    TaskSchedulerImpl* impl_;
  };
};

}  // namespace ZVT
