/*
 * Checks the network identity and the DNS classification against real interfaces built in
 * throwaway network namespaces. The test side sets up a namespace, then runStep starts this same
 * program inside it with a step name in the environment; the disabled child test runs that step
 * and prints tagged lines such as STATE, LOG and CLASSIFY. The test side picks those lines out
 * with wordsOf and linesOf and compares them word for word, so the print formats and the expected
 * strings must change together. The private-address test needs no namespace and runs in the parent
 * process.
 */
#include "analytics/network_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "platform/env_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/network/netns_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/process/system_info.h"

namespace ZVT::NetworkIdentity {
namespace {

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;
using platform::testing::NetNamespace;
namespace pt = platform::testing;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// therefore end the test body itself.
#define REQUIRE_NETNS(ns) \
  if (!(ns).available()) GTEST_SKIP() << "network namespaces need root and iproute2"

// --- Steps run in a fresh copy of this program ---------------------------------------
//
// The identity is computed once per process, so every check of it runs in
// a new process, started inside the test's network namespace, and prints
// what it saw.

constexpr const char* kStepVariable = "ZVT_NETWORK_IDENTITY_STEP";

// Serves both as the text to count and as the complete expected log line; "probe" is the name the
// steps pass to compute.
const char kGotLine[] = "[DFLog::BandwidthTracker] probe: Got NetworkId";
// Only the start of the failure line, since the rest varies with the error record.
const char kFailedLine[] = "[DFLog::BandwidthTracker] probe: GetMyNetworkAddress failed";

// Every line break of a log line shown as "|", so that it prints on one.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n') c = '|';
  return text;
}

// Prints the label, known, identity, syscall, return value, errno and error data. An empty text
// becomes "-" so that splitting at blanks still gives seven words: a run that found no address
// prints "STATE first 0 - - 0 0 -".
void printState(const char* label, const NetworkAddressError& error) {
  std::cout << "STATE " << label << ' ' << isKnown() << ' '
            << (identity().empty() ? std::string("-") : std::string(identity())) << ' '
            << (error.syscall.empty() ? std::string("-") : error.syscall) << ' '
            << error.returnValue << ' ' << error.errnoValue << ' '
            << (error.errorData.empty() ? std::string("-") : error.errorData) << std::endl;
}

void printLog(const LogCapture& log) {
  // Successes first, failures second: "LOG 1 0" is one computation that found an address.
  std::cout << "LOG " << log.count(kGotLine) << ' ' << log.count(kFailedLine) << std::endl;
  // Each from the channel's tag on, past the time and thread the sink adds.
  for (const std::string& line : log.all()) {
    const size_t tag = line.find("[DFLog::BandwidthTracker]");
    // Captured lines without the channel's tag are left out.
    if (tag != std::string::npos) std::cout << "LINE " << oneLine(line.substr(tag)) << std::endl;
  }
}

// The first address the platform lists now, or "-".
std::string firstAddress() {
  std::vector<std::string> addresses;
  NetworkAddressError error;
  if (!platform::GetMyNetworkAddress(&addresses, nullptr, &error, 1)) return "-";
  return addresses.front();
}

// Runs the ip tool from within the step, whose process is already in the test's namespace, so the
// change lands there and not on the host.
bool ipInside(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return pt::runProgram(args, "", 10000).exitCode == 0;
}

// Starts `count` threads that call compute at once; each prints what it
// saw as soon as its call returned.
void computeConcurrently(int count, NetworkAddressError* errors) {
  // A starting gate: each thread counts itself in and spins until all have done so, which makes
  // the first calls to compute overlap instead of running one after another.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<std::string> seen(count);
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < count) std::this_thread::yield();
      // Each thread has its own error record and its own slot in seen, so no lock is needed; the
      // slots are read only after the join, and printing them from one thread keeps the lines
      // whole.
      compute("probe", &errors[i]);
      seen[i] = isKnown() ? std::string(identity()) : "-";
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < count; ++i) std::cout << "SEEN " << seen[i] << std::endl;
}

