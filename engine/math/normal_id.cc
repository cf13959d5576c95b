/*
 * Converts box faces to masks, vectors and rotations and back, and builds axis-aligned rotations
 * from them. Table lookups and switches go through faceSlot, so their last entry answers for a
 * value that names no face. An orientation index packs the faces of columns 0 and 1 as 6 * first +
 * second; column 2 is left out because a cross product restores it. nearestAxisAligned and
 * nearestInBasis share pickPairs, which matches columns greedily by the largest absolute dot
 * product.
 */
#include "engine/math/normal_id.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ZVT {
namespace {

// The table index of a value: a face 0..5, or 6 for any other value.
unsigned faceSlot(NormalId n) {
  // The unsigned cast folds negatives into the upper range: -1 becomes 4294967295, so the single
  // test below 6 rejects both ends.
  const unsigned value = static_cast<unsigned>(static_cast<int>(n));
  return value < 6 ? value : 6;
}

NormalId faceOf(int value) { return static_cast<NormalId>(value); }

// The faces of the axis with the larger |d|: index i, the kept value, the
// search over d(i, j) with i outer and j inner; a later pair replaces the
// kept one only when strictly larger, from 0. False when nothing is found.
struct AxisPair {
  // Stays -1 until a search finds a non-zero dot product; pickPairs tests this to report failure.
  int i = -1;
  int j = -1;
  float d = 0.0f;
};

// Fills pairs so that each i and each j occurs once. pairs is written only on success, and a NaN
// product is never picked by the two searches because its comparison is false.
template <class Dot>
bool pickPairs(const Dot& dot, AxisPair pairs[3]) {
  float best = 0.0f;
  AxisPair first;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const float d = dot(i, j);
      if (std::fabs(d) > best) {
        best = std::fabs(d);
        first = {i, j, d};
      }
    }
  }
  if (first.i < 0) return false;
  best = 0.0f;
  AxisPair second;
  for (int i = 0; i < 3; ++i) {
    // Skipping the row and column already taken keeps the result a permutation, even if the next
    // largest value lies in one of them.
    if (i == first.i) continue;
    for (int j = 0; j < 3; ++j) {
      if (j == first.j) continue;
      const float d = dot(i, j);
      if (std::fabs(d) > best) {
        best = std::fabs(d);
        second = {i, j, d};
      }
    }
  }
  if (second.i < 0) return false;
  // The indices 0, 1 and 2 add up to 3, so the unused one is what remains: first (0, 1) and second
  // (2, 0) leave i2 = 1 and j2 = 2. This last product may be zero; it is not searched for.
  const int i2 = 3 - first.i - second.i;
  const int j2 = 3 - first.j - second.j;
  pairs[0] = first;
  pairs[1] = second;
  pairs[2] = {i2, j2, dot(i2, j2)};
  return true;
}

}  // namespace

unsigned normalIdToMask(NormalId n) {
  const unsigned slot = faceSlot(n);
  // Slot 6 has to be caught here, or it would yield bit 64 instead of an empty mask.
  return slot < 6 ? 1u << slot : 0u;
}

bool isValidNormalId(NormalId n) { return static_cast<unsigned>(static_cast<int>(n)) < 6; }

// In 64 bits: any int value, the largest included, gives (n + 3) mod 6.
NormalId normalIdOpposite(NormalId n) {
  return faceOf(static_cast<int>((static_cast<int64_t>(n) + 3) % 6));
}

NormalId normalIdNextAxis(NormalId n) {
  // The cycle stays within one sign: 0, 1, 2 feed each other and so do 3, 4, 5. The last entry
  // serves slot 6.
  static constexpr int kNext[7] = {1, 2, 0, 4, 5, 3, 1};
  return faceOf(kNext[faceSlot(n)]);
}

NormalId normalIdPreviousAxis(NormalId n) {
  static constexpr int kPrevious[7] = {2, 0, 1, 5, 3, 4, 1};
  return faceOf(kPrevious[faceSlot(n)]);
}

const Vector3& normalIdToVector3(NormalId n) {
  static const Vector3 kVectors[7] = {{1, 0, 0},  {0, 1, 0},  {0, 0, 1}, {-1, 0, 0},
                                      {0, -1, 0}, {0, 0, -1}, {0, 0, 0}};
  return kVectors[faceSlot(n)];
}

