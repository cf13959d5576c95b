// The mapped-file error points of the memory telemetry.
//
// Their owner, the inferred crash and memory telemetry, is not built yet;
// until it is, these are the least the mapped file needs: each point is
// written as one log line on FLog::Output (severity Warning) with the
// series and its fields, and no point leaves the process. The owner's own
// reporter takes over these two names.
#pragma once

#include <cstdint>

namespace ZVT {
class MappedFileUnix;
}  // namespace ZVT

namespace ZVT::Memory {

// A point of the series "mappedFileErrors" with the fields "errorName" and
// "errorReason".
void reportMappedFileError(const char* errorName, const char* reason);
// The same point with the field "mappedFileSize" = the file's mappedSize.
void reportMappedFileErrorWithSize(const MappedFileUnix& file, const char* errorName,
                                   const char* reason);

}  // namespace ZVT::Memory
