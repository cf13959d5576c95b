// Outside instance-counter segments: whatever another process left in the
// shared 124 bytes, rebuilding the list of live instances keeps the
// segment's rules (at most 30 ids, the count matching the ids in use, the
// unused slots zero, the ref count untouched).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crashhandler/shared_memory.h"
#include "crashhandler/vantry_instance_counter.h"

namespace {

using namespace ZVT::Vantry;
using namespace ZVT::Vantry::CrashHandler;

void check(bool condition) {
  if (!condition) std::abort();
}

SharedMemory& memory() {
  static SharedMemory* shared = [] {
    auto* m = new SharedMemory("zvt-counter-fuzz-" + std::to_string(::getpid()));
    m->registerSegments({{kInstanceCounterSegment, kInstanceCounterSegmentSize}});
    check(m->initialize().first != ISharedMemory::InitializeOutcome::kFailed);
    // The mapping stays; the name is not needed by anyone else.
    m->unlink();
    return m;
  }();
  return *shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t segment[kInstanceCounterSegmentSize] = {};
  std::memcpy(segment, data, size < sizeof(segment) ? size : sizeof(segment));
  const uint8_t mode = size > sizeof(segment) ? data[sizeof(segment)] : 0;
  const bool add = (mode & 1) != 0;
  const int pid = (mode & 2) != 0 ? ::getpid() : 1 + (mode >> 2);
  const std::string name = (mode & 0x80) != 0 ? "" : "instance_counter_fuzz";

  SharedMemory& m = memory();
  check(m.write(kInstanceCounterSegment, segment, sizeof(segment), 0).first);
  const int n = updateCountUsingPIDs(add, m, pid, name);
  check(n >= 0 && n <= static_cast<int>(kMaxInstances));

  const auto [after, error] = m.read(kInstanceCounterSegment, 0);
  check(!error && after.size() == kInstanceCounterSegmentSize);
  check(after[0] == segment[0]);
  if (segment[1] == 0 && !add) {
    check(n == 0 && std::memcmp(after.data(), segment, sizeof(segment)) == 0);
    return 0;
  }
  check(after[1] == n);
  for (size_t slot = 0; slot < kMaxInstances; ++slot) {
    int32_t id;
    std::memcpy(&id, after.data() + kPidListOffset + 4 * slot, 4);
    check(static_cast<int>(slot) < n ? id > 0 : id == 0);
  }
  return 0;
}
