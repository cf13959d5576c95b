#include "profiler/recording/stream_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"

ZVT_DECLARE_DFINT(MicroProfilerStreamPayloadInitialPoolMB)
ZVT_DECLARE_DFINT(MicroProfilerStreamPayloadRetainedPoolLimitMB)
ZVT_DECLARE_DFINT(MicroProfilerStreamPayloadHardPoolLimitMB)
ZVT_DECLARE_DFINT(MicroProfilerStreamPayloadOutstandingFrameLimit)
ZVT_DECLARE_DFINT(MicroProfilerStreamPayloadWaitTimeoutMs)

namespace ZVT::Profiler::Recording {
namespace {

using Clock = std::chrono::steady_clock;
using FLog::testing::ScopedInt;

constexpr uint64_t kBlock = kStreamBlockBytes;
constexpr uint64_t kMiB = 1u << 20;

MicroProfileStreamPoolConfig smallConfig(uint32_t initialBlocks, uint32_t retainedBlocks,
                                         uint32_t hardBlocks, uint32_t outstanding,
                                         uint32_t waitMs) {
  return {initialBlocks * kBlock, retainedBlocks * kBlock, hardBlocks * kBlock, outstanding,
          waitMs};
}

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(StreamPool, BlocksRoundUpAndSaturate) {
  struct Case {
    uint64_t bytes;
    uint32_t blocks;
  } cases[] = {{0, 0},
               {1, 1},
               {kBlock, 1},
               {kBlock + 1, 2},
               {32 * kMiB, 512},
               {0xFFFFFFFFull * kBlock, 0xFFFFFFFFu},
               {0xFFFFFFFFull * kBlock + 1, 0xFFFFFFFFu},
               {UINT64_MAX, 0xFFFFFFFFu}};
  for (const Case& c : cases) EXPECT_EQ(MicroProfileStreamBlocksFor(c.bytes), c.blocks) << c.bytes;
}

TEST(StreamPool, ConfigFromFlags) {
  Flag::setFlagsLoaded();
  struct Case {
    int32_t initialMb, retainedMb, hardMb, outstanding, waitMs;
    MicroProfileStreamPoolConfig expected;
  } cases[] = {
      {0, 0, 0, 0, 0, {4 * kMiB, 32 * kMiB, 64 * kMiB, 512, 100}},
      {8, 16, 128, 64, 250, {8 * kMiB, 16 * kMiB, 128 * kMiB, 64, 250}},
      // Capped at 1 GiB each.
      {5000, 5000, 5000, 0, 0, {1024 * kMiB, 1024 * kMiB, 1024 * kMiB, 512, 100}},
      // Negative values keep the defaults.
      {-1, -7, -1, -3, -100, {4 * kMiB, 32 * kMiB, 64 * kMiB, 512, 100}},
      // The retained limit is raised to the initial bytes, the hard limit to
      // the retained limit.
      {48, 0, 0, 0, 0, {48 * kMiB, 48 * kMiB, 64 * kMiB, 512, 100}},
      {0, 100, 2, 0, 0, {4 * kMiB, 100 * kMiB, 100 * kMiB, 512, 100}},
  };
  for (const Case& c : cases) {
    ScopedInt a(DFInt::MicroProfilerStreamPayloadInitialPoolMB, c.initialMb);
    ScopedInt b(DFInt::MicroProfilerStreamPayloadRetainedPoolLimitMB, c.retainedMb);
    ScopedInt d(DFInt::MicroProfilerStreamPayloadHardPoolLimitMB, c.hardMb);
    ScopedInt e(DFInt::MicroProfilerStreamPayloadOutstandingFrameLimit, c.outstanding);
    ScopedInt f(DFInt::MicroProfilerStreamPayloadWaitTimeoutMs, c.waitMs);
    const MicroProfileStreamPoolConfig got = MicroProfileStreamComputePoolConfig();
    EXPECT_EQ(got.initialBytes, c.expected.initialBytes) << c.initialMb;
    EXPECT_EQ(got.retainedLimitBytes, c.expected.retainedLimitBytes) << c.retainedMb;
    EXPECT_EQ(got.hardLimitBytes, c.expected.hardLimitBytes) << c.hardMb;
    EXPECT_EQ(got.outstandingPayloadLimit, c.expected.outstandingPayloadLimit);
    EXPECT_EQ(got.waitTimeoutMs, c.expected.waitTimeoutMs);
  }
}

// What a reservation may take: the retained limit outside a synchronous
// phase, the hard limit inside one, with the default limits.
TEST(StreamPool, ReservationLimitsWithTheDefaults) {
  struct Case {
    bool synchronous;
    uint64_t bytes;
    bool granted;
  } cases[] = {
      {false, 0, true},
      {false, 32 * kMiB, true},
      {false, 32 * kMiB + 1, false},
      {true, 32 * kMiB + 1, true},
      {true, 64 * kMiB, true},
      {true, 64 * kMiB + 1, false},
  };
  for (const Case& c : cases) {
    std::atomic<uint32_t> memory{0};
    MicroProfileStreamPayloadPool pool(&memory);
    ASSERT_TRUE(pool.initialise(MicroProfileStreamPoolConfig{}));
    EXPECT_EQ(memory.load(), 4 * kMiB);
    if (c.synchronous) pool.enterSynchronousPhase();
    MicroProfileStreamPayloadBlocks payload;
    // An over-limit frame fails at once, not after the time-out.
    const auto start = Clock::now();
    EXPECT_EQ(pool.reserve(c.bytes, payload, 5000), c.granted) << c.bytes;
    EXPECT_LT(millisSince(start), 2000);
    const MicroProfileStreamPoolFigures f = pool.figures();
    EXPECT_EQ(payload.blockCount, c.granted ? MicroProfileStreamBlocksFor(c.bytes) : 0u);
    EXPECT_EQ(f.outstandingPayloads, c.granted ? 1u : 0u);
    EXPECT_LE(f.allocatedBytes, c.synchronous ? 64 * kMiB : 32 * kMiB);
    EXPECT_EQ(memory.load(), f.allocatedBytes);
    payload.release();
    if (c.synchronous) pool.leaveSynchronousPhase();
    // Transient blocks are gone once the phase ended and the payload is back.
    EXPECT_EQ(pool.figures().transientBlocks, 0u);
    EXPECT_LE(pool.figures().allocatedBytes, 32 * kMiB);
    pool.reset();
    EXPECT_EQ(memory.load(), 0u);
  }
}

TEST(StreamPool, ZeroBytesTakeNoBlockButCountAPayload) {
  std::atomic<uint32_t> memory{0};
  MicroProfileStreamPayloadPool pool(&memory);
  ASSERT_TRUE(pool.initialise(smallConfig(1, 1, 1, 2, 0)));
  MicroProfileStreamPayloadBlocks a, b, c;
  EXPECT_TRUE(pool.reserve(0, a, 0));
  EXPECT_EQ(a.blockCount, 0u);
  EXPECT_EQ(pool.figures().freeRetained, 1u);
  EXPECT_TRUE(pool.reserve(0, b, 0));
  EXPECT_FALSE(pool.reserve(0, c, 0));  // two in flight already
  EXPECT_EQ(pool.figures().outstandingPayloads, 2u);
  a.release();
  EXPECT_TRUE(pool.reserve(0, c, 0));
}

TEST(StreamPool, AppendCopiesAcrossBlocksAndStaysInsideTheReservation) {
  std::atomic<uint32_t> memory{0};
  MicroProfileStreamPayloadPool pool(&memory);
  ASSERT_TRUE(pool.initialise(smallConfig(4, 4, 4, 4, 0)));
  MicroProfileStreamPayloadBlocks payload;
  ASSERT_TRUE(pool.reserve(3 * kBlock, payload, 0));

  std::vector<uint8_t> data(3 * kBlock);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
  // Pieces of 10, 65,530 (crossing the first boundary), 65,536 (ending on
  // the second boundary) and the rest (starting a fresh block).
  const uint64_t sizes[] = {10, kBlock - 4, kBlock, 3 * kBlock - 10 - (kBlock - 4) - kBlock};
  uint64_t offset = 0;
  for (uint64_t size : sizes) {
    const MicroProfileStreamAppendResult r = pool.append(payload, data.data() + offset, size);
    ASSERT_NE(r.block, nullptr);
    ASSERT_EQ(r.length, size);
    ASSERT_LT(r.offset, kBlock);
    // Walk the pieces as the record encoder does.
    const MicroProfileStreamBlock* block = r.block;
    uint64_t done = 0;
    uint32_t at = r.offset;
    while (done < size) {
      const uint64_t n = std::min<uint64_t>(size - done, kBlock - at);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(std::memcmp(block->base + at, data.data() + offset + done, n), 0);
      done += n;
      block = block->next;
      at = 0;
    }
    offset += size;
  }
  EXPECT_EQ(payload.bytesWritten, 3 * kBlock);
  EXPECT_EQ(pool.append(payload, data.data(), 1).block, nullptr);
  EXPECT_EQ(payload.bytesWritten, 3 * kBlock);
}

// A writer that stalls: the frame step's reservations end at their bound,
// and neither the mapped bytes nor the payloads in flight pass the limits.
TEST(StreamPool, StalledWriterKeepsEveryBound) {
  std::atomic<uint32_t> memory{0};
  MicroProfileStreamPayloadPool pool(&memory);
  // 2 initial blocks, 6 retained, 12 hard, 5 payloads, 100 ms.
  ASSERT_TRUE(pool.initialise(smallConfig(2, 6, 12, 5, 100)));

  std::vector<MicroProfileStreamPayloadBlocks> inFlight(8);
  // Each frame wants 2 blocks: three fill the retained pool.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.reserve(2 * kBlock, inFlight[i], -1));
  EXPECT_EQ(pool.figures().allocatedBytes, 6 * kBlock);

  // Out of blocks: waits the pool's 100 ms, then fails.
  auto start = Clock::now();
  EXPECT_FALSE(pool.reserve(2 * kBlock, inFlight[3], -1));
  int64_t waited = millisSince(start);
  EXPECT_GE(waited, 95);
  EXPECT_LT(waited, 1500);

  // Small frames still fit until the payload limit, and then wait too.
  ASSERT_TRUE(pool.reserve(0, inFlight[3], 0));
  ASSERT_TRUE(pool.reserve(0, inFlight[4], 0));
  start = Clock::now();
  EXPECT_FALSE(pool.reserve(0, inFlight[5], 40));
  waited = millisSince(start);
  EXPECT_GE(waited, 35);
  EXPECT_LT(waited, 1500);

  MicroProfileStreamPoolFigures f = pool.figures();
  EXPECT_EQ(f.outstandingPayloads, 5u);
  EXPECT_EQ(f.allocatedBytes, 6 * kBlock);
  EXPECT_EQ(f.retainedLimitBytes, 6 * kBlock);
  EXPECT_EQ(f.hardLimitBytes, 12 * kBlock);
  EXPECT_EQ(memory.load(), 6 * kBlock);

  // The writer comes back after 50 ms with one payload: the waiting frame
  // gets its blocks then, before its 5 s bound.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    inFlight[0].release();
  });
  start = Clock::now();
  EXPECT_TRUE(pool.reserve(2 * kBlock, inFlight[5], 5000));
  waited = millisSince(start);
  writer.join();
  EXPECT_GE(waited, 40);
  EXPECT_LT(waited, 4000);
  f = pool.figures();
  EXPECT_EQ(f.outstandingPayloads, 5u);
  EXPECT_EQ(f.allocatedBytes, 6 * kBlock);
}

