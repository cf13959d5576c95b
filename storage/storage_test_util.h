// Test support for the stores: an in-memory store that writes every call it
// receives into a journal shared with its neighbours, so that a test sees
// where a routed call went, in what order and with which arguments; a
// reporter that keeps the errors it is sent; an integer flag set for a
// scope; and programs run for their output (the sqlite3 command line on a
// database file among them).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_test_util.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/process/program_test_util.h"
#include "storage/mock_storage_interface.h"
#include "storage/stats_reporter.h"

// Not "testing": inside ZVT::ZvtStorage that name would hide gtest's.
namespace ZVT::ZvtStorage::testutil {

// Bytes that differ by key and position, so that a swapped or shifted file
// shows: a random block of the seed, repeated, each copy stamped with its
// number. Cheap, so that a writer spends its time writing.
inline std::string contentFor(uint64_t seed, size_t size) {
  constexpr size_t kBlock = 4096;
  std::string block(kBlock, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < kBlock; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    block[i] = static_cast<char>(state >> 56);
  }
  std::string bytes;
  bytes.reserve(size);
  for (size_t copy = 0; bytes.size() < size; ++copy) {
    block[0] = static_cast<char>(copy);
    block[1] = static_cast<char>(copy >> 8);
    bytes.append(block, 0, std::min(kBlock, size - bytes.size()));
  }
  return bytes;
}

// The flag and channel scopes every layer's tests share.
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedInt;

// A program run to its end within a bound (60 s unless given), for checks
// through the system's own tools (the sqlite3 command line, python3).
using ZVT::platform::testing::ProgramResult;
inline ProgramResult runProgram(const std::vector<std::string>& argv, int timeoutMs = 60000) {
  return ZVT::platform::testing::runProgram(argv, "", timeoutMs);
}

// Keeps the reports it is sent (errors, slow operations, cleanups, start-ups,
// rolling records and start-up codes), from any thread.
class RecordingReporter : public StatsReporter {
 public:
  void reportCleanup(const CleanupStats& stats) override {
    std::lock_guard<std::mutex> lock(mutex_);
    cleanups_.push_back(stats);
  }
  void reportSlowWrite(const SlowOperation& operation) override {
    std::lock_guard<std::mutex> lock(mutex_);
    slowWrites_.push_back(operation);
  }
  void reportSlowRead(const SlowOperation& operation) override {
    std::lock_guard<std::mutex> lock(mutex_);
    slowReads_.push_back(operation);
  }
  void reportInit(const InitStats& stats) override {
    std::lock_guard<std::mutex> lock(mutex_);
    inits_.push_back(stats);
  }
  void reportRollingStats(const RollingStats& stats) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rolling_.push_back(std::make_shared<RollingStats>(stats));
  }
  void reportInitCode(int32_t code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    initCodes_.push_back(code);
  }
  void reportError(const StorageErrorReport& report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(report);
  }
  void markPhase(const char*, size_t) override {}

  std::vector<StorageErrorReport> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  // The reports sent under `name`.
  std::vector<StorageErrorReport> errorsNamed(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StorageErrorReport> named;
    for (const StorageErrorReport& report : errors_)
      if (report.name == name) named.push_back(report);
    return named;
  }
  std::vector<SlowOperation> slowReads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slowReads_;
  }
  std::vector<SlowOperation> slowWrites() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slowWrites_;
  }
  std::vector<CleanupStats> cleanups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cleanups_;
  }
  std::vector<InitStats> inits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inits_;
  }
  // Records are large (per-category tables), so they are kept by pointer.
  std::vector<std::shared_ptr<RollingStats>> rollingStats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rolling_;
  }
  std::vector<int32_t> initCodes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initCodes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<StorageErrorReport> errors_;
  std::vector<SlowOperation> slowReads_;
  std::vector<SlowOperation> slowWrites_;
  std::vector<CleanupStats> cleanups_;
  std::vector<InitStats> inits_;
  std::vector<std::shared_ptr<RollingStats>> rolling_;
  std::vector<int32_t> initCodes_;
};

// An in-memory store whose set, setFromFile and getInternal can be held at
// a gate: while closed, every such call waits inside the store (writes
// before they store, reads after they read) until the test opens it, so that a test can stage a
// call in progress. `arrived` counts the calls that reached the gate; `setResult` false makes set
// fail (after storing nothing).
class GateStore : public MockStorageInterface {
 public:
  using MockStorageInterface::getInternal;
  using MockStorageInterface::remove;
  using MockStorageInterface::set;

  std::string_view name() const override { return "GateStore"; }
  bool set(const StorageKey& key, const Buffer& buffer) override {
    pass();
    return setResult.load() && MockStorageInterface::set(key, buffer);
  }
  bool setFromFile(const StorageKey& key, const std::string& path) override {
    pass();
    return MockStorageInterface::setFromFile(key, path);
  }
  // Reads first, then waits: the answer is the content at the call's start.
  Buffer getInternal(const StorageKey& key) override {
    Buffer content = MockStorageInterface::getInternal(key);
    pass();
    return content;
  }

  void close() {
    std::lock_guard<std::mutex> lock(gateMutex_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(gateMutex_);
      closed_ = false;
    }
    opened_.notify_all();
  }
  // Waits until `n` calls in all have reached the gate.
  void waitForArrivals(int n) {
    std::unique_lock<std::mutex> lock(gateMutex_);
    arrivedChanged_.wait(lock, [&] { return arrived_ >= n; });
  }
  int arrived() const {
    std::lock_guard<std::mutex> lock(gateMutex_);
    return arrived_;
  }

