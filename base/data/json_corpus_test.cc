// Outside checks of the JSON layer: a corpus parsed in every mode and written
// back, with python3's json module and jq judging the output; accept/reject
// parity with python3 and error parity with rapidjson's own reader; deep
// nesting on a small routine stack.
#include <gtest/gtest.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/data/json_document.h"
#include "base/data/json_writer.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/tasks/kernel.h"
#include "platform/files/temp_folder_test_util.h"

ZVT_DECLARE_DFFLAG(JsonParserUsesDepthLimit)
ZVT_DECLARE_DFINT(JsonParserMaxDepth)

namespace ZVT::json {
namespace {

namespace fs = std::filesystem;

const char* modeName(ParseMode mode) {
  switch (mode) {
    case ParseMode::Strict:
      return "strict";
    case ParseMode::NonFinite:
      return "nonfinite";
    default:
      return "relaxed";
  }
}

constexpr ParseMode kModes[] = {ParseMode::Strict, ParseMode::NonFinite, ParseMode::Relaxed};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs a shell command; returns its standard output and sets `status`.
std::string run(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  *status = pclose(pipe);
  return output;
}

std::string writeBack(const Value& value, Writer::Type type) {
  Writer writer(type);
  // Non-finite values as quoted names: the output stays standard JSON.
  writer.setNonFiniteNames().setQuoteNonFinite();
  writer.value(value);
  return writer.toString();
}

struct CorpusFile {
  std::string name;
  std::string text;
};

std::vector<CorpusFile> loadCorpus() {
  std::vector<CorpusFile> files;
  const fs::path dir = fs::path(ZVT_SOURCE_DIR) / "base/data/testdata/json";
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    files.push_back({entry.path().filename().string(), readFile(entry.path())});
  }
  std::sort(files.begin(), files.end(),
            [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  return files;
}

// Whether a corpus file should parse in a mode, from its name's prefix.
bool expectedToParse(const std::string& name, ParseMode mode) {
  auto has = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
  if (has("valid_")) return true;
  if (has("invalid_")) return false;
  if (has("nonfinite_")) return mode != ParseMode::Strict;
  if (has("relaxed_")) return mode == ParseMode::Relaxed;
  ADD_FAILURE() << "corpus file without a category: " << name;
  return false;
}

const char* kPythonCheck = R"PY(
import json, os, sys
def refuse(name):
    raise ValueError("non-standard constant " + name)
for name in sorted(os.listdir(sys.argv[1])):
    with open(os.path.join(sys.argv[1], name), "rb") as f:
        data = f.read()
    try:
        json.loads(data.decode("utf-8"), parse_constant=refuse)
        print("accept", name)
    except Exception as e:
        print("reject", name)
)PY";

// python3's verdict on every file of `dir`: name -> accepted.
std::map<std::string, bool> pythonVerdicts(const fs::path& dir, const fs::path& scratch) {
  const fs::path script = scratch / "check.py";
  writeFile(script, kPythonCheck);
  int status = 0;
  const std::string output =
      run("python3 '" + script.string() + "' '" + dir.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << output;
  std::map<std::string, bool> verdicts;
  std::istringstream lines(output);
  std::string verdict, name;
  while (lines >> verdict >> name) verdicts[name] = verdict == "accept";
  return verdicts;
}

TEST(JsonCorpus, ParsedInEveryModeAndWrittenBackAsStandardJson) {
  const std::vector<CorpusFile> corpus = loadCorpus();
  ASSERT_GE(corpus.size(), 40u);
  ZVT::test::TempFolder scratch("zvt-json");
  ASSERT_FALSE(scratch.fsPath().empty());
  const fs::path outputs = scratch.fsPath() / "out";
  fs::create_directory(outputs);
  size_t written = 0;
  for (const CorpusFile& file : corpus) {
    for (ParseMode mode : kModes) {
      Document doc(file.text.data(), file.text.size(), mode);
      const bool expected = expectedToParse(file.name, mode);
      ASSERT_EQ(doc.isValid(), expected)
          << file.name << " in " << modeName(mode) << ": code " << doc.getParseErrorCode() << " at "
          << doc.getErrorOffset();
      if (!doc.isValid()) continue;
      for (Writer::Type type : {Writer::Type::kCompact, Writer::Type::kPretty}) {
        const std::string text = writeBack(doc, type);
        // Our own output reads back strictly to the same compact form.
        Document again(text.data(), text.size(), ParseMode::Strict);
        ASSERT_TRUE(again.isValid()) << file.name << ": " << text;
        EXPECT_EQ(writeBack(again, Writer::Type::kCompact), writeBack(doc, Writer::Type::kCompact));
        const std::string name = file.name.substr(0, file.name.size() - 5) + "." + modeName(mode) +
                                 (type == Writer::Type::kPretty ? ".pretty" : ".compact") + ".json";
        writeFile(outputs / name, text);
        ++written;
      }
    }
  }
  ASSERT_GT(written, 0u);

  const std::map<std::string, bool> verdicts = pythonVerdicts(outputs, scratch.fsPath());
  EXPECT_EQ(verdicts.size(), written);
  for (const auto& [name, accepted] : verdicts) EXPECT_TRUE(accepted) << "python3 rejects " << name;

  int status = 0;
  run("command -v jq >/dev/null 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "jq is not installed: the jq half of the check was skipped";
  // One jq run for all files; only a failure is worth a run per file.
  const std::string quoted = "'" + outputs.string() + "'";
  run("jq . " + quoted + "/*.json >/dev/null 2>&1", &status);
  std::string rejected;
  if (status != 0) {
    rejected = run(
        "cd " + quoted + " && for f in *.json; do jq . \"$f\" >/dev/null 2>&1 || echo \"$f\"; done",
        &status);
    if (rejected.empty()) rejected = "(jq failed on the whole set)";
  }
  EXPECT_EQ(rejected, "") << "jq rejects these outputs";
}

TEST(JsonCorpus, StrictModeAgreesWithPython) {
  ZVT::test::TempFolder scratch("zvt-json");
  ASSERT_FALSE(scratch.fsPath().empty());
  const fs::path dir = fs::path(ZVT_SOURCE_DIR) / "base/data/testdata/json";
  const std::map<std::string, bool> verdicts = pythonVerdicts(dir, scratch.fsPath());
  const std::vector<CorpusFile> corpus = loadCorpus();
  ASSERT_EQ(verdicts.size(), corpus.size());
  for (const CorpusFile& file : corpus) {
    Document doc(file.text.data(), file.text.size(), ParseMode::Strict);
    auto it = verdicts.find(file.name);
    ASSERT_NE(it, verdicts.end()) << file.name;
    EXPECT_EQ(doc.isValid(), it->second) << file.name;
  }
}

// rapidjson's own reader, for the error codes and offsets it reports.
detail::ParseOutcome rapidjsonOutcome(const std::string& text, bool lenient) {
  rapidjson::Reader reader;
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::ParseResult result =
      lenient ? reader.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseCommentsFlag |
                             rapidjson::kParseTrailingCommasFlag | rapidjson::kParseNanAndInfFlag>(
                    stream, handler)
              : reader.Parse<rapidjson::kParseFullPrecisionFlag>(stream, handler);
  detail::ParseOutcome outcome;
  outcome.code = result.Code();
  outcome.offset = result.IsError() ? result.Offset() : 0;
  return outcome;
}

// Mutations of valid texts: bytes replaced, inserted, removed, truncated.
std::vector<std::string> mutations(const std::vector<std::string>& seeds,
                                   const std::string& alphabet, int perSeed) {
  std::mt19937 random(20240611);
  std::vector<std::string> out;
  for (const std::string& seed : seeds) {
    out.push_back(seed);
    for (int i = 0; i < perSeed; ++i) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(random() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const size_t at = random() % text.size();
        const char c = alphabet[random() % alphabet.size()];
        switch (random() % 4) {
          case 0:
            text[at] = c;
            break;
          case 1:
            text.insert(text.begin() + static_cast<ptrdiff_t>(at), c);
            break;
          case 2:
            text.erase(at, 1);
            break;
          default:
            text.resize(at);
            break;
        }
      }
      out.push_back(text);
    }
  }
  return out;
}

TEST(JsonCorpus, ErrorCodesAndOffsetsMatchRapidjsonsReader) {
  const std::vector<std::string> strictSeeds = {
      R"({"a":[1,-2.5e3,true,false,null,"s\n\u00e9\ud83d\ude00"],"b":{"c":{}},"d":[]})",
      R"([0,-0,1e-5,123456789012345678901,18446744073709551616,"x\\y\"z"])",
      R"(  {"key" : "value" , "n" : [ 1 , 2 , [ 3 ] ] }  )",
  };
  int compared = 0;
  for (const std::string& text :
       mutations(strictSeeds, "{}[]:,\"\\0123456789.eE+-tfnul /ax", 400)) {
    const detail::ParseOutcome expected = rapidjsonOutcome(text, false);
    Document doc(text.data(), text.size(), ParseMode::Strict);
    ASSERT_EQ(doc.getParseErrorCode(), expected.code) << "'" << text << "'";
    ASSERT_EQ(doc.getErrorOffset(), expected.offset) << "'" << text << "'";
    ++compared;
  }
  // The lenient modes extend rapidjson's; texts without the letters of the
  // non-finite words and without '#' must read the same in both.
  const std::vector<std::string> relaxedSeeds = {
      "/* head */ {\"a\":[1,2,],\"b\":{\"c\":3,},// tail\n \"d\":[Infinity,-Infinity,NaN]}",
      "[1, /* x */ 2, // y\n 3,]",
  };
  for (const std::string& text : mutations(relaxedSeeds, "{}[]:,\"/*\n 0123456789.eE+-", 400)) {
    // Lower-case words and "#IND" are ours alone: compare only texts whose
    // letters all belong to intact words rapidjson knows too.
    std::string letters = text;
    for (const char* word : {"Infinity", "NaN"}) {
      for (size_t p; (p = letters.find(word)) != std::string::npos;)
        letters.erase(p, std::strlen(word));
    }
    if (letters.find_first_of("InfityNa#") != std::string::npos) continue;
    const detail::ParseOutcome expected = rapidjsonOutcome(text, true);
    Document doc(text.data(), text.size(), ParseMode::Relaxed);
    ASSERT_EQ(doc.getParseErrorCode(), expected.code) << "'" << text << "'";
    ASSERT_EQ(doc.getErrorOffset(), expected.offset) << "'" << text << "'";
    ++compared;
  }
  EXPECT_GT(compared, 1000);
}

// ---------------------------------------------------------------------------
// Deep nesting.

std::string deepArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string deepObjects(size_t depth) {
  std::string text;
  text.reserve(depth * 7);
  for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text.append(depth, '}');
  return text;
}

template <typename F>
void onSmallRoutine(F&& body) {
  STM::Callable entry;
  STM::Callable::make(&entry, std::forward<F>(body));
  STM::Handle handle = 0;
  STM::Thread::start(&handle, "json-deep", entry, 65536, 0, nullptr, STM::Thread::kFlagNoAutoPlace);
  STM::Thread::join(&handle);
}

constexpr size_t kMillion = 1000000;

struct DeepResult {
  uint32_t code = 99;
  size_t offset = 0;
  bool roundTrip = false;
};

// Parses a text with the depth rule of the flags as they are, writes an
// accepted tree back out and releases it.
DeepResult parseDeep(const std::string& text, ParseMode mode) {
  DeepResult result;
  Document doc(text.data(), text.size(), mode);
  result.code = doc.getParseErrorCode();
  result.offset = doc.getErrorOffset();
  if (doc.isValid()) {
    Writer writer;
    writer.value(doc);
    result.roundTrip = writer.toString() == text;
  }
  return result;
}

// Without loaded flags there is no depth limit: a million levels are built,
// written back and released on the smallest routine stack, all without
// recursion.
TEST(JsonDeepNesting, AMillionLevelsParseOnA64KiBRoutineStackWithoutTheFlag) {
  ASSERT_FALSE(DFFlag::JsonParserUsesDepthLimit.get());
  const std::string arrays = deepArrays(kMillion);
  const std::string objects = deepObjects(kMillion);
  DeepResult relaxedArrays, strictArrays, strictObjects;
  onSmallRoutine([&] {
    relaxedArrays = parseDeep(arrays, ParseMode::Relaxed);
    strictArrays = parseDeep(arrays, ParseMode::Strict);
    strictObjects = parseDeep(objects, ParseMode::Strict);
  });
  for (const DeepResult* r : {&relaxedArrays, &strictArrays, &strictObjects}) {
    EXPECT_EQ(r->code, 0u);
    EXPECT_TRUE(r->roundTrip);
  }
}

// With the flag on, JsonParserMaxDepth (a million by default) levels below
// the root are refused with the stack-overflow error at the offset of the
// first value too deep. Flags cannot be unloaded: the check runs in a child
// process.
TEST(JsonDeepNestingDeathTest, TheFlagRefusesWhatIsNestedBeyondTheMaximum) {
  EXPECT_EXIT(
      {
        Flag::setFlagsLoaded();
        DFFlag::JsonParserUsesDepthLimit.word = 1;
        bool ok = DFInt::JsonParserMaxDepth.get() == static_cast<int32_t>(kMillion);
        for (ParseMode mode : kModes) {
          const DeepResult deepest = parseDeep(deepArrays(kMillion), mode);
          const DeepResult arrays = parseDeep(deepArrays(kMillion + 1), mode);
          const DeepResult objects = parseDeep(deepObjects(kMillion + 1), mode);
          ok = ok && deepest.code == 0 && deepest.roundTrip &&
               arrays.code == kParseErrorStackOverflow && arrays.offset == kMillion &&
               objects.code == kParseErrorStackOverflow && objects.offset == 5 * kMillion;
        }
        DFFlag::JsonParserUsesDepthLimit.word = 0;
        ok = ok && parseDeep(deepArrays(kMillion + 1), ParseMode::Strict).roundTrip;
        std::fprintf(stderr, ok ? "depth rule holds\n" : "depth rule broken\n");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "depth rule holds");
  EXPECT_STREQ(Document::getParseErrorMessage(kParseErrorStackOverflow),
               "Stack overflow in parsing.");
}

}  // namespace
}  // namespace ZVT::json
