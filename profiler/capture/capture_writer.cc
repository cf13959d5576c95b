#include "profiler/capture/capture_writer.h"

namespace LibKZ {

const char kCaptureBanner[] = "[[ Open with LibKZ :: https://zorvat.example/libkz ]]";

uint16_t CounterStoreArrayWords(uint32_t n, uint32_t limit) {
  if (n == 0) n = 1;
  if (n > limit) n = limit;
  uint32_t half = (n + 1) / 2;
  if (half < 2) half = 2;
  return static_cast<uint16_t>(half * 3 + 4);
}

CaptureWriterBase::CaptureWriterBase() = default;
CaptureWriterBase::~CaptureWriterBase() = default;
void CaptureWriterBase::InitRecordTable(RecordTableEntry*, uint32_t, uint32_t) {}
void CaptureWriterBase::ResetRecordTable(RecordTableEntry*, uint32_t, uint32_t) {}
bool CaptureWriterBase::PutRecord(const Record24&) { return false; }
bool CaptureWriterBase::AddData(uint64_t, const void*, uint32_t, const void*, uint32_t) {
  return false;
}
void CaptureWriterBase::SetCurrentKey(const RecordKey&) {}
void CaptureWriterBase::AssignNextId(WriterSlot&) {}
bool CaptureWriterBase::RenewStore(WriterSlot&, bool, bool) { return false; }
void CaptureWriterBase::ClearSlot(WriterSlot&, bool) {}
void CaptureWriterBase::RebuildMap() {}

CaptureWriter::CaptureWriter(const CaptureWriterSettings&) {}
CaptureWriter::~CaptureWriter() = default;
void CaptureWriter::BeginCapture(uint32_t) {}
bool CaptureWriter::AddRingBufferData(const void*, uint32_t, uint64_t) { return false; }
bool CaptureWriter::EndFrame(bool more, bool) { return more; }
bool CaptureWriter::RenewChunkIds(bool more, bool, bool, bool renumber) { return more || renumber; }
bool CaptureWriter::RenewChunkIds(bool more) { return more; }
void CaptureWriter::RotateHalves() {}
void CaptureWriter::Invalidate(bool) {}
void CaptureWriter::SelectBlocks(uint32_t, uint32_t) {}
void CaptureWriter::MarkDirty() {}
void CaptureWriter::Publish() {}
uint32_t CaptureWriter::GetCurrentFirstBlock() const { return 1; }
uint32_t CaptureWriter::GetHeldFirstBlock() const { return 1; }
uint32_t CaptureWriter::GetCounterStoreSize() {
  return CounterStoreArrayWords(halfSize, kMaxHalfSize);
}
bool CaptureWriter::FrameInCurrentHalf(uint32_t) const { return true; }
const FrameTable* CaptureWriter::LookupFrame(uint32_t) { return nullptr; }

StreamCaptureWriter::StreamCaptureWriter(uint32_t) {}
StreamCaptureWriter::~StreamCaptureWriter() = default;
void StreamCaptureWriter::Begin(uint32_t, uint32_t) {}
void StreamCaptureWriter::NextSequence() {}

}  // namespace LibKZ
