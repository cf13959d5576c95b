/*
 * Collects the fields of one telemetry point, sends them as an event, and separately renders a
 * field table as one line of InfluxDB-style text. Fields live in a small open-addressing hash
 * table that starts with inline buckets and moves to the heap as it grows. An accepted addPoint
 * writes formatted text to that table and the plain value to the mirror container; reporting drops
 * the text and sends the mirror. The line writer takes a finished table instead, and adds tags and
 * fields from process-wide state and the context information around it.
 */
#include "analytics/influx_points.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "analytics/context_info_mismatch.h"
#include "analytics/influx_line_text.h"
#include "analytics/influx_points_text.h"
#include "analytics/static_analytics_attributes.h"
#include "analytics/telemetry_information.h"
#include "analytics/telemetry_test_gate.h"
#include "base/data/build_info.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/context_info.h"
#include "base/runtime/date_time.h"
#include "base/runtime/global_state.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/time.h"

// The two AnalyticsPoints switches are read below only after areFlagsLoaded() has said yes; until
// then both count as off.
ZVT_DFLOG(InfluxTrace, 0, 6)
ZVT_DFFLAG(AnalyticsPointsReportDebugInfo, false)
ZVT_DFFLAG(AnalyticsPointsDisallowNans, false)
ZVT_DFSTRING(PerfFilterPlaceId, "")
ZVT_DFSTRING(PerfFilterPlatform, "")
ZVT_DFSTRING(PerfFilterAppVersion, "")
ZVT_DFSTRING(PerfFilterOS, "")
ZVT_DFSTRING(PerfFilterLocation, "")
ZVT_DFSTRING(PerfFilterDevice, "")
ZVT_DFSTRING(AnalyticPointsDualWriteWhiteList, "")
ZVT_DFSTRING(HttpInfluxDatabase, "prod")

