#include "platform/gui/main_queue.h"

#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace ZVT::gui {

namespace {

std::atomic<bool> mainMarked{false};
std::thread::id mainThread;

std::mutex waitersMutex;
std::multiset<std::thread::id> waiters;  // under waitersMutex

gboolean runOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean runOnSignal(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void markMainThread() {
  mainThread = std::this_thread::get_id();
  mainMarked.store(true, std::memory_order_release);
}

bool onMainThread() {
  return mainMarked.load(std::memory_order_acquire) && mainThread == std::this_thread::get_id();
}

void dispatchAsyncMain(std::function<void()> work) {
  // An idle source on the default context is always left to the loop, where
  // g_main_context_invoke would run the work here when the context is free.
  g_idle_add_full(G_PRIORITY_DEFAULT, &runOnce, new std::function<void()>(std::move(work)),
                  &deleteWork);
}

void dispatchSyncMain(const std::function<void()>& work) {
  if (onMainThread()) {
    work();
    return;
  }
  runOnLoopAndWait(work);
}

void runOnLoopAndWait(const std::function<void()>& work) {
  struct Call {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  auto call = std::make_shared<Call>();
  // Known as a waiter before the work is queued: the main thread may run
  // it at once, and work that ends the process asks who waits on it.
  const std::thread::id self = std::this_thread::get_id();
  std::multiset<std::thread::id>::iterator entry;
  {
    std::lock_guard<std::mutex> hold(waitersMutex);
    entry = waiters.insert(self);
  }
  dispatchAsyncMain([call, &work] {
    work();
    std::lock_guard<std::mutex> lock(call->mutex);
    call->finished = true;
    call->done.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(call->mutex);
    call->done.wait(lock, [&] { return call->finished; });
  }
  std::lock_guard<std::mutex> hold(waitersMutex);
  waiters.erase(entry);
}

bool waitsOnMainQueue(std::thread::id thread) {
  std::lock_guard<std::mutex> hold(waitersMutex);
  return waiters.count(thread) != 0;
}

void watchSignal(int signo, std::function<void()> handler) {
  g_unix_signal_add_full(G_PRIORITY_DEFAULT, signo, &runOnSignal,
                         new std::function<void()>(std::move(handler)), &deleteWork);
}

void watchSignalOnOwnThread(int signo, std::function<void()> handler) {
  // One context and one thread for every such watch; the thread lives as
  // long as the process.
  static GMainContext* const context = [] {
    GMainContext* made = g_main_context_new();
    std::thread([made] {
      for (;;) g_main_context_iteration(made, TRUE);
    }).detach();
    return made;
  }();
  GSource* source = g_unix_signal_source_new(signo);
  g_source_set_callback(source, &runOnSignal, new std::function<void()>(std::move(handler)),
                        &deleteWork);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace ZVT::gui
