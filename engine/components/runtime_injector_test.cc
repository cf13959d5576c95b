// The injector's records: validation, external bindings, duplicate ids,
// cached infos and routing through parents.
#include "engine/components/runtime_injector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "engine/components/runtime_injector_test_util.h"

namespace ZVT {
namespace {

using namespace injector_testing;

// Builds injectors from small descriptors and checks what their constructors registered, logged or
// refused. A table of cases, each with a function that makes its scope when the test runs, feeds
// one parameterized test of validation. The tests after it cover external handover, repeated ids,
// cached infos and lookup through parents, and the death tests cover faults that end the process.
// Tolerant mode lets a test read error() from an injector whose validation failed; under Fatal
// such an error ends the process.
struct ValidationCase {
  const char* name;
  std::function<RI::ScopeDescriptor()> describe;
  // Empty: the scope validates.
  std::string error;
};

class RuntimeInjectorValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(RuntimeInjectorValidation, ReportsTheFirstFaultOrPasses) {
  // Channel and capture must be in place before the injector, because the lines counted below are
  // written by its constructor.
  FLog::testing::ScopedChannel channel(FLog::RuntimeInjector, 6, 6);
  FLog::testing::LogCapture log;
  RI::ScopeDescriptor descriptor = GetParam().describe();
  // The success line counts registered bindings. That equals the number of descriptors here only
  // because no passing case repeats an id.
  const size_t declared = descriptor.bindings.size();
  RI injector(descriptor, noExternals(), RI::FailureMode::Tolerant);
  EXPECT_EQ(injector.error(), GetParam().error);
  if (GetParam().error.empty()) {
    EXPECT_EQ(log.count(fmt::format("[FLog::RuntimeInjector] Scope Injector constructed {} "
                                    "bindings.",
                                    declared)),
              1u);
    // This holds for gated bindings too: they are registered and known by id even though they
    // cannot be created.
    for (const auto& binding : descriptor.bindings)
      EXPECT_TRUE(injector.contains(binding.id)) << binding.name;
  } else {
    EXPECT_EQ(
        log.count("[FLog::RuntimeInjector] Scope Injector validation failed: " + GetParam().error),
        1u);
    // A failed scope answers nothing.
    for (const auto& binding : descriptor.bindings) {
      EXPECT_FALSE(injector.contains(binding.id));
      EXPECT_EQ(injector.findOwner(binding.id), nullptr);
      EXPECT_EQ(injector.get(binding.id), nullptr);
    }
  }
}

const ValidationCase kValidationCases[] = {
    {"EmptyScope", [] { return scope("Scope", {}); }, ""},
    {"SelfDependency", [] { return scope("Scope", {declare("A", 1, {required(1)})}); },
     "Binding 'A' depends on itself."},
    {"OptionalSelfDependency", [] { return scope("Scope", {declare("A", 1, {optionalDep(1)})}); },
     "Binding 'A' depends on itself."},
    {"UnresolvableOptionalByDeclaredName",
     [] { return scope("Scope", {declare("A", 1, {optionalDep(7, "Missing")})}); },
     "Binding 'A' has an unresolvable optional dependency 'Missing' (not registered in this "
     "scope or any parent scope)."},
    {"UnresolvableRequiredById", [] { return scope("Scope", {declare("A", 1, {required(42)})}); },
     "Binding 'A' has an unresolvable required dependency 'BindingId 0x2a' (not registered in "
     "this scope or any parent scope)."},
    {"ConditionalOnUnregisteredPasses",
     [] { return scope("Scope", {declare("A", 1, {conditionalDep(42)})}); }, ""},
    {"CycleThroughGatedBindingPasses",
     [] {
       // A needs G and G needs A, yet the scope passes: G is gated off, so its edge back to A does
       // not count as a cycle.
       return scope("Scope", {declare("A", 1, {required(2)}),
                              declare("G", 2, {required(1)}, {}, /*gated=*/true)});
     },
     ""},
    {"TwoCycleNamesTheSecondWithTheFirstAsBackEdge",
     [] {
       // The loop is 1 -> 2 -> 1. The message names B, whose dependency leads back to A, and uses
       // the registered name 'A' instead of the text "declared A".
       return scope("Scope", {declare("A", 1, {required(2, "declared B")}),
                              declare("B", 2, {required(1, "declared A")})});
     },
     "Binding 'B' is part of a dependency cycle (back-edge to 'A')."},
    {"LongChainPasses",
     [] {
       // Each binding requires the next, 1 -> 2 up to 2000, and the last requires nothing, so
       // there is no cycle. A walk that recursed once per dependency would go 2000 calls deep.
       std::vector<RI::BindingDescriptor> chain;
       for (BindingId id = 1; id <= 2000; ++id)
         chain.push_back(
             declare("C" + std::to_string(id), id,
                     id < 2000 ? std::vector<Dep>{required(id + 1)} : std::vector<Dep>{}));
       return scope("Scope", std::move(chain));
     },
     ""},
};

// The case name becomes part of the test name, so it must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, RuntimeInjectorValidation, ::testing::ValuesIn(kValidationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimeInjectorRecords, CollidingExternalEmptiesTheScopeAndDestroysEachExternalOnce) {
  // Declared first so that it outlives the injector: each Recorded object notes its destruction
  // through a raw pointer to it.
  Journal journal;
  RI::ScopeDescriptor descriptor = scope("Scope", {declare("Declared", 1)});
  TVQ::Vector<RI::ExternalBinding> externals;
  externals.push_back(external(10, "First", new Recorded("first", &journal)));
  // Id 1 is taken by "Declared". When this entry fails, "First" has already been adopted and
  // "Last" is not yet reached, so the objects to destroy sit in two places.
  externals.push_back(external(1, "Colliding", new Recorded("colliding", &journal)));
  externals.push_back(external(11, "Last", new Recorded("last", &journal)));
  RI injector(descriptor, std::move(externals), RI::FailureMode::Tolerant);
  EXPECT_EQ(injector.error(),
            "External binding 'Colliding' collides with an already-registered "
            "binding.");
  // The list's own entries from the last, then the adopted ones.
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"destroy last", "destroy colliding", "destroy first"}));
  // The declared binding was registered without fault before the collision, but it goes too: a
  // failed scope keeps no part of its records.
  EXPECT_FALSE(injector.contains(1));
  EXPECT_FALSE(injector.contains(10));
  EXPECT_EQ(injector.get(10), nullptr);
}

