/*
 * Checks Matrix3 and the scalar fuzzy comparisons in two ways: small matrices with results worked
 * out by hand, and random matrices whose results are held against Eigen's. toEigen and fromEigen
 * carry the values across so that both libraries start from the same input. The randomised tests
 * each seed their own Random with a constant, so no state passes from one test to another.
 * Singular value decompositions are judged by their values and also by multiplying the factors
 * back together.
 */
#include "engine/math/matrix3.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "engine/math/matrix_test_util.h"

namespace ZVT {
namespace {

// Copies through (r, c) on both sides, so Eigen's column-major default storage does not matter; a
// raw memory copy would transpose the matrix.
Eigen::Matrix3f toEigen(const Matrix3& m) {
  Eigen::Matrix3f e;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) e(r, c) = m(r, c);
  }
  return e;
}

Matrix3 fromEigen(const Eigen::Matrix3f& e) {
  Matrix3 m;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m(r, c) = e(r, c);
  }
  return m;
}

// The bound is eps * (|a| + 1): for a = 1000 and eps = 1e-5 it is 0.01001, so a difference of
// 0.009 passes. Two equal infinities must pass although their difference is NaN, while 3e38
// against infinity must fail. In the last case both literals round to the same float.
TEST(MathMatrix3, FuzzyRule) {
  struct Case {
    float a, b, eps;
    bool equal;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {1000.0f, 1000.009f, 1e-5f, true},  // bound 0.01001
      {0.0f, 0.00002f, 1e-5f, false},     // bound 1e-5
      {0.00002f, 0.0f, 1e-5f, false},
      {1.0f, 1.0f, 0.0f, true},
      {inf, inf, 1e-5f, true},
      {3e38f, inf, 1e-5f, false},
      {std::nanf(""), std::nanf(""), 1e-5f, false},
      {1e30f, 1.00000001e30f, 1e-5f, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fuzzyEq(c.a, c.b, c.eps), c.equal) << c.a << " " << c.b;
    // Runs the double overload on the same values widened from float, so both overloads must reach
    // the same verdict.
    EXPECT_EQ(fuzzyEq(double{c.a}, double{c.b}, double{c.eps}), c.equal) << c.a << " " << c.b;
  }
  // The first operand gives the magnitude: the test is not symmetric.
  EXPECT_TRUE(fuzzyEq(10.0f, 10.0001f));
  // With 0 as first operand the bound is the bare 1e-5, which 1.02e-5 just exceeds; with 10 it is
  // 1.1e-4, which leaves room for a difference of 1e-4.
  EXPECT_FALSE(fuzzyEq(0.0f, 0.0000102f));
  EXPECT_TRUE(fuzzyZero(1e-6f));
  EXPECT_TRUE(fuzzyOne(1.00001f));
}

TEST(MathMatrix3, TextAndComparisons) {
  EXPECT_EQ(Matrix3().toString(), "[1, 0, 0; 0, 1, 0; 0, 0, 1]");
  Matrix3 withNaN;
  withNaN(1, 2) = std::nanf("");
  EXPECT_EQ(withNaN.toString(), "[1, 0, 0; 0, 1, nan; 0, 0, 1]");
  // NaN is unequal to itself, so equality has to compare floats; a comparison of bytes would call
  // the matrix equal to itself.
  EXPECT_FALSE(withNaN == withNaN);
  std::ostringstream out;
  out << Matrix3(1, 2, 3, 4, 5, 6, 7, 8, 9.5f);
  EXPECT_EQ(out.str(), "[1, 2, 3; 4, 5, 6; 7, 8, 9.5]");

  // A tolerance of zero must still accept identical rotations.
  EXPECT_TRUE(Matrix3::fuzzyEqRotation(Matrix3(), Matrix3(), 0.0f));
  const Matrix3 m(1, 2, 3, 4, 5, 6, 7, 8, 10);
  // The distance to zero is the sum of the absolute elements: 1 + 2 + ... + 8 + 10 = 46.
  EXPECT_FLOAT_EQ(m.l1Distance(Matrix3::zero()), 46.0f);
  EXPECT_FLOAT_EQ(Matrix3().frobeniusNorm(), std::sqrt(3.0f));
  EXPECT_TRUE(m.fuzzyEq(m * 1.000001f));
  EXPECT_FALSE(m.fuzzyEq(m * 1.001f));
  EXPECT_EQ(m.diagonal(), Vector3(1, 5, 10));

  // A *= A is formed in a temporary.
  Matrix3 square = m;
  // Source and destination are one object here, so storing an element before the sums are finished
  // would corrupt the later ones.
  square *= square;
  EXPECT_EQ(square, m * m);
}

