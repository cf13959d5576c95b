// The component manager's handles, identities, callbacks, key types, tree
// listeners, key checks, registration and removal.
#include "engine/components/component_manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "engine/components/component_manager_test_util.h"
#include "engine/components/runtime_injector_test_util.h"

namespace ZVT::Component {
namespace {

using namespace testing;
using ZVT::injector_testing::literally;

// Results are compared with this text as a whole string, so any change of wording in the manager
// fails the cases. The number beside it depends on the operation: deregistering returns 0 with
// this text and registering returns 2, while connecting a listener or checking a key ends the
// process with it.
constexpr const char* kBadRegistrationHandle =
    "The registration handle passed in is invalid. Registration handles must be retrieved via "
    "getOrCreateRegistrationHandle.";
// The counterpart for key handles: deleteKey returns it with code 0, while connecting a listener
// under an invalid key is fatal with the same text.
constexpr const char* kBadKeyHandle =
    "The component key handle passed in is invalid. Component key handles must be retrieved via "
    "getOrCreateKeyHandle.";

// --- Handles -------------------------------------------------------------------

TEST(ComponentManagerHandles, GenerationsAdvanceOnReuseAndOldHandlesFindNothing) {
  ComponentManager manager;
  // Slot indexes start at 1 and so do generations, so the first handle has 1 in both halves:
  // 0x00000001 above, 0x00000001 below.
  const RegistrationHandle first =
      manager.getOrCreateRegistrationHandle(std::make_unique<NamedRegistration>("A", kTestClass));
  EXPECT_EQ(first, 0x0000000100000001u);
  // A registration without a node is released by deregistering it.
  EXPECT_EQ(manager.deregisterComponent(first).code, kDeregisterSuccess);
  // Releasing A put slot 1 on the free list, so B takes the same slot with the next generation:
  // index 1, generation 2.
  const RegistrationHandle second =
      manager.getOrCreateRegistrationHandle(std::make_unique<NamedRegistration>("B", kTestClass));
  EXPECT_EQ(second, 0x0000000200000001u);
  // The old handle still points at slot 1, which B now occupies. Only the generation (1 against 2)
  // tells them apart, so a lookup by index alone would remove B here.
  const ComponentResult stale = manager.deregisterComponent(first);
  EXPECT_EQ(stale.code, 0);
  EXPECT_EQ(stale.message, kBadRegistrationHandle);
  // B has used up the one free handle, so C gets a fresh index, 2, and its generation starts again
  // at 1.
  const RegistrationHandle third =
      manager.getOrCreateRegistrationHandle(std::make_unique<NamedRegistration>("C", kTestClass));
  EXPECT_EQ(third, 0x0000000100000002u);

  // Keys have a handle table of their own. The first key therefore gets the same number as the
  // first registration did, and a handle means something only together with its kind.
  const ComponentKeyHandle key = manager.getOrCreateKeyHandle(std::make_unique<ValueKey>(1, "K"));
  EXPECT_EQ(key, 0x0000000100000001u);
  EXPECT_NE(manager.getKey(key), nullptr);
  // A low half of 0 is no slot, whatever the generation above it, so both of these lookups must
  // give null without touching an object.
  EXPECT_EQ(manager.getKey(0x0000000100000000u), nullptr);
  EXPECT_EQ(manager.getKey(0x0000000500000000u), nullptr);
  EXPECT_EQ(manager.deleteKey(key).code, kDeleteKeySuccess);
  EXPECT_EQ(manager.getKey(key), nullptr);
  const ComponentKeyHandle reused =
      manager.getOrCreateKeyHandle(std::make_unique<ValueKey>(1, "L"));
  EXPECT_EQ(reused, 0x0000000200000001u);
  // Asked again after the slot was refilled: the stale handle must still find nothing and must not
  // yield the key L that now sits in slot 1.
  EXPECT_EQ(manager.getKey(key), nullptr);
  EXPECT_EQ(manager.getKey(reused)->text(), "L");

  EXPECT_EQ(manager.deregisterComponent(0x0000000500000000u).code, 0);
  EXPECT_EQ(manager.deleteKey(0x0000000500000000u).code, 0);
  // The manager's destructor is fatal while handles remain, so a test that owns its manager has to
  // release each registration and key before the scope ends.
  EXPECT_EQ(manager.deregisterComponent(second).code, kDeregisterSuccess);
  EXPECT_EQ(manager.deregisterComponent(third).code, kDeregisterSuccess);
  EXPECT_EQ(manager.deleteKey(reused).code, kDeleteKeySuccess);
}

TEST(ComponentManagerHandles, EqualObjectsShareTheHeldHandleAndProbesAddNothing) {
  ComponentManager manager;
  // Each flag is handed to one registration and turns true when that object is destroyed, which
  // shows from outside which of several equal objects the manager kept.
  bool heldGone = false, copyGone = false, probeGone = false, missGone = false;
  const RegistrationHandle held = manager.getOrCreateRegistrationHandle(
      std::make_unique<NamedRegistration>("A", kTestClass, std::vector<ClassId>{}, &heldGone));
  EXPECT_EQ(manager.getOrCreateRegistrationHandle(std::make_unique<NamedRegistration>(
                "A", kTestClass, std::vector<ClassId>{}, &copyGone)),
            held);
  // The manager took ownership of the equal copy and destroyed it before returning. The held
  // object stays, so pointers and handles to it remain good.
  EXPECT_TRUE(copyGone);
  EXPECT_FALSE(heldGone);
  // Same name, other class: another registration.
  const RegistrationHandle other =
      manager.getOrCreateRegistrationHandle(std::make_unique<NamedRegistration>("A", kOtherClass));
  // A registration's identity is its class id together with equals, so the same name under another
  // class must not share the slot.
  EXPECT_NE(other, held);

  EXPECT_EQ(manager.tryGetRegistrationHandle(std::make_unique<NamedRegistration>(
                "A", kTestClass, std::vector<ClassId>{}, &probeGone)),
            held);
  EXPECT_TRUE(probeGone);
  EXPECT_EQ(manager.tryGetRegistrationHandle(std::make_unique<NamedRegistration>(
                "Missing", kTestClass, std::vector<ClassId>{}, &missGone)),
            std::nullopt);
  EXPECT_TRUE(missGone);
  // Nothing was added: the next handle takes the next index.
  const RegistrationHandle next =
      manager.getOrCreateRegistrationHandle(std::make_unique<NamedRegistration>("B", kTestClass));
  // The held registration has index 1 and the one of the other class index 2, so 3 is next. Had
  // the copy or one of the probes taken a slot, the index here would be higher.
  EXPECT_EQ(next, 0x0000000100000003u);

  // Keys: equal chains share a handle; a different parent makes another key.
  const ComponentKeyHandle docA =
      manager.getOrCreateKeyHandle(std::make_unique<ValueKey>(kDocKey, "DocA"));
  const ComponentKeyHandle docB =
      manager.getOrCreateKeyHandle(std::make_unique<ValueKey>(kDocKey, "DocB"));
  // The parent pointer comes from getKey, so it is the object the manager holds. A key refers to
  // its parent by raw pointer, and the parent must therefore outlive it.
  const ComponentKeyHandle tabA = manager.getOrCreateKeyHandle(
      std::make_unique<ValueKey>(kTabKey, "Tab", manager.getKey(docA)));
  const ComponentKeyHandle tabB = manager.getOrCreateKeyHandle(
      std::make_unique<ValueKey>(kTabKey, "Tab", manager.getKey(docB)));
  // Both keys have the same type and text and differ only in the parent. Identity compares the
  // whole chain, level by level, so they get separate handles.
  EXPECT_NE(tabA, tabB);
  EXPECT_EQ(getFullKeyText(*manager.getKey(tabA)), "Tab/DocA");
  EXPECT_EQ(getFullKeyText(*manager.getKey(tabB)), "Tab/DocB");
  EXPECT_EQ(manager.getOrCreateKeyHandle(
                std::make_unique<ValueKey>(kTabKey, "Tab", manager.getKey(docA))),
            tabA);
  EXPECT_EQ(
      manager.tryGetKeyHandle(std::make_unique<ValueKey>(kTabKey, "Tab", manager.getKey(docB))),
      tabB);
  // Same value, other type: another key.
  EXPECT_EQ(manager.tryGetKeyHandle(std::make_unique<ValueKey>(kTabKey, "DocA")), std::nullopt);

  // The tabs go before the documents they point to, so no key is released while another still has
  // it as its parent.
  for (ComponentKeyHandle k : {tabA, tabB, docA, docB}) EXPECT_EQ(manager.deleteKey(k).code, 5);
  for (RegistrationHandle r : {held, other, next})
    EXPECT_EQ(manager.deregisterComponent(r).code, 6);
  // The held object lives exactly as long as its handle: it was still there after the equal copy
  // arrived and is gone once deregistering released the handle.
  EXPECT_TRUE(heldGone);
}

// Works on keys on the stack without a manager, since hashing and comparing use only the chain's
// values. Equal chains must hash alike, or the tables keyed by chains would miss entries that
// keyChainsEqual accepts.
TEST(ComponentManagerHandles, KeyChainHashFollowsTheChainAndNullIsZero) {
  EXPECT_EQ(keyChainHash(nullptr), 0u);
  ValueKey doc(kDocKey, "Doc");
  ValueKey tab(kTabKey, "Tab", &doc);
  ValueKey sameTab(kTabKey, "Tab", &doc);
  ValueKey otherDoc(kDocKey, "Other");
  ValueKey otherTab(kTabKey, "Tab", &otherDoc);
  ValueKey orphanTab(kTabKey, "Tab");
  EXPECT_EQ(keyChainHash(&tab), keyChainHash(&sameTab));
  EXPECT_TRUE(keyChainsEqual(&tab, &sameTab));
  EXPECT_FALSE(keyChainsEqual(&tab, &otherTab));
  // Chains of different length differ even when the keys at the near end agree: Tab under Doc is
  // not Tab alone.
  EXPECT_FALSE(keyChainsEqual(&tab, &orphanTab));
  EXPECT_FALSE(keyChainsEqual(&tab, nullptr));
  EXPECT_TRUE(keyChainsEqual(nullptr, nullptr));
  // The rule by hand, in 64-bit wrapping arithmetic.
  const uint64_t v = std::hash<std::string>()("Doc");
  // One level of the rule: the hash of the key's own value is mixed with its key type, so the same
  // value under two types gives different inputs to the table.
  const uint64_t docHash = v ^ ((v << 6) + kDocKey + (v >> 2) + 0x9E3779B9);
  EXPECT_EQ(keyChainHash(&doc), docHash);
  const uint64_t w = std::hash<std::string>()("Tab");
  uint64_t c = w ^ ((w << 6) + kTabKey + (w >> 2) + 0x9E3779B9);
  // The parent's finished hash is folded in with a second mix, in which the shifts apply to the
  // child's hash and not to the parent's. Swapping the two would give another value, so the order
  // of the chain matters.
  c ^= docHash + 0x9E3779B9 + (c << 6) + (c >> 2);
  EXPECT_EQ(keyChainHash(&tab), c);

  EXPECT_TRUE(isAncestorKey(&doc, &tab));
  EXPECT_TRUE(isAncestorKey(&doc, &sameTab));
  // The search starts at the parent, so a key is not its own ancestor. The ancestor is found by
  // value and not by address, which is why sameTab, a separate object, also passes above.
  EXPECT_FALSE(isAncestorKey(&tab, &tab));
  EXPECT_FALSE(isAncestorKey(&otherDoc, &tab));

  // The handle pair and registration hashes in 32-bit arithmetic.
  const uint64_t handle = 0x0000000700000003u;
  // The low half 3 is combined with the high half 7. Here 3 << 6 is 192 and 3 >> 2 is 0, so the
  // sum is 0x9E377A80, and the xor with 3 gives 0x9E377A83.
  EXPECT_EQ(HandlePairHash()(handle),
            uint32_t{3} ^ (uint32_t{7} + 0x9E3779B9u + (3u << 6) + (3u >> 2)));
  // A class id wider than 32 bits shows the truncation: only its low half, 0x34567890, enters the
  // hash.
  NamedRegistration a("A", 0x1234567890u);
  const uint64_t t = std::hash<std::string>()("A");
  // The name hash is shifted in 64 bits and cut to 32 afterwards. Cutting first would lose the two
  // bits that t >> 2 brings down from the upper half and so give another result.
  EXPECT_EQ(RegistrationHash()(&a),
            static_cast<uint32_t>(t) ^ (static_cast<uint32_t>(t << 6) + 0x34567890u +
                                        static_cast<uint32_t>(t >> 2) + 0x9E3779B9u));
}

// --- Fatal paths -----------------------------------------------------------------

struct FatalCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and made only of
  // letters, digits and underscores.
  const char* name;
  std::function<void(ComponentManager&)> misuse;
  // The expected text, written as it is printed. EXPECT_DEATH reads its pattern as a regular
  // expression and these texts contain dots and parentheses, so the test passes them through
  // literally.
  std::string text;
};

// Each case commits one misuse on a fresh manager and names the text with which the process must
// end. The misuse runs in the child process of the death test, so nothing it leaves behind reaches
// the other cases.
class ComponentManagerFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(ComponentManagerFatal, EndsTheProcessWithTheText) {
  // In this style the child runs the test binary again from the start instead of continuing after
  // a plain fork, which matters in a program that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* manager = new ComponentManager();  // left alive: the process ends
        GetParam().misuse(*manager);
      },
      literally(GetParam().text));
}

