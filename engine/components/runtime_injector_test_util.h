// Helpers of the injector's tests: scopes described in a line each, objects
// that count themselves, a lifecycle that records its calls in one shared
// journal, and death-test patterns of literal texts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/runtime_injector.h"

namespace ZVT::injector_testing {

using RI = RuntimeInjector;
using Dep = RI::Dependency;

// A service object that counts the living ones of the test.
struct Service {
  static std::atomic<int>& alive() {
    static std::atomic<int> count{0};
    return count;
  }
  explicit Service(int v) : value(v) { alive().fetch_add(1); }
  ~Service() { alive().fetch_sub(1); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  int value;
};

inline Dep required(BindingId id, const char* name = nullptr) { return {id, name, false, false}; }
inline Dep optionalDep(BindingId id, const char* name = nullptr) { return {id, name, true, false}; }
inline Dep conditionalDep(BindingId id, const char* name = nullptr) {
  return {id, name, false, true};
}

// A factory that builds a Service of `value` and counts its calls.
inline RI::Factory serviceFactory(int value, std::atomic<int>* calls = nullptr) {
  return [value, calls](RI::ResolvedDependencies, RI::DeclaredDependencies) {
    if (calls != nullptr) calls->fetch_add(1);
    RI::Instance instance;
    instance.handle = RI::InstanceHandle::own(new Service(value));
    return instance;
  };
}

// A declared binding with `dependencies` and `factory` (a Service of the id
// when none is given); `gated` sets gatedOff.
inline RI::BindingDescriptor declare(std::string name, BindingId id,
                                     std::vector<Dep> dependencies = {}, RI::Factory factory = {},
                                     bool gated = false) {
  if (!factory) factory = serviceFactory(static_cast<int>(id));
  RI::BindingDescriptor descriptor;
  descriptor.name = std::move(name);
  descriptor.id = id;
  descriptor.infoProvider = [dependencies, factory, gated] {
    RI::BindingInfo info;
    info.factory = factory;
    info.dependencies.append(dependencies.begin(), dependencies.end());
    info.gatedOff = gated;
    return info;
  };
  return descriptor;
}

inline RI::ScopeDescriptor scope(std::string name, std::vector<RI::BindingDescriptor> bindings) {
  RI::ScopeDescriptor descriptor;
  descriptor.name = std::move(name);
  descriptor.bindings = std::move(bindings);
  return descriptor;
}

inline TVQ::Vector<RI::ExternalBinding> noExternals() { return TVQ::Vector<RI::ExternalBinding>(); }

inline int valueOf(void* object) {
  return object != nullptr ? static_cast<Service*>(object)->value : -1;
}

// One journal of lifecycle calls and destructions, in order.
class Journal {
 public:
  void note(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// An object with its own lifecycle: notes "start NAME", "teardown NAME" and
// "destroy NAME"; offers the given debug properties. `onStart` runs in
// onTeardownStart when set.
class Recorded : public IBindingLifecycle {
 public:
  Recorded(std::string name, Journal* journal,
           std::vector<std::pair<std::string, std::string>> properties = {})
      : name_(std::move(name)), journal_(journal), properties_(std::move(properties)) {}
  ~Recorded() override { journal_->note("destroy " + name_); }
  void onTeardownStart() override {
    journal_->note("start " + name_);
    if (onStart) onStart();
  }
  void onTeardown() override {
    journal_->note("teardown " + name_);
    if (onTeardownCall) onTeardownCall();
  }
  TVQ::Vector<std::pair<std::string, std::string>> getDebugProperties() override {
    return TVQ::Vector<std::pair<std::string, std::string>>(properties_.begin(), properties_.end());
  }

  std::function<void()> onStart;
  std::function<void()> onTeardownCall;

 private:
  std::string name_;
  Journal* journal_;
  std::vector<std::pair<std::string, std::string>> properties_;
};

inline RI::Instance recordedInstance(Recorded* object) {
  RI::Instance instance;
  instance.handle = RI::InstanceHandle::own(object);
  instance.lifecycle = object;
  return instance;
}

// A factory of a Recorded object named `name`.
inline RI::Factory recordedFactory(std::string name, Journal* journal,
                                   std::vector<std::pair<std::string, std::string>> props = {}) {
  return [name, journal, props](RI::ResolvedDependencies, RI::DeclaredDependencies) {
    journal->note("build " + name);
    return recordedInstance(new Recorded(name, journal, props));
  };
}

inline RI::ExternalBinding external(BindingId id, std::string name, Recorded* object) {
  RI::ExternalBinding binding;
  binding.id = id;
  binding.name = std::move(name);
  binding.handle = RI::InstanceHandle::own(object);
  binding.lifecycle = object;
  return binding;
}

// A death-test pattern that matches `text` literally.
inline std::string literally(const std::string& text) {
  std::string pattern;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace ZVT::injector_testing