// inverse(tolerance) builds the adjugate and divides it by the determinant only when |det| is
// greater than the tolerance. Callers therefore get a finite matrix for singular input, but one
// that is not an inverse.
TEST(MathMatrix3, InverseTolerance) {
  // Singular: the adjugate comes back unscaled.
  const Matrix3 singular(1, 2, 3, 2, 4, 6, 1, 1, 1);
  // Row 1 is twice row 0, so the determinant is exactly 0 in these small integers, and neither a
  // zero tolerance nor a huge one leads to scaling.
  const Matrix3 adjugate = singular.inverse(0.0f);
  EXPECT_EQ(adjugate, singular.inverse(1e9f));
  // |det| equal to the tolerance is not scaled (the test is strict).
  const Matrix3 twice(2, 0, 0, 0, 1, 0, 0, 0, 1);
  // The determinant is 2 and the adjugate is diag(1, 2, 2). A tolerance of 2 leaves it as it is;
  // 1.9 lets the division through and gives diag(0.5, 1, 1).
  EXPECT_EQ(twice.inverse(2.0f), Matrix3(1, 0, 0, 0, 2, 0, 0, 0, 2));
  EXPECT_TRUE(MathTest::nearMatrix3(twice.inverse(1.9f), Matrix3(0.5f, 0, 0, 0, 1, 0, 0, 0, 1)));
}

TEST(MathMatrix3, Orthonormalisation) {
  Matrix3 zeroColumn(0, 1, 0, 0, 0, 1, 0, 0, 0);
  zeroColumn.orthonormalize();
  // Column 0 is the zero vector, which has no direction; normalising it yields NaN rather than a
  // substitute axis.
  EXPECT_TRUE(std::isnan(zeroColumn(0, 0)));

  Random random(7);
  for (int i = 0; i < 50; ++i) {
    const Matrix3 r = MathTest::randomRotation(random);
    Matrix3 again = r;
    again.orthonormalize();
    // A matrix that is already a rotation must come through almost unchanged.
    EXPECT_TRUE(MathTest::nearMatrix3(again, r, 1e-5));
    EXPECT_TRUE(again.isOrthonormalFuzzy());
  }
  // The fixed fuzzy form accepts a deviation of 1e-5 of the squared length.
  const Matrix3 stretched(1.000004f, 0, 0, 0, 1, 0, 0, 0, 1);
  // The squared length of column 0 is about 1.000008, off by 8e-6 and so within 1e-5. The 1.0001
  // matrix below is off by about 2e-4 and fails.
  EXPECT_TRUE(stretched.isOrthonormalFuzzy());
  EXPECT_FALSE(stretched.isOrthonormal(0.0f));
  EXPECT_FALSE(Matrix3(1.0001f, 0, 0, 0, 1, 0, 0, 0, 1).isOrthonormal());
}

// The product, transposeTimes, inverse and determinant against Eigen.
TEST(MathMatrix3, ArithmeticAgainstEigen) {
  Random random(11);
  for (int i = 0; i < 200; ++i) {
    const Matrix3 a = MathTest::randomMatrix(random);
    const Matrix3 b = MathTest::randomMatrix(random);
    const Eigen::Matrix3f ea = toEigen(a), eb = toEigen(b);
    EXPECT_TRUE(MathTest::nearMatrix3(a * b, fromEigen(ea * eb), 1e-5));
    EXPECT_TRUE(MathTest::nearMatrix3(a.transposeTimes(b), fromEigen(ea.transpose() * eb), 1e-5));
    EXPECT_TRUE(MathTest::nearMatrix3(a.timesTranspose(b), fromEigen(ea * eb.transpose()), 1e-5));
    // conjugate(a, b) is a b aᵀ. Two products in a row gather more rounding error than one, hence
    // the wider tolerance.
    EXPECT_TRUE(
        MathTest::nearMatrix3(Matrix3::conjugate(a, b), fromEigen(ea * eb * ea.transpose()), 1e-4));
    EXPECT_TRUE(MathTest::nearRel(a.determinant(), ea.determinant(), 1e-4)) << a.toString();
    // Near-singular matrices are left out: dividing by a small determinant magnifies its rounding
    // error beyond a fixed relative tolerance.
    if (std::fabs(ea.determinant()) > 0.1f) {
      EXPECT_TRUE(MathTest::nearMatrix3(a.inverse(), fromEigen(ea.inverse()), 1e-3))
          << a.toString();
    }
    const Vector3 v = MathTest::randomVector(random);
    const Eigen::Vector3f ev = ea * Eigen::Vector3f(v.x, v.y, v.z);
    EXPECT_TRUE(MathTest::near3(a * v, {ev.x(), ev.y(), ev.z()}));
  }
}

