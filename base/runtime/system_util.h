// Process and machine facts the runtime asks of the operating system.
#pragma once

namespace ZVT::SystemUtil {

// True when a debugger (any tracer) is attached to this process; a query
// that fails counts as not attached. Safe on the fatal path: no allocation,
// no lock.
bool isDebuggerAttached();

}  // namespace ZVT::SystemUtil
