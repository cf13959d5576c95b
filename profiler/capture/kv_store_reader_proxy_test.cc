/*
 * Checks the merged reader, blob references, the journal and text packing against small stores
 * built in memory. The proxy tests fill separate stores with known lists and compare merged
 * answers with the lists joined by hand. The blob and journal tests go down to the stored form,
 * checking offsets, masked key words and tagged values, as well as what is read back. Refused
 * input is tested beside the normal cases, often with a check that nothing was left changed.
 */
#include "profiler/capture/kv_store_reader_proxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "profiler/capture/container_context.h"
#include "profiler/capture/container_format.h"
#include "profiler/capture/kv_store_test_util.h"

namespace QDMX {
namespace {

using test::AddChunk;
using test::WritableStore;

// Appends `values` (one word each) to the key's list in the store.
void AddValues(KVStore& store, uint32_t key, std::initializer_list<uint32_t> values,
               uint32_t words = 1) {
  // The extra words derive from v, so a wider value can be stored by raising `words`; with words =
  // 2, value 3 is stored as {3, 1003}.
  for (const uint32_t v : values) {
    uint32_t value[8] = {v, v + 1000, v + 2000, v + 3000, v + 4000, v + 5000, v + 6000, v + 7000};
    ASSERT_TRUE(store.SetValue(&key, 1, nullptr, value, words, KVStore::kAdd, nullptr));
  }
}

// Two stores holding 3 and 2 values of one key, and a third without it.
struct TwoStores {
  // Declared before the proxy, so they are destroyed after it. The proxy does not own its readers
  // here and just points at these stores.
  WritableStore a{7}, b{8}, empty{9};
  KVStoreReaderProxy proxy;
  static constexpr uint32_t kKey = 5;
  TwoStores() {
    EXPECT_TRUE(a.store->InitializeChunk(nullptr));
    EXPECT_TRUE(b.store->InitializeChunk(nullptr));
    EXPECT_TRUE(empty.store->InitializeChunk(nullptr));
    AddValues(*a.store, kKey, {10, 11, 12});
    AddValues(*b.store, kKey, {20, 21});
    EXPECT_TRUE(proxy.AddReader(a.store.get()));
    // The store without the key sits in the middle, so lookups that go from a to b have to step
    // over a reader that finds nothing.
    EXPECT_TRUE(proxy.AddReader(empty.store.get()));
    EXPECT_TRUE(proxy.AddReader(b.store.get()));
  }
};

TEST(KVStoreReaderProxy, ConcatenatesValuesInReaderOrder) {
  TwoStores t;
  const uint32_t key = TwoStores::kKey;
  uint32_t count = 0, words = 0, out[8];
  ASSERT_TRUE(t.proxy.GetValueCount(&key, 1, nullptr, &count));
  EXPECT_EQ(count, 5u);
  const uint32_t expected[] = {10, 11, 12, 20, 21};
  // Index 3 is the first to leave store a: a reports 3 values, the empty store none, and b is
  // asked for its index 0, which is 20. The count must be 5 wherever the value came from.
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(t.proxy.GetValueAt(&key, 1, nullptr, i, out, &words, &count)) << i;
    EXPECT_EQ(out[0], expected[i]);
    EXPECT_EQ(count, 5u);
  }
  // One past the end: the five values have indexes 0 to 4.
  EXPECT_FALSE(t.proxy.GetValueAt(&key, 1, nullptr, 5, out, &words, &count));
  ASSERT_TRUE(
      t.proxy.GetValueAt(&key, 1, nullptr, KVStoreReaderProxy::kNewest, out, &words, &count));
  // The search starts at the last reader, so b answers with its own newest value, and the 3 values
  // of a are added to its 2 for the count.
  EXPECT_EQ(out[0], 21u);
  EXPECT_EQ(count, 5u);
  ASSERT_TRUE(t.proxy.GetValue(&key, 1, nullptr, out, &words, &count));
  EXPECT_EQ(out[0], 10u);
  EXPECT_EQ(count, 5u);
  // Without a count the first answer ends the lookup.
  ASSERT_TRUE(t.proxy.GetValue(&key, 1, nullptr, out, &words, nullptr));
  EXPECT_EQ(out[0], 10u);

  const uint32_t* all = t.proxy.GetAllValues(&key, 1, nullptr, &words, &count);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(all, all + count), std::vector<uint32_t>(expected, expected + 5));
  EXPECT_EQ(words, 1u);
  // The joined list lives in the proxy's own buffer, not in that of a store.
  EXPECT_EQ(all, t.proxy.GetValueBuffer()->data());
  // The readers' buffers were taken over.
  EXPECT_TRUE(t.a.store->GetValueBuffer()->empty());
  EXPECT_TRUE(t.b.store->GetValueBuffer()->empty());

