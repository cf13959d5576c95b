// The registry's listings: the Graphviz digraph of every registration, its
// JSON form enriched by each class's metadata callback, and the JSON of the
// created components; all in byte-wise name order, so one registry always
// gives one text. And the migration switch.
#include "engine/components/component_graph.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/data/json_writer.h"
#include "base/runtime/random.h"
#include "engine/components/component_manager.h"

namespace ZVT::Component {

namespace {

using GraphJsonWriter = json::Writer;

// Builds the array in a writer of its own, which the caller then embeds as the value of a key. The
// order of the names is kept, so callers sort beforehand.
GraphJsonWriter graphNameArray(const std::vector<std::string>& names) {
  GraphJsonWriter array(GraphJsonWriter::Type::kPretty);
  array.startArray();
  for (const std::string& name : names) array.string(name);
  array.endArray();
  return array;
}

// An unkeyed entry's "dependencies": its dependencies' registration names.
void addDependencyNames(GraphJsonWriter& member, const ComponentGraphEntry& entry) {
  // An entry without dependencies gets no "dependencies" key at all, rather than an empty array.
  if (entry.dependencies.empty()) return;
  std::vector<std::string> names;
  names.reserve(entry.dependencies.size());
  for (const IComponentRegistration* dependency : entry.dependencies)
    names.push_back(dependency->name());
  member.keyValue("dependencies", graphNameArray(names));
}

}  // namespace

bool byteWiseLess(std::string_view a, std::string_view b) {
  // Only the shared length is compared first. With a common length of 0 memcmp is skipped, because
  // an empty view may hold a null pointer.
  const size_t common = std::min(a.size(), b.size());
  // memcmp compares as unsigned char: bytes above 0x7F order after ASCII.
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0) return order < 0;
  // When one name is a prefix of the other, the shorter comes first: "ab" and "abc" agree over 2
  // bytes, and 2 < 3 puts "ab" ahead. Equal names give false, as std::sort needs from a strict
  // ordering.
  return a.size() < b.size();
}

bool registrationNameLess(const IComponentRegistration* a, const IComponentRegistration* b) {
  return byteWiseLess(a->name(), b->name());
}

bool creationKeyTextLess(const IComponentCreationKey* a, const IComponentCreationKey* b) {
  return byteWiseLess(a->text(), b->text());
}

