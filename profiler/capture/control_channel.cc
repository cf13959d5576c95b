/*
 * Implements both ends of a request and reply protocol. On the client side SendCommand checks a
 * request against the command table, and ExecuteCommand frames it, passes it to the transport
 * callback and accepts just the reply that echoes its channel, sequence and command. On the host
 * side HandleMessage copies the request, parses and checks it, runs the handler from the callbacks
 * and frames the result with the same BuildMessage. CheckVersion works outside that framing and
 * fills version state shared by the whole process. Returned payload pointers lie in buffers the
 * channel reuses, so they must be consumed before the next exchange.
 */
#include "profiler/capture/control_channel.h"

#include <flatbuffers/flatbuffers.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/container_format.h"

namespace LibKZ {
namespace {

// The versions are the process's: a host's block received by one channel
// holds for every other.
struct ControlVersionState {
  std::atomic<uint32_t> local[kVersionBlockWords] = {};
  // Word 0 doubles as the mark that a block was received: while it is 0, CheckVersion asks the
  // host again.
  std::atomic<uint32_t> remote[kVersionBlockWords] = {};
  std::atomic<bool> compatible{false};
  std::atomic<uint32_t> hostStatus{0};
};
// A function-local static is built on first use, and that is thread-safe, so a channel constructed
// during static initialisation still finds the state ready.
ControlVersionState& ControlVersions() {
  static ControlVersionState state;
  return state;
}

// A version word orders by major, then minor: 0x00010001 is 1.1, and plain integer comparison
// ranks it below 0x00010002.
uint32_t VersionMajor(uint32_t word) { return word >> 16; }
uint32_t VersionMinor(uint32_t word) { return word & 0xFFFF; }

// A null pointer can pass this test, so callers that may receive null test for it separately.
bool IsControlAligned(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer) % 4 == 0; }

// The slot minus 3 indexes the handlers array, so GetStreamStatus at slot 13 uses handlers[10]. A
// new row needs a larger kControlCommandCount, and its reply size must not exceed
// kStreamStatusSize, because handlers write into result_, which has that many bytes.
const ControlCommandInfo kControlCommands[kControlCommandCount] = {
    {ControlCommandId::ProfilingEnable, 3, 1, 1},
    {ControlCommandId::ProfilingEnable2, 4, 1, 1},
    {ControlCommandId::DisplayEnable, 5, 1, 1},
    {ControlCommandId::LiveFramesPerHalf, 6, 4, 1},
    {ControlCommandId::SnapshotLive, 7, 12, 1},
    {ControlCommandId::ReleaseSlot, 8, 4, 1},
    {ControlCommandId::RecordFrames, 9, 4, 1},
    {ControlCommandId::StartFileStream, 10, 0, 1},
    {ControlCommandId::StopStream, 11, 1, 1},
    {ControlCommandId::SetSlotFlag, 12, 8, 1},
    {ControlCommandId::GetStreamStatus, 13, 1, kStreamStatusSize},
    {ControlCommandId::StartMemoryStream, 14, 4, 1},
    {ControlCommandId::SetLiveOption, 15, 4, 1},
};

// Whether a request payload is what its command takes: the exact size
// (4-, 8- and 12-byte payloads 4-byte aligned), or a table that verifies.
bool IsControlPayloadSound(const ControlCommandInfo& info, const uint8_t* payload,
                           uint32_t length) {
  // This row's request size of 0 is a placeholder, so the table has to be checked before the
  // exact-size comparison, which would refuse it.
  if (info.id == ControlCommandId::StartFileStream)
    return ControlChannel::VerifyStreamTable(payload, length);
  if (length != info.requestSize) return false;
  // One-byte payloads have no alignment need; lengths 4, 8 and 12 do, so that a handler can read
  // them as words.
  return length % 4 != 0 || IsControlAligned(payload);
}

// The start-file-stream table: a name string and a slot word, both
// optional.
struct StreamRequestTable : flatbuffers::Table {
  // The order matters: the table start is verified before fields are looked up through it, and the
  // name's offset before GetPointer follows it. An absent name or slot passes, since the verifier
  // accepts missing optional fields and a null string.
  bool Verify(flatbuffers::Verifier& verifier) const {
    return VerifyTableStart(verifier) && VerifyOffset(verifier, kStreamNameSlot) &&
           verifier.VerifyString(GetPointer<const flatbuffers::String*>(kStreamNameSlot)) &&
           VerifyField<uint32_t>(verifier, kStreamSlotSlot, sizeof(uint32_t)) &&
           verifier.EndTable();
  }
};

// The built-in transport and log: nothing is sent, so nothing answers, and
// nothing is logged.
uint32_t ControlAnswerNothing(const void*, uint32_t, void*, uint32_t) { return 0; }
void ControlLogNothing(uint32_t, const char*, uint32_t) {}

}  // namespace

