/*
 * Stores weighted values as entries in two parallel arrays and folds them, in place, into fewer
 * centroids sorted by mean. Only the first count_ entries are live; add and merge append behind
 * them and set unmerged_, and compressWith sorts, folds and clears it. The reads that need order
 * (quantiles, serialize, equals) flush first, while sum, mean and deviation take the entries as
 * they stand. min_, max_ and totalWeight_ are kept beside the arrays and not recomputed from them,
 * so code that changes entries must keep all three in step.
 */
#include "base/data/tdigest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "base/data/base64_string.h"
#include "base/flags/flog.h"

ZVT_FLOG(TDigest, 0, 3)

namespace ZVT {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Ten times the double epsilon, as an absolute tolerance.
constexpr double kNearlyEqual = 2.220446049250313e-15;

// Fields are copied byte for byte in both directions, so a big-endian machine would write every
// number reversed.
static_assert(std::endian::native == std::endian::little, "the record is written in memory order");

void note(const char* text) {
  FLog::fastLog(FLog::TDigest.value, FLog::TDigest.name, text, 0, 0, 0, 0, 0);
}

// The a == b test is needed for infinities: two empty digests both have min_ = +inf, and inf - inf
// is NaN, which fails the tolerance test.
bool nearlyEqual(double a, double b) { return a == b || std::fabs(a - b) <= kNearlyEqual; }

// The buffer size that holds 2 × compression entries with room to spare.
int32_t raisedBufferSize(double compression) {
  // Compression 100 gives (200 + 10) * 5 = 1050 entries. The negated comparison below also sends a
  // NaN size to the exception.
  const double size = std::floor((2 * compression + 10) * 5);
  // Beyond this no allocation could succeed; the cast would be undefined.
  if (!(size <= std::numeric_limits<int32_t>::max())) throw std::bad_alloc();
  return static_cast<int32_t>(size);
}

template <class T>
T readField(const char* at) {
  // Header fields start at odd offsets such as 1, 9 and 33, so memcpy is used where a cast pointer
  // would be misaligned.
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

TDigest::TDigest(int32_t bufferSize, double compression)
    : compression_(compression), bufferSize_(bufferSize), min_(kInfinity), max_(-kInfinity) {
  applyConstructionRules();
}

TDigest::TDigest() : TDigest(-1, 100) {}

// The rules run first and may enlarge bufferSize_, so count is checked against the final size.
// min, max and totalWeight are taken as given, not derived from the entries.
TDigest::TDigest(int32_t bufferSize, int32_t count, const double* means, const double* weights,
                 bool unmerged, double compression, double min, double max, double totalWeight)
    : compression_(compression),
      bufferSize_(bufferSize),
      min_(min),
      max_(max),
      totalWeight_(totalWeight),
      count_(count),
      unmerged_(unmerged) {
  applyConstructionRules();
  if (count_ < 0 || count_ > bufferSize_) throw std::bad_alloc();
  std::copy(means, means + count_, means_.get());
  std::copy(weights, weights + count_, weights_.get());
}

void TDigest::applyConstructionRules() {
  if (compression_ < 10) note("[FLog::TDigest] Compression is too small (< 10)");
  // The comparison is strict: size 200 with compression 100 is kept, while 199 becomes 1050. The
  // size must be settled before allocate uses it.
  if (2 * compression_ > bufferSize_) {
    note("[FLog::TDigest] Specified buffer size is too small.");
    bufferSize_ = raisedBufferSize(compression_);
  }
  allocate();
}

TDigest::TDigest(ScratchTag, int32_t bufferSize, double compression)
    : compression_(compression), bufferSize_(bufferSize), min_(kInfinity), max_(-kInfinity) {
  allocate();
}

TDigest::TDigest(const TDigest& other)
    : compression_(other.compression_),
      bufferSize_(other.bufferSize_),
      min_(other.min_),
      max_(other.max_),
      totalWeight_(other.totalWeight_),
      count_(other.count_),
      unmerged_(other.unmerged_) {
  allocate();
  std::copy(other.means_.get(), other.means_.get() + count_, means_.get());
  std::copy(other.weights_.get(), other.weights_.get() + count_, weights_.get());
}

TDigest::TDigest(std::string_view serialized) : TDigest() { (void)deserialize(serialized); }

// All allocation happens in the copy, so this digest is untouched if it throws; the swap cannot
// fail, and the old arrays are freed with the copy.
TDigest& TDigest::operator=(const TDigest& other) {
  if (this != &other) {
    TDigest copy(other);
    swapContents(copy);
  }
  return *this;
}

TDigest::~TDigest() = default;

void TDigest::swapContents(TDigest& other) noexcept {
  std::swap(compression_, other.compression_);
  std::swap(bufferSize_, other.bufferSize_);
  std::swap(min_, other.min_);
  std::swap(max_, other.max_);
  std::swap(totalWeight_, other.totalWeight_);
  std::swap(count_, other.count_);
  std::swap(unmerged_, other.unmerged_);
  means_.swap(other.means_);
  weights_.swap(other.weights_);
}

void TDigest::allocate() {
  // A negative size would become a huge size_t in the casts below. The arrays start uninitialised,
  // so nothing may read an entry at or beyond count_.
  if (bufferSize_ < 0) throw std::bad_alloc();
  means_ = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(bufferSize_));
  weights_ = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(bufferSize_));
}

