// The "mappedFileErrors" point: what the mapped file (base/data) reports
// when opening, sizing, mapping or syncing its file fails. This unit
// installs `reportMappedFileErrorPoint` as the reporter of
// base/data/mapped_file_errors.h at static initialisation, so every program
// that links the session analytics sends the point instead of the log line.
#pragma once

#include <cstdint>
#include <optional>

#include "base/flags/fast_flags.h"

// The share of processes that send the point, in hundredths of a percent;
// 0 (the default) sends none.
ZVT_DECLARE_DFINT(MappedFileThrottleHundrethPercent)

namespace ZVT::Memory {

// An always-sampled event point with "errorName", "errorReason" and, when
// given, "mappedFileSize", reported as "mappedFileErrors" at the sample
// rate DFInt::MappedFileThrottleHundrethPercent.
void reportMappedFileErrorPoint(const char* errorName, const char* reason,
                                std::optional<uint64_t> mappedFileSize);

}  // namespace ZVT::Memory
