// Tooltips, locked tooltips, the help overlay with its status panel and the
// drawing helpers every view shares. The declarations are in ui_views.h;
// this header names the texts and colours the tests compare with.
#pragma once

#include <cstdint>

#include "profiler/ui/ui_views.h"

constexpr uint32_t kMicroProfileHelpColour = 0xff777777;
constexpr uint32_t kMicroProfileTooltipBody = 0xff000000;
