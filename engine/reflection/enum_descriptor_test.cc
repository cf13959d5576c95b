/*
 * Tests how enum descriptors enter the registry, find their items by value and by name, and carry
 * values in variants. The cases use the process's own NormalId descriptor and enums that
 * EnumFixtureDescriptor builds from lists of texts and values. Construction puts a descriptor in a
 * registry shared by the whole process and destruction takes it out, so the registry tests count
 * entries first and expect the same count at the end. Interned names are different: the name
 * factory keeps them, so a test that needs an unknown text must choose one used nowhere else. One
 * test gets its expected hashes from python3, which must be installed.
 */
#include "engine/reflection/enum_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/reflection/name.h"
#include "engine/reflection/normal_id.h"
#include "engine/reflection/variant.h"
#include "platform/process/program_test_util.h"

namespace ZVT::Reflection {
namespace {

using Item = EnumDescriptor::Item;

// An enum built at run time from texts and values, as a concrete enum
// builds its static data: the items in one array, the tables through the
// library's own builders.
class EnumFixtureDescriptor final : public FixedEnumDescriptor {
 public:
  struct Alias {
    std::string text;
    // Position in the fixture's list of names, not the item's value: with values {-1, 10, 20},
    // index 1 means the item whose value is 10.
    uint16_t itemIndex;
  };

  // names and values run in parallel, so values needs an entry for each name. The base is built
  // first, then the items with this as their owner, then the tables that refer to items by index.
  EnumFixtureDescriptor(const char* name, const std::vector<std::string>& names,
                        const std::vector<int32_t>& values, std::vector<Alias> aliases = {})
      : FixedEnumDescriptor(name, Attributes{}),
        items_(static_cast<Item*>(
            ::operator new(sizeof(Item) * names.size(), std::align_val_t(alignof(Item))))),
        values_(values),
        aliases_(std::move(aliases)) {
    // built_ moves on only after an item is complete, so it is the count of items that the
    // destructor has to destroy.
    for (; built_ < names.size(); ++built_)
      new (&items_[built_]) Item(names[built_].c_str(), 0, 0, values[built_], this);
    // These pointers lead into the caller's strings, often temporaries, and serve only while the
    // name table is filled.
    std::vector<const char*> texts;
    for (const std::string& text : names) texts.push_back(text.c_str());
    std::vector<EnumAlias> aliasSpecs;
    for (const Alias& alias : aliases_) {
      // Points into aliases_, not into the constructor's argument. aliases_ must not change after
      // this, since moving a short string would move its characters too.
      aliasTexts_.push_back(alias.text.c_str());
      aliasSpecs.push_back({alias.text.c_str(), alias.itemIndex});
    }
    // One entry for each name and each alias: three names and one alias need four.
    nameTable_.resize(texts.size() + aliasSpecs.size());
    fillNameTable(texts, aliasSpecs, nameTable_);
    // The base receives plain pointers and sizes from here on, so the vectors behind them must not
    // be resized while the descriptor lives.
    setItems(items_, built_);
    setNameTable(nameTable_.data(), nameTable_.size());
    setAliasNames(aliasTexts_.data(), aliasTexts_.size());
    // Only an enum that is not dense gets a value table. The values -1, 10 and 20 give a table of
    // three entries, while NormalId, with 0 to 5, has none.
    if (!isDenseEnum(values_)) {
      valueTable_.resize(values_.size());
      fillValueTable(values_, valueTable_);
      setValueTable(valueTable_.data(), valueTable_.size());
    }
  }
  // Items go in the reverse order of their construction, then their storage goes back with the
  // same alignment it was allocated with. The vectors and the base are destroyed after this body.
  ~EnumFixtureDescriptor() override {
    while (built_ > 0) items_[--built_].~Item();
    ::operator delete(items_, std::align_val_t(alignof(Item)));
  }

