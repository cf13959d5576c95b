/*
 * Opens captures and containers built in memory through the owning C++ classes and checks that
 * they answer as the flat functions beneath them do. The usual path runs from a builder to bytes,
 * from bytes to a Session, and from there to copied values, iterators or exports, which are
 * compared with the numbers that went in. CountedBuffer serves as the storage of some sessions, so
 * its count shows when the last owner of a handle has gone. The viewer base path and the control
 * switch are set outside any session, so they are put back after use.
 */
#include "profiler/capture/kz_classes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "profiler/capture/capture_export.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/container_test_util.h"
#include "profiler/capture/data_context.h"
#include "profiler/capture/kz_session_test_util.h"
#include "profiler/capture/kz_test_capture.h"
#include "profiler/capture/stream_processor.h"

namespace LibKZ {
namespace {

namespace cio = QDMX::io_test;

// Three payloads of different size: two short texts around 3000 equal bytes. The reload check
// compares payloads by index, so the order here is also the order in which a reloaded container
// must list them.
const std::vector<cio::ChunkSpec> kClassChunks = {{QDMX::FileHeader, 1, 0, "class layer banner"},
                                                  {1050, 2, 0, std::string(3000, 'q')},
                                                  {2050, 3, 0, "progress"}};

// A plain container in the compact binary form, as bytes.
std::string ClassContainerBytes() {
  QDMX::ContainerContext container;
  cio::AddChunks(container, kClassChunks);
  return cio::WriteContainer(container, {0, false, true, true, nullptr});
}

// The viewer base path is not part of a session, so it outlasts a test. Clearing it on both sides
// keeps a value set by one test out of the next, and gives the first test a known start.
class ClassLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before the test body, so library setup comes before the first session or container is
    // made.
    Initialize();
    SetViewerBasePath("", 0);
  }
  void TearDown() override { SetViewerBasePath("", 0); }
};

// Each export mode through a session opened from a file gives what the
// flat export gives, and loads back with the same chunks.
TEST_F(ClassLayerTest, ASessionExportsItsLoadedContainerToAFileAndToMemoryInEachMode) {
  ZVT::test::TempFolder folder("kz-classes-export");
  const std::string source = folder.child("source.qdmx");
  cio::WriteFile(source, ClassContainerBytes());
  // Both ways of opening the source must lead to the same export results, so the whole set of
  // modes runs once with indexed off and once with it on.
  for (const bool indexed : {false, true}) {
    std::unique_ptr<Session> session = CreateSessionFromFile(source, 0, indexed);
    // An ASSERT here, not an EXPECT: the lines below dereference the session, so the test has to
    // stop if opening failed.
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->IsContainerValid());
    for (uint32_t mode = 0; mode <= 3; ++mode) {
      SCOPED_TRACE(testing::Message() << "indexed " << indexed << " mode " << mode);
      const std::vector<uint8_t> memory = session->WriteToMemory(mode);
      ASSERT_FALSE(memory.empty());
      // The reference output: the flat export writes the same mode into a chunked memory stream,
      // and its bytes must equal those that the class returned as a vector.
      QDMX::StreamProcessorChunkedMemory flat(4096);
      ASSERT_TRUE(ExportSession(session->Raw(), mode, &flat));
      EXPECT_EQ(memory, flat.GetChunkList());

      // The name depends on the mode alone, so the second round of the outer loop writes over the
      // files of the first. Writing must therefore replace an existing file, or the comparison
      // below would see old content.
      const std::string copy = folder.child("copy" + std::to_string(mode));
      ASSERT_TRUE(session->WriteToFile(mode, copy));
      const std::string written = cio::ReadFile(copy);
      EXPECT_EQ(written, std::string(memory.begin(), memory.end()));
      // Octal 0600 gives read and write to the owner and nothing to group or others.
      EXPECT_EQ(cio::FileMode(copy), 0600u);
      cio::LoadedContainer loaded(written, "", cio::StorageKind::kBuffer, true);
      const auto chunks = cio::LoadedChunks(loaded.container());
      // The sizes must agree before the loop, because the loop uses the index of a loaded chunk to
      // read kClassChunks.
      ASSERT_EQ(chunks.size(), kClassChunks.size());
      for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].payload, kClassChunks[i].data);
    }
    // A mode above 3 is refused by the session export (WriteContainer
    // alone writes it as mode 0).
    EXPECT_TRUE(session->WriteToMemory(4).empty());
    // The file path has to refuse the same mode as the memory path, but reports it as false where
    // WriteToMemory reports an empty vector.
    EXPECT_FALSE(session->WriteToFile(4, folder.child("four")));
    // A file that cannot be created.
    EXPECT_FALSE(session->WriteToFile(0, folder.child("no/such/folder/file")));
  }
}

