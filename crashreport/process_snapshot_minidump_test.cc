/*
 * Exercises the minidump reader on dumps made by the writer from a small in-memory snapshot.
 * handMadeDump produces the bytes, and the tests read them whole, cut short or damaged; findStream
 * and poke locate and overwrite single fields. The table of malformed dumps also matches the error
 * text, so a dump refused for an unrelated reason doesn't pass.
 */
#include "crashreport/process_snapshot_minidump.h"

#include <cstring>
#include <functional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashreport/minidump_annotations.h"
#include "crashreport/minidump_file_writer.h"

namespace crashpad {
namespace {

using ::testing::HasSubstr;

// A small snapshot made by hand, so that the reader's checks can be driven
// byte by byte.
class HandMadeSnapshot : public ProcessSnapshot {
 public:
  HandMadeSnapshot() {
    pid_ = 4242;
    ThreadSnapshot thread;
    thread.threadId = 4242;
    thread.context.contextFlags = kContextAmd64All;
    thread.context.rip = 0x401000;
    thread.context.rsp = 0x7ffd0010;
    thread.stackStart = 0x7ffd0000;
    thread.stack = std::string(64, 's');
    threads_.push_back(thread);
    ModuleSnapshot module;
    module.path = "/usr/bin/prog";
    module.base = 0x400000;
    module.size = 0x2000;
    // Has no zero byte, so the conversion from a C string keeps all four bytes.
    module.buildId = "\x01\x02\x03\x04";
    module.simpleAnnotations = {{"Format", "minidump"}};
    module.annotationsList = {"a list text"};
    module.annotationObjects = {{"RolloutFlagsInVariant", 1, "x,y"}};
    modules_.push_back(module);
    // Has no build id and no annotations, so the tests can see that these read back empty and
    // aren't taken from the first module.
    ModuleSnapshot plain;
    plain.path = "/usr/lib/libplain.so";
    plain.base = 0x500000;
    plain.size = 0x1000;
    modules_.push_back(plain);
    memory_.push_back({0x7ffd0020, std::string(64, 'm')});  // overlaps the stack
    exception_ = ExceptionSnapshot{4242, 11, 1, 0x18};
    system_.osVersionText = "Linux 6.1.0 #1 SMP x86_64";
    linuxFiles_[kMinidumpStreamLinuxMaps] = "400000-402000 r-xp 00000000 fe:01 1 /usr/bin/prog\n";
    processAnnotations_ = {{"ver", "7"}};
  }
};

std::string handMadeDump() {
  HandMadeSnapshot snapshot;
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  // A type the reader has no case for, so it must come back through CustomMinidumpStreams.
  writer.AddUserExtensionStream(
      std::make_unique<MinidumpUserExtensionStreamDataSource>(0x7A000009, "tail"));
  return *writer.Serialize();
}

// Returns a pointer into the dump's own buffer, so writing through it edits the dump, and anything
// that reallocates the string invalidates it. Null when the type is absent; the corruption cases
// dereference it directly because handMadeDump holds the streams they ask for.
MinidumpDirectory* findStream(std::string& dump, uint32_t type) {
  MinidumpHeader header;
  std::memcpy(&header, dump.data(), sizeof(header));
  for (uint32_t i = 0; i < header.numberOfStreams; ++i) {
    auto* entry = reinterpret_cast<MinidumpDirectory*>(dump.data() + header.streamDirectoryRva) + i;
    if (entry->streamType == type) return entry;
  }
  return nullptr;
}

// Copies bytes, since the offset may be unaligned. Callers name T to fix how many bytes change,
// and must keep the range inside the dump.
template <typename T>
void poke(std::string& dump, uint64_t at, T value) {
  std::memcpy(dump.data() + at, &value, sizeof(value));
}

TEST(ProcessSnapshotMinidump, ReadsAHandMadeDump) {
  const std::string dump = handMadeDump();
  ProcessSnapshotMinidump read;
  std::string error;
  ASSERT_TRUE(read.Initialize(dump, &error)) << error;
  EXPECT_EQ(read.ProcessID(), 4242u);
  ASSERT_EQ(read.Threads().size(), 1u);
  EXPECT_EQ(read.Threads()[0].context.rip, 0x401000u);
  EXPECT_EQ(read.Threads()[0].stack, std::string(64, 's'));
  ASSERT_EQ(read.Modules().size(), 2u);
  EXPECT_EQ(read.Modules()[0].buildId, "\x01\x02\x03\x04");
  EXPECT_EQ(read.Modules()[0].annotationObjects,
            (std::vector<AnnotationObjectSnapshot>{{"RolloutFlagsInVariant", 1, "x,y"}}));
  EXPECT_EQ(read.Modules()[0].annotationsList, std::vector<std::string>{"a list text"});
  EXPECT_TRUE(read.Modules()[1].buildId.empty());
  EXPECT_TRUE(read.Modules()[1].simpleAnnotations.empty());
  EXPECT_EQ(read.AnnotationsSimpleMap().at("ver"), "7");
  EXPECT_TRUE(read.ClientID().IsZero());
  EXPECT_EQ(read.System().osVersionText, "Linux 6.1.0 #1 SMP x86_64");
  EXPECT_EQ(read.CustomMinidumpStreams().at(0x7A000009), "tail");
}

TEST(ProcessSnapshotMinidump, MergesOverlappingMemoryIntoOneRange) {
  std::string dump = handMadeDump();
  const MinidumpDirectory* list = findStream(dump, kMinidumpStreamMemoryList);
  ASSERT_NE(list, nullptr);
  uint32_t count = 0;
  // Looks at the raw stream, because the reader checks memory ranges without storing them.
  std::memcpy(&count, dump.data() + list->location.rva, 4);
  ASSERT_EQ(count, 1u);
  MinidumpMemoryDescriptor range;
  std::memcpy(&range, dump.data() + list->location.rva + 4, sizeof(range));
  EXPECT_EQ(range.startOfMemoryRange, 0x7ffd0000u);
  // The stack covers 0x7ffd0000 to 0x7ffd0040 and the extra range 0x7ffd0020 to 0x7ffd0060, ends
  // excluded. Their union is 0x60 bytes: 64 from the stack, then the last 32 of the other range,
  // so the stack's bytes win in the overlap.
  EXPECT_EQ(range.memory.dataSize, 0x20u + 64u);
  EXPECT_EQ(dump.substr(range.memory.rva, range.memory.dataSize),
            std::string(64, 's') + std::string(32, 'm'));
}

TEST(ProcessSnapshotMinidump, EveryTruncationFailsCleanly) {
  const std::string dump = handMadeDump();
  // Stops one byte short of the full dump, which would be accepted. Losing just the last byte must
  // already fail, so the dump may not end in bytes that no check covers.
  for (size_t length = 0; length < dump.size(); ++length) {
    ProcessSnapshotMinidump read;
    std::string error;
    EXPECT_FALSE(read.Initialize(std::string_view(dump).substr(0, length), &error)) << length;
    EXPECT_FALSE(error.empty());
  }
}

TEST(ProcessSnapshotMinidump, RefusesMalformedStructures) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> corrupt;
    const char* reason;
  };
  // Offsets 4, 8 and 12 in the first cases are the header's version, stream count and directory
  // offset. List streams start with a 4-byte count, hence the + 4 that leads to the first record.
  const Case cases[] = {
      {"signature", [](std::string& d) { d[0] = 'X'; }, "not a minidump"},
      {"version", [](std::string& d) { poke<uint32_t>(d, 4, 0x1234); }, "version"},
      {"stream count", [](std::string& d) { poke<uint32_t>(d, 8, 0x7FFFFFFF); }, "directory"},
      {"directory offset", [](std::string& d) { poke<uint32_t>(d, 12, 0xFFFFFFF0); }, "directory"},
      {"stream outside",
       [](std::string& d) { findStream(d, kMinidumpStreamMiscInfo)->location.rva = 0xFFFFFFF0; },
       "outside"},
      {"stream twice",
       [](std::string& d) {
         // The dump already has a system info stream, so renaming this one creates a duplicate
         // type.
         findStream(d, kMinidumpStreamMiscInfo)->streamType = kMinidumpStreamSystemInfo;
       },
       "twice"},
      {"thread count",
       [](std::string& d) {
         poke<uint32_t>(d, findStream(d, kMinidumpStreamThreadList)->location.rva, 1000000);
       },
       "thread list"},
      {"thread context",
       [](std::string& d) {
         const uint64_t at = findStream(d, kMinidumpStreamThreadList)->location.rva + 4;
         poke<uint32_t>(d, at + offsetof(MinidumpThread, threadContext) + 4, 0xFFFFFF00);
       },
       "context"},
      {"short context",
       [](std::string& d) {
         const uint64_t at = findStream(d, kMinidumpStreamThreadList)->location.rva + 4;
         // Shrinks the size but leaves the offset valid, so only the size check can refuse it.
         poke<uint32_t>(d, at + offsetof(MinidumpThread, threadContext), 16);
       },
       "context"},
      {"thread stack",
       [](std::string& d) {
         const uint64_t at = findStream(d, kMinidumpStreamThreadList)->location.rva + 4;
         // The 8 skips the 64-bit start address and lands on the size.
         poke<uint32_t>(d, at + offsetof(MinidumpThread, stack) + 8, 0x7FFFFFFF);
       },
       "stack"},
      {"module name",
       [](std::string& d) {
         const uint64_t at = findStream(d, kMinidumpStreamModuleList)->location.rva + 4;
         poke<uint32_t>(d, at + offsetof(MinidumpModule, moduleNameRva), 0xFFFFFFFE);
       },
       "module name"},
      {"odd module name length",
       [](std::string& d) {
         const uint64_t at = findStream(d, kMinidumpStreamModuleList)->location.rva + 4;
         uint32_t nameRva = 0;
         std::memcpy(&nameRva, d.data() + at + offsetof(MinidumpModule, moduleNameRva), 4);
         // An odd length that still fits in the file, so that the parity check alone refuses it.
         poke<uint32_t>(d, nameRva, 3);
       },
       "module name"},
      {"short CodeView record",
       [](std::string& d) {
         const uint64_t at = findStream(d, kMinidumpStreamModuleList)->location.rva + 4;
         poke<uint32_t>(d, at + offsetof(MinidumpModule, cvRecord), 2);
       },
       "CodeView"},
      {"memory range",
       [](std::string& d) {
         // Past the count, 12 skips the 64-bit start address and the 32-bit size to reach the
         // offset.
         poke<uint32_t>(d, findStream(d, kMinidumpStreamMemoryList)->location.rva + 4 + 12,
                        0xFFFFFFF0);
       },
       "memory"},
      {"short exception",
       [](std::string& d) { findStream(d, kMinidumpStreamException)->location.dataSize = 100; },
       "exception"},
      {"architecture",
       [](std::string& d) {
         poke<uint16_t>(d, findStream(d, kMinidumpStreamSystemInfo)->location.rva, 5);
       },
       "x86_64"},
      {"annotations version",
       [](std::string& d) {
         poke<uint32_t>(d, findStream(d, kMinidumpStreamAnnotations)->location.rva, 2);
       },
       "annotations"},
      {"annotation map count",
       [](std::string& d) {
         poke<uint32_t>(d, findStream(d, kMinidumpStreamAnnotations)->location.rva + 40,
                        0xFFFFFFFF);
       },
       "annotations"},
      {"annotations trailing byte",
       [](std::string& d) { findStream(d, kMinidumpStreamAnnotations)->location.dataSize -= 1; },
       "annotations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dump = handMadeDump();
    c.corrupt(dump);
    ProcessSnapshotMinidump read;
    std::string error;
    EXPECT_FALSE(read.Initialize(dump, &error));
    EXPECT_THAT(error, HasSubstr(c.reason));
  }
}

TEST(ProcessSnapshotMinidump, AnnotationsOfAModuleOutsideTheListAreRefused) {
  MinidumpAnnotations annotations;
  ModuleAnnotations module;
  module.moduleIndex = 7;
  module.simpleAnnotations = {{"k", "v"}};
  annotations.modules.push_back(module);
  const std::string encoded = EncodeAnnotations(annotations);
  MinidumpAnnotations decoded;
  // Decoding accepts index 7, since it doesn't know the module list; the refusal below therefore
  // comes from the reader's own index check.
  ASSERT_TRUE(DecodeAnnotations(encoded, &decoded));
  EXPECT_EQ(decoded.modules.at(0).simpleAnnotations, module.simpleAnnotations);

  std::string dump = handMadeDump();
  MinidumpDirectory* stream = findStream(dump, kMinidumpStreamAnnotations);
  // The new stream goes at the end of the file, so its offset is the size before appending. Both
  // fields must be set before the append, which may move the buffer and leave the pointer
  // dangling.
  stream->location.rva = static_cast<uint32_t>(dump.size());
  stream->location.dataSize = static_cast<uint32_t>(encoded.size());
  dump += encoded;
  ProcessSnapshotMinidump read;
  std::string error;
  EXPECT_FALSE(read.Initialize(dump, &error));
  EXPECT_THAT(error, HasSubstr("not in the module list"));
}

TEST(ProcessSnapshotMinidump, SurvivesRandomCorruption) {
  const std::string dump = handMadeDump();
  // The fixed seed gives the same corruptions on each run.
  std::mt19937 random(12345);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bad = dump;
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) bad[random() % bad.size()] = static_cast<char>(random());
    ProcessSnapshotMinidump read;
    std::string error;
    // Either result is fine for a single round; what matters is that the call returns normally on
    // damaged input.
    accepted += read.Initialize(bad, &error) ? 1 : 0;
  }
  // Flips inside memory or text bytes leave a well-formed dump.
  EXPECT_GT(accepted, 0);
}

TEST(ProcessSnapshotMinidump, ReportsAFileThatCannotBeRead) {
  ProcessSnapshotMinidump read;
  std::string error;
  // Reading fails before any parsing, so the reason comes from InitializeFromFile itself.
  EXPECT_FALSE(read.InitializeFromFile("/nonexistent/zvt.dmp", &error));
  EXPECT_THAT(error, HasSubstr("cannot read"));
}

}  // namespace
}  // namespace crashpad
