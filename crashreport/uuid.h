// Report and client identifiers: 16-byte UUIDs written as 8-4-4-4-12
// lower-case hexadecimal digits. The same type names a report in the
// database, the client in the settings and both in a process snapshot; a
// minidump stores the 16 bytes in the order the text reads them. Text,
// parsing and generation are the runtime's GUID code (base/runtime/guid.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/runtime/guid.h"

namespace crashpad {

struct UUID {
  ZVT::Guid::Bytes bytes{};

  // A new random (version 4) UUID from the system's cryptographic source.
  static UUID GenerateRandom();

  // Reads exactly the 36-character dashed form (either case). False, leaving
  // this UUID unchanged, for anything else.
  bool InitializeFromString(std::string_view text);

  // The dashed lower-case form.
  std::string ToString() const;
  // The 32 digits without dashes.
  std::string ToStringWithoutDashes() const;

  // The first group (bytes 0 to 3) as a big-endian number, as its text reads.
  uint32_t FirstGroup() const;

  bool IsZero() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

}  // namespace crashpad
