/*
 * Exercises the shared memory against real system objects, with several SharedMemory instances of
 * one name standing in for separate processes. The fixture gives each test a fresh object name,
 * and the bytes are also checked from outside through the object's file, so a layout error can't
 * hide behind a matching read and write. Misuse is checked in death tests, and object names are
 * compared with the digest of the b3sum tool where it is installed. Error codes are written as
 * plain numbers, so renumbering the constants fails here.
 */
#include "crashhandler/shared_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/data/build_info.h"
#include "base/flags/flags_test_util.h"
#include "crashhandler/counter_test_util.h"
#include "platform/files/file_open.h"
#include "platform/process/process_info.h"
#include "platform/files/shared_memory.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::Vantry {
namespace {

using testing::objectBytes;
using testing::objectExists;
using testing::shmPath;

// A name of this test alone, unlinked before and after.
class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    // The process id separates test programs running at once, and the serial separates the tests
    // within one.
    name_ = "zvt-shm-test-" + std::to_string(platform::currentProcessId()) + "-" +
            std::to_string(serial++);
    // An object left by an aborted run under a reused process id would make the first initialize
    // report kOpened instead of kCreated.
    platform::unlinkSharedMemory(name_.c_str());
  }
  void TearDown() override { platform::unlinkSharedMemory(name_.c_str()); }

  std::string name_;
};

// Sizes 4 and 124 put the second segment at offset 4 and make the object 128 bytes long.
const ISharedMemory::Segments kCounterLike = {{"Header", 4}, {"InstanceCounterSegment", 124}};

TEST_F(SharedMemoryTest, TheFirstCreatesAZeroedPrivateObjectAndTheSecondOpensIt) {
  SharedMemory first(name_);
  first.registerSegments(kCounterLike);
  EXPECT_EQ(first.totalLength(), 128u);
  auto [outcome, error] = first.initialize();
  ASSERT_FALSE(error) << error->toString();
  EXPECT_EQ(outcome, ISharedMemory::InitializeOutcome::kCreated);
  // Read from outside the class, so this also shows that the object got its full length and not
  // just a mapping.
  EXPECT_EQ(objectBytes(name_), std::vector<uint8_t>(128, 0));
  platform::FileInfo status;
  ASSERT_EQ(platform::describePath(shmPath(name_).c_str(), &status), 0);
  EXPECT_EQ(status.permissions & 0777, 0600u);
  EXPECT_EQ(status.owner, platform::effectiveUserId());

  const uint8_t data[] = {1, 2, 3, 4};
  // Offset 120 plus 4 bytes ends exactly at the segment's size of 124, which is bytes 124 to 127
  // of the object. Together with the header's bytes 0 to 3 this marks both ends.
  ASSERT_TRUE(first.write("InstanceCounterSegment", data, 4, 120).first);
  ASSERT_TRUE(first.write("Header", data, 4, 0).first);

  // A second instance with its own mapping plays the other process; the first stays mapped
  // throughout.
  SharedMemory second(name_);
  second.registerSegments(kCounterLike);
  auto [again, againError] = second.initialize();
  ASSERT_FALSE(againError);
  EXPECT_EQ(again, ISharedMemory::InitializeOutcome::kOpened);
  // Segments follow each other without gaps, in registration order.
  const std::vector<uint8_t> bytes = objectBytes(name_);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
            std::vector<uint8_t>(data, data + 4));
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()),
            std::vector<uint8_t>(data, data + 4));
  EXPECT_EQ(second.read("InstanceCounterSegment", 120, 4).first,
            std::vector<uint8_t>(data, data + 4));

  // One process's write is the other's read: both map the same object.
  const uint8_t nine = 9;
  ASSERT_TRUE(second.write("InstanceCounterSegment", &nine, 1, 0).first);
  EXPECT_EQ(first.read("InstanceCounterSegment", 0, 1).first, std::vector<uint8_t>{9});

  // Unlinking removes the name only: mappings go on, a new start begins from
  // nothing.
  first.unlink();
  EXPECT_FALSE(objectExists(name_));
  // The second instance still maps the object that lost its name, so the 9 is still there.
  EXPECT_EQ(second.read("InstanceCounterSegment", 0, 1).first, std::vector<uint8_t>{9});
  SharedMemory third(name_);
  third.registerSegments(kCounterLike);
  // The name is free again, so this creates a separate object although two instances still map the
  // old one; the zero read below proves that they differ.
  EXPECT_EQ(third.initialize().first, ISharedMemory::InitializeOutcome::kCreated);
  EXPECT_EQ(third.read("InstanceCounterSegment", 0, 1).first, std::vector<uint8_t>{0});
}

