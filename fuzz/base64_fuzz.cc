// Outside Base64, Base64url and hex-adjacent texts (stored digests, capture
// data, handshake values) through the decoders, with and without a stream
// buffer, and with a buffer that refuses part of the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ios>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/data/base64_string.h"
#include "base/data/hex_base64.h"

namespace {

// Takes `limit` characters, then refuses.
class LimitedBuffer final : public std::streambuf {
 public:
  explicit LimitedBuffer(size_t limit) : limit_(limit) {}
  std::string text;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (text.size() >= limit_) return traits_type::eof();
    text.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  size_t limit_;
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* end = text + size;

  std::ios_base::iostate state = std::ios_base::goodbit;
  std::ostringstream out;
  const char* stop = ZVT::base64DecodeToStream(text, end, out.rdbuf(), state);
  check(stop >= text && stop <= end);
  check((state & ~(std::ios_base::eofbit | std::ios_base::failbit)) == 0);
  const std::string bytes = out.str();
  check(bytes.size() <= size / 4 * 3 + 2);

  // The scan alone stops at the same place with the same bits.
  std::ios_base::iostate bare = std::ios_base::goodbit;
  check(ZVT::base64DecodeToStream(text, end, nullptr, bare) == stop && bare == state);

  // A refusing buffer gets a prefix of the same output.
  LimitedBuffer limited(size != 0 ? data[0] % 64 : 0);
  std::ios_base::iostate limitedState = std::ios_base::goodbit;
  check(ZVT::base64DecodeToStream(text, end, &limited, limitedState) == stop &&
        limitedState == state);
  check(bytes.compare(0, limited.text.size(), limited.text) == 0);

  const std::vector<uint8_t> decoded = ZVT::Crypto::base64Decode(text, size);
  check(std::string(decoded.begin(), decoded.end()) == bytes);
  std::string viaString;
  ZVT::base64DecodeToString(text, size, viaString);
  check(viaString == bytes);

  // What was decoded encodes to a text that decodes back to it.
  const std::string again = ZVT::Crypto::base64Encode(bytes.data(), bytes.size());
  check(again.size() == (bytes.size() + 2) / 3 * 4);
  const std::vector<uint8_t> twice = ZVT::Crypto::base64Decode(again.data(), again.size());
  check(std::string(twice.begin(), twice.end()) == bytes);
  const std::string url = ZVT::Crypto::base64UrlEncode(bytes.data(), bytes.size());
  const std::vector<uint8_t> fromUrl = ZVT::Crypto::base64UrlDecode(url.data(), url.size());
  check(std::string(fromUrl.begin(), fromUrl.end()) == bytes);

  (void)ZVT::Crypto::base64UrlDecode(text, size);
  const std::string hex = ZVT::Crypto::toHex(data, size, true);
  check(hex.size() == 2 * size);
  const std::string rot = ZVT::Crypto::rot13(text, size);
  check(ZVT::Crypto::rot13(rot.data(), rot.size()) == std::string(text, size));
  return 0;
}
