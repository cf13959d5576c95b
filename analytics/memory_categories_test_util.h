// The memory categories of the memory telemetry tests: "render/meshes",
// "render/textures" and "sound", registered once per test program, and a
// holder that keeps bytes charged to them until it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/runtime/heap.h"
#include "base/runtime/memory.h"

namespace ZVT::Memory::testing {

inline constexpr uint64_t kMiB = 1024 * 1024;

struct ProofCategories {
  uint32_t meshes;
  uint32_t textures;
  uint32_t sound;
};

inline const ProofCategories& proofCategories() {
  static const ProofCategories categories{registerCategory("render/meshes", 0),
                                          registerCategory("render/textures", 0),
                                          registerCategory("sound", 0)};
  return categories;
}

// Heap blocks charged to a category, and GPU bytes reported for one, both
// given back when the holder goes.
class ChargedMemory {
 public:
  ChargedMemory() = default;
  ChargedMemory(const ChargedMemory&) = delete;
  ChargedMemory& operator=(const ChargedMemory&) = delete;
  ~ChargedMemory() {
    for (const Gpu& gpu : gpu_) recordExternalFree(gpu.category, kMemoryTypeGpu, 1, gpu.bytes);
  }

  // Only the block itself is charged to `category`, not the list's growth.
  void heap(uint32_t category, uint64_t bytes) {
    std::unique_ptr<char[]> block;
    {
      CategoryScope scope(category);
      block = std::make_unique<char[]>(bytes);
    }
    blocks_.push_back(std::move(block));
  }
  void gpu(uint32_t category, uint64_t bytes) {
    recordExternalAllocation(category, kMemoryTypeGpu, 1, bytes);
    gpu_.push_back({category, bytes});
  }

 private:
  struct Gpu {
    uint32_t category;
    uint64_t bytes;
  };
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<Gpu> gpu_;
};

}  // namespace ZVT::Memory::testing
