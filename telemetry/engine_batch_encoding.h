// A cut telemetry batch as one engine-telemetry batch message: its counters,
// histograms and points, the batch metadata (device memory, rollout flags,
// the salted checksum) and the pipeline's own metrics.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/flags/fast_flags.h"
#include "eventstream/enginetelemetry/engine_telemetry_batch_event.pb.h"
#include "telemetry/telemetry_batch.h"

// The salt of checksum scheme 1. Every client holds it, so the checksum
// proves no origin: it only lets the ingestion side drop batches whose
// timestamp was mangled on the way.
ZVT_DECLARE_FSTRING(ZorvatTelemetryCheckSumSalt)

namespace ZVT::Telemetry {

// Scheme 1: the last kChecksumDigits hexadecimal digits of the MD5 of the
// salted text, modulo kChecksumModulus.
inline constexpr int kChecksumScheme = 1;
inline constexpr size_t kChecksumDigits = 8;
inline constexpr uint64_t kChecksumModulus = 2147483647;

// The message of a cut batch (read without locking: only the sending path
// holds it) at `batchTimestampMs`.
eventstream::enginetelemetry::EngineTelemetryBatchEvent buildEngineTelemetryBatchEvent(
    const TelemetryBatch& batch, int64_t batchTimestampMs);

// The checksum of a salted text (salt followed by the batch timestamp).
uint64_t computeBatchChecksum(std::string_view saltedText);

}  // namespace ZVT::Telemetry
