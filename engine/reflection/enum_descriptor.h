// ZVT::Reflection::EnumDescriptor: the reflection type of one enumeration.
// It lists the enumeration's values as items (each a descriptor with a name
// and a value), finds the item of a value or of a name without allocating,
// converts between values, names and variants, and enters a process-wide
// registry of enum descriptors when it is constructed.
//
// The descriptor is abstract: a concrete one (`EnumDesc<E>`, one per
// enumeration, usually over `FixedEnumDescriptor`) supplies the item array
// and two tables prepared as static data, and the variant operations:
// - the name table: one entry per item name and per alias, the 32-bit
//   FNV-1a hash of the text with the index of its item, sorted by hash;
// - the value table: one entry per item sorted by value, for an enum whose
//   values are not 0, 1, 2, ... in item order (a dense enum has none, and
//   the item of value v is item v).
// `makeNameTable` and `makeValueTable` build both at compile time.
//
// A name is matched by its hash first and then by its text, so outside
// text that merely shares the hash of a name finds nothing.
//
// The registry keeps every live descriptor in a list sorted by name and in
// two maps, by interned name and by text; a descriptor leaves all three when
// it is destroyed, and when another descriptor of the same name is still
// alive, the maps lead to that one again. The registry is made on first use
// and outlives every descriptor. Descriptors are made at start-up (or under
// a static-initialisation guard on first use) on any thread: the registry is
// kept under the mutex "EnumDescriptorGuard". The lookups on one descriptor
// read immutable data and take no lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/reflection/dense_hash_map.h"
#include "engine/reflection/type.h"

namespace ZVT {
class Name;
}

namespace ZVT::Reflection {

class Variant;

class EnumDescriptor : public Type {
 public:
  // One value of the enumeration: a descriptor named by the item's name
  // (id 1, secondary id 1), with its value and the enum it belongs to.
  class Item : public Descriptor {
   public:
    Item(const char* name, uint64_t attributeWord, uint8_t attributeByte, int32_t value,
         const EnumDescriptor* owner);
    ~Item() override;

    int32_t getValue() const { return value_; }
    const EnumDescriptor& getOwner() const { return *owner_; }

    // Makes `variant` hold this item's value with the owner as its type;
    // true in every case.
    bool toVariant(Variant& variant) const;
    // Assigns the item's name to `out`; true.
    bool toString(std::string& out) const;

   private:
    const EnumDescriptor* owner_;
    int32_t value_;
  };

  // An entry of the name table: the FNV-1a hash of one name, the index of
  // its item and, for an alias, the index of its text among the enum's
  // alias names (kNotAlias for the item's own name).
  struct NameHashEntry {
    uint32_t hash;
    uint16_t itemIndex;
    uint16_t aliasIndex;
  };
  static_assert(sizeof(NameHashEntry) == 8);
  static constexpr uint16_t kNotAlias = 0xFFFF;

  // An entry of the value table.
  struct ValueEntry {
    int32_t value;
    uint16_t itemIndex;
    uint16_t reserved = 0;
  };
  static_assert(sizeof(ValueEntry) == 8);

  // The 32-bit FNV-1a hash of a text's bytes (offset basis 0x811C9DC5,
  // prime 0x01000193); the empty text hashes to the offset basis.
  static constexpr uint32_t hashName(std::string_view text) {
    uint32_t h = 0x811C9DC5u;
    for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x01000193u;
    return h;
  }

  // The item of a value, or null.
  const Item* lookupItem(int32_t value) const;
  // The item named by the text (an item's own name or an alias), or null. A
  // null pointer counts as the empty text.
  const Item* lookupItemByName(const char* text, size_t length) const;
  const Item* lookupItemByName(const char* text) const;
  const Item* lookupItemByName(std::string_view text) const {
    return lookupItemByName(text.data(), text.size());
  }

