/*
 * Checks the digest against exact answers, sorted samples, records laid out byte by byte and an
 * independent reader and writer in Python. record and base64 build serialised texts, broken ones
 * included, while runPython carries records across in both directions and needs python3 on the
 * machine. expectEmpty states what an empty digest must answer and serves both new digests and
 * failed reads. The random engines have fixed seeds, so the same engine output is drawn on each
 * run, and LogCapture lets a test assert which messages were reported.
 */
#include "base/data/tdigest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/data/base64_string.h"
#include "base/flags/flags_test_util.h"
#include "platform/process/process_info.h"

namespace {

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using ZVT::TDigest;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Runs the script as a child process and returns what it printed. A failed assert inside the
// script gives a non-zero exit status, which pclose turns into a test failure.
std::string runPython(const std::string& script, const std::string& argument) {
  const char* dir = std::getenv("TMPDIR");
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's script.
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/tdigest_test." +
                           std::to_string(ZVT::platform::currentProcessId()) + ".py";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before python3 opens it.
  std::ofstream(path) << script;
  std::string out;
  // The argument reaches the shell unquoted; the Base64 alphabet has no characters that the shell
  // would split or expand here.
  FILE* pipe = popen(("python3 " + path + " " + argument).c_str(), "r");
  if (pipe != nullptr) {
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, pipe)) > 0) out.append(block, n);
    EXPECT_EQ(pclose(pipe), 0);
  }
  std::remove(path.c_str());
  return out;
}

// A record laid out by hand: the tag, the header fields and the centroids.
std::string record(uint8_t tag, double min, double max, double compression, double totalWeight,
                   uint32_t count, const std::vector<double>& means,
                   const std::vector<double>& weights) {
  // count is written as passed, not taken from the vectors, so a test can build a record that
  // promises more centroids than it carries.
  std::string bytes(1, static_cast<char>(tag));
  auto put = [&](const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); };
  put(&min, 8);
  put(&max, 8);
  put(&compression, 8);
  put(&totalWeight, 8);
  put(&count, 4);
  for (double m : means) put(&m, 8);
  for (double w : weights) put(&w, 8);
  return bytes;
}
std::string base64(const std::string& bytes) {
  std::string text;
  ZVT::base64EncodeToString(bytes.data(), bytes.size(), text);
  return text;
}

// Takes a non-const digest because quantile may compress. The flag is set to true before each
// call, so a getter that failed to write it would be noticed.
void expectEmpty(TDigest& d) {
  EXPECT_EQ(d.getTotalWeight(), 0);
  EXPECT_EQ(d.getCentroidCount(), 0);
  EXPECT_TRUE(std::isnan(d.getMin()));
  EXPECT_TRUE(std::isnan(d.getMax()));
  EXPECT_TRUE(std::isnan(d.getMean()));
  EXPECT_TRUE(std::isnan(d.getStandardDeviation()));
  EXPECT_TRUE(std::isnan(d.quantile(0.5)));
  EXPECT_EQ(d.getSum(), 0);
  bool valid = true;
  EXPECT_EQ(d.getMin(valid), 0);
  EXPECT_FALSE(valid);
  valid = true;
  EXPECT_EQ(d.getMean(valid), 0);
  EXPECT_FALSE(valid);
  // Nothing is left of an earlier digest: a new value is the whole digest.
  TDigest copy(d);
  // A minimum or maximum left over from a rejected record, such as -3, would show up here instead
  // of 7.
  copy.add(7);
  EXPECT_EQ(copy.getMin(), 7);
  EXPECT_EQ(copy.getMax(), 7);
  EXPECT_EQ(copy.getMean(), 7);
}

TEST(TDigest, EmptyAndSingleValue) {
  TDigest empty;
  EXPECT_EQ(empty.getBufferSize(), 1050);
  EXPECT_EQ(empty.getCompression(), 100);
  EXPECT_EQ(empty.getMemorySize(), 64u + 16u * 1050u);
  expectEmpty(empty);
  bool valid = true;
  EXPECT_EQ(empty.getMax(valid), 0);
  EXPECT_FALSE(valid);
  EXPECT_EQ(empty.getPercentile(50, valid), 0);
  EXPECT_FALSE(valid);
  const int percents[] = {10, 50, 90};
  auto zeros = empty.getPercentiles(percents, 3, valid);
  EXPECT_FALSE(valid);
  ASSERT_EQ(zeros.size(), 3u);
  EXPECT_EQ(zeros[1], 0);

  TDigest one;
  // One entry of weight 3 is still one centroid, so all three quantiles return its mean, and the
  // sum is 42.5 * 3 = 127.5.
  one.add(42.5, 3);
  const double qs[] = {0, 0.3, 1};
  auto r = one.quantiles(qs, 3);
  ASSERT_EQ(r.size(), 3u);
  for (double v : r) EXPECT_EQ(v, 42.5);
  EXPECT_EQ(one.getStandardDeviation(), 0);
  EXPECT_EQ(one.getMean(), 42.5);
  EXPECT_EQ(one.getSum(), 127.5);
  EXPECT_EQ(one.getTotalWeight(), 3);
}

