// MacUtil's launcher: each installed client gets a desktop entry
// "zorvat-<bundle>.desktop" in $XDG_DATA_HOME/applications that starts the
// bundle's executable. Entries whose bundle was deleted are dropped again,
// and the desktop's entry cache is refreshed afterwards.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "base/runtime/directories.h"
#include "base/runtime/string_util.h"
#include "installer/system_services.h"
#include "installer/install_paths.h"
#include "platform/files/file_open.h"
#include "platform/files/file_tree.h"
#include "platform/process/system_info.h"

namespace {

using installer_paths::itemExists;

namespace pf = ZVT::platform;

// A file counts as the launcher's own only by this prefix together with the suffix, so changing
// either one leaves entries already on disk unnoticed by installerEntries.
constexpr const char* kEntryPrefix = "zorvat-";
constexpr const char* kEntrySuffix = ".desktop";
// Holds the normalized bundle path, so that the cleanup need not derive it from the Exec line. The
// "X-" start is the form the desktop entry format reserves for extensions.
constexpr const char* kBundleKey = "X-Zorvat-Bundle";
constexpr const char* kUpdateDatabase = "/usr/bin/update-desktop-database";

bool endsWith(std::string_view text, std::string_view end) {
  // The size test must come first: for a text shorter than the ending the subtraction would wrap
  // around, and substr would throw.
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool hasControlCharacters(std::string_view text) {
  // The cast matters where char is signed: the bytes of a UTF-8 name are negative there and would
  // otherwise count as below 0x20.
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// "/opt/Foo.app/" gives "Foo.app". The trimming stops at one character, so "/" survives it and
// then gives an empty name.
std::string trimmedBaseName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.find_last_of('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// A value of the string type: backslashes doubled, the whitespace escapes.
std::string escapeValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  // Readers skip spaces after the "=", readEntry among them, so a leading space survives only as
  // "\s". Spaces further in need no escape.
  if (!out.empty() && out.front() == ' ') out = "\\s" + out.substr(1);
  return out;
}

// Undoes escapeValue and also takes the escapes for newline, tab and carriage return, which
// escapeValue doesn't write.
std::string unescapeValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      // A doubled backslash ends up here and gives a single one; after an unknown escape the
      // character stays and the backslash goes.
      default:
        out += next;
        break;
    }
  }
  return out;
}

// One Exec argument in double quotes, with the characters that quoting
// leaves special escaped, and "%" doubled so it is no field code.
std::string quoteExecArgument(std::string_view argument) {
  // An argument /a/$x 5% becomes "/a/\$x 5%%", with the outer quotes part of the result.
  std::string out = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      out += '\\', out += c;
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out + "\"";
}

// The program an Exec value (already unescaped) starts.
std::string execProgram(std::string_view exec) {
  std::string out;
  size_t i = 0;
  while (i < exec.size() && exec[i] == ' ') ++i;
  if (i < exec.size() && exec[i] == '"') {
    // Inside the quotes a backslash is dropped and the character after it taken as it stands, so
    // an escaped quote doesn't end the program.
    for (++i; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      out += exec[i];
    }
  } else {
    // Without quotes the first space ends the program, and backslashes are ordinary characters.
    for (; i < exec.size() && exec[i] != ' '; ++i) out += exec[i];
  }
  // A second pass turns "%%" back into "%". A single "%" and the letter after it are kept
  // unchanged.
  std::string program;
  for (size_t k = 0; k < out.size(); ++k) {
    program += out[k];
    if (out[k] == '%' && k + 1 < out.size() && out[k + 1] == '%') ++k;
  }
  return program;
}

struct DesktopEntry {
  std::string file;
  std::string program;
  std::string bundle;
};

// The Exec program and bundle of an entry's [Desktop Entry] group.
bool readEntry(const std::string& file, DesktopEntry* entry) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  entry->file = file;
  std::string line;
  bool inMainGroup = false;
  // Bounds the work on an oversized file: the line that takes the count past 64 KiB is not parsed,
  // but what was found before it still counts.
  size_t read = 0;
  while (std::getline(in, line)) {
    read += line.size() + 1;
    if (read > (64u << 10)) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Other groups, such as those for actions, can have an Exec key of their own, which must not
      // replace the main one.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    size_t start = equals + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    const std::string value = unescapeValue(std::string_view(line).substr(start));
    // The value was unescaped first and is unquoted now, the reverse of the order in which it was
    // written. When a key is repeated, the last one wins.
    if (key == "Exec") entry->program = execProgram(value);
    if (key == kBundleKey) entry->bundle = value;
  }
  // The bundle key may be absent; an entry without a program is refused.
  return !entry->program.empty();
}

