/*
 * Finds the application bundle around an executable by walking up the folders of its path, then
 * reads two names from the bundle's property list. The walk looks only at the text of the path;
 * the first file access is the opening of Info.plist. The running program's bundle is worked out
 * once and kept, while `forExecutable` does the work on each call.
 */
#include "base/runtime/main_bundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/process/system_info.h"

namespace ZVT {

namespace {

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  // For "/opt" the cut at position 0 would give an empty text, so the root is named outright.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stringValue(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string text = value ? value : "";
  std::free(value);
  return text;
}

void readInfoPlist(MainBundle* bundle) {
  std::ifstream in(bundle->contentsPath + "/Info.plist", std::ios::binary);
  // A missing plist leaves both names empty, but the path still counts as inside a bundle.
  if (!in) return;
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Property lists are small; a huge file is not one.
  if (data.empty() || data.size() > (16u << 20)) return;
  plist_t root = nullptr;
  // The size limit above also keeps the cast to 32 bits exact.
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return;
  // Frees the tree on each return below; the nodes that stringValue reads belong to it.
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return;
  bundle->identifier = stringValue(root, "CFBundleIdentifier");
  bundle->executableName = stringValue(root, "CFBundleExecutable");
  // A name with a path in it would point outside the bundle.
  if (bundle->executableName.find('/') != std::string::npos || bundle->executableName == "." ||
      bundle->executableName == "..")
    bundle->executableName.clear();
}

}  // namespace

std::string MainBundle::resourcePath() const {
  return inBundle() ? contentsPath + "/Resources" : bundlePath;
}

std::string MainBundle::applicationPath() const {
  if (!inBundle() || executableName.empty()) return {};
  return contentsPath + "/MacOS/" + executableName;
}

MainBundle MainBundle::forExecutable(const std::string& executablePath) {
  MainBundle bundle;
  const std::string folder = parentOf(executablePath);
  bundle.bundlePath = folder;
  // "/opt/Zorvat.app/Contents/MacOS/tool" passes "MacOS", stops at "Contents" and gives the bundle
  // "/opt/Zorvat.app".
  for (std::string dir = folder; !dir.empty() && dir != "/"; dir = parentOf(dir)) {
    if (nameOf(dir) == "Contents") {
      bundle.contentsPath = dir;
      bundle.bundlePath = parentOf(dir);
      readInfoPlist(&bundle);
      break;
    }
  }
  return bundle;
}

const MainBundle& MainBundle::get() {
  static const MainBundle* const bundle =
      new MainBundle(forExecutable(platform::currentExecutable()));
  return *bundle;
}

}  // namespace ZVT
