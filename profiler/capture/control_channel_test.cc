/*
 * Tests both ends of a control channel in one process: the client's request goes through a
 * transport function straight into the host's HandleMessage, and the host's reply comes back the
 * same way. The transport, the log function and the handlers are plain functions, so they share
 * state with the tests through globals, which the fixture mostly resets in SetUp. Some tests
 * bypass the client and hand built messages, sound or damaged, to the host or the parser. The
 * handshake result is held for the whole process, so it has to be reset before a test or a case
 * that expects to ask again.
 */
#include "profiler/capture/control_channel.h"

#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/capture/container_format.h"

namespace LibKZ::control_channel_test {
namespace {

// A message's bytes, kept 4-byte aligned.
struct ChannelBytes {
  // Holds at least one word more than the message needs, so a test may state a few bytes too many
  // without reading past the allocation. A 5-byte payload gives (5 + 32 + 3) / 4 + 1 = 11 words,
  // or 44 bytes, for a message of 37.
  std::vector<uint32_t> words;
  // The exact message length as BuildMessage returned it, not the rounded-up size of the words; 0
  // would mean that building failed.
  uint32_t size = 0;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
};

// The defaults make an ordinary request. Tests that check the echoed sequence or the header layout
// pass their own values, so that a field in the wrong place shows up.
ChannelBytes channelMessage(uint16_t command, const std::string& payload, bool reply = false,
                            uint32_t sequence = 7, uint16_t channel = 1) {
  ChannelBytes bytes;
  bytes.words.assign((payload.size() + kControlHeaderSize + 3) / 4 + 1, 0);
  bytes.size = ControlChannel::BuildMessage(channel, sequence, reply, command, payload.data(),
                                            static_cast<uint32_t>(payload.size()), bytes.data(),
                                            static_cast<uint32_t>(bytes.words.size() * 4), nullptr);
  return bytes;
}

// The word's four bytes in memory order, so channelWord(300) is 2C 01 00 00 on a little-endian
// machine. The parameter is a copy, which is why its address can be taken.
std::string channelWord(uint32_t word) { return std::string(reinterpret_cast<char*>(&word), 4); }

// What the host's handlers saw: the slot of the last one called and its
// request payload. The handlers are plain functions, one per slot.
struct HostHandlerLog {
  // Stays -1 until a handler runs, so a test that resets the log first can tell a request refused
  // before dispatch from one whose handler failed.
  int slot = -1;
  std::string payload;
  // The single byte that handlers other than the stream status one put in their reply.
  uint8_t answer = 1;
  // What the handlers return; set to false, it makes a handler run, record its call and then fail.
  bool succeed = true;
};
HostHandlerLog handlerLog;

// One instantiation per command, with slots counted from 3 while the id array counts from 0. Slot
// 6 takes entry 3, which is command 40, and slot 13 takes entry 10, which is command 10004. The id
// order here has to match the order in which allChannelHandlers fills the table.
template <int Slot>
bool channelHandler(const uint8_t* payload, uint32_t length, uint8_t* result) {
  // Recorded before anything can fail, so the slot shows that the handler was entered even when it
  // returns false.
  handlerLog.slot = Slot;
  const ControlCommandInfo& info = *FindControlCommand(static_cast<uint16_t>(
      std::array{10, 20, 30, 40, 50, 60, 70, 10001, 10002, 10003, 10004, 10006, 10007}[Slot - 3]));
  if (info.id == ControlCommandId::StartFileStream) {
    // The stream table is logged in decoded form, as name|slot, because its raw bytes may differ
    // between two encoders of the same values. "Bench01" in slot 3 becomes "Bench01|3".
    StreamRequest request;
    if (!ControlChannel::ReadStreamTable(payload, length, &request)) return false;
    handlerLog.payload =
        std::string(request.name, request.nameLength) + "|" + std::to_string(request.slot);
    // Keeps the general copy below from overwriting the decoded text with the raw table.
    length = 0;
  }
  // An empty payload leaves the logged one as it was, so tests that compare payloads start from a
  // fresh log.
  if (length != 0) handlerLog.payload.assign(reinterpret_cast<const char*>(payload), length);
  if (info.id == ControlCommandId::GetStreamStatus) {
    // A different value in each byte, rising from 0xA0, so a shifted or shortened status reply
    // cannot pass for the right one.
    for (uint32_t i = 0; i < kStreamStatusSize; ++i) result[i] = static_cast<uint8_t>(0xA0 + i);
  } else {
    result[0] = handlerLog.answer;
  }
  return handlerLog.succeed;
}

// The fold expression assigns one handler per index: entry 0 gets channelHandler<3>, entry 12 gets
// channelHandler<15>.
template <int... Slots>
ControlHostCallbacks channelHandlers(std::integer_sequence<int, Slots...>) {
  ControlHostCallbacks callbacks;
  ((callbacks.handlers[Slots] = &channelHandler<Slots + 3>), ...);
  return callbacks;
}

// The sequence runs over kControlCommandCount, so a larger count needs another id in the array in
// channelHandler, which is indexed by Slot - 3.
ControlHostCallbacks allChannelHandlers() {
  return channelHandlers(std::make_integer_sequence<int, kControlCommandCount>());
}

// The host end that the client's transport reaches, in this process, and
// how the transport may spoil the reply on its way back.
ControlChannel* linkedHost = nullptr;
// Apart from kNone, each value breaks one thing that the client compares: the sequence number, the
// command id, the channel id or the length.
enum class ReplySpoil { kNone, kReplayPrevious, kOtherCommand, kOtherChannel, kTruncate };
ReplySpoil replySpoil = ReplySpoil::kNone;
std::vector<uint8_t> previousReply;
int transportCalls = 0;

// Calls the host synchronously and then damages the reply in the caller's buffer, so the host has
// already acted by the time the client sees a bad answer.
uint32_t hostTransport(const void* request, uint32_t length, void* reply, uint32_t capacity) {
  ++transportCalls;
  uint32_t answered = linkedHost->HandleMessage(request, length, reply, capacity);
  auto* bytes = static_cast<uint8_t*>(reply);
  // Copied before any damage is done, so what is kept for a later replay is the host's sound
  // reply.
  std::vector<uint8_t> current(bytes, bytes + answered);
  switch (replySpoil) {
    case ReplySpoil::kNone:
      break;
    case ReplySpoil::kReplayPrevious:
      // The answer to the earlier command, arriving late.
      if (!previousReply.empty()) {
        std::memcpy(reply, previousReply.data(), previousReply.size());
        answered = static_cast<uint32_t>(previousReply.size());
      }
      break;
    case ReplySpoil::kOtherCommand:
      // Byte 8 is the low byte of the command id, so command 40 turns into 41. The length test
      // leaves replies without a full header, such as the 20-byte handshake, untouched.
      if (answered >= 32) bytes[8] ^= 1;
      break;
    case ReplySpoil::kOtherChannel:
      // Byte 10 is the low byte of the channel id; flipping one bit is enough to name another
      // channel.
      if (answered >= 32) bytes[10] ^= 2;
      break;
    case ReplySpoil::kTruncate:
      // The bytes stay and the reported length drops by one, so the header promises more payload
      // than the reply claims to hold.
      if (answered > 0) --answered;
      break;
  }
  previousReply = current;
  return answered;
}

struct LoggedLine {
  uint32_t level;
  std::string text;
};
std::vector<LoggedLine> loggedLines;
// The text is taken by its length rather than up to a terminator, and copied, so the tests can
// look at it after the call.
void channelLog(uint32_t level, const char* text, uint32_t length) {
  loggedLines.push_back({level, std::string(text, length)});
}

class ControlChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the process-wide handshake result. Without this, a test that runs after a successful
    // handshake would have CheckVersion succeed without asking the transport.
    ControlChannel::ResetVersionsForTesting();
    handlerLog = HostHandlerLog();
    replySpoil = ReplySpoil::kNone;
    previousReply.clear();
    transportCalls = 0;
    loggedLines.clear();
    host_.SetHostCallbacks(allChannelHandlers());
    // The transport is a plain function and finds the host through this pointer. It refers to a
    // member of the fixture, so TearDown clears it before the fixture goes away.
    linkedHost = &host_;
    ControlHostCallbacks clientCallbacks;
    // The client gets a transport and a log but no handlers, and the host gets handlers but no
    // transport; the two roles use the same class and callback type.
    clientCallbacks.transport = hostTransport;
    clientCallbacks.log = channelLog;
    client_.SetHostCallbacks(clientCallbacks);
  }
  void TearDown() override {
    linkedHost = nullptr;
    ControlChannel::ResetVersionsForTesting();
  }

