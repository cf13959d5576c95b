/*
 * Checks how session metrics move from typed values to stored text and on to report fields. A
 * setter turns a value into text under the key's name in the current storage; a getter or a report
 * reads that text back, and the key's type and collector decide which fields reach a Points
 * object. The current storage, the feature values and the key flags are shared by the whole
 * process, so the fixture replaces the first two around a test, while a test that changes flag
 * words puts them back itself. Most collector tests are tables of inputs with the complete set of
 * fields expected. The last two tests run the same calls from several threads while the storage or
 * the flags change.
 */
#include "analytics/client_session_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/influx_points.h"
#include "base/flags/flags_test_util.h"
#include "base/flags/log_test_util.h"

namespace ZVT {
namespace {

namespace CST = ClientSessionTracker;
using Analytics::InfluxDb::Points;

using Fields = std::map<std::string, std::string>;

// Copies the fields into a sorted map so that a test can compare the complete result with one
// expected value. A field that should not be there then fails the test just as a missing one does.
Fields fieldsOf(const Points& points) {
  Fields fields;
  for (const auto& [key, value] : points.getFieldMap()) fields.emplace(key, value);
  return fields;
}

// A fresh in-memory storage as the current one, and the feature values
// emptied, for the length of a test.
class SessionTest : public ::testing::Test {
 protected:
  // The storage must be in place before the test body runs, because setValue and getValue go to
  // whichever storage is current at the time of the call.
  void SetUp() override {
    CST::setMetricStorage(storage_);
    // The call gives access to the tracker's own map and not to a copy, so clearing it here
    // empties what later setFeatureValue calls add to. Tests that compare the whole map or count
    // its entries depend on this empty start.
    CST::getFeatureValues().values.clear();
  }
  void TearDown() override {
    // Null does not leave the tracker without a storage: a null storage takes its place, as
    // TheNullStorageKeepsNothingAndReadsEmpty shows. The in-memory storage of this test therefore
    // gets no writes from later ones.
    CST::setMetricStorage(nullptr);
    CST::getFeatureValues().values.clear();
  }

