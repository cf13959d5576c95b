/*
 * Checks how data contexts hand out bytes from memory, a file or a host's callbacks, together with
 * the lock levels that keep a returned pointer usable and the map that finds values by chunk id.
 * The lock tests come first, because the file tests build on them: a level taken on a context, or
 * on a container above it, gives one pointer request its own scratch buffer, and further requests
 * share buffer 0. Bounds tables then drive each kind of source with offsets at, past and far
 * beyond its end. Host callbacks and map lookups are counted, so that a test can tell a refusal or
 * a shortcut from a call that was really made.
 */
#include "profiler/capture/data_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/files/file_open.h"
#include "platform/files/temp_folder_test_util.h"

namespace QDMX {
namespace {

// Bytes 0, 1, 2, ... (mod 251, so that no two nearby offsets hold the same
// byte by accident of a power of two).
std::string patternBytes(size_t size) {
  std::string bytes(size, '\0');
  // Offset 256 holds 5 and offset 65536 holds 25, so a read that lands a whole page or stream
  // buffer away from its place fails the comparison, which a pattern repeating every 256 bytes
  // would let pass.
  for (size_t i = 0; i < size; ++i) bytes[i] = char(i % 251);
  return bytes;
}

// The assertion returns from this helper alone, so the calling test runs on after a failure here.
// The stream closes on return, which puts the bytes in the file before the caller opens a context
// on it.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A lockable that records its hooks, standing for a container stacked on a
// context (or for a context at the bottom).
class RecordingLockable : public ILockable {
 public:
  // The event list is borrowed and must outlive the lockable. Two lockables given the same list
  // write into one sequence, which is how the tests see the order between a parent and its child.
  explicit RecordingLockable(std::vector<std::string>* events, const char* name,
                             ILockable* parent = nullptr)
      : events_(events), name_(name) {
    SetParent(parent);
  }
  // The depth is read inside the hook, so the text also shows when the count changes: the first
  // level gives "lock 1", meaning that it is already counted when the hook runs.
  void Lock() override { events_->push_back(name_ + " lock " + std::to_string(GetLockDepth())); }
  void Unlock() override {
    events_->push_back(name_ + " unlock " + std::to_string(GetLockDepth()));
  }

