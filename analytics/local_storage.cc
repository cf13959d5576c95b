/*
 * Keeps text items in memory and mirrors them to one JSON file, with loads and flushes that may
 * run on other threads. A load reads the file under guard_ and fileGuard_, merges its string
 * members into items_ under storeGuard_, publishes loadState_ and then runs the waiting callbacks.
 * Flush requests gather in currentBatch_; whoever first sets the batch's taken flag writes the
 * store, after putting a fresh batch in its place, and hands the result to waiters and callbacks.
 * Items are serialised while guard_ is held, but the disk write needs just fileGuard_.
 */
#include "analytics/local_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/data/bump_arena.h"
#include "base/data/file_system.h"
#include "base/data/json_document.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/global_state.h"
#include "base/runtime/memory.h"
#include "base/runtime/service_urls.h"
#include "base/runtime/system_util.h"
#include "base/tasks/atomic_bump_arena.h"
#include "base/tasks/profiler.h"
#include "base/tasks/scheduler.h"
#include "base/tasks/shared_alloc.h"
#include "base/tasks/thread.h"
#include "platform/fd.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"

ZVT_FFLAG(EnableCookieStorageReportLoadResult, true)
ZVT_FFLAG(LocalStorageLoadNonThrowingExists, true)
ZVT_FFLAG(LocalStorageReserveStoreJsonCapacity, false)
ZVT_DFFLAG(LocalStorageArenaOptimization, false)

ZVT_FLOG(LocalStorage, 6, 2)

namespace ZVT {

namespace {

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

const uint32_t g_localStorageCategory = Memory::registerCategory("localstorage", 0);

std::string systemErrorText(int error) { return std::system_category().message(error); }

// A load callback's wake-up: set once, waited for with the lock held.
struct LoadEvent {
  TVQ::Mutex mutex{"LocalStorageLoadEvent"};
  TVQ::Condition condition{"LocalStorageLoadEvent"};
  bool signalled = false;
};

// The arena serialisation's region: what fits builds the JSON without the
// general heap; the flush threads' 1 MiB stacks hold it.
constexpr size_t kFlushRegionBytes = 524288;
// Twice kFlushRegionBytes, so half of the stack remains for the call frames above and below the
// region.
constexpr size_t kFlushThreadStack = 1048576;

// The bump arena's upstream: the default arena, with the blocks still held
// when the write ends given back (the JSON writer's buffer never returns its
// last block).
class FlushUpstreamArena final : public TVQ::Arena {
 public:
  // Uses the layout recorded with each block, since the default arena takes size and alignment
  // back on release. The bump arena and the writer must be gone by now, because their blocks are
  // freed here.
  ~FlushUpstreamArena() override {
    for (const auto& [block, layout] : live_)
      TVQ::Arena::getDefaultArena()->deallocate(block, layout.size, layout.alignment);
  }
  // live_ is changed without a lock, so one instance serves one serialisation on one thread.
  bool isThreadSafe() const override { return false; }
  const char* getErrorName(uint32_t error) const override {
    return TVQ::Arena::getDefaultArena()->getErrorName(error);
  }
  uint32_t resize(void** slot, TVQ::Layout oldLayout, TVQ::Layout newLayout,
                  TVQ::Relocator relocator) override {
    // The call below may overwrite the slot, so the old pointer is saved first to find its entry
    // in live_.
    void* const old = *slot;
    const uint32_t status =
        TVQ::Arena::getDefaultArena()->resize(slot, oldLayout, newLayout, relocator);
    // A failed resize leaves live_ as it was.
    if (status != TVQ::kArenaOk) return status;
    // Growing a block from 100 to 200 bytes replaces its entry, even if the address stays the
    // same, because the recorded size must match at release. A new size of 0 drops the entry and
    // adds none.
    if (old != nullptr && oldLayout.size != 0) {
      const auto found = std::find_if(live_.begin(), live_.end(),
                                      [old](const auto& entry) { return entry.first == old; });
      if (found != live_.end()) live_.erase(found);
    }
    if (*slot != nullptr && newLayout.size != 0) live_.emplace_back(*slot, newLayout);
    return status;
  }

