/*
 * Removes the file handed over even though nothing is stored, so none is left behind; a failed
 * removal is logged, and the result is false either way.
 */
#include "storage/null_cache.h"

#include "base/data/file_util.h"
#include "storage/storage_log.h"

namespace ZVT::ZvtStorage {

bool NullCache::setFromFile(const StorageKey&, const std::string& path) {
  FileSystem::ErrorCode ec;
  removeFile(path, ec);
  if (ec)
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] NullCache::setFromFile failed to remove file: {}, error "
                    "code: {}",
                    path, ec.message());
  return false;
}

}  // namespace ZVT::ZvtStorage
