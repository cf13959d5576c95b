/*
 * Tests class descriptors, their member tables and member descriptors on small classes built as
 * local variables. A typical test fills a ClassMeta, constructs a ClassDescriptor over it, makes
 * the members it lists, then calls buildMemberIndex and checks iteration order and lookups. That
 * order matters: the definition lists member addresses ahead of the members, each member needs the
 * descriptor as its owner, and indexing reads the members' names. The definition and the member
 * storage are declared ahead of the descriptor, so they outlive it. The interned names, the root
 * descriptor and the member counter are shared by the whole process.
 */
#include "engine/reflection/class_descriptor.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/reflection/engine_types.h"
#include "engine/reflection/variant_storage.h"

namespace {

using ZVT::Reflection::ClassDescriptor;
using ZVT::Reflection::ClassMeta;
using ZVT::Reflection::Descriptor;
using ZVT::Reflection::MemberDescriptor;
using ZVT::Reflection::MemberIndexEntry;
using ZVT::Reflection::MemberKind;
using ZVT::Reflection::MemberTable;

// Room for members that a class definition lists before they exist, as a
// class's static members are listed by its definition record and built once
// the class descriptor is: the pointers are valid from the start, the
// members are built by make().
template <size_t N>
class ClassDescriptorTestMembers {
 public:
  // Only addresses are taken here. A definition may list and count them at once, but they must not
  // be dereferenced until make() has filled the slot.
  ClassDescriptorTestMembers() {
    for (size_t i = 0; i < N; ++i) pointers[i] = reinterpret_cast<MemberDescriptor*>(storage_[i]);
  }
  // Destroys just the slots that were made, since the others hold raw bytes and no object.
  ~ClassDescriptorTestMembers() {
    for (size_t i = 0; i < N; ++i)
      if (made_[i]) pointers[i]->~MemberDescriptor();
  }
  // A copy's pointers would still lead into the source's storage, so copying is ruled out.
  ClassDescriptorTestMembers(const ClassDescriptorTestMembers&) = delete;
  ClassDescriptorTestMembers& operator=(const ClassDescriptorTestMembers&) = delete;

  // Builds member i in place, so it appears at the address the definition already lists. i must be
  // below N, and each slot is made once: a second call would construct over a live member whose
  // destructor then never runs.
  MemberDescriptor& make(size_t i, ClassDescriptor& owner, const char* name, uint64_t flags = 0,
                         const Descriptor::Attributes& attributes = {}) {
    ::new (static_cast<void*>(storage_[i]))
        MemberDescriptor(owner, name, "classDescriptorTestSecond", attributes, flags);
    // Set after the construction, so a constructor that throws leaves the slot unmarked and the
    // destructor skips it.
    made_[i] = true;
    return *pointers[i];
  }

  // Handed to ClassMeta::members or addMembers as an array, whole or from an offset such as
  // pointers + 1.
  MemberDescriptor* pointers[N];

