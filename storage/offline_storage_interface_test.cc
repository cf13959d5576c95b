#include "storage/offline_storage_interface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/data/write_only_buffer.h"
#include "base/flags/flags_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/null_cache.h"
#include "storage/storage_log.h"
#include "storage/storage_test_util.h"
#include "storage/storage_utils.h"

namespace ZVT::ZvtStorage {
namespace {

namespace fs = std::filesystem;
using testutil::RecordingStore;
using Buffer = StorageInterface::Buffer;

Buffer bytes(const std::string& text) {
  return ReadOnlySharedBuffer::fromString(std::string(text));
}

std::string text(const Buffer& buffer) {
  return std::string(ReadOnlySharedBuffer::toStringView(buffer));
}

constexpr OwnerKey kOwnerA{{1, 2, 3}};
constexpr OwnerKey kOwnerB{{0xfedcba9876543210, 0, 0x8000000000000000}};

class OfflineStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DFLog::ZvtStorage.value = 6 | (6 << 8);
    ASSERT_TRUE(pins_->isGood()) << pins_->getLastError();
  }

  std::vector<std::string> takeJournal() {
    std::vector<std::string> entries = *journal_;
    journal_->clear();
    return entries;
  }

  std::shared_ptr<OfflineStorageInterface> wrapper(const OwnerKey& owner) {
    return std::make_shared<OfflineStorageInterface>(inner_, pins_, owner);
  }

  ZVT::test::TempFolder folder_;
  std::shared_ptr<PinManager> pins_ =
      std::make_shared<PinManager>(folder_.child(kPinDatabaseFileName));
  std::shared_ptr<std::vector<std::string>> journal_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingStore> inner_ = std::make_shared<RecordingStore>("inner", journal_);
};

TEST(OwnerId, IsFnv1aOfTheWordsLeastSignificantByteFirstAsPythonComputesIt) {
  const std::vector<OwnerKey> owners = {
      {{0, 0, 0}},
      {{1, 2, 3}},
      {{0xffffffffffffffff, 0xffffffffffffffff, 0xffffffffffffffff}},
      {{0x0123456789abcdef, 0, 0}},
      {{0, 0, 0x0123456789abcdef}},
      {{0xfedcba9876543210, 0x1122334455667788, 0x8000000000000000}},
  };
  std::vector<std::string> argv = {
      "python3", "-c",
      "import sys\n"
      "for arg in sys.argv[1:]:\n"
      "    data = b''.join(int(w, 16).to_bytes(8, 'little') for w in arg.split(','))\n"
      "    h = 0xcbf29ce484222325\n"
      "    for b in data:\n"
      "        h = ((h ^ b) * 0x100000001b3) % (1 << 64)\n"
      "    print(h - (1 << 64) if h >= (1 << 63) else h)\n"};
  for (const OwnerKey& owner : owners) {
    char arg[64];
    std::snprintf(arg, sizeof arg, "%llx,%llx,%llx",
                  static_cast<unsigned long long>(owner.words[0]),
                  static_cast<unsigned long long>(owner.words[1]),
                  static_cast<unsigned long long>(owner.words[2]));
    argv.push_back(arg);
  }
  const testutil::ProgramResult result = testutil::runProgram(argv);
  ASSERT_EQ(result.exitCode, 0);
  std::istringstream lines(result.output);
  bool sawNegative = false;
  for (const OwnerKey& owner : owners) {
    long long expected = 0;
    ASSERT_TRUE(lines >> expected);
    EXPECT_EQ(ownerIdOf(owner), expected) << owner.words[0] << "," << owner.words[1];
    sawNegative |= expected < 0;
  }
  EXPECT_TRUE(sawNegative);  // ids above 2^63 come out signed
}

