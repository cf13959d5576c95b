/*
 * Exercises interned names along two paths. The static functions of Name reach the factory shared
 * by the whole process, so its count is only compared before and after a step there. The tests of
 * numbering, growth, random use and threads build a local factory instead, where indices start at
 * 0 and exact counts can be asserted. Identity is checked by address throughout, because one text
 * must give one object however it is declared or found.
 */
#include "engine/reflection/name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ZVT {
namespace {

// Texts no other test declares, so that the process-wide factory's state
// before the test does not matter.
std::string nameTestText(const char* prefix, size_t i) {
  // For example, prefix "grow" and i 7 give "nameTest.grow.7"; the prefix keeps the texts of
  // different tests apart.
  return std::string("nameTest.") + prefix + "." + std::to_string(i);
}

TEST(NameTest, DeclaringTwiceGivesTheSameName) {
  const Name& a = Name::declare("nameTest.Twice");
  const Name& b = Name::declare(std::string("nameTest.Twice"));
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.str(), "nameTest.Twice");
  EXPECT_EQ(&Name::lookup("nameTest.Twice"), &a);
  EXPECT_EQ(&Name::lookup(std::string("nameTest.Twice")), &a);
  // A copy of the text elsewhere finds the same name: keys are texts.
  char copy[] = "nameTest.Twice";
  EXPECT_EQ(&Name::declare(copy), &a);
  std::ostringstream out;
  out << a;
  EXPECT_EQ(out.str(), "nameTest.Twice");
  EXPECT_EQ(std::string(a.toString()), "nameTest.Twice");
}

TEST(NameTest, TheNullNameAndTheEmptyText) {
  NameFactory& factory = NameFactory::instance();
  // Static initialisers and other tests may have declared names already, so the check is that the
  // count does not move, not that it has a fixed value.
  const uint64_t before = factory.count();
  const Name& null = Name::getNullName();
  EXPECT_TRUE(null.isNull());
  EXPECT_EQ(null.str(), "");
  EXPECT_EQ(null.index(), -1);
  EXPECT_EQ(&Name::declare(static_cast<const char*>(nullptr)), &null);
  EXPECT_EQ(&Name::declare(""), &null);
  EXPECT_EQ(&Name::declare(std::string()), &null);
  EXPECT_EQ(&Name::lookup(static_cast<const char*>(nullptr)), &null);
  EXPECT_EQ(&Name::lookup(""), &null);
  EXPECT_EQ(&Name::lookup("", 0), &null);
  EXPECT_EQ(&Name::lookup(static_cast<const char*>(nullptr), 0), &null);
  EXPECT_EQ(factory.count(), before) << "the null name is in no table";
}

TEST(NameTest, LookupNeverCreates) {
  NameFactory& factory = NameFactory::instance();
  const uint64_t before = factory.count();
  EXPECT_TRUE(Name::lookup("nameTest.NotYet").isNull());
  // 15 is the true length of the text, so the null name here comes from the text being undeclared,
  // not from a length mismatch.
  EXPECT_TRUE(Name::lookup("nameTest.NotYet", 15).isNull());
  EXPECT_EQ(factory.count(), before);
  const Name& made = Name::declare("nameTest.NotYet");
  EXPECT_FALSE(made.isNull());
  EXPECT_EQ(factory.count(), before + 1);
  EXPECT_EQ(&Name::lookup("nameTest.NotYet"), &made);
}

TEST(NameTest, TheLengthCheckedLookupUsesTheTextUpToItsTerminator) {
  const Name& color3 = Name::declare("Color3");
  const Name& color3uint8 = Name::declare("Color3uint8");
  // The length does not cut the text: the whole "Color3uint8" is found, its length 11 differs from
  // 6, and the result is null even though "Color3" is declared.
  EXPECT_TRUE(Name::lookup("Color3uint8", 6).isNull());
  EXPECT_EQ(&Name::lookup("Color3uint8", 11), &color3uint8);
  EXPECT_EQ(&Name::lookup("Color3", 6), &color3);
  EXPECT_TRUE(Name::lookup("Color3", 11).isNull());
  // A text with a terminator inside is the text before it.
  EXPECT_EQ(&Name::lookup("Color3\0uint8", 6), &color3);
}

TEST(NameTest, TheHashTakesBytesAsSignedValues) {
  EXPECT_EQ(NameFactory::hashText(""), 0u);
  // One step from 0: 0x9e3779b9 plus the byte.
  EXPECT_EQ(NameFactory::hashText("a"), 0x9e3779b9u + 'a');
  // As a signed byte 0xff is -1, so the sum is one below the constant; an unsigned reading would
  // add 255.
  EXPECT_EQ(NameFactory::hashText("\xff"), 0x9e3779b9u - 1);
  // Two steps, the second over the first's shifted state.
  const uint64_t h1 = 0x9e3779b9u + 'a';
  EXPECT_EQ(NameFactory::hashText("ab"), h1 ^ ((h1 << 6) + (h1 >> 2) + 0x9e3779b9u + 'b'));
}

