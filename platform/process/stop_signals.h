// The signals that ask a program to end (SIGTERM, SIGINT), taken by a
// program that ends on them in its own order and time instead of at once:
// it blocks them before starting any thread (threads inherit the mask, so
// none ends the process by the default action), then waits for one where
// it can stop cleanly.
#pragma once

namespace ZVT::platform {

// Blocks SIGTERM and SIGINT in the calling thread and in the threads it
// starts afterwards. True when they are blocked.
bool blockStopSignals();

// Waits at most `timeoutMs` (0: only looks) for a blocked SIGTERM or SIGINT
// sent to the process and takes it. Its number, 0 when none came within the
// bound.
int waitForStopSignal(int timeoutMs);

}  // namespace ZVT::platform
