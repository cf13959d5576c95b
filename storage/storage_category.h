// What kind of content a blob is: the category decides which store keeps
// it (SQLite, the permanent or the session-scoped file store), how long it
// may live and how much it weighs in eviction.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_DFINT(SQLiteCacheAssetDeliveryResponseTTLSeconds)
ZVT_DECLARE_DFINT(SQLiteCachePreloadedCacheTTLSeconds)

namespace ZVT::ZvtStorage {

// 0 is invalid, 1 to 45 are real; 46 names every value above 45.
enum class StorageCategory : uint32_t {
  Invalid = 0,
  ZvtStorageInternalOpenCount = 1,
  ZvtStorageInternalLow = 2,
  ZvtStorageInternalMedium = 3,
  ZvtStorageInternalHigh = 4,
  ZvtStorageInternalPermanent = 5,
  ZvtStorageInternalSelfTest = 6,
  ZvtStorageInternalStressTest = 7,
  ZvtStorageInternalFree1 = 8,
  ZvtStorageInternalFree2 = 9,
  HTTP = 10,
  AssetDeliveryResponse = 11,
  LocalAvatar = 12,
  SessionTracking = 13,
  BexarMetadata = 14,
  BexarThumbnail = 15,
  BexarData = 16,
  GLES3Shaders = 17,
  CrashMetrics = 18,
  SerializedInstanceData = 19,
  ScreenshotCaptures = 20,
  ExperienceStringMaps = 21,
  JoinSharedStringCache = 22,
  BexarFeedVideos = 23,
  LocalRuntimeContentStorage = 24,
  ServerRuntimeContentCache = 25,
  UpdateController = 26,
  TelemetryReliabilityCounters = 27,
  LayeredClothingFileMesh = 28,
  OTAAssetsManifests = 29,
  AssistantHistory = 30,
  PreloadedCache = 31,
  VantryEditModeRuntimeContentStorage = 32,
  ExperiencesClientStorage = 33,
  ZorvatClientStorage = 34,
  TorvikSessionHistory = 35,
  VantryUserSettings = 36,
  AudioStorage = 37,
  UserGameSettings = 38,
  PlayerDataRecord = 39,
  PlayerDataDelta = 40,
  OfflineManifest = 41,
  OfflinePlace = 42,
  OfflineAsset = 43,
  TelemetryOutbox = 44,
  Scene3DSnapshotCaptures = 45,
  Unknown = 46,
};

// The highest real category, and the size of the per-category tables of the
// statistics records (0 to 45).
inline constexpr uint32_t kMaxStorageCategory = 45;
inline constexpr uint32_t kStorageCategoryCount = 46;

// The priority class: 1 to 3 live in SQLite and weigh in its eviction score,
// 4 in the permanent file store (never evicted by capacity), 5 in the
// session-scoped file store (gone with its process session).
enum class StoragePriority : uint32_t {
  Low = 1,
  Medium = 2,
  High = 3,
  Permanent = 4,
  SessionScoped = 5,
};

// The name from the table; "Unknown" above 46.
std::string_view getStorageCategoryName(StorageCategory category);
// The priority class; Low outside 1 to 45.
StoragePriority getStoragePriority(StorageCategory category);
// Seconds a blob may live, 0 for no expiry: categories 11 and 31 read their
// flags, every other category has none.
int32_t getStorageCategoryTtlSeconds(StorageCategory category);
// The value when it is 1 to 45, else Invalid.
StorageCategory toValidStorageCategory(uint32_t value);
// An integer read back from a row or a file: 0 to 45 unchanged, anything
// larger (a negative number included) logs a warning and gives Invalid.
StorageCategory safeIntToStorageCategory(uint32_t value);
// The replacement policy's name: "RR", "WRR", "LRU", "LFU", "Score", "MRU",
// "WTLFU", "ARC", "SIEVE"; "Unknown" above 8.
std::string_view getCachePolicyName(uint32_t index);

// Whether the category's blobs live in one of the file stores' category
// folders (priority Permanent or SessionScoped).
inline bool isPermanentOrSessionScoped(StorageCategory category) {
  const StoragePriority priority = getStoragePriority(category);
  return priority == StoragePriority::Permanent || priority == StoragePriority::SessionScoped;
}

}  // namespace ZVT::ZvtStorage
