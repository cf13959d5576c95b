// The matrices, rotations, frames and slab test against glm, and the 3x3
// singular-value decomposition against Eigen.
//
// Matrix3Product: 1,024 pairs of random 3x3 matrices multiplied.
// QuaternionToMatrix: 1,024 random quaternions (not of unit length) turned
// into rotation matrices; both sides normalise first, as our constructor
// does. FrameCompose and FrameInverse: 1,024 rigid frames (rotation and
// translation) composed pairwise and inverted; the reference keeps a glm
// mat3 and vec3 and does the same algebra. Svd3: 1,024 random matrices
// decomposed; the counter max_error is the largest |L diag(S) R − M|
// element over them (U S Vᵀ for Eigen's JacobiSVD). RayExtentsFast: 10M
// ray-box pairs (65,536 unit rays against 16 boxes, each with its bounding
// sphere), the reference a glm slab test that gives the same location and
// inside flag.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <vector>

#include "bench/bench_random.h"
#include "engine/math/box.h"
#include "engine/math/cframe.h"
#include "engine/math/matrix3.h"
#include "engine/math/ray.h"
#include "engine/math/ray_queries.h"
#include "engine/math/rotation.h"

namespace {

using zvt_bench::Random;

// Elements in one batch. Input and output arrays are all filled or sized to this count, so the
// timed loops index them with no bounds test, and each iteration counts as this many items.
constexpr size_t kMathCount = 1024;

// Maps the top 24 bits of a 64-bit draw to a fraction k / 2^24 in [0, 1) and scales it to the
// range. A float holds every 24-bit integer exactly, so the cast loses nothing. For lo = -2, hi =
// 2 and k = 8,388,608 the fraction is 0.5 and the result is 0.
float uniform(Random& random, float lo, float hi) {
  return lo + (hi - lo) * static_cast<float>(random.next() >> 40) / 16777216.0f;
}

// The seed stands for the data set: a benchmark and its reference pass the same seeds (1 and 2 for
// the product, 6 for the decomposition), so both work on the same values. Changing a seed on one
// side only would make the two figures incomparable.
std::vector<ZVT::Matrix3> makeMatrices(uint64_t seed) {
  Random random{seed};
  std::vector<ZVT::Matrix3> out(kMathCount);
  for (ZVT::Matrix3& m : out) {
    for (int i = 0; i < 9; ++i) m.data()[i] = uniform(random, -2, 2);
  }
  return out;
}

glm::mat3 toGlm(const ZVT::Matrix3& m) {
  glm::mat3 g;
  for (int r = 0; r < 3; ++r) {
    // glm indexes the column first, so row and column swap here: m(0, 2) lands in g[2][0]. Without
    // the swap the reference would hold the transposes, and its composed and inverted frames would
    // be different ones.
    for (int c = 0; c < 3; ++c) g[c][r] = m(r, c);
  }
  return g;
}

std::vector<ZVT::Quaternion> makeQuaternions() {
  Random random{0x9E3779B97F4A7C15ull};
  std::vector<ZVT::Quaternion> out(kMathCount);
  for (ZVT::Quaternion& q : out) {
    // w is at least about 0.2, which keeps the length well above zero, so the normalisation on
    // either side cannot divide by zero. The order in which the four arguments draw their numbers
    // is left to the compiler; both sides share this function and so still see equal quaternions.
    q = ZVT::Quaternion(uniform(random, -1, 1), uniform(random, -1, 1), uniform(random, -1, 1),
                        uniform(random, 0.2f, 1));
  }
  return out;
}

// The rotation part comes from a quaternion rather than from nine free numbers because the frames
// must be rigid: the reference inverse uses the transpose in place of a true matrix inverse.
std::vector<ZVT::CoordinateFrame> makeFrames(uint64_t seed) {
  Random random{seed};
  std::vector<ZVT::CoordinateFrame> out(kMathCount);
  for (ZVT::CoordinateFrame& f : out) {
    const ZVT::Quaternion q(uniform(random, -1, 1), uniform(random, -1, 1), uniform(random, -1, 1),
                            uniform(random, 0.2f, 1));
    f = ZVT::CoordinateFrame(
        ZVT::Matrix3(q), {uniform(random, -9, 9), uniform(random, -9, 9), uniform(random, -9, 9)});
  }
  return out;
}

// Maps a point p to rotation * p + translation; the reference compose and inverse are both derived
// from this convention.
struct GlmFrame {
  glm::mat3 rotation;
  glm::vec3 translation;
};

// Keeps the order of the frames, so index i names the same frame on both sides. The copying is
// done in the setup, before the timed loop.
std::vector<GlmFrame> toGlm(const std::vector<ZVT::CoordinateFrame>& frames) {
  std::vector<GlmFrame> out;
  for (const ZVT::CoordinateFrame& f : frames) {
    out.push_back({toGlm(f.rotation), {f.translation.x, f.translation.y, f.translation.z}});
  }
  return out;
}

void Matrix3Product_zvt(benchmark::State& state) {
  const auto a = makeMatrices(1), b = makeMatrices(2);
  std::vector<ZVT::Matrix3> out(kMathCount);
  for (auto _ : state) {
    for (size_t i = 0; i < kMathCount; ++i) out[i] = a[i] * b[i];
    // Handing out the pointer and then clobbering memory makes the compiler treat the stored
    // results as read by someone, so it can neither drop the products nor merge the iterations.
    // The other batch loops end the same way.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counted per matrix, not per batch, so items per second stay comparable if the batch size
  // changes.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMathCount));
}
// The name before the slash is shared with the reference, so one filter such as Matrix3Product
// runs both.
BENCHMARK(Matrix3Product_zvt)->Name("Matrix3Product/zvt");

void Matrix3Product_ref_glm(benchmark::State& state) {
  std::vector<glm::mat3> a, b;
  for (const auto& m : makeMatrices(1)) a.push_back(toGlm(m));
  for (const auto& m : makeMatrices(2)) b.push_back(toGlm(m));
  std::vector<glm::mat3> out(kMathCount);
  for (auto _ : state) {
    for (size_t i = 0; i < kMathCount; ++i) out[i] = a[i] * b[i];
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMathCount));
}
BENCHMARK(Matrix3Product_ref_glm)->Name("Matrix3Product/ref_glm");

void QuaternionToMatrix_zvt(benchmark::State& state) {
  const auto quaternions = makeQuaternions();
  std::vector<ZVT::Matrix3> out(kMathCount);
  for (auto _ : state) {
    for (size_t i = 0; i < kMathCount; ++i) out[i] = ZVT::Matrix3(quaternions[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMathCount));
}
BENCHMARK(QuaternionToMatrix_zvt)->Name("QuaternionToMatrix/zvt");

void QuaternionToMatrix_ref_glm(benchmark::State& state) {
  std::vector<glm::quat> quaternions;
  // glm's constructor takes w first, while ours takes it last; passing x first would build another
  // rotation without any error.
  for (const auto& q : makeQuaternions()) quaternions.push_back(glm::quat(q.w, q.x, q.y, q.z));
  std::vector<glm::mat3> out(kMathCount);
  for (auto _ : state) {
    // mat3_cast assumes unit length and would give a scaled, skewed matrix for these inputs, so
    // the normalisation is a needed part of the timed work.
    for (size_t i = 0; i < kMathCount; ++i) out[i] = glm::mat3_cast(glm::normalize(quaternions[i]));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMathCount));
}
BENCHMARK(QuaternionToMatrix_ref_glm)->Name("QuaternionToMatrix/ref_glm");

void FrameCompose_zvt(benchmark::State& state) {
  const auto a = makeFrames(3), b = makeFrames(4);
  std::vector<ZVT::CoordinateFrame> out(kMathCount);
  for (auto _ : state) {
    for (size_t i = 0; i < kMathCount; ++i) out[i] = a[i] * b[i];
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMathCount));
}
BENCHMARK(FrameCompose_zvt)->Name("FrameCompose/zvt");

