// Cache entries as they reach the disk: the record layout and names decoded
// by outside tools (python3's struct and xxhash, md5sum) from the real files
// of both back ends, the write refusals, the open checks and their messages
// against damaged, longer, older and newer records, queued items seen by
// readers, the payload modes (copied, shared, mapped) and the length sums of
// damaged records.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "net/cache/cache_entry.h"
#include "net/cache/cache_files.h"
#include "net/cache/cache_test_util.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/cache/http_cache_key.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "storage/file_cache.h"
#include "storage/mock_storage_interface.h"

namespace ZVT::HttpCache::entry_tests {
namespace {

using Buffer = ReadOnlySharedBuffer::Ptr;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using platform::testing::runProgram;

Buffer bytes(std::string text) { return ReadOnlySharedBuffer::fromString(std::move(text)); }

// Binary mode keeps the bytes as they are on disk. A path that cannot be opened gives an empty
// string, not a failure.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// read sees the whole data. Whatever the file held before is cut away first.
void writeAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Debian's python3, whose xxhash module the set-up installs.
constexpr const char* kPython = "/usr/bin/python3";

// Decodes a version-2 record with struct and checks both hashes with
// xxhash; prints the fields on one line.
constexpr const char* kDecodeRecord = R"(
import struct, sys, xxhash
data = open(sys.argv[1], 'rb').read()
magic, version, n = struct.unpack_from('<4sII', data, 0)
url = data[12:12 + n]
status, h, hh, b, bh, check = struct.unpack_from('<6I', data, 13 + n)
headers = data[37 + n:37 + n + h]
body = data[37 + n + h:37 + n + h + b]
digest = lambda part: xxhash.xxh32(part, seed=12903780).intdigest() if part else 0
print(magic.decode(), version, n, url.decode(), data[12 + n], status, h, b, check,
      hh == digest(headers), bh == digest(body), len(data) == 37 + n + h + b)
)";

// 35 bytes long. In a version-2 record of this URL the status therefore starts at 13 + 35 = 48 and
// the headers at 37 + 35 = 72.
const std::string kUrl = "https://cdn.example.com/asset/7?v=1";
// 37 bytes long, which is the header length the decoder prints in each expected line below.
const std::string kHeaders = "Content-Type: text/plain\r\nETag: \"x\"\r\n";

// The test parameter: `store` chooses whether the client is given a store or works with plain
// files in its folder.
struct Backend {
  const char* name;
  bool store;
};
const Backend kBackends[] = {{"files", false}, {"store", true}};

class CacheEntryTest : public ::testing::TestWithParam<Backend> {
 protected:
  // isStoreAvailable answers false until the flags are loaded, so without this the store runs
  // would write entry files instead.
  void SetUp() override { Flag::setFlagsLoaded(); }

  // The record's file: the entry file in the folder, or the store's file
  // of its key.
  std::string recordPath(const HttpCacheKey& key) {
    if (GetParam().store) return store_.getFilePath(storageKeyFor(key));
    return folder_.child(cacheFileName(key));
  }
  // Opens with the body. When no expected URL is given, the recorded one is not compared with the
  // key's, which is how a redirect's entry, recorded under its target, can be opened by key alone.
  CacheEntry::OpenResult open(const HttpCacheKey& key,
                              std::optional<std::string_view> expected = std::nullopt) {
    return CacheEntry::open(key, expected, false, client_);
  }
  // Replaces the stored record of the key with `record`.
  void replaceRecord(const HttpCacheKey& key, const std::string& record) {
    // The store's record is replaced through its own set; only the file back end is written to
    // directly. An ASSERT in here leaves just this helper, not the test that called it.
    if (GetParam().store) {
      ASSERT_TRUE(store_.set(storageKeyFor(key), bytes(record)));
    } else {
      writeAll(recordPath(key), record);
    }
  }

