/*
 * Runs the accept thread behind the profiler's control socket and the loop that turns request
 * frames into replies. The frame flip compares the two flags with the state it last acted on and
 * calls start or stop. Start makes the socket and the thread; the thread takes one peer at a time,
 * checks its user, and hands its descriptor to ServeControlFrames wrapped as a reader and a
 * writer. One process-wide Listener carries the state: `lock` orders starts, stops and path
 * queries, and `servingLock` ties the stop flag to the descriptor being served.
 */
#include "profiler/recording/control_listener.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "platform/files/file_open.h"
#include "platform/files/file_tree.h"
#include "platform/os_thread.h"
#include "platform/process/process_info.h"
#include "platform/unix_socket.h"
#include "profiler/recording/control_messages.h"

ZVT_FFLAG(LibKzControlListen, false)
ZVT_DECLARE_FFLAG(LibKzEnabledOne)

namespace ZVT::Profiler::Recording {
namespace {

using platform::ScopedFd;

// How often the listening thread looks whether it is to stop.
constexpr int kAcceptSliceMs = 100;

template <typename... Args>
void logInfo(fmt::format_string<Args...> format, Args&&... args) {
  FLOG_FMT(FLog::Output, FLog::LogSeverity::Info, "[FLog::Output] LibKZ control: {}",
           fmt::format(format, std::forward<Args>(args)...));
}

struct Listener {
  std::mutex lock;  // start and stop
  std::thread thread;
  ScopedFd listenFd;
  std::string path;  // guarded by lock
  std::atomic<bool> stopping{false};
  // The connection being served, so that a stop can wake its reads.
  std::mutex servingLock;
  int servingFd = -1;  // guarded by servingLock
};

// Built on first use. StartControlListener calls this before it registers the exit handler, so at
// exit the handler joins the thread before the Listener, with its std::thread, is destroyed.
Listener& TheListener() {
  static Listener listener;
  return listener;
}

// Removes the sockets of processes that no longer run, ours included (a
// process of our id that ended before we were given it).
void removeLeftoverSockets(const std::string& folder) {
  std::vector<platform::FolderEntry> entries;
  if (platform::listFolder(folder, &entries) != 0) return;
  const int64_t self = platform::currentProcessId();
  for (const platform::FolderEntry& entry : entries) {
    const int64_t pid = LibKZ::ControlSocketPid(entry.name);
    if (pid < 0 || entry.kind == platform::FileKind::kFolder) continue;
    // Our own id counts as dead here, because a start gets this far only while no listener thread
    // runs.
    if (pid != self && platform::processStartTime(pid) >= 0) continue;
    const std::string path = folder + "/" + entry.name;
    if (platform::removeFile(path) == 0) logInfo("removed the leftover socket {}", path);
  }
}

void serveConnection(Listener& listener, ScopedFd connection) {
  platform::UnixPeer peer;
  if (!platform::unixPeerCredentials(connection.get(), &peer) ||
      peer.uid != platform::effectiveUserId()) {
    logInfo("refused a peer of user {}, process {}", peer.uid, peer.pid);
    return;
  }
  {
    // Flag and descriptor are handled under one lock: either a stop finds the descriptor and shuts
    // it down, or this thread sees the flag and leaves. Otherwise a stop falling between the two
    // would wait in join for the read to end by itself.
    std::lock_guard<std::mutex> hold(listener.servingLock);
    if (listener.stopping.load()) return;
    listener.servingFd = connection.get();
  }
  const int fd = connection.get();
  const LibKZ::ControlFrameRead end = ServeControlFrames(
      [fd](void* data, size_t length) { return platform::receiveExactBytes(fd, data, length); },
      [fd](const void* data, size_t length) { return platform::sendAllBytes(fd, data, length); });
  if (end == LibKZ::ControlFrameRead::kOversized)
    logInfo("closed a connection of process {}: a frame above {} bytes", peer.pid,
            LibKZ::kControlFrameMaxBytes);
  // Cleared before `connection` closes on return, so a stop cannot shut down a descriptor number
  // that has since been reused.
  std::lock_guard<std::mutex> hold(listener.servingLock);
  listener.servingFd = -1;
}

void listenLoop(Listener& listener, int listenFd) {
  platform::setCurrentThreadSystemName("LibKzControl");
  while (!listener.stopping.load()) {
    // The wait is cut into slices so that an idle thread sees the stop flag within about 100 ms.
    ScopedFd connection = platform::acceptUnixStream(listenFd, kAcceptSliceMs);
    if (connection) {
      serveConnection(listener, std::move(connection));
    } else if (errno != ETIMEDOUT) {
      // Out of descriptors, say: try again a little later.
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptSliceMs));
    }
  }
}

}  // namespace

