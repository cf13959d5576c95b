/*
 * Runs named shared-memory objects through their life: exclusive creation, reopening, sizing,
 * mapping twice and removal of the name. Each test works on the fixture's own name, while the
 * descriptors and mappings it makes show which of them still reach the object. The failure checks
 * tell two conventions apart: opening and mapping report through errno, resizing and unlinking
 * return the error.
 */
#include "platform/files/shared_memory.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files/file_open.h"
#include "platform/pages.h"

namespace ZVT::platform {
namespace {

// A name of this test alone, removed before and after.
class SharedMemoryObject : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    // The process id separates test programs that run at once, the serial the tests within one.
    // The serial is static because each test gets a new fixture object; process 4711 would start
    // with "zvt-platform-shm-4711-0".
    name_ = "zvt-platform-shm-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    ::shm_unlink(name_.c_str());
  }
  void TearDown() override { ::shm_unlink(name_.c_str()); }

  std::string name_;
};

TEST_F(SharedMemoryObject, IsCreatedOnceOwnerOnlyAndOpenedAfterwards) {
  // Cleared first, so an ENOENT left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_FALSE(openSharedMemory(name_.c_str(), SharedMemoryOpen::kExisting).valid());
  EXPECT_EQ(errno, ENOENT);

  const ScopedFd made = openSharedMemory(name_.c_str(), SharedMemoryOpen::kCreateExclusive);
  ASSERT_TRUE(made.valid()) << std::strerror(errno);
  EXPECT_NE(::fcntl(made.get(), F_GETFD) & FD_CLOEXEC, 0);
  FileInfo info;
  ASSERT_EQ(describeOpenFile(made.get(), &info), 0);
  EXPECT_EQ(info.kind, FileKind::kRegular);
  // A usual umask such as 022 takes nothing away, as 0600 has no group or other bits.
  EXPECT_EQ(info.permissions, 0600u);
  EXPECT_TRUE(ownedByEffectiveUser(info));
  EXPECT_EQ(info.size, 0);

  // Of two creators only the first makes it.
  errno = 0;
  EXPECT_FALSE(openSharedMemory(name_.c_str(), SharedMemoryOpen::kCreateExclusive).valid());
  EXPECT_EQ(errno, EEXIST);
  const ScopedFd opened = openSharedMemory(name_.c_str(), SharedMemoryOpen::kExisting);
  ASSERT_TRUE(opened.valid());
  EXPECT_NE(::fcntl(opened.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(opened.get(), F_GETFL) & O_ACCMODE, O_RDWR);
}

TEST_F(SharedMemoryObject, MappingsOfOneObjectShareTheirBytesAndOutliveTheName) {
  ScopedFd made = openSharedMemory(name_.c_str(), SharedMemoryOpen::kCreateExclusive);
  ASSERT_TRUE(made.valid());
  // Two pages put the first and last byte on different pages: with 4096-byte pages the length is
  // 8192 and the last index 8191.
  const size_t length = 2 * pageSize();
  ASSERT_EQ(resizeSharedMemory(made.get(), length), 0);
  FileInfo info;
  ASSERT_EQ(describeOpenFile(made.get(), &info), 0);
  EXPECT_EQ(info.size, static_cast<int64_t>(length));

  auto* first = static_cast<unsigned char*>(mapSharedMemory(made.get(), length));
  ASSERT_NE(first, nullptr) << std::strerror(errno);
  made.reset();  // the mapping does not need the descriptor
  ScopedFd again = openSharedMemory(name_.c_str(), SharedMemoryOpen::kExisting);
  ASSERT_TRUE(again.valid());
  auto* second = static_cast<unsigned char*>(mapSharedMemory(again.get(), length));
  ASSERT_NE(second, nullptr);
  // Two addresses for the same memory, so the writes below really cross from one mapping to the
  // other.
  EXPECT_NE(first, second);

  // Grown bytes are zero; a write through one mapping is read through the
  // other.
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[length - 1], 0);
  first[length - 1] = 0x5a;
  EXPECT_EQ(second[length - 1], 0x5a);

  // Without its name the object lives on in its mappings only.
  EXPECT_EQ(unlinkSharedMemory(name_.c_str()), 0);
  errno = 0;
  EXPECT_FALSE(openSharedMemory(name_.c_str(), SharedMemoryOpen::kExisting).valid());
  EXPECT_EQ(errno, ENOENT);
  // Writes the opposite way to the earlier check, and after the name is gone.
  second[0] = 7;
  EXPECT_EQ(first[0], 7);
  // The second removal finds no name; the errno comes back as the result.
  EXPECT_EQ(unlinkSharedMemory(name_.c_str()), ENOENT);

  EXPECT_TRUE(unmap(first, length));
  EXPECT_TRUE(unmap(second, length));
}

TEST_F(SharedMemoryObject, FailuresSayWhy) {
  errno = 0;
  // A failed mapping gives null, not MAP_FAILED. The length is valid, so only the descriptor can
  // be at fault.
  EXPECT_EQ(mapSharedMemory(-1, pageSize()), nullptr);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(resizeSharedMemory(-1, 16), EBADF);
  // A name with a slash inside is no object name.
  errno = 0;
  EXPECT_FALSE(openSharedMemory("a/b", SharedMemoryOpen::kCreateExclusive).valid());
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace ZVT::platform