void TDigest::reset() {
  count_ = 0;
  totalWeight_ = 0;
  min_ = kInfinity;
  max_ = -kInfinity;
  unmerged_ = false;
}

void TDigest::add(double value, double weight) {
  if (!std::isfinite(value) || !std::isnormal(weight)) {
    note("[FLog::TDigest] Trying to add NaN or Inf to TDigest.");
    return;
  }
  if (count_ >= bufferSize_) {
    note("[FLog::TDigest] TDigest buffer overflow");
    return;
  }
  means_[count_] = value;
  weights_[count_] = weight;
  ++count_;
  totalWeight_ += weight;
  if (value <= min_) min_ = value;
  if (value >= max_) max_ = value;
  unmerged_ = true;
  if (count_ == bufferSize_) compress();
}

void TDigest::compress() { compressWith(2 * compression_); }

void TDigest::flush() {
  if (unmerged_) compress();
}

// One pass over the sorted entries grows a current centroid and closes it when the next entry
// would exceed the share of the total weight allowed at that position. A larger delta lowers the
// share and so keeps more centroids.
void TDigest::compressWith(double delta) {
  if (count_ == 0) return;
  const size_t n = static_cast<size_t>(count_);
  struct Entry {
    double mean;
    double weight;
  };
  // Sorting a copy keeps each mean with its weight and leaves the member arrays free to be
  // overwritten from the front.
  std::vector<Entry> sorted(n);
  bool anyNaN = false;
  for (size_t i = 0; i < n; ++i) {
    sorted[i] = {means_[i], weights_[i]};
    anyNaN |= std::isnan(means_[i]);
  }
  if (!anyNaN) {
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry& a, const Entry& b) { return a.mean < b.mean; });
  } else {
    // Means read from a record can be NaN; ordering them last keeps the
    // comparison a strict weak order, which the sort relies on.
    std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
      return a.mean < b.mean || (std::isnan(b.mean) && !std::isnan(a.mean));
    });
  }

  const double total = totalWeight_;
  // With delta 200 and total 100, log(0.5) is below the floor of 1, so z = 28 and d = 0.14.
  // limit(0.5) = 0.035 then allows a weight of 3.5 in the middle, and the limit falls to 0 at both
  // ends.
  const double z = 4 * std::max(1.0, std::log(total / delta)) + 24;
  const double d = z / delta;
  auto limit = [d](double q) { return q * (1 - q) * d; };

  double mean = sorted[0].mean;
  double weight = sorted[0].weight;
  double weightSoFar = 0;
  // A left limit of 0 means that, with positive weights, the first entry is never folded into; q2
  // = 1 does the same for the last one.
  double leftLimit = 0;
  size_t out = 0;
  for (size_t i = 1; i < n; ++i) {
    const double x = sorted[i].mean;
    const double v = sorted[i].weight;
    const double proposed = weight + v;
    const double q2 = std::min(1.0, (weightSoFar + proposed) / total);
    if (proposed <= total * std::min(leftLimit, limit(q2))) {
      // weight is updated first because the mean's step divides by the new weight: mean 2 of
      // weight 1 taking 5 of weight 2 gives 2 + 2 * 3 / 3 = 4.
      weight = proposed;
      mean = mean + v * (x - mean) / weight;
    } else {
      means_[out] = mean;
      weights_[out] = weight;
      ++out;
      weightSoFar += weight;
      leftLimit = limit(weightSoFar / total);
      mean = x;
      weight = v;
    }
  }
  // The loop writes a centroid only when the next one starts, so the last is still pending here.
  means_[out] = mean;
  weights_[out] = weight;
  ++out;
  count_ = static_cast<int32_t>(out);
  unmerged_ = false;
}

