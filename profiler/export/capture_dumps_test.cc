#include "profiler/export/capture_dumps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/tasks/profiler.h"
#include "platform/env_test_util.h"
#include "platform/files/loop_image_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"

ZVT_DECLARE_DFFLAG(MicroprofilerShowRecentDumps)
ZVT_DECLARE_DFINT(MicroprofilerRecentDumpCount)
ZVT_DECLARE_DFFLAG(DebugMicroprofilerOutputRaw)
ZVT_DECLARE_FFLAG(MicroProfilerDumpCapturedTelemetry)

namespace ZVT::Profiler::capture_dumps_test {
namespace {

namespace fs = std::filesystem;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The list keeps the newest first, at most the flag's count and never more
// than 10; a name is what follows the last separator of either kind.
TEST(RecentDumps, KeepsTheNewestUpToTheConfiguredCount) {
  struct Case {
    const char* what;
    bool shown;
    int32_t count;
    int added;
    uint32_t kept;
  };
  const Case cases[] = {
      {"five kept, the sixth pushes the oldest out", true, 5, 6, 5},
      {"twenty asked, ten kept", true, 20, 14, 10},
      {"count 0: nothing", true, 0, 3, 0},
      {"count -1: nothing", true, -1, 3, 0},
      {"list hidden: nothing", false, 5, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MicroProfileClearRecentDumps();
    ScopedFlag shown(DFFlag::MicroprofilerShowRecentDumps, c.shown);
    ScopedInt count(DFInt::MicroprofilerRecentDumpCount, c.count);
    for (int i = 0; i < c.added; ++i) {
      MicroProfileAddRecentDump(("/logs/dump-" + std::to_string(i) + ".html").c_str());
    }
    ASSERT_EQ(MicroProfileGetRecentDumpCount(), c.kept);
    for (uint32_t i = 0; i < c.kept; ++i) {
      const std::string expected = "dump-" + std::to_string(c.added - 1 - i) + ".html";
      EXPECT_EQ(MicroProfileGetRecentDump(i).name, expected);
      EXPECT_EQ(MicroProfileGetRecentDump(i).path, "/logs/" + expected);
    }
    EXPECT_EQ(MicroProfileGetRecentDump(c.kept).path, "");
  }
  MicroProfileClearRecentDumps();
}

TEST(RecentDumps, NamesTheTextAfterTheLastSeparator) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"/a/b/c.raw", "c.raw"},
      {"C:\\caps\\d.html", "d.html"},
      {"/mixed\\e/f\\g.csv", "g.csv"},
      {"plain.html", "plain.html"},
      {"/logs/", ""},
  };
  ScopedFlag shown(DFFlag::MicroprofilerShowRecentDumps, true);
  ScopedInt count(DFInt::MicroprofilerRecentDumpCount, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    MicroProfileClearRecentDumps();
    MicroProfileAddRecentDump(c.path);
    ASSERT_EQ(MicroProfileGetRecentDumpCount(), 1u);
    EXPECT_EQ(MicroProfileGetRecentDump(0).name, c.name);
    EXPECT_EQ(MicroProfileGetRecentDump(0).path, c.path);
  }
  MicroProfileAddRecentDump("");
  MicroProfileAddRecentDump(nullptr);
  EXPECT_EQ(MicroProfileGetRecentDumpCount(), 1u);
  MicroProfileClearRecentDumps();
}

