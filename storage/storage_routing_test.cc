// The file stores behind the routing store, as the storage subsystem puts
// them together: where 1,000 blobs of every size land, under which names,
// and that they read back whole and in ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/data/file_util.h"
#include "base/data/hash_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/file_cache.h"
#include "storage/multi_cache.h"

namespace ZVT::ZvtStorage {
namespace {

using Crypto::hash_testing::run;

// Keeps what was handed to the store, so that the file, the whole read and the ranges can later be
// compared with it.
struct Blob {
  std::string keyText;
  StorageCategory category;
  std::string bytes;
};

std::string fileBytes(const std::string& path) {
  // The placeholder keeps a missing file apart from an empty one. Blob 0 has no bytes, so an empty
  // string would hide its absence.
  return tryReadFile(FileSystem::Path(path)).value_or("<missing>");
}

TEST(StorageRouting, ThousandBlobsLandUnderTheirNamesAndReadBack) {
  test::TempFolder folder("zvt-routing");
  const std::string tempRoot = folder.child("temp");
  const std::string permRoot = folder.child("perm");
  const std::string sessionRoot = folder.child("session");
  auto temp = std::make_shared<FileCache>(tempRoot, "temp", true, false);
  auto perm = std::make_shared<FileCache>(permRoot, "perm", false, true);
  auto session = std::make_shared<FileCache>(sessionRoot, "session_scoped", false, false);
  MultiCache store(temp, perm, session);
  ASSERT_TRUE(store.isGood());

  // Sizes spread evenly over the orders of magnitude from 0 B to 2 MiB, so
  // that empty, tiny, page-sized and large blobs all occur.
  std::mt19937_64 random(17);
  // Blob bytes are windows of one random pool, each at its own offset, so
  // that no two blobs share their content.
  std::string pool(4u << 20, '\0');
  // The pool's size is a multiple of 8, so the last copy ends exactly at its end. The fixed seed
  // gives the same pool on every run.
  for (size_t i = 0; i < pool.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(&pool[i], &word, 8);
  }
  std::vector<Blob> blobs;
  const StorageCategory categories[] = {StorageCategory::HTTP,
                                        StorageCategory::ZvtStorageInternalPermanent,
                                        StorageCategory::LocalRuntimeContentStorage};
  for (int i = 0; i < 1000; ++i) {
    // The exponent is drawn evenly, not the size: a draw of 10.5 gives 1448 bytes. The first blob
    // is forced to be empty because the formula cannot go below 1.
    const size_t size =
        i == 0
            ? 0
            : static_cast<size_t>(std::exp2(std::uniform_real_distribution<double>(0, 21)(random)));
    // The last window starts at 999 times 2011, or 2008989, and with 2 MiB more it still ends
    // inside the 4 MiB pool. No blob is therefore cut short by substr. Every seventh key holds
    // non-ASCII text, and the three categories take turns.
    Blob blob{"blob-" + std::to_string(i) + (i % 7 == 0 ? "-\xc3\xa9t\xc3\xa9-\xe2\x82\xac" : ""),
              categories[i % 3], pool.substr(static_cast<size_t>(i) * 2011, size)};
    ASSERT_TRUE(store.set(StorageKey(blob.keyText, blob.category), blob.bytes.data(),
                          static_cast<uint32_t>(blob.bytes.size())))
        << i;
    blobs.push_back(std::move(blob));
  }

  // The names b3sum gives each key text followed by the suffix.
  test::TempFolder keys("zvt-routing-keys");
  // Changing into the folder first lets the files be named by bare index, so the tool prints just
  // that index after the digest. One call covers all the files.
  std::string command = "cd " + keys.path() + " && b3sum --length 16";
  for (size_t i = 0; i < blobs.size(); ++i) {
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // b3sum reads it.
    std::ofstream(keys.child(std::to_string(i)), std::ios::binary)
        << blobs[i].keyText << StorageKey::kIdSuffix;
    command += " " + std::to_string(i);
  }
  std::map<std::string, std::string> nameOf;  // file of the key text -> digest
  std::istringstream lines(run(command));
  // A line holds the digest, two spaces and the file name. For blob 17 the text after the spaces
  // is "17" and becomes the key of the map.
  for (std::string line; std::getline(lines, line);)
    nameOf[line.substr(line.find("  ") + 2)] = line.substr(0, line.find(' '));

  for (size_t i = 0; i < blobs.size(); ++i) {
    const Blob& blob = blobs[i];
    // Looking up an absent name yields an empty string, which the length check below turns into a
    // failure.
    const std::string hex = nameOf[std::to_string(i)];
    ASSERT_EQ(hex.size(), 32u);
    std::string expected;
    // Temporary files are spread over folders named by the first two digits of the id, so an id
    // starting with 3f lies in folder 3f. The other two stores use one folder per category, p and
    // its number: p5 for ZvtStorageInternalPermanent and p24 for LocalRuntimeContentStorage.
    switch (blob.category) {
      case StorageCategory::HTTP:
        expected = tempRoot + "/" + hex.substr(0, 2) + "/" + hex;
        break;
      case StorageCategory::ZvtStorageInternalPermanent:
        expected = permRoot + "/p5/" + hex;
        break;
      default:
        expected = sessionRoot + "/p24/" + hex;
        break;
    }
    const StorageKey key(blob.keyText, blob.category);
    EXPECT_EQ(key.toHex(), hex);
    EXPECT_EQ(store.getFilePath(key), expected);
    // Reads the file without going through the store, which shows that the bytes lie on disk
    // unchanged and without a header.
    ASSERT_EQ(fileBytes(expected), blob.bytes) << expected;

    const auto whole = store.get(key);
    ASSERT_TRUE(whole) << i;
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(whole), blob.bytes);
    // From 10 bytes on, a range of 7 starting at a third of the size fits: at size 10 it starts at
    // 3 and ends exactly at the end.
    if (blob.bytes.size() >= 10) {
      const uint32_t offset = static_cast<uint32_t>(blob.bytes.size() / 3);
      const auto range = store.get(key, offset, 7);
      ASSERT_TRUE(range);
      EXPECT_EQ(ReadOnlySharedBuffer::toStringView(range), blob.bytes.substr(offset, 7));
    }
    // A range that starts at the end gives null, not an empty buffer. This holds for the empty
    // blob as well, although reading it whole succeeds.
    EXPECT_FALSE(store.get(key, static_cast<uint32_t>(blob.bytes.size()), 1)) << i;
  }
  EXPECT_EQ(store.count(), 0u) << "totals are not trusted before a reload";
}

// The interface's defaults as callers meet them through the routing store,
// over file stores.
TEST(StorageRouting, DefaultsHoldOverFileStores) {
  test::TempFolder folder("zvt-routing-defaults");
  auto temp = std::make_shared<FileCache>(folder.child("temp"), "temp", true, false);
  auto perm = std::make_shared<FileCache>(folder.child("perm"), "perm", false, true);
  auto session =
      std::make_shared<FileCache>(folder.child("session"), "session_scoped", false, false);
  MultiCache store(temp, perm, session);
  const auto empty = ReadOnlySharedBuffer::emptyBuffer();
  const auto ten = ReadOnlySharedBuffer::fromString("0123456789");

  // One category for each store behind the router: temporary, permanent and session-scoped, in
  // this order.
  for (StorageCategory category : {StorageCategory::HTTP, StorageCategory::BexarData,
                                   StorageCategory::LocalRuntimeContentStorage}) {
    SCOPED_TRACE(static_cast<int>(category));
    const StorageKey one("one empty part", category);
    // A single empty part is a valid, empty value. Next to other parts, an empty one makes the
    // whole write fail and leaves nothing stored, and a list without parts is refused too.
    ASSERT_TRUE(store.set(one, std::vector<StorageInterface::Buffer>{empty}));
    EXPECT_TRUE(store.contains(one));
    ASSERT_TRUE(store.get(one));
    EXPECT_EQ(store.get(one)->size(), 0u);

    const StorageKey two("two parts, one empty", category);
    EXPECT_FALSE(store.set(two, std::vector<StorageInterface::Buffer>{ten, empty}));
    EXPECT_FALSE(store.contains(two));
    EXPECT_FALSE(store.set(two, std::vector<StorageInterface::Buffer>{}));

    const StorageKey key("ten bytes", category);
    // The parts are joined in order into one value of 20 bytes, which the ranges below rely on.
    ASSERT_TRUE(store.set(key, std::vector<StorageInterface::Buffer>{ten, ten}));
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(store.get(key)), "01234567890123456789");
    EXPECT_FALSE(store.get(key, 20, 10));
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(store.get(key, 0, 20)), "01234567890123456789");
    // A length that reaches past the end is shortened to what is there, here the 5 bytes from 15
    // on. An offset of 20 is already past the last byte and gives null.
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(store.get(key, 15, 100)), "56789");
    char destination[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(store.getBuffer(key, destination, 4), 4u);
    // The fifth character is still the x from before, so exactly 4 bytes are written and no
    // terminator is added.
    EXPECT_EQ(std::string(destination, 5), "0123x");
    // For an absent key the result is 0 and the destination keeps its old content.
    EXPECT_EQ(store.getBuffer(StorageKey("absent", category), destination, 8), 0u);
    EXPECT_EQ(std::string(destination, 5), "0123x");
  }
}

}  // namespace
}  // namespace ZVT::ZvtStorage
