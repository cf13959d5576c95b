/*
 * Fills a snapshot from a live process through /proc, ptrace and reads of its memory. Initialize
 * runs the steps in an order they depend on: the memory map comes first because modules, stacks
 * and extra memory are all looked up in it, then the environment's address range, which the stack
 * and memory captures blank out. Modules must be known before the client's annotations are
 * assigned to one, and threads before the memory around the crashing instruction is read. The
 * ptrace calls need threads that the caller has already attached to and stopped; nothing here does
 * that.
 */
#include "crashreport/process_snapshot_linux.h"

#include <cpuid.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/ucontext.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/data/file_util.h"
#include "crashreport/crashpad_info_layout.h"
#include "crashreport/logging.h"
#include "platform/fd.h"
#include "platform/process/process_info.h"

namespace crashpad {

namespace {

// Reads hex digits from the front of text and removes them. With no digit it returns 0 and leaves
// text as it was, so callers compare sizes to tell a missing number from a real zero.
uint64_t parseHex(std::string_view& text) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  text.remove_prefix(i);
  return value;
}

// Removes c from the front of text, or leaves text untouched and returns false.
bool consume(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

void skipSpaces(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
}

// Splits at spaces only, so a newline stays attached to its token. An empty result means that the
// text is used up.
std::string_view nextToken(std::string_view& text) {
  skipSpaces(text);
  size_t n = 0;
  while (n < text.size() && text[n] != ' ') ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

std::string procPath(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// An unreadable file and an empty one both give an empty string; callers treat the two alike.
std::string readText(const std::string& path) {
  std::optional<std::string> content = ZVT::tryReadFile(path.c_str());
  return content ? std::move(*content) : std::string();
}

// The fields of /proc/PID/stat after the command name, numbered as proc(5)
// numbers them (the state is field 3).
std::vector<std::string_view> statFields(const std::string& stat) {
  std::vector<std::string_view> fields;
  // The command name stands in parentheses and may itself contain spaces and parentheses, so the
  // fields are counted from the last closing one.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  // Fills slots 0 to 2 with empty entries so that the state lands at index 3 and the indexes match
  // the manual's numbers. The entries are views into stat, which must outlive them.
  fields.resize(3);
  for (;;) {
    std::string_view token = nextToken(rest);
    if (token.empty()) break;
    if (token.back() == '\n') token.remove_suffix(1);
    fields.push_back(token);
  }
  return fields;
}

// A missing field reads as 0. The copy gives strtoull the terminator that a view lacks.
uint64_t statField(const std::vector<std::string_view>& fields, size_t number) {
  if (number >= fields.size()) return 0;
  return std::strtoull(std::string(fields[number]).c_str(), nullptr, 10);
}

size_t boundedLength(const char* text, size_t capacity) { return strnlen(text, capacity); }

}  // namespace

// Parses lines such as "1000-3000 r-xp 00000000 08:02 77 /lib/x", which gives start 0x1000, end
// 0x3000, readable and executable, inode 77. A line that does not fit the pattern is dropped and
// parsing goes on with the next. Entries keep the order of the text.
std::vector<MapsEntry> ParseProcMaps(std::string_view text) {
  std::vector<MapsEntry> entries;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

    MapsEntry entry;
    const size_t lineSize = line.size();
    entry.start = parseHex(line);
    // An unchanged size means that no digit was read, so the line has no start address.
    if (line.size() == lineSize || !consume(line, '-')) continue;
    const size_t afterDash = line.size();
    entry.end = parseHex(line);
    if (line.size() == afterDash || entry.end <= entry.start || !consume(line, ' ')) continue;
    // Four permission letters and the space after them must be there before they are indexed.
    if (line.size() < 5) continue;
    entry.readable = line[0] == 'r';
    entry.writable = line[1] == 'w';
    entry.executable = line[2] == 'x';
    line.remove_prefix(4);
    if (!consume(line, ' ')) continue;
    entry.offset = parseHex(line);
    if (!consume(line, ' ')) continue;
    std::string_view device = nextToken(line);
    if (device.empty()) continue;
    std::string_view inode = nextToken(line);
    if (inode.empty()) continue;
    entry.inode = std::strtoull(std::string(inode).c_str(), nullptr, 10);
    skipSpaces(line);
    // Takes the rest of the line, since a path may contain spaces. Anonymous mappings end up with
    // an empty path.
    entry.path = std::string(line);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Returns how many bytes were read from the start of the range, which may be fewer than asked when
// the range runs into unmapped memory. Callers either demand the full length or shrink their
// buffer to the result.
size_t ReadProcessMemory(pid_t pid, uint64_t address, void* buffer, size_t length) {
  if (length == 0) return 0;
  size_t done = 0;
  bool useMemFile = false;
  while (done < length) {
    iovec local{static_cast<char*>(buffer) + done, length - done};
    iovec remote{reinterpret_cast<void*>(address + done), length - done};
    const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // Only a call that is unavailable or not permitted leads to the /proc/PID/mem fallback, and
    // only before any byte has arrived. Other errors, such as an unmapped address, end the read
    // with what is there.
    if (n < 0 && (errno == ENOSYS || errno == EPERM) && done == 0) useMemFile = true;
    break;
  }
  if (!useMemFile) return done;

  const ZVT::platform::ScopedFd fd(::open(procPath(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  while (done < length) {
    const ssize_t n = ZVT::platform::retryOnEintr([&] {
      return ::pread(fd.get(), static_cast<char*>(buffer) + done, length - done,
                     static_cast<off_t>(address + done));
    });
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool ProcessSnapshotLinux::Initialize(pid_t pid, const ClientCrashRequest* request,
                                      std::string* error, const HoldDeadline& deadline) {
  target_ = pid;
  pid_ = static_cast<uint32_t>(pid);
  snapshotTime_ = static_cast<uint32_t>(::time(nullptr));

  // The one file whose absence is fatal, since modules, stacks and extra memory are all found
  // through it.
  const std::string mapsText = readText(procPath(pid, "maps"));
  if (mapsText.empty()) {
    if (error) *error = "cannot read " + procPath(pid, "maps");
    return false;
  }
  maps_ = ParseProcMaps(mapsText);

  const std::string statText = readText(procPath(pid, "stat"));
  // The fields are views into statText, which therefore has to stay alive until ReadProcessTimes
  // has run.
  const std::vector<std::string_view> stat = statFields(statText);
  // Fields 50 and 51 bound the environment strings in the target's memory. They must be set before
  // any stack or memory is captured, because the blanking there uses them.
  envStart_ = statField(stat, 50);
  envEnd_ = statField(stat, 51);

  linuxFiles_[kMinidumpStreamLinuxMaps] = mapsText;
  linuxFiles_[kMinidumpStreamLinuxProcStatus] = readText(procPath(pid, "status"));
  linuxFiles_[kMinidumpStreamLinuxAuxv] = readText(procPath(pid, "auxv"));
  linuxFiles_[kMinidumpStreamLinuxCmdLine] = readText(procPath(pid, "cmdline"));
  linuxFiles_[kMinidumpStreamLinuxCpuInfo] = readText("/proc/cpuinfo");
  std::string osRelease = readText("/etc/os-release");
  if (osRelease.empty()) osRelease = readText("/usr/lib/os-release");
  linuxFiles_[kMinidumpStreamLinuxLsbRelease] = std::move(osRelease);
  // Drops the files that gave nothing, so that a key in the map means there is content. The loop
  // continues from the iterator that erase returns, because the erased one is no longer valid.
  for (auto it = linuxFiles_.begin(); it != linuxFiles_.end();) {
    it = it->second.empty() ? linuxFiles_.erase(it) : std::next(it);
  }

  ReadSystem();
  ReadProcessTimes(stat);
  ReadModules(deadline);
  ReadThreads(request, deadline);
  if (threads_.empty()) {
    if (error) *error = "no thread of process " + std::to_string(pid) + " could be read";
    return false;
  }
  if (request != nullptr) {
    ExceptionSnapshot exception;
    exception.threadId = static_cast<uint32_t>(request->tid);
    exception.signo = static_cast<uint32_t>(request->signo);
    exception.code = static_cast<uint32_t>(request->code);
    exception.address = request->faultAddress;
    exception_ = exception;
    // Follows ReadThreads because it looks up the crashing thread's instruction pointer in
    // threads_.
    ReadExtraMemory(request);
    if (request->crashpadInfoAddress != 0) ReadClientAnnotations(request->crashpadInfoAddress);
  }
  return true;
}

namespace {

void fillFromUserRegs(const user_regs_struct& r, MinidumpContextAmd64& c) {
  c.rax = r.rax;
  c.rbx = r.rbx;
  c.rcx = r.rcx;
  c.rdx = r.rdx;
  c.rsi = r.rsi;
  c.rdi = r.rdi;
  c.rbp = r.rbp;
  c.rsp = r.rsp;
  c.r8 = r.r8;
  c.r9 = r.r9;
  c.r10 = r.r10;
  c.r11 = r.r11;
  c.r12 = r.r12;
  c.r13 = r.r13;
  c.r14 = r.r14;
  c.r15 = r.r15;
  c.rip = r.rip;
  c.eflags = static_cast<uint32_t>(r.eflags);
  c.cs = static_cast<uint16_t>(r.cs);
  c.ds = static_cast<uint16_t>(r.ds);
  c.es = static_cast<uint16_t>(r.es);
  c.fs = static_cast<uint16_t>(r.fs);
  c.gs = static_cast<uint16_t>(r.gs);
  c.ss = static_cast<uint16_t>(r.ss);
}

// Takes a 512-byte FXSAVE image, either from ptrace or from the signal frame. MXCSR has a second
// place in the context record, so it is copied there to keep both equal.
void fillFloatingPoint(const void* fxsave, MinidumpContextAmd64& c) {
  static_assert(sizeof(user_fpregs_struct) == sizeof(MinidumpXmmSaveArea32));
  std::memcpy(&c.fltSave, fxsave, sizeof(c.fltSave));
  c.mxCsr = c.fltSave.mxCsr;
}

bool readDebugRegisters(pid_t tid, MinidumpContextAmd64& c) {
  uint64_t values[8] = {};
  for (int i = 0; i < 8; ++i) {
    if (i == 4 || i == 5) continue;  // reserved
    // PTRACE_PEEKUSER returns the register value itself, so -1 can be valid data. Only errno,
    // cleared before the call, shows a failure.
    errno = 0;
    const long v = ptrace(
        PTRACE_PEEKUSER, tid,
        reinterpret_cast<void*>(offsetof(struct user, u_debugreg) + i * sizeof(long)), nullptr);
    if (errno != 0) return false;
    values[i] = static_cast<uint64_t>(v);
  }
  // Reached only when all six reads succeeded, so the context does not end up with a partial set.
  c.dr0 = values[0];
  c.dr1 = values[1];
  c.dr2 = values[2];
  c.dr3 = values[3];
  c.dr6 = values[6];
  c.dr7 = values[7];
  return true;
}

}  // namespace

// Stores every thread whose registers could be read, with its stack. Without a request,
// threads_.empty() keeps the reading going past the deadline until one thread is stored, so a late
// start still yields a usable snapshot.
void ProcessSnapshotLinux::ReadThreads(const ClientCrashRequest* request,
                                       const HoldDeadline& deadline) {
  const pid_t crashTid = request != nullptr ? request->tid : 0;
  size_t skipped = 0;
  for (const pid_t tid : ZVT::platform::listProcessThreads(target_)) {
    // Past the deadline only the thread the report is about is still read.
    const bool needed = crashTid != 0 ? tid == crashTid : threads_.empty();
    if (!needed && deadline.passed()) {
      ++skipped;
      continue;
    }
    ThreadSnapshot thread;
    thread.threadId = static_cast<uint32_t>(tid);
    MinidumpContextAmd64& c = thread.context;

    user_regs_struct regs{};
    iovec iov{&regs, sizeof(regs)};
    const bool haveRegs =
        ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &iov) == 0;
    // The flags grow only with the parts that were really read. If all reads fail they stay 0, and
    // the thread is left out further down.
    if (haveRegs) {
      fillFromUserRegs(regs, c);
      c.contextFlags = kContextAmd64Control | kContextAmd64Integer | kContextAmd64Segments;
      user_fpregs_struct fp{};
      iovec fpIov{&fp, sizeof(fp)};
      if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRFPREG), &fpIov) == 0) {
        fillFloatingPoint(&fp, c);
        c.contextFlags |= kContextAmd64FloatingPoint;
      }
      if (readDebugRegisters(tid, c)) c.contextFlags |= kContextAmd64DebugRegisters;
    }

    // The crashing thread sits in its signal handler; what matters is where
    // the signal hit it, which the kernel saved in the ucontext_t.
    if (tid == crashTid && request->contextAddress != 0) {
      // The kernel's signal frame holds a shorter ucontext than glibc's
      // ucontext_t; only the part up to the machine context is read.
      ucontext_t uc{};
      // Ends right after the machine context. Asking for all of glibc's ucontext_t could run past
      // the frame and make the full-length check fail.
      constexpr size_t kNeeded = offsetof(ucontext_t, uc_mcontext) + sizeof(uc.uc_mcontext);
      if (ReadProcessMemory(target_, request->contextAddress, &uc, kNeeded) == kNeeded) {
        const greg_t* g = uc.uc_mcontext.gregs;
        c.r8 = g[REG_R8];
        c.r9 = g[REG_R9];
        c.r10 = g[REG_R10];
        c.r11 = g[REG_R11];
        c.r12 = g[REG_R12];
        c.r13 = g[REG_R13];
        c.r14 = g[REG_R14];
        c.r15 = g[REG_R15];
        c.rdi = g[REG_RDI];
        c.rsi = g[REG_RSI];
        c.rbp = g[REG_RBP];
        c.rbx = g[REG_RBX];
        c.rdx = g[REG_RDX];
        c.rax = g[REG_RAX];
        c.rcx = g[REG_RCX];
        c.rsp = g[REG_RSP];
        c.rip = g[REG_RIP];
        c.eflags = static_cast<uint32_t>(g[REG_EFL]);
        // One 64-bit slot holds four 16-bit selectors, from the low end cs, gs, fs and ss. ds and
        // es are not in it and keep the values that ptrace gave.
        const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
        c.cs = static_cast<uint16_t>(segments);
        c.gs = static_cast<uint16_t>(segments >> 16);
        c.fs = static_cast<uint16_t>(segments >> 32);
        const uint16_t ss = static_cast<uint16_t>(segments >> 48);
        // A zero here means that the frame carries no ss, so the traced value stays.
        if (ss != 0) c.ss = ss;
        // Each flag constant includes the architecture bit 0x00100000, so masking out the
        // floating-point flag below removes that bit too and it has to be put back: 0x0010001F
        // becomes 0x17, then 0x00100017.
        c.contextFlags |= kContextAmd64Control | kContextAmd64Integer | kContextAmd64Segments;
        // The traced floating-point state is the handler's, not the crash's.
        c.contextFlags = (c.contextFlags & ~kContextAmd64FloatingPoint) | kContextAmd64;
        // The signal frame stores the floating-point state apart and points to it with an address
        // in the target, so it takes a second read. If that fails, the flag stays clear and marks
        // the state as missing.
        uint8_t fxsave[sizeof(MinidumpXmmSaveArea32)];
        const uint64_t fpAddress = reinterpret_cast<uint64_t>(uc.uc_mcontext.fpregs);
        if (fpAddress != 0 &&
            ReadProcessMemory(target_, fpAddress, fxsave, sizeof(fxsave)) == sizeof(fxsave)) {
          fillFloatingPoint(fxsave, c);
          c.contextFlags |= kContextAmd64FloatingPoint;
        }
      }
    }
    if (c.contextFlags == 0) continue;

    // The stack from just below the stack pointer (the red zone) up to the
    // end of its mapping, at most kMaxStackBytes. After a stack overflow the
    // stack pointer lies just below the stack's mapping, in the guard gap;
    // the stack is then the mapping right above it.
    constexpr uint64_t kOverflowReach = 64 * 1024;
    // A stack pointer smaller than the red zone would wrap around to a huge address, so the lower
    // bound stops at 0.
    const uint64_t low = c.rsp >= kRedZoneBytes ? c.rsp - kRedZoneBytes : 0;
    for (const MapsEntry& map : maps_) {
      // Mappings come in address order, so the one that holds the stack pointer is met before one
      // above it. If the stack pointer lies in an unreadable guard mapping, that entry is skipped
      // and the readable stack above it is taken through justAbove.
      const bool holds = c.rsp >= map.start && c.rsp < map.end;
      const bool justAbove = c.rsp < map.start && map.start - c.rsp <= kOverflowReach;
      if (!map.readable || !(holds || justAbove)) continue;
      // In the overflow case low lies under the mapping, so the capture begins at map.start
      // instead.
      const uint64_t start = std::max(low, map.start);
      const uint64_t end = std::min(map.end, c.rsp + kMaxStackBytes);
      thread.stack.resize(end - start);
      // Shrinks the buffer to what was read, so the bytes always match the range that begins at
      // stackStart.
      thread.stack.resize(ReadProcessMemory(target_, start, thread.stack.data(), end - start));
      thread.stackStart = start;
      break;
    }
    threads_.push_back(std::move(thread));
  }
  if (skipped != 0) {
    CRASHPAD_LOG(WARNING) << "snapshot of pid " << target_ << ": " << skipped
                          << " threads left out: the hold deadline passed";
  }

  // The environment holds secrets: its bytes never leave the process.
  if (envEnd_ > envStart_) {
    for (ThreadSnapshot& thread : threads_) {
      // Overwrites only the overlap of the two ranges and keeps the size, so addresses still line
      // up. With a stack from 0x7000 to 0x9000 and an environment from 0x8800 to 0x8F00, 0x700
      // bytes at offset 0x1800 become zero.
      const uint64_t end = thread.stackStart + thread.stack.size();
      const uint64_t from = std::max(envStart_, thread.stackStart);
      const uint64_t to = std::min(envEnd_, end);
      if (from < to) {
        std::memset(thread.stack.data() + (from - thread.stackStart), 0, to - from);
      }
    }
  }
}

// Captures up to kBytesAroundAddress on either side of address, cut to the mapping that holds it.
// An address in no readable mapping, such as that of a null dereference, adds nothing.
void ProcessSnapshotLinux::AddMemoryAround(uint64_t address) {
  for (const MapsEntry& map : maps_) {
    if (!map.readable || address < map.start || address >= map.end) continue;
    const uint64_t start =
        std::max(map.start, address >= kBytesAroundAddress ? address - kBytesAroundAddress : 0);
    const uint64_t end = std::min(map.end, address + kBytesAroundAddress);
    MemorySnapshot memory;
    memory.start = start;
    memory.bytes.resize(end - start);
    memory.bytes.resize(ReadProcessMemory(target_, start, memory.bytes.data(), end - start));
    // The address may point into the part of the stack that holds the environment, so the same
    // blanking as for thread stacks is needed here.
    if (envEnd_ > envStart_) {
      const uint64_t from = std::max(envStart_, start);
      const uint64_t to = std::min(envEnd_, start + memory.bytes.size());
      if (from < to) std::memset(memory.bytes.data() + (from - start), 0, to - from);
    }
    if (!memory.bytes.empty()) memory_.push_back(std::move(memory));
    return;
  }
}

void ProcessSnapshotLinux::ReadExtraMemory(const ClientCrashRequest* request) {
  AddMemoryAround(request->faultAddress);
  // For the crashing thread this rip is the one saved at the signal whenever the ucontext could be
  // read, so the bytes are the code that crashed and not the handler's.
  for (const ThreadSnapshot& thread : threads_) {
    if (thread.threadId == static_cast<uint32_t>(request->tid)) AddMemoryAround(thread.context.rip);
  }
}

namespace {

// The GNU build id of the ELF image mapped at `base`, read from the
// process's memory (the file on disk may have been replaced since).
std::string readBuildId(pid_t pid, uint64_t base) {
  Elf64_Ehdr header;
  if (ReadProcessMemory(pid, base, &header, sizeof(header)) != sizeof(header)) return {};
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return {};
  // The table is read straight into an array of Elf64_Phdr, so the entry size has to match. The
  // upper limit bounds the allocation, because the count comes from the target's memory.
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 256)
    return {};
  std::vector<Elf64_Phdr> phdrs(header.e_phnum);
  const size_t phdrBytes = phdrs.size() * sizeof(Elf64_Phdr);
  if (ReadProcessMemory(pid, base + header.e_phoff, phdrs.data(), phdrBytes) != phdrBytes)
    return {};

  // Finds the lowest page that the image was linked for. Its distance to base is the load bias: 0
  // for a program linked and loaded at 0x400000, and base itself for a library linked at 0.
  uint64_t firstLoad = UINT64_MAX;
  for (const Elf64_Phdr& ph : phdrs) {
    if (ph.p_type == PT_LOAD) firstLoad = std::min(firstLoad, ph.p_vaddr & ~uint64_t{0xFFF});
  }
  if (firstLoad == UINT64_MAX) return {};
  const uint64_t bias = base - firstLoad;

  for (const Elf64_Phdr& ph : phdrs) {
    if (ph.p_type != PT_NOTE || ph.p_memsz == 0) continue;
    // Caps the buffer at 64 KiB whatever size the header claims, then cuts it to the bytes that
    // could be read.
    std::string notes(std::min<uint64_t>(ph.p_memsz, 64 * 1024), '\0');
    notes.resize(ReadProcessMemory(pid, bias + ph.p_vaddr, notes.data(), notes.size()));
    size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
      Elf64_Nhdr note;
      std::memcpy(&note, notes.data() + at, sizeof(note));
      at += sizeof(note);
      // Name and descriptor are each padded to 4 bytes: a 20-byte descriptor takes 20, one of 18
      // bytes also takes 20.
      const size_t nameSize = (static_cast<size_t>(note.n_namesz) + 3) & ~size_t{3};
      const size_t descSize = (static_cast<size_t>(note.n_descsz) + 3) & ~size_t{3};
      // Compares against the bytes left instead of adding to at. The first test guarantees that
      // the second subtraction cannot go below zero.
      if (nameSize > notes.size() - at || descSize > notes.size() - at - nameSize) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(notes.data() + at, "GNU", 4) == 0 && note.n_descsz > 0 &&
          note.n_descsz <= 64) {
        // Returns n_descsz bytes, without the padding counted in descSize.
        return notes.substr(at + nameSize, note.n_descsz);
      }
      at += nameSize + descSize;
    }
  }
  return {};
}

}  // namespace

// Makes one module of each ELF image, starting from a readable mapping of a file at offset 0 and
// joining the mappings that follow. Pseudo entries such as [stack] fail the test for a leading
// slash.
void ProcessSnapshotLinux::ReadModules(const HoldDeadline& deadline) {
  for (size_t i = 0; i < maps_.size(); ++i) {
    const MapsEntry& first = maps_[i];
    if (first.offset != 0 || first.path.empty() || first.path[0] != '/' || !first.readable)
      continue;
    if (deadline.passed()) {
      CRASHPAD_LOG(WARNING) << "snapshot of pid " << target_ << ": the modules at and after "
                            << first.path << " left out: the hold deadline passed";
      return;
    }
    char magic[SELFMAG];
    // Files that are mapped as plain data, such as fonts or locale archives, also start at offset
    // 0; the ELF magic sorts them out.
    if (ReadProcessMemory(target_, first.start, magic, sizeof(magic)) != sizeof(magic) ||
        std::memcmp(magic, ELFMAG, SELFMAG) != 0) {
      continue;
    }
    uint64_t end = first.end;
    size_t lastOfFile = i;
    for (size_t j = i + 1; j < maps_.size(); ++j) {
      const MapsEntry& next = maps_[j];
      // The inode is compared as well because a file replaced on disk can appear under the same
      // path with other contents.
      if (next.path == first.path && next.inode == first.inode) {
        if (next.offset == 0) break;  // a second mapping of the same file
        end = std::max(end, next.end);
        lastOfFile = j;
      } else if (next.path.empty()) {
        // The zero-filled rest of the data segment (.bss) directly follows
        // the file's last mapping.
        if (lastOfFile == j - 1 && next.start == end) end = next.end;
      } else {
        break;
      }
    }
    ModuleSnapshot module;
    module.path = first.path;
    module.base = first.start;
    // Spans from the first mapping to the end of the last joined one, gaps included. Mappings
    // 0x1000-0x2000 and 0x2000-0x5000 followed by .bss up to 0x6000 give 0x5000.
    module.size = end - first.start;
    module.buildId = readBuildId(target_, first.start);
    modules_.push_back(std::move(module));
  }
}

// Copies the client's annotation block out of the target in one read and sorts its entries into
// the module that contains it. A short read or a header that does not match leaves the snapshot
// without client annotations, and Initialize still succeeds.
void ProcessSnapshotLinux::ReadClientAnnotations(uint64_t infoAddress) {
  auto info = std::make_unique<CrashpadInfoLayout>();
  if (ReadProcessMemory(target_, infoAddress, info.get(), sizeof(*info)) != sizeof(*info)) return;
  if (info->magic != kCrashpadInfoLayoutMagic || info->version != kCrashpadInfoLayoutVersion ||
      info->size < sizeof(CrashpadInfoLayout)) {
    return;
  }
  handlerBehavior_ = static_cast<uint8_t>(info->handlerBehavior);
  systemCrashForwarding_ = static_cast<uint8_t>(info->systemCrashForwarding);

  ModuleSnapshot* owner = nullptr;
  for (ModuleSnapshot& module : modules_) {
    // The offset is compared with the size, which avoids computing base + size and its possible
    // overflow.
    if (infoAddress >= module.base && infoAddress - module.base < module.size) owner = &module;
  }
  // No module covers the address, for instance when the deadline cut the module list short. The
  // annotations then go to the first module, or to an empty one made for them, so that they are
  // not lost.
  if (owner == nullptr) {
    if (modules_.empty()) modules_.emplace_back();
    owner = &modules_.front();
  }

  for (const SimpleAnnotationEntryLayout& entry : info->simpleAnnotations) {
    // Searches one byte less than the array holds, so text without a terminator is cut there. An
    // empty key marks an entry with nothing in it.
    const size_t keyLength = boundedLength(entry.key, sizeof(entry.key) - 1);
    if (keyLength == 0) continue;
    // emplace leaves an existing key alone, so the first of two entries with the same key wins.
    owner->simpleAnnotations.emplace(
        std::string(entry.key, keyLength),
        std::string(entry.value, boundedLength(entry.value, sizeof(entry.value) - 1)));
  }
  // The counts come from the target's memory, so they are limited to the capacity of the arrays
  // before being used as loop bounds.
  const size_t listCount = std::min<size_t>(info->annotationListCount, kAnnotationListCapacity);
  for (size_t i = 0; i < listCount; ++i) {
    const char* text = info->annotationList[i].text;
    owner->annotationsList.emplace_back(text, boundedLength(text, kAnnotationListTextSize - 1));
  }
  const size_t objectCount =
      std::min<size_t>(info->annotationObjectCount, kAnnotationObjectCapacity);
  for (size_t i = 0; i < objectCount; ++i) {
    const AnnotationObjectLayout& object = info->annotationObjects[i];
    AnnotationObjectSnapshot snapshot;
    snapshot.name.assign(object.name, boundedLength(object.name, kAnnotationObjectNameSize - 1));
    snapshot.type = object.type;
    // Values are raw bytes that may contain NUL, so the stored size decides their length, again
    // capped at the array.
    snapshot.value.assign(reinterpret_cast<const char*>(object.value),
                          std::min<size_t>(object.valueSize, kAnnotationObjectValueSize));
    if (snapshot.name.empty() || snapshot.type == kAnnotationTypeInvalid) continue;
    owner->annotationObjects.push_back(std::move(snapshot));
  }
}

// Describes the machine this code runs on, which is also the target's, since both share one
// kernel.
void ProcessSnapshotLinux::ReadSystem() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    // In this register order the twelve bytes spell the vendor text, for example "GenuineIntel".
    system_.cpuVendor = {ebx, edx, ecx};
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    system_.cpuVersion = eax;
    system_.cpuFeatures = edx;
    // Combines the base and extended fields of the signature. For eax 0x000906EA the family is 6,
    // the model 0xE with extension 9 becomes 0x9E, and with stepping 0xA the revision is 0x9E0A.
    unsigned family = (eax >> 8) & 0xF;
    unsigned model = (eax >> 4) & 0xF;
    if (family == 0xF) family += (eax >> 20) & 0xFF;
    if (family == 0x6 || family >= 0xF) model |= ((eax >> 16) & 0xF) << 4;
    system_.processorLevel = static_cast<uint16_t>(family);
    system_.processorRevision = static_cast<uint16_t>((model << 8) | (eax & 0xF));
  }
  const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
  // sysconf gives -1 on failure, which becomes 1; the upper limit keeps the count within its 8-bit
  // field.
  system_.cpuCount = static_cast<uint8_t>(std::clamp<long>(cpus, 1, 255));
  utsname names{};
  if (::uname(&names) == 0) {
    unsigned major = 0, minor = 0, build = 0;
    // A release such as "6.8.0-45-generic" gives 6, 8 and 0. Parts that are missing keep their
    // zeros.
    std::sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
    system_.osMajor = major;
    system_.osMinor = minor;
    system_.osBuild = build;
    system_.osVersionText = std::string(names.sysname) + " " + names.release + " " + names.version +
                            " " + names.machine;
  }
}

void ProcessSnapshotLinux::ReadProcessTimes(const std::vector<std::string_view>& fields) {
  // The floor of 1 prevents a division by zero or by a negative value if sysconf fails.
  const long ticks = std::max(1L, ::sysconf(_SC_CLK_TCK));
  userTime_ = static_cast<uint32_t>(statField(fields, 14) / static_cast<uint64_t>(ticks));
  kernelTime_ = static_cast<uint32_t>(statField(fields, 15) / static_cast<uint64_t>(ticks));
  const std::string systemStat = readText("/proc/stat");
  const size_t at = systemStat.find("\nbtime ");
  if (at != std::string::npos) {
    // Skips the 7 characters of the search text, newline included, to reach the number.
    const uint64_t bootTime = std::strtoull(systemStat.c_str() + at + 7, nullptr, 10);
    // Field 22 counts ticks since boot. With a boot time of 1700000000, 12345 ticks and 100 ticks
    // a second, the start is 1700000123. Without a btime line the start time stays 0.
    startTime_ =
        static_cast<uint32_t>(bootTime + statField(fields, 22) / static_cast<uint64_t>(ticks));
  }
}

}  // namespace crashpad
