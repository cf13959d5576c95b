// Stand-ins for what the entry calls of units that have not landed yet.
#include "crashhandler/entry_dependencies.h"

namespace ZVT::Vantry::CrashHandler {

AutoInstanceCounter::AutoInstanceCounter() = default;
AutoInstanceCounter::~AutoInstanceCounter() = default;
AutoVantryCrashHandlerInstanceCounter::AutoVantryCrashHandlerInstanceCounter(int, std::string) {}
AutoVantryCrashHandlerInstanceCounter::~AutoVantryCrashHandlerInstanceCounter() = default;
UnlinkInstanceCounterV2::UnlinkInstanceCounterV2() = default;
UnlinkInstanceCounterV2::~UnlinkInstanceCounterV2() = default;

}  // namespace ZVT::Vantry::CrashHandler

namespace ZVT::CrashReport {

void registerCrashHandlerExtension(CrashHandlerExtension) {}

}  // namespace ZVT::CrashReport

namespace ZVT {

bool buildSentryUploadParameters(const crashpad::CrashUploadParameters&,
                                 crashpad::CrashUploadParameters* output) {
  output->clear();
  (*output)["sentry[environment]"] = "unknown";
  return true;
}

void memoryCageCrashExtension(const CrashReport::ICrashSnapshot&, CrashReport::CrashFieldSetter,
                              void*) {}

}  // namespace ZVT

namespace crashpad {

int HandlerMain(int, char*[], const UserStreamDataSources*) { return 0; }

}  // namespace crashpad
