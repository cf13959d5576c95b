// Read-only views of an injector for people who debug a scope: the declared
// graph and the created bindings as pretty JSON, and the fatal report of a
// required binding that is missing. None takes the injector's lock.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/data/json_writer.h"
#include "base/flags/crash.h"
#include "engine/components/runtime_injector.h"

// Prints a RuntimeInjector's records for debugging and ends the process when a required binding
// cannot be had. Both dumps walk sortedBindings() and give every listed binding one member object,
// whose dependency lists go through sortedStringArray. The graph dump shows what was declared; the
// created dump keeps only bindings whose state reads Created. The report finds the injector that
// owns the id and prefers its explanation to the caller's name. The flag affects the created dump
// alone.
ZVT_FFLAG(MigrateAsyncComponentToAsyncBinding, false)

namespace ZVT {

namespace {

using JsonWriter = json::Writer;

// A pretty array of the texts, sorted byte-wise, as a writer of its own so
// that it can go in as a raw member.
JsonWriter sortedStringArray(std::vector<std::string> texts) {
  // Sorting hides the declared order but removes nothing: a text that occurs twice is printed
  // twice.
  std::sort(texts.begin(), texts.end());
  JsonWriter array(JsonWriter::Type::kPretty);
  array.startArray();
  for (const std::string& text : texts) array.string(text);
  array.endArray();
  return array;
}

}  // namespace

std::string RuntimeInjector::dependencyGraphJson() const {
  JsonWriter out(JsonWriter::Type::kPretty);
  out.startObject();
  for (const Binding* binding : sortedBindings()) {
    std::vector<std::string> all;
    std::vector<std::string> conditional;
    for (const Dependency& d : binding->dependencies) {
      all.push_back(describeDependency(d.id, d.name));
      // Must follow the push_back above, since all.back() is the text just described. A
      // conditional dependency lands in both lists, so "dependencies" stays complete.
      if (d.conditional) conditional.push_back(all.back());
    }
    JsonWriter node(JsonWriter::Type::kPretty);
    node.startObject();
    // An empty list leaves its member out, so a binding without dependencies prints as {}.
    if (!all.empty()) node.keyValue("dependencies", sortedStringArray(std::move(all)));
    if (!conditional.empty())
      node.keyValue("conditionalDependencies", sortedStringArray(std::move(conditional)));
    node.endObject();
    // The key is the name, not the id. Two bindings with one name give two members with the same
    // key.
    out.keyValue(binding->name, node);
  }
  out.endObject();
  return out.toString();
}

std::string RuntimeInjector::createdBindingsJson() const {
  // Read once, so one dump treats every binding alike.
  const bool withProperties = FFlag::MigrateAsyncComponentToAsyncBinding.get();
  JsonWriter out(JsonWriter::Type::kPretty);
  out.startObject();
  for (const Binding* binding : sortedBindings()) {
    if (binding->loadState() != BindingState::Created) continue;
    JsonWriter node(JsonWriter::Type::kPretty);
    node.startObject();
    if (binding->isCreatable() && !binding->external) {
      std::vector<std::string> built;
      for (const Dependency& d : binding->dependencies) {
        if (d.conditional) continue;
        const Binding* local = findBinding(d.id);
        // Null means this scope has no record of the id, as with a parent's binding; it is listed
        // without asking whether the parent created it. A local one must be Created, which drops a
        // gated optional dependency.
        if (local == nullptr || local->loadState() == BindingState::Created)
          built.push_back(describeDependency(d.id, d.name));
      }
      if (!built.empty()) node.keyValue("dependencies", sortedStringArray(std::move(built)));
    }
    if (withProperties && binding->lifecycle != nullptr && binding->handle.object() != nullptr) {
      // Properties keep the order the lifecycle returns; they are not sorted as the dependency
      // lists are.
      for (const auto& [name, value] : binding->lifecycle->getDebugProperties())
        node.keyValue(name, value);
    }
    node.endObject();
    out.keyValue(binding->name, node);
  }
  out.endObject();
  return out.toString();
}

void reportRequiredBindingUnavailable(Injector& injector, BindingId id, const char* name) {
  std::string text = name != nullptr ? name : "";
  const Injector* owner = injector.findOwner(id);
  // This test is what makes the static_cast below valid.
  if (owner != nullptr && owner->isRuntimeInjector()) {
    const auto* scope = static_cast<const RuntimeInjector*>(owner);
    const std::string why = scope->explainNotCreatable(id);
    if (!why.empty()) ZVT::crash(CrashType::HardAssert, why.c_str());
    // The owner's registered name replaces the caller's text; that text remains only when the
    // owner has no name for the id or there is no such owner.
    std::string registered = scope->bindingName(id);
    if (!registered.empty()) text = std::move(registered);
  }
  ZVT::crash(CrashType::HardAssert,
             fmt::format("Required binding not available: {}", text).c_str());
}

}  // namespace ZVT
