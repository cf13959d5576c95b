/*
 * Exercises InfluxDB-style points from the key table up to the finished protocol line. A fake
 * telemetry factory is installed for a scope before points are made. It hands out recording
 * containers that serve as a point's mirror, and events that, on sending, push a snapshot into a
 * list guarded by a mutex. Tests add values to a point, compare its stored text with the mirror,
 * report it and then read the snapshots back. The sample value is shared by the whole process, so
 * most points here use rates whose outcome does not depend on the draw, and the test of the draw
 * itself runs in a child process.
 */
#include "analytics/influx_points.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/influx_line_text.h"
#include "analytics/influx_points_text.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/flags/log_test_util.h"
#include "base/runtime/hash_map.h"

namespace ZVT::Analytics::InfluxDb {
namespace {

using FLog::testing::ScopedFlag;
using Log::testing::FieldValue;
using Log::testing::RecordedField;
using Log::testing::RecordingFields;

// --- A telemetry factory that keeps what points send -------------------------------

struct SentEvent {
  // Taken from the config when the event is made; a later setName changes `name` and leaves this
  // one as it was.
  std::string configName;
  std::string name;
  // -100 is none of the rates reported in these tests, so a throttle that was never set cannot
  // pass for -1, 0 or 10000.
  int32_t pointsThrottle = -100;
  int32_t sendType = 0;
  std::vector<RecordedField> fields;
};

// Has to be owned by a shared_ptr, because createEvent calls shared_from_this to give the event
// its owner; install() meets this with make_shared.
class PointsFactory : public Telemetry::ITelemetryFactoryCallback,
                      public std::enable_shared_from_this<PointsFactory> {
 public:
  // Installed for the scope of the returned holder.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<PointsFactory> factory) : factory_(std::move(factory)) {
      Telemetry::ZorvatTelemetryFactory::setFactoryCallback(factory_);
    }
    // Clears the callback instead of restoring an earlier one, so scopes do not nest: once an
    // inner scope ends, no factory is installed even if an outer one is still alive.
    ~Scope() { Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr); }
    // A copy would clear the callback in its destructor while the first holder still counts on it.
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    PointsFactory* operator->() const { return factory_.get(); }

