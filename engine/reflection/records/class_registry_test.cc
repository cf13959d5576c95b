// The class registry over classes that this program lists in the record
// sections, as the engine lists its own: Alpha and Beta below the root,
// Gamma below Alpha, and an extra member record for Gamma.
#include "engine/reflection/class_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "engine/reflection/engine_types.h"

namespace {

using namespace ZVT::Reflection;

// Declared ahead because the two sides refer to each other: the metas store the addresses of these
// functions, and the functions build their descriptors from the metas.
ClassDescriptor* alphaDescriptor();
ClassDescriptor* betaDescriptor();
ClassDescriptor* gammaDescriptor();

// Members are static objects like the classes: the definitions list them
// before they are built, and building one builds its class first.
extern MemberDescriptor gAlphaHealth;
extern MemberDescriptor gAlphaSpeed;
extern MemberDescriptor gGammaHealth;
extern MemberDescriptor gGammaArmour;
extern MemberDescriptor gGammaExtra;

// The number in each list's name is the slot of ClassMeta::members or MemberMeta::members it goes
// into. Only addresses are taken here, which is allowed before the members are constructed.
MemberDescriptor* const kAlphaKind0[] = {&gAlphaHealth};
MemberDescriptor* const kAlphaKind2[] = {&gAlphaSpeed};
MemberDescriptor* const kGammaKind0[] = {&gGammaHealth, &gGammaArmour};
MemberDescriptor* const kGammaExtraKind0[] = {&gGammaExtra};

// Raised by every class's postLoad hook, since the three metas share countPostLoad; a hook run
// twice would push it past 3.
int gPostLoadCalls = 0;
void countPostLoad() { ++gPostLoadCalls; }

// Takes functions rather than descriptors, so filling a meta builds no class. Both may be null, as
// for the chain classes further down, which get their base through the descriptor's constructor.
// Every meta made here has the same two ids, and no test reads them.
ClassMeta makeRecordMeta(ClassDescriptor* (*self)(), ClassDescriptor* (*base)(), const char* name) {
  ClassMeta meta;
  meta.descriptor = self;
  meta.base = base;
  meta.name = name;
  meta.nameLength = std::strlen(name);
  meta.id = 100;
  meta.secondaryId = 101;
  meta.postLoad = &countPostLoad;
  return meta;
}

// The metas must stay above the member definitions: statics of one source file are initialised
// from top to bottom, and constructing a member calls the descriptor function, which reads the
// meta. The second value of each member entry is the length of its array and must change with it.
const ClassMeta kAlphaMeta = [] {
  ClassMeta meta = makeRecordMeta(&alphaDescriptor, &ClassDescriptor::getRootPointer, "Alpha");
  meta.members[0] = {kAlphaKind0, 1};
  meta.members[2] = {kAlphaKind2, 1};
  return meta;
}();
const ClassMeta kBetaMeta =
    makeRecordMeta(&betaDescriptor, &ClassDescriptor::getRootPointer, "Beta");
const ClassMeta kGammaMeta = [] {
  ClassMeta meta = makeRecordMeta(&gammaDescriptor, &alphaDescriptor, "Gamma");
  meta.members[0] = {kGammaKind0, 2};
  return meta;
}();
// A member record adds to a class from outside its own meta: descriptor says which class, here
// Gamma, and the slot says which kind.
const MemberMeta kGammaExtraMeta = [] {
  MemberMeta meta;
  meta.descriptor = &gammaDescriptor;
  meta.members[0] = {kGammaExtraKind0, 1};
  return meta;
}();

// The descriptor is built on the first call and has one address from then on, so the tests can
// compare classes by pointer.
ClassDescriptor* alphaDescriptor() {
  static ClassDescriptor descriptor(kAlphaMeta);
  return &descriptor;
}
ClassDescriptor* betaDescriptor() {
  static ClassDescriptor descriptor(kBetaMeta);
  return &descriptor;
}
ClassDescriptor* gammaDescriptor() {
  static ClassDescriptor descriptor(kGammaMeta);
  return &descriptor;
}

// Listed out of name order: the list comes out sorted.
ZVT_REFLECTION_CLASS_RECORD(kGammaMeta)
ZVT_REFLECTION_CLASS_RECORD(kBetaMeta)
ZVT_REFLECTION_CLASS_RECORD(kAlphaMeta)
ZVT_REFLECTION_MEMBER_RECORD(kGammaExtraMeta)

// The first members of the process: ids 1 to 5 in this order.
MemberDescriptor gAlphaHealth(*alphaDescriptor(), "health", "Health", {}, 0x1);
MemberDescriptor gAlphaSpeed(*alphaDescriptor(), "speed", "Speed", {}, 0x2);
// Gamma declares "health" in the same kind as Alpha does, which lets the tests see that the
// derived class's member wins.
MemberDescriptor gGammaHealth(*gammaDescriptor(), "health", "Health", {}, 0x3);
MemberDescriptor gGammaArmour(*gammaDescriptor(), "armour", "Armour", {}, 0x4);
MemberDescriptor gGammaExtra(*gammaDescriptor(), "extra", "Extra", {}, 0x5);

ClassDescriptor& root() { return ClassDescriptor::getRoot(); }
ClassDescriptor& alpha() { return *alphaDescriptor(); }
ClassDescriptor& beta() { return *betaDescriptor(); }
ClassDescriptor& gamma() { return *gammaDescriptor(); }

// Keeps the registry's own order, so a comparison with the result checks the sorting as well as
// the contents.
std::vector<std::string> listedNames() {
  std::vector<std::string> names;
  for (const ClassDescriptor* descriptor : getClassDescriptors())
    names.emplace_back(descriptor->getName().view());
  return names;
}

// Every test but the one that looks at the state before finalisation starts
// from a finalised registry; finalising again is allowed and keeps the
// counts of live objects.
class ClassRegistry : public ::testing::Test {
 protected:
  void SetUp() override { finalizeClassDescriptors(); }
};

using ClassRegistryDeathTest = ClassRegistry;

// Uses TEST rather than the fixture, as the records are there without finalisation. They come in
// the order of the record macros above, Gamma first, not in name order.
TEST(ClassRegistryRecords, TheSectionsHoldThisProgramsRecordsInOrder) {
  const ClassRecords classes = getClassRecords();
  ASSERT_EQ(classes.end - classes.begin, 3);
  EXPECT_EQ(classes.begin[0], &kGammaMeta);
  EXPECT_EQ(classes.begin[1], &kBetaMeta);
  EXPECT_EQ(classes.begin[2], &kAlphaMeta);
  const MemberRecords members = getMemberRecords();
  ASSERT_EQ(members.end - members.begin, 1);
  EXPECT_EQ(members.begin[0], &kGammaExtraMeta);
}

TEST(ClassRegistryRecords, StartUpRegistersTheObjectCategoryOnce) {
  const uint32_t category = objectMemoryCategory();
  ASSERT_NE(category, 0u);
  EXPECT_EQ(objectMemoryCategory(), category);
  EXPECT_STREQ(ZVT::Memory::getCategoryName(category), "instance/object");
  EXPECT_EQ(ZVT::Memory::getCategoryFlags(category), 2u);
  // Counts the categories with exactly this name. The calls above have asked for the category more
  // than once, so a registration on each call would give more than 1.
  int named = 0;
  for (uint32_t i = 1; i < ZVT::Memory::getCategoryCount(); ++i)
    named += std::strcmp(ZVT::Memory::getCategoryName(i), "instance/object") == 0;
  EXPECT_EQ(named, 1);
}

TEST(ClassRegistryRecords, BeforeFinalisationNoClassDerivesFromAnother) {
  // In a process of its own, so that no other test has finalised yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed expectation inside the child would not reach the parent, so the checks are gathered
  // in one flag and reported as the exit code, 0 for success. std::_Exit ends the child at once,
  // without running static destructors.
  EXPECT_EXIT(
      {
        bool ok = !isFinalized();
        // The list exists (and built every class), but nothing is numbered.
        ok = ok && getClassDescriptors().size() == 3;
        ok = ok && alpha().getClassIndex() == 0 && gamma().getClassIndex() == 0;
        ok = ok && !gAlphaHealth.isMemberOf(beta()) && !gAlphaHealth.isMemberOf(alpha());
        ok = ok && !gamma().isA(alpha()) && !alpha().isA("Alpha");
        // Every class shares counter 0 of the static table, which names no
        // class and so never reports.
        ok = ok && &getAliveCount(alpha()) == &getAliveCount(beta());
        ok = ok && getAliveCount(alpha()).getDescriptor() == nullptr;
        FLog::testing::ScopedChannel error(FLog::Error, 6, 6);
        FLog::testing::LogCapture log;
        getAliveCount(beta()).decrement();
        ok = ok && log.count("alive count underflow") == 0;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ClassRegistry, TheListIsSortedByNameAndHoldsTheExtraMembers) {
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  EXPECT_EQ(gPostLoadCalls, 3) << "once per class";
  // Gamma's own members, then the extra record's, then Alpha's.
  std::vector<std::string> gammaKind0;
  for (MemberDescriptor* member : gamma().getMembers(MemberKind::Kind0))
    gammaKind0.emplace_back(member->getName().view());
  // "health" appears once: Alpha's member of that name is hidden by Gamma's, and Alpha has no
  // other member of this kind to add.
  EXPECT_EQ(gammaKind0, (std::vector<std::string>{"health", "armour", "extra"}));
  EXPECT_EQ(gamma().findMember(MemberKind::Kind0, "extra"), &gGammaExtra);
  EXPECT_EQ(gamma().findMember(MemberKind::Kind0, "health"), &gGammaHealth);
  EXPECT_EQ(gamma().findMember(MemberKind::Kind2, "speed"), &gAlphaSpeed);
}

TEST_F(ClassRegistry, NumberingAndDerivation) {
  struct Numbering {
    ClassDescriptor* descriptor;
    uint16_t index;
    uint16_t descendants;
  };
  // Classes are numbered parent first, then each child with its whole subtree, siblings by name. A
  // class and its descendants thus fill one unbroken range: Alpha has index 2 and 1 descendant, so
  // its range is 2 to 3, which takes in Gamma at 3 and leaves out Beta at 4.
  for (const Numbering& n : {Numbering{&root(), 1, 3}, Numbering{&alpha(), 2, 1},
                             Numbering{&gamma(), 3, 0}, Numbering{&beta(), 4, 0}}) {
    SCOPED_TRACE(n.descriptor->getNameText());
    EXPECT_EQ(n.descriptor->getClassIndex(), n.index);
    EXPECT_EQ(n.descriptor->getDescendantCount(), n.descendants);
  }
  struct Case {
    ClassDescriptor* descriptor;
    const char* name;
    bool isA;
  };
  for (const Case& c : {Case{&gamma(), "<<<ROOT>>>", true}, Case{&gamma(), "Alpha", true},
                        Case{&gamma(), "Gamma", true}, Case{&gamma(), "Beta", false},
                        Case{&alpha(), "Gamma", false}, Case{&beta(), "<<<ROOT>>>", true},
                        Case{&root(), "Alpha", false}, Case{&gamma(), "Delta", false},
                        Case{&gamma(), "", false}, Case{&gamma(), nullptr, false}}) {
    SCOPED_TRACE(std::string(c.descriptor->getNameText()) + " isA " + (c.name ? c.name : "null"));
    EXPECT_EQ(c.descriptor->isA(c.name), c.isA);
    // A std::string must not be built from a null pointer, so the null case is tried through the
    // pointer form alone.
    if (c.name) {
      EXPECT_EQ(c.descriptor->isA(std::string(c.name)), c.isA);
    }
  }
  // The std::string form reads up to the first zero byte.
  EXPECT_TRUE(gamma().isA(std::string("Alpha\0Beta", 10)));
  EXPECT_EQ(findClass("Gamma"), &gamma());
  EXPECT_EQ(findClass("<<<ROOT>>>"), &root());
  // The map is keyed by the name's address; declaring "Beta" again returns the one interned
  // object, so the search finds it.
  EXPECT_EQ(classesByName().find(&ZVT::Name::declare("Beta"))->value, &beta());
  EXPECT_EQ(classesByName().bucketCount(), 8u)
      << "n + 1 buckets asked for, doubled at three quarters";
}

TEST_F(ClassRegistry, MembersByIdAndMembership) {
  const TVQ::Vector<MemberIndexEntry>& byId = membersById();
  // The table is indexed directly by member id. Ids start at 1, so slot 0 is empty and five
  // members need at least six slots.
  ASSERT_GE(byId.size(), 6u);
  EXPECT_EQ(byId[0].member, nullptr);
  struct Case {
    MemberDescriptor* member;
    uint32_t id;
    uint32_t kind;
  };
  for (const Case& c :
       {Case{&gAlphaHealth, 1, 0}, Case{&gAlphaSpeed, 2, 2}, Case{&gGammaHealth, 3, 0},
        Case{&gGammaArmour, 4, 0}, Case{&gGammaExtra, 5, 0}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.member->getId(), c.id) << "ids from 1, in construction order";
    EXPECT_EQ(byId[c.id].member, c.member);
    EXPECT_EQ(byId[c.id].kind, c.kind);
  }
  EXPECT_EQ(gGammaExtra.getFlagWord(), 0x5u);
  // Membership passes down to derived classes and not up: Alpha's member belongs to Gamma too,
  // while Gamma's extra member does not belong to Alpha.
  EXPECT_TRUE(gAlphaHealth.isMemberOf(alpha()));
  EXPECT_TRUE(gAlphaHealth.isMemberOf(gamma()));
  EXPECT_FALSE(gAlphaHealth.isMemberOf(beta()));
  EXPECT_FALSE(gGammaExtra.isMemberOf(alpha()));
  EXPECT_TRUE(gGammaExtra.isMemberOf(DescribedBase(&gamma())));
  EXPECT_FALSE(gGammaExtra.isMemberOf(DescribedBase(&beta())));
  EXPECT_FALSE(gGammaExtra.isMemberOf(DescribedBase(nullptr)));
}

TEST_F(ClassRegistry, RegisteringKeepsTheListSortedAndOnce) {
  static const ClassMeta kLateMeta = [] {
    ClassMeta meta;
    meta.name = "Aardvark";
    meta.nameLength = 8;
    return meta;
  }();
  // Static, like its meta, because the registry goes on listing the class after this test returns.
  // Later tests in the same process therefore see four listed classes, and must not assume three.
  static ClassDescriptor late(kLateMeta, nullptr);
  registerClassDescriptor(alpha());
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  registerClassDescriptor(late);
  registerClassDescriptor(late);
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"Aardvark", "Alpha", "Beta", "Gamma"}));
  finalizeClassDescriptors();
  EXPECT_EQ(findClass("Aardvark"), &late);
  // Index 0 means unnumbered. The class was given no base, so the numbering that starts at the
  // root does not reach it, though it can be found by name.
  EXPECT_EQ(late.getClassIndex(), 0u) << "not below the root";
  EXPECT_FALSE(late.isA("<<<ROOT>>>"));
  EXPECT_TRUE(late.getMembers(MemberKind::Kind0).isFrozen());
  EXPECT_EQ(beta().getClassIndex(), 4u) << "the numbering is the root's tree alone";
}

