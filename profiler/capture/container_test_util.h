// What the container tests share: building a container in memory, writing
// it to bytes or a file, loading it back through each kind of storage, and
// running the independent python3 reader and writer of testdata/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "profiler/capture/container_context.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/container_writer.h"
#include "profiler/capture/data_context.h"
#include "profiler/capture/data_context_caching_proxy.h"
#include "profiler/capture/stream_processor.h"

namespace QDMX::io_test {

struct ChunkSpec {
  uint16_t kind = 0;
  uint32_t id = 0;
  uint8_t encoding = 0;
  std::string data;
};

// Appends the chunks to `container`, each writable; kind 1 is stamped as a
// file header for its encoding.
inline void AddChunks(ContainerContext& container, const std::vector<ChunkSpec>& specs) {
  for (const ChunkSpec& spec : specs) {
    ChunkHeader* header = container.CreateChunk(spec.id, true);
    if (header == nullptr) return;
    DataChunk& chunk = container.chunks.back();
    header->kind = spec.kind;
    if (spec.kind == FileHeader) ContainerContext::InitFileHeader(chunk, spec.encoding);
    header->encoding = spec.encoding;
    container.AppendData(chunk, spec.data.data(), static_cast<uint32_t>(spec.data.size()));
  }
  container.RebuildChunkIdMap();
}

// Everything a chunked-memory output received, as one string.
inline std::string OutputBytes(const StreamProcessorChunkedMemory& memory) {
  const std::vector<uint8_t> bytes = memory.GetChunkList();
  return std::string(bytes.begin(), bytes.end());
}

struct WriteOptions {
  uint8_t encoding = 0;
  bool streamChunks = false;
  bool binary = true;
  bool index = true;
  const char* preamble = nullptr;
};

// `container` written with `options`; `ok` receives Write's result.
inline std::string WriteContainer(ContainerContext& container, const WriteOptions& options,
                                  bool* ok = nullptr) {
  StreamProcessorChunkedMemory memory(65536);
  TextSpan span{options.preamble, options.preamble
                                      ? static_cast<uint32_t>(std::string(options.preamble).size())
                                      : 0u};
  const bool written =
      container.Write(&memory, options.encoding, options.streamChunks, options.binary,
                      options.index, options.preamble ? &span : nullptr);
  if (ok != nullptr) *ok = written;
  return OutputBytes(memory);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned FileMode(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return 0;
  return static_cast<unsigned>(status.permissions()) & 07777;
}

// The decoded payload of `chunk`, read through the container.
inline std::string Payload(ContainerContext& container, DataChunk& chunk) {
  if (chunk.header == nullptr) return "<no header>";
  std::string out(chunk.header->decodedSize, '\0');
  if (!container.ReadChunkData(chunk, chunk.trimBase, chunk.header->decodedSize, out.data(),
                               static_cast<uint32_t>(out.size())))
    return "<unreadable>";
  return out;
}

// One line per chunk: id, kind, decoded payload, for comparisons.
struct LoadedChunk {
  uint32_t id = 0;
  uint16_t kind = 0;
  std::string payload;
  bool operator==(const LoadedChunk&) const = default;
};

inline std::vector<LoadedChunk> LoadedChunks(ContainerContext& container, bool withIndex = false) {
  std::vector<LoadedChunk> out;
  for (size_t i = 0; i < container.chunks.size(); ++i) {
    DataChunk& chunk = container.chunks[i];
    if (chunk.header == nullptr) continue;
    if (!withIndex && (chunk.header->kind == Index || chunk.header->kind == Preamble)) continue;
    out.push_back({chunk.header->chunkId, chunk.header->kind, Payload(container, chunk)});
  }
  return out;
}

// The kinds of storage a container is loaded through.
enum class StorageKind { kBuffer, kFile, kProxy };
inline const char* StorageName(StorageKind storage) {
  switch (storage) {
    case StorageKind::kBuffer:
      return "buffer";
    case StorageKind::kFile:
      return "file";
    case StorageKind::kProxy:
      return "proxy";
  }
  return "?";
}

// A storage over `bytes` (kept in `path` for the file kinds) and the
// container loaded from it.
class LoadedContainer {
 public:
  LoadedContainer(const std::string& bytes, const std::string& path, StorageKind storage,
                  bool useIndex, uint32_t proxyPages = 4)
      : bytes_(bytes) {
    if (storage == StorageKind::kBuffer) {
      buffer_ = std::make_unique<DataContextSingleBuffer>(
          reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size());
      context_ = buffer_.get();
    } else {
      WriteFile(path, bytes_);
      file_ = std::make_unique<DataContextFile>();
      file_->Open(path);
      context_ = file_.get();
      if (storage == StorageKind::kProxy) {
        proxy_ = std::make_unique<DataContextCachingProxy>(file_.get(), 16384, proxyPages);
        context_ = proxy_.get();
      }
    }
    container_ = std::make_unique<ContainerContext>(context_, useIndex);
  }

  ContainerContext& container() { return *container_; }
  IDataContext& context() { return *context_; }

 private:
  std::string bytes_;
  std::unique_ptr<DataContextSingleBuffer> buffer_;
  std::unique_ptr<DataContextFile> file_;
  std::unique_ptr<DataContextCachingProxy> proxy_;
  IDataContext* context_ = nullptr;
  std::unique_ptr<ContainerContext> container_;
};

// The independent reader and writer (python3 `struct`, `base64` and the
// `lz4` tool, nothing of ours).
inline std::string PythonReader() {
  return std::string(ZVT_SOURCE_DIR) + "/profiler/capture/testdata/qdmx_read.py";
}

}  // namespace QDMX::io_test
