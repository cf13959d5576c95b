// The allocators through which rapidjson draws memory for the JSON layer.
//
// - TrackedAllocator: the program heap (memory layer, charged to the current
//   memory category). Frees. String buffers and level stacks of heap writers,
//   parse stacks of documents.
// - ArenaAllocator: a TVQ::Arena, or the heap when it has none. Never frees:
//   every block stays until its arena goes. String buffers of arena writers.
// - DocumentAllocator: the nodes and strings of parsed documents. Every block
//   carries a two-word header (the allocator's address and the block size),
//   so the static Free that rapidjson calls finds its arena. Owns its arena
//   unless it is the default arena.
#pragma once

#include "base/flags/format.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/runtime/arena.h"

namespace ZVT::json {

class TrackedAllocator {
 public:
  static constexpr bool kNeedFree = true;

  // Null for a size of 0; throws std::bad_alloc when the heap is exhausted.
  void* Malloc(size_t size);
  // Grows or shrinks a heap block (null allocates; a new size of 0 frees and
  // returns null); throws std::bad_alloc on failure, the old block intact.
  void* Realloc(void* originalPtr, size_t originalSize, size_t newSize);
  // Null does nothing.
  static void Free(void* ptr);
};

class ArenaAllocator {
 public:
  static constexpr bool kNeedFree = false;

  // A null arena means the heap.
  explicit ArenaAllocator(TVQ::Arena* arena = nullptr) : arena_(arena) {}

  // Realloc(null, 0, size).
  void* Malloc(size_t size) { return Realloc(nullptr, 0, size); }
  // With an arena: a fresh block (newSize, alignment 16) from the arena, with
  // min(old, new) bytes copied in; the old block stays in the arena. An arena
  // error or a missing block throws "ArenaAllocator::Realloc failed". Without
  // one: a heap reallocation; failure throws "ArenaAllocator::Realloc heap
  // fallback failed". Such heap blocks are the caller's to release (Free
  // leaves them).
  void* Realloc(void* originalPtr, size_t originalSize, size_t newSize);
  // Does nothing.
  static void Free(void*) {}

  TVQ::Arena* getArena() const { return arena_; }

 private:
  TVQ::Arena* arena_;
};

class DocumentAllocator {
 public:
  static constexpr bool kNeedFree = true;
  // Bytes in front of every block.
  static constexpr size_t kHeaderSize = 16;

  // Over the default arena.
  DocumentAllocator();
  // Takes ownership of `arena` unless it is the default arena.
  explicit DocumentAllocator(TVQ::Arena* arena);
  // Deletes an owned arena.
  ~DocumentAllocator();
  DocumentAllocator(const DocumentAllocator&) = delete;
  DocumentAllocator& operator=(const DocumentAllocator&) = delete;

  // A block of `size` bytes (aligned to 8) behind its header; arena errors
  // throw std::bad_alloc.
  void* Malloc(size_t size);
  // Resizes the block (null allocates), moving its contents; arena errors
  // throw std::bad_alloc.
  void* Realloc(void* originalPtr, size_t originalSize, size_t newSize);
  // Releases a block through the allocator named in its header; null does
  // nothing; an arena error throws std::bad_alloc.
  static void Free(void* ptr);

  TVQ::Arena* getArena() const { return arena_; }

 private:
  TVQ::Arena* arena_;
  // arena_ when it is the allocator's own.
  std::unique_ptr<TVQ::Arena> ownedArena_;
};

}  // namespace ZVT::json
