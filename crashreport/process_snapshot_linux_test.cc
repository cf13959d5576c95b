/*
 * Tests the live-process snapshot against a real crash, with the test program playing both parts.
 * CrashedChild::Start runs the program again with two extra environment variables, and a static
 * object in that second process sees them and crashes before main. The child's signal handler
 * sends a crash request through a pipe and then waits, so its signal frame, stacks and threads
 * stay in place. The parent then stops each thread with ptrace, and only after that may a test
 * call Initialize and compare the result with what the child is known to have set up. The
 * CrashedChild destructor ends the child, so it must outlive any read of it.
 */
#include "crashreport/process_snapshot_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/data/file_util.h"
#include "crashreport/crashpad_info_layout.h"
#include "crashreport/database_test_util.h"
#include "crashreport/process_snapshot_test_util.h"

extern char** environ;

// --- The child -------------------------------------------------------------
// Runs before main when the test program is started as a crashing child.

namespace {

// The handler sends this record's address. Being a global, it lies in the program's own image,
// which is why the main test expects its annotations on the module of the test program.
crashpad::CrashpadInfoLayout gChildInfo;
int gChildPipe = -1;
// Raised once by each parked thread. The child crashes only when it reaches kChildParkedThreads,
// so the number of threads in a snapshot is exact.
std::atomic<int> gChildThreadsStarted{0};
// Stack for the signal handler. After a stack overflow the normal stack has no room for a signal
// frame, and without this one the kernel would kill the child before it could send its request.
alignas(16) char gChildAltStack[64 * 1024];

// Cuts the text to capacity - 1 characters. strncpy writes no terminator when the text fills the
// space it is given, so the last byte is set by hand; shorter text is padded with NULs.
void setText(char* out, size_t capacity, const char* text) {
  std::strncpy(out, text, capacity - 1);
  out[capacity - 1] = '\0';
}

// Fills the record that the snapshot reads back. Without validMagic only the magic differs, while
// the version, size and annotations stay the same, so IgnoresARecordOfAnotherLayout rests on the
// magic alone.
void fillChildInfo(bool validMagic) {
  crashpad::CrashpadInfoLayout& info = gChildInfo;
  info.magic = validMagic ? crashpad::kCrashpadInfoLayoutMagic : 0x12345678;
  info.version = crashpad::kCrashpadInfoLayoutVersion;
  info.size = sizeof(info);
  // Both options are set to values other than 0, the default in the snapshot, so a reader that
  // never reached the record cannot pass the main test.
  info.handlerBehavior = crashpad::CrashpadHandlerBehavior::kEnabled;
  info.systemCrashForwarding = crashpad::CrashpadSystemCrashForwarding::kDisabled;
  auto simple = [&](size_t slot, const char* key, const char* value) {
    setText(info.simpleAnnotations[slot].key, crashpad::kSimpleAnnotationKeySize, key);
    setText(info.simpleAnnotations[slot].value, crashpad::kSimpleAnnotationValueSize, value);
  };
  // Entries need not be packed: slot 1 stays empty.
  simple(0, "Format", "minidump");
  simple(2, "AppVersion", "1.2.3");
  // A key and a value of 256 characters and no NUL: 255 are kept.
  std::memcpy(info.simpleAnnotations[5].key, crashpad::test::kChildLongKey, 256);
  // The raw copies are deliberate: setText would put a NUL in the last byte and the unterminated
  // case would not arise.
  std::memset(info.simpleAnnotations[5].value, 'v', 256);
  info.annotationListCount = 2;
  setText(info.annotationList[0].text, crashpad::kAnnotationListTextSize, "first list text");
  setText(info.annotationList[1].text, crashpad::kAnnotationListTextSize, "second list text");
  info.annotationObjectCount = 2;
  crashpad::AnnotationObjectLayout& rollout = info.annotationObjects[0];
  setText(rollout.name, crashpad::kAnnotationObjectNameSize, "RolloutFlagsInControl");
  rollout.type = crashpad::kAnnotationTypeString;
  // The value is stored without a NUL; valueSize alone gives its length, here the 7 characters of
  // "a,b,c,d".
  rollout.valueSize = 7;
  std::memcpy(rollout.value, "a,b,c,d", 7);
  crashpad::AnnotationObjectLayout& binary = info.annotationObjects[1];
  setText(binary.name, crashpad::kAnnotationObjectNameSize, "Binary");
  binary.type = 0x8001;
  // The value begins with a NUL byte, so code that took it for a C string would return nothing.
  // The main test expects all 4 bytes.
  binary.valueSize = 4;
  std::memcpy(binary.value, "\x00\x01\x02\x03", 4);
}

// Runs on the crashing thread and sends addresses, not contents: info and context point into this
// handler's signal frame, and the parent reads them from the child's memory later. The pipe and
// gChildInfo must be set up before a fault can lead here.
void childSignalHandler(int signo, siginfo_t* info, void* context) {
  crashpad::ClientCrashRequest request;
  request.pid = static_cast<int32_t>(::getpid());
  request.tid = static_cast<int32_t>(::syscall(SYS_gettid));
  request.signo = signo;
  request.code = info->si_code;
  request.faultAddress = reinterpret_cast<uint64_t>(info->si_addr);
  request.signalInfoAddress = reinterpret_cast<uint64_t>(info);
  request.contextAddress = reinterpret_cast<uint64_t>(context);
  request.crashpadInfoAddress = reinterpret_cast<uint64_t>(&gChildInfo);
  [[maybe_unused]] ssize_t n = ::write(gChildPipe, &request, sizeof(request));
  // Returning would release the signal frame the request points to and run the faulting
  // instruction again. The loop is needed because pause returns after any handled signal.
  for (;;) ::pause();
}

}  // namespace