// Frames from one thread, a writer that gives back slowly on another: at
// every step the pool holds its limits, and no reservation waits past the
// time-out.
TEST(StreamPool, SlowWriterUnderLoad) {
  std::atomic<uint32_t> memory{0};
  MicroProfileStreamPayloadPool pool(&memory);
  const auto config = smallConfig(1, 4, 8, 3, 20);
  ASSERT_TRUE(pool.initialise(config));

  TVQ::Mutex queueLock;
  std::vector<MicroProfileStreamPayloadBlocks> queue;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      MicroProfileStreamPayloadBlocks p;
      queueLock.lock();
      if (!queue.empty()) {
        p = std::move(queue.front());
        queue.erase(queue.begin());
      }
      queueLock.unlock();
    }
  });
  int granted = 0, refused = 0;
  int64_t longest = 0;
  for (int frame = 0; frame < 150; ++frame) {
    MicroProfileStreamPayloadBlocks p;
    const auto start = Clock::now();
    const bool ok = pool.reserve((frame % 3 + 1) * kBlock - 7, p, -1);
    longest = std::max(longest, millisSince(start));
    const MicroProfileStreamPoolFigures f = pool.figures();
    EXPECT_LE(f.allocatedBytes, 4 * kBlock);
    EXPECT_LE(f.outstandingPayloads, 3u);
    EXPECT_EQ(memory.load(), f.allocatedBytes);
    if (!ok) {
      ++refused;
      continue;
    }
    ++granted;
    queueLock.lock();
    queue.push_back(std::move(p));
    queueLock.unlock();
  }
  done.store(true);
  writer.join();
  queue.clear();
  EXPECT_GT(granted, 0);
  EXPECT_LT(longest, 1000);
  EXPECT_EQ(pool.figures().outstandingPayloads, 0u);
  (void)refused;
}

