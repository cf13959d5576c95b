// V2 metric events: counters with a running total and histograms with a
// sum, a count and logarithmic buckets, each named and dimensioned by a set
// of typed attributes. Not thread-safe; the batch serialises merges.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/flags/telemetry_factory.h"

ZVT_DECLARE_FFLAG(ZVTTelemetryAttributesClearAllFields)

namespace ZVT::Telemetry {

// The bucket of a value: 18 buckets per decade between 10^-4 and 10^11
// (2 to 271 for positive values), 272 above, the negatives for negative
// values, -1 for values within 10^-6 of zero, ±1 for the rest below 10^-4.
// A NaN gets 0, which no number gets.
int32_t histogramBucketIndex(double x);

enum AttributeType : uint32_t {
  kAttributeString = 1,
  kAttributeBool = 2,
  kAttributeDouble = 3,
  kAttributeInt64 = 4,
  kAttributeUint64 = 5,
};

enum V2MetricKind : uint32_t { kV2Counter = 1, kV2Histogram = 2 };

// The hash of a key or text value: every byte, as a signed char, combined
// into an accumulator that starts at 0.
uint64_t attributeStringHash(std::string_view text);

// A key is in at most one typed map; a set replaces it in whichever held it.
class Attributes {
 public:
  Attributes() = default;
  explicit Attributes(const IFieldsContainer& fields) { assignFromFields(fields); }
  // A copy's key index names the copy's own keys.
  Attributes(const Attributes& other);
  // The typed maps' nodes move with them, so the index stays valid.
  Attributes(Attributes&&) = default;
  Attributes& operator=(const Attributes& other);
  Attributes& operator=(Attributes&&) = default;
  virtual ~Attributes() = default;

  // A null key pointer is the empty key.
  void setBool(const char* key, size_t length, bool value);
  void setInt32(const char* key, size_t length, int32_t value);
  void setInt64(const char* key, size_t length, int64_t value);
  void setUint64(const char* key, size_t length, uint64_t value);
  void setDouble(const char* key, size_t length, double value);
  void setString(const char* key, size_t length, std::string_view value);
  void removeKey(std::string_view key);

  // Cached until the next change. The uint64 entries take no part.
  virtual uint64_t hash() const;

  void clear();
  // Replaces the set with the container's fields: plain fields (bool,
  // int64, uint64, double, string), then map fields as "map/key".
  void assignFromFields(const IFieldsContainer& fields);

  uint64_t byteEstimate() const { return byteEstimate_; }
  size_t size() const { return keyIndex_.size(); }
  const std::map<std::string, bool, std::less<>>& bools() const { return bools_; }
  const std::map<std::string, double, std::less<>>& doubles() const { return doubles_; }
  const std::map<std::string, int64_t, std::less<>>& int64s() const { return int64s_; }
  const std::map<std::string, uint64_t, std::less<>>& uint64s() const { return uint64s_; }
  const std::map<std::string, std::string, std::less<>>& strings() const { return strings_; }

  // Equal hashes and the same entries in every map (doubles by ==).
  friend bool operator==(const Attributes& a, const Attributes& b);

 private:
  template <class Map, class V>
  void set(Map& map, AttributeType type, const char* key, size_t length, V value, size_t width);

  // Which typed map holds each key: sorted by the key's hash, each key a
  // view of the key stored in that map's node (nodes keep their address).
  // Sets are small, so a sorted vector costs one search of integers and no
  // node per key; keys sharing a long prefix are compared only on a tie.
  struct IndexEntry {
    size_t hash;
    std::string_view key;
    AttributeType type;
  };
  // The entry of `key`, or end() with `*insertAt` where it would go.
  std::vector<IndexEntry>::iterator findIndex(std::string_view key, size_t hash,
                                              std::vector<IndexEntry>::iterator* insertAt);
  void eraseTyped(AttributeType type, std::string_view key);
  void rebuildIndexFrom(const Attributes& other);