const Matrix3& normalIdToMatrix3(NormalId n) {
  // Elements are listed row by row, so the face vector is read down the third entries. Slot 2 is
  // the identity because Z is already the face. The returned reference stays valid, as the table
  // is static.
  static const Matrix3 kRotations[7] = {
      Matrix3(0, 0, 1, 0, 1, 0, -1, 0, 0),
      Matrix3(-1, 0, 0, 0, 0, 1, 0, 1, 0),
      Matrix3(),
      Matrix3(0, 0, -1, 0, 1, 0, 1, 0, 0),
      Matrix3(1, 0, 0, 0, 0, -1, 0, 1, 0),
      Matrix3(-1, 0, 0, 0, 1, 0, 0, 0, -1),
      Matrix3(),
  };
  return kRotations[faceSlot(n)];
}

Vector3 normalIdRotate(const Vector3& v, NormalId n) {
  switch (faceSlot(n)) {
    case 0:
      return {v.z, v.y, -v.x};
    case 1:
      return {-v.x, v.z, v.y};
    case 2:
      return v;
    case 3:
      return {-v.z, v.y, v.x};
    case 4:
      return {v.x, -v.z, v.y};
    case 5:
      return {-v.x, v.y, -v.z};
    default:
      return {1, 0, 0};
  }
}

// Right and Left swap formulas compared with normalIdRotate, since their matrices are transposes
// of each other. Top and Front keep theirs because those matrices are symmetric.
Vector3 normalIdUnrotate(const Vector3& v, NormalId n) {
  switch (faceSlot(n)) {
    case 0:
      return {-v.z, v.y, v.x};
    case 1:
      return {-v.x, v.z, v.y};
    case 2:
      return v;
    case 3:
      return {v.z, v.y, -v.x};
    case 4:
      return {v.x, v.z, -v.y};
    case 5:
      return {-v.x, v.y, -v.z};
    default:
      return {1, 0, 0};
  }
}

// The other components are not looked at, and plus signs on all axes come first: (-1, 1, 0) gives
// Top here, while the tolerance overload goes axis by axis and gives Left.
NormalId normalIdFromVector3(const Vector3& v) {
  if (v.x == 1.0f) return NormalId::Right;
  if (v.y == 1.0f) return NormalId::Top;
  if (v.z == 1.0f) return NormalId::Back;
  if (v.x == -1.0f) return NormalId::Left;
  if (v.y == -1.0f) return NormalId::Bottom;
  if (v.z == -1.0f) return NormalId::Front;
  return kNoNormalId;
}

NormalId normalIdFromVector3(const Vector3& v, float eps) {
  for (int axis = 0; axis < 3; ++axis) {
    if (std::fabs(std::fabs(v[axis]) - 1.0f) <= eps)
      return faceOf(v[axis] <= 0.0f ? axis + 3 : axis);
  }
  return kNoNormalId;
}

NormalId normalIdOfDirection(const Matrix3& rotation, const Vector3& v) {
  // The transpose of a rotation is its inverse, so a holds v measured along the rotation's own
  // axes.
  const Vector3 a = rotation.transposeTimes(v);
  const float ax = std::fabs(a.x), ay = std::fabs(a.y), az = std::fabs(a.z);
  // X must win strictly over both others. On ties Y wins over X and Z wins over Y, and a zero
  // vector ends as Front.
  if (ax > ay && ax > az) return a.x > 0.0f ? NormalId::Right : NormalId::Left;
  if (ay > az) return a.y > 0.0f ? NormalId::Top : NormalId::Bottom;
  return a.z > 0.0f ? NormalId::Back : NormalId::Front;
}

// index % 3 equals (index % 6) % 3 because 3 divides 6. Index 9 is Top, Left (1 against 0, valid);
// index 10 is Top, Bottom (1 against 1, not valid). The range 0..35 is not tested.
bool isValidOrientationIndex(int index) { return (index / 6) % 3 != index % 3; }

