// Placeholders of the detailed view, the search and the frame strip until
// their own units land: they draw nothing.
#include "profiler/ui/ui.h"
#include "profiler/ui/ui_views.h"

void MicroProfileDrawFrameViews(uint32_t, uint32_t, bool) {}
void MicroProfileDrawDetailedView(uint32_t, uint32_t, int32_t, int32_t) {}
MicroProfileFrameRange MicroProfileFindFrameRange(int64_t, int64_t, int32_t) { return {0, 0}; }
void MicroProfileZoomTo(int64_t, int64_t, bool) {}
void MicroProfileCenterViewAt(int64_t) {}
int64_t MicroProfileCpuTickToGpuTick(int64_t, int64_t fallbackGpuTick) { return fallbackGpuTick; }
bool MicroProfileSearchMatches(const char*) { return false; }
void MicroProfileSearchStep(int32_t) {}
bool MicroProfileSearchKeyInput(uint32_t, uint32_t, bool*) { return false; }
bool MicroProfileTextInput(const char*) { return false; }
void MicroProfileDrawFrameStrip(uint32_t, int32_t, int32_t, uint32_t, uint32_t, bool) {}
void MicroProfileDrawCloseBox(int32_t, int32_t, int32_t, int32_t) {}
