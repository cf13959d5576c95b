/*
 * Drives the pacer on a simulated clock against a fake connection that notes which packet numbers
 * reach the tracker. Scripts cover the broad behaviours as lists of steps, and fixture tests
 * follow with exact arithmetic for refill, queue bound, number ranges, node reuse and errors. Both
 * build on PacedWorld, whose clock moves only when a test moves it, so token counts come out
 * exact. The last test checks that a rate set on the transport engine reaches the connection
 * attached to it.
 */
#include "net/http/transport/ack_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/http/transport/quic_tunables.h"
#include "net/http/transport/zvt_curl.h"
#include "net/http/transport/zvt_curl_host_test_util.h"

namespace ZVT::Quic {
namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kSecond = 1000 * kMs;

// A connection's acknowledgement side: what reached the tracker, its
// ack-eliciting count (reset by each immediate ACK) and its RTTs.
class TestConnection final : public IAckPacerHost {
 public:
  int recordPacket(const ReceivedPacket& packet) override {
    // The next failures calls are refused and record nothing, so a test can fail one chosen entry
    // and let the retry succeed.
    if (failures > 0) {
      --failures;
      return -203;
    }
    recorded.push_back(packet.packetNumber);
    return 0;
  }
  uint64_t countAckElicitingPacket() override { return ++ackEliciting; }
  uint64_t getAckThreshold() const override { return threshold; }
  void requestImmediateAck() override {
    ++immediateAcks;
    ackEliciting = 0;
  }
  int64_t getSmoothedRtt() const override { return smoothedRtt; }
  uint64_t getInitialRtt() const override { return initialRtt; }

  bool wasRecorded(int64_t number) const {
    return std::find(recorded.begin(), recorded.end(), number) != recorded.end();
  }

  std::vector<int64_t> recorded;
  int failures = 0;
  uint64_t ackEliciting = 0;
  uint64_t threshold = 2;
  int immediateAcks = 0;
  // Without a sample the pacer falls back on initialRtt, so a test that leaves both alone gets its
  // queue bound from 333 ms.
  int64_t smoothedRtt = -1;
  uint64_t initialRtt = 333 * kMs;
};

// Changes the shared switch for one scope and puts back the value it found, so tests do not affect
// each other. Scopes can nest, as destructors run in reverse order.
class ScopedAckPaceEnabled {
 public:
  explicit ScopedAckPaceEnabled(bool enabled) : saved_(getAckPaceEnabled()) {
    setAckPaceEnabled(enabled);
  }
  ~ScopedAckPaceEnabled() { setAckPaceEnabled(saved_); }
  ScopedAckPaceEnabled(const ScopedAckPaceEnabled&) = delete;
  ScopedAckPaceEnabled& operator=(const ScopedAckPaceEnabled&) = delete;

 private:
  bool saved_;
};

std::vector<int64_t> numbersBelow(int64_t end) {
  std::vector<int64_t> numbers;
  for (int64_t n = 0; n < end; ++n) numbers.push_back(n);
  return numbers;
}

// A connection with its pacing side, on a test clock that starts at 1 s (0
// would read as "never refilled"), with the pacer switched on.
class PacedWorld {
 protected:
  ReceivedPacket packet(uint64_t size, bool ackEliciting = false, uint8_t ecn = 0) {
    ReceivedPacket p;
    // Each packet made uses up a number, also one that is dropped later, so numbers tell the order
    // of arrival.
    p.packetNumber = nextNumber_++;
    p.size = size;
    p.ackEliciting = ackEliciting;
    p.info.ecn = ecn;
    p.receiveTimestamp = now_;
    return p;
  }
  void receive(uint64_t count, uint64_t size, bool ackEliciting = false) {
    for (uint64_t i = 0; i < count; ++i) {
      // A failed ASSERT leaves only this helper; the calling test goes on.
      ASSERT_EQ(paced_.onPacketReceived(packet(size, ackEliciting), now_), 0);
    }
  }
  // The test must have set a non-zero rate before, since that is what makes the pacer; the
  // reference is invalid without one.
  AckPacer& pacer() {
    EXPECT_NE(paced_.pacer(), nullptr);
    return *paced_.pacer();
  }