TEST(TDigest, BadValuesAndListsAreReportedAndIgnored) {
  ScopedChannel channel(FLog::TDigest, 6, 6);
  LogCapture log;
  TDigest d;
  d.add(std::nan(""), 1);
  d.add(1, 0);
  d.add(1, kInf);
  d.add(kInf, 1);
  d.add(1, 1e-310);  // subnormal
  d.add(1, std::nan(""));
  EXPECT_EQ(log.count("[FLog::TDigest] Trying to add NaN or Inf to TDigest."), 6u);
  EXPECT_EQ(d.getTotalWeight(), 0);
  // isnormal looks at the magnitude only, so the weight is stored and the total becomes -2.
  d.add(5, -2);  // a negative normal weight passes
  EXPECT_EQ(d.getTotalWeight(), -2);

  TDigest values;
  for (int i = 1; i <= 100; ++i) values.add(i);
  const double unsorted[] = {0.5, 0.1};
  EXPECT_TRUE(values.quantiles(unsorted, 2).empty());
  EXPECT_TRUE(log.contains("[FLog::TDigest] quantiles must be sorted in increasing order"));
  EXPECT_TRUE(std::isnan(values.quantile(1.5)));
  EXPECT_TRUE(std::isnan(values.quantile(-0.1)));
  EXPECT_EQ(log.count("[FLog::TDigest] quantiles should be in [0, 1] range"), 2u);
  // A length of 0 returns before the order check, so the unsorted array is not looked at.
  EXPECT_TRUE(values.quantiles(unsorted, 0).empty());
  // Starts as false to prove that the call itself sets it to true.
  bool valid = false;
  EXPECT_TRUE(values.getQuantiles(unsorted, 2, valid).empty());
  EXPECT_TRUE(valid) << "an invalid list is an empty, valid result";
  EXPECT_EQ(values.quantile(0), 1);
  // x = 0.005 * 100 = 0.5 lies below the first whole unit of rank.
  EXPECT_EQ(values.quantile(0.005), 1) << "q x W below 1 is the minimum";
  EXPECT_EQ(values.quantile(1), 100);
  EXPECT_EQ(values.getPercentile(100), 100);
}

TEST(TDigest, ConstructionRules) {
  ScopedChannel channel(FLog::TDigest, 6, 6);
  LogCapture log;
  {
    // 2 * 5 is above -1, so the size becomes (10 + 10) * 5 = 100. The small compression is only
    // reported and stays 5.
    TDigest d(-1, 5);
    EXPECT_EQ(d.getCompression(), 5);
    EXPECT_EQ(d.getBufferSize(), 100);
    EXPECT_TRUE(log.contains("[FLog::TDigest] Compression is too small (< 10)"));
    EXPECT_TRUE(log.contains("[FLog::TDigest] Specified buffer size is too small."));
  }
  log.clear();
  TDigest d(100, 100);
  EXPECT_EQ(d.getBufferSize(), 1050);
  EXPECT_TRUE(log.contains("[FLog::TDigest] Specified buffer size is too small."));
  EXPECT_FALSE(log.contains("Compression is too small"));
  for (int i = 0; i < 1049; ++i) d.add(i % 7);
  EXPECT_EQ(d.getCentroidCount(), 1049) << "values stay buffered until the buffer fills";
  d.add(3);
  EXPECT_LT(d.getCentroidCount(), 1050) << "the 1050th value compresses";
  // The parsed digest counts as already compressed, so writing it again folds nothing and must
  // give the same text.
  EXPECT_EQ(d.serialize(), TDigest(d.serialize()).serialize()) << "and nothing is left to merge";
  EXPECT_EQ(d.getTotalWeight(), 1050);
  // -40 is not above -30, so the size is not raised and the negative value reaches allocate, which
  // throws.
  EXPECT_THROW(TDigest(-30, -20), std::bad_alloc);
  log.clear();
  // 2 * 100 equals the size, and the strict comparison keeps it without a message.
  TDigest exact(200, 100);
  EXPECT_EQ(exact.getBufferSize(), 200);
  EXPECT_TRUE(log.all().empty());
}

