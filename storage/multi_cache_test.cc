#include "storage/multi_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/mock_storage_interface.h"
#include "storage/null_cache.h"
#include "storage/storage_test_util.h"

namespace ZVT::ZvtStorage {
namespace {

using testutil::RecordingStore;
using Buffer = StorageInterface::Buffer;

// The values index stores_ and kTargetNames and follow the order of MultiCache's constructor
// arguments, so all of these must change together.
enum Target { kMain = 0, kPermanent = 1, kSession = 2 };
const char* const kTargetNames[] = {"main", "perm", "session"};

Buffer bytes(const std::string& text) {
  return ReadOnlySharedBuffer::fromString(std::string(text));
}

std::string text(const Buffer& buffer) {
  return std::string(ReadOnlySharedBuffer::toStringView(buffer));
}

// The cast checks nothing, which lets the tests pass numbers such as 46 or 1000 that are no valid
// category.
StorageCategory cat(uint32_t value) { return static_cast<StorageCategory>(value); }

class MultiCacheTest : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration, so journal_ must stay declared
  // before stores_, which copy its pointer, and stores_ before multi_.
  MultiCacheTest()
      : journal_(std::make_shared<std::vector<std::string>>()),
        stores_{std::make_shared<RecordingStore>("main", journal_),
                std::make_shared<RecordingStore>("perm", journal_),
                std::make_shared<RecordingStore>("session", journal_)},
        multi_(stores_[kMain], stores_[kPermanent], stores_[kSession]) {}

  // Empties the shared vector in place and does not replace it, since the stores hold a pointer to
  // that same vector.
  std::vector<std::string> takeJournal() {
    std::vector<std::string> entries = *journal_;
    journal_->clear();
    return entries;
  }

