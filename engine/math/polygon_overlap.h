// The region where two planar polygons touch face to face, like the touching
// faces of two blocks: both in one plane with opposite normals. They are
// projected into a 2-D frame of the first polygon's plane, intersected by a
// general polygon clipper in doubles, and lifted back. Overlaps of small
// area are discarded.
#pragma once

#include <vector>

#include "engine/math/vector.h"

namespace ZVT {

// The overlap polygon in 3-D, in order; empty when either has fewer than
// three points, the normals are not opposite within 0.001 of the dot
// product, the planes are more than 0.1 apart, or twice the overlap's area
// is below 0.5.
std::vector<Vector3> facingPolygonOverlap(const std::vector<Vector3>& a,
                                          const std::vector<Vector3>& b);

// The first contour of the intersection of two simple polygons (subject and
// clip, one contour each, either winding), without the closing repeat of its
// first vertex; empty when they do not overlap or either input is not a
// polygon the clipper can take (fewer than three points, non-finite points).
std::vector<Vector2> intersectPolygons2D(const std::vector<Vector2>& subject,
                                         const std::vector<Vector2>& clip);

}  // namespace ZVT
