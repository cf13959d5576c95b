/*
 * Checks the hash handles, one-shot functions, keyed hashes, HMAC and state pools against results
 * computed elsewhere: command-line digest tools, python3 and fixed vectors. Input comes from a
 * seeded generator and is mostly written to a scratch folder, so that the library and the external
 * program read the same bytes. A handle goes through a create call, updates and a digest read,
 * after which its result stays fixed until it is reset or created again. The external programs
 * must be installed, because a command that exits with an error fails the test. The pool tests
 * also need the slots to be free at the start, so no handle may outlive its test.
 */
#include "base/data/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/data/hash_test_util.h"
#include "base/flags/flags_test_util.h"
#include "base/flags/flog.h"
#include "platform/mappings_test_util.h"

namespace ZVT::Crypto {
namespace {

using hash_testing::firstField;
using hash_testing::hex;
using hash_testing::randomBytes;
using hash_testing::run;
using hash_testing::writeIn;

using FLog::testing::LogCapture;

// Feeds `input` in uneven pieces.
void feedInPieces(Hash& hash, const std::string& input) {
  // The sizes are used in turn, so later pieces start at odd offsets such as 1, 6, 70 and 170. The
  // last piece is cut to what is left: 1000 bytes go in as 1, 5, 64, 100 and 830. Empty input
  // makes no update call.
  static const size_t kPieces[] = {1, 5, 64, 100, 4093};
  size_t at = 0;
  for (size_t i = 0; at < input.size(); ++i) {
    const size_t n = std::min(kPieces[i % std::size(kPieces)], input.size() - at);
    hash.update(input.data() + at, n);
    at += n;
  }
}

std::string hexOf(const std::string& key) { return hex(key); }

// Each algorithm is computed three ways over the same bytes: one-shot, through a handle fed in
// pieces, and by the external tool, whose output is the reference.
TEST(HashDigests, MatchTheCommandLineTools) {
  // The sizes cover empty input, less than a block, a length that is no multiple of 64, an exact
  // power of two, and 1048583 bytes, just past 1 MiB.
  const size_t kSizes[] = {0, 3, 1000, 4096, (1 << 20) + 7};
  ZVT::test::TempFolder dir("zvt-hash");
  ASSERT_FALSE(dir.path().empty());
  for (size_t size : kSizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string input = randomBytes(size, size * 3 + 1);
    const std::string file = writeIn(dir, "in", input);

    struct Case {
      const char* name;
      std::string command;
      std::string oneShot;
      // All creators share this signature so that one loop can drive them; MD5 and SHA-1 have a
      // fixed length, so their lambdas drop the argument.
      void (*create)(Hash&, int);
      int length;
    };
    // b2sum takes its length in bits and b3sum in bytes: "-l 128" and "--length 16" both ask for
    // 16 bytes. The last member is the digest length in bytes.
    const Case cases[] = {
        {"md5", "md5sum " + file, md5Hex(input.data(), input.size()),
         [](Hash& h, int) { Hash::createMd5(h); }, 16},
        {"sha1", "sha1sum " + file, sha1Hex(input.data(), input.size()),
         [](Hash& h, int) { Hash::createSha1(h); }, 20},
        {"blake2b-1", "b2sum -l 8 " + file, blake2bHex(input.data(), input.size(), 1),
         &Hash::createBlake2b, 1},
        {"blake2b-16", "b2sum -l 128 " + file, blake2bHex(input.data(), input.size(), 16),
         &Hash::createBlake2b, 16},
        {"blake2b-64", "b2sum " + file, blake2bHex(input.data(), input.size(), 64),
         &Hash::createBlake2b, 64},
        {"blake3-16", "b3sum --length 16 " + file, blake3Hex(input.data(), input.size(), 16),
         &Hash::createBlake3, 16},
        {"blake3-32", "b3sum " + file, blake3Hex(input.data(), input.size(), 32),
         &Hash::createBlake3, 32},
        {"blake3-64", "b3sum --length 64 " + file, blake3Hex(input.data(), input.size(), 64),
         &Hash::createBlake3, 64},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The tools print the digest followed by the file name, so only the text before the first
      // space is compared.
      const std::string expected = firstField(run(c.command));
      EXPECT_EQ(c.oneShot, expected);
      // Two hex digits per byte, so 16 bytes need 32 characters. This checks the reference itself:
      // a wrong length option in the command would show here.
      EXPECT_EQ(expected.size(), static_cast<size_t>(2 * c.length));
      Hash hash;
      c.create(hash, c.length);
      feedInPieces(hash, input);
      EXPECT_EQ(hash.hexDigest(), expected);
      // Reads the raw bytes after the hex text from the same handle, so the second read has to
      // work on an already finalised state.
      EXPECT_EQ(hex(hash.digest()), expected);
    }
    // Compares the raw one-shot functions with their hex forms; 20 bytes is a BLAKE length that
    // the table above does not use.
    EXPECT_EQ(hex(md5(input.data(), input.size())), md5Hex(input.data(), input.size()));
    EXPECT_EQ(hex(sha1(input.data(), input.size())), sha1Hex(input.data(), input.size()));
    EXPECT_EQ(hex(blake3(input.data(), input.size(), 20)),
              blake3Hex(input.data(), input.size(), 20));
    EXPECT_EQ(hex(blake2b(input.data(), input.size(), 20)),
              blake2bHex(input.data(), input.size(), 20));
  }
}

TEST(HashHandle, FinalizeCopiesOnlyIntoRoomAndAlwaysReturnsTheLength) {
  struct Case {
    void (*create)(Hash&, int);
    int length;
  };
  const Case cases[] = {
      {[](Hash& h, int) { Hash::createMd5(h); }, 16},
      {[](Hash& h, int) { Hash::createSha1(h); }, 20},
      {&Hash::createBlake2b, 7},
      {&Hash::createBlake3, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Hash hash;
    c.create(hash, c.length);
    hash.update("abc", 3);
    // Larger than the longest digest here (40 bytes), so there is a byte behind every digest to
    // inspect.
    uint8_t out[64];
    std::fill(std::begin(out), std::end(out), 0xEE);
    // A null buffer gets nothing even with a stated size of 64, yet the length comes back, so a
    // caller can ask for the size first.
    EXPECT_EQ(hash.finalize(nullptr, 64), c.length);
    // One byte too few must leave the buffer untouched rather than hold a truncated digest; the
    // 0xEE fill makes any write visible.
    EXPECT_EQ(hash.finalize(out, static_cast<size_t>(c.length) - 1), c.length);
    EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(hash.finalize(out, sizeof(out)), c.length);
    EXPECT_EQ(hex(out, static_cast<size_t>(c.length)), hash.hexDigest());
    // With room to spare, the byte right behind the digest must keep its fill value.
    EXPECT_EQ(out[c.length], 0xEE);
  }
}

TEST(HashHandle, DigestIsFixedUntilReset) {
  Hash hash;
  Hash::createMd5(hash);
  hash.update("abc", 3);
  const std::string first = hash.hexDigest();
  EXPECT_EQ(first, "900150983cd24fb0d6963f7d28e17f72");
  // Reading the digest has closed the state, so this update must have no effect.
  hash.update("def", 3);
  EXPECT_EQ(hash.hexDigest(), first);

  std::string text = "keep:";
  hash.appendHexDigest(text);
  EXPECT_EQ(text, "keep:" + first);
  // The overload that takes a string replaces its content, while the append form above keeps the
  // prefix.
  hash.hexDigest(text);
  EXPECT_EQ(text, first);
  std::string bytes = "x";
  hash.appendDigest(bytes);
  // One byte of prefix plus the 16 raw bytes of MD5.
  EXPECT_EQ(bytes.size(), 17u);
  hash.digest(bytes);
  EXPECT_EQ(hex(bytes), first);

  // Reset reopens the handle with the same algorithm and no input. Without it the digest would
  // still be that of "abc".
  hash.reset();
  hash.update("abcdef", 6);
  EXPECT_EQ(hash.hexDigest(), md5Hex("abcdef", 6));

  Hash sha;
  Hash::createSha1(sha);
  EXPECT_EQ(sha.hexDigest(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha.hexDigest().size(), 40u);
  // Creating on a handle that already holds a finalised SHA-1 state replaces it: the result is the
  // MD5 of empty input.
  Hash::createMd5(sha);
  EXPECT_EQ(sha.hexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HashHandle, BadLengthsAndEmptyHandlesGiveNothing) {
  // Accepted lengths end at 64, so 65 is the nearest value above the range, and 0 and -1 lie below
  // it.
  for (int length : {0, -1, 65, 1000}) {
    Hash hash;
    Hash::createBlake2b(hash, length);
    EXPECT_TRUE(hash.empty()) << length;
    Hash::createBlake3(hash, length);
    EXPECT_TRUE(hash.empty()) << length;
    // Update and reset on an empty handle must do nothing, and the reads after them give zero or
    // empty text.
    hash.update("abc", 3);
    hash.reset();
    EXPECT_EQ(hash.finalize(nullptr, 0), 0);
    EXPECT_EQ(hash.hexDigest(), "");
    EXPECT_EQ(hash.digest(), "");
  }
  EXPECT_EQ(blake3Hex("abc", 3, 0), "");
  EXPECT_EQ(blake3Hex("abc", 3, 65), "");
  EXPECT_EQ(blake2b("abc", 3, 65), "");
  // A null pointer with a non-zero length gives no digest, while null with length zero counts as
  // empty input and gives the normal digest of it.
  EXPECT_EQ(md5Hex(nullptr, 3), "");
  EXPECT_EQ(sha1Hex(nullptr, 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  Hash moved;
  Hash::createBlake3(moved, 32);
  Hash target(std::move(moved));
  // The moved-from handle is read on purpose: the move must hand over the state and leave the
  // source empty.
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(target.hexDigest(), blake3Hex("", 0, 32));
}

TEST(HashPool, FifthLiveStateComesFromTheHeapAndSlotsAreReused) {
  StatePool& pool = HashStateMd5::pool();
  // The handles are held by pointer, so growth of the vector moves only pointers and each handle
  // stays where it was created.
  std::vector<std::unique_ptr<Hash>> live;
  for (int i = 0; i < 5; ++i) {
    live.push_back(std::make_unique<Hash>());
    Hash::createMd5(*live.back());
  }
  // The first four handles fill the pool, which holds only if no other MD5 state is alive at this
  // point. The fifth must still work from outside it.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(pool.contains(live[i]->state())) << i;
  EXPECT_FALSE(pool.contains(live[4]->state()));
  EXPECT_EQ(live[4]->hexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
  std::vector<const void*> slots;
  for (int i = 0; i < 4; ++i) slots.push_back(live[i]->state());
  // Destroying the handles gives their states back. The saved addresses are only compared from
  // here on, never dereferenced.
  live.clear();

  for (int i = 0; i < 4; ++i) {
    live.push_back(std::make_unique<Hash>());
    Hash::createMd5(*live.back());
    EXPECT_NE(std::find(slots.begin(), slots.end(), live.back()->state()), slots.end()) << i;
  }
  // The order in which slots are handed out again is not part of the check, so both lists are
  // sorted. Equality then shows that each of the four slots came back exactly once.
  std::sort(slots.begin(), slots.end());
  std::vector<const void*> again;
  for (auto& h : live) again.push_back(h->state());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, slots);
}

// Several threads take and give back states of every class, more at once
// than the pools hold; each must see its own correct digest and the pools
// must end with all four slots free and distinct.
TEST(HashPool, ConcurrentUseKeepsStatesApart) {
  const std::string input = randomBytes(300, 42);
  const std::string md5Expected = md5Hex(input.data(), input.size());
  const std::string b2Expected = blake2bHex(input.data(), input.size(), 24);
  const std::string b3Expected = blake3Hex(input.data(), input.size(), 24);
  // The threads only count mismatches; the assertion runs on the main thread after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 300; ++round) {
        // Declared inside the loop, so every round takes three states and gives them back at its
        // end.
        Hash a, b, c;
        Hash::createMd5(a);
        Hash::createBlake2b(b, 24);
        Hash::createBlake3(c, 24);
        for (Hash* h : {&a, &b, &c}) h->update(input.data(), input.size());
        if (a.hexDigest() != md5Expected || b.hexDigest() != b2Expected ||
            c.hexDigest() != b3Expected)
          failures.fetch_add(1);
      }
    });
  }
  // The threads use the locals above by reference and hold pool slots, so all must finish before
  // the count is read and the pools are examined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  for (StatePool* pool : {&HashStateMd5::pool(), &HashStateBlake2b::pool()}) {
    std::vector<std::unique_ptr<Hash>> live;
    std::vector<const void*> states;
    for (int i = 0; i < 4; ++i) {
      live.push_back(std::make_unique<Hash>());
      if (pool == &HashStateMd5::pool()) {
        Hash::createMd5(*live.back());
      } else {
        Hash::createBlake2b(*live.back(), 24);
      }
      // A slot lost during the concurrent rounds would push one of these four handles to the heap
      // and fail here.
      EXPECT_TRUE(pool->contains(live.back()->state()));
      states.push_back(live.back()->state());
    }
    std::sort(states.begin(), states.end());
    // After sorting, equal addresses would be neighbours, so std::unique returns the end only if
    // no slot was handed out twice.
    EXPECT_EQ(std::unique(states.begin(), states.end()), states.end());
  }
}

TEST(KeyedBlake2b, MatchesPythonForEveryAcceptedKeySize) {
  const std::string input = randomBytes(777, 8);
  ZVT::test::TempFolder dir("zvt-hash");
  const std::string file = writeIn(dir, "in", input);
  // 16 and 64 are the smallest and largest accepted key sizes; 33 is an odd size between them.
  for (size_t keyLength : {16u, 33u, 64u}) {
    for (size_t digestLength : {1u, 32u, 64u}) {
      SCOPED_TRACE(std::to_string(keyLength) + "/" + std::to_string(digestLength));
      const std::string key = randomBytes(keyLength, keyLength);
      // Must exist before the call it watches. An empty capture shows that the key was accepted
      // without a message.
      LogCapture capture;
      const std::string ours =
          keyedBlake2bHex(input.data(), input.size(), key.data(), key.size(), digestLength);
      EXPECT_TRUE(capture.all().empty());
      // The key is passed as hex because random bytes may contain zeros or shell characters.
      // Python prints only the digest, so no field needs to be cut out.
      const std::string expected =
          run("python3 -c 'import hashlib,sys; print(hashlib.blake2b(open(sys.argv[1], "
              "\"rb\").read(), key=bytes.fromhex(sys.argv[2]), "
              "digest_size=int(sys.argv[3])).hexdigest())' " +
              file + " " + hexOf(key) + " " + std::to_string(digestLength));
      EXPECT_EQ(ours, expected);
      EXPECT_EQ(hex(keyedBlake2b(input.data(), input.size(), key.data(), key.size(), digestLength)),
                expected);
    }
  }
}

TEST(KeyedBlake2b, RefusesEmptyShortAndLongKeys) {
  // As long as the largest case, so every key length below stays inside the buffer.
  const std::string key = randomBytes(100, 1);
  struct Case {
    size_t keyLength;
    const char* message;
  };
  // 15 and 65 are the nearest sizes outside the accepted range. An empty key has a longer message
  // of its own.
  const Case cases[] = {
      {0,
       "[FLog::Error] Blake2b key size below minimum size of 16. Computed hash will be "
       "insecure."},
      {1, "[FLog::Error] Blake2b key size below minimum size of 16."},
      {15, "[FLog::Error] Blake2b key size below minimum size of 16."},
      {65, "[FLog::Error] Blake2b key size is above maximum size of 64."},
      {100, "[FLog::Error] Blake2b key size is above maximum size of 64."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyLength);
    // A new capture for each case, so a message from an earlier key size cannot satisfy the check.
    LogCapture capture;
    EXPECT_EQ(keyedBlake2b("abc", 3, key.data(), c.keyLength, 32), "");
    EXPECT_EQ(keyedBlake2bHex("abc", 3, key.data(), c.keyLength, 32), "");
    EXPECT_TRUE(capture.contains(c.message));
  }
}

TEST(KeyedBlake3, MatchesB3sumAndRefusesOtherKeySizes) {
  const std::string input = randomBytes(5000, 9);
  // 64 bytes, so that the longest refused size can be read from it; the accepted calls use the
  // first 32, the same bytes that go into the key file.
  const std::string key = randomBytes(64, 10);
  ZVT::test::TempFolder dir("zvt-hash");
  const std::string file = writeIn(dir, "in", input);
  const std::string keyFile = writeIn(dir, "key", key.substr(0, 32));
  {
    LogCapture capture;
    // With --keyed, b3sum reads the raw key from standard input, so the data has to be given as a
    // file name.
    EXPECT_EQ(keyedBlake3Hex(input.data(), input.size(), key.data(), 32, 32),
              firstField(run("b3sum --keyed " + file + " < " + keyFile)));
    EXPECT_EQ(keyedBlake3Hex(input.data(), input.size(), key.data(), 32, 64),
              firstField(run("b3sum --keyed --length 64 " + file + " < " + keyFile)));
    EXPECT_TRUE(capture.all().empty());
  }
  // Unlike keyed BLAKE2b there is no range: both neighbours of 32 are refused, and so are 16 and
  // 64, which BLAKE2b accepts.
  for (size_t keyLength : {0u, 1u, 16u, 31u, 33u, 64u}) {
    SCOPED_TRACE(keyLength);
    LogCapture capture;
    EXPECT_EQ(keyedBlake3(input.data(), input.size(), key.data(), keyLength, 32), "");
    EXPECT_EQ(keyedBlake3Hex(input.data(), input.size(), key.data(), keyLength, 32), "");
    EXPECT_TRUE(capture.contains("[FLog::Error] Blake3 key size must be 32"));
  }
}

// RFC 2202's vectors, each also recomputed by python3's hmac module.
TEST(Hmac, MatchesRfc2202AndPython) {
  // Separate keys because several vectors use a key as long as the digest: 16 bytes for MD5 and 20
  // for SHA-1.
  struct Case {
    std::string md5Key;
    std::string sha1Key;
    std::string data;
    const char* md5;
    const char* sha1;
  };
  // The bytes 0x01 to 0x19, the 25-byte key of the fourth case.
  std::string counting;
  for (int i = 1; i <= 25; ++i) counting.push_back(static_cast<char>(i));
  const Case cases[] = {
      {std::string(16, '\x0b'), std::string(20, '\x0b'), "Hi There",
       "9294727a3638bb1c13f48ef8158bfc9d", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(16, '\xaa'), std::string(20, '\xaa'), std::string(50, '\xdd'),
       "56be34521d144c88dbb8c733f0e8b3f6", "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {counting, counting, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79",
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(16, '\x0c'), std::string(20, '\x0c'), "Test With Truncation",
       "56461ef2342edc00f9bab995690efd4c", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(80, '\xaa'), std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'), std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  const std::string python =
      "python3 -c 'import hmac,sys; k,d=bytes.fromhex(sys.argv[1]),bytes.fromhex(sys.argv[2]); "
      "print(hmac.new(k,d,sys.argv[3]).hexdigest())' ";
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("RFC 2202 case " + std::to_string(++number));
    // Python is compared with the table first, so a mistyped vector can be told from an error in
    // the library, which the calls below check.
    EXPECT_EQ(run(python + hex(c.md5Key) + " " + hex(c.data) + " md5"), c.md5);
    EXPECT_EQ(run(python + hex(c.sha1Key) + " " + hex(c.data) + " sha1"), c.sha1);
    EXPECT_EQ(hmacMd5Hex(c.data.data(), c.data.size(), c.md5Key.data(), c.md5Key.size()), c.md5);
    EXPECT_EQ(hmacSha1Hex(c.data.data(), c.data.size(), c.sha1Key.data(), c.sha1Key.size()),
              c.sha1);
    EXPECT_EQ(hex(hmacSha1(c.data.data(), c.data.size(), c.sha1Key.data(), c.sha1Key.size())),
              c.sha1);
  }
}

TEST(Hmac, LongKeyEqualsItsDigestAndSetKeyStartsOver) {
  const std::string key = randomBytes(150, 12);
  const std::string data = randomBytes(1000, 13);
  // HMAC replaces a key longer than the 64-byte block by its raw digest. The 150-byte key must
  // therefore give the same result as its 16-byte MD5 or 20-byte SHA-1.
  const std::string md5Key = md5(key.data(), key.size());
  const std::string sha1Key = sha1(key.data(), key.size());
  EXPECT_EQ(hmacMd5Hex(data.data(), data.size(), key.data(), key.size()),
            hmacMd5Hex(data.data(), data.size(), md5Key.data(), md5Key.size()));
  EXPECT_EQ(hmacSha1Hex(data.data(), data.size(), key.data(), key.size()),
            hmacSha1Hex(data.data(), data.size(), sha1Key.data(), sha1Key.size()));

  Hmac hmac;
  Hmac::createSha1(hmac);
  hmac.setKey("other", 5);
  hmac.update("junk", 4);
  // Finalises the first computation without taking its bytes, so the next setKey has to discard
  // both the old key and a closed state.
  EXPECT_EQ(hmac.finalize(nullptr, 0), 20);
  hmac.setKey(key.data(), key.size());
  // Steps of 77 bytes do not line up with the 64-byte block; 1000 bytes make twelve full pieces
  // and a last one of 76.
  for (size_t at = 0; at < data.size(); at += 77)
    hmac.update(data.data() + at, std::min<size_t>(77, data.size() - at));
  const std::string expected = hmacSha1Hex(data.data(), data.size(), key.data(), key.size());
  EXPECT_EQ(hmac.hexDigest(), expected);
  EXPECT_EQ(hmac.hexDigest(), expected) << "finalises once";
  uint8_t out[20];
  EXPECT_EQ(hmac.finalize(out, sizeof(out)), 20);
  EXPECT_EQ(hex(out, sizeof(out)), expected);
  std::string text = "k=";
  hmac.appendHexDigest(text);
  EXPECT_EQ(text, "k=" + expected);
  EXPECT_EQ(hex(hmac.digest()), expected);
}

// 2 GiB and more must not wrap a 32-bit length. The input is zero pages
// that cost no memory; the references read the same bytes from a pipe.
TEST(HashDigests, InputsOfTwoGibibytesAndMoreHashRight) {
  // 2147483651 bytes, four more than a signed 32-bit integer can hold. The shift is done in size_t
  // because the result would not fit an int.
  const size_t length = (size_t{2} << 30) + 3;
  const void* mapping = platform::testing::mapZeroPages(length);
  // Stops here if the mapping failed, before a null pointer is hashed. The later checks do not
  // stop the test, so the unmapping at the end is reached even when a digest differs.
  ASSERT_NE(mapping, nullptr);
  const std::string zeros = "head -c " + std::to_string(length) + " /dev/zero | ";
  EXPECT_EQ(blake3Hex(mapping, length, 32), firstField(run(zeros + "b3sum")));
  EXPECT_EQ(sha1Hex(mapping, length), firstField(run(zeros + "sha1sum")));
  platform::testing::unmapZeroPages(mapping, length);
}

}  // namespace
}  // namespace ZVT::Crypto
