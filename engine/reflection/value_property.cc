/*
 * Converts property values between three shapes: the typed value held by an instance, its text
 * form, and its form in an element tree. Each value type has a ValueForm specialisation with the
 * same four static functions, and the ValueProperty members only combine one of those with the
 * accessor. On the way in, a value is built in a local and handed to the accessor only after the
 * whole read or parse succeeded, so a failure leaves the instance alone. A missing child fails the
 * whole read, while a child that is present but unreadable only zeroes its own component.
 */
#include "engine/reflection/value_property.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "engine/reflection/name.h"
#include "engine/reflection/normal_id.h"
#include "engine/reflection/serialisation_names.h"
#include "engine/reflection/xml_element.h"

namespace ZVT::Reflection {
namespace {

// A component child's float; 0 when its value is not one.
float valuePropertyFloat(XmlElement& child) {
  float value = 0.0f;
  // Resetting here keeps the result at 0 whatever a failing getFloat leaves in the variable.
  if (!child.value().getFloat(value)) value = 0.0f;
  return value;
}

// A 16-bit component child's int; 0 when its value is not an int, or is one
// outside the 16-bit range (cutting 70000 to 4464 would set a value that no
// file meant).
int16_t valuePropertyInt16(XmlElement& child) {
  int32_t value = 0;
  if (!child.value().getInt(value)) return 0;
  // The test runs on the 32-bit value, before the cast, and both limits are allowed: 32767 and
  // -32768 pass, 32768 and -32769 give 0.
  if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max()) {
    return 0;
  }
  return static_cast<int16_t>(value);
}

// The children named `names` of `element`, in that order; false when one is
// missing.
template <size_t N>
bool valuePropertyChildren(const XmlElement& element, const Name* const (&names)[N],
                           XmlElement* (&children)[N]) {
  // N is deduced from both arrays, so a name list and a child array of different lengths do not
  // compile. After a false return the entries from the missing child onwards hold no usable
  // pointer, so callers must return without touching the array.
  for (size_t i = 0; i < N; ++i) {
    children[i] = element.findFirstChild(names[i]);
    if (children[i] == nullptr) return false;
  }
  return true;
}

// Shared by Vector2 and the two corners of Rect2D. It does not look at the nil mark itself; the
// Vector2 form tests that before calling. `out` is assigned only once both children are found.
bool readVector2Children(XmlElement& element, Vector2& out) {
  const Name* const names[] = {&XmlNames::x(), &XmlNames::y()};
  XmlElement* children[2];
  if (!valuePropertyChildren(element, names, children)) return false;
  out = Vector2(valuePropertyFloat(*children[0]), valuePropertyFloat(*children[1]));
  return true;
}

// The child is tagged with the address of `name`, and tags are compared by address, so pass an
// interned Name that outlives the element and not a temporary.
void writeFloatChild(XmlElement& parent, const Name& name, float value) {
  parent.addChild(&name)->value().setFloat(value);
}

void writeVector2Children(XmlElement& element, const Vector2& value) {
  writeFloatChild(element, XmlNames::x(), value.x);
  writeFloatChild(element, XmlNames::y(), value.y);
}

// What each member reads, writes and shows.
template <class T>
struct ValueForm;

// There is no nil test in this form because readVector3Element makes it. Note that its arguments
// run the other way round, with the output first.
template <>
struct ValueForm<Vector3> {
  static bool read(XmlElement& element, Vector3& out) { return readVector3Element(out, element); }
  static void write(XmlElement& element, const Vector3& value) {
    writeVector3Element(element, value);
  }
  static std::string text(const Vector3& value) {
    return StringConverter<Vector3>::toString(value);
  }
  static bool parse(StringSlice text, Vector3& out) {
    return StringConverter<Vector3>::fromString(text, out);
  }
};

// The nil test stands first in the && so that a nil element is refused even when it still has both
// children.
template <>
struct ValueForm<Vector2> {
  static bool read(XmlElement& element, Vector2& out) {
    return !element.isNil() && readVector2Children(element, out);
  }
  static void write(XmlElement& element, const Vector2& value) {
    writeVector2Children(element, value);
  }
  static std::string text(const Vector2& value) {
    return StringConverter<Vector2>::toString(value);
  }
  static bool parse(StringSlice text, Vector2& out) {
    return StringConverter<Vector2>::fromString(text, out);
  }
};

// Stored as two nested vectors, each in the same form as a Vector3 property. Since both go through
// readVector3Element, a nil origin or direction fails the whole ray, just as a missing one does.
template <>
struct ValueForm<Ray> {
  static bool read(XmlElement& element, Ray& out) {
    if (element.isNil()) return false;
    XmlElement* origin = element.findFirstChild(&XmlNames::origin());
    XmlElement* direction = element.findFirstChild(&XmlNames::direction());
    if (origin == nullptr || direction == nullptr) return false;
    // Filled in a local first: if the origin reads well and the direction then fails, `out` must
    // not be left with half a ray.
    Ray ray;
    if (!readVector3Element(ray.origin, *origin)) return false;
    if (!readVector3Element(ray.direction, *direction)) return false;
    out = ray;
    return true;
  }
  static void write(XmlElement& element, const Ray& value) {
    // The origin is complete before the direction is added, which fixes the order of the children
    // in the tree. Reading looks them up by name and does not depend on it.
    writeVector3Element(*element.addChild(&XmlNames::origin()), value.origin);
    writeVector3Element(*element.addChild(&XmlNames::direction()), value.direction);
  }
  static std::string text(const Ray& value) { return value.toString(); }
  static bool parse(StringSlice text, Ray& out) { return Ray::fromString(text, out); }
};

// An out-of-range component does not fail the read; it becomes 0 and the other is kept. For
// example, X 70000 with Y -1 gives (0, -1).
template <>
struct ValueForm<Vector2int16> {
  static bool read(XmlElement& element, Vector2int16& out) {
    if (element.isNil()) return false;
    const Name* const names[] = {&XmlNames::x(), &XmlNames::y()};
    XmlElement* children[2];
    if (!valuePropertyChildren(element, names, children)) return false;
    out = Vector2int16(valuePropertyInt16(*children[0]), valuePropertyInt16(*children[1]));
    return true;
  }
  static void write(XmlElement& element, const Vector2int16& value) {
    // The 16-bit component widens to int with its sign, so -5 is stored as -5 and not as 65531.
    element.addChild(&XmlNames::x())->value().setInt(value.x);
    element.addChild(&XmlNames::y())->value().setInt(value.y);
  }
  static std::string text(const Vector2int16& value) {
    return StringConverter<Vector2int16>::toString(value);
  }
  static bool parse(StringSlice text, Vector2int16& out) {
    return StringConverter<Vector2int16>::fromString(text, out);
  }
};

// Follows the same rules as the two-component form, with Z required as well.
template <>
struct ValueForm<Vector3int16> {
  static bool read(XmlElement& element, Vector3int16& out) {
    if (element.isNil()) return false;
    const Name* const names[] = {&XmlNames::x(), &XmlNames::y(), &XmlNames::z()};
    XmlElement* children[3];
    if (!valuePropertyChildren(element, names, children)) return false;
    out = Vector3int16(valuePropertyInt16(*children[0]), valuePropertyInt16(*children[1]),
                       valuePropertyInt16(*children[2]));
    return true;
  }
  static void write(XmlElement& element, const Vector3int16& value) {
    element.addChild(&XmlNames::x())->value().setInt(value.x);
    element.addChild(&XmlNames::y())->value().setInt(value.y);
    element.addChild(&XmlNames::z())->value().setInt(value.z);
  }
  static std::string text(const Vector3int16& value) {
    return StringConverter<Vector3int16>::toString(value);
  }
  static bool parse(StringSlice text, Vector3int16& out) {
    return StringConverter<Vector3int16>::fromString(text, out);
  }
};

// Both corners must have X and Y, otherwise nothing is read.
template <>
struct ValueForm<Rect2D> {
  static bool read(XmlElement& element, Rect2D& out) {
    if (element.isNil()) return false;
    XmlElement* min = element.findFirstChild(&XmlNames::min());
    XmlElement* max = element.findFirstChild(&XmlNames::max());
    if (min == nullptr || max == nullptr) return false;
    Vector2 a;
    Vector2 b;
    if (!readVector2Children(*min, a) || !readVector2Children(*max, b)) return false;
    // Each axis is sorted by itself, so the result has min no greater than max even when the
    // stored corners are crossed: min (5, 1) and max (2, 4) become (2, 1) and (5, 4). Swapping
    // whole corners would not mend that case.
    out = Rect2D(Vector2(std::min(a.x, b.x), std::min(a.y, b.y)),
                 Vector2(std::max(a.x, b.x), std::max(a.y, b.y)));
    return true;
  }
  static void write(XmlElement& element, const Rect2D& value) {
    writeVector2Children(*element.addChild(&XmlNames::min()), value.min);
    writeVector2Children(*element.addChild(&XmlNames::max()), value.max);
  }
  static std::string text(const Rect2D& value) { return StringConverter<Rect2D>::toString(value); }
  // The rectangle's text parses as every other member's does (its setter
  // used to refuse every text).
  static bool parse(StringSlice text, Rect2D& out) {
    return StringConverter<Rect2D>::fromString(text, out);
  }
};

// Two stored forms are accepted, and the element's own value is tried first. When it yields a
// number the children are not looked at; when it does not, as with the text "abc", all three
// children are required.
template <>
struct ValueForm<Color3> {
  static bool read(XmlElement& element, Color3& out) {
    if (element.isNil()) return false;
    uint32_t packed = 0;
    if (element.value().getUnsigned(packed)) {
      out = Color3::fromARGB(packed);
      return true;
    }
    const Name* const names[] = {&XmlNames::r(), &XmlNames::g(), &XmlNames::b()};
    XmlElement* children[3];
    if (!valuePropertyChildren(element, names, children)) return false;
    out = Color3(valuePropertyFloat(*children[0]), valuePropertyFloat(*children[1]),
                 valuePropertyFloat(*children[2]));
    return true;
  }
  static void write(XmlElement& element, const Color3& value) {
    // Written as three floats and not as the packed number, because a byte per channel cannot hold
    // every float: 0.25 would be 63.75 of 255.
    writeFloatChild(element, XmlNames::r(), value.r);
    writeFloatChild(element, XmlNames::g(), value.g);
    writeFloatChild(element, XmlNames::b(), value.b);
  }
  static std::string text(const Color3& value) { return StringConverter<Color3>::toString(value); }
  static bool parse(StringSlice text, Color3& out) {
    return StringConverter<Color3>::fromString(text, out);
  }
};

template <>
struct ValueForm<Color3uint8> {
  static bool read(XmlElement& element, Color3uint8& out) {
    if (element.isNil()) return false;
    uint32_t packed = 0;
    if (element.value().getUnsigned(packed)) {
      // Each cast keeps the low 8 bits after the shift, which drops the top byte: 0x12345678 gives
      // 0x34, 0x56 and 0x78.
      out = Color3uint8(static_cast<uint8_t>(packed >> 16), static_cast<uint8_t>(packed >> 8),
                        static_cast<uint8_t>(packed));
      return true;
    }
    const Name* const names[] = {&XmlNames::r(), &XmlNames::g(), &XmlNames::b()};
    XmlElement* children[3];
    if (!valuePropertyChildren(element, names, children)) return false;
    uint8_t bytes[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      // A channel that getByte refuses is set back to 0 and the read goes on. This is stricter
      // than the float children: a number held as text is refused here, while an unsigned 300 is
      // accepted as its low 8 bits, 44.
      if (!children[i]->value().getByte(bytes[i])) bytes[i] = 0;
    }
    out = Color3uint8(bytes[0], bytes[1], bytes[2]);
    return true;
  }
  static void write(XmlElement& element, const Color3uint8& value) {
    // The channels are widened to 32 bits before they are multiplied, so the arithmetic is
    // unsigned throughout. The four parts occupy separate bytes and cannot carry into each other:
    // (1, 2, 3) gives 0xFF010203, and three channels of 255 give 0xFFFFFFFF.
    element.value().setUnsigned(0xFF000000u + uint32_t{value.r} * 65536u +
                                uint32_t{value.g} * 256u + uint32_t{value.b});
  }
  static std::string text(const Color3uint8& value) {
    return StringConverter<Color3uint8>::toString(value);
  }
  static bool parse(StringSlice text, Color3uint8& out) {
    return StringConverter<Color3uint8>::fromString(text, out);
  }
};

}  // namespace