 private:
  std::vector<std::pair<void*, TVQ::Layout>> live_;
};

MicroProfileTimerToken asyncFlushTimer() {
  // The static initialiser runs once even when several flush threads arrive together, so the timer
  // is added to the frame-time list a single time.
  static const MicroProfileTimerToken token = [] {
    const MicroProfileTimerToken made =
        Profiler::getToken("LocalStorage", "asyncFlushTask", -1, 255);
    Profiler::ProfileFrameTime::addTimer(made);
    return made;
  }();
  return token;
}

// Runs a flush's task in the background: a scheduler task "LocalStorage"
// once the flags are loaded; before that (and after the scheduler's
// shutdown) a detached thread of its own.
template <typename Task>
void runFlushTask(Task task, const char* name = "LocalStorage") {
  if (Flag::areFlagsLoaded() && TaskScheduler::runInBackground(name, task, nullptr)) return;
  try {
    // The thread gets a copy of the task. Moving it in would leave nothing to call in the handler
    // below when the thread cannot start.
    std::thread(task).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the work is done here rather than lost.
    task();
  }
}

std::shared_ptr<LocalStorage::FlushBatch> makeBatch() {
  return makeSharedObject<LocalStorage::FlushBatch>();
}

}  // namespace

// The first batch exists from construction, so flush() and flushBlocking() can use currentBatch_
// without a null check.
LocalStorage::LocalStorage() : currentBatch_(makeBatch()) {}

LocalStorage::~LocalStorage() { joinPlainThreads(); }

void LocalStorage::joinPlainThreads() {
  std::vector<std::thread> threads;
  {
    Lock lock(threadsGuard_);
    // The list is emptied under the guard and joined outside it, so a slow load does not hold up a
    // loadAsync() that wants to add a thread. A second caller finds the list empty and returns at
    // once, without waiting for the threads the first one took.
    threads.swap(plainThreads_);
  }
  for (std::thread& thread : threads) {
    // The last reference can go on a load thread itself, which cannot join
    // itself; it ends right after.
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else if (thread.joinable())
      thread.join();
  }
}

std::optional<std::string> LocalStorage::getSubdirectory() { return std::nullopt; }

std::string LocalStorage::getFileName() { return "localStorage.json"; }

std::shared_ptr<const LocalStorage::ItemMap> LocalStorage::getDefaults() {
  return getDefaultValueMap();
}

std::string LocalStorage::getFilePath() {
  std::string relative = "LocalStorage";
  if (std::optional<std::string> sub = getSubdirectory()) {
    relative += '/';
    relative += *sub;
  }
  std::string folder =
      FileSystem::getUserDirectory(true, FileSystem::kUserDirectoryData, relative.c_str());
  // This test must precede back(), which is undefined on an empty string. writeJsonFile() turns
  // the empty path into Failed.
  if (folder.empty()) return {};
  if (folder.back() != '/') folder += '/';
  return folder + getEnvironmentPrefix() + getFileName();
}

void LocalStorage::onFileLoaded(std::string_view, std::string_view) {}

void LocalStorage::runBackgroundTask(const char* name, std::function<void()> task) {
  runFlushTask(std::move(task), name);
}

std::string LocalStorage::getEnvironmentPrefix() {
  if (ServiceUrls::isProductionDomain()) return {};
  const std::string& domain = GlobalState::getBaseDomain();
  // The first character is dropped as the leading dot: a base domain of ".abc" gives "abc_". The
  // empty case is split off because substr(1) throws on an empty string.
  std::string prefix = domain.empty() ? std::string() : domain.substr(1);
  prefix += '_';
  return prefix;
}

std::shared_ptr<LocalStorage::ItemMap> LocalStorage::getDefaultValueMap() {
  // Never destroyed: stores read their defaults up to exit.
  static auto* map = new std::shared_ptr<ItemMap>(std::make_shared<ItemMap>());
  return *map;
}

bool LocalStorage::registerDefaultValue(const std::string& key, const std::string& value) {
  // emplace keeps the first value registered for a key; a later registration with another value
  // changes nothing. The map has no lock here, so registering must not overlap reads on other
  // threads.
  getDefaultValueMap()->emplace(key, value);
  return true;
}

// --- Items -------------------------------------------------------------------

void LocalStorage::throwUnregistered(const char* operation, std::string_view key) const {
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(this));
  std::string message = "LocalStorage::";
  message += operation;
  message += " - [";
  message += address;
  message += "] Key \"";
  message += key;
  message += "\" was not registered for this local storage object";
  throw std::runtime_error(message);
}

// The key is checked against the defaults before the items are looked at, so an unregistered key
// found in the file stays in items_ but cannot be read here. The result is copied while
// storeGuard_ is still held.
std::string LocalStorage::getItem(std::string_view key) {
  const std::shared_ptr<const ItemMap> defaults = getDefaults();
  const auto registered = defaults->find(key);
  if (registered == defaults->end()) throwUnregistered("getItem", key);
  Lock lock(storeGuard_);
  const auto stored = items_.find(key);
  return stored != items_.end() ? stored->second : registered->second;
}

void LocalStorage::getItems(std::span<const std::string_view> keys,
                            std::vector<std::string>& values) {
  const std::shared_ptr<const ItemMap> defaults = getDefaults();
  // The defaults map outlives the call (the held pointer keeps it), so its
  // values can be pointed to while the items are read.
  std::vector<const std::string*> fallbacks;
  fallbacks.reserve(keys.size());
  // The whole key list is checked before the output is touched: if the third key is unregistered,
  // the throw leaves the caller's vector as it was.
  for (const std::string_view key : keys) {
    const auto registered = defaults->find(key);
    if (registered == defaults->end()) throwUnregistered("getItem", key);
    fallbacks.push_back(&registered->second);
  }
  values.clear();
  values.reserve(keys.size());
  Lock lock(storeGuard_);
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto stored = items_.find(keys[i]);
    values.push_back(stored != items_.end() ? stored->second : *fallbacks[i]);
  }
}