TEST_F(SharedMemoryTest, AnObjectSmallerThanRegisteredIsRefusedUnmapped) {
  SharedMemory small(name_);
  small.registerSegments({{"S", 64}});
  ASSERT_EQ(small.initialize().first, ISharedMemory::InitializeOutcome::kCreated);

  SharedMemory large(name_);
  // Needs 124 bytes where the object has 64, so the size check refuses it before anything is
  // mapped.
  large.registerSegments({{"S", 124}});
  auto [outcome, error] = large.initialize();
  EXPECT_EQ(outcome, ISharedMemory::InitializeOutcome::kFailed);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -2);
  EXPECT_EQ(error->message, "Shared Memory object " + name_ +
                                "'s size 64 is smaller than its requested total size 124");
  EXPECT_EQ(error->toString(), error->message + " (Code -2)");
  EXPECT_FALSE(large.isInitialized());
  // The segment is registered, but the refused instance counts as uninitialised, hence neither
  // bytes nor an error.
  const auto [bytes, readError] = large.read("S", 0);
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(readError);
}

TEST_F(SharedMemoryTest, AnObjectOfAnotherUserIsRefused) {
  if (platform::effectiveUserId() != 0)
    GTEST_SKIP() << "needs root to give the object to another user";
  SharedMemory mine(name_);
  mine.registerSegments({{"S", 124}});
  ASSERT_EQ(mine.initialize().first, ISharedMemory::InitializeOutcome::kCreated);
  // The test still runs as user 0, so the owner no longer matches. The size stays right, which
  // leaves ownership as the reason for the refusal.
  ASSERT_TRUE(platform::testing::changeOwner(shmPath(name_), 65534, 65534));

  SharedMemory other(name_);
  other.registerSegments({{"S", 124}});
  auto [outcome, error] = other.initialize();
  EXPECT_EQ(outcome, ISharedMemory::InitializeOutcome::kFailed);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, EPERM);
  EXPECT_NE(error->message.find("belongs to user 65534"), std::string::npos) << error->message;
  EXPECT_FALSE(other.isInitialized());
}

// No error for code 0; otherwise an error of that code and message.
void expectError(const std::optional<SharedMemoryError>& error, int code,
                 const std::string& message) {
  if (code == 0) {
    // The streamed text is evaluated only when the expectation fails, which is when the optional
    // holds an error to print.
    EXPECT_FALSE(error) << error->toString();
    return;
  }
  // A failed ASSERT returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  ASSERT_TRUE(error) << message;
  EXPECT_EQ(error->code, code);
  EXPECT_EQ(error->message, message);
}

