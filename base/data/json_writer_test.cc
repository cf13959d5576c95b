// Tests of the JSON writers.
#include "base/data/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/data/bump_arena.h"
#include "base/data/json_document.h"
#include "base/data/json_test_util.h"
#include "base/data/null_arena.h"
#include "base/flags/fast_flags.h"

// Makes the length limit flag visible here, so that tests can read its default and lower it for a
// while.
ZVT_DECLARE_DFINT(WriterInputCheckLength)

namespace ZVT::json {
namespace {

using ZVT::testing::TrackingArena;
using Type = Writer::Type;

// Runs `f` and returns the text of the std::runtime_error it raises. An exception of another type
// passes through and fails the test, while a call that raises nothing yields a marker that matches
// none of the expected messages.
template <typename F>
std::string runtimeErrorOf(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    // The text is copied into the returned string, because e.what() lives no longer than the
    // exception.
    return e.what();
  }
  return "(no exception)";
}

double nan() { return std::numeric_limits<double>::quiet_NaN(); }
double inf() { return std::numeric_limits<double>::infinity(); }

// Restores the string length limit at scope exit.
class LengthLimit {
 public:
  // The old value is saved in the initializer list, before the body overwrites the flag. The flag
  // is shared by the whole process, so a limit left behind would reach later tests.
  explicit LengthLimit(int32_t limit) : saved_(DFInt::WriterInputCheckLength.value) {
    DFInt::WriterInputCheckLength.value = limit;
  }
  // Runs on an early return from a failed ASSERT too.
  ~LengthLimit() { DFInt::WriterInputCheckLength.value = saved_; }

 private:
  int32_t saved_;
};

TEST(JsonWriter, AFreshWriterIsEmpty) {
  Writer writer;
  EXPECT_STREQ(writer.getString(), "");
  EXPECT_EQ(writer.size(), 0u);
  EXPECT_EQ(writer.toString(), "");
  // Compares with the default limit, so it holds only while no other test leaves a changed value
  // behind.
  EXPECT_EQ(DFInt::WriterInputCheckLength.get(), 715827880);
}

// The end calls compare the depth before lowering it: at 0 the check raises, yet the depth is
// already -1. The inner writer is never reached, and from then on getString and toString refuse
// because the depth is not 0.
TEST(JsonWriter, UnderflowIsReportedAndLeavesTheWriterUnbalanced) {
  Writer writer;
  EXPECT_EQ(runtimeErrorOf([&] { writer.endObject(); }), "ZVT::json::Writer depth underflow");
  EXPECT_EQ(writer.getDepth(), -1);
  EXPECT_EQ(runtimeErrorOf([&] { writer.getString(); }),
            "ZVT::json::Writer stack is not balanced!");
  EXPECT_EQ(runtimeErrorOf([&] { writer.toString(); }), "ZVT::json::Writer stack is not balanced!");
  Writer open;
  open.startArray();
  EXPECT_EQ(runtimeErrorOf([&] { open.getString(); }), "ZVT::json::Writer stack is not balanced!");
  EXPECT_EQ(open.size(), 1u);  // size does not check the balance
  // The matching end brings the depth from 1 back to 0, so the next one underflows just as on a
  // fresh writer.
  open.endArray();
  EXPECT_EQ(runtimeErrorOf([&] { open.endArray(); }), "ZVT::json::Writer depth underflow");
}

// Keys and string values both go through string(); the position inside the object decides which
// one it is. The int64 value is -(2^53 + 1), which a double cannot hold, so a detour through
// double would change its last digit.
TEST(JsonWriter, CompactLayoutAndScalars) {
  Writer writer;
  writer.startObject()
      .string("s")
      .string("text")
      .string("i")
      .int32(-7)
      .string("l")
      .int64(-9007199254740993)
      .string("d")
      .number(2.5)
      .string("b")
      .boolean(true)
      .string("n")
      .null()
      .string("a")
      .startArray()
      .int32(1)
      .startObject()
      .endObject()
      .startArray()
      .endArray()
      .endArray()
      .endObject();
  EXPECT_EQ(writer.toString(),
            R"({"s":"text","i":-7,"l":-9007199254740993,"d":2.5,"b":true,"n":null,"a":[1,{},[]]})");
  // The terminating zero that getString supplies is not part of size().
  EXPECT_EQ(writer.size(), writer.toString().size());
}

// Only doubles skip the pretty prefix: 0.5 follows its colon without a space, and 1.5 follows '['
// without a line break, while the integers 3 and 2 get the usual space or new line. An empty
// object stays on one line.
TEST(JsonWriter, PrettyLayoutPutsDoublesRightAfterTheColon) {
  Writer writer(Type::kPretty);
  writer.startObject()
      .keyValue("name", "x")
      .keyValue("ratio", 0.5)
      .keyValue("count", 3)
      .string("list")
      .startArray()
      .number(1.5)
      .int32(2)
      .endArray()
      .string("empty")
      .startObject()
      .endObject()
      .endObject();
  EXPECT_EQ(writer.toString(),
            "{\n"
            "    \"name\": \"x\",\n"
            "    \"ratio\":0.5,\n"
            "    \"count\": 3,\n"
            "    \"list\": [1.5,\n"
            "        2\n"
            "    ],\n"
            "    \"empty\": {}\n"
            "}");
}

TEST(JsonWriter, StringEscaping) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001F")"},
      {"/slash", "\"/slash\""},
      {"\xc3\xa9\xe2\x82\xac\x7f", "\"\xc3\xa9\xe2\x82\xac\x7f\""},
  };
  for (const auto& c : cases) {
    Writer writer;
    writer.string(c.in);
    EXPECT_EQ(writer.toString(), c.out);
  }
}

