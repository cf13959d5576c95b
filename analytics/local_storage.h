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
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/data/json_writer.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/signal.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"

ZVT_DECLARE_FFLAG(EnableCookieStorageReportLoadResult)
ZVT_DECLARE_FFLAG(LocalStorageLoadNonThrowingExists)
ZVT_DECLARE_FFLAG(LocalStorageReserveStoreJsonCapacity)

namespace ZVT {

// Hashing that lets a map keyed by std::string be searched with a view.
struct TextKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

class LocalStorage : public std::enable_shared_from_this<LocalStorage> {
 public:
  // Key text to text; its maximum load factor is the standard 1.0.
  using ItemMap = std::unordered_map<std::string, std::string, TextKeyHash, std::equal_to<>>;

  enum class LoadState : uint8_t { Pending = 0, Failed = 1, Loaded = 2 };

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

  // --- Process-wide ----------------------------------------------------------

  // Empty on production, else the base domain without its leading dot and
  // "_" (just "_" when the base domain is empty).
  static std::string getEnvironmentPrefix();
  // The base store's default map, created empty on first use, kept to exit.
  static std::shared_ptr<ItemMap> getDefaultValueMap();
  // Adds (key, value) unless the key is present; returns true.
  static bool registerDefaultValue(const std::string& key, const std::string& value);

 protected:
  // The guard of load, flush set-up and flush enabling.
  TVQ::Mutex guard_{"LocalStorageGuard"};
  // True while a load runs (and, with flushing, when disabled).
  bool flushDisabled_ = false;

 private:
  // Reads the whole file; nullopt for no data, with the result and detail
  // set (first cause only) when reporting is on.
  std::optional<std::string> readFile(const std::string& path, bool reporting, std::string* detail);
  void setLoadResult(const char* result);
  [[noreturn]] void throwUnregistered(const char* operation, std::string_view key) const;
  void runLoadTask();
  void notifyLoaded();
  // Joins the plain load threads started so far (one running this call is
  // let go instead).
  void joinPlainThreads();

  std::atomic<LoadState> loadState_{LoadState::Pending};

  // Plain load threads (before the flags are loaded); each is joined by
  // loadBlocking or the destructor.
  TVQ::Mutex threadsGuard_{"LocalStorageThreadsGuard"};
  std::vector<std::thread> plainThreads_;

  std::vector<TVQ::function<void(bool)>> pendingCallbacks_;
  TVQ::Mutex pendingGuard_{"PendingLoadGuard"};

  ItemMap items_;
  TVQ::Mutex storeGuard_{"StoreGuard"};
  TVQ::Mutex fileGuard_{"FileLocalSGuard"};

  std::atomic<bool> loadStarted_{false};
  // Guarded by resultGuard_: written by the load, read from any thread.
  TVQ::Mutex resultGuard_{"LocalStorageResultGuard"};
  std::string loadResult_;
};

}  // namespace ZVT
