// Thread names: every named OS thread gets a system name, a thread-local copy
// of its name and an entry in a process-wide list that can be dumped as one
// line.
//
// The thread-local copy and the list keep at most 31 characters; the system
// name is cut by the platform to its limit (15 bytes on Linux). The list
// holds the first 1000 named threads in naming order, each with the name it
// was first given. Task-kernel routines never name themselves: naming from
// a routine does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ZVT {

inline constexpr size_t kThreadNameBuffer = 32;
inline constexpr uint32_t kMaxListedThreads = 1000;

// Names the calling OS thread.
void setCurrentThreadName(const char* name);
// The calling thread's name buffer (empty until the thread is named).
const char* getCurrentThreadName();
// The handle of the thread that ran the static initialisers.
uint64_t getMainThread();
// "<main handle>:Main" followed by ", <handle>:<name>" for every listed
// thread, handles as 0x-prefixed hexadecimal.
std::string dumpThreadNames();
// The calling thread's system thread id (as in /proc/self/task).
uint64_t getThreadId();

}  // namespace ZVT