  // GoogleTest builds a new fixture object for each test, so the items and the write and flush
  // counters start afresh. That is why tests can compare flushCount() with absolute numbers. The
  // pointer is shared with the tracker, and the test keeps its own to look at the stored texts
  // directly.
  std::shared_ptr<InMemoryClientSessionMetricStorage> storage_ =
      std::make_shared<InMemoryClientSessionMetricStorage>();
};

// --- Containers ----------------------------------------------------------------

TEST(ClientSessionArrayFieldContainerTest, TextsReadBackAsTheirElements) {
  // A piece ends at a comma, and the rest after the last comma counts as a piece only if it is not
  // empty. So "a,b," gives two pieces, and "," gives the single empty piece before the comma,
  // which makes it read the same as "".
  const struct {
    const char* text;
    std::vector<std::string> values;
  } cases[] = {
      {"", {""}},                // the empty text is one empty element
      {"a", {"a"}},              //
      {"a,,b", {"a", "", "b"}},  // empty pieces inside stay
      {"a,b,", {"a", "b"}},      // a trailing comma adds none
      {",", {""}},               //
      {",a", {"", "a"}},         //
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClientSessionArrayFieldContainer::fromText(c.text).values(), c.values) << c.text;
}

// The comma separates elements in the text form, so add() must replace one inside a value: "x,y"
// left as it is would read back as two elements. Here it becomes "x_y" and the list keeps its
// count of seven.
TEST(ClientSessionArrayFieldContainerTest, AddKeepsEveryValueOneElement) {
  ClientSessionArrayFieldContainer array;
  // An empty container and one holding a single empty text share this text form. Reading "" gives
  // the second, so the round trip checked below does not hold for a container without elements.
  EXPECT_EQ(array.toString(), "");
  array.add("x,y");
  array.add(5);
  array.add(7u);
  // This value does not fit in 32 bits, and the next one is above the signed 64-bit maximum of
  // about 9.22e18. Both would come out changed if add() sent them through a narrower or a signed
  // type.
  array.add(-9000000000LL);
  array.add(18000000000000000000ULL);
  array.add(1.5);
  array.add(0.25f);
  EXPECT_EQ(array.toString(), "x_y,5,7,-9000000000,18000000000000000000,1.500000,0.250000");
  EXPECT_EQ(ClientSessionArrayFieldContainer::fromText(array.toString()), array);

  ClientSessionArrayFieldContainer more;
  more.add("z");
  // addAll appends behind what is already there: "z" stays in front and the seven elements follow,
  // which makes eight.
  more.addAll(array);
  EXPECT_EQ(more.values().size(), 8u);
  EXPECT_EQ(more.values().front(), "z");
  more.clear();
  EXPECT_TRUE(more.values().empty());
}

// fromText splits keys from values but does not interpret the values: the suffix in "1i" and the
// quotes around "x" stay part of the entry. Reading stops at the first piece that has no "=" or
// has nothing after it, and the entries found before that point are kept.
TEST(ClientSessionMapFieldContainerTest, TextsReadBackAsTheirEntries) {
  const struct {
    const char* text;
    ClientSessionMapFieldContainer::Map entries;
  } cases[] = {
      {"a=1i,b=\"x\",", {{"a", "1i"}, {"b", "\"x\""}}},
      {"k=", {}},                     // nothing after "=" ends the text
      {"k=1i", {{"k", "1i"}}},        // no trailing comma
      {"k=1i,k=2i,", {{"k", "1i"}}},  // the first occurrence wins
      {"novalue", {}},                // no "=" at all
      {"a=1i,rest", {{"a", "1i"}}},   // a piece without "=" ends it
      {"a=1i,b=", {{"a", "1i"}}},     //
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClientSessionMapFieldContainer::fromText(c.text).getMap(), c.entries) << c.text;
}

TEST(ClientSessionMapFieldContainerTest, WritesSanitiseKeysAndGiveValuesTheirFieldForm) {
  // The value's C++ type picks its written form: signed integers end in i, unsigned ones in u,
  // floating-point numbers have six decimals and no suffix, bools are true or false, and texts are
  // quoted. The typed lookups later depend on these endings to tell the types apart.
  ClientSessionMapFieldContainer map;
  // "=" and "," are the separators of the map's text form, so both become "_" in a key. Without
  // that, the entry could not be found again after toString and fromText.
  CST::setMapValue(map, "a=b,c", 5, true);
  CST::setMapValue(map, "u", 7u, true);
  CST::setMapValue(map, "l", -4LL, true);
  CST::setMapValue(map, "ul", 18000000000000000000ULL, true);
  CST::setMapValue(map, "i64", int64_t{-8}, true);
  CST::setMapValue(map, "d", 1.5, true);
  CST::setMapValue(map, "f", 0.5f, true);
  CST::setMapValue(map, "b", true, true);
  CST::setMapValue(map, "s", "p,q=r", true);
  // The quotes and the backslash each get a backslash in front. The control byte and the two bytes
  // of the accented letter become one blank each, so together with the blank already in the text
  // four blanks stand before the closing quote.
  CST::setMapValue(map, "q", std::string("say \"hi\" \\ \x01\xc3\xa9"), true);
  const ClientSessionMapFieldContainer::Map expected = {
      {"a_b_c", "5i"},    {"u", "7u"},
      {"l", "-4i"},       {"ul", "18000000000000000000u"},
      {"i64", "-8i"},     {"d", "1.500000"},
      {"f", "0.500000"},  {"b", "true"},
      {"s", "\"p_q_r\""}, {"q", "\"say \\\"hi\\\" \\\\    \""},
  };
  EXPECT_EQ(map.getMap(), expected);

  // A long text is cut at 61440 characters before it is quoted.
  CST::setMapValue(map, "long", std::string(70000, 'x'), true);
  EXPECT_EQ(map.getMap().at("long").size(), 61440u + 2);

  // Overwrite false keeps the first value; a merge with overwrite true
  // replaces it, one without adds only new keys.
  CST::setMapValue(map, "u", 9u, false);
  EXPECT_EQ(map.getMap().at("u"), "7u");
  ClientSessionMapFieldContainer other;
  CST::setMapValue(other, "u", 9u, true);
  CST::setMapValue(other, "new", 1, true);
  map.mergeMapValues(other, false);
  EXPECT_EQ(map.getMap().at("u"), "7u");
  EXPECT_EQ(map.getMap().at("new"), "1i");
  map.mergeMapValues(other, true);
  EXPECT_EQ(map.getMap().at("u"), "9u");

  // The erase replaces the separators in the key just as the write did, so a caller passes the
  // same raw name to both and "a=b,c" finds the entry held as "a_b_c".
  CST::eraseMapValue(map, "a=b,c");
  EXPECT_EQ(map.getMap().count("a_b_c"), 0u);
}

// Unlike the array container, an empty map survives the round trip, since "" reads back as no
// entries. With several entries the test compares the maps and not the text, so it does not depend
// on the order in which toString lists them.
TEST(ClientSessionMapFieldContainerTest, ToStringKeepsTheLastCommaAndReadsBack) {
  ClientSessionMapFieldContainer map;
  EXPECT_EQ(map.toString(), "");
  CST::setMapValue(map, "k", 7, true);
  EXPECT_EQ(map.toString(), "k=7i,");
  EXPECT_EQ(ClientSessionMapFieldContainer::fromText(map.toString()), map);
  CST::setMapValue(map, "s", "text", true);
  CST::setMapValue(map, "d", 2.0, true);
  EXPECT_EQ(ClientSessionMapFieldContainer::fromText(map.toString()), map);
}

TEST(ClientSessionMapFieldContainerTest, TypedLookupsAnswerOnlyTheirForm) {
  // The texts go straight into the underlying map because setMapValue would turn them into quoted
  // strings. This is how malformed values such as "u", "-" or a lone quote reach the lookups.
  ClientSessionMapFieldContainer map;
  for (const auto& [key, value] : std::map<std::string, std::string>{
           {"u15", "15u"},        {"plain15", "15"}, {"i15", "15i"},
           {"neg", "-4i"},        {"dbl", "2.5"},    {"exp", "1.5e3"},
           {"empty", ""},         {"minus", "-"},    {"dot", "."},
           {"lone_u", "u"},       {"lone_i", "i"},   {"t", "true"},
           {"f", "false"},        {"T", "True"},     {"str", "\"a\""},
           {"esc", "\"a\\\"b\""}, {"quote", "\""},   {"huge", "99999999999999999999u"},
           {"mi", "-i"},          {"negdbl", "-0.5"}})
    map.getMap().emplace(key, value);

  // The form of the text alone decides which lookup succeeds, and no row has more than one true. A
  // plain "15" is a double because it has no suffix, "15u" is unsigned only and "15i" is signed
  // only, without conversion between them. "True" fails since only the lower-case words count.
  const struct {
    const char* key;
    bool asDouble, asUInt, asInt, asBool, asString;
  } cases[] = {
      {"u15", false, true, false, false, false},
      {"plain15", true, false, false, false, false},
      {"i15", false, false, true, false, false},
      {"neg", false, false, true, false, false},
      {"dbl", true, false, false, false, false},
      {"exp", false, false, false, false, false},  // the letter e is not allowed
      {"empty", false, false, false, false, false},
      {"minus", false, false, false, false, false},
      {"dot", false, false, false, false, false},
      {"lone_u", false, false, false, false, false},
      {"lone_i", false, false, false, false, false},
      {"mi", false, false, false, false, false},
      {"t", false, false, false, true, false},
      {"f", false, false, false, true, false},
      {"T", false, false, false, false, false},
      {"str", false, false, false, false, true},
      {"esc", false, false, false, false, true},
      {"quote", false, false, false, false, false},
      {"huge", false, false, false, false, false},  // beyond 64 bits
      {"negdbl", true, false, false, false, false},
      {"missing", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // The starting values -77, 77 and "untouched" do not occur in the table, so a failed lookup
    // that still wrote to its output would be noticed below.
    double d = -77;
    uint64_t u = 77;
    int64_t i = 77;
    bool b = false;
    std::string s = "untouched";
    EXPECT_EQ(CST::tryGetDouble(map, c.key, d), c.asDouble) << c.key;
    EXPECT_EQ(CST::tryGetUInt64(map, c.key, u), c.asUInt) << c.key;
    EXPECT_EQ(CST::tryGetInt64(map, c.key, i), c.asInt) << c.key;
    EXPECT_EQ(CST::tryGetBool(map, c.key, b), c.asBool) << c.key;
    EXPECT_EQ(CST::tryGetString(map, c.key, s), c.asString) << c.key;
    // A failed lookup leaves its output alone.
    if (!c.asDouble) {
      EXPECT_EQ(d, -77) << c.key;
    }
    if (!c.asUInt) {
      EXPECT_EQ(u, 77u) << c.key;
    }
    if (!c.asInt) {
      EXPECT_EQ(i, 77) << c.key;
    }
    if (!c.asString) {
      EXPECT_EQ(s, "untouched") << c.key;
    }
  }

  // The table checks success or failure only, so these lines check the values. The suffix is
  // dropped before the number is read, and the outer quotes of a text are dropped too. The bool
  // starts as true so that reading "false" has to change it.
  uint64_t u = 0;
  ASSERT_TRUE(CST::tryGetUInt64(map, "u15", u));
  EXPECT_EQ(u, 15u);
  int64_t i = 0;
  ASSERT_TRUE(CST::tryGetInt64(map, "neg", i));
  EXPECT_EQ(i, -4);
  double d = 0;
  ASSERT_TRUE(CST::tryGetDouble(map, "negdbl", d));
  EXPECT_EQ(d, -0.5);
  bool b = true;
  ASSERT_TRUE(CST::tryGetBool(map, "f", b));
  EXPECT_FALSE(b);
  std::string s;
  ASSERT_TRUE(CST::tryGetString(map, "esc", s));
  EXPECT_EQ(s, "a\\\"b");  // the escape is kept
}

// A fields container that answers its typed lists.
class ListedFields : public Log::testing::RecordingFields {
 public:
  // Each overload appends to the list of its own type and ignores the third argument. Nothing is
  // merged or checked here, so a repeated or unusable name stays in the lists for fromFields to
  // deal with.
  void addField(std::string_view n, int64_t v, int32_t = 0) override { int64s_.emplace_back(n, v); }
  void addField(std::string_view n, uint64_t v, int32_t = 0) override {
    uint64s_.emplace_back(n, v);
  }
  void addField(std::string_view n, double v, int32_t = 0) override { doubles_.emplace_back(n, v); }
  void addField(std::string_view n, std::string_view v, int32_t = 0) override {
    strings_.emplace_back(n, v);
  }
  void addField(std::string_view n, bool v, int32_t = 0) override { bools_.emplace_back(n, v); }
  using RecordingFields::addField;

  // The getters return references to the members, which are valid only while this object lives and
  // which show fields added later.
  const Telemetry::FieldList<int64_t>& getInt64Fields() const override { return int64s_; }
  const Telemetry::FieldList<uint64_t>& getUInt64Fields() const override { return uint64s_; }
  const Telemetry::FieldList<double>& getDoubleFields() const override { return doubles_; }
  const Telemetry::FieldList<std::string>& getStringFields() const override { return strings_; }
  const Telemetry::FieldList<bool>& getBoolFields() const override { return bools_; }

 private:
  // Separate lists keep the order of calls within one type but not between types. After the calls
  // in the next test, nothing in the lists tells whether the integer "count" or the text "count"
  // was added first.
  Telemetry::FieldList<int64_t> int64s_;
  Telemetry::FieldList<uint64_t> uint64s_;
  Telemetry::FieldList<double> doubles_;
  Telemetry::FieldList<std::string> strings_;
  Telemetry::FieldList<bool> bools_;
};

TEST(ClientSessionMapFieldContainerTest, FieldsContainersAndPointsGiveTheirFields) {
  // A null pointer is accepted and gives an empty map, so callers need no check of their own.
  EXPECT_TRUE(ClientSessionMapFieldContainer::fromFields(nullptr).getMap().empty());

  auto fields = std::make_shared<ListedFields>();
  fields->addField("count", int64_t{3});
  fields->addField("bytes", uint64_t{4});
  fields->addField("ratio", 0.5);
  fields->addField("name", std::string_view("a b"));
  fields->addField("on", true);
  fields->addField("bad key!", int64_t{1});               // a name no point takes
  fields->addField("count", std::string_view("second"));  // the first one wins
  // Five entries remain of the seven fields added: "bad key!" is dropped and "count" stays the
  // integer 3 and not the text. The values have the same suffixes and quotes that setMapValue
  // gives.
  const ClientSessionMapFieldContainer::Map expected = {
      {"count", "3i"}, {"bytes", "4u"}, {"ratio", "0.500000"}, {"name", "\"a b\""}, {"on", "true"}};
  EXPECT_EQ(ClientSessionMapFieldContainer::fromFields(fields).getMap(), expected);

  Points points(-1, Analytics::InfluxDb::kPointEvent);
  points.addPoint("x", 5);
  // A container built from Points takes over the fields in their written form, so the integer 5
  // arrives as "5i" without a second conversion.
  EXPECT_EQ(ClientSessionMapFieldContainer(points).getMap(),
            (ClientSessionMapFieldContainer::Map{{"x", "5i"}}));
}

// --- Keys ------------------------------------------------------------------------

void collectString(Points& points, const std::string&, const std::string& value) {
  points.addPoint("collected", value);
}

TEST(ClientSessionMetricKeyTest, StoredTextsBecomeTheFieldsOfTheirType) {
  // The arguments are the storage name, the group, the report name, the collector and the flags.
  // Without a collector, addToPoints adds the value under the report name in the form of its type;
  // with one, the collector decides whether and under which name a field appears.
  const CST::BoolKey flag("Flag", "G", "flag", nullptr, 0);
  const CST::Int64Key count("Count", "G", "count", nullptr, 0);
  const CST::Int64Key positive("Positive", "G", "positive", CST::reportIfPositive, 0);
  const CST::DoubleKey ratio("Ratio", "G", "ratio", nullptr, 0);
  const CST::StringKey text("Text", "G", "text", nullptr, 0);
  const CST::StringKey unnamed("Unnamed", "G", "", collectString, 0);
  const CST::RawStringKey raw("Raw", "G", "", nullptr, 0);
  const CST::RawStringKey rawCollected("RawC", "G", "", collectString, 0);
  const CST::MapKey map("Map", "G", "", nullptr, 0);
  const CST::ArrayKey array("Array", "G", "array", nullptr, 0);

  // Numbers are read from the start of the text as far as they go, so "12abc" is 12, and "none"
  // has no number and gives 0. A map key and a raw string key without a collector add the entries
  // of their text as separate fields, while an array key adds its whole text as one quoted field.
  // An empty report name silences the string key, but the raw string key still calls its
  // collector.
  const struct {
    const CST::ClientSessionMetricKeyBase* key;
    const char* stored;
    Fields fields;
  } cases[] = {
      {&flag, "2", {{"flag", "true"}}},
      {&flag, "0", {{"flag", "false"}}},
      {&flag, "", {{"flag", "false"}}},
      {&count, "", {{"count", "0i"}}},
      {&count, "12abc", {{"count", "12i"}}},
      {&count, "-3", {{"count", "-3i"}}},
      {&positive, "-3", {}},
      {&positive, "4", {{"positive", "4i"}}},
      {&ratio, "0.25x", {{"ratio", "0.250000"}}},
      {&ratio, "none", {{"ratio", "0.000000"}}},
      {&text, "a,b", {{"text", "\"a,b\""}}},
      {&unnamed, "value", {}},  // no report name: never reported
      {&raw, "a=1i,b=\"x\"", {{"a", "1i"}, {"b", "\"x\""}}},
      {&rawCollected, "a=1i", {{"collected", "\"a=1i\""}}},
      {&map, "m=2u,", {{"m", "2u"}}},
      {&array, "x,y", {{"array", "\"x,y\""}}},
  };
  for (const auto& c : cases) {
    Points points(-1, Analytics::InfluxDb::kPointEvent);
    c.key->addToPoints(points, c.stored);
    EXPECT_EQ(fieldsOf(points), c.fields) << c.key->name << " <- " << c.stored;
  }
}

TEST(ClientSessionMetricKeyTest, StoredTextFormsOfEachType) {
  EXPECT_EQ(CST::toStoredText(true), "1");
  EXPECT_EQ(CST::toStoredText(false), "0");
  EXPECT_EQ(CST::toStoredText(-12LL), "-12");
  EXPECT_EQ(CST::toStoredText(-1.0), "-1.000000");
  // Six decimals are all that is kept, so the seventh is rounded away for good.
  EXPECT_EQ(CST::toStoredText(0.1234567), "0.123457");
  EXPECT_EQ(CST::toStoredText(1e20), "100000000000000000000.000000");
  EXPECT_TRUE(CST::fromStoredText<bool>("7"));
  // A number beyond the range stops at the nearest limit, as with strtoll, and does not wrap
  // around.
  EXPECT_EQ(CST::fromStoredText<long long>("99999999999999999999"), LLONG_MAX);
  // Unlike tryGetDouble, which refuses "1.5e3", this reading accepts an exponent. It takes "2.5e1"
  // as 25 and stops at the "x".
  EXPECT_EQ(CST::fromStoredText<double>("2.5e1x"), 25.0);
  // A leading blank or sign reads as the C library reads it.
  EXPECT_EQ(CST::fromStoredText<long long>(" 5"), 5);
  EXPECT_EQ(CST::fromStoredText<long long>("+3"), 3);
  EXPECT_EQ(CST::fromStoredText<double>(" 1e3"), 1000.0);
  EXPECT_EQ(CST::fromStoredText<double>("-0.500000"), -0.5);
  EXPECT_EQ(CST::fromStoredText<double>(".5"), 0.5);
  EXPECT_EQ(CST::fromStoredText<ClientSessionArrayFieldContainer>("").values().size(), 1u);
}

// --- The tracker's operations -----------------------------------------------------

TEST_F(SessionTest, ValuesGoThroughTheCurrentStorageAsText) {
  CST::setValue(CST::kSessionStartTimeMonotonic, 0.1234567, false);
  CST::setValue(CST::kInPlaySession, true, false);
  CST::setValue(CST::kUserId, 42LL, true);
  CST::setValue(CST::kPlaySessionId, std::string("abc"), false);
  ClientSessionArrayFieldContainer reasons;
  reasons.add("a,b");
  reasons.add("c");
  CST::setValue(CST::kAllExitReasons, reasons, false);

  // The stored text is the only copy of the value. The getter therefore returns 0.123457 and not
  // the 0.1234567 that was set, and code that compares the two for equality would fail.
  EXPECT_EQ(storage_->getItem("SessionStartTimeMonotonic"), "0.123457");
  EXPECT_EQ(CST::getValue(CST::kSessionStartTimeMonotonic), 0.123457);
  EXPECT_EQ(storage_->getItem("InPlaySession"), "1");
  EXPECT_TRUE(CST::getValue(CST::kInPlaySession));
  EXPECT_EQ(CST::getValue(CST::kUserId), 42);
  EXPECT_EQ(CST::getValue(CST::kPlaySessionId), "abc");
  EXPECT_EQ(storage_->getItem("AllExitReasons"), "a_b,c");
  EXPECT_EQ(CST::getValue(CST::kAllExitReasons), reasons);
  EXPECT_EQ(storage_->flushCount(), 1);  // the one write with flushNow

  // The same through a storage given by name of the caller.
  InMemoryClientSessionMetricStorage other;
  // The calls that name a storage leave the current one alone: user id 7 goes into the other
  // storage while the current one still answers 42.
  CST::setValueInStorage(other, CST::kUserId, 7LL);
  EXPECT_EQ(CST::getValueFromStorage(other, CST::kUserId), 7);
  EXPECT_EQ(CST::getValue(CST::kUserId), 42);

  Points points(-1, Analytics::InfluxDb::kPointEvent);
  // The field is called "userid", the key's report name, while the storage holds the value under
  // "UserId". The two names are independent, so a lookup in the storage must not use the report
  // name.
  CST::readValue(CST::kUserId, points);
  CST::readValueFromStorage(other, CST::kPlaySessionId, points);  // "" is filtered
  EXPECT_EQ(fieldsOf(points), (Fields{{"userid", "42i"}}));
}

TEST_F(SessionTest, SkipWritesSkipsEveryWriteButNoRead) {
  // This write comes before the flag is set, so there is a known value that the skipped writes
  // below must leave in place. The write count is taken after it, so that the later comparison
  // sees only what follows.
  CST::setValue(CST::kUserId, 5LL, false);
  const int64_t writes = storage_->writeCount();
  // The key objects outlive the test and the fixture does not touch their flags. The call that
  // sets the word back to 0 near the end is therefore needed, or later tests would lose their
  // writes to this key.
  CST::setKeyFlags("UserId", CST::SkipWrites);
  CST::setKeyFlags("NoSuchKey", CST::SkipWrites);  // ignored
  EXPECT_EQ(CST::kUserId->flags(), CST::SkipWrites);

  // These six calls cover the ways a write can reach the key: directly, through a given storage,
  // by a reset of one key or all, and by writing defaults. The ones with flushNow must not flush
  // either, which the flush count of 0 confirms.
  CST::setValue(CST::kUserId, 9LL, true);
  CST::setValueInStorage(*storage_, CST::kUserId, 9LL);
  CST::resetValue(*CST::kUserId, true);
  CST::writeDefault(*storage_, *CST::kUserId);
  CST::writeDefaults(*storage_);
  CST::resetAll(false);
  EXPECT_EQ(storage_->getItem("UserId"), "5");
  EXPECT_EQ(CST::getValue(CST::kUserId), 5);
  Points points(-1, Analytics::InfluxDb::kPointEvent);
  CST::readValue(CST::kUserId, points);
  EXPECT_EQ(points.getField("userid"), "5i");
  EXPECT_EQ(storage_->flushCount(), 0);
  // Only the other keys' defaults were written.
  EXPECT_GT(storage_->writeCount(), writes);

  // Bits without a meaning are kept; the word goes back whole.
  CST::setKeyFlags("UserId", 0x40 | CST::SkipWrites);
  EXPECT_EQ(CST::kUserId->flags(), 0x42);
  CST::setKeyFlags("UserId", 0);
  CST::setValue(CST::kUserId, 9LL, false);
  EXPECT_EQ(CST::getValue(CST::kUserId), 9);
}

TEST_F(SessionTest, ResettingPassesByTheKeysKeptOnReset) {
  CST::setValue(CST::kSessionSuccess, true, false);             // flags 1
  CST::setValue(CST::kPlaySessionId, std::string("p"), false);  // flags 0
  CST::setValue(CST::kSessionIndex, 4LL, false);                // flags 0, default -1
  CST::resetAll(false);
  EXPECT_EQ(storage_->getItem("SessionSuccess"), "1");
  // A reset stores the key's default text and does not remove the item, so PlaySessionId is still
  // present with an empty text and SessionIndex holds "-1".
  EXPECT_EQ(storage_->getItem("PlaySessionId"), "");
  EXPECT_TRUE(storage_->contains("PlaySessionId"));
  EXPECT_EQ(storage_->getItem("SessionIndex"), "-1");
  EXPECT_EQ(storage_->flushCount(), 0);

  // With flushNow the storage is flushed once per key reset.
  int reset = 0;
  // The expected number is counted from the registry, so adding a key does not break the test. The
  // count leaves out KeepOnReset keys only. It matches the flushes as long as none of the others
  // carries SkipWrites, because a skipped reset does not flush.
  for (const auto& key : CST::getMetricStorageRegistry().keysInOrder)
    reset += key->hasFlag(CST::KeepOnReset) ? 0 : 1;
  CST::resetAll(true);
  EXPECT_EQ(storage_->flushCount(), reset);

  // writeDefaults into another storage writes exactly those keys.
  InMemoryClientSessionMetricStorage other;
  CST::writeDefaults(other);
  EXPECT_EQ(static_cast<int>(other.items().size()), reset);
  EXPECT_FALSE(other.contains("SessionSuccess"));
  EXPECT_EQ(other.getItem("CpuMem"), "-1");  // a default either way
}

TEST_F(SessionTest, LookupsAndGroups) {
  EXPECT_EQ(CST::findKey("PlaySessionId"), CST::kPlaySessionId);
  EXPECT_EQ(CST::findKey("NoSuchKey"), nullptr);
  EXPECT_EQ(CST::defaultText(*CST::kSessionIndex), "-1");
  const CST::Int64Key unregistered("NeverRegistered", "G", "", nullptr, 0);
  // Building a key directly does not enter it in the registry that holds the defaults. Asking for
  // its default throws and does not return an empty text that could pass for a real one.
  EXPECT_THROW(CST::defaultText(unregistered), std::out_of_range);

  Points points(-1, Analytics::InfluxDb::kPointEvent);
  // An unknown group is no error and adds nothing. The same points object is used to the end of
  // the test, so the final comparison with a single field also shows that neither this call nor
  // the failed read below left anything behind.
  CST::reportGroup("NoSuchGroup", points);
  EXPECT_EQ(points.size(), 0u);

  // A default-built handle refers to no key. Reading through it must throw before the key is used,
  // and the catch block checks the message, which EXPECT_THROW would not.
  CST::KeyHandle<long long> empty;
  try {
    CST::readValue(empty, points);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Adding invalid key to client tracking points");
  }

  CST::setValue(CST::kHttpSuccessfulPostBodySizeAll, 10LL, false);
  CST::reportGroup("HttpSuccessfulPostBodySize", points);
  EXPECT_EQ(fieldsOf(points), (Fields{{"httpSuccessfulPostBodySizeAll", "10i"}}));
}

TEST_F(SessionTest, TheNullStorageKeepsNothingAndReadsEmpty) {
  CST::setMetricStorage(nullptr);
  // Setting null installs a NullClientSessionMetricStorage, so getMetricStorage() still returns an
  // object here and the setters and getters below work without a special case.
  ASSERT_NE(dynamic_cast<NullClientSessionMetricStorage*>(CST::getMetricStorage().get()), nullptr);
  CST::setValue(CST::kUserId, 5LL, true);
  // The write is accepted and dropped, and the read then converts an empty text to the key's type:
  // 0, false, an empty string, an empty map, or an array with one empty element.
  EXPECT_EQ(CST::getValue(CST::kUserId), 0);
  EXPECT_FALSE(CST::getValue(CST::kSessionBatterySaverMode));  // "" reads false
  EXPECT_EQ(CST::getValue(CST::kPlaySessionId), "");
  EXPECT_TRUE(CST::getValue(CST::kFeatures).getMap().empty());
  EXPECT_EQ(CST::getValue(CST::kAllExitReasons).values(), std::vector<std::string>{""});
  EXPECT_EQ(CST::getMetricStorage()->getDefaults(), getEmptySessionMetrics());
}

TEST_F(SessionTest, FeatureValuesAreWrittenWholeToFeatures) {
  // The feature and its value name are joined to "feature/render/mode_x", with the "=" replaced as
  // in other map keys. The tracker keeps these entries in memory and writes the whole map as one
  // text under "Features".
  CST::setFeatureValue("render", "mode=x", 3, true);
  {
    // The inner block ends the life of this object before the next feature call is made.
    auto features = CST::getFeatureValues();
    EXPECT_EQ(features.values.getMap(),
              (ClientSessionMapFieldContainer::Map{{"feature/render/mode_x", "3i"}}));
  }
  EXPECT_EQ(storage_->getItem("Features"), "feature/render/mode_x=3i,");
  EXPECT_EQ(storage_->flushCount(), 1);

  // Without flushNow nothing reaches the storage until a flush.
  CST::setFeatureValue("render", "mode=x", 4, false);
  CST::setFeatureValue("audio", "on", true, false);
  CST::setFeatureValue("audio", "name", "a,b", false);
  CST::setFeatureValue("audio", "gain", 0.5, false);
  CST::setFeatureValue("audio", "n", uint64_t{6}, false);
  // The memory already holds 4 for render/mode_x while the storage still has the 3 of the last
  // write. Changes made without flushNow would be missing from the stored text until
  // flushFeatureValues or a later flushing call.
  EXPECT_EQ(storage_->getItem("Features"), "feature/render/mode_x=3i,");
  CST::flushFeatureValues();
  const ClientSessionMapFieldContainer::Map expected = {{"feature/render/mode_x", "4i"},
                                                        {"feature/audio/on", "true"},
                                                        {"feature/audio/name", "\"a_b\""},
                                                        {"feature/audio/gain", "0.500000"},
                                                        {"feature/audio/n", "6u"}};
  EXPECT_EQ(CST::getValue(CST::kFeatures).getMap(), expected);
  EXPECT_EQ(storage_->flushCount(), 2);

  ClientSessionMapFieldContainer merged;
  // Here the key is spelled out in full, because setFeatureValues takes the entries as they are
  // and adds no "feature/" prefix, unlike setFeatureValue.
  CST::setMapValue(merged, "feature/render/mode_x", 5, true);
  CST::setFeatureValues(merged, true);
  EXPECT_EQ(CST::getValue(CST::kFeatures).getMap().at("feature/render/mode_x"), "5i");
  // The callback edits the map in place, which allows a removal that the setters cannot express.
  CST::updateFeatureValues(
      [](ClientSessionMapFieldContainer& values) {
        CST::eraseMapValue(values, "feature/audio/on");
      },
      true);
  EXPECT_EQ(CST::getValue(CST::kFeatures).getMap().count("feature/audio/on"), 0u);
  // An empty callback throws the exception std::function raises when it is called without a
  // target, and the tracker passes it on to the caller.
  EXPECT_THROW(CST::updateFeatureValues(nullptr, false), std::bad_function_call);

  // The "Features" key reports its entries as they are.
  Points points(-1, Analytics::InfluxDb::kPointEvent);
  CST::reportGroup("Features", points);
  EXPECT_EQ(points.getField("feature/render/mode_x"), "5i");
}

// --- Collectors ------------------------------------------------------------------

TEST(ClientSessionCollectorsTest, ValueCollectorsFilterTheirValues) {
  // The collectors take different value types, so each row wraps its call in a lambda without
  // captures. Such a lambda converts to the plain function pointer that the struct holds.
  struct Case {
    const char* what;
    void (*report)(Points&);
    Fields fields;
  };
  const std::string n = "f";
  // The rows sit at the limits: 0 is not positive but is non-negative, and -1.0 itself is refused
  // where -0.5 passes. The integer conversion cuts off decimals before testing, so 0.9 becomes 0
  // and is dropped while 2.9 becomes 2. Values beyond 64 bits stop at the maximum and NaN is
  // dropped; both need handling before the cast, since C++ leaves casting such values undefined.
  const Case cases[] = {
      {"positive 0", [](Points& p) { CST::reportIfPositive(p, "f", 0); }, {}},
      {"positive 2", [](Points& p) { CST::reportIfPositive(p, "f", 2); }, {{"f", "2i"}}},
      {"non-negative -1", [](Points& p) { CST::reportIfNonNegative(p, "f", -1); }, {}},
      {"non-negative 0", [](Points& p) { CST::reportIfNonNegative(p, "f", 0); }, {{"f", "0i"}}},
      {"zero or one -1", [](Points& p) { CST::reportIfZeroOrOne(p, "f", -1); }, {}},
      {"zero or one 1", [](Points& p) { CST::reportIfZeroOrOne(p, "f", 1); }, {{"f", "1i"}}},
      {"zero or one 2", [](Points& p) { CST::reportIfZeroOrOne(p, "f", 2); }, {}},
      {"double positive 0", [](Points& p) { CST::reportDoubleIfPositive(p, "f", 0.0); }, {}},
      {"double positive",
       [](Points& p) { CST::reportDoubleIfPositive(p, "f", 0.5); },
       {{"f", "0.500000"}}},
      {"above -1", [](Points& p) { CST::reportDoubleAboveMinusOne(p, "f", -1.0); }, {}},
      {"above -0.5",
       [](Points& p) { CST::reportDoubleAboveMinusOne(p, "f", -0.5); },
       {{"f", "-0.500000"}}},
      {"as integer 0.9", [](Points& p) { CST::reportDoubleAsIntegerIfPositive(p, "f", 0.9); }, {}},
      {"as integer 2.9",
       [](Points& p) { CST::reportDoubleAsIntegerIfPositive(p, "f", 2.9); },
       {{"f", "2i"}}},
      {"as integer huge",
       [](Points& p) { CST::reportDoubleAsIntegerIfPositive(p, "f", 1e300); },
       {{"f", "9223372036854775807i"}}},
      {"as integer NaN",
       [](Points& p) { CST::reportDoubleAsIntegerIfPositive(p, "f", std::nan("")); },
       {}},
      {"string empty", [](Points& p) { CST::reportStringIfNotEmpty(p, "f", ""); }, {}},
      {"string", [](Points& p) { CST::reportStringIfNotEmpty(p, "f", "a,b"); }, {{"f", "\"a_b\""}}},
      {"bool false", [](Points& p) { CST::reportBool(p, "f", false); }, {{"f", "false"}}},
      {"bool if true false", [](Points& p) { CST::reportBoolIfTrue(p, "f", false); }, {}},
      {"bool if true", [](Points& p) { CST::reportBoolIfTrue(p, "f", true); }, {{"f", "true"}}},
  };
  for (const Case& c : cases) {
    Points points(-1, Analytics::InfluxDb::kPointEvent);
    c.report(points);
    EXPECT_EQ(fieldsOf(points), c.fields) << c.what;
  }
}

TEST(ClientSessionCollectorsTest, MapCollectorsTakeTheEntriesOfTheirForm) {
  // Puts the texts into the map unchanged, so malformed entries such as "x1u" reach the collectors
  // without being quoted by setMapValue.
  const auto mapOf = [](ClientSessionMapFieldContainer::Map entries) {
    ClientSessionMapFieldContainer map;
    map.getMap() = std::move(entries);
    return map;
  };
  Points points(-1, Analytics::InfluxDb::kPointEvent);
  // The entries must be digits with or without a trailing u; "7" is reported as "7u", while "x1u"
  // and the empty text are dropped. The memory snapshot below reads the same form and also drops
  // zero.
  CST::reportExperienceLaunchFlowEvents(
      points, "", mapOf({{"join", "123u"}, {"x", "x1u"}, {"empty", ""}, {"seven", "7"}}));
  CST::reportMemorySnapshot(
      points, "",
      mapOf({{"heap", "5u"}, {"zero", "0u"}, {"plain", "12"}, {"u", "u"}, {"neg", "-1u"}}));
  // The key is set into the middle of a long field name. A negative number is dropped, but the
  // text "x" is not: it reads as 0 and is reported as such.
  CST::reportAndroidTrimMemoryCounters(points, "",
                                       mapOf({{"Low", "2.5"}, {"Gone", "-1"}, {"Text", "x"}}));
  // A value is two numbers with a slash between, quoted or not: "100/4" gives 100 under the
  // category and 4 under its allocs. An entry is dropped when the first number is 0 or malformed,
  // or when there is no slash.
  CST::reportMemoryCategoryMap(
      points, "", mapOf({{"Lua", "\"100/4\""}, {"None", "0/3"}, {"Bad", "1x/2"}, {"One", "5"}}));
  const Fields expected = {
      {"elf/join", "123u"},
      {"elf/seven", "7u"},
      {"mss/heap", "5u"},
      {"mss/plain", "12u"},
      {"AndroidTrimMemoryLowCountPerSecond", "2.500000"},
      {"AndroidTrimMemoryTextCountPerSecond", "0.000000"},
      {"mc/Lua", "100u"},
      {"mc/Lua/allocs", "4u"},
  };
  EXPECT_EQ(fieldsOf(points), expected);
}

TEST(ClientSessionCollectorsTest, PerformanceControlTextsStopAtTheirFirstFault) {
  struct Case {
    const char* what;
    void (*report)(Points&, const std::string&, const std::string&);
    const char* text;
    Fields fields;
  };
  // A tunable record has nine parts: name, current, requested, minimum and maximum value, enabled,
  // callback count, time and normalized value. An "n" or an unreadable integer leaves out that one
  // field, but an unreadable time ends the reading, so b's 9 is not reported. Secondary metrics
  // come as name, type (i or d) and value, and impact states as name and value. In those two a bad
  // value ends the list with the earlier fields kept, and a name without a value adds nothing.
  const Case cases[] = {
      {"tunables",
       CST::reportPerfControlTunables,
       "t,n,n,n,n,1,4,2.5,n",
       {{"perfcontrol/t_enabled", "true"},
        {"perfcontrol/t_callbackCount", "4i"},
        {"perfcontrol/t_timeSinceLastRequested", "2.500000"}}},
      {"tunables whole",
       CST::reportPerfControlTunables,
       "a,1,2,-3,4,0,5,0.5,0.25,b,n,n,n,n,1,1,x,9",
       {{"perfcontrol/a_currentValue", "1i"},
        {"perfcontrol/a_requestedValue", "2i"},
        {"perfcontrol/a_minValue", "-3i"},
        {"perfcontrol/a_maxValue", "4i"},
        {"perfcontrol/a_enabled", "false"},
        {"perfcontrol/a_callbackCount", "5i"},
        {"perfcontrol/a_timeSinceLastRequested", "0.500000"},
        {"perfcontrol/a_normalizedCurrentValue", "0.250000"},
        // b's time is no number: b's fields so far stay, nothing more.
        {"perfcontrol/b_enabled", "true"},
        {"perfcontrol/b_callbackCount", "1i"}}},
      {"tunables no-number integer",
       CST::reportPerfControlTunables,
       "c,zz,n,n,n,q,2,1,",
       {{"perfcontrol/c_callbackCount", "2i"},
        {"perfcontrol/c_timeSinceLastRequested", "1.000000"},
        {"perfcontrol/c_normalizedCurrentValue", "0.000000"}}},
      {"secondary",
       CST::reportPerfControlSecondaryMetrics,
       "a,i,5,b,d,1.5,c,x,9,d,i,zz,e,i,1",
       {{"perfcontrol/a", "5i"}, {"perfcontrol/b", "1.500000"}}},
      {"secondary dangling",
       CST::reportPerfControlSecondaryMetrics,
       "a,i,5,b,i",
       {{"perfcontrol/a", "5i"}}},
      {"secondary double fault",
       CST::reportPerfControlSecondaryMetrics,
       "a,d,0,b,d,x,c,i,3",
       {{"perfcontrol/a", "0.000000"}}},
      {"impact",
       CST::reportPerfControlImpactStates,
       "s1,0.5,s2,0.25",
       {{"perfcontrol/s1", "0.500000"}, {"perfcontrol/s2", "0.250000"}}},
      {"impact fault",
       CST::reportPerfControlImpactStates,
       "s1,0.5,s2,abc,s3,1",
       {{"perfcontrol/s1", "0.500000"}}},
      {"impact dangling",
       CST::reportPerfControlImpactStates,
       "s1,1,s2,",
       {{"perfcontrol/s1", "1.000000"}}},
  };
  for (const Case& c : cases) {
    Points points(-1, Analytics::InfluxDb::kPointEvent);
    c.report(points, "", c.text);
    EXPECT_EQ(fieldsOf(points), c.fields) << c.what;
  }
}

TEST(ClientSessionCollectorsTest, V2TunablesAddTheirTotals) {
  {
    Points points(-1, Analytics::InfluxDb::kPointEvent);
    // An empty text still yields the totals. With no tunable to count the averages are 0, so no
    // division by a count of zero shows up in the fields.
    CST::reportPerfControlV2Tunables(points, "", "");
    EXPECT_EQ(fieldsOf(points),
              (Fields{{"perfcontrol/total_normalizedCurrentToBudgetRatio", "0.000000"},
                      {"perfcontrol/total_normalizedBudgetToIdealRatio", "0.000000"},
                      {"perfcontrol/aggregatedTelemetryExcludedTunables", "\"\""}}));
  }
  // The flag is set after the block above, which needs it unset. Entries are separated by commas,
  // trimmed, and compared with inner blanks as underscores, so " skip me " matches the tunable
  // "skip_me". The blank entry between the commas excludes nothing.
  FLog::testing::ScopedString excluded(
      DFString::PerformanceControlAggregatedTelemetryExcludedTunables,
      std::string(" skip me , ,other\t"));
  Points points(-1, Analytics::InfluxDb::kPointEvent);
  // Three records: "a" counts, "skip_me" is excluded, "off" is disabled.
  CST::reportPerfControlV2Tunables(points, "",
                                   "a,1,10,5,20,1,0.5,0.25,"
                                   "skip_me,1,1,1,1,1,0.9,0.9,"
                                   "off,0,1,1,1,1,0.1,x,"
                                   "b,1,,,,,0.7,-1");
  // A record has eight parts: name, enabled, budget, current and ideal memory, priority and the
  // two ratios. Excluded and disabled tunables still report their own fields and are left out of
  // the totals only. The unreadable last part of "off" costs just that field and b is still read,
  // unlike in the older tunables format, while b's empty parts read as 0. The flag's text is
  // reported with its commas, the tab turned into a blank.
  const Fields expected = {
      {"perfcontrol/a_enabled", "true"},
      {"perfcontrol/a_budgetMemory", "10.000000"},
      {"perfcontrol/a_currentMemory", "5.000000"},
      {"perfcontrol/a_idealMemory", "20.000000"},
      {"perfcontrol/a_priority", "1.000000"},
      {"perfcontrol/a_normalizedCurrentToBudgetRatio", "0.500000"},
      {"perfcontrol/a_normalizedBudgetToIdealRatio", "0.250000"},
      {"perfcontrol/skip_me_enabled", "true"},
      {"perfcontrol/skip_me_budgetMemory", "1.000000"},
      {"perfcontrol/skip_me_currentMemory", "1.000000"},
      {"perfcontrol/skip_me_idealMemory", "1.000000"},
      {"perfcontrol/skip_me_priority", "1.000000"},
      {"perfcontrol/skip_me_normalizedCurrentToBudgetRatio", "0.900000"},
      {"perfcontrol/skip_me_normalizedBudgetToIdealRatio", "0.900000"},
      {"perfcontrol/off_enabled", "false"},
      {"perfcontrol/off_budgetMemory", "1.000000"},
      {"perfcontrol/off_currentMemory", "1.000000"},
      {"perfcontrol/off_idealMemory", "1.000000"},
      {"perfcontrol/off_priority", "1.000000"},
      {"perfcontrol/off_normalizedCurrentToBudgetRatio", "0.100000"},
      {"perfcontrol/b_enabled", "true"},
      {"perfcontrol/b_budgetMemory", "0.000000"},
      {"perfcontrol/b_currentMemory", "0.000000"},
      {"perfcontrol/b_idealMemory", "0.000000"},
      {"perfcontrol/b_priority", "0.000000"},
      {"perfcontrol/b_normalizedCurrentToBudgetRatio", "0.700000"},
      {"perfcontrol/b_normalizedBudgetToIdealRatio", "-1.000000"},
      // a and b count: (0.5 + 0.7) / 2; b's -1 is no ratio, so a's 0.25 alone.
      {"perfcontrol/total_normalizedCurrentToBudgetRatio", "0.600000"},
      {"perfcontrol/total_normalizedBudgetToIdealRatio", "0.250000"},
      {"perfcontrol/aggregatedTelemetryExcludedTunables", "\" skip me , ,other \""},
  };
  EXPECT_EQ(fieldsOf(points), expected);
}

TEST(ClientSessionCollectorsTest, PairsAndTriples) {
  // The collectors below add to the same points object, and the "mc/" prefix keeps their fields
  // apart.
  Points points(-1, Analytics::InfluxDb::kPointEvent);
  CST::reportStringPairs(points, "", "a,1,b,two,c");
  CST::reportMemoryCategoryTriples(points, "", "lua,3,300,none,1,0,bad,x,5,gfx,2,20");
  // Pairs are reported as quoted text even when they look like numbers, and the last name without
  // a partner is dropped. Triples are name, allocation count, size, so lua's 3 goes to allocs and
  // 300 to the category, the reverse of the "100/4" order in the map form. A zero size or an
  // unreadable count drops that triple only, and gfx after it is still read.
  const Fields expected = {{"a", "\"1\""},        {"b", "\"two\""},
                           {"mc/lua", "\"300\""}, {"mc/lua/allocs", "\"3\""},
                           {"mc/gfx", "\"20\""},  {"mc/gfx/allocs", "\"2\""}};
  EXPECT_EQ(fieldsOf(points), expected);
}

// --- CEvent ------------------------------------------------------------------------

TEST(CEventTest, WaitsEndWhenSignalledOrWhenTheTimeRunsOut) {
  using Clock = std::chrono::steady_clock;
  // The constructor argument chooses manual reset. Wait returns 0 when the event was signalled and
  // 258 when the time ran out; with a time of 0 it only looks at the state and does not block, for
  // which 500 ms leaves room on a busy machine.
  CST::CEvent unsignalled(false);
  auto start = Clock::now();
  EXPECT_EQ(unsignalled.Wait(0), 258);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

  // An auto-reset event ends one wait per Set.
  CST::CEvent autoReset(false);
  // The event is set while nobody waits, and the signal is kept for the next wait. That wait uses
  // it up, so the second one has to run its full 50 ms.
  autoReset.Set();
  EXPECT_EQ(autoReset.Wait(1000), 0);
  // The clock is read again here so that the lower bound covers only the second wait and not the
  // first.
  start = Clock::now();
  EXPECT_EQ(autoReset.Wait(50), 258);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_FALSE(autoReset.WaitFor(0));

  // A manual-reset one stays signalled until Reset.
  CST::CEvent manual(true);
  manual.Set();
  EXPECT_EQ(manual.Wait(0), 0);
  EXPECT_TRUE(manual.WaitFor(0));
  manual.Reset();
  EXPECT_EQ(manual.Wait(0), 258);

  // A waiter without limit is released by another thread's Set; all waiters
  // of a manual-reset event are.
  CST::CEvent release(true);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      // Wait without an argument has no time limit. If Set failed to release one of the threads,
      // the join below would block and the test would hang rather than fail.
      if (release.Wait() == 0) released.fetch_add(1);
    });
  // The pause gives the threads time to block in Wait before the event is set. The result does not
  // depend on it: a manual-reset event stays signalled, so a thread that arrives late passes at
  // once.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.Set();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 3);
}

// --- Threads ------------------------------------------------------------------------

TEST_F(SessionTest, EightThreadsReadOnlyValuesSomeThreadWrote) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::vector<std::shared_ptr<InMemoryClientSessionMetricStorage>> storages;
  for (int i = 0; i < 3; ++i)
    storages.push_back(std::make_shared<InMemoryClientSessionMetricStorage>());
  CST::setMetricStorage(storages[0]);

