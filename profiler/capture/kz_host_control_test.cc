/*
 * Checks the control senders end to end inside one process. A sender's request reaches
 * linkTransport, which hands it to a host-side ControlChannel; that channel runs a linkHandler
 * instantiation, and the reply goes back to the sender. The handlers note the slot and payload
 * they got in namespace-level variables, which the tests compare with the table from allSenders.
 * The link and these variables outlive a test, so the fixture resets them before it points hostEnd
 * at its own channel. The link accepts a transport only after it has been enabled.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "profiler/capture/control_channel.h"
#include "profiler/capture/kz_session.h"
#include "profiler/capture/kz_session_test_util.h"
#include "profiler/capture/libkz.h"

namespace LibKZ::host_link_test {
namespace {

// The host end that the link's transport reaches, in this process, what
// its handlers saw, and what they answer.
ControlChannel* hostEnd = nullptr;
int lastSlot = -1;
std::string lastPayload;
uint8_t answerByte = 1;
uint32_t statusReplyLength = kStreamStatusSize;
int linkCalls = 0;

template <int Slot>
bool linkHandler(const uint8_t* payload, uint32_t length, uint8_t* result) {
  lastSlot = Slot;
  // Slot 10 carries a name and a number in a table, so it is decoded and noted as name|slot, for
  // example Bench7|5. An unreadable table makes the handler fail with lastSlot already set but
  // lastPayload unchanged.
  if (Slot == 10) {
    StreamRequest request;
    if (!ControlChannel::ReadStreamTable(payload, length, &request)) return false;
    lastPayload =
        std::string(request.name, request.nameLength) + "|" + std::to_string(request.slot);
  } else {
    lastPayload.assign(reinterpret_cast<const char*>(payload), length);
  }
  if (Slot == 13) {
    for (uint32_t i = 0; i < kStreamStatusSize; ++i) result[i] = static_cast<uint8_t>(i + 1);
  } else {
    result[0] = answerByte;
  }
  return true;
}

// Handler indexes start at 0 while slot numbers start at 3: index 0 gets linkHandler<3> and index
// 7 gets linkHandler<10>.
template <int... Slots>
ControlHostCallbacks linkHandlers(std::integer_sequence<int, Slots...>) {
  ControlHostCallbacks callbacks;
  ((callbacks.handlers[Slots] = &linkHandler<Slots + 3>), ...);
  return callbacks;
}

// The host's transport: straight into the host end, with the stream status
// reply cut to `statusReplyLength` payload bytes when asked.
uint32_t linkTransport(const void* request, uint32_t length, void* reply, uint32_t capacity) {
  ++linkCalls;
  const uint32_t answered = hostEnd->HandleMessage(request, length, reply, capacity);
  const ControlMessage message = ControlChannel::ParseMessage(reply, answered);
  if (message.payload == nullptr || message.command != 10004 ||
      statusReplyLength == kStreamStatusSize) {
    return answered;
  }
  // The payload is copied out first because the new message is written into the same reply buffer
  // it came from.
  std::vector<uint8_t> payload(message.payload, message.payload + statusReplyLength);
  return ControlChannel::BuildMessage(message.channel, message.sequence, true, message.command,
                                      payload.data(), statusReplyLength,
                                      static_cast<uint8_t*>(reply), capacity, nullptr);
}

// The four bytes of `value` as they lie in memory; 300 gives 2C 01 00 00 on a little-endian
// machine.
std::string word(uint32_t value) { return std::string(reinterpret_cast<char*>(&value), 4); }

// One sender call with what the host must see: the handler slot it must reach and the exact
// payload. `takesSession` says whether the call uses the session it is given, and so whether that
// session must end up marked.
struct Sender {
  const char* name;
  std::function<bool(KzSession*)> send;
  int slot;
  std::string payload;
  bool takesSession;
};

// Payloads that hold zero bytes are built with an explicit length, since a string made from a
// plain literal would stop at the first zero. Flags travel as one byte, except in 10003, where the
// flag fills a four-byte word after the first.
std::vector<Sender> allSenders() {
  return {
      {"10", [](KzSession* s) { return KzSendControl10(s, true); }, 3, "\x01", true},
      {"20", [](KzSession*) { return KzSendControl20(false); }, 4, std::string(1, '\0'), false},
      {"30", [](KzSession*) { return KzSendControl30(true); }, 5, "\x01", false},
      {"40", [](KzSession* s) { return KzSendControl40(s, 300); }, 6, word(300), true},
      {"50", [](KzSession*) { return KzSendControl50(2, 9, 3); }, 7, word(2) + word(9) + word(3),
       false},
      {"60", [](KzSession*) { return KzSendControl60(4); }, 8, word(4), false},
      {"70", [](KzSession* s) { return KzSendControl70(s, 0xFFFFFFFF); }, 9, word(0xFFFFFFFF),
       true},
      {"10001", [](KzSession*) { return KzSendControl10001("Bench7", 6, 5); }, 10, "Bench7|5",
       false},
      {"10002", [](KzSession*) { return KzSendControl10002(); }, 11, std::string(1, '\0'), false},
      {"10003", [](KzSession*) { return KzSendControl10003(3, true); }, 12,
       word(3) + std::string("\x01\0\0\0", 4), false},
      {"10004", [](KzSession*) { return KzSendControl10004() != nullptr; }, 13,
       std::string(1, '\0'), false},
      {"10006", [](KzSession*) { return KzSendControl10006(1); }, 14, word(1), false},
      {"10007", [](KzSession*) { return KzSendControl10007(1); }, 15, word(1), false},
  };
}

class KzHostControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ControlChannel::ResetVersionsForTesting();
    KzEnableControl(false);
    lastSlot = -1;
    lastPayload.clear();
    answerByte = 1;
    statusReplyLength = kStreamStatusSize;
    linkCalls = 0;
    host_.SetHostCallbacks(linkHandlers(std::make_integer_sequence<int, kControlCommandCount>()));
    hostEnd = &host_;
  }
  void TearDown() override {
    KzEnableControl(false);
    // Cleared after the link is disabled, since linkTransport uses hostEnd without a null check.
    hostEnd = nullptr;
    ControlChannel::ResetVersionsForTesting();
  }

  // Gives the link the host's transport.
  static bool connectLink() {
    ControlHostCallbacks callbacks;
    callbacks.transport = linkTransport;
    return SetControlLinkCallbacks(callbacks);
  }

  ControlChannel host_;
};

TEST_F(KzHostControlTest, EverySenderFailsWithoutALinkAndWithTheBuiltInTransport) {
  // With no link at all the three queries answer true; they turn false below, once a handshake has
  // found no host.
  EXPECT_TRUE(KzIsControlCompatible());
  EXPECT_TRUE(KzIsHostAvailable());
  EXPECT_TRUE(KzIsHostReady());
  EXPECT_FALSE(connectLink());
  for (const Sender& sender : allSenders()) {
    SCOPED_TRACE(sender.name);
    EXPECT_FALSE(sender.send(nullptr));
  }

  // A new link keeps the transport that answers nothing: its handshake
  // finds no host and no command gets through.
  EXPECT_TRUE(KzEnableControl(true));
  EXPECT_FALSE(KzIsControlCompatible());
  EXPECT_FALSE(KzIsHostAvailable());
  EXPECT_FALSE(KzIsHostReady());
  EXPECT_EQ(ControlChannel::GetHostStatus(), 1u);
  for (const Sender& sender : allSenders()) {
    SCOPED_TRACE(sender.name);
    EXPECT_FALSE(sender.send(nullptr));
  }
  EXPECT_EQ(lastSlot, -1);
}

TEST_F(KzHostControlTest, AConnectedLinkSendsEveryCommandAndStopsWhenDisabled) {
  ASSERT_TRUE(KzEnableControl(true));
  // The order matters: a transport is accepted only by an enabled link, so the first handshake
  // still runs over the built-in one that answers nothing.
  ASSERT_TRUE(connectLink());
  // Enabling again shakes hands over the host's transport.
  ASSERT_TRUE(KzEnableControl(true));
  EXPECT_TRUE(KzIsControlCompatible());
  EXPECT_TRUE(KzIsHostAvailable());
  EXPECT_TRUE(KzIsHostReady());

  for (const Sender& sender : allSenders()) {
    SCOPED_TRACE(sender.name);
    lastSlot = -1;
    EXPECT_TRUE(sender.send(nullptr));
    EXPECT_EQ(lastSlot, sender.slot);
    EXPECT_EQ(lastPayload, sender.payload);
  }
  const auto* status = static_cast<const uint8_t*>(KzSendControl10004());
  ASSERT_NE(status, nullptr);
  for (uint32_t i = 0; i < kStreamStatusSize; ++i) EXPECT_EQ(status[i], i + 1);

  // A host that answers 0 has refused.
  answerByte = 0;
  for (const Sender& sender : allSenders()) {
    // Slot 13 writes its record whatever answerByte says, so it cannot refuse this way.
    if (sender.slot == 13) continue;
    SCOPED_TRACE(sender.name);
    EXPECT_FALSE(sender.send(nullptr));
  }

  // Once disabled, nothing is sent any more.
  answerByte = 1;
  EXPECT_TRUE(KzEnableControl(false));
  const int calls = linkCalls;
  for (const Sender& sender : allSenders()) {
    SCOPED_TRACE(sender.name);
    EXPECT_FALSE(sender.send(nullptr));
  }
  EXPECT_EQ(linkCalls, calls);
  EXPECT_TRUE(KzIsHostReady());
}

TEST_F(KzHostControlTest, TheStreamStatusMustBeExactlyItsRecord) {
  // There is no second enable here: commands pass as soon as the transport is set.
  ASSERT_TRUE(KzEnableControl(true));
  ASSERT_TRUE(connectLink());
  for (uint32_t length : {27u, 29u, 1u}) {
    SCOPED_TRACE(length);
    statusReplyLength = length;
    EXPECT_EQ(KzSendControl10004(), nullptr);
    // The handler ran, so the null result comes from the length of the reply and not from a lost
    // request.
    EXPECT_EQ(lastSlot, 13);
  }
  statusReplyLength = kStreamStatusSize;
  EXPECT_NE(KzSendControl10004(), nullptr);
  // A name pointer of none with a length never leaves the library.
  const int calls = linkCalls;
  EXPECT_FALSE(KzSendControl10001(nullptr, 4, 1));
  EXPECT_EQ(linkCalls, calls);
  // With length 0 a null name is accepted; the host reads an empty name and slot 0.
  EXPECT_TRUE(KzSendControl10001(nullptr, 0, 0));
  EXPECT_EQ(lastPayload, "|0");
}

TEST_F(KzHostControlTest, SendersThatChangeTheContainerMarkTheirSessionForAFullReload) {
  const std::string capture = kz_test::StandardCapture();
  ASSERT_TRUE(KzEnableControl(true));
  ASSERT_TRUE(connectLink());
  for (const Sender& sender : allSenders()) {
    SCOPED_TRACE(sender.name);
    // A fresh session per sender keeps the marks of one row from showing up in the next.
    KzSession* session =
        KzCreateSessionFromBuffer(capture.data(), static_cast<uint32_t>(capture.size()));
    ASSERT_NE(session, nullptr);
    static std::vector<uint32_t> notified;
    notified.clear();
    KzSetNotifyCallback(
        session, [](void*, uint32_t code) { notified.push_back(code); }, nullptr);
    EXPECT_TRUE(sender.send(session));
    EXPECT_EQ(session->fullReloadRequested, sender.takesSession);
    EXPECT_EQ(session->invalidated, sender.takesSession);
    // A session that is used gets exactly one notification, with code 1; the others get none.
    EXPECT_EQ(notified, sender.takesSession ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
    KzDestroySession(session);
  }
  // Without a link the session is left as it is.
  KzEnableControl(false);
  KzSession* session =
      KzCreateSessionFromBuffer(capture.data(), static_cast<uint32_t>(capture.size()));
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(KzSendControl40(session, 8));
  EXPECT_FALSE(session->invalidated);
  KzDestroySession(session);
}

}  // namespace
}  // namespace LibKZ::host_link_test