  const uint32_t absent = 6;
  // A key that no reader holds fails in every form of lookup, rather than succeeding with a count
  // of 0.
  EXPECT_FALSE(t.proxy.GetValueCount(&absent, 1, nullptr, &count));
  EXPECT_EQ(t.proxy.GetAllValues(&absent, 1, nullptr, &words, &count), nullptr);
  EXPECT_FALSE(t.proxy.GetValue(&absent, 1, nullptr, out, &words, &count));
}

TEST(KVStoreReaderProxy, ActiveCountHidesTheLastReaders) {
  TwoStores t;
  const uint32_t key = TwoStores::kKey;
  uint32_t count = 0, words = 0, out[8];
  // The return value is the number of readers, 3, not the number made active.
  EXPECT_EQ(t.proxy.SetActiveCount(1), 3u);
  ASSERT_TRUE(t.proxy.GetValueCount(&key, 1, nullptr, &count));
  EXPECT_EQ(count, 3u);
  ASSERT_TRUE(
      t.proxy.GetValueAt(&key, 1, nullptr, KVStoreReaderProxy::kNewest, out, &words, &count));
  // With only store a active, the newest value is a's last one, not 21 from b.
  EXPECT_EQ(out[0], 12u);
  EXPECT_EQ(t.proxy.SetActiveCount(99), 3u);  // capped at the reader count
  ASSERT_TRUE(t.proxy.GetValueCount(&key, 1, nullptr, &count));
  EXPECT_EQ(count, 5u);
  // No active readers is allowed, and every key is then absent.
  t.proxy.SetActiveCount(0);
  EXPECT_FALSE(t.proxy.GetValueCount(&key, 1, nullptr, &count));
  // Adding a reader makes every reader active again.
  WritableStore c{10};
  ASSERT_TRUE(c.store->InitializeChunk(nullptr));
  AddValues(*c.store, key, {30});
  // A refused reader must not change the active count, which is still 0 at this point.
  EXPECT_FALSE(t.proxy.AddReader(nullptr));
  ASSERT_TRUE(t.proxy.AddReader(c.store.get()));
  ASSERT_TRUE(t.proxy.GetValueCount(&key, 1, nullptr, &count));
  // 3 from a, none from the empty store, 2 from b and 1 from c; the two earlier limits no longer
  // apply.
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(t.proxy.GetReaderCount(), 4u);
}