// A request keeps a path of 511 characters and ignores one of 512; a
// second request replaces the first.
TEST(DumpRequest, KeepsPathsUpTo511CharactersAndTheLastRequest) {
  const std::string fits(511, 'a');
  const std::string tooLong(512, 'b');
  MicroProfileRequestDump(fits.c_str(), 2, 64);
  MicroProfileDumpRequestInfo request = MicroProfileGetDumpRequest();
  EXPECT_TRUE(request.pending);
  EXPECT_EQ(request.path, fits);
  EXPECT_EQ(request.type, 2u);
  EXPECT_EQ(request.frames, 64u);
  MicroProfileRequestDump(tooLong.c_str(), 1, 32);
  EXPECT_EQ(MicroProfileGetDumpRequest().path, fits);
  MicroProfileRequestDump("/second", 1, 128);
  request = MicroProfileGetDumpRequest();
  EXPECT_EQ(request.path, "/second");
  EXPECT_EQ(request.frames, 128u);
  // The flip's step writes (here: fails to, the folder is missing) and
  // clears the request either way.
  MicroProfileRequestDump("/nonexistent-folder-zvt/x.html", 2, 32);
  MicroProfileRunPendingFileDump();
  EXPECT_FALSE(MicroProfileIsFileDumpPending());
  EXPECT_FALSE(fs::exists("/nonexistent-folder-zvt/x.html"));
}

// The newest complete frames a capture may take: the dump range keeps a
// margin of 8 frames, the stream range 3; both end four behind the last
// processed frame.
TEST(FrameRanges, FollowTheFlipCountTheCompleteFramesAndTheMargin) {
  using Core::FrameState;
  struct Case {
    const char* what;
    uint64_t flips;
    uint32_t complete;
    uint32_t asked;
    uint32_t dumpCount;
    uint32_t streamCount;
  };
  const Case cases[] = {
      {"nothing yet", 0, 0, 512, 0, 0},
      {"12 flips: dump still empty", 12, 100, 512, 0, 5},
      {"13 flips", 13, 100, 512, 1, 6},
      {"8 complete frames: dump empty", 600, 8, 512, 0, 5},
      {"7 flips, 3 complete: stream empty", 7, 3, 512, 0, 0},
      {"8 flips, 4 complete", 8, 4, 512, 0, 1},
      {"the whole ring complete", 100000, 512, 512, 504, 509},
      {"the frame check's 508 complete", 100000, 508, 512, 500, 505},
      {"few asked", 100000, 508, 32, 32, 32},
  };
  FrameState& frames = Core::MicroProfileFrames();
  const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  const uint64_t savedFlips = frames.flipCount.load();
  const uint32_t savedComplete = frames.completeFrames;
  const uint32_t last = frames.lastProcessed.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    frames.flipCount.store(c.flips);
    frames.completeFrames = c.complete;
    const MicroProfileFrameRange dump = MicroProfileGetDumpFrameRange(c.asked);
    const MicroProfileFrameRange stream = MicroProfileGetStreamFrameRange(c.asked);
    EXPECT_EQ(dump.count, c.dumpCount);
    EXPECT_EQ(stream.count, c.streamCount);
    // Both end with the frame four behind the last processed one.
    const uint32_t end = (last + 512 - 4) % 512;
    if (dump.count > 0) {
      EXPECT_EQ((dump.first + dump.count - 1) % 512, end);
    }
    if (stream.count > 0) {
      EXPECT_EQ((stream.first + stream.count - 1) % 512, end);
    }
  }
  frames.flipCount.store(savedFlips);
  frames.completeFrames = savedComplete;
}