// The ids are sparse, from 10 to 10007, so they are searched for rather than used as an index. The
// result points into a constant table and stays valid for the life of the process.
const ControlCommandInfo* FindControlCommand(uint16_t id) {
  for (const ControlCommandInfo& info : kControlCommands) {
    if (static_cast<uint16_t>(info.id) == id) return &info;
  }
  return nullptr;
}

ControlChannel::ControlChannel()
    : replyBuffer_(kControlBufferSize, 0),
      requestBuffer_(kControlBufferSize, 0),
      tableBuilder_(std::make_unique<FbBuilder>()) {
  callbacks_.transport = ControlAnswerNothing;
  callbacks_.log = ControlLogNothing;
  // Each new channel stores the same constants again, so constructing one while others are in use
  // changes no value they read.
  for (uint32_t i = 0; i < kVersionBlockWords; ++i) {
    ControlVersions().local[i].store(kLocalVersionBlock[i], std::memory_order_relaxed);
  }
}

ControlChannel::~ControlChannel() = default;

uint32_t ControlChannel::BuildMessage(uint16_t channel, uint32_t sequence, bool reply,
                                      uint16_t command, const void* payload, uint32_t length,
                                      uint8_t* buffer, uint32_t capacity,
                                      const ControlBufferProvider& provider) {
  // The payload limit keeps the sum below within 32 bits: the largest payload plus the 32-byte
  // header is exactly 0xFFFFFFFF.
  if (length > kControlMaxPayload || (payload == nullptr && length != 0)) return 0;
  const uint32_t total = length + kControlHeaderSize;
  if (buffer == nullptr || capacity < total) {
    // An empty provider means the caller's buffer is the only choice. A provider's buffer is taken
    // to hold the full size asked for; it is not measured again.
    buffer = provider ? provider(total) : nullptr;
    if (buffer == nullptr) return 0;
  }
  QDMX::ChunkHeader header{};
  // The form word fills bytes 4 to 7 of the magic, while bytes 0 to 3 stay zero from the
  // initialiser; ParseMessage requires both.
  const uint32_t form = QDMX::kFormWord;
  std::memcpy(header.magic + 4, &form, 4);
  // Command in bits 0 to 15, channel in 16 to 31, sequence in 32 to 63: command 10 on channel 1
  // with sequence 1 gives 0x000000010001000A. Each part is widened first, because shifting a
  // 32-bit value by 32 is undefined.
  const uint64_t kindData = uint64_t{command} | uint64_t{channel} << 16 | uint64_t{sequence} << 32;
  header.kindData = kindData;
  header.kind = QDMX::ControlMessage;
  header.flags = reply ? 1 : 0;
  header.encoding = QDMX::Raw;
  header.chunkId = 1;
  header.decodedSize = length;
  header.storedSize = length;
  std::memcpy(buffer, &header, sizeof header);
  // An empty payload may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (length != 0) std::memcpy(buffer + kControlHeaderSize, payload, length);
  return total;
}

