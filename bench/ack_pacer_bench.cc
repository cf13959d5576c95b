// The QUIC receive-side ACK pacer against a plain token bucket over a
// std::deque, as a user would write one.
//
// 10^6 received packets (nine in ten of 1200 bytes and ack-eliciting, the
// rest 80-byte control packets) arrive in bursts of 1000 to 4500 packets at
// 120 MB/s, with gaps that bring the mean to 95% of the paced 12 MB/s; a
// timer releases every millisecond as well. The bucket is 100 ms deep and
// the queue bound is four times a 50 ms bandwidth-delay product, so bursts
// queue, drain between bursts and now and then overflow. Both sides enter
// packets into the same acknowledgement tracker (a counter behind the
// pacer's host interface), refill with the fraction of a byte carried over,
// let a head packet larger than the bucket through, count what they drop and
// request immediate ACKs. Ours also keeps its recent packet-number ranges
// and its statistics. One iteration is the whole run on a fresh pacer,
// drained at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "bench/bench_random.h"
#include "net/http/transport/ack_pacer.h"
#include "net/http/transport/quic_tunables.h"

namespace {

using ZVT::Quic::IAckPacerHost;
using ZVT::Quic::ReceivedPacket;

constexpr size_t kPackets = 1000000;
constexpr uint64_t kRate = 12000000;  // bytes per second
constexpr uint64_t kNanosPerSecond = 1000000000;
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kTimerInterval = kMs;
constexpr uint64_t kStart = kNanosPerSecond;

// The acknowledgement tracker: counts, and asks for an ACK at every second
// ack-eliciting packet.
class CountingTracker final : public IAckPacerHost {
 public:
  int recordPacket(const ReceivedPacket& packet) override {
    ++recorded;
    bytes += packet.size;
    return 0;
  }
  uint64_t countAckElicitingPacket() override { return ++ackEliciting; }
  uint64_t getAckThreshold() const override { return 2; }
  void requestImmediateAck() override {
    ++immediateAcks;
    ackEliciting = 0;
  }
  int64_t getSmoothedRtt() const override { return 30 * kMs; }
  uint64_t getInitialRtt() const override { return 333 * kMs; }

  uint64_t recorded = 0;
  uint64_t bytes = 0;
  uint64_t ackEliciting = 0;
  uint64_t immediateAcks = 0;
};

const std::vector<ReceivedPacket>& arrivals() {
  static const std::vector<ReceivedPacket> list = [] {
    zvt_bench::Random random{0x9E3779B97F4A7C15ull};
    std::vector<ReceivedPacket> out;
    out.reserve(kPackets);
    uint64_t now = kStart;
    while (out.size() < kPackets) {
      const size_t burst = std::min<size_t>(1000 + random.next() % 3501, kPackets - out.size());
      uint64_t burstBytes = 0;
      for (size_t i = 0; i < burst; ++i) {
        ReceivedPacket packet;
        packet.packetNumber = static_cast<int64_t>(out.size());
        const bool data = random.next() % 10 != 0;
        packet.size = data ? 1200 : 80;
        packet.ackEliciting = data;
        packet.info.ecn = random.next() % 1000 == 0 ? ZVT::Quic::kEcnCe : 0;
        packet.receiveTimestamp = now;
        out.push_back(packet);
        burstBytes += packet.size;
        now += packet.size * kNanosPerSecond / (10 * kRate);  // line rate: 10x the paced rate
      }
      // The burst and its gap take as long as 95% of the rate needs.
      const uint64_t span = burstBytes * kNanosPerSecond * 100 / (95 * kRate);
      const uint64_t lineTime = burstBytes * kNanosPerSecond / (10 * kRate);
      now += span > lineTime ? span - lineTime : 0;
    }
    return out;
  }();
  return list;
}

// What a user writes: a deque of packets, tokens refilled from the elapsed
// time, a bound on the queued bytes.
class DequeTokenBucket {
 public:
  DequeTokenBucket(IAckPacerHost& host, uint64_t rate)
      : host_(host),
        rate_(rate),
        maxBurst_(static_cast<uint64_t>(ZVT::Quic::getAckPaceMaxBurstMs()) * kMs),
        burst_(rate * maxBurst_ / kNanosPerSecond),
        tokens_(burst_) {}

  int onPacketReceived(const ReceivedPacket& packet, uint64_t now) {
    if (!queue_.empty() || tokens_ < packet.size) {
      if (const int error = release(now); error != 0) return error;
    }
    if (queue_.empty() && tokens_ >= packet.size) {
      tokens_ -= packet.size;
      if (lastRefill_ == 0) lastRefill_ = now;
      return host_.recordPacket(packet);
    }
    const uint64_t rtt = std::max<uint64_t>(host_.getSmoothedRtt(), 50 * kMs);
    const uint64_t bound = rtt * rate_ / kNanosPerSecond * 4;
    if (queuedBytes_ + packet.size > bound) {
      ++dropped_;
      return 0;
    }
    queue_.push_back({packet, now});
    queuedBytes_ += packet.size;
    return 0;
  }

