// The injector's records: registration of declared and external bindings,
// validation of the declared graph, lookup routing through the parents and
// the texts that name bindings and explain why one cannot be built.
#include "engine/components/runtime_injector.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/flags/crash.h"
#include "base/flags/flog.h"

ZVT_FLOG(RuntimeInjector, 6, 3)

namespace ZVT {

namespace {

// The info of a descriptor, produced once and kept in it.
const RuntimeInjector::BindingInfo& bindingInfoOf(RuntimeInjector::BindingDescriptor& descriptor) {
  if (!descriptor.cachedInfo) {
    if (descriptor.infoProvider)
      descriptor.cachedInfo.emplace(descriptor.infoProvider());
    else {
      // Moved in rather than emplace(): clang takes the nested struct's
      // default constructor as unusable inside its enclosing class, and
      // its vector's explicit constructor rules out `BindingInfo{}`.
      RuntimeInjector::BindingInfo empty;
      descriptor.cachedInfo.emplace(std::move(empty));
    }
  }
  return *descriptor.cachedInfo;
}

}  // namespace

RuntimeInjector::RuntimeInjector(ScopeDescriptor& descriptor, std::vector<Injector*> parents,
                                 TVQ::Vector<ExternalBinding> externals, FailureMode failureMode)
    : parents_(std::move(parents)), scopeName_(descriptor.name), failureMode_(failureMode) {
  for (Injector* parent : parents_)
    if (parent == nullptr)
      ZVT::crash(CrashType::HardAssert, "RuntimeInjector parent list contains nullptr");
  registerBindings(descriptor, externals);
  if (error_.empty()) validate();
  if (!error_.empty()) {
    FLOG_FMT(FLog::RuntimeInjector, FLog::LogSeverity::Warning,
             "[FLog::RuntimeInjector] {} Injector validation failed: {}", scopeName_, error_);
    if (failureMode_ == FailureMode::Fatal) ZVT::crash(CrashType::HardAssert, error_.c_str());
    for (auto it = creationOrder_.rbegin(); it != creationOrder_.rend(); ++it)
      (*it)->handle.reset();
    creationOrder_.clear();
    bindings_.clear();
    parents_.clear();
    return;
  }
  FLOG_FMT(FLog::RuntimeInjector, FLog::LogSeverity::Info,
           "[FLog::RuntimeInjector] {} Injector constructed {} bindings.", scopeName_,
           bindings_.size());
}

RuntimeInjector::RuntimeInjector(ScopeDescriptor& descriptor,
                                 TVQ::Vector<ExternalBinding> externals, FailureMode failureMode)
    : RuntimeInjector(descriptor, std::vector<Injector*>(), std::move(externals), failureMode) {}

RuntimeInjector::RuntimeInjector(ScopeDescriptor& descriptor, Injector* parent,
                                 TVQ::Vector<ExternalBinding> externals, FailureMode failureMode)
    : RuntimeInjector(descriptor, std::vector<Injector*>{parent}, std::move(externals),
                      failureMode) {}

void RuntimeInjector::registerBindings(ScopeDescriptor& descriptor,
                                       TVQ::Vector<ExternalBinding>& externals) {
  const uint64_t n = uint64_t{externals.size()} + descriptor.bindings.size();
  if (bindings_.capacity() < n) bindings_.reserve(n);
  creationOrder_.reserve(n);

  for (BindingDescriptor& declared : descriptor.bindings) {
    const BindingInfo& info = bindingInfoOf(declared);
    Factory factory = info.factory;
    TVQ::Vector<Dependency> dependencies = info.dependencies;  // keeps the info's arena
    if (info.excluded) continue;
    auto record = std::make_unique<Binding>();
    record->id = declared.id;
    record->name = declared.name;
    record->factory = std::move(factory);
    // The record's vector is on the default arena: a vector of any other
    // arena cannot be handed over, and the move panics.
    record->dependencies = std::move(dependencies);
    record->gatedOff = info.gatedOff;
    record->excluded = info.excluded;
    if (!record->isCreatable()) {
      record->state.store(BindingState::NotCreatable, std::memory_order_relaxed);
      record->reason = NotCreatableReason::GatedOff;
    }
    // The first descriptor of an id wins; a later one is dropped silently
    // (emplace leaves the new record with the caller).
    bindings_.emplace(declared.id, std::move(record));
  }

  for (ExternalBinding& external : externals) {
    if (addExternalBinding(external)) continue;
    // Every external object handed in goes exactly once: those not adopted
    // from the list, the adopted ones from their records.
    for (size_t i = externals.size(); i-- > 0;) externals[i].handle.reset();
    for (auto it = creationOrder_.rbegin(); it != creationOrder_.rend(); ++it)
      (*it)->handle.reset();
    return;
  }
}

bool RuntimeInjector::addExternalBinding(ExternalBinding& external) {
  if (!error_.empty()) return false;
  if (bindings_.contains(external.id)) {
    error_ = fmt::format("External binding '{}' collides with an already-registered binding.",
                         external.name);
    return false;
  }
  auto record = std::make_unique<Binding>();
  record->id = external.id;
  record->name = std::move(external.name);
  record->handle = std::move(external.handle);
  record->lifecycle = external.lifecycle;
  record->external = true;
  record->state.store(BindingState::Created, std::memory_order_relaxed);
  Binding* adopted = record.get();
  bindings_.emplace(external.id, std::move(record));
  creationOrder_.push_back(adopted);
  return true;
}

void RuntimeInjector::validate() {
  // An iterative depth-first search with three colours (absent white, 1
  // grey, 2 black), so that long chains need no call depth; each binding is
  // pushed once and each edge looked at once. The colour map never grows
  // during the walk, so a stack entry keeps a pointer to its record's
  // colour: it holds one entry per binding at most, and one slot more keeps
  // it from being full, since a full map may grow on any emplace, even of a
  // key it holds.
  constexpr uint8_t kGrey = 1, kBlack = 2;
  TVQ::HashMap<BindingId, uint8_t> colour;
  colour.reserve(uint64_t{bindings_.size()} + 1);
  struct Visit {
    Binding* record;
    size_t next;
    uint8_t* colour;
  };
  std::vector<Visit> stack;
  stack.reserve(bindings_.size());

  for (auto& entry : bindings_) {
    Binding* root = entry.value.get();
    auto [rootColour, fresh] = colour.emplace(root->id, kGrey);
    if (!fresh) continue;
    if (root->external || root->loadState() == BindingState::NotCreatable) {
      rootColour->value = kBlack;
      continue;
    }
    stack.push_back({root, 0, &rootColour->value});
    while (!stack.empty()) {
      Visit& top = stack.back();
      Binding* r = top.record;
      if (!r->isCreatable()) {
        *top.colour = kBlack;
        stack.pop_back();
        continue;
      }
      const TVQ::Vector<Dependency>& deps = r->dependencies;
      size_t i = top.next;
      while (i < deps.size() && deps[i].conditional) ++i;
      if (i == deps.size()) {
        top.next = i;
        *top.colour = kBlack;
        stack.pop_back();
        continue;
      }
      const Dependency& d = deps[i];
      top.next = i + 1;
      if (d.id == r->id) {
        error_ = fmt::format("Binding '{}' depends on itself.", r->name);
        return;
      }
      // contains(), asked locally first: the local record is needed next.
      Binding* target = findBinding(d.id);
      if (target == nullptr) {
        bool inParent = false;
        for (Injector* parent : parents_) {
          if (parent->contains(d.id)) {
            inParent = true;
            break;
          }
        }
        if (inParent) continue;  // a parent's: the walk ends there
        error_ = fmt::format(
            "Binding '{}' has an unresolvable {} dependency '{}' (not registered in this scope or "
            "any parent scope).",
            r->name, d.optional ? "optional" : "required", describeDependency(d.id, d.name));
        return;
      }
      // A NotCreatable record is never grey (it is never pushed), so the
      // colour may be asked first: most targets are black already, and
      // their records need not be read.
      auto [targetColour, white] = colour.emplace(d.id, kGrey);
      if (!white) {
        if (targetColour->value == kBlack) continue;
        error_ = fmt::format("Binding '{}' is part of a dependency cycle (back-edge to '{}').",
                             r->name, describeDependency(d.id, d.name));
        return;
      }
      if (target->loadState() == BindingState::NotCreatable) {
        // A dependency ends there; black is what the outer loop would give
        // it too.
        targetColour->value = kBlack;
        continue;
      }
      // May reallocate the stack: `top` is not used after this.
      stack.push_back({target, 0, &targetColour->value});
    }
  }
}

void* RuntimeInjector::get(BindingId id) {
  if (Binding* binding = findBinding(id)) return create(*binding);
  return getFromParents(id);
}

bool RuntimeInjector::contains(BindingId id) const {
  if (bindings_.contains(id)) return true;
  for (Injector* parent : parents_)
    if (parent->contains(id)) return true;
  return false;
}

Injector* RuntimeInjector::findOwner(BindingId id) const {
  if (bindings_.contains(id)) return const_cast<RuntimeInjector*>(this);
  for (Injector* parent : parents_)
    if (Injector* owner = parent->findOwner(id)) return owner;
  return nullptr;
}

void* RuntimeInjector::getFromParents(BindingId id) {
  for (Injector* parent : parents_)
    if (parent->contains(id)) return parent->get(id);
  return nullptr;
}

RuntimeInjector::Binding* RuntimeInjector::findBinding(BindingId id) const {
  auto it = bindings_.find(id);
  return it != bindings_.end() ? it->value.get() : nullptr;
}

std::string RuntimeInjector::bindingName(BindingId id) const {
  const Binding* binding = findBinding(id);
  return binding != nullptr ? binding->name : std::string();
}

std::string RuntimeInjector::describeDependency(BindingId id, const char* name) const {
  const Injector* owner = findOwner(id);
  if (owner != nullptr && owner->isRuntimeInjector()) {
    std::string registered = static_cast<const RuntimeInjector*>(owner)->bindingName(id);
    if (!registered.empty()) return registered;
  }
  if (name != nullptr) return name;
  return fmt::format("BindingId 0x{:x}", id);
}

std::string RuntimeInjector::explainNotCreatable(const Binding& binding) const {
  switch (binding.reason) {
    case NotCreatableReason::GatedOff:
      return fmt::format("Binding '{}' cannot be created -- it is gated off.", binding.name);
    case NotCreatableReason::FactoryReturnedNull:
      return fmt::format("Binding '{}' cannot be created -- its factory returned null.",
                         binding.name);
    case NotCreatableReason::RequiredDependencyUnresolved: {
      const char* declared = nullptr;
      for (const Dependency& d : binding.dependencies) {
        if (d.id == binding.unresolvedDependency) {
          declared = d.name;
          break;
        }
      }
      return fmt::format(
          "Binding '{}' cannot be created -- required dependency '{}' is unresolved.", binding.name,
          describeDependency(binding.unresolvedDependency, declared));
    }
    case NotCreatableReason::TeardownInProgress:
      return fmt::format("Binding '{}' cannot be created -- injector teardown is in progress.",
                         binding.name);
    case NotCreatableReason::None:
      break;
  }
  return std::string();
}

std::string RuntimeInjector::explainNotCreatable(BindingId id) const {
  const Binding* binding = findBinding(id);
  return binding != nullptr ? explainNotCreatable(*binding) : std::string();
}

std::vector<RuntimeInjector::Binding*> RuntimeInjector::sortedBindings() const {
  std::vector<Binding*> sorted;
  sorted.reserve(bindings_.size());
  for (const auto& entry : bindings_) sorted.push_back(entry.value.get());
  // std::string compares its bytes as unsigned values, a prefix first.
  std::sort(sorted.begin(), sorted.end(),
            [](const Binding* a, const Binding* b) { return a->name < b->name; });
  return sorted;
}

}  // namespace ZVT
