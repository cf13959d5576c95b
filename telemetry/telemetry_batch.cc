/*
 * Collects telemetry from many producers until it is cut and sent. The add methods take turns
 * through one guard, raise the byte totals and tie each callback to a signal: one for points and
 * metric events, another for event-ingest records. A cut swaps the live batch's contents with
 * those of a fresh one under both guards, so producers keep adding to the same object while the
 * filled contents leave in the other. Self-metrics about added points and metric events are
 * gathered in the batch itself when their flag is on.
 */
#include "telemetry/telemetry_batch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/flags/flags_loaded.h"
#include "base/flags/rollout.h"
#include "base/runtime/time.h"
#include "telemetry/signals_ingest_encoding.h"
#include "telemetry/telemetry_common.h"

ZVT_FLOG(ZvtTelemetryBatch, 6, 3)
ZVT_FFLAG(ZorvatTelemetryEnableTestMetrics_V0, false)

namespace ZVT::Telemetry {

namespace {

constexpr char kKeyLengthStatsName[] = "ZVTTelemetryKeyLengthStats";
constexpr char kReportCounterName[] = "ZVTTelemetryReportCounter";
constexpr char kEventIngestReportCounterName[] = "ZVTTelemetryEventIngestReportCounter";
constexpr char kEventIngestSource[] = "eventstream.eventingest.EventsParquet";

// The rate's part of a metric key: a zero rate counts as 0 (both zeros
// alike), any other rate by its 64 bits.
uint64_t rateHash(double rate) { return rate == 0.0 ? 0 : std::bit_cast<uint64_t>(rate); }

// NaN never equals itself, so without the second test events with a NaN rate would never merge.
// Zero and minus zero compare equal here, in step with rateHash, which gives both 0.
bool sameRate(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Both lists from the flag bank; the scheduled list is not kept.
void readRolloutFlags(std::optional<std::vector<std::string>>& control,
                      std::optional<std::vector<std::string>>& variant) {
  std::vector<std::string> scheduled;
  control.emplace();
  variant.emplace();
  FLog::getRolloutFlags(&*variant, &*control, &scheduled);
}

void keepFirstOfEach(std::optional<std::vector<std::string>>& names) {
  if (!names) return;
  std::unordered_set<std::string> seen;
  std::erase_if(*names, [&seen](const std::string& name) { return !seen.insert(name).second; });
}

// Holds the guards of two batches; taken without deadlock: one guard is
// locked, the other only tried; on failure both are let go and the order
// turned round, so two cuts that race in opposite orders both finish.
class BothGuards {
 public:
  BothGuards(TVQ::Mutex& a, TVQ::Mutex& b) : a_(a), b_(b) {
    if (&a == &b) {
      a.lock();
      return;
    }
    TVQ::Mutex* first = &a;
    TVQ::Mutex* second = &b;
    for (;;) {
      first->lock();
      if (second->tryLock()) return;
      first->unlock();
      std::this_thread::yield();
      std::swap(first, second);
    }
  }
  ~BothGuards() {
    a_.unlock();
    if (&a_ != &b_) b_.unlock();
  }
  BothGuards(const BothGuards&) = delete;
  BothGuards& operator=(const BothGuards&) = delete;

 private:
  TVQ::Mutex& a_;
  TVQ::Mutex& b_;
};

// The guard held for a scope; the mutex's own inline lock and unlock, as
// every add takes it once.
class Hold {
 public:
  explicit Hold(TVQ::Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Hold() { mutex_.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  TVQ::Mutex& mutex_;
};

std::shared_ptr<V2EventBase> one() {
  // The unit the report counter grows by; merge only reads its value.
  static const std::shared_ptr<V2EventBase> unit =
      std::make_shared<V2CounterEvent>(kReportCounterName, Attributes(), 1.0, 1.0);
  return unit;
}

}  // namespace

// Creates the signal on the first callable, so a signal left null means that nobody waits. The add
// methods call this with the batch guard held, since the creation itself is not synchronised.
void connectCompletion(BatchCompletionSignal& signal, TelemetryCompletion callback) {
  if (!callback) return;
  if (!signal) signal = std::make_shared<Signal<int32_t>>();
  // An emission may run on two threads (a retry's give-up racing a late
  // completion): the first call takes the callable, later ones find none.
  struct Once {
    std::atomic<bool> called{false};
    TelemetryCompletion callback;
  };
  // On the heap because an atomic cannot be moved, while the lambda that owns it has to be.
  auto once = std::make_unique<Once>();
  once->callback = std::move(callback);
  signal->connect([once = std::move(once)](const int32_t& result) {
    if (once->called.exchange(true, std::memory_order_acq_rel)) return;
    // Moved to a local so that whatever the callable owns is released when this call ends, not
    // when the signal goes.
    TelemetryCompletion taken = std::move(once->callback);
    taken(result);
  });
}

// Makes one signal reach both groups by having the first emit the second, which it keeps alive. A
// null input passes the other through, and two nulls give null.
BatchCompletionSignal joinCompletions(BatchCompletionSignal first, BatchCompletionSignal second) {
  if (!first) return second;
  if (!second) return first;
  first->connect([second = std::move(second)](const int32_t& result) { (*second)(result); });
  return first;
}

V2Point::V2Point(std::string name_, Attributes fields, Attributes tags) : name(std::move(name_)) {
  // Measured before the moves below empty both sets. The name is not counted.
  sizeEstimate = fields.byteEstimate() + tags.byteEstimate();
  attributes.emplace_back(std::move(fields), std::move(tags));
}

// Hashes name, attributes and a rate other than 1.0. The kind is left out and hashes may collide,
// so addMetricEvent keeps a list under each key and lets mergeable decide.
uint64_t metricKey(const V2EventBase& event) {
  uint64_t h = event.getNameHash();
  h = TVQ::hashCombine(h, event.getAttributes().hash());
  if (event.getSampleRate() != 1.0) h = TVQ::hashCombine(h, rateHash(event.getSampleRate()));
  return h;
}

bool mergeable(const V2EventBase& a, const V2EventBase& b) {
  return a.getKind() == b.getKind() && a.getName() == b.getName() &&
         sameRate(a.getSampleRate(), b.getSampleRate()) && a.getAttributes() == b.getAttributes();
}

bool selfMetricsEnabled() { return isLoadedFlagOn(FFlag::ZorvatTelemetryEnableTestMetrics_V0); }

TelemetryBatch::TelemetryBatch()
    : createdAt_(Time::nowUnixMilliseconds()),
      rolloutFlagsTimestamp_(FLog::getRolloutFlagsTimestamp()),
      keyLengthStats_(std::make_unique<V2HistogramEvent>(kKeyLengthStatsName, Attributes())),
      reportCounter_(std::make_unique<V2CounterEvent>(kReportCounterName, Attributes())),
      legacyReportCounter_(
          std::make_unique<V2CounterEvent>(kEventIngestReportCounterName, Attributes())) {
  // The timestamp was taken before this read. A bank change in between leaves an old stamp beside
  // new lists, which leads to one cut too many rather than a missed one.
  readRolloutFlags(controlFlags_, variantFlags_);
}

void TelemetryBatch::addPoint(V2Point point, TelemetryCompletion callback) {
  const bool selfMetrics = selfMetricsEnabled();
  Hold hold(guard_);
  requestBytes_ += point.sizeEstimate;
  BatchedPoint batched;
  batched.name = std::move(point.name);
  if (!point.attributes.empty()) {
    batched.fields = std::move(point.attributes.front().first);
    batched.tags = std::move(point.attributes.front().second);
  }
  batched.sizeEstimate = point.sizeEstimate;
  if (selfMetrics) {
    reportCounter_->merge(one());
    keyLengthStats_->merge(std::make_shared<V2HistogramEvent>(
        kKeyLengthStatsName, Attributes(), static_cast<double>(batched.name.size())));
  }
  points_.push_back(std::move(batched));
  connectCompletion(batchSignal_, std::move(callback));
}

void TelemetryBatch::addMetricEvent(std::shared_ptr<V2EventBase> event,
                                    TelemetryCompletion callback) {
  if (event == nullptr) return;
  const bool selfMetrics = selfMetricsEnabled();
  const uint64_t key = metricKey(*event);
  Hold hold(guard_);
  // Size and name length are read now, because the event may be moved into the list below.
  const uint64_t size = event->getSizeEstimate();
  const size_t nameLength = event->getName().size();
  std::vector<std::shared_ptr<V2EventBase>>& held = metrics_[key];
  auto same = std::find_if(held.begin(), held.end(),
                           [&event](const auto& stored) { return mergeable(*stored, *event); });
  if (same != held.end())
    (*same)->merge(event);
  else
    held.push_back(std::move(event));
  // Counted for a merged event too: two events of 40 bytes that merge add 80, though one is held.
  // The total measures what was added, not what will be sent.
  requestBytes_ += size;
  if (selfMetrics) {
    reportCounter_->merge(one());
    keyLengthStats_->merge(std::make_shared<V2HistogramEvent>(kKeyLengthStatsName, Attributes(),
                                                              static_cast<double>(nameLength)));
  }
  connectCompletion(batchSignal_, std::move(callback));
}

void TelemetryBatch::addEventIngestRecord(const eventstream::eventingest::EventsParquet& record,
                                          TelemetryCompletion callback) {
  // The callable stays with the records whichever request carries them at
  // the cut (their own or the combined one): the flags that choose the shape
  // may change before then.
  std::string bytes = record.SerializeAsString();
  Hold hold(guard_);
  // A record of 100 bytes raises both totals by 100, so it can trip either threshold in
  // cutIfOverSize. The size is read before the bytes are moved.
  requestBytes_ += bytes.size();
  eventBytes_ += bytes.size();
  // All records between two cuts share one sub-batch, made on the first.
  if (currentSubBatch_ == nullptr) {
    currentSubBatch_ = request_.add_sub_batches();
    currentSubBatch_->set_source(kEventIngestSource);
  }
  currentSubBatch_->add_payloads(std::move(bytes));
  connectCompletion(eventIngestSignal_, std::move(callback));
}

void TelemetryBatch::countLegacyEventIngest() {
  Hold hold(guard_);
  legacyReportCounter_->merge(
      std::make_shared<V2CounterEvent>(kEventIngestReportCounterName, Attributes(), 1.0, 1.0));
}

uint64_t TelemetryBatch::requestByteSize() const {
  Hold hold(guard_);
  return requestBytes_;
}

uint64_t TelemetryBatch::eventByteSize() const {
  Hold hold(guard_);
  return eventBytes_;
}

int64_t TelemetryBatch::createdAt() const {
  Hold hold(guard_);
  return createdAt_;
}

int64_t TelemetryBatch::rolloutFlagsTimestamp() const {
  Hold hold(guard_);
  return rolloutFlagsTimestamp_;
}

// The caller must hold both guards, which stay with their objects. A new content field has to be
// swapped here too, or it would stay behind in the live batch at a cut.
void TelemetryBatch::swapContents(TelemetryBatch& a, TelemetryBatch& b) {
  using std::swap;
  swap(a.requestBytes_, b.requestBytes_);
  swap(a.eventBytes_, b.eventBytes_);
  swap(a.createdAt_, b.createdAt_);
  swap(a.rolloutFlagsTimestamp_, b.rolloutFlagsTimestamp_);
  swap(a.controlFlags_, b.controlFlags_);
  swap(a.variantFlags_, b.variantFlags_);
  swap(a.points_, b.points_);
  swap(a.metrics_, b.metrics_);
  swap(a.keyLengthStats_, b.keyLengthStats_);
  swap(a.reportCounter_, b.reportCounter_);
  swap(a.legacyReportCounter_, b.legacyReportCounter_);
  swap(a.batchSignal_, b.batchSignal_);
  swap(a.eventIngestSignal_, b.eventIngestSignal_);
  // Both requests live on the heap, so Swap exchanges their element arrays
  // and each sub-batch pointer keeps naming the sub-batch it named.
  a.request_.Swap(&b.request_);
  // Goes with its request; left behind, the next record would be written into the batch already
  // cut.
  swap(a.currentSubBatch_, b.currentSubBatch_);
}

// After the call fresh holds what was collected and live holds what fresh had.
void TelemetryBatch::cutInto(TelemetryBatch& live, TelemetryBatch& fresh) {
  BothGuards hold(live.guard_, fresh.guard_);
  swapContents(live, fresh);
}

bool TelemetryBatch::cutIfOverSize(TelemetryBatch& live, TelemetryBatch& fresh,
                                   int64_t eventThreshold, int64_t requestThreshold) {
  BothGuards hold(live.guard_, fresh.guard_);
  // Compared as signed: a threshold of 0 or below cuts whatever is held.
  const auto events = static_cast<int64_t>(std::min<uint64_t>(live.eventBytes_, INT64_MAX));
  // Clamped, as a total above INT64_MAX would turn negative in the cast and miss a positive
  // threshold.
  const auto request = static_cast<int64_t>(std::min<uint64_t>(live.requestBytes_, INT64_MAX));
  // Either threshold is enough. With limits of 1000 and 5000, totals of 999 and 4999 stay; 1000
  // event bytes cut.
  if (events < eventThreshold && request < requestThreshold) return false;
  swapContents(live, fresh);
  return true;
}

bool TelemetryBatch::cutIfDue(TelemetryBatch& live, TelemetryBatch& fresh, int64_t dueUnixMs) {
  BothGuards hold(live.guard_, fresh.guard_);
  // A batch created at 1000 stays for a due time of 999 and is cut at 1000.
  if (dueUnixMs < live.createdAt_) return false;
  swapContents(live, fresh);
  return true;
}

bool TelemetryBatch::cutIfRolloutFlagsChanged(TelemetryBatch& live, TelemetryBatch& fresh) {
  BothGuards hold(live.guard_, fresh.guard_);
  if (live.rolloutFlagsTimestamp_ == fresh.rolloutFlagsTimestamp_) return false;
  swapContents(live, fresh);
  // Only live gets new lists; the cut batch keeps the ones it held before. The timestamp in live
  // is the one fresh came with.
  readRolloutFlags(live.controlFlags_, live.variantFlags_);
  keepFirstOfEach(live.controlFlags_);
  keepFirstOfEach(live.variantFlags_);
  return true;
}

void TelemetryBatch::ensureRolloutFlags() {
  Hold hold(guard_);
  if (controlFlags_ && variantFlags_) return;
  readRolloutFlags(controlFlags_, variantFlags_);
}

bool operator==(const TelemetryBatch& a, const TelemetryBatch& b) {
  if (&a == &b) return true;
  BothGuards hold(a.guard_, b.guard_);
  if (a.requestBytes_ != b.requestBytes_ || a.eventBytes_ != b.eventBytes_ ||
      a.createdAt_ != b.createdAt_ || a.rolloutFlagsTimestamp_ != b.rolloutFlagsTimestamp_ ||
      a.controlFlags_ != b.controlFlags_ || a.variantFlags_ != b.variantFlags_ ||
      a.points_ != b.points_ || a.metrics_.size() != b.metrics_.size())
    return false;
  // With equal sizes, finding each key of a in b proves that the key sets match, whatever the map
  // order.
  for (const auto& entry : a.metrics_) {
    const auto other = b.metrics_.find(entry.key);
    if (other == b.metrics_.end() || other->value != entry.value) return false;
  }
  return a.request_.SerializeAsString() == b.request_.SerializeAsString();
}

}  // namespace ZVT::Telemetry
