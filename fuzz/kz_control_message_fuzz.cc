// Outside control-channel messages at both ends. The bytes are parsed as a
// message, handed to a host end whose handlers answer every command (the
// start-file-stream handler reading its table's fields) at reply capacities
// around each bound, read as a start-file-stream table, and returned as
// the reply to a client's handshake and to a client's command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "profiler/capture/control_channel.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The input, 4-byte aligned as every message is.
std::vector<uint32_t> input;
uint32_t inputSize = 0;
const uint8_t* inputBytes() { return reinterpret_cast<const uint8_t*>(input.data()); }

// Whether the `length` bytes at `bytes` lie inside the input's copy.
bool insideInput(const void* bytes, uint64_t length) {
  const auto* at = static_cast<const uint8_t*>(bytes);
  return at >= inputBytes() && length <= inputSize &&
         static_cast<uint64_t>(at - inputBytes()) <= inputSize - length;
}

// A request payload handed to a handler lies inside the host's own copy of
// the request; the handler reads all of it, so that a payload longer than
// its command's reaches AddressSanitizer.
volatile uint8_t payloadSum = 0;
template <int Slot>
bool answerAll(const uint8_t* payload, uint32_t length, uint8_t* result) {
  static constexpr uint16_t kIds[] = {10,    20,    30,    40,    50,    60,   70,
                                      10001, 10002, 10003, 10004, 10006, 10007};
  const LibKZ::ControlCommandInfo* info = LibKZ::FindControlCommand(kIds[Slot - 3]);
  check(info != nullptr && info->slot == Slot);
  uint8_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + payload[i]);
  payloadSum = sum;
  if (info->id == LibKZ::ControlCommandId::StartFileStream) {
    LibKZ::StreamRequest request;
    check(LibKZ::ControlChannel::ReadStreamTable(payload, length, &request));
    check(request.name[request.nameLength] == '\0');
    for (uint32_t i = 0; i < request.nameLength; ++i)
      sum = static_cast<uint8_t>(sum + request.name[i]);
    payloadSum = sum;
  } else {
    check(length == info->requestSize);
  }
  std::memset(result, Slot, info->replySize);
  return true;
}

template <int... Slots>
LibKZ::ControlHostCallbacks answeringHandlers(std::integer_sequence<int, Slots...>) {
  LibKZ::ControlHostCallbacks callbacks;
  ((callbacks.handlers[Slots] = &answerAll<Slots + 3>), ...);
  callbacks.hostStatus = [](LibKZ::ControlChannel*, const void*, uint32_t) -> uint32_t {
    return 0;
  };
  return callbacks;
}

// The client's transport: the input is the host's reply, cut to the
// capacity.
uint32_t replyWithInput(const void*, uint32_t, void* reply, uint32_t capacity) {
  const uint32_t length = inputSize < capacity ? inputSize : capacity;
  if (length != 0) std::memcpy(reply, inputBytes(), length);
  return inputSize;
}

void logNothing(uint32_t, const char*, uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace LibKZ;
  if (size > 2 * kControlBufferSize) return 0;
  inputSize = static_cast<uint32_t>(size);
  input.assign(size / 4 + 1, 0);
  if (size != 0) std::memcpy(input.data(), data, size);

  const ControlMessage message = ControlChannel::ParseMessage(inputBytes(), inputSize);
  if (message.valid) check(inputSize >= kControlHeaderSize);
  if (message.payload != nullptr) {
    check(message.valid && insideInput(message.payload, message.payloadLength));
    check(uint64_t{message.payloadLength} + kControlHeaderSize == inputSize);
  }

  // The host end, at capacities around every reply size.
  static ControlChannel host;
  host.SetHostCallbacks(answeringHandlers(std::make_integer_sequence<int, kControlCommandCount>()));
  std::vector<uint32_t> reply(kControlBufferSize / 4);
  for (uint32_t capacity : {19u, 20u, 32u, 33u, 59u, 60u, kControlBufferSize}) {
    const uint32_t length = host.HandleMessage(inputBytes(), inputSize, reply.data(), capacity);
    check(length <= capacity);
    if (length == 0) continue;
    if (inputSize == 0) {
      check(length == kHandshakeReplySize);
      continue;
    }
    // Only a sound request of a known command is answered, with a reply
    // that matches it.
    check(message.payload != nullptr && !message.reply);
    const ControlCommandInfo* info = FindControlCommand(message.command);
    check(info != nullptr && length == kControlHeaderSize + info->replySize);
    const ControlMessage answer = ControlChannel::ParseMessage(reply.data(), length);
    check(answer.payload != nullptr && answer.reply && answer.command == message.command &&
          answer.channel == message.channel && answer.sequence == message.sequence);
    check(answer.payload[0] == info->slot);
  }
  // Unaligned, the same bytes get no answer.
  std::vector<uint8_t> shifted(size + 1);
  if (size != 0) std::memcpy(shifted.data() + 1, data, size);
  if (size != 0) check(host.HandleMessage(shifted.data() + 1, inputSize, reply.data(), 4096) == 0);

  // The bytes as a start-file-stream table.
  StreamRequest request;
  if (ControlChannel::ReadStreamTable(inputBytes(), inputSize, &request)) {
    check(insideInput(request.name, uint64_t{request.nameLength} + 1) ||
          (request.nameLength == 0 && request.name[0] == '\0'));
  }

  // The client end: the bytes as the host's handshake reply, and as the
  // reply to a first command (sequence 1).
  ControlChannel::ResetVersionsForTesting();
  ControlChannel client;
  ControlHostCallbacks callbacks;
  callbacks.transport = replyWithInput;
  callbacks.log = logNothing;
  client.SetHostCallbacks(callbacks);
  const bool compatible = client.CheckVersion();
  if (compatible) check(inputSize == kHandshakeReplySize && ControlChannel::IsCompatible());
  if (inputSize != kHandshakeReplySize) check(ControlChannel::GetHostStatus() == 1);
  const ControlCommandId command = message.valid && FindControlCommand(message.command) != nullptr
                                       ? static_cast<ControlCommandId>(message.command)
                                       : ControlCommandId::LiveFramesPerHalf;
  const ControlCommandInfo* info = FindControlCommand(static_cast<uint16_t>(command));
  std::vector<uint8_t> payload(info->requestSize, 1);
  const uint8_t* answer = nullptr;
  const bool answered =
      command == ControlCommandId::StartFileStream
          ? client.SendStartFileStream("Fuzz", 4, 1, &answer)
          : client.SendCommand(command, payload.data(), info->requestSize, &answer);
  // Only the input's own reply to that request is taken, and its payload
  // is what the client hands out.
  if (answered) {
    check(message.payload != nullptr && message.reply && message.sequence == 1 &&
          message.channel == kControlChannelId && message.payloadLength == info->replySize);
    check(std::memcmp(answer, message.payload, info->replySize) == 0);
  }
  ControlChannel::ResetVersionsForTesting();
  return 0;
}
