/*
 * Checks who owns the bytes behind a buffer and when they are given back, for each maker in turn.
 * Release functions that log or count their calls, weak pointers and probes of the address space
 * make the moment of release visible. Results are compared with the shared empty buffer by
 * identity, because a new buffer of size 0 and the shared one are different outcomes. A stream
 * buffer that misreports its length stands in for faulty input, and the last test slices and drops
 * handles from several threads.
 */
#include "base/data/shared_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "base/data/buffers_test_util.h"
#include "base/runtime/memory.h"
#include "platform/pages.h"
#include "platform/mappings_test_util.h"

namespace ZVT {
namespace {

using Ptr = ReadOnlySharedBuffer::Ptr;

// Records the calls of a release function.
struct ReleaseLog {
  // Static because a plain function pointer carries no state. It is shared by its users, so it
  // must be cleared before each check that counts calls.
  static inline std::vector<std::pair<void*, unsigned long>> calls;
  static void release(void* pointer, unsigned long length) { calls.emplace_back(pointer, length); }
};

using platform::testing::isUnmapped;

TEST(ReadOnlySharedBufferTest, FromMemoryAdoptsOrReleasesAtOnce) {
  char bytes[4] = {'a', 'b', 'c', 'd'};
  struct Case {
    void* pointer;
    size_t length;
    bool withRelease;
    bool expectAbsent;
    bool expectEmptyObject;
    bool expectCallNow;
  };
  // The first row, for example, passes null with length 7: the release must run at once with
  // exactly those values and the result must be absent. The rows without a release must still give
  // the same kind of result.
  const Case cases[] = {
      {nullptr, 7, true, true, false, true},   {bytes, 0, true, false, true, true},
      {nullptr, 0, false, true, false, false}, {bytes, 0, false, false, true, false},
      {nullptr, 0, true, true, false, true},
  };
  for (const Case& c : cases) {
    ReleaseLog::calls.clear();
    Ptr buffer = ReadOnlySharedBuffer::fromMemory(c.pointer, c.length,
                                                  c.withRelease ? &ReleaseLog::release : nullptr);
    EXPECT_EQ(buffer == nullptr, c.expectAbsent);
    EXPECT_EQ(buffer == ReadOnlySharedBuffer::emptyBuffer(), c.expectEmptyObject);
    ASSERT_EQ(ReleaseLog::calls.size(), c.expectCallNow ? 1u : 0u);
    if (c.expectCallNow) {
      EXPECT_EQ(ReleaseLog::calls[0].first, c.pointer);
      EXPECT_EQ(ReleaseLog::calls[0].second, c.length);
    }
  }

  ReleaseLog::calls.clear();
  Ptr adopted = ReadOnlySharedBuffer::fromMemory(bytes, 4, &ReleaseLog::release);
  EXPECT_EQ(adopted->size(), 4u);
  EXPECT_EQ(adopted->data(), reinterpret_cast<uint8_t*>(bytes));
  // Adopted memory does not say where it lives, so it keeps the base class's Unknown, and prefetch
  // returns that value, 255, without a system call.
  EXPECT_EQ(adopted->residency(), ReadOnlySharedBuffer::Residency::Unknown);
  EXPECT_EQ(adopted->prefetch(), 255);
  Ptr copy = adopted;
  adopted.reset();
  // The copy still holds the buffer, so dropping the first handle must not release anything.
  EXPECT_TRUE(ReleaseLog::calls.empty());
  copy.reset();
  ASSERT_EQ(ReleaseLog::calls.size(), 1u);
  EXPECT_EQ(ReleaseLog::calls[0], std::make_pair(static_cast<void*>(bytes), 4ul));

  // Memory of the memory layer with its own release.
  void* block = Memory::allocate(100);
  std::memset(block, 7, 100);
  // The release returns the block to the memory layer when the handle leaves scope, so the test
  // does not free it itself.
  Ptr owned = ReadOnlySharedBuffer::fromMemory(block, 100, &ReadOnlySharedBuffer::releaseAllocated);
  EXPECT_EQ(owned->data()[99], 7);
}

TEST(ReadOnlySharedBufferTest, FromMemoryWithCallable) {
  char bytes[3] = {'x', 'y', 'z'};
  int calls = 0;
  // Starts at 99 so that a reported length of 0 can be told from no call at all.
  unsigned long seenLength = 99;
  ReadOnlySharedBuffer::ReleaseCallable release = [&](void*, unsigned long length) {
    ++calls;
    seenLength = length;
  };
  // Not adopted: invoked now and left with the caller.
  EXPECT_EQ(ReadOnlySharedBuffer::fromMemory(bytes, 0, release),
            ReadOnlySharedBuffer::emptyBuffer());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenLength, 0u);
  EXPECT_TRUE(static_cast<bool>(release));
  EXPECT_EQ(ReadOnlySharedBuffer::fromMemory(nullptr, 3, release), nullptr);
  EXPECT_EQ(calls, 2);

