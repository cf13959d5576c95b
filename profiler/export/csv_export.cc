/*
 * Turns the profiler's aggregated figures and per-thread logs into CSV text, sent piece by piece
 * to a caller's write callback, and gathers figures for timers whose group name starts with
 * "Jobs". Both public entry points take the recursive profiler mutex and mark a dump in progress
 * before they read shared state; the helpers take no lock and rely on that. The summary path reads
 * the last aggregation window. The detailed path first collects scopes from the frame ring and the
 * thread logs into memory, then prints them. Names and labels go through the quoting function, and
 * ticks become milliseconds at the CPU or GPU rate.
 */
#include "profiler/export/csv_export.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "profiler/core/aggregation.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/dump_scope.h"

using namespace ZVT::Profiler::Core;

namespace {
namespace csv_export {

// Caps the detailed listing and sets the length of the frame time series. The series offsets of 6
// and 7 depend on it: in a ring of 512 frames, 506 + 6 makes one full turn.
constexpr uint32_t kCsvFrames = 506;

double cpuMsPerTick() { return 1000.0 / static_cast<double>(MicroProfileTicksPerSecondCpu()); }
double gpuMsPerTick() { return 1000.0 / static_cast<double>(MicroProfileTicksPerSecondGpu()); }
// The two clocks have separate tick rates, so a group's ticks must be scaled by the rate of its
// own type.
double groupMsPerTick(const GroupInfo& group) {
  return group.type == kGpu ? gpuMsPerTick() : cpuMsPerTick();
}

// At least 1, because callers divide by it, also before anything was aggregated.
uint32_t windowFrames(const State& s) { return std::max<uint32_t>(s.framesInLastAggregate, 1); }

// The nine float arrays of MicroProfileCalcTimers, two floats per timer.
struct TimerFigures {
  std::vector<float> buffer;
  float* average;
  float* max;
  float* min;
  float* callAverage;
  float* exclusiveAverage;
  float* exclusiveMax;
  float* total;

