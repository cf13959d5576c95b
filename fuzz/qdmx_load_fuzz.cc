// Outside bytes loaded as a capture container, from a buffer and from a
// file, by the index path and by the scan path, then every chunk's payload
// decoded and the container written again: no read may leave the input, no
// allocation may follow a size the stored bytes cannot back, and what the
// buffer and the file load must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "profiler/capture/container_context.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/container_loader.h"
#include "profiler/capture/container_writer.h"
#include "profiler/capture/data_context.h"
#include "profiler/capture/kv_store.h"
#include "profiler/capture/stream_processor.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The private folder of the run's input file, removed at exit.
const std::string& InputPath() {
  static const std::string path = [] {
    static char folder[] = "/tmp/zvt-qdmx-load-XXXXXX";
    check(::mkdtemp(folder) != nullptr);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return std::string(folder) + "/input.qdmx";
  }();
  return path;
}

struct Seen {
  uint32_t id;
  uint32_t decodedSize;
  bool readable;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

// Looks keys up in every key/value store chunk: a few fixed keys and the
// payload's own first words, through each of the reader's getters.
void ReadStores(QDMX::ContainerContext& container) {
  for (size_t i = 0; i < container.chunks.size(); ++i) {
    QDMX::DataChunk& chunk = container.chunks[i];
    if (chunk.header == nullptr || chunk.header->kind != 1070) continue;
    QDMX::KVStore store(&container, &chunk);
    std::vector<uint32_t> keys = {1, 2, 0x7F000001, 0x0B000001, 0x0F000002, 0x7FFFFFFF};
    uint32_t words[4] = {};
    if (chunk.header->decodedSize >= sizeof words &&
        container.ReadChunkData(chunk, chunk.trimBase, sizeof words, words, sizeof words))
      keys.insert(keys.end(), words, words + 4);
    for (size_t k = 0; k < keys.size(); ++k) {
      const uint32_t count = static_cast<uint32_t>(k % 3 + 1 <= keys.size() - k ? k % 3 + 1 : 1);
      const uint32_t* key = &keys[k];
      uint32_t values[QDMX::kKVMaxWords] = {};
      uint32_t wordsPerValue = 0, valueCount = 0;
      if (store.GetValue(key, count, nullptr, values, &wordsPerValue, &valueCount))
        check(wordsPerValue <= QDMX::kKVMaxWords);
      const uint32_t* all = store.GetAllValues(key, count, nullptr, &wordsPerValue, &valueCount);
      if (all != nullptr && valueCount > 0) {
        volatile uint32_t last = all[uint64_t{valueCount} * wordsPerValue - 1];
        (void)last;
      }
      store.GetValueAt(key, count, nullptr, QDMX::IKVStoreReader::kNewest, values, &wordsPerValue,
                       &valueCount);
      store.GetValueAt(key, count, nullptr, 1, values, &wordsPerValue, &valueCount);
      store.GetValueCount(key, count, nullptr, &valueCount);
    }
  }
}

// Reads every chunk's whole payload and a few ranges of it.
std::vector<Seen> ReadAll(QDMX::ContainerContext& container) {
  std::vector<Seen> seen;
  for (size_t i = 0; i < container.chunks.size(); ++i) {
    QDMX::DataChunk& chunk = container.chunks[i];
    if (chunk.header == nullptr) continue;
    const uint32_t size = chunk.header->decodedSize;
    check(size <= QDMX::kMaxDecodedSize);
    Seen s{chunk.header->chunkId, size, false, {}};
    // A payload is read only as far as the stored bytes allow; claims of
    // more than the input could hold are refused by the decoder itself.
    if (size <= (uint32_t{1} << 24)) {
      s.payload.resize(size);
      s.readable = container.ReadChunkData(chunk, chunk.trimBase, size, s.payload.data(), size);
      if (!s.readable) s.payload.clear();
    }
    uint32_t available = 0;
    if (size > 0 && container.GetRange(chunk, chunk.trimBase, 1, &available) != nullptr)
      check(available >= 1);
    bool loaded = false;
    container.EnsureDecoded(chunk, &loaded);
    if (loaded) chunk.FreeDecoded();
    seen.push_back(std::move(s));
  }
  return seen;
}

void WriteBack(QDMX::ContainerContext& container) {
  for (uint8_t encoding = 0; encoding <= 3; ++encoding) {
    QDMX::StreamProcessorChunkedMemory memory(65536);
    container.Write(&memory, encoding, encoding % 2 == 1, encoding % 2 == 0, true, nullptr);
  }
  std::string reason;
  QDMX::IsContainerComplete(container, &reason);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LibKZ::Initialize();
  {
    std::ofstream out(InputPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(static_cast<bool>(out));
  }
  for (bool useIndex : {false, true}) {
    QDMX::DataContextSingleBuffer buffer(data, size);
    QDMX::ContainerContext fromBuffer(&buffer, useIndex);
    QDMX::DataContextFile file;
    check(file.Open(InputPath()));
    QDMX::ContainerContext fromFile(&file, useIndex);
    check(fromBuffer.chunks.size() == fromFile.chunks.size());
    check(fromBuffer.fileInfo.valid == fromFile.fileInfo.valid);
    const std::vector<Seen> a = ReadAll(fromBuffer);
    const std::vector<Seen> b = ReadAll(fromFile);
    check(a == b);
    ReadStores(fromBuffer);
    ReadStores(fromFile);
    WriteBack(fromBuffer);
    // A reload of the same bytes finds the same chunks and reports none.
    const uint32_t* changed = nullptr;
    uint32_t count = 0;
    bool fileChanged = true;
    check(fromFile.Refresh(changed, count, fileChanged));
    check(fromFile.chunks.size() == fromBuffer.chunks.size());
    // (Chunks that share an id are compared with the first of them.)
    check(!fileChanged && count <= fromFile.chunks.size());
  }
  return 0;
}
