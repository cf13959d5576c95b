/*
 * Tests the field checks mostly through FieldsContainer, so that flag state, logged reasons and
 * the stored or dropped result are seen together. Tests that need active checks mark the flags as
 * loaded and then switch single flags on through ScopedFlag, while LogCapture collects the
 * messages. The key pattern and the UTF-8 check are also called directly, the latter on chosen
 * byte strings and against a Python child process, so python3 must be on the path.
 */
#include "telemetry/field_validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/tasks/thread.h"
#include "telemetry/fields_container.h"

// Only the on/off flags are declared here. The numeric limits are left at their defaults, which is
// why the cases below are built around 128 and 256 bytes.
ZVT_DECLARE_DFFLAG(TelemetryValidateFields)
ZVT_DECLARE_DFFLAG(TelemetryDropInvalidFields)
ZVT_DECLARE_DFFLAG(TelemetryPreventEmptyFields)
ZVT_DECLARE_DFFLAG(TelemetryPreventInvalidKeyStrings)
ZVT_DECLARE_DFFLAG(TelemetryPreventLongKeys)
ZVT_DECLARE_DFFLAG(TelemetryPreventInvalidValueStrings)
ZVT_DECLARE_DFFLAG(TelemetryPreventLongValues)
ZVT_DECLARE_DFFLAG(TelemetryPreventNaNAndInf)

