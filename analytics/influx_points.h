// InfluxDB-style points: one point being built (a set of fields already
// formatted in line-protocol value syntax, a sample decision taken when the
// point is made, and a typed copy of every accepted field, the mirror, that
// travels to telemetry when the point is reported), the field table the
// point keeps, and the one writer of line-protocol text lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/flags/fast_flags.h"
#include "base/flags/telemetry_factory.h"

ZVT_DECLARE_DFLOG(InfluxTrace)
ZVT_DECLARE_DFFLAG(AnalyticsPointsReportDebugInfo)
ZVT_DECLARE_DFFLAG(AnalyticsPointsDisallowNans)
ZVT_DECLARE_DFSTRING(PerfFilterPlaceId)
ZVT_DECLARE_DFSTRING(PerfFilterPlatform)
ZVT_DECLARE_DFSTRING(PerfFilterAppVersion)
ZVT_DECLARE_DFSTRING(PerfFilterOS)
ZVT_DECLARE_DFSTRING(PerfFilterLocation)
ZVT_DECLARE_DFSTRING(PerfFilterDevice)
ZVT_DECLARE_DFSTRING(AnalyticPointsDualWriteWhiteList)
ZVT_DECLARE_DFSTRING(HttpInfluxDatabase)

namespace ZVT::Analytics::InfluxDb {

// Point kinds, the codes of the line writer's type tag.
inline constexpr int kPointEvent = 0;
inline constexpr int kPointStatistic = 4;
inline constexpr int kPointCounter = 5;

// Field key -> formatted value, one entry per key: an open-addressing table
// hashed with TVQ::StringHash and probed linearly with growing steps. Up to
// five entries live in eight inline buckets, without heap memory. The empty
// key marks a free bucket and "_" a deleted one, so neither can be stored.
// Iteration follows the bucket order (that of the hash, not of insertion),
// which is the order of the fields in every line written from the table.
class FieldMap {
 public:
  using value_type = std::pair<std::string, std::string>;

  template <bool Const>
  class Iterator {
   public:
    using Bucket = std::conditional_t<Const, const std::pair<std::string, std::string>,
                                      std::pair<std::string, std::string>>;
    using value_type = std::pair<std::string, std::string>;
    using difference_type = std::ptrdiff_t;
    using reference = Bucket&;
    using pointer = Bucket*;
    using iterator_category = std::forward_iterator_tag;

    Iterator() = default;
    Iterator(Bucket* at, Bucket* end) : at_(at), end_(end) { skipPlaceholderKeys(); }
    // iterator -> const_iterator
    template <bool C = Const, class = std::enable_if_t<C>>
    Iterator(const Iterator<false>& other) : at_(other.at_), end_(other.end_) {}

    reference operator*() const { return *at_; }
    pointer operator->() const { return at_; }
    Iterator& operator++() {
      ++at_;
      skipPlaceholderKeys();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

   private:
    template <bool>
    friend class Iterator;
    // Steps over free and deleted buckets.
    void skipPlaceholderKeys() {
      while (at_ != end_ && FieldMap::isPlaceholder(at_->first)) ++at_;
    }

    Bucket* at_ = nullptr;
    Bucket* end_ = nullptr;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  static constexpr uint32_t kInlineBuckets = 8;

  FieldMap() noexcept;
  FieldMap(const FieldMap& other);
  FieldMap(FieldMap&& other) noexcept;
  FieldMap& operator=(const FieldMap& other);
  FieldMap& operator=(FieldMap&& other) noexcept;
  ~FieldMap();

  size_t size() const { return sizeWord_ >> 1; }
  bool empty() const { return size() == 0; }
  uint32_t bucketCount() const { return isInline() ? kInlineBuckets : heap_.count; }
  bool isInline() const { return (sizeWord_ & 1u) != 0; }

  iterator begin() { return iterator(buckets(), buckets() + bucketCount()); }
  iterator end() { return iterator(buckets() + bucketCount(), buckets() + bucketCount()); }
  const_iterator begin() const { return const_iterator(buckets(), buckets() + bucketCount()); }
  const_iterator end() const {
    return const_iterator(buckets() + bucketCount(), buckets() + bucketCount());
  }

  // The entry of `key`, or end().
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }

  // Inserts `key` with `value` unless the key is present; never overwrites.
  // Returns the key's entry and whether it was inserted. The two marker
  // keys ("" and "_") are refused: end() and false.
  std::pair<iterator, bool> tryEmplace(std::string_view key, std::string_view value);

  // Back to the empty inline form.
  void clear() noexcept;

  // True for the keys that mark free ("") and deleted ("_") buckets.
  static bool isPlaceholder(const std::string& key) {
    return key.empty() || (key.size() == 1 && key[0] == '_');
  }

 private:
  struct HeapBuckets {
    value_type* buckets;
    uint32_t count;
  };