  // Whether an item has the value.
  bool isValue(int32_t value) const;
  // The value of the item of `value` in `out` when there is one; whether
  // there is.
  bool tryGetValue(int32_t value, int32_t& out) const;
  // The interned name of the value's item, or the null name.
  const Name& getItemName(int32_t value) const;
  // A copy of the value's item name, or the empty string.
  std::string getItemText(int32_t value) const;
  // The value of the item named `name` in `out` when there is one; whether
  // there is. The C-string form finds the text's interned name without
  // creating one, so a text never interned fails without being interned.
  bool tryParse(const Name& name, int32_t& out) const;
  bool tryParse(const char* text, int32_t& out) const;

  // Every name of the enum (item names and aliases, interned as needed)
  // mapped to its item's value.
  using NameValueMap = DenseHashMap<const Name*, int32_t>;
  NameValueMap buildNameValueMap() const;

  // True when both variants hold values of the same enum type and the
  // values are equal; false otherwise, also when neither holds an enum.
  static bool equalValues(const Variant& a, const Variant& b);

  // The live descriptor registered under a text or an interned name (the
  // newest when several share it), or null.
  static const EnumDescriptor* findEnum(const char* text);
  static const EnumDescriptor* findEnum(const Name& name);
  // A snapshot of the live descriptors sorted by name (among equal names
  // the newest first): its begin, end and size are the registry's list as
  // it stood.
  static std::vector<const EnumDescriptor*> getEnums();

  // The item array and the tables.
  std::span<const Item> getItems() const { return {items_, itemCount_}; }
  std::span<const NameHashEntry> getNameTable() const { return {nameTable_, nameTableCount_}; }
  std::span<const ValueEntry> getValueTable() const { return {valueTable_, valueTableCount_}; }
  size_t getItemCount() const { return itemCount_; }
  // The alias text of a name-table entry's alias index; null for none.
  const char* getAliasName(uint16_t aliasIndex) const;

  // The operations a concrete enum supplies. The variant ones throw
  // "Variant cast failed" when the variant's type is not this descriptor.
  virtual const Item* findItemByName(const char* text) const = 0;
  virtual const Item* findItemByValue(int32_t value) const = 0;
  virtual const Item* findItemOfVariant(const Variant& variant) const = 0;
  // Stores the held value in `out` and returns it.
  virtual int32_t getVariantValue(const Variant& variant, int32_t& out) const = 0;
  // When an item has the value, makes the variant hold it with this
  // descriptor as its type; otherwise leaves the variant as it is.
  virtual void setVariantValue(int32_t value, Variant& variant) const = 0;

 protected:
  // A Type named `name` with the tag "token" and the kind Enum; enters the
  // registry. The concrete enum sets its items and tables afterwards.
  EnumDescriptor(const char* name, const Attributes& attributes);
  // Leaves the registry.
  ~EnumDescriptor() override;

  // The concrete enum's static data, which must outlive the descriptor.
  void setItems(const Item* items, size_t count) {
    items_ = items;
    itemCount_ = count;
  }
  void setNameTable(const NameHashEntry* table, size_t count) {
    nameTable_ = table;
    nameTableCount_ = count;
  }
  void setValueTable(const ValueEntry* table, size_t count) {
    valueTable_ = table;
    valueTableCount_ = count;
  }
  void setAliasNames(const char* const* names, size_t count) {
    aliasNames_ = names;
    aliasCount_ = count;
  }

 private:
  // The text a name-table entry stands for.
  std::string_view entryText(const NameHashEntry& entry) const;

