#include "profiler/recording/control_messages.h"

#include <memory>
#include <mutex>

#include "profiler/capture/control_channel.h"

namespace {

struct HostChannel {
  std::mutex lock;
  std::unique_ptr<LibKZ::ControlChannel> channel;  // guarded by lock
};

HostChannel& TheHostChannel() {
  static HostChannel host;
  return host;
}

uint32_t AvailableHostStatus(LibKZ::ControlChannel*, const void*, uint32_t) { return 0; }

}  // namespace

uint32_t MicroProfileHandleControlMessage(const void* request, uint32_t length, void* reply,
                                          uint32_t capacity) {
  HostChannel& host = TheHostChannel();
  std::lock_guard<std::mutex> hold(host.lock);
  if (!host.channel) {
    host.channel = std::make_unique<LibKZ::ControlChannel>();
    LibKZ::ControlHostCallbacks callbacks;
    callbacks.hostStatus = AvailableHostStatus;
    host.channel->SetHostCallbacks(callbacks);
  }
  return host.channel->HandleMessage(request, length, reply, capacity);
}
