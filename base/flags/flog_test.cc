/*
 * Checks the channel logger from its entry points to its two outputs, the installed sinks and the
 * in-memory history rings. The level packed into a channel value picks the output: 0 writes
 * nothing, 1 to 5 go to the ring numbered one less, and 6 goes to the sinks, or to ring 0 when
 * there are none. Sink tests read what the capture functions push into global vectors; ring tests
 * read a dump file, a replay or the raw memory block. The fixture resets sinks, clock, suffix and
 * channels around each test but leaves the rings alone, so ring tests compare indexes or look at
 * the newest records.
 */
#include "base/flags/flog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/process_util.h"
#include "base/runtime/date_time.h"

ZVT_FLOG(LogTestA, 6, 3)
ZVT_DFLOG(LogTestB, 6, 3)
ZVT_DECLARE_DFFLAG(FastLogZeroSargBuffer)

namespace {

// Packs the level into the low byte and the severity threshold into the bits above it: level 6
// with threshold 3 gives 6 | 0x300 = 774. A level above 255 would spill into the threshold.
uint64_t channelValue(unsigned level, unsigned threshold = 3) { return level | (threshold << 8); }

struct Captured {
  uint64_t channel;
  std::string name;
  int severity;  // -1 for the line callback
  std::string line;
};
// Both vectors are filled without a lock, so the capture functions suit only tests that log from
// one thread; the test with two logging threads installs its own locked sink.
std::vector<Captured> g_captured;
std::vector<Captured> g_severityLines;

void captureLine(uint64_t channel, const char* name, const char* line) {
  g_captured.push_back({channel, name, -1, line});
}
void captureSeverity(uint64_t channel, const char* name, uint8_t severity, const char* line) {
  g_severityLines.push_back({channel, name, severity, line});
}

double fixedTime() { return 12.25; }
double largeTime() { return 16777217.0; }  // not a float: rounds to 2^24 in lines

// Sink lines show all 32 bits of the handle in lower-case hex, padded to at least four digits, so
// a handle of 0x2a reads 002a.
std::string threadField() {
  return fmt::format("{:04x}", static_cast<uint32_t>(ZVT::getCurrentThreadHandle()));
}
// Dumped and replayed records show the handle without its top bit: 0x80001234 reads 1234 here but
// 80001234 in a sink line.
std::string threadField31() {
  return fmt::format("{:04x}", static_cast<uint32_t>(ZVT::getCurrentThreadHandle()) & 0x7FFFFFFF);
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ,<seconds with 6 decimals>,<4 to 8 hex>,<level> <text>".
bool hasShortPrefix(const std::string& line) {
  // A 'd' stands for one digit and every other character must match itself. The pattern is 25
  // characters long, which is also where the seconds field begins.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ,";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
      return false;
  size_t at = shape.size();
  // Moves `at` past the longest run of accepted characters and returns the run's length, so the
  // checks below must stay in field order.
  auto run = [&](auto accept) {
    const size_t start = at;
    while (at < line.size() && accept(static_cast<unsigned char>(line[at]))) ++at;
    return at - start;
  };
  auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  // Each condition relies on the one before it: the size test guards the index, and `at++`
  // consumes the separator so that the next run starts on the following field. A leading minus
  // sign is not a digit, so negative seconds are rejected.
  if (run(digit) == 0 || at >= line.size() || line[at++] != '.' || run(digit) != 6) return false;
  if (at >= line.size() || line[at++] != ',') return false;
  const size_t hex = run([](unsigned char c) { return std::isxdigit(c) && !std::isupper(c); });
  if (hex < 4 || hex > 8 || at >= line.size() || line[at++] != ',') return false;
  // The level must be followed directly by a space, so a line with a severity name or a context
  // suffix, such as "6,Warning fmt", does not have the short prefix.
  if (run(digit) == 0 || at >= line.size() || line[at++] != ' ') return false;
  return at < line.size() && line[at] != ' ';
}

// Every test starts and ends with no sinks, the zero time source and no
// context suffix, whatever ran before it in this process.
class LogCore : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  // The sinks go first and the vectors are cleared last, so nothing that arrives during the reset
  // is left for the next test. The channel values are restored because tests overwrite them.
  static void reset() {
    FLog::setLogCallback(nullptr);
    FLog::setLogSeverityCallback(nullptr);
    FLog::setTimeProvider(nullptr, 0);
    FLog::setLogContextSuffix(nullptr);
    FLog::LogTestA.value = channelValue(6);
    DFLog::LogTestB.value = channelValue(6);
    DFFlag::FastLogZeroSargBuffer.word = 0;
    g_captured.clear();
    g_severityLines.clear();
  }

  // Installs both sinks and forgets the notices they receive.
  static void installSinks() {
    // Filling an empty sink slot sends a notice to that sink, so the vectors can only be cleared
    // once both sinks are in place.
    FLog::setLogCallback(&captureLine);
    FLog::setLogSeverityCallback(&captureSeverity);
    g_captured.clear();
    g_severityLines.clear();
  }

  // The running test's name is part of the path, so different tests do not write to the same file.
  // It can only be called while a test is running.
  std::string dumpPath() const {
    return std::string(ZVT_BINARY_DIR) + "/flog_test_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
  }

  // The dump of the rings as ring number -> its lines, in file order.
  std::map<int, std::vector<std::string>> dump(int limit) const {
    const std::string path = dumpPath();
    EXPECT_TRUE(FLog::dumpLogHistory(path.c_str(), limit));
    std::ifstream in(path);
    std::map<int, std::vector<std::string>> rings;
    std::vector<int> headers;
    // Ring -1 collects lines that come before the first header, which the check at the end
    // reports.
    int ring = -1;
    for (std::string line; std::getline(in, line);) {
      // A record starts with the digits of its year, so it cannot be taken for a header. The
      // number starts at index 6, just after "Level ".
      if (line.rfind("Level ", 0) == 0) {
        ring = std::stoi(line.substr(6));
        headers.push_back(ring);
        // Indexing creates the entry even when no record follows, so callers can use at() on an
        // empty ring.
        rings[ring];
      } else {
        rings[ring].push_back(line);
      }
    }
    std::remove(path.c_str());
    // The headers must appear once each and in this order, even for rings without records.
    EXPECT_EQ(headers, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(rings.count(-1), 0u) << "records before the first header";
    return rings;
  }

  struct Replayed {
    uint32_t thread;
    std::string iso;
    std::string message;
    double time;
  };
  // Collects the records of one ring in the order the callback receives them, oldest first. The
  // texts are copied into strings, so the result does not depend on the pointers after the
  // callback returns.
  static std::vector<Replayed> replay(uint32_t ring) {
    std::vector<Replayed> out;
    FLog::replayLogHistory(
        [&](uint32_t thread, const char* iso, const char* message, double time) {
          out.push_back({thread, iso, message, time});
        },
        ring);
    return out;
  }
};

TEST_F(LogCore, LegalNoticeGoesToEachNewlyInstalledSinkOnce) {
  FLog::setLogCallback(&captureLine);
  FLog::setLogCallback(&captureLine);  // the slot was not empty: no second notice
  // The two slots are independent: the severity sink gets its own notice although the line sink
  // already had one.
  FLog::setLogSeverityCallback(&captureSeverity);
  ASSERT_EQ(g_captured.size(), 1u);
  EXPECT_EQ(g_captured[0].channel, FLog::Output.value);
  EXPECT_EQ(g_captured[0].name, "Output");
  // The notice starts at column 0 with its channel tag, unlike ordinary lines, which start with
  // time, thread and level.
  EXPECT_EQ(g_captured[0].line.rfind("[FLog::Output] ", 0), 0u)
      << "no line prefix: " << g_captured[0].line;
  EXPECT_EQ(g_captured[0].line.find('\n'), std::string::npos);
  ASSERT_EQ(g_severityLines.size(), 1u);
  EXPECT_EQ(g_severityLines[0].severity, FLog::LogSeverity::Info);
  EXPECT_EQ(g_severityLines[0].line, g_captured[0].line);

  // The setter returns the callback it replaces, and emptying the slot sends nothing; the count of
  // 2 below comes from the reinstallation alone.
  EXPECT_EQ(FLog::setLogCallback(nullptr), &captureLine);
  EXPECT_EQ(FLog::setLogCallback(&captureLine), nullptr);
  EXPECT_EQ(g_captured.size(), 2u) << "an emptied slot sends the notice again";
}

TEST_F(LogCore, EveryEntryWritesItsLineWithThePrefix) {
  installSinks();
  // The offset is 22:13:20 on 2023-11-14, so a clock reading of 12.25 gives 22:13:32.250 in the
  // date text, while the seconds field shows the bare 12.250000.
  FLog::setTimeProvider(&fixedTime, 1700000000);
  FLog::setLogContextSuffix("|ctx");
  const std::string iso = "2023-11-14T22:13:32.250Z";
  const std::string head = iso + ",12.250000," + threadField() + ",";

  // The thresholds 3 and 5 differ so that the severity sink shows where its number comes from:
  // entries without a severity argument report the channel's threshold. The second channel also
  // needs 5 to let the Debug line below pass.
  const uint64_t a = channelValue(6, 3);
  const uint64_t b = channelValue(9, 5);
  FLog::fastLog(a, "LogTestA", "raw %d %x %s", 7, 255, 0, 0, 0);  // a string conversion, no string
  FLog::fastLog1(a, "LogTestA", "one %lld", -5);
  FLog::fastLog3(b, "LogTestB", "three %d %d %d", 1, 2, 3);
  FLog::fastLogS(a, "LogTestA", "text [%s]", "hello");
  // A null text is printed as NULL by this entry, whereas the zero argument of the raw entry above
  // reaches %s as a null pointer and prints (null).
  FLog::fastLogS(a, "LogTestA", "text [%s]", static_cast<const char*>(nullptr));
  FLog::fastLogS(a, "LogTestA", "text [%s]", std::string("from string"));
  FLog::logPrintf(b, "LogTestB", "printf %s=%d", "key", 12);
  FLog::logFmt(a, "LogTestA", FLog::LogSeverity::Warning, "fmt {} {}", "x", 1.5);
  // The false argument leaves the severity name out of the prefix; the sink still receives Debug
  // as the number. With a name, it stands between the level and the suffix, as in "6,Warning|ctx".
  FLog::vlogFmt(b, "LogTestB", FLog::LogSeverity::Debug, "short {}", false,
                fmt::make_format_args("prefix"));

  struct Expected {
    std::string line;
    int severity;
  };
  const Expected expected[] = {
      {head + "6|ctx raw 7 ff (null)", 3},
      {head + "6|ctx one -5", 3},
      {head + "9|ctx three 1 2 3", 5},
      {head + "6|ctx text [hello]", 3},
      {head + "6|ctx text [NULL]", 3},
      {head + "6|ctx text [from string]", 3},
      {head + "9|ctx printf key=12", 5},
      {head + "6,Warning|ctx fmt x 1.5", FLog::LogSeverity::Warning},
      {head + "9|ctx short prefix", FLog::LogSeverity::Debug},
  };
  ASSERT_EQ(g_captured.size(), std::size(expected));
  ASSERT_EQ(g_severityLines.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_captured[i].line, expected[i].line);
    EXPECT_EQ(g_severityLines[i].line, expected[i].line);
    EXPECT_EQ(g_severityLines[i].severity, expected[i].severity);
    // Entries 2, 6 and 8 are the ones logged under the second channel's name.
    EXPECT_EQ(g_captured[i].name, i == 2 || i == 6 || i == 8 ? "LogTestB" : "LogTestA");
  }
}

// At 2^24 neighbouring floats are 2 apart, so 16777217 lies halfway between two of them and rounds
// to the even 16777216. The sink line therefore reads one second early in both time fields, while
// the ring record reads :17.
TEST_F(LogCore, LineTimeIsRoundedToSinglePrecisionAndRecordsKeepTheDouble) {
  installSinks();
  FLog::setTimeProvider(&largeTime, 0);
  FLog::fastLog1(channelValue(6), "LogTestA", "t %d", 1);
  ASSERT_EQ(g_captured.size(), 1u);
  EXPECT_EQ(g_captured[0].line,
            "1970-07-14T04:20:16.000Z,16777216.000000," + threadField() + ",6 t 1");
  EXPECT_EQ(FLog::getLogTime(), 16777217.0);

  FLog::fastLog1(channelValue(2), "LogTestA", "ring t %d", 2);
  // The message went to level 2, which is ring 1.
  const auto records = replay(1);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "ring t 2");
  EXPECT_EQ(records.back().time, 16777217.0);
  EXPECT_EQ(records.back().iso, "1970-07-14T04:20:17.000Z");
}