namespace ZVT::Telemetry {
namespace {

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;

const std::string kPrefix = "[FLog::ZorvatTelemetry] ";

// An empty key, a NaN and a 10000-byte value would each break a rule if its flag were on. They
// have different types and so land in different lists, each of which must hold one entry.
TEST(FieldValidation, WithDefaultFlagsEveryFieldIsStored) {
  FieldsContainer fields;
  fields.addField("", int64_t{1});
  fields.addField("nan", std::nan(""));
  fields.addField("long", std::string_view(std::string(10000, 'x')));
  EXPECT_EQ(fields.getInt64Fields().size(), 1u);
  EXPECT_EQ(fields.getDoubleFields().size(), 1u);
  EXPECT_EQ(fields.getStringFields().size(), 1u);
}

// Every combination case: which flags are on, what is added, what is logged
// (in order), and whether it is stored.
TEST(FieldValidation, FlagCombinationsLogTheirMessagesAndDropOnlyWhenAsked) {
  Flag::setFlagsLoaded();
  ScopedChannel verbose(FLog::ZorvatTelemetry, 6, 6);
  struct Case {
    const char* what;
    std::vector<FFlag::Value*> flags;
    std::function<void(FieldsContainer&)> add;
    // Written without the channel prefix, which is put in front when the lines are compared.
    std::vector<std::string> lines;
    bool stored;
  };
  const std::string key200(200, 'k');
  // Turns literals into string_view before the call, so these cases reach the string_view overload
  // and not the const char* one.
  const auto text = [](FieldsContainer& f, std::string_view k, std::string_view v) {
    f.addField(k, v);
  };
  // A dropped field logs its reasons first and then a dropping line of the form name:value, so an
  // empty key with the value true ends in ":true". Cases without TelemetryDropInvalidFields log
  // the reason alone and keep the field. In the map case the empty map name fails, the key "k"
  // passes, and the bad byte in the value adds no line because the value check is not reached.
  const std::vector<Case> cases = {
      {"long key kept without dropping",
       {&DFFlag::TelemetryValidateFields, &DFFlag::TelemetryPreventLongKeys},
       [&](FieldsContainer& f) { f.addField(key200, int64_t{1}); },
       {"Invalid telemetry field: key '" + key200 + "' exceeds max length of 128"},
       true},
      {"empty key dropped",
       {&DFFlag::TelemetryValidateFields, &DFFlag::TelemetryDropInvalidFields,
        &DFFlag::TelemetryPreventEmptyFields, &DFFlag::TelemetryPreventLongKeys},
       [](FieldsContainer& f) { f.addField("", true); },
       {"Invalid telemetry field: empty key", "Dropping invalid field: :true"},
       false},
      {"128-byte key passes",
       {&DFFlag::TelemetryValidateFields, &DFFlag::TelemetryDropInvalidFields,
        &DFFlag::TelemetryPreventLongKeys},
       [](FieldsContainer& f) { f.addField(std::string(128, 'a'), uint64_t{1}); },
       {},
       true},
      {"129-byte key fails",
       {&DFFlag::TelemetryValidateFields, &DFFlag::TelemetryDropInvalidFields,
        &DFFlag::TelemetryPreventLongKeys},
       [](FieldsContainer& f) { f.addField(std::string(129, 'a'), uint64_t{1}); },
       {"Invalid telemetry field: key '" + std::string(129, 'a') + "' exceeds max length of 128",
        "Dropping invalid field: " + std::string(129, 'a') + ":1"},
       false},
      {"empty value",
       {&DFFlag::TelemetryValidateFields, &DFFlag::TelemetryDropInvalidFields,
        &DFFlag::TelemetryPreventEmptyFields},
       [&](FieldsContainer& f) { text(f, "k", ""); },
       {"Invalid telemetry field: empty value for key 'k'", "Dropping invalid field: k:"},
       false},
      {"bad UTF-8",
       {&DFFlag::TelemetryValidateFields, &DFFlag::TelemetryDropInvalidFields,
        &DFFlag::TelemetryPreventInvalidValueStrings},
       [&](FieldsContainer& f) { text(f, "k", "a\xC3"); },
       {"Invalid telemetry field: value 'a\xC3' contains invalid UTF-8 for key 'k'",
        "Dropping invalid field: k:a\xC3"},
       false},
      {"long value",
       {&DFFlag::TelemetryValidateFields, &DFFlag::TelemetryDropInvalidFields,
        &DFFlag::TelemetryPreventLongValues},
       [&](FieldsContainer& f) { text(f, "k", std::string(257, 'v')); },
       {"Invalid telemetry field: value exceeding max length of 256 for key 'k' and value '" +
            std::string(257, 'v') + "', length 257",
        "Dropping invalid field: k:" + std::string(257, 'v')},
       false},
      {"NaN",
       {&DFFlag::TelemetryValidateFields, &DFFlag::TelemetryDropInvalidFields,
        &DFFlag::TelemetryPreventNaNAndInf},
       [](FieldsContainer& f) { f.addField("d", std::nan("")); },
       {"Invalid telemetry field: double value is NaN for key d", "Dropping invalid field: d:nan"},
       false},
      {"negative infinity",
       {&DFFlag::TelemetryValidateFields, &DFFlag::TelemetryPreventNaNAndInf},
       [](FieldsContainer& f) { f.addField("d", -INFINITY); },
       {"Invalid telemetry field: double value is Inf for key d"},
       true},
      {"invalid map name: the value is not checked",
       {&DFFlag::TelemetryValidateFields, &DFFlag::TelemetryDropInvalidFields,
        &DFFlag::TelemetryPreventEmptyFields, &DFFlag::TelemetryPreventInvalidValueStrings},
       [](FieldsContainer& f) { f.addMapField("", "k", std::string_view("\xFF")); },
       {"Invalid telemetry field: empty key", "Dropping invalid map field: /k:\xFF"},
       false},
      {"key with a tab",
       {&DFFlag::TelemetryValidateFields, &DFFlag::TelemetryDropInvalidFields,
        &DFFlag::TelemetryPreventInvalidKeyStrings},
       [](FieldsContainer& f) { f.addField("a\tb", int64_t{1}); },
       {"Invalid telemetry field: key 'a\tb' contains invalid characters",
        "Dropping invalid field: a\tb:1"},
       false},
      {"key with spaces",
       {&DFFlag::TelemetryValidateFields, &DFFlag::TelemetryDropInvalidFields,
        &DFFlag::TelemetryPreventInvalidKeyStrings},
       [](FieldsContainer& f) { f.addField("a b", int64_t{1}); },
       {},
       true},
  };
  for (const Case& c : cases) {
    // The flags are held for one iteration only. Later cases depend on their release: the negative
    // infinity case expects its field to be kept, which fails if dropping is still on from the
    // case before. Pointers let the vector grow without moving the ScopedFlag objects.
    std::vector<std::unique_ptr<ScopedFlag>> on;
    for (FFlag::Value* flag : c.flags) on.push_back(std::make_unique<ScopedFlag>(*flag, true));
    // Must exist before the field is added, since the checks log from inside the add call.
    LogCapture capture;
    FieldsContainer fields;
    c.add(fields);
    // Each case adds one field, so the sum is 0 or 1 whichever list received it. The string map is
    // the only map counted because the single map case adds text; a case with another map type
    // needs its container added here.
    const size_t stored = fields.getInt64Fields().size() + fields.getUInt64Fields().size() +
                          fields.getDoubleFields().size() + fields.getStringFields().size() +
                          fields.getBoolFields().size() + fields.getStringMapFields().size();
    EXPECT_EQ(stored, c.stored ? 1u : 0u) << c.what;
    std::vector<std::string> lines;
    for (const std::string& line : capture.all())
      if (line.find(kPrefix) != std::string::npos) lines.push_back(line);
    // Fatal on mismatch, because the loop below uses one index for both lists. It also catches
    // extra messages, such as a second reason that a case did not expect.
    ASSERT_EQ(lines.size(), c.lines.size()) << c.what;
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find(kPrefix + c.lines[i]), std::string::npos)
          << c.what << ": " << lines[i];
  }
}

// The range runs from space (0x20) to tilde (0x7E), so tab, 0x7F and bytes from 0x80 up fail. The
// star lets the empty key match: emptiness is left to TelemetryPreventEmptyFields.
TEST(FieldValidation, DefaultKeyPatternIsPrintableAscii) {
  const KeyPattern* pattern = getKeyPattern();
  ASSERT_NE(pattern, nullptr);
  EXPECT_TRUE(matchesKeyPattern(*pattern, ""));
  EXPECT_TRUE(matchesKeyPattern(*pattern, "a key ~"));
  for (const char* bad : {"a\tb", "\x7F", "\x80", "caf\xC3\xA9"})
    EXPECT_FALSE(matchesKeyPattern(*pattern, bad)) << bad;
}

// A key far longer than any sane one, on a routine stack of 64 KiB: the
// engine keeps its state off the stack and answers.
TEST(FieldValidation, AHundredKilobyteKeyIsCheckedOnASmallRoutineStack) {
  Flag::setFlagsLoaded();
  ScopedFlag validate(DFFlag::TelemetryValidateFields, true);
  ScopedFlag characters(DFFlag::TelemetryPreventInvalidKeyStrings, true);
  ScopedFlag drop(DFFlag::TelemetryDropInvalidFields, true);
  // Starts at -1 so that a routine that never ran cannot be taken for one that stored nothing.
  std::atomic<int> stored{-1};
  TVQ::Thread thread(
      "KeyCheck",
      [&] {
        FieldsContainer fields;
        // The length flag is not switched on here, so the 102400 bytes are judged by the pattern
        // alone.
        fields.addField(std::string(100 * 1024, 'k'), int64_t{1});
        std::string bad(100 * 1024, 'k');
        // With the tab in the last byte, the engine has to get through the whole key before it can
        // fail.
        bad.back() = '\t';
        fields.addField(bad, int64_t{2});
        stored = static_cast<int>(fields.getInt64Fields().size());
      },
      65536);
  // The routine holds references to this test's locals, so it has to finish before they are read
  // or go out of scope.
  thread.join();
  // One field means that the clean key was kept and the key ending in a tab was dropped.
  EXPECT_EQ(stored.load(), 1);
}

TEST(FieldValidation, Utf8ByteCases) {
  struct Case {
    const char* bytes;
    bool ok;
  };
  // Several cases sit on either side of a limit: F4 8F BF BF is U+10FFFF, the last code point,
  // while F4 90 80 80 would be U+110000. E0 A0 80 is U+0800, the first that needs three bytes,
  // while E0 9F BF is an overlong form of U+07FF. The bytes pass through a C string, so a case
  // with a zero byte inside would be cut there.
  for (const Case& c :
       {Case{"\xC3\xA9", true}, Case{"\xC3", false}, Case{"\xC0\x80", false},
        Case{"\xED\xA0\x80", false}, Case{"\xF4\x90\x80\x80", false},
        Case{"\xF4\x8F\xBF\xBF", true}, Case{"\xE0\xA0\x80", true}, Case{"\xE0\x9F\xBF", false},
        Case{"\xF0\x90\x80\x80", true}, Case{"abcdefghijklmnop\xE2\x82\xAC", true}, Case{"", true}})
    EXPECT_EQ(isWellFormedUtf8(c.bytes), c.ok) << ::testing::PrintToString(std::string(c.bytes));
}

// The state machine against python3's strict decoder on many short byte
// strings drawn towards the interesting lead and continuation bytes.
TEST(FieldValidation, Utf8AgreesWithPythonsStrictDecoder) {
  // The fixed seed gives the same byte strings on each run, so a disagreement can be reproduced.
  std::mt19937 random(20240611);
  const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> cases;
  for (int n = 0; n < 4000; ++n) {
    // Lengths run from 0 to 8, which leaves room for two four-byte sequences and for sequences cut
    // off at the end.
    std::string s(random() % 9, '\0');
    for (char& c : s)
      c = static_cast<char>(random() % 2 ? interesting[random() % sizeof interesting]
                                         : random() % 256);
    cases.push_back(s);
  }
  // mkstemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/utf8casesXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* out = fdopen(fd, "w");
  // Hex keeps one case per line even when its bytes include a newline or a zero. An empty case
  // becomes a blank line, which Python decodes back to empty bytes.
  for (const std::string& s : cases) {
    for (const char c : s) std::fprintf(out, "%02x", static_cast<unsigned char>(c));
    std::fputc('\n', out);
  }
  // Closing flushes the buffered lines and must come before Python opens the file.
  std::fclose(out);
  const std::string command =
      std::string(
          "python3 -c \"import sys\nfor l in open(sys.argv[1]):\n b=bytes.fromhex("
          "l.strip())\n try:\n  b.decode('utf-8','strict'); print(1)\n except "
          "UnicodeDecodeError: print(0)\" ") +
      path;
  FILE* in = popen(command.c_str(), "r");
  ASSERT_NE(in, nullptr);
  size_t index = 0;
  size_t disagreements = 0;
  char line[8];
  // Python answers one line per case, in file order, so index pairs each answer with its string.
  // The bound protects cases if more lines arrive than expected.
  while (std::fgets(line, sizeof line, in) != nullptr && index < cases.size()) {
    const bool python = line[0] == '1';
    if (python != isWellFormedUtf8(cases[index])) {
      ++disagreements;
      ADD_FAILURE() << "disagree on " << ::testing::PrintToString(cases[index]);
    }
    ++index;
  }
  EXPECT_EQ(pclose(in), 0);
  std::remove(path);
  // Without this count, a child that stopped early or printed nothing would leave zero
  // disagreements and look like a success.
  EXPECT_EQ(index, cases.size());
  EXPECT_EQ(disagreements, 0u);
}

}  // namespace
}  // namespace ZVT::Telemetry
