// ZVT::fuzzyEq: the one relative tolerance by which the math types compare
// floats. Every fuzzy test of the vectors, matrices, frames, rays and
// intersections goes through it, so that a tolerance branch means the same
// thing everywhere.
//
// a and b are equal when a == b, or when |a - b| <= eps * (|a| + 1); when
// |a| + 1 is infinite the bound is eps itself. The magnitude is the first
// operand's, so the test is not symmetric. A NaN operand compares unequal.
#pragma once

#include <cmath>

namespace ZVT {

// The default tolerance of every fuzzy test (as a float).
inline constexpr float kFuzzyEpsilon = 1e-5f;

inline bool fuzzyEq(float a, float b, float eps = kFuzzyEpsilon) {
  if (a == b) return true;
  const float scale = std::fabs(a) + 1.0f;
  const float bound = std::isinf(scale) ? eps : eps * scale;
  return std::fabs(a - b) <= bound;
}

// The same rule in double precision, for the queries that work in doubles.
inline bool fuzzyEq(double a, double b, double eps = static_cast<double>(kFuzzyEpsilon)) {
  if (a == b) return true;
  const double scale = std::fabs(a) + 1.0;
  const double bound = std::isinf(scale) ? eps : eps * scale;
  return std::fabs(a - b) <= bound;
}

// x within the tolerance of 0: |x| <= eps * (|x| + 1).
inline bool fuzzyZero(float x, float eps = kFuzzyEpsilon) { return fuzzyEq(x, 0.0f, eps); }
inline bool fuzzyZero(double x, double eps = static_cast<double>(kFuzzyEpsilon)) {
  return fuzzyEq(x, 0.0, eps);
}

// x within the tolerance of 1: |x - 1| <= eps * (|x| + 1).
inline bool fuzzyOne(float x, float eps = kFuzzyEpsilon) { return fuzzyEq(x, 1.0f, eps); }

}  // namespace ZVT