// A clock each thread sets for itself.
thread_local double t_clock = 0.0;
double threadClock() { return t_clock; }

// The text of one line from the calling thread at time `t` on the clock.
std::string lineAt(int64_t offset, double t) {
  FLog::setTimeProvider(&threadClock, offset);
  t_clock = t;
  g_captured.clear();
  FLog::fastLog1(channelValue(6), "LogTestA", "n %d", 1);
  return g_captured.size() == 1 ? g_captured[0].line
                                : "<" + std::to_string(g_captured.size()) + " lines>";
}

TEST_F(LogCore, TimeTextFollowsTheClockAcrossSecondsMinutesDaysAndYears) {
  installSinks();
  // In this order: a thread's lines step forwards and backwards across
  // seconds, minutes, days, months and years, and stay within one second.
  const struct {
    // The date text shows offset + t and the seconds field shows t alone: 1700000000 + 6400.0 is
    // midnight, yet the field reads 6400.000000.
    int64_t offset;
    double t;
    const char* head;  // up to the thread field
  } cases[] = {
      {1700000000, 12.25, "2023-11-14T22:13:32.250Z,12.250000,"},
      {1700000000, 12.75, "2023-11-14T22:13:32.750Z,12.750000,"},
      {1700000000, 12.9990234375, "2023-11-14T22:13:32.999Z,12.999023,"},
      {1700000000, 13.0, "2023-11-14T22:13:33.000Z,13.000000,"},
      {1700000000, 39.5, "2023-11-14T22:13:59.500Z,39.500000,"},
      {1700000000, 40.25, "2023-11-14T22:14:00.250Z,40.250000,"},
      {1700000000, 39.75, "2023-11-14T22:13:59.750Z,39.750000,"},
      {1700000000, 6399.5, "2023-11-14T23:59:59.500Z,6399.500000,"},
      {1700000000, 6400.0, "2023-11-15T00:00:00.000Z,6400.000000,"},
      {1704067199, 0.5, "2023-12-31T23:59:59.500Z,0.500000,"},
      {1704067199, 1.125, "2024-01-01T00:00:00.125Z,1.125000,"},
      {1709164799, 0.0, "2024-02-28T23:59:59.000Z,0.000000,"},
      {1709164799, 1.0, "2024-02-29T00:00:00.000Z,1.000000,"},
      {1709164799, 86401.0, "2024-03-01T00:00:00.000Z,86401.000000,"},
      // The same second under another offset and clock.
      {1700000039, 0.5, "2023-11-14T22:13:59.500Z,0.500000,"},
      // Times before 1970 read as 1970; the seconds field keeps its sign.
      {0, -0.5, "1970-01-01T00:00:00.000Z,-0.500000,"},
      {-100, 2.0, "1970-01-01T00:00:00.000Z,2.000000,"},
      {0, 1.5, "1970-01-01T00:00:01.500Z,1.500000,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(lineAt(c.offset, c.t), c.head + threadField() + ",6 n 1");
  }
}

TEST_F(LogCore, SecondsFieldReadsAsPrintfWouldPrintIt) {
  installSinks();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Ties at the seventh decimal (1/128 is 0.0078125), values that are no
  // floats, -0, tiny negatives, and values past 64-bit microseconds.
  const double times[] = {0.0,    -0.0,      0.0078125,  0.0234375, 1.0000005, 2.5e-7, -1e-9,
                          0.1,    1234.5678, 16777217.0, 1e12,      8.99e12,   9.1e12, -9.1e12,
                          3.4e38, inf,       -inf,       nan,       -nan};
  for (const double t : times) {
    char expected[64];
    // The reference comes from the C library after the same narrowing to float, so the spelling of
    // infinities and NaNs follows the platform. With ties going to even, 0.0078125 becomes
    // 0.007812 and 0.0234375 becomes 0.023438. The longest text, for 3.4e38, has 46 characters and
    // fits the buffer.
    std::snprintf(expected, sizeof expected, "%.6f", static_cast<double>(static_cast<float>(t)));
    SCOPED_TRACE(expected);
    const std::string line = lineAt(0, t);
    // Stops here when no proper line came back, since the substring below starts at 25, just after
    // the date text and its comma.
    ASSERT_GT(line.size(), 25u);
    EXPECT_EQ(line.substr(25, line.find(',', 25) - 25), expected) << line;
  }
}

TEST_F(LogCore, EachThreadsLinesCarryTheirOwnTimes) {
  std::mutex mutex;
  // The sink is a plain function pointer, so its lambda cannot capture; it reaches the local
  // vector and mutex through these static pointers.
  static std::vector<std::string>* lines = nullptr;
  static std::mutex* linesMutex = nullptr;
  std::vector<std::string> captured;
  lines = &captured;
  linesMutex = &mutex;
  FLog::setLogCallback([](uint64_t, const char*, const char* line) {
    // Both writer threads call this sink, and the vector cannot take unsynchronized pushes.
    std::lock_guard lock(*linesMutex);
    lines->push_back(line);
  });
  constexpr int64_t kOffset = 1700000000;
  // One provider serves the whole process, but it reads a thread_local value, so each writer sees
  // its own clock.
  FLog::setTimeProvider(&threadClock, kOffset);
  {
    std::lock_guard lock(mutex);
    captured.clear();  // the notice
  }

  // Two threads whose clocks lie days apart, each stepping a second or a
  // fraction of one per line, so each thread's last second differs from
  // the other's at every line.
  constexpr int kLines = 2000;
  // The first clock runs from 0 to 499.75 and the second from 258700 to 260199.25, so the two
  // never show the same second.
  const double starts[2] = {0.0, 3 * 86400.0 - 500.0};
  const double steps[2] = {0.25, 0.75};
  std::string threadFields[2];
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k)
    threads.emplace_back([&, k] {
      // The handle has to be read on the writer thread itself. Each thread writes only its own
      // array element, and the main thread reads them after the joins.
      threadFields[k] = threadField();
      // Both threads wait until the count reaches 2, so neither can finish its lines before the
      // other has started.
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        t_clock = starts[k] + i * steps[k];
        FLog::fastLog3(channelValue(6), "LogTestA", "thread %d line %d", k, i, 0);
      }
    });
  for (auto& thread : threads) thread.join();
  // The sink must be gone before this function returns, because it uses the local vector and
  // mutex, and TearDown runs only after those are destroyed.
  FLog::setLogCallback(nullptr);

  // The exact count is checked before the sets are compared, because a set would hide a duplicated
  // line. The sets then ignore how the threads interleaved.
  ASSERT_EQ(captured.size(), size_t{2 * kLines});
  std::set<std::string> expected;
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < kLines; ++i) {
      const double t = starts[k] + i * steps[k];  // quarters: exact in a float
      expected.insert(fmt::format("{},{:.6f},{},6 thread {} line {}",
                                  ZVT::Time::toIso8601(static_cast<int64_t>((kOffset + t) * 1000)),
                                  t, threadFields[k], k, i));
    }
  const std::set<std::string> seen(captured.begin(), captured.end());
  EXPECT_EQ(seen, expected);
}

