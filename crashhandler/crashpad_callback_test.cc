/*
 * Checks the crash handler's callbacks: how a crash gets its reason and fault address, how
 * registered extensions add fields, how the crash library's log lines are forwarded, and how the
 * client object passes calls on. The rules run from tables, and the signal rules are repeated
 * through a snapshot to show that the view hands over the same numbers. The library's log handler,
 * the annotations and the held client are process-wide, so tests put them back, while logging
 * set-up, which takes effect once in a process, is tried in a child. Recording functions and
 * classes note calls as short texts, whose order is then compared.
 */
#include "crashhandler/crashpad_callback.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analytics/crash_annotation_target.h"
#include "base/flags/flags_test_util.h"
#include "base/flags/log_manager.h"
#include "base/flags/log_test_util.h"
#include "crashhandler/chosen_crash_snapshot_test_util.h"
#include "crashreport/crashpad_info.h"
#include "crashreport/crashpad_info_layout.h"
#include "crashreport/minidump_file_writer.h"
#include "crashreport/process_snapshot.h"
#include "crashreport/process_snapshot_minidump.h"
#include "platform/files/file_open.h"
#include "platform/process/child_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "telemetry/fields_container.h"

namespace ZVT::CrashReport {
namespace {

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;

// --- Crash reasons -----------------------------------------------------------

TEST(CrashReasonName, EveryFamily) {
  // A code's meaning depends on its family: signal 10 is SIGBUS when it comes as a Mach exception,
  // but has no name in the Linux family, where SIGBUS is 7.
  const struct {
    int family;
    int64_t code;
    // Holds the signal number for Mach code 65539; the other rows leave it at 0.
    int64_t info;
    // Codes without a name keep their number: decimal after SIG for signals, upper-case hex for
    // Mach (0x7), and hex padded to eight digits for Windows (0xABC gives 0x00000ABC). A family
    // outside the three gives "Unknown", without the NATIVE- prefix.
    const char* name;
  } cases[] = {
      // Mach exceptions.
      {kCrashReasonMachException, 0, 0, "NATIVE-EXC_CRASH"},
      {kCrashReasonMachException, 10, 0, "NATIVE-EXC_CRASH"},
      {kCrashReasonMachException, 1, 0, "NATIVE-EXC_BAD_ACCESS"},
      {kCrashReasonMachException, 2, 0, "NATIVE-EXC_BAD_INSTRUCTION"},
      {kCrashReasonMachException, 3, 0, "NATIVE-EXC_ARITHMETIC"},
      {kCrashReasonMachException, 4, 0, "NATIVE-EXC_EMULATION"},
      {kCrashReasonMachException, 5, 0, "NATIVE-EXC_SOFTWARE"},
      {kCrashReasonMachException, 6, 0, "NATIVE-EXC_BREAKPOINT"},
      {kCrashReasonMachException, 11, 0, "NATIVE-EXC_RESOURCE"},
      {kCrashReasonMachException, 12, 0, "NATIVE-EXC_GUARD"},
      {kCrashReasonMachException, 7, 0, "NATIVE-MACH-0x7"},
      {kCrashReasonMachException, 0xABCDEF, 0, "NATIVE-MACH-0xABCDEF"},
      {kCrashReasonMachException, 0x43506E78, 0, "NATIVE-NSException"},
      {kCrashReasonMachException, 0x43507378, 0, "NATIVE-Simulated"},
      // Signals delivered as Mach exceptions use that platform's numbers.
      {kCrashReasonMachException, 65539, 1, "NATIVE-SIGHUP"},
      {kCrashReasonMachException, 65539, 6, "NATIVE-SIGABRT"},
      {kCrashReasonMachException, 65539, 7, "NATIVE-SIGEMT"},
      {kCrashReasonMachException, 65539, 10, "NATIVE-SIGBUS"},
      {kCrashReasonMachException, 65539, 11, "NATIVE-SIGSEGV"},
      {kCrashReasonMachException, 65539, 12, "NATIVE-SIGSYS"},
      {kCrashReasonMachException, 65539, 13, "NATIVE-SIGPIPE"},
      {kCrashReasonMachException, 65539, 14, "NATIVE-SIG14"},
      {kCrashReasonMachException, 65539, 15, "NATIVE-SIGTERM"},
      {kCrashReasonMachException, 65539, 0, "NATIVE-SIG0"},
      {kCrashReasonMachException, 65539, 31, "NATIVE-SIG31"},
      // Linux signals.
      {kCrashReasonSignal, 1, 0, "NATIVE-SIGHUP"},
      {kCrashReasonSignal, 2, 0, "NATIVE-SIGINT"},
      {kCrashReasonSignal, 3, 0, "NATIVE-SIGQUIT"},
      {kCrashReasonSignal, 4, 0, "NATIVE-SIGILL"},
      {kCrashReasonSignal, 5, 0, "NATIVE-SIGTRAP"},
      {kCrashReasonSignal, 6, 0, "NATIVE-SIGABRT"},
      {kCrashReasonSignal, 7, 0, "NATIVE-SIGBUS"},
      {kCrashReasonSignal, 8, 0, "NATIVE-SIGFPE"},
      {kCrashReasonSignal, 9, 0, "NATIVE-SIGKILL"},
      {kCrashReasonSignal, 11, 0, "NATIVE-SIGSEGV"},
      {kCrashReasonSignal, 13, 0, "NATIVE-SIGPIPE"},
      {kCrashReasonSignal, 15, 0, "NATIVE-SIGTERM"},
      {kCrashReasonSignal, 31, 0, "NATIVE-SIGSYS"},
      {kCrashReasonSignal, 10, 0, "NATIVE-SIG10"},
      {kCrashReasonSignal, 14, 0, "NATIVE-SIG14"},
      {kCrashReasonSignal, 0, 0, "NATIVE-SIG0"},
      {kCrashReasonSignal, -1, 0, "NATIVE-Simulated"},
      {kCrashReasonSignal, -2, 0, "NATIVE-SIG-2"},
      // Windows status codes.
      {kCrashReasonWindowsStatus, 0x40000015, 0, "NATIVE-STATUS_FATAL_APP_EXIT"},
      {kCrashReasonWindowsStatus, 0x80000003, 0, "NATIVE-EXCEPTION_BREAKPOINT"},
      {kCrashReasonWindowsStatus, 0x80000004, 0, "NATIVE-EXCEPTION_SINGLE_STEP"},
      {kCrashReasonWindowsStatus, 0xC0000005, 0, "NATIVE-EXCEPTION_ACCESS_VIOLATION"},
      {kCrashReasonWindowsStatus, 0xC0000006, 0, "NATIVE-EXCEPTION_IN_PAGE_ERROR"},
      {kCrashReasonWindowsStatus, 0xC000001D, 0, "NATIVE-EXCEPTION_ILLEGAL_INSTRUCTION"},
      {kCrashReasonWindowsStatus, 0xC0000025, 0, "NATIVE-EXCEPTION_NONCONTINUABLE_EXCEPTION"},
      {kCrashReasonWindowsStatus, 0xC000008C, 0, "NATIVE-EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
      {kCrashReasonWindowsStatus, 0xC000008E, 0, "NATIVE-EXCEPTION_FLT_DIVIDE_BY_ZERO"},
      {kCrashReasonWindowsStatus, 0xC0000094, 0, "NATIVE-EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {kCrashReasonWindowsStatus, 0xC0000095, 0, "NATIVE-EXCEPTION_INT_OVERFLOW"},
      {kCrashReasonWindowsStatus, 0xC0000096, 0, "NATIVE-EXCEPTION_PRIV_INSTRUCTION"},
      {kCrashReasonWindowsStatus, 0xC00000FD, 0, "NATIVE-EXCEPTION_STACK_OVERFLOW"},
      {kCrashReasonWindowsStatus, 0xC0000374, 0, "NATIVE-STATUS_HEAP_CORRUPTION"},
      {kCrashReasonWindowsStatus, 0xC0000409, 0, "NATIVE-STATUS_STACK_BUFFER_OVERRUN"},
      {kCrashReasonWindowsStatus, 0xC0000417, 0, "NATIVE-STATUS_INVALID_CRUNTIME_PARAMETER"},
      {kCrashReasonWindowsStatus, 0xC0000420, 0, "NATIVE-STATUS_ASSERTION_FAILURE"},
      {kCrashReasonWindowsStatus, 0xC0000602, 0, "NATIVE-STATUS_FAIL_FAST_EXCEPTION"},
      {kCrashReasonWindowsStatus, 0xE06D7363, 0, "NATIVE-EXCEPTION_THROWN_FROM_CPP"},
      {kCrashReasonWindowsStatus, 0x0517A7ED, 0, "NATIVE-Simulated"},
      {kCrashReasonWindowsStatus, 0x12345678, 0, "NATIVE-0x12345678"},
      {kCrashReasonWindowsStatus, 0xABC, 0, "NATIVE-0x00000ABC"},
      // Any other family.
      {3, 1, 0, "Unknown"},
      {-1, 11, 0, "Unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crashReasonName(c.family, c.code, c.info), c.name)
        << "family " << c.family << " code " << c.code << " info " << c.info;
}

// The map arrives as an untyped context. The caller must pass exactly this map type: the cast is
// unchecked, and a map with the default comparator is a different type.
std::optional<std::string> mapLookup(void* context, std::string_view name) {
  const auto& map = *static_cast<const std::map<std::string, std::string, std::less<>>*>(context);
  // std::less<> lets find take the string_view itself, without building a std::string for each
  // lookup.
  const auto it = map.find(name);
  // An absent key gives nullopt while a key with an empty value gives "". The difference matters
  // for ZvtCrashReason, where an empty value still counts as set.
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> throwingLookup(void*, std::string_view) {
  throw std::runtime_error("lookup failed");
}

TEST(DeriveCrashReason, Rules) {
  using Map = std::map<std::string, std::string, std::less<>>;
  const struct {
    Map annotations;
    // Without an exception a reason is still derived, "NATIVE-NoException", and the signal number
    // passed in plays no part.
    bool hasException;
    // nullopt means that no reason is derived, either because the switch is not exactly "True" or
    // because ZvtCrashReason is present.
    std::optional<std::string> want;
  } cases[] = {
      {{{"ShouldDeriveCrashReasonFromException", "True"}}, true, "NATIVE-SIGSEGV"},
      {{{"ShouldDeriveCrashReasonFromException", "True"}}, false, "NATIVE-NoException"},
      // The switch is case-sensitive and exact.
      {{{"ShouldDeriveCrashReasonFromException", "true"}}, true, std::nullopt},
      {{{"ShouldDeriveCrashReasonFromException", "True "}}, true, std::nullopt},
      {{}, true, std::nullopt},
      // A reason the client set wins, even an empty one.
      {{{"ShouldDeriveCrashReasonFromException", "True"}, {"ZvtCrashReason", "LuaPanic"}},
       true,
       std::nullopt},
      {{{"ShouldDeriveCrashReasonFromException", "True"}, {"ZvtCrashReason", ""}},
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The row is const and the context is a plain void*, so a copy is passed.
    Map annotations = c.annotations;
    EXPECT_EQ(
        deriveCrashReason(&mapLookup, &annotations, kCrashReasonSignal, 11, 1, c.hasException),
        c.want);
  }
  Map on = {{"ShouldDeriveCrashReasonFromException", "True"}};
  EXPECT_EQ(deriveCrashReason(&mapLookup, &on, kCrashReasonMachException, 65539, 14, true),
            "NATIVE-SIG14");
  // With the switch on, an unknown family still yields a reason, "Unknown", which is not the same
  // as deriving none.
  EXPECT_EQ(deriveCrashReason(&mapLookup, &on, 9, 1, 0, true), "Unknown");
  // A missing or failing lookup derives nothing and throws nothing.
  EXPECT_EQ(deriveCrashReason(nullptr, nullptr, kCrashReasonSignal, 11, 1, true), std::nullopt);
  EXPECT_EQ(deriveCrashReason(&throwingLookup, nullptr, kCrashReasonSignal, 11, 1, true),
            std::nullopt);
}

using FixtureSnapshot = crashpad::test::ChosenCrashSnapshot;

// A Linux crash is named by its signal, over a report's own annotations.
TEST(DeriveCrashReason, FromLinuxSnapshot) {
  // This plain map type goes with mapAnnotationLookup; the one with std::less<> goes with
  // mapLookup. The two are not interchangeable behind a void*.
  std::map<std::string, std::string> annotations = {
      {"ShouldDeriveCrashReasonFromException", "True"}};
  FixtureSnapshot snapshot;
  // A new snapshot carries no exception until setException is called.
  EXPECT_EQ(deriveCrashReason(&mapAnnotationLookup, &annotations, snapshot), "NATIVE-NoException");
  snapshot.setException(SIGBUS, 2, 0x1000);
  EXPECT_EQ(deriveCrashReason(&mapAnnotationLookup, &annotations, snapshot), "NATIVE-SIGBUS");
  snapshot.setException(SIGABRT, 0, 0);
  EXPECT_EQ(deriveCrashReason(&mapAnnotationLookup, &annotations, snapshot), "NATIVE-SIGABRT");
  snapshot.setException(SIGSEGV, 1, 0x18);
  EXPECT_EQ(deriveCrashReason(&mapAnnotationLookup, &annotations, snapshot), "NATIVE-SIGSEGV");
  // The snapshot still holds SIGSEGV and the switch is still on, so nullopt here can come only
  // from the client's own reason.
  annotations["ZvtCrashReason"] = "OutOfMemory";
  EXPECT_EQ(deriveCrashReason(&mapAnnotationLookup, &annotations, snapshot), std::nullopt);
  // A null map has to be read as having no annotations, which leaves the switch off.
  EXPECT_EQ(deriveCrashReason(&mapAnnotationLookup, nullptr, snapshot), std::nullopt);
}

// --- Fault addresses ---------------------------------------------------------

TEST(FaultAddress, MachRules) {
  const struct {
    int64_t type;
    // Read by position. For type 1 the second code holds the kind and the third the address; for
    // type 65539 the second is the signal and the third its code. A list that is too short gives
    // no address.
    std::vector<uint64_t> codes;
    // Gives the result for type 65539 only. A bad access takes its third code instead, so the row
    // with 0x99 here still yields 0x2000.
    uint64_t exceptionAddress;
    // After a first code of 10 only the low bits of the second count: 0x00100002 passes as kind 2,
    // while 0x00100003 is kind 3 and gives nothing. After a first code of 1 the whole value is
    // compared, so 0x00100002 fails there. An address of 0 counts as none.
    std::optional<uint64_t> want;
  } cases[] = {
      // Bad access: the third code, when the kind is 1 or 2.
      {1, {1, 2, 0x1000}, 0, 0x1000},
      {1, {1, 1, 0x2000}, 0x99, 0x2000},
      {1, {10, 0x00100002, 0x1000}, 0, 0x1000},
      {1, {10, 0x00100001, 0x3000}, 0, 0x3000},
      {1, {1, 0x00100002, 0x1000}, 0, std::nullopt},  // the low bits count only after 10
      {1, {10, 0x00100003, 0x1000}, 0, std::nullopt},
      {1, {1, 2, 0}, 0, std::nullopt},
      {1, {1, 3, 0x1000}, 0, std::nullopt},
      {1, {1, 2}, 0, std::nullopt},
      {1, {}, 0x1000, std::nullopt},
      // A signal as an exception: the exception address for SIGSEGV 1/2 and
      // SIGBUS 2.
      {65539, {65539, 11, 1}, 0x5000, 0x5000},
      {65539, {65539, 11, 2}, 0x5000, 0x5000},
      {65539, {65539, 10, 2}, 0x6000, 0x6000},
      {65539, {65539, 10, 1}, 0x6000, std::nullopt},
      {65539, {65539, 11, 3}, 0x5000, std::nullopt},
      {65539, {65539, 11, 1}, 0, std::nullopt},
      {65539, {65539, 11}, 0x5000, std::nullopt},
      {65539, {65539, 6, 0}, 0x5000, std::nullopt},
      // Any other type.
      {2, {1, 2, 0x1000}, 0x1000, std::nullopt},
      {0, {1, 2, 0x1000}, 0x1000, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(machFaultAddress(c.type, c.codes, c.exceptionAddress), c.want)
        << "type " << c.type << " codes " << c.codes.size();
}

// Only the kernel's report of a bad access names a faulting address: a
// signal sent by a process (kill, tgkill, sigqueue) carries no fault, and
// neither does an address of 0.
TEST(FaultAddress, LinuxSignals) {
  const struct {
    int signo;
    // Signal and code are judged as a pair, since numbers repeat between signals: code 1 is
    // SEGV_MAPERR for SIGSEGV but BUS_ADRALN for SIGBUS, and only the first gives an address.
    int code;
    uint64_t address;
    std::optional<uint64_t> want;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0x18, 0x18},
      {SIGSEGV, SEGV_ACCERR, 0x7f0012345678, 0x7f0012345678},
      {SIGBUS, BUS_ADRERR, 0x7000, 0x7000},
      {SIGSEGV, SEGV_MAPERR, 0, std::nullopt},
      {SIGBUS, BUS_ADRERR, 0, std::nullopt},
      {SIGSEGV, SI_USER, 0x18, std::nullopt},
      {SIGSEGV, SI_TKILL, 0x18, std::nullopt},
      {SIGSEGV, SI_QUEUE, 0x18, std::nullopt},
      {SIGSEGV, SI_KERNEL, 0x18, std::nullopt},
      {SIGSEGV, SEGV_BNDERR, 0x18, std::nullopt},
      {SIGBUS, SI_USER, 0x7000, std::nullopt},
      {SIGBUS, BUS_ADRALN, 0x7001, std::nullopt},
      {SIGBUS, BUS_OBJERR, 0x7000, std::nullopt},
      {SIGBUS, BUS_MCEERR_AR, 0x7000, std::nullopt},
      {SIGFPE, FPE_INTDIV, 0x18, std::nullopt},
      {SIGILL, ILL_ILLOPN, 0x18, std::nullopt},
      {SIGTRAP, TRAP_BRKPT, 0x18, std::nullopt},
      {SIGABRT, SI_TKILL, 0x18, std::nullopt},
      {SIGTERM, SI_USER, 0x18, std::nullopt},
      {0, 0, 0x18, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "signal " << c.signo << " code " << c.code << " address " << c.address);
    // The bare rule comes first, then the same row through a snapshot, so an error in reading the
    // snapshot shows apart from one in the rule.
    EXPECT_EQ(signalFaultAddress(c.signo, c.code, c.address), c.want);
    FixtureSnapshot snapshot;
    // SI_TKILL and SI_QUEUE are negative, so they are stored as large unsigned values: -6 becomes
    // 4294967290. The view has to reach the same verdict on them.
    snapshot.setException(c.signo, static_cast<uint32_t>(c.code), c.address);
    EXPECT_EQ(ProcessSnapshotView(snapshot).faultAddress(), c.want);
  }
}

// The view over a snapshot written as a minidump and read back, as the
// handler's reports carry it.
TEST(ProcessSnapshotView, OverMinidumpRoundTrip) {
  FixtureSnapshot written;
  written.addThread();
  // The address needs more than 32 bits, so it would come back changed if the dump kept only its
  // lower half.
  written.setException(SIGSEGV, 1, 0x7f0012345678);
  // Carries the wanted name under type 7, which is not the string type, so the search must pass
  // over it and go on to the next module.
  written.addModule("/opt/app/bin/app", {{"Other", crashpad::kAnnotationTypeString, "x"},
                                         {"TiskaMemoryCageRanges", 7, "not a string object"}});
  written.addModule("/opt/app/lib/libscript.so",
                    {{"TiskaMemoryCageRanges", crashpad::kAnnotationTypeString, "first"}});
  // Also a string of that name, but in a later module, so it must lose to "first".
  written.addModule("/opt/app/lib/libmore.so",
                    {{"TiskaMemoryCageRanges", crashpad::kAnnotationTypeString, "second"},
                     {"Empty", crashpad::kAnnotationTypeString, ""}});

  crashpad::MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&written);
  const std::optional<std::string> bytes = writer.Serialize();
  ASSERT_TRUE(bytes);
  crashpad::ProcessSnapshotMinidump read;
  std::string error;
  ASSERT_TRUE(read.Initialize(*bytes, &error)) << error;

  // Built over the snapshot read back, not the one written, so the checks below cover what
  // survived the trip.
  const ProcessSnapshotView view(read);
  EXPECT_EQ(view.faultAddress(), 0x7f0012345678u);
  // The first string object of that name, over the modules in order.
  EXPECT_EQ(view.findStringAnnotation("TiskaMemoryCageRanges"), "first");
  EXPECT_EQ(view.findStringAnnotation("Other"), "x");
  // An annotation that is present but empty is found as "", which callers can tell from a missing
  // one. Names are matched with their case, so "other" does not find "Other".
  EXPECT_EQ(view.findStringAnnotation("Empty"), "");
  EXPECT_EQ(view.findStringAnnotation("other"), std::nullopt);
  EXPECT_EQ(view.findStringAnnotation("Missing"), std::nullopt);

  FixtureSnapshot abort;
  // The exception has an address, but an abort is not a bad access, so the address is not reported
  // as a fault.
  abort.setException(SIGABRT, 0, 0x1234);
  EXPECT_EQ(ProcessSnapshotView(abort).faultAddress(), std::nullopt);
  FixtureSnapshot none;
  EXPECT_EQ(ProcessSnapshotView(none).faultAddress(), std::nullopt);
  EXPECT_EQ(ProcessSnapshotView(none).findStringAnnotation("TiskaMemoryCageRanges"), std::nullopt);
}

// --- Extensions --------------------------------------------------------------

// The registry is process-wide and keeps what it was given: these
// extensions act only while their test runs.
std::vector<std::string>* g_calls = nullptr;

void setterRecord(void* context, std::string_view key, std::string_view value) {
  // Key and value are views that may end with the call, so both are copied into the caller's list.
  static_cast<std::vector<std::string>*>(context)->push_back(std::string(key) + "=" +
                                                             std::string(value));
}
void extensionA(const ICrashSnapshot& view, CrashFieldSetter setter, void* context) {
  if (g_calls == nullptr) return;
  g_calls->push_back("A");
  // The string made here lives only until the setter returns, so a setter that wants to keep the
  // value has to copy it.
  setter(context, "fault", view.faultAddress() ? std::to_string(*view.faultAddress()) : "none");
}
void extensionThrows(const ICrashSnapshot&, CrashFieldSetter, void*) {
  if (g_calls != nullptr) g_calls->push_back("throws");
  throw std::runtime_error("boom");
}
void extensionThrowsOther(const ICrashSnapshot&, CrashFieldSetter, void*) {
  if (g_calls != nullptr) g_calls->push_back("throws int");
  // Not derived from std::exception, so a runner that caught only that type would let it escape.
  throw 7;
}
void extensionB(const ICrashSnapshot& view, CrashFieldSetter setter, void* context) {
  if (g_calls == nullptr) return;
  g_calls->push_back("B");
  setter(context, "cage", view.findStringAnnotation("TiskaMemoryCageRanges").value_or("-"));
}

TEST(CrashHandlerExtensions, RegistryRunsInOrderAndSurvivesThrows) {
  std::vector<std::string> calls;
  g_calls = &calls;
  registerCrashHandlerExtension(&extensionA);
  // A null function must be left out, since calling it later would crash the handler.
  registerCrashHandlerExtension(nullptr);
  registerCrashHandlerExtension(&extensionThrows);
  registerCrashHandlerExtension(&extensionA);  // already present
  registerCrashHandlerExtension(&extensionThrowsOther);
  registerCrashHandlerExtension(&extensionB);
  // Registering a function again keeps its first place, so these seven calls leave four entries:
  // A, throws, throws int, B.
  registerCrashHandlerExtension(&extensionThrows);

  FixtureSnapshot snapshot;
  // SIGSEGV with code 1 makes 4096 a fault address, which extensionA then reports as "fault=4096".
  snapshot.setException(SIGSEGV, 1, 4096);
  snapshot.addModule("/app", {{"TiskaMemoryCageRanges", crashpad::kAnnotationTypeString, "r"}});
  const ProcessSnapshotView view(snapshot);

  ScopedChannel error(FLog::Error, 6, 3);
  LogCapture log;
  std::vector<std::string> fields;
  // fields goes through as the context, so the values land there while g_calls collects the order
  // of the runs.
  runCrashHandlerExtensions(view, &setterRecord, &fields);

  EXPECT_EQ(calls, (std::vector<std::string>{"A", "throws", "throws int", "B"}));
  EXPECT_EQ(fields, (std::vector<std::string>{"fault=4096", "cage=r"}));
  // One line for each of the two that threw. B is registered after the second of them and still
  // ran, so a throw does not end the loop.
  EXPECT_EQ(log.count("[FLog::Error] Crash handler extension threw, continuing with the "
                      "remaining extensions"),
            2u);
  // calls ends with this test; a pointer left behind would be written through by any later run of
  // these extensions.
  g_calls = nullptr;
}

// --- Logging bridge ----------------------------------------------------------

TEST(CrashpadLogBridge, SeverityMapping) {
  const struct {
    int severity;
    // Lower is more severe, from 1 for fatal to 4 for information. Negative severities, which the
    // library uses for verbose output, go to 6, and values past fatal are taken as errors, 2.
    uint8_t level;
  } cases[] = {
      {-1, 6},
      {-3, 6},
      {crashpad::LOG_SEVERITY_INFO, 4},
      {crashpad::LOG_SEVERITY_WARNING, 3},
      {crashpad::LOG_SEVERITY_ERROR, 2},
      {crashpad::LOG_SEVERITY_FATAL, 1},
      {4, 2},
      {100, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logLevelForCrashpadSeverity(static_cast<crashpad::LogSeverity>(c.severity)), c.level)
        << c.severity;
}

// Makes the bridge the library's log handler for one test. There is one such slot in the process,
// so the handler found there is kept and put back afterwards.
class CrashpadLogBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = crashpad::SetLogMessageHandler(&crashpadLogMessageBridge); }
  void TearDown() override { crashpad::SetLogMessageHandler(previous_); }
  crashpad::LogMessageHandler previous_ = nullptr;
};

TEST_F(CrashpadLogBridgeTest, MessagesReachTheChannelAndTheLibraryOutput) {
  // The last number is the threshold: at 4 the information message still gets through, while the
  // next test lowers it to 3 and loses it.
  ScopedChannel channel(FLog::CrashpadHandlerLog, 6, 4);
  LogCapture log;
  ::testing::internal::CaptureStderr();
  // Line ends at the tail are cut for the channel, however many there are, but those inside the
  // text stay. The library's own output keeps the message as given and adds its newline, hence the
  // doubled ending expected on stderr.
  CRASHPAD_LOG(WARNING) << "upload failed\r\n";
  CRASHPAD_LOG(INFO) << "report pending\n\r\n";
  CRASHPAD_LOG(ERROR) << "keeps inner\r\nbreaks";
  // Capture is ended before the assertions, as one that left the test early would leave stderr
  // captured.
  const std::string stderrText = ::testing::internal::GetCapturedStderr();

  // The library still writes its own lines.
  EXPECT_NE(stderrText.find("WARNING:crashpad_callback_test.cc("), std::string::npos) << stderrText;
  EXPECT_NE(stderrText.find("upload failed\r\n\n"), std::string::npos);
  EXPECT_NE(stderrText.find("report pending"), std::string::npos);
  EXPECT_NE(stderrText.find("keeps inner\r\nbreaks\n"), std::string::npos);

  const std::vector<std::string> lines = log.all();
  ASSERT_EQ(lines.size(), 3u);
  const struct {
    const char* severity;
    const char* ending;
  } want[] = {
      {",Warning", "upload failed"},
      {",Info", "report pending"},
      {",Error", "keeps inner\r\nbreaks"},
  };
  for (size_t i = 0; i < 3; ++i) {
    const std::string& line = lines[i];
    EXPECT_NE(line.find("[FLog::CrashpadHandlerLog] ["), std::string::npos) << line;
    EXPECT_NE(line.find(want[i].severity), std::string::npos) << line;
    // Guards the subtraction below: sizes are unsigned, so a line shorter than its ending would
    // wrap round to a huge start.
    ASSERT_GE(line.size(), std::strlen(want[i].ending));
    // Comparing the tail, rather than searching the line, shows that nothing follows the message,
    // not even a line end.
    EXPECT_EQ(line.substr(line.size() - std::strlen(want[i].ending)), want[i].ending) << line;
  }
}

TEST_F(CrashpadLogBridgeTest, ChannelThresholdChoosesWhatIsForwarded) {
  ScopedChannel channel(FLog::CrashpadHandlerLog, 6, 3);  // warnings and worse
  LogCapture log;
  ::testing::internal::CaptureStderr();
  CRASHPAD_LOG(INFO) << "quiet info";
  CRASHPAD_LOG(WARNING) << "loud warning";
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(log.contains("quiet info"));
  EXPECT_TRUE(log.contains("loud warning"));
  // The threshold governs the channel only; the library's output on stderr still has the quiet
  // line.
  EXPECT_NE(stderrText.find("quiet info"), std::string::npos);

  // The 0 turns the channel off even for errors, although the threshold of 6 would let them pass.
  // This object is nested in the first one and so is destroyed before it.
  ScopedChannel off(FLog::CrashpadHandlerLog, 0, 6);
  ::testing::internal::CaptureStderr();
  CRASHPAD_LOG(ERROR) << "channel off";
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("channel off"), std::string::npos);
  EXPECT_FALSE(log.contains("channel off"));
}

// The set-up changes process-wide state once, so it runs in a child: this
// program again, with only the child test selected.
constexpr char kSetupChildVariable[] = "ZVT_CRASHPAD_LOGGING_SETUP_CHILD";

// A global because the library's handler signature has no context argument. The child test points
// it at a local list and clears it at the end.
std::vector<std::string>* g_keptSeen = nullptr;
bool keptHandler(crashpad::LogSeverity, const char*, int, size_t start, const std::string& text) {
  // start is where the message begins after the library's prefix, so the kept text does not depend
  // on file or line.
  if (g_keptSeen != nullptr) g_keptSeen->push_back(text.substr(start));
  return true;  // the bridge still reports the message as not handled
}

TEST(CrashHandlerLoggingSetup, ChildProcess) {
  // A normal run of this program reaches this test as well, without the variable, and skips it;
  // runSetupChild sets the variable and so makes it do the work.
  const char* mode = std::getenv(kSetupChildVariable);
  if (mode == nullptr) GTEST_SKIP() << "run by the other CrashHandlerLoggingSetup tests";
  const bool blocked = std::string(mode) == "blocked";
  std::vector<std::string> kept;
  g_keptSeen = &kept;
  // Has to be installed before set-up, as the bridge passes messages on to the handler that was
  // there before it.
  crashpad::SetLogMessageHandler(&keptHandler);
  Log::createLogManager();
  // An identifier with a folder in it puts the last log below "blocked",
  // which the parent made a plain file.
  if (blocked) Log::setLogFileId("blocked/x", 9);
  // Read before set-up, to show that the suffix is added to whatever id was in force, and only
  // once.
  const std::string idBefore = Log::getLogFileId();

  LogCapture log;
  setupCrashHandlerLogging();
  // The repeat must change nothing. If the bridge were installed again it would find itself as the
  // previous handler and pass messages to itself without end.
  setupCrashHandlerLogging();
  EXPECT_EQ(std::string(Log::getLogFileId()), idBefore + "_CrashHandler");
  EXPECT_EQ(crashpad::GetLogMessageHandler(), &crashpadLogMessageBridge);
  EXPECT_EQ(log.count("[FLog::CrashpadHandlerLog] Crashpad handler logging initialized"), 1u);
  // The unusable folder is reported once, and set-up still finishes: the bridge check above holds
  // in both modes.
  EXPECT_EQ(log.count("[FLog::CrashpadHandlerLog] Log files unavailable: "), blocked ? 1u : 0u);

  ::testing::internal::CaptureStderr();
  CRASHPAD_LOG(WARNING) << "after set-up\r\n";
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(stderrText.find("after set-up"), std::string::npos);
  EXPECT_TRUE(log.contains("after set-up"));
  // One entry, complete with its line ends: the older handler gets the library's text, not the
  // trimmed one sent to the channel.
  EXPECT_EQ(kept, (std::vector<std::string>{"after set-up\r\n\n"}));
  g_keptSeen = nullptr;
}

// Runs the child test in a fresh process with its own state and cache
// homes, in the given mode, and expects it to pass.
void runSetupChild(const ZVT::test::TempFolder& home, const char* mode) {
  namespace child = ZVT::platform::testing;
  child::ChildOptions options;
  for (const std::string& entry : child::currentEnvironment()) {
    // The old entries are dropped rather than overridden, since with one name twice in an
    // environment it is not certain which is read.
    if (entry.rfind("XDG_STATE_HOME=", 0) == 0 || entry.rfind("XDG_CACHE_HOME=", 0) == 0) continue;
    options.env.push_back(entry);
  }
  options.env.push_back(std::string(kSetupChildVariable) + "=" + mode);
  options.env.push_back("XDG_STATE_HOME=" + home.child("state"));
  options.env.push_back("XDG_CACHE_HOME=" + home.child("cache"));

  const int pid = child::startProcess(
      {"/proc/self/exe", "--gtest_filter=CrashHandlerLoggingSetup.ChildProcess"}, options);
  ASSERT_GT(pid, 0);
  const int status = child::waitChild(pid);
  ASSERT_TRUE(child::exitedNormally(status)) << status;
  // A skipped test also exits with 0, so this proves something only because the variable set above
  // makes the child run its checks.
  EXPECT_EQ(child::exitCodeOf(status), 0) << mode;
}

TEST(CrashHandlerLoggingSetup, LogsOnceAndBridges) {
  ZVT::test::TempFolder home;
  ASSERT_FALSE(home.path().empty());
  runSetupChild(home, "plain");
  // The parent made only the home folder, so a log folder below it can come only from the child.
  EXPECT_TRUE(Log::testing::fileExists(home.child("state/Zorvat/Logs")));
}

// A log folder that cannot be made costs the log files, never the bridge.
TEST(CrashHandlerLoggingSetup, SurvivesAnUnusableLogFolder) {
  ZVT::test::TempFolder home;
  ASSERT_FALSE(home.path().empty());
  ASSERT_EQ(ZVT::platform::makePrivateFolders(home.child("state/Zorvat/Logs")), 0);
  // A plain file stands where the child's log id "blocked/x" needs a folder. Nothing can be
  // created below a file, whatever rights the user has, so the failure does not depend on
  // permissions.
  FILE* file = std::fopen((home.child("state/Zorvat/Logs/blocked")).c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  runSetupChild(home, "blocked");
}

// --- Annotation test, argument strip, client holder --------------------------

TEST(HandlerAnnotationTest, ExactlyLowerCaseTrue) {
  crashpad::CrashpadInfo* info = crashpad::CrashpadInfo::instance();
  const struct {
    const char* value;
    bool want;
  } cases[] = {{"true", true},   {"True", false}, {"TRUE", false},
               {"true ", false}, {"", false},     {"1", false}};
  for (const auto& c : cases) {
    // A capital letter or a trailing space is enough to make the answer false. The crash reason
    // switch differs: it wants "True".
    ASSERT_TRUE(info->setSimpleAnnotation("ShouldSendSessionTrackingReport", c.value));
    EXPECT_EQ(isHandlerAnnotationTrue("ShouldSendSessionTrackingReport"), c.want) << c.value;
  }
  // Removes the key for the tests that follow, and shows that a missing annotation counts as
  // false.
  info->clearSimpleAnnotation("ShouldSendSessionTrackingReport");
  EXPECT_FALSE(isHandlerAnnotationTrue("ShouldSendSessionTrackingReport"));
  EXPECT_FALSE(isHandlerAnnotationTrue(""));
}

TEST(RemoveCrashHandlerArguments, StripsEveryPrefixedArgument) {
  // Holds the characters that argv points into, so it must not change once the pointers are taken.
  std::vector<std::string> texts = {
      "app",   "--crashHandlerPath", "/x", "--crashHandler=1", "--crashhandler",
      "--url", "--crashHandler"};
  std::vector<char*> argv;
  for (std::string& t : texts) argv.push_back(t.data());
  // C puts a null after the last argument, outside argc. The strip has to move it along with the
  // rest, as the check at index 4 shows.
  argv.push_back(nullptr);
  int argc = static_cast<int>(texts.size());
  // Changes argc and the array in place: of seven entries the three beginning with
  // "--crashHandler" go and four stay in order. The match is on the prefix with its case, so
  // "--crashHandlerPath" goes while "--crashhandler" stays.
  EXPECT_TRUE(removeCrashHandlerArguments(argc, argv.data()));
  ASSERT_EQ(argc, 4);
  EXPECT_STREQ(argv[0], "app");
  EXPECT_STREQ(argv[1], "/x");  // a value is a separate argument and stays
  EXPECT_STREQ(argv[2], "--crashhandler");
  EXPECT_STREQ(argv[3], "--url");
  EXPECT_EQ(argv[4], nullptr);
  // Nothing is left to remove, so the result is false and argc stays at 4.
  EXPECT_FALSE(removeCrashHandlerArguments(argc, argv.data()));
  EXPECT_EQ(argc, 4);
}

// Notes calls and their arguments as short texts, so a test can compare a whole sequence at once.
// Several results depend on the arguments, so a holder that returned a fixed value would be
// caught.
class RecordingClientImpl : public ICrashHandlerClientImpl {
 public:
  bool onSessionEvent(int code, std::string_view text) override {
    events.push_back(std::to_string(code) + ":" + std::string(text));
    return code == kClientSessionInitEvent;
  }
  void addToCrashHandlerStateHistory(int state) override {
    calls.push_back("state:" + std::to_string(state));
  }
  bool openSessionTrackingForWrite(std::string_view processId, const SessionStorageWriter& write,
                                   bool force) override {
    calls.push_back("open:" + std::string(processId) + (force ? ":force" : ""));
    // Tells only whether a writer was given; the writer itself is not called.
    return static_cast<bool>(write);
  }
  bool recordCrashHandlerState(std::string_view processId, int state, bool force) override {
    calls.push_back("record:" + std::string(processId) + ":" + std::to_string(state) +
                    (force ? ":force" : ""));
    return state == 0;
  }
  void startSessionTracking(std::string_view processId) override {
    calls.push_back("start:" + std::string(processId));
  }
  // These three take no arguments, so a number of its own is enough to tell each apart.
  void recordMinidumpWriteStarted() override { calls.push_back("1"); }
  void recordMinidumpWritten() override { calls.push_back("2"); }
  void recordSessionEnded() override { calls.push_back("6"); }
  void processUploadResultForSessionTracking(unsigned long result) override {
    calls.push_back("upload:" + std::to_string(result));
  }
  bool sendSessionTrackingReport(
      unsigned long result, const std::shared_ptr<IClientSessionMetricStorage>& storage) override {
    calls.push_back("send:" + std::to_string(result));
    return storage != nullptr;
  }
  bool addSessionTrackingField(Telemetry::IFieldsContainer& event, std::string_view key,
                               std::string_view valueText) override {
    // Writes the text into the caller's event as it is, without the typing by suffix or quotes
    // that the session tests check, so "v" is found as a string.
    event.addField(key, valueText);
    return true;
  }
  void reportSentryUploadTelemetry(const SentryUploadOutcome& outcome) override {
    calls.push_back("sentry:" + outcome.outcome + ":" + std::to_string(outcome.statusCode));
  }
  // Session events are kept apart from the other calls, so tests of them need no filtering.
  std::vector<std::string> events;
  std::vector<std::string> calls;
};

TEST(CrashHandlerClientHolder, EveryOperationForwardsItsArgumentsAndResult) {
  RecordingClientImpl impl;
  // Takes a bare pointer to an object on the stack, so impl has to be declared first and outlive
  // the client.
  CrashHandlerClient client(&impl);
  client.addToCrashHandlerStateHistory(5);
  EXPECT_TRUE(client.openSessionTrackingForWrite(
      "41", [](const std::shared_ptr<IClientSessionMetricStorage>&) {}, true));
  // A null writer must arrive as an empty function, not wrapped in one that looks callable; the
  // false result shows it.
  EXPECT_FALSE(client.openSessionTrackingForWrite("42", nullptr, false));
  // The recorder answers true for state 0 and false for 6, so both results are seen to come back
  // unchanged.
  EXPECT_TRUE(client.recordCrashHandlerState("43", 0, true));
  EXPECT_FALSE(client.recordCrashHandlerState("43", 6, false));
  client.startSessionTracking("44");
  client.recordMinidumpWriteStarted();
  client.recordMinidumpWritten();
  client.recordSessionEnded();
  client.processUploadResultForSessionTracking(3);
  EXPECT_FALSE(client.sendSessionTrackingReport(1, nullptr));
  // The field comes back through the caller's record.
  Telemetry::FieldsContainer fields;
  EXPECT_TRUE(client.addSessionTrackingField(fields, "k", "v"));
  EXPECT_EQ(fields.findStringField("k"), std::optional<std::string>("v"));
  SentryUploadOutcome outcome;
  outcome.outcome = "uploaded";
  outcome.statusCode = 200;
  client.reportSentryUploadTelemetry(outcome);
  // Comparing the whole list also catches a call forwarded twice, out of order or to the wrong
  // method. addSessionTrackingField leaves no entry here; its trace is the field found above.
  EXPECT_EQ(impl.calls,
            (std::vector<std::string>{"state:5", "open:41:force", "open:42", "record:43:0:force",
                                      "record:43:6", "start:44", "1", "2", "6", "upload:3",
                                      "send:1", "sentry:uploaded:200"}));
}

TEST(CrashHandlerClientHolder, NullUntilSetAndForwardsUnchanged) {
  // Holds only if no earlier test left a client behind, so tests that set one must end by setting
  // null.
  EXPECT_EQ(getCrashHandlerClient(), nullptr);
  RecordingClientImpl impl;
  setCrashHandlerClient(std::make_unique<CrashHandlerClient>(&impl));
  ASSERT_NE(getCrashHandlerClient(), nullptr);
  EXPECT_TRUE(getCrashHandlerClient()->onSessionEvent(kClientSessionInitEvent, "session-a"));
  // Code 3 is not the init event, so false comes back, and the empty text leaves "3:" in the
  // record.
  EXPECT_FALSE(getCrashHandlerClient()->onSessionEvent(3, ""));
  EXPECT_EQ(impl.events, (std::vector<std::string>{"8:session-a", "3:"}));
  // Must happen before impl goes out of scope, as the held client points at it.
  setCrashHandlerClient(nullptr);
  EXPECT_EQ(getCrashHandlerClient(), nullptr);
}

TEST(CrashHandlerClientHolder, TheAnnotationTargetReachesTheHeldClientOnly) {
  // Installed before main, by this unit's static initialisation.
  const CrashAnnotationTarget target = getCrashAnnotationTarget();
  ASSERT_NE(target, nullptr);
  // No client held: the annotation is dropped.
  target(kCrashAnnotationAppSessionId, "dropped");
  RecordingClientImpl impl;
  setCrashHandlerClient(std::make_unique<CrashHandlerClient>(&impl));
  target(kCrashAnnotationAppSessionId, "launch-id");
  // The target has to look the client up at each call: once null is set again, the last annotation
  // is dropped and does not reach the old client.
  setCrashHandlerClient(nullptr);
  target(kCrashAnnotationAppSessionId, "after");
  EXPECT_EQ(impl.events, (std::vector<std::string>{"8:launch-id"}));
  // The target hands its annotation code on as the event code, so the two constants have to share
  // the value 8.
  EXPECT_EQ(kCrashAnnotationAppSessionId, kClientSessionInitEvent);
}

}  // namespace
}  // namespace ZVT::CrashReport
