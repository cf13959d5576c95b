// The file store: every blob in a file of its own under one root, named by
// the key's id in hexadecimal. Ordinary categories are spread over the 256
// subfolders "00" to "ff"; categories of priority Permanent or SessionScoped
// each have a folder "p" + category. A write goes to a temporary file in the
// root (tempFileName) and is published by a rename, so that a reader sees the
// old or the new complete file and never a half-written one.
//
// The store has no lock of its own: temporary names are unique per process
// and per write and created exclusively, the totals are atomics, and several
// processes may share a root (a new instance only removes temporary files
// whose writer no longer runs).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flags/fast_flags.h"
#include "storage/stats_reporter.h"
#include "storage/storage_interface.h"

ZVT_DECLARE_FINT(FileCacheDirAttemptCount)
ZVT_DECLARE_DFFLAG(FileCacheDisableFileBuffer)
ZVT_DECLARE_DFFLAG(FileCacheFlushAfterWrite)
ZVT_DECLARE_DFFLAG(FileCacheCheckSize)
ZVT_DECLARE_DFFLAG(FileCacheGuardLowDiskSpace)
ZVT_DECLARE_DFINT(FileCacheGuardCheckIntervalSec)
ZVT_DECLARE_DFINT(FileCacheMinDiskSpaceForWriteMB)
ZVT_DECLARE_DFFLAG(FileCacheClearYield)
ZVT_DECLARE_DFINT(FileCacheReserveSize)
ZVT_DECLARE_DFINT(FileCachePermReserveSize)
ZVT_DECLARE_DFFLAG(FileCacheRemoveInvalidFiles)
ZVT_DECLARE_FFLAG(FileCacheDirSizeEntryByReference)
ZVT_DECLARE_DFINT(FileCacheStatsReloadIntervalSeconds)
ZVT_DECLARE_DFFLAG(FileCacheDirSizeYield)

namespace ZVT::ZvtStorage {

class FileCache : public StorageInterface {
 public:
  // `kind` names the instance ("temp", "perm", "session_scoped"); the two
  // switches create the temporary and the permanent folders up front.
  FileCache(std::string rootPath, const std::string& kind, bool createTemporaryDirs,
            bool createPermanentDirs);
  // Leaves everything on disk.
  ~FileCache() override;

  using StorageInterface::getBufferInternal;
  using StorageInterface::getInternal;
  using StorageInterface::remove;
  using StorageInterface::set;

  std::string_view name() const override { return name_; }
  bool set(const StorageKey& key, const Buffer& buffer) override;
  bool set(const StorageKey& key, const std::vector<Buffer>& parts) override;
  bool set(const StorageKey& key, const void* data, uint32_t size) override;
  bool setFromFile(const StorageKey& key, const std::string& path) override;
  void remove(const StorageKey& key) override;
  StorageKeySet keys() override;
  StorageKeySet keys(StorageCategory category) override;
  bool contains(const StorageKey& key, bool includeSecondLevel = true) override;
  uint64_t totalSize(bool includeSecondLevel = true) override;
  uint64_t size(const StorageKey& key, bool includeSecondLevel = true) override;
  uint64_t size(StorageCategory category, bool includeSecondLevel = true) override;
  uint32_t count(bool includeSecondLevel = true) override;
  // With `alsoPermanent` the category folders are emptied too.
  void clear(bool alsoPermanent = true) override;
  std::string getFilePath(const StorageKey& key) override;
  Buffer getInternal(const StorageKey& key) override;
  Buffer getInternal(const StorageKey& key, uint32_t offset, uint32_t length) override;
  uint32_t getBufferInternal(const StorageKey& key, void* destination,
                             uint32_t destinationSize) override;
  uint32_t getBufferInternal(const StorageKey& key, void* destination, uint32_t destinationSize,
                             uint32_t offset, uint32_t length) override;

  // Makes the folder tree; false only when a folder is missing after it was
  // made without error (failures to make one are reported, not fatal).
  bool createFileDirectories(bool createTemporaryDirs, bool createPermanentDirs);
  // Moves a finished file into place: rename, then rename after making the
  // destination's folder, then copy. The source is gone afterwards.
  bool renameFile(const std::string& fromPath, const std::string& toPath);
  // Recounts files and bytes of the parts asked for; at most once per
  // DFIntFileCacheStatsReloadIntervalSeconds unless forced.
  void reloadStats(bool force, bool temporary, bool permanent, bool sessionScoped);
  // Trims the temporary part to `capacityBytes`.
  void cleanup(uint64_t capacityBytes, CleanupStats& cleanupStats);
  // Writes, reads and removes a test blob.
  bool selfTest();

  // (file count, byte total) of one folder's direct entries.
  std::pair<int32_t, int64_t> getSubDirSize(const std::string& directory);
  // Adds the keys named by the folder's files, with `category`.
  void getSubDirFileNames(StorageKeySet& keySet, const std::string& directory,
                          StorageCategory category);

  // Per-category figures of the rolling statistics: every category of
  // priority Permanent or SessionScoped, only Permanent, only SessionScoped.
  void collectCategoryStats(RollingStats& rollingStats);
  void collectPermanentCategoryStats(RollingStats& rollingStats);
  void collectSessionScopedCategoryStats(RollingStats& rollingStats);

  std::string getSubDirPath(uint32_t index) const;
  std::string getPermanentDirPath(StorageCategory category) const;
  const std::string& rootPath() const { return rootPath_; }

  // Whether writes of non-Permanent blobs are refused for lack of free
  // space on this store's volume (DFFlagFileCacheGuardLowDiskSpace). The
  // answer is cached process-wide for DFIntFileCacheGuardCheckIntervalSec.
  bool isLowDiskSpace() const;
  // Unlinks every file below `path` except in folders whose name begins
  // with "p"; folders stay.
  static void removeFilesRecursively(const std::string& path);

  // The name of a write's temporary file in the root:
  // "tmp-PID-START-NUMBER.tmp", the writer's process id and start time
  // (platform::processStartTime), which name one running process, and the
  // write's number in 16 hexadecimal digits, drawn from a counter of the
  // process that starts at random.
  static std::string tempFileName(int64_t pid, int64_t startTime, uint64_t number);
  // The number the next write of this process takes for its temporary name.
  static void setNextTempFileNumberForTest(uint64_t number);
  // Names tried for one write when those before are taken.
  static constexpr int kTempNameAttempts = 16;
  // A temporary file this old is stale even when its writer still runs.
  static constexpr int64_t kStaleTempFileSeconds = 3600;

 private:
  void removeTempFiles();
  bool writeFile(const StorageKey& key, const std::vector<std::pair<const void*, uint64_t>>& parts,
                 uint64_t totalSize);
  void collectStats(RollingStats& rollingStats, bool permanent, bool sessionScoped);

  const std::string rootPath_;
  const std::string name_;
  std::atomic<int64_t> totalBytes_{0};
  std::atomic<int32_t> fileCount_{0};
  std::atomic<bool> statsLoaded_{false};
  std::atomic<double> lastStatsReload_{0};
};

}  // namespace ZVT::ZvtStorage
