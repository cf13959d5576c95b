#include "base/flags/flags_loaded.h"

namespace Flag {
namespace detail {
// Constant-initialised, so it reads false before any static initialiser runs.
constinit std::atomic<bool> g_flagsLoaded{false};
}  // namespace detail

void setFlagsLoaded() { detail::g_flagsLoaded.store(true, std::memory_order_release); }

}  // namespace Flag
