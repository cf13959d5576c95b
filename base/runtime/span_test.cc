/*
 * Checks subspans and conversions against real containers, comparing data pointers so that a
 * copied element would show. The valid and the fatal cases meet at the boundary: on five elements,
 * offset 5 with count 0 passes and offset 5 with count 1 dies.
 */
#include "base/runtime/span.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace TVQ {
namespace {

TEST(TvqSpan, SubspanPointsIntoTheElementsAndViewsEveryContainer) {
  int values[] = {10, 11, 12, 13, 14};
  Span<int> all(values);
  EXPECT_EQ(all.size(), 5u);
  struct Case {
    size_t offset;
    size_t count;
  };
  // Offset 5 equals the size and gives an empty span at one past the last element.
  for (const Case& c : {Case{0, 5}, Case{2, 3}, Case{4, 1}, Case{5, 0}, Case{0, 0}}) {
    Span<int> part = all.subspan(c.offset, c.count);
    EXPECT_EQ(part.data(), values + c.offset) << c.offset << "," << c.count;
    EXPECT_EQ(part.size(), c.count) << c.offset << "," << c.count;
  }
  EXPECT_EQ(all.subspan(1).size(), 4u);
  all.subspan(1, 2)[0] = 99;
  EXPECT_EQ(values[1], 99) << "a view, not a copy";

  std::vector<std::string> texts = {"a", "b"};
  Span<const std::string> fromStd(texts);
  EXPECT_EQ(fromStd.data(), texts.data());
  Vector<std::string> arenaTexts({"c", "d", "e"});
  Span<std::string> fromArena(arenaTexts);
  Span<const std::string> readOnly = fromArena;
  EXPECT_EQ(readOnly.size(), 3u);
  EXPECT_EQ(readOnly.back(), "e");
}

TEST(TvqSpanDeathTest, SubspanChecksItsBoundsInOrder) {
  struct Case {
    size_t offset;
    size_t count;
    const char* message;
  };
  // The messages are regular expressions, hence the escaped parentheses. For {3, 3} both values
  // are within 5 on their own, but only 5 - 3 = 2 elements follow the offset.
  const Case cases[] = {
      {6, 0, "TVQ PANIC: Condition failed: this->size\\(\\) >= N"},
      {6, 9, "TVQ PANIC: Condition failed: this->size\\(\\) >= N"},  // the offset is checked first
      {1, 6, "TVQ PANIC: Condition failed: this->size\\(\\) >= M"},
      {3, 3, "TVQ PANIC: Condition failed: this->size\\(\\) - N >= M"},
      {5, 1, "TVQ PANIC: Condition failed: this->size\\(\\) - N >= M"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          int values[5] = {};
          Span<int>(values).subspan(c.offset, c.count);
        },
        c.message)
        << c.offset << "," << c.count;
  }
  // The one-argument form has just the offset check.
  EXPECT_DEATH(
      {
        int values[2] = {};
        Span<int>(values).subspan(3);
      },
      "TVQ PANIC: Condition failed: this->size\\(\\) >= N");
}

}  // namespace
}  // namespace TVQ
