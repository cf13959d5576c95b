/*
 * Implements V2 metric events and the typed attributes that dimension them. The typed setters run
 * through one template that keeps the typed maps, an index of views into the maps' own keys, and a
 * cached hash in step. Because the index points into the maps, a copy must fill its maps before it
 * rebuilds its index. An event copies its attributes and takes its name hash when built; merging
 * then adds another event's total or buckets to its own. Single values and dense counts land on
 * the same logarithmic bucket scale, so histograms from either source merge bucket by bucket.
 */
#include "telemetry/v2_events.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

#include "base/flags/flags_loaded.h"
#include "base/flags/rollout.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/memory.h"
#include "telemetry/telemetry_common.h"

ZVT_FFLAG(ZVTTelemetryAttributesClearAllFields, false)

namespace ZVT::Telemetry {

// Counts 18 steps per decade from 10^-4. For 1, log10 is 0, so a = (0 + 4) * 18 = 72, an exact
// step, and the result is 72 - 1 + 2 = 73; -1 mirrors it to -73. For 0.5, a is about 66.58, which
// gives 66 + 2 = 68.
int32_t histogramBucketIndex(double x) {
  // Must come first: a NaN fails each comparison below and would reach the cast to int32_t, which
  // is undefined for it.
  if (std::isnan(x)) return 0;
  const double magnitude = std::fabs(x);
  // The tolerance grows with the magnitude. For an infinite x it would be infinite too and put x
  // in the near-zero bucket; the fixed 1e-6 lets infinity go on to 272 or -272.
  const double nearZero = std::isinf(magnitude + 1.0) ? 1e-6 : (magnitude + 1.0) * 1e-6;
  if (x == 0.0 || magnitude <= nearZero) return -1;
  // Below 10^-4 the logarithm plus 4 turns negative and the formula no longer holds, so these
  // values leave here. Small negative values share -1 with zero.
  if (magnitude < 1e-4) return x > 0 ? 1 : -1;
  if (magnitude > 1e11) return x > 0 ? 272 : -272;
  const double a = (std::log10(magnitude) + 4.0) * 18.0;
  const int32_t i = static_cast<int32_t>(a);
  // A value exactly on a step belongs to the bucket below it: 10 gives a = 90 and index 91, and
  // 1e11 gives 270 and index 271. The i > 0 test keeps 10^-4 itself, where a is 0, in bucket 2.
  const int32_t c = (i > 0 && a == static_cast<double>(i)) ? 1 : 0;
  return x > 0 ? i - c + 2 : -(i - c) - 2;
}

uint64_t attributeStringHash(std::string_view text) { return TVQ::StringHash()(text); }

// --- Attributes ------------------------------------------------------------------

namespace {
constexpr size_t kIndexReserve = 16;
}  // namespace

Attributes::Attributes(const Attributes& other)
    : bools_(other.bools_),
      doubles_(other.doubles_),
      int64s_(other.int64s_),
      uint64s_(other.uint64s_),
      strings_(other.strings_),
      byteEstimate_(other.byteEstimate_),
      cachedHash_(other.cachedHash_) {
  // Copying keyIndex_ like the other members would leave views into other's nodes.
  rebuildIndexFrom(other);
}

Attributes& Attributes::operator=(const Attributes& other) {
  // Needed for more than speed: rebuildIndexFrom clears keyIndex_ before it reads other's, so a
  // self-assignment would lose the index.
  if (this == &other) return *this;
  bools_ = other.bools_;
  doubles_ = other.doubles_;
  int64s_ = other.int64s_;
  uint64s_ = other.uint64s_;
  strings_ = other.strings_;
  byteEstimate_ = other.byteEstimate_;
  cachedHash_ = other.cachedHash_;
  rebuildIndexFrom(other);
  return *this;
}

// Expects this object's maps to equal other's already. Entries are taken in other's order with
// their hashes, so the result is sorted without hashing or sorting again; only the views change,
// each looked up in the map its type names.
void Attributes::rebuildIndexFrom(const Attributes& other) {
  keyIndex_.clear();
  keyIndex_.reserve(other.keyIndex_.size());
  const auto keyIn = [](const auto& map, std::string_view key) -> std::string_view {
    const auto found = map.find(key);
    return found != map.end() ? std::string_view(found->first) : std::string_view();
  };
  for (const IndexEntry& entry : other.keyIndex_) {
    std::string_view own;
    switch (entry.type) {
      case kAttributeString:
        own = keyIn(strings_, entry.key);
        break;
      case kAttributeBool:
        own = keyIn(bools_, entry.key);
        break;
      case kAttributeDouble:
        own = keyIn(doubles_, entry.key);
        break;
      case kAttributeInt64:
        own = keyIn(int64s_, entry.key);
        break;
      case kAttributeUint64:
        own = keyIn(uint64s_, entry.key);
        break;
    }
    keyIndex_.push_back({entry.hash, own, entry.type});
  }
}

// Binary search by hash, then a walk over the entries that share it, comparing full keys. insertAt
// is set even when the key is found; it is the first entry whose hash is not smaller, so an insert
// there keeps the order.
std::vector<Attributes::IndexEntry>::iterator Attributes::findIndex(
    std::string_view key, size_t hash, std::vector<IndexEntry>::iterator* insertAt) {
  auto it = std::lower_bound(keyIndex_.begin(), keyIndex_.end(), hash,
                             [](const IndexEntry& entry, size_t h) { return entry.hash < h; });
  if (insertAt != nullptr) *insertAt = it;
  for (; it != keyIndex_.end() && it->hash == hash; ++it)
    if (it->key == key) return it;
  return keyIndex_.end();
}

// Drops the node from one typed map and leaves keyIndex_ alone. A view of that key dangles
// afterwards, so the caller must repoint or erase its index entry.
void Attributes::eraseTyped(AttributeType type, std::string_view key) {
  const auto eraseFrom = [&](auto& map) {
    if (const auto it = map.find(key); it != map.end()) map.erase(it);
  };
  switch (type) {
    case kAttributeString:
      eraseFrom(strings_);
      break;
    case kAttributeBool:
      eraseFrom(bools_);
      break;
    case kAttributeDouble:
      eraseFrom(doubles_);
      break;
    case kAttributeInt64:
      eraseFrom(int64s_);
      break;
    case kAttributeUint64:
      eraseFrom(uint64s_);
      break;
  }
}

// Three cases: the key is indexed under the same type, under another type, or not at all. width is
// what the value adds to the byte estimate beside the key's length: setting "k" to true adds 1 +
// 1, and then to the int64 5 adds 1 + 8, so the estimate is 11.
template <class Map, class V>
void Attributes::set(Map& map, AttributeType type, const char* key, size_t length, V value,
                     size_t width) {
  const std::string_view name = key != nullptr ? std::string_view(key, length) : std::string_view();
  // Never reduced, also when a key is replaced: it sizes batches.
  byteEstimate_ += name.size() + width;
  cachedHash_ = 0;
  // This hash only orders the index; hash() uses attributeStringHash, so the two are not
  // interchangeable.
  const size_t hash = std::hash<std::string_view>()(name);
  std::vector<IndexEntry>::iterator insertAt;
  const auto indexed = findIndex(name, hash, &insertAt);
  if (indexed != keyIndex_.end()) {
    if (indexed->type == type) {
      // The same key and type: the stored value is replaced in place.
      if (const auto found = map.find(name); found != map.end()) {
        found->second = std::move(value);
        return;
      }
      const auto stored = map.insert_or_assign(std::string(name), std::move(value)).first;
      indexed->key = stored->first;
      return;
    }
    // Copied first: `name` may view the very key being erased.
    std::string kept(name);
    // Changes only the maps, so indexed stays valid. Its entry can be reused in place because the
    // key's hash, and with it the sort position, is the same.
    eraseTyped(indexed->type, kept);
    const auto stored = map.insert_or_assign(std::move(kept), std::move(value)).first;
    indexed->key = stored->first;
    indexed->type = type;
    return;
  }
  // A key the index does not name may still sit in the uint64 map, which
  // clear keeps unless asked: like any stored key it is replaced.
  const auto stored = map.insert_or_assign(std::string(name), std::move(value)).first;
  if (keyIndex_.empty()) {
    // Room for a typical set at once, instead of growing one key at a time.
    keyIndex_.reserve(kIndexReserve);
    // The reserve above may invalidate insertAt; in an empty index the position does not matter,
    // so push_back serves.
    keyIndex_.push_back({hash, stored->first, type});
    return;
  }
  // Only a map has changed since findIndex, so insertAt still marks the right place.
  keyIndex_.insert(insertAt, {hash, stored->first, type});
}

void Attributes::setBool(const char* key, size_t length, bool value) {
  set(bools_, kAttributeBool, key, length, value, 1);
}
// Stored among the int64 values but counted as 4 bytes, so only the byte estimate tells it from
// setInt64.
void Attributes::setInt32(const char* key, size_t length, int32_t value) {
  set(int64s_, kAttributeInt64, key, length, static_cast<int64_t>(value), 4);
}
void Attributes::setInt64(const char* key, size_t length, int64_t value) {
  set(int64s_, kAttributeInt64, key, length, value, 8);
}
void Attributes::setUint64(const char* key, size_t length, uint64_t value) {
  set(uint64s_, kAttributeUint64, key, length, value, 8);
}
void Attributes::setDouble(const char* key, size_t length, double value) {
  set(doubles_, kAttributeDouble, key, length, value, 8);
}
// The text is copied before set touches the maps, so value may view a string this object already
// holds.
void Attributes::setString(const char* key, size_t length, std::string_view value) {
  set(strings_, kAttributeString, key, length, std::string(value), value.size());
}

// An absent key is no error. The byte estimate stays as it was, just as when a key is replaced.
void Attributes::removeKey(std::string_view key) {
  cachedHash_ = 0;
  const auto indexed = findIndex(key, std::hash<std::string_view>()(key), nullptr);
  if (indexed == keyIndex_.end()) return;
  // The index's view dies with the node: erase by a copy of the key.
  const std::string name(key);
  // Read out before the erase, after which indexed no longer refers to this entry.
  const AttributeType type = indexed->type;
  keyIndex_.erase(indexed);
  eraseTyped(type, name);
}

void Attributes::clear() {
  keyIndex_.clear();
  bools_.clear();
  doubles_.clear();
  int64s_.clear();
  strings_.clear();
  if (isLoadedFlagOn(FFlag::ZVTTelemetryAttributesClearAllFields)) {
    uint64s_.clear();
    byteEstimate_ = 0;
  }
  cachedHash_ = 0;
}

// Each field goes through the setters, so the later write wins: a bool "x" followed by an int64
// "x" leaves the key in the int64 map only.
void Attributes::assignFromFields(const IFieldsContainer& fields) {
  Memory::CategoryScope category(attributesCategory());
  clear();
  for (const auto& [key, value] : fields.getBoolFields()) setBool(key.data(), key.size(), value);
  for (const auto& [key, value] : fields.getInt64Fields()) setInt64(key.data(), key.size(), value);
  for (const auto& [key, value] : fields.getUInt64Fields())
    setUint64(key.data(), key.size(), value);
  for (const auto& [key, value] : fields.getDoubleFields())
    setDouble(key.data(), key.size(), value);
  for (const auto& [key, value] : fields.getStringFields())
    setString(key.data(), key.size(), value);
  // Map "M" with key "K1" becomes "M/K1". The joined name lives for one call of apply, which is
  // enough because the setters copy the key.
  const auto eachMapEntry = [](const auto& maps, auto&& apply) {
    for (const auto& [map, entries] : maps)
      for (const auto& [key, value] : entries) {
        const std::string name = map + "/" + key;
        apply(name, value);
      }
  };
  eachMapEntry(fields.getInt64MapFields(),
               [&](const std::string& k, int64_t v) { setInt64(k.data(), k.size(), v); });
  eachMapEntry(fields.getUInt64MapFields(),
               [&](const std::string& k, uint64_t v) { setUint64(k.data(), k.size(), v); });
  eachMapEntry(fields.getDoubleMapFields(),
               [&](const std::string& k, double v) { setDouble(k.data(), k.size(), v); });
  eachMapEntry(fields.getStringMapFields(), [&](const std::string& k, const std::string& v) {
    setString(k.data(), k.size(), v);
  });
  eachMapEntry(fields.getBoolMapFields(),
               [&](const std::string& k, bool v) { setBool(k.data(), k.size(), v); });
}

// Zero in the cache means not computed, so a set whose hash is 0, such as an empty one, is worked
// out again on each call. The maps iterate in key order, so the order in which keys were set has
// no effect.
uint64_t Attributes::hash() const {
  if (cachedHash_ != 0) return cachedHash_;
  // Computed aside and stored once, so a reader never sees a partial value.
  uint64_t h = 0;
  for (const auto& [key, value] : bools_) {
    h = TVQ::hashCombine(h, attributeStringHash(key));
    h = TVQ::hashCombine(h, value ? 1 : 0);
  }
  for (const auto& [key, value] : doubles_) {
    h = TVQ::hashCombine(h, attributeStringHash(key));
    // 0.0 and -0.0 compare equal but differ in their bits; without this, operator== would reject
    // equal sets at its hash test.
    h = TVQ::hashCombine(h, value == 0.0 ? 0 : std::bit_cast<uint64_t>(value));
  }
  for (const auto& [key, value] : int64s_) {
    h = TVQ::hashCombine(h, attributeStringHash(key));
    h = TVQ::hashCombine(h, static_cast<uint64_t>(value));
  }
  for (const auto& [key, value] : strings_) {
    h = TVQ::hashCombine(h, attributeStringHash(key));
    h = TVQ::hashCombine(h, attributeStringHash(value));
  }
  cachedHash_ = h;
  return h;
}

// The hashes reject quickly, but the maps decide, since different sets can share a hash. uint64s_
// matters here because the hash leaves it out. A NaN value makes a set unequal even to itself.
bool operator==(const Attributes& a, const Attributes& b) {
  return a.hash() == b.hash() && a.bools_ == b.bools_ && a.doubles_ == b.doubles_ &&
         a.int64s_ == b.int64s_ && a.uint64s_ == b.uint64s_ && a.strings_ == b.strings_;
}

// --- V2 events -------------------------------------------------------------------

V2EventBase::V2EventBase(V2MetricKind kind, std::string_view name, const Attributes& attributes,
                         double sampleRate, uint64_t ownSize)
    : kind_(kind),
      sampleRate_(sampleRate),
      name_(name),
      nameHash_(TVQ::StringHash()(name)),
      attributes_(attributes),
      sizeEstimate_(name.size() + attributes.byteEstimate() + ownSize),
      rolloutFlagsTimestamp_(FLog::getRolloutFlagsTimestamp()) {}

// The size estimate and the rollout flags timestamp are left out, so events built at different
// times can still be equal.
bool V2EventBase::baseEquals(const V2EventBase& other) const {
  return kind_ == other.kind_ && name_ == other.name_ && attributes_ == other.attributes_ &&
         sampleRate_ == other.sampleRate_;
}

// The 8 is the counter's own share of the size estimate: name "c" with attribute "a" set to "b"
// gives 1 + 2 + 8 = 11.
V2CounterEvent::V2CounterEvent(std::string_view name, const Attributes& attributes, double value,
                               double sampleRate)
    : V2EventBase(kV2Counter, name, attributes, sampleRate, 8), total_(value) {}

V2CounterEvent::V2CounterEvent(std::string_view name, const Attributes& attributes)
    : V2CounterEvent(name, attributes, 0.0, 1.0) {}

// Name, attributes and sample rate are not compared, so the caller must pair events that belong
// together. A refused merge changes nothing.
bool V2CounterEvent::merge(const std::shared_ptr<V2EventBase>& other) {
  // Another kind's value means something else.
  if (other == nullptr || other->getKind() != kV2Counter) return false;
  total_ += other->getValue();
  return true;
}

std::shared_ptr<V2EventBase> V2CounterEvent::createEmpty(std::string_view name,
                                                         const Attributes& attributes) const {
  return std::make_shared<V2CounterEvent>(name, attributes);
}

bool V2CounterEvent::equals(const V2EventBase& other) const {
  return baseEquals(other) && total_ == other.getValue();
}

V2HistogramEvent::V2HistogramEvent(std::string_view name, const Attributes& attributes,
                                   double value, double sampleRate)
    : V2EventBase(kV2Histogram, name, attributes, sampleRate, 12 + 8),
      sum_(value),
      count_(1),
      buckets_{{histogramBucketIndex(value), 1}} {}

V2HistogramEvent::V2HistogramEvent(std::string_view name, const Attributes& attributes,
                                   double value)
    : V2HistogramEvent(name, attributes, value, 1.0) {}

// denseCounts must point to kDenseCount elements. Only non-zero ones get a bucket, and count_
// becomes their total. The sum is passed in because buckets keep ranges, not the values
// themselves.
V2HistogramEvent::V2HistogramEvent(std::string_view name, const Attributes& attributes, double sum,
                                   const int32_t* denseCounts, double sampleRate)
    : V2EventBase(kV2Histogram, name, attributes, sampleRate, 12), sum_(sum) {
  for (int i = 0; i < kDenseCount; ++i) {
    if (denseCounts[i] == 0) continue;
    // Element 0 is bucket -272 and element 544 is bucket 272; element 345 becomes 73, the bucket
    // of 1.0.
    buckets_.emplace(i - 272, denseCounts[i]);
    count_ += denseCounts[i];
    sizeEstimate_ += 8;
  }
}

V2HistogramEvent::V2HistogramEvent(std::string_view name, const Attributes& attributes, double sum,
                                   const int32_t* denseCounts)
    : V2HistogramEvent(name, attributes, sum, denseCounts, 1.0) {}

V2HistogramEvent::V2HistogramEvent(std::string_view name, const Attributes& attributes)
    : V2EventBase(kV2Histogram, name, attributes, 1.0, 12) {}

bool V2HistogramEvent::merge(const std::shared_ptr<V2EventBase>& other) {
  if (other == nullptr || other->getKind() != kV2Histogram) return false;
  // The cast rests on the kind test above: among these classes only V2HistogramEvent passes
  // kV2Histogram to the base.
  const auto& histogram = static_cast<const V2HistogramEvent&>(*other);
  sum_ += histogram.sum_;
  count_ += histogram.count_;
  for (const auto& [index, n] : histogram.buckets_) {
    // try_emplace leaves an existing count alone, and inserted tells whether the estimate must
    // grow. Merging {91: 1} into {73: 1} adds a bucket and 8; merging {73: 1} would only raise the
    // count to 2.
    auto [it, inserted] = buckets_.try_emplace(index, 0);
    if (inserted) sizeEstimate_ += 8;
    it->second += n;
  }
  return true;
}

std::shared_ptr<V2EventBase> V2HistogramEvent::createEmpty(std::string_view name,
                                                           const Attributes& attributes) const {
  return std::make_shared<V2HistogramEvent>(name, attributes);
}

bool V2HistogramEvent::equals(const V2EventBase& other) const {
  // baseEquals compares the kinds first.
  if (!baseEquals(other)) return false;
  const auto& histogram = static_cast<const V2HistogramEvent&>(other);
  if (count_ != histogram.count_ || sum_ != histogram.sum_ ||
      buckets_.size() != histogram.buckets_.size())
    return false;
  // unordered_map has no fixed order, so each bucket is looked up. As the sizes are equal, finding
  // all of ours in the other also proves it has no extra one.
  for (const auto& [index, n] : buckets_) {
    const auto it = histogram.buckets_.find(index);
    if (it == histogram.buckets_.end() || it->second != n) return false;
  }
  return true;
}

}  // namespace ZVT::Telemetry
