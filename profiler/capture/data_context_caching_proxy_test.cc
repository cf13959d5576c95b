#include "profiler/capture/data_context_caching_proxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"

namespace QDMX {
namespace {

constexpr uint32_t kPage = DataContextCachingProxy::kDefaultPageSize;

// Byte i of a source is i % 251 (never aligned with the page size).
std::string proxyPattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char(i % 251);
  return bytes;
}

// A host source over a string that counts the reads that reach it.
struct CountingHost {
  std::string bytes;
  uint64_t claimedSize = 0;  // what getSize says; the real size when 0
  int reads = 0;
  int closes = 0;

  static int open(void*) { return 1; }
  static void close(void* user) { ++static_cast<CountingHost*>(user)->closes; }
  static uint64_t getSize(void* user) {
    auto* self = static_cast<CountingHost*>(user);
    return self->claimedSize != 0 ? self->claimedSize : self->bytes.size();
  }
  static uint32_t read(void* user, void* dst, uint32_t, uint64_t offset, uint32_t len) {
    auto* self = static_cast<CountingHost*>(user);
    ++self->reads;
    if (offset >= self->bytes.size()) return 0;
    const uint64_t n = std::min<uint64_t>(len, self->bytes.size() - offset);
    std::memcpy(dst, self->bytes.data() + offset, n);
    return uint32_t(n);
  }
  std::unique_ptr<DataContextExternalIO> context() {
    ExternalIOCallbacks table;
    table.open = &CountingHost::open;
    table.close = &CountingHost::close;
    table.getSize = &CountingHost::getSize;
    table.read = &CountingHost::read;
    auto io = std::make_unique<DataContextExternalIO>();
    io->SetCallbacks(table);
    EXPECT_TRUE(io->Open(this));
    return io;
  }
};

// A container-like lockable stacked on the proxy.
class ProxyClient : public ILockable {
 public:
  explicit ProxyClient(ILockable* parent) { SetParent(parent); }
};

class CachingProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.bytes = proxyPattern(kChunkOffset + kChunkSize + 1000);
    inner_ = host_.context();
    proxy_ = std::make_unique<DataContextCachingProxy>(inner_.get(), kPage, 4);
    proxy_->RegisterChunk(1, kChunkOffset, kChunkSize);
    proxy_->BuildOffsetIndex();
  }
  // The bytes of chunk 1 at `offset`.
  const char* chunkBytes(uint32_t offset) const {
    return host_.bytes.data() + kChunkOffset + offset;
  }
  const uint8_t* page(uint32_t index, uint32_t* available = nullptr) {
    uint32_t ignored = 0;
    return proxy_->GetChunkPointer(1, index * kPage, 16, available ? available : &ignored);
  }
  std::vector<uint64_t> keys(std::initializer_list<uint32_t> indices) {
    std::vector<uint64_t> out;
    for (uint32_t i : indices) out.push_back(DataContextCachingProxy::PageKey(1, i));
    return out;
  }

  static constexpr uint64_t kChunkOffset = 777;
  static constexpr uint32_t kChunkSize = 10 * kPage + 123;
  CountingHost host_;
  std::unique_ptr<DataContextExternalIO> inner_;
  std::unique_ptr<DataContextCachingProxy> proxy_;
};

TEST_F(CachingProxyTest, RequestsAcrossPageBordersAreGatheredAndLargerOnesBypassThePool) {
  uint32_t available = 0;
  const uint8_t* p = proxy_->GetChunkPointer(1, 16380, 100, &available);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(available, 100u);
  EXPECT_EQ(std::memcmp(p, chunkBytes(16380), 100), 0);
  EXPECT_EQ(proxy_->CachedPageCount(), 2u);
  for (uint32_t index : {0u, 1u}) {
    const CachedPage* cached = proxy_->FindPage(1, index);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->flags, 0u);  // neither pinned nor left marked
  }
  // 70,000 bytes need five pages: read straight into a scratch buffer.
  const int readsBefore = host_.reads;
  p = proxy_->GetChunkPointer(1, 1000, 70000, &available);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(available, 70000u);
  EXPECT_EQ(std::memcmp(p, chunkBytes(1000), 70000), 0);
  EXPECT_EQ(host_.reads, readsBefore + 1);
  EXPECT_EQ(proxy_->CachedPageCount(), 2u);

  // Every border, every length up to the whole pool: the bytes are right.
  for (uint32_t border = kPage; border < kChunkSize; border += kPage) {
    for (uint32_t before : {1u, 7u, kPage - 1}) {
      for (uint32_t len : {1u, 2u, 16u, kPage, 2 * kPage + 5, 4 * kPage - before}) {
        const uint32_t offset = border - before;
        if (uint64_t(offset) + len > kChunkSize) continue;
        p = proxy_->GetChunkPointer(1, offset, len, &available);
        ASSERT_NE(p, nullptr) << offset << "+" << len;
        ASSERT_GE(available, len);
        ASSERT_EQ(std::memcmp(p, chunkBytes(offset), len), 0) << offset << "+" << len;
      }
    }
  }
}

