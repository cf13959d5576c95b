// Stand-in for crashpad_callback.h until it lands.
#pragma once

namespace ZVT::CrashReport {

class ICrashSnapshot;
using CrashHandlerExtension = void (*)(const ICrashSnapshot& crash,
                                       void (*setField)(void* context, const char* key,
                                                        const char* value),
                                       void* context);
void registerCrashHandlerExtension(CrashHandlerExtension extension);

}  // namespace ZVT::CrashReport
