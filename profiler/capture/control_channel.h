// The control channel between the capture library in a client (a tool that
// steers the profiler) and the host that runs the profiler.
//
// Both ends are a ControlChannel. The client end sends a command with
// ExecuteCommand (or one of the typed senders) through the transport in its
// host callbacks and waits for the matching reply; the host end is handed
// each incoming request by its own transport and answers it with
// HandleMessage, which calls the host's handler of the command. Messages are
// framed with the container's 32-byte chunk header of kind ControlMessage;
// before the first command the client runs a version handshake, an
// unframed exchange of an empty request and a 20-byte reply (the 16-byte
// version block and the host's status word).
//
// Everything that arrives is outside input: a request or reply is parsed
// only inside the length it came with, sizes are checked exactly, and what
// does not fit is dropped without an answer. Nothing here raises; the only
// output besides the return values is the version messages, through the
// host's log callback.
//
// A channel is not locked itself: each end is used by one thread at a time
// (the host serialises HandleMessage under its own lock). The version words
// are process-wide and shared by every channel; they are atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace LibKZ {

class ControlChannel;
class FbBuilder;

enum class ControlCommandId : uint16_t {
  ProfilingEnable = 10,
  ProfilingEnable2 = 20,
  DisplayEnable = 30,
  LiveFramesPerHalf = 40,
  SnapshotLive = 50,
  ReleaseSlot = 60,
  RecordFrames = 70,
  StartFileStream = 10001,
  StopStream = 10002,
  SetSlotFlag = 10003,
  GetStreamStatus = 10004,
  StartMemoryStream = 10006,
  SetLiveOption = 10007,
};

// The transport: sends `request` (`requestLength` bytes; none for the
// handshake) to the other end and writes its reply into `reply`, at most
// `replyCapacity` bytes; returns the reply's length, 0 for none.
using ControlTransport = uint32_t (*)(const void* request, uint32_t requestLength, void* reply,
                                      uint32_t replyCapacity);
// The host's status for the handshake, asked by the host end with the
// channel and the empty request: 0 when the capture functions are
// available.
using ControlHostStatus = uint32_t (*)(ControlChannel* channel, const void* request,
                                       uint32_t requestLength);
// The log: level 1 warning, 2 error; `length` characters of `text`.
using ControlLog = void (*)(uint32_t level, const char* text, uint32_t length);
// A host's handler of one command: reads the `length` bytes of request
// payload (checked to be the command's exact size; for StartFileStream a
// table that verifies, whose fields ReadStreamTable gives) and writes its
// answer into `result` (1 byte, or the 28-byte stream status record);
// false for no reply.
using ControlHandler = bool (*)(const uint8_t* payload, uint32_t length, uint8_t* result);

inline constexpr uint32_t kControlCommandCount = 13;

// The 16 host callbacks, in their slot order.
struct ControlHostCallbacks {
  ControlTransport transport = nullptr;  // slot 0; none answers nothing
  ControlHostStatus hostStatus = nullptr;
  ControlLog log = nullptr;
  // Slots 3 to 15: the handlers of the commands in ControlCommandId's order.
  ControlHandler handlers[kControlCommandCount] = {};
};
static_assert(sizeof(ControlHostCallbacks) == 16 * sizeof(void*));

// What one command carries, as both ends check it.
struct ControlCommandInfo {
  ControlCommandId id;
  uint32_t slot;         // in ControlHostCallbacks, 3 to 15
  uint32_t requestSize;  // exact; 0 for the StartFileStream table, whose size varies
  uint32_t replySize;    // 1, or 28 for GetStreamStatus
};
// The command's entry, or null for an id that is none.
const ControlCommandInfo* FindControlCommand(uint16_t id);

// A message's framing.
inline constexpr uint32_t kControlHeaderSize = 32;
inline constexpr uint32_t kControlMaxPayload = 0xFFFFFFFFu - kControlHeaderSize;
inline constexpr uint16_t kControlChannelId = 1;
// The size of the reply and request buffers, and so the largest request a
// host end takes and the largest reply a client end reads.
inline constexpr uint32_t kControlBufferSize = 4096;
// The handshake reply: the 4 version words, then the host's status word.
inline constexpr uint32_t kVersionBlockWords = 4;
inline constexpr uint32_t kHandshakeReplySize = kVersionBlockWords * 4 + 4;
inline constexpr uint32_t kStreamStatusSize = 28;
// The StartFileStream table: its size bounds and its two fields' slots.
inline constexpr uint32_t kControlTableMinSize = 12;
inline constexpr uint32_t kControlTableMaxSize = 0x7FFFFFFF;
inline constexpr uint16_t kStreamNameSlot = 4;
inline constexpr uint16_t kStreamSlotSlot = 6;

// The version words this library writes: major << 16 | minor.
inline constexpr uint32_t kLocalVersionBlock[kVersionBlockWords] = {0x00010001, 0x00010001,
                                                                    0x00010001, 0x00010000};

