// ZVT::TDigest: a merging t-digest that estimates quantiles, mean, standard
// deviation, minimum and maximum of a stream of weighted values in bounded
// memory.
//
// Values go into a buffer of entries; when it fills, or a result is asked
// for, the entries are sorted and folded into centroids whose size limit
// follows the K2 scale function (δ = 2 × compression), so the tails keep
// single values and the middle holds large centroids. Reads that need
// centroids (quantiles, serialize, equals) compress first and so modify the
// digest.
//
// Serialised form: the standard Base64 text of a little-endian record
//   u8 tag 0 | f64 min | f64 max | f64 compression | f64 totalWeight |
//   u32 count | count f64 means | count f64 weights
// (37 + 16 × count bytes).
//
// Bad input (non-finite values, bad weights, unsorted quantile lists, broken
// records) is reported on FLog::TDigest and ignored or answered with false;
// only allocation raises (std::bad_alloc, also for a negative buffer size).
//
// ZVT::TDigest and ZVT::TDigestHolder are not synchronised;
// ZVT::ThreadSafeTDigest holds its "TdigestGuard" for every operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/flags/fast_flags.h"
#include "base/runtime/small_vector.h"
#include "base/runtime/tvq_lock.h"

ZVT_DECLARE_FLOG(TDigest)

namespace ZVT {

class TDigest {
 public:
  using Results = TVQ::SmallVector<double, 6>;

  // Record layout and limits of the serialised form.
  static constexpr size_t kHeaderBytes = 37;
  static constexpr uint8_t kFormatTag = 0;
  static constexpr uint32_t kMaxSerializedCentroids = 1000000;

  // A buffer of `bufferSize` entries (raised to (2 × compression + 10) × 5
  // when below 2 × compression).
  TDigest(int32_t bufferSize, double compression);
  // Buffer size -1 and compression 100: 1,050 entries.
  TDigest();
  // From every field; copies `count` means and weights into new arrays.
  TDigest(int32_t bufferSize, int32_t count, const double* means, const double* weights,
          bool unmerged, double compression, double min, double max, double totalWeight);
  // The same fields with arrays of the source's buffer size.
  TDigest(const TDigest& other);
  // A default digest, then deserialize (whose result is not reported).
  explicit TDigest(std::string_view serialized);
  TDigest& operator=(const TDigest& other);
  ~TDigest();

  // Appends (value, weight). Ignored, with a message, for a non-finite value,
  // a weight that is not a normal number, or a full buffer.
  void add(double value, double weight = 1.0);
  // Folds `other` in; false (this digest unchanged) when the result would
  // need more centroids than this digest's buffer holds.
  bool merge(const TDigest& other);
  void compress();
  // Compresses when values were added since the last compression.
  void flush();

  // One result per q of a list sorted ascending, each q in [0, 1]; empty
  // (with a message) for an unsorted or out-of-range list.
  Results quantiles(const double* q, size_t n);
  // NaN for q outside [0, 1] or an empty digest.
  double quantile(double q);
  double getQuantile(double q) { return quantile(q); }
  Results getQuantiles(const double* q, size_t n) { return quantiles(q, n); }
  // q = percent / 100.
  double getPercentile(int percent);
  Results getPercentiles(const int* percents, size_t n);

  // NaN while the total weight is 0.
  double getMin() const;
  double getMax() const;
  double getMean() const;
  double getStandardDeviation() const;
  double getSum() const;
  double getTotalWeight() const { return totalWeight_; }
  double getCompression() const { return compression_; }
  int32_t getBufferSize() const { return bufferSize_; }
  int32_t getCentroidCount() const { return count_; }
  // 64 + 16 × bufferSize bytes.
  size_t getMemorySize() const;

  // Validity-flag forms: false and 0 where the plain form gives NaN. The
  // list forms replace each NaN by 0 (false when there was one); an invalid
  // list gives an empty result and true.
  double getPercentile(int percent, bool& valid);
  double getQuantile(double q, bool& valid);
  Results getPercentiles(const int* percents, size_t n, bool& valid);
  Results getQuantiles(const double* q, size_t n, bool& valid);
  double getMin(bool& valid) const;
  double getMax(bool& valid) const;
  double getMean(bool& valid) const;

  // Flushes, then the Base64 text of the record.
  std::string serialize();
  // Reads a serialised text. A text too short for the header or with another
  // tag leaves the digest unchanged; a record whose count is out of bounds
  // or whose centroids are cut short leaves it empty (count 0, no weight,
  // min +inf, max -inf; buffer size and compression kept). Either way false.
  // Bytes after the centroids are accepted with a warning.
  bool deserialize(std::string_view text);
  // Flushes both, then compares compression, min, max, total weight, count
  // and every centroid within 2.220446049250313e-15 (buffer size is not
  // compared). Always true for the digest itself.
  bool equals(TDigest& other);

 private:
  struct ScratchTag {};
  // Empty, with exactly `bufferSize` entries whatever the compression.
  TDigest(ScratchTag, int32_t bufferSize, double compression);