// Tries the cheapest way first: append, then fold the copy, then fold this digest, then fold both
// together in a scratch digest. Working on a copy leaves other unmodified and lets a digest be
// merged into itself.
bool TDigest::merge(const TDigest& other) {
  TDigest copy(other);
  auto fits = [&] { return int64_t{count_} + copy.count_ <= bufferSize_; };
  if (!fits()) copy.compressWith(2 * compression_);
  if (!fits()) compress();
  if (!fits()) {
    const int64_t total = int64_t{count_} + copy.count_;
    if (total > std::numeric_limits<int32_t>::max()) throw std::bad_alloc();
    // Only the merged centroids come out of this digest, so it holds the
    // combined entries and no more: a compression read from a record could
    // otherwise ask for an arbitrarily large buffer here.
    TDigest combined(ScratchTag{}, static_cast<int32_t>(total), compression_);
    std::copy(means_.get(), means_.get() + count_, combined.means_.get());
    std::copy(copy.means_.get(), copy.means_.get() + copy.count_, combined.means_.get() + count_);
    std::copy(weights_.get(), weights_.get() + count_, combined.weights_.get());
    std::copy(copy.weights_.get(), copy.weights_.get() + copy.count_,
              combined.weights_.get() + count_);
    combined.count_ = static_cast<int32_t>(total);
    combined.unmerged_ = unmerged_;
    combined.min_ = std::min(min_, copy.min_);
    combined.max_ = std::max(max_, copy.max_);
    combined.totalWeight_ = totalWeight_ + copy.totalWeight_;
    combined.compress();
    if (combined.count_ > bufferSize_) {
      FLog::fastLog(FLog::Warning.value, FLog::Warning.name,
                    "[FLog::Warning] Failed to merge.  Consider increasing compression or "
                    "bufferSize to solve "
                    "this issue.",
                    0, 0, 0, 0, 0);
      return false;
    }
    // Copied back rather than swapped, because the scratch buffer is only as large as the combined
    // entries and this digest keeps its own bufferSize_.
    compression_ = combined.compression_;
    min_ = combined.min_;
    max_ = combined.max_;
    totalWeight_ = combined.totalWeight_;
    count_ = combined.count_;
    unmerged_ = combined.unmerged_;
    std::copy(combined.means_.get(), combined.means_.get() + count_, means_.get());
    std::copy(combined.weights_.get(), combined.weights_.get() + count_, weights_.get());
    return true;
  }
  // The appended entries are not in order with those before them, hence unmerged_ below.
  std::copy(copy.means_.get(), copy.means_.get() + copy.count_, means_.get() + count_);
  std::copy(copy.weights_.get(), copy.weights_.get() + copy.count_, weights_.get() + count_);
  count_ += copy.count_;
  totalWeight_ += copy.totalWeight_;
  min_ = std::min(min_, copy.min_);
  max_ = std::max(max_, copy.max_);
  unmerged_ = true;
  if (count_ == bufferSize_) compress();
  return true;
}

