// The injector over time: one build per binding with waiters on threads and
// routines, failed builds, createAll's order and count, teardown order, the
// yield permission during teardown, telemetry, and runtime cycles (on one
// thread, on two, across two injectors) that end the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "base/flags/log_test_util.h"
#include "base/tasks/thread.h"
#include "engine/components/runtime_injector.h"
#include "engine/components/runtime_injector_test_util.h"
#include "engine/components/tasks.h"

namespace ZVT {
namespace {

using namespace injector_testing;

// Polls `done` for up to ten seconds; a routine parks meanwhile, so that
// its worker runs the others.
template <typename F>
bool creationEventually(F done) {
  // Ten thousand sleeps of 1000 microseconds make the ten seconds. `done` is called again after
  // the loop, so the answer reflects the state at the end, and the condition must be free of side
  // effects and stay true once it is true.
  for (int i = 0; i < 10000 && !done(); ++i) TVQ::this_thread::sleepFor(1000);
  return done();
}

// Installs a recording telemetry factory for the test, and empties the
// slots again after.
class ScopedRecordingTelemetry {
 public:
  // The factory is installed in the member initializer, so it is in place before anything declared
  // later in a test can send. Tests declare this object ahead of the injector for that reason: the
  // injector's destructor still sends "Destroyed" records, and they have to be recorded too.
  ScopedRecordingTelemetry() : factory(Log::testing::RecordingFactory::install()) {
    factory->followRecordThrottles(true);
  }
  // The member `factory` is released after this body, so the recorder is still alive while the
  // callback is being replaced.
  ~ScopedRecordingTelemetry() { Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr); }
  std::shared_ptr<Log::testing::RecordingFactory> factory;
};

// Keeps the order of the record, so comparing the result with a list checks the order of the
// `addField` calls and not just which fields are present.
std::vector<std::string> fieldNames(const Log::testing::SentRecord& record) {
  std::vector<std::string> names;
  for (const auto& field : record.fields) names.push_back(field.key);
  return names;
}

// One caller moves the binding from NotCreated to Creating under the injector's mutex and builds.
// Callers that find it Creating go through `waitForBuild`, and one that comes after the build
// takes the Created fast path. The checks hold whichever way a caller goes.
TEST(RuntimeInjectorCreation, SixteenCallersOnThreadsAndRoutinesShareOneBuild) {
  std::atomic<int> calls{0};
  std::atomic<int> started{0};
  RI::Factory slow = [&](RI::ResolvedDependencies, RI::DeclaredDependencies) {
    calls.fetch_add(1);
    // Let every caller arrive and wait meanwhile (bounded).
    creationEventually([&] { return started.load() == 16; });
    // A caller counts itself just before it calls `get`, so sixteen arrivals do not yet mean
    // fifteen waiters. The extra pause gives the last ones time to reach the wait.
    TVQ::this_thread::sleepFor(20000);
    RI::Instance instance;
    instance.handle = RI::InstanceHandle::own(new Service(7));
    return instance;
  };
  RI::ScopeDescriptor descriptor = scope("Slow", {declare("Slow", 1, {}, slow)});
  RI injector(descriptor, noExternals(), RI::FailureMode::Fatal);

  // Sized up front, because atomics can be neither copied nor moved when a vector grows. The slots
  // start as null, so a caller that stored nothing would fail the check below.
  std::vector<std::atomic<void*>> results(16);
  std::atomic<int> finished{0};
  auto caller = [&](int index) {
    // Has to come before `get`: the builder is one of the sixteen and its factory waits for the
    // full count. Counted afterwards, the number could not reach 16 and the factory would sit out
    // its ten seconds.
    started.fetch_add(1);
    results[index] = injector.get(1);
    finished.fetch_add(1);
  };
  std::vector<std::thread> threads;
  std::vector<TVQ::Thread> routines;
  routines.reserve(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back(caller, i);
  // The second half runs on routines, so both kinds of waiter sleep on the same binding. The index
  // is captured by value because the loop goes on changing it.
  for (int i = 8; i < 16; ++i)
    routines.emplace_back(
        "InjectorGet", [&caller, i] { caller(i); }, 65536, 0);
  ASSERT_TRUE(creationEventually([&] { return finished.load() == 16; }));
  for (auto& t : threads) t.join();
  for (auto& r : routines) EXPECT_TRUE(r.tryJoinFor(10000000));

  EXPECT_EQ(calls.load(), 1);
  for (int i = 0; i < 16; ++i) {
    EXPECT_NE(results[i].load(), nullptr);
    EXPECT_EQ(results[i].load(), results[0].load()) << i;
  }
  EXPECT_EQ(valueOf(results[0].load()), 7);
}

// Follows a failed build from both sides. The builder's failure guard stores NotCreatable before
// the wake guard notifies, so a woken waiter sees a finished state that is not Created and returns
// null. The later call stops at the first state check in `create` and does not reach the factory.
TEST(RuntimeInjectorCreation, WaitersOnANullFactoryGetNullAndLaterCallsReturnAtOnce) {
  // The message counted at the end is logged at Verbose severity, so the channel has to let that
  // level through.
  FLog::testing::ScopedChannel channel(FLog::RuntimeInjector, 6, 6);
  FLog::testing::LogCapture log;
  std::atomic<int> calls{0};
  std::atomic<int> started{0};
  RI::Factory nothing = [&](RI::ResolvedDependencies, RI::DeclaredDependencies) {
    calls.fetch_add(1);
    creationEventually([&] { return started.load() == 4; });
    TVQ::this_thread::sleepFor(20000);
    // An empty instance has no object in its handle, which is what `build` tests for.
    return RI::Instance();
  };
  RI::ScopeDescriptor descriptor = scope("Null", {declare("Nothing", 1, {}, nothing)});
  RI injector(descriptor, noExternals(), RI::FailureMode::Fatal);
  std::atomic<int> nonNull{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      started.fetch_add(1);
      if (injector.get(1) != nullptr) nonNull.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(nonNull.load(), 0);
  EXPECT_EQ(injector.get(1), nullptr);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(injector.findBinding(1)->reason, RI::NotCreatableReason::FactoryReturnedNull);
  EXPECT_EQ(injector.explainNotCreatable(1),
            "Binding 'Nothing' cannot be created -- its factory returned null.");
  // The builder logs this and the waiters do not, hence one line for four callers. The text stops
  // before the elapsed time, which differs from run to run.
  EXPECT_EQ(log.count("[FLog::RuntimeInjector] Binding 'Nothing' factory returned nullptr after "),
            1u);
}

// The call for 2 builds its dependency 1 first, so the exception passes through two nested `build`
// frames. Each frame's guards run as it unwinds, leaving 1 and then 2 NotCreatable. Without the
// guards both would stay Creating, and the next `get` on this thread would be taken for a runtime
// cycle.
TEST(RuntimeInjectorCreation, ThrowingFactoryReachesTheCallerOnceAndThenGivesNull) {
  std::atomic<int> calls{0};
  RI::Factory throwing = [&](RI::ResolvedDependencies, RI::DeclaredDependencies) -> RI::Instance {
    calls.fetch_add(1);
    throw std::runtime_error("factory failed");
  };
  RI::ScopeDescriptor descriptor =
      scope("Throwing", {declare("Throws", 1, {}, throwing), declare("User", 2, {required(1)})});
  RI injector(descriptor, noExternals(), RI::FailureMode::Tolerant);
  EXPECT_THROW(injector.get(2), std::runtime_error);
  EXPECT_EQ(injector.findBinding(1)->state.load(), RI::BindingState::NotCreatable);
  // The dependent left through the exception too.
  EXPECT_EQ(injector.findBinding(2)->state.load(), RI::BindingState::NotCreatable);
  EXPECT_EQ(injector.get(1), nullptr);
  EXPECT_EQ(injector.get(2), nullptr);
  // Still one after three calls to `get`: a failed binding is not tried again.
  EXPECT_EQ(calls.load(), 1);
}

// Nine is one more than the eight pointers `build` keeps inline, so this goes through the branch
// that reserves space for a longer list.
TEST(RuntimeInjectorCreation, NineDependenciesReachTheFactoryInDeclarationOrder) {
  FLog::testing::ScopedChannel channel(FLog::RuntimeInjector, 6, 6);
  FLog::testing::LogCapture log;
  std::vector<RI::BindingDescriptor> bindings;
  std::vector<Dep> deps;
  for (BindingId id = 1; id <= 9; ++id) {
    // No factory is given here; the check on `seen` relies on the default one making an object
    // whose value is the binding's id.
    bindings.push_back(declare("Dep" + std::to_string(id), id));
    deps.push_back(required(id));
  }
  std::vector<int> seen;
  size_t declaredSeen = 0;
  RI::Factory wide = [&](RI::ResolvedDependencies resolved, RI::DeclaredDependencies declared) {
    for (void* p : resolved) seen.push_back(valueOf(p));
    declaredSeen = declared.size();
    RI::Instance instance;
    instance.handle = RI::InstanceHandle::own(new Service(100));
    return instance;
  };
  bindings.push_back(declare("Wide", 100, deps, wide));
  RI::ScopeDescriptor descriptor = scope("Wide", std::move(bindings));
  RI injector(descriptor, noExternals(), RI::FailureMode::Fatal);
  EXPECT_EQ(valueOf(injector.get(100)), 100);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(declaredSeen, 9u);
  // The elapsed time stands between the two halves of the message, so they are counted separately.
  // The second half is still specific to 'Wide', since the nine others have no dependencies.
  EXPECT_EQ(log.count("Created binding 'Wide' in "), 1u);
  EXPECT_EQ(log.count(" ms (9 deps)."), 1u);
}

// G is gated, so `create` gives null for it. As G is a required dependency, `build` leaves its
// loop there: H is not asked for and A's factory is not called.
TEST(RuntimeInjectorCreation, GatedRequiredDependencyLeavesTheDependentUnresolved) {
  FLog::testing::ScopedChannel channel(FLog::RuntimeInjector, 6, 6);
  FLog::testing::LogCapture log;
  std::atomic<int> calls{0};
  RI::ScopeDescriptor descriptor = scope(
      "Gated",
      {declare("A", 1, {required(2, "declared G"), optionalDep(3)}, serviceFactory(1, &calls)),
       declare("G", 2, {}, {}, /*gated=*/true), declare("H", 3, {}, {}, /*gated=*/true)});
  RI injector(descriptor, noExternals(), RI::FailureMode::Tolerant);
  EXPECT_EQ(injector.get(1), nullptr);
  const RI::Binding* a = injector.findBinding(1);
  EXPECT_EQ(a->state.load(), RI::BindingState::NotCreatable);
  EXPECT_EQ(a->reason, RI::NotCreatableReason::RequiredDependencyUnresolved);
  // The id is kept apart from the reason so that `explainNotCreatable` can name the dependency.
  // The expected text says 'G', the name G was registered under, and not the "declared G" written
  // at the dependency.
  EXPECT_EQ(a->unresolvedDependency, 2u);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(injector.explainNotCreatable(*a),
            "Binding 'A' cannot be created -- required dependency 'G' is unresolved.");
  EXPECT_EQ(log.count("[FLog::RuntimeInjector] Binding 'A' became NotCreatable: required dep 'G' "
                      "unresolved."),
            1u);
}

// A null still takes up its place in the list. With H gated, C conditional and R required, the
// factory sees null, null, R, so positions match the declaration.
TEST(RuntimeInjectorCreation, OptionalDependencyResolvedToNothingPassesNull) {
  FLog::testing::ScopedChannel channel(FLog::RuntimeInjector, 6, 6);
  FLog::testing::LogCapture log;
  std::vector<void*> seen;
  RI::Factory user = [&](RI::ResolvedDependencies resolved, RI::DeclaredDependencies) {
    // Copied out, because the pointers come from a vector local to `build` that is gone once the
    // binding is built.
    seen.assign(resolved.begin(), resolved.end());
    RI::Instance instance;
    instance.handle = RI::InstanceHandle::own(new Service(1));
    return instance;
  };
  RI::ScopeDescriptor descriptor =
      scope("Optional", {declare("A", 1, {optionalDep(2), conditionalDep(3), required(4)}, user),
                         declare("H", 2, {}, {}, true), declare("C", 3), declare("R", 4)});
  RI injector(descriptor, noExternals(), RI::FailureMode::Fatal);
  ASSERT_NE(injector.get(1), nullptr);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], nullptr);
  EXPECT_EQ(seen[1], nullptr);  // conditional: never resolved
  EXPECT_EQ(valueOf(seen[2]), 4);
  // A null alone would not tell a skipped dependency from a failed one; the untouched state shows
  // that `build` did not try to create C.
  EXPECT_EQ(injector.findBinding(3)->state.load(), RI::BindingState::NotCreated);
  EXPECT_EQ(log.count("[FLog::RuntimeInjector] Binding 'A' optional dep 'H' resolved to nullptr."),
            1u);
}

struct CreateAllCase {
  const char* name;
  // Makes B require A, which pulls A forward although the test lists it in `last`.
  bool bNeedsA;
  std::vector<std::string> order;
};

class RuntimeInjectorCreateAll : public ::testing::TestWithParam<CreateAllCase> {};

// The first list starts with C, which needs D, so D and C are built. The pass by name skips A
// because it is in `last`, builds B and finds C and D done. A then follows, giving D, C, B, A. If
// B needs A, A is built on the way to B and the final request finds it ready, giving D, C, A, B.
TEST_P(RuntimeInjectorCreateAll, BuildsFirstThenByNameThenLastAndCountsThisCall) {
  ScopedRecordingTelemetry telemetry;
  Journal journal;
  std::vector<Dep> bDeps;
  if (GetParam().bNeedsA) bDeps.push_back(required(1));
  RI::ScopeDescriptor descriptor =
      scope("All", {declare("A", 1, {}, recordedFactory("A", &journal)),
                    declare("B", 2, bDeps, recordedFactory("B", &journal)),
                    declare("C", 3, {required(4)}, recordedFactory("C", &journal)),
                    declare("D", 4, {}, recordedFactory("D", &journal))});
  TVQ::Vector<RI::ExternalBinding> externals;
  externals.push_back(external(50, "External", new Recorded("External", &journal)));
  {
    RI injector(descriptor, std::move(externals), RI::FailureMode::Fatal);
    // Besides C, this lists an external binding (50) and an id that is not registered (77).
    // `createAll` passes over both without failing.
    const BindingId first[] = {3, 50, 77};
    const BindingId last[] = {1};
    injector.createAll(first, last);
    std::vector<std::string> builds;
    // The journal also records other events, so entries are picked by their prefix, and
    // `substr(6)` cuts off the six characters of "build ".
    for (const std::string& entry : journal.entries())
      if (entry.rfind("build ", 0) == 0) builds.push_back(entry.substr(6));
    EXPECT_EQ(builds, GetParam().order);
    injector.createAll({}, {});

    // Read while the injector is still alive, so its "Destroyed" record is not among them.
    auto sent = telemetry.factory->sent("RuntimeInjectorTelemetry");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].get<std::string>("operation"), "CreateAll");
    // The external is also in the creation order, but it was there before the call. The count is
    // the growth during the call, so it is 4 and not 5, and the second call, which finds
    // everything built, reports 0.
    EXPECT_EQ(sent[0].get<uint64_t>("numBindings"), 4u);
    EXPECT_EQ(sent[1].get<uint64_t>("numBindings"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, RuntimeInjectorCreateAll,
    ::testing::Values(CreateAllCase{"LastComesLast", false, {"D", "C", "B", "A"}},
                      CreateAllCase{"LastAlreadyNeeded", true, {"D", "C", "A", "B"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Reaching the check at all is the main point: under Tolerant, `createAll` returns before it looks
// for unresolved bindings, so A keeps its reason and the process goes on.
TEST(RuntimeInjectorCreation, CreateAllUnderTolerantLeavesUnresolvedBindingsSilently) {
  RI::ScopeDescriptor descriptor =
      scope("Tolerant", {declare("A", 1, {required(2)}), declare("G", 2, {}, {}, true)});
  RI injector(descriptor, noExternals(), RI::FailureMode::Tolerant);
  injector.createAll({}, {});
  EXPECT_EQ(injector.findBinding(1)->reason, RI::NotCreatableReason::RequiredDependencyUnresolved);
}

// Teardown makes three separate passes over the creation order, each from the newest back, so an
// object may still use another during the first two. The external was entered at construction,
// before A, B and C, and therefore comes last in each pass. It has no "build" entry because the
// test makes it itself, and "Never" has no entries because nobody asked for it.
TEST(RuntimeInjectorTeardown, CallsEveryStartThenEveryTeardownThenDestroysNewestFirst) {
  Journal journal;
  RI::ScopeDescriptor descriptor =
      scope("Teardown", {declare("A", 1, {}, recordedFactory("A", &journal)),
                         declare("B", 2, {required(1)}, recordedFactory("B", &journal)),
                         declare("C", 3, {}, recordedFactory("C", &journal)),
                         declare("Never", 4, {}, recordedFactory("Never", &journal))});
  TVQ::Vector<RI::ExternalBinding> externals;
  externals.push_back(external(50, "E", new Recorded("E", &journal)));
  {
    RI injector(descriptor, std::move(externals), RI::FailureMode::Fatal);
    // Builds A first as a dependency, so the creation order is E, A, B and, after the next line,
    // C.
    injector.get(2);
    injector.get(3);
  }
  EXPECT_EQ(
      journal.entries(),
      (std::vector<std::string>{"build A", "build B", "build C", "start C", "start B", "start A",
                                "start E", "teardown C", "teardown B", "teardown A", "teardown E",
                                "destroy C", "destroy B", "destroy A", "destroy E"}));
}

// Both requests are refused by the teardown check in `create`, which comes before any dependency
// is looked at. 'Late' is thus turned down in its own right and not because 'Unbuilt' failed.
TEST(RuntimeInjectorTeardown, ALifecycleAskingForAnUnbuiltBindingGetsNull) {
  FLog::testing::ScopedChannel channel(FLog::RuntimeInjector, 6, 6);
  FLog::testing::LogCapture log;
  Journal journal;
  RI::ScopeDescriptor descriptor =
      scope("Late", {declare("Unbuilt", 2), declare("Late", 3, {required(2)})});
  auto* object = new Recorded("E", &journal);
  TVQ::Vector<RI::ExternalBinding> externals;
  externals.push_back(external(50, "E", object));
  // Not null on purpose: if the callback did not run, the null checks below would fail.
  void* answer = reinterpret_cast<void*>(1);
  void* dependentAnswer = reinterpret_cast<void*>(1);
  RI::NotCreatableReason reason = RI::NotCreatableReason::None;
  std::string why;
  {
    RI injector(descriptor, std::move(externals), RI::FailureMode::Fatal);
    // Runs from the first teardown pass, inside the injector's destructor body, when its members
    // are still alive. Reason and text are read here because the injector is gone by the time of
    // the checks.
    object->onStart = [&] {
      answer = injector.get(2);
      dependentAnswer = injector.get(3);
      reason = injector.findBinding(2)->reason;
      why = injector.explainNotCreatable(2);
    };
  }
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(dependentAnswer, nullptr);
  EXPECT_EQ(reason, RI::NotCreatableReason::TeardownInProgress);
  EXPECT_EQ(why, "Binding 'Unbuilt' cannot be created -- injector teardown is in progress.");
  EXPECT_EQ(log.count("[FLog::RuntimeInjector] Binding 'Unbuilt' cannot be created because Late "
                      "Injector teardown is in progress."),
            1u);
}

TEST(RuntimeInjectorTeardown, OnATaskWithoutPermissionTeardownMayWaitWithoutBound) {
  // Both flags start at the value the checks reject, so a step that did not run cannot pass
  // unnoticed.
  std::atomic<bool> allowedDuring{false};
  std::atomic<bool> allowedAfter{true};
  std::atomic<bool> done{false};
  TVQ::Thread task(
      "InjectorTask",
      [&] {
        // The destructor opens the permission only if `Tasks::isTask()` holds, so the routine has
        // to become a task first.
        Tasks::initializeTask("Teardown task");
        // Switched off so that a permission seen during teardown can only come from the
        // destructor.
        Tasks::setUnboundedYieldAllowed(false);
        Journal journal;
        auto* object = new Recorded("E", &journal);
        object->onTeardownCall = [&] {
          // Fatal unless teardown opened the permission.
          Tasks::checkUnboundedYield();
          allowedDuring = Tasks::isUnboundedYieldAllowed();
        };
        RI::ScopeDescriptor descriptor = scope("Task", {});
        TVQ::Vector<RI::ExternalBinding> externals;
        externals.push_back(external(1, "E", object));
        { RI injector(descriptor, std::move(externals), RI::FailureMode::Fatal); }
        // The injector's block has ended, so this reads whether the earlier setting came back.
        allowedAfter = Tasks::isUnboundedYieldAllowed();
        done = true;
      },
      262144, 0);
  EXPECT_TRUE(task.tryJoinFor(10000000));
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(allowedDuring.load());
  EXPECT_FALSE(allowedAfter.load());
}

TEST(RuntimeInjectorTelemetry, BothEventsCarryTheirFieldsInOrder) {
  ScopedRecordingTelemetry telemetry;
  {
    RI::ScopeDescriptor descriptor = scope("Telemetry", {declare("A", 1)});
    RI injector(descriptor, noExternals(), RI::FailureMode::Fatal);
    injector.createAll({}, {});
  }
  auto bindingEvents = telemetry.factory->sent("RuntimeInjectorBindingTelemetry");
  ASSERT_EQ(bindingEvents.size(), 2u);
  for (const auto& event : bindingEvents) {
    EXPECT_EQ(fieldNames(event), (std::vector<std::string>{"scope", "name", "operation", "time"}));
    EXPECT_EQ(event.get<std::string>("scope"), "Telemetry");
    EXPECT_EQ(event.get<std::string>("name"), "A");
    // Zero is accepted, since building or destroying so small an object may take less than the
    // clock can show.
    EXPECT_GE(event.get<double>("time"), 0.0);
    EXPECT_EQ(event.backends, uint32_t{Telemetry::EventIngest | Telemetry::Points});
  }
  EXPECT_EQ(bindingEvents[0].get<std::string>("operation"), "Created");
  EXPECT_EQ(bindingEvents[1].get<std::string>("operation"), "Destroyed");
  auto scopeEvents = telemetry.factory->sent("RuntimeInjectorTelemetry");
  ASSERT_EQ(scopeEvents.size(), 2u);
  for (const auto& event : scopeEvents)
    EXPECT_EQ(fieldNames(event),
              (std::vector<std::string>{"scope", "operation", "time", "numBindings"}));
  EXPECT_EQ(scopeEvents[0].get<std::string>("operation"), "CreateAll");
  EXPECT_EQ(scopeEvents[1].get<std::string>("operation"), "Destroyed");
  // For "Destroyed" the number is the whole creation order, externals included. With no externals
  // here it is just A.
  EXPECT_EQ(scopeEvents[1].get<uint64_t>("numBindings"), 1u);
}

TEST(RuntimeInjectorTelemetry, ThrottleAtZeroDropsBindingEventsOnly) {
  ScopedRecordingTelemetry telemetry;
  // Only the binding record points at this flag; the scope record has a null throttle and is sent
  // regardless. The override outlives the injector, so it covers the "Destroyed" event as well as
  // "Created".
  FLog::testing::ScopedInt throttle(DFInt::RuntimeInjectorTelemetryThrottleHundredthsPercent, 0);
  {
    RI::ScopeDescriptor descriptor = scope("Throttled", {declare("A", 1)});
    RI injector(descriptor, noExternals(), RI::FailureMode::Fatal);
    injector.createAll({}, {});
  }
  EXPECT_TRUE(telemetry.factory->sent("RuntimeInjectorBindingTelemetry").empty());
  EXPECT_EQ(telemetry.factory->sent("RuntimeInjectorTelemetry").size(), 2u);
}

// `createAll` first builds what it can and then ends the process over the unresolved binding with
// the least name. G is NotCreatable too, but for a different reason, so the message names A.
TEST(RuntimeInjectorCreationDeathTest, CreateAllUnderFatalEndsOnAnUnresolvedRequirement) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RI::ScopeDescriptor descriptor =
            scope("Fatal", {declare("A", 1, {required(2)}), declare("G", 2, {}, {}, true)});
        RI injector(descriptor, noExternals(), RI::FailureMode::Fatal);
        injector.createAll({}, {});
      },
      literally("Binding 'A' cannot be created -- required dependency 'G' is unresolved."));
}

// A factory that asks `injector` for `other` (not a declared dependency).
RI::Factory askingFactory(Injector** injector, BindingId other, std::latch* both) {
  // Takes a pointer to the injector pointer because the factories exist before the injector does;
  // the test fills in the pointer after construction, before the first `get`.
  return [injector, other, both](RI::ResolvedDependencies, RI::DeclaredDependencies) {
    // Holds each factory until the other is running as well, so both bindings are Creating before
    // either is asked for. The test on one thread passes null, as a latch for two would block it
    // for good.
    if (both != nullptr) both->arrive_and_wait();
    (*injector)->get(other);
    RI::Instance instance;
    instance.handle = RI::InstanceHandle::own(new Service(0));
    return instance;
  };
}

// Both ways of finding a cycle, the same-thread check and the wait table, end in `runtimeCycle`,
// so the three tests below can expect the same text.
constexpr const char* kRuntimeCycle = "Circular dependency detected during binding creation";

// A's factory asks for B, whose factory asks for A again. A is Creating and its recorded creator
// is this very thread, so `waitForBuild` stops before it consults the wait table. Neither binding
// declares the other, which is why validation at construction has nothing to object to.
TEST(RuntimeInjectorCreationDeathTest, RuntimeCycleOnOneThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Injector* self = nullptr;
        RI::ScopeDescriptor descriptor =
            scope("Cycle", {declare("A", 1, {}, askingFactory(&self, 2, nullptr)),
                            declare("B", 2, {}, askingFactory(&self, 1, nullptr))});
        RI injector(descriptor, noExternals(), RI::FailureMode::Fatal);
        self = &injector;
        injector.get(1);
      },
      kRuntimeCycle);
}

// Neither thread asks for a binding it is building itself, so the wait table has to find this one.
// Say the main thread is entered first, waiting for B. The other thread then wants A, whose
// builder is the main thread, which waits for B, whose builder is the other thread itself, and
// `enter` refuses.
TEST(RuntimeInjectorCreationDeathTest, RuntimeCycleOnTwoThreadsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::latch both(2);
        Injector* self = nullptr;
        RI::ScopeDescriptor descriptor =
            scope("Cycle", {declare("A", 1, {}, askingFactory(&self, 2, &both)),
                            declare("B", 2, {}, askingFactory(&self, 1, &both))});
        RI injector(descriptor, noExternals(), RI::FailureMode::Fatal);
        self = &injector;
        std::thread other([&] { injector.get(2); });
        injector.get(1);
        other.join();
      },
      kRuntimeCycle);
}

// Each injector has its own mutex and bindings, so neither can see the whole cycle. It shows up
// because the wait table is shared by the process and keyed by thread id, here for a plain thread
// and a routine.
TEST(RuntimeInjectorCreationDeathTest, RuntimeCycleAcrossTwoInjectorsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::latch both(2);
        Injector* first = nullptr;
        Injector* second = nullptr;
        RI::ScopeDescriptor one =
            scope("One", {declare("A", 1, {}, askingFactory(&second, 2, &both))});
        RI::ScopeDescriptor two =
            scope("Two", {declare("B", 2, {}, askingFactory(&first, 1, &both))});
        RI injectorOne(one, noExternals(), RI::FailureMode::Fatal);
        RI injectorTwo(two, noExternals(), RI::FailureMode::Fatal);
        first = &injectorOne;
        second = &injectorTwo;
        TVQ::Thread other(
            "CycleRoutine", [&] { injectorTwo.get(2); }, 65536, 0);
        injectorOne.get(1);
        other.tryJoinFor(10000000);
      },
      kRuntimeCycle);
}

}  // namespace
}  // namespace ZVT