// Estimates of several distributions land within half a centroid's share of
// the weight (the K2 limit q(1 - q) Z / delta) of the exact rank: the middle
// of the centroid that holds the rank is never further away.
TEST(TDigest, QuantilesFollowExactRanks) {
  std::mt19937_64 rng(99);
  struct Distribution {
    const char* name;
    std::function<double()> draw;
  };
  std::uniform_real_distribution<double> uniform(-5, 5);
  std::normal_distribution<double> normal(10, 3);
  std::exponential_distribution<double> exponential(0.5);
  std::lognormal_distribution<double> lognormal(0, 1.5);
  std::uniform_int_distribution<int> few(0, 20);
  const Distribution distributions[] = {
      {"uniform", [&] { return uniform(rng); }},
      {"normal", [&] { return normal(rng); }},
      {"exponential", [&] { return exponential(rng); }},
      {"lognormal", [&] { return lognormal(rng); }},
      {"sorted",
       [] {
         static double next = 0;
         return next += 1;
       }},
  };
  const double qs[] = {0.001, 0.01, 0.05, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999};
  const size_t n = 200000;
  for (const Distribution& dist : distributions) {
    SCOPED_TRACE(dist.name);
    TDigest d;
    std::vector<double> values(n);
    for (double& v : values) {
      v = dist.draw();
      d.add(v);
    }
    std::sort(values.begin(), values.end());
    const auto estimates = d.quantiles(qs, std::size(qs));
    ASSERT_EQ(estimates.size(), std::size(qs));
    // Repeats the formula of compressWith for the default compression. For n = 200000, z is about
    // 51.6, so at q = 0.5 the bound is about 0.032 of the ranks, and it narrows towards both ends.
    const double delta = 200;
    const double z = 4 * std::max(1.0, std::log(n / delta)) + 24;
    for (size_t i = 0; i < std::size(qs); ++i) {
      const double q = qs[i];
      // An estimate can fall between two samples or on a run of equal ones. Averaging the two
      // bounds gives the middle rank of such a run.
      const auto lo = std::lower_bound(values.begin(), values.end(), estimates[i]);
      const auto hi = std::upper_bound(values.begin(), values.end(), estimates[i]);
      const double rank = ((lo - values.begin()) + (hi - values.begin())) / 2.0 / n;
      // The extra 2.0 / n allows for the steps between single samples, which matter in the tails
      // where the first term is tiny.
      const double bound = q * (1 - q) * z / delta / 2 + 2.0 / n;
      EXPECT_LE(std::fabs(rank - q), bound) << "q " << q << " estimate " << estimates[i];
    }
    EXPECT_EQ(d.getMin(), values.front());
    EXPECT_EQ(d.getMax(), values.back());
    EXPECT_EQ(d.quantile(0), values.front());
    EXPECT_EQ(d.quantile(1), values.back());
    double sum = 0;
    for (double v : values) sum += v;
    EXPECT_NEAR(d.getMean(), sum / n, 1e-9 * std::fabs(sum / n) + 1e-9);
  }
  // Integers with many repeats.
  TDigest d;
  std::vector<double> values;
  for (size_t i = 0; i < 50000; ++i) {
    values.push_back(few(rng));
    d.add(values.back());
  }
  std::sort(values.begin(), values.end());
  for (double q : qs) {
    const double estimate = d.quantile(q);
    // An estimate may be interpolated between neighbouring integers, so it can miss the exact
    // value by up to one step.
    EXPECT_NEAR(estimate, values[static_cast<size_t>(q * (values.size() - 1))], 1.0) << q;
  }
}

