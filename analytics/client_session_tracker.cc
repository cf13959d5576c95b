/*
 * Turns named session metrics into text, keeps them in a replaceable storage, and turns that text
 * back into typed values or telemetry fields. A static table registers the keys with their default
 * texts. setValue formats a value and hands it to the current storage; getValue and reportGroup
 * fetch the text, and addToPoints passes it, parsed where needed, to the key's collector or
 * straight to the points. The registry holds the key indexes, the current storage and the feature
 * values. The last two are read and changed under a mutex each, the indexes without one, so
 * registration has to be finished before other threads look keys up.
 */
#include "analytics/client_session_tracker.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "analytics/client_session_metric_storage.h"
#include "analytics/influx_line_text.h"
#include "analytics/influx_points.h"
#include "base/flags/format.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/make_shared.h"

// Read by reportPerfControlV2Tunables; defined before the key table below so
// that its default text is in place before the first key registers.
ZVT_DFSTRING(PerformanceControlAggregatedTelemetryExcludedTunables, "")

namespace ZVT {

using Analytics::InfluxDb::Points;

namespace {

// Default texts by key name. registerKey adds to this table through the mutable reference, while
// getEmptySessionMetrics hands out the same object read-only, so a key registered later also shows
// up for holders of that pointer. Being a function-local static, it is ready at first use, even
// during static initialization.
std::shared_ptr<SessionMetricTexts>& emptySessionMetrics() {
  // Never destroyed: storages made from it may outlive static destructors.
  static auto* const texts =
      new std::shared_ptr<SessionMetricTexts>(std::make_shared<SessionMetricTexts>());
  return *texts;
}

// "%f" of a double: fixed notation with six decimals.
std::string fixedText(double value) {
  // The largest double has 309 digits before the point; with a sign, the point and six decimals
  // that makes 317 characters, so 400 hold every finite value. to_chars ignores the locale, so 1.5
  // becomes "1.500000" with a point everywhere.
  char buffer[400];
  const std::to_chars_result done =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  if (done.ec != std::errc()) return std::string();
  return std::string(buffer, done.ptr);
}

template <typename Integer>
std::string decimalText(Integer value) {
  // A 64-bit integer takes at most 20 characters, as in "-9223372036854775808" or
  // "18446744073709551615", so the conversion cannot run out of room and its error code is not
  // looked at.
  char buffer[24];
  const std::to_chars_result done = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, done.ptr);
}

// The leading signed decimal integer of a stored text, 0 when there is
// none; out of range clamps, as strtoll does. A text that is one number and
// nothing else, as the tracker writes them, is read without the C library's
// scan, to the same value.
long long leadingInteger(const std::string& text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result done = std::from_chars(text.data(), end, value);
  // The short way is taken only when the number used up the text. "12" returns here; "12,5" and
  // "+7" go on to strtoll, which gives 12 and 7, and so does a number out of range, which has to
  // be clamped.
  if (done.ec == std::errc() && done.ptr == end) return value;
  return std::strtoll(text.c_str(), nullptr, 10);
}

// The leading floating-point number of a stored text, 0 when there is none,
// as strtod reads it; a text that is one fixed-notation number and nothing
// else is read by from_chars, which rounds as strtod does.
double leadingDouble(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result done =
      std::from_chars(text.data(), end, value, std::chars_format::fixed);
  // "1.500000" returns here. "1e3" does not: the fixed format stops at the "e", so strtod reads it
  // as 1000.
  if (done.ec == std::errc() && done.ptr == end) return value;
  return std::strtod(text.c_str(), nullptr);
}

// The empty text passes, as it holds no character that is not allowed. Callers rule it out in a
// step of their own.
bool allOf(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

// A signed integer at the start of `token`; false when no digit starts it
// or it is out of range.
bool parseLeadingInt64(std::string_view token, long long& out) {
  // Characters after the number are ignored, so "12ab" gives 12. A leading blank or "+" makes the
  // read fail, and on failure `out` keeps the value it had.
  const std::from_chars_result done =
      std::from_chars(token.data(), token.data() + token.size(), out);
  return done.ec == std::errc();
}

// A double that uses up all of `token` (the empty token reads as 0), as
// strtod reads it.
bool parseWholeDouble(std::string_view token, double& out) {
  // The token is a view into a longer text and has no terminator of its own; the copy gives strtod
  // a zero byte to stop at.
  const std::string copy(token);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  // For the empty token both pointers are equal from the start, which is why it counts as read.
  // `out` is written even when the result is false.
  return end == copy.c_str() + copy.size();
}

// As parseWholeDouble, but rounded to float precision before it is widened: "0.1" comes out as
// about 0.10000000149, and a number too large for a float as infinity.
bool parseWholeFloat(std::string_view token, double& out) {
  const std::string copy(token);
  char* end = nullptr;
  out = std::strtof(copy.c_str(), &end);
  return end == copy.c_str() + copy.size();
}

// Whether `token` starts with a number strtod reads, and that number.
bool parseLeadingDouble(std::string_view token, double& out) {
  const std::string copy(token);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  // strtod leaves `end` at the start when it reads nothing. So "3.5x" gives 3.5 and true, while ""
  // and "x" give false.
  return end != copy.c_str();
}

// The strict reader for unsigned numbers: no sign, no suffix, not empty. 18446744073709551615 is
// accepted, one more is refused instead of wrapping round, and a refused text leaves `out` alone.
bool parseDigits(std::string_view digits, uint64_t& out) {
  if (digits.empty() || !allOf(digits, "0123456789")) return false;
  const std::from_chars_result done =
      std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return done.ec == std::errc() && done.ptr == digits.data() + digits.size();
}

// Comma-separated tokens of a collector's text.
class Tokens {
 public:
  // Only a view is kept, so the text has to outlive this object and the tokens taken from it.
  explicit Tokens(std::string_view text) : text_(text) {}

  // A comma at the very end leaves nothing to take: "a,b," holds two tokens. An empty token in the
  // middle counts, so "a,,b" holds three.
  bool remains() const { return pos_ < text_.size(); }
  // The token up to the next "," or the end; `followed` says whether a ","
  // and more text come after it.
  std::string_view take(bool* followed = nullptr) {
    // Taking past the end gives empty tokens and does not move. A collector that reads records of
    // a fixed length can therefore go on through a text that was cut short, and sees the missing
    // parts as empty.
    if (pos_ >= text_.size()) {
      if (followed != nullptr) *followed = false;
      return std::string_view();
    }
    const size_t comma = text_.find(',', pos_);
    const size_t end = comma == std::string_view::npos ? text_.size() : comma;
    const std::string_view token = text_.substr(pos_, end - pos_);
    pos_ = comma == std::string_view::npos ? text_.size() : comma + 1;
    // The position already stands behind the comma here. In "a,b" the token "a" is followed; in
    // "a," it is not, because no text comes after the comma.
    if (followed != nullptr) *followed = comma != std::string_view::npos && pos_ < text_.size();
    return token;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::string perfControlName(std::string_view name) {
  std::string field = "perfcontrol/";
  field.append(name);
  return field;
}

std::string trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kBlanks);
  // A text of blanks only has to return here, since substr throws when its start is npos.
  if (first == std::string_view::npos) return std::string();
  const size_t last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::shared_ptr<const SessionMetricTexts> getEmptySessionMetrics() { return emptySessionMetrics(); }

// --- The array container ---------------------------------------------------

ClientSessionArrayFieldContainer ClientSessionArrayFieldContainer::fromText(std::string_view text) {
  // "a,,b," gives "a", "" and "b". As the empty text is one element, an array without elements,
  // which toString writes as "", reads back with one empty element.
  ClientSessionArrayFieldContainer array;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) {
      // A trailing "," adds no empty last element; the empty text is one.
      if (pos < text.size() || text.empty()) array.values_.emplace_back(text.substr(pos));
      break;
    }
    array.values_.emplace_back(text.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return array;
}

// Numbers hold no comma and go in unchanged. Array integers carry no type letter, unlike the "i"
// and "u" that setMapValue appends in maps.
void ClientSessionArrayFieldContainer::add(int value) { values_.push_back(decimalText(value)); }
void ClientSessionArrayFieldContainer::add(unsigned value) {
  values_.push_back(decimalText(value));
}
void ClientSessionArrayFieldContainer::add(long value) { values_.push_back(decimalText(value)); }
void ClientSessionArrayFieldContainer::add(unsigned long value) {
  values_.push_back(decimalText(value));
}
void ClientSessionArrayFieldContainer::add(long long value) {
  values_.push_back(decimalText(value));
}
void ClientSessionArrayFieldContainer::add(unsigned long long value) {
  values_.push_back(decimalText(value));
}
void ClientSessionArrayFieldContainer::add(float value) { values_.push_back(fixedText(value)); }
void ClientSessionArrayFieldContainer::add(double value) { values_.push_back(fixedText(value)); }
// A comma inside an element would make fromText split it in two, so "a,b" is kept as "a_b".
void ClientSessionArrayFieldContainer::add(std::string_view value) {
  values_.push_back(ClientSessionTracker::sanitizeArrayText(value));
}

void ClientSessionArrayFieldContainer::addAll(const ClientSessionArrayFieldContainer& other) {
  values_.insert(values_.end(), other.values_.begin(), other.values_.end());
}

// The comma stands between elements only, while the map form also ends with one.
std::string ClientSessionArrayFieldContainer::toString() const {
  std::string text;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i != 0) text += ',';
    text += values_[i];
  }
  return text;
}

// --- The map container -----------------------------------------------------

ClientSessionMapFieldContainer::ClientSessionMapFieldContainer(const Points& points) {
  // Keys and values go in as the points hold them, without the replacement of separators that
  // setMapValue does.
  for (const auto& [key, value] : points.getFieldMap()) map_.emplace(key, value);
}

ClientSessionMapFieldContainer ClientSessionMapFieldContainer::fromText(std::string_view text) {
  ClientSessionMapFieldContainer map;
  // "a=1i,b=2u," gives the entries a and b. The comma is looked for only behind the "=", so a
  // comma before it becomes part of the key. When a key comes twice, emplace keeps the first
  // value.
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t equals = text.find('=', pos);
    // A piece without "=", or with nothing at all behind it, ends the reading and keeps what was
    // read so far: "a=1,b=" gives only a. An empty value before a comma, as in "a=,b=1", is
    // accepted.
    if (equals == std::string_view::npos || equals + 1 >= text.size()) break;
    const size_t comma = text.find(',', equals + 1);
    const size_t end = comma == std::string_view::npos ? text.size() : comma;
    map.map_.emplace(std::string(text.substr(pos, equals - pos)),
                     std::string(text.substr(equals + 1, end - equals - 1)));
    pos = comma == std::string_view::npos ? text.size() : comma + 1;
  }
  return map;
}

