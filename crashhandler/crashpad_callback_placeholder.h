// Stand-in for crashpad_callback.h until it lands.
#pragma once

#include <string_view>

namespace ZVT::CrashReport {

class ICrashSnapshot;
using CrashFieldSetter = void (*)(void* context, std::string_view key, std::string_view value);
using CrashHandlerExtension = void (*)(const ICrashSnapshot& view, CrashFieldSetter setter,
                                       void* context);
// Null and already registered functions are ignored; the others run in the order they were first
// registered, each getting the caller's context unchanged.
void registerCrashHandlerExtension(CrashHandlerExtension extension);

}  // namespace ZVT::CrashReport
