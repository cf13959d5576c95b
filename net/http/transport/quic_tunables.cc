/*
 * Keeps the QUIC tunables as static records and derives the congestion windows from them. Each
 * record is reachable in two ways: by walking the linked lists, which is how a value is changed by
 * name, and through its getter. The formulas call the getters each time and cache nothing, so a
 * changed record takes effect at the next call. Integers are plain fields and booleans are
 * atomics, which decides what may change while other threads run.
 */
#include "net/http/transport/quic_tunables.h"

#include <algorithm>

namespace ZVT::Quic {
namespace {

// The records hold their defaults from the start (constant initialisation),
// so a getter called by another unit's static initialiser already sees them.
constinit IntTunable gInitCwndRecommendedMultiplier{10, false, "InitCwndRecommendedMultiplier",
                                                    nullptr};
constinit IntTunable gInitCwndLimitMultiplier{2, false, "InitCwndLimitMultiplier", nullptr};
constinit IntTunable gMinCwndMultiplier{2, false, "MinCwndMultiplier", nullptr};
constinit IntTunable gMinBbrPipeCwndMultiplier{4, false, "MinBbrPipeCwndMultiplier", nullptr};
constinit IntTunable gBbrInitialPacingRttMs{0, true, "BbrInitialPacingRttMs", nullptr};
constinit BoolTunable gBbrFirstRttPacingReset{false, true, "BbrFirstRttPacingReset", nullptr};
constinit BoolTunable gBbrMaxBwFilterAdvanceOnce{false, true, "BbrMaxBwFilterAdvanceOnce", nullptr};
constinit BoolTunable gAckPaceEnabled{false, false, "AckPaceEnabled", nullptr};
constinit IntTunable gAckPaceMaxBurstMs{100, false, "AckPaceMaxBurstMs", nullptr};
constinit IntTunable gAckPaceQueueCapBdpNum{4, false, "AckPaceQueueCapBdpNum", nullptr};
constinit IntTunable gAckPaceQueueCapBdpDen{1, false, "AckPaceQueueCapBdpDen", nullptr};
constinit IntTunable gAckPaceRttFloorMs{50, false, "AckPaceRttFloorMs", nullptr};

struct Lists {
  IntTunable* ints = nullptr;
  BoolTunable* bools = nullptr;

  // Pushes in front, so the record added last becomes the head. The list only points at the
  // records and owns nothing. Adding the same record twice would close the chain into a loop, and
  // a walk would never end.
  void add(IntTunable& tunable) {
    tunable.next = ints;
    ints = &tunable;
  }
  void add(BoolTunable& tunable) {
    tunable.next = bools;
    bools = &tunable;
  }
};

// Linked once, in the order the tunables were introduced, each new one in
// front; on first use so that no unit's start-up can see a half-built list.
const Lists& lists() {
  // The language runs this initialiser once even when several threads arrive together, so each
  // record is pushed a single time.
  static const Lists linked = [] {
    Lists built;
    built.add(gInitCwndRecommendedMultiplier);
    built.add(gInitCwndLimitMultiplier);
    built.add(gMinCwndMultiplier);
    built.add(gMinBbrPipeCwndMultiplier);
    built.add(gBbrInitialPacingRttMs);
    built.add(gBbrFirstRttPacingReset);
    built.add(gBbrMaxBwFilterAdvanceOnce);
    built.add(gAckPaceEnabled);
    built.add(gAckPaceMaxBurstMs);
    built.add(gAckPaceQueueCapBdpNum);
    built.add(gAckPaceQueueCapBdpDen);
    built.add(gAckPaceRttFloorMs);
    return built;
  }();
  return linked;
}

// Start-up links the lists before main.
[[maybe_unused]] const bool gLinkedAtStartUp = (lists(), true);

// Clamps before the cast: -3 converted straight to uint64_t would wrap to a huge factor. The
// product is formed in 64 bits.
uint64_t times(int32_t multiplier, size_t size) {
  return static_cast<uint64_t>(std::max(multiplier, 0)) * static_cast<uint64_t>(size);
}

// Relaxed is enough because the flag stands alone: no other data is published through it.
bool read(const BoolTunable& tunable) { return tunable.value.load(std::memory_order_relaxed); }

}  // namespace

IntTunable* getIntTunables() { return lists().ints; }
BoolTunable* getBoolTunables() { return lists().bools; }

// This and the other integer getters are unsynchronised reads, so a record must not be written
// while another thread may read it.
int32_t getInitCwndRecommendedMultiplier() { return gInitCwndRecommendedMultiplier.value; }
int32_t getInitCwndLimitMultiplier() { return gInitCwndLimitMultiplier.value; }
int32_t getMinCwndMultiplier() { return gMinCwndMultiplier.value; }
int32_t getMinBbrPipeCwndMultiplier() { return gMinBbrPipeCwndMultiplier.value; }
uint32_t getBbrInitialPacingRttMs() { return static_cast<uint32_t>(gBbrInitialPacingRttMs.value); }
bool getBbrFirstRttPacingReset() { return read(gBbrFirstRttPacingReset); }
bool getBbrMaxBwFilterAdvanceOnce() { return read(gBbrMaxBwFilterAdvanceOnce); }
bool getAckPaceEnabled() { return read(gAckPaceEnabled); }
int32_t getAckPaceMaxBurstMs() { return gAckPaceMaxBurstMs.value; }
int32_t getAckPaceQueueCapBdpNum() { return gAckPaceQueueCapBdpNum.value; }
int32_t getAckPaceQueueCapBdpDen() { return gAckPaceQueueCapBdpDen.value; }
int32_t getAckPaceRttFloorMs() { return gAckPaceRttFloorMs.value; }

void setAckPaceEnabled(bool enabled) {
  gAckPaceEnabled.value.store(enabled, std::memory_order_relaxed);
}

// At 1200 bytes this is min(12000, max(2400, 14720)) = 12000. At 1500 the tenfold value 15000 is
// cut to 14720, and at 9000 the limit 18000 takes over from 14720.
uint64_t initialCongestionWindow(size_t maxUdpPayloadSize) {
  const uint64_t recommended = times(getInitCwndRecommendedMultiplier(), maxUdpPayloadSize);
  const uint64_t limit = times(getInitCwndLimitMultiplier(), maxUdpPayloadSize);
  return std::min(recommended, std::max<uint64_t>(limit, 14720));
}

uint64_t minimumCongestionWindow(size_t maxUdpPayloadSize) {
  return times(getMinCwndMultiplier(), maxUdpPayloadSize);
}

// With the defaults and 1200 bytes, 12000 halves to 6000, while 3000 would halve to 1500 and is
// raised to 2400. A window already below the minimum therefore grows here.
uint64_t congestionWindowAfterLoss(uint64_t congestionWindow, size_t maxUdpPayloadSize) {
  return std::max(congestionWindow / 2, minimumCongestionWindow(maxUdpPayloadSize));
}

uint64_t minimumBbrPipeWindow(size_t maxUdpPayloadSize) {
  return times(getMinBbrPipeCwndMultiplier(), maxUdpPayloadSize);
}

// Milliseconds to nanoseconds: the default 0 counts as 1 and gives 1000000, and 25 gives 25000000.
// The lower bound keeps the result from being zero, and the 64-bit product holds even the largest
// uint32_t.
uint64_t bbrInitialPacingRtt() {
  return std::max<uint64_t>(getBbrInitialPacingRttMs(), 1) * 1000000;
}

}  // namespace ZVT::Quic
