/*
 * Holds the part of small vector growth that does not depend on the element type: the capacity
 * rule, the block allocation and the byte copy for trivially copyable elements. The 32-bit and
 * 64-bit entry points share growTrivial and differ in the allocator they pass, which picks the
 * capacity before it allocates. Blocks come from operator new and must go back through
 * freeGrownBlock.
 */
#include "base/runtime/small_vector.h"

#include "base/flags/crash.h"

namespace TVQ {
namespace Detail {
namespace {

template <class Header>
void growTrivial(Header& header, const void* inlineStorage, uint64_t minSize, uint64_t elementSize,
                 void* (*allocate)(uint64_t, uint64_t, uint64_t, uint64_t*)) {
  uint64_t newCapacity = 0;
  // Allocates first, so an exception leaves the header as it was.
  void* block = allocate(minSize, elementSize, header.getCapacity(), &newCapacity);
  const uint64_t bytes = header.getSize() * elementSize;
  if (bytes != 0) std::memcpy(block, header.data, bytes);
  // The inline storage is part of the owner and must never be freed.
  if (header.data != inlineStorage) freeGrownBlock(header.data);
  header.data = block;
  header.setCapacity(newCapacity);
}

void* allocateBlock(uint64_t capacity, uint64_t elementSize) {
  uint64_t bytes = 0;
  // A wrapped product would yield a block far too small for its capacity.
  if (__builtin_mul_overflow(capacity, elementSize, &bytes)) throw std::bad_alloc();
  return ::operator new(static_cast<size_t>(bytes));
}

}  // namespace

void smallVectorSizeOverflow() { ZVT::crash(ZVT::CrashType::HardAssert, ""); }

uint64_t growCapacity32(uint64_t minSize, uint64_t capacity) {
  // A full vector must fail here, since the clamp below would return its old capacity.
  if (minSize > kSmallVectorMaxSize32 || capacity == kSmallVectorMaxSize32) throw std::bad_alloc();
  // Capacity 4 with minSize 5 gives 9; the + 1 lets capacity 0 grow.
  const uint64_t doubled = 2 * capacity + 1;
  const uint64_t grown = doubled > minSize ? doubled : minSize;
  return grown < kSmallVectorMaxSize32 ? grown : kSmallVectorMaxSize32;
}

uint64_t growCapacity64(uint64_t minSize, uint64_t capacity) {
  if (capacity == kSmallVectorMaxSize64) throw std::bad_alloc();
  // Doubling a capacity of 2^63 or more would wrap to a smaller one.
  const uint64_t doubled =
      capacity >= (kSmallVectorMaxSize64 >> 1) ? kSmallVectorMaxSize64 : 2 * capacity + 1;
  return doubled > minSize ? doubled : minSize;
}

void* allocateForGrow32(uint64_t minSize, uint64_t elementSize, uint64_t capacity,
                        uint64_t* newCapacity) {
  const uint64_t grown = growCapacity32(minSize, capacity);
  // May throw, so *newCapacity is written only afterwards.
  void* block = allocateBlock(grown, elementSize);
  *newCapacity = grown;
  return block;
}

void* allocateForGrow64(uint64_t minSize, uint64_t elementSize, uint64_t capacity,
                        uint64_t* newCapacity) {
  const uint64_t grown = growCapacity64(minSize, capacity);
  void* block = allocateBlock(grown, elementSize);
  *newCapacity = grown;
  return block;
}

void growTrivial32(SmallVectorHeader32& header, const void* inlineStorage, uint64_t minSize,
                   uint64_t elementSize) {
  growTrivial(header, inlineStorage, minSize, elementSize, &allocateForGrow32);
}

void growTrivial64(SmallVectorHeader64& header, const void* inlineStorage, uint64_t minSize,
                   uint64_t elementSize) {
  growTrivial(header, inlineStorage, minSize, elementSize, &allocateForGrow64);
}

void freeGrownBlock(void* block) noexcept { ::operator delete(block); }

}  // namespace Detail
}  // namespace TVQ
