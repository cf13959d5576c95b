#include "profiler/export/csv_export.h"

std::string MicroProfileCsvQuote(const char* text) {
  std::string field = "\"";
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '"') field += '"';
    field += *p;
  }
  field += '"';
  return field;
}

void MicroProfileDumpCsv(MicroProfileWriteCallback, void*, int, int) {}

void MicroProfileCollectJobsTimerStats(std::vector<MicroProfileJobsTimerStat>&, uint32_t* frames) {
  if (frames) *frames = 1;
}