 private:
  // Owned raw storage with room for every name; only the first built_ slots hold live items.
  Item* items_;
  size_t built_ = 0;
  std::vector<int32_t> values_;
  // Owns the characters that aliasTexts_ points at, so the two must live and die together.
  std::vector<Alias> aliases_;
  std::vector<const char*> aliasTexts_;
  std::vector<NameHashEntry> nameTable_;
  std::vector<ValueEntry> valueTable_;
};

const EnumDesc<NormalId>& normalIds() { return EnumDesc<NormalId>::instance(); }

// Compares addresses and never reads through the pointer given, so a test can also ask about a
// descriptor that has been destroyed.
bool isListed(const EnumDescriptor* descriptor) {
  auto all = EnumDescriptor::getEnums();
  return std::find(all.begin(), all.end(), descriptor) != all.end();
}

bool isTypeListed(const Type* type) {
  auto all = Type::getAllTypes();
  return std::find(all.begin(), all.end(), type) != all.end();
}

// Neighbours with equal names count as sorted, which matters when two descriptors of one name are
// alive together.
bool isSortedByName(const std::vector<const EnumDescriptor*>& list) {
  return std::is_sorted(list.begin(), list.end(), Descriptor::lessByNamePointer);
}

TEST(EnumDescriptor, NormalIdIsOneTokenTypeWithSixItemsInItemOrder) {
  const EnumDesc<NormalId>& d = normalIds();
  // Compares addresses: repeated calls must give the same object, because a variant's type is
  // checked by the identity of its descriptor.
  EXPECT_EQ(&d, &EnumDesc<NormalId>::instance());
  EXPECT_STREQ(d.getNameText(), "NormalId");
  EXPECT_EQ(d.getTag().view(), "token");
  EXPECT_EQ(d.getKind(), TypeKind::Enum);
  EXPECT_TRUE(d.isEnum());
  EXPECT_FALSE(d.isArithmetic());
  EXPECT_FALSE(d.isFloatingPoint());
  EXPECT_FALSE(d.getFourthFlag());
  EXPECT_FALSE(d.getFifthFlag());
  EXPECT_EQ(d.getAttributeWord(), 0u);
  EXPECT_TRUE(d.getValueTable().empty());
  EXPECT_TRUE(isTypeListed(&d));

  const char* const names[] = {"Right", "Top", "Back", "Left", "Bottom", "Front"};
  ASSERT_EQ(d.getItems().size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const Item& item = d.getItems()[i];
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(item.getNameText(), names[i]);
    // Comparing addresses proves the item holds the interned name itself. lookup adds nothing, and
    // would give the null name if the text had never been declared.
    EXPECT_EQ(&item.getName(), &Name::lookup(names[i]));
    // Value and index agree for this enum, which is why it can do without a value table.
    EXPECT_EQ(item.getValue(), static_cast<int32_t>(i));
    EXPECT_EQ(&item.getOwner(), &d);
    EXPECT_EQ(item.getId(), 1u);
    EXPECT_EQ(item.getSecondaryId(), 1u);
    EXPECT_EQ(item.getAttributeWord(), 0u);
    EXPECT_EQ(item.getAttributeByte(), 0u);
    std::string text;
    EXPECT_TRUE(item.toString(text));
    EXPECT_EQ(text, names[i]);
  }
}

TEST(EnumDescriptor, NormalIdLookupsByValueAndByName) {
  const EnumDesc<NormalId>& d = normalIds();
  struct ByValue {
    int32_t value;
    const char* name;  // null: no item
  };
  // Covers both ends of the range 0 to 5, the values just outside it, and the smallest int32_t,
  // where careless index arithmetic would overflow.
  for (const ByValue& c :
       {ByValue{3, "Left"}, ByValue{0, "Right"}, ByValue{5, "Front"}, ByValue{6, nullptr},
        ByValue{-1, nullptr}, ByValue{9, nullptr}, ByValue{INT32_MIN, nullptr}}) {
    SCOPED_TRACE(c.value);
    const Item* item = d.lookupItem(c.value);
    EXPECT_EQ(d.findItemByValue(c.value), item);
    EXPECT_EQ(d.isValue(c.value), c.name != nullptr);
    // -7 is not among the values tried, so a failed call that wrote to out would show.
    int32_t out = -7;
    EXPECT_EQ(d.tryGetValue(c.value, out), c.name != nullptr);
    if (c.name == nullptr) {
      EXPECT_EQ(item, nullptr);
      EXPECT_EQ(out, -7);
      // A miss gives empty text and the null name rather than a null pointer, so callers can use
      // the result without a check.
      EXPECT_EQ(d.getItemText(c.value), "");
      EXPECT_EQ(&d.getItemName(c.value), &Name::getNullName());
      continue;
    }
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->getNameText(), c.name);
    EXPECT_EQ(out, c.value);
    EXPECT_EQ(d.getItemText(c.value), c.name);
    EXPECT_EQ(&d.getItemName(c.value), &Name::lookup(c.name));
  }

