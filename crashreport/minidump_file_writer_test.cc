/*
 * End-to-end tests that crash a real child process, snapshot it, write the minidump and check the
 * file from several sides. WrittenDump does the shared work: its write() runs child, snapshot,
 * annotations, user streams and writer in that order, and leaves the path, the bytes and the
 * annotations seen by the sink for the test to inspect. The tests then give the file to lldb, read
 * it back with ProcessSnapshotMinidump and compare it with the live snapshot, or search the raw
 * bytes. The last two tests need no child: one covers the refusal of stream types, the other the
 * UTF-8 and UTF-16 conversions.
 */
#include "crashreport/minidump_file_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashreport/minidump_string.h"
#include "crashreport/process_snapshot_linux.h"
#include "crashreport/process_snapshot_minidump.h"
#include "crashreport/process_snapshot_test_util.h"

namespace crashpad {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returns a fixed stream and records how it was called, so that a test can check that the writer
// asked each source once and passed the right snapshot.
class FixedStreamSource : public UserStreamDataSource {
 public:
  FixedStreamSource(uint32_t type, std::string data) : type_(type), data_(std::move(data)) {}
  std::unique_ptr<MinidumpUserExtensionStreamDataSource> ProduceStreamData(
      ProcessSnapshot* snapshot) override {
    ++calls;
    seenPid = snapshot->ProcessID();
    // Type 0 with no data stands for a source that has nothing to add. The call is counted before
    // this return, so such a source still shows up as asked.
    if (type_ == 0 && data_.empty()) return nullptr;
    return std::make_unique<MinidumpUserExtensionStreamDataSource>(type_, data_);
  }
  int calls = 0;
  uint32_t seenPid = 0;

 private:
  uint32_t type_;
  std::string data_;
};

// A crashed child, snapshotted, with the report's own annotations, and
// written with two user streams.
struct WrittenDump {
  test::CrashedChild child;
  ProcessSnapshotLinux snapshot;
  std::string bytes;
  std::string path;
  // The key and value pairs in the order in which the sink received them. A vector keeps that
  // order and any repeats, which a map would hide.
  std::vector<std::pair<std::string, std::string>> copied;

  ~WrittenDump() {
    if (!path.empty()) ::unlink(path.c_str());
  }