TEST(RuntimeInjectorRecords, FirstDescriptorOfAnIdWinsSilently) {
  FLog::testing::ScopedChannel channel(FLog::RuntimeInjector, 6, 6);
  FLog::testing::LogCapture log;
  // The factories differ so that the value tells which descriptor was kept: 100 for the first, 200
  // for the second.
  RI::ScopeDescriptor descriptor = scope("Scope", {declare("First", 1, {}, serviceFactory(100)),
                                                   declare("Second", 1, {}, serviceFactory(200))});
  RI injector(descriptor, noExternals(), RI::FailureMode::Fatal);
  EXPECT_EQ(injector.bindingName(1), "First");
  EXPECT_EQ(valueOf(injector.get(1)), 100);
  // A repeated id is no fault. Fatal mode lets it pass, no log line names the dropped descriptor,
  // and the total counts one binding for two descriptors.
  EXPECT_EQ(log.count("Second"), 0u);
  EXPECT_EQ(log.count("Injector constructed 1 bindings."), 1u);
}

TEST(RuntimeInjectorRecords, OneDescriptorServesTwoInjectorsWithOneProviderCall) {
  std::atomic<int> providerCalls{0};
  RI::ScopeDescriptor descriptor;
  descriptor.name = "Shared";
  RI::BindingDescriptor binding;
  binding.name = "A";
  binding.id = 1;
  // Captures the counter by reference, so the counter must outlive every copy of this provider,
  // including the one stored in the descriptor.
  binding.infoProvider = [&providerCalls] {
    providerCalls.fetch_add(1);
    RI::BindingInfo info;
    info.factory = serviceFactory(5);
    return info;
  };
  descriptor.bindings.push_back(binding);
  RI one(descriptor, noExternals(), RI::FailureMode::Fatal);
  // The first constructor stored the provider's result in the caller's descriptor, and this one
  // uses it. Constructing an injector therefore changes the descriptor passed in.
  RI two(descriptor, noExternals(), RI::FailureMode::Fatal);
  EXPECT_EQ(providerCalls.load(), 1);
  EXPECT_TRUE(descriptor.bindings[0].cachedInfo.has_value());
  EXPECT_EQ(valueOf(one.get(1)), 5);
  EXPECT_EQ(valueOf(two.get(1)), 5);
  // What the injectors share is the info with its factory, not the object: each builds its own
  // Service of value 5.
  EXPECT_NE(one.get(1), two.get(1));
}

TEST(RuntimeInjectorRecords, EmptyProviderOrExcludedBindingRegistersAsExpected) {
  RI::ScopeDescriptor descriptor = scope("Scope", {});
  RI::BindingDescriptor empty;
  // This descriptor gets neither a provider nor a cached info. It is still registered, but as a
  // binding that is gated off.
  empty.name = "Empty";
  empty.id = 1;
  descriptor.bindings.push_back(empty);
  RI::BindingDescriptor excluded = declare("Excluded", 2);
  // Fills the cache by hand, so that the injector reads this info with its excluded mark instead
  // of calling the provider, which would return one without it.
  excluded.cachedInfo = excluded.infoProvider();
  excluded.cachedInfo->excluded = true;
  descriptor.bindings.push_back(excluded);
  RI injector(descriptor, noExternals(), RI::FailureMode::Fatal);
  // An assertion, not an expectation, since the next lines dereference the result.
  ASSERT_NE(injector.findBinding(1), nullptr);
  EXPECT_EQ(injector.findBinding(1)->state.load(), RI::BindingState::NotCreatable);
  EXPECT_EQ(injector.findBinding(1)->reason, RI::NotCreatableReason::GatedOff);
  EXPECT_TRUE(injector.contains(1));
  EXPECT_EQ(injector.get(1), nullptr);
  EXPECT_EQ(injector.explainNotCreatable(1),
            "Binding 'Empty' cannot be created -- it is gated off.");
  // Unlike a gated binding, an excluded one leaves no record at all, so there is also nothing to
  // explain.
  EXPECT_FALSE(injector.contains(2));
  EXPECT_EQ(injector.explainNotCreatable(2), "");
}

