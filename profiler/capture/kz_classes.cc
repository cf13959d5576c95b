/*
 * Turns the borrowed pointers, KzArray results and raw handles of the flat Kz functions into C++
 * values and owning objects. Array results go through an ArrayView, which reads the elements and
 * then releases the array; table results are checked against the size from KzGetLastSize and then
 * copied field by field. That size describes the session's latest result, so it is read straight
 * after the getter, with no other session call in between. Iterators pair a flat iterator with a
 * share of the SessionHandle and give up the iterator first. Their options are built as a
 * FlatBuffer and copied into a buffer that the flat iterator supplies.
 */
#include "profiler/capture/kz_classes.h"

#include <cstring>

#include "profiler/capture/capture_export.h"
#include "profiler/capture/data_context.h"
#include "profiler/capture/stream_processor.h"

namespace LibKZ {
namespace {

// Output chunks of WriteToMemory.
constexpr uint32_t kMemoryChunkSize = 65536;

// An absent string field reads as null and becomes an empty string, so callers cannot tell a
// missing name from an empty one. Copying by size keeps any zero bytes inside the text.
std::string CopyString(const flatbuffers::String* text) {
  return text == nullptr ? std::string() : std::string(text->data(), text->size());
}

// Copies the bytes instead of casting the pointer, so `value` needs no particular alignment. T has
// to be trivially copyable, and `value` must point to at least sizeof(T) bytes. Null gives a
// zeroed T.
template <typename T>
T CopyOrZero(const void* value) {
  T out{};
  if (value != nullptr) std::memcpy(&out, value, sizeof(T));
  return out;
}

// A null from a failed flat creation stays null through Wrap, so the factories need no check of
// their own.
std::unique_ptr<Session> Own(KzSession* session) { return Session::Wrap(session); }

}  // namespace

// Runs when the last share is gone, so arrays and iterators that hold a share have already been
// released by then.
SessionHandle::~SessionHandle() {
  if (session_ != nullptr) KzDestroySession(session_);
}

// The constructor is private, which std::make_unique could not reach, hence the plain new. Null is
// turned away here because the constructor reads the session through the handle and the methods
// pass it on without a check.
std::unique_ptr<Session> Session::Wrap(KzSession* session) {
  if (session == nullptr) return nullptr;
  return std::unique_ptr<Session>(new Session(std::make_shared<SessionHandle>(session)));
}

// Takes over `array`: the temporary view lives to the end of the statement, so the array is
// released only after ToVector has copied the ids out.
std::vector<uint32_t> Session::Ids(KzArray* array) {
  return ArrayView<uint32_t>(handle_, array, &KzGetArrayValue).ToVector();
}

// `f64` picks the flat accessor and nothing else; the results of both are copied as the same
// ArrayEntry bytes. Counter samples are read with true, frame values and frame times with false.
std::vector<ArrayEntry> Session::Entries(KzArray* array, bool f64) {
  const ArrayView<const void*> view(handle_, array,
                                    f64 ? &KzGetArrayF64Entry : &KzGetArrayU64Entry);
  return view.Map<ArrayEntry>(&CopyOrZero<ArrayEntry>);
}

// The pattern travels as a C string here and in the other pattern searches, so a zero byte inside
// it ends it early.
std::vector<uint32_t> Session::FindGroupIds(const std::string& pattern, bool matchCase) {
  return Ids(KzFindGroupIds(session_, pattern.c_str(), matchCase));
}
std::vector<uint32_t> Session::FindTimerIds(const std::string& pattern, bool matchCase) {
  return Ids(KzFindTimerIds(session_, pattern.c_str(), matchCase));
}
std::vector<uint32_t> Session::FindCounterIds(const std::string& pattern, bool matchCase) {
  return Ids(KzFindCounterIds(session_, pattern.c_str(), matchCase));
}
std::vector<uint32_t> Session::FindThreadIds(const std::string& pattern, bool matchCase) {
  return Ids(KzFindThreadIds(session_, pattern.c_str(), matchCase));
}
std::vector<uint32_t> Session::GetTimerIdsByGroup(uint32_t groupId) {
  return Ids(KzGetTimerIdsByGroup(session_, groupId));
}
std::vector<uint32_t> Session::GetTimerIdsByGroupNames(const std::string& pattern, bool matchCase) {
  return Ids(KzGetTimerIdsByGroupNames(session_, pattern.c_str(), matchCase));
}

std::vector<uint32_t> Session::GetTimerIds() { return Ids(KzGetTimerIds(session_)); }
std::vector<uint32_t> Session::GetCounterIds() { return Ids(KzGetCounterIds(session_)); }
std::vector<uint32_t> Session::GetThreadIds() { return Ids(KzGetThreadIds(session_)); }

// The view takes the array at once, so it is released even if growing the result vector throws.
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
  // With a null root the size is not asked for, as it would not describe a group. A table that
  // fails the check ends in the same empty optional as a null root.
  const GroupTable* t = root ? GetGroupTable(root, KzGetLastSize(session_)) : nullptr;
  if (t == nullptr) return std::nullopt;
  // The name is copied here, so the result stays usable after later calls on the session replace
  // the table behind `root`.
  return GroupInfo{t->id(), CopyString(t->name()), t->color(), t->isGpu() != 0};
}