// Singular values against Eigen's JacobiSVD, and L diag(S) R against M.
TEST(MathMatrix3, SingularValuesAgainstEigen) {
  Random random(13);
  for (int i = 0; i < 300; ++i) {
    const Matrix3 m = MathTest::randomMatrix(random);
    Matrix3 l, r;
    // Singular values are not negative, so a slot still holding -7 would fail the check for s[k]
    // >= 0.
    float s[3] = {-7, -7, -7};
    ASSERT_TRUE(m.singularValueDecomposition(l, s, r)) << m.toString();
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(toEigen(m));
    // The values come back in no promised order while Eigen's descend, so a copy is sorted. s
    // itself must keep its order, because s[k] belongs to column k of l and row k of r in the
    // product below.
    float ours[3] = {s[0], s[1], s[2]};
    std::sort(ours, ours + 3, std::greater<float>());
    const float largest = svd.singularValues()(0);
    for (int k = 0; k < 3; ++k) {
      EXPECT_GE(s[k], 0.0f);
      EXPECT_NEAR(ours[k], svd.singularValues()(k), 1e-4f * largest) << m.toString();
    }
    const Matrix3 back = Matrix3::productWithDiagonal(l, s, r);
    // l1Distance adds up nine element errors, hence the factor 9 on the per-element tolerance.
    EXPECT_LT(back.l1Distance(m), 1e-4f * 9 * largest) << m.toString();
    EXPECT_TRUE(l.isOrthonormal(1e-4f));
    EXPECT_TRUE(r.isOrthonormal(1e-4f));
  }
}

TEST(MathMatrix3, SingularValueEdgeCases) {
  Matrix3 l, r;
  float s[3];
  ASSERT_TRUE(Matrix3().singularValueDecomposition(l, s, r));
  EXPECT_EQ(Vector3(s[0], s[1], s[2]), Vector3(1, 1, 1));

  // A negative diagonal entry must give a positive singular value, with its sign moved into l or
  // r. The result (2, 3, 1) also shows that the values are not sorted.
  const Matrix3 signs(-2, 0, 0, 0, 3, 0, 0, 0, 1);
  ASSERT_TRUE(signs.singularValueDecomposition(l, s, r));
  EXPECT_EQ(Vector3(s[0], s[1], s[2]), Vector3(2, 3, 1));
  EXPECT_TRUE(MathTest::nearMatrix3(Matrix3::productWithDiagonal(l, s, r), signs));

  // An already split upper block is solved in closed form: its singular
  // values are those of [[2, 0.7], [0, 1.3]].
  const Matrix3 upper(2, 0.7f, 0, 0, 1.3f, 0, 0, 0, 0.5f);
  ASSERT_TRUE(upper.singularValueDecomposition(l, s, r));
  float sortedValues[3] = {s[0], s[1], s[2]};
  std::sort(sortedValues, sortedValues + 3, std::greater<float>());
  // Check by hand: the squares of the two values add up to 4 + 0.49 + 1.69 = 6.18 and their
  // product is 2 * 1.3 = 2.6.
  EXPECT_NEAR(sortedValues[0], 2.1816875f, 1e-5f);
  EXPECT_NEAR(sortedValues[1], 1.1917380f, 1e-5f);
  EXPECT_NEAR(sortedValues[2], 0.5f, 1e-6f);
  EXPECT_TRUE(MathTest::nearMatrix3(Matrix3::productWithDiagonal(l, s, r), upper, 1e-5));

  // Rank-deficient and badly scaled matrices still reproduce M.
  const Matrix3 hard[] = {Matrix3(1, 2, 3, 2, 4, 6, 3, 6, 9), Matrix3(1, 1, 0, 0, 1, 1, 0, 0, 0),
                          Matrix3::zero(), Matrix3(1e-3f, 0, 5, 0, 1e3f, 0, 2, 0, 1)};
  for (const Matrix3& m : hard) {
    // The returned flag is not examined here; the factors are judged by the product they give.
    m.singularValueDecomposition(l, s, r);
    for (float v : s) EXPECT_TRUE(std::isfinite(v) && v >= 0.0f) << m.toString();
    // The floor of 1 keeps the bound above zero for the zero matrix, where a strict 0 < 0 would
    // fail.
    EXPECT_LT(Matrix3::productWithDiagonal(l, s, r).l1Distance(m),
              1e-4f * 9 * std::max(1.0f, m.frobeniusNorm()))
        << m.toString();
  }
}