  struct ByName {
    std::string_view text;
    // A negative number can stand for a miss only because NormalId has no negative values.
    int32_t value;  // -1: no item
  };
  // The misses differ from real names by case, by a missing letter, by extra letters or by a
  // terminator counted in the length. The last is four characters long, so it must not match the
  // three of "Top".
  for (const ByName& c : {ByName{"Front", 5}, ByName{"Top", 1}, ByName{"Back", 2},
                          ByName{"front", -1}, ByName{"", -1}, ByName{"Fron", -1},
                          ByName{"Frontal", -1}, ByName{std::string_view("Top\0", 4), -1}}) {
    SCOPED_TRACE(std::string(c.text));
    const Item* item = d.lookupItemByName(c.text.data(), c.text.size());
    EXPECT_EQ(item == nullptr, c.value < 0);
    if (item) {
      EXPECT_EQ(item->getValue(), c.value);
    }
  }
  // The C-string forms read up to the terminator; null is the empty text.
  EXPECT_EQ(d.lookupItemByName("Bottom")->getValue(), 4);
  EXPECT_EQ(d.findItemByName("Left")->getValue(), 3);
  // The cast picks the C-string overload; the next line asks the same of the form with a length,
  // where the 3 must not cause a read through null.
  EXPECT_EQ(d.lookupItemByName(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(d.lookupItemByName(nullptr, 3), nullptr);
  // A pointer and length name the text within a longer one.
  EXPECT_EQ(d.lookupItemByName("Frontal", 5)->getValue(), 5);
}

// The name table is the FNV-1a hash of every name with its item, sorted by
// hash; python3 computes the hashes independently.
TEST(EnumDescriptor, NormalIdNameTableIsSortedByPythonsFnv1a) {
  // Python sorts pairs of hash and item index, so its lines come in the order the table should
  // have, each as a hash, a space and an index.
  const auto result = platform::testing::runProgram(
      {"python3", "-c",
       "names = ['Right', 'Top', 'Back', 'Left', 'Bottom', 'Front']\n"
       "def fnv(s):\n"
       "    h = 0x811C9DC5\n"
       "    for b in s.encode():\n"
       "        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF\n"
       "    return h\n"
       "for h, i in sorted((fnv(n), i) for i, n in enumerate(names)):\n"
       "    print(h, i)\n"},
      "", 20000);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  std::vector<std::pair<uint32_t, uint16_t>> expected;
  size_t at = 0;
  // Each pass takes the text up to the next newline and starts again just after it. The loop ends
  // when no newline is left.
  for (size_t end; (end = result.output.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = result.output.substr(at, end - at);
    const size_t space = line.find(' ');
    // Hashes use all 32 bits and may exceed the largest int, so they are read as unsigned long
    // before being narrowed.
    expected.emplace_back(static_cast<uint32_t>(std::stoul(line.substr(0, space))),
                          static_cast<uint16_t>(std::stoul(line.substr(space + 1))));
  }
  ASSERT_EQ(expected.size(), 6u);

  const auto table = normalIds().getNameTable();
  ASSERT_EQ(table.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].hash, expected[i].first);
    EXPECT_EQ(table[i].itemIndex, expected[i].second);
    EXPECT_EQ(table[i].aliasIndex, EnumDescriptor::kNotAlias);
  }
  // Top, Right, Bottom, Front, Left, Back.
  const uint16_t order[] = {1, 0, 4, 5, 3, 2};
  // Checks the order against fixed indexes as well, so a mistake shared by the script and the
  // library would still show.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(table[i].itemIndex, order[i]) << i;
  // With no bytes to mix in, the hash stays at its starting value, the same one the script gives
  // to h.
  EXPECT_EQ(EnumDescriptor::hashName(""), 0x811C9DC5u);
}

TEST(EnumDescriptor, TryParseFindsOnlyInternedNames) {
  const EnumDesc<NormalId>& d = normalIds();
  int32_t out = -1;
  EXPECT_TRUE(d.tryParse("Left", out));
  EXPECT_EQ(out, 3);
  // declare returns the one interned object for the text, so this overload starts from a Name
  // instead of characters.
  EXPECT_TRUE(d.tryParse(Name::declare("Back"), out));
  EXPECT_EQ(out, 2);
  // Puts back a value that no item has, so the check after the two failures shows that neither
  // wrote to out.
  out = -1;
  EXPECT_FALSE(d.tryParse(Name::getNullName(), out));
  EXPECT_FALSE(d.tryParse(static_cast<const char*>(nullptr), out));
  EXPECT_EQ(out, -1);

  // A text never interned fails and stays uninterned.
  const char* fresh = "ZvtFaceNeverInterned";
  ASSERT_TRUE(Name::lookup(fresh).isNull());
  // Parsing has to look the text up without declaring it; otherwise each unknown input would stay
  // in the name factory for good.
  EXPECT_FALSE(d.tryParse(fresh, out));
  EXPECT_TRUE(Name::lookup(fresh).isNull());
}

TEST(EnumDescriptor, SparseEnumSearchesItsValueTable) {
  // The alias "Dix" has index 1 and so stands for "Ten", whose value is 10.
  EnumFixtureDescriptor sparse("ZvtSparseFixture", {"Low", "Ten", "Twenty"}, {-1, 10, 20},
                               {{"Dix", 1}});
  ASSERT_EQ(sparse.getValueTable().size(), 3u);
  struct Case {
    int32_t value;
    const char* name;
  };
  // The misses lie below, between and above the values. 0 and 2 are also valid item indexes, so a
  // lookup that took the value for an index would wrongly return "Low" or "Twenty".
  for (const Case& c :
       {Case{-1, "Low"}, Case{10, "Ten"}, Case{20, "Twenty"}, Case{0, nullptr}, Case{11, nullptr},
        Case{21, nullptr}, Case{-2, nullptr}, Case{2, nullptr}}) {
    SCOPED_TRACE(c.value);
    const Item* item = sparse.lookupItem(c.value);
    if (c.name == nullptr) {
      EXPECT_EQ(item, nullptr);
      EXPECT_FALSE(sparse.isValue(c.value));
    } else {
      ASSERT_NE(item, nullptr);
      EXPECT_STREQ(item->getNameText(), c.name);
      EXPECT_TRUE(sparse.isValue(c.value));
    }
  }
  // An alias leads to the item it names.
  ASSERT_NE(sparse.lookupItemByName("Dix"), nullptr);
  EXPECT_EQ(sparse.lookupItemByName("Dix")->getValue(), 10);
  EXPECT_STREQ(sparse.getAliasName(0), "Dix");
  // There is one alias, so index 1 is past the end and gives null.
  EXPECT_EQ(sparse.getAliasName(1), nullptr);

  // Every name, aliases included, maps to its item's value.
  const auto map = sparse.buildNameValueMap();
  // Three names and one alias make four keys, although "Ten" and "Dix" share the value 10.
  EXPECT_EQ(map.size(), 4u);
  for (const auto& [text, value] : {std::pair{"Low", -1}, std::pair{"Ten", 10},
                                    std::pair{"Twenty", 20}, std::pair{"Dix", 10}}) {
    // The map's keys are addresses of interned names, so the text is first turned into its Name.
    const auto* bucket = map.find(&Name::lookup(text));
    ASSERT_NE(bucket, nullptr) << text;
    EXPECT_EQ(bucket->value, value) << text;
  }
}

// Every name of enums of many sizes is found, and texts that are not names
// are not, wherever their hashes fall in the table.
TEST(EnumDescriptor, EveryNameIsFoundInTablesOfEverySize) {
  // The sizes run from a single entry through odd counts to powers of two, so that a binary search
  // meets many different splits.
  for (size_t n : {1u, 2u, 3u, 5u, 8u, 13u, 33u, 64u}) {
    SCOPED_TRACE(n);
    std::vector<std::string> names;
    std::vector<int32_t> values;
    for (size_t i = 0; i < n; ++i) {
      // Gives "Member0", "Member7919", "Member15838" and so on: distinct texts with a common
      // start.
      names.push_back("Member" + std::to_string(i * 7919));
      // Gives -5, -2, 1, 4 and so on. Steps of 3 keep each value plus one free, which the miss
      // check below relies on, and the start at -5 makes even the enum of one item differ from its
      // index.
      values.push_back(static_cast<int32_t>(i) * 3 - 5);
    }
    EnumFixtureDescriptor e(("ZvtSizedFixture" + std::to_string(n)).c_str(), names, values);
    for (size_t i = 0; i < n; ++i) {
      const Item* item = e.lookupItemByName(names[i]);
      ASSERT_NE(item, nullptr) << names[i];
      EXPECT_EQ(item->getValue(), values[i]);
      EXPECT_EQ(e.lookupItem(values[i]), item);
      EXPECT_EQ(e.lookupItemByName(names[i] + "x"), nullptr);
      EXPECT_EQ(e.lookupItem(values[i] + 1), nullptr);
    }
    // The start shared by all the names is itself not a name.
    EXPECT_EQ(e.lookupItemByName("Member"), nullptr);
    EXPECT_EQ(e.lookupItemByName(""), nullptr);
  }
}

TEST(EnumDescriptor, NormalIdNameValueMapHasSixNames) {
  const auto map = normalIds().buildNameValueMap();
  EXPECT_EQ(map.size(), 6u);
  const auto* bottom = map.find(&Name::lookup("Bottom"));
  ASSERT_NE(bottom, nullptr);
  EXPECT_EQ(bottom->value, 4);
  // declare, not lookup: if "Middle" were not yet interned, lookup would return the null name and
  // the test would probe for the wrong key.
  EXPECT_EQ(map.find(&Name::declare("Middle")), nullptr);
}

TEST(EnumDescriptor, RegistryIsSortedByNameWhateverTheOrderOfConstruction) {
  // Fetched before the count is taken, so that NormalId is in the count even if this call is the
  // one that creates it.
  const EnumDescriptor* normal = &normalIds();
  const size_t before = EnumDescriptor::getEnums().size();
  {
    // Made after NormalId, it still sorts before it.
    EnumFixtureDescriptor axis("Axis", {"X", "Y", "Z"}, {0, 1, 2});
    auto list = EnumDescriptor::getEnums();
    EXPECT_EQ(list.size(), before + 1);
    EXPECT_TRUE(isSortedByName(list));
    auto axisAt = std::find(list.begin(), list.end(), &axis);
    auto normalAt = std::find(list.begin(), list.end(), normal);
    ASSERT_NE(axisAt, list.end());
    ASSERT_NE(normalAt, list.end());
    EXPECT_LT(axisAt, normalAt);

    // The registry is searched by text and by Name, each through its own map, so both ways are
    // checked.
    EXPECT_EQ(EnumDescriptor::findEnum("Axis"), &axis);
    EXPECT_EQ(EnumDescriptor::findEnum(Name::lookup("Axis")), &axis);
    EXPECT_EQ(EnumDescriptor::findEnum("NormalId"), normal);
    EXPECT_EQ(EnumDescriptor::findEnum(Name::lookup("NormalId")), normal);
    EXPECT_EQ(EnumDescriptor::findEnum("axis"), nullptr);
    EXPECT_EQ(EnumDescriptor::findEnum(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(EnumDescriptor::findEnum(Name::getNullName()), nullptr);
  }
  {
    // Names order byte by byte, a shorter prefix first: "Ax" < "Axis" < "B"
    // < "a".
    EnumFixtureDescriptor lower("aZvt", {"A"}, {0});
    // The four are built in the reverse of their sorted order, so a registry that merely appended
    // or prepended by luck of one case would not pass them all.
    EnumFixtureDescriptor b("BZvt", {"A"}, {0});
    EnumFixtureDescriptor axis("Axis", {"A"}, {0});
    EnumFixtureDescriptor ax("Ax", {"A"}, {0});
    auto list = EnumDescriptor::getEnums();
    EXPECT_EQ(list.size(), before + 4);
    EXPECT_TRUE(isSortedByName(list));
    // Iterators into one list compare by position, so a smaller one means an earlier place.
    auto pos = [&](const EnumDescriptor* d) { return std::find(list.begin(), list.end(), d); };
    EXPECT_LT(pos(&ax), pos(&axis));
    EXPECT_LT(pos(&axis), pos(&b));
    EXPECT_LT(pos(&b), pos(&lower));
  }
  {
    // An enum without a name is listed but found by no name.
    EnumFixtureDescriptor nameless("", {"A"}, {0});
    EXPECT_TRUE(isListed(&nameless));
    // Empty text stands for the null name, and the null name finds nothing even while a nameless
    // enum is registered.
    EXPECT_EQ(EnumDescriptor::findEnum(""), nullptr);
    EXPECT_EQ(EnumDescriptor::findEnum(Name::getNullName()), nullptr);
  }
  // The descriptors of all three blocks are gone here, so the count must be back where it began.
  EXPECT_EQ(EnumDescriptor::getEnums().size(), before);
}

// A destroyed descriptor leaves the sorted list, both maps and the list of
// all types; a live one of the same name takes its place in the maps.
TEST(EnumDescriptor, DestructionRemovesEveryEntry) {
  const EnumDescriptor* process = &normalIds();
  const size_t before = EnumDescriptor::getEnums().size();
  auto doomed = std::make_unique<EnumFixtureDescriptor>(
      "ZvtDoomedFixture", std::vector<std::string>{"A"}, std::vector<int32_t>{0});
  // Keeps the address for the checks after the reset, where it is only compared.
  const EnumDescriptor* gone = doomed.get();
  EXPECT_TRUE(isListed(gone));
  EXPECT_TRUE(isTypeListed(gone));
  EXPECT_EQ(EnumDescriptor::findEnum("ZvtDoomedFixture"), gone);
  doomed.reset();
  EXPECT_FALSE(isListed(gone));
  EXPECT_FALSE(isTypeListed(gone));
  EXPECT_EQ(EnumDescriptor::getEnums().size(), before);
  EXPECT_EQ(EnumDescriptor::findEnum("ZvtDoomedFixture"), nullptr);
  // The name outlives its descriptor in the name factory, so this asks the map with a real name,
  // not with the null one.
  EXPECT_EQ(EnumDescriptor::findEnum(Name::lookup("ZvtDoomedFixture")), nullptr);

  // A second NormalId shadows the process's one while it lives.
  {
    EnumDesc<NormalId> shadow;
    EXPECT_EQ(EnumDescriptor::findEnum("NormalId"), &shadow);
    EXPECT_EQ(EnumDescriptor::findEnum(Name::lookup("NormalId")), &shadow);
    auto list = EnumDescriptor::getEnums();
    auto shadowAt = std::find(list.begin(), list.end(), &shadow);
    auto processAt = std::find(list.begin(), list.end(), process);
    ASSERT_NE(shadowAt, list.end());
    EXPECT_EQ(shadowAt + 1, processAt);  // the newest of equal names first
  }
  // With the shadow gone, its name must lead back to the older descriptor; simply erasing the map
  // entry would lose it.
  EXPECT_EQ(EnumDescriptor::findEnum("NormalId"), process);
  EXPECT_EQ(EnumDescriptor::findEnum(Name::lookup("NormalId")), process);
  EXPECT_TRUE(isListed(process));
  EXPECT_EQ(EnumDescriptor::getEnums().size(), before);

  // The process's one outlives a shadow made and destroyed before it is
  // looked up again, in either order.
  auto first = std::make_unique<EnumDesc<NormalId>>();
  // The newest wins: second is found first, then first once second is gone, then the process's own
  // descriptor.
  auto second = std::make_unique<EnumDesc<NormalId>>();
  EXPECT_EQ(EnumDescriptor::findEnum("NormalId"), second.get());
  second.reset();
  EXPECT_EQ(EnumDescriptor::findEnum("NormalId"), first.get());
  first.reset();
  EXPECT_EQ(EnumDescriptor::findEnum("NormalId"), process);
}

// A part of a concrete enum that fails after the enum descriptor was built
// takes the descriptor down with it: nothing stays registered.
TEST(EnumDescriptor, FailedConstructionLeavesNothingRegistered) {
  struct Refusal {
    // Runs as a member's constructor, after the base is complete. The language then destroys the
    // base but does not run the destructor of FailingEnum, so the base's own destructor must do
    // the unregistering.
    Refusal() { throw std::runtime_error("no items"); }
  };
  class FailingEnum final : public FixedEnumDescriptor {
   public:
    FailingEnum() : FixedEnumDescriptor("ZvtFailingFixture", Attributes{}) {}

   private:
    Refusal refusal_;
  };
  const size_t enums = EnumDescriptor::getEnums().size();
  const size_t types = Type::getAllTypes().size();
  EXPECT_THROW(FailingEnum(), std::runtime_error);
  EXPECT_EQ(EnumDescriptor::getEnums().size(), enums);
  EXPECT_EQ(Type::getAllTypes().size(), types);
  EXPECT_EQ(EnumDescriptor::findEnum("ZvtFailingFixture"), nullptr);
}

TEST(EnumDescriptor, VariantsOfAnEnumHoldItsValueAsAnInt) {
  const EnumDesc<NormalId>& d = normalIds();
  Variant v;
  // 7 lies outside 0 to 5, so the call must leave the variant void rather than store a number with
  // no item.
  d.setVariantValue(7, v);  // no item: unchanged
  EXPECT_TRUE(v.isVoid());

  EXPECT_TRUE(d.lookupItem(4)->toVariant(v));
  EXPECT_EQ(&v.getType(), &d);
  // The storage holds a plain int while the type is the enum's descriptor; as gives null if the
  // storage holds something else.
  ASSERT_NE(v.getStorage().as<int>(), nullptr);
  EXPECT_EQ(*v.getStorage().as<int>(), 4);
  int32_t out = -1;
  EXPECT_EQ(d.getVariantValue(v, out), 4);
  EXPECT_EQ(out, 4);
  EXPECT_EQ(d.findItemOfVariant(v), d.lookupItem(4));
  EXPECT_EQ(v.toString(), "Bottom");

  // A value that no item has reads as the enum's name.
  VariantStorage nine;
  // Filled directly, because setVariantValue ignores numbers that have no item.
  nine.assign(9);
  EXPECT_EQ(d.valueToString(nine), "NormalId");
  EXPECT_EQ(d.valueToString(VariantStorage()), "NormalId");

  // A string held over replaced.
  Variant text(std::string("Top"));
  d.setVariantValue(1, text);
  EXPECT_EQ(&text.getType(), &d);
  EXPECT_EQ(*text.getStorage().as<int>(), 1);

  // Variants of another type are refused.
  auto castFails = [&](const Variant& variant) {
    // Caught by hand because the message matters too; the failure line is reached only if nothing
    // was thrown.
    try {
      d.findItemOfVariant(variant);
      ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Variant cast failed");
    }
    EXPECT_THROW(d.getVariantValue(variant, out), std::runtime_error);
  };
  // 4 is the value of "Bottom", but a plain int variant has the wrong type and is still refused.
  castFails(Variant(4));
  castFails(Variant());
  // Describes the same C++ enum through another object. Types are told apart by descriptor, so its
  // variants do not belong to d.
  EnumDesc<NormalId> other;
  Variant ofOther;
  other.setVariantValue(4, ofOther);
  castFails(ofOther);
  // Retagged without an int in its storage: nothing to read.
  Variant retagged(std::string("Top"));
  // Changes the type but leaves the string in the storage, so the type check passes and the
  // storage check has to refuse.
  retagged.setType(d);
  castFails(retagged);
}

TEST(EnumDescriptor, EqualValuesHoldsForEqualValuesOfOneEnum) {
  const EnumDesc<NormalId>& d = normalIds();
  Variant top1, top2, back;
  d.setVariantValue(1, top1);
  d.setVariantValue(1, top2);
  d.setVariantValue(2, back);
  // "Y" has the value 1, like "Top", so only the type can tell the two variants apart.
  EnumFixtureDescriptor axis("ZvtAxisFixture", {"X", "Y", "Z"}, {0, 1, 2});
  Variant axisY;
  axis.setVariantValue(1, axisY);

  struct Case {
    const Variant* a;
    const Variant* b;
    bool equal;
  };
  const Variant one(1), alsoOne(1), nothing;
  // Two plain ints of 1 are not equal here, and neither is a void variant with itself: the
  // comparison holds only for variants of an enum. Mixed pairs are tried in both orders.
  for (const Case& c :
       {Case{&top1, &top2, true}, Case{&top1, &top1, true}, Case{&top1, &back, false},
        Case{&top1, &one, false}, Case{&one, &top1, false}, Case{&top1, &axisY, false},
        Case{&one, &alsoOne, false}, Case{&nothing, &nothing, false}}) {
    EXPECT_EQ(EnumDescriptor::equalValues(*c.a, *c.b), c.equal)
        << c.a->toString() << " vs " << c.b->toString();
  }
}

// A text that shares the FNV-1a hash of an item's name is not that name.
// The pair comes from a birthday search over numbered texts.
TEST(EnumDescriptor, TextSharingTheHashOfANameFindsNothing) {
  std::unordered_map<uint32_t, std::string> seen;
  std::string first, second;
  // With evenly spread 32-bit hashes, a first collision takes about 82,000 texts on average, so
  // two million leave ample room.
  for (uint32_t i = 0; i < 2000000 && first.empty(); ++i) {
    std::string text = "zvt" + std::to_string(i);
    // If the hash is already present, try_emplace changes nothing and returns the earlier entry,
    // which gives the other half of the pair.
    auto [at, added] = seen.try_emplace(EnumDescriptor::hashName(text), text);
    if (!added) {
      first = at->second;
      second = text;
    }
  }
  ASSERT_FALSE(first.empty()) << "no colliding pair among " << seen.size() << " texts";
  ASSERT_NE(first, second);
  ASSERT_EQ(EnumDescriptor::hashName(first), EnumDescriptor::hashName(second));

  EnumFixtureDescriptor one("ZvtCollisionFixture", {first}, {0});
  ASSERT_NE(one.lookupItemByName(first), nullptr);
  EXPECT_EQ(one.lookupItemByName(second), nullptr);
  int32_t out = -1;
  // Interned first, so that the parse gets past the name lookup and must fail because the item's
  // name differs.
  Name::declare(second);
  EXPECT_FALSE(one.tryParse(second.c_str(), out));

  // Two names of one enum that share a hash each find their own item.
  EnumFixtureDescriptor both("ZvtCollisionPairFixture", {"Other", first, second}, {0, 1, 2});
  ASSERT_NE(both.lookupItemByName(first), nullptr);
  ASSERT_NE(both.lookupItemByName(second), nullptr);
  // "Other" takes item 0, so the colliding names have values 1 and 2. Finding both means the
  // search goes on through entries of equal hash until the text matches.
  EXPECT_EQ(both.lookupItemByName(first)->getValue(), 1);
  EXPECT_EQ(both.lookupItemByName(second)->getValue(), 2);
}

// Descriptors made and destroyed on many threads at once keep the registry
// whole.
TEST(EnumDescriptor, ConcurrentConstructionKeepsTheRegistrySorted) {
  const size_t before = EnumDescriptor::getEnums().size();
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ready] {
      // Each thread reports in and waits for the other seven, so that the constructions overlap
      // instead of running one after another.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        // Spreads 13 names over the threads: thread 0 starts at 0 and thread 1 at 50 % 13 = 11.
        // Several descriptors of one name can thus be alive together.
        const std::string name = "ZvtThreadFixture" + std::to_string((t * kRounds + r) % 13);
        EnumFixtureDescriptor d(name.c_str(), {"A", "B"}, {0, 1});
        // Another thread may hold a newer descriptor of this name, so the test can only ask that
        // some descriptor is found. Its own is checked by address below.
        EXPECT_NE(EnumDescriptor::findEnum(name.c_str()), nullptr);
        EXPECT_TRUE(isListed(&d));
      }
    });
  }
  // All threads must have ended before the final checks, since a fixture still alive would add to
  // the count.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(EnumDescriptor::getEnums().size(), before);
  EXPECT_TRUE(isSortedByName(EnumDescriptor::getEnums()));
  for (int i = 0; i < 13; ++i)
    EXPECT_EQ(EnumDescriptor::findEnum(("ZvtThreadFixture" + std::to_string(i)).c_str()), nullptr);
}

TEST(EnumDescriptor, NormalIdValueOperationsCopyTheFace) {
  // The two start with different faces, so the copy is visible.
  NormalId source = NormalId::Bottom, destination = NormalId::Right;
  EnumDesc<NormalId>::copyValue(&destination, &source);
  EXPECT_EQ(destination, NormalId::Bottom);
  EnumDesc<NormalId>::destroyValue(&destination);
  // Destroying an enum value has nothing to release and must leave the stored face as it was.
  EXPECT_EQ(destination, NormalId::Bottom);
}

}  // namespace
}  // namespace ZVT::Reflection