// Gives a class only its create callback. The cases use it to register one twice, and to build
// classes whose delete callback is still missing.
void noCreate(ComponentManager& m, ClassId classId = kTestClass) {
  m.registerCreateFunction(classId, [](const ComponentId&, IComponentData*, const ComponentId*,
                                       size_t) { return true; });
}
// Delete and shutdown callbacks have the same signature, so this one function serves for both.
bool noStep(const ComponentId&, IComponentData*) { return true; }
bool noMetadata(const ComponentId&, IComponentData*, bool, ZVT::json::Writer&) { return true; }

// An object that claims to have a handle before the manager has seen it. A handle may be set only
// once, so handing it over must be fatal rather than overwrite the value.
class PresetHandleRegistration : public NamedRegistration {
 public:
  PresetHandleRegistration() : NamedRegistration("Preset", kTestClass) {
    handle = 0x0000000100000009u;
    hasHandle = true;
  }
};

const FatalCase kFatalCases[] = {
    {"NullRegistration", [](ComponentManager& m) { m.getOrCreateRegistrationHandle(nullptr); },
     "ComponentManager - Cannot get handle for a nullptr."},
    {"NullRegistrationProbe", [](ComponentManager& m) { m.tryGetRegistrationHandle(nullptr); },
     "ComponentManager - Cannot get handle for a nullptr."},
    {"NullKey", [](ComponentManager& m) { m.getOrCreateKeyHandle(nullptr); },
     "ComponentManager - Cannot get handle for a nullptr."},
    {"NullKeyProbe", [](ComponentManager& m) { m.tryGetKeyHandle(nullptr); },
     "ComponentManager - Cannot get handle for a nullptr."},
    {"RegistrationHandleTwice",
     [](ComponentManager& m) {
       // The object equals nothing held, so the manager goes on to give it a new handle and meets
       // hasHandle already set.
       m.getOrCreateRegistrationHandle(std::make_unique<PresetHandleRegistration>());
     },
     "Cannot set IComponentRegistration handle twice."},
    {"KeyHandleTwice",
     [](ComponentManager& m) {
       auto key = std::make_unique<ValueKey>(1, "K");
       // For keys the public flag is enough to reach the same check; the handle value itself is
       // left at 0.
       key->hasHandle = true;
       m.getOrCreateKeyHandle(std::move(key));
     },
     "Cannot set IComponentCreationKey handle twice."},
    {"EmptyCreate", [](ComponentManager& m) { m.registerCreateFunction(kTestClass, nullptr); },
     "ComponentManager - Attempted to register empty create function for component type."},
    {"EmptyDelete", [](ComponentManager& m) { m.registerDeleteFunction(kTestClass, nullptr); },
     "ComponentManager - Attempted to register empty delete function for component type."},
    {"EmptyShutdown", [](ComponentManager& m) { m.registerShutdownFunction(kTestClass, nullptr); },
     "ComponentManager - Attempted to register empty shutdown function for component type."},
    {"EmptyMetadata",
     [](ComponentManager& m) { m.registerGetGraphMetadataFunction(kTestClass, nullptr); },
     "ComponentManager - Attempted to register empty component graph metadata function for "
     "component type."},
    {"CreateTwice",
     [](ComponentManager& m) {
       noCreate(m);
       noCreate(m);
     },
     "ComponentManager - Create function already registered for component type."},
    {"DeleteTwice",
     [](ComponentManager& m) {
       m.registerDeleteFunction(kTestClass, noStep);
       m.registerDeleteFunction(kTestClass, noStep);
     },
     "ComponentManager - Delete function already registered for component type."},
    {"ShutdownTwice",
     [](ComponentManager& m) {
       m.registerShutdownFunction(kTestClass, noStep);
       m.registerShutdownFunction(kTestClass, noStep);
     },
     "ComponentManager - Shutdown function already registered for component type."},
    {"MetadataTwice",
     [](ComponentManager& m) {
       m.registerGetGraphMetadataFunction(kTestClass, noMetadata);
       m.registerGetGraphMetadataFunction(kTestClass, noMetadata);
     },
     "ComponentManager - Get graph metadata already registered for component type."},
    {"KeyTypeTwice",
     [](ComponentManager& m) {
       m.registerKeyedType(kDocKey, "Doc", 0, false);
       // The repeated id decides, not the name: the second call has a new name, and the message
       // quotes that refused name and not the one already held.
       m.registerKeyedType(kDocKey, "Document", 0, false);
     },
     "ComponentManager - Key type Document (Id 10) has already been registered."},
    {"KeyTypeParentsItself",
     [](ComponentManager& m) { m.registerKeyedType(kTabKey, "Tab", kTabKey, true); },
     "ComponentManager - Key type Tab (Id 11) cannot parent itself."},
    {"ListenerWithInvalidRegistration",
     [](ComponentManager& m) {
       // This is the value the first registration would get, but nothing has been registered yet,
       // so a well-formed handle that was not given out is refused like a malformed one.
       m.connectComponentTreeCreated({0x0000000100000001u, 0, false}, [] {});
     },
     kBadRegistrationHandle},
    {"ListenerWithInvalidKey",
     [](ComponentManager& m) {
       // The registration has to be real, or the call would end on its text before the key handle
       // is looked at.
       const RegistrationHandle r =
           m.getOrCreateRegistrationHandle(std::make_unique<NamedRegistration>("A", kTestClass));
       m.connectComponentTreeAboutToBeDeleted({r, 0x0000000500000000u, true}, [] {});
     },
     kBadKeyHandle},
    {"EmptyTreeCreatedListener",
     [](ComponentManager& m) {
       // Handle 1 is slot 1 with generation 0 and names nothing here. That the process ends with
       // the callback's text shows that the empty callback is tested before the handle.
       m.connectComponentTreeCreated({1, 0, false}, nullptr);
     },
     "ComponentManager - Attempted to register empty callback for component tree creation."},
    {"EmptyTreeDeletedListener",
     [](ComponentManager& m) {
       m.connectComponentTreeAboutToBeDeleted({1, 0, false}, nullptr);
     },
     "ComponentManager - Attempted to register empty callback for component tree deletion."},
    {"CheckKeyWithInvalidRegistration",
     [](ComponentManager& m) {
       // Checking a key returns a result for a key that does not fit, but an invalid registration
       // handle is fatal and not a result code.
       m.checkComponentKey({0x0000000200000001u, 0, false});
     },
     kBadRegistrationHandle},
    {"DestroyedWithARegistrationHandle",
     [](ComponentManager&) {
       // A second manager is made in the lambda because the one passed in is deliberately not
       // destroyed. This one is destroyed at the closing brace, and its destructor counts the
       // handle that is left.
       ComponentManager local;
       local.getOrCreateRegistrationHandle(std::make_unique<NamedRegistration>("A", kTestClass));
     },
     "ComponentManager - All registration handles must be deleted before destructing "
     "ComponentManager. 1 registration handles still alive."},
    {"DestroyedWithAKeyHandle",
     [](ComponentManager&) {
       ComponentManager local;
       local.getOrCreateKeyHandle(std::make_unique<ValueKey>(1, "K"));
     },
     "ComponentManager - All creation key handles must be deleted before destructing "
     "ComponentManager. 1 key handles still alive."},
};

