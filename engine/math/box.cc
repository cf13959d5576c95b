/*
 * Builds boxes from two corners, moves them between object and world space by a frame, and derives
 * axis-aligned bounds for boxes and cylinders. Both public Box constructors go through build,
 * which fixes the corner numbering that the face table relies on. The moves to object space use
 * the transposed rotation as its inverse, so they undo a frame only when its rotation is
 * orthonormal.
 */
#include "engine/math/box.h"

#include <limits>

#include "engine/math/cframe.h"
#include "engine/math/numeric.h"

namespace ZVT {

namespace {

// Indices into Box::corners. With the numbering of build, the faces are +z, +x, -z, +y, -x, -y in
// that order.
constexpr int kBoxFaceCorners[6][4] = {
    {0, 1, 2, 3}, {1, 5, 6, 2}, {7, 6, 5, 4}, {2, 6, 7, 3}, {3, 7, 4, 0}, {1, 0, 4, 5},
};

Vector3 boxPointToWorld(const CoordinateFrame& frame, const Vector3& p) {
  return frame.rotation * p + frame.translation;
}

}  // namespace

Extents Extents::toWorldSpace(const CoordinateFrame& frame) const {
  const Vector3 c = (min + max) * 0.5f;
  const Vector3 h = (max - min) * 0.5f;
  const Vector3 center = boxPointToWorld(frame, c);
  const Matrix3& r = frame.rotation;
  Vector3 half;
  for (int i = 0; i < 3; ++i) {
    // Absolute values add up the reach of all three half edges. A unit half cube turned 45 degrees
    // about z gets 0.707 + 0.707 = 1.414 in x.
    half[i] = std::fabs(r(i, 0)) * h.x + std::fabs(r(i, 1)) * h.y + std::fabs(r(i, 2)) * h.z;
  }
  return {center - half, center + half};
}

// Only two corners move, so a rotation can leave min above max; toWorldSpace gives an enclosing
// box.
void Extents::cornersToWorldSpace(const CoordinateFrame& frame) {
  min = boxPointToWorld(frame, min);
  max = boxPointToWorld(frame, max);
}

void Extents::cornersToObjectSpace(const CoordinateFrame& frame) {
  min = frame.rotation.transposeTimes(min - frame.translation);
  max = frame.rotation.transposeTimes(max - frame.translation);
}

Box::Box(const Extents& e) { build(e.min, e.max); }

Box::Box(const Vector3& a, const Vector3& b) {
  Vector3 low;
  Vector3 high;
  for (int i = 0; i < 3; ++i) {
    low[i] = a[i] < b[i] ? a[i] : b[i];
    high[i] = a[i] > b[i] ? a[i] : b[i];
  }
  build(low, high);
}

void Box::build(const Vector3& l, const Vector3& h) {
  *this = Box();
  corners[0] = {l.x, l.y, h.z};
  corners[1] = {h.x, l.y, h.z};
  corners[2] = {h.x, h.y, h.z};
  corners[3] = {l.x, h.y, h.z};
  corners[4] = {l.x, l.y, l.z};
  corners[5] = {h.x, l.y, l.z};
  corners[6] = {h.x, h.y, l.z};
  corners[7] = {l.x, h.y, l.z};
  axes[0] = {1, 0, 0};
  axes[1] = {0, 1, 0};
  axes[2] = {0, 0, 1};
  extent = h - l;
  const float x = extent.x;
  const float y = extent.y;
  const float z = extent.z;
  // Avoids NaN from 0 times infinity, as with edges 0, inf and 1.
  if (isFinite(x) && isFinite(y) && isFinite(z)) {
    volume = (x * y) * z;
  } else {
    volume = std::numeric_limits<float>::infinity();
  }
  area = 2.0f * (x * z + (y * z + x * y));
  center = (l + h) * 0.5f;
  // An unbounded axis has no middle: 0 rather than inf - inf.
  for (int i = 0; i < 3; ++i) {
    if (!isFinite(extent[i])) center[i] = 0.0f;
  }
}

void Box::getFaceCorners(int face, Vector3& v0, Vector3& v1, Vector3& v2, Vector3& v3) const {
  // The cast turns -1 into a huge value, so one comparison rejects both ends.
  if (static_cast<unsigned>(face) > 5u) return;
  const int* c = kBoxFaceCorners[face];
  v0 = corners[c[0]];
  v1 = corners[c[1]];
  v2 = corners[c[2]];
  v3 = corners[c[3]];
}

Extents Box::bounds() const {
  Extents e{corners[0], corners[0]};
  for (int k = 1; k < 8; ++k) {
    for (int i = 0; i < 3; ++i) {
      const float c = corners[k][i];
      if (!(e.min[i] < c)) e.min[i] = c;
      if (!(e.max[i] > c)) e.max[i] = c;
    }
  }
  return e;
}

Box Box::toWorldSpace(const CoordinateFrame& frame) const {
  Box out = *this;
  for (Vector3& c : out.corners) c = boxPointToWorld(frame, c);
  out.center = boxPointToWorld(frame, center);
  for (Vector3& a : out.axes) a = frame.rotation * a;
  return out;
}

Box Box::toObjectSpace(const CoordinateFrame& frame) const {
  // Solving q = R p + t for p gives R^T q - R^T t.
  const CoordinateFrame inverse(frame.rotation.transpose(),
                                -frame.rotation.transposeTimes(frame.translation));
  return toWorldSpace(inverse);
}

Extents Cylinder::bounds() const {
  const Vector3 d = p1 - p0;
  const float dx2 = d.x * d.x;
  const float dy2 = d.y * d.y;
  const float dz2 = d.z * d.z;
  const float nn = dx2 + dy2 + dz2;
  // Equals radius * sqrt(q / nn), the disc's reach along one coordinate axis. For d = (0, 2, 0), x
  // gives 4 / sqrt(16) = 1, the full radius.
  auto half = [&](float q) {
    float e = q / std::sqrt(q * nn);
    // An axis parallel to this coordinate gives 0 / 0; the disc has no reach there.
    if (!isFinite(e)) return 0.0f;
    // Rounding can push the ratio slightly above 1.
    if (e > 1.0f) e = 1.0f;
    return e * radius;
  };
  const Vector3 e{half(dy2 + dz2), half(dz2 + dx2), half(dx2 + dy2)};
  Extents out;
  for (int i = 0; i < 3; ++i) {
    out.min[i] = std::fmin(p0[i] - e[i], p1[i] - e[i]);
    out.max[i] = std::fmax(p0[i] + e[i], p1[i] + e[i]);
  }
  return out;
}

}  // namespace ZVT