  ScopedAckPaceEnabled enabled_{true};
  // Declared before paced_, which keeps a reference to it and so has to be destroyed first.
  TestConnection connection_;
  AckPacedConnection paced_{connection_};
  uint64_t now_ = kSecond;
  int64_t nextNumber_ = 0;
};

class AckPacerTest : public ::testing::Test, protected PacedWorld {};

// --- The behaviours as scripts -----------------------------------------------------

struct Expect {
  // A field left unset is not checked. The scripts name fields with designated initializers, which
  // must follow the order of declaration here.
  std::optional<bool> hasPacer = std::nullopt;
  std::optional<uint64_t> tokens = std::nullopt;
  std::optional<uint64_t> queuedBytes = std::nullopt;
  std::optional<uint64_t> queueLength = std::nullopt;
  std::optional<uint64_t> dropped = std::nullopt;
  std::optional<uint64_t> recorded = std::nullopt;
  std::optional<uint64_t> bound = std::nullopt;
  std::optional<int64_t> neverRecorded = std::nullopt;
};

// The meaning of value depends on kind: bytes per second for kRate, packet size for kReceive,
// nanoseconds for kAdvance and kRtt. Only kReceive uses count and only kCheck uses expect.
struct Step {
  enum Kind { kRate, kReceive, kAdvance, kRelease, kRtt, kCheck } kind;
  uint64_t value = 0;
  uint64_t count = 0;
  Expect expect = {};
};

Step rate(uint64_t bytesPerSecond) { return {Step::kRate, bytesPerSecond}; }
// The order turns round here: scripts write the count first, while Step stores the size in value,
// ahead of count.
Step receive(uint64_t count, uint64_t size) { return {Step::kReceive, size, count}; }
Step advance(uint64_t nanos) { return {Step::kAdvance, nanos}; }
Step release() { return {Step::kRelease}; }
Step smoothedRtt(uint64_t nanos) { return {Step::kRtt, nanos}; }
Step check(Expect expect) { return {Step::kCheck, 0, 0, expect}; }

struct Script {
  std::string name;
  bool enabled;
  std::vector<Step> steps;
};

class ScriptRun : public PacedWorld {
 public:
  void run(const Script& script) {
    // Lies over the switch that PacedWorld has already turned on, so a script can run with pacing
    // off.
    const ScopedAckPaceEnabled enabled(script.enabled);
    int checks = 0;
    for (const Step& step : script.steps) {
      switch (step.kind) {
        case Step::kRate:
          ASSERT_EQ(paced_.setAckPaceRate(step.value), 0);
          break;
        case Step::kReceive:
          receive(step.count, step.value);
          break;
        case Step::kAdvance:
          now_ += step.value;
          break;
        case Step::kRelease:
          ASSERT_EQ(paced_.release(now_), 0);
          break;
        case Step::kRtt:
          connection_.smoothedRtt = static_cast<int64_t>(step.value);
          break;
        case Step::kCheck:
          // Checks are numbered from 1 within a script, so that a failure names the step as well
          // as the script.
          verify(step.expect, "check " + std::to_string(++checks));
          break;
      }
    }
  }

