#include "crashreport/process_snapshot.h"

#include "base/runtime/guid.h"

namespace crashpad {

bool SnapshotUuid::isZero() const { return bytes == decltype(bytes){}; }

std::string SnapshotUuid::toString() const { return ZVT::Guid::format(bytes, false); }

std::optional<SnapshotUuid> SnapshotUuid::fromString(const std::string& text) {
  SnapshotUuid id;
  if (!ZVT::Guid::isGuidText(text) || !ZVT::Guid::parse(text, id.bytes)) return std::nullopt;
  return id;
}

}  // namespace crashpad