TEST(RuntimeInjectorRecords, ParentsAnswerInOrderAndTheirNullStands) {
  std::atomic<int> nullCalls{0};
  // Returns an Instance with no object, so a request for the binding runs the factory and still
  // yields null.
  RI::Factory nothing = [&nullCalls](RI::ResolvedDependencies, RI::DeclaredDependencies) {
    nullCalls.fetch_add(1);
    return RI::Instance();
  };
  RI::ScopeDescriptor firstScope = scope(
      "First", {declare("Shared", 2, {}, nothing), declare("Own", 1, {}, serviceFactory(11))});
  RI::ScopeDescriptor secondScope =
      scope("Second", {declare("Shared", 2, {}, serviceFactory(22)),
                       declare("OnlySecond", 3, {}, serviceFactory(33))});
  RI first(firstScope, noExternals(), RI::FailureMode::Fatal);
  RI second(secondScope, noExternals(), RI::FailureMode::Fatal);
  RI::ScopeDescriptor childScope =
      scope("Child", {declare("Own", 1, {}, serviceFactory(1)),
                      declare("User", 4, {optionalDep(2), required(3)})});
  RI child(childScope, std::vector<Injector*>{&first, &second}, noExternals(),
           RI::FailureMode::Fatal);

  // The child's own record comes before its parents. "First" declares id 1 as well, with value 11,
  // but get(1) below gives 1.
  EXPECT_EQ(child.findOwner(1), &child);
  EXPECT_EQ(child.findOwner(2), &first);
  EXPECT_EQ(child.findOwner(3), &second);
  EXPECT_EQ(child.findOwner(99), nullptr);
  EXPECT_TRUE(child.contains(3));
  EXPECT_FALSE(child.contains(99));
  EXPECT_EQ(valueOf(child.get(1)), 1);
  // The first parent holds 2 and answers null; the second is not asked.
  EXPECT_EQ(child.get(2), nullptr);
  // One call proves that the null came from running first's factory, not from a lookup that
  // failed.
  EXPECT_EQ(nullCalls.load(), 1);
  EXPECT_EQ(valueOf(child.get(3)), 33);
  EXPECT_EQ(child.get(99), nullptr);
  // The name registered by the owning parent wins; the declared text is used only when no scope
  // knows the id, as with 99.
  EXPECT_EQ(child.describeDependency(3, "declared"), "OnlySecond");
  EXPECT_EQ(child.describeDependency(99, "declared"), "declared");
  // The optional dependency 2 resolves to null and does not stop User from being built, while the
  // required 3 comes from the second parent.
  EXPECT_NE(child.get(4), nullptr);
}

TEST(RuntimeInjectorRecordsDeathTest, CollisionUnderFatalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RI::ScopeDescriptor descriptor = scope("Scope", {declare("Declared", 1)});
        TVQ::Vector<RI::ExternalBinding> externals;
        externals.push_back(external(1, "Colliding", nullptr));
        RI injector(descriptor, std::move(externals), RI::FailureMode::Fatal);
      },
      literally("External binding 'Colliding' collides with an already-registered binding."));
}

TEST(RuntimeInjectorRecordsDeathTest, NullParentEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Tolerant mode does not soften this: a null parent ends the process in either mode's place of
  // error(). The cast selects the constructor that takes a single parent.
  EXPECT_DEATH(
      {
        RI::ScopeDescriptor descriptor = scope("Scope", {});
        RI injector(descriptor, static_cast<Injector*>(nullptr), noExternals(),
                    RI::FailureMode::Tolerant);
      },
      literally("RuntimeInjector parent list contains nullptr"));
}

// Registers one binding whose dependency vector lives on `arena`.
void registerWithDependenciesOn(TVQ::Arena* arena) {
  RI::ScopeDescriptor descriptor = scope("Scope", {declare("A", 1)});
  // Move construction keeps the other arena; the registration's move
  // assignment into the record's vector cannot.
  RI::BindingInfo info{serviceFactory(1), TVQ::Vector<Dep>(arena), false, false};
  // Moved in, since the vector has to arrive with its own arena. With the cache filled,
  // registration takes this info and does not call the provider.
  descriptor.bindings[0].cachedInfo.emplace(std::move(info));
  RI injector(descriptor, noExternals(), RI::FailureMode::Tolerant);
}

TEST(RuntimeInjectorRecordsDeathTest, DependencyVectorOnAnotherArenaPanicsAtRegistration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TVQ::PoolArena other(16);
  // The vector holds no elements, so the difference in arenas alone is enough to panic.
  EXPECT_DEATH(registerWithDependenciesOn(&other),
               literally("can't assign vectors with different memory arenas, use 'copyFrom' "
                         "methods instead"));
}

}  // namespace
}  // namespace ZVT
