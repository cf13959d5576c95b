/*
 * Checks the name lookups, the fallback chains and the parsing of descriptions through the public
 * interface. One table of cases runs against the built-in description; another builds a new table
 * for each description, so its cases cannot affect each other. The last test keeps a single table
 * and parses into it twice, to show what a broken text and a partial update leave behind. Whatever
 * cannot be resolved is expected as an empty chain, since the lookups report no errors.
 */
#include "installer/deploy_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Chain = std::vector<std::string>;

constexpr int32_t kX86 = 1;
constexpr int32_t kX8664 = 2;
constexpr int32_t kArm64 = 3;
// Outside the codes 1 to 3 that a description can name, so no parsed entry can match it.
constexpr int32_t kArmv7 = 4;

TEST(DeployPaths, BuiltInChains) {
  const DeployPathExtensionTable table;
  struct Case {
    int32_t group;
    int32_t arch;
    Chain chain;
  };
  // An arm64 machine gets its own build first and the x86_64 one after it, while x86_64 gets only
  // its own. The empty chains have different causes: no entry for the architecture (x86, armv7 and
  // 0), a known group without a built-in list (dwl), and numbers that are no group at all (0 and
  // -1).
  const Case cases[] = {
      {kDeployGroupGlobal, kX8664, {"mac"}},
      {kDeployGroupGlobal, kArm64, {"mac/arm64", "mac"}},
      {kDeployGroupHxn, kX8664, {"mac/hxn"}},
      {kDeployGroupHxn, kArm64, {"mac/arm64/hxn", "mac/hxn"}},
      {kDeployGroupGlobal, kX86, {}},
      {kDeployGroupGlobal, 0, {}},
      {kDeployGroupHxn, kX86, {}},
      {kDeployGroupHxn, kArmv7, {}},
      {kDeployGroupDwl, kX8664, {}},
      {kDeployGroupDwl, kArm64, {}},
      {0, kX8664, {}},
      {-1, kArm64, {}},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace is what tells a failing row apart.
    SCOPED_TRACE(testing::Message() << "group " << c.group << " arch " << c.arch);
    EXPECT_EQ(table.extensionsFor(c.group, c.arch), c.chain);
  }
  // resolveChain appends to what the list holds.
  Chain out{"kept"};
  // Begins with a filled list, which extensionsFor cannot show because it always starts from an
  // empty one.
  table.resolveChain(kDeployGroupGlobal, kArm64, out);
  EXPECT_EQ(out, (Chain{"kept", "mac/arm64", "mac"}));
}

TEST(DeployPaths, NameTables) {
  EXPECT_EQ(deployGroupFromName("global"), kDeployGroupGlobal);
  EXPECT_EQ(deployGroupFromName("hxn"), kDeployGroupHxn);
  EXPECT_EQ(deployGroupFromName("dwl"), kDeployGroupDwl);
  // Names match exactly, case included; a near miss gives 0 like any unknown name.
  EXPECT_EQ(deployGroupFromName("Global"), 0);
  EXPECT_EQ(deployGroupFromName(""), 0);
  EXPECT_EQ(deployArchitectureFromName("x86"), kX86);
  EXPECT_EQ(deployArchitectureFromName("x86_64"), kX8664);
  EXPECT_EQ(deployArchitectureFromName("arm64"), kArm64);
  // The test's own code 4 has this name, yet the result is 0, as the search ends at code 3.
  EXPECT_EQ(deployArchitectureFromName("armv7"), 0);
  EXPECT_EQ(deployArchitectureFromName("ARM64"), 0);
  EXPECT_EQ(deployArchitectureFromName(""), 0);
}