template <class T>
std::string ValueProperty<T>::getStringValue(const DescribedBase* instance) const {
  return ValueForm<T>::text(accessor_->get(instance));
}

template <class T>
bool ValueProperty<T>::setStringValue(DescribedBase* instance, StringSlice text) const {
  // The text is parsed into a local so that the accessor's set, which may do more than store a
  // value, does not run for text that fails to parse.
  T value{};
  if (!ValueForm<T>::parse(text, value)) return false;
  accessor_->set(instance, value);
  return true;
}

template <class T>
void ValueProperty<T>::readValue(DescribedBase* instance, XmlElement& element) const {
  // The accessor is called at most once, with a complete value. Failure is silent here: a caller
  // who needs to know whether the element was usable gets no result to check.
  T value{};
  if (ValueForm<T>::read(element, value)) accessor_->set(instance, value);
}

template <class T>
void ValueProperty<T>::writeValue(const DescribedBase* instance, XmlElement& element) const {
  // Forms with children add new ones and do not look for old ones, so give this an element without
  // them. After a second write, a read would still find the first set.
  ValueForm<T>::write(element, accessor_->get(instance));
}

// The member templates are defined in this file only, and the header declares these instantiations
// extern. A new value type therefore needs a ValueForm specialisation, a line here and a line in
// the header; without the line here its users fail to link.
template class ValueProperty<Vector3>;
template class ValueProperty<Vector2>;
template class ValueProperty<Ray>;
template class ValueProperty<Vector2int16>;
template class ValueProperty<Vector3int16>;
template class ValueProperty<Rect2D>;
template class ValueProperty<Color3>;
template class ValueProperty<Color3uint8>;

