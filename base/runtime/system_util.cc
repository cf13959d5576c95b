#include "base/runtime/system_util.h"

#include "platform/process_info.h"

namespace ZVT::SystemUtil {

bool isDebuggerAttached() { return platform::isBeingTraced(); }

}  // namespace ZVT::SystemUtil