   private:
    std::shared_ptr<PointsFactory> factory_;
  };
  // With `withContainers` false, createFieldsContainer returns null, which is how a test gets a
  // point that has no mirror.
  static Scope install(bool withContainers = true) {
    auto factory = std::make_shared<PointsFactory>();
    factory->withContainers_ = withContainers;
    // Returned as a temporary, so it is built directly in the caller's variable and the deleted
    // copy constructor is not needed.
    return Scope(std::move(factory));
  }

  // Setting `noEvents` makes this return null, to drive the path where a report finds no event to
  // fill.
  std::shared_ptr<Telemetry::IZorvatTelemetryEvent> createEvent(
      const Telemetry::TelemetryRecord& config, uint32_t backends) override {
    if (noEvents) return nullptr;
    return std::make_shared<Event>(shared_from_this(), config, backends);
  }
  std::shared_ptr<Telemetry::IZorvatTelemetryStat> createStat(
      const Telemetry::StatConfig&) override {
    return nullptr;
  }
  std::shared_ptr<Telemetry::IFieldsContainer> createFieldsContainer() override {
    if (!withContainers_) return nullptr;
    return std::make_shared<RecordingFields>();
  }

  // Hands out a copy made under the lock, so callers can index it freely; events sent afterwards
  // do not show up in a copy taken earlier.
  std::vector<SentEvent> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  bool noEvents = false;

 private:
  // Fields gather in the RecordingFields base, while names, throttle and send type gather in
  // `sent_`; send() joins the two into one snapshot.
  class Event final : public Log::testing::RecordingCommon,
                      public RecordingFields,
                      public virtual Telemetry::IZorvatTelemetryEvent {
   public:
    Event(std::shared_ptr<PointsFactory> owner, const Telemetry::TelemetryRecord& config,
          uint32_t backends)
        : RecordingCommon(config, backends), owner_(std::move(owner)) {
      sent_.configName = name();
      sent_.name = name();
    }
    void setSendType(int32_t type) override { sent_.sendType = type; }
    void setThrottling(uint32_t backend, int32_t throttle) override {
      // Throttles for other backends are dropped, so `pointsThrottle` shows just what was asked
      // for the points backend.
      if (backend == Telemetry::Points) sent_.pointsThrottle = throttle;
    }
    void send() override {
      // The fields are copied in at this moment, so whatever is added after sending is missing
      // from the snapshot. This event's own data needs no lock; the owner's list does, since other
      // events may push to it.
      sent_.fields = recorded();
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      owner_->sent_.push_back(sent_);
    }
    // The three ways of sending all land in the same list, so an event sent twice by different
    // routes would appear as two entries and break the size checks.
    void sendEventIngest() override { send(); }
    void sendPoint() override { send(); }
    void setPointsCallback(Telemetry::TelemetryCompletion&&) override {}
    void setEventIngestCallback(Telemetry::TelemetryCompletion&&) override {}
    void setContext(std::string_view) override {}
    void setEventTarget(std::string_view) override {}
    void setPointType(int32_t) override {}
    void setName(std::string_view name) override { sent_.name.assign(name); }
    void addFields(const Telemetry::IFieldsContainer& other, int32_t) override {
      // The cast to a reference throws std::bad_cast if the container is not a RecordingFields;
      // the factory above makes no other kind.
      for (const RecordedField& f : dynamic_cast<const RecordingFields&>(other).recorded()) {
        std::visit(
            [&](const auto& v) {
              using V = std::decay_t<decltype(v)>;
              // Text goes in as a string_view; the other alternatives are passed with their own
              // type, so overload resolution still tells a bool from an int64 or a double.
              if constexpr (std::is_same_v<V, std::string>)
                addField(f.key, std::string_view(v));
              else
                addField(f.key, v);
            },
            f.value);
      }
    }
    // Reports no throttling, so an event missing from the list was held back by the point's own
    // rules and not by the backend.
    bool isPointsThrottled() override { return false; }
    bool isEventIngestThrottled() override { return false; }

   private:
    // Shared ownership keeps the mutex and the list alive for an event that outlives the installed
    // scope.
    std::shared_ptr<PointsFactory> owner_;
    SentEvent sent_;
  };

  bool withContainers_ = true;
  std::mutex mutex_;
  std::vector<SentEvent> sent_;
};

// Needs a point whose mirror exists, which means a factory with containers is installed first: a
// null mirror is dereferenced here without a check. The reference is into the point's own
// container, so it shows later additions as well.
const RecordingFields& mirrorOf(const Points& point) {
  return dynamic_cast<const RecordingFields&>(*point.getMirror());
}

// --- FieldMap ----------------------------------------------------------------------

TEST(InfluxFieldMap, InlineUpToFiveThenHashOrderedHeap) {
  // Five entries fit in the inline table of 8 buckets; the sixth forces the move to a heap table
  // of 16, and the seventh stays there.
  FieldMap map;
  const char* keys[] = {"k1", "k2", "k3", "k4", "k5", "k6", "k7"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(map.tryEmplace(keys[i], std::to_string(i)).second);
    EXPECT_TRUE(map.isInline()) << i;
  }
  EXPECT_EQ(map.bucketCount(), 8u);
  EXPECT_TRUE(map.tryEmplace(keys[5], "5").second);
  EXPECT_FALSE(map.isInline());
  EXPECT_EQ(map.bucketCount(), 16u);
  EXPECT_TRUE(map.tryEmplace(keys[6], "6").second);
  EXPECT_EQ(map.size(), 7u);

  size_t visited = 0;
  for (const auto& [key, value] : map) {
    // Looking up each visited key checks that iteration and find agree on the table after its move
    // to the heap.
    EXPECT_EQ(map.find(key)->second, value);
    ++visited;
  }
  EXPECT_EQ(visited, 7u);

  // The order of a rebuilt copy is the same order.
  FieldMap copy(map);
  std::vector<std::string> a, b;
  for (const auto& e : map) a.push_back(e.first);
  for (const auto& e : copy) b.push_back(e.first);
  EXPECT_EQ(a, b);
}