  const Item* items_ = nullptr;
  size_t itemCount_ = 0;
  const NameHashEntry* nameTable_ = nullptr;
  size_t nameTableCount_ = 0;
  const ValueEntry* valueTable_ = nullptr;
  size_t valueTableCount_ = 0;
  const char* const* aliasNames_ = nullptr;
  size_t aliasCount_ = 0;
};

// An alias of an item: another text that names it.
struct EnumAlias {
  const char* text;
  uint16_t itemIndex;
};

// Fills `out` (names.size() + aliases.size() entries) with the name table
// of an enum's item names (in item order) and aliases, sorted by hash as the
// lookups need it; alias i gets alias index i.
constexpr void fillNameTable(std::span<const char* const> names, std::span<const EnumAlias> aliases,
                             std::span<EnumDescriptor::NameHashEntry> out) {
  size_t n = 0;
  for (size_t i = 0; i < names.size(); ++i)
    out[n++] = {EnumDescriptor::hashName(names[i]), static_cast<uint16_t>(i),
                EnumDescriptor::kNotAlias};
  for (size_t i = 0; i < aliases.size(); ++i)
    out[n++] = {EnumDescriptor::hashName(aliases[i].text), aliases[i].itemIndex,
                static_cast<uint16_t>(i)};
  // Equal hashes keep item names first, each kind in its own order.
  std::sort(out.begin(), out.begin() + n, [](const auto& a, const auto& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    const bool aAlias = a.aliasIndex != EnumDescriptor::kNotAlias;
    const bool bAlias = b.aliasIndex != EnumDescriptor::kNotAlias;
    if (aAlias != bAlias) return bAlias;
    return aAlias ? a.aliasIndex < b.aliasIndex : a.itemIndex < b.itemIndex;
  });
}

// Fills `out` (values.size() entries) with the value table of an enum's
// values in item order, sorted by value.
constexpr void fillValueTable(std::span<const int32_t> values,
                              std::span<EnumDescriptor::ValueEntry> out) {
  for (size_t i = 0; i < values.size(); ++i) out[i] = {values[i], static_cast<uint16_t>(i), 0};
  std::sort(out.begin(), out.begin() + values.size(), [](const auto& a, const auto& b) {
    return a.value != b.value ? a.value < b.value : a.itemIndex < b.itemIndex;
  });
}

// Whether values in item order are 0, 1, 2, ...: such an enum needs no
// value table.
constexpr bool isDenseEnum(std::span<const int32_t> values) {
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] != static_cast<int32_t>(i)) return false;
  return true;
}

// The same tables as static data of a concrete enum, built at compile time.
template <size_t N, size_t A = 0>
constexpr std::array<EnumDescriptor::NameHashEntry, N + A> makeNameTable(
    const std::array<const char*, N>& names, const std::array<EnumAlias, A>& aliases = {}) {
  static_assert(N + A < EnumDescriptor::kNotAlias, "an enum's names are indexed by 16 bits");
  std::array<EnumDescriptor::NameHashEntry, N + A> table{};
  fillNameTable(names, aliases, table);
  return table;
}
template <size_t N>
constexpr std::array<EnumDescriptor::ValueEntry, N> makeValueTable(
    const std::array<int32_t, N>& values) {
  static_assert(N < EnumDescriptor::kNotAlias, "an enum's items are indexed by 16 bits");
  std::array<EnumDescriptor::ValueEntry, N> table{};
  fillValueTable(values, table);
  return table;
}

// The concrete part every enum of this engine shares: its values are 32-bit
// integers held in a variant's storage as an `int`, and its text of a value
// is the item's name (the enum's own name when no item has it). The derived
// enum provides the items and tables.
class FixedEnumDescriptor : public EnumDescriptor {
 public:
  std::string valueToString(const VariantStorage& storage) const override;
  const Item* findItemByName(const char* text) const final;
  const Item* findItemByValue(int32_t value) const final;
  const Item* findItemOfVariant(const Variant& variant) const final;
  int32_t getVariantValue(const Variant& variant, int32_t& out) const final;
  void setVariantValue(int32_t value, Variant& variant) const final;

 protected:
  using EnumDescriptor::EnumDescriptor;
  ~FixedEnumDescriptor() override;

 private:
  // The held value; "Variant cast failed" unless the variant's type is this
  // descriptor and it holds an int.
  int32_t heldValue(const Variant& variant) const;
};

template <typename E>
class EnumDesc;

}  // namespace ZVT::Reflection