void LocalStorage::setItem(std::string_view key, std::string_view value) {
  const std::shared_ptr<const ItemMap> defaults = getDefaults();
  if (defaults->find(key) == defaults->end()) throwUnregistered("setItem", key);
  {
    Lock lock(storeGuard_);
    // The key is noted before the values are compared, so setting an equal value counts too. If
    // memory holds "1" and the file "2", setting "1" during the load must still keep the file's
    // "2" out. The search keeps the list free of duplicates.
    if (loadRunning_ && std::find(keysSetDuringLoad_.begin(), keysSetDuringLoad_.end(), key) ==
                            keysSetDuringLoad_.end())
      keysSetDuringLoad_.emplace_back(key);
    const auto stored = items_.find(key);
    // A first store counts as a change even when the value equals the key's default, so
    // onItemChanged fires although getItem() would have returned the same text before.
    if (stored == items_.end()) {
      items_.emplace(std::string(key), std::string(value));
    } else if (stored->second != value) {
      stored->second.assign(value);
    } else {
      return;
    }
  }
  // Fired with storeGuard_ released, so a handler can read or set items of this store without
  // blocking on its own thread.
  onItemChanged(std::string(key), std::string(value));
}

void LocalStorage::clear() {
  {
    Lock lock(storeGuard_);
    items_.clear();
  }
  // Fired even when the store was already empty; onItemChanged is not fired for the removed items.
  onCleared();
}

LocalStorage::ItemMap LocalStorage::getItems() {
  Lock lock(storeGuard_);
  return items_;
}

json::Writer LocalStorage::serializeItems() {
  Lock lock(storeGuard_);
  size_t capacity = 0;
  if (FFlag::LocalStorageReserveStoreJsonCapacity) {
    size_t sum = 0;
    size_t longest = 0;
    for (const auto& [key, value] : items_) {
      // The 6 covers four quotes, a colon and a comma for one item. With a=bc and key=value the
      // sum is 9 + 14 = 23 and the longest text 5, so the capacity is 4 + 23 + 30 = 57 for 24
      // bytes of JSON. Texts that grow by escaping use up part of the difference.
      sum += key.size() + value.size() + 6;
      longest = std::max({longest, key.size(), value.size()});
    }
    capacity = 4 + sum + 6 * longest;
  }
  // Zero means the flag is off: with it on, even an empty store gives a capacity of 4.
  json::Writer writer = capacity != 0 ? json::Writer(capacity, json::Writer::Type::kCompact)
                                      : json::Writer(json::Writer::Type::kCompact);
  writer.startObject();
  for (const auto& [key, value] : items_) writer.keyValue(key, value);
  writer.endObject();
  return writer;
}

// --- Loading -----------------------------------------------------------------

void LocalStorage::runLoadTask() {
  Memory::CategoryScope category(g_localStorageCategory);
  // The exchange lets one caller claim the load. If loadBlocking() or loadIfNotStarted() got there
  // before this task was scheduled, the task ends without reading the file again.
  if (!loadStarted_.exchange(true)) load();
}

void LocalStorage::loadAsync() {
  // From the request on, not from the task's start: a task that starts
  // late may find the file this process has written meanwhile, older than
  // what it set since.
  beginTrackingLoad();
  std::weak_ptr<LocalStorage> weak = weak_from_this();
  auto task = [weak] {
    if (std::shared_ptr<LocalStorage> self = weak.lock()) self->runLoadTask();
  };
  if (Flag::areFlagsLoaded() && TaskScheduler::runInBackground("LocalStorage", task, nullptr))
    return;
  // Before the flags are known (or once the scheduler has shut down) the
  // load gets a thread of its own.
  Lock lock(threadsGuard_);
  try {
    plainThreads_.emplace_back(task);
  } catch (const std::system_error& error) {
    // Unlike runFlushTask(), this does not fall back to doing the work on the calling thread:
    // reload() calls with guard_ held, and load() takes that same guard.
    throw std::system_error(error.code(), "thread constructor failed");
  }
}

void LocalStorage::beginTrackingLoad() {
  Lock store(storeGuard_);
  // load() calls this again after loadAsync() already has. Returning here keeps the keys set
  // between the request and the start of the load; clearing them would let the file overwrite
  // those newer values.
  if (loadRunning_) return;
  loadRunning_ = true;
  keysSetDuringLoad_.clear();
}

