// The component registry's own records: keys, registrations, storage and its
// once-only lazy creation, routine-local creation state and the entry point.
#include "engine/components/core_component_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/component_manager_test_util.h"

namespace ZVT::Component {
namespace {

// Records its own destruction so that release order can be checked.
class RegistryProbeComponent : public IComponent {
 public:
  // The log is borrowed, not owned, and may be null, which makes destruction silent. The tests
  // that pass a real log declare it ahead of the storage holding the component, so the vector is
  // still alive when the storage's destructor releases the instance and this destructor appends to
  // it.
  RegistryProbeComponent(std::vector<std::string>* log, std::string tag)
      : log_(log), tag_(std::move(tag)) {}
  ~RegistryProbeComponent() override {
    if (log_ != nullptr) log_->push_back("instance " + tag_);
  }

 private:
  std::vector<std::string>* log_;
  std::string tag_;
};

// These tags carry no data because typeIdOf works from the type alone. Neither is ever registered
// with an entry point, and later cases rely on that: they use RegistryTypeA as an unregistered
// dependency and RegistryTypeB as an unregistered ancestor. Registering one of them would take the
// point out of those cases.
struct RegistryTypeA {};
struct RegistryTypeB {};

TEST(ComponentKeyTest, AbsentCreationKeyDiffersFromKeyZeroAndIgnoresItsField) {
  const TypeId a = typeIdOf<RegistryTypeA>();
  ComponentKey plain = ComponentKey::of(a);
  ComponentKey zero = ComponentKey::of(a, 0);
  // `plain` has no creation key, while `zero` has one whose value happens to be 0. Comparing the
  // numbers alone would merge the two, and a global component would then share its entry with a
  // keyed one.
  EXPECT_FALSE(plain == zero);
  // Two keys without a creation key are equal whatever the field holds.
  ComponentKey junk{a, 12345, false};
  EXPECT_TRUE(plain == junk);
  // Keys that compare equal must also hash equally, or a lookup with `junk` could search the wrong
  // bucket and miss the entry stored under `plain`. The hash therefore has to ignore 12345 just as
  // the comparison does.
  EXPECT_EQ(ComponentKeyHash{}(plain), ComponentKeyHash{}(junk));
  EXPECT_FALSE(ComponentKey::of(a, 1) == ComponentKey::of(a, 2));
  EXPECT_FALSE(ComponentKey::of(a) == ComponentKey::of(typeIdOf<RegistryTypeB>()));

  detail::ComponentStorage storage;
  storage.add(plain, std::make_unique<detail::StorageEntry>());
  storage.add(zero, std::make_unique<detail::StorageEntry>());
  // A duplicate add keeps the old entry, so a size of 1 here would mean that `plain` and `zero`
  // had been taken for the same key.
  EXPECT_EQ(storage.size(), 2u);
  // The lookup goes through `junk`, not `plain`, so it succeeds only when both the hash and the
  // comparison leave the unused field out.
  EXPECT_NE(storage.get(junk), nullptr);
}

TEST(ComponentKeyTest, TypeIdsAreDistinctAndReservedOnesAdjacent) {
  EXPECT_NE(typeIdOf<RegistryTypeA>(), typeIdOf<RegistryTypeB>());
  EXPECT_EQ(typeIdOf<RegistryTypeA>(), typeIdOf<RegistryTypeA>());
  // Pins the reserved pair: whatever value registryClassId() has, the proxy's type id is the next
  // one up.
  EXPECT_EQ(proxyTypeId(), registryClassId() + 1);
}

TEST(ComponentKeyDeathTest, RegistrationOrKeyObjectWithoutHandleIsFatal) {
  // The constant hash and the equals that accepts everything are enough here, since the test makes
  // one key object and makeComponentKey is checked only for how it treats that object's handle.
  struct RegistryTestKey : IComponentCreationKey {
    RegistryTestKey() : IComponentCreationKey(1) {}
    std::string text() const override { return "k"; }
    uint64_t hash() const override { return 1; }
    bool equals(const IComponentCreationKey&) const override { return true; }
  };
  CoreComponentRegistration registration(3, "Editor", "");
  RegistryTestKey key;
  // EXPECT_DEATH runs its statement in a child process, so the objects in this process stay usable
  // and the same registration can be given its handle below for the passing case.
  EXPECT_DEATH(makeComponentKey(registration, nullptr),
               "IComponentRegistration handle has not been set.");
  // The handle's value and its flag are separate fields and both are set. The value only has to be
  // there: the resulting key equals ComponentKey::of(3), built from type id 3, and carries nothing
  // of 0x100000001.
  registration.handle = 0x100000001ull;
  registration.hasHandle = true;
  EXPECT_TRUE(makeComponentKey(registration, nullptr) == ComponentKey::of(3));
  // The registration now passes its own check, so the message that is left can only come from the
  // key object without a handle.
  EXPECT_DEATH(makeComponentKey(registration, &key),
               "IComponentCreationKey handle has not been set.");
  key.handle = 0x100000002ull;
  key.hasHandle = true;
  // Unlike the registration's handle, the creation key's handle does become part of the result:
  // type 3 with handle 0x100000002 gives ComponentKey::of(3, 0x100000002).
  EXPECT_TRUE(makeComponentKey(registration, &key) == ComponentKey::of(3, 0x100000002ull));
}

TEST(ComponentKeyDeathTest, UnsetHandlesAreFatal) {
  // A handle counts as unset when its low 32 bits are zero, even if the whole number is not.
  // 0x100000000 and 0x200000000 are refused, while 0x100000001 and 0x100000002 pass, so comparing
  // the full value with 0 would not be a sufficient check.
  EXPECT_DEATH(makeComponentKey(1, 0x100000000ull, std::nullopt),
               "IComponentRegistration handle has not been set.");
  EXPECT_DEATH(makeComponentKey(1, 0x100000001ull, 0x200000000ull),
               "IComponentCreationKey handle has not been set.");
  // std::nullopt means that there is no creation key, which is allowed. An optional that holds an
  // unset handle is not, as the case above shows.
  EXPECT_TRUE(makeComponentKey(1, 0x100000001ull, std::nullopt) == ComponentKey::of(1));
  EXPECT_TRUE(makeComponentKey(1, 0x100000001ull, 0x100000002ull) ==
              ComponentKey::of(1, 0x100000002ull));
}

TEST(CoreComponentRegistrationTest, EmptyNameIsUnknownComponent) {
  // Leaving out the fourth argument makes the registry's own class id the owner. The empty name is
  // replaced by a readable one, so messages that quote name() still have something to print.
  CoreComponentRegistration unnamed(7, "", "Singleton");
  EXPECT_EQ(unnamed.name(), "UnknownComponent");
  EXPECT_EQ(unnamed.ownerId(), registryClassId());
  CoreComponentRegistration named(7, "Editor", "Singleton", 99);
  EXPECT_EQ(named.name(), "Editor");
  EXPECT_EQ(named.ownerId(), 99u);
  // Identity goes by type id alone. `named` and `unnamed` differ in name and owner but share id 7
  // and are equal, whereas the registration with id 8 differs although it is also called "Editor".
  EXPECT_TRUE(named.sameType(unnamed));
  EXPECT_TRUE(named.equals(unnamed));
  EXPECT_EQ(named.typeHash(), 7u);
  EXPECT_FALSE(named.sameType(CoreComponentRegistration(8, "Editor", "")));
  EXPECT_FALSE(named.equals(CoreComponentRegistration(8, "Editor", "")));
}

TEST(ComponentStorageTest, DuplicateAddKeepsStoredEntryAndReleasesTheNewOne) {
  std::vector<std::string> log;
  detail::ComponentStorage storage;
  const ComponentKey key = ComponentKey::of(typeIdOf<RegistryTypeA>());
  auto first = std::make_unique<detail::StorageEntry>();
  first->instance = std::make_unique<RegistryProbeComponent>(&log, "first");
  // add takes ownership and returns the entry that the storage holds for the key. The pointer is
  // kept so that the second add can be compared with it.
  detail::StorageEntry* placed = storage.add(key, std::move(first));
  auto second = std::make_unique<detail::StorageEntry>();
  second->instance = std::make_unique<RegistryProbeComponent>(&log, "second");
  // For a taken key, add returns the entry already stored, not the one passed in. Callers must go
  // on with the returned pointer: one taken from the rejected entry beforehand would dangle,
  // because that entry and its instance are destroyed, as the log shows next.
  EXPECT_EQ(storage.add(key, std::move(second)), placed);
  EXPECT_EQ(log, std::vector<std::string>{"instance second"});
  EXPECT_NE(storage.find(key), nullptr);
  EXPECT_TRUE(storage.erase(key));
  // The first erase removed the entry and released its instance, so the second finds nothing and
  // reports false. The log confirms that "first" ended at the erase and not before.
  EXPECT_FALSE(storage.erase(key));
  EXPECT_EQ(log, (std::vector<std::string>{"instance second", "instance first"}));
  EXPECT_EQ(storage.find(key), nullptr);
}

TEST(ComponentStorageTest, ReleaseDestroysFactoryBeforeInstance) {
  std::vector<std::string> log;
  {
    detail::ComponentStorage storage;
    auto entry = std::make_unique<detail::StorageEntry>();
    entry->instance = std::make_unique<RegistryProbeComponent>(&log, "kept");
    // A shared_ptr made from nullptr with a deleter still calls that deleter when its last owner
    // goes. This turns the destruction of whatever holds a copy into a log entry.
    std::shared_ptr<void> marker(nullptr, [&log](void*) { log.push_back("factory"); });
    // The lambda keeps a copy of `marker`. The local one is destroyed before `storage`, which was
    // declared ahead of it, so the factory's copy is the last and "factory" is logged exactly when
    // the factory itself is destroyed.
    entry->lazyFactory = [marker] {};
    entry->lazyMutex = std::make_unique<TVQ::Mutex>("LazyCreateMutex");
    storage.add(ComponentKey::of(1), std::move(entry));
  }
  // The factory goes first, so whatever its captures refer to in the instance is still alive while
  // those captures are destroyed.
  EXPECT_EQ(log, (std::vector<std::string>{"factory", "instance kept"}));
}

TEST(ComponentStorageTest, LazyEntryFetchedByEightThreadsIsCreatedOnce) {
  detail::ComponentStorage storage;
  const ComponentKey key = ComponentKey::of(typeIdOf<RegistryTypeB>());
  std::atomic<int> creations{0};
  auto entry = std::make_unique<detail::StorageEntry>();
  // Taken before the entry is moved into the storage. Moving the unique_ptr hands over ownership
  // but leaves the entry at the same address, so the factory can use the pointer for as long as
  // the entry lives.
  detail::StorageEntry* raw = entry.get();
  entry->lazyMutex = std::make_unique<TVQ::Mutex>("LazyCreateMutex");
  entry->lazyFactory = [raw, key, &storage, &creations] {
    creations.fetch_add(1);
    // Holds the creation open for 20 ms so that other threads arrive while it is still running.
    // Without the pause the first fetch could be finished before the rest begin, and the once-only
    // rule would hardly be exercised.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The factory returns nothing; it hands over its result by storing the instance into its own
    // entry. It needs both the key and the entry pointer for this, since the entry may have left
    // the map by then.
    storage.store(key, *raw, std::make_unique<RegistryProbeComponent>(nullptr, "lazy"));
  };
  storage.add(key, std::move(entry));

  std::atomic<bool> go{false};
  // The vector has its full size before any thread starts and each thread writes only its own
  // element, so the writes need no lock. The results are read after the joins.
  std::vector<IComponent*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = storage.fetch(key);
    });
  }
  // The threads spin until this flag is set, which makes their fetches start close together
  // instead of one by one as the threads are created.
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(creations.load(), 1);
  for (IComponent* c : seen) EXPECT_EQ(c, storage.find(key));
  // Needed besides the loop above: if the fetches and find had all returned null, they would have
  // matched each other and the loop would have passed.
  EXPECT_NE(storage.find(key), nullptr);
}

