/*
 * Checks the record both through its accessors and through the raw layout that a handler would
 * read. The tests share the one record of the process, so the fixture empties the annotations
 * around each of them. They cover the header, cutting at the array limits, full tables, reuse of a
 * cleared entry, and the option bytes.
 */
#include "crashreport/crashpad_info.h"

#include <gtest/gtest.h>

#include <cstring>

namespace crashpad {
namespace {

class CrashpadInfoTest : public ::testing::Test {
 protected:
  // Only annotations are cleared here. Options survive from one test to the next, so a test that
  // changes them has to put them back itself.
  void SetUp() override {
    info_->clearSimpleAnnotations();
    info_->clearAnnotations();
  }
  void TearDown() override { SetUp(); }
  CrashpadInfo* info_ = CrashpadInfo::instance();
};

TEST_F(CrashpadInfoTest, RecordHeaderIsSetForTheHandler) {
  const CrashpadInfoLayout* layout = info_->layout();
  // A second call must give the same address, since that address identifies the record to the
  // handler.
  EXPECT_EQ(layout, CrashpadInfo::instance()->layout());
  EXPECT_EQ(layout->magic, kCrashpadInfoLayoutMagic);
  EXPECT_EQ(layout->version, kCrashpadInfoLayoutVersion);
  EXPECT_EQ(layout->size, sizeof(CrashpadInfoLayout));
}

TEST_F(CrashpadInfoTest, SimpleAnnotationsReplaceCutAndDrop) {
  EXPECT_TRUE(info_->setSimpleAnnotation("Format", "minidump"));
  EXPECT_TRUE(info_->setSimpleAnnotation("Format", "x"));
  EXPECT_EQ(info_->simpleAnnotation("Format"), "x");
  EXPECT_FALSE(info_->setSimpleAnnotation("", "ignored"));
  EXPECT_EQ(info_->simpleAnnotation(""), std::nullopt);
  EXPECT_EQ(info_->simpleAnnotation("absent"), std::nullopt);

  // Keys and values of more than 255 bytes are cut; the cut key finds the
  // same entry.
  std::string longKey(300, 'k'), longValue(300, 'v');
  EXPECT_TRUE(info_->setSimpleAnnotation(longKey, longValue));
  EXPECT_EQ(info_->simpleAnnotation(longKey), std::string(255, 'v'));
  EXPECT_EQ(info_->simpleAnnotation(std::string(255, 'k')), std::string(255, 'v'));
  // A shorter value leaves no bytes of the longer one behind.
  EXPECT_TRUE(info_->setSimpleAnnotation(longKey, "short"));
  const auto& entries = info_->layout()->simpleAnnotations;
  bool found = false;
  for (const auto& entry : entries) {
    // The raw key reads as 255 characters because the 256th byte is its terminator.
    if (std::string(entry.key) != std::string(255, 'k')) continue;
    found = true;
    // "short" takes bytes 0 to 4, so from index 5 on everything must be zero, including what the
    // 255 v's filled before.
    for (size_t i = 5; i < sizeof(entry.value); ++i) ASSERT_EQ(entry.value[i], 0);
  }
  EXPECT_TRUE(found);

  // 128 entries in all: the 129th key is dropped, a present key still
  // changes, and a cleared entry is taken again.
  info_->clearSimpleAnnotations();
  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(info_->setSimpleAnnotation("key" + std::to_string(i), std::to_string(i)));
  EXPECT_FALSE(info_->setSimpleAnnotation("one-too-many", "v"));
  // Replacing needs no unused entry, so it succeeds in a full table and the size stays 128.
  EXPECT_TRUE(info_->setSimpleAnnotation("key7", "seven"));
  EXPECT_EQ(info_->simpleAnnotations().size(), 128u);
  EXPECT_TRUE(info_->clearSimpleAnnotation("key3"));
  EXPECT_FALSE(info_->clearSimpleAnnotation("key3"));
  EXPECT_TRUE(info_->setSimpleAnnotation("late", "v"));
  // The table was empty when the keys were added in order, so key3 sat at index 3. That is the
  // only hole, and the new key must land there.
  EXPECT_EQ(std::string(info_->layout()->simpleAnnotations[3].key), "late");
  EXPECT_EQ(info_->simpleAnnotations().at("key7"), "seven");
}

TEST_F(CrashpadInfoTest, AnnotationListAndObjects) {
  EXPECT_TRUE(info_->addAnnotationText("first"));
  EXPECT_TRUE(info_->addAnnotationText(std::string(400, 't')));
  EXPECT_EQ(info_->annotationTexts(), (std::vector<std::string>{"first", std::string(255, 't')}));
  // Two texts are already stored, so 62 more bring the list to its capacity of 64.
  for (size_t i = 2; i < kAnnotationListCapacity; ++i) ASSERT_TRUE(info_->addAnnotationText("x"));
  EXPECT_FALSE(info_->addAnnotationText("full"));
  EXPECT_EQ(info_->layout()->annotationListCount, kAnnotationListCapacity);

  // The explicit length keeps the zero byte inside the string; built from the literal alone it
  // would end after "a".
  std::string binary("a\0b", 3);
  EXPECT_TRUE(info_->addAnnotationObject("RolloutFlagsInControl", kAnnotationTypeString, binary));
  // Type 7 has no constant in the layout and must come back unchanged, while the 5,000-byte value
  // is cut to 4,096.
  EXPECT_TRUE(info_->addAnnotationObject("big", 7, std::string(5000, 'z')));
  EXPECT_FALSE(info_->addAnnotationObject("", kAnnotationTypeString, "v"));
  EXPECT_FALSE(info_->addAnnotationObject("invalid", kAnnotationTypeInvalid, "v"));
  auto objects = info_->annotationObjects();
  // The two refused additions must not have moved the count.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].name, "RolloutFlagsInControl");
  EXPECT_EQ(objects[0].type, kAnnotationTypeString);
  EXPECT_EQ(objects[0].value, binary);
  EXPECT_EQ(objects[1].type, 7);
  EXPECT_EQ(objects[1].value.size(), kAnnotationObjectValueSize);
  EXPECT_EQ(info_->layout()->annotationObjects[0].valueSize, 3u);

  // Clearing resets both counts, which is what makes both readers return nothing.
  info_->clearAnnotations();
  EXPECT_TRUE(info_->annotationTexts().empty());
  EXPECT_TRUE(info_->annotationObjects().empty());
}

TEST_F(CrashpadInfoTest, OptionsAreStoredInTheRecord) {
  info_->setHandlerBehavior(CrashpadHandlerBehavior::kDisabled);
  info_->setSystemCrashForwarding(CrashpadSystemCrashForwarding::kDisabled);
  EXPECT_EQ(info_->layout()->handlerBehavior, CrashpadHandlerBehavior::kDisabled);
  // Compared as a number because the numeric values are fixed, so renumbering the enum would fail
  // here.
  EXPECT_EQ(static_cast<int>(info_->layout()->systemCrashForwarding), 2);
  // The defaults are restored because the fixture does not reset options on the shared record.
  info_->setHandlerBehavior(CrashpadHandlerBehavior::kDefault);
  info_->setSystemCrashForwarding(CrashpadSystemCrashForwarding::kDefault);
  EXPECT_EQ(info_->systemCrashForwarding(), CrashpadSystemCrashForwarding::kDefault);
  EXPECT_EQ(info_->handlerBehavior(), CrashpadHandlerBehavior::kDefault);
}

}  // namespace
}  // namespace crashpad