  // Nine arrays of two floats make 18 floats per timer. With 3 timers the buffer holds 54 floats
  // and array k starts at 6 * k. A count of 0 is sized as 1, so the pointers stay within a real
  // allocation.
  explicit TimerFigures(uint32_t count) : buffer(static_cast<size_t>(std::max(count, 1u)) * 18) {
    float* arrays[9];
    for (uint32_t k = 0; k < 9; ++k)
      arrays[k] = buffer.data() + static_cast<size_t>(k) * 2 * std::max(count, 1u);
    average = arrays[1];
    max = arrays[2];
    min = arrays[3];
    callAverage = arrays[4];
    exclusiveAverage = arrays[6];
    exclusiveMax = arrays[7];
    total = arrays[8];
    // The order of the arguments fixes what each array means, so the index choices above must
    // change with it. Arrays 0 and 5 are filled too, but no pointer to them is kept.
    MicroProfileCalcTimers(arrays[0], arrays[1], arrays[2], arrays[3], arrays[4], arrays[5],
                           arrays[6], arrays[7], arrays[8], count);
  }
};

void writeSummary(MicroProfileWriteCallback writer, void* handle) {
  const State& s = *MicroProfileGetState();
  const uint32_t frames = windowFrames(s);
  MicroProfilePrintf(writer, handle, "frames,%d\n", static_cast<int>(frames));

  const TimerFigures figures(s.timerCount);
  MicroProfilePrintf(writer, handle, "name,group,average,max,callaverage\n");
  for (uint32_t i = 0; i < s.timerCount; ++i) {
    const TimerInfo& timer = s.timers[i];
    // Timers named with a leading '$' get no summary row; the detailed listing replaces such a
    // name with a label's text where it can.
    if (timer.name[0] == '$') continue;
    MicroProfilePrintf(writer, handle, "%s,%s,%f,%f,%f\n", MicroProfileCsvQuote(timer.name).c_str(),
                       MicroProfileCsvQuote(s.groups[timer.groupIndex].name).c_str(),
                       figures.average[2 * i], figures.max[2 * i], figures.callAverage[2 * i]);
  }

  const AggregateState& a = MicroProfileAggregates();
  MicroProfilePrintf(writer, handle, "\n\n");
  MicroProfilePrintf(writer, handle, "group,average,max,total\n");
  for (uint32_t g = 0; g < kMaxGroups; ++g) {
    const GroupInfo& group = s.groups[g];
    // An empty name marks a slot without a group to report.
    if (group.name[0] == '\0') continue;
    const double ms = groupMsPerTick(group);
    const double total = static_cast<double>(a.lastGroupTotal[g]) * ms;
    MicroProfilePrintf(writer, handle, "%s,%.3f,%.3f,%.3f\n",
                       MicroProfileCsvQuote(group.name).c_str(), total / frames,
                       static_cast<double>(a.lastGroupMax[g]) * ms, total);
  }

  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  MicroProfilePrintf(writer, handle, "\n\n");
  MicroProfilePrintf(writer, handle, "group,thread,average,total\n");
  for (uint32_t g = 0; g < kMaxGroups; ++g) {
    const GroupInfo& group = s.groups[g];
    for (uint32_t t = 0; t < kMaxThreadLogs; ++t) {
      const MicroProfileThreadLog* log = logs[t];
      if (log == nullptr) continue;
      const double ms = log->isGpuLog ? gpuMsPerTick() : cpuMsPerTick();
      // Indexed by group within one log, so the two loops give one row per pair of group and
      // thread.
      const uint64_t ticks = log->lastAggregateGroupTotals[g];
      const double total = static_cast<double>(ticks) * ms;
      // Drops pairs that used 0.01 ms or less over the whole window. Unused group slots with no
      // ticks fall out here as well, since this loop does not test the name.
      if (total <= 0.01) continue;
      MicroProfilePrintf(
          writer, handle, "%s,%s,%.3f,%.3f\n", MicroProfileCsvQuote(group.name).c_str(),
          MicroProfileCsvQuote(log->name).c_str(), static_cast<double>(ticks / frames) * ms, total);
    }
  }

  // The frame times of the 506 frames before the last processed one, from
  // the differences of consecutive begin ticks.
  const FrameState& f = MicroProfileFrames();
  const uint32_t last = f.lastProcessed.load(std::memory_order_relaxed);
  auto series = [&](const char* title, bool gpu) {
    MicroProfilePrintf(writer, handle, "%s\n", title);
    const double ms = gpu ? gpuMsPerTick() : cpuMsPerTick();
    for (uint32_t i = 0; i < kCsvFrames; ++i) {
      // Walks from the oldest pair to the newest. With last = 100 in a ring of 512, i = 0 compares
      // slots 107 and 106, and i = 505 compares slots 100 and 99.
      const FrameRecord& later = f.frames[(last + i + 7) % kMaxFrames];
      const FrameRecord& earlier = f.frames[(last + i + 6) % kMaxFrames];
      const uint64_t delta =
          gpu ? later.gpuTick - earlier.gpuTick : later.startTick - earlier.startTick;
      // A comma follows each value, so the row also ends with one.
      MicroProfilePrintf(writer, handle, "%f,", static_cast<double>(delta) * ms);
    }
  };
  MicroProfilePrintf(writer, handle, "\n\n");
  series("frametimecpu", false);
  MicroProfilePrintf(writer, handle, "\n");
  MicroProfilePrintf(writer, handle, "\n\n");
  series("frametimegpu", true);

  MicroProfilePrintf(writer, handle, "\n\n");
  MicroProfilePrintf(writer, handle, "Meta\n");
  MicroProfilePrintf(writer, handle, "name,average,max,total\n");
  const MetaCounter* meta = MicroProfileGetMetaCounters();
  for (uint32_t m = 0; m < kMaxMetaCounters; ++m) {
    if (meta[m].name == nullptr) continue;
    MicroProfilePrintf(
        writer, handle, "%s,%f,%lld,%lld\n", MicroProfileCsvQuote(meta[m].name).c_str(),
        static_cast<double>(static_cast<float>(meta[m].lastSumTotal) / static_cast<float>(frames)),
        static_cast<long long>(meta[m].lastSumMax), static_cast<long long>(meta[m].lastSumTotal));
  }
}

// --- The detailed listing ---------------------------------------------------------------

struct Scope {
  const char* group;
  std::string name;
  // The ring position of the enter entry. It tells scopes apart within one walked range, but other
  // logs, or later frames after the ring wraps, can give the same number.
  int32_t id;
  int32_t parent;
  float begin;
  float end;
  uint32_t timerField;
  std::vector<std::string> labels;
};

struct ThreadScopes {
  // Borrowed from the log, so these records are for use while the profiler mutex is held.
  const char* name;
  uint32_t threadId;
  std::vector<Scope> scopes;  // in the order they started
};

struct Frame {
  // CPU and GPU times count from separate bases, so a CPU time and a GPU time of one frame are not
  // on a common axis.
  float cpuBegin;
  float cpuEnd;
  float gpuBegin;
  float gpuEnd;
  std::vector<ThreadScopes> threads;
};

const char* labelText(uint64_t entry) {
  return MicroProfileResolveLabel(static_cast<uint32_t>(logEntryType(entry)),
                                  logEntryPayload(entry));
}

bool isLabel(uint64_t entry) {
  const uint64_t type = logEntryType(entry);
  return type == kEntryTypeLabel || type == kEntryTypeLabelLiteral;
}

// The scopes of one log between two ring positions.
std::vector<Scope> walkLog(const MicroProfileThreadLog& log, uint32_t begin, uint32_t end,
                           uint64_t baseTick, double msPerTick) {
  const State& s = *MicroProfileGetState();
  std::vector<Scope> scopes;
  const uint64_t* ring = log.buffer.load(std::memory_order_acquire);
  const uint32_t capacity = log.capacity;
  // Positions outside the ring, or a log without a buffer, give no scopes rather than a read out
  // of bounds.
  if (ring == nullptr || capacity == 0 || begin >= capacity || end >= capacity) return scopes;
  // Indexes are kept instead of pointers because appending to the scopes may move them in memory.
  std::vector<size_t> open;  // indexes into scopes
  // The end is exclusive and may lie before the beginning after a wrap: capacity 100, begin 90 and
  // end 10 give 20 entries. Equal positions mean an empty range.
  const uint32_t count = (end + capacity - begin) % capacity;
  auto at = [&](uint32_t k) { return ring[(begin + k) % capacity]; };
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t entry = at(k);
    const uint64_t type = logEntryType(entry);
    const uint32_t position = (begin + k) % capacity;
    if (type == kEntryTypeEnter) {
      const uint32_t field = logEntryIndex(entry);
      // The entry stores the timer's index plus one, so 0 names no timer and the highest valid
      // field equals the timer count.
      if (field == 0 || field > s.timerCount) continue;
      const TimerInfo& timer = s.timers[field - 1];
      Scope scope;
      scope.group = s.groups[timer.groupIndex].name;
      scope.name = timer.name;
      // The label that names a '$' scope is looked for directly after the enter entry, or one
      // entry further on in a GPU log. If it is absent, outside the range or has no text, the
      // timer's own name stays.
      const uint32_t labelAt = k + (log.isGpuLog ? 2 : 1);
      if (timer.name[0] == '$' && labelAt < count && isLabel(at(labelAt))) {
        if (const char* text = labelText(at(labelAt))) scope.name = text;
      }
      const float ms = static_cast<float>(
          static_cast<double>(MicroProfileTickDelta48(baseTick, logEntryPayload(entry))) *
          msPerTick);
      // A scope whose leave entry is not in the range keeps its end equal to its beginning and so
      // shows no duration.
      scope.begin = scope.end = ms;
      scope.id = static_cast<int32_t>(position);
      // The innermost scope still open is the parent; -1 marks a scope with none in this range,
      // even if an earlier frame opened one around it.
      scope.parent = open.empty() ? -1 : scopes[open.back()].id;
      scope.timerField = field;
      open.push_back(scopes.size());
      scopes.push_back(std::move(scope));
    } else if (type == kEntryTypeLeave) {
      // A leave is ignored when nothing is open or the innermost open scope has another timer.
      // This covers scopes entered before the range began, whose leave would otherwise close the
      // wrong one.
      if (open.empty() || scopes[open.back()].timerField != logEntryIndex(entry)) continue;
      scopes[open.back()].end = static_cast<float>(
          static_cast<double>(MicroProfileTickDelta48(baseTick, logEntryPayload(entry))) *
          msPerTick);
      open.pop_back();
    } else if (isLabel(entry)) {
      if (open.empty()) continue;
      if (const char* text = labelText(entry)) scopes[open.back()].labels.emplace_back(text);
    } else if (type == kEntryTypeExtended && isExtendedHeader(entry)) {
      // Steps over the words that belong to the header, so they are not read as entries. The loop
      // adds the last step: 3 words at k = 10 set k to 12, and the walk goes on at 13.
      k += extendedWordCount(entry) - 1;
    }
  }
  return scopes;
}

std::vector<Frame> collectFrames(uint32_t frameCount, uint64_t* cpuBase, uint64_t* gpuBase) {
  const FrameState& f = MicroProfileFrames();
  const uint32_t last = f.lastProcessed.load(std::memory_order_relaxed);
  // Steps back from the last processed frame, adding the ring size first so the unsigned
  // subtraction cannot wrap. Slots with a zero start tick hold no frame yet and are passed over,
  // which makes the first used one the time base.
  uint32_t first = (last + kMaxFrames - std::min(frameCount, kCsvFrames)) % kMaxFrames;
  while (first != last && f.frames[first].startTick == 0) first = (first + 1) % kMaxFrames;
  *cpuBase = f.frames[first].startTick;
  *gpuBase = f.frames[first].gpuTick;
  std::vector<Frame> frames;
  // Happens for a request of 0 frames or when no earlier slot is filled. The bases are already set
  // by then, so the caller can still print them.
  if (first == last) return frames;

  const double cpuMs = cpuMsPerTick();
  const double gpuMs = gpuMsPerTick();
  auto relative = [](uint64_t tick, uint64_t base, double ms) {
    return static_cast<float>(static_cast<double>(MicroProfileTickDelta48(base, tick)) * ms);
  };
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  for (uint32_t e = first; e != last; e = (e + 1) % kMaxFrames) {
    const FrameRecord& frame = f.frames[e];
    // A frame ends where the next begins, in time and in log positions. The loop stops before the
    // last processed frame, which serves only as the end of the one before it.
    const FrameRecord& next = f.frames[(e + 1) % kMaxFrames];
    if (frame.incomplete) continue;
    Frame out;
    out.cpuBegin = relative(frame.startTick, *cpuBase, cpuMs);
    out.cpuEnd = relative(next.startTick, *cpuBase, cpuMs);
    out.gpuBegin = relative(frame.gpuTick, *gpuBase, gpuMs);
    out.gpuEnd = relative(next.gpuTick, *gpuBase, gpuMs);
    for (uint32_t t = 0; t < kMaxThreadLogs; ++t) {
      const MicroProfileThreadLog* log = logs[t];
      if (log == nullptr) continue;
      const uint64_t base = log->isGpuLog ? *gpuBase : *cpuBase;
      ThreadScopes thread{log->name, static_cast<uint32_t>(log->threadId),
                          walkLog(*log, frame.logPositions[t], next.logPositions[t], base,
                                  log->isGpuLog ? gpuMs : cpuMs)};
      if (!thread.scopes.empty()) out.threads.push_back(std::move(thread));
    }
    frames.push_back(std::move(out));
  }
  return frames;
}

void writeDetailed(MicroProfileWriteCallback writer, void* handle, uint32_t frameCount) {
  uint64_t cpuBase = 0;
  uint64_t gpuBase = 0;
  const std::vector<Frame> frames = collectFrames(frameCount, &cpuBase, &gpuBase);
  MicroProfilePrintf(writer, handle, "\n\n");
  // Times below are relative to these ticks; printing them lets a reader relate the listing to
  // absolute tick values.
  MicroProfilePrintf(writer, handle, "Base Ticks CPU:,%lld,Base Ticks GPU:,%lld\n",
                     static_cast<long long>(cpuBase), static_cast<long long>(gpuBase));
  int number = 0;
  for (const Frame& frame : frames) {
    // A frame without scopes is left out and takes no number, so numbers count printed frames: if
    // the second of three is empty, the others are 0 and 1.
    if (frame.threads.empty()) continue;
    MicroProfilePrintf(writer, handle,
                       "Frame,Frame Begin Time CPU (ms),Frame End Time CPU (ms),Frame Begin Time "
                       "GPU (ms),Frame End Time GPU (ms)\n");
    MicroProfilePrintf(writer, handle, "%d,%.3f,%.3f,%.3f,%.3f\n\n", number, frame.cpuBegin,
                       frame.cpuEnd, frame.gpuBegin, frame.gpuEnd);
    for (const ThreadScopes& thread : frame.threads) {
      MicroProfilePrintf(writer, handle, "Thread Name:,%s,Thread Id:,%d\n",
                         MicroProfileCsvQuote(thread.name).c_str(),
                         static_cast<int>(thread.threadId));
      MicroProfilePrintf(writer, handle,
                         "Group Name,Scope Name,Unique Id,Parent Id,Begin Time,End Time,Labels\n");
      for (const Scope& scope : thread.scopes) {
        // Each label is a field of its own after the end time.
        std::string labels;
        for (const std::string& label : scope.labels) {
          // The separator goes in front, so a scope without labels adds nothing and its row ends
          // at the end time.
          labels += ',';
          labels += MicroProfileCsvQuote(label.c_str());
        }
        const std::string line =
            MicroProfileCsvQuote(scope.group) + "," + MicroProfileCsvQuote(scope.name.c_str());
        MicroProfilePrintf(writer, handle, "%s,%d,%d,%.3f,%.3f%s\n", line.c_str(), scope.id,
                           scope.parent, scope.begin, scope.end, labels.c_str());
      }
      MicroProfilePrintf(writer, handle, "\n");
    }
    MicroProfilePrintf(writer, handle, "\n");
    ++number;
  }
}

}  // namespace csv_export
}  // namespace

