// Writes a process snapshot as a minidump: header and stream directory,
// system info, misc info, thread list (each thread's AMD64 context and
// stack), module list (ELF build ids as CodeView records), memory list,
// exception, the Linux streams, the annotations stream and the streams of
// the user-stream data sources.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashreport/process_snapshot.h"
#include "crashreport/user_stream_data_source.h"

namespace crashpad {

class MinidumpFileWriter {
 public:
  void InitializeFromSnapshot(const ProcessSnapshot* snapshot) { snapshot_ = snapshot; }

  // Adds one extra stream. False (and nothing added) for a stream type the
  // writer produces itself, the environment's, or one already added.
  bool AddUserExtensionStream(std::unique_ptr<MinidumpUserExtensionStreamDataSource> stream);

  // Asks every source for its stream, in order, and adds the ones given.
  void AddUserStreams(const std::vector<std::unique_ptr<UserStreamDataSource>>& sources,
                      ProcessSnapshot* snapshot);

  // The whole file; nullopt without a snapshot or when the dump would not
  // fit the format's 32-bit offsets.
  std::optional<std::string> Serialize() const;

  // Writes the whole file to `fd` from its current position.
  bool WriteEverything(int fd, std::string* error) const;

 private:
  const ProcessSnapshot* snapshot_ = nullptr;
  std::vector<std::unique_ptr<MinidumpUserExtensionStreamDataSource>> userStreams_;
};

}  // namespace crashpad