// Meant for axis-aligned matrices: a column that matches no face enters the sum as 6 and is not
// reported. The identity gives 6 * 0 + 1 = 1.
int Matrix3::orientationIndex() const {
  return 6 * static_cast<int>(normalIdFromVector3(column(0))) +
         static_cast<int>(normalIdFromVector3(column(1)));
}

// Column 2 is not examined, so a mirrored matrix shares the index of the rotation with the same
// first two columns.
int Matrix3::orientationIndex(float tolerance) const {
  const NormalId a = normalIdFromVector3(column(0), tolerance);
  const NormalId b = normalIdFromVector3(column(1), tolerance);
  if (a == kNoNormalId || b == kNoNormalId) return -1;
  return 6 * static_cast<int>(a) + static_cast<int>(b);
}

Matrix3 Matrix3::fromOrientationIndex(int index) {
  const Vector3 c0 = normalIdToVector3(faceOf(index / 6));
  const Vector3 c1 = normalIdToVector3(faceOf(index % 6));
  Matrix3 out;
  out.setColumn(0, c0);
  out.setColumn(1, c1);
  // Taking the cross product in this order makes the determinant +1 for a valid index. Two faces
  // on one axis would give a zero column.
  out.setColumn(2, c0.cross(c1));
  return out;
}

bool Matrix3::isAxisAligned() const {
  for (float e : m) {
    // Written as a negated test of allowed values so that NaN fails; -0 compares equal to 0 and
    // passes.
    if (!(e == 0.0f || e == 1.0f || e == -1.0f)) return false;
  }
  for (int k = 0; k < 3; ++k) {
    int rowUnits = 0, columnUnits = 0;
    for (int j = 0; j < 3; ++j) {
      rowUnits += m[3 * k + j] != 0.0f;
      columnUnits += m[3 * j + k] != 0.0f;
    }
    // One unit per row and per column makes a signed permutation. The determinant is not checked,
    // so mirrored matrices pass too.
    if (rowUnits != 1 || columnUnits != 1) return false;
  }
  return true;
}

Matrix3 Matrix3::nearestAxisAligned() const {
  AxisPair pairs[3];
  // d(i, j) = column i dotted with axis j = element (j, i).
  if (!pickPairs([this](int i, int j) { return m[3 * j + i]; }, pairs)) return Matrix3();
  Matrix3 out = zero();
  // The sign comes from each pair's own product, and a zero third product counts as positive.
  // Starting from zero() leaves the other six elements clear.
  for (const AxisPair& p : pairs) out(p.j, p.i) = p.d >= 0.0f ? 1.0f : -1.0f;
  return out;
}

// Reorders and flips the columns of basis to follow target: i picks the basis column and j the
// output column it lands in. Without two usable pairs the result is the identity.
Matrix3 Matrix3::nearestInBasis(const Matrix3& basis, const Matrix3& target) {
  AxisPair pairs[3];
  if (!pickPairs([&](int i, int j) { return basis.column(i).dot(target.column(j)); }, pairs)) {
    return Matrix3();
  }
  Matrix3 out = zero();
  for (const AxisPair& p : pairs) {
    out.setColumn(p.j, basis.column(p.i) * (p.d >= 0.0f ? 1.0f : -1.0f));
  }
  return out;
}

bool Matrix3::sameAxes(const Matrix3& a, const Matrix3& b, float eps) {
  for (int i = 0; i < 3; ++i) {
    bool found = false;
    // Sign is ignored, and for unit columns eps bounds the sine of the angle. A column of b is not
    // reserved once matched.
    for (int j = 0; j < 3 && !found; ++j) found = isParallel(a.column(i), b.column(j), eps);
    if (!found) return false;
  }
  return true;
}