 private:
  void verify(const Expect& e, const std::string& where) {
    SCOPED_TRACE(where);
    AckPacer* pacer = paced_.pacer();
    if (e.hasPacer) {
      EXPECT_EQ(pacer != nullptr, *e.hasPacer);
    }
    // Works without a pacer too, giving zeros, so a script with pacing off can still check these
    // counters.
    const AckPacerInfo info = paced_.getInfo(kAckPacerInfoQueue);
    if (e.tokens) {
      // Token count, queue length and bound are read from the pacer itself, so a script that
      // checks them needs one.
      ASSERT_NE(pacer, nullptr);
      EXPECT_EQ(pacer->getTokens(), *e.tokens);
    }
    if (e.queuedBytes) {
      EXPECT_EQ(info.queuedBytes, *e.queuedBytes);
    }
    if (e.queueLength) {
      ASSERT_NE(pacer, nullptr);
      EXPECT_EQ(pacer->getQueueLength(), *e.queueLength);
    }
    if (e.dropped) {
      EXPECT_EQ(info.stats.dropped, *e.dropped);
    }
    if (e.recorded) {
      EXPECT_EQ(connection_.recorded.size(), *e.recorded);
    }
    if (e.bound) {
      ASSERT_NE(pacer, nullptr);
      EXPECT_EQ(pacer->getQueueBound(), *e.bound);
    }
    if (e.neverRecorded) {
      EXPECT_FALSE(connection_.wasRecorded(*e.neverRecorded));
    }
  }
};

TEST(AckPacerScripts, Behaviours) {
  // Bursts are 100 ms of the rate and bounds four times the RTT's bytes, with an RTT of at least
  // 50 ms. In the script on dropped packets, 301 packets of 1000 bytes split into 100 that pass,
  // 200 that queue and number 300, which is dropped. After 10 s the first release earns one burst
  // and enters 100; the second, at the same time, earns nothing. Rate 0 then lets the next packet
  // drain the last 100 and pass itself: 100 + 100 + 100 + 1 = 301.
  const Script scripts[] = {
      {"a first rate of 1 MB/s gives a full 100 ms bucket",
       true,
       {rate(1000000), check({.hasPacer = true, .tokens = 100000, .queueLength = 0})}},
      {"a lower rate clips the tokens to its burst",
       true,
       {rate(1000000), rate(400000), check({.tokens = 40000})}},
      {"a higher rate adds no tokens",
       true,
       {rate(1000000), receive(40, 1000), check({.tokens = 60000}), rate(2000000),
        check({.tokens = 60000, .recorded = 40})}},
      {"at 20 ms RTT the queue holds 200000 bytes and drops the next packet",
       true,
       {smoothedRtt(20 * kMs), rate(1000000), receive(100, 1000),
        check({.tokens = 0, .queueLength = 0, .recorded = 100}), receive(201, 1000),
        check({.queuedBytes = 200000,
               .queueLength = 200,
               .dropped = 1,
               .recorded = 100,
               .bound = 200000})}},
      {"a dropped packet is never acknowledged",
       true,
       {smoothedRtt(20 * kMs), rate(1000000), receive(301, 1000), advance(10 * kSecond), release(),
        release(), rate(0), receive(1, 1000),
        check({.queueLength = 0, .dropped = 1, .recorded = 301, .neverRecorded = 300})}},
      {"idle time refills at most one burst",
       true,
       {rate(1000000), receive(100, 1000), check({.tokens = 0}), advance(10 * kSecond), release(),
        check({.tokens = 100000})}},
      {"rate 0 keeps the queue until the next packet, which drains it",
       true,
       {rate(1000000), receive(150, 1000), check({.queueLength = 50, .recorded = 100}), rate(0),
        check({.queueLength = 50, .recorded = 100}), receive(1, 1000),
        check({.queuedBytes = 0, .queueLength = 0, .recorded = 151})}},
      {"switched off, no pacer is made and every packet is acknowledged",
       false,
       {rate(1000000), receive(300, 1000),
        check({.hasPacer = false, .queuedBytes = 0, .dropped = 0, .recorded = 300})}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    // Each script gets a new world, so neither clock, packet numbers nor tokens carry over.
    ScriptRun().run(script);
  }
}

// --- Refill ------------------------------------------------------------------------

TEST_F(AckPacerTest, SlowRatePolledOftenStillEarnsBytes) {
  // 1000 B/s: a byte every millisecond, polled every half millisecond.
  ASSERT_EQ(paced_.setAckPaceRate(1000), 0);
  ASSERT_EQ(pacer().getTokens(), 100u);
  // The initial RTT of 333 ms allows 4 x 333 = 1332 queued bytes, so the packet is queued and not
  // dropped.
  receive(1, 1200);
  ASSERT_EQ(pacer().getQueueLength(), 1u);
  const uint64_t start = now_;
  // The limit of 2 s ends the loop if the polls never earn enough; the assertion after it then
  // fails instead of the test hanging.
  while (connection_.recorded.empty() && now_ - start < 2 * kSecond) {
    now_ += kMs / 2;
    // Every other poll finds only half a byte and must leave the refill time alone, so that the
    // following one finds a whole byte.
    ASSERT_EQ(paced_.release(now_), 0);
  }
  ASSERT_EQ(connection_.recorded.size(), 1u);
  // 1100 more bytes at 1000 B/s.
  EXPECT_EQ(now_ - start, 1100 * kMs);
}

TEST_F(AckPacerTest, FractionsOfAByteCarryOver) {
  // 1.5 bytes per millisecond: counting whole bytes per release would earn
  // only one.
  connection_.smoothedRtt = static_cast<int64_t>(kSecond);
  // The RTT of 1 s set above is needed: the bound is 4 x 1500 = 6000 bytes, while the initial 333
  // ms would allow just 1996 and drop the 2000-byte packet.
  ASSERT_EQ(paced_.setAckPaceRate(1500), 0);
  ASSERT_EQ(pacer().getTokens(), 150u);
  receive(1, 2000);
  ASSERT_EQ(pacer().getQueueLength(), 1u);
  const uint64_t start = now_;
  while (connection_.recorded.empty() && now_ - start < 3 * kSecond) {
    now_ += kMs;
    ASSERT_EQ(paced_.release(now_), 0);
  }
  ASSERT_EQ(connection_.recorded.size(), 1u);
  // 1850 bytes at 1500 B/s: 1.234 s.
  EXPECT_GE(now_ - start, 1233 * kMs);
  // The exact wait is 1233.3 ms, and with a poll each millisecond the release falls on the next
  // whole one. The range leaves a millisecond for rounding.
  EXPECT_LE(now_ - start, 1235 * kMs);
}

TEST_F(AckPacerTest, PacketLargerThanTheBurstWaitsForItsOwnSize) {
  // 100 B/s gives a 10-byte bucket; the queued head may fill it to its size.
  ASSERT_EQ(paced_.setAckPaceRate(100), 0);
  connection_.smoothedRtt = static_cast<int64_t>(10 * kSecond);
  // The 10 tokens do not cover 50 bytes, so the packet is queued. It meets a full bucket, which
  // starts the refill clock at this moment.
  receive(1, 50);
  now_ += 100 * kMs;
  ASSERT_EQ(paced_.release(now_), 0);
  // The first 100 ms raise the tokens from 10 to 20, already above the burst but still short of
  // 50.
  ASSERT_TRUE(connection_.recorded.empty());
  // Three more steps give 30, 40 and 50 tokens; the third pays for the packet exactly and leaves
  // none. The limit of five keeps a bucket stuck at its burst from looping on.
  for (int i = 0; i < 5 && connection_.recorded.empty(); ++i) {
    now_ += 100 * kMs;
    ASSERT_EQ(paced_.release(now_), 0);
  }
  EXPECT_EQ(connection_.recorded.size(), 1u);
  EXPECT_EQ(pacer().getTokens(), 0u);
}

TEST_F(AckPacerTest, VeryHighRatesDoNotWrapTheBucketOrTheBound) {
  // 1 TB/s x 100 ms and x 50 ms overflow 64 bits before the division.
  ASSERT_EQ(paced_.setAckPaceRate(1000000000000ull), 0);
  EXPECT_EQ(pacer().getBurst(), 100000000000ull);
  connection_.smoothedRtt = static_cast<int64_t>(20 * kMs);
  // Spend the bucket in one packet; the next one is queued under the bound.
  receive(1, 100000000000ull);
  receive(1, 1000);
  // The clock has not moved since the bucket was emptied, so there are no tokens for the second
  // packet.
  EXPECT_EQ(pacer().getQueueLength(), 1u);
  // The 20 ms RTT is raised to the 50 ms floor: 50000000000 bytes, times 4.
  EXPECT_EQ(pacer().getQueueBound(), 200000000000ull);
}

// --- Queue -------------------------------------------------------------------------

TEST_F(AckPacerTest, TheBoundFollowsTheSmoothedRtt) {
  ASSERT_EQ(paced_.setAckPaceRate(1000000), 0);
  // Empties the bucket, so the packets below reach the queue; the bound is computed only for
  // packets that get that far.
  receive(100, 1000);
  // No sample: the initial 333 ms.
  receive(1, 1000);
  // 1000000 B/s over 333 ms is 333000 bytes, times 4.
  EXPECT_EQ(pacer().getQueueBound(), 1332000u);
  connection_.smoothedRtt = static_cast<int64_t>(100 * kMs);
  receive(1, 1000);
  // The new RTT differs from the cached key, so the next queued packet brings a new bound: 100000
  // x 4.
  EXPECT_EQ(pacer().getQueueBound(), 400000u);
  connection_.smoothedRtt = static_cast<int64_t>(5 * kMs);
  receive(1, 1000);
  // 5 ms lies under the 50 ms floor, so the bound is 50000 x 4 and not 20000.
  EXPECT_EQ(pacer().getQueueBound(), 200000u);
}

TEST_F(AckPacerTest, ReleasedPacketsKeepTheirOrderAndDetails) {
  ASSERT_EQ(paced_.setAckPaceRate(1000000), 0);
  receive(100, 1000);
  // The bucket is empty and the clock stands still, so all ten are queued at 1 s.
  receive(10, 1000);
  now_ += 5 * kMs;  // 5000 bytes
  ASSERT_EQ(paced_.release(now_), 0);
  // Numbers 0 to 99 passed at once and 100 to 104 were paid for by the 5000 bytes, in order of
  // arrival.
  EXPECT_EQ(connection_.recorded, numbersBelow(105));
  const AckPacerInfo info = paced_.getInfo(kAckPacerInfoQueue);
  EXPECT_EQ(info.stats.passedImmediately, 100u);
  EXPECT_EQ(info.stats.queued, 10u);
  EXPECT_EQ(info.stats.lastQueueTime, kSecond);
  // 100 admitted while pacing and 5 from the queue, each 5 ms late.
  EXPECT_EQ(info.released, 105u);
  EXPECT_EQ(info.queueDelaySum, 5 * 5 * kMs);
  EXPECT_EQ(info.queuedBytes, 5000u);
  EXPECT_EQ(info.headSize, 1000);

  const AckPacerInfo stats = paced_.getInfo(kAckPacerInfoStats);
  EXPECT_EQ(stats.stats.queued, 10u);
  // This kind leaves the queue fields at their defaults, although packets were released and five
  // still wait.
  EXPECT_EQ(stats.released, 0u);
  EXPECT_EQ(stats.headSize, -1);
}

TEST_F(AckPacerTest, RecentNumbersMergeAndKeepTheHighest256Ranges) {
  ASSERT_EQ(paced_.setAckPaceRate(1000000), 0);
  receive(1, 100000);  // empties the bucket: everything after is queued
  nextNumber_ = 0;
  AckPacer& p = pacer();
  // Even numbers never adjoin, so each makes its own range. enqueue is called directly, so nothing
  // is released in between, and packets of one byte stay far below the bound.
  for (int64_t n = 0; n < 600; n += 2) {
    ASSERT_EQ(p.enqueue(ReceivedPacket{n, {}, false, now_, 1}, now_), kAckQueued);
  }
  ASSERT_EQ(p.getRecentRangeCount(), AckPacer::kMaxRecentRanges);
  // 300 single ranges: the lowest 44 gave way.
  EXPECT_EQ(p.getRecentRange(0).first, 88);
  EXPECT_FALSE(p.wasRecentlyQueued(86));
  EXPECT_TRUE(p.wasRecentlyQueued(88));
  EXPECT_FALSE(p.wasRecentlyQueued(89));

  // 89 joins 88 and 90 into one range.
  ASSERT_EQ(p.enqueue(ReceivedPacket{89, {}, false, now_, 1}, now_), kAckQueued);
  // Two ranges and the new number became one range, which frees a slot.
  EXPECT_EQ(p.getRecentRangeCount(), AckPacer::kMaxRecentRanges - 1);
  EXPECT_EQ(p.getRecentRange(0).first, 88);
  EXPECT_EQ(p.getRecentRange(0).last, 90);
  // 599 extends the top range; a repeat changes nothing.
  ASSERT_EQ(p.enqueue(ReceivedPacket{599, {}, false, now_, 1}, now_), kAckQueued);
  ASSERT_EQ(p.enqueue(ReceivedPacket{599, {}, false, now_, 1}, now_), kAckQueued);
  EXPECT_EQ(p.getRecentRangeCount(), AckPacer::kMaxRecentRanges - 1);
  EXPECT_EQ(p.getRecentRange(p.getRecentRangeCount() - 1).first, 598);
  EXPECT_EQ(p.getRecentRange(p.getRecentRangeCount() - 1).last, 599);
  // 800 is a new range: 256 again. 1000 is the 257th, so the lowest goes.
  ASSERT_EQ(p.enqueue(ReceivedPacket{800, {}, false, now_, 1}, now_), kAckQueued);
  ASSERT_EQ(p.getRecentRangeCount(), AckPacer::kMaxRecentRanges);
  ASSERT_EQ(p.enqueue(ReceivedPacket{1000, {}, false, now_, 1}, now_), kAckQueued);
  EXPECT_EQ(p.getRecentRangeCount(), AckPacer::kMaxRecentRanges);
  // The range 88 to 90 was the lowest and went as a whole, so 92 is next.
  EXPECT_EQ(p.getRecentRange(0).first, 92);
  EXPECT_TRUE(p.wasRecentlyQueued(1000));
  // A number below every range is itself the lowest, and gives way at once.
  ASSERT_EQ(p.enqueue(ReceivedPacket{3, {}, false, now_, 1}, now_), kAckQueued);
  EXPECT_FALSE(p.wasRecentlyQueued(3));
  EXPECT_EQ(p.getRecentRange(0).first, 92);
  for (size_t i = 1; i < p.getRecentRangeCount(); ++i) {
    // The gap must be at least one missing number: ranges that touch should have been merged.
    EXPECT_GT(p.getRecentRange(i).first, p.getRecentRange(i - 1).last + 1) << i;
  }
}

TEST_F(AckPacerTest, NodesAreReusedAcrossRounds) {
  ASSERT_EQ(paced_.setAckPaceRate(1000000), 0);
  connection_.smoothedRtt = static_cast<int64_t>(kSecond);
  size_t blocksAfterFirstRound = 0;
  for (int round = 0; round < 20; ++round) {
    // A bucket's worth passes, as many again are queued, then all released.
    receive(200, 1000);
    ASSERT_EQ(pacer().getQueueLength(), 100u);
    // A whole second still earns only one burst, 100000 bytes, which is exactly what the 100
    // queued packets cost.
    now_ += kSecond;
    ASSERT_EQ(paced_.release(now_), 0);
    ASSERT_EQ(pacer().getQueueLength(), 0u);
    // The release above spent everything, so this second wait fills the bucket again and the next
    // round also starts with 100 packets passing.
    now_ += 200 * kMs;
    ASSERT_EQ(paced_.release(now_), 0);
    if (round == 0) blocksAfterFirstRound = pacer().getNodeBlockCount();
  }
  EXPECT_EQ(connection_.recorded.size(), 4000u);
  // 100 nodes at a time need a few 1024-byte blocks, and the same ones serve
  // every round.
  EXPECT_GT(blocksAfterFirstRound, 1u);
  // Growth here would mean that returned nodes are not taken before new ones are carved.
  EXPECT_EQ(pacer().getNodeBlockCount(), blocksAfterFirstRound);
}

TEST_F(AckPacerTest, TrackerErrorLeavesThePacketQueuedAndItsTokensUnspent) {
  ASSERT_EQ(paced_.setAckPaceRate(1000000), 0);
  receive(100, 1000);
  receive(3, 1000);
  // Earns 2000 bytes, enough for two of the three queued packets.
  now_ += 2 * kMs;
  connection_.failures = 1;
  EXPECT_EQ(paced_.release(now_), -203);
  EXPECT_EQ(pacer().getQueueLength(), 3u);
  // The first packet took 1000 of the 2000 tokens, was refused by the tracker and gave them back.
  EXPECT_EQ(pacer().getTokens(), 2000u);
  EXPECT_EQ(connection_.recorded.size(), 100u);
  ASSERT_EQ(paced_.release(now_), 0);
  // No time has passed, so the retry can only spend the same 2000 tokens: 100 and 101 are entered
  // and 102 stays.
  EXPECT_EQ(pacer().getQueueLength(), 1u);
  EXPECT_EQ(connection_.recorded, numbersBelow(102));
  // The error of a received packet's release is its error.
  connection_.failures = 1;
  // Earns the 1000 bytes for the waiting packet 102. Without them release would stop before it
  // reached the tracker, and no error would appear.
  now_ += kMs;
  EXPECT_EQ(paced_.onPacketReceived(packet(1000), now_), -203);
}

TEST_F(AckPacerTest, QueuedAckElicitingPacketsRequestImmediateAcks) {
  ASSERT_EQ(paced_.setAckPaceRate(1000000), 0);
  // Packets that pass at once do not go through the ack-eliciting count, so it is still 0 when the
  // queued ones are released.
  receive(100, 1000);
  // Four ack-eliciting (threshold 2), one not, one ack-eliciting with CE.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(paced_.onPacketReceived(packet(1000, true), now_), 0);
  ASSERT_EQ(paced_.onPacketReceived(packet(1000, false, kEcnCe), now_), 0);
  ASSERT_EQ(paced_.onPacketReceived(packet(1000, true, kEcnCe), now_), 0);
  ASSERT_EQ(pacer().getQueueLength(), 6u);
  // Earns 10000 bytes, more than the 6000 queued, so a single release enters all six.
  now_ += 10 * kMs;
  ASSERT_EQ(paced_.release(now_), 0);
  EXPECT_EQ(connection_.recorded.size(), 106u);
  // The four ack-eliciting packets count 1, 2, 1, 2 and give two ACKs, each resetting the count.
  // The CE packet that is not ack-eliciting gives none. The last one counts only 1, but its CE
  // mark asks for the third.
  EXPECT_EQ(connection_.immediateAcks, 3);
  EXPECT_EQ(connection_.ackEliciting, 0u);
}

// --- The connection's side ---------------------------------------------------------

TEST_F(AckPacerTest, WithoutAPacerEverythingPassesAndStatsAreZero) {
  // Rate 0 makes no pacer, even with the switch on.
  ASSERT_EQ(paced_.setAckPaceRate(0), 0);
  EXPECT_EQ(paced_.pacer(), nullptr);
  EXPECT_EQ(paced_.enqueue(packet(1000), now_), kAckRecordNow);
  EXPECT_EQ(paced_.release(now_), 0);
  ASSERT_EQ(paced_.onPacketReceived(packet(1000), now_), 0);
  // enqueue only decides and enters nothing, so packet 0 is missing and only packet 1, from
  // onPacketReceived, was recorded.
  EXPECT_EQ(connection_.recorded, (std::vector<int64_t>{1}));
  const AckPacerInfo info = paced_.getInfo(kAckPacerInfoQueue);
  EXPECT_EQ(info.stats.passedImmediately, 0u);
  EXPECT_EQ(info.released, 0u);
  EXPECT_EQ(info.headSize, -1);
}

TEST_F(AckPacerTest, SwitchReadAtEachRateChangeAndPacerKeptAtRateZero) {
  ASSERT_EQ(paced_.setAckPaceRate(1000000), 0);
  AckPacer* made = paced_.pacer();
  ASSERT_NE(made, nullptr);
  {
    const ScopedAckPaceEnabled off(false);
    // Reports success but changes nothing while the switch is off, so the pacer keeps its old
    // rate.
    ASSERT_EQ(paced_.setAckPaceRate(5000), 0);
    EXPECT_EQ(made->getRate(), 1000000u);
  }
  ASSERT_EQ(paced_.setAckPaceRate(0), 0);
  // The pacer is kept, so later rates act on the same object and its queue and counters live on.
  EXPECT_EQ(paced_.pacer(), made);
  EXPECT_EQ(made->getRate(), 0u);
  // At rate 0 packets pass without queuing and are not counted as paced.
  receive(3, 1000);
  EXPECT_EQ(connection_.recorded.size(), 3u);
  EXPECT_EQ(paced_.getInfo(kAckPacerInfoQueue).released, 0u);
  // Back from 0 the bucket is full again.
  ASSERT_EQ(paced_.setAckPaceRate(2000000), 0);
  // 100 ms at 2000000 B/s. Only a change from 0 fills the bucket; a raise from one non-zero rate
  // to another adds no tokens.
  EXPECT_EQ(made->getTokens(), 200000u);
}

// --- The transport's pacing rate -----------------------------------------------------

TEST(ZvtCurlAckPacing, RateIsKeptAndReachesThePacedConnection) {
  const ScopedAckPaceEnabled enabled(true);
  testing::CurlTestHost host(/*runNetworkThread=*/false);
  ZvtCurl& engine = host.engine();
  // No paced connection: the rate is only kept.
  engine.setAckPacingRate(500000);
  EXPECT_EQ(engine.getAckPacingRate(), 500000u);

  TestConnection connection;
  AckPacedConnection paced(connection);
  {
    const ZvtCurl::MultiLock guard = engine.lockState();
    EXPECT_EQ(engine.getPacedConnectionId(guard), -1);
    // Attaching passes on the rate kept earlier, which makes the pacer. The connection is a local
    // of this test, so it is detached again below before it goes.
    engine.setPacedConnection(guard, &paced, 7);
    EXPECT_EQ(engine.getPacedConnectionId(guard), 7);
  }
  ASSERT_NE(paced.pacer(), nullptr);
  EXPECT_EQ(paced.pacer()->getRate(), 500000u);
  // A full bucket for 500000 B/s: 100 ms are 50000 bytes.
  EXPECT_EQ(paced.pacer()->getTokens(), 50000u);

  engine.setAckPacingRate(250000);
  EXPECT_EQ(paced.pacer()->getRate(), 250000u);
  // A lower rate while attached goes straight through, and the 50000 tokens are clipped to the new
  // burst.
  EXPECT_EQ(paced.pacer()->getTokens(), 25000u);

  {
    const ZvtCurl::MultiLock guard = engine.lockState();
    // An id that is not the attached one leaves the attachment alone, so clearing another
    // connection cannot detach this one.
    engine.clearPacedConnection(guard, 8);
    EXPECT_EQ(engine.getPacedConnectionId(guard), 7);
    engine.clearPacedConnection(guard, 7);
    EXPECT_EQ(engine.getPacedConnectionId(guard), -1);
  }
  engine.setAckPacingRate(1000);
  EXPECT_EQ(engine.getAckPacingRate(), 1000u);
  // Once detached, the connection keeps its last rate, while the engine only remembers the new
  // one.
  EXPECT_EQ(paced.pacer()->getRate(), 250000u);
}

}  // namespace
}  // namespace ZVT::Quic