// These pin the sizes that dataSize() reports: three 4-byte floats make 12, two vectors of 12 make
// 24, and three bytes make 3 with no padding. A member added to one of these types stops the build
// here.
static_assert(ValueProperty<Vector3>::dataSize() == 12);
static_assert(ValueProperty<Vector2>::dataSize() == 8);
static_assert(ValueProperty<Ray>::dataSize() == 24);
static_assert(ValueProperty<Vector2int16>::dataSize() == 4);
static_assert(ValueProperty<Vector3int16>::dataSize() == 6);
static_assert(ValueProperty<Rect2D>::dataSize() == 16);
static_assert(ValueProperty<Color3>::dataSize() == 12);
static_assert(ValueProperty<Color3uint8>::dataSize() == 3);

bool readVector3Element(Vector3& out, XmlElement& element) {
  // Tested before the children are looked up, since a nil element may still carry all three.
  if (element.isNil()) return false;
  const Name* const names[] = {&XmlNames::x(), &XmlNames::y(), &XmlNames::z()};
  XmlElement* children[3];
  if (!valuePropertyChildren(element, names, children)) return false;
  out = Vector3(valuePropertyFloat(*children[0]), valuePropertyFloat(*children[1]),
                valuePropertyFloat(*children[2]));
  return true;
}

