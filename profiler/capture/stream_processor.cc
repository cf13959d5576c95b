#include "profiler/capture/stream_processor.h"

namespace QDMX {

IStreamProcessor::IStreamProcessor(IStreamProcessor* next) : next_(next) {
  if (next_ != nullptr) outputBase_ = next_->GetOutputSize();
}

IStreamProcessor::~IStreamProcessor() {
  if (ownsNext_) delete next_;
}

void IStreamProcessor::SetIgnoreChainedCalls(bool ignore) { ignoreChained_ = ignore; }

void IStreamProcessor::SetOwnsNext(bool owns) { ownsNext_ = owns; }

void IStreamProcessor::Begin(bool chained) {
  if (Ignores(chained)) return;
  byteCount_ = 0;
  if (chained && next_ != nullptr) next_->Begin(true);
  outputBase_ = next_ != nullptr ? next_->GetOutputSize() : 0;
}

bool IStreamProcessor::End(bool chained) {
  if (chained && !ignoreChained_ && next_ != nullptr) return next_->End(true);
  return true;
}

bool IStreamProcessor::Flush(bool chained) {
  if (chained && !ignoreChained_ && next_ != nullptr) return next_->Flush(true);
  return true;
}

uint64_t IStreamProcessor::GetOutputSize() const {
  return next_ != nullptr ? next_->GetOutputSize() - outputBase_ : byteCount_;
}

uint64_t IStreamProcessor::GetInputSize() const { return byteCount_; }

PassThroughProcessor::PassThroughProcessor(IStreamProcessor* next) : IStreamProcessor(next) {}
PassThroughProcessor::~PassThroughProcessor() = default;
bool PassThroughProcessor::Process(const void*, uint32_t) { return false; }
void PassThroughProcessor::SetOutputBuffer(void* buffer, uint32_t capacity) {
  buffer_ = static_cast<uint8_t*>(buffer);
  capacity_ = capacity;
}
uint8_t* PassThroughProcessor::Reserve(uint32_t) { return nullptr; }

StreamProcessorFile::~StreamProcessorFile() = default;
bool StreamProcessorFile::Open(const std::string&) { return false; }
bool StreamProcessorFile::Process(const void*, uint32_t) { return false; }
bool StreamProcessorFile::End(bool) { return false; }
bool StreamProcessorFile::Flush(bool) { return false; }
bool StreamProcessorFile::TransferToDataContext(DataContextFile&) { return false; }

StreamProcessorChunkedMemory::StreamProcessorChunkedMemory(uint32_t chunkSize)
    : chunkSize_(chunkSize) {}
StreamProcessorChunkedMemory::~StreamProcessorChunkedMemory() = default;
void StreamProcessorChunkedMemory::Begin(bool chained) { IStreamProcessor::Begin(chained); }
bool StreamProcessorChunkedMemory::Process(const void*, uint32_t) { return false; }
std::vector<uint8_t> StreamProcessorChunkedMemory::GetChunkList() const { return {}; }

LZ4Processor::LZ4Processor(uint32_t mode, IStreamProcessor* next)
    : IStreamProcessor(next), mode_(mode) {}
LZ4Processor::~LZ4Processor() = default;
void LZ4Processor::Begin(bool chained) { IStreamProcessor::Begin(chained); }
bool LZ4Processor::Process(const void*, uint32_t) { return false; }
bool LZ4Processor::End(bool) { return false; }
void LZ4Processor::SetOutputBuffer(void* buffer, uint32_t capacity) {
  buffer_ = static_cast<uint8_t*>(buffer);
  capacity_ = capacity;
}
bool LZ4Processor::Emit(const uint8_t*, size_t) { return false; }
bool LZ4Processor::Compress(const uint8_t*, uint32_t) { return false; }
bool LZ4Processor::Decompress(const uint8_t*, uint32_t) { return false; }

Base64Processor::Base64Processor(uint32_t mode, IStreamProcessor* next)
    : IStreamProcessor(next), mode_(mode) {}
Base64Processor::~Base64Processor() = default;
void Base64Processor::Begin(bool chained) { IStreamProcessor::Begin(chained); }
bool Base64Processor::Process(const void*, uint32_t) { return false; }
bool Base64Processor::End(bool) { return false; }
bool Base64Processor::Flush(bool) { return false; }
void Base64Processor::SetOutputBuffer(void* buffer, uint32_t capacity) {
  buffer_ = static_cast<uint8_t*>(buffer);
  capacity_ = capacity;
}
bool Base64Processor::Encode(const uint8_t*, uint32_t) { return false; }
bool Base64Processor::Decode(const uint8_t*, uint32_t) { return false; }
bool Base64Processor::Put(const uint8_t*, size_t) { return false; }
bool Base64Processor::HandOnStaging() { return false; }

void HexEncodeUpper(const void*, size_t, char*) {}
bool HexDecode(const char*, size_t, uint8_t*) { return false; }

}  // namespace QDMX