TEST_F(ClassLayerTest, AContainerThatIsNotLoadedExportsNothing) {
  ZVT::test::TempFolder folder("kz-classes-invalid");
  const std::string junk(4096, 'j');
  // Bytes that are no container still give a session object. The failure shows in IsContainerValid
  // and in the exports, unlike the missing file further down, for which the factory itself returns
  // null.
  std::unique_ptr<Session> fromBuffer =
      CreateSessionFromBuffer(junk.data(), static_cast<uint32_t>(junk.size()));
  ASSERT_NE(fromBuffer, nullptr);
  EXPECT_FALSE(fromBuffer->IsContainerValid());
  EXPECT_TRUE(fromBuffer->WriteToMemory(0).empty());
  EXPECT_TRUE(fromBuffer->WriteToMemory(3).empty());
  EXPECT_FALSE(fromBuffer->WriteToFile(0, folder.child("out")));
  // The null session is refused although the stream is null as well, so a caller gets false and
  // not a crash.
  EXPECT_FALSE(ExportSession(nullptr, 0, nullptr));
  EXPECT_FALSE(ExportSessionToExternalTool(nullptr, 0));
  // An output that takes no bytes makes every export fail.
  const std::string bytes = ClassContainerBytes();
  std::unique_ptr<Session> session =
      CreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(ExportSessionToExternalTool(session->Raw(), 0));
  // Wrapping null gives null; factories that fail give null.
  EXPECT_EQ(Session::Wrap(nullptr), nullptr);
  EXPECT_EQ(CreateSessionFromFile(folder.child("missing"), 0), nullptr);
  EXPECT_EQ(CreateSessionFromHost(nullptr, 0, 0), nullptr);
}

// The profiler's settings value reaches the page through the one setter,
// with its refusals.
TEST_F(ClassLayerTest, TheAssetsBaseUrlSetsTheViewerBasePathOrIsRefused) {
  EXPECT_TRUE(setHtmlAssetsBaseUrl("https://assets.example.com/viewer"));
  // The page address is the base, then the two version numbers joined by a dot, then the script
  // name: base /viewer with 1 and 1 gives /viewer/1.1/libkz.js, inside double quotes.
  EXPECT_NE(BuildViewerPage(1, 1).find("\"https://assets.example.com/viewer/1.1/libkz.js\""),
            std::string::npos);
  // The value ends up between double quotes in the page, so one that holds a quote and markup
  // would close the attribute early. It is refused as a whole.
  EXPECT_FALSE(setHtmlAssetsBaseUrl("https://x\"/><script>alert(1)</script>"));
  // The explicit length 3 keeps the zero byte inside the string; built from the literal alone, it
  // would end after "a" and test nothing special.
  EXPECT_FALSE(setHtmlAssetsBaseUrl(std::string("a\0b", 3)));
  // Neither refusal touched the stored value: the base accepted first is still in place.
  EXPECT_EQ(GetViewerBasePath(), "https://assets.example.com/viewer");
  // An empty base is accepted, not refused, and clears the earlier one.
  EXPECT_TRUE(setHtmlAssetsBaseUrl(""));
  EXPECT_EQ(GetViewerBasePath(), "");
}

// A buffer storage that counts its destruction, to see when the session
// behind every owner is gone.
class CountedBuffer : public QDMX::DataContextSingleBuffer {
 public:
  CountedBuffer(const std::string& bytes, int* destroyed)
      : QDMX::DataContextSingleBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
        destroyed_(destroyed) {}
  ~CountedBuffer() override { ++*destroyed_; }

 private:
  // Borrowed, not owned. The counter must outlive the storage, which is why the tests declare it
  // before the session: locals are destroyed in reverse order, so the session goes first.
  int* destroyed_;
};

