// libwslay is loaded on first use only, and its table drives a real client
// context: frames go out masked, and a message past the receive bound is
// refused with close 1009.
#include "platform/wslay_library.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace ZVT::platform {
namespace {

// The kernel lists each mapped file here by its path, so this sees the library whichever code
// loaded it.
bool libwslayMapped() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str().find("libwslay") != std::string::npos;
}

// The "threadsafe" style runs the test binary anew for the child. A plain fork would inherit a
// library that an earlier test had already mapped. The child reports through its exit code alone,
// and `_Exit` skips the exit handlers.
TEST(WslayLibraryDeathTest, FreshProcessMapsItOnlyOnFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = !isWslayLibraryLoaded() && !libwslayMapped();
        const WslayLibrary* wslay = getWslayLibrary();
        ok = ok && wslay != nullptr && getWslayLibraryError().empty();
        ok = ok && isWslayLibraryLoaded() && libwslayMapped() && getWslayLibrary() == wslay;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A client context over two byte strings: what it sends, what it reads.
struct Wire {
  std::string out;
  std::string in;
  size_t inOffset = 0;
  std::string lastMessage;
  int lastOpcode = -1;

  // Takes all it is offered, so the library is never left with a partly written frame.
  static ssize_t send(wslay_event_context_ptr, const uint8_t* data, size_t length, int,
                      void* self) {
    static_cast<Wire*>(self)->out.append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }
  static ssize_t recv(wslay_event_context_ptr ctx, uint8_t* buffer, size_t length, int,
                      void* self) {
    Wire& wire = *static_cast<Wire*>(self);
    // At the end of the input the read reports "would block" instead of a failure, which lets
    // event_recv return 0 once it has used up what was there.
    if (wire.inOffset == wire.in.size()) {
      getWslayLibrary()->event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    // Hands over no more than the buffer holds; the offset makes the next call go on from there.
    const size_t n = std::min(length, wire.in.size() - wire.inOffset);
    wire.in.copy(reinterpret_cast<char*>(buffer), n, wire.inOffset);
    wire.inOffset += n;
    return static_cast<ssize_t>(n);
  }
  // For a 4-byte mask this gives 0xA5, 0xA6, 0xA7, 0xA8. None is zero, so masked bytes differ from
  // the plain ones.
  static int mask(wslay_event_context_ptr, uint8_t* buffer, size_t length, void*) {
    for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(0xA5 + i);
    return 0;
  }
  // Called for a close as well as for data, as the last test relies on. The payload is copied
  // because the library's buffer is not to be used after the callback.
  static void message(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* self) {
    Wire& wire = *static_cast<Wire*>(self);
    wire.lastOpcode = arg->opcode;
    wire.lastMessage.assign(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
  }
};

class WslayContext : public ::testing::Test {
 protected:
  void SetUp() override {
    wslay_ = getWslayLibrary();
    ASSERT_NE(wslay_, nullptr) << getWslayLibraryError();
    // The null entries are the hooks for single frames; only whole messages are of interest here.
    // `wire_` is passed as the user data and comes back as `self` in each callback.
    const wslay_event_callbacks callbacks = {&Wire::recv, &Wire::send, &Wire::mask,   nullptr,
                                             nullptr,     nullptr,     &Wire::message};
    ASSERT_EQ(wslay_->event_context_client_init(&context_, &callbacks, &wire_), 0);
  }
  void TearDown() override {
    // The context is still null when SetUp stopped early, and then the table may be null too.
    if (context_ != nullptr) wslay_->event_context_free(context_);
  }

  const WslayLibrary* wslay_ = nullptr;
  wslay_event_context_ptr context_ = nullptr;
  Wire wire_;
};

TEST_F(WslayContext, ClientFramesAreMaskedAndServerFramesDelivered) {
  const std::string text = "0123456789";
  wslay_event_msg message = {WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(text.data()),
                             text.size()};
  ASSERT_EQ(wslay_->event_queue_msg(context_, &message), 0);
  EXPECT_EQ(wslay_->event_get_queued_msg_count(context_), 1u);
  ASSERT_TRUE(wslay_->event_want_write(context_));
  ASSERT_EQ(wslay_->event_send(context_), 0);
  // FIN and text, mask bit and length 10, the 4 mask bytes, the masked text.
  ASSERT_EQ(wire_.out.size(), 2u + 4u + text.size());
  EXPECT_EQ(static_cast<uint8_t>(wire_.out[0]), 0x81);
  EXPECT_EQ(static_cast<uint8_t>(wire_.out[1]), 0x80 | 10);
  // The text starts at byte 6, after 2 header and 4 mask bytes. The first character, '0' (0x30),
  // goes out as 0x30 ^ 0xA5 = 0x95.
  for (size_t i = 0; i < text.size(); ++i)
    EXPECT_EQ(static_cast<uint8_t>(wire_.out[6 + i]),
              static_cast<uint8_t>(text[i]) ^ static_cast<uint8_t>(wire_.out[2 + i % 4]));

  // An unmasked binary frame from the server.
  wire_.in = std::string(
      "\x82\x03"
      "abc",
      5);
  ASSERT_TRUE(wslay_->event_want_read(context_));
  ASSERT_EQ(wslay_->event_recv(context_), 0);
  EXPECT_EQ(wire_.lastOpcode, WSLAY_BINARY_FRAME);
  EXPECT_EQ(wire_.lastMessage, "abc");
}

TEST_F(WslayContext, MessagePastTheBoundQueuesClose1009AndStopsReading) {
  // The bound must be set before the frame is read: its length, 0x00c8 or 200, is then over the
  // limit of 100.
  wslay_->event_config_set_max_recv_msg_length(context_, 100);
  // A 200-byte binary frame: 126 and a 16-bit length.
  wire_.in = std::string("\x82\x7e\x00\xc8", 4) + std::string(200, 'x');
  ASSERT_EQ(wslay_->event_recv(context_), 0);
  EXPECT_EQ(wire_.lastOpcode, -1) << "nothing delivered";
  ASSERT_TRUE(wslay_->event_want_write(context_));
  ASSERT_EQ(wslay_->event_send(context_), 0);
  // Two header bytes, four mask bytes and the two bytes of the close code, which a reason may
  // follow.
  ASSERT_GE(wire_.out.size(), 2u + 4u + 2u);
  EXPECT_EQ(static_cast<uint8_t>(wire_.out[0]), 0x88) << "a close frame";
  const int code =
      ((static_cast<uint8_t>(wire_.out[6]) ^ static_cast<uint8_t>(wire_.out[2])) << 8) |
      (static_cast<uint8_t>(wire_.out[7]) ^ static_cast<uint8_t>(wire_.out[3]));
  // The code is sent high byte first and masked: unmasked, 0x03 and 0xf1 give 3 * 256 + 241 =
  // 1009.
  EXPECT_EQ(code, 1009);
  EXPECT_EQ(wslay_->event_get_read_enabled(context_), 0);
  EXPECT_EQ(wslay_->event_get_close_received(context_), 0) << "no close came from the peer";
  EXPECT_NE(wslay_->event_get_close_sent(context_), 0);
}

TEST_F(WslayContext, PeersCloseStopsReadingWithTheCloseReceived) {
  // A close with code 1000, then our echo of it.
  wire_.in = std::string("\x88\x02\x03\xe8", 4);
  // 0x03e8 is 1000. Reading the close also makes the library queue its answer, so the send below
  // has a frame to write though the test queued none.
  ASSERT_EQ(wslay_->event_recv(context_), 0);
  EXPECT_EQ(wire_.lastOpcode, WSLAY_CONNECTION_CLOSE);
  EXPECT_EQ(wslay_->event_get_read_enabled(context_), 0);
  EXPECT_NE(wslay_->event_get_close_received(context_), 0);
  ASSERT_EQ(wslay_->event_send(context_), 0);
  EXPECT_EQ(static_cast<uint8_t>(wire_.out[0]), 0x88) << "the close is echoed";
}

}  // namespace
}  // namespace ZVT::platform