Matrix3 Matrix3::alignPairToX(const Vector3& a, const Vector3& b) {
  // The pair turned in its own plane by quarter turns. The cross product of every candidate equals
  // a × b, so the choice does not change the third row.
  const Vector3 candidates[4][2] = {{a, b}, {b, -a}, {-a, -b}, {-b, a}};
  float best = 0.0f;
  int chosen = -1;
  if (a.x > 0.0f) {
    best = a.x;
    chosen = 0;
  }
  // Strict comparison keeps the earlier candidate on a tie. For a = (0, 1, 0), b = (-1, 0, 0) the
  // leading x values are 0, -1, 0, 1, so the last one, (-b, a), is chosen.
  for (int k = 1; k < 4; ++k) {
    if (candidates[k][0].x > best) {
      best = candidates[k][0].x;
      chosen = k;
    }
  }
  Vector3 u, v;
  if (chosen >= 0) {
    u = candidates[chosen][0];
    v = candidates[chosen][1];
  }
  Matrix3 out;
  out.setRow(0, u);
  out.setRow(1, v);
  out.setRow(2, u.cross(v));
  // Inputs that are not unit length or not perpendicular are repaired here; a clean pair skips
  // this and keeps its exact values.
  if (!out.isOrthonormal(1e-5f)) out.orthonormalize();
  return out;
}

// Multiplying from the left turns about the fixed X axis, not the matrix's own. A zero or negative
// n leaves the matrix unchanged.
void Matrix3::rotateX90(int n) {
  for (int i = 0; i < n; ++i) *this = xPlus90() * *this;
}

void Matrix3::rotateY90(int n) {
  for (int i = 0; i < n; ++i) *this = yPlus90() * *this;
}

void Matrix3::rotateZMinus90() { *this = zMinus90() * *this; }

const Matrix3& Matrix3::xPlus90() {
  static const Matrix3 k(1, 0, 0, 0, 0, -1, 0, 1, 0);
  return k;
}
const Matrix3& Matrix3::yPlus90() {
  static const Matrix3 k(0, 0, 1, 0, 1, 0, -1, 0, 0);
  return k;
}
const Matrix3& Matrix3::yMinus90() {
  static const Matrix3 k(0, 0, -1, 0, 1, 0, 1, 0, 0);
  return k;
}
const Matrix3& Matrix3::zMinus90() {
  static const Matrix3 k(0, 1, 0, -1, 0, 0, 0, 0, 1);
  return k;
}
const Matrix3& Matrix3::zPlus90() {
  static const Matrix3 k(0, -1, 0, 1, 0, 0, 0, 0, 1);
  return k;
}

// Quarter turns +X, -Z, -X, +Z for 0 to 3, so k and k + 2 undo each other; other values give the
// identity.
const Matrix3& Matrix3::tiltRotation(int k) {
  static const Matrix3 kXMinus90(1, 0, 0, 0, 0, 1, 0, -1, 0);
  static const Matrix3 kIdentity;
  switch (k) {
    case 0:
      return xPlus90();
    case 1:
      return zMinus90();
    case 2:
      return kXMinus90;
    case 3:
      return zPlus90();
    default:
      return kIdentity;
  }
}

// Not usable as a sort order: (5, -1, 0) is unordered against both (0, 0, 0) and (1, 1, 1), yet
// those two are ordered.
bool lessThan(const Vector3& a, const Vector3& b) { return a.x < b.x && a.y < b.y && a.z < b.z; }

// Infinities count as integral because floor returns them unchanged; NaN does not.
bool isIntegral(const Vector3& v) {
  return std::floor(v.x) == v.x && std::floor(v.y) == v.y && std::floor(v.z) == v.z;
}

float maxAbsComponent(const Vector3& v) {
  return std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z)));
}

Vector3 sorted(const Vector3& v) {
  float c[3] = {v.x, v.y, v.z};
  // std::sort needs a consistent order, so the components must not be NaN.
  std::sort(c, c + 3);
  return {c[0], c[1], c[2]};
}

float product(const Vector3& v) { return v.x * v.y * v.z; }

Vector3 unitOrXAxis(const Vector3& v) {
  const float len = v.length();
  // A NaN length fails the comparison and takes the fallback as well.
  return len > 1e-12f ? v / len : Vector3(1, 0, 0);
}

float crossLength(const Vector3& a, const Vector3& b) { return a.cross(b).length(); }

// The cross length is |a| |b| sin(angle), so eps scales with both lengths. Opposite directions
// count as parallel, and a zero vector is parallel to anything finite when eps is positive.
bool isParallel(const Vector3& a, const Vector3& b, float eps) { return crossLength(a, b) < eps; }

}  // namespace ZVT
