/*
 * Stores named values in four typed lists whose text lives in arena chunks. Each append first
 * passes its name through copyText, which bumps a cursor through the current chunk and opens a new
 * one when the text does not fit. Lookups share findLast, and the destructor returns the chunks,
 * which ends the life of every view handed out.
 */
#include "analytics/profile_telemetry_record.h"

#include <algorithm>
#include <cstring>

namespace ZVT::Profiler {

namespace {

// A memory report over every category writes a few thousand short names:
// a few chunks of this size hold them.
constexpr size_t kChunkBytes = 16 * 1024;

template <class T>
std::optional<T> findLast(const std::vector<ReportValue<T>>& list, std::string_view name) {
  // Searching from the back makes the latest append win: 10 then 11 under one name gives 11.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->name == name) return it->value;
  return std::nullopt;
}

}  // namespace

ProfileTelemetryRecord::ProfileTelemetryRecord(TVQ::Arena* arena) : arena_(arena) {}

ProfileTelemetryRecord::~ProfileTelemetryRecord() {
  for (const Chunk& chunk : chunks_) arena_->deallocate(chunk.data, chunk.size, 1);
}

std::string_view ProfileTelemetryRecord::copyText(std::string_view text) {
  if (text.empty()) return {};
  // Both pointers start null, so the first non-empty text finds zero bytes left and allocates.
  if (static_cast<size_t>(end_ - cursor_) < text.size()) {
    // A 50000-byte text gets a chunk of exactly that size, leaving no room for the next. The old
    // chunk's unused tail is not revisited, but its texts stay where they are, so earlier views
    // remain valid.
    const size_t size = std::max(kChunkBytes, text.size());
    char* data = static_cast<char*>(arena_->allocate(size, 1));
    chunks_.push_back({data, size});
    cursor_ = data;
    end_ = data + size;
  }
  char* copy = cursor_;
  std::memcpy(copy, text.data(), text.size());
  cursor_ += text.size();
  return {copy, text.size()};
}

void ProfileTelemetryRecord::appendDouble(std::string_view name, double value) {
  doubles_.push_back({copyText(name), value});
}

void ProfileTelemetryRecord::appendUnsigned(std::string_view name, uint64_t value) {
  unsigned_.push_back({copyText(name), value});
}

void ProfileTelemetryRecord::appendSigned(std::string_view name, int64_t value) {
  signed_.push_back({copyText(name), value});
}

void ProfileTelemetryRecord::appendText(std::string_view name, std::string_view value) {
  const std::string_view copiedName = copyText(name);
  texts_.push_back({copiedName, copyText(value)});
}

std::optional<double> ProfileTelemetryRecord::findDouble(std::string_view name) const {
  return findLast(doubles_, name);
}

std::optional<uint64_t> ProfileTelemetryRecord::findUnsigned(std::string_view name) const {
  return findLast(unsigned_, name);
}

std::optional<int64_t> ProfileTelemetryRecord::findSigned(std::string_view name) const {
  return findLast(signed_, name);
}

std::optional<std::string_view> ProfileTelemetryRecord::findText(std::string_view name) const {
  return findLast(texts_, name);
}

}  // namespace ZVT::Profiler