TEST(TDigest, RecordDecodesWithPythonStruct) {
  TDigest d;
  std::mt19937 rng(3);
  std::normal_distribution<double> normal(0, 1);
  // The weights run 1, 2, 3: 1666 full rounds give 9996, and the last two values add 1 and 2,
  // which makes 9999.
  for (int i = 0; i < 5000; ++i) d.add(normal(rng), 1 + i % 3);
  const std::string text = d.serialize();
  const std::string script =
      "import base64, struct, sys\n"
      "b = base64.b64decode(sys.argv[1], validate=True)\n"
      "tag, mn, mx, comp, tw, n = struct.unpack_from('<BddddI', b, 0)\n"
      "means = struct.unpack_from('<%dd' % n, b, 37)\n"
      "weights = struct.unpack_from('<%dd' % n, b, 37 + 8 * n)\n"
      "assert len(b) == 37 + 16 * n, len(b)\n"
      "assert list(means) == sorted(means)\n"
      "print(tag, repr(mn), repr(mx), repr(comp), repr(tw), n)\n"
      "print(repr(sum(weights)), repr(sum(m * w for m, w in zip(means, weights))))\n";
  // repr prints a double with enough digits to read back the same value, so the header fields can
  // be compared exactly.
  std::istringstream out(runPython(script, text));
  int tag = -1;
  double mn, mx, comp, tw, weightSum, sum;
  int n = -1;
  out >> tag >> mn >> mx >> comp >> tw >> n >> weightSum >> sum;
  ASSERT_FALSE(out.fail());
  EXPECT_EQ(tag, 0);
  EXPECT_EQ(mn, d.getMin());
  EXPECT_EQ(mx, d.getMax());
  EXPECT_EQ(comp, 100);
  EXPECT_EQ(tw, 9999);  // weights 1, 2, 3 in turn
  EXPECT_EQ(weightSum, 9999);
  EXPECT_EQ(n, d.getCentroidCount());
  // Both sides add the same products but may round differently on the way, hence the tolerance.
  EXPECT_NEAR(sum, d.getSum(), 1e-9);

  // Three values stay three centroids: 37 + 48 bytes.
  TDigest three;
  // At total weight 3 the largest allowed centroid weight is 3 * 0.14 * 0.25 = 0.105, so no two
  // values can be folded.
  for (double v : {1.0, 2.0, 3.0}) three.add(v);
  std::string bytes;
  ZVT::base64DecodeToString(three.serialize().data(), three.serialize().size(), bytes);
  EXPECT_EQ(bytes.size(), 85u);
  EXPECT_EQ(bytes, record(0, 1, 3, 100, 3, 3, {1, 2, 3}, {1, 1, 1}));
}

TEST(TDigest, RecordsWrittenByPythonAreRead) {
  const std::string script =
      "import base64, struct\n"
      "means = [1.5, 2.5, 10.0, 20.0]\n"
      "weights = [1.0, 4.0, 4.0, 1.0]\n"
      "b = struct.pack('<BddddI', 0, 1.5, 20.0, 50.0, 10.0, 4)\n"
      "b += struct.pack('<4d', *means) + struct.pack('<4d', *weights)\n"
      "print(base64.b64encode(b).decode())\n";
  std::string text = runPython(script, "");
  ASSERT_FALSE(text.empty());
  ScopedChannel channel(FLog::TDigest, 6, 6);
  LogCapture log;
  TDigest d;
  log.clear();                       // the default buffer size of -1 is reported as too small
  EXPECT_TRUE(d.deserialize(text));  // the final newline is skipped
  // Any message at all fails the test, because this record is complete and has no extra bytes.
  for (const std::string& line : log.all()) ADD_FAILURE() << line;
  EXPECT_EQ(d.getCentroidCount(), 4);
  EXPECT_EQ(d.getCompression(), 50);
  EXPECT_EQ(d.getMin(), 1.5);
  EXPECT_EQ(d.getMax(), 20);
  EXPECT_EQ(d.getTotalWeight(), 10);
  EXPECT_DOUBLE_EQ(d.getMean(), (1.5 + 10 + 40 + 20) / 10);
  // Only a count above the buffer size changes the buffer; compression 50 from the record does not
  // shrink it.
  EXPECT_EQ(d.getBufferSize(), 1050);
  EXPECT_EQ(d.quantile(1), 20);
  // Round trip: the text written again is the text read (without its newline).
  EXPECT_EQ(d.serialize() + "\n", text);
}