// A matrix that has not converged after the sweeps reports it, with S set
// to the diagonal reached (never left as the caller passed it).
TEST(MathMatrix3, SingularValuesNotConvergedAreReported) {
  // Comparisons with NaN are false, so a NaN off the diagonal cannot pass as small enough.
  const float nan = std::nanf("");
  const Matrix3 m(1, nan, 0, 0, 1, 0, 0, 0, 1);
  Matrix3 l, r;
  float s[3] = {-7, -7, -7};
  EXPECT_FALSE(m.singularValueDecomposition(l, s, r));
  // NaN also differs from -7, so this asks only that each slot was written, not that its value is
  // finite.
  for (float v : s) EXPECT_NE(v, -7.0f);
}

TEST(MathMatrix3, SymmetricEigenAgainstEigen) {
  Random random(17);
  for (int i = 0; i < 300; ++i) {
    Matrix3 a = MathTest::randomMatrix(random);
    // Averaging with the transpose makes the matrix symmetric: off-diagonal elements 1 and 3 both
    // become 2.
    a = (a + a.transpose()) * 0.5f;
    float values[3];
    Matrix3 vectors;
    a.symmetricEigenvectors(values, vectors);
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(toEigen(a));
    const float scale = std::max(1.0f, solver.eigenvalues().cwiseAbs().maxCoeff());
    for (int k = 0; k < 3; ++k) {
      // Eigen returns eigenvalues in ascending order and Matrix3 in descending order, so index k
      // matches 2 - k.
      EXPECT_NEAR(values[k], solver.eigenvalues()(2 - k), 2e-4f * scale) << a.toString();
    }
    EXPECT_TRUE(vectors.isOrthonormal(1e-3f)) << a.toString();
    // When two eigenvalues nearly coincide, their eigenvectors can turn freely within a plane, so
    // directions are compared only where both gaps are clear.
    const float gap = std::min(values[0] - values[1], values[1] - values[2]);
    if (gap > 0.05f * scale) {
      for (int k = 0; k < 3; ++k) {
        const Vector3 v = vectors.column(k);
        const Eigen::Vector3f ref = solver.eigenvectors().col(2 - k);
        // An eigenvector and its negative are equally valid, so only the size of the cosine
        // counts.
        EXPECT_NEAR(std::fabs(v.dot({ref.x(), ref.y(), ref.z()})), 1.0f, 1e-3f) << a.toString();
      }
    }
  }
}

TEST(MathMatrix3, SymmetricEigenvaluesLargestFirst) {
  const Matrix3 diagonals[] = {Matrix3(1, 0, 0, 0, 2, 0, 0, 0, 3),
                               Matrix3(3, 0, 0, 0, 1, 0, 0, 0, 2)};
  for (const Matrix3& m : diagonals) {
    float values[3];
    m.symmetricEigenvalues(values);
    EXPECT_NEAR(values[0], 3.0f, 1e-5f);
    EXPECT_NEAR(values[1], 2.0f, 1e-5f);
    EXPECT_NEAR(values[2], 1.0f, 1e-5f);
  }
  // A repeated eigenvalue falls back to the fixed vectors.
  float values[3];
  Matrix3 vectors;
  // The identity has the eigenvalue 1 three times and any orthonormal set solves it, so no
  // particular vectors are expected.
  Matrix3().symmetricEigenvectors(values, vectors);
  EXPECT_TRUE(vectors.isOrthonormal(1e-5f));
}

TEST(MathMatrix3, InertiaShiftAndProducts) {
  const Matrix3 shifted = Matrix3::shiftInertia({0, 0, 0}, {1, 2, 3}, Matrix3::zero(), 2.0f);
  // Mass 2 at offset d = (1, 2, 3) with |d|² = 14: the diagonal is 2 * (14 - 1), 2 * (14 - 4), 2 *
  // (14 - 9), and the off-diagonal elements are -2 * d_i * d_j, such as -2 * 1 * 2 = -4.
  EXPECT_EQ(shifted, Matrix3(26, -4, -6, -4, 20, -12, -6, -12, 10));
  const float v[3] = {1, 2, 3};
  const Matrix3 a(1, 2, 3, 4, 5, 6, 7, 8, 9);
  // With the identity as third factor, what remains is a * diag(v), which scales the columns of a
  // by 1, 2 and 3.
  EXPECT_EQ(Matrix3::productWithDiagonal(a, v, Matrix3()), a.scaleColumns({1, 2, 3}));
  EXPECT_TRUE(
      MathTest::nearMatrix3(Matrix3::conjugateByTranspose(a, Matrix3()), a.transposeTimes(a)));
}

}  // namespace
}  // namespace ZVT