  // Declared first because the store and the client both take their paths from it, and so
  // destroyed last. The client in turn keeps a pointer to the store, which must be built before
  // it.
  test::TempFolder folder_{"zvt-cacheentry"};
  ZvtStorage::FileCache store_{folder_.child("store"), "temp", true, true};
  testing::TestCacheClient client_{folder_.path(), GetParam().store ? &store_ : nullptr};
};

INSTANTIATE_TEST_SUITE_P(Backends, CacheEntryTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

// Each case is written through CacheEntry::write, decoded from the real file by a program that
// shares no code with the cache, and only then read back with open. A layout mistake made alike in
// the writer and the reader would still show.
TEST_P(CacheEntryTest, RecordsAndNamesReadTheSameToOutsideTools) {
  const ScopedInt version(DFInt::HttpCacheCheckVersion, 42);
  // 24 + 1476 = 1500 bytes, more than the 1023 a record can hold.
  const std::string longUrl = "https://cdn.example.com/" + std::string(1476, 'u');
  struct Case {
    const char* name;
    HttpCacheKey key;
    std::string url;  // what the entry records
    uint32_t status;
    std::string body;
    std::string expected;  // the decoder's line, after the URL's length
  };
  // The expected line goes: status, header length, body length, check version, then the decoder's
  // three checks (header hash, body hash, total length). The redirect has no body, so its body
  // hash must be stored as 0 to pass.
  const Case cases[] = {
      {"200",
       {kUrl, "Image", "image/png", "mod-key", 0},
       kUrl,
       200,
       "the body",
       "200 37 8 42 True True True"},
      {"302 without body",
       {kUrl + "&r", "", "", "", 12},
       "https://cdn.example.com/target",
       302,
       "",
       "302 37 0 42 True True True"},
      {"URL of 1500 bytes",
       {longUrl, "", "", "", 0},
       longUrl,
       200,
       std::string(70000, 'b'),
       "200 37 70000 42 True True True"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(CacheEntry::write(c.key, c.url, c.status, bytes(kHeaders),
                                  c.body.empty() ? nullptr : bytes(c.body), client_));
    const std::string path = recordPath(c.key);
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;

    // For the 1500-byte URL this leaves the first 1023 bytes, and those are what the record, the
    // decoder and getUrl must all show. Shorter URLs pass unchanged.
    const std::string recorded = c.url.substr(0, 1023);
    const auto decoded = runProgram({kPython, "-c", kDecodeRecord, path});
    ASSERT_EQ(decoded.exitCode, 0) << decoded.errors;
    // The " 0 " after the URL is the zero byte that ends it in the record; the recorded length
    // does not count it.
    EXPECT_EQ(decoded.output, "ZVTH 2 " + std::to_string(recorded.size()) + " " + recorded + " 0 " +
                                  c.expected + "\n");

    // The name is the MD5 of the four strings, each ended by a zero byte.
    const std::string keyText = c.key.url + '\0' + c.key.assetType + '\0' + c.key.accept + '\0' +
                                c.key.moderationAccessKey + '\0';
    // The key's fifth member is left out of the hashed text. The redirect case sets it to 12 and
    // must still get the name of its four strings alone.
    const auto md5 = runProgram({"md5sum"}, keyText);
    ASSERT_EQ(md5.exitCode, 0);
    EXPECT_EQ(md5.output.substr(0, 32), cacheFileName(c.key));

    // The expected URL is the cut form, as that is what the entry records.
    const CacheEntry::OpenResult read = open(c.key, recorded);
    ASSERT_TRUE(read.entry) << read.error;
    EXPECT_EQ(read.entry->getUrl(), recorded);
    EXPECT_EQ(read.entry->getBody(), c.body);
    EXPECT_EQ(read.entry->getHeaders(), kHeaders);
    EXPECT_EQ(read.entry->getCheckVersion(), 42u);
    // The store's file must also have exactly this size, so it holds the bare record with nothing
    // added around it.
    EXPECT_EQ(read.entry->serializedSize(), std::filesystem::file_size(path));
  }
  if (!GetParam().store) {
    // The file back end's folder holds the entries alone: no temporary file
    // is left behind.
    size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(folder_.path()))
      files += item.is_regular_file();
    // One file for each of the three keys. The store's folder may lie beside them, but directories
    // are not counted.
    EXPECT_EQ(files, 3u);
  }
}

TEST_P(CacheEntryTest, OnlyAnswersThatComeBackWholeAreWritten) {
  const std::string target = "https://cdn.example.com/target";
  struct Case {
    const char* name;
    std::string url;
    uint32_t status;
    Buffer body;
  };
  // A 200 needs a body, and a redirect needs a target that differs from the key's URL and fits the
  // record. The target is 30 bytes long and is padded to exactly 1024, one byte over the limit.
  const Case refused[] = {
      {"redirect to its own URL", kUrl, 302, nullptr},
      {"redirect without target", "", 301, nullptr},
      // The record holds 1023 bytes of URL: a longer Location would come
      // back cut.
      {"redirect to a target of 1024 bytes", target + std::string(1024 - target.size(), 't'), 307,
       nullptr},
      {"404", kUrl, 404, bytes("not found")},
      {"200 with an empty body", kUrl, 200, bytes("")},
      {"200 without body", kUrl, 200, nullptr},
  };
  const HttpCacheKey key{kUrl, "", "", "", 0};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CacheEntry::write(key, c.url, c.status, bytes(kHeaders), c.body, client_));
    // The refusal comes before anything reaches the writer's queue, so no later drain could store
    // the entry after all.
    EXPECT_EQ(client_.queued.load(), 0);
    EXPECT_EQ(open(key).error, "no file");
  }
  // 1023 bytes, the longest URL that is still recorded whole. It must come back uncut for each
  // redirect status.
  const std::string longest = target + std::string(1023 - target.size(), 't');
  for (const uint32_t status : {301u, 302u, 303u, 307u, 308u}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(CacheEntry::write(key, longest, status, bytes(kHeaders), nullptr, client_));
    const CacheEntry::OpenResult read = open(key);
    ASSERT_TRUE(read.entry) << read.error;
    EXPECT_EQ(read.entry->getStatus(), status);
    EXPECT_EQ(read.entry->getUrl(), longest);
    EXPECT_EQ(read.entry->getBody(), "");
  }
}

