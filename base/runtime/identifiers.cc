/*
 * Builds a short text that stays the same for the life of the process, and turns hexadecimal text
 * into bytes. The identifier is computed on the first request, from a fresh random id and one
 * environment variable; later requests read the stored string. The decoder shares no state with
 * it.
 */
#include "base/runtime/identifiers.h"

#include <cstdlib>
#include <new>

#include "base/runtime/guid.h"

namespace ZVT {
namespace {

constexpr size_t kLogFileIdentifierMaxLength = 50;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAsciiAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string makeLogFileIdentifier() {
  // "ZVT" and the first five digits.
  std::string id = Guid::generatePrefixedId().substr(3, 5);
  if (const char* extra = std::getenv(kLogFileIdentifierVariable)) {
    id += '_';
    id += extra;
    if (id.size() > kLogFileIdentifierMaxLength) id.resize(kLogFileIdentifierMaxLength);
    std::string kept;
    // The cleaning also drops the "_" added above: "1a2b3" with the value "x-y" gives "1a2b3xy".
    for (char c : id)
      if (isAsciiAlphanumeric(c)) kept += c;
    id = kept;
  }
  return id;
}

}  // namespace

std::string getLogFileIdentifier() {
  // Never destroyed: log files are still named while the process exits.
  alignas(std::string) static unsigned char storage[sizeof(std::string)];
  static const std::string* const id = new (storage) std::string(makeLogFileIdentifier());
  return *id;
}

bool hexToBytes(std::string_view text, std::vector<uint8_t>& out) {
  out.assign((text.size() + 1) / 2, 0);
  size_t next = 0;
  size_t byte = 0;
  // With an odd length the first digit stands alone: "abc" gives 0x0A, then 0xBC. The rest is then
  // even in length, so text[next + 1] stays inside the text.
  if (text.size() % 2 == 1) {
    const int v = hexValue(text[0]);
    if (v < 0) return false;
    out[byte++] = static_cast<uint8_t>(v);
    next = 1;
  }
  for (; next < text.size(); next += 2) {
    const int high = hexValue(text[next]);
    const int low = hexValue(text[next + 1]);
    if (high < 0 || low < 0) return false;
    out[byte++] = static_cast<uint8_t>((high << 4) | low);
  }
  return true;
}

std::vector<uint8_t> hexToBytesOrEmpty(std::string_view text) {
  std::vector<uint8_t> bytes;
  // Empty text also gives no bytes, so a caller cannot tell it from text that failed to decode.
  if (!hexToBytes(text, bytes)) bytes.clear();
  return bytes;
}

namespace SystemUtil {
int getBinaryArchitecture() { return 2; }
}  // namespace SystemUtil

}  // namespace ZVT
