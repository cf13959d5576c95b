#include "analytics/context_info_mismatch.h"

namespace ZVT::Analytics {

void reportContextInfoMismatch(const std::string& eventName, int mask) {
  if (mask == 0 || eventName == "ContextInfoMismatch") return;
  // The report rides on a point of its own; until a points writer exists
  // there is nothing to hand it to.
}

}  // namespace ZVT::Analytics
