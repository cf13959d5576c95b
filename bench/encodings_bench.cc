// Encodings and sketches against their usual references:
//   Base64Encode / Base64Decode: 64 MiB through the stream coders (into a
//     fixed stream buffer, and into a string through the string helpers)
//     against OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock;
//   Split*: the split hash map with 1M text keys and 1M pointer keys against
//     absl::flat_hash_map and std::unordered_map (insert from empty without
//     reserve, then hits in another order); the counter bytes_per_entry is
//     the memory the container holds for its entries (keys' own heap text
//     not included);
//   TDigest: 10^7 adds then p50, p99 and p99.9 against keeping the values
//     and std::nth_element for each; max_rank_error is the largest distance
//     of an estimate's rank from its target (0 for nth_element).
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/data/base64_string.h"
#include "base/data/hex_base64.h"
#include "base/data/split_hash_map.h"
#include "base/data/tdigest.h"
#include "base/runtime/arena.h"

namespace {

// --- Base64 -----------------------------------------------------------------

constexpr size_t kBase64Bytes = 64 << 20;

// Filled once, on the first call, and shared by the encoders and encodedText(). The fixed seed
// gives the same bytes on every run. The size, 64 MiB, is a multiple of 8, so the last 8-byte copy
// ends exactly at the end of the string; another size would need its tail handled.
const std::string& randomBytes() {
  static const std::string bytes = [] {
    std::mt19937_64 rng(1);
    std::string s(kBase64Bytes, '\0');
    for (size_t i = 0; i < s.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  }();
  return bytes;
}

// Built once from randomBytes(), so the three decoders read the same text and the encoding is no
// part of their work inside the timed loop.
const std::string& encodedText() {
  static const std::string text =
      ZVT::Crypto::base64Encode(randomBytes().data(), randomBytes().size());
  return text;
}

// A put area over caller memory, as EVP writes into a caller's buffer.
class FixedBuffer final : public std::streambuf {
 public:
  // The put area is the vector's whole memory, so the vector must outlive the buffer and not be
  // resized meanwhile. overflow() is not overridden: once the area is full, the base class reports
  // end of file instead of growing it.
  explicit FixedBuffer(std::vector<char>& memory) {
    setp(memory.data(), memory.data() + memory.size());
  }
};

void Base64EncodeStream(benchmark::State& state) {
  const std::string& in = randomBytes();
  // Four characters for each started group of three bytes: 67108864 bytes make 22369622 groups,
  // hence 89478488 characters.
  std::vector<char> out((in.size() + 2) / 3 * 4);
  const auto* begin = reinterpret_cast<const uint8_t*>(in.data());
  for (auto _ : state) {
    // A new buffer for each iteration puts the write position back at the start; a reused one
    // would already be full in the second iteration.
    FixedBuffer buffer(out);
    ZVT::base64EncodeToStream(begin, begin + in.size(), &buffer);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void Base64EncodeString(benchmark::State& state) {
  const std::string& in = randomBytes();
  // Lives across the iterations, so capacity left by one run is there for the next, unlike a
  // string made inside the loop.
  std::string out;
  for (auto _ : state) {
    ZVT::base64EncodeToString(in.data(), in.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void Base64EncodeEvp(benchmark::State& state) {
  const std::string& in = randomBytes();
  // One byte more than the encoded text, since EVP_EncodeBlock ends its output with a NUL.
  std::vector<unsigned char> out((in.size() + 2) / 3 * 4 + 1);
  for (auto _ : state) {
    EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                    static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void Base64DecodeStream(benchmark::State& state) {
  const std::string& in = encodedText();
  // Room for three bytes per four characters. For padded text of 89478488 characters that is
  // 67108866 bytes, two more than the 67108864 that were encoded.
  std::vector<char> out(in.size() / 4 * 3);
  for (auto _ : state) {
    FixedBuffer buffer(out);
    std::ios_base::iostate bits = std::ios_base::goodbit;
    ZVT::base64DecodeToStream(in.data(), in.data() + in.size(), &buffer, bits);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the characters read, not the bytes produced. All three decoders count this way, so they
  // compare with each other, but a decode rate is per encoded byte while an encode rate is per raw
  // byte.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void Base64DecodeString(benchmark::State& state) {
  const std::string& in = encodedText();
  std::string out;
  for (auto _ : state) {
    ZVT::base64DecodeToString(in.data(), in.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void Base64DecodeEvp(benchmark::State& state) {
  const std::string& in = encodedText();
  // EVP_DecodeBlock writes three bytes for every four characters and turns padding into zero
  // bytes, so its output is not cut to the original length; the last 3 bytes are spare.
  std::vector<unsigned char> out(in.size() / 4 * 3 + 3);
  for (auto _ : state) {
    EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                    static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

BENCHMARK(Base64EncodeStream)->Name("Base64Encode/stream")->Unit(benchmark::kMillisecond);
BENCHMARK(Base64EncodeString)->Name("Base64Encode/string")->Unit(benchmark::kMillisecond);
BENCHMARK(Base64EncodeEvp)->Name("Base64Encode/ref_evp")->Unit(benchmark::kMillisecond);
BENCHMARK(Base64DecodeStream)->Name("Base64Decode/stream")->Unit(benchmark::kMillisecond);
BENCHMARK(Base64DecodeString)->Name("Base64Decode/string")->Unit(benchmark::kMillisecond);
BENCHMARK(Base64DecodeEvp)->Name("Base64Decode/ref_evp")->Unit(benchmark::kMillisecond);

// --- Split hash map ---------------------------------------------------------

constexpr size_t kKeys = 1 << 20;

// Bytes held by a container's allocator or arena, for bytes per entry.
size_t gHeld = 0;

// Keeps no state of its own: every instance and every rebound type adds to the one total gHeld.
// That total is a plain variable, so the counts hold for one thread only.
template <class T>
struct CountingAllocator {
  using value_type = T;
  CountingAllocator() = default;
  // Containers rebind the allocator to their internal types, such as nodes and bucket arrays, and
  // convert between the versions. Those allocations are therefore counted too, each with the size
  // of its real type.
  template <class U>
  CountingAllocator(const CountingAllocator<U>&) {}
  T* allocate(size_t n) {
    gHeld += n * sizeof(T);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    gHeld -= n * sizeof(T);
    std::allocator<T>().deallocate(p, n);
  }
  // Equal for all types, as memory from one instance may be freed through another.
  template <class U>
  bool operator==(const CountingAllocator<U>&) const {
    return true;
  }
};

class CountingArena final : public TVQ::Arena {
 public:
  bool isThreadSafe() const override { return false; }
  // The total moves by the new size less the old one: a block going from 64 to 128 bytes adds 64.
  // Adding first keeps the unsigned total from passing below zero in between.
  uint32_t resize(void** slot, TVQ::Layout oldLayout, TVQ::Layout newLayout,
                  TVQ::Relocator relocator) override {
    gHeld += newLayout.size;
    gHeld -= oldLayout.size;
    return TVQ::Arena::getDefaultArena()->resize(slot, oldLayout, newLayout, relocator);
  }
};

// The index at the end makes every key distinct, whatever the random middle part is, so the maps
// end up with exactly kKeys entries. The shuffle keeps the insertion order from following that
// index.
const std::vector<std::string>& textKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> v;
    v.reserve(kKeys);
    std::mt19937_64 rng(3);
    // Named-value style keys: a shared prefix and a varying tail.
    for (size_t i = 0; i < kKeys; ++i)
      v.push_back("Value." + std::to_string(rng() % 1000) + "." + std::to_string(i));
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  }();
  return keys;
}

// The keys are addresses of neighbouring 8-byte elements of one static vector, so they are
// distinct and stay valid for the whole run. Only the addresses are used as keys; the shuffle
// hides their regular spacing from the insertion order.
const std::vector<const void*>& pointerKeys() {
  static const std::vector<const void*> keys = [] {
    // Addresses of distinct heap objects, as a registry keyed by owner sees.
    static std::vector<uint64_t> objects(kKeys);
    std::vector<const void*> v;
    for (auto& o : objects) v.push_back(&o);
    std::mt19937_64 rng(4);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  }();
  return keys;
}

// Has no general definition: a key type without a specialization below compiles here but fails to
// link.
template <class K>
const std::vector<K>& keysFor();
template <>
const std::vector<std::string>& keysFor<std::string>() {
  return textKeys();
}
template <>
const std::vector<const void*>& keysFor<const void*>() {
  return pointerKeys();
}

// Shuffles a copy with another seed than the key lists use, so that hits do not follow insertion
// order, which would favour containers whose nodes were allocated in that order.
template <class K>
std::vector<K> lookupOrder() {
  std::vector<K> v = keysFor<K>();
  std::mt19937_64 rng(9);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

// Ours, Absl and Std offer the same Holder, insert and lookup, which is all that SplitInsert and
// SplitHit rely on. Another container joins the comparison by providing these three.
template <class K>
struct Ours {
  using Map = TVQ::SplitHashMap<K, uint32_t>;
  // The arena must stay declared before the map: the map is built with its address and, as members
  // die in reverse order, is destroyed while the arena still exists.
  struct Holder {
    CountingArena arena;
    Map map{&arena};
  };
  static void insert(Holder& h, const K& k, uint32_t v) { h.map.emplace(k, v); }
  static uint32_t lookup(const Holder& h, const K& k) {
    auto it = h.map.find(k);
    return it == h.map.end() ? 0 : it->value;
  }
};

// The hasher and key_equal are the map's own defaults, spelled out only because the allocator
// comes after them in the parameter list.
template <class K>
struct Absl {
  using Map = absl::flat_hash_map<K, uint32_t, typename absl::flat_hash_map<K, uint32_t>::hasher,
                                  typename absl::flat_hash_map<K, uint32_t>::key_equal,
                                  CountingAllocator<std::pair<const K, uint32_t>>>;
  struct Holder {
    Map map;
  };
  static void insert(Holder& h, const K& k, uint32_t v) { h.map.emplace(k, v); }
  static uint32_t lookup(const Holder& h, const K& k) {
    auto it = h.map.find(k);
    return it == h.map.end() ? 0 : it->second;
  }
};

template <class K>
struct Std {
  using Map = std::unordered_map<K, uint32_t, std::hash<K>, std::equal_to<K>,
                                 CountingAllocator<std::pair<const K, uint32_t>>>;
  struct Holder {
    Map map;
  };
  static void insert(Holder& h, const K& k, uint32_t v) { h.map.emplace(k, v); }
  static uint32_t lookup(const Holder& h, const K& k) {
    auto it = h.map.find(k);
    return it == h.map.end() ? 0 : it->second;
  }
};

template <template <class> class Impl, class K>
void SplitInsert(benchmark::State& state) {
  const auto& keys = keysFor<K>();
  double bytes = 0;
  for (auto _ : state) {
    // Taken before the holder exists, so the difference is what this container alone holds. The
    // holder object itself comes from plain new and is not counted.
    const size_t before = gHeld;
    auto holder = std::make_unique<typename Impl<K>::Holder>();
    for (size_t i = 0; i < keys.size(); ++i)
      Impl<K>::insert(*holder, keys[i], static_cast<uint32_t>(i));
    // Must be read before the holder is reset. For example, 41943040 bytes held for 1048576 keys
    // give 40 bytes per entry.
    bytes = static_cast<double>(gHeld - before) / static_cast<double>(keys.size());
    // Freeing a million entries is kept out of the insert time.
    state.PauseTiming();
    holder.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_entry"] = bytes;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

template <template <class> class Impl, class K>
void SplitHit(benchmark::State& state) {
  const auto& keys = keysFor<K>();
  const std::vector<K> order = lookupOrder<K>();
  // Filled once before the timed loop, so that only lookups are measured.
  auto holder = std::make_unique<typename Impl<K>::Holder>();
  for (size_t i = 0; i < keys.size(); ++i)
    Impl<K>::insert(*holder, keys[i], static_cast<uint32_t>(i));
  for (auto _ : state) {
    // Every key is present, so the values 0 to 1048575 add up to 549755289600, which needs 64
    // bits.
    uint64_t sum = 0;
    for (const K& k : order) sum += Impl<K>::lookup(*holder, k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

// The group must be a string literal, as it is joined with the suffix at compile time:
// "SplitHitText" becomes "SplitHitText/split".
#define SPLIT_BENCHMARKS(group, fn, K)                                            \
  BENCHMARK(fn<Ours, K>)->Name(group "/split")->Unit(benchmark::kMillisecond);    \
  BENCHMARK(fn<Absl, K>)->Name(group "/ref_absl")->Unit(benchmark::kMillisecond); \
  BENCHMARK(fn<Std, K>)->Name(group "/ref_std")->Unit(benchmark::kMillisecond);

SPLIT_BENCHMARKS("SplitInsertText", SplitInsert, std::string)
SPLIT_BENCHMARKS("SplitHitText", SplitHit, std::string)
SPLIT_BENCHMARKS("SplitInsertPointer", SplitInsert, const void*)
SPLIT_BENCHMARKS("SplitHitPointer", SplitHit, const void*)

// --- T-digest ---------------------------------------------------------------

constexpr size_t kDigestValues = 10000000;
constexpr double kTargets[] = {0.5, 0.99, 0.999};

const std::vector<double>& digestValues() {
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(5);
    std::lognormal_distribution<double> lognormal(0, 1);
    std::vector<double> v(kDigestValues);
    for (double& x : v) x = lognormal(rng);
    return v;
  }();
  return values;
}

// Sorts a copy, leaving digestValues() in its random order for the benchmarks. The first call does
// the sort, and rankError makes it while the timing is paused.
const std::vector<double>& sortedValues() {
  static const std::vector<double> sorted = [] {
    std::vector<double> v = digestValues();
    std::sort(v.begin(), v.end());
    return v;
  }();
  return sorted;
}

// Takes the middle of the run of values equal to the estimate. In {1, 2, 2, 3} the estimate 2 has
// bounds 1 and 3, so its rank is 2 of 4, or 0.5; 2.5 has both bounds at 3, so its rank is 0.75.
double rankError(double estimate, double q) {
  const auto& s = sortedValues();
  const auto lo = std::lower_bound(s.begin(), s.end(), estimate);
  const auto hi = std::upper_bound(s.begin(), s.end(), estimate);
  const double rank = ((lo - s.begin()) + (hi - s.begin())) / 2.0 / static_cast<double>(s.size());
  return std::fabs(rank - q);
}

void TDigestOurs(benchmark::State& state) {
  const auto& values = digestValues();
  double worst = 0;
  for (auto _ : state) {
    ZVT::TDigest digest;
    for (double v : values) digest.add(v);
    const auto results = digest.quantiles(kTargets, 3);
    // The rank check, with its one-time sort, is not part of the measured work. The worst error is
    // kept over all targets and iterations.
    state.PauseTiming();
    for (size_t i = 0; i < 3; ++i) worst = std::max(worst, rankError(results[i], kTargets[i]));
    state.ResumeTiming();
  }
  state.counters["max_rank_error"] = worst;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

void TDigestNthElement(benchmark::State& state) {
  const auto& values = digestValues();
  double worst = 0;
  for (auto _ : state) {
    // Grows without a reserve, so reallocation is part of the cost of keeping the values.
    std::vector<double> kept;
    for (double v : values) kept.push_back(v);
    double results[3];
    for (size_t i = 0; i < 3; ++i) {
      // Rounds down to an index that is always inside the vector: for p50 of 10000000 values,
      // 4999999.5 becomes 4999999. If that value occurs once, rankError places it at 0.49999995.
      const size_t k = static_cast<size_t>(kTargets[i] * static_cast<double>(kept.size() - 1));
      // Each call reorders the whole vector, which is harmless to the next target, since the
      // selection does not depend on the starting order.
      std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k), kept.end());
      results[i] = kept[k];
    }
    benchmark::DoNotOptimize(results);
    state.PauseTiming();
    for (size_t i = 0; i < 3; ++i) worst = std::max(worst, rankError(results[i], kTargets[i]));
    state.ResumeTiming();
  }
  state.counters["max_rank_error"] = worst;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

BENCHMARK(TDigestOurs)->Name("TDigest/tdigest")->Unit(benchmark::kMillisecond);
BENCHMARK(TDigestNthElement)->Name("TDigest/ref_nth_element")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