  std::shared_ptr<std::vector<std::string>> journal_;
  std::shared_ptr<RecordingStore> stores_[3];
  MultiCache multi_;
};

TEST_F(MultiCacheTest, NameAndGoodComeFromTheThreeStores) {
  EXPECT_EQ(multi_.name(), "MultiCache(main, perm, session)");
  EXPECT_TRUE(multi_.isGood());
  EXPECT_EQ(multi_.getLastError(), "");
}

// A key goes where its category's priority says; the others never see it.
TEST_F(MultiCacheTest, RoutesEachKeyByItsCategory) {
  struct Case {
    const char* what;
    StorageKey key;
    Target target;
  };
  const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The last three rows reach main by different ways: the category is 0 from the start, is turned
  // into 0 when the key is made from a name, or reads back as 0 from a key made from a ready id.
  const Case cases[] = {
      {"5 permanent", StorageKey("k5", cat(5)), kPermanent},
      {"14 permanent", StorageKey("k14", cat(14)), kPermanent},
      {"24 session-scoped", StorageKey("k24", cat(24)), kSession},
      {"32 session-scoped", StorageKey("k32", cat(32)), kSession},
      {"10 HTTP", StorageKey("k10", cat(10)), kMain},
      {"1 internal high", StorageKey("k1", cat(1)), kMain},
      {"0 invalid", StorageKey("k0", cat(0)), kMain},
      {"46 clamped to 0", StorageKey("k46", cat(46)), kMain},
      {"50 read back as 0", StorageKey::fromId(id, sizeof id, cat(50)), kMain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string blob = std::string("blob of ") + c.what;
    ASSERT_TRUE(multi_.set(c.key, bytes(blob)));
    // All three stores are asked, so a blob written to a second store fails the test just as one
    // written to the wrong store does.
    for (int t = 0; t < 3; ++t)
      EXPECT_EQ(stores_[t]->contains(c.key), t == c.target) << kTargetNames[t];
    EXPECT_TRUE(multi_.contains(c.key));
    EXPECT_EQ(multi_.size(c.key), blob.size());
    EXPECT_EQ(text(multi_.get(c.key)), blob);
    // A recording store answers with its own name, a slash and the key in hex, so the first part
    // of the path tells which store was asked.
    EXPECT_EQ(multi_.getFilePath(c.key), std::string(kTargetNames[c.target]) + "/" + c.key.toHex());

    // The byte-pointer and parts forms reach the routed set as well.
    ASSERT_TRUE(multi_.set(c.key, "xyz", uint32_t{3}));
    EXPECT_EQ(text(stores_[c.target]->get(c.key)), "xyz");
    ASSERT_TRUE(multi_.set(c.key, std::vector<Buffer>{bytes("ab"), bytes("cd")}));
    // The same key is written three times and each write replaces the last, so reading exactly
    // abcd also shows that nothing of xyz is left. The target is read directly, past the routing.
    EXPECT_EQ(text(stores_[c.target]->get(c.key)), "abcd");

    multi_.remove(c.key);
    EXPECT_FALSE(stores_[c.target]->contains(c.key));
    EXPECT_FALSE(multi_.contains(c.key));
  }
}

TEST_F(MultiCacheTest, RoutesCategoryArgumentsByPriority) {
  struct Case {
    uint32_t category;
    Target target;
  };
  // A bare category has no key to clamp it, so 46 and 1000 reach target() as they are and must
  // fall into its default branch.
  const Case cases[] = {{5, kPermanent}, {43, kPermanent}, {24, kSession}, {10, kMain},
                        {0, kMain},      {46, kMain},      {1000, kMain}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    const std::string which = kTargetNames[c.target];
    const std::string n = std::to_string(c.category);
    takeJournal();
    multi_.keys(cat(c.category));
    multi_.size(cat(c.category), false);
    multi_.remove(cat(c.category));
    // For category 5 this reads perm.keys(5), perm.size(5)(0), perm.remove(5), perm.keys(5). The
    // stores are empty, so the listing inside remove finds no key to take out.
    const std::vector<std::string> expected = {
        which + ".keys(" + n + ")", which + ".size(" + n + ")(0)", which + ".remove(" + n + ")",
        // the base remove's own listing
        which + ".keys(" + n + ")"};
    EXPECT_EQ(takeJournal(), expected);
  }
}

TEST_F(MultiCacheTest, CategoryOperationsAnswerFromTheTarget) {
  ASSERT_TRUE(multi_.set(StorageKey("a", cat(5)), bytes("12345")));
  ASSERT_TRUE(multi_.set(StorageKey("b", cat(5)), bytes("67")));
  // Category 14 lives in the permanent store too. That makes the test show that size, keys and
  // remove go by the category itself and do not cover everything in the store: 5 + 2 bytes give 7,
  // and this key outlives the remove.
  ASSERT_TRUE(multi_.set(StorageKey("c", cat(14)), bytes("x")));
  EXPECT_EQ(multi_.size(cat(5)), 7u);
  EXPECT_EQ(multi_.keys(cat(5)), (StorageKeySet{StorageKey("a", cat(5)), StorageKey("b", cat(5))}));
  multi_.remove(cat(5));
  EXPECT_EQ(multi_.count(), 1u);
  EXPECT_TRUE(multi_.contains(StorageKey("c", cat(14))));
}

TEST_F(MultiCacheTest, SecondLevelFlagIsPassedOn) {
  const StorageKey key("k", cat(24));
  // Both values are needed because the parameter defaults to true: a forwarding call that dropped
  // the argument would still look right for true and fail only for false.
  for (const bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    const std::string f = flag ? "(1)" : "(0)";
    takeJournal();
    multi_.contains(key, flag);
    multi_.size(key, flag);
    EXPECT_EQ(takeJournal(),
              (std::vector<std::string>{"session.contains" + f, "session.size(key)" + f}));
    multi_.count(flag);
    multi_.totalSize(flag);
    EXPECT_EQ(takeJournal(),
              (std::vector<std::string>{"main.count" + f, "perm.count" + f, "session.count" + f,
                                        "main.totalSize" + f, "perm.totalSize" + f,
                                        "session.totalSize" + f}));
  }
}

TEST_F(MultiCacheTest, CountAndKeysCoverAllThreeButNotTheFileStoresCategoryZero) {
  const StorageKey inMain("m", cat(10));
  const StorageKey inPermanent("p", cat(5));
  const StorageKey inSession("s", cat(24));
  ASSERT_TRUE(multi_.set(inMain, bytes("1")));
  ASSERT_TRUE(multi_.set(inPermanent, bytes("22")));
  ASSERT_TRUE(multi_.set(inSession, bytes("333")));
  EXPECT_EQ(multi_.count(), 3u);
  // Blobs of 1, 2 and 3 bytes add up to 6, a sum that changes if any one store is left out.
  EXPECT_EQ(multi_.totalSize(), 6u);
  EXPECT_EQ(multi_.keys(), (StorageKeySet{inMain, inPermanent, inSession}));

  // Keys of category 0 in the permanent and session stores are a file
  // store's temporary files: counted by their store but never listed. Main's
  // own are listed.
  const StorageKey mainZero("m0", cat(0));
  // These go straight into the stores, because multi_.set would route every key of category 0 to
  // main and the other two would never hold one.
  ASSERT_TRUE(stores_[kMain]->set(mainZero, bytes("a")));
  ASSERT_TRUE(stores_[kPermanent]->set(StorageKey("p0", cat(0)), bytes("b")));
  ASSERT_TRUE(stores_[kSession]->set(StorageKey("s0", cat(0)), bytes("c")));
  // Three routed keys and three of category 0 make six entries, but only four are listed: the
  // permanent and the session store's category 0 keys are dropped.
  EXPECT_EQ(multi_.count(), 6u);
  EXPECT_EQ(multi_.keys(), (StorageKeySet{inMain, inPermanent, inSession, mainZero}));
}

TEST_F(MultiCacheTest, ClearGoesPermanentThenMainThenSession) {
  for (const bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    // The stores are filled again in each round, since the clear of the round before has emptied
    // them.
    ASSERT_TRUE(multi_.set(StorageKey("m", cat(10)), bytes("1")));
    ASSERT_TRUE(multi_.set(StorageKey("p", cat(5)), bytes("2")));
    ASSERT_TRUE(multi_.set(StorageKey("s", cat(24)), bytes("3")));
    takeJournal();
    multi_.clear(flag);
    const std::string f = flag ? "(1)" : "(0)";
    EXPECT_EQ(takeJournal(),
              (std::vector<std::string>{"perm.clear" + f, "main.clear" + f, "session.clear" + f}));
    // Counting comes after the journal has been compared, because count() writes entries of its
    // own.
    for (const auto& store : stores_) EXPECT_EQ(store->count(), 0u);
  }
}

TEST_F(MultiCacheTest, SetFromFileIsRoutedAndConsumesTheFile) {
  ZVT::test::TempFolder folder;
  const std::string path = folder.child("source");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("from a file", file);
  std::fclose(file);
  const StorageKey key("f", cat(24));
  EXPECT_TRUE(multi_.setFromFile(key, path));
  EXPECT_EQ(text(stores_[kSession]->get(key)), "from a file");
  EXPECT_EQ(stores_[kSession]->fromFilePaths, std::vector<std::string>{path});
  // The routed store is the one that uses up the file; MultiCache only passes the path on.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Off: the ranged read and the copies are the base's, over the routed whole
// blob. On: the target's own operations answer (this one, like a file
// store, gives null when fewer bytes remain than asked for).
TEST_F(MultiCacheTest, RangedReadsFollowTheNativeFlag) {
  Flag::setFlagsLoaded();
  struct Case {
    bool native;
    const char* blob;
    std::optional<std::string> range;  // get(key, 2, 3); nullopt: null
    std::vector<std::string> journal;
  };
  // Six bytes hold all of the range that starts at 2 with length 3, so both ways give cde. Four
  // bytes leave only two after offset 2: the base returns the short cd and the target returns
  // null. The base rows expect an empty journal because the recording store makes no entry for a
  // whole-blob read.
  const Case cases[] = {
      {false, "abcdef", "cde", {}},
      {false, "abcd", "cd", {}},
      {true, "abcdef", "cde", {"perm.getInternal(range)"}},
      {true, "abcd", std::nullopt, {"perm.getInternal(range)"}},
  };
  const StorageKey key("r", cat(5));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.blob) + (c.native ? " native" : " base"));
    // Setting the word directly switches the running store over, as the flag is read on each call
    // and not at construction.
    DFFlag::ZvtStorageUseNativeOffsetAndBuffers.word = c.native ? 1 : 0;
    ASSERT_TRUE(multi_.set(key, bytes(c.blob)));
    takeJournal();
    const Buffer range = multi_.get(key, 2, 3);
    if (c.range) {
      ASSERT_NE(range, nullptr);
      EXPECT_EQ(text(range), *c.range);
    } else {
      EXPECT_EQ(range, nullptr);
    }
    EXPECT_EQ(takeJournal(), c.journal);

    char destination[8] = {};
    // The destination size of 3 limits the copy to the first three bytes, although the blob is
    // longer.
    EXPECT_EQ(multi_.getBuffer(key, destination, 3), 3u);
    EXPECT_EQ(std::string(destination, 3), std::string(c.blob, 3));
    // Wiped so that bytes left by the first copy cannot pass for the result of the second, which
    // should put bc at the front.
    std::memset(destination, 0, sizeof destination);
    EXPECT_EQ(multi_.getBuffer(key, destination, sizeof destination, 1, 2), 2u);
    EXPECT_EQ(std::string(destination, 2), std::string(c.blob + 1, 2));
    const std::vector<std::string> copies =
        c.native
            ? std::vector<std::string>{"perm.getBufferInternal", "perm.getBufferInternal(range)",
                                       // the mock's base copy reads its own range
                                       "perm.getInternal(range)"}
            : std::vector<std::string>{};
    EXPECT_EQ(takeJournal(), copies);
  }
  // The flag is global and outlives the test, so it goes back to its default for the tests that
  // follow.
  DFFlag::ZvtStorageUseNativeOffsetAndBuffers.word = 0;
}

