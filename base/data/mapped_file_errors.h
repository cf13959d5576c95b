// The mapped-file error points of the memory telemetry.
//
// The mapped file reports its failures through the two functions below.
// They hand each point to the reporter in place: the memory telemetry
// (analytics/) installs its own at static initialisation, so that this
// library does not depend on it. Without one (a program that does not link
// the memory telemetry, or before its initialiser ran) each point is one
// log line on FLog::Output (severity Warning) with the series and its
// fields, and no point leaves the process.
#pragma once

#include <cstdint>
#include <optional>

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

// Takes one point: the error's name and reason (never null) and, for the
// sized form, the file's mapped size.
using MappedFileErrorReporter = void (*)(const char* errorName, const char* reason,
                                         std::optional<uint64_t> mappedFileSize);
// Installs `reporter` and returns the one it replaced (null for the log
// line); null puts the log line back. Safe from any thread, and at static
// initialisation.
MappedFileErrorReporter setMappedFileErrorReporter(MappedFileErrorReporter reporter);

}  // namespace ZVT::Memory
