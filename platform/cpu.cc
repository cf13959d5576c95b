#include "platform/cpu.h"

#include <sched.h>
#include <unistd.h>

namespace ZVT::platform {

int currentCpu() {
  return sched_getcpu();
}

int onlineProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : -1;
}

}  // namespace ZVT::platform