void FrameCompose_ref_glm(benchmark::State& state) {
  const auto a = toGlm(makeFrames(3)), b = toGlm(makeFrames(4));
  std::vector<GlmFrame> out(kMathCount);
  for (auto _ : state) {
    for (size_t i = 0; i < kMathCount; ++i) {
      // From a(b(p)) = Ra * (Rb * p + tb) + ta. With Ra a quarter turn about z, ta = (1, 0, 0) and
      // tb = (2, 0, 0), the new translation is (0, 2, 0) + (1, 0, 0) = (1, 2, 0).
      out[i] = {a[i].rotation * b[i].rotation, a[i].rotation * b[i].translation + a[i].translation};
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMathCount));
}
BENCHMARK(FrameCompose_ref_glm)->Name("FrameCompose/ref_glm");

void FrameInverse_zvt(benchmark::State& state) {
  const auto a = makeFrames(5);
  std::vector<ZVT::CoordinateFrame> out(kMathCount);
  for (auto _ : state) {
    for (size_t i = 0; i < kMathCount; ++i) out[i] = a[i].inverse();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMathCount));
}
BENCHMARK(FrameInverse_zvt)->Name("FrameInverse/zvt");

void FrameInverse_ref_glm(benchmark::State& state) {
  const auto a = toGlm(makeFrames(5));
  std::vector<GlmFrame> out(kMathCount);
  for (auto _ : state) {
    for (size_t i = 0; i < kMathCount; ++i) {
      const glm::mat3 r = glm::transpose(a[i].rotation);
      // Solving q = R * p + t for p gives transpose(R) * q - transpose(R) * t, so the translation
      // must be turned by the new rotation before it is negated.
      out[i] = {r, -(r * a[i].translation)};
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMathCount));
}
BENCHMARK(FrameInverse_ref_glm)->Name("FrameInverse/ref_glm");

