// Pins: which content keys an owner wants kept for offline use, in a SQLite
// database file of their own next to the main store. A pin only records
// intent; the SQLite store's pin-aware eviction asks isPinned and skips
// what it answers true for, nothing else is held back.
//
// Every operation prepares its statement on the manager's one connection
// and finalises it before returning, so one manager may be shared by every
// thread; the connection orders them. A manager that failed to open its
// file or to create its table stays not good, answers false or an empty
// set at once and never touches the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/storage_key.h"

namespace ZVT::ZvtStorage {

class Database;

class PinManager {
 public:
  // The table and its two indexes, created on open when missing.
  static constexpr const char* kSchema =
      "CREATE TABLE IF NOT EXISTS pins (id BLOB NOT NULL, ownerid INTEGER NOT NULL, category "
      "INTEGER NOT NULL, atime INTEGER DEFAULT 0 NOT NULL, PRIMARY KEY (id, ownerid)) STRICT, "
      "WITHOUT ROWID; CREATE INDEX IF NOT EXISTS pins_ownerid_idx ON pins (ownerid);CREATE "
      "INDEX IF NOT EXISTS pins_category_idx ON pins (category);";

  // Opens (or creates) the pins database at `path`; see isGood().
  explicit PinManager(const std::string& path);
  ~PinManager();
  PinManager(const PinManager&) = delete;
  PinManager& operator=(const PinManager&) = delete;

  // Pins the key for the owner; true also when that pair existed already.
  bool pinAsset(const StorageKey& key, int64_t owner);
  // Removes the owner's pin of the key; true when the statement finished,
  // whether or not there was one.
  bool unpinAsset(const StorageKey& key, int64_t owner);
  // Every owner's pins of the category.
  bool unpinCategory(StorageCategory category);
  bool unpinCategory(StorageCategory category, int64_t owner);
  bool unpinOwner(int64_t owner);
  // Whether any owner pins the key (by id only). False on any failure.
  bool isPinned(const StorageKey& key);
  // The keys of `keys` that are pinned; when a lookup fails part-way, all of
  // `keys`, so that a caller deciding what may go keeps everything.
  StorageKeySet pinnedList(const StorageKeySet& keys);
  // The owner's pinned keys, with the categories they were pinned under.
  StorageKeySet pinnedKeys(int64_t owner);
  // Pins, checks and unpins one key for owner 0; true when every step did
  // what it should.
  bool selfTest();

  bool isGood() const { return good_; }
  std::string getLastError() const { return lastError_; }

 private:
  std::unique_ptr<Database> database_;
  bool good_ = false;
  std::string lastError_;
};

}  // namespace ZVT::ZvtStorage
