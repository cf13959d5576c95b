// The coordinate frame's construction, composition, orientation,
// interpolation, repair and text forms.
#include <cmath>
#include <ostream>

#include "engine/math/cframe.h"
#include "engine/math/line_plane_sphere.h"
#include "engine/math/numeric.h"
#include "engine/math/ray.h"

namespace ZVT {

CoordinateFrame::CoordinateFrame(const QuaternionFrame& q)
    : rotation(q.rotation), translation(q.translation) {}

CoordinateFrame CoordinateFrame::fromEulerAnglesDegrees(const Vector3& angles,
                                                        const Vector3& position) {
  const float k = 0.017453292f;
  // The angles are passed as y, x, z to match the order in which the rotations are applied, not
  // the order of the vector's fields.
  return CoordinateFrame(Matrix3::fromEulerAnglesYXZ(angles.y * k, angles.x * k, angles.z * k),
                         position);
}

Vector3 CoordinateFrame::toEulerAnglesDegrees() const { return rotation.toEulerAnglesYXZDegrees(); }

Quaternion CoordinateFrame::toQuaternion() const { return Quaternion::fromMatrix(rotation); }

QuaternionFrame CoordinateFrame::toQuaternionFrame() const {
  return QuaternionFrame(toQuaternion(), translation);
}

void CoordinateFrame::setRotation(const Quaternion& q) { rotation = Matrix3(q); }

void CoordinateFrame::rotateAround(const Vector3& p, const Quaternion& q) {
  // The offset from p is rotated and added back, so p itself stays fixed. The rotation is
  // multiplied on the left because q is given in world axes.
  translation = p + q.rotate(translation - p);
  rotation = Matrix3(q) * rotation;
}

bool CoordinateFrame::isFuzzyEqual(const CoordinateFrame& o, float eps) const {
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) {
      // The operands cannot be swapped freely: the first one scales the tolerance, and it is the
      // other frame's element here but this frame's component for the translation.
      if (!ZVT::fuzzyEq(o.rotation(r, c), rotation(r, c), eps)) return false;
    }
    if (!ZVT::fuzzyEq(translation[c], o.translation[c], eps)) return false;
  }
  return true;
}

CoordinateFrame CoordinateFrame::toObjectSpace(const CoordinateFrame& o) const {
  // The transpose stands in for the inverse, which holds only while the rotation is orthonormal.
  return CoordinateFrame(rotation.transposeTimes(o.rotation),
                         rotation.transposeTimes(o.translation - translation));
}

CoordinateFrame CoordinateFrame::timesInverse(const CoordinateFrame& o) const {
  const Matrix3 r = rotation.timesTranspose(o.rotation);
  // Follows from expanding a b⁻¹: R_a (-R_bᵀ t_b) + t_a is t_a - r t_b, so the inverse frame need
  // not be built.
  return CoordinateFrame(r, translation - r * o.translation);
}

Sphere CoordinateFrame::toObjectSpace(const Sphere& s) const {
  // A rigid transform keeps lengths, so the radius carries over.
  return Sphere(pointToObjectSpace(s.center), s.radius);
}

Ray CoordinateFrame::toObjectSpace(const Ray& r) const {
  return Ray(pointToObjectSpace(r.origin), vectorToObjectSpace(r.direction));
}

Plane CoordinateFrame::toObjectSpace(const Plane& p) const {
  return Plane::fromNormalAndPoint(vectorToObjectSpace(p.normal),
                                   pointToObjectSpace(p.normal * p.distance));
}

Plane CoordinateFrame::toWorldSpace(const Plane& p) const {
  // For a unit normal, normal * distance is a point on the plane. Moving it as a point and the
  // normal as a direction lets the distance be worked out again with the translation included.
  return Plane::fromNormalAndPoint(vectorToWorldSpace(p.normal),
                                   pointToWorldSpace(p.normal * p.distance));
}

Line CoordinateFrame::toWorldSpace(const Line& l) const {
  const Vector3 d = rotation * l.direction();
  const float squared = (d.x * d.x + d.y * d.y) + d.z * d.z;
  // Scaling back to unit length removes any drift the rotation matrix has brought in.
  return Line(pointToWorldSpace(l.point()), d * (1.0f / std::sqrt(squared)));
}

