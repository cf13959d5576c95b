// Comparisons and random inputs of the matrix, rotation and frame tests:
// relative tolerances, never exact bits unless a test says so.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/runtime/random.h"
#include "engine/math/math_test_util.h"
#include "engine/math/matrix3.h"
#include "engine/math/rotation.h"

namespace ZVT::MathTest {

// Tests element by element and stops at the first mismatch, printing both matrices so that a
// failure can be read without a debugger.
inline ::testing::AssertionResult nearMatrix3(const Matrix3& a, const Matrix3& b,
                                              double tolerance = 1e-5) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      if (!nearRel(a(r, c), b(r, c), tolerance)) {
        return ::testing::AssertionFailure() << a.toString() << " is not near " << b.toString()
                                             << " at (" << r << ", " << c << ")";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Two quaternions of the same rotation (q and −q are one rotation).
inline ::testing::AssertionResult sameRotation(const Quaternion& a, const Quaternion& b,
                                               double tolerance = 1e-5) {
  // A negative dot product means that b is on the opposite side, so its sign is flipped before
  // comparing. For (0, 0, 0, 1) and (0, 0, 0, -1) the dot product is -1, and the two then match.
  const float sign = a.dot(b) < 0.0f ? -1.0f : 1.0f;
  if (nearRel(a.x, sign * b.x, tolerance) && nearRel(a.y, sign * b.y, tolerance) &&
      nearRel(a.z, sign * b.z, tolerance) && nearRel(a.w, sign * b.w, tolerance)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "(" << a.x << ", " << a.y << ", " << a.z << ", " << a.w << ") is not the rotation ("
         << b.x << ", " << b.y << ", " << b.z << ", " << b.w << ")";
}

inline float uniformIn(Random& random, float lo, float hi) {
  return random.nextFloatInRange(lo, hi);
}

inline Vector3 randomVector(Random& random, float lo = -1.0f, float hi = 1.0f) {
  // Separate statements fix the order in which x, y and z are drawn from the generator.
  const float x = uniformIn(random, lo, hi);
  const float y = uniformIn(random, lo, hi);
  const float z = uniformIn(random, lo, hi);
  return {x, y, z};
}

inline Matrix3 randomMatrix(Random& random, float lo = -2.0f, float hi = 2.0f) {
  Matrix3 m;
  // Nothing keeps the result away from singular, so tests that invert it must look at the
  // determinant first.
  for (int i = 0; i < 9; ++i) m.data()[i] = uniformIn(random, lo, hi);
  return m;
}

inline Quaternion randomUnitQuaternion(Random& random) {
  Quaternion q;
  // Draws shorter than 0.1 are thrown away, because scaling them to unit length would divide by a
  // value near zero. Nothing is rejected for being too long, so the rotations are varied but not
  // evenly spread.
  do {
    q = Quaternion(uniformIn(random, -1, 1), uniformIn(random, -1, 1), uniformIn(random, -1, 1),
                   uniformIn(random, -1, 1));
  } while (q.length() < 0.1f);
  // Dividing by the length makes it a unit quaternion: four components of 1 have length 2 and
  // become 0.5 each.
  return q * (1.0f / q.length());
}

inline Matrix3 randomRotation(Random& random) { return Matrix3(randomUnitQuaternion(random)); }

}  // namespace ZVT::MathTest
