// The class layer over the flat Kz interface, for code that prefers owned
// objects and value types: a shared owner of a session, a session object
// with one method per flat operation (the name without its Kz prefix),
// vectors instead of KzArray results, record values instead of raw tables,
// iterator objects, container export to a file or to memory, and the
// viewer base path setter.
//
// A Session, every view and every iterator made from it share one
// SessionHandle; the KzSession lives until the last of them is gone, and
// the shared count is atomic, so they may be released on different threads.
// Everything else follows the flat functions' rules: one thread at a time
// per session. Lookups that find nothing give empty optionals, empty
// vectors or null pointers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/kz_session.h"
#include "profiler/capture/libkz.h"

namespace QDMX {
class IDataContext;
struct ExternalIOCallbacks;
}  // namespace QDMX

namespace LibKZ {

// Owns one KzSession; destroys it with KzDestroySession when the last
// shared owner lets go. Made with std::make_shared (object and count in one
// allocation).
class SessionHandle {
 public:
  explicit SessionHandle(KzSession* session) : session_(session) {}
  ~SessionHandle();
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;

  KzSession* session() const { return session_; }

  // Host control commands that concern this session's capture (true when
  // the host answered yes).
  bool SendControl10(bool on) { return KzSendControl10(session_, on); }
  bool SendControl20(bool on) { return KzSendControl20(on); }
  bool SendControl30(bool on) { return KzSendControl30(on); }
  bool SendControl40(uint32_t n) { return KzSendControl40(session_, n); }
  bool SendControl70(uint32_t count) { return KzSendControl70(session_, count); }
  bool SendControl60(uint32_t slot) { return KzSendControl60(slot); }
  bool SendControl50(uint32_t slot, uint32_t unused) { return KzSendControl50(slot, unused, 0); }
  bool SendControl50(uint32_t slot, uint32_t unused, uint32_t mode) {
    return KzSendControl50(slot, unused, mode);
  }

 private:
  KzSession* session_ = nullptr;
};

// One KzArray result and the flat function that reads its elements.
// Destroying the view releases the array, then its share of the session.
template <typename T>
class ArrayView {
 public:
  using Accessor = T (*)(KzSession*, KzArray*, uint32_t);

  ArrayView(std::shared_ptr<SessionHandle> handle, KzArray* array, Accessor accessor)
      : handle_(std::move(handle)), array_(array), accessor_(accessor) {}
  ~ArrayView() { KzReleaseArray(array_); }
  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;

  uint32_t Count() const { return KzGetArrayCount(array_); }
  KzArray* Raw() const { return array_; }
  std::vector<T> ToVector() const {
    return Map<T>([](T element) { return element; });
  }
  // Each element converted as it is read: pointer results of the flat
  // accessors are valid only until the next call.
  template <typename U, typename Convert>
  std::vector<U> Map(Convert convert) const {
    std::vector<U> out;
    const uint32_t count = Count();
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
      out.push_back(convert(accessor_(handle_->session(), array_, i)));
    return out;
  }

 private:
  std::shared_ptr<SessionHandle> handle_;
  KzArray* array_ = nullptr;
  Accessor accessor_ = nullptr;
};

// --- Record values: the table's fields in order, absent fields 0 ---

struct GroupInfo {
  uint32_t id = 0;
  std::string name;
  uint32_t color = 0;
  bool isGpu = false;
};

struct TimerInfo {
  uint32_t id = 0;
  std::string name;
  uint32_t groupId = 0;
  uint32_t color = 0;
  bool flags = false;
};

struct CounterInfo {
  uint32_t id = 0;
  std::string name;
  uint32_t parentId = 0;
  uint32_t siblingId = 0;
  uint32_t firstChildId = 0;
  uint8_t level = 0;
};

struct ThreadInfo {
  uint32_t id = 0;
  std::string name;
  uint32_t logCapacity = 0;
  bool isGpu = false;
};

struct FrameInfo {
  uint32_t frameNumber = 0;
  uint32_t profilerFrame = 0;
  uint64_t cpuTickBegin = 0;
  uint64_t cpuTickEnd = 0;
  uint64_t gpuTickBegin = 0;
  uint64_t gpuTickEnd = 0;
  uint64_t labelBegin = 0;
  uint64_t labelEnd = 0;
  uint8_t markA = 0;
  uint8_t markB = 0;
  std::vector<ThreadSegment> threads;
};

// The capture-wide tick scale: milliseconds per CPU and per GPU tick.
struct TickInfo {
  float cpuMsPerTick = 0;
  float gpuMsPerTick = 0;
};
static_assert(sizeof(TickInfo) == 8);

// A label text as the flat function hands it out: valid until the next
// label call on the session.
struct TextSpanView {
  const char* data = nullptr;
  uint32_t length = 0;
};

class Session {
 public:
  // Wraps `session` (taken over); null for null.
  static std::unique_ptr<Session> Wrap(KzSession* session);