INSTANTIATE_TEST_SUITE_P(Misuse, ComponentManagerFatal, ::testing::ValuesIn(kFatalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The number in the text is a real count, not a fixed 1: two registrations held at destruction are
// reported as 2.
TEST(ComponentManagerFatalDeathTest, DestructionCountsEveryLiveHandle) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ComponentManager local;
        local.getOrCreateRegistrationHandle(std::make_unique<NamedRegistration>("A", kTestClass));
        local.getOrCreateRegistrationHandle(std::make_unique<NamedRegistration>("B", kTestClass));
      },
      "2 registration handles still alive");
}

// --- Key types, keys and names -----------------------------------------------------

TEST_F(RecordingManagerTest, KeyTypeAncestryStopsAtUnregisteredParents) {
  manager->registerKeyedType(12, "Pane", kTabKey, true);
  // Parent 99 is accepted although no such type exists. The id still counts as an ancestor of 20,
  // as checked below, but the walk cannot go beyond it.
  manager->registerKeyedType(20, "Loose", 99, true);  // parent never registered
  EXPECT_TRUE(manager->isKeyTypeAncestor(kDocKey, kTabKey));
  EXPECT_TRUE(manager->isKeyTypeAncestor(kDocKey, 12));
  EXPECT_TRUE(manager->isKeyTypeAncestor(kTabKey, 12));
  EXPECT_FALSE(manager->isKeyTypeAncestor(12, kDocKey));
  // Ancestry is strict, so a type is not an ancestor of itself.
  EXPECT_FALSE(manager->isKeyTypeAncestor(kTabKey, kTabKey));
  // The parent's id is compared without needing a registration for it, so 99 matches. Asking for
  // 98 walks from 20 to 99, finds no entry there and ends with false.
  EXPECT_TRUE(manager->isKeyTypeAncestor(99, 20));
  EXPECT_FALSE(manager->isKeyTypeAncestor(98, 20));
  EXPECT_FALSE(manager->isKeyTypeAncestor(kDocKey, 77));  // not registered at all
  // Two types that parent each other are accepted one at a time; a walk
  // through them must still end.
  manager->registerKeyedType(30, "Ping", 31, true);
  // This closes the loop 30, 31, 30. Only a type that parents itself is refused at registration,
  // so it is the walk that has to guard against longer loops.
  manager->registerKeyedType(31, "Pong", 30, true);
  EXPECT_TRUE(manager->isKeyTypeAncestor(31, 30));
  // The target is not in the loop, so a walk that ran until it found the target or a type without
  // a parent would not return.
  EXPECT_FALSE(manager->isKeyTypeAncestor(kDocKey, 30));
}

