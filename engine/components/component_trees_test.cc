// Component trees on a real manager: a fixture class whose callbacks record
// every call, key types Doc -> Tab, the refusal codes of tree creation and
// deletion, the creation and deletion orders, and the listings read back by
// dot and python3.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "base/flags/log_test_util.h"
#include "engine/components/component_manager_test_util.h"
#include "base/flags/telemetry_factory.h"
#include "engine/components/component_manager.h"
#include "base/runtime/scope_exit.h"
#include "platform/process/program_test_util.h"

namespace ZVT::Component {
namespace {

constexpr ClassId kTreesTestClass = 0x7EE5;
constexpr KeyTypeId kDocType = 1;
constexpr KeyTypeId kTabType = 2;
constexpr KeyTypeId kPaneType = 3;  // parent Tab
constexpr KeyTypeId kSessionType = 4;

class TreesTestRegistration : public IComponentRegistration {
 public:
  explicit TreesTestRegistration(std::string name, ClassId classId = kTreesTestClass,
                                 std::vector<ClassId> dependencyClasses = {})
      : IComponentRegistration(classId, std::move(dependencyClasses)), name_(std::move(name)) {}
  std::string name() const override { return name_; }
  // A scratch event of the installed factory serves as the fields container;
  // it is never sent.
  std::shared_ptr<Telemetry::IFieldsContainer> createTelemetryFields() const override {
    static const Telemetry::EventConfig<Telemetry::EventIngest> kScratch{
        {"TreesTestFields", "default", nullptr}};
    std::shared_ptr<Telemetry::IFieldsContainer> fields =
        Telemetry::ZorvatTelemetryFactory::create(kScratch);
    if (fields != nullptr) fields->addField("component", name_);
    return fields;
  }
  uint64_t typeHash() const override { return std::hash<std::string>()(name_); }
  bool equals(const IComponentRegistration& other) const override {
    return static_cast<const TreesTestRegistration&>(other).name_ == name_;
  }

 private:
  std::string name_;
};

constexpr ClassId kTreesOtherClass = 0x7EE6;

// Keeps its parent's children list, as a key builder does.
class TreesTestKey : public IComponentCreationKey {
 public:
  TreesTestKey(KeyTypeId type, std::string text, IComponentCreationKey* parent)
      : IComponentCreationKey(type, parent), text_(std::move(text)) {
    if (parent != nullptr) parent->children.push_back(this);
  }
  ~TreesTestKey() override {
    if (parent != nullptr) std::erase(parent->children, this);
  }
  void addTelemetryFields(Telemetry::IFieldsContainer& fields) const override {
    fields.addField("key", text_);
  }
  std::string text() const override { return text_; }
  uint64_t hash() const override { return std::hash<std::string>()(text_); }
  bool equals(const IComponentCreationKey& other) const override {
    return static_cast<const TreesTestKey&>(other).text_ == text_;
  }

 private:
  std::string text_;
};

struct TreesTestData : IComponentData {};

class ComponentTreesTest : public ::testing::Test {
 protected:
  ComponentTreesTest() {
    manager.registerCreateFunction(kTreesTestClass, [this](const ComponentId& id, IComponentData*,
                                                           const ComponentId*, size_t count) {
      const std::string name = getComponentDisplayName(id);
      calls.push_back("create " + name);
      dependencyCounts[name] = count;
      if (onCreate) onCreate(id);
      return refuse.count(id.registration->name()) == 0;
    });
    manager.registerShutdownFunction(kTreesTestClass,
                                     [this](const ComponentId& id, IComponentData*) {
                                       calls.push_back("shutdown " + getComponentDisplayName(id));
                                       return true;
                                     });
    manager.registerDeleteFunction(kTreesTestClass, [this](const ComponentId& id, IComponentData*) {
      calls.push_back("delete " + getComponentDisplayName(id));
      return true;
    });
    manager.registerGetGraphMetadataFunction(
        kTreesTestClass, [this](const ComponentId& id, IComponentData*, bool full, json::Writer&) {
          return hidden.count(id.registration->name()) == 0 || !full;
        });
    manager.registerKeyedType(kDocType, "Doc", 0, false);
    manager.registerKeyedType(kTabType, "Tab", kDocType, true);
    manager.registerKeyedType(kPaneType, "Pane", kTabType, true);
    manager.registerKeyedType(kSessionType, "Session", 0, false);
  }

  ~ComponentTreesTest() override {
    manager.deregisterClassId(kTreesTestClass);
    // Handles made only as probes or for unregistered names hold no node.
    for (RegistrationHandle h : handles) manager.deregisterComponent(h);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
      EXPECT_EQ(manager.deleteKey(*it).code, kDeleteKeySuccess);
  }

  RegistrationHandle handle(const std::string& name) {
    const RegistrationHandle h =
        manager.getOrCreateRegistrationHandle(std::make_unique<TreesTestRegistration>(name));
    handles.push_back(h);
    return h;
  }

  RegistrationHandle reg(const std::string& name, const std::vector<std::string>& dependencies = {},
                         std::optional<KeyTypeId> keyType = std::nullopt) {
    const RegistrationHandle h = handle(name);
    std::vector<RegistrationHandle> dependencyHandles;
    for (const std::string& dependency : dependencies)
      dependencyHandles.push_back(handle(dependency));
    std::unique_ptr<IComponentData> data = std::make_unique<TreesTestData>();
    const ComponentResult result = manager.registerComponent(h, dependencyHandles, data, keyType);
    EXPECT_EQ(result.code, kRegisterSuccess) << name << ": " << result.message;
    return h;
  }

  ComponentKeyHandle key(KeyTypeId type, const std::string& text, ComponentKeyHandle parent = 0) {
    IComponentCreationKey* parentKey = parent != 0 ? manager.getKey(parent) : nullptr;
    const ComponentKeyHandle h =
        manager.getOrCreateKeyHandle(std::make_unique<TreesTestKey>(type, text, parentKey));
    keys.push_back(h);
    return h;
  }

