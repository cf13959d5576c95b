/*
 * Wraps the runtime's GUID functions so that generating, reading and printing all work on the same
 * 16 bytes.
 */
#include "crashreport/uuid.h"

namespace crashpad {

UUID UUID::GenerateRandom() {
  UUID uuid;
  ZVT::Guid::parse(ZVT::Guid::generate(false), uuid.bytes);
  return uuid;
}

bool UUID::InitializeFromString(std::string_view text) {
  if (!ZVT::Guid::isGuidText(text)) return false;
  // Parsing into a local leaves this UUID untouched when the parser fails.
  ZVT::Guid::Bytes parsed;
  if (!ZVT::Guid::parse(text, parsed)) return false;
  bytes = parsed;
  return true;
}

std::string UUID::ToString() const { return ZVT::Guid::format(bytes, false); }

std::string UUID::ToStringWithoutDashes() const {
  std::string text = ToString();
  std::erase(text, '-');
  return text;
}

uint32_t UUID::FirstGroup() const {
  // Each byte is widened before its shift; 00 11 22 33 gives 0x00112233.
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

bool UUID::IsZero() const {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace crashpad
