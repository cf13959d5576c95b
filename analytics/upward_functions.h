// Calls from the base library up into the embedding application: a table of
// callbacks that the application fills, and that lower layers run only
// while the table's service is alive (they try to take its handle and
// never create it). The service outlives its last handle: what the
// application set stays until the process shuts its services down.
//
// The table's fields are set and read under its lock; a caller copies a
// callback out (`callback`) and runs the copy outside the lock, so a callback may
// set fields itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/runtime/hash_map.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"

namespace ZVT {

class IClientSessionMetricStorage;

namespace Analytics::InfluxDb {
class Points;
}

// The application's processor of crash and success results of previous
// sessions (see InferredCrash's report builders).
class CrashMetricProcessor {
 public:
  virtual ~CrashMetricProcessor();
  // A crash of the storage's session is being reported.
  virtual void onCrash(const std::shared_ptr<IClientSessionMetricStorage>& storage) = 0;
  // A play-session success of the storage's session is being reported.
  virtual void onSuccess(const std::shared_ptr<IClientSessionMetricStorage>& storage) = 0;
};

// One session report as it is handed to the report sink: built on the
// caller's stack and valid only during the call, so the sink copies what it
// keeps (it may keep a copy of `storage`).
struct SessionReport {
  enum Kind : int32_t {
    kPlaySessionSuccess = 0,
    kCrash = 1,
    kSessionError = 2,
    kAppSessionSuccess = 3,
  };

  Analytics::InfluxDb::Points* points = nullptr;
  int32_t kind = kPlaySessionSuccess;
  std::shared_ptr<IClientSessionMetricStorage> storage;
  // Set only for an error report that carries a memory snapshot.
  std::string playSessionId;
};

class UpwardFunctions : public Subsystem<UpwardFunctions, false> {
 public:
  using StoragePtr = std::shared_ptr<IClientSessionMetricStorage>;
  using PlaceIdFunction = TVQ::function<void(uint64_t)>;
  using UnusedFunction = TVQ::function<void()>;
  using NotifyFunction = TVQ::function<void(void*)>;
  using ReportSinkFunction = TVQ::function<void(SessionReport&)>;
  using AdjustTimeGapFunction = TVQ::function<double(double)>;
  using CreateCrashMetricProcessorFunction = TVQ::function<std::shared_ptr<CrashMetricProcessor>()>;
  using BacktraceReporter = void (*)(StoragePtr);
  using StorageFunction = TVQ::function<void(const StoragePtr&)>;
  // Names to optional choices ("collect", "collect-creator-analytics").
  using AnalyticsCollectionMap = TVQ::HashMap<std::string, std::optional<bool>>;
  using AnalyticsCollectionFunction = TVQ::function<AnalyticsCollectionMap()>;

  // The callbacks, all empty until the application sets them.
  struct Table {
    // The place id set in the analytics state: a non-zero id goes to the
    // first, the id 0 to the second.
    PlaceIdFunction firstFunction;
    PlaceIdFunction secondFunction;
    UnusedFunction thirdFunction;
    NotifyFunction notify;
    // Receives every session report; without it reports are built and
    // dropped.
    ReportSinkFunction reportSink;
    // Told of a negative foreground-time overlap, in seconds.
    AdjustTimeGapFunction adjustTimeGap;
    // Asked once by InferredCrash::initialize when the crash metric
    // algorithm flag is on.
    CreateCrashMetricProcessorFunction createCrashMetricProcessor;
    // An extra channel for crash reports; null when absent.
    BacktraceReporter backtraceReporter = nullptr;
    // Runs with each previous session's storage before it is classified.
    StorageFunction beforeEvaluation;
    UnusedFunction ninthFunction;
    UnusedFunction tenthFunction;
    UnusedFunction eleventhFunction;
    // The application's choice of which performance reports to collect
    // (the adaptive sampling of profile telemetry).
    AnalyticsCollectionFunction analyticsCollection;
  };

  UpwardFunctions() : Subsystem("UpwardFunctions") {}

  // Replaces one field (an empty value clears it).
  template <class F>
  void setCallback(F Table::*field, F value) {
    TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
    table_.*field = std::move(value);
  }
  // A copy of one field, to run outside the lock.
  template <class F>
  F callback(F Table::*field) const {
    TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
    return table_.*field;
  }
  template <class F>
  bool hasCallback(F Table::*field) const {
    TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
    return static_cast<bool>(table_.*field);
  }

 private:
  mutable TVQ::Mutex guard_{"UpwardFunctionsGuard"};
  Table table_;
};

}  // namespace ZVT