 private:
  std::vector<std::string>* events_;
  std::string name_;
};

// A container-like lockable over a data context.
class Stacked : public ILockable {
 public:
  // Overrides no hook: what the tests need from it is just the parent link, through which a level
  // taken here reaches the context.
  explicit Stacked(ILockable* parent) { SetParent(parent); }
};

// Fills the eight levels, then empties them again, trying one call too many at each end. The
// refused calls must leave both the depth and the event list alone.
TEST(LockableTest, LevelsNestEightDeepAndTheNinthIsRefused) {
  std::vector<std::string> events;
  RecordingLockable lockable(&events, "a");
  EXPECT_FALSE(lockable.ReleaseLock());
  for (uint32_t i = 1; i <= 8; ++i) {
    ASSERT_TRUE(lockable.AcquireLock()) << i;
    EXPECT_EQ(lockable.GetLockDepth(), i);
    EXPECT_TRUE(lockable.IsLockFresh());
  }
  // A refusal runs no hook: the list still has eight entries, and the depth stays at 8 so that
  // eight releases balance it.
  EXPECT_FALSE(lockable.AcquireLock());
  EXPECT_EQ(lockable.GetLockDepth(), 8u);
  EXPECT_EQ(events.size(), 8u);
  // The unsigned counter ends the loop at 0, since 0 >= 1 is false, and is not decremented below
  // it.
  for (uint32_t i = 8; i >= 1; --i) ASSERT_TRUE(lockable.ReleaseLock()) << i;
  EXPECT_FALSE(lockable.ReleaseLock());
  EXPECT_EQ(lockable.GetLockDepth(), 0u);
  // Unlock runs while the depth still names the level given back.
  EXPECT_EQ(events[8], "a unlock 8");
  // This also covers the refused release above: had it run the hook at depth 0, the last entry
  // would be a different one.
  EXPECT_EQ(events.back(), "a unlock 1");
}

// Both lockables write to one list, so its four entries prove the nesting: the child's hooks run
// while its parent holds the level.
TEST(LockableTest, ALevelOnAChildIsTakenOnItsParentFirstAndGivenBackAfterIt) {
  std::vector<std::string> events;
  RecordingLockable parent(&events, "context");
  RecordingLockable child(&events, "container", &parent);
  ASSERT_TRUE(child.AcquireLock());
  EXPECT_EQ(parent.GetLockDepth(), 1u);
  EXPECT_TRUE(parent.IsLockFresh());
  ASSERT_TRUE(child.ReleaseLock());
  EXPECT_EQ(parent.GetLockDepth(), 0u);
  // With no level held there is nothing fresh, even though the level just given back was never
  // spent on a pointer request.
  EXPECT_FALSE(parent.IsLockFresh());
  EXPECT_EQ(events, (std::vector<std::string>{"context lock 1", "container lock 1",
                                              "container unlock 1", "context unlock 1"}));
}

TEST(LockableTest, AChildIsRefusedALevelItsParentCannotTake) {
  // A release of the child gives a level back on the parent too: granting
  // the child a level the parent did not take would later take one of the
  // parent's own holders' levels away.
  std::vector<std::string> events;
  RecordingLockable parent(&events, "context");
  RecordingLockable child(&events, "container", &parent);
  // Uses up the parent's levels directly, so that the child has room left and the parent is what
  // stands in the way.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(parent.AcquireLock());
  // Drops the eight lock entries, so that the check for an empty list below speaks for the refused
  // call alone.
  events.clear();
  EXPECT_FALSE(child.AcquireLock());
  EXPECT_EQ(child.GetLockDepth(), 0u);
  EXPECT_EQ(parent.GetLockDepth(), 8u);
  EXPECT_TRUE(events.empty());
  // A child release walks up only while levels are held.
  ASSERT_TRUE(parent.ReleaseLock());
  // The parent goes from 7 to 8 with the child's level and back to 7 with its release, so its own
  // seven levels are untouched.
  ASSERT_TRUE(child.AcquireLock());
  EXPECT_EQ(parent.GetLockDepth(), 8u);
  ASSERT_TRUE(child.ReleaseLock());
  EXPECT_EQ(parent.GetLockDepth(), 7u);
}

// Follows one fresh level through a transient read, an ordinary request and a second level.
// BeginPointerRequest returns the buffer slot to use: the level's number when the level is fresh,
// and 0 otherwise.
TEST(LockableTest, TransientReadsCountUpTheChainAndLeaveTheFreshLevelUnspent) {
  std::vector<std::string> events;
  RecordingLockable parent(&events, "context");
  RecordingLockable child(&events, "container", &parent);
  ASSERT_TRUE(child.AcquireLock());
  EXPECT_EQ(child.CurrentBufferSlot(), 1u);
  child.BeginTransientRead();
  EXPECT_EQ(parent.GetTransientCount(), 1u);
  EXPECT_EQ(child.GetTransientCount(), 1u);
  // The parent's level is fresh, yet the answer is slot 0, because the transient read begun on the
  // child is counted here as well.
  EXPECT_EQ(parent.BeginPointerRequest(), 0u);
  EXPECT_TRUE(parent.IsLockFresh());
  EXPECT_TRUE(child.IsLockFresh());
  child.EndTransientRead();
  EXPECT_EQ(parent.GetTransientCount(), 0u);
  EXPECT_EQ(child.GetTransientCount(), 0u);
  // Ending one more than was begun changes nothing.
  child.EndTransientRead();
  // The count is unsigned, so going one below 0 would wrap to a huge value and make later requests
  // look transient; it has to stop at 0.
  EXPECT_EQ(parent.GetTransientCount(), 0u);
  // The first request after the transient read gets slot 1 and spends the level, so the same call
  // repeated below gets slot 0.
  EXPECT_EQ(parent.BeginPointerRequest(), 1u);
  EXPECT_FALSE(parent.IsLockFresh());
  EXPECT_EQ(parent.BeginPointerRequest(), 0u);
  // A request on the child spends the levels all the way up.
  ASSERT_TRUE(child.AcquireLock());
  EXPECT_EQ(child.BeginPointerRequest(), 2u);
  EXPECT_FALSE(child.IsLockFresh());
  EXPECT_FALSE(parent.IsLockFresh());
}

TEST(LockableTest, ScopedHelpersPairTheirCalls) {
  std::vector<std::string> events;
  RecordingLockable lockable(&events, "a");
  {
    // The helpers are destroyed in reverse order, so the transient read ends before the level is
    // given back. Both counts must be 0 after the block.
    ScopedLockLevel level(lockable);
    EXPECT_TRUE(level.Held());
    ScopedTransientRead read(lockable);
    EXPECT_EQ(lockable.GetTransientCount(), 1u);
    EXPECT_EQ(lockable.GetLockDepth(), 1u);
  }
  EXPECT_EQ(lockable.GetTransientCount(), 0u);
  EXPECT_EQ(lockable.GetLockDepth(), 0u);
}

TEST(SingleBufferContextTest, PointersAndCopiesStayInsideTheBuffer) {
  const std::string bytes = patternBytes(100);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // The context hands out addresses inside this very buffer, as the comparison with data + offset
  // shows, so the string has to outlive it.
  DataContextSingleBuffer context(data, bytes.size());
  struct Case {
    uint64_t offset;
    uint32_t len;
    bool ok;
    uint32_t available;
  };
  // The end itself is a valid place for an empty request (100+0), but one past it is not. 90+11
  // reaches 101 and is refused. A granted request reports what is left from its offset, not its
  // length: 10+5 gives 90. UINT64_MAX+1 wraps to 0 in 64 bits, so a bounds check on the plain sum
  // would let it through.
  const Case cases[] = {
      {100, 0, true, 0},         {90, 11, false, 0},
      {10, 5, true, 90},         {0, 100, true, 100},
      {101, 0, false, 0},        {99, 1, true, 1},
      {UINT64_MAX, 1, false, 0}, {uint64_t(1) << 63, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.len);
    // Starts at a value no case expects, so a call that leaves the output unset is caught, on
    // refusals too.
    uint32_t available = 12345;
    const uint8_t* p = context.GetPointer(c.offset, c.len, &available);
    EXPECT_EQ(available, c.available);
    EXPECT_EQ(p, c.ok ? data + c.offset : nullptr);
    // The extra byte keeps the vector from being empty when the length is 0, and the capacity
    // always suffices, so a refused copy is refused for its range.
    std::vector<uint8_t> copy(c.len + 1, 0xEE);
    EXPECT_EQ(context.Read(c.offset, c.len, copy.data(), uint32_t(copy.size())), c.ok ? c.len : 0u);
    if (c.ok && c.len != 0) {
      EXPECT_EQ(std::memcmp(copy.data(), data + c.offset, c.len), 0);
    }
  }
  uint8_t small[4];
  // Here the range is fine and the destination is at fault: 5 bytes do not fit in 4, and nothing
  // is cut to size. A null destination is refused likewise.
  EXPECT_EQ(context.Read(0, 5, small, sizeof(small)), 0u);
  EXPECT_EQ(context.Read(0, 4, nullptr, 4), 0u);
  EXPECT_EQ(context.GetSize(), 100u);
  EXPECT_TRUE(context.HasStablePointers());
  EXPECT_TRUE(context.HasStableHeaderPointers());
  EXPECT_FALSE(context.PrefersChunkReads());
  EXPECT_TRUE(context.HasCheapRandomAccess());
  // Chunk reads keep the defaults.
  uint32_t available = 7;
  EXPECT_EQ(context.GetChunkPointer(1, 0, 1, &available), nullptr);
  EXPECT_EQ(available, 0u);
  EXPECT_EQ(context.ReadChunk(1, 0, 1, small, 4), 0u);

  // A context with no buffer has size 0 and gives null even for an empty request at offset 0.
  DataContextSingleBuffer empty;
  EXPECT_EQ(empty.GetPointer(0, 0, &available), nullptr);
  EXPECT_EQ(empty.GetSize(), 0u);
}

class FileContextTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the file names used in one test cannot meet
  // those of another.
  ZVT::test::TempFolder folder_{"zvt-qdmx-context"};
};

TEST_F(FileContextTest, ReadsStayInsideTheFileAndAShrunkFileGivesAShortCount) {
  const std::string path = folder_.child("ten");
  writeBytes(path, "0123456789");
  DataContextFile context;
  EXPECT_EQ(context.GetSize(), 0u);
  EXPECT_FALSE(context.IsOpen());
  EXPECT_EQ(context.GetLockDepth(), 0u);
  // The scratch buffers do not exist until a request needs them.
  for (uint32_t slot = 0; slot < ILockable::kBufferSlots; ++slot)
    EXPECT_EQ(context.ScratchData(slot), nullptr);
  char buffer[16] = {};
  EXPECT_EQ(context.Read(0, 1, buffer, sizeof(buffer)), 0u);  // no file yet
  ASSERT_TRUE(context.Open(path));
  EXPECT_EQ(context.GetSize(), 10u);
  // A length past the file is refused before any buffer grows for it.
  uint32_t refused = 1;
  EXPECT_EQ(context.GetPointer(0, UINT32_MAX, &refused), nullptr);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(context.ScratchData(0), nullptr);
  struct Case {
    uint64_t offset;
    uint32_t len;
    uint32_t capacity;
    uint32_t result;
  };
  // 7+4 is 11, past the ten bytes, and gives 0 rather than the 3 bytes that are there. 0+4 with
  // room for 3 fails on capacity alone. UINT64_MAX-1+4 wraps to 2, which a check on the sum would
  // take for a valid end.
  const Case cases[] = {
      {6, 4, 16, 4},
      {7, 4, 16, 0},
      {0, 10, 16, 10},
      {10, 1, 16, 0},
      {0, 4, 3, 0},
      {uint64_t(1) << 63, 0, 16, 0},
      {UINT64_MAX - 1, 4, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.len);
    // Marks the buffer, so that a refused read can be seen to have left it alone.
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(context.Read(c.offset, c.len, buffer, c.capacity), c.result);
    if (c.result != 0) {
      EXPECT_EQ(std::string(buffer, c.len), std::string("0123456789").substr(c.offset, c.len));
    } else {
      EXPECT_EQ(buffer[0], '#');  // nothing written
    }
  }
  EXPECT_EQ(context.Read(0, 4, nullptr, 4), 0u);

  // The file shrinks on disk under the open context.
  std::filesystem::resize_file(path, 8);
  // The context still believes in 10 bytes, so 6+4 passes its bounds check and the file then ends
  // at 8, leaving 2 bytes. Read reports that short count, while GetPointer below gives null, since
  // its caller expects the full length.
  EXPECT_EQ(context.Read(6, 4, buffer, sizeof(buffer)), 2u);
  uint32_t available = 99;
  EXPECT_EQ(context.GetPointer(6, 4, &available), nullptr);
  EXPECT_EQ(available, 0u);

  EXPECT_FALSE(context.HasStablePointers());
  EXPECT_FALSE(context.HasStableHeaderPointers());
  EXPECT_FALSE(context.PrefersChunkReads());
  EXPECT_FALSE(context.HasCheapRandomAccess());
}

// Compares 2000 reads against the bytes in memory. The walk is computed, not random, so a failure
// at some step comes back at the same step on the next run.
TEST_F(FileContextTest, ReadsInAnyOrderGiveTheFilesBytes) {
  // Forward steps inside what the stream buffered, jumps past it, steps
  // back and repeats, across the stream's 64 KiB buffer.
  const std::string path = folder_.child("walk");
  const std::string bytes = patternBytes(300000);
  writeBytes(path, bytes);
  DataContextFile context;
  ASSERT_TRUE(context.Open(path));
  uint64_t offset = 0;
  uint32_t step = 0;
  std::vector<uint8_t> buffer(70000);
  for (int i = 0; i < 2000; ++i) {
    // The largest product, 89999 * 7919, is about 713 million and fits 32 bits. The first steps
    // are 14729, which reads 10 bytes at offset 0, and 13680, which goes back to 0 and reads 13681
    // bytes.
    step = (step * 7919 + 104729) % 90000;
    // The length runs from 1 to 70000, the size of the buffer, so the long reads can exceed the 64
    // KiB that the stream holds at once.
    const uint32_t len = 1 + (step % 9 == 0 ? step % 70000 : step % 40);
    if (step % 5 == 0) {
      offset = offset > step ? offset - step : 0;  // backwards
    } else if (step % 5 != 4) {
      offset += step % 3000;  // a short hop forwards
    }                         // else: the same offset again
    // Starts over near the beginning when the read would cross the end. An offset below 1000 plus
    // at most 70000 bytes lies well inside the 300000, so the read below must succeed in full.
    if (offset + len > bytes.size()) offset = step % 1000;
    ASSERT_EQ(context.Read(offset, len, buffer.data(), uint32_t(buffer.size())), len) << i;
    ASSERT_EQ(std::memcmp(buffer.data(), bytes.data() + offset, len), 0) << i << " at " << offset;
    // Moves past what was read, so a step that leaves the offset alone continues exactly where the
    // last read ended.
    offset += len;
  }
}

TEST_F(FileContextTest, ARefreshSeesTheFileGrowAndItsRewrittenBytes) {
  const std::string path = folder_.child("growing");
  writeBytes(path, "0123456789abcdefghij");
  DataContextFile context;
  ASSERT_TRUE(context.Open(path));
  char buffer[32] = {};
  ASSERT_EQ(context.Read(0, 4, buffer, sizeof(buffer)), 4u);  // the stream read ahead
  {
    // Writes through a separate stream, as another writer of the file would, so the context learns
    // nothing of it by itself.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(10);
    file.write("ABCDEFGHIJKLMNOP", 16);  // rewrites 10..19 and appends 6
    ASSERT_TRUE(file.good());
  }
  // The six new bytes are on disk, but the context still goes by the 20 it found when opening.
  EXPECT_EQ(context.Read(20, 6, buffer, sizeof(buffer)), 0u);  // past the known size
  context.RefreshSize();
  EXPECT_EQ(context.GetSize(), 26u);
  // Offsets 8 and 9 keep their old bytes and 10 to 25 hold the new ones. Bytes read ahead before
  // the rewrite would show up here as "abcdefghij".
  ASSERT_EQ(context.Read(8, 18, buffer, sizeof(buffer)), 18u);
  EXPECT_EQ(std::string(buffer, 18), "89ABCDEFGHIJKLMNOP");
  DataContextFile closed;
  // Refreshing with no file open is allowed and leaves the size at 0.
  closed.RefreshSize();
  EXPECT_EQ(closed.GetSize(), 0u);
}

TEST_F(FileContextTest, OpenReplacesTheFileAndAMissingFileLeavesNoneOpen) {
  const std::string a = folder_.child("a");
  const std::string b = folder_.child("b");
  writeBytes(a, "aaaa");
  writeBytes(b, "bbbbbbbb");
  DataContextFile context;
  ASSERT_TRUE(context.Open(a));
  ASSERT_TRUE(context.Open(b));
  EXPECT_EQ(context.GetSize(), 8u);
  uint32_t available = 0;
  // The first file has 4 bytes, so a request at 4+4 can be met only from the second one.
  const uint8_t* p = context.GetPointer(4, 4, &available);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "bbbb");
  // A failed open does not fall back to the file that was open before: that one is gone, and reads
  // are refused.
  EXPECT_FALSE(context.Open(folder_.child("missing")));
  EXPECT_FALSE(context.IsOpen());
  EXPECT_EQ(context.GetSize(), 0u);
  EXPECT_EQ(context.GetPointer(0, 1, &available), nullptr);
}

