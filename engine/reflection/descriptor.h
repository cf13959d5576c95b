// ZVT::Reflection::Descriptor: the base of every object that describes
// something to the reflection layer (a class, a member, a value type, one
// value of an enum). It carries an interned name, the attribute word and
// byte of the attributes record it was built with, and two numbers.
//
// Descriptors are static objects (or parts of them) that live until the
// process exits; they own nothing, so destroying one frees nothing.
#pragma once

#include <cstdint>

namespace ZVT {
class Name;
}

namespace ZVT::Reflection {

class Descriptor {
 public:
  // What the code that builds a descriptor fills and passes by address; a
  // constructor copies what it keeps. Reflection types and enum items pass
  // an all-zero record.
  struct Attributes {
    uint64_t attributeWord = 0;
    uint8_t attributeByte = 0;
    // Kept by member descriptors only.
    uint8_t memberByte1 = 0;
    uint8_t memberByte2 = 0;
    uint8_t memberByte3 = 0;
    // Filled by class descriptors with their definition's flag word; no
    // descriptor keeps it.
    uint32_t classFlagWord = 0;
  };
  static_assert(sizeof(Attributes) == 16);

  // Interns `name` (`Name::declare`: a null or empty text gives the null
  // name).
  Descriptor(const char* name, const Attributes& attributes, uint32_t id, uint32_t secondaryId);
  // `name` is already interned; null stands for the null name.
  Descriptor(const Name* name, const Attributes& attributes, uint32_t id, uint32_t secondaryId);
  virtual ~Descriptor();

  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  const Name& getName() const { return *name_; }
  const Name* getNamePointer() const { return name_; }
  // The name's text, NUL-terminated (interned texts live for the process).
  const char* getNameText() const;
  uint64_t getAttributeWord() const { return attributeWord_; }
  uint8_t getAttributeByte() const { return attributeByte_; }
  uint32_t getId() const { return id_; }
  uint32_t getSecondaryId() const { return secondaryId_; }

  // The order of every sorted descriptor list: name texts byte by byte as
  // unsigned values, a shorter prefix first. Two descriptors of one name are
  // not ordered.
  static bool lessByName(const Descriptor& a, const Descriptor& b);
  static bool lessByNamePointer(const Descriptor* a, const Descriptor* b) {
    return lessByName(*a, *b);
  }

 protected:
  // Class descriptors take their numbers from their definition once it is
  // read; member descriptors take their id from the member count.
  void setIds(uint32_t id, uint32_t secondaryId) {
    id_ = id;
    secondaryId_ = secondaryId;
  }

 private:
  const Name* name_;
  uint64_t attributeWord_;
  uint8_t attributeByte_;
  uint32_t id_;
  uint32_t secondaryId_;
};

}  // namespace ZVT::Reflection
