// HttpCacheCleanupStats: what one pass of the HTTP disk-cache cleanup
// (net/http/client/http_cache_cleanup.h) did, as the statistics store and the
// request observer receive it. The cleanup fills the pass's own figures;
// HttpClientStats::reportCacheCleanup adds the three report fields.
#pragma once

#include <cstdint>
#include <string>

namespace ZVT {

struct HttpCacheCleanupStats {
  double durationMs = 0;
  int64_t filesDeleted = 0;
  int64_t bytesDeleted = 0;
  // The sizes of every file the pass examined, deleted or kept.
  int64_t totalBytes = 0;
  int64_t fileCount = 0;
  // -1 when the volume's free space could not be read.
  int64_t availableSpace = -1;
  bool isFirstReport = false;
  // "FileCount", "Space" or "FileCountAndSpace".
  std::string reason;
  double msSinceLastReport = 0;
  int32_t requestsSinceLastReport = 0;
};

}  // namespace ZVT