  ComponentResult create(RegistrationHandle h, ComponentKeyHandle k = 0) {
    return manager.createComponentTree({h, k, k != 0});
  }
  ComponentResult destroy(RegistrationHandle h, ComponentKeyHandle k = 0) {
    return manager.deleteComponentTree({h, k, k != 0});
  }

  ComponentManager manager;
  std::vector<ComponentKeyHandle> keys;
  std::vector<RegistrationHandle> handles;
  std::vector<std::string> calls;
  std::map<std::string, size_t> dependencyCounts;
  std::set<std::string> refuse;
  std::set<std::string> hidden;
  std::function<void(const ComponentId&)> onCreate;
};

TEST_F(ComponentTreesTest, CreationCodesAndTexts) {
  const RegistrationHandle root = reg("Root");
  const RegistrationHandle child = reg("Child", {"Root"});
  const RegistrationHandle orphan = reg("Orphan", {"Missing"});
  const RegistrationHandle docRoot = reg("DocRoot", {}, kDocType);
  const RegistrationHandle paneRoot = reg("PaneRoot", {}, kPaneType);
  const ComponentKeyHandle doc = key(kDocType, "Doc");
  const ComponentKeyHandle tab = key(kTabType, "Tab", doc);
  const ComponentKeyHandle loosePane = key(kPaneType, "Pane", key(kTabType, "LooseTab"));

  struct Case {
    const char* what;
    ComponentResult result;
    int32_t code;
    std::string message;
  };
  // The order matters: later cases see the earlier creations.
  const Case cases[] = {
      {"bad registration handle", manager.createComponentTree({0x0000000500000000, 0, false}), 0,
       "The registration handle passed in is invalid. Registration handles must be retrieved via "
       "getOrCreateRegistrationHandle."},
      {"bad key handle", manager.createComponentTree({root, 0x0000000700000001, true}), 0,
       "The component key handle passed in is invalid. Component key handles must be retrieved "
       "via getOrCreateKeyHandle."},
      {"not registered", create(handle("Never")), 1, "Component 'Never' has not been registered."},
      {"placeholder connected", create(orphan), 1,
       "Component tree with root 'Orphan' cannot be created because component(s) 'Missing' have "
       "not been registered."},
      {"dependency not created", create(child), 2,
       "Component 'Child' has dependencies that have not been created."},
      {"keyed root without key", create(docRoot), 5,
       "Component 'DocRoot' must be created with a key as it was associated with key type during "
       "registration."},
      {"global root with key", create(root, doc), 5,
       "Component 'Root (Key Doc)' cannot be created with a key as a key type was not associated "
       "with its registration."},
      {"parent chain too short", create(paneRoot, loosePane), 6,
       "Component 'PaneRoot (Key Pane/LooseTab)' expected to have 2 parent keys but found 1."},
      {"global created", create(root), 9, ""},
      {"global twice", create(root), 3, "Global component 'Root' was already created."},
      {"keyed created", create(docRoot, doc), 9, ""},
      {"keyed twice", create(docRoot, doc), 4,
       "Keyed component 'DocRoot (Key Doc)' was already created with the same key."},
      {"wrong key type", create(docRoot, tab), 5,
       "Component 'DocRoot (Key Tab/Doc)' cannot be created with key type 2 as it does not match "
       "the registration key type 1."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.code, c.code) << c.what << ": " << c.result.message;
    EXPECT_EQ(c.result.message, c.message) << c.what;
  }
  // The child was created with the root, breadth first.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"create Root", "create Child", "create DocRoot (Key Doc)"}));
  // A placeholder left in the graph stops the class's removal.
  reg("Missing");
}

// Two key types that parent each other are each accepted alone; a tree
// keyed under one of them is refused instead of walking the loop for ever.
TEST_F(ComponentTreesTest, KeyTypesThatParentEachOtherRefuseTheTree) {
  manager.registerKeyedType(30, "Ping", 31, true);
  manager.registerKeyedType(31, "Pong", 30, true);
  const RegistrationHandle looped = reg("Looped", {}, KeyTypeId{30});
  const ComponentKeyHandle k = key(30, "ping-1");
  const ComponentResult result = create(looped, k);
  EXPECT_NE(result.code, kCreateTreeSuccess) << result.message;
  EXPECT_TRUE(calls.empty());
}

TEST_F(ComponentTreesTest, UnrelatedKeyTypesAndNonAncestorDependencies) {
  const RegistrationHandle docRoot = reg("DocRoot", {}, kDocType);
  const RegistrationHandle sessionRoot = reg("SessionRoot", {}, kSessionType);
  reg("Both", {"DocRoot", "SessionRoot"});
  const ComponentKeyHandle session = key(kSessionType, "S");
  const ComponentKeyHandle doc = key(kDocType, "D");
  EXPECT_EQ(create(sessionRoot, session).code, 9);
  const ComponentResult unrelated = create(docRoot, doc);
  EXPECT_EQ(unrelated.code, 7);
  EXPECT_EQ(unrelated.message,
            "Component 'Both' has dependencies on key types that don't have a parent-child "
            "relationship.");

  // A keyed root depending on a component of its own key type.
  const RegistrationHandle tabRoot = reg("TabRoot", {}, kTabType);
  const RegistrationHandle tabChild = reg("TabChild", {"TabRoot"}, kTabType);
  const ComponentKeyHandle tab = key(kTabType, "T", doc);
  EXPECT_EQ(create(tabRoot, tab).code, 9);
  const ComponentResult sameType = create(tabChild, tab);
  EXPECT_EQ(sameType.code, 8);
  EXPECT_EQ(sameType.message, "Key 2 cannot be a child of 2.");
}

TEST_F(ComponentTreesTest, CreationIsBreadthFirstAndWaitsForEveryDependency) {
  const RegistrationHandle a = reg("A");
  const RegistrationHandle b = reg("B");
  reg("A1", {"A"});
  reg("A2", {"A"});
  reg("A11", {"A1"});
  reg("AB", {"A", "B"});
  reg("KeyedRoot", {"A"}, kDocType);
  EXPECT_EQ(create(a).code, 9);
  EXPECT_EQ(calls, (std::vector<std::string>{"create A", "create A1", "create A2", "create A11"}));
  calls.clear();
  EXPECT_EQ(create(b).code, 9);
  EXPECT_EQ(calls, (std::vector<std::string>{"create B", "create AB"}));
  EXPECT_EQ(dependencyCounts["AB"], 2u);
}

TEST_F(ComponentTreesTest, KeyedDeleteRemovesOnlyInstancesUnderTheRootKey) {
  const RegistrationHandle docRoot = reg("Document", {}, kDocType);
  reg("Editor", {"Document"});
  reg("Global");
  const ComponentKeyHandle doc1 = key(kDocType, "Doc1");
  const ComponentKeyHandle doc2 = key(kDocType, "Doc2");
  ASSERT_EQ(create(docRoot, doc1).code, 9);
  ASSERT_EQ(create(docRoot, doc2).code, 9);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"create Document (Key Doc1)", "create Editor (Key Doc1)",
                                      "create Document (Key Doc2)", "create Editor (Key Doc2)"}));
  calls.clear();
  const ComponentResult deleted = destroy(docRoot, doc1);
  EXPECT_EQ(deleted.code, 3) << deleted.message;
  EXPECT_EQ(calls,
            (std::vector<std::string>{"shutdown Editor (Key Doc1)", "shutdown Document (Key Doc1)",
                                      "delete Editor (Key Doc1)", "delete Document (Key Doc1)"}));
  // Deleting it again finds nothing created.
  const ComponentResult again = destroy(docRoot, doc1);
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.message,
            "Keyed component 'Document (Key Doc1)' cannot be deleted as it has not been created "
            "yet.");
  EXPECT_EQ(destroy(handle("Global")).code, 2);
  EXPECT_EQ(destroy(handle("Nobody")).code, 1);
  EXPECT_EQ(manager.deleteComponentTree({0x0000000500000000, 0, false}).code, 0);
  calls.clear();
  // The other key's instances stay and can be listed.
  EXPECT_EQ(destroy(docRoot, doc2).code, 3);
  EXPECT_EQ(calls.size(), 4u);
}