  // Asks the host end, in a 4,096-byte aligned buffer of which `capacity`
  // bytes are offered.
  uint32_t hostAnswer(const void* request, uint32_t length, uint32_t capacity = 4096) {
    // 1,024 words are the 4,096 bytes of the default capacity, which a caller must not exceed.
    // Zeroing them on each call keeps an earlier answer from satisfying a later check.
    answer_.assign(1024, 0);
    return host_.HandleMessage(request, length, answer_.data(), capacity);
  }
  const uint8_t* answerBytes() const { return reinterpret_cast<const uint8_t*>(answer_.data()); }

  ControlChannel host_;
  ControlChannel client_;
  std::vector<uint32_t> answer_;
};

TEST_F(ControlChannelTest, AMessageIsAControlChunkHeaderAndItsPayload) {
  // Unlike bytes in every multi-byte argument make a swapped byte order or swapped fields visible
  // in the comparison below.
  const ChannelBytes message =
      channelMessage(40, channelWord(0x01020304), /*reply=*/true, 0xA1B2C3D4, 0x5566);
  ASSERT_EQ(message.size, 36u);
  // In order: a zero word, the form word, command (bytes 8-9), channel (10-11), sequence (12-15),
  // kind 0x0401, reply flag (18), encoding (19), chunk id (20-23), the size twice (24-31), then
  // the payload. Numbers are little-endian. The damaged headers in the next test rely on these
  // offsets.
  const uint8_t expected[36] = {
      0, 0, 0, 0, 'A', '0', 'B', 'F', 40, 0, 0x66, 0x55, 0xD4, 0xC3, 0xB2, 0xA1, 0x01, 0x04,
      1, 0, 1, 0, 0,   0,   4,   0,   0,  0, 4,    0,    0,    0,    0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(message.words.data(), expected, sizeof expected), 0);

  const ControlMessage parsed = ControlChannel::ParseMessage(message.words.data(), message.size);
  EXPECT_TRUE(parsed.valid);
  EXPECT_EQ(parsed.channel, 0x5566);
  EXPECT_EQ(parsed.sequence, 0xA1B2C3D4u);
  EXPECT_TRUE(parsed.reply);
  EXPECT_EQ(parsed.command, 40);
  ASSERT_NE(parsed.payload, nullptr);
  EXPECT_EQ(parsed.payloadLength, 4u);
  EXPECT_EQ(std::memcmp(parsed.payload, "\x04\x03\x02\x01", 4), 0);
}