TEST_F(RecordingManagerTest, FindKeyOfTypeWalksUpThenDownFirstChildren) {
  // Builds the chain Doc, Tab, Pane and a separate key without children. The search goes up
  // through parent pointers and down through the children lists, so both directions of the links
  // have to be in place.
  const ComponentKeyHandle doc = key(kDocKey, "Doc");
  const ComponentKeyHandle tab = key(kTabKey, "Tab", doc);
  const ComponentKeyHandle pane = key(12, "Pane", tab);
  const ComponentKeyHandle lone = key(kDocKey, "Lone");
  IComponentCreationKey* docKey = manager->getKey(doc);
  IComponentCreationKey* tabKey = manager->getKey(tab);
  IComponentCreationKey* paneKey = manager->getKey(pane);
  // Going up, Pane is passed first, then Tab, then Doc matches.
  EXPECT_EQ(findKeyOfType(kDocKey, paneKey), docKey);
  EXPECT_EQ(findKeyOfType(kTabKey, tabKey), tabKey);
  EXPECT_EQ(findKeyOfType(12, docKey), paneKey);  // down through first children
  EXPECT_EQ(findKeyOfType(kTabKey, docKey), tabKey);
  // No parent matches, so the search goes down by first children from Doc to Tab to Pane, and must
  // stop with null at the end of the chain.
  EXPECT_EQ(findKeyOfType(55, docKey), nullptr);  // descends to a key without children
  EXPECT_EQ(findKeyOfType(kTabKey, manager->getKey(lone)), nullptr);  // no children at all
}

TEST_F(RecordingManagerTest, DisplayNamesCarryTheFullKeyText) {
  const RegistrationHandle editor = handle("Editor");
  const ComponentKeyHandle doc = key(kDocKey, "Doc");
  const ComponentKeyHandle tab = key(kTabKey, "Tab", doc);
  // A registration on the stack is enough, because the display name is built from the two objects
  // alone and does not consult the manager.
  NamedRegistration registration("Editor", kTestClass);
  EXPECT_EQ(getComponentDisplayName({&registration, nullptr}), "Editor");
  EXPECT_EQ(getComponentDisplayName({&registration, manager->getKey(tab)}), "Editor (Key Tab/Doc)");
  (void)editor;
}

TEST_F(RecordingManagerTest, CheckComponentKeyPassesComponentsNotCreated) {
  const RegistrationHandle a = handle("A");
  const ComponentKeyHandle doc = key(kDocKey, "Doc");
  // A has a handle but no node yet. The check speaks only about created components, so it passes.
  EXPECT_EQ(manager->checkComponentKey(global(a)).code, kCheckKeySuccess);
  EXPECT_EQ(manager->checkComponentKey(keyed(a, doc)).code, kCheckKeySuccess);
  // A is now registered without a key type, yet the keyed handle below still passes: the mismatch
  // is reported only once the component is created. A result of 9 is therefore no promise that
  // creating the tree will succeed.
  ASSERT_EQ(add(a).code, kRegisterSuccess);
  EXPECT_EQ(manager->checkComponentKey(keyed(a, doc)).code, kCheckKeySuccess);
}

// --- Registration --------------------------------------------------------------------

struct RegistrationCase {
  const char* name;
  // Returns the result of the registration under test.
  std::function<ComponentResult(RecordingManagerTest&)> run;
  int32_t code;
  std::string message;
};

class ComponentRegistrationCodes : public RecordingManagerTest,
                                   public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(ComponentRegistrationCodes, ReturnsTheCodeLogsRefusalsAndKeepsTheRegistryUnchanged) {
  // The capture starts before the case runs, so the refusal is seen wherever in the case it is
  // logged.
  FLog::testing::LogCapture log;
  const ComponentResult result = GetParam().run(*this);
  EXPECT_EQ(result.code, GetParam().code);
  EXPECT_EQ(result.message, GetParam().message);
  if (GetParam().code != kRegisterSuccess) {
    // Exactly one line must carry the message, so a refusal that is logged twice fails as well.
    EXPECT_EQ(log.count(GetParam().message), 1u) << "refusals are logged as warnings";
  }
}

// Registers R under test with one call, the data handed in kept to check who
// owns it afterwards.
ComponentResult registerKeepingData(RecordingManagerTest& t, RegistrationHandle r,
                                    const std::vector<RegistrationHandle>& dependencies,
                                    std::optional<KeyTypeId> keyType = std::nullopt) {
  // The data goes in by reference, so the pointer shows afterwards whether the manager moved it
  // out. A caller that is refused can therefore try again with the same object.
  std::unique_ptr<IComponentData> data = std::make_unique<TestData>();
  ComponentResult result = t.manager->registerComponent(r, dependencies, data, keyType);
  // Taken over on success only; a refusal leaves it with the caller.
  EXPECT_EQ(data == nullptr, result.code == kRegisterSuccess);
  return result;
}