  std::atomic<bool> setResult{true};

 private:
  void pass() {
    std::unique_lock<std::mutex> lock(gateMutex_);
    ++arrived_;
    arrivedChanged_.notify_all();
    opened_.wait(lock, [&] { return !closed_; });
  }

  mutable std::mutex gateMutex_;
  std::condition_variable opened_;
  std::condition_variable arrivedChanged_;
  bool closed_ = false;
  int arrived_ = 0;
};

// The sqlite3 command line on the database at `dbPath`, running `sql`
// (statements or one dot command).
inline ProgramResult runSqliteCli(const std::string& dbPath, const std::string& sql) {
  return runProgram({"sqlite3", dbPath, sql});
}

// Overwrites the first interior page of `table` in the database file at
// `dbPath` (pages of 4096 bytes) with other bytes, as a bad sector or a
// stray write would; its page number, 0 when it has none.
inline int overwriteFirstInteriorPage(const std::string& dbPath, const std::string& table) {
  const std::string out =
      runSqliteCli(dbPath, "SELECT pageno FROM dbstat WHERE name = '" + table +
                               "' AND pagetype = 'internal' ORDER BY pageno LIMIT 1;")
          .output;
  if (out.empty()) return 0;
  const int page = std::stoi(out);
  std::fstream file(dbPath, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(std::streamoff(page - 1) * 4096);
  const std::string junk = contentFor(77, 4096);
  file.write(junk.data(), std::streamsize(junk.size()));
  return file.good() ? page : 0;
}

class RecordingStore : public MockStorageInterface {
 public:
  RecordingStore(std::string name, std::shared_ptr<std::vector<std::string>> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}

  using MockStorageInterface::getInternal;
  using MockStorageInterface::remove;
  using MockStorageInterface::set;

  std::string_view name() const override { return name_; }
  bool set(const StorageKey& key, const Buffer& buffer) override {
    note("set");
    return MockStorageInterface::set(key, buffer);
  }
  bool setFromFile(const StorageKey& key, const std::string& path) override {
    note("setFromFile");
    fromFilePaths.push_back(path);
    return MockStorageInterface::setFromFile(key, path);
  }
  void remove(StorageCategory category) override {
    note("remove(" + std::to_string(static_cast<uint32_t>(category)) + ")");
    MockStorageInterface::remove(category);
  }
  StorageKeySet keys(StorageCategory category) override {
    note("keys(" + std::to_string(static_cast<uint32_t>(category)) + ")");
    return MockStorageInterface::keys(category);
  }
  bool contains(const StorageKey& key, bool includeSecondLevel = true) override {
    note(flagged("contains", includeSecondLevel));
    return MockStorageInterface::contains(key, includeSecondLevel);
  }
  uint64_t totalSize(bool includeSecondLevel = true) override {
    note(flagged("totalSize", includeSecondLevel));
    return MockStorageInterface::totalSize(includeSecondLevel);
  }
  uint64_t size(const StorageKey& key, bool includeSecondLevel = true) override {
    note(flagged("size(key)", includeSecondLevel));
    return MockStorageInterface::size(key, includeSecondLevel);
  }
  uint64_t size(StorageCategory category, bool includeSecondLevel = true) override {
    note(flagged("size(" + std::to_string(static_cast<uint32_t>(category)) + ")",
                 includeSecondLevel));
    return MockStorageInterface::size(category, includeSecondLevel);
  }
  uint32_t count(bool includeSecondLevel = true) override {
    note(flagged("count", includeSecondLevel));
    return MockStorageInterface::count(includeSecondLevel);
  }
  void clear(bool includeSecondLevel = true) override {
    note(flagged("clear", includeSecondLevel));
    MockStorageInterface::clear(includeSecondLevel);
  }
  std::string getFilePath(const StorageKey& key) override {
    return MockStorageInterface::contains(key) ? name_ + "/" + key.toHex() : std::string();
  }
  // Reads the range itself, as a file store does: null when fewer than
  // `length` bytes follow the offset.
  Buffer getInternal(const StorageKey& key, uint32_t offset, uint32_t length) override {
    note("getInternal(range)");
    Buffer whole = MockStorageInterface::getInternal(key);
    if (!whole || uint64_t{offset} + length > whole->size()) return nullptr;
    return ReadOnlySharedBuffer::slice(std::move(whole), offset, length);
  }
  uint32_t getBufferInternal(const StorageKey& key, void* destination,
                             uint32_t destinationSize) override {
    note("getBufferInternal");
    return MockStorageInterface::getBufferInternal(key, destination, destinationSize);
  }
  uint32_t getBufferInternal(const StorageKey& key, void* destination, uint32_t destinationSize,
                             uint32_t offset, uint32_t length) override {
    note("getBufferInternal(range)");
    return MockStorageInterface::getBufferInternal(key, destination, destinationSize, offset,
                                                   length);
  }

  std::vector<std::string> fromFilePaths;

 private:
  static std::string flagged(const std::string& op, bool flag) {
    return op + (flag ? "(1)" : "(0)");
  }
  void note(const std::string& op) { journal_->push_back(name_ + "." + op); }

  std::string name_;
  std::shared_ptr<std::vector<std::string>> journal_;
};

}  // namespace ZVT::ZvtStorage::testutil
