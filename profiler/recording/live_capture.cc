#include "profiler/recording/live_capture.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "base/flags/fast_flags.h"
#include "profiler/core/counters.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/recording/capture_slots.h"
#include "profiler/recording/capture_tables.h"
#include "profiler/recording/frame_stats.h"
#include "profiler/recording/recording.h"

ZVT_DECLARE_FFLAG(LibKzExperimentalContentMode)

using ZVT::Profiler::Recording::CaptureTableSink;
using ZVT::Profiler::Recording::CaptureThreadOrder;

namespace {

LibKZ::CaptureWriterSettings liveWriterSettings(uint32_t frames) {
  LibKZ::CaptureWriterSettings settings;
  settings.halfSize = frames;
  return settings;
}

uint32_t clampCaptureFrames(uint32_t frames) {
  if (frames == 0) frames = MicroProfileGetCaptureSettings().framesPerCapture;
  return std::clamp<uint32_t>(frames, 1, kMicroProfileCaptureFramesMax);
}

// A sink over one of the writer's stores and the blob chunk that goes with
// it. The builder and value buffer are the update's own.
void bindSink(CaptureTableSink& sink, LibKZ::CaptureWriter& writer, uint32_t blobSlot,
              uint32_t storeSlot) {
  sink.container = writer.Container();
  sink.data = writer.SlotAt(blobSlot).chunk;
  sink.store = writer.SlotAt(storeSlot).store.get();
}

MicroProfileLiveWriter::ChangeMarks currentMarks() {
  const ZVT::Profiler::Core::State& state = *MicroProfileGetState();
  MicroProfileLiveWriter::ChangeMarks marks;
  marks.timerNameGeneration = state.timerNameGeneration.load(std::memory_order_relaxed);
  marks.timerCount = state.timerCount;
  for (uint32_t t = 0; t < state.timerCount; ++t) {
    if (state.timers[t].placeholder == 0) ++marks.namedTimerCount;
  }
  marks.counterCount = ZVT::Profiler::Core::counterState().count.load(std::memory_order_acquire);
  marks.threadLogsCreated = MicroProfileThreadLogSerial();
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  for (uint32_t slot = 0; slot < ZVT::Profiler::Core::kFrameLogSlots; ++slot) {
    if (logs[slot] != nullptr) ++marks.threadLogsOccupied;
  }
  return marks;
}

}  // namespace

MicroProfileLiveWriter::MicroProfileLiveWriter(uint32_t frames)
    : writer(liveWriterSettings(frames)), framesPerCapture(frames) {}

void MicroProfileLiveWriter::BeginCapture(uint32_t counter) {
  captureCounter = counter;
  writer.BeginCapture(writer.chunkIdCounter + 1);
  // Every frame end renews the per-frame chunks, the first one included:
  // the descriptor chunk then renews whenever the descriptors are written
  // again, never holding two sets.
  writer.framesStarted = true;
  open = writer.Initialised() && writer.Container() != nullptr;
}

std::unique_ptr<MicroProfileLiveWriter> MicroProfileInitCaptureWriter(uint32_t frames) {
  return std::make_unique<MicroProfileLiveWriter>(clampCaptureFrames(frames));
}

void MicroProfileReleaseCaptureWriter(std::unique_ptr<MicroProfileLiveWriter> writer) {
  if (!writer) return;
  // The reader context points into the container's chunks: it goes first.
  writer->writer.readerContext.reset();
  writer.reset();
}

void MicroProfileDropGoneThreadData(MicroProfileLiveWriter& live, bool publish) {
  LibKZ::CaptureWriter& writer = live.writer;
  if (writer.GetBlockCount() == 0) return;
  std::unordered_set<uint32_t> current;
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  for (uint32_t slot = 0; slot < ZVT::Profiler::Core::kFrameLogSlots; ++slot) {
    if (logs[slot] != nullptr) current.insert(logs[slot]->serial);
  }
  if (current == writer.liveThreads) return;
  writer.liveThreads = std::move(current);
  writer.Invalidate(publish);
}

