// ZVT::Profiler::ProfileTelemetryRecord: what one profile telemetry report
// (PerfData, SessionTracking) is filled with before it is sent, and
// ZVT::Profiler::IDataCollector, the writer interface of the reports that
// hand their values to a collector instead.
//
// A record holds four lists of named values (doubles, unsigned and signed
// 64-bit values, texts), each kept in the order of appending, the options
// that tell the writers what to put in, and the outputs that the memory
// report leaves for the report's later parts. Names (and text values) are
// copied onto the record's arena in chunks that the record gives back when it
// goes, so a writer may pass a name it does not keep.
//
// Profile telemetry fills its records from above this library; the memory
// reports of analytics/ write into them. A record belongs to the one thread
// that fills it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/runtime/arena.h"

namespace ZVT::Profiler {

class ProfileTelemetryDataBase;

// One entry of a record list.
template <class T>
struct ReportValue {
  std::string_view name;
  T value;
};

class ProfileTelemetryRecord {
 public:
  // What the writers put in.
  struct Options {
    // The memory report runs at all.
    uint8_t memoryReport = 0;
    // Per-record memory details (category values, groups, OS figures).
    uint8_t memoryTracking = 0;
    // The record forbids a heap walk of its own.
    uint8_t noHeapWalk = 0;
    // Per-category values are written when this is 1.
    int32_t perCategoryDetail = 0;
  };
  // What the memory report leaves: its CPU and GPU sums and the bytes of
  // both kinds over every category.
  struct Outputs {
    uint64_t cpuTotal = 0;
    uint64_t gpuTotal = 0;
    uint64_t trackedTotal = 0;
  };

  // Names go to `arena` (not owned, outlives the record).
  explicit ProfileTelemetryRecord(TVQ::Arena* arena = TVQ::Arena::getDefaultArena());
  ~ProfileTelemetryRecord();
  ProfileTelemetryRecord(const ProfileTelemetryRecord&) = delete;
  ProfileTelemetryRecord& operator=(const ProfileTelemetryRecord&) = delete;

  TVQ::Arena* arena() const { return arena_; }

  // A copy of `text` on the record's arena, valid for the record's life.
  std::string_view copyText(std::string_view text);

  void appendDouble(std::string_view name, double value);
  void appendUnsigned(std::string_view name, uint64_t value);
  void appendSigned(std::string_view name, int64_t value);
  void appendText(std::string_view name, std::string_view value);

  const std::vector<ReportValue<double>>& doubles() const { return doubles_; }
  const std::vector<ReportValue<uint64_t>>& unsignedValues() const { return unsigned_; }
  const std::vector<ReportValue<int64_t>>& signedValues() const { return signed_; }
  const std::vector<ReportValue<std::string_view>>& texts() const { return texts_; }

  // The last value appended under `name` in that list, for readers that look
  // values up by name.
  std::optional<double> findDouble(std::string_view name) const;
  std::optional<uint64_t> findUnsigned(std::string_view name) const;
  std::optional<int64_t> findSigned(std::string_view name) const;
  std::optional<std::string_view> findText(std::string_view name) const;

  Options options;
  Outputs outputs;

  // The report's indicators, set by the data object that made the record
  // and read by every writer. The data object that made the record (null
  // for a record made alone).
  ProfileTelemetryDataBase* owner = nullptr;
  // 1: the session reports in detail; 0: in summary mode.
  int32_t sampledIn = 0;
  // The report is to be sent.
  uint8_t sendNow = 0;
  // The report window ended with this record.
  uint8_t periodComplete = 0;
  // Per-timer and composite frame-time values go in (the performance
  // report), or not (the session aggregates).
  uint8_t includeTimers = 0;
  // The session aggregates' record: the full statistics set.
  uint8_t sessionRecord = 0;

 private:
  struct Chunk {
    char* data;
    size_t size;
  };

  TVQ::Arena* arena_;
  std::vector<Chunk> chunks_;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  std::vector<ReportValue<double>> doubles_;
  std::vector<ReportValue<uint64_t>> unsigned_;
  std::vector<ReportValue<int64_t>> signed_;
  std::vector<ReportValue<std::string_view>> texts_;
};

// Writers of named values, each taking the name first. The memory report's
// collector form writes through one of these with the names and order of the
// record form, choosing the writer by the value's type.
class IDataCollector {
 public:
  virtual ~IDataCollector() = default;
  virtual void writeBool(std::string_view name, bool value) = 0;
  virtual void writeDouble(std::string_view name, double value) = 0;
  virtual void writeInt32(std::string_view name, int32_t value) = 0;
  virtual void writeInt64(std::string_view name, int64_t value) = 0;
  virtual void writeUInt32(std::string_view name, uint32_t value) = 0;
  virtual void writeUInt64(std::string_view name, uint64_t value) = 0;
  // A null `value` is written as an empty text.
  virtual void writeCString(std::string_view name, const char* value) = 0;
  virtual void writeText(std::string_view name, std::string_view value) = 0;
};

}  // namespace ZVT::Profiler