TEST_F(OfflineStorageTest, GoodOnlyWithAGoodStoreAndAGoodManager) {
  const auto badPins =
      std::make_shared<PinManager>(folder_.child("missing/") + kPinDatabaseFileName);
  ASSERT_FALSE(badPins->isGood());
  const auto badStore = std::make_shared<NullCache>(false);
  struct Case {
    const char* what;
    std::shared_ptr<StorageInterface> inner;
    std::shared_ptr<PinManager> pins;
    bool good;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"both good", inner_, pins_, true, "OfflineStorageInterface(inner)"},
      {"no manager", inner_, nullptr, false, "OfflineStorageInterface"},
      {"a manager that is not good", inner_, badPins, false, "OfflineStorageInterface"},
      {"a store that is not good", badStore, pins_, false, "OfflineStorageInterface"},
      {"no store", nullptr, pins_, false, "OfflineStorageInterface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OfflineStorageInterface store(c.inner, c.pins, kOwnerA);
    EXPECT_EQ(store.isGood(), c.good);
    EXPECT_EQ(store.name(), c.name);
    EXPECT_EQ(store.getOwnerId(), ownerIdOf(kOwnerA));
  }
}

TEST_F(OfflineStorageTest, WritesPinOnlyLowMediumAndHighCategories) {
  struct Category {
    StorageCategory category;
    bool pinned;
  };
  const std::vector<Category> categories = {
      {StorageCategory::HTTP, true},                          // Low
      {StorageCategory::ZorvatClientStorage, true},           // Medium
      {StorageCategory::LocalAvatar, true},                   // High
      {StorageCategory::ZvtStorageInternalPermanent, false},  // Permanent
      {StorageCategory::BexarData, false},                    // Permanent
      {StorageCategory::LocalRuntimeContentStorage, false},   // runtime content
      {StorageCategory::Invalid, false},
  };
  struct Write {
    const char* what;
    std::function<bool(StorageInterface&, const StorageKey&, const std::string&)> run;
  };
  const std::vector<Write> writes = {
      {"buffer", [](StorageInterface& s, const StorageKey& k,
                    const std::string&) { return s.set(k, bytes("content")); }},
      {"parts",
       [](StorageInterface& s, const StorageKey& k, const std::string&) {
         return s.set(k, std::vector<Buffer>{bytes("con"), bytes("tent")});
       }},
      {"32-bit size", [](StorageInterface& s, const StorageKey& k,
                         const std::string&) { return s.set(k, "content", uint32_t{7}); }},
      {"64-bit size", [](StorageInterface& s, const StorageKey& k,
                         const std::string&) { return s.set(k, "content", uint64_t{7}); }},
      {"file",
       [](StorageInterface& s, const StorageKey& k, const std::string& dir) {
         const std::string path = dir + "/source";
         std::ofstream(path) << "content";
         return s.setFromFile(k, path);
       }},
      {"write-only buffer in a file",
       [](StorageInterface& s, const StorageKey& k, const std::string& dir) {
         WriteOnlyBuffer buffer(200 * 1024, FileSystem::Path(dir), true);
         return buffer.append("content") && s.set(k, std::move(buffer));
       }},
  };
  const auto store = wrapper(kOwnerA);
  int n = 0;
  for (const Write& write : writes) {
    for (const Category& c : categories) {
      const StorageKey key("key " + std::to_string(++n), c.category);
      SCOPED_TRACE(std::string(write.what) + ", category " +
                   std::to_string(static_cast<uint32_t>(c.category)));
      EXPECT_TRUE(write.run(*store, key, folder_.path()));
      EXPECT_EQ(text(inner_->MockStorageInterface::getInternal(key)), "content");
      EXPECT_EQ(pins_->isPinned(key), c.pinned);
      EXPECT_EQ(store->isPinned(key), c.pinned);
    }
  }
}

