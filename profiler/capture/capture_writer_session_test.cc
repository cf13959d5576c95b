// The live writer's capture opened as a session, the way a viewer reads
// it: directly over the published memory, from a file copy, and from that
// file through a caching proxy of four pages.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "profiler/capture/capture_records.h"
#include "profiler/capture/capture_writer.h"
#include "profiler/capture/container_test_util.h"
#include "profiler/capture/kz_session.h"
#include "profiler/capture/kz_session_test_util.h"
#include "profiler/capture/libkz.h"

namespace LibKZ {
namespace {

constexpr uint32_t kHalf = 4;
// Each frame writes 25 to 27 bytes of text, so eleven frames write 279 bytes. That wraps a ring of
// this size twice and leaves the latest 128 bytes, from address 151 on, in place.
constexpr uint32_t kRingSize = 128;

// A label ring written the way the profiler writes it: zero-terminated
// texts at running addresses, wrapping at the ring's size.
class LabelRing {
 public:
  LabelRing() : bytes_(kRingSize, '\0') {}

  // Writes the text and returns its address.
  uint64_t Add(const std::string& text) {
    const uint64_t address = position_;
    // The terminating zero is written and counted too. position_ is not reduced at the wrap, just
    // the index is, so address 130 lands in byte 2 and is still the label's address.
    for (char c : text + '\0') bytes_[position_++ % kRingSize] = c;
    texts_.push_back({address, text});
    return address;
  }
  const char* data() const { return bytes_.data(); }
  uint64_t position() const { return position_; }
  // The texts whose every byte is still held by the ring.
  std::vector<std::pair<uint64_t, std::string>> Held() const {
    std::vector<std::pair<uint64_t, std::string>> held;
    // The oldest byte still held is at position_ - kRingSize. At position 279 that is 151, so the
    // text that starts at 150 has lost its first byte and is left out, while the one at 168 is
    // kept.
    for (const auto& t : texts_)
      if (t.first + kRingSize >= position_) held.push_back(t);
    return held;
  }

