// ZVT::LocalStorage: a small persistent store of text values under text keys,
// kept in memory and mirrored into one JSON object file (one string member per
// item) under the user's application data folder. A concrete store names its
// file and the keys it accepts, each with a default; reading a key gives the
// stored value or its default. The file is loaded once per object, in the
// background or on the caller's thread, and the outcome is kept as a load
// state and, with reporting on, a named load result.
//
// Every instance must be owned by a shared pointer before it loads: the
// background load holds only a weak reference and does nothing once the
// object is gone.
//
// Lock order: "LocalStorageGuard" first; "FileLocalSGuard" (the file) and
// "StoreGuard" (the items) each under it, never together. "PendingLoadGuard"
// is never held with another guard. No guard is held while a signal, the
// load-result hook or a load callback runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "analytics/client_session_tracker.h"
#include "base/data/json_writer.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/signal.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"

ZVT_DECLARE_FFLAG(EnableCookieStorageReportLoadResult)
ZVT_DECLARE_FFLAG(LocalStorageLoadNonThrowingExists)
ZVT_DECLARE_FFLAG(LocalStorageReserveStoreJsonCapacity)
ZVT_DECLARE_DFFLAG(LocalStorageArenaOptimization)

namespace ZVT {

class LocalStorage : public std::enable_shared_from_this<LocalStorage> {
 public:
  // Key text to text; its maximum load factor is the standard 1.0.
  using ItemMap = SessionMetricTexts;

  enum class LoadState : uint8_t { Pending = 0, Failed = 1, Loaded = 2 };

  // What a flush made of the file.
  enum class FlushResult : int8_t { Disabled = 1, Failed = 2, Written = 3 };

  // The flush requests made before one write: they share that write and its
  // result. The storage always holds a current batch; the write replaces it
  // under "LocalStorageGuard", so later requests cause another write.
  struct FlushBatch {
    // Appended under "LocalStorageGuard" while the batch is current; run
    // once by the completion task, in the order they joined.
    std::vector<TVQ::function<void(FlushResult)>> callbacks;
    // Claimed by exactly one flush task or blocking flush.
    std::atomic<bool> taken{false};
    // Under "LocalStorageGuard": a flush task for this batch was started.
    // Later requests join the batch without starting another: that task
    // (or whoever claims the batch first) writes it, and serialises the
    // items only after it replaced the batch under the same guard.
    bool taskStarted = false;
    // Set once the result is stored, before the callbacks run.
    ClientSessionTracker::CEvent completed{true};
    std::atomic<FlushResult> result{FlushResult{0}};
  };

  LocalStorage();
  // Joins a plain load thread still held (or lets it go when the last
  // reference is released on that thread itself). Does not flush.
  virtual ~LocalStorage();
  LocalStorage(const LocalStorage&) = delete;
  LocalStorage& operator=(const LocalStorage&) = delete;

  // --- What a concrete store decides ---------------------------------------

  // A folder under "LocalStorage" to keep the file in; none by default.
  virtual std::optional<std::string> getSubdirectory();
  // "localStorage.json" by default.
  virtual std::string getFileName();
  // The registered keys with their defaults: only these may be read or
  // written. The map must outlive every use (a process-wide one).
  virtual std::shared_ptr<const ItemMap> getDefaults();
  // The user data folder's "LocalStorage" (and the sub-folder), created when
  // missing, with getEnvironmentPrefix() + getFileName(). The empty text
  // when that folder cannot be made, so nothing is read from elsewhere.
  virtual std::string getFilePath();
  // Called once a load ends, with reporting on, with the load result and
  // its detail. Does nothing by default.
  virtual void onFileLoaded(std::string_view result, std::string_view detail);

  // --- Items (any thread; each takes only "StoreGuard") ----------------------

  // The stored value, else the key's default. Throws std::runtime_error
  // "LocalStorage::getItem - [<address>] Key "<key>" was not registered for
  // this local storage object" for a key the defaults lack.
  std::string getItem(std::string_view key);
  // getItem for each of `keys`, in their order, into `values` (replaced),
  // under one hold of "StoreGuard"; the same registration error, before
  // anything is read.
  void getItems(std::span<const std::string_view> keys, std::vector<std::string>& values);
  // Stores the value (the same registration error, from "setItem") and fires
  // onItemChanged after releasing the guard, unless the stored value was
  // equal byte for byte. Never writes the file.
  void setItem(std::string_view key, std::string_view value);
  // Removes every item, then fires onCleared.
  void clear();
  // A copy of every stored item, registered or not.
  ItemMap getItems();
  // A compact JSON writer already holding the items as the file's object.
  json::Writer serializeItems();

  Signal<std::string, std::string> onItemChanged;
  Signal<> onCleared;

  // --- Loading ---------------------------------------------------------------

  // Starts a background load: a scheduler task "LocalStorage" once the
  // flags are loaded, a plain thread before that. Only the first start of a
  // load runs it. Throws std::system_error "thread constructor failed" when
  // a plain thread cannot start.
  void loadAsync();
  // Loads on the calling thread when no load has started; otherwise waits
  // for the load that is running or has run.
  void loadBlocking();
  // Runs one load on the calling thread, whether or not one started.
  void load();
  // Runs load() on the calling thread only when no load has started.
  void loadIfNotStarted();
  // Calls `callback` with (state == Loaded) at once when the load has ended,
  // else when it ends. `callback` must not be empty.
  void whenLoaded(const TVQ::function<void(bool)>& callback);
  LoadState getLoadState() const { return loadState_.load(std::memory_order_acquire); }
  std::string getLoadResult();
  // Loads again in the background.
  void reload();
  // Forgets that a load ran; for callers that hold "LocalStorageGuard".
  void resetLoad();