// Covers each kind of copied value on one capture: a found record comes back filled, an unknown id
// as an empty optional or an empty list. The last part checks who keeps the session alive.
TEST_F(ClassLayerTest, RecordValuesListsAndEntriesCopyWhatTheFlatGettersFind) {
  const std::string bytes = kz_test::StandardCapture();
  int destroyed = 0;
  std::unique_ptr<Session> s =
      CreateSession(std::make_unique<CountedBuffer>(bytes, &destroyed), 0, true);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsContainerValid());
  EXPECT_EQ(s->GetCaptureCount(), 2u);
  // The call returns the session itself by reference, so it can be chained; comparing addresses
  // rules out a copy.
  EXPECT_EQ(&s->RequestFullReload(), s.get());

  const std::vector<CaptureInfo> captures = s->GetCaptures();
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_EQ(captures[0].firstTick, 1000u);
  EXPECT_EQ(captures[0].lastTick, 2000u);
  EXPECT_EQ(captures[0].mode, 1u);
  EXPECT_EQ(captures[1].mode, 2u);
  const std::vector<RecordInfo> records = s->GetRecords(0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].firstFrame, 5u);
  // A capture index out of range gives an empty list, not an error. The capture has indexes 0 and
  // 1 only.
  EXPECT_TRUE(s->GetRecords(7).empty());

  EXPECT_EQ(s->GetTimerIds(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(s->GetCounterIds(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(s->GetThreadIds(), (std::vector<uint32_t>{1, 3}));

  // An empty want stands for an id that must not be found, so found and missing groups can share
  // one loop.
  struct GroupCase {
    uint32_t id;
    std::optional<GroupInfo> want;
  };
  const GroupCase groups[] = {{1, GroupInfo{1, "Main", 0x10, false}},
                              {2, GroupInfo{2, "Gpu", 0x20, true}},
                              {9, std::nullopt}};
  for (const GroupCase& c : groups) {
    SCOPED_TRACE(c.id);
    const std::optional<GroupInfo> got = s->GetGroup(c.id);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // The ASSERT above has shown that both sides agree, so an empty result here is the expected
    // one and there are no fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->id, c.want->id);
    EXPECT_EQ(got->name, c.want->name);
    EXPECT_EQ(got->color, c.want->color);
    EXPECT_EQ(got->isGpu, c.want->isGpu);
  }
  const std::optional<TimerInfo> timer = s->GetTimer(2);
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->name, "Physics");
  EXPECT_EQ(timer->groupId, 1u);
  EXPECT_EQ(timer->color, 0xFF0002u);
  EXPECT_TRUE(timer->flags);
  EXPECT_EQ(s->GetTimerRaw(2) != nullptr, true);
  // Read straight after the raw lookup, before GetTimer(99) below makes another lookup on the
  // session.
  EXPECT_GT(s->GetLastSize(), 0u);
  EXPECT_FALSE(s->GetTimer(99));
  const std::optional<CounterInfo> counter = s->GetCounter(1);
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->name, "memory");
  // The link is checked from both ends: counter 1 names 2 as its first child, and counter 2 names
  // 1 as its parent.
  EXPECT_EQ(counter->firstChildId, 2u);
  const std::optional<CounterInfo> child = s->GetCounter(2);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->parentId, 1u);
  EXPECT_EQ(child->level, 1u);
  const std::optional<ThreadInfo> thread = s->GetThread(3);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->name, "gpu");
  EXPECT_EQ(thread->logCapacity, 4096u);
  EXPECT_TRUE(thread->isGpu);
  // The frame's numbers follow from its id: profiler frame 100 + 7 = 107, begin 1000 + 10 * 7 =
  // 1070, and end 10 ticks later at 1080. Frame 8, read in the reopening test, begins at 1080 by
  // the same rule.
  const std::optional<FrameInfo> frame = s->GetFrame(7);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frameNumber, 7u);
  EXPECT_EQ(frame->profilerFrame, 107u);
  EXPECT_EQ(frame->cpuTickBegin, 1070u);
  EXPECT_EQ(frame->cpuTickEnd, 1080u);
  EXPECT_TRUE(frame->threads.empty());
  // The capture's frames start at 5, so 4 lies just below the range.
  EXPECT_FALSE(s->GetFrame(4));
  EXPECT_EQ(s->GetCaptureText(), std::optional<std::string>("synthetic"));
  const std::optional<TickInfo> tick = s->GetTickInfo();
  ASSERT_TRUE(tick);
  // 0.5 and 0.25 have exact binary forms, so plain equality is enough for these floats.
  EXPECT_EQ(tick->cpuMsPerTick, 0.5f);
  EXPECT_EQ(tick->gpuMsPerTick, 0.25f);

  const std::vector<ArrayEntry> samples = s->GetCounterSamples(1);
  ASSERT_EQ(samples.size(), 3u);
  // Pairs of frame key and value. Frame 7 is left out, so samples are matched by their stored key
  // and cannot be found by counting on from 5.
  const double want[][2] = {{5, 1.0}, {6, 2.5}, {8, 4.0}};
  for (size_t i = 0; i < samples.size(); ++i) {
    double value = 0;
    // The entry carries the raw 64 bits of a double. Copying the bytes recovers the value, whereas
    // a numeric cast of bits would give a huge, unrelated number.
    std::memcpy(&value, &samples[i].bits, sizeof value);
    EXPECT_EQ(samples[i].key, static_cast<uint32_t>(want[i][0]));
    EXPECT_EQ(value, want[i][1]);
  }
  EXPECT_TRUE(s->GetCounterSamples(5).empty());
  const std::optional<ArrayEntry> last = s->GetLastCounterSample(1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->key, 8u);
  const std::vector<ArrayEntry> values = s->GetFrameValues();
  const std::vector<ArrayEntry> times = s->GetFrameTimes();
  ASSERT_EQ(values.size(), 5u);
  ASSERT_EQ(times.size(), 5u);
  // Keys run from 5 to 9 without a gap, so entry f - 5 belongs to frame f: frame 7 is at index 2.
  for (uint32_t f = 5; f <= 9; ++f) {
    EXPECT_EQ(values[f - 5].key, f);
    // The brace widens f to 64 bits before the shift, since shifting a 32-bit value by 40 is
    // undefined. The result lies wholly above bit 31, so a getter that kept only 32 bits would
    // return 0 and fail.
    EXPECT_EQ(values[f - 5].bits, uint64_t{f} << 40);
    EXPECT_EQ(times[f - 5].bits, 1700000000u + f);
  }
  EXPECT_FALSE(s->GetLabelAt(0));
  EXPECT_EQ(s->GetLabelAtRaw(0).data, nullptr);

  // Another owner of the handle keeps the session (and its storage) alive.
  std::shared_ptr<SessionHandle> other = s->Handle();
  // Only the Session object goes here. The shared handle still has an owner, so the storage count
  // stays 0 and the flat getter goes on working until that owner lets go too.
  s.reset();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(KzGetCaptureCount(other->session()), 2u);
  other.reset();
  EXPECT_EQ(destroyed, 1);
}

