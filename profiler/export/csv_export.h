// The profiler's comma-separated exports: a summary of the last aggregate
// (timers, groups, groups per thread, the frame-time series and the meta
// counters) or a listing of every scope of recent frames per thread, and
// the figures of the "Jobs" timers handed over as values.
//
// Every name and label is a quoted field in the RFC 4180 form (doubled
// quotes inside), so that a timer called `a,b"c` or a label holding a
// comma keeps its columns in any CSV reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "profiler/export/write_callbacks.h"

// Writes the summary (detailed 0) or the listing of the last min(frames,
// 506) frames through `writer`. The caller holds the profiler mutex; the
// dump-in-progress flag is set while it runs.
void MicroProfileDumpCsv(MicroProfileWriteCallback writer, void* handle, int frames, int detailed);

// The figures of one timer of a "Jobs" group, in milliseconds: its name
// with every space replaced by '_'.
struct MicroProfileJobsTimerStat {
  std::string name;
  float average;
  float max;
  float callAverage;
  float total;
};

// Appends a record per timer whose group name begins with "Jobs", in timer
// order, and stores the last aggregate's frame count (at least 1) in
// `frames`. The caller holds the profiler mutex.
void MicroProfileCollectJobsTimerStats(std::vector<MicroProfileJobsTimerStat>& stats,
                                       uint32_t* frames);

// `text` as one RFC 4180 field: in double quotes, each quote doubled.
std::string MicroProfileCsvQuote(const char* text);
