#include "engine/reflection/variant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/math/cframe.h"
#include "engine/math/color.h"
#include "engine/math/ray.h"
#include "engine/math/vector.h"

namespace ZVT::Reflection {
namespace {

// The message of the runtime error `f` throws; empty when it throws none.
template <typename F>
std::string variantErrorOf(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(ReflectionVariant, TextBecomesTheVector3ItParsesTo) {
  Variant v(std::string("1, 2, 3"));
  EXPECT_EQ(&v.getType(), &TType<std::string>::singleton());
  Vector3* read = v.convert<Vector3>();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read, Vector3(1, 2, 3));
  // The variant now holds the vector itself, and a second read finds it.
  EXPECT_EQ(&v.getType(), &TType<Vector3>::singleton());
  EXPECT_TRUE(v.getStorage().holds<Vector3>());
  EXPECT_EQ(v.getStorage().as<std::string>(), nullptr);
  EXPECT_EQ(v.convert<Vector3>(), read);
  EXPECT_EQ(v.get<Vector3>(), read);
  // The const form converts in place too.
  const Variant text(std::string("4; 5"));
  const Vector2* two = text.convert<Vector2>();
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(*two, Vector2(4, 5));
  EXPECT_EQ(&text.getType(), &TType<Vector2>::singleton());
}

TEST(ReflectionVariant, FailedCastsNameBothTypesAndChangeNothing) {
  Variant shortText(std::string("1, 2"));
  EXPECT_EQ(variantErrorOf([&] { shortText.convert<Vector3>(); }),
            "Unable to cast string to Vector3");
  EXPECT_EQ(&shortText.getType(), &TType<std::string>::singleton());
  ASSERT_NE(shortText.get<std::string>(), nullptr);
  EXPECT_EQ(*shortText.get<std::string>(), "1, 2");

  Variant two(Vector2(1, 2));
  EXPECT_EQ(variantErrorOf([&] { two.convert<Vector3>(); }), "Unable to cast Vector2 to Vector3");
  EXPECT_EQ(*two.get<Vector2>(), Vector2(1, 2));

  // A frame is never parsed from text, whatever the text.
  for (const char* text : {"", "1, 2, 3", "1, 2, 3, 1, 0, 0, 0, 1, 0, 0, 0, 1"}) {
    SCOPED_TRACE(text);
    Variant frameText{std::string(text)};
    EXPECT_EQ(variantErrorOf([&] { frameText.convert<CoordinateFrame>(); }),
              "Unable to cast string to CoordinateFrame");
    EXPECT_EQ(*frameText.get<std::string>(), text);
  }
  Variant nothing;
  EXPECT_EQ(variantErrorOf([&] { nothing.convert<Color3>(); }), "Unable to cast null to Color3");
  EXPECT_EQ(variantErrorOf([&] { Variant(5).convert<Ray>(); }), "Unable to cast int to Ray");
}

TEST(ReflectionVariant, HeldFrameIsRead) {
  CoordinateFrame frame;
  frame.translation = Vector3(7, 8, 9);
  Variant v(frame);
  const CoordinateFrame* read = v.convert<CoordinateFrame>();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->translation, Vector3(7, 8, 9));
  EXPECT_EQ(read, v.get<CoordinateFrame>());
}

TEST(ReflectionVariant, GetChecksTheType) {
  Variant v(3);
  EXPECT_EQ(*v.get<int>(), 3);
  EXPECT_EQ(variantErrorOf([&] { v.get<float>(); }), "Variant cast failed");
  EXPECT_EQ(variantErrorOf([&] { v.get<std::string>(); }), "Variant cast failed");
  // A type without its value (only an enum descriptor retags a storage)
  // reads null rather than the bytes of another C++ type.
  Variant retagged(2.5f);
  retagged.setType(TType<int>::singleton());
  EXPECT_EQ(retagged.get<int>(), nullptr);
}

// Reads `text` as T through a variant, writes the parsed value back as text
// and reads that again: the second value writes the same text.
template <typename T>
void expectTextRoundTrip(const char* text, const std::string& expectedText) {
  SCOPED_TRACE(text);
  Variant v{std::string(text)};
  const T* parsed = v.convert<T>();
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(&v.getType(), &TType<T>::singleton());
  const std::string written = v.toString();
  EXPECT_EQ(written, expectedText);
  Variant again{written};
  ASSERT_NE(again.convert<T>(), nullptr);
  EXPECT_EQ(again.toString(), written);
  EXPECT_EQ(std::memcmp(again.get<T>(), parsed, sizeof(T)), 0);
}

TEST(ReflectionVariant, EveryFamilyMemberParsesAndWritesBack) {
  expectTextRoundTrip<Vector3>("1.5, 2, -3", "1.5, 2, -3");
  expectTextRoundTrip<Vector2>("1; 2", "1, 2");
  expectTextRoundTrip<Vector2int16>("-3, 4", "-3, 4");
  expectTextRoundTrip<Vector3int16>("1, 2, 3", "1, 2, 3");
  expectTextRoundTrip<Rect2D>(
      "2, 3, 0, 1", StringConverter<Rect2D>::toString(Rect2D(Vector2(0, 1), Vector2(2, 3))));
  expectTextRoundTrip<Color3>("1, 0.5, 0", StringConverter<Color3>::toString(Color3(1, 0.5f, 0)));
  expectTextRoundTrip<Color3uint8>("255, 128, 0", "255, 128, 0");
  expectTextRoundTrip<Ray>("{0, 1, 2}, {0, 0, -1}",
                           Ray(Vector3(0, 1, 2), Vector3(0, 0, -1)).toString());
}

// Counts live objects so that storage tests can see destruction.
struct VariantTestCounted {
  static inline int alive = 0;
  int value;
  explicit VariantTestCounted(int v) : value(v) { ++alive; }
  VariantTestCounted(const VariantTestCounted& o) noexcept : value(o.value) { ++alive; }
  VariantTestCounted(VariantTestCounted&& o) noexcept : value(o.value) { ++alive; }
  VariantTestCounted& operator=(const VariantTestCounted&) = default;
  ~VariantTestCounted() { --alive; }
};

TEST(ReflectionVariantStorage, AssignOverwritesInPlaceOrDestroysWhatWasHeld) {
  VariantStorage storage;
  EXPECT_TRUE(storage.empty());
  storage.assign(Vector3(1, 2, 3));
  Vector3* held = storage.as<Vector3>();
  ASSERT_NE(held, nullptr);
  const VariantStorageOps* ops = storage.ops();
  storage.assign(Vector3(4, 5, 6));
  EXPECT_EQ(storage.as<Vector3>(), held);
  EXPECT_EQ(storage.ops(), ops);
  EXPECT_EQ(*held, Vector3(4, 5, 6));

  storage.assign(VariantTestCounted(1));
  EXPECT_EQ(VariantTestCounted::alive, 1);
  storage.assign(VariantTestCounted(2));  // in place: still one alive
  EXPECT_EQ(VariantTestCounted::alive, 1);
  EXPECT_EQ(storage.as<VariantTestCounted>()->value, 2);
  {
    VariantStorage copy(storage);
    EXPECT_EQ(VariantTestCounted::alive, 2);
    VariantStorage moved(std::move(copy));
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(VariantTestCounted::alive, 2);
  }
  EXPECT_EQ(VariantTestCounted::alive, 1);
  storage.assign(Vector3(0, 0, 1));
  EXPECT_EQ(VariantTestCounted::alive, 0);
  EXPECT_EQ(*storage.as<Vector3>(), Vector3(0, 0, 1));

  // A string held is destroyed before the vector takes its place (the
  // sanitizer sees a leak or a double free otherwise).
  VariantStorage text;
  text.assign(std::string(200, 'x'));
  text.assign(Vector3(1, 1, 1));
  EXPECT_EQ(text.as<std::string>(), nullptr);
  EXPECT_EQ(*text.as<Vector3>(), Vector3(1, 1, 1));
  // Assigning a value out of the storage itself.
  text.assign(std::string("self"));
  text.assign(*text.as<std::string>());
  EXPECT_EQ(*text.as<std::string>(), "self");
}

TEST(ReflectionVariant, CopiesAndMovesKeepTypeAndValue) {
  Variant original(std::string(100, 'q'));
  Variant copy(original);
  EXPECT_EQ(*copy.get<std::string>(), std::string(100, 'q'));
  Variant moved(std::move(copy));
  EXPECT_EQ(&moved.getType(), &TType<std::string>::singleton());
  EXPECT_EQ(*moved.get<std::string>(), std::string(100, 'q'));
  Variant assigned;
  assigned = moved;
  assigned = std::move(moved);
  EXPECT_EQ(*assigned.get<std::string>(), std::string(100, 'q'));
  assigned.set(ContentId("a/b", 2));
  EXPECT_EQ(&assigned.getType(), &TType<ContentId>::singleton());
  EXPECT_EQ(assigned.get<ContentId>()->code, 2);
  EXPECT_EQ(assigned.toString(), "a/b");
  EXPECT_TRUE(Variant().isVoid());
  EXPECT_FALSE(assigned.isVoid());
}

}  // namespace
}  // namespace ZVT::Reflection
