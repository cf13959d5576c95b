/*
 * Places a byte buffer between inaccessible pages and shares it among handles by a count kept
 * inside the mapping itself. A handle is just the base address; header and data are found from it
 * by fixed page offsets. Creation reserves everything without access and then opens two windows,
 * loading fills the data window from a file, and the last handle dropped unmaps the whole range.
 */
#include "base/data/guarded_page_buffer.h"

#include <atomic>
#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/flags/format.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"
#include "platform/pages.h"

namespace ZVT {

namespace {

size_t pageSize() {
  static const size_t page = platform::pageSize();
  return page;
}

// Lives at the start of page 1, apart from the data, so that all handles reach the same count.
struct Header {
  uint64_t size;
  std::atomic<uint64_t> references;
};

Header* headerOf(uint8_t* base) { return reinterpret_cast<Header*>(base + pageSize()); }

// Rounds up without adding to the size first, which could wrap near the maximum. With 4096-byte
// pages, 4097 gives 1 + 1 = 2 and 0 gives 0.
size_t dataPages(uint64_t size) { return size / pageSize() + (size % pageSize() != 0); }

void release(uint8_t* base) noexcept {
  Header* header = headerOf(base);
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  if (header->references.fetch_sub(1) != 1) return;
  // Read before unmapping, since the header goes with the mapping. The 4 covers the header and
  // three guard pages and must agree with create.
  const size_t pages = dataPages(header->size) + 4;
  platform::unmap(base, pages * pageSize());
}

uint8_t g_inLaunch = 0;

}  // namespace

GuardedPageBuffer GuardedPageBuffer::create(size_t size, size_t alignment) {
  const size_t page = pageSize();
  // Clearing the lowest set bit of a power of two leaves zero: 16 & 15 is 0, while 48 & 47 is 32
  // and is refused.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > page)
    throw std::bad_alloc();
  const size_t n = dataPages(size);
  // Compared by division, so that (n + 4) * page below cannot wrap.
  if (n > std::numeric_limits<size_t>::max() / page - 4) throw std::bad_alloc();
  const size_t total = (n + 4) * page;

  // All of it inaccessible first; then the header's and the data's windows
  // open, so that no guard page is ever accessible.
  void* mapping = platform::mapWithGuard(total, total);
  if (mapping == nullptr) throw std::bad_alloc();
  uint8_t* base = static_cast<uint8_t*>(mapping);
  // With n == 0 no data window is opened: page 3 is then the closing guard.
  if (!platform::makeReadWrite(base + page, page) ||
      (n > 0 && !platform::makeReadWrite(base + 3 * page, n * page))) {
    platform::unmap(base, total);
    throw std::bad_alloc();
  }
  Header* header = new (base + page) Header;
  header->size = size;
  header->references.store(0);
  header->references.fetch_add(1);
  return GuardedPageBuffer(base);
}

GuardedPageBuffer GuardedPageBuffer::load(const std::string& path) {
  const platform::ScopedFd descriptor = platform::openFile(path.c_str(), platform::OpenMode::kRead);
  if (!descriptor) throwRuntimeError("Failed to open '%s' (errno %d)", path.c_str(), errno);

  platform::FileInfo info;
  if (const int error = platform::describeOpenFile(descriptor.get(), &info); error != 0)
    throwRuntimeError("Failed to get size of '%s' (errno %d)", path.c_str(), error);
  if (info.size < 0)
    throwRuntimeError("File too large '%s' (%llu bytes)", path.c_str(),
                      static_cast<unsigned long long>(info.size));
  const size_t size = static_cast<size_t>(info.size);

  GuardedPageBuffer buffer = create(size, 1);
  // Held for the read: a throw drops both references and so the mapping.
  const GuardedPageBuffer reading = buffer;
  uint8_t* data = reading.data();
  size_t done = 0;
  // One read may return fewer bytes than asked for, so the loop goes on from where the last one
  // stopped.
  while (done < size) {
    const int64_t count = platform::readSome(descriptor.get(), data + done, size - done);
    if (count > 0) {
      done += static_cast<size_t>(count);
    } else if (count == 0) {
      throwRuntimeError("Unexpected EOF reading '%s' (read %zu of %zu bytes)", path.c_str(), done,
                        size);
    } else {
      throwRuntimeError("Failed to read '%s' (errno %d)", path.c_str(), errno);
    }
  }
  return buffer;
}

GuardedPageBuffer GuardedPageBuffer::tryLoad(const std::string& path) {
  try {
    return load(path);
  } catch (const std::runtime_error&) {
    return GuardedPageBuffer();
  }
}

GuardedPageBuffer::GuardedPageBuffer(const GuardedPageBuffer& other) noexcept : base_(other.base_) {
  if (base_) addReference();
}

GuardedPageBuffer& GuardedPageBuffer::operator=(const GuardedPageBuffer& other) noexcept {
  if (this == &other) return *this;
  // Taken before the old reference is dropped, so that a mapping shared by both handles cannot
  // reach zero in between.
  if (other.base_) other.addReference();
  uint8_t* old = base_;
  base_ = other.base_;
  if (old) release(old);
  return *this;
}

GuardedPageBuffer& GuardedPageBuffer::operator=(GuardedPageBuffer&& other) noexcept {
  if (this == &other) return *this;
  reset();
  // The reference changes hands, so the count stays as it is.
  base_ = other.base_;
  other.base_ = nullptr;
  return *this;
}

void GuardedPageBuffer::reset() noexcept {
  if (!base_) return;
  uint8_t* base = base_;
  base_ = nullptr;
  release(base);
}

void GuardedPageBuffer::addReference() const noexcept { headerOf(base_)->references.fetch_add(1); }

uint8_t* GuardedPageBuffer::data() const noexcept { return base_ + 3 * pageSize(); }

size_t GuardedPageBuffer::size() const noexcept { return headerOf(base_)->size; }

namespace Memory {
void setInLaunch(bool inLaunch) { g_inLaunch = inLaunch ? 1 : 0; }
bool isInLaunch() { return g_inLaunch != 0; }
}  // namespace Memory

}  // namespace ZVT
