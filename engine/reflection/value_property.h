// ZVT::Reflection::ValueProperty<T>: a property whose value is one of the
// small value types (the vectors, the 16-bit vectors, the rectangle, the
// ray, both colours), shown and set as text and read from and written into
// the serialiser's element tree (xml_element.h). It is a property
// descriptor of its class (class_descriptor.h): its name, owner and flags
// are the member's.
//
// The property never touches its object: it goes through its
// ValueAccessor<T>, which gets the value from an instance and sets it on
// one. Reading an element never throws: an element of the wrong form leaves
// the instance as it was, and a component that cannot be read counts as 0.
//
// XML forms (children named by the serialisation vocabulary):
//   Vector3        X, Y, Z floats       Vector2        X, Y floats
//   Vector2int16   X, Y ints            Vector3int16   X, Y, Z ints
//   Ray            origin and direction, each X, Y, Z
//   Rect2D         min and max, each X, Y (read back sorted per component)
//   Color3         R, G, B floats; read also from the element's own value
//                  as a packed 0xAARRGGBB number
//   Color3uint8    written as the element's own value 0xFF000000 + packed
//                  RGB; read from it, else from children R, G, B
// A 16-bit component read from an int outside -32768..32767 is unreadable
// (0), never cut to its low bits.
#pragma once

#include <cstddef>
#include <string>

#include "base/runtime/string_slice.h"
#include "engine/math/color.h"
#include "engine/math/normal_id.h"
#include "engine/math/ray.h"
#include "engine/math/vector.h"
#include "engine/reflection/class_descriptor.h"

namespace ZVT {
class XmlElement;
}

namespace ZVT::Reflection {

// Gets and sets one property's value on an instance.
template <class T>
class ValueAccessor {
 public:
  virtual T get(const DescribedBase* instance) const = 0;
  virtual void set(DescribedBase* instance, const T& value) const = 0;
  virtual ~ValueAccessor() = default;
};

template <class T>
class ValueProperty : public PropertyDescriptor {
 public:
  // A property of `owner` named `name` (a member descriptor's arguments);
  // `accessor` must outlive the property.
  ValueProperty(ClassDescriptor& owner, const char* name, const char* secondName,
                const Attributes& attributes, uint64_t flags, const ValueAccessor<T>* accessor)
      : PropertyDescriptor(owner, name, secondName, attributes, flags), accessor_(accessor) {}

  const ValueAccessor<T>* accessor() const { return accessor_; }

  // The value's size in bytes.
  static constexpr size_t dataSize() { return sizeof(T); }
  static constexpr bool hasStringValue() { return true; }

  // The value's text form (its StringConverter, or Ray::toString).
  std::string getStringValue(const DescribedBase* instance) const;
  // Parses `text` with the matching parser and, when it parses, sets the
  // value; returns whether it parsed.
  bool setStringValue(DescribedBase* instance, StringSlice text) const;
  // Reads the value from `element` and sets it; nothing is set when the
  // element is nil or lacks a required child.
  void readValue(DescribedBase* instance, XmlElement& element) const;
  // Appends the value's children to `element` (Color3uint8: stores the
  // packed number as the element's own value).
  void writeValue(const DescribedBase* instance, XmlElement& element) const;

 private:
  const ValueAccessor<T>* accessor_;
};

extern template class ValueProperty<Vector3>;
extern template class ValueProperty<Vector2>;
extern template class ValueProperty<Ray>;
extern template class ValueProperty<Vector2int16>;
extern template class ValueProperty<Vector3int16>;
extern template class ValueProperty<Rect2D>;
extern template class ValueProperty<Color3>;
extern template class ValueProperty<Color3uint8>;

// The X, Y, Z children shared by the Vector3 and Ray forms. Reading fails
// (and writes nothing) when the element is nil or lacks one of the three; an
// unreadable component reads 0.
bool readVector3Element(Vector3& out, XmlElement& element);
void writeVector3Element(XmlElement& element, const Vector3& value);

// A face name of NormalId as outside text: the first character is
// upper-cased ("top" is Top) and the rest must match an item name exactly.
// Only names already interned can match, so the text interns nothing.
// False for an empty text or any other text.
bool parseNormalId(StringSlice text, NormalId& out);

}  // namespace ZVT::Reflection
