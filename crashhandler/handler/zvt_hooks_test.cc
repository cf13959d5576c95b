/*
 * Checks the upload-parameter hook and the five notification entries through their Set and Run
 * functions. Every fake hook appends a string to gCalls that starts with its entry's number, and
 * those of entries 1 to 5 add their argument, so one vector shows which hooks ran, in what order
 * and with what. Installed hooks and gCalls outlast a single test, so both tests begin and end
 * with clearHooks().
 */
#include "crashhandler/handler/zvt_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashpad {
namespace {

std::vector<std::string> gCalls;

// Fills the output whatever the answer is, so a declining hook leaves entries behind that the
// caller has to throw away.
bool fillAndAnswer(bool answer, const CrashUploadParameters& parameters,
                   CrashUploadParameters* output, int destination) {
  (*output)["destination"] = std::to_string(destination);
  for (const auto& [key, value] : parameters) (*output)["copy." + key] = value;
  return answer;
}
bool acceptingHook(int destination, const CrashUploadParameters& parameters,
                   CrashUploadParameters* output) {
  gCalls.push_back("0");
  return fillAndAnswer(true, parameters, output, destination);
}
bool decliningHook(int destination, const CrashUploadParameters& parameters,
                   CrashUploadParameters* output) {
  gCalls.push_back("0");
  return fillAndAnswer(false, parameters, output, destination);
}
void countBeforeHook(void* context) {
  // Written as a decimal number so that the text can be compared; a null context therefore reads
  // as 0, as in "2:0" below.
  gCalls.push_back("1:" + std::to_string(reinterpret_cast<uintptr_t>(context)));
}
void countAfterHook(void* context) {
  gCalls.push_back("2:" + std::to_string(reinterpret_cast<uintptr_t>(context)));
}
void startHook(const char* text) { gCalls.push_back(std::string("3:") + text); }
void endHook(const char* text) { gCalls.push_back(std::string("4:") + text); }
void resultHook(unsigned long result) { gCalls.push_back("5:" + std::to_string(result)); }

void clearHooks() {
  SetUploadParametersHook(nullptr);
  SetBeforeMinidumpWriteHook(nullptr);
  SetAfterMinidumpWriteHook(nullptr);
  SetSessionStartHook(nullptr);
  SetSessionEndHook(nullptr);
  SetUploadResultHook(nullptr);
  gCalls.clear();
}

// Entry 0: the output is what an accepting hook put there, and empty in
// every other case, whatever it held before the call.
TEST(ZvtHooksTest, UploadParametersHookAnswers) {
  clearHooks();
  const CrashUploadParameters parameters{{"Format", "minidump"}};
  struct Case {
    UploadParametersHook hook;
    bool answer;
    CrashUploadParameters output;
  };
  const Case cases[] = {
      {nullptr, false, {}},
      {decliningHook, false, {}},
      {acceptingHook, true, {{"copy.Format", "minidump"}, {"destination", "1"}}},
  };
  for (const Case& c : cases) {
    SetUploadParametersHook(c.hook);
    // Starts non-empty, so a run that merely left the output alone would fail the two cases that
    // expect it empty.
    CrashUploadParameters output{{"left", "over"}};
    EXPECT_EQ(RunUploadParametersHook(kCrashUploadDestinationSentry, parameters, &output),
              c.answer);
    EXPECT_EQ(output, c.output);
  }
  // Three cases ran, but the null hook records nothing, which leaves one entry each from the
  // declining and the accepting hook.
  EXPECT_EQ(gCalls.size(), 2u) << "the set hooks were asked once each";
  clearHooks();
}

// Entries 1 to 5 call their hook with the argument when one is set, and
// nothing once it is cleared again.
TEST(ZvtHooksTest, OtherEntriesCallTheirHookOnlyWhenSet) {
  clearHooks();
  int marker = 0;
  // Runs the five entries in number order, so the recorded strings can be compared as one ordered
  // list.
  auto runAll = [&] {
    RunBeforeMinidumpWriteHook(&marker);
    RunAfterMinidumpWriteHook(nullptr);
    RunSessionStartHook("1234");
    RunSessionEndHook("unique");
    RunUploadResultHook(3);
  };
  runAll();
  // With nothing set, all five calls must return quietly without calling through a null hook.
  EXPECT_TRUE(gCalls.empty());

  SetBeforeMinidumpWriteHook(countBeforeHook);
  SetAfterMinidumpWriteHook(countAfterHook);
  SetSessionStartHook(startHook);
  SetSessionEndHook(endHook);
  SetUploadResultHook(resultHook);
  runAll();
  const std::vector<std::string> expected = {
      "1:" + std::to_string(reinterpret_cast<uintptr_t>(&marker)), "2:0", "3:1234", "4:unique",
      "5:3"};
  EXPECT_EQ(gCalls, expected);

  // Each entry stands alone: clearing one leaves the others.
  gCalls.clear();
  SetSessionStartHook(nullptr);
  SetAfterMinidumpWriteHook(nullptr);
  runAll();
  const std::vector<std::string> rest = {
      "1:" + std::to_string(reinterpret_cast<uintptr_t>(&marker)), "4:unique", "5:3"};
  EXPECT_EQ(gCalls, rest);
  clearHooks();
}

}  // namespace
}  // namespace crashpad
