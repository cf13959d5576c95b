// The host-control functions: one client-side control channel per
// process, the handshake through it, and a sender per command.
//
// The link is shared by every caller in the process. It is held under one
// lock, so that two threads that enable, disable or send at once do not
// tear the channel's buffers or its sequence; a reply handed out (the
// stream status record) stays valid until the next command, as with the
// channel itself.
#include <cstring>
#include <memory>
#include <mutex>

#include "profiler/capture/control_channel.h"
#include "profiler/capture/libkz.h"

namespace LibKZ {
namespace {

struct ControlLinkState {
  std::mutex lock;
  std::unique_ptr<ControlChannel> channel;  // guarded by lock
};

ControlLinkState& TheControlLink() {
  static ControlLinkState link;
  return link;
}

// Sends one command through the link; `reply` gets the reply payload.
bool SendThroughLink(ControlCommandId command, const void* payload, uint32_t length,
                     const uint8_t** reply) {
  ControlLinkState& link = TheControlLink();
  std::lock_guard<std::mutex> hold(link.lock);
  if (!link.channel) return false;
  return link.channel->SendCommand(command, payload, length, reply);
}

// A command answered with one byte: true only for a byte that is not 0.
bool SendLinkFlagCommand(ControlCommandId command, const void* payload, uint32_t length) {
  const uint8_t* reply = nullptr;
  return SendThroughLink(command, payload, length, &reply) && reply[0] != 0;
}

bool SendLinkWord(ControlCommandId command, uint32_t word) {
  return SendLinkFlagCommand(command, &word, sizeof word);
}

bool SendLinkByte(ControlCommandId command, uint8_t byte) {
  return SendLinkFlagCommand(command, &byte, sizeof byte);
}

// The senders whose command changes what the host writes into a session's
// container mark the session first, once the link is there to send.
bool HasControlLink() {
  ControlLinkState& link = TheControlLink();
  std::lock_guard<std::mutex> hold(link.lock);
  return link.channel != nullptr;
}

void MarkSessionForReload(KzSession* session) {
  if (session == nullptr) return;
  KzRequestFullReload(session);
  KzInvalidateSession(session);
}

}  // namespace

bool SetControlLinkCallbacks(const ControlHostCallbacks& callbacks) {
  ControlLinkState& link = TheControlLink();
  std::lock_guard<std::mutex> hold(link.lock);
  if (!link.channel) return false;
  link.channel->SetHostCallbacks(callbacks);
  return true;
}

}  // namespace LibKZ

using LibKZ::ControlChannel;
using LibKZ::ControlCommandId;

extern "C" {

bool KzEnableControl(bool on) {
  LibKZ::ControlLinkState& link = LibKZ::TheControlLink();
  std::lock_guard<std::mutex> hold(link.lock);
  if (!on) {
    link.channel.reset();
    return true;
  }
  if (!link.channel) link.channel = std::make_unique<ControlChannel>();
  (void)link.channel->CheckVersion();
  return true;
}

bool KzIsControlCompatible() { return !LibKZ::HasControlLink() || ControlChannel::IsCompatible(); }

bool KzIsHostAvailable() {
  return !LibKZ::HasControlLink() || ControlChannel::GetHostStatus() == 0;
}

bool KzIsHostReady() {
  if (!LibKZ::HasControlLink()) return true;
  return ControlChannel::IsCompatible() && ControlChannel::GetHostStatus() == 0;
}

bool KzSendControl10(KzSession* session, bool on) {
  if (!LibKZ::HasControlLink()) return false;
  LibKZ::MarkSessionForReload(session);
  return LibKZ::SendLinkByte(ControlCommandId::ProfilingEnable, on ? 1 : 0);
}

bool KzSendControl20(bool on) {
  return LibKZ::SendLinkByte(ControlCommandId::ProfilingEnable2, on);
}

bool KzSendControl30(bool on) { return LibKZ::SendLinkByte(ControlCommandId::DisplayEnable, on); }

bool KzSendControl40(KzSession* session, uint32_t n) {
  if (!LibKZ::HasControlLink()) return false;
  LibKZ::MarkSessionForReload(session);
  return LibKZ::SendLinkWord(ControlCommandId::LiveFramesPerHalf, n);
}

bool KzSendControl50(uint32_t slot, uint32_t unused, uint32_t mode) {
  const uint32_t words[3] = {slot, unused, mode};
  return LibKZ::SendLinkFlagCommand(ControlCommandId::SnapshotLive, words, sizeof words);
}

bool KzSendControl60(uint32_t slot) {
  return LibKZ::SendLinkWord(ControlCommandId::ReleaseSlot, slot);
}

bool KzSendControl70(KzSession* session, uint32_t count) {
  if (!LibKZ::HasControlLink()) return false;
  LibKZ::MarkSessionForReload(session);
  return LibKZ::SendLinkWord(ControlCommandId::RecordFrames, count);
}

bool KzSendControl10001(const char* name, uint32_t length, uint32_t slot) {
  if (name == nullptr && length != 0) return false;
  LibKZ::ControlLinkState& link = LibKZ::TheControlLink();
  std::lock_guard<std::mutex> hold(link.lock);
  if (!link.channel) return false;
  const uint8_t* reply = nullptr;
  return link.channel->SendStartFileStream(name, length, slot, &reply) && reply[0] != 0;
}

bool KzSendControl10002() { return LibKZ::SendLinkByte(ControlCommandId::StopStream, 0); }

bool KzSendControl10003(uint32_t slot, bool on) {
  alignas(4) uint8_t payload[8] = {};
  std::memcpy(payload, &slot, sizeof slot);
  payload[4] = on ? 1 : 0;
  return LibKZ::SendLinkFlagCommand(ControlCommandId::SetSlotFlag, payload, sizeof payload);
}

const void* KzSendControl10004() {
  const uint8_t zero = 0;
  const uint8_t* reply = nullptr;
  if (!LibKZ::SendThroughLink(ControlCommandId::GetStreamStatus, &zero, 1, &reply)) return nullptr;
  return reply;
}

bool KzSendControl10006(uint32_t slot) {
  return LibKZ::SendLinkWord(ControlCommandId::StartMemoryStream, slot);
}

bool KzSendControl10007(uint32_t value) {
  return LibKZ::SendLinkWord(ControlCommandId::SetLiveOption, value);
}

}  // extern "C"