void LocalStorage::loadBlocking() {
  // A load that was requested but has not begun is claimed here and run on this thread; the queued
  // task then finds the flag set and does nothing.
  if (!loadStarted_.exchange(true)) {
    load();
    return;
  }
  joinPlainThreads();
  // Shared with the callback, so the mutex and condition stay alive until the callback has
  // finished with them, even if the waiter wakes and returns first.
  auto event = std::make_shared<LoadEvent>();
  // The event's mutex is not yet held here, because a load that has already ended makes
  // whenLoaded() run the callback on this very thread, and the callback takes that mutex.
  whenLoaded([event](bool) {
    Lock lock(event->mutex);
    event->signalled = true;
    event->condition.notifyAll();
  });
  Lock lock(event->mutex);
  // The predicate covers a signal given before the wait began: signalled is already true then, and
  // the wait ends without a notification.
  event->condition.waitUntilLocked(lock, TVQ::getInfiniteDeadline(),
                                   [&event] { return event->signalled; });
}

void LocalStorage::loadIfNotStarted() {
  if (!loadStarted_.exchange(true)) load();
}

void LocalStorage::whenLoaded(const TVQ::function<void(bool)>& callback) {
  LoadState state;
  {
    // The state is read under the guard that notifyLoaded() holds while it takes the list. load()
    // stores the final state before that, so a callback either joins the list in time or sees the
    // ended load and runs below; it cannot be stranded between the two.
    Lock lock(pendingGuard_);
    state = loadState_.load(std::memory_order_acquire);
    if (state == LoadState::Pending) {
      pendingCallbacks_.push_back(callback);
      return;
    }
  }
  callback(state == LoadState::Loaded);
}

std::string LocalStorage::getLoadResult() {
  Lock lock(resultGuard_);
  return loadResult_;
}

void LocalStorage::setLoadResult(const char* result) {
  Lock lock(resultGuard_);
  // The first cause is kept: after "no_file", a later "file_read_empty" changes nothing.
  if (loadResult_.empty()) loadResult_ = result;
}

void LocalStorage::reload() {
  // Held to the end, so a load thread that starts at once waits at guard_ in load() until the flag
  // below is settled, and then sets the flag itself.
  Lock lock(guard_);
  flushDisabled_ = true;
  resetLoad();
  loadAsync();
  flushDisabled_ = false;
}

void LocalStorage::resetLoad() {
  // Reopens the claim for the next load and makes whenLoaded() queue callbacks again. items_ is
  // kept, so the next load merges the file over what is in memory and a key missing from the file
  // keeps its value.
  loadStarted_.store(false);
  loadState_.store(LoadState::Pending, std::memory_order_release);
}

std::optional<std::string> LocalStorage::readFile(const std::string& path, bool reporting,
                                                  std::string* detail) {
  // Records the result and its detail together, and just for the first cause, so that the detail
  // handed to onFileLoaded() belongs to the result it comes with.
  auto fail = [&](const char* result, int error) {
    if (!reporting) return;
    {
      Lock lock(resultGuard_);
      if (!loadResult_.empty()) return;
      loadResult_ = result;
    }
    // A failure no system call reported has no system error to tell.
    *detail = error != 0 ? systemErrorText(error) : std::string();
    FLOG_FMT(FLog::LocalStorage, 2, "[FLog::LocalStorage] LocalStorage failed to load: {}",
             *detail);
  };

  platform::WholeFile file =
      platform::readWholeFile(path.c_str(), SIZE_MAX, platform::Links::kRefuse);
  switch (file.status) {
    case platform::WholeFileStatus::kOpenFailed:
      FLOG_FMT(FLog::LocalStorage, 3, "[FLog::LocalStorage] LocalStorage failed to load: {}", path);
      fail("file_open_failed", file.error);
      return std::nullopt;
    case platform::WholeFileStatus::kTooLarge:
    case platform::WholeFileStatus::kReadFailed:
      FLOG_FMT(FLog::Warning, 3, "[FLog::Warning] LocalStorage loading data got invalid operation");
      fail("file_read_failed", file.error);
      return std::nullopt;
    case platform::WholeFileStatus::kRead:
      break;
  }
  // A file that opens and reads without error but holds no bytes counts as no data, so load() ends
  // as Failed and does not try to parse it.
  if (file.content.empty()) {
    FLOG_FMT(FLog::Warning, 3, "[FLog::Warning] LocalStorage loading file is empty");
    fail("length_0", 0);
    return std::nullopt;
  }
  return std::move(file.content);
}