  Ptr adopted = ReadOnlySharedBuffer::fromMemory(bytes, 3, release);
  // Adoption moves the target out, leaving the caller's callable empty.
  EXPECT_FALSE(static_cast<bool>(release));
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(adopted), "xyz");
  adopted.reset();
  // The two immediate calls above plus the one made when the last handle went.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(seenLength, 3u);

  // A callable without a target must be skipped, as invoking it would have nothing to run.
  ReadOnlySharedBuffer::ReleaseCallable none;
  EXPECT_EQ(ReadOnlySharedBuffer::fromMemory(nullptr, 0, none), nullptr);
}

TEST(ReadOnlySharedBufferTest, StringMakers) {
  Ptr empty = ReadOnlySharedBuffer::fromString(std::string());
  EXPECT_EQ(empty->size(), 0u);
  // A string's data ends in a zero byte, so the first byte can be read even at size 0.
  EXPECT_EQ(empty->data()[0], 0);
  EXPECT_NE(empty, ReadOnlySharedBuffer::emptyBuffer());
  EXPECT_EQ(empty->residency(), ReadOnlySharedBuffer::Residency::Resident);
  EXPECT_EQ(empty->prefetch(), 0);

  std::string text = "hello";
  Ptr moved = ReadOnlySharedBuffer::fromString(std::move(text));
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(moved), "hello");

  Ptr nullBytes = ReadOnlySharedBuffer::fromBytes(nullptr, 10);
  ASSERT_NE(nullBytes, nullptr);
  EXPECT_EQ(nullBytes->size(), 0u);
  EXPECT_NE(nullBytes, ReadOnlySharedBuffer::emptyBuffer());
  // The type shows that bytes are copied into a string buffer, also when there is nothing to copy.
  EXPECT_NE(dynamic_cast<StringSharedBufferImpl*>(nullBytes.get()), nullptr);

  // The zero in the middle shows that the length counts and not a terminator.
  const char raw[] = {'a', 0, 'b'};
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(ReadOnlySharedBuffer::fromBytes(raw, 3)),
            std::string_view(raw, 3));

  EXPECT_TRUE(ReadOnlySharedBuffer::toStringView(Ptr()).empty());
  EXPECT_TRUE(ReadOnlySharedBuffer::toStringView(ReadOnlySharedBuffer::emptyBuffer()).empty());
  Ptr shared = ReadOnlySharedBuffer::emptyBuffer();
  EXPECT_EQ(shared->size(), 0u);
  EXPECT_EQ(shared->data()[0], 0);
  EXPECT_EQ(shared->residency(), ReadOnlySharedBuffer::Residency::Resident);
}