// Counts up an object of `descriptor`: every level of its construction.
void constructObject(const ClassDescriptor& descriptor) {
  // Going up through the bases makes each count inclusive: one Gamma object adds 1 to Gamma, to
  // Alpha and to the root.
  for (const ClassDescriptor* c = &descriptor; c != nullptr; c = c->getBase())
    getAliveCount(*c).increment();
}
// Must undo exactly the levels that constructObject counted, or a later test starts from counts
// that are not 0.
void destroyObject(const ClassDescriptor& descriptor) {
  for (const ClassDescriptor* c = &descriptor; c != nullptr; c = c->getBase())
    getAliveCount(*c).decrement();
}

TEST_F(ClassRegistry, ExclusiveCountsAndTheReport) {
  // Inclusive root 5, Alpha 3, Gamma 2, Beta 1.
  const std::vector<const ClassDescriptor*> objects = {&gamma(), &gamma(), &alpha(), &beta(),
                                                       &root()};
  for (const ClassDescriptor* object : objects) constructObject(*object);
  // The root's 5 is all five objects; Alpha's 3 is its own object and the two Gammas.
  EXPECT_EQ(getAliveCount(root()).getCount(), 5);
  EXPECT_EQ(getAliveCount(alpha()).getCount(), 3);

  // An exclusive count leaves out objects of derived classes: the root has 5 - 3 (Alpha) - 1
  // (Beta) = 1, and Alpha has 3 - 2 (Gamma) = 1.
  const std::vector<ClassAliveCount> exclusive = getExclusiveAliveCounts(getAliveCountTable());
  // The two extra entries are for index 0, which names no class, and for the root, which the list
  // does not hold. The size is taken from the list because another test may have registered a
  // further class.
  ASSERT_EQ(exclusive.size(), getClassDescriptors().size() + 2);
  EXPECT_EQ(exclusive[0].descriptor, nullptr);
  struct Expected {
    ClassDescriptor* descriptor;
    int32_t count;
  };
  for (const Expected& e :
       {Expected{&root(), 1}, Expected{&alpha(), 1}, Expected{&gamma(), 2}, Expected{&beta(), 1}}) {
    SCOPED_TRACE(e.descriptor->getNameText());
    EXPECT_EQ(exclusive[e.descriptor->getClassIndex()].descriptor, e.descriptor);
    EXPECT_EQ(exclusive[e.descriptor->getClassIndex()].count, e.count);
  }
  std::vector<std::pair<std::string, int32_t>> report;
  for (const AliveCountReportEntry& entry : getAliveCountReport())
    report.emplace_back(std::string(entry.getName()), entry.getCount());
  // The report follows the class indices, so Gamma at 3 comes before Beta at 4, unlike the list
  // sorted by name.
  EXPECT_EQ(report, (std::vector<std::pair<std::string, int32_t>>{
                        {"<<<ROOT>>>", 1}, {"Alpha", 1}, {"Gamma", 2}, {"Beta", 1}}));

  destroyObject(beta());
  std::vector<std::string> reported;
  for (const AliveCountReportEntry& entry : getAliveCountReport())
    reported.emplace_back(entry.getName());
  EXPECT_EQ(reported, (std::vector<std::string>{"<<<ROOT>>>", "Alpha", "Gamma"}))
      << "a class whose count is 0 is left out";
  // Beta's object was already counted down above; doing it again would take Beta to -1 and the
  // root one too low.
  for (const ClassDescriptor* object : objects)
    if (object != &beta()) destroyObject(*object);
  EXPECT_TRUE(getAliveCountReport().empty());
}