ClientSessionMapFieldContainer ClientSessionMapFieldContainer::fromFields(
    const std::shared_ptr<Telemetry::IFieldsContainer>& fields) {
  if (!fields) return ClientSessionMapFieldContainer();
  // The points serve only as a formatter here: each typed field is added to them, and the
  // constructor above takes over the resulting texts. The casts pick the 64-bit overloads
  // whichever built-in type int64_t stands for.
  Points points(-1, Analytics::InfluxDb::kPointEvent);
  for (const auto& [name, value] : fields->getInt64Fields())
    points.addPoint(name.c_str(), static_cast<long long>(value));
  for (const auto& [name, value] : fields->getUInt64Fields())
    points.addPoint(name.c_str(), static_cast<unsigned long long>(value));
  for (const auto& [name, value] : fields->getDoubleFields()) points.addPoint(name.c_str(), value);
  for (const auto& [name, value] : fields->getStringFields()) points.addPoint(name.c_str(), value);
  for (const auto& [name, value] : fields->getBoolFields()) points.addPoint(name.c_str(), value);
  return ClientSessionMapFieldContainer(points);
}

void ClientSessionMapFieldContainer::mergeMapValues(const ClientSessionMapFieldContainer& other,
                                                    bool overwrite) {
  // Merging {a=2, b=3} into {a=1} gives a=2 and b=3 with overwrite, and a=1 and b=3 without.
  // Entries found only in this map stay either way.
  for (const auto& [key, value] : other.map_) {
    if (overwrite)
      map_.insert_or_assign(key, value);
    else
      map_.emplace(key, value);
  }
}

// Each entry ends with a comma, the last one too: "a=1i,b=2u,". fromText stops once its position
// reaches the end, so no empty entry comes of it.
std::string ClientSessionMapFieldContainer::toString() const {
  std::string text;
  for (const auto& [key, value] : map_) {
    text += key;
    text += '=';
    text += value;
    text += ',';
  }
  return text;
}

namespace ClientSessionTracker {

// Both separators of the map form are replaced, so "a=b,c" becomes "a_b_c" and cannot be split
// into other entries by fromText.
std::string sanitizeMapText(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c == ',' || c == '=') c = '_';
  return result;
}

// Arrays are split at commas only, so "=" is left as it is.
std::string sanitizeArrayText(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c == ',') c = '_';
  return result;
}

namespace {

// The single way in for the setMapValue overloads. The key is cleaned here, the value is stored as
// it comes, so the caller must hand over a text without separators. Without overwrite an existing
// entry keeps its value.
void putMapText(ClientSessionMapFieldContainer& map, std::string_view key, std::string value,
                bool overwrite) {
  std::string name = sanitizeMapText(key);
  if (overwrite)
    map.getMap().insert_or_assign(std::move(name), std::move(value));
  else
    map.getMap().try_emplace(std::move(name), std::move(value));
}

// The key is looked up exactly as given. The pointer leads into the map, so it has to be used
// before the map is changed.
const std::string* findMapText(const ClientSessionMapFieldContainer& map, std::string_view key) {
  const auto found = map.getMap().find(std::string(key));
  return found == map.getMap().end() ? nullptr : &found->second;
}

}  // namespace