ControlMessage ControlChannel::ParseMessage(const void* buffer, uint32_t size) {
  ControlMessage message;
  if (buffer == nullptr || !IsControlAligned(buffer) || size < kControlHeaderSize) return message;
  QDMX::ChunkHeader header;
  std::memcpy(&header, buffer, sizeof header);
  uint32_t first = 0;
  uint32_t form = 0;
  std::memcpy(&first, header.magic, 4);
  std::memcpy(&form, header.magic + 4, 4);
  // The fields BuildMessage sets to fixed values must match exactly, and a flag other than the
  // reply bit is refused. On a mismatch the default message goes back, with valid false.
  if (first != 0 || form != QDMX::kFormWord || header.kind != QDMX::ControlMessage ||
      header.flags > 1 || header.encoding != QDMX::Raw || header.chunkId != 1 ||
      header.decodedSize != header.storedSize) {
    return message;
  }
  // The casts keep the low bits, undoing the packing of kindData in BuildMessage.
  message.command = static_cast<uint16_t>(header.kindData);
  message.channel = static_cast<uint16_t>(header.kindData >> 16);
  message.sequence = static_cast<uint32_t>(header.kindData >> 32);
  message.reply = header.flags == 1;
  message.payloadLength = header.storedSize;
  message.valid = true;
  // A valid header whose stated size disagrees with the buffer leaves payload null, so callers
  // test both. A bare 32-byte message has a non-null payload of length 0. The sum is 64-bit
  // because a stored size of 0xFFFFFFF0 plus 32 would wrap to 16.
  if (uint64_t{size} == uint64_t{header.storedSize} + kControlHeaderSize) {
    message.payload = static_cast<const uint8_t*>(buffer) + kControlHeaderSize;
  }
  return message;
}

std::optional<ControlReply> ControlChannel::ExecuteCommand(ControlCommandId command,
                                                           const void* payload, uint32_t length) {
  if (callbacks_.transport == nullptr) return std::nullopt;
  // The number is used up even if building or sending fails, so a late reply to an earlier request
  // does not match the current one.
  const uint32_t sequence = nextSequence_++;
  const uint16_t id = static_cast<uint16_t>(command);
  // The send buffer starts empty, so the first command always goes through the provider; a 4-byte
  // payload asks for 36 bytes. Later messages that fit reuse the space.
  const uint32_t requestLength =
      BuildMessage(channelId_, sequence, false, id, payload, length, sendBuffer_.data(),
                   static_cast<uint32_t>(sendBuffer_.size()), [this](uint32_t size) {
                     // Resizing may move the storage, so the pointer is fetched afterwards and
                     // BuildMessage writes through the returned one.
                     sendBuffer_.resize(size);
                     return sendBuffer_.data();
                   });
  if (requestLength == 0) return std::nullopt;
  const uint32_t replyLength = callbacks_.transport(sendBuffer_.data(), requestLength,
                                                    replyBuffer_.data(), kControlBufferSize);
  // The length is the transport's claim, so it is held to the buffer's size before the parser
  // relies on it.
  if (replyLength == 0 || replyLength > replyBuffer_.size()) return std::nullopt;
  const ControlMessage reply = ParseMessage(replyBuffer_.data(), replyLength);
  if (!reply.valid || reply.payload == nullptr || !reply.reply || reply.channel != channelId_ ||
      reply.sequence != sequence || reply.command != id) {
    return std::nullopt;
  }
  return ControlReply{reply.payload, reply.payloadLength};
}

bool ControlChannel::CheckVersion() {
  ControlVersionState& versions = ControlVersions();
  if (versions.remote[0].load() != 0) return true;
  if (callbacks_.transport == nullptr) return false;
  // A null request of length 0 is the handshake, which HandleMessage answers with raw words and no
  // message header.
  const uint32_t replyLength =
      callbacks_.transport(nullptr, 0, replyBuffer_.data(), kControlBufferSize);
  // No block is recorded here, so word 0 stays 0 and a later call tries the handshake again.
  if (replyLength != kHandshakeReplySize) {
    versions.hostStatus.store(1);
    return false;
  }
  uint32_t words[kVersionBlockWords + 1];
  std::memcpy(words, replyBuffer_.data(), sizeof words);
  const uint32_t status = words[kVersionBlockWords];
  versions.hostStatus.store(status);
  // The block is stored last, word 0 at the very end: a channel that sees
  // word 0 set sees the rest and the status too.
  for (uint32_t i = kVersionBlockWords; i-- > 0;) versions.remote[i].store(words[i]);
  if (status != 0) {
    ReportVersion(1, "WARNING: The engine reported that LibKZ functionality is unavailable.");
    return false;
  }
  bool compatible = true;
  // Only the majors of words 0 to 2 decide compatibility: a host at 1.7 suits a local 1.1, one at
  // 2.0 does not. Word 3 is left to the upgrade notice below.
  for (uint32_t i = 0; i < 3; ++i) {
    compatible = compatible && VersionMajor(versions.local[i].load()) == VersionMajor(words[i]);
  }
  if (!compatible) {
    ReportVersion(2,
                  "ERROR: The version of LibKZ used in this experience is incompatible with the "
                  "host. Please replace the module.");
    return false;
  }
  versions.compatible.store(true);
  // Compares whole words, so a newer minor is enough: local 0x00010001 against 0x00010002 logs the
  // notice. It is advice only, and the handshake still succeeds.
  if (versions.local[2].load() < words[3]) {
    ReportVersion(1,
                  "WARNING: A new version of LibKZ is available, and an upgrade is recommended.");
  }
  return true;
}

