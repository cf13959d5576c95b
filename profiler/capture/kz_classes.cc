#include "profiler/capture/kz_classes.h"

#include <cstring>

#include "profiler/capture/capture_export.h"
#include "profiler/capture/data_context.h"
#include "profiler/capture/stream_processor.h"

namespace LibKZ {
namespace {

// Output chunks of WriteToMemory.
constexpr uint32_t kMemoryChunkSize = 65536;

std::string CopyString(const flatbuffers::String* text) {
  return text == nullptr ? std::string() : std::string(text->data(), text->size());
}

template <typename T>
T CopyOrZero(const void* value) {
  T out{};
  if (value != nullptr) std::memcpy(&out, value, sizeof(T));
  return out;
}

std::unique_ptr<Session> Own(KzSession* session) { return Session::Wrap(session); }

}  // namespace

SessionHandle::~SessionHandle() {
  if (session_ != nullptr) KzDestroySession(session_);
}

std::unique_ptr<Session> Session::Wrap(KzSession* session) {
  if (session == nullptr) return nullptr;
  return std::unique_ptr<Session>(new Session(std::make_shared<SessionHandle>(session)));
}

std::vector<uint32_t> Session::Ids(KzArray* array) {
  return ArrayView<uint32_t>(handle_, array, &KzGetArrayValue).ToVector();
}

std::vector<ArrayEntry> Session::Entries(KzArray* array, bool f64) {
  const ArrayView<const void*> view(handle_, array,
                                    f64 ? &KzGetArrayF64Entry : &KzGetArrayU64Entry);
  return view.Map<ArrayEntry>(&CopyOrZero<ArrayEntry>);
}

std::vector<uint32_t> Session::GetTimerIds() { return Ids(KzGetTimerIds(session_)); }
std::vector<uint32_t> Session::GetCounterIds() { return Ids(KzGetCounterIds(session_)); }
std::vector<uint32_t> Session::GetThreadIds() { return Ids(KzGetThreadIds(session_)); }

std::vector<CaptureInfo> Session::GetCaptures() {
  const ArrayView<const void*> view(handle_, KzGetCaptures(session_), &KzGetCaptureInfo);
  return view.Map<CaptureInfo>(&CopyOrZero<CaptureInfo>);
}

std::vector<RecordInfo> Session::GetRecords(uint32_t captureIndex) {
  const ArrayView<const void*> view(handle_, KzGetRecords(session_, captureIndex),
                                    &KzGetRecordInfo);
  return view.Map<RecordInfo>(&CopyOrZero<RecordInfo>);
}

std::vector<ArrayEntry> Session::GetCounterSamples(uint32_t counterId) {
  return Entries(KzGetCounterSamples(session_, counterId), true);
}
std::vector<ArrayEntry> Session::GetFrameValues() {
  return Entries(KzGetFrameValues(session_), false);
}
std::vector<ArrayEntry> Session::GetFrameTimes() {
  return Entries(KzGetFrameTimes(session_), false);
}

// The flat getters hand out verified tables; the accessors verify again
// over the size they report, which costs little and keeps this layer from
// trusting a pointer it did not check.
std::optional<GroupInfo> Session::GetGroup(uint32_t groupId) {
  const void* root = KzGetGroup(session_, groupId);
  const GroupTable* t = root ? GetGroupTable(root, KzGetLastSize(session_)) : nullptr;
  if (t == nullptr) return std::nullopt;
  return GroupInfo{t->id(), CopyString(t->name()), t->color(), t->isGpu() != 0};
}

std::optional<TimerInfo> Session::GetTimer(uint32_t timerId) {
  const void* root = KzGetTimer(session_, timerId);
  const TimerTable* t = root ? GetTimerTable(root, KzGetLastSize(session_)) : nullptr;
  if (t == nullptr) return std::nullopt;
  return TimerInfo{t->id(), CopyString(t->name()), t->groupId(), t->color(), t->flags() != 0};
}

std::optional<CounterInfo> Session::GetCounter(uint32_t counterId) {
  const void* root = KzGetCounter(session_, counterId);
  const CounterTable* t = root ? GetCounterTable(root, KzGetLastSize(session_)) : nullptr;
  if (t == nullptr) return std::nullopt;
  return CounterInfo{t->id(),        CopyString(t->name()), t->parentId(),
                     t->siblingId(), t->firstChildId(),     t->level()};
}

std::optional<ThreadInfo> Session::GetThread(uint32_t threadId) {
  const void* root = KzGetThread(session_, threadId);
  const ThreadTable* t = root ? GetThreadTable(root, KzGetLastSize(session_)) : nullptr;
  if (t == nullptr) return std::nullopt;
  return ThreadInfo{t->id(), CopyString(t->name()), t->logCapacity(), t->isGpu() != 0};
}

std::optional<FrameInfo> Session::GetFrame(uint32_t frameNumber) {
  const void* root = KzGetFrame(session_, frameNumber);
  const FrameTable* t = root ? GetFrameTable(root, KzGetLastSize(session_)) : nullptr;
  if (t == nullptr) return std::nullopt;
  FrameInfo info;
  info.frameNumber = t->frameNumber();
  info.profilerFrame = t->profilerFrame();
  info.cpuTickBegin = t->cpuTickBegin();
  info.cpuTickEnd = t->cpuTickEnd();
  info.gpuTickBegin = t->gpuTickBegin();
  info.gpuTickEnd = t->gpuTickEnd();
  info.labelBegin = t->labelBegin();
  info.labelEnd = t->labelEnd();
  info.markA = t->markA();
  info.markB = t->markB();
  if (const auto* threads = t->threads()) {
    info.threads.reserve(threads->size());
    for (const ThreadSegment* segment : *threads) info.threads.push_back(*segment);
  }
  return info;
}

std::optional<std::string> Session::GetCaptureText() {
  const void* root = KzGetCaptureText(session_);
  const CaptureTextTable* t = root ? GetCaptureTextTable(root, KzGetLastSize(session_)) : nullptr;
  if (t == nullptr) return std::nullopt;
  return CopyString(t->text());
}

std::optional<TickInfo> Session::GetTickInfo() {
  const void* info = KzGetTickInfo(session_);
  if (info == nullptr || KzGetLastSize(session_) < sizeof(TickInfo)) return std::nullopt;
  return CopyOrZero<TickInfo>(info);
}

std::optional<ArrayEntry> Session::GetLastCounterSample(uint32_t counterId) {
  const void* entry = KzGetLastCounterSample(session_, counterId);
  if (entry == nullptr) return std::nullopt;
  return CopyOrZero<ArrayEntry>(entry);
}

TextSpanView Session::GetLabelAtRaw(uint64_t address) {
  TextSpanView span;
  span.data = KzGetLabelAt(session_, &address, &span.length);
  if (span.data == nullptr) span.length = 0;
  return span;
}

std::optional<std::string> Session::GetLabelAt(uint64_t address) {
  const TextSpanView span = GetLabelAtRaw(address);
  if (span.data == nullptr) return std::nullopt;
  return std::string(span.data, span.length);
}

TextSpanView Session::GetEntryLabelAtRaw(uint64_t entry) {
  TextSpanView span;
  span.data = KzGetEntryLabelAt(session_, &entry, &span.length);
  if (span.data == nullptr) span.length = 0;
  return span;
}

std::optional<std::string> Session::GetEntryLabelAt(uint64_t entry) {
  const TextSpanView span = GetEntryLabelAtRaw(entry);
  if (span.data == nullptr) return std::nullopt;
  return std::string(span.data, span.length);
}

bool Session::WriteToFile(uint32_t mode, const std::string& path) {
  QDMX::StreamProcessorFile file;
  if (!file.Open(path)) return false;
  return ExportSession(session_, mode, &file);
}

std::vector<uint8_t> Session::WriteToMemory(uint32_t mode) {
  QDMX::StreamProcessorChunkedMemory memory(kMemoryChunkSize);
  if (!ExportSession(session_, mode, &memory)) return {};
  return memory.GetChunkList();
}

std::unique_ptr<Session> CreateSession(std::unique_ptr<QDMX::IDataContext> dataContext,
                                       uint32_t cacheBytes, bool indexed) {
  QDMX::IDataContext* context = dataContext.release();
  return Own(indexed ? KzCreateIndexedSession(context, cacheBytes)
                     : KzCreateSession(context, cacheBytes));
}

std::unique_ptr<Session> CreateSessionFromBuffer(const void* data, uint32_t size, bool indexed) {
  return Own(indexed ? KzCreateIndexedSessionFromBuffer(data, size)
                     : KzCreateSessionFromBuffer(data, size));
}

std::unique_ptr<Session> CreateSessionFromFile(const std::string& path, uint32_t cacheBytes,
                                               bool indexed) {
  return Own(indexed ? KzCreateIndexedSessionFromFile(path.c_str(), cacheBytes)
                     : KzCreateSessionFromFile(path.c_str(), cacheBytes));
}

std::unique_ptr<Session> CreateSessionFromHost(void* user, uint32_t flag, uint32_t cacheBytes,
                                               bool indexed) {
  return Own(indexed ? KzCreateIndexedSessionFromHost(user, flag, cacheBytes)
                     : KzCreateSessionFromHost(user, flag, cacheBytes));
}

std::unique_ptr<Session> CreateSessionFromIO(const QDMX::ExternalIOCallbacks* table, void* user,
                                             uint32_t cacheBytes, bool indexed) {
  return Own(indexed ? KzCreateIndexedSessionFromIO(table, user, cacheBytes)
                     : KzCreateSessionFromIO(table, user, cacheBytes));
}

bool setHtmlAssetsBaseUrl(const std::string& path) {
  if (path.size() > kMaxViewerBasePathLength) return false;
  return SetViewerBasePath(path.data(), static_cast<uint32_t>(path.size()));
}

}  // namespace LibKZ
