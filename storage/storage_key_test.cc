/*
 * Checks how keys are derived, read back, compared and hashed, and which name, priority, lifetime
 * and cache policy name belong to each number. Expected ids come from the b3sum tool, run on the
 * key text plus a fixed suffix, so the hashing is measured against a separate program. The
 * category tests are tables indexed by the category's number, with rows just past the last valid
 * one. Two tests touch state shared by the whole process, the lifetime flags and the log channel.
 * The flag test puts the old values back itself, while the log test works through scoped helpers.
 */
#include "storage/storage_key.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/storage_category.h"
#include "storage/storage_log.h"

namespace ZVT::ZvtStorage {
namespace {

// Converts without a range check, so the tables below can pass numbers that belong to no category,
// such as 46 or UINT32_MAX.
StorageCategory cat(uint32_t value) { return static_cast<StorageCategory>(value); }
uint32_t value(StorageCategory category) { return static_cast<uint32_t>(category); }
uint32_t value(StoragePriority priority) { return static_cast<uint32_t>(priority); }

// What the system's b3sum computes for the key text followed by the suffix,
// fed through a file so that any byte of the key reaches it unchanged.
std::string b3sumId(const ZVT::test::TempFolder& folder, const std::string& key) {
  const std::string path = folder.child("input");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr);
  // EXPECT_NE records the failure but carries on, and ASSERT_NE cannot be used in a function that
  // returns a value. The empty result then stops the caller at its check for 32 digits.
  if (file == nullptr) return "";
  // The suffix is spelled out here, whereas the routing test takes it from StorageKey::kIdSuffix.
  // This expectation therefore does not follow a change of that constant.
  const std::string input = key + "Zaziva-1987-1999";
  EXPECT_EQ(std::fwrite(input.data(), 1, input.size(), file), input.size());
  // Closing flushes the buffered bytes. The file must be closed before b3sum starts, or the tool
  // could hash a shorter input.
  std::fclose(file);
  // A length of 16 bytes prints as 32 hex digits, and without names the output is the digest and a
  // line end, which is trimmed below.
  std::FILE* pipe = ::popen(("/usr/bin/b3sum --length 16 --no-names '" + path + "'").c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return "";
  std::string output;
  char chunk[128];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  EXPECT_EQ(::pclose(pipe), 0);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// Appends whole copies of the pattern and fills the rest with dots, so a multi-byte character is
// not cut in half. A 33-byte pattern stretched to 64 gives one copy and 31 dots; a 16-byte pattern
// stretched to 1024 gives 64 copies and no dots. The pattern must not be empty, because the loop
// would then never end.
std::string repeatTo(const std::string& pattern, size_t length) {
  std::string text;
  while (text.size() + pattern.size() <= length) text += pattern;
  text.append(length - text.size(), '.');
  return text;
}

TEST(StorageKey, IdIsBlake3OfTheKeyAndTheSuffixAsB3sumComputesIt) {
  ZVT::test::TempFolder folder;
  const std::string utf8 = "Grüße aus Zürich — 東京 ✓ ";
  // BLAKE3 works in blocks of 64 bytes and chunks of 1024. Keys of exactly these sizes make the
  // 16-byte suffix start a new block or chunk, for inputs of 80 and 1040 bytes. The other keys
  // cover a single byte, a byte that is not valid UTF-8, and an embedded NUL that needs the
  // explicit length of 10.
  const std::vector<std::string> keys = {
      "a",
      "\xff",
      repeatTo("https://example.invalid/asset?id=", 64),
      repeatTo(utf8, 64),
      repeatTo("0123456789abcdef", 1024),
      repeatTo(utf8, 1024),
      std::string("nul\0inside", 10),
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key.size());
    const StorageKey k(key, StorageCategory::HTTP);
    const std::string expected = b3sumId(folder, key);
    // Ends the test when the tool gave no digest, so that a missing b3sum is not reported as a
    // wrong id.
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(k.toHex(), expected);
    // The constructor taking a pointer and a length must give the same id as the one taking a
    // string, also for the key with the NUL inside.
    EXPECT_EQ(StorageKey(key.data(), key.size(), StorageCategory::HTTP), k);
  }
}

// The two keys compare equal although one reports HTTP and the other Invalid, because equality
// looks at the id alone. Code that must tell them apart has to ask for the category as well.
TEST(StorageKey, EmptyKeyHasTheZeroIdAndEqualsTheInvalidKey) {
  const StorageKey empty("", 0, StorageCategory::HTTP);
  EXPECT_EQ(empty.toHex(), std::string(32, '0'));
  EXPECT_EQ(empty.getCategory(), StorageCategory::HTTP);
  EXPECT_EQ(empty, StorageKey::invalid());
  EXPECT_EQ(StorageKey::invalid().getCategory(), StorageCategory::Invalid);
  EXPECT_EQ(StorageKey().toHex(), std::string(32, '0'));
}

// The category takes no part in the hash or in the comparison. The same text under two categories
// is therefore one key to a set or a map.
TEST(StorageKey, OnlyTheIdMakesEquality) {
  EXPECT_EQ(StorageKey("same", StorageCategory::HTTP),
            StorageKey("same", StorageCategory::BexarData));
  EXPECT_FALSE(StorageKey("one", StorageCategory::HTTP) ==
               StorageKey("two", StorageCategory::HTTP));
}

TEST(StorageKey, CategoryIsClampedOnTheWayOut) {
  const uint8_t id[16] = {9};
  struct Case {
    uint32_t given;
    uint32_t constructed;  // StorageKey(text, given).getCategory()
    uint32_t readBack;     // fromId / fromHex with the given category
  };
  // 45 is the last valid category and 46 the first number past it. From there on the result is 0,
  // which is Invalid, and not the nearest valid number. Every way of making a key is held to the
  // same limit.
  const Case cases[] = {{0, 0, 0},  {1, 1, 1},  {10, 10, 10},      {45, 45, 45},
                        {46, 0, 0}, {50, 0, 0}, {UINT32_MAX, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(value(StorageKey("k", cat(c.given)).getCategory()), c.constructed);
    EXPECT_EQ(value(StorageKey("", 0, cat(c.given)).getCategory()), c.constructed);
    EXPECT_EQ(value(StorageKey::fromId(id, 16, cat(c.given)).getCategory()), c.readBack);
    EXPECT_EQ(value(StorageKey::fromHex(std::string(32, 'a'), cat(c.given)).getCategory()),
              c.readBack);
    EXPECT_EQ(value(toValidStorageCategory(c.given)), c.constructed);
  }
}

TEST(StorageKey, HexRoundTrips) {
  for (int i = 0; i < 300; ++i) {
    const StorageKey k("key number " + std::to_string(i), StorageCategory::LocalAvatar);
    const std::string hex = k.toHex();
    ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    const StorageKey back = StorageKey::fromHex(hex, StorageCategory::LocalAvatar);
    EXPECT_EQ(back, k);
    EXPECT_EQ(back.getCategory(), StorageCategory::LocalAvatar);
    EXPECT_EQ(std::memcmp(back.id(), k.id(), 16), 0);
    std::string upper = hex;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Reading accepts upper-case digits although toHex writes lower case. The category differs
    // from that of k on purpose of the comparison, which ignores it.
    EXPECT_EQ(StorageKey::fromHex(upper, StorageCategory::HTTP), k);
    EXPECT_EQ(StorageKey::fromId(k.id(), 16, StorageCategory::HTTP), k);
  }
}

TEST(StorageKey, FromHexAndFromIdRefuseOtherLengths) {
  const std::string good = "00112233445566778899aabbccddeeff";
  // 31 and 33 sit on either side of the one accepted length, and 64 is two full ids in a row. A
  // refused text also loses the requested HTTP category, unlike an empty key, which keeps it.
  for (const size_t length : {size_t{0}, size_t{2}, size_t{31}, size_t{33}, size_t{64}}) {
    SCOPED_TRACE(length);
    const std::string text = repeatTo(good, length);
    const StorageKey k = StorageKey::fromHex(text, StorageCategory::HTTP);
    EXPECT_EQ(k, StorageKey::invalid());
    EXPECT_EQ(k.getCategory(), StorageCategory::Invalid);
  }
  // The array has 17 bytes so that the longest length tried below stays inside it.
  const uint8_t id[17] = {1, 2, 3};
  for (const size_t length : {size_t{0}, size_t{15}, size_t{17}}) {
    const StorageKey k = StorageKey::fromId(id, length, StorageCategory::HTTP);
    EXPECT_EQ(k, StorageKey::invalid());
    EXPECT_EQ(k.getCategory(), StorageCategory::Invalid);
  }
}

// Each two characters make one byte, and a pair with a bad digit becomes 00 while its neighbours
// are read as usual. In "0z" the good first digit is dropped too, and "-f" is not taken as a
// negative number. Only a wrong length makes the whole text invalid.
TEST(StorageKey, FromHexLeavesAnUnreadablePairZero) {
  struct Case {
    std::string text;
    std::string hex;
  };
  const Case cases[] = {
      {"zz112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff"},
      {"0z112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff"},
      {"00112233445566778899aabbccddee-f", "00112233445566778899aabbccddee00"},
      {"00112233  5566778899aabbccddeeff", "00112233005566778899aabbccddeeff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StorageKey::fromHex(c.text, StorageCategory::HTTP).toHex(), c.hex);
  }
}

// Builds a key from raw id bytes, zero except where given, which hashing a text could not do on
// demand. Each index must lie between 0 and 15, as nothing checks it.
StorageKey keyWithBytes(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  uint8_t id[16] = {};
  for (const auto& [index, byte] : bytes) id[index] = byte;
  return StorageKey::fromId(id, 16, StorageCategory::HTTP);
}

// Ordering is by the two little-endian words, not by the bytes.
TEST(StorageKey, OrderingIsByLittleEndianWords) {
  struct Case {
    const char* what;
    StorageKey smaller, larger;
  };
  // In a little-endian word the last byte weighs most. With byte 8 at 0xff the second word is 255,
  // while byte 15 at 1 makes it 2 to the power of 56, so the latter is larger although a bytewise
  // comparison would say the opposite.
  const Case cases[] = {
      {"byte 8 alone: the second word", keyWithBytes({}), keyWithBytes({{8, 1}})},
      {"byte 15 outweighs byte 8", keyWithBytes({{8, 0xff}}), keyWithBytes({{15, 1}})},
      {"byte 7 outweighs byte 0", keyWithBytes({{0, 0xff}}), keyWithBytes({{7, 1}})},
      {"the first word outweighs the second", keyWithBytes({{15, 0xff}}), keyWithBytes({{0, 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.smaller < c.larger);
    EXPECT_FALSE(c.larger < c.smaller);
    // A key must not be smaller than itself, as ordered containers and sorting rely on a strict
    // order.
    EXPECT_FALSE(c.smaller < c.smaller);
  }
  const StorageKey a = keyWithBytes({{8, 1}});
  EXPECT_EQ(a.firstWord(), keyWithBytes({}).firstWord());
  EXPECT_EQ(a.secondWord(), 1u);
  EXPECT_EQ(keyWithBytes({{7, 1}}).firstWord(), uint64_t{1} << 56);
}

TEST(StorageKey, HashIsTheFirstEightBytesLittleEndian) {
  for (const char* text : {"a", "b", "hash me", ""}) {
    const StorageKey k(text, StorageCategory::HTTP);
    uint64_t expected = 0;
    // Going from byte 7 down to byte 0 leaves byte 0 in the lowest eight bits. Shifting gives the
    // same number on a machine of either byte order, which copying the bytes into an integer would
    // not.
    for (int i = 7; i >= 0; --i) expected = (expected << 8) | k.id()[i];
    EXPECT_EQ(StorageKeyHash()(k), expected) << text;
    EXPECT_EQ(k.firstWord(), expected);
  }
  // Both entries have the same id and so the same hash, and the set keeps one of them.
  StorageKeySet set = {StorageKey("x", StorageCategory::HTTP),
                       StorageKey("x", StorageCategory::BexarData)};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.max_load_factor(), 1.0f);
}

TEST(StorageCategory, NamesAndPriorities) {
  struct Row {
    const char* name;
    uint32_t priority;  // 1 for the two that are no real category
  };
  // A row's position is its category number, so rows cannot be reordered or inserted freely: HTTP
  // has to stay at 10 and LocalRuntimeContentStorage at 24. The final row, 46, is the first number
  // past the valid ones.
  const Row table[] = {
      {"Invalid", 1},
      {"ZvtStorageInternalOpenCount", 3},
      {"ZvtStorageInternalLow", 1},
      {"ZvtStorageInternalMedium", 2},
      {"ZvtStorageInternalHigh", 3},
      {"ZvtStorageInternalPermanent", 4},
      {"ZvtStorageInternalSelfTest", 1},
      {"ZvtStorageInternalStressTest", 1},
      {"ZvtStorageInternalFree1", 1},
      {"ZvtStorageInternalFree2", 1},
      {"HTTP", 1},
      {"AssetDeliveryResponse", 1},
      {"LocalAvatar", 3},
      {"SessionTracking", 3},
      {"BexarMetadata", 4},
      {"BexarThumbnail", 4},
      {"BexarData", 4},
      {"GLES3Shaders", 3},
      {"CrashMetrics", 1},
      {"SerializedInstanceData", 4},
      {"ScreenshotCaptures", 4},
      {"ExperienceStringMaps", 3},
      {"JoinSharedStringCache", 3},
      {"BexarFeedVideos", 3},
      {"LocalRuntimeContentStorage", 5},
      {"ServerRuntimeContentCache", 1},
      {"UpdateController", 1},
      {"TelemetryReliabilityCounters", 3},
      {"LayeredClothingFileMesh", 1},
      {"OTAAssetsManifests", 3},
      {"AssistantHistory", 4},
      {"PreloadedCache", 3},
      {"VantryEditModeRuntimeContentStorage", 5},
      {"ExperiencesClientStorage", 1},
      {"ZorvatClientStorage", 2},
      {"TorvikSessionHistory", 3},
      {"VantryUserSettings", 4},
      {"AudioStorage", 2},
      {"UserGameSettings", 2},
      {"PlayerDataRecord", 4},
      {"PlayerDataDelta", 4},
      {"OfflineManifest", 4},
      {"OfflinePlace", 4},
      {"OfflineAsset", 4},
      {"TelemetryOutbox", 4},
      {"Scene3DSnapshotCaptures", 4},
      {"Unknown", 1},
  };
  static_assert(std::size(table) == 47);
  for (uint32_t v = 0; v < std::size(table); ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(getStorageCategoryName(cat(v)), table[v].name);
    EXPECT_EQ(value(getStoragePriority(cat(v))), table[v].priority);
    // Priorities 4 and 5 are the permanent and the session-scoped one. The categories that have
    // them are kept in file stores of their own.
    const bool fileStore = table[v].priority >= 4;
    EXPECT_EQ(isPermanentOrSessionScoped(cat(v)), fileStore);
  }
  for (const uint32_t v : {47u, 100u, UINT32_MAX}) {
    EXPECT_EQ(getStorageCategoryName(cat(v)), "Unknown");
    EXPECT_EQ(getStoragePriority(cat(v)), StoragePriority::Low);
  }
}

TEST(StorageCategory, TimeToLiveFromItsFlagsOnly) {
  // The flags are global to the process, so their values are saved here and restored at the end
  // for the tests that follow.
  const int32_t savedAsset = DFInt::SQLiteCacheAssetDeliveryResponseTTLSeconds.value;
  const int32_t savedPreloaded = DFInt::SQLiteCachePreloadedCacheTTLSeconds.value;
  for (uint32_t v = 0; v <= 47; ++v) {
    // 11 is AssetDeliveryResponse with one hour and 31 is PreloadedCache with six days, 6 times
    // 86400 seconds. The remaining categories, and 47 beyond the table, have 0.
    const int32_t expected = v == 11 ? 3600 : v == 31 ? 518400 : 0;
    EXPECT_EQ(getStorageCategoryTtlSeconds(cat(v)), expected) << v;
  }
  DFInt::SQLiteCacheAssetDeliveryResponseTTLSeconds.value = 7;
  DFInt::SQLiteCachePreloadedCacheTTLSeconds.value = 9;
  EXPECT_EQ(getStorageCategoryTtlSeconds(StorageCategory::AssetDeliveryResponse), 7);
  EXPECT_EQ(getStorageCategoryTtlSeconds(StorageCategory::PreloadedCache), 9);
  EXPECT_EQ(getStorageCategoryTtlSeconds(StorageCategory::HTTP), 0);
  // This is reached even when a check above fails, since EXPECT macros do not leave the test. An
  // ASSERT in between could leave the changed values behind.
  DFInt::SQLiteCacheAssetDeliveryResponseTTLSeconds.value = savedAsset;
  DFInt::SQLiteCachePreloadedCacheTTLSeconds.value = savedPreloaded;
}

TEST(StorageCategory, SafeIntConversionWarnsAboveTheLastCategory) {
  FLog::testing::ScopedChannel channel(DFLog::ZvtStorage, 6, 6);
  struct Case {
    uint32_t given;
    uint32_t expected;
    bool warns;
  };
  // 0 and 46 both come back as 0, and the warning alone tells a genuine 0 from a refused number.
  const Case cases[] = {{0, 0, false}, {1, 1, false},   {45, 45, false},
                        {46, 0, true}, {1000, 0, true}, {UINT32_MAX, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // A new capture for each case keeps the warnings of earlier rows out of the counts.
    FLog::testing::LogCapture log;
    EXPECT_EQ(value(safeIntToStorageCategory(c.given)), c.expected);
    const std::string line = "[DFLog::ZvtStorage] safeIntToStorageCategory, invalid category: " +
                             std::to_string(c.given);
    EXPECT_EQ(log.count(line), c.warns ? 1u : 0u);
    // Searching for the function name alone also finds a warning with different wording, which the
    // exact line above would miss.
    EXPECT_EQ(log.count("safeIntToStorageCategory"), c.warns ? 1u : 0u);
  }
}

TEST(StorageCategory, PolicyNames) {
  // The position in the list is the policy's number, so 9 is the first one without a name.
  const char* const names[] = {"RR", "WRR", "LRU", "LFU", "Score", "MRU", "WTLFU", "ARC", "SIEVE"};
  for (uint32_t i = 0; i < std::size(names); ++i) EXPECT_EQ(getCachePolicyName(i), names[i]);
  for (const uint32_t i : {9u, 10u, UINT32_MAX}) EXPECT_EQ(getCachePolicyName(i), "Unknown");
}

}  // namespace
}  // namespace ZVT::ZvtStorage