// Decimal places cut digits off instead of rounding: 1.05 at one place leaves 1.0, which is
// written as 1, and 0.001 at two places leaves 0. A setting of -3 counts as 1, so 0.5 survives.
// The last two cases are the smallest and largest positive doubles.
TEST(JsonWriter, DoublesInShortestFormWithoutATrailingPointZero) {
  const struct {
    double value;
    int places;  // 0: default
    const char* out;
  } cases[] = {
      {1.0, 0, "1"},
      {0.5, 0, "0.5"},
      {100.0, 0, "100"},
      {-0.0, 0, "-0"},
      {2.5, 0, "2.5"},
      {1e21, 0, "1e21"},
      {0.1, 0, "0.1"},
      {1e-7, 0, "1e-7"},
      {-123.456, 0, "-123.456"},
      {0.123, 2, "0.12"},
      {0.001, 2, "0"},
      {1.05, 1, "1"},
      {0.5, -3, "0.5"},
      {5e-324, 0, "5e-324"},
      {1.7976931348623157e308, 0, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    // Both layouts must agree, because a lone number has no separator or indentation.
    for (Type type : {Type::kCompact, Type::kPretty}) {
      Writer writer(type);
      // Zero must not be passed on: it would count as one place and shorten values such as
      // -123.456.
      if (c.places != 0) writer.setMaxDecimalPlaces(c.places);
      writer.number(c.value);
      EXPECT_EQ(writer.toString(), c.out) << c.value << " places " << c.places;
    }
  }
}

// Traces the policy bits. The default is 4; quoting alone makes it 4 | 8 = 12, which still selects
// the lower-case names, unquoted. setNonFiniteNames replaces 4 with 2 and leaves the quote bit as
// it is, so names plus quoting give 2 | 8 = 10.
TEST(JsonWriter, NonFinitePolicies) {
  auto render = [](auto configure) {
    Writer writer;
    // The policy has to be set before the numbers are written, as it is applied while each one is
    // output.
    configure(writer);
    writer.startArray().number(nan()).number(inf()).number(-inf()).endArray();
    return writer.toString();
  };
  EXPECT_EQ(render([](Writer&) {}), "[nan,inf,-inf]");
  EXPECT_EQ(render([](Writer& w) { w.setQuoteNonFinite(); }), "[nan,inf,-inf]");
  EXPECT_EQ(render([](Writer& w) { w.setNonFiniteNames(); }), "[NaN,Infinity,-Infinity]");
  EXPECT_EQ(render([](Writer& w) { w.setNonFiniteNames().setQuoteNonFinite(); }),
            R"(["NaN","Infinity","-Infinity"])");
  Writer writer;
  writer.setNonFiniteNames().setQuoteNonFinite().number(nan());
  EXPECT_EQ(writer.toString(), "\"NaN\"");
  // Policies the facade never makes keep the output valid.
  Writer bare;
  // With no policy bit set, an infinity falls back to null.
  bare.getWriter()->setNonFinitePolicy(0);
  bare.number(inf());
  EXPECT_EQ(bare.toString(), "null");
}

// Covers the overloads and their type limits: 4000000000 does not fit an int32, and the u64 value
// is the largest uint64. The form with a pointer and a length takes only "abc" from "abcdef".
// Fixed notation keeps its trailing zeros (1.500, 2.0), unlike plain doubles, because the text is
// inserted as a raw number.
TEST(JsonWriter, KeyValueForms) {
  Document parsed(R"({"x":[1,"y"]})", 13);
  Writer writer;
  writer.startObject()
      .keyValue("s", std::string("str"))
      .keyValue("v", std::string_view("view"))
      .keyValue("p", "abcdef", 3)
      .keyValue("f", 0.25f)
      .keyValue("i", -5)
      .keyValue("u", 4000000000u)
      .keyValue("i64", int64_t{-5000000000})
      .keyValue("u64", std::numeric_limits<uint64_t>::max())
      .keyValue("b", false)
      .keyValue("doc", static_cast<const Value&>(parsed))
      .keyValue("missing", parsed["nope"])
      .keyValue("fixed", 1.5, 3)
      .keyValue("fixedf", 2.0f, 1)
      .keyValue("round", 2.675, 0)
      .endObject();
  EXPECT_EQ(writer.toString(),
            R"({"s":"str","v":"view","p":"abc","f":0.25,"i":-5,"u":4000000000,)"
            R"("i64":-5000000000,"u64":18446744073709551615,"b":false,"doc":{"x":[1,"y"]},)"
            R"("missing":null,"fixed":1.500,"fixedf":2.0,"round":3})");
}

// The inner output is copied in as raw text, so it must be complete, with a depth of 0.
TEST(JsonWriter, EmbeddingAnotherWriter) {
  Writer inner;
  inner.startArray().int32(1).int32(2).endArray();
  Writer outer;
  outer.startObject().keyValue("inner", inner).endObject();
  EXPECT_EQ(outer.toString(), R"({"inner":[1,2]})");

  Writer open;
  open.startObject();
  Writer target;
  target.startObject();
  // Only '{' has been written at this point, so the size is 1. The balance check precedes the key,
  // which keeps the target unchanged and usable after the error.
  const size_t before = target.size();
  EXPECT_EQ(runtimeErrorOf([&] { target.keyValue("x", open); }),
            "ZVT::json::Writer stack is not balanced!");
  EXPECT_EQ(target.size(), before);  // not even the key went out
}

// The limit is inclusive: with 8, a string of 8 bytes passes and one of 9 raises.
TEST(JsonWriter, StringLengthLimit) {
  LengthLimit limit(8);
  const std::string exact(8, 'a');
  const std::string over(9, 'a');
  Writer writer;
  writer.startArray().string(exact);
  EXPECT_EQ(runtimeErrorOf([&] { writer.string(over); }),
            "ZVT::json::Writer string length overflow: 9");
  // Calling the inner writer directly shows that the check sits there and not in the facade, and
  // that the zero-terminated and std::string forms share it.
  ZvtWriter* raw = writer.getWriter();
  EXPECT_EQ(runtimeErrorOf([&] { raw->String(over.c_str()); }),
            "ZVT::json::Writer string length overflow: 9");
  EXPECT_EQ(runtimeErrorOf([&] { raw->String(over); }),
            "ZVT::json::Writer string length overflow: 9");
  // A rejected string does not stop the writer from accepting the next one.
  EXPECT_TRUE(raw->String(exact));
  writer.endArray();
  Writer keys;
  keys.startObject();
  // The facade writes its keys through String; the call below it reaches the separate Key
  // operation.
  EXPECT_EQ(runtimeErrorOf([&] { keys.keyValue(over, 1); }),
            "ZVT::json::Writer string length overflow: 9");
  EXPECT_EQ(runtimeErrorOf([&] { keys.getWriter()->Key(over.data(), over.size()); }),
            "ZVT::json::Writer string length overflow: 9");
  // Raw values have no limit.
  Writer raw9;
  raw9.startArray();
  EXPECT_TRUE(raw9.getWriter()->RawValue(over.data(), over.size(), rapidjson::kStringType));
  raw9.endArray();
  EXPECT_EQ(raw9.toString(), "[aaaaaaaaa]");
}

// Writer rejects unknown types, whereas ArenaWriter treats all but pretty as compact. Each class
// also declares the other's constructor forms, which only raise an error pointing to the right
// one.
TEST(JsonWriter, TypesAndConstructorFamilies) {
  EXPECT_EQ(runtimeErrorOf([] { Writer w(static_cast<Type>(7)); }), "Unsupported Writer::Type.");
  EXPECT_EQ(runtimeErrorOf([] { Writer w(64, static_cast<Type>(2)); }),
            "Unsupported Writer::Type.");
  TrackingArena arena;
  EXPECT_EQ(runtimeErrorOf([&] { Writer w(&arena, Type::kCompact); }),
            "Use heap constructor for Writer");
  EXPECT_EQ(runtimeErrorOf([] { ArenaWriter w(Type::kPretty); }),
            "Use arena constructor for ArenaWriter");
  EXPECT_EQ(runtimeErrorOf([] { ArenaWriter w(256, Type::kCompact); }),
            "Use arena constructor for ArenaWriter");
  // The refused constructor took nothing from the arena.
  EXPECT_EQ(arena.liveBlocks(), 0u);

  ArenaWriter odd(&arena, static_cast<Type>(7));
  odd.startArray().int32(1).int32(2).endArray();
  EXPECT_EQ(odd.toString(), "[1,2]");
  ArenaWriter pretty(&arena, Type::kPretty);
  pretty.startArray().int32(1).endArray();
  EXPECT_EQ(pretty.toString(), "[\n    1\n]");
  // The capacity is only a starting size: four bytes must grow to hold this text.
  Writer small(4, Type::kCompact);
  small.string("grows past its first capacity");
  EXPECT_EQ(small.toString(), "\"grows past its first capacity\"");
}

// The bump arena hands out memory from the local region, with a tracking arena as its parent. Both
// the text and the writer object must lie inside the region.
TEST(JsonArenaWriter, EverythingLivesInTheArena) {
  alignas(16) char region[8192];
  TrackingArena parent;
  TVQ::BumpArena arena(&parent, region, region + sizeof(region));
  {
    ArenaWriter writer(&arena, Type::kCompact);
    writer.startObject().keyValue("k", "v").keyValue("n", 1.25).endObject();
    EXPECT_EQ(writer.toString(), R"({"k":"v","n":1.25})");
    EXPECT_TRUE(arena.contains(writer.getString()));
    EXPECT_TRUE(arena.contains(writer.getWriter()));
  }
  // Checked after the writer is gone, so construction, output and destruction all managed without
  // the parent.
  EXPECT_EQ(parent.allocations(), 0u);
}

TEST(JsonArenaWriter, GrownBuffersLeaveTheirOldBlocksInTheArena) {
  TrackingArena arena;
  {
    ArenaWriter writer(&arena, Type::kCompact);
    // Strings are added until the arena has served seven blocks: three for the allocator, buffer
    // and writer objects, four for successive buffer contents. The closing bracket must still fit
    // into the fourth, or the count below would be eight.
    writer.startArray();
    while (arena.allocations() < 3 + 4) writer.string(std::string(50, 'z'));
    writer.endArray();
    EXPECT_EQ(arena.liveBlocks(), 3u + 4u);
  }
  // The three objects went back; the four buffer blocks stay with the arena.
  EXPECT_EQ(arena.releases(), 3u);
  EXPECT_EQ(arena.liveBlocks(), 4u);
}

// Construction takes the allocator, then the buffer, then the writer. Refusing after `step` blocks
// fails exactly one of them: at step 2 the first two are already held and must be returned before
// the error leaves the constructor.
TEST(JsonArenaWriter, EachConstructionStepReportsItsFailureAndReturnsWhatItTook) {
  const char* messages[] = {"ArenaWriter: failed to allocate ArenaAllocator",
                            "ArenaWriter: failed to allocate string buffer",
                            "ArenaWriter: failed to allocate writer"};
  for (int step = 0; step < 3; ++step) {
    TrackingArena arena;
    arena.refuseAfter(step);
    EXPECT_EQ(runtimeErrorOf([&] { ArenaWriter w(&arena, Type::kPretty); }), messages[step]);
    EXPECT_EQ(arena.liveBlocks(), 0u) << step;
  }
  // An arena object that supplies no memory fails at the first step.
  TVQ::NullArena none(false);
  EXPECT_EQ(runtimeErrorOf([&] { ArenaWriter w(&none, Type::kCompact); }), messages[0]);

  // Destruction returns the three objects with their layouts; only the
  // buffer's contents stay (the arena allocator never frees).
  TrackingArena arena;
  {
    ArenaWriter writer(&arena, Type::kCompact);
    // The buffer has no storage until the first write, which brings the fourth block.
    EXPECT_EQ(arena.liveBlocks(), 3u);
    writer.int32(5);
    EXPECT_EQ(arena.liveBlocks(), 4u);
  }
  EXPECT_EQ(arena.liveBlocks(), 1u);
  EXPECT_EQ(arena.releases(), 3u);
}

// A move carries the depth along with the buffer and writer, so b can close the array that a
// opened. The source drops to depth 0, which is why its getString returns an empty string instead
// of raising.
TEST(JsonWriter, MovingLeavesTheSourceEmpty) {
  Writer a;
  a.startArray().int32(1);
  Writer b(std::move(a));
  EXPECT_STREQ(a.getString(), "");
  EXPECT_EQ(a.size(), 0u);
  b.endArray();
  EXPECT_EQ(b.toString(), "[1]");
  Writer c(Type::kPretty);
  // The target's pretty writer is replaced along with its buffer, so the compact text arrives
  // unchanged.
  c = std::move(b);
  EXPECT_EQ(c.toString(), "[1]");

  TrackingArena arena;
  ArenaWriter x(&arena, Type::kCompact);
  x.int32(9);
  ArenaWriter y(std::move(x));
  EXPECT_EQ(x.size(), 0u);
  EXPECT_EQ(y.toString(), "9");
  ArenaWriter z(&arena, Type::kPretty);
  z = std::move(y);
  EXPECT_EQ(z.toString(), "9");
}

// The integers sit at or beyond the 32-bit and 64-bit edges, such as 4294967295 and
// 18446744073709551615, so replay must keep each one exact and not pass it through a double.
TEST(JsonWriter, ReplaysParsedValuesInDocumentOrder) {
  const std::string text =
      R"({"a":null,"b":[true,false,"s",1,-1,4294967295,-4294967296,18446744073709551615,0.5],)"
      R"("c":{"d":{"e":[]}},"f":{}})";
  Document parsed(text.data(), text.size());
  ASSERT_TRUE(parsed.isValid());
  Writer writer;
  writer.value(parsed);
  EXPECT_EQ(writer.toString(), text);
  Writer missing;
  missing.value(parsed["none"]);
  EXPECT_EQ(missing.toString(), "null");
  Writer element;
  // Index 8 is the ninth element, 0.5; a value can be replayed from anywhere in the document.
  element.value(parsed["b"][8]);
  EXPECT_EQ(element.toString(), "0.5");
}

}  // namespace
}  // namespace ZVT::json
