/*
 * Builds a minidump in memory from a process snapshot and writes it to a file descriptor.
 * InitializeFromSnapshot has to come first, then user streams may be added, and WriteEverything
 * calls Serialize to lay out the whole file before it writes a byte. Records refer to their data
 * by file offset, so data is appended before the record that points to it. The header and the
 * stream directory come first in the file but are known last, so their room is reserved at the
 * start and patched at the end.
 */
#include "crashreport/minidump_file_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crashreport/file_io.h"
#include "crashreport/logging.h"
#include "crashreport/minidump_annotations.h"
#include "crashreport/minidump_format.h"
#include "crashreport/minidump_string.h"

namespace crashpad {

// Keeps only the pointer, so the snapshot must stay alive until the file is written. The sink gets
// the process annotations first and then those of each module in list order; a key present in
// several places is reported each time.
void MinidumpFileWriter::InitializeFromSnapshot(const ProcessSnapshot* snapshot,
                                                const SimpleAnnotationSink& sink) {
  snapshot_ = snapshot;
  if (!sink || snapshot == nullptr) return;
  for (const auto& [key, value] : snapshot->AnnotationsSimpleMap()) sink(key, value);
  for (const ModuleSnapshot& module : snapshot->Modules()) {
    for (const auto& [key, value] : module.simpleAnnotations) sink(key, value);
  }
}

bool MinidumpFileWriter::AddUserExtensionStream(
    std::unique_ptr<MinidumpUserExtensionStreamDataSource> stream) {
  // A refused stream is destroyed on return, since ownership came in with the argument. Of two
  // streams with the same type the first added stays.
  if (stream == nullptr || isReservedMinidumpStreamType(stream->StreamType())) return false;
  for (const auto& present : userStreams_) {
    if (present->StreamType() == stream->StreamType()) return false;
  }
  userStreams_.push_back(std::move(stream));
  return true;
}

void MinidumpFileWriter::AddUserStreams(
    const std::vector<std::unique_ptr<UserStreamDataSource>>& sources, ProcessSnapshot* snapshot,
    const HoldDeadline& deadline) {
  const ScopedUserStreamPhase phase(deadline);
  for (size_t i = 0; i < sources.size(); ++i) {
    // Looked at only between sources, so one that is already producing is not interrupted here.
    // With five sources and the deadline found passed at i = 2, three are reported as skipped and
    // the streams of the first two are kept.
    if (deadline.passed()) {
      CRASHPAD_LOG(WARNING) << sources.size() - i
                            << " user-stream data sources skipped: the hold deadline passed";
      return;
    }
    if (sources[i] == nullptr) continue;
    // The result is ignored: a source that yields null, a reserved type or a type already present
    // adds nothing, and the loop goes on.
    AddUserExtensionStream(sources[i]->ProduceStreamData(snapshot));
  }
}

namespace {

// The growing file image. Callers keep offsets, not pointers, because an append may move the
// buffer.
class FileBuilder {
 public:
  // Appends at the next 8-byte boundary; returns the offset.
  uint64_t append(const void* data, size_t size) {
    while (out_.size() % 8 != 0) out_.push_back('\0');
    // Taken after the padding: with 13 bytes in the image, three zeros are added and the data
    // starts at 16.
    const uint64_t at = out_.size();
    out_.append(static_cast<const char*>(data), size);
    return at;
  }
  // Copies the object's bytes as they lie in memory, so T must be a plain record without pointers
  // or owned data.
  template <typename T>
  uint64_t append(const T& value) {
    return append(&value, sizeof(value));
  }
  // The length counts bytes without the terminator: "abc" gives 6, then 6 bytes of UTF-16, then
  // two zero bytes.
  uint64_t appendString(std::string_view utf8) {
    const std::u16string text = Utf8ToUtf16(utf8);
    const uint32_t length = static_cast<uint32_t>(text.size() * 2);
    const uint64_t at = append(length);
    // Appended directly, because append() would pad to 8 bytes and part the text from its length.
    out_.append(reinterpret_cast<const char*>(text.data()), length);
    out_.append(2, '\0');
    return at;
  }
  // Overwrites bytes already in the image; at + size must not go past its end.
  void patch(uint64_t at, const void* data, size_t size) {
    std::memcpy(out_.data() + at, data, size);
  }
  uint64_t size() const { return out_.size(); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Takes the offset first, while the descriptor holds the size first. Both are cut to 32 bits here;
// Serialize gives up on a file too large for that, so cut values do not get out.
MinidumpLocationDescriptor location(uint64_t rva, uint64_t size) {
  return {static_cast<uint32_t>(size), static_cast<uint32_t>(rva)};
}

// A 32-bit count followed directly by the records, as the list streams
// are laid out.
template <typename T>
std::string countedList(const std::vector<T>& records) {
  // Count and records are joined in one string so that append() cannot pad between them. Three
  // records of 16 bytes make 4 + 48 = 52 bytes.
  const uint32_t count = static_cast<uint32_t>(records.size());
  std::string list(reinterpret_cast<const char*>(&count), sizeof(count));
  list.append(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(T));
  return list;
}

// A run of process memory; rva stays 0 until Serialize has placed the bytes in the file.
struct MemoryBlock {
  uint64_t start = 0;
  std::string bytes;
  uint64_t rva = 0;
};

// Stacks and the extra memory as non-overlapping blocks in address order;
// overlapping pieces were read from the same stopped process, so their
// common bytes agree.
std::vector<MemoryBlock> mergeMemory(const ProcessSnapshot& snapshot) {
  // Points into the snapshot's own strings, so that bytes are copied only when a block is made or
  // extended.
  std::vector<std::pair<uint64_t, const std::string*>> pieces;
  for (const ThreadSnapshot& thread : snapshot.Threads()) {
    if (!thread.stack.empty()) pieces.emplace_back(thread.stackStart, &thread.stack);
  }
  for (const MemorySnapshot& memory : snapshot.ExtraMemory()) {
    if (!memory.bytes.empty()) pieces.emplace_back(memory.start, &memory.bytes);
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<MemoryBlock> blocks;
  for (const auto& [start, bytes] : pieces) {
    // Sorted by start, a piece can only touch the last block. The <= also joins one that begins
    // exactly where that block ends.
    if (!blocks.empty() && start <= blocks.back().start + blocks.back().bytes.size()) {
      MemoryBlock& last = blocks.back();
      const uint64_t end = start + bytes->size();
      const uint64_t lastEnd = last.start + last.bytes.size();
      // Only the part beyond the block is added. A block from 0x1000 to 0x1100 and a piece from
      // 0x1080 to 0x1180 append 0x80 bytes from offset 0x80 of the piece; a piece that lies wholly
      // inside adds nothing.
      if (end > lastEnd) last.bytes.append(*bytes, lastEnd - start, end - lastEnd);
      continue;
    }
    blocks.push_back({start, *bytes, 0});
  }
  return blocks;
}

}  // namespace

std::optional<std::string> MinidumpFileWriter::Serialize() const {
  if (snapshot_ == nullptr) return std::nullopt;
  const ProcessSnapshot& snapshot = *snapshot_;
  FileBuilder file;
  std::vector<MinidumpDirectory> directory;
  auto addStream = [&](uint32_t type, uint64_t rva, uint64_t size) {
    directory.push_back({type, location(rva, size)});
  };

  MinidumpHeader header{};
  // Still zero; this holds offset 0 for the header that is patched in at the end.
  file.append(header);
  // The directory is sized once every stream is known; reserve room for
  // the fixed streams, the Linux files and the user streams.
  const size_t maxStreams = 8 + snapshot.LinuxFiles().size() + userStreams_.size();
  // Zeroed entries that hold the place. At most seven fixed streams are added below, so at least
  // one entry stays unused; numberOfStreams leaves such entries out.
  const std::vector<MinidumpDirectory> reserved(maxStreams);
  const uint64_t directoryRva =
      file.append(reserved.data(), reserved.size() * sizeof(MinidumpDirectory));

  // Memory first, so that the thread list can point into it.
  std::vector<MemoryBlock> blocks = mergeMemory(snapshot);
  for (MemoryBlock& block : blocks) block.rva = file.append(block.bytes.data(), block.bytes.size());
  // Turns a process address into a file offset: for a block at 0x1000 stored at 0x200, address
  // 0x1080 gives 0x280. Each stack that isn't empty went into mergeMemory whole, so it lies
  // unbroken within one block.
  auto memoryRva = [&](uint64_t start) -> uint64_t {
    for (const MemoryBlock& block : blocks) {
      if (start >= block.start && start < block.start + block.bytes.size()) {
        return block.rva + (start - block.start);
      }
    }
    return 0;
  };

  // Threads.
  const std::vector<ThreadSnapshot>& threads = snapshot.Threads();
  std::vector<MinidumpThread> threadRecords;
  // 0 means that no thread matched the exception; a real context cannot be there, since the header
  // takes offset 0.
  uint64_t crashContextRva = 0;
  for (const ThreadSnapshot& thread : threads) {
    MinidumpThread record{};
    record.threadId = thread.threadId;
    const uint64_t contextRva = file.append(thread.context);
    record.threadContext = location(contextRva, sizeof(thread.context));
    if (!thread.stack.empty()) {
      record.stack.startOfMemoryRange = thread.stackStart;
      record.stack.memory = location(memoryRva(thread.stackStart), thread.stack.size());
    }
    // The exception stream will point at this thread's context instead of storing a second copy.
    if (snapshot.Exception() && snapshot.Exception()->threadId == thread.threadId) {
      crashContextRva = contextRva;
    }
    threadRecords.push_back(record);
  }
  {
    const std::string list = countedList(threadRecords);
    const uint64_t rva = file.append(list.data(), list.size());
    addStream(kMinidumpStreamThreadList, rva, list.size());
  }

  // Modules.
  {
    std::vector<MinidumpModule> records;
    for (const ModuleSnapshot& module : snapshot.Modules()) {
      MinidumpModule record{};
      record.baseOfImage = module.base;
      // The field has 32 bits; a larger module is recorded as UINT32_MAX instead of wrapping to a
      // small size.
      record.sizeOfImage = static_cast<uint32_t>(std::min<uint64_t>(module.size, UINT32_MAX));
      record.moduleNameRva = static_cast<uint32_t>(file.appendString(module.path));
      record.versionInfo.signature = 0xFEEF04BD;
      record.versionInfo.strucVersion = 0x00010000;
      // The record is a 4-byte signature followed by the raw id, so an id of 20 bytes takes 24. A
      // module without an id keeps an empty descriptor.
      if (!module.buildId.empty()) {
        std::string cv(4, '\0');
        std::memcpy(cv.data(), &kCodeViewSignatureElfBuildId, 4);
        cv += module.buildId;
        const uint64_t rva = file.append(cv.data(), cv.size());
        record.cvRecord = location(rva, cv.size());
      }
      records.push_back(record);
    }
    const std::string list = countedList(records);
    const uint64_t rva = file.append(list.data(), list.size());
    addStream(kMinidumpStreamModuleList, rva, list.size());
  }

  // Memory list.
  {
    std::vector<MinidumpMemoryDescriptor> descriptors;
    // These point at the bytes placed earlier, which the thread records share, so stack memory is
    // stored once.
    for (const MemoryBlock& block : blocks) {
      descriptors.push_back({block.start, location(block.rva, block.bytes.size())});
    }
    const std::string list = countedList(descriptors);
    const uint64_t rva = file.append(list.data(), list.size());
    addStream(kMinidumpStreamMemoryList, rva, list.size());
  }

  // Exception.
  if (const std::optional<ExceptionSnapshot>& exception = snapshot.Exception()) {
    MinidumpExceptionStream record{};
    record.threadId = exception->threadId;
    // The signal number and the signal's code take the two fields; a SIGSEGV on Linux is stored as
    // 11.
    record.exceptionRecord.exceptionCode = exception->signo;
    record.exceptionRecord.exceptionFlags = exception->code;
    record.exceptionRecord.exceptionAddress = exception->address;
    if (crashContextRva != 0)
      record.threadContext = location(crashContextRva, sizeof(MinidumpContextAmd64));
    const uint64_t rva = file.append(record);
    addStream(kMinidumpStreamException, rva, sizeof(record));
  }

  // System info.
  {
    const SystemSnapshot& system = snapshot.System();
    MinidumpSystemInfo record{};
    record.processorArchitecture = kMinidumpCpuArchitectureAmd64;
    record.processorLevel = system.processorLevel;
    record.processorRevision = system.processorRevision;
    record.numberOfProcessors = system.cpuCount;
    record.productType = 1;  // a workstation
    record.majorVersion = system.osMajor;
    record.minorVersion = system.osMinor;
    record.buildNumber = system.osBuild;
    record.platformId = kMinidumpOsLinux;
    // The text must be appended before the record, whose bytes are copied into the image with this
    // offset in them.
    record.csdVersionRva = static_cast<uint32_t>(file.appendString(system.osVersionText));
    // The size comes from the destination, so cpuVendor must hold at least that many bytes.
    std::memcpy(record.vendorId, system.cpuVendor.data(), sizeof(record.vendorId));
    record.versionInformation = system.cpuVersion;
    record.featureInformation = system.cpuFeatures;
    const uint64_t rva = file.append(record);
    addStream(kMinidumpStreamSystemInfo, rva, sizeof(record));
  }

  // Misc info.
  {
    MinidumpMiscInfo record{};
    record.sizeOfInfo = sizeof(record);
    // The flags tell a reader which of the fields below are filled in: the process id and the
    // times.
    record.flags1 = kMinidumpMiscProcessId | kMinidumpMiscProcessTimes;
    record.processId = snapshot.ProcessID();
    record.processCreateTime = snapshot.ProcessStartTime();
    record.processUserTime = snapshot.UserTime();
    record.processKernelTime = snapshot.KernelTime();
    const uint64_t rva = file.append(record);
    addStream(kMinidumpStreamMiscInfo, rva, sizeof(record));
  }

  for (const auto& [type, bytes] : snapshot.LinuxFiles()) {
    // The environment stays out of the file even if the snapshot holds it; its reserved directory
    // entry is then unused.
    if (type == kMinidumpStreamLinuxEnviron) continue;
    const uint64_t rva = file.append(bytes.data(), bytes.size());
    addStream(type, rva, bytes.size());
  }

  {
    const std::string bytes = EncodeAnnotations(CollectAnnotations(snapshot));
    const uint64_t rva = file.append(bytes.data(), bytes.size());
    addStream(kMinidumpStreamAnnotations, rva, bytes.size());
  }

  for (const auto& stream : userStreams_) {
    const uint64_t rva = file.append(stream->Data().data(), stream->Data().size());
    addStream(stream->StreamType(), rva, stream->Data().size());
  }

  // Offsets were cut to 32 bits on the way, so an image past that size has wrong ones and is
  // dropped whole. The directory test keeps the patch below within the reserved room.
  if (file.size() > UINT32_MAX || directory.size() > maxStreams) return std::nullopt;
  header.signature = kMinidumpSignature;
  header.version = kMinidumpVersion;
  header.numberOfStreams = static_cast<uint32_t>(directory.size());
  header.streamDirectoryRva = static_cast<uint32_t>(directoryRva);
  header.timeDateStamp = snapshot.SnapshotTime();
  file.patch(0, &header, sizeof(header));
  file.patch(directoryRva, directory.data(), directory.size() * sizeof(MinidumpDirectory));
  return file.take();
}

bool MinidumpFileWriter::WriteEverything(int fd, std::string* error) const {
  // Built completely first, so a snapshot that cannot be serialized leaves the descriptor
  // untouched.
  const std::optional<std::string> bytes = Serialize();
  if (!bytes) {
    // Also the answer when no snapshot was set, since Serialize returns nothing in that case too.
    if (error) *error = "the snapshot does not fit a minidump";
    return false;
  }
  if (internal::WriteAll(fd, bytes->data(), bytes->size())) return true;
  // errno must be read before any other call can change it. The descriptor is not closed here, on
  // success or on failure.
  if (error) *error = std::string("write: ") + std::strerror(errno);
  return false;
}

}  // namespace crashpad