  // A value written is thread * 100000 + round + 1; an unwritten one reads
  // as the default -1.
  const auto plausible = [](long long value) {
    if (value == -1) return true;
    const long long thread = value / 100000, round = value % 100000;
    return thread >= 0 && thread < kThreads && round >= 1 && round <= kRounds;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> implausible{0};
  // Because the storage is exchanged all the time, a thread may write to one storage and read from
  // another. Its read can return another thread's value, an older one or the default, so the
  // checks ask for a plausible value and not for the one just written.
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      CST::setMetricStorage(storages[i % storages.size()]);
      // The flag word changes under the writers too (bits of no meaning).
      CST::setKeyFlags("SessionIndex", (i & 1) != 0 ? 0x10 : 0);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 1; round <= kRounds; ++round) {
        CST::setValue(CST::kSessionIndex, static_cast<long long>(t) * 100000 + round, false);
        if (!plausible(CST::getValue(CST::kSessionIndex))) implausible.fetch_add(1);
        CST::setValue(CST::kPlaySessionId, "thread" + std::to_string(t), round % 50 == 0);
        const std::string id = CST::getValue(CST::kPlaySessionId);
        // An empty id comes from a storage that has not had one written yet. Calling rfind with
        // position 0 tests only whether the text starts with "thread".
        if (!id.empty() && id.rfind("thread", 0) != 0) implausible.fetch_add(1);
        // Each thread uses its own feature name and 20 value names, so no two threads write the
        // same entry and the final contents can be predicted exactly.
        CST::setFeatureValue("t" + std::to_string(t), "r" + std::to_string(round % 20), round,
                             round % 100 == 0);
      }
    });
  for (std::thread& thread : threads) thread.join();
  // The swapper is stopped only after the writers are done, so the storage keeps changing as long
  // as they run. It must also be joined before the flags are cleared below, or it could set 0x10
  // again afterwards.
  stop = true;
  swapper.join();
  CST::setKeyFlags("SessionIndex", 0);

  EXPECT_EQ(implausible.load(), 0);
  // The entries are checked in the tracker's memory and not in a storage, because each of the
  // three storages holds only what was written while it was the current one.
  auto features = CST::getFeatureValues();
  ASSERT_EQ(features.values.getMap().size(), static_cast<size_t>(kThreads * 20));
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < 20; ++r) {
      // Each entry holds the thread's last round with that remainder.
      const int last = kRounds - ((kRounds - r) % 20);
      EXPECT_EQ(
          features.values.getMap().at("feature/t" + std::to_string(t) + "/r" + std::to_string(r)),
          std::to_string(last) + "i");
    }
}