std::vector<DesktopEntry> installerEntries() {
  std::vector<DesktopEntry> entries;
  const std::string folder = MacUtil::desktopEntriesFolder();
  std::vector<pf::FolderEntry> names;
  // A folder that cannot be listed counts as one without entries, so callers see no error.
  if (pf::listFolder(folder, &names) != 0) return entries;
  for (const pf::FolderEntry& name : names) {
    if (name.kind != pf::FileKind::kRegular || name.name.rfind(kEntryPrefix, 0) != 0 ||
        !endsWith(name.name, kEntrySuffix))
      continue;
    DesktopEntry entry;
    if (readEntry(folder + "/" + name.name, &entry)) entries.push_back(std::move(entry));
  }
  return entries;
}

// "."/".." and repeated separators gone; nothing resolved.
std::string standardizePath(const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t at = 0;
  // The bound includes path.size(), so a path ending in "/" makes one last empty part, which is
  // skipped. "/a/./b//../c/" gives "/a/c".
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Above an absolute root ".." vanishes, so "/../x" is "/x". A relative path keeps what it
      // cannot cancel, so "../x" stays as it is.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  // Only a relative path can end up empty here, as "a/.." does.
  return out.empty() ? "." : out;
}

}  // namespace

std::string MacUtil::desktopEntriesFolder() {
  return ZVT::FileSystem::getXdgHome("XDG_DATA_HOME", ".local/share") + "/applications";
}

// "/opt/My Game.app" gives "zorvat-My_Game.desktop" in the entries folder. The name comes from the
// last path component alone, so adding a bundle again replaces its entry.
std::string MacUtil::desktopEntryPathForBundle(const std::string& bundlePath) {
  std::string name = trimmedBaseName(bundlePath);
  if (endsWith(name, ".app")) name.resize(name.size() - 4);
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
  return desktopEntriesFolder() + "/" + kEntryPrefix + name + kEntrySuffix;
}

bool MacUtil::addDesktopEntryForBundle(const std::string& bundlePath) {
  constexpr const char* kMethod = "MacUtil::addDesktopEntryForBundle";
  // Normalized before anything is derived from it, so that Exec, the bundle key and the file name
  // agree, and the cleanup can later compare the stored path with its own normalized ones.
  const std::string bundle = normalizedDockPath(bundlePath);
  const std::optional<std::string> executable = getPlistValueForKey(bundle, "CFBundleExecutable");
  // The name is joined to Contents/MacOS below, so it has to be a single component; a slash or
  // ".." would lead out of that folder.
  if (!executable || executable->empty() || executable->find('/') != std::string::npos ||
      *executable == "." || *executable == "..") {
    logLine("ERROR", kMethod, __LINE__,
            fmt::format("Bundle {} names no executable in its Info.plist", bundle));
    return false;
  }
  // An entry is one line per key: a path that would break a line cannot be
  // written as one.
  if (hasControlCharacters(bundle) || hasControlCharacters(*executable)) {
    logLine("ERROR", kMethod, __LINE__,
            fmt::format("Bundle path {} cannot be written into a desktop entry", bundle));
    return false;
  }
  const std::string program = bundle + "/Contents/MacOS/" + *executable;
  std::string name = trimmedBaseName(bundle);
  if (endsWith(name, ".app")) name.resize(name.size() - 4);

  // The newest version that Debian's desktop tools know; every key written
  // here is older than it.
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.4\n";
  text += "Name=" + escapeValue(name) + "\n";
  // Two layers, in this order: quoting for the command line, then escaping for the file. A "$" in
  // the path is "\$" after the first and "\\$" in the file.
  text += "Exec=" + escapeValue(quoteExecArgument(program)) + "\n";
  // The icon is optional: a missing or unusable one leaves out the Icon line, and the entry is
  // still written.
  if (const std::optional<std::string> icon = getPlistValueForKey(bundle, "CFBundleIconFile");
      icon && !icon->empty() && icon->find('/') == std::string::npos &&
      !hasControlCharacters(*icon)) {
    const std::string resources = bundle + "/Contents/Resources/";
    // The plist may name the icon with or without its extension. The name as given is tried first,
    // then ".png" and ".svg", and the first regular file wins.
    for (const std::string& candidate : {*icon, *icon + ".png", *icon + ".svg"}) {
      pf::FileInfo info;
      if (pf::describePath((resources + candidate).c_str(), &info) == 0 &&
          info.kind == pf::FileKind::kRegular) {
        text += "Icon=" + escapeValue(resources + candidate) + "\n";
        break;
      }
    }
  }
  text += "Terminal=false\nCategories=Game;\n";
  text += std::string(kBundleKey) + "=" + escapeValue(bundle) + "\n";

  const std::string folder = desktopEntriesFolder();
  const std::string path = desktopEntryPathForBundle(bundle);
  // The folder has to exist before the entry is written. Either step gives 0 or an error number,
  // and the first failure is the one reported.
  int rc = pf::makePrivateFolders(folder);
  if (rc == 0) rc = pf::replaceOwnerOnly(path, text.data(), text.size());
  if (rc != 0) {
    const PlatformError error = PlatformError::fromFileErrno(rc, path);
    didLogError(&error, path, "Failed to write the desktop entry");
    return false;
  }
  logLine("INFO", kMethod, __LINE__, fmt::format("Added desktop entry {} for {}", path, bundle));
  return true;
}