// The body of the child process. The DISABLED_ prefix keeps it out of ordinary runs, and without
// the step variable it skips even when disabled tests are asked for.
TEST(NetworkIdentityChild, DISABLED_Step) {
  const char* stepText = std::getenv(kStepVariable);
  if (stepText == nullptr) GTEST_SKIP();
  const std::string step = stepText;
  // Channel and capture are set up before any step, because the identity's log line is written
  // during the first compute and would be missed later.
  ScopedChannel channel(DFLog::BandwidthTracker, 6, 3);
  LogCapture log;

  if (step == "report") {
    NetworkAddressError error;
    compute("probe", &error);
    printState("first", error);
  } else if (step == "once") {
    // Concurrent first callers, then a second call on another network.
    NetworkAddressError errors[8];
    computeConcurrently(8, errors);
    // Counts the callers whose record names a failed syscall; it stays 0 when the computation
    // succeeds.
    int filled = 0;
    for (const NetworkAddressError& e : errors) filled += !e.syscall.empty();
    std::cout << "FILLED " << filled << std::endl;
    printState("first", errors[0]);
    // Gives the link-local-only interface an IPv4 address, which makes it the first usable one.
    // The wait below matters: if the old address were still listed first, an unchanged identity
    // would prove nothing.
    ASSERT_TRUE(ipInside({"addr", "add", "192.168.1.5/24", "dev", "zvta0"}));
    ASSERT_TRUE(test::eventually([] { return firstAddress() == "192.168.1.5"; }, 10.0, 20));
    NetworkAddressError second;
    compute("probe", &second);
    printState("second", second);
  } else if (step == "failedOnce") {
    // No usable address: not known, and not tried again once there is one.
    NetworkAddressError first;
    compute("probe", &first);
    printState("first", first);
    // Until here the namespace has only loopback, so the first compute found no address. The peer
    // is brought up as well, since the interface runs only once both ends are up.
    ASSERT_TRUE(ipInside({"link", "add", "zvta0", "type", "veth", "peer", "name", "zvta1"}));
    ASSERT_TRUE(ipInside({"addr", "add", "192.168.1.5/24", "dev", "zvta0"}));
    ASSERT_TRUE(ipInside({"link", "set", "zvta1", "up"}));
    ASSERT_TRUE(ipInside({"link", "set", "zvta0", "up"}));
    ASSERT_TRUE(test::eventually([] { return firstAddress() == "192.168.1.5"; }, 10.0, 20));
    NetworkAddressError second;
    compute("probe", &second);
    printState("second", second);
  } else if (step == "noDescriptors") {
    uint64_t soft = 0, hard = 0;
    ASSERT_TRUE(platform::getDescriptorLimits(&soft, &hard));
    // With a soft limit of 0 the process can open no new descriptor, so reading the interfaces
    // fails with EMFILE. The old limit is put back right after compute, before anything else needs
    // a descriptor.
    ASSERT_TRUE(platform::setDescriptorSoftLimit(0));
    NetworkAddressError error;
    compute("probe", &error);
    ASSERT_TRUE(platform::setDescriptorSoftLimit(soft));
    printState("first", error);
  } else if (step == "classify") {
    // The two settings come from separate variables so that a test can turn the detail flag on
    // while the flags still count as not loaded.
    if (std::getenv("ZVT_NETWORK_IDENTITY_FLAGS_LOADED") != nullptr) Flag::setFlagsLoaded();
    ScopedFlag details(DFFlag::GetDetailedNetworkAddressesAppleLinux,
                       std::getenv("ZVT_NETWORK_IDENTITY_DETAILS") != nullptr);
    std::vector<std::string> servers;
    std::vector<NetworkAddressDetail> serverDetails;
    // Starts at a value other than 0, so a printed 0 must have been written by the call.
    int32_t resultCode = -2;
    getDnsServers(&servers, &serverDetails, &resultCode);
    std::cout << "SERVERS " << resultCode;
    // Prints each server as address/kind, where the expected texts have 0 for IPv4 and 1 for IPv6.
    // The at call throws if fewer details than addresses came back, which fails the step.
    for (size_t i = 0; i < servers.size(); ++i)
      std::cout << ' ' << servers[i] << '/' << serverDetails.at(i).kind;
    std::cout << std::endl;
    bool flags[3] = {false, false, false};
    const bool listed = classifyDnsServers(flags);
    std::cout << "CLASSIFY " << listed << ' ' << flags[0] << flags[1] << flags[2] << std::endl;
    // The flags are only ever set, never cleared.
    bool all[3] = {true, true, true};
    // Starting from all true, "KEPT 111" shows that no comparison resets an entry.
    classifyDnsServers(all);
    std::cout << "KEPT " << all[0] << all[1] << all[2] << std::endl;
  }
  printLog(log);
}

