// Tooltips, locked tooltips, the help overlay with its status panel and the
// drawing helpers every view shares. The declarations are in ui_views.h;
// this header names the texts and colours the tests compare with.
#pragma once

#include <cstdint>

#include "profiler/ui/ui_views.h"

constexpr uint32_t kMicroProfileHelpColour = 0xff777777;
constexpr uint32_t kMicroProfileTooltipBody = 0xff000000;

// The status panel's label of capture slot `index` of `count`: "Slot 0
// (live)" for slot 0, "Slot %u (temporary)" for the last of several, else
// "Slot %u".
void MicroProfileFormatSlotLabel(uint32_t index, uint32_t count, char (&out)[32]);