bool MacUtil::isAppInDock(const std::string& appPath) {
  constexpr const char* kMethod = "MacUtil::isAppInDock";
  logLine("INFO", kMethod, __LINE__, fmt::format("Check whether {} is in dock", appPath));
  for (const DesktopEntry& entry : installerEntries()) {
    // A substring match, because the entry holds the executable's path: "/opt/A.app" is found in
    // "/opt/A.app/Contents/MacOS/a". The argument is compared as given, without normalizing.
    if (entry.program.find(appPath) != std::string::npos) {
      logLine("INFO", kMethod, __LINE__,
              fmt::format("Application {} is found in dock", entry.program));
      return true;
    }
  }
  logLine("INFO", kMethod, __LINE__, fmt::format("Application {} is NOT found in dock", appPath));
  return false;
}

void MacUtil::removeDeletedZorvatAppsFromDockAtPaths(const std::vector<std::string>& appPaths) {
  constexpr const char* kMethod = "MacUtil::removeDeletedZorvatAppsFromDockAtPaths";
  std::vector<std::string> missing;
  for (const std::string& path : appPaths)
    if (!itemExists(path)) missing.push_back(normalizedDockPath(path));
  // With each bundle still in place there is nothing to drop, and the entries folder is not even
  // read.
  if (missing.empty()) return;

  bool removed = false;
  for (const DesktopEntry& entry : installerEntries()) {
    std::string bundle = entry.bundle;
    if (bundle.empty()) {
      // For an entry without the bundle key, "/opt/A.app/Contents/MacOS/a" gives "/opt/A.app". A
      // program outside that layout belongs to no known bundle, and its entry is left alone.
      const size_t at = entry.program.rfind("/Contents/MacOS/");
      if (at == std::string::npos) continue;
      bundle = entry.program.substr(0, at);
    }
    const std::string normalized = normalizedDockPath(bundle);
    if (std::find(missing.begin(), missing.end(), normalized) == missing.end()) continue;
    // Only an entry whose program is gone is stale; one whose bundle came
    // back in the meantime still starts something.
    if (itemExists(entry.program)) continue;
    logLine("INFO", kMethod, __LINE__,
            fmt::format("Removing stale Zorvat app from Dock: {}", normalized));
    if (pf::removeFile(entry.file) == 0) removed = true;
  }
  // The cache is refreshed only if a file really went and the tool is installed. A failed start is
  // just logged, since the removal itself is done.
  if (!removed || !itemExists(kUpdateDatabase)) return;
  std::string reason;
  if (!pf::spawnDetached(kUpdateDatabase, {desktopEntriesFolder()}, &reason))
    logLine("WARNING", kMethod, __LINE__,
            fmt::format("Failed to start {}: {}", kUpdateDatabase, reason));
}

std::string MacUtil::normalizedDockPath(const std::string& path) {
  const std::string standard = standardizePath(path);
  // Links are resolved as far as the path exists; the rest is kept as
  // written (a deleted bundle's path no longer resolves).
  std::string prefix = standard;
  std::string rest;
  // Tries ever shorter prefixes and collects the cut parts in rest. If /link leads to /data, the
  // deleted "/link/A.app" fails, "/link" resolves, and the result is "/data/A.app". With nothing
  // resolved, the standardized path is returned.
  while (!prefix.empty()) {
    const std::string resolved = pf::resolvedPath(prefix);
    if (!resolved.empty()) return standardizePath(rest.empty() ? resolved : resolved + "/" + rest);
    const size_t slash = prefix.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    rest = rest.empty() ? prefix.substr(slash + 1) : prefix.substr(slash + 1) + "/" + rest;
    prefix.resize(slash);
  }
  return standard;
}

void MacUtil::sendEventToAppleScript(const std::string& scriptName, const std::string& eventName,
                                     const std::vector<std::string>& params) {
  constexpr const char* kMethod = "MacUtil::sendEventToAppleScript";
  const std::string handler = ZVT::toLowerAscii(eventName);
  // The one supported event is matched without regard to case and needs exactly one parameter, the
  // bundle path.
  if (handler != "add_icon_to_dock" || params.size() != 1) {
    logLine("ERROR", kMethod, __LINE__,
            fmt::format("failed to execute script from {}. errors: {}", scriptName,
                        fmt::format("no handler {} for {} parameter(s)", handler, params.size())));
    return;
  }
  // Serves the log lines only; addDesktopEntryForBundle works out its own path from the normalized
  // bundle.
  const std::string entry = desktopEntryPathForBundle(params[0]);
  if (addDesktopEntryForBundle(params[0]))
    logLine("INFO", kMethod, __LINE__, fmt::format("executed script from {}", entry));
  else
    logLine("ERROR", kMethod, __LINE__,
            fmt::format("failed to execute script from {}. errors: {}", entry,
                        "the desktop entry could not be written"));
}
