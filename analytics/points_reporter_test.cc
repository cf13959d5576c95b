/*
 * Checks the reporter slot from its first lines to the handover, the text that buildLineProtocol
 * makes from process and context values, and the delivery of lines over HTTP. Cases that need an
 * untouched slot, or that change flags and global values for good, are plain functions; a
 * PointsReporterFresh test runs each in a child process and expects exit code 0. The tests that
 * stay in the parent share its slot, so they save the reporter they find and put it back. One
 * reporter here keeps lines in memory for comparison, another posts them to a local collector.
 */
#include "analytics/points_reporter.h"

#include <gtest/gtest.h>

#include <cstring>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analytics/context_info_mismatch.h"
#include "analytics/influx_points_text.h"
#include "analytics/telemetry_information.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/flags/log_test_util.h"
#include "base/runtime/context_info.h"
#include "base/runtime/global_state.h"
#include "net/http/request/http_request.h"
#include "net/http/client/telemetry_collector_test_util.h"

namespace ZVT::Analytics::InfluxDb {
namespace {

// Keeps every line it is given, with its flush argument.
class RecordingReporter : public IPointsReporter {
 public:
  void report(const std::string& line, bool flush) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Throws before the line is stored, so the size does not grow and each later line is refused
    // as well. With throwAt(1) the first line is kept and the second one throws.
    if (throwAt_ >= 0 && static_cast<int>(lines_.size()) == throwAt_)
      throw std::runtime_error("reporter refused");
    lines_.emplace_back(line, flush);
  }
  // The counts below are not under mutex_: the tests call these methods and read the counts on one
  // thread.
  void shutdown(void*) override { ++shutdowns_; }
  void flush(uint64_t value) override { flushed_.push_back(value); }
  void flushNow() override { ++flushNows_; }

  std::vector<std::pair<std::string, bool>> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void throwAt(int index) { throwAt_ = index; }

