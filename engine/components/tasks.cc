#include "engine/components/tasks.h"

#include <exception>
#include <new>
#include <utility>

#include "base/flags/crash.h"
#include "base/runtime/make_shared.h"
#include "base/tasks/thread.h"

ZVT_FFLAG(VantryStopStateMapType, false)
ZVT_FFLAG(VantryStopTakeCallbacksOnStop, false)
ZVT_FFLAG(VantryStopDestructionRace, false)
ZVT_FFLAG(VantryStopCallbackTweak, false)
ZVT_FFLAG(VantryTasksAsyncOptInHangUp, false)
ZVT_FFLAG(VantryTasksFutureShareConditions, false)
ZVT_FLAG_VERSION(VantryTasksFutureShareConditions, 2)
ZVT_FINT(VantryFutureSyncPoolSize, 16)
ZVT_FLOG(VantryTasks, 6, 3)

namespace ZVT::Tasks {
namespace detail {
namespace {

constexpr const char* kTasksNotRunningAsTask = "Tasks: Not running as task";

// The slot is made on first use and never destroyed: routines and threads
// that end after the static destructors ran still release their contexts
// through it.
TVQ::LocalSlot& taskContextSlot() {
  static TVQ::LocalSlot* const slot = new TVQ::LocalSlot(
      [](void* cell) { new (cell) TaskContext(); }, sizeof(TaskContext), alignof(TaskContext),
      [](void* cell, TVQ::LocalSlot::Init init) {
        if (init != nullptr)
          init(cell);
        else
          static_cast<TaskContext*>(cell)->~TaskContext();
      });
  return *slot;
}

// Registers the slot while the program starts, before any routine runs.
[[maybe_unused]] TVQ::LocalSlot* const g_taskContextSlotAtStart = &taskContextSlot();

TaskContext& requireTaskContext() {
  TaskContext& context = currentContext();
  if (!context.isTask) ZVT::crash(ZVT::CrashType::HardAssert, kTasksNotRunningAsTask);
  return context;
}

// The context when the caller is a task, else null.
TaskContext* taskContextOrNull() {
  TaskContext& context = currentContext();
  return context.isTask ? &context : nullptr;
}

// Runs every callback of one container, empty ones skipped; the first
// exception is kept and rethrown once all of them ran.
template <typename Container>
void runStopCallbacks(Container& callbacks, std::exception_ptr& firstError) {
  for (auto& entry : callbacks) {
    StopState::Callback& callback = [&]() -> StopState::Callback& {
      if constexpr (requires { entry.value; })
        return entry.value;
      else
        return entry.second;
    }();
    if (!callback) continue;
    try {
      callback();
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  }
}

}  // namespace

StopState::StopState() : mutex("TaskCancel") {}
StopState::~StopState() = default;

std::shared_ptr<StopState> makeStopState() { return TVQ::makeShared<StopState>(); }

void requestStop(const std::shared_ptr<StopState>& state) {
  if (state == nullptr) return;
  const bool useMap = FFlag::VantryStopStateMapType.get();
  const bool takeList = FFlag::VantryStopTakeCallbacksOnStop.get();
  TVQ::HashMap<int32_t, StopState::Callback> takenMap;
  std::unordered_map<int32_t, StopState::Callback> takenList;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(state->mutex);
    if (state->stopRequested.load(std::memory_order_relaxed)) return;
    // The copy comes before the stop is marked: when it cannot be made
    // (std::bad_alloc) the stop is not counted as done with its callbacks
    // lost, and a later request tries again.
    if (!takeList) takenList = state->callbackList;
    state->stopRequested.exchange(true, std::memory_order_acq_rel);
    // A callback that was added while the flag said the other container
    // (before the settings were loaded, say) runs too, treated as that
    // container treats its own: none is lost.
    takenMap = std::move(state->callbackMap);
    if (takeList) {
      takenList = std::move(state->callbackList);
      state->callbackList.clear();
    }
  }
  std::exception_ptr firstError;
  if (useMap) {
    runStopCallbacks(takenMap, firstError);
    runStopCallbacks(takenList, firstError);
  } else {
    runStopCallbacks(takenList, firstError);
    runStopCallbacks(takenMap, firstError);
  }
  if (firstError) std::rethrow_exception(firstError);
}

int32_t addStopCallback(const std::shared_ptr<StopState>& state, StopState::Callback callback) {
  if (state == nullptr || !callback) return 0;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(state->mutex);
    if (!state->stopRequested.load(std::memory_order_relaxed)) {
      // Ids wrap past the largest one and skip 0 and those still in use.
      int32_t id = state->lastCallbackId;
      do {
        id = id == INT32_MAX ? 1 : id + 1;
      } while (state->callbackList.count(id) != 0 || state->callbackMap.contains(id));
      state->lastCallbackId = id;
      if (FFlag::VantryStopStateMapType.get())
        state->callbackMap.insert(id, std::move(callback));
      else
        state->callbackList.emplace(id, std::move(callback));
      return id;
    }
  }
  // The stop has run its callbacks already: this one would never be called.
  callback();
  return 0;
}

bool removeStopCallback(const std::shared_ptr<StopState>& state, int32_t id) {
  if (state == nullptr || id == 0) return false;
  TVQ::UniqueLock<TVQ::Mutex> lock(state->mutex);
  const bool fromList = state->callbackList.erase(id) != 0;
  const bool fromMap = state->callbackMap.erase(id);
  return fromList || fromMap;
}

TaskContext& currentContext() { return *static_cast<TaskContext*>(taskContextSlot().get()); }

int taskContextSlotIndexAtStart() {
  return g_taskContextSlotAtStart ? g_taskContextSlotAtStart->index : -1;
}

}  // namespace detail