TEST_F(ClassRegistry, AnUnderflowIsLoggedOncePerCounter) {
  FLog::testing::ScopedChannel error(FLog::Error, 6, 3);
  FLog::testing::LogCapture log;
  AliveCount& counter = getAliveCount(beta());
  ASSERT_EQ(counter.getDescriptor(), &beta());
  ASSERT_EQ(counter.getCount(), 0);
  // The first call takes the count from 0 to -1 and logs; the second takes it to -2 and stays
  // silent.
  counter.decrement();
  counter.decrement();
  EXPECT_EQ(counter.getCount(), -2) << "the count stays negative";
  EXPECT_EQ(log.count("[FLog::Error] Beta alive count underflow"), 1u);
  EXPECT_EQ(log.count("alive count underflow"), 1u);
  // The shared overflow counter names no class until a numbering stores one.
  AliveCount lone;
  lone.decrement();
  EXPECT_EQ(log.count("alive count underflow"), 1u);
  // Back to 0, because finalising again carries the counts over and the next test would inherit
  // what is left here.
  counter.increment();
  counter.increment();
}

// The report goes out only when the error channel's level byte is at least
// 6 and its severity byte at least 3; the first underflow is the counter's
// one report either way.
TEST_F(ClassRegistry, TheUnderflowReportFollowsTheErrorChannelsBytes) {
  struct Gate {
    uint8_t level;
    uint8_t severity;
    bool logged;
  };
  // The rows stand on both sides of each limit: 6/3 just passes, 5/3 fails by the level alone and
  // 6/2 by the severity alone.
  for (const Gate& g : {Gate{6, 3, true}, Gate{7, 255, true}, Gate{5, 3, false}, Gate{6, 2, false},
                        Gate{0, 0, false}}) {
    SCOPED_TRACE(std::to_string(g.level) + "/" + std::to_string(g.severity));
    // A fresh counter for each row, outside the table, so that no row starts with its one report
    // already used.
    AliveCount counter;
    counter.setDescriptor(&gamma());
    {
      FLog::testing::ScopedChannel error(FLog::Error, g.level, g.severity);
      FLog::testing::LogCapture log;
      counter.decrement();
      EXPECT_EQ(log.count("[FLog::Error] Gamma alive count underflow"), g.logged ? 1u : 0u);
    }
    // Holds for the rows that logged nothing too: the report counts as used up even when the
    // channel was closed.
    EXPECT_TRUE(counter.wasReported());
    // A later underflow, with the channel open, is not reported again.
    FLog::testing::ScopedChannel error(FLog::Error, 6, 3);
    FLog::testing::LogCapture log;
    counter.decrement();
    EXPECT_EQ(log.count("alive count underflow"), 0u);
    EXPECT_EQ(counter.getCount(), -2);
  }
}

