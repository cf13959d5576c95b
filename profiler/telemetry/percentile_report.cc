#include "profiler/telemetry/percentile_report.h"
