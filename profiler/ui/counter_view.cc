#include "profiler/ui/ui_views.h"

void MicroProfileDrawCounters(uint32_t, uint32_t) {}
void MicroProfileDrawMemoryView(uint32_t, uint32_t) {}
void MicroProfileDrawFlameGraph(uint32_t, uint32_t) {}
