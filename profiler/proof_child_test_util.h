// For the proofs that run in a child process of their own (the task
// scheduler runs once per process): the child's failures, on its standard
// error, which the death test shows when the exit code is not 0.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

namespace ZVT::Profiler::testing {

// 1 when the current test has failed, after printing each failure.
inline int reportChildFailures() {
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result->GetTestPartResult(i);
    if (part.failed()) {
      std::fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?",
                   part.line_number(), part.message());
    }
  }
  return result->Failed() ? 1 : 0;
}

}  // namespace ZVT::Profiler::testing
