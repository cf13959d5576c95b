// session-handler: ZorvatCrashHandler with the crash handler's session
// tracking wired into the handler's hooks, which the shipped program leaves
// unset: the session start (hook 3) records state 0, the minidump write
// (hooks 1 and 2) states 1 and 2, each upload's result (hook 5) the result
// and the session-tracking report, and the session's end (hook 4) state 6.
// Its options and behaviour are otherwise the shipped program's. The tests
// run it as a client would start it.
#include "base/flags/fast_flags.h"
#include "crashhandler/crashpad_callback.h"
#include "crashhandler/handler/zvt_hooks.h"
#include "crashhandler/vantry_crashpad_handler.h"

namespace {

void onSessionStart(const char* processId) {
  ZVT::Detail::startSessionTracking(processId != nullptr ? processId : "");
}
void beforeMinidumpWrite(void*) { ZVT::Detail::recordMinidumpWriteStarted(); }
void afterMinidumpWrite(void*) { ZVT::Detail::recordMinidumpWritten(); }
void onUploadResult(unsigned long result) {
  ZVT::Detail::processUploadResultForSessionTracking(result);
}
void onSessionEnd(const char*) { ZVT::Detail::recordSessionEnded(); }

}  // namespace

int main(int argc, char** argv, char** envp) {
  ZVT::runDynamicInitializers(argc, argv, envp);
  // Before the handler's threads start, as the hook table asks.
  crashpad::SetSessionStartHook(&onSessionStart);
  crashpad::SetBeforeMinidumpWriteHook(&beforeMinidumpWrite);
  crashpad::SetAfterMinidumpWriteHook(&afterMinidumpWrite);
  crashpad::SetUploadResultHook(&onUploadResult);
  crashpad::SetSessionEndHook(&onSessionEnd);
  return ZVT::CrashpadHandler_Main(argc, argv, true);
}
