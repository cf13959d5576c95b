/*
 * Backs rapidjson's memory requests with the heap or with an arena. The arena paths go through a
 * single resize call taking an old and a new layout, so allocating, moving and freeing differ only
 * in which side is empty. DocumentAllocator writes a header in Malloc and Realloc and reads it
 * back in Realloc and Free, so its blocks must be released while their allocator still lives.
 */
#include "base/data/json_allocators.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "base/runtime/memory.h"

namespace ZVT::json {

namespace {

// As the old layout it asks resize for a new block; as the new layout it gives the block back.
constexpr TVQ::Layout kNoBlock{};
constexpr uint64_t kDocumentAlignment = 8;

struct BlockHeader {
  DocumentAllocator* owner;
  uint64_t size;
};
// Malloc steps over the header with header + 1 while headerOf steps back by kHeaderSize, so the
// two sizes must agree.
static_assert(sizeof(BlockHeader) == DocumentAllocator::kHeaderSize);

BlockHeader* headerOf(void* block) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - DocumentAllocator::kHeaderSize);
}

// Resizing and freeing must quote the layout used at allocation, header included: 24 bytes give
// {40, 8}.
TVQ::Layout documentLayout(uint64_t size) {
  return {size + DocumentAllocator::kHeaderSize, kDocumentAlignment};
}

}  // namespace

// ---------------------------------------------------------------------------
// TrackedAllocator

void* TrackedAllocator::Malloc(size_t size) {
  if (size == 0) return nullptr;
  void* block = ZVT::Memory::allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* TrackedAllocator::Realloc(void* originalPtr, size_t, size_t newSize) {
  // Handled apart so that a null result below can only mean failure.
  if (newSize == 0) {
    ZVT::Memory::deallocate(originalPtr);
    return nullptr;
  }
  void* block = ZVT::Memory::reallocate(originalPtr, newSize);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void TrackedAllocator::Free(void* ptr) { ZVT::Memory::deallocate(ptr); }

// ---------------------------------------------------------------------------
// ArenaAllocator

void* ArenaAllocator::Realloc(void* originalPtr, size_t originalSize, size_t newSize) {
  if (arena_ == nullptr) {
    void* block = ZVT::Memory::reallocate(originalPtr, newSize);
    if (block == nullptr) ZVT::throwRuntimeError("ArenaAllocator::Realloc heap fallback failed");
    return block;
  }
  if (newSize == 0) return nullptr;
  void* block = nullptr;
  // The old block is not named to the arena, so nothing is moved or released here; the copy below
  // does the transfer.
  const uint32_t error = arena_->resize(&block, kNoBlock, TVQ::Layout{newSize, 16},
                                        TVQ::Detail::getMemmoveRelocator());
  // A block-less answer (a null arena) is as much a failure as an error code:
  // rapidjson would write through the null pointer.
  if (error != TVQ::kArenaOk || block == nullptr) {
    ZVT::throwRuntimeError("ArenaAllocator::Realloc failed");
  }
  if (originalPtr != nullptr && originalSize != 0) {
    // The old size is the caller's word, since these blocks have no header. Growing from 100 to
    // 200 copies 100 bytes.
    std::memcpy(block, originalPtr, originalSize < newSize ? originalSize : newSize);
  }
  return block;
}

// ---------------------------------------------------------------------------
// DocumentAllocator

DocumentAllocator::DocumentAllocator() : arena_(TVQ::Arena::getDefaultArena()) {}

DocumentAllocator::DocumentAllocator(TVQ::Arena* arena)
    : arena_(arena), ownedArena_(arena != TVQ::Arena::getDefaultArena() ? arena : nullptr) {}

DocumentAllocator::~DocumentAllocator() = default;

void* DocumentAllocator::Malloc(size_t size) {
  void* block = nullptr;
  const uint32_t error =
      arena_->resize(&block, kNoBlock, documentLayout(size), TVQ::Detail::getMemmoveRelocator());
  if (error != TVQ::kArenaOk || block == nullptr) throw std::bad_alloc();
  auto* header = static_cast<BlockHeader*>(block);
  header->owner = this;
  header->size = size;
  return header + 1;
}

void* DocumentAllocator::Realloc(void* originalPtr, size_t, size_t newSize) {
  if (originalPtr == nullptr) return Malloc(newSize);
  // The header knows the true size of the block, whatever the caller says.
  BlockHeader* header = headerOf(originalPtr);
  void* block = header;
  // The old layout is read from the header before the resize, which may move the header along with
  // the contents.
  const uint32_t error =
      arena_->resize(&block, documentLayout(header->size), documentLayout(newSize),
                     TVQ::Detail::getMemmoveRelocator());
  if (error != TVQ::kArenaOk || block == nullptr) throw std::bad_alloc();
  header = static_cast<BlockHeader*>(block);
  // This allocator's arena did the resize, so the block must have come from that same arena.
  header->owner = this;
  header->size = newSize;
  return header + 1;
}

void DocumentAllocator::Free(void* ptr) {
  if (ptr == nullptr) return;
  BlockHeader* header = headerOf(ptr);
  void* block = header;
  // Being static, this reaches the arena through the recorded owner. Only the error code is
  // checked, as a released block leaves no pointer to expect.
  const uint32_t error = header->owner->arena_->resize(
      &block, documentLayout(header->size), kNoBlock, TVQ::Detail::getMemmoveRelocator());
  if (error != TVQ::kArenaOk) throw std::bad_alloc();
}

}  // namespace ZVT::json