// Runs in three stages: read and merge under guard_, stop tracking keys, then report and call back
// with the guards released. The failures handled on the way set a state and go on to the later
// stages, so waiters are woken after a failed load too.
void LocalStorage::load() {
  std::string detail;
  {
    Lock lock(resultGuard_);
    // A result left from an earlier load would otherwise win under the first-cause rule and be
    // reported for this one.
    loadResult_.clear();
  }
  const bool reporting = FFlag::EnableCookieStorageReportLoadResult.get();
  beginTrackingLoad();
  {
    // Held through reading and merging, so flush() and performFlushWith() wait here. Without it a
    // flush could replace the file with the items in memory before the file's own values had been
    // merged in.
    Lock guard(guard_);
    const std::string path = getFilePath();
    FLOG_FMT(FLog::LocalStorage, 3, "[FLog::LocalStorage] LocalStorage loading from path: {}",
             path);
    flushDisabled_ = true;

    std::optional<std::string> data;
    {
      Lock file(fileGuard_);
      bool read = true;
      // The separate existence test serves the report: it tells "no_file" apart from a file that
      // is there but cannot be opened. With reporting off, readFile() is tried straight away.
      if (reporting) {
        const FileSystem::Path filePath(path);
        if (FFlag::LocalStorageLoadNonThrowingExists) {
          FileSystem::ErrorCode ec;
          const bool present = FileSystem::exists(filePath, ec);
          // Absence is accepted when there is no error or the error says there is no such file.
          // With another error, such as denied permission, the answer is unknown, so the read is
          // tried and supplies the result.
          if (!present && (!ec || ec == boost::system::errc::no_such_file_or_directory)) {
            read = false;
          } else if (ec) {
            FLOG_FMT(FLog::LocalStorage, 3,
                     "[FLog::LocalStorage] LocalStorage exists() failed, trying to read anyway: {}",
                     ec.message());
          }
        } else {
          try {
            read = FileSystem::exists(filePath);
          } catch (const std::exception& error) {
            // The load never raises: an unanswerable test reads anyway.
            FLOG_FMT(FLog::LocalStorage, 3,
                     "[FLog::LocalStorage] LocalStorage exists() failed, trying to read anyway: {}",
                     error.what());
          }
        }
        if (!read) setLoadResult("no_file");
      }
      if (read) data = readFile(path, reporting, &detail);
    }

    if (!data) {
      // A failed load leaves items_ untouched, so reads go on giving values set in memory or the
      // defaults.
      loadState_.store(LoadState::Failed, std::memory_order_release);
      if (reporting) setLoadResult("file_read_empty");
    } else {
      // The mapped form of a store pads its object with zero bytes.
      size_t length = data->size();
      while (length > 0 && (*data)[length - 1] == '\0') --length;
      // The values can be credentials: the log gets the size, not the text.
      FLOG_FMT(FLog::LocalStorage, 3, "[FLog::LocalStorage] LocalStorage loading data: {} bytes",
               length);
      json::Document document(data->data(), length);
      if (document.hasParseError()) {
        const char* message = document.getParseErrorMessage();
        FLOG_FMT(FLog::LocalStorage, 3,
                 "[FLog::LocalStorage] LocalStorage failed to parse json, error: {}", message);
        loadState_.store(LoadState::Failed, std::memory_order_release);
        if (reporting) {
          Lock lock(resultGuard_);
          if (loadResult_.empty()) {
            loadResult_ = "json_parse_failure";
            detail = message;
          }
        }
      } else if (!document.isObject()) {
        FLOG_FMT(FLog::LocalStorage, 3,
                 "[FLog::LocalStorage] LocalStorage invalid json, not an object");
        loadState_.store(LoadState::Failed, std::memory_order_release);
        if (reporting) setLoadResult("json_not_object");
      } else {
        {
          // Held over the whole merge, so a reader sees the items from before the file or after
          // it, not a half-merged mixture.
          Lock store(storeGuard_);
          for (auto member = document.memberBegin(); member != document.memberEnd(); ++member) {
            const json::Value value = member->value();
            // One bad member does not fail the load: it is skipped, the rest are taken and the
            // state still becomes Loaded. The named result stays behind to show it.
            if (!value.isString()) {
              FLOG_FMT(FLog::LocalStorage, 3,
                       "[FLog::LocalStorage] LocalStorage invalid json member, not a std::string");
              if (reporting) setLoadResult("success_with_json_invalid_member");
              continue;
            }
            // What the process set while its storage loaded is newer than
            // the file.
            std::string name = member->name();
            if (std::find(keysSetDuringLoad_.begin(), keysSetDuringLoad_.end(), name) !=
                keysSetDuringLoad_.end())
              continue;
            // Merging does not fire onItemChanged, so listeners learn of file values through the
            // load callbacks. Keys without a registered default are kept as well, and the next
            // flush writes them back.
            items_.insert_or_assign(std::move(name), value.getString(""));
          }
        }
        // Stored after the merge with release order: a thread that sees Loaded through the
        // acquiring read also sees the merged items.
        loadState_.store(LoadState::Loaded, std::memory_order_release);
      }
    }
    flushDisabled_ = false;
  }
  {
    Lock store(storeGuard_);
    // Tracking ends after the merge, which needs the list. Keys set in the short time between are
    // noted and dropped here without effect.
    loadRunning_ = false;
    keysSetDuringLoad_.clear();
  }

  if (reporting) {
    std::string result;
    {
      Lock lock(resultGuard_);
      // An empty result means nothing went wrong on the way. It is copied so that the hook below
      // runs without resultGuard_.
      if (loadResult_.empty()) loadResult_ = "success";
      result = loadResult_;
    }
    onFileLoaded(result, detail);
  }
  // Comes after the hook, so onFileLoaded() has returned before the waiting callbacks run.
  notifyLoaded();
}

