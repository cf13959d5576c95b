// The binary snapshot: group and timer names, the registered threads, a
// 48-byte header about the frame ring, then for each recorded frame its
// start tick and every thread's log entries of that frame. Little-endian,
// packed, written through a write callback so that the caller picks the
// destination.
#pragma once

#include <cstdint>

#include "profiler/export/write_callbacks.h"

// The frames a snapshot holds, in ring order from `first`: every frame
// whose closing record exists, the one being recorded excluded, so that
// each pairs record r with the record that follows it in time:
// min(flip count, 511) frames ending at the frame before `current`.
struct MicroProfileSnapshotFrames {
  uint32_t first;
  uint32_t count;
};
MicroProfileSnapshotFrames MicroProfileSnapshotFrameRange(uint64_t flipCount, uint32_t current);

// Writes the snapshot; each field or byte run is one call of `write`. The
// caller holds the profiler mutex. A reader takes the frame count from the
// header's last field (the flip count) as min(flip count, 511).
void MicroProfileWriteSnapshot(MicroProfileWriteCallback write, void* handle);
