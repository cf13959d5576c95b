// Writes the seed minidumps of the minidump reader's and the upload
// parameters' fuzz targets with the handler's own minidump writer, from
// small made-up snapshots, so that the fuzzer starts from files that have
// every stream the writer makes and the annotations the upload reads:
//   minidump_seeds OUT_DIR
// writes OUT_DIR/<name>.dmp for each seed. The files are committed under
// corpus/minidump_reader_fuzz/ and corpus/upload_parameters_fuzz/; run it
// again when the writer's format changes.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crashreport/crashpad_info_layout.h"
#include "crashreport/minidump_file_writer.h"
#include "crashreport/minidump_format.h"
#include "crashreport/process_snapshot.h"
#include "crashreport/uuid.h"

namespace {

using namespace crashpad;

// A snapshot filled by hand: what a crashed process of a few threads and
// modules would give, kept small.
class MadeUpSnapshot : public ProcessSnapshot {
 public:
  explicit MadeUpSnapshot(int threads) {
    pid_ = 4242;
    startTime_ = 1700000000;
    userTime_ = 3;
    kernelTime_ = 1;
    snapshotTime_ = 1700000100;
    for (int i = 0; i < threads; ++i) {
      ThreadSnapshot thread;
      thread.threadId = static_cast<uint32_t>(pid_ + i);
      thread.context.contextFlags =
          kContextAmd64Control | kContextAmd64Integer | kContextAmd64Segments;
      thread.context.rsp = 0x7ffc00001000 + 0x10000 * static_cast<uint64_t>(i);
      thread.context.rbp = thread.context.rsp + 0x40;
      thread.context.rip = 0x401000 + 0x10 * static_cast<uint64_t>(i);
      thread.stackStart = thread.context.rsp;
      // A return address into the program and a frame pointer.
      thread.stack = std::string("\x20\x10\x40\x00\x00\x00\x00\x00", 8) + std::string(56, '\0');
      threads_.push_back(std::move(thread));
    }
    exception_ = ExceptionSnapshot{static_cast<uint32_t>(pid_), 11, 1, 0x18};
    system_.processorLevel = 6;
    system_.cpuCount = 4;
    system_.osMajor = 6;
    system_.osMinor = 1;
    system_.osVersionText = "Linux 6.1.0 #1 SMP x86_64";
    system_.cpuVendor = {0x756e6547, 0x49656e69, 0x6c65746e};  // "GenuineIntel"
    memory_.push_back({0x601000, std::string("around the fault\0", 17)});
    linuxFiles_[kMinidumpStreamLinuxCmdLine] = std::string("/opt/app/client\0--flag\0", 23);
    linuxFiles_[kMinidumpStreamLinuxMaps] =
        "00400000-00402000 r-xp 00000000 08:01 12 /opt/app/client\n";
    linuxFiles_[kMinidumpStreamLinuxProcStatus] = "Name:\tclient\nPid:\t4242\n";
  }

  void AddModule(ModuleSnapshot module) { modules_.push_back(std::move(module)); }
};

ModuleSnapshot Module(const std::string& path, uint64_t base) {
  ModuleSnapshot module;
  module.path = path;
  module.base = base;
  module.size = 0x2000;
  module.buildId = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76", 12);
  return module;
}

UUID Id(const char* text) {
  UUID id;
  id.InitializeFromString(text);
  return id;
}

bool Write(const std::string& path, MadeUpSnapshot& snapshot,
           std::vector<std::unique_ptr<MinidumpUserExtensionStreamDataSource>> streams = {}) {
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  for (auto& stream : streams) writer.AddUserExtensionStream(std::move(stream));
  const std::optional<std::string> bytes = writer.Serialize();
  if (!bytes) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  bool ok = true;

  // One thread, no module: the streams every dump has.
  {
    MadeUpSnapshot snapshot(1);
    ok &= Write(out + "/plain.dmp", snapshot);
  }
  // What an upload reads: the report's annotations and ids, a module's
  // simple annotations, its list and its objects (a string one and one of
  // another type), a user stream.
  {
    MadeUpSnapshot snapshot(2);
    snapshot.SetAnnotationsSimpleMap({{"prod", "ZorvatStudio"}, {"ver", "1.2.3"}});
    snapshot.SetClientID(Id("00112233-4455-6677-8899-aabbccddeeff"));
    snapshot.SetReportID(Id("f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f"));
    ModuleSnapshot client = Module("/opt/app/client", 0x400000);
    client.simpleAnnotations = {
        {"Format", "minidump"}, {"Token", "a b&c=d"}, {"UploadAttachmentKiloByteLimit", "64"}};
    client.annotationsList = {"first line", "second line"};
    client.annotationObjects = {{"channel", kAnnotationTypeString, "beta"},
                                {"raw", 0x8001, std::string("\0\1\2", 3)}};
    snapshot.AddModule(std::move(client));
    std::vector<std::unique_ptr<MinidumpUserExtensionStreamDataSource>> streams;
    streams.push_back(
        std::make_unique<MinidumpUserExtensionStreamDataSource>(0x7A000001, "user stream"));
    ok &= Write(out + "/annotated.dmp", snapshot, std::move(streams));
  }
  // Keys the upload must drop or settle: the reserved file fields, a key
  // that two modules and the report all give, a "guid" of the client's own.
  {
    MadeUpSnapshot snapshot(1);
    snapshot.SetAnnotationsSimpleMap({{"shared", "report"}, {"guid", "from the client"}});
    ModuleSnapshot first = Module("/opt/app/client", 0x400000);
    first.simpleAnnotations = {{"upload_file_minidump", "x"}, {"shared", "first"}};
    ModuleSnapshot second = Module("/opt/app/libplugin.so", 0x7f0000000000);
    second.simpleAnnotations = {{"upload_file_backtrace", "y"}, {"shared", "second"}};
    second.annotationObjects = {{"shared", kAnnotationTypeString, "object"}};
    snapshot.AddModule(std::move(first));
    snapshot.AddModule(std::move(second));
    ok &= Write(out + "/reserved_keys.dmp", snapshot);
  }
  if (!ok) std::fprintf(stderr, "a seed could not be written\n");
  return ok ? 0 : 1;
}
