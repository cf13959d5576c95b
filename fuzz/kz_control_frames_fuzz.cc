// Outside bytes on the profiler's control socket: the input is one
// connection's byte stream, served frame by frame through the frame reader
// and the profiler's control messages, as the listener serves a peer. The
// frames are counted apart from the reader, and every frame read must get
// exactly one reply frame, within the frame bound: a handshake reply to an
// empty request, and otherwise none or a reply message to that request.
//
// The host end runs the profiler's own handlers with the capture library
// and the first version of the channel's commands on, and the streams off:
// snapshots of the live capture go into the slots in memory, and no file
// is written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "profiler/capture/control_channel.h"
#include "profiler/capture/control_link.h"
#include "profiler/core/profiler_state.h"
#include "profiler/recording/control_listener.h"

ZVT_DECLARE_FFLAG(LibKzEnabledOne)
ZVT_DECLARE_FFLAG(LibKzExperimentalV1Api)

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

uint32_t wordAt(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace LibKZ;
  static const bool setUp = [] {
    Flag::setFlagsLoaded();
    FFlag::LibKzEnabledOne.word = 1;
    FFlag::LibKzExperimentalV1Api.word = 1;
    MicroProfileInit();
    return true;
  }();
  (void)setUp;

  // The frames the input holds, read by the frame rule alone.
  std::vector<std::string> requests;
  bool oversized = false;
  for (size_t at = 0; at + kControlFrameHeaderBytes <= size;) {
    const uint32_t length = wordAt(data + at);
    if (length > kControlFrameMaxBytes) {
      oversized = true;
      break;
    }
    if (size - at - kControlFrameHeaderBytes < length) break;
    requests.emplace_back(reinterpret_cast<const char*>(data + at + kControlFrameHeaderBytes),
                          length);
    at += kControlFrameHeaderBytes + length;
  }

  size_t read = 0;
  std::vector<std::string> replies;
  const ControlFrameRead end = ZVT::Profiler::Recording::ServeControlFrames(
      [&](void* out, size_t length) {
        if (size - read < length) return false;
        std::memcpy(out, data + read, length);
        read += length;
        return true;
      },
      [&](const void* bytes, size_t length) {
        const auto* frame = static_cast<const uint8_t*>(bytes);
        check(length >= kControlFrameHeaderBytes);
        const uint32_t stated = wordAt(frame);
        check(stated <= kControlFrameMaxBytes && stated == length - kControlFrameHeaderBytes);
        replies.emplace_back(reinterpret_cast<const char*>(frame + kControlFrameHeaderBytes),
                             stated);
        return true;
      });

  check(end == (oversized ? ControlFrameRead::kOversized : ControlFrameRead::kEnded));
  check(replies.size() == requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string& request = requests[i];
    const std::string& reply = replies[i];
    if (request.empty()) {
      check(reply.size() == kHandshakeReplySize);
      continue;
    }
    if (reply.empty()) continue;
    const ControlMessage asked = ControlChannel::ParseMessage(request.data(), request.size());
    const ControlMessage answer = ControlChannel::ParseMessage(reply.data(), reply.size());
    check(asked.payload != nullptr && !asked.reply);
    check(answer.payload != nullptr && answer.reply && answer.command == asked.command &&
          answer.channel == asked.channel && answer.sequence == asked.sequence);
  }
  return 0;
}
