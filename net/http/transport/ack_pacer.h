// The receive-side ACK pacer of a QUIC connection.
//
// A sender's congestion control is clocked by acknowledgements, so a
// receiver that acknowledges slowly downloads slowly. The pacer sits between
// a connection's packet handling and its acknowledgement tracker: every
// received packet is processed at once, but its entry into the tracker is
// paced by a token bucket at a byte rate. Packets beyond a queue bound (a
// multiple of the bandwidth-delay product) are never entered, so the sender
// sees them as lost.
//
// The connection (IAckPacerHost) supplies the tracker, its RTT estimates and
// its ACK bookkeeping; every call takes the current time, in ns of the
// caller's clock. A pacer is touched only by the thread that runs its
// connection. All sizes are bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ZVT::Quic {

// The packet's connection state could not be allocated.
inline constexpr int kAckPacerErrorNoMemory = -501;

// What enqueue decided for a packet (negative results are errors).
inline constexpr int kAckRecordNow = 0;  // enter it into the tracker now
inline constexpr int kAckQueued = 1;     // the pacer enters it later
inline constexpr int kAckDropped = 2;    // never enter it

// Kinds of getInfo.
inline constexpr int kAckPacerInfoStats = 1;
inline constexpr int kAckPacerInfoQueue = 2;

// The ECN codepoint CE (both low bits of the packet info's first byte).
inline constexpr uint8_t kEcnCe = 0x3;

// The connection's 8-byte info of a received packet; byte 0 is the ECN
// codepoint.
struct PacketInfo {
  uint8_t ecn = 0;
  uint8_t reserved[7] = {};
};
static_assert(sizeof(PacketInfo) == 8);

struct ReceivedPacket {
  int64_t packetNumber = 0;
  PacketInfo info;
  bool ackEliciting = false;
  uint64_t receiveTimestamp = 0;
  uint64_t size = 0;
};

// What the pacer needs of its connection.
class IAckPacerHost {
 public:
  virtual ~IAckPacerHost() = default;

  // Enters the packet into the acknowledgement tracker: 0, or the tracker's
  // (negative) error.
  virtual int recordPacket(const ReceivedPacket& packet) = 0;
  // A packet entered by the pacer was ack-eliciting: adds one to the
  // connection's count of received ack-eliciting packets and returns it.
  virtual uint64_t countAckElicitingPacket() = 0;
  // That count at which an ACK is sent at once.
  virtual uint64_t getAckThreshold() const = 0;
  virtual void requestImmediateAck() = 0;
  // The smoothed RTT in ns, -1 while there is no sample.
  virtual int64_t getSmoothedRtt() const = 0;
  // The RTT assumed before the first sample, in ns.
  virtual uint64_t getInitialRtt() const = 0;
};

struct AckPacerStats {
  uint64_t dropped = 0;            // packets never entered: the queue was full
  uint64_t passedImmediately = 0;  // admitted without queuing
  uint64_t queued = 0;
  uint64_t lastDropTime = 0;
  uint64_t lastQueueTime = 0;
};

struct AckPacerInfo {
  AckPacerStats stats;
  // Filled for kAckPacerInfoQueue only.
  uint64_t queueDelaySum = 0;
  uint64_t released = 0;  // packets entered into the tracker while pacing
  uint64_t queuedBytes = 0;
  int64_t headSize = -1;  // -1: the queue is empty
};

class AckPacer {
 public:
  // A packet-number range, both ends included.
  struct Range {
    int64_t first;
    int64_t last;
  };
  static constexpr size_t kMaxRecentRanges = 256;
  static constexpr size_t kNodeBlockBytes = 1024;
  // capCacheKey_ while no bound has been computed for the current rate.
  static constexpr int64_t kInvalidCapKey = -2;

  // Null when memory runs out. The burst depth, RTT floor and queue-bound
  // fraction are taken from the tunables now; the rate starts at 0.
  static std::unique_ptr<AckPacer> create(IAckPacerHost& host);
  ~AckPacer();
  AckPacer(const AckPacer&) = delete;
  AckPacer& operator=(const AckPacer&) = delete;

  // A first non-zero rate (or one after 0) fills the bucket; any other
  // change clips the tokens to the new burst. Rate 0 stops pacing: queued
  // packets stay until the next release, which enters them all.
  void setRate(uint64_t bytesPerSecond);
  // Refills the bucket and enters queued packets while tokens last: 0, or
  // the tracker's error (the packet that failed stays at the head).
  int release(uint64_t now);
  // kAckRecordNow, kAckQueued, kAckDropped or kAckPacerErrorNoMemory.
  int enqueue(const ReceivedPacket& packet, uint64_t now);
  // The connection's receive path for a packet whose frames it has
  // processed: admits, queues or drops it and enters what is admitted into
  // the tracker. 0 or a negative error.
  int onPacketReceived(const ReceivedPacket& packet, uint64_t now);

