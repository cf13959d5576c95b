// The percentile report: frame times and memory of a benchmark run, gathered
// phase by phase, summarised as CSV files and sent as points.
#pragma once

namespace ZVT {

class PercentileReportStats;

}  // namespace ZVT
