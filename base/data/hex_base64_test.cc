/*
 * Checks the hex, Base64, rot13 and byte-pair functions against command-line tools and fixed
 * tables. Inputs go into temporary files, python3 or basenc reads them through the shell, and the
 * captured output is compared with what the library returns. Data for python3 travels as hex, one
 * item per line, so that bytes such as line feeds cannot break the line structure. The stream
 * functions are driven directly with pointer ranges and stream buffers, among them a null buffer
 * and one that refuses characters, to pin down the returned position and the state bits.
 */
#include "base/data/hex_base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/data/base64_string.h"
#include "platform/process/process_info.h"

namespace {

using State = std::ios_base::iostate;
// The bits are kept as int because iostate is a bitmask type of the library's choosing: as ints
// they combine with | in the case table and print as plain numbers when a check fails.
constexpr int kEof = std::ios_base::eofbit;
constexpr int kFail = std::ios_base::failbit;

// Returns the raw standard output, trailing newline included. If the pipe cannot be opened the
// result is empty, and the callers' comparisons then fail; a non-zero exit status is reported with
// the command but does not stop the test.
std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, pipe)) > 0) out.append(block, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// Blank lines are kept, which matters because an empty input yields blank lines from python3. The
// newline that ends the last line adds no extra entry.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The process id in the name keeps test processes that run at the same time from overwriting each
// other's files.
std::string tempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + name + "." +
         std::to_string(ZVT::platform::currentProcessId());
}