void CoordinateFrame::lookAt(const Vector3& target, const Vector3& upHint) {
  const Vector3 toward = target - translation;
  // The target must differ from the translation; at zero distance this division fills the rotation
  // with NaN.
  const Vector3 f = toward / toward.length();
  Vector3 up = upHint / upHint.length();
  // A dot product above 0.99 means the hint is within about 8 degrees of the look line, too close
  // to fix the roll well. The second test covers a hint that was itself near X, where X would fail
  // in the same way.
  if (std::fabs(up.dot(f)) > 0.99f) {
    up = Vector3(1, 0, 0);
    if (std::fabs(up.dot(f)) > 0.99f) up = Vector3(0, 1, 0);
  }
  // Removes the part of up that lies along the look, leaving a vector at right angles to f for the
  // cross products below.
  Vector3 w = up - f * up.dot(f);
  w.unitize(1e-6f);
  Vector3 x = f.cross(w);
  x.unitize(1e-6f);
  // Needs no scaling, since x and f are already perpendicular unit vectors.
  const Vector3 y = x.cross(f);
  rotation.setColumn(0, x);
  rotation.setColumn(1, y);
  // Column 2 holds the back vector, hence the sign; with +f the matrix would be a reflection.
  rotation.setColumn(2, -f);
}

void CoordinateFrame::faceTowards(const Vector3& target, const Vector3& up) {
  setLookVector(target - translation, up);
}

void CoordinateFrame::setLookVector(const Vector3& direction, const Vector3& upHint) {
  const Vector3 f = direction / direction.length();
  const Vector3 up = upHint / upHint.length();
  Vector3 c = f.cross(up);
  // This cutoff is far tighter than lookAt's and catches only almost exact parallels. With a hint
  // 5 degrees from the look, lookAt switches to X while this method still uses the hint.
  const auto tiny = [](const Vector3& v) {
    return std::fmax(std::fabs(v.x), std::fmax(std::fabs(v.y), std::fabs(v.z))) < 5e-7f;
  };
  if (tiny(c)) {
    c = f.cross(Vector3(1, 0, 0));
    if (tiny(c)) c = f.cross(Vector3(0, 1, 0));
  }
  const Vector3 x = c / c.length();
  const Vector3 y = x.cross(f);
  rotation.setColumn(0, x);
  rotation.setColumn(1, y);
  rotation.setColumn(2, -f);
}

CoordinateFrame CoordinateFrame::lerp(const CoordinateFrame& a, const CoordinateFrame& b, float t) {
  // The end points are returned untouched, free of the rounding of a trip through quaternions.
  // Other values of t are not clamped here, so the translation extrapolates outside 0 to 1.
  if (t == 1.0f) return b;
  if (t == 0.0f) return a;
  const Quaternion q = Quaternion::slerp(a.toQuaternion(), b.toQuaternion(), t);
  return CoordinateFrame(Matrix3(q), a.translation + (b.translation - a.translation) * t);
}

std::optional<CoordinateFrame> CoordinateFrame::orthonormalized(const CoordinateFrame& frame) {
  if (isNotFinite(frame.translation)) return std::nullopt;
  CoordinateFrame out = frame;
  // A rotation already within 1e-5 is left bit for bit as it was. The finite check must come after
  // this step, because Gram-Schmidt can itself produce non-finite values from a degenerate matrix.
  if (!out.rotation.isOrthonormal(1e-5f)) out.rotation.orthonormalize();
  if (isNotFinite(out.rotation)) out.rotation = Matrix3();
  return out;
}

std::string StringConverter<CoordinateFrame>::toString(const CoordinateFrame& value) {
  std::string text = StringConverter<Vector3>::toString(value.translation);
  for (int i = 0; i < 9; ++i) {
    text += ", ";
    text += StringConverter<float>::toString(value.rotation.data()[i]);
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const CoordinateFrame& f) {
  return out << "CoordinateFrame(" << f.rotation << ", " << f.translation << ")";
}

}  // namespace ZVT
