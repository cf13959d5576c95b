// The capture dump tool run as a user runs it, on a synthetic capture file
// whose dump must match the golden text, and on files that are no capture.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/capture/kz_test_capture.h"

namespace LibKZ {
namespace {

using testcap::Enter;
using testcap::LabelAt;
using testcap::Leave;

// Builds the capture both tests start from, so a change here alters the golden text as well as the
// file that the second test cuts in half.
testcap::Spec DumpSpec() {
  testcap::Spec spec;
  spec.groups = {{1, "Render"}, {2, "Physics"}};
  spec.timers = {{1, "FrameUpdate", 1}, {2, "Physics", 2}, {3, "Phys1cs", 2}, {4, "GpuDraw", 1}};
  spec.threads = {{1, "Main"}, {2, "Worker"}, {5, "GPU"}};
  spec.gpuThreadId = 5;
  spec.counters = {{1, "Memory", 0, 4, 2, 0},
                   {2, "Heap", 1, 3, 5, 1},
                   {3, "Stack", 1, 0, 0, 1},
                   {4, "Disk", 0, 0, 0, 0},
                   {5, "Used", 2, 0, 0, 2}};
  spec.labelBase = 800;
  // The length is passed because the text holds null bytes, at which a plain C string would end.
  // The first label takes 12 bytes and its null, so the second starts at 800 + 13 = 813, the
  // address used by LabelAt below.
  spec.labelBytes = std::string("player \"one\"\0level-2\0", 21);
  // The frames begin with 41 and 43, which are not consecutive. In the second frame the words 1
  // and 2 are the payload of the extended entry before them, and thread 2 has an empty block.
  spec.frames = {
      {41,
       1000,
       2000,
       1005,
       2005,
       0,
       {{1, {Enter(1, 1100), LabelAt(800), Enter(2, 1200), Leave(2, 1300), Leave(1, 1900)}},
        {2, {Enter(3, 1150), LabelAt(813), Leave(3, 1250)}},
        {5, {Enter(4, 1010), Leave(4, 1090)}}}},
      {43,
       2000,
       3000,
       2005,
       3005,
       0,
       {{1, {Enter(1, 2100), testcap::Extended(7, 1, false), 1, 2, Leave(1, 2900)}}, {2, {}}}},
  };
  return spec;
}

// Binary mode keeps line ends as stored, so the comparison is byte for byte. A file that cannot be
// opened reads as an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream closes at the end of the statement, so the bytes are on file before the
// tool is started. Writing by size keeps embedded nulls.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const std::string& Tool() {
  static const std::string tool = std::string(ZVT_BINARY_DIR) + "/tools/kzdump/kzdump";
  return tool;
}

TEST(KzDumpTool, PrintsASyntheticCaptureAsTheGoldenText) {
  namespace pt = ZVT::platform::testing;
  ZVT::test::TempFolder folder("kzdump");
  const std::vector<uint8_t> bytes = testcap::Build(DumpSpec());
  ASSERT_FALSE(bytes.empty());
  const std::string path = folder.child("capture.qdmx");
  WriteBytes(path, std::string(bytes.begin(), bytes.end()));
  const auto run = pt::runProgram({Tool(), path}, "", 30000);
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  // A successful dump must leave the error stream empty, warnings included.
  EXPECT_EQ(run.errors, "");
  const std::string golden =
      ReadText(std::string(ZVT_SOURCE_DIR) + "/profiler/capture/testdata/kzdump_golden.txt");
  // Without this check an unreadable golden file would read as empty and match a tool that printed
  // nothing.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(run.output, golden);
}

TEST(KzDumpTool, AFileThatIsNoCaptureGetsTheReasonAndExitOne) {
  namespace pt = ZVT::platform::testing;
  ZVT::test::TempFolder folder("kzdump-bad");
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // The cut case needs a valid capture whose first half is still recognised as a container, so
  // that the tool fails with "truncated" and not with "not a container".
  const std::vector<uint8_t> whole = testcap::Build(DumpSpec());
  testcap::Spec empty;
  empty.frames.clear();
  const Case cases[] = {
      {"text.txt", "hello, not a capture\n", "not a container"},
      {"empty.qdmx", "", "not a container"},
      {"cut.qdmx", std::string(whole.begin(), whole.begin() + whole.size() / 2), "truncated"},
  };
  for (const Case& c : cases) {
    const std::string path = folder.child(c.name);
    WriteBytes(path, c.bytes);
    const auto run = pt::runProgram({Tool(), path}, "", 30000);
    EXPECT_EQ(run.exitCode, 1) << c.name;
    // The reason is searched for as a part of the message, so the wording around it may change.
    EXPECT_NE(run.errors.find(c.reason), std::string::npos) << c.name << ": " << run.errors;
  }
  // This name is never written to the folder, which tests the failure to open apart from the
  // failure to parse.
  const auto missing = pt::runProgram({Tool(), folder.child("missing.qdmx")}, "", 30000);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.errors.find("cannot be opened"), std::string::npos) << missing.errors;
  // A call without a path exits with 2, which scripts can tell from the 1 of a bad file.
  const auto usage = pt::runProgram({Tool()}, "", 30000);
  EXPECT_EQ(usage.exitCode, 2);
}

}  // namespace
}  // namespace LibKZ
