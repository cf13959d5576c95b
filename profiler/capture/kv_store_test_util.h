// Stores for the key/value tests: one over a chunk being written, one over
// a read-only chunk whose payload is a caller's exact-size copy (so that the
// sanitizer build reports any read past its end).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "profiler/capture/container_context.h"
#include "profiler/capture/container_format.h"
#include "profiler/capture/kv_store.h"

namespace QDMX::test {

// A capture kind for key/value chunks.
inline constexpr uint16_t kKVChunkKind = 2070;

inline DataChunk* AddChunk(ContainerContext& container, uint32_t id, bool writable) {
  ChunkHeader* header = container.CreateChunk(id, writable);
  EXPECT_NE(header, nullptr);
  if (!header) return nullptr;
  header->kind = kKVChunkKind;
  EXPECT_TRUE(container.RebuildChunkIdMap());
  return container.LookupChunk(id);
}

inline std::vector<uint8_t> PayloadOf(ContainerContext& container, DataChunk& chunk) {
  std::vector<uint8_t> bytes(chunk.header->decodedSize);
  EXPECT_TRUE(container.ReadChunkData(chunk, chunk.trimBase, static_cast<uint32_t>(bytes.size()),
                                      bytes.data(), static_cast<uint32_t>(bytes.size())));
  return bytes;
}

struct WritableStore {
  ContainerContext container;
  DataChunk* chunk;
  std::unique_ptr<KVStore> store;

  explicit WritableStore(uint32_t id = 7) : chunk(AddChunk(container, id, true)) {
    store = std::make_unique<KVStore>(&container, chunk);
  }
  std::vector<uint8_t> Payload() { return PayloadOf(container, *chunk); }
};

struct LoadedStore {
  ContainerContext container;
  std::unique_ptr<uint8_t[]> bytes;
  DataChunk* chunk;
  std::unique_ptr<KVStore> store;

  LoadedStore(const std::vector<uint8_t>& payload, uint64_t kindData, uint32_t id = 9)
      : bytes(new uint8_t[payload.size() ? payload.size() : 1]),
        chunk(AddChunk(container, id, false)) {
    std::memcpy(bytes.get(), payload.data(), payload.size());
    chunk->header->kindData = kindData;
    EXPECT_TRUE(chunk->AddDataReference(bytes.get(), static_cast<uint32_t>(payload.size())));
    store = std::make_unique<KVStore>(&container, chunk);
  }
};

}  // namespace QDMX::test