  KzSession* Raw() const { return session_; }
  const std::shared_ptr<SessionHandle>& Handle() const { return handle_; }

  // --- Same result as the flat function ---
  bool RefreshSession() { return KzRefreshSession(session_); }
  bool RefreshIfInvalidated() { return KzRefreshIfInvalidated(session_); }
  void InvalidateSession() { KzInvalidateSession(session_); }
  uint32_t GetContainerVersion() { return KzGetContainerVersion(session_); }
  uint32_t GetCaptureCount() { return KzGetCaptureCount(session_); }
  uint32_t GetRecordCount(uint32_t captureIndex) {
    return KzGetRecordCount(session_, captureIndex);
  }
  bool SelectCapture(uint32_t captureIndex) { return KzSelectCapture(session_, captureIndex); }
  bool SelectRecord(uint32_t recordIndex) { return KzSelectRecord(session_, recordIndex); }
  uint32_t GetLastSize() { return KzGetLastSize(session_); }
  void ConfigureCaches(bool tableCaching, bool tables, bool arrays, bool scalars) {
    KzConfigureCaches(session_, tableCaching, tables, arrays, scalars);
  }
  void ClearCaches() { KzClearCaches(session_); }
  void SetLabelCaching(bool on) { KzSetLabelCaching(session_, on); }
  void ClearLabelCache() { KzClearLabelCache(session_); }
  uint32_t GetGroupCount() { return KzGetGroupCount(session_); }
  uint32_t GetGpuThreadId() { return KzGetGpuThreadId(session_); }
  uint32_t GetFirstFrame() { return KzGetFirstFrame(session_); }
  uint32_t GetLastFrame() { return KzGetLastFrame(session_); }
  uint32_t FindGroupId(const std::string& pattern, bool matchCase) {
    return KzFindGroupId(session_, pattern.c_str(), matchCase);
  }
  uint32_t FindTimerId(const std::string& pattern, bool matchCase) {
    return KzFindTimerId(session_, pattern.c_str(), matchCase);
  }
  uint32_t FindCounterId(const std::string& pattern, bool matchCase) {
    return KzFindCounterId(session_, pattern.c_str(), matchCase);
  }
  uint32_t FindThreadId(const std::string& pattern, bool matchCase) {
    return KzFindThreadId(session_, pattern.c_str(), matchCase);
  }

  // --- Self and bool ---
  Session& RequestFullReload() {
    KzRequestFullReload(session_);
    return *this;
  }
  bool IsContainerValid() { return KzIsContainerValid(session_); }

  // --- Id vectors ---
  std::vector<uint32_t> FindGroupIds(const std::string& pattern, bool matchCase);
  std::vector<uint32_t> FindTimerIds(const std::string& pattern, bool matchCase);
  std::vector<uint32_t> FindCounterIds(const std::string& pattern, bool matchCase);
  std::vector<uint32_t> FindThreadIds(const std::string& pattern, bool matchCase);
  std::vector<uint32_t> GetTimerIdsByGroup(uint32_t groupId);
  std::vector<uint32_t> GetTimerIdsByGroupNames(const std::string& pattern, bool matchCase);
  std::vector<uint32_t> GetTimerIds();
  std::vector<uint32_t> GetCounterIds();
  std::vector<uint32_t> GetThreadIds();

  // --- Record vectors (an element the flat accessor gives no value for is
  // all zero) ---
  std::vector<CaptureInfo> GetCaptures();
  std::vector<RecordInfo> GetRecords(uint32_t captureIndex);

  // --- Entry vectors ---
  std::vector<ArrayEntry> GetCounterSamples(uint32_t counterId);
  std::vector<ArrayEntry> GetFrameValues();
  std::vector<ArrayEntry> GetFrameTimes();

  // --- Tables: the raw root (its size in GetLastSize), or the value ---
  const void* GetGroupRaw(uint32_t groupId) { return KzGetGroup(session_, groupId); }
  const void* GetTimerRaw(uint32_t timerId) { return KzGetTimer(session_, timerId); }
  const void* GetCounterRaw(uint32_t counterId) { return KzGetCounter(session_, counterId); }
  const void* GetThreadRaw(uint32_t threadId) { return KzGetThread(session_, threadId); }
  const void* GetFrameRaw(uint32_t frameNumber) { return KzGetFrame(session_, frameNumber); }
  const void* GetCaptureTextRaw() { return KzGetCaptureText(session_); }
  std::optional<GroupInfo> GetGroup(uint32_t groupId);
  std::optional<TimerInfo> GetTimer(uint32_t timerId);
  std::optional<CounterInfo> GetCounter(uint32_t counterId);
  std::optional<ThreadInfo> GetThread(uint32_t threadId);
  std::optional<FrameInfo> GetFrame(uint32_t frameNumber);
  std::optional<std::string> GetCaptureText();