// Fills the volume mounted on `folder` to its last byte.
void fillVolume(const std::string& folder) {
  std::FILE* filler = std::fopen((folder + "/filler").c_str(), "wb");
  ASSERT_NE(filler, nullptr);
  for (size_t size : {size_t{64} << 10, size_t{1}}) {
    const std::vector<char> block(size, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::clearerr(filler);
  }
  std::fclose(filler);
}

// A capture file is this user's alone and never written through a link;
// one whose bytes did not all reach the disk is removed.
TEST(CaptureFile, IsOwnerOnlyNeverFollowsALinkAndIsRemovedWhenIncomplete) {
  test::TempFolder folder;
  const std::string path = folder.child("capture.raw");
  EXPECT_TRUE(MicroProfileWriteCaptureFile(
      path, [](FILE* file) { return std::fputs("image", file) >= 0; }));
  EXPECT_EQ(readFile(path), "image");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const std::string target = folder.child("victim");
  { std::ofstream(target) << "keep"; }
  const std::string link = folder.child("link.html");
  fs::create_symlink(target, link);
  EXPECT_FALSE(MicroProfileWriteCaptureFile(
      link, [](FILE* file) { return std::fputs("overwritten", file) >= 0; }));
  EXPECT_EQ(readFile(target), "keep");
  EXPECT_TRUE(fs::is_symlink(link));

  // The writer reports a failure: nothing stays.
  EXPECT_FALSE(MicroProfileWriteCaptureFile(folder.child("refused.raw"), [](FILE* file) {
    std::fputs("half", file);
    return false;
  }));
  EXPECT_FALSE(fs::exists(folder.child("refused.raw")));
}

// On a full volume the writes fail: false and no partial file.
TEST(CaptureFile, OnAFullVolumeFailsAndLeavesNoPartialFile) {
  test::TempFolder folder;
  platform::testing::LoopImage image(folder.child("loop"), {});
  if (!image.ok()) GTEST_SKIP() << image.skipReason();
  fillVolume(image.mountPoint());
  const std::string path = image.mountPoint() + "/capture.raw";
  const std::vector<char> bytes(1 << 20, 'x');
  EXPECT_FALSE(MicroProfileWriteCaptureFile(path, [&](FILE* file) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    return true;
  }));
  EXPECT_FALSE(fs::exists(path));
}

// Frames with scopes of the group "CaptureDumps" recorded on this thread,
// flipped by the per-frame update.
void recordFrames(int count) {
  static const MicroProfileTimerToken outer = getToken("CaptureDumps", "Outer", -1, 0);
  static const MicroProfileTimerToken inner = getToken("CaptureDumps", "Inner", -1, 0);
  MicroProfileState& s = *MicroProfileGetState();
  s.customGroupMask.fetch_or(Core::tokenGroupMask(outer));
  frameUpdate();
  for (int i = 0; i < count; ++i) {
    {
      ScopedTimer a(outer);
      ScopedTimer b(inner);
    }
    frameUpdate();
  }
  s.customGroupMask.fetch_and(~Core::tokenGroupMask(outer));
  frameUpdate();
}

// What a dump leaves behind: the file, the recent-dump list and the
// capture callback's calls.
struct DumpWatch {
  test::TempFolder folder;
  ScopedFlag raw{DFFlag::DebugMicroprofilerOutputRaw, true};
  platform::testing::ScopedEnv state{"XDG_STATE_HOME", folder.child("state")};
  ScopedFlag shown{DFFlag::MicroprofilerShowRecentDumps, true};
  ScopedInt count{DFInt::MicroprofilerRecentDumpCount, 5};
  ScopedFlag telemetry{FFlag::MicroProfilerDumpCapturedTelemetry, true};
  std::vector<uint32_t> calls;
  DumpWatch() {
    Flag::setFlagsLoaded();
    MicroProfileClearRecentDumps();
    MicroProfileSetCaptureCallback([this](uint32_t frames) { calls.push_back(frames); });
    MicroProfileSetRawDumpForm(true);
  }
  ~DumpWatch() {
    MicroProfileSetRawDumpForm(false);
    MicroProfileSetCaptureCallback(nullptr);
    MicroProfileClearRecentDumps();
  }
};