TEST(StreamPool, CloseEndsAWaitAtOnce) {
  std::atomic<uint32_t> memory{0};
  MicroProfileStreamPayloadPool pool(&memory);
  ASSERT_TRUE(pool.initialise(smallConfig(1, 1, 1, 1, 100)));
  MicroProfileStreamPayloadBlocks held, waiting;
  ASSERT_TRUE(pool.reserve(1, held, 0));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pool.close();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(pool.reserve(1, waiting, 10'000));
  const int64_t waited = millisSince(start);
  stopper.join();
  EXPECT_LT(waited, 5000);
  // Closed: nothing more is handed out, and blocks still come back.
  EXPECT_FALSE(pool.reserve(0, waiting, 0));
  held.release();
  EXPECT_EQ(pool.figures().outstandingPayloads, 0u);
}

TEST(StreamPool, ReconfigureWakesAWaiterWithNewRoom) {
  std::atomic<uint32_t> memory{0};
  MicroProfileStreamPayloadPool pool(&memory);
  ASSERT_TRUE(pool.initialise(smallConfig(1, 1, 1, 1, 100)));
  MicroProfileStreamPayloadBlocks held, waiting;
  ASSERT_TRUE(pool.reserve(kBlock, held, 0));
  std::thread changer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pool.reconfigure(smallConfig(1, 2, 2, 2, 100));
  });
  EXPECT_TRUE(pool.reserve(kBlock, waiting, 5000));
  changer.join();
  EXPECT_EQ(pool.figures().allocatedBytes, 2 * kBlock);
  // Shrinking never goes below what is mapped.
  pool.reconfigure(smallConfig(1, 1, 1, 1, 100));
  EXPECT_EQ(pool.figures().retainedLimitBytes, 2 * kBlock);
  EXPECT_EQ(pool.figures().hardLimitBytes, 2 * kBlock);
}