  // --- Flushing --------------------------------------------------------------

  // Asks for the whole store to be written in the background. Requests made
  // before the write starts share it; `callback` (may be empty) gets its
  // result on a "LocalStorage" background thread, or Disabled at once on
  // the calling thread. `profiled` measures the write as the frame-time
  // timer "LocalStorage"/"asyncFlushTask".
  void flush(const TVQ::function<void(FlushResult)>& callback = {}, bool profiled = false);
  // Writes the store now, or waits for the write of the current batch that
  // another flush already claimed, and gives its result.
  FlushResult flushBlocking();
  // Writes the store for `batch`, which the caller claimed; makes a fresh
  // batch current and hands `batch` its result through the completion task.
  FlushResult performFlush(const std::shared_ptr<FlushBatch>& batch);
  // Replaces the file at `path` with the bytes at once (a 0600 temporary
  // beside it, renamed over it; a link at `path` is replaced, never written
  // through). Written, or Failed on any error. `formatLog` selects the
  // arena serialisation's log lines.
  static FlushResult writeJsonFile(const char* bytes, size_t length, const std::string& path,
                                   bool formatLog = false);
  // Removes the temporaries "<name>.<pid>.<n>.tmp" in `folder` whose writer
  // `pid` is not among `running` (a writer killed mid-write leaves one), and
  // those with this process's id that it is not writing now (left by an
  // earlier process of that id). Gives how many it removed.
  static size_t removeStaleTemporaries(const std::string& folder, const std::vector<int>& running);

  // Each under "LocalStorageGuard".
  void enableFlush();
  void disableFlush();
  bool isFlushDisabled();
  // For callers that already hold "LocalStorageGuard".
  void enableFlushUnlocked() { flushDisabled_ = false; }
  void disableFlushUnlocked() { flushDisabled_ = true; }

  // --- Process-wide ----------------------------------------------------------

  // Empty on production, else the base domain without its leading dot and
  // "_" (just "_" when the base domain is empty).
  static std::string getEnvironmentPrefix();
  // The base store's default map, created empty on first use, kept to exit.
  static std::shared_ptr<ItemMap> getDefaultValueMap();
  // Adds (key, value) unless the key is present; returns true.
  static bool registerDefaultValue(const std::string& key, const std::string& value);

 protected:
  // Runs `task` as the background task `name` once the flags are loaded;
  // before that (or when the scheduler refuses it) on a detached thread of
  // its own, or here when no thread can start.
  static void runBackgroundTask(const char* name, std::function<void()> task);

  // The guard of load, flush set-up and flush enabling.
  TVQ::Mutex guard_{"LocalStorageGuard"};
  // True while a load runs (and, with flushing, when disabled).
  bool flushDisabled_ = false;
  // Held, under guard_, while the file is read or written.
  TVQ::Mutex fileGuard_{"FileLocalSGuard"};

 private:
  // Reads the whole file; nullopt for no data, with the result and detail
  // set (first cause only) when reporting is on.
  std::optional<std::string> readFile(const std::string& path, bool reporting, std::string* detail);
  void setLoadResult(const char* result);
  [[noreturn]] void throwUnregistered(const char* operation, std::string_view key) const;
  void runLoadTask();
  // Starts keeping the keys set from now on, unless a load already does.
  void beginTrackingLoad();
  // The write of performFlush: `arena` selects the arena serialisation,
  // `regionOnStack` that the calling thread's stack holds its region.
  FlushResult performFlushWith(const std::shared_ptr<FlushBatch>& batch, bool arena,
                               bool regionOnStack);
  // The arena serialisation and write, with "LocalStorageGuard" held by
  // `lock` (released once "FileLocalSGuard" is taken); `region` null takes
  // the region from the heap.
  FlushResult serializeAndWriteOnStack(TVQ::UniqueLock<TVQ::Mutex>& lock, const std::string& path);
  FlushResult serializeAndWrite(TVQ::UniqueLock<TVQ::Mutex>& lock, const std::string& path,
                                char* region);
  void notifyLoaded();
  // Joins the plain load threads started so far (one running this call is
  // let go instead).
  void joinPlainThreads();

  std::atomic<LoadState> loadState_{LoadState::Pending};

  // Under guard_; never empty.
  std::shared_ptr<FlushBatch> currentBatch_;

  // Plain load threads (before the flags are loaded); each is joined by
  // loadBlocking or the destructor.
  TVQ::Mutex threadsGuard_{"LocalStorageThreadsGuard"};
  std::vector<std::thread> plainThreads_;

  std::vector<TVQ::function<void(bool)>> pendingCallbacks_;
  TVQ::Mutex pendingGuard_{"PendingLoadGuard"};

  ItemMap items_;
  // From a load's request until it ended (under storeGuard_): the keys set
  // in memory since it was asked for, which the file's older values must
  // not overwrite.
  bool loadRunning_ = false;
  std::vector<std::string> keysSetDuringLoad_;
  TVQ::Mutex storeGuard_{"StoreGuard"};

  std::atomic<bool> loadStarted_{false};
  // Guarded by resultGuard_: written by the load, read from any thread.
  TVQ::Mutex resultGuard_{"LocalStorageResultGuard"};
  std::string loadResult_;
};

}  // namespace ZVT