namespace ZVT::Analytics::InfluxDb {

// --- FieldMap ----------------------------------------------------------------------

FieldMap::FieldMap() noexcept : sizeWord_(1), deleted_(0) {
  // sizeWord_ packs two things: its lowest bit is set while the buckets are inline, and each entry
  // adds 2. An empty inline table reads 1, one with three entries 7. Only one of inline_ and heap_
  // is alive at a time, so the inline buckets are constructed and destroyed by hand.
  for (value_type& bucket : inline_) new (&bucket) value_type();
}

// Bucket by bucket: the copy keeps the original's order exactly.
FieldMap::FieldMap(const FieldMap& other) : FieldMap() {
  if (!other.isInline()) {
    // Allocated before the inline buckets are destroyed. If this throws, the destructor still
    // runs, because the delegated constructor has finished, and it must find live inline buckets.
    auto* table = new value_type[other.heap_.count];
    for (value_type& bucket : inline_) bucket.~value_type();
    heap_ = {table, other.heap_.count};
    // Has to be cleared before the copy loop: buckets() must give the new table, and a string copy
    // that throws must leave the destructor a heap table to delete.
    sizeWord_ = 0;
  }
  const uint32_t count = other.bucketCount();
  value_type* to = buckets();
  const value_type* from = other.buckets();
  for (uint32_t i = 0; i < count; ++i) to[i] = from[i];
  sizeWord_ = other.sizeWord_;
  deleted_ = other.deleted_;
}

FieldMap::FieldMap(FieldMap&& other) noexcept : FieldMap() { moveFrom(std::move(other)); }

FieldMap& FieldMap::operator=(const FieldMap& other) {
  if (this != &other) {
    // The copy is made before anything is cleared, so a failed allocation leaves this table as it
    // was.
    FieldMap copy(other);
    clear();
    moveFrom(std::move(copy));
  }
  return *this;
}

FieldMap& FieldMap::operator=(FieldMap&& other) noexcept {
  if (this != &other) {
    // Gives moveFrom the empty inline table it expects. On a self-move this would wipe the source,
    // hence the test above.
    clear();
    moveFrom(std::move(other));
  }
  return *this;
}

FieldMap::~FieldMap() { destroyBuckets(); }

void FieldMap::destroyBuckets() noexcept {
  // Leaves no live bucket behind. Unless the object itself is ending, the caller must construct
  // the inline buckets again, as clear() does.
  if (isInline()) {
    for (value_type& bucket : inline_) bucket.~value_type();
  } else {
    delete[] heap_.buckets;
  }
}

void FieldMap::clear() noexcept {
  destroyBuckets();
  sizeWord_ = 1;
  deleted_ = 0;
  for (value_type& bucket : inline_) new (&bucket) value_type();
}

// Expects an empty inline table.
void FieldMap::moveFrom(FieldMap&& other) noexcept {
  if (other.isInline()) {
    for (uint32_t i = 0; i < kInlineBuckets; ++i) inline_[i] = std::move(other.inline_[i]);
    sizeWord_ = other.sizeWord_;
    deleted_ = other.deleted_;
    // A moved-from string has an unspecified value, and a leftover key would still look like an
    // entry, so the source is built afresh.
    other.clear();
    return;
  }
  for (value_type& bucket : inline_) bucket.~value_type();
  heap_ = other.heap_;
  sizeWord_ = other.sizeWord_;
  deleted_ = other.deleted_;
  // The heap table has changed owner. The source goes back to an empty inline table; otherwise
  // both destructors would delete the same array.
  other.sizeWord_ = 1;
  other.deleted_ = 0;
  for (value_type& bucket : other.inline_) new (&bucket) value_type();
}

// Returns the bucket that holds the key, or the free bucket that ended the search; the caller
// tells them apart by whether the key there is empty. If slot is given, it receives the place to
// write to: the match, else the first deleted bucket passed, else the free one.
uint32_t FieldMap::probe(std::string_view key, uint64_t hash, uint32_t* slot) const {
  const value_type* table = buckets();
  const uint32_t mask = bucketCount() - 1;
  // The mask works because the bucket count is a power of two. With 8 buckets and a hash ending in
  // 6, the steps of 1, 2, 3 and so on visit 6, 7, 1, 4, 0, 5, 3, 2.
  uint32_t index = static_cast<uint32_t>(hash) & mask;
  uint32_t firstDeleted = UINT32_MAX;
  for (uint32_t k = 1;; ++k) {
    const std::string& at = table[index].first;
    if (at.empty()) {
      if (slot != nullptr) *slot = firstDeleted != UINT32_MAX ? firstDeleted : index;
      return index;
    }
    // A deleted bucket, marked by the key "_", does not end the search: the key may have been
    // placed beyond it while it was still in use.
    if (at.size() == 1 && at[0] == '_') {
      if (firstDeleted == UINT32_MAX) firstDeleted = index;
    } else if (at.size() == key.size() && at.back() == key.back() && at == key) {
      if (slot != nullptr) *slot = index;
      return index;
    }
    // The table always keeps a free bucket (see tryEmplace), and triangular
    // steps over a power of two visit every bucket, so this ends.
    index = (index + k) & mask;
  }
}

FieldMap::iterator FieldMap::find(std::string_view key) {
  // The empty key and "_" mark free and deleted buckets. Searching for them would match a bucket
  // that holds no entry.
  if (key.empty() || (key.size() == 1 && key[0] == '_')) return end();
  if (isInline()) {
    // Eight buckets are compared sooner than the key is hashed (the hash
    // takes a dependent step per byte); the answer is the same.
    // Keys of one point often share a prefix: the last byte tells them
    // apart before the comparison of the whole.
    const size_t size = key.size();
    // The test at the top rules out an empty key, so size - 1 is a valid index.
    const char last = key[size - 1];
    for (uint32_t i = 0; i < kInlineBuckets; ++i) {
      const std::string& at = inline_[i].first;
      if (at.size() == size && at[size - 1] == last &&
          std::char_traits<char>::compare(at.data(), key.data(), size - 1) == 0)
        return iterator(inline_ + i, inline_ + kInlineBuckets);
    }
    return end();
  }
  const uint32_t index = probe(key, TVQ::StringHash()(key), nullptr);
  value_type* table = buckets();
  // An empty key in the returned bucket means that the search ran out without a match.
  if (table[index].first.empty()) return end();
  return iterator(table + index, table + bucketCount());
}

FieldMap::const_iterator FieldMap::find(std::string_view key) const {
  // The search changes nothing in the table, so casting const away here has no effect on it.
  return const_cast<FieldMap*>(this)->find(key);
}

void FieldMap::rebuild(uint32_t requested) {
  uint32_t count = kInlineBuckets;
  // Below 8 the table is inline; from 8 up it goes to the heap with at least 16 buckets, rounded
  // up to a power of two. So a request for 8 gives 16, and one for 32 gives 32.
  if (requested >= kInlineBuckets) {
    count = 16;
    while (count < requested) count <<= 1;
  }
  // Moving out leaves this object an empty inline table, the state the code below starts from. The
  // entries stay in old until they are placed again.
  FieldMap old(std::move(*this));
  if (count > kInlineBuckets) {
    auto* table = new value_type[count];
    for (value_type& bucket : inline_) bucket.~value_type();
    heap_ = {table, count};
    sizeWord_ = 0;
  }
  // The new table starts without deleted buckets, which is what a rebuild at the same size is for.
  deleted_ = 0;
  value_type* table = buckets();
  const uint32_t mask = bucketCount() - 1;
  for (value_type& entry : old) {
    uint32_t index = static_cast<uint32_t>(TVQ::StringHash()(entry.first)) & mask;
    // The keys in old are all different, so looking for a free bucket is enough and no keys are
    // compared.
    for (uint32_t k = 1; !table[index].first.empty(); ++k) index = (index + k) & mask;
    table[index] = std::move(entry);
    sizeWord_ += 2;
  }
}

// Inserts only if the key is absent; an existing entry keeps its value and comes back with false.
// For the two reserved keys the iterator is end() and must not be dereferenced. Key and value must
// not view text held in this table, since a rebuild moves its strings. Iterators and pointers from
// earlier calls do not survive a rebuild either.
std::pair<FieldMap::iterator, bool> FieldMap::tryEmplace(std::string_view key,
                                                         std::string_view value) {
  if (key.empty() || (key.size() == 1 && key[0] == '_')) return {end(), false};
  const uint64_t hash = TVQ::StringHash()(key);
  uint32_t slot = 0;
  uint32_t index = probe(key, hash, &slot);
  if (!buckets()[index].first.empty())
    return {iterator(buckets() + index, buckets() + bucketCount()), false};

  const uint32_t entries = static_cast<uint32_t>(size());
  const uint32_t count = bucketCount();
  // Grows once the new entry would fill three quarters of the buckets. With 8 buckets the sixth
  // entry triggers it (4 * 5 + 4 = 24 = 3 * 8) and moves the table to 16 on the heap; with 16
  // buckets it is the twelfth.
  if (4 * entries + 4 >= 3 * count) {
    rebuild(2 * count);
    // The rebuild has moved every entry, so the slot found earlier no longer applies.
    probe(key, hash, &slot);
  } else if (count / 8 >= count - entries - deleted_ - 1) {
    rebuild(count);
    probe(key, hash, &slot);
  }
  value_type* table = buckets();
  // Taking over a deleted bucket lowers their number; taking a free one does not.
  if (table[slot].first.size() == 1 && table[slot].first[0] == '_') --deleted_;
  table[slot].first.assign(key);
  table[slot].second.assign(value);
  sizeWord_ += 2;
  return {iterator(table + slot, table + bucketCount()), true};
}

// --- Points ------------------------------------------------------------------------

namespace {

// Field validation on: the mirror checks the names it is given.
constexpr int32_t kValidate = 1;

// Adapted points all share this configuration; reportToV2Adapter tells them apart by setting the
// measurement as the event's name.
const Telemetry::EventConfig<Telemetry::Points> kAdapterEvent{
    {"legacy_points_adapter", "default", nullptr}};

}  // namespace

// The sampling decision is made once, here, and a rate of -1 skips the draw. A point that is out
// takes no value through addPoint and is never sent. The mirror is tested for null at each use.
Points::Points(int sampleRate, int type)
    : type_(type),
      sampledIn_(sampleRate == -1 || InfluxDb::isSampledIn(sampleRate)),
      mirror_(Telemetry::ZorvatTelemetryFactory::createFieldsContainer()) {}

Points::~Points() = default;

// The gate of the addPoint overloads. It returns the emptied text to write into, or null if the
// point is sampled out, the key is invalid, or the key exists and replace is false; on null the
// caller must leave the mirror alone too. Without replace the first value wins: adding 1 and then
// 2 under one key keeps 1. The pointer holds only until the next insertion, which may rebuild the
// table.
std::string* Points::fieldSlot(const char* key, bool replace) {
  if (!sampledIn_) return nullptr;
  if (!isValidKeyName(key)) {
    // The sampling test comes first, so a point that is sampled out counts no rejected keys.
    if (countRejectedKeys_) ++rejectedKeyCount_;
    FLOG_FMT(DFLog::InfluxTrace, 3, "[DFLog::InfluxTrace] Rejected invalid key name: {}",
             key != nullptr ? key : "NULL");
    return nullptr;
  }
  // A valid key starts with a letter or digit, so it is never one of the table's reserved keys and
  // entry is never end().
  auto [entry, inserted] = fields_.tryEmplace(key, {});
  if (!inserted && !replace) return nullptr;
  entry->second.clear();
  return &entry->second;
}

void Points::addPoint(const char* key, const char* value) {
  // A null key ends here uncounted. The number and bool overloads pass it on to fieldSlot, which
  // treats it as a rejected name.
  if (key == nullptr) return;
  std::string* slot = fieldSlot(key, false);
  if (slot == nullptr) return;
  appendQuoted(*slot, value);
  // The mirror gets the text as given, without the quotes, escapes and length cut of the table's
  // copy. A null value is the empty text in both.
  if (mirror_) mirror_->addField(key, value != nullptr ? value : "", kValidate);
}

void Points::addPoint(const char* key, const std::string& value) {
  if (key == nullptr) return;
  std::string* slot = fieldSlot(key, false);
  if (slot == nullptr) return;
  appendQuoted(*slot, std::string_view(value));
  if (mirror_) mirror_->addField(key, std::string_view(value), kValidate);
}

void Points::addPoint(const char* key, const char* value, size_t length) {
  if (key == nullptr) return;
  std::string* slot = fieldSlot(key, false);
  if (slot == nullptr) return;
  // With a null value the length is ignored as well. A NUL inside the text ends the table's copy
  // but not the mirror's.
  const std::string_view text = value != nullptr ? std::string_view(value, length) : "";
  appendQuoted(*slot, text);
  if (mirror_) mirror_->addField(key, text, kValidate);
}

// Writes one value twice: format turns it into text for the table, and mirrorValue goes to the
// mirror with its type. The integer overloads widen theirs to int64_t or uint64_t, so the mirror
// sees two integer types whatever the caller used.
template <class Format, class MirrorValue>
void Points::addFormatted(const char* key, Format format, MirrorValue mirrorValue) {
  std::string* slot = fieldSlot(key, false);
  if (slot == nullptr) return;
  format(*slot);
  if (mirror_) mirror_->addField(key, mirrorValue, kValidate);
}

void Points::addPoint(const char* key, bool value) {
  addFormatted(
      key, [value](std::string& t) { formatBool(t, value); }, value);
}

void Points::addPoint(const char* key, double value) {
  // A NaN is dropped only with the flags loaded and the switch on; otherwise it is formatted like
  // other values. The note about it is kept only if debug information is switched on too.
  if (std::isnan(value) && Flag::areFlagsLoaded() && DFFlag::AnalyticsPointsDisallowNans.get()) {
    addDebugInfo(key, "NaN");
    return;
  }
  addFormatted(
      key, [value](std::string& t) { formatDouble(t, value); }, value);
}

void Points::addPoint(const char* key, int value) {
  addFormatted(
      key, [value](std::string& t) { formatInt(t, value); }, int64_t{value});
}

void Points::addPoint(const char* key, unsigned value) {
  addFormatted(
      key, [value](std::string& t) { formatUInt(t, value); }, uint64_t{value});
}

void Points::addPoint(const char* key, long value) {
  addFormatted(
      key, [value](std::string& t) { formatLong(t, value); }, int64_t{value});
}

void Points::addPoint(const char* key, unsigned long value) {
  addFormatted(
      key, [value](std::string& t) { formatULong(t, value); }, uint64_t{value});
}

void Points::addPoint(const char* key, long long value) {
  addFormatted(
      key, [value](std::string& t) { formatInt64(t, value); }, int64_t{value});
}

void Points::addPoint(const char* key, unsigned long long value) {
  addFormatted(
      key, [value](std::string& t) { formatUInt64(t, value); }, uint64_t{value});
}

// Reads "key=value" pairs separated by commas and stores each value unquoted, so a text value must
// bring its own quotes. For "a=1,b=,c=3" it stores a and c and skips the empty b. It ends when no
// '=' is left or nothing follows the last one.
void Points::addFromString(const std::string& text) {
  size_t position = 0;
  while (true) {
    const size_t equals = text.find('=', position);
    if (equals == std::string::npos || equals + 1 >= text.size()) return;
    const size_t comma = text.find(',', equals + 1);
    std::string key = text.substr(position, equals - position);
    std::string value = text.substr(
        equals + 1, comma == std::string::npos ? std::string::npos : comma - equals - 1);
    // The text comes from outside: a line break in it must not start a
    // line of its own when the fields are written.
    spaceControlBytes(key);
    spaceControlBytes(value);
    // An empty value would make the whole line unreadable for the server.
    if (!FieldMap::isPlaceholder(key) && !value.empty()) {
      fields_.tryEmplace(key, value);
      if (mirror_) mirror_->addField(key, std::string_view(value), kValidate);
    }
    if (comma == std::string::npos) return;
    position = comma + 1;
  }
}

void Points::addDebugInfo(const char* key, const char* value) {
  if (key == nullptr || value == nullptr || !Flag::areFlagsLoaded() ||
      !DFFlag::AnalyticsPointsReportDebugInfo.get())
    return;
  // Notes pile up in one string, such as "speed:NaN;load:NaN;", until a report takes them.
  debugText_.append(key).append(":").append(value).append(";");
}

void Points::setUserId(int64_t id) { userId_ = std::to_string(id); }

// Returns the formatted text, so a string added by addPoint comes with its quotes: an empty one
// reads as two quotes, a missing key as nothing. After a report the table is empty and every key
// is missing.
std::string Points::getField(const char* key) const {
  if (key == nullptr) return {};
  const auto entry = fields_.find(key);
  return entry != fields_.end() ? entry->second : std::string();
}

void Points::report(const std::string& measurement, int sampleRate, bool immediate) {
  reportToV2Adapter(measurement, sampleRate, immediate, true);
}

// Leaves out only the draw made at report time. A point sampled out in its constructor still stays
// unsent, and the rate is still handed to the event's throttling.
void Points::reportUnthrottled(const std::string& measurement, int sampleRate, bool immediate) {
  reportToV2Adapter(measurement, sampleRate, immediate, false);
}

void Points::reportToV2Adapter(const std::string& measurement, int sampleRate, bool immediate,
                               bool checkRate) {
  // A second draw, apart from the one in the constructor. The rate is an exclusive limit: at 100 a
  // sample value of 99 passes and 100 does not.
  const bool sampledOut = checkRate && getSampleValue() >= sampleRate;
  // What travels is the mirror; the formatted fields go now either way.
  { FieldMap dropped(std::move(fields_)); }
  // The notes go with this report alone: the event carries them, the point
  // starts afresh.
  std::string debugNotes;
  if (Flag::areFlagsLoaded() && DFFlag::AnalyticsPointsReportDebugInfo.get())
    debugNotes = std::exchange(debugText_, std::string());
  // By now the formatted fields and the notes are gone, whether or not the point is sent. Nothing
  // here empties the mirror, so its fields remain for a later report.
  if (!sampledIn_ || sampledOut || !ConnectionStatusMonitor::instance().isTelemetryAllowed() ||
      !mirror_)
    return;

  std::shared_ptr<Telemetry::IZorvatTelemetryEvent> event =
      Telemetry::ZorvatTelemetryFactory::create(kAdapterEvent);
  if (!event) {
    FLOG_FMT(DFLog::InfluxTrace, 5,
             "[DFLog::InfluxTrace] reportToV2Adapter: createZorvatTelemetryEvent returned null "
             "for {}",
             measurement);
    return;
  }
  event->setName(measurement);
  event->setThrottling(Telemetry::Points, sampleRate);
  event->addFields(*mirror_, kValidate);
  event->addField("RESERVED_ADAPTED_FROM", "legacy_points", kValidate);
  if (!debugNotes.empty()) event->addField("pointsdebug", std::string_view(debugNotes), kValidate);
  if (immediate) event->setSendType(1);
  event->send();
  FLOG_FMT(DFLog::InfluxTrace, 6, "[DFLog::InfluxTrace] reportToV2Adapter: sent {} via V2 adapter",
           measurement);
}

// --- Line writer -------------------------------------------------------------------

namespace {

// Context information keys.
constexpr uint32_t kContextPlaceId = 1;
constexpr uint32_t kContextUniverseId = 2;
constexpr uint32_t kContextDataCenterId = 3;
constexpr uint32_t kContextPlaySessionId = 6;
constexpr uint32_t kContextPlaceVersion = 8;
constexpr uint32_t kContextStreamingEnabled = 11;

std::string context(uint32_t key) { return ContextInfoManager::getContextInfo(key); }

// A field value taken from outside as it stands (a context value): no line
// break may pass into the line.
std::string spaced(std::string text) {
  spaceControlBytes(text);
  return text;
}

bool isControlByte(char c) {
  // Where char is signed, bytes from 0x80 up are negative, and without the cast they would count
  // as control bytes.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

void appendTag(std::string& line, const char* key, const std::string& value) {
  // Brings its own leading comma and escapes the value but not the key. It may be used only before
  // the space that ends the tags, because what follows that space is read as fields.
  line.append(",").append(key).append("=").append(escapeLineProtocol(value));
}

void appendPrintf(std::string& line, const char* format, double value) {
  char buffer[400];
  // snprintf returns the length it wanted, not the length it wrote, so the buffer has to hold
  // every result. The longest "%f" of a double takes 317 characters: a sign, 309 digits, the point
  // and 6 decimals. A wider format would need a larger buffer.
  const int n = std::snprintf(buffer, sizeof buffer, format, value);
  if (n > 0) line.append(buffer, static_cast<size_t>(n));
}

// The user id as a number: the argument, else the analytics user id; a
// negative one reads -1, none 0.
std::string lineUserId(const std::string& userId) {
  std::string u = !userId.empty() ? userId : getUserId();
  // Text that does not start with a number reads 0, "12ab" reads 12, and a number out of range is
  // held at the limit of long long.
  const long long value = std::strtoll(u.c_str(), nullptr, 10);
  if (value < 0) return "-1";
  return std::to_string(value);
}

}  // namespace

// Builds the line in the order the protocol demands: measurement, tags, one space, fields. A
// measurement that is not a valid key name gives an empty string, which the caller has to expect.
// The given table is only read.
std::string buildLineProtocol(const std::string& measurement, const FieldMap& fields,
                              const std::string& userId, int type, int sampleRate) {
  // The measurement is written unescaped, so it has to be a plain name.
  if (measurement.find('\0') != std::string::npos || !isValidKeyName(measurement.c_str()))
    return {};

  const bool flagsLoaded = Flag::areFlagsLoaded();
  // Some values exist both in the globals and in the context information. With contextOn, replace
  // writes the context value under the usual name, populate adds it under a name ending in
  // "_fromcontext", and check sets a bit in mismatch where the two differ. With contextOn off only
  // the global value is written. The blocks below repeat this pattern.
  const bool contextOn = isContextInfoTelemetryEnabled();
  const bool replace = useContextInfoToReplaceExistingTelemetryFields();
  const bool populate = useContextInfoToPopulateNewTelemetryFields();
  const bool check = checkContextInfoAgainstTelemetryGlobals();
  int mismatch = 0;

  std::string line;
  line.reserve(1024);
  if (flagsLoaded && isDebugPerfMode() && !getPerfPlaytestId().empty()) line.append("kestrum-");
  line.append(measurement).append(",");
  line.append(AnalyticsStaticAttributes::get()->staticTags());
  if (const std::string& domain = GlobalState::getBaseDomain(); !domain.empty())
    appendTag(line, "baseurl", domain);
  appendTag(line, "channel", GlobalState::getChannel());

  const std::string dataCenterId = std::to_string(getDataCenterId());
  if (contextOn) {
    std::string c;
    if (replace) {
      c = context(kContextDataCenterId);
      appendTag(line, "datacenterid", c);
    } else {
      appendTag(line, "datacenterid", dataCenterId);
    }
    if (populate) {
      // A value already fetched for replace is used again; only an empty one is asked for.
      if (c.empty()) c = context(kContextDataCenterId);
      appendTag(line, "datacenterid_fromcontext", c);
    }
    if (check && contextValueDiffers(c, kContextDataCenterId, dataCenterId))
      mismatch |= kMismatchDataCenterId;
  } else {
    appendTag(line, "datacenterid", dataCenterId);
  }

  // An unset partition gets no tag at all, so the marker value never appears as a real number; the
  // isolation tag follows the same rule.
  if (const int32_t partition = getServerPartitionId(); partition != kUnsetServerValue)
    appendTag(line, "serverpartitionid", std::to_string(partition));
  if (const int32_t isolation = getGameInstanceIsolationTag(); isolation != kUnsetServerValue)
    appendTag(line, "gameinstanceisolationtag", std::to_string(isolation));

  const std::string universeList = DFString::InfluxUniversalIDList.value();
  const std::string universeId = getUniverseId();
  if (contextOn) {
    std::string c;
    bool written = false;
    if (replace) {
      c = context(kContextUniverseId);
      // The universe is tagged only if it is on the configured list; with an empty list no line
      // carries this tag.
      if (!universeList.empty() && !c.empty() && isListed(c, universeList)) {
        appendTag(line, "selecteduniverseid", c);
        written = true;
      }
    }
    if (populate) {
      if (c.empty()) c = context(kContextUniverseId);
      // written is set only under replace, so with populate alone neither of the two tags appears.
      if (written) appendTag(line, "selecteduniverseid_fromcontext", c);
    }
    if (check && contextValueDiffers(c, kContextUniverseId, universeId))
      mismatch |= kMismatchUniverseId;
  } else if (!universeList.empty() && !universeId.empty() && isListed(universeId, universeList)) {
    appendTag(line, "selecteduniverseid", universeId);
  }

  // A type that is neither counter nor statistic is written as an event.
  line.append(type == kPointCounter     ? ",type=counter"
              : type == kPointStatistic ? ",type=statistic"
                                        : ",type=event");

  if (flagsLoaded && isPerfPlaytestIdTagEnabled()) {
    if (const std::string id = getPerfPlaytestId(); !id.empty()) appendTag(line, "playtestid", id);
    if (const std::string id = getPerfRunTeamCityId(); !id.empty())
      appendTag(line, "runteamcityid", id);
  }

  const std::string streaming = streamingEnabledName(getStreamingEnabledState());
  if (contextOn) {
    std::string c;
    if (replace) {
      c = context(kContextStreamingEnabled);
      appendTag(line, "streamingenabled", c);
    } else {
      appendTag(line, "streamingenabled", streaming);
    }
    if (populate) {
      if (c.empty()) c = context(kContextStreamingEnabled);
      appendTag(line, "streamingenabled_fromcontext", c);
    }
    if (check && contextValueDiffers(c, kContextStreamingEnabled, streaming))
      mismatch |= kMismatchStreamingEnabled;
  } else {
    appendTag(line, "streamingenabled", streaming);
  }

  // Held in a local because the loop over the point fields further down uses the same object.
  SubsystemHandle<TelemetryInformation> information = TelemetryInformation::get();
  for (const auto& [key, value] : information->getPointTags())
    if (key != "application") appendTag(line, key.c_str(), value);

  // This space ends the tags. The static fields follow it without a comma, so each later field has
  // to bring its own in front.
  line.append(" ");
  line.append(AnalyticsStaticAttributes::get()->staticFields());
  // Written only if the table has no such field, so the line does not name it twice; placeid below
  // is treated the same way.
  if (!fields.contains("location"))
    line.append(",location=").append(quoteStringValue(getLocation()));
  if (const std::string playSession = context(kContextPlaySessionId); !playSession.empty())
    line.append(",playSessionId=").append(quoteStringValue(playSession));
  // These values go in as they are, so they must already be in field form, with quotes or suffix.
  for (const auto& [key, value] : information->getPointFields())
    line.append(",").append(key).append("=").append(value);

  const std::string u = lineUserId(userId);

  if (!fields.contains("placeid")) {
    const std::string placeId = getPlaceId();
    if (contextOn) {
      std::string c;
      if (replace) {
        c = context(kContextPlaceId);
        // In the line protocol a trailing "i" marks an integer; a number without it is read as a
        // float.
        line.append(",placeid=").append(positiveIdOrZero(c)).append("i");
      } else {
        line.append(",placeid=").append(positiveIdOrZero(placeId)).append("i");
      }
      if (populate) {
        if (c.empty()) c = context(kContextPlaceId);
        line.append(",placeid_fromcontext=").append(positiveIdOrZero(c)).append("i");
      }
      if (check && contextValueDiffers(c, kContextPlaceId, placeId)) mismatch |= kMismatchPlaceId;
    } else {
      line.append(",placeid=").append(positiveIdOrZero(placeId)).append("i");
    }
  }

  const std::string placeVersion = getPlaceVersion();
  if (contextOn) {
    std::string c;
    if (replace) {
      c = context(kContextPlaceVersion);
      // An empty version is left out altogether, since a lone "i" is not a number and would spoil
      // the line.
      if (!c.empty()) line.append(",placeversion=").append(spaced(c)).append("i");
    } else if (!placeVersion.empty()) {
      line.append(",placeversion=").append(placeVersion).append("i");
    }
    if (populate) {
      if (c.empty()) c = context(kContextPlaceVersion);
      if (!c.empty()) line.append(",placeversion_fromcontext=").append(spaced(c)).append("i");
    }
    if (check && contextValueDiffers(c, kContextPlaceVersion, placeVersion))
      mismatch |= kMismatchPlaceVersion;
  } else if (!placeVersion.empty()) {
    line.append(",placeversion=").append(placeVersion).append("i");
  }

  if (flagsLoaded && !getPerfPlaytestId().empty()) line.append(",userid=").append(u).append("i");

  const std::string sessionId = getSessionId();
  // A session id of "abc" gives "0/abc_last.log". Without an id the field is left out, while
  // sessionid at the end of the line is written even when empty.
  if (!sessionId.empty())
    line.append(",logguid=").append(quoteStringValue("0/" + sessionId + "_last.log"));
  line.append(",sessionDuration=");
  appendPrintf(line, "%f", getSecondsSinceStart());
  line.append(",clientTimestamp=")
      .append(quoteStringValue(Time::toIso8601(Time::nowUnixMilliseconds())));
  // Address and port are written together or not at all. The port is quoted, which makes it a text
  // field.
  if (const std::string ip = getServerIp(); !ip.empty() && getServerPort() != -1) {
    line.append(",serverIp=").append(quoteStringValue(ip));
    line.append(",port=").append(quoteStringValue(std::to_string(getServerPort())));
  }
  // How many points this line stands for: a rate of 10000 gives 1.000000, one of 2500 gives
  // 4.000000.
  line.append(",mult=");
  appendPrintf(line, "%f", static_cast<double>(10000.0f / static_cast<float>(sampleRate)));

  // Keys and values as stored, but never a control byte: a table filled by
  // hand may hold one, and it would end the line.
  const size_t fieldsStart = line.size();
  for (const auto& [key, value] : fields) {
    line.append(",").append(key).append("=");
    const size_t valueStart = line.size();
    line.append(value);
    // Starts behind the "=", so the separators between fields stay. Commas inside quotes change
    // too: "a,b" is written as "a_b".
    for (size_t i = valueStart; i < line.size(); ++i)
      if (line[i] == ',') line[i] = '_';
  }
  std::string_view written(line);
  written.remove_prefix(fieldsStart);
  if (std::any_of(written.begin(), written.end(), isControlByte)) {
    // A copy is needed because written views line itself, which replace() changes. It is made only
    // when a control byte was found.
    std::string tail(written);
    spaceControlBytes(tail);
    line.replace(fieldsStart, std::string::npos, tail);
  }

  // Logged before the last two fields are added, so the trace shows neither engineversion nor
  // sessionid.
  FLOG_FMT(DFLog::InfluxTrace, 3, "[DFLog::InfluxTrace] Influx[{}]", line);

  line.append(",engineversion=").append(quoteStringValue(kProgramVersion));
  line.append(",sessionid=").append(quoteStringValue(sessionId));

  // Called with a mismatch of 0 as well, which is also what it gets when context information is
  // off.
  if (check) reportContextInfoMismatch(measurement, mismatch);
  return line;
}

}  // namespace ZVT::Analytics::InfluxDb
