// The memory first level: recently used blobs kept in memory in front of an
// optional second, persistent store. Reads are served from memory when they
// can be and read through from the second level otherwise; writes land in
// memory at once and are queued, and processPendingWrites (the cleanup
// thread's periodic call, and the flush a shutdown makes before dropping
// the store) writes them to the second level and trims memory to
// DFIntMemCacheMaxCapacityMB, least recently used first. Without a second
// level it is a bounded in-memory store that trims after every write.
//
// Destroying the store drops queued writes (their number is logged): an
// owner that wants them kept calls processPendingWrites first.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/thread.h"
#include "storage/storage_interface.h"

ZVT_DECLARE_DFINT(MemCacheMaxCapacityMB)
ZVT_DECLARE_FINT(MemCacheMapReserveSize)
ZVT_DECLARE_DFFLAG(MemCacheRetryPending)

namespace ZVT::ZvtStorage {

class MemCache final : public StorageInterface {
 public:
  // The second level may be null.
  explicit MemCache(std::shared_ptr<StorageInterface> l2cache);
  ~MemCache() override;

  using StorageInterface::getInternal;
  using StorageInterface::remove;
  using StorageInterface::set;

  std::string_view name() const override { return name_; }
  // Keeps the buffer and queues it for the second level; false for null.
  bool set(const StorageKey& key, const Buffer& buffer) override;
  // With a second level the file goes there and the memory copy is dropped;
  // without one its content is kept here. The file is gone either way.
  bool setFromFile(const StorageKey& key, const std::string& path) override;
  void remove(const StorageKey& key) override;
  // Blobs in memory only.
  StorageKeySet keys() override;
  StorageKeySet keys(StorageCategory category) override;
  bool contains(const StorageKey& key, bool includeSecondLevel = true) override;
  uint64_t totalSize(bool includeSecondLevel = true) override;
  uint64_t size(const StorageKey& key, bool includeSecondLevel = true) override;
  uint64_t size(StorageCategory category, bool includeSecondLevel = true) override;
  uint32_t count(bool includeSecondLevel = true) override;
  void clear(bool includeSecondLevel = true) override;
  std::string getFilePath(const StorageKey& key) override;
  Buffer getInternal(const StorageKey& key) override;

  // Writes the queued blobs to the second level, then trims memory.
  void processPendingWrites();
  // Evicts least recently used blobs without a queued write until at most
  // `capacityBytes` remain; 0 means no limit.
  void cleanup(uint64_t capacityBytes);
  size_t pendingCount();

 private:
  // Recency is kept in stamps from one counter: `placed` when the entry was
  // put at the front (under the exclusive lock), `used` at its latest use,
  // which a hit raises under the shared lock alone. The list stays ordered
  // by `placed`; an entry hit since it was placed sits further back than
  // its recency, and the trim puts it where `used` belongs before it
  // evicts by it. Eviction order is thus exactly least recently used
  // while a hit never waits for the exclusive lock.
  //
  // What a hit reads (the buffer and `used`) lives in the index's node, so
  // that a hit reaches it in the one node its lookup ends on; the list's
  // entry refers to them there, and the index's node and the list's entry
  // come and go together.
  struct Entry {
    Entry(const StorageKey& k, Buffer& b, uint64_t stamp, std::atomic<uint64_t>& u)
        : key(k), buffer(b), placed(stamp), used(u) {}
    StorageKey key;
    Buffer& buffer;
    uint64_t placed;
    std::atomic<uint64_t>& used;
    bool moving = false;  // only inside a trim
  };
  using List = std::list<Entry>;
  struct Slot {
    Slot(const Buffer& b, uint64_t stamp) : buffer(b), used(stamp) {}
    Buffer buffer;
    std::atomic<uint64_t> used;
    List::iterator entry;
  };

  static uint64_t capacityBytes();
  // Under the exclusive lock: the entry becomes the most recently used.
  void placeAtFrontLocked(List::iterator entry);
  // Under the shared lock.
  void touch(Slot& slot);
  // Under the exclusive lock: puts entries hit since they were placed where
  // their last use belongs.
  void settleLocked(std::vector<List::iterator>& entries);
  // Under the exclusive lock.
  void insertLocked(const StorageKey& key, const Buffer& buffer);
  // Under the exclusive lock: a new entry at the front, in the index and
  // the list.
  void addLocked(const StorageKey& key, const Buffer& buffer);
  void eraseLocked(const StorageKey& key);
  // The lock that keeps a write-back of `key` and the second-level writes
  // that supersede it (setFromFile, remove, clear) from crossing.
  TVQ::Mutex& writeStripe(const StorageKey& key);

  std::shared_ptr<StorageInterface> l2cache_;
  std::string name_;
  TVQ::SharedMutex mutex_{"MemCacheMutex"};
  std::set<StorageKey> pending_;
  uint64_t totalBytes_ = 0;
  List lruList_;
  std::unordered_map<StorageKey, Slot, StorageKeyHash> index_;
  static constexpr size_t kWriteStripes = 16;
  static size_t stripeOf(const StorageKey& key) { return key.secondWord() % kWriteStripes; }
  std::array<TVQ::Mutex, kWriteStripes> writeStripes_;
  // Per stripe, raised under the exclusive lock by every write, removal and
  // clear: a read-through that sees its stripe's count change while it read
  // from the second level may hold content already replaced or removed, and
  // is answered but not kept.
  std::array<uint64_t, kWriteStripes> invalidations_{};
  // The recency counter; its own line, since every hit raises it.
  alignas(64) std::atomic<uint64_t> clock_{0};
};

}  // namespace ZVT::ZvtStorage