// --- The test side ---------------------------------------------------------------------

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The step's output, run inside `ns`; with `resolvConf`, in a mount
// namespace of its own whose /etc/resolv.conf is that file.
std::string runStep(const NetNamespace& ns, const std::string& step,
                    const std::string& resolvConf = "") {
  // The child inherits the variable; it is restored when this function returns.
  pt::ScopedEnv which(kStepVariable, step);
  std::vector<std::string> argv = {self(), "--gtest_filter=NetworkIdentityChild.DISABLED_Step",
                                   "--gtest_also_run_disabled_tests"};
  if (!resolvConf.empty()) {
    // The script's $0 is the second "sh" and $1 is the resolvConf path. After the mount, shift
    // drops that path and exec replaces the shell with the program, so its exit code comes back
    // unchanged. The bind mount is confined to the new mount namespace.
    const std::vector<std::string> prefix = {
        "unshare",
        "-m",
        "sh",
        "-c",
        "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"",
        "sh",
        resolvConf};
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
  }
  pt::ProgramResult result;
  EXPECT_TRUE(ns.runInside([&] { result = pt::runProgram(argv, "", 60000); }));
  // A failed assertion in the child shows up here as a nonzero exit code, with the child's output
  // attached.
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  return result.output;
}

// The words of the output's first line that starts with `tag`, the tag
// left out; empty when there is none.
std::vector<std::string> wordsOf(const std::string& output, const std::string& tag) {
  // For tag "LOG" the line "LOG 1 0" gives {"1", "0"}. Only the first match is used, so a second
  // STATE line has to be read through linesOf.
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(tag + " ", 0) != 0) continue;
    std::istringstream words(line.substr(tag.size() + 1));
    std::vector<std::string> parts;
    for (std::string word; words >> word;) parts.push_back(word);
    return parts;
  }
  return {};
}

// The rest of each line that starts with `tag`, in output order and not split, so texts that
// contain blanks, such as log lines, stay whole.
std::vector<std::string> linesOf(const std::string& output, const std::string& tag) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(tag + " ", 0) == 0) lines.push_back(line.substr(tag.size() + 1));
  return lines;
}

// md5sum's digest of `text`, run as the real program.
std::string md5sumOf(const std::string& text) {
  // The text goes in on standard input without a line break, and the digest is the output up to
  // the first blank.
  const pt::ProgramResult result = pt::runProgram({"md5sum"}, text, 10000);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  return result.output.substr(0, result.output.find(' '));
}

// Waits (bounded) until the namespace's first usable address is `first`
// (a veth runs a moment after its peer comes up).
void awaitFirst(const NetNamespace& ns, const std::string& first) {
  // Kept outside the lambda so that the failure message can show the last address seen.
  std::string seen;
  const bool settled = test::eventually(
      [&] {
        ns.runInside([&] { seen = firstAddress(); });
        return seen == first;
      },
      10.0, 20);
  ASSERT_TRUE(settled) << "first address " << seen << ", not " << first;
}