// A buffer that says it holds 4 GiB: only its size is ever asked for.
class HugeBuffer final : public ReadOnlySharedBuffer {
 public:
  // 2^32 is one more than a uint32 length can hold; cut to 32 bits it would read as 0. As data()
  // has a single byte behind it, write must refuse on the size alone, before it hashes or copies
  // anything.
  uint64_t size() const override { return uint64_t{1} << 32; }
  const uint8_t* data() const override { return byte_; }

 private:
  uint8_t byte_[1] = {0};
};

TEST_P(CacheEntryTest, PartsOf4GiBAreNotCachedAndDamagedLengthsDoNotWrapPastTheSizeCheck) {
  const HttpCacheKey key{kUrl, "", "", "", 0};
  const Buffer huge = std::make_shared<HugeBuffer>();
  EXPECT_FALSE(CacheEntry::write(key, kUrl, 200, bytes(kHeaders), huge, client_));
  EXPECT_FALSE(CacheEntry::write(key, kUrl, 200, huge, bytes("body"), client_));
  EXPECT_EQ(client_.queued.load(), 0);

  // A record whose two lengths add up to its size only in 32 bits.
  ASSERT_TRUE(CacheEntry::write(key, kUrl, 200, bytes("h"), bytes(std::string(15, 'b')), client_));
  std::string record = readAll(recordPath(key));
  // The offset of the header length: 12 leading bytes, the URL, its zero byte and the status. The
  // body length lies 8 bytes further on, behind the header length and the header hash.
  const size_t lengths = 12 + kUrl.size() + 1 + 4;
  // The true payload is 1 + 15 = 16 bytes. 0xFFFFFFF0 + 0x20 is 0x100000010, whose low 32 bits are
  // 0x10 = 16, so a sum taken in 32 bits would match the record's size and accept a header length
  // of almost 4 GiB.
  const uint32_t headerLength = 0xFFFFFFF0u;
  const uint32_t bodyLength = 0x20u;
  std::memcpy(&record[lengths], &headerLength, 4);
  std::memcpy(&record[lengths + 8], &bodyLength, 4);
  replaceRecord(key, record);
  EXPECT_EQ(open(key).error, "no file");
  EXPECT_EQ(CacheEntry::decodeStoreRecord(bytes(record), false, true), nullptr);
}