TEST_F(OfflineStorageTest, ReadsThatFindContentPin) {
  struct Read {
    const char* what;
    std::function<bool(StorageInterface&, const StorageKey&)> run;  // found
  };
  const std::vector<Read> reads = {
      {"whole", [](StorageInterface& s, const StorageKey& k) { return s.get(k) != nullptr; }},
      {"range", [](StorageInterface& s, const StorageKey& k) { return s.get(k, 2, 3) != nullptr; }},
      {"copy",
       [](StorageInterface& s, const StorageKey& k) {
         char out[16];
         return s.getBuffer(k, out, sizeof out) > 0;
       }},
      {"ranged copy",
       [](StorageInterface& s, const StorageKey& k) {
         char out[16];
         return s.getBuffer(k, out, sizeof out, 1, 4) > 0;
       }},
  };
  const auto store = wrapper(kOwnerA);
  int n = 0;
  for (const Read& read : reads) {
    SCOPED_TRACE(read.what);
    const StorageKey present("present " + std::to_string(++n), StorageCategory::LocalAvatar);
    const StorageKey permanent("permanent " + std::to_string(n),
                               StorageCategory::ZvtStorageInternalPermanent);
    const StorageKey missing("missing " + std::to_string(n), StorageCategory::HTTP);
    // Put straight into the wrapped store: only the read can pin.
    ASSERT_TRUE(inner_->MockStorageInterface::set(present, bytes("0123456789")));
    ASSERT_TRUE(inner_->MockStorageInterface::set(permanent, bytes("0123456789")));
    ASSERT_FALSE(pins_->isPinned(present));
    EXPECT_TRUE(read.run(*store, present));
    EXPECT_TRUE(pins_->isPinned(present));
    EXPECT_TRUE(read.run(*store, permanent));
    EXPECT_FALSE(pins_->isPinned(permanent));
    EXPECT_FALSE(read.run(*store, missing));
    EXPECT_FALSE(pins_->isPinned(missing));
  }
  EXPECT_EQ(pins_->pinnedKeys(ownerIdOf(kOwnerA)).size(), reads.size());
}

TEST_F(OfflineStorageTest, AFailedWritePinsNothing) {
  const auto refusing = std::make_shared<NullCache>(true);
  OfflineStorageInterface store(refusing, pins_, kOwnerA);
  ASSERT_TRUE(store.isGood());
  const StorageKey key("refused", StorageCategory::HTTP);
  EXPECT_FALSE(store.set(key, bytes("x")));
  EXPECT_FALSE(store.set(key, "x", uint32_t{1}));
  const std::string path = folder_.child("source");
  std::ofstream(path) << "x";
  EXPECT_FALSE(store.setFromFile(key, path));
  EXPECT_FALSE(fs::exists(path));
  // A size the store refuses, on a store that would take the rest.
  const auto big = wrapper(kOwnerA);
  EXPECT_FALSE(big->set(key, "x", uint64_t{1} << 32));
  EXPECT_FALSE(inner_->contains(key));
  EXPECT_FALSE(pins_->isPinned(key));
  EXPECT_TRUE(pins_->pinnedKeys(ownerIdOf(kOwnerA)).empty());
}

TEST_F(OfflineStorageTest, RemovalsTakeTheirPinsAndClearOnlyTheOwnersOwn) {
  const auto a = wrapper(kOwnerA);
  const auto b = wrapper(kOwnerB);
  const int64_t idA = ownerIdOf(kOwnerA);
  const int64_t idB = ownerIdOf(kOwnerB);
  const StorageKey shared("shared", StorageCategory::HTTP);
  const StorageKey avatarA("avatar a", StorageCategory::LocalAvatar);
  const StorageKey avatarB("avatar b", StorageCategory::LocalAvatar);
  const StorageKey audioA("audio a", StorageCategory::AudioStorage);
  const StorageKey audioB("audio b", StorageCategory::AudioStorage);
  for (const StorageKey& key : {shared, avatarA, audioA}) ASSERT_TRUE(a->set(key, bytes("a")));
  for (const StorageKey& key : {shared, avatarB, audioB}) ASSERT_TRUE(b->set(key, bytes("b")));

  // One owner's removal of a key keeps the other owner's pin of it.
  a->remove(shared);
  EXPECT_FALSE(inner_->contains(shared));
  EXPECT_TRUE(a->isPinned(shared));
  EXPECT_EQ(pins_->pinnedKeys(idA), (StorageKeySet{avatarA, audioA}));
  EXPECT_EQ(pins_->pinnedKeys(idB), (StorageKeySet{shared, avatarB, audioB}));

  // A category's removal through either wrapper takes every owner's pins of
  // it, and the content.
  takeJournal();
  a->remove(StorageCategory::LocalAvatar);
  EXPECT_EQ(takeJournal().front(), "inner.remove(12)");
  EXPECT_FALSE(inner_->MockStorageInterface::contains(avatarB));
  EXPECT_EQ(pins_->pinnedKeys(idA), (StorageKeySet{audioA}));
  EXPECT_EQ(pins_->pinnedKeys(idB), (StorageKeySet{shared, audioB}));

  // Clearing takes only this owner's pins (the content is gone for both).
  b->clear(false);
  EXPECT_EQ(takeJournal(), std::vector<std::string>{"inner.clear(0)"});
  EXPECT_EQ(inner_->count(), 0u);
  EXPECT_EQ(pins_->pinnedKeys(idA), (StorageKeySet{audioA}));
  EXPECT_TRUE(pins_->pinnedKeys(idB).empty());
}

