#include "base/data/hex_base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/data/base64_string.h"
#include "base/runtime/string_util.h"

namespace ZVT {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> makeValueTable() {
  std::array<signed char, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = static_cast<signed char>(base64CharValue(static_cast<char>(c)));
  return table;
}
constexpr std::array<signed char, 256> kValues = makeValueTable();

inline int valueOf(char c) { return kValues[static_cast<unsigned char>(c)]; }

// Two characters for every 12-bit value, first character in the low byte
// (stored with memcpy, so the first character comes first in memory).
static_assert(std::endian::native == std::endian::little);
constexpr std::array<uint16_t, 4096> makePairTable() {
  std::array<uint16_t, 4096> table{};
  for (int v = 0; v < 4096; ++v)
    table[v] = static_cast<uint16_t>(static_cast<uint8_t>(kAlphabet[v >> 6]) |
                                     (static_cast<uint8_t>(kAlphabet[v & 63]) << 8));
  return table;
}
constexpr std::array<uint16_t, 4096> kPairs = makePairTable();

// The value of a character placed at its position in a 24-bit group, or a
// bit above the group for every character that is not in the alphabet.
constexpr uint32_t kNotAlphabet = 0x01000000;
constexpr std::array<uint32_t, 256> makePlacedTable(int shift) {
  std::array<uint32_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const int v = base64CharValue(static_cast<char>(c));
    table[c] = v >= 0 ? static_cast<uint32_t>(v) << shift : kNotAlphabet;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kPlaced0 = makePlacedTable(18);
constexpr std::array<uint32_t, 256> kPlaced1 = makePlacedTable(12);
constexpr std::array<uint32_t, 256> kPlaced2 = makePlacedTable(6);
constexpr std::array<uint32_t, 256> kPlaced3 = makePlacedTable(0);

// Collects output in a local block and hands it to the stream buffer a block
// at a time; sputn stops where the buffer refuses, exactly as a run of sputc
// would, and after a refusal nothing more goes to the buffer.
class BlockWriter {
 public:
  static constexpr size_t kBlock = 4096;

  explicit BlockWriter(std::streambuf* out) : out_(out), failed_(out == nullptr) {}
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  bool failed() const { return failed_; }
  // Direct writing: where the next character goes, how many fit before a
  // flush, and taking what was written. After a failure the block is still
  // written, and dropped at the next flush.
  char* cursor() { return block_ + used_; }
  size_t spare() const { return kBlock - used_; }
  void advance(size_t n) { used_ += n; }
  // Room for `n` more characters (at most a block), flushing first when
  // the block has less.
  char* room(size_t n) {
    if (used_ + n > kBlock) flush();
    char* at = block_ + used_;
    used_ += n;
    return at;
  }
  void flush() {
    if (!failed_ && used_ != 0) {
      const auto wanted = static_cast<std::streamsize>(used_);
      if (out_->sputn(block_, wanted) != wanted) failed_ = true;
    }
    used_ = 0;
  }

 private:
  std::streambuf* out_;
  bool failed_;
  size_t used_ = 0;
  char block_[kBlock];
};

}  // namespace

char* base64EncodeGroups(const uint8_t* in, size_t groups, char* out) {
  size_t g = 0;
  // Two groups from one 8-byte load while a third group lies behind them
  // (the load reads two bytes of it): one 8-character store.
  for (; g + 3 <= groups; g += 2, in += 6, out += 8) {
    uint64_t word = 0;
    std::memcpy(&word, in, 8);
    word = __builtin_bswap64(word);
    const auto first = static_cast<uint32_t>(word >> 40);
    const auto second = static_cast<uint32_t>(word >> 16) & 0xFFFFFF;
    const uint64_t chars = uint64_t{kPairs[first >> 12]} | uint64_t{kPairs[first & 0xFFF]} << 16 |
                           uint64_t{kPairs[second >> 12]} << 32 |
                           uint64_t{kPairs[second & 0xFFF]} << 48;
    std::memcpy(out, &chars, 8);
  }
  for (; g < groups; ++g, in += 3, out += 4) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    const uint16_t high = kPairs[v >> 12];
    const uint16_t low = kPairs[v & 0xFFF];
    std::memcpy(out, &high, 2);
    std::memcpy(out + 2, &low, 2);
  }
  return out;
}

