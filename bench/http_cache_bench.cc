// The HTTP cache's entry paths against what a user would write instead:
// opening an entry file (copied, shared or mapped payload) against one raw
// read of the file with an XXH32 of its two parts, and the request path of
// 500 writes of 16 KiB through the asynchronous writer against persisting
// the same entries directly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/tasks/thread.h"
#include "net/cache/cache_entry.h"
#include "net/cache/cache_files.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/cache/http_cache_key.h"

namespace {

using ZVT::HttpCacheKey;
using ZVT::ReadOnlySharedBuffer;
using ZVT::HttpCache::CacheEntry;
using ZVT::HttpCache::HttpCacheAsyncWriter;

// A cache client over a folder of entry files, whose writes wait until the
// benchmark drains them.
class FolderClient final : public ZVT::HttpCache::ICacheClient {
 public:
  explicit FolderClient(std::string folder) : folder_(std::move(folder)) {}
  TVQ::SharedMutex& cacheLock() override { return lock_; }
  bool isShuttingDown() const override { return false; }
  std::shared_ptr<HttpCacheAsyncWriter> getCacheAsyncWriter() override { return writer_; }
  void writeCacheAsync(const HttpCacheKey& key, std::shared_ptr<const CacheEntry> entry) override {
    writer_->writeCache(key, std::move(entry));
  }
  const std::string& getCacheDirectory() override { return folder_; }
  ZVT::ZvtStorage::StorageInterface* getCacheStore(const char*) override { return nullptr; }
  void countCacheLookup(bool) override {}
  // The benchmarks call the entry layer directly, never these.
  bool readCache(const HttpCacheKey&, uint32_t*, ReadOnlySharedBuffer::Ptr*, std::string*, int32_t*,
                 ReadOnlySharedBuffer::Ptr*) override {
    return false;
  }
  bool storeCacheEntry(const HttpCacheKey&, const char*, size_t, uint32_t,
                       const ReadOnlySharedBuffer::Ptr&,
                       const ReadOnlySharedBuffer::Ptr&) override {
    return false;
  }
  void updateCache(const HttpCacheKey&) override {}
  void drain() {
    while (writer_->processOne()) {
    }
  }

 private:
  std::string folder_;
  TVQ::SharedMutex lock_{"BenchCacheLock"};
  std::shared_ptr<HttpCacheAsyncWriter> writer_ = std::make_shared<HttpCacheAsyncWriter>(this);
};

// A fresh folder under /dev/shm, so that disk write-back does not blur the
// ratios; removed at exit.
std::string benchFolder() {
  static const std::string folder = [] {
    char pattern[] = "/dev/shm/zvt-http-cache-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    std::string path = made != nullptr ? made : "/tmp";
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(benchFolder(), ignored);
    });
    return path;
  }();
  return folder;
}

const std::string kHeaders = "Content-Type: application/octet-stream\r\nETag: \"bench\"\r\n";

HttpCacheKey keyOf(const std::string& path) {
  return HttpCacheKey{"https://cdn.example.com/" + path, "Image", "image/png", "", 0};
}

ReadOnlySharedBuffer::Ptr bodyOf(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 131 + 7);
  return ReadOnlySharedBuffer::fromString(std::move(body));
}

// The entry of `size` body bytes, stored once per size.
const HttpCacheKey& storedEntry(FolderClient& client, size_t size) {
  static std::vector<std::unique_ptr<HttpCacheKey>> keys;
  for (const auto& key : keys)
    if (key->url == keyOf("open/" + std::to_string(size)).url) return *key;
  keys.push_back(std::make_unique<HttpCacheKey>(keyOf("open/" + std::to_string(size))));
  const HttpCacheKey& key = *keys.back();
  CacheEntry::write(key, key.url, 200, ReadOnlySharedBuffer::fromString(std::string(kHeaders)),
                    bodyOf(size), client);
  client.drain();
  return key;
}

enum Mode { kCopy = 0, kShared = 1, kMapped = 2 };

// Stored as the flag bank stores them.
void setFlag(FFlag::Value& flag, bool on) {
  std::atomic_ref<uint64_t>(flag.word).store(on ? 1 : 0, std::memory_order_relaxed);
}

