// Feeds outside bytes to the minidump reader (and the annotations stream
// decoder on its own); neither may crash or read outside the input,
// whatever the offsets and counts say.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crashreport/minidump_annotations.h"
#include "crashreport/process_snapshot_minidump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  crashpad::ProcessSnapshotMinidump snapshot;
  std::string error;
  if (snapshot.Initialize(bytes, &error)) {
    // Everything read back was copied out of the input: nothing can be
    // larger than the input itself.
    for (const crashpad::ModuleSnapshot& module : snapshot.Modules())
      if (module.path.size() > size) __builtin_trap();
    for (const crashpad::ThreadSnapshot& thread : snapshot.Threads())
      if (thread.stack.size() > size) __builtin_trap();
  }
  crashpad::MinidumpAnnotations annotations;
  crashpad::DecodeAnnotations(bytes, &annotations);
  return 0;
}
