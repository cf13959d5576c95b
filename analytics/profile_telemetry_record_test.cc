#include "analytics/profile_telemetry_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/data/bump_arena.h"

namespace ZVT::Profiler {
namespace {

TEST(ProfileTelemetryRecord, KeepsEachListInOrderWithNamesCopiedOntoItsArena) {
  auto region = std::make_unique<char[]>(64 * 1024);
  TVQ::BumpArena arena(TVQ::Arena::getDefaultArena(), region.get(), region.get() + 64 * 1024);
  {
    ProfileTelemetryRecord record(&arena);
    EXPECT_EQ(record.arena(), &arena);
    {
      // The writers build names in buffers of their own and reuse them.
      std::string name = "memory/render/meshes";
      record.appendUnsigned(name, 10);
      name = "memory/sound";
      record.appendUnsigned(name, 5);
      name = "memory/render/meshes";
      record.appendUnsigned(name, 11);
      name = "numseconds";
      record.appendDouble(name, 2.5);
      name = "memory/pressure";
      record.appendSigned(name, -1);
      std::string value = "off";
      name = "memory/pressure/name";
      record.appendText(name, value);
      name.assign(50000, 'x');  // more than the region has left after a chunk
      record.appendUnsigned(name, 7);
    }
    ASSERT_EQ(record.unsignedValues().size(), 4u);
    EXPECT_EQ(record.unsignedValues()[0].name, "memory/render/meshes");
    EXPECT_EQ(record.unsignedValues()[0].value, 10u);
    EXPECT_EQ(record.unsignedValues()[1].name, "memory/sound");
    EXPECT_EQ(record.unsignedValues()[2].value, 11u);
    EXPECT_EQ(record.unsignedValues()[3].name, std::string(50000, 'x'));
    EXPECT_TRUE(arena.contains(record.unsignedValues()[0].name.data()));
    EXPECT_TRUE(arena.contains(record.texts()[0].value.data()));
    // A name too long for a chunk gets one of its own from the parent.
    EXPECT_FALSE(arena.contains(record.unsignedValues()[3].name.data()));

    EXPECT_EQ(record.findUnsigned("memory/render/meshes"), 11u);  // the last one
    EXPECT_EQ(record.findUnsigned("memory/total"), std::nullopt);
    EXPECT_EQ(record.findDouble("numseconds"), 2.5);
    EXPECT_EQ(record.findSigned("memory/pressure"), -1);
    EXPECT_EQ(record.findText("memory/pressure/name"), "off");
    // The lists are apart: a name of one list is not found in another.
    EXPECT_EQ(record.findSigned("numseconds"), std::nullopt);
    EXPECT_EQ(record.findDouble("memory/sound"), std::nullopt);
    // An empty text costs nothing on the arena and reads back empty.
    const char* before = arena.cursor();
    record.appendText("", "");
    EXPECT_EQ(arena.cursor(), before);
    EXPECT_EQ(record.findText(""), "");
  }
  // The record gave its parent chunk back (the sanitizer's leak check would
  // name it otherwise) and left the region's cursor where it was.
  EXPECT_GT(arena.cursor(), arena.regionBegin());
}

}  // namespace
}  // namespace ZVT::Profiler
