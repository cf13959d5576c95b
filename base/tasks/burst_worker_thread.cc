/*
 * Runs a work function on its own thread and lets that thread outlive the object that started it.
 * The handle and the thread share one data block: stop and wakeCount, changed under its mutex,
 * carry requests to the loop in run. Whoever drops the last reference destroys the block, and a
 * thread handle that is still joinable then goes to a process-wide registry. An exit handler joins
 * the handles parked there.
 */
#include "base/tasks/burst_worker_thread.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/runtime/arena.h"

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/heap.h"
#include "base/runtime/memory.h"
#include "base/tasks/profiler.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/worker_monitor.h"

ZVT_FFLAG(BaseWorkerThreadsAreRuntime, false)

namespace ZVT {
namespace {

// A node of the lock-free stack, in the default arena's memory.
struct ListNode {
  ListNode* next;
  ThreadVariant thread;
};

// The deferred-join registry. Left to the exit handler: it is never torn
// down before it, because the handler is registered after it exists.
struct Registry {
  TVQ::Mutex mutex{"DeferWorkerGuard"};
  std::vector<ThreadVariant> list;  // under the mutex, oldest first
  std::atomic<ListNode*> stack{nullptr};
  std::atomic<bool> exitHandlerRegistered{false};
  std::atomic<size_t> count{0};
};

// Allocated once and never deleted, so threads that end late and the exit handler can still use
// it.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

const bool g_registryCreated = (registry(), true);

bool runtimeKind() { return FFlag::BaseWorkerThreadsAreRuntime.get(); }

}  // namespace

// The kind is fixed here for the life of the block; the && keeps the flag unread until flags are
// loaded.
worker_thread::data::data()
    : kind(Flag::areFlagsLoaded() && runtimeKind() ? ThreadVariant::kRuntime
                                                   : ThreadVariant::kSystem) {}

// The last reference may be dropped by the worker, which cannot join itself, and destroying a
// joinable std::thread would end the process. After join() the handle is no longer joinable and
// nothing is parked.
worker_thread::data::~data() {
  ThreadVariant handle(std::move(thread));
  if (handle.joinable()) deferJoin(std::move(handle));
}

worker_thread::worker_thread(TVQ::function<int()> work, const char* name)
    : data_(std::make_shared<data>()) {
  Memory::CategoryScope category(zvtThreadCategory());
  std::shared_ptr<data> shared = data_;
  TVQ::function<void()> body = [shared, work] { run(shared, work); };
  shared.reset();
  if (data_->kind == ThreadVariant::kRuntime)
    data_->thread = ThreadVariant(TVQ::Thread(name, std::move(body), 262144, 1, nullptr, 0));
  else
    data_->thread = ThreadVariant(std::thread(makeNamedThreadBody(name, std::move(body))));
}

worker_thread::~worker_thread() {
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(data_->mutex);
    data_->stop.store(true);
    ++data_->wakeCount;
  }
  data_->wake.notifyAll();
  data_.reset();
}

void worker_thread::wake() {
  TVQ::UniqueLock<TVQ::Mutex> lock(data_->mutex);
  ++data_->wakeCount;
  data_->wake.notifyAll();
}

// Waits for a work call in progress to return; the loop then sees stop and leaves.
void worker_thread::join() {
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(data_->mutex);
    data_->stop.store(true);
    ++data_->wakeCount;
    data_->wake.notifyAll();
  }
  if (data_->thread.joinable()) data_->thread.join();
}