TEST_F(SharedMemoryTest, WritesAndReadsStayInsideTheirSegment) {
  // "Pad" takes the first 8 bytes, so the segment under test starts at 8 and a write that ignored
  // its offset would land visibly in the neighbour.
  SharedMemory memory(name_);
  const uint8_t four[] = {0xA, 0xB, 0xC, 0xD};
  // Before initialisation nothing happens and nothing is an error.
  memory.registerSegments({{"Pad", 8}, {"InstanceCounterSegment", 124}});
  const auto [early, earlyError] = memory.write("InstanceCounterSegment", four, 4, 0);
  EXPECT_FALSE(early);
  EXPECT_FALSE(earlyError);
  EXPECT_EQ(memory.read("InstanceCounterSegment", 0).first.size(), 0u);
  EXPECT_FALSE(memory.read("InstanceCounterSegment", 0).second);
  ASSERT_EQ(memory.initialize().first, ISharedMemory::InitializeOutcome::kCreated);

  // Code 0 marks a write that must succeed. Against size 124, 4 bytes at 122 fail because 122
  // exceeds 120, the same 4 bytes at 120 just fit, and SIZE_MAX checks that the range test doesn't
  // wrap.
  struct WriteCase {
    const char* segment;
    const void* data;
    size_t length, offset;
    int code;
    std::string message;
  } writes[] = {
      {"InstanceCounterSegment", four, 4, 122, -5,
       "Out of bounds for InstanceCounterSegment-4-122-124"},
      {"InstanceCounterSegment", four, 4, 120, 0, ""},
      {"InstanceCounterSegment", four, 200, 0, -5,
       "Out of bounds for InstanceCounterSegment-200-0-124"},
      {"InstanceCounterSegment", four, 1, SIZE_MAX, -5,
       "Out of bounds for InstanceCounterSegment-1-" + std::to_string(SIZE_MAX) + "-124"},
      {"Missing", four, 4, 0, -3, "Missing is not a registered segment"},
      {"InstanceCounterSegment", nullptr, 4, 0, -4, "No valid data for InstanceCounterSegment"},
  };
  for (const WriteCase& c : writes) {
    const auto [written, error] = memory.write(c.segment, c.data, c.length, c.offset);
    EXPECT_EQ(written, c.code == 0) << c.message;
    ASSERT_NO_FATAL_FAILURE(expectError(error, c.code, c.message));
  }
  // The refused writes changed nothing; the neighbouring segment is intact.
  std::vector<uint8_t> expected(132, 0);
  // The one accepted write lies at 8 + 120 = 128, the last four of 132 bytes.
  std::memcpy(expected.data() + 128, four, 4);
  EXPECT_EQ(objectBytes(name_), expected);

  // size is the number of bytes expected back. An absent length appears as 0 in the message, and
  // the last case shows that reading zero bytes inside the segment succeeds.
  struct ReadCase {
    size_t offset;
    std::optional<size_t> length;
    int code;
    size_t size;
    std::string message;
  } reads[] = {
      {124, std::nullopt, -6, 0, "Out of bounds for InstanceCounterSegment-0-124-124"},
      {124, 4, -6, 0, "Out of bounds for InstanceCounterSegment-4-124-124"},
      {120, 5, -7, 0, "Out of bounds for InstanceCounterSegment-5-120-124"},
      {0, std::nullopt, 0, 124, ""},
      {100, std::nullopt, 0, 24, ""},
      {120, 4, 0, 4, ""},
      {123, 0, 0, 0, ""},
  };
  for (const ReadCase& c : reads) {
    const auto [bytes, error] = memory.read("InstanceCounterSegment", c.offset, c.length);
    EXPECT_EQ(bytes.size(), c.size) << c.offset;
    ASSERT_NO_FATAL_FAILURE(expectError(error, c.code, c.message));
  }
  // Without a length the read runs to the segment's end, 124 - 120 = 4 bytes.
  EXPECT_EQ(memory.read("InstanceCounterSegment", 120).first, std::vector<uint8_t>(four, four + 4));
  // Once initialised, an unknown name is an error, where before it would have given an empty
  // result.
  EXPECT_EQ(memory.read("Nope", 0).second->code, -3);
}

TEST_F(SharedMemoryTest, SegmentsRegisteredAfterInitialisationAreRefusedWithAWarning) {
  // Must exist before the late registration to catch its warning.
  FLog::testing::LogCapture log;
  SharedMemory memory(name_);
  memory.registerSegments({{"S", 16}});
  ASSERT_EQ(memory.initialize().first, ISharedMemory::InitializeOutcome::kCreated);
  memory.registerSegments({{"T", 16}});
  // The total must stay at the mapped 16 bytes, since the destructor unmaps that many.
  EXPECT_EQ(memory.totalLength(), 16u);
  EXPECT_EQ(memory.read("T", 0).second->code, -3);
  EXPECT_TRUE(
      log.contains("[FLog::VantrySharedMemory] Trying to register segments after SharedMemory " +
                   name_ + " has been initialized!"));
}

TEST(SharedMemoryMisuse, IsFatal) {
  // This style runs the test program anew for each death test child instead of only forking, so
  // the child reaches the statement by repeating the test up to it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same name in the re-run death test child; nothing is created.
  const std::string name_ = "zvt-shm-test-misuse";
  EXPECT_DEATH(
      {
        SharedMemory memory(name_);
        memory.registerSegments({{"A", 4}, {"B", 4}, {"A", 8}});
      },
      "Duplicate segment name A");
  EXPECT_DEATH(
      {
        SharedMemory memory(name_);
        memory.initialize();
      },
      "No Segment has been registered for SharedMemory " + name_);
  // Both misuses end the process before an object is opened, so none may be left under the name.
  EXPECT_FALSE(objectExists(name_));
}