bool ControlChannel::SendCommand(ControlCommandId command, const void* payload, uint32_t length,
                                 const uint8_t** reply) {
  const ControlCommandInfo* info = FindControlCommand(static_cast<uint16_t>(command));
  if (info == nullptr) return false;
  // Payload alignment is not required of fixed-size requests here, since BuildMessage copies them
  // in behind the header. A null payload with the right size passes this check and is refused by
  // BuildMessage.
  if (info->id == ControlCommandId::StartFileStream) {
    if (!VerifyStreamTable(static_cast<const uint8_t*>(payload), length)) return false;
  } else if (length != info->requestSize) {
    return false;
  }
  const std::optional<ControlReply> answer = ExecuteCommand(command, payload, length);
  if (!answer || answer->length != info->replySize) return false;
  // Applies to the 28-byte status record, which callers may read as words; one-byte replies skip
  // it.
  if (info->replySize % 4 == 0 && !IsControlAligned(answer->data)) return false;
  if (reply != nullptr) *reply = answer->data;
  return true;
}

bool ControlChannel::SendStartFileStream(const char* name, uint32_t nameLength, uint32_t slot,
                                         const uint8_t** reply) {
  if (name == nullptr && nameLength != 0) return false;
  // One builder serves every call, so the previous table has to be cleared before a new one is
  // started.
  tableBuilder_->Clear();
  flatbuffers::FlatBufferBuilder& builder = tableBuilder_->fbb();
  flatbuffers::Offset<flatbuffers::String> text;
  // The string has to be finished before StartTable, because FlatBuffers does not allow another
  // object to be built inside an open table.
  if (nameLength != 0) text = builder.CreateString(name, nameLength);
  const flatbuffers::uoffset_t start = builder.StartTable();
  if (nameLength != 0) builder.AddOffset(kStreamNameSlot, text);
  // A value equal to the default 0 is not stored; ReadStreamTable supplies the same 0 when the
  // field is absent.
  builder.AddElement<uint32_t>(kStreamSlotSlot, slot, 0);
  const flatbuffers::Offset<flatbuffers::Table> table(builder.EndTable(start));
  builder.Finish(table);
  return SendCommand(ControlCommandId::StartFileStream, tableBuilder_->Data(),
                     tableBuilder_->Size(), reply);
}

