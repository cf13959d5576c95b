/*
 * Paces packets with a token bucket and a linked queue that share tokens_, lastRefill_ and head_.
 * A packet comes in through onPacketReceived, which either pays for it at once or first lets
 * release enter older packets and then asks enqueue whether to admit, queue or drop it. release
 * refills the bucket by elapsed time and pays for packets strictly from the head. setRate must
 * come before any pacing, as at rate 0 everything is admitted.
 */
#include "net/http/transport/ack_pacer.h"

#include <algorithm>
#include <limits>
#include <new>

#include "net/http/transport/quic_tunables.h"

namespace ZVT::Quic {
namespace {

constexpr uint64_t kNanosPerSecond = 1000000000;
constexpr uint64_t kNanosPerMilli = 1000000;

// a x b / c without overflow in between, saturated to 64 bits: rates of tens
// of gigabytes per second times RTTs in ns do not fit 64 bits. The 128-bit
// division is a library call, taken only when the product needs it.
inline uint64_t mulDiv(uint64_t a, uint64_t b, uint64_t c) {
  // c must not be 0; the quotient is rounded down. For example 10^12 B/s times 10^8 ns is 10^20,
  // beyond 64 bits, so the wide path divides it by 10^9 to get 10^11 bytes.
  uint64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product / c;
  const unsigned __int128 result = static_cast<unsigned __int128>(a) * b / c;
  return result > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                       : static_cast<uint64_t>(result);
}

uint64_t nanosFromMillis(int32_t millis) {
  // A negative setting counts as 0; cast directly it would become a huge unsigned time.
  return static_cast<uint64_t>(std::max(millis, 0)) * kNanosPerMilli;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

// The packet as the tracker takes it (number, info, ack-eliciting flag,
// receive time, size), so that a release hands it over without a copy.
struct AckPacer::Node {
  // Links the queue while the packet waits, and the free list once the node is returned.
  Node* next;
  ReceivedPacket packet;
  uint64_t enqueueTime;
};

struct AckPacer::Block {
  Block* next;
};

std::unique_ptr<AckPacer> AckPacer::create(IAckPacerHost& host) {
  // The nothrow form turns failed allocation into a null pointer for the caller to test.
  return std::unique_ptr<AckPacer>(new (std::nothrow) AckPacer(host));
}

AckPacer::AckPacer(IAckPacerHost& host)
    : host_(host),
      maxBurst_(nanosFromMillis(getAckPaceMaxBurstMs())),
      rttFloor_(nanosFromMillis(getAckPaceRttFloorMs())),
      capNum_(static_cast<uint64_t>(std::max(getAckPaceQueueCapBdpNum(), 1))),
      capDen_(static_cast<uint64_t>(std::max(getAckPaceQueueCapBdpDen(), 1))) {}

AckPacer::~AckPacer() {
  // Nodes are plain data: their blocks go back whole.
  while (nodePool_.blocks != nullptr) {
    // The link lies inside the block, so it is read before the block is freed.
    Block* next = nodePool_.blocks->next;
    ::operator delete(static_cast<void*>(nodePool_.blocks));
    nodePool_.blocks = next;
  }
}

// --- Node pool -------------------------------------------------------------------

AckPacer::Node* AckPacer::takeNode() {
  // Nodes start after the block's link, aligned for a node.
  static constexpr size_t kNodeOffset =
      (sizeof(Block) + alignof(Node) - 1) / alignof(Node) * alignof(Node);
  // With 8-byte pointers a node takes 56 bytes and the offset is 8, so a block holds (1024 - 8) /
  // 56 = 18 nodes.
  static constexpr size_t kNodesPerBlock = (kNodeBlockBytes - kNodeOffset) / sizeof(Node);
  static_assert(kNodesPerBlock > 0);
  if (nodePool_.freeNodes != nullptr) {
    Node* node = nodePool_.freeNodes;
    nodePool_.freeNodes = node->next;
    return node;
  }
  // used describes the newest block only; older blocks have been carved completely by the time a
  // new one is added.
  if (nodePool_.blocks == nullptr || nodePool_.used == kNodesPerBlock) {
    void* memory = ::operator new(kNodeBlockBytes, std::nothrow);
    if (memory == nullptr) return nullptr;
    Block* block = new (memory) Block;
    block->next = nodePool_.blocks;
    nodePool_.blocks = block;
    nodePool_.used = 0;
    ++nodePool_.blockCount;
  }
  char* base = reinterpret_cast<char*>(nodePool_.blocks) + kNodeOffset;
  // The next and enqueueTime fields are not set here, and a reused node still holds its old
  // packet, so enqueue fills in all three fields.
  return new (base + sizeof(Node) * nodePool_.used++) Node;
}

void AckPacer::returnNode(Node* node) {
  node->next = nodePool_.freeNodes;
  nodePool_.freeNodes = node;
}

// --- Recent packet numbers -------------------------------------------------------

void AckPacer::addRecent(int64_t packetNumber) {
  // recentNumbers_[index] is the first range that starts above the number. Packet
  // numbers mostly rise, so the top range is looked at first.
  size_t index = recentRangeCount_;
  if (recentRangeCount_ > 0 && packetNumber < recentNumbers_[recentRangeCount_ - 1].first) {
    const Range* found =
        std::upper_bound(recentNumbers_, recentNumbers_ + recentRangeCount_, packetNumber,
                         [](int64_t number, const Range& range) { return number < range.first; });
    index = static_cast<size_t>(found - recentNumbers_);
  }
  // A number inside the range below it is a repeat and changes nothing.
  if (index > 0 && packetNumber <= recentNumbers_[index - 1].last) return;
  // The differences are of ordered numbers, so unsigned and exact.
  const bool joinsBelow =
      index > 0 &&
      static_cast<uint64_t>(packetNumber) - static_cast<uint64_t>(recentNumbers_[index - 1].last) ==
          1;
  const bool joinsAbove =
      index < recentRangeCount_ &&
      static_cast<uint64_t>(recentNumbers_[index].first) - static_cast<uint64_t>(packetNumber) == 1;
  // The number fills a gap of one: 89 between {88, 88} and {90, 90} gives {88, 90}, and the higher
  // ranges move down a slot. Without this merge two ranges would adjoin.
  if (joinsBelow && joinsAbove) {
    recentNumbers_[index - 1].last = recentNumbers_[index].last;
    std::copy(recentNumbers_ + index + 1, recentNumbers_ + recentRangeCount_,
              recentNumbers_ + index);
    --recentRangeCount_;
  } else if (joinsBelow) {
    recentNumbers_[index - 1].last = packetNumber;
  } else if (joinsAbove) {
    recentNumbers_[index].first = packetNumber;
  } else {
    // Source and target overlap towards higher slots, so the copy has to run from the back.
    std::copy_backward(recentNumbers_ + index, recentNumbers_ + recentRangeCount_,
                       recentNumbers_ + recentRangeCount_ + 1);
    recentNumbers_[index] = {packetNumber, packetNumber};
    if (++recentRangeCount_ > kMaxRecentRanges) {
      std::copy(recentNumbers_ + 1, recentNumbers_ + recentRangeCount_, recentNumbers_);
      --recentRangeCount_;
    }
  }
}

bool AckPacer::wasRecentlyQueued(int64_t packetNumber) const {
  const Range* found =
      std::upper_bound(recentNumbers_, recentNumbers_ + recentRangeCount_, packetNumber,
                       [](int64_t number, const Range& range) { return number < range.first; });
  // Ranges are sorted and disjoint, so only the one just below found can hold the number. If found
  // is the first slot, every range starts above it.
  return found != recentNumbers_ && packetNumber <= (found - 1)->last;
}

// --- Rate, bucket and queue ------------------------------------------------------

void AckPacer::setRate(uint64_t bytesPerSecond) {
  // maxBurst_ is a time, so the bucket's depth in bytes follows the rate: 100 ms at 1000000 B/s
  // gives 100000 bytes.
  burst_ = mulDiv(bytesPerSecond, maxBurst_, kNanosPerSecond);
  if (bytesPerSecond != 0 && rate_ == 0) {
    // The bucket starts full, so time that passed at rate 0 must earn nothing; 0 makes the next
    // refill only start the clock.
    lastRefill_ = 0;
    tokens_ = burst_;
  } else {
    tokens_ = std::min(tokens_, burst_);
  }
  rate_ = bytesPerSecond;
  // The cache key holds the RTT alone, so a bound computed for the old rate would otherwise still
  // be taken as valid.
  capCacheKey_ = kInvalidCapKey;
  if (head_ == nullptr) tail_ = &head_;
}

uint64_t AckPacer::queueBound() {
  // Every negative RTT becomes -1, so no key can equal kInvalidCapKey, which is -2.
  const int64_t key = std::max<int64_t>(host_.getSmoothedRtt(), -1);
  if (key == capCacheKey_) return capCache_;
  const uint64_t rtt = key == -1 ? host_.getInitialRtt() : static_cast<uint64_t>(key);
  // With a 50 ms floor and a fraction of 4/1, an RTT of 20 ms at 1000000 B/s gives 50000 bytes
  // here and a bound of 200000.
  const uint64_t bandwidthDelay = mulDiv(std::max(rttFloor_, rtt), rate_, kNanosPerSecond);
  capCache_ = mulDiv(bandwidthDelay, capNum_, capDen_);
  capCacheKey_ = key;
  return capCache_;
}

int AckPacer::enqueue(const ReceivedPacket& packet, uint64_t now) {
  if (rate_ == 0) return kAckRecordNow;
  // Tokens alone are not enough: a packet that passed while others wait would overtake them. No
  // refill happens here, so callers run release first to have current tokens.
  if (head_ == nullptr && tokens_ >= packet.size) {
    tokens_ -= packet.size;
    ++passedImmediately_;
    return kAckRecordNow;
  }
  addRecent(packet.packetNumber);
  const uint64_t bound = queueBound();
  // The size is compared first so that bound - packet.size cannot wrap below 0.
  if (packet.size > bound || queuedBytes_ > bound - packet.size) {
    ++dropped_;
    lastDropTime_ = now;
    return kAckDropped;
  }
  lastQueueTime_ = now;
  ++queued_;
  Node* node = takeNode();
  if (node == nullptr) return kAckPacerErrorNoMemory;
  node->next = nullptr;
  node->packet = packet;
  node->enqueueTime = now;
  *tail_ = node;
  // tail_ is the address of the link to fill next, so appending to an empty queue needs no special
  // case.
  tail_ = &node->next;
  ++queueLength_;
  queuedBytes_ += packet.size;
  return kAckQueued;
}

void AckPacer::refill(uint64_t now) {
  // A head larger than the burst may fill the bucket up to its own size; otherwise it could never
  // be paid for and would block the queue.
  const uint64_t cap = std::max(burst_, head_ != nullptr ? head_->packet.size : 0);
  if (tokens_ < cap && lastRefill_ != 0 && now > lastRefill_) {
    uint64_t elapsed = now - lastRefill_;
    // Longer waits count as one burst time. Moving lastRefill_ up as well keeps the excess from
    // being credited by a later call.
    if (elapsed > maxBurst_) {
      lastRefill_ = now - maxBurst_;
      elapsed = maxBurst_;
    }
    // At 1500 B/s, 1 ms earns 1 byte and uses up 666666 ns; the 333334 ns left over make the next
    // 1 ms earn 2 bytes.
    const uint64_t add = mulDiv(rate_, elapsed, kNanosPerSecond);
    if (add != 0) {
      tokens_ = std::min(saturatingAdd(tokens_, add), cap);
      // Only the time that bought whole bytes is used up: the fraction of a
      // byte carries over to the next refill.
      lastRefill_ += mulDiv(add, kNanosPerSecond, rate_);
    }
    // Less than a byte accrued: the time keeps counting from lastRefill_, or
    // a slow rate polled often would never earn a byte.
    return;
  }
  // Reached when the bucket is full, on the first refill, or when the clock has not advanced: time
  // spent with a full bucket is not saved up.
  lastRefill_ = now;
}

int AckPacer::release(uint64_t now) {
  if (rate_ != 0) refill(now);
  while (head_ != nullptr) {
    Node* node = head_;
    const ReceivedPacket& packet = node->packet;
    if (rate_ != 0) {
      // Smaller packets behind the head wait too, which keeps the order of arrival.
      if (tokens_ < packet.size) return 0;
      tokens_ -= packet.size;
    }
    if (const int error = host_.recordPacket(packet); error != 0) {
      // The packet stays queued; its tokens are not spent.
      if (rate_ != 0) tokens_ += packet.size;
      return error;
    }
    queueDelaySum_ += now > node->enqueueTime ? now - node->enqueueTime : 0;
    ++released_;
    if (packet.ackEliciting) {
      const uint64_t count = host_.countAckElicitingPacket();
      // A CE mark asks for an ACK below the threshold too, but only on an ack-eliciting packet.
      if (count >= host_.getAckThreshold() || (packet.info.ecn & kEcnCe) == kEcnCe) {
        host_.requestImmediateAck();
      }
    }
    head_ = node->next;
    --queueLength_;
    queuedBytes_ -= packet.size;
    // Comes last, because packet refers into the node and returning it overwrites its next link.
    returnNode(node);
  }
  tail_ = &head_;
  return 0;
}

int AckPacer::onPacketReceived(const ReceivedPacket& packet, uint64_t now) {
  // The short path skips the refill, as the tokens at hand already cover the packet and nothing
  // waits before it.
  if (rate_ == 0 || head_ != nullptr || tokens_ < packet.size) {
    // Older packets go first; at rate 0 this empties the queue. On an error the new packet is
    // neither queued nor entered.
    if (const int error = release(now); error < 0) return error;
    const int decision = enqueue(packet, now);
    if (decision < 0) return decision;
    if (decision != kAckRecordNow) return 0;
  } else {
    tokens_ -= packet.size;
    ++passedImmediately_;
    // Starts the refill clock with the first spending; otherwise the next refill would merely set
    // it and the time until then would earn nothing.
    if (lastRefill_ == 0) lastRefill_ = now;
  }
  if (const int error = host_.recordPacket(packet); error != 0) return error;
  if (rate_ != 0) ++released_;
  return 0;
}

AckPacerStats AckPacer::getStats() const {
  return {dropped_, passedImmediately_, queued_, lastDropTime_, lastQueueTime_};
}

AckPacerInfo AckPacer::getInfo(int kind) const {
  AckPacerInfo info;
  info.stats = getStats();
  if (kind == kAckPacerInfoQueue) {
    info.queueDelaySum = queueDelaySum_;
    info.released = released_;
    info.queuedBytes = queuedBytes_;
    info.headSize = head_ != nullptr ? static_cast<int64_t>(head_->packet.size) : -1;
  }
  return info;
}

// --- The connection's side -------------------------------------------------------

int AckPacedConnection::setAckPaceRate(uint64_t bytesPerSecond) {
  // Switching off does not touch a pacer that exists already: it goes on at its last rate.
  if (!getAckPaceEnabled()) return 0;
  if (pacer_ == nullptr) {
    if (bytesPerSecond == 0) return 0;
    pacer_ = AckPacer::create(host_);
    if (pacer_ == nullptr) return kAckPacerErrorNoMemory;
  }
  pacer_->setRate(bytesPerSecond);
  return 0;
}

AckPacerStats AckPacedConnection::getStats() const {
  return pacer_ != nullptr ? pacer_->getStats() : AckPacerStats{};
}

AckPacerInfo AckPacedConnection::getInfo(int kind) const {
  return pacer_ != nullptr ? pacer_->getInfo(kind) : AckPacerInfo{};
}

}  // namespace ZVT::Quic