TEST(InfluxFieldMap, OrderFollowsTheHashNotInsertion) {
  // Keys whose home buckets in an 8-bucket table differ come back sorted by
  // that bucket, whatever the insertion order.
  std::vector<std::pair<uint32_t, std::string>> homes;
  // Bit n is set once a key with home bucket n has been chosen.
  uint32_t used = 0;
  for (int i = 0; homes.size() < 5; ++i) {
    const std::string key = "key" + std::to_string(i);
    // Masking with 7 is the hash modulo 8, the bucket count of the inline table that the five keys
    // will live in.
    const uint32_t home = static_cast<uint32_t>(TVQ::StringHash()(key)) & 7u;
    // Two keys with one home would push each other along, and their order could then depend on
    // which came first; the test wants homes that are all different.
    if ((used & (1u << home)) != 0) continue;
    used |= 1u << home;
    homes.emplace_back(home, key);
  }
  FieldMap map;
  // Inserted in the reverse of the order they were found. The sort afterwards compares homes
  // first, and as these are distinct the key text never decides.
  for (auto it = homes.rbegin(); it != homes.rend(); ++it) map.tryEmplace(it->second, "v");
  std::sort(homes.begin(), homes.end());
  std::vector<std::string> expected, got;
  for (const auto& h : homes) expected.push_back(h.second);
  for (const auto& e : map) got.push_back(e.first);
  EXPECT_EQ(got, expected);
}

TEST(InfluxFieldMap, ManyKeysMarkersAndMoves) {
  FieldMap map;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(map.tryEmplace("f" + std::to_string(i), "x").second);
  EXPECT_EQ(map.size(), 1000u);
  // 1000 entries would fit in 1024 buckets by number, yet 2048 are expected: the table grows well
  // before it is full.
  EXPECT_EQ(map.bucketCount(), 2048u);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(map.contains("f" + std::to_string(i))) << i;
  EXPECT_FALSE(map.contains("f1000"));

  // Never overwrites; the marker keys cannot be stored or found.
  const auto [entry, inserted] = map.tryEmplace("f7", "other");
  // A refused insert still returns the existing entry, so the caller can read the value that was
  // kept.
  EXPECT_FALSE(inserted);
  EXPECT_EQ(entry->second, "x");
  EXPECT_FALSE(map.tryEmplace("", "v").second);
  EXPECT_FALSE(map.tryEmplace("_", "v").second);
  EXPECT_FALSE(map.contains("_"));
  EXPECT_EQ(map.size(), 1000u);

  // The source has to be left as a valid, empty, inline map, not just an unspecified one; the
  // checks on `map` after the move rely on that.
  FieldMap moved(std::move(map));
  EXPECT_EQ(moved.size(), 1000u);
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.isInline());
  EXPECT_EQ(map.begin(), map.end());
  FieldMap small;
  small.tryEmplace("a", "1");
  // Assigning an inline map over one on the heap must bring the target back to inline storage
  // along with its single entry.
  moved = std::move(small);
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved.isInline());
  EXPECT_EQ(moved.find("a")->second, "1");
}

// --- Keys, formats and quoting -----------------------------------------------------

TEST(InfluxPoints, KeyCheck) {
  struct Case {
    std::string key;
    bool valid;
  };
  // The length limit lies between 128 and 129 characters. An underscore is refused at the front
  // but accepted inside, as in "f_g", and a digit may come first.
  const Case cases[] = {
      {"1abc", true},
      {"a.b/c:d%e-f_g", true},
      {std::string(128, 'k'), true},
      {"_x", false},
      {"a b", false},
      {"", false},
      {std::string(129, 'k'), false},
      {"a\nb", false},
      {"a,b", false},
      {"a=b", false},
  };
  // A rate of -1 given to the constructor lets values in, although isSampledIn(-1) by itself is
  // false for any draw; 0 is the rate that shuts a point.
  Points point(-1, kPointEvent);
  point.setCountRejectedKeys(true);
  int rejected = 0;
  FLog::testing::ScopedChannel trace(DFLog::InfluxTrace, 6, 6);
  FLog::testing::LogCapture log;
  for (const Case& c : cases) {
    point.addPoint(c.key.c_str(), 1);
    // Adds 1 for an invalid key and 0 for a valid one, so the expected count is a running total
    // that ends at 7.
    rejected += !c.valid;
    EXPECT_EQ(isValidKeyName(c.key.c_str()), c.valid) << c.key;
    EXPECT_EQ(point.getField(c.key.c_str()) == "1i", c.valid) << c.key;
    EXPECT_EQ(point.getRejectedKeyCount(), rejected) << c.key;
  }
  EXPECT_EQ(log.count("[DFLog::InfluxTrace] Rejected invalid key name: "), size_t(rejected));
  EXPECT_TRUE(log.contains("Rejected invalid key name: _x"));

  // A null key: counted and logged as NULL by the number overloads, dropped
  // silently by the text ones.
  point.addPoint(nullptr, 1);
  EXPECT_TRUE(log.contains("Rejected invalid key name: NULL"));
  EXPECT_EQ(point.getRejectedKeyCount(), rejected + 1);
  // Clears the NULL message logged just above, which would otherwise make the final check on the
  // text overloads fail.
  log.clear();
  point.addPoint(nullptr, "text");
  point.addPoint(nullptr, std::string("text"));
  point.addPoint(nullptr, "text", 4);
  EXPECT_EQ(point.getRejectedKeyCount(), rejected + 1);
  EXPECT_FALSE(log.contains("Rejected invalid key name"));
}

