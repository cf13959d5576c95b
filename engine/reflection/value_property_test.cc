/*
 * Tests the value properties against small stand-alone objects, with no engine class involved. A
 * fixture joins an accessor, a property and a holder, and the holder counts how often it was set;
 * that count is how the tests tell a refused read from one that stored zeros. Elements are filled
 * either by the property's own writer or by hand with text children, so that the conversion from
 * text is exercised too. The later tests cover the text forms and parseNormalId.
 */
#include "engine/reflection/value_property.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "engine/reflection/engine_types.h"
#include "engine/reflection/name.h"
#include "engine/reflection/serialisation_names.h"
#include "engine/reflection/xml_element.h"

namespace ZVT::Reflection {
namespace {

// An object holding one value of T, and the accessor that reaches it the
// way an engine class's accessor reaches its field.
template <class T>
struct ValueHolder : DescribedBase {
  // Value-initialised, so a target starts out at zeros and not at leftover memory.
  T value{};
  // Counts calls of the accessor's set. The value alone could not show whether a read was refused
  // or stored a default.
  int sets = 0;
};

// The casts are unchecked, so an instance passed to this accessor must be a ValueHolder of the
// same T; PropertyFixture pairs them. As set is const, the count is kept in the holder and not in
// the accessor.
template <class T>
class HolderAccessor final : public ValueAccessor<T> {
 public:
  T get(const DescribedBase* instance) const override {
    return static_cast<const ValueHolder<T>*>(instance)->value;
  }
  void set(DescribedBase* instance, const T& value) const override {
    auto* holder = static_cast<ValueHolder<T>*>(instance);
    holder->value = value;
    ++holder->sets;
  }
};

// The class the test properties belong to.
ClassDescriptor& valuePropertyTestClass() {
  // Both statics are built on the first call and shared by the fixtures of all tests. The meta
  // comes first because the descriptor is constructed from it, and being static it outlives that
  // call.
  static const ClassMeta meta = [] {
    ClassMeta m;
    m.name = "ValuePropertyTestClass";
    m.nameLength = std::char_traits<char>::length(m.name);
    return m;
  }();
  static ClassDescriptor descriptor(meta, nullptr);
  return descriptor;
}

template <class T>
struct PropertyFixture {
  // Declared before the property, which keeps its address: members are destroyed in reverse order,
  // so the accessor outlives the property as the constructor requires. A copied fixture would have
  // a property pointing at the other fixture's accessor.
  HolderAccessor<T> accessor;
  ValueProperty<T> property{valuePropertyTestClass(), "Value", "value",
                            Descriptor::Attributes{}, 0,       &accessor};
  ValueHolder<T> holder;
};

// Interning makes equal texts share one Name, so a child added here as "X" is found by a search
// for &XmlNames::x(). The tests that build elements by hand rely on this.
const Name* vpName(const char* text) { return &Name::declare(text); }

// An element with children named and holding the given texts, as a parsed
// file gives them.
XmlElement* addTextChild(XmlElement& parent, const char* name, const char* text) {
  XmlElement* child = parent.addChild(vpName(name));
  // Stored as a string even when it looks like a number, which leaves the conversion to the read
  // under test.
  child->value().setString(text);
  return child;
}

// Source and target are separate fixtures, so the returned value can only have come through the
// element. The count of 1 catches a read that was refused and left the target at its default.
template <class T>
T writtenAndReadBack(const T& value) {
  PropertyFixture<T> source;
  source.holder.value = value;
  XmlElement element(vpName("Property"));
  source.property.writeValue(&source.holder, element);
  PropertyFixture<T> target;
  target.property.readValue(&target.holder, element);
  EXPECT_EQ(target.holder.sets, 1);
  return target.holder.value;
}

// The samples include negative numbers, a very small float, both 16-bit limits and channels of 0
// and 255. The rectangle's corners are already in order, so the sorting done on reading leaves it
// unchanged.
TEST(ValueProperty, EveryTypeIsWrittenAndReadBack) {
  EXPECT_EQ(writtenAndReadBack(Vector3(1.5f, -2.0f, 1e-7f)), Vector3(1.5f, -2.0f, 1e-7f));
  EXPECT_EQ(writtenAndReadBack(Vector2(3.25f, -0.0f)), Vector2(3.25f, -0.0f));
  const Ray ray(Vector3(1, 2, 3), Vector3(0, 0, -1));
  EXPECT_EQ(writtenAndReadBack(ray), ray);
  EXPECT_EQ(writtenAndReadBack(Vector2int16(-32768, 32767)), Vector2int16(-32768, 32767));
  EXPECT_EQ(writtenAndReadBack(Vector3int16(-1, 0, 12345)), Vector3int16(-1, 0, 12345));
  const Rect2D rect(Vector2(-1, -2), Vector2(3, 4));
  EXPECT_EQ(writtenAndReadBack(rect), rect);
  const Color3 colour(0.25f, 0.5f, 1.0f);
  EXPECT_EQ(writtenAndReadBack(colour), colour);
  EXPECT_EQ(writtenAndReadBack(Color3uint8(1, 2, 3)), Color3uint8(1, 2, 3));
  EXPECT_EQ(writtenAndReadBack(Color3uint8(255, 0, 254)), Color3uint8(255, 0, 254));
}

// Writes `value`, marks the element nil, and reads it: how many times the
// target was set (every member must stop at the nil mark).
template <class T>
int setsFromNilElement(const T& value) {
  PropertyFixture<T> source;
  source.holder.value = value;
  XmlElement element(vpName("Property"));
  source.property.writeValue(&source.holder, element);
  // The mark is added after a complete value has been written, so it is the only reason the read
  // can have for setting nothing.
  element.addAttribute(&XmlNames::xsiNil())->value().setString("true");
  PropertyFixture<T> target;
  target.property.readValue(&target.holder, element);
  return target.holder.sets;
}

// The Color3uint8 case has no children to hide: its packed number is the element's own value, so
// the nil test has to come before that value is read.
TEST(ValueProperty, ANilElementSetsNothingForEveryType) {
  EXPECT_EQ(setsFromNilElement(Vector3(1, 2, 3)), 0);
  EXPECT_EQ(setsFromNilElement(Vector2(1, 2)), 0);
  EXPECT_EQ(setsFromNilElement(Ray(Vector3(1, 2, 3), Vector3(0, 0, 1))), 0);
  EXPECT_EQ(setsFromNilElement(Vector2int16(1, 2)), 0);
  EXPECT_EQ(setsFromNilElement(Vector3int16(1, 2, 3)), 0);
  EXPECT_EQ(setsFromNilElement(Rect2D(Vector2(1, 2), Vector2(3, 4))), 0);
  EXPECT_EQ(setsFromNilElement(Color3(0.5f, 0.25f, 1.0f)), 0);
  EXPECT_EQ(setsFromNilElement(Color3uint8(1, 2, 3)), 0);
}

// Reads an element whose children are `names`, each holding "1": how many
// times the target was set.
template <class T>
int setsFromChildren(std::initializer_list<const char*> names) {
  XmlElement element(vpName("Property"));
  // The element's own value is left unset, so for the two colours the read has to fall through to
  // the children.
  for (const char* name : names) addTextChild(element, name, "1");
  PropertyFixture<T> target;
  target.property.readValue(&target.holder, element);
  return target.holder.sets;
}

TEST(ValueProperty, AMissingChildSetsNothing) {
  EXPECT_EQ(setsFromChildren<Vector2>({"X"}), 0);
  // The children are found by name, so the reversed order is accepted, as with Z, Y, X below.
  EXPECT_EQ(setsFromChildren<Vector2>({"Y", "X"}), 1);
  EXPECT_EQ(setsFromChildren<Vector2int16>({"Y"}), 0);
  EXPECT_EQ(setsFromChildren<Vector2int16>({"X", "Y"}), 1);
  EXPECT_EQ(setsFromChildren<Vector3int16>({"X", "Y"}), 0);
  EXPECT_EQ(setsFromChildren<Vector3int16>({"Z", "Y", "X"}), 1);
  EXPECT_EQ(setsFromChildren<Color3>({"R", "B"}), 0);
  EXPECT_EQ(setsFromChildren<Color3>({"R", "G", "B"}), 1);
  EXPECT_EQ(setsFromChildren<Color3uint8>({"G", "B"}), 0);
  // Counts as set although a "1" held as text is unreadable as a byte: the children are all
  // present, so the read succeeds with every channel at 0.
  EXPECT_EQ(setsFromChildren<Color3uint8>({"R", "G", "B"}), 1);
  // A child of another name does not stand in for a missing one.
  EXPECT_EQ(setsFromChildren<Vector3>({"X", "Y", "W"}), 0);
}

// Runs the same figures as the static_asserts beside the definitions, here through the header as a
// user of the class sees it.
TEST(ValueProperty, DataSizes) {
  EXPECT_EQ(ValueProperty<Vector3>::dataSize(), 12u);
  EXPECT_EQ(ValueProperty<Vector2>::dataSize(), 8u);
  EXPECT_EQ(ValueProperty<Ray>::dataSize(), 24u);
  EXPECT_EQ(ValueProperty<Vector2int16>::dataSize(), 4u);
  EXPECT_EQ(ValueProperty<Vector3int16>::dataSize(), 6u);
  EXPECT_EQ(ValueProperty<Rect2D>::dataSize(), 16u);
  EXPECT_EQ(ValueProperty<Color3>::dataSize(), 12u);
  EXPECT_EQ(ValueProperty<Color3uint8>::dataSize(), 3u);
  EXPECT_TRUE(ValueProperty<Rect2D>::hasStringValue());
}

// Looks at the property through its base class, to show that the constructor passed on owner and
// both names, and that accessor() returns the very object it was given.
TEST(ValueProperty, IsAPropertyOfItsClass) {
  PropertyFixture<Vector3> f;
  const PropertyDescriptor& descriptor = f.property;
  EXPECT_EQ(&descriptor.getOwner(), &valuePropertyTestClass());
  EXPECT_EQ(descriptor.getName().view(), "Value");
  EXPECT_EQ(descriptor.getSecondName().view(), "value");
  EXPECT_GE(descriptor.getId(), 1u);
  EXPECT_EQ(f.property.accessor(), &f.accessor);
}

// Inspects the tree itself. A round trip would still pass if the writer and the reader shared the
// same mistake in a name or a type.
TEST(ValueProperty, TheWrittenForms) {
  PropertyFixture<Ray> ray;
  ray.holder.value = Ray(Vector3(1, 2, 3), Vector3(4, 5, 6));
  XmlElement rayElement(vpName("Ray"));
  ray.property.writeValue(&ray.holder, rayElement);
  XmlElement* origin = rayElement.firstChild();
  ASSERT_NE(origin, nullptr);
  EXPECT_EQ(origin->tag(), &XmlNames::origin());
  ASSERT_NE(origin->nextSibling(), nullptr);
  EXPECT_EQ(origin->nextSibling()->tag(), &XmlNames::direction());
  // Z as the last child shows that the direction's components were written in order, ending with
  // Z.
  const XmlElement* z = origin->nextSibling()->lastChild();
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->tag(), &XmlNames::z());
  // The writer stores a real float and not its text, so no conversion is involved at this point.
  EXPECT_TRUE(z->value().isFloat());