  // --- Fixed values: the pointer, or a copy ---
  const void* GetTickInfoRaw() { return KzGetTickInfo(session_); }
  std::optional<TickInfo> GetTickInfo();
  const void* GetLastCounterSampleRaw(uint32_t counterId) {
    return KzGetLastCounterSample(session_, counterId);
  }
  std::optional<ArrayEntry> GetLastCounterSample(uint32_t counterId);

  // --- Label texts at a 64-bit address or of a 64-bit entry ---
  TextSpanView GetLabelAtRaw(uint64_t address);
  std::optional<std::string> GetLabelAt(uint64_t address);
  TextSpanView GetEntryLabelAtRaw(uint64_t entry);
  std::optional<std::string> GetEntryLabelAt(uint64_t entry);

  // --- Export of the loaded container (modes 0 to 3) ---
  // Into a new file at `path`, closed when the call ends.
  bool WriteToFile(uint32_t mode, const std::string& path);
  // Into memory; empty when the export fails.
  std::vector<uint8_t> WriteToMemory(uint32_t mode);

 private:
  explicit Session(std::shared_ptr<SessionHandle> handle)
      : handle_(std::move(handle)), session_(handle_->session()) {}

  std::vector<uint32_t> Ids(KzArray* array);
  std::vector<ArrayEntry> Entries(KzArray* array, bool f64);

  std::shared_ptr<SessionHandle> handle_;
  KzSession* session_ = nullptr;
};

// The extended entry at the iterator's event: its words, type and units,
// and whether a string follows.
struct ExtendedInfo {
  const uint64_t* words = nullptr;
  uint32_t extendedType = 0;
  uint32_t units = 0;
  bool isString = false;
};

// The event iterator's options, in the option table's order: the frame
// range, the nine flags and the four id lists (empty lists filter
// nothing).
struct EventIteratorOptions {
  uint32_t firstFrame = 0;
  uint32_t lastFrame = 0;
  bool skipGpuThread = false;
  bool skipExtendedEntries = false;
  bool skipFlaggedFrames = false;
  bool noFrameEvents = false;
  bool rawTicks = false;
  bool restartEachRun = false;
  bool keepDepthAcrossFrames = false;
  bool reportThreadEnds = false;
  bool attachLabelsToScopes = false;
  std::vector<uint32_t> threadIds;
  std::vector<uint32_t> groupIds;
  std::vector<uint32_t> timerIds;
  std::vector<uint32_t> excludedTimerIds;
};

// Walks a session's events; holds a share of the session, so the session
// outlives the last iterator made from it. Movable, not copyable; a
// moved-from iterator is empty and answers as a null flat iterator does.
class EventIterator {
 public:
  explicit EventIterator(std::shared_ptr<SessionHandle> handle);
  explicit EventIterator(const Session& session) : EventIterator(session.Handle()) {}
  ~EventIterator();
  EventIterator(EventIterator&& other) noexcept;
  EventIterator& operator=(EventIterator&& other) noexcept;
  EventIterator(const EventIterator&) = delete;
  EventIterator& operator=(const EventIterator&) = delete;

  KzEventIterator* Raw() const { return iterator_; }

  bool Next() { return KzEventIteratorNext(iterator_); }
  void Reset() { KzEventIteratorReset(iterator_); }
  void SetFrameRange(uint32_t first, uint32_t last) {
    KzEventIteratorSetFrameRange(iterator_, first, last);
  }
  const KzEvent* GetEvent() { return KzEventIteratorGetEvent(iterator_); }
  const KzScopeRecord* GetScope(uint32_t threadId, uint32_t index) {
    return KzEventIteratorGetScope(iterator_, threadId, index);
  }
  const KzScopeRecord* GetCurrentScope(uint32_t index) {
    return KzEventIteratorGetCurrentScope(iterator_, index);
  }
  const uint64_t* GetEntry() { return KzEventIteratorGetEntry(iterator_); }
  uint32_t GetEntryWordCount() { return KzEventIteratorGetEntryWordCount(iterator_); }
  const uint64_t* GetEntryWord(uint32_t index) {
    return KzEventIteratorGetEntryWord(iterator_, index);
  }
  uint32_t GetEntryHalf(uint32_t index, uint32_t half) {
    return KzEventIteratorGetEntryHalf(iterator_, index, half);
  }
  uint32_t GetScopeLabelCount(uint32_t threadId, uint32_t index) {
    return KzEventIteratorGetScopeLabelCount(iterator_, threadId, index);
  }
  uint32_t GetEventScopeLabelCount() { return KzEventIteratorGetEventScopeLabelCount(iterator_); }

