// kzdump FILE
//
// Prints a profiler capture file: its captures and records and, for each
// record, its groups, timers, threads, counters (as a tree and as paths)
// and its events with their label texts. A file that is no capture gets the
// reason on standard error and exit status 1.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/container_loader.h"
#include "profiler/capture/libkz.h"

namespace {

// Owns one id array from the library and releases it at the end of the scope. Copying is deleted
// because two holders of the same array would release it twice.
struct ArrayHolder {
  explicit ArrayHolder(KzArray* a) : array(a) {}
  ~ArrayHolder() { KzReleaseArray(array); }
  ArrayHolder(const ArrayHolder&) = delete;
  ArrayHolder& operator=(const ArrayHolder&) = delete;
  uint32_t Count() const { return KzGetArrayCount(array); }
  uint32_t At(uint32_t i) const { return KzGetArrayValue(nullptr, array, i); }
  KzArray* array;
};

template <typename Table>
std::string NameOf(const void* data) {
  // The getters' null result becomes "<missing>", while a table without a name gives "<unnamed>".
  // GetRoot only reinterprets the bytes, so Table has to be the type that belongs to the getter
  // data came from.
  if (data == nullptr) return "<missing>";
  const Table* table = flatbuffers::GetRoot<Table>(data);
  return table->name() != nullptr ? table->name()->str() : "<unnamed>";
}

// Label texts as printable text: control bytes and quotes escaped.
std::string Quoted(const char* text, uint32_t length) {
  // Works from the given length, not from a terminator, so a zero byte inside the text is printed
  // as \x00 and does not cut it short.
  std::string out = "\"";
  for (uint32_t i = 0; i < length; ++i) {
    // Through a signed char, a byte from 0x80 up would be negative and print as eight hex digits,
    // too many for the buffer below. As it is, 0xC3 becomes \xC3.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so that a text really containing \x41 cannot be taken for an
    // escaped byte.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void PrintMetadata(KzSession* session) {
  const uint32_t groups = KzGetGroupCount(session);
  std::printf("  groups %" PRIu32 "\n", groups);
  // Group ids run from 1 up to the count. The test against 0 ends the loop should the count be the
  // largest uint32_t, where ++id wraps to 0 and "id <= groups" would hold forever.
  for (uint32_t id = 1; id <= groups && id != 0; ++id) {
    std::printf("    group %" PRIu32 " %s\n", id,
                NameOf<LibKZ::GroupTable>(KzGetGroup(session, id)).c_str());
  }
  ArrayHolder timers(KzGetTimerIds(session));
  std::printf("  timers %" PRIu32 "\n", timers.Count());
  for (uint32_t i = 0; i < timers.Count(); ++i) {
    const void* data = KzGetTimer(session, timers.At(i));
    // A missing timer shows group 0, which no listed group has.
    const uint32_t group = data ? flatbuffers::GetRoot<LibKZ::TimerTable>(data)->groupId() : 0;
    std::printf("    timer %" PRIu32 " %s group %" PRIu32 "\n", timers.At(i),
                NameOf<LibKZ::TimerTable>(data).c_str(), group);
  }
  ArrayHolder threads(KzGetThreadIds(session));
  const uint32_t gpu = KzGetGpuThreadId(session);
  std::printf("  threads %" PRIu32 "\n", threads.Count());
  for (uint32_t i = 0; i < threads.Count(); ++i) {
    std::printf("    thread %" PRIu32 " %s%s\n", threads.At(i),
                NameOf<LibKZ::ThreadTable>(KzGetThread(session, threads.At(i))).c_str(),
                threads.At(i) == gpu ? " gpu" : "");
  }
}

// One walk serves both listings: the tree is printed as the nodes come, while each node's path is
// built from the iterator's path ids at that moment and kept for printing afterwards.
void PrintCounters(KzSession* session) {
  ArrayHolder ids(KzGetCounterIds(session));
  std::printf("  counters %" PRIu32 "\n", ids.Count());
  KzCounterIterator* it = KzCounterIteratorCreate(session);
  std::vector<std::string> paths;
  while (KzCounterIteratorNext(it)) {
    const KzCounterNode& node = *KzCounterIteratorGetNode(it);
    const std::string name = NameOf<LibKZ::CounterTable>(KzGetCounter(session, node.counterId));
    // The empty string padded to twice the depth makes the indent, so depth 3 gives six spaces. A
    // trailing slash marks a node that has children.
    std::printf("    %*s%s (%" PRIu32 ")%s\n", static_cast<int>(node.depth * 2), "", name.c_str(),
                node.counterId, node.isLeaf ? "" : " /");
    std::string path;
    // Path ids are read at positions 0 to depth inclusive, so a node at depth 2 gives three names,
    // as in /a/b/c. The clamp keeps the index within KZ_COUNTER_PATH_LENGTH entries; a deeper node
    // shows just the first part of its path.
    const uint32_t depth =
        node.depth < KZ_COUNTER_PATH_LENGTH ? node.depth : KZ_COUNTER_PATH_LENGTH - 1;
    for (uint32_t d = 0; d <= depth; ++d) {
      path += "/" +
              NameOf<LibKZ::CounterTable>(KzGetCounter(session, KzCounterIteratorGetPathId(it, d)));
    }
    paths.push_back(path);
  }
  KzCounterIteratorDestroy(it);
  std::printf("  counter paths\n");
  for (const std::string& path : paths) std::printf("    %s\n", path.c_str());
}

// Prints frame lines, with the thread entries that follow each one indented below it. The kinds
// are tested in a fixed order and the first that fits decides the line, so an event with several
// flags set is printed once.
void PrintEvents(KzSession* session) {
  std::printf("  events\n");
  KzEventIterator* it = KzEventIteratorCreate(session);
  // Needed beside lastFrame, which starts at 0: without it a capture whose first frame is number 0
  // would have that frame taken for the closing event. With frames 10, 11 and 11, the third prints
  // as the end.
  bool framesBegun = false;
  uint32_t lastFrame = 0;
  while (KzEventIteratorNext(it)) {
    const KzEvent& e = *KzEventIteratorGetEvent(it);
    // The closing event repeats the last frame's number with its end ticks.
    if (e.isFrameBegin && framesBegun && e.frameNumber == lastFrame) {
      std::printf("    end tick %" PRIu64 " gpu %" PRIu64 "\n", e.tick, e.gpuTick);
      continue;
    }
    if (e.isFrameBegin) {
      framesBegun = true;
      lastFrame = e.frameNumber;
      std::printf("    frame %" PRIu32 " profiler %" PRIu32 " tick %" PRIu64 " gpu %" PRIu64 "%s\n",
                  e.frameNumber, e.profilerFrame, e.tick, e.gpuTick,
                  e.discontinuity ? " discontinuity" : "");
      continue;
    }
    std::printf("      thread %" PRIu32 " ", e.threadId);
    if (e.isThreadEnd) {
      std::printf("end tick %" PRIu64 "\n", e.tick);
    } else if (e.isEnter || e.isLeave) {
      std::printf("%s %s tick %" PRIu64 " open %" PRIu32 "%s%s\n", e.isEnter ? "enter" : "leave",
                  NameOf<LibKZ::TimerTable>(KzGetTimer(session, e.timerId)).c_str(), e.tick,
                  e.openScopes, e.underflow ? " underflow" : "", e.overflow ? " overflow" : "");
    } else if (e.isLabel) {
      uint32_t length = 0;
      const char* text = KzEventIteratorGetLabelText(it, &length);
      // A null text means the label has no text to read from the capture, and a marker is printed
      // in its place.
      std::printf("label %s\n", text ? Quoted(text, length).c_str() : "<literal>");
    } else if (e.isExtended) {
      // Start at 0 because the getter's result is not looked at. A continuation entry prints type
      // 0 whatever the getter stored.
      uint32_t type = 0, units = 0, flag = 0;
      KzEventIteratorGetExtendedInfo(it, &type, &units, &flag);
      std::printf("extended type %" PRIu32 " words %" PRIu32 "\n", e.isContinuation ? 0 : type,
                  KzEventIteratorGetEntryWordCount(it));
    } else {
      std::printf("entry type %" PRIu32 "\n", e.entryType);
    }
  }
  // Next returns false both at the end of the events and when it has to give up, and finished
  // tells the two apart. It is read before the iterator is destroyed.
  const bool failed = !KzEventIteratorGetEvent(it)->finished;
  KzEventIteratorDestroy(it);
  if (failed) std::printf("  events cut short\n");
}

}  // namespace

// All checks of the file come before the first line on standard output, so a refused file leaves
// that output empty. Each refusal after the session is open destroys it before returning.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kzdump FILE\n");
    return 2;
  }
  const char* path = argv[1];
  LibKZ::Initialize();
  KzSession* session = KzCreateSessionFromFile(path, 0);
  if (session == nullptr) {
    std::fprintf(stderr, "kzdump: %s: cannot be opened\n", path);
    return 1;
  }
  std::string reason;
  if (!KzIsContainerValid(session)) {
    std::fprintf(stderr, "kzdump: %s: not a container\n", path);
    KzDestroySession(session);
    return 1;
  }
  if (!QDMX::IsContainerComplete(*KzGetContainer(session), &reason)) {
    std::fprintf(stderr, "kzdump: %s: %s\n", path, reason.c_str());
    KzDestroySession(session);
    return 1;
  }
  const uint32_t captures = KzGetCaptureCount(session);
  if (captures == 0) {
    std::fprintf(stderr, "kzdump: %s: holds no capture\n", path);
    KzDestroySession(session);
    return 1;
  }
  // The major number is in the upper 16 bits and the minor in the lower, so 0x00020001 prints as
  // 2.1.
  const uint32_t version = KzGetContainerVersion(session);
  std::printf("container version %" PRIu32 ".%" PRIu32 " captures %" PRIu32 "\n", version >> 16,
              version & 0xFFFF, captures);
  for (uint32_t c = 0; c < captures; ++c) {
    const uint32_t records = KzGetRecordCount(session, c);
    std::printf("capture %" PRIu32 " records %" PRIu32 "\n", c, records);
    for (uint32_t r = 0; r < records; ++r) {
      // The print functions read whatever the session has selected, so the capture and then the
      // record are selected before each round. A record that fails gets a line in the listing and
      // is passed over; the exit status stays 0.
      if (!KzSelectCapture(session, c) || !KzSelectRecord(session, r)) {
        std::printf("record %" PRIu32 " cannot be selected\n", r);
        continue;
      }
      std::printf("record %" PRIu32 " frames %" PRIu32 "..%" PRIu32 "\n", r,
                  KzGetFirstFrame(session), KzGetLastFrame(session));
      PrintMetadata(session);
      PrintCounters(session);
      PrintEvents(session);
    }
  }
  std::fflush(stdout);
  KzDestroySession(session);
  return 0;
}
