// An arena for tests that forwards to the default arena and records how it
// was used, so that a container's block sizes, alignments, relocators and
// the return of every block show; it refuses new blocks when told to.
#pragma once

#include <mutex>
#include <vector>

#include "base/runtime/arena.h"

namespace TVQ::testing {

class RecordingArena final : public Arena {
 public:
  bool isThreadSafe() const override { return true; }
  uint32_t resize(void** slot, Layout oldLayout, Layout newLayout, Relocator relocator) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      relocators.push_back(relocator);
      if (newLayout.size != 0 && (refuse || refuseNext)) {
        refuseNext = false;
        return kArenaOutOfMemory;
      }
      if (oldLayout.size == 0 && newLayout.size != 0) allocations.push_back(newLayout);
      if (oldLayout.size != 0 && newLayout.size == 0) releases.push_back(oldLayout);
    }
    return getDefaultArena()->resize(slot, oldLayout, newLayout, relocator);
  }

  // Blocks handed out and taken back, in order; the relocator of every
  // request, refused ones included.
  std::vector<Layout> allocations;
  std::vector<Layout> releases;
  std::vector<Relocator> relocators;
  // Refuse every new block, or only the next one.
  bool refuse = false;
  bool refuseNext = false;

 private:
  std::mutex mutex_;
};

}  // namespace TVQ::testing