// Body of the additional threads: it reports that it has started and then stays blocked, so the
// thread is still there to be stopped and read.
extern "C" [[gnu::noinline]] void ZvtSnapshotParkedThread() {
  gChildThreadsStarted.fetch_add(1);
  for (;;) ::pause();
}

// The "a" constraint puts the address in rax, which fixes the instruction's first bytes as C7 00;
// the main test looks for them at the captured instruction pointer. That test also allows the
// fault at most 31 bytes past the start of the function, so keep the code before the store short.
extern "C" [[gnu::noinline]] void ZvtCrashInNamedFunction() {
  asm volatile("movl $42, (%0)" : : "a"(crashpad::test::kChildFaultAddress) : "memory");
  asm volatile("" ::: "memory");
}

// Volatile, so the compiler must read the limit at each level and cannot treat the recursion as
// endless.
volatile int gOverflowDepthLimit = 1 << 30;  // far beyond any stack

// Each level takes more than 4096 bytes, so a stack of 8 MiB ends before level 2048. The volatile
// frame cannot be dropped, and adding frame[0] after the inner call keeps the recursion from
// becoming a loop that uses no stack.
extern "C" [[gnu::noinline]] int ZvtOverflowStack(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth >= gOverflowDepthLimit) return frame[0];
  return ZvtOverflowStack(depth + 1) + frame[0];
}

