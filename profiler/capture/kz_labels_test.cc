#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiler/capture/kz_session.h"
#include "profiler/capture/kz_session_test_util.h"

namespace LibKZ::kz_test {
namespace {

struct LabelRingStretch {
  uint64_t begin;
  std::string bytes;  // the ring bytes held from `begin` on
};

// One closed record whose capture holds the given stretches of the label
// ring as segments, in the order given.
std::string LabelRingCapture(const std::vector<LabelRingStretch>& stretches) {
  CaptureBuilder c;
  c.Marker(kKindCaptureBegin, 1);
  c.Marker(kKindRecordBegin, 1, 1, 1);
  QDMX::DataChunk& data = c.Data();
  QDMX::KVStore& capture = c.Store(kSlotCapture);
  for (const LabelRingStretch& s : stretches) {
    const uint32_t wordOffset = c.LabelBytes(data, s.bytes);
    c.Segment(capture, data,
              LabelSegment{s.begin, s.begin + s.bytes.size(), wordOffset, data.header->chunkId});
  }
  c.Marker(kKindRecordEnd, 1, 1, 2);
  return c.Bytes();
}

std::string LabelText(KzSession* s, uint64_t address) {
  // Starts at a wrong value, so the checks show that the lookup sets the length on success and on
  // failure.
  uint32_t length = 99;
  const char* text = KzGetLabelAt(s, &address, &length);
  if (text == nullptr) {
    EXPECT_EQ(length, 0u);
    return "<none>";
  }
  EXPECT_EQ(length, std::string(text).size());
  return text;
}

TEST(KzLabels, TextsOfAFewSegments) {
  using namespace std::string_literals;
  const std::string bytes = LabelRingCapture({
      {100, "alpha\0beta\0"s},
      {5000, "gamma\0delta\0cut-off"s},
      {104, "overlap\0"s},  // later in begin order than 100: wins where both hold
  });
  SessionPtr s(KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "plain");
    KzSetLabelCaching(s.get(), cached);
    // The segments span [100, 111), [104, 112) and [5000, 5019). A lookup may start inside a
    // label, so 102 gives pha, and 106 falls in both of the first two, where the later begin wins
    // and gives erlap. Address 5019 is the first one past its segment, as ends are exclusive.
    const struct {
      uint64_t address;
      const char* text;
    } cases[] = {
        {100, "alpha"},   {102, "pha"},     {106, "erlap"}, {104, "overlap"}, {5000, "gamma"},
        {5006, "delta"},  {5012, "<none>"},  // cut by the segment's end
        {5019, "<none>"}, {99, "<none>"},   {0, "<none>"},  {5020, "<none>"}, {112, "<none>"},
    };
    for (const auto& c : cases) EXPECT_EQ(LabelText(s.get(), c.address), c.text) << c.address;
  }
  // Cached texts stay put for the next lookup.
  uint32_t length = 0;
  // Caching is still on from the loop's second pass, so the same pointer must come back.
  const char* first = KzGetLabel(s.get(), 100, 0, &length);
  EXPECT_EQ(KzGetLabel(s.get(), 100, 0, &length), first);
  EXPECT_EQ(length, 5u);
  KzClearLabelCache(s.get());
  EXPECT_TRUE(s->labelCache.empty());
  EXPECT_EQ(LabelText(s.get(), 100), "alpha");
}

// A label that starts 10 bytes before its segment's end and has no zero in
// those bytes is not found; the next segment, which holds its rest, starts
// it nowhere.
TEST(KzLabels, ALabelCutAtTheWrapIsNotFound) {
  const std::string bytes = LabelRingCapture(
      {{1000, std::string("head\0", 5) + "0123456789"}, {1015, std::string("rest\0next\0", 10)}});
  SessionPtr s(KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  EXPECT_EQ(LabelText(s.get(), 1000), "head");
  // The first segment is [1000, 1015), and 1005 starts its last ten bytes, which hold no zero.
  // Although the next segment begins right at 1015, the text is not joined across the border.
  EXPECT_EQ(LabelText(s.get(), 1005), "<none>");
  EXPECT_EQ(LabelText(s.get(), 1015), "rest");
  EXPECT_EQ(LabelText(s.get(), 1020), "next");
}

TEST(KzLabels, LabelsOf1024BytesOrMoreAreNotFound) {
  const std::string bytes =
      LabelRingCapture({{64, std::string(1023, 'a') + '\0' + std::string(1024, 'b') + '\0'}});
  SessionPtr s(KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  uint32_t length = 0;
  ASSERT_NE(KzGetLabel(s.get(), 64, 0, &length), nullptr);
  EXPECT_EQ(length, 1023u);
  // 1024 letters put the zero at byte 1025, outside the read; starting one byte later leaves 1023
  // letters, and the zero just fits.
  EXPECT_EQ(LabelText(s.get(), 64 + 1024), "<none>");
  EXPECT_EQ(LabelText(s.get(), 64 + 1025), std::string(1023, 'b'));
}

// With five or more segments the 64 KiB block's range cache is used; two
// addresses 16 MiB apart share one of its 256 entries.
TEST(KzLabels, ManySegmentsUseTheRangeCache) {
  const uint64_t base = uint64_t{7} << 32;
  std::vector<LabelRingStretch> stretches;
  // 0x10000 and 0x1010000 lie in blocks 1 and 0x101 from `base`, which both use entry 1. The
  // starts are out of order, so the index has to sort them.
  const uint64_t starts[] = {0x10000, 0x1000000 + 0x10000, 0x20000, 0x30008, 0x5000000, 0x40};
  for (uint64_t start : starts)
    stretches.push_back({base + start, "at" + std::to_string(start) + std::string(1, '\0')});
  const std::string bytes = LabelRingCapture(stretches);
  SessionPtr s(KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  for (int round = 0; round < 2; ++round) {
    for (uint64_t start : starts)
      EXPECT_EQ(LabelText(s.get(), base + start), "at" + std::to_string(start)) << start;
    // Block 0x100 has no segment: the first one that ends after its start begins only at its end,
    // so the range is empty. Block 3, checked next, does have one, but it starts 8 bytes further
    // on.
    EXPECT_EQ(LabelText(s.get(), base + 0x1000000), "<none>");
    EXPECT_EQ(LabelText(s.get(), base + 0x30000), "<none>");
  }
  EXPECT_EQ(s->labelIndex.segments.size(), 6u);
  EXPECT_EQ(s->labelIndex.ranges[1].key, ((base + 0x1010000) >> 16) + 1)
      << "the later of two blocks sharing entry 1 holds it";
}

TEST(KzLabels, EntryFormsAndPageArithmetic) {
  using namespace std::string_literals;
  const uint64_t address = uint64_t{0xABCD} << 32 | 0x100;
  const std::string bytes = LabelRingCapture({{address, "entry\0"s}});
  SessionPtr s(KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  uint32_t length = 7;
  // The top three bits of 0x5FFFFFFF are 2 and those of 0x80000000 are 4, so neither is taken as a
  // label entry.
  EXPECT_EQ(KzGetEntryLabel(s.get(), 0x100, 0x5FFFFFFF, &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(KzGetEntryLabel(s.get(), 0x100, 0x80000000, &length), nullptr);
  EXPECT_STREQ(KzGetEntryLabel(s.get(), 0x100, 0x6000ABCD, &length), "entry");
  EXPECT_EQ(length, 5u);
  EXPECT_STREQ(KzGetEntryLabel(s.get(), 0x100, 0x7FFFABCD, &length), "entry");
  // Bits 48 to 60 are partly filled to show that the lookup masks them off.
  const uint64_t entry = uint64_t{3} << 61 | uint64_t{0x1234} << 48 | address;
  EXPECT_STREQ(KzGetEntryLabelAt(s.get(), &entry, &length), "entry");
  const uint64_t other = uint64_t{2} << 61 | address;
  EXPECT_EQ(KzGetEntryLabelAt(s.get(), &other, &length), nullptr);
  EXPECT_EQ(KzGetEntryLabelAt(s.get(), nullptr, &length), nullptr);
  EXPECT_EQ(KzGetLabelAt(s.get(), nullptr, &length), nullptr);
  EXPECT_EQ(KzGetLabel(nullptr, 0x100, 0xABCD, &length), nullptr);

  ArrayPtr segments(KzGetLabelSegments(s.get()));
  const auto* seg = static_cast<const LabelSegment*>(KzGetLabelSegment(s.get(), segments.get(), 0));
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(KzGetLastSize(s.get()), 24u);
  EXPECT_EQ(seg->begin, address);
  EXPECT_EQ(seg->end, address + 6);
  EXPECT_EQ(KzGetLabelSegment(s.get(), segments.get(), 1), nullptr);

  EXPECT_EQ(KzGetLabelPageSize(), 8192u);
  EXPECT_EQ(KzGetLabelPage(0x12345678), 0x12345678u >> 13);
  EXPECT_EQ(KzGetLabelBlock(0x12345678), 0x1234u);
}

}  // namespace
}  // namespace LibKZ::kz_test