TEST_F(ClassRegistry, FinalisingAgainCarriesTheLiveCounts) {
  FLog::testing::ScopedChannel error(FLog::Error, 6, 3);
  FLog::testing::LogCapture log;
  constructObject(gamma());
  constructObject(gamma());
  // Kept only to compare addresses after the table is replaced, not to read the old counts.
  AliveCountTable* before = &getAliveCountTable();
  finalizeClassDescriptors();
  EXPECT_NE(&getAliveCountTable(), before) << "a fresh table";
  EXPECT_EQ(getAliveCount(gamma()).getCount(), 2);
  EXPECT_EQ(getAliveCount(alpha()).getCount(), 2);
  EXPECT_EQ(getAliveCount(root()).getCount(), 2);
  // These decrements go to the new table. Had it started from 0, they would end at -2 and log an
  // underflow instead of returning to 0.
  destroyObject(gamma());
  destroyObject(gamma());
  EXPECT_EQ(log.count("alive count underflow"), 0u) << "no false underflow";
  EXPECT_EQ(getAliveCount(gamma()).getCount(), 0);
  EXPECT_EQ(getAliveCount(root()).getCount(), 0);
}

TEST_F(ClassRegistry, ACounterBeyondTheTableIsTheOverflowCounter) {
  // Gamma's index is 3, past the end of a two-entry table, so both functions fall back to the
  // overflow counter. The storing one also writes the class into the counter it returns, which is
  // how the overflow counter comes to name Gamma.
  AliveCountTable small(2);  // indices 0 and 1: the root's alone
  EXPECT_EQ(&getAliveCount(small, gamma()), &small.overflow);
  EXPECT_EQ(&getAliveCountStoring(small, gamma()), &small.overflow);
  EXPECT_EQ(small.overflow.getDescriptor(), &gamma());
  EXPECT_EQ(&getAliveCount(small, root()), &small.counts[1]);
  // The caller owns the returned table. Its argument is a number of listed classes: 3 gives 5
  // counters, indices 0 to 4, enough for Beta, the last one numbered.
  const std::unique_ptr<AliveCountTable> made(makeAliveCountTable(3));
  EXPECT_EQ(made->counts.size(), 5u);
  EXPECT_EQ(made->counts[4].getCount(), 0);
}

