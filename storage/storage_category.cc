/*
 * Keeps the per-category facts of stored blobs in one table indexed by the category's number, and
 * answers name and priority from it and lifetime from flags. Lookups check the range first, so a
 * number read from a row or a file can't reach past the table. Two conversions turn raw integers
 * into categories: one silently maps all but 1 to 45 to Invalid, the other accepts 0 to 45 and
 * logs the rest.
 */
#include "storage/storage_category.h"

#include <array>

#include "storage/storage_log.h"

// The defaults come to one hour and six days: 518400 / 86400 = 6.
ZVT_DFINT(SQLiteCacheAssetDeliveryResponseTTLSeconds, 3600)
ZVT_DFINT(SQLiteCachePreloadedCacheTTLSeconds, 518400)

namespace ZVT::ZvtStorage {

namespace {

struct CategoryInfo {
  std::string_view name;
  uint8_t priority;  // 0 for the two entries that are no real category
};

// The position is the category's number, so the order must follow the enum: entry 11 is
// AssetDeliveryResponse. The extra slot holds Unknown at 46. A new category needs its row here and
// both constants in the header raised; a row left out would leave an empty name at the end without
// a build error.
constexpr std::array<CategoryInfo, kStorageCategoryCount + 1> kCategories = {{
    {"Invalid", 0},
    {"ZvtStorageInternalOpenCount", 3},
    {"ZvtStorageInternalLow", 1},
    {"ZvtStorageInternalMedium", 2},
    {"ZvtStorageInternalHigh", 3},
    {"ZvtStorageInternalPermanent", 4},
    {"ZvtStorageInternalSelfTest", 1},
    {"ZvtStorageInternalStressTest", 1},
    {"ZvtStorageInternalFree1", 1},
    {"ZvtStorageInternalFree2", 1},
    {"HTTP", 1},
    {"AssetDeliveryResponse", 1},
    {"LocalAvatar", 3},
    {"SessionTracking", 3},
    {"BexarMetadata", 4},
    {"BexarThumbnail", 4},
    {"BexarData", 4},
    {"GLES3Shaders", 3},
    {"CrashMetrics", 1},
    {"SerializedInstanceData", 4},
    {"ScreenshotCaptures", 4},
    {"ExperienceStringMaps", 3},
    {"JoinSharedStringCache", 3},
    {"BexarFeedVideos", 3},
    {"LocalRuntimeContentStorage", 5},
    {"ServerRuntimeContentCache", 1},
    {"UpdateController", 1},
    {"TelemetryReliabilityCounters", 3},
    {"LayeredClothingFileMesh", 1},
    {"OTAAssetsManifests", 3},
    {"AssistantHistory", 4},
    {"PreloadedCache", 3},
    {"VantryEditModeRuntimeContentStorage", 5},
    {"ExperiencesClientStorage", 1},
    {"ZorvatClientStorage", 2},
    {"TorvikSessionHistory", 3},
    {"VantryUserSettings", 4},
    {"AudioStorage", 2},
    {"UserGameSettings", 2},
    {"PlayerDataRecord", 4},
    {"PlayerDataDelta", 4},
    {"OfflineManifest", 4},
    {"OfflinePlace", 4},
    {"OfflineAsset", 4},
    {"TelemetryOutbox", 4},
    {"Scene3DSnapshotCaptures", 4},
    {"Unknown", 0},
}};

constexpr std::array<std::string_view, 9> kPolicyNames = {"RR",  "WRR",   "LRU", "LFU",  "Score",
                                                          "MRU", "WTLFU", "ARC", "SIEVE"};

bool isReal(uint32_t value) { return value >= 1 && value <= kMaxStorageCategory; }

}  // namespace

std::string_view getStorageCategoryName(StorageCategory category) {
  const auto value = static_cast<uint32_t>(category);
  return value < kCategories.size() ? kCategories[value].name : kCategories.back().name;
}

StoragePriority getStoragePriority(StorageCategory category) {
  const auto value = static_cast<uint32_t>(category);
  // The check keeps the 0 of the Invalid and Unknown rows from being cast to a priority that the
  // enum doesn't have.
  return isReal(value) ? static_cast<StoragePriority>(kCategories[value].priority)
                       : StoragePriority::Low;
}

int32_t getStorageCategoryTtlSeconds(StorageCategory category) {
  switch (category) {
    case StorageCategory::AssetDeliveryResponse:
      return DFInt::SQLiteCacheAssetDeliveryResponseTTLSeconds.get();
    case StorageCategory::PreloadedCache:
      return DFInt::SQLiteCachePreloadedCacheTTLSeconds.get();
    default:
      return 0;
  }
}

StorageCategory toValidStorageCategory(uint32_t value) {
  return isReal(value) ? static_cast<StorageCategory>(value) : StorageCategory::Invalid;
}

StorageCategory safeIntToStorageCategory(uint32_t value) {
  // 0 passes without a warning as Invalid itself; 46, though it has a name, is logged and refused.
  if (value <= kMaxStorageCategory) return static_cast<StorageCategory>(value);
  ZVT_STORAGE_LOG(Warning, "[DFLog::ZvtStorage] safeIntToStorageCategory, invalid category: {}",
                  value);
  return StorageCategory::Invalid;
}

std::string_view getCachePolicyName(uint32_t index) {
  return index < kPolicyNames.size() ? kPolicyNames[index] : std::string_view("Unknown");
}

}  // namespace ZVT::ZvtStorage
