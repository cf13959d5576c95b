// Messages built by python3-protobuf from its own modules of the schemas
// (the full schemas, options included) parse in the program's classes and
// serialise again to the same bytes; and the runtime forms those classes
// are generated from keep every field: protoc, decoding each message over
// them, finds nothing it does not know.
#include <gtest/gtest.h>

#include <google/protobuf/message_lite.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/data/hex_base64.h"
#include "eventstream/enginetelemetry/engine_telemetry_batch_event.pb.h"
#include "eventstream/eventingest/events_parquet.pb.h"
#include "platform/process/program_test_util.h"
#include "telemetry/schemas/wire_test_util.h"
#include "zorvat/experiencesignalsingest/experiencesignalsingest/v1/experience_signals_ingest.pb.h"
#include "zorvat/experiencesignalsingest/experiencesignalsingest/v1/experience_signals_ingest_api.pb.h"

namespace {

using google::protobuf::MessageLite;
using ZVT::Telemetry::testing::hexOf;
namespace si = zorvat::experiencesignalsingest::experiencesignalsingest::v1;

constexpr char kApiPackage[] = "zorvat.experiencesignalsingest.experiencesignalsingest.v1.";
constexpr char kApiFile[] =
    "zorvat/experiencesignalsingest/experiencesignalsingest/v1/experience_signals_ingest_api.proto";
// Same package as the API file but a file of its own, so Sources and Response are decoded from
// here.
constexpr char kSignalsFile[] =
    "zorvat/experiencesignalsingest/experiencesignalsingest/v1/experience_signals_ingest.proto";

// What the test needs for one message type: the schema file to hand to protoc, and a way to create
// an empty message without naming the class.
struct RuntimeType {
  std::string file;
  std::function<std::unique_ptr<MessageLite>()> make;
};

// Ties a generated class to its schema file. The maker returns the base type, so one map can hold
// makers for unrelated classes.
template <typename T>
RuntimeType runtime(const std::string& file) {
  return {file, [] { return std::make_unique<T>(); }};
}

// The runtime classes of what the script builds, by full name.
std::map<std::string, RuntimeType> runtimeTypes() {
  // The keys must equal the names the script prints. The test also requires each entry to turn up
  // in the script's output, so a new entry here needs a message there.
  const std::string api = kApiPackage;
  return {
      {"eventstream.enginetelemetry.EngineTelemetryBatchEvent",
       runtime<eventstream::enginetelemetry::EngineTelemetryBatchEvent>(
           "eventstream/enginetelemetry/engine_telemetry_batch_event.proto")},
      {"eventstream.eventingest.EventsParquet",
       runtime<eventstream::eventingest::EventsParquet>(
           "eventstream/eventingest/events_parquet.proto")},
      {api + "SendOptimizedBatchRequest", runtime<si::SendOptimizedBatchRequest>(kApiFile)},
      {api + "SendEventRequest", runtime<si::SendEventRequest>(kApiFile)},
      {api + "UpdateSourceRequest", runtime<si::UpdateSourceRequest>(kApiFile)},
      {api + "ListSourcesResponse", runtime<si::ListSourcesResponse>(kApiFile)},
      {api + "SendUniformBatchRequest", runtime<si::SendUniformBatchRequest>(kApiFile)},
      {api + "DeleteSourceResponse", runtime<si::DeleteSourceResponse>(kApiFile)},
      {api + "Sources", runtime<si::Sources>(kSignalsFile)},
      {api + "Response", runtime<si::Response>(kSignalsFile)},
  };
}

// The packages of the files that only define options: they have no runtime
// form, and so no class in the program.
bool isOptionType(const std::string& name) {
  // The dot at the end of each prefix matters: without it "event" would also match
  // "eventstream.eventingest.EventsParquet" and excuse a missing runtime class.
  for (const char* package : {"event.", "eventstream.core.", "zorvat.protobuf."})
    if (name.rfind(package, 0) == 0) return true;
  return false;
}

// protoc's text of `bytes` as `type`, decoded over the runtime forms only.
std::string decodeOverRuntimeForms(const std::string& type, const std::string& file,
                                   const std::string& bytes) {
  // The runtime tree is the only include path given, so a field lost from it cannot be filled in
  // from the full schemas and shows up as a number.
  const auto result = ZVT::platform::testing::runProgram(
      {ZVT_PROTOC, "-I", ZVT_SCHEMA_LITE_ROOT, "--decode=" + type, file}, bytes, 20000);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  return result.output;
}

// A field protoc does not know shows as its bare number: "12: ...".
bool hasUnknownField(const std::string& text) {
  // Looks at the first character after the indent of each line. "  12: 5" counts as unknown, while
  // "value: 12" does not, because the digit comes after a name.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t start = line.find_first_not_of(' ');
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold.
    if (start != std::string::npos && std::isdigit(static_cast<unsigned char>(line[start])))
      return true;
  }
  return false;
}

