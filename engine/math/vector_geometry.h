// Vector geometry routines beyond the types' basic arithmetic: distances
// between segments, the orthonormalisation of three vectors, regular polygon
// vertices and random numbers for directions. The routines that belong to a
// type are its members (Vector3::angle, Matrix3::fromLookDirection,
// Extents::projectFromInside, Ray::intersectPlaneTwoSided, ...) and are
// defined in vector_geometry.cc too. All work in floats unless they say so.
#pragma once

#include "engine/math/vector.h"

namespace ZVT {

// The distance between the closest points of the lines through segments
// A0-A1 and B0-B1, when those points lie on both segments within the
// tolerance e = e1 - 1. False for segments parallel within e, or closest
// points off a segment; the distance is written only on success.
bool segmentDistance(const Vector3& a0, const Vector3& a1, const Vector3& b0, const Vector3& b1,
                     float& distance, float e1);

// Gram-Schmidt over three consecutive vectors e, f, g in place.
void orthonormalize3(Vector3 v[3]);

// The first vertex of a regular n-gon of side s centred at the origin, the
// polygon standing on its bottom edge: (-R sin(pi/n), R cos(pi/n)).
Vector2 regularPolygonVertex(int n, float s);

// The C library's rand() / 2147483647.0, in [0, 1].
double randomUnitDouble();

}  // namespace ZVT