void MicroProfileUpdateCapture(MicroProfileLiveWriter& live, bool paused, bool full,
                               bool contentMode) {
  using ZVT::Profiler::Core::FrameState;
  using ZVT::Profiler::Core::kMaxFrames;
  if (!live.open) return;
  live.updated = 0;
  LibKZ::CaptureWriter& writer = live.writer;
  FrameState& frames = ZVT::Profiler::Core::MicroProfileFrames();

  // 2. One update per flip, unless paused (the flip then still lets the
  // writer drop the data of threads that went away).
  const uint32_t flip = frames.flipSerial;
  if (flip == live.lastFlip && !paused) return;
  live.lastFlip = flip;

  const uint64_t contextId = full ? MicroProfileQueryCaptureContextId() : live.captureContextId;

  // 4. What changed since the descriptors were written.
  const MicroProfileLiveWriter::ChangeMarks marks = currentMarks();
  const MicroProfileLiveWriter::ChangeMarks& old = live.marks;
  const bool timersChanged = marks.timerNameGeneration != old.timerNameGeneration ||
                             marks.timerCount != old.timerCount ||
                             marks.namedTimerCount != old.namedTimerCount;
  const bool countersChanged = marks.counterCount != old.counterCount;
  const bool threadsChanged = marks.threadLogsCreated != old.threadLogsCreated ||
                              marks.threadLogsOccupied != old.threadLogsOccupied;
  const bool hadDescriptors = live.descriptorsWritten;
  bool dirty = timersChanged || countersChanged || threadsChanged || !hadDescriptors;
  live.marks = marks;

  // 5. A thread that went away: its referenced log data is dropped before
  // a frame is added, since its ring buffer is released.
  if (threadsChanged && hadDescriptors) MicroProfileDropGoneThreadData(live, !paused);
  if (paused) return;

  // 7. The frames to add.
  MicroProfileFrameRange range;
  if (!contentMode) range = MicroProfileGetDumpFrameRange(live.framesPerCapture);
  const bool haveFrames = range.count > 0;

  CaptureTableSink sink;
  bool metadataRenewed = false;
  bool contentPath = false;
  bool noFramesCase = false;
  auto endFrame = [&](bool keep) {
    const bool renewed = writer.EndFrame(false, keep);
    metadataRenewed = renewed;
    dirty = dirty || renewed;
    if (keep) writer.RotateHalves();
  };

  if (contentMode && hadDescriptors) {
    // 8. Values only: the writer lets its held frames go.
    MicroProfileRefreshCountersOnly();
    endFrame(false);
    contentPath = true;
  } else if (haveFrames) {
    // 9. The first update writes every frame of the range, later ones the
    // newest.
    const uint32_t firstIndex = hadDescriptors ? range.count - 1 : 0;
    for (uint32_t i = firstIndex; i < range.count; ++i) {
      const uint32_t ring = (range.first + i) % kMaxFrames;
      const uint32_t captureFrame = writer.frameCounter + 1;
      QDMX::DataChunk* threadData = writer.SlotAt(LibKZ::CaptureWriter::kThreadDataCur).chunk;
      bindSink(sink, writer, LibKZ::CaptureWriter::kFrameBlobsCur,
               LibKZ::CaptureWriter::kFrameStoreCur);
      if (threadData != nullptr && sink.data != nullptr && sink.store != nullptr) {
        ZVT::Profiler::Recording::MicroProfileWriteFrame(sink, *threadData, captureFrame, ring);
      }
      if (!live.skipCounterValues) {
        bindSink(sink, writer, LibKZ::CaptureWriter::kFrameBlobsCur,
                 LibKZ::CaptureWriter::kCounterStoreCur);
        if (sink.store != nullptr) {
          MicroProfileWriteFrameStatValues(sink, captureFrame, frames.frames[ring],
                                           frames.frames[(ring + 1) % kMaxFrames].startTick,
                                           i == firstIndex && live.noFrames, full);
        }
      }
      endFrame(true);
    }
  } else if (FFlag::LibKzExperimentalContentMode.get() && !full) {
    // 10. Nothing new: values go on into fresh chunks.
    if (hadDescriptors) {
      MicroProfileRefreshCountersOnly();
      const bool renewed = writer.RenewChunkIds(false);
      metadataRenewed = renewed;
      dirty = dirty || renewed;
      noFramesCase = true;
    }
  } else if (hadDescriptors || full) {
    endFrame(false);
  }

  // 11.
  live.descriptorsWritten = true;
  const uint32_t last = writer.frameCounter;
  const uint32_t held = writer.GetBlockCount();
  const uint32_t shown = std::min(held, live.framesPerCapture);
  live.heldFrames = shown;
  live.captureFrame = last;
  live.lastHeldFrame = shown > 0 ? last : 0;
  live.firstHeldFrame = shown > 0 ? last - shown + 1 : 0;

  // The descriptor chunk holds one set: one written again goes into fresh
  // chunks (the id lists would otherwise repeat every entry).
  if (dirty && hadDescriptors && !metadataRenewed) writer.RenewChunkIds(true);

  // 12. The label ring, referenced in place.
  if (!contentMode) {
    const char* labels = MicroProfileGetLabelBufferBase();
    if (labels != nullptr) {
      writer.AddRingBufferData(labels, MicroProfileLabelBufferBytes(),
                               MicroProfileGetLabelWritePosition());
    }
  }

  // 13. The descriptor set.
  const std::string text = MicroProfileGetPlatformInfoText(full ? 1 : 0);
  if (dirty) {
    bindSink(sink, writer, LibKZ::CaptureWriter::kMetadataBlobs,
             LibKZ::CaptureWriter::kMetadataStore);
    if (sink.data != nullptr && sink.store != nullptr) {
      ZVT::Profiler::Recording::MicroProfileWriteCaptureDescriptors(
          sink, CaptureThreadOrder::kSlot, live.firstHeldFrame, live.lastHeldFrame, text);
    }
  }

  // 14-15. Capture-wide values.
  bindSink(sink, writer, LibKZ::CaptureWriter::kCaptureBlobs, LibKZ::CaptureWriter::kCaptureStore);
  const bool frameValues = haveFrames || full || contentMode;
  if (sink.data != nullptr && sink.store != nullptr) {
    ZVT::Profiler::Recording::MicroProfileWriteCaptureInfo(sink, live.firstHeldFrame,
                                                           live.lastHeldFrame, text);
    if (frameValues) {
      ZVT::Profiler::Recording::MicroProfileWriteFrameValues(
          sink, last, contextId, static_cast<int64_t>(std::time(nullptr)));
    }
  }

  // 16. Every counter's value now.
  if ((frameValues || noFramesCase) && !live.skipCounterValues) {
    bindSink(sink, writer, LibKZ::CaptureWriter::kCaptureBlobs,
             LibKZ::CaptureWriter::kCounterStoreCur);
    if (sink.store != nullptr) {
      MicroProfileWriteCounterValues(sink, last, contentMode || noFramesCase, live.noFrames, full);
    }
  }

  // 17.
  if (haveFrames || contentPath || noFramesCase) live.noFrames = noFramesCase;
  writer.MarkDirty();
  live.updated = 1;
}