TEST_F(ComponentTreesTest, DependentsGoFirstAndEveryShutdownPrecedesAnyDelete) {
  const RegistrationHandle a = reg("A");
  reg("B", {"A"});
  reg("C", {"B"});
  reg("D", {"A", "C"});
  ASSERT_EQ(create(a).code, 9);
  calls.clear();
  ASSERT_EQ(destroy(a).code, 3);
  ASSERT_EQ(calls.size(), 8u);
  std::vector<std::string> order;
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(calls[i].rfind("shutdown ", 0), 0u) << calls[i];
    ASSERT_EQ(calls[i + 4], "delete " + calls[i].substr(9));
    order.push_back(calls[i].substr(9));
  }
  const auto at = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  EXPECT_LT(at("D"), at("C"));
  EXPECT_LT(at("C"), at("B"));
  EXPECT_LT(at("B"), at("A"));
  EXPECT_LT(at("D"), at("A"));
}

TEST_F(ComponentTreesTest, DeletionRoundsTakeTheirRegistrationsInWalkOrder) {
  // The walk from A reaches A, B, C, D, E. The first round holds the
  // registrations without dependents, D and E. E completes the dependents
  // of C and then of B (its dependencies' order), yet the second round
  // takes them in walk order, B before C; A goes last.
  const RegistrationHandle a = reg("A");
  reg("B", {"A"});
  reg("C", {"A"});
  reg("D", {"B"});
  reg("E", {"C", "B"});
  ASSERT_EQ(create(a).code, 9);
  calls.clear();
  ASSERT_EQ(destroy(a).code, 3);
  EXPECT_EQ(calls, (std::vector<std::string>{"shutdown D", "shutdown E", "shutdown B", "shutdown C",
                                             "shutdown A", "delete D", "delete E", "delete B",
                                             "delete C", "delete A"}));
}

TEST_F(ComponentTreesTest, ADependentCreatedMeanwhileIsNotCreatedAgain) {
  const RegistrationHandle root = reg("Root");
  reg("Side", {"Root"});
  const RegistrationHandle late = reg("Late", {"Root"});
  // Side's create call (made with the mutex released) creates Late's own
  // tree; the queued entry for Late must not call its create again.
  onCreate = [&](const ComponentId& id) {
    if (id.registration->name() == "Side") {
      EXPECT_EQ(create(late).code, 9);
    }
  };
  ASSERT_EQ(create(root).code, 9);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create Late"), 1);
}

TEST_F(ComponentTreesTest, RemovingAClassTakesItsDependentsOutOfEveryGraph) {
  // The other class may depend on this one; its dependent of both goes
  // with this class's tree, and the registration it also depended on must
  // not keep a pointer to it (ASan reads the freed one otherwise).
  for (ClassId c : {kTreesOtherClass}) {
    manager.registerCreateFunction(
        c, [](const ComponentId&, IComponentData*, const ComponentId*, size_t) { return true; });
    manager.registerDeleteFunction(c, [](const ComponentId&, IComponentData*) { return true; });
    manager.registerGetGraphMetadataFunction(
        c, [](const ComponentId&, IComponentData*, bool, json::Writer&) { return true; });
  }
  const auto other = [&](const std::string& name, std::vector<RegistrationHandle> dependencies) {
    const RegistrationHandle h =
        manager.getOrCreateRegistrationHandle(std::make_unique<TreesTestRegistration>(
            name, kTreesOtherClass, std::vector<ClassId>{kTreesTestClass}));
    std::unique_ptr<IComponentData> data = std::make_unique<TreesTestData>();
    EXPECT_EQ(manager.registerComponent(h, dependencies, data, std::nullopt).code, 9) << name;
    return h;
  };
  const RegistrationHandle mine = reg("Mine");
  const RegistrationHandle kept = other("Kept", {});
  other("Both", {mine, kept});
  ASSERT_EQ(create(mine).code, 9);
  ASSERT_EQ(create(kept).code, 9);
  manager.deregisterClassId(kTreesTestClass);
  EXPECT_EQ(manager.getComponentGraph(), "digraph G\n{\n\t \"Kept\"\n}");
  // Kept's tree no longer reaches Both.
  EXPECT_EQ(manager.deleteComponentTree({kept, 0, false}).code, 3);
  EXPECT_EQ(manager.createComponentTree({kept, 0, false}).code, 9);
  manager.deregisterClassId(kTreesOtherClass);
}

