// The capture container's bytes: a sequence of chunks, each a 32-byte
// header and its payload, closed by an index chunk and a footer, in a binary
// form and two text forms that can sit inside an HTML comment. Every integer
// is little-endian; a position is a byte offset from the container's first
// byte (one character is one byte in the text forms).
//
// Everything here reads outside input: every reader takes the size of what
// it may look at and checks each position and length against it in 64 bits
// before touching a byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace QDMX::detail {
#if defined(__x86_64__)
inline constexpr bool kBuiltForX86_64 = true;
#else
inline constexpr bool kBuiltForX86_64 = false;
#endif
}  // namespace QDMX::detail

static_assert(QDMX::detail::kBuiltForX86_64 && std::endian::native == std::endian::little,
              "the container's structs are read and written in place: only x86-64 little-endian "
              "is built");

namespace QDMX {

class IStreamProcessor;

// The form of a container, told by its first 8 bytes (DetectForm).
enum class Form : uint8_t {
  kNone,         // not a container
  kBinary,       // any 4 bytes, then "A0BF" (the writer puts 4 zero bytes first)
  kHtmlComment,  // "<!--A0BF"
  kBareText,     // "A0BF": the HTML-comment form without its "<!--"
};

// The two words the form test reads, little-endian.
inline constexpr uint32_t kFormWord = 0x46423041;     // "A0BF"
inline constexpr uint32_t kCommentWord = 0x2D2D213C;  // "<!--"

// The form of the `size` bytes at `data` (kNone when fewer than 8).
Form DetectForm(const void* data, uint64_t size);
inline bool IsTextForm(Form form) { return form == Form::kHtmlComment || form == Form::kBareText; }

enum Encoding : uint8_t {
  Raw = 0,        // the decoded bytes unchanged
  Base64 = 1,     // standard Base64 text of the decoded bytes
  LZ4 = 2,        // one LZ4 frame of the decoded bytes
  LZ4Base64 = 3,  // standard Base64 text of one LZ4 frame
};
inline constexpr uint8_t kLastEncoding = LZ4Base64;

// Chunk kinds that the container itself gives a meaning.
enum ChunkKind : uint16_t {
  FileHeader = 1,         // first chunk; 2 to 1024 are written like it
  ControlMessage = 1025,  // a control channel's message header; the last kind
                          // of the file-header class, whose magic is the form bytes
  Preamble = 1031,        // free text after the container
  Index = 1033,           // the index chunk, last of all
  TrimmableData = 1050,   // a data chunk whose front can be dropped
};
inline bool IsFileHeaderClass(uint16_t kind) {
  return kind >= FileHeader && kind <= ControlMessage;
}

// `storedSize` of a streamed chunk's header: not known when it was written.
inline constexpr uint32_t kStreamedSize = 0xFFFFFFFF;
// The largest payload a chunk holds, decoded.
inline constexpr uint32_t kMaxDecodedSize = 0x80000000;
// The largest stored length plus footer a streamed chunk may have.
inline constexpr uint32_t kMaxPaddedTotal = 0xFFFFFE00;
inline constexpr uint32_t kStreamedAlignment = 512;
inline constexpr uint32_t kCompactAlignment = 8;
// Fill is written in pieces of at most this many bytes.
inline constexpr uint32_t kFillPiece = 512;

inline constexpr uint32_t kBinaryHeaderSize = 32;
inline constexpr uint32_t kTextHeaderSize = 64;
inline constexpr uint32_t kBareFirstHeaderSize = 60;
inline constexpr uint32_t kBinaryFooterSize = 24;
inline constexpr uint32_t kTextFooterSize = 48;
inline constexpr uint32_t kIndexEntrySize = 40;
// What closes the comment of a text form before its preamble text.
inline constexpr char kTextPreambleMark[] = "-->";

struct ChunkHeader {
  uint8_t magic[8];   // file-header class: the 8 form bytes; else the producer's or zero
  uint64_t kindData;  // kind 1: the producer word (ProducerWord); else by kind
  uint16_t kind;      // ChunkKind or a producer's kind
  uint8_t flags;      // kind 1: the minor format version
  uint8_t encoding;   // Encoding
  uint32_t chunkId;   // unique within a container
  uint32_t decodedSize;
  uint32_t storedSize;  // kStreamedSize when not known at writing
};
static_assert(sizeof(ChunkHeader) == 32);
static_assert(offsetof(ChunkHeader, kindData) == 8 && offsetof(ChunkHeader, kind) == 16 &&
              offsetof(ChunkHeader, flags) == 18 && offsetof(ChunkHeader, encoding) == 19 &&
              offsetof(ChunkHeader, chunkId) == 20 && offsetof(ChunkHeader, decodedSize) == 24 &&
              offsetof(ChunkHeader, storedSize) == 28);

// The 16 signature bytes of every footer, and their text form (compared
// exactly: upper case only).
extern const uint8_t kFooterSignature[16];
inline constexpr char kFooterSignatureText[] = "718C507D3ABD436AA31CB7A52BB5E424";

struct ContainerFooter {
  uint32_t storedSize;  // S, the real stored payload length
  uint32_t paddedSize;  // P, first payload byte to the footer's end, a multiple of 512
  uint8_t signature[16];
};
static_assert(sizeof(ContainerFooter) == 24);

// One record of the index chunk's payload.
struct IndexEntry {
  ChunkHeader header;      // as stored, but with the real storedSize
  uint64_t payloadOffset;  // first payload byte; 4 more than the real one in the bare form
};
static_assert(sizeof(IndexEntry) == 40);

// Whether a header's own fields are sound: encoding at most 3, decoded size
// at most 0x80000000, and for encoding 0 a known stored size equal to the
// decoded size.
bool IsHeaderValid(const ChunkHeader& header);
// Whether `length` bytes of index payload are a positive multiple of 40.
inline bool IsIndexLengthValid(uint64_t length) {
  return length != 0 && length % kIndexEntrySize == 0;
}

// Bytes 8 to 15 of a file header: the major version in bits 56 to 63, the
// producer id in bits 0 to 55.
inline constexpr uint64_t ProducerWord(uint64_t producerId, uint8_t majorVersion) {
  return (uint64_t{majorVersion} << 56) | (producerId & 0x00FFFFFFFFFFFFFF);
}
// The 8 form bytes of a file header: "<!--A0BF" for the text forms, 4 zero
// bytes then "A0BF" for the binary form.
void WriteFormMagic(Form form, uint8_t magic[8]);
// A kind-1 header stamped for `form` with the container defaults: magic,
// producer word and minor version; the other fields zero.
ChunkHeader MakeFileHeader(Form form);

// Lengths in `form`. `first` asks for the container's first header, which
// in the bare form is 60 characters.
uint32_t HeaderLength(Form form, bool first);
uint32_t FooterLength(Form form);
// The fill byte: zero in the binary form, "." in the text forms.
uint8_t FillByte(Form form);
// Where the first chunk's payload starts: 32, 64 or 60.
inline uint32_t FirstPayloadPosition(Form form) { return HeaderLength(form, true); }

// Fill after a compact payload of `storedSize` bytes: up to the next
// multiple of 8.
inline uint32_t CompactFillLength(uint64_t storedSize) {
  return static_cast<uint32_t>((kCompactAlignment - storedSize % kCompactAlignment) %
                               kCompactAlignment);
}
// The padded size P of a streamed payload of S stored bytes: S plus the
// footer length rounded up to a multiple of 512. False when S plus the
// footer passes 0xFFFFFE00 (the chunk cannot be written).
bool PaddedSize(uint64_t storedSize, Form form, uint32_t* paddedSize);
// Fill bytes between a streamed payload and its footer: P - F - S.
inline uint32_t StreamedFillLength(uint32_t storedSize, uint32_t paddedSize, Form form) {
  return paddedSize - FooterLength(form) - storedSize;
}
// Where the next header starts after a payload at `payloadStart` of
// `storedSize` stored bytes, compact (`streamed` false) or streamed. False
// when the padded size cannot be formed or the position passes 2^64.
bool NextHeaderPosition(uint64_t payloadStart, uint64_t storedSize, bool streamed, Form form,
                        uint64_t* next);

// Text headers: 64 characters (60 for the bare form's first one). Kinds 1
// to 1025 write their 8 magic bytes as they are, eight "0" and the upper-case
// hexadecimal of bytes 8 to 31; every other kind the hexadecimal of all 32.
// Writes `HeaderLength(form, first)` characters to `out`.
void WriteTextHeader(const ChunkHeader& header, Form form, bool first, char* out);
// Reads a text header from `available` characters at `text`: at the first
// position of the HTML-comment form the magic is its first 8 characters and
// bytes 8 to 31 come from characters 16 to 63; at the first position of the
// bare form the magic is "<!--A0BF" and bytes 8 to 31 come from characters
// 12 to 59; every other header is 64 hexadecimal characters. False when
// fewer characters are available or one that must be hexadecimal is not.
bool ReadTextHeader(const char* text, uint64_t available, Form form, bool first,
                    ChunkHeader* header);

// The footer of a streamed payload of S bytes padded to P: 24 bytes, or
// 48 characters in the text forms (16 hexadecimal characters of S and P,
// then the signature text). Writes `FooterLength(form)` bytes to `out`.
void WriteFooter(uint32_t storedSize, uint32_t paddedSize, Form form, uint8_t* out);
// Reads a footer from `available` bytes at `data`; false when fewer are
// there, a hexadecimal character is not one or the signature differs.
bool ReadFooter(const uint8_t* data, uint64_t available, Form form, ContainerFooter* footer);

// The header at `position` of the `size` bytes at `data`, in `form`
// (`first`: the container's first header). False when it does not lie
// wholly inside or cannot be read; `header` is then left undefined.
bool ReadHeaderAt(const uint8_t* data, uint64_t size, uint64_t position, Form form, bool first,
                  ChunkHeader* header);
// The footer whose last byte is at `end` - 1 (the footer that ends there).
bool ReadFooterEndingAt(const uint8_t* data, uint64_t size, uint64_t end, Form form,
                        ContainerFooter* footer);
// The footer starting at `position`.
bool ReadFooterAt(const uint8_t* data, uint64_t size, uint64_t position, Form form,
                  ContainerFooter* footer);
// Whether a footer's two sizes agree with each other: P is the padded size
// of S in `form`.
bool IsFooterConsistent(const ContainerFooter& footer, Form form);

// The binary form's preamble header: kind 1031, encoding 0, both sizes the
// text length, `chunkId`; the other bytes zero.
ChunkHeader MakeBinaryPreambleHeader(uint32_t textLength, uint32_t chunkId);

// Writes `count` fill bytes of `form` to `out` in pieces of at most 512.
bool WriteFill(IStreamProcessor* out, Form form, uint64_t count);

}  // namespace QDMX