// Two kinds of failure are told apart. A record whose magic or lengths do not fit reads as "no
// file", while one that is well formed but fails a hash or status check gives a message of its
// own.
TEST_P(CacheEntryTest, DamageIsRefusedWithItsMessageAndTheNextAnswerReplacesIt) {
  const HttpCacheKey key{kUrl, "Image", "", "", 0};
  ASSERT_TRUE(CacheEntry::write(key, kUrl, 200, bytes(kHeaders), bytes("the body"), client_));
  const std::string good = readAll(recordPath(key));
  const size_t payload = 37 + kUrl.size();
  // Starts from a fresh copy of the good record each time, so every case carries its own damage
  // alone.
  auto changed = [&good](size_t at, char to) {
    std::string record = good;
    record[at] = to;
    return record;
  };
  // The hashes cover the headers and the body but not the status, so a changed status leaves them
  // valid and only the status check can object. With `emptyBody` the body length and hash become 0
  // and the 8 bytes of "the body" are cut off, which keeps the record consistent; a different body
  // in `good` would need another number here.
  auto withStatus = [&good](uint32_t status, bool emptyBody) {
    std::string record = good;
    std::memcpy(&record[13 + kUrl.size()], &status, 4);
    if (emptyBody) {
      const uint32_t zero = 0;
      std::memcpy(&record[25 + kUrl.size()], &zero, 4);
      std::memcpy(&record[29 + kUrl.size()], &zero, 4);
      record.resize(record.size() - 8);
    }
    return record;
  };
  struct Case {
    const char* name;
    std::string record;
    std::string error;
  };
  // The URL length is a little-endian number at byte 8, so setting byte 9 to 4 turns 35 into 35 +
  // 1024 = 1059, beyond the 1023 allowed. The last case ends inside the 12 leading bytes, before
  // the URL length is complete.
  const Case cases[] = {
      {"header byte", changed(payload + 3, 'X'), "CacheEntry::open: header hash failed"},
      {"body byte", changed(good.size() - 1, 'X'), "CacheEntry::open: body hash failed"},
      {"header hash", changed(21 + kUrl.size(), '\x01'), "CacheEntry::open: header hash failed"},
      {"one byte longer", good + "x", "no file"},
      {"one byte shorter", good.substr(0, good.size() - 1), "no file"},
      {"magic", changed(0, 'Y'), "no file"},
      {"URL length 1024", changed(9, '\x04'), "no file"},
      {"404", withStatus(404, false),
       "CacheEntry::open: Non 200/301/302/303/307/308 Responses are "
       "not opened"},
      {"200 without body", withStatus(200, true),
       "CacheEntry::open: 200 response cannot have empty body"},
      {"cut to its first bytes", good.substr(0, 10), "no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replaceRecord(key, c.record);
    const CacheEntry::OpenResult read = open(key);
    EXPECT_EQ(read.entry, nullptr);
    EXPECT_EQ(read.error, c.error);
  }
  // The miss goes to the network, whose answer replaces the damaged record.
  ASSERT_TRUE(CacheEntry::write(key, kUrl, 200, bytes(kHeaders), bytes("renewed"), client_));
  const CacheEntry::OpenResult read = open(key);
  ASSERT_TRUE(read.entry) << read.error;
  EXPECT_EQ(read.entry->getBody(), "renewed");
  // Another URL than the one expected is no hit.
  EXPECT_EQ(open(key, kUrl + "x").error, "CacheEntry::open: url match failed");
}

TEST_P(CacheEntryTest, QueuedItemsAreWhatReadersSee) {
  // Keeps written items in the queue until drain is called. In the other tests a write is already
  // on disk when it returns.
  client_.drainLater = true;
  const HttpCacheKey key{kUrl, "", "", "", 0};
  ASSERT_TRUE(CacheEntry::write(key, kUrl, 200, bytes(kHeaders), bytes("queued"), client_));
  EXPECT_FALSE(std::filesystem::exists(recordPath(key)));
  CacheEntry::OpenResult read = open(key);
  ASSERT_TRUE(read.entry) << read.error;
  EXPECT_EQ(read.entry->getBody(), "queued");
  // The first open was answered from the queue. After the drain the same open must be answered
  // elsewhere, and the two counters show which way each lookup went.
  EXPECT_EQ(client_.lookupsFromPending.load(), 1);
  EXPECT_EQ(client_.drain(), 1);
  ASSERT_TRUE(std::filesystem::exists(recordPath(key)));
  EXPECT_EQ(open(key).entry->getBody(), "queued");
  EXPECT_EQ(client_.lookupsElsewhere.load(), 1);

  // A queued removal hides the record still on disk.
  client_.writeCacheAsync(key, nullptr);
  EXPECT_EQ(open(key).error, "no file");
  EXPECT_TRUE(std::filesystem::exists(recordPath(key)));
  EXPECT_EQ(client_.drain(), 1);
  EXPECT_FALSE(std::filesystem::exists(recordPath(key)));
  EXPECT_EQ(open(key).error, "no file");
}

TEST_P(CacheEntryTest, PayloadsAreCopiedSharedOrMapped) {
  const HttpCacheKey key{kUrl, "", "", "", 0};
  const std::string body(20000, 'm');
  ASSERT_TRUE(CacheEntry::write(key, kUrl, 200, bytes(kHeaders), bytes(body), client_));
  struct Case {
    const char* name;
    bool shared;
    bool mmap;
    int threshold;
    ReadOnlySharedBuffer::Residency residency;
    bool adjacent;  // headers and body in one buffer
  };
  // The body is 20000 bytes and the whole record 20109, so both sizes lie above the threshold of
  // 16384 and below 30000. Only the mapped case has both flags on and a size over its threshold.
  const Case cases[] = {
      {"copied", false, false, 16384, ReadOnlySharedBuffer::Residency::Resident, false},
      {"shared", true, false, 16384, ReadOnlySharedBuffer::Residency::Resident, true},
      {"mapped", true, true, 16384, ReadOnlySharedBuffer::Residency::Mapped, true},
      {"below the threshold", true, true, 30000, ReadOnlySharedBuffer::Residency::Resident, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedFlag shared(FFlag::HttpCacheEntryUseSharedPtr, c.shared);
    const ScopedFlag mmap(FFlag::HttpCacheEntryUseMmap, c.mmap);
    const ScopedInt threshold(DFInt::HttpCacheEntryUseMmapSizeThresholdBytes, c.threshold);
    const CacheEntry::OpenResult read = open(key);
    ASSERT_TRUE(read.entry) << read.error;
    const Buffer headers = read.entry->getHeadersBuffer();
    const Buffer payload = read.entry->getBodyBuffer();
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(payload), body);
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(headers), kHeaders);
    // (The store's buffers have their own residency.)
    if (!GetParam().store) {
      EXPECT_EQ(payload->residency(), c.residency);
    }
    // In one shared buffer the body starts right where the headers end. Copied parts are separate
    // buffers, so their addresses must not meet like this. This holds for both back ends.
    EXPECT_EQ(payload->data() == headers->data() + headers->size(), c.adjacent);
  }
  // Headers only: nothing of the payload is read.
  const CacheEntry::OpenResult head = CacheEntry::open(key, std::nullopt, true, client_);
  ASSERT_TRUE(head.entry) << head.error;
  EXPECT_EQ(head.entry->getStatus(), 200u);
  EXPECT_EQ(head.entry->getBody(), "");
}