namespace {

// Sets up the child and crashes it in the way the mode asks for. The order matters: the pipe and
// record come before the handler that uses them, the alternate stack before SA_ONSTACK relies on
// it, and the parked threads before the crash, so that the parent finds them all.
[[noreturn, gnu::noinline]] void runChild(int mode, int pipeFd) {
  gChildPipe = pipeFd;
  // Only kCrash gets a record with the right magic. The other modes therefore yield no
  // annotations, which matters when a test is added for one of them.
  fillChildInfo(mode == static_cast<int>(crashpad::test::ChildMode::kCrash));
  stack_t altStack{};
  altStack.ss_sp = gChildAltStack;
  altStack.ss_size = sizeof(gChildAltStack);
  ::sigaltstack(&altStack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = childSignalHandler;
  // SA_SIGINFO passes the siginfo_t and the context whose addresses go into the request;
  // SA_ONSTACK moves the handler to gChildAltStack.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigaction(SIGSEGV, &action, nullptr);
  for (int i = 0; i < crashpad::test::kChildParkedThreads; ++i) {
    // The threads never end, so they cannot be joined, and destroying a std::thread that is still
    // joinable would terminate the child.
    std::thread(ZvtSnapshotParkedThread).detach();
  }
  while (gChildThreadsStarted.load() < crashpad::test::kChildParkedThreads) ::usleep(1000);
  // The exit is reached only if the recursion returns. The child then ends without a request, and
  // the parent sees the pipe close and reports an error.
  if (mode == static_cast<int>(crashpad::test::ChildMode::kStackOverflow)) {
    ::_exit(ZvtOverflowStack(0));
  }
  // Makes a fault at an address that is mapped: the page is filled while writable and then made
  // read-only, so the store fails on its protection and the bytes around it can still be read.
  if (mode == static_cast<int>(crashpad::test::ChildMode::kWriteReadOnly)) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    char* area = static_cast<char*>(
        ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // An offset of 1024 leaves more than kBytesAroundAddress, 256 bytes, on both sides within the
    // page, so the captured window is not cut short.
    std::memcpy(area + 1024, crashpad::test::kChildReadOnlyBytes,
                sizeof(crashpad::test::kChildReadOnlyBytes));
    ::mprotect(area, page, PROT_READ);
    asm volatile("movl $42, (%0)" : : "r"(area + 1024) : "memory");
    ::_exit(3);
  }
  // Reached by the modes that have no branch above, kCrash and kCrashWithoutInfo.
  ZvtCrashInNamedFunction();
  ::_exit(3);
}

// Turns the process into the child during static initialisation. gChildEntry must stay below the
// globals runChild uses, since objects of one source file are initialised in the order they are
// defined. Both variables are required, and as runChild does not return, main is never entered in
// the child.
struct ChildEntry {
  ChildEntry() {
    const char* mode = std::getenv("ZVT_SNAPSHOT_CHILD");
    const char* pipe = std::getenv("ZVT_SNAPSHOT_PIPE");
    if (mode != nullptr && pipe != nullptr) runChild(std::atoi(mode), std::atoi(pipe));
  }
} gChildEntry;

}  // namespace

// --- The parent's side ----------------------------------------------------

namespace crashpad::test {

namespace {

// Lists the thread ids from the names in /proc/PID/task. strtol skips the newline before each
// number: "101\n102\n" gives 101, then 102, and then no digits, which ends the loop. If ls fails,
// its error text does not start with a number and the list is empty.
std::vector<pid_t> threadsOf(pid_t pid) {
  std::vector<pid_t> tids;
  const std::string text = runProgram("ls /proc/" + std::to_string(pid) + "/task");
  for (const char* at = text.c_str(); *at != '\0';) {
    char* end = nullptr;
    const long tid = std::strtol(at, &end, 10);
    if (end == at) break;
    tids.push_back(static_cast<pid_t>(tid));
    at = end;
  }
  return tids;
}

}  // namespace

// Starts the child, waits for its request and stops its threads; true means every listed thread is
// ptrace-stopped. On failure it returns false with the reason in error, and a child already forked
// is left to the destructor.
bool CrashedChild::Start(ChildMode mode, std::string* error) {
  int fds[2];
  if (::pipe(fds) != 0) return (*error = "pipe"), false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // Random for each child, so finding this text in captured memory can only mean that the
  // environment was captured.
  secret_ = "zvt-secret-" + std::to_string(std::random_device{}());

  // Everything execve needs is built before the fork, so the forked process has no memory to
  // allocate before it runs the new program.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("ZVT_SNAPSHOT_CHILD=" + std::to_string(static_cast<int>(mode)));
  // The write end is not marked close-on-exec, unlike the read end, so this descriptor number is
  // still valid in the child after execve.
  env.push_back("ZVT_SNAPSHOT_PIPE=" + std::to_string(fds[1]));
  env.push_back(std::string(kChildSecretVariable) + "=" + secret_);
  std::vector<char*> envp;
  // The pointers lead into the strings of env, so nothing may be added to env from here on:
  // growing the vector could move them.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string exe = testProgramPath();
  // Should the child not take its own path, it lists no test instead of
  // running them all again.
  std::string arg0 = exe, arg1 = "--gtest_filter=-*";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) return (*error = "fork"), false;

  pollfd p{fds[0], POLLIN, 0};
  // Waits at most 120000 ms, two minutes. poll also returns 1 when the child dies and the pipe
  // closes; the read then gives 0 bytes and fails the size check. That works only because the
  // parent has closed its own write end.
  const bool ready = ::poll(&p, 1, 120000) == 1;
  const bool read = ready && ::read(fds[0], &request_, sizeof(request_)) == sizeof(request_);
  ::close(fds[0]);
  if (!read) return (*error = "no crash request from the child"), false;

