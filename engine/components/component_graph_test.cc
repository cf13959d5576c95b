// The listing order and the Graphviz text of the component registry, read
// back by Debian's dot, and the migration switch's once-drawn roll.
#include "engine/components/component_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "engine/components/component_manager.h"
#include "platform/process/program_test_util.h"

namespace ZVT::Component {
namespace {

// Checks byteWiseLess on chosen pairs and through std::sort, the line writers both as exact text
// and by a round trip through a real parser, and isRuntimeInjectorMigrationEnabled under
// overridden flags. In the round trip a test builds digraph text with the append functions,
// readWithDot pipes it through dot and then python3, and the sets of nodes and edges that come
// back are compared with the original names. The flag overrides are scoped objects, so their
// nesting decides which value a call sees.
TEST(ComponentGraphOrder, ComparesBytesUnsignedWithPrefixesFirst) {
  struct Case {
    std::string before;
    std::string after;
  };
  // Each pair must order strictly. The \x7F and \x80 pair catches a signed comparison: as a signed
  // char 0x80 is -128 and would order before 0x7F.
  const Case cases[] = {
      {"Zebra", "apple"},             // upper case before lower case
      {"Audio", "AudioService"},      // a prefix first
      {"Item10", "Item9"},            // digits are characters
      {"Zulu", "\xC3\xA9t\xC3\xA9"},  // bytes above 0x7F after every ASCII byte
      {"a\x7F", "a\x80"},
      {"", "A"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(byteWiseLess(c.before, c.after)) << c.before << " / " << c.after;
    EXPECT_FALSE(byteWiseLess(c.after, c.before)) << c.before << " / " << c.after;
  }
  EXPECT_FALSE(byteWiseLess("Same", "Same"));
  EXPECT_FALSE(byteWiseLess("", ""));
}

TEST(ComponentGraphOrder, SortingInAnyStartingOrderGivesOneListing) {
  std::vector<std::string> names = {"item9",        "Item10", "Audio", "\xC3\xA9",
                                    "AudioService", "Z",      "a",     "Item9"};
  const auto byteLess = [](const std::string& a, const std::string& b) {
    return byteWiseLess(a, b);
  };
  std::vector<std::string> first = names;
  std::sort(first.begin(), first.end(), byteLess);
  const std::vector<std::string> expected = {"Audio", "AudioService", "Item10",  "Item9", "Z",
                                             "a",     "item9",        "\xC3\xA9"};
  EXPECT_EQ(first, expected);
  // No two names are equal, so std::sort, which may reorder equal elements, has just one possible
  // result; the reversed input must reach it too.
  std::reverse(names.begin(), names.end());
  std::sort(names.begin(), names.end(), byteLess);
  EXPECT_EQ(names, expected);
}

// dot's canonical form of a digraph: its nodes and its edges, with the
// quoted identifiers unescaped again.
struct DotGraph {
  std::set<std::string> nodes;
  std::set<std::pair<std::string, std::string>> edges;
};

DotGraph readWithDot(const std::string& text) {
  // dot parses the text and prints it canonically; python3 reads that back,
  // undoing dot's quoting, and prints each node or edge as fields
  // separated by NUL, records ended by \1.
  const auto canon = platform::testing::runProgram({"dot", "-Tcanon"}, text, 20000);
  // EXPECT rather than ASSERT, since ASSERT returns void and this function returns a graph. After
  // a failed run the parse goes on with whatever output there is.
  EXPECT_EQ(canon.exitCode, 0) << canon.errors << "\n" << text;
  // Each ident holds two groups, quoted text and bare word, so the second end of an edge starts at
  // group 3. Lines that are neither a lone identifier nor an edge, such as the digraph header, the
  // braces and attribute statements, are skipped.
  static constexpr char kReadCanon[] = R"PY(
import re, sys
# A DOT identifier as dot prints it: quoted (only \" and \\ escaped by us)
# or a bare word.
ident = r'(?:"((?:[^"\\]|\\.)*)"|([A-Za-z_\x80-\uffff][\w\x80-\uffff]*|-?[0-9.]+))'
unq = lambda m, i: re.sub(r'\\(["\\])', r'\1', m.group(i)) if m.group(i) is not None else m.group(i + 1)
for line in sys.stdin.read().splitlines():
    line = line.strip().rstrip(';')
    m = re.fullmatch(ident + r' -> ' + ident, line)
    if m:
        rec = ['E', unq(m, 1), unq(m, 3)]
    else:
        m = re.fullmatch(ident, line)
        if not m or line in ('node', 'edge', 'graph'):
            continue
        rec = ['N', unq(m, 1)]
    sys.stdout.write('\0'.join(rec) + '\1')
)PY";
  const auto split =
      platform::testing::runProgram({"python3", "-c", kReadCanon}, canon.output, 20000);
  EXPECT_EQ(split.exitCode, 0) << split.errors;
  DotGraph graph;
  size_t start = 0;
  // A node B arrives as N, NUL, B, \1 and becomes the fields N and B; an edge gives three fields.
  // With control bytes as separators, quotes and spaces in names need no second escaping.
  while (start < split.output.size()) {
    const size_t end = split.output.find('\1', start);
    const std::string record = split.output.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> fields;
    size_t fieldStart = 0;
    for (;;) {
      const size_t zero = record.find('\0', fieldStart);
      // For the last field zero is npos, and substr clamps the oversized length to the end of the
      // record.
      fields.push_back(record.substr(fieldStart, zero - fieldStart));
      if (zero == std::string::npos) break;
      fieldStart = zero + 1;
    }
    if (fields[0] == "N" && fields.size() == 2) graph.nodes.insert(fields[1]);
    if (fields[0] == "E" && fields.size() == 3) {
      graph.edges.insert({fields[1], fields[2]});
      // An edge implies its nodes, so both ends count even without a node line of their own.
      graph.nodes.insert(fields[1]);
      graph.nodes.insert(fields[2]);
    }
  }
  return graph;
}

TEST(ComponentGraphGraphviz, DotReadsNamesWithQuotesAndBackslashesIntact) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> registry = {
      {"Editor", {"Doc \"main\"", "C:\\Tab\\"}},
      {"Doc \"main\"", {}},
      {"C:\\Tab\\", {}},
      {"\\\"", {"Editor"}},
  };
  std::string text = "digraph G\n{\n";
  for (const auto& [name, dependencies] : registry) {
    if (dependencies.empty()) appendGraphvizNodeLine(text, name);
    for (const std::string& dependency : dependencies)
      appendGraphvizEdgeLine(text, name, dependency);
  }
  text += "}";
  const DotGraph graph = readWithDot(text);
  EXPECT_EQ(graph.nodes, (std::set<std::string>{"Editor", "Doc \"main\"", "C:\\Tab\\", "\\\""}));
  EXPECT_EQ(graph.edges, (std::set<std::pair<std::string, std::string>>{
                             {"Editor", "Doc \"main\""},
                             {"Editor", "C:\\Tab\\"},
                             {"\\\"", "Editor"},
                         }));
}

TEST(ComponentGraphGraphviz, LinesHaveTheTabSpaceLayout) {
  std::string text;
  appendGraphvizEdgeLine(text, "A", "B");
  appendGraphvizNodeLine(text, "B");
  EXPECT_EQ(text, "\t \"A\" -> \"B\"\n\t \"B\"\n");
}

TEST(ComponentMigrationSwitch, FollowsTheFlagsWithOneRollPerProcess) {
  // Stays in force to the end of the test; the shares below sit in inner scopes, so each is undone
  // before the next.
  FLog::testing::ScopedFlag on(FFlag::MigrateComponentManagerToRuntimeInjector, true);
  {
    FLog::testing::ScopedInt all(FInt::MigrateComponentManagerToRuntimeInjectorHundredthPercent,
                                 10000);
    EXPECT_TRUE(isRuntimeInjectorMigrationEnabled());
  }
  {
    FLog::testing::ScopedInt none(FInt::MigrateComponentManagerToRuntimeInjectorHundredthPercent,
                                  0);
    EXPECT_FALSE(isRuntimeInjectorMigrationEnabled());
  }
  {
    FLog::testing::ScopedInt negative(
        FInt::MigrateComponentManagerToRuntimeInjectorHundredthPercent, -5);
    EXPECT_FALSE(isRuntimeInjectorMigrationEnabled());
  }
  // At any share between, every call gives the first call's answer.
  for (const int32_t share : {1, 2500, 5000, 9999}) {
    FLog::testing::ScopedInt some(FInt::MigrateComponentManagerToRuntimeInjectorHundredthPercent,
                                  share);
    // Whether this is true depends on the roll, so only its constancy is pinned: at 2500, a
    // quarter, the 50 repeats must agree with it.
    const bool first = isRuntimeInjectorMigrationEnabled();
    for (int i = 0; i < 50; ++i) ASSERT_EQ(isRuntimeInjectorMigrationEnabled(), first) << share;
  }
  // With the flag off, even the full share must give false.
  FLog::testing::ScopedFlag off(FFlag::MigrateComponentManagerToRuntimeInjector, false);
  FLog::testing::ScopedInt all(FInt::MigrateComponentManagerToRuntimeInjectorHundredthPercent,
                               10000);
  EXPECT_FALSE(isRuntimeInjectorMigrationEnabled());
}

}  // namespace
}  // namespace ZVT::Component