TEST_F(ComponentTreesTest, RefusedCreationEndsThatBranch) {
  const RegistrationHandle root = reg("Root");
  reg("No", {"Root"});
  reg("AfterNo", {"No"});
  refuse.insert("No");
  EXPECT_EQ(create(root).code, 9);
  EXPECT_EQ(calls, (std::vector<std::string>{"create Root", "create No"}));
}

TEST_F(ComponentTreesTest, TreeAndComponentTelemetry) {
  auto factory = Log::testing::RecordingFactory::install();
  factory->followRecordThrottles(true);
  ZVT::ScopeExit uninstall([] { Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr); });
  const RegistrationHandle root = reg("Root");
  reg("Leaf", {"Root"});
  {
    FLog::testing::ScopedInt none(DFInt::ComponentManagerTelemetryThrottleHundrethsPercent, 0);
    ASSERT_EQ(create(root).code, 9);
  }
  const auto tree = factory->sent("ComponentManagerTreeTelemetry");
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0].get<std::string>("operation"), "CreatedTree");
  EXPECT_EQ(tree[0].get<uint64_t>("numComponents"), 2u);
  EXPECT_TRUE(factory->sent("ComponentManagerComponentTelemetry").empty());

  ASSERT_EQ(destroy(root).code, 3);
  const auto perComponent = factory->sent("ComponentManagerComponentTelemetry");
  std::vector<std::string> operations;
  for (const auto& record : perComponent)
    operations.push_back(record.get<std::string>("operation"));
  EXPECT_EQ(operations, (std::vector<std::string>{"Shutdown", "Shutdown", "Deleted", "Deleted"}));
  const auto trees = factory->sent("ComponentManagerTreeTelemetry");
  ASSERT_EQ(trees.size(), 2u);
  EXPECT_EQ(trees[1].get<std::string>("operation"), "DeletedTree");
  EXPECT_EQ(trees[1].get<uint64_t>("numComponents"), 2u);
}

TEST_F(ComponentTreesTest, ComponentEventsCarryTheOperationAndTheComponentsOwnFields) {
  auto factory = Log::testing::RecordingFactory::install();
  ZVT::ScopeExit uninstall([] { Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr); });
  const RegistrationHandle root = reg("Root");
  reg("Leaf", {"Root"});
  reg("Refused", {"Root"});
  const RegistrationHandle document = reg("Document", {}, kDocType);
  refuse.insert("Refused");
  const ComponentKeyHandle doc = key(kDocType, "Doc1");
  ASSERT_EQ(create(root).code, 9);
  ASSERT_EQ(create(document, doc).code, 9);

  // operation/component/key of each event
  std::vector<std::string> seen;
  for (const auto& record : factory->sent("ComponentManagerComponentTelemetry")) {
    seen.push_back(record.get<std::string>("operation") + "/" +
                   record.get<std::string>("component") + "/" + record.get<std::string>("key"));
    EXPECT_NE(record.field("time"), nullptr) << record.get<std::string>("component");
  }
  // The registration's fields and a keyed component's key fields travel in
  // every event; a refused create is reported as such.
  const std::vector<std::string> expected{"Created/Root/", "Created/Leaf/", "NotCreated/Refused/",
                                          "Created/Document/Doc1"};
  EXPECT_EQ(seen, expected);
  const auto trees = factory->sent("ComponentManagerTreeTelemetry");
  ASSERT_EQ(trees.size(), 2u);
  EXPECT_EQ(trees[0].get<std::string>("component"), "Root");
  EXPECT_EQ(trees[0].get<uint64_t>("numComponents"), 3u);
  EXPECT_EQ(trees[1].get<std::string>("key"), "Doc1");
}

// --- Tree signals ---------------------------------------------------------------

TEST_F(ComponentTreesTest, TreeSignalsFireAroundTheirTreesWithTheMutexReleased) {
  const RegistrationHandle root = reg("Root");
  reg("Leaf", {"Root"});
  const RegistrationHandle document = reg("Document", {}, kDocType);
  const RegistrationHandle editor = reg("Editor", {"Document"});
  const ComponentKeyHandle doc1 = key(kDocType, "Doc1");
  const ComponentKeyHandle doc2 = key(kDocType, "Doc2");

  // Each slot records itself and calls into the manager: a slot run under
  // the manager's mutex would not come back.
  const auto slot = [this](std::string name) {
    return [this, name = std::move(name)] {
      EXPECT_EQ(manager.checkComponentKey({handles.front(), 0, false}).code, 9);
      calls.push_back(name);
    };
  };
  Signals::ScopedConnection rootCreated =
      manager.connectComponentTreeCreated({root, 0, false}, slot("created Root"));
  Signals::ScopedConnection rootDeleting =
      manager.connectComponentTreeAboutToBeDeleted({root, 0, false}, slot("deleting Root"));
  Signals::ScopedConnection documentCreated =
      manager.connectComponentTreeCreated({document, 0, false}, slot("created Document"));
  Signals::ScopedConnection doc1Created =
      manager.connectComponentTreeCreated({document, doc1, true}, slot("created Document/Doc1"));
  Signals::ScopedConnection editor1Deleting = manager.connectComponentTreeAboutToBeDeleted(
      {editor, doc1, true}, slot("deleting Editor/Doc1"));
  Signals::ScopedConnection editor2Deleting = manager.connectComponentTreeAboutToBeDeleted(
      {editor, doc2, true}, slot("deleting Editor/Doc2"));

  ASSERT_EQ(create(root).code, 9);
  ASSERT_EQ(create(document, doc1).code, 9);
  ASSERT_EQ(create(document, doc2).code, 9);
  EXPECT_EQ(calls,
            (std::vector<std::string>{
                "create Root", "create Leaf", "created Root", "create Document (Key Doc1)",
                "create Editor (Key Doc1)", "created Document", "created Document/Doc1",
                "create Document (Key Doc2)", "create Editor (Key Doc2)", "created Document"}));
  calls.clear();
  // The keyed instance's own signal fires once, before any shutdown, and
  // only for the instances of the deleted key.
  ASSERT_EQ(destroy(document, doc1).code, 3);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"deleting Editor/Doc1", "shutdown Editor (Key Doc1)",
                                      "shutdown Document (Key Doc1)", "delete Editor (Key Doc1)",
                                      "delete Document (Key Doc1)"}));
  calls.clear();
  ASSERT_EQ(destroy(root).code, 3);
  EXPECT_EQ(calls, (std::vector<std::string>{"deleting Root", "shutdown Leaf", "shutdown Root",
                                             "delete Leaf", "delete Root"}));
  // A disconnected slot is not called.
  calls.clear();
  rootCreated.disconnect();
  ASSERT_EQ(create(root).code, 9);
  EXPECT_EQ(calls, (std::vector<std::string>{"create Root", "create Leaf"}));
}

