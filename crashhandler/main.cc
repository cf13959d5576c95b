/*
 * Runs the dynamic initializers, then returns the crash handler's result as exit status.
 */
#include "base/flags/fast_flags.h"
#include "crashhandler/vantry_crashpad_handler.h"

int main(int argc, char** argv, char** envp) {
  ZVT::runDynamicInitializers(argc, argv, envp);
  return ZVT::CrashpadHandler_Main(argc, argv, true);
}
