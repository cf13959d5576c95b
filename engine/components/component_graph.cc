// The registry's listings (Graphviz and JSON) and the migration switch.
#include "engine/components/component_graph.h"

#include <algorithm>
#include <cstring>

#include "base/flags/fast_flags.h"
#include "base/runtime/random.h"

ZVT_FFLAG(ComponentManagerAddCreationGraph, false)
ZVT_FLAG_VERSION(ComponentManagerAddCreationGraph, 2)
ZVT_FFLAG(MigrateComponentManagerToRuntimeInjector, false)
ZVT_FLAG_VERSION(MigrateComponentManagerToRuntimeInjector, 13)
ZVT_FINT(MigrateComponentManagerToRuntimeInjectorHundredthPercent, 0)

namespace ZVT::Component {

bool byteWiseLess(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  // memcmp compares as unsigned char: bytes above 0x7F order after ASCII.
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0) return order < 0;
  return a.size() < b.size();
}

void appendGraphvizQuoted(std::string& out, std::string_view name) {
  out.push_back('"');
  for (const char c : name) {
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

bool isRuntimeInjectorMigrationEnabled() {
  // Drawn once per process under the static-initialisation guard, so one
  // process answers the same for fixed flag values; the flags are read on
  // every call.
  static const int32_t roll = static_cast<int32_t>(Random::getGlobalUInt32() % 10000u);
  return FFlag::MigrateComponentManagerToRuntimeInjector.get() &&
         roll < FInt::MigrateComponentManagerToRuntimeInjectorHundredthPercent.get();
}

}  // namespace ZVT::Component
