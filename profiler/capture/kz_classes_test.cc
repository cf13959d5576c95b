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
#include "profiler/capture/stream_processor.h"

namespace LibKZ {
namespace {

namespace cio = QDMX::io_test;

const std::vector<cio::ChunkSpec> kClassChunks = {{QDMX::FileHeader, 1, 0, "class layer banner"},
                                                  {1050, 2, 0, std::string(3000, 'q')},
                                                  {2050, 3, 0, "progress"}};

// A plain container in the compact binary form, as bytes.
std::string ClassContainerBytes() {
  QDMX::ContainerContext container;
  cio::AddChunks(container, kClassChunks);
  return cio::WriteContainer(container, {0, false, true, true, nullptr});
}

class ClassLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  for (const bool indexed : {false, true}) {
    std::unique_ptr<Session> session = CreateSessionFromFile(source, 0, indexed);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->IsContainerValid());
    for (uint32_t mode = 0; mode <= 3; ++mode) {
      SCOPED_TRACE(testing::Message() << "indexed " << indexed << " mode " << mode);
      const std::vector<uint8_t> memory = session->WriteToMemory(mode);
      ASSERT_FALSE(memory.empty());
      QDMX::StreamProcessorChunkedMemory flat(4096);
      ASSERT_TRUE(ExportSession(session->Raw(), mode, &flat));
      EXPECT_EQ(memory, flat.GetChunkList());

      const std::string copy = folder.child("copy" + std::to_string(mode));
      ASSERT_TRUE(session->WriteToFile(mode, copy));
      const std::string written = cio::ReadFile(copy);
      EXPECT_EQ(written, std::string(memory.begin(), memory.end()));
      EXPECT_EQ(cio::FileMode(copy), 0600u);
      cio::LoadedContainer loaded(written, "", cio::StorageKind::kBuffer, true);
      const auto chunks = cio::LoadedChunks(loaded.container());
      ASSERT_EQ(chunks.size(), kClassChunks.size());
      for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].payload, kClassChunks[i].data);
    }
    // A mode above 3 is refused by the session export (WriteContainer
    // alone writes it as mode 0).
    EXPECT_TRUE(session->WriteToMemory(4).empty());
    EXPECT_FALSE(session->WriteToFile(4, folder.child("four")));
    // A file that cannot be created.
    EXPECT_FALSE(session->WriteToFile(0, folder.child("no/such/folder/file")));
  }
}

TEST_F(ClassLayerTest, AContainerThatIsNotLoadedExportsNothing) {
  ZVT::test::TempFolder folder("kz-classes-invalid");
  const std::string junk(4096, 'j');
  std::unique_ptr<Session> fromBuffer =
      CreateSessionFromBuffer(junk.data(), static_cast<uint32_t>(junk.size()));
  ASSERT_NE(fromBuffer, nullptr);
  EXPECT_FALSE(fromBuffer->IsContainerValid());
  EXPECT_TRUE(fromBuffer->WriteToMemory(0).empty());
  EXPECT_TRUE(fromBuffer->WriteToMemory(3).empty());
  EXPECT_FALSE(fromBuffer->WriteToFile(0, folder.child("out")));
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
  EXPECT_NE(BuildViewerPage(1, 1).find("\"https://assets.example.com/viewer/1.1/libkz.js\""),
            std::string::npos);
  EXPECT_FALSE(setHtmlAssetsBaseUrl("https://x\"/><script>alert(1)</script>"));
  EXPECT_FALSE(setHtmlAssetsBaseUrl(std::string("a\0b", 3)));
  EXPECT_EQ(GetViewerBasePath(), "https://assets.example.com/viewer");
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
  int* destroyed_;
};

TEST_F(ClassLayerTest, RecordValuesListsAndEntriesCopyWhatTheFlatGettersFind) {
  const std::string bytes = kz_test::StandardCapture();
  int destroyed = 0;
  std::unique_ptr<Session> s =
      CreateSession(std::make_unique<CountedBuffer>(bytes, &destroyed), 0, true);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsContainerValid());
  EXPECT_EQ(s->GetCaptureCount(), 2u);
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
  EXPECT_TRUE(s->GetRecords(7).empty());

  EXPECT_EQ(s->GetTimerIds(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(s->GetCounterIds(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(s->GetThreadIds(), (std::vector<uint32_t>{1, 3}));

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
  EXPECT_GT(s->GetLastSize(), 0u);
  EXPECT_FALSE(s->GetTimer(99));
  const std::optional<CounterInfo> counter = s->GetCounter(1);
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->name, "memory");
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
  EXPECT_EQ(s->GetCaptureText(), std::optional<std::string>("synthetic"));
  const std::optional<TickInfo> tick = s->GetTickInfo();
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->cpuMsPerTick, 0.5f);
  EXPECT_EQ(tick->gpuMsPerTick, 0.25f);

  const std::vector<ArrayEntry> samples = s->GetCounterSamples(1);
  ASSERT_EQ(samples.size(), 3u);
  const double want[][2] = {{5, 1.0}, {6, 2.5}, {8, 4.0}};
  for (size_t i = 0; i < samples.size(); ++i) {
    double value = 0;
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
  for (uint32_t f = 5; f <= 9; ++f) {
    EXPECT_EQ(values[f - 5].key, f);
    EXPECT_EQ(values[f - 5].bits, uint64_t{f} << 40);
    EXPECT_EQ(times[f - 5].bits, 1700000000u + f);
  }
  EXPECT_FALSE(s->GetLabelAt(0));
  EXPECT_EQ(s->GetLabelAtRaw(0).data, nullptr);

  // Another owner of the handle keeps the session (and its storage) alive.
  std::shared_ptr<SessionHandle> other = s->Handle();
  s.reset();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(KzGetCaptureCount(other->session()), 2u);
  other.reset();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace LibKZ
