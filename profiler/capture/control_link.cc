#include "profiler/capture/control_link.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/flags/flog.h"
#include "base/runtime/directories.h"
#include "platform/files/file_open.h"
#include "platform/unix_socket.h"
#include "profiler/capture/libkz.h"

namespace LibKZ {
namespace {

constexpr const char kFolderName[] = "libkz";
constexpr const char kSocketPrefix[] = "control-";

void logWarning(const std::string& text) {
  FLOG_FMT(FLog::Warning, FLog::LogSeverity::Warning, "[FLog::Warning] LibKZ control: {}", text);
}

// `folder` made (when asked) and checked: a folder of this user that no
// one else may enter, tightened to 0700 when group or others had bits.
bool usablePrivateFolder(const std::string& folder, bool create) {
  if (create) (void)ZVT::platform::makePrivateFolder(folder.c_str());
  const int error = ZVT::platform::checkPrivateFolder(folder.c_str(), /*tighten=*/true);
  if (error != 0 && !(error == ENOENT && !create))
    logWarning(folder + " is no private folder of this user: " + std::strerror(error));
  return error == 0;
}

}  // namespace

std::string ControlSocketFolder(bool create) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' &&
      ZVT::platform::checkPrivateFolder(runtime, /*tighten=*/false, /*follow_link=*/true) == 0) {
    const std::string folder = std::string(runtime) + "/" + kFolderName;
    return usablePrivateFolder(folder, create) ? folder : std::string();
  }
  std::string folder;
  try {
    folder = ZVT::FileSystem::getCacheDirectory(create, kFolderName);
  } catch (const std::exception& error) {
    logWarning(std::string("no folder for the control socket: ") + error.what());
    return {};
  }
  if (folder.empty()) return {};
  return usablePrivateFolder(folder, false) ? folder : std::string();
}

std::string ControlSocketPath(int64_t pid, bool create) {
  const std::string folder = ControlSocketFolder(create);
  if (folder.empty()) return {};
  return folder + "/" + kSocketPrefix + std::to_string(pid);
}

int64_t ControlSocketPid(const std::string& name) {
  const size_t prefix = sizeof(kSocketPrefix) - 1;
  if (name.size() <= prefix || name.size() > prefix + 10 || name.compare(0, prefix, kSocketPrefix))
    return -1;
  int64_t pid = 0;
  for (size_t i = prefix; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    pid = pid * 10 + (name[i] - '0');
  }
  return name[prefix] == '0' || pid > 0x7FFFFFFF ? -1 : pid;
}

ControlFrameRead ReadControlFrame(const ControlByteReader& read, uint8_t* buffer,
                                  uint32_t* length) {
  uint8_t header[kControlFrameHeaderBytes];
  if (!read(header, sizeof header)) return ControlFrameRead::kEnded;
  const uint32_t stated = uint32_t{header[0]} | uint32_t{header[1]} << 8 |
                          uint32_t{header[2]} << 16 | uint32_t{header[3]} << 24;
  *length = stated;
  if (stated > kControlFrameMaxBytes) return ControlFrameRead::kOversized;
  if (stated != 0 && !read(buffer, stated)) return ControlFrameRead::kEnded;
  return ControlFrameRead::kFrame;
}

bool WriteControlFrame(const ControlByteWriter& write, const void* data, uint32_t length) {
  if (length > kControlFrameMaxBytes || (length != 0 && data == nullptr)) return false;
  uint8_t frame[kControlFrameHeaderBytes + kControlFrameMaxBytes];
  frame[0] = static_cast<uint8_t>(length);
  frame[1] = static_cast<uint8_t>(length >> 8);
  frame[2] = static_cast<uint8_t>(length >> 16);
  frame[3] = static_cast<uint8_t>(length >> 24);
  if (length != 0) std::memcpy(frame + kControlFrameHeaderBytes, data, length);
  return write(frame, kControlFrameHeaderBytes + length);
}

namespace {

// The link's one connection. The transport is a plain function (the
// channel's callback table holds no context), so the connection is
// process-wide, under its own lock: the link's lock already serialises the
// senders, but a disconnect may come from any thread.
struct LinkConnection {
  std::mutex lock;
  ZVT::platform::ScopedFd fd;  // guarded by lock
};

LinkConnection& TheConnection() {
  static LinkConnection connection;
  return connection;
}

// Sends the request as one frame and reads the reply frame into `reply`.
// A reply longer than the room for it, or a connection that failed, is
// dropped with the connection: the stream is out of step after it.
uint32_t SocketTransport(const void* request, uint32_t requestLength, void* reply,
                         uint32_t replyCapacity) {
  LinkConnection& connection = TheConnection();
  std::lock_guard<std::mutex> hold(connection.lock);
  if (!connection.fd) return 0;
  const int fd = connection.fd.get();
  const ControlByteWriter write = [fd](const void* data, size_t length) {
    return ZVT::platform::sendAllBytes(fd, data, length);
  };
  const ControlByteReader read = [fd](void* data, size_t length) {
    return ZVT::platform::receiveExactBytes(fd, data, length);
  };
  uint8_t frame[kControlFrameMaxBytes];
  uint32_t length = 0;
  if (!WriteControlFrame(write, request, requestLength) ||
      ReadControlFrame(read, frame, &length) != ControlFrameRead::kFrame ||
      length > replyCapacity) {
    connection.fd.reset();
    return 0;
  }
  if (length != 0) std::memcpy(reply, frame, length);
  return length;
}

}  // namespace

bool connectControlLink(int64_t pid) {
  const std::string path = ControlSocketPath(pid, /*create=*/false);
  if (path.empty()) return false;
  ZVT::platform::ScopedFd fd = ZVT::platform::connectUnixStream(path);
  if (!fd) {
    logWarning("cannot connect to " + path + ": " + std::strerror(errno));
    return false;
  }
  {
    LinkConnection& connection = TheConnection();
    std::lock_guard<std::mutex> hold(connection.lock);
    connection.fd = std::move(fd);
  }
  // A missing link is made first, with the built-in transport (whose
  // handshake answers nothing), then given ours; the handshake then runs
  // again, now with the host.
  ControlHostCallbacks callbacks;
  callbacks.transport = SocketTransport;
  if (!SetControlLinkCallbacks(callbacks)) {
    KzEnableControl(true);
    SetControlLinkCallbacks(callbacks);
  }
  KzEnableControl(true);
  return true;
}

void disconnectControlLink() {
  LinkConnection& connection = TheConnection();
  std::lock_guard<std::mutex> hold(connection.lock);
  connection.fd.reset();
}

}  // namespace LibKZ