// The cases run through the refusal codes 0 to 8 and the success code 9. Where an input breaks two
// rules at once, the expected code also fixes which check comes first.
const RegistrationCase kRegistrationCases[] = {
    {"NullData",
     [](RecordingManagerTest& t) {
       std::unique_ptr<IComponentData> none;
       return t.manager->registerComponent(t.handle("R"), {}, none, std::nullopt);
     },
     0, "Data object cannot be null."},
    {"OtherClassNotAllowed",
     [](RecordingManagerTest& t) {
       t.registerClass(kOtherClass);
       const RegistrationHandle d = t.handle("D", kOtherClass);
       // D is registered properly, so the only thing wrong with R is that its class does not list
       // D's class among its dependency classes.
       EXPECT_EQ(t.add(d).code, kRegisterSuccess);
       return registerKeepingData(t, t.handle("R"), {d});
     },
     1, fmt::format("Component 'R' cannot depend on component 'D' with type id {}.", kOtherClass)},
    {"OtherClassAllowed",
     [](RecordingManagerTest& t) {
       // The same pair of classes, but R lists the other class. D itself is not registered here,
       // which is no obstacle: a dependency needs a handle only.
       t.registerClass(kOtherClass);
       const RegistrationHandle d = t.handle("D", kOtherClass);
       return registerKeepingData(t, t.handle("R", kTestClass, {kOtherClass}), {d});
     },
     9, ""},
    {"InvalidHandle",
     [](RecordingManagerTest& t) { return registerKeepingData(t, 0x0000000700000000u, {}); }, 2,
     kBadRegistrationHandle},
    {"InvalidDependencyHandle",
     [](RecordingManagerTest& t) {
       return registerKeepingData(t, t.handle("R"), {t.handle("D"), 0x0000000900000009u});
     },
     2,
     "The handled passed in for dependencies is invalid. Registration handles must be retrieved "
     "via getOrCreateRegistrationHandle."},
    {"KeyTypeNotRegistered",
     [](RecordingManagerTest& t) { return registerKeepingData(t, t.handle("R"), {}, 42); }, 3,
     "KeyType '42' must be registered via registerKeyedType."},
    {"NoCallbacks",
     [](RecordingManagerTest& t) { return registerKeepingData(t, t.handle("R", kOtherClass), {}); },
     4, "Create and delete callbacks must be registered for the IComponentRegistration class."},
    {"NoDeleteCallback",
     [](RecordingManagerTest& t) {
       // Only the create callback exists, so the message names the missing one. When both are
       // missing, as in the case above, a single text covers the two.
       noCreate(*t.manager, kOtherClass);
       return registerKeepingData(t, t.handle("R", kOtherClass), {});
     },
     4, "Delete callback must be registered for the IComponentRegistration class."},
    {"NoCreateCallback",
     [](RecordingManagerTest& t) {
       t.manager->registerDeleteFunction(kOtherClass, noStep);
       return registerKeepingData(t, t.handle("R", kOtherClass), {});
     },
     4, "Create callback must be registered for the IComponentRegistration class."},
    {"NoMetadataCallbackWithTheCreationGraph",
     [](RecordingManagerTest& t) {
       // The metadata callback is required only while this flag is on. The scoped flag stays alive
       // until the call has returned.
       FLog::testing::ScopedFlag graph(FFlag::ComponentManagerAddCreationGraph, true);
       return registerKeepingData(t, t.handle("R"), {});
     },
     4,
     "Get component graph metadata callback must be registered for the IComponentRegistration "
     "class."},
    {"ShutdownCallbackOptional",
     [](RecordingManagerTest& t) {
       // Create and delete are the two callbacks a class must have. Without a shutdown callback
       // registration still succeeds.
       noCreate(*t.manager, kOtherClass);
       t.manager->registerDeleteFunction(kOtherClass, noStep);
       return registerKeepingData(t, t.handle("R", kOtherClass), {});
     },
     9, ""},
    {"AlreadyRegistered",
     [](RecordingManagerTest& t) {
       // Asking for R twice gives the same handle, since equal registrations share one, so the
       // second call meets the node made by the first.
       EXPECT_EQ(t.add(t.handle("R")).code, kRegisterSuccess);
       return registerKeepingData(t, t.handle("R"), {});
     },
     5, "Component 'R' has already been registered."},
    {"Self",
     [](RecordingManagerTest& t) {
       const RegistrationHandle r = t.handle("R");
       return registerKeepingData(t, r, {r, r});  // self before duplicate
     },
     6, "Component 'R' cannot take itself as a dependency."},
    {"Duplicate",
     [](RecordingManagerTest& t) {
       const RegistrationHandle d = t.handle("D");
       // D has no node of its own, so duplicates are found among the handles passed in and not in
       // the graph.
       return registerKeepingData(t, t.handle("R"), {d, d});
     },
     7, "Component 'R' has a duplicate dependency on D."},
    {"CycleThroughAPlaceholder",
     [](RecordingManagerTest& t) {
       const RegistrationHandle a = t.handle("A");
       const RegistrationHandle b = t.handle("B");
       EXPECT_EQ(t.add(b, {a}).code, kRegisterSuccess);  // A becomes a placeholder
       // The placeholder already has B as a dependent. Registering A on B would close the loop A,
       // B, A, and the check finds it by following B's own dependencies.
       return registerKeepingData(t, a, {b});
     },
     8, "Component 'A' has a circular dependency."},
    {"LongerCycle",
     [](RecordingManagerTest& t) {
       const RegistrationHandle a = t.handle("A");
       const RegistrationHandle b = t.handle("B");
       const RegistrationHandle c = t.handle("C");
       EXPECT_EQ(t.add(b, {a}).code, kRegisterSuccess);
       EXPECT_EQ(t.add(c, {b}).code, kRegisterSuccess);
       // The walk takes two steps here: A depends on C, C on B, and B on A again.
       return registerKeepingData(t, a, {c});
     },
     8, "Component 'A' has a circular dependency."},
    {"PlaceholdersAreNotExpanded",
     [](RecordingManagerTest& t) {
       // B -> A with B only a placeholder: A's registration closes no loop
       // that the check can see, and succeeds.
       const RegistrationHandle a = t.handle("A");
       const RegistrationHandle b = t.handle("B");
       const RegistrationHandle c = t.handle("C");
       // B is known only because C names it, so it has no dependencies to follow. The walk from A
       // goes to C, then to B, and ends there.
       EXPECT_EQ(t.add(c, {b}).code, kRegisterSuccess);
       return registerKeepingData(t, a, {c});
     },
     9, ""},
    {"KeyedSuccess",
     [](RecordingManagerTest& t) { return registerKeepingData(t, t.handle("R"), {}, kTabKey); }, 9,
     ""},
};

