#include "analytics/download_bandwidth_tracker.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "base/data/file_system.h"
#include "base/data/file_util.h"
#include "base/data/json_document.h"
#include "base/data/json_writer.h"
#include "base/runtime/random.h"
#include "base/runtime/time.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"

namespace ZVT {
namespace {

// Far more than a few entries take; a larger file is not one of ours.
constexpr int64_t kMaxFileBytes = 1 << 20;

double monotonicSeconds() { return Time::now(); }

bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The file's parsed content, or nothing when it is missing, not this
// user's own, writable by others, too large or no JSON object.
std::optional<json::Document> readTrustedFile(const std::string& path) {
  platform::FileInfo info;
  if (platform::describePath(path.c_str(), &info) != 0) return std::nullopt;
  if (platform::checkWritableByOwnerOnly(info) != 0 || info.size > kMaxFileBytes)
    return std::nullopt;
  std::optional<std::string> text = tryReadFile(FileSystem::Path(path));
  if (!text) return std::nullopt;
  json::Document document(text->data(), text->size());
  if (!document.isValid() || !document.isObject()) return std::nullopt;
  return document;
}

}  // namespace

DownloadBandwidthTracker::Created DownloadBandwidthTracker::create(
    const std::string& networkName, const std::string& cacheDirectory, const std::string& fileName,
    const std::string& storeKey, EstimateCallback onEstimate, BytesCallback onBytes,
    double episodeSeconds, MonotonicClock clock) {
  Created created;
  if (networkName.empty()) {
    created.error = "empty network name";
  } else if (storeKey.empty()) {
    created.error = "empty store key";
  } else if (cacheDirectory.empty()) {
    created.error = "empty cache directory";
  } else if (!isPlainFileName(fileName)) {
    created.error = "invalid file name";
    created.errorDetail = fileName;
  } else if (!std::isfinite(episodeSeconds) || episodeSeconds <= 0) {
    created.error = "invalid episode length";
  } else if (const int error = platform::makePrivateFolders(cacheDirectory); error != 0) {
    created.error = "could not create the cache directory";
    created.errorCode = error;
    created.errorDetail = cacheDirectory;
  }
  if (!created.error.empty()) return created;

  created.tracker.reset(new DownloadBandwidthTracker(
      networkName, cacheDirectory, fileName, storeKey, std::move(onEstimate), std::move(onBytes),
      episodeSeconds, clock != nullptr ? clock : &monotonicSeconds));
  created.tracker->load();
  return created;
}

DownloadBandwidthTracker::DownloadBandwidthTracker(std::string networkName, std::string directory,
                                                   const std::string& fileName,
                                                   std::string storeKey,
                                                   EstimateCallback onEstimate,
                                                   BytesCallback onBytes, double episodeSeconds,
                                                   MonotonicClock clock)
    : networkName_(std::move(networkName)),
      directory_(std::move(directory)),
      path_(directory_ + "/" + fileName),
      storeKey_(std::move(storeKey)),
      onEstimate_(std::move(onEstimate)),
      onBytes_(std::move(onBytes)),
      episodeSeconds_(episodeSeconds),
      clock_(clock) {}

DownloadBandwidthTracker::~DownloadBandwidthTracker() { finish(); }

void DownloadBandwidthTracker::load() {
  const std::optional<json::Document> document = readTrustedFile(path_);
  if (!document) return;
  const json::Value entry = (*document)[storeKey_][networkName_];
  const double value = entry["estimate"].getDouble(-1.0);
  if (!std::isfinite(value) || value <= 0) return;
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  estimate_ = value;
  episodes_ = entry["episodes"].getUint64(0);
}

bool DownloadBandwidthTracker::closeEpisodeLocked(double now, bool force, uint64_t* episodes,
                                                  double* value) {
  if (!episodeOpen_ || (!force && now - episodeStart_ < episodeSeconds_)) return false;
  episodeOpen_ = false;
  // Bytes without time, or time without bytes (a server slow to answer),
  // say nothing about the bandwidth.
  if (episodeTransferSeconds_ <= 0 || episodeBytes_ <= 0) return false;
  const double rate = episodeBytes_ / episodeTransferSeconds_;
  estimate_ = estimate_ < 0 ? rate : (1.0 - kSmoothing) * estimate_ + kSmoothing * rate;
  ++episodes_;
  *episodes = episodes_;
  *value = estimate_;
  return true;
}

void DownloadBandwidthTracker::record(uint64_t bytes, double seconds) {
  bool ended = false;
  uint64_t episodes = 0;
  double value = 0;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    if (finished_) return;
    const double now = clock_();
    ended = closeEpisodeLocked(now, false, &episodes, &value);
    if (!episodeOpen_) {
      episodeOpen_ = true;
      episodeStart_ = now;
      episodeBytes_ = 0;
      episodeTransferSeconds_ = 0;
    }
    if (std::isfinite(seconds) && seconds > 0) {
      episodeBytes_ += static_cast<double>(bytes);
      episodeTransferSeconds_ += seconds;
    }
  }
  if (onBytes_ && bytes != 0)
    onBytes_(static_cast<int32_t>(
        std::min<uint64_t>(bytes, static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))));
  if (ended) {
    save();
    if (onEstimate_) onEstimate_(episodes, value);
  }
}

