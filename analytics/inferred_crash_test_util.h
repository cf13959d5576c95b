// The inferred-crash service outlives its handles, and holds profile
// telemetry (whose worker sends perf data, walks the heap and reads page
// faults) for as long as it lives. A test that makes the service declares
// this before its handles: when they are gone, the service goes too.
#pragma once

#include "analytics/inferred_crash.h"

namespace ZVT::test {

class InferredCrashGoesAtTheEnd {
 public:
  InferredCrashGoesAtTheEnd() = default;
  ~InferredCrashGoesAtTheEnd() { InferredCrash::shutDownForTest(); }
  InferredCrashGoesAtTheEnd(const InferredCrashGoesAtTheEnd&) = delete;
  InferredCrashGoesAtTheEnd& operator=(const InferredCrashGoesAtTheEnd&) = delete;
};

}  // namespace ZVT::test
