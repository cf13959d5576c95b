// AppDelegate: the installer program's application delegate. It owns the
// run's long-lived objects (the URL session, the telemetry reporter, the
// configuration and the Installer), sends the start event before any
// install step, holds the single-instance lock for the whole run and, at
// termination, removes the downloaded archive, sends the end event and
// closes the log. Everything here runs on the main thread.
#pragma once

#include <memory>
#include <string>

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

  bool acquireSingleInstanceLock();
  void releaseSingleInstanceLock();
  int lockFileDescriptor() const { return lockFile_.get(); }

  // Ends the application: the termination callbacks, then the process
  // with `kind` as its exit status (-1 gives 255).
  [[noreturn]] void terminate(int kind);

  // "com.zorvat.<vantry|player>.installer.lock" in the user's own runtime
  // folder ($XDG_RUNTIME_DIR when it is a 0700 folder of this user), else
  // in the temporary root.
  static std::string lockFilePath(bool isVantry);

 private:
  std::shared_ptr<RemoteSession> session_;
  std::shared_ptr<Configuration> config_;
  std::shared_ptr<Installer> installer_;
  std::shared_ptr<Reporter> reporter_;
  ZVT::platform::ScopedFd lockFile_;
};

// The program's entry: prepares logging, makes the delegate and runs the
// main queue until the run ends the process.
int installerMain(int argc, char** argv, char** envp);
