#include "engine/reflection/enum_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/reflection/normal_id.h"

namespace ZVT::Reflection {
namespace {

bool listed(const EnumDescriptor* descriptor) {
  auto all = EnumDescriptor::all();
  return std::find(all.begin(), all.end(), descriptor) != all.end();
}

TEST(EnumDescriptor, NormalIdItemsByNameAndByValue) {
  EnumDesc<NormalId> descriptor;
  EXPECT_STREQ(descriptor.name(), "NormalId");
  ASSERT_EQ(descriptor.count(), 6u);

  struct Case {
    const char* name;
    NormalId value;
  };
  const Case cases[] = {{"Right", NormalId::Right},   {"Top", NormalId::Top},
                        {"Back", NormalId::Back},     {"Left", NormalId::Left},
                        {"Bottom", NormalId::Bottom}, {"Front", NormalId::Front}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(descriptor.items()[i].name, c.name);
    EXPECT_EQ(descriptor.items()[i].value, static_cast<int>(i));
    const EnumItem* byName = descriptor.itemByName(c.name);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->value, static_cast<int>(c.value));
    const EnumItem* byValue = descriptor.itemByValue(static_cast<int>(c.value));
    ASSERT_NE(byValue, nullptr);
    EXPECT_STREQ(byValue->name, c.name);
  }
  // Names are matched exactly.
  EXPECT_EQ(descriptor.itemByName("right"), nullptr);
  EXPECT_EQ(descriptor.itemByName("Righ"), nullptr);
  EXPECT_EQ(descriptor.itemByName(""), nullptr);
  EXPECT_EQ(descriptor.itemByValue(6), nullptr);
  EXPECT_EQ(descriptor.itemByValue(-1), nullptr);
}

TEST(EnumDescriptor, VariantValueOperations) {
  NormalId source = NormalId::Bottom, destination = NormalId::Right;
  EnumDesc<NormalId>::copyValue(&destination, &source);
  EXPECT_EQ(destination, NormalId::Bottom);
  EnumDesc<NormalId>::destroyValue(&destination);
  EXPECT_EQ(destination, NormalId::Bottom);
}

TEST(EnumDescriptor, DescriptorsEnterTheListAndLeaveItOnDestruction) {
  EXPECT_EQ(EnumDescriptor::find("NormalId"), nullptr);
  auto first = std::make_unique<EnumDesc<NormalId>>();
  EXPECT_TRUE(listed(first.get()));
  EXPECT_EQ(EnumDescriptor::find("NormalId"), first.get());
  EXPECT_EQ(EnumDescriptor::find("normalid"), nullptr);

  // A second descriptor of the same name is listed after the first, and
  // lookups by name keep finding the first until it is gone.
  auto second = std::make_unique<EnumDesc<NormalId>>();
  EXPECT_TRUE(listed(second.get()));
  EXPECT_EQ(EnumDescriptor::find("NormalId"), first.get());
  first.reset();
  EXPECT_EQ(EnumDescriptor::find("NormalId"), second.get());
  const EnumDescriptor* gone = second.get();
  second.reset();
  EXPECT_FALSE(listed(gone));
  EXPECT_EQ(EnumDescriptor::find("NormalId"), nullptr);
}

}  // namespace
}  // namespace ZVT::Reflection
