/*
 * Checks the capture event iterator against small captures whose every tick and id is known. A
 * test describes frames and blocks in a testcap::Spec, testcap::Build turns that into bytes, and a
 * session and then an iterator are created over them. Options travel as a flatbuffer table written
 * into a buffer the iterator hands out, and the choice between that buffer and the defaults is
 * made by a separate call afterwards. Most tests then step through the events and compare flat
 * copies of them with expected rows. The iterator carries its position and open scopes from call
 * to call, so the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "profiler/capture/capture_records.h"
#include "profiler/capture/kz_session.h"
#include "profiler/capture/kz_test_capture.h"
#include "profiler/capture/libkz.h"

namespace LibKZ {
namespace {

using testcap::Enter;
using testcap::Leave;

// Option fields by number.
enum OptionField : uint16_t {
  // The value is the field's index in the options table; SlotOf turns it into a vtable offset, so
  // renumbering an entry silently sets a different option.
  kOptFirst = 0,
  kOptLast = 1,
  kOptSkipGpu = 2,
  kOptSkipExtended = 3,
  kOptSkipFlagged = 4,
  kOptNoFrameEvents = 5,
  kOptRawTicks = 6,
  kOptRestart = 7,
  kOptKeepDepth = 8,
  kOptThreadEnds = 9,
  kOptAttachLabels = 10,
  kOptThreadIds = 11,
  kOptGroupIds = 12,
  kOptTimerIds = 13,
  kOptExcluded = 14,
};

// The constructor is implicit so that a test can write nested braces: the first list holds flag
// fields to set to 1, the second pairs a field with its ids. A zero in first or last leaves that
// field out of the table.
struct IterOptions {
  using Lists = std::vector<std::pair<uint16_t, std::vector<uint32_t>>>;
  IterOptions(std::vector<uint16_t> f = {}, Lists l = {})
      : flags(std::move(f)), lists(std::move(l)) {}
  std::vector<uint16_t> flags;
  Lists lists;
  uint32_t first = 0, last = 0;
};

// A flatbuffers vtable starts with two 16-bit sizes, so field 0 sits at 4 and each further field 2
// bytes on: kOptThreadIds, 11, gives 26.
flatbuffers::voffset_t SlotOf(uint16_t field) {
  return static_cast<flatbuffers::voffset_t>(4 + 2 * field);
}

// Places the options table in the iterator's buffer and selects it.
void SetOptions(KzEventIterator* it, const IterOptions& o) {
  FbBuilder b;
  flatbuffers::FlatBufferBuilder& f = b.fbb();
  std::vector<std::pair<uint16_t, flatbuffers::uoffset_t>> vectors;
  // Vectors have to be finished before StartTable, because flatbuffers does not allow another
  // object to be built inside an open table. Only their offsets are kept for the table.
  for (const auto& [field, ids] : o.lists) vectors.emplace_back(field, f.CreateVector(ids).o);
  const flatbuffers::uoffset_t start = f.StartTable();
  if (o.first) f.AddElement<uint32_t>(SlotOf(kOptFirst), o.first, 0);
  if (o.last) f.AddElement<uint32_t>(SlotOf(kOptLast), o.last, 0);
  for (uint16_t flag : o.flags) f.AddElement<uint8_t>(SlotOf(flag), 1, 0);
  for (const auto& [field, offset] : vectors) {
    f.AddOffset(SlotOf(field), flatbuffers::Offset<void>(offset));
  }
  b.FinishSizePrefixed(f.EndTable(start));
  // The size is known only once the table is finished, so the buffer is requested here, filled,
  // and selected last.
  void* buffer = KzEventIteratorGetOptionsBuffer(it, b.Size());
  // A fatal assertion returns from this helper only; the calling test carries on with whatever
  // options were in force.
  ASSERT_NE(buffer, nullptr);
  std::memcpy(buffer, b.Data(), b.Size());
  KzEventIteratorUseDefaultOptions(it, false);
}

// One event reduced to comparable values. The defaulted equality covers all the fields, so a wrong
// open count fails a row even if kind and tick agree.
struct Seen {
  char kind;  // F frame begin, E enter, L leave, T thread end, B label, X extended, O other
  // Position in the capture counted from 1, not the profilerFrame given to FrameOf: a lone
  // profiler frame 7 is expected here as 1.
  uint32_t frame;
  uint32_t thread;
  uint32_t timer;
  uint64_t tick;
  // Open scopes after the event has been applied: an outermost enter shows 1 and its leave 0.
  uint32_t open;
  bool discontinuity;
  bool operator==(const Seen&) const = default;
};

// Lets gtest print readable rows when a comparison fails. It must stay in the namespace of Seen to
// be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.kind << " f" << s.frame << " t" << s.thread << " id" << s.timer << " @" << s.tick
            << " open" << s.open << (s.discontinuity ? " disc" : "");
}

// The first flag that is set decides, so the order of the tests matters if an event carries
// several. An entry with none of them becomes 'O'.
char KindOf(const KzEvent& e) {
  if (e.isFrameBegin) return 'F';
  if (e.isThreadEnd) return 'T';
  if (e.isEnter) return 'E';
  if (e.isLeave) return 'L';
  if (e.isLabel) return 'B';
  if (e.isExtended) return 'X';
  return 'O';
}

// Starts from the iterator's current position, so events already stepped over are not in the
// result. The limit makes an iterator that never ends fail a comparison instead of hanging.
std::vector<Seen> Walk(KzEventIterator* it, size_t limit = 100000) {
  std::vector<Seen> seen;
  while (seen.size() < limit && KzEventIteratorNext(it)) {
    const KzEvent& e = *KzEventIteratorGetEvent(it);
    // Thread, timer and open count are forced to 0 for frame events, so expected rows do not
    // depend on what the iterator leaves in those fields.
    seen.push_back({KindOf(e), e.frameNumber, e.isFrameBegin ? 0 : e.threadId,
                    e.isFrameBegin ? 0 : e.timerId, e.tick, e.isFrameBegin ? 0 : e.openScopes,
                    e.discontinuity != 0});
  }
  return seen;
}

// Shared ids the tests count on: timers 1 and 2 belong to group 1, timer 3 to group 2, and thread
// 4 is the GPU thread.
testcap::Spec BaseSpec() {
  testcap::Spec spec;
  spec.groups = {{1, "Main"}, {2, "Gpu"}};
  spec.timers = {{1, "A", 1}, {2, "B", 1}, {3, "G", 2}};
  spec.threads = {{1, "main"}, {4, "gpu"}};
  spec.gpuThreadId = 4;
  return spec;
}

testcap::Frame FrameOf(uint32_t profilerFrame, uint64_t begin, uint64_t end,
                       std::vector<testcap::Block> blocks) {
  testcap::Frame frame;
  frame.profilerFrame = profilerFrame;
  frame.cpuBegin = begin;
  frame.cpuEnd = end;
  // The GPU span is shifted by 5 ticks, so a frame event that took its tick from it would show
  // 1005 where 1000 is expected.
  frame.gpuBegin = begin + 5;
  frame.gpuEnd = end + 5;
  frame.blocks = std::move(blocks);
  return frame;
}

class KzEventIteratorTest : public ::testing::Test {
 protected:
  void Open(const testcap::Spec& spec) {
    // The old session goes before bytes_ is replaced, since it was created from that buffer.
    Close();
    bytes_ = testcap::Build(spec);
    ASSERT_FALSE(bytes_.empty());
    session_ = KzCreateSessionFromBuffer(bytes_.data(), static_cast<uint32_t>(bytes_.size()));
    ASSERT_NE(session_, nullptr);
    it_ = KzEventIteratorCreate(session_);
    ASSERT_NE(it_, nullptr);
  }
  // The iterator is destroyed before the session it was created on. Both pointers are null on the
  // first Open and are reset here, so closing twice does not destroy anything twice.
  void Close() {
    KzEventIteratorDestroy(it_);
    it_ = nullptr;
    KzDestroySession(session_);
    session_ = nullptr;
  }
  void TearDown() override { Close(); }

  std::vector<uint8_t> bytes_;
  KzSession* session_ = nullptr;
  KzEventIterator* it_ = nullptr;
};

TEST_F(KzEventIteratorTest, NestedScopesWithFrameEvents) {
  testcap::Spec spec = BaseSpec();
  spec.frames = {FrameOf(7, 1000, 2000,
                         {{1, {Enter(1, 1100), Enter(2, 1200), Leave(2, 1300), Leave(1, 1400)}}})};
  Open(spec);
  // The last row closes the capture: another frame event, still numbered 1, at the frame's end
  // tick of 2000.
  const std::vector<Seen> expected = {
      {'F', 1, 0, 0, 1000, 0, false}, {'E', 1, 1, 1, 1100, 1, false},
      {'E', 1, 1, 2, 1200, 2, false}, {'L', 1, 1, 2, 1300, 1, false},
      {'L', 1, 1, 1, 1400, 0, false}, {'F', 1, 0, 0, 2000, 0, false},
  };
  EXPECT_EQ(Walk(it_), expected);
  // After Next returns false the event stays readable and carries the finished mark, and further
  // calls keep returning false.
  EXPECT_TRUE(KzEventIteratorGetEvent(it_)->finished);
  EXPECT_FALSE(KzEventIteratorNext(it_));

  // Setting options also starts the walk over, so the finished iterator reports events again, here
  // without the first and last rows.
  SetOptions(it_, {{kOptNoFrameEvents}});
  EXPECT_EQ(Walk(it_), std::vector<Seen>(expected.begin() + 1, expected.end() - 1));

  // Only A: B's entries neither report nor move the open count.
  SetOptions(it_, {{kOptNoFrameEvents}, {{kOptTimerIds, {1}}}});
  EXPECT_EQ(Walk(it_),
            (std::vector<Seen>{{'E', 1, 1, 1, 1100, 1, false}, {'L', 1, 1, 1, 1400, 0, false}}));
  // Group 1 holds A and B; B excluded.
  SetOptions(it_, {{kOptNoFrameEvents}, {{kOptGroupIds, {1}}, {kOptExcluded, {2}}}});
  EXPECT_EQ(Walk(it_).size(), 2u);
}

TEST_F(KzEventIteratorTest, FirstEventsOfBlocksAndFramesAreMarked) {
  testcap::Spec spec = BaseSpec();
  spec.frames = {FrameOf(1, 1000, 2000,
                         {{1, {Enter(1, 1100), Leave(1, 1200)}}, {4, {Enter(3, 1300)}}, {1, {}}})};
  Open(spec);
  SetOptions(it_, {{kOptThreadEnds}});
  std::vector<std::string> marks;
  while (KzEventIteratorNext(it_)) {
    const KzEvent& e = *KzEventIteratorGetEvent(it_);
    marks.push_back(std::string(1, KindOf(e)) + (e.firstOfFrame ? "f" : "") +
                    (e.firstOfBlock ? "b" : "") + (e.isGpuThread ? "g" : ""));
  }
  // The frame mark goes to the first event after the frame event, not to the frame event itself.
  // The third block is empty, so its thread end is its first event and carries the block mark.
  EXPECT_EQ(marks, (std::vector<std::string>{"F", "Efb", "L", "T", "Ebg", "Tg", "Tb", "F"}));
}

TEST_F(KzEventIteratorTest, ScopeOpenAcrossFramesIsClippedToEachFrame) {
  testcap::Spec spec = BaseSpec();
  spec.frames = {FrameOf(1, 1000, 2000, {{1, {Enter(1, 1500)}}}),
                 FrameOf(2, 2000, 3000, {{1, {Enter(2, 2500), Leave(2, 2600)}}}),
                 FrameOf(3, 3000, 4000, {{1, {Leave(1, 3500)}}})};
  Open(spec);
  SetOptions(it_, {{kOptNoFrameEvents}});
  std::vector<uint64_t> clipped;
  while (KzEventIteratorNext(it_)) {
    // Depth 0 of thread 1 is read after each event, including the last leave, which has just
    // closed that scope; its record must still be there.
    const KzScopeRecord* outer = KzEventIteratorGetScope(it_, 1, 0);
    ASSERT_NE(outer, nullptr);
    clipped.push_back(outer->clippedEnterTick);
    EXPECT_EQ(outer->enterTick, 1500u);
    EXPECT_EQ(outer->frameNumber, 1u);
  }
  // The enter at 1500 lies in frame 1 and keeps its tick. Both events of frame 2 see it clipped to
  // 2000, and the leave in frame 3 sees 3000, while enterTick stays 1500.
  EXPECT_EQ(clipped, (std::vector<uint64_t>{1500, 2000, 2000, 3000}));
  EXPECT_EQ(KzEventIteratorGetScopeRecordSize(it_), 184u);
  EXPECT_EQ(KzEventIteratorGetScopeRecordSize(nullptr), 0u);
}

TEST_F(KzEventIteratorTest, FiftiethNestedScopeOverflowsAndLeaveUnderflows) {
  testcap::Spec spec = BaseSpec();
  std::vector<uint64_t> entries;
  for (uint32_t i = 0; i < 50; ++i) entries.push_back(Enter(1, 1000 + i));
  // One leave more than there are enters, so that event 101 finds nothing open.
  for (uint32_t i = 0; i < 51; ++i) entries.push_back(Leave(1, 2000 + i));
  spec.frames = {FrameOf(1, 0, 10000, {{1, entries}})};
  Open(spec);
  SetOptions(it_, {{kOptNoFrameEvents}});
  uint32_t n = 0;
  while (KzEventIteratorNext(it_)) {
    const KzEvent& e = *KzEventIteratorGetEvent(it_);
    const KzThreadState* state = KzEventIteratorGetThreadState(it_, 1);
    ASSERT_NE(state, nullptr);
    ++n;
    // Event 49 fills index 48, the last one recorded, with tick 1000 + 48.
    if (n == 49) {
      EXPECT_FALSE(e.overflow);
      EXPECT_EQ(state->scopes[48].enterTick, 1048u);
    } else if (n == 50) {
      EXPECT_TRUE(e.overflow);
      EXPECT_EQ(e.openScopes, 50u);
      EXPECT_EQ(state->scopes[49].enterTick, 0u) << "the 50th scope is not recorded";
    } else if (n == 51) {
      EXPECT_TRUE(e.isLeave);
      // This leave matches the unrecorded 50th scope, so it only brings the count back to 49 and
      // has no labels to offer.
      EXPECT_TRUE(e.wasOverflow);
      EXPECT_FALSE(e.overflow);
      EXPECT_EQ(e.openScopes, 49u);
      EXPECT_EQ(KzEventIteratorGetEventScopeLabelCount(it_), 0u);
    } else if (n == 101) {
      EXPECT_TRUE(e.underflow);
      EXPECT_EQ(e.openScopes, 0u);
      // minDepth goes below zero to record the surplus leave, whereas openScopes stops at 0.
      EXPECT_EQ(state->minDepth, -1);
    }
  }
  EXPECT_EQ(n, 101u);
}

TEST_F(KzEventIteratorTest, DiscontinuityClearsTheStacks) {
  testcap::Spec spec = BaseSpec();
  spec.frames = {FrameOf(10, 1000, 2000, {{1, {Enter(1, 1100)}}}),
                 FrameOf(11, 2000, 3000, {{1, {Enter(2, 2100)}}}),
                 FrameOf(20, 3000, 4000, {{1, {Enter(2, 3100)}}})};
  Open(spec);
  const std::vector<Seen> seen = Walk(it_);
  ASSERT_EQ(seen.size(), 7u);
  // Profiler frame 11 follows 10, so the scope from the first frame stays open and the next enter
  // makes 2. The jump from 11 to 20 is what marks the third frame.
  EXPECT_EQ(seen[2], (Seen{'F', 2, 0, 0, 2000, 0, false}));
  EXPECT_EQ(seen[3].open, 2u);
  EXPECT_EQ(seen[4], (Seen{'F', 3, 0, 0, 3000, 0, true}));
  EXPECT_EQ(seen[5].open, 1u) << "stacks start empty after a discontinuity";
}

TEST_F(KzEventIteratorTest, TicksWidenAcrossA48BitWrap) {
  // The low 48 bits of this value are zero: wrap - 10 has 4 above them and wrap + 10 has 5, so the
  // upper part must change between two entries of one block.
  const uint64_t wrap = uint64_t{5} << 48;
  testcap::Spec spec = BaseSpec();
  spec.frames = {
      FrameOf(1, wrap - 100, wrap + 100, {{1, {Enter(1, (wrap - 10)), Leave(1, (wrap + 10))}}}),
      FrameOf(2, wrap + 200, wrap + 400, {{1, {Enter(1, wrap + 300)}}})};
  Open(spec);
  SetOptions(it_, {{kOptNoFrameEvents}});
  std::vector<uint64_t> ticks;
  for (const Seen& s : Walk(it_)) ticks.push_back(s.tick);
  EXPECT_EQ(ticks, (std::vector<uint64_t>{wrap - 10, wrap + 10, wrap + 300}));
  SetOptions(it_, {{kOptNoFrameEvents, kOptRawTicks}});
  ticks.clear();
  for (const Seen& s : Walk(it_)) ticks.push_back(s.tick);
  const uint64_t mask = testcap::kTick48;
  // Raw ticks keep just the low 48 bits, so wrap + 300 comes out as 300.
  EXPECT_EQ(ticks, (std::vector<uint64_t>{(wrap - 10) & mask, 10, 300}));
}

TEST_F(KzEventIteratorTest, ExtendedEntriesSpanTheirWords) {
  testcap::Spec spec = BaseSpec();
  const uint64_t payload = testcap::kContinuation | 0x1234;
  spec.frames = {FrameOf(1, 0, 100,
                         {{1,
                           {testcap::Extended(9, 2, true), payload, payload, payload, payload,
                            payload, Enter(1, 5), testcap::LabelLiteral(7), uint64_t{2} << 61}}})};
  Open(spec);
  SetOptions(it_, {{kOptNoFrameEvents}});
  ASSERT_TRUE(KzEventIteratorNext(it_));
  const KzEvent* e = KzEventIteratorGetEvent(it_);
  EXPECT_TRUE(e->isExtended);
  EXPECT_EQ(e->extendedType, 9u);
  // The count includes the leading word: one plus five payload words makes six, with 5 as the last
  // valid index.
  EXPECT_EQ(KzEventIteratorGetEntryWordCount(it_), 6u);
  EXPECT_NE(KzEventIteratorGetEntryWord(it_, 5), nullptr);
  EXPECT_EQ(KzEventIteratorGetEntryWord(it_, 6), nullptr);
  EXPECT_EQ(KzEventIteratorGetEntryHalf(it_, 1, 0), 0x1234u);
  EXPECT_EQ(KzEventIteratorGetEntryHalf(it_, 1, 2), 0u);
  uint32_t type = 0, units = 0, flag = 0;
  EXPECT_NE(KzEventIteratorGetExtendedInfo(it_, &type, &units, &flag), nullptr);
  EXPECT_EQ(type, 9u);
  EXPECT_EQ(units, 2u);
  EXPECT_EQ(flag, 1u);
  // A null output pointer makes the call return null, even though the entry is an extended one.
  EXPECT_EQ(KzEventIteratorGetExtendedInfo(it_, &type, nullptr, &flag), nullptr);
  const std::vector<Seen> rest = Walk(it_);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].kind, 'E');
  EXPECT_EQ(rest[1].kind, 'B');
  // The final word, with 2 in its top three bits, sets none of the flags KindOf looks at, yet it
  // is still reported.
  EXPECT_EQ(rest[2].kind, 'O');

  // Skipped, each of the six words is stepped over singly.
  SetOptions(it_, {{kOptNoFrameEvents, kOptSkipExtended}});
  EXPECT_EQ(Walk(it_).size(), 3u);
}

TEST_F(KzEventIteratorTest, ALaterRangeContinuesWithTheOpenScopes) {
  testcap::Spec spec = BaseSpec();
  for (uint32_t f = 1; f <= 20; ++f) {
    std::vector<uint64_t> entries;
    // The scope opens in frame 10 and closes in frame 15, so the split between the ranges falls
    // while it is open.
    if (f == 10) entries = {Enter(1, f * 100 + 1)};
    if (f == 15) entries = {Leave(1, f * 100 + 1)};
    spec.frames.push_back(FrameOf(f, f * 100, f * 100 + 100, {{1, entries}}));
  }
  Open(spec);
  SetOptions(it_, {{kOptNoFrameEvents}});
  KzEventIteratorSetFrameRange(it_, 1, 10);
  EXPECT_EQ(Walk(it_), (std::vector<Seen>{{'E', 10, 1, 1, 1001, 1, false}}));
  // Both ends of a range are inclusive, so 11 is the resume point after 1 to 10. The open scope
  // carries over and the leave brings the count from 1 to 0.
  KzEventIteratorSetFrameRange(it_, 11, 20);
  EXPECT_EQ(Walk(it_), (std::vector<Seen>{{'L', 15, 1, 1, 1501, 0, false}}));
  // A range that does not start at the resume point starts afresh.
  KzEventIteratorSetFrameRange(it_, 1, 10);
  Walk(it_);
  // Starting at 12 skips the resume point, so the scope from frame 10 is forgotten and the leave
  // in frame 15 underflows.
  KzEventIteratorSetFrameRange(it_, 12, 20);
  const std::vector<Seen> fresh = Walk(it_);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(KzEventIteratorGetThreadState(it_, 1)->underflow);
}

TEST_F(KzEventIteratorTest, LabelsAttachToTheInnermostScope) {
  testcap::Spec spec = BaseSpec();
  spec.labelBase = 4096;
  // The explicit length keeps the embedded zero; without it the string would end after "hello".
  // With base 4096, "world" starts 6 bytes on, at 4102.
  spec.labelBytes = std::string("hello\0world\0", 12);
  spec.frames = {FrameOf(1, 0, 100,
                         {{1,
                           {Enter(1, 1), testcap::LabelAt(4096), testcap::LabelAt(4102),
                            testcap::LabelLiteral(3), Leave(1, 2)}}})};
  Open(spec);
  SetOptions(it_, {{kOptNoFrameEvents, kOptAttachLabels}});
  std::vector<std::string> texts;
  while (KzEventIteratorNext(it_)) {
    const KzEvent& e = *KzEventIteratorGetEvent(it_);
    if (!e.isLabel) continue;
    uint32_t length = 0;
    const char* text = KzEventIteratorGetLabelText(it_, &length);
    texts.push_back(text ? std::string(text, length) : "<none>");
    const uint64_t* address = KzEventIteratorGetLabelAddress(it_);
    if (text != nullptr) {
      ASSERT_NE(address, nullptr);
    } else {
      EXPECT_EQ(address, nullptr);
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "world", "<none>"}));
  // The leave closed the scope that holds all three label words.
  EXPECT_EQ(KzEventIteratorGetEventScopeLabelCount(it_), 3u);
  // The walk has ended, but the queries still refer to the last event, the leave. The literal
  // counts as a label although asking for its address gives null.
  const uint64_t* first = KzEventIteratorGetEventScopeLabel(it_, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, 4096u);
  EXPECT_EQ(KzEventIteratorGetEventScopeLabel(it_, 2), nullptr) << "a literal has no address";
}

TEST_F(KzEventIteratorTest, FlaggedBlankedAndFilteredBlocksAreSkipped) {
  testcap::Spec spec = BaseSpec();
  // The true in the second frame's block blanks it: its enter is missing from the first walk
  // although no option there asks for that.
  spec.frames = {FrameOf(1, 0, 100, {{1, {Enter(1, 1)}}, {4, {Enter(3, 2)}}}),
                 FrameOf(2, 100, 200, {{1, {Enter(2, 101)}, true}}),
                 FrameOf(3, 200, 300, {{1, {Leave(2, 201)}}})};
  // The mark takes effect only with kOptSkipFlagged; the first walk still reports this frame's
  // leave.
  spec.frames[2].markA = 1;
  Open(spec);
  SetOptions(it_, {{kOptNoFrameEvents, kOptSkipGpu}});
  EXPECT_EQ(Walk(it_),
            (std::vector<Seen>{{'E', 1, 1, 1, 1, 1, false}, {'L', 3, 1, 2, 201, 0, false}}));
  SetOptions(it_, {{kOptSkipFlagged}, {{kOptThreadIds, {4}}}});
  const std::vector<Seen> seen = Walk(it_);
  // Four frame events, three begins and the closing one, plus the single enter on thread 4. Index
  // 3 is the begin of the flagged third frame, whose leave is dropped.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].thread, 4u);
  EXPECT_TRUE(seen[3].discontinuity) << "a flagged frame is reported as a discontinuity";
}

TEST_F(KzEventIteratorTest, BadOptionsEndTheWalk) {
  testcap::Spec spec = BaseSpec();
  spec.frames = {FrameOf(1, 0, 100, {{1, {Enter(1, 1)}}})};
  Open(spec);
  KzEventIteratorUseDefaultOptions(it_, false);  // a buffer of zeros
  EXPECT_FALSE(KzEventIteratorNext(it_));
  EXPECT_TRUE(KzEventIteratorGetEvent(it_)->finished);
  uint8_t* buffer = static_cast<uint8_t*>(KzEventIteratorGetOptionsBuffer(it_, 16));
  // Elements beyond the listed ones are zero, so all 16 copied bytes are defined.
  const uint8_t garbage[16] = {12, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0x7F};
  std::memcpy(buffer, garbage, sizeof garbage);
  KzEventIteratorUseDefaultOptions(it_, false);
  EXPECT_FALSE(KzEventIteratorNext(it_));
  // Going back to the defaults also clears the finished state: the frame begin, the enter and the
  // closing frame event are reported.
  KzEventIteratorUseDefaultOptions(it_, true);
  EXPECT_EQ(Walk(it_).size(), 3u);
  EXPECT_EQ(KzEventIteratorGetOptionsBuffer(it_, 0x80000000u), nullptr);
}

TEST(KzEventIterator, NullIteratorAndSession) {
  EXPECT_EQ(KzEventIteratorCreate(nullptr), nullptr);
  EXPECT_FALSE(KzEventIteratorNext(nullptr));
  EXPECT_EQ(KzEventIteratorGetEvent(nullptr), nullptr);
  EXPECT_EQ(KzEventIteratorGetEntry(nullptr), nullptr);
  EXPECT_EQ(KzEventIteratorGetLabelText(nullptr, nullptr), nullptr);
  // These return nothing, so the check is simply that a null iterator does not crash them.
  KzEventIteratorReset(nullptr);
  KzEventIteratorDestroy(nullptr);
}

// A block far longer than the eight lock levels times a window, read from a
// file (no cheap random access, so windows of 64 words): every window gives
// its level back before the next takes one, and the walk reaches the end.
TEST(KzEventIterator, LongBlocksDoNotUseUpLockLevels) {
  testcap::Spec spec = BaseSpec();
  std::vector<uint64_t> entries;
  spec.separateLogChunk = true;
  // Enters and leaves alternate, so depth never passes 1 and scope overflow plays no part. At 64
  // words a window, 4000 entries need 63 windows per block.
  for (uint32_t i = 0; i < 4000; ++i) entries.push_back(i % 2 ? Leave(1, i) : Enter(1, i));
  spec.frames = {FrameOf(1, 0, 10000, {{1, entries}}), FrameOf(2, 10000, 20000, {{1, entries}})};
  const std::vector<uint8_t> bytes = testcap::Build(spec);
  ZVT::test::TempFolder folder("kz-iterator");
  const std::string path = folder.child("long.qdmx");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // session opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  KzSession* session = KzCreateSessionFromFile(path.c_str(), 0);
  ASSERT_NE(session, nullptr);
  KzEventIterator* it = KzEventIteratorCreate(session);
  SetOptions(it, {{kOptNoFrameEvents}});
  size_t events = 0;
  while (KzEventIteratorNext(it)) ++events;
  EXPECT_EQ(events, 8000u);
  // Read while the iterator still exists, so the locks must have been given back by the walk
  // itself and not by the destroy call.
  EXPECT_EQ(KzGetContainer(session)->GetLockDepth(), 0u);
  KzEventIteratorDestroy(it);
  KzDestroySession(session);
}

}  // namespace
}  // namespace LibKZ
