#include "platform/pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace ZVT::platform {
namespace {

// The protection string ("rw-p", "---p", ...) of the mapping that holds
// `address`, from /proc/self/maps; empty when no mapping holds it.
std::string protectionAt(const void* address) {
  const auto target = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const size_t dash = range.find('-');
    const uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (target >= start && target < end) return perms;
  }
  return "";
}

bool isMapped(const void* address) {
  // msync fails with ENOMEM exactly when the page is not mapped.
  void* pageStart = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) &
                                            ~(uintptr_t(pageSize()) - 1));
  return msync(pageStart, pageSize(), MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(Pages, PageSizeIsThePowerOfTwoTheSystemUses) {
  EXPECT_EQ(pageSize(), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(pageSize() & (pageSize() - 1), 0u);
}

TEST(Pages, GuardStaysInaccessibleAndTheRestIsReadWrite) {
  const size_t p = pageSize();
  struct Case {
    size_t pages;
    size_t guardPages;
  };
  for (Case c : {Case{1, 0}, Case{3, 0}, Case{2, 1}, Case{5, 1}, Case{1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.pages << " pages, guard " << c.guardPages);
    const size_t total = c.pages * p;
    const size_t guard = c.guardPages * p;
    auto* block = static_cast<char*>(mapWithGuard(total, guard));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % p, 0u);
    for (size_t offset = 0; offset < total; offset += p) {
      EXPECT_EQ(protectionAt(block + offset), offset < guard ? "---p" : "rw-p") << offset;
    }
    if (total > guard) {
      block[guard] = 1;
      block[total - 1] = 2;
    }
    ASSERT_TRUE(unmap(block, total));
    EXPECT_FALSE(isMapped(block));
    EXPECT_FALSE(isMapped(block + total - 1));
  }
}

TEST(Pages, ImpossibleRequestsFail) {
  EXPECT_EQ(mapWithGuard(0, 0), nullptr);
  EXPECT_EQ(mapWithGuard(pageSize(), 2 * pageSize()), nullptr);
  // More address space than x86-64 user space has.
  EXPECT_EQ(mapWithGuard(size_t{1} << 62, pageSize()), nullptr);
  EXPECT_FALSE(unmap(reinterpret_cast<void*>(uintptr_t{1}), pageSize()));
}

}  // namespace
}  // namespace ZVT::platform