std::optional<TimerInfo> Session::GetTimer(uint32_t timerId) {
  const void* root = KzGetTimer(session_, timerId);
  const TimerTable* t = root ? GetTimerTable(root, KzGetLastSize(session_)) : nullptr;
  if (t == nullptr) return std::nullopt;
  // The flags number shrinks to a bool: 0 gives false, while 1 and 4 both give true. Code that
  // needs the separate bits has to read the table from GetTimerRaw.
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
  // A frame without the vector still gives a FrameInfo, with `threads` left empty.
  if (const auto* threads = t->threads()) {
    info.threads.reserve(threads->size());
    // The segments are structs stored inside the buffer and the loop yields pointers to them; the
    // dereference copies each one out so that it outlives the table.
    for (const ThreadSegment* segment : *threads) info.threads.push_back(*segment);
  }
  return info;
}

std::optional<std::string> Session::GetCaptureText() {
  const void* root = KzGetCaptureText(session_);
  const CaptureTextTable* t = root ? GetCaptureTextTable(root, KzGetLastSize(session_)) : nullptr;
  if (t == nullptr) return std::nullopt;
  // A table without text gives an empty string, whereas no table at all gives an empty optional.
  return CopyString(t->text());
}

std::optional<TickInfo> Session::GetTickInfo() {
  const void* info = KzGetTickInfo(session_);
  // This result is a plain struct and not a FlatBuffer, so a size test stands in for the table
  // check. At least 8 bytes are needed; of a longer result only the first 8 are read.
  if (info == nullptr || KzGetLastSize(session_) < sizeof(TickInfo)) return std::nullopt;
  return CopyOrZero<TickInfo>(info);
}

std::optional<ArrayEntry> Session::GetLastCounterSample(uint32_t counterId) {
  const void* entry = KzGetLastCounterSample(session_, counterId);
  // Needed although CopyOrZero accepts null: without it a counter with no sample would come back
  // as an all-zero entry that looks like a real one.
  if (entry == nullptr) return std::nullopt;
  return CopyOrZero<ArrayEntry>(entry);
}

TextSpanView Session::GetLabelAtRaw(uint64_t address) {
  TextSpanView span;
  span.data = KzGetLabelAt(session_, &address, &span.length);
  // Makes a miss read as null and 0, whatever the flat call left in the length.
  if (span.data == nullptr) span.length = 0;
  return span;
}