TEST_F(CachingProxyTest, ASinglePageAnswerReachesTheEndOfThePageOrOfTheChunk) {
  uint32_t available = 0;
  const uint8_t* p = proxy_->GetChunkPointer(1, 100, 10, &available);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(available, kPage - 100);
  // The last page holds 123 bytes of the chunk.
  p = proxy_->GetChunkPointer(1, 10 * kPage + 20, 3, &available);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(available, 103u);
  EXPECT_EQ(std::memcmp(p, chunkBytes(10 * kPage + 20), 103), 0);
}

TEST_F(CachingProxyTest, TheLeastRecentlyUsedPageIsEvictedAndACachedPageCostsNoRead) {
  for (uint32_t i : {0u, 1u, 2u, 3u}) ASSERT_NE(page(i), nullptr);
  EXPECT_EQ(proxy_->LruKeys(), keys({3, 2, 1, 0}));
  const int reads = host_.reads;
  ASSERT_NE(page(0), nullptr);
  EXPECT_EQ(host_.reads, reads);
  EXPECT_EQ(proxy_->LruKeys(), keys({0, 3, 2, 1}));
  ASSERT_NE(page(4), nullptr);
  EXPECT_EQ(host_.reads, reads + 1);
  EXPECT_EQ(proxy_->LruKeys(), keys({4, 0, 3, 2}));
  EXPECT_EQ(proxy_->FindPage(1, 1), nullptr);
  // The new page took the evicted page's slot, and reads its own bytes.
  uint32_t available = 0;
  const uint8_t* p = proxy_->GetChunkPointer(1, 4 * kPage + 5, 50, &available);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, chunkBytes(4 * kPage + 5), 50), 0);
  ASSERT_NE(page(1), nullptr);
  EXPECT_EQ(host_.reads, reads + 2);
  EXPECT_EQ(proxy_->LruKeys(), keys({1, 4, 0, 3}));
}

TEST_F(CachingProxyTest, PinnedPagesSurviveEvictionUntilTheirLevelIsReleased) {
  ProxyClient client(proxy_.get());
  std::vector<const uint8_t*> held;
  for (uint32_t level = 1; level <= 4; ++level) {
    ASSERT_TRUE(client.AcquireLock());
    const uint8_t* p = page(level - 1);
    ASSERT_NE(p, nullptr);
    held.push_back(p);
    EXPECT_EQ(proxy_->FindPage(1, level - 1)->flags, 1u << level);
  }
  // Every page is held: a fifth page cannot be had.
  uint32_t available = 9;
  EXPECT_EQ(proxy_->GetChunkPointer(1, 4 * kPage, 16, &available), nullptr);
  EXPECT_EQ(available, 0u);
  // A page already cached is still served.
  EXPECT_NE(page(2), nullptr);

  // Level 4 given back: its page may go, and goes as often as needed,
  // while the three pinned pages keep their bytes.
  ASSERT_TRUE(client.ReleaseLock());
  EXPECT_EQ(proxy_->FindPage(1, 3)->flags, 0u);
  for (uint32_t i = 4; i <= 10; ++i) ASSERT_NE(page(i), nullptr) << i;
  EXPECT_EQ(proxy_->FindPage(1, 3), nullptr);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_NE(proxy_->FindPage(1, i), nullptr);
    EXPECT_EQ(std::memcmp(held[i], chunkBytes(i * kPage), 16), 0) << i;
  }
  // A gathered request cannot take a held page either: two free pages are
  // needed and only one is not pinned.
  EXPECT_EQ(proxy_->GetChunkPointer(1, 5 * kPage - 8, 16, &available), nullptr);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(held[i], chunkBytes(i * kPage), 16), 0);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(client.ReleaseLock());
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(proxy_->FindPage(1, i)->flags, 0u);
  const uint8_t* p = proxy_->GetChunkPointer(1, 5 * kPage - 8, 16, &available);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, chunkBytes(5 * kPage - 8), 16), 0);
}

