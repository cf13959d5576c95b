/*
 * Stores short texts under 32-bit keys in an open-addressing table and decides which table answers
 * a caller. getContextInfo asks the routine's current manager first; without one, or when it is
 * skipped as standalone, the installed registry answers, and that falls back to the process-wide
 * manager. The private table helpers take no lock: outside construction their callers must already
 * hold guard_. The routine slot and the registry keep plain pointers, so a manager must be
 * detached from them before it is destroyed.
 */
#include "base/runtime/context_info.h"

#include <atomic>
#include <bit>
#include <utility>

#include "base/flags/flags_loaded.h"

ZVT_FFLAG(VantryAddStandaloneNameToContextInfo, false)

namespace ZVT {
namespace {

// Allocated once and never deleted, so the slot stays usable while static objects are destroyed at
// exit.
TVQ::LocalValue<ContextInfoManager*>& currentSlot() {
  static TVQ::LocalValue<ContextInfoManager*>* const slot =
      new TVQ::LocalValue<ContextInfoManager*>();
  return *slot;
}

std::atomic<ContextRegistry*> gInstalledRegistry{nullptr};

// The process-wide manager and the routine slot exist before main.
[[maybe_unused]] const bool gContextInfoReady = [] {
  ContextInfoManager::getGlobal();
  currentSlot();
  return true;
}();

}  // namespace

// ---------------------------------------------------------------------------

ContextInfoManager::ContextInfoManager() : guard_("ContextInfoGuard") {
  // Keys 15 and 16 are stored with empty texts: they count as entries, though get returns the same
  // for them as for a missing key.
  static const std::pair<uint32_t, const char*> kDefaults[] = {
      {0, "Unknown"}, {3, "-1"},       {8, "0"}, {7, "0"}, {10, "-1"},
      {21, "-1"},     {11, "unknown"}, {15, ""}, {16, ""},
  };
  for (const auto& [key, value] : kDefaults) insertOrAssign(key, value);
}

ContextInfoManager::ContextInfoManager(const ContextInfoManager& other)
    : guard_("ContextInfoGuard") {
  TVQ::SharedLock hold(other.guard_);
  copyFrom(other);
}

ContextInfoManager& ContextInfoManager::operator=(const ContextInfoManager& other) {
  // Self-assignment must stop here: going on would lock the same guard twice and free the buckets
  // about to be copied.
  if (this == &other) return *this;
  TVQ::UniqueLock<TVQ::SharedMutex> mine(guard_);
  TVQ::SharedLock theirs(other.guard_);
  buckets_.reset();
  copyFrom(other);
  return *this;
}

ContextInfoManager::~ContextInfoManager() = default;

// Copies bucket by bucket, markers included, so each key keeps its index and the probe paths stay
// valid without rehashing.
void ContextInfoManager::copyFrom(const ContextInfoManager& other) {
  bucketCount_ = other.bucketCount_;
  entries_ = other.entries_;
  tombstones_ = other.tombstones_;
  if (bucketCount_ == 0) return;
  buckets_ = std::make_unique<Bucket[]>(bucketCount_);
  for (uint32_t i = 0; i < bucketCount_; ++i) {
    buckets_[i].key = other.buckets_[i].key;
    buckets_[i].value = other.buckets_[i].value;
  }
}

std::string ContextInfoManager::get(uint32_t key) const {
  TVQ::SharedLock hold(guard_);
  // Asking for kEmptyKey "finds" an unused bucket, whose value is still empty, so the result looks
  // like a missing key.
  const Probe p = probe(key);
  return p.found ? buckets_[p.index].value : std::string();
}

bool ContextInfoManager::set(uint32_t key, const std::string& value) {
  // These two values mark a bucket's state; an entry stored under one would be taken for an unused
  // bucket.
  if (key == kEmptyKey || key == kTombstoneKey) return false;
  TVQ::UniqueLock<TVQ::SharedMutex> hold(guard_);
  insertOrAssign(key, value);
  return true;
}

uint32_t ContextInfoManager::getBucketCount() const {
  TVQ::SharedLock hold(guard_);
  return bucketCount_;
}

uint32_t ContextInfoManager::getEntryCount() const {
  TVQ::SharedLock hold(guard_);
  return entries_;
}

uint32_t ContextInfoManager::getTombstoneCount() const {
  TVQ::SharedLock hold(guard_);
  return tombstones_;
}

// The bucket holding `key` (found), or the one a new entry would take: the
// first tombstone met, else the empty bucket that ended the search.
ContextInfoManager::Probe ContextInfoManager::probe(uint32_t key) const {
  if (bucketCount_ == 0) return {0, false};
  const uint32_t mask = bucketCount_ - 1;
  // The mask works because the bucket count is a power of two. With 64 buckets, key 100 gives 3700
  // & 63 = 52. The steps then grow by one (53, 55, 58, 62, 3...), which on such a size visits
  // every bucket once.
  uint32_t index = (key * 37u) & mask;
  uint32_t firstTombstone = kEmptyKey;
  for (uint32_t i = 1; i <= bucketCount_; ++i) {
    const uint32_t held = buckets_[index].key;
    if (held == key) return {index, true};
    if (held == kEmptyKey) return {firstTombstone != kEmptyKey ? firstTombstone : index, false};
    if (held == kTombstoneKey && firstTombstone == kEmptyKey) firstTombstone = index;
    index = (index + i) & mask;
  }
  // Never reached: growth keeps an eighth of the buckets empty.
  return {firstTombstone != kEmptyKey ? firstTombstone : 0, false};
}

void ContextInfoManager::insertOrAssign(uint32_t key, const std::string& value) {
  Probe p = probe(key);
  if (!p.found) {
    // Without buckets this is 4 >= 0, and rebuild raises the count to 64. At 64 buckets the 48th
    // entry triggers doubling, as 48 x 4 = 192 = 64 x 3. The second branch rebuilds at the same
    // size to drop tombstones once 8 or fewer buckets would stay empty.
    if (uint64_t{entries_ + 1} * 4 >= uint64_t{bucketCount_} * 3)
      rebuild(bucketCount_ * 2);
    else if (bucketCount_ - (entries_ + 1) - tombstones_ <= bucketCount_ / 8)
      rebuild(bucketCount_);
    // A rebuild moves entries, so the index found earlier may be stale.
    p = probe(key);
    if (buckets_[p.index].key == kTombstoneKey) --tombstones_;
    buckets_[p.index].key = key;
    buckets_[p.index].value.clear();
    ++entries_;
  }
  buckets_[p.index].value = value;
}

void ContextInfoManager::rebuild(uint32_t atLeast) {
  const uint32_t count = atLeast <= kMinBuckets ? kMinBuckets : std::bit_ceil(atLeast);
  const std::unique_ptr<Bucket[]> old = std::exchange(buckets_, std::make_unique<Bucket[]>(count));
  const uint32_t oldCount = std::exchange(bucketCount_, count);
  // make_unique zeroes the keys, and 0 is a valid key, so unused buckets must be marked before the
  // first probe.
  for (uint32_t i = 0; i < count; ++i) buckets_[i].key = kEmptyKey;
  entries_ = 0;
  tombstones_ = 0;
  for (uint32_t i = 0; i < oldCount; ++i) {
    if (old[i].key == kEmptyKey || old[i].key == kTombstoneKey) continue;
    const Probe p = probe(old[i].key);
    buckets_[p.index].key = old[i].key;
    buckets_[p.index].value = std::move(old[i].value);
    ++entries_;
  }
}

ContextInfoManager* ContextInfoManager::getCurrent() { return currentSlot().get(); }

void ContextInfoManager::setCurrent(ContextInfoManager* manager) { currentSlot().get() = manager; }

std::string ContextInfoManager::getContextInfo(uint32_t key) {
  ContextInfoManager* current = getCurrent();
  // The flag is read only once flags are loaded; until then a standalone manager still answers.
  if (current != nullptr &&
      !(Flag::areFlagsLoaded() && FFlag::VantryAddStandaloneNameToContextInfo.get() &&
        current->standalone_))
    return current->get(key);
  return getGlobalContextInfo(key);
}

std::string ContextInfoManager::getGlobalContextInfo(uint32_t key) {
  if (ContextRegistry* registry = ContextRegistry::getInstalled())
    return registry->read(key, getGlobal());
  return getGlobal().get(key);
}

ContextInfoManager& ContextInfoManager::getGlobal() {
  static ContextInfoManager global;
  return global;
}

// ---------------------------------------------------------------------------

ContextRegistry::ContextRegistry() : guard_("ContextRegistry") {}

void ContextRegistry::set(Factory factory, void* userData) {
  // The factory runs with guard_ held exclusively, so it must not call back into this registry. If
  // it returns null, read uses its fallback.
  TVQ::UniqueLock<TVQ::SharedMutex> hold(guard_);
  current_ = factory(userData);
}

void ContextRegistry::reset(ContextInfoManager* manager) {
  TVQ::UniqueLock<TVQ::SharedMutex> hold(guard_);
  // The comparison keeps a late reset of an earlier manager from clearing the one that replaced
  // it.
  if (current_ == manager) current_ = nullptr;
}

std::string ContextRegistry::read(uint32_t key, const ContextInfoManager& fallback) {
  // Held until the value is copied, so once reset has cleared a manager, no read is still using
  // it.
  TVQ::SharedLock hold(guard_);
  return current_ != nullptr ? current_->get(key) : fallback.get(key);
}

ContextRegistry* ContextRegistry::getInstalled() {
  // Pairs with the release store in install: a thread that sees the pointer also sees the registry
  // fully constructed.
  return gInstalledRegistry.load(std::memory_order_acquire);
}

void ContextRegistry::install(ContextRegistry* registry) {
  gInstalledRegistry.store(registry, std::memory_order_release);
}

}  // namespace ZVT