  // The compression check, the buffer-size raise, then the arrays.
  void applyConstructionRules();
  void allocate();
  void compressWith(double delta);
  void reset();
  void swapContents(TDigest& other) noexcept;

  double compression_;
  int32_t bufferSize_;
  double min_;
  double max_;
  double totalWeight_ = 0;
  int32_t count_ = 0;
  bool unmerged_ = false;
  std::unique_ptr<double[]> means_;
  std::unique_ptr<double[]> weights_;
};

// A digest and the operations of ZVT::TDigest that callers share; `Lock` is
// held for each operation. The two wrappers below differ only in it.
namespace Detail {

struct NoTDigestLock {
  void lock() {}
  void unlock() {}
};

template <class Lock>
class TDigestWrapper {
 public:
  TDigestWrapper(int32_t bufferSize, double compression) : digest_(bufferSize, compression) {}
  TDigestWrapper() : TDigestWrapper(-1, 100) {}
  // Reads the other wrapper's digest without taking its lock.
  TDigestWrapper(const TDigestWrapper& other) : digest_(other.digest_) {}
  explicit TDigestWrapper(std::string_view serialized) : digest_(serialized) {}
  TDigestWrapper& operator=(const TDigestWrapper&) = delete;

  // A new empty digest with the same compression and buffer size.
  void reset() {
    Guard g(lock_);
    digest_ = TDigest(digest_.getBufferSize(), digest_.getCompression());
  }
  void add(double value, double weight = 1.0) {
    Guard g(lock_);
    digest_.add(value, weight);
  }
  // Reads (and may compress) the other wrapper's digest without its lock.
  bool merge(TDigestWrapper& other) {
    Guard g(lock_);
    return digest_.merge(other.digest_);
  }
  double getPercentile(int percent) {
    return locked([&] { return digest_.getPercentile(percent); });
  }
  double getPercentile(int percent, bool& valid) {
    return locked([&] { return digest_.getPercentile(percent, valid); });
  }
  TDigest::Results getPercentiles(const int* percents, size_t n) {
    return locked([&] { return digest_.getPercentiles(percents, n); });
  }
  TDigest::Results getPercentiles(const int* percents, size_t n, bool& valid) {
    return locked([&] { return digest_.getPercentiles(percents, n, valid); });
  }
  double getQuantile(double q) {
    return locked([&] { return digest_.getQuantile(q); });
  }
  double getQuantile(double q, bool& valid) {
    return locked([&] { return digest_.getQuantile(q, valid); });
  }
  TDigest::Results getQuantiles(const double* q, size_t n) {
    return locked([&] { return digest_.getQuantiles(q, n); });
  }
  TDigest::Results getQuantiles(const double* q, size_t n, bool& valid) {
    return locked([&] { return digest_.getQuantiles(q, n, valid); });
  }
  double getMin() {
    return locked([&] { return digest_.getMin(); });
  }
  double getMin(bool& valid) {
    return locked([&] { return digest_.getMin(valid); });
  }
  double getMax() {
    return locked([&] { return digest_.getMax(); });
  }
  double getMax(bool& valid) {
    return locked([&] { return digest_.getMax(valid); });
  }
  double getMean() {
    return locked([&] { return digest_.getMean(); });
  }
  double getMean(bool& valid) {
    return locked([&] { return digest_.getMean(valid); });
  }
  double getSum() {
    return locked([&] { return digest_.getSum(); });
  }
  double getTotalWeight() {
    return locked([&] { return digest_.getTotalWeight(); });
  }
  double getStandardDeviation() {
    return locked([&] { return digest_.getStandardDeviation(); });
  }
  std::string serialize() {
    return locked([&] { return digest_.serialize(); });
  }
  // On failure the digest is replaced by a default one (compression 100,
  // the default buffer size).
  bool deserialize(std::string_view text) {
    Guard g(lock_);
    if (digest_.deserialize(text)) return true;
    digest_ = TDigest();
    return false;
  }
  // Reads (and may compress) the other wrapper's digest without its lock.
  bool equals(TDigestWrapper& other) {
    Guard g(lock_);
    return digest_.equals(other.digest_);
  }

 private:
  struct Guard {
    explicit Guard(Lock& lock) : lock_(lock) { lock_.lock(); }
    ~Guard() { lock_.unlock(); }
    Lock& lock_;
  };
  template <class F>
  auto locked(F&& f) {
    Guard g(lock_);
    return f();
  }

  Lock lock_;
  TDigest digest_;
};

// "TdigestGuard", named for diagnostics.
struct TDigestGuard : TVQ::Mutex {
  TDigestGuard() : TVQ::Mutex("TdigestGuard") {}
};

}  // namespace Detail

using ThreadSafeTDigest = Detail::TDigestWrapper<Detail::TDigestGuard>;
using TDigestHolder = Detail::TDigestWrapper<Detail::NoTDigestLock>;

}  // namespace ZVT