TEST(SchemaPython, PythonMessagesComeBackByteEqual) {
  const auto result = ZVT::platform::testing::runProgram(
      {ZVT_SCHEMA_PYTHON, ZVT_SCHEMA_ROOT "/python_messages.py", ZVT_SCHEMA_PYTHON_DIR}, "", 20000);
  ASSERT_EQ(result.exitCode, 0) << result.errors;

  const std::map<std::string, RuntimeType> types = runtimeTypes();
  std::set<std::string> names;
  std::istringstream lines(result.output);
  std::string name, encoded;
  // Each message is two words, its full name and its base64 text, neither of which holds a blank.
  while (lines >> name >> encoded) {
    SCOPED_TRACE(name);
    // Recorded before the lookup, so that option messages, which go no further than the check
    // below, still count in the final tally.
    names.insert(name);
    const std::vector<uint8_t> raw = ZVT::Crypto::base64Decode(encoded.data(), encoded.size());
    const std::string bytes(raw.begin(), raw.end());
    ASSERT_FALSE(bytes.empty());

    const auto type = types.find(name);
    if (type == types.end()) {
      EXPECT_TRUE(isOptionType(name)) << "no runtime class for " << name;
      continue;
    }
    std::unique_ptr<MessageLite> message = type->second.make();
    // Catches an entry of runtimeTypes() that pairs a name with the wrong class.
    EXPECT_EQ(message->GetTypeName(), name);
    ASSERT_TRUE(message->ParseFromString(bytes));
    // Compared as hex so that a mismatch can be read in the failure message.
    EXPECT_EQ(hexOf(message->SerializeAsString()), hexOf(bytes));
    // Equal bytes are not proof enough: a protobuf message can keep fields it does not know and
    // write them out again. Decoding over the runtime forms reveals such a field by its bare
    // number.
    const std::string text = decodeOverRuntimeForms(name, type->second.file, bytes);
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(hasUnknownField(text)) << text;
  }
  // Without this, a script that printed nothing would pass, as the loop above would not run. The
  // two option types are named separately because they are not in the map.
  for (const auto& [expected, type] : types) EXPECT_EQ(names.count(expected), 1u) << expected;
  for (const std::string& expected :
       {std::string("event.AugmentOptions"), std::string("eventstream.core.EventSchema")})
    EXPECT_EQ(names.count(expected), 1u) << expected;
}

// The runtime form of a schema keeps its standard options and drops the
// custom ones, wherever they stand.
TEST(SchemaRuntimeForm, DropsCustomOptionsOnly) {
  const ZVT::test::TempFolder folder("runtime-form");
  const std::string dir = folder.path();
  const std::string out = dir + "/out";
  std::vector<std::string> mkdir = {"/bin/mkdir", "-p", dir + "/in/a"};
  ASSERT_EQ(ZVT::platform::testing::runProgram(mkdir, "", 10000).exitCode, 0);
  {
    // The inner scope closes the stream, so the source is fully written before the script reads
    // it.
    std::ofstream source(dir + "/in/a/b.proto");
    // The input is full of traps for a simple text search: brackets and semicolons inside strings,
    // nested braces, a comment that looks like options, custom options before and after standard
    // ones, and a field whose name begins with "option".
    source << "syntax = \"proto3\";\n"
              "package a;\n"
              "import \"google/protobuf/descriptor.proto\";\n"
              "import \"event/event_field_options.proto\";\n"
              "import \"a/other.proto\";\n"
              "option (x.file) = true;\n"
              "message M {\n"
              "  option (x.table) = { name: \"t;[]\" nested: { a: [1, 2] } };\n"
              "  // a comment with [(x.y) = 1] and option (z) = 2;\n"
              "  repeated int32 p = 1 [packed = false, (x.json).name = \"p\"];\n"
              "  string s = 2 [(x.a) = \"],\", deprecated = true];\n"
              "  string t = 3 [(x.only) = { k: \"v\" }];\n"
              "  string option_name = 4;\n"
              "}\n"
              "enum E { E_A = 0 [(x.sql) = \"a\"]; }\n";
  }
  // The script gets the input root, a path relative to it and an output root, and is expected to
  // write the same relative path below the output. The test does not create that folder itself.
  const auto result = ZVT::platform::testing::runProgram(
      {ZVT_SCHEMA_PYTHON, ZVT_SCHEMA_ROOT "/lite_schema.py", dir + "/in", "a/b.proto", out}, "",
      20000);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  std::ifstream written(out + "/a/b.proto");
  std::stringstream text;
  text << written.rdbuf();
  std::string form = text.str();
  // Only the structure matters here: compare without blanks.
  std::erase_if(form, [](char c) { return c == ' ' || c == '\n'; });
  // The custom options are gone along with the two imports they needed, and the comment too.
  // Brackets stay where a standard option remains, as in "[packed=false]", and vanish where
  // nothing is left, as for t. The one addition is the LITE_RUNTIME option.
  EXPECT_EQ(form,
            "syntax=\"proto3\";optionoptimize_for=LITE_RUNTIME;packagea;import\"a/other.proto\";"
            "messageM{repeatedint32p=1[packed=false];strings=2[deprecated=true];stringt=3;"
            "stringoption_name=4;}enumE{E_A=0;}");
}

}  // namespace