  // The list is complete, because the child crashes only after all its parked threads have
  // started, and it starts none later.
  for (const pid_t tid : threadsOf(pid_)) {
    // PTRACE_SEIZE attaches without stopping the thread, so PTRACE_INTERRUPT has to ask for the
    // stop, and the wait below confirms it. Registers can be read only after that.
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0 ||
        ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
      *error = "cannot trace thread " + std::to_string(tid) + ": " + std::strerror(errno);
      return false;
    }
    // Each thread gets its own 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    // __WALL includes threads that are not the group leader, and WNOHANG returns at once, so the
    // deadline is checked between sleeps of 1 ms.
    while (::waitpid(tid, &status, __WALL | WNOHANG) != tid) {
      if (std::chrono::steady_clock::now() > deadline) {
        *error = "thread " + std::to_string(tid) + " did not stop";
        return false;
      }
      ::usleep(1000);
    }
  }
  return true;
}

// Does nothing if no child was forked. The detach may fail for threads that Start never attached,
// which is ignored, as SIGKILL ends the whole process anyway; the final waitpid keeps it from
// staying behind as a zombie.
CrashedChild::~CrashedChild() {
  if (pid_ <= 0) return;
  for (const pid_t tid : threadsOf(pid_)) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// readlink adds no terminating NUL, so the string is built from the returned length. Empty when
// the link cannot be read.
std::string testProgramPath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path));
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Runs the command through the shell and returns its standard output and error together. The exit
// status is dropped, so callers must judge success by the text; an empty string can also mean that
// popen failed.
std::string runProgram(const std::string& command) {
  std::string output;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

}  // namespace crashpad::test

// --- Tests -------------------------------------------------------------------

namespace crashpad {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ProcessSnapshotLinux, ParsesMapsLines) {
  const std::string text =
      "55d0c0a00000-55d0c0a21000 r--p 00000000 fe:01 1234                       /usr/bin/prog\n"
      "7f0000000000-7f0000001000 rw-p 00000000 00:00 0 \n"
      "7f0000001000-7f0000002000 r-xp 00002000 fe:01 99   /opt/with space/lib.so (deleted)\n"
      "garbage line\n"
      "7fff0000-7ffe0000 r--p 00000000 00:00 0   [backwards]\n"
      "7ffc1000-7ffc2000 rw-p 00000000 00:00 0                          [stack]";
  const std::vector<MapsEntry> maps = ParseProcMaps(text);
  // Six lines give four entries: the garbage line is skipped, and so is the one whose start,
  // 0x7fff0000, lies above its end, 0x7ffe0000. The last line has no newline and still counts.
  ASSERT_EQ(maps.size(), 4u);
  EXPECT_EQ(maps[0].start, 0x55d0c0a00000u);
  EXPECT_EQ(maps[0].end, 0x55d0c0a21000u);
  EXPECT_TRUE(maps[0].readable);
  EXPECT_FALSE(maps[0].writable);
  EXPECT_EQ(maps[0].inode, 1234u);
  EXPECT_EQ(maps[0].path, "/usr/bin/prog");
  EXPECT_TRUE(maps[1].writable);
  EXPECT_EQ(maps[1].path, "");
  EXPECT_TRUE(maps[2].executable);
  EXPECT_EQ(maps[2].offset, 0x2000u);
  // The path is the whole rest of the line, with its inner spaces and the kernel's " (deleted)"
  // suffix.
  EXPECT_EQ(maps[2].path, "/opt/with space/lib.so (deleted)");
  EXPECT_EQ(maps[3].path, "[stack]");
}

TEST(ProcessSnapshotLinux, ReadsMemoryUpToAnUnmappedPage) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Two pages are mapped and the second released, so that an unmapped page follows the first one
  // directly.
  char* area = static_cast<char*>(
      ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  std::memset(area, 'x', page);
  ::munmap(area + page, page);
  std::string buffer(2 * page, '\0');
  // The read starts 16 bytes before the hole and asks for 64, so only the first 16 can be
  // returned.
  EXPECT_EQ(ReadProcessMemory(::getpid(), reinterpret_cast<uint64_t>(area + page - 16),
                              buffer.data(), 64),
            16u);
  EXPECT_EQ(buffer.substr(0, 16), std::string(16, 'x'));
  EXPECT_EQ(
      ReadProcessMemory(::getpid(), reinterpret_cast<uint64_t>(area + page), buffer.data(), 64),
      0u);
  ::munmap(area, page);
}

