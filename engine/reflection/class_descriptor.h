// Class descriptors and their member tables.
//
// A reflected class is defined by a static record (`ClassMeta`) and
// described by a `ClassDescriptor` built from it on first use. A class has
// five member tables, one per member kind. While classes are being
// registered a table is a chain of member arrays: the class's own arrays in
// the order they were added, then its base class's table of the same kind,
// up the chain. Once the registry finalises the classes, each class builds
// one member index (by interned name, plus a second index by name text over
// the same entries), and its five tables become flat views into it, with
// every inherited member included and later members of an already seen name
// hidden: the class's own members hide inherited ones, earlier arrays hide
// later ones, and a lower kind hides a higher one.
//
// Descriptors are built during start-up (static initialisers, or first use
// under the static-initialisation guard) and live until the process exits.
// Tables and indexes are changed only by the registry at start-up and must
// not be read while `addMembers` or `buildMemberIndex` runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/runtime/hash_map.h"
#include "base/runtime/vector.h"
#include "engine/reflection/descriptor.h"
#include "engine/reflection/name.h"
#include "engine/reflection/type.h"

namespace ZVT::Reflection {

class ClassDescriptor;
class MemberDescriptor;
class MemberTable;
class DescribedBase;

// The five member kinds, numbered 0 to 4; what each holds is up to the code
// that declares members. A class has one member table per kind.
enum class MemberKind : uint32_t { Kind0 = 0, Kind1 = 1, Kind2 = 2, Kind3 = 3, Kind4 = 4 };
inline constexpr uint32_t kMemberKindCount = 5;

// An array of member descriptor pointers as a definition gives it.
struct MemberList {
  MemberDescriptor* const* members = nullptr;
  uint64_t count = 0;
};

// The static definition record of a class: produced with the class, never
// changed, never freed.
struct ClassMeta {
  // Returns this class's descriptor, constructing it on the first call (a
  // function-local static, destroyed at exit).
  ClassDescriptor* (*descriptor)() = nullptr;
  // The base class's descriptor; null for a class without base.
  ClassDescriptor* (*base)() = nullptr;
  uint8_t firstFlag = 0;       // bit 9 of the class flags
  uint8_t secondFlag = 0;      // bit 10 of the class flags
  const char* name = nullptr;  // zero-terminated
  uint64_t nameLength = 0;
  uint32_t id = 0;
  uint32_t secondaryId = 0;
  // (the descriptor being constructed, the name text, the base) -> the
  // attribute word; null gives 0.
  uint64_t (*attributeWord)(const ClassDescriptor*, const char*, const ClassDescriptor*) = nullptr;
  // Bits 0 to 8 become bits 0 to 8 of the class flags; the whole word goes
  // into the attributes record's class flag word.
  uint32_t flagWord = 0;
  uint8_t attributeByte = 0;
  uint8_t classByte = 0;
  // The class's own wide flags; the descriptor adds its base's bits 8 to 63.
  uint64_t wideFlagWord = 0;
  // Null: the base class's value.
  const void* inherited = nullptr;
  // The members the class itself declares, kinds 0 to 4.
  MemberList members[kMemberKindCount] = {};
  // Called once per class when the class list is built.
  void (*postLoad)() = nullptr;
};

// One member of a class's member index: the member and its kind (0 to 4).
struct MemberIndexEntry {
  MemberDescriptor* member = nullptr;
  uint32_t kind = 0;
};
static_assert(sizeof(MemberIndexEntry) == 16);

// The number of member descriptors constructed so far in the process; a new
// member takes the next value as its id, so ids start at 1. Members may be
// made on any thread (descriptors built on first use), so it is atomic.
extern std::atomic<uint32_t> memberCount;

// A member of a class. Concrete member descriptors derive from it.
class MemberDescriptor : public Descriptor {
 public:
  // Takes the next member id; interns the second name; the flag word is
  // `flags` OR the owner's wide flag word without its low byte.
  MemberDescriptor(ClassDescriptor& owner, const char* name, const char* secondName,
                   const Attributes& attributes, uint64_t flags);
  ~MemberDescriptor() override;

  const Name& getSecondName() const { return *secondName_; }
  ClassDescriptor& getOwner() const { return *owner_; }
  uint64_t getFlagWord() const { return flagWord_; }
  uint8_t getMemberByte1() const { return memberByte1_; }
  uint8_t getMemberByte2() const { return memberByte2_; }
  uint8_t getMemberByte3() const { return memberByte3_; }

  // Whether `descriptor` is the owner or derives from it, by the registry's
  // numbering: false for any class until the classes are numbered.
  bool isMemberOf(const ClassDescriptor& descriptor) const;
  // The same test on the class an object holds; false when it holds none.
  bool isMemberOf(const DescribedBase& object) const;

