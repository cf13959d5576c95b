// A session's history and exit reasons, whose keys a later process reads
// back from a file that anything may have written: appends of any letters
// under any bound (checked against a plain model of the bounded text), the
// open session start (against a plain walk), and the exit reasons of any
// stored texts (each reason once, the chosen one among them, the
// quality-of-service ones among all).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/session_history.h"
#include "base/flags/flags_test_util.h"

namespace {

namespace CST = ZVT::ClientSessionTracker;
namespace SH = ZVT::SessionHistory;
using Storage = ZVT::InMemoryClientSessionMetricStorage;

void check(bool condition) {
  if (!condition) std::abort();
}

const char* const kTextKeys[] = {
    "SessionResultV2",      "Backgrounded",         "ErrorCode",
    "AnticheatCrash",       "UpgradeRequested",     "ZvtCrashReason",
    "PlatformExitReason",   "HangDetected",         "PossibleOOM",
    "PerfAggregate",        "ClientQosExitError01", "ClientQosExitError07",
    "ClientQosExitError08", "ClientQosExitError10", "ClientQosExitError11",
    "ClientQosExitError14", "SessionHistory",       "SessionHistoryLastReportingOrSessionSymbol",
};

// The stored array's names; the empty text is the empty array.
std::set<std::string> names(const std::string& stored, size_t& count) {
  count = 0;
  if (stored.empty()) return {};
  const auto array = ZVT::ClientSessionArrayFieldContainer::fromText(stored);
  count = array.values().size();
  return {array.values().begin(), array.values().end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  auto storage = std::make_shared<Storage>();
  for (const char* key : kTextKeys)
    if (input.ConsumeBool()) storage->setItem(key, input.ConsumeRandomLengthString(64));

  // The open start against a plain walk of the stored texts.
  char start = 0;
  const bool open = SH::findOpenSessionStart(*storage, start);
  {
    const std::string last = storage->getItem("SessionHistoryLastReportingOrSessionSymbol");
    char expected = 0;
    if (last.size() == 1 && SH::isHistorySymbol(last[0])) {
      if (last[0] == 'A' || last[0] == 'P') expected = last[0];
    } else {
      const std::string history = storage->getItem("SessionHistory");
      for (size_t i = history.size(); i-- > 0;) {
        const char c = history[i];
        if (c == 'A' || c == 'P') {
          expected = c;
          break;
        }
        if (c == 'C' || c == 'E' || c == 'S') break;
      }
    }
    check(open == (expected != 0));
    if (open) check(start == expected);
  }

  // The exit reasons of whatever is stored.
  SH::recordExitReasons(storage);
  const std::string reason = storage->getItem("ExitReason");
  check(reason == SH::determineExitReason(storage));
  check(!reason.empty());
  size_t allCount = 0, qosCount = 0;
  const std::set<std::string> all = names(storage->getItem("AllExitReasons"), allCount);
  const std::set<std::string> qos = names(storage->getItem("AllQosExitErrors"), qosCount);
  check(all.size() == allCount);
  check(all.count(CST::sanitizeArrayText(reason)) == 1);
  for (const std::string& name : qos) check(all.count(name) == 1);
  check(storage->getItem("SessionResultEvaluatorVersion") == "1");

  // Appends under a bound, against the plain bounded text.
  const int bound = input.ConsumeIntegralInRange<int>(-2, 40);
  FLog::testing::ScopedInt maximum(DFInt::SessionHistoryMaximumLength, bound);
  // Each append against the rule read plainly from the text before it.
  std::string modelLast = storage->getItem("SessionHistoryLastReportingOrSessionSymbol");
  const int appends = input.ConsumeIntegralInRange<int>(0, 60);
  for (int i = 0; i < appends && input.remaining_bytes() > 0; ++i) {
    const char symbol = static_cast<char>(input.ConsumeIntegral<uint8_t>());
    const std::string previous = storage->getItem("SessionHistory");
    SH::appendTo(symbol, storage);
    const std::string stored = storage->getItem("SessionHistory");
    if (bound <= 0 || !SH::isHistorySymbol(symbol)) {
      check(stored == previous);
      check(storage->getItem("SessionHistoryLastReportingOrSessionSymbol") == modelLast);
      continue;
    }
    std::string expected = previous.starts_with("...") ? previous.substr(3) : previous;
    expected.push_back(symbol);
    const auto limit = static_cast<size_t>(bound);
    if (expected.size() > limit) expected = "..." + expected.substr(expected.size() - limit);
    check(stored == expected);
    check(stored.size() <= limit + 3);
    check(stored.back() == symbol);
    if (symbol == 'A' || symbol == 'C' || symbol == 'E' || symbol == 'P' || symbol == 'S')
      modelLast = std::string(1, symbol);
    check(storage->getItem("SessionHistoryLastReportingOrSessionSymbol") == modelLast);
  }
  return 0;
}
