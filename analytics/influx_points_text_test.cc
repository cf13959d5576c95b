/*
 * Checks that sampling rates are compared with one draw kept for the process, and that list lookup
 * and text escaping cope with separators, empty input and control bytes.
 */
#include "analytics/influx_points_text.h"

#include <gtest/gtest.h>

namespace ZVT::Analytics::InfluxDb {
namespace {

TEST(InfluxSampling, OneDrawDecidesEveryRate) {
  const int32_t value = getSampleValue();
  ASSERT_GE(value, 0);
  ASSERT_LT(value, 10000);
  struct Case {
    int32_t rate;
    bool in;
  };
  // The last two rows sit on either side of the boundary: a draw of 4200 is out at rate 4200 and
  // in at 4201. The highest draw, 9999, gives 10000, the same rate as the row before them.
  const Case cases[] = {
      {-1, false}, {0, false}, {10000, true}, {value, false}, {value + 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSampledIn(c.rate), c.in) << c.rate;
    EXPECT_EQ(isSampledIn(c.rate), c.in) << "kept for the process: " << c.rate;
  }
  EXPECT_EQ(getSampleValue(), value);
}

TEST(InfluxText, ListsEscapesAndCommas) {
  struct ListCase {
    const char* name;
    const char* list;
    bool listed;
  };
  // Entries must match whole, so "5" is not found in "15", while an empty list accepts both names
  // tried here, even the empty one.
  const ListCase lists[] = {
      {"5", "1;5;7", true}, {"7", "1;5;7", true}, {"5", "15", false}, {"1;5", "1;5;7", false},
      {"any", "", true},    {"", "1;2", false},   {"5", "5;", true},  {"", "", true},
  };
  for (const ListCase& c : lists)
    EXPECT_EQ(isListed(c.name, c.list), c.listed) << c.name << " in " << c.list;

  struct EscapeCase {
    std::string in;
    std::string out;
  };
  const EscapeCase escapes[] = {
      {"a b,c=d", "a\\ b\\,c\\=d"},
      {"plain", "plain"},
      // A line break or other control byte can never end the line.
      {"x\ny\tz\r", "x\\ y\\ z\\ "},
      {std::string("n\0l\x7f", 4), "n\\ l\\ "},
      {"a\\b", "a\\b"},
      // At the end it would escape the comma or space after the value.
      {"\\", "_"},
      {"x\\", "x_"},
  };
  for (const EscapeCase& c : escapes) EXPECT_EQ(escapeLineProtocol(c.in), c.out) << c.in;

  EXPECT_EQ(replaceCommas("a,b,,c"), "a_b__c");
  EXPECT_EQ(replaceCommas(""), "");
}

}  // namespace
}  // namespace ZVT::Analytics::InfluxDb