const uint8_t* base64EncodeToStream(const uint8_t* begin, const uint8_t* end, std::streambuf* out) {
  BlockWriter writer(out);
  const uint8_t* p = begin;
  while (end - p >= 3 && !writer.failed()) {
    // Whole blocks straight into the writer's block.
    const size_t groups =
        std::min<size_t>(static_cast<size_t>(end - p) / 3, BlockWriter::kBlock / 4);
    base64EncodeGroups(p, groups, writer.room(4 * groups));
    p += 3 * groups;
    writer.flush();
  }
  if (!writer.failed() && end - p == 1) {
    char* o = writer.room(4);
    o[0] = kAlphabet[p[0] >> 2];
    o[1] = kAlphabet[(p[0] & 3) << 4];
    o[2] = '=';
    o[3] = '=';
  } else if (!writer.failed() && end - p == 2) {
    char* o = writer.room(4);
    o[0] = kAlphabet[p[0] >> 2];
    o[1] = kAlphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
    o[2] = kAlphabet[(p[1] & 15) << 2];
    o[3] = '=';
  }
  writer.flush();
  return end;
}

const char* base64DecodeToStream(const char* begin, const char* end, std::streambuf* out,
                                 std::ios_base::iostate& state) {
  BlockWriter writer(out);
  const char* p = begin;
  // The next character that is not skipped, in `value`; false at the end.
  auto next = [&](int& value) {
    for (; p != end; ++p) {
      value = valueOf(*p);
      if (value != -2) return true;
    }
    return false;
  };
  auto put = [&](const uint8_t* bytes, size_t n) {
    if (writer.failed()) return;
    std::memcpy(writer.room(n), bytes, n);
  };
  for (;;) {
    // Runs of four alphabet characters, the common case, straight into the
    // writer's block.
    while (end - p >= 4) {
      if (writer.spare() < 3) writer.flush();
      const size_t groups = std::min(writer.spare() / 3, static_cast<size_t>(end - p) / 4);
      char* o = writer.cursor();
      size_t g = 0;
      for (; g < groups; ++g, p += 4, o += 3) {
        const uint32_t x =
            kPlaced0[static_cast<uint8_t>(p[0])] | kPlaced1[static_cast<uint8_t>(p[1])] |
            kPlaced2[static_cast<uint8_t>(p[2])] | kPlaced3[static_cast<uint8_t>(p[3])];
        if (x & kNotAlphabet) break;
        o[0] = static_cast<char>(x >> 16);
        o[1] = static_cast<char>(x >> 8);
        o[2] = static_cast<char>(x);
      }
      writer.advance(3 * g);
      if (g < groups) break;
    }
    if (p == end) break;

    // One group with skipped bytes or padding in it.
    int v0, v1, v2, v3;
    if (!next(v0)) {
      state |= std::ios_base::eofbit | std::ios_base::failbit;
      break;
    }
    if (v0 == -1) {
      state |= std::ios_base::failbit;
      break;
    }
    ++p;
    if (!next(v1)) {
      state |= std::ios_base::eofbit | std::ios_base::failbit;
      break;
    }
    if (v1 == -1) {
      state |= std::ios_base::failbit;
      break;
    }
    ++p;
    uint8_t bytes[3];
    bytes[0] = static_cast<uint8_t>((v0 << 2) | ((v1 >> 4) & 3));
    if (!next(v2)) {
      state |= std::ios_base::eofbit | std::ios_base::failbit;
      break;
    }
    if (v2 == -1) {
      ++p;
      if (p == end)
        state |= std::ios_base::eofbit;
      else if (*p == '=')
        ++p;
      put(bytes, 1);
      break;
    }
    ++p;
    bytes[1] = static_cast<uint8_t>((v1 << 4) | ((v2 >> 2) & 15));
    if (!next(v3)) {
      state |= std::ios_base::eofbit;
      break;
    }
    ++p;
    if (v3 == -1) {
      put(bytes, 2);
      break;
    }
    bytes[2] = static_cast<uint8_t>((v2 << 6) | v3);
    put(bytes, 3);
  }
  writer.flush();
  return p;
}

}  // namespace ZVT