TEST(ProcessSnapshotLinux, RefusesAProcessThatDoesNotExist) {
  ProcessSnapshotLinux snapshot;
  std::string error;
  // The pid is 1073741823, far above the 4194304 that Linux allows at most, so no process can have
  // it.
  EXPECT_FALSE(snapshot.Initialize(0x3FFFFFFF, nullptr, &error));
  EXPECT_THAT(error, HasSubstr("maps"));
}

// Returns the build id as raw bytes, the form ModuleSnapshot holds: the digits "a1b2" become the
// two bytes A1 and B2. Empty when readelf prints no id, so a comparison alone could pass with both
// sides empty.
std::string readelfBuildId(const std::string& path) {
  const std::string out = test::runProgram("readelf -n '" + path + "'");
  const size_t at = out.find("Build ID: ");
  if (at == std::string::npos) return {};
  std::string hex = out.substr(at + 10, out.find('\n', at) - at - 10);
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Finds the module whose range holds the address, or nullptr. The end is exclusive: with base
// 0x1000 and size 0x200, 0x11ff is inside and 0x1200 is not. Testing the base first keeps the
// subtraction from wrapping, and no sum base + size can overflow.
const ModuleSnapshot* moduleAt(const ProcessSnapshot& snapshot, uint64_t address) {
  for (const ModuleSnapshot& module : snapshot.Modules()) {
    if (address >= module.base && address - module.base < module.size) return &module;
  }
  return nullptr;
}

TEST(ProcessSnapshotLinux, SnapshotsACrashedChild) {
  test::CrashedChild child;
  std::string error;
  ASSERT_TRUE(child.Start(test::ChildMode::kCrash, &error)) << error;
  ProcessSnapshotLinux snapshot;
  ASSERT_TRUE(snapshot.Initialize(child.pid(), &child.request(), &error)) << error;

  EXPECT_EQ(snapshot.ProcessID(), static_cast<uint32_t>(child.pid()));
  // The parked threads and the main thread, which is the one that crashes.
  ASSERT_EQ(snapshot.Threads().size(), static_cast<size_t>(test::kChildParkedThreads + 1));
  for (const ThreadSnapshot& thread : snapshot.Threads()) {
    SCOPED_TRACE(thread.threadId);
    EXPECT_EQ(thread.context.contextFlags, kContextAmd64All);
    EXPECT_FALSE(thread.stack.empty());
    // The stack may start below rsp, because the x86-64 ABI lets a function use the 128 bytes
    // beneath it; rsp itself must be inside the captured bytes.
    EXPECT_LE(thread.stackStart, thread.context.rsp);
    EXPECT_GT(thread.stackStart + thread.stack.size(), thread.context.rsp);
    EXPECT_NE(thread.context.fltSave.controlWord, 0u);  // the x87 control word is never 0
    EXPECT_NE(thread.context.cs, 0u);
  }

  ASSERT_TRUE(snapshot.Exception().has_value());
  const ExceptionSnapshot& exception = *snapshot.Exception();
  EXPECT_EQ(exception.threadId, static_cast<uint32_t>(child.request().tid));
  EXPECT_EQ(exception.signo, static_cast<uint32_t>(SIGSEGV));
  EXPECT_EQ(exception.code, static_cast<uint32_t>(SEGV_MAPERR));
  EXPECT_EQ(exception.address, test::kChildFaultAddress);

  // The crashing thread's registers are those of the crash: its
  // instruction pointer is in the test program, in the crashing function,
  // whose offset in the file is the same as in this process.
  const std::string exe = test::testProgramPath();
  const ThreadSnapshot* crashing = nullptr;
  for (const ThreadSnapshot& thread : snapshot.Threads()) {
    if (thread.threadId == exception.threadId) crashing = &thread;
  }
  ASSERT_NE(crashing, nullptr);
  const ModuleSnapshot* program = moduleAt(snapshot, crashing->context.rip);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->path, exe);
  // The child and this process may load the program at different addresses, so the two are
  // compared by offset from the mapping of file offset 0.
  uint64_t ownBase = 0;
  for (const MapsEntry& map : ParseProcMaps(*ZVT::tryReadFile("/proc/self/maps"))) {
    if (map.path == exe && map.offset == 0) {
      ownBase = map.start;
      break;
    }
  }
  const uint64_t functionOffset = reinterpret_cast<uint64_t>(&ZvtCrashInNamedFunction) - ownBase;
  EXPECT_GE(crashing->context.rip - program->base, functionOffset);
  EXPECT_LT(crashing->context.rip - program->base, functionOffset + 32);

  // Memory around the instruction pointer; none around the unmapped fault.
  bool haveCode = false;
  for (const MemorySnapshot& memory : snapshot.ExtraMemory()) {
    EXPECT_FALSE(memory.start <= test::kChildFaultAddress &&
                 test::kChildFaultAddress < memory.start + memory.bytes.size());
    if (memory.start <= crashing->context.rip &&
        crashing->context.rip < memory.start + memory.bytes.size()) {
      haveCode = true;
      // C7 00 is the start of movl $42, (%rax). Finding it exactly at rip shows that the context
      // is that of the faulting instruction. The length 2 is given because the second byte is a
      // NUL, which would otherwise end the string.
      EXPECT_EQ(memory.bytes.substr(crashing->context.rip - memory.start, 2),
                std::string("\xC7\x00", 2))
          << "movl $42, (%rax)";
    }
  }
  EXPECT_TRUE(haveCode);

  // Build ids as the ELF notes of the files give them.
  EXPECT_EQ(program->buildId, readelfBuildId(exe));
  EXPECT_FALSE(program->buildId.empty());
  // Makes sure the loop really compared a libc and did not pass by finding none.
  bool haveLibc = false;
  for (const ModuleSnapshot& module : snapshot.Modules()) {
    if (module.path.find("/libc.so") != std::string::npos) {
      haveLibc = true;
      EXPECT_EQ(module.buildId, readelfBuildId(module.path));
    }
  }
  EXPECT_TRUE(haveLibc);

  // The Linux streams, never the environment.
  for (const uint32_t type :
       {kMinidumpStreamLinuxMaps, kMinidumpStreamLinuxProcStatus, kMinidumpStreamLinuxAuxv,
        kMinidumpStreamLinuxCmdLine, kMinidumpStreamLinuxCpuInfo, kMinidumpStreamLinuxLsbRelease}) {
    EXPECT_TRUE(snapshot.LinuxFiles().count(type)) << std::hex << type;
  }
  EXPECT_FALSE(snapshot.LinuxFiles().count(kMinidumpStreamLinuxEnviron));
  EXPECT_THAT(snapshot.LinuxFiles().at(kMinidumpStreamLinuxProcStatus),
              HasSubstr("Pid:\t" + std::to_string(child.pid())));
  EXPECT_THAT(snapshot.LinuxFiles().at(kMinidumpStreamLinuxLsbRelease), HasSubstr("ID="));

  // Every kind of annotation, on the module that holds the record.
  EXPECT_EQ(snapshot.HandlerBehavior(), 1);
  EXPECT_EQ(snapshot.SystemCrashForwarding(), 2);
  const ModuleSnapshot* owner = moduleAt(snapshot, child.request().crashpadInfoAddress);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->path, exe);
  // The whole map is compared, so the unused slots between the filled ones must not turn into
  // empty entries.
  const std::map<std::string, std::string> expected = {
      {"Format", "minidump"},
      {"AppVersion", "1.2.3"},
      {std::string(test::kChildLongKey, 255), std::string(255, 'v')},
  };
  EXPECT_EQ(owner->simpleAnnotations, expected);
  EXPECT_EQ(owner->annotationsList,
            (std::vector<std::string>{"first list text", "second list text"}));
  ASSERT_EQ(owner->annotationObjects.size(), 2u);
  EXPECT_EQ(owner->annotationObjects[0],
            (AnnotationObjectSnapshot{"RolloutFlagsInControl", kAnnotationTypeString, "a,b,c,d"}));
  EXPECT_EQ(owner->annotationObjects[1],
            (AnnotationObjectSnapshot{"Binary", 0x8001, std::string("\x00\x01\x02\x03", 4)}));
}