TEST(NetworkIdentity, IsTheDigestOfTheFirstUsableAddress) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> pairs;
    // The address whose digest is expected; "-" matches what firstAddress returns when there is
    // none, so awaitFirst handles that case too.
    std::string first;  // "-": none
  };
  // The second and third cases differ only in the IPv4 address on zvta: without it the pair has
  // nothing usable and is passed over, with it the pair comes first.
  const Case cases[] = {
      {"loopback alone", {}, "-"},
      {"a link-local-only pair before one with a global address",
       {{"zvta", {}}, {"zvtb", {"2001:db8::5/64"}}},
       "2001:db8::5"},
      {"an IPv4 address added to the link-local-only pair",
       {{"zvta", {"192.168.1.5/24"}}, {"zvtb", {"2001:db8::5/64"}}},
       "192.168.1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetNamespace ns;
    REQUIRE_NETNS(ns);
    // Loopback is up, so the case without pairs shows that a running loopback interface does not
    // count as usable.
    ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
    for (const auto& [name, addresses] : c.pairs) ASSERT_TRUE(ns.addVethPair(name, addresses));
    awaitFirst(ns, c.first);

    const std::string output = runStep(ns, "report");
    const std::vector<std::string> state = wordsOf(output, "STATE");
    // Guards the format first, so that a child that printed nothing fails with its whole output.
    ASSERT_EQ(state.size(), 7u) << output;
    if (c.first == "-") {
      // No address and no failure: an empty error record.
      EXPECT_EQ(state, (std::vector<std::string>{"first", "0", "-", "-", "0", "0", "-"}));
      EXPECT_EQ(wordsOf(output, "LOG"), (std::vector<std::string>{"0", "1"}));
      // The empty syscall name leaves two blanks after "syscall", and "|" marks the line break
      // that oneLine replaced.
      EXPECT_EQ(linesOf(output, "LINE"),
                std::vector<std::string>{"[DFLog::BandwidthTracker] probe: GetMyNetworkAddress "
                                         "failed on syscall  with rv 0 and errno 0|Error data: "});
      continue;
    }
    // The real md5sum gives a digest that does not depend on the hash code under test; the length
    // check below catches a run that printed none.
    const std::string expected = md5sumOf(c.first);
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(state, (std::vector<std::string>{"first", "1", expected, "-", "0", "0", "-"}));
    EXPECT_EQ(wordsOf(output, "LOG"), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(linesOf(output, "LINE"), std::vector<std::string>{kGotLine});
  }
}

TEST(NetworkIdentity, IsComputedOncePerProcess) {
  NetNamespace ns;
  REQUIRE_NETNS(ns);
  ASSERT_TRUE(ns.addVethPair("zvta", {}));
  ASSERT_TRUE(ns.addVethPair("zvtb", {"2001:db8::5/64"}));
  awaitFirst(ns, "2001:db8::5");
  const std::string expected = md5sumOf("2001:db8::5");

  // Every concurrent first caller sees the identity when its call returns;
  // one computed it and logged, and the process keeps it on another
  // network.
  const std::string output = runStep(ns, "once");
  // One entry for each of the eight threads: a caller that returned before the work was done would
  // show "-".
  EXPECT_EQ(linesOf(output, "SEEN"), std::vector<std::string>(8, expected)) << output;
  EXPECT_EQ(wordsOf(output, "FILLED"), std::vector<std::string>{"0"});
  EXPECT_EQ(wordsOf(output, "STATE"),
            (std::vector<std::string>{"first", "1", expected, "-", "0", "0", "-"}));
  EXPECT_EQ(linesOf(output, "STATE").at(1), "second 1 " + expected + " - 0 0 -") << output;
  // Nine calls to compute, one log line.
  EXPECT_EQ(wordsOf(output, "LOG"), (std::vector<std::string>{"1", "0"}));
}

TEST(NetworkIdentity, AFailedComputationIsNotRetried) {
  NetNamespace ns;
  REQUIRE_NETNS(ns);
  ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
  const std::string output = runStep(ns, "failedOnce");
  const std::vector<std::string> states = linesOf(output, "STATE");
  // By the second line a usable address exists, but the identity is still unknown, because the
  // failed run used up the once flag.
  EXPECT_EQ(states, (std::vector<std::string>{"first 0 - - 0 0 -", "second 0 - - 0 0 -"}))
      << output;
  EXPECT_EQ(wordsOf(output, "LOG"), (std::vector<std::string>{"0", "1"}));
}

TEST(NetworkIdentity, AFailedInterfaceReadIsRecordedAndLogged) {
  NetNamespace ns;
  REQUIRE_NETNS(ns);
  // A usable address is present, so the failure can come only from the descriptor limit set in the
  // step.
  ASSERT_TRUE(ns.addVethPair("zvta", {"192.168.1.5/24"}));
  awaitFirst(ns, "192.168.1.5");
  const std::string output = runStep(ns, "noDescriptors");
  const std::string emfile = std::to_string(EMFILE);
  // Unlike the case without an address, the record names the call, its return value and errno.
  EXPECT_EQ(wordsOf(output, "STATE"),
            (std::vector<std::string>{"first", "0", "-", "getifaddrs", "-1", emfile, "-"}))
      << output;
  EXPECT_EQ(linesOf(output, "LINE"),
            std::vector<std::string>{"[DFLog::BandwidthTracker] probe: GetMyNetworkAddress failed "
                                     "on syscall getifaddrs with rv -1 and errno " +
                                     emfile + "|Error data: "});
}

TEST(NetworkIdentity, ClassifiesTheDnsServersAgainstTheLocalNetworks) {
  // Tries out a mount namespace first, so that missing rights skip the test instead of failing it
  // inside runStep.
  if (pt::runProgram({"unshare", "-m", "true"}).exitCode != 0)
    GTEST_SKIP() << "mount namespaces need root";
  if (!std::filesystem::exists("/etc/resolv.conf"))
    GTEST_SKIP() << "no /etc/resolv.conf to mount over";
  NetNamespace ns;
  REQUIRE_NETNS(ns);
  ASSERT_TRUE(ns.addVethPair("zvta", {"192.168.1.5/24"}));
  ASSERT_TRUE(ns.addVethPair("zvtb", {"2001:db8:0:5::5/64"}));
  awaitFirst(ns, "192.168.1.5");
  const test::TempFolder folder("zvt-netid");
  const std::string file = folder.child("resolv.conf");

  struct Case {
    const char* name;
    const char* resolvConf;
    bool details;  // flags loaded and the detail flag on
    // What follows the SERVERS tag: the result code, then each server as address/kind.
    std::string servers;
    // What follows the CLASSIFY tag: the return value, then the three flags.
    std::string classified;
  };
  const Case cases[] = {
      {"the first server local, another outside", "nameserver 192.168.1.53\nnameserver 8.8.8.8\n",
       true, "0 192.168.1.53/0 8.8.8.8/0", "1 111"},
      {"an IPv4 server outside, a later IPv6 server inside the /64",
       "nameserver 198.51.100.1\nnameserver 2001:db8:0:5::53\n", true,
       "0 198.51.100.1/0 2001:db8:0:5::53/1", "1 110"},
      {"the first server inside the local /64", "nameserver 2001:db8:0:5::53\n", true,
       "0 2001:db8:0:5::53/1", "1 101"},
      // Each shares one 32-bit half of the local /64 and no more.
      {"servers matching half of the /64 are outside",
       "nameserver 2001:db8:0:6::53\nnameserver 2001:db9:0:5::53\n", true,
       "0 2001:db8:0:6::53/1 2001:db9:0:5::53/1", "1 010"},
      {"without details nothing is compared", "nameserver 192.168.1.53\nnameserver 8.8.8.8\n",
       false, "0 192.168.1.53/0 8.8.8.8/0", "1 000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pt::writeTextFile(file, c.resolvConf));
    // Optionals declared out here keep the variables set until the child has run; objects local to
    // the if block would have unset them before that.
    std::optional<pt::ScopedEnv> loaded, details;
    if (c.details) {
      loaded.emplace("ZVT_NETWORK_IDENTITY_FLAGS_LOADED", "1");
      details.emplace("ZVT_NETWORK_IDENTITY_DETAILS", "1");
    }
    const std::string output = runStep(ns, "classify", file);
    EXPECT_EQ(linesOf(output, "SERVERS"), std::vector<std::string>{c.servers}) << output;
    EXPECT_EQ(linesOf(output, "CLASSIFY"), std::vector<std::string>{c.classified}) << output;
    EXPECT_EQ(linesOf(output, "KEPT"), std::vector<std::string>{"111"});
  }

  // The detail flag counts only once the flags are loaded.
  ASSERT_TRUE(pt::writeTextFile(file, "nameserver 192.168.1.53\n"));
  {
    pt::ScopedEnv details("ZVT_NETWORK_IDENTITY_DETAILS", "1");
    EXPECT_EQ(linesOf(runStep(ns, "classify", file), "CLASSIFY"),
              std::vector<std::string>{"1 000"});
  }

  // No usable local address: nothing to classify against.
  NetNamespace bare;
  // Asserted and not skipped, because the first namespace already showed that they can be made.
  ASSERT_TRUE(bare.available());
  ASSERT_TRUE(bare.ip({"link", "set", "lo", "up"}));
  // Both settings are on, so the result below is due to the missing address alone.
  pt::ScopedEnv loaded("ZVT_NETWORK_IDENTITY_FLAGS_LOADED", "1");
  pt::ScopedEnv details("ZVT_NETWORK_IDENTITY_DETAILS", "1");
  const std::string output = runStep(bare, "classify", file);
  EXPECT_EQ(linesOf(output, "SERVERS"), std::vector<std::string>{"0 192.168.1.53/0"});
  // Here the return value is 0, unlike "1 000", where addresses and servers exist but nothing is
  // compared. The server is still in the SERVERS line because the step lists it on its own.
  EXPECT_EQ(linesOf(output, "CLASSIFY"), std::vector<std::string>{"0 000"});
}

TEST(NetworkIdentity, RecognisesPrivateIPv4Addresses) {
  struct Case {
    const char* text;
    bool isPrivate;
  };
  const Case cases[] = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.0.1", true},
      {"172.31.255.255", true},
      {"192.168.0.1", true},
      {"192.168.255.254", true},
      {"9.255.255.255", false},
      {"11.0.0.1", false},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.167.0.1", false},
      {"192.169.0.1", false},
      {"8.8.8.8", false},
      {"127.0.0.1", false},
      // Not four decimal parts below 256.
      {"10.0.0", false},
      {"10.0.0.256", false},
      {"10.0.0.1.5", false},
      {"10.0.0.", false},
      {".10.0.0.1", false},
      {"10..0.1", false},
      {"10.0.0.-1", false},
      {"10.0.0.+1", false},
      {"10.0.0. 1", false},
      {" 10.0.0.1", false},
      {"10.0.0.1 ", false},
      {"10.0.0.0x1", false},
      {"10.0.0.18446744073709551617", false},
      {"192.168.1.5\n", false},
      {"", false},
      {"...", false},
      {"fd00::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPrivateIPv4(c.text), c.isPrivate) << '"' << c.text << '"';
  // Bytes after a terminator are text too.
  EXPECT_FALSE(isPrivateIPv4(std::string_view("10.0.0.1\0x", 10)));
  // A length of 8 ends the view just before the terminator, which leaves exactly 10.0.0.1.
  EXPECT_TRUE(isPrivateIPv4(std::string_view("10.0.0.1\0x", 8)));
}

}  // namespace
}  // namespace ZVT::NetworkIdentity
