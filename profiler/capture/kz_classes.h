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

  // --- Self and bool ---
  Session& RequestFullReload() {
    KzRequestFullReload(session_);
    return *this;
  }
  bool IsContainerValid() { return KzIsContainerValid(session_); }

  // --- Id vectors ---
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