// The text itself carries the type, and the tryGet functions go by it: an int 5 is stored as "5i",
// an unsigned 5 as "5u", a double 5 as "5.000000", a bool as a bare word. With an overload for
// each built-in integer type, no call is ambiguous.
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, bool value,
                 bool overwrite) {
  putMapText(map, key, value ? "true" : "false", overwrite);
}
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, int value,
                 bool overwrite) {
  putMapText(map, key, decimalText(value) + "i", overwrite);
}
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, unsigned value,
                 bool overwrite) {
  putMapText(map, key, decimalText(value) + "u", overwrite);
}
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, long value,
                 bool overwrite) {
  putMapText(map, key, decimalText(value) + "i", overwrite);
}
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, unsigned long value,
                 bool overwrite) {
  putMapText(map, key, decimalText(value) + "u", overwrite);
}
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, long long value,
                 bool overwrite) {
  putMapText(map, key, decimalText(value) + "i", overwrite);
}
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key,
                 unsigned long long value, bool overwrite) {
  putMapText(map, key, decimalText(value) + "u", overwrite);
}
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, float value,
                 bool overwrite) {
  putMapText(map, key, fixedText(value), overwrite);
}
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, double value,
                 bool overwrite) {
  putMapText(map, key, fixedText(value), overwrite);
}
// Separators are replaced before the value goes through appendQuoted, so fromText cannot cut a
// string such as a,b apart. tryGetString knows a string by its two quotes.
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, std::string_view value,
                 bool overwrite) {
  std::string quoted;
  Analytics::InfluxDb::appendQuoted(quoted, sanitizeMapText(value));
  putMapText(map, key, std::move(quoted), overwrite);
}

// The key gets the same replacement as in putMapText, so the name used for setting also works for
// erasing.
void eraseMapValue(ClientSessionMapFieldContainer& map, std::string_view key) {
  map.getMap().erase(sanitizeMapText(key));
}

// The type letters are not among the allowed characters, so "5i" is refused here although strtod
// would read 5 from it; "inf" and "nan" are refused the same way. `out` changes only on success.
bool tryGetDouble(const ClientSessionMapFieldContainer& map, std::string_view key, double& out) {
  const std::string* text = findMapText(map, key);
  if (text == nullptr || !allOf(*text, "-0123456789.")) return false;
  double value = 0;
  // "", "-" and "." hold only allowed characters and are still no number.
  if (!parseLeadingDouble(*text, value)) return false;
  out = value;
  return true;
}

// Only a text ending in "u" is an unsigned value. "5i" fails at the letter, "-5u" at the digits,
// and a number beyond 64 bits in the conversion.
bool tryGetUInt64(const ClientSessionMapFieldContainer& map, std::string_view key, uint64_t& out) {
  const std::string* text = findMapText(map, key);
  if (text == nullptr || text->empty() || text->back() != 'u') return false;
  uint64_t value = 0;
  if (!parseDigits(std::string_view(*text).substr(0, text->size() - 1), value)) return false;
  out = value;
  return true;
}

// The counterpart for "i": "-5i" gives -5. A number beyond the signed range returns false and
// leaves `out` alone.
bool tryGetInt64(const ClientSessionMapFieldContainer& map, std::string_view key, int64_t& out) {
  const std::string* text = findMapText(map, key);
  if (text == nullptr || text->empty() || text->back() != 'i') return false;
  const std::string_view number = std::string_view(*text).substr(0, text->size() - 1);
  if (number.empty() || !allOf(number, "-0123456789")) return false;
  long long value = 0;
  if (!parseLeadingInt64(number, value)) return false;
  out = value;
  return true;
}

bool tryGetBool(const ClientSessionMapFieldContainer& map, std::string_view key, bool& out) {
  const std::string* text = findMapText(map, key);
  if (text == nullptr) return false;
  if (*text == "true") {
    out = true;
    return true;
  }
  if (*text == "false") {
    out = false;
    return true;
  }
  return false;
}

bool tryGetString(const ClientSessionMapFieldContainer& map, std::string_view key,
                  std::string& out) {
  const std::string* text = findMapText(map, key);
  // The length test comes first because a lone quote would otherwise match as both the opening and
  // the closing one.
  if (text == nullptr || text->size() < 2 || text->front() != '"' || text->back() != '"')
    return false;
  // Only the outer quotes are taken off; what stands between them is returned as stored.
  out = text->substr(1, text->size() - 2);
  return true;
}

// --- Stored texts ----------------------------------------------------------

std::string toStoredText(bool value) { return value ? "1" : "0"; }
std::string toStoredText(long long value) { return decimalText(value); }
// Six decimals are kept, so finer digits do not survive storing: 0.1234567 is read back as
// 0.123457.
std::string toStoredText(double value) { return fixedText(value); }
std::string toStoredText(const ClientSessionMapFieldContainer& value) { return value.toString(); }
std::string toStoredText(const ClientSessionArrayFieldContainer& value) { return value.toString(); }

// Flags are stored as "1" and "0", and any other non-zero number also reads as true. An empty text
// gives false, and so does the word "true", since it starts with no number.
template <>
bool fromStoredText<bool>(const std::string& text) {
  return leadingInteger(text) != 0;
}
template <>
long long fromStoredText<long long>(const std::string& text) {
  return leadingInteger(text);
}
template <>
double fromStoredText<double>(const std::string& text) {
  return leadingDouble(text);
}
template <>
std::string fromStoredText<std::string>(const std::string& text) {
  return text;
}
template <>
ClientSessionMapFieldContainer fromStoredText<ClientSessionMapFieldContainer>(
    const std::string& text) {
  return ClientSessionMapFieldContainer::fromText(text);
}
template <>
ClientSessionArrayFieldContainer fromStoredText<ClientSessionArrayFieldContainer>(
    const std::string& text) {
  return ClientSessionArrayFieldContainer::fromText(text);
}

// --- Keys --------------------------------------------------------------------

ClientSessionMetricKeyBase::ClientSessionMetricKeyBase(std::string name, std::string group,
                                                       std::string reportName, int32_t flags)
    : name(std::move(name)),
      group(std::move(group)),
      reportName(std::move(reportName)),
      flags_(flags) {}

ClientSessionMetricKeyBase::~ClientSessionMetricKeyBase() = default;

// Asking for the registry here makes sure it exists before the first key does.
template <typename T, bool R>
ClientSessionMetricKey<T, R>::ClientSessionMetricKey(std::string name, std::string group,
                                                     std::string reportName,
                                                     MetricCollector<T> collector, int32_t flags)
    : ClientSessionMetricKeyBase(std::move(name), std::move(group), std::move(reportName), flags),
      collector(collector) {
  (void)getMetricStorageRegistry();
}