// A requested dump is written by the next frame flip: the raw image when
// the raw form is chosen and allowed, else the viewer page; the file joins
// the recent-dump list and the capture callback hears the frame count.
TEST(DumpToFile, TheFlipWritesTheRequestedFormAndReportsIt) {
  struct Case {
    const char* what;
    bool rawChosen;
    bool rawAllowed;
    bool rawImage;
  };
  const Case cases[] = {
      {"raw chosen and allowed: the image", true, true, true},
      {"raw chosen, not allowed: a page", true, false, false},
      {"page", false, true, false},
  };
  recordFrames(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DumpWatch watch;
    ScopedFlag allowed(DFFlag::DebugMicroprofilerOutputRaw, c.rawAllowed);
    MicroProfileSetRawDumpForm(c.rawChosen);
    const std::string path = watch.folder.child("requested.capture");
    MicroProfileRequestDump(path.c_str(), 2, 16);
    EXPECT_TRUE(fs::exists(path) == false);
    frameUpdate();
    MicroProfileSetRawDumpForm(false);
    EXPECT_FALSE(MicroProfileIsFileDumpPending());
    const std::string bytes = readFile(path);
    ASSERT_GT(bytes.size(), 208u);
    if (c.rawImage) {
      EXPECT_EQ(bytes.substr(0, 8), std::string("\0\0\0\0P3LM", 8));
    } else {
      EXPECT_NE(bytes.find("<html"), std::string::npos) << bytes.substr(0, 200);
    }
    ASSERT_EQ(MicroProfileGetRecentDumpCount(), 1u);
    EXPECT_EQ(MicroProfileGetRecentDump(0).path, path);
    EXPECT_EQ(watch.calls, std::vector<uint32_t>{16});
  }
}

// An immediate dump writes at once and switches the profiler off.
TEST(DumpToFile, ImmediatelyWritesAndSwitchesTheProfilerOff) {
  recordFrames(20);
  DumpWatch watch;
  MicroProfileSetEnabled(1);
  const std::string path = watch.folder.child("now.raw");
  EXPECT_TRUE(MicroProfileDumpFileImmediately(path.c_str(), 8));
  EXPECT_FALSE(MicroProfileIsEnabled());
  EXPECT_EQ(readFile(path).substr(4, 4), "P3LM");
  EXPECT_EQ(MicroProfileGetRecentDumpCount(), 1u);
  EXPECT_EQ(watch.calls, std::vector<uint32_t>{8});
  EXPECT_EQ(MicroProfileGetDumpRequest().path, "");
  // No path: nothing written, and the profiler is off all the same.
  MicroProfileSetEnabled(1);
  EXPECT_FALSE(MicroProfileDumpFileImmediately("", 8));
  EXPECT_FALSE(MicroProfileIsEnabled());
}

// The page written now goes into the capture folder under the logs folder,
// named from the local time.
TEST(DumpToFile, HtmlNowWritesIntoTheCaptureFolder) {
  recordFrames(20);
  DumpWatch watch;
  const std::string path = MicroProfileDumpHtmlNow(0);
  ASSERT_FALSE(path.empty());
  const std::string folder = watch.folder.child("state") + "/Zorvat/Logs/ProfilerCaptures/";
  EXPECT_EQ(path.substr(0, folder.size()), folder);
  const std::string name = path.substr(folder.size());
  EXPECT_EQ(name.substr(0, 13), "microprofile-");
  EXPECT_EQ(name.size(), std::string("microprofile-20261220-113000.html").size()) << name;
  EXPECT_NE(readFile(path).find("<html"), std::string::npos);
  EXPECT_EQ(MicroProfileGetRecentDump(0).path, path);
}

// A dump onto a full volume returns false, leaves no partial file, joins
// no recent-dump list and calls no capture callback.
TEST(DumpToFile, OnAFullVolumeLeavesNoTrace) {
  DumpWatch watch;
  platform::testing::LoopImage image(watch.folder.child("loop"), {});
  if (!image.ok()) GTEST_SKIP() << image.skipReason();
  recordFrames(40);
  fillVolume(image.mountPoint());
  const std::string path = image.mountPoint() + "/full.raw";
  EXPECT_FALSE(MicroProfileDumpFileImmediately(path.c_str(), 32));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(MicroProfileGetRecentDumpCount(), 0u);
  EXPECT_TRUE(watch.calls.empty());
}

}  // namespace
}  // namespace ZVT::Profiler::capture_dumps_test