std::optional<std::string> Session::GetLabelAt(uint64_t address) {
  const TextSpanView span = GetLabelAtRaw(address);
  // The data pointer decides, not the length: a label that exists but is empty gives an empty
  // string, a miss gives an empty optional. The copy goes by length, so the text need not end in a
  // zero byte.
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

// False stands for a file that could not be opened as well as for an export that failed; the
// result does not tell them apart.
bool Session::WriteToFile(uint32_t mode, const std::string& path) {
  QDMX::StreamProcessorFile file;
  if (!file.Open(path)) return false;
  return ExportSession(session_, mode, &file);
}

std::vector<uint8_t> Session::WriteToMemory(uint32_t mode) {
  QDMX::StreamProcessorChunkedMemory memory(kMemoryChunkSize);
  // Output gathered before a failure is dropped together with `memory`, so callers never receive a
  // partial container.
  if (!ExportSession(session_, mode, &memory)) return {};
  return memory.GetChunkList();
}

// --- Iterators ---

namespace {

// Grows the iterator's options buffer to the finished table, copies it in
// and makes the iterator read it.
template <typename Iterator>
void UseOptionsTable(Iterator* iterator, const FbBuilder& builder,
                     void* (*buffer)(Iterator*, uint32_t), void (*useDefault)(Iterator*, bool)) {
  // The iterator is null if its creation failed or it was moved from; the options are then dropped
  // without notice.
  if (iterator == nullptr) return;
  void* target = buffer(iterator, builder.Size());
  if (target == nullptr) return;
  // The builder is a local of SetOptions and is gone when that returns, so the iterator needs its
  // own copy of the bytes.
  std::memcpy(target, builder.Data(), builder.Size());
  // Comes last, so the iterator is not told to read the buffer until it is completely filled.
  useDefault(iterator, false);
}

flatbuffers::Offset<flatbuffers::Vector<uint32_t>> IdVector(flatbuffers::FlatBufferBuilder& fbb,
                                                            const std::vector<uint32_t>& ids) {
  // The null offset for an empty list must not be added to a table; both SetOptions methods test
  // for empty again and leave the field out.
  return ids.empty() ? flatbuffers::Offset<flatbuffers::Vector<uint32_t>>() : fbb.CreateVector(ids);
}

}  // namespace

// The members are initialised in declaration order, handle_ first. The iterator is therefore made
// from handle_, as the parameter has already been moved from. A null handle gives an object
// without an iterator.
EventIterator::EventIterator(std::shared_ptr<SessionHandle> handle)
    : handle_(std::move(handle)),
      iterator_(handle_ ? KzEventIteratorCreate(handle_->session()) : nullptr) {}

// The order matters: handle_ may hold the last share, and letting it go first would destroy the
// session while its iterator still exists.
EventIterator::~EventIterator() {
  KzEventIteratorDestroy(iterator_);
  iterator_ = nullptr;
  handle_.reset();
}

EventIterator::EventIterator(EventIterator&& other) noexcept
    : handle_(std::move(other.handle_)), iterator_(other.iterator_) {
  // Moving the shared pointer empties the source, but a raw pointer is merely copied. Left in
  // place, it would make both destructors destroy the same iterator.
  other.iterator_ = nullptr;
}

EventIterator& EventIterator::operator=(EventIterator&& other) noexcept {
  // Without this test a self-move would destroy the live iterator and end up with null.
  if (this != &other) {
    KzEventIteratorDestroy(iterator_);
    iterator_ = other.iterator_;
    other.iterator_ = nullptr;
    // Replaced last, because this may drop the final share of the old session, which the old
    // iterator needed until it was destroyed above.
    handle_ = std::move(other.handle_);
  }
  return *this;
}

ExtendedInfo EventIterator::GetExtendedInfo() {
  ExtendedInfo info;
  // The flat function reports the flag as a uint32_t, so it cannot write into the bool directly.
  // Starting from 0 means an untouched flag reads as false. The `words` pointer is passed on as it
  // is, not copied.
  uint32_t stringFlag = 0;
  info.words =
      KzEventIteratorGetExtendedInfo(iterator_, &info.extendedType, &info.units, &stringFlag);
  info.isString = stringFlag != 0;
  return info;
}

TextSpanView EventIterator::GetLabelTextRaw() {
  TextSpanView span;
  span.data = KzEventIteratorGetLabelText(iterator_, &span.length);
  if (span.data == nullptr) span.length = 0;
  return span;
}

std::optional<std::string> EventIterator::GetLabelText() {
  const TextSpanView span = GetLabelTextRaw();
  if (span.data == nullptr) return std::nullopt;
  return std::string(span.data, span.length);
}

uint64_t EventIterator::GetLabelAddress() {
  const uint64_t* address = KzEventIteratorGetLabelAddress(iterator_);
  // Copies the address out of the iterator's storage. A label at address 0 would look the same as
  // no label.
  return address ? *address : 0;
}

uint64_t EventIterator::GetScopeLabel(uint32_t threadId, uint32_t index, uint32_t labelIndex) {
  const uint64_t* address = KzEventIteratorGetScopeLabel(iterator_, threadId, index, labelIndex);
  return address ? *address : 0;
}

uint64_t EventIterator::GetEventScopeLabel(uint32_t labelIndex) {
  const uint64_t* address = KzEventIteratorGetEventScopeLabel(iterator_, labelIndex);
  return address ? *address : 0;
}

// The address comes from the iterator but the text is looked up through the session. This counts
// as a label call there, so it ends the life of an earlier raw span, including one from
// Session::GetLabelAtRaw. A moved-from iterator has no handle and gets an empty span.
TextSpanView EventIterator::LabelTextAt(const uint64_t* address) {
  TextSpanView span;
  if (address == nullptr || !handle_) return span;
  span.data = KzGetLabelAt(handle_->session(), address, &span.length);
  if (span.data == nullptr) span.length = 0;
  return span;
}

TextSpanView EventIterator::GetScopeLabelTextRaw(uint32_t threadId, uint32_t index,
                                                 uint32_t labelIndex) {
  return LabelTextAt(KzEventIteratorGetScopeLabel(iterator_, threadId, index, labelIndex));
}

std::optional<std::string> EventIterator::GetScopeLabelText(uint32_t threadId, uint32_t index,
                                                            uint32_t labelIndex) {
  const TextSpanView span = GetScopeLabelTextRaw(threadId, index, labelIndex);
  if (span.data == nullptr) return std::nullopt;
  return std::string(span.data, span.length);
}

TextSpanView EventIterator::GetEventScopeLabelTextRaw(uint32_t labelIndex) {
  return LabelTextAt(KzEventIteratorGetEventScopeLabel(iterator_, labelIndex));
}

std::optional<std::string> EventIterator::GetEventScopeLabelText(uint32_t labelIndex) {
  const TextSpanView span = GetEventScopeLabelTextRaw(labelIndex);
  if (span.data == nullptr) return std::nullopt;
  return std::string(span.data, span.length);
}

void EventIterator::SetOptions(const EventIteratorOptions& options) {
  FbBuilder builder;
  flatbuffers::FlatBufferBuilder& fbb = builder.fbb();
  // Vectors go before the table that refers to them.
  const auto threads = IdVector(fbb, options.threadIds);
  const auto groups = IdVector(fbb, options.groupIds);
  const auto timers = IdVector(fbb, options.timerIds);
  const auto excluded = IdVector(fbb, options.excludedTimerIds);
  const flatbuffers::uoffset_t start = fbb.StartTable();
  // Field n sits in slot 4 + 2n; zero values are left out (they read as 0).
  auto slot = [](int field) { return static_cast<flatbuffers::voffset_t>(4 + 2 * field); };
  // threadIds is field 11, so its slot is 4 + 2 * 11 = 26, and the lists run on to field 14 in
  // slot 32. The slot identifies a field, not the order of these calls, so the lists may be added
  // before the frame range.
  if (!options.threadIds.empty()) fbb.AddOffset(slot(11), threads);
  if (!options.groupIds.empty()) fbb.AddOffset(slot(12), groups);
  if (!options.timerIds.empty()) fbb.AddOffset(slot(13), timers);
  if (!options.excludedTimerIds.empty()) fbb.AddOffset(slot(14), excluded);
  fbb.AddElement<uint32_t>(slot(0), options.firstFrame, 0);
  fbb.AddElement<uint32_t>(slot(1), options.lastFrame, 0);
  // The order of this array is part of the table layout: entry i becomes field 2 + i.
  // skipGpuThread is field 2 in slot 8 and attachLabelsToScopes is field 10 in slot 24. Swapping
  // two entries would make the iterator read one flag as the other.
  const bool flags[] = {options.skipGpuThread,
                        options.skipExtendedEntries,
                        options.skipFlaggedFrames,
                        options.noFrameEvents,
                        options.rawTicks,
                        options.restartEachRun,
                        options.keepDepthAcrossFrames,
                        options.reportThreadEnds,
                        options.attachLabelsToScopes};
  // The bound has to match the array above. The flags fill fields 2 to 10 exactly; a tenth would
  // land on field 11, which already holds threadIds.
  for (int i = 0; i < 9; ++i) fbb.AddElement<uint8_t>(slot(2 + i), flags[i] ? 1 : 0, 0);
  // Has to come before UseOptionsTable, which takes the size and the bytes of the finished buffer.
  builder.FinishSizePrefixed(fbb.EndTable(start));
  UseOptionsTable(iterator_, builder, &KzEventIteratorGetOptionsBuffer,
                  &KzEventIteratorUseDefaultOptions);
}

CounterIterator::CounterIterator(std::shared_ptr<SessionHandle> handle)
    : handle_(std::move(handle)),
      iterator_(handle_ ? KzCounterIteratorCreate(handle_->session()) : nullptr) {}

// Same order as in EventIterator: the iterator goes while handle_ still keeps its session alive.
CounterIterator::~CounterIterator() {
  KzCounterIteratorDestroy(iterator_);
  iterator_ = nullptr;
  handle_.reset();
}

CounterIterator::CounterIterator(CounterIterator&& other) noexcept
    : handle_(std::move(other.handle_)), iterator_(other.iterator_) {
  other.iterator_ = nullptr;
}

// The old iterator is destroyed before handle_ is replaced, since the replacement may destroy the
// old session.
CounterIterator& CounterIterator::operator=(CounterIterator&& other) noexcept {
  if (this != &other) {
    KzCounterIteratorDestroy(iterator_);
    iterator_ = other.iterator_;
    other.iterator_ = nullptr;
    handle_ = std::move(other.handle_);
  }
  return *this;
}

void CounterIterator::SetOptions(const std::vector<uint32_t>& rootIds) {
  FbBuilder builder;
  flatbuffers::FlatBufferBuilder& fbb = builder.fbb();
  const auto roots = IdVector(fbb, rootIds);
  const flatbuffers::uoffset_t start = fbb.StartTable();
  // The root list is field 0, so its slot is 4 + 2 * 0 = 4. For an empty list the field is left
  // out, but the table is still installed and so replaces a root list set earlier.
  if (!rootIds.empty()) fbb.AddOffset(4, roots);
  builder.FinishSizePrefixed(fbb.EndTable(start));
  UseOptionsTable(iterator_, builder, &KzCounterIteratorGetOptionsBuffer,
                  &KzCounterIteratorUseDefaultOptions);
}

// --- Host control ---

bool EnableControl(bool on) { return KzEnableControl(on); }
bool IsControlCompatible() { return KzIsControlCompatible(); }
bool IsHostAvailable() { return KzIsHostAvailable(); }
bool IsHostReady() { return KzIsHostReady(); }
bool SendControl10001(const std::string& name, uint32_t slot) {
  // Guards the narrowing below: a length of 0x100000001 would otherwise be passed on as 1.
  if (name.size() > 0xFFFFFFFFu) return false;
  return KzSendControl10001(name.data(), static_cast<uint32_t>(name.size()), slot);
}
bool SendControl10002() { return KzSendControl10002(); }
bool SendControl10003(uint32_t slot, bool on) { return KzSendControl10003(slot, on); }
bool SendControl10006(uint32_t slot) { return KzSendControl10006(slot); }
bool SendControl10007(uint32_t value) { return KzSendControl10007(value); }

StreamStatus SendControl10004() {
  StreamStatus status;
  // A reply must hold at least the 28 bytes of `status`. Since the struct starts zeroed, no reply
  // and a reply of all zeros look alike to the caller.
  if (const void* reply = KzSendControl10004())
    std::memcpy(status.bytes, reply, sizeof status.bytes);
  return status;
}

std::unique_ptr<Session> CreateSession(std::unique_ptr<QDMX::IDataContext> dataContext,
                                       uint32_t cacheBytes, bool indexed) {
  // Ownership is given up before the call because the flat creation destroys the context even when
  // it fails; a unique_ptr that still held it would delete it a second time.
  QDMX::IDataContext* context = dataContext.release();
  return Own(indexed ? KzCreateIndexedSession(context, cacheBytes)
                     : KzCreateSession(context, cacheBytes));
}

// `indexed` only chooses the creation function, here and in the other factories; either result is
// owned in the same way.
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
  // Tests the full length before it is narrowed to 32 bits. A path of exactly
  // kMaxViewerBasePathLength still goes through, and SetViewerBasePath can then refuse it for its
  // own reasons.
  if (path.size() > kMaxViewerBasePathLength) return false;
  return SetViewerBasePath(path.data(), static_cast<uint32_t>(path.size()));
}

}  // namespace LibKZ
