// ZVT::AppStorage: the client applications' per-user key/value file
// ("appStorage.json"), which the installer only reads: the reporter takes the
// user's identity from it, and the experiment bucketing the user id, the
// browser tracker id or a stored roll. The keys and their defaults come from
// app_storage_keys.inc and are registered at static initialisation.
//
// Also the experiment settings text (BucketSettings) and the bucket of this
// machine's user in an experiment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/local_storage.h"

namespace ZVT {

// One constant per registered key, holding the key's text:
// AppStorageKeys::UserId is "UserId".
namespace AppStorageKeys {
#define ZVT_APP_STORAGE_KEY(name, defaultValue) inline constexpr char name[] = #name;
#define ZVT_APP_STORAGE_DICE_ROLL_KEY(name, defaultValue) inline constexpr char name[] = #name;
#include "installer/app_storage_keys.inc"
#undef ZVT_APP_STORAGE_KEY
#undef ZVT_APP_STORAGE_DICE_ROLL_KEY

// True once the key table (resp. the two dice-roll keys) was registered, at
// static initialisation.
bool tableRegistered();
bool diceRollKeysRegistered();
}  // namespace AppStorageKeys

class AppStorage : public LocalStorage {
 public:
  // The file of the user's data folder (LocalStorage/appStorage.json, its
  // name prefixed off production).
  AppStorage();
  // The file "appStorage.json" in `folder`, exactly.
  explicit AppStorage(std::string&& folder);
  ~AppStorage() override;

  // The process-wide storage, made on first use, its load started in the
  // background then.
  static std::shared_ptr<AppStorage> instance();
  // The application storage's own defaults (the registered keys), created
  // empty on first use and kept to exit.
  static std::shared_ptr<ItemMap> getDefaultValueMap();

  std::string getFileName() override;
  std::shared_ptr<const ItemMap> getDefaults() override;
  std::string getFilePath() override;

 private:
  std::optional<std::string> folder_;
};

// Adds a key with its default to the application storage's defaults; a key
// already present keeps its first default. Returns true.
bool registerAppStorageKey(const std::string& key, const std::string& defaultValue);
// Registers "WinInstallerDiceRoll" and "WinPreExpDiceRoll". Returns true.
bool registerDiceRollKeys();

// The parsed settings text of one experiment.
struct BucketSettings {
  int32_t minRange = 0;        // lowest selected roll (v4, v5, v6)
  int32_t maxRange = 0;        // highest selected roll (v4, v5, v6)
  int32_t enrolledTenths = 0;  // share enrolled, in tenths (unversioned, v3)
  int32_t buckets = 0;         // bucket count (unversioned), the bucket (v3)
  std::string version;         // "", "v3", "v4", "v5" or "v6"
  bool valid = false;          // the whole text parsed
};

// "A;B" or "A-B" (unversioned), "v3-A-B", "v4-A-B", "v5-A-B" or "v6-A-B",
// each number a whole signed decimal fitting 32 bits. Never throws; any
// other text gives settings that are not valid.
BucketSettings parseBucketSettings(std::string_view text);

// The bucket of this machine's user: 0 or more for the unversioned and v3
// forms, 1 for the range forms, -1 for none (settings not valid, no user id,
// no or unreadable roll or tracker id). Waits for the storage to load.
int32_t getExperimentBucket(const BucketSettings& settings, AppStorage& storage);
int32_t getExperimentBucket(const BucketSettings& settings);  // AppStorage::instance()

// The stored "UserId", -1 when none or not a number. Waits for the storage
// to load.
int64_t readStoredUserId(AppStorage& storage);
int64_t readStoredUserId();  // AppStorage::instance()

// The roll conversions of the range forms, exposed for their tests: a
// signed 32-bit roll ("WinInstallerDiceRoll", "WinPreExpDiceRoll") and an
// unsigned 64-bit tracker id, each read as leading white space, an optional
// sign and the digits up to the first other character. nullopt when no digit
// follows or the number does not fit.
std::optional<int32_t> parseStoredRoll(std::string_view text);
std::optional<uint64_t> parseStoredTrackerId(std::string_view text);
// The tracker id's hash of the v5 form, 0 to 99.
uint64_t hashTrackerId(uint64_t trackerId);

}  // namespace ZVT
