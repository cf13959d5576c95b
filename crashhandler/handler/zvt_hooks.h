// The crash-report handler's hook table: six process-wide functions through
// which the crash handler's own code takes part in the handler's work
// without the handler depending on it. Each entry has a setter and an
// invoker; an invoker whose hook is not set does nothing.
//
// The entries are plain pointers: they are set at start-up, before the
// exception server and the upload thread start, and only read afterwards.
// A hook that keeps state guards it itself (entries 1 to 4 run on the
// exception server's thread, entries 0 and 5 on the upload thread).
#pragma once

#include "crashhandler/handler/crash_upload_parameters.h"

namespace crashpad {

// Entry 0: adds the destination's upload parameters (destination as
// CrashUploadDestination, the report's parameters, the output map). True
// when it handled the destination.
using UploadParametersHook = bool (*)(int destination, const CrashUploadParameters& parameters,
                                      CrashUploadParameters* output);
// Entries 1 and 2: around the writing of a minidump. Entry 1 gets the
// handler's own crash-report info record, entry 2 a null pointer.
using MinidumpWriteHook = void (*)(void* context);
// Entries 3 and 4: the start and end of a client session, with the client's
// "PID" or "UniqueId" annotation.
using SessionHook = void (*)(const char* text);
// Entry 5: the outcome code (UploadResult) of one upload attempt.
using UploadResultHook = void (*)(unsigned long result);

void SetUploadParametersHook(UploadParametersHook hook);
void SetBeforeMinidumpWriteHook(MinidumpWriteHook hook);
void SetAfterMinidumpWriteHook(MinidumpWriteHook hook);
void SetSessionStartHook(SessionHook hook);
void SetSessionEndHook(SessionHook hook);
void SetUploadResultHook(UploadResultHook hook);

// Empties `output`, then asks the hook. True only when a hook is set and
// answered true; `output` then holds what it put there. Otherwise `output`
// is left empty.
bool RunUploadParametersHook(int destination, const CrashUploadParameters& parameters,
                             CrashUploadParameters* output);
void RunBeforeMinidumpWriteHook(void* context);
void RunAfterMinidumpWriteHook(void* context);
void RunSessionStartHook(const char* text);
void RunSessionEndHook(const char* text);
void RunUploadResultHook(unsigned long result);

}  // namespace crashpad
