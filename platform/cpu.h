// Processor numbers and counts.
#pragma once

#include <cstdint>

namespace ZVT::platform {

// The number of the processor the caller runs on right now (it may move at
// any time after), or -1 when the system cannot tell.
int currentCpu();

// The number of processors online now, or -1 when the system cannot tell.
int onlineProcessorCount();

}  // namespace ZVT::platform
