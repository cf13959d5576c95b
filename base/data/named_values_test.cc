/*
 * Checks name lookup, replacement and growth of the named-value registry. Most tests read the
 * process-wide instance, which the static objects below fill as they are constructed, so no test
 * has to register them first. The growth test fills a registry of its own, where exact sizes and
 * capacities can be expected. Getter results differ from the defaults, so a read shows which of
 * the two it came from.
 */
#include "base/data/named_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ZVT {
namespace {

uint64_t first() { return 11; }
uint64_t second() { return 22; }

// Statics, as components declare them: they register before main.
NamedValue<uint64_t> g_firstUsed("NamedValuesTest::usedBytes", &first, 1);
// Statics in one source file are built in declaration order, so this object registers second and
// takes the name from g_firstUsed.
NamedValue<uint64_t> g_secondUsed("NamedValuesTest::usedBytes", &second, 2);
NamedValue<int> g_sharedInt(
    "NamedValuesTest::shared", [] { return -5; }, 0);
NamedValue<double> g_sharedDouble(
    "NamedValuesTest::shared", [] { return 2.5; }, 0.0);
// A null pointer makes an empty function, which sends read() to the default. 1.25 is exact in
// binary, so comparing with == is sound.
NamedValue<float> g_noGetter("NamedValuesTest::noGetter", nullptr, 1.25f);
// The name has 57 characters, more than the 32 the name buffer is declared with.
NamedValue<bool> g_longName(
    "NamedValuesTest::aNameThatIsLongerThanThirtyTwoCharacters", [] { return true; }, false);

TEST(NamedValues, ALaterObjectTakesTheNameAndEachKeepsItsGetter) {
  const NamedValues& registry = NamedValues::instance();
  const auto& names = registry.nameMap<uint64_t>();
  const auto named = names.find<std::string_view>("NamedValuesTest::usedBytes");
  ASSERT_NE(named, names.end());
  EXPECT_EQ(named->value, &g_secondUsed);

  const auto& objects = registry.objectMap<uint64_t>();
  // Found by address, not by name: the first object's entry remains although its name now leads to
  // the second.
  const auto firstSource = objects.find(&g_firstUsed);
  const auto secondSource = objects.find(&g_secondUsed);
  ASSERT_NE(firstSource, objects.end());
  ASSERT_NE(secondSource, objects.end());
  EXPECT_EQ(firstSource->value.getter(), 11u);
  EXPECT_EQ(firstSource->value.defaultValue, 1u);
  EXPECT_EQ(secondSource->value.getter(), 22u);
  EXPECT_EQ(secondSource->value.defaultValue, 2u);

  uint64_t value = 0;
  ASSERT_TRUE(registry.read<uint64_t>("NamedValuesTest::usedBytes", value));
  EXPECT_EQ(value, 22u);
}

TEST(NamedValues, TypesDoNotShareNames) {
  const NamedValues& registry = NamedValues::instance();
  int i = 0;
  double d = 0;
  ASSERT_TRUE(registry.read<int>("NamedValuesTest::shared", i));
  ASSERT_TRUE(registry.read<double>("NamedValuesTest::shared", d));
  EXPECT_EQ(i, -5);
  EXPECT_EQ(d, 2.5);
  int64_t absent = 7;
  EXPECT_FALSE(registry.read<int64_t>("NamedValuesTest::shared", absent));
  EXPECT_EQ(absent, 7) << "a failed read leaves the output alone";
  EXPECT_FALSE(registry.read<int>("NamedValuesTest::missing", i));

  float f = 0;
  ASSERT_TRUE(registry.read<float>("NamedValuesTest::noGetter", f));
  EXPECT_EQ(f, 1.25f) << "an empty getter reads as the default";
}

TEST(NamedValues, LongNamesAreKeptWhole) {
  const std::string name = "NamedValuesTest::aNameThatIsLongerThanThirtyTwoCharacters";
  EXPECT_EQ(g_longName.name(), name);
  bool value = false;
  ASSERT_TRUE(NamedValues::instance().read<bool>(name, value));
  EXPECT_TRUE(value);
  EXPECT_EQ(g_firstUsed.name(), "NamedValuesTest::usedBytes");
}

TEST(NamedValues, SeventeenValuesGrowTheirTypesMapsOnceAndNoOthers) {
  // A registry of its own, so that the counts are not those of the process.
  static NamedValue<int64_t>* objects[17];
  for (int i = 0; i < 17; ++i) {
    // Built once even if the test is repeated in the same process, and never deleted, because the
    // process-wide registry keeps each object's address.
    if (objects[i] == nullptr)
      objects[i] = new NamedValue<int64_t>(
          "NamedValuesTest::many" + std::to_string(i), [i] { return int64_t{i}; }, -1);
  }
  NamedValues registry;
  for (int i = 0; i < 16; ++i)
    registry.registerValue<int64_t>(
        *objects[i], [] { return int64_t{0}; }, 0);
  // Sixteen entries fill a capacity of 16 completely without growth; the seventeenth below doubles
  // both maps to 32.
  EXPECT_EQ(registry.nameMap<int64_t>().capacity(), 16u);
  EXPECT_EQ(registry.objectMap<int64_t>().capacity(), 16u);
  registry.registerValue<int64_t>(
      *objects[16], [] { return int64_t{0}; }, 0);
  EXPECT_EQ(registry.nameMap<int64_t>().size(), 17u);
  EXPECT_EQ(registry.objectMap<int64_t>().size(), 17u);
  EXPECT_EQ(registry.nameMap<int64_t>().capacity(), 32u);
  EXPECT_EQ(registry.objectMap<int64_t>().capacity(), 32u);

  // Registering an address again keeps its first getter and default.
  registry.registerValue<int64_t>(
      *objects[3], [] { return int64_t{99}; }, 42);
  int64_t value = 0;
  // The name is pointed at the same object again, but emplace finds the address already recorded
  // and drops the new getter, so the result is 0 and not 99.
  ASSERT_TRUE(registry.read<int64_t>("NamedValuesTest::many3", value));
  EXPECT_EQ(value, 0);
  // Checked apart from read(), which uses the getter here and would not reveal a default changed
  // to 42.
  EXPECT_EQ(registry.objectMap<int64_t>().find(objects[3])->value.defaultValue, 0);

  EXPECT_EQ(registry.nameMap<bool>().size() + registry.nameMap<int>().size() +
                registry.nameMap<uint64_t>().size() + registry.nameMap<double>().size() +
                registry.nameMap<float>().size(),
            0u);
  // Capacity is compared as well as size, to show that maps of unused types hold no slots at all.
  EXPECT_EQ(registry.objectMap<bool>().capacity() + registry.objectMap<int>().capacity() +
                registry.objectMap<uint64_t>().capacity() +
                registry.objectMap<double>().capacity() + registry.objectMap<float>().capacity(),
            0u);
}

}  // namespace
}  // namespace ZVT
