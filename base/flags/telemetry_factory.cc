/*
 * Keeps one process-wide, immutable set of creator functions behind an atomic shared pointer and
 * routes each creation request to the matching one. Writers build a complete new set and swap the
 * pointer; readers load a snapshot and call through it, so no lock is held while a creator runs.
 */
#include "base/flags/telemetry_factory.h"

#include <atomic>

#include "base/flags/flog.h"

ZVT_FLOG(ZorvatTelemetryFactory, 6, 3)

namespace ZVT::Telemetry {

namespace {

using SlotsPointer = std::shared_ptr<const TelemetryFactorySlots>;

std::atomic<SlotsPointer>& factorySlots() {
  // Never destroyed: records may be made while the process exits.
  static auto* const slots =
      new std::atomic<SlotsPointer>(std::make_shared<TelemetryFactorySlots>());
  return *slots;
}

SlotsPointer currentSlots() { return factorySlots().load(std::memory_order_acquire); }

void logMissingCallback() {
  FLOG_FMT(FLog::ZorvatTelemetryFactory, FLog::LogSeverity::Warning,
           "[FLog::ZorvatTelemetryFactory] create called with no factory callback set "
           "(pre-startup or post-shutdown)");
}

// The trailing return type takes the creator's own shared pointer type, which lets the empty case
// return nullptr.
template <class Slot, class Record>
auto createWith(const Slot& slot, const Record& record) -> decltype(slot(record)) {
  if (!slot) {
    logMissingCallback();
    return nullptr;
  }
  return slot(record);
}

}  // namespace

void ZorvatTelemetryFactory::setSlots(TelemetryFactorySlots slots) {
  // The release store pairs with the acquire load in currentSlots. It doesn't wait for calls in
  // progress: a creator from the old set may still be running after this returns.
  factorySlots().store(std::make_shared<const TelemetryFactorySlots>(std::move(slots)),
                       std::memory_order_release);
}

TelemetryFactorySlots ZorvatTelemetryFactory::getSlots() { return *currentSlots(); }

void ZorvatTelemetryFactory::setFactoryCallback(
    std::shared_ptr<ITelemetryFactoryCallback> callback) {
  TelemetryFactorySlots slots;
  if (callback != nullptr) {
    // Each lambda holds its own reference, so the callback lives until the last set or getSlots
    // copy containing it is gone.
    slots.counter = [callback](const CounterConfig& record) {
      return callback->createCounter(record);
    };
    slots.stat = [callback](const StatConfig& record) { return callback->createStat(record); };
    slots.eventIngestEvent = [callback](const EventConfig<EventIngest>& record) {
      return callback->createEvent(record, EventIngest);
    };
    slots.pointsEvent = [callback](const EventConfig<Points>& record) {
      return callback->createEvent(record, Points);
    };
    slots.bothEvent = [callback](const EventConfig<EventIngest | Points>& record) {
      // Passes 1 | 2 = 3, since createEvent sees only the base record and can't read the backends
      // from its type.
      return callback->createEvent(record, EventIngest | Points);
    };
    slots.fieldsContainer = [callback]() { return callback->createFieldsContainer(); };
  }
  setSlots(std::move(slots));
}

std::shared_ptr<IZorvatTelemetryCounter> ZorvatTelemetryFactory::create(
    const CounterConfig& record) {
  // The temporary snapshot lasts until the full expression ends, keeping the slot alive throughout
  // the call.
  return createWith(currentSlots()->counter, record);
}

std::shared_ptr<IZorvatTelemetryStat> ZorvatTelemetryFactory::create(const StatConfig& record) {
  return createWith(currentSlots()->stat, record);
}

std::shared_ptr<IZorvatTelemetryEvent> ZorvatTelemetryFactory::create(
    const EventConfig<EventIngest>& record) {
  return createWith(currentSlots()->eventIngestEvent, record);
}

std::shared_ptr<IZorvatTelemetryEvent> ZorvatTelemetryFactory::create(
    const EventConfig<Points>& record) {
  return createWith(currentSlots()->pointsEvent, record);
}

std::shared_ptr<IZorvatTelemetryEvent> ZorvatTelemetryFactory::create(
    const EventConfig<EventIngest | Points>& record) {
  return createWith(currentSlots()->bothEvent, record);
}

std::shared_ptr<IFieldsContainer> ZorvatTelemetryFactory::createFieldsContainer() {
  // One snapshot serves both the test and the call, so a concurrent setSlots can't empty the slot
  // in between.
  const SlotsPointer slots = currentSlots();
  return slots->fieldsContainer ? slots->fieldsContainer() : nullptr;
}

}  // namespace ZVT::Telemetry