TEST(InfluxPoints, ValueFormatsAndMirror) {
  auto factory = PointsFactory::install();
  Points point(-1, kPointStatistic);
  point.addPoint("cstr", "a\"b");
  point.addPoint("str", std::string("x\\y"));
  // The length rules here, not the terminator: 3 of the 6 characters are taken.
  point.addPoint("span", "abcdef", 3);
  point.addPoint("bool", true);
  point.addPoint("double", 0.1);
  point.addPoint("int", -3);
  point.addPoint("uint", 3u);
  point.addPoint("long", 3L);
  point.addPoint("ulong", 3UL);
  // Written as a subtraction because 9223372036854775808 does not fit a long long, so the minimum
  // cannot be spelled as one negated literal.
  point.addPoint("llong", -9223372036854775807LL - 1);
  point.addPoint("ullong", std::numeric_limits<unsigned long long>::max());
  struct Case {
    const char* key;
    std::string stored;
    FieldValue mirrored;
  };
  // The field table holds protocol text, with quotes, escapes and the i or u suffix, while the
  // mirror holds the raw value, with integers widened to 64 bits. Thus 3u is stored as "3u" and
  // mirrored as uint64_t 3.
  const Case cases[] = {
      {"cstr", "\"a\\\"b\"", std::string("a\"b")},
      {"str", "\"x\\\\y\"", std::string("x\\y")},
      {"span", "\"abc\"", std::string("abc")},
      {"bool", "true", true},
      {"double", "0.100000", 0.1},
      {"int", "-3i", int64_t{-3}},
      {"uint", "3u", uint64_t{3}},
      {"long", "3i", int64_t{3}},
      {"ulong", "3u", uint64_t{3}},
      {"llong", "-9223372036854775808i", std::numeric_limits<int64_t>::min()},
      {"ullong", "18446744073709551615u", std::numeric_limits<uint64_t>::max()},
  };
  const auto& mirrored = mirrorOf(point).recorded();
  // Stops the test on a mismatch, since the loop below indexes the mirror by case number. That
  // also fixes the mirror's order as the order of adding, unlike the hash order of the field
  // table.
  ASSERT_EQ(mirrored.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(point.getField(cases[i].key), cases[i].stored) << cases[i].key;
    EXPECT_EQ(mirrored[i].key, cases[i].key);
    EXPECT_EQ(mirrored[i].value, cases[i].mirrored) << cases[i].key;
  }
  EXPECT_EQ(point.size(), std::size(cases));

  // The first value of a key stays, in the field and in the mirror.
  point.addPoint("int", 2);
  EXPECT_EQ(point.getField("int"), "-3i");
  EXPECT_EQ(mirrorOf(point).recorded().size(), std::size(cases));

  // The format helpers replace their target.
  std::string target = "old";
  formatBool(target, false);
  EXPECT_EQ(target, "false");
  formatDouble(target, 1.5);
  EXPECT_EQ(target, "1.500000");
  formatUInt64(target, 7);
  EXPECT_EQ(target, "7u");
}