TEST(KVStoreReaderProxy, DifferentWordsPerValueGiveNoList) {
  WritableStore a{7}, b{8};
  ASSERT_TRUE(a.store->InitializeChunk(nullptr));
  ASSERT_TRUE(b.store->InitializeChunk(nullptr));
  AddValues(*a.store, 5, {1, 2}, 1);
  // One value of two words, against one-word values in the first store. The first store's values
  // are already copied when the mismatch shows, so the checks below make sure that the partial
  // list is dropped and the count stays 0.
  AddValues(*b.store, 5, {3}, 2);
  KVStoreReaderProxy proxy;
  ASSERT_TRUE(proxy.AddReader(a.store.get()));
  ASSERT_TRUE(proxy.AddReader(b.store.get()));
  const uint32_t key = 5;
  uint32_t words = 0, count = 0;
  EXPECT_EQ(proxy.GetAllValues(&key, 1, nullptr, &words, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(proxy.GetValueBuffer()->empty());
}

TEST(KVStoreReaderProxy, AttachAndOwnership) {
  ContainerContext container;
  DataChunk* first = AddChunk(container, 7, true);
  DataChunk* second = AddChunk(container, 8, true);
  ASSERT_TRUE(first && second);
  // Only the second chunk is initialized and given the key. The proxy's reader starts on the first
  // chunk, so finding 44 proves that Attach moved it.
  KVStore writer(&container, second);
  ASSERT_TRUE(writer.InitializeChunk(nullptr));
  const uint32_t key = 4, value = 44;
  ASSERT_TRUE(writer.SetValue(&key, 1, nullptr, &value, 1, KVStore::kAdd, nullptr));
  {
    KVStoreReaderProxy proxy;
    // Ownership is taken before the reader is added, so an assertion that fails later in this
    // block does not leak it. The proxy ends with the block, while the container is still alive.
    proxy.SetOwnsReaders(true);  // the sanitizer build reports a reader left behind
    ASSERT_TRUE(proxy.AddReader(new KVStore(&container, first)));
    // With one reader, selector 1 is out of range; a null chunk is refused even for a valid
    // selector.
    EXPECT_FALSE(proxy.Attach(second, 1));
    EXPECT_FALSE(proxy.Attach(nullptr, 0));
    ASSERT_TRUE(proxy.Attach(second, 0));
    uint32_t out[8], words, count;
    ASSERT_TRUE(proxy.GetValue(&key, 1, nullptr, out, &words, &count));
    EXPECT_EQ(out[0], 44u);
  }
}

// ---- Blobs ----

KVKey MakeKey(std::initializer_list<uint32_t> words) {
  KVKey key;
  for (const uint32_t w : words) key.words[key.count++] = w;
  // The hash is computed once the words are complete, because SetBlob and GetBlob hand it to the
  // store along with the key.
  key.hash = HashKeyWords(key.words, key.count);
  return key;
}

TEST(KVStoreBlob, SetTwiceReplacesTheReferenceAndKeepsTheBytes) {
  WritableStore s{7};
  ASSERT_TRUE(s.store->InitializeChunk(nullptr));
  DataChunk* blobs = AddChunk(s.container, 12, true);
  ASSERT_NE(blobs, nullptr);
  const KVKey key = MakeKey({0x2A000001u});
  // A blob that starts with its own u32 length, so that it reads without one.
  const std::string first = std::string("\x05\0\0\0", 4) + "first";
  const std::string second = std::string("\x06\0\0\0", 4) + "second";
  ASSERT_TRUE(KVStore::SetBlob(key, first.data(), static_cast<uint32_t>(first.size()), &s.container,
                               blobs, s.store.get(), nullptr));
  uint64_t ref1 = 0;
  // A nonzero length reads that many bytes from the start, so the length prefix comes back as part
  // of the text.
  uint32_t length = static_cast<uint32_t>(first.size());
  const void* p = KVStore::GetBlob(key, &length, &s.container, s.store.get(), &ref1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(p), length), first);
  // The high half of a reference is the id of the chunk that holds the bytes, not of the store.
  EXPECT_EQ(ref1 >> 32, 12u);

  ASSERT_TRUE(KVStore::SetBlob(key, second.data(), static_cast<uint32_t>(second.size()),
                               &s.container, blobs, s.store.get(), nullptr));
  uint64_t ref2 = 0;
  // A length of 0 asks for the blob's own: the prefix says 6, and the result starts after the
  // prefix.
  length = 0;
  p = KVStore::GetBlob(key, &length, &s.container, s.store.get(), &ref2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(length, 6u);  // from the blob's own length word
  EXPECT_EQ(std::string(static_cast<const char*>(p), length), "second");
  EXPECT_NE(ref2, ref1);
  // The first blob's bytes stay in the chunk, 8-aligned.
  EXPECT_EQ((ref1 & 0xFFFFFFFFu) * 8, 0u);
  // The first blob ends at byte 9, so the second starts at the next multiple of 8, which is 16,
  // and the reference stores 16 / 8 = 2.
  EXPECT_EQ((ref2 & 0xFFFFFFFFu) * 8, 16u);
  const std::vector<uint8_t> payload = test::PayloadOf(s.container, *blobs);
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 9), first);
  uint32_t count = 0;
  ASSERT_TRUE(s.store->GetValueCount(key.words, key.count, &key.hash, &count));
  // SetBlob replaces the value instead of adding to it, so the key keeps one reference after two
  // calls.
  EXPECT_EQ(count, 1u);

  // Null data, a zero length and a missing store are each refused, as is a read without a reader.
  EXPECT_FALSE(KVStore::SetBlob(key, nullptr, 4, &s.container, blobs, s.store.get(), nullptr));
  EXPECT_FALSE(KVStore::SetBlob(key, "x", 0, &s.container, blobs, s.store.get(), nullptr));
  EXPECT_FALSE(KVStore::SetBlob(key, "x", 1, &s.container, blobs, nullptr, nullptr));
  EXPECT_EQ(KVStore::GetBlob(key, nullptr, &s.container, nullptr, nullptr), nullptr);
  const KVKey absent = MakeKey({0x2A000002u});
  EXPECT_EQ(KVStore::GetBlob(absent, nullptr, &s.container, s.store.get(), nullptr), nullptr);
}

