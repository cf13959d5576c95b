/*
 * Tests descriptors, kind names, the singleton types, value texts, the list of all types and the
 * named pointers. Names are compared by address to prove interning and by text to prove content.
 * The type list and the pointer map are shared by the whole process, so the tests that use them
 * allow for earlier entries: they look at the end of the list, compare sizes before and after, or
 * start from the map's current size. Types made in a test leave the list when they are destroyed,
 * while registered pointers stay in the map.
 */
#include "engine/reflection/type.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/random.h"
#include "engine/math/cframe.h"
#include "engine/math/color.h"
#include "engine/math/ray.h"
#include "engine/math/vector.h"
#include "engine/reflection/descriptor.h"
#include "engine/reflection/name.h"
#include "engine/reflection/variant.h"

namespace ZVT::Reflection {
namespace {

std::string typeNameText(const Name& name) {
  return std::string(name.toString().data(), name.toString().size());
}

TEST(ReflectionDescriptor, EqualTextsShareOneInternedName) {
  const Descriptor::Attributes zero{};
  // Two different ids, 7 and 9, so that a mix-up between getId and getSecondaryId would show.
  Descriptor first("DescriptorTestShared", zero, 7, 9);
  // Other ids than the first: sharing the name depends on the text alone.
  Descriptor second("DescriptorTestShared", zero, 1, 1);
  EXPECT_EQ(first.getNamePointer(), second.getNamePointer());
  EXPECT_EQ(first.getNamePointer(), &Name::lookup("DescriptorTestShared"));
  EXPECT_EQ(first.getAttributeWord(), 0u);
  EXPECT_EQ(first.getAttributeByte(), 0u);
  EXPECT_EQ(first.getId(), 7u);
  EXPECT_EQ(first.getSecondaryId(), 9u);
  EXPECT_STREQ(first.getNameText(), "DescriptorTestShared");

  Descriptor::Attributes some{};
  // The other fields get values of their own too, so a descriptor that copied the wrong one into
  // its word or byte would fail below.
  some.attributeWord = 0x0123456789abcdefull;
  some.attributeByte = 0xa5;
  some.memberByte1 = 1;
  some.classFlagWord = 0x1205;
  Descriptor third(&Name::declare("DescriptorTestOther"), some, 1, 1);
  EXPECT_EQ(third.getAttributeWord(), 0x0123456789abcdefull);
  EXPECT_EQ(third.getAttributeByte(), 0xa5);
}

TEST(ReflectionDescriptor, NullAndEmptyTextsAreTheNullName) {
  const Descriptor::Attributes zero{};
  // The cast picks the overload, since a bare nullptr would fit both the text and the Name form.
  Descriptor fromNull(static_cast<const char*>(nullptr), zero, 1, 1);
  Descriptor fromEmpty("", zero, 1, 1);
  Descriptor fromNullName(static_cast<const Name*>(nullptr), zero, 1, 1);
  EXPECT_EQ(fromNull.getNamePointer(), &Name::getNullName());
  EXPECT_EQ(fromEmpty.getNamePointer(), &Name::getNullName());
  EXPECT_EQ(fromNullName.getNamePointer(), &Name::getNullName());
  EXPECT_STREQ(fromNull.getNameText(), "");
}

TEST(ReflectionDescriptor, OrderIsBytewiseUnsignedWithShorterPrefixFirst) {
  const Descriptor::Attributes zero{};
  struct Case {
    const char* smaller;
    const char* larger;
  };
  // "Banana" sorts before "apple" because B is 0x42 and a is 0x61, so case is not folded. 0x7f
  // before 0x80 needs unsigned bytes: as a signed char, 0x80 is -128 and would come first. "ab"
  // before "b" shows that the first differing byte decides before length does.
  const Case cases[] = {
      {"Left", "Leftmost"}, {"Banana", "apple"}, {"A", "B"}, {"", "a"},
      {"Z\x7f", "Z\x80"},   {"ab", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.smaller) + " < " + c.larger);
    Descriptor smaller(c.smaller, zero, 1, 1);
    Descriptor larger(c.larger, zero, 1, 1);
    EXPECT_TRUE(Descriptor::lessByName(smaller, larger));
    // The reverse must be false as well, or a comparison that always said true would pass.
    EXPECT_FALSE(Descriptor::lessByName(larger, smaller));
  }
  Descriptor one("DescriptorTestSame", zero, 1, 1);
  Descriptor two("DescriptorTestSame", zero, 2, 2);
  // Sorting needs a strict order, so equal names are not less either way, and the ids, 1 against
  // 2, do not break the tie.
  EXPECT_FALSE(Descriptor::lessByName(one, one));
  EXPECT_FALSE(Descriptor::lessByName(one, two));
  EXPECT_FALSE(Descriptor::lessByName(two, one));
}

TEST(ReflectionTypeKinds, NamesByNumber) {
  struct Case {
    uint32_t kind;
    const char* name;
  };
  // The numbers are written out, so moving a kind within the list fails here even though the enum
  // and the name table would move together. The last rows cross the end: 105 still has a name,
  // while 106 and the largest 32-bit value give the empty text.
  const Case cases[] = {
      {0, "Void"},
      {1, "Bool"},
      {6, "String"},
      {8, "Instance"},
      {13, "Vector2Int16"},
      {15, "Rect2d"},
      {16, "CoordinateFrame"},
      {33, "Enum"},
      {34, "Property"},
      {48, "Connection"},
      {49, "ContentId"},
      {50, "DescribedBase"},
      {54, "EventInstance"},
      {63, "SharedString"},
      {94, "Object"},
      {104, "ReplicatingVectorView"},
      {105, "Max"},
      {106, ""},
      {0xffffffffu, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_STREQ(getTypeKindName(c.kind), c.name);
  }
  EXPECT_STREQ(getTypeKindName(TypeKind::Vector3Int16), "Vector3Int16");
  // Every kind below Max has a name of its own.
  std::vector<std::string> names;
  for (uint32_t kind = 0; kind <= 105; ++kind) names.emplace_back(getTypeKindName(kind));
  // Sorting puts equal names side by side, which is what adjacent_find needs to detect a
  // duplicate.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  // An empty name would look the same as the answer for a kind out of range.
  EXPECT_EQ(std::count(names.begin(), names.end(), ""), 0);
}

// One expected row. The type is held by reference, which stays valid because the singletons live
// until exit.
struct SingletonRow {
  const Type& type;
  const char* name;
  const char* tag;
  TypeKind kind;
  bool arithmetic;
  bool floating;
};

TEST(ReflectionTypes, SingletonTable) {
  // Filling the rows calls singleton() for each type, which makes and registers those not yet used
  // in this process.
  const SingletonRow rows[] = {
      {TType<void>::singleton(), "null", "null", TypeKind::Void, false, false},
      {TType<std::shared_ptr<DescribedBase>>::singleton(), "DescribedBase", "DescribedBase",
       TypeKind::DescribedBase, false, false},
      {TType<std::shared_ptr<Instance>>::singleton(), "Instance", "Instance", TypeKind::Instance,
       false, false},
      {TType<std::shared_ptr<Object>>::singleton(), "Object", "Object", TypeKind::Object, false,
       false},
      {TType<InstanceList>::singleton(), "Instances", "Instances", TypeKind::Instances, false,
       false},
      {TType<Lua::EventInstance>::singleton(), "EventInstance", "EventInstance",
       TypeKind::EventInstance, false, false},
      {TType<bool>::singleton(), "bool", "bool", TypeKind::Bool, true, false},
      {TType<float>::singleton(), "float", "float", TypeKind::Float, true, true},
      {TType<int>::singleton(), "int", "int", TypeKind::Int, true, false},
      {TType<long long>::singleton(), "int64", "int64", TypeKind::Int64, true, false},
      {TType<double>::singleton(), "double", "double", TypeKind::Double, true, true},
      {TType<std::string>::singleton(), "string", "string", TypeKind::String, false, false},
      {TType<Vector3>::singleton(), "Vector3", "Vector3", TypeKind::Vector3, false, false},
      {TType<Vector2>::singleton(), "Vector2", "Vector2", TypeKind::Vector2, false, false},
      {TType<Vector2int16>::singleton(), "Vector2int16", "Vector2int16", TypeKind::Vector2Int16,
       false, false},
      {TType<SharedString>::singleton(), "SharedString", "SharedString", TypeKind::SharedString,
       false, false},
      {TType<Random>::singleton(), "Random", "Random", TypeKind::Random, false, false},
      {TType<ScriptConnection>::singleton(), "Connection", "Connection", TypeKind::Connection,
       false, false},
      {TType<Vector3int16>::singleton(), "Vector3int16", "Vector3int16", TypeKind::Vector3Int16,
       false, false},
      {TType<Rect2D>::singleton(), "Rect2D", "Rect2D", TypeKind::Rect2d, false, false},
      {TType<Color3>::singleton(), "Color3", "Color3", TypeKind::Color3, false, false},
      {TType<Color3uint8>::singleton(), "Color3uint8", "Color3uint8", TypeKind::Color3uint8, false,
       false},
      {TType<Ray>::singleton(), "Ray", "Ray", TypeKind::Ray, false, false},
      {TType<SystemAddress>::singleton(), "SystemAddress", "SystemAddress", TypeKind::SystemAddress,
       false, false},
      {TType<ContentId>::singleton(), "ContentId", "Content", TypeKind::ContentId, false, false},
      {TType<CoordinateFrame>::singleton(), "CoordinateFrame", "CoordinateFrame",
       TypeKind::CoordinateFrame, false, false},
  };
  // Taken after the rows are filled; an earlier snapshot could lack singletons that the rows were
  // the first to make.
  const std::vector<const Type*> all = Type::getAllTypes();
  for (const SingletonRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(row.type.getNameText(), row.name);
    EXPECT_EQ(typeNameText(row.type.getTag()), row.tag);
    // lookup never creates, so a match shows that constructing the type interned its name.
    EXPECT_EQ(&row.type.getName(), &Name::lookup(row.name));
    EXPECT_EQ(row.type.getKind(), row.kind);
    EXPECT_STREQ(row.type.getKindName(), getTypeKindName(row.kind));
    EXPECT_EQ(row.type.isArithmetic(), row.arithmetic);
    EXPECT_EQ(row.type.isFloatingPoint(), row.floating);
    EXPECT_FALSE(row.type.isEnum());
    EXPECT_FALSE(row.type.getFourthFlag());
    EXPECT_FALSE(row.type.getFifthFlag());
    EXPECT_EQ(row.type.getAttributeWord(), 0u);
    EXPECT_EQ(row.type.getAttributeByte(), 0u);
    // Both ids are the 1 that Type's constructors hand to Descriptor.
    EXPECT_EQ(row.type.getId(), 1u);
    EXPECT_EQ(row.type.getSecondaryId(), 1u);
    // Exactly one: zero would mean that the type never registered, two that it registered twice.
    EXPECT_EQ(std::count(all.begin(), all.end(), &row.type), 1);
  }
  // A second call gives the same object.
  EXPECT_EQ(&TType<long long>::singleton(), &TType<long long>::singleton());
  EXPECT_EQ(&TType<ContentId>::singleton(), &TType<ContentId>::singleton());
  std::ostringstream out;
  out << TType<Vector3>::singleton();
  EXPECT_EQ(out.str(), "Type::Vector3");
}

TEST(ReflectionTypes, ValueTexts) {
  auto instance = std::make_shared<Instance>();
  auto object = std::make_shared<Object>();
  Vector3 v(1.5f, -2, 0.25f);
  CoordinateFrame frame;
  frame.translation = Vector3(1, 2, 3);
  struct Case {
    const char* what;
    Variant value;
    std::string text;
  };
  // Handles come in set and unset pairs because their texts differ: an unset list gives "{}", a
  // set but empty one "Instances". The int64 value is -(2^53 + 1), which a double cannot hold, so
  // a detour through double would print a last digit of 2 instead of 3. 0.1f needs nine
  // significant digits to be read back exactly, hence 0.100000001.
  const Case cases[] = {
      {"void", Variant(), "nil"},
      {"unset instance", Variant(std::shared_ptr<Instance>()), "nil"},
      {"set instance", Variant(instance), "Instance"},
      {"unset object", Variant(std::shared_ptr<Object>()), "nil"},
      {"set object", Variant(object), "Object"},
      {"unset instance list", Variant(InstanceList()), "{}"},
      {"empty instance list",
       Variant(InstanceList(std::make_shared<const std::vector<std::shared_ptr<Instance>>>())),
       "Instances"},
      {"described", Variant(std::shared_ptr<DescribedBase>()), "DescribedBase"},
      {"event", Variant(Lua::EventInstance{instance, "Changed"}), "EventInstance"},
      {"bool", Variant(true), "true"},
      {"float", Variant(0.1f), "0.100000001"},
      {"int", Variant(-42), "-42"},
      {"int64", Variant(static_cast<long long>(-9007199254740993LL)), "-9007199254740993"},
      {"double", Variant(0.5), "0.5"},
      {"string", Variant(std::string("a, b")), "a, b"},
      {"Vector3", Variant(v), "1.5, -2, 0.25"},
      {"Vector2", Variant(Vector2(3, 4)), "3, 4"},
      {"Vector2int16", Variant(Vector2int16(-7, 8)), "-7, 8"},
      {"Vector3int16", Variant(Vector3int16(1, -2, 3)), "1, -2, 3"},
      {"Rect2D", Variant(Rect2D(Vector2(0, 1), Vector2(2, 3))),
       StringConverter<Rect2D>::toString(Rect2D(Vector2(0, 1), Vector2(2, 3)))},
      {"Color3", Variant(Color3(1, 0.5f, 0)),
       StringConverter<Color3>::toString(Color3(1, 0.5f, 0))},
      {"Color3uint8", Variant(Color3uint8(255, 128, 0)), "255, 128, 0"},
      {"Ray", Variant(Ray(Vector3(0, 1, 2), Vector3(0, 0, -1))),
       Ray(Vector3(0, 1, 2), Vector3(0, 0, -1)).toString()},
      {"SharedString", Variant(SharedString("bytes")), "SharedString"},
      {"Random", Variant(Random(7)), "Random"},
      {"Connection", Variant(ScriptConnection()), "Connection"},
      {"SystemAddress", Variant(SystemAddress{0x7f000001u, 53640}), "SystemAddress"},
      {"ContentId", Variant(ContentId("zorvatasset://7", 3)), "zorvatasset://7"},
      {"CoordinateFrame", Variant(frame), StringConverter<CoordinateFrame>::toString(frame)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.value.toString(), c.text);
  }
  // The frame's row above compares with the converter's own output and says nothing about the
  // layout. This pins the start: the translation 1, 2, 3 and then 1, 0, 0 from the default
  // rotation. rfind from position 0 matches only a prefix.
  EXPECT_EQ(StringConverter<CoordinateFrame>::toString(frame).rfind("1, 2, 3, 1, 0, 0", 0), 0u);
}

// A type of this test's own, as an engine unit would declare one.
class TestOwnType final : public Type {
 public:
  explicit TestOwnType(const char* name)
      : Type(name, TypeKind::Tuple, false, false, false, false, Attributes{}) {}
};

// Compares addresses and never reads through them, so it can be asked about a type that is already
// destroyed.
bool typeListed(const Type* type) {
  const std::vector<const Type*> all = Type::getAllTypes();
  return std::find(all.begin(), all.end(), type) != all.end();
}

TEST(ReflectionTypes, AllTypesInConstructionOrderAndDestroyedOnesLeave) {
  TestOwnType first("TypeTestFirst");
  TestOwnType second("TypeTestSecond");
  // Interned ahead of the call, since the form that takes the fourth flag wants Name pointers and
  // not texts.
  const Name& third = Name::declare("TypeTestThird");
  auto later = std::make_unique<Type>(&third, &Name::declare("TypeTestThirdTag"), TypeKind::Variant,
                                      false, false, false, /*fourthFlag=*/true, /*fifthFlag=*/true,
                                      Descriptor::Attributes{});
  EXPECT_TRUE(later->getFourthFlag());
  EXPECT_TRUE(later->getFifthFlag());
  EXPECT_EQ(typeNameText(later->getTag()), "TypeTestThirdTag");
  // A plain Type uses the base valueToString, which ignores the storage, so an empty one will do.
  EXPECT_EQ(later->valueToString(VariantStorage()), "TypeTestThird");

  // Singletons and other types may already be listed, so the three new ones are looked for at the
  // end.
  std::vector<const Type*> all = Type::getAllTypes();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[all.size() - 3], &first);
  EXPECT_EQ(all[all.size() - 2], &second);
  EXPECT_EQ(all[all.size() - 1], later.get());
  // The address is saved before reset, which destroys the type and clears `later`.
  const Type* gone = later.get();
  later.reset();
  EXPECT_FALSE(typeListed(gone));
  EXPECT_TRUE(typeListed(&first));
  EXPECT_TRUE(typeListed(&second));
}

// The text forms intern the name before the tag, so that a type's name takes
// the lower index of the two whatever order the compiler picks for
// arguments.
TEST(ReflectionTypes, TheNameIsInternedBeforeTheTag) {
  struct Case {
    const char* name;
    const char* tag;
  };
  const Case cases[] = {
      {"TypeTestOrderNameA", "TypeTestOrderTagA"},
      {"TypeTestOrderNameB", "TypeTestOrderTagB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both texts must be new: a name interned earlier would keep its old index and prove nothing
    // about the order.
    ASSERT_TRUE(Name::lookup(c.name).isNull());
    ASSERT_TRUE(Name::lookup(c.tag).isNull());
    const Type type(c.name, c.tag, TypeKind::Tuple, false, false, false, false,
                    Descriptor::Attributes{});
    const Name& name = type.getName();
    const Name& tag = type.getTag();
    EXPECT_EQ(&name, &Name::lookup(c.name));
    EXPECT_EQ(&tag, &Name::lookup(c.tag));
    ASSERT_GE(name.index(), 0);
    // Nothing is interned between the two, so the tag takes the very next index: a name at n puts
    // its tag at n + 1.
    EXPECT_EQ(tag.index(), name.index() + 1);
  }
}

TEST(ReflectionTypes, TypesMadeOnManyThreadsAreEachListedOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 64;
  // Sized before the threads start, so each thread appends only to its own inner vector and the
  // test needs no lock.
  std::vector<std::vector<std::unique_ptr<TestOwnType>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // The threads use the same 64 texts, so they compete for the names as well as for the list.
      // The types stay distinct: 8 times 64 makes 512 objects.
      for (int i = 0; i < kPerThread; ++i)
        made[t].push_back(
            std::make_unique<TestOwnType>(("TypeTestThreaded" + std::to_string(i)).c_str()));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<const Type*> all = Type::getAllTypes();
  for (const auto& perThread : made) {
    const Type* previous = nullptr;
    for (const auto& type : perThread) {
      auto at = std::find(all.begin(), all.end(), type.get());
      ASSERT_NE(at, all.end());
      // Counting starts at the first match, so a result of 1 rules out a second entry further on.
      EXPECT_EQ(std::count(at, all.end(), type.get()), 1);
      // Each thread's types keep that thread's order.
      if (previous) {
        // Only the order within a thread is fixed; entries of other threads may lie between the
        // two.
        EXPECT_LT(std::find(all.begin(), all.end(), previous), at);
      }
      previous = type.get();
    }
  }
  // Destroys all 512 types, each of which takes itself off the list.
  made.clear();
  const std::vector<const Type*> after = Type::getAllTypes();
  EXPECT_EQ(after.size() + kThreads * kPerThread, all.size());
}

TEST(ReflectionNamedPointers, LaterPointerReplacesAndThe13thNameGrowsTheMap) {
  // Only the addresses matter. The last slot is kept for the thirteenth name, which the filling
  // loop below does not reach.
  int targets[16] = {};
  // Earlier tests of the program may have registered names of their own:
  // fill up to 12 names first, each checked.
  const NamedPointerMap* map = getNamedPointers();
  // The map is null until something has been registered, which counts as size 0.
  const uint64_t before = map ? map->size() : 0;
  ASSERT_LE(before, 12u);
  registerNamedPointer("NamedPointerTest0", &targets[0]);
  map = getNamedPointers();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->bucketCount(), 16u);
  // Same name, other pointer: the size stays at one more than before, and the lookup gives the new
  // address.
  registerNamedPointer("NamedPointerTest0", &targets[1]);
  EXPECT_EQ(map->size(), before + 1);
  EXPECT_EQ(findNamedPointer(Name::lookup("NamedPointerTest0")), &targets[1]);

  int next = 1;
  // `map` stays usable throughout, because the map object is made once and grows in place.
  // Starting from an empty map, this adds 11 names, NamedPointerTest1 to NamedPointerTest11.
  while (map->size() < 12) {
    registerNamedPointer(("NamedPointerTest" + std::to_string(next)).c_str(), &targets[next]);
    ++next;
  }
  // 12 names still fit in 16 buckets; the next one doubles the count to 32.
  EXPECT_EQ(map->bucketCount(), 16u);
  registerNamedPointer("NamedPointerTestThirteenth", &targets[15]);
  EXPECT_EQ(map->size(), 13u);
  EXPECT_EQ(map->bucketCount(), 32u);
  EXPECT_EQ(findNamedPointer(Name::lookup("NamedPointerTestThirteenth")), &targets[15]);
  // Entries made before the growth must still be found after it, with their latest pointers.
  EXPECT_EQ(findNamedPointer(Name::lookup("NamedPointerTest0")), &targets[1]);
  for (int i = 1; i < next; ++i)
    EXPECT_EQ(findNamedPointer(Name::lookup(("NamedPointerTest" + std::to_string(i)).c_str())),
              &targets[i]);
  // The null name is the map's empty key: registering under it is ignored.
  registerNamedPointer("", &targets[2]);
  registerNamedPointer(nullptr, &targets[2]);
  EXPECT_EQ(map->size(), 13u);
  // Unused buckets carry the null name as their key, so looking it up must report nothing and not
  // match one of them.
  EXPECT_EQ(findNamedPointer(Name::getNullName()), nullptr);
  // A name that is interned but was never registered also gives null.
  EXPECT_EQ(findNamedPointer(Name::declare("NamedPointerTestNever")), nullptr);
}

}  // namespace
}  // namespace ZVT::Reflection