// 16-bit class indices cannot number more than 65,535 classes: a tree of
// more stops finalisation on the fatal path instead of wrapping.
// A chain of `length` classes below Beta, each deriving from the one
// before; the root, Alpha, Gamma and Beta hold indices 1 to 4. Built in a
// death test's child, which keeps the chain to its exit.
const std::vector<std::unique_ptr<ClassDescriptor>>& chainBelowBeta(size_t length) {
  // Sized once and never resized, so the metas stay at their addresses while the descriptors built
  // from them live. Being static, both vectors keep the length of the first call, so call this
  // once per process.
  static std::vector<ClassMeta> metas(length, makeRecordMeta(nullptr, nullptr, "Chain"));
  static std::vector<std::unique_ptr<ClassDescriptor>> chain;
  ClassDescriptor* base = &beta();
  for (ClassMeta& meta : metas) {
    chain.push_back(std::make_unique<ClassDescriptor>(meta, base));
    // The class just made becomes the base of the next one, giving a single line of descent
    // instead of siblings.
    base = chain.back().get();
  }
  return chain;
}

TEST_F(ClassRegistryDeathTest, MoreThan65535NumberedClassesAreFatal) {
  // The child runs this test again from its start, SetUp included, so the chain is built there
  // alone and the parent's registry stays small.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Beta holds the last index, 4, so class k of the chain gets 4 + k. With 65,532 classes the last
  // would need 65,536, one more than 16 bits can hold.
  EXPECT_DEATH(
      {
        chainBelowBeta(65532);  // the last would get index 65,536
        finalizeClassDescriptors();
      },
      "more than 65535 classes");
}

TEST_F(ClassRegistry, AChainOf65535ClassesIsNumberedWithoutWrapping) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One class fewer than in the fatal case: 4 + 65,531 = 65,535, the largest index. The root's
  // descendants are Alpha, Gamma, Beta and the chain, 3 + 65,531 = 65,534. The last class must
  // derive from Beta at the far end of that range and still not from Alpha, which an index or
  // count that wrapped could upset.
  EXPECT_EXIT(
      {
        constexpr size_t kChain = 65531;  // the last gets index 65,535
        const auto& chain = chainBelowBeta(kChain);
        finalizeClassDescriptors();
        const bool ok = chain.back()->getClassIndex() == 65535 &&
                        root().getDescendantCount() == 65534 &&
                        beta().getDescendantCount() == kChain && chain.back()->isA(beta()) &&
                        !chain.back()->isA(alpha());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