TEST(InfluxPoints, QuotedTexts) {
  struct Case {
    std::string in;
    std::string stored;
  };
  // Text added to a point ends at the first NUL and is cut to 61440 bytes before quoting; control
  // bytes and bytes from 0x80 up become one space each, so the three bytes 0x80, 0xff and 0x7f
  // give three spaces.
  const Case cases[] = {
      {"q\"b\\s\n", "\"q\\\"b\\\\s \""},
      {"cr\rlf\n\ttab", "\"cr lf  tab\""},
      {std::string("cut\0here", 8), "\"cut\""},
      {"\x80\xff\x7f", "\"   \""},
      {std::string(70000, 'v'), "\"" + std::string(61440, 'v') + "\""},
      {"", "\"\""},
  };
  Points point(-1, kPointEvent);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string key = "k" + std::to_string(i);
    point.addPoint(key.c_str(), cases[i].in);
    EXPECT_EQ(point.getField(key.c_str()), cases[i].stored) << i;
  }

  // Whole texts, with control bytes as spaces so that no value ends a line.
  struct QuoteCase {
    std::string in;
    std::string out;
  };
  // quoteStringValue is looser than addPoint: it keeps all 70000 characters and passes the two
  // bytes 0xc3 0xa9 through unchanged.
  const QuoteCase quotes[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\r\nnext", "\"line  next\""},
      {std::string(70000, 'v'), "\"" + std::string(70000, 'v') + "\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const QuoteCase& c : quotes) EXPECT_EQ(quoteStringValue(c.in), c.out) << c.in.size();

  struct IdCase {
    const char* in;
    const char* out;
  };
  // The output is printed from the parsed number, so "007" comes back as "7" and "12\nx" as "12";
  // text without leading digits parses as 0 and gives "0", as does a negative number.
  const IdCase ids[] = {{"42", "42"}, {"0", "0"},      {"-5", "0"}, {"", "0"},
                        {"abc", "0"}, {"12\nx", "12"}, {"007", "7"}};
  for (const IdCase& c : ids) EXPECT_EQ(positiveIdOrZero(c.in), c.out) << c.in;
}

TEST(InfluxPoints, NanAndDebugNotes) {
  Flag::setFlagsLoaded();
  auto factory = PointsFactory::install();
  {
    // The braces end this flag's scope before the same flag is set to true further down.
    ScopedFlag nans(DFFlag::AnalyticsPointsDisallowNans, false);
    Points point(-1, kPointEvent);
    point.addPoint("nan", std::nan(""));
    EXPECT_EQ(point.getField("nan"), "nan");
  }
  ScopedFlag nans(DFFlag::AnalyticsPointsDisallowNans, true);
  ScopedFlag debug(DFFlag::AnalyticsPointsReportDebugInfo, true);
  Points point(-1, kPointEvent);
  // A refused NaN reaches neither the field table nor the mirror; its one trace is the note,
  // written as key, colon, "NaN" and a semicolon.
  point.addPoint("nan", std::nan(""));
  EXPECT_EQ(point.size(), 0u);
  EXPECT_TRUE(mirrorOf(point).recorded().empty());
  EXPECT_EQ(point.getDebugText(), "nan:NaN;");
  // A null text adds no note at all, not even the key, as the next check on the whole string
  // shows.
  point.addDebugInfo("a", nullptr);
  point.addDebugInfo("k", "v");
  EXPECT_EQ(point.getDebugText(), "nan:NaN;k:v;");
  point.report("Nans", 10000);
  EXPECT_EQ(point.getDebugText(), "");
}

// The debug notes travel with the event as the text field "pointsdebug"
// while the notes are on; with them off, or none taken, the event has no
// such field.
TEST(InfluxPoints, DebugNotesTravelAsPointsDebug) {
  Flag::setFlagsLoaded();
  ScopedFlag nans(DFFlag::AnalyticsPointsDisallowNans, true);
  struct Case {
    bool debugOn;
    bool addNan;
    std::optional<std::string> pointsdebug;
  };
  // The field needs both conditions: notes switched on and a NaN to note. The third case has a NaN
  // but notes off, so nothing may travel.
  const Case cases[] = {
      {true, true, "level:NaN;"},
      {true, false, std::nullopt},
      {false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.debugOn ? "on" : "off") + (c.addNan ? " NaN" : ""));
    // A fresh factory for each case starts with an empty list, so the count of two below belongs
    // to this case alone.
    auto factory = PointsFactory::install();
    ScopedFlag debug(DFFlag::AnalyticsPointsReportDebugInfo, c.debugOn);
    Points point(-1, kPointEvent);
    point.addPoint("count", 1);
    if (c.addNan) point.addPoint("level", std::nan(""));
    point.report("Debugged", 10000);
    // A second report carries no notes: they went with the first.
    point.report("Again", 10000);
    const auto sent = factory->sent();
    ASSERT_EQ(sent.size(), 2u);
    // Returns nullopt when the field is absent. It uses EXPECT checks because the ASSERT macros
    // return void and cannot stand in a lambda that returns a value; hence the explicit null test
    // before the text is read.
    const auto debugField = [](const SentEvent& event) -> std::optional<std::string> {
      std::optional<std::string> found;
      for (const RecordedField& f : event.fields) {
        if (f.key != "pointsdebug") continue;
        EXPECT_FALSE(found) << "pointsdebug twice";
        const auto* text = std::get_if<std::string>(&f.value);
        EXPECT_NE(text, nullptr) << "pointsdebug is not a text";
        if (text != nullptr) found = *text;
      }
      return found;
    };
    EXPECT_EQ(debugField(sent[0]), c.pointsdebug);
    EXPECT_EQ(debugField(sent[1]), std::nullopt);
    // The mirror never holds the notes: they are the event's alone.
    for (const RecordedField& f : mirrorOf(point).recorded()) EXPECT_NE(f.key, "pointsdebug");
  }
}

