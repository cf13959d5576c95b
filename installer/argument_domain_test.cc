#include "installer/argument_domain.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Pairs = std::map<std::string, std::string, std::less<>>;

TEST(ArgumentDomainTest, PairsOfTheCommandLine) {
  const struct {
    std::vector<std::string> arguments;
    Pairs expected;
  } cases[] = {
      {{}, {}},
      {{"-background", "true"}, {{"background", "true"}}},
      // A later pair wins.
      {{"-stage", "prepare", "-stage", "Finalize"}, {{"stage", "Finalize"}}},
      // A name followed by another option, or by nothing, names nothing.
      {{"-background", "-stage", "prepare"}, {{"stage", "prepare"}}},
      {{"-installDir"}, {}},
      {{"-installDir", "-"}, {}},
      // The two stand-alone options never take a value.
      {{"-restarted", "x", "-stderr", "y"}, {}},
      {{"-restarted", "-installDir", "/opt/Zorvat"}, {{"installDir", "/opt/Zorvat"}}},
      // Bare words name nothing; a taken value is no name itself.
      {{"stray", "-a", "-b", "c"}, {{"b", "c"}}},
      {{"-a", "b", "c", "-d", "e"}, {{"a", "b"}, {"d", "e"}}},
      {{"-", "x", "--", "y"}, {{"-", "y"}}},
      // Values are kept as given: blanks, case and an empty text.
      {{"-VersionGuid", " version-1 ", "-ZorvatChannel", ""},
       {{"VersionGuid", " version-1 "}, {"ZorvatChannel", ""}}},
      {{"-protocolString", "zorvat://x?y=-z"}, {{"protocolString", "zorvat://x?y=-z"}}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const std::string& a : c.arguments) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    const ArgumentDomain domain(c.arguments);
    EXPECT_EQ(domain.values(), c.expected);
    EXPECT_EQ(domain.empty(), c.expected.empty());
    for (const auto& [name, value] : c.expected) EXPECT_EQ(domain.value(name), value);
  }
  const ArgumentDomain domain({"-stage", "prepare"});
  EXPECT_EQ(domain.value("Stage"), std::nullopt);
  EXPECT_EQ(domain.value("-stage"), std::nullopt);
}

TEST(ArgumentDomainTest, ProcessArgumentsKeepTheProgramAndSkipItForPairs) {
  const char* argv[] = {"/opt/Zorvat/ZorvatVantryInstaller", "-background", "true", "-restarted",
                        nullptr};
  ArgumentDomain::setProcessArguments(4, argv);
  EXPECT_EQ(ArgumentDomain::processArguments(),
            (std::vector<std::string>{argv[0], argv[1], argv[2], argv[3]}));
  EXPECT_EQ(ArgumentDomain::process().values(), (Pairs{{"background", "true"}}));

  // The program's path is never read as a value of a pair.
  const char* odd[] = {"-stage", "prepare", nullptr};
  ArgumentDomain::setProcessArguments(2, odd);
  EXPECT_EQ(ArgumentDomain::process().values(), Pairs());
  ArgumentDomain::setProcessArguments(0, nullptr);
  EXPECT_TRUE(ArgumentDomain::processArguments().empty());
  EXPECT_TRUE(ArgumentDomain::process().empty());
}

}  // namespace