TEST(NameTest, IndicesFollowDeclarationAndStopAtTheLimit) {
  NameFactory factory;
  std::vector<const Name*> names;
  // The bound is inclusive: i runs from 0 to 16384, which makes 16,385 names, one more than can
  // have an index.
  for (int32_t i = 0; i <= NameFactory::kIndexedNames; ++i) {
    names.push_back(&factory.declare(nameTestText("index", i).c_str()));
    if (i < 3) {
      // Declaring again consumes no index.
      EXPECT_EQ(&factory.declare(nameTestText("index", i).c_str()), names.back());
    }
  }
  for (int32_t i = 0; i < NameFactory::kIndexedNames; ++i) {
    ASSERT_EQ(names[i]->index(), i);
    ASSERT_EQ(factory.nameAt(i), names[i]);
  }
  const Name* last = names.back();
  EXPECT_EQ(last->index(), -1) << "the 16,385th name";
  EXPECT_EQ(&factory.lookup(last->c_str()), last) << "is still found";
  // -1 is shared by the null name and the names past the limit, so it must not find one of them.
  EXPECT_EQ(factory.nameAt(-1), nullptr);
  EXPECT_EQ(factory.nameAt(NameFactory::kIndexedNames), nullptr);
  EXPECT_EQ(factory.count(), static_cast<uint64_t>(NameFactory::kIndexedNames) + 1);
}

TEST(NameTest, GrowthKeepsEveryNameAndIndex) {
  NameFactory factory;
  EXPECT_EQ(factory.slotCount(), NameFactory::kInitialSlots);
  std::vector<const Name*> names;
  // 12,288 is three quarters of 16,384, the fullest the first table gets before it doubles.
  for (size_t i = 0; i < 12288; ++i)
    names.push_back(&factory.declare(nameTestText("grow", i).c_str()));
  EXPECT_EQ(factory.slotCount(), 16384u) << "12,288 names fit";
  names.push_back(&factory.declare(nameTestText("grow", 12288).c_str()));
  EXPECT_EQ(factory.slotCount(), 32768u) << "the 12,289th grows the table";
  // All pointers but the last were taken before the table grew, so this also checks that growth
  // moves slots and not the names themselves.
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string text = nameTestText("grow", i);
    ASSERT_EQ(&factory.lookup(text.c_str()), names[i]) << text;
    ASSERT_EQ(names[i]->index(), static_cast<int32_t>(i));
    ASSERT_EQ(names[i]->str(), text);
  }
}

// Random declarations and lookups against a reference set: a text is new
// exactly when the reference lacks it, and gets the next index then.
TEST(NameTest, RandomisedAgainstAReferenceSet) {
  NameFactory factory;
  std::mt19937 rng(5612);
  std::unordered_map<std::string, const Name*> reference;
  // Short texts over a small alphabet: many prefixes of one another.
  auto randomText = [&rng] {
    // Lengths run from 1 to 4, never the empty text, over four characters: 4 + 16 + 64 + 256 = 340
    // possible texts, so 20,000 steps meet the same ones many times. The byte 0x80 covers
    // characters outside ASCII.
    std::string t(1 + rng() % 4, 'a');
    for (char& c : t) c = static_cast<char>("ab\x80z"[rng() % 4]);
    return t;
  };
  for (int step = 0; step < 20000; ++step) {
    const std::string text = randomText();
    const auto known = reference.find(text);
    if (rng() % 2 == 0) {
      const Name& got = factory.lookup(text.c_str());
      if (known == reference.end()) {
        ASSERT_TRUE(got.isNull()) << text;
      } else {
        ASSERT_EQ(&got, known->second) << text;
      }
    } else {
      const Name& got = factory.declare(text.c_str());
      if (known == reference.end()) {
        // The reference has not taken the new text yet, so its size is the index due next: with 5
        // texts known, the sixth gets index 5.
        ASSERT_EQ(got.index(), static_cast<int32_t>(reference.size())) << text;
        reference.emplace(text, &got);
      } else {
        ASSERT_EQ(&got, known->second) << text;
      }
    }
  }
  EXPECT_EQ(factory.count(), reference.size());
}

// Eight threads declare overlapping texts in their own random orders: each
// text ends with one name and one index, and the indices are 0 to n - 1.
TEST(NameTest, ConcurrentDeclarationsGiveOneNamePerText) {
  NameFactory factory;
  constexpr int kThreads = 8;
  constexpr size_t kTexts = 3000;
  // One list per thread, all made before the threads start: each thread appends to its own list
  // alone, so no lock is needed.
  std::vector<std::vector<std::pair<size_t, const Name*>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&factory, &seen, t] {
      std::mt19937 rng(100 + t);
      std::vector<size_t> order;
      // Each thread takes two thirds of the texts, every one twice.
      for (size_t i = 0; i < kTexts; ++i)
        if ((i + t) % 3 != 0) order.insert(order.end(), {i, i});
      std::shuffle(order.begin(), order.end(), rng);
      for (size_t i : order) {
        const std::string text = nameTestText("threads", i);
        const Name& name =
            rng() % 4 == 0 ? factory.lookup(text.c_str()) : factory.declare(text.c_str());
        // A lookup that runs before the text's first declaration gives the null name, which says
        // nothing about identity and is left out.
        if (!name.isNull()) seen[t].emplace_back(i, &name);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::unordered_map<size_t, const Name*> byText;
  for (const auto& list : seen) {
    for (const auto& [i, name] : list) {
      auto [it, inserted] = byText.emplace(i, name);
      ASSERT_EQ(it->second, name) << "two names for text " << i;
      ASSERT_EQ(name->str(), nameTestText("threads", i));
    }
  }
  std::unordered_set<int32_t> indices;
  for (const auto& [i, name] : byText) {
    ASSERT_TRUE(indices.insert(name->index()).second) << "index " << name->index() << " twice";
    ASSERT_EQ(&factory.lookup(name->c_str()), name);
  }
  // Compared with the texts seen rather than kTexts, since a text that met only lookups would have
  // no name.
  EXPECT_EQ(factory.count(), byText.size());
  for (int32_t i = 0; i < static_cast<int32_t>(byText.size()); ++i)
    ASSERT_TRUE(indices.count(i)) << i;
}

}  // namespace
}  // namespace ZVT