TEST_F(OfflineStorageTest, QueriesReachTheWrappedStoreUnchanged) {
  const auto store = wrapper(kOwnerA);
  const StorageKey key("present", StorageCategory::HTTP);
  ASSERT_TRUE(inner_->MockStorageInterface::set(key, bytes("12345")));
  takeJournal();
  struct Case {
    const char* what;
    std::function<std::string()> run;  // the answer as text
    std::string answer;
    std::string journal;
  };
  const std::vector<Case> cases = {
      {"keys", [&] { return std::to_string(store->keys().count(key)); }, "1", ""},
      {"keys(category)", [&] { return std::to_string(store->keys(StorageCategory::HTTP).size()); },
       "1", "inner.keys(10)"},
      {"contains", [&] { return std::to_string(store->contains(key, false)); }, "1",
       "inner.contains(0)"},
      {"totalSize", [&] { return std::to_string(store->totalSize(false)); }, "5",
       "inner.totalSize(0)"},
      {"size(key)", [&] { return std::to_string(store->size(key, true)); }, "5",
       "inner.size(key)(1)"},
      {"size(category)", [&] { return std::to_string(store->size(StorageCategory::HTTP, false)); },
       "5", "inner.size(10)(0)"},
      {"count", [&] { return std::to_string(store->count(false)); }, "1", "inner.count(0)"},
      {"getFilePath", [&] { return store->getFilePath(key); }, "inner/" + key.toHex(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.answer);
    const std::vector<std::string> journal = takeJournal();
    EXPECT_EQ(journal,
              c.journal.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.journal});
  }
  EXPECT_FALSE(pins_->isPinned(key));  // none of them is a read of content
}

TEST_F(OfflineStorageTest, VerifyListsThisOwnersPinsWhoseContentWent) {
  const auto a = wrapper(kOwnerA);
  const auto b = wrapper(kOwnerB);
  const StorageKey kept("kept", StorageCategory::HTTP);
  const StorageKey gone("gone", StorageCategory::LocalAvatar);
  const StorageKey goneOfB("gone of b", StorageCategory::HTTP);
  ASSERT_TRUE(a->set(kept, bytes("1")));
  ASSERT_TRUE(a->set(gone, bytes("2")));
  ASSERT_TRUE(b->set(goneOfB, bytes("3")));
  EXPECT_TRUE(a->verify().empty());
  // Gone behind the wrappers' backs, as eviction does.
  inner_->MockStorageInterface::remove(gone);
  inner_->MockStorageInterface::remove(goneOfB);
  takeJournal();
  FLog::testing::LogCapture log;
  const StorageKeySet missing = a->verify();
  ASSERT_EQ(missing, StorageKeySet{gone});
  EXPECT_EQ(missing.begin()->getCategory(), StorageCategory::LocalAvatar);
  EXPECT_EQ(takeJournal(), (std::vector<std::string>(2, "inner.contains(1)")));
  EXPECT_TRUE(log.contains("[DFLog::ZvtStorage] OfflineStorageInterface::verify, pinned key: " +
                           gone.toHex() + ", cat: LocalAvatar does not exist in storage"));
  EXPECT_EQ(log.count("OfflineStorageInterface::verify"), 1u);
  EXPECT_TRUE(a->isPinned(gone));  // verify only reports
  EXPECT_EQ(b->verify(), StorageKeySet{goneOfB});
}