// True when another thread can take the manager's mutex within the bound.
// A mutex left taken would block that thread for good, so the process ends
// rather than hang the suite.
bool treesManagerFreeOnAnotherThread(ComponentManager& manager, ComponentKeyHandle key) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread other([&manager, key, &done] {
    manager.getKey(key);
    done.set_value();
  });
  if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "the component manager's mutex stayed taken after a throw\n");
    std::abort();
  }
  other.join();
  return true;
}

TEST_F(ComponentTreesTest, ThrowingCallbacksAndSlotsLeaveTheMutexFree) {
  const RegistrationHandle root = reg("Root");
  reg("Leaf", {"Root"});
  const ComponentKeyHandle probe = key(kDocType, "Probe");

  // A create callback that throws: the exception reaches the caller, the
  // component is not recorded, and the mutex is free.
  onCreate = [](const ComponentId& id) {
    if (id.registration->name() == "Leaf") throw std::runtime_error("create failed");
  };
  EXPECT_THROW(create(root), std::runtime_error);
  EXPECT_TRUE(treesManagerFreeOnAnotherThread(manager, probe));
  onCreate = nullptr;
  // Root was created before Leaf threw; Leaf was not.
  EXPECT_EQ(create(root).code, 3);
  ASSERT_EQ(destroy(root).code, 3);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "delete Leaf"), 0);

  // A slot that throws something other than a std::exception leaves the
  // signal's emission and the operation.
  ASSERT_EQ(create(root).code, 9);
  {
    Signals::ScopedConnection throwing =
        manager.connectComponentTreeAboutToBeDeleted({root, 0, false}, [] { throw 7; });
    EXPECT_THROW(destroy(root), int);
    EXPECT_TRUE(treesManagerFreeOnAnotherThread(manager, probe));
  }
  {
    Signals::ScopedConnection throwing =
        manager.connectComponentTreeCreated({root, 0, false}, [] { throw 8; });
    ASSERT_EQ(destroy(root).code, 3);
    EXPECT_THROW(create(root), int);
    EXPECT_TRUE(treesManagerFreeOnAnotherThread(manager, probe));
  }
  // A std::exception from a slot is reported by the signal; the tree goes on.
  {
    Signals::ScopedConnection reported = manager.connectComponentTreeAboutToBeDeleted(
        {root, 0, false}, [] { throw std::runtime_error("slot failed"); });
    calls.clear();
    EXPECT_EQ(destroy(root).code, 3);
    EXPECT_EQ(calls.size(), 4u);
  }
}

// --- A class's callbacks while they run ------------------------------------------

// Counts every move and destruction of the callables below: either one
// while a call runs means the call's own callable was moved or freed under
// it.
std::atomic<int> gTreesCallableDisturbed{0};

struct TreesCallableGuard {
  TreesCallableGuard() = default;
  TreesCallableGuard(TreesCallableGuard&&) noexcept { gTreesCallableDisturbed.fetch_add(1); }
  TreesCallableGuard& operator=(TreesCallableGuard&&) = delete;
  ~TreesCallableGuard() { gTreesCallableDisturbed.fetch_add(1); }
};

// A create or delete callback that waits for the test. Its state lives
// inline in the callable (a pointer and the guard), so a move of the class's
// table entry would move it and an erase destroy it.
struct TreesBlockingCall {
  testing::Rendezvous* meet;
  TreesCallableGuard guard;

  bool operator()(const ComponentId& id, IComponentData* data, const ComponentId*, size_t) {
    return (*this)(id, data);
  }
  bool operator()(const ComponentId&, IComponentData*) {
    meet->enterAndWait();
    // Nothing of this callable may have moved or gone meanwhile.
    EXPECT_EQ(gTreesCallableDisturbed.load(), 0);
    return true;
  }
};

