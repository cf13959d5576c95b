/*
 * Checks how a report's annotations become upload text fields and how the collection URL's query
 * and the handler's annotation gates are computed. The form-parameter tests send a snapshot
 * through the minidump writer and reader before extracting parameters, so they cover what survives
 * serialization, and they check the log lines as well as the resulting map. The later tests pass
 * literal maps straight to the functions. Hooks and handler annotations are process-wide state, so
 * the tests install them through scoped helpers that remove them again before the next case.
 */
#include "crashhandler/handler/minidump_to_upload_parameters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "crashhandler/handler/upload_test_util.h"
#include "crashreport/crashpad_info_layout.h"
#include "crashreport/database_test_util.h"
#include "crashreport/process_snapshot_minidump.h"

namespace crashpad {
namespace {

// A fixture with every kind of client annotation, written as a minidump
// and read back as the upload thread does: process annotations, two
// modules with a shared key, annotation lists, string and other objects, a
// stale "guid" and a reserved key.
CrashUploadParameters parametersOfFixture(const test::FixtureSnapshot& snapshot) {
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  const std::optional<std::string> bytes = writer.Serialize();
  EXPECT_TRUE(bytes.has_value());
  ProcessSnapshotMinidump minidump;
  std::string error;
  EXPECT_TRUE(minidump.Initialize(*bytes, &error)) << error;
  return BreakpadHTTPFormParametersFromMinidump(&minidump);
}

TEST(FormParametersTest, FromAWrittenMinidump) {
  // The key "shared" occurs in the process and in both modules, while "m1" and "obj" each occur
  // twice across the modules' simple annotations and objects, so every precedence step has a
  // loser. The explicit length 4 keeps the NUL inside "o\0bj"; built from a plain literal, the
  // string would end after "o".
  test::FixtureSnapshot snapshot(
      {{"prod", "app"}, {"guid", "stale-guid"}, {"shared", "process"}},
      {test::ModuleWith({{"shared", "first module"}, {"upload_file_minidump", "x"}, {"m1", "1"}},
                        {"one", "two"},
                        {{"obj", kAnnotationTypeString, std::string("o\0bj", 4)},
                         {"binary", 0x8001, "ignored"},
                         {"m1", kAnnotationTypeString, "object value"}}),
       test::ModuleWith({{"shared", "second module"}, {"m2", "2"}}, {"three"},
                        {{"obj", kAnnotationTypeString, "later"}})});
  test::LogCapture log;
  const CrashUploadParameters parameters = parametersOfFixture(snapshot);
  // "upload_file_minidump" is still present here: extraction keeps keys that name file parts, and
  // BuildCrashUploadParameters removes them later, per destination.
  EXPECT_EQ(parameters, (CrashUploadParameters{
                            {"guid", test::kFixtureClientId},
                            {"list_annotations", "one\ntwo\nthree"},
                            {"m1", "1"},
                            {"m2", "2"},
                            {"obj", std::string("o\0bj", 4)},
                            {"prod", "app"},
                            {"shared", "process"},
                            {"upload_file_minidump", "x"},
                        }));
  // The wording tells the source of the discarded value: "duplicate key" for simple annotations
  // and the replaced guid, "duplicate annotation name" for annotation objects.
  for (const char* line : {"duplicate key shared, discarding value first module",
                           "duplicate key shared, discarding value second module",
                           "duplicate annotation name m1, discarding value object value",
                           "duplicate annotation name obj, discarding value later",
                           "duplicate key guid, discarding value stale-guid"})
    EXPECT_TRUE(log.contains(line)) << line;
  // An object whose type is not string is passed over silently, with neither a parameter nor a log
  // line.
  EXPECT_FALSE(log.contains("binary"));
}

// A discarded value under a secret key is the client's secret all the same:
// the line names the key and shows "<redacted>".
TEST(FormParametersTest, ADiscardedSecretIsNotLogged) {
  // "Token" collides between process and module simple annotations and "AuthTicket" between a
  // simple annotation and an object, so both logging paths must redact. "Plain" shows that an
  // ordinary key still logs its value.
  test::FixtureSnapshot snapshot(
      {{"Token", "process-secret"}},
      {test::ModuleWith({{"Token", "module-secret"}, {"Plain", "one"}, {"AuthTicket", "ticket"}}),
       test::ModuleWith({{"Plain", "two"}}, {},
                        {{"AuthTicket", kAnnotationTypeString, "object-secret"}})});
  test::LogCapture log;
  parametersOfFixture(snapshot);
  EXPECT_TRUE(log.contains("duplicate key Token, discarding value <redacted>"));
  EXPECT_TRUE(log.contains("duplicate annotation name AuthTicket, discarding value <redacted>"));
  EXPECT_TRUE(log.contains("duplicate key Plain, discarding value two"));
  // "process-secret" is the value that is kept, not discarded, and it must stay out of the log
  // too.
  for (const char* secret : {"process-secret", "module-secret", "object-secret"})
    EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST(FormParametersTest, ListAnnotationsReplaceAProcessValueAndEmptyListsAddNothing) {
  test::LogCapture log;
  // The joined list wins over the process value, the reverse of the rule that the first value
  // stays.
  EXPECT_EQ(parametersOfFixture(test::FixtureSnapshot({{"list_annotations", "old"}},
                                                      {test::ModuleWith({}, {"new"})})),
            (CrashUploadParameters{{"guid", test::kFixtureClientId}, {"list_annotations", "new"}}));
  EXPECT_TRUE(log.contains("duplicate key list_annotations, discarding value old"));
  // The fixture's own main module has an empty list, so this also shows that no empty
  // "list_annotations" field is created.
  EXPECT_EQ(parametersOfFixture(test::FixtureSnapshot({{"a", "b"}})),
            (CrashUploadParameters{{"a", "b"}, {"guid", test::kFixtureClientId}}));
}

// The hook is a plain function pointer and cannot capture anything, so its answer and the
// destinations it saw pass through these globals, set anew for each case.
bool g_hook_answer = false;
std::vector<int> g_hook_destinations;

// Writes its entries before deciding on the answer, so a declined call leaves output behind that
// must not reach the result.
bool fillingHook(int destination, const CrashUploadParameters& parameters,
                 CrashUploadParameters* output) {
  g_hook_destinations.push_back(destination);
  (*output)["mapped"] = parameters.count("a") ? parameters.at("a") : "";
  (*output)["upload_file_backtrace"] = "reserved";
  return g_hook_answer && destination == kCrashUploadDestinationSentry;
}

TEST(BuildCrashUploadParametersTest, HookAnswerAndReservedKeys) {
  const CrashUploadParameters parameters = {{"a", "1"},
                                            {"upload_file_minidump", "x"},
                                            {"upload_file_backtrace", "y"},
                                            {"notes.txt", "named like an attachment"},
                                            {"z", "2"}};
  const CrashUploadParameters plain = {{"a", "1"}, {"z", "2"}};
  struct Case {
    UploadParametersHook hook;
    bool answer;
    int destination;
    // The expected fields after filtering; "plain" is the input without its three file-part keys.
    CrashUploadParameters expected;
    bool handled;
  } cases[] = {
      {nullptr, false, kCrashUploadDestinationBacktrace, plain, false},
      {nullptr, false, kCrashUploadDestinationSentry, plain, false},
      // Filled but declined: the input goes through.
      {fillingHook, false, kCrashUploadDestinationSentry, plain, false},
      {fillingHook, true, kCrashUploadDestinationBacktrace, plain, false},
      {fillingHook, true, kCrashUploadDestinationSentry, {{"mapped", "1"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.hook != nullptr) << c.answer << c.destination);
    test::ScopedHooks hooks(c.hook, nullptr);
    g_hook_answer = c.answer;
    g_hook_destinations.clear();
    test::LogCapture log;
    // Starts as the opposite of the expected value, so a call that never writes the flag fails the
    // check below.
    bool handled = !c.handled;
    EXPECT_EQ(
        internal::BuildCrashUploadParameters(c.destination, parameters, {"notes.txt"}, &handled),
        c.expected);
    EXPECT_EQ(handled, c.handled);
    if (c.hook != nullptr) {
      // Comparing the whole vector also proves that the hook ran exactly once.
      EXPECT_EQ(g_hook_destinations, std::vector<int>{c.destination});
    }
    // Holds in every case, because both the input and the hook's output carry this key.
    EXPECT_TRUE(
        log.contains("reserved file-field key upload_file_backtrace, discarding text field"));
    // When the hook handled the destination, only its own output is filtered, and that has neither
    // of these two keys.
    if (!c.handled) {
      EXPECT_TRUE(
          log.contains("reserved file-field key upload_file_minidump, discarding text field"));
      EXPECT_TRUE(log.contains("reserved file-field key notes.txt, discarding text field"));
    }
  }
  // The out flag is optional.
  EXPECT_EQ(internal::BuildCrashUploadParameters(0, {{"k", "v"}}, {}),
            (CrashUploadParameters{{"k", "v"}}));
}

TEST(ClientIdentifyingQueryTest, OrderSeparatorAndEncoding) {
  // The map sorts these keys as Format, Token, guid, prod, ver, so the expected product, version,
  // guid, token, format order must come from the function itself.
  const CrashUploadParameters all = {{"Format", "minidump"}, {"Token", "a b/c?d&e=f~g"},
                                     {"guid", "0011-22"},    {"prod", "Zorvat App"},
                                     {"ver", "1.2.3_4"},     {"other", "not sent"}};
  struct Case {
    std::string url;
    CrashUploadParameters parameters;
    std::string expected;
  } cases[] = {
      {"http://h/submit", all,
       "http://h/submit?product=Zorvat%20App&version=1.2.3_4&guid=0011-22"
       "&token=a%20b%2Fc%3Fd%26e%3Df~g&format=minidump"},
      {"http://h/submit?key=1",
       {{"prod", "p"}, {"Format", "x"}},
       "http://h/submit?key=1&product=p&format=x"},
      {"http://h/submit", {{"ver", ""}}, "http://h/submit?version="},
      {"http://h/submit", {{"other", "x"}}, "http://h/submit"},
      {"http://h/", {{"prod", "\xC3\xA9\x01"}}, "http://h/?product=%C3%A9%01"},
  };
  // The cases also show that a present but empty value still yields "version=", that an absent key
  // adds nothing, and that UTF-8 is encoded byte by byte: the two bytes of one letter become
  // "%C3%A9".
  for (const Case& c : cases)
    EXPECT_EQ(AppendClientIdentifyingQuery(c.url, c.parameters), c.expected) << c.url;
  EXPECT_EQ(PercentEncodeQueryValue("AZaz09-_.~ !*'()+,;=%"),
            "AZaz09-_.~%20%21%2A%27%28%29%2B%2C%3B%3D%25");
}

TEST(HandlerAnnotationGatesTest, AttachmentLimitAndFormat) {
  // No annotation is set yet, so the default applies: 20 times 1,000.
  EXPECT_EQ(UploadAttachmentByteLimit(20), 20000);
  {
    // The leading digits are read and the "kb" suffix is ignored: 512 times 1,000 is 512,000.
    test::ScopedHandlerAnnotations limit({{"UploadAttachmentKiloByteLimit", "512kb"}});
    EXPECT_EQ(UploadAttachmentByteLimit(20), 512000);
  }
  {
    // Twenty nines already exceed the 64-bit range before the multiplication, and the result is
    // held at the maximum.
    test::ScopedHandlerAnnotations limit(
        {{"UploadAttachmentKiloByteLimit", "99999999999999999999"}});
    EXPECT_EQ(UploadAttachmentByteLimit(20), std::numeric_limits<int64_t>::max());
  }
  {
    // This number fits in 64 bits, but times 1,000 it is about -10^20, below the minimum of about
    // -9.2 * 10^18, so the product itself has to be clamped.
    test::ScopedHandlerAnnotations limit({{"UploadAttachmentKiloByteLimit", "-99999999999999999"}});
    EXPECT_EQ(UploadAttachmentByteLimit(20), std::numeric_limits<int64_t>::min());
  }

  // Neither the report nor the handler has a "Format" here, and that counts as not a minidump.
  EXPECT_FALSE(CrashUploadFormatIsMinidump({}));
  EXPECT_TRUE(CrashUploadFormatIsMinidump({{"Format", "minidump"}}));
  EXPECT_FALSE(CrashUploadFormatIsMinidump({{"Format", "minidump "}}));
  // From here to the end of the test the handler's annotation says "minidump", which decides only
  // for a report without its own "Format".
  test::ScopedHandlerAnnotations format({{"Format", "minidump"}});
  EXPECT_TRUE(CrashUploadFormatIsMinidump({}));
  EXPECT_FALSE(CrashUploadFormatIsMinidump({{"Format", "json"}}));
  // An empty value still counts as the report's own, so the handler's annotation is not consulted.
  EXPECT_FALSE(CrashUploadFormatIsMinidump({{"Format", ""}}));
}

}  // namespace
}  // namespace crashpad
