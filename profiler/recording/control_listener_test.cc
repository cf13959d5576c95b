/*
 * Tests the control listener at three levels: the frame loop over bytes in memory, the thread and
 * its socket in a temporary runtime folder, and whole streams driven by a Python client and the
 * kzctl tool as separate processes. The fixtures point the XDG variables at temporary folders and
 * capture the log, which several tests read to learn what the listener did. The listener is one
 * per process, so the fixture's destructor stops it before the folders and variables go away.
 * Stream tests also keep a second thread flipping frames, without which a requested capture would
 * not move on.
 */
#include "profiler/recording/recording_test_util.h"
#include "profiler/recording/control_listener.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/directories.h"
#include "base/runtime/file_system_helpers.h"
#include "platform/env_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/files/file_open.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/child_test_util.h"
#include "platform/process/process_info.h"
#include "platform/process/program_test_util.h"
#include "platform/unix_socket.h"
#include "profiler/capture/control_link.h"
#include "profiler/capture/libkz.h"
#include "profiler/core/frame_flip.h"
#include "profiler/export/export_workload_test_util.h"
#include "profiler/recording/capture_slots.h"
#include "profiler/recording/recording.h"

ZVT_DECLARE_FFLAG(LibKzControlListen)
ZVT_DECLARE_FFLAG(LibKzEnabledOne)
ZVT_DECLARE_FFLAG(LibKzExperimentalV1Api)
ZVT_DECLARE_FFLAG(LibKzExperimentalFileStream)