// Good is decided once: all three present and good when the routing store
// is made.
TEST(MultiCacheGood, IsFixedAtConstruction) {
  struct Case {
    bool present[3];
    bool good[3];
    bool expected;
  };
  // One row has everything in order; after it, each store in turn is not good, then each in turn
  // is missing. Each condition of the constructor's check thus decides one row alone.
  const Case cases[] = {
      {{true, true, true}, {true, true, true}, true},
      {{true, true, true}, {false, true, true}, false},
      {{true, true, true}, {true, false, true}, false},
      {{true, true, true}, {true, true, false}, false},
      {{false, true, true}, {true, true, true}, false},
      {{true, false, true}, {true, true, true}, false},
      {{true, true, false}, {true, true, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.present[0] << c.present[1] << c.present[2] << " "
                                      << c.good[0] << c.good[1] << c.good[2]);
    std::shared_ptr<StorageInterface> stores[3];
    for (int i = 0; i < 3; ++i) {
      // Skipped entries stay null, which is how a missing store is handed to the constructor.
      if (!c.present[i]) continue;
      stores[i] = std::make_shared<MockStorageInterface>();
      stores[i]->setGood(c.good[i]);
    }
    MultiCache multi(stores[0], stores[1], stores[2]);
    EXPECT_EQ(multi.isGood(), c.expected);
    // Making the stores good afterwards must change nothing: the rows that began with one store
    // not good still expect false.
    for (const auto& store : stores)
      if (store) store->setGood(true);
    EXPECT_EQ(multi.isGood(), c.expected);

    // A missing store answers like one that keeps nothing, and the routing
    // store stays safe to call.
    const StorageKey keys[] = {StorageKey("m", cat(10)), StorageKey("p", cat(5)),
                               StorageKey("s", cat(24))};
    // By now every store that is present is good, so the results depend on presence alone. They
    // also show that a routing store that is not good itself still passes calls on.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(multi.set(keys[i], bytes("v")), c.present[i]);
      EXPECT_EQ(multi.contains(keys[i]), c.present[i]);
    }
    // Each store that is present took exactly one key, so the row with main missing expects 2.
    EXPECT_EQ(multi.count(), static_cast<uint32_t>(std::count(c.present, c.present + 3, true)));
    multi.clear();
    EXPECT_EQ(multi.count(), 0u);
  }
}

TEST(MultiCacheGood, MissingStoreIsNamedAsTheStoreThatKeepsNothing) {
  auto mock = std::make_shared<MockStorageInterface>();
  // The same mock fills two places, as the constructor does not ask for distinct stores; the null
  // in the middle alone makes the result not good.
  MultiCache multi(mock, nullptr, mock);
  EXPECT_EQ(multi.name(), "MultiCache(MockStorageInterface, NullCache, MockStorageInterface)");
  EXPECT_FALSE(multi.isGood());
}

}  // namespace
}  // namespace ZVT::ZvtStorage