void Svd3_zvt(benchmark::State& state) {
  const auto matrices = makeMatrices(6);
  std::vector<ZVT::Matrix3> ls(kMathCount), rs(kMathCount);
  // Three singular values per matrix, packed: those of matrix i start at s[3 * i].
  std::vector<float> s(3 * kMathCount);
  for (auto _ : state) {
    for (size_t i = 0; i < kMathCount; ++i) {
      matrices[i].singularValueDecomposition(ls[i], &s[3 * i], rs[i]);
    }
    benchmark::DoNotOptimize(s.data());
    benchmark::ClobberMemory();
  }
  // Checked after the loop, so the rebuilding is not timed; it reads the factors that the last
  // iteration left in ls, s and rs.
  float maxError = 0;
  for (size_t i = 0; i < kMathCount; ++i) {
    const ZVT::Matrix3 back = ZVT::Matrix3::productWithDiagonal(ls[i], &s[3 * i], rs[i]);
    for (int k = 0; k < 9; ++k) {
      maxError = std::max(maxError, std::fabs(back.data()[k] - matrices[i].data()[k]));
    }
  }
  state.counters["max_error"] = maxError;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMathCount));
}
BENCHMARK(Svd3_zvt)->Name("Svd3/zvt");

void Svd3_ref_eigen_jacobi(benchmark::State& state) {
  std::vector<Eigen::Matrix3f> matrices;
  for (const auto& m : makeMatrices(6)) {
    Eigen::Matrix3f e;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) e(r, c) = m(r, c);
    }
    matrices.push_back(e);
  }
  std::vector<Eigen::Matrix3f> back(kMathCount);
  for (auto _ : state) {
    for (size_t i = 0; i < kMathCount; ++i) {
      const Eigen::JacobiSVD<Eigen::Matrix3f> svd(matrices[i],
                                                  Eigen::ComputeFullU | Eigen::ComputeFullV);
      // Eigen returns V itself, so it is transposed here, whereas our third factor goes into the
      // product as it is.
      back[i] = svd.matrixU() * svd.singularValues().asDiagonal() * svd.matrixV().transpose();
    }
    benchmark::DoNotOptimize(back.data());
    benchmark::ClobberMemory();
  }
  float maxError = 0;
  for (size_t i = 0; i < kMathCount; ++i) {
    maxError = std::max(maxError, (back[i] - matrices[i]).cwiseAbs().maxCoeff());
  }
  state.counters["max_error"] = maxError;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMathCount));
}
BENCHMARK(Svd3_ref_eigen_jacobi)->Name("Svd3/ref_eigen_jacobi");

// Ray and box counts must stay powers of two, since the pair loops wrap their indexes with a mask
// of count - 1; the shift by 16 there also equals log2 of this count.
constexpr size_t kRayCount = 65536;
constexpr size_t kBoxCount = 16;
constexpr size_t kRayBoxPairs = 10'000'000;

// Parallel arrays: rays[i] belongs to reciprocals[i], and boxes[i] to centers[i] and radii2[i].
// The radii are stored squared.
struct SlabScene {
  std::vector<ZVT::Ray> rays;
  std::vector<ZVT::Vector3> reciprocals;
  std::vector<ZVT::Extents> boxes;
  std::vector<ZVT::Vector3> centers;
  std::vector<float> radii2;
};

