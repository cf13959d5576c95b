// The crash handler's annotation target, as the session analytics reach it:
// one process-wide function that takes an annotation (a code and its text)
// for the crash handler's client. The crash handler's callback unit installs
// it at static initialisation; a program without that unit has none, and
// annotations are skipped.
#pragma once

#include <string_view>

namespace ZVT {

// The annotation the session state machine passes at app launch: the
// level-0 app session id.
inline constexpr int kCrashAnnotationAppSessionId = 8;

// Takes one annotation; nothing is reported back.
using CrashAnnotationTarget = void (*)(int code, std::string_view text);

// Replaces the installed target (null removes it); safe from any thread.
void setCrashAnnotationTarget(CrashAnnotationTarget target);
// The installed target, or null.
CrashAnnotationTarget getCrashAnnotationTarget();

}  // namespace ZVT
