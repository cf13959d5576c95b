/*
 * Checks the bucket scale, the attribute set and the two event kinds against worked numbers. The
 * attribute tests lean on keys that change type, because that is where the typed maps and the key
 * index must move together. The event test builds the same histogram by merging and from dense
 * counts, and expects the two to be equal.
 */
#include "telemetry/v2_events.h"

#include <gtest/gtest.h>

#include <cmath>

#include "telemetry/fields_container.h"

namespace ZVT::Telemetry {
namespace {

TEST(HistogramBucketIndex, TheScale) {
  struct Case {
    double x;
    int32_t index;
  };
  // Covers both ends of the scale and its exact steps: 1e11 still belongs to 271 while 2e11 goes
  // to 272, and 0.0001 opens the scale at 2 while 0.00005 falls to 1.
  const Case cases[] = {
      {1, 73},      {10, 91},       {100, 109},      {0.5, 68},         {0.0001, 2},
      {0.00005, 1}, {1e11, 271},    {2e11, 272},     {-1, -73},         {0, -1},
      {1e-7, -1},   {-0.00005, -1}, {INFINITY, 272}, {-INFINITY, -272}, {std::nan(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(histogramBucketIndex(c.x), c.index) << c.x;
  // No number gets the NaN's index.
  for (double x = 1e-12; x < 1e13; x *= 1.01) {
    // A bucket spans a factor of 10^(1/18), about 1.136, so steps of 1% land in each one several
    // times, and the loop runs past both ends of the scale.
    ASSERT_NE(histogramBucketIndex(x), 0) << x;
    ASSERT_NE(histogramBucketIndex(-x), 0) << -x;
  }
}

TEST(Attributes, TypesEstimateHashAndEquality) {
  Attributes a;
  a.setBool("k", 1, true);
  // The same key under a new type moves from the bool map to the int64 map, so the size stays 1.
  a.setInt64("k", 1, 5);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_TRUE(a.bools().empty());
  EXPECT_EQ(a.int64s().at("k"), 5);
  EXPECT_EQ(a.byteEstimate(), 11u) << "2 + 9: never reduced";
  a.setInt32(nullptr, 0, 3);
  EXPECT_EQ(a.int64s().at(""), 3) << "a null key is the empty key; int32 goes to int64";
  a.setString("s", 1, "text");
  a.setDouble("d", 1, 0.0);
  // The empty key with an int32 adds 0 + 4, "s" with "text" adds 1 + 4, and "d" with a double adds
  // 1 + 8.
  EXPECT_EQ(a.byteEstimate(), 11u + 4 + 5 + 9);

  Attributes b = a;
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_TRUE(a == b);
  b.setUint64("u", 1, 7);
  EXPECT_EQ(a.hash(), b.hash()) << "uint64 entries take no part in the hash";
  EXPECT_FALSE(a == b) << "but in equality";
  Attributes c = a;
  c.setDouble("d", 1, -0.0);
  EXPECT_EQ(a.hash(), c.hash()) << "both zeros hash alike";
  c.setDouble("d", 1, std::nan(""));
  // Both sides are one object with one hash, so it is the comparison of the double maps that
  // fails.
  EXPECT_FALSE(c == c) << "NaN never matches";
  c.removeKey("d");
  EXPECT_EQ(c.doubles().size(), 0u);
  EXPECT_NE(c.hash(), a.hash());
}

// Copies, moves and assignments each keep a key index of their own: the
// original can go and the copy still replaces and removes its keys (a
// stale index would read freed keys, which the sanitizer build catches).
TEST(Attributes, CopiesAndMovesKeepTheirOwnKeysAndManyKeysStayFindable) {
  Attributes b;
  {
    Attributes a;
    // Odd keys go in from the highest down as strings, even keys upwards as int64 values. The 200
    // entries outgrow the index's first reservation, so it reallocates while its views must hold.
    for (int i = 199; i >= 0; i -= 2)
      a.setString(("key" + std::to_string(i)).c_str(), 3 + std::to_string(i).size(), "v");
    for (int i = 0; i < 200; i += 2)
      a.setInt64(("key" + std::to_string(i)).c_str(), 3 + std::to_string(i).size(), i);
    ASSERT_EQ(a.size(), 200u);
    b = a;
    Attributes copied(a);
    EXPECT_TRUE(copied == a);
  }
  // Short keys may lie inside the string object itself, so the views survive only because a moved
  // map hands over its nodes.
  Attributes moved(std::move(b));
  for (int i = 0; i < 200; ++i) {
    const std::string key = "key" + std::to_string(i);
    // Each call must find the key under its old type; a missed one would leave an entry behind in
    // strings or int64s.
    moved.setBool(key.c_str(), key.size(), true);
  }
  EXPECT_EQ(moved.size(), 200u);
  EXPECT_EQ(moved.bools().size(), 200u);
  EXPECT_TRUE(moved.strings().empty());
  EXPECT_TRUE(moved.int64s().empty());
  // A key given as a view of the set's own stored key, across a change of
  // type.
  const std::string_view own = moved.bools().begin()->first;
  moved.setDouble(own.data(), own.size(), 1.5);
  EXPECT_EQ(moved.doubles().size(), 1u);
  EXPECT_EQ(moved.size(), 200u);
  // Removes 0, 3, up to 198, which is 67 keys. One of them is "key0", the first key in the map and
  // so the one just turned into a double; hence the sum over both maps below.
  for (int i = 0; i < 200; i += 3) moved.removeKey("key" + std::to_string(i));
  EXPECT_EQ(moved.size(), 200u - 67u);
  EXPECT_EQ(moved.bools().size() + moved.doubles().size(), 200u - 67u);
}

TEST(Attributes, FromFieldsWithMapKeys) {
  FieldsContainer fields;
  fields.addField("x", true);
  fields.addField("x", int64_t{2});
  fields.addField("n", 1.5);
  fields.addMapField("M", "K1", int64_t{1});
  fields.addMapField("M", "K2", int64_t{2});
  fields.addMapField("E", "K", std::string_view("v"));
  const Attributes a(fields);
  EXPECT_EQ(a.int64s().at("x"), 2) << "the later list wins";
  EXPECT_TRUE(a.bools().empty());
  EXPECT_EQ(a.int64s().at("M/K1"), 1);
  EXPECT_EQ(a.int64s().at("M/K2"), 2);
  EXPECT_EQ(a.strings().at("E/K"), "v");
  EXPECT_EQ(a.doubles().at("n"), 1.5);
}

TEST(V2Events, CountersAndHistogramsMergeAndCompare) {
  Attributes attributes;
  attributes.setString("a", 1, "b");
  auto one = std::make_shared<V2CounterEvent>("c", attributes, 2.0, 1.0);
  auto two = std::make_shared<V2CounterEvent>("c", attributes, 3.0, 1.0);
  EXPECT_FALSE(one->equals(*two));
  EXPECT_TRUE(one->merge(two));
  EXPECT_EQ(one->getValue(), 5.0);
  // The estimate is the name's 1, the attributes' 2 and the counter's 8; the merge added nothing.
  EXPECT_EQ(one->getSizeEstimate(), 1u + 2 + 8);

  auto h1 = std::make_shared<V2HistogramEvent>("h", attributes, 1.0);
  auto h2 = std::make_shared<V2HistogramEvent>("h", attributes, 10.0);
  const uint64_t before = h1->getSizeEstimate();
  // 1.0 lies in bucket 73 and 10.0 in bucket 91, so the merge has to add a bucket.
  EXPECT_TRUE(h1->merge(h2));
  EXPECT_EQ(h1->getSizeEstimate(), before + 8) << "one new bucket";
  EXPECT_EQ(h1->getCount(), 2);
  EXPECT_EQ(h1->getSum(), 11.0);
  EXPECT_FALSE(h1->merge(one)) << "another kind is not merged";
  EXPECT_EQ(h1->getSum(), 11.0);

  int32_t dense[545] = {};
  // The offset of 272 turns a bucket index into an element, so these two are the buckets h1 holds
  // after the merge.
  dense[272 + 73] = 1;
  dense[272 + 91] = 1;
  const V2HistogramEvent fromStat("h", attributes, 11.0, dense);
  EXPECT_TRUE(fromStat.equals(*h1));
  EXPECT_FALSE(fromStat.equals(*one));
  const auto empty = fromStat.createEmpty("e", attributes);
  EXPECT_EQ(empty->getKind(), kV2Histogram);
  EXPECT_EQ(empty->getValue(), 0.0);
}

}  // namespace
}  // namespace ZVT::Telemetry