 private:
  std::string bytes_;
  uint64_t position_ = 0;
  std::vector<std::pair<uint64_t, std::string>> texts_;
};

// Drives the live writer through `frames` frames as the profiler does:
// thread logs by reference, a Frame table per frame, metadata when the
// writer asks for it, the halves rotating every N frames; then the
// capture-wide values, the label ring and publication.
void DriveCapture(CaptureWriter& writer, LabelRing& ring, uint32_t frames,
                  std::deque<std::vector<uint64_t>>& logs) {
  for (uint32_t i = 0; i < frames; ++i) {
    const uint32_t n = writer.frameCounter + 1;
    WriterSlot& logSlot = writer.SlotAt(CaptureWriter::kThreadDataCur);
    std::vector<ThreadSegment> segments;
    for (uint32_t thread : {1u, 2u}) {
      // The chunk refers to these words in place, so they must stay put while the capture is read;
      // the caller's deque does not move its elements when it grows. Thread 2's words in frame 5
      // are 0x502.
      std::vector<uint64_t>& words = logs.emplace_back(3, (uint64_t{n} << 8) | thread);
      // The offset has to be taken before the append, which moves the end of the chunk. A location
      // is the chunk id in the high 32 bits and the offset in 8-byte words in the low ones: the
      // second thread of the first frame starts at byte 24, which is word 3.
      const uint32_t offset = logSlot.chunk->trimBase + logSlot.chunk->header->decodedSize;
      ASSERT_TRUE(logSlot.chunk->AddDataReference(words.data(), 24));
      segments.push_back(
          {thread, 3, (uint64_t{logSlot.chunk->header->chunkId} << 32) | (offset / 8), 0});
    }
    // Label addresses are running positions and not offsets into the ring, so they keep their
    // order across a wrap.
    const uint64_t labelStart = ring.position();
    ring.Add("frame " + std::to_string(n) + " work item");
    ring.Add("wait " + std::to_string(n));
    FrameFields fields;
    fields.frameNumber = n;
    fields.profilerFrame = 500 + n;
    fields.cpuTickBegin = 1000 * n;
    fields.cpuTickEnd = 1000 * (n + 1);
    fields.labelBegin = FrameLabelBegin(labelStart, ring.position());
    fields.labelEnd = ring.position();
    fields.threads = segments.data();
    fields.threadCount = 2;
    BuildFrame(writer.Builder(), fields);
    ASSERT_TRUE(StoreTable(*writer.Container(), *writer.SlotAt(CaptureWriter::kFrameBlobsCur).chunk,
                           *writer.SlotAt(CaptureWriter::kFrameStoreCur).store,
                           RecordKey::Id(kTypeFrame, n), writer.Builder()));
    // EndFrame advances frameCounter, from which the next pass takes its number, so the table of
    // frame n has to be filed before this call. The result says whether metadata is due.
    const bool more = writer.EndFrame(n == 1, true);
    writer.framesStarted = true;
    if (more) {
      QDMX::KVStore& store = *writer.SlotAt(CaptureWriter::kMetadataStore).store;
      QDMX::DataChunk& blobs = *writer.SlotAt(CaptureWriter::kMetadataBlobs).chunk;
      for (uint32_t thread : {1u, 2u}) {
        BuildThread(writer.Builder(), {thread, "thread " + std::to_string(thread), 3 * 64, 0});
        ASSERT_TRUE(StoreTable(*writer.Container(), blobs, store,
                               RecordKey::Id(kTypeThread, thread), writer.Builder()));
        ASSERT_TRUE(AppendElement(store, RecordKey::Capture(kTypeThreadIds), &thread, 1));
      }
    }
    // This is called after each frame, but the halves rotate just when the current one is full,
    // here after frames 4 and 8.
    writer.RotateHalves();
  }
  // The capture-wide values wait until the last rotation is done, because a rotation can move the
  // first held frame. Here they come out as 5 and 11.
  QDMX::KVStore& capture = *writer.SlotAt(CaptureWriter::kCaptureStore).store;
  ASSERT_TRUE(
      StoreScalar(capture, RecordKey::Capture(kTypeFirstFrame), writer.GetHeldFirstBlock()));
  ASSERT_TRUE(StoreScalar(capture, RecordKey::Capture(kTypeLastFrame), writer.frameCounter));
  ASSERT_TRUE(writer.AddRingBufferData(ring.data(), kRingSize, ring.position()));
  // Publish exports nothing unless the writer is marked dirty, so the mark has to come first.
  writer.MarkDirty();
  writer.Publish();
}

// Turns a missing label into a visible marker, so that a failed lookup cannot pass for an empty
// text.
std::string LabelAt(KzSession* session, uint64_t address) {
  uint32_t length = 0;
  const char* text = KzGetLabelAt(session, &address, &length);
  return text ? std::string(text, length) : "<none>";
}

TEST(CaptureWriterToSession, TheLatestNToTwoNFramesAndBothLabelSegmentsReadBackThreeWays) {
  CaptureWriterSettings settings;
  settings.halfSize = kHalf;
  CaptureWriter writer(settings);
  writer.BeginCapture(1);
  LabelRing ring;
  std::deque<std::vector<uint64_t>> logs;
  DriveCapture(writer, ring, 2 * kHalf + 3, logs);
  // A failed ASSERT in DriveCapture returns from that function alone, so the test has to stop
  // itself here.
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GT(ring.position(), 2 * uint64_t{kRingSize}) << "the ring wrapped";

  QDMX::DataContextMemChunks& published = *writer.ReaderContext();
  // The bytes are copied out before a session opens, because the direct way below takes the reader
  // context away from the writer.
  std::string bytes(published.GetSize(), '\0');
  ASSERT_EQ(published.Read(0, static_cast<uint32_t>(bytes.size()), bytes.data(),
                           static_cast<uint32_t>(bytes.size())),
            bytes.size());
  const ZVT::test::TempFolder folder("kz-writer-session");
  const std::string path = folder.child("live.qdmx");
  QDMX::io_test::WriteFile(path, bytes);

  // Labels straddling the wrap are cut by the first segment's end; the
  // others read back whole.
  const uint64_t wrap = ring.position() - ring.position() % kRingSize;
  struct Way {
    const char* name;
    std::function<KzSession*()> open;
  };
  // release() gives up the writer's reader context, so the direct way can be opened just once; the
  // other two read the file. The proxy's cache is 4 * 16384 bytes, which is 64 KiB.
  const Way ways[] = {
      {"directly", [&] { return KzCreateSession(writer.readerContext.release(), 0); }},
      {"file copy", [&] { return KzCreateSessionFromFile(path.c_str(), 0); }},
      {"four-page caching proxy",
       [&] { return KzCreateIndexedSessionFromFile(path.c_str(), 4 * 16384); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    kz_test::SessionPtr session(way.open());
    KzSession* s = session.get();
    ASSERT_NE(s, nullptr);

    uint32_t held = 0;
    for (uint32_t n = 1; n <= 2 * kHalf + 3; ++n) {
      const void* root = KzGetFrame(s, n);
      const FrameTable* frame = root ? GetFrameTable(root, KzGetLastSize(s)) : nullptr;
      // The rotation after frame 8 dropped frames 1 to 4. The halves now hold 5 to 8 and 9 to 11,
      // so held ends at seven.
      if (n <= kHalf) {
        EXPECT_EQ(frame, nullptr) << n;
        continue;
      }
      ASSERT_NE(frame, nullptr) << n;
      ++held;
      EXPECT_EQ(frame->frameNumber(), n);
      EXPECT_EQ(frame->profilerFrame(), 500 + n);
      ASSERT_EQ(frame->threads()->size(), 2u);
      EXPECT_EQ(frame->threads()->Get(1)->entryCount, 3u);
    }
    EXPECT_GE(held, kHalf);
    EXPECT_LE(held, 2 * kHalf);
    EXPECT_EQ(KzGetFirstFrame(s), kHalf + 1);
    EXPECT_EQ(KzGetLastFrame(s), 2 * kHalf + 3);
    kz_test::ArrayPtr threads(KzGetThreadIds(s));
    EXPECT_EQ(KzGetArrayCount(threads.get()), 2u);

    kz_test::ArrayPtr segments(KzGetLabelSegments(s));
    ASSERT_EQ(KzGetArrayCount(segments.get()), 2u);
    const auto* first = static_cast<const LabelSegment*>(KzGetLabelSegment(s, segments.get(), 0));
    ASSERT_NE(first, nullptr);
    // Copied at once, so that the comparison does not rest on the first pointer outliving the
    // second call.
    const LabelSegment a = *first;
    const auto* second = static_cast<const LabelSegment*>(KzGetLabelSegment(s, segments.get(), 1));
    ASSERT_NE(second, nullptr);
    const LabelSegment b = *second;
    EXPECT_EQ(a.end, b.begin) << "the segments meet";
    EXPECT_EQ(a.end, wrap) << "at the wrap";
    EXPECT_EQ(a.begin, ring.position() - kRingSize);
    EXPECT_EQ(b.end, ring.position());

    uint32_t found = 0, cut = 0;
    for (const auto& [address, text] : ring.Held()) {
      SCOPED_TRACE(text);
      // The terminating zero counts as part of the label, so one whose zero is the last byte
      // before the wrap is still whole. Here "frame 11 work item" occupies 252 up to 271, across
      // the wrap at 256, and is cut; the other eight held labels are found.
      const bool straddles = address < wrap && address + text.size() + 1 > wrap;
      if (address < a.begin) continue;
      if (straddles) {
        EXPECT_EQ(LabelAt(s, address), "<none>");
        ++cut;
      } else {
        EXPECT_EQ(LabelAt(s, address), text);
        ++found;
      }
    }
    EXPECT_GT(found, 3u);
    EXPECT_EQ(cut, 1u);
  }
}

}  // namespace
}  // namespace LibKZ
