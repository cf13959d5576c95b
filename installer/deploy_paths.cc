/*
 * Turns a JSON description into lists of build entries per deploy group, and answers which path
 * extensions to try, in order of preference, for a group and an architecture. Both constructors go
 * through parse, and later parse calls replace whole groups. Lookups fetch a group's list with
 * entriesFor and follow its fallback links in resolveChain. The name helpers return 0 for an
 * unknown name, and that same 0 drops entries and ends chains. The version identifier check stands
 * apart and shares no state with the table.
 */
#include "installer/deploy_paths.h"

#include <algorithm>

#include "base/data/json_document.h"
#include "base/flags/process_util.h"

namespace {

// The CDN layout: global and "hxn" builds, arm64 falling back to x86_64
// where no arm64 build is published.
constexpr std::string_view kBuiltInDescription = R"({
  "global": [
    {"arch": "x86_64", "fallbackArch": "", "pathExtension": "mac"},
    {"arch": "arm64", "fallbackArch": "x86_64", "pathExtension": "mac/arm64"}
  ],
  "hxn": [
    {"arch": "x86_64", "fallbackArch": "", "pathExtension": "mac/hxn"},
    {"arch": "arm64", "fallbackArch": "x86_64", "pathExtension": "mac/arm64/hxn"}
  ]
})";

struct GroupName {
  std::string_view name;
  int32_t group;
};
// "dwl" is a known name without a list in the built-in description, so its lookups stay empty
// until a parsed description supplies one.
constexpr GroupName kGroupNames[] = {
    {"global", kDeployGroupGlobal},
    {"hxn", kDeployGroupHxn},
    {"dwl", kDeployGroupDwl},
};

// The architectures a description may name.
constexpr int32_t kFirstNamedArchitecture = 1;
constexpr int32_t kLastNamedArchitecture = 3;

}  // namespace

bool isVersionIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > kMaxVersionIdentifierLength) return false;
  bool onlyDots = true;
  for (const char c : identifier) {
    // Plain ranges instead of isalnum, whose result depends on the locale and which is undefined
    // for negative char values.
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '.' && c != '_' && c != '-') return false;
    // One other character is enough: "1.2" and "..a" pass, "." and ".." do not.
    if (c != '.') onlyDots = false;
  }
  return !onlyDots;
}

int32_t deployGroupFromName(std::string_view name) {
  for (const GroupName& entry : kGroupNames) {
    if (entry.name == name) return entry.group;
  }
  return 0;
}

int32_t deployArchitectureFromName(std::string_view name) {
  for (int32_t code = kFirstNamedArchitecture; code <= kLastNamedArchitecture; ++code) {
    if (name == ZVT::getArchitectureName(code)) return code;
  }
  return 0;
}

DeployPathExtensionTable::DeployPathExtensionTable() {
  parse(kBuiltInDescription.data(), kBuiltInDescription.size());
}

DeployPathExtensionTable::DeployPathExtensionTable(std::string_view description) {
  parse(description.data(), description.size());
}

void DeployPathExtensionTable::parse(const char* text, size_t length) {
  const ZVT::json::Document document(text, length);
  if (document.hasParseError()) return;
  const ZVT::json::Value root = document.asObject();
  for (auto member = root.memberBegin(); member != root.memberEnd(); ++member) {
    const int32_t group = deployGroupFromName(member->nameView());
    if (group == 0) continue;
    // A new list for each member, so a group named twice in one text ends up with the later list
    // instead of both joined.
    std::vector<Entry> entries;
    const ZVT::json::Value list = member->value().asArray();
    for (auto element = list.arrayBegin(); element != list.arrayEnd(); ++element) {
      const ZVT::json::Value item = *element;
      Entry entry;
      entry.arch = deployArchitectureFromName(item["arch"].getStringView());
      // An entry for no known architecture could only ever match a host
      // whose architecture is not recognised (code 0): drop it.
      if (entry.arch == 0) continue;
      // An unknown or empty fallback name ends the chain like a missing one.
      entry.fallbackArch = deployArchitectureFromName(item["fallbackArch"].getStringView());
      entry.pathExtension = item["pathExtension"].getString();
      entries.push_back(std::move(entry));
    }
    // Stored even when empty: a known group whose value is no array loses its earlier list, and
    // entriesFor then returns an empty list, not null.
    groups_[group] = std::move(entries);
  }
}

void DeployPathExtensionTable::resolveChain(int32_t group, int32_t arch,
                                            std::vector<std::string>& out) const {
  const std::vector<Entry>* entries = entriesFor(group);
  if (entries == nullptr) return;
  // Iterative, with the architectures seen so far: a fallback that leads
  // back into the chain stops it instead of recursing without end.
  std::vector<int32_t> seen;
  // With the built-in global list, arm64 adds "mac/arm64", goes on to x86_64, adds "mac" and ends
  // at fallback 0. Entries carry codes 1 to 3 only, so there are at most three rounds.
  while (arch != 0 && std::find(seen.begin(), seen.end(), arch) == seen.end()) {
    const auto match = std::find_if(entries->begin(), entries->end(),
                                    [arch](const Entry& entry) { return entry.arch == arch; });
    // What was appended before stays, so a fallback without an entry shortens the chain but does
    // not void it.
    if (match == entries->end()) return;
    out.push_back(match->pathExtension);
    seen.push_back(arch);
    arch = match->fallbackArch;
  }
}

std::vector<std::string> DeployPathExtensionTable::extensionsFor(int32_t group,
                                                                 int32_t arch) const {
  std::vector<std::string> out;
  resolveChain(group, arch, out);
  return out;
}

const std::vector<DeployPathExtensionTable::Entry>* DeployPathExtensionTable::entriesFor(
    int32_t group) const {
  const auto it = groups_.find(group);
  // Points into the table, so the result must not be kept across a parse call that may replace the
  // list.
  return it == groups_.end() ? nullptr : &it->value;
}
