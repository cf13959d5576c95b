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

namespace crashpad {

int HandlerMain(int, char*[], const UserStreamDataSources*) { return 0; }

}  // namespace crashpad
