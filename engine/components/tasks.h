// ZVT::Tasks: the identity of a task that runs on a routine of the task
// kernel: its name, a cancellation state that several tasks may share,
// task-local values looked up by name, and the permission to wait without a
// bound.
//
// The context lives in a routine-local slot (one per routine, one per
// thread outside routines), so each routine has its own and no lock guards
// it; it must not be handed to another routine. Only the cancellation state
// (detail::StopState) is shared between routines and threads; it carries
// its own mutex.
//
// Misuse is fatal (ZVT::crash, HardAssert): "Tasks: Task initialized on
// non-fiber", "Tasks: Task already initialized", "Tasks: Not running as
// task" (an operation that requires a task, called outside one) and
// "Tasks: Unexpected unbounded yield (Task: <name>)". The operations that
// do not require a task find nothing and change nothing outside one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/flags/fast_flags.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"

// true: stop callbacks are kept in StopState::callbackMap; false: in
// StopState::callbackList.
ZVT_DECLARE_FFLAG(VantryStopStateMapType)
// With callbackList: a stop takes the callbacks out (true) or runs a copy
// and leaves them registered (false).
ZVT_DECLARE_FFLAG(VantryStopTakeCallbacksOnStop)
// Registered for the settings; nothing reads them.
ZVT_DECLARE_FFLAG(VantryStopDestructionRace)
ZVT_DECLARE_FFLAG(VantryStopCallbackTweak)
ZVT_DECLARE_FFLAG(VantryTasksAsyncOptInHangUp)
ZVT_DECLARE_FFLAG(VantryTasksFutureShareConditions)
ZVT_DECLARE_FINT(VantryFutureSyncPoolSize)
ZVT_DECLARE_FLOG(VantryTasks)

namespace ZVT::Tasks {

// Task-local values by name; any object, type-erased.
using TaskLocals = std::unordered_map<std::string, std::shared_ptr<void>>;

namespace detail {

// The cancellation state, always held through std::shared_ptr (see
// makeStopState). Its mutex guards the change of `stopRequested` and both
// callback containers; `stopRequested` is read without it. Only one
// container is in use at a time, as FFlag::VantryStopStateMapType says.
struct StopState {
  using Callback = TVQ::function<void()>;

  StopState();
  ~StopState();
  StopState(const StopState&) = delete;
  StopState& operator=(const StopState&) = delete;

  // Members go in reverse order: the map, the list, then the mutex.
  TVQ::Mutex mutex;
  std::unordered_map<int32_t, Callback> callbackList;
  TVQ::HashMap<int32_t, Callback> callbackMap;
  // False at construction; once true it stays true.
  std::atomic<bool> stopRequested{false};
  // The last callback id handed out (under `mutex`); ids start at 1.
  int32_t lastCallbackId = 0;
};

// A new stop state: one block with its counts from the default arena once
// the flags are loaded, else from the heap.
std::shared_ptr<StopState> makeStopState();

// Requests stop on `state` once; a null state or a second request does
// nothing. The callbacks run on the calling thread after the mutex is
// released: every one of them, empty ones skipped. When some throw, the
// first exception is rethrown after the last callback ran; the stop counts
// as requested either way.
void requestStop(const std::shared_ptr<StopState>& state);

// Registers `callback` to run when stop is requested on `state` and returns
// its id (1 and up, from the state's own counter). When stop was requested
// already, the callback runs now, on the calling thread, and 0 is returned;
// 0 also for a null state or an empty callback, which are not kept.
int32_t addStopCallback(const std::shared_ptr<StopState>& state, StopState::Callback callback);

// Withdraws the callback of `id`; whether it was registered. A stop that is
// under way may already have taken the callback out and still run it.
bool removeStopCallback(const std::shared_ptr<StopState>& state, int32_t id);

// The context of one routine (see the header comment). Its fields hold
// valid values only while `isTask` is true.
struct TaskContext {
  std::string name;
  std::shared_ptr<StopState> stopState;
  std::unique_ptr<TaskLocals> locals;
  bool unboundedYieldAllowed = false;
  bool isTask = false;
};

// The calling routine's context (the thread's outside routines).
TaskContext& currentContext();

// The kernel's index of the routine-local slot of task contexts when the
// slot was registered while the program started (as a program's start-up
// does, before any routine runs); -1 when it was not.
int taskContextSlotIndexAtStart();

}  // namespace detail

// Makes the calling routine a task named `name`, with a new stop state, no
// locals and the unbounded-yield permission on. Fatal on a plain thread or
// when the routine is a task already.
void initializeTask(std::string name);

bool isTask();
// True, or fatal outside a task.
bool requireTask();
// The task's name. Requires a task.
std::string_view getTaskName();

// A copy of the task's stop state (null outside a task).
std::shared_ptr<detail::StopState> getStopState();
// Replaces the task's stop state; tasks given one state are cancelled
// together. Outside a task it changes nothing.
void setStopState(std::shared_ptr<detail::StopState> state);
// Requests stop on the task's stop state. Requires a task.
void cancel();
// Whether stop was requested on the task's stop state (false when it has
// none). Requires a task.
bool isCancelled();
// addStopCallback/removeStopCallback on the task's stop state; outside a
// task nothing is registered (0) or withdrawn (false).
int32_t addStopCallback(detail::StopState::Callback callback);
bool removeStopCallback(int32_t id);

// Stores `value` under `name`, replacing an earlier value of that name.
// Requires a task.
void setTaskLocal(std::string name, std::shared_ptr<void> value);
// The value stored under `name`, or null.
std::shared_ptr<void> findTaskLocal(const std::string& name);
// The task's locals (still owned by the task; may be null).
TaskLocals* getTaskLocals();
// Takes over `locals`, destroying the map held before; null changes nothing.
void setTaskLocals(std::unique_ptr<TaskLocals> locals);

// The permission to wait without a bound (false outside a task).
bool isUnboundedYieldAllowed();
// Sets it; outside a task it changes nothing.
void setUnboundedYieldAllowed(bool allowed);
// Called before a task waits without a deadline: fatal when the caller is a
// task without the permission. Outside a task it does nothing.
void checkUnboundedYield();

// Sets the permission for a scope and restores the saved value after.
// Construct it only on a task; callers elsewhere keep it in a
// std::optional that they fill only when isTask().
class ScopedAllowUnboundedYield {
 public:
  explicit ScopedAllowUnboundedYield(bool allowed);
  ~ScopedAllowUnboundedYield();
  ScopedAllowUnboundedYield(const ScopedAllowUnboundedYield&) = delete;
  ScopedAllowUnboundedYield& operator=(const ScopedAllowUnboundedYield&) = delete;

 private:
  bool saved_;
};

}  // namespace ZVT::Tasks