// --- addFromString -----------------------------------------------------------------

TEST(InfluxPoints, AddFromString) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // Pairs that lack a key or a value are skipped and the rest are still read. Values go in as they
  // stand, with no quotes or suffix added, so "a=1" stores 1 and not 1i.
  const Case cases[] = {
      {"a=1,b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=", {}},
      {"a", {}},
      {"a=1,b=", {{"a", "1"}}},
      {"=1,b=2", {{"b", "2"}}},
      {"_=1,c=\"t\"", {{"c", "\"t\""}}},
      {"a=1,a=2", {{"a", "1"}}},
      {"a=,b=2", {{"b", "2"}}},
      // Line breaks become spaces, in keys and values alike.
      {"x\r\ny=1\n,z=2\r", {{"x  y", "1 "}, {"z", "2 "}}},
  };
  auto factory = PointsFactory::install();
  for (const Case& c : cases) {
    // Sampled out: addFromString does not look at the decision.
    Points point(0, kPointEvent);
    point.addFromString(c.text);
    EXPECT_EQ(point.size(), c.fields.size()) << c.text;
    for (const auto& [key, value] : c.fields)
      EXPECT_EQ(point.getField(key.c_str()), value) << c.text << " " << key;
  }
  // The mirror gets every pair, a repeated key too.
  Points point(-1, kPointEvent);
  // The table keeps "1" for the repeated key, while the mirror appends both; the values are
  // mirrored as text, even though they look like numbers.
  point.addFromString("a=1,a=2");
  const auto& mirrored = mirrorOf(point).recorded();
  ASSERT_EQ(mirrored.size(), 2u);
  EXPECT_EQ(mirrored[1].value, FieldValue(std::string("2")));
}

// --- Sampling and report -----------------------------------------------------------

TEST(InfluxPoints, SamplingAndReport) {
  auto factory = PointsFactory::install();
  Points never(0, kPointEvent);
  never.addPoint("a", 1);
  EXPECT_FALSE(never.isSampledIn());
  EXPECT_EQ(never.size(), 0u);
  EXPECT_TRUE(mirrorOf(never).recorded().empty());
  // Being sampled out holds even for the unthrottled report: the check for an empty list further
  // down covers this call too.
  never.reportUnthrottled("Never", 10000);

  // The point accepts values, but report() with -1 or 0 sends nothing, as no sample value is below
  // either. The field table is emptied all the same.
  Points always(-1, kPointCounter);
  always.addPoint("a", 1);
  always.report("RateMinusOne", -1);
  always.report("RateZero", 0);
  EXPECT_TRUE(factory->sent().empty());
  EXPECT_EQ(always.size(), 0u);

  // The sample value is at most 9999, so a rate of 10000 is met whatever was drawn.
  Points point(10000, kPointEvent);
  point.addPoint("a", 1);
  point.addPoint("s", "t");
  point.report("Measured", 10000, true);
  EXPECT_EQ(point.size(), 0u);
  EXPECT_EQ(point.getField("a"), "");
  // A reported point can be filled again; its field table starts out empty.
  point.addPoint("b", 2u);
  // report() with rate 0 sent nothing above, whereas the unthrottled form sends with the same rate
  // and passes 0 on as the throttle.
  point.reportUnthrottled("Again", 0);

  const auto sent = factory->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].configName, "legacy_points_adapter");
  EXPECT_EQ(sent[0].name, "Measured");
  EXPECT_EQ(sent[0].pointsThrottle, 10000);
  EXPECT_EQ(sent[0].sendType, 1);
  // Two added values plus the marker field that the adapter appends. The second event has four: a,
  // s and b from the mirror, and the marker again.
  ASSERT_EQ(sent[0].fields.size(), 3u);
  EXPECT_EQ(sent[0].fields[0].key, "a");
  EXPECT_EQ(sent[0].fields[1].value, FieldValue(std::string("t")));
  EXPECT_EQ(sent[0].fields[2].key, "RESERVED_ADAPTED_FROM");
  EXPECT_EQ(sent[0].fields[2].value, FieldValue(std::string("legacy_points")));
  // The mirror keeps its fields: the second report carries a, s and b.
  EXPECT_EQ(sent[1].name, "Again");
  EXPECT_EQ(sent[1].pointsThrottle, 0);
  EXPECT_EQ(sent[1].sendType, 0);
  EXPECT_EQ(sent[1].fields.size(), 4u);
}