void worker_thread::run(const std::shared_ptr<data>& sharedIn, const TVQ::function<int()>& work) {
  std::shared_ptr<data> shared = sharedIn;
  data* d = shared.get();
  const uint32_t previous = ZVT::Memory::setCurrentCategory(zvtThreadCategory());
  const bool system = d->kind == ThreadVariant::kSystem;
  WorkerMonitor::Record* record = nullptr;
  std::unique_ptr<WorkerMonitor::ScopedState> busy;
  if (system) {
    Profiler::registerThread("ZVT::worker_thread", 0);
    record = WorkerMonitor::registerCurrentThread();
    busy = std::make_unique<WorkerMonitor::ScopedState>(record, true);
    ZVT::Memory::initializeThreadCache("ZVT::worker_thread");
  }
  for (;;) {
    YieldThrottle throttle;
    if (!d->stop.load()) {
      while (work() == 1) {
        throttle.maybeYield();
        if (d->stop.load()) break;
      }
    }
    ZVT::Memory::collectIfEnabled();
    TVQ::UniqueLock<TVQ::Mutex> lock(d->mutex);
    // Checked under the mutex that guards the stop request: a stop set before this point ends the
    // loop, and one set later also raises wakeCount, so the wait below cannot miss it.
    if (d->stop.load()) break;
    {
      const bool markIdle = !(Flag::areFlagsLoaded() && runtimeKind());
      WorkerMonitor::ScopedState idle(markIdle ? record : nullptr, false);
      // A wake that arrives during a burst leaves wakeCount above 0, so this returns at once.
      // Three wakes before the reset to 0 cause one further burst, not three.
      d->wake.waitUntilLocked(lock, TVQ::getInfiniteDeadline(), [d] { return d->wakeCount != 0; });
      d->wakeCount = 0;
    }
  }
  if (system) Profiler::unregisterThread();
  if (system) ZVT::Memory::destroyThreadCache("ZVT::worker_thread");
  ZVT::Memory::setCurrentCategory(previous);
  // The scope writes the old mark back into the record, so it must end before the record is given
  // up.
  busy.reset();
  if (record != nullptr) WorkerMonitor::unregisterThread(record);
  // When this is the last reference, the data's destructor runs here and
  // defers this thread's own handle.
  shared.reset();
}

void worker_thread::deferJoin(ThreadVariant thread) {
  Registry& r = registry();
  // exchange returns the old value, so only the first caller sees false and registers the handler.
  if (!r.exitHandlerRegistered.exchange(true)) std::atexit(&worker_thread::joinDeferredAtExit);
  // Counted before it is parked, so the exit handler cannot subtract a handle that was not yet
  // added.
  r.count.fetch_add(1);
  if (runtimeKind()) {
    // Lock-free pushes from any thread: the nodes come from the default
    // arena, which must be thread-safe.
    TVQ::Arena* arena = TVQ::Arena::getDefaultArena();
    if (!arena->isThreadSafe()) TVQ::panic("MPSCStack must use a threadsafe arena");
    ListNode* node = new (arena->allocate(sizeof(ListNode), alignof(ListNode)))
        ListNode{nullptr, std::move(thread)};
    ListNode* head = r.stack.load();
    // A failed exchange puts the current top in head, and next is set again before the retry.
    do {
      node->next = head;
    } while (!r.stack.compare_exchange_weak(head, node));
  } else {
    TVQ::UniqueLock<TVQ::Mutex> lock(r.mutex);
    r.list.push_back(std::move(thread));
  }
}

void worker_thread::joinDeferredAtExit() {
  Registry& r = registry();
  ListNode* node = r.stack.exchange(nullptr);
  TVQ::Arena* arena = TVQ::Arena::getDefaultArena();
  while (node != nullptr) {
    ListNode* next = node->next;
    if (node->thread.joinable()) node->thread.join();
    node->~ListNode();
    arena->deallocate(node, sizeof(ListNode), alignof(ListNode));
    r.count.fetch_sub(1);
    node = next;
  }
  TVQ::UniqueLock<TVQ::Mutex> lock(r.mutex);
  std::vector<ThreadVariant> threads = std::exchange(r.list, {});
  // Newest first, as they were pushed onto the stack.
  for (auto thread = threads.rbegin(); thread != threads.rend(); ++thread) {
    if (thread->joinable()) thread->join();
    r.count.fetch_sub(1);
  }
}

size_t worker_thread::deferredCount() { return registry().count.load(); }

}  // namespace ZVT
