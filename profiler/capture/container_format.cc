#include "profiler/capture/container_format.h"

#include <cstring>

#include "profiler/capture/stream_processor.h"

namespace QDMX {

const uint8_t kFooterSignature[16] = {0x71, 0x8C, 0x50, 0x7D, 0x3A, 0xBD, 0x43, 0x6A,
                                      0xA3, 0x1C, 0xB7, 0xA5, 0x2B, 0xB5, 0xE4, 0x24};

Form DetectForm(const void*, uint64_t) { return Form::kNone; }
bool IsHeaderValid(const ChunkHeader&) { return false; }
void WriteFormMagic(Form, uint8_t magic[8]) { std::memset(magic, 0, 8); }
ChunkHeader MakeFileHeader(Form) { return ChunkHeader{}; }
uint32_t HeaderLength(Form, bool) { return 0; }
uint32_t FooterLength(Form) { return 0; }
uint8_t FillByte(Form) { return 0; }
bool PaddedSize(uint64_t, Form, uint32_t*) { return false; }
bool NextHeaderPosition(uint64_t, uint64_t, bool, Form, uint64_t*) { return false; }
void WriteTextHeader(const ChunkHeader&, Form, bool, char*) {}
bool ReadTextHeader(const char*, uint64_t, Form, bool, ChunkHeader*) { return false; }
void WriteFooter(uint32_t, uint32_t, Form, uint8_t*) {}
bool ReadFooter(const uint8_t*, uint64_t, Form, ContainerFooter*) { return false; }
bool ReadHeaderAt(const uint8_t*, uint64_t, uint64_t, Form, bool, ChunkHeader*) { return false; }
bool ReadFooterEndingAt(const uint8_t*, uint64_t, uint64_t, Form, ContainerFooter*) {
  return false;
}
bool ReadFooterAt(const uint8_t*, uint64_t, uint64_t, Form, ContainerFooter*) { return false; }
bool IsFooterConsistent(const ContainerFooter&, Form) { return false; }
ChunkHeader MakeBinaryPreambleHeader(uint32_t, uint32_t) { return ChunkHeader{}; }
bool WriteFill(IStreamProcessor*, Form, uint64_t) { return false; }

}  // namespace QDMX