  // Returns void because the ASSERT macros leave the function with a plain return. Callers have to
  // wrap it in ASSERT_NO_FATAL_FAILURE, or a test would go on with a half-filled dump.
  void write() {
    std::string error;
    ASSERT_TRUE(child.Start(test::ChildMode::kCrash, &error)) << error;
    ASSERT_TRUE(snapshot.Initialize(child.pid(), &child.request(), &error)) << error;
    snapshot.SetAnnotationsSimpleMap({{"prod", "ZorvatStudio"}, {"guid", "old"}});
    UUID clientId, reportId;
    ASSERT_TRUE(clientId.InitializeFromString("00112233-4455-6677-8899-aabbccddeeff"));
    // Given in upper case on purpose: the reader test expects the same id back in lower case.
    ASSERT_TRUE(reportId.InitializeFromString("F0E1D2C3-B4A5-9687-7869-5A4B3C2D1E0F"));
    snapshot.SetClientID(clientId);
    snapshot.SetReportID(reportId);

    std::vector<std::unique_ptr<UserStreamDataSource>> sources;
    sources.push_back(std::make_unique<FixedStreamSource>(0x7A000001, "first user stream"));
    sources.push_back(std::make_unique<FixedStreamSource>(0, ""));  // adds nothing
    // The explicit length keeps the leading NUL. Built from the bare literal, the string would be
    // empty and the test would not cover binary data.
    sources.push_back(std::make_unique<FixedStreamSource>(0x7A000002, std::string("\0\1\2", 3)));
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(&snapshot, [&](const std::string& key, const std::string& value) {
      copied.emplace_back(key, value);
    });
    writer.AddUserStreams(sources, &snapshot);
    // The source that returned null is checked here too, so all three must have been asked exactly
    // once and have seen the child's pid.
    for (const auto& source : sources) {
      EXPECT_EQ(static_cast<FixedStreamSource&>(*source).calls, 1);
      EXPECT_EQ(static_cast<FixedStreamSource&>(*source).seenPid,
                static_cast<uint32_t>(child.pid()));
    }

    char name[] = "/tmp/zvt-minidump-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    // Stored before anything is written, so the destructor removes the file even when a later
    // assertion ends write() early.
    path = name;
    ASSERT_TRUE(writer.WriteEverything(fd, &error)) << error;
    ::close(fd);
    // Serialized a second time, in memory, for the tests that search the bytes without opening the
    // file.
    bytes = *writer.Serialize();
  }
};

TEST(MinidumpFileWriter, LldbShowsEveryThreadAndTheCrashingBacktrace) {
  WrittenDump dump;
  ASSERT_NO_FATAL_FAILURE(dump.write());
  const std::string out = test::runProgram("lldb --no-lldbinit --batch -c '" + dump.path + "' '" +
                                           test::testProgramPath() +
                                           "' -o 'thread list' -o 'bt' -o 'register read rip rsp'");
  SCOPED_TRACE(out);
  // lldb numbers threads from 1, so the parked threads and the one other thread take 1 to
  // kChildParkedThreads + 1. The check after the loop makes sure that no further thread is listed.
  for (int i = 1; i <= test::kChildParkedThreads + 1; ++i) {
    EXPECT_THAT(out, HasSubstr("thread #" + std::to_string(i) + ":"));
  }
  EXPECT_THAT(out,
              Not(HasSubstr("thread #" + std::to_string(test::kChildParkedThreads + 2) + ":")));
  EXPECT_THAT(out, HasSubstr("SIGSEGV"));
  // The backtrace starts at the crash, not in the signal handler, and
  // unwinds through the stack into the caller.
  const size_t bt = out.find("(lldb) bt");
  // Without the echoed command there is no backtrace to cut out, and substr would throw on npos.
  ASSERT_NE(bt, std::string::npos);
  const std::string backtrace = out.substr(bt);
  EXPECT_THAT(backtrace, HasSubstr("frame #0: "));
  // Only the text before frame #1 is searched, so the crashing function has to be the innermost
  // frame and not merely somewhere in the trace.
  EXPECT_THAT(backtrace.substr(0, backtrace.find("frame #1")),
              HasSubstr("ZvtCrashInNamedFunction"));
  EXPECT_THAT(backtrace, HasSubstr("runChild"));
  EXPECT_THAT(backtrace, Not(HasSubstr("childSignalHandler")));
  // The parked threads' stacks unwind too.
  const std::string all = test::runProgram("lldb --no-lldbinit --batch -c '" + dump.path + "' '" +
                                           test::testProgramPath() + "' -o 'bt all'");
  EXPECT_THAT(all, HasSubstr("ZvtSnapshotParkedThread")) << all;
}

TEST(MinidumpFileWriter, ReaderGivesBackWhatWasWritten) {
  WrittenDump dump;
  ASSERT_NO_FATAL_FAILURE(dump.write());
  ProcessSnapshotMinidump read;
  std::string error;
  ASSERT_TRUE(read.InitializeFromFile(dump.path, &error)) << error;
  const ProcessSnapshot& written = dump.snapshot;

  EXPECT_EQ(read.ProcessID(), written.ProcessID());
  EXPECT_EQ(read.ProcessStartTime(), written.ProcessStartTime());
  // Sizes are asserted, not just expected, because the loop indexes both lists with the same i.
  // The module loop below relies on the same rule.
  ASSERT_EQ(read.Threads().size(), written.Threads().size());
  for (size_t i = 0; i < read.Threads().size(); ++i) {
    EXPECT_EQ(read.Threads()[i].threadId, written.Threads()[i].threadId);
    // Compares the whole register record byte by byte, so the floating-point area, the flags and
    // the reserved fields must survive the round trip as well.
    EXPECT_EQ(std::memcmp(&read.Threads()[i].context, &written.Threads()[i].context,
                          sizeof(MinidumpContextAmd64)),
              0);
    EXPECT_EQ(read.Threads()[i].stackStart, written.Threads()[i].stackStart);
    EXPECT_EQ(read.Threads()[i].stack, written.Threads()[i].stack);
  }
  ASSERT_EQ(read.Modules().size(), written.Modules().size());
  for (size_t i = 0; i < read.Modules().size(); ++i) {
    const ModuleSnapshot& a = read.Modules()[i];
    const ModuleSnapshot& b = written.Modules()[i];
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.base, b.base);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.buildId, b.buildId);
    EXPECT_EQ(a.simpleAnnotations, b.simpleAnnotations);
    EXPECT_EQ(a.annotationsList, b.annotationsList);
    EXPECT_EQ(a.annotationObjects, b.annotationObjects);
  }
  ASSERT_TRUE(read.Exception().has_value());
  EXPECT_EQ(read.Exception()->threadId, written.Exception()->threadId);
  EXPECT_EQ(read.Exception()->signo, static_cast<uint32_t>(SIGSEGV));
  EXPECT_EQ(read.Exception()->code, written.Exception()->code);
  EXPECT_EQ(read.Exception()->address, test::kChildFaultAddress);
  EXPECT_EQ(read.System().osVersionText, written.System().osVersionText);
  EXPECT_EQ(read.System().cpuVendor, written.System().cpuVendor);
  EXPECT_EQ(read.LinuxFiles(), written.LinuxFiles());

  // Every annotation of the report.
  EXPECT_EQ(read.AnnotationsSimpleMap(),
            (std::map<std::string, std::string>{{"prod", "ZorvatStudio"}, {"guid", "old"}}));
  EXPECT_EQ(read.ClientID().ToString(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(read.ReportID().ToString(), "f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f");
  // Counts the modules that carry simple annotations. Exactly one may do so, the test program
  // itself, which shows that the annotations were filed under the module that holds them.
  size_t annotated = 0;
  for (const ModuleSnapshot& module : read.Modules()) {
    if (module.simpleAnnotations.empty()) continue;
    ++annotated;
    EXPECT_EQ(module.path, test::testProgramPath());
    EXPECT_EQ(module.simpleAnnotations.at("Format"), "minidump");
    EXPECT_EQ(module.annotationsList.size(), 2u);
    EXPECT_EQ(module.annotationObjects.size(), 2u);
  }
  EXPECT_EQ(annotated, 1u);

  EXPECT_EQ(read.CustomMinidumpStreams(),
            (std::map<uint32_t, std::string>{{0x7A000001, "first user stream"},
                                             {0x7A000002, std::string("\0\1\2", 3)}}));
}

// Checks the order as well as the content. Process annotations come out of a std::map, so guid
// precedes prod although write() sets prod first.
TEST(MinidumpFileWriter, HandsEverySimpleAnnotationToTheSink) {
  WrittenDump dump;
  ASSERT_NO_FATAL_FAILURE(dump.write());
  // The process annotations first, then the client's.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"guid", "old"},
      {"prod", "ZorvatStudio"},
      {"AppVersion", "1.2.3"},
      {"Format", "minidump"},
      {std::string(test::kChildLongKey, 255), std::string(255, 'v')},
  };
  EXPECT_EQ(dump.copied, expected);
}

