// Stand-in for vantry_instance_counter.h until it lands.
#pragma once

#include <string>

namespace ZVT::Vantry::CrashHandler {

// Only construction and destruction are declared here. vantry_instance_counter.h defines the same
// class names, so a source file can include just one of the two headers.
class AutoInstanceCounter {
 public:
  AutoInstanceCounter();
  ~AutoInstanceCounter();
};

class AutoVantryCrashHandlerInstanceCounter {
 public:
  AutoVantryCrashHandlerInstanceCounter(int pid, std::string name);
  ~AutoVantryCrashHandlerInstanceCounter();
};

class UnlinkInstanceCounterV2 {
 public:
  UnlinkInstanceCounterV2();
  ~UnlinkInstanceCounterV2();
};

}  // namespace ZVT::Vantry::CrashHandler
