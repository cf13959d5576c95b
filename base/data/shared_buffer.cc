/*
 * Builds immutable, reference-counted buffers over strings, adopted memory, file mappings and
 * parts of other buffers, and gives the resource back when the last handle goes. A maker either
 * moves ownership into an implementation object, whose destructor does the release, or settles it
 * at once and returns null or the shared empty buffer. Slices hold a handle to their parent, so
 * the underlying bytes outlive each slice of them. Read-ahead and string views work through the
 * virtual size, data and residency calls, and so serve each kind of buffer alike.
 */
#include "base/data/shared_buffer.h"

#include <istream>
#include <limits>
#include <new>
#include <utility>

#include "base/flags/flags_loaded.h"
#include "base/runtime/arena.h"
#include "base/runtime/memory.h"
#include "platform/files/file_mapping.h"
#include "platform/pages.h"

namespace ZVT {

namespace {

// Allocator of the empty and mapping buffers: the default arena once the
// flags are loaded, the global allocator before. The control block keeps a
// copy, so its memory goes back where it came from.
template <typename T>
struct ArenaOrHeapAllocator {
  using value_type = T;

  ArenaOrHeapAllocator()
      : arena(Flag::areFlagsLoaded() ? TVQ::Arena::getDefaultArena() : nullptr) {}
  // allocate_shared rebinds the allocator to its control block type through this conversion. The
  // arena is copied, not chosen anew, or memory taken before the flags were loaded could be
  // returned to the arena afterwards.
  template <typename U>
  ArenaOrHeapAllocator(const ArenaOrHeapAllocator<U>& other) : arena(other.arena) {}