INSTANTIATE_TEST_SUITE_P(Codes, ComponentRegistrationCodes, ::testing::ValuesIn(kRegistrationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingManagerTest, RegistrationLogsItsDependenciesAtDebugOnly) {
  const RegistrationHandle a = handle("A");
  const RegistrationHandle b = handle("B");
  const RegistrationHandle c = handle("C");
  {
    FLog::testing::ScopedChannel channel(FLog::ComponentManager, 6, 6);
    FLog::testing::LogCapture log;
    ASSERT_EQ(add(a).code, kRegisterSuccess);
    // The log lists dependencies in the order passed, B before A, not sorted. B is not registered
    // yet and is named all the same.
    ASSERT_EQ(add(c, {b, a}).code, kRegisterSuccess);
    EXPECT_EQ(log.count("[FLog::ComponentManager] Successfully registered Component 'A'."), 1u);
    EXPECT_EQ(log.count("[FLog::ComponentManager] Successfully registered Component 'C' with "
                        "dependencies: B, A"),
              1u);
  }
  FLog::testing::ScopedChannel channel(FLog::ComponentManager, 6, 4);
  FLog::testing::LogCapture log;
  // B was a placeholder until now. Registering must fill in the existing node and not replace it,
  // or the link back to C would be lost.
  ASSERT_EQ(add(b).code, kRegisterSuccess);  // keeps C as its dependent
  EXPECT_EQ(log.count("[FLog::ComponentManager] Successfully registered Component 'B'."), 1u);
  // B's dependent C survived B's registration: B cannot go alone.
  EXPECT_EQ(manager->deregisterComponent(b).code, 2);
}

TEST_F(RecordingManagerTest, DefaultChannelPassesOnlyWarnings) {
  FLog::testing::LogCapture log;
  ASSERT_EQ(add(handle("A")).code, kRegisterSuccess);
  // The default channel drops the success line of the first call, but the refusal must come
  // through, with the component's name in front of the reason.
  EXPECT_EQ(add(handle("A")).code, 5);
  EXPECT_EQ(log.count("Successfully registered"), 0u);
  EXPECT_EQ(log.count("[FLog::ComponentManager] Failed to register Component 'A'. Component 'A' "
                      "has already been registered."),
            1u);
}

// --- Deregistration and key deletion ---------------------------------------------------

struct RemovalCase {
  const char* name;
  std::function<ComponentResult(RecordingManagerTest&)> run;
  // The numbers belong to the operation: 5 is a refusal when deregistering, for an open deletion
  // listener, but the success code when deleting a key.
  int32_t code;
  std::string message;
};

class ComponentRemovalCodes : public RecordingManagerTest,
                              public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(ComponentRemovalCodes, ReturnsTheCodeAndMessage) {
  FLog::testing::LogCapture log;
  const ComponentResult result = GetParam().run(*this);
  EXPECT_EQ(result.code, GetParam().code);
  EXPECT_EQ(result.message, GetParam().message);
}

// Connections that the cases keep open until their checks ran.
std::vector<Signals::Connection>& openConnections() {
  // The vector outlives each lambda and is shared by the cases, so a case must clear it before
  // returning. A connection left open would make later removals of its component be refused.
  static std::vector<Signals::Connection> connections;
  return connections;
}

// Deregistering refuses with 0 to 5 and succeeds with 6; deleting a key refuses with 0 to 4 and
// succeeds with 5. The table reaches each of these codes at least once.
const RemovalCase kRemovalCases[] = {
    {"DeregisterInvalid",
     [](RecordingManagerTest& t) { return t.manager->deregisterComponent(0x0000000100000000u); }, 0,
     kBadRegistrationHandle},
    {"DeregisterWithDependents",
     [](RecordingManagerTest& t) {
       const RegistrationHandle a = t.handle("A");
       EXPECT_EQ(t.add(a).code, 9);
       EXPECT_EQ(t.add(t.handle("B"), {a}).code, 9);
       EXPECT_EQ(t.add(t.handle("C"), {a}).code, 9);
       return t.manager->deregisterComponent(a);
     },
     2, "Component 'A' has 2 dependents."},
    {"DeregisterWithDependencies",
     [](RecordingManagerTest& t) {
       const RegistrationHandle b = t.handle("B");
       EXPECT_EQ(t.add(b, {t.handle("A")}).code, 9);
       return t.manager->deregisterComponent(b);
     },
     3, "Component 'B' has 1 dependencies."},
    {"DeregisterWithTreeCreatedListener",
     [](RecordingManagerTest& t) {
       const RegistrationHandle a = t.handle("A");
       const ComponentKeyHandle doc = t.key(kDocKey, "Doc");
       const ComponentKeyHandle tab = t.key(kTabKey, "Tab", doc);
       // A is not registered here; connecting alone makes a node that only carries listeners. The
       // message joins the registration name and the full key text with a slash, which gives
       // A/Tab/Doc.
       openConnections().push_back(t.manager->connectComponentTreeCreated(t.keyed(a, tab), [] {}));
       ComponentResult result = t.manager->deregisterComponent(a);
       openConnections().clear();
       return result;
     },
     4, "Component 'A/Tab/Doc' has an open connection for ComponentTreeCreated callback."},
    {"DeregisterWithTreeDeletedListener",
     [](RecordingManagerTest& t) {
       const RegistrationHandle a = t.handle("A");
       EXPECT_EQ(t.add(a).code, 9);
       // A global component has no key text, so the same form ends after the slash: "A/".
       openConnections().push_back(
           t.manager->connectComponentTreeAboutToBeDeleted(t.global(a), [] {}));
       ComponentResult result = t.manager->deregisterComponent(a);
       openConnections().clear();
       return result;
     },
     5, "Component 'A/' has an open connection for ComponentTreeAboutToBeDeleted callback."},
    {"DeregisterListenerOnlyWithoutSlots",
     [](RecordingManagerTest& t) {
       const RegistrationHandle a = t.handle("A");
       // After the disconnect the node is still there but has no connected slot, so it must not
       // stand in the way of removal.
       t.manager->connectComponentTreeCreated(t.global(a), [] {}).disconnect();
       return t.manager->deregisterComponent(a);
     },
     6, ""},
    {"DeleteInvalidKey",
     [](RecordingManagerTest& t) { return t.manager->deleteKey(0x0000000300000000u); }, 0,
     kBadKeyHandle},
    {"DeleteKeyWithChildren",
     [](RecordingManagerTest& t) {
       const ComponentKeyHandle doc = t.key(kDocKey, "Doc");
       t.key(kTabKey, "First", doc);
       t.key(kTabKey, "Second", doc);
       // Doc has two children, and the message names only the first of them.
       return t.deleteKey(doc);
     },
     2, "Component key 'Doc' is still being referenced by its child keys: 'First'."},
    {"DeleteKeyWithTreeCreatedListener",
     [](RecordingManagerTest& t) {
       const RegistrationHandle a = t.handle("A");
       EXPECT_EQ(t.add(a, {}, kDocKey).code, 9);
       const ComponentKeyHandle doc = t.key(kDocKey, "Doc");
       // A is registered, so its open listener under the key blocks the deletion. With an
       // unregistered A, as in the case further down, the signals are dropped with the key
       // instead.
       openConnections().push_back(t.manager->connectComponentTreeCreated(t.keyed(a, doc), [] {}));
       ComponentResult result = t.deleteKey(doc);
       openConnections().clear();
       return result;
     },
     3, "Component 'A/Doc' has an open connection for ComponentTreeCreated callback."},
    {"DeleteKeyWithTreeDeletedListener",
     [](RecordingManagerTest& t) {
       const RegistrationHandle a = t.handle("A");
       EXPECT_EQ(t.add(a, {}, kDocKey).code, 9);
       const ComponentKeyHandle doc = t.key(kDocKey, "Doc");
       openConnections().push_back(
           t.manager->connectComponentTreeAboutToBeDeleted(t.keyed(a, doc), [] {}));
       ComponentResult result = t.deleteKey(doc);
       openConnections().clear();
       return result;
     },
     4, "Component 'A/Doc' has an open connection for ComponentTreeAboutToBeDeleted callback."},
    {"DeleteKeyDropsListenerOnlySignals",
     [](RecordingManagerTest& t) {
       // A is not registered: its listener under the key goes with the key.
       const RegistrationHandle a = t.handle("A");
       const ComponentKeyHandle doc = t.key(kDocKey, "Doc");
       Signals::Connection connection =
           t.manager->connectComponentTreeCreated(t.keyed(a, doc), [] {});
       // Deletion succeeds although the connection is still open. The signals are destroyed with
       // the key, which is why the connection must report itself as closed afterwards.
       ComponentResult result = t.deleteKey(doc);
       EXPECT_FALSE(connection.isConnected());
       return result;
     },
     5, ""},
    {"DeregisterCreated",
     [](RecordingManagerTest& t) {
       const RegistrationHandle a = t.handle("A");
       EXPECT_EQ(t.add(a).code, 9);
       EXPECT_EQ(t.manager->createComponentTree(t.global(a)).code, kCreateTreeSuccess);
       return t.manager->deregisterComponent(a);
     },
     1, "Component 'A' has already been created."},
    {"DeleteKeyOfACreatedComponent",
     [](RecordingManagerTest& t) {
       const RegistrationHandle a = t.handle("A");
       EXPECT_EQ(t.add(a, {}, kDocKey).code, 9);
       const ComponentKeyHandle doc = t.key(kDocKey, "Doc");
       // Creating A under Doc makes the key one that is in use, and deleting it would leave the
       // created instance without its key.
       EXPECT_EQ(t.manager->createComponentTree(t.keyed(a, doc)).code, kCreateTreeSuccess);
       return t.deleteKey(doc);
     },
     1, "Component key 'Doc' is still being referenced by component 'A'."},
    {"DeleteKeyAfterItsTreeWasDeleted",
     [](RecordingManagerTest& t) {
       const RegistrationHandle a = t.handle("A");
       EXPECT_EQ(t.add(a, {}, kDocKey).code, 9);
       const ComponentKeyHandle doc = t.key(kDocKey, "Doc");
       EXPECT_EQ(t.manager->createComponentTree(t.keyed(a, doc)).code, kCreateTreeSuccess);
       // Deleting the tree takes the instance off the key again, so the call that was refused with
       // 1 in the case before now returns 5.
       EXPECT_EQ(t.manager->deleteComponentTree(t.keyed(a, doc)).code, kDeleteTreeSuccess);
       return t.deleteKey(doc);
     },
     5, ""},
};

INSTANTIATE_TEST_SUITE_P(Codes, ComponentRemovalCodes, ::testing::ValuesIn(kRemovalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingManagerTest, DeregisteringLeavesNoStaleKeyUser) {
  // A listener-only registration under a key is deregistered, then the key
  // is deleted: the key's user set must not hold the freed registration.
  bool registrationGone = false;
  // Made directly through the manager so that the flag can be passed, which proves below that the
  // registration object is really gone before the key is deleted.
  const RegistrationHandle a =
      manager->getOrCreateRegistrationHandle(std::make_unique<NamedRegistration>(
          "A", kTestClass, std::vector<ClassId>{}, &registrationGone));
  const ComponentKeyHandle doc = key(kDocKey, "Doc");
  // Another node, so that looking A up hashes it.
  ASSERT_EQ(add(handle("B")).code, kRegisterSuccess);
  // Connecting under the key records A as one of the key's users, and disconnecting does not take
  // that record back. Deregistering therefore has to remove it before the object is freed.
  manager->connectComponentTreeCreated(keyed(a, doc), [] {}).disconnect();
  ASSERT_EQ(manager->deregisterComponent(a).code, kDeregisterSuccess);
  EXPECT_TRUE(registrationGone);
  // Under the address sanitizer a stale entry is a use after free here.
  EXPECT_EQ(deleteKey(doc).code, kDeleteKeySuccess);
  EXPECT_EQ(manager->getKey(doc), nullptr);
}

TEST_F(RecordingManagerTest, ListenersFireAndStopWithTheirConnection) {
  const RegistrationHandle a = handle("A");
  int fired = 0;
  // Connects before A is registered, so the slot sits on a listener-only node that the
  // registration then takes over.
  Signals::Connection connection =
      manager->connectComponentTreeCreated(global(a), [&fired] { ++fired; });
  EXPECT_TRUE(connection.isConnected());
  // Registering over the listener-only node keeps its signals.
  ASSERT_EQ(add(a).code, kRegisterSuccess);
  // Code 4 proves that the signals survived registration: had the node been replaced, the open
  // slot would be lost and this call would succeed.
  EXPECT_EQ(manager->deregisterComponent(a).code, 4);
  connection.disconnect();
  EXPECT_EQ(manager->deregisterComponent(a).code, kDeregisterSuccess);
}

TEST_F(RecordingManagerTest, CheckComponentKeyComparesACreatedComponentsKeyType) {
  const RegistrationHandle editor = handle("Editor");
  const RegistrationHandle shell = handle("Shell");
  // Editor is tied to key type Tab and Shell to none, so between them they cover a fitting key, a
  // key of the wrong type, a missing key and a key that is not wanted.
  ASSERT_EQ(add(editor, {}, kTabKey).code, kRegisterSuccess);
  ASSERT_EQ(add(shell).code, kRegisterSuccess);
  const ComponentKeyHandle doc = key(kDocKey, "Doc");
  const ComponentKeyHandle tab = key(kTabKey, "Tab", doc);
  // Both components must be created first, because the check passes whatever is not created.
  ASSERT_EQ(manager->createComponentTree(keyed(editor, tab)).code, kCreateTreeSuccess);
  ASSERT_EQ(manager->createComponentTree(global(shell)).code, kCreateTreeSuccess);

  struct Case {
    ComponentHandle component;
    int32_t code;
    std::string message;
  };
  // A parent of the right key does not count as a fit: Doc is above Tab in the same chain, but
  // type 10 is not type 11, so it is refused.
  const Case cases[] = {
      {keyed(editor, tab), 9, ""},
      {keyed(editor, doc), 5,
       "Component 'Editor (Key Doc)' cannot be created with key type 10 as it does not match the "
       "registration key type 11."},
      {global(editor), 5,
       "Component 'Editor' must be created with a key as it was associated with key type during "
       "registration."},
      {global(shell), 9, ""},
      {keyed(shell, doc), 5,
       "Component 'Shell (Key Doc)' cannot be created with a key as a key type was not associated "
       "with its registration."},
  };
  for (const Case& c : cases) {
    const ComponentResult result = manager->checkComponentKey(c.component);
    EXPECT_EQ(result.code, c.code) << c.message;
    EXPECT_EQ(result.message, c.message);
  }
}

// Four threads ask for the same 64 names and register each of them. Exactly one thread may win
// each name, so of 256 attempts 64 succeed and 192 are refused.
TEST_F(RecordingManagerTest, ConcurrentCallersShareHandlesAndRegisterOnce) {
  constexpr int kThreads = 4;
  constexpr int kNames = 64;
  std::vector<std::vector<RegistrationHandle>> seen(kThreads);
  std::atomic<int> registered{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        const RegistrationHandle h = manager->getOrCreateRegistrationHandle(
            std::make_unique<NamedRegistration>(fmt::format("C{}", i), kTestClass));
        // Each thread writes only to its own inner vector and the outer one is not resized, so the
        // lists need no lock; they are read after the joins.
        seen[t].push_back(h);
        std::unique_ptr<IComponentData> data = std::make_unique<TestData>();
        const int32_t code = manager->registerComponent(h, {}, data, std::nullopt).code;
        (code == kRegisterSuccess ? registered : refused).fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(registered.load(), kNames);
  EXPECT_EQ(refused.load(), kNames * (kThreads - 1));
  // Every thread must have received the same handle for the same name, whichever thread created
  // it.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  // These handles were obtained around the fixture's own helper. They are passed on to it, since
  // the manager cannot be destroyed while they remain.
  registrations = seen[0];
}

// Random steps against a model: which components exist after each step, and
// the order of the shutdown and delete calls of every deletion.
TEST_F(RecordingManagerTest, RandomStepsAgreeWithAModel) {
  constexpr int kGlobals = 7;
  constexpr int kKeys = 3;
  // The fixed seed makes a failure repeatable with the same library: graph, order and steps all
  // draw from this one generator, so an added draw changes everything after it.
  std::mt19937 random(54);
  std::vector<std::vector<int>> deps(kGlobals);
  // A component depends only on lower numbers, so the random graph cannot contain a cycle and each
  // registration below must succeed.
  for (int i = 1; i < kGlobals; ++i)
    for (int j = 0; j < i; ++j)
      if (random() % 3 == 0) deps[i].push_back(j);
  std::vector<RegistrationHandle> globals;
  for (int i = 0; i < kGlobals; ++i) globals.push_back(handle(fmt::format("G{}", i)));
  std::vector<int> order(kGlobals);
  for (int i = 0; i < kGlobals; ++i) order[i] = i;
  // Registering in random order makes some components arrive before their dependencies, so the
  // links also have to come out right when they pass through placeholders.
  std::shuffle(order.begin(), order.end(), random);
  for (int i : order) {
    std::vector<RegistrationHandle> d;
    for (int j : deps[i]) d.push_back(globals[j]);
    ASSERT_EQ(add(globals[i], d).code, kRegisterSuccess);
  }
  // K is keyed and has no dependencies, so its instances change only through their own create and
  // delete steps and not through the global trees.
  const RegistrationHandle tabbed = handle("K");
  ASSERT_EQ(add(tabbed, {}, kDocKey).code, kRegisterSuccess);
  std::vector<ComponentKeyHandle> docs;
  for (int k = 0; k < kKeys; ++k) docs.push_back(key(kDocKey, fmt::format("D{}", k)));

  std::set<std::string> model;
  auto nameOf = [](int i) { return fmt::format("G{}", i); };
  auto keyedName = [](int k) { return fmt::format("K (Key D{})", k); };
  auto dependentsOf = [&](int i) {
    std::vector<int> out;
    for (int j = 0; j < kGlobals; ++j)
      if (std::find(deps[j].begin(), deps[j].end(), i) != deps[j].end()) out.push_back(j);
    return out;
  };
  // Built only from the recorded callbacks and kept across steps, while calls is cleared at each
  // one. A create or delete callback that is missing therefore shows as a difference from the
  // model.
  std::set<std::string> actual;
  for (int step = 0; step < 400; ++step) {
    calls.clear();
    // Of the five values, two create a global tree, one deletes a global tree, one creates or
    // deletes a keyed instance, and one deletes a key.
    const int what = static_cast<int>(random() % 5);
    if (what <= 1) {
      const int i = static_cast<int>(random() % kGlobals);
      bool depsCreated = true;
      for (int j : deps[i]) depsCreated = depsCreated && model.count(nameOf(j)) != 0;
      // The two refusals cannot both apply: a created component has all its dependencies created,
      // because deleting one of them takes its dependents along.
      const int32_t expected = !depsCreated ? 2 : model.count(nameOf(i)) ? 3 : 9;
      ASSERT_EQ(manager->createComponentTree(global(globals[i])).code, expected) << step;
      if (expected == 9) {
        // Only dependents of what this tree creates are tried, each once
        // its dependencies all exist.
        model.insert(nameOf(i));
        // Repeats the manager's spreading from the root. If G3 needs G1 and G2 and only G1 is new,
        // G3 waits; it is created when G2 comes and all its dependencies exist.
        std::vector<int> fresh{i};
        while (!fresh.empty()) {
          const int x = fresh.front();
          fresh.erase(fresh.begin());
          for (int d : dependentsOf(x)) {
            if (model.count(nameOf(d))) continue;
            bool all = true;
            for (int e : deps[d]) all = all && model.count(nameOf(e)) != 0;
            if (all) {
              model.insert(nameOf(d));
              fresh.push_back(d);
            }
          }
        }
      }
    } else if (what == 2) {
      const int i = static_cast<int>(random() % kGlobals);
      const bool created = model.count(nameOf(i)) != 0;
      // Deleting something not created gives 2. Otherwise the whole tree goes, with the direct and
      // indirect dependents of the root.
      ASSERT_EQ(manager->deleteComponentTree(global(globals[i])).code, created ? 3 : 2) << step;
      if (created) {
        std::vector<int> queue{i};
        std::set<int> doomed;
        while (!queue.empty()) {
          const int x = queue.back();
          queue.pop_back();
          // A component reached along two paths is expanded once. Visiting order is of no matter
          // here, since only the resulting set is used.
          if (!doomed.insert(x).second) continue;
          for (int y : dependentsOf(x)) queue.push_back(y);
        }
        // The set may hold dependents that were not created because another dependency was
        // missing; erasing those changes nothing.
        for (int x : doomed) model.erase(nameOf(x));
        // Dependents are deleted before what they depend on.
        auto position = [&](const std::string& call) {
          return std::find(calls.begin(), calls.end(), call) - calls.begin();
        };
        // A call that was not recorded gets the position calls.size(). The test skips such
        // dependents, because one that did not exist has no delete call whose order could be
        // compared.
        for (int x : doomed)
          for (int y : dependentsOf(x))
            if (position("delete:" + nameOf(y)) < static_cast<long>(calls.size())) {
              EXPECT_LT(position("delete:" + nameOf(y)), position("delete:" + nameOf(x))) << step;
            }
      }
    } else if (what == 3) {
      const int k = static_cast<int>(random() % kKeys);
      const bool created = model.count(keyedName(k)) != 0;
      if (random() % 2 == 0) {
        // Creating a keyed instance that exists gives 4, where the global case above gives 3. The
        // model's insert and erase below are harmless when nothing changed.
        ASSERT_EQ(manager->createComponentTree(keyed(tabbed, docs[k])).code, created ? 4 : 9);
        model.insert(keyedName(k));
      } else {
        ASSERT_EQ(manager->deleteComponentTree(keyed(tabbed, docs[k])).code, created ? 3 : 2);
        model.erase(keyedName(k));
      }
    } else {
      const int k = static_cast<int>(random() % kKeys);
      const bool used = model.count(keyedName(k)) != 0;
      // The key can go only while no instance of K lives under it: 1 when one does, otherwise 5.
      ASSERT_EQ(deleteKey(docs[k]).code, used ? 1 : 5) << step;
      if (!used) {
        EXPECT_EQ(manager->getKey(docs[k]), nullptr);
        // Makes an equal key again so that later steps have a valid handle. The text is the same
        // but the handle is new, and the old one was just shown to find nothing.
        docs[k] = key(kDocKey, fmt::format("D{}", k));
      }
    }
    // Every shutdown of a step comes before any of its deletes.
    bool deleting = false;
    // Across a whole tree, not just for each component, the shutdown calls come first: with G1
    // above G0 both are shut down before either is deleted. A shutdown after the first delete
    // fails here.
    for (const std::string& call : calls) {
      if (call.starts_with("delete:")) deleting = true;
      if (call.starts_with("shutdown:")) {
        EXPECT_FALSE(deleting) << step;
      }
      // Both prefixes, "create:" and "delete:", have seven characters, so "create:G3" leaves "G3",
      // the form in which the model stores names.
      if (call.starts_with("create:")) actual.insert(call.substr(7));
      if (call.starts_with("delete:")) actual.erase(call.substr(7));
    }
    // Stops at the first difference, since actual and model carry over and each later step would
    // report the same fault again.
    ASSERT_EQ(actual, model) << "after step " << step;
  }
}

}  // namespace
}  // namespace ZVT::Component