namespace {

// These overloads let addToPoints make one call for every scalar type; overload resolution picks
// the addPoint that matches.
void addTyped(Points& points, const std::string& name, bool value) {
  points.addPoint(name.c_str(), value);
}
void addTyped(Points& points, const std::string& name, long long value) {
  points.addPoint(name.c_str(), value);
}
void addTyped(Points& points, const std::string& name, double value) {
  points.addPoint(name.c_str(), value);
}
void addTyped(Points& points, const std::string& name, const std::string& value) {
  points.addPoint(name.c_str(), value);
}

// Handed to collectors of maps, arrays and raw texts, which build field names from the contents
// and not from a report name.
const std::string kNoReportName;

}  // namespace

template <typename T, bool R>
void ClientSessionMetricKey<T, R>::addToPoints(Points& points,
                                               const std::string& storedText) const {
  // With R set, the stored text is handed on unparsed, so the collector does its own splitting.
  // Without a collector, addFromString takes the text as it is.
  if constexpr (R) {
    if (collector != nullptr)
      collector(points, kNoReportName, storedText);
    else
      points.addFromString(storedText);
  } else if constexpr (std::is_same_v<T, ClientSessionMapFieldContainer>) {
    // The text is parsed into a map only when a collector wants one; otherwise the stored form
    // goes to addFromString directly.
    if (collector != nullptr)
      collector(points, kNoReportName, ClientSessionMapFieldContainer::fromText(storedText));
    else
      points.addFromString(storedText);
  } else if constexpr (std::is_same_v<T, ClientSessionArrayFieldContainer>) {
    // Without a collector an array is reported as one string field holding the joined elements,
    // not as one field per element.
    if (collector != nullptr)
      collector(points, kNoReportName, ClientSessionArrayFieldContainer::fromText(storedText));
    else
      points.addPoint(reportName.c_str(), storedText);
  } else {
    // A scalar key without a report name can be stored and read but adds nothing to the points.
    // Maps, arrays and raw texts are not held back by this test.
    if (reportName.empty()) return;
    // A string's stored form is the string itself, so it is passed on by reference, without the
    // copy fromStoredText would make.
    if constexpr (std::is_same_v<T, std::string>) {
      if (collector != nullptr)
        collector(points, reportName, storedText);
      else
        addTyped(points, reportName, storedText);
    } else {
      const T value = fromStoredText<T>(storedText);
      if (collector != nullptr)
        collector(points, reportName, value);
      else
        addTyped(points, reportName, value);
    }
  }
}

// --- The registry and registration ----------------------------------------

MetricStorageRegistry& getMetricStorageRegistry() {
  // Never destroyed: keys and storages are used from static destructors.
  static MetricStorageRegistry* const registry = new MetricStorageRegistry();
  return *registry;
}

template <typename T, bool R>
void registerKey(KeyHandle<T, R>& handle, MetricStorageRegistry& registry, std::string name,
                 const std::type_identity_t<T>& defaultValue, std::string group,
                 std::string reportName, std::type_identity_t<MetricCollector<T>> collector,
                 int32_t flags) {
  // Has to come before `group` is moved into the key in the next statement. `name` is only copied
  // there, because the steps below still need it.
  auto& groupNames = registry.keysByGroup[group];
  auto key = std::make_shared<const ClientSessionMetricKey<T, R>>(
      name, std::move(group), std::move(reportName), collector, flags);
  handle = key;
  // try_emplace keeps the default of the first registration when a name is registered again, while
  // keysByName below takes the newer key.
  emptySessionMetrics()->try_emplace(name, toStoredText(defaultValue));
  registry.keysByName.insert_or_assign(name, key);
  registry.keysInOrder.push_back(key);
  // The group is read from the key, as the parameter has been moved from by now.
  auto& groupKeys = registry.groupKeys[key->group];
  // An older key of the same name leaves the group's list, so reportGroup reports the name once. A
  // key that was registered under another group stays in that group's list, and keysInOrder keeps
  // both.
  std::erase_if(groupKeys, [&](const auto& other) { return other->name == name; });
  groupKeys.push_back(key);
  groupNames.insert(std::move(name));
}

// --- Typed operations --------------------------------------------------------

template <typename T, bool R>
void setValueInStorage(MetricStorageRegistry&, IClientSessionMetricStorage& storage,
                       const KeyHandle<T, R>& key, const std::type_identity_t<T>& value) {
  // A key with SkipWrites keeps whatever text the storage already has; reading and reporting are
  // not affected.
  if (key->hasFlag(SkipWrites)) return;
  storage.setItem(key->name, std::string(toStoredText(value)));
}

template <typename T, bool R>
void setValue(MetricStorageRegistry& registry, const KeyHandle<T, R>& key,
              std::type_identity_t<SetArg<T>> value, bool flushNow) {
  if (key->hasFlag(SkipWrites)) return;
  // The local shared_ptr keeps this storage alive through the write and the flush, even if another
  // thread installs a new one meanwhile.
  const std::shared_ptr<IClientSessionMetricStorage> storage = getMetricStorage(registry);
  if constexpr (std::is_same_v<T, std::string>)
    storage->setItem(key->name, std::move(value));
  else
    storage->setItem(key->name, toStoredText(value));
  if (flushNow) storage->flush(nullptr);
}

template <typename T, bool R>
T getValueFromStorage(MetricStorageRegistry&, IClientSessionMetricStorage& storage,
                      const KeyHandle<T, R>& key) {
  return fromStoredText<T>(storage.getItem(key->name));
}

template <typename T, bool R>
T getValue(MetricStorageRegistry& registry, const KeyHandle<T, R>& key) {
  // The temporary shared_ptr lives until the end of the full expression, so the storage outlasts
  // the read, and the result is returned by value.
  return getValueFromStorage(registry, *getMetricStorage(registry), key);
}

template <typename T, bool R>
void readValueFromStorage(MetricStorageRegistry&, IClientSessionMetricStorage& storage,
                          const KeyHandle<T, R>& key, Points& points) {
  // Handles are empty until their key is registered, and here that gives a clear error. setValue
  // and getValue make no such check and need a registered handle.
  if (!key) throwRuntimeError("Adding invalid key to client tracking points");
  key->addToPoints(points, storage.getItem(key->name));
}

template <typename T, bool R>
void readValue(MetricStorageRegistry& registry, const KeyHandle<T, R>& key, Points& points) {
  readValueFromStorage(registry, *getMetricStorage(registry), key, points);
}

std::shared_ptr<IClientSessionMetricStorage> getMetricStorage(MetricStorageRegistry& registry) {
  // The guard covers only the copying of the pointer. The caller's copy then keeps the storage
  // alive, and calls on the storage run without this lock.
  TVQ::UniqueLock<TVQ::Mutex> hold(registry.currentGuard);
  return registry.current;
}

void setMetricStorage(MetricStorageRegistry& registry,
                      std::shared_ptr<IClientSessionMetricStorage> storage) {
  // A null argument becomes a storage object that can be called, because the other functions
  // dereference the current storage without a test.
  if (!storage) storage = TVQ::makeShared<NullClientSessionMetricStorage>();
  std::shared_ptr<IClientSessionMetricStorage> previous;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(registry.currentGuard);
    previous = std::exchange(registry.current, std::move(storage));
  }
  // The old storage is let go outside the guard: its destructor may flush.
}