TEST_F(SessionTest, FlagWordsChangeWhileOtherThreadsWriteTheKey) {
  // setKeyFlags replaces the word that every write of the key reads.
  constexpr int kWriters = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> implausible{0};
  std::thread flagger([&] {
    // The word alternates between 0 and SkipWrites, so some of the writes below are dropped and
    // others go through.
    for (int i = 0; !stop.load(); ++i) CST::setKeyFlags("LastPlaceId", (i & 1) * CST::SkipWrites);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t)
    writers.emplace_back([&, t] {
      for (long long round = 1; round <= 2000; ++round) {
        CST::setValue(CST::kLastPlaceId, t * 10000 + round, round % 500 == 0);
        const long long read = CST::getValue(CST::kLastPlaceId);
        // The highest value written is 3 * 10000 + 2000 = 32000. A skipped write means the read
        // may return an older value or another writer's, so only the range of each part is
        // checked. Zero passes too, though no writer stores it.
        if (read < 0 || read % 10000 > 2000 || read / 10000 >= kWriters) implausible.fetch_add(1);
      }
    });
  for (std::thread& writer : writers) writer.join();
  stop = true;
  flagger.join();
  // The flagger may have stopped with SkipWrites set. The word is cleared after its join, so that
  // the write of 77 below takes effect and later tests can write the key.
  CST::setKeyFlags("LastPlaceId", 0);
  EXPECT_EQ(implausible.load(), 0);
  CST::setValue(CST::kLastPlaceId, 77LL, false);
  EXPECT_EQ(CST::getValue(CST::kLastPlaceId), 77);
}

}  // namespace
}  // namespace ZVT
