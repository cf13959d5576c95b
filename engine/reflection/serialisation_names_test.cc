/*
 * Checks the XML vocabulary from its public side: start-up alone has interned it, numbers, texts
 * and interned names agree, and a number outside the table ends the process. Two names are the
 * same when their addresses are equal, so identity is tested on pointers and text on a string
 * copied out of the name.
 */
#include "engine/reflection/serialisation_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/reflection/name.h"

namespace ZVT {
namespace {

std::string xmlNameText(const Name& name) {
  const StringSlice text = name.toString();
  return std::string(text.data(), text.size());
}

TEST(XmlNames, InternedBeforeMain) {
  // Nothing in this process has asked for the table yet (each test runs in
  // a process of its own): only the start-up initialiser can have declared
  // these, and lookup never creates.
  EXPECT_NE(&Name::lookup("xsi:noNamespaceSchemaLocation"), &Name::getNullName());
  // This is the last text of the table, so finding it shows that interning reached the end.
  EXPECT_NE(&Name::lookup("RefUniqueId"), &Name::getNullName());
  EXPECT_NE(&Name::lookup("zorvat"), &Name::getNullName());
}

TEST(XmlNames, EntryFortyOneIsEntryOneAndEntryNineIsZorvat) {
  EXPECT_EQ(&XmlNames::get(41), &XmlNames::get(1));
  EXPECT_EQ(&XmlNames::get(XmlNames::kNullAgain), &XmlNames::null());
  EXPECT_EQ(xmlNameText(XmlNames::get(1)), "null");
  EXPECT_EQ(xmlNameText(XmlNames::get(XmlNames::kZorvat)), "zorvat");
  EXPECT_EQ(xmlNameText(XmlNames::get(9)), "zorvat");
}

TEST(XmlNames, EveryEntryIsTheDeclaredNameOfItsText) {
  std::set<const Name*> distinct;
  for (int number = 1; number <= XmlNames::kCount; ++number) {
    SCOPED_TRACE(number);
    const Name& name = XmlNames::get(number);
    EXPECT_EQ(xmlNameText(name), XmlNames::text(number));
    // Declaring a text that is already interned returns the existing name, so the addresses must
    // match.
    EXPECT_EQ(&name, &Name::declare(XmlNames::text(number)));
    distinct.insert(&name);
  }
  // 76 entries, one of them a second "null".
  EXPECT_EQ(distinct.size(), static_cast<size_t>(XmlNames::kCount - 1));
}

TEST(XmlNames, TheNamedEntriesAreTheChildNames) {
  const struct {
    const Name& name;
    const char* text;
  } cases[] = {
      {XmlNames::xsiNil(), "xsi:nil"},
      {XmlNames::x(), "X"},
      {XmlNames::y(), "Y"},
      {XmlNames::z(), "Z"},
      {XmlNames::r(), "R"},
      {XmlNames::g(), "G"},
      {XmlNames::b(), "B"},
      {XmlNames::origin(), "origin"},
      {XmlNames::direction(), "direction"},
      {XmlNames::min(), "min"},
      {XmlNames::max(), "max"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlNameText(c.name), c.text);
  // Entry 76 pins the end of the numbering: a text dropped from the middle would move this one to
  // 75.
  EXPECT_EQ(xmlNameText(XmlNames::get(XmlNames::kCount)), "RefUniqueId");
}

TEST(XmlNamesDeathTest, AnEntryOutsideTheTableIsFatal) {
  // 0 and 77 are the nearest numbers outside the range, one on each side.
  EXPECT_DEATH(XmlNames::get(0), "XmlNames entry out of range");
  EXPECT_DEATH(XmlNames::get(XmlNames::kCount + 1), "XmlNames entry out of range");
}

}  // namespace
}  // namespace ZVT