TEST_F(ComponentTreesTest, ACallRunningWhileItsClassIsRemovedOrTheTableGrowsKeepsItsCallable) {
  constexpr ClassId kLiveClass = 0x7EE7;
  constexpr ClassId kFirstGrowthClass = 0x7F00;
  reg("Base");
  const RegistrationHandle base = handle("Base");
  const RegistrationHandle live =
      manager.getOrCreateRegistrationHandle(std::make_unique<TreesTestRegistration>(
          "Live", kLiveClass, std::vector<ClassId>{kTreesTestClass}));
  handles.push_back(live);

  for (const bool deleting : {false, true}) {
    SCOPED_TRACE(deleting ? "delete callback" : "create callback");
    testing::Rendezvous meet;
    if (!deleting) {
      manager.registerCreateFunction(kLiveClass, TreesBlockingCall{&meet, {}});
      manager.registerDeleteFunction(kLiveClass,
                                     [](const ComponentId&, IComponentData*) { return true; });
      std::unique_ptr<IComponentData> data = std::make_unique<TreesTestData>();
      ASSERT_EQ(manager.registerComponent(live, {base}, data, std::nullopt).code, 9);
    } else {
      manager.registerCreateFunction(kLiveClass, [](const ComponentId&, IComponentData*,
                                                    const ComponentId*, size_t) { return true; });
      manager.registerDeleteFunction(kLiveClass, TreesBlockingCall{&meet, {}});
    }
    gTreesCallableDisturbed.store(0);

    std::thread tree([&] {
      if (!deleting) {
        EXPECT_EQ(create(base).code, 9);
      } else {
        EXPECT_EQ(destroy(base).code, 3);
      }
    });
    ASSERT_TRUE(meet.waitEntered());
    // While the call runs: the class goes (its registration stays, it has a
    // dependency), and enough other classes come to grow the table.
    manager.deregisterClassId(kLiveClass);
    const ClassId firstGrowth = kFirstGrowthClass + (deleting ? 0x100 : 0);
    for (ClassId classId = firstGrowth; classId < firstGrowth + 64; ++classId) {
      manager.registerCreateFunction(classId, [](const ComponentId&, IComponentData*,
                                                 const ComponentId*, size_t) { return true; });
    }
    meet.release.set_value();
    tree.join();
    // The call's own reference was the last: the callable is gone now.
    EXPECT_GT(gTreesCallableDisturbed.load(), 0);
    for (ClassId classId = firstGrowth; classId < firstGrowth + 64; ++classId)
      manager.deregisterClassId(classId);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"create Base", "shutdown Base", "delete Base"}));
}

// The data object of one registration; tells when it is destroyed.
struct TreesWatchedData : IComponentData {
  explicit TreesWatchedData(std::atomic<bool>* destroyed) : destroyed(destroyed) {}
  ~TreesWatchedData() override { destroyed->store(true); }
  std::atomic<bool>* destroyed;
};