TEST(MinidumpFileWriter, TheEnvironmentIsNowhereInTheFile) {
  WrittenDump dump;
  ASSERT_NO_FATAL_FAILURE(dump.write());
  EXPECT_THAT(dump.bytes, Not(HasSubstr(dump.child.secret())));
  EXPECT_THAT(dump.bytes, Not(HasSubstr(test::kChildSecretVariable)));
  // Texts such as module names are stored as UTF-16 in a minidump, so a search for the UTF-8 bytes
  // alone would miss a copy in that form. The length is doubled because each char16_t takes two
  // bytes.
  const std::u16string wide = Utf8ToUtf16(dump.child.secret());
  EXPECT_THAT(
      dump.bytes,
      Not(HasSubstr(std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2))));
  // Also checks the parsed stream list: the environment stream must be absent, not just empty.
  ProcessSnapshotMinidump read;
  std::string error;
  ASSERT_TRUE(read.Initialize(dump.bytes, &error)) << error;
  EXPECT_FALSE(read.LinuxFiles().count(kMinidumpStreamLinuxEnviron));
}

TEST(MinidumpFileWriter, RefusesReservedAndRepeatedUserStreams) {
  MinidumpFileWriter writer;
  auto stream = [](uint32_t type) {
    return std::make_unique<MinidumpUserExtensionStreamDataSource>(type, "x");
  };
  // Covers type 0, the standard streams, and Linux and annotation types. The environment type is
  // refused too, although the writer produces no such stream.
  for (const uint32_t reserved :
       {0u, 3u, 4u, 5u, 6u, 7u, 15u, uint32_t{kMinidumpStreamLinuxEnviron},
        uint32_t{kMinidumpStreamLinuxMaps}, uint32_t{kMinidumpStreamAnnotations}}) {
    EXPECT_FALSE(writer.AddUserExtensionStream(stream(reserved))) << reserved;
  }
  EXPECT_FALSE(writer.AddUserExtensionStream(nullptr));
  EXPECT_TRUE(writer.AddUserExtensionStream(stream(0x7A000001)));
  // The first stream of this type was accepted just above, so this refusal comes from the repeat
  // and not from the type.
  EXPECT_FALSE(writer.AddUserExtensionStream(stream(0x7A000001)));
  EXPECT_FALSE(writer.Serialize().has_value()) << "no snapshot";
}

TEST(MinidumpString, ConvertsBetweenUtf8AndUtf16) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    std::string back;
  };
  // The malformed rows fix the count of replacements: a rejected sequence yields one U+FFFD for
  // each of its bytes, so the three-byte encoded surrogate gives three.
  const Case cases[] = {
      {"/usr/lib/libc.so.6", u"/usr/lib/libc.so.6", "/usr/lib/libc.so.6"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", u"caf\u00E9 \u20AC \U0001F600",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad\xFF\xC3", u"bad\uFFFD\uFFFD", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(c.utf8)), c.back);
  }
  // Tested on its own because Utf8ToUtf16 does not produce an unpaired surrogate, so no row of the
  // table can reach this branch.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace crashpad