TEST_F(LogCore, SeverityAboveThresholdAndLevelZeroLeaveNoTrace) {
  // The index is looked up by level, not by ring: level 1 names ring 0 and level 3 names ring 2.
  const uint32_t ring0 = FLog::getLogHistoryIndex(1);
  const uint32_t ring2 = FLog::getLogHistoryIndex(3);
  // Without sinks a passing level-6 message would land in ring 0.
  FLog::vlogFmt(channelValue(6, 3), "LogTestA", FLog::LogSeverity::Debug, "dropped {}", true,
                fmt::make_format_args(1));
  // Level 0: not even formatted (formatting this string argument would fault).
  const char* invalid = reinterpret_cast<const char*>(uintptr_t{1});
  FLog::logPrintf(channelValue(0), "LogTestA", "%s", invalid);
  FLog::fastLogS(channelValue(0), "LogTestA", "%s", invalid);
  FLog::fastLog(channelValue(0), "LogTestA", "%d", 1, 0, 0, 0, 0);
  // Verbose is 6, above the channel's threshold of 3, so the macro drops the message just as the
  // direct call with Debug (5) is dropped.
  FLOG_FMT(FLog::LogTestA, FLog::LogSeverity::Verbose, "[FLog::LogTestA] {}", "above threshold");
  EXPECT_EQ(FLog::getLogHistoryIndex(1), ring0);
  EXPECT_EQ(FLog::getLogHistoryIndex(3), ring2);

  // The same calls are repeated with sinks, since level 6 then takes a different path from the
  // ring path checked above.
  installSinks();
  FLog::vlogFmt(channelValue(6, 3), "LogTestA", FLog::LogSeverity::Debug, "dropped {}", true,
                fmt::make_format_args(1));
  FLog::logPrintf(channelValue(0), "LogTestA", "%s", invalid);
  EXPECT_TRUE(g_captured.empty());
  EXPECT_TRUE(g_severityLines.empty());
}