TEST_F(CachingProxyTest, OutOfRangeRequestsAreRefusedWithoutReading) {
  const int reads = host_.reads;
  char buffer[64];
  struct Case {
    uint32_t chunk;
    uint32_t offset;
    uint32_t len;
  };
  const Case cases[] = {
      {1, 0, 0},
      {2, 0, 1},
      {1, kChunkSize, 1},
      {1, kChunkSize + 1, 0},
      {1, kChunkSize - 10, 11},
      {1, UINT32_MAX, 2},
      {1, UINT32_MAX - 5, 10},
      {1, 1, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.chunk << ":" << c.offset << "+" << c.len);
    uint32_t available = 5;
    EXPECT_EQ(proxy_->GetChunkPointer(c.chunk, c.offset, c.len, &available), nullptr);
    EXPECT_EQ(available, 0u);
    if (c.len != 0 && c.len <= sizeof(buffer)) {
      EXPECT_EQ(proxy_->ReadChunk(c.chunk, c.offset, c.len, buffer, sizeof(buffer)), 0u);
    }
  }
  EXPECT_EQ(proxy_->ReadChunk(1, 0, 8, buffer, 7), 0u);
  EXPECT_EQ(proxy_->ReadChunk(1, 0, 8, nullptr, 8), 0u);
  EXPECT_EQ(host_.reads, reads);
  EXPECT_EQ(proxy_->CachedPageCount(), 0u);
  ASSERT_EQ(proxy_->ReadChunk(1, 16000, 64, buffer, sizeof(buffer)), 64u);
  EXPECT_EQ(std::memcmp(buffer, chunkBytes(16000), 64), 0);
  EXPECT_EQ(proxy_->CachedPageCount(), 0u);  // copies bypass the cache

  // A chunk registered past the end of the source is ignored.
  proxy_->RegisterChunk(3, host_.bytes.size() - 10, 11);
  uint32_t available = 0;
  EXPECT_EQ(proxy_->GetChunkPointer(3, 0, 1, &available), nullptr);
  proxy_->RegisterChunk(3, host_.bytes.size() - 10, 10);
  EXPECT_NE(proxy_->GetChunkPointer(3, 0, 10, &available), nullptr);
  // The first location of an id is kept.
  proxy_->RegisterChunk(1, 0, 10);
  EXPECT_NE(proxy_->GetChunkPointer(1, kChunkSize - 1, 1, &available), nullptr);
}

TEST_F(CachingProxyTest, AShortInnerReadFailsAndGivesItsSlotBack) {
  // The source says it is larger than it is: the last page cannot be read.
  host_.claimedSize = host_.bytes.size() + kPage;
  inner_->RefreshSize();
  proxy_->RegisterChunk(5, host_.bytes.size() - 100, 200);
  for (uint32_t i : {0u, 1u, 2u, 3u}) ASSERT_NE(page(i), nullptr);
  uint32_t available = 0;
  EXPECT_EQ(proxy_->GetChunkPointer(5, 0, 10, &available), nullptr);
  // The evicted page's slot went back to the pool: the next page takes it
  // without evicting another.
  EXPECT_EQ(proxy_->CachedPageCount(), 3u);
  ASSERT_NE(page(7), nullptr);
  EXPECT_EQ(proxy_->CachedPageCount(), 4u);
  EXPECT_EQ(proxy_->LruKeys(), keys({7, 3, 2, 1}));
  for (uint32_t i : {1u, 2u, 3u, 7u}) {
    const uint8_t* p = proxy_->GetChunkPointer(1, i * kPage + 3, 8, &available);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, chunkBytes(i * kPage + 3), 8), 0) << i;
  }
}

TEST_F(CachingProxyTest, MismatchesAndInvalidationDropTheirPages) {
  for (uint32_t i : {0u, 1u, 2u}) ASSERT_NE(page(i), nullptr);
  proxy_->OnChunkMismatch(1, 0);
  EXPECT_EQ(proxy_->CachedPageCount(), 3u);
  proxy_->OnChunkMismatch(1, kPage + 1);
  EXPECT_EQ(proxy_->CachedPageCount(), 1u);
  EXPECT_EQ(proxy_->FindPage(1, 0), nullptr);
  EXPECT_EQ(proxy_->FindPage(1, 1), nullptr);
  EXPECT_EQ(proxy_->LruKeys(), keys({2}));
  // The freed slots come back before any eviction; page 2 keeps its bytes.
  for (uint32_t i : {5u, 6u, 7u}) ASSERT_NE(page(i), nullptr);
  EXPECT_EQ(proxy_->CachedPageCount(), 4u);
  for (uint32_t i : {2u, 5u, 6u, 7u}) {
    uint32_t available = 0;
    const uint8_t* p = proxy_->GetChunkPointer(1, i * kPage, 16, &available);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, chunkBytes(i * kPage), 16), 0) << i;
  }
  // Even pinned pages go when the contents were replaced.
  ProxyClient client(proxy_.get());
  ASSERT_TRUE(client.AcquireLock());
  ASSERT_NE(page(2), nullptr);
  proxy_->InvalidateCache();
  EXPECT_EQ(proxy_->CachedPageCount(), 0u);
  EXPECT_TRUE(proxy_->LruKeys().empty());
  ASSERT_TRUE(client.ReleaseLock());
  for (uint32_t i : {8u, 9u, 0u, 1u}) ASSERT_NE(page(i), nullptr);
  EXPECT_EQ(proxy_->FindPage(1, 8)->cacheSlot, 0u);
  EXPECT_EQ(proxy_->FindPage(1, 1)->cacheSlot, 3u);
}

