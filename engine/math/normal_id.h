// ZVT::NormalId: the six faces of a box, by the axis their normal points
// along, and the operations on faces and on axis-aligned rotations.
//
// A value n names the axis n mod 3 (0 X, 1 Y, 2 Z); n < 3 is the positive
// direction, n >= 3 the negative one. The value 6 (kNoNormalId) stands for
// no face. Every operation takes any integer value: one outside 0..5,
// negative ones included, selects the "no face" answer of its table.
#pragma once

#include "engine/math/matrix3.h"
#include "engine/math/vector.h"

namespace ZVT {

enum class NormalId : int {
  Right = 0,
  Top = 1,
  Back = 2,
  Left = 3,
  Bottom = 4,
  Front = 5,
};

inline constexpr NormalId kNoNormalId = static_cast<NormalId>(6);

// 1, 2, 4, 8, 16, 32 for the faces, 0 otherwise.
unsigned normalIdToMask(NormalId n);
bool isValidNormalId(NormalId n);
NormalId normalIdOpposite(NormalId n);
// The face on the next (previous) axis with the same sign; Top for a value
// that names no face.
NormalId normalIdNextAxis(NormalId n);
NormalId normalIdPreviousAxis(NormalId n);
// The face's unit vector; (0, 0, 0) for no face.
const Vector3& normalIdToVector3(NormalId n);
// The rotation whose column 2 is the face vector; the identity for no face.
const Matrix3& normalIdToMatrix3(NormalId n);
// normalIdToMatrix3(n) v without a product; (1, 0, 0) for no face.
Vector3 normalIdRotate(const Vector3& v, NormalId n);
// The transpose applied.
Vector3 normalIdUnrotate(const Vector3& v, NormalId n);
// Exact: the first component that is exactly ±1 (x, then y, then z, plus
// before minus); kNoNormalId otherwise.
NormalId normalIdFromVector3(const Vector3& v);
// ||c| − 1| <= eps on x, then y, then z.
NormalId normalIdFromVector3(const Vector3& v, float eps);
// The face of the rotation's axes that the world direction v points along.
NormalId normalIdOfDirection(const Matrix3& rotation, const Vector3& v);

// The two faces of an orientation index lie on different axes.
bool isValidOrientationIndex(int index);

// The vector helpers used beside the faces.
// Every component strictly smaller.
bool lessThan(const Vector3& a, const Vector3& b);
bool isIntegral(const Vector3& v);
float maxAbsComponent(const Vector3& v);
// (min, middle, max).
Vector3 sorted(const Vector3& v);
// x y z.
float product(const Vector3& v);
// v / ‖v‖ when ‖v‖ > 1e-12, else (1, 0, 0).
Vector3 unitOrXAxis(const Vector3& v);
float crossLength(const Vector3& a, const Vector3& b);
// ‖a × b‖ < eps, strictly.
bool isParallel(const Vector3& a, const Vector3& b, float eps);

}  // namespace ZVT