TEST(InfluxPoints, ReportWithoutContainerOrEvent) {
  {
    auto factory = PointsFactory::install(false);
    // Without a mirror the point still formats and stores its fields, but there is nothing to copy
    // into an event, so the report sends none.
    Points point(-1, kPointEvent);
    EXPECT_EQ(point.getMirror(), nullptr);
    point.addPoint("a", 1);
    EXPECT_EQ(point.getField("a"), "1i");
    point.report("NoMirror", 10000);
    EXPECT_TRUE(factory->sent().empty());
  }
  // Installed after the block above has closed, since the first scope's destructor clears the
  // callback and would otherwise remove this factory.
  auto factory = PointsFactory::install();
  factory->noEvents = true;
  FLog::testing::ScopedChannel trace(DFLog::InfluxTrace, 6, 6);
  FLog::testing::LogCapture log;
  Points point(-1, kPointEvent);
  point.addPoint("a", 1);
  point.report("NoEvent", 10000);
  EXPECT_TRUE(log.contains(
      "[DFLog::InfluxTrace] reportToV2Adapter: createZorvatTelemetryEvent returned null for "
      "NoEvent"));
}

// The first draws of the sample value race: every thread must get the one
// value that is kept, or points of one process would disagree on a rate.
TEST(InfluxSamplingDeathTest, FirstDrawsAgree) {
  // In this style the child runs the test binary anew, so the sample value is undrawn there. A
  // plain fork would inherit a value that earlier tests may already have drawn, and there would be
  // no race left to test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::vector<int32_t> values(kThreads, -2);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          // Each thread announces itself and spins until all eight have, so that their first calls
          // fall as close together as possible.
          threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            // Each thread writes just its own element, and the joins come before the reads, so no
            // lock is needed. If one thread draws 4321 and another stores 17 first, the failed
            // compare-and-swap gives the first thread 17 as well. An element left at -2 could not
            // match a kept value of 0 or more.
            values[i] = getSampleValue();
          });
        }
        for (std::thread& t : threads) t.join();
        const int32_t kept = getSampleValue();
        bool agree = kept >= 0 && kept < 10000;
        for (int32_t v : values) agree = agree && v == kept;
        std::exit(agree ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- Line writer -------------------------------------------------------------------

// The first blank that no backslash escapes: where the fields begin.
size_t fieldsStart(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\')
      ++i;
    else if (line[i] == ' ')
      return i;
  }
  return std::string::npos;
}