// One frame on one thread: Frame { Physics { label } }, with two counters
// below a third.
testcap::Spec ClassIteratorSpec() {
  testcap::Spec spec;
  spec.groups = {{1, "Main"}, {2, "Sim"}};
  spec.timers = {{1, "Frame", 1}, {2, "Physics", 2}, {3, "PhysicsStep", 2}};
  spec.threads = {{7, "Main"}};
  // Each row gives id, name, parent, next sibling, first child and level. Memory (1) points down
  // to Heap (2), Heap points across to Stack (3), and both name 1 as parent, so a depth-first walk
  // yields 1, 2, 3.
  spec.counters = {{1, "Memory", 0, 0, 2, 0}, {2, "Heap", 1, 3, 0, 1}, {3, "Stack", 1, 0, 0, 1}};
  spec.labelBase = 0x1000;
  // "level one" has 9 characters; the length 10 takes in the terminating zero, which a string
  // built without a length would drop.
  spec.labelBytes = std::string("level one\0", 10);
  testcap::Frame frame;
  frame.profilerFrame = 40;
  frame.cpuBegin = 100;
  frame.cpuEnd = 200;
  // Enter and leave events must nest: timer 3 opens and closes inside timer 2, which lies inside
  // timer 1, and the ticks rise from 100 to 190, within the frame's 100 to 200.
  frame.blocks = {{7,
                   {testcap::Enter(1, 100), testcap::Enter(2, 110), testcap::LabelAt(0x1000),
                    testcap::Enter(3, 115), testcap::Leave(3, 118), testcap::Leave(2, 120),
                    testcap::Leave(1, 190)}}};
  spec.frames = {frame};
  return spec;
}

