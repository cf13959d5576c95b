// Facts about the calling process that only the kernel can tell.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZVT::platform {

// The calling process's id.
int64_t currentProcessId();

// The id of the process that started this one; once that one has ended,
// that of the process that adopted this one (init, or a subreaper).
int64_t parentProcessId();

// Whether a tracer (a debugger, strace, ...) is attached to this process:
// the "TracerPid:" field of /proc/self/status is non-zero. A status file
// that cannot be read or parsed counts as not traced. Allocates nothing and
// takes no lock, so the fatal path may call it.
bool isBeingTraced();

// The tracer's process id from a /proc/PID/status text of `length` bytes
// (not necessarily NUL-terminated); 0 when the field is absent or malformed.
int64_t parseTracerPid(const char* status, std::size_t length);

// The ids of a process's threads (/proc/PID/task), its first thread (the
// one whose id is the process's) first and the rest in ascending order;
// empty when the process is gone.
std::vector<pid_t> listProcessThreads(pid_t pid);

// When the process `pid` started, in clock ticks since boot (field 22 of
// /proc/PID/stat); -1 when there is no such process, it has ended (a zombie
// not yet reaped), or its stat file cannot be read. With the id it names one
// process: a later process that is given the same id has a later start.
int64_t processStartTime(int64_t pid);

// The start time from a /proc/PID/stat text of `length` bytes (not
// necessarily NUL-terminated); -1 when it is malformed or the state (field
// 3) is that of an ended process.
int64_t parseProcessStartTime(const char* stat, std::size_t length);

}  // namespace ZVT::platform