using detail::currentContext;
using detail::requireTaskContext;
using detail::taskContextOrNull;

void initializeTask(std::string name) {
  if (!TVQ::this_thread::isRoutine())
    ZVT::crash(ZVT::CrashType::HardAssert, "Tasks: Task initialized on non-fiber");
  detail::TaskContext& context = currentContext();
  if (context.isTask) ZVT::crash(ZVT::CrashType::HardAssert, "Tasks: Task already initialized");
  context.name = std::move(name);
  context.stopState = detail::makeStopState();
  context.locals.reset();
  context.unboundedYieldAllowed = true;
  context.isTask = true;
}

bool isTask() { return currentContext().isTask; }

bool requireTask() {
  requireTaskContext();
  return true;
}

std::string_view getTaskName() { return requireTaskContext().name; }

std::shared_ptr<detail::StopState> getStopState() {
  detail::TaskContext* context = taskContextOrNull();
  return context != nullptr ? context->stopState : nullptr;
}

void setStopState(std::shared_ptr<detail::StopState> state) {
  if (detail::TaskContext* context = taskContextOrNull()) context->stopState = std::move(state);
}

void cancel() {
  // A copy: a callback may replace the task's stop state while it runs.
  std::shared_ptr<detail::StopState> state = requireTaskContext().stopState;
  detail::requestStop(state);
}

bool isCancelled() {
  std::shared_ptr<detail::StopState> state = requireTaskContext().stopState;
  return state != nullptr && state->stopRequested.load(std::memory_order_acquire);
}

int32_t addStopCallback(detail::StopState::Callback callback) {
  detail::TaskContext* context = taskContextOrNull();
  if (context == nullptr) return 0;
  std::shared_ptr<detail::StopState> state = context->stopState;
  return detail::addStopCallback(state, std::move(callback));
}

bool removeStopCallback(int32_t id) {
  detail::TaskContext* context = taskContextOrNull();
  if (context == nullptr) return false;
  std::shared_ptr<detail::StopState> state = context->stopState;
  return detail::removeStopCallback(state, id);
}

void setTaskLocal(std::string name, std::shared_ptr<void> value) {
  detail::TaskContext& context = requireTaskContext();
  if (context.locals == nullptr) {
    context.locals = std::make_unique<TaskLocals>();
    context.locals->max_load_factor(1.0f);
  }
  (*context.locals)[std::move(name)] = std::move(value);
}

std::shared_ptr<void> findTaskLocal(const std::string& name) {
  detail::TaskContext* context = taskContextOrNull();
  if (context == nullptr || context->locals == nullptr) return nullptr;
  auto it = context->locals->find(name);
  return it != context->locals->end() ? it->second : nullptr;
}

TaskLocals* getTaskLocals() {
  detail::TaskContext* context = taskContextOrNull();
  return context != nullptr ? context->locals.get() : nullptr;
}

void setTaskLocals(std::unique_ptr<TaskLocals> locals) {
  detail::TaskContext* context = taskContextOrNull();
  if (context == nullptr || locals == nullptr) return;
  // The old map goes after the new one is in place: a value's destructor
  // may look at the task's locals.
  std::unique_ptr<TaskLocals> old = std::exchange(context->locals, std::move(locals));
  old.reset();
}

bool isUnboundedYieldAllowed() {
  detail::TaskContext* context = taskContextOrNull();
  return context != nullptr && context->unboundedYieldAllowed;
}

void setUnboundedYieldAllowed(bool allowed) {
  if (detail::TaskContext* context = taskContextOrNull()) context->unboundedYieldAllowed = allowed;
}

void checkUnboundedYield() {
  const detail::TaskContext& context = currentContext();
  if (!context.isTask || context.unboundedYieldAllowed) return;
  const std::string message = "Tasks: Unexpected unbounded yield (Task: " + context.name + ")";
  ZVT::crash(ZVT::CrashType::HardAssert, message.c_str());
}

ScopedAllowUnboundedYield::ScopedAllowUnboundedYield(bool allowed)
    : saved_(isUnboundedYieldAllowed()) {
  setUnboundedYieldAllowed(allowed);
}

ScopedAllowUnboundedYield::~ScopedAllowUnboundedYield() { setUnboundedYieldAllowed(saved_); }

}  // namespace ZVT::Tasks
