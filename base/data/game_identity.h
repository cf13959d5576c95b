// Process-wide identity of a Vandrel game: whether the Vandrel mode is on,
// the root place id the process belongs to and the debug game id that the
// flag DebugVandrelGameId supplies.
//
// The mode and the root place id are plain variables: they are set once at
// start-up, before other threads read them, and are not synchronised.
#pragma once

#include <cstdint>

#include "base/flags/fast_flags.h"

// A game id for debugging, as decimal text; empty by default.
ZVT_DECLARE_FSTRING(DebugVandrelGameId)

namespace ZVT {

// 0 is off; any other value is on. Off until set.
void setVandrelMode(int32_t mode);
int32_t getVandrelMode();

// The root place id of the Vandrel game; 0 means not set (the default).
void setVandrelRootPlaceId(int64_t rootPlaceId);
int64_t getVandrelRootPlaceId();

// 0 while the mode is off. With the mode on, the value of
// DebugVandrelGameId; an empty, malformed or zero text is fatal.
int64_t getDebugVandrelGameId();

}  // namespace ZVT