TEST_F(LogCore, TwoChannelsAtLevelsOneToSixReachLinesAndRings) {
  FLog::setTimeProvider(&fixedTime, 1700000000);
  // Each record moves its ring's index down by one, so the earlier value minus the later one is
  // the number of records written, even if the unsigned index wraps.
  const uint32_t before[5] = {FLog::getLogHistoryIndex(1), FLog::getLogHistoryIndex(2),
                              FLog::getLogHistoryIndex(3), FLog::getLogHistoryIndex(4),
                              FLog::getLogHistoryIndex(5)};
  auto logAtEveryLevel = [] {
    for (unsigned level = 1; level <= 6; ++level) {
      FLog::LogTestA.value = channelValue(level);
      DFLog::LogTestB.value = channelValue(level);
      FLog::logPrintf(FLog::LogTestA.value, FLog::LogTestA.name, "[FLog::LogTestA] level %u",
                      level);
      FLog::fastLog1(DFLog::LogTestB.value, DFLog::LogTestB.name, "[DFLog::LogTestB] level %d",
                     level);
      FLOG_FMT(FLog::LogTestA, FLog::LogSeverity::Warning, "[FLog::LogTestA] fmt level {}", level);
    }
  };
  // Before sinks: level 6 lands in ring 0 (FLOG_FMT stays quiet below 6).
  logAtEveryLevel();
  // The sinks are installed between the passes, so only the level 6 messages of the first pass
  // reach ring 0.
  installSinks();
  logAtEveryLevel();

  // With sinks only level 6 makes lines.
  const std::string head = "2023-11-14T22:13:32.250Z,12.250000," + threadField() + ",6 ";
  ASSERT_EQ(g_captured.size(), 3u);
  EXPECT_EQ(g_captured[0].line, head + "[FLog::LogTestA] level 6");
  EXPECT_EQ(g_captured[1].line, head + "[DFLog::LogTestB] level 6");
  EXPECT_EQ(g_captured[2].line, "2023-11-14T22:13:32.250Z,12.250000," + threadField() +
                                    ",6,Warning [FLog::LogTestA] fmt level 6");

  // Each of rings 1 to 4 got two records per pass, ring 0 two per pass for
  // level 1 and three for the sinkless level 6.
  EXPECT_EQ(before[0] - FLog::getLogHistoryIndex(1), 2u + 3u + 2u);
  for (unsigned ring = 1; ring < 5; ++ring)
    EXPECT_EQ(before[ring] - FLog::getLogHistoryIndex(ring + 1), 4u) << ring;

  // The limit applies to each ring separately. Ring 0 received seven records, so its oldest three
  // are left out.
  const auto rings = dump(4);
  const std::string dumpHead = "2023-11-14T22:13:32.250Z,12.250000," + threadField31() + ",";
  for (int ring = 0; ring < 5; ++ring) {
    SCOPED_TRACE(ring);
    const auto& lines = rings.at(ring);
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string& l : lines) EXPECT_TRUE(hasShortPrefix(l)) << l;
    // Ring 0 mixes messages of level 1 and level 6, so it is checked on its own below.
    if (ring == 0) continue;
    // Newest first; the level field is the ring number.
    const std::string r = std::to_string(ring) + " ";
    const std::string level = std::to_string(ring + 1);
    EXPECT_EQ(lines[0], dumpHead + r + "[DFLog::LogTestB] level " + level);
    EXPECT_EQ(lines[1], dumpHead + r + "[FLog::LogTestA] level " + level);
    // With a fixed clock the two passes write identical text, so the older pair must equal the
    // newer one.
    EXPECT_EQ(lines[2], lines[0]);
    EXPECT_EQ(lines[3], lines[1]);
  }
  // Ring 0, newest first: the second pass's level 1, then the first pass's
  // sinkless level 6.
  const auto& ring0 = rings.at(0);
  EXPECT_EQ(ring0[0], dumpHead + "0 [DFLog::LogTestB] level 1");
  EXPECT_EQ(ring0[1], dumpHead + "0 [FLog::LogTestA] level 1");
  // A record does not keep the severity name: the sink line for this message has ",6,Warning", the
  // dump only the ring number.
  EXPECT_EQ(ring0[2], dumpHead + "0 [FLog::LogTestA] fmt level 6");
  EXPECT_EQ(ring0[3], dumpHead + "0 [DFLog::LogTestB] level 6");
}

