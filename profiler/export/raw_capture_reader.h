// A bound-checked reader of a raw capture image (profiler/export/
// raw_capture.h). The image may come from anywhere (a file, a page, a
// fuzzer): opening checks the header, the section sizes and every count
// and position against the image, and each accessor checks its index, so
// that no read leaves the bytes given. String references resolve to null
// unless they point at a NUL-terminated text inside the string section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ZVT::Profiler::Export {

struct RawGroupRecord {
  uint64_t totalTicks;
  uint64_t maxFrameTicks;
  uint32_t index;
  int32_t name;
  uint32_t colour;
  uint32_t reserved;
  uint32_t timerCount;
  uint32_t type;
};

struct RawTimerRecord {
  uint64_t frameTicks;
  uint64_t frameExclusiveTicks;
  uint64_t totalTicks;
  uint64_t minTicks;
  uint64_t maxTicks;
  uint64_t totalExclusiveTicks;
  uint64_t maxExclusiveTicks;
  uint32_t index;
  uint32_t groupIndex;
  uint32_t colour;
  uint32_t calls;
  int32_t name;
};

struct RawThreadRecord {
  uint64_t threadId;
  int32_t name;
  uint32_t capacity;
  uint32_t gpu;
};

struct RawCounterRecord {
  int64_t value;
  int64_t minimum;
  int64_t maximum;
  int64_t limit;
  int32_t parent;
  int32_t nextSibling;
  int32_t firstChild;
  uint32_t flags;
  int32_t name;
  int32_t format;
  uint8_t depth;
};

struct RawFrameRecord {
  uint64_t cpuTick;
  uint64_t gpuTick;
  float cpuBeginMs;
  float cpuEndMs;
  float gpuBeginMs;
  float gpuEndMs;
  float cpuFrequencyMHz;
  float memoryMiB;
  float freeMemoryMiB;
  float allocationMs;
  float freeMs;
  float jobsEndMs;
  float renderEndMs;
  float waitOnGpuMs;
  float gpuMs;
  uint32_t allocations;
  uint32_t frees;
  uint8_t paused;
  uint8_t incomplete;
};

struct RawBlock {
  uint32_t position;  // of its first header word, in the data section
  uint32_t count;
  uint32_t version;
  int32_t name;
  uint32_t alignment;
  std::span<const uint8_t> payload;  // after the alignment bytes
};

// One of the four entry streams: its items and, per frame and thread, how
// many items that pair gave (frame-major).
template <typename T>
struct RawStream {
  std::span<const uint8_t> bytes;   // items of sizeof(T), little-endian
  std::span<const uint8_t> counts;  // u32 per frame and thread
  size_t size() const { return bytes.size() / sizeof(T); }
  T at(size_t i) const;
  uint32_t count(size_t pair) const;
};

class RawCaptureReader {
 public:
  // False when the bytes are no well-formed image; the reader then holds
  // nothing.
  bool open(std::span<const uint8_t> image);
  bool isOpen() const { return open_; }

  // Header fields by offset (false-free: 0 for an offset past the header).
  uint32_t u32(uint32_t offset) const;
  int32_t i32(uint32_t offset) const;
  uint64_t u64(uint32_t offset) const;
  float f32(uint32_t offset) const;

  uint32_t dataSize() const { return u32(200); }
  uint32_t stringSize() const { return u32(204); }
  // The whole image length, 208 + data + strings.
  size_t imageSize() const { return image_.size(); }

  // Null for -1, a reference outside the string section, or a text with
  // no NUL before its end.
  const char* string(int32_t reference) const;
  std::string_view stringView(int32_t reference) const;

  uint32_t categoryCount() const { return u32(68); }
  int32_t category(uint32_t i) const;
  uint32_t groupCount() const { return u32(76); }
  RawGroupRecord group(uint32_t i) const;
  uint32_t timerCount() const { return u32(84); }
  RawTimerRecord timer(uint32_t i) const;
  uint32_t threadCount() const { return u32(92); }
  RawThreadRecord thread(uint32_t i) const;
  // The thread's accumulated ticks of group g (0-49).
  uint64_t threadGroupTotal(uint32_t thread, uint32_t g) const;
  uint32_t counterCount() const { return u32(108); }
  RawCounterRecord counter(uint32_t i) const;
  // Counters with a history (flag bit 0), and the history of the k-th of
  // them (128 values, oldest first); empty when the image holds none.
  uint32_t historyCounterCount() const { return historyCounters_; }
  std::span<const uint8_t> counterHistory(uint32_t k) const;
  uint32_t frameCount() const { return u32(124); }
  RawFrameRecord frame(uint32_t i) const;

  const RawStream<uint8_t>& kinds() const { return kinds_; }
  const RawStream<uint64_t>& times() const { return times_; }
  const RawStream<uint16_t>& timerIndexes() const { return timerIndexes_; }
  const RawStream<int32_t>& labels() const { return labels_; }
  uint32_t decoderStringCount() const { return u32(172); }
  int32_t decoderString(uint32_t i) const;

  const std::vector<RawBlock>& blocks() const { return blocks_; }
  // The first block of that name and version, or null.
  const RawBlock* findBlock(std::string_view name, uint32_t version) const;
  // Whether the "EnabledFastFlags" block lists the flag.
  bool flagEnabled(std::string_view flag) const;

 private:
  bool checkRange(uint32_t position, uint64_t bytes) const;
  template <typename T>
  bool openStream(uint32_t bodyOffset, uint32_t countOffset, uint32_t endPosition,
                  uint32_t alignment, RawStream<T>* stream);
  std::span<const uint8_t> image_;
  std::span<const uint8_t> data_;
  std::span<const uint8_t> strings_;
  RawStream<uint8_t> kinds_;
  RawStream<uint64_t> times_;
  RawStream<uint16_t> timerIndexes_;
  RawStream<int32_t> labels_;
  std::vector<RawBlock> blocks_;
  uint32_t historyCounters_ = 0;
  bool open_ = false;
};

}  // namespace ZVT::Profiler::Export