SlabScene makeScene() {
  Random random{0xD1B54A32D192ED03ull};
  SlabScene scene;
  for (size_t i = 0; i < kRayCount; ++i) {
    const ZVT::Vector3 o(uniform(random, -8, 8), uniform(random, -8, 8), uniform(random, -8, 8));
    ZVT::Vector3 d(uniform(random, -1, 1), uniform(random, -1, 1), uniform(random, -1, 1));
    // Unit length makes a slab parameter a distance along the ray. The reciprocals below must be
    // taken after this step, or they would belong to the longer or shorter vector.
    d = d / d.length();
    scene.rays.emplace_back(o, d);
    scene.reciprocals.emplace_back(1 / d.x, 1 / d.y, 1 / d.z);
  }
  for (size_t i = 0; i < kBoxCount; ++i) {
    const ZVT::Vector3 c(uniform(random, -3, 3), uniform(random, -3, 3), uniform(random, -3, 3));
    const ZVT::Vector3 h(uniform(random, 0.5f, 3), uniform(random, 0.5f, 3),
                         uniform(random, 0.5f, 3));
    // The half-size h is at least 0.5 on each axis, so min stays below max. The bounding sphere
    // passes through the corners: h = (1, 2, 2) gives a squared radius of 9.
    scene.boxes.emplace_back(c - h, c + h);
    scene.centers.push_back(c);
    scene.radii2.push_back(h.squaredLength());
  }
  return scene;
}

void RayExtentsFast_zvt(benchmark::State& state) {
  const SlabScene scene = makeScene();
  int64_t hits = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kRayBoxPairs; ++i) {
      // Every ray is tried against one box before the next box comes: i = 65,537 is ray 1 with box
      // 1. After 1,048,576 pairs the combinations repeat, so the run covers them about nine and a
      // half times.
      const size_t r = i & (kRayCount - 1);
      const size_t b = (i >> 16) & (kBoxCount - 1);
      ZVT::Vector3 location;
      bool inside;
      hits +=
          ZVT::Intersection::rayExtentsFast(scene.rays[r], scene.reciprocals[r], scene.boxes[b],
                                            scene.centers[b], scene.radii2[b], location, inside);
      benchmark::DoNotOptimize(location);
    }
  }
  // Hits per iteration. Each iteration tests the same pairs, so this should match the reference's
  // counter and shows whether both tests agree.
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRayBoxPairs));
}
BENCHMARK(RayExtentsFast_zvt)->Name("RayExtentsFast/zvt")->Unit(benchmark::kMillisecond);

void RayExtentsFast_ref_glm_slab(benchmark::State& state) {
  const SlabScene source = makeScene();
  std::vector<glm::vec3> origins, directions, reciprocals, lows, highs;
  for (size_t i = 0; i < kRayCount; ++i) {
    const ZVT::Ray& ray = source.rays[i];
    origins.emplace_back(ray.origin.x, ray.origin.y, ray.origin.z);
    directions.emplace_back(ray.direction.x, ray.direction.y, ray.direction.z);
    reciprocals.emplace_back(source.reciprocals[i].x, source.reciprocals[i].y,
                             source.reciprocals[i].z);
  }
  for (const ZVT::Extents& e : source.boxes) {
    lows.emplace_back(e.min.x, e.min.y, e.min.z);
    highs.emplace_back(e.max.x, e.max.y, e.max.z);
  }
  int64_t hits = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kRayBoxPairs; ++i) {
      const size_t r = i & (kRayCount - 1);
      const size_t b = (i >> 16) & (kBoxCount - 1);
      // Distances to the two planes of each axis. With origin x = -5, direction x = 0.5
      // (reciprocal 2) and a box from -1 to 1, they are 8 and 12. A negative direction swaps them,
      // which the min and max below undo.
      const glm::vec3 t1 = (lows[b] - origins[r]) * reciprocals[r];
      const glm::vec3 t2 = (highs[b] - origins[r]) * reciprocals[r];
      const glm::vec3 near = glm::min(t1, t2);
      const glm::vec3 far = glm::max(t1, t2);
      // The ray is in the box only while it is within all three slabs, hence from the latest entry
      // to the earliest exit.
      const float entry = std::max(std::max(near.x, near.y), near.z);
      const float exit = std::min(std::min(far.x, far.y), far.z);
      const bool inside = entry <= 0.0f && exit >= 0.0f;
      // Clamping the entry to 0 rejects boxes behind the origin: entry -12 and exit -8 miss, while
      // entry -1 and exit 2 hit from inside.
      const bool hit = exit >= std::max(entry, 0.0f);
      // An origin inside the box is itself the location. On a miss the value is still computed but
      // means nothing.
      const glm::vec3 location = inside ? origins[r] : origins[r] + directions[r] * entry;
      hits += hit;
      benchmark::DoNotOptimize(location);
    }
  }
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRayBoxPairs));
}
BENCHMARK(RayExtentsFast_ref_glm_slab)
    ->Name("RayExtentsFast/ref_glm_slab")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