// Blobs of odd lengths in the store's own chunk: the store's later
// structures still start 4-aligned and read back.
TEST(KVStoreBlob, BlobsInTheStoresOwnChunkLeaveItsStructuresAligned) {
  WritableStore s{7};
  ASSERT_TRUE(s.store->InitializeChunk(nullptr));
  for (uint32_t i = 1; i <= 300; ++i) {
    const KVKey key = MakeKey({i});
    // Lengths run from 1 to 13, so the blobs end at many different alignments, and each one is
    // followed by a write to the store's own structures.
    const std::string bytes(i % 13 + 1, static_cast<char>(i));
    ASSERT_TRUE(KVStore::SetBlob(key, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                 &s.container, s.chunk, s.store.get(), nullptr));
    // Above 300, so the list's key cannot collide with a blob key. The list grows by one value per
    // blob, which forces store writes between the blobs.
    const uint32_t listKey = 0x1000;
    ASSERT_TRUE(s.store->SetValue(&listKey, 1, nullptr, &i, 1, KVStore::kAdd, nullptr));
  }
  for (uint32_t i = 1; i <= 300; ++i) {
    // These blobs carry no length word, so the reader has to supply the same length that was
    // written.
    uint32_t length = i % 13 + 1;
    const void* p = KVStore::GetBlob(MakeKey({i}), &length, &s.container, s.store.get(), nullptr);
    ASSERT_NE(p, nullptr) << i;
    // The fill character wraps for i above 127, but it is converted the same way on both sides,
    // and zero bytes are compared as well.
    EXPECT_EQ(std::string(static_cast<const char*>(p), length), std::string(length, char(i)));
  }
  const uint32_t listKey = 0x1000;
  uint32_t words = 0, count = 0;
  const uint32_t* all = s.store->GetAllValues(&listKey, 1, nullptr, &words, &count);
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(count, 300u);
  // The values were added as 1 to 300, so position i must hold i + 1; a lost or reordered entry
  // shows here.
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(all[i], i + 1);
}

// ---- Journal ----

TEST(KVStoreJournal, ReplayAddsEveryRecord) {
  ContainerContext container;
  DataChunk* journalChunk = AddChunk(container, 20, true);
  DataChunk* storeChunk = AddChunk(container, 21, true);
  ASSERT_TRUE(journalChunk && storeChunk);
  const KVJournal journal{&container, journalChunk};
  // The first key word has its top bit set to show that it is masked off: 0x80000003 is written as
  // 3.
  const uint32_t key[2] = {0x80000003u, 4}, a = 1, b[2] = {2, (1u << 30) | 3};
  ASSERT_TRUE(KVStore::AppendJournalRecord(&journal, key, 2, &a, 1));
  // Only the first word of b is passed, so the second record carries the single value 2.
  ASSERT_TRUE(KVStore::AppendJournalRecord(&journal, key, 2, b, 1));
  // Nine key words, no values and a null value pointer are refused. The exact word list compared
  // below also shows that they wrote nothing.
  EXPECT_FALSE(KVStore::AppendJournalRecord(&journal, key, 9, &a, 1));
  EXPECT_FALSE(KVStore::AppendJournalRecord(&journal, key, 2, &a, 0));
  EXPECT_FALSE(KVStore::AppendJournalRecord(&journal, key, 2, nullptr, 1));
  // The records as they stand: masked key words, tagged values.
  const std::vector<uint8_t> bytes = test::PayloadOf(container, *journalChunk);
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  EXPECT_EQ(words, (std::vector<uint32_t>{3, 4, 0x80000001u, 3, 4, 0x80000002u}));

  KVStore store(&container, storeChunk);
  ASSERT_TRUE(store.InitializeChunk(nullptr));
  ASSERT_TRUE(KVStore::ReplayJournal(&journal, &store));
  // The lookup uses the masked key, because that is what the journal stored. Both records share
  // it, so the replay builds one list of two values in journal order.
  const uint32_t plain[2] = {3, 4};
  uint32_t wpv = 0, count = 0;
  const uint32_t* all = store.GetAllValues(plain, 2, nullptr, &wpv, &count);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(all, all + count), (std::vector<uint32_t>{1, 2}));
}

