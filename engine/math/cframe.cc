/*
 * Implements the frame's tolerance comparisons, camera-style moves, grid snapping and float
 * classification. The camera moves build on each other: orbit reads angles with
 * getHeadingElevation and writes them with setHeadingElevation, which like turnAside ends in
 * lookAt, so they leave the frame without roll. The classifiers copy a frame into a flat float
 * array and hand it to the array overloads.
 */
#include "engine/math/cframe.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/math/normal_id.h"
#include "engine/math/numeric.h"

namespace ZVT {
namespace {

// Twelve floats in memory order: the rotation row by row, the translation.
void frameFloats(const CoordinateFrame& f, float out[12]) {
  std::memcpy(out, f.rotation.data(), 9 * sizeof(float));
  out[9] = f.translation.x;
  out[10] = f.translation.y;
  out[11] = f.translation.z;
}

// The translation, then the rotation: the order the frame's tests visit.
void frameFloatsTranslationFirst(const CoordinateFrame& f, float out[12]) {
  out[0] = f.translation.x;
  out[1] = f.translation.y;
  out[2] = f.translation.z;
  std::memcpy(out + 3, f.rotation.data(), 9 * sizeof(float));
}

void quaternionFrameFloats(const QuaternionFrame& f, float out[7]) {
  out[0] = f.translation.x;
  out[1] = f.translation.y;
  out[2] = f.translation.z;
  out[3] = f.rotation.x;
  out[4] = f.rotation.y;
  out[5] = f.rotation.z;
  out[6] = f.rotation.w;
}

// One component rounded half away from zero through a signed 64-bit
// integer. Outside that integer's range (and for NaN) the conversion is not
// defined, so such a component is kept as it is.
float roundHalfAwayComponent(float c) {
  // The half is added away from zero and the integer conversion then truncates towards zero: -1.4
  // becomes -1.9, then -1; 2.5 becomes 3.0, then 3.
  const double shifted = c >= 0.0f ? static_cast<double>(c) + 0.5 : static_cast<double>(c) - 0.5;
  const float f = static_cast<float>(shifted);
  // Written as a negated "less than" because a comparison with NaN is false, so NaN takes this
  // return as well.
  if (!(std::fabs(f) < 9223372036854775808.0f)) return c;
  return static_cast<float>(static_cast<int64_t>(f));
}

}  // namespace

bool fuzzyEq(const Vector2& a, const Vector2& b, float eps) {
  return fuzzyEq(a.x, b.x, eps) && fuzzyEq(a.y, b.y, eps);
}

bool fuzzyEq(const Vector3& a, const Vector3& b, float eps) {
  return fuzzyEq(a.x, b.x, eps) && fuzzyEq(a.y, b.y, eps) && fuzzyEq(a.z, b.z, eps);
}

bool CoordinateFrame::fuzzyEq(const CoordinateFrame& o, float positionEps,
                              float rotationEps) const {
  // The ZVT:: prefix is needed: inside the class the member fuzzyEq hides the free functions.
  return ZVT::fuzzyEq(translation, o.translation, positionEps) &&
         Matrix3::fuzzyEqRotation(rotation, o.rotation, rotationEps);
}

bool CoordinateFrame::hasNonFiniteSum() const {
  float values[12];
  // Memory order matters here, since the lane sum depends on which elements share a lane.
  frameFloats(*this, values);
  return hasNonFiniteLaneSum(values);
}

void CoordinateFrame::getHeadingElevation(float& heading, float& elevation) const {
  // Column 2 is the back vector (cosE sinH, -sinE, cosE cosH), the negative of the look vector
  // built in setHeadingElevation, so the two methods undo each other for elevations within a
  // quarter turn.
  heading = std::atan2(rotation(0, 2), rotation(2, 2));
  elevation = std::asin(-rotation(1, 2));
}

void CoordinateFrame::setHeadingElevation(float heading, float elevation) {
  const float sinE = std::sin(elevation);
  // The root is not negative, so an elevation past a quarter turn folds back: 120 degrees gives
  // the same look as 60.
  const float cosE = std::sqrt(1.0f - sinE * sinE);
  float sinH, cosH;
  ::sincosf(heading, &sinH, &cosH);
  Vector3 look(-cosE * sinH, sinE, -cosE * cosH);
  look = look / look.length();
  // Only the direction matters, so a target one unit away will do; the translation stays as it
  // was.
  lookAt(translation + look);
}

void CoordinateFrame::orbit(const Vector3& focus, float angle) {
  // Facing the focus first makes the angles describe the line to it. The frame must not sit on the
  // focus, because lookAt divides by that distance.
  lookAt(focus);
  float heading, elevation;
  getHeadingElevation(heading, elevation);
  const float distance = (translation - focus).length();
  setHeadingElevation(heading + angle, elevation);
  // Stepping back from the focus along the new back vector keeps the focus in view at the old
  // distance. From (0, 0, 10) around the origin, a half turn ends at (0, 0, -10).
  translation = focus + Vector3(rotation(0, 2), rotation(1, 2), rotation(2, 2)) * distance;
}

void CoordinateFrame::turnAside(float step) {
  // For a level frame this is minus the right vector: the identity gives (-1, 0, 0), so a step of
  // 1 turns the look 45 degrees to the left.
  const Vector3 side(-rotation(2, 2), -rotation(1, 2), rotation(0, 2));
  lookAt(translation + lookVector() + side * step);
}

void CoordinateFrame::snapToGrid(float grid) {
  rotation = rotation.nearestAxisAligned();
  translation = ZVT::snapToGrid(translation, grid);
}

void CoordinateFrame::snapToGrid(const Vector3& grid) {
  rotation = rotation.nearestAxisAligned();
  translation = ZVT::snapToGrid(translation, grid);
}

Matrix3 Matrix3::rotateAboutOwnZ(float theta) const {
  float s, c;
  ::sincosf(theta, &s, &c);
  // Multiplying on the right turns about the frame's own axis and leaves column 2 unchanged;
  // rotateAboutWorldY multiplies on the left to turn about the world's axis.
  return *this * Matrix3(c, -s, 0, s, c, 0, 0, 0, 1);
}

void Matrix3::rotateAboutWorldY(float theta) {
  *this = fromAxisAngle(Vector3(0, 1, 0), theta) * *this;
}

Vector3 rotateAboutWorldY(const Vector3& v, float theta) {
  return Matrix3::fromAxisAngle(Vector3(0, 1, 0), theta) * v;
}

Vector3 roundHalfAway(const Vector3& v) {
  return {roundHalfAwayComponent(v.x), roundHalfAwayComponent(v.y), roundHalfAwayComponent(v.z)};
}

// Rounds in units of the grid step and scales back: 2.6 with step 0.5 is 5.2, then 5, then 2.5.
// The steps must not be zero.
Vector3 snapToGrid(const Vector3& v, const Vector3& grid) { return roundHalfAway(v / grid) * grid; }

Vector3 snapToGrid(const Vector3& v, float grid) { return roundHalfAway(v / grid) * grid; }

bool isFinite(const CoordinateFrame& f) {
  float values[12];
  frameFloatsTranslationFirst(f, values);
  return isFinite(values, 12);
}
bool isNaN(const CoordinateFrame& f) {
  float values[12];
  frameFloatsTranslationFirst(f, values);
  return isNaN(values, 12);
}
// Defined as the negation, so NaN and infinity both count as not finite.
bool isNotFinite(const CoordinateFrame& f) { return !isFinite(f); }
bool isSubnormal(const CoordinateFrame& f) {
  float values[12];
  frameFloatsTranslationFirst(f, values);
  return isSubnormal(values, 12);
}
bool isNonNormal(const CoordinateFrame& f) {
  float values[12];
  frameFloatsTranslationFirst(f, values);
  return isNonNormal(values, 12);
}

bool isFinite(const QuaternionFrame& f) {
  float values[7];
  quaternionFrameFloats(f, values);
  return isFinite(values, 7);
}
bool isNaN(const QuaternionFrame& f) {
  float values[7];
  quaternionFrameFloats(f, values);
  return isNaN(values, 7);
}
bool isNotFinite(const QuaternionFrame& f) { return !isFinite(f); }
bool isSubnormal(const QuaternionFrame& f) {
  float values[7];
  quaternionFrameFloats(f, values);
  return isSubnormal(values, 7);
}
bool isNonNormal(const QuaternionFrame& f) {
  float values[7];
  quaternionFrameFloats(f, values);
  return isNonNormal(values, 7);
}

}  // namespace ZVT
