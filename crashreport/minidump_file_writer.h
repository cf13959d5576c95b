// Writes a process snapshot as a minidump: header and stream directory,
// system info, misc info, thread list (each thread's AMD64 context and
// stack), module list (ELF build ids as CodeView records), memory list,
// exception, the Linux streams, the annotations stream and the streams of
// the user-stream data sources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashreport/hold_deadline.h"
#include "crashreport/process_snapshot.h"
#include "crashreport/user_stream_data_source.h"

namespace crashpad {

// Receives each simple annotation the dump carries, as the dump is built.
using SimpleAnnotationSink = std::function<void(const std::string& key, const std::string& value)>;

class MinidumpFileWriter {
 public:
  // Builds the dump from `snapshot`, which must outlive the writer. When a
  // sink is given, it receives every simple annotation written: first the
  // report's process annotations, then each module's, in module order (the
  // handler keeps copies of them in its own annotations, which the data
  // sources read next).
  void InitializeFromSnapshot(const ProcessSnapshot* snapshot,
                              const SimpleAnnotationSink& sink = {});

  // Adds one extra stream. False (and nothing added) for a stream type the
  // writer produces itself, the environment's, or one already added.
  bool AddUserExtensionStream(std::unique_ptr<MinidumpUserExtensionStreamDataSource> stream);

  // Asks every source for its stream, in order, and adds the ones given.
  // Once `deadline` has passed the sources not asked yet are skipped
  // (logged once); a source that is running then is not cut short.
  void AddUserStreams(const std::vector<std::unique_ptr<UserStreamDataSource>>& sources,
                      ProcessSnapshot* snapshot,
                      const HoldDeadline& deadline = HoldDeadline::Never());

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
