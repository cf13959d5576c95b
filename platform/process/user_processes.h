// The processes that belong to this user, for finding running copies of a
// program to hand a request to or to end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZVT::platform {

// Ids of the processes under /proc whose /proc/PID is owned by this
// process's effective user, ascending; this process left out when
// `excludeSelf`. The kernel gives /proc/PID the process's effective user,
// except for a process that is not dumpable (one that changed its user or
// runs a set-user-id program), whose entry root owns. Processes that end
// while the list is read are left out.
std::vector<int64_t> processesOfCurrentUser(bool excludeSelf = true);

// Whether the process `pid` holds a lock (an open-file-description, record
// or whole-file lock) on the file at `path`: one of its descriptors names
// that file and the kernel lists a lock of that descriptor's open file in
// /proc/PID/fdinfo. False when the file or the process's descriptors cannot
// be read (another user's process, one that ended).
bool processHoldsLockOn(int64_t pid, const std::string& path);

}  // namespace ZVT::platform
