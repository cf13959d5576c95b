#include "base/data/base64_string.h"

#include <sstream>
#include <utility>

#include "base/data/hex_base64.h"

namespace ZVT {

// The string stream starts on a string with room for the whole result, so
// the stream fills it without regrowing.
void base64EncodeToString(const void* bytes, size_t length, std::string& out) {
  std::string room;
  room.reserve((length + 2) / 3 * 4);
  std::ostringstream stream(std::move(room));
  if (length != 0) {
    const auto* begin = static_cast<const uint8_t*>(bytes);
    base64EncodeToStream(begin, begin + length, stream.rdbuf());
  }
  out = std::move(stream).str();
}

void base64DecodeToString(const char* text, size_t length, std::string& out) {
  std::string room;
  room.reserve(length / 4 * 3 + 3);
  std::ostringstream stream(std::move(room));
  if (length != 0) {
    std::ios_base::iostate state = std::ios_base::goodbit;
    base64DecodeToStream(text, text + length, stream.rdbuf(), state);
  }
  out = std::move(stream).str();
}

}  // namespace ZVT
