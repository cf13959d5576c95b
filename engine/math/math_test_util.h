// Comparisons of the math tests: relative tolerances (1e-5 of the larger
// magnitude, absolute near zero), never exact bits unless a test says so.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/math/vector.h"

namespace ZVT::MathTest {

inline bool nearRel(double a, double b, double tolerance = 1e-5) {
  if (a == b) return true;
  return std::fabs(a - b) <= tolerance * std::max({1.0, std::fabs(a), std::fabs(b)});
}

inline ::testing::AssertionResult near3(const Vector3& a, const Vector3& b,
                                        double tolerance = 1e-5) {
  if (nearRel(a.x, b.x, tolerance) && nearRel(a.y, b.y, tolerance) &&
      nearRel(a.z, b.z, tolerance)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << a.toString() << " is not near " << b.toString();
}

inline ::testing::AssertionResult near2(const Vector2& a, const Vector2& b,
                                        double tolerance = 1e-5) {
  if (nearRel(a.x, b.x, tolerance) && nearRel(a.y, b.y, tolerance)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << a << " is not near " << b;
}

}  // namespace ZVT::MathTest