// Turns each q into a rank x = q * total and looks for the centroids around it. Because the list
// ascends, one index i runs through all the loops below, each starting where the previous one
// stopped, and the centroids are walked once.
TDigest::Results TDigest::quantiles(const double* q, size_t n) {
  Results results;
  if (n == 0) return results;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && q[i] < q[i - 1]) {
      note("[FLog::TDigest] quantiles must be sorted in increasing order");
      return results;
    }
    if (q[i] < 0 || q[i] > 1) {
      note("[FLog::TDigest] quantiles should be in [0, 1] range");
      return results;
    }
  }
  results.resize(n);
  if (count_ == 0) {
    for (size_t i = 0; i < n; ++i) results[i] = kNaN;
    return results;
  }
  flush();
  // The code below reads weights[1], so a single centroid is answered here, with its mean for
  // every q.
  if (count_ == 1) {
    for (size_t i = 0; i < n; ++i) results[i] = means_[0];
    return results;
  }

  const double total = totalWeight_;
  const double* means = means_.get();
  const double* weights = weights_.get();
  const size_t last = static_cast<size_t>(count_) - 1;
  const double firstHalf = weights[0] / 2;
  const double lastHalf = weights[last] / 2;
  // Interpolation between the last centroid and the maximum.
  auto upperTail = [&](double x) {
    // Runs from the last mean at its middle to max_ one unit before the end. With total 10, last
    // weight 4, mean 8 and maximum 9, x = 8 gives 8 and x = 8.5 gives 8.5. Callers make sure
    // lastHalf > 1, which keeps the divisor positive.
    return max_ + (means[last] - max_) * (total - x - 1) / (lastHalf - 1);
  };
  auto fillMax = [&](size_t from) {
    for (size_t k = from; k < n; ++k) results[k] = max_;
  };

  size_t i = 0;
  // Below the first centroid's middle: the minimum, then towards the
  // first centroid.
  for (; i < n && q[i] * total < 1; ++i) results[i] = min_;
  for (; i < n && q[i] * total < firstHalf; ++i)
    results[i] = min_ + (means[0] - min_) * (q[i] * total - 1) / (firstHalf - 1);
  // Targets that already lie in the upper tail.
  for (; i < n; ++i) {
    const double x = q[i] * total;
    if (!(x <= total - 1 && total - x <= lastHalf && lastHalf > 1)) break;
    results[i] = upperTail(x);
  }
  if (i < n && q[i] * total >= total - 1) {
    fillMax(i);
    return results;
  }

  // One sweep over the centroid pairs for all remaining targets.
  double weightSoFar = firstHalf;
  size_t pair = 0;
  // weightSoFar is the rank at the left centroid's middle and dw the distance to the next middle.
  // Weights 2, 4, 4 have middles at 1, 4 and 8, so dw is 3, then 4.
  double dw = (weights[0] + weights[1]) / 2;
  for (; i < n; ++i) {
    const double x = q[i] * total;
    while (x >= weightSoFar + dw) {
      weightSoFar += dw;
      // Stops before weights[pair + 1] would lie past the last centroid. i is not advanced, so the
      // loop after the sweep answers this target.
      if (++pair == last) break;
      dw = (weights[pair] + weights[pair + 1]) / 2;
    }
    if (pair == last) break;
    const double t = x - weightSoFar;
    const double left = means[pair];
    const double right = means[pair + 1];
    // A centroid of weight 1 is taken as one exact value that owns half a unit of rank on each
    // side of its middle, and interpolation covers only the rest. With a right weight of 4, t =
    // 1.5 gives (1.5 - 0.5) / 2, halfway.
    if (weights[pair] == 1) {
      if (t < 0.5)
        results[i] = left;
      else if (weights[pair + 1] == 1)
        results[i] = right;
      else
        results[i] = left + (right - left) * (t - 0.5) / (weights[pair + 1] / 2);
    } else if (weights[pair + 1] == 1) {
      // The mirror case: a left weight of 4 reaches the right value at t = 2 and holds it up to dw
      // = 2.5.
      results[i] = t >= weights[pair] / 2 ? right : left + (right - left) * t / (weights[pair] / 2);
    } else {
      results[i] = left + (right - left) * t / dw;
    }
  }
  // Past the last pair.
  for (; i < n; ++i) {
    const double x = q[i] * total;
    if (!(x <= total - 1 && lastHalf > 1)) {
      fillMax(i);
      break;
    }
    results[i] = upperTail(x);
  }
  return results;
}