uint32_t ControlChannel::HandleMessage(const void* request, uint32_t length, void* reply,
                                       uint32_t capacity) {
  if (reply == nullptr || !IsControlAligned(reply)) return 0;
  if (length == 0) {
    if (capacity < kHandshakeReplySize) return 0;
    uint32_t words[kVersionBlockWords + 1];
    for (uint32_t i = 0; i < kVersionBlockWords; ++i) words[i] = ControlVersions().local[i].load();
    // A host without a status callback reports 0, which the client takes as available.
    words[kVersionBlockWords] =
        callbacks_.hostStatus != nullptr ? callbacks_.hostStatus(this, request, 0) : 0;
    std::memcpy(reply, words, kHandshakeReplySize);
    return kHandshakeReplySize;
  }
  // A request is a message, and a message is 4-byte aligned wherever it
  // lies; it is read from a copy, so that a transport that still holds the
  // bytes cannot change them between the checks and the handler.
  if (request == nullptr || !IsControlAligned(request) || length > kControlBufferSize) return 0;
  std::memcpy(requestBuffer_.data(), request, length);
  const ControlMessage message = ParseMessage(requestBuffer_.data(), length);
  // Messages flagged as replies are dropped, so two ends cannot keep answering each other.
  if (!message.valid || message.payload == nullptr || message.reply) return 0;
  const ControlCommandInfo* info = FindControlCommand(message.command);
  if (info == nullptr) return 0;
  if (!IsControlPayloadSound(*info, message.payload, message.payloadLength)) return 0;
  // Checked before the handler runs, so a command does not take effect when its answer has no
  // room: 33 bytes for a one-byte reply, 60 for the stream status.
  if (capacity < kControlHeaderSize + info->replySize) return 0;
  const ControlHandler handler = callbacks_.handlers[info->slot - 3];
  if (handler == nullptr) return 0;
  // A handler that leaves the result unwritten answers zeros, never the
  // last command's answer.
  std::memset(result_, 0, sizeof result_);
  if (!handler(message.payload, message.payloadLength, result_)) return 0;
  // Channel, sequence and command are echoed because ExecuteCommand matches on them. No provider
  // is needed, the capacity having been checked above.
  return BuildMessage(message.channel, message.sequence, true, message.command, result_,
                      info->replySize, static_cast<uint8_t*>(reply), capacity, nullptr);
}

// Stays false until a handshake passes the major comparison; a nonzero host status ends
// CheckVersion before that point.
bool ControlChannel::IsCompatible() { return ControlVersions().compatible.load(); }

uint32_t ControlChannel::GetHostStatus() { return ControlVersions().hostStatus.load(); }

// The text is passed as an argument, not as the format, so a percent sign in it is printed as it
// stands. Before a handshake the available version reads 0.0.
void ControlChannel::ReportVersion(uint32_t level, const char* text) const {
  if (callbacks_.log == nullptr) return;
  const uint32_t local = ControlVersions().local[2].load();
  const uint32_t remote = ControlVersions().remote[2].load();
  char line[512];
  const int written =
      std::snprintf(line, sizeof line, "%s Local version: %u.%u, available version: %u.%u",
                    text != nullptr ? text : "", VersionMajor(local), VersionMinor(local),
                    VersionMajor(remote), VersionMinor(remote));
  if (written < 0) return;
  // snprintf returns the length the full line would have had, so a 600-character line is logged as
  // the 511 characters that fit before the terminator.
  const uint32_t length = static_cast<uint32_t>(written) < sizeof line ? written : sizeof line - 1;
  callbacks_.log(level, line, length);
}

bool ControlChannel::VerifyStreamTable(const uint8_t* table, uint32_t length) {
  if (table == nullptr || !IsControlAligned(table) || length < kControlTableMinSize ||
      length > kControlTableMaxSize) {
    return false;
  }
  flatbuffers::Verifier verifier = MakeVerifier(table, length);
  // The null argument means no file identifier is demanded of the buffer.
  return verifier.VerifyBuffer<StreamRequestTable>(nullptr);
}

bool ControlChannel::ReadStreamTable(const uint8_t* table, uint32_t length, StreamRequest* out) {
  // Verification comes first because the accessors below follow offsets in the table without
  // bounds checks.
  if (out == nullptr || !VerifyStreamTable(table, length)) return false;
  const auto* root = flatbuffers::GetRoot<StreamRequestTable>(table);
  const auto* name = root->GetPointer<const flatbuffers::String*>(kStreamNameSlot);
  // The name points into the table and lasts only as long as it does. Inside a handler that is the
  // channel's request buffer, which the next request overwrites, so a name to be kept must be
  // copied.
  out->name = name != nullptr ? name->c_str() : "";
  out->nameLength = name != nullptr ? name->size() : 0;
  out->slot = root->GetField<uint32_t>(kStreamSlotSlot, 0);
  return true;
}

void ControlChannel::ResetVersionsForTesting() {
  ControlVersionState& versions = ControlVersions();
  // Clearing word 0 makes the next CheckVersion ask the host again. The local words are constants
  // and are left alone.
  for (uint32_t i = 0; i < kVersionBlockWords; ++i) versions.remote[i].store(0);
  versions.compatible.store(false);
  versions.hostStatus.store(0);
}

}  // namespace LibKZ