// Two outcomes are told apart: a bad header makes the message invalid, while a sound header with
// the wrong total length stays valid but has a null payload. Callers therefore have to check the
// payload pointer and not just the valid flag.
TEST_F(ControlChannelTest, OnlyASoundHeaderParsesAndOnlyAnExactLengthGivesThePayload) {
  struct Case {
    const char* name;
    int byte;  // -1 for none
    uint8_t value;
    uint32_t size;  // of the 36-byte message
    bool valid;
    bool payload;
  };
  const Case cases[] = {
      {"sound", -1, 0, 36, true, true},
      {"first word not zero", 0, 1, 36, false, false},
      {"form word", 7, 'E', 36, false, false},
      {"kind 1024", 16, 0x00, 36, false, false},
      {"reply flag 2", 18, 2, 36, false, false},
      {"encoding 1", 19, 1, 36, false, false},
      {"chunk id 2", 20, 2, 36, false, false},
      {"sizes differ", 24, 5, 36, false, false},
      {"shorter than a header", -1, 0, 31, false, false},
      {"a byte short of the payload", -1, 0, 35, true, false},
      {"a byte past the payload", -1, 0, 37, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelBytes message = channelMessage(40, channelWord(9));
    // One byte is enough for each fault. Clearing byte 16 turns kind 0x0401 (1025) into 1024, and
    // a 5 in byte 24 makes the first size disagree with the 4 in byte 28.
    if (c.byte >= 0) message.data()[c.byte] = c.value;
    const ControlMessage parsed = ControlChannel::ParseMessage(message.data(), c.size);
    EXPECT_EQ(parsed.valid, c.valid);
    EXPECT_EQ(parsed.payload != nullptr, c.payload);
  }
  // The header says 5 stored bytes; the buffer holds 40, not 37.
  ChannelBytes five = channelMessage(40, "12345");
  // 32 + 5 = 37, so the message is not padded to a whole word. A length rounded up to 40 is
  // refused just like any other wrong length.
  EXPECT_EQ(five.size, 37u);
  EXPECT_EQ(ControlChannel::ParseMessage(five.data(), 40).payload, nullptr);
  EXPECT_NE(ControlChannel::ParseMessage(five.data(), 37).payload, nullptr);

  EXPECT_FALSE(ControlChannel::ParseMessage(nullptr, 36).valid);
  ChannelBytes odd = channelMessage(40, channelWord(9));
  std::vector<uint8_t> shifted(64);
  // The vector's start is suitably aligned, so one byte further on is certain to be misaligned.
  // The bytes themselves are a sound message, which leaves the address as the reason for refusal.
  std::memcpy(shifted.data() + 1, odd.data(), odd.size);
  EXPECT_FALSE(ControlChannel::ParseMessage(shifted.data() + 1, odd.size).valid);
}

TEST_F(ControlChannelTest, BuildingRefusesWhatCannotBeFramedAndAsksForRoom) {
  uint8_t small[16];
  const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ControlChannel::BuildMessage(1, 1, false, 40, nullptr, 4, nullptr, 0, nullptr), 0u);
  // 0xFFFFFFE0 + 32 wraps to 0 in 32 bits, and a wrapped total would seem to fit the 16-byte
  // buffer. The length has to be refused before the payload is read, as just 8 bytes exist.
  EXPECT_EQ(ControlChannel::BuildMessage(1, 1, false, 40, payload, 0xFFFFFFE0, small, sizeof small,
                                         nullptr),
            0u);
  // The message needs 32 + 8 = 40 bytes and there are 16, with no callback to ask for more.
  EXPECT_EQ(ControlChannel::BuildMessage(1, 1, false, 40, payload, 8, small, sizeof small, nullptr),
            0u);
  EXPECT_EQ(ControlChannel::BuildMessage(1, 1, false, 40, payload, 8, small, sizeof small,
                                         [](uint32_t) -> uint8_t* { return nullptr; }),
            0u);
  std::vector<uint32_t> room;
  uint32_t asked = 0;
  // When the buffer is too small, the callback is asked for the whole message size, header
  // included, and the message is built in the memory it returns. Here that is 10 words, which
  // remain owned by the test.
  EXPECT_EQ(ControlChannel::BuildMessage(1, 1, false, 40, payload, 8, small, sizeof small,
                                         [&](uint32_t size) {
                                           asked = size;
                                           room.assign(size / 4, 0);
                                           return reinterpret_cast<uint8_t*>(room.data());
                                         }),
            40u);
  EXPECT_EQ(asked, 40u);
  const ControlMessage parsed = ControlChannel::ParseMessage(room.data(), 40);
  ASSERT_NE(parsed.payload, nullptr);
  EXPECT_EQ(std::memcmp(parsed.payload, payload, 8), 0);
  // No payload at all is a message of its header alone.
  uint32_t header[8];
  // A null payload is accepted when its length is 0, and a buffer of exactly the needed 32 bytes
  // is large enough.
  EXPECT_EQ(
      ControlChannel::BuildMessage(1, 1, false, 10002, nullptr, 0,
                                   reinterpret_cast<uint8_t*>(header), sizeof header, nullptr),
      32u);
}

