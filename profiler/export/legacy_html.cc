/*
 * Writes a capture as one HTML document: a fixed head with constructor functions, a data script
 * that calls them with the profiler's figures, a fixed viewer script and a closing HTML comment
 * with call statistics. MicroProfileDumpLegacyHtml takes the mutex, pauses recording and hands
 * writePage a Page, which wraps the writer callback. writePage prints the tables and leaves
 * counters and frames to writeCounters and writeFrames. writeFrames also fills the call counts, so
 * it must run before the statistics are printed.
 */
#include "profiler/export/legacy_html.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "profiler/core/aggregation.h"
#include "profiler/core/counters.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "base/flags/flog.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/export/dump_scope.h"
#include "profiler/export/host_hooks.h"
#include "profiler/export/raw_capture.h"
#include "profiler/export/text_escape.h"
#include "profiler/export/viewer_page.h"

using namespace ZVT::Profiler::Core;

namespace {
namespace legacy_page {

// The head: the error sink first, in a script of its own, so that an error
// anywhere in the data or the viewer ends up in the document; then the
// constructors the data script calls, each keeping its arguments by name.
constexpr char kPageHead[] = R"(<!DOCTYPE HTML>
<html>
<head>
<meta charset="utf-8">
<title>MicroProfiler Capture</title>
<style>
body { font-family: monospace; font-size: 12px; margin: 8px; }
table { border-collapse: collapse; }
th, td { border: 1px solid #aaa; padding: 1px 6px; text-align: right; }
td.name { text-align: left; }
tr.group td { font-weight: bold; background: #eee; }
.script-error { color: #c00; }
</style>
<script>
window.onerror = function(message, source, line) {
  var p = document.createElement('pre');
  p.className = 'script-error';
  p.textContent = 'script error: ' + message + ' (line ' + line + ')';
  (document.body || document.documentElement).appendChild(p);
  return false;
};
</script>
</head>
<body>
<div id="menu">MicroProfiler Capture <span id="host"></span></div>
<div id="view"></div>
<script>
function MakeGroup(id, name, category, numtimers, isgpu, total, average, max, color) {
  return {id: id, name: name, category: category, numtimers: numtimers, isgpu: isgpu,
          total: total, average: average, max: max, color: color};
}
function MakeTimer(id, name, group, color, colordark, average, max, min, exclaverage, exclmax,
                   callaverage, callcount, total, meta, metaagg, metamax) {
  return {id: id, name: name, group: group, color: color, colordark: colordark,
          average: average, max: max, min: min, exclaverage: exclaverage, exclmax: exclmax,
          callaverage: callaverage, callcount: callcount, total: total, meta: meta,
          metaagg: metaagg, metamax: metamax};
}
// A tick as the data script writes it: a number, or a big integer for the
// values an extended entry carries. A tick logged just before its thread's
// reference comes as the 64-bit form of a small negative number.
function TickValue(v) {
  var n = Number(v);
  return n >= 9223372036854775808 ? n - 18446744073709551616 : n;
}
function MakeTimes(scale, ts) {
  var out = new Array(ts.length);
  for (var i = 0; i < ts.length; ++i) out[i] = TickValue(ts[i]) * scale;
  return out;
}
// Entries whose type has the top bit set carry raw values, not ticks.
function MakeTimesType(scale, tt, ts) {
  var out = new Array(ts.length);
  for (var i = 0; i < ts.length; ++i) out[i] = tt[i] <= 127 ? TickValue(ts[i]) * scale : ts[i];
  return out;
}
function MakeTimesExtra(scale, scaleextra, tt, ts) {
  var out = new Array(ts.length);
  for (var i = 0; i < ts.length; ++i)
    out[i] = tt[i] <= 127 ? TickValue(ts[i]) * (tt[i] == 4 ? scaleextra : scale) : ts[i];
  return out;
}
function MakeFrame(id, framestart, frameend, framestartgpu, frameendgpu, ts, tt, ti, tl, paused,
                   incomplete, cpufreq, usedmemorymb, freememorymb, allocmsecs, allocs,
                   freemsecs, frees, cpu_waits_for_gpu, jobs_finished_ms, render_finished_ms,
                   gpu_time_ms) {
  return {id: id, framestart: framestart, frameend: frameend, framestartgpu: framestartgpu,
          frameendgpu: frameendgpu, ts: ts, tt: tt, ti: ti, tl: tl, paused: paused,
          incomplete: incomplete, cpufreq: cpufreq, usedmemorymb: usedmemorymb,
          freememorymb: freememorymb, allocmsecs: allocmsecs, allocs: allocs,
          freemsecs: freemsecs, frees: frees, cpu_waits_for_gpu: cpu_waits_for_gpu,
          jobs_finished_ms: jobs_finished_ms, render_finished_ms: render_finished_ms,
          gpu_time_ms: gpu_time_ms};
}
function MakeCounter(id, parent, sibling, firstchild, level, name, value, minvalue, maxvalue,
                     formatted, limit, formattedlimit, format, counterprc, boxprc, historydata) {
  return {id: id, parent: parent, sibling: sibling, firstchild: firstchild, level: level,
          name: name, value: value, minvalue: minvalue, maxvalue: maxvalue, formatted: formatted,
          limit: limit, formattedlimit: formattedlimit, format: format, counterprc: counterprc,
          boxprc: boxprc, historydata: historydata};
}
)";

// The viewer: the capture's host and frame count, a table of every group
// with its timers (average and maximum per frame, calls in the window),
// the labels of the last frame and the counters. Texts go into the
// document as text nodes only.
constexpr char kViewerScript[] = R"(
(function() {
  var view = document.getElementById('view');
  document.getElementById('host').textContent = DumpHost;
  function add(parent, tag, text, className) {
    var node = document.createElement(tag);
    if (text !== undefined) node.textContent = text;
    if (className) node.className = className;
    parent.appendChild(node);
    return node;
  }
  var frameCount = add(view, 'p', 'Frames: ' + Frames.length);
  frameCount.id = 'frame-count';
  frameCount.setAttribute('data-frames', String(Frames.length));
  add(view, 'p', 'Aggregate: ' + AggregateInfo.Frames + ' frames, ' +
      AggregateInfo.Time.toFixed(3) + ' ms; ' + PlatformInfo);
  var table = add(view, 'table');
  table.id = 'timers';
  var head = add(table, 'tr');
  ['Group', 'Timer', 'Average (ms)', 'Max (ms)', 'Call average (ms)', 'Calls'].forEach(
      function(title) { add(head, 'th', title); });
  GroupInfo.forEach(function(group) {
    var row = add(table, 'tr', undefined, 'group');
    add(row, 'td', group.name, 'name');
    add(row, 'td', '', 'name');
    add(row, 'td', group.average.toFixed(3));
    add(row, 'td', group.max.toFixed(3));
    add(row, 'td', '');
    add(row, 'td', '');
    TimerInfo.forEach(function(timer) {
      if (timer.group != group.id) return;
      var line = add(table, 'tr', undefined, 'timer');
      line.setAttribute('data-average', String(timer.average));
      line.setAttribute('data-calls', String(timer.callcount));
      add(line, 'td', group.name, 'name');
      add(line, 'td', timer.name, 'name');
      add(line, 'td', timer.average.toFixed(3));
      add(line, 'td', timer.max.toFixed(3));
      add(line, 'td', timer.callaverage.toFixed(3));
      add(line, 'td', String(timer.callcount));
    });
  });
  add(view, 'h3', 'Labels of the last frame');
  var labels = add(view, 'ul');
  labels.id = 'labels';
  if (Frames.length > 0) {
    var last = Frames[Frames.length - 1];
    last.tl.forEach(function(thread, t) {
      thread.forEach(function(text) {
        add(labels, 'li', text === null ? '(gone)' : ThreadNames[t] + ': ' + text);
      });
    });
  }
  add(view, 'h3', 'Counters');
  var counters = add(view, 'table');
  counters.id = 'counters';
  CounterInfo.forEach(function(counter) {
    var row = add(counters, 'tr');
    add(row, 'td', new Array(counter.level + 1).join('  ') + counter.name, 'name');
    add(row, 'td', counter.formatted);
    add(row, 'td', counter.limit ? counter.formattedlimit : '');
  });
})();
</script>
</body>
</html>
)";

// At 10,000,000 ticks a second one tick is 0.0001 ms. The two clocks have their own rates, so a
// delta must be scaled with the factor of the clock it was taken from.
double cpuMsPerTick() { return 1000.0 / static_cast<double>(MicroProfileTicksPerSecondCpu()); }
double gpuMsPerTick() { return 1000.0 / static_cast<double>(MicroProfileTicksPerSecondGpu()); }

std::string escaped(const char* text) { return MicroProfileJsEscapeUtf8(text); }

// Label text with the non-printable characters removed, escaped for a
// script literal.
std::string labelLiteral(const char* text) {
  return escaped(MicroProfileRawCleanText(text).c_str());
}

// Binds the writer callback to its handle for one dump. It owns neither and buffers nothing
// itself, so the handle must stay valid as long as the page is used.
class Page {
 public:
  Page(MicroProfileWriteCallback writer, void* handle) : writer_(writer), handle_(handle) {}

  // Names and labels go in as arguments, not as part of the format, so a percent sign in them is
  // not read as a directive. Arguments may point into temporaries such as escaped(...).c_str(),
  // which live until the call returns.
  template <typename... Args>
  void print(const char* format, Args... args) {
    MicroProfilePrintf(writer_, handle_, format, args...);
  }
  void text(const char* s) { writer_(handle_, std::strlen(s), s); }
  void value(uint64_t v) { MicroProfileWriteHexValue(writer_, handle_, v); }

 private:
  MicroProfileWriteCallback writer_;
  void* handle_;
};

// The entries one thread log holds for one frame, as a view into the log's ring. No entry is
// copied, so the ring must not be overwritten while a span is read; the dump pauses recording for
// this.
struct LogSpan {
  const MicroProfileThreadLog* log;
  uint32_t ordinal;  // its place in the page's thread lists
  const uint64_t* ring;
  uint32_t capacity;
  uint32_t begin;
  uint32_t count;
  // With capacity 8 and begin 6, k = 0, 1, 2 read the slots 6, 7 and 0. A span without a usable
  // ring has count 0 and is not indexed, so the capacity is not zero here.
  uint64_t at(uint32_t k) const { return ring[(begin + k) % capacity]; }
};

// Calls k (an entry of the span) for every entry that is not part of an
// extended entry.
template <typename Visit>
void forEachPlainEntry(const LogSpan& span, Visit visit) {
  for (uint32_t k = 0; k < span.count; ++k) {
    const uint64_t entry = span.at(k);
    if (logEntryType(entry) == kEntryTypeExtended) {
      // The word count includes the header, and the loop's own increment takes the last step: a
      // header at k = 5 with 3 words sets k to 7, and the loop goes on at 8. An extended word met
      // without its header is passed over alone.
      if (isExtendedHeader(entry)) k += extendedWordCount(entry) - 1;
      continue;
    }
    visit(entry);
  }
}

// Writes four arrays for each frame (types tt, times ts, timer or label numbers ti, label texts
// tl) and the MakeFrame call that ties them together. Each array has one row per thread log. tt,
// ts and ti visit the same entries in the same order, so element k of a row describes one entry in
// all three. Enter entries are added to `calls`, which needs at least s.timerCount elements.
void writeFrames(Page& page, const State& s, uint32_t first, uint32_t count,
                 std::vector<uint64_t>& calls) {
  const FrameState& f = MicroProfileFrames();
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  const double cpuMs = cpuMsPerTick();
  const double gpuMs = gpuMsPerTick();
  page.print("var Frames = Array(%d);\n", static_cast<int>(count));
  // The first dumped frame is the zero of the page's times, with one reference for each clock. It
  // is read even when count is 0, so `first` must be a valid ring position then too.
  const FrameRecord& reference = f.frames[first];
  const uint64_t cpuReference = reference.startTick;
  const uint64_t gpuReference = reference.gpuTick;
  auto relative = [](uint64_t tick, uint64_t base, double ms) {
    return static_cast<double>(MicroProfileTickDelta48(base, tick)) * ms;
  };
  for (uint32_t i = 0; i < count; ++i) {
    const FrameRecord& frame = f.frames[(first + i) % kMaxFrames];
    // A frame ends where the next one starts, in time and in each log, so the record after the
    // last dumped frame is read as well.
    const FrameRecord& next = f.frames[(first + i + 1) % kMaxFrames];
    std::vector<LogSpan> spans;
    for (uint32_t slot = 0; slot < kMaxThreadLogs; ++slot) {
      const MicroProfileThreadLog* log = logs[slot];
      // Empty slots get no row. writePage leaves them out in the same way, so a span's ordinal is
      // also the thread's index in ThreadNames.
      if (log == nullptr) continue;
      LogSpan span{log, static_cast<uint32_t>(spans.size()), log->buffer.load(), log->capacity, 0,
                   0};
      // A log without a buffer, or with a position outside its ring, keeps a count of 0 but is
      // still pushed: dropping it would shift the rows of the threads after it.
      if (span.ring != nullptr && span.capacity != 0 && frame.logPositions[slot] < span.capacity &&
          next.logPositions[slot] < span.capacity) {
        span.begin = frame.logPositions[slot];
        // Adding the capacity before subtracting keeps the unsigned result right when the frame
        // wraps: capacity 8, begin 6 and a next position of 1 give (1 + 8 - 6) % 8 = 3. Equal
        // positions give 0.
        span.count = (next.logPositions[slot] + span.capacity - span.begin) % span.capacity;
      }
      spans.push_back(span);
    }

    page.print("var tt%u = [\n", i);
    for (const LogSpan& span : spans) {
      page.text("[");
      forEachPlainEntry(span, [&](uint64_t entry) {
        const uint64_t kind = logEntryType(entry);
        // A meta entry is written as its low 32 bits plus 8, so 2 becomes 10. Both label kinds
        // come out as kEntryTypeLabel, since tl holds their texts already resolved.
        page.value(kind == kEntryTypeMeta           ? (entry & 0xFFFFFFFF) + 8
                   : kind == kEntryTypeLabelLiteral ? kEntryTypeLabel
                                                    : kind);
      });
      page.text("],\n");
    }
    page.text("];\n");

    page.print("var ts%u = [\n", i);
    for (const LogSpan& span : spans) {
      const bool gpu = span.log->isGpuLog != 0;
      if (gpu) {
        // In a GPU log the scale depends on the entry's type, so the call gets both factors and
        // the matching tt row. tt must therefore be printed before ts.
        page.print("MakeTimesExtra(%e,%e,tt%u[%u],[", gpuMs, cpuMs, i, span.ordinal);
      } else {
        page.print("MakeTimes(%e,[", cpuMs);
      }
      const uint64_t own = gpu ? gpuReference : cpuReference;
      forEachPlainEntry(span, [&](uint64_t entry) {
        const uint64_t kind = logEntryType(entry);
        // Other kinds keep 0 but still take a place, so that ts stays in step with tt and ti.
        int64_t delta = 0;
        if (kind == kEntryTypeEnter || kind == kEntryTypeLeave) {
          delta = MicroProfileTickDelta48(own, logEntryPayload(entry));
        } else if (kind == kEntryTypeGpuTimestamp) {
          // Measured from the CPU reference even in a GPU log, unlike enter and leave entries,
          // which use the log's own clock.
          delta = MicroProfileTickDelta48(cpuReference, logEntryPayload(entry));
        }
        // Every entry of the frame lies after its start.
        page.value(static_cast<uint64_t>(std::max<int64_t>(delta, 0)));
      });
      page.text("]),\n");
    }
    page.text("];\n");

    page.print("var ti%u = [\n", i);
    for (const LogSpan& span : spans) {
      page.text("[");
      // Labels are numbered from 0 within one row. The tl pass below meets the same labels in the
      // same order, so the number is the label's index there.
      uint32_t label = 0;
      forEachPlainEntry(span, [&](uint64_t entry) {
        const uint64_t kind = logEntryType(entry);
        if (kind == kEntryTypeLabel || kind == kEntryTypeLabelLiteral) {
          page.value(label++);
          return;
        }
        const uint32_t field = logEntryIndex(entry);
        // The index field is one-based: field 5 is timer 4. A field of 0 is kept at 0, because
        // field - 1 would wrap to the largest unsigned value.
        const uint32_t timer = field == 0 ? 0 : field - 1;
        // Counted in this pass only, as the other three walk the same entries again. The bound
        // keeps an index beyond the timer table out of `calls`.
        if (kind == kEntryTypeEnter && timer < s.timerCount) calls[timer] += 1;
        page.value(timer);
      });
      page.text("],\n");
    }
    page.text("];\n");

    page.print("var tl%u = [\n", i);
    for (const LogSpan& span : spans) {
      page.text("[");
      forEachPlainEntry(span, [&](uint64_t entry) {
        const uint64_t kind = logEntryType(entry);
        if (kind != kEntryTypeLabel && kind != kEntryTypeLabelLiteral) return;
        const char* text =
            MicroProfileResolveLabel(static_cast<uint32_t>(kind), logEntryPayload(entry));
        // A label that no longer resolves still takes its place as null, so that the numbers in ti
        // stay right; the viewer shows it as "(gone)".
        if (text == nullptr) {
          page.text("null,");
        } else {
          page.print("\"%s\",", labelLiteral(text).c_str());
        }
      });
      page.text("],\n");
    }
    page.text("];\n");

    const ZVT::Memory::AllocationStats& a = frame.allocationStats;
    // An allocationTime of 500000 prints as 8.000 ms.
    constexpr double kMsPerAllocationUnit = 16e-6;
    // A jobsEnd or renderEnd of 0 prints as 0.0 instead of being measured against the reference.
    page.print(
        "Frames[%u] = MakeFrame(%d, %f, %f, %f, %f, ts%u, tt%u, ti%u, tl%u, %d, %d, %6.1f, %6.1f, "
        "%6.1f, %4.3f, %d, %4.3f, %d, %6.2f, %6.2f, %6.2f, %6.2f);\n",
        i, 0, relative(frame.startTick, cpuReference, cpuMs),
        relative(next.startTick, cpuReference, cpuMs), relative(frame.gpuTick, gpuReference, gpuMs),
        relative(next.gpuTick, gpuReference, gpuMs), i, i, i, i, frame.resumed ? 1 : 0,
        frame.incomplete ? 1 : 0, static_cast<double>(frame.cpuFrequencyMHz),
        static_cast<double>(frame.processFootprintMiB),
        static_cast<double>(frame.availableMemoryMiB), a.allocationTime * kMsPerAllocationUnit,
        static_cast<int>(a.allocations), a.freeTime * kMsPerAllocationUnit,
        static_cast<int>(a.frees),
        static_cast<double>(static_cast<uint64_t>(frame.waitOnGpuTime)) * cpuMs,
        frame.jobsEnd != 0 ? relative(frame.jobsEnd, cpuReference, cpuMs) : 0.0,
        frame.renderEnd != 0 ? relative(frame.renderEnd, cpuReference, cpuMs) : 0.0, 0.0);
  }
}

// Writes one MakeCounter call per counter in table order, so a counter's id is its position in
// CounterInfo. A counter without a history gets an empty array.
void writeCounters(Page& page) {
  const CounterState& c = counterState();
  // The acquire load keeps the reads of the counter records below from moving ahead of the read of
  // their count.
  const uint32_t count = c.count.load(std::memory_order_acquire);
  const int64_t* history = MicroProfileCounterHistory();
  page.text("\nvar CounterInfo = [");
  for (uint32_t i = 0; i < count; ++i) {
    const CounterInfo& info = c.counters[i];
    // Read once, so that the number, its text and both fractions agree even if another thread
    // changes the counter meanwhile.
    const int64_t value = c.values[i].load(std::memory_order_relaxed);
    char formatted[64] = "";
    char formattedLimit[64] = "";
    MicroProfileFormatCounterText(static_cast<int>(info.format), value, formatted,
                                  sizeof formatted);
    MicroProfileFormatCounterText(static_cast<int>(info.format), info.limit, formattedLimit,
                                  sizeof formattedLimit);
    // counterPrc is the share of the limit, capped at 1, and boxPrc falls below 1 only when the
    // value is past the limit. With limit 10, a value of 5 gives 0.5 and 1.0, and 25 gives 1.0 and
    // 0.4. A limit of 0 gives 0.0 and 1.0 without a division.
    const double ratio =
        info.limit != 0 ? static_cast<double>(value) / static_cast<double>(info.limit) : 0.0;
    const double counterPrc = std::min(ratio, 1.0);
    const double boxPrc = ratio > 1.0 ? static_cast<double>(info.limit) / value : 1.0;
    page.print(
        "MakeCounter(%d, %d, %d, %d, %d, '%s', %lld, %lld, %lld, '%s', %lld, '%s', %d, %f, "
        "%f, [",
        static_cast<int>(i), info.parent, info.nextSibling, info.firstChild, info.depth,
        escaped(info.name).c_str(), static_cast<long long>(value),
        static_cast<long long>(c.minimum[i]), static_cast<long long>(c.maximum[i]),
        escaped(formatted).c_str(), static_cast<long long>(info.limit),
        escaped(formattedLimit).c_str(), info.format == kCounterFormatBytes ? 1 : 0, counterPrc,
        boxPrc);
    if (history != nullptr && (info.flags & kCounterFlagHistory) != 0) {
      for (uint32_t k = 0; k < kCounterHistorySamples; ++k) {
        // Starts at historyIndex and wraps, so each row is visited once. A row holds one sample
        // for each of kMaxCounters counters, with counter i at offset i.
        const uint32_t row = (c.historyIndex + k) % kCounterHistorySamples;
        const int64_t sample = history[static_cast<size_t>(row) * kMaxCounters + i];
        // The inner max keeps the bounds in order, as std::clamp requires, when the maximum lies
        // below the minimum. With minimum 10 and maximum 50, a sample of 60 becomes 50 and is
        // written as 40, and a sample of 3 becomes 10 and is written as 0.
        const int64_t clamped =
            std::clamp(sample, c.minimum[i], std::max(c.minimum[i], c.maximum[i]));
        page.value(static_cast<uint64_t>(clamped - c.minimum[i]));
      }
    }
    page.text("]),\n");
  }
  page.text("];\n\n");
}

// The order of the parts matters: the head leaves a script element open for the data, the data
// must be defined before the viewer script reads it, and the viewer script closes the document, so
// that only an HTML comment may follow. Recording must stay paused throughout.
void writePage(Page& page, int frames, const char* host, uint64_t dumpTick) {
  const State& s = *MicroProfileGetState();
  const AggregateState& agg = MicroProfileAggregates();
  const MetaCounter* meta = MicroProfileGetMetaCounters();
  const double cpuMs = cpuMsPerTick();
  const double gpuMs = gpuMsPerTick();
  // At least 1, so that the group averages do not divide by zero when the last aggregate holds no
  // frames.
  const uint32_t windowFrames = std::max<uint32_t>(s.framesInLastAggregate, 1);

  page.text(kPageHead);
  page.print("var DumpHost = '%s';\n", escaped(host ? host : "").c_str());
  page.print("var DumpUtcCaptureTime = %ld;\n", static_cast<long>(std::time(nullptr)));
  page.print("var AggregateInfo = {'Frames':%d, 'Time':%f};\n",
             static_cast<int>(s.framesInLastAggregate),
             static_cast<double>(MicroProfileTickDelta48(s.aggregateStartTick, dumpTick)) * cpuMs);
  page.print("var PlatformInfo = '%s';\n", "");
  page.print("var CategoryInfo = Array(%d);\n", static_cast<int>(s.categoryCount));
  for (uint32_t i = 0; i < s.categoryCount; ++i)
    page.print("CategoryInfo[%d] = \"%s\";\n", static_cast<int>(i),
               escaped(s.categories[i].name).c_str());

  page.print("var GroupInfo = Array(%d);\n\n", static_cast<int>(s.groupCount));
  for (uint32_t g = 0; g < s.groupCount; ++g) {
    const GroupInfo& group = s.groups[g];
    // Group totals are in ticks of the group's own clock, so the factor is chosen per group.
    const double ms = group.type != 0 ? gpuMs : cpuMs;
    const double total = static_cast<double>(agg.lastGroupTotal[g]) * ms;
    page.print("GroupInfo[%d] = MakeGroup(%d, \"%s\", %d, %d, %d, %f, %f, %f, '#%06x');\n",
               static_cast<int>(g), static_cast<int>(g), escaped(group.name).c_str(),
               static_cast<int>(group.reserved), static_cast<int>(group.timerCount),
               group.type == kGpu ? 1 : 0, total, total / windowFrames,
               static_cast<double>(agg.lastGroupMax[g]) * ms, group.colour & 0xFFFFFF);
  }

  // Nine result arrays of two floats per timer share one block, hence 18: with 100 timers, array k
  // starts at 200 * k. Room for at least one timer keeps the block from being empty.
  std::vector<float> figures(static_cast<size_t>(std::max(s.timerCount, 1u)) * 18);
  float* arrays[9];
  for (uint32_t k = 0; k < 9; ++k)
    arrays[k] = figures.data() + static_cast<size_t>(k) * 2 * std::max(s.timerCount, 1u);
  MicroProfileCalcTimers(arrays[0], arrays[1], arrays[2], arrays[3], arrays[4], arrays[5],
                         arrays[6], arrays[7], arrays[8], s.timerCount);
  page.print("\nvar TimerInfo = Array(%d);\n\n", static_cast<int>(s.timerCount));
  for (uint32_t i = 0; i < s.timerCount; ++i) {
    const TimerInfo& timer = s.timers[i];
    const uint32_t colour = timer.colour & 0xFFFFFF;
    auto figure = [&](int k) { return static_cast<double>(arrays[k][2 * i]); };
    // A name that starts with '$' is written as empty. The dark colour halves each channel, and
    // the mask drops the bit shifted in from the channel above: #ff8040 becomes #7f4020.
    page.print(
        "TimerInfo[%d] = MakeTimer(%d, \"%s\", %d, '#%06x','#%06x', %f, %f, %f, %f, %f, %f, "
        "%d, %f,\n",
        static_cast<int>(i), static_cast<int>(i),
        escaped(timer.name[0] == '$' ? "" : timer.name).c_str(), static_cast<int>(timer.groupIndex),
        colour, (colour >> 1) & 0x7F7F7F, figure(1), figure(2), figure(3), figure(6), figure(7),
        figure(4), static_cast<int>(agg.lastCount[i]), figure(8));
    // Unnamed meta counters are left out of these three arrays and of MetaNames by the same test,
    // so a position means the same counter in each.
    page.text("\t[");
    for (uint32_t m = 0; m < kMaxMetaCounters; ++m)
      if (meta[m].name) page.value(meta[m].frameValues[i]);
    page.text("],[");
    for (uint32_t m = 0; m < kMaxMetaCounters; ++m)
      if (meta[m].name) page.value(meta[m].lastAggregate[i]);
    page.text("],[");
    for (uint32_t m = 0; m < kMaxMetaCounters; ++m)
      if (meta[m].name) page.value(meta[m].lastAggregateMax[i]);
    page.text("]);\n");
  }

  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  // The occupied slots in slot order. The thread tables below all walk this list, so index t is
  // the same thread in each of them and in the frame arrays.
  std::vector<const MicroProfileThreadLog*> used;
  for (uint32_t slot = 0; slot < kMaxThreadLogs; ++slot)
    if (logs[slot] != nullptr) used.push_back(logs[slot]);
  page.text("\nvar ThreadNames = [");
  for (const MicroProfileThreadLog* log : used) page.print("'%s',", escaped(log->name).c_str());
  page.text("];\n\n");
  page.text("\nvar ThreadIds = [");
  for (const MicroProfileThreadLog* log : used) page.value(log->threadId);
  page.text("];\n\n");
  page.text("\nvar ThreadGpu = [");
  for (const MicroProfileThreadLog* log : used) page.value(log->isGpuLog != 0 ? 1 : 0);
  page.text("];\n\n");
  page.text("\nvar ThreadClobbered = Array();\n\n");
  page.text("\nThreadClobbered = [");
  for (size_t t = 0; t < used.size(); ++t) page.value(0);
  page.text("];\n\n");
  page.text("\nvar ThreadBufferSizes = [");
  for (const MicroProfileThreadLog* log : used) page.value(log->capacity);
  page.text("];\n\n");
  page.text("\nvar ThreadGroupTimeArray = [\n");
  for (const MicroProfileThreadLog* log : used) {
    // Totals for all kMaxGroups groups are written, not just those in use, so that a total's index
    // is the group's id.
    page.print("MakeTimes(%e,[", log->isGpuLog != 0 ? gpuMs : cpuMs);
    for (uint32_t g = 0; g < kMaxGroups; ++g) page.value(log->lastAggregateGroupTotals[g]);
    page.text("]),\n");
  }
  page.text("];");

  page.text("\nvar MetaNames = [");
  for (uint32_t m = 0; m < kMaxMetaCounters; ++m)
    if (meta[m].name) page.print("'%s',", escaped(meta[m].name).c_str());
  page.text("];\n\n");

  writeCounters(page);

  // Enter entries per timer within the dumped frames only, unlike the callcount in TimerInfo,
  // which comes from the last aggregate.
  std::vector<uint64_t> calls(s.timerCount, 0);
  uint32_t first = 0;
  // A negative request counts as 0 frames. The call also sets `first`, the ring position
  // writeFrames starts from.
  const uint32_t count =
      MicroProfileSelectDumpFrames(frames > 0 ? static_cast<uint32_t>(frames) : 0, &first);
  writeFrames(page, s, first, count, calls);

  page.text("var CSwitchThreadInOutCpu = [\n");
  page.text("];\n");
  page.text("var CSwitchTime = [\n");
  page.text("];\n");
  page.text("var CSwitchThreads = {");
  page.text("};\n");

  page.text(kViewerScript);

  // The marker statistics, fewest calls first.
  std::vector<std::pair<uint64_t, uint32_t>> groups;
  // Sized by kMaxGroups, as it is indexed with the timers' groupIndex.
  std::vector<uint64_t> groupCalls(kMaxGroups, 0);
  for (uint32_t i = 0; i < s.timerCount; ++i) groupCalls[s.timers[i].groupIndex] += calls[i];
  for (uint32_t g = 0; g < s.groupCount; ++g) groups.emplace_back(groupCalls[g], g);
  // Pairs compare by count and then by index, so groups with equal counts stay in table order.
  std::stable_sort(groups.begin(), groups.end());
  page.text("\n<!--\nMarker Per Group\n");
  // The comment's texts must not end it early.
  auto commentSafe = [](const char* text) {
    std::string out(text);
    // The search resumes at the replaced spot, so longer runs are broken up too: "---" becomes "-
    // -".
    for (size_t at = out.find("--"); at != std::string::npos; at = out.find("--", at))
      out.replace(at, 2, "- ");
    return out;
  };
  for (const auto& [n, g] : groups)
    page.print("%8d:%s\n", static_cast<int>(n), commentSafe(s.groups[g].name).c_str());
  page.text("Marker Per Timer\n");
  std::vector<std::pair<uint64_t, uint32_t>> timers;
  for (uint32_t i = 0; i < s.timerCount; ++i) timers.emplace_back(calls[i], i);
  std::stable_sort(timers.begin(), timers.end());
  for (const auto& [n, i] : timers)
    page.print("%8d:%s(%s)\n", static_cast<int>(n), commentSafe(s.timers[i].name).c_str(),
               commentSafe(s.groups[s.timers[i].groupIndex].name).c_str());
  page.text("\n-->\n");
}

}  // namespace legacy_page
}  // namespace

const char* MicroProfileLegacyPageHead() { return legacy_page::kPageHead; }
const char* MicroProfileLegacyPageScript() { return legacy_page::kViewerScript; }

// Writes the page, then runs the screenshot hook, all under the profiler mutex. The mutex is
// recursive, so a caller that already holds it may call this. The hook must not wait for another
// thread that needs the mutex.
void MicroProfileDumpLegacyHtml(MicroProfileWriteCallback writer, void* handle, int frames,
                                const char* host, uint64_t dumpTick) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // The dump stays marked until the screenshot hook has run.
  const MicroProfileDumpScope dumping;
  {
    // No scope is recorded while the page reads the logs.
    const MicroProfileDumpScope paused(MicroProfileDumpScope::kPauseRecording);
    // Set once recording is paused. Leaving this block ends the inner scope before the logging and
    // the hook below, while the outer one keeps the dump marked.
    MicroProfileGetState()->pauseTick = MicroProfileTick();
    legacy_page::Page page(writer, handle);
    legacy_page::writePage(page, frames, host, dumpTick != 0 ? dumpTick : MicroProfileTick());
  }
  // This is the path of the file dump request, copied before the hook runs. The writer and handle
  // do not tell which file they lead to.
  const std::string path = MicroProfileGetDumpRequest().path;
  const uint64_t output = __atomic_load_n(&FLog::Output.value, __ATOMIC_RELAXED);
  // Two levels are packed into the word: the low byte must be over 5 and the byte above it over 2.
  // 0x0306 logs, 0x0206 does not.
  const bool logging = (output & 0xFF) > 5 && ((output >> 8) & 0xFF) > 2;
  if (logging) {
    FLog::logPrintf(output, FLog::Output.name,
                    "[FLog::Output] Generated MicroProfiler HTML Dump: %s", path.c_str());
  }
  // Read once into a local, so that the pointer tested is the pointer called even if another
  // thread clears the slot in between.
  if (const MicroProfileScreenshotCallback screenshot = MicroProfileGetScreenshotCallback()) {
    if (logging) {
      FLog::logPrintf(output, FLog::Output.name,
                      "[FLog::Output] Executing MicroProfiler Screenshot Callback");
    }
    screenshot(path.c_str());
  }
}
