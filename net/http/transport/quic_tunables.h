// Named tunables of the QUIC transport: numbers that replace fixed constants
// of its congestion control, and the settings of the receive-side ACK pacer
// (ack_pacer.h).
//
// Each tunable is a static record linked into one of two lists, integers and
// booleans, newest first; start-up code walks the lists to find a tunable by
// name and sets it once, before any connection exists. Only AckPaceEnabled
// changes later: its setter may be called from any thread at any time, and
// the pacer reads it at each rate change.
//
// With the defaults the congestion-window formulas below are RFC 9002's
// (initial window min(10 x size, max(14720, 2 x size)), minimum window
// 2 x size) and BBR's (minimum pipe window of 4 packets).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ZVT::Quic {

// An integer tunable. `flag` set means the value is read as unsigned.
struct IntTunable {
  int32_t value;
  bool flag;
  const char* name;
  IntTunable* next;
};

// A boolean tunable. `flag` has no reader; it marks the BBR switches.
struct BoolTunable {
  std::atomic<bool> value;
  bool flag;
  const char* name;
  BoolTunable* next;
};

// The heads of the two lists (newest first), linked on first use.
IntTunable* getIntTunables();
BoolTunable* getBoolTunables();

// --- Getters -------------------------------------------------------------------

int32_t getInitCwndRecommendedMultiplier();  // 10
int32_t getInitCwndLimitMultiplier();        // 2
int32_t getMinCwndMultiplier();              // 2
int32_t getMinBbrPipeCwndMultiplier();       // 4
uint32_t getBbrInitialPacingRttMs();         // 0
bool getBbrFirstRttPacingReset();            // false
bool getBbrMaxBwFilterAdvanceOnce();         // false
bool getAckPaceEnabled();                    // false
int32_t getAckPaceMaxBurstMs();              // 100
int32_t getAckPaceQueueCapBdpNum();          // 4
int32_t getAckPaceQueueCapBdpDen();          // 1
int32_t getAckPaceRttFloorMs();              // 50

// The pacer's master switch.
void setAckPaceEnabled(bool enabled);

// --- Congestion-control formulas ------------------------------------------------
// Sizes in bytes. A negative multiplier counts as 0.

// min(InitCwndRecommendedMultiplier x size,
//     max(InitCwndLimitMultiplier x size, 14720)).
uint64_t initialCongestionWindow(size_t maxUdpPayloadSize);
// MinCwndMultiplier x size: the floor of the window after a loss.
uint64_t minimumCongestionWindow(size_t maxUdpPayloadSize);
// The window after a loss: half of `congestionWindow`, raised to at least the
// minimum window.
uint64_t congestionWindowAfterLoss(uint64_t congestionWindow, size_t maxUdpPayloadSize);
// MinBbrPipeCwndMultiplier x size.
uint64_t minimumBbrPipeWindow(size_t maxUdpPayloadSize);
// The RTT (ns) that BBR's initial pacing rate assumes while no RTT sample
// exists: BbrInitialPacingRttMs, at least 1 ms.
uint64_t bbrInitialPacingRtt();

}  // namespace ZVT::Quic