  value_type* buckets() { return isInline() ? inline_ : heap_.buckets; }
  const value_type* buckets() const { return isInline() ? inline_ : heap_.buckets; }
  // The bucket of `key`, or of the first free bucket of its probe; `slot`
  // gets the bucket to insert into (the first deleted one passed, else that
  // free one).
  uint32_t probe(std::string_view key, uint64_t hash, uint32_t* slot) const;
  // Rehashes into `requested` buckets (8 or more: the heap, a power of two
  // of at least 16; fewer: the inline buckets).
  void rebuild(uint32_t requested);
  void destroyBuckets() noexcept;
  void moveFrom(FieldMap&& other) noexcept;

  // Entry count << 1, bit 0 while the buckets are the inline ones.
  uint32_t sizeWord_;
  uint32_t deleted_;
  union {
    value_type inline_[kInlineBuckets];
    HeapBuckets heap_;
  };
};

class Points {
 public:
  // `sampleRate` per 10000; -1 is always sampled in. `type`: kPointEvent,
  // kPointStatistic or kPointCounter.
  Points(int sampleRate, int type);
  ~Points();
  Points(const Points&) = delete;
  Points& operator=(const Points&) = delete;

  // A field; an invalid key is logged (and counted while counting is on), a
  // key already present keeps its first value. Nothing is stored by a point
  // that was sampled out. Text values are quoted (see appendQuoted); the
  // mirror receives the text as given.
  void addPoint(const char* key, const char* value);
  void addPoint(const char* key, const std::string& value);
  void addPoint(const char* key, const char* value, size_t length);
  void addPoint(const char* key, bool value);
  // With the flags loaded and AnalyticsPointsDisallowNans on, a NaN becomes
  // the debug note key:NaN instead of a field.
  void addPoint(const char* key, double value);
  void addPoint(const char* key, int value);
  void addPoint(const char* key, unsigned value);
  void addPoint(const char* key, long value);
  void addPoint(const char* key, unsigned long value);
  void addPoint(const char* key, long long value);
  void addPoint(const char* key, unsigned long long value);

  // Pairs "key=value" separated by ',', stored unformatted and without the
  // key check or the sample decision. A pair without a value ends the text.
  // Control bytes in keys and values become spaces, so no pair can break a
  // line.
  void addFromString(const std::string& text);

  // "key:value;" appended to the debug notes, with the flags loaded and
  // AnalyticsPointsReportDebugInfo on.
  void addDebugInfo(const char* key, const char* value);

  void setUserId(int64_t id);
  const std::string& getUserId() const { return userId_; }

  // A copy of the stored value; empty when absent.
  std::string getField(const char* key) const;
  size_t size() const { return fields_.size(); }
  const FieldMap& getFieldMap() const { return fields_; }

  void setCountRejectedKeys(bool count) { countRejectedKeys_ = count; }
  bool getCountRejectedKeys() const { return countRejectedKeys_; }
  int32_t getRejectedKeyCount() const { return rejectedKeyCount_; }

  bool isSampledIn() const { return sampledIn_; }
  int getType() const { return type_; }
  const std::string& getDebugText() const { return debugText_; }
  // Null when the telemetry factory makes no fields containers.
  const std::shared_ptr<Telemetry::IFieldsContainer>& getMirror() const { return mirror_; }

  // Sends the mirror as a "legacy_points_adapter" event named `measurement`
  // (backend Points, throttled at `sampleRate`), unless the process is
  // sampled out of `sampleRate` or telemetry is not allowed; send type 1
  // when `immediate`. The point's fields are dropped either way. While the
  // debug notes are on, the notes taken so far (when there are any) travel
  // as the text field "pointsdebug" and the point's notes start empty.
  void report(const std::string& measurement, int sampleRate, bool immediate = false);
  // The same without the sample check of `sampleRate`.
  void reportUnthrottled(const std::string& measurement, int sampleRate, bool immediate = false);

 private:
  // The value slot of a new key, or null (sampled out, invalid key, key
  // present and `replace` false).
  std::string* fieldSlot(const char* key, bool replace);
  void addText(const char* key, std::string_view value, bool fromCString, const char* original);
  template <class Format, class MirrorValue>
  void addFormatted(const char* key, Format format, MirrorValue mirrorValue);
  void reportToV2Adapter(const std::string& measurement, int sampleRate, bool immediate,
                         bool checkRate);

  FieldMap fields_;
  std::string userId_;
  int32_t type_;
  bool sampledIn_;
  std::string debugText_;
  bool countRejectedKeys_ = false;
  int32_t rejectedKeyCount_ = 0;
  std::shared_ptr<Telemetry::IFieldsContainer> mirror_;
};

// One line-protocol line (no timestamp, no newline): the measurement, the
// static and global tags, the type tag, then the static and global fields,
// the ids, the session's fields and `fields` in the table's order. A
// measurement that is not a valid key name gives the empty text.
// `type`: kPointEvent, kPointStatistic or kPointCounter; `sampleRate` per
// 10000 gives the "mult" field.
std::string buildLineProtocol(const std::string& measurement, const FieldMap& fields,
                              const std::string& userId, int type, int sampleRate);

}  // namespace ZVT::Analytics::InfluxDb