LibKZ::ControlFrameRead ServeControlFrames(const LibKZ::ControlByteReader& read,
                                           const LibKZ::ControlByteWriter& write) {
  alignas(4) uint8_t request[LibKZ::kControlFrameMaxBytes];
  alignas(4) uint8_t reply[LibKZ::kControlFrameMaxBytes];
  for (;;) {
    uint32_t length = 0;
    const LibKZ::ControlFrameRead got = LibKZ::ReadControlFrame(read, request, &length);
    // A refused frame ends the loop at once; nothing after its length is read.
    if (got != LibKZ::ControlFrameRead::kFrame) return got;
    const uint32_t answered =
        MicroProfileHandleControlMessage(request, length, reply, sizeof reply);
    if (!LibKZ::WriteControlFrame(write, reply, answered)) return LibKZ::ControlFrameRead::kEnded;
  }
}

bool StartControlListener() {
  if (!FFlag::LibKzControlListen.get() || !FFlag::LibKzEnabledOne.get()) return false;
  Listener& listener = TheListener();
  std::lock_guard<std::mutex> hold(listener.lock);
  if (listener.thread.joinable()) return true;
  const std::string path = LibKZ::ControlSocketPath(platform::currentProcessId(), /*create=*/true);
  if (path.empty()) return false;
  // This must come before the listen call: the cleanup also removes a socket of our own id, and
  // would delete the new one.
  removeLeftoverSockets(path.substr(0, path.rfind('/')));
  ScopedFd fd = platform::listenUnixStream(path);
  if (!fd) {
    logInfo("cannot listen on {}: {}", path, std::strerror(errno));
    return false;
  }
  static const bool stopAtExit = std::atexit([] { StopControlListener(); }) == 0;
  (void)stopAtExit;
  // An earlier stop left this true, and the new thread would leave its loop at once.
  listener.stopping.store(false);
  listener.path = path;
  listener.listenFd = std::move(fd);
  listener.thread = std::thread(listenLoop, std::ref(listener), listener.listenFd.get());
  logInfo("listening on {}", path);
  return true;
}

void StopControlListener() {
  Listener& listener = TheListener();
  std::lock_guard<std::mutex> hold(listener.lock);
  if (!listener.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> serving(listener.servingLock);
    listener.stopping.store(true);
    if (listener.servingFd >= 0) platform::shutdownSocket(listener.servingFd);
  }
  // Joined with servingLock released, since serveConnection takes it on its way out. The
  // descriptor is closed only afterwards, because the thread uses its bare number.
  listener.thread.join();
  (void)platform::removeFile(listener.path);
  listener.listenFd.reset();
  logInfo("stopped listening on {}", listener.path);
  listener.path.clear();
}

namespace {
// Whether the flip started (or tried to start) the listener for the flags
// being on. Only the flip's thread changes it.
std::atomic<bool> gServiceTried{false};
}  // namespace

// Returns a copy, as a stop clears the path, and waits while a start or stop is under way.
std::string ControlListenerPath() {
  Listener& listener = TheListener();
  std::lock_guard<std::mutex> hold(listener.lock);
  return listener.path;
}

}  // namespace ZVT::Profiler::Recording

void MicroProfileServiceControlListener() {
  using namespace ZVT::Profiler::Recording;
  const bool wanted = FFlag::LibKzControlListen.get() && FFlag::LibKzEnabledOne.get();
  if (wanted == gServiceTried.load(std::memory_order_relaxed)) return;
  gServiceTried.store(wanted, std::memory_order_relaxed);
  if (wanted)
    (void)StartControlListener();
  else
    StopControlListener();
}