std::shared_ptr<IClientSessionMetricStorage> getMetricStorage() {
  return getMetricStorage(getMetricStorageRegistry());
}
void setMetricStorage(std::shared_ptr<IClientSessionMetricStorage> storage) {
  setMetricStorage(getMetricStorageRegistry(), std::move(storage));
}

std::shared_ptr<const ClientSessionMetricKeyBase> findKey(MetricStorageRegistry& registry,
                                                          std::string_view name) {
  // An unknown name gives a null pointer and no error; setKeyFlags relies on that to ignore such
  // names.
  const auto found = registry.keysByName.find(std::string(name));
  return found == registry.keysByName.end() ? nullptr : found->second;
}
std::shared_ptr<const ClientSessionMetricKeyBase> findKey(std::string_view name) {
  return findKey(getMetricStorageRegistry(), name);
}

void setKeyFlags(MetricStorageRegistry& registry, std::string_view name, int32_t flags) {
  // The key object is shared with its handle and the group lists, so the new flags take effect for
  // all of them.
  if (const auto key = findKey(registry, name)) key->setFlags(flags);
}
void setKeyFlags(std::string_view name, int32_t flags) {
  setKeyFlags(getMetricStorageRegistry(), name, flags);
}

// Throws for a key whose name registerKey has not put into the table. The reference leads into the
// table that is never destroyed, so no copy is made.
const std::string& defaultText(MetricStorageRegistry&, const ClientSessionMetricKeyBase& key) {
  const SessionMetricTexts& texts = *emptySessionMetrics();
  const auto found = texts.find(key.name);
  if (found == texts.end()) throw std::out_of_range("unordered_map::at: key not found");
  return found->second;
}
const std::string& defaultText(const ClientSessionMetricKeyBase& key) {
  return defaultText(getMetricStorageRegistry(), key);
}

// --- Groups and defaults -----------------------------------------------------

void reportGroup(MetricStorageRegistry& registry, IClientSessionMetricStorage& storage,
                 std::string_view group, Points& points) {
  // The keys of the group's set of names, each as the key index holds it.
  const auto keys = registry.groupKeys.find(group);
  // A group nobody registered adds no fields and raises no error.
  if (keys == registry.groupKeys.end()) return;
  // The group's texts are read in one call (one hold of the storage's
  // lock), then turned into fields outside it.
  std::vector<std::string_view> names;
  // The views point at the names inside the key objects, which the group's list keeps alive during
  // the call.
  names.reserve(keys->second.size());
  for (const auto& key : keys->second) names.emplace_back(key->name);
  std::vector<std::string> texts;
  storage.getItemTexts(names, texts);
  // Text i belongs to key i, so this loop depends on getItemTexts filling in one text per name in
  // the order asked for.
  for (size_t i = 0; i < keys->second.size(); ++i) keys->second[i]->addToPoints(points, texts[i]);
}
void reportGroup(MetricStorageRegistry& registry, std::string_view group, Points& points) {
  reportGroup(registry, *getMetricStorage(registry), group, points);
}
void reportGroup(IClientSessionMetricStorage& storage, std::string_view group, Points& points) {
  reportGroup(getMetricStorageRegistry(), storage, group, points);
}
void reportGroup(std::string_view group, Points& points) {
  reportGroup(getMetricStorageRegistry(), group, points);
}

void writeDefault(MetricStorageRegistry& registry, IClientSessionMetricStorage& storage,
                  const ClientSessionMetricKeyBase& key) {
  if (key.hasFlag(SkipWrites)) return;
  // Writes the default text itself, without parsing and formatting it again.
  storage.setItem(key.name, defaultText(registry, key));
}

void resetValue(MetricStorageRegistry& registry, const ClientSessionMetricKeyBase& key,
                bool flushNow) {
  // writeDefault makes the same test, but testing it here as well means that a skipped key causes
  // no flush either.
  if (key.hasFlag(SkipWrites)) return;
  const std::shared_ptr<IClientSessionMetricStorage> storage = getMetricStorage(registry);
  writeDefault(registry, *storage, key);
  if (flushNow) storage->flush(nullptr);
}

// Fills one given storage and does not flush it. Keys marked KeepOnReset keep their text. As
// keysByName holds one key per name, a name registered twice is written once.
void writeDefaults(MetricStorageRegistry& registry, IClientSessionMetricStorage& storage) {
  for (const auto& [name, key] : registry.keysByName)
    if (!key->hasFlag(KeepOnReset) && !key->hasFlag(SkipWrites))
      writeDefault(registry, storage, *key);
}

// Works on the current storage, which resetValue fetches anew for each key. With flushNow each
// reset brings its own flush: three resettable keys, three flushes.
void resetAll(MetricStorageRegistry& registry, bool flushNow) {
  for (const auto& [name, key] : registry.keysByName)
    if (!key->hasFlag(KeepOnReset)) resetValue(registry, *key, flushNow);
}

void writeDefault(IClientSessionMetricStorage& storage, const ClientSessionMetricKeyBase& key) {
  writeDefault(getMetricStorageRegistry(), storage, key);
}
void resetValue(const ClientSessionMetricKeyBase& key, bool flushNow) {
  resetValue(getMetricStorageRegistry(), key, flushNow);
}
void writeDefaults(IClientSessionMetricStorage& storage) {
  writeDefaults(getMetricStorageRegistry(), storage);
}
void resetAll(bool flushNow) { resetAll(getMetricStorageRegistry(), flushNow); }

// --- Feature values ----------------------------------------------------------

LockedFeatureValues getFeatureValues(MetricStorageRegistry& registry) {
  // Braced members are initialized from left to right, so the lock is held before the values are
  // touched. The lock travels in the result and is released when the result is destroyed, so
  // callers should keep it only briefly.
  return LockedFeatureValues{TVQ::UniqueLock<TVQ::Mutex>(registry.featureGuard),
                             registry.featureValues};
}
LockedFeatureValues getFeatureValues() { return getFeatureValues(getMetricStorageRegistry()); }

// The caller must hold featureGuard, as the callers here do. The whole map is written under the
// single key kFeatures and flushed, not just the entry that changed. setValue takes currentGuard
// inside, so the order is featureGuard first; code holding currentGuard must not ask for
// featureGuard.
void writeFeatureValues(MetricStorageRegistry& registry) {
  const ClientSessionMapFieldContainer copy = registry.featureValues;
  setValue(registry, kFeatures, copy, true);
}

void flushFeatureValues() {
  MetricStorageRegistry& registry = getMetricStorageRegistry();
  TVQ::UniqueLock<TVQ::Mutex> hold(registry.featureGuard);
  writeFeatureValues(registry);
}

namespace {

// For the name "login", the key "count" and the int 3, the map gets the entry
// "feature/login/count" with the text "3i". An earlier value is replaced.
template <typename V>
void setFeature(std::string_view name, std::string_view key, V value, bool flushNow) {
  MetricStorageRegistry& registry = getMetricStorageRegistry();
  std::string entry = "feature/";
  entry.append(name);
  entry += '/';
  entry.append(key);
  // Taken only after the entry name is built, to keep the locked stretch short.
  TVQ::UniqueLock<TVQ::Mutex> hold(registry.featureGuard);
  setMapValue(registry.featureValues, entry, value, true);
  // Without flushNow the value exists only in the registry's map; it reaches the storage with the
  // next call that runs writeFeatureValues.
  if (flushNow) writeFeatureValues(registry);
}

}  // namespace