// A store whose reads fail by raising, as a store's own errors do.
class ThrowingStore final : public ZvtStorage::MockStorageInterface {
 public:
  using MockStorageInterface::getInternal;
  // Overriding one overload hides the others of the same name in the base class; the using line
  // above brings them back.
  Buffer getInternal(const ZvtStorage::StorageKey&) override {
    throw std::runtime_error("the store's database is locked");
  }
};

TEST(CacheEntryStoreTest, AStoreErrorRaisedWhileReadingIsTheOpenError) {
  Flag::setFlagsLoaded();
  ThrowingStore store;
  // The client has no cache directory, so the store is the only place the entry could come from.
  // The exception must not leave open: its text becomes the error of the result.
  testing::TestCacheClient client("", &store);
  const HttpCacheKey key{kUrl, "", "", "", 0};
  const CacheEntry::OpenResult read = CacheEntry::open(key, std::nullopt, false, client);
  EXPECT_EQ(read.entry, nullptr);
  EXPECT_EQ(read.error, "the store's database is locked");
}

TEST(CacheEntryFileTest, VersionOneFilesAreReadAndOtherVersionsAreAbsent) {
  Flag::setFlagsLoaded();
  test::TempFolder folder("zvt-cacheentry-v1");
  testing::TestCacheClient client(folder.path());
  const HttpCacheKey key{kUrl, "", "", "", 0};
  const CacheEntry::Ptr v1 =
      CacheEntry::make(kUrl, 200, bytes(kHeaders), bytes("old body"), false, 3, 1);
  ASSERT_TRUE(v1);
  const std::string record = v1->serialize();
  // Version 1 stores a head of fixed size whatever the URL's length: 12 leading bytes, 1024 for
  // the URL and 24 from the status on, 1060 in all. With 37 bytes of headers and 8 of body the
  // file has 1105 bytes.
  ASSERT_EQ(record.size(), 1060 + kHeaders.size() + 8);
  const std::string path = folder.child(cacheFileName(key));
  writeAll(path, record);
  const CacheEntry::OpenResult read = CacheEntry::open(key, kUrl, false, client);
  ASSERT_TRUE(read.entry) << read.error;
  EXPECT_EQ(read.entry->getVersion(), 1u);
  EXPECT_EQ(read.entry->getBody(), "old body");
  EXPECT_EQ(read.entry->getCheckVersion(), 3u);
  EXPECT_EQ(read.entry->serializedSize(), record.size());

  for (const uint32_t version : {0u, 3u}) {
    SCOPED_TRACE(version);
    std::string other =
        CacheEntry::make(kUrl, 200, bytes(kHeaders), bytes("b"), false, 0)->serialize();
    // The version follows the 4-byte magic. The rest of the record stays valid, and a file does
    // exist at the path, so "no file" can only come from the version.
    std::memcpy(&other[4], &version, 4);
    writeAll(path, other);
    EXPECT_EQ(CacheEntry::open(key, std::nullopt, false, client).error, "no file");
  }
}