// The prefix shows in name() which path made the object.
std::unique_ptr<ISharedMemory> madeByFactory(const std::string& name) {
  return std::make_unique<SharedMemory>("factory-" + name);
}

TEST(SharedMemoryFactory, AnInstalledFactoryMakesTheObjects) {
  auto plain = createSharedMemory("plain");
  // The cast holds because both the default path and madeByFactory make a SharedMemory. Nothing is
  // initialised, so no system object comes into being.
  EXPECT_EQ(static_cast<SharedMemory*>(plain.get())->name(), "plain");
  EXPECT_EQ(setSharedMemoryFactory(&madeByFactory), nullptr);
  auto made = createSharedMemory("x");
  EXPECT_EQ(static_cast<SharedMemory*>(made.get())->name(), "factory-x");
  // Puts the default back for later tests in this process, and gets the installed factory in
  // return.
  EXPECT_EQ(setSharedMemoryFactory(nullptr), &madeByFactory);
}

// --- The object name ---------------------------------------------------------

std::string b3sum(const std::string& text) {
  // Returns an empty string when the input can't be written or the tool gives no output; the
  // caller takes that as a missing tool and skips.
  const ZVT::test::TempFolder folder("zvt-b3");
  const std::string input = folder.child("input");
  if (!(std::ofstream(input, std::ios::binary) << text)) return {};
  std::string out;
  // popen starts a shell, so it can succeed even without b3sum; the missing tool then shows as
  // empty output.
  if (std::FILE* pipe = ::popen(("b3sum --no-names " + input).c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(SharedMemoryName, IsTheHeadOfTheBlake3OfKeyAndBaseName) {
  const std::string key =
      makeInstallationKey("/opt/Zorvat/bin", kProgramVersion, "https://www.example.test/", "beta");
  // The version is spelled out here, so this expectation has to change together with
  // kProgramVersion.
  EXPECT_EQ(key, "/opt/Zorvat/bin:0.748.0.7481526:https://www.example.test/:beta");
  const std::string name = makeSharedMemoryName(key, "InstanceCounterSharedMemory");
  // Checked before the possible skip, so the length is tested even without the tool.
  ASSERT_EQ(name.size(), 30u);
  const std::string reference = b3sum(key + ":InstanceCounterSharedMemory");
  if (reference.empty()) GTEST_SKIP() << "b3sum is not installed";
  EXPECT_EQ(name, reference.substr(0, 30));
}

TEST(SharedMemoryName, FollowsTheInstallation) {
  // Holds the version fixed, so the comparisons below vary one of the other parts at a time.
  const auto nameOf = [](const char* folder, const char* url, const char* channel,
                         const char* base) {
    return makeSharedMemoryName(makeInstallationKey(folder, kProgramVersion, url, channel), base);
  };
  // The empty channel counts as production, which makes this the name that the production
  // spellings below must share.
  const std::string reference = nameOf("/a", "https://x.test/", "", "B");
  EXPECT_EQ(nameOf("/a", "https://x.test/", "", "B"), reference);
  // Blank channels are production.
  for (const char* production : {"production", "PRODUCTION", "  ", "\t"})
    EXPECT_EQ(nameOf("/a", "https://x.test/", production, "B"), reference) << production;
  EXPECT_NE(nameOf("/a", "https://x.test/", "beta", "B"), reference);
  EXPECT_NE(nameOf("/b", "https://x.test/", "", "B"), reference);
  EXPECT_NE(nameOf("/a", "https://y.test/", "", "B"), reference);
  EXPECT_NE(nameOf("/a", "https://x.test/", "", "C"), reference);
  // The version is the one part nameOf can't vary, so the key is built directly.
  EXPECT_NE(makeSharedMemoryName(makeInstallationKey("/a", "0.1", "https://x.test/", ""), "B"),
            reference);
}

}  // namespace
}  // namespace ZVT::Vantry