TEST(StreamPool, TransientBlocksLiveOnlyWhileHeld) {
  std::atomic<uint32_t> memory{0};
  MicroProfileStreamPayloadPool pool(&memory);
  ASSERT_TRUE(pool.initialise(smallConfig(2, 2, 6, 4, 0)));
  pool.enterSynchronousPhase();
  MicroProfileStreamPayloadBlocks big;
  ASSERT_TRUE(pool.reserve(5 * kBlock, big, 0));
  EXPECT_EQ(big.transientCount, 3u);
  // Retained blocks come first in the chain.
  const MicroProfileStreamBlock* b = big.first;
  for (int i = 0; i < 5; ++i, b = b->next) EXPECT_EQ(b->transient, i < 2 ? 0 : 1) << i;
  EXPECT_EQ(pool.figures().allocatedBytes, 5 * kBlock);
  EXPECT_EQ(memory.load(), 5 * kBlock);
  pool.leaveSynchronousPhase();
  // Still held by the payload.
  EXPECT_EQ(pool.figures().transientBlocks, 3u);
  big.release();
  EXPECT_EQ(pool.figures().transientBlocks, 0u);
  EXPECT_EQ(pool.figures().allocatedBytes, 2 * kBlock);
  EXPECT_EQ(memory.load(), 2 * kBlock);
}

TEST(StreamPool, MovingAPayloadGivesTheOldBlocksBackFirst) {
  std::atomic<uint32_t> memory{0};
  MicroProfileStreamPayloadPool pool(&memory);
  ASSERT_TRUE(pool.initialise(smallConfig(2, 2, 2, 4, 0)));
  MicroProfileStreamPayloadBlocks a, b;
  ASSERT_TRUE(pool.reserve(kBlock, a, 0));
  ASSERT_TRUE(pool.reserve(kBlock, b, 0));
  a = std::move(b);
  EXPECT_FALSE(b.holdsReservation());
  EXPECT_EQ(pool.figures().outstandingPayloads, 1u);
  EXPECT_EQ(pool.figures().freeRetained, 1u);
  // Reserving into a payload that holds blocks gives them back as well.
  ASSERT_TRUE(pool.reserve(2 * kBlock, a, 0));
  EXPECT_EQ(pool.figures().outstandingPayloads, 1u);
}

// A reset while a payload still holds blocks unmaps them; the payload's
// later release must not touch the dropped descriptors.
TEST(StreamPool, ResetWithPayloadsInFlight) {
  std::atomic<uint32_t> memory{0};
  MicroProfileStreamPayloadPool pool(&memory);
  ASSERT_TRUE(pool.initialise(smallConfig(2, 2, 2, 4, 0)));
  MicroProfileStreamPayloadBlocks held;
  ASSERT_TRUE(pool.reserve(2 * kBlock, held, 0));
  pool.reset();
  EXPECT_EQ(memory.load(), 0u);
  EXPECT_EQ(pool.append(held, "x", 1).block, nullptr);
  held.release();
  ASSERT_TRUE(pool.initialise(smallConfig(1, 1, 1, 1, 0)));
  EXPECT_EQ(pool.figures().outstandingPayloads, 0u);
  EXPECT_EQ(pool.figures().freeRetained, 1u);
}

}  // namespace
}  // namespace ZVT::Profiler::Recording
