#include "storage/pin_manager.h"

#include "storage/database.h"
#include "storage/statement.h"
#include "storage/storage_log.h"

namespace ZVT::ZvtStorage {

namespace {

constexpr const char* kPinSql =
    "INSERT OR IGNORE INTO pins(id, category, ownerid) VALUES(?, ?, ?);";
constexpr const char* kUnpinSql = "DELETE FROM pins WHERE id = ? AND ownerid = ?;";
constexpr const char* kUnpinCategorySql = "DELETE FROM pins WHERE category = ?;";
constexpr const char* kUnpinCategoryOwnerSql =
    "DELETE FROM pins WHERE category = ? AND ownerid = ?;";
constexpr const char* kUnpinOwnerSql = "DELETE FROM pins WHERE ownerid = ?;";
constexpr const char* kIsPinnedSql = "SELECT 1 FROM pins WHERE id = ? LIMIT 1;";
constexpr const char* kPinnedKeysSql = "SELECT id, category FROM pins WHERE ownerid = ?;";

// Categories are stored by number when real, else as 0.
int32_t categoryNumber(StorageCategory category) {
  return static_cast<int32_t>(toValidStorageCategory(static_cast<uint32_t>(category)));
}

}  // namespace

PinManager::PinManager(const std::string& path) : database_(std::make_unique<Database>(path)) {
  if (!database_->isOpen()) {
    const std::string error = database_->getLastError();
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] PinManager::PinManager, failed to open database: {}, "
                    "error: {}",
                    path, error);
    lastError_ = "Failed to open pin db: " + error;
    return;
  }
  if (!database_->exec(kSchema)) {
    const std::string error = database_->getLastError();
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] PinManager::PinManager, failed to create pins table: {}",
                    error);
    lastError_ = "Failed to create pins table: " + error;
    return;
  }
  good_ = true;
}

PinManager::~PinManager() {
  ZVT_STORAGE_LOG(Debug, "[DFLog::ZvtStorage] PinManager::~PinManager, destructed");
}

bool PinManager::pinAsset(const StorageKey& key, int64_t owner) {
  if (!good_) return false;
  Statement statement = database_->prepare(kPinSql);
  if (!statement.isOk()) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] PinManager::pinAsset, failed to prepare statement: {}",
                    statement.getError());
    return false;
  }
  // A failed bind leaves the statement failed, so the step reports it.
  statement.bindId(1, key);
  statement.bind(2, categoryNumber(key.getCategory()));
  statement.bind(3, owner);
  const bool done = statement.stepDone();
  if (!done)
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] PinManager::pinAsset, failure for key: {}, owner: {}",
                    key.toHex(), owner);
  statement.finalize();
  return done;
}

bool PinManager::unpinAsset(const StorageKey& key, int64_t owner) {
  if (!good_) return false;
  Statement statement = database_->prepare(kUnpinSql);
  if (!statement.isOk()) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] PinManager::unpinAsset, failed to prepare statement: {}",
                    statement.getError());
    return false;
  }
  statement.bindId(1, key);
  statement.bind(2, owner);
  const bool done = statement.stepDone();
  if (!done)
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] PinManager::unpinAsset, failure for key: {}, owner: {}",
                    key.toHex(), owner);
  statement.finalize();
  return done;
}

bool PinManager::unpinCategory(StorageCategory category) {
  if (!good_) return false;
  const int32_t number = categoryNumber(category);
  Statement statement = database_->prepare(kUnpinCategorySql);
  const bool done = statement.isOk() && statement.bind(1, number) && statement.stepDone();
  if (!done)
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] PinManager::unpinCategory, failed to delete pins for "
                    "category: {}",
                    number);
  statement.finalize();
  return done;
}

bool PinManager::unpinCategory(StorageCategory category, int64_t owner) {
  if (!good_) return false;
  const int32_t number = categoryNumber(category);
  Statement statement = database_->prepare(kUnpinCategoryOwnerSql);
  const bool done = statement.isOk() && statement.bind(1, number) && statement.bind(2, owner) &&
                    statement.stepDone();
  if (!done)
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] PinManager::unpinCategory, failed to delete pins for "
                    "category {}, owner: {}",
                    number, owner);
  statement.finalize();
  return done;
}

bool PinManager::unpinOwner(int64_t owner) {
  if (!good_) return false;
  Statement statement = database_->prepare(kUnpinOwnerSql);
  const bool done = statement.isOk() && statement.bind(1, owner) && statement.stepDone();
  if (!done)
    ZVT_STORAGE_LOG(
        Error, "[DFLog::ZvtStorage] PinManager::unpinOwner, failed to delete pins for owner: {}",
        owner);
  statement.finalize();
  return done;
}

bool PinManager::isPinned(const StorageKey& key) {
  if (!good_) return false;
  Statement statement = database_->prepare(kIsPinnedSql);
  if (!statement.isOk()) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] PinManager::isPinned, failed to prepare statement: {}",
                    statement.getError());
    return false;
  }
  const bool pinned = statement.bindId(1, key) && statement.stepRow();
  statement.finalize();
  return pinned;
}

StorageKeySet PinManager::pinnedList(const StorageKeySet& keys) {
  if (!good_) return {};
  Statement statement = database_->prepare(kIsPinnedSql);
  if (!statement.isOk()) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] PinManager::pinnedList, failed to prepare statement: {}",
                    statement.getError());
    return {};
  }
  StorageKeySet pinned;
  for (const StorageKey& key : keys) {
    statement.reset();
    bool failed = !statement.bindId(1, key);
    if (!failed) {
      if (statement.stepRow())
        pinned.insert(key);
      else
        failed = !statement.isOk();
    }
    if (failed) {
      ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] PinManager::pinnedList, failure for key: {}",
                      key.toHex());
      statement.finalize();
      // Unknown means kept: a caller choosing what may go must not lose a pin.
      return keys;
    }
  }
  statement.finalize();
  return pinned;
}

StorageKeySet PinManager::pinnedKeys(int64_t owner) {
  if (!good_) return {};
  Statement statement = database_->prepare(kPinnedKeysSql);
  if (!statement.isOk()) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] PinManager::pinnedKeys, failed to prepare statement: {}",
                    statement.getError());
    return {};
  }
  StorageKeySet result;
  if (statement.bind(1, owner)) {
    while (statement.stepRow()) {
      if (statement.getBytes(0) != static_cast<int32_t>(StorageKey::kIdLength)) continue;
      const StorageCategory category =
          safeIntToStorageCategory(static_cast<uint32_t>(statement.getInt(1)));
      result.insert(StorageKey::fromId(statement.getBlob(0), StorageKey::kIdLength, category));
    }
  }
  if (!statement.isOk()) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] PinManager::pinnedKeys, failed to read keys for owner: {}",
                    owner);
    result.clear();
  }
  statement.finalize();
  return result;
}

bool PinManager::selfTest() {
  const StorageKey key("PinManager::selfTest", StorageCategory::ZvtStorageInternalSelfTest);
  constexpr int64_t kOwner = 0;
  const char* failure = nullptr;
  if (!unpinAsset(key, kOwner))
    failure = "failed to remove old pin";
  else if (!pinAsset(key, kOwner))
    failure = "failed to add test pin";
  else if (!isPinned(key))
    failure = "failed to check pin";
  else if (!unpinAsset(key, kOwner))
    failure = "failed to unpin";
  else if (isPinned(key))
    failure = "failed to unpin post check";
  if (failure == nullptr) return true;
  ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] PinManager::selfTest, {}", failure);
  return false;
}

}  // namespace ZVT::ZvtStorage
