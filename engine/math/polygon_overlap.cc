/*
 * Intersects two facing 3-D polygons by flattening both into one 2-D frame, clipping there with
 * Boost.Geometry and lifting the result back. facingPolygonOverlap does the plane tests and the
 * frame; intersectPolygons2D does the clipping and can be used alone. An empty vector is the
 * answer for rejected input as well as for no overlap.
 */
#include "engine/math/polygon_overlap.h"

#include <cmath>
#include <exception>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

#include "engine/math/numeric.h"

namespace ZVT {

namespace {

namespace bg = boost::geometry;
using OverlapPoint = bg::model::d2::point_xy<double>;
using OverlapPolygon = bg::model::polygon<OverlapPoint>;
using OverlapResult = bg::model::multi_polygon<OverlapPolygon>;

// One contour of doubles, oriented and closed as the clipper wants; false
// for what is no polygon.
bool overlapContour(const std::vector<Vector2>& points, OverlapPolygon& out) {
  if (points.size() < 3) return false;
  for (const Vector2& p : points) {
    if (!isFinite(p.x) || !isFinite(p.y)) return false;
    bg::append(out.outer(), OverlapPoint(p.x, p.y));
  }
  // Makes the winding clockwise and closes the ring, as the polygon type's defaults require, so
  // callers may pass either winding and need not repeat the first point.
  bg::correct(out);
  return true;
}

}  // namespace

std::vector<Vector2> intersectPolygons2D(const std::vector<Vector2>& subject,
                                         const std::vector<Vector2>& clip) {
  OverlapPolygon a;
  OverlapPolygon b;
  if (!overlapContour(subject, a) || !overlapContour(clip, b)) return {};
  OverlapResult result;
  try {
    bg::intersection(a, b, result);
  } catch (const std::exception&) {
    // Input the overlay cannot take (a self-crossing contour): no overlap.
    return {};
  }
  std::vector<Vector2> out;
  if (result.empty()) return out;
  // Concave inputs can overlap in several pieces; just the first piece's outer ring is used.
  const auto& ring = result.front().outer();
  out.reserve(ring.size());
  for (const OverlapPoint& p : ring) {
    out.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()));
  }
  // A closed ring repeats its first vertex at the end.
  if (out.size() > 1 && out.front() == out.back()) out.pop_back();
  return out;
}

std::vector<Vector3> facingPolygonOverlap(const std::vector<Vector3>& a,
                                          const std::vector<Vector3>& b) {
  if (a.size() < 3 || b.size() < 3) return {};
  // The first three points fix the plane, so they must not be collinear; later points are not
  // checked against it.
  const Vector3 nA = (a[1] - a[0]).cross(a[2] - a[0]).direction();
  const Vector3 nB = (b[1] - b[0]).cross(b[2] - b[0]).direction();
  // NaN normals (degenerate first three points) fail these tests too.
  if (!(std::fabs(-nA.dot(nB) - 1.0f) <= 0.001f)) return {};
  // Distance between the planes, measured along the normal of a.
  if (!(std::fabs(static_cast<double>((a[0] - b[0]).dot(nA))) <= 0.1)) return {};
  const Vector3 origin = a[0];
  const Vector3 u = (a[1] - a[0]).direction();
  // Unit u and v span the plane of a, with nA completing a right-handed frame.
  const Vector3 v = nA.cross(u).direction();
  auto project = [&](const std::vector<Vector3>& points) {
    std::vector<Vector2> out;
    out.reserve(points.size());
    // The part along nA is dropped, so points of b are moved into the plane of a and the result
    // lies there too.
    for (const Vector3& p : points) out.emplace_back((p - origin).dot(u), (p - origin).dot(v));
    return out;
  };
  const std::vector<Vector2> flat = intersectPolygons2D(project(a), project(b));
  std::vector<Vector3> out;
  out.reserve(flat.size());
  for (const Vector2& p : flat) out.push_back(origin + u * p.x + v * p.y);
  if (out.size() < 3) return {};
  float twiceArea = 0.0f;
  for (size_t i = 2; i < out.size(); ++i) {
    // Fan of triangles from the first vertex, each cross product being twice a triangle's area. A
    // 1 by 0.2 strip gives 0.2 + 0.2 = 0.4 and is dropped; a unit square gives 2.
    twiceArea += (out[i - 1] - out[0]).cross(out[i] - out[0]).length();
  }
  if (std::fabs(twiceArea) < 0.5f) return {};
  return out;
}

}  // namespace ZVT