double TDigest::quantile(double q) {
  const Results r = quantiles(&q, 1);
  // An out-of-range q yields an empty list and an empty digest yields NaN; callers see NaN for
  // both.
  return r.empty() ? kNaN : r[0];
}

double TDigest::getPercentile(int percent) { return quantile(percent / 100.0); }

TDigest::Results TDigest::getPercentiles(const int* percents, size_t n) {
  std::vector<double> q(n);
  for (size_t i = 0; i < n; ++i) q[i] = percents[i] / 100.0;
  return quantiles(q.data(), n);
}

double TDigest::getMin() const { return totalWeight_ == 0 ? kNaN : min_; }
double TDigest::getMax() const { return totalWeight_ == 0 ? kNaN : max_; }

// Needs no flush, since folding preserves the sum of mean * weight apart from rounding.
double TDigest::getSum() const {
  double sum = 0;
  for (int32_t i = 0; i < count_; ++i) sum += means_[i] * weights_[i];
  return sum;
}

double TDigest::getMean() const { return totalWeight_ == 0 ? kNaN : getSum() / totalWeight_; }

// Spread inside a folded centroid is lost, so the result depends on how far the entries have been
// compressed. Values 1, 2, 3 give sqrt(2 / 2) = 1.
double TDigest::getStandardDeviation() const {
  if (totalWeight_ == 0) return kNaN;
  if (count_ == 1) return 0;
  const double mean = getMean();
  double sum = 0;
  for (int32_t i = 0; i < count_; ++i) sum += weights_[i] * (means_[i] - mean) * (means_[i] - mean);
  return std::sqrt(sum / (totalWeight_ - 1));
}

size_t TDigest::getMemorySize() const { return 64 + 16 * static_cast<size_t>(bufferSize_); }

namespace {

double validOrZero(double value, bool& valid) {
  valid = !std::isnan(value);
  return valid ? value : 0;
}

TDigest::Results zeroNaNs(TDigest::Results results, bool& valid) {
  valid = true;
  for (double& r : results) {
    if (std::isnan(r)) {
      r = 0;
      valid = false;
    }
  }
  return results;
}

}  // namespace

double TDigest::getPercentile(int percent, bool& valid) {
  return validOrZero(getPercentile(percent), valid);
}
double TDigest::getQuantile(double q, bool& valid) { return validOrZero(quantile(q), valid); }
double TDigest::getMin(bool& valid) const { return validOrZero(getMin(), valid); }
double TDigest::getMax(bool& valid) const { return validOrZero(getMax(), valid); }
double TDigest::getMean(bool& valid) const { return validOrZero(getMean(), valid); }

TDigest::Results TDigest::getPercentiles(const int* percents, size_t n, bool& valid) {
  return zeroNaNs(getPercentiles(percents, n), valid);
}
TDigest::Results TDigest::getQuantiles(const double* q, size_t n, bool& valid) {
  return zeroNaNs(quantiles(q, n), valid);
}

