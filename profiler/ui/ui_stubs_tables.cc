// Placeholders of the timer table, the graph, the custom-preset bars and
// the counter, allocation and flame views until their own units land.
#include "profiler/ui/ui_views.h"

void MicroProfileDrawTimerTable(uint32_t, uint32_t) {}
void MicroProfileToggleGraph(uint32_t) {}
void MicroProfileClearGraphs() {}
bool MicroProfileDrawGraph(uint32_t, uint32_t) { return false; }
void MicroProfileDrawCustomPresetBars(uint32_t, uint32_t) {}
void MicroProfilePrintTimers() {}
bool MicroProfileAnyTimerColumnEnabled() { return false; }
void MicroProfileDrawCounters(uint32_t, uint32_t) {}
void MicroProfileDrawMemoryView(uint32_t, uint32_t) {}
void MicroProfileDrawFlameGraph(uint32_t, uint32_t) {}
