#include "crashreport/process_snapshot.h"

#include <signal.h>

#include "base/runtime/guid.h"

namespace crashpad {

bool SnapshotUuid::isZero() const { return bytes == decltype(bytes){}; }

std::string SnapshotUuid::toString() const { return ZVT::Guid::format(bytes, false); }

std::optional<SnapshotUuid> SnapshotUuid::fromString(const std::string& text) {
  SnapshotUuid id;
  if (!ZVT::Guid::isGuidText(text) || !ZVT::Guid::parse(text, id.bytes)) return std::nullopt;
  return id;
}

bool IsBadAccessSignal(uint32_t signo, int32_t code) {
  if (signo == SIGSEGV) return code == SEGV_MAPERR || code == SEGV_ACCERR;
  if (signo == SIGBUS) return code == BUS_ADRERR;
  return false;
}

}  // namespace crashpad
