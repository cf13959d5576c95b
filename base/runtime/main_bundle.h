// The application bundle a program runs from: the "…/Contents/" tree above
// its executable, whose Info.plist names the bundle's identifier and its
// application (CFBundleExecutable under Contents/MacOS). A program outside
// any bundle has an empty bundle whose folder is its own.
#pragma once

#include <string>

namespace ZVT {

struct MainBundle {
  // The bundle's folder ("/opt/Zorvat.app"); the executable's folder when
  // it is not inside a bundle.
  std::string bundlePath;
  // "<bundle>/Contents"; empty outside a bundle.
  std::string contentsPath;
  // From Info.plist; empty when absent.
  std::string identifier;
  std::string executableName;

  bool inBundle() const { return !contentsPath.empty(); }
  // "<bundle>/Contents/Resources", or the bundle folder outside a bundle.
  std::string resourcePath() const;
  // "<bundle>/Contents/MacOS/<CFBundleExecutable>"; empty when the plist
  // names none.
  std::string applicationPath() const;

  // The bundle of an executable path: the nearest ancestor folder named
  // "Contents" whose parent holds it; Info.plist is read when present.
  static MainBundle forExecutable(const std::string& executablePath);
  // The bundle of this program, read once.
  static const MainBundle& get();
};

}  // namespace ZVT