  int release(uint64_t now) {
    refill(now);
    while (!queue_.empty()) {
      const Queued& head = queue_.front();
      if (rate_ != 0) {
        if (tokens_ < head.packet.size) return 0;
        tokens_ -= head.packet.size;
      }
      if (const int error = host_.recordPacket(head.packet); error != 0) return error;
      delaySum_ += now - head.enqueued;
      if (head.packet.ackEliciting) {
        if (host_.countAckElicitingPacket() >= host_.getAckThreshold() ||
            (head.packet.info.ecn & ZVT::Quic::kEcnCe) == ZVT::Quic::kEcnCe) {
          host_.requestImmediateAck();
        }
      }
      queuedBytes_ -= head.packet.size;
      queue_.pop_front();
    }
    return 0;
  }

  void setRate(uint64_t rate) { rate_ = rate; }
  uint64_t dropped() const { return dropped_; }

 private:
  struct Queued {
    ReceivedPacket packet;
    uint64_t enqueued;
  };

  void refill(uint64_t now) {
    if (rate_ == 0) return;
    const uint64_t cap = std::max(burst_, queue_.empty() ? 0 : queue_.front().packet.size);
    if (tokens_ >= cap || lastRefill_ == 0 || now <= lastRefill_) {
      lastRefill_ = now;
      return;
    }
    if (now - lastRefill_ > maxBurst_) lastRefill_ = now - maxBurst_;
    const uint64_t add = (now - lastRefill_) * rate_ / kNanosPerSecond;
    if (add == 0) return;
    tokens_ = std::min(tokens_ + add, cap);
    lastRefill_ += add * kNanosPerSecond / rate_;
  }

  IAckPacerHost& host_;
  uint64_t rate_;
  uint64_t maxBurst_;
  uint64_t burst_;
  uint64_t tokens_;
  uint64_t lastRefill_ = 0;
  uint64_t queuedBytes_ = 0;
  uint64_t dropped_ = 0;
  uint64_t delaySum_ = 0;
  std::deque<Queued> queue_;
};

// Packets in arrival order with the millisecond timer between them; then
// rate 0 and one release drain what is left.
template <typename Pacer>
void drive(Pacer& pacer, const std::vector<ReceivedPacket>& list) {
  uint64_t timer = kStart + kTimerInterval;
  for (const ReceivedPacket& packet : list) {
    const uint64_t now = packet.receiveTimestamp;
    while (timer <= now) {
      pacer.release(timer);
      timer += kTimerInterval;
    }
    pacer.onPacketReceived(packet, now);
  }
}

struct Outcome {
  uint64_t recorded;
  uint64_t dropped;
  uint64_t immediateAcks;
};

// The rate comes from outside, as the client sets it, and each pacer lives
// in its connection on the heap: neither side's loop may treat them as
// constants of this function.
uint64_t pacingRate() {
  uint64_t rate = kRate;
  benchmark::DoNotOptimize(rate);
  return rate;
}

Outcome runOurs(const std::vector<ReceivedPacket>& list) {
  CountingTracker tracker;
  auto connection = std::make_unique<ZVT::Quic::AckPacedConnection>(tracker);
  benchmark::DoNotOptimize(connection.get());
  connection->setAckPaceRate(pacingRate());
  drive(*connection, list);
  connection->setAckPaceRate(0);
  connection->release(list.back().receiveTimestamp + kNanosPerSecond);
  return {tracker.recorded, connection->getStats().dropped, tracker.immediateAcks};
}

Outcome runReference(const std::vector<ReceivedPacket>& list) {
  CountingTracker tracker;
  auto bucket = std::make_unique<DequeTokenBucket>(tracker, pacingRate());
  benchmark::DoNotOptimize(bucket.get());
  drive(*bucket, list);
  bucket->setRate(0);
  bucket->release(list.back().receiveTimestamp + kNanosPerSecond);
  return {tracker.recorded, bucket->dropped(), tracker.immediateAcks};
}

void report(benchmark::State& state, const Outcome& outcome) {
  state.counters["dropped"] = static_cast<double>(outcome.dropped);
  state.counters["acks"] = static_cast<double>(outcome.immediateAcks);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
}

void BM_AckPacer(benchmark::State& state) {
  ZVT::Quic::setAckPaceEnabled(true);
  const auto& list = arrivals();
  // Both sides must have done the same work.
  const Outcome ours = runOurs(list);
  const Outcome reference = runReference(list);
  if (ours.recorded != reference.recorded || ours.dropped != reference.dropped ||
      ours.immediateAcks != reference.immediateAcks || ours.recorded + ours.dropped != kPackets ||
      ours.dropped == 0) {
    state.SkipWithError("ours and the reference paced differently");
    return;
  }
  Outcome last{};
  for (auto _ : state) {
    last = runOurs(list);
    benchmark::DoNotOptimize(last);
  }
  report(state, last);
}

void BM_AckPacerRefDeque(benchmark::State& state) {
  const auto& list = arrivals();
  Outcome last{};
  for (auto _ : state) {
    last = runReference(list);
    benchmark::DoNotOptimize(last);
  }
  report(state, last);
}

}  // namespace

BENCHMARK(BM_AckPacer)->Name("AckPacer/zvt")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AckPacerRefDeque)->Name("AckPacer/ref_std_deque")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