TEST_F(ControlChannelTest, TheHandshakeIsTheVersionBlockAndTheHostStatusWithoutAHeader) {
  // A null request of length 0 is the handshake. Its answer takes five words, so 19 bytes of room
  // give nothing rather than a shortened answer.
  EXPECT_EQ(hostAnswer(nullptr, 0, 19), 0u);
  ASSERT_EQ(hostAnswer(nullptr, 0, 20), 20u);
  // Four version words, with the major number in the upper half and the minor in the lower, then
  // the host status, which is 0 when no hostStatus callback is set.
  const uint32_t expected[5] = {0x00010001, 0x00010001, 0x00010001, 0x00010000, 0};
  EXPECT_EQ(std::memcmp(answer_.data(), expected, 20), 0);

  ControlHostCallbacks callbacks = allChannelHandlers();
  // Returns 7 just for a length of 0, so finding 7 in the last word also shows what length the
  // host passes during a handshake.
  callbacks.hostStatus = [](ControlChannel*, const void*, uint32_t length) -> uint32_t {
    return length == 0 ? 7 : 0;
  };
  host_.SetHostCallbacks(callbacks);
  ASSERT_EQ(hostAnswer(nullptr, 0, 20), 20u);
  EXPECT_EQ(answer_[4], 7u);

  // An answer has nowhere to go in an unaligned or missing buffer.
  std::vector<uint32_t> room(8);
  EXPECT_EQ(host_.HandleMessage(nullptr, 0, reinterpret_cast<uint8_t*>(room.data()) + 1, 20), 0u);
  EXPECT_EQ(host_.HandleMessage(nullptr, 0, nullptr, 20), 0u);
}