TEST_F(LogCore, DumpListsNewestFirstAndReplayOldestFirst) {
  for (int i = 0; i < 3; ++i) FLog::fastLog1(channelValue(4), "LogTestA", "order %d", i);
  const auto lines = dump(3).at(3);
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(lines[i].find(",3 order " + std::to_string(2 - i)), std::string::npos) << lines[i];

  const auto records = replay(3);
  // Earlier tests in the same process may have left records in this ring, so only the last three
  // are compared.
  ASSERT_GE(records.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const Replayed& r = records[records.size() - 3 + i];
    EXPECT_EQ(r.message, "order " + std::to_string(i));
    EXPECT_EQ(r.iso, "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(r.thread, static_cast<uint32_t>(ZVT::getCurrentThreadHandle()) & 0x7FFFFFFF);
  }
  // The rings are numbered 0 to 4, so a replay of ring 5 calls back for nothing.
  EXPECT_TRUE(replay(5).empty());
  EXPECT_EQ(dump(0).at(3).size(), 0u) << "a limit of 0 writes the headers only";
}

TEST_F(LogCore, AFullRingOverwritesItsOldestRecord) {
  const uint32_t before = FLog::getLogHistoryIndex(5);
  // One message more than the 2048 slots, so message 2048 takes the slot of message 0 and messages
  // 1 to 2048 remain.
  for (int i = 0; i < 2049; ++i) FLog::fastLog1(channelValue(5), "LogTestA", "wrap %d", i);
  EXPECT_EQ(before - FLog::getLogHistoryIndex(5), 2049u);
  // A limit above the ring's size yields each slot once, not repeated records.
  const auto lines = dump(5000).at(4);
  ASSERT_EQ(lines.size(), 2048u);
  EXPECT_NE(lines.front().find(" wrap 2048"), std::string::npos);
  EXPECT_NE(lines.back().find(" wrap 1"), std::string::npos) << "record 0 is gone";
  const auto records = replay(4);
  ASSERT_EQ(records.size(), 2048u);
  EXPECT_EQ(records.front().message, "wrap 1");
  EXPECT_EQ(records.back().message, "wrap 2048");
}

TEST_F(LogCore, RingsKeepTextsNotPointers) {
  const std::string longText(60, 'x');
  FLog::fastLogS(channelValue(3), "LogTestA", "%s", longText.c_str());
  auto owned = std::make_unique<std::string>("transient text that is freed before the dump");
  // The text is turned into characters when the message is logged. A record holds 39 of them: "raw
  // [" takes 5 and leaves 34 for the string, which ends at "befor".
  FLog::fastLog1(channelValue(3), "LogTestA", "raw [%s]", owned->c_str());
  // The width of 8 does not shorten a longer string, so the first argument alone fills the 39
  // characters and the other two are cut off.
  FLog::fastLog3(channelValue(3), "LogTestA", "%-8s|%.3s|%d", owned->c_str(), owned->c_str(), 9);
  owned.reset();  // a dump that followed the pointers would read freed memory

  const auto records = replay(2);
  ASSERT_GE(records.size(), 3u);
  const size_t n = records.size();
  EXPECT_EQ(records[n - 3].message, std::string(39, 'x'));
  EXPECT_EQ(records[n - 2].message, "raw [transient text that is freed befor");
  EXPECT_EQ(records[n - 1].message, "transient text that is freed before the");
  const auto lines = dump(3).at(2);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(",2 raw [transient text that is freed befor"), std::string::npos)
      << lines[1];
}

