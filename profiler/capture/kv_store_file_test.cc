// Key/value chunks written into real containers and read back after a
// reload: through a buffer, a file and a caching proxy of four pages, by
// index and by scan, in every encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/container_test_util.h"
#include "profiler/capture/kv_store.h"
#include "profiler/capture/kv_store_reader_proxy.h"
#include "profiler/capture/kv_store_test_util.h"

namespace QDMX {
namespace {

constexpr uint32_t kFileStoreId = 2, kFileBlobId = 3, kFileJournalId = 4;
constexpr uint16_t kFileBlobKind = 2071, kFileJournalKind = 2080;

// What the writer put in: every key's values, oldest first, and the blobs.
struct FileWritten {
  std::map<uint32_t, std::vector<uint32_t>> values;
  std::map<uint32_t, std::string> blobs;  // by key word
};

KVKey FileBlobKey(uint32_t word) {
  KVKey key;
  key.words[0] = word;
  key.count = 1;
  key.hash = HashKeyWords(key.words, 1);
  return key;
}

// A capture: a file header, a store of 3,000 keys (one in ten with a list of
// up to 40 values) spread over more than four 16 KiB pages, blobs, and a
// journal of every record.
FileWritten FillFileCapture(ContainerContext& container) {
  FileWritten w;
  io_test::AddChunks(container, {{FileHeader, 1, 0, "capture"}});
  DataChunk* store = test::AddChunk(container, kFileStoreId, true);
  DataChunk* blobs = test::AddChunk(container, kFileBlobId, true);
  DataChunk* journalChunk = test::AddChunk(container, kFileJournalId, true);
  blobs->header->kind = kFileBlobKind;
  journalChunk->header->kind = kFileJournalKind;
  KVStore kv(&container, store);
  EXPECT_TRUE(kv.InitializeChunk(nullptr));
  const KVJournal journal{&container, journalChunk};
  for (uint32_t k = 1; k <= 3000; ++k) {
    const uint32_t n = k % 10 == 0 ? k % 40 + 1 : 1;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t v = k * 100 + i;
      EXPECT_TRUE(kv.SetValue(&k, 1, nullptr, &v, 1, KVStore::kAdd, nullptr));
      EXPECT_TRUE(KVStore::AppendJournalRecord(&journal, &k, 1, &v, 1));
      w.values[k].push_back(v);
    }
  }
  for (uint32_t b = 0; b < 20; ++b) {
    std::string bytes(4 + b * 37, static_cast<char>('a' + b));
    const uint32_t length = static_cast<uint32_t>(bytes.size() - 4);
    std::memcpy(bytes.data(), &length, 4);
    const uint32_t word = 0x2A000000u + b;
    EXPECT_TRUE(KVStore::SetBlob(FileBlobKey(word), bytes.data(),
                                 static_cast<uint32_t>(bytes.size()), &container, blobs, &kv,
                                 &journal));
    w.blobs[word] = bytes.substr(4);
  }
  EXPECT_GT(store->header->decodedSize, 5u * 16384);
  return w;
}

// Every value and blob of `w`, read through `reader` over `container`.
void ExpectAllInFile(const FileWritten& w, ContainerContext& container, IKVStoreReader& reader) {
  for (const auto& [key, values] : w.values) {
    uint32_t words = 0, count = 0;
    const uint32_t* all = reader.GetAllValues(&key, 1, nullptr, &words, &count);
    ASSERT_NE(all, nullptr) << key;
    ASSERT_EQ(std::vector<uint32_t>(all, all + count), values) << key;
    uint32_t out[8];
    ASSERT_TRUE(reader.GetValueAt(&key, 1, nullptr, KVStore::kNewest, out, &words, &count));
    ASSERT_EQ(out[0], values.back());
  }
  for (const auto& [word, text] : w.blobs) {
    uint32_t length = 0;
    uint64_t reference = 0;
    const void* p = KVStore::GetBlob(FileBlobKey(word), &length, &container, &reader, &reference);
    ASSERT_NE(p, nullptr) << word;
    EXPECT_EQ(reference >> 32, kFileBlobId);
    EXPECT_EQ(std::string(static_cast<const char*>(p), length), text);
  }
}

struct FileForm {
  uint8_t encoding;
  bool streamed;
  bool binary;
};
const FileForm kFileForms[] = {
    {0, false, true}, {2, true, true}, {1, false, false}, {3, true, false}};

TEST(KVStoreFile, StoresBlobsAndJournalReadBackAfterAReload) {
  LibKZ::Initialize();
  ZVT::test::TempFolder folder("qdmx-kv");
  ContainerContext written;
  const FileWritten w = FillFileCapture(written);
  for (const FileForm& form : kFileForms) {
    const std::string bytes = io_test::WriteContainer(
        written, {form.encoding, form.streamed, form.binary, true, nullptr});
    for (const io_test::StorageKind storage :
         {io_test::StorageKind::kBuffer, io_test::StorageKind::kFile,
          io_test::StorageKind::kProxy}) {
      for (const bool useIndex : {true, false}) {
        SCOPED_TRACE(::testing::Message()
                     << "encoding " << int{form.encoding} << " " << io_test::StorageName(storage)
                     << (useIndex ? " index" : " scan"));
        io_test::LoadedContainer loaded(bytes, folder.child("kv.qdmx"), storage, useIndex);
        ContainerContext& c = loaded.container();
        ASSERT_TRUE(c.fileInfo.valid);
        DataChunk* store = c.LookupChunk(kFileStoreId);
        DataChunk* journalChunk = c.LookupChunk(kFileJournalId);
        ASSERT_TRUE(store && journalChunk);
        for (const bool caching : {false, true}) {
          c.SetTableCaching(caching);
          KVStore reader(&c, store);
          ExpectAllInFile(w, c, reader);
        }
        // A loaded store is read only.
        KVStore reader(&c, store);
        const uint32_t key = 1, value = 5;
        EXPECT_FALSE(reader.SetValue(&key, 1, nullptr, &value, 1, KVStore::kReplace, nullptr));

        // The journal, replayed into a new store of the loaded container,
        // gives the same store.
        DataChunk* replayed = test::AddChunk(c, 50, true);
        ASSERT_NE(replayed, nullptr);
        KVStore rebuilt(&c, replayed);
        ASSERT_TRUE(rebuilt.InitializeChunk(nullptr));
        const KVJournal journal{&c, c.LookupChunk(kFileJournalId)};
        ASSERT_TRUE(KVStore::ReplayJournal(&journal, &rebuilt));
        ExpectAllInFile(w, c, rebuilt);
        // The loaded store and its replay, as one: every key's values twice.
        KVStoreReaderProxy proxy;
        proxy.AddReader(&reader);
        proxy.AddReader(&rebuilt);
        const uint32_t listKey = 2990;
        uint32_t words = 0, count = 0;
        const uint32_t* all = proxy.GetAllValues(&listKey, 1, nullptr, &words, &count);
        ASSERT_NE(all, nullptr);
        std::vector<uint32_t> twice = w.values.at(listKey);
        twice.insert(twice.end(), twice.begin(), twice.end());
        EXPECT_EQ(std::vector<uint32_t>(all, all + count), twice);
      }
    }
  }
}

// The damaged payloads of the store's own tests, loaded from a real file
// through the file context and the caching proxy, where every structure is
// read into scratch buffers: refused, and nothing read past a buffer.
TEST(KVStoreFile, RandomlyDamagedStoresLoadedFromAFileAreReadSafely) {
  LibKZ::Initialize();
  ZVT::test::TempFolder folder("qdmx-kv-damaged");
  ContainerContext written;
  io_test::AddChunks(written, {{FileHeader, 1, 0, "capture"}});
  DataChunk* chunk = test::AddChunk(written, kFileStoreId, true);
  const KVStoreParams params{3, 2, 8, 8, 0};
  KVStore kv(&written, chunk);
  ASSERT_TRUE(kv.InitializeChunk(&params));
  for (uint32_t k = 1; k <= 40; ++k)
    for (uint32_t i = 0; i <= k % 12; ++i)
      ASSERT_TRUE(kv.SetValue(&k, 1, nullptr, &i, 1, KVStore::kAdd, nullptr));
  const std::string good = io_test::WriteContainer(written, {0, false, true, true, nullptr});
  DataContextSingleBuffer intact(reinterpret_cast<const uint8_t*>(good.data()), good.size());
  ContainerContext parsed(&intact, true);
  const uint64_t start = parsed.LookupChunk(kFileStoreId)->payloadPosition;
  const uint32_t size = chunk->header->decodedSize;
  std::mt19937 rng(91);
  for (int round = 0; round < 60; ++round) {
    std::string bytes = good;
    for (int c = 0; c < 3; ++c) {
      const uint32_t at = static_cast<uint32_t>(rng() % (size / 4) * 4);
      const uint32_t w = rng() % 2 ? rng() : (static_cast<uint32_t>(rng() % (size + 64)) & ~3u);
      std::memcpy(bytes.data() + start + at, &w, 4);
    }
    for (const io_test::StorageKind storage :
         {io_test::StorageKind::kFile, io_test::StorageKind::kProxy}) {
      io_test::LoadedContainer loaded(bytes, folder.child("damaged.qdmx"), storage, true);
      DataChunk* store = loaded.container().LookupChunk(kFileStoreId);
      ASSERT_NE(store, nullptr);
      KVStore reader(&loaded.container(), store);
      for (uint32_t k = 1; k <= 41; ++k) {
        uint32_t out[8], wpv, n;
        reader.GetValueAt(&k, 1, nullptr, k % 5, out, &wpv, &n);
        if (reader.GetAllValues(&k, 1, nullptr, &wpv, &n) != nullptr) {
          ASSERT_LE(uint64_t{n} * wpv * 4, size);
        }
      }
    }
  }
}

}  // namespace
}  // namespace QDMX
