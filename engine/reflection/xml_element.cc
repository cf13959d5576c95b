/*
 * Keeps one typed value per name in a tagged union and links such pairs into a tree of elements
 * and attributes. Each setter builds a fresh Data and hands it to store, which clears the old
 * value before it takes the new kind and data; the two change together because kind_ alone tells
 * clear what to free. The number and bool getters look for their own kind first, then fall back on
 * convertText, which parses stored text and writes the result back through a setter. Children and
 * attributes form singly linked owning lists with raw tail pointers. Printing a reference also
 * records its object in the caller's table, so ids are told apart only among values printed with
 * the same table.
 */
#include "engine/reflection/xml_element.h"

#include <utility>

#include "base/data/string_converters.h"
#include "base/runtime/guid.h"
#include "engine/reflection/name.h"
#include "engine/reflection/serialisation_names.h"

namespace ZVT {

// Works character for character, so the length stays the same and two backslashes in a row become
// two slashes.
void normalizeSlashes(std::string& text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
}

// ---------------------------------------------------------------------------
// XmlNameValuePair

XmlNameValuePair::XmlNameValuePair(const Name* name, const ContentId& id) : name_(name) {
  // kind_ and data_ already have their in-class defaults here, so the clear inside store finds
  // kind None and frees nothing.
  setContentId(id);
}

void XmlNameValuePair::clear() {
  // The data slot holds what the value owns as a released pointer; each is
  // taken back by its owner type here.
  switch (kind_) {
    case XmlValueKind::Text:
      std::unique_ptr<std::string>{data_.text}.reset();
      break;
    case XmlValueKind::ContentId:
      std::unique_ptr<ContentId>{data_.contentId}.reset();
      break;
    case XmlValueKind::Reference: {
      // The object goes before the slot that held it.
      std::unique_ptr<std::shared_ptr<Instance>> slot{data_.reference};
      slot->reset();
      break;
    }
    // The other kinds sit directly in the union. A Name is a pointer to an interned object that
    // the pair does not own, so it is not freed either.
    default:
      break;
  }
  // Resetting both makes a second clear harmless, such as the destructor's after an explicit call;
  // with the old kind left in place it would free the same pointer twice.
  kind_ = XmlValueKind::None;
  data_ = Data{};
}

// Stores the pointer alone. Null is allowed: the kind is then still Name, and getString gives an
// empty text for it.
void XmlNameValuePair::setName(const Name* name) {
  Data data{};
  data.name = name;
  store(XmlValueKind::Name, data);
}

void XmlNameValuePair::setString(std::string_view text) {
  // Allocated before the old value goes, so a failure leaves it in place.
  Data data{};
  // Copying before store runs also lets `text` be a view of this pair's own string, which store is
  // about to free.
  data.text = std::make_unique<std::string>(text).release();
  store(XmlValueKind::Text, data);
}

void XmlNameValuePair::setContentId(const ContentId& id) {
  Data data{};
  // As in setString, the copy is made first, so `id` may refer to the content id this pair already
  // holds.
  data.contentId = std::make_unique<ContentId>(id).release();
  store(XmlValueKind::ContentId, data);
}

void XmlNameValuePair::setBool(bool value) {
  Data data{};
  data.boolean = value;
  store(XmlValueKind::Bool, data);
}

void XmlNameValuePair::setInt(int32_t value) {
  Data data{};
  data.int32 = value;
  store(XmlValueKind::Int, data);
}

void XmlNameValuePair::setUnsigned(uint32_t value) {
  Data data{};
  data.uint32 = value;
  store(XmlValueKind::Unsigned, data);
}

void XmlNameValuePair::setFloat(float value) {
  Data data{};
  data.float32 = value;
  store(XmlValueKind::Float, data);
}

void XmlNameValuePair::setDouble(double value) {
  Data data{};
  data.float64 = value;
  store(XmlValueKind::Double, data);
}

void XmlNameValuePair::setInt64(int64_t value) {
  Data data{};
  data.int64 = value;
  store(XmlValueKind::Int64, data);
}

// The shared_ptr lives in a heap slot because a union member with its own destructor would keep
// Data from being copied as plain bits, which store relies on. The pair counts as one owner of the
// object until clear.
void XmlNameValuePair::setReference(std::shared_ptr<Instance> object) {
  Data data{};
  data.reference = std::make_unique<std::shared_ptr<Instance>>(std::move(object)).release();
  store(XmlValueKind::Reference, data);
}

// Does not convert: a number, bool, content id or reference returns false and leaves `out` alone.
// Use toString to print those.
bool XmlNameValuePair::getString(std::string& out) const {
  if (kind_ == XmlValueKind::Name) {
    if (data_.name == nullptr) {
      out.clear();
    } else {
      const StringSlice text = data_.name->toString();
      out.assign(text.data(), text.size());
    }
    return true;
  }
  if (kind_ == XmlValueKind::Text) {
    out = *data_.text;
    return true;
  }
  return false;
}

bool XmlNameValuePair::getName(const Name*& out) {
  if (kind_ == XmlValueKind::Name) {
    out = data_.name;
    return true;
  }
  if (kind_ == XmlValueKind::Text) {
    // Names are C texts: one with a NUL inside would be interned as its
    // part before the NUL, a name the text never held.
    if (data_.text->find('\0') != std::string::npos) return false;
    // The name has to be interned before setName, which frees the text it is made from.
    const Name* name = &Name::declare(*data_.text);
    setName(name);
    out = name;
    return true;
  }
  return false;
}

// Two names are equal when their pointers are, since interning gives one object per text. Stored
// text is compared by length and bytes and stays text, unlike in getName.
bool XmlNameValuePair::equalsName(const Name& name) const {
  if (kind_ == XmlValueKind::Name) return data_.name == &name;
  if (kind_ == XmlValueKind::Text) {
    const StringSlice text = name.toString();
    return std::string_view(text.data(), text.size()) == *data_.text;
  }
  return false;
}

// Shared fallback of the typed getters: parses stored text and, on success, turns the pair into
// the parsed kind. `out` is written only on success.
template <class T>
bool XmlNameValuePair::convertText(T& out, bool (*parse)(StringSlice, T&)) {
  // Only text is converted, never one number kind into another: an Int holding 5 fails
  // getUnsigned, although 5 would fit.
  if (kind_ != XmlValueKind::Text) return false;
  // Parsing goes into a local, so a parser that fails halfway cannot disturb the caller's
  // variable.
  T value{};
  if (!parse(StringSlice(*data_.text), value)) return false;
  // T picks the setter at compile time. The setter frees the text, so it must come after parse has
  // finished reading it.
  if constexpr (std::is_same_v<T, bool>) {
    setBool(value);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    setInt(value);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    setUnsigned(value);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    setInt64(value);
  } else if constexpr (std::is_same_v<T, float>) {
    setFloat(value);
  } else {
    // Stops the build if convertText is used with a type that has no branch above, instead of
    // storing it as a double.
    static_assert(std::is_same_v<T, double>);
    setDouble(value);
  }
  out = value;
  return true;
}

namespace {

// The serialiser's bool text is exactly "true" or "false": a "True" in a
// file is not a bool (the shared converter accepts any case, which the XML
// vocabulary never did).
bool parseXmlBool(StringSlice text, bool& out) {
  const std::string_view view(text.data(), text.size());
  if (view == "true") {
    out = true;
    return true;
  }
  if (view == "false") {
    out = false;
    return true;
  }
  return false;
}

// This and the wrappers below give the shared converters the plain function signature that
// convertText takes as its `parse` argument.
bool parseXmlInt(StringSlice text, int32_t& out) {
  return StringConverter<int>::fromString(text, out);
}
bool parseXmlUnsigned(StringSlice text, uint32_t& out) {
  return StringConverter<unsigned>::fromString(text, out);
}
bool parseXmlInt64(StringSlice text, int64_t& out) {
  return StringConverter<int64_t>::fromString(text, out);
}
bool parseXmlFloat(StringSlice text, float& out) {
  return StringConverter<float>::fromString(text, out);
}
bool parseXmlDouble(StringSlice text, double& out) {
  return StringConverter<double>::fromString(text, out);
}

}  // namespace

bool XmlNameValuePair::getBool(bool& out) {
  if (kind_ == XmlValueKind::Bool) {
    out = data_.boolean;
    return true;
  }
  return convertText<bool>(out, &parseXmlBool);
}

bool XmlNameValuePair::getInt(int32_t& out) {
  if (kind_ == XmlValueKind::Int) {
    out = data_.int32;
    return true;
  }
  return convertText<int32_t>(out, &parseXmlInt);
}

bool XmlNameValuePair::getUnsigned(uint32_t& out) {
  if (kind_ == XmlValueKind::Unsigned) {
    out = data_.uint32;
    return true;
  }
  return convertText<uint32_t>(out, &parseXmlUnsigned);
}

bool XmlNameValuePair::getInt64(int64_t& out) {
  if (kind_ == XmlValueKind::Int64) {
    out = data_.int64;
    return true;
  }
  return convertText<int64_t>(out, &parseXmlInt64);
}

bool XmlNameValuePair::getFloat(float& out) {
  if (kind_ == XmlValueKind::Float) {
    out = data_.float32;
    return true;
  }
  return convertText<float>(out, &parseXmlFloat);
}

bool XmlNameValuePair::getDouble(double& out) {
  if (kind_ == XmlValueKind::Double) {
    out = data_.float64;
    return true;
  }
  // The one conversion between number kinds. Widening is exact but cannot restore lost digits:
  // text "0.1" read by getFloat and then by getDouble gives about 0.10000000149, while getDouble
  // on the text itself gives the double nearest 0.1.
  if (kind_ == XmlValueKind::Float) {
    const double widened = data_.float32;
    setDouble(widened);
    out = widened;
    return true;
  }
  return convertText<double>(out, &parseXmlDouble);
}

// Neither parses text nor checks the range: 0x1FF yields 0xFF, and the stored value keeps all its
// bits.
bool XmlNameValuePair::getByte(uint8_t& out) const {
  if (kind_ != XmlValueKind::Unsigned) return false;
  out = static_cast<uint8_t>(data_.uint32 & 0xFFu);
  return true;
}

bool XmlNameValuePair::getContentId(ContentId& out) {
  if (kind_ == XmlValueKind::ContentId) {
    out = *data_.contentId;
    return true;
  }
  if (kind_ != XmlValueKind::Text) return false;
  ContentId id;
  id.code = 0;
  id.text = *data_.text;
  normalizeSlashes(id.text);
  // Stored before `id` is moved to the caller; the other way round, the pair would keep a
  // moved-from text.
  setContentId(id);
  out = std::move(id);
  return true;
}

// Prints without changing the pair's kind, so a number stays a number. Although const, it can give
// a referenced object a new id and add to `referents`.
std::string XmlNameValuePair::toString(XmlReferentTable& referents) const {
  switch (kind_) {
    case XmlValueKind::Name:
    case XmlValueKind::Text: {
      std::string text;
      getString(text);
      return text;
    }
    case XmlValueKind::ContentId:
      return data_.contentId->text;
    case XmlValueKind::Bool:
      return StringConverter<bool>::toString(data_.boolean);
    case XmlValueKind::Int:
      return StringConverter<int>::toString(data_.int32);
    case XmlValueKind::Unsigned:
      return StringConverter<unsigned>::toString(data_.uint32);
    case XmlValueKind::Int64:
      return StringConverter<int64_t>::toString(data_.int64);
    case XmlValueKind::Float:
      return StringConverter<float>::toString(data_.float32);
    case XmlValueKind::Double:
      return StringConverter<double>::toString(data_.float64);
    case XmlValueKind::Reference:
      return referentToString(referents);
    case XmlValueKind::None:
      break;
  }
  return std::string();
}

std::string XmlNameValuePair::referentToString(XmlReferentTable& referents) const {
  // The kind is tested first because data_.reference is the valid union member only for a
  // Reference. A pair of another kind also gives the null text.
  if (kind_ != XmlValueKind::Reference || !*data_.reference) {
    const StringSlice null = XmlNames::null().toString();
    return std::string(null.data(), null.size());
  }
  const std::shared_ptr<Instance>& object = *data_.reference;
  // Stays false for an object without an id, which then gets one below.
  bool keep = false;
  if (const std::string* id = object->getReferentId()) {
    const auto entry = referents.find(std::string_view(*id));
    // The id is kept if this table has not seen it, or has it for this very object. If another
    // object was written under it first, that one keeps the id and this one is renamed.
    keep = entry == referents.end() || entry->value.get() == object.get();
  }
  if (!keep) object->setReferentId(Guid::generatePrefixedId());
  // The id is copied first: the table's key must not be the object's own
  // slot, which a later assignment overwrites.
  std::string id = *object->getReferentId();
  referents[id] = object;
  return id;
}

// ---------------------------------------------------------------------------
// XmlElement

XmlElement::~XmlElement() {
  // Neither a long child list nor a deep tree may recurse: each step takes
  // the first child off the list, moves its own children to the front of
  // the list, and frees it with no children and no siblings left.
  while (firstChild_) {
    // Example: with children A, B, where A has children C, D, taking A leaves B; linking B behind
    // D makes the list C, D, B, and A is freed empty. lastChild_ gives the splice point at once,
    // without a walk along A's children.
    std::unique_ptr<XmlElement> child = std::move(firstChild_);
    firstChild_ = std::move(child->nextSibling_);
    if (child->firstChild_) {
      child->lastChild_->nextSibling_ = std::move(firstChild_);
      firstChild_ = std::move(child->firstChild_);
      // The old last child now belongs to this list, so the pointer is dropped along with the
      // ownership.
      child->lastChild_ = nullptr;
    }
  }
  while (firstAttribute_) firstAttribute_ = std::move(firstAttribute_->next_);
}

// `child` must not be null: lastChild_ is null only while the list is empty, and a null stored
// there would make the next append replace firstChild_ and free the children already linked.
XmlElement* XmlElement::appendChild(std::unique_ptr<XmlElement> child) {
  // The raw pointer is taken first, since the moves below leave `child` empty.
  XmlElement* added = child.get();
  if (lastChild_ == nullptr) {
    firstChild_ = std::move(child);
  } else {
    lastChild_->nextSibling_ = std::move(child);
  }
  lastChild_ = added;
  return added;
}

XmlElement* XmlElement::addChild(const Name* tag) {
  return appendChild(std::make_unique<XmlElement>(tag));
}

// Does not look for an existing attribute of that name; duplicates are kept in order, and
// findAttribute returns the earliest.
XmlAttribute* XmlElement::addAttribute(const Name* name) {
  auto attribute = std::make_unique<XmlAttribute>(name);
  XmlAttribute* added = attribute.get();
  if (lastAttribute_ == nullptr) {
    firstAttribute_ = std::move(attribute);
  } else {
    lastAttribute_->next_ = std::move(attribute);
  }
  lastAttribute_ = added;
  return added;
}

XmlElement* XmlElement::findFirstChild(const Name* name) const {
  for (XmlElement* child = firstChild_.get(); child != nullptr; child = child->nextSibling_.get()) {
    if (child->tag() == name) return child;
  }
  return nullptr;
}

// Together with findFirstChild this walks the children of one tag in document order, skipping the
// others.
XmlElement* XmlElement::nextSiblingWithSameTag() const {
  for (XmlElement* sibling = nextSibling_.get(); sibling != nullptr;
       sibling = sibling->nextSibling_.get()) {
    if (sibling->tag() == tag()) return sibling;
  }
  return nullptr;
}

XmlAttribute* XmlElement::findAttribute(const Name* name) const {
  for (XmlAttribute* attribute = firstAttribute_.get(); attribute != nullptr;
       attribute = attribute->next_.get()) {
    if (attribute->name() == name) return attribute;
  }
  return nullptr;
}

bool XmlElement::isNil() const {
  XmlAttribute* nil = findAttribute(&XmlNames::xsiNil());
  bool value = false;
  // The && order guards the null pointer and then asks for the value itself, since getBool also
  // returns true when it has read a "false". A text value that reads as a bool is stored back as
  // one in the attribute.
  return nil != nullptr && nil->value().getBool(value) && value;
}

}  // namespace ZVT