double DownloadBandwidthTracker::estimate() {
  bool ended = false;
  uint64_t episodes = 0;
  double value = 0;
  double current;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    if (!finished_) ended = closeEpisodeLocked(clock_(), false, &episodes, &value);
    current = estimate_;
  }
  if (ended) {
    save();
    if (onEstimate_) onEstimate_(episodes, value);
  }
  return current;
}

uint64_t DownloadBandwidthTracker::episodeCount() {
  estimate();
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return episodes_;
}

void DownloadBandwidthTracker::finish() {
  bool ended = false;
  uint64_t episodes = 0;
  double value = 0;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    ended = closeEpisodeLocked(clock_(), true, &episodes, &value);
    if (!ended) {
      value = estimate_;
      episodes = episodes_;
    }
  }
  if (value > 0) save();
  if (ended && onEstimate_) onEstimate_(episodes, value);
}

bool DownloadBandwidthTracker::save() {
  TVQ::UniqueLock<TVQ::Mutex> fileLock(fileMutex_);
  double value;
  uint64_t episodes;
  {
    // Read under the file lock: of two episodes ending at once, whichever
    // saves last writes the newest estimate.
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    value = estimate_;
    episodes = episodes_;
  }
  // Saving runs from the destructor too: a failure to build the text (an
  // allocation) loses this save, never the process.
  std::string text;
  try {
    text = fileText(value, episodes);
  } catch (const std::exception&) {
    return false;
  }
  // The cache's own clean-up may have taken the folder meanwhile.
  if (platform::makePrivateFolders(directory_) != 0) return false;

  return platform::replaceOwnerOnly(path_, text.data(), text.size()) == 0;
}

std::string DownloadBandwidthTracker::fileText(double value, uint64_t episodes) const {
  const std::optional<json::Document> previous = readTrustedFile(path_);
  json::Writer writer;
  writer.startObject();
  if (previous) {
    for (auto member = previous->memberBegin(); member != previous->memberEnd(); ++member)
      if (member->nameView() != storeKey_) writer.keyValue(member->nameView(), member->value());
  }
  writer.string(storeKey_).startObject();
  if (previous) {
    const json::Value records = (*previous)[storeKey_];
    if (records.isObject())
      for (auto member = records.memberBegin(); member != records.memberEnd(); ++member)
        if (member->nameView() != networkName_)
          writer.keyValue(member->nameView(), member->value());
  }
  writer.string(networkName_).startObject();
  writer.keyValue("estimate", value).keyValue("episodes", static_cast<unsigned long>(episodes));
  writer.endObject().endObject().endObject();
  return writer.toString();
}

}  // namespace ZVT