  T* allocate(size_t n) {
    // The arena is asked for a fixed alignment of 8, so a type that needs more must not compile.
    static_assert(alignof(T) <= 8);
    // Without this check n * sizeof(T) could wrap round and yield a block that is too small.
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    if (arena) return static_cast<T*>(arena->allocate(n * sizeof(T), 8));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  // The arena needs the same size and alignment that allocate passed, so the two calls must change
  // together.
  void deallocate(T* pointer, size_t n) {
    if (arena)
      arena->deallocate(pointer, n * sizeof(T), 8);
    else
      ::operator delete(pointer);
  }
  template <typename U>
  bool operator==(const ArenaOrHeapAllocator<U>& other) const {
    return arena == other.arena;
  }

  // Not owned; null stands for the global operator new and delete.
  TVQ::Arena* arena;
};

// One readable zero byte, so that the empty buffer's data is a valid, non-null address.
const char kEmptyText[1] = {0};

// A function-local static is built on first use, so static initialisers elsewhere may ask for the
// empty buffer before g_emptyMade has run.
ReadOnlySharedBuffer::Ptr& emptyHolder() {
  static ReadOnlySharedBuffer::Ptr holder =
      std::allocate_shared<EmptyImpl>(ArenaOrHeapAllocator<EmptyImpl>());
  return holder;
}

// Made during static initialisation, before any other thread exists; the
// holder drops its reference at exit and every handed-out reference keeps
// the object alive on its own.
[[maybe_unused]] const bool g_emptyMade = (emptyHolder(), true);

}  // namespace

const uint8_t* EmptyImpl::data() const { return reinterpret_cast<const uint8_t*>(kEmptyText); }

ReadOnlySharedBufferImpl<ReadOnlySharedBuffer::ReleaseFunction>::~ReadOnlySharedBufferImpl() {
  if (release_) release_(pointer_, length_);
  pointer_ = nullptr;
  length_ = 0;
  release_ = nullptr;
}

ReadOnlySharedBufferImpl<ReadOnlySharedBuffer::ReleaseCallable>::~ReadOnlySharedBufferImpl() {
  if (release_) {
    release_(pointer_, length_);
    pointer_ = nullptr;
    length_ = 0;
    // Destroys the callable's captured state as soon as it has run.
    release_.reset();
  }
}

FromMmapImpl::~FromMmapImpl() {
  // base_ is the start of the mapping, not of the visible bytes, so the hidden offset bytes must
  // be added to the length.
  if (base_) unmapMemory(base_, offset_ + length_);
  base_ = nullptr;
  offset_ = 0;
  length_ = 0;
}

ReadOnlySharedBuffer::Ptr ReadOnlySharedBuffer::emptyBuffer() { return emptyHolder(); }

ReadOnlySharedBuffer::Ptr ReadOnlySharedBuffer::fromString(std::string&& bytes) {
  return std::make_shared<StringSharedBufferImpl>(std::move(bytes));
}

ReadOnlySharedBuffer::Ptr ReadOnlySharedBuffer::fromBytes(const void* pointer, size_t length) {
  std::string bytes;
  // With a null pointer the length is ignored and the string stays empty.
  if (pointer) bytes.assign(static_cast<const char*>(pointer), length);
  return fromString(std::move(bytes));
}

ReadOnlySharedBuffer::Ptr ReadOnlySharedBuffer::fromStream(std::istream& stream) {
  const std::istream::pos_type start = stream.tellg();
  // tellg also gives -1 when the stream has already failed.
  if (start == std::istream::pos_type(-1)) return nullptr;
  if (!stream.seekg(0, std::ios::end)) return nullptr;
  const std::istream::pos_type end = stream.tellg();
  // The final seek puts the stream back at the start, since measuring left it at the end. For a
  // 12-byte stream standing at 5, 7 bytes are then read.
  if (end == std::istream::pos_type(-1) || std::streamoff(end) < std::streamoff(start) ||
      !stream.seekg(start))
    return nullptr;
  const std::streamoff count = end - start;
  std::string bytes(static_cast<size_t>(count), '\0');
  if (count > 0 && !stream.read(bytes.data(), count)) return nullptr;
  if (stream.gcount() != count) return nullptr;
  return fromString(std::move(bytes));
}

ReadOnlySharedBuffer::Ptr ReadOnlySharedBuffer::fromMemory(void* pointer, size_t length,
                                                           ReleaseFunction release) {
  if (pointer && length) {
    // A throwing allocation must not leak what was handed over.
    try {
      return std::make_shared<ReadOnlySharedBufferImpl<ReleaseFunction>>(pointer, length, release);
    } catch (...) {
      if (release) release(pointer, length);
      throw;
    }
  }
  if (release) release(pointer, length);
  if (!pointer) return nullptr;
  return emptyBuffer();
}

ReadOnlySharedBuffer::Ptr ReadOnlySharedBuffer::fromMemory(void* pointer, size_t length,
                                                           ReleaseCallable& release) {
  // No catch is needed to keep the callable: it is moved only in the constructor, after the
  // allocation, so if that throws the caller still holds both the memory and its release.
  if (pointer && length)
    return std::make_shared<ReadOnlySharedBufferImpl<ReleaseCallable>>(pointer, length,
                                                                       std::move(release));
  if (release) release(pointer, length);
  if (!pointer) return nullptr;
  return emptyBuffer();
}

ReadOnlySharedBuffer::Ptr ReadOnlySharedBuffer::fromMmap(void* base, uint64_t offset,
                                                         uint64_t length) {
  if (!base) return nullptr;
  if (length == 0) {
    // With no visible bytes the mapping is just the offset bytes long.
    unmapMemory(base, offset);
    return emptyBuffer();
  }
  try {
    return std::allocate_shared<FromMmapImpl>(ArenaOrHeapAllocator<FromMmapImpl>(), base, offset,
                                              length);
  } catch (...) {
    // Ownership passed with the call, so a failed allocation must unmap the whole range before the
    // exception goes on.
    unmapMemory(base, offset + length);
    throw;
  }
}

ReadOnlySharedBuffer::Ptr ReadOnlySharedBuffer::slice(Ptr&& parent, uint64_t offset,
                                                      uint64_t length) {
  if (!parent) return nullptr;
  const uint64_t size = parent->size();
  if (offset >= size) return emptyBuffer();
  // Offset is below size here, so the subtraction cannot wrap, while offset + length could. With
  // size 10, offset 4 and length 100 the length becomes 6.
  if (length > size - offset) length = size - offset;
  return std::make_shared<SliceImpl>(std::move(parent), offset, length);
}

int32_t ReadOnlySharedBuffer::prefetch() const {
  const Residency where = residency();
  if (where != Residency::Mapped) return static_cast<int32_t>(where);
  // madvise wants a page-aligned start; a slice or an offset mapping
  // rarely begins on a page.
  const uintptr_t page = platform::pageSize();
  const uintptr_t start = reinterpret_cast<uintptr_t>(data());
  // The mask relies on the page size being a power of two. With 4096-byte pages 0x5064 becomes
  // 0x5000, and the 100 bytes skipped backwards are added to the length so that the end stays put.
  const uintptr_t alignedStart = start & ~(page - 1);
  return platform::adviseWillNeed(reinterpret_cast<void*>(alignedStart),
                                  size() + (start - alignedStart)) == 0
             ? 0
             : -1;
}

std::string_view ReadOnlySharedBuffer::toStringView(const Ptr& buffer) {
  return toStringView(buffer.get());
}

std::string_view ReadOnlySharedBuffer::toStringView(const ReadOnlySharedBuffer* buffer) {
  // A buffer of size 0 gives a default view, whose data pointer is null and not the buffer's own
  // address.
  if (!buffer || buffer->size() == 0) return {};
  return {reinterpret_cast<const char*>(buffer->data()), static_cast<size_t>(buffer->size())};
}

void ReadOnlySharedBuffer::releaseAllocated(void* pointer, unsigned long) {
  Memory::deallocate(pointer);
}

void ReadOnlySharedBuffer::releaseAlignedAllocated(void* pointer, unsigned long) {
  Memory::deallocateAligned(pointer);
}

void* mapDescriptorReadOnly(int descriptor, uint64_t length) {
  if (descriptor < 0) return nullptr;
  return platform::mapFile(descriptor, length, platform::MappingAccess::kReadOnly);
}

void* mapFileReadOnly(FILE* file, uint64_t length) {
  if (!file) return nullptr;
  // A failing fileno yields -1, which the descriptor check turns into null.
  return mapDescriptorReadOnly(::fileno(file), length);
}

int unmapMemory(void* base, uint64_t length) { return platform::unmap(base, length) ? 0 : -1; }

}  // namespace ZVT
