// Two hooks a host may give the profiler's exports: a function the legacy
// page export calls after it wrote a file (to take a screenshot beside it),
// and a callable naming the service context a capture's general
// information shows. Either may be set from any thread at any time; the
// exports read them while they write.
#pragma once

#include <functional>
#include <string>

using MicroProfileScreenshotCallback = void (*)(const char* capturePath);

// One slot: the last value set wins; null clears it.
void MicroProfileSetScreenshotCallback(MicroProfileScreenshotCallback callback);
MicroProfileScreenshotCallback MicroProfileGetScreenshotCallback();

// Keeps a copy of `callback` (an empty one clears the slot); the previous
// callable is destroyed.
void MicroProfileSetServiceContextLabelCallback(std::function<std::string()> callback);
// The label the stored callable gives, or the empty text when none is set:
// a capture of a process that set none shows no service context, where
// calling an empty callable would throw in the middle of a dump.
std::string MicroProfileGetServiceContextLabel();

// The platform-information text a host may give the captures, and a
// callback the exports call (with its user data) before they read the
// text, so that the host can refresh it.
using MicroProfilePlatformInfoCallback = void (*)(void* userData);
void MicroProfileSetPlatformInfoText(std::string text);
void MicroProfileSetPlatformInfoCallback(MicroProfilePlatformInfoCallback callback, void* userData);
// Calls the callback when one is set, then gives a copy of the text (empty
// when none is set).
std::string MicroProfileRefreshPlatformInfo();
