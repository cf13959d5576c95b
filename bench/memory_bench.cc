// The global allocation path against the allocators under it: allocate/free
// pairs of 16 to 256 bytes, 10 million pairs in all, on 1 and 8 threads.
//   Alloc/zvt          operator new/delete: category layer, statistics,
//                      shard counter, volume-callback test
//   Alloc/ref_mimalloc mi_malloc/mi_free of the same mimalloc
//   Alloc/ref_glibc    the C library's malloc/free
//   Alloc/ref_header   functions of their own (not inlined, as the global
//                      operators are not) over mi_malloc/mi_free that carry
//                      only the category layer's 16-byte block header (word
//                      and usable size written at allocation, read at
//                      release) and nothing else: the least that a global
//                      operator pays which finds a block's category and size
//                      from the block itself, over this mimalloc
// Each thread keeps a ring of 64 live blocks and replaces the oldest one per
// pair, so blocks are not just handed straight back.
#include <benchmark/benchmark.h>
#include <mimalloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "base/runtime/memory.h"
#include "platform/mimalloc_category.h"

namespace {

constexpr int64_t kTotalPairs = 10'000'000;
constexpr int kRing = 64;
constexpr int kSizes = 4096;

struct SizeTable {
  uint16_t sizes[kSizes];
  SizeTable() {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint16_t& size : sizes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      size = static_cast<uint16_t>(16 + x % 241);
    }
  }
};
const SizeTable kTable;

struct Zvt {
  static void* allocate(size_t size) { return ::operator new(size); }
  static void release(void* block) { ::operator delete(block); }
};
struct Mimalloc {
  static void* allocate(size_t size) { return ::mi_malloc(size); }
  static void release(void* block) { ::mi_free(block); }
};
struct HeaderOnly {
  using Header = ZVT::platform::detail::BlockHeader;
  __attribute__((noinline)) static void* allocate(size_t size) {
    const size_t usable = (size + 15) & ~size_t{15};
    auto* header = static_cast<Header*>(::mi_malloc(usable + sizeof(Header)));
    header->word = 1;
    header->offset = sizeof(Header);
    header->usable = usable;
    return header + 1;
  }
  __attribute__((noinline)) static void release(void* block) {
    auto* header = static_cast<Header*>(block) - 1;
    benchmark::DoNotOptimize(header->word);
    benchmark::DoNotOptimize(header->usable);
    ::mi_free(reinterpret_cast<char*>(block) - header->offset);
  }
};
struct Glibc {
  static void* allocate(size_t size) { return std::malloc(size); }
  static void release(void* block) { std::free(block); }
};

const uint32_t kBenchCategory = ZVT::Memory::registerCategory("bench/alloc", 0);

template <class Allocator>
void allocFree(benchmark::State& state) {
  ZVT::Memory::CategoryScope scope(kBenchCategory);
  void* ring[kRing];
  for (void*& block : ring) block = Allocator::allocate(64);
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    void*& slot = ring[i % kRing];
    Allocator::release(slot);
    slot = Allocator::allocate(kTable.sizes[i % kSizes]);
    benchmark::DoNotOptimize(slot);
    ++i;
  }
  for (void* block : ring) Allocator::release(block);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Every run makes 10 million pairs in all, split over its threads.
#define ZVT_ALLOC_BENCH(type, name)                                                           \
  BENCHMARK(allocFree<type>)->Name(name)->Threads(1)->Iterations(kTotalPairs)->UseRealTime(); \
  BENCHMARK(allocFree<type>)->Name(name)->Threads(8)->Iterations(kTotalPairs / 8)->UseRealTime();

ZVT_ALLOC_BENCH(Zvt, "Alloc/zvt")
ZVT_ALLOC_BENCH(Mimalloc, "Alloc/ref_mimalloc")
ZVT_ALLOC_BENCH(Glibc, "Alloc/ref_glibc")
ZVT_ALLOC_BENCH(HeaderOnly, "Alloc/ref_header")

BENCHMARK_MAIN();