TEST(CachingProxyOverFileTest, ServesAFilesChunksAndForwardsAbsoluteReads) {
  ZVT::test::TempFolder folder("zvt-qdmx-proxy");
  const std::string path = folder.child("capture");
  const std::string bytes = proxyPattern(100000);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  auto owned = std::make_unique<DataContextFile>();
  ASSERT_TRUE(owned->Open(path));
  DataContextFile* file = owned.get();
  DataContextCachingProxy proxy(owned.release(), kPage, 4);
  proxy.SetOwnsInner(true);
  EXPECT_EQ(proxy.GetInner(), file);
  EXPECT_EQ(proxy.GetSize(), 100000u);
  EXPECT_FALSE(proxy.HasStablePointers());
  EXPECT_FALSE(proxy.HasStableHeaderPointers());
  EXPECT_TRUE(proxy.PrefersChunkReads());
  EXPECT_TRUE(proxy.HasCheapRandomAccess());
  proxy.RegisterChunk(9, 50000, 40000);
  proxy.BuildOffsetIndex();
  uint32_t available = 0;
  const uint8_t* p = proxy.GetChunkPointer(9, 16000, 1000, &available);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, bytes.data() + 66000, 1000), 0);

  // Absolute reads go to the file under its own lock state: a level on the
  // proxy is not a level on the file.
  ASSERT_TRUE(proxy.AcquireLock());
  EXPECT_EQ(file->GetLockDepth(), 0u);
  p = proxy.GetPointer(10, 20, &available);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, file->ScratchData(0));
  EXPECT_EQ(std::memcmp(p, bytes.data() + 10, 20), 0);
  p = proxy.GetPointerSequential(99990, 10, &available);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, bytes.data() + 99990, 10), 0);
  char copy[8];
  EXPECT_EQ(proxy.Read(99996, 4, copy, sizeof(copy)), 4u);
  EXPECT_EQ(proxy.Read(99997, 4, copy, sizeof(copy)), 0u);
  // The level is still fresh for the chunk request, whose page it pins.
  p = proxy.GetChunkPointer(9, 0, 8, &available);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(proxy.FindPage(9, 0)->flags, 2u);
  ASSERT_TRUE(proxy.ReleaseLock());
  EXPECT_EQ(proxy.FindPage(9, 0)->flags, 0u);
}

TEST(CachingProxyEdgeTest, ZeroSizesAreTakenAsOneAndAnOwnedInnerIsDestroyed) {
  CountingHost host;
  host.bytes = proxyPattern(10);
  auto inner = host.context();
  {
    DataContextCachingProxy proxy(inner.release(), 0, 0);
    proxy.SetOwnsInner(true);
    EXPECT_EQ(proxy.PageSize(), 1u);
    EXPECT_EQ(proxy.PageCount(), 1u);
    proxy.RegisterChunk(1, 2, 5);
    uint32_t available = 0;
    const uint8_t* p = proxy.GetChunkPointer(1, 1, 1, &available);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 3);
    EXPECT_EQ(available, 1u);
    // Two bytes need two one-byte pages: more than the pool, so bypassed.
    p = proxy.GetChunkPointer(1, 1, 2, &available);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[1], 4);
  }
  EXPECT_EQ(host.closes, 1);

  // Without an inner context everything fails quietly.
  DataContextCachingProxy empty(nullptr, kPage, 4);
  empty.RegisterChunk(1, 0, 1);
  uint32_t available = 3;
  EXPECT_EQ(empty.GetChunkPointer(1, 0, 1, &available), nullptr);
  EXPECT_EQ(empty.GetPointer(0, 1, &available), nullptr);
  EXPECT_EQ(available, 0u);
  EXPECT_EQ(empty.GetSize(), 0u);
  char byte;
  EXPECT_EQ(empty.Read(0, 1, &byte, 1), 0u);
}

}  // namespace
}  // namespace QDMX