// The overloads keep the argument's type on its way to setMapValue, which picks the stored form by
// it.
void setFeatureValue(std::string_view name, std::string_view key, long value, bool flushNow) {
  setFeature(name, key, value, flushNow);
}
void setFeatureValue(std::string_view name, std::string_view key, long long value, bool flushNow) {
  setFeature(name, key, value, flushNow);
}
void setFeatureValue(std::string_view name, std::string_view key, int value, bool flushNow) {
  setFeature(name, key, value, flushNow);
}
void setFeatureValue(std::string_view name, std::string_view key, unsigned long value,
                     bool flushNow) {
  setFeature(name, key, value, flushNow);
}
void setFeatureValue(std::string_view name, std::string_view key, unsigned long long value,
                     bool flushNow) {
  setFeature(name, key, value, flushNow);
}
void setFeatureValue(std::string_view name, std::string_view key, unsigned value, bool flushNow) {
  setFeature(name, key, value, flushNow);
}
void setFeatureValue(std::string_view name, std::string_view key, std::string_view value,
                     bool flushNow) {
  setFeature(name, key, value, flushNow);
}
void setFeatureValue(std::string_view name, std::string_view key, double value, bool flushNow) {
  setFeature(name, key, value, flushNow);
}
void setFeatureValue(std::string_view name, std::string_view key, float value, bool flushNow) {
  setFeature(name, key, value, flushNow);
}
void setFeatureValue(std::string_view name, std::string_view key, bool value, bool flushNow) {
  setFeature(name, key, value, flushNow);
}

void setFeatureValues(const ClientSessionMapFieldContainer& map, bool flushNow) {
  MetricStorageRegistry& registry = getMetricStorageRegistry();
  TVQ::UniqueLock<TVQ::Mutex> hold(registry.featureGuard);
  // Entries are merged under the keys they already have; no "feature/" is put in front as
  // setFeature does. On equal keys the given map wins.
  registry.featureValues.mergeMapValues(map, true);
  if (flushNow) writeFeatureValues(registry);
}

void updateFeatureValues(const std::function<void(ClientSessionMapFieldContainer&)>& update,
                         bool flushNow) {
  // Tested before the lock is taken, so an empty function fails without touching the shared state.
  if (!update) throw std::bad_function_call();
  MetricStorageRegistry& registry = getMetricStorageRegistry();
  TVQ::UniqueLock<TVQ::Mutex> hold(registry.featureGuard);
  // The callback runs with featureGuard held. It should work on the map it is given and not call
  // setFeatureValue or flushFeatureValues, which take the same guard. If it throws, the changes
  // made so far stay in the map and nothing is flushed.
  update(registry.featureValues);
  if (flushNow) writeFeatureValues(registry);
}

// --- Collectors ----------------------------------------------------------------

void reportIfPositive(Points& points, const std::string& reportName, const long long& value) {
  // At 0 or below the field is left out altogether, so a missing field and a reported zero are not
  // the same thing.
  if (value > 0) points.addPoint(reportName.c_str(), value);
}

void reportIfNonNegative(Points& points, const std::string& reportName, const long long& value) {
  if (value >= 0) points.addPoint(reportName.c_str(), value);
}

void reportIfZeroOrOne(Points& points, const std::string& reportName, const long long& value) {
  // The cast turns negative numbers into huge ones, -1 into 18446744073709551615, so one
  // comparison leaves just 0 and 1.
  if (static_cast<unsigned long long>(value) < 2) points.addPoint(reportName.c_str(), value);
}

void reportDoubleIfPositive(Points& points, const std::string& reportName, const double& value) {
  if (value > 0) points.addPoint(reportName.c_str(), value);
}

void reportDoubleAboveMinusOne(Points& points, const std::string& reportName, const double& value) {
  // -0.5 and 0 are reported; -1 itself and NaN are not.
  if (value > -1) points.addPoint(reportName.c_str(), value);
}

void reportDoubleAsIntegerIfPositive(Points& points, const std::string& reportName,
                                     const double& value) {
  // Truncated toward zero, above 0 only from 1 on; NaN fails the test, and
  // what lies beyond the 64-bit range is held at its top instead of being
  // converted out of range.
  if (!(value >= 1.0)) return;
  // The literal rounds to 2^63 as a double, one above LLONG_MAX, so each double below it converts
  // within range. 2.9 gives 2.
  const long long whole =
      value >= 9223372036854775807.0 ? LLONG_MAX : static_cast<long long>(value);
  points.addPoint(reportName.c_str(), whole);
}

void reportStringIfNotEmpty(Points& points, const std::string& reportName,
                            const std::string& value) {
  if (value.empty()) return;
  // A text without commas is passed on as it is, which saves the copy; "a,b" is reported as "a_b".
  if (value.find(',') == std::string::npos)
    points.addPoint(reportName.c_str(), value);
  else
    points.addPoint(reportName.c_str(), sanitizeArrayText(value));
}

void reportBool(Points& points, const std::string& reportName, const bool& value) {
  points.addPoint(reportName.c_str(), value);
}

void reportBoolIfTrue(Points& points, const std::string& reportName, const bool& value) {
  // False adds no field, where reportBool would report it.
  if (value) points.addPoint(reportName.c_str(), true);
}

void reportExperienceLaunchFlowEvents(Points& points, const std::string&,
                                      const ClientSessionMapFieldContainer& value) {
  for (const auto& [key, text] : value.getMap()) {
    // Counts the leading digits: for "12i" it is 2, so "12" is parsed and the suffix dropped. When
    // the text is digits only it is npos, and substr then takes everything.
    const size_t digits = text.find_first_not_of("0123456789");
    uint64_t number = 0;
    // An entry that does not start with a digit (or is out of range) adds
    // nothing.
    if (!parseDigits(std::string_view(text).substr(0, digits), number)) continue;
    points.addPoint(("elf/" + key).c_str(), static_cast<unsigned long long>(number));
  }
}

void reportMemorySnapshot(Points& points, const std::string&,
                          const ClientSessionMapFieldContainer& value) {
  for (const auto& [key, text] : value.getMap()) {
    std::string_view number = text;
    // Takes off the letter setMapValue appends to unsigned values, so "4096u" and "4096" both give
    // 4096. An "i" is not removed, so such an entry is skipped, as is a size of zero.
    if (!number.empty() && number.back() == 'u') number.remove_suffix(1);
    uint64_t bytes = 0;
    if (!parseDigits(number, bytes) || bytes == 0) continue;
    points.addPoint(("mss/" + key).c_str(), static_cast<unsigned long long>(bytes));
  }
}