TEST(ProcessSnapshotLinux, NeverCapturesTheEnvironment) {
  test::CrashedChild child;
  std::string error;
  ASSERT_TRUE(child.Start(test::ChildMode::kCrash, &error)) << error;
  // The secret is really in the child's environment block ...
  const std::string environ =
      test::runProgram("cat /proc/" + std::to_string(child.pid()) + "/environ");
  // Without this check the test would also pass if the secret had never reached the child.
  ASSERT_THAT(environ, HasSubstr(child.secret()));
  ProcessSnapshotLinux snapshot;
  ASSERT_TRUE(snapshot.Initialize(child.pid(), &child.request(), &error)) << error;

  // ... which lies inside the main thread's captured stack range, yet none
  // of its bytes were captured.
  const std::string stat =
      *ZVT::tryReadFile(("/proc/" + std::to_string(child.pid()) + "/stat").c_str());
  std::vector<std::string> fields;
  // The command name in parentheses may itself contain spaces or a ')', so parsing starts after
  // the last ')'. Adding 2 skips it and the space, which makes fields[0] the third field of the
  // line.
  std::string rest = stat.substr(stat.rfind(')') + 2);
  for (size_t at = 0; at < rest.size();) {
    const size_t space = rest.find(' ', at);
    fields.push_back(rest.substr(at, space - at));
    at = space == std::string::npos ? rest.size() : space + 1;
  }
  // The start of the environment is field 50 of /proc/PID/stat, counted from 1, so it is at index
  // 47 here.
  const uint64_t envStart = std::stoull(fields.at(50 - 3));
  bool covered = false;
  for (const ThreadSnapshot& thread : snapshot.Threads()) {
    // Some captured stack must span the start of the environment; otherwise the missing secret
    // would prove nothing about its removal.
    covered |= thread.stackStart <= envStart && envStart < thread.stackStart + thread.stack.size();
    EXPECT_THAT(thread.stack, Not(HasSubstr(child.secret())));
  }
  EXPECT_TRUE(covered);
  for (const MemorySnapshot& memory : snapshot.ExtraMemory()) {
    EXPECT_THAT(memory.bytes, Not(HasSubstr(child.secret())));
  }
}

