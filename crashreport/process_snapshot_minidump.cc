/*
 * Turns the bytes of a minidump into the fields of a process snapshot. Initialize checks the
 * header, collects the directory into a map from stream type to byte view, then decodes the
 * streams one by one. Annotations come last, because they refer to modules by index. The first
 * check that fails ends the parse with false and a reason. Fields filled before that point keep
 * their values, and threads and modules are appended, so a parse needs a fresh object.
 */
#include "crashreport/process_snapshot_minidump.h"

#include <cstring>
#include <optional>

#include "base/data/file_util.h"
#include "crashreport/minidump_annotations.h"
#include "crashreport/minidump_format.h"
#include "crashreport/minidump_string.h"

namespace crashpad {

namespace {

// Bounds-checked access to the dump. It doesn't own the bytes, so they must outlive it and the
// slices it hands out.
class File {
 public:
  explicit File(std::string_view bytes) : bytes_(bytes) {}

  bool contains(uint64_t rva, uint64_t size) const {
    // Compares size with the room left after rva instead of adding the two, so large values can't
    // wrap. In a 100-byte file, rva 90 with size 20 fails because only 10 bytes remain; rva 100
    // with size 0 passes.
    return rva <= bytes_.size() && size <= bytes_.size() - rva;
  }
  std::optional<std::string_view> slice(const MinidumpLocationDescriptor& where) const {
    if (!contains(where.rva, where.dataSize)) return std::nullopt;
    return bytes_.substr(where.rva, where.dataSize);
  }
  template <typename T>
  bool read(uint64_t rva, T* out) const {
    if (!contains(rva, sizeof(T))) return false;
    // Copies rather than casts, since rva may not be aligned for T.
    std::memcpy(out, bytes_.data() + rva, sizeof(T));
    return true;
  }
  // Expects a 32-bit length in bytes followed by UTF-16 text, so an odd length is refused and a
  // length of 6 gives three code units.
  std::optional<std::string> string(uint64_t rva) const {
    uint32_t length = 0;
    if (!read(rva, &length) || length % 2 != 0 || !contains(rva + 4, length)) return std::nullopt;
    std::u16string text(length / 2, u'\0');
    std::memcpy(text.data(), bytes_.data() + rva + 4, length);
    return Utf16ToUtf8(text);
  }