void reportAndroidTrimMemoryCounters(Points& points, const std::string&,
                                     const ClientSessionMapFieldContainer& value) {
  for (const auto& [key, text] : value.getMap()) {
    // A text without a number reads as 0 and is therefore reported as 0; only rates of -1 and
    // below, and NaN, are left out.
    const double rate = leadingDouble(text);
    if (rate > -1) points.addPoint(("AndroidTrimMemory" + key + "CountPerSecond").c_str(), rate);
  }
}

void reportMemoryCategoryMap(Points& points, const std::string&,
                             const ClientSessionMapFieldContainer& value) {
  for (const auto& [key, text] : value.getMap()) {
    std::string_view rest = text;
    // The value is a string of the form bytes/allocations, with or without quotes. For the key k,
    // "2048/3" gives mc/k = 2048 and mc/k/allocs = 3.
    if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    const size_t slash = rest.find('/');
    uint64_t bytes = 0;
    uint64_t allocations = 0;
    // The slash test has to come first, because npos + 1 wraps to 0 and would make the second part
    // the whole text. An entry with zero bytes is dropped even if it has allocations.
    if (slash == std::string_view::npos || !parseDigits(rest.substr(0, slash), bytes) ||
        !parseDigits(rest.substr(slash + 1), allocations) || bytes == 0)
      continue;
    const std::string field = "mc/" + key;
    points.addPoint(field.c_str(), static_cast<unsigned long long>(bytes));
    points.addPoint((field + "/allocs").c_str(), static_cast<unsigned long long>(allocations));
  }
}

void reportPerfControlSecondaryMetrics(Points& points, const std::string&,
                                       const std::string& text) {
  // Reads triples of name, type and value: "fps,i,60" gives perfcontrol/fps = 60. A triple of
  // another type than "i" or "d" is passed over, while an incomplete one ends the reading; fields
  // added before that stay.
  Tokens tokens(text);
  while (tokens.remains()) {
    bool followed = false;
    const std::string_view name = tokens.take(&followed);
    if (!followed) return;
    const std::string_view type = tokens.take(&followed);
    if (!followed) return;
    const std::string_view value = tokens.take();
    const std::string field = perfControlName(name);
    if (type == "i") {
      long long number = 0;
      // A value that is no integer ends the whole text, not just this triple.
      if (!parseLeadingInt64(value, number)) return;
      points.addPoint(field.c_str(), number);
    } else if (type == "d") {
      const std::string copy(value);
      char* end = nullptr;
      const double number = std::strtod(copy.c_str(), &end);
      // Stops at a text that reads as zero without being used up, such as "x". "5x" is still
      // reported as 5, and an empty value as 0.
      if (number == 0 && end != copy.c_str() + copy.size()) return;
      points.addPoint(field.c_str(), number);
    }
  }
}

void reportPerfControlImpactStates(Points& points, const std::string&, const std::string& text) {
  Tokens tokens(text);
  while (tokens.remains()) {
    bool followed = false;
    const std::string_view name = tokens.take(&followed);
    if (!followed) return;
    // The last pair's value runs to the end of the text and is reported too.
    const std::string_view value = tokens.take();
    double number = 0;
    // parseWholeDouble accepts the empty token as 0, so emptiness needs its own test. The first
    // bad value ends the reading.
    if (value.empty() || !parseWholeDouble(value, number)) return;
    points.addPoint(perfControlName(name).c_str(), number);
  }
}

void reportPerfControlTunables(Points& points, const std::string&, const std::string& text) {
  // A record is nine tokens: the name, four limits, the enabled number, the callback count, the
  // time and the normalized value. Each is taken even when it adds no field, as otherwise the
  // later tokens would shift to the wrong meaning.
  Tokens tokens(text);
  while (tokens.remains()) {
    const std::string base = perfControlName(tokens.take());
    static constexpr const char* kLimits[] = {"_currentValue", "_requestedValue", "_minValue",
                                              "_maxValue"};
    for (const char* suffix : kLimits) {
      // "n" stands in place of a limit without a value: the token is used up and the field left
      // out.
      const std::string_view token = tokens.take();
      long long number = 0;
      // An integer token that is no number adds nothing.
      if (token != "n" && parseLeadingInt64(token, number))
        points.addPoint((base + suffix).c_str(), number);
    }
    long long number = 0;
    if (parseLeadingInt64(tokens.take(), number))
      points.addPoint((base + "_enabled").c_str(), number != 0);
    if (parseLeadingInt64(tokens.take(), number))
      points.addPoint((base + "_callbackCount").c_str(), number);
    double seconds = 0;
    // The one token that ends the reading when it is no number. This also stops a text that breaks
    // off before the time.
    if (!parseLeadingDouble(tokens.take(), seconds)) return;
    points.addPoint((base + "_timeSinceLastRequested").c_str(), seconds);
    const std::string_view normalized = tokens.take();
    // "n" adds no field, but an empty token reads as 0 and is reported. The number has float
    // precision.
    double ratio = 0;
    if (normalized != "n" && parseWholeFloat(normalized, ratio))
      points.addPoint((base + "_normalizedCurrentValue").c_str(), ratio);
  }
}

void reportPerfControlV2Tunables(Points& points, const std::string&, const std::string& text) {
  // Read anew at each report, so a changed flag takes effect with the next one. The untrimmed text
  // is also reported at the end.
  const std::string flagText =
      DFString::PerformanceControlAggregatedTelemetryExcludedTunables.value();
  std::unordered_map<std::string, bool> excluded;
  const std::string trimmed = trimBlanks(flagText);
  Tokens split(trimmed);
  while (split.remains()) {
    std::string piece = trimBlanks(split.take());
    if (piece.empty()) continue;
    // Blanks around a name are cut, spaces inside it become "_": " Foo Bar , Baz" excludes Foo_Bar
    // and Baz. Names have to match the text's names exactly.
    for (char& c : piece)
      if (c == ' ') c = '_';
    excluded.emplace(std::move(piece), true);
  }

  // The order must match the six figures of a record, which follow the name and the enabled
  // number. The loop below relies on the two ratios being at indexes 4 and 5.
  static constexpr const char* kFigures[] = {"_budgetMemory",
                                             "_currentMemory",
                                             "_idealMemory",
                                             "_priority",
                                             "_normalizedCurrentToBudgetRatio",
                                             "_normalizedBudgetToIdealRatio"};
  double sums[2] = {0, 0};
  int counts[2] = {0, 0};
  Tokens tokens(text);
  while (tokens.remains()) {
    const std::string_view name = tokens.take();
    const std::string base = perfControlName(name);
    long long enabled = 0;
    const bool enabledRead = parseLeadingInt64(tokens.take(), enabled);
    if (enabledRead) points.addPoint((base + "_enabled").c_str(), enabled != 0);
    // Decides only about the averages. A disabled or excluded tunable still gets its own fields.
    const bool counted = enabledRead && enabled != 0 &&
                         (excluded.empty() || excluded.find(std::string(name)) == excluded.end());
    for (int i = 0; i < 6; ++i) {
      double figure = 0;
      // The token is used up even when it is no number, so the next figure stays in step. An empty
      // token reads as 0 and takes part as such.
      if (!parseWholeDouble(tokens.take(), figure)) continue;
      points.addPoint((base + kFigures[i]).c_str(), figure);
      // Negative ratios and NaN are reported but not averaged: 0.5, 1.0 and -1 give a sum of 1.5
      // over 2, so 0.75.
      if (i >= 4 && counted && figure >= 0) {
        sums[i - 4] += figure;
        ++counts[i - 4];
      }
    }
  }
  // The totals are added even when the text is empty. Without a counted ratio the result is 0,
  // which avoids dividing zero by zero.
  points.addPoint("perfcontrol/total_normalizedCurrentToBudgetRatio",
                  counts[0] == 0 ? 0.0 : sums[0] / counts[0]);
  points.addPoint("perfcontrol/total_normalizedBudgetToIdealRatio",
                  counts[1] == 0 ? 0.0 : sums[1] / counts[1]);
  points.addPoint("perfcontrol/aggregatedTelemetryExcludedTunables", flagText);
}