TEST(KVStoreJournal, MalformedJournalsFail) {
  // The expected result is for the whole replay. In the "trailing key" case the first record is
  // applied before key word 2 is found to have no value. The key starting with zero has a valid
  // record shape and fails only when the store refuses the key.
  const struct {
    const char* name;
    std::vector<uint32_t> words;
    bool replays;
  } cases[] = {
      {"empty", {}, true},
      {"two records", {1, 0x80000001u, 2, 3, 0x80000002u, 0x80000003u}, true},
      {"trailing key", {1, 0x80000001u, 2}, false},
      {"values first", {0x80000001u, 1, 0x80000001u}, false},
      {"nine key words", {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x80000001u}, false},
      {"nine value words",
       {1, 0x80000001u, 0x80000001u, 0x80000001u, 0x80000001u, 0x80000001u, 0x80000001u,
        0x80000001u, 0x80000001u, 0x80000001u},
       false},
      {"key starting with zero", {0, 0x80000001u}, false},
  };
  // A new container per case, so no record or failure from one case reaches the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerContext container;
    DataChunk* journalChunk = AddChunk(container, 20, true);
    DataChunk* storeChunk = AddChunk(container, 21, true);
    ASSERT_TRUE(journalChunk && storeChunk);
    ASSERT_TRUE(container.AppendData(*journalChunk, c.words.data(),
                                     static_cast<uint32_t>(c.words.size() * 4)));
    KVStore store(&container, storeChunk);
    ASSERT_TRUE(store.InitializeChunk(nullptr));
    const KVJournal journal{&container, journalChunk};
    EXPECT_EQ(KVStore::ReplayJournal(&journal, &store), c.replays);
  }
  // A payload that is not whole words.
  ContainerContext container;
  DataChunk* journalChunk = AddChunk(container, 20, true);
  DataChunk* storeChunk = AddChunk(container, 21, true);
  // 5 bytes are one word and a spare byte, so the size check fails before any word is read.
  ASSERT_TRUE(container.AppendData(*journalChunk, "abcde", 5));
  KVStore store(&container, storeChunk);
  ASSERT_TRUE(store.InitializeChunk(nullptr));
  const KVJournal journal{&container, journalChunk};
  EXPECT_FALSE(KVStore::ReplayJournal(&journal, &store));
}

// ---- Text in value words ----

TEST(KVValueBuffer, PacksThreeBytesPerWord) {
  KVValueBuffer buffer;
  // Length 0 makes PutString measure the text. Four bytes need two words, the second holding only
  // "d".
  ASSERT_TRUE(buffer.PutString("abcd", 0));
  EXPECT_EQ(buffer.count, 2u);
  // The first byte goes into the lowest bits: 'a' is 0x61, 'b' 0x62 and 'c' 0x63, and the top byte
  // stays clear.
  EXPECT_EQ(buffer.words[0], 0x00636261u);
  EXPECT_EQ(buffer.words[1], 0x00000064u);
  // Without keepPosition the position returns to 0, so the read below starts at the beginning with
  // no rewind.
  EXPECT_EQ(buffer.position, 0u);
  char out[16];
  EXPECT_EQ(buffer.GetString(out, sizeof out, true), 4u);
  EXPECT_STREQ(out, "abcd");
  // 24 bytes fill the 8 words; one more does not fit.
  EXPECT_TRUE(buffer.PutString("abcdefghijklmnopqrstuvwx", 0));
  EXPECT_EQ(buffer.count, 8u);
  // The 25th byte would need a ninth word. The call reports failure, but the count stays at 8
  // because the first 24 bytes were stored.
  EXPECT_FALSE(buffer.PutString("abcdefghijklmnopqrstuvwxy", 0));
  EXPECT_EQ(buffer.count, 8u);
  // A short buffer stops the text and still ends it.
  buffer.PutString("abcdef", 0);
  // One of the four bytes is kept for the terminator, which leaves room for three characters.
  EXPECT_EQ(buffer.GetString(out, 4, true), 3u);
  EXPECT_STREQ(out, "abc");
  // Kept positions let texts follow one another.
  KVValueBuffer seq;
  seq.keepPosition = true;
  ASSERT_TRUE(seq.PutString("hi", 0));
  ASSERT_TRUE(seq.PutString("there", 0));
  // "hi" takes one word and "there" two; the second text starts on a fresh word, not in the free
  // byte after "hi".
  EXPECT_EQ(seq.count, 3u);
  // Writing left the position at 3, after the last text, so it has to be set back before reading.
  seq.position = 0;
  EXPECT_EQ(seq.GetString(out, sizeof out, true), 2u);
  EXPECT_STREQ(out, "hi");
  // The zero byte that pads "hi" ends the read, and its word counts as used, so the next call
  // starts on "there".
  EXPECT_EQ(seq.position, 1u);
  EXPECT_EQ(seq.GetString(out, sizeof out, true), 5u);
  EXPECT_STREQ(out, "there");
}

}  // namespace
}  // namespace QDMX