 private:
  std::string_view bytes_;
};

// The records of a list stream: a 32-bit count, then the records directly.
template <typename T>
bool readList(std::string_view stream, std::vector<T>* out) {
  uint32_t count = 0;
  if (stream.size() < 4) return false;
  std::memcpy(&count, stream.data(), 4);
  // Dividing avoids an overflowing product and bounds the count before resize allocates. With
  // 16-byte records, a 40-byte stream has room for 36 / 16 = 2; a count of 3 is refused, and spare
  // bytes at the end are ignored.
  if (count > (stream.size() - 4) / sizeof(T)) return false;
  out->resize(count);
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (count != 0) std::memcpy(out->data(), stream.data() + 4, count * sizeof(T));
  return true;
}

bool fail(std::string* error, const std::string& reason) {
  if (error) *error = reason;
  return false;
}

}  // namespace

bool ProcessSnapshotMinidump::InitializeFromFile(const std::string& path, std::string* error) {
  const std::optional<std::string> bytes = ZVT::tryReadFile(path.c_str());
  if (!bytes) return fail(error, "cannot read " + path);
  return Initialize(*bytes, error);
}

bool ProcessSnapshotMinidump::Initialize(std::string_view bytes, std::string* error) {
  const File file(bytes);
  MinidumpHeader header;
  if (!file.read(0, &header)) return fail(error, "too short for a minidump header");
  if (header.signature != kMinidumpSignature) return fail(error, "not a minidump");
  if ((header.version & 0xFFFF) != kMinidumpVersion) return fail(error, "unknown minidump version");
  // Multiplies in 64 bits, so a huge stream count can't wrap to a small directory size that
  // passes.
  if (!file.contains(header.streamDirectoryRva,
                     uint64_t{header.numberOfStreams} * sizeof(MinidumpDirectory))) {
    return fail(error, "stream directory outside the file");
  }
  snapshotTime_ = header.timeDateStamp;

  std::map<uint32_t, std::string_view> streams;
  for (uint32_t i = 0; i < header.numberOfStreams; ++i) {
    MinidumpDirectory entry;
    // The result can be ignored because the whole directory was checked against the file above.
    file.read(header.streamDirectoryRva + uint64_t{i} * sizeof(entry), &entry);
    // Entries of type 0 are skipped before their location is looked at, so they may repeat.
    if (entry.streamType == 0) continue;
    const std::optional<std::string_view> data = file.slice(entry.location);
    if (!data)
      return fail(error, "stream " + std::to_string(entry.streamType) + " outside the file");
    if (!streams.emplace(entry.streamType, *data).second) {
      return fail(error, "stream " + std::to_string(entry.streamType) + " appears twice");
    }
  }

  for (const auto& [type, data] : streams) {
    switch (type) {
      case kMinidumpStreamThreadList: {
        std::vector<MinidumpThread> records;
        if (!readList(data, &records)) return fail(error, "malformed thread list");
        for (const MinidumpThread& record : records) {
          ThreadSnapshot thread;
          thread.threadId = record.threadId;
          // A context larger than the struct is accepted and its surplus ignored; a smaller one is
          // refused before reading, as the read would run into unrelated bytes.
          if (record.threadContext.dataSize < sizeof(thread.context) ||
              !file.read(record.threadContext.rva, &thread.context)) {
            return fail(error, "thread context outside the file");
          }
          if (record.stack.memory.dataSize != 0) {
            const std::optional<std::string_view> stack = file.slice(record.stack.memory);
            if (!stack) return fail(error, "thread stack outside the file");
            thread.stackStart = record.stack.startOfMemoryRange;
            thread.stack = std::string(*stack);
          }
          threads_.push_back(std::move(thread));
        }
        break;
      }
      case kMinidumpStreamModuleList: {
        std::vector<MinidumpModule> records;
        if (!readList(data, &records)) return fail(error, "malformed module list");
        for (const MinidumpModule& record : records) {
          ModuleSnapshot module;
          module.base = record.baseOfImage;
          module.size = record.sizeOfImage;
          std::optional<std::string> name = file.string(record.moduleNameRva);
          if (!name) return fail(error, "module name outside the file");
          module.path = std::move(*name);
          if (record.cvRecord.dataSize != 0) {
            const std::optional<std::string_view> cv = file.slice(record.cvRecord);
            if (!cv || cv->size() < 4) return fail(error, "malformed CodeView record");
            uint32_t signature = 0;
            std::memcpy(&signature, cv->data(), 4);
            // Other signatures are accepted and leave the build id empty. The id is whatever
            // follows the four signature bytes, so a 24-byte record gives 20 bytes.
            if (signature == kCodeViewSignatureElfBuildId)
              module.buildId = std::string(cv->substr(4));
          }
          modules_.push_back(std::move(module));
        }
        break;
      }
      case kMinidumpStreamMemoryList: {
        std::vector<MinidumpMemoryDescriptor> records;
        if (!readList(data, &records)) return fail(error, "malformed memory list");
        for (const MinidumpMemoryDescriptor& record : records) {
          // Checks only that the range lies in the file; its bytes are not copied into the
          // snapshot.
          if (!file.slice(record.memory)) return fail(error, "memory range outside the file");
        }
        break;
      }
      case kMinidumpStreamException: {
        MinidumpExceptionStream record;
        if (data.size() < sizeof(record)) return fail(error, "malformed exception stream");
        std::memcpy(&record, data.data(), sizeof(record));
        ExceptionSnapshot exception;
        exception.threadId = record.threadId;
        // The signal number travels in the exception code field and the signal's own code in the
        // flags.
        exception.signo = record.exceptionRecord.exceptionCode;
        exception.code = record.exceptionRecord.exceptionFlags;
        exception.address = record.exceptionRecord.exceptionAddress;
        exception_ = exception;
        break;
      }
      case kMinidumpStreamSystemInfo: {
        MinidumpSystemInfo record;
        if (data.size() < sizeof(record)) return fail(error, "malformed system info");
        std::memcpy(&record, data.data(), sizeof(record));
        if (record.processorArchitecture != kMinidumpCpuArchitectureAmd64) {
          return fail(error, "not an x86_64 minidump");
        }
        system_.processorLevel = record.processorLevel;
        system_.processorRevision = record.processorRevision;
        system_.cpuCount = record.numberOfProcessors;
        system_.osMajor = record.majorVersion;
        system_.osMinor = record.minorVersion;
        system_.osBuild = record.buildNumber;
        std::memcpy(system_.cpuVendor.data(), record.vendorId, sizeof(record.vendorId));
        system_.cpuVersion = record.versionInformation;
        system_.cpuFeatures = record.featureInformation;
        // Offset 0 means no text; the header sits there, so no string can.
        if (record.csdVersionRva != 0) {
          std::optional<std::string> text = file.string(record.csdVersionRva);
          if (!text) return fail(error, "system version text outside the file");
          system_.osVersionText = std::move(*text);
        }
        break;
      }
      case kMinidumpStreamMiscInfo: {
        MinidumpMiscInfo record;
        if (data.size() < sizeof(record)) return fail(error, "malformed misc info");
        std::memcpy(&record, data.data(), sizeof(record));
        // The flags tell which fields hold values; without its bit a member stays as it was.
        if (record.flags1 & kMinidumpMiscProcessId) pid_ = record.processId;
        if (record.flags1 & kMinidumpMiscProcessTimes) {
          startTime_ = record.processCreateTime;
          userTime_ = record.processUserTime;
          kernelTime_ = record.processKernelTime;
        }
        break;
      }
      case kMinidumpStreamLinuxCpuInfo:
      case kMinidumpStreamLinuxProcStatus:
      case kMinidumpStreamLinuxLsbRelease:
      case kMinidumpStreamLinuxCmdLine:
      case kMinidumpStreamLinuxEnviron:
      case kMinidumpStreamLinuxAuxv:
      case kMinidumpStreamLinuxMaps:
        linuxFiles_[type] = std::string(data);
        break;
      // Needs its own case, or the default branch would list it as a custom stream.
      case kMinidumpStreamAnnotations:
        break;  // after the module list, below
      default:
        customStreams_[type] = std::string(data);
        break;
    }
  }

  if (const auto it = streams.find(kMinidumpStreamAnnotations); it != streams.end()) {
    MinidumpAnnotations annotations;
    if (!DecodeAnnotations(it->second, &annotations))
      return fail(error, "malformed annotations stream");
    clientId_ = annotations.clientId;
    reportId_ = annotations.reportId;
    processAnnotations_ = std::move(annotations.processAnnotations);
    for (ModuleAnnotations& entry : annotations.modules) {
      if (entry.moduleIndex >= modules_.size()) {
        if (entry.moduleIndex != kMinidumpAnnotationsNoModule) {
          return fail(error, "annotations of a module that is not in the module list");
        }
        // An entry without a module gets a new empty one. With two modules in the list its index
        // becomes 2 and the list grows to three.
        entry.moduleIndex = static_cast<uint32_t>(modules_.size());
        modules_.emplace_back();
      }
      // Taken after the append above, which may move the vector's elements.
      ModuleSnapshot& module = modules_[entry.moduleIndex];
      module.simpleAnnotations = std::move(entry.simpleAnnotations);
      module.annotationsList = std::move(entry.annotationsList);
      module.annotationObjects = std::move(entry.annotationObjects);
    }
  }
  return true;
}

}  // namespace crashpad