// Reads the option table an iterator was given: field n at slot 4 + 2n.
struct ClassOptionsView : private flatbuffers::Table {
  bool Verify(flatbuffers::Verifier& v) const { return VerifyTableStart(v) && v.EndTable(); }
  // A field left out of the table reads as 0, the default passed here, so an unset option and one
  // stored as 0 look alike to the checks.
  uint32_t U32(int field) const { return GetField<uint32_t>(Slot(field), 0); }
  uint8_t U8(int field) const { return GetField<uint8_t>(Slot(field), 0); }
  std::vector<uint32_t> Ids(int field) const {
    const auto* v = GetPointer<const flatbuffers::Vector<uint32_t>*>(Slot(field));
    return v ? std::vector<uint32_t>(v->begin(), v->end()) : std::vector<uint32_t>{};
  }
  // Maps a field number to its vtable offset: field 0 is at 4, and field 14, the last one read
  // here, at 4 + 28 = 32.
  static flatbuffers::voffset_t Slot(int field) {
    return static_cast<flatbuffers::voffset_t>(4 + 2 * field);
  }
};

TEST_F(ClassLayerTest, QueriesIteratorsAndOptionsThroughTheClasses) {
  const std::vector<uint8_t> bytes = testcap::Build(ClassIteratorSpec());
  // (The event walk over this capture is checked with the iterator's own
  // tests; here the class's ownership, moves and options.)
  ASSERT_FALSE(bytes.empty());
  int destroyed = 0;
  const std::string copy(bytes.begin(), bytes.end());
  std::unique_ptr<Session> s = CreateSession(std::make_unique<CountedBuffer>(copy, &destroyed), 0);
  ASSERT_NE(s, nullptr);

  // timers lists the expected ids in order. The same row also checks the single lookup, which must
  // give the first of them, or 0 when the list is empty.
  struct QueryCase {
    const char* pattern;
    bool matchCase;
    std::vector<uint32_t> timers;
  };
  // A pattern without a star has to match the whole name: "physics" finds timer 2 but not
  // PhysicsStep, which "Phys*" does find. The bar separates alternatives, and matchCase decides
  // whether "physics" finds anything at all.
  const QueryCase queries[] = {{"Phys*", true, {2, 3}},
                               {"physics", false, {2}},
                               {"physics", true, {}},
                               {"Frame|Physics", true, {1, 2}},
                               {"Nothing*", false, {}}};
  for (const QueryCase& q : queries) {
    SCOPED_TRACE(q.pattern);
    EXPECT_EQ(s->FindTimerIds(q.pattern, q.matchCase), q.timers);
    EXPECT_EQ(s->FindTimerId(q.pattern, q.matchCase), q.timers.empty() ? 0u : q.timers[0]);
  }
  EXPECT_EQ(s->FindGroupIds("S?m", true), (std::vector<uint32_t>{2}));
  EXPECT_EQ(s->FindThreadId("main", false), 7u);
  EXPECT_EQ(s->GetTimerIdsByGroup(2), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(s->GetTimerIdsByGroupNames("Main", true), (std::vector<uint32_t>{1}));
  EXPECT_EQ(s->FindCounterIds("Memory/*", true), (std::vector<uint32_t>{2, 3}));

  EventIterator events(*s);
  ASSERT_NE(events.Raw(), nullptr);
  EventIteratorOptions chosen;
  chosen.firstFrame = 3;
  chosen.lastFrame = 9;
  chosen.skipGpuThread = true;
  chosen.reportThreadEnds = true;
  chosen.attachLabelsToScopes = true;
  chosen.threadIds = {7};
  chosen.excludedTimerIds = {3, 1};
  // The chosen values are written as a flatbuffers table into the flat iterator's options buffer;
  // the block below reads that buffer back.
  events.SetOptions(chosen);
  {
    const auto* buffer =
        static_cast<const uint8_t*>(KzEventIteratorGetOptionsBuffer(events.Raw(), 0));
    ASSERT_NE(buffer, nullptr);
    // The first four bytes hold the length of the table without themselves, so the verifier is
    // given size + 4 bytes.
    const uint32_t size = flatbuffers::ReadScalar<uint32_t>(buffer);
    flatbuffers::Verifier verifier(buffer, size + 4, 64, 1000000);
    ASSERT_TRUE(verifier.VerifySizePrefixedBuffer<ClassOptionsView>(nullptr));
    const auto* table = flatbuffers::GetSizePrefixedRoot<ClassOptionsView>(buffer);
    EXPECT_EQ(table->U32(0), 3u);
    EXPECT_EQ(table->U32(1), 9u);
    // These are fields 2 to 10. Three switches were set above, so three entries are 1, and the
    // ones left alone must read 0.
    const uint8_t flags[9] = {1, 0, 0, 0, 0, 0, 0, 1, 1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(table->U8(2 + i), flags[i]) << "flag " << i;
    // Field 11 holds the thread ids and field 14 the excluded timers. The two lists between them
    // were not chosen and stay empty, and {3, 1} must keep the caller's order.
    EXPECT_EQ(table->Ids(11), (std::vector<uint32_t>{7}));
    EXPECT_TRUE(table->Ids(12).empty());
    EXPECT_TRUE(table->Ids(13).empty());
    EXPECT_EQ(table->Ids(14), (std::vector<uint32_t>{3, 1}));
  }
  CounterIterator counters(*s);
  // The limit of 100 in the loops that fill this list ends the test with a failure, not a hang, if
  // a walk never finishes.
  std::vector<uint32_t> walked;
  while (walked.size() < 100 && counters.Next()) walked.push_back(counters.GetNode()->counterId);
  EXPECT_EQ(walked, (std::vector<uint32_t>{1, 2, 3}));
  // The walk now starts at counter 3 alone. Its parent 1 is above the start and is not visited,
  // and Reset is needed because the first walk has run to its end.
  counters.SetOptions({3});
  counters.Reset();
  walked.clear();
  while (walked.size() < 100 && counters.Next()) walked.push_back(counters.GetNode()->counterId);
  EXPECT_EQ(walked, (std::vector<uint32_t>{3}));

  // Moving an iterator takes the flat iterator along and leaves the source
  // empty.
  KzEventIterator* raw = events.Raw();
  EventIterator moved(std::move(events));
  EXPECT_EQ(events.Raw(), nullptr);
  EXPECT_EQ(moved.Raw(), raw);
  // A moved-from iterator may still be called: its getters answer false, null, 0 or an empty
  // optional.
  EXPECT_FALSE(events.Next());
  EXPECT_EQ(events.GetEvent(), nullptr);
  EXPECT_EQ(events.GetLabelAddress(), 0u);
  EXPECT_FALSE(events.GetLabelText());
  EventIteratorOptions options;
  options.timerIds = {2};
  events.SetOptions(options);  // on an empty iterator: nothing happens

  // The iterators keep the session alive after the session object goes;
  // the last one to go destroys it.
  s.reset();
  EXPECT_EQ(destroyed, 0);
  counters.Reset();
  walked.clear();
  while (walked.size() < 100 && counters.Next()) walked.push_back(counters.GetNode()->counterId);
  EXPECT_EQ(walked, (std::vector<uint32_t>{3}));
  { EventIterator gone(std::move(moved)); }
  // The event iterator has let go of its share, but counters still holds one, so the storage must
  // be alive.
  EXPECT_EQ(destroyed, 0);
  // Assigning an iterator made from a null handle drops the old one, and with it the last owner of
  // the session.
  counters = CounterIterator(std::shared_ptr<SessionHandle>());
  EXPECT_EQ(destroyed, 1);
}

// The timer id of every enter and leave event, "+id" and "-id", and the
// label texts met on the way.
std::vector<std::string> ClassWalk(EventIterator& it) {
  // The walk moves the caller's own iterator, so a second walk needs a Reset first. The guard of
  // 1000 steps ends a walk that would not finish by itself.
  std::vector<std::string> seen;
  for (int guard = 0; guard < 1000 && it.Next(); ++guard) {
    const KzEvent* e = it.GetEvent();
    if (e == nullptr) break;
    // Separate tests, not an else chain: an event with more than one flag set adds one entry for
    // each.
    if (e->isEnter) seen.push_back("+" + std::to_string(e->timerId));
    if (e->isLeave) seen.push_back("-" + std::to_string(e->timerId));
    if (e->isLabel) seen.push_back("label " + it.GetLabelText().value_or("<none>"));
  }
  return seen;
}

// One frame on thread 7, Frame { Physics { label } PhysicsStep }, built
// with the session tests' builder, walked through the class.
std::string ClassEventCapture() {
  kz_test::CaptureBuilder c;
  // Markers bracket the data: capture begin, record begin, the stores, record end, capture end.
  // The record begins with frame 40 and tick 100, the same numbers the frame below is given.
  c.Marker(kKindCaptureBegin, 1);
  c.Marker(kKindRecordBegin, 1, 40, 100);
  QDMX::DataChunk& data = c.Data();
  const std::string label("level one\0", 10);
  const uint32_t labelWord = c.LabelBytes(data, label);
  const std::vector<uint64_t> words = {testcap::Enter(1, 100),   testcap::Enter(2, 110),
                                       testcap::LabelAt(0x1000), testcap::Leave(2, 120),
                                       testcap::Enter(3, 130),   testcap::Leave(3, 140),
                                       testcap::Leave(1, 190)};
  // Seven events of 8 bytes each make 56 bytes. They go into the data chunk as raw memory through
  // the helper that also stores the label text.
  std::string raw(words.size() * 8, '\0');
  std::memcpy(raw.data(), words.data(), raw.size());
  const uint32_t logWord = c.LabelBytes(data, raw);
  ThreadSegment segment;
  segment.threadId = 7;
  segment.entryCount = static_cast<uint32_t>(words.size());
  // Packs the chunk id into the upper 32 bits and the word position into the lower: chunk 2 and
  // word 5 would give 0x0000000200000005. The id is widened first so that the shift does not lose
  // it.
  segment.location = uint64_t{data.header->chunkId} << 32 | logWord;
  FbBuilder b;
  QDMX::KVStore& frames = c.Store(kSlotFrames, 1);
  FrameFields fields;
  fields.frameNumber = 1;
  fields.profilerFrame = 40;
  fields.cpuTickBegin = 100;
  fields.cpuTickEnd = 200;
  // Only a pointer is stored, so segment has to stay alive until BuildFrame has run.
  fields.threads = &segment;
  fields.threadCount = 1;
  BuildFrame(b, fields);
  c.Table(frames, data, RecordKey::Id(kTypeFrame, 1), b);
  QDMX::KVStore& capture = c.Store(kSlotCapture);
  // First and last frame are both 1, the one frame stored above, so the capture's range agrees
  // with its content.
  c.Scalar(capture, RecordKey::Capture(kTypeFirstFrame), 1);
  c.Scalar(capture, RecordKey::Capture(kTypeLastFrame), 1);
  // The label range covers addresses 0x1000 to 0x100A, that is 10 bytes, and points at the stored
  // text. The label event at 0x1000 therefore resolves to its first character.
  c.Segment(capture, data,
            LabelSegment{0x1000, 0x1000 + label.size(), labelWord, data.header->chunkId});
  QDMX::KVStore& meta = c.Store(kSlotMetadata);
  const char* names[] = {"Frame", "Physics", "PhysicsStep"};
  // Timer ids start at 1 because 0 means "no timer" to the lookups, hence names[t - 1]. Each timer
  // needs both its table and an entry in the id list.
  for (uint32_t t = 1; t <= 3; ++t) {
    kz_test::BuildTimerTable(b, t, names[t - 1], 1);
    c.Table(meta, data, RecordKey::Id(kTypeTimer, t), b);
    c.Element(meta, RecordKey::Capture(kTypeTimerIds), {t});
  }
  BuildThread(b, ThreadFields{7, "main", 4096, 0});
  c.Table(meta, data, RecordKey::Id(kTypeThread, 7), b);
  c.Element(meta, RecordKey::Capture(kTypeThreadIds), {7});
  c.Marker(kKindRecordEnd, 1, 41, 200);
  c.Marker(kKindCaptureEnd);
  return c.Bytes();
}

TEST_F(ClassLayerTest, TheEventIteratorClassWalksWithItsOptionsAndOutlivesItsSession) {
  const std::string bytes = ClassEventCapture();
  int destroyed = 0;
  std::unique_ptr<Session> s = CreateSession(std::make_unique<CountedBuffer>(bytes, &destroyed), 0);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->GetFrame(1));
  EventIterator events(*s);
  // The expected order shows the nesting: the label falls between enter and leave of timer 2, and
  // timer 3 follows as a sibling, all inside timer 1.
  const std::vector<std::string> all = {"+1", "+2", "label level one", "-2", "+3", "-3", "-1"};
  EXPECT_EQ(ClassWalk(events), all);
  EventIteratorOptions options;
  options.excludedTimerIds = {2};
  events.SetOptions(options);
  // The walk above ran to the end, so without a Reset the next one would have nothing left to
  // read.
  events.Reset();
  std::vector<std::string> walked = ClassWalk(events);
  EXPECT_EQ(std::count(walked.begin(), walked.end(), "+2"), 0);
  EXPECT_EQ(std::count(walked.begin(), walked.end(), "+3"), 1);
  // Starts from fresh options, so the exclusion of timer 2 does not carry over into the check of
  // the timerIds filter.
  options = EventIteratorOptions{};
  options.timerIds = {3};
  events.SetOptions(options);
  events.Reset();
  walked = ClassWalk(events);
  EXPECT_EQ(std::count(walked.begin(), walked.end(), "+1"), 0);
  EXPECT_EQ(std::count(walked.begin(), walked.end(), "+3"), 1);
  // Destroying the session object first keeps the session for the
  // iterator; the iterator's end destroys it.
  events.SetOptions(EventIteratorOptions{});
  s.reset();
  EXPECT_EQ(destroyed, 0);
  events.Reset();
  EXPECT_EQ(ClassWalk(events), all);
  { EventIterator last(std::move(events)); }
  EXPECT_EQ(destroyed, 1);
}

// A capture exported in each mode reopens from its file with the same
// captures and records; the text modes too, page and all.
TEST_F(ClassLayerTest, AnExportedCaptureReopensWithTheSameRecordsInEveryMode) {
  ZVT::test::TempFolder folder("kz-classes-reopen");
  const std::string bytes = kz_test::StandardCapture();
  std::unique_ptr<Session> source =
      CreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(source, nullptr);
  for (uint32_t mode = 0; mode <= 3; ++mode) {
    SCOPED_TRACE(mode);
    const std::string path = folder.child("capture" + std::to_string(mode));
    ASSERT_TRUE(source->WriteToFile(mode, path));
    // Modes 0 and 2 are reopened with indexed on, modes 1 and 3 with it off, so both ways of
    // loading meet exported files.
    std::unique_ptr<Session> back = CreateSessionFromFile(path, 0, mode % 2 == 0);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->IsContainerValid());
    EXPECT_EQ(back->GetCaptureCount(), 2u);
    EXPECT_EQ(back->GetRecordCount(0), 1u);
    // Compared with the source session rather than with fixed numbers: the export must not lose,
    // add or reorder ids.
    EXPECT_EQ(back->GetTimerIds(), source->GetTimerIds());
    const std::optional<TimerInfo> timer = back->GetTimer(2);
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->name, "Physics");
    EXPECT_EQ(back->GetCaptureText(), std::optional<std::string>("synthetic"));
    const std::optional<FrameInfo> frame = back->GetFrame(8);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->cpuTickBegin, 1080u);
    EXPECT_EQ(back->GetCounterSamples(1).size(), 3u);
  }
}

