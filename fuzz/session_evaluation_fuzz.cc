// The evaluation of a previous session, whose keys a later process reads
// back from a file that anything may have written: the classification
// (checked against a plain reading of its rules), the out-of-memory
// guess, the crash report's writes, and the deliveries' bookkeeping over
// any order of results.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/inferred_crash.h"
#include "base/runtime/time.h"

namespace {

namespace CST = ZVT::ClientSessionTracker;
using ZVT::InferredCrash;
using ZVT::PreviousSessionOutcome;
using Storage = ZVT::InMemoryClientSessionMetricStorage;

// Aborts rather than using assert, so a broken expectation stops the run even in a build with
// NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

// The literal becomes a std::string without its terminator, so a stored zero byte does not count
// as a symbol.
bool isSymbol(char c) { return std::string("$ABCEFIJPST").find(c) != std::string::npos; }

// The rules as one would read them aloud.
PreviousSessionOutcome expected(Storage& s) {
  const bool success = CST::getValueFromStorage(s, CST::kSessionSuccess);
  const bool background = CST::getValueFromStorage(s, CST::kBackgrounded);
  // Tested before every other rule: a session already reported stays silent even with pending
  // errors or an unfinished history.
  if (CST::getValueFromStorage(s, CST::kDoubleReportingPrevention))
    return PreviousSessionOutcome::kNothingToReport;
  if (success || background) {
    if (!CST::getValueFromStorage(s, CST::kPendingErrors).getMap().empty())
      return PreviousSessionOutcome::kPendingErrorSnapshots;
    // A lone symbol here replaces the history completely, even one that names no session: "B" with
    // history "AP" gives nothing to report. Any other text, such as "AP" or an empty one, falls
    // back to the history.
    const std::string last =
        CST::getValueFromStorage(s, CST::kSessionHistoryLastReportingOrSessionSymbol);
    std::string letters;
    if (last.size() == 1 && isSymbol(last[0])) {
      letters = last;
    } else {
      // Only these letters decide the outcome, so trailing marks are skipped: "PA$" filters to
      // "PA", whose last letter A means an app session success.
      for (const char c : CST::getValueFromStorage(s, CST::kSessionHistory))
        if (c == 'A' || c == 'P' || c == 'C' || c == 'E' || c == 'S') letters.push_back(c);
    }
    if (letters.empty()) return PreviousSessionOutcome::kNothingToReport;
    if (letters.back() == 'P') return PreviousSessionOutcome::kPlaySessionSuccess;
    if (letters.back() == 'A') return PreviousSessionOutcome::kAppSessionSuccess;
    return PreviousSessionOutcome::kNothingToReport;
  }
  // Reached only when the session neither succeeded nor was in the background. Staleness is asked
  // of InferredCrash itself, so the model checks where this rule stands in the order.
  if (InferredCrash::isStale(s)) return PreviousSessionOutcome::kNothingToReport;
  const std::string version = CST::getValueFromStorage(s, CST::kVersion);
  // strtoll reads leading digits only: "12x" passes as 12, while "x12" reads as 0 and leaves
  // nothing to report.
  if (version.empty() || std::strtoll(version.c_str(), nullptr, 10) <= 0)
    return PreviousSessionOutcome::kNothingToReport;
  if (CST::getValueFromStorage(s, CST::kPointsDoubleReportingPrevention) ||
      CST::getValueFromStorage(s, CST::kEventIngestDoubleReportingPrevention))
    return PreviousSessionOutcome::kCrashPartlyDelivered;
  return PreviousSessionOutcome::kInferredCrashFound;
}

// Each key is preceded by its own bool, so absent keys are exercised as well as odd texts. The
// order of the names is part of the input format: changing it changes what saved inputs mean.
void fill(Storage& s, FuzzedDataProvider& in) {
  const char* const names[] = {"SessionSuccess",
                               "Backgrounded",
                               "DoubleReportingPrevention",
                               "PointsDoubleReportingPrevention",
                               "EventIngestDoubleReportingPrevention",
                               "SessionHistoryLastReportingOrSessionSymbol",
                               "SessionHistory",
                               "Version",
                               "PendingErrors",
                               "UsedOsMem",
                               "TotalOsMem",
                               "FreeOsMem",
                               "AnticheatCrash",
                               "SessionStartTime"};
  for (const char* name : names)
    if (in.ConsumeBool()) s.setItem(name, in.ConsumeRandomLengthString(24));
  // The sync time mostly recent, sometimes anything.
  const int64_t now = ZVT::Time::nowUnixSeconds();
  // SyncTime is set in every run. The recent form reaches back up to 4000000 seconds, about 46
  // days.
  s.setItem("SyncTime", in.ConsumeBool()
                            ? std::to_string(now - in.ConsumeIntegralInRange<int64_t>(0, 4000000))
                            : in.ConsumeRandomLengthString(24));
}

// Retiring a storage removes its snapshot files: those of a folder of the
// target's own, never the user's.
// The run leaves nothing behind in the temporary folder.
const bool g_privateHome = [] {
  // Static, because mkdtemp fills in the name in place and the exit handler, which captures
  // nothing, reads it after this initializer has returned.
  static char folder[] = "/tmp/zvt-session-evaluation-XXXXXX";
  check(::mkdtemp(folder) != nullptr);
  ::setenv("XDG_DATA_HOME", folder, 1);
  std::atexit([] {
    // With an error code, a failed removal does not throw out of the exit handler, which would end
    // in std::terminate.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(g_privateHome);
  FuzzedDataProvider in(data, size);
  auto s = std::make_shared<Storage>();
  fill(*s, in);

  // Compared before the steps below, since they write to the same storage.
  check(InferredCrash::classifyPreviousSession(*s) == expected(*s));

  InferredCrash::evaluatePossibleOOM(*s);
  const long long used = CST::getValueFromStorage(*s, CST::kUsedOsMem);
  const long long total = CST::getValueFromStorage(*s, CST::kTotalOsMem);
  const long long free = CST::getValueFromStorage(*s, CST::kFreeOsMem);
  // A positive free figure decides alone, with 5242880 bytes still counting as out of memory.
  // Otherwise the ratio decides: 95 used of 100 gives 9500 and passes 9001, 90 gives 9000 and does
  // not. A zero total is never divided by.
  bool oom = false;
  if (free > 0)
    oom = free <= 5LL * 1048576;
  else if (used > 0 && total > 0)
    oom = static_cast<double>(used) / static_cast<double>(total) * 10000.0 >= 9001.0;
  check(CST::getValueFromStorage(*s, CST::kPossibleOOM) == oom);

  if (in.ConsumeBool()) {
    // The crash report writes its result and two letters, whatever was
    // stored before.
    const std::string before = CST::getValueFromStorage(*s, CST::kSessionHistory);
    InferredCrash::get()->reportInferredCrash(s);
    const std::string result = CST::getValueFromStorage(*s, CST::kSessionResult);
    check(result == "Crash-Anticheat" || result == "Inferred-OOM" ||
          result == "Inferred-Uncategorized");
    check(CST::getValueFromStorage(*s, CST::kSessionResultV2) == "Crash");
    check(CST::getValueFromStorage(*s, CST::kSessionHistory) == before + "C$");
  }

  // Deliveries in any order: the storage goes once every one arrived and
  // none failed, and each delivered backend leaves its flag.
  auto state = std::make_shared<ZVT::ReportSendState>();
  // Must equal the number of results sent below, as the count has to end at zero.
  const int deliveries = in.ConsumeIntegralInRange<int>(1, 4);
  state->pending = deliveries;
  state->storage = s;
  state->keepStorage = in.ConsumeBool();
  // The stored text may already set this flag, so it can be true at the end without the storage
  // being retired.
  const bool reportedBefore = CST::getValueFromStorage(*s, CST::kDoubleReportingPrevention);
  bool failed = false, points = false, ingest = false;
  for (int i = 0; i < deliveries; ++i) {
    const int backend = in.ConsumeIntegralInRange<int>(0, 3);
    const int status = in.ConsumeIntegralInRange<int>(0, 3);
    // Status 2 is the failure and 0 the success; 1 and 3 neither block retirement nor require a
    // backend flag.
    failed |= status == 2;
    points |= status == 0 && backend == 2;
    ingest |= status == 0 && backend == 1;
    InferredCrash::onReportSendResult(backend, status, state);
  }
  check(state->pending.load() == 0);
  const bool retired = !failed && !state->keepStorage;
  check(CST::getValueFromStorage(*s, CST::kDoubleReportingPrevention) ==
        (retired || reportedBefore));
  // Retirement must happen exactly once, however many results arrive.
  check(s->discardCount() == (retired ? 1 : 0));
  if (!state->keepStorage) {
    // Checked one way only, as fill may have set the flag without a delivery. With backend 2
    // succeeding and backend 1 failing, the storage stays and this flag remains, which is what
    // kCrashPartlyDelivered is read from.
    if (points) check(CST::getValueFromStorage(*s, CST::kPointsDoubleReportingPrevention));
    if (ingest) check(CST::getValueFromStorage(*s, CST::kEventIngestDoubleReportingPrevention));
  }
  return 0;
}
