#include "analytics/client_session_tracker.h"

#include <array>
#include <variant>

#include "base/runtime/tvq_lock.h"

namespace ZVT {

namespace {

using Value = std::variant<bool, double, long long>;

struct Slot {
  std::string_view key;
  Value value;
};

struct Values {
  TVQ::Mutex mutex{"ClientSessionTrackerGuard"};
  std::array<Slot, 4> slots{{
      {ClientSessionTracker::kHttpSuccessfulPostBodySizeAll, 0LL},
      {ClientSessionTracker::kHttpSuccessfulPostBodySizeTelemetry, 0LL},
      {ClientSessionTracker::kInPlaySession, false},
      {ClientSessionTracker::kSessionStartTimeMonotonic, 0.0},
  }};

  Slot* find(std::string_view key) {
    for (Slot& slot : slots)
      if (slot.key == key) return &slot;
    return nullptr;
  }
};

Values& values() {
  // Never destroyed: statistics may still be reported from static
  // destructors of other units.
  static Values* const instance = new Values();
  return *instance;
}

}  // namespace

template <typename T>
T ClientSessionTracker::getValue(std::string_view key) {
  Values& store = values();
  TVQ::UniqueLock<TVQ::Mutex> hold(store.mutex);
  const Slot* slot = store.find(key);
  if (slot == nullptr) return T{};
  const T* value = std::get_if<T>(&slot->value);
  return value != nullptr ? *value : T{};
}

template <typename T>
bool ClientSessionTracker::setValue(std::string_view key, T value, bool flush) {
  (void)flush;  // nothing to write through to in this process
  Values& store = values();
  TVQ::UniqueLock<TVQ::Mutex> hold(store.mutex);
  Slot* slot = store.find(key);
  if (slot == nullptr || !std::holds_alternative<T>(slot->value)) return false;
  slot->value = value;
  return true;
}

void ClientSessionTracker::resetForTest() {
  Values& store = values();
  TVQ::UniqueLock<TVQ::Mutex> hold(store.mutex);
  for (Slot& slot : store.slots)
    std::visit([](auto& value) { value = std::remove_reference_t<decltype(value)>{}; }, slot.value);
}

template bool ClientSessionTracker::getValue<bool>(std::string_view);
template double ClientSessionTracker::getValue<double>(std::string_view);
template long long ClientSessionTracker::getValue<long long>(std::string_view);
template bool ClientSessionTracker::setValue<bool>(std::string_view, bool, bool);
template bool ClientSessionTracker::setValue<double>(std::string_view, double, bool);
template bool ClientSessionTracker::setValue<long long>(std::string_view, long long, bool);

}  // namespace ZVT