  int shutdowns_ = 0;
  int flushNows_ = 0;
  std::vector<uint64_t> flushed_;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> lines_;
  int throwAt_ = -1;
};

// Null when the slot is empty or holds another kind of reporter. The shared copy ends with the
// statement, so the raw pointer is good only while the slot or someone else keeps the Accumulator.
PointsReporter::Accumulator* installedAccumulator() {
  return dynamic_cast<PointsReporter::Accumulator*>(PointsReporter::get().get());
}

// The cases that need a fresh slot; each runs in a child.
void accumulatorKeepsTheNewestLinesAndHandsThemOverWithItsCounters() {
  PointsReporter::Accumulator* accumulator = installedAccumulator();
  ZVT_CHILD_CHECK(accumulator != nullptr);
  uint64_t droppedChars = 0;
  // 1030 lines go into a ring of 1024, so the first six, n=0 to n=5, are dropped and n=6 to n=1029
  // stay.
  for (int i = 0; i < 1030; ++i) {
    const std::string line = "held,n=" + std::to_string(i) + " v=1i";
    if (i < 6) droppedChars += line.size();
    // The flush argument alternates to show that it has no effect; every line is later handed over
    // with false.
    PointsReporter::get()->report(line, i % 2 == 0);
  }
  ZVT_CHILD_CHECK(accumulator->discardedPoints() == 6);
  ZVT_CHILD_CHECK(accumulator->discardedChars() == droppedChars);
  const std::vector<std::string> held = accumulator->heldLines();
  ZVT_CHILD_CHECK(held.size() == 1024);
  ZVT_CHILD_CHECK(held.front() == "held,n=6 v=1i");
  ZVT_CHILD_CHECK(held.back() == "held,n=1029 v=1i");
  // Installing the Accumulator again changes nothing (and does not hang).
  PointsReporter::set(PointsReporter::get());
  ZVT_CHILD_CHECK(installedAccumulator() == accumulator);
  ZVT_CHILD_CHECK(accumulator->heldLines().size() == 1024 && accumulator->movedPoints() == 0);

  // Keeps the old Accumulator alive to read its counters afterwards.
  const std::shared_ptr<IPointsReporter> old = PointsReporter::get();
  auto reporter = std::make_shared<RecordingReporter>();
  PointsReporter::set(reporter);
  const auto lines = reporter->lines();
  // The 1024 held lines and then the one counter line.
  ZVT_CHILD_CHECK(lines.size() == 1025);
  uint64_t movedChars = 0;
  for (int i = 0; i < 1024; ++i) {
    ZVT_CHILD_CHECK(lines[i].first == "held,n=" + std::to_string(i + 6) + " v=1i");
    ZVT_CHILD_CHECK(!lines[i].second);
    movedChars += lines[i].first.size();
  }
  const std::string& counters = lines[1024].first;
  ZVT_CHILD_CHECK(counters.rfind("Telemetry,application=", 0) == 0);
  ZVT_CHILD_CHECK(counters.find(",type=counter") != std::string::npos);
  ZVT_CHILD_CHECK(counters.find(",mult=1.000000") != std::string::npos);
  // Each key starts with a comma and ends with '=', so it can match only a whole field name.
  const std::pair<const char*, std::string> expected[] = {
      {",AccumulatorCharsDiscarded=", std::to_string(droppedChars)},
      {",AccumulatorPointsDiscarded=", "6"},
      {",AccumulatorCharsMoved=", std::to_string(movedChars)},
      {",AccumulatorPointsMoved=", "1024"},
  };
  for (const auto& [key, value] : expected) {
    // Decimal text, no type suffix.
    const size_t at = counters.find(key);
    ZVT_CHILD_CHECK(at != std::string::npos);
    // The value runs to the next comma. If there is none, find gives npos and substr takes the
    // rest, so the last field works as well.
    const std::string rest = counters.substr(at + std::strlen(key));
    ZVT_CHILD_CHECK(rest.substr(0, rest.find(',')) == value);
  }
  auto* oldAccumulator = dynamic_cast<PointsReporter::Accumulator*>(old.get());
  ZVT_CHILD_CHECK(oldAccumulator->heldLines().empty());
  ZVT_CHILD_CHECK(oldAccumulator->movedPoints() == 1024);

  // From now on lines go straight to the reporter.
  FieldMap fields;
  // Values go into a FieldMap as finished text, here an integer with its 'i' suffix.
  fields.tryEmplace("v", "2i");
  PointsReporter::reportLine("direct", fields, true, "", kPointEvent, 10000);
  // One more than the 1025 of the handover: the line went straight through. Its flush argument
  // arrives unchanged, unlike that of the held lines.
  ZVT_CHILD_CHECK(reporter->lines().size() == 1026);
  ZVT_CHILD_CHECK(reporter->lines().back().first.rfind("direct,", 0) == 0);
  ZVT_CHILD_CHECK(reporter->lines().back().second);
  PointsReporter::flush(5000);
  PointsReporter::flushNow();
  PointsReporter::shutdown(nullptr);
  ZVT_CHILD_CHECK(reporter->flushed_ == std::vector<uint64_t>{5000});
  ZVT_CHILD_CHECK(reporter->flushNows_ == 1 && reporter->shutdowns_ == 1);

  // A reporter replacing a reporter that is no Accumulator gets nothing.
  auto next = std::make_shared<RecordingReporter>();
  // The dynamic_cast in set finds no Accumulator, so it returns before any line or counter is
  // sent.
  PointsReporter::set(next);
  ZVT_CHILD_CHECK(next->lines().empty());
  // Null empties the slot: every operation then does nothing.
  PointsReporter::set(nullptr);
  ZVT_CHILD_CHECK(PointsReporter::get() == nullptr);
  PointsReporter::reportLine("direct", fields, true, "", kPointEvent, 10000);
  PointsReporter::flushNow();
  ZVT_CHILD_CHECK(next->lines().empty() && next->flushNows_ == 0);
}

// Static, because the log callback is a plain function and has nowhere else to keep its lines.
std::vector<std::string>& traceLines() {
  static std::vector<std::string> lines;
  return lines;
}
void keepTraceLine(uint64_t, const char*, const char* line) {
  // Other log lines may come through the same callback; only those of this trace are counted.
  if (std::strstr(line, "[DFLog::InfluxTrace]") != nullptr) traceLines().push_back(line);
}

void anEmptyAccumulatorHandsOverNoCounterLine() {
  // The flag and the callback have to be in place before the set below, whose two traces are what
  // this case checks.
  DFLog::InfluxTrace.value = 6 | (6 << 8);
  FLog::setLogCallback(&keepTraceLine);
  auto reporter = std::make_shared<RecordingReporter>();
  PointsReporter::set(reporter);
  ZVT_CHILD_CHECK(reporter->lines().empty());
  ZVT_CHILD_CHECK(PointsReporter::get() == reporter);
  // Both counts are still traced.
  ZVT_CHILD_CHECK(traceLines().size() == 2);
  ZVT_CHILD_CHECK(traceLines()[0].find("Discarded 0 accumulated chars (0 points) total") !=
                  std::string::npos);
  ZVT_CHILD_CHECK(traceLines()[1].find("Moved 0 accumulated chars (0 points) to PointsReporter") !=
                  std::string::npos);
}

void theNewReportersExceptionReachesTheCallerWithTheGuardsReleased() {
  // Of l0, l1 and l2 the reporter takes the first and throws on the second, in the middle of the
  // handover.
  for (int i = 0; i < 3; ++i) PointsReporter::get()->report("l" + std::to_string(i), false);
  auto reporter = std::make_shared<RecordingReporter>();
  reporter->throwAt(1);
  bool thrown = false;
  try {
    PointsReporter::set(reporter);
  } catch (const std::runtime_error&) {
    thrown = true;
  }
  ZVT_CHILD_CHECK(thrown);
  ZVT_CHILD_CHECK(reporter->lines().size() == 1);
  // Both guards were released: the slot and a new set still work.
  ZVT_CHILD_CHECK(PointsReporter::get() == reporter);
  // The slot was swapped before the exception, so this set replaces a RecordingReporter and hands
  // nothing over.
  auto next = std::make_shared<RecordingReporter>();
  PointsReporter::set(next);
  ZVT_CHILD_CHECK(PointsReporter::get() == next);
}

// True when `piece` stands in the line as a whole tag or field, or as the
// start of one: followed by ',', ' ', '=', '_' or the end.
bool hasPiece(const std::string& line, const std::string& piece) {
  // Looks past a longer value: ",datacenterid=7" is not found in ",datacenterid=77", since the
  // next character is '7'. A bare name such as ",selecteduniverseid" matches through '=', and
  // through '_' also when only its "_fromcontext" form is there.
  for (size_t at = line.find(piece); at != std::string::npos; at = line.find(piece, at + 1)) {
    const size_t end = at + piece.size();
    if (end == line.size() || line[end] == ',' || line[end] == ' ' || line[end] == '=' ||
        line[end] == '_')
      return true;
  }
  return false;
}

void setContext(uint32_t key, const std::string& value) {
  ContextInfoManager::getGlobal().set(key, value);
}

void contextSwitchesChooseWriteAndCheck() {
  Flag::setFlagsLoaded();
  auto factory = Log::testing::RecordingFactory::install();
  FFlag::MigrateAnalyticsSharedTelemetryToV2.word = 1;
  DFString::InfluxUniversalIDList.set("5;42");
  // Every value set here differs from its counterpart in the context below, so a tag's text shows
  // which of the two it came from.
  setDataCenterId(7);
  setUniverseId(5);
  setPlaceId(9);
  setPlaceVersion(3);
  // The rows show where each key ends up: 3 in datacenterid, 2 in selecteduniverseid, 11 in
  // streamingenabled, 1 in placeid and 8 in placeversion.
  setContext(3, "77");
  setContext(2, "42");
  setContext(11, "enabled");
  setContext(1, "900");
  setContext(8, "30");

  struct Row {
    bool replace, populate, check;
    // Pieces that have to stand in the line, and below them those that must not, both judged by
    // hasPiece.
    std::vector<std::string> present;
    std::vector<std::string> absent;
    int64_t mask;  // -1: no report
  };
  const std::vector<Row> rows = {
      {false,
       false,
       false,
       {",datacenterid=7", ",selecteduniverseid=5", ",streamingenabled=unknown", ",placeid=9i",
        ",placeversion=3i"},
       {"_fromcontext"},
       -1},
      {true,
       false,
       false,
       {",datacenterid=77", ",selecteduniverseid=42", ",streamingenabled=enabled", ",placeid=900i",
        ",placeversion=30i"},
       {"_fromcontext", ",datacenterid=7", ",placeid=9i"},
       -1},
      {false,
       true,
       false,
       {",datacenterid=7", ",datacenterid_fromcontext=77", ",streamingenabled=unknown",
        ",streamingenabled_fromcontext=enabled", ",placeid=9i", ",placeid_fromcontext=900i",
        ",placeversion=3i", ",placeversion_fromcontext=30i"},
       // No universe tag is written without replace, so none from the context.
       {",selecteduniverseid"},
       -1},
      {true,
       true,
       false,
       {",datacenterid=77", ",datacenterid_fromcontext=77", ",selecteduniverseid=42",
        ",selecteduniverseid_fromcontext=42", ",streamingenabled=enabled",
        ",streamingenabled_fromcontext=enabled", ",placeid=900i", ",placeid_fromcontext=900i",
        ",placeversion=30i", ",placeversion_fromcontext=30i"},
       {},
       -1},
      {false,
       false,
       true,
       {",datacenterid=7", ",streamingenabled=unknown", ",placeid=9i", ",placeversion=3i"},
       {"_fromcontext", ",selecteduniverseid"},
       kMismatchPlaceId | kMismatchUniverseId | kMismatchDataCenterId | kMismatchPlaceVersion |
           kMismatchStreamingEnabled},
      {true,
       false,
       true,
       {",datacenterid=77", ",selecteduniverseid=42", ",placeid=900i"},
       {"_fromcontext"},
       kMismatchPlaceId | kMismatchUniverseId | kMismatchDataCenterId | kMismatchPlaceVersion |
           kMismatchStreamingEnabled},
  };
  for (const Row& row : rows) {
    // Written directly and not restored: the process ends with this case, and each row sets all
    // three switches.
    FFlag::UseContextInfoToReplaceExistingTelemetryFields.word = row.replace;
    FFlag::UseContextInfoToPopulateNewTelemetryFields.word = row.populate;
    FFlag::CheckContextInfoAgainstTelemetryGlobals.word = row.check;
    // The factory keeps the reports of earlier rows, so the row is judged by how many were added.
    const size_t reportsBefore = factory->sent("ContextInfoMismatch").size();
    // No fields of its own, so what the row looks for can come only from the process state and the
    // context.
    const std::string line = buildLineProtocol("m", FieldMap(), "", kPointEvent, 10000);
    // Names the row by its switches in a failure text: replace and check without populate gives
    // "row R-C: ".
    const std::string name = std::string("row ") + (row.replace ? "R" : "-") +
                             (row.populate ? "P" : "-") + (row.check ? "C" : "-") + ": ";
    for (const std::string& piece : row.present)
      if (!hasPiece(line, piece)) {
        std::fprintf(stderr, "%smissing %s in %s\n", name.c_str(), piece.c_str(), line.c_str());
        // Ends the child with a code other than the expected 0, so the parent's EXPECT_EXIT fails.
        std::_Exit(1);
      }
    // "_fromcontext" may not occur anywhere, whatever follows it. The other pieces go through
    // hasPiece, so a line with ",datacenterid=77" still counts as lacking ",datacenterid=7".
    for (const std::string& piece : row.absent)
      if (piece == "_fromcontext" ? line.find(piece) != std::string::npos : hasPiece(line, piece)) {
        std::fprintf(stderr, "%sunexpected %s in %s\n", name.c_str(), piece.c_str(), line.c_str());
        std::_Exit(1);
      }
    const auto reports = factory->sent("ContextInfoMismatch");
    if (row.mask < 0) {
      ZVT_CHILD_CHECK(reports.size() == reportsBefore);
    } else {
      // One line gives one report, whose mask joins all the fields that differ, instead of a
      // report for each field.
      ZVT_CHILD_CHECK(reports.size() == reportsBefore + 1);
      ZVT_CHILD_CHECK(reports.back().get<int64_t>("MismatchedFields") == row.mask);
      ZVT_CHILD_CHECK(reports.back().get<std::string>("EventName") == "m");
    }
  }

  // When the context agrees with the state, the check finds nothing.
  FFlag::UseContextInfoToReplaceExistingTelemetryFields.word = 0;
  FFlag::UseContextInfoToPopulateNewTelemetryFields.word = 0;
  FFlag::CheckContextInfoAgainstTelemetryGlobals.word = 1;
  // The same values as the process state set at the top; "unknown" is the text that
  // streamingenabled had in the rows without replace.
  setContext(3, "7");
  setContext(2, "5");
  setContext(11, "unknown");
  setContext(1, "9");
  setContext(8, "3");
  const size_t before = factory->sent("ContextInfoMismatch").size();
  // The line itself does not matter here: building it is what runs the check.
  buildLineProtocol("m", FieldMap(), "", kPointEvent, 10000);
  ZVT_CHILD_CHECK(factory->sent("ContextInfoMismatch").size() == before);
}

// A CR or LF from the command line (the channel), the base URL or a context
// value must not start a point of its own.
void outsideLineBreaksStayInTheirLine() {
  Flag::setFlagsLoaded();
  // With replace on, the context values below take the place of the process's own and so reach the
  // line.
  FFlag::UseContextInfoToReplaceExistingTelemetryFields.word = 1;
  // The text after the break is shaped like a whole point. Unless the break, comma, '=' and space
  // are all neutralised, it would read as a second measurement with a tag and a field.
  GlobalState::setChannel("beta\r\nforged,x=1 y=2");
  GlobalState::setBaseUrl("https://www.zorvat.com\nforged/");
  setContext(3, "1\nforged v=1");
  setContext(11, "on\r\nforged");
  setContext(8, "4\n5");
  setContext(6, "play\nsession");
  SubsystemHandle<TelemetryInformation> information = TelemetryInformation::get();
  information->setPointTag("headless", "a\r\nb");
  FieldMap fields;
  // A break inside a quoted text field is covered too, not only those in tags.
  fields.tryEmplace("note", "\"x\ny\"");
  const std::string line = buildLineProtocol("m", fields, "", kPointEvent, 10000);
  ZVT_CHILD_CHECK(!line.empty());
  // No control character may remain, not even a newline at the end. The cast matters where char is
  // signed: bytes from 0x80 up would be negative and fail the comparison.
  for (const char c : line) ZVT_CHILD_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  // CR and LF each become a space of their own, and each space is escaped, so "\r\n" shows as two
  // escaped spaces.
  ZVT_CHILD_CHECK(line.find(",channel=beta\\ \\ forged\\,x\\=1\\ y\\=2,") != std::string::npos);
  ZVT_CHILD_CHECK(line.find(",headless=a\\ \\ b") != std::string::npos);
  ZVT_CHILD_CHECK(line.find(",datacenterid=1\\ forged\\ v\\=1,") != std::string::npos);
  // The stored domain still has its line feed, so the space in the baseurl tag checked next comes
  // from building the line, not from setBaseUrl.
  ZVT_CHILD_CHECK(GlobalState::getBaseDomain().find('\n') != std::string::npos);
  ZVT_CHILD_CHECK(line.find(",baseurl=.zorvat.com\\ forged,") != std::string::npos);
}

// The slot is process-wide and starts once, so each case runs in a child of
// its own.
class PointsReporterFresh : public ::testing::Test {
 protected:
  // In this style the child starts the test binary anew instead of going on from a fork, so its
  // slot has not been touched by tests that ran before in the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PointsReporterFresh, AccumulatorKeepsTheNewestLinesAndHandsThemOverWithItsCounters) {
  // The child leaves with 0 once the case returns; a case that ends the process in another way
  // fails the test. _Exit skips static destructors and exit handlers, so nothing runs after the
  // case.
  EXPECT_EXIT(
      {
        accumulatorKeepsTheNewestLinesAndHandsThemOverWithItsCounters();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PointsReporterFresh, AnEmptyAccumulatorHandsOverNoCounterLine) {
  EXPECT_EXIT(
      {
        anEmptyAccumulatorHandsOverNoCounterLine();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PointsReporterFresh, TheNewReportersExceptionReachesTheCallerWithTheGuardsReleased) {
  EXPECT_EXIT(
      {
        theNewReportersExceptionReachesTheCallerWithTheGuardsReleased();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PointsReporterFresh, ContextSwitchesChooseWhatIsWrittenAndChecked) {
  EXPECT_EXIT(
      {
        contextSwitchesChooseWriteAndCheck();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PointsReporterFresh, OutsideLineBreaksStayInTheirLine) {
  EXPECT_EXIT(
      {
        outsideLineBreaksStayInTheirLine();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Holds lines, one per line of text, and posts them to its URL on a flush,
// through the process's HTTP client.
class PostingReporter : public IPointsReporter {
 public:
  explicit PostingReporter(std::string url) : url_(std::move(url)) {}
  void report(const std::string& line, bool flush) override {
    // Each line gets its newline here, since report is given lines without one.
    held_ += line;
    held_ += '\n';
    if (flush) flushNow();
  }
  void shutdown(void*) override { flushNow(); }
  void flush(uint64_t) override {}
  void flushNow() override {
    // Nothing held means no request, so a shutdown after a flush does not post an empty body.
    if (held_.empty()) return;
    std::shared_ptr<HttpRequest> request = HttpRequest::create(0);
    // A fatal assertion returns only from this method; the test goes on and later finds no
    // request.
    ASSERT_NE(request, nullptr);
    request->setUrl(StringSlice(url_));
    request->setMethodPost();
    request->setHeader("Content-Type", "text/plain");
    // The exchange empties held_ as the text is handed over, so the next flush cannot post the
    // same lines again.
    request->setPostData(std::exchange(held_, std::string()), false);
    request->send([](HttpError, HttpResponse&) {});
    // Waits here so that the post is over before reportLine returns to the test.
    EXPECT_TRUE(request->wait(10000)) << url_;
  }

 private:
  std::string url_;
  std::string held_;
};

TEST(PointsReporter, LinesReachTheReportersOwnUrl) {
  // The collector needs the certificates, and the client needs the collector's CA and base URL.
  // They are therefore made in this order and destroyed in the reverse one.
  Http::testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  Http::testing::TelemetryCollectorPeer collector(certs);
  ASSERT_TRUE(collector.ok()) << collector.output();
  Http::testing::ScopedCollectorClient client(collector.caCert(), collector.baseUrl());

  const std::shared_ptr<IPointsReporter> saved = PointsReporter::get();
  // Through an empty slot, so that lines other tests left held stay held.
  PointsReporter::set(nullptr);
  PointsReporter::set(std::make_shared<PostingReporter>(collector.url("/write?db=points")));
  FieldMap first;
  first.tryEmplace("text", "\"a b\"");
  first.tryEmplace("count", "2i");
  FieldMap second;
  second.tryEmplace("ok", "true");
  // Held back without a flush; the next line asks for one, so both travel in a single request. The
  // sample rate of 100 shows up as mult=100.000000, while the 10000 of the counter line in an
  // earlier case gives 1.000000.
  PointsReporter::reportLine("held", first, false, "", kPointStatistic, 100);
  PointsReporter::reportLine("sent", second, true, "42", kPointCounter, 10000);
  // Restored before the checks, so an assertion that ends the test early does not leave the
  // posting reporter in the slot.
  PointsReporter::set(saved);

  const auto requests = collector.waitForRequests(1, 10000);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/write?db=points");
  const std::string& body = requests[0].body;
  ASSERT_FALSE(body.empty());
  ASSERT_EQ(body.back(), '\n');
  const size_t split = body.find('\n');
  // The first newline must not be the last character, which means that at least two lines came.
  ASSERT_LT(split, body.size() - 1) << body;
  const std::string held = body.substr(0, split);
  // Takes the text between the first newline and the final one. For "ab\ncd\n" the size is 6 and
  // split is 2, so it takes 6 - 2 - 2 = 2 characters from index 3: "cd".
  const std::string sent = body.substr(split + 1, body.size() - split - 2);
  // A newline left in here would mean a third line.
  EXPECT_EQ(sent.find('\n'), std::string::npos);
  EXPECT_EQ(held.rfind("held,application=", 0), 0u) << held;
  EXPECT_TRUE(hasPiece(held, ",type=statistic")) << held;
  EXPECT_TRUE(hasPiece(held, ",mult=100.000000")) << held;
  EXPECT_TRUE(hasPiece(held, ",text=\"a b\"")) << held;
  EXPECT_TRUE(hasPiece(held, ",count=2i")) << held;
  EXPECT_EQ(sent.rfind("sent,application=", 0), 0u) << sent;
  EXPECT_TRUE(hasPiece(sent, ",type=counter")) << sent;
  EXPECT_TRUE(hasPiece(sent, ",ok=true")) << sent;
}

TEST(PointsReporter, AMeasurementThatIsNoKeyNameWritesNothing) {
  auto reporter = std::make_shared<RecordingReporter>();
  const std::shared_ptr<IPointsReporter> saved = PointsReporter::get();
  PointsReporter::set(reporter);
  FieldMap fields;
  fields.tryEmplace("v", "1i");
  // An empty name, one with a space, one with a line feed and one with a leading underscore: for
  // each, buildLineProtocol gives an empty line and reportLine stops before the reporter.
  for (const char* measurement : {"", "two words", "forged\nm", "_hidden"})
    PointsReporter::reportLine(measurement, fields, true, "", kPointEvent, 10000);
  EXPECT_TRUE(reporter->lines().empty());
  // The same fields under a plain name do arrive, so it was the name that held the others back.
  PointsReporter::reportLine("fine", fields, true, "", kPointEvent, 10000);
  EXPECT_EQ(reporter->lines().size(), 1u);
  PointsReporter::set(saved);
}

}  // namespace
}  // namespace ZVT::Analytics::InfluxDb