std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Random byte strings of every length from 0 to 96 (all three remainders
// modulo 3 many times over) plus a few long ones.
std::vector<std::string> sampleInputs() {
  // The fixed seed gives the same inputs on every run, so a failing length can be reproduced.
  std::mt19937 rng(20261217);
  std::vector<std::string> inputs;
  for (size_t length = 0; length <= 96; ++length) {
    std::string s(length, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    inputs.push_back(s);
  }
  // 4095, 4096 and 4097 leave remainders 0, 1 and 2 modulo 3, so each padding form also occurs
  // next to the 4096 boundary.
  for (size_t length : {1000u, 4095u, 4096u, 4097u, 12289u}) {
    std::string s(length, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    inputs.push_back(s);
  }
  // These two force the last alphabet entries: FB encodes as "+w==", and FF FF FE splits into the
  // values 63, 63, 63, 62, which is "///+".
  inputs.push_back(std::string("\xfb", 1));
  inputs.push_back(std::string("\xff\xff\xfe", 3));
  return inputs;
}

TEST(HexBase64, EncodersMatchPython) {
  const std::vector<std::string> inputs = sampleInputs();
  const std::string path = tempPath("hex_base64_inputs");
  {
    // The inner scope closes the file, and so flushes it, before python3 opens it.
    std::ofstream file(path);
    for (const std::string& s : inputs)
      file << ZVT::Crypto::toHex(s.data(), s.size(), true) << "\n";
  }
  // Per input: hex upper, standard Base64, URL-safe Base64 without padding.
  const std::string script =
      "import base64,sys\n"
      "for line in open(sys.argv[1]):\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    print(b.hex().upper())\n"
      "    print(base64.b64encode(b).decode())\n"
      "    print(base64.urlsafe_b64encode(b).decode().rstrip('='))\n";
  const std::string scriptPath = tempPath("hex_base64.py");
  // The temporary stream is destroyed at the end of this statement, so the script is complete on
  // disk before the command runs.
  std::ofstream(scriptPath) << script;
  const std::vector<std::string> lines =
      splitLines(runCommand("python3 " + scriptPath + " " + path));
  // Both files are removed before the assertion below, which may leave the test early.
  std::remove(path.c_str());
  std::remove(scriptPath.c_str());
  ASSERT_EQ(lines.size(), 3 * inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& s = inputs[i];
    SCOPED_TRACE("length " + std::to_string(s.size()));
    EXPECT_EQ(ZVT::Crypto::toHex(s.data(), s.size(), false), lines[3 * i]);
    const std::string standard = ZVT::Crypto::base64Encode(s.data(), s.size());
    EXPECT_EQ(standard, lines[3 * i + 1]);
    const std::string url = ZVT::Crypto::base64UrlEncode(s.data(), s.size());
    EXPECT_EQ(url, lines[3 * i + 2]);
    EXPECT_EQ(bytesOf(ZVT::Crypto::base64Decode(standard.data(), standard.size())), s);
    // Unpadded URL-safe text decodes back to the bytes.
    EXPECT_EQ(bytesOf(ZVT::Crypto::base64UrlDecode(url.data(), url.size())), s);
  }
}

TEST(HexBase64, UrlSafeFormAgreesWithBasenc) {
  // Explicit lengths keep the embedded zero byte of the third input. In "hello?world>>" the group
  // "lo?" ends in the value 63 and "ld>" in 62, so both characters that differ between the
  // alphabets appear.
  const std::vector<std::string> inputs = {std::string("\xfb", 1), std::string("\xff", 1),
                                           std::string("\xfb\xff\xbf\x00", 4), "hello?world>>",
                                           std::string("\x03\xe0\xff\xfe\x7f", 5)};
  const std::string path = tempPath("basenc_input");
  for (const std::string& s : inputs) {
    // Each pass truncates the file and closes it within the statement, so basenc sees just the
    // current input.
    std::ofstream(path, std::ios::binary) << s;
    // With -w0 basenc neither wraps lines nor appends a newline, so the output ends in its padding
    // and the loop below can strip it.
    std::string padded = runCommand("basenc --base64url -w0 " + path);
    SCOPED_TRACE(padded);
    std::string unpadded = padded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(ZVT::Crypto::base64UrlEncode(s.data(), s.size()), unpadded);
    // The URL decoder has to accept both forms, with and without the padding.
    EXPECT_EQ(bytesOf(ZVT::Crypto::base64UrlDecode(padded.data(), padded.size())), s);
    EXPECT_EQ(bytesOf(ZVT::Crypto::base64UrlDecode(unpadded.data(), unpadded.size())), s);
  }
  std::remove(path.c_str());
  // FB is 11111011: its top six bits give 62, and the remaining 11 filled up with zeros gives 48,
  // the letter w. The alphabets differ only in the first character here.
  EXPECT_EQ(ZVT::Crypto::base64UrlEncode("\xfb", 1), "-w");
  EXPECT_EQ(ZVT::Crypto::base64Encode("\xfb", 1), "+w==");
  EXPECT_EQ(ZVT::Crypto::base64UrlEncode("\xff", 1), "_w");
  EXPECT_TRUE(ZVT::Crypto::base64UrlDecode(nullptr, 5).empty());
}

// Valid texts with blanks and line breaks strewn in decode as python3's
// non-validating decoder decodes them (it drops the same characters).
TEST(HexBase64, LenientDecodingMatchesPython) {
  std::mt19937 rng(7);
  // '-' and '_' belong to the URL alphabet but count as noise for the standard decoder. The list
  // ends in two bytes above 127, which would index below a table if taken as negative chars.
  const char noise[] = " \n\r\t-_*.\x80\xff";
  std::vector<std::string> texts;
  for (const std::string& s : sampleInputs()) {
    std::string text = ZVT::Crypto::base64Encode(s.data(), s.size());
    std::string noisy;
    for (char c : text) {
      // Noise goes in front of about a third of the characters, padding signs included, but never
      // after the last one. The -1 leaves out the literal's terminating zero.
      if (rng() % 3 == 0) noisy += noise[rng() % (sizeof noise - 1)];
      noisy += c;
    }
    texts.push_back(noisy);
  }
  const std::string path = tempPath("lenient_inputs");
  {
    std::ofstream file(path);
    for (const std::string& t : texts) file << ZVT::Crypto::toHex(t.data(), t.size(), true) << "\n";
  }
  // The noisy texts contain line feeds themselves, hence the hex in both directions. Empty results
  // still print a blank line, which keeps the line numbers in step with the inputs.
  const std::string lines = runCommand(
      "python3 -c \"import base64,sys\nfor l in open(sys.argv[1]):\n"
      "    print(base64.b64decode(bytes.fromhex(l.strip()), validate=False).hex())\" " +
      path);
  std::remove(path.c_str());
  const std::vector<std::string> expected = splitLines(lines);
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::vector<uint8_t> got = ZVT::Crypto::base64Decode(texts[i].data(), texts[i].size());
    EXPECT_EQ(ZVT::Crypto::toHex(got.data(), got.size(), true), expected[i]) << i;
  }
}

// One decoder run: the input, the exact bytes it must deliver, the exact state bits, and the stop
// position as an offset from the start of the text.
struct DecodeCase {
  std::string text;
  std::string bytes;
  int state;
  size_t stop;  // where decoding stopped
};

TEST(HexBase64, DecoderStopsAndStateBits) {
  // A complete group or closing padding ends without bits, and text behind padding is left unread:
  // "QQ==QUJD" stops at 4. Endings inside a group differ by how far it got: "QQ" sets both bits,
  // while "QUJ" and "QQ=" set only eof, and of these only "QQ=" delivers its byte. Skipped
  // characters after the last group, as in "QUJD\n", also lead to both bits. A misplaced '=' sets
  // fail alone and the stop stays on it, at 4 for "QUJD=".
  const DecodeCase cases[] = {
      {"", "", 0, 0},
      {"QUJD", "ABC", 0, 4},
      {"QU JD", "ABC", 0, 5},
      {"QQ==", "A", 0, 4},
      {"QQ=", "A", kEof, 3},
      {"QQ", "", kEof | kFail, 2},
      {"QUJ", "", kEof, 3},
      {"QUI=", "AB", 0, 4},
      {"QUJD\n", "ABC", kEof | kFail, 5},
      {"=QUJD", "", kFail, 0},
      {"QQ==QUJD", "A", 0, 4},
      {"QUI=QUJD", "AB", 0, 4},
      {"QQ=x", "A", 0, 3},
      {"Q=", "", kFail, 1},
      {"QUJDQ", "ABC", kEof | kFail, 5},
      {"QUJD  \n", "ABC", kEof | kFail, 7},
      {"Q U\nJ\tD QQ", "ABC", kEof | kFail, 10},
      {"QUJD=", "ABC", kFail, 4},
      {"-_", "", kEof | kFail, 2},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::ostringstream out;
    State state = std::ios_base::goodbit;
    const char* stop =
        ZVT::base64DecodeToStream(c.text.data(), c.text.data() + c.text.size(), out.rdbuf(), state);
    EXPECT_EQ(out.str(), c.bytes);
    EXPECT_EQ(static_cast<int>(state), c.state);
    EXPECT_EQ(static_cast<size_t>(stop - c.text.data()), c.stop);
    // The same without a buffer: only the scan.
    State bare = std::ios_base::goodbit;
    EXPECT_EQ(
        ZVT::base64DecodeToStream(c.text.data(), c.text.data() + c.text.size(), nullptr, bare),
        stop);
    EXPECT_EQ(static_cast<int>(bare), c.state);
    // The vector form reports no state: it returns the bytes decoded up to the stop, even where
    // the stream form sets fail.
    EXPECT_EQ(bytesOf(ZVT::Crypto::base64Decode(c.text.data(), c.text.size())), c.bytes);
  }
}

// Takes `limit` characters, then refuses every further one.
class LimitedBuffer final : public std::streambuf {
 public:
  explicit LimitedBuffer(size_t limit) : limit_(limit) {}
  std::string text;
  // Counts characters offered after the limit, which shows whether a writer keeps trying once it
  // has been refused.
  int refusals = 0;

 protected:
  // No put area is ever set up, so each character written to the buffer arrives here one at a
  // time.
  int_type overflow(int_type c) override {
    // A call with eof carries no character; not_eof reports success without storing anything.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (text.size() >= limit_) {
      ++refusals;
      return traits_type::eof();
    }
    text.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  size_t limit_;
};

TEST(HexBase64, AFullBufferStopsOutputButNotTheScan) {
  std::string data(9999, '\0');  // no padding, so text may follow
  // 7 is odd, so the low byte runs through all 256 values before it repeats.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string full = ZVT::Crypto::base64Encode(data.data(), data.size());
  const auto* begin = reinterpret_cast<const uint8_t*>(data.data());
  // 9999 bytes encode to 13332 characters, so each limit cuts the encoder short. The last one
  // exceeds 9999, so there the decoder delivers everything.
  for (size_t limit : {0u, 5u, 4095u, 4097u, 13000u}) {
    SCOPED_TRACE(limit);
    LimitedBuffer buffer(limit);
    // The encoder returns the end of its input even when the buffer took only part of the output,
    // so the return value does not reveal a refusal.
    EXPECT_EQ(ZVT::base64EncodeToStream(begin, begin + data.size(), &buffer), begin + data.size());
    EXPECT_EQ(buffer.text, full.substr(0, limit));
    EXPECT_EQ(buffer.refusals, 1);  // nothing is offered after the refusal

    LimitedBuffer bytes(limit);
    State state = std::ios_base::goodbit;
    const std::string text = full + "QQ";  // ends inside a group
    EXPECT_EQ(ZVT::base64DecodeToStream(text.data(), text.data() + text.size(), &bytes, state),
              text.data() + text.size());
    EXPECT_EQ(bytes.text, data.substr(0, limit));
    // The unfinished "QQ" is still reached and judged after the buffer has filled, which proves
    // that the scan went on.
    EXPECT_EQ(static_cast<int>(state), kEof | kFail);
  }
  EXPECT_EQ(ZVT::base64EncodeToStream(begin, begin + 3, nullptr), begin + 3);
}

// Whole groups written straight into a caller's room: the same characters
// as the stream encoder, read from an input of exactly the groups' bytes
// (the sanitizer sees a read past it) into a room of exactly their
// characters.
TEST(HexBase64, GroupsIntoOwnRoomMatchTheStreamEncoder) {
  for (size_t groups = 0; groups <= 9; ++groups) {
    SCOPED_TRACE(groups);
    std::vector<uint8_t> bytes(3 * groups);
    // The factor and offset spread the values: 200, 35, 126 and so on after truncation to a byte.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 91 + 200);
    std::vector<char> room(4 * groups);
    // The return value is one past the last character written: 3 groups read 9 bytes and advance
    // 12 characters. With 0 groups it must equal the start.
    char* const end = ZVT::base64EncodeGroups(bytes.data(), groups, room.data());
    EXPECT_EQ(end, room.data() + room.size());
    std::string expected;
    ZVT::base64EncodeToString(bytes.data(), bytes.size(), expected);
    EXPECT_EQ(std::string(room.begin(), room.end()), expected);
  }
}

TEST(HexBase64, HexForms) {
  const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(ZVT::Crypto::toHex(bytes, size_t{3}, true), "00abff");
  EXPECT_EQ(ZVT::Crypto::toHex(bytes, size_t{3}, false), "00ABFF");
  EXPECT_EQ(ZVT::Crypto::toHex(bytes, size_t{0}, true), "");
  char out[8];
  // The '#' fill exposes writes past the digits: 3 bytes make 6 characters, and the last two
  // places must survive, so no terminating zero is written.
  std::memset(out, '#', sizeof out);
  ZVT::Crypto::toHex(bytes, 3, out, 1);
  EXPECT_EQ(std::string(out, 8), "00abff##");
  ZVT::Crypto::toHex(bytes, 3, out, 0);
  EXPECT_EQ(std::string(out, 8), "00ABFF##");
  std::memset(out, '#', sizeof out);
  ZVT::Crypto::toHex(bytes, 0, out, 1);
  // Zero and negative counts write nothing; one check covers both calls.
  ZVT::Crypto::toHex(bytes, -4, out, 1);
  EXPECT_EQ(std::string(out, 8), "########");
}

TEST(HexBase64, EmptyAndNullInputs) {
  // A null pointer gives an empty result whatever length comes with it.
  EXPECT_EQ(ZVT::Crypto::base64Encode(nullptr, 10), "");
  EXPECT_EQ(ZVT::Crypto::base64Encode("abc", 0), "");
  EXPECT_EQ(ZVT::Crypto::base64UrlEncode(nullptr, 3), "");
  EXPECT_TRUE(ZVT::Crypto::base64Decode(nullptr, 4).empty());
}

TEST(HexBase64, Rot13) {
  EXPECT_EQ(ZVT::Crypto::rot13("Hello, World!", 13), "Uryyb, Jbeyq!");
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string once = ZVT::Crypto::rot13(all.data(), all.size());
  // Two shifts of 13 make a full turn of 26, so applying it twice restores every byte.
  EXPECT_EQ(ZVT::Crypto::rot13(once.data(), once.size()), all);
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) {
      EXPECT_EQ(once[c], all[c]) << c;
    }
  }
  // Each byte in this string sits at the index equal to its value, so a letter serves as its own
  // offset.
  EXPECT_EQ(once.substr('A', 26), "NOPQRSTUVWXYZABCDEFGHIJKLM");
  EXPECT_EQ(once.substr('a', 26), "nopqrstuvwxyzabcdefghijklm");
}

TEST(HexBase64, FillBytePairsMatchesPython) {
  // The masks reproduce 32-bit wraparound, and b is updated from the new a. The first pair is 78
  // f0; then a becomes 9acf1346 and b 57ae0346, so the second pair is 46 46.
  const std::string expected = runCommand(
      "python3 -c \"\na, b, out = 0x12345678, 0x9abcdef0, []\nfor _ in range(20):\n"
      "    out += [a & 255, b & 255]\n    a = ((a >> 8) + b) & 0xffffffff\n"
      "    b = ((b << 8) + a) & 0xffffffff\nprint(bytes(out).hex())\"");
  uint8_t out[40];
  ZVT::Crypto::fillBytePairs(out, 0x12345678u, 0x9abcdef0u, 20);
  // print ends its line with a newline, which the hex text lacks.
  EXPECT_EQ(ZVT::Crypto::toHex(out, sizeof out, true) + "\n", expected);
}

}  // namespace
