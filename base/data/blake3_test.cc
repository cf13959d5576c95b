/*
 * Checks the hasher at two levels: whole digests against a fixed value and the b3sum program, and
 * the batch functions directly against the portable one. ourDigest builds a fresh hasher for each
 * call, so digests share no state except the selected backend, which belongs to the process. Tests
 * that change the backend do so through BackendScope, and the last test expects to find the best
 * one selected when it starts. The comparison with b3sum needs that program to be runnable from a
 * shell command.
 */
#include "base/data/blake3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/data/blake3_impl.h"
#include "base/data/hash_test_util.h"

namespace ZVT::Crypto {
namespace {

using hash_testing::hex;
using hash_testing::randomBytes;
using hash_testing::run;
using hash_testing::writeIn;

// Relies on the enumerators rising from the narrowest path to the widest: a best backend of kAvx2
// yields portable, SSE4.1 and AVX2.
std::vector<Blake3Backend> supportedBackends() {
  std::vector<Blake3Backend> backends = {Blake3Backend::kPortable};
  if (blake3BestBackend() >= Blake3Backend::kSse41) backends.push_back(Blake3Backend::kSse41);
  if (blake3BestBackend() >= Blake3Backend::kAvx2) backends.push_back(Blake3Backend::kAvx2);
  if (blake3BestBackend() >= Blake3Backend::kAvx512) backends.push_back(Blake3Backend::kAvx512);
  return backends;
}

// Puts the process back on the best path whatever the test did.
class BackendScope {
 public:
  // blake3SetBackend switches and hands back the backend it replaced, so a single call both saves
  // and sets.
  explicit BackendScope(Blake3Backend backend) : previous_(blake3SetBackend(backend)) {}
  ~BackendScope() { blake3SetBackend(previous_); }