void LocalStorage::notifyLoaded() {
  std::vector<TVQ::function<void(bool)>> callbacks;
  bool loaded;
  {
    Lock lock(pendingGuard_);
    // Swapping the list out gives each callback a single run and lets it call whenLoaded() again,
    // which would block on pendingGuard_ if the callbacks ran under it.
    callbacks.swap(pendingCallbacks_);
    loaded = loadState_.load(std::memory_order_acquire) == LoadState::Loaded;
  }
  for (auto& callback : callbacks) callback(loaded);
}

// --- Flushing ----------------------------------------------------------------

void LocalStorage::enableFlush() {
  Lock lock(guard_);
  enableFlushUnlocked();
}

void LocalStorage::disableFlush() {
  Lock lock(guard_);
  disableFlushUnlocked();
}

bool LocalStorage::isFlushDisabled() {
  Lock lock(guard_);
  return flushDisabled_;
}

// Joins the current batch and starts a task for it if none was started. The task claims the batch
// and writes, unless flushBlocking() claimed it first.
void LocalStorage::flush(const TVQ::function<void(FlushResult)>& callback, bool profiled) {
  FLOG_FMT(FLog::LocalStorage, 3, "[FLog::LocalStorage] LocalStorage flushing");
  std::weak_ptr<FlushBatch> weakBatch;
  {
    Lock lock(guard_);
    if (flushDisabled_) {
      // Released before the callback, which may itself call enableFlush() or another method that
      // takes guard_.
      lock.unlock();
      if (callback) callback(FlushResult::Disabled);
      return;
    }
    // A weak reference is enough: once a blocking flush has written and replaced this batch, the
    // late task finds it gone or already taken and ends.
    weakBatch = currentBatch_;
    if (callback) currentBatch_->callbacks.push_back(callback);
    // The callback was added above this test, so it shares the pending write. Three flush() calls
    // before the task runs give one write and three callbacks with the same result.
    if (currentBatch_->taskStarted) return;
    currentBatch_->taskStarted = true;
  }
  std::weak_ptr<LocalStorage> weakSelf = weak_from_this();
  // Read once, so the thread chosen below and the place of the region agree. A change of the flag
  // in between could otherwise put the 524288-byte region on a stack not sized for it.
  const bool arena = DFFlag::LocalStorageArenaOptimization.get();
  auto task = [weakBatch, weakSelf, profiled, arena] {
    Memory::CategoryScope category(g_localStorageCategory);
    std::shared_ptr<FlushBatch> batch = weakBatch.lock();
    if (!batch || batch->taken.exchange(true)) return;
    std::shared_ptr<LocalStorage> self = weakSelf.lock();
    if (!self) return;
    if (profiled) {
      Profiler::ProfileFrameTimeScope scope(asyncFlushTimer());
      self->performFlushWith(batch, arena, arena);
    } else {
      self->performFlushWith(batch, arena, arena);
    }
  };
  if (arena) {
    TVQ::Thread::spawnDetached("LocalStorage::flush", task, kFlushThreadStack, 1);
    return;
  }
  runFlushTask(std::move(task));
}

LocalStorage::FlushResult LocalStorage::flushBlocking() {
  FLOG_FMT(FLog::LocalStorage, 3, "[FLog::LocalStorage] LocalStorage flushing (blocking)");
  std::shared_ptr<FlushBatch> batch;
  {
    Lock lock(guard_);
    if (flushDisabled_) {
      FLOG_FMT(FLog::LocalStorage, 3,
               "[FLog::LocalStorage] LocalStorage flushing (blocking) failed: flushing disabled");
      return FlushResult::Disabled;
    }
    // Copied under the guard and used after it is released: the flush that claimed the batch needs
    // guard_ to do its work, so waiting with it held would block both.
    batch = currentBatch_;
  }
  // Whoever changes the flag from false to true owns the write. A batch with a queued task can be
  // claimed here too, and the callbacks that joined it still get their result.
  if (batch->taken.exchange(true)) {
    batch->completed.Wait();
    return batch->result.load(std::memory_order_acquire);
  }
  if (!DFFlag::LocalStorageArenaOptimization.get()) return performFlushWith(batch, false, false);
  std::weak_ptr<LocalStorage> weakSelf = weak_from_this();
  // Stays Disabled if the store can no longer be reached when the thread runs.
  auto result = std::make_shared<std::atomic<FlushResult>>(FlushResult::Disabled);
  // The calling thread's stack size is unknown, so the region goes on a thread created with
  // kFlushThreadStack, and the caller waits for it to end.
  TVQ::Thread thread(
      "LocalStorage::flushBlocking",
      [weakSelf, batch, result] {
        if (std::shared_ptr<LocalStorage> self = weakSelf.lock())
          result->store(self->performFlushWith(batch, true, true), std::memory_order_release);
      },
      kFlushThreadStack, 0);
  thread.join();
  return result->load(std::memory_order_acquire);
}