TEST_F(ComponentTreesTest, ARegistrationRemovedWhileItsCreateRunsStaysAliveUntilTheTreeEnds) {
  constexpr ClassId kLoneClass = 0x7EE8;
  for (const bool wholeClass : {false, true}) {
    SCOPED_TRACE(wholeClass ? "deregisterClassId" : "deregisterComponent");
    testing::Rendezvous meet;
    std::atomic<bool> dataDestroyed{false};
    std::atomic<int> createCalls{0};
    // The data objects the deletes were given, each still whole then.
    std::mutex deletedMutex;
    std::vector<const std::atomic<bool>*> deleted;
    const auto recordDelete = [&](const ComponentId&, IComponentData* data) {
      const std::atomic<bool>* destroyed = static_cast<TreesWatchedData*>(data)->destroyed;
      EXPECT_FALSE(destroyed->load());
      std::lock_guard<std::mutex> guard(deletedMutex);
      deleted.push_back(destroyed);
      return true;
    };
    const auto deletedSoFar = [&] {
      std::lock_guard<std::mutex> guard(deletedMutex);
      return deleted;
    };
    manager.registerCreateFunction(
        kLoneClass, [&](const ComponentId& id, IComponentData* data, const ComponentId*, size_t) {
          if (createCalls.fetch_add(1) > 0) return true;
          meet.enterAndWait();
          // Removed meanwhile on the other thread: both objects are still whole.
          EXPECT_FALSE(dataDestroyed.load());
          EXPECT_EQ(static_cast<TreesWatchedData*>(data)->destroyed, &dataDestroyed);
          EXPECT_EQ(id.registration->name(), "Lone");
          return true;
        });
    manager.registerDeleteFunction(kLoneClass, recordDelete);
    const RegistrationHandle lone = manager.getOrCreateRegistrationHandle(
        std::make_unique<TreesTestRegistration>("Lone", kLoneClass));
    std::unique_ptr<IComponentData> data = std::make_unique<TreesWatchedData>(&dataDestroyed);
    ASSERT_EQ(manager.registerComponent(lone, {}, data, std::nullopt).code, kRegisterSuccess);

    std::promise<ComponentResult> treeResult;
    std::future<ComponentResult> treeDone = treeResult.get_future();
    std::thread tree([&] { treeResult.set_value(create(lone)); });
    ZVT::ScopeExit joinTree([&tree] { tree.join(); });
    ZVT::ScopeExit releaseCall([&meet] { meet.letGo(); });
    ASSERT_TRUE(meet.waitEntered());
    if (wholeClass) {
      manager.deregisterClassId(kLoneClass);
    } else {
      EXPECT_EQ(manager.deregisterComponent(lone).code, kDeregisterSuccess);
    }
    // Gone from the tables at once, while its create still runs.
    EXPECT_FALSE(
        manager
            .tryGetRegistrationHandle(std::make_unique<TreesTestRegistration>("Lone", kLoneClass))
            .has_value());
    EXPECT_FALSE(dataDestroyed.load());
    // A new registration of the same name, made while the removed one's
    // create still runs, is another component: that create's result is not
    // recorded for it, and its own create runs later.
    if (wholeClass) {
      manager.registerCreateFunction(
          kLoneClass, [&](const ComponentId&, IComponentData*, const ComponentId*, size_t) {
            createCalls.fetch_add(1);
            return true;
          });
      manager.registerDeleteFunction(kLoneClass, recordDelete);
    }
    const RegistrationHandle again = manager.getOrCreateRegistrationHandle(
        std::make_unique<TreesTestRegistration>("Lone", kLoneClass));
    EXPECT_NE(again, lone);
    std::atomic<bool> againDestroyed{false};
    std::unique_ptr<IComponentData> againData = std::make_unique<TreesWatchedData>(&againDestroyed);
    ASSERT_EQ(manager.registerComponent(again, {}, againData, std::nullopt).code, kRegisterSuccess);
    meet.release.set_value();
    // Bounded: a resuming step that waited on something would hang here.
    ASSERT_EQ(treeDone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(treeDone.get().code, kCreateTreeSuccess);
    // Nothing recorded the instance that create made, so no later deletion
    // would end it: it was deleted at once, with its data still whole, by
    // the callbacks it was created with. The tree's end then released what
    // it kept alive.
    EXPECT_EQ(deletedSoFar(), (std::vector<const std::atomic<bool>*>{&dataDestroyed}));
    EXPECT_TRUE(dataDestroyed.load());

    EXPECT_EQ(create(again).code, kCreateTreeSuccess);
    EXPECT_EQ(createCalls.load(), 2);
    manager.deregisterClassId(kLoneClass);
    EXPECT_TRUE(againDestroyed.load());
    EXPECT_EQ(deletedSoFar(),
              (std::vector<const std::atomic<bool>*>{&dataDestroyed, &againDestroyed}));
  }
}

TEST_F(ComponentTreesTest, AKeyRemovedWhileItsCreateRunsIsNotTakenForAnEqualKeyMadeMeanwhile) {
  constexpr ClassId kKeyedClass = 0x7EE9;
  testing::Rendezvous meet;
  std::atomic<int> createCalls{0};
  // The keys the deletes ran under; the tree's thread ends before this one reads.
  std::vector<const IComponentCreationKey*> deletedUnder;
  manager.registerCreateFunction(
      kKeyedClass, [&](const ComponentId&, IComponentData*, const ComponentId*, size_t) {
        if (createCalls.fetch_add(1) > 0) return true;
        meet.enterAndWait();
        return true;
      });
  manager.registerDeleteFunction(kKeyedClass, [&](const ComponentId& id, IComponentData*) {
    deletedUnder.push_back(id.key);
    return true;
  });
  const RegistrationHandle page = manager.getOrCreateRegistrationHandle(
      std::make_unique<TreesTestRegistration>("Page", kKeyedClass));
  std::unique_ptr<IComponentData> data = std::make_unique<TreesTestData>();
  ASSERT_EQ(manager.registerComponent(page, {}, data, kDocType).code, kRegisterSuccess);
  ZVT::ScopeExit removeClass([this] { manager.deregisterClassId(kKeyedClass); });
  const ComponentKeyHandle removed =
      manager.getOrCreateKeyHandle(std::make_unique<TreesTestKey>(kDocType, "a", nullptr));

  std::promise<ComponentResult> treeResult;
  std::future<ComponentResult> treeDone = treeResult.get_future();
  std::thread tree([&] {
    treeResult.set_value(manager.createComponentTree({page, removed, true}));
  });
  ZVT::ScopeExit joinTree([&tree] { tree.join(); });
  ZVT::ScopeExit releaseCall([&meet] { meet.letGo(); });
  ASSERT_TRUE(meet.waitEntered());
  // Nothing is created under the key yet, so it may go; an equal key made
  // now is another key.
  const IComponentCreationKey* const removedKey = manager.getKey(removed);
  EXPECT_EQ(manager.deleteKey(removed).code, kDeleteKeySuccess);
  const ComponentKeyHandle made =
      manager.getOrCreateKeyHandle(std::make_unique<TreesTestKey>(kDocType, "a", nullptr));
  keys.push_back(made);
  EXPECT_NE(made, removed);
  meet.release.set_value();
  ASSERT_EQ(treeDone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(treeDone.get().code, kCreateTreeSuccess);

  // The removed key's create is recorded for neither key, and its instance
  // was deleted at once under the removed key (kept alive until the tree
  // ended). Under the equal key nothing is created, and it may go and come
  // again.
  ASSERT_EQ(deletedUnder, (std::vector<const IComponentCreationKey*>{removedKey}));
  deletedUnder.clear();
  EXPECT_EQ(manager.deleteComponentTree({page, made, true}).code, 2);
  EXPECT_TRUE(deletedUnder.empty());
  EXPECT_EQ(manager.createComponentTree({page, made, true}).code, kCreateTreeSuccess);
  EXPECT_EQ(createCalls.load(), 2);
  EXPECT_EQ(manager.deleteKey(made).code, 1);
  EXPECT_EQ(manager.deleteComponentTree({page, made, true}).code, kDeleteTreeSuccess);
  EXPECT_EQ(deletedUnder, (std::vector<const IComponentCreationKey*>{manager.getKey(made)}));
}

// A class removed on one thread while a deletion of the same tree runs on
// another: whichever gets there first shuts down and deletes each instance,
// the other skips it, and neither waits for the other.
TEST_F(ComponentTreesTest, AClassRemovedWhileItsTreeIsDeletedEndsEachInstanceOnce) {
  constexpr ClassId kRaceClass = 0x7EEA;
  enum class Race { kTreeFirst, kClassFirst, kClassTwice };
  for (const Race race : {Race::kTreeFirst, Race::kClassFirst, Race::kClassTwice}) {
    SCOPED_TRACE(static_cast<int>(race));
    const bool classFirst = race != Race::kTreeFirst;
    testing::Rendezvous meet;
    std::mutex callsMutex;
    std::map<std::string, int> ends;  // "shutdown Leaf" -> calls
    std::atomic<int> shutdowns{0};
    const auto count = [&](const std::string& what) {
      std::lock_guard<std::mutex> guard(callsMutex);
      ++ends[what];
    };
    // Again when the class was removed under the first removal (which erases
    // its callbacks) and is registered anew.
    const auto registerCallbacks = [&] {
      manager.registerCreateFunction(kRaceClass, [](const ComponentId&, IComponentData*,
                                                    const ComponentId*, size_t) { return true; });
      manager.registerShutdownFunction(kRaceClass, [&](const ComponentId& id, IComponentData*) {
        count("shutdown " + id.registration->name());
        if (shutdowns.fetch_add(1) == 0) {
          meet.enterAndWait();
        }
        return true;
      });
      manager.registerDeleteFunction(kRaceClass, [&](const ComponentId& id, IComponentData*) {
        count("delete " + id.registration->name());
        return true;
      });
    };
    registerCallbacks();
    const RegistrationHandle root = manager.getOrCreateRegistrationHandle(
        std::make_unique<TreesTestRegistration>("Root", kRaceClass));
    const RegistrationHandle leaf = manager.getOrCreateRegistrationHandle(
        std::make_unique<TreesTestRegistration>("Leaf", kRaceClass));
    std::unique_ptr<IComponentData> rootData = std::make_unique<TreesTestData>();
    std::unique_ptr<IComponentData> leafData = std::make_unique<TreesTestData>();
    ASSERT_EQ(manager.registerComponent(root, {}, rootData, std::nullopt).code, kRegisterSuccess);
    ASSERT_EQ(manager.registerComponent(leaf, {root}, leafData, std::nullopt).code,
              kRegisterSuccess);
    ASSERT_EQ(create(root).code, kCreateTreeSuccess);

    std::promise<void> firstResult;
    std::future<void> firstDone = firstResult.get_future();
    std::thread first([&] {
      if (classFirst) {
        manager.deregisterClassId(kRaceClass);
      } else {
        EXPECT_EQ(destroy(root).code, kDeleteTreeSuccess);
      }
      firstResult.set_value();
    });
    ZVT::ScopeExit joinFirst([&first] { first.join(); });
    ZVT::ScopeExit releaseCall([&meet] { meet.letGo(); });
    ASSERT_TRUE(meet.waitEntered());
    // The second operation finds every instance taken and returns at once.
    std::future<void> second = std::async(std::launch::async, [&] {
      if (race == Race::kClassFirst) {
        EXPECT_EQ(destroy(root).code, kDeleteTreeSuccess);
      } else {
        manager.deregisterClassId(kRaceClass);
      }
    });
    EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Registered again while the first removal still runs: the first one's
    // end leaves this registration, equal to its own, alone.
    std::optional<RegistrationHandle> again;
    if (race == Race::kClassTwice) {
      registerCallbacks();
      again = manager.getOrCreateRegistrationHandle(
          std::make_unique<TreesTestRegistration>("Root", kRaceClass));
      EXPECT_NE(*again, root);
      std::unique_ptr<IComponentData> againData = std::make_unique<TreesTestData>();
      EXPECT_EQ(manager.registerComponent(*again, {}, againData, std::nullopt).code,
                kRegisterSuccess);
    }
    meet.release.set_value();
    ASSERT_EQ(firstDone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    second.get();
    {
      std::lock_guard<std::mutex> guard(callsMutex);
      EXPECT_EQ(
          ends,
          (std::map<std::string, int>{
              {"delete Leaf", 1}, {"delete Root", 1}, {"shutdown Leaf", 1}, {"shutdown Root", 1}}));
    }
    if (again.has_value()) {
      EXPECT_EQ(
          manager
              .tryGetRegistrationHandle(std::make_unique<TreesTestRegistration>("Root", kRaceClass))
              .value_or(0),
          *again);
      EXPECT_EQ(manager.deregisterComponent(*again).code, kDeregisterSuccess);
    }
    // The class is gone whichever ran first.
    manager.deregisterClassId(kRaceClass);
    EXPECT_FALSE(
        manager
            .tryGetRegistrationHandle(std::make_unique<TreesTestRegistration>("Root", kRaceClass))
            .has_value());
  }
}

// --- Listings -----------------------------------------------------------------

std::string treesPythonSees(const std::string& text) {
  const auto result = platform::testing::jsonPairsAsPython(text);
  EXPECT_EQ(result.exitCode, 0) << result.errors << "\n" << text;
  return result.output;
}

TEST_F(ComponentTreesTest, GraphvizListingIsSortedAndDotReadsIt) {
  EXPECT_EQ(manager.getComponentGraph(), "digraph G\n{\n}");
  reg("item9");
  reg("Item10");
  reg("Z \"quoted\"", {"item9", "Item10"});
  reg("a\\b", {"Placeholder"});
  reg("Audio");
  reg("AudioService", {"Audio"});
  const std::string text = manager.getComponentGraph();
  EXPECT_EQ(text,
            "digraph G\n{\n"
            "\t \"Audio\"\n"
            "\t \"AudioService\" -> \"Audio\"\n"
            "\t \"Item10\"\n"
            "\t \"Placeholder\"\n"
            "\t \"Z \\\"quoted\\\"\" -> \"Item10\"\n"
            "\t \"Z \\\"quoted\\\"\" -> \"item9\"\n"
            "\t \"a\\\\b\" -> \"Placeholder\"\n"
            "\t \"item9\"\n"
            "}");
  const auto canon = platform::testing::runProgram({"dot", "-Tcanon"}, text, 20000);
  EXPECT_EQ(canon.exitCode, 0) << canon.errors;
  EXPECT_NE(canon.output.find("\"Z \\\"quoted\\\"\" -> Item10"), std::string::npos) << canon.output;
  EXPECT_NE(canon.output.find("\"a\\\\b\" -> Placeholder"), std::string::npos) << canon.output;
  reg("Placeholder");
}

TEST_F(ComponentTreesTest, JsonListingsParseAndFollowTheByteOrder) {
  FLog::testing::ScopedFlag withGraph(FFlag::ComponentManagerAddCreationGraph, true);
  EXPECT_EQ(treesPythonSees(manager.getComponentGraph()), "[]");
  EXPECT_EQ(treesPythonSees(manager.getCreatedComponentGraph()), "[]");
  const RegistrationHandle document = reg("Document", {}, kDocType);
  reg("Editor", {"Document"});
  const RegistrationHandle global = reg("Zeta");
  reg("Hidden", {"Zeta"});
  hidden.insert("Hidden");
  EXPECT_EQ(treesPythonSees(manager.getComponentGraph()),
            R"([["Document",[]],["Editor",[["dependencies",["Document"]]]],["Zeta",[]]])");
  const ComponentKeyHandle b = key(kDocType, "b");
  const ComponentKeyHandle a = key(kDocType, "a");
  ASSERT_EQ(create(document, b).code, 9);
  ASSERT_EQ(create(document, a).code, 9);
  ASSERT_EQ(create(global).code, 9);
  EXPECT_EQ(treesPythonSees(manager.getCreatedComponentGraph()),
            R"J([["Document (Key a)",[]],["Document (Key b)",[]],)J"
            R"J(["Editor (Key a)",[["dependencies",["Document (Key a)"]]]],)J"
            R"J(["Editor (Key b)",[["dependencies",["Document (Key b)"]]]],)J"
            R"J(["Hidden",[["dependencies",["Zeta"]]]],["Zeta",[]]])J");
}

}  // namespace
}  // namespace ZVT::Component