 private:
  // Raw aligned bytes rather than MemberDescriptor objects, because a member has no default
  // constructor and needs its owner first.
  alignas(MemberDescriptor) unsigned char storage_[N][sizeof(MemberDescriptor)];
  bool made_[N] = {};
};

// Fills in just the name and its length and leaves the rest at the defaults: no base, no members,
// no flags. The name pointer is stored as it is, so the text must outlive the record; the callers
// pass literals.
ClassMeta classDescriptorTestMeta(const char* name) {
  ClassMeta meta;
  meta.name = name;
  meta.nameLength = std::char_traits<char>::length(name);
  return meta;
}

// Collects the names in iteration order, duplicates included, so it shows both the chain of a
// building table and the slice of a frozen one. The loop ends when the iterator's table pointer
// has become null, which is what end() holds.
std::vector<std::string> classTestMemberNames(const MemberTable& table) {
  std::vector<std::string> names;
  for (MemberDescriptor* member : table) names.emplace_back(member->getName().view());
  return names;
}

using ClassTestNames = std::vector<std::string>;

// The chain gives a, b from the class and b, c from the base, 4 members in all. Freezing keeps the
// first b, so 3 remain and the base's b is hidden.
TEST(ClassDescriptor, OwnMembersHideInheritedOnesOnceFrozen) {
  ClassDescriptorTestMembers<2> baseMembers;
  ClassMeta baseMeta = classDescriptorTestMeta("ClassDescriptorTestBase");
  baseMeta.members[0] = {baseMembers.pointers, 2};
  ClassDescriptor base(baseMeta, nullptr);
  baseMembers.make(0, base, "b");
  baseMembers.make(1, base, "c");

  ClassDescriptorTestMembers<2> ownMembers;
  ClassMeta meta = classDescriptorTestMeta("ClassDescriptorTestDerived");
  meta.members[0] = {ownMembers.pointers, 2};
  ClassDescriptor derived(meta, &base);
  ownMembers.make(0, derived, "a");
  MemberDescriptor& ownB = ownMembers.make(1, derived, "b");

  const MemberTable& table = derived.getMembers(MemberKind::Kind0);
  EXPECT_FALSE(table.isFrozen());
  EXPECT_EQ(table.total(), 4u);
  // Both members named b are visited here, because hiding happens when the index is built and not
  // while the table is a chain.
  EXPECT_EQ(classTestMemberNames(table), (ClassTestNames{"a", "b", "b", "c"}));
  EXPECT_EQ(table.findMember("a", 1), nullptr) << "no index while building";
  EXPECT_EQ(derived.findMember(MemberKind::Kind0, "a"), nullptr);

  // Only the derived class is indexed. Its base stays a chain of arrays, and its members are still
  // taken into the derived class's own index.
  derived.buildMemberIndex();
  EXPECT_TRUE(table.isFrozen());
  EXPECT_EQ(table.getOwner(), &derived);
  // The frozen table has let go of its base link and its spans, since the inherited members are
  // now entries of its own slice.
  EXPECT_EQ(table.getBase(), nullptr);
  EXPECT_EQ(table.spanCount(), 0u);
  EXPECT_EQ(table.flatCount(), 3u);
  EXPECT_EQ(table.total(), 3u);
  EXPECT_EQ(classTestMemberNames(table), (ClassTestNames{"a", "b", "c"}));
  EXPECT_EQ(derived.findMember(MemberKind::Kind0, "b"), &ownB);
  EXPECT_EQ(table.findMember("b", 1), &ownB);
  EXPECT_EQ(derived.findMember(MemberKind::Kind0, "c"), baseMembers.pointers[1]);
  EXPECT_EQ(derived.findMember(MemberKind::Kind0, "d"), nullptr);
  // The cast spells out the C string overload, where null text means no member.
  EXPECT_EQ(derived.findMember(MemberKind::Kind0, static_cast<const char*>(nullptr)), nullptr);
  // The frozen table walks the index's own entries: one array, no copy.
  EXPECT_EQ(table.flatEntries(), derived.getMemberIndex().data());
  const MemberIndexEntry* byText = derived.getMemberTextIndex().find(std::string_view("c"));
  ASSERT_NE(byText, nullptr);
  // The index order is a, b, c, so c is entry 2. The text index leads to that same entry and not
  // to a copy of it.
  EXPECT_EQ(byText, derived.getMemberIndex().data() + 2);
}

// Kind 0 declares speed and kind 1 declares speed and fire. One index serves the five kinds and
// holds a name once, so kind 1 loses its speed and is left with fire alone.
TEST(ClassDescriptor, ALowerKindHidesAHigherOneOfTheSameName) {
  ClassDescriptorTestMembers<3> members;
  ClassMeta meta = classDescriptorTestMeta("ClassDescriptorTestKinds");
  meta.members[0] = {members.pointers, 1};
  meta.members[1] = {members.pointers + 1, 2};
  ClassDescriptor descriptor(meta, nullptr);
  MemberDescriptor& speed0 = members.make(0, descriptor, "speed");
  members.make(1, descriptor, "speed");
  MemberDescriptor& fire = members.make(2, descriptor, "fire");
  descriptor.buildMemberIndex();

  EXPECT_EQ(classTestMemberNames(descriptor.getMembers(MemberKind::Kind0)),
            (ClassTestNames{"speed"}));
  EXPECT_EQ(classTestMemberNames(descriptor.getMembers(MemberKind::Kind1)),
            (ClassTestNames{"fire"}));
  // The name is in the index, but as a kind 0 entry. A lookup does not fall back to the hidden
  // kind 1 member.
  EXPECT_EQ(descriptor.findMember(MemberKind::Kind1, "speed"), nullptr);
  EXPECT_EQ(descriptor.findMember(MemberKind::Kind0, "speed"), &speed0);
  EXPECT_EQ(descriptor.findMember(MemberKind::Kind1, "fire"), &fire);
  EXPECT_EQ(descriptor.getMembers(MemberKind::Kind0).findMember("fire", 4), nullptr)
      << "the entry is of another kind";
  EXPECT_EQ(descriptor.getMembers(MemberKind::Kind1).findMember("fire", 4), &fire);
  // The length counts: a 3-byte prefix of an existing name is no match.
  EXPECT_EQ(descriptor.getMembers(MemberKind::Kind1).findMember("fir", 3), nullptr);
}

// Gives each kind one member with its own name, then tries every kind's lookup with every name. Of
// the 25 pairs, just the 5 where kind and name belong together find a member.
TEST(ClassDescriptor, EachKindHasItsOwnLookupByText) {
  ClassDescriptorTestMembers<5> members;
  ClassMeta meta = classDescriptorTestMeta("ClassDescriptorTestPerKind");
  for (uint32_t k = 0; k < ZVT::Reflection::kMemberKindCount; ++k)
    meta.members[k] = {members.pointers + k, 1};
  ClassDescriptor descriptor(meta, nullptr);
  const char* const names[] = {"walk", "jump", "swim", "fly", "dig"};
  for (uint32_t k = 0; k < ZVT::Reflection::kMemberKindCount; ++k)
    members.make(k, descriptor, names[k]);
  descriptor.buildMemberIndex();

  using Lookup = MemberDescriptor* (ClassDescriptor::*)(const char*) const;
  // The kind is a template argument, so a run-time loop can't supply it and the five
  // instantiations are listed. They must stay in kind order, because the loop below uses one
  // number for both the lookup and the kind.
  const Lookup lookups[] = {
      &ClassDescriptor::findMember<MemberKind::Kind0>,
      &ClassDescriptor::findMember<MemberKind::Kind1>,
      &ClassDescriptor::findMember<MemberKind::Kind2>,
      &ClassDescriptor::findMember<MemberKind::Kind3>,
      &ClassDescriptor::findMember<MemberKind::Kind4>,
  };
  for (uint32_t kind = 0; kind < ZVT::Reflection::kMemberKindCount; ++kind) {
    for (uint32_t named = 0; named < ZVT::Reflection::kMemberKindCount; ++named)
      EXPECT_EQ((descriptor.*lookups[kind])(names[named]),
                kind == named ? members.pointers[named] : nullptr)
          << "lookup of kind " << kind << " for " << names[named];
    EXPECT_EQ((descriptor.*lookups[kind])("crawl"), nullptr);
    EXPECT_EQ((descriptor.*lookups[kind])(nullptr), nullptr);
  }
}

// With no members there are no entries to point at, yet the tables must still freeze, iterate and
// answer lookups.
TEST(ClassDescriptor, AClassWithoutMembersHasFiveEmptyFrozenTables) {
  ClassMeta meta = classDescriptorTestMeta("ClassDescriptorTestEmpty");
  ClassDescriptor descriptor(meta, nullptr);
  descriptor.buildMemberIndex();
  for (uint32_t k = 0; k < ZVT::Reflection::kMemberKindCount; ++k) {
    const MemberTable& table = descriptor.getMembers(static_cast<MemberKind>(k));
    EXPECT_TRUE(table.isFrozen());
    EXPECT_EQ(table.flatCount(), 0u);
    // begin() starts with a non-null table and end() with a null one, so they are equal only
    // because an iterator with nothing to visit drops its table on construction.
    EXPECT_EQ(table.begin(), table.end());
    EXPECT_EQ(table.findMember("x", 1), nullptr);
    EXPECT_EQ(descriptor.findMember(static_cast<MemberKind>(k), "x"), nullptr);
  }
  EXPECT_TRUE(descriptor.getMemberTextIndex().empty());
}

// Follows the count of a building table: 1 inherited, then 2 own members added for 3, then 1
// appended that counts only after a recount, for 4. The members are missing from the definition on
// purpose and are added by hand.
TEST(ClassDescriptor, SpansAreWalkedInOrderThenTheBaseChain) {
  ClassDescriptorTestMembers<1> baseMembers;
  ClassMeta baseMeta = classDescriptorTestMeta("ClassDescriptorTestSpanBase");
  baseMeta.members[2] = {baseMembers.pointers, 1};
  ClassDescriptor base(baseMeta, nullptr);
  baseMembers.make(0, base, "inherited");

  ClassDescriptorTestMembers<3> members;
  ClassMeta meta = classDescriptorTestMeta("ClassDescriptorTestSpans");
  ClassDescriptor descriptor(meta, &base);
  members.make(0, descriptor, "first");
  members.make(1, descriptor, "second");
  members.make(2, descriptor, "third");
  MemberTable& table = descriptor.getMembers(MemberKind::Kind2);
  EXPECT_EQ(table.spanCount(), 0u) << "no span for an empty list";
  EXPECT_EQ(table.total(), 1u);
  table.addMembers(members.pointers, 2);
  table.addMembers(members.pointers + 2, 0);
  EXPECT_EQ(table.spanCount(), 1u) << "a count of 0 adds no span";
  // Until recountMembers() runs, total() lags behind the spans, so a caller of appendSpan has to
  // recount before relying on it.
  table.appendSpan(members.pointers + 2, 1);
  EXPECT_EQ(table.total(), 3u) << "appending does not recount";
  descriptor.recountMembers();
  EXPECT_EQ(table.total(), 4u);
  EXPECT_EQ(classTestMemberNames(table), (ClassTestNames{"first", "second", "third", "inherited"}));

  // The iterator's equality and post-increment.
  MemberTable::Iterator it = table.begin();
  // old stays at position 0 while it moves on to position 1 of the same span.
  MemberTable::Iterator old = it++;
  EXPECT_EQ(*old, members.pointers[0]);
  EXPECT_EQ(*it, members.pointers[1]);
  EXPECT_NE(old, it);
  EXPECT_EQ(old, table.begin());
}

// The index starts as health (kind 0) and died (kind 3). Adding armour and a second health to kind
// 0 rebuilds it as health, armour, died: the second health is hidden, and died moves from entry 1
// to entry 2.
TEST(ClassDescriptor, AddingToAFrozenTableReindexesTheClass) {
  ClassDescriptorTestMembers<4> members;
  ClassMeta meta = classDescriptorTestMeta("ClassDescriptorTestGrowing");
  meta.members[0] = {members.pointers, 1};
  meta.members[3] = {members.pointers + 1, 1};
  ClassDescriptor descriptor(meta, nullptr);
  MemberDescriptor& health = members.make(0, descriptor, "health");
  MemberDescriptor& died = members.make(1, descriptor, "died");
  descriptor.buildMemberIndex();

  // The new members must exist before addMembers, since on a frozen table it reindexes at once and
  // reads their names.
  MemberDescriptor& armour = members.make(2, descriptor, "armour");
  MemberDescriptor& health2 = members.make(3, descriptor, "health");
  descriptor.getMembers(MemberKind::Kind0).addMembers(members.pointers + 2, 2);

  EXPECT_EQ(classTestMemberNames(descriptor.getMembers(MemberKind::Kind0)),
            (ClassTestNames{"health", "armour"}));
  EXPECT_EQ(descriptor.findMember(MemberKind::Kind0, "armour"), &armour);
  EXPECT_EQ(descriptor.findMember(MemberKind::Kind0, "health"), &health)
      << "the earlier member of a name stays visible, not " << &health2;
  // Kind 3 was not added to, but its slice belongs to the same index and has to be set again by
  // the rebuild.
  EXPECT_EQ(descriptor.findMember(MemberKind::Kind3, "died"), &died);
  EXPECT_TRUE(descriptor.getMembers(MemberKind::Kind3).isFrozen());
  // The rebuilt tables must view the current index. Entry pointers taken before the call should
  // not be kept.
  EXPECT_EQ(descriptor.getMembers(MemberKind::Kind0).flatEntries(),
            descriptor.getMemberIndex().data());
}

// Constructing a descriptor over a base is enough to enter it in the base's list. The order is by
// character code, so capitals come first: Alpha, Beta, alpha. Of the two named Alpha, the one
// built later stands in front.
TEST(ClassDescriptor, DerivedClassesAreSortedByNameNewestFirstAmongEqualNames) {
  ClassMeta baseMeta = classDescriptorTestMeta("ClassDescriptorTestSiblingsBase");
  ClassDescriptor base(baseMeta, nullptr);
  ClassMeta betaMeta = classDescriptorTestMeta("Beta");
  ClassMeta alphaMeta = classDescriptorTestMeta("Alpha");
  ClassMeta lowerMeta = classDescriptorTestMeta("alpha");
  ClassDescriptor beta(betaMeta, &base);
  ClassDescriptor alpha(alphaMeta, &base);
  ClassDescriptor lower(lowerMeta, &base);
  ClassDescriptor alphaAgain(alphaMeta, &base);
  const std::vector<ClassDescriptor*> derived(base.getDerivedClasses().begin(),
                                              base.getDerivedClasses().end());
  EXPECT_EQ(derived, (std::vector<ClassDescriptor*>{&alphaAgain, &alpha, &beta, &lower}));
}

// The three bits add up to 1 + 2 + 4 = 7 when every argument arrives as expected; a smaller result
// shows which one did not.
uint64_t classDescriptorTestAttributeWord(const ClassDescriptor* self, const char* name,
                                          const ClassDescriptor* base) {
  // Called with the descriptor under construction, the name text and the
  // base: the word says which arrived.
  return (self != nullptr ? 1u : 0u) |
         (std::string(name) == "ClassDescriptorTestFields" ? 2u : 0u) | (base != nullptr ? 4u : 0u);
}

// Builds a base and a derived class with distinct bit patterns, so that each field shows whether
// it came from the definition, from the base or from both.
TEST(ClassDescriptor, FieldsComeFromTheDefinitionAndTheBase) {
  // Two separate objects, compared by address alone; their equal values don't matter.
  static const int baseInherited = 0;
  static const int ownInherited = 0;
  ClassMeta baseMeta = classDescriptorTestMeta("ClassDescriptorTestFieldsBase");
  baseMeta.wideFlagWord = 0xABCD'0000'0000'12FFull;
  baseMeta.inherited = &baseInherited;
  ClassDescriptor base(baseMeta, nullptr);
  EXPECT_EQ(base.getWideFlagWord(), 0xABCD'0000'0000'12FFull);
  EXPECT_EQ(base.getAttributeWord(), 0u) << "no attribute-word function";

  ClassMeta meta = classDescriptorTestMeta("ClassDescriptorTestFields");
  meta.id = 77;
  meta.secondaryId = 78;
  meta.flagWord = 0xFFFF'F3FFu;
  meta.firstFlag = 1;
  meta.secondFlag = 0;
  meta.attributeByte = 0x5A;
  meta.classByte = 0xC3;
  meta.wideFlagWord = 0x0100'0000'0000'0007ull;
  meta.attributeWord = &classDescriptorTestAttributeWord;
  ClassDescriptor derived(meta, &base);
  EXPECT_EQ(derived.getName().view(), "ClassDescriptorTestFields");
  EXPECT_EQ(derived.getId(), 77u);
  EXPECT_EQ(derived.getSecondaryId(), 78u);
  EXPECT_EQ(derived.getAttributeWord(), 7u);
  EXPECT_EQ(derived.getAttributeByte(), 0x5A);
  EXPECT_EQ(derived.getClassByte(), 0xC3);
  // The result is 0x3FF. Bits 12 to 31 are set in flagWord too and must not reach the class flags.
  EXPECT_EQ(derived.getClassFlags(), 0x1FF | (1u << 9)) << "bits 0 to 8, then the two flags";
  // The base's 0x12FF loses its low byte and gives 0x1200, and the class's own 0x07 fills that
  // byte, so the whole word is 0xABCD'0000'0000'1207.
  EXPECT_EQ(derived.getWideFlagWord(), 0xABCD'0000'0000'1200ull | 0x0100'0000'0000'0007ull)
      << "the base's bits 8 to 63";
  EXPECT_EQ(derived.getInherited(), &baseInherited);
  EXPECT_EQ(derived.getBase(), &base);
  // Index 0 means not numbered. Constructing a descriptor does not number it, so derivesFrom is
  // false for any class tested against this one.
  EXPECT_EQ(derived.getClassIndex(), 0u);
  EXPECT_EQ(derived.getDescendantCount(), 0u);

  // The same definition now has its own pointer, which wins over the base's. The descriptor built
  // earlier holds the value in a field of its own.
  meta.inherited = &ownInherited;
  ClassDescriptor own(meta, &base);
  EXPECT_EQ(own.getInherited(), &ownInherited);
}

TEST(ClassDescriptor, TheRootIsBuiltFromItsOwnDefinition) {
  ClassDescriptor& root = ClassDescriptor::getRoot();
  EXPECT_EQ(&ClassDescriptor::getRoot(), &root) << "one root";
  EXPECT_EQ(root.getName().view(), "<<<ROOT>>>");
  EXPECT_EQ(root.getDefinition().nameLength, 10u);
  // The definition needs a function that returns a pointer, hence getRootPointer rather than
  // getRoot, which returns a reference.
  EXPECT_EQ(root.getDefinition().descriptor, &ClassDescriptor::getRootPointer);
  EXPECT_EQ(root.getDefinition().base, nullptr);
  EXPECT_EQ(root.getDefinition().postLoad, nullptr);
  EXPECT_EQ(root.getId(), 2u);
  EXPECT_EQ(root.getSecondaryId(), 2u);
  // These bits all lie in the low byte, which is not passed on, so the root adds nothing to the
  // wide flags of the classes below it.
  EXPECT_EQ(root.getWideFlagWord(), 0x1Bu);
  EXPECT_EQ(root.getBase(), nullptr);
  EXPECT_EQ(root.getClassFlags(), 0u);
  EXPECT_EQ(root.getClassByte(), 0u);
  EXPECT_EQ(root.getAttributeWord(), 0u);
  EXPECT_EQ(root.getInherited(), nullptr);
  for (uint32_t k = 0; k < ZVT::Reflection::kMemberKindCount; ++k)
    EXPECT_EQ(root.getMembers(static_cast<MemberKind>(k)).total(), 0u);
}

TEST(MemberDescriptor, IdsFollowTheCountAndFlagsTakeTheOwnersHighBits) {
  ClassMeta meta = classDescriptorTestMeta("ClassDescriptorTestFlags");
  meta.wideFlagWord = 0x1234;
  ClassDescriptor owner(meta, nullptr);
  Descriptor::Attributes attributes;
  attributes.attributeWord = 9;
  attributes.attributeByte = 8;
  attributes.memberByte1 = 1;
  attributes.memberByte2 = 2;
  attributes.memberByte3 = 3;
  // The counter is shared by the process and other tests move it, so the ids are checked relative
  // to this value. No other member may be built between here and the checks.
  const uint32_t before = ZVT::Reflection::memberCount.load();
  MemberDescriptor first(owner, "flagged", "flaggedSecond", attributes, 0x5);
  MemberDescriptor second(owner, "other", nullptr, {}, 0x1'0000'0000ull);
  EXPECT_EQ(first.getId(), before + 1);
  EXPECT_EQ(second.getId(), before + 2);
  EXPECT_EQ(ZVT::Reflection::memberCount.load(), before + 2);
  EXPECT_EQ(first.getSecondaryId(), 1u);
  // The owner's 0x1234 without its low byte is 0x1200, and the member's own 0x5 is added to it.
  EXPECT_EQ(first.getFlagWord(), 0x1205u);
  EXPECT_EQ(second.getFlagWord(), 0x1'0000'1200ull);
  // Names are interned, so equal text gives the same Name object and comparing addresses is
  // enough.
  EXPECT_EQ(&first.getSecondName(), &ZVT::Name::declare("flaggedSecond"));
  // Without a second name the member refers to a null Name object, so the reference
  // getSecondName() returns can still be used.
  EXPECT_TRUE(second.getSecondName().isNull());
  EXPECT_EQ(&first.getOwner(), &owner);
  EXPECT_EQ(first.getAttributeWord(), 9u);
  EXPECT_EQ(first.getAttributeByte(), 8u);
  EXPECT_EQ(first.getMemberByte1(), 1u);
  EXPECT_EQ(first.getMemberByte2(), 2u);
  EXPECT_EQ(first.getMemberByte3(), 3u);
}

// Members built at once on many threads (descriptors made on first use)
// still get one id each.
TEST(MemberDescriptor, MembersMadeOnManyThreadsGetDistinctIds) {
  ClassMeta meta = classDescriptorTestMeta("ClassDescriptorTestThreads");
  ClassDescriptor owner(meta, nullptr);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  // Sized before the threads start, so the outer vector never moves and each thread can append to
  // its own list without a lock.
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads are starting.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The member dies at the end of each round, yet its id is not given out again, because the
        // counter goes up with each construction.
        MemberDescriptor member(owner, "threaded", nullptr, {}, 0);
        ids[t].push_back(member.getId());
      }
    });
  }
  // The lists may be read only after the joins, and the threads use the local owner and ids until
  // then.
  for (std::thread& thread : threads) thread.join();
  std::set<uint32_t> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  // 8 threads with 500 members each give 4000 ids. A repeated id would collapse in the set and
  // make it smaller.
  EXPECT_EQ(distinct.size(), size_t{kThreads * kPerThread});
}

TEST(ClassDescriptor, ThePropertyTypeIsASingletonNamedProperty) {
  const auto& type = ZVT::Reflection::PropertyType::singleton();
  EXPECT_EQ(&type, &ZVT::Reflection::PropertyType::singleton());
  EXPECT_EQ(type.getName().view(), "Property");
  // The traits give a null tag, and the type then shows its name as the tag.
  EXPECT_EQ(type.getTag().view(), "Property");
  // Pins the number itself, so renumbering the type kinds fails here.
  EXPECT_EQ(static_cast<int>(type.getKind()), 34);
  EXPECT_FALSE(type.isArithmetic());
  EXPECT_FALSE(type.isFloatingPoint());
  EXPECT_FALSE(type.isEnum());
  EXPECT_EQ(type.getAttributeWord(), 0u);
  ZVT::Reflection::VariantStorage storage{};
  EXPECT_EQ(type.valueToString(storage), "Property");
}

}  // namespace
