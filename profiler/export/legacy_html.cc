#include "profiler/export/legacy_html.h"

void MicroProfileDumpLegacyHtml(MicroProfileWriteCallback, void*, int, const char*, uint64_t) {}