TEST_F(FileContextTest, PositionsPastFourGiBAreReadIn64Bits) {
  // A sparse file of 5 GiB with a marker past the 4 GiB line.
  const std::string path = folder_.child("large");
  // This is 4294979641; cut to 32 bits it would be 12345, the offset that the last read of this
  // test looks at.
  const uint64_t marker = (uint64_t(4) << 30) + 12345;
  {
    std::ofstream out(path, std::ios::binary);
    out.seekp(std::streamoff(marker));
    out.write("MARK", 4);
    ASSERT_TRUE(out.good());
  }
  // Extends the file to its full length without writing the bytes between, so on a file system
  // with sparse files it takes little space.
  std::filesystem::resize_file(path, uint64_t(5) << 30);
  DataContextFile context;
  ASSERT_TRUE(context.Open(path));
  EXPECT_EQ(context.GetSize(), uint64_t(5) << 30);
  char buffer[4];
  ASSERT_EQ(context.Read(marker, 4, buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "MARK");
  // The same offset less 4 GiB holds zeros: nothing was cut to 32 bits.
  ASSERT_EQ(context.Read(marker - (uint64_t(4) << 30), 4, buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
}

// Adopting moves the open file from the stream into the context, which then closes it. The caller
// passes the size, and the context takes it as given.
TEST_F(FileContextTest, AdoptedStreamIsReadFromTheStartAndLeavesItsOwnerWithout) {
  const std::string path = folder_.child("stream");
  writeBytes(path, "streamed capture");
  FileStream stream;
  ASSERT_TRUE(stream.OpenForReading(path));
  stream.seekg(9);  // the writer's position does not matter
  DataContextFile context;
  FileStream closed;
  // A stream with no file open is refused, and the context can still adopt another one afterwards.
  EXPECT_FALSE(context.AdoptStream(closed, 5));
  ASSERT_TRUE(context.AdoptStream(stream, 8));
  EXPECT_FALSE(stream.is_open());
  EXPECT_TRUE(context.IsOpen());
  EXPECT_EQ(context.GetSize(), 8u);
  char buffer[16] = {};
  ASSERT_EQ(context.Read(0, 8, buffer, sizeof(buffer)), 8u);
  EXPECT_EQ(std::string(buffer, 8), "streamed");
  // The size given is the source's size, whatever lies beyond it.
  EXPECT_EQ(context.Read(8, 1, buffer, sizeof(buffer)), 0u);
}

TEST_F(FileContextTest, AStreamChangesItsBufferWithoutLosingBytesOrItsPlace) {
  const std::string path = folder_.child("rebuffered");
  const std::string bytes = patternBytes(3000);
  {
    FileStream stream;
    EXPECT_FALSE(stream.SetBufferSize(4096));  // nothing open
    EXPECT_EQ(stream.BufferSize(), 0u);
    // The open mode has to match the descriptor's access: the file is created for reading and
    // writing, hence in and out together.
    ASSERT_TRUE(stream.Attach(
        ZVT::platform::openOwnerOnly(path.c_str(), ZVT::platform::CreateMode::kTruncateReadWrite),
        std::ios_base::in | std::ios_base::out, 1 << 20));
    EXPECT_EQ(stream.BufferSize(), size_t{1} << 20);
    stream.write(bytes.data(), 1000);  // held in the large buffer
    // The first 1000 bytes are still in memory at this point. SetBufferSize writes them out before
    // it swaps buffers; otherwise they would be lost or land behind the 2000 that follow.
    ASSERT_TRUE(stream.SetBufferSize(256));
    EXPECT_EQ(stream.BufferSize(), 256u);
    // More than the 256 bytes of room, so FileStreamBuffer passes this write on to the library's
    // own path instead of copying it.
    stream.write(bytes.data() + 1000, 2000);
    // Closed by hand, because the destructor would flush as well but drop the result.
    ASSERT_TRUE(stream.close());
  }
  std::ifstream written(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), bytes);

  // A reader goes on from where it was, not from where its read-ahead was.
  FileStream reader;
  ASSERT_TRUE(reader.OpenForReading(path));
  std::string first(10, '\0');
  reader.read(first.data(), 10);
  // The old buffer has read ahead, so the descriptor stands further on than offset 10. The
  // duplicate shares that file position, which is why SetBufferSize first asks for the logical
  // position and then seeks the new buffer to it.
  ASSERT_TRUE(reader.SetBufferSize(128));
  std::string next(10, '\0');
  reader.read(next.data(), 10);
  EXPECT_EQ(first + next, bytes.substr(0, 20));
  EXPECT_TRUE(reader.good());
}

TEST_F(FileContextTest, AFreshLevelServesItsOwnBufferUntilItIsReleased) {
  const std::string path = folder_.child("levels");
  const std::string bytes = patternBytes(4096);
  writeBytes(path, bytes);
  DataContextFile context;
  ASSERT_TRUE(context.Open(path));
  Stacked container(&context);
  // Runs the same steps twice, with the level taken on the context itself and then through the
  // container, to show that the context serves both alike.
  for (ILockable* locked :
       {static_cast<ILockable*>(&context), static_cast<ILockable*>(&container)}) {
    SCOPED_TRACE(locked == &context ? "context locked" : "container locked");
    ASSERT_TRUE(locked->AcquireLock());
    EXPECT_EQ(context.GetLockDepth(), 1u);
    uint32_t available = 0;
    // The request spends the fresh level and so gets the buffer of slot 1. Unlike the memory
    // context, the count reported is the 64 bytes loaded, not the rest of the file.
    const uint8_t* first = context.GetPointer(100, 64, &available);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(available, 64u);
    EXPECT_EQ(first, context.ScratchData(1));
    // Without a new level the next requests share buffer 0.
    const uint8_t* second = context.GetPointer(2000, 64, &available);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second, context.ScratchData(0));
    // Reuses buffer 0, so the bytes behind the second pointer are no longer those of offset 2000.
    // A caller that needs two pointers at once has to take a level for each.
    const uint8_t* third = context.GetPointer(3000, 64, &available);
    EXPECT_EQ(third, context.ScratchData(0));
    EXPECT_EQ(std::memcmp(third, bytes.data() + 3000, 64), 0);
    // The first pointer still holds its bytes.
    EXPECT_EQ(std::memcmp(first, bytes.data() + 100, 64), 0);
    ASSERT_TRUE(locked->ReleaseLock());
    EXPECT_EQ(context.GetLockDepth(), 0u);
  }
}

TEST_F(FileContextTest, ARequestInsideATransientReadLeavesTheLevelForTheNextOne) {
  const std::string path = folder_.child("transient");
  const std::string bytes = patternBytes(1000);
  writeBytes(path, bytes);
  DataContextFile context;
  ASSERT_TRUE(context.Open(path));
  Stacked container(&context);
  ASSERT_TRUE(container.AcquireLock());
  // With two levels held, the fresh one is level 2, so the request after the transient read is
  // expected in slot 2.
  ASSERT_TRUE(container.AcquireLock());
  uint32_t available = 0;
  container.BeginTransientRead();
  const uint8_t* inside = context.GetPointer(10, 20, &available);
  container.EndTransientRead();
  EXPECT_EQ(inside, context.ScratchData(0));
  const uint8_t* outside = context.GetPointer(500, 20, &available);
  EXPECT_EQ(outside, context.ScratchData(2));
  EXPECT_EQ(std::memcmp(outside, bytes.data() + 500, 20), 0);
  container.ReleaseLock();
  container.ReleaseLock();
}

// A host source over a string, recording what it was asked.
struct HostSource {
  std::string bytes;
  int opens = 0;
  int closes = 0;
  int openResult = 1;
  // Raises the reported count alone; the bytes copied stay within the length asked for, so the
  // claim can be tested without overrunning the buffer.
  uint32_t extra = 0;                                // bytes claimed beyond what was asked
  std::vector<std::pair<uint32_t, uint64_t>> reads;  // chunk id, offset
  // Chunk id n is the string from offset 100 * n.

  static int open(void* user) {
    auto* self = static_cast<HostSource*>(user);
    ++self->opens;
    return self->openResult;
  }
  static void close(void* user) { ++static_cast<HostSource*>(user)->closes; }
  static uint64_t getSize(void* user) { return static_cast<HostSource*>(user)->bytes.size(); }
  static uint32_t read(void* user, void* dst, uint32_t chunkId, uint64_t offset, uint32_t len) {
    auto* self = static_cast<HostSource*>(user);
    self->reads.emplace_back(chunkId, offset);
    // Plain reads arrive with chunk id 0, which makes the offset absolute. Chunk 3 at offset 5
    // becomes 305.
    const uint64_t at = offset + uint64_t(chunkId) * 100;
    if (at > self->bytes.size()) return 0;
    // A start exactly at the end passes the check above and yields 0 bytes here; near the end the
    // copy is cut to what remains.
    const uint64_t n = std::min<uint64_t>(len, self->bytes.size() - at);
    std::memcpy(dst, self->bytes.data() + at, n);
    return uint32_t(n) + self->extra;
  }
  static ExternalIOCallbacks table(bool chunkReads) {
    ExternalIOCallbacks t;
    t.open = &HostSource::open;
    t.close = &HostSource::close;
    t.getSize = &HostSource::getSize;
    t.read = &HostSource::read;
    t.supportsChunkReads = chunkReads;
    return t;
  }
};

TEST(ExternalIOContextTest, OpensReadsAndClosesThroughTheHost) {
  HostSource host;
  host.bytes = patternBytes(1000);
  {
    DataContextExternalIO context;
    // The default table never opens.
    EXPECT_FALSE(context.Open(&host));
    EXPECT_FALSE(context.IsOpened());
    context.SetCallbacks(HostSource::table(true));
    ASSERT_TRUE(context.Open(&host));
    EXPECT_EQ(host.opens, 1);
    EXPECT_EQ(context.GetSize(), 1000u);
    EXPECT_TRUE(context.PrefersChunkReads());
    EXPECT_FALSE(context.HasCheapRandomAccess());

    char buffer[64];
    ASSERT_EQ(context.Read(990, 10, buffer, sizeof(buffer)), 10u);
    EXPECT_EQ(host.reads.back(), (std::pair<uint32_t, uint64_t>(0, 990)));
    EXPECT_EQ(std::memcmp(buffer, host.bytes.data() + 990, 10), 0);
    // Remembers how often the host was asked. The three reads that follow fail on range (991+10 is
    // 1001), on capacity (65 into 64) and on a sum that wraps.
    const size_t asked = host.reads.size();
    EXPECT_EQ(context.Read(991, 10, buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(context.Read(0, 65, buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(context.Read(UINT64_MAX, 1, buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(host.reads.size(), asked);  // refused before the host was asked

    // Chunk reads are resolved by the host.
    ASSERT_EQ(context.ReadChunk(3, 5, 10, buffer, sizeof(buffer)), 10u);
    EXPECT_EQ(host.reads.back(), (std::pair<uint32_t, uint64_t>(3, 5)));
    EXPECT_EQ(std::memcmp(buffer, host.bytes.data() + 305, 10), 0);
    uint32_t available = 0;
    const uint8_t* p = context.GetChunkPointer(2, 0, 30, &available);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(available, 30u);
    EXPECT_EQ(std::memcmp(p, host.bytes.data() + 200, 30), 0);

    // The source grows.
    host.bytes += "more";
    // The size is kept from the opening, so the four new bytes count only after RefreshSize asks
    // the host again.
    EXPECT_EQ(context.GetSize(), 1000u);
    context.RefreshSize();
    EXPECT_EQ(context.GetSize(), 1004u);
    p = context.GetPointer(1000, 4, &available);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "more");

    // A new table closes the opened source first.
    context.SetCallbacks(HostSource::table(false));
    EXPECT_EQ(host.closes, 1);
    EXPECT_FALSE(context.IsOpened());
    EXPECT_EQ(context.GetSize(), 0u);
    // Opened once more so that the destructor has a source to close, which brings the count of
    // closes from 1 to 2.
    ASSERT_TRUE(context.Open(&host));
  }
  // The destructor closes it.
  EXPECT_EQ(host.closes, 2);
}

TEST(ExternalIOContextTest, AHostThatClaimsTooMuchOrCannotResolveChunksReadsNothing) {
  HostSource host;
  host.bytes = patternBytes(200);
  DataContextExternalIO context;
  context.SetCallbacks(HostSource::table(false));
  ASSERT_TRUE(context.Open(&host));
  char buffer[32];
  uint32_t available = 5;
  // Without chunk support the request is refused, though the host's read function could work out
  // the position.
  EXPECT_EQ(context.ReadChunk(1, 0, 10, buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(context.GetChunkPointer(1, 0, 10, &available), nullptr);
  EXPECT_EQ(available, 0u);
  EXPECT_FALSE(context.PrefersChunkReads());
  host.extra = 1;  // claims len + 1
  // The host reports 11 bytes for a request of 10. Such a count cannot be true, so the whole read
  // gives 0, and GetPointer gives null for the same reason.
  EXPECT_EQ(context.Read(0, 10, buffer, sizeof(buffer)), 0u);
  available = 5;
  EXPECT_EQ(context.GetPointer(0, 10, &available), nullptr);
  EXPECT_EQ(available, 0u);
}

TEST(ExternalIOContextTest, OpenNeedsEveryCallbackAndTheHostsConsent) {
  HostSource host;
  host.bytes = "abc";
  // Removes one callback per round. The host's open count is still 0 after the loop, so a table
  // with a gap is refused before the host hears of it.
  for (int missing = 0; missing < 4; ++missing) {
    ExternalIOCallbacks table = HostSource::table(false);
    if (missing == 0) table.open = nullptr;
    if (missing == 1) table.close = nullptr;
    if (missing == 2) table.getSize = nullptr;
    if (missing == 3) table.read = nullptr;
    DataContextExternalIO context;
    context.SetCallbacks(table);
    EXPECT_FALSE(context.Open(&host)) << missing;
  }
  EXPECT_EQ(host.opens, 0);
  host.openResult = 0;
  DataContextExternalIO context;
  context.SetCallbacks(HostSource::table(false));
  EXPECT_FALSE(context.Open(&host));
  // This time the host was asked and said no, and the context stays closed, so the read below gets
  // nothing.
  EXPECT_EQ(host.opens, 1);
  char buffer[4];
  EXPECT_EQ(context.Read(0, 1, buffer, 4), 0u);
  ExternalIOCallbacks defaults;
  InitDefaultExternalIOCallbacks(defaults);
  // The default callbacks can be called directly and take a null user pointer, as they report
  // failure or 0 without a source.
  EXPECT_EQ(defaults.open(nullptr), 0);
  EXPECT_EQ(defaults.getSize(nullptr), 0u);
  EXPECT_EQ(defaults.read(nullptr, buffer, 0, 0, 4), 0u);
  EXPECT_FALSE(defaults.supportsChunkReads);
}

// Counts the hash map's lookups, to show which ones the dense table answers.
struct CountingChunkIdHash {
  // Static, because the map owns its hash object and the test cannot reach it. The count is shared
  // by each map with this hash, so it is set to 0 before the lookups of interest.
  static inline int calls = 0;
  size_t operator()(uint32_t id) const noexcept {
    ++calls;
    return id;
  }
};

// The dense table starts at the smallest id, 5, and its 65536 slots cover ids 5 to 65540. Id 70000
// lies at distance 69995, beyond it, so that lookup goes to the hash map.
TEST(ChunkIdMapTest, TheDenseTableAnswersNearIdsAndTheHashMapFarOnes) {
  ChunkIdMap<int, CountingChunkIdHash> map;
  EXPECT_FALSE(map.DenseValid());
  ASSERT_NE(map.Insert(5, 50), nullptr);
  ASSERT_NE(map.Insert(70000, 700), nullptr);
  // The first entry of an id is kept.
  EXPECT_EQ(*map.Insert(5, 51), 50);
  map.BuildDense();
  ASSERT_TRUE(map.DenseValid());
  EXPECT_EQ(map.DenseBase(), 5u);
  EXPECT_EQ(map.DenseSlots(), 65536u);

  CountingChunkIdHash::calls = 0;
  ASSERT_NE(map.Find(5), nullptr);
  EXPECT_EQ(*map.Find(5), 50);
  // An id inside the covered range with an empty slot is reported as absent at once, with no
  // second look in the hash map.
  EXPECT_EQ(map.Find(6), nullptr);
  EXPECT_EQ(CountingChunkIdHash::calls, 0);  // neither reached the hash map
  const int* far = map.Find(70000);
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(*far, 700);
  EXPECT_EQ(CountingChunkIdHash::calls, 1);
  // 4 minus 5 wraps to 4294967295 in 32 bits, far outside the slots, so the hash map is asked, and
  // it has no such id either.
  EXPECT_EQ(map.Find(4), nullptr);  // below the base: no wrap into the table
  EXPECT_EQ(CountingChunkIdHash::calls, 2);

  // An insertion stops the dense table; the ids stay found.
  ASSERT_NE(map.Insert(6, 60), nullptr);
  EXPECT_FALSE(map.DenseValid());
  EXPECT_EQ(*map.Find(6), 60);
  EXPECT_EQ(*map.Find(5), 50);
  map.BuildDense();
  EXPECT_EQ(*map.Find(6), 60);

  map.Clear();
  EXPECT_FALSE(map.DenseValid());
  EXPECT_EQ(map.Find(5), nullptr);
  EXPECT_EQ(map.Size(), 0u);
  map.BuildDense();  // an empty map builds nothing
  EXPECT_FALSE(map.DenseValid());
}

// Invalidating has two outcomes that depend on how full the table is: the slots are kept and
// cleared, or given up. The map's entries survive both.
TEST(ChunkIdMapTest, InvalidatingKeepsALargeSparseTableAndEmptiesADenseOne) {
  ChunkIdMap<int> sparse;
  sparse.Insert(100, 1);
  sparse.BuildDense();
  sparse.InvalidateDense();
  EXPECT_EQ(sparse.DenseSlots(), 65536u);  // one id in 65536 slots: its slot is nulled
  EXPECT_EQ(sparse.DenseBase(), 0u);
  // Rebuilt from a new base, the nulled slot leaves nothing stale behind.
  sparse.Insert(200, 2);
  sparse.BuildDense();
  EXPECT_EQ(sparse.DenseBase(), 100u);
  EXPECT_EQ(*sparse.Find(100), 1);
  EXPECT_EQ(*sparse.Find(200), 2);
  EXPECT_EQ(sparse.Find(101), nullptr);

  ChunkIdMap<int> full;
  // 20000 ids fill about 30 percent of the 65536 slots. Here the slots are dropped altogether, and
  // the last id is still found through the hash map.
  for (uint32_t id = 0; id < 20000; ++id) full.Insert(id, int(id));
  full.BuildDense();
  full.InvalidateDense();
  EXPECT_EQ(full.DenseSlots(), 0u);
  EXPECT_EQ(*full.Find(19999), 19999);

  ChunkIdMap<int> reserved;
  reserved.Reserve(1000);
  // The map may round the bucket count up, so the test asks for a lower bound and not an exact
  // number.
  EXPECT_GE(reserved.BucketCount(), 1000u);
}

}  // namespace
}  // namespace QDMX
