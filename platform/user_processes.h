// The processes that belong to this user, for finding running copies of a
// program to hand a request to or to end.
#pragma once

#include <cstdint>
#include <vector>

namespace ZVT::platform {

// Ids of the processes under /proc whose /proc/PID is owned by this
// process's effective user, ascending; this process left out when
// `excludeSelf`. The kernel gives /proc/PID the process's effective user,
// except for a process that is not dumpable (one that changed its user or
// runs a set-user-id program), whose entry root owns. Processes that end
// while the list is read are left out.
std::vector<int64_t> processesOfCurrentUser(bool excludeSelf = true);

}  // namespace ZVT::platform