TEST_F(OfflineStorageTest, UnpinTakesOnlyThisOwnersPins) {
  const auto a = wrapper(kOwnerA);
  const auto b = wrapper(kOwnerB);
  const StorageKey one("one", StorageCategory::HTTP);
  const StorageKey two("two", StorageCategory::HTTP);
  for (const auto& store : {a, b})
    for (const StorageKey& key : {one, two}) ASSERT_TRUE(store->set(key, bytes("x")));
  a->unpin(one);
  EXPECT_EQ(pins_->pinnedKeys(ownerIdOf(kOwnerA)), StorageKeySet{two});
  a->unpinAll();
  EXPECT_TRUE(pins_->pinnedKeys(ownerIdOf(kOwnerA)).empty());
  EXPECT_EQ(pins_->pinnedKeys(ownerIdOf(kOwnerB)), (StorageKeySet{one, two}));
  EXPECT_TRUE(inner_->contains(one));  // content is not touched
  // A category that is never pinned answers false even when a row exists.
  const StorageKey permanent("permanent", StorageCategory::ZvtStorageInternalPermanent);
  ASSERT_TRUE(pins_->pinAsset(permanent, ownerIdOf(kOwnerA)));
  EXPECT_FALSE(a->isPinned(permanent));
}

TEST_F(OfflineStorageTest, WithoutAWorkingManagerContentStillWorksAndPinsAnswerEmpty) {
  const auto badPins =
      std::make_shared<PinManager>(folder_.child("missing/") + kPinDatabaseFileName);
  for (const std::shared_ptr<PinManager>& pins : {std::shared_ptr<PinManager>(), badPins}) {
    SCOPED_TRACE(pins ? "manager not good" : "no manager");
    inner_->MockStorageInterface::clear();
    OfflineStorageInterface store(inner_, pins, kOwnerA);
    EXPECT_FALSE(store.isGood());
    EXPECT_EQ(store.name(), "OfflineStorageInterface");
    const StorageKey key("key", StorageCategory::HTTP);
    EXPECT_TRUE(store.set(key, bytes("content")));
    EXPECT_EQ(text(store.get(key)), "content");
    EXPECT_FALSE(store.isPinned(key));
    EXPECT_TRUE(store.verify().empty());
    store.unpin(key);
    store.unpinAll();
    store.remove(key);
    EXPECT_FALSE(inner_->contains(key));
    EXPECT_TRUE(store.set(key, bytes("again")));
    store.remove(StorageCategory::HTTP);
    store.clear();
    EXPECT_EQ(inner_->count(), 0u);
  }
}

TEST_F(OfflineStorageTest, WithoutAStoreEveryCallAnswersAndAFileIsStillConsumed) {
  OfflineStorageInterface store(nullptr, pins_, kOwnerA);
  EXPECT_FALSE(store.isGood());
  const StorageKey key("key", StorageCategory::HTTP);
  EXPECT_FALSE(store.set(key, bytes("x")));
  const std::string path = folder_.child("source");
  std::ofstream(path) << "x";
  EXPECT_FALSE(store.setFromFile(key, path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(store.get(key), nullptr);
  EXPECT_EQ(store.count(), 0u);
  EXPECT_FALSE(pins_->isPinned(key));
}

TEST_F(OfflineStorageTest, OwnersPinningAtOnceOnOneManagerLoseNoPin) {
  constexpr int kOwners = 4;
  constexpr int kKeys = 100;
  // The in-memory store takes calls from any thread (the journal would not).
  const auto inner = std::make_shared<MockStorageInterface>();
  std::vector<std::shared_ptr<OfflineStorageInterface>> stores;
  for (int i = 0; i < kOwners; ++i)
    stores.push_back(std::make_shared<OfflineStorageInterface>(
        inner, pins_, OwnerKey{{static_cast<uint64_t>(i), 0, 0}}));
  std::vector<std::thread> threads;
  for (int i = 0; i < kOwners; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kKeys; ++k) {
        // Half the keys are shared by every owner.
        const std::string name = k % 2 ? "shared " + std::to_string(k)
                                       : "own " + std::to_string(i) + " " + std::to_string(k);
        stores[i]->set(StorageKey(name, StorageCategory::HTTP), bytes(name));
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(inner->count(), static_cast<uint32_t>(kOwners * kKeys / 2 + kKeys / 2));
  for (int i = 0; i < kOwners; ++i)
    EXPECT_EQ(pins_->pinnedKeys(ownerIdOf(OwnerKey{{static_cast<uint64_t>(i), 0, 0}})).size(),
              static_cast<size_t>(kKeys));
}

}  // namespace
}  // namespace ZVT::ZvtStorage