TEST_F(LogCore, FloatMarkerArgumentsPrintAsDoubles) {
  installSinks();
  // The value 1e10 prints exactly because it is 9765625 * 1024, and 9765625 fits in a float's 24
  // significant bits.
  FLog::fastLogF(channelValue(6), "LogTestA", "f %.2f %g %g %.1f", 1.5f, -0.25f, 3.0f, 1e10f);
  uint64_t bits;
  const double two = 2.0;
  // The marker form takes each value as the raw bits of a double, so the bits are copied; a
  // numeric conversion would pass the integer 2 instead.
  std::memcpy(&bits, &two, sizeof bits);
  FLog::fastLog(channelValue(6), "LogTestA", "marked %.1f", FLog::kFloatMarker, bits, 0, 0, 0);
  ASSERT_EQ(g_captured.size(), 2u);
  EXPECT_NE(g_captured[0].line.find(",6 f 1.50 -0.25 3 10000000000.0"), std::string::npos)
      << g_captured[0].line;
  EXPECT_NE(g_captured[1].line.find(",6 marked 2.0"), std::string::npos) << g_captured[1].line;

  // This sends a float through a ring record, where it must still read as a floating-point number
  // on replay.
  FLog::fastLogF(channelValue(2), "LogTestA", "ring %.3f", 0.5f, 0, 0, 0);
  const auto records = replay(1);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "ring 0.500");
}