// A message as parsed.
struct ControlMessage {
  uint16_t channel = 0;
  uint32_t sequence = 0;
  bool reply = false;
  uint16_t command = 0;
  // Null unless the buffer is exactly the header and the stated payload.
  const uint8_t* payload = nullptr;
  uint32_t payloadLength = 0;
  bool valid = false;
};

// The start-file-stream request's fields, pointing into its table.
struct StreamRequest {
  const char* name = nullptr;
  uint32_t nameLength = 0;
  uint32_t slot = 0;
};

// A reply's payload, inside the channel's reply buffer: valid until the
// channel's next command.
struct ControlReply {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// Gives a buffer of at least the asked size for a message that the given
// one cannot hold, or null.
using ControlBufferProvider = std::function<uint8_t*(uint32_t size)>;

class ControlChannel {
 public:
  // The built-in callbacks (a transport that answers nothing, a log that
  // writes nothing, no host status and no handlers), reply and request buffers of 4,096 zero bytes,
  // channel id 1, next sequence 1. Writes the local version block.
  ControlChannel();
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  void SetHostCallbacks(const ControlHostCallbacks& callbacks) { callbacks_ = callbacks; }
  const ControlHostCallbacks& GetHostCallbacks() const { return callbacks_; }

  // Frames `length` bytes of `payload` into `buffer` (`capacity` bytes), or
  // into the provider's buffer when that is too small. Returns the message
  // length, 0 when the payload is too long, null with a length, or has no
  // room.
  static uint32_t BuildMessage(uint16_t channel, uint32_t sequence, bool reply, uint16_t command,
                               const void* payload, uint32_t length, uint8_t* buffer,
                               uint32_t capacity, const ControlBufferProvider& provider);
  // Reads the message in `size` bytes at `buffer`.
  static ControlMessage ParseMessage(const void* buffer, uint32_t size);

  // Client end. Sends the command with `length` bytes of `payload` and
  // returns the matching reply's payload: a reply with the reply flag and
  // this request's channel, sequence and command. None without a transport
  // or when nothing, or nothing matching, came back.
  std::optional<ControlReply> ExecuteCommand(ControlCommandId command, const void* payload,
                                             uint32_t length);
  // Client end: the handshake. True at once when a host's version block was
  // received before (by any channel of the process); else asks the host
  // and records its block and status; true when the host is available and
  // its version compatible. Reports version problems through the log.
  bool CheckVersion();
  // One sender for every command: the request must be the command's exact
  // size; on success `reply` (when given) points at the reply payload, which
  // is exactly the command's reply size (the stream status record also
  // 4-byte aligned). The start-file-stream command has its own sender.
  bool SendCommand(ControlCommandId command, const void* payload, uint32_t length,
                   const uint8_t** reply);
  // Builds the start-file-stream table (the name left out when empty, the
  // slot when 0) and sends it. False for a null name with a length.
  bool SendStartFileStream(const char* name, uint32_t nameLength, uint32_t slot,
                           const uint8_t** reply);

  // Host end: answers one request of `length` bytes into `reply`
  // (`capacity` bytes, 4-byte aligned). The empty request is the handshake.
  // Returns the reply's length, 0 for no reply.
  uint32_t HandleMessage(const void* request, uint32_t length, void* reply, uint32_t capacity);

  // Whether a handshake found the host's version compatible.
  static bool IsCompatible();
  // The host's status word from the handshake: 0 available, 1 when the
  // handshake got no proper reply.
  static uint32_t GetHostStatus();
  // Logs "TEXT Local version: A.B, available version: C.D" at `level`.
  void ReportVersion(uint32_t level, const char* text) const;

  // Whether the start-file-stream table at `table` verifies: 12 bytes to
  // 2 GiB, nesting and table count bounded, alignment checked, the name
  // zero-terminated inside the buffer.
  static bool VerifyStreamTable(const uint8_t* table, uint32_t length);
  // The fields of a table that verifies (the name "" and the slot 0 where
  // absent); false, with `out` unchanged, for one that does not.
  static bool ReadStreamTable(const uint8_t* table, uint32_t length, StreamRequest* out);

  // Forgets the host's version block, status and compatibility, as at the
  // process's start (each test that shakes hands starts from there).
  static void ResetVersionsForTesting();

  uint32_t GetNextSequence() const { return nextSequence_; }

 private:
  ControlHostCallbacks callbacks_;
  std::vector<uint8_t> sendBuffer_;
  std::vector<uint8_t> replyBuffer_;
  std::vector<uint8_t> requestBuffer_;
  std::unique_ptr<FbBuilder> tableBuilder_;
  alignas(4) uint8_t result_[kStreamStatusSize] = {};
  uint16_t channelId_ = kControlChannelId;
  uint32_t nextSequence_ = 1;
};

// The process-wide client link of the host-control functions (libkz.h):
// installs `callbacks` (a host's transport, its log) in the link's channel.
// False when there is no link.
bool SetControlLinkCallbacks(const ControlHostCallbacks& callbacks);

}  // namespace LibKZ
