// qdmxdump FILE [--payload ID]
//
// Lists a capture container: its form, what its file header says and one
// line per chunk (id, kind, encoding, sizes, payload position), or writes
// one chunk's decoded payload to standard output. A file that is not a
// whole, compatible container gets the reason on standard error and exit
// status 1, after the chunks that could be read.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "profiler/capture/container_context.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/container_loader.h"
#include "profiler/capture/data_context.h"

namespace {

// Opens the file once, builds a container over it, and then takes one of two paths: DumpPayload
// for a single chunk, or the listing followed by a completeness check. Results go to standard
// output and diagnostics to standard error, so a payload can be piped on unmixed. The payload path
// returns before the completeness check, so it judges only the chunk asked for. Bad arguments give
// exit status 2, a failure while reading or writing gives 1.
const char* FormName(QDMX::Form form) {
  switch (form) {
    case QDMX::Form::kBinary:
      return "binary";
    case QDMX::Form::kHtmlComment:
      return "html-comment text";
    case QDMX::Form::kBareText:
      return "bare text";
    case QDMX::Form::kNone:
      break;
  }
  return "none";
}

int Usage() {
  std::fprintf(stderr, "usage: qdmxdump FILE [--payload ID]\n");
  return 2;
}

// Leaves *id untouched on failure. An empty string fails because strtoull consumes nothing, "12x"
// because parsing stops before the end, and an overflowing number because strtoull then returns
// its maximum, which is above the 32-bit limit. The leading minus needs its own test: strtoull
// negates in unsigned arithmetic, so "-18446744073709551615" would come back as 1.
bool ParseId(const char* text, uint32_t* id) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || value > 0xFFFFFFFFull || text[0] == '-') return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

int DumpPayload(QDMX::ContainerContext& container, uint32_t id, const char* path) {
  QDMX::DataChunk* chunk = container.LookupChunk(id);
  if (chunk == nullptr || chunk->header == nullptr) {
    std::fprintf(stderr, "qdmxdump: %s: no chunk %" PRIu32 "\n", path, id);
    return 1;
  }
  const uint32_t size = chunk->header->decodedSize;
  std::vector<uint8_t> payload(size);
  if (!container.ReadChunkData(*chunk, chunk->trimBase, size, payload.data(), size)) {
    std::fprintf(stderr, "qdmxdump: %s: chunk %" PRIu32 " cannot be decoded\n", path, id);
    return 1;
  }
  // Output is buffered, so an error such as a full disk may show only at the flush; without that
  // test a truncated payload could still exit with 0.
  if (std::fwrite(payload.data(), 1, payload.size(), stdout) != payload.size() ||
      std::fflush(stdout) != 0) {
    std::fprintf(stderr, "qdmxdump: cannot write the payload\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) return Usage();
  bool payload = false;
  uint32_t id = 0;
  if (argc == 4) {
    if (std::strcmp(argv[2], "--payload") != 0 || !ParseId(argv[3], &id)) return Usage();
    payload = true;
  }
  const char* path = argv[1];
  LibKZ::Initialize();
  QDMX::DataContextFile file;
  if (!file.Open(path)) {
    std::fprintf(stderr, "qdmxdump: %s: cannot be opened\n", path);
    return 1;
  }
  // The container is given the address of file, which is declared first and so is destroyed after
  // it.
  QDMX::ContainerContext container(&file, true);
  if (payload) return DumpPayload(container, id, path);

  std::printf("form %s\n", FormName(container.form));
  const QDMX::FileInfo& info = container.fileInfo;
  if (container.form != QDMX::Form::kNone) {
    // The producer id is zero-padded to 14 hex digits: 0xAB prints as 000000000000AB.
    std::printf("file valid=%d kind=%u producer=%014" PRIX64 " version=%u.%u size=%" PRIu64 "\n",
                info.valid ? 1 : 0, info.firstKind, info.producerId, info.majorVersion,
                info.minorVersion, file.GetSize());
  }
  for (size_t i = 0; i < container.chunks.size(); ++i) {
    const QDMX::DataChunk& chunk = container.chunks[i];
    if (chunk.header == nullptr) continue;
    const QDMX::ChunkHeader& h = *chunk.header;
    std::printf("chunk id=%" PRIu32 " kind=%u encoding=%u decoded=%" PRIu32 " stored=%" PRIu32
                " payload=%" PRIu64 "\n",
                h.chunkId, h.kind, h.encoding, h.decodedSize, h.storedSize, chunk.payloadPosition);
  }
  // Flushed here so that the listing comes before the reason when both streams go to the same
  // place.
  std::fflush(stdout);
  std::string reason;
  if (!QDMX::IsContainerComplete(container, &reason)) {
    std::fprintf(stderr, "qdmxdump: %s: %s\n", path, reason.c_str());
    return 1;
  }
  return 0;
}