TEST(DeployPaths, Descriptions) {
  struct Case {
    const char* name;
    const char* description;
    int32_t group;
    int32_t arch;
    Chain chain;
  };
  // Some rows only prove their point through the architecture they ask for. "later member replaces
  // earlier" asks for arm64, which only the first list has: joined lists would give "first/arm64",
  // replaced ones give nothing. "an unknown architecture's entry never matches" asks for 0, the
  // code its three entries would have had if they were kept. In the cycle, arm64 adds "b", x86_64
  // adds "a", and the way back to arm64 ends the chain.
  const Case cases[] = {
      {"unknown group skipped",
       R"({"unknown": [{"arch": "x86_64", "pathExtension": "u"}],
           "dwl": [{"arch": "x86_64", "pathExtension": "linux/dwl"}]})",
       kDeployGroupDwl,
       kX8664,
       {"linux/dwl"}},
      {"later member replaces earlier",
       R"({"global": [{"arch": "x86_64", "pathExtension": "first"},
                      {"arch": "arm64", "pathExtension": "first/arm64"}],
           "global": [{"arch": "x86_64", "pathExtension": "second"}]})",
       kDeployGroupGlobal,
       kArm64,
       {}},
      {"later member's own entries",
       R"({"global": [{"arch": "x86_64", "pathExtension": "first"}],
           "global": [{"arch": "x86_64", "pathExtension": "second"}]})",
       kDeployGroupGlobal,
       kX8664,
       {"second"}},
      {"empty fallback ends the chain",
       R"({"global": [{"arch": "x86_64", "pathExtension": "a"},
                      {"arch": "arm64", "fallbackArch": "", "pathExtension": "b"}]})",
       kDeployGroupGlobal,
       kArm64,
       {"b"}},
      {"missing fallback ends the chain",
       R"({"global": [{"arch": "x86_64", "pathExtension": "a"},
                      {"arch": "arm64", "pathExtension": "b"}]})",
       kDeployGroupGlobal,
       kArm64,
       {"b"}},
      {"fallback that is no string ends the chain",
       R"({"global": [{"arch": "x86_64", "pathExtension": "a"},
                      {"arch": "arm64", "fallbackArch": 2, "pathExtension": "b"}]})",
       kDeployGroupGlobal,
       kArm64,
       {"b"}},
      {"unknown fallback ends the chain",
       R"({"global": [{"arch": "arm64", "fallbackArch": "ppc", "pathExtension": "b"}]})",
       kDeployGroupGlobal,
       kArm64,
       {"b"}},
      {"fallback without an entry",
       R"({"global": [{"arch": "arm64", "fallbackArch": "x86", "pathExtension": "b"}]})",
       kDeployGroupGlobal,
       kArm64,
       {"b"}},
      {"three-step chain",
       R"({"hxn": [{"arch": "arm64", "fallbackArch": "x86_64", "pathExtension": "c"},
                   {"arch": "x86_64", "fallbackArch": "x86", "pathExtension": "b"},
                   {"arch": "x86", "pathExtension": "a"}]})",
       kDeployGroupHxn,
       kArm64,
       {"c", "b", "a"}},
      {"a cycle stops where it comes back",
       R"({"global": [{"arch": "arm64", "fallbackArch": "x86_64", "pathExtension": "b"},
                      {"arch": "x86_64", "fallbackArch": "arm64", "pathExtension": "a"}]})",
       kDeployGroupGlobal,
       kArm64,
       {"b", "a"}},
      {"an entry falling back to itself",
       R"({"global": [{"arch": "arm64", "fallbackArch": "arm64", "pathExtension": "b"}]})",
       kDeployGroupGlobal,
       kArm64,
       {"b"}},
      {"the first entry of an architecture wins",
       R"({"global": [{"arch": "x86_64", "pathExtension": "one"},
                      {"arch": "x86_64", "pathExtension": "two"}]})",
       kDeployGroupGlobal,
       kX8664,
       {"one"}},
      {"an unknown architecture's entry never matches",
       R"({"global": [{"arch": "sparc", "pathExtension": "s"},
                      {"arch": "", "pathExtension": "e"}, {"pathExtension": "m"}]})",
       kDeployGroupGlobal,
       0,
       {}},
      {"extensions are kept as given",
       R"({"global": [{"arch": "x86_64", "pathExtension": "mac/../x y/%2E/"}]})",
       kDeployGroupGlobal,
       kX8664,
       {"mac/../x y/%2E/"}},
      {"a group that is no array is empty",
       R"({"global": {"arch": "x86_64", "pathExtension": "mac"}})",
       kDeployGroupGlobal,
       kX8664,
       {}},
      {"elements that are no objects are skipped",
       R"({"global": [1, "x86_64", null, {"arch": "x86_64", "pathExtension": "mac"}]})",
       kDeployGroupGlobal,
       kX8664,
       {"mac"}},
      {"not JSON", R"({"global": [)", kDeployGroupGlobal, kX8664, {}},
      {"not an object", R"(["global"])", kDeployGroupGlobal, kX8664, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the description's groups alone, so a skipped or broken group shows as an empty chain
    // and is not covered up by built-in entries.
    const DeployPathExtensionTable table{std::string_view(c.description)};
    EXPECT_EQ(table.extensionsFor(c.group, c.arch), c.chain);
  }
}

TEST(DeployPaths, ParseAddsToAndReplacesGroups) {
  // Starts from the built-in groups, so there is something for the texts below to spare or
  // replace.
  DeployPathExtensionTable table;
  // A text that does not parse leaves the table as it was.
  const std::string bad = R"({"global": [{"arch": "x86_64", "pathExtension": "x"}])";
  // The outer object is never closed, so the whole text is refused, including the "global" array
  // that is complete in itself.
  table.parse(bad.data(), bad.size());
  EXPECT_EQ(table.extensionsFor(kDeployGroupGlobal, kArm64), (Chain{"mac/arm64", "mac"}));

  // A later description replaces only the groups it names.
  const std::string update = R"({"hxn": [{"arch": "x86_64", "pathExtension": "linux/hxn"}]})";
  table.parse(update.data(), update.size());
  // The built-in arm64 entry went with the old list. A chain starts at the machine's own
  // architecture, so the new x86_64 entry is not reached from arm64.
  EXPECT_EQ(table.extensionsFor(kDeployGroupHxn, kArm64), Chain{});
  EXPECT_EQ(table.extensionsFor(kDeployGroupHxn, kX8664), Chain{"linux/hxn"});
  EXPECT_EQ(table.extensionsFor(kDeployGroupGlobal, kArm64), (Chain{"mac/arm64", "mac"}));
  ASSERT_NE(table.entriesFor(kDeployGroupGlobal), nullptr);
  // The two built-in entries, x86_64 and arm64, in the order of the description.
  EXPECT_EQ(table.entriesFor(kDeployGroupGlobal)->size(), 2u);
  // Null, not an empty list, because neither the built-in description nor the update named this
  // group.
  EXPECT_EQ(table.entriesFor(kDeployGroupDwl), nullptr);
}

}  // namespace