TEST(ProcessSnapshotLinux, SnapshotsAStackOverflow) {
  test::CrashedChild child;
  std::string error;
  ASSERT_TRUE(child.Start(test::ChildMode::kStackOverflow, &error)) << error;
  ProcessSnapshotLinux snapshot;
  ASSERT_TRUE(snapshot.Initialize(child.pid(), &child.request(), &error)) << error;
  ASSERT_TRUE(snapshot.Exception().has_value());
  EXPECT_EQ(snapshot.Exception()->signo, static_cast<uint32_t>(SIGSEGV));
  const ThreadSnapshot* crashing = nullptr;
  for (const ThreadSnapshot& thread : snapshot.Threads()) {
    if (thread.threadId == snapshot.Exception()->threadId) crashing = &thread;
  }
  ASSERT_NE(crashing, nullptr);
  // The registers are the overflowing function's, not the handler's on its
  // alternate stack.
  const ModuleSnapshot* program = moduleAt(snapshot, crashing->context.rip);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->path, test::testProgramPath());
  // The fault happens where the overflowing function touches its new frame, close to rsp. The 64
  // KiB margin is ample for frames of about 4 KiB. Doubles allow the address to be on either side
  // of rsp, where an unsigned difference would wrap.
  EXPECT_NEAR(static_cast<double>(snapshot.Exception()->address),
              static_cast<double>(crashing->context.rsp), 64.0 * 1024);
}