TEST(InfluxLine, DefaultsAndFieldRules) {
  FieldMap fields;
  fields.tryEmplace("note", "\"a,b\"");
  fields.tryEmplace("count", "3i");
  // The last argument is the rate per 10000 and sets `mult` to 10000 divided by it: 1.000000 here,
  // and 100.000000 for the rate of 100 used below.
  const std::string line = buildLineProtocol("Measure", fields, "", kPointEvent, 10000);
  ASSERT_FALSE(line.empty());
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(line.rfind("Measure,application=", 0), 0u) << line;
  const size_t space = fieldsStart(line);
  ASSERT_NE(space, std::string::npos);
  const std::string tags = line.substr(0, space);
  const std::string rest = line.substr(space + 1);
  for (const char* tag :
       {",channel=", ",datacenterid=-1", ",type=event", ",streamingenabled=unknown"})
    EXPECT_NE(tags.find(tag), std::string::npos) << tag << " in " << tags;
  // The first field follows the separating blank directly and has no comma in front, unlike the
  // fields searched for next.
  EXPECT_EQ(rest.rfind("device=", 0), 0u) << rest;
  // The comma inside the note's quotes is expected as an underscore: "a,b" goes in and "a_b" comes
  // out.
  for (const char* field :
       {",location=\"", ",placeid=0i", ",placeversion=0i", ",mult=1.000000", ",note=\"a_b\"",
        ",count=3i", ",sessionDuration=", ",clientTimestamp=\"",
        ",engineversion=\"0.748.0.7481526\"", ",sessionid=\""})
    EXPECT_NE(rest.find(field), std::string::npos) << field << " in " << rest;
  EXPECT_EQ(line.find('\n'), std::string::npos);

  // A field map with location or placeid suppresses the writer's own.
  FieldMap own;
  own.tryEmplace("location", "\"here\"");
  own.tryEmplace("placeid", "5i");
  const std::string ownLine = buildLineProtocol("Measure", own, "", kPointEvent, 100);
  EXPECT_EQ(ownLine.find(",placeid=0i"), std::string::npos);
  EXPECT_EQ(ownLine.find(",location=\"\""), std::string::npos);
  EXPECT_NE(ownLine.find(",location=\"here\""), std::string::npos);
  EXPECT_NE(ownLine.find(",mult=100.000000"), std::string::npos);

  struct TypeCase {
    int type;
    const char* tag;
  };
  // A type outside the known ones, such as 7, falls back to the event tag.
  for (const TypeCase& c :
       {TypeCase{kPointCounter, ",type=counter,"}, TypeCase{kPointStatistic, ",type=statistic"},
        TypeCase{kPointEvent, ",type=event"}, TypeCase{7, ",type=event"}}) {
    const std::string typed = buildLineProtocol("T", FieldMap(), "", c.type, 10000);
    EXPECT_NE(typed.find(c.tag), std::string::npos) << c.type;
  }
}

TEST(InfluxLine, OneCleanLine) {
  // The measurement must be a plain name; control bytes anywhere in the
  // fields become spaces: whatever goes in, one line comes out.
  for (const char* measurement : {"bad name", "cr\r", "lf\nforged,tag=1 f=1", "", "_x"})
    EXPECT_EQ(buildLineProtocol(measurement, FieldMap(), "", kPointEvent, 10000), "")
        << measurement;
  // The explicit length keeps the NUL and the x after it. Read as a C string this would be the
  // valid name "ok", so the check has to cover the full length of the string.
  EXPECT_EQ(buildLineProtocol(std::string("ok\0x", 4), FieldMap(), "", kPointEvent, 10000), "");

  struct Case {
    std::string fromString;
    std::string expected;
  };
  // Each control byte turns into one space, so a CR LF pair leaves two.
  const Case cases[] = {
      {"a=1i\nforged f=2", ",a=1i forged f=2"},
      {"k\r\n=\"v\"", ",k  =\"v\""},
      {"x=\"1\x7f\"", ",x=\"1 \""},
  };
  for (const Case& c : cases) {
    Points point(-1, kPointEvent);
    point.addFromString(c.fromString);
    const std::string line =
        buildLineProtocol("Clean", point.getFieldMap(), "12\n", kPointEvent, 10000);
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    // The cast matters where char is signed: a byte from 0x80 up would be negative there and
    // wrongly count as below 0x20.
    for (char ch : line) ASSERT_FALSE(static_cast<unsigned char>(ch) < 0x20) << line;
  }
  // A hand-filled table is written clean too.
  FieldMap hand;
  // Filling the map directly skips the replacement done by addFromString, so the spaces expected
  // here must come from buildLineProtocol itself.
  hand.tryEmplace("h\n", "1\r\n2");
  const std::string line = buildLineProtocol("Clean", hand, "", kPointEvent, 10000);
  EXPECT_NE(line.find(",h =1  2"), std::string::npos) << line;
}

}  // namespace
}  // namespace ZVT::Analytics::InfluxDb