std::string TDigest::serialize() {
  // Folding first puts sorted centroids in the record, which is why deserialize can clear
  // unmerged_.
  flush();
  const size_t count = static_cast<size_t>(count_);
  std::string record(kHeaderBytes + 16 * count, '\0');
  char* at = record.data();
  at[0] = static_cast<char>(kFormatTag);
  const double header[4] = {min_, max_, compression_, totalWeight_};
  std::memcpy(at + 1, header, sizeof header);
  const uint32_t count32 = static_cast<uint32_t>(count);
  std::memcpy(at + 33, &count32, 4);
  if (count != 0) {
    std::memcpy(at + kHeaderBytes, means_.get(), 8 * count);
    std::memcpy(at + kHeaderBytes + 8 * count, weights_.get(), 8 * count);
  }
  std::string text;
  base64EncodeToString(record.data(), record.size(), text);
  return text;
}

// Each read follows the size check that covers it, and the fields are assigned only after the last
// check and the allocation.
bool TDigest::deserialize(std::string_view text) {
  std::string bytes;
  base64DecodeToString(text.data(), text.size(), bytes);
  if (bytes.size() < kHeaderBytes) {
    FLOG_FMT(FLog::TDigest, FLog::LogSeverity::Warning,
             "[FLog::TDigest] Decoded data too small for header.");
    return false;
  }
  const uint8_t tag = static_cast<uint8_t>(bytes[0]);
  if (tag != kFormatTag) {
    FLOG_FMT(FLog::TDigest, FLog::LogSeverity::Warning,
             "[FLog::TDigest] Unsupported FORMAT_TAG: {}", tag);
    return false;
  }
  const uint32_t count = readField<uint32_t>(bytes.data() + 33);
  // This bound caps the allocation below at 1,000,000 entries per array and keeps the int32_t
  // casts in range.
  if (count > kMaxSerializedCentroids) {
    FLOG_FMT(FLog::TDigest, FLog::LogSeverity::Warning,
             "[FLog::TDigest] centroidCount out of bounds: {}", count);
    reset();
    return false;
  }
  const size_t expected = kHeaderBytes + 16 * size_t{count};
  if (bytes.size() < expected) {
    FLOG_FMT(FLog::TDigest, FLog::LogSeverity::Warning,
             "[FLog::TDigest] Incomplete data (expected {} bytes, got {}).", expected,
             bytes.size());
    reset();
    return false;
  }
  if (static_cast<int64_t>(count) > bufferSize_) {
    // The new arrays come first, so a failed allocation changes nothing.
    auto means = std::make_unique_for_overwrite<double[]>(count);
    auto weights = std::make_unique_for_overwrite<double[]>(count);
    means_ = std::move(means);
    weights_ = std::move(weights);
    bufferSize_ = static_cast<int32_t>(count);
  }
  min_ = readField<double>(bytes.data() + 1);
  max_ = readField<double>(bytes.data() + 9);
  compression_ = readField<double>(bytes.data() + 17);
  totalWeight_ = readField<double>(bytes.data() + 25);
  count_ = static_cast<int32_t>(count);
  if (count != 0) {
    std::memcpy(means_.get(), bytes.data() + kHeaderBytes, 8 * size_t{count});
    std::memcpy(weights_.get(), bytes.data() + kHeaderBytes + 8 * size_t{count}, 8 * size_t{count});
  }
  if (bytes.size() > expected)
    FLOG_FMT(FLog::TDigest, FLog::LogSeverity::Warning,
             "[FLog::TDigest] Data had {} extra bytes at the end.", bytes.size() - expected);
  unmerged_ = false;
  return true;
}

// Pending entries would make the counts differ, so both digests are folded first and neither can
// be const. Counts are compared before the loop indexes both arrays.
bool TDigest::equals(TDigest& other) {
  if (this == &other) return true;
  flush();
  other.flush();
  if (!nearlyEqual(compression_, other.compression_) || !nearlyEqual(min_, other.min_) ||
      !nearlyEqual(max_, other.max_) || !nearlyEqual(totalWeight_, other.totalWeight_) ||
      count_ != other.count_)
    return false;
  for (int32_t i = 0; i < count_; ++i)
    if (!nearlyEqual(means_[i], other.means_[i]) || !nearlyEqual(weights_[i], other.weights_[i]))
      return false;
  return true;
}

}  // namespace ZVT