TEST(ProcessSnapshotLinux, CapturesTheMemoryAroundAMappedFaultAddress) {
  test::CrashedChild child;
  std::string error;
  ASSERT_TRUE(child.Start(test::ChildMode::kWriteReadOnly, &error)) << error;
  ProcessSnapshotLinux snapshot;
  ASSERT_TRUE(snapshot.Initialize(child.pid(), &child.request(), &error)) << error;
  ASSERT_TRUE(snapshot.Exception().has_value());
  // SEGV_ACCERR means that the address is mapped but its protection forbids the access, unlike
  // SEGV_MAPERR in the main test.
  EXPECT_EQ(snapshot.Exception()->code, static_cast<uint32_t>(SEGV_ACCERR));
  const uint64_t fault = snapshot.Exception()->address;
  const MemorySnapshot* around = nullptr;
  for (const MemorySnapshot& memory : snapshot.ExtraMemory()) {
    if (memory.start <= fault && fault < memory.start + memory.bytes.size()) around = &memory;
  }
  ASSERT_NE(around, nullptr);
  // The window runs from 256 bytes before the fault to 256 after it, 512 in all. With the fault at
  // 1024 in the page, that is offsets 768 to 1279.
  EXPECT_EQ(around->start, fault - ProcessSnapshotLinux::kBytesAroundAddress);
  EXPECT_EQ(around->bytes.size(), 2 * ProcessSnapshotLinux::kBytesAroundAddress);
  EXPECT_EQ(around->bytes.substr(fault - around->start, sizeof(test::kChildReadOnlyBytes) - 1),
            test::kChildReadOnlyBytes);
}

TEST(ProcessSnapshotLinux, IgnoresARecordOfAnotherLayout) {
  test::CrashedChild child;
  std::string error;
  ASSERT_TRUE(child.Start(test::ChildMode::kCrashWithoutInfo, &error)) << error;
  ProcessSnapshotLinux snapshot;
  ASSERT_TRUE(snapshot.Initialize(child.pid(), &child.request(), &error)) << error;
  for (const ModuleSnapshot& module : snapshot.Modules()) {
    EXPECT_TRUE(module.simpleAnnotations.empty());
    EXPECT_TRUE(module.annotationsList.empty());
    EXPECT_TRUE(module.annotationObjects.empty());
  }
  // The child did store kEnabled, so 0 shows that the options of a rejected record are ignored
  // along with its annotations.
  EXPECT_EQ(snapshot.HandlerBehavior(), 0);
  EXPECT_TRUE(snapshot.Exception().has_value());
}

// Past its deadline a snapshot still holds the crash itself: the crashing
// thread with its stack, the exception and the client's record; the other
// threads and the modules are left out, each logged once.
TEST(ProcessSnapshotLinux, PastItsDeadlineKeepsOnlyTheCrash) {
  test::CrashedChild child;
  std::string error;
  ASSERT_TRUE(child.Start(test::ChildMode::kCrash, &error)) << error;
  // Must exist before Initialize runs, since the messages counted below are logged there.
  test::LogCapture log;
  ProcessSnapshotLinux snapshot;
  // A deadline of 0 from now has passed by the time the first thread or module is read, so the
  // result does not depend on the machine's speed.
  ASSERT_TRUE(snapshot.Initialize(child.pid(), &child.request(), &error, HoldDeadline::FromNow(0)))
      << error;

  ASSERT_EQ(snapshot.Threads().size(), 1u);
  const ThreadSnapshot& thread = snapshot.Threads()[0];
  EXPECT_EQ(thread.threadId, static_cast<uint32_t>(child.request().tid));
  EXPECT_FALSE(thread.stack.empty());
  ASSERT_TRUE(snapshot.Exception().has_value());
  EXPECT_EQ(snapshot.Exception()->address, test::kChildFaultAddress);
  EXPECT_EQ(snapshot.HandlerBehavior(), 1);
  std::map<std::string, std::string> annotations;
  for (const ModuleSnapshot& module : snapshot.Modules()) {
    // The client's annotations still need a module to hold them, so the list may have entries, but
    // none with a path. They are gathered from all of them because the test does not fix which one
    // it is.
    EXPECT_TRUE(module.path.empty()) << module.path;
    annotations.insert(module.simpleAnnotations.begin(), module.simpleAnnotations.end());
  }
  EXPECT_EQ(annotations["Format"], "minidump");

  auto count = [&](const std::string& text) {
    size_t n = 0;
    // Adds 1 for each line that contains the text, however often it occurs in that line.
    for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count(": " + std::to_string(test::kChildParkedThreads) +
                  " threads left out: the hold deadline passed"),
            1u);
  EXPECT_EQ(count(": the modules at and after "), 1u);
  // One line for the threads and one for the modules; a higher count would mean that a message was
  // repeated for each item left out.
  EXPECT_EQ(count("left out: the hold deadline passed"), 2u);
}

}  // namespace
}  // namespace crashpad