 private:
  Blake3Backend previous_;
};

enum class Mode { kPlain, kKeyed, kDerive };

// Goes to the hasher and, between single quotes, into a shell command, so it must not contain a
// single quote.
const char kContext[] = "zvt 2026-12-17 blake3 test context";

// `key` is read only in keyed mode and must then hold a full key. A `pieceSeed` of 0 feeds the
// input in one update; any other value picks the piece size to start from.
std::string ourDigest(Mode mode, const std::string& key, const std::string& input, size_t outLength,
                      size_t pieceSeed) {
  Blake3Hasher hasher;
  if (mode == Mode::kKeyed) hasher.initKeyed(reinterpret_cast<const uint8_t*>(key.data()));
  if (mode == Mode::kDerive) hasher.initDeriveKey(kContext);
  if (pieceSeed == 0) {
    hasher.update(input.data(), input.size());
  } else {
    // Pieces that straddle block, chunk and subtree boundaries in every way.
    static const size_t kPieces[] = {1, 63, 64, 65, 1023, 1024, 1025, 4096, 65537, 7};
    size_t at = 0;
    // The sizes are used in rotation: seed 9 starts with 7 bytes, then 1, 63, 64 and so on. An
    // empty input never enters the loop, so the hasher is finalized without any update.
    for (size_t i = pieceSeed; at < input.size(); ++i) {
      const size_t n = std::min(kPieces[i % std::size(kPieces)], input.size() - at);
      hasher.update(input.data() + at, n);
      at += n;
    }
  }
  std::string out(outLength, '\0');
  hasher.finalize(out.data(), out.size());
  return hex(out);
}

// Needs no outside program, so it still tells something where b3sum is absent.
TEST(Blake3, KnownEmptyDigest) {
  EXPECT_EQ(ourDigest(Mode::kPlain, "", "", 32, 0),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Every size class of the tree (inside a block, at and across block and
// chunk edges, several chunks, around a batch of sixteen chunks, an odd
// number of megabytes) in every mode, output length and compression path,
// whole and in pieces, against b3sum.
TEST(Blake3, MatchesB3sumInEveryModeLengthAndPath) {
  constexpr size_t kMiB = 1 << 20;
  // With chunks of 1024 bytes, 16385 is sixteen chunks and one byte, 17408 exactly seventeen
  // chunks, and 31745 thirty-one chunks and one byte.
  const size_t kSizes[] = {0,    1,    63,    64,    65,    1023,     1024,           1025,
                           2048, 3072, 16385, 17408, 31745, kMiB + 1, 5 * kMiB + 4099};
  ZVT::test::TempFolder dir("zvt-hash");
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> inputs;
  std::string files;
  for (size_t size : kSizes) {
    inputs.push_back(randomBytes(size, size + 17));
    // The files are named in the order of `inputs`, so line i of b3sum's output belongs to
    // inputs[i].
    files += " " + writeIn(dir, "in" + std::to_string(size), inputs.back());
  }
  const std::string key = randomBytes(kBlake3KeyLength, 99);
  const std::string keyFile = writeIn(dir, "key", key);

  struct Reference {
    Mode mode;
    size_t length;
    std::string flags;
  };
  const Reference references[] = {
      {Mode::kPlain, 32, ""},
      {Mode::kPlain, 200, "--length 200"},
      {Mode::kPlain, 1, "--length 1"},
      {Mode::kKeyed, 32, "--keyed"},
      {Mode::kKeyed, 100, "--keyed --length 100"},
      {Mode::kDerive, 32, std::string("--derive-key '") + kContext + "'"},
      {Mode::kDerive, 70, std::string("--derive-key '") + kContext + "' --length 70"},
  };
  for (const Reference& ref : references) {
    // One run hashes all the files. In keyed mode b3sum reads the key from standard input, hence
    // the redirection.
    const std::string command =
        "b3sum --no-names " + ref.flags + files + (ref.mode == Mode::kKeyed ? " < " + keyFile : "");
    const std::string output = run(command);
    std::vector<std::string> expected;
    size_t at = 0;
    // Splits at newlines and keeps the last line, which has none after it: find then returns npos
    // and min turns that into the end of the output. A trailing newline would add an empty entry
    // and fail the count below.
    while (at <= output.size()) {
      const size_t end = std::min(output.find('\n', at), output.size());
      expected.push_back(output.substr(at, end - at));
      at = end + 1;
    }
    // Stops here on a wrong number of lines, since expected[i] is indexed without a check below.
    ASSERT_EQ(expected.size(), inputs.size()) << command;
    for (Blake3Backend backend : supportedBackends()) {
      BackendScope scope(backend);
      for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(command + " size " + std::to_string(kSizes[i]) + " path " +
                     blake3BackendName(backend));
        EXPECT_EQ(ourDigest(ref.mode, key, inputs[i], ref.length, 0), expected[i]);
        // i + 1 is never 0, so this call always goes in pieces, and neighbouring sizes start from
        // different piece lengths.
        EXPECT_EQ(ourDigest(ref.mode, key, inputs[i], ref.length, i + 1), expected[i]);
      }
    }
  }
}

TEST(Blake3, ExtendedOutputIsOneStream) {
  const std::string input = randomBytes(5000, 3);
  Blake3Hasher hasher;
  hasher.update(input.data(), input.size());
  std::string longOut(1000, '\0');
  hasher.finalize(longOut.data(), longOut.size());
  // Offsets around 64 start just before, on and just after the edge of an output block. The
  // furthest read ends at 700, inside the 1000 bytes, so substr never comes back short.
  for (size_t seek : {0u, 1u, 63u, 64u, 65u, 500u}) {
    for (size_t length : {1u, 31u, 64u, 200u}) {
      std::string part(length, '\0');
      hasher.finalizeSeek(seek, part.data(), part.size());
      EXPECT_EQ(part, longOut.substr(seek, length)) << seek << "+" << length;
    }
  }
}

TEST(Blake3, FinalizeLeavesTheStateAndResetKeepsTheMode) {
  const std::string a = randomBytes(3000, 5);
  const std::string b = randomBytes(2100, 6);
  const std::string key = randomBytes(32, 7);
  Blake3Hasher hasher;
  hasher.initKeyed(reinterpret_cast<const uint8_t*>(key.data()));
  hasher.update(a.data(), a.size());
  std::string first(32, '\0');
  hasher.finalize(first.data(), first.size());
  EXPECT_EQ(hex(first), ourDigest(Mode::kKeyed, key, a, 32, 0));
  // Continues the same hasher after finalize. The 3000 bytes so far end 952 bytes into the third
  // chunk, so `b` has to resume a partly filled chunk.
  hasher.update(b.data(), b.size());
  std::string second(32, '\0');
  hasher.finalize(second.data(), second.size());
  EXPECT_EQ(hex(second), ourDigest(Mode::kKeyed, key, a + b, 32, 0));

  // No initKeyed follows: the digest can match a fresh keyed one only if reset drops the input but
  // keeps the key.
  hasher.reset();
  hasher.update(b.data(), b.size());
  hasher.finalize(second.data(), second.size());
  EXPECT_EQ(hex(second), ourDigest(Mode::kKeyed, key, b, 32, 0));
}

// The vector paths against the portable one, below the hasher: every batch
// size up to two full batches of the widest path and a remainder, chunks
// and parents, and counters that carry into the high word.
TEST(Blake3, VectorPathsEqualThePortableOne) {
  using namespace detail;
  constexpr size_t kMaxCount = 33;
  const std::string data = randomBytes(kMaxCount * kBlake3ChunkLength, 11);
  uint32_t key[8];
  // Eight different words, each of differing bytes, so that a swapped word or a wrong byte order
  // changes the result.
  for (int i = 0; i < 8; ++i) key[i] = 0x01020304u * static_cast<uint32_t>(i + 1);
  // `paths` and `needs` run in parallel: needs[p] is the least backend the processor must offer
  // for paths[p] to be called.
  const HashManyFunction paths[] = {&hashManySse41, &hashManyAvx2, &hashManyAvx512};
  const Blake3Backend needs[] = {Blake3Backend::kSse41, Blake3Backend::kAvx2,
                                 Blake3Backend::kAvx512};
  for (size_t p = 0; p < std::size(paths); ++p) {
    if (blake3BestBackend() < needs[p]) continue;
    for (size_t count = 1; count <= kMaxCount; ++count) {
      // From 0xFFFFFFFC, input 4 is the first whose counter passes 32 bits: between two batches of
      // four, but inside one batch of sixteen. 5 << 40 starts with a high word of 1280 and a low
      // word of 0.
      for (uint64_t counter : {uint64_t{0}, uint64_t{0xFFFFFFFCu}, uint64_t{5} << 40}) {
        for (bool parents : {false, true}) {
          const uint8_t* inputs[kMaxCount];
          const size_t stride = parents ? kBlake3BlockLength : kBlake3ChunkLength;
          for (size_t i = 0; i < count; ++i)
            inputs[i] = reinterpret_cast<const uint8_t*>(data.data()) + i * stride;
          // A parent is one block; a chunk is sixteen. Only chunks advance the counter, so
          // `!parents` is passed as incrementCounter below.
          const size_t blocks = parents ? 1 : kBlake3ChunkLength / kBlake3BlockLength;
          const uint8_t flags = parents ? kParent : kKeyedHash;
          const uint8_t start = parents ? 0 : kChunkStart;
          const uint8_t end = parents ? 0 : kChunkEnd;
          std::string expected(32 * count, '\0');
          std::string actual(32 * count, '\0');
          hashManyPortable(inputs, count, blocks, key, counter, !parents, flags, start, end,
                           reinterpret_cast<uint8_t*>(expected.data()));
          paths[p](inputs, count, blocks, key, counter, !parents, flags, start, end,
                   reinterpret_cast<uint8_t*>(actual.data()));
          EXPECT_EQ(hex(actual), hex(expected))
              << blake3BackendName(needs[p]) << " count " << count << " counter " << counter
              << (parents ? " parents" : " chunks");
        }
      }
    }
  }
}

TEST(Blake3, BackendSelectionIsClampedToTheProcessor) {
  const Blake3Backend best = blake3BestBackend();
  EXPECT_EQ(blake3CurrentBackend(), best);
  {
    BackendScope scope(Blake3Backend::kPortable);
    EXPECT_EQ(blake3CurrentBackend(), Blake3Backend::kPortable);
    // Asks for the widest path whatever the processor has, and expects the best available one. The
    // scope still restores the backend it saved on entry, not the one set here.
    blake3SetBackend(Blake3Backend::kAvx512);
    EXPECT_EQ(blake3CurrentBackend(), best);
  }
  EXPECT_EQ(blake3CurrentBackend(), best);
  EXPECT_STREQ(blake3BackendName(Blake3Backend::kSse41), "sse4.1");
  EXPECT_STREQ(blake3BackendName(Blake3Backend::kAvx512), "avx512");
}

}  // namespace
}  // namespace ZVT::Crypto