namespace ZVT::Profiler::Recording {
namespace {

namespace fs = std::filesystem;

std::string pidText() { return std::to_string(platform::currentProcessId()); }

// Looks at the link itself, so a dangling link exists. A lookup that fails for another reason than
// absence also counts as existing, and so cannot pass for a removed socket.
bool exists(const std::string& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

// Whether a thread of this process has the system name `name`.
bool hasThreadNamed(const std::string& name) {
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ignored)) {
    std::string comm = platform::testing::readTextFile(task.path().string() + "/comm");
    // The kernel ends the name with a newline. It keeps at most 15 characters of a thread name,
    // and "LibKzControl" has 12.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

fs::perms mode(const std::string& path) { return fs::status(path).permissions(); }

void setMode(const std::string& path, fs::perms perms) {
  fs::permissions(path, perms, fs::perm_options::replace);
}

using FLog::testing::ScopedFlag;

// Bytes of frames as a peer would send them.
std::string frame(const std::string& bytes, uint32_t stated) {
  // The length goes first, four bytes with the lowest in front: 4097 (0x1001) becomes 01 10 00 00.
  // `stated` may differ from the real size, which is how the tests build cut and oversized frames.
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(stated >> (8 * i));
  return out + bytes;
}
std::string frame(const std::string& bytes) {
  return frame(bytes, static_cast<uint32_t>(bytes.size()));
}

// `replies` holds the frames without their length prefixes; `unread` counts the input bytes the
// loop did not take, which shows where it stopped.
struct Served {
  LibKZ::ControlFrameRead end;
  std::vector<std::string> replies;
  size_t unread;
};

// Serves `input` as one connection's bytes and splits what came back into
// reply frames.
Served serve(const std::string& input) {
  size_t at = 0;
  std::string written;
  Served served;
  served.end = ServeControlFrames(
      [&](void* data, size_t length) {
        // All or nothing, so a cut piece stays unread in full: after a prefix that states 10, the
        // three bytes "abc" are not taken and `unread` is 3.
        if (input.size() - at < length) return false;
        std::memcpy(data, input.data() + at, length);
        at += length;
        return true;
      },
      [&](const void* data, size_t length) {
        // Writing cannot fail here, so the loop ends only through the reader or a refused frame.
        written.append(static_cast<const char*>(data), length);
        return true;
      });
  served.unread = input.size() - at;
  // Walks prefix by prefix. An empty reply still adds an entry, so the count of replies equals the
  // count of frames written.
  for (size_t i = 0; i + 4 <= written.size();) {
    uint32_t length = 0;
    std::memcpy(&length, written.data() + i, 4);
    served.replies.push_back(written.substr(i + 4, length));
    i += 4 + length;
  }
  return served;
}

// Builds one channel message: a 32-byte header, then the payload. The command sits in bytes 8 and
// 9, low byte first, so command 10 gives 0A 00. The payload size is written as a single byte at
// offsets 24 and 28, so a payload may have at most 255 bytes.
std::string message(uint16_t command, const std::string& payload) {
  std::string bytes(32 + payload.size(), '\0');
  const uint8_t header[32] = {0,
                              0,
                              0,
                              0,
                              'A',
                              '0',
                              'B',
                              'F',
                              static_cast<uint8_t>(command),
                              static_cast<uint8_t>(command >> 8),
                              1,
                              0,
                              1,
                              0,
                              0,
                              0,
                              0x01,
                              0x04,
                              0,
                              0,
                              1,
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(payload.size()),
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(payload.size()),
                              0,
                              0,
                              0};
  std::memcpy(bytes.data(), header, 32);
  std::memcpy(bytes.data() + 32, payload.data(), payload.size());
  return bytes;
}

TEST(ControlFramesTest, EveryRequestFrameGetsOneReplyFrameUntilAFrameIsRefused) {
  // The host end answers only while the capture library is on; its enable
  // command switches the profiler on, put back at the end.
  const RecordingTest::ProfilerSwitchesRestore switches;
  ScopedFlag enabled(FFlag::LibKzEnabledOne, true);
  const std::string handshake = frame("");
  const std::string command = frame(message(10, std::string(1, '\1')));
  const std::string garbage = frame(std::string(7, 'x'));
  // The limit is tested from both sides: 4096 stated bytes are served, 4097 are refused. A refused
  // frame costs only its four prefix bytes, so the handshake behind it, itself four bytes, stays
  // unread. The stated length 0xFFFFFFFF would be -1 if taken as signed and slip under the limit.
  // In "cut length" three bytes are too few for a prefix, so none is taken.
  struct Case {
    const char* name;
    std::string input;
    LibKZ::ControlFrameRead end;
    size_t replies;
    size_t unread;
  } cases[] = {
      {"nothing", "", LibKZ::ControlFrameRead::kEnded, 0, 0},
      {"handshake", handshake, LibKZ::ControlFrameRead::kEnded, 1, 0},
      {"three requests", handshake + command + garbage, LibKZ::ControlFrameRead::kEnded, 3, 0},
      {"largest frame", frame(std::string(4096, '\0')), LibKZ::ControlFrameRead::kEnded, 1, 0},
      {"oversized frame stops reading", frame("", 4097) + handshake,
       LibKZ::ControlFrameRead::kOversized, 0, handshake.size()},
      {"after a request", handshake + frame("", 0xFFFFFFFF) + handshake,
       LibKZ::ControlFrameRead::kOversized, 1, handshake.size()},
      {"cut frame", handshake + frame("abc", 10), LibKZ::ControlFrameRead::kEnded, 1, 3},
      {"cut length", handshake + std::string(3, '\0'), LibKZ::ControlFrameRead::kEnded, 1, 3},
  };
  for (const Case& c : cases) {
    const Served served = serve(c.input);
    EXPECT_EQ(served.end, c.end) << c.name;
    EXPECT_EQ(served.replies.size(), c.replies) << c.name;
    EXPECT_EQ(served.unread, c.unread) << c.name;
    // Only an input starting with the four zero bytes of an empty frame has a handshake reply
    // first. The largest frame starts 00 10 00 00 and is left out, and inputs without replies must
    // not be indexed.
    if (!served.replies.empty() && c.input.compare(0, 4, handshake) == 0) {
      EXPECT_EQ(served.replies[0].size(), LibKZ::kHandshakeReplySize) << c.name;
    }
  }
}

// The cleanup deletes files by the id it reads from their names, so a loose parse could remove a
// file that is no control socket. Leading zeros, trailing letters, a foreign prefix and a missing
// number all give -1. The largest id accepted is 2147483647; one more is refused.
TEST(ControlFramesTest, SocketNamesGiveTheirPidOnlyInTheirOwnForm) {
  const struct {
    const char* name;
    int64_t pid;
  } cases[] = {
      {"control-1", 1},    {"control-4194304", 4194304}, {"control-", -1},
      {"control-01", -1},  {"control-12a", -1},          {"control-99999999999", -1},
      {"xcontrol-12", -1}, {"control-2147483648", -1},   {"control-2147483647", 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(LibKZ::ControlSocketPid(c.name), c.pid) << c.name;
}

// The listener's folder: $XDG_RUNTIME_DIR of a test, private to this user.
class ControlListenerTest : public ::testing::Test {
 protected:
  // Owner-only access is needed, as a runtime folder that others may enter is passed over for the
  // cache root. The members already exist when this body runs, so the variable names the folder by
  // now.
  ControlListenerTest() { setMode(runtime_.path(), fs::perms::owner_all); }
  // This body runs before any member is destroyed, so the socket is removed while its folder still
  // exists and the log is still captured. The link and the enabled control are switched off too,
  // so the next test starts without them.
  ~ControlListenerTest() override {
    StopControlListener();
    LibKZ::disconnectControlLink();
    KzEnableControl(false);
  }

  std::string folder() const { return runtime_.child("libkz"); }
  // Put together by hand, so comparing it with ControlListenerPath checks the socket's naming as
  // well.
  std::string ownPath() const { return folder() + "/control-" + pidText(); }

  // The peers' enable commands switch the profiler on: put back last.
  RecordingTest::ProfilerSwitchesRestore switches_;
  // Declared before `env_`, which reads its path, and so also destroyed after the variable is put
  // back.
  test::TempFolder runtime_{"zvt-kz-runtime"};
  platform::testing::ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path()};
  FLog::testing::ScopedChannel output_{FLog::Output, 6, FLog::LogSeverity::Info};
  FLog::testing::LogCapture log_;
};

TEST_F(ControlListenerTest, NothingListensUnlessBothFlagsAreOn) {
  // The three pairs are every combination but both on. That the folder is absent shows the flags
  // are checked before ControlSocketPath is asked to create anything.
  for (const auto& [listen, enabled] : {std::pair{false, false}, {true, false}, {false, true}}) {
    ScopedFlag a(FFlag::LibKzControlListen, listen);
    ScopedFlag b(FFlag::LibKzEnabledOne, enabled);
    EXPECT_FALSE(StartControlListener());
    EXPECT_EQ(ControlListenerPath(), "");
    EXPECT_FALSE(exists(folder())) << listen << enabled;
  }
}

TEST_F(ControlListenerTest, ListensInThePrivateRuntimeFolderAndRemovesOnlyDeadProcessesSockets) {
  ASSERT_TRUE(fs::create_directory(folder()));
  // Mode 0741, looser than allowed on purpose: the start must tighten it to 0700, which is checked
  // below.
  setMode(folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  // A process that ended, and one that runs (this test's parent).
  const int dead = platform::testing::startProcess({"true"});
  ASSERT_GT(dead, 0);
  // The child has to be reaped here, because an ended child that nobody waited for keeps its
  // process id.
  ASSERT_EQ(platform::testing::waitChild(dead, 10000), 0);
  const std::string deadPath = folder() + "/control-" + std::to_string(dead);
  const std::string livePath = folder() + "/control-" + std::to_string(platform::parentProcessId());
  const std::string other = folder() + "/notes";
  // Empty plain files will do, since the cleanup goes by name and not by file type. The one at our
  // own path stands for a socket left by an earlier process of the same id; the type check further
  // down proves that a real socket replaced it.
  for (const std::string& path : {deadPath, livePath, ownPath(), other})
    ASSERT_TRUE(platform::testing::writeTextFile(path, "")) << path;

  ScopedFlag a(FFlag::LibKzControlListen, true);
  ScopedFlag b(FFlag::LibKzEnabledOne, true);
  ASSERT_TRUE(StartControlListener());
  EXPECT_TRUE(StartControlListener());  // once
  EXPECT_EQ(ControlListenerPath(), ownPath());
  EXPECT_EQ(LibKZ::ControlSocketPath(platform::currentProcessId(), false), ownPath());
  EXPECT_TRUE(log_.contains("listening on " + ownPath())) << ::testing::PrintToString(log_.all());
  // The thread names itself once it runs.
  EXPECT_TRUE(test::eventually([] { return hasThreadNamed("LibKzControl"); }));

  EXPECT_EQ(mode(folder()), fs::perms::owner_all);
  EXPECT_EQ(fs::symlink_status(ownPath()).type(), fs::file_type::socket);
  EXPECT_FALSE(exists(deadPath));
  EXPECT_TRUE(exists(livePath));
  EXPECT_TRUE(exists(other));

  // The client end of the capture library shakes hands through it.
  ASSERT_TRUE(LibKZ::connectControlLink(platform::currentProcessId()));
  EXPECT_TRUE(KzIsHostReady());
  EXPECT_TRUE(KzIsControlCompatible());

  // Returns only after the thread is joined and the file removed, so the checks below need no
  // waiting, unlike the one for the thread's name after the start.
  StopControlListener();
  EXPECT_FALSE(exists(ownPath()));
  EXPECT_FALSE(hasThreadNamed("LibKzControl"));
  EXPECT_TRUE(log_.contains("stopped listening on " + ownPath()));
}

TEST_F(ControlListenerTest, ARuntimeFolderOthersMayEnterIsPassedOverForTheCacheRoot) {
  // Mode 0755: others may enter and list the folder, so it does not qualify.
  setMode(runtime_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  const std::string cache = FileSystem::getCacheDirectory(true, "libkz");
  ASSERT_FALSE(cache.empty());
  // No process 42 is needed, as the path is formed from the number alone. Although creation is
  // asked for, nothing may appear under the runtime folder, which the next check confirms.
  EXPECT_EQ(LibKZ::ControlSocketPath(42, true), cache + "/control-42");
  EXPECT_FALSE(exists(folder()));
}

// A process that exits with its listener running, one peer connected,
// leaves no socket behind.
TEST_F(ControlListenerTest, TheSocketIsRemovedAtTheProcesssExit) {
  // The child has its own memory after the fork, so it passes the path back through a file.
  const std::string reportPath = runtime_.child("child-socket");
  const int child = platform::testing::forkChild([&] {
    // Set without a scoped guard: the child is a process of its own, and the parent's flags are
    // not touched.
    FFlag::LibKzControlListen.word = 1;
    FFlag::LibKzEnabledOne.word = 1;
    // Each step has its own exit code, 2 to 4, so a failing run tells which one broke.
    if (!StartControlListener()) return 2;
    const std::string path = ControlListenerPath();
    if (!platform::testing::writeTextFile(reportPath, path)) return 3;
    platform::ScopedFd peer = platform::connectUnixStream(path);
    if (!peer) return 4;
    // Runs the exit handler but does not unwind the stack, so `peer` is still open while the
    // handler stops the listener. The stop therefore has to break off a live connection.
    std::exit(0);
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(platform::testing::exitCodeOf(platform::testing::waitChild(child, 20000)), 0);
  const std::string path = platform::testing::readTextFile(reportPath);
  // The name must carry the child's id, not the id of the parent it was forked from.
  EXPECT_EQ(path, folder() + "/control-" + std::to_string(child));
  EXPECT_FALSE(exists(path));
}

TEST_F(ControlListenerTest, AStopEndsTheConnectionBeingServed) {
  ScopedFlag a(FFlag::LibKzControlListen, true);
  ScopedFlag b(FFlag::LibKzEnabledOne, true);
  ASSERT_TRUE(StartControlListener());
  platform::ScopedFd peer = platform::connectUnixStream(ownPath());
  ASSERT_TRUE(peer);
  const std::string handshake = frame("");
  ASSERT_TRUE(platform::sendAllBytes(peer.get(), handshake.data(), handshake.size()));
  char reply[24];
  // Waiting for the answer makes sure the thread has published the descriptor and is serving. A
  // stop right after connecting could meet the connection before that point and would not test the
  // wake-up.
  ASSERT_TRUE(platform::receiveExactBytes(peer.get(), reply, sizeof reply));
  const auto start = std::chrono::steady_clock::now();
  StopControlListener();
  // The bound lies below the 5 s after which a silent peer is dropped anyway, so passing means
  // that the stop woke the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(platform::receiveExactBytes(peer.get(), reply, 1, 2000));
}

TEST_F(ControlListenerTest, TheFrameFlipRunsTheListenerWhileBothFlagsAreOn) {
  Flag::setFlagsLoaded();
  // With the flags still off, a flip must leave the listener stopped.
  MicroProfileFlip();
  EXPECT_EQ(ControlListenerPath(), "");
  {
    ScopedFlag a(FFlag::LibKzControlListen, true);
    ScopedFlag b(FFlag::LibKzEnabledOne, true);
    MicroProfileFlip();
    EXPECT_EQ(ControlListenerPath(), ownPath());
    EXPECT_EQ(fs::symlink_status(ownPath()).type(), fs::file_type::socket);
    // The flags have not changed since the last flip, so this one returns early and the listener
    // keeps running.
    MicroProfileFlip();
    EXPECT_EQ(ControlListenerPath(), ownPath());
  }
  // Leaving the scope put the flags back, so this flip sees them off and stops the listener. It
  // also resets gServiceTried; left set, it would make a later switching on look like no change.
  MicroProfileFlip();
  EXPECT_EQ(ControlListenerPath(), "");
  EXPECT_FALSE(exists(ownPath()));
}

// An independent peer, written from the frame rule and the channel's
// message layout, checks the socket's rules from outside.
TEST_F(ControlListenerTest, APeerOfAnotherProgramMeetsTheSocketsRules) {
  ScopedFlag a(FFlag::LibKzControlListen, true);
  ScopedFlag b(FFlag::LibKzEnabledOne, true);
  ASSERT_TRUE(StartControlListener());
  const auto run = platform::testing::runProgram(
      {"python3", std::string(ZVT_SOURCE_DIR) + "/profiler/recording/testdata/control_client.py",
       ownPath(), pidText()},
      "", 60000);
  EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find("ok\n"), std::string::npos) << run.output;
  // The limit is confirmed from the listener's own log, apart from what the client reports.
  EXPECT_TRUE(log_.contains("a frame above 4096 bytes"));
  const size_t refused = run.output.find("refused pid=");
  // Connecting as another user takes root, so the refusal can be demanded only when the test runs
  // as root.
  if (platform::effectiveUserId() == 0) {
    ASSERT_NE(refused, std::string::npos) << run.output;
    // Cuts out the digits between the 12 characters of "refused pid=" and the next space; "refused
    // pid=417 " gives "417". The log must name that same process.
    const std::string pid =
        run.output.substr(refused + 12, run.output.find(' ', refused + 12) - (refused + 12));
    EXPECT_TRUE(log_.contains("refused a peer of user 65534, process " + pid))
        << ::testing::PrintToString(log_.all());
  }
}

// A workload whose frames a thread of its own flips while a peer talks to
// the listener, so that the streams the peer starts record and finish.
class ListenerFlipping {
 public:
  explicit ListenerFlipping(const char* group) : workload_(group, "Odd", "listener label") {
    // Started in the body, once `workload_` and `stop_` are built, because the thread uses both
    // from its first step.
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        // A workload that fails ends the thread early; the join in the destructor still works
        // then.
        if (!workload_.runFrames(1)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~ListenerFlipping() {
    // The thread must have ended before the members it uses are destroyed.
    stop_.store(true);
    thread_.join();
  }

 private:
  ExportTest::Workload workload_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The files of `folder` whose names end in `suffix`.
std::vector<std::string> filesEndingIn(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> found;
  // With an error code a missing folder gives an empty list instead of throwing, so callers can
  // poll before the folder is there.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The size check comes first because the subtraction is unsigned and would wrap for a name
    // shorter than the suffix.
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(name);
  }
  return found;
}

// Waits at most 30 s for a finished "...-run1.x.html" in `logs`.
bool finishedRun1(const std::string& logs) {
  return test::eventually([&] { return !filesEndingIn(logs, "-run1.x.html").empty(); }, 30.0, 10);
}

// The listener with the stream commands on, logs in a folder of the test's
// own, and frames flipping.
class ControlStreamListenerTest : public ControlListenerTest {
 protected:
  ControlStreamListenerTest() {
    Flag::setFlagsLoaded();
    MicroProfileResetCaptureSlotsForTest();
  }
  ~ControlStreamListenerTest() override {
    // Recording stops while the temporary state folder and its variable still exist. The members
    // go next, and only then does the base destructor stop the listener.
    MicroProfileStopRecording();
    MicroProfileResetCaptureSlotsForTest();
  }
  std::string logs() const { return FileSystem::getLogsDirectory(); }

  test::TempFolder state_{"zvt-kz-state"};
  platform::testing::ScopedEnv stateEnv_{"XDG_STATE_HOME", state_.path()};
  // These flags are put back before the base destructor runs. The listener is still stopped there,
  // since StopControlListener does not read them.
  ScopedFlag listen_{FFlag::LibKzControlListen, true};
  ScopedFlag enabled_{FFlag::LibKzEnabledOne, true};
  ScopedFlag v1_{FFlag::LibKzExperimentalV1Api, true};
  ScopedFlag file_{FFlag::LibKzExperimentalFileStream, true};
};

// The independent peer drives a file stream: status, refused names, "run1"
// started and stopped; the capture is left under its final name.
TEST_F(ControlStreamListenerTest, APeerOfAnotherProgramStreamsANamedCapture) {
  ASSERT_TRUE(StartControlListener());
  // Has to outlive the wait for the finished file below, as the capture may still need flips after
  // the client has stopped it.
  ListenerFlipping frames("KzSockStream");
  const auto run = platform::testing::runProgram(
      {"python3", std::string(ZVT_SOURCE_DIR) + "/profiler/recording/testdata/control_client.py",
       ownPath(), pidText(), "--streams"},
      "", 90000);
  EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find("ok\n"), std::string::npos) << run.output;
  ASSERT_TRUE(finishedRun1(logs())) << ::testing::PrintToString(filesEndingIn(logs(), ""));
  const std::vector<std::string> done = filesEndingIn(logs(), "-run1.x.html");
  // One file exactly: the stream must not leave a second capture of the same name.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].rfind("microprofile-", 0), 0u) << done[0];
  EXPECT_TRUE(filesEndingIn(logs(), ".qdmx").empty()) << "renamed when finished";
}

// The control tool speaks to the listener through the capture library's
// senders.
TEST_F(ControlStreamListenerTest, TheControlToolReachesTheHandlersThroughTheLibrarysSenders) {
  ASSERT_TRUE(StartControlListener());
  ListenerFlipping frames("KzToolStream");
  const std::string tool = std::string(ZVT_BINARY_DIR) + "/tools/kzctl/kzctl";
  const std::string pid = pidText();
  // Every call is a new process and so a new connection. What one command sets for the next must
  // be kept in this process, not in the connection.
  const auto kzctl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {tool, pid};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::testing::runProgram(argv, "", 30000);
  };
  // Exit code 0 means done, 1 refused, and 64 arguments that the tool turns down with no output.
  // The order counts: "stop" is refused and the status is all zeros because no stream has started
  // yet. Among the refused stream names, one contains a hyphen and the other has 17 letters.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    const char* output;
  } cases[] = {
      {{"handshake"}, 0, "handshake: host ready\n"},
      {{"enable", "on"}, 0, "enable: ok\n"},
      {{"frames", "128"}, 0, "frames: ok\n"},
      {{"snapshot", "1", "0"}, 0, "snapshot: ok\n"},
      {{"snapshot", "6", "0"}, 1, "snapshot: refused\n"},
      {{"snapshot", "1", "4"}, 1, "snapshot: refused\n"},
      {{"stream", "run-1"}, 1, "stream: refused\n"},
      {{"stream", "abcdefghijklmnopq"}, 1, "stream: refused\n"},
      {{"stop"}, 1, "stop: refused\n"},
      {{"status"}, 0, "status: 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n"},
      {{"enable", "maybe"}, 64, ""},
      {{"frames", "x"}, 64, ""},
      {{"frames", "-1"}, 64, ""},
      {{"launch"}, 64, ""},
  };
  for (const auto& c : cases) {
    const auto run = kzctl(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0] << run.output << run.errors;
    EXPECT_EQ(run.output, c.output) << c.args[0];
  }
  // Read in this process, where the handler applied it. The value is still 128, so the later "x"
  // and "-1" changed nothing.
  EXPECT_EQ(MicroProfileGetCaptureSettings().framesPerCapture, 128u);
  EXPECT_EQ(MicroProfileGetLibKzSlotInfo(1).kind, kMicroProfileSlotMemory);

  const auto started = kzctl({"stream", "run1"});
  ASSERT_EQ(started.exitCode, 0) << started.output << started.errors;
  EXPECT_EQ(started.output, "stream: ok\n");
  // Recording once the frames ran: the status's first byte is 1.
  std::string status;
  // Polls because recording begins on a later flip, not with the reply to "stream". The pauses add
  // up to 20 s (400 times 50 ms), plus the time the tool itself takes.
  for (int i = 0; i < 400; ++i) {
    status = kzctl({"status"}).output;
    if (status.rfind("status: 00000001", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status.rfind("status: 00000001", 0), 0u) << status;
  // Sent only after the status has shown recording, so the stop ends a stream that really runs.
  const auto stopped = kzctl({"stop"});
  EXPECT_EQ(stopped.output, "stop: ok\n") << stopped.errors;
  EXPECT_TRUE(finishedRun1(logs()));

  // A process with no socket.
  const auto none = platform::testing::runProgram({tool, "2147483647", "handshake"}, "", 30000);
  // An unreachable process has its own exit code, 3, apart from a refusal (1) and bad arguments
  // (64). The id used is the largest that a socket name can carry.
  EXPECT_EQ(none.exitCode, 3) << none.output << none.errors;
}

}  // namespace
}  // namespace ZVT::Profiler::Recording
