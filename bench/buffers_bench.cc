// The buffers against the plain standard-library ways of doing the same:
// reading a whole file, collecting pieces in memory, growing a block, and
// sharing a sub-range.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/data/append_only_buffer.h"
#include "base/data/shared_buffer.h"
#include "base/data/write_only_buffer.h"
#include "base/runtime/read_whole_file.h"

namespace {

using ZVT::ReadOnlySharedBuffer;

// A scratch file of `size` bytes, removed at exit.
std::string scratchFile(size_t size) {
  static std::vector<std::string> files;
  std::string model = "/tmp/zvt-bench-XXXXXX";
  const int descriptor = ::mkstemp(model.data());
  std::string content(size, 'b');
  if (descriptor < 0 || ::write(descriptor, content.data(), size) != static_cast<ssize_t>(size))
    std::abort();
  ::close(descriptor);
  if (files.empty())
    std::atexit([] {
      for (const std::string& f : files) ::unlink(f.c_str());
    });
  files.push_back(model);
  return model;
}

void ReadWholeFile_ours(benchmark::State& state) {
  const std::string path = scratchFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ReadOnlySharedBuffer::Ptr buffer = ZVT::readWholeFile(path, 0);
    benchmark::DoNotOptimize(buffer->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ReadWholeFile_ours)->Name("ReadWholeFile/ours")->Arg(4 << 10)->Arg(1 << 20);

// What a careful user writes to read a whole file: open, fstat for the
// size, one block of that size shared like ours, read() until it is full,
// close. The file is in the page cache for both (written just before, and
// read on every iteration), so the pair compares the work around the copy.
void ReadWholeFile_ref(benchmark::State& state) {
  const std::string path = scratchFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (descriptor < 0 || ::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) std::abort();
    const size_t size = static_cast<size_t>(info.st_size);
    std::shared_ptr<char[]> buffer(new char[size]);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(descriptor, buffer.get() + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    ::close(descriptor);
    benchmark::DoNotOptimize(buffer.get());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ReadWholeFile_ref)->Name("ReadWholeFile/ref_read_fstat")->Arg(4 << 10)->Arg(1 << 20);

constexpr size_t kPiece = 1500;
constexpr size_t kPieces = 40;

void CollectInMemory_ours(benchmark::State& state) {
  const std::string piece(kPiece, 'p');
  for (auto _ : state) {
    ZVT::WriteOnlyBuffer buffer(kPiece * kPieces, ZVT::FileSystem::Path(), false);
    for (size_t i = 0; i < kPieces; ++i) buffer.append(piece);
    ReadOnlySharedBuffer::Ptr content = buffer.extractReadOnlySharedBuffer();
    benchmark::DoNotOptimize(content->data());
  }
}
BENCHMARK(CollectInMemory_ours)->Name("CollectInMemory/ours");

void CollectInMemory_ref(benchmark::State& state) {
  const std::string piece(kPiece, 'p');
  for (auto _ : state) {
    std::string text;
    text.reserve(kPiece * kPieces);
    for (size_t i = 0; i < kPieces; ++i) text.append(piece);
    auto content = std::make_shared<const std::string>(std::move(text));
    benchmark::DoNotOptimize(content->data());
  }
}
BENCHMARK(CollectInMemory_ref)->Name("CollectInMemory/ref_string");

void GrowBlock_ours(benchmark::State& state) {
  const std::string piece(1024, 'g');
  for (auto _ : state) {
    ZVT::GrowableHeapAppendOnlyBuffer buffer(0);
    for (int i = 0; i < 256; ++i) buffer.append(piece);
    ReadOnlySharedBuffer::Ptr content = buffer.extractReadOnlySharedBuffer();
    benchmark::DoNotOptimize(content->data());
  }
}
BENCHMARK(GrowBlock_ours)->Name("GrowBlock/ours");

void GrowBlock_ref(benchmark::State& state) {
  const std::string piece(1024, 'g');
  for (auto _ : state) {
    std::vector<char> block;
    for (int i = 0; i < 256; ++i) block.insert(block.end(), piece.begin(), piece.end());
    block.shrink_to_fit();
    auto content = std::make_shared<const std::vector<char>>(std::move(block));
    benchmark::DoNotOptimize(content->data());
  }
}
BENCHMARK(GrowBlock_ref)->Name("GrowBlock/ref_vector");

void Slice_ours(benchmark::State& state) {
  ReadOnlySharedBuffer::Ptr parent = ReadOnlySharedBuffer::fromString(std::string(4096, 's'));
  uint64_t offset = 0;
  for (auto _ : state) {
    ReadOnlySharedBuffer::Ptr slice =
        ReadOnlySharedBuffer::slice(ReadOnlySharedBuffer::Ptr(parent), offset++ & 1023, 100);
    benchmark::DoNotOptimize(slice->data());
  }
}
BENCHMARK(Slice_ours)->Name("Slice/ours");

// The standard way to share a sub-range: a string_view next to an owning
// reference.
void Slice_ref(benchmark::State& state) {
  auto parent = std::make_shared<const std::string>(4096, 's');
  struct View {
    std::shared_ptr<const std::string> owner;
    std::string_view bytes;
  };
  uint64_t offset = 0;
  for (auto _ : state) {
    auto slice = std::make_shared<View>(
        View{parent, std::string_view(*parent).substr(offset++ & 1023, 100)});
    benchmark::DoNotOptimize(slice->bytes.data());
  }
}
BENCHMARK(Slice_ref)->Name("Slice/ref_shared_view");

}  // namespace

BENCHMARK_MAIN();
