// The main queue: work that the main thread's event loop (runMainLoop in
// gui.h, which iterates GLib's default main context) runs in the order it
// was queued. The main thread is the one that called markMainThread; when
// the window toolkit runs, that is the toolkit's thread.
//
// Work queued from any thread always waits for the loop, even when the
// main thread is idle, so queued work never runs inside the caller.
#pragma once

#include <functional>
#include <thread>

namespace ZVT::gui {

// Makes the calling thread the main thread.
void markMainThread();
// Whether the calling thread is the main thread.
bool onMainThread();

// Queues `work` on the main queue and returns at once.
void dispatchAsyncMain(std::function<void()> work);
// Runs `work` on the main queue and waits until it has run; on the main
// thread it runs at once. Work that ends the process never returns here.
void dispatchSyncMain(const std::function<void()>& work);
// Queues `work` on the main queue and waits until the loop has run it,
// whichever thread calls: called on the thread that runs the loop, it
// waits for good. dispatchSyncMain and gui.h's runOnGuiThread use it once
// they know the caller is another thread.
void runOnLoopAndWait(const std::function<void()>& work);
// Whether `thread` waits now in dispatchSyncMain or runOnLoopAndWait for
// its work to run: the main thread must then never wait for that thread.
bool waitsOnMainQueue(std::thread::id thread);

// Runs `handler` on the main queue each time the process receives the
// signal `signo` (SIGUSR1, SIGTERM, ...), instead of the signal's default
// action. The handler runs from the loop, never inside the signal.
void watchSignal(int signo, std::function<void()> handler);
// The same, but `handler` runs on a thread of the watches' own, at once,
// whatever the main thread is doing (waiting for a request, in a modal
// alert): for the signals that must end the run even then. Only the
// signals GLib watches (SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2,
// SIGWINCH).
void watchSignalOnOwnThread(int signo, std::function<void()> handler);

}  // namespace ZVT::gui