  AckPacerStats getStats() const;
  AckPacerInfo getInfo(int kind) const;

  uint64_t getRate() const { return rate_; }
  uint64_t getTokens() const { return tokens_; }
  uint64_t getBurst() const { return burst_; }
  uint64_t getQueuedBytes() const { return queuedBytes_; }
  size_t getQueueLength() const { return queueLength_; }
  // The last queue bound, for the RTT it was computed for.
  uint64_t getQueueBound() const { return capCache_; }
  // Numbers of packets that came to the queue (queued or dropped), lowest
  // range first; the lowest ranges give way beyond kMaxRecentRanges.
  size_t getRecentRangeCount() const { return recentRangeCount_; }
  Range getRecentRange(size_t index) const { return recentNumbers_[index]; }
  bool wasRecentlyQueued(int64_t packetNumber) const;
  // Blocks of queue nodes allocated so far (nodes are reused).
  size_t getNodeBlockCount() const { return nodePool_.blockCount; }

 private:
  struct Node;
  struct Block;

  explicit AckPacer(IAckPacerHost& host);

  void addRecent(int64_t packetNumber);
  uint64_t queueBound();
  void refill(uint64_t now);
  Node* takeNode();
  void returnNode(Node* node);

  IAckPacerHost& host_;

  Node* head_ = nullptr;
  Node** tail_ = &head_;
  size_t queueLength_ = 0;

  uint64_t rate_ = 0;
  uint64_t lastRefill_ = 0;  // 0: never
  uint64_t tokens_ = 0;
  uint64_t queuedBytes_ = 0;
  uint64_t dropped_ = 0;
  uint64_t passedImmediately_ = 0;
  uint64_t queued_ = 0;
  uint64_t queueDelaySum_ = 0;
  uint64_t released_ = 0;
  uint64_t lastDropTime_ = 0;
  uint64_t lastQueueTime_ = 0;
  uint64_t maxBurst_ = 0;
  uint64_t rttFloor_ = 0;
  uint64_t capNum_ = 1;
  uint64_t capDen_ = 1;
  uint64_t burst_ = 0;
  uint64_t capCache_ = 0;
  int64_t capCacheKey_ = kInvalidCapKey;

  // Nodes carved from 1024-byte blocks, freed ones kept on a list for reuse.
  struct NodePool {
    Block* blocks = nullptr;  // newest first
    size_t used = 0;          // nodes carved from the newest block
    size_t blockCount = 0;
    Node* freeNodes = nullptr;
  } nodePool_;

  // One spare slot: a new range is inserted before the lowest is dropped.
  Range recentNumbers_[kMaxRecentRanges + 1];
  size_t recentRangeCount_ = 0;
};

// A QUIC connection's side of pacing: its pacer, made by the first non-zero
// rate while AckPaceEnabled is on, and kept (also at rate 0) until the
// connection goes. Without a pacer every packet goes to the tracker at once.
class AckPacedConnection {
 public:
  explicit AckPacedConnection(IAckPacerHost& host) : host_(host) {}

  // 0, or kAckPacerErrorNoMemory when the pacer cannot be made. Does
  // nothing while AckPaceEnabled is off.
  int setAckPaceRate(uint64_t bytesPerSecond);
  // As AckPacer's; without a pacer release does nothing and enqueue admits.
  int release(uint64_t now) { return pacer_ != nullptr ? pacer_->release(now) : 0; }
  int enqueue(const ReceivedPacket& packet, uint64_t now) {
    return pacer_ != nullptr ? pacer_->enqueue(packet, now) : kAckRecordNow;
  }
  int onPacketReceived(const ReceivedPacket& packet, uint64_t now) {
    return pacer_ != nullptr ? pacer_->onPacketReceived(packet, now) : host_.recordPacket(packet);
  }
  // Zeros without a pacer (and headSize -1).
  AckPacerStats getStats() const;
  AckPacerInfo getInfo(int kind) const;

  AckPacer* pacer() { return pacer_.get(); }

 private:
  IAckPacerHost& host_;
  std::unique_ptr<AckPacer> pacer_;
};

}  // namespace ZVT::Quic