  PropertyFixture<Vector3int16> ints;
  ints.holder.value = Vector3int16(-5, 6, 7);
  XmlElement intElement(vpName("V"));
  ints.property.writeValue(&ints.holder, intElement);
  int32_t x = 0;
  ASSERT_TRUE(intElement.findFirstChild(&XmlNames::x())->value().getInt(x));
  EXPECT_EQ(x, -5);  // widened with its sign
  EXPECT_TRUE(intElement.findFirstChild(&XmlNames::z())->value().isInt());

  PropertyFixture<Color3uint8> bytes;
  bytes.holder.value = Color3uint8(1, 2, 3);
  XmlElement byteElement(vpName("C"));
  // An earlier own value has to be replaced by the packed number; the next checks expect
  // 0xFF010203 and no children.
  byteElement.value().setString("stale");
  bytes.property.writeValue(&bytes.holder, byteElement);
  uint32_t packed = 0;
  ASSERT_TRUE(byteElement.value().getUnsigned(packed));
  EXPECT_EQ(packed, 0xFF000000u + 1u * 65536u + 2u * 256u + 3u);
  EXPECT_EQ(byteElement.firstChild(), nullptr);

  PropertyFixture<Rect2D> rect;
  rect.holder.value = Rect2D(Vector2(1, 2), Vector2(3, 4));
  XmlElement rectElement(vpName("R"));
  rect.property.writeValue(&rect.holder, rectElement);
  EXPECT_EQ(rectElement.firstChild()->tag(), &XmlNames::min());
  EXPECT_EQ(rectElement.lastChild()->tag(), &XmlNames::max());
  // The corners are nested elements with their own X and Y, not four values side by side.
  EXPECT_EQ(rectElement.lastChild()->firstChild()->tag(), &XmlNames::x());
}

TEST(ValueProperty, Vector3ReadCases) {
  {
    PropertyFixture<Vector3> f;
    XmlElement element(vpName("V"));
    element.addAttribute(&XmlNames::xsiNil())->value().setString("true");
    addTextChild(element, "X", "1");
    addTextChild(element, "Y", "2");
    addTextChild(element, "Z", "3");
    f.property.readValue(&f.holder, element);
    EXPECT_EQ(f.holder.sets, 0) << "a nil element sets nothing";
  }
  {
    PropertyFixture<Vector3> f;
    XmlElement element(vpName("V"));
    addTextChild(element, "X", "1");
    addTextChild(element, "Y", "2");
    f.property.readValue(&f.holder, element);
    EXPECT_EQ(f.holder.sets, 0) << "a missing Z sets nothing";
  }
  {
    PropertyFixture<Vector3> f;
    XmlElement element(vpName("V"));
    // The pointer is kept so that the last check can look at this child after the read.
    XmlElement* x = addTextChild(element, "X", "1.5");
    addTextChild(element, "Y", "2");
    // Present but not a number, so only Z becomes 0 and the value is still set. The case before
    // it, with no Z at all, sets nothing.
    addTextChild(element, "Z", "abc");
    f.property.readValue(&f.holder, element);
    EXPECT_EQ(f.holder.sets, 1);
    EXPECT_EQ(f.holder.value, Vector3(1.5f, 2, 0));
    // Reading changes the element: getFloat replaces the text with the float it parsed, which is
    // why readValue takes a non-const element.
    EXPECT_TRUE(x->value().isFloat()) << "the text was converted in place";
  }
}

// One element is completed step by step and read after each step. The count stays at 0 until both
// vectors are usable, so a good origin alone must not reach the holder.
TEST(ValueProperty, RayNeedsBothVectorsWhole) {
  PropertyFixture<Ray> f;
  XmlElement element(vpName("Ray"));
  XmlElement* origin = element.addChild(&XmlNames::origin());
  addTextChild(*origin, "X", "1");
  addTextChild(*origin, "Y", "2");
  addTextChild(*origin, "Z", "3");
  f.property.readValue(&f.holder, element);
  EXPECT_EQ(f.holder.sets, 0) << "no direction";

  XmlElement* direction = element.addChild(&XmlNames::direction());
  direction->addAttribute(&XmlNames::xsiNil())->value().setBool(true);
  addTextChild(*direction, "X", "0");
  addTextChild(*direction, "Y", "0");
  addTextChild(*direction, "Z", "1");
  f.property.readValue(&f.holder, element);
  EXPECT_EQ(f.holder.sets, 0) << "a nil direction";

  // The attribute is still there but holds false, so it is the value of the mark and not its
  // presence that makes an element nil.
  direction->findAttribute(&XmlNames::xsiNil())->value().setBool(false);
  f.property.readValue(&f.holder, element);
  EXPECT_EQ(f.holder.sets, 1);
  EXPECT_EQ(f.holder.value, Ray(Vector3(1, 2, 3), Vector3(0, 0, 1)));
}

TEST(ValueProperty, Int16ComponentsOutsideTheirRangeReadZero) {
  struct Case {
    const char* text;
    int16_t expected;
  };
  // The texts sit on both sides of each limit. 4464 is what 70000 leaves when cut to 16 bits
  // (70000 - 65536), so the first row shows that no cutting happens and the 4464 row that a
  // genuine 4464 still gets through.
  const Case cases[] = {{"70000", 0}, {"-1", -1},    {"32767", 32767}, {"-32768", -32768},
                        {"32768", 0}, {"-32769", 0}, {"4464", 4464},   {"x", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PropertyFixture<Vector2int16> f;
    XmlElement element(vpName("V"));
    addTextChild(element, "X", c.text);
    // A fixed neighbour shows that a bad X costs only X: the text 70000 must give (0, -1).
    addTextChild(element, "Y", "-1");
    f.property.readValue(&f.holder, element);
    EXPECT_EQ(f.holder.value, Vector2int16(c.expected, -1));

    PropertyFixture<Vector3int16> g;
    XmlElement element3(vpName("V"));
    addTextChild(element3, "X", "7");
    addTextChild(element3, "Y", "8");
    // The varied text is placed last here, so the three-component form is tested on Z with X and Y
    // expected unchanged.
    addTextChild(element3, "Z", c.text);
    g.property.readValue(&g.holder, element3);
    EXPECT_EQ(g.holder.value, Vector3int16(7, 8, c.expected));
  }
}

TEST(ValueProperty, Rect2DIsSortedPerComponent) {
  PropertyFixture<Rect2D> f;
  XmlElement element(vpName("R"));
  XmlElement* min = element.addChild(&XmlNames::min());
  addTextChild(*min, "X", "5");
  addTextChild(*min, "Y", "1");
  XmlElement* max = element.addChild(&XmlNames::max());
  addTextChild(*max, "X", "2");
  // The element is read while max still lacks Y, to show that one incomplete corner refuses the
  // whole rectangle. The line that adds Y then makes the same element readable.
  f.property.readValue(&f.holder, element);
  EXPECT_EQ(f.holder.sets, 0) << "max lacks Y";
  addTextChild(*max, "Y", "4");
  f.property.readValue(&f.holder, element);
  // The corners (5, 1) and (2, 4) are crossed on X only, so X is exchanged and Y stays: neither
  // stored corner appears in the result.
  EXPECT_EQ(f.holder.value, Rect2D(Vector2(2, 1), Vector2(5, 4)));
}

TEST(ValueProperty, ColoursFromTheElementsOwnValue) {
  {
    PropertyFixture<Color3uint8> f;
    XmlElement element(vpName("C"));
    // The decimal text 16711680, which is 0xFF0000, must be converted to a number and then split
    // into red 255, green 0 and blue 0.
    element.value().setString(std::to_string(255u * 65536u));
    f.property.readValue(&f.holder, element);
    EXPECT_EQ(f.holder.value, Color3uint8(255, 0, 0));
  }
  {
    // The top byte is ignored.
    PropertyFixture<Color3uint8> f;
    XmlElement element(vpName("C"));
    element.value().setUnsigned(0x12345678u);
    f.property.readValue(&f.holder, element);
    EXPECT_EQ(f.holder.value, Color3uint8(0x34, 0x56, 0x78));
  }
  {
    PropertyFixture<Color3> f;
    XmlElement element(vpName("C"));
    element.value().setUnsigned(0xFF336699u);
    f.property.readValue(&f.holder, element);
    EXPECT_EQ(f.holder.value, Color3::fromARGB(0xFF336699u));
    // 0x33 is 51, and 51 / 255 is 0.2. This checks the scaling on its own, since the line before
    // compares fromARGB only with itself.
    EXPECT_FLOAT_EQ(f.holder.value.r, 0x33 / 255.0f);
  }
  {
    PropertyFixture<Color3> f;
    XmlElement element(vpName("C"));
    // An own value that is no number must not end the read; the three children are used instead.
    element.value().setString("abc");
    addTextChild(element, "R", "0.5");
    addTextChild(element, "G", "0.25");
    addTextChild(element, "B", "1");
    f.property.readValue(&f.holder, element);
    EXPECT_EQ(f.holder.value, Color3(0.5f, 0.25f, 1.0f));
  }
  {
    PropertyFixture<Color3> f;
    XmlElement element(vpName("C"));
    addTextChild(element, "R", "0.5");
    addTextChild(element, "G", "0.25");
    // With neither a number of its own nor all three children the element has no usable form.
    f.property.readValue(&f.holder, element);
    EXPECT_EQ(f.holder.sets, 0) << "no B";
  }
}

TEST(ValueProperty, Color3uint8ChildrenAreReadOnlyWhenHeldAsUnsigned) {
  PropertyFixture<Color3uint8> f;
  XmlElement element(vpName("C"));
  // Added with setUnsigned and not through addTextChild, because only a value already held as a
  // number is read as a byte: 300 - 256 leaves 44.
  element.addChild(&XmlNames::r())->value().setUnsigned(300);  // low 8 bits: 44
  addTextChild(element, "G", "7");                             // a text: unreadable
  element.addChild(&XmlNames::b())->value().setUnsigned(9);
  f.property.readValue(&f.holder, element);
  // The unreadable G does not refuse the read; it only leaves that channel at 0.
  EXPECT_EQ(f.holder.sets, 1);
  EXPECT_EQ(f.holder.value, Color3uint8(44, 0, 9));
}

TEST(ValueProperty, StringValues) {
  PropertyFixture<Vector3> v;
  EXPECT_TRUE(v.property.setStringValue(&v.holder, "1, 2, 3"));
  EXPECT_EQ(v.holder.value, Vector3(1, 2, 3));
  EXPECT_EQ(v.property.getStringValue(&v.holder),
            StringConverter<Vector3>::toString(Vector3(1, 2, 3)));
  // Two numbers are too few for three components. The count below stays at 1, so the earlier value
  // was not overwritten.
  EXPECT_FALSE(v.property.setStringValue(&v.holder, "1, 2"));
  EXPECT_EQ(v.holder.sets, 1);

  PropertyFixture<Ray> r;
  const Ray ray(Vector3(1, 2, 3), Vector3(4, 5, 6));
  // The input comes from Ray's own toString, so the test ties the parser to the writer without
  // spelling out the format.
  ASSERT_TRUE(r.property.setStringValue(&r.holder, ray.toString()));
  EXPECT_EQ(r.holder.value, ray);
  EXPECT_EQ(r.property.getStringValue(&r.holder), ray.toString());
  // A single vector is not a ray, so the text is refused.
  EXPECT_FALSE(r.property.setStringValue(&r.holder, "{1, 2, 3}"));

  PropertyFixture<Color3uint8> c;
  ASSERT_TRUE(c.property.setStringValue(&c.holder, "10, 20, 30"));
  EXPECT_EQ(c.holder.value, Color3uint8(10, 20, 30));
  EXPECT_EQ(c.property.getStringValue(&c.holder),
            StringConverter<Color3uint8>::toString(c.holder.value));
}

TEST(ValueProperty, Rect2DStringValueParses) {
  PropertyFixture<Rect2D> f;
  const Rect2D rect(Vector2(1, 2), Vector2(3, 4));
  // The expected text is taken from the converter, so the test holds for whatever layout the
  // converter uses and checks that both directions agree on it.
  const std::string text = StringConverter<Rect2D>::toString(rect);
  ASSERT_TRUE(f.property.setStringValue(&f.holder, text));
  EXPECT_EQ(f.holder.value, rect);
  EXPECT_EQ(f.property.getStringValue(&f.holder), text);
  // Three numbers cannot fill two corners; the count of 1 below shows that the holder was left
  // alone.
  EXPECT_FALSE(f.property.setStringValue(&f.holder, "1, 2, 3"));
  EXPECT_EQ(f.holder.sets, 1);
}

TEST(ParseNormalId, FirstLetterRaisedRestExact) {
  struct Case {
    std::string text;
    bool found;
    NormalId value;
  };
  // In the rows that must fail, the third column is only a filler and is not compared. The row
  // with "Top", a NUL and "x" gives its length of 5, since a plain literal would end at the NUL
  // and turn into a valid "Top". The \xe9 row starts with a byte that is negative where char is
  // signed.
  const Case cases[] = {
      {"top", true, NormalId::Top},
      {"Top", true, NormalId::Top},
      {"front", true, NormalId::Front},
      {"Bottom", true, NormalId::Bottom},
      {"right", true, NormalId::Right},
      {"back", true, NormalId::Back},
      {"left", true, NormalId::Left},
      {"", false, NormalId::Right},
      {"tOP", false, NormalId::Right},
      {"TOP", false, NormalId::Right},
      {"Topp", false, NormalId::Right},
      {" top", false, NormalId::Right},
      {std::string("Top\0x", 5), false, NormalId::Right},
      {"\xe9top", false, NormalId::Right},
      {"NormalId", false, NormalId::Right},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NormalId value = NormalId::Right;
    EXPECT_EQ(parseNormalId(c.text, value), c.found);
    // The face is compared only for names that must be found, since the filler of the other rows
    // says nothing about the result.
    if (c.found) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// Both spellings are looked up afterwards, because parseNormalId searches for the text with its
// first letter raised and either one could have been left behind. The check holds only while no
// other code in the test program declares these names.
TEST(ParseNormalId, InternsNothing) {
  NormalId value = NormalId::Right;
  EXPECT_FALSE(parseNormalId("neverInternedFaceName", value));
  EXPECT_EQ(&Name::lookup("NeverInternedFaceName"), &Name::getNullName());
  EXPECT_EQ(&Name::lookup("neverInternedFaceName"), &Name::getNullName());
}

}  // namespace
}  // namespace ZVT::Reflection
