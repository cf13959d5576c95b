/*
 * Converts chunk headers and footers between their in-memory structs and the binary and text
 * layouts, and does the size arithmetic that leads from one chunk to the next. A reader starts
 * with DetectForm, and the Form it returns selects the lengths, fill and layout in the calls that
 * follow. Nothing is kept between calls, so the caller carries the form, the position and whether
 * a header is the first. The readers check bounds and layout; whether the numbers make sense is a
 * separate question for IsHeaderValid and IsFooterConsistent.
 */
#include "profiler/capture/container_format.h"

#include <algorithm>
#include <cstring>

#include "profiler/capture/container_library.h"
#include "profiler/capture/stream_processor.h"

namespace QDMX {

// Must spell the same bytes as kFooterSignatureText: ReadFooter matches a text footer against that
// string and then stores these bytes in the struct.
const uint8_t kFooterSignature[16] = {0x71, 0x8C, 0x50, 0x7D, 0x3A, 0xBD, 0x43, 0x6A,
                                      0xA3, 0x1C, 0xB7, 0xA5, 0x2B, 0xB5, 0xE4, 0x24};

namespace {

constexpr char kFormatCommentMagic[8] = {'<', '!', '-', '-', 'A', '0', 'B', 'F'};
// The magic takes 8 characters as plain text where hexadecimal would take 16. These zeros fill the
// gap, so bytes 8 to 31 start at character 16 in both 64-character layouts.
constexpr char kFormatEightZeros[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
// Bytes 8 to 31 of a header: what a file-header-class text header holds in
// hexadecimal.
constexpr size_t kFormatTailOffset = 8;
constexpr size_t kFormatTailBytes = 24;
constexpr size_t kFormatSignatureTextLength = sizeof(kFooterSignatureText) - 1;
static_assert(kFormatSignatureTextLength == 32);

uint32_t formatLoadWord(const uint8_t* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Whether `length` bytes at `position` lie inside `size`, in 64 bits
// without overflow.
bool formatRangeInside(uint64_t size, uint64_t position, uint64_t length) {
  // The first test keeps the subtraction from wrapping. With size 100, position 90 and length 20,
  // only 10 bytes remain, so the result is false.
  return position <= size && size - position >= length;
}

}  // namespace

Form DetectForm(const void* data, uint64_t size) {
  if (data == nullptr || size < 8) return Form::kNone;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint32_t word0 = formatLoadWord(bytes);
  const uint32_t word1 = formatLoadWord(bytes + 4);
  // Tested before the second word, so "A0BFA0BF" is bare text and not binary.
  if (word0 == kFormWord) return Form::kBareText;
  if (word1 != kFormWord) return Form::kNone;
  return word0 == kCommentWord ? Form::kHtmlComment : Form::kBinary;
}

bool IsHeaderValid(const ChunkHeader& header) {
  if (header.encoding > kLastEncoding) return false;
  if (header.decodedSize > kMaxDecodedSize) return false;
  // The streamed marker lies above kMaxDecodedSize, so it can't be mistaken for a real raw length.
  if (header.encoding == Raw && header.storedSize != kStreamedSize &&
      header.storedSize != header.decodedSize) {
    return false;
  }
  return true;
}

void WriteFormMagic(Form form, uint8_t magic[8]) {
  if (IsTextForm(form)) {
    std::memcpy(magic, kFormatCommentMagic, 8);
    return;
  }
  std::memset(magic, 0, 4);
  std::memcpy(magic + 4, &kFormWord, 4);
}

ChunkHeader MakeFileHeader(Form form) {
  ChunkHeader header{};
  WriteFormMagic(form, header.magic);
  const ContainerDefaults defaults = GetContainerDefaults();
  header.kindData = ProducerWord(defaults.producerId, defaults.majorVersion);
  header.kind = FileHeader;
  header.flags = defaults.minorVersion;
  return header;
}

// Zero stands for "no such form"; ReadHeaderAt relies on it to refuse kNone.
uint32_t HeaderLength(Form form, bool first) {
  switch (form) {
    case Form::kBinary:
      return kBinaryHeaderSize;
    case Form::kHtmlComment:
      return kTextHeaderSize;
    case Form::kBareText:
      return first ? kBareFirstHeaderSize : kTextHeaderSize;
    case Form::kNone:
      break;
  }
  return 0;
}

uint32_t FooterLength(Form form) {
  switch (form) {
    case Form::kBinary:
      return kBinaryFooterSize;
    case Form::kHtmlComment:
    case Form::kBareText:
      return kTextFooterSize;
    case Form::kNone:
      break;
  }
  return 0;
}

uint8_t FillByte(Form form) { return IsTextForm(form) ? '.' : 0; }

bool PaddedSize(uint64_t storedSize, Form form, uint32_t* paddedSize) {
  const uint64_t footer = FooterLength(form);
  // Testing storedSize alone first keeps the sum from wrapping. The limit is itself a multiple of
  // 512, so rounding up can't pass it and the result fits 32 bits. In the binary form 1000 stored
  // bytes give 1024, while 1001 give 1536; in a text form 1000 already give 1536.
  if (footer == 0 || storedSize > kMaxPaddedTotal || storedSize + footer > kMaxPaddedTotal) {
    return false;
  }
  const uint64_t total = storedSize + footer;
  *paddedSize = static_cast<uint32_t>((total + kStreamedAlignment - 1) / kStreamedAlignment *
                                      kStreamedAlignment);
  return true;
}

// The padded size already includes the footer, so a streamed step adds nothing for it. From
// payload start 32, 1000 streamed binary bytes lead to 1056; 13 compact bytes take 3 of fill and
// lead to 48. `next` is written only on success.
bool NextHeaderPosition(uint64_t payloadStart, uint64_t storedSize, bool streamed, Form form,
                        uint64_t* next) {
  uint64_t length;
  if (streamed) {
    uint32_t padded;
    if (!PaddedSize(storedSize, form, &padded)) return false;
    length = padded;
  } else {
    if (storedSize > UINT32_MAX) return false;
    length = storedSize + CompactFillLength(storedSize);
  }
  if (payloadStart > UINT64_MAX - length) return false;
  *next = payloadStart + length;
  return true;
}

void WriteTextHeader(const ChunkHeader& header, Form form, bool first, char* out) {
  char full[kTextHeaderSize];
  const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
  if (IsFileHeaderClass(header.kind) || first) {
    std::memcpy(full, header.magic, 8);
    std::memcpy(full + 8, kFormatEightZeros, 8);
    HexEncodeUpper(bytes + kFormatTailOffset, kFormatTailBytes, full + 16);
  } else {
    HexEncodeUpper(bytes, sizeof header, full);
  }
  // The bare form's first header is the HTML form's without its "<!--".
  if (form == Form::kBareText && first) {
    // Dropping 4 characters moves the hexadecimal part from character 16 to 12, which is where
    // ReadTextHeader looks for it.
    std::memcpy(out, full + 4, kBareFirstHeaderSize);
  } else {
    std::memcpy(out, full, kTextHeaderSize);
  }
}

bool ReadTextHeader(const char* text, uint64_t available, Form form, bool first,
                    ChunkHeader* header) {
  if (text == nullptr || !IsTextForm(form)) return false;
  auto* bytes = reinterpret_cast<uint8_t*>(header);
  if (first && form == Form::kHtmlComment) {
    if (available < kTextHeaderSize) return false;
    std::memcpy(header->magic, text, 8);
    return HexDecode(text + 16, 2 * kFormatTailBytes, bytes + kFormatTailOffset);
  }
  if (first && form == Form::kBareText) {
    if (available < kBareFirstHeaderSize) return false;
    // The text lacks the first 4 magic bytes, so the full magic is supplied here and both text
    // forms yield the same struct.
    std::memcpy(header->magic, kFormatCommentMagic, 8);
    return HexDecode(text + 12, 2 * kFormatTailBytes, bytes + kFormatTailOffset);
  }
  if (available < kTextHeaderSize) return false;
  return HexDecode(text, kTextHeaderSize, bytes);
}

void WriteFooter(uint32_t storedSize, uint32_t paddedSize, Form form, uint8_t* out) {
  ContainerFooter footer{storedSize, paddedSize, {}};
  std::memcpy(footer.signature, kFooterSignature, sizeof footer.signature);
  if (!IsTextForm(form)) {
    std::memcpy(out, &footer, sizeof footer);
    return;
  }
  // The two sizes are the struct's first 8 bytes, encoded in memory order: 1000 and 1536 become
  // "E803000000060000".
  HexEncodeUpper(&footer, 8, reinterpret_cast<char*>(out));
  std::memcpy(out + 16, kFooterSignatureText, kFormatSignatureTextLength);
}

// A binary footer is copied out before its signature is compared, so `footer` may be overwritten
// even when the result is false. The two sizes are not compared with each other here.
bool ReadFooter(const uint8_t* data, uint64_t available, Form form, ContainerFooter* footer) {
  const uint32_t length = FooterLength(form);
  if (data == nullptr || length == 0 || available < length) return false;
  if (!IsTextForm(form)) {
    std::memcpy(footer, data, sizeof *footer);
    return std::memcmp(footer->signature, kFooterSignature, sizeof footer->signature) == 0;
  }
  if (std::memcmp(data + 16, kFooterSignatureText, kFormatSignatureTextLength) != 0) return false;
  if (!HexDecode(reinterpret_cast<const char*>(data), 16, reinterpret_cast<uint8_t*>(footer))) {
    return false;
  }
  std::memcpy(footer->signature, kFooterSignature, sizeof footer->signature);
  return true;
}

bool ReadHeaderAt(const uint8_t* data, uint64_t size, uint64_t position, Form form, bool first,
                  ChunkHeader* header) {
  const uint32_t length = HeaderLength(form, first);
  if (data == nullptr || length == 0 || !formatRangeInside(size, position, length)) return false;
  if (!IsTextForm(form)) {
    std::memcpy(header, data + position, sizeof *header);
    return true;
  }
  return ReadTextHeader(reinterpret_cast<const char*>(data + position), size - position, form,
                        first, header);
}

bool ReadFooterAt(const uint8_t* data, uint64_t size, uint64_t position, Form form,
                  ContainerFooter* footer) {
  const uint32_t length = FooterLength(form);
  if (data == nullptr || length == 0 || !formatRangeInside(size, position, length)) return false;
  return ReadFooter(data + position, size - position, form, footer);
}

bool ReadFooterEndingAt(const uint8_t* data, uint64_t size, uint64_t end, Form form,
                        ContainerFooter* footer) {
  const uint32_t length = FooterLength(form);
  // `end` is compared with the footer length before the subtraction below, which would otherwise
  // wrap for an `end` near zero.
  if (length == 0 || end < length || end > size) return false;
  return ReadFooterAt(data, size, end - length, form, footer);
}

bool IsFooterConsistent(const ContainerFooter& footer, Form form) {
  uint32_t padded;
  return PaddedSize(footer.storedSize, form, &padded) && padded == footer.paddedSize;
}

// Raw encoding with two equal sizes meets IsHeaderValid as long as textLength is at most
// kMaxDecodedSize.
ChunkHeader MakeBinaryPreambleHeader(uint32_t textLength, uint32_t chunkId) {
  ChunkHeader header{};
  header.kind = Preamble;
  header.encoding = Raw;
  header.chunkId = chunkId;
  header.decodedSize = textLength;
  header.storedSize = textLength;
  return header;
}

// A count of zero succeeds even without a stream. Otherwise one filled buffer is reused: 1200
// bytes go out as 512, 512 and 176. When Process fails, the pieces before it have already been
// passed on.
bool WriteFill(IStreamProcessor* out, Form form, uint64_t count) {
  if (count == 0) return true;
  if (out == nullptr) return false;
  uint8_t piece[kFillPiece];
  std::memset(piece, FillByte(form), sizeof piece);
  while (count > 0) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(count, kFillPiece));
    if (!out->Process(piece, length)) return false;
    count -= length;
  }
  return true;
}

}  // namespace QDMX
