// Stand-in for sentry_upload_parameters.h until it lands.
#pragma once

#include "crashhandler/crashpad_callback_placeholder.h"
#include "crashhandler/handler/crash_upload_parameters.h"

namespace ZVT {

// Must keep the parameter types of the definition in sentry_upload_parameters.cc, because a
// different list would declare another overload that is not defined there.
bool buildSentryUploadParameters(const crashpad::CrashUploadParameters& parameters,
                                 crashpad::CrashUploadParameters* output);
void memoryCageCrashExtension(const CrashReport::ICrashSnapshot& view,
                              CrashReport::CrashFieldSetter setter, void* context);

}  // namespace ZVT