 private:
  const Name* secondName_;
  ClassDescriptor* owner_;
  uint64_t flagWord_;
  uint8_t memberByte1_;
  uint8_t memberByte2_;
  uint8_t memberByte3_;
  uint32_t further_[2] = {0, 0};
};

// The members of one kind that a class shows: while building, a chain of
// member arrays up the base classes; when frozen, a slice of the owner's
// member index.
class MemberTable {
 public:
  struct Span {
    MemberDescriptor* const* members;
    uint64_t count;
  };

  // Visits the members in iteration order (see the file comment).
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = MemberDescriptor*;
    using difference_type = std::ptrdiff_t;
    using pointer = MemberDescriptor* const*;
    using reference = MemberDescriptor*;

    Iterator() = default;
    explicit Iterator(const MemberTable* table) : table_(table) { normalise(); }

    MemberDescriptor* operator*() const;
    Iterator& operator++() {
      ++position_;
      normalise();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      if (a.table_ != b.table_) return false;
      if (a.table_ == nullptr) return true;
      return a.position_ == b.position_ && (a.table_->isFrozen() || a.span_ == b.span_);
    }

   private:
    void normalise();

    uint64_t position_ = 0;
    uint64_t span_ = 0;
    const MemberTable* table_ = nullptr;
  };

  // Building: one span unless `count` is 0, over the base table (or none).
  MemberTable(MemberKind kind, MemberDescriptor* const* members, uint64_t count, MemberTable* base);
  // Frozen: a slice of the owner's member index.
  MemberTable(MemberKind kind, const MemberIndexEntry* flat, uint64_t count,
              ClassDescriptor* owner);
  MemberTable(const MemberTable&) = delete;
  MemberTable& operator=(const MemberTable&) = delete;
  MemberTable(MemberTable&&) = default;
  MemberTable& operator=(MemberTable&&) = default;

  // Building: appends the array and recounts (nothing for a count of 0).
  // Frozen: rebuilds the owner's whole index with the members added at the
  // end of this kind's list; classes derived from the owner keep theirs.
  void addMembers(MemberDescriptor* const* members, uint64_t count);
  // Appends the array without recounting (nothing for a count of 0).
  void appendSpan(MemberDescriptor* const* members, uint64_t count);
  // total = the span counts of this table and of every table down the base
  // links (frozen tables contribute none).
  void recount();

  // How many members an iteration visits.
  uint64_t total() const { return total_; }
  MemberKind getKind() const { return kind_; }
  bool isFrozen() const { return frozen_; }
  ClassDescriptor* getOwner() const { return owner_; }
  const MemberTable* getBase() const { return base_; }
  size_t spanCount() const { return spans_.size(); }
  const MemberIndexEntry* flatEntries() const { return flat_; }
  uint64_t flatCount() const { return flatCount_; }

  // The member of this kind named `text` (of `length` bytes) in the owner's
  // text index; null while the table has no owner (before freezing).
  MemberDescriptor* findMember(const char* text, size_t length) const;

  Iterator begin() const { return Iterator(this); }
  Iterator end() const { return Iterator(); }

 private:
  friend class ClassDescriptor;

  TVQ::Vector<Span> spans_;
  const MemberIndexEntry* flat_ = nullptr;
  uint64_t flatCount_ = 0;
  uint64_t total_ = 0;
  MemberTable* base_ = nullptr;
  ClassDescriptor* owner_ = nullptr;
  bool frozen_ = false;
  MemberKind kind_;
};

// The member index's key is the member's interned name, read through the
// entry: hashed as the pointer shifted right by 3, compared by identity.
struct MemberIndexNameHash {
  using is_transparent = void;
  uint32_t operator()(const Name* name) const noexcept {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name) >> 3);
  }
  uint32_t operator()(const MemberIndexEntry& entry) const noexcept;
};
struct MemberIndexNameEqual {
  using is_transparent = void;
  bool operator()(const MemberIndexEntry& a, const MemberIndexEntry& b) const noexcept;
  bool operator()(const MemberIndexEntry& a, const Name* b) const noexcept;
};
// The text index's key: the text of the member's interned name.
struct MemberIndexEntryText {
  std::string_view operator()(const MemberIndexEntry& entry) const noexcept;
};

using MemberIndex =
    TVQ::AppendOnlyHashSet<MemberIndexEntry, MemberIndexNameHash, MemberIndexNameEqual>;
using MemberTextIndex = TVQ::HashIndex<MemberIndexEntry, MemberIndexEntryText, TVQ::TextHash>;