void openEntry(benchmark::State& state, Mode mode) {
  Flag::setFlagsLoaded();
  FolderClient client(benchFolder());
  const size_t size = static_cast<size_t>(state.range(0));
  const HttpCacheKey& key = storedEntry(client, size);
  // The readers' flags as the modes name them.
  setFlag(FFlag::HttpCacheEntryUseSharedPtr, mode != kCopy);
  setFlag(FFlag::HttpCacheEntryUseMmap, mode == kMapped);
  for (auto _ : state) {
    const CacheEntry::OpenResult read = CacheEntry::open(key, std::nullopt, false, client);
    if (read.entry == nullptr) {
      state.SkipWithError(read.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(read.entry->getBody().data());
  }
  setFlag(FFlag::HttpCacheEntryUseSharedPtr, false);
  setFlag(FFlag::HttpCacheEntryUseMmap, false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// One open, fstat and read of the whole file into a string, then XXH32 of
// the header block and of the body, as a user checks a file of their own.
void CacheEntryOpen_ref_read(benchmark::State& state) {
  Flag::setFlagsLoaded();
  FolderClient client(benchFolder());
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string path =
      benchFolder() + "/" + ZVT::HttpCache::cacheFileName(storedEntry(client, size));
  const size_t payloadStart = 37 + keyOf("open/" + std::to_string(size)).url.size();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    std::string data(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t got = ::read(fd, data.data() + done, data.size() - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    ::close(fd);
    const uint32_t headerHash = XXH32(data.data() + payloadStart, kHeaders.size(), 12903780);
    const uint32_t bodyHash = XXH32(data.data() + payloadStart + kHeaders.size(), size, 12903780);
    benchmark::DoNotOptimize(headerHash + bodyHash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void CacheEntryOpen_ours_copy(benchmark::State& state) { openEntry(state, kCopy); }
void CacheEntryOpen_ours_shared(benchmark::State& state) { openEntry(state, kShared); }
void CacheEntryOpen_ours_mmap(benchmark::State& state) { openEntry(state, kMapped); }

void sizes(benchmark::internal::Benchmark* bench) {
  for (const int64_t size : {1024, 64 * 1024, 4 * 1024 * 1024}) bench->Arg(size);
}

BENCHMARK(CacheEntryOpen_ours_copy)->Name("CacheEntryOpen/ours_copy")->Apply(sizes);
BENCHMARK(CacheEntryOpen_ours_shared)->Name("CacheEntryOpen/ours_shared")->Apply(sizes);
BENCHMARK(CacheEntryOpen_ours_mmap)->Name("CacheEntryOpen/ours_mmap")->Apply(sizes);
BENCHMARK(CacheEntryOpen_ref_read)->Name("CacheEntryOpen/ref_read")->Apply(sizes);

constexpr int kWrites = 500;
constexpr size_t kWriteSize = 16 * 1024;

// The request path: 500 entries of 16 KiB built and handed to the writer,
// their parts copied into the entry or (`shared`) kept as the response's
// buffers; the worker's persists run outside the timing.
void writeAsync(benchmark::State& state, bool shared) {
  Flag::setFlagsLoaded();
  setFlag(FFlag::HttpCacheEntryUseSharedPtr, shared);
  FolderClient client(benchFolder());
  const ReadOnlySharedBuffer::Ptr headers = ReadOnlySharedBuffer::fromString(std::string(kHeaders));
  const ReadOnlySharedBuffer::Ptr body = bodyOf(kWriteSize);
  std::vector<HttpCacheKey> keys;
  for (int i = 0; i < kWrites; ++i) keys.push_back(keyOf("write/" + std::to_string(i)));
  for (auto _ : state) {
    for (const HttpCacheKey& key : keys)
      CacheEntry::write(key, key.url, 200, headers, body, client);
    state.PauseTiming();
    client.drain();
    state.ResumeTiming();
  }
  setFlag(FFlag::HttpCacheEntryUseSharedPtr, false);
  state.SetItemsProcessed(state.iterations() * kWrites);
}

void AsyncWrites_ours(benchmark::State& state) { writeAsync(state, false); }
void AsyncWrites_ours_shared(benchmark::State& state) { writeAsync(state, true); }

// The same 500 entries persisted directly, as a caller without the writer
// would on its request path.
void AsyncWrites_ref_persist(benchmark::State& state) {
  Flag::setFlagsLoaded();
  FolderClient client(benchFolder());
  const ReadOnlySharedBuffer::Ptr headers = ReadOnlySharedBuffer::fromString(std::string(kHeaders));
  const ReadOnlySharedBuffer::Ptr body = bodyOf(kWriteSize);
  std::vector<std::pair<std::string, CacheEntry::Ptr>> entries;
  for (int i = 0; i < kWrites; ++i) {
    const HttpCacheKey key = keyOf("write/" + std::to_string(i));
    entries.emplace_back(ZVT::HttpCache::cacheFileName(key),
                         CacheEntry::make(key.url, 200, headers, body, false, 0));
  }
  for (auto _ : state) {
    for (const auto& [name, entry] : entries)
      ZVT::HttpCache::persistEntry(client, name, *entry, entry->getHeaders(), entry->getBody(), 0);
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}

BENCHMARK(AsyncWrites_ours)->Name("AsyncWrites/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(AsyncWrites_ours_shared)->Name("AsyncWrites/ours_shared")->Unit(benchmark::kMillisecond);
BENCHMARK(AsyncWrites_ref_persist)->Name("AsyncWrites/ref_persist")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
