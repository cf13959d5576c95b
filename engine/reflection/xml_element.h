// The in-memory XML element tree of the engine's serialiser: elements and
// attributes named by interned ZVT::Name pointers, each carrying one typed
// value (ZVT::XmlNameValuePair) that converts itself lazily between text and
// its typed form. Turning a tree into XML text, or text into a tree, is the
// serialiser's business, not this unit's.
//
// Reading a text value as a number (or bool, name, content id) replaces the
// stored text by the converted value, so the next read finds it directly; a
// failed conversion leaves the value as it was. Even the getters change the
// tree, so one thread works on a tree at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime/hash_map.h"
#include "base/runtime/string_slice.h"
#include "engine/reflection/engine_types.h"

namespace ZVT {

class Name;

// What a pair holds. The numbers are those of the serialiser's value kinds.
enum class XmlValueKind : int32_t {
  None = 0,
  Name = 1,
  Text = 2,
  ContentId = 3,
  Bool = 4,
  Int = 5,
  Unsigned = 6,
  Float = 7,
  Reference = 8,
  Double = 9,
  Int64 = 10,
};

// Referent id text -> the object that holds it, filled while references are
// written (XmlNameValuePair::toString).
using XmlReferentTable = TVQ::HashMap<std::string, std::shared_ptr<Instance>>;

// Replaces every backslash of `text` by a slash, in place.
void normalizeSlashes(std::string& text);

// A name and one typed value; owns the value's heap data (text, content id,
// reference).
class XmlNameValuePair {
 public:
  explicit XmlNameValuePair(const Name* name = nullptr) : name_(name) {}
  // A pair holding a copy of `id` (kind ContentId).
  XmlNameValuePair(const Name* name, const ContentId& id);
  ~XmlNameValuePair() { clear(); }
  XmlNameValuePair(const XmlNameValuePair&) = delete;
  XmlNameValuePair& operator=(const XmlNameValuePair&) = delete;

  const Name* name() const { return name_; }
  XmlValueKind kind() const { return kind_; }

  // Frees the owned data (a reference releases its object first) and sets
  // kind None.
  void clear();

  // Setters: clear, then store the value as its kind.
  void setName(const Name* name);
  void setString(std::string_view text);
  void setContentId(const ContentId& id);
  void setBool(bool value);
  void setInt(int32_t value);
  void setUnsigned(uint32_t value);
  void setFloat(float value);
  void setDouble(double value);
  void setInt64(int64_t value);
  // A reference to a scene object, which carries the referent id that the
  // serialiser names it by (engine_types.h).
  void setReference(std::shared_ptr<Instance> object);

  // Getters: true when they produced a value. A text value converted by one
  // of them is replaced by the converted value.
  //
  // Name: its text (empty for a null name); text: a copy. Nothing else.
  bool getString(std::string& out) const;
  // Name: the pointer; text: interned (ZVT::Name::declare) and kept as a
  // name, unless it holds a NUL (a name cannot).
  bool getName(const Name*& out);
  // Name: the same pointer; text: the same bytes as the name's. Nothing else.
  bool equalsName(const Name& name) const;
  // Bool; a text that is exactly "true" or "false".
  bool getBool(bool& out);
  // Each: its own kind, or a text its converter reads.
  bool getInt(int32_t& out);
  bool getUnsigned(uint32_t& out);
  bool getInt64(int64_t& out);
  bool getFloat(float& out);
  // Double; a text its converter reads; a float, widened. Stored as a double.
  bool getDouble(double& out);
  // An unsigned value only: its low 8 bits.
  bool getByte(uint8_t& out) const;
  // Content id: a copy; text: code 0 and the text with slashes for
  // backslashes, stored as a content id.
  bool getContentId(ContentId& out);