namespace ZVT::Crypto {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

void writeHex(const uint8_t* in, size_t length, char* out, const char* digits) {
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 15];
  }
}

// Appends to a byte vector, for decoding straight into the result.
class VectorSink final : public std::streambuf {
 public:
  explicit VectorSink(std::vector<uint8_t>& bytes) : bytes_(bytes) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    bytes_.push_back(static_cast<uint8_t>(traits_type::to_char_type(c)));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    bytes_.insert(bytes_.end(), reinterpret_cast<const uint8_t*>(s),
                  reinterpret_cast<const uint8_t*>(s) + n);
    return n;
  }

 private:
  std::vector<uint8_t>& bytes_;
};

}  // namespace

void toHex(const void* data, int length, char* out, int lowerCase) {
  if (length <= 0) return;
  writeHex(static_cast<const uint8_t*>(data), static_cast<size_t>(length), out,
           lowerCase != 0 ? kLowerDigits : kUpperDigits);
}

std::string toHex(const void* data, size_t length, bool lowerCase) {
  std::string text(2 * length, '\0');
  if (length != 0)
    writeHex(static_cast<const uint8_t*>(data), length, text.data(),
             lowerCase ? kLowerDigits : kUpperDigits);
  return text;
}

std::string base64Encode(const void* data, size_t length) {
  std::string text;
  if (data == nullptr || length == 0) return text;
  base64EncodeToString(data, length, text);
  return text;
}

std::vector<uint8_t> base64Decode(const char* text, size_t length) {
  std::vector<uint8_t> bytes;
  if (text == nullptr || length == 0) return bytes;
  bytes.reserve(length / 4 * 3 + 3);
  VectorSink sink(bytes);
  std::ios_base::iostate state = std::ios_base::goodbit;
  base64DecodeToStream(text, text + length, &sink, state);
  return bytes;
}

std::string base64UrlEncode(const void* data, size_t length) {
  std::string text = base64Encode(data, length);
  for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.pop_back();
  for (char& c : text) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return text;
}

std::vector<uint8_t> base64UrlDecode(const char* text, size_t length) {
  std::string copy = text != nullptr ? std::string(text, length) : std::string();
  replaceAll(copy, "-", "+");
  replaceAll(copy, "_", "/");
  // The encoder drops the padding, and the decoder drops a final group that
  // has none; putting it back makes the two inverse.
  if (copy.find('=') == std::string::npos) {
    size_t symbols = 0;
    for (char c : copy) symbols += valueOf(c) >= 0;
    if (symbols % 4 == 2)
      copy += "==";
    else if (symbols % 4 == 3)
      copy += '=';
  }
  return base64Decode(copy.data(), copy.size());
}

std::string rot13(const char* text, size_t length) {
  std::string out(text != nullptr ? text : "", text != nullptr ? length : 0);
  for (char& c : out) {
    const char lower = static_cast<char>(c | 0x20);
    if (lower < 'a' || lower > 'z') continue;
    c = static_cast<char>(lower < 'n' ? c + 13 : c - 13);
  }
  return out;
}

void fillBytePairs(uint8_t* out, uint32_t a, uint32_t b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = static_cast<uint8_t>(a);
    out[2 * i + 1] = static_cast<uint8_t>(b);
    a = (a >> 8) + b;
    b = (b << 8) + a;
  }
}

}  // namespace ZVT::Crypto
