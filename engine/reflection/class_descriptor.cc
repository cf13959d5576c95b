/*
 * Holds the run-time descriptions of classes and their members, and finds members by name. A class
 * starts with one table per member kind, made of spans of member pointers and linked to the same
 * table of its base class. buildMemberIndex then walks those chains, copies the members into one
 * array without repeated names, and replaces the tables with flat slices of that array. Lookup by
 * text goes through an index over the same array, so it depends on that build, and adding members
 * afterwards runs the build again.
 */
#include "engine/reflection/class_descriptor.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/reflection/engine_types.h"

namespace ZVT::Reflection {

// Stops the build if the enumerator is ever renumbered.
static_assert(static_cast<int>(TypeKind::Property) == 34);
// 16-byte entries within the map's 2^31 bytes: at most 2^27 members a class.
static_assert(MemberIndex::maxCapacity() == uint32_t{1} << 27);

// Shared by members of every class, so their ids are unique across classes; the first id handed
// out is 1.
std::atomic<uint32_t> memberCount{0};

namespace {

// The member's id: the count after this member's increment. Relaxed is
// enough: only the uniqueness of the values matters.
uint32_t takeMemberId() { return memberCount.fetch_add(1, std::memory_order_relaxed) + 1; }

// This runs while the descriptor's own base part is still being initialised, so the attributeWord
// callback may use self as an address but must not read through it. Without a callback the word is
// 0.
Descriptor::Attributes classAttributes(const ClassDescriptor* self, const ClassMeta& definition,
                                       const ClassDescriptor* base) {
  Descriptor::Attributes attributes;
  attributes.attributeWord =
      definition.attributeWord ? definition.attributeWord(self, definition.name, base) : 0;
  attributes.attributeByte = definition.attributeByte;
  attributes.classFlagWord = definition.flagWord;
  return attributes;
}

ClassDescriptor* classBaseOf(const ClassMeta& definition) {
  return definition.base ? definition.base() : nullptr;
}

// The address returned is stored in the derived class's table, so the base descriptor has to
// outlive it and stay in place.
MemberTable* classBaseTable(ClassDescriptor* base, uint32_t kind) {
  return base ? &base->getMembers(static_cast<MemberKind>(kind)) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Members

MemberDescriptor::MemberDescriptor(ClassDescriptor& owner, const char* name, const char* secondName,
                                   const Attributes& attributes, uint64_t flags)
    : Descriptor(name, attributes, takeMemberId(), 1),
      secondName_(&Name::declare(secondName)),
      owner_(&owner),
      flagWord_(flags | (owner.getWideFlagWord() & ~uint64_t{0xFF})),
      memberByte1_(attributes.memberByte1),
      memberByte2_(attributes.memberByte2),
      memberByte3_(attributes.memberByte3) {}

MemberDescriptor::~MemberDescriptor() = default;

// The question is whether the given class derives from the owner, so a member declared in a base
// class also counts as a member of the classes below it.
bool MemberDescriptor::isMemberOf(const ClassDescriptor& descriptor) const {
  return derivesFrom(descriptor, *owner_);
}

// An object without a descriptor has no members, so the answer is false.
bool MemberDescriptor::isMemberOf(const DescribedBase& object) const {
  const ClassDescriptor* descriptor = object.getDescriptor();
  return descriptor != nullptr && isMemberOf(*descriptor);
}

PropertyDescriptor::~PropertyDescriptor() = default;

std::string TypeTraits<const PropertyDescriptor*>::text(const Type& type,
                                                        const VariantStorage& storage) {
  // The qualified call runs Type's own version without virtual dispatch.
  return type.Type::valueToString(storage);
}

// ---------------------------------------------------------------------------
// Member tables

MemberTable::MemberTable(MemberKind kind, MemberDescriptor* const* members, uint64_t count,
                         MemberTable* base)
    : total_(count + (base ? base->total_ : 0)), base_(base), kind_(kind) {
  // Empty spans are never stored, here or in appendSpan. The span keeps the caller's pointer and
  // copies nothing, so the array must stay alive while the table uses it.
  if (count != 0) spans_.push_back(Span{members, count});
}

// Makes the frozen form: a slice of the owner's index array. It has no base link because inherited
// members are already in the slice, and its owner is what enables lookup by text.
MemberTable::MemberTable(MemberKind kind, const MemberIndexEntry* flat, uint64_t count,
                         ClassDescriptor* owner)
    : flat_(flat), flatCount_(count), total_(count), owner_(owner), frozen_(true), kind_(kind) {}

void MemberTable::appendSpan(MemberDescriptor* const* members, uint64_t count) {
  if (count != 0) spans_.push_back(Span{members, count});
}

// Sums the spans of this table and of the tables up its base chain. Only this total changes: after
// a base table gains members, the tables of derived classes need a recount of their own.
void MemberTable::recount() {
  uint64_t total = 0;
  for (const MemberTable* table = this; table != nullptr; table = table->base_)
    for (const Span& span : table->spans_) total += span.count;
  total_ = total;
}

void MemberTable::addMembers(MemberDescriptor* const* members, uint64_t count) {
  // No owner means that the class has not been indexed yet, so another span and a new total are
  // enough.
  if (owner_ == nullptr) {
    if (count == 0) return;
    appendSpan(members, count);
    recount();
    return;
  }
  // Frozen: gather the owner's members of every kind as they show now, add
  // the new ones to this kind's, and index the class again.
  ClassDescriptor& owner = *owner_;
  // Gathered before anything is replaced, because the tables read here are views of the array that
  // the rebuild overwrites.
  std::vector<MemberDescriptor*> collected[kMemberKindCount];
  for (uint32_t k = 0; k < kMemberKindCount; ++k) {
    const MemberTable& table = owner.getMembers(static_cast<MemberKind>(k));
    collected[k].reserve(table.total());
    for (MemberDescriptor* member : table) collected[k].push_back(member);
  }
  std::vector<MemberDescriptor*>& mine = collected[static_cast<uint32_t>(kind_)];
  mine.insert(mine.end(), members, members + count);
  // The table this was called on is normally among those replaced, and it loses its owner here,
  // which is why owner and mine were taken beforehand. The base is null since the walk above
  // already brought in the inherited members. Only this class is indexed again.
  for (uint32_t k = 0; k < kMemberKindCount; ++k)
    owner.tables_[k] =
        MemberTable(static_cast<MemberKind>(k), collected[k].data(), collected[k].size(), nullptr);
  // The index copies the members; the collections go when this returns.
  owner.buildMemberIndex();
}

// Works only on a frozen table; before that it returns null. The text index covers all kinds of
// the class together, so a name that belongs to another kind is also answered with null.
MemberDescriptor* MemberTable::findMember(const char* text, size_t length) const {
  if (owner_ == nullptr || text == nullptr) return nullptr;
  const MemberIndexEntry* entry = owner_->getMemberTextIndex().find(std::string_view(text, length));
  if (entry == nullptr || entry->kind != static_cast<uint32_t>(kind_)) return nullptr;
  return entry->member;
}

MemberDescriptor* MemberTable::Iterator::operator*() const {
  if (table_->frozen_) return table_->flat_[position_].member;
  return table_->spans_[span_].members[position_];
}

// Moves the iterator on to the next existing member, or to a null table at the end. With one span
// of 2 members and a base holding 1, position 2 steps past the span, finds no other, and continues
// at position 0 of the base. A frozen table ends the walk without visiting a base.
void MemberTable::Iterator::normalise() {
  while (table_ != nullptr) {
    if (table_->frozen_) {
      if (position_ == table_->flatCount_) table_ = nullptr;
      return;
    }
    if (span_ < table_->spans_.size()) {
      if (position_ < table_->spans_[span_].count) return;
      ++span_;
      position_ = 0;
    } else {
      table_ = table_->base_;
      span_ = 0;
      position_ = 0;
    }
  }
  position_ = 0;
  span_ = 0;
}

// ---------------------------------------------------------------------------
// The member index's keys

uint32_t MemberIndexNameHash::operator()(const MemberIndexEntry& entry) const noexcept {
  // Hashes the address of the Name, not its characters, which fits the equality tests below. Both
  // rely on equal names sharing one Name object.
  return (*this)(entry.member->getNamePointer());
}

bool MemberIndexNameEqual::operator()(const MemberIndexEntry& a,
                                      const MemberIndexEntry& b) const noexcept {
  return a.member->getNamePointer() == b.member->getNamePointer();
}

// Lets a lookup pass a bare Name pointer, with no entry built for it.
bool MemberIndexNameEqual::operator()(const MemberIndexEntry& a, const Name* b) const noexcept {
  return a.member->getNamePointer() == b;
}

std::string_view MemberIndexEntryText::operator()(const MemberIndexEntry& entry) const noexcept {
  return entry.member->getName().view();
}

// ---------------------------------------------------------------------------
// Classes

ClassDescriptor::ClassDescriptor(const ClassMeta& definition)
    : ClassDescriptor(definition, classBaseOf(definition)) {}

// The base arrives as a parameter so that definition.base() is called once and its result serves
// each initialiser. Wide flags are inherited except for the low 8 bits: a base with 0x11B and an
// own word of 0x02 give 0x102. The inherited_ value comes from the base only when the definition
// has none. The definition is kept by address, so it must outlive the descriptor.
ClassDescriptor::ClassDescriptor(const ClassMeta& definition, ClassDescriptor* base)
    : Descriptor(definition.name, classAttributes(this, definition, base), definition.id,
                 definition.secondaryId),
      tables_{
          MemberTable(MemberKind::Kind0, definition.members[0].members, definition.members[0].count,
                      classBaseTable(base, 0)),
          MemberTable(MemberKind::Kind1, definition.members[1].members, definition.members[1].count,
                      classBaseTable(base, 1)),
          MemberTable(MemberKind::Kind2, definition.members[2].members, definition.members[2].count,
                      classBaseTable(base, 2)),
          MemberTable(MemberKind::Kind3, definition.members[3].members, definition.members[3].count,
                      classBaseTable(base, 3)),
          MemberTable(MemberKind::Kind4, definition.members[4].members, definition.members[4].count,
                      classBaseTable(base, 4)),
      },
      wideFlagWord_(definition.wideFlagWord | (base ? base->wideFlagWord_ & ~uint64_t{0xFF} : 0)),
      definition_(&definition),
      inherited_(definition.inherited != nullptr || base == nullptr ? definition.inherited
                                                                    : base->inherited_),
      base_(base),
      classFlags_(static_cast<uint16_t>((definition.flagWord & 0x1FF) |
                                        (definition.firstFlag ? 1u << 9 : 0u) |
                                        (definition.secondFlag ? 1u << 10 : 0u))),
      classByte_(definition.classByte) {
  if (base == nullptr) return;
  // Before the first class that does not order before this one; among equal
  // names the newest goes first.
  TVQ::Vector<ClassDescriptor*>& siblings = base->derived_;
  ClassDescriptor** at =
      std::lower_bound(siblings.begin(), siblings.end(), this, Descriptor::lessByNamePointer);
  // Saved as a number because push_back may reallocate and leave the pointer dangling.
  const size_t offset = static_cast<size_t>(at - siblings.begin());
  siblings.push_back(this);
  // Moves the new last element to its place while keeping the order of the rest: with this class
  // belonging between A and C, [A, C, this] becomes [A, this, C].
  std::rotate(siblings.begin() + offset, siblings.end() - 1, siblings.end());
}

ClassDescriptor::~ClassDescriptor() = default;

namespace {

const ClassMeta& rootClassDefinition() {
  // Static because the root descriptor keeps its address.
  static const ClassMeta definition = [] {
    ClassMeta meta;
    meta.descriptor = &ClassDescriptor::getRootPointer;
    meta.name = "<<<ROOT>>>";
    meta.nameLength = 10;
    meta.id = 2;
    meta.secondaryId = 2;
    // These bits all lie in the low 8, so classes derived from the root do not inherit them.
    meta.wideFlagWord = 0x1B;
    return meta;
  }();
  return definition;
}

}  // namespace

// Built on first use, so other static objects can ask for the root whatever the order of their
// initialisation. The explicit null base ends the chain.
ClassDescriptor& ClassDescriptor::getRoot() {
  static ClassDescriptor root(rootClassDefinition(), nullptr);
  return root;
}

// Refreshes this class alone; each table walks its own base chain, so the base's totals need not
// be refreshed first.
void ClassDescriptor::recountMembers() {
  for (MemberTable& table : tables_) table.recount();
}

// Can be run again at any time after members change, and leaves each table frozen on the new
// array.
void ClassDescriptor::buildMemberIndex() {
  // A table frozen by an earlier build walks the index's own entries, which
  // the new build overwrites: the members go through a list of their own.
  std::vector<MemberIndexEntry> walked;
  uint32_t needed = 0;
  for (const MemberTable& table : tables_) needed += static_cast<uint32_t>(table.total());
  walked.reserve(needed);
  for (uint32_t k = 0; k < kMemberKindCount; ++k)
    for (MemberDescriptor* member : tables_[k]) walked.push_back(MemberIndexEntry{member, k});

  // The entry array stays for reuse; both indexes are built again.
  textIndex_.release();
  // The text index refers to these entries, so it has to be released before they are cleared.
  memberIndex_.clear();
  memberIndex_.reserve(needed);
  uint64_t counts[kMemberKindCount] = {};
  // The first entry with a name wins. A class's own members are walked before its base's, so they
  // hide inherited ones of the same name, and a name can appear under only one kind, the lowest.
  // With own A and inherited A and B, the result is the own A and then B, a count of 2.
  for (const MemberIndexEntry& entry : walked)
    if (memberIndex_.emplace(entry).inserted) ++counts[entry.kind];

  // Read only after the last insertion, since growth could move the array. The slices below rely
  // on the entries lying in insertion order, which is grouped by kind.
  const MemberIndexEntry* entries = memberIndex_.data();
  uint64_t offset = 0;
  for (uint32_t k = 0; k < kMemberKindCount; ++k) {
    // An empty index may have no array, so the offset is added only to a real pointer.
    tables_[k] = MemberTable(static_cast<MemberKind>(k),
                             entries != nullptr ? entries + offset : nullptr, counts[k], this);
    offset += counts[k];
  }
  // Built last, when the entries have reached their final place.
  textIndex_.build(entries, memberIndex_.size());
}

MemberDescriptor* ClassDescriptor::findMember(MemberKind kind, const char* text) const {
  // A string_view cannot be made from a null pointer, so that case is answered first.
  if (text == nullptr) return nullptr;
  return findMember(kind, std::string_view(text));
}

// Sees only what the last buildMemberIndex collected, inherited members included. A name held by
// another kind gives null.
MemberDescriptor* ClassDescriptor::findMember(MemberKind kind, std::string_view text) const {
  const MemberIndexEntry* entry = textIndex_.find(text);
  if (entry == nullptr || entry->kind != static_cast<uint32_t>(kind)) return nullptr;
  return entry->member;
}

bool ClassDescriptor::isA(const ClassDescriptor& other) const { return derivesFrom(*this, other); }

}  // namespace ZVT::Reflection
