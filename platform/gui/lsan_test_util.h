// Test support: the toolkit's LeakSanitizer suppressions, compiled into the
// test program. Include it in exactly one unit of each program that starts
// the toolkit.
#pragma once

extern "C" const char* __lsan_default_suppressions();
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return
#include "platform/gui/lsan_gtk_suppressions.inc"
      ;
}
