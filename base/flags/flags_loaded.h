// The process-wide "flags loaded" marker: false at load, set once the
// program's flag values are known (settings loaded, or the compiled-in
// defaults accepted), never cleared. Code that behaves differently before
// settings are known (the fatal path, the assert ignore list) reads it.
#pragma once

#include <atomic>

namespace Flag {
namespace detail {
extern std::atomic<bool> g_flagsLoaded;
}  // namespace detail

// Whether the flags are loaded. A relaxed load: callers read it inline.
inline bool areFlagsLoaded() { return detail::g_flagsLoaded.load(std::memory_order_relaxed); }

// Marks the flags as loaded; there is no way back.
void setFlagsLoaded();

}  // namespace Flag