// Wraps the text in quotes and doubles quotes inside it, so commas and line breaks stay within one
// field: a"b becomes "a""b". Null gives an empty quoted field.
std::string MicroProfileCsvQuote(const char* text) {
  std::string field = "\"";
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '"') field += '"';
    field += *p;
  }
  field += '"';
  return field;
}

// The callback runs with the mutex held. The frame count matters only to the detailed listing,
// where a negative count is treated as 0 and leaves just the line of base ticks.
void MicroProfileDumpCsv(MicroProfileWriteCallback writer, void* handle, int frames, int detailed) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // Declared after the lock, so it ends before the mutex is released.
  const MicroProfileDumpScope dumping;
  if (detailed != 0) {
    csv_export::writeDetailed(writer, handle, frames > 0 ? static_cast<uint32_t>(frames) : 0);
  } else {
    csv_export::writeSummary(writer, handle);
  }
}

// Appends to the given list without clearing it, so a reused list keeps its earlier entries. The
// frame count is optional and may be null.
void MicroProfileCollectJobsTimerStats(std::vector<MicroProfileJobsTimerStat>& stats,
                                       uint32_t* frames) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  const MicroProfileDumpScope dumping;
  const State& s = *MicroProfileGetState();
  const csv_export::TimerFigures figures(s.timerCount);
  for (uint32_t i = 0; i < s.timerCount; ++i) {
    const TimerInfo& timer = s.timers[i];
    // Compares four characters only, so a longer group name with this beginning matches too.
    if (std::strncmp(s.groups[timer.groupIndex].name, "Jobs", 4) != 0) continue;
    MicroProfileJobsTimerStat stat;
    stat.name = timer.name;
    std::replace(stat.name.begin(), stat.name.end(), ' ', '_');
    stat.average = figures.average[2 * i];
    stat.max = figures.max[2 * i];
    stat.callAverage = figures.callAverage[2 * i];
    stat.total = figures.total[2 * i];
    stats.push_back(std::move(stat));
  }
  if (frames != nullptr) *frames = csv_export::windowFrames(s);
}
