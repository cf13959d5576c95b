/*
 * Pins the container's byte layout by checking the format functions against literal bytes and
 * hand-computed sizes, for the binary form and the two text forms. Sample headers go out through
 * the text writer and come back through the reader, and one test assembles a whole export from the
 * size rules and then reads it from its end. Most cases sit in tables whose rows carry the input
 * and the expected outcome. Tests that build a file header run LibKZ::Initialize first, because
 * the producer word and versions come from process-wide defaults that are zero until then.
 */
#include "profiler/capture/container_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "profiler/capture/container_library.h"
#include "profiler/capture/stream_processor.h"

namespace QDMX {
namespace {

// Gives two upper-case digits per byte in memory order, so integers show up little-endian: 13 in a
// uint32_t reads "0D000000". The text is sized before the encoder fills it in place.
std::string formatHexOf(const void* data, size_t length) {
  std::string text(2 * length, '\0');
  HexEncodeUpper(data, length, text.data());
  return text;
}

// Within each of the wider fields set here no two bytes are equal, apart from the sizes, so a
// swapped byte order or a field written in the wrong place changes the text. The magic's
// hexadecimal has digits and no letters, and the stored size is the streamed marker, which prints
// as FFFFFFFF.
ChunkHeader formatSampleHeader(uint16_t kind) {
  ChunkHeader header{};
  std::memcpy(header.magic, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  header.kindData = 0x0102030405060708;
  header.kind = kind;
  header.flags = 0x5A;
  header.encoding = LZ4Base64;
  header.chunkId = 0xA1B2C3D4;
  header.decodedSize = 0x1000;
  header.storedSize = kStreamedSize;
  return header;
}

TEST(ContainerFormatTest, TheFirstEightBytesTellTheForm) {
  struct Case {
    std::string bytes;
    Form form;
  };
  // "<!--A0BF" also has A0BF at offset 4, just as the binary form does, so the HTML form has to be
  // told apart by its first four bytes. The explicit length 8 in the first row is needed because a
  // plain literal would end at its first zero byte.
  const Case cases[] = {
      {std::string("\0\0\0\0A0BF", 8), Form::kBinary},
      {"WXYZA0BF", Form::kBinary},  // the first four bytes need not be zero
      {"<!--A0BF", Form::kHtmlComment},
      {"A0BF....", Form::kBareText},
      {"A0BF<!--", Form::kBareText},
      {"<!--A0BE", Form::kNone},
      {"<!--a0bf", Form::kNone},
      {"<!-- A0B", Form::kNone},
      {"<!--A0B", Form::kNone},  // too short
      {"", Form::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(DetectForm(c.bytes.data(), c.bytes.size()), c.form);
  }
  // A null pointer is refused even though the length claims eight bytes, so the pointer has to be
  // tested before the comparison.
  EXPECT_EQ(DetectForm(nullptr, 8), Form::kNone);
}

TEST(ContainerFormatTest, AFileHeaderCarriesTheDefaultsAndTheFormBytes) {
  LibKZ::Initialize();
  const ChunkHeader binary = MakeFileHeader(Form::kBinary);
  // The producer word packs two defaults: the low 56 bits hold the id 0xC5A83F01030308, least
  // significant byte first, and the top byte holds major version 1. The minor version goes into
  // the flags byte that follows the two-byte kind.
  const uint8_t expected[32] = {0,    0,    0,    0,    'A',  '0',  'B',  'F',   // magic
                                0x08, 0x03, 0x03, 0x01, 0x3F, 0xA8, 0xC5, 0x01,  // producer word
                                0x01, 0x00, 0x01, 0x00,                          // kind 1, minor 1
                                0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&binary, expected, 32), 0) << formatHexOf(&binary, 32);
  const ChunkHeader text = MakeFileHeader(Form::kBareText);
  EXPECT_EQ(std::memcmp(text.magic, "<!--A0BF", 8), 0);
  // From offset 8 on, the text form's header equals the binary one, so the form changes the magic
  // and nothing else. The bare form's header in memory still holds the full "<!--A0BF", although
  // its text leaves out the first four characters.
  EXPECT_EQ(std::memcmp(&text.kindData, expected + 8, 24), 0);
}

TEST(ContainerFormatTest, TextHeadersAreWrittenByTheirGoldenCharacters) {
  ChunkHeader fileHeader = formatSampleHeader(FileHeader);
  std::memcpy(fileHeader.magic, "<!--A0BF", 8);
  // The 24 bytes after the magic give 48 characters, each field least significant byte first:
  // chunk id 0xA1B2C3D4 becomes D4C3B2A1 and decoded size 0x1000 becomes 00100000.
  const std::string tail =
      "0807060504030201"
      "0100"
      "5A"
      "03"
      "D4C3B2A1"
      "00100000"
      "FFFFFFFF";
  struct Case {
    ChunkHeader header;
    Form form;
    bool first;
    std::string text;
  };
  // Usually a header takes 64 characters: 16 for the magic and 48 for the rest. A raw magic takes
  // 8 characters, so eight zeros fill it up to 16. A bare first header drops "<!--" and comes to 4
  // + 8 + 48 = 60. ControlMessage (0x0401) keeps its magic raw like a file header, while Index
  // (0x0409) and 1026 (0x0402) have theirs written as hexadecimal.
  const Case cases[] = {
      {fileHeader, Form::kHtmlComment, true, "<!--A0BF00000000" + tail},
      {fileHeader, Form::kBareText, true, "A0BF00000000" + tail},
      // Not first: a file-header-class kind still starts with its raw magic.
      {fileHeader, Form::kHtmlComment, false, "<!--A0BF00000000" + tail},
      {fileHeader, Form::kBareText, false, "<!--A0BF00000000" + tail},
      {formatSampleHeader(ControlMessage), Form::kHtmlComment, false,
       std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8) + "00000000" +
           "08070605040302010104"
           "5A03D4C3B2A100100000FFFFFFFF"},
      {formatSampleHeader(Index), Form::kHtmlComment, false,
       "1122334455667788"
       "0807060504030201"
       "0904"
       "5A03D4C3B2A100100000FFFFFFFF"},
      {formatSampleHeader(1026), Form::kBareText, false,
       "1122334455667788"
       "0807060504030201"
       "0204"
       "5A03D4C3B2A100100000FFFFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const uint32_t length = HeaderLength(c.form, c.first);
    // Stops the test on a mismatch, since this length sizes the buffer that the writer fills next.
    ASSERT_EQ(length, c.text.size());
    // No expected text contains '?', so a character the writer skipped would show up in the
    // comparison.
    std::string written(length, '?');
    WriteTextHeader(c.header, c.form, c.first, written.data());
    EXPECT_EQ(written, c.text);
  }
}

TEST(ContainerFormatTest, TextHeadersReadBackAndRefuseWhatIsNoHeader) {
  const ChunkHeader header = formatSampleHeader(2080);
  // Holds exactly one header and no terminator, which is why later uses pass the length 64 along
  // with the pointer.
  char text[64];
  WriteTextHeader(header, Form::kHtmlComment, false, text);
  ChunkHeader read{};
  ASSERT_TRUE(ReadTextHeader(text, 64, Form::kHtmlComment, false, &read));
  EXPECT_EQ(std::memcmp(&read, &header, 32), 0);

  // Lower-case digits are read too.
  std::string lower(text, 64);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_TRUE(ReadTextHeader(lower.data(), 64, Form::kBareText, false, &read));
  EXPECT_EQ(std::memcmp(&read, &header, 32), 0);

  // The first header: its magic is taken as it stands (HTML form) or set
  // (bare form); the characters between the magic and the hexadecimal are
  // not looked at.
  ChunkHeader first = formatSampleHeader(FileHeader);
  std::memcpy(first.magic, "<!--A0BF", 8);
  char html[64];
  WriteTextHeader(first, Form::kHtmlComment, true, html);
  std::memcpy(html + 8, "junk!!!!", 8);
  ASSERT_TRUE(ReadTextHeader(html, 64, Form::kHtmlComment, true, &read));
  EXPECT_EQ(std::memcmp(&read, &first, 32), 0);
  // Skipping four characters turns the HTML text into a bare first header of 60 characters that
  // starts at A0BF. The comparison with the full "<!--A0BF" magic shows that the reader restores
  // the missing four.
  ASSERT_TRUE(ReadTextHeader(html + 4, 60, Form::kBareText, true, &read));
  EXPECT_EQ(std::memcmp(&read, &first, 32), 0);

  struct Bad {
    const char* why;
    std::string text;
    Form form;
    bool first;
  };
  std::string withG(text, 64);
  // Character 40 is the first digit of byte 20, where the chunk id begins, so a bad digit in the
  // middle is caught. Position 63 below is the very last digit of the stored size.
  withG[40] = 'G';
  std::string withSpace(text, 64);
  withSpace[63] = ' ';
  std::string firstWithG(html, 64);
  // In a first header the hexadecimal starts at 16, after 8 characters of magic and 8 that are not
  // looked at. A bad digit placed any earlier would be accepted.
  firstWithG[16] = 'g';
  const Bad bad[] = {
      {"a letter past F", withG, Form::kHtmlComment, false},
      {"a space", withSpace, Form::kBareText, false},
      {"in the first header", firstWithG, Form::kHtmlComment, true},
      {"one character short", std::string(text, 63), Form::kHtmlComment, false},
      {"the bare first header short", std::string(html + 4, 59), Form::kBareText, true},
      {"a binary form", std::string(text, 64), Form::kBinary, false},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.why);
    EXPECT_FALSE(ReadTextHeader(b.text.data(), b.text.size(), b.form, b.first, &read));
  }
}

TEST(ContainerFormatTest, FootersHaveGoldenBytesAndAnExactSignature) {
  uint8_t binary[24];
  // The two sizes come first, little-endian, followed by a 16-byte signature: 13 gives 0D000000
  // and 512 gives 00020000. The text form below spells the same 24 bytes in 48 characters.
  WriteFooter(13, 512, Form::kBinary, binary);
  EXPECT_EQ(formatHexOf(binary, 24), "0D00000000020000718C507D3ABD436AA31CB7A52BB5E424");
  uint8_t text[48];
  WriteFooter(0x12345, 0x12400, Form::kHtmlComment, text);
  const std::string textFooter(reinterpret_cast<char*>(text), 48);
  EXPECT_EQ(textFooter, "4523010000240100718C507D3ABD436AA31CB7A52BB5E424");

  ContainerFooter footer{};
  ASSERT_TRUE(ReadFooter(binary, 24, Form::kBinary, &footer));
  EXPECT_EQ(footer.storedSize, 13u);
  EXPECT_EQ(footer.paddedSize, 512u);

  struct Case {
    const char* why;
    std::string text;
    bool valid;
  };
  // The sizes are decoded as hexadecimal in either case, but the signature has to match character
  // for character, so lower case is refused there.
  const Case cases[] = {
      {"as written", textFooter, true},
      {"sizes in lower case", "4523010000240100718C507D3ABD436AA31CB7A52BB5E424", true},
      {"sizes in lower-case letters", "abcdef0000240100718C507D3ABD436AA31CB7A52BB5E424", true},
      {"a lower-case signature", "4523010000240100718c507d3abd436aa31cb7a52bb5e424", false},
      {"one signature character off", "4523010000240100718C507D3ABD436AA31CB7A52BB5E425", false},
      {"a size that is no hexadecimal", "45230100002401X0718C507D3ABD436AA31CB7A52BB5E424", false},
      {"one character short", "4523010000240100718C507D3ABD436AA31CB7A52BB5E42", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The text was written for the HTML form and is read here as the bare form: the two share one
    // footer layout.
    EXPECT_EQ(ReadFooter(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(),
                         Form::kBareText, &footer),
              c.valid);
  }
  // Flipping the lowest bit of the last signature byte, 0x24 to 0x25, is enough for the binary
  // reader to refuse the footer.
  binary[23] ^= 1;
  EXPECT_FALSE(ReadFooter(binary, 24, Form::kBinary, &footer));
}

TEST(ContainerFormatTest, LayoutSizesFollowTheFillAndPaddingRules) {
  struct Compact {
    uint64_t stored;
    uint32_t fill;
  };
  // Compact payloads are filled up to a multiple of 8: 13 needs 3 to reach 16, and 16 needs none.
  // The largest 32-bit size needs 1, which takes the sum just past 32 bits.
  for (const Compact& c :
       {Compact{0, 0}, Compact{1, 7}, Compact{13, 3}, Compact{16, 0}, Compact{0xFFFFFFFF, 1}}) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(CompactFillLength(c.stored), c.fill);
  }

  struct Streamed {
    uint64_t stored;
    Form form;
    bool ok;
    uint32_t padded;
    uint32_t fill;
  };
  // The padded size is payload plus footer (24 bytes, or 48 in text) rounded up to 512. A binary
  // payload of 489 makes 513, so it pads to 1024 and leaves 1024 - 489 - 24 = 511 of fill.
  // 0xFFFFFE00 is the largest multiple of 512 that fits in 32 bits, so one byte more is refused.
  // Adding 24 to UINT64_MAX - 10 would wrap round to 13, which must not pass as a small payload.
  const Streamed streamed[] = {
      {0, Form::kBinary, true, 512, 488},
      {488, Form::kBinary, true, 512, 0},
      {489, Form::kBinary, true, 1024, 511},
      {0, Form::kHtmlComment, true, 512, 464},
      {464, Form::kBareText, true, 512, 0},
      {465, Form::kBareText, true, 1024, 511},
      {0xFFFFFE00 - 24, Form::kBinary, true, 0xFFFFFE00, 0},
      {0xFFFFFE00 - 23, Form::kBinary, false, 0, 0},
      {0xFFFFFE00 - 48, Form::kHtmlComment, true, 0xFFFFFE00, 0},
      {0xFFFFFE00 - 47, Form::kHtmlComment, false, 0, 0},
      {0xFFFFFFFF, Form::kBinary, false, 0, 0},
      {uint64_t{1} << 32, Form::kBinary, false, 0, 0},
      {UINT64_MAX - 10, Form::kBinary, false, 0, 0},
  };
  for (const Streamed& c : streamed) {
    SCOPED_TRACE(c.stored);
    uint32_t padded = 0;
    ASSERT_EQ(PaddedSize(c.stored, c.form, &padded), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(padded, c.padded);
    EXPECT_EQ(StreamedFillLength(static_cast<uint32_t>(c.stored), padded, c.form), c.fill);
    const ContainerFooter footer{static_cast<uint32_t>(c.stored), padded, {}};
    EXPECT_TRUE(IsFooterConsistent(footer, c.form));
    // One block too many must be noticed. In the rows where padded is 0xFFFFFE00 the addition
    // wraps to 0, which is inconsistent as well.
    const ContainerFooter off{static_cast<uint32_t>(c.stored), padded + 512, {}};
    EXPECT_FALSE(IsFooterConsistent(off, c.form));
  }

  struct Next {
    uint64_t start;
    uint64_t stored;
    bool streamed;
    bool ok;
    uint64_t next;
  };
  // A compact chunk advances by payload plus fill: 32 + 13 + 3 = 48. A streamed one advances by
  // its padded size, footer included: 80 + 24 rounds up to 512, and 128 + 512 = 640. The failing
  // rows are two sums that would pass the end of 64 bits and a stored size that does not fit in
  // 32.
  const Next next[] = {
      {32, 13, false, true, 48},
      {60, 13, false, true, 76},  // the bare form: starts at multiples of 8 minus 4
      {128, 80, true, true, 640},
      {uint64_t{5} << 32, 0, true, true, (uint64_t{5} << 32) + 512},  // past 4 GiB
      {UINT64_MAX - 8, 13, false, false, 0},
      {UINT64_MAX - 100, 0, true, false, 0},
      {0, uint64_t{1} << 32, false, false, 0},
  };
  for (const Next& c : next) {
    SCOPED_TRACE(c.start);
    uint64_t position = 0;
    ASSERT_EQ(NextHeaderPosition(c.start, c.stored, c.streamed, Form::kBinary, &position), c.ok);
    if (c.ok) {
      EXPECT_EQ(position, c.next);
    }
  }
}

TEST(ContainerFormatTest, HeaderFieldRulesTellAValidHeader) {
  struct Case {
    uint8_t encoding;
    uint32_t decoded;
    uint32_t stored;
    bool valid;
  };
  const Case cases[] = {
      {Raw, 13, 13, true},
      {Raw, 13, 14, false},  // raw bytes are stored as they are
      {Raw, 13, kStreamedSize, true},
      {LZ4, 100, 40, true},
      {LZ4Base64, kMaxDecodedSize, 7, true},
      {LZ4Base64, kMaxDecodedSize + 1, 7, false},
      {4, 0, 0, false},
      {0xFF, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.encoding} << " " << c.decoded << " " << c.stored);
    // Magic, kind and chunk id stay zero, so the verdict rests on the encoding and the two sizes
    // alone.
    ChunkHeader header{};
    header.encoding = c.encoding;
    header.decodedSize = c.decoded;
    header.storedSize = c.stored;
    EXPECT_EQ(IsHeaderValid(header), c.valid);
  }
  // An index is a non-empty run of 40-byte entries, each a 32-byte header and an 8-byte offset, so
  // zero is refused as well as lengths that are not multiples of 40.
  for (uint64_t length : {0, 39, 41, 119}) EXPECT_FALSE(IsIndexLengthValid(length)) << length;
  for (uint64_t length : {40, 120, 40000}) EXPECT_TRUE(IsIndexLengthValid(length)) << length;
}

// The two-chunk binary export laid out by the rules alone: a 13-byte file
// header payload, a 16-byte chunk, and the index of both with its footer,
// 640 bytes in all, the index payload at 128 and the footer at 616.
TEST(ContainerFormatTest, TheTwoChunkBinaryExportIsLaidOutIn640Bytes) {
  LibKZ::Initialize();
  std::vector<uint8_t> file;
  const auto put = [&](const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    file.insert(file.end(), bytes, bytes + length);
  };
  std::vector<IndexEntry> entries;
  // Takes the header by value so that it can fill in both sizes, which are equal because the
  // payload is stored raw. The entry is recorded between header and payload, when the file's size
  // is exactly the payload's offset: 32 for the first chunk, 80 for the second. Recording it
  // earlier would index the header instead.
  const auto putChunk = [&](ChunkHeader header, const std::string& payload) {
    header.decodedSize = header.storedSize = static_cast<uint32_t>(payload.size());
    put(&header, sizeof header);
    entries.push_back({header, file.size()});
    put(payload.data(), payload.size());
    file.resize(file.size() + CompactFillLength(payload.size()), FillByte(Form::kBinary));
  };
  ChunkHeader first = MakeFileHeader(Form::kBinary);
  first.chunkId = 1;
  putChunk(first, "thirteen byte");
  ChunkHeader second{};
  second.kind = 2080;
  second.chunkId = 2;
  putChunk(second, "sixteen bytes!!!");

  ChunkHeader index{};
  index.kind = Index;
  index.chunkId = 3;
  const uint32_t stored = static_cast<uint32_t>(entries.size() * sizeof(IndexEntry));
  uint32_t padded = 0;
  ASSERT_TRUE(PaddedSize(stored, Form::kBinary, &padded));
  index.decodedSize = stored;
  // The header carries the streamed marker in place of a length; the real 80 bytes are stated in
  // the footer.
  index.storedSize = kStreamedSize;
  put(&index, sizeof index);
  const uint64_t indexPayload = file.size();
  put(entries.data(), stored);
  // The fill goes in before the footer so that payload, fill and footer add up to the padded size:
  // 80 + 408 + 24 = 512. That puts the footer at 128 + 80 + 408 = 616.
  file.resize(file.size() + StreamedFillLength(stored, padded, Form::kBinary), 0);
  const uint64_t footerAt = file.size();
  uint8_t footer[24];
  WriteFooter(stored, padded, Form::kBinary, footer);
  put(footer, sizeof footer);

  EXPECT_EQ(file.size(), 640u);
  EXPECT_EQ(indexPayload, 128u);
  EXPECT_EQ(footerAt, 616u);
  EXPECT_EQ(DetectForm(file.data(), file.size()), Form::kBinary);

  // Read back by the rules: the footer that ends the file, then the index.
  ContainerFooter read{};
  ASSERT_TRUE(ReadFooterEndingAt(file.data(), file.size(), file.size(), Form::kBinary, &read));
  EXPECT_TRUE(IsFooterConsistent(read, Form::kBinary));
  EXPECT_EQ(read.storedSize, 80u);
  // Stepping back from the end by the padded size lands on the index payload, 640 - 512 = 128,
  // without reading any chunk header on the way.
  EXPECT_EQ(file.size() - read.paddedSize, 128u);
  IndexEntry entry{};
  // Skips the first 40-byte entry to reach the second one. Its offset, 80, is the second header's
  // position 48 plus the header's 32 bytes.
  std::memcpy(&entry, file.data() + 128 + 40, sizeof entry);
  EXPECT_EQ(entry.payloadOffset, 80u);
  EXPECT_EQ(entry.header.chunkId, 2u);
  EXPECT_EQ(entry.header.storedSize, 16u);
  // The entry's offset sits in its last 8 bytes, little-endian.
  EXPECT_EQ(formatHexOf(file.data() + 128 + 40 + 32, 8), "5000000000000000");
  ChunkHeader header{};
  ASSERT_TRUE(ReadHeaderAt(file.data(), file.size(), 48, Form::kBinary, false, &header));
  EXPECT_EQ(header.chunkId, 2u);
  uint64_t nextAt = 0;
  ASSERT_TRUE(NextHeaderPosition(32, 13, false, Form::kBinary, &nextAt));
  EXPECT_EQ(nextAt, 48u);
}

TEST(ContainerFormatTest, ReadersNeverLookPastTheEnd) {
  // Exactly sized heap blocks: AddressSanitizer catches a read past them.
  const std::string textHeader(64, '0');
  auto text = std::make_unique<uint8_t[]>(64);
  std::memcpy(text.get(), textHeader.data(), 64);
  auto binary = std::make_unique<uint8_t[]>(32);
  std::memset(binary.get(), 0, 32);
  struct Case {
    const uint8_t* data;
    uint64_t size;
    uint64_t position;
    Form form;
    bool first;
    bool ok;
  };
  // A header fits only if position plus its length stays within the size, and the sum must not
  // wrap: UINT64_MAX - 16 plus 32 would come out as 15 and seem to fit. A bare first header needs
  // 60 characters, so it fits at 4 but not at 5. That row succeeds on text of plain zeros, so this
  // reader leaves checking the magic to others.
  const Case cases[] = {
      {binary.get(), 32, 0, Form::kBinary, false, true},
      {binary.get(), 32, 1, Form::kBinary, false, false},
      {binary.get(), 31, 0, Form::kBinary, false, false},
      {binary.get(), 32, 33, Form::kBinary, false, false},
      {binary.get(), 32, UINT64_MAX - 16, Form::kBinary, false, false},
      {text.get(), 64, 0, Form::kHtmlComment, false, true},
      {text.get(), 64, 4, Form::kBareText, true, true},
      {text.get(), 64, 5, Form::kBareText, true, false},
      {text.get(), 64, UINT64_MAX, Form::kHtmlComment, false, false},
      {text.get(), 64, 0, Form::kNone, false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index++);
    ChunkHeader header{};
    EXPECT_EQ(ReadHeaderAt(c.data, c.size, c.position, c.form, c.first, &header), c.ok);
  }
  ContainerFooter footer{};
  auto footerBytes = std::make_unique<uint8_t[]>(24);
  WriteFooter(0, 512, Form::kBinary, footerBytes.get());
  EXPECT_TRUE(ReadFooterEndingAt(footerBytes.get(), 24, 24, Form::kBinary, &footer));
  EXPECT_TRUE(ReadFooterAt(footerBytes.get(), 24, 0, Form::kBinary, &footer));
  // A 24-byte footer ending at 23 would have to start before the data, and one ending at 25 runs
  // past it. Both must fail without wrapping the start or reading outside the block.
  EXPECT_FALSE(ReadFooterEndingAt(footerBytes.get(), 24, 23, Form::kBinary, &footer));
  EXPECT_FALSE(ReadFooterEndingAt(footerBytes.get(), 24, 25, Form::kBinary, &footer));
  EXPECT_FALSE(ReadFooterAt(footerBytes.get(), 24, 1, Form::kBinary, &footer));
  EXPECT_FALSE(ReadFooterAt(footerBytes.get(), 24, UINT64_MAX - 8, Form::kBinary, &footer));
  // The same 24 bytes are too few for a text footer, which needs 48.
  EXPECT_FALSE(ReadFooterEndingAt(footerBytes.get(), 24, 24, Form::kHtmlComment, &footer));
}

// A last stage that keeps the size of each write and the bytes.
class FillRecorder : public IStreamProcessor {
 public:
  // Accepts whatever it is given and returns true, so a failure seen by the caller comes from
  // WriteFill itself.
  bool Process(const void* data, uint32_t length) override {
    pieces.push_back(length);
    bytes.append(static_cast<const char*>(data), length);
    return true;
  }
  std::vector<uint32_t> pieces;
  std::string bytes;
};

TEST(ContainerFormatTest, FillGoesOutInPiecesOfAtMost512BytesOfTheFormsCharacter) {
  FillRecorder text;
  // 1300 splits into two full pieces of 512 and a remainder of 276; text fill is '.', while binary
  // fill is zero bytes.
  ASSERT_TRUE(WriteFill(&text, Form::kHtmlComment, 1300));
  EXPECT_EQ(text.pieces, (std::vector<uint32_t>{512, 512, 276}));
  EXPECT_EQ(text.bytes, std::string(1300, '.'));
  FillRecorder binary;
  ASSERT_TRUE(WriteFill(&binary, Form::kBinary, 488));
  EXPECT_EQ(binary.bytes, std::string(488, '\0'));
  FillRecorder none;
  // With nothing to fill, the call succeeds without reaching the stage at all, so no empty write
  // is recorded.
  EXPECT_TRUE(WriteFill(&none, Form::kBareText, 0));
  EXPECT_TRUE(none.pieces.empty());
  EXPECT_FALSE(WriteFill(nullptr, Form::kBinary, 1));
  // The binary preamble header: kind 1031, raw, both sizes the text length.
  const ChunkHeader preamble = MakeBinaryPreambleHeader(5000, 77);
  EXPECT_EQ(formatHexOf(&preamble, 32),
            "0000000000000000"
            "0000000000000000"
            "0704"
            "00"
            "00"
            "4D000000"
            "88130000"
            "88130000");
  EXPECT_TRUE(IsHeaderValid(preamble));
}

}  // namespace
}  // namespace QDMX
