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

}  // namespace
}  // namespace LibKZ
