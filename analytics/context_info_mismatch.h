// The report sent when the context information of a point disagrees with
// the analytics state it was checked against.
#pragma once

#include <string>

namespace ZVT::Analytics {

// Mismatch bits.
inline constexpr int kMismatchPlaceId = 0x01;
inline constexpr int kMismatchUniverseId = 0x02;
inline constexpr int kMismatchDataCenterId = 0x04;
inline constexpr int kMismatchPlaceVersion = 0x08;
inline constexpr int kMismatchServerIp = 0x10;
inline constexpr int kMismatchServerPort = 0x20;
inline constexpr int kMismatchStreamingEnabled = 0x40;

// Reports the mismatch `mask` found while building the point `eventName`.
// Nothing happens for a mask of 0 or for the report's own name
// "ContextInfoMismatch". No points writer carries the report in this build
// yet, so nothing is sent.
void reportContextInfoMismatch(const std::string& eventName, int mask);

}  // namespace ZVT::Analytics
