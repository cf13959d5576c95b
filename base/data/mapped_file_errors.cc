#include "base/data/mapped_file_errors.h"

#include "base/data/mapped_file.h"
#include "base/flags/flog.h"

namespace ZVT::Memory {

void reportMappedFileError(const char* errorName, const char* reason) {
  FLOG_FMT(FLog::Output, FLog::LogSeverity::Warning,
           "[FLog::Output] mappedFileErrors errorName={} errorReason={}", errorName, reason);
}

void reportMappedFileErrorWithSize(const MappedFileUnix& file, const char* errorName,
                                   const char* reason) {
  FLOG_FMT(FLog::Output, FLog::LogSeverity::Warning,
           "[FLog::Output] mappedFileErrors errorName={} errorReason={} mappedFileSize={}",
           errorName, reason, file.mappedSize());
}

}  // namespace ZVT::Memory