// Children are appended in the order X, Y, Z; the element must not already hold children of those
// names, or a later read finds the older ones.
void writeVector3Element(XmlElement& element, const Vector3& value) {
  writeFloatChild(element, XmlNames::x(), value.x);
  writeFloatChild(element, XmlNames::y(), value.y);
  writeFloatChild(element, XmlNames::z(), value.z);
}

bool parseNormalId(StringSlice text, NormalId& out) {
  // An empty text has to leave here, because the code below examines and may change the first
  // character.
  if (text.size() == 0) return false;
  std::string name(text.data(), text.size());
  // ASCII only: the face names are ASCII, and a byte above 0x7F must not
  // reach the C library's toupper as a negative char.
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  // The descriptor first: building it interns the face names, which the
  // lookup below only finds, never creates.
  const EnumDescriptor& faces = EnumDesc<NormalId>::instance();
  // The length-checked lookup: a text with a NUL inside is not the name
  // before the NUL.
  const Name& interned = Name::lookup(name.data(), name.size());
  int32_t value = 0;
  // A text that is not interned looks up as the null name, which is no face and is refused here.
  // So is a name that is interned for some other purpose, such as "NormalId". `out` keeps its old
  // value in both cases.
  if (!faces.tryParse(interned, value)) return false;
  out = static_cast<NormalId>(value);
  return true;
}

}  // namespace ZVT::Reflection