void appendGraphvizQuoted(std::string& out, std::string_view name) {
  out.push_back('"');
  for (const char c : name) {
    // Quotes and backslashes get a backslash in front, so a"b is written as "a\"b"; other bytes,
    // line breaks included, pass through as they are.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void appendGraphvizNodeLine(std::string& out, std::string_view name) {
  out.append("\t ");
  appendGraphvizQuoted(out, name);
  out.push_back('\n');
}

void appendGraphvizEdgeLine(std::string& out, std::string_view from, std::string_view to) {
  out.append("\t ");
  appendGraphvizQuoted(out, from);
  out.append(" -> ");
  appendGraphvizQuoted(out, to);
  out.push_back('\n');
}

// Takes no lock itself: both callers in these listings hold mutex_ while it reads nodes_.
// Dependency lists are copied, so sorting them leaves the nodes as they were, but the data pointer
// is borrowed from the node and must not be used after the lock is released.
std::vector<ComponentGraphEntry> ComponentManager::buildSortedGraph() const {
  std::vector<ComponentGraphEntry> entries;
  entries.reserve(nodes_.size());
  for (const auto& entry : nodes_)
    entries.push_back(
        ComponentGraphEntry{entry.key, entry.value->dependencies, entry.value->data.get()});
  std::sort(entries.begin(), entries.end(),
            [](const ComponentGraphEntry& a, const ComponentGraphEntry& b) {
              return registrationNameLess(a.registration, b.registration);
            });
  for (ComponentGraphEntry& entry : entries)
    std::sort(entry.dependencies.begin(), entry.dependencies.end(), registrationNameLess);
  return entries;
}

// The flag picks the format: JSON with class metadata when it is on, Graphviz text when it is off.
std::string ComponentManager::getComponentGraph() {
  if (FFlag::ComponentManagerAddCreationGraph.get()) {
    GraphJsonWriter out(GraphJsonWriter::Type::kPretty);
    out.startObject();
    // Held until the text is finished, so the metadata callbacks below run under this lock and the
    // borrowed data pointers stay valid for them.
    Lock lock(mutex_);
    for (ComponentGraphEntry& entry : buildSortedGraph()) {
      const SharedTypeCallbacks found = findCallbacks(entry.registration->classId);
      if (found == nullptr || !found->getGraphMetadataFunction) continue;
      // The member is written apart from the main object so that it can be dropped: when the
      // callback returns false, the half-written object is discarded and no key appears for it.
      GraphJsonWriter member(GraphJsonWriter::Type::kPretty);
      member.startObject();
      if (!found->getGraphMetadataFunction({entry.registration, nullptr}, entry.data, true, member))
        continue;
      addDependencyNames(member, entry);
      member.endObject();
      out.keyValue(entry.registration->name(), member);
    }
    out.endObject();
    return out.toString();
  }

  std::string text = "digraph G\n{\n";
  Lock lock(mutex_);
  std::vector<ComponentGraphEntry> entries;
  entries.reserve(nodes_.size());
  // Data is left null here because the Graphviz text needs just names and dependencies.
  for (const auto& entry : nodes_)
    entries.push_back(ComponentGraphEntry{entry.key, entry.value->dependencies, nullptr});
  std::sort(entries.begin(), entries.end(),
            [](const ComponentGraphEntry& a, const ComponentGraphEntry& b) {
              return registrationNameLess(a.registration, b.registration);
            });
  for (ComponentGraphEntry& entry : entries) {
    const std::string name = entry.registration->name();
    // A node without dependencies needs a line of its own to appear as a source. If A depends on B
    // and C, A is written as the two edges "A" -> "B" and "A" -> "C", with no separate node line.
    if (entry.dependencies.empty()) {
      appendGraphvizNodeLine(text, name);
      continue;
    }
    std::sort(entry.dependencies.begin(), entry.dependencies.end(), registrationNameLess);
    for (const IComponentRegistration* dependency : entry.dependencies)
      appendGraphvizEdgeLine(text, name, dependency->name());
  }
  text += "}";
  return text;
}

// Lists what has been created, not what is merely registered. A node with created keys gives one
// member per key, named by its display name; a created node without keys gives one member under
// its registration name. The callbacks receive false here where the registration listing passes
// true.
std::string ComponentManager::getCreatedComponentGraph() {
  GraphJsonWriter out(GraphJsonWriter::Type::kPretty);
  out.startObject();
  Lock lock(mutex_);
  for (ComponentGraphEntry& entry : buildSortedGraph()) {
    const ComponentNode* node = findRegisteredNode(entry.registration);
    if (node == nullptr || !node->created) continue;
    const SharedTypeCallbacks found = findCallbacks(entry.registration->classId);
    if (found == nullptr || !found->getGraphMetadataFunction) continue;
    GetGraphMetadataFunction& describe = found->getGraphMetadataFunction;

    if (!node->createdKeys.empty()) {
      // The keys are copied out to be sorted by their text, which makes the output independent of
      // the order in which the node stores them.
      std::vector<IComponentCreationKey*> keys;
      keys.reserve(node->createdKeys.size());
      for (IComponentCreationKey* key : node->createdKeys) keys.push_back(key);
      std::sort(keys.begin(), keys.end(), creationKeyTextLess);
      for (IComponentCreationKey* key : keys) {
        const ComponentId component{entry.registration, key};
        GraphJsonWriter member(GraphJsonWriter::Type::kPretty);
        member.startObject();
        // A refusal skips this key alone; the node's other keys are still listed.
        if (!describe(component, entry.data, false, member)) continue;
        if (!entry.dependencies.empty()) {
          std::vector<std::string> names;
          names.reserve(entry.dependencies.size());
          for (IComponentRegistration* dependency : entry.dependencies) {
            const ComponentNode* dependencyNode = findNode(dependency);
            // A dependency with a key type is shown together with the key of that type looked up
            // from this component's own key, so the name points at the particular instance. One
            // whose node is not found or has key type 0 is shown by its plain registration name.
            if (dependencyNode != nullptr && dependencyNode->keyType != 0)
              names.push_back(getComponentDisplayName(
                  {dependency, findKeyOfType(dependencyNode->keyType, key)}));
            else
              names.push_back(dependency->name());
          }
          member.keyValue("dependencies", graphNameArray(names));
        }
        member.endObject();
        out.keyValue(getComponentDisplayName(component), member);
      }
      // Ends the keyed case, so the node does not also get a member without a key.
      continue;
    }

    GraphJsonWriter member(GraphJsonWriter::Type::kPretty);
    member.startObject();
    if (!describe({entry.registration, nullptr}, entry.data, false, member)) continue;
    addDependencyNames(member, entry);
    member.endObject();
    out.keyValue(entry.registration->name(), member);
  }
  out.endObject();
  return out.toString();
}

bool isRuntimeInjectorMigrationEnabled() {
  // Drawn once per process under the static-initialisation guard, so one
  // process answers the same for fixed flag values; the flags are read on
  // every call.
  static const int32_t roll = static_cast<int32_t>(Random::getGlobalUInt32() % 10000u);
  return FFlag::MigrateComponentManagerToRuntimeInjector.get() &&
         roll < FInt::MigrateComponentManagerToRuntimeInjectorHundredthPercent.get();
}

}  // namespace ZVT::Component