void reportStringPairs(Points& points, const std::string&, const std::string& text) {
  // "a,1,b,2" gives the fields a = "1" and b = "2", both as strings. A name with nothing behind it
  // ends the reading and adds no field.
  Tokens tokens(text);
  while (tokens.remains()) {
    bool followed = false;
    const std::string name(tokens.take(&followed));
    if (!followed) return;
    points.addPoint(name.c_str(), std::string(tokens.take()));
  }
}

void reportMemoryCategoryTriples(Points& points, const std::string&, const std::string& text) {
  Tokens tokens(text);
  while (tokens.remains()) {
    // Here the allocation count comes before the bytes, the other way round than in
    // reportMemoryCategoryMap. All three tokens are taken before any test, so a skipped record
    // does not shift the next one.
    const std::string name(tokens.take());
    const std::string_view allocationsText = tokens.take();
    const std::string_view bytesText = tokens.take();
    uint64_t allocations = 0;
    uint64_t bytes = 0;
    // The numbers are parsed only to check them; the fields carry the original texts as strings.
    // "tex,3,2048" gives mc/tex = "2048" and mc/tex/allocs = "3".
    if (!parseDigits(allocationsText, allocations) || !parseDigits(bytesText, bytes) || bytes == 0)
      continue;
    const std::string field = "mc/" + name;
    points.addPoint(field.c_str(), std::string(bytesText));
    points.addPoint((field + "/allocs").c_str(), std::string(allocationsText));
  }
}

// --- CEvent ------------------------------------------------------------------

CEvent::CEvent(bool manualReset) : manualReset_(manualReset) {}

CEvent::~CEvent() = default;

// With manual reset the event stays signalled, and every waiter may pass until Reset. Otherwise
// one waiter is woken and uses the signal up in Wait; several calls of Set before that count as
// one signal.
void CEvent::Set() {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  signalled_ = true;
  if (manualReset_)
    condition_.notifyAll();
  else
    condition_.notifyOne();
}

void CEvent::Reset() {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  signalled_ = false;
}

// Waits on the flag and not on the notification alone, so a Set made before the call is not lost.
// The time is widened to 64 bits before it is multiplied: 250 gives a deadline 250000 microseconds
// ahead, and large values do not overflow an int.
int CEvent::Wait(int milliseconds) {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  // -1 waits without limit; another negative time is no wait at all.
  const uint64_t deadline =
      milliseconds == -1 ? TVQ::getInfiniteDeadline()
                         : TVQ::getMonotonicTimeMicros() +
                               static_cast<uint64_t>(milliseconds < 0 ? 0 : milliseconds) * 1000u;
  if (!condition_.waitUntilLocked(hold, deadline, [this] { return signalled_; })) return kTimedOut;
  // Cleared under the same lock that saw it set, so no two waiters can use the same signal.
  if (!manualReset_) signalled_ = false;
  return kSignalled;
}

// --- The key table -------------------------------------------------------------

#define ZVT_SESSION_METRIC_KEY(name, type, group, reportName, flags, defaultValue, collector) \
  ZVT_SMK_HANDLE_##type k##name;
#include "analytics/session_metric_keys.inc"
#undef ZVT_SESSION_METRIC_KEY

namespace {

// Second use of the key list: the first defined the handle variables, this one fills them through
// registerKey. An entry X thus gets the handle kX and is registered under the name "X".
struct KeyTable {
  KeyTable() {
    MetricStorageRegistry& registry = getMetricStorageRegistry();
#define ZVT_SESSION_METRIC_KEY(name, type, group, reportName, flags, defaultValue, collector) \
  registerKey(k##name, registry, #name, defaultValue, group, reportName, collector, flags);
#include "analytics/session_metric_keys.inc"
#undef ZVT_SESSION_METRIC_KEY
  }
};
// Its constructor runs during static initialization, in the order of the list. Until then the
// handles are null, so static initializers elsewhere cannot count on them.
const KeyTable keyTable;

}  // namespace

// The template bodies stand in this source file, so code elsewhere can only link against the pairs
// listed below.
#define ZVT_SMK_INSTANTIATE(T, R)                                                                  \
  template class ClientSessionMetricKey<T, R>;                                                     \
  template void registerKey<T, R>(KeyHandle<T, R>&, MetricStorageRegistry&, std::string, const T&, \
                                  std::string, std::string, MetricCollector<T>, int32_t);          \
  template void setValueInStorage<T, R>(MetricStorageRegistry&, IClientSessionMetricStorage&,      \
                                        const KeyHandle<T, R>&, const T&);                         \
  template void setValue<T, R>(MetricStorageRegistry&, const KeyHandle<T, R>&, SetArg<T>, bool);   \
  template T getValueFromStorage<T, R>(MetricStorageRegistry&, IClientSessionMetricStorage&,       \
                                       const KeyHandle<T, R>&);                                    \
  template T getValue<T, R>(MetricStorageRegistry&, const KeyHandle<T, R>&);                       \
  template void readValueFromStorage<T, R>(MetricStorageRegistry&, IClientSessionMetricStorage&,   \
                                           const KeyHandle<T, R>&, Points&);                       \
  template void readValue<T, R>(MetricStorageRegistry&, const KeyHandle<T, R>&, Points&);

// A further value type needs its line here, a toStoredText overload and a fromStoredText
// specialization. std::string is listed twice because the second form hands the raw stored text to
// its collector and ignores the report name.
ZVT_SMK_INSTANTIATE(bool, false)
ZVT_SMK_INSTANTIATE(long long, false)
ZVT_SMK_INSTANTIATE(double, false)
ZVT_SMK_INSTANTIATE(std::string, false)
ZVT_SMK_INSTANTIATE(std::string, true)
ZVT_SMK_INSTANTIATE(ClientSessionMapFieldContainer, false)
ZVT_SMK_INSTANTIATE(ClientSessionArrayFieldContainer, false)
#undef ZVT_SMK_INSTANTIATE

}  // namespace ClientSessionTracker
}  // namespace ZVT
