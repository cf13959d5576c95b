// AppDelegate: the installer program's application delegate. It owns the
// run's long-lived objects (the URL session, the telemetry reporter, the
// configuration and the Installer), sends the start event before any
// install step, holds the single-instance lock for the whole run and, at
// termination, removes the downloaded archive, sends the end event and
// closes the log. Everything here runs on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fd.h"

class Configuration;
class Installer;
class RemoteSession;
class Reporter;

class AppDelegate {
 public:
  AppDelegate() = default;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The application's callbacks, in the order the application calls them.
  void applicationWillFinishLaunching();
  void applicationDidFinishLaunching();
  // Always: terminate now.
  bool applicationShouldTerminate();
  void applicationWillTerminate();
  void awakeFromNib() {}

  // The install flow's start, queued on the main queue after the start
  // event.
  void continueAfterStartEvent();

  // Takes the lock and writes this process's id into the lock file; when
  // another run holds it, lockHolderPid() is the id that run wrote (0 when
  // none could be read).
  bool acquireSingleInstanceLock();
  // Empties the lock file and lets go of the lock.
  void releaseSingleInstanceLock();
  int lockFileDescriptor() const { return lockFile_.get(); }
  int64_t lockHolderPid() const { return lockHolderPid_; }

  // A SIGTERM or SIGINT, called on the signal watch's thread at once: the
  // run ends through the terminate path (status file, end event, lock,
  // session folders) whatever the main thread waits for. Requests in
  // flight are cancelled, so the main thread gets back to its queue.
  // Waits a while for the main thread to end the run, and ends it itself
  // when the main thread does not get there.
  void endOnSignal(int signo);

  // Ends the application: the termination callbacks, then the process
  // with `kind` as its exit status (-1 gives 255).
  [[noreturn]] void terminate(int kind);

  // "com.zorvat.<vantry|player>.installer.lock" in the user's own runtime
  // folder ($XDG_RUNTIME_DIR when it is a 0700 folder of this user), else
  // in the temporary root.
  static std::string lockFilePath(bool isVantry);

 private:
  // The pointers and the lock are set on the main thread; a signal's end
  // may read them on its own thread: written and read there under this.
  std::mutex stateMutex_;
  std::shared_ptr<RemoteSession> session_;
  std::shared_ptr<Configuration> config_;
  std::shared_ptr<Installer> installer_;
  std::shared_ptr<Reporter> reporter_;
  ZVT::platform::ScopedFd lockFile_;
  int64_t lockHolderPid_ = 0;
  std::atomic<int> endingSignal_{0};
  // Set by the first call of terminate, and that call's thread.
  std::atomic<bool> terminating_{false};
  std::atomic<std::thread::id> terminatingThread_{};
};

// The program's entry: prepares logging, makes the delegate and runs the
// main queue until the run ends the process.
int installerMain(int argc, char** argv, char** envp);
