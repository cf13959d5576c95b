// Context information: small texts addressed by 32-bit keys that describe
// the context a process or routine works in (context name, place, universe,
// data centre, play session...). Telemetry fields, points, profile
// telemetry and HTTP headers read them.
//
// ZVT::ContextInfoManager is one such set: a flat open-addressing map with
// its own reader-writer lock ("ContextInfoGuard") and built-in defaults. A
// process-wide manager always exists; a routine may have a current manager
// of its own, and an optional registry holder (ZVT::ContextRegistry) can
// stand in for the process-wide one.
//
// Keys 0xFFFFFFFF and 0xFFFFFFFE are reserved and cannot be stored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/flags/fast_flags.h"
#include "base/tasks/thread.h"

ZVT_DECLARE_FFLAG(VantryAddStandaloneNameToContextInfo)

namespace ZVT {

class ContextInfoManager {
 public:
  static constexpr uint32_t kEmptyKey = 0xFFFFFFFF;
  static constexpr uint32_t kTombstoneKey = 0xFFFFFFFE;
  static constexpr uint32_t kMinBuckets = 64;

  // A manager holding the defaults.
  ContextInfoManager();
  // Shares nothing with the source: new lock, same bucket count, copied
  // values; the standalone mark starts clear.
  ContextInfoManager(const ContextInfoManager& other);
  ContextInfoManager& operator=(const ContextInfoManager& other);
  ~ContextInfoManager();

  // A copy of the value; empty when the key has none.
  std::string get(uint32_t key) const;
  // Inserts or replaces. Reserved keys are refused (false).
  bool set(uint32_t key, const std::string& value);

  // The standalone mark: with the flags loaded and
  // VantryAddStandaloneNameToContextInfo on, a routine's current manager
  // that carries it is skipped by getContextInfo.
  bool isStandalone() const { return standalone_; }
  void setStandalone(bool standalone) { standalone_ = standalone; }

  uint32_t getBucketCount() const;
  uint32_t getEntryCount() const;
  uint32_t getTombstoneCount() const;

  // The calling routine's current manager (null when none), and its setter.
  static ContextInfoManager* getCurrent();
  static void setCurrent(ContextInfoManager* manager);
  // The value the calling routine sees: its current manager's, or the
  // process-wide context's.
  static std::string getContextInfo(uint32_t key);
  // The value of the process-wide context (the registry holder's current
  // manager when a holder is installed, else the process-wide manager).
  static std::string getGlobalContextInfo(uint32_t key);
  // The process-wide manager.
  static ContextInfoManager& getGlobal();

 private:
  struct Bucket {
    uint32_t key;
    std::string value;
  };
  struct Probe {
    uint32_t index;
    bool found;
  };

  Probe probe(uint32_t key) const;
  void insertOrAssign(uint32_t key, const std::string& value);
  void rebuild(uint32_t atLeast);
  void copyFrom(const ContextInfoManager& other);

  std::unique_ptr<Bucket[]> buckets_;
  uint32_t entries_ = 0;
  uint32_t tombstones_ = 0;
  uint32_t bucketCount_ = 0;
  bool standalone_ = false;
  mutable TVQ::SharedMutex guard_;
};

// A holder that can stand in for the process-wide context manager.
class ContextRegistry {
 public:
  using Factory = ContextInfoManager* (*)(void* userData);

  ContextRegistry();
  ContextRegistry(const ContextRegistry&) = delete;
  ContextRegistry& operator=(const ContextRegistry&) = delete;

  // Stores the manager that `factory` returns for `userData`.
  void set(Factory factory, void* userData);
  // Clears the current manager when it is `manager`.
  void reset(ContextInfoManager* manager);

  const char* getName() const { return name_; }
  // The value from the current manager, or from `fallback` without one.
  std::string read(uint32_t key, const ContextInfoManager& fallback);

  // The process-wide holder (null unless installed), and its setter.
  static ContextRegistry* getInstalled();
  static void install(ContextRegistry* registry);

 private:
  const char* name_ = "ContextInfoManager";
  ContextInfoManager* current_ = nullptr;
  TVQ::SharedMutex guard_;
};

}  // namespace ZVT