  ExtendedInfo GetExtendedInfo();
  TextSpanView GetLabelTextRaw();
  std::optional<std::string> GetLabelText();
  // 48-bit label addresses by value, 0 when there is none.
  uint64_t GetLabelAddress();
  uint64_t GetScopeLabel(uint32_t threadId, uint32_t index, uint32_t labelIndex);
  uint64_t GetEventScopeLabel(uint32_t labelIndex);
  // The texts behind those addresses.
  TextSpanView GetScopeLabelTextRaw(uint32_t threadId, uint32_t index, uint32_t labelIndex);
  std::optional<std::string> GetScopeLabelText(uint32_t threadId, uint32_t index,
                                               uint32_t labelIndex);
  TextSpanView GetEventScopeLabelTextRaw(uint32_t labelIndex);
  std::optional<std::string> GetEventScopeLabelText(uint32_t labelIndex);

  // Builds the option table and makes the iterator use it.
  void SetOptions(const EventIteratorOptions& options);

 private:
  TextSpanView LabelTextAt(const uint64_t* address);

  std::shared_ptr<SessionHandle> handle_;
  KzEventIterator* iterator_ = nullptr;
};

// Walks the counter tree depth-first; shares the session as EventIterator
// does.
class CounterIterator {
 public:
  explicit CounterIterator(std::shared_ptr<SessionHandle> handle);
  explicit CounterIterator(const Session& session) : CounterIterator(session.Handle()) {}
  ~CounterIterator();
  CounterIterator(CounterIterator&& other) noexcept;
  CounterIterator& operator=(CounterIterator&& other) noexcept;
  CounterIterator(const CounterIterator&) = delete;
  CounterIterator& operator=(const CounterIterator&) = delete;

  KzCounterIterator* Raw() const { return iterator_; }

  bool Next() { return KzCounterIteratorNext(iterator_); }
  void Reset() { KzCounterIteratorReset(iterator_); }
  const KzCounterNode* GetNode() { return KzCounterIteratorGetNode(iterator_); }
  const uint32_t* GetPath(uint32_t* count) { return KzCounterIteratorGetPath(iterator_, count); }
  uint32_t GetPathId(uint32_t index) { return KzCounterIteratorGetPathId(iterator_, index); }

  // Walks from these counters instead of every top-level one (all of them
  // again for an empty list).
  void SetOptions(const std::vector<uint32_t>& rootIds);

 private:
  std::shared_ptr<SessionHandle> handle_;
  KzCounterIterator* iterator_ = nullptr;
};

// --- Host control, process-wide (true when the flat result is) ---

bool EnableControl(bool on);
bool IsControlCompatible();
bool IsHostAvailable();
bool IsHostReady();
bool SendControl10001(const std::string& name, uint32_t slot);
bool SendControl10002();
bool SendControl10003(uint32_t slot, bool on);
bool SendControl10006(uint32_t slot);
bool SendControl10007(uint32_t value);
// The host's 28-byte stream status; all zero when there is no reply.
struct StreamStatus {
  uint8_t bytes[28] = {};
};
StreamStatus SendControl10004();

// --- Factories: null when the flat creation fails; a data context given
// to them is taken over, and destroyed on failure as well ---

std::unique_ptr<Session> CreateSession(std::unique_ptr<QDMX::IDataContext> dataContext,
                                       uint32_t cacheBytes, bool indexed = false);
std::unique_ptr<Session> CreateSessionFromBuffer(const void* data, uint32_t size,
                                                 bool indexed = false);
std::unique_ptr<Session> CreateSessionFromFile(const std::string& path, uint32_t cacheBytes,
                                               bool indexed = false);
std::unique_ptr<Session> CreateSessionFromHost(void* user, uint32_t flag, uint32_t cacheBytes,
                                               bool indexed = false);
std::unique_ptr<Session> CreateSessionFromIO(const QDMX::ExternalIOCallbacks* table, void* user,
                                             uint32_t cacheBytes, bool indexed = false);

// The viewer page's base path (see SetViewerBasePath): the settings value
// the profiler passes once. False, with the path unchanged, for a text the
// page could not carry safely; the caller logs that.
bool setHtmlAssetsBaseUrl(const std::string& path);

}  // namespace LibKZ
