// The injector's dumps, read back by python3's json module with every
// member kept in order (duplicate names too), and the fatal report of a
// missing required binding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "engine/components/runtime_injector.h"
#include "engine/components/runtime_injector_test_util.h"
#include "platform/process/program_test_util.h"

namespace ZVT {
namespace {

using namespace injector_testing;

// The dump as python3 reads it: every object a list of [name, value]
// pairs in document order, printed compactly.
std::string asPythonSees(const std::string& text) {
  // A failed parse is reported with python's errors and the raw dump, but does not end the test;
  // the caller's comparison still runs.
  const auto result = platform::testing::jsonPairsAsPython(text);
  EXPECT_EQ(result.exitCode, 0) << result.errors << "\n" << text;
  return result.output;
}

TEST(RuntimeInjectorDumps, OneBindingWithoutDependenciesIsAnEmptyObject) {
  RI::ScopeDescriptor descriptor = scope("Solo", {declare("Solo", 1)});
  RI injector(descriptor, noExternals(), RI::FailureMode::Fatal);
  EXPECT_EQ(asPythonSees(injector.dependencyGraphJson()), R"([["Solo",[]]])");
  // Registration alone creates nothing, so the created dump is empty until get(1) below.
  EXPECT_EQ(asPythonSees(injector.createdBindingsJson()), "[]");
  injector.get(1);
  EXPECT_EQ(asPythonSees(injector.createdBindingsJson()), R"([["Solo",[]]])");
  // Pretty: nested blocks indent afresh, four spaces a level.
  EXPECT_EQ(injector.dependencyGraphJson(), "{\n    \"Solo\": {}\n}");
}

TEST(RuntimeInjectorDumps, GraphListsEveryDependencyAndTheConditionalOnesAgain) {
  RI::ScopeDescriptor parentScope = scope("Parent", {declare("FromParent", 9)});
  RI parent(parentScope, noExternals(), RI::FailureMode::Fatal);
  RI::ScopeDescriptor descriptor =
      scope("Graph", {declare("A", 1,
                              {required(2, "declared B"), conditionalDep(3), conditionalDep(42),
                               optionalDep(4), required(9)}),
                      declare("B", 2), declare("C", 3), declare("H", 4, {}, {}, true)});
  TVQ::Vector<RI::ExternalBinding> externals;
  // An external arrives with its object already made, so "Outside" shows up among the created
  // bindings although no test line asks for it.
  externals.push_back(
      RI::ExternalBinding{50, "Outside", RI::InstanceHandle::own(new Service(50)), nullptr});
  RI injector(descriptor, &parent, std::move(externals), RI::FailureMode::Fatal);
  // Registered names win over declared ones: "declared B" prints as "B", and id 9 takes its name
  // from the parent. Id 42 is registered nowhere and passes because it is conditional; it falls
  // back to hex, 42 being 0x2a. "B" sorts before "BindingId 0x2a" as its prefix.
  EXPECT_EQ(asPythonSees(injector.dependencyGraphJson()),
            R"([["A",[["dependencies",["B","BindingId 0x2a","C","FromParent","H"]],)"
            R"(["conditionalDependencies",["BindingId 0x2a","C"]]]],)"
            R"(["B",[]],["C",[]],["H",[]],["Outside",[]]])");
  // One request is enough to create B as well, since A requires it. FromParent is built by the
  // parent, so it appears only in A's list and has no entry of its own in the child's dump.
  injector.get(1);
  // Conditional ones are never built; the optional one resolved to nothing.
  EXPECT_EQ(asPythonSees(injector.createdBindingsJson()),
            R"([["A",[["dependencies",["B","FromParent"]]]],["B",[]],["Outside",[]]])");
}

TEST(RuntimeInjectorDumps, DuplicateAndQuotedNamesAreKeptAndEscaped) {
  RI::ScopeDescriptor descriptor =
      scope("Names", {declare("Twin", 1), declare("Twin", 2), declare("Say \"hi\"\\", 3)});
  RI injector(descriptor, noExternals(), RI::FailureMode::Fatal);
  // The ids 1 and 2 keep both Twin records apart. Reading objects as pairs is what makes the
  // second one visible, as a python dict would keep just one.
  EXPECT_EQ(asPythonSees(injector.dependencyGraphJson()),
            R"([["Say \"hi\"\\",[]],["Twin",[]],["Twin",[]]])");
}

TEST(RuntimeInjectorDumps, DebugPropertiesAppearOnlyWithTheFlag) {
  Journal journal;
  RI::ScopeDescriptor descriptor =
      scope("Props",
            {declare("P", 1, {}, recordedFactory("P", &journal, {{"zeta", "1"}, {"alpha", "2"}}))});
  RI injector(descriptor, noExternals(), RI::FailureMode::Fatal);
  injector.get(1);
  // The flag is off by default, so the properties stay hidden although P and its lifecycle exist.
  EXPECT_EQ(asPythonSees(injector.createdBindingsJson()), R"([["P",[]]])");
  // The injector and the object stay the same, so the change below shows that the flag is read at
  // each dump and not at construction. The expected "zeta" before "alpha" is the order the factory
  // was given.
  FLog::testing::ScopedFlag on(FFlag::MigrateAsyncComponentToAsyncBinding, true);
  EXPECT_EQ(asPythonSees(injector.createdBindingsJson()),
            R"([["P",[["zeta","1"],["alpha","2"]]]])");
}

TEST(RuntimeInjectorReportDeathTest, EndsWithTheOwnersExplanationOrTheName) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so the scopes below are built anew there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RI::ScopeDescriptor parentScope =
      scope("Parent", {declare("Gated", 1, {}, {}, true), declare("Registered", 2)});
  RI parent(parentScope, noExternals(), RI::FailureMode::Fatal);
  // The child declares nothing, so each report has to find its owner through the parent.
  RI::ScopeDescriptor childScope = scope("Child", {});
  RI child(childScope, &parent, noExternals(), RI::FailureMode::Fatal);
  // Id 1 is gated off, so the owner's explanation is the whole message and the name "declared" is
  // dropped.
  EXPECT_DEATH(reportRequiredBindingUnavailable(child, 1, "declared"),
               literally("Binding 'Gated' cannot be created -- it is gated off."));
  EXPECT_DEATH(reportRequiredBindingUnavailable(child, 2, "declared"),
               literally("Required binding not available: Registered"));
  // No injector owns 99, which leaves the caller's own text as the only name to print.
  EXPECT_DEATH(reportRequiredBindingUnavailable(child, 99, "Declared name"),
               literally("Required binding not available: Declared name"));
}

}  // namespace
}  // namespace ZVT
