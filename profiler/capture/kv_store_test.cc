/*
 * Checks a key/value store that lives inside a chunk's payload, from its exact bytes to its
 * behaviour on damaged input. A test creates a chunk, calls InitializeChunk to lay down the top
 * table and parameters, then adds records with SetValue and reads them back through FindSlot and
 * the Get methods. Read-only behaviour is tested by copying the writer's payload, together with
 * the chunk's kindData, into a second store. The damage tests change words of such a copy first,
 * using the intact writer to find the positions to overwrite, and expect reads to be refused
 * instead of leaving the payload.
 */
#include "profiler/capture/kv_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "profiler/capture/container_context.h"
#include "profiler/capture/container_format.h"
#include "profiler/capture/kv_store_test_util.h"

namespace QDMX {
namespace {

using test::LoadedStore;
using test::WritableStore;

// The offset is in bytes and is not checked, so the caller must leave four bytes after it. Copying
// with memcpy avoids an unaligned or wrongly typed read of the byte buffer.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t w;
  std::memcpy(&w, bytes.data() + offset, 4);
  return w;
}

TEST(KVStoreHash, IsFnv1aOverWholeWords) {
  // Also proves that a one-word hash can be computed at compile time. The same value appears in
  // the table below, which ties HashKeyWord and HashKeyWords to one result.
  static_assert(HashKeyWord(7) == 0x020C5866u);
  const struct {
    std::vector<uint32_t> key;
    uint32_t hash;
  } cases[] = {
      {{}, 0x811C9DC5u},
      {{7}, 0x020C5866u},
      {{0x7F00002A}, 0xF60C9F3Du},
      // Two words: the second is folded into the first's hash, not its bytes.
      {{7, 3}, (0x020C5866u ^ 3u) * 16777619u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HashKeyWords(c.key.data(), static_cast<uint32_t>(c.key.size())), c.hash);
}

// The default layout, byte for byte: the 1024-byte top table at 0, the
// parameters at 1024, then for key (7) the second-level table at 1032 (top
// entry 102) and the record block at 2056 (entry 88).
TEST(KVStore, WorkedLayoutWithDefaultParameters) {
  WritableStore s;
  ASSERT_TRUE(s.store->InitializeChunk(nullptr));
  // 1032 is 256 top entries of 4 bytes plus 8 parameter bytes. The entries are zero because no
  // second-level table exists yet.
  std::vector<uint8_t> expected(1032, 0);
  // The two bit counts take one byte each, followed by little-endian 16-bit words: 0x0020 is 32
  // words per record block and 0x0010 is 16 words per array block.
  const uint8_t params[8] = {0x08, 0x08, 0x20, 0x00, 0x10, 0x00, 0x00, 0x00};
  std::memcpy(expected.data() + 1024, params, 8);
  EXPECT_EQ(s.Payload(), expected);
  // The low half of kindData holds the byte offset of the parameters. A reader needs it to find
  // them, which is why copies of the payload must carry kindData along.
  EXPECT_EQ(static_cast<uint32_t>(s.chunk->header->kindData), 1024u);

  const uint32_t key = 7, value = 3;
  // The indices are successive bit groups of the hash, lowest first. For key 7 the hash is
  // 0x020C5866: its low 8 bits, 0x66, give top index 102, and the next 8 bits, 0x58, give second
  // index 88.
  const KVSlot slot = s.store->FindSlot(&key, 1, nullptr);
  EXPECT_EQ(slot.kind, KVSlot::kNoSecondTable);
  EXPECT_EQ(slot.topIndex, 102u);
  EXPECT_EQ(slot.secondIndex, 88u);
  uint32_t count = 0;
  ASSERT_TRUE(s.store->SetValue(&key, 1, nullptr, &value, 1, KVStore::kAdd, &count));
  EXPECT_EQ(count, 1u);

  // The first insert appends a 1024-byte second-level table at 1032 and a 32-word block of 128
  // bytes at 2056. Table entries are byte offsets into the payload, and zero means nothing is
  // there.
  expected.resize(2056 + 128, 0);
  const auto put = [&](size_t at, uint32_t w) { std::memcpy(expected.data() + at, &w, 4); };
  put(102 * 4, 1032);
  put(1032 + 88 * 4, 2056);
  // Bit 31 tells the words of a record apart: clear on key words, set on value words. Key 7 is
  // therefore stored as it is and value 3 as 0x80000003, while GetValue below returns 3 with the
  // tag removed.
  put(2056, 0x00000007);
  put(2060, 0x80000003);
  EXPECT_EQ(s.Payload(), expected);

  uint32_t out[8] = {}, words = 0, n = 0;
  ASSERT_TRUE(s.store->GetValue(&key, 1, nullptr, out, &words, &n));
  EXPECT_EQ(out[0], 3u);
  EXPECT_EQ(words, 1u);
  EXPECT_EQ(n, 1u);
}

TEST(KVStore, InitializeChunkRefusesBadParameters) {
  // Sizes are in 4-byte words, so 12 second-level bits give a table of exactly 16384 bytes, which
  // fits, while 13 bits or 4097 words do not. At the low end a record block needs a key word, a
  // value word and its link, and an array block needs a value word beside its three bookkeeping
  // words.
  const struct {
    KVStoreParams params;
    bool accepted;
  } cases[] = {
      {{8, 8, 32, 16, 0}, true},
      {{30, 0, 32, 16, 0}, false},
      {{0, 30, 32, 16, 0}, false},
      {{20, 13, 32, 16, 0}, false},  // 33 bits
      {{8, 8, 2, 16, 0}, false},
      {{8, 8, 32, 3, 0}, false},
      {{0, 0, 3, 4, 0}, true},
      // Structures appended later must fit a 16 KiB page to be written in place.
      {{8, 13, 32, 16, 0}, false},
      {{8, 8, 4097, 16, 0}, false},
      {{8, 8, 32, 4097, 0}, false},
      {{8, 12, 4096, 4096, 0}, true},
  };
  for (const auto& c : cases) {
    WritableStore s;
    EXPECT_EQ(s.store->InitializeChunk(&c.params), c.accepted)
        << int{c.params.topBits} << "/" << int{c.params.secondBits} << "/" << c.params.blockWords
        << "/" << c.params.arrayWords;
  }
}

TEST(KVStore, SetValueLimits) {
  const uint32_t words[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Two limits apply together. Key and value words must fit a record block without its last word,
  // the link: 8 + 7 fits the 15 words of a 16-word block, 8 + 8 does not. The value must also fit
  // an array block without its last three words, even though a first value is stored inline.
  const struct {
    KVStoreParams params;
    uint32_t keyCount, valueCount;
    bool accepted;
  } cases[] = {
      {{8, 8, 32, 16, 0}, 8, 8, true},   // 16 <= 31
      {{8, 8, 32, 16, 0}, 1, 9, false},  // more than 8 value words
      {{8, 8, 32, 16, 0}, 9, 1, false}, {{8, 8, 32, 16, 0}, 0, 1, false},
      {{8, 8, 16, 16, 0}, 8, 8, false},                                   // 16 > 15
      {{8, 8, 16, 16, 0}, 8, 7, true},  {{8, 8, 32, 8, 0}, 1, 6, false},  // 6 > arrayWords - 3
      {{8, 8, 32, 8, 0}, 1, 5, true},
  };
  for (const auto& c : cases) {
    WritableStore s;
    ASSERT_TRUE(s.store->InitializeChunk(&c.params));
    // Starting from 99 shows that SetValue writes the count on refusal too, as 0, instead of
    // leaving it untouched.
    uint32_t count = 99;
    EXPECT_EQ(
        s.store->SetValue(words, c.keyCount, nullptr, words, c.valueCount, KVStore::kAdd, &count),
        c.accepted)
        << c.keyCount << "+" << c.valueCount;
    EXPECT_EQ(count, c.accepted ? 1u : 0u);
  }
}

TEST(KVStore, KeyAndValueTagBits) {
  WritableStore s;
  ASSERT_TRUE(s.store->InitializeChunk(nullptr));
  uint32_t out[8], words, n;
  // Bit 31 of a key word is dropped when stored: the word as given is not found.
  const uint32_t tagged = 0x80000001u, plain = 1, value = (1u << 30) + 5;
  ASSERT_TRUE(s.store->SetValue(&tagged, 1, nullptr, &value, 1, KVStore::kAdd, nullptr));
  EXPECT_FALSE(s.store->GetValue(&tagged, 1, nullptr, out, &words, &n));
  // Found as the stored word in the bucket of the word as given.
  const uint32_t hash = HashKeyWord(tagged);
  // A hash passed by the caller selects the bucket, while the key words are still compared one by
  // one. That is how the plain word 1 finds a record filed under the hash of 0x80000001.
  ASSERT_TRUE(s.store->GetValue(&plain, 1, &hash, out, &words, &n));
  EXPECT_EQ(out[0], 5u);  // bit 30 is not a value bit
  // A key whose first word is 0 would read as the end of its block.
  const uint32_t zero[2] = {0x80000000u, 4};
  EXPECT_FALSE(s.store->SetValue(zero, 2, nullptr, &value, 1, KVStore::kAdd, nullptr));
  // The key here is the single word 4, which is valid, so these two calls are refused for the null
  // value pointer and for mode 3, not for the key.
  EXPECT_FALSE(s.store->SetValue(zero + 1, 1, nullptr, nullptr, 1, KVStore::kAdd, nullptr));
  EXPECT_FALSE(s.store->SetValue(zero + 1, 1, nullptr, &value, 1, 3, nullptr));
}

TEST(KVStore, Modes) {
  WritableStore s;
  ASSERT_TRUE(s.store->InitializeChunk(nullptr));
  const uint32_t key[2] = {11, 12};
  const uint32_t a[2] = {1, 2}, b[2] = {3, 4}, c[2] = {5, 6};
  uint32_t count = 0, out[8], words, n;
  ASSERT_TRUE(s.store->SetValue(key, 2, nullptr, a, 2, KVStore::kInsertOnly, &count));
  EXPECT_FALSE(s.store->SetValue(key, 2, nullptr, b, 2, KVStore::kInsertOnly, &count));
  // Replacing needs the same value width as the stored record: one word cannot take the place of
  // two.
  EXPECT_FALSE(s.store->SetValue(key, 2, nullptr, b, 1, KVStore::kReplace, &count));  // width

  std::vector<uint32_t> seenOld;
  // The callback receives the new words as the caller passed them, but the old words with bit 31
  // still set. This is why seenOld is compared with 0x80000001 and 0x80000002 and not with 1 and
  // 2.
  const KVSetCallback remember = [&](const uint32_t* nv, const uint32_t* old, uint32_t k) {
    EXPECT_EQ(nv[0], b[0]);
    EXPECT_EQ(k, 2u);
    seenOld.assign(old, old + k);
  };
  ASSERT_TRUE(s.store->SetValue(key, 2, nullptr, b, 2, KVStore::kReplace, &count, remember));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(seenOld, (std::vector<uint32_t>{0x80000001u, 0x80000002u}));
  ASSERT_TRUE(s.store->GetValueAt(key, 2, nullptr, KVStore::kNewest, out, &words, &n));
  EXPECT_EQ(out[0], 3u);
  EXPECT_EQ(out[1], 4u);

  // Adding to an inline value makes a list of two, oldest first; a list
  // cannot be replaced.
  ASSERT_TRUE(s.store->SetValue(key, 2, nullptr, c, 2, KVStore::kAdd, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(s.store->SetValue(key, 2, nullptr, a, 2, KVStore::kReplace, &count));
  uint32_t valueCount = 0;
  // The result is one flat run of untagged words, value after value, so value i starts at word i *
  // words.
  const uint32_t* all = s.store->GetAllValues(key, 2, nullptr, &words, &valueCount);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(all, all + 4), (std::vector<uint32_t>{3, 4, 5, 6}));
  EXPECT_EQ(words, 2u);
  EXPECT_EQ(valueCount, 2u);
  // An inline value of more than half the head's room cannot become a list.
  const KVStoreParams narrow{8, 8, 32, 16, 0};
  WritableStore t;
  ASSERT_TRUE(t.store->InitializeChunk(&narrow));
  const uint32_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  // A 16-word array block has 13 words for values while it is the head. One value of 7 words fits,
  // so this call succeeds, but the list made by the next call would need 14.
  ASSERT_TRUE(t.store->SetValue(key, 1, nullptr, seven, 7, KVStore::kAdd, &count));
  EXPECT_FALSE(t.store->SetValue(key, 1, nullptr, seven, 7, KVStore::kAdd, &count));
}

// arrayWords 16, one-word values: the 14th value moves the count into a new
// head and goes into the old head's freed word 13, the 15th into its word 14,
// the 16th starts the new head at word 0.
TEST(KVStore, ValueListMovesIntoNewHead) {
  // The head of a list keeps its count in word 13, the offset of the oldest block in word 14 and
  // the link to the block before it in word 15. Once a newer head takes over the count and the
  // oldest offset, words 13 and 14 of the old block are free for values.
  WritableStore s;
  ASSERT_TRUE(s.store->InitializeChunk(nullptr));
  const uint32_t key = 42;
  uint32_t count = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t v = 100 + i;
    ASSERT_TRUE(s.store->SetValue(&key, 1, nullptr, &v, 1, KVStore::kAdd, &count));
    EXPECT_EQ(count, i + 1);
    if (i == 13 || i == 14 || i == 15) {
      // The record's array reference names the newest block.
      const KVSlot slot = s.store->FindSlot(&key, 1, nullptr);
      ASSERT_EQ(slot.kind, KVSlot::kFound);
      // The mask removes tag bits 31 and 30 and leaves the byte offset of the head block.
      const uint32_t headOffset = slot.block[slot.wordIndex] & 0x3FFFFFFFu;
      const std::vector<uint8_t> p = s.Payload();
      // With two blocks in the list, the block linked from the head is also the oldest one, so
      // words 14 and 15 of the head must agree.
      const uint32_t older = Word(p, headOffset + 15 * 4);
      EXPECT_EQ(Word(p, headOffset + 13 * 4), i + 1) << "count word of the head";
      EXPECT_EQ(Word(p, headOffset + 14 * 4), older) << "the oldest block";
      EXPECT_EQ(Word(p, older + (i == 13 ? 13 : 14) * 4),
                i == 15 ? 0x80000000u + 114 : 0x80000000u + 100 + i);
      // The head exists from the 14th value on but holds no value until the 16th, 115. Code that
      // looks for the newest value must therefore be ready to go to the previous block.
      EXPECT_EQ(Word(p, headOffset), i == 15 ? 0x80000000u + 115 : 0u);
    }
  }
  uint32_t out[8], words, n;
  // The indices cover the first word of the old block, its two reused words 13 and 14, and the
  // first word of the new head.
  for (const uint32_t index : {0u, 13u, 14u, 15u}) {
    ASSERT_TRUE(s.store->GetValueAt(&key, 1, nullptr, index, out, &words, &n)) << index;
    EXPECT_EQ(out[0], 100 + index);
    EXPECT_EQ(n, 16u);
  }
  ASSERT_TRUE(s.store->GetValueAt(&key, 1, nullptr, KVStore::kNewest, out, &words, &n));
  EXPECT_EQ(out[0], 115u);
  // An index equal to the count is refused, yet the count is still reported.
  EXPECT_FALSE(s.store->GetValueAt(&key, 1, nullptr, 16, out, &words, &n));
  EXPECT_EQ(n, 16u);
}

// Lists of every shape read back in insertion order by index, whole and by
// count, for a range of block and value widths.
TEST(KVStore, ValueListsReadBackInOrder) {
  // In each shape arrayWords - 3 leaves room for at least two values, without which the second add
  // would be refused. Shapes 5/1 and 19/8 have room for exactly two; others, such as 16/6, leave
  // words over that no whole value fills.
  const struct {
    uint16_t arrayWords;
    uint32_t n;
  } shapes[] = {{16, 1}, {16, 2}, {16, 3}, {16, 6}, {5, 1}, {9, 3}, {64, 8}, {19, 8}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.arrayWords << "/" << shape.n);
    const KVStoreParams params{4, 2, 32, shape.arrayWords, 0};
    WritableStore s;
    ASSERT_TRUE(s.store->InitializeChunk(&params));
    const uint32_t keys[3][2] = {{1, 9}, {2, 9}, {3, 9}};
    constexpr uint32_t kValues = 61;
    // Adding to the three keys in turn interleaves their array blocks in the payload, so reading a
    // list back depends on following its links and not on its blocks being adjacent.
    for (uint32_t i = 0; i < kValues; ++i)
      for (uint32_t k = 0; k < 3; ++k) {
        uint32_t v[8];
        // Key, insertion index and word position get separate bit ranges, so a misplaced word
        // shows where it came from. Word 1 of value 5 for key 2 is 0x200051.
        for (uint32_t w = 0; w < shape.n; ++w) v[w] = k << 20 | i << 4 | w;
        uint32_t count = 0;
        ASSERT_TRUE(s.store->SetValue(keys[k], 2, nullptr, v, shape.n, KVStore::kAdd, &count));
        ASSERT_EQ(count, i + 1);
      }
    for (uint32_t k = 0; k < 3; ++k) {
      uint32_t words = 0, count = 0;
      const uint32_t* all = s.store->GetAllValues(keys[k], 2, nullptr, &words, &count);
      ASSERT_NE(all, nullptr);
      ASSERT_EQ(count, kValues);
      ASSERT_EQ(words, shape.n);
      ASSERT_TRUE(s.store->GetValueCount(keys[k], 2, nullptr, &count));
      EXPECT_EQ(count, kValues);
      for (uint32_t i = 0; i < kValues; ++i) {
        uint32_t out[8];
        ASSERT_TRUE(s.store->GetValueAt(keys[k], 2, nullptr, i, out, &words, &count));
        for (uint32_t w = 0; w < shape.n; ++w) {
          ASSERT_EQ(out[w], k << 20 | i << 4 | w) << "index " << i;
          ASSERT_EQ(all[i * shape.n + w], k << 20 | i << 4 | w) << "index " << i;
        }
      }
    }
  }
}

TEST(KVStore, WithoutSecondLevelTablesTheTopEntryIsTheBucket) {
  // A one-word record takes 2 words, so a block holds three of them. With 200 keys in 16 buckets
  // some bucket has at least 13 keys and therefore needs five or more linked blocks.
  const KVStoreParams params{4, 0, 8, 16, 0};
  WritableStore s;
  ASSERT_TRUE(s.store->InitializeChunk(&params));
  // Many keys into 16 buckets of 7-word record areas: chains of blocks.
  for (uint32_t k = 1; k <= 200; ++k)
    ASSERT_TRUE(s.store->SetValue(&k, 1, nullptr, &k, 1, KVStore::kAdd, nullptr));
  for (uint32_t k = 1; k <= 200; ++k) {
    uint32_t out[8], words, n;
    ASSERT_TRUE(s.store->GetValue(&k, 1, nullptr, out, &words, &n));
    EXPECT_EQ(out[0], k);
  }
  const uint32_t k = 1;
  const KVSlot slot = s.store->FindSlot(&k, 1, nullptr);
  EXPECT_EQ(slot.bucketEntry, slot.topEntry);
  EXPECT_EQ(slot.secondTableOffset, 0u);
}

TEST(KVStore, StructuresNeverCrossA16KiBBoundary) {
  const KVStoreParams params{6, 10, 100, 40, 0};  // 4 KiB tables, 400- and 160-byte blocks
  WritableStore s;
  ASSERT_TRUE(s.store->InitializeChunk(&params));
  std::mt19937 rng(5);
  for (uint32_t i = 0; i < 3000; ++i) {
    // Clearing bit 31 keeps the key equal to its stored form. Bit 8 is set and the low four bits
    // are clear, so the key is never zero and never 5, the key of the long list.
    const uint32_t k = (rng() & 0x7FFFFFF0u) | 0x100u, v = i;
    ASSERT_TRUE(s.store->SetValue(&k, 1, nullptr, &v, 1, KVStore::kAdd, nullptr));
    const uint32_t list = 5;
    ASSERT_TRUE(s.store->SetValue(&list, 1, nullptr, &v, 1, KVStore::kAdd, nullptr));
  }
  const uint32_t list = 5;
  uint32_t count = 0;
  ASSERT_TRUE(s.store->GetValueCount(&list, 1, nullptr, &count));
  EXPECT_EQ(count, 3000u);
  // More than three pages of 16 KiB are in use, so the appended tables and blocks did have
  // boundaries to meet.
  EXPECT_GT(s.chunk->header->decodedSize, 3u * 16384);
}

// A writer's in-place change drops a cached encoded form of the chunk.
TEST(KVStore, WritingDropsTheCachedEncodedForm) {
  WritableStore s;
  ASSERT_TRUE(s.store->InitializeChunk(nullptr));
  const uint32_t key = 3, a = 1, b = 2;
  ASSERT_TRUE(s.store->SetValue(&key, 1, nullptr, &a, 1, KVStore::kAdd, nullptr));
  // An empty entry is enough to stand for a cached form. The replace that follows overwrites an
  // existing value, so the cache must be dropped even when no new record is added.
  s.chunk->encoded.emplace_back();
  ASSERT_TRUE(s.store->SetValue(&key, 1, nullptr, &b, 1, KVStore::kReplace, nullptr));
  EXPECT_TRUE(s.chunk->encoded.empty());
}

// A loaded chunk is read only: the store reads it and refuses to write.
TEST(KVStore, ReadsALoadedCopyAndRefusesToWriteIt) {
  WritableStore s;
  ASSERT_TRUE(s.store->InitializeChunk(nullptr));
  // Multiples of 5 get a single inline value and the others a list: key 9, for example, gets five
  // values.
  for (uint32_t k = 1; k <= 50; ++k)
    for (uint32_t i = 0; i < k % 5 + 1; ++i)
      ASSERT_TRUE(s.store->SetValue(&k, 1, nullptr, &i, 1, KVStore::kAdd, nullptr));
  for (const bool caching : {false, true}) {
    LoadedStore l(s.Payload(), s.chunk->header->kindData);
    l.container.SetTableCaching(caching);
    for (uint32_t k = 1; k <= 50; ++k) {
      uint32_t words = 0, count = 0;
      const uint32_t* all = l.store->GetAllValues(&k, 1, nullptr, &words, &count);
      ASSERT_NE(all, nullptr);
      ASSERT_EQ(count, k % 5 + 1);
      for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(all[i], i);
    }
    const uint32_t k = 1, v = 9;
    EXPECT_FALSE(l.store->SetValue(&k, 1, nullptr, &v, 1, KVStore::kReplace, nullptr));
    EXPECT_FALSE(l.store->SetValue(&v, 1, nullptr, &v, 1, KVStore::kAdd, nullptr));
  }
}

TEST(KVStore, AttachToAChunkWithAnotherIdRereadsItsParameters) {
  ContainerContext container;
  DataChunk* a = test::AddChunk(container, 7, true);
  DataChunk* b = test::AddChunk(container, 8, true);
  ASSERT_TRUE(a && b);
  // The second chunk has 16-entry tables instead of 256. A reader that kept the first chunk's
  // parameters would split the hash wrongly and look in the wrong bucket.
  const KVStoreParams other{4, 4, 16, 8, 0};
  KVStore writerA(&container, a), writerB(&container, b);
  ASSERT_TRUE(writerA.InitializeChunk(nullptr));
  ASSERT_TRUE(writerB.InitializeChunk(&other));
  const uint32_t key = 1, va = 10, vb = 20;
  ASSERT_TRUE(writerA.SetValue(&key, 1, nullptr, &va, 1, KVStore::kAdd, nullptr));
  ASSERT_TRUE(writerB.SetValue(&key, 1, nullptr, &vb, 1, KVStore::kAdd, nullptr));

  KVStore reader(&container, a);
  uint32_t out[8], words, n;
  ASSERT_TRUE(reader.GetValue(&key, 1, nullptr, out, &words, &n));
  EXPECT_EQ(out[0], 10u);
  EXPECT_FALSE(reader.Attach(b, 1));
  EXPECT_FALSE(reader.Attach(nullptr, 0));
  ASSERT_TRUE(reader.Attach(b, 0));
  ASSERT_TRUE(reader.GetValue(&key, 1, nullptr, out, &words, &n));
  EXPECT_EQ(out[0], 20u);
}

// ---- Damaged chunks: every index read from the payload is outside input ----

// The store that the damage is done to: key 1 inline, key 2 a list of 20,
// key 3 first of a bucket chain of several blocks whose last record is
// LastMate(); params topBits 2, secondBits 1, 12-word blocks, 8-word arrays.
const KVStoreParams kDamagedParams{2, 1, 12, 8, 0};

// Lists the next keys above the given one that share its bucket. The mask 7 covers the 2 + 1 hash
// bits of kDamagedParams and must change with them.
std::vector<uint32_t> BucketMates(uint32_t key, uint32_t count) {
  std::vector<uint32_t> mates;
  for (uint32_t k = key + 1; mates.size() < count; ++k)
    if ((HashKeyWord(k) & 7) == (HashKeyWord(key) & 7)) mates.push_back(k);
  return mates;
}
// Asking for nine mates gives the same first eight and one more. The eighth is thus the last key
// inserted, and the ninth was never stored but sends a search through the whole chain.
uint32_t LastMate() { return BucketMates(3, 8)[7]; }
uint32_t AbsentMate() { return BucketMates(3, 9)[8]; }

// The insertion order matters: key 3 goes in before its mates so that the chain grows behind it.
// Returns void because the ASSERT macros need it, so the caller must check for a fatal failure
// itself.
void FillDamagedStore(WritableStore& s) {
  ASSERT_TRUE(s.store->InitializeChunk(&kDamagedParams));
  const uint32_t one = 1, two = 2, three = 3;
  ASSERT_TRUE(s.store->SetValue(&one, 1, nullptr, &one, 1, KVStore::kAdd, nullptr));
  for (uint32_t i = 0; i < 20; ++i)
    ASSERT_TRUE(s.store->SetValue(&two, 1, nullptr, &i, 1, KVStore::kAdd, nullptr));
  ASSERT_TRUE(s.store->SetValue(&three, 1, nullptr, &three, 1, KVStore::kAdd, nullptr));
  for (const uint32_t k : BucketMates(3, 8))
    ASSERT_TRUE(s.store->SetValue(&k, 1, nullptr, &k, 1, KVStore::kAdd, nullptr));
}

// Word positions in the writer's payload.
uint32_t WordOf(WritableStore& s, const uint32_t* p) {
  // Turns a pointer into a word index from the start of the payload. The pointer must lie inside
  // this writer's payload, or the subtraction has no meaning.
  const uint8_t* base = s.container.GetRange(*s.chunk, 0, 4, nullptr);
  return static_cast<uint32_t>((reinterpret_cast<const uint8_t*>(p) - base) / 4);
}
uint32_t BlockWord(WritableStore& s, uint32_t key, uint32_t word) {
  return WordOf(s, s.store->FindSlot(&key, 1, nullptr).block) + word;
}
uint32_t RecordValueWord(WritableStore& s, uint32_t key) {
  // For a found key, wordIndex points at the first value word, just after the key. For key 2 that
  // word is the array reference.
  const KVSlot slot = s.store->FindSlot(&key, 1, nullptr);
  return WordOf(s, slot.block) + slot.wordIndex;
}
uint32_t ArrayHeadWord(WritableStore& s) {
  const uint32_t key = 2;
  const KVSlot slot = s.store->FindSlot(&key, 1, nullptr);
  return (slot.block[slot.wordIndex] & 0x3FFFFFFFu) / 4;
}

using Words = std::vector<uint32_t>;
// The damage function edits a copy of the payload and may also shorten it. It uses the store only
// to look up positions, which stay valid because the store itself is not changed.
struct DamagedCase {
  const char* name;
  void (*damage)(Words& w, WritableStore& s);
  uint32_t (*victim)();  // a key whose reads must now be refused
};
uint32_t Key1() { return 1; }
uint32_t Key2() { return 2; }

// With 2 top bits the payload starts with four top entries in words 0 to 3, then the parameters in
// words 4 and 5. Shortening to 3 words cuts the table, and to 5 words cuts the parameters in half.
// In an 8-word array head, words 5, 6 and 7 are the count, the oldest block and the link.
const DamagedCase kDamagedCases[] = {
    {"top entries past the end",
     [](Words& w, WritableStore&) { std::fill(w.begin(), w.begin() + 4, 0x7FFFFFF0u); }, Key1},
    {"top entries misaligned",
     [](Words& w, WritableStore&) {
       for (int i = 0; i < 4; ++i) w[i] |= 2;
     },
     Key1},
    {"second-level table across the end",
     [](Words& w, WritableStore&) {
       // The offset itself is aligned and inside the payload, but the two-entry table needs 8
       // bytes and just 4 remain. Checking the start alone would not catch it.
       std::fill(w.begin(), w.begin() + 4, static_cast<uint32_t>(w.size() * 4 - 4));
     },
     Key1},
    {"payload shorter than the top table", [](Words& w, WritableStore&) { w.resize(3); }, Key1},
    {"parameters cut off", [](Words& w, WritableStore&) { w.resize(5); }, Key1},
    {"parameters invalid", [](Words& w, WritableStore&) { w[4] = 0x00020102u; }, Key1},
    {"bucket entry past the end",
     [](Words& w, WritableStore& s) {
       const uint32_t key = 1;
       const KVSlot slot = s.store->FindSlot(&key, 1, nullptr);
       w[slot.secondTableOffset / 4 + slot.secondIndex] = 0xFFFFFFF8u;
     },
     Key1},
    {"record link past the end",
     [](Words& w, WritableStore& s) { w[BlockWord(s, 3, 11)] = 0x10000000u; }, LastMate},
    {"record link to its own block",
     [](Words& w, WritableStore& s) {
       // A present key is found before the last link is followed, so the absent key is the victim.
       // Its search must be refused instead of going round the same block for ever.
       const uint32_t at = BlockWord(s, LastMate(), 0);
       w[at + 11] = at * 4;
     },
     AbsentMate},
    {"record with nine value words",
     [](Words& w, WritableStore& s) {
       const uint32_t at = RecordValueWord(s, 1);
       std::fill(w.begin() + at, w.begin() + at + 9, 0x80000000u);
     },
     Key1},
    {"array head past the end",
     [](Words& w, WritableStore& s) { w[RecordValueWord(s, 2)] = 0xC0000000u | 0x3FFFFFF0u; },
     Key2},
    {"array head misaligned", [](Words& w, WritableStore& s) { w[RecordValueWord(s, 2)] |= 1; },
     Key2},
    {"array head zero", [](Words& w, WritableStore& s) { w[RecordValueWord(s, 2)] = 0xC0000000u; },
     Key2},
    {"array count huge", [](Words& w, WritableStore& s) { w[ArrayHeadWord(s) + 5] = 0xFFFFFFFFu; },
     Key2},
    {"array count 1", [](Words& w, WritableStore& s) { w[ArrayHeadWord(s) + 5] = 1; }, Key2},
    {"array count above its blocks",
     [](Words& w, WritableStore& s) { w[ArrayHeadWord(s) + 5] = 60; }, Key2},
    {"array oldest past the end",
     [](Words& w, WritableStore& s) { w[ArrayHeadWord(s) + 6] = 0x7FFFFFFCu; }, Key2},
    {"array link past the end",
     [](Words& w, WritableStore& s) { w[ArrayHeadWord(s) + 7] = 0x7FFFFFFCu; }, Key2},
    {"array link to its own block",
     [](Words& w, WritableStore& s) { w[ArrayHeadWord(s) + 7] = ArrayHeadWord(s) * 4; }, Key2},
    {"array values untagged",
     [](Words& w, WritableStore& s) {
       // By the rule that a full head passes its count on, the 20th value opens a fourth block but
       // is itself stored in the third. Clearing the block behind the head therefore removes the
       // newest value.
       const uint32_t older = w[ArrayHeadWord(s) + 7] / 4;
       std::fill(w.begin() + older, w.begin() + older + 7, 0u);
     },
     Key2},
};

// Some read of the key is refused: the slot is an error, or a value cannot
// be had.
bool Refused(KVStore& store, uint32_t key) {
  uint32_t out[8], words, n;
  return store.FindSlot(&key, 1, nullptr).kind == KVSlot::kError ||
         !store.GetValue(&key, 1, nullptr, out, &words, &n) ||
         !store.GetValueAt(&key, 1, nullptr, KVStore::kNewest, out, &words, &n) ||
         !store.GetAllValues(&key, 1, nullptr, &words, &n);
}

TEST(KVStoreDamaged, CraftedIndicesAreRefusedWithoutReadingOutside) {
  WritableStore s;
  FillDamagedStore(s);
  // A failed ASSERT in a helper returns from that helper alone. Without this check the test would
  // go on with a partly filled store.
  if (HasFatalFailure()) return;
  const std::vector<uint8_t> good = s.Payload();
  ASSERT_EQ(good.size() % 4, 0u);
  {
    // The same reads must succeed on an undamaged copy, so that a later refusal can be put down to
    // the damage.
    LoadedStore intact(good, s.chunk->header->kindData);
    for (const uint32_t key : {1u, 2u, 3u, LastMate()}) EXPECT_FALSE(Refused(*intact.store, key));
    const uint32_t absent = AbsentMate();
    EXPECT_EQ(intact.store->FindSlot(&absent, 1, nullptr).kind, KVSlot::kChainEnd);
  }
  for (const DamagedCase& c : kDamagedCases) {
    SCOPED_TRACE(c.name);
    Words words(good.size() / 4);
    std::memcpy(words.data(), good.data(), good.size());
    c.damage(words, s);
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    // kindData keeps its original value even when the payload was shortened, so the parameter
    // offset may now point at or past the end.
    LoadedStore l(bytes, s.chunk->header->kindData);
    // Every read of every key stays inside the payload.
    for (const uint32_t key : {1u, 2u, 3u, LastMate(), AbsentMate()}) {
      uint32_t out[8], wpv, n;
      l.store->GetValue(&key, 1, nullptr, out, &wpv, &n);
      for (const uint32_t index : {1u, 5u, 19u, KVStore::kNewest})
        l.store->GetValueAt(&key, 1, nullptr, index, out, &wpv, &n);
      l.store->GetAllValues(&key, 1, nullptr, &wpv, &n);
      // A count read from the payload never sizes more than the payload holds.
      EXPECT_LE(l.store->GetValueBuffer()->capacity() * 4, bytes.size());
      l.store->GetValueCount(&key, 1, nullptr, &n);
      l.store->ResetCache();
    }
    // Only the victim has to be refused. Other keys may still have intact records, and for them it
    // is enough that their reads stay inside the payload.
    EXPECT_TRUE(Refused(*l.store, c.victim()));
  }
}

// Random damage anywhere: every read stays inside the payload (the sanitizer
// build reports any read past it) and answers or refuses.
TEST(KVStoreDamaged, RandomlyDamagedPayloadsAreReadSafely) {
  const KVStoreParams params{3, 2, 8, 8, 0};
  WritableStore s;
  ASSERT_TRUE(s.store->InitializeChunk(&params));
  for (uint32_t k = 1; k <= 40; ++k)
    for (uint32_t i = 0; i <= k % 12; ++i)
      ASSERT_TRUE(s.store->SetValue(&k, 1, nullptr, &i, 1, KVStore::kAdd, nullptr));
  const std::vector<uint8_t> good = s.Payload();
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(77);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bytes = good;
    const int changes = 1 + rng() % 4;
    for (int c = 0; c < changes; ++c) {
      const size_t at = rng() % (bytes.size() / 4) * 4;
      uint32_t w;
      // Fully random words mostly fail the first range check. The second and third kinds get
      // further: aligned offsets within or up to 64 bytes past the end, plain or tagged as an
      // array reference. Zero looks like an empty entry or the end of a block.
      switch (rng() % 4) {
        case 0:
          w = rng();
          break;
        case 1:
          w = static_cast<uint32_t>(rng() % (bytes.size() + 64)) & ~3u;
          break;
        case 2:
          w = 0xC0000000u | (static_cast<uint32_t>(rng() % (bytes.size() + 64)) & ~3u);
          break;
        default:
          w = 0;
          break;
      }
      std::memcpy(bytes.data() + at, &w, 4);
    }
    // One round in eight on average also cuts the payload to a whole number of words, possibly to
    // none.
    if (rng() % 8 == 0) bytes.resize((rng() % bytes.size()) & ~size_t{3});
    LoadedStore l(bytes, s.chunk->header->kindData);
    // Key 41 was never stored, so searches for an absent key run over the damage as well.
    for (uint32_t k = 1; k <= 41; ++k) {
      uint32_t out[8], wpv, n;
      l.store->GetValueAt(&k, 1, nullptr, KVStore::kNewest, out, &wpv, &n);
      l.store->GetValueAt(&k, 1, nullptr, k % 7, out, &wpv, &n);
      if (const uint32_t* all = l.store->GetAllValues(&k, 1, nullptr, &wpv, &n)) {
        ASSERT_GE(n, 1u);
        ASSERT_LE(uint64_t{n} * wpv * 4, bytes.size());
        // The volatile read makes the program really touch the last word reported, so the
        // sanitizer would notice a buffer shorter than the count claims. The 64-bit product keeps
        // the index from wrapping.
        volatile uint32_t sink = all[uint64_t{n} * wpv - 1];
        (void)sink;
      }
    }
  }
}

// A million keys, one in sixteen with a list of 17 values, written and read
// back; a few seconds at most under the sanitizers.
TEST(KVStore, MillionKeysWithValueLists) {
  const auto start = std::chrono::steady_clock::now();
  // 12 + 8 bits give 2^20 buckets, one per key on average. The appended tables and blocks are at
  // most 1 KiB each.
  const KVStoreParams params{12, 8, 32, 16, 0};
  WritableStore s;
  ASSERT_TRUE(s.store->InitializeChunk(&params));
  constexpr uint32_t kKeys = 1 << 20;
  for (uint32_t k = 1; k <= kKeys; ++k) {
    // The multiplication wraps modulo 2^32 to scatter the second word, and the mask clears bit 31
    // so that the stored word equals the one searched for. The first word, k, is never zero.
    const uint32_t key[2] = {k, k * 2654435761u & 0x7FFFFFFF};
    const uint32_t h = HashKeyWords(key, 2);
    if (!s.store->SetValue(key, 2, &h, &k, 1, KVStore::kAdd, nullptr)) FAIL() << k;
    if (k % 16 == 0)
      for (uint32_t i = 1; i <= 16; ++i) {
        const uint32_t v = k + i;
        uint32_t count = 0;
        if (!s.store->SetValue(key, 2, &h, &v, 1, KVStore::kAdd, &count) || count != i + 1)
          FAIL() << k << " " << i;
      }
  }
  for (uint32_t k = 1; k <= kKeys; ++k) {
    const uint32_t key[2] = {k, k * 2654435761u & 0x7FFFFFFF};
    const uint32_t h = HashKeyWords(key, 2);
    uint32_t wpv = 0, n = 0;
    const uint32_t* all = s.store->GetAllValues(key, 2, &h, &wpv, &n);
    // Every 16th key has its inline value k followed by k + 1 to k + 16. Seventeen values exceed
    // the 13 that a first array block takes, so these lists span two blocks.
    if (!all || n != (k % 16 == 0 ? 17u : 1u)) FAIL() << k;
    for (uint32_t i = 0; i < n; ++i)
      if (all[i] != k + i) FAIL() << k << " " << i;
  }
  // Its first word is one above the largest key written, so no stored record can match.
  const uint32_t absent[2] = {kKeys + 1, 5};
  uint32_t out[8], wpv, n;
  EXPECT_FALSE(s.store->GetValue(absent, 2, nullptr, out, &wpv, &n));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("seconds", std::to_string(seconds));
  EXPECT_LT(seconds, 30.0);
}

}  // namespace
}  // namespace QDMX