LocalStorage::FlushResult LocalStorage::performFlush(const std::shared_ptr<FlushBatch>& batch) {
  // Off the flush threads the region is not on the stack.
  return performFlushWith(batch, DFFlag::LocalStorageArenaOptimization.get(), false);
}

LocalStorage::FlushResult LocalStorage::performFlushWith(const std::shared_ptr<FlushBatch>& batch,
                                                         bool arena, bool regionOnStack) {
  FlushResult result = FlushResult::Disabled;
  {
    Lock lock(guard_);
    // Replaced before the items are serialised. A value set before a request in the old batch is
    // therefore in this write, while a request from here on starts another write and cannot miss
    // its value.
    currentBatch_ = makeBatch();
    // Tested again because flushing may have been disabled between the request and this point. The
    // batch still completes below, with Disabled, so its waiters are released.
    if (flushDisabled_) {
      FLOG_FMT(FLog::LocalStorage, 3,
               "[FLog::LocalStorage] LocalStorage flush failed: flushing disabled");
    } else {
      const std::string path = getFilePath();
      if (!arena) {
        // Serialised straight from the items under their guard: a copy of
        // the map would cost an allocation per key and value on every write.
        const json::Writer writer = serializeItems();
        FLOG_FMT(FLog::LocalStorage, 3, "[FLog::LocalStorage] LocalStorage writing to file: {}",
                 path);
        // Taken before guard_ is released, so writes reach the file in the order their items were
        // serialised and an older snapshot cannot land over a newer one. Releasing guard_ next
        // lets new requests proceed during the disk write.
        Lock file(fileGuard_);
        lock.unlock();
        FLOG_FMT(FLog::LocalStorage, 3,
                 "[FLog::LocalStorage] LocalStorage will flush {} bytes to {}", writer.size(),
                 path);
        result = writeJsonFile(writer.getString(), writer.size(), path, false);
      } else {
        result = regionOnStack ? serializeAndWriteOnStack(lock, path)
                               : serializeAndWrite(lock, path, nullptr);
      }
    }
  }
  // The batch was replaced under "LocalStorageGuard" above, so no request
  // joins it any more. Without callbacks there is nothing to run on a
  // background thread: the result is handed over here, sparing every
  // blocking flush a task hop before its waiters wake.
  if (batch->callbacks.empty()) {
    batch->result.store(result, std::memory_order_release);
    batch->completed.Set();
    return result;
  }
  std::shared_ptr<FlushBatch> completed = batch;
  auto complete = [completed, result] {
    Memory::CategoryScope category(g_localStorageCategory);
    // The result goes in before the event is set, because a waiter in flushBlocking() reads it as
    // soon as it wakes. That waiter may return before the callbacks below have run.
    completed->result.store(result, std::memory_order_release);
    completed->completed.Set();
    std::vector<TVQ::function<void(FlushResult)>> callbacks;
    callbacks.swap(completed->callbacks);
    for (auto& callback : callbacks) callback(result);
  };
  runFlushTask(std::move(complete));
  return result;
}

LocalStorage::FlushResult LocalStorage::serializeAndWriteOnStack(TVQ::UniqueLock<TVQ::Mutex>& lock,
                                                                 const std::string& path) {
  // Takes 524288 bytes of stack, so the caller must be on a thread started with kFlushThreadStack.
  alignas(16) char region[kFlushRegionBytes];
  return serializeAndWrite(lock, path, region);
}

LocalStorage::FlushResult LocalStorage::serializeAndWrite(TVQ::UniqueLock<TVQ::Mutex>& lock,
                                                          const std::string& path, char* region) {
  // Declared before the arenas so that it is destroyed after them; they and the writer still use
  // the region until then.
  std::unique_ptr<char[]> heapRegion;
  if (region == nullptr) {
    heapRegion = std::make_unique<char[]>(kFlushRegionBytes);
    region = heapRegion.get();
  }
  // The order of these declarations matters: destruction runs backwards through writer, telemetry
  // and bump, and upstream goes last to free the blocks they still held.
  FlushUpstreamArena upstream;
  TVQ::BumpArena bump(&upstream, region, region + kFlushRegionBytes);
  TVQ::TelemetryArena telemetry(&bump);
  json::ArenaWriter writer(&telemetry, json::ArenaWriter::Type::kCompact);
  size_t entries = 0;
  {
    // Scoped so that storeGuard_ is released before fileGuard_ is taken: setters wait for the
    // serialisation but not for the disk.
    Lock store(storeGuard_);
    entries = items_.size();
    writer.startObject();
    for (const auto& [key, value] : items_) writer.keyValue(key, value);
    writer.endObject();
  }
  FLOG_FMT(FLog::LocalStorage, 4,
           "[FLog::LocalStorage] LocalStorage flush: {} entries, {} bytes JSON, {} bytes arena "
           "allocated",
           entries, writer.size(), telemetry.statistics().bytesAllocated.load());
  // The same handover as in performFlushWith(): fileGuard_ first, then guard_ is let go, which
  // keeps the writes in order.
  Lock file(fileGuard_);
  lock.unlock();
  return writeJsonFile(writer.getString(), writer.size(), path, true);
}

