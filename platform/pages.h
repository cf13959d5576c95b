// Anonymous private page mappings, optionally with an inaccessible guard
// region at their low end (stacks grow down into it and fault there).
#pragma once

#include <cstddef>

namespace ZVT::platform {

// The system page size, read once.
size_t pageSize();

// Maps `totalSize` bytes (a multiple of the page size) anonymous and private.
// The first `guardSize` bytes (a multiple of the page size, possibly 0) stay
// inaccessible; the rest is readable and writable. Returns the start of the
// whole block (the guard region when there is one), or null when either step
// fails; a half-made block is unmapped again.
void* mapWithGuard(size_t totalSize, size_t guardSize);

// Unmaps [start, start + size); false when the system refuses.
bool unmap(void* start, size_t size);

// Makes the pages [start, start + size) of a mapped block readable and
// writable (`start` and `size` multiples of the page size): the way to open
// windows into a block mapped wholly inaccessible, as
// mapWithGuard(total, total) maps it. False when the system refuses.
bool makeReadWrite(void* start, size_t size);

}  // namespace ZVT::platform