class ClassDescriptor : public Descriptor {
 public:
  // The base's descriptor from the definition's base accessor (none
  // without it).
  explicit ClassDescriptor(const ClassMeta& definition);
  ClassDescriptor(const ClassMeta& definition, ClassDescriptor* base);
  ~ClassDescriptor() override;

  // The built-in root of the class tree, "<<<ROOT>>>" (a function-local
  // static, destroyed at exit). Only classes below it are numbered.
  static ClassDescriptor& getRoot();
  static ClassDescriptor* getRootPointer() { return &getRoot(); }

  MemberTable& getMembers(MemberKind kind) { return tables_[static_cast<uint32_t>(kind)]; }
  const MemberTable& getMembers(MemberKind kind) const {
    return tables_[static_cast<uint32_t>(kind)];
  }
  // The member of `kind` whose name is `text` (null text: none), through the
  // text index; null before the index is built.
  MemberDescriptor* findMember(MemberKind kind, const char* text) const;
  MemberDescriptor* findMember(MemberKind kind, std::string_view text) const;
  // One lookup per kind, each taking a C string: `findMember<MemberKind::Kind2>("speed")`.
  template <MemberKind Kind>
  MemberDescriptor* findMember(const char* text) const {
    return findMember(Kind, text);
  }

  // Recounts the five tables, kinds 0 to 4.
  void recountMembers();
  // Builds the member index from the five tables and freezes them.
  void buildMemberIndex();
  const MemberIndex& getMemberIndex() const { return memberIndex_; }
  const MemberTextIndex& getMemberTextIndex() const { return textIndex_; }

  // Whether this class is `name`'s class or derives from it, by the
  // numbering; false when no finalised class has that name (or it is null).
  bool isA(const char* name) const;
  bool isA(const std::string& name) const;
  // Whether this class is `other` or derives from it, by the numbering;
  // false while `other` is not numbered.
  bool isA(const ClassDescriptor& other) const;

  const ClassMeta& getDefinition() const { return *definition_; }
  ClassDescriptor* getBase() const { return base_; }
  const TVQ::Vector<ClassDescriptor*>& getDerivedClasses() const { return derived_; }
  uint64_t getWideFlagWord() const { return wideFlagWord_; }
  const void* getInherited() const { return inherited_; }
  uint16_t getClassIndex() const { return classIndex_; }
  uint16_t getDescendantCount() const { return descendantCount_; }
  uint16_t getClassFlags() const { return classFlags_; }
  uint8_t getClassByte() const { return classByte_; }

  // The numbering of the class tree (the registry's): the index in the
  // depth-first order from the root, and how many classes lie below.
  void setNumbering(uint16_t index, uint16_t descendants) {
    classIndex_ = index;
    descendantCount_ = descendants;
  }

 private:
  // A frozen table's addMembers rebuilds its owner's tables.
  friend class MemberTable;

  MemberTable tables_[kMemberKindCount];
  uint64_t wideFlagWord_;
  void* further_[2] = {nullptr, nullptr};
  const ClassMeta* definition_;
  const void* inherited_;
  ClassDescriptor* base_;
  uint16_t classIndex_ = 0;
  uint16_t descendantCount_ = 0;
  uint16_t classFlags_;
  uint8_t classByte_;
  TVQ::Vector<ClassDescriptor*> derived_;
  MemberIndex memberIndex_;
  MemberTextIndex textIndex_;
};

// Whether class `x` is class `y` or derives from it: y is numbered and x's
// index lies in y's index to y's index + y's descendant count.
inline bool derivesFrom(const ClassDescriptor& x, const ClassDescriptor& y) {
  if (y.getClassIndex() == 0) return false;
  const uint32_t difference = uint32_t{x.getClassIndex()} - uint32_t{y.getClassIndex()};
  return difference <= y.getDescendantCount();
}

// The members that are properties; what they describe is up to the code
// that declares them.
class PropertyDescriptor : public MemberDescriptor {
 public:
  using MemberDescriptor::MemberDescriptor;
  ~PropertyDescriptor() override;
};

template <>
struct TypeTraits<const PropertyDescriptor*> {
  static constexpr const char* kName = "Property";
  static constexpr const char* kTag = nullptr;
  static constexpr TypeKind kKind = TypeKind::Property;
  static constexpr bool kArithmetic = false;
  static constexpr bool kFloatingPoint = false;
  // The type's name, whatever the value.
  static std::string text(const Type& type, const VariantStorage& storage);
};

// The reflection type of pointers to property descriptors.
using PropertyType = TType<const PropertyDescriptor*>;

}  // namespace ZVT::Reflection
