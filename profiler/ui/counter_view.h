// Views of data that is not a timeline: the counter tree with values,
// limits and history graphs (display mode 3), the memory system's
// allocation tree as an icicle chart (mode 6) and the same chart for a
// flame-graph provider the host registered (mode 7). The view functions
// the main draw calls are declared in ui_views.h.
#pragma once

#include <cstdint>

#include "base/runtime/allocation_stats.h"
#include "profiler/ui/ui_views.h"

// Colours.
constexpr uint32_t kMicroProfileCounterBar = 0xff0088ff;
constexpr uint32_t kMicroProfileCounterArea = 0x330088ff;
constexpr uint32_t kMicroProfileCounterCross = 0xddff8800;
constexpr uint32_t kMicroProfileMemoryBanner = 0xffcc3333;
constexpr uint32_t kMicroProfileChartButtonOn = 0xff888888;
constexpr uint32_t kMicroProfileChartButtonOff = 0xff444444;
constexpr uint32_t kMicroProfileChartTooltip = 0xff00ff00;
constexpr char kMicroProfileMemoryBannerText[] =
    "Memory category counters are disabled. Restart the client with the MicroProfiler on to "
    "guarantee counters are enabled.";

// A flame-graph provider as the host writes it: its user data (also the
// key it is removed by), its name and nine functions, each called with the
// user data first. Node ~0 (-1) is the provider's top node and, for
// `property`, the provider as a whole. Any function may be null; the view
// then acts as if it reported nothing.
struct MicroProfileFlameGraphProvider {
  void* userData = nullptr;
  const char* name = "";
  bool (*isActive)(void* userData) = nullptr;
  void (*activate)(void* userData) = nullptr;
  void (*deactivate)(void* userData) = nullptr;
  void (*prepare)(void* userData) = nullptr;  // at the start of each draw
  void (*endDraw)(void* userData) = nullptr;
  // Child `n` of `node`, or -1 past the last; `extra` goes on to nodeValue.
  uint64_t (*child)(void* userData, uint64_t node, uint32_t n, uint64_t* extra) = nullptr;
  double (*nodeValue)(void* userData, uint64_t node, uint64_t extra) = nullptr;
  void (*nodeName)(void* userData, uint64_t node, char* buffer, uint32_t size) = nullptr;
  // Property `n` of `node` as key and value texts; false after the last.
  bool (*property)(void* userData, uint64_t node, uint32_t n, char* key, uint32_t keySize,
                   char* value, uint32_t valueSize) = nullptr;
};
constexpr uint64_t kMicroProfileFlameTop = ~uint64_t{0};

// Registers and removes a provider through the profiler's table
// (MicroProfileAddFlameProvider / MicroProfileRemoveFlameProvider): the
// nine functions are its nine words. False when the table is full.
bool MicroProfileAddFlameGraphProvider(const MicroProfileFlameGraphProvider& provider);
void MicroProfileRemoveFlameGraphProvider(const void* userData);
// Provider `index` of the table, false past the end. Its name points at
// a copy that the next call replaces (the view reads one provider a draw).
bool MicroProfileGetFlameGraphProvider(uint32_t index, MicroProfileFlameGraphProvider* provider);

// Counter rows: draws `counter` at row `row` below `yBase` and its subtree;
// the next free row.
int32_t MicroProfileDrawCounterRow(int32_t counter, int32_t yBase, int32_t row, int32_t nameWidth);

// The allocation tree's chart.
const uint64_t* MicroProfileMemoryNodeValue(const ZVT::Memory::AllocationNode* node);
void MicroProfileDrawMemoryNode(int32_t screenWidth, float x, int32_t y, float width,
                                int32_t height, const ZVT::Memory::AllocationNode* node,
                                double parentTotal, uint32_t depth);
void MicroProfileDrawMemoryTooltip(int32_t x, int32_t y, const ZVT::Memory::AllocationNode* node);

// The flame graph's chart.
void MicroProfileDrawFlameNode(const MicroProfileFlameGraphProvider& provider, int32_t screenWidth,
                               float x, int32_t y, float width, int32_t height, uint64_t node,
                               uint64_t extra, double parentTotal, uint32_t depth);
void MicroProfileDrawFlameTooltip(const MicroProfileFlameGraphProvider& provider, int32_t x,
                                  int32_t y, uint64_t node);
