// The content-delivery path extensions of the client bundle, per deploy
// group (edition) and processor architecture, with the fallback chain to an
// older architecture's build where a machine's own is not published.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/hash_map.h"

// Deploy groups: the global edition and two regional ones.
inline constexpr int32_t kDeployGroupGlobal = 1;
inline constexpr int32_t kDeployGroupHxn = 2;
inline constexpr int32_t kDeployGroupDwl = 3;

// "global" 1, "hxn" 2, "dwl" 3 (exact); 0 for any other name.
int32_t deployGroupFromName(std::string_view name);
// The code of an architecture name as ZVT::getArchitectureName spells codes
// 1 to 3 ("x86", "x86_64", "arm64"); 0 (no architecture) for any other.
int32_t deployArchitectureFromName(std::string_view name);

// The longest version identifier taken: the services' identifiers are a
// few dozen characters.
inline constexpr size_t kMaxVersionIdentifierLength = 128;

// Whether `identifier` can name a version in content-delivery paths, where
// it stands unencoded as part of a file name: 1 to
// kMaxVersionIdentifierLength letters, digits, '.', '_' and '-', and not
// dots alone (".." would be a path segment of its own after a "/").
bool isVersionIdentifier(std::string_view identifier);

// Path extensions per deploy group, each group an ordered list of entries.
// Not thread-safe; the installer uses it on its main thread.
class DeployPathExtensionTable {
 public:
  struct Entry {
    int32_t arch = 0;
    std::string pathExtension;
    int32_t fallbackArch = 0;  // 0: none
  };

  // The table of the built-in description.
  DeployPathExtensionTable();
  // The table of `description` alone (empty when it does not parse).
  explicit DeployPathExtensionTable(std::string_view description);
  DeployPathExtensionTable(const DeployPathExtensionTable&) = delete;
  DeployPathExtensionTable& operator=(const DeployPathExtensionTable&) = delete;

  // Adds the groups of a description: a JSON object whose members are
  // deploy-group names holding arrays of {"arch", "fallbackArch",
  // "pathExtension"} strings. A group's list replaces an earlier one of the
  // same group; unknown group names are skipped, and so are entries whose
  // "arch" is not a known architecture. A text that does not parse changes
  // nothing.
  void parse(const char* text, size_t length);

  // Appends to `out` the extension of the group's first entry for `arch`,
  // then those of its fallbacks in turn. The chain ends at an entry without
  // a fallback, at an architecture without an entry, or at an architecture
  // already in the chain.
  void resolveChain(int32_t group, int32_t arch, std::vector<std::string>& out) const;
  // resolveChain into a new list.
  std::vector<std::string> extensionsFor(int32_t group, int32_t arch) const;

  // The group's entries in description order (null when it has none).
  const std::vector<Entry>* entriesFor(int32_t group) const;

 private:
  TVQ::HashMap<int32_t, std::vector<Entry>> groups_;
};