TEST_F(LogCore, LinesAreCutAt1022Characters) {
  installSinks();
  const std::string big(3000, 'y');
  FLog::fastLogS(channelValue(6), "LogTestA", "%s", big.c_str());
  FLog::logPrintf(channelValue(6), "LogTestA", "%s", big.c_str());
  FLog::logFmt(channelValue(6), "LogTestA", FLog::LogSeverity::Error, "{}", big);
  std::string hugeSuffix(400, 's');
  FLog::setLogContextSuffix(hugeSuffix.c_str());
  FLog::logFmt(channelValue(6), "LogTestA", FLog::LogSeverity::Error, "{}", big);
  ASSERT_EQ(g_captured.size(), 4u);
  for (const Captured& c : g_captured) {
    // The limit covers the whole line, so a longer prefix or suffix leaves less room for the
    // message.
    EXPECT_EQ(c.line.size(), 1022u);
    EXPECT_EQ(c.line.back(), 'y');
  }
  // The suffix itself is cut at 255 characters.
  EXPECT_NE(g_captured[3].line.find(",Error" + std::string(255, 's') + " y"), std::string::npos);
}

// These two types make formatting fail in different ways: one formatter throws a std::exception
// with a message, the other a plain int that has no text to report.
struct Throwing {};
struct Strange {};

}  // namespace

// A specialization of fmt's template cannot be declared inside the unnamed namespace, which is why
// that namespace is closed before it and reopened after. The int base supplies the parsing of the
// format specification.
template <>
struct fmt::formatter<Throwing> : fmt::formatter<int> {
  auto format(const Throwing&, fmt::format_context&) const -> fmt::format_context::iterator {
    throw std::runtime_error("formatter broke");
  }
};
template <>
struct fmt::formatter<Strange> : fmt::formatter<int> {
  auto format(const Strange&, fmt::format_context&) const -> fmt::format_context::iterator {
    throw 42;
  }
};

namespace {

TEST_F(LogCore, AThrowingFormatterElidesTheMessageButKeepsTheLine) {
  installSinks();
  FLog::logFmt(channelValue(6), "LogTestA", FLog::LogSeverity::Error, "value {}", Throwing{});
  FLog::logFmt(channelValue(6), "LogTestA", FLog::LogSeverity::Error, "value {}", Strange{});
  ASSERT_EQ(g_captured.size(), 2u);
  EXPECT_NE(g_captured[0].line.find(",6,Error <log line elided due to exception: formatter broke>"),
            std::string::npos)
      << g_captured[0].line;
  EXPECT_NE(g_captured[1].line.find(",6,Error <log line elided due to exception>"),
            std::string::npos)
      << g_captured[1].line;
  EXPECT_EQ(g_severityLines.size(), 2u);

  // On the ring path the replacement text obeys the same 39-character limit and ends at
  // "exception: form".
  FLog::vlogFmt(channelValue(3), "LogTestA", FLog::LogSeverity::Error, "value {}", true,
                fmt::make_format_args(Throwing{}));
  const auto records = replay(2);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message,
            std::string("<log line elided due to exception: formatter broke>").substr(0, 39));
}

TEST_F(LogCore, ZeroSargBufferClearsTheRecordBehindTheText) {
  void* base = nullptr;
  size_t size = 0;
  FLog::getLogHistoryBuffer(&base, &size);
  ASSERT_EQ(size, 655360u);
  auto* slots = static_cast<FLog::LogHistoryRecord*>(base);
  // Ring 1 starts at slot 2048 of the block, and the low 11 bits of its index give the newest
  // record: index 4999 means slot 903 of the ring, or 2951 of the block.
  auto newestOfRing1 = [&] { return &slots[2048 + (FLog::getLogHistoryIndex(2) & 2047)]; };

  auto tailBytesAfterShortText = [&](bool zero) {
    DFFlag::FastLogZeroSargBuffer.word = zero ? 1 : 0;
    FLog::vlogFmt(channelValue(2), "LogTestA", FLog::LogSeverity::Error, "{}", true,
                  fmt::make_format_args(std::string(39, 'z')));
    const FLog::LogHistoryRecord* longRecord = newestOfRing1();
    EXPECT_EQ(longRecord->thread & FLog::kHistoryTextBit, FLog::kHistoryTextBit);
    // These 2047 messages fill the other slots, so the next one lands on the long text's slot
    // again. One more or fewer would make the comparison look at a different record.
    for (int i = 0; i < 2047; ++i) FLog::fastLog1(channelValue(2), "LogTestA", "fill %d", i);
    FLog::vlogFmt(channelValue(2), "LogTestA", FLog::LogSeverity::Error, "{}", true,
                  fmt::make_format_args("ab"));
    const FLog::LogHistoryRecord* shortRecord = newestOfRing1();
    EXPECT_EQ(shortRecord, longRecord) << "the ring came round to the same slot";
    EXPECT_STREQ(shortRecord->payload.text, "ab");
    int nonZero = 0;
    // Bytes 0 to 2 hold "ab" and its terminator, so from 3 on any nonzero byte is left over from
    // the long text.
    for (size_t i = 3; i < sizeof shortRecord->payload.text; ++i)
      nonZero += shortRecord->payload.text[i] != 0;
    return nonZero;
  };
  EXPECT_GT(tailBytesAfterShortText(false), 0);
  EXPECT_EQ(tailBytesAfterShortText(true), 0);
}

