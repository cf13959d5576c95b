/*
 * Maps real temporary files and compares what the memory shows with what an ordinary read of the
 * file gives. Shared mappings must pass writes on to the file, while a private copy with a tail
 * must keep them to itself. Descriptors are closed early, and one file is even removed, because a
 * mapping has to outlive both. Each successful mapping is unmapped with the same length it was
 * made with.
 */
#include "platform/files/file_mapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fd.h"
#include "platform/pages.h"
#include "platform/mappings_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::platform {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileMapping, WritesThroughAWritableMappingAreTheFilesContent) {
  const ZVT::test::TempFolder folder("file-mapping");
  const std::string path = folder.child("f");
  const size_t length = 3 * pageSize();
  std::ofstream(path, std::ios::binary) << std::string(length, 'a');
  ScopedFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto* bytes = static_cast<char*>(mapFile(fd.get(), length, MappingAccess::kReadWrite));
  ASSERT_NE(bytes, nullptr);
  // In the notation of /proc/self/maps the last letter is s for a shared mapping and p for a
  // private one.
  EXPECT_EQ(testing::protectionAt(bytes), "rw-s");
  fd.reset();  // the mapping outlives the descriptor

  // Straddles a page boundary: "xy" ends the first page and "z" starts the second, so both pages
  // are changed.
  std::memcpy(bytes + pageSize() - 2, "xyz", 3);
  EXPECT_EQ(readText(path).substr(pageSize() - 2, 3), "xyz") << "shared, without a sync";
  EXPECT_EQ(syncMapping(bytes, length), 0);
  EXPECT_EQ(adviseWillNeed(bytes, length), 0);
  ASSERT_TRUE(unmap(bytes, length));
  // Asked before anything could be mapped into the hole.
  EXPECT_EQ(syncMapping(bytes, length), ENOMEM);
  // The kernel checks the alignment of the start before it looks for a mapping, hence EINVAL here
  // and not ENOMEM.
  EXPECT_EQ(syncMapping(bytes + 1, 1), EINVAL);
  EXPECT_EQ(readText(path).substr(pageSize() - 3, 5), "axyza");
}

TEST(FileMapping, ReadOnlyMappingSeesTheFileAndOutlivesIt) {
  const ZVT::test::TempFolder folder("file-mapping");
  const std::string path = folder.child("f");
  std::ofstream(path, std::ios::binary) << "content";
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const auto* bytes = static_cast<const char*>(mapFile(fd.get(), 7, MappingAccess::kReadOnly));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(testing::protectionAt(bytes), "r--s");
  fd.reset();
  // Removes only the name; the mapping keeps the file's content alive until it is unmapped.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(std::string(bytes, 7), "content");
  ASSERT_TRUE(unmap(const_cast<char*>(bytes), 7));

  // A read-only descriptor cannot back a writable shared mapping; nothing
  // at all cannot be mapped.
  std::ofstream(path, std::ios::binary) << "x";
  ScopedFd reading(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  errno = 0;
  EXPECT_EQ(mapFile(reading.get(), 1, MappingAccess::kReadWrite), nullptr);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(mapFile(reading.get(), 0, MappingAccess::kReadOnly), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(mapFile(-1, 1, MappingAccess::kReadOnly), nullptr);
  EXPECT_EQ(errno, EBADF);
}

TEST(FileMapping, APrivateCopyWithATailLeavesTheFileAsItWas) {
  const ZVT::test::TempFolder folder("file-mapping");
  const std::string path = folder.child("f");
  // Lengths that end inside a page, on its end, and with a tail that
  // reaches into pages past the file's.
  for (const size_t length : {size_t{5}, pageSize(), pageSize() + 7}) {
    // With pages of 4096 bytes the largest case is 4103 + 8195 = 12298 bytes, four pages. The file
    // part rounds up to 8192, so the tail starts inside the file's last page and runs on into two
    // anonymous ones.
    for (const size_t tail : {size_t{0}, size_t{1}, 2 * pageSize() + 3}) {
      SCOPED_TRACE(std::to_string(length) + " + " + std::to_string(tail));
      std::string content(length, 'a');
      // Distinct first and last bytes, "baaac" for length 5, show a copy that is shifted or cut
      // short.
      content.front() = 'b';
      content.back() = 'c';
      std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
      // Read access is enough although the block is writable: in a private mapping a write goes to
      // the process's own copy of the page.
      ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd.valid());
      auto* bytes = static_cast<char*>(mapFileWithTail(fd.get(), length, tail));
      ASSERT_NE(bytes, nullptr);
      fd.reset();
      EXPECT_EQ(std::string(bytes, length), content);
      EXPECT_EQ(std::string(bytes + length, tail), std::string(tail, '\0'));
      bytes[0] = 'x';
      std::memset(bytes + length, 'z', tail);
      EXPECT_EQ(bytes[0], 'x');
      EXPECT_EQ(std::string(bytes + length, tail), std::string(tail, 'z'));
      // One call removes the file's pages and the anonymous ones after them, as they form a single
      // block.
      ASSERT_TRUE(unmap(bytes, length + tail));
      EXPECT_EQ(readText(path), content);
    }
  }
  // Only a tail; nothing at all; no file.
  ScopedFd reading(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // For a length of 0 the file is never mapped, so the block is anonymous zeros only.
  auto* tailOnly = static_cast<char*>(mapFileWithTail(reading.get(), 0, 3));
  ASSERT_NE(tailOnly, nullptr);
  EXPECT_EQ(std::string(tailOnly, 3), std::string(3, '\0'));
  ASSERT_TRUE(unmap(tailOnly, 3));
  errno = 0;
  EXPECT_EQ(mapFileWithTail(reading.get(), 0, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  // Here the anonymous block is made first and only mapping the file over it fails, so this also
  // checks that errno survives the cleanup.
  EXPECT_EQ(mapFileWithTail(-1, 1, 1), nullptr);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace ZVT::platform