TEST(TDigest, BrokenRecords) {
  ScopedChannel channel(FLog::TDigest, 6, 6);
  LogCapture log;
  auto filled = [] {
    TDigest d;
    for (int i = 0; i < 100; ++i) d.add(i);
    return d;
  };
  {
    TDigest d = filled();
    // One byte short of the 37-byte header. The zero bytes include a correct tag, so the length is
    // what gets rejected.
    EXPECT_FALSE(d.deserialize(base64(std::string(36, '\0'))));
    EXPECT_TRUE(log.contains("[FLog::TDigest] Decoded data too small for header."));
    EXPECT_EQ(d.getTotalWeight(), 100) << "unchanged";
    EXPECT_FALSE(d.deserialize(base64(record(1, 0, 1, 100, 1, 0, {}, {}))));
    EXPECT_TRUE(log.contains("[FLog::TDigest] Unsupported FORMAT_TAG: 1"));
    EXPECT_EQ(d.getTotalWeight(), 100) << "unchanged";
    EXPECT_EQ(d.getMax(), 99);
  }
  struct Case {
    std::string bytes;
    const char* message;
  };
  // The first record also lacks its centroids, but the count is checked before the length, so the
  // bounds message appears. The second promises 37 + 48 = 85 bytes and holds 37 + 32 = 69.
  const Case cases[] = {
      {record(0, -3, 7, 100, 12, 1000001, {}, {}),
       "[FLog::TDigest] centroidCount out of bounds: 1000001"},
      {record(0, -3, 7, 100, 12, 3, {1, 2}, {1, 1}),
       "[FLog::TDigest] Incomplete data (expected 85 bytes, got 69)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    log.clear();
    TDigest d = filled();
    EXPECT_FALSE(d.deserialize(base64(c.bytes)));
    EXPECT_TRUE(log.contains(c.message));
    // A digest left by a failed read is empty, as a new one.
    expectEmpty(d);
    EXPECT_EQ(d.getCompression(), 100);
    TDigest fromText(base64(c.bytes));
    expectEmpty(fromText);
    // Compression 30 differs from the default 100 and is part of the record, so equal texts below
    // show that the whole digest was replaced and not just emptied.
    ZVT::ThreadSafeTDigest wrapped(200, 30);
    wrapped.add(1);
    EXPECT_FALSE(wrapped.deserialize(base64(c.bytes)));
    EXPECT_TRUE(std::isnan(wrapped.getMean()));
    EXPECT_EQ(wrapped.serialize(), TDigest().serialize()) << "replaced by a default digest";
  }
  log.clear();
  TDigest d;
  std::string extra = record(0, 1, 2, 100, 2, 2, {1, 2}, {1, 1}) + "xyz";
  EXPECT_TRUE(d.deserialize(base64(extra)));
  EXPECT_TRUE(log.contains("[FLog::TDigest] Data had 3 extra bytes at the end."));
  EXPECT_EQ(d.getCentroidCount(), 2);
  // More centroids than the buffer holds: the buffer grows to the count.
  std::vector<double> means(2000), weights(2000, 1);
  for (size_t i = 0; i < means.size(); ++i) means[i] = static_cast<double>(i);
  EXPECT_TRUE(d.deserialize(base64(record(0, 0, 1999, 100, 2000, 2000, means, weights))));
  EXPECT_EQ(d.getBufferSize(), 2000);
  EXPECT_EQ(d.getCentroidCount(), 2000);
  EXPECT_EQ(d.quantile(0.5), 1000);  // x = 1000 is past the middle of the pair (999, 1000)
}

TEST(TDigest, Equality) {
  const double means[] = {1, 2, 3};
  // The step of 1e-14 is above the tolerance of about 2.2e-15 but small enough to catch a looser
  // comparison.
  const double nearly[] = {1, 2 + 1e-14, 3};
  const double weights[] = {1, 1, 1};
  TDigest a(1050, 3, means, weights, false, 100, 1, 3, 3);
  TDigest b(1050, 3, means, weights, false, 100, 1, 3, 3);
  TDigest c(1050, 3, nearly, weights, false, 100, 1, 3, 3);
  TDigest otherBuffer(4000, 3, means, weights, false, 100, 1, 3, 3);
  EXPECT_TRUE(a.equals(a));
  EXPECT_TRUE(a.equals(b));
  EXPECT_FALSE(a.equals(c));
  EXPECT_TRUE(a.equals(otherBuffer)) << "the buffer size is not compared";

  TDigest x, y;
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    const double v = std::generate_canonical<double, 53>(rng);
    x.add(v);
    y.add(v);
  }
  EXPECT_TRUE(x.equals(y));
  // One more value makes the total weights 3001 and 3000, which is enough for inequality.
  y.add(0.5);
  EXPECT_FALSE(x.equals(y));
  TDigest copied(x);
  EXPECT_TRUE(copied.equals(x));
  TDigest assigned;
  assigned = x;
  EXPECT_TRUE(assigned.equals(x));
  EXPECT_EQ(assigned.getBufferSize(), x.getBufferSize());
  TDigest parsed(x.serialize());
  EXPECT_TRUE(parsed.equals(x));
}