TEST(ReadOnlySharedBufferTest, Slices) {
  Ptr parent = ReadOnlySharedBuffer::fromString("0123456789");

  Ptr atEnd = parent;
  EXPECT_EQ(ReadOnlySharedBuffer::slice(std::move(atEnd), 10, 1),
            ReadOnlySharedBuffer::emptyBuffer());
  // The parameter is an rvalue reference, and the handle is moved from only when a slice object is
  // made, so it may still be used here.
  EXPECT_EQ(atEnd, parent);  // not consumed
  Ptr past = parent;
  EXPECT_EQ(ReadOnlySharedBuffer::slice(std::move(past), 11, 0),
            ReadOnlySharedBuffer::emptyBuffer());
  EXPECT_EQ(past, parent);

  // Ptr(parent) hands over a temporary copy and keeps the parent handle. From offset 4 of 10
  // bytes, the length 100 is clamped to 6.
  Ptr clamped = ReadOnlySharedBuffer::slice(Ptr(parent), 4, 100);
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(clamped), "456789");
  EXPECT_EQ(clamped->residency(), ReadOnlySharedBuffer::Residency::Resident);

  // Only the offset decides whether the shared empty buffer is returned: 3 lies inside the parent,
  // so a length of 0 still gives a slice of its own that holds the parent.
  Ptr zero = ReadOnlySharedBuffer::slice(Ptr(parent), 3, 0);
  EXPECT_EQ(zero->size(), 0u);
  EXPECT_NE(zero, ReadOnlySharedBuffer::emptyBuffer());
  EXPECT_NE(dynamic_cast<SliceImpl*>(zero.get()), nullptr);
  EXPECT_EQ(zero->data(), parent->data() + 3);

  EXPECT_EQ(ReadOnlySharedBuffer::slice(Ptr(), 0, 1), nullptr);

  // A slice of a slice holds the inner slice, and the parent lives on.
  Ptr inner = ReadOnlySharedBuffer::slice(Ptr(parent), 2, 6);
  // The inner slice shows "234567", so its offset 1 is offset 3 of the parent and three bytes give
  // "345".
  Ptr outer = ReadOnlySharedBuffer::slice(Ptr(inner), 1, 3);
  const std::weak_ptr<ReadOnlySharedBuffer> watch = parent;
  // Each handle that refers to the parent directly or through another slice has to go; then just
  // the chain from outer to inner to parent keeps it alive.
  parent.reset();
  inner.reset();
  clamped.reset();
  zero.reset();
  atEnd.reset();
  past.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(outer), "345");
  outer.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ReadOnlySharedBufferTest, MappingsAreReleasedWhole) {
  ZVT::test::TempFolder dir("zvt-scratch");
  const size_t page = platform::pageSize();
  // Four pages are at least 16384 bytes, enough to back the 14096 mapped below.
  std::string content(4 * page, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(testing::patternByte(i));
  testing::writeFile(dir.child("f"), content);
  FILE* file = std::fopen(dir.child("f").c_str(), "rb");
  ASSERT_NE(file, nullptr);

  EXPECT_EQ(mapFileReadOnly(nullptr, page), nullptr);
  EXPECT_EQ(mapDescriptorReadOnly(-1, page), nullptr);
  EXPECT_EQ(ReadOnlySharedBuffer::fromMmap(nullptr, 0, 10), nullptr);

  // Offset 4,096 and length 10,000: 14,096 bytes are unmapped at the end.
  void* base = mapFileReadOnly(file, 14096);
  ASSERT_NE(base, nullptr);
  Ptr mapped = ReadOnlySharedBuffer::fromMmap(base, 4096, 10000);
  EXPECT_NE(dynamic_cast<FromMmapImpl*>(mapped.get()), nullptr);
  EXPECT_EQ(mapped->size(), 10000u);
  EXPECT_EQ(mapped->data(), static_cast<uint8_t*>(base) + 4096);
  EXPECT_EQ(std::memcmp(mapped->data(), content.data() + 4096, 10000), 0);
  EXPECT_EQ(mapped->residency(), ReadOnlySharedBuffer::Residency::Mapped);
  EXPECT_EQ(mapped->prefetch(), 0);

  // The hint also reaches a slice that starts inside a page.
  Ptr slice = ReadOnlySharedBuffer::slice(Ptr(mapped), 100, 5000);
  EXPECT_EQ(slice->residency(), ReadOnlySharedBuffer::Residency::Mapped);
  // The data starts 4196 bytes into the mapping, so prefetch has to round down to a page boundary
  // first; madvise rejects an unaligned start.
  EXPECT_EQ(slice->prefetch(), 0);
  EXPECT_EQ(slice->data()[0], static_cast<uint8_t>(content[4196]));

  slice.reset();
  // The mapping belongs to the buffer, not to the slice, so it must survive the slice.
  EXPECT_FALSE(isUnmapped(base));
  mapped.reset();
  EXPECT_TRUE(isUnmapped(base));
  // Checks the last byte too. With 4096-byte pages, unmapping just the 10000 visible bytes from
  // the base would end at 12288 and leave this one mapped.
  EXPECT_TRUE(isUnmapped(static_cast<uint8_t*>(base) + 14095));

  // Length 0 unmaps at once and gives the shared empty buffer.
  void* other = mapFileReadOnly(file, page);
  ASSERT_NE(other, nullptr);
  // The offset covers the whole mapping, so no visible bytes are left and that one page is what
  // has to be unmapped.
  EXPECT_EQ(ReadOnlySharedBuffer::fromMmap(other, page, 0), ReadOnlySharedBuffer::emptyBuffer());
  EXPECT_TRUE(isUnmapped(other));

  void* third = mapDescriptorReadOnly(::fileno(file), page);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(unmapMemory(third, page), 0);
  EXPECT_TRUE(isUnmapped(third));
  std::fclose(file);
}

// A stream that measures `claimed` bytes but delivers only `real` of them,
// or that cannot seek at all.
class ShortBuf : public std::streambuf {
 public:
  ShortBuf(std::string real, std::streamoff claimed, bool seekable)
      : real_(std::move(real)), claimed_(claimed), seekable_(seekable) {
    // The get area holds just the real bytes. Underflow is not overridden, so reading past them
    // gives end of file whatever length was claimed.
    setg(real_.data(), real_.data(), real_.data() + real_.size());
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    if (!seekable_) return pos_type(off_type(-1));
    // The end is reported from the claimed length without a look at the real one, which is how the
    // measurement is made wrong.
    if (dir == std::ios_base::end) return position_ = claimed_ + off;
    // This is the request tellg makes; other relative seeks are refused because fromStream does
    // not use them.
    if (dir == std::ios_base::cur && off == 0) return position_;
    return pos_type(off_type(-1));
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    if (!seekable_ || off_type(pos) > off_type(real_.size())) return pos_type(off_type(-1));
    // Moves the read pointer along with the reported position, so that reading starts where the
    // seek went.
    setg(eback(), eback() + off_type(pos), egptr());
    return position_ = off_type(pos);
  }

 private:
  std::string real_;
  std::streamoff claimed_;
  bool seekable_;
  // Follows seeks but not reads, which is enough because fromStream asks for the position before
  // it reads.
  off_type position_ = 0;
};

TEST(ReadOnlySharedBufferTest, FromStreamChecksTheStream) {
  std::istringstream text("skip:payload");
  // Skips the five bytes of "skip:", so the remaining 7 of 12 are measured from here and not from
  // the beginning.
  text.seekg(5);
  Ptr rest = ReadOnlySharedBuffer::fromStream(text);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(rest), "payload");

  std::istringstream empty("");
  Ptr none = ReadOnlySharedBuffer::fromStream(empty);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->size(), 0u);
  // Start and end are both 0, which gives a new string buffer of size 0, not null and not the
  // shared one.
  EXPECT_NE(none, ReadOnlySharedBuffer::emptyBuffer());

  // Ten bytes are measured and three arrive, so the read fails and no partial buffer is returned.
  ShortBuf shortBuf("abc", 10, true);
  std::istream shortStream(&shortBuf);
  EXPECT_EQ(ReadOnlySharedBuffer::fromStream(shortStream), nullptr);

  ShortBuf pipeBuf("abc", 3, false);
  std::istream pipeStream(&pipeBuf);
  EXPECT_EQ(ReadOnlySharedBuffer::fromStream(pipeStream), nullptr);

  // The same stream class with a truthful length succeeds, so the two refusals above come from the
  // false length and the missing seek, not from the class itself.
  ShortBuf exact("abc", 3, true);
  std::istream exactStream(&exact);
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(ReadOnlySharedBuffer::fromStream(exactStream)),
            "abc");

  std::istringstream failed("xyz");
  // On a failed stream tellg returns -1, so the maker gives up before it seeks.
  failed.setstate(std::ios::failbit);
  EXPECT_EQ(ReadOnlySharedBuffer::fromStream(failed), nullptr);
}

TEST(ReadOnlySharedBufferTest, HandlesAcrossThreads) {
  Ptr buffer = ReadOnlySharedBuffer::fromString(std::string(1000, 'q'));
  const std::weak_ptr<ReadOnlySharedBuffer> watch = buffer;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([copy = buffer] {
      // Offsets run from 0 to 999 and stay inside the 1000 bytes, so each pass makes a real slice;
      // at 999 its length is clamped to 1, and the first byte is still readable.
      for (int i = 0; i < 2000; ++i) {
        Ptr slice = ReadOnlySharedBuffer::slice(Ptr(copy), i % 1000, 10);
        ASSERT_EQ(slice->data()[0], 'q');
      }
    });
  // Threads may still be running here; their captured copies keep the buffer alive.
  buffer.reset();
  for (std::thread& thread : threads) thread.join();
  // After the joins the captured copies and temporary slices are gone, so a buffer still alive
  // would mean that a count was lost between threads.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ZVT
