// Data sources that add a stream of their own to every minidump the handler
// writes. The handler asks each registered source once per report, after
// the snapshot is taken and before the minidump is written; a source may
// also use the call only for its side effects and return no stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace crashpad {

class ProcessSnapshot;

// One extra stream: its type and its bytes.
class MinidumpUserExtensionStreamDataSource {
 public:
  MinidumpUserExtensionStreamDataSource(uint32_t streamType, std::string data)
      : streamType_(streamType), data_(std::move(data)) {}
  virtual ~MinidumpUserExtensionStreamDataSource() = default;

  uint32_t StreamType() const { return streamType_; }
  const std::string& Data() const { return data_; }

 private:
  uint32_t streamType_;
  std::string data_;
};

class UserStreamDataSource {
 public:
  virtual ~UserStreamDataSource() = default;

  // The stream to add for this snapshot, or null for none. Called on the
  // exception server's thread while the crashed process is suspended.
  virtual std::unique_ptr<MinidumpUserExtensionStreamDataSource> ProduceStreamData(
      ProcessSnapshot* processSnapshot) = 0;
};

}  // namespace crashpad