TEST_F(ControlChannelTest, TheHostAnswersEveryCommandOfItsExactSizeThroughItsSlot) {
  // One payload per command, in the order of the id array below. Payloads with zero bytes are
  // built with an explicit length, since a plain literal would end at the first zero.
  const std::string sizes[] = {"\x01",
                               "\x01",
                               "\x01",
                               channelWord(300),
                               channelWord(2) + channelWord(0) + channelWord(3),
                               channelWord(2),
                               channelWord(0xFFFFFFFF),
                               "",  // the table, below
                               std::string(1, '\0'),
                               channelWord(4) + std::string("\x01\0\0\0", 4),
                               std::string(1, '\0'),
                               channelWord(5),
                               channelWord(1)};
  for (uint32_t i = 0; i < kControlCommandCount; ++i) {
    const uint16_t id = static_cast<uint16_t>(
        std::array{10, 20, 30, 40, 50, 60, 70, 10001, 10002, 10003, 10004, 10006, 10007}[i]);
    // The stream table has no fixed size, so the one-byte-more and one-byte-less checks do not
    // apply to it; it has tests of its own.
    if (id == 10001) continue;
    SCOPED_TRACE(id);
    handlerLog = HostHandlerLog();
    ChannelBytes request = channelMessage(id, sizes[i], false, 1000 + i, 1);
    const uint32_t length = hostAnswer(request.data(), request.size);
    // The stream status is 28 bytes, which makes a 60-byte reply; the others answer one byte,
    // which makes 33.
    const uint32_t replySize = id == 10004 ? 28 : 1;
    ASSERT_EQ(length, 32 + replySize);
    EXPECT_EQ(handlerLog.slot, static_cast<int>(3 + i));
    EXPECT_EQ(handlerLog.payload, sizes[i]);
    const ControlMessage reply = ControlChannel::ParseMessage(answer_.data(), length);
    ASSERT_NE(reply.payload, nullptr);
    EXPECT_TRUE(reply.reply);
    EXPECT_EQ(reply.command, id);
    EXPECT_EQ(reply.channel, 1);
    // The host echoes the request's sequence and channel, which is what lets a client match a
    // reply to its request. A different sequence per command rules out a constant.
    EXPECT_EQ(reply.sequence, 1000 + i);
    EXPECT_EQ(reply.payloadLength, replySize);
    EXPECT_EQ(reply.payload[0], id == 10004 ? 0xA0 : 1);

    // One byte more or less is the wrong size.
    ChannelBytes longer = channelMessage(id, sizes[i] + "x");
    EXPECT_EQ(hostAnswer(longer.data(), longer.size), 0u);
    // For the one-byte commands this leaves an empty payload, so a bare header is refused as well.
    ChannelBytes shorter = channelMessage(id, sizes[i].substr(1));
    EXPECT_EQ(hostAnswer(shorter.data(), shorter.size), 0u);
  }
}