TEST_F(LogCore, HistoryBlockHoldsFiveRingsOf2048Slots) {
  void* base = nullptr;
  size_t size = 0;
  FLog::getLogHistoryBuffer(&base, &size);
  ASSERT_EQ(size, 5u * 2048u * 64u);
  auto* bytes = static_cast<const unsigned char*>(base);
  // The record keeps the address of the format, not its characters, and the check below compares
  // addresses. The format therefore has to outlive the record, which static storage ensures.
  static const char kFormat[] = "layout %d";
  for (unsigned level = 1; level <= 5; ++level) {
    FLog::fastLog1(channelValue(level), "LogTestA", kFormat, static_cast<int>(level));
    const size_t slot = FLog::getLogHistoryIndex(level) & 2047;
    // A ring takes 2048 * 64 = 131072 bytes, so level 3 starts at byte 262144.
    const auto* record =
        reinterpret_cast<const FLog::LogHistoryRecord*>(bytes + (level - 1) * 131072 + slot * 64);
    EXPECT_EQ(record->format, kFormat);
    EXPECT_EQ(record->payload.args[0], level);
    // The bit is clear because this record holds its arguments unformatted; it is set on records
    // that hold finished text.
    EXPECT_EQ(record->thread & FLog::kHistoryTextBit, 0u);
  }
  // Level 7 has no ring of its own and shares ring 0 with level 1.
  EXPECT_EQ(FLog::getLogHistoryIndex(7), FLog::getLogHistoryIndex(1));
}

TEST_F(LogCore, ConcurrentWritersEachGetTheirOwnSlot) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 400;  // all fit in one ring: nothing is overwritten
  const uint32_t before = FLog::getLogHistoryIndex(4);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        // Alternating between the two entries makes different ways of writing a record compete for
        // the same ring.
        if (i % 2 == 0)
          FLog::fastLog3(channelValue(4), "LogTestA", "writer %d item %d/%d", t, i, kPerThread);
        else
          FLog::logPrintf(channelValue(4), "LogTestA", "writer %d item %d/%d", t, i, kPerThread);
      }
    });
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(before - FLog::getLogHistoryIndex(4), uint32_t{kThreads * kPerThread});

  const auto records = replay(3);
  ASSERT_GE(records.size(), size_t{kThreads * kPerThread});
  std::set<std::string> seen;
  // Only the newest 1600 records belong to this test. Their messages are all different, so a lost
  // or overwritten one makes the set smaller.
  for (size_t i = records.size() - kThreads * kPerThread; i < records.size(); ++i)
    seen.insert(records[i].message);
  EXPECT_EQ(seen.size(), size_t{kThreads * kPerThread}) << "a record was lost or torn";
  EXPECT_EQ(seen.count("writer 3 item 399/400"), 1u);
}

// The result 255 means no match and is also the number that prints as "None", so parsing "None"
// cannot be told apart from a failure. Case and trailing spaces count.
TEST(LogSeverity, ParsesExactNamesOnly) {
  const struct {
    const char* text;
    uint8_t severity;
  } cases[] = {{"Critical", 1}, {"Error", 2},   {"Warning", 3}, {"Info", 4},
               {"Debug", 5},    {"Verbose", 6}, {"info", 255},  {"Info ", 255},
               {"", 255},       {"None", 255},  {"Inf", 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FLog::parseLogSeverity(c.text, std::strlen(c.text)), c.severity);
  }
  EXPECT_EQ(FLog::parseLogSeverity("Infox", 4), 4) << "the length bounds the text";
  EXPECT_EQ(FLog::parseLogSeverity(nullptr, 0), 255);

  const struct {
    uint8_t severity;
    const char* name;
  } names[] = {{255, "None"},  {0, "invalid"}, {1, "Critical"},
               {6, "Verbose"}, {7, "invalid"}, {200, "invalid"}};
  for (const auto& n : names) EXPECT_STREQ(FLog::logSeverityName(n.severity), n.name);
}

// The three paths fail for different reasons: a missing directory, a name longer than the system
// accepts, and no name at all.
TEST(LogDump, AnUnopenablePathWritesNothing) {
  EXPECT_FALSE(FLog::dumpLogHistory("/nonexistent-dir/x/history.log", 10));
  const std::string tooLong(50000, 'a');
  EXPECT_FALSE(FLog::dumpLogHistory(tooLong.c_str(), 10));
  EXPECT_FALSE(FLog::dumpLogHistory(nullptr, 10));
}

}  // namespace