TEST(TDigest, MergeCombinesTwoStreams) {
  TDigest a, b, all;
  std::mt19937 rng(11);
  std::exponential_distribution<double> exponential(1);
  for (int i = 0; i < 20000; ++i) {
    const double v = exponential(rng);
    (i % 2 ? a : b).add(v);
    all.add(v);
  }
  EXPECT_TRUE(a.merge(b));
  // Total, minimum and maximum do not depend on how values were folded and must match exactly.
  // Mean and quantiles do, so they get tolerances.
  EXPECT_EQ(a.getTotalWeight(), 20000);
  EXPECT_EQ(a.getMin(), all.getMin());
  EXPECT_EQ(a.getMax(), all.getMax());
  EXPECT_NEAR(a.getMean(), all.getMean(), 1e-9);
  for (double q : {0.01, 0.5, 0.99})
    EXPECT_NEAR(a.quantile(q), all.quantile(q), 0.02 * all.quantile(0.99)) << q;
  EXPECT_LE(a.getCentroidCount(), a.getBufferSize());

  // Merging an empty digest changes no result.
  TDigest empty;
  const double before = a.quantile(0.5);
  // merge marks the digest as unmerged even when nothing was appended, so the next quantile
  // compresses again and must still give the same median.
  EXPECT_TRUE(a.merge(empty));
  EXPECT_EQ(a.quantile(0.5), before);
}

TEST(TDigest, AMergeThatDoesNotFitLeavesTheDigestUnchanged) {
  FLog::testing::ScopedChannel warning(FLog::Warning, 6, 6);
  LogCapture log;
  // A huge compression read from a record keeps every value its own
  // centroid, so 10 + 15 singletons cannot fit a buffer of 20; the merge
  // still needs no more room than the 25 entries.
  std::vector<double> means(10), weights(10, 1);
  for (int i = 0; i < 10; ++i) means[i] = i;
  // 2 * 10 equals 20, so the buffer is not raised and stays too small for the 25 entries.
  TDigest a(20, 10);
  ASSERT_TRUE(a.deserialize(base64(record(0, 0, 9, 1e12, 10, 10, means, weights))));
  TDigest b(100, 10);
  for (int i = 0; i < 15; ++i) b.add(100 + i);
  const std::string before = a.serialize();
  EXPECT_FALSE(a.merge(b));
  EXPECT_TRUE(
      log.contains("[FLog::Warning] Failed to merge.  Consider increasing compression or "
                   "bufferSize to solve this issue."));
  // The text holds the header fields and every centroid, so equality covers them all at once.
  EXPECT_EQ(a.serialize(), before);
}

TEST(TDigest, ThreadSafeWrapper) {
  ZVT::ThreadSafeTDigest d(2000, 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&d, t] {
      for (int i = 0; i < 5000; ++i) {
        // The four threads add disjoint ranges that together cover 0 to 19999 once, so total,
        // minimum, maximum and mean are known whatever the interleaving. getPercentile compresses,
        // so it changes the digest while other threads add.
        d.add(t * 5000 + i);
        if (i % 1000 == 0) (void)d.getPercentile(50);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(d.getTotalWeight(), 20000);
  EXPECT_EQ(d.getMin(), 0);
  EXPECT_EQ(d.getMax(), 19999);
  EXPECT_NEAR(d.getPercentile(50), 10000, 1000);  // within the middle centroid's share
  bool valid = false;
  EXPECT_NEAR(d.getMean(valid), 9999.5, 1e-6);
  EXPECT_TRUE(valid);

  // The copy reads the source without its lock, which is fine here because all threads have been
  // joined.
  ZVT::ThreadSafeTDigest copy(d);
  EXPECT_TRUE(copy.equals(d));
  ZVT::ThreadSafeTDigest other;
  other.add(-1);
  EXPECT_TRUE(d.merge(other));
  EXPECT_EQ(d.getMin(), -1);
  d.reset();
  EXPECT_TRUE(std::isnan(d.getMean()));
  // reset keeps the buffer size and compression, so the result matches a new digest built with
  // 2000 and 50.
  EXPECT_EQ(d.serialize(), TDigest(2000, 50).serialize());

  ZVT::TDigestHolder holder(d.serialize());
  holder.add(3);
  EXPECT_EQ(holder.getQuantile(0.5), 3);
  // Four Base64 characters carry three bytes, too few for the header. The holder then falls back
  // to a default digest, losing both the value 3 and compression 50.
  EXPECT_FALSE(holder.deserialize("AAAA"));
  EXPECT_EQ(holder.serialize(), TDigest().serialize());
}

}  // namespace
