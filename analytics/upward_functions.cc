/*
 * Defines CrashMetricProcessor's virtual destructor out of line, giving the interface one home.
 */
#include "analytics/upward_functions.h"

namespace ZVT {

CrashMetricProcessor::~CrashMetricProcessor() = default;

}  // namespace ZVT