// Without a link every sender says no and the status reply is all zero;
// with the built-in transport, which answers nothing, they still do.
TEST_F(ClassLayerTest, ControlShimsSayNoWithoutAHostThatAnswers) {
  const std::string bytes = kz_test::StandardCapture();
  std::unique_ptr<Session> s =
      CreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(s, nullptr);
  // The reference owns nothing; s holds the handle and lives until the end of the test.
  SessionHandle& handle = *s->Handle();
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    // Switching control on or off succeeds even with no host there; only the sends that need an
    // answer fail.
    EXPECT_TRUE(EnableControl(enabled));
    EXPECT_FALSE(handle.SendControl10(true));
    EXPECT_FALSE(handle.SendControl20(true));
    EXPECT_FALSE(handle.SendControl30(false));
    EXPECT_FALSE(handle.SendControl40(8));
    EXPECT_FALSE(handle.SendControl50(1, 0));
    EXPECT_FALSE(handle.SendControl50(1, 0, 3));
    EXPECT_FALSE(handle.SendControl60(1));
    EXPECT_FALSE(handle.SendControl70(5));
    EXPECT_FALSE(SendControl10001("capture.kz", 1));
    EXPECT_FALSE(SendControl10002());
    EXPECT_FALSE(SendControl10003(1, true));
    EXPECT_FALSE(SendControl10006(1));
    EXPECT_FALSE(SendControl10007(1));
    const StreamStatus status = SendControl10004();
    // Counts the zero bytes, so a single byte that is not 0 brings the count below 28.
    EXPECT_EQ(std::count(std::begin(status.bytes), std::end(status.bytes), 0), 28);
  }
  // The loop ends with control switched on, so it is turned off again for the tests that run
  // later.
  EXPECT_TRUE(EnableControl(false));
}

}  // namespace
}  // namespace LibKZ
