/*
 * Checks that the annotation readers find an entry by its exact key and turn its text into a
 * number by strtoll's rules. The readers look in one process-wide record, so each test sets its
 * entries through a scoped object.
 */
#include "crashhandler/handler/handler_annotations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "crashhandler/handler/upload_test_util.h"

namespace crashpad {
namespace {

// "Form" is a prefix of "Format", so a lookup that compared only the shorter length could return
// the wrong entry.
TEST(HandlerAnnotationsTest, StringReaderMatchesWholeKeysOnly) {
  const std::string long_key(255, 'k');
  test::ScopedHandlerAnnotations scoped(
      {{"Format", "minidump"}, {"Form", "short"}, {long_key, "longest"}});
  EXPECT_EQ(HandlerAnnotationString("Format"), "minidump");
  EXPECT_EQ(HandlerAnnotationString("Form"), "short");
  EXPECT_EQ(HandlerAnnotationString("For"), "");
  EXPECT_EQ(HandlerAnnotationString("Formats"), "");
  EXPECT_EQ(HandlerAnnotationString("format"), "");
  EXPECT_EQ(HandlerAnnotationString(""), "");
  EXPECT_EQ(HandlerAnnotationString(long_key), "longest");
  // 256 bytes can never be a stored key, even though its first 255 are.
  EXPECT_EQ(HandlerAnnotationString(long_key + "k"), "");
  // The length check returns no value before any parsing, so the default 7 comes back, not 0.
  EXPECT_EQ(HandlerAnnotationInteger(long_key + "k", 7), 7);
}

TEST(HandlerAnnotationsTest, IntegerReaderTakesTheReadablePrefix) {
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-40", -40},
      {"+7", 7},
      {"  15", 15},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775809", std::numeric_limits<int64_t>::min()},
      {"123456789012345678901234567890", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseAnnotationInteger(c.text), c.expected) << c.text;
    // An entry with empty text still counts as present, so it reads as 0 and not as the default
    // 99.
    test::ScopedHandlerAnnotations scoped({{"UploadAttachmentKiloByteLimit", c.text}});
    EXPECT_EQ(HandlerAnnotationInteger("UploadAttachmentKiloByteLimit", 99), c.expected) << c.text;
  }
  // Relies on the loop's last scoped entry being gone by now.
  EXPECT_EQ(HandlerAnnotationInteger("UploadAttachmentKiloByteLimit", 99), 99);
}

}  // namespace
}  // namespace crashpad