TEST_F(ControlChannelTest, TheHostDropsWhatItCannotOrMustNotAnswer) {
  struct Case {
    const char* name;
    ChannelBytes request;
    uint32_t length;  // 0: the request's own
    uint32_t capacity;
    // Applied after rounding up to a 4-byte boundary, so 1 gives an odd address whatever the
    // vector's own start is.
    int shift;  // bytes the request is moved off its alignment
  };
  ChannelBytes stated5 = channelMessage(40, "12345");
  Case cases[] = {
      {"the reply flag set", channelMessage(40, channelWord(8), true), 0, 4096, 0},
      {"stored size 5 in 40 bytes", stated5, 40, 4096, 0},
      {"a 3-byte word", channelMessage(40, "abc"), 0, 4096, 0},
      {"a word at an odd address", channelMessage(40, channelWord(8)), 0, 4096, 1},
      {"an unknown command", channelMessage(11, "\x01"), 0, 4096, 0},
      {"the status into 59 bytes", channelMessage(10004, std::string(1, '\0')), 0, 59, 0},
      {"one byte into 32 bytes", channelMessage(10, "\x01"), 0, 32, 0},
      {"a header alone", channelMessage(10, "\x01"), 32, 4096, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t length = c.length != 0 ? c.length : c.request.size;
    // The 8 spare bytes cover up to 3 of rounding and 1 of shift. The zero fill also supplies the
    // bytes past the message when the stated length is larger, as with 40 bytes for a 37-byte
    // request.
    std::vector<uint8_t> bytes(length + 8, 0);
    uint8_t* start = reinterpret_cast<uint8_t*>(
        (reinterpret_cast<uintptr_t>(bytes.data()) + 3) / 4 * 4 + c.shift);
    std::memcpy(start, c.request.data(), std::min(length, c.request.size));
    handlerLog = HostHandlerLog();
    EXPECT_EQ(hostAnswer(start, length, c.capacity), 0u);
    // No handler may have run. This matters most for the two cases with too little room: the host
    // checks the reply size first, so a command whose answer cannot be delivered has no effect.
    EXPECT_EQ(handlerLog.slot, -1);
  }
  // The two at their bound are answered.
  ChannelBytes status = channelMessage(10004, std::string(1, '\0'));
  // 32 + 28 = 60 and 32 + 1 = 33 are the exact reply sizes; one byte less was refused above.
  EXPECT_EQ(hostAnswer(status.data(), status.size, 60), 60u);
  ChannelBytes flag = channelMessage(10, "\x01");
  EXPECT_EQ(hostAnswer(flag.data(), flag.size, 33), 33u);

  // A request larger than the request buffer is dropped before it is read.
  ChannelBytes large = channelMessage(10, std::string(4096 - 31, 'x'));
  EXPECT_EQ(hostAnswer(large.data(), large.size), 0u);
  // A null request counts as a handshake just when its length is 0.
  EXPECT_EQ(hostAnswer(nullptr, 36), 0u);

  // A missing handler, or one that fails, gives no answer.
  handlerLog.succeed = false;
  EXPECT_EQ(hostAnswer(flag.data(), flag.size), 0u);
  EXPECT_EQ(handlerLog.slot, 3);
  host_.SetHostCallbacks(ControlHostCallbacks());
  EXPECT_EQ(hostAnswer(flag.data(), flag.size), 0u);
}

TEST_F(ControlChannelTest, AClientAndAHostInOneProcessShakeHandsAndRoundTripCommands) {
  EXPECT_TRUE(client_.CheckVersion());
  EXPECT_TRUE(ControlChannel::IsCompatible());
  EXPECT_EQ(ControlChannel::GetHostStatus(), 0u);
  EXPECT_TRUE(loggedLines.empty());

  const uint32_t frames = 300;
  const uint8_t* reply = nullptr;
  ASSERT_TRUE(client_.SendCommand(ControlCommandId::LiveFramesPerHalf, &frames, 4, &reply));
  EXPECT_EQ(handlerLog.slot, 6);
  EXPECT_EQ(handlerLog.payload, channelWord(300));
  EXPECT_EQ(reply[0], 1);

  const uint8_t zero = 0;
  ASSERT_TRUE(client_.SendCommand(ControlCommandId::GetStreamStatus, &zero, 1, &reply));
  EXPECT_EQ(handlerLog.slot, 13);
  for (uint32_t i = 0; i < kStreamStatusSize; ++i) EXPECT_EQ(reply[i], 0xA0 + i);
  // The reply payload is word-aligned, so a caller may read the status as 32-bit values.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(reply) % 4, 0u);
  // Each command uses up one sequence number, and the reply check depends on these not repeating
  // from one command to the next.
  EXPECT_EQ(client_.GetNextSequence(), 3u);

  // A request of the wrong size never leaves the client.
  const int sent = transportCalls;
  EXPECT_FALSE(client_.SendCommand(ControlCommandId::LiveFramesPerHalf, &frames, 3, &reply));
  EXPECT_EQ(transportCalls, sent);

  // A handshake once answered holds for the process: a second client asks
  // nothing.
  ControlChannel second;
  EXPECT_TRUE(second.CheckVersion());
  EXPECT_EQ(transportCalls, sent);
}

TEST_F(ControlChannelTest, TheClientTakesOnlyTheReplyToItsLastRequest) {
  const uint32_t frames = 64;
  const uint8_t* reply = nullptr;
  struct Case {
    const char* name;
    ReplySpoil spoil;
  };
  const Case cases[] = {
      {"the earlier command's reply", ReplySpoil::kReplayPrevious},
      {"another command's id", ReplySpoil::kOtherCommand},
      {"another channel's id", ReplySpoil::kOtherChannel},
      {"a byte short", ReplySpoil::kTruncate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replySpoil = ReplySpoil::kNone;
    // A sound exchange first, which fills previousReply. The replayed reply then has the right
    // command, channel and length, and the sequence number alone gives it away.
    ASSERT_TRUE(client_.SendCommand(ControlCommandId::LiveFramesPerHalf, &frames, 4, &reply));
    replySpoil = c.spoil;
    EXPECT_FALSE(client_.ExecuteCommand(ControlCommandId::LiveFramesPerHalf, &frames, 4));
    // The host did act on the request: only its answer was lost.
    EXPECT_EQ(handlerLog.slot, 6);
  }
  // Without a transport nothing is sent.
  client_.SetHostCallbacks(ControlHostCallbacks());
  EXPECT_FALSE(client_.ExecuteCommand(ControlCommandId::LiveFramesPerHalf, &frames, 4));
  // False because no handshake has succeeded since SetUp; after one, the stored result would be
  // returned without a transport.
  EXPECT_FALSE(client_.CheckVersion());
}

// The reply must be exactly 20 bytes. A newer minor number still passes, with a warning; a
// differing major in the second word, or a nonzero status, makes the check fail. The version
// quoted as available comes from the third word, so 0x10005 reads 1.5 and 0x20004 reads 2.4.
TEST_F(ControlChannelTest, TheHandshakeJudgesTheHostsVersionsAndStatus) {
  struct Case {
    const char* name;
    std::vector<uint32_t> reply;  // the words the host answers
    uint32_t length;
    bool result;
    bool compatible;
    uint32_t status;
    uint32_t logLevel;  // 0 for none
    std::string logged;
  };
  const Case cases[] = {
      {"no answer", {}, 0, false, false, 1, 0, ""},
      {"19 bytes", {0x10001, 0x10001, 0x10001, 0x10000, 0}, 19, false, false, 1, 0, ""},
      {"24 bytes", {0x10001, 0x10001, 0x10001, 0x10000, 0, 0}, 24, false, false, 1, 0, ""},
      {"the same versions", {0x10001, 0x10001, 0x10001, 0x10000, 0}, 20, true, true, 0, 0, ""},
      {"a newer minor",
       {0x10003, 0x10001, 0x10005, 0x10002, 0},
       20,
       true,
       true,
       0,
       1,
       "WARNING: A new version of LibKZ is available, and an upgrade is recommended. Local "
       "version: 1.1, available version: 1.5"},
      {"another major",
       {0x10001, 0x20001, 0x10001, 0x10000, 0},
       20,
       false,
       false,
       0,
       2,
       "ERROR: The version of LibKZ used in this experience is incompatible with the host. "
       "Please replace the module. Local version: 1.1, available version: 1.1"},
      {"the host unavailable",
       {0x10001, 0x10001, 0x20004, 0x10000, 3},
       20,
       false,
       false,
       3,
       1,
       "WARNING: The engine reported that LibKZ functionality is unavailable. Local version: "
       "1.1, available version: 2.4"},
  };
  // Static, so that the transport lambda can reach the current case without a capture.
  static const Case* current = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round: once a case has succeeded, later ones would be answered from the
    // stored result and never reach their transport.
    ControlChannel::ResetVersionsForTesting();
    loggedLines.clear();
    current = &c;
    ControlHostCallbacks callbacks;
    callbacks.log = channelLog;
    callbacks.transport = [](const void*, uint32_t length, void* reply, uint32_t) -> uint32_t {
      if (length != 0) return 0;
      if (!current->reply.empty())
        std::memcpy(reply, current->reply.data(), current->reply.size() * 4);
      // The length is reported apart from the words copied, so the 19-byte case delivers five
      // whole words and is refused for its stated length alone.
      return current->length;
    };
    client_.SetHostCallbacks(callbacks);
    EXPECT_EQ(client_.CheckVersion(), c.result);
    EXPECT_EQ(ControlChannel::IsCompatible(), c.compatible);
    EXPECT_EQ(ControlChannel::GetHostStatus(), c.status);
    if (c.logLevel == 0) {
      EXPECT_TRUE(loggedLines.empty());
    } else {
      ASSERT_EQ(loggedLines.size(), 1u);
      EXPECT_EQ(loggedLines[0].level, c.logLevel);
      EXPECT_EQ(loggedLines[0].text, c.logged);
    }
  }
}

TEST_F(ControlChannelTest, AVersionLineIsCutToTheLogBuffer) {
  // Of 600 characters 511 arrive, still as one line; an overlong text is shortened, not dropped.
  client_.ReportVersion(2, std::string(600, 'x').c_str());
  ASSERT_EQ(loggedLines.size(), 1u);
  EXPECT_EQ(loggedLines[0].text, std::string(511, 'x'));
  ControlChannel quiet;
  // Without a log callback the line is discarded, so the count stays at the one line logged above.
  quiet.SetHostCallbacks(ControlHostCallbacks());
  quiet.ReportVersion(1, "unheard");
  EXPECT_EQ(loggedLines.size(), 1u);
}

// The stream request's schema, for flatc.
const std::string kStreamRequestSchema =
    std::string(ZVT_SOURCE_DIR) + "/profiler/capture/testdata/stream_request.fbs";

// What the transport saw of the last StartFileStream request.
std::string capturedTable;
// Copies the table before passing the request on, so it is kept even if the host refuses it. SetUp
// does not clear capturedTable, so a test has to send a request before reading it.
uint32_t tableTransport(const void* request, uint32_t length, void* reply, uint32_t capacity) {
  const ControlMessage message = ControlChannel::ParseMessage(request, length);
  if (message.payload != nullptr && message.command == 10001) {
    capturedTable.assign(reinterpret_cast<const char*>(message.payload), message.payloadLength);
  }
  return linkedHost->HandleMessage(request, length, reply, capacity);
}

// Checks the format in both directions against flatc, an independent encoder and decoder: our
// bytes must decode to the expected JSON, and flatc's bytes for that JSON must reach the handler
// as the same name and slot. The flatc program has to be available to runProgram.
TEST_F(ControlChannelTest, TheStreamTableIsAFlatbuffersTableBothWays) {
  ControlHostCallbacks callbacks;
  callbacks.transport = tableTransport;
  client_.SetHostCallbacks(callbacks);
  const ZVT::test::TempFolder folder("kz-control");
  struct Case {
    std::string name;
    uint32_t slot;
    std::string json;  // as flatc prints our table
  };
  // FlatBuffers leaves out fields that hold their default, and the reader puts the default back.
  // The second case is therefore logged as "|2" and the third as "Night|0".
  const Case cases[] = {
      {"Bench01", 3, "{\n  name: \"Bench01\",\n  slot: 3\n}\n"},
      {"", 2, "{\n  slot: 2\n}\n"},               // an empty name is left out
      {"Night", 0, "{\n  name: \"Night\"\n}\n"},  // and so is slot 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t* reply = nullptr;
    handlerLog = HostHandlerLog();
    ASSERT_TRUE(client_.SendStartFileStream(c.name.data(), static_cast<uint32_t>(c.name.size()),
                                            c.slot, &reply));
    EXPECT_EQ(handlerLog.slot, 10);
    EXPECT_EQ(handlerLog.payload, c.name + "|" + std::to_string(c.slot));
    // flatc reads our bytes as the schema's table.
    const std::string bin = folder.child("ours.bin");
    ASSERT_TRUE(ZVT::platform::testing::writeTextFile(bin, capturedTable));
    // --raw-binary makes flatc accept a table without a file identifier, and -- separates the
    // schema from the binary input. The output takes the input's base name, hence ours.json.
    const auto decoded = ZVT::platform::testing::runProgram(
        {"flatc", "--json", "--raw-binary", "-o", folder.path(), kStreamRequestSchema, "--", bin});
    ASSERT_EQ(decoded.exitCode, 0) << decoded.errors;
    EXPECT_EQ(ZVT::platform::testing::readTextFile(folder.child("ours.json")), c.json);

    // And flatc's own table of the same values is what the host takes.
    ASSERT_TRUE(ZVT::platform::testing::writeTextFile(folder.child("theirs.json"), c.json));
    const auto built =
        ZVT::platform::testing::runProgram({"flatc", "--binary", "-o", folder.path(),
                                            kStreamRequestSchema, folder.child("theirs.json")});
    ASSERT_EQ(built.exitCode, 0) << built.errors;
    const std::string table = ZVT::platform::testing::readTextFile(folder.child("theirs.bin"));
    ChannelBytes request = channelMessage(10001, table);
    handlerLog = HostHandlerLog();
    EXPECT_EQ(hostAnswer(request.data(), request.size), 33u);
    EXPECT_EQ(handlerLog.payload, c.name + "|" + std::to_string(c.slot));
  }
  // A null name with a nonzero length is refused before anything is encoded or sent.
  EXPECT_FALSE(client_.SendStartFileStream(nullptr, 3, 1, nullptr));
}

TEST_F(ControlChannelTest, AStreamTableThatDoesNotVerifyIsNotAnswered) {
  ControlHostCallbacks callbacks;
  callbacks.transport = tableTransport;
  client_.SetHostCallbacks(callbacks);
  // Passing null for the reply is allowed when the caller does not need the answer.
  ASSERT_TRUE(client_.SendStartFileStream("Clip", 4, 1, nullptr));
  const std::string sound = capturedTable;
  // The table: root offset, vtable, the table with its string offset and
  // slot, then the string's length, text and terminator.
  const auto* root = flatbuffers::GetRoot<flatbuffers::Table>(sound.data());
  // GetPointer follows the field's offset and gives null if the field is absent, so the assertion
  // has to come before the name is used to find the text.
  const auto* name = root->GetPointer<const flatbuffers::String*>(kStreamNameSlot);
  ASSERT_NE(name, nullptr);
  const size_t textAt = reinterpret_cast<const char*>(name->c_str()) - sound.data();
  struct Case {
    const char* name;
    std::string table;
  };
  std::string unterminated = sound;
  // "Clip" has 4 characters, so its terminator is at textAt + 4 and its length word at textAt - 4.
  // Each variant below starts from the sound table and changes one thing.
  unterminated[textAt + 4] = 'x';
  std::string longName = sound;
  const uint32_t tooLong = 200;
  std::memcpy(&longName[textAt - 4], &tooLong, 4);
  std::string farRoot = sound;
  const uint32_t past = 4096;
  std::memcpy(&farRoot[0], &past, 4);
  std::string oddRoot = sound;
  const uint32_t odd = 5;
  std::memcpy(&oddRoot[0], &odd, 4);
  const Case cases[] = {
      {"an unterminated name", unterminated}, {"a name past the end", longName},
      {"a root past the end", farRoot},       {"an unaligned root", oddRoot},
      {"eleven bytes", sound.substr(0, 11)},  {"cut before the text", sound.substr(0, textAt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelBytes request = channelMessage(10001, c.table);
    handlerLog = HostHandlerLog();
    EXPECT_EQ(hostAnswer(request.data(), request.size), 0u);
    // The handler sets the slot on entry, so -1 shows that the host verifies the table before it
    // calls the handler.
    EXPECT_EQ(handlerLog.slot, -1);
  }
  // The unchanged table is still answered, with 32 + 1 bytes, which ties the refusals above to the
  // damage and not to the way the request is built.
  ChannelBytes request = channelMessage(10001, sound);
  EXPECT_EQ(hostAnswer(request.data(), request.size), 33u);
}

}  // namespace
}  // namespace LibKZ::control_channel_test