  std::vector<IndexEntry> keyIndex_;
  std::map<std::string, bool, std::less<>> bools_;
  std::map<std::string, double, std::less<>> doubles_;
  std::map<std::string, int64_t, std::less<>> int64s_;
  std::map<std::string, uint64_t, std::less<>> uint64s_;
  std::map<std::string, std::string, std::less<>> strings_;
  uint64_t byteEstimate_ = 0;
  mutable uint64_t cachedHash_ = 0;
};

class V2EventBase {
 public:
  virtual ~V2EventBase() = default;
  // Adds another event of the same kind into this one; true.
  virtual bool merge(const std::shared_ptr<V2EventBase>& other) = 0;
  // A new event of this kind with these (copied), zero value and rate 1.0.
  virtual std::shared_ptr<V2EventBase> createEmpty(std::string_view name,
                                                   const Attributes& attributes) const = 0;
  virtual bool equals(const V2EventBase& other) const = 0;
  virtual bool isReportable() const { return true; }

  V2MetricKind getKind() const { return kind_; }
  const std::string& getName() const { return name_; }
  // TVQ::StringHash of the name, taken once with it: the batch keys every
  // send by it.
  uint64_t getNameHash() const { return nameHash_; }
  const Attributes& getAttributes() const { return attributes_; }
  double getSampleRate() const { return sampleRate_; }
  uint64_t getSizeEstimate() const { return sizeEstimate_; }
  int64_t getRolloutFlagsTimestamp() const { return rolloutFlagsTimestamp_; }
  virtual double getValue() const = 0;

 protected:
  V2EventBase(V2MetricKind kind, std::string_view name, const Attributes& attributes,
              double sampleRate, uint64_t ownSize);
  bool baseEquals(const V2EventBase& other) const;

  V2MetricKind kind_;
  double sampleRate_;
  std::string name_;
  uint64_t nameHash_;
  Attributes attributes_;
  uint64_t sizeEstimate_;
  int64_t rolloutFlagsTimestamp_;
};

class V2CounterEvent final : public V2EventBase {
 public:
  V2CounterEvent(std::string_view name, const Attributes& attributes, double value,
                 double sampleRate);
  V2CounterEvent(std::string_view name, const Attributes& attributes);

  bool merge(const std::shared_ptr<V2EventBase>& other) override;
  std::shared_ptr<V2EventBase> createEmpty(std::string_view name,
                                           const Attributes& attributes) const override;
  bool equals(const V2EventBase& other) const override;
  double getValue() const override { return total_; }

 private:
  double total_;
};

class V2HistogramEvent final : public V2EventBase {
 public:
  using Buckets = std::unordered_map<int32_t, int32_t>;
  // The dense counts of a stat: element i holds bucket index i - 272.
  static constexpr int kDenseCount = 545;

  V2HistogramEvent(std::string_view name, const Attributes& attributes, double value,
                   double sampleRate);
  V2HistogramEvent(std::string_view name, const Attributes& attributes, double value);
  V2HistogramEvent(std::string_view name, const Attributes& attributes, double sum,
                   const int32_t* denseCounts, double sampleRate);
  V2HistogramEvent(std::string_view name, const Attributes& attributes, double sum,
                   const int32_t* denseCounts);
  V2HistogramEvent(std::string_view name, const Attributes& attributes);

  bool merge(const std::shared_ptr<V2EventBase>& other) override;
  std::shared_ptr<V2EventBase> createEmpty(std::string_view name,
                                           const Attributes& attributes) const override;
  bool equals(const V2EventBase& other) const override;
  double getValue() const override { return sum_; }
  double getSum() const { return sum_; }
  int32_t getCount() const { return count_; }
  Buckets copyBuckets() const { return buckets_; }

 private:
  double sum_ = 0;
  int32_t count_ = 0;
  Buckets buckets_;
};

}  // namespace ZVT::Telemetry
