// A process snapshot read back from a written minidump: its threads (ids,
// contexts, stacks), modules (paths, ranges, build ids, annotations),
// exception, system and misc info, Linux streams, every annotation of the
// report, and the streams this library does not know itself (the user
// streams).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "crashreport/process_snapshot.h"

namespace crashpad {

class ProcessSnapshotMinidump : public ProcessSnapshot {
 public:
  // False, with the reason in `error`, for anything that is not a whole,
  // well-formed minidump: every offset and count is checked against the
  // file before it is used.
  bool Initialize(std::string_view bytes, std::string* error);
  bool InitializeFromFile(const std::string& path, std::string* error);

  // The streams of types this library does not write itself, by type.
  const std::map<uint32_t, std::string>& CustomMinidumpStreams() const { return customStreams_; }

 private:
  std::map<uint32_t, std::string> customStreams_;
};

}  // namespace crashpad