// An instance whose destructor fetches from the storage that releases it,
// as a component reading a neighbour on its way out does.
class RegistryFetchingComponent : public IComponent {
 public:
  // The storage and the flag are borrowed, so an instance has to be released while both still
  // exist. The tests using this class see to that by ending each instance inside the test body.
  RegistryFetchingComponent(detail::ComponentStorage* storage, ComponentKey other,
                            std::atomic<bool>* destroyed)
      : storage_(storage), other_(other), destroyed_(destroyed) {}
  ~RegistryFetchingComponent() override {
    // The result is ignored; the call is made because it needs the storage's mutex. `destroyed_`
    // is set only afterwards, so a true flag proves that the fetch returned and not merely that
    // destruction had begun.
    storage_->fetch(other_);
    destroyed_->store(true);
  }

 private:
  detail::ComponentStorage* storage_;
  ComponentKey other_;
  std::atomic<bool>* destroyed_;
};

// The order is forced by the rendezvous: a fetch on another thread enters the factory and stops
// there, this thread erases the entry, and only then may the factory store its instance. That
// leaves the fetch as the entry's last holder.
TEST(ComponentStorageTest, EntryErasedWhileItsLazyFactoryRunsIsReleasedByThatFetch) {
  detail::ComponentStorage storage;
  const ComponentKey key = ComponentKey::of(typeIdOf<RegistryTypeA>(), 7);
  const ComponentKey other = ComponentKey::of(typeIdOf<RegistryTypeB>(), 7);
  testing::Rendezvous meet;
  std::atomic<bool> destroyed{false};

  auto entry = std::make_unique<detail::StorageEntry>();
  detail::StorageEntry* raw = entry.get();
  entry->lazyMutex = std::make_unique<TVQ::Mutex>("LazyCreateMutex");
  // `raw` is captured by value because the reference default would otherwise refer to the local
  // variable. The entry behind it has to outlive the erase below, since the factory still passes
  // it to store after being let go.
  entry->lazyFactory = [&, raw] {
    meet.enterAndWait();
    storage.store(key, *raw,
                  std::make_unique<RegistryFetchingComponent>(&storage, other, &destroyed));
  };
  storage.add(key, std::move(entry));

  // std::launch::async forces a separate thread. Under the default policy the call could be
  // deferred until get(), the factory would never be entered, and waitEntered below would have
  // nothing to wait for.
  std::future<IComponent*> fetched =
      std::async(std::launch::async, [&storage, key] { return storage.fetch(key); });
  ASSERT_TRUE(meet.waitEntered());
  // The tree is deleted while the factory runs: the entry leaves the map.
  EXPECT_TRUE(storage.erase(key));
  // The entry is already out of the map although its factory has not returned, so new lookups miss
  // it at once. The running fetch still holds it, which keeps `raw` valid.
  EXPECT_EQ(storage.get(key), nullptr);
  EXPECT_FALSE(destroyed.load());
  meet.letGo();
  // Bounded: releasing the instance under the storage's mutex would hang
  // its destructor's fetch.
  ASSERT_EQ(fetched.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The erased entry is no longer the component's: the fetch reports none
  // and its reference, the last, released the instance.
  EXPECT_EQ(fetched.get(), nullptr);
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(storage.size(), 0u);

  // A fetch that finds its entry in place still returns the instance made.
  auto kept = std::make_unique<detail::StorageEntry>();
  // The erase freed the key, so a new entry can be added under it. This control case follows the
  // same path without the erase, showing that the null result above came from the removal and not
  // from the factory.
  detail::StorageEntry* keptRaw = kept.get();
  kept->lazyMutex = std::make_unique<TVQ::Mutex>("LazyCreateMutex");
  kept->lazyFactory = [&storage, key, keptRaw] {
    storage.store(key, *keptRaw, std::make_unique<RegistryProbeComponent>(nullptr, "kept"));
  };
  storage.add(key, std::move(kept));
  IComponent* instance = storage.fetch(key);
  EXPECT_NE(instance, nullptr);
  EXPECT_EQ(instance, storage.find(key));
}

TEST(CreationStateTest, FramesAndRootAreLocalToEachThread) {
  // The test expects to start with neither a root nor a frame on this thread. It therefore relies
  // on earlier tests having put back whatever they changed.
  EXPECT_EQ(detail::currentCreationRoot(), 0u);
  EXPECT_EQ(detail::topCreationFrame(), nullptr);
  detail::pushCreationFrame();
  detail::topCreationFrame()->created.emplace(TypeId{5});
  // exchange installs the new root and returns the old one, so a caller can restore it later. Here
  // it returns 0 and leaves 42.
  EXPECT_EQ(detail::exchangeCreationRoot(42), 0u);

  std::thread other([] {
    // The main thread has root 42 and an open frame at this moment, yet the new thread sees 0 and
    // no frame. The frame it pushes is its own and does not contain type 5.
    EXPECT_EQ(detail::currentCreationRoot(), 0u);
    EXPECT_EQ(detail::topCreationFrame(), nullptr);
    detail::pushCreationFrame();
    EXPECT_FALSE(detail::topCreationFrame()->created.contains(TypeId{5}));
    detail::popCreationFrame();
  });
  other.join();

  // The push and pop on the other thread must have left this thread's frame in place, with its
  // record of type 5.
  EXPECT_TRUE(detail::topCreationFrame()->created.contains(TypeId{5}));
  // Root and frame are both put back, because they belong to the thread and would otherwise leak
  // into the next test that runs on it.
  EXPECT_EQ(detail::exchangeCreationRoot(0), 42u);
  detail::popCreationFrame();
  EXPECT_EQ(detail::topCreationFrame(), nullptr);
}

// Sets no properties, neither cached nor from a factory, so properties() falls back to the
// defaults unless the caller adds one of them.
ComponentDescription registryDescription(const char* name, TypeId type, bool async = false) {
  ComponentDescription d;
  d.name = name;
  d.typeId = type;
  d.async = async;
  return d;
}

TEST(ComponentEntryPointTest, RegistersOverridesAndLooksUp) {
  ComponentEntryPoint entry;
  EXPECT_FALSE(entry.findDescription(1));
  entry.registerComponent(registryDescription("Editor", 1));
  ComponentDescription replacement = registryDescription("Viewer", 1, true);
  replacement.propertiesFactory = [] {
    ComponentProperties p;
    p.lazy = true;
    return p;
  };
  // An override replaces the whole description of type 1: the name, the async flag and the
  // properties factory all come from the replacement, with nothing merged from "Editor".
  entry.overrideComponent(std::move(replacement));
  auto found = entry.findDescription(1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Viewer");
  EXPECT_TRUE(found->async);
  EXPECT_TRUE(found->properties().lazy);
  // Registering and overriding only fill the entry point. No manager exists until createManager is
  // called.
  EXPECT_EQ(entry.manager(), nullptr);
}

TEST(ComponentDescriptionTest, PropertiesComeFromCacheThenFactoryThenDefault) {
  ComponentDescription plain = registryDescription("Plain", 1);
  // With no cache and no factory the defaults apply, and a default component is not enabled.
  // Descriptions meant to be created must therefore set `enabled` themselves.
  EXPECT_FALSE(plain.properties().enabled);
  EXPECT_FALSE(plain.properties().injected);
  int calls = 0;
  ComponentDescription made = registryDescription("Made", 2);
  made.propertiesFactory = [&calls] {
    ++calls;
    ComponentProperties p;
    p.injected = true;
    return p;
  };
  EXPECT_TRUE(made.properties().injected);
  EXPECT_TRUE(made.properties().injected);
  // Two calls of properties() ran the factory once, so its result is cached. A factory must not
  // expect to be asked again when its surroundings change.
  EXPECT_EQ(calls, 1);
}

struct EntryPointFatalCase {
  // Becomes part of the test's name, and GoogleTest allows only letters, digits and underscores
  // there, so labels are written without spaces.
  const char* label;
  std::function<void(ComponentEntryPoint&)> act;
  // EXPECT_DEATH treats this as a regular expression, which is why full stops in the cases below
  // are escaped.
  const char* message;
};

class ComponentEntryPointDeathTest : public ::testing::TestWithParam<EntryPointFatalCase> {};

TEST_P(ComponentEntryPointDeathTest, StopsWithItsMessage) {
  ComponentEntryPoint entry;
  // Each case starts from an entry point that already knows "Editor" as type 1. That makes
  // registering it again a duplicate, and overriding type 2 an override of something unregistered.
  entry.registerComponent(registryDescription("Editor", 1));
  EXPECT_DEATH(GetParam().act(entry), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, ComponentEntryPointDeathTest,
    ::testing::Values(EntryPointFatalCase{"RegisterTwice",
                                          [](ComponentEntryPoint& e) {
                                            e.registerComponent(registryDescription("Editor", 1));
                                          },
                                          "Component Editor already registered\\."},
                      EntryPointFatalCase{"OverrideUnregistered",
                                          [](ComponentEntryPoint& e) {
                                            e.overrideComponent(registryDescription("Tab", 2));
                                          },
                                          "Component Tab must be registered to override\\."}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ZVT::Component

namespace ZVT::Component {
namespace {

TEST(ComponentEntryPointTest, ManagerIsBuiltFromASnapshotAndCanBeBuiltAgain) {
  ComponentEntryPoint entry;
  entry.registerComponent(registryDescription("Editor", 1));
  CoreComponentManager* first = entry.createManager();
  ASSERT_NE(first, nullptr);
  // Asking again while a manager exists returns that one, so createManager does not start a second
  // registry beside the first.
  EXPECT_EQ(entry.createManager(), first);
  // Goes into the entry point only. The existing manager works from the descriptions copied when
  // it was built, so type 2 stays unknown to it and appears only in the manager built after
  // destroyManager.
  entry.registerComponent(registryDescription("Late", 2));
  EXPECT_TRUE(first->findDescription(1));
  EXPECT_FALSE(first->findDescription(2));
  entry.destroyManager();
  EXPECT_EQ(entry.manager(), nullptr);
  CoreComponentManager* second = entry.createManager();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->findDescription(2));
  entry.destroyManager();
}

TEST(CoreComponentManagerDeathTest, RegisteringTwiceIsFatal) {
  ComponentEntryPoint entry;
  entry.registerComponent(registryDescription("Editor", 1));
  CoreComponentManager* manager = entry.createManager();
  // createManager has already handed over the registrations, so another call is refused even with
  // an empty list. The rule is about calling twice, not about duplicate types.
  EXPECT_DEATH(manager->registerComponents({}, TVQ::HashMap<TypeId, uint32_t>()),
               "Component registration can only be done once\\.");
  entry.destroyManager();
}

}  // namespace
}  // namespace ZVT::Component

#include "base/flags/flags_test_util.h"
#include "base/runtime/scope_exit.h"
#include "engine/components/core_component_manager_impl.h"

namespace ZVT::Component {
namespace {

// One registered type with its registration (handle set as ComponentManager
// would) and its data, for calling the registry's callbacks directly.
struct RegistryCallbackType {
  RegistryCallbackType(TypeId type, const char* name, ComponentProperties properties,
                       bool async = false)
      : registration(type, name, "") {
    // Puts the type id in the low half, so type 11 gives 0x10000000B. The low half must not be
    // zero, since such a handle counts as unset; a type id of 0 would not work here.
    registration.handle = 0x100000000ull | type;
    registration.hasHandle = true;
    ComponentDescription description;
    description.name = name;
    description.typeId = type;
    description.async = async;
    // Filling the cache directly means that properties() returns exactly what the test passed,
    // without a factory.
    description.cachedProperties = std::move(properties);
    data = std::make_unique<CoreComponentData>(std::move(description));
  }
  // The id points into this object, so the object must stay alive and in place while a callback
  // may still use it. In the threaded tests that means until the future is ready.
  ComponentId id() { return ComponentId{&registration, nullptr}; }
  ComponentKey key() const { return ComponentKey::of(registration.typeId()); }

  CoreComponentRegistration registration;
  std::unique_ptr<CoreComponentData> data;
};

// `enabled` has to be set because the default leaves a component out. The counter is captured as a
// pointer and may be null; when given, it must outlive every use of the create function, which for
// a lazy component can come much later than registration.
ComponentProperties registryMakes(std::atomic<int>* creations = nullptr) {
  ComponentProperties p;
  p.enabled = true;
  p.create = [creations]() -> std::unique_ptr<IComponent> {
    if (creations != nullptr) creations->fetch_add(1);
    return std::make_unique<RegistryProbeComponent>(nullptr, "made");
  };
  return p;
}

class RegistryAsyncComponent : public AsyncComponent {
 public:
  explicit RegistryAsyncComponent(std::vector<std::string>* log) : log_(log) {}
  void shutdown() override { log_->push_back("shutdown"); }
  void destroy() override { log_->push_back("delete"); }

 private:
  std::vector<std::string>* log_;
};

// The frame is pushed by hand to show that onCreate records the type in the frame on top of the
// calling thread. The other callback tests push none, so an open frame is not a precondition of
// onCreate.
TEST(CoreComponentCallbacksTest, CreatesNamesAndRecordsInTheTopFrame) {
  CoreComponentManager manager;
  RegistryCallbackType editor(11, "Editor", registryMakes());
  detail::pushCreationFrame();
  EXPECT_TRUE(manager.impl().onCreate(editor.id(), editor.data.get(), nullptr, 0));
  EXPECT_TRUE(detail::topCreationFrame()->created.contains(TypeId{11}));
  detail::popCreationFrame();
  IComponent* instance = manager.impl().storage().find(editor.key());
  ASSERT_NE(instance, nullptr);
  // The name is put on by the registry from the description. The create function gave the probe
  // only the tag "made", so component code need not set a name itself.
  EXPECT_EQ(instance->name, "Editor");
}

// The tree is deleted (its delete callback erases the storage entry) while
// the component's own create code still runs: the create must not store into
// the freed entry, and releases what it made outside the storage's mutex.
TEST(CoreComponentCallbacksTest, EntryErasedWhileItsCreateRunsIsNotWrittenAndTheInstanceGoes) {
  CoreComponentManager manager;
  detail::ComponentStorage& storage = manager.impl().storage();
  testing::Rendezvous meet;
  std::atomic<bool> destroyed{false};
  const ComponentKey other = ComponentKey::of(typeIdOf<RegistryTypeB>());
  ComponentProperties slow;
  slow.enabled = true;
  slow.create = [&]() -> std::unique_ptr<IComponent> {
    meet.enterAndWait();
    return std::make_unique<RegistryFetchingComponent>(&storage, other, &destroyed);
  };
  RegistryCallbackType slowType(63, "Slow", slow);
  std::future<bool> created = std::async(std::launch::async, [&] {
    return manager.impl().onCreate(slowType.id(), slowType.data.get(), nullptr, 0);
  });
  // Covers the early return of a failed ASSERT. The future's destructor waits for the async task,
  // and this guard, declared after it, is destroyed first and releases the blocked create code.
  // Without it a failed test would hang. On the normal path letGo runs a second time here.
  ZVT::ScopeExit releaseCreate([&meet] { meet.letGo(); });
  ASSERT_TRUE(meet.waitEntered());
  // False means that no async end step was called, as the component is not async. It does not mean
  // that the delete failed: the entry is gone on the next line.
  EXPECT_FALSE(manager.impl().onDelete(slowType.id(), slowType.data.get()));
  EXPECT_EQ(storage.get(slowType.key()), nullptr);
  meet.letGo();
  // Bounded: an instance released under the storage's mutex would hang its
  // destructor's fetch.
  ASSERT_EQ(created.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // onCreate returns true although its instance was thrown away, so its result does not tell
  // whether the component exists. Callers have to look in the storage for that.
  EXPECT_TRUE(created.get());
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(storage.get(slowType.key()), nullptr);
  EXPECT_EQ(storage.size(), 0u);
}

// Two trees create the same component at once: the instance stored first
// stays (others may hold it already); the later create's is released.
TEST(CoreComponentCallbacksTest, ASecondCreateOfOneEntryKeepsTheInstanceStoredFirst) {
  CoreComponentManager manager;
  detail::ComponentStorage& storage = manager.impl().storage();
  testing::Rendezvous meet;
  std::atomic<int> calls{0};
  std::atomic<bool> slowDestroyed{false};
  std::atomic<bool> quickDestroyed{false};
  const ComponentKey other = ComponentKey::of(typeIdOf<RegistryTypeB>());
  ComponentProperties twice;
  twice.enabled = true;
  twice.create = [&]() -> std::unique_ptr<IComponent> {
    // fetch_add returns the count before the call. The first create gets 0, goes on to the
    // rendezvous and waits; the second gets 1 and returns at once with the instance tied to
    // quickDestroyed.
    if (calls.fetch_add(1) > 0)
      return std::make_unique<RegistryFetchingComponent>(&storage, other, &quickDestroyed);
    meet.enterAndWait();
    return std::make_unique<RegistryFetchingComponent>(&storage, other, &slowDestroyed);
  };
  RegistryCallbackType twiceType(64, "Twice", twice);
  std::future<bool> slow = std::async(std::launch::async, [&] {
    return manager.impl().onCreate(twiceType.id(), twiceType.data.get(), nullptr, 0);
  });
  ZVT::ScopeExit releaseCreate([&meet] { meet.letGo(); });
  // The second onCreate must not start before the first is inside its create code. Otherwise this
  // thread could be the one to get 0 and would block waiting for a letGo that only it can give.
  ASSERT_TRUE(meet.waitEntered());
  EXPECT_TRUE(manager.impl().onCreate(twiceType.id(), twiceType.data.get(), nullptr, 0));
  IComponent* stored = storage.find(twiceType.key());
  ASSERT_NE(stored, nullptr);
  meet.letGo();
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(slow.get());
  // The slow instance, finished second, is the one released, even though its create began first.
  // What counts is which instance is stored first, so the pointer taken in between stays valid.
  EXPECT_TRUE(slowDestroyed.load());
  EXPECT_FALSE(quickDestroyed.load());
  EXPECT_EQ(storage.find(twiceType.key()), stored);
  // Erased here and not left to the manager: quickDestroyed and the rendezvous are declared after
  // the manager and would already be gone when its destructor released the instance, whose own
  // destructor writes to that flag.
  EXPECT_TRUE(storage.erase(twiceType.key()));
  EXPECT_TRUE(quickDestroyed.load());
}

TEST(CoreComponentCallbacksTest, RequiredDependencyMissingIsLoggedOptionalOneIsNot) {
  FLog::testing::ScopedChannel channel(FLog::ComponentManager, 6, 6);
  FLog::testing::LogCapture capture;
  CoreComponentManager manager;
  // Default properties are not enabled, so this component is registered and run through onCreate
  // but never made. That gives the other two a dependency that is known yet absent.
  RegistryCallbackType absent(21, "Absent", ComponentProperties{});
  ComponentProperties needs = registryMakes();
  // The last field marks the dependency as optional: false for Needy and true for Relaxed. Type 21
  // is "Absent", and the type info deliberately names another type so that the message shows where
  // its text comes from.
  needs.dependencies.push_back({21, &typeid(RegistryTypeA), false});
  RegistryCallbackType needy(22, "Needy", needs);
  ComponentProperties wants = registryMakes();
  wants.dependencies.push_back({21, &typeid(RegistryTypeA), true});
  RegistryCallbackType relaxed(23, "Relaxed", wants);

  // Has to run before the two dependents, whose creation looks at what became of type 21. It
  // returns true although nothing was created, as leaving out a disabled component is not an
  // error.
  EXPECT_TRUE(manager.impl().onCreate(absent.id(), absent.data.get(), nullptr, 0));
  EXPECT_EQ(capture.count("[FLog::ComponentManager] Component Absent not created"), 1u);
  ComponentId dependency = absent.id();
  EXPECT_TRUE(manager.impl().onCreate(needy.id(), needy.data.get(), &dependency, 1));
  EXPECT_TRUE(manager.impl().onCreate(relaxed.id(), relaxed.data.get(), &dependency, 1));
  // The two differ only in the optional flag: the missing required dependency prevents Needy,
  // while Relaxed is created without it.
  EXPECT_EQ(manager.impl().storage().find(needy.key()), nullptr);
  EXPECT_NE(manager.impl().storage().find(relaxed.key()), nullptr);
  // With type info present the message names the dependency by typeid(...).name(), not by the
  // registered name "Absent". Dependencies listed without type info are named by their
  // registration instead, as the unnamed component test shows.
  EXPECT_EQ(capture.count(std::string("[FLog::ComponentManager] Component Needy not created "
                                      "because it takes a required dependency on component ") +
                          typeid(RegistryTypeA).name() + " that wasn't created."),
            1u);
}

TEST(CoreComponentCallbacksTest, LazyComponentIsCreatedOnceAtFirstFetchAndLogged) {
  FLog::testing::ScopedChannel channel(FLog::ComponentManager, 6, 6);
  FLog::testing::LogCapture capture;
  CoreComponentManager manager;
  std::atomic<int> creations{0};
  ComponentProperties lazy = registryMakes(&creations);
  lazy.lazy = true;
  RegistryCallbackType idle(31, "Idle", lazy);
  EXPECT_TRUE(manager.impl().onCreate(idle.id(), idle.data.get(), nullptr, 0));
  // onCreate only prepared the entry. A plain find does not trigger the creation either and
  // returns null; it takes a fetch to run the create function.
  EXPECT_EQ(creations.load(), 0);
  EXPECT_EQ(manager.impl().storage().find(idle.key()), nullptr);

  std::vector<IComponent*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { seen[i] = manager.impl().storage().fetch(idle.key()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(creations.load(), 1);
  for (IComponent* c : seen) EXPECT_EQ(c, manager.impl().storage().find(idle.key()));
  // The log line is written by the fetch that creates the component, so eight fetches leave one
  // line, not eight.
  EXPECT_EQ(capture.count("[FLog::ComponentManager] Component Idle created lazily"), 1u);
}

TEST(CoreComponentCallbacksTest, FetchWhileTheInstanceIsBeingCreatedSeesNoneOrTheWholeOne) {
  CoreComponentManager manager;
  std::atomic<int> fetchesDuringCreation{0};
  ComponentProperties slow;
  slow.enabled = true;
  slow.create = [&fetchesDuringCreation]() -> std::unique_ptr<IComponent> {
    // Bounded: the fetching thread counts while this create code runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The create code ends after 100 fetches have returned null or after 5 seconds, whichever is
    // first. If fetch blocked during a creation the count would stay at 0, and the limit lets the
    // test fail at the count check below instead of hanging.
    while (fetchesDuringCreation.load() < 100 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    return std::make_unique<RegistryProbeComponent>(nullptr, "slow");
  };
  RegistryCallbackType slowType(61, "Slow", slow);
  std::atomic<bool> done{false};
  std::atomic<bool> sawInstance{false};
  std::thread fetcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
      IComponent* seen = manager.impl().fetch(61, std::nullopt);
      if (seen != nullptr) {
        // The name is set by the registry after the create code returns. Seeing an instance
        // without it would mean that the instance was published before it was complete.
        EXPECT_EQ(seen->name, "Slow");
        sawInstance.store(true);
      } else {
        fetchesDuringCreation.fetch_add(1);
      }
    }
  });
  EXPECT_TRUE(manager.impl().onCreate(slowType.id(), slowType.data.get(), nullptr, 0));
  // onCreate may return before the fetcher gets another turn, so the test gives it up to 10
  // seconds to see the instance. Setting `done` at once could stop it with sawInstance still
  // false.
  const auto seenBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!sawInstance.load() && std::chrono::steady_clock::now() < seenBy)
    std::this_thread::yield();
  done.store(true);
  fetcher.join();
  // Asks for one and not 100, because a slow machine may reach the 5 second limit first. One null
  // result during creation already proves that fetch does not wait for it.
  EXPECT_GE(fetchesDuringCreation.load(), 1);
  EXPECT_TRUE(sawInstance.load());
  EXPECT_NE(manager.impl().fetch(61, std::nullopt), nullptr);
}

TEST(CoreComponentCallbacksTest, ShutdownKeepsTheEntryDeleteErasesIt) {
  CoreComponentManager manager;
  std::vector<std::string> log;
  ComponentProperties p;
  p.enabled = true;
  p.create = [&log]() -> std::unique_ptr<IComponent> {
    return std::make_unique<RegistryAsyncComponent>(&log);
  };
  RegistryCallbackType worker(41, "Worker", p, /*async=*/true);
  RegistryCallbackType plain(42, "Plain", registryMakes());
  auto& impl = manager.impl();
  ASSERT_TRUE(impl.onCreate(worker.id(), worker.data.get(), nullptr, 0));
  ASSERT_TRUE(impl.onCreate(plain.id(), plain.data.get(), nullptr, 0));
  // True says that the component's shutdown was called. The instance stays in the storage, so
  // others can still find it between the two end steps.
  EXPECT_TRUE(impl.onShutdown(worker.id(), worker.data.get()));
  EXPECT_NE(impl.storage().find(worker.key()), nullptr);
  EXPECT_TRUE(impl.onDelete(worker.id(), worker.data.get()));
  EXPECT_EQ(impl.storage().find(worker.key()), nullptr);
  // Each step ran once and in this order; onDelete does not repeat the shutdown.
  EXPECT_EQ(log, (std::vector<std::string>{"shutdown", "delete"}));
  // Not async: nothing is called, and the entry still goes.
  EXPECT_FALSE(impl.onShutdown(plain.id(), plain.data.get()));
  EXPECT_FALSE(impl.onDelete(plain.id(), plain.data.get()));
  EXPECT_EQ(impl.storage().find(plain.key()), nullptr);
}

TEST(CoreComponentCallbacksTest, EnablementAndSkipPredicateDecideCreation) {
  // `created` is the expected outcome: true only when the component is enabled and its predicate
  // is absent or returns false. A null `skip` stands for no predicate.
  struct Case {
    const char* label;
    bool enabled;
    std::function<bool()> skip;
    bool created;
  };
  const Case cases[] = {
      {"enabled, no predicate", true, nullptr, true},
      {"enabled, predicate false", true, [] { return false; }, true},
      {"enabled, predicate true", true, [] { return true; }, false},
      {"disabled, no predicate", false, nullptr, false},
      {"disabled, predicate false", false, [] { return false; }, false},
  };
  // Each case gets its own type id, 71 to 75, as well as its own manager, counter and log capture,
  // so nothing carries over from one row to the next.
  TypeId type = 71;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FLog::testing::ScopedChannel channel(FLog::ComponentManager, 6, 6);
    FLog::testing::LogCapture capture;
    CoreComponentManager manager;
    std::atomic<int> creations{0};
    ComponentProperties p = registryMakes(&creations);
    p.enabled = c.enabled;
    p.skip = c.skip;
    RegistryCallbackType gated(type++, "Gated", p);
    EXPECT_TRUE(manager.impl().onCreate(gated.id(), gated.data.get(), nullptr, 0));
    EXPECT_EQ(manager.impl().storage().find(gated.key()) != nullptr, c.created);
    // Separates a component that was never made from one made and then thrown away; a find that
    // returns null cannot tell these apart.
    EXPECT_EQ(creations.load(), c.created ? 1 : 0);
    // A component left out keeps its (not created) entry and says so once.
    EXPECT_NE(manager.impl().storage().get(gated.key()), nullptr);
    EXPECT_EQ(capture.count("[FLog::ComponentManager] Component Gated not created"),
              c.created ? 0u : 1u);
  }
}

TEST(CoreComponentCallbacksDeathTest, MisplacedOrNullCreationIsFatal) {
  CoreComponentManager manager;
  ComponentProperties bound = registryMakes();
  // Nobody registers type 51, so the message can only call it UnknownComponent. Calling onCreate
  // directly with no creation root counts as creating in the Singleton subtree, hence the second
  // half of the text.
  bound.expectedAncestor = 51;
  RegistryCallbackType child(52, "Child", bound);
  EXPECT_DEATH(manager.impl().onCreate(child.id(), child.data.get(), nullptr, 0),
               "Component Child was expected to be created as part of the UnknownComponent "
               "component subtree but was created as part of the Singleton subtree\\.");
  ComponentProperties empty;
  // Enabled but without a create function. The registry stops with its own message naming the
  // component, where calling an empty std::function would throw an exception that says nothing
  // about it.
  empty.enabled = true;
  RegistryCallbackType hollow(53, "Hollow", empty);
  EXPECT_DEATH(manager.impl().onCreate(hollow.id(), hollow.data.get(), nullptr, 0),
               "Component Hollow must return a valid pointer from its create function\\.");
}

}  // namespace
}  // namespace ZVT::Component

namespace ZVT::Component {
namespace {

// Tags for types that tests do register, kept apart from RegistryTypeA and RegistryTypeB, which
// have to stay unknown to the managers.
struct RegistryEditor {};
struct RegistryTab {};
struct RegistryIdle {};

ComponentDescription registryMade(const char* name, TypeId type, ComponentProperties p) {
  ComponentDescription d = registryDescription(name, type);
  d.cachedProperties = std::move(p);
  return d;
}

TEST(CoreComponentManagerTest, AncestorChecksSwitchedOffAllowAnyPlacement) {
  // Switched off before the registrations are taken over: a misplaced
  // component is created, a root missing its expected member passes, and a
  // plain ancestor is accepted.
  CoreComponentManager manager;
  // registerComponents creates the root-level components before it returns, so the switch has to
  // come first; afterwards the misplaced component would already have been fatal.
  manager.setExpectedAncestorCheck(false);
  std::vector<ComponentDescription> descriptions;
  descriptions.push_back(registryMade("Editor", 91, registryMakes()));
  ComponentProperties misplaced = registryMakes();
  // Type 91 is a plain component and not an injected one. With the checks on, naming it as an
  // ancestor is fatal, as the PlainAncestor case shows.
  misplaced.expectedAncestor = 91;
  descriptions.push_back(registryMade("Misplaced", 92, misplaced));
  ComponentProperties outsider = registryMakes();
  // Claims a place in the root's subtree but is injected, so the start does not create it. With
  // the checks on this is the RootSubtreeMissing case.
  outsider.expectedAncestorIsRoot = true;
  outsider.injected = true;
  descriptions.push_back(registryMade("Outsider", 93, outsider));
  TVQ::HashMap<TypeId, uint32_t> indexOf;
  // Maps each type id to its position in the list: 91 to 0, 92 to 1 and 93 to 2. It must be
  // complete before the list is moved away on the next line.
  for (uint32_t i = 0; i < descriptions.size(); ++i) indexOf.emplace(descriptions[i].typeId, i);
  manager.registerComponents(std::move(descriptions), std::move(indexOf));
  EXPECT_NE(manager.fetch(91), nullptr);
  EXPECT_NE(manager.fetch(92), nullptr);
  // Switching the checks off allows the mismatch but does not make the component. It is injected
  // and nobody supplied an instance.
  EXPECT_EQ(manager.fetch(93), nullptr);
}

TEST(CoreComponentManagerTest, RegistrationCreatesRootLevelComponentsAndInjectsTheProxy) {
  FLog::testing::ScopedChannel channel(FLog::ComponentManager, 6, 6);
  FLog::testing::LogCapture capture;
  ComponentEntryPoint entry;
  entry.registerComponent(registryMade("Editor", typeIdOf<RegistryEditor>(), registryMakes()));
  ComponentProperties tab = registryMakes();
  tab.dependencies.push_back({typeIdOf<RegistryEditor>(), &typeid(RegistryEditor), false});
  entry.registerComponent(registryMade("Tab", typeIdOf<RegistryTab>(), tab));
  std::atomic<int> lazyCreations{0};
  ComponentProperties idle = registryMakes(&lazyCreations);
  idle.lazy = true;
  entry.registerComponent(registryMade("Idle", typeIdOf<RegistryIdle>(), idle));

  CoreComponentManager* manager = entry.createManager();
  ASSERT_NE(manager, nullptr);
  IComponent* editor = manager->fetch(typeIdOf<RegistryEditor>());
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->name, "Editor");
  EXPECT_NE(manager->fetch(typeIdOf<RegistryTab>()), nullptr);
  // The test never registers this component: the manager supplies it under the reserved proxy type
  // id, so components can depend on the manager like on any other type.
  auto* proxy = dynamic_cast<CoreComponentManagerProxy*>(manager->fetch(proxyTypeId()));
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->manager, manager);
  EXPECT_EQ(lazyCreations.load(), 0);
  // The first fetch creates Idle and the second returns the stored instance, so the counter goes
  // from 0 to 1 and stays there.
  EXPECT_NE(manager->fetch(typeIdOf<RegistryIdle>()), nullptr);
  EXPECT_NE(manager->fetch(typeIdOf<RegistryIdle>()), nullptr);
  EXPECT_EQ(lazyCreations.load(), 1);
  EXPECT_EQ(capture.count("[FLog::ComponentManager] Component Idle created lazily"), 1u);
  // Fetching by a type nobody registered returns null. Fetching by an invalid handle is fatal
  // instead; see the FetchInvalidRegistration case.
  EXPECT_EQ(manager->fetch(typeIdOf<RegistryTypeA>()), nullptr);
  entry.destroyManager();
}

struct RegistrationFatalCase {
  const char* label;
  std::function<void(ComponentEntryPoint&)> fill;
  // A std::string and not a literal, since one case builds its text at run time from
  // typeid(...).name().
  std::string message;
};

class CoreComponentRegistrationDeathTest : public ::testing::TestWithParam<RegistrationFatalCase> {
};

TEST_P(CoreComponentRegistrationDeathTest, StopsWithItsMessage) {
  ComponentEntryPoint entry;
  // Runs outside EXPECT_DEATH, so registering has to succeed for every case. The entry point
  // accepts these faulty descriptions, and they are found only when createManager checks them
  // together.
  GetParam().fill(entry);
  EXPECT_DEATH(entry.createManager(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, CoreComponentRegistrationDeathTest,
    ::testing::Values(
        RegistrationFatalCase{
            "UnregisteredDependency",
            [](ComponentEntryPoint& e) {
              // The dependency carries type info, which is how the message can name a type that
              // has no registration.
              ComponentProperties p = registryMakes();
              p.dependencies.push_back({typeIdOf<RegistryTypeA>(), &typeid(RegistryTypeA), false});
              e.registerComponent(registryMade("Tab", 2, p));
            },
            std::string("Component ") + typeid(RegistryTypeA).name() +
                " has not been registered\\."},
        RegistrationFatalCase{"PlainAncestor",
                              [](ComponentEntryPoint& e) {
                                e.registerComponent(registryMade("Editor", 1, registryMakes()));
                                // Tab names Editor as its ancestor, but Editor is created at start
                                // like any plain component. An expected ancestor has to be an
                                // injected one, like Root in the later tests.
                                ComponentProperties p = registryMakes();
                                p.expectedAncestor = 1;
                                // Not created at start: only the ancestor's kind is checked.
                                p.injected = true;
                                e.registerComponent(registryMade("Tab", 2, p));
                              },
                              "Class 'Editor' cannot be used for property "
                              "expectedAncestorComponent\\."},
        RegistrationFatalCase{"UnregisteredAncestor",
                              [](ComponentEntryPoint& e) {
                                ComponentProperties p = registryMakes();
                                // Names a type the registry never heard of.
                                p.expectedAncestor = typeIdOf<RegistryTypeB>();
                                p.injected = true;
                                e.registerComponent(registryMade("Tab", 2, p));
                              },
                              "Injected registration not found\\."},
        RegistrationFatalCase{"RootSubtreeMissing",
                              [](ComponentEntryPoint& e) {
                                ComponentProperties p = registryMakes();
                                // Requires membership of the root's subtree while `injected` keeps
                                // the component out of it. The start creates its tree, finds
                                // Outsider missing and stops.
                                p.expectedAncestorIsRoot = true;
                                p.injected = true;
                                e.registerComponent(registryMade("Outsider", 3, p));
                              },
                              "Component Outsider was expected to be created as part of the "
                              "Singleton component subtree but wasn't\\."}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ZVT::Component

#include "base/tasks/thread.h"
#include "engine/components/component_manager_test_util.h"
#include "platform/process/program_test_util.h"

namespace ZVT::Component {
namespace {

struct RegistryPage {};
struct RegistryRoot {};
struct RegistryChild {};
struct RegistryWatcher {};
struct RegistryWorker {};
struct RegistryClient {};
struct RegistryUnnamed {};
// The KeyTypeTwice case expects this value in its message as "Id 70", so the two have to be
// changed together.
inline constexpr KeyTypeId kRegistryDocKey = 70;

// An async component that records its two end steps and shows two pairs.
class RegistryEndRecorder : public AsyncComponent {
 public:
  RegistryEndRecorder(std::vector<std::string>* log, std::string tag)
      : log_(log), tag_(std::move(tag)) {}
  void shutdown() override { log_->push_back("shutdown " + tag_); }
  void destroy() override { log_->push_back("delete " + tag_); }
  // Reuses the name "async", which the registry also writes, to see which pair wins. The graph
  // test expects async to stay true and "queue" to be listed beside it, so a component can add
  // pairs but not replace that one.
  std::vector<std::pair<std::string, std::string>> metadata() const override {
    return {{"async", "overridden"}, {"queue", tag_}};
  }

 private:
  std::vector<std::string>* log_;
  std::string tag_;
};

// Adds each type as a required dependency without type info. If one is missing, the log then names
// it by its registration, not by a compiler's type name.
ComponentProperties registryDependsOn(std::initializer_list<TypeId> types) {
  ComponentProperties p = registryMakes();
  for (TypeId type : types) p.dependencies.push_back({type, nullptr, false});
  return p;
}

// Hands the key object to the manager and gets a handle back. A key of equal type and text leads
// to the same handle, which the keyed tree test checks with tryGetKeyHandle.
ComponentKeyHandle registryDocKey(CoreComponentManager& manager, const char* text) {
  return manager.getOrCreateKeyHandle(std::make_unique<testing::ValueKey>(kRegistryDocKey, text));
}

TEST(CoreComponentManagerTest, StartCreatesDependentsOfTheProxyAndIgnoresRegistrationOrder) {
  ComponentEntryPoint entry;
  // Registered before what it depends on; the watcher depends on the manager
  // itself and must be part of the root's subtree.
  entry.registerComponent(
      registryMade("Tab", typeIdOf<RegistryTab>(),
                   registryDependsOn({typeIdOf<RegistryEditor>(), typeIdOf<RegistryWatcher>()})));
  ComponentProperties watcher = registryDependsOn({proxyTypeId()});
  watcher.expectedAncestorIsRoot = true;
  entry.registerComponent(registryMade("Watcher", typeIdOf<RegistryWatcher>(), watcher));
  entry.registerComponent(registryMade("Editor", typeIdOf<RegistryEditor>(), registryMakes()));
  // Registered as Tab, Watcher, Editor, they must be made with the proxy before Watcher, and both
  // Editor and Watcher before Tab. The dependencies are required, so a wrong order would leave a
  // component uncreated and its fetch below null.
  CoreComponentManager* manager = entry.createManager();
  EXPECT_NE(manager->fetch(typeIdOf<RegistryWatcher>()), nullptr);
  EXPECT_NE(manager->fetch(typeIdOf<RegistryEditor>()), nullptr);
  EXPECT_NE(manager->fetch(typeIdOf<RegistryTab>()), nullptr);
  entry.destroyManager();
}

TEST(CoreComponentManagerTest, DependentOfAnInjectedTypeWaitsForTheInjection) {
  ComponentEntryPoint entry;
  // An injected type is neither enabled nor given a create function: its instance comes from
  // outside through inject.
  ComponentProperties root;
  root.injected = true;
  entry.registerComponent(registryMade("Root", typeIdOf<RegistryRoot>(), root));
  // The dependency is what makes Child wait. The expected ancestor alone does not: without the
  // dependency Child would be created at start and stop the program, as the test of both subtree
  // messages shows.
  ComponentProperties child = registryDependsOn({typeIdOf<RegistryRoot>()});
  child.expectedAncestor = typeIdOf<RegistryRoot>();
  entry.registerComponent(registryMade("Child", typeIdOf<RegistryChild>(), child));
  CoreComponentManager* manager = entry.createManager();
  EXPECT_EQ(manager->fetch(typeIdOf<RegistryChild>()), nullptr);

  auto injected = std::make_unique<RegistryProbeComponent>(nullptr, "root");
  // Kept because inject takes ownership. Comparing it with the fetched pointer shows that the very
  // same object is stored.
  IComponent* rootInstance = injected.get();
  manager->inject(typeIdOf<RegistryRoot>(), std::nullopt, std::move(injected));
  EXPECT_EQ(manager->fetch(typeIdOf<RegistryRoot>()), rootInstance);
  // Child's create function ran as part of inject, so dependents are ready as soon as that call
  // returns.
  IComponent* childInstance = manager->fetch(typeIdOf<RegistryChild>());
  ASSERT_NE(childInstance, nullptr);
  EXPECT_EQ(childInstance->name, "Child");
  entry.destroyManager();
}

TEST(CoreComponentManagerTest, InjectedInstanceOfAMadeTypeIsKept) {
  ComponentEntryPoint entry;
  entry.registerKeyedType(kRegistryDocKey, "Doc");
  std::atomic<int> made{0};
  // Page is not marked as injected and could make itself. This differs from the test above: an
  // instance passed to inject takes precedence over the create function.
  ComponentProperties page = registryMakes(&made);
  page.keyType = kRegistryDocKey;
  entry.registerComponent(registryMade("Page", typeIdOf<RegistryPage>(), page));
  CoreComponentManager* manager = entry.createManager();
  const ComponentKeyHandle a = registryDocKey(*manager, "a");
  auto outside = std::make_unique<RegistryProbeComponent>(nullptr, "outside");
  IComponent* injected = outside.get();
  manager->inject(typeIdOf<RegistryPage>(), a, std::move(outside));
  EXPECT_EQ(manager->fetch(typeIdOf<RegistryPage>(), a), injected);
  // Still 0 after the tree was made, so the create function was not even tried. An implementation
  // that made an instance and dropped it would show 1 here.
  EXPECT_EQ(made.load(), 0);
  // The tree goes before the key, because a key still used by a created component cannot be
  // deleted and deleteKeyOrDie would stop the program.
  manager->deleteComponentTreeOrDie(typeIdOf<RegistryPage>(), a);
  EXPECT_EQ(manager->fetch(typeIdOf<RegistryPage>(), a), nullptr);
  manager->deleteKeyOrDie(a);
  entry.destroyManager();
}

TEST(CoreComponentManagerTest, KeyedTreesFetchesByHandleAndTreeListeners) {
  ComponentEntryPoint entry;
  entry.registerKeyedType(kRegistryDocKey, "Doc");
  entry.registerComponent(registryMade("Editor", typeIdOf<RegistryEditor>(), registryMakes()));
  ComponentProperties page = registryDependsOn({typeIdOf<RegistryEditor>()});
  page.keyType = kRegistryDocKey;
  entry.registerComponent(registryMade("Page", typeIdOf<RegistryPage>(), page));
  CoreComponentManager* manager = entry.createManager();
  const TypeId pageType = typeIdOf<RegistryPage>();
  // A keyed component is never created at start.
  EXPECT_EQ(manager->fetch(pageType), nullptr);

  const ComponentKeyHandle a = registryDocKey(*manager, "a");
  const ComponentKeyHandle b = registryDocKey(*manager, "b");
  std::vector<std::string> heard;
  // Both listeners are connected before the tree exists and are bound to this one key. The later
  // creation of the tree for key "b" must add nothing to `heard`, which the two-element list
  // checked after the deletion confirms.
  Signals::Connection created =
      manager->connectComponentTreeCreated(pageType, a, [&heard] { heard.push_back("created a"); });
  Signals::Connection deleting = manager->connectComponentTreeAboutToBeDeleted(
      pageType, a, [&heard] { heard.push_back("deleting a"); });

  manager->createComponentTreeOrDie(pageType, a);
  EXPECT_EQ(heard, std::vector<std::string>{"created a"});
  IComponent* pageA = manager->fetch(pageType, a);
  ASSERT_NE(pageA, nullptr);
  EXPECT_EQ(manager->fetch(pageType, b), nullptr);
  // Page exists under key "a" only. Asking without a key looks for a different component, a global
  // Page, and not for just any keyed one.
  EXPECT_EQ(manager->fetch(pageType), nullptr);
  const std::optional<RegistrationHandle> registration = manager->findRegistration(pageType);
  ASSERT_TRUE(registration);
  EXPECT_EQ(manager->fetch(ComponentHandle{*registration, a, true}), pageA);
  // Both handles are valid here but no component exists for the pair, so the result is null. A
  // handle that is itself invalid would be fatal.
  EXPECT_EQ(manager->fetch(ComponentHandle{*registration, b, true}), nullptr);
  // Asking for a type nobody registered adds no handle.
  EXPECT_FALSE(manager->findRegistration(typeIdOf<RegistryTypeA>()));
  // The plain form reports the unknown type by its result code, where createComponentTreeOrDie
  // stops the program.
  EXPECT_EQ(manager->createComponentTree(typeIdOf<RegistryTypeA>()).code, 1);
  EXPECT_FALSE(manager->findRegistration(typeIdOf<RegistryTypeA>()));
  EXPECT_EQ(manager->tryGetKeyHandle(std::make_unique<testing::ValueKey>(kRegistryDocKey, "a")), a);
  EXPECT_EQ(manager->getKey(a)->text(), "a");

  manager->createComponentTreeOrDie(pageType, b);
  manager->deleteComponentTreeOrDie(pageType, a);
  EXPECT_EQ(heard, (std::vector<std::string>{"created a", "deleting a"}));
  EXPECT_EQ(manager->fetch(pageType, a), nullptr);
  EXPECT_NE(manager->fetch(pageType, b), nullptr);
  // A key that a created component still uses stays.
  const ComponentResult refused = manager->deleteKey(b);
  EXPECT_NE(refused.code, kDeleteKeySuccess);
  // The refusal names the first obstacle readily: the key by its text and the component by its
  // registered name. Once the tree of "b" is deleted, the same key can go.
  EXPECT_EQ(refused.message, "Component key 'b' is still being referenced by component 'Page'.");
  manager->deleteComponentTreeOrDie(pageType, b);
  EXPECT_EQ(manager->fetch(pageType, b), nullptr);
  manager->deleteKeyOrDie(b);
  // Open listeners keep the key too.
  EXPECT_NE(manager->deleteKey(a).code, kDeleteKeySuccess);
  // Key "a" has no tree any more, so the two connections are all that still holds it. Both must be
  // closed before the deletion below.
  created.disconnect();
  deleting.disconnect();
  manager->deleteKeyOrDie(a);
  // Page depends on Editor, but deleting Page's trees leaves Editor alone: it belongs to the
  // root's tree, which ends with the manager.
  EXPECT_NE(manager->fetch(typeIdOf<RegistryEditor>()), nullptr);
  entry.destroyManager();
}

struct RegistryForwarderFatalCase {
  const char* label;
  std::function<void(CoreComponentManager&)> misuse;
  std::string message;
};

class CoreComponentForwarderDeathTest
    : public ::testing::TestWithParam<RegistryForwarderFatalCase> {};

TEST_P(CoreComponentForwarderDeathTest, StopsWithItsMessage) {
  // The set-up is inside the statement, so the manager is built in the child process only and this
  // process has nothing to destroy. Since the message is matched there too, a failure during
  // set-up would not pass for the expected one.
  EXPECT_DEATH(
      {
        ComponentEntryPoint entry;
        entry.registerKeyedType(kRegistryDocKey, "Doc");
        entry.registerComponent(
            registryMade("Editor", typeIdOf<RegistryEditor>(), registryMakes()));
        ComponentProperties page = registryMakes();
        page.keyType = kRegistryDocKey;
        entry.registerComponent(registryMade("Page", typeIdOf<RegistryPage>(), page));
        GetParam().misuse(*entry.createManager());
      },
      GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, CoreComponentForwarderDeathTest,
    ::testing::Values(
        RegistryForwarderFatalCase{
            "CreateUnregistered",
            [](CoreComponentManager& m) { m.createComponentTreeOrDie(typeIdOf<RegistryTypeA>()); },
            "Component 'UnknownComponent' has not been registered\\."},
        RegistryForwarderFatalCase{
            "CreateTwice",
            [](CoreComponentManager& m) { m.createComponentTreeOrDie(typeIdOf<RegistryEditor>()); },
            "Global component 'Editor' was already created\\."},
        RegistryForwarderFatalCase{"DeleteNotCreated",
                                   [](CoreComponentManager& m) {
                                     // Making a key handle does not create a tree. The key is
                                     // known and valid here, so the message concerns the missing
                                     // tree and can quote the key's text.
                                     m.deleteComponentTreeOrDie(typeIdOf<RegistryPage>(),
                                                                registryDocKey(m, "a"));
                                   },
                                   "Keyed component 'Page \\(Key a\\)' cannot be deleted as it "
                                   "has not been created yet\\."},
        RegistryForwarderFatalCase{
            "DeleteUnknownKey", [](CoreComponentManager& m) { m.deleteKeyOrDie(0x100000077ull); },
            "The component key handle passed in is invalid\\."},
        RegistryForwarderFatalCase{"FetchInvalidRegistration",
                                   [](CoreComponentManager& m) {
                                     // The last field says that no key is given, so the
                                     // registration handle is the only one that can be at fault.
                                     m.fetch(ComponentHandle{0x7700000001ull, 0, false});
                                   },
                                   "The registration handle passed in is invalid\\."},
        RegistryForwarderFatalCase{"FetchInvalidKey",
                                   [](CoreComponentManager& m) {
                                     // Pairs a genuine registration handle with a made-up key
                                     // handle, so the registration passes and the key is what gets
                                     // refused.
                                     m.fetch(ComponentHandle{
                                         *m.findRegistration(typeIdOf<RegistryPage>()),
                                         0x7700000001ull, true});
                                   },
                                   "The component key handle passed in is invalid\\."},
        RegistryForwarderFatalCase{
            "KeyTypeTwice",
            [](CoreComponentManager& m) { m.registerKeyedType(kRegistryDocKey, "Doc"); },
            "Key type Doc \\(Id 70\\) has already been registered\\."}),
    [](const auto& info) { return std::string(info.param.label); });

// The two messages come from different moments. In the first half Child has no dependency on Root,
// so it is made at start and stopped while being created in the wrong tree. In the second half its
// key type keeps it out of the start, and the tree made by the injection ends without it, which is
// reported as "wasn't".
TEST(CoreComponentManagerDeathTest, BothSubtreeMessagesThroughTheRegistry) {
  // Bound to an injected root but created at start, outside it.
  EXPECT_DEATH(
      {
        ComponentEntryPoint entry;
        ComponentProperties root;
        root.injected = true;
        entry.registerComponent(registryMade("Root", typeIdOf<RegistryRoot>(), root));
        ComponentProperties child = registryMakes();
        child.expectedAncestor = typeIdOf<RegistryRoot>();
        entry.registerComponent(registryMade("Child", typeIdOf<RegistryChild>(), child));
        entry.createManager();
      },
      "Component Child was expected to be created as part of the Root component subtree but "
      "was created as part of the Singleton subtree\\.");
  // Bound to the injected root, but not part of the tree its injection makes.
  EXPECT_DEATH(
      {
        ComponentEntryPoint entry;
        entry.registerKeyedType(kRegistryDocKey, "Doc");
        ComponentProperties root;
        root.injected = true;
        entry.registerComponent(registryMade("Root", typeIdOf<RegistryRoot>(), root));
        ComponentProperties child = registryMakes();
        child.expectedAncestor = typeIdOf<RegistryRoot>();
        child.keyType = kRegistryDocKey;
        entry.registerComponent(registryMade("Child", typeIdOf<RegistryChild>(), child));
        CoreComponentManager* manager = entry.createManager();
        manager->inject(typeIdOf<RegistryRoot>(), std::nullopt,
                        std::make_unique<RegistryProbeComponent>(nullptr, "root"));
      },
      "Component Child was expected to be created as part of the Root component subtree but "
      "wasn't\\.");
}

TEST(CoreComponentManagerTest, UnnamedComponentIsLoggedAsUnknownComponent) {
  FLog::testing::ScopedChannel channel(FLog::ComponentManager, 6, 6);
  FLog::testing::LogCapture capture;
  ComponentEntryPoint entry;
  ComponentProperties off = registryMakes();
  // The component stays registered but is not made, giving Client a required dependency that is
  // missing and has no name.
  off.enabled = false;
  entry.registerComponent(registryMade("", typeIdOf<RegistryUnnamed>(), off));
  ComponentProperties needs = registryDependsOn({typeIdOf<RegistryUnnamed>()});
  entry.registerComponent(registryMade("Client", typeIdOf<RegistryClient>(), needs));
  CoreComponentManager* manager = entry.createManager();
  EXPECT_EQ(manager->fetch(typeIdOf<RegistryUnnamed>()), nullptr);
  EXPECT_EQ(manager->fetch(typeIdOf<RegistryClient>()), nullptr);
  EXPECT_EQ(capture.count("[FLog::ComponentManager] Component UnknownComponent not created"), 1u);
  EXPECT_EQ(capture.count("[FLog::ComponentManager] Component Client not created because it "
                          "takes a required dependency on component UnknownComponent that "
                          "wasn't created."),
            1u);
  // Edges point from the dependent to what it needs. Client is listed although it was never
  // created, since this graph shows registrations.
  EXPECT_NE(manager->getComponentGraph().find("\"Client\" -> \"UnknownComponent\""),
            std::string::npos);
  entry.destroyManager();
}

TEST(CoreComponentManagerTest, DestroyedWithLiveComponentsEndsThemAndRemovesItsClass) {
  FLog::testing::ScopedChannel channel(FLog::ComponentManager, 6, 6);
  FLog::testing::LogCapture capture;
  std::vector<std::string> log;
  ComponentEntryPoint entry;
  ComponentProperties worker = registryMakes();
  worker.create = [&log]() -> std::unique_ptr<IComponent> {
    return std::make_unique<RegistryEndRecorder>(&log, "worker");
  };
  ComponentDescription workerDescription =
      registryMade("Worker", typeIdOf<RegistryWorker>(), worker);
  workerDescription.async = true;
  entry.registerComponent(std::move(workerDescription));
  ComponentDescription client = registryMade("Client", typeIdOf<RegistryClient>(),
                                             registryDependsOn({typeIdOf<RegistryWorker>()}));
  client.async = true;
  // Replaces the create function that registryDependsOn put in, so that Client records its end
  // steps while keeping its dependency. Dereferencing cachedProperties is valid because
  // registryMade filled it.
  client.cachedProperties->create = [&log]() -> std::unique_ptr<IComponent> {
    return std::make_unique<RegistryEndRecorder>(&log, "client");
  };
  entry.registerComponent(std::move(client));
  ASSERT_NE(entry.createManager(), nullptr);
  entry.destroyManager();
  // All shutdowns come before the first delete, and in both rounds the dependent precedes its
  // dependency. Worker is thus still running while Client shuts down, and still exists when Client
  // is deleted.
  EXPECT_EQ(log, (std::vector<std::string>{"shutdown client", "shutdown worker", "delete client",
                                           "delete worker"}));
  EXPECT_EQ(
      capture.count(fmt::format("[FLog::ComponentManager] Successfully deregistered ClassId {}",
                                registryClassId())),
      1u);
}

// Repeats the once-only check with the task library's own threads in place of std::thread, and
// through the manager's fetch, since a routine that sleeps while creating must not let another one
// in.
TEST(CoreComponentManagerTest, LazyComponentFetchedByEightRoutinesIsCreatedOnce) {
  FLog::testing::ScopedChannel channel(FLog::ComponentManager, 6, 6);
  FLog::testing::LogCapture capture;
  ComponentEntryPoint entry;
  std::atomic<int> creations{0};
  ComponentProperties idle = registryMakes();
  idle.lazy = true;
  idle.create = [&creations]() -> std::unique_ptr<IComponent> {
    creations.fetch_add(1);
    // Parks this routine: the others wait on the entry's lock meanwhile.
    TVQ::this_thread::sleepFor(20000);
    return std::make_unique<RegistryProbeComponent>(nullptr, "idle");
  };
  entry.registerComponent(registryMade("Idle", typeIdOf<RegistryIdle>(), idle));
  CoreComponentManager* manager = entry.createManager();
  std::vector<IComponent*> seen(8, nullptr);
  {
    std::vector<std::unique_ptr<TVQ::Thread>> routines;
    for (size_t i = 0; i < seen.size(); ++i) {
      routines.push_back(std::make_unique<TVQ::Thread>(
          "fetcher", [&seen, manager, i] { seen[i] = manager->fetch(typeIdOf<RegistryIdle>()); },
          262144));
    }
    for (auto& routine : routines) {
      // The limit is in microseconds: 60,000,000 is the minute that the failure text mentions.
      if (!routine->tryJoinFor(60'000'000)) {
        ADD_FAILURE() << "a fetching routine did not end within a minute";
        std::abort();  // it still refers to this frame
      }
    }
  }
  EXPECT_EQ(creations.load(), 1);
  // Checked on its own because the loop below compares only with this element and would pass if
  // each fetch had returned null.
  ASSERT_NE(seen[0], nullptr);
  for (IComponent* instance : seen) EXPECT_EQ(instance, seen[0]);
  EXPECT_EQ(capture.count("[FLog::ComponentManager] Component Idle created lazily"), 1u);
  entry.destroyManager();
}

// EXPECT_EQ does not end the function, so a failed run is reported with its errors and the text
// that was fed in, and the caller still receives whatever output there was.
std::string registryPythonSees(const std::string& text) {
  const auto result = platform::testing::jsonPairsAsPython(text);
  EXPECT_EQ(result.exitCode, 0) << result.errors << "\n" << text;
  return result.output;
}

TEST(CoreComponentManagerTest, GraphMetadataWithTheCreationGraphFlag) {
  // Both flags hold for the whole test and are set before the manager is built, so its
  // registrations are already made with them on.
  FLog::testing::ScopedFlag graph(FFlag::ComponentManagerAddCreationGraph, true);
  FLog::testing::ScopedFlag pairs(FFlag::MigrateAsyncComponentToAsyncBinding, true);
  std::vector<std::string> log;
  ComponentEntryPoint entry;
  ComponentProperties worker = registryMakes();
  worker.expectedAncestorIsRoot = true;
  worker.create = [&log]() -> std::unique_ptr<IComponent> {
    return std::make_unique<RegistryEndRecorder>(&log, "3");
  };
  ComponentDescription workerDescription =
      registryMade("Worker", typeIdOf<RegistryWorker>(), worker);
  workerDescription.async = true;
  entry.registerComponent(std::move(workerDescription));
  ComponentProperties idle = registryDependsOn({typeIdOf<RegistryWorker>()});
  // Lazy, so that one component is registered without being created. The two listings differ by
  // exactly this one: it is missing from the created graph and present in the full one.
  idle.lazy = true;
  entry.registerComponent(registryMade("Idle", typeIdOf<RegistryIdle>(), idle));
  CoreComponentManager* manager = entry.createManager();

  // The lazy component is registered but not created until fetched.
  EXPECT_EQ(registryPythonSees(manager->getCreatedComponentGraph()),
            "[[\"CoreComponentManagerProxy\",[[\"async\",false],[\"expected_ancestor\","
            "\"Singleton\"]]],[\"Worker\",[[\"async\",true],[\"expected_ancestor\",\"Singleton\"],"
            "[\"queue\",\"3\"]]]]");
  // Idle sets no expected ancestor but is listed with "Singleton", as is the proxy. Worker shows
  // async as true and not as "overridden", with its own "queue" pair at the end.
  EXPECT_EQ(
      registryPythonSees(manager->getComponentGraph()),
      "[[\"CoreComponentManagerProxy\",[[\"async\",false],[\"expected_ancestor\","
      "\"Singleton\"]]],[\"Idle\",[[\"async\",false],[\"expected_ancestor\",\"Singleton\"],"
      "[\"dependencies\",[\"Worker\"]]]],[\"Worker\",[[\"async\",true],[\"expected_ancestor\","
      "\"Singleton\"],[\"queue\",\"3\"]]]]");
  ASSERT_NE(manager->fetch(typeIdOf<RegistryIdle>()), nullptr);
  EXPECT_NE(registryPythonSees(manager->getCreatedComponentGraph()).find("[\"Idle\""),
            std::string::npos);
  entry.destroyManager();
}

// A skip predicate is the component's own code: it may call back into the
// registry, here listing the graph, whose metadata callback takes the lock
// that the create callback holds around everything else.
TEST(CoreComponentManagerTest, SkipPredicateMayListTheGraph) {
  FLog::testing::ScopedFlag graph(FFlag::ComponentManagerAddCreationGraph, true);
  ComponentEntryPoint entry;
  entry.registerKeyedType(kRegistryDocKey, "Doc");
  entry.registerComponent(registryMade("Editor", typeIdOf<RegistryEditor>(), registryMakes()));
  // The predicate captures this variable by reference and needs it set. Page is keyed, so it is
  // not created at start and the predicate cannot run before createManager has returned and the
  // pointer is assigned.
  CoreComponentManager* manager = nullptr;
  std::vector<std::string> listings;
  ComponentProperties page = registryDependsOn({typeIdOf<RegistryEditor>()});
  page.keyType = kRegistryDocKey;
  page.skip = [&manager, &listings] {
    listings.push_back(manager->getComponentGraph());
    // Counts by the listings taken: after the first it returns true and Page is skipped for key
    // "a"; after the second it returns false and Page is made for key "b".
    return listings.size() == 1;
  };
  entry.registerComponent(registryMade("Page", typeIdOf<RegistryPage>(), page));
  manager = entry.createManager();
  const TypeId pageType = typeIdOf<RegistryPage>();
  const ComponentKeyHandle a = registryDocKey(*manager, "a");
  const ComponentKeyHandle b = registryDocKey(*manager, "b");

  // On a thread, with a bound: a predicate run under the lock it needs
  // would never return.
  std::future<void> trees = std::async(std::launch::async, [manager, pageType, a, b] {
    manager->createComponentTreeOrDie(pageType, a);
    manager->createComponentTreeOrDie(pageType, b);
  });
  if (trees.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "a skip predicate that lists the graph never returned";
    // std::_Exit ends the process without flushing streams, so the report is flushed first. A
    // normal return is no way out, since the future's destructor would wait for the stuck task.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  trees.get();
  // One listing for each tree: the predicate is asked once per creation, which the count in its
  // return value depends on.
  ASSERT_EQ(listings.size(), 2u);
  for (const std::string& listing : listings) {
    EXPECT_NE(listing.find("\"Page\""), std::string::npos) << listing;
    EXPECT_NE(listing.find("\"Editor\""), std::string::npos) << listing;
  }
  // The first call skipped its component, the second let it be created.
  EXPECT_EQ(manager->fetch(pageType, a), nullptr);
  EXPECT_NE(manager->fetch(pageType, b), nullptr);
  // The tree for key "a" exists even though its Page was skipped, so it is deleted like the other
  // one. Both trees go before the keys they were made with.
  manager->deleteComponentTreeOrDie(pageType, a);
  manager->deleteComponentTreeOrDie(pageType, b);
  manager->deleteKeyOrDie(a);
  manager->deleteKeyOrDie(b);
  entry.destroyManager();
}

}  // namespace
}  // namespace ZVT::Component