TEST(CacheEntryHashTest, UnalignedBytesHashAsAlignedOnesAndNothingHashesToZero) {
  // 12411 bytes, the same count and the same i * 7 modulo 256 pattern that the Python line below
  // hashes; the two must be changed together.
  std::vector<uint8_t> data(3 * 4096 + 123);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // The copy starts one byte into its buffer, so its address is odd and a hash that relied on
  // aligned word reads would show here.
  std::vector<uint8_t> shifted(data.size() + 1);
  std::memcpy(shifted.data() + 1, data.data(), data.size());
  EXPECT_EQ(hashBytes(shifted.data() + 1, data.size()), hashBytes(data.data(), data.size()));
  // Zero stands for an empty part by convention. The decoder script makes the same exception for
  // empty headers and bodies.
  EXPECT_EQ(hashBytes(nullptr, 0), 0u);
  const auto python =
      runProgram({kPython, "-c",
                  "import xxhash; print(xxhash.xxh32(bytes((i * 7) % 256 for i in range(12411)), "
                  "seed=12903780).intdigest())"});
  ASSERT_EQ(python.exitCode, 0) << python.errors;
  EXPECT_EQ(python.output, std::to_string(hashBytes(data.data(), data.size())) + "\n");
}

}  // namespace
}  // namespace ZVT::HttpCache::entry_tests
