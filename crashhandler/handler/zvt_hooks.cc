/*
 * Holds six process-wide function pointers, null until set, and calls each through an invoker that
 * first checks for null. Setting a hook replaces the previous one, and setting null switches it
 * off. Only the upload-parameter hook reports back to its caller; the others are plain
 * notifications.
 */
#include "crashhandler/handler/zvt_hooks.h"

namespace crashpad {
namespace {

UploadParametersHook g_uploadParameters = nullptr;
MinidumpWriteHook g_beforeMinidumpWrite = nullptr;
MinidumpWriteHook g_afterMinidumpWrite = nullptr;
SessionHook g_sessionStart = nullptr;
SessionHook g_sessionEnd = nullptr;
UploadResultHook g_uploadResult = nullptr;

}  // namespace

void SetUploadParametersHook(UploadParametersHook hook) { g_uploadParameters = hook; }
void SetBeforeMinidumpWriteHook(MinidumpWriteHook hook) { g_beforeMinidumpWrite = hook; }
void SetAfterMinidumpWriteHook(MinidumpWriteHook hook) { g_afterMinidumpWrite = hook; }
void SetSessionStartHook(SessionHook hook) { g_sessionStart = hook; }
void SetSessionEndHook(SessionHook hook) { g_sessionEnd = hook; }
void SetUploadResultHook(UploadResultHook hook) { g_uploadResult = hook; }

bool RunUploadParametersHook(int destination, const CrashUploadParameters& parameters,
                             CrashUploadParameters* output) {
  // Cleared before the call so that the hook never sees entries left from an earlier destination.
  output->clear();
  if (g_uploadParameters != nullptr && g_uploadParameters(destination, parameters, output))
    return true;
  // A hook may fill the map and then decline; this second clear drops those entries.
  output->clear();
  return false;
}

void RunBeforeMinidumpWriteHook(void* context) {
  if (g_beforeMinidumpWrite != nullptr) g_beforeMinidumpWrite(context);
}

void RunAfterMinidumpWriteHook(void* context) {
  if (g_afterMinidumpWrite != nullptr) g_afterMinidumpWrite(context);
}

void RunSessionStartHook(const char* text) {
  if (g_sessionStart != nullptr) g_sessionStart(text);
}

void RunSessionEndHook(const char* text) {
  if (g_sessionEnd != nullptr) g_sessionEnd(text);
}

void RunUploadResultHook(unsigned long result) {
  if (g_uploadResult != nullptr) g_uploadResult(result);
}

}  // namespace crashpad