  bool isName() const { return kind_ == XmlValueKind::Name; }
  bool isString() const { return kind_ == XmlValueKind::Text; }
  bool isContentId() const { return kind_ == XmlValueKind::ContentId; }
  bool isBool() const { return kind_ == XmlValueKind::Bool; }
  bool isInt() const { return kind_ == XmlValueKind::Int; }
  bool isUnsigned() const { return kind_ == XmlValueKind::Unsigned; }
  bool isFloat() const { return kind_ == XmlValueKind::Float; }
  bool isReference() const { return kind_ == XmlValueKind::Reference; }
  bool isDouble() const { return kind_ == XmlValueKind::Double; }

  // The value as text; a reference gets its object's referent id
  // (referentToString), which may assign one and fills `referents`.
  std::string toString(XmlReferentTable& referents) const;
  // A reference value's text: "null" for an empty one; otherwise the
  // object's referent id, kept unless another object holds it in
  // `referents`, else a new one; the table then names the object under it.
  std::string referentToString(XmlReferentTable& referents) const;

 private:
  union Data {
    const Name* name;
    std::string* text;
    ContentId* contentId;
    bool boolean;
    int32_t int32;
    uint32_t uint32;
    float float32;
    std::shared_ptr<Instance>* reference;
    double float64;
    int64_t int64;
  };

  template <class T>
  bool convertText(T& out, bool (*parse)(StringSlice, T&));
  void store(XmlValueKind kind, Data data) {
    clear();
    kind_ = kind;
    data_ = data;
  }

  const Name* name_;
  XmlValueKind kind_ = XmlValueKind::None;
  Data data_{};
};

class XmlAttribute {
 public:
  explicit XmlAttribute(const Name* name) : pair_(name) {}
  XmlAttribute(const XmlAttribute&) = delete;
  XmlAttribute& operator=(const XmlAttribute&) = delete;

  XmlAttribute* next() const { return next_.get(); }
  XmlNameValuePair& value() { return pair_; }
  const XmlNameValuePair& value() const { return pair_; }
  const Name* name() const { return pair_.name(); }

 private:
  friend class XmlElement;
  std::unique_ptr<XmlAttribute> next_;
  XmlNameValuePair pair_;
};

// An element: a tag name, its own value, attributes and children. It owns
// its attributes and children (and so the whole subtree below it).
class XmlElement {
 public:
  // A new element: kind None, no attributes, no children.
  explicit XmlElement(const Name* tag) : pair_(tag) {}
  ~XmlElement();
  XmlElement(const XmlElement&) = delete;
  XmlElement& operator=(const XmlElement&) = delete;

  const Name* tag() const { return pair_.name(); }
  XmlNameValuePair& value() { return pair_; }
  const XmlNameValuePair& value() const { return pair_; }

  XmlElement* nextSibling() const { return nextSibling_.get(); }
  XmlElement* firstChild() const { return firstChild_.get(); }
  XmlElement* lastChild() const { return lastChild_; }
  XmlAttribute* firstAttribute() const { return firstAttribute_.get(); }

  // Appends `child` after the last child and takes it over; returns it.
  XmlElement* appendChild(std::unique_ptr<XmlElement> child);
  // A new child of that tag, appended; returns it.
  XmlElement* addChild(const Name* tag);
  // A new attribute of that name after the last one; returns it.
  XmlAttribute* addAttribute(const Name* name);

  // The first child whose tag is `name`, or null (names compare by pointer).
  XmlElement* findFirstChild(const Name* name) const;
  // The first later sibling with this element's tag, or null.
  XmlElement* nextSiblingWithSameTag() const;
  // The first attribute named `name`, or null.
  XmlAttribute* findAttribute(const Name* name) const;
  // The value of the first "xsi:nil" attribute read as a bool; false without
  // one, or when it is not a bool.
  bool isNil() const;

 private:
  // Each element owns the next sibling and its first child; the last child
  // and the last attribute are the list ends that appending extends.
  std::unique_ptr<XmlElement> nextSibling_;
  std::unique_ptr<XmlElement> firstChild_;
  XmlElement* lastChild_ = nullptr;
  XmlNameValuePair pair_;
  std::unique_ptr<XmlAttribute> firstAttribute_;
  XmlAttribute* lastAttribute_ = nullptr;
};

}  // namespace ZVT
