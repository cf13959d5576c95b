/*
 * Runs the deferred initialisers that other units placed in six linker sections, list 1 first. A
 * single atomic flag lets just the first call through.
 */
#include <atomic>

#include "base/flags/fast_flags.h"

// Bounds of the six initialiser lists; weak, so that an empty list links.
#define ZVT_DYNINIT_BOUNDS_(n)                                                      \
  extern ZVT::DynamicInitializer __start_ls_zvt_dyninit##n[] __attribute__((weak)); \
  extern ZVT::DynamicInitializer __stop_ls_zvt_dyninit##n[] __attribute__((weak));
extern "C" {
// C linkage keeps these names equal to the section-bound symbols that the linker defines.
ZVT_DYNINIT_BOUNDS_(1)
ZVT_DYNINIT_BOUNDS_(2)
ZVT_DYNINIT_BOUNDS_(3)
ZVT_DYNINIT_BOUNDS_(4)
ZVT_DYNINIT_BOUNDS_(5)
ZVT_DYNINIT_BOUNDS_(6)
}
#undef ZVT_DYNINIT_BOUNDS_

namespace ZVT {

namespace {
constinit std::atomic<uint8_t> g_ran{0};

// An absent section leaves both weak bounds null, so its list is skipped.
void runList(ZVT::DynamicInitializer* begin, ZVT::DynamicInitializer* end) {
  if (begin == nullptr || end == nullptr || begin >= end) return;
  for (ZVT::DynamicInitializer* p = begin; p != end; ++p)
    if (*p != nullptr) (*p)();
}
}  // namespace

void runDynamicInitializers(int, char**, char**) {
  // Marked before the lists run: an initialiser calling back in returns at once, and a concurrent
  // caller may return before the lists finish.
  if (g_ran.exchange(1, std::memory_order_acq_rel) != 0) return;
  runList(__start_ls_zvt_dyninit1, __stop_ls_zvt_dyninit1);
  runList(__start_ls_zvt_dyninit2, __stop_ls_zvt_dyninit2);
  runList(__start_ls_zvt_dyninit3, __stop_ls_zvt_dyninit3);
  runList(__start_ls_zvt_dyninit4, __stop_ls_zvt_dyninit4);
  runList(__start_ls_zvt_dyninit5, __stop_ls_zvt_dyninit5);
  runList(__start_ls_zvt_dyninit6, __stop_ls_zvt_dyninit6);
}

}  // namespace ZVT
