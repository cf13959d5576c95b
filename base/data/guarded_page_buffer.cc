#include "base/data/guarded_page_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/flags/format.h"
#include "platform/pages.h"

namespace ZVT {

namespace {

size_t pageSize() {
  static const size_t page = platform::pageSize();
  return page;
}

struct Header {
  uint64_t size;
  std::atomic<uint64_t> references;
};

Header* headerOf(uint8_t* base) { return reinterpret_cast<Header*>(base + pageSize()); }

size_t dataPages(uint64_t size) { return size / pageSize() + (size % pageSize() != 0); }

void release(uint8_t* base) noexcept {
  Header* header = headerOf(base);
  if (header->references.fetch_sub(1) != 1) return;
  const size_t pages = dataPages(header->size) + 4;
  ::munmap(base, pages * pageSize());
}

class DescriptorCloser {
 public:
  explicit DescriptorCloser(int descriptor) : descriptor_(descriptor) {}
  ~DescriptorCloser() { ::close(descriptor_); }
  DescriptorCloser(const DescriptorCloser&) = delete;
  DescriptorCloser& operator=(const DescriptorCloser&) = delete;

 private:
  int descriptor_;
};

uint8_t g_inLaunch = 0;

}  // namespace

GuardedPageBuffer GuardedPageBuffer::create(size_t size, size_t alignment) {
  const size_t page = pageSize();
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > page)
    throw std::bad_alloc();
  const size_t n = dataPages(size);
  if (n > std::numeric_limits<size_t>::max() / page - 4) throw std::bad_alloc();
  const size_t total = (n + 4) * page;

  void* mapping = ::mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  uint8_t* base = static_cast<uint8_t*>(mapping);
  if (::mprotect(base + page, page, PROT_READ | PROT_WRITE) != 0 ||
      (n > 0 && ::mprotect(base + 3 * page, n * page, PROT_READ | PROT_WRITE) != 0)) {
    ::munmap(base, total);
    throw std::bad_alloc();
  }
  Header* header = new (base + page) Header;
  header->size = size;
  header->references.store(0);
  header->references.fetch_add(1);
  return GuardedPageBuffer(base);
}

GuardedPageBuffer GuardedPageBuffer::load(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) throwRuntimeError("Failed to open '%s' (errno %d)", path.c_str(), errno);
  DescriptorCloser closer(descriptor);

  struct stat status;
  if (::fstat(descriptor, &status) != 0)
    throwRuntimeError("Failed to get size of '%s' (errno %d)", path.c_str(), errno);
  if (status.st_size < 0)
    throwRuntimeError("File too large '%s' (%llu bytes)", path.c_str(),
                      static_cast<unsigned long long>(status.st_size));
  const size_t size = static_cast<size_t>(status.st_size);

  GuardedPageBuffer buffer = create(size, 1);
  // Held for the read: a throw drops both references and so the mapping.
  const GuardedPageBuffer reading = buffer;
  uint8_t* data = reading.data();
  size_t done = 0;
  while (done < size) {
    const ssize_t count = ::read(descriptor, data + done, size - done);
    if (count > 0) {
      done += static_cast<size_t>(count);
    } else if (count == 0) {
      throwRuntimeError("Unexpected EOF reading '%s' (read %zu of %zu bytes)", path.c_str(), done,
                        size);
    } else if (errno != EINTR) {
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

GuardedPageBuffer::GuardedPageBuffer(const GuardedPageBuffer& other) noexcept
    : base_(other.base_) {
  if (base_) addReference();
}

GuardedPageBuffer& GuardedPageBuffer::operator=(const GuardedPageBuffer& other) noexcept {
  if (this == &other) return *this;
  if (other.base_) other.addReference();
  uint8_t* old = base_;
  base_ = other.base_;
  if (old) release(old);
  return *this;
}

GuardedPageBuffer& GuardedPageBuffer::operator=(GuardedPageBuffer&& other) noexcept {
  if (this == &other) return *this;
  reset();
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