LocalStorage::FlushResult LocalStorage::writeJsonFile(const char* bytes, size_t length,
                                                      const std::string& path, bool formatLog) {
  if (formatLog)
    FLOG_FMT(FLog::LocalStorage, 5, "[FLog::LocalStorage] LocalStorage will flush {} bytes to {}",
             length, path);
  if (path.empty()) {
    FLOG_FMT(FLog::LocalStorage, 3,
             "[FLog::LocalStorage] LocalStorage failed to open file for flushing: {}", path);
    return FlushResult::Failed;
  }
  const int error = platform::replaceOwnerOnly(path, bytes, length);
  // These codes are logged as a failure to open the file and the remaining ones as a failed write.
  // Both give Failed, so the split affects the log alone.
  if (error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM || error == EEXIST ||
      error == ELOOP || error == EISDIR || error == EROFS) {
    FLOG_FMT(FLog::LocalStorage, 3,
             "[FLog::LocalStorage] LocalStorage failed to open file for flushing: {}", path);
    return FlushResult::Failed;
  }
  if (error != 0) {
    FLOG_FMT(FLog::Warning, 3, "[FLog::Warning] LocalStorage failed to write to disk");
    return FlushResult::Failed;
  }
  FLOG_FMT(FLog::LocalStorage, formatLog ? 5 : 3,
           "[FLog::LocalStorage] LocalStorage: Wrote {} bytes to disk", length);
  return FlushResult::Written;
}

// Collects the names first and removes them afterwards. The running list must include this
// process's own id, or a temporary it is writing now would count as stale.
size_t LocalStorage::removeStaleTemporaries(const std::string& folder,
                                            const std::vector<int>& running) {
  std::vector<FileSystem::DirectoryEntry> entries;
  FileSystem::listDirectoryFiles(folder, &entries);
  std::vector<std::string> stale;
  for (const FileSystem::DirectoryEntry& entry : entries) {
    // "<name>.<pid>.<n>.tmp": the writer's pid is the third part from the end.
    const size_t slash = entry.path.rfind('/');
    // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
    // name.
    const std::string_view name = std::string_view(entry.path).substr(slash + 1);
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    // For "a.json.123.4.tmp" the stem is "a.json.123.4": the last dot is at 10, the one before it
    // at 6, and the text between them gives pid 123.
    const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
    const size_t counterDot = stem.rfind('.');
    // A dot at 0 is ruled out because counterDot - 1 would wrap round below and search the whole
    // stem again.
    if (counterDot == std::string_view::npos || counterDot == 0) continue;
    const size_t pidDot = stem.rfind('.', counterDot - 1);
    if (pidDot == std::string_view::npos || pidDot == 0) continue;
    auto allDigits = [](std::string_view text) {
      // Ten digits at most keeps the number within long long, so strtoll cannot overflow. A name
      // such as "a.x1.4.tmp" fails the test and is left alone.
      return !text.empty() && text.size() <= 10 &&
             std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string_view pidText = stem.substr(pidDot + 1, counterDot - pidDot - 1);
    if (!allDigits(pidText) || !allDigits(stem.substr(counterDot + 1))) continue;
    const long long pid = std::strtoll(std::string(pidText).c_str(), nullptr, 10);
    // A temporary with this process's id that it is not writing was left by
    // an earlier holder of the id (in a pid namespace every start of the
    // application is process 1): waiting for that id to end would keep it
    // for good.
    const bool ownIdLeftByAnother =
        pid == SystemUtil::getProcessId() && !platform::isOwnTemporaryInFlight(name);
    // Kept when the writer is listed as running, unless the id is this process's own and the file
    // is not being written. A number too large for an int matches no entry and counts as ended.
    if (!ownIdLeftByAnother && std::find(running.begin(), running.end(), pid) != running.end())
      continue;
    stale.emplace_back(name);
  }
  size_t removed = 0;
  for (const std::string& name : stale) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    FileSystem::ErrorCode ec;
    // Counts just the files this call removed. One that is already gone or cannot be deleted is
    // passed over, and the loop goes on.
    if (FileSystem::remove(FileSystem::Path(path), ec) && !ec) ++removed;
  }
  return removed;
}

}  // namespace ZVT
